// Connections to the reporting database: an embedded SQLite file or a PostgreSQL server through
// libpq. Owns the connection and the batches of rows on their way in (in SQLite, also the thread
// that inserts them while the caller goes on, never at once with the caller's own use of the
// connection); rows go in as data only (bound parameters of reused statements in SQLite, binary
// COPY in PostgreSQL), never spliced into SQL text. Calls schema.h for table layouts and ticks
// the progress line (output/progress.h), from the caller's thread only, during long SQLite
// statements.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "rows/schema.h"

namespace kel::db {

// The schema is the rows' (rows/schema.h); the database names it as its own.
using namespace kel::rows;

struct DbError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ResultSet {
    std::vector<std::string> columns;
    std::vector<std::vector<std::string>> rows;
};

// One typed cell of a row: an integer (counts, addresses, sizes) or a text (UTF-8, no NUL byte),
// as the column's kind in schema.h says; a time is whichever of the two its column is. A text
// is only viewed: it must live until add_row returns.
struct Value {
    bool integer;
    std::int64_t number;
    std::string_view text;

    static Value of(std::int64_t n) { return {true, n, {}}; }
    static Value of(std::string_view t) { return {false, 0, t}; }
};

// One row of a streamed query: a cell as text, or as an integer (NULL and empty: 0). Valid only
// inside the callback it is handed to.
class ResultRow {
public:
    virtual std::string_view text(int column) const = 0;
    virtual std::int64_t integer(int column) const = 0;

protected:
    ~ResultRow() = default;
};

class Database {
public:
    virtual ~Database() = default;
    virtual Engine engine() const = 0;
    virtual void exec(const std::string& sql) = 0;
    // Statement with text parameters ($1, $2 ... in PostgreSQL, ?1, ?2 ... in SQLite).
    virtual void exec(const std::string& sql, const std::vector<std::string>& params) = 0;
    virtual ResultSet query(const std::string& sql) = 0;
    // A statement with text parameters whose rows are handed one at a time to `row`, never held
    // all at once: a chart's series spans every memory row. Any statement (also one without
    // rows) may go through it.
    virtual void each(const std::string& sql, const std::vector<std::string>& params,
                      const std::function<void(const ResultRow&)>& row) = 0;

    // Rows in bulk, one call per row, to any table in any order (a CSV part feeds one table; a
    // replay interleaves them). `table` is an element of tables(), which identifies it; `values`
    // are the row's cells in the order of Table::stored() followed by part and line. PostgreSQL
    // copies the row into the table's batch (1 MiB, more only for one longer row) and sends a
    // full batch into a binary COPY of the table, kept open while that table's rows follow;
    // SQLite copies it into the table's batch (64 rows) and hands a full batch to the
    // connection's writer thread, which steps one INSERT of them all, prepared once per
    // connection, while the caller goes on; a few batches wait for it at most. Memory thus stays
    // within one batch per table (and, in SQLite, the few in flight), whatever the number of
    // rows. A row of the wrong width is refused at once; a value the server refuses is reported
    // by the flush that sends it (in SQLite, by the next add_row, flush or statement after the
    // writer met it; the batches queued behind it are dropped).
    virtual void add_row(const Table& table, std::span<const Value> values) = 0;
    // Sends every batched row. exec and query flush first, so that a statement sees every row
    // added before it; COMMIT thus commits them all.
    virtual void flush_rows() = 0;
    // After a failure, before the rollback: drops the batches (also those queued for SQLite's
    // writer, and a failure of theirs not yet raised) and ends a COPY under way. Never throws.
    virtual void discard_rows() noexcept = 0;
    // Parameter placeholder number n (from 1) in this engine's syntax.
    std::string param(int n) const {
        return (engine() == Engine::sqlite ? "?" : "$") + std::to_string(n);
    }
};

// Called each time an SQLite connection waits for another connection's lock (tests watch it).
inline void (*sqlite_wait_hook)() = nullptr;

// read_only: for queries; the file must exist. A connection waits for as long as another holds
// the database (a load queues behind another load), saying so on the progress line.
std::unique_ptr<Database> open_sqlite(const std::string& path, bool read_only = false);
std::unique_ptr<Database> open_postgres(const std::string& conninfo);

}  // namespace kel::db
