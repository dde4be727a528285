// The database sink: rows of the model, as the replay hands them, stored in the database's
// tables through Database::add_row, with no text in between. A text cell is a value: separators,
// "<<>>" and line breaks in it are stored as written. Part and line are those the CSV route
// would store for the row (part 1: the direct route has no parts), so that both routes give the
// same tables. Depends on engine.h, rows/ and load.h's text conversion.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/engine.h"
#include "rows/sink.h"

namespace kel::db {

class DbSink : public rows::RowSink {
public:
    explicit DbSink(Database& db);

    // A run met for the first time loses the rows of its earlier loads here.
    void begin_run(const rows::RunInfo& run) override;
    void row(rows::TableId table, std::span<const rows::Cell> cells) override;
    void end_run() override {}

    struct Run {
        std::vector<std::int64_t> trace_pids;
        // Per table, the CSV lines its rows have taken so far.
        std::array<std::int64_t, rows::kTableCount> lines{};
    };
    // Every run seen, by run id.
    const std::map<std::string, Run>& runs() const { return runs_; }
    std::size_t rows() const { return rows_; }

private:
    Database& db_;
    std::map<std::string, Run> runs_;
    Run* run_ = nullptr;
    std::string run_id_;
    std::int64_t trace_pid_ = 0;
    std::vector<Value> values_;
    std::vector<std::string> converted_;
    std::size_t rows_ = 0;
};

}  // namespace kel::db
