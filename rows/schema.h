// The schema of every row the analyser produces: one table per category, every column named,
// typed and described in one place. The model hands rows in this column order (rows/sink.h),
// the CSV writer lays them out by it, the SQLite and PostgreSQL DDL and docs/columns.md are
// generated from it, and the loader maps CSV fields to columns with it. Depends on nothing but
// the standard library; names here are the stable interface of the database (the report reads
// them).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kel::rows {

// Every table, in the order kel opens their files (the order of tables()).
enum class TableId : std::uint8_t {
    memory, sbrk, queryevents, marker, freemem, arena, arcs, symbols, flowdata, flow,
    process, hashloc, malid, color, queries, runs, objects, functions,
};
inline constexpr std::size_t kTableCount = 18;

enum class Engine { sqlite, postgres };

enum class Kind {
    integer,     // signed 64-bit; unsigned figures above 2^63-1 are stored as two's complement
    text,        // stored as written
    label,       // a constant section label in the row: checked, not stored
    pair_first,  // integer that shares one CSV field with the next column, joined by -sf
                 // (two fields of their own when -sf equals -sd)
};

struct Column {
    std::string name;  // for a label: the text the row must carry
    Kind kind;
    std::string doc;
};

struct Table {
    std::string category;  // CSV category; also the table name
    std::string doc;
    bool multi_line = false;      // rows end with "<<>>" and may span lines
    bool free_text_last = false;  // separators in the last field belong to its text
    std::vector<Column> columns;
    struct Index {
        std::vector<std::string> columns;
        std::string where;  // partial index condition, empty for a full index
    };
    std::vector<Index> indexes;

    // Columns that hold data, in CSV order (labels left out).
    std::vector<const Column*> stored() const;
    // Fields a row has with these separators.
    std::size_t field_count(bool same_separators) const;
    // Cells a row hands to a sink: every column but the labels.
    std::size_t cell_count() const;
};

// Every category, in the order kel opens their files.
const std::vector<Table>& tables();
const Table* find_table(std::string_view category);
// Tables filled from files of a run other than kel's CSV parts ("scan", from the preload's scan
// at the end of a trace). Not categories: find_table never returns them. Part in their rows is 0.
const std::vector<Table>& side_tables();
// The report's aggregates of each loaded run (kel-db load stores them, kel-db report reads them
// instead of scanning every row): whole lists, never cut to a report's top. Part is 0 and line
// the row's place in its list. Only run_id leads every one of them.
const std::vector<Table>& summary_tables();
// A table's position among tables(), side_tables() then summary_tables(): the engines' key for
// their prepared statements and batches. table_slots() for a table of none.
std::size_t table_slot(const Table& table);
std::size_t table_slots();
const Table& table_in_slot(std::size_t slot);
const Table& table(TableId id);

// CREATE TABLE / CREATE INDEX statements (IF NOT EXISTS), one string per statement: the
// tables first, then the indexes. table_ddl of PostgreSQL ends with the functions the views
// share with SQLite that PostgreSQL lacks (instr).
std::vector<std::string> ddl(Engine engine);
std::vector<std::string> table_ddl(Engine engine);
std::vector<std::string> index_ddl();

// docs/columns.md.
std::string columns_markdown();

}  // namespace kel::rows
