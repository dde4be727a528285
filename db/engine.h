// Connections to the reporting database: an embedded SQLite file or a PostgreSQL server through
// libpq. Owns the connection; rows go in as data only (bound parameters in SQLite, COPY in
// PostgreSQL), never spliced into SQL text. Calls schema.h for table layouts and ticks the progress
// line (output/progress.h) during long SQLite statements.
#pragma once

#include <cstdint>
#include <memory>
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

// One stored value of a row, in the order of Table::stored() followed by part and line.
struct Value {
    bool integer;
    std::int64_t number;
    std::string_view text;
};

class Database {
public:
    virtual ~Database() = default;
    virtual Engine engine() const = 0;
    virtual void exec(const std::string& sql) = 0;
    // Statement with text parameters ($1, $2 ... in PostgreSQL, ?1, ?2 ... in SQLite).
    virtual void exec(const std::string& sql, const std::vector<std::string>& params) = 0;
    virtual ResultSet query(const std::string& sql) = 0;
    // Bulk rows into one table; begin_rows .. end_rows may not nest.
    virtual void begin_rows(const Table& table) = 0;
    virtual void add_row(const std::vector<Value>& values) = 0;
    virtual void end_rows() = 0;
    // Ends begin_rows after a failure, before a rollback.
    virtual void abort_rows() = 0;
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
