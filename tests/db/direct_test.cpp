// kel-db load straight from trace sets against the CSV route (kel -R, then kel-db load --csv):
// every table and view of the two databases alike on the golden scenarios and the demo; texts
// kept as written; a damaged trace ends the load as it ends kel -R, nothing committed.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "db/analyses.h"
#include "db/engine.h"
#include "rows/schema.h"
#include "db_fixture.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;

const std::string kel_db = KEL_DB_BINARY;
const std::string golden = std::string(KEL_SOURCE_DIR) + "/tests/golden/input/";

// Every table (the report's summaries too) and view, each sorted: the routes hand rows in
// other orders.
std::string dump(const std::string& file) {
    auto db = db::open_sqlite(file, true);
    std::vector<std::string> names;
    for (const auto& t : db::tables()) names.push_back(t.category);
    for (const auto& t : db::side_tables()) names.push_back(t.category);
    for (const auto& t : db::summary_tables()) names.push_back(t.category);
    for (const auto& v : db::analyses()) names.push_back(v.name);
    std::string out;
    for (const auto& name : names) {
        auto r = db->query("SELECT * FROM " + name);
        std::vector<std::string> lines;
        for (const auto& row : r.rows) {
            std::string l;
            for (const auto& v : row) l += v + "|";
            lines.push_back(l);
        }
        std::sort(lines.begin(), lines.end());
        out += "== " + name + " (" + std::to_string(lines.size()) + ")\n";
        for (const auto& l : lines) out += l + "\n";
    }
    return out;
}

std::size_t count(const std::string& file, const std::string& sql) {
    auto db = db::open_sqlite(file, true);
    return std::stoul(db->query(sql).rows.at(0).at(0));
}

// kel's output less the lines naming the CSV files it opens, which the direct route has none of.
std::string without_csv_files(const std::string& out) {
    std::string kept;
    std::size_t at = 0;
    while (at < out.size()) {
        std::size_t end = out.find('\n', at);
        end = end == std::string::npos ? out.size() : end + 1;
        if (out.compare(at, 10, "csv_file: ") != 0) kept.append(out, at, end - at);
        at = end;
    }
    return kept;
}

// A run directory copied under two parents (headers name their data files by the directory's
// name): one is loaded directly, the other replayed by kel and loaded from its CSV files.
struct TwoRoutes {
    TempDir top;
    std::string direct, csv;

    explicit TwoRoutes(const std::string& source) {
        const std::string name = fs::path(source).filename().string();
        for (std::string* d : {&direct, &csv}) {
            *d = top / ((d == &direct ? "a/" : "b/") + name);
            fs::create_directories(*d);
            // File by file: on Windows a whole-directory copy into an existing one stopped at
            // "File exists" for the demo's run.
            for (const auto& e : fs::directory_iterator(source))
                fs::copy_file(e.path(), fs::path(*d) / e.path().filename());
            fs::permissions(*d, fs::perms::owner_all, fs::perm_options::replace);
        }
    }
};

class DirectLoad : public ::testing::TestWithParam<const char*> {};

TEST_P(DirectLoad, StoresWhatTheCsvRouteStores) {
    std::string source = golden + GetParam();
    TempDir demo;
    if (std::string(GetParam()) == "demo") {
        // Two trace sets (the demo and its child), statements, markers, leaks.
        ASSERT_EQ(run_command("KEL_TRACE='1," + demo.path() + ",,,demo' " KEL_DEMO " --orders 60").status, 0);
        source = demo / "demo";
    }
    TwoRoutes r(source);
    const auto direct = run_command(kel_db + " load " + r.direct);
    ASSERT_EQ(direct.status, 0) << direct.err;
    for (const auto& e : fs::directory_iterator(r.direct)) {
        const std::string ext = e.path().extension().string();
        EXPECT_TRUE(ext != ".csv" && ext != ".sql") << "the direct route wrote " << e.path();
    }
    ASSERT_EQ(run_command("cd " + fs::path(r.csv).parent_path().string() + " && " KEL_BINARY " -R " +
                          fs::path(r.csv).filename().string())
                  .status,
              0);
    const auto csv = run_command(kel_db + " load --csv " + r.csv);
    ASSERT_EQ(csv.status, 0) << csv.err;

    const std::string a = dump(r.direct + "/kel.db"), b = dump(r.csv + "/kel.db");
    EXPECT_GT(count(r.direct + "/kel.db", "SELECT count(*) FROM memory"), 0u);
    EXPECT_EQ(a, b);
}

INSTANTIATE_TEST_SUITE_P(GoldenAndDemo, DirectLoad, ::testing::Values("as", "be", "lb", "demo"));

// A damaged trace: the replay's own messages and status 3, as kel -R gives them (but for the
// names of its CSV files); the database
// keeps what it held before, the tables of the load included.
TEST(DirectLoadDamaged, EndsAsKelDoesAndCommitsNothing) {
    for (const char* name : {"fl", "il", "nd"}) {
        SCOPED_TRACE(name);
        TwoRoutes r(golden + name);
        const std::string db_file = r.top / "kel.db";
        TwoRoutes good(golden + "as");
        ASSERT_EQ(run_command(kel_db + " load " + good.direct + " --db " + db_file).status, 0);
        const std::string before = dump(db_file);

        const auto load = run_command(kel_db + " load " + r.direct + " --db " + db_file);
        const auto kel = run_command("cd " + fs::path(r.csv).parent_path().string() + " && " KEL_BINARY
                                     " -R " + fs::path(r.csv).filename().string());
        EXPECT_EQ(kel.status, 3);
        EXPECT_EQ(load.status, 3);
        EXPECT_EQ(load.out, without_csv_files(kel.out));
        EXPECT_EQ(load.err, kel.err);
        EXPECT_EQ(dump(db_file), before);
    }
}

// A row the database refuses while the replay goes on (its batch goes in on another thread):
// the load fails with the database's own message and the database keeps what it held before.
TEST(DirectLoadRefused, FailsWithTheDatabasesMessageAndCommitsNothing) {
    TempDir top;
    ASSERT_EQ(run_command("KEL_TRACE='1," + top.path() + ",,,s' " KELWRITE_BINARY " --synthetic 3000 --seed 5").status, 0);
    const std::string run = top / "s", db_file = top / "kel.db";
    ASSERT_EQ(run_command(kel_db + " load " + run + " --db " + db_file).status, 0);
    ASSERT_GT(count(db_file, "SELECT count(*) FROM memory"), 1000u);
    const std::string before = dump(db_file);
    db::open_sqlite(db_file)->exec("CREATE TRIGGER refuse BEFORE INSERT ON memory WHEN NEW.line = 500 "
                                   "BEGIN SELECT RAISE(ABORT, 'memory line 500 refused'); END");
    const auto load = run_command(kel_db + " load " + run + " --db " + db_file);
    EXPECT_EQ(load.status, 1);
    EXPECT_NE(load.err.find("kel-db: SQLite: memory line 500 refused\n"), std::string::npos) << load.err;
    EXPECT_EQ(dump(db_file), before);
}

// Texts are values on the direct route: a separator, the row end and a line break inside a
// statement or a marker neither break a row nor forge one.
TEST(DirectLoadTexts, LoadAsWritten) {
    TempDir top;
    std::string scenario = kFixtureScenario;
    const std::string statement = "select 'x;y' -- <<>>\\nfrom t;<<>>\\n<<>>";
    const std::size_t q = scenario.find("Q 0 112 ");
    scenario.replace(q + 8, scenario.find('\n', q) - q - 8, statement);
    scenario += "marker a;b<<>>c\\nd\n";
    ASSERT_EQ(write_trace(top.path(), "tx", Form::binary, scenario.c_str(), "KEL_NOPID=1"), 0);
    const std::string dir = top / "tx";
    const auto load = run_command(kel_db + " load " + dir);
    ASSERT_EQ(load.status, 0) << load.err;
    auto db = db::open_sqlite(dir + "/kel.db", true);
    EXPECT_EQ(db->query("SELECT text FROM queries").rows,
              (std::vector<std::vector<std::string>>{{"select 'x;y' -- <<>>\nfrom t;<<>>\n<<>>"}}));
    EXPECT_EQ(db->query("SELECT text FROM marker WHERE name = 'Marker'").rows,
              (std::vector<std::vector<std::string>>{{"a;b<<>>c\nd"}}));
    // The rows around them are whole: the fixture's allocations are all there.
    EXPECT_EQ(db->query("SELECT count(*) FROM memory WHERE run_id = 'tx'").rows.at(0).at(0), "10");
}

}  // namespace
}  // namespace kel::test
