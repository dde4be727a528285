// The one schema: documentation kept in step, field counts as kel writes them, DDL both engines
// accept.
#include <gtest/gtest.h>

#include <set>

#include "db/analyses.h"
#include "db/engine.h"
#include "db/schema.h"
#include "support/test_util.h"

namespace kel::db {
namespace {

TEST(Schema, ColumnsDocumentIsUpToDate) {
    const std::string path = std::string(KEL_SOURCE_DIR) + "/docs/columns.md";
    EXPECT_EQ(test::read_file(path), columns_markdown() + analyses_markdown())
        << path << " is out of date: regenerate it with  kel-db schema --markdown > docs/columns.md";
}

TEST(Schema, FieldCountsMatchTheRowsKelWrites) {
    // Fields per row with different separators; the four categories with context columns gain
    // two when -sd and -sf are the same character.
    const std::pair<const char*, std::size_t> counts[] = {
        {"memory", 92}, {"sbrk", 23},  {"queryevents", 21}, {"marker", 9}, {"freemem", 5},
        {"arena", 18},  {"arcs", 12},  {"symbols", 10},     {"flowdata", 8}, {"flow", 8},
        {"process", 11}, {"hashloc", 4}, {"malid", 13},     {"color", 5},  {"queries", 9},
        {"runs", 13},   {"objects", 4}, {"functions", 6}};
    ASSERT_EQ(tables().size(), std::size(counts));
    for (const auto& [category, fields] : counts) {
        const Table* t = find_table(category);
        ASSERT_NE(t, nullptr) << category;
        EXPECT_EQ(t->field_count(false), fields) << category;
        const bool context = t->category == "memory" || t->category == "sbrk" ||
                             t->category == "arena" || t->category == "queryevents";
        EXPECT_EQ(t->field_count(true), fields + (context ? 2 : 0)) << category;
        std::set<std::string> names;
        for (const Column* c : t->stored()) EXPECT_TRUE(names.insert(c->name).second) << category << "." << c->name;
        EXPECT_EQ(t->stored().front()->name, "run_id");
        EXPECT_EQ(t->stored()[1]->name, "trace_pid");
    }
}

TEST(Schema, SqliteAcceptsTheDdlTwice) {
    test::TempDir dir;
    auto db = open_sqlite(dir / "s.db");
    for (int round = 0; round < 2; ++round)
        for (const auto& s : ddl(Engine::sqlite)) db->exec(s);
    const auto r = db->query("SELECT count(*) FROM sqlite_master WHERE type = 'table'");
    EXPECT_EQ(r.rows.at(0).at(0), std::to_string(tables().size() + side_tables().size()));
}

}  // namespace
}  // namespace kel::db
