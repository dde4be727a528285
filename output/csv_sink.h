// The CSV sink: rows of the model written into the per-category CSV files, laid out by the
// schema (labels, the object/function separator inside pair columns, "<<>>" after multi-line
// rows). Produces the bytes the CSV files have always had. The files are opened and owned by the
// replay, which attaches each to its table in the order the import script must list them; rows
// of a table without a file are dropped.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "output/csv.h"
#include "rows/sink.h"

namespace kel {

class CsvSink : public rows::RowSink {
public:
    CsvSink();
    void attach(rows::TableId table, csv_file* file) { files_[index(table)] = file; }
    csv_file* file(rows::TableId table) const { return files_[index(table)]; }

    void begin_run(const rows::RunInfo& run) override;
    void row(rows::TableId table, std::span<const rows::Cell> cells) override;
    void end_run() override {}

private:
    static std::size_t index(rows::TableId t) { return static_cast<std::size_t>(t); }
    // A table's cells in runs laid out once per pair of separators: each run starts with the
    // separator, a label and its separator if the column has one, or the object/function
    // separator inside a pair column; within a run every cell takes one field separator.
    static constexpr std::size_t kPrefixBytes = 31;
    struct Run {
        char prefix[kPrefixBytes];
        std::uint8_t prefix_size = 0;
        std::uint32_t first = 0, end = 0;  // cells [first, end)
        int separators = 0;                // written once the prefix is: the field of cell first
    };
    struct Plan {
        std::vector<Run> runs;
        std::size_t label_bytes = 0;
        bool multi_line = false;
        char sd = 0, sf = 0;  // the separators the runs hold; 0 before the first row
    };
    void lay_out(std::size_t table);
    std::array<Plan, rows::kTableCount> plans_;
    std::array<csv_file*, rows::kTableCount> files_{};
    std::string run_id_;
    std::int32_t trace_pid_ = 0;
    // run_id and trace_pid as each row starts, written once per run and field separator: as is
    // and with line breaks blanked (for files of one line per row).
    std::string lead_, lead_blanked_;
    char lead_sd_ = 0;
    bool lead_has_separator_ = false;
    void lay_out_lead();
};

}  // namespace kel
