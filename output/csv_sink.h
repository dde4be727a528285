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
    // A table's cells laid out once per pair of separators: each cell starts with its prefix,
    // the field separator, or a label and its separators, or the object/function separator
    // inside a pair column. A step is one 16-byte copy: the prefix, then its size in the last
    // byte. One copy per cell costs less than keeping runs of plain cells apart from the rest.
    static constexpr std::size_t kStepBytes = 16;
    static constexpr std::size_t kShortPrefix = kStepBytes - 1;
    struct Step {
        char bytes[kStepBytes];
    };
    struct Plan {
        std::vector<Step> steps;
        std::vector<std::string> prefixes;  // the whole prefix of each cell
        std::vector<int> separators;        // written once its prefix is: the field of each cell
        std::size_t prefix_bytes = 0;
        bool short_prefixes = true;  // every prefix fits its step (labels are short words)
        bool multi_line = false;
        char sd = 0, sf = 0;  // the separators the steps hold; 0 before the first row
    };
public:
    // Where a row is written: what a text or a character cell needs (room, ambiguity note).
    struct Cursor {
        csv_file* file;
        CsvRow* row;
        std::size_t room;        // reserved for the numbers and prefixes of the row
        std::size_t text_room;   // reserved beyond room for texts, not yet taken
        int separator_text;
        bool multi_line;
        char sd;
    };

private:
    static char* text(Cursor& cursor, char* at, std::string_view t, int separators);
    template <bool short_prefixes>
    static char* write_cells(const Plan& plan, Cursor& cursor, char* at, const rows::Cell* c, std::size_t n);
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
