// Loading a kel run into the reporting database: the import script kel.<run>.sql is read line
// by line and each CSV part it names goes into its category's table, read in pieces and handed
// to the engine row by row as typed values (engine.h), so that memory holds a piece and the
// longest row, never a whole part. All or nothing: one
// transaction per load, a reload of a run replaces it, and the first bad line stops the load
// with "file:line: reason". Depends on the output's documented form only (script, CSV files);
// shows where it is on the progress line (output/progress.h). The direct route replays trace
// sets through kel's own directory run (driver/run.h) into a DbSink (db_sink.h) instead.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "db/engine.h"
#include "rows/schema.h"

namespace kel::db {

// The longest CSV row a load accepts: kel writes none near it (a record's text is cut at 5000
// bytes; a process's flow data may reach some MiB), and each row is copied on its way into the
// database, so this bounds what one hand-edited row can cost.
inline constexpr std::size_t kMaxRowBytes = std::size_t{64} << 20;

// "file:line: reason".
struct LoadError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct Separators {
    char field = ';';   // kel -sd
    char objfun = ';';  // kel -sf
};

struct ImportLine {
    std::string category;
    int part;
    int line;  // in the script
};

// kel's note that a text of the row at `offset` of CSV part `file` holds the field separator or
// the row end, so that the row cannot be read back.
struct AmbiguousRow {
    std::string file;
    std::uint64_t offset;
    int line;  // in the script
};

struct ImportScript {
    std::string path;
    std::string run_id;
    int version = 0;
    std::vector<ImportLine> imports;
    std::vector<AmbiguousRow> ambiguous;
};

ImportScript parse_import_script(const std::string& path, std::string_view text);

// Splits one CSV part into rows of stored values (Table::stored() order, then part and line)
// and hands each to `row`. Text values point into `content` or into storage that lives until
// `row` returns; they are UTF-8. With `read`, *read holds the bytes of `content` read up to the
// row's end whenever `row` is called. With `trace_pids`, a row of any other trace set of the run
// stops the parse.
std::size_t parse_rows(const Table& table, const std::string& path, std::string_view content,
                       const std::string& run_id, int part, Separators seps,
                       const std::function<void(const std::vector<Value>&)>& row,
                       std::size_t* read = nullptr,
                       const std::vector<std::int64_t>* trace_pids = nullptr);

// A text as both engines store it: valid UTF-8 as it is, any other read as Latin-1 (trace
// headers declare ISO-8859-1, yet traced programs mostly write UTF-8). The result views `text`
// or `scratch`.
std::string_view as_utf8(std::string_view text, std::string& scratch);

// Tables, indexes and the analysis views (idempotent).
void create_schema(Database& db);
// The analysis views, replacing those there are.
void create_views(Database& db);

struct LoadStats {
    std::vector<std::string> runs;
    std::size_t parts = 0;
    std::size_t rows = 0;
    std::size_t bytes = 0;
};

// Loads every kel.*.sql of dir in one transaction.
LoadStats load_directory(Database& db, const std::string& dir, Separators seps);

// True when dir holds trace sets (an entry whose name contains "kelhdr").
bool holds_trace_sets(const std::string& dir);

// Replays every trace set of dir straight into the database, no CSV written, in one
// transaction with the run's scan files. A trace the replay cannot read ends the process as
// kel -R does (its messages, status 3), the transaction uncommitted. `failed` is set when a
// set or a data file could not be read (reported on standard error): nothing is committed then
// either.
LoadStats load_trace_sets(Database& db, const std::string& dir, const std::string& description,
                          bool& failed);

}  // namespace kel::db
