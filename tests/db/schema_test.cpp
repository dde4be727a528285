// The one schema: documentation kept in step, field counts as kel writes them, DDL both engines
// accept.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string_view>
#include <vector>

#include "db/analyses.h"
#include "db/engine.h"
#include "rows/schema.h"
#include "support/test_util.h"

namespace kel::db {
namespace {

TEST(Schema, ColumnsDocumentIsUpToDate) {
    const std::string path = std::string(KEL_SOURCE_DIR) + "/docs/columns.md";
    EXPECT_EQ(test::read_file(path), columns_markdown() + analyses_markdown())
        << path << " is out of date: regenerate it with  kel-db schema --markdown > docs/columns.md";
}

// Fields of one row as the loader counts them: a free last text may hold separators.
std::size_t fields_of(std::string_view row, char sd) {
    return static_cast<std::size_t>(std::count(row.begin(), row.end(), sd)) + 1;
}

TEST(Schema, FieldCountsMatchTheRowsKelWrites) {
    // The golden output of kel, once with both separators ';' and once with two others: every
    // row of every category has the fields the schema gives it.
    struct Case {
        const char* scenario;
        char sd, sf;
    };
    for (const Case& c : {Case{"lb_default", ';', ';'}, Case{"lb_split", ',', '@'}}) {
        const auto dir = std::filesystem::path(KEL_SOURCE_DIR) / "tests/golden/expect" / c.scenario / "files";
        std::set<std::string> seen;
        for (const auto& entry : std::filesystem::directory_iterator(dir)) {
            const std::string name = entry.path().filename().string();
            if (entry.path().extension() != ".csv") continue;
            // kel.<run>.<category>.<part>.csv
            std::string category = name.substr(0, name.rfind('.', name.size() - 5));
            category = category.substr(category.rfind('.') + 1);
            const Table* t = find_table(category);
            ASSERT_NE(t, nullptr) << name;
            seen.insert(category);
            const std::size_t want = t->field_count(c.sd == c.sf);
            const std::string text = test::read_file(entry.path().string());
            std::vector<std::string_view> rows;
            if (t->multi_line) {
                for (std::size_t at = 0, end; (end = text.find("<<>>\n", at)) != std::string::npos; at = end + 5)
                    rows.push_back(std::string_view(text).substr(at, end - at));
            } else {
                for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
                    rows.push_back(std::string_view(text).substr(at, end - at));
            }
            for (std::string_view row : rows) {
                // A flowdata group's fields are on its first line, the symbols after it; a process
                // without symbols leaves the terminator alone.
                if (category == "flowdata") {
                    if (row.empty()) continue;
                    row = row.substr(0, row.find('\n'));
                }
                if (t->free_text_last)
                    EXPECT_GE(fields_of(row, c.sd), want) << name << ": " << row;
                else
                    EXPECT_EQ(fields_of(row, c.sd), want) << name << ": " << row;
            }
        }
        EXPECT_EQ(seen.size(), tables().size()) << c.scenario << " lacks a category";
    }
}

TEST(Schema, TableIdsNameTheirTablesAndColumnsAreUnique) {
    const std::pair<TableId, const char*> ids[] = {
        {TableId::memory, "memory"},   {TableId::sbrk, "sbrk"},       {TableId::queryevents, "queryevents"},
        {TableId::marker, "marker"},   {TableId::freemem, "freemem"}, {TableId::arena, "arena"},
        {TableId::arcs, "arcs"},       {TableId::symbols, "symbols"}, {TableId::flowdata, "flowdata"},
        {TableId::flow, "flow"},       {TableId::process, "process"}, {TableId::hashloc, "hashloc"},
        {TableId::malid, "malid"},     {TableId::color, "color"},     {TableId::queries, "queries"},
        {TableId::runs, "runs"},       {TableId::objects, "objects"}, {TableId::functions, "functions"}};
    ASSERT_EQ(tables().size(), kTableCount);
    ASSERT_EQ(std::size(ids), kTableCount);
    for (const auto& [id, category] : ids) {
        const Table& t = table(id);
        EXPECT_EQ(t.category, category);
        std::set<std::string> names;
        for (const Column* col : t.stored()) EXPECT_TRUE(names.insert(col->name).second) << category << "." << col->name;
        EXPECT_EQ(t.stored().front()->name, "run_id");
        EXPECT_EQ(t.stored()[1]->name, "trace_pid");
        // Counted apart from stored() (a sink asks per row): the two must agree.
        EXPECT_EQ(t.cell_count(), t.stored().size()) << category;
    }
}

TEST(Schema, SqliteAcceptsTheDdlTwice) {
    test::TempDir dir;
    auto db = open_sqlite(dir / "s.db");
    for (int round = 0; round < 2; ++round)
        for (const auto& s : ddl(Engine::sqlite)) db->exec(s);
    const auto r = db->query("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
    EXPECT_EQ(r.rows.at(0).at(0), std::to_string(tables().size() + side_tables().size() + summary_tables().size()));
}

}  // namespace
}  // namespace kel::db
