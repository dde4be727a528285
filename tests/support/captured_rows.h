// A row sink for tests: keeps every row it is handed as owned typed values, so that a test reads
// the model's rows without any file.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "rows/sink.h"

namespace kel::test {

// A cell's value as the test keeps it: signed, unsigned or text.
using CapturedCell = std::variant<std::int64_t, std::uint64_t, std::string>;

inline CapturedCell capture(const rows::Cell& c) {
    switch (c.type()) {
        case rows::Cell::Type::signed_integer: return c.as_signed();
        case rows::Cell::Type::unsigned_integer: return c.as_unsigned();
        default: return std::string(c.text());
    }
}

inline std::string cell_text(const CapturedCell& c) {
    if (const auto* i = std::get_if<std::int64_t>(&c)) return std::to_string(*i);
    if (const auto* u = std::get_if<std::uint64_t>(&c)) return std::to_string(*u);
    return std::get<std::string>(c);
}

struct CapturedRow {
    rows::TableId table;
    std::vector<CapturedCell> cells;
    // The cells joined by ';', numbers in decimal.
    std::string text() const {
        std::string s;
        for (std::size_t i = 0; i < cells.size(); ++i) s += (i ? ";" : "") + cell_text(cells[i]);
        return s;
    }
    std::string at(std::size_t i) const { return cell_text(cells.at(i)); }
};

inline std::string joined(std::span<const rows::Cell> cells) {
    CapturedRow r{rows::TableId::memory, {}};
    for (const auto& c : cells) r.cells.push_back(capture(c));
    return r.text();
}

class CapturedRows : public rows::RowSink {
public:
    void begin_run(const rows::RunInfo& run) override {
        run_id = std::string(run.run_id);
        trace_pid = run.trace_pid;
        ++runs_begun;
    }
    void row(rows::TableId table, std::span<const rows::Cell> cells) override {
        CapturedRow r{table, {}};
        for (const auto& c : cells) r.cells.push_back(capture(c));
        rows.push_back(std::move(r));
    }
    void end_run() override { ++runs_ended; }

    std::vector<CapturedRow> of(rows::TableId table) const {
        std::vector<CapturedRow> out;
        for (const auto& r : rows)
            if (r.table == table) out.push_back(r);
        return out;
    }

    std::vector<CapturedRow> rows;
    std::string run_id;
    std::int32_t trace_pid = 0;
    int runs_begun = 0, runs_ended = 0;
};

}  // namespace kel::test
