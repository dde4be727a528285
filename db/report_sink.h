// The report straight from trace sets: a row sink that gathers, as the replay hands it the rows,
// every figure, list and chart read_reports (report.h) reads from a loaded database, with the
// same orderings, the same cuts of texts and the same chart reduction, so that both reports of
// a run are the same bytes. One pass finds each set's peak, what was live at it, what is live at
// the end and every aggregate; the page's charts take a second pass over the same trace sets in
// the same order, whose layers and pixel columns the first pass chooses. Holds the live
// allocations, one entry per distinct site, call stack, statement, memory id, colour and
// session, and the charts' pixel columns; never a row.
// Depends on report.h, report_series.h, rows/ and, for the scan files and the replay, on
// scan_table.h and driver/run.h.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "db/report.h"
#include "rows/sink.h"

namespace kel::db {

class ReportSink : public rows::RowSink {
public:
    explicit ReportSink(const ReportOptions& options);
    ~ReportSink() override;
    ReportSink(const ReportSink&) = delete;
    ReportSink& operator=(const ReportSink&) = delete;

    void begin_run(const rows::RunInfo& run) override;
    void row(rows::TableId table, std::span<const rows::Cell> cells) override;
    void end_run() override;
    // Of a memory row, the cells the report shows or counts; of the other tables, every one.
    rows::CellMask reads(rows::TableId table) const override;

    // The rows that follow are those of the second pass: the same sets in the same order.
    void begin_second_pass();
    // Only the charts need the second pass.
    bool needs_second_pass() const;
    // The reports, one per run in run id order, with the scans of dir (its .kelscan files);
    // `shown` names dir in messages. Throws ReportError (no run, no such run, a bad scan file,
    // sets that differ between the passes).
    std::vector<RunReport> reports(const std::string& dir, const std::string& shown);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// kel-db report DIR on trace sets: kel's directory run over dir into a ReportSink, twice for
// the charts, the run described as kel's -T would (description). A trace the replay cannot read
// ends the process as it ends kel -R; `failed` is set when a set or data file could not be read
// (reported on standard error). The replay's own lines on standard output go to standard error,
// less those that only name the set it reads.
std::vector<RunReport> stream_reports(const std::string& dir, const ReportOptions& options,
                                      const std::string& description, bool& failed);
// The second pass over dir and the reports, for a sink that has seen the first: a load's own
// replay of dir with that description (kel's -T) feeds it alongside the database. Nothing of the
// replay is shown, since the load showed it once already.
std::vector<RunReport> finish_reports_quietly(ReportSink& sink, const std::string& dir, const std::string& description,
                                              bool& failed);

}  // namespace kel::db
