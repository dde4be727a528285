#include "db/db_sink.h"

#include <algorithm>

#include "db/load.h"

namespace kel::db {

using rows::Cell;

DbSink::DbSink(Database& db) : db_(db), values_(rows::kMaxCells + 4), converted_(rows::kMaxCells + 4) {}

void DbSink::begin_run(const rows::RunInfo& run) {
    run_id_.assign(run.run_id);
    trace_pid_ = run.trace_pid;
    const auto [it, fresh] = runs_.try_emplace(run_id_);
    if (fresh)
        for (const auto& t : tables())
            db_.exec("DELETE FROM " + t.category + " WHERE run_id = " + db_.param(1), {run_id_});
    run_ = &it->second;
    run_->trace_pids.push_back(trace_pid_);
}

void DbSink::row(rows::TableId id, std::span<const Cell> cells) {
    const Table& table = rows::table(id);
    std::int64_t& lines = run_->lines[static_cast<std::size_t>(id)];
    const std::int64_t first_line = lines + 1;
    // The group list of a process without symbols: a line of the CSV file, no row.
    if (cells.empty() && id == rows::TableId::flowdata) {
        ++lines;
        return;
    }
    std::size_t n = 0, breaks = 0;
    values_[n++] = Value::of(std::string_view(run_id_));
    values_[n++] = Value::of(trace_pid_);
    const std::size_t count = std::min(cells.size(), table.cell_count() - rows::kLeadColumns);
    for (std::size_t i = 0; i < count; ++i) {
        const Cell& c = cells[i];
        switch (c.type()) {
            case Cell::Type::signed_integer:
                values_[n++] = Value::of(c.as_signed());
                break;
            case Cell::Type::unsigned_integer:
                // Above 2^63-1 stored as two's complement, as the CSV route parses it.
                values_[n++] = Value::of(static_cast<std::int64_t>(c.as_unsigned()));
                break;
            default: {
                std::string_view text = c.text();
                if (table.multi_line) {
                    breaks += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
                    // flowdata's text ends with the line feed before its "<<>>" line, which
                    // belongs to the row end, not to the text.
                    if (id == rows::TableId::flowdata && i + 1 == count && !text.empty() &&
                        text.back() == '\n')
                        text.remove_suffix(1);
                }
                // An empty text is a text, not a missing value: it must not reach the engine
                // as a null pointer.
                values_[n] = Value::of(text.empty() ? std::string_view("") : as_utf8(text, converted_[n]));
                ++n;
            }
        }
    }
    // A short row (none is) is refused by the engine with its width.
    values_[n++] = Value::of(std::int64_t{1});
    values_[n++] = Value::of(first_line);
    lines += 1 + static_cast<std::int64_t>(breaks);
    db_.add_row(table, std::span<const Value>(values_.data(), n));
    ++rows_;
}

}  // namespace kel::db
