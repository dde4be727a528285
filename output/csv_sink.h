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
    // What the writer does at each cell: the label that goes in front of it, if any, and whether
    // it joins the next cell with the object/function separator.
    struct Step {
        std::string_view label;
        bool has_label = false;
        bool pair_first = false;
    };
    struct Plan {
        std::vector<Step> steps;
        std::size_t label_bytes = 0;
        bool multi_line = false;
    };
    std::array<Plan, rows::kTableCount> plans_;
    std::array<csv_file*, rows::kTableCount> files_{};
    std::string run_id_;
    std::int32_t trace_pid_ = 0;
};

}  // namespace kel
