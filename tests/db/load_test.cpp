// kel-db load on a small run with known figures: the analyses in every separator form, reloads,
// and loads that must stop without leaving anything behind.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "db/analyses.h"
#include "db/engine.h"
#include "db/load.h"
#include "db_fixture.h"

namespace kel::test {
namespace {

const std::string kel_db = KEL_DB_BINARY;

// A file of a run directory as kel-db names it in messages: joined with the system's separator.
std::string in_dir(const std::string& dir, const std::string& name) {
    return dir + static_cast<char>(std::filesystem::path::preferred_separator) + name;
}

CommandResult load(const std::string& dir, const std::string& args = "") {
    // These cases are the CSV route's: the runs keep their trace sets beside the CSV files.
    return run_command(kel_db + " load --csv " + dir + " " + args);
}

struct SeparatorForm {
    const char* name;
    const char* kel_args;
    const char* load_args;
};

class FixtureFigures : public ::testing::TestWithParam<SeparatorForm> {};

TEST_P(FixtureFigures, AnalysesGiveTheKnownFigures) {
    TempDir top;
    const std::string dir = make_run(top.path(), "fx", GetParam().kel_args);
    ASSERT_FALSE(dir.empty());
    const auto r = load(dir, GetParam().load_args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("loaded run fx"), std::string::npos) << r.out;
    auto db = db::open_sqlite(dir + "/kel.db");

    EXPECT_EQ(flat(*db, "SELECT count(*) FROM memory"), std::vector<std::string>{"10"});
    EXPECT_EQ(flat(*db, "SELECT live_allocations, live_size, live_tot_size, replay_live_size, "
                        "replay_live_tot_size, replay_peak_size, replay_peak_tot_size FROM end_totals"),
              std::vector<std::string>{"2|110|144|110|144|190|224"});
    EXPECT_EQ(flat(*db, "SELECT rec, tag, address, size, tot_size FROM live_at_end ORDER BY rec"),
              (std::vector<std::string>{"2|a|8192|30|48", "6|r|16384|80|96"}));
    EXPECT_EQ(flat(*db, "SELECT source, allocations, size, tot_size FROM leaks_by_location"),
              std::vector<std::string>{"leak.c@20|2|110|144"});
    EXPECT_EQ(flat(*db, "SELECT malid, color, color_name, size FROM leaks_by_color ORDER BY color"),
              (std::vector<std::string>{"5|0|red|80", "5|1|blue|30"}));
    EXPECT_EQ(flat(*db, "SELECT pid, session_name, size, tot_size FROM leaks_by_process"),
              std::vector<std::string>{"7|worker|110|144"});
    EXPECT_EQ(flat(*db, "SELECT malid, reserve_type, allocations FROM leaks_by_malid"),
              std::vector<std::string>{"5|heap|2"});

    EXPECT_EQ(flat(*db, "SELECT peak_rec, peak_size, tot_size_at_peak, peak_tot_rec, peak_tot_size FROM peak"),
              std::vector<std::string>{"4|190|224|4|224"});
    EXPECT_EQ(flat(*db, "SELECT source, allocations, size, tot_size FROM peak_by_location ORDER BY source"),
              (std::vector<std::string>{"leak.c@20|2|90|112", "main.c@10|1|100|112"}));

    EXPECT_EQ(flat(*db, "SELECT group_concat(live_size, ',') FROM "
                        "(SELECT live_size FROM in_use_over_time ORDER BY rec)"),
              std::vector<std::string>{"100,130,130,190,90,110,120,110,118,110"});
    EXPECT_EQ(flat(*db, "SELECT rec, live_size FROM in_use_by_malid_over_time WHERE malid = 9 ORDER BY rec"),
              (std::vector<std::string>{"9|8", "10|0"}));
    EXPECT_EQ(flat(*db, "SELECT count(*) FROM in_use_by_color_over_time"), std::vector<std::string>{"8"});

    EXPECT_EQ(flat(*db, "SELECT source, calls, with_free, size, tot_size, temp_allocations, "
                        "temp_size, temp_tot_size FROM alloc_sites ORDER BY source"),
              (std::vector<std::string>{"leak.c@20|2|2|90|112|0|0|0", "main.c@10|4|3|168|200|2|110|128"}));

    // The statement text lands as written: quotes, separators, a keyword and a line break.
    EXPECT_EQ(flat(*db, "SELECT text FROM queries"), std::vector<std::string>{kFixtureStatement});
    EXPECT_EQ(flat(*db, "SELECT query_nr, type, allocations, size FROM sql_operations ORDER BY query_nr"),
              (std::vector<std::string>{"1|p|2|130", "2|b|2|110"}));
    EXPECT_EQ(flat(*db, "SELECT text, operations, allocations, size, tot_size FROM sql_statements"),
              std::vector<std::string>{std::string(kFixtureStatement) + "|2|4|240|280"});

    EXPECT_EQ(flat(*db, "SELECT pid, session_name, allocations, live_size FROM processes ORDER BY pid"),
              (std::vector<std::string>{"0|defaultproc|0|0", "7|worker|6|110"}));
    EXPECT_EQ(flat(*db, "SELECT malid, reserve_type, allocations, size, live_allocations FROM malids ORDER BY malid"),
              (std::vector<std::string>{"5|heap|5|250|2", "9|tmp|1|8|0"}));
    EXPECT_EQ(flat(*db, "SELECT malid, color, color_name, allocations, live_size FROM colors ORDER BY malid, color"),
              (std::vector<std::string>{"5|0|red|4|80", "5|1|blue|1|30", "9|0||1|0"}));

    // The context columns come apart whichever separators kel was given.
    EXPECT_EQ(flat(*db, "SELECT DISTINCT pid, caller_owner, caller_funnr, callee_owner, callee_funnr FROM memory"),
              std::vector<std::string>{"7|7|0|7|0"});
}

INSTANTIATE_TEST_SUITE_P(Separators, FixtureFigures,
                         ::testing::Values(SeparatorForm{"Defaults94", "", ""},
                                           SeparatorForm{"CommaColon92", "-sd , -sf :", "--sd , --sf :"},
                                           SeparatorForm{"CommaSemicolon92", "-sd ,", "--sd ,"},
                                           SeparatorForm{"Commas94", "-sd , -sf ,", "--sd , --sf ,"}),
                         [](const auto& p) { return std::string(p.param.name); });

// On a realistic run (two trace sets, SQL sessions, reallocs) what live_at_end adds up to is
// what the replay itself had in use at the end: per trace set, and per memory id as the id's
// last memory row shows it.
TEST(Load, LiveAtEndAddsUpToTheReplaysInUseFigures) {
    TempDir top;
    const std::string runs = top / "runs";
    ASSERT_EQ(run_command("KEL_TRACE='1," + runs + ",,,demo' " KEL_DEMO " --orders 300").status, 0);
    ASSERT_EQ(run_command(std::string(KEL_BINARY) + " -R " + runs + "/demo").status, 0);
    ASSERT_EQ(load(runs + "/demo").status, 0);
    auto db = db::open_sqlite(runs + "/demo/kel.db");

    const auto totals = db->query("SELECT live_size, replay_live_size, live_tot_size, replay_live_tot_size FROM end_totals");
    ASSERT_EQ(totals.rows.size(), 2u);
    for (const auto& r : totals.rows) {
        EXPECT_EQ(r[0], r[1]);
        EXPECT_EQ(r[2], r[3]);
        EXPECT_NE(r[0], "0");
    }
    const auto per_id = flat(*db, R"(
        WITH last AS (
          SELECT trace_pid, malid,
                 CASE WHEN tag IN ('F', 'Z') THEN 0 ELSE malid_live_size END AS size,
                 CASE WHEN tag IN ('F', 'Z') THEN 0 ELSE malid_live_tot_size END AS tot_size,
                 ROW_NUMBER() OVER (PARTITION BY trace_pid, malid ORDER BY part DESC, line DESC) AS n
          FROM memory)
        SELECT l.trace_pid, l.malid, l.size, l.tot_size,
               COALESCE(k.size, 0), COALESCE(k.tot_size, 0)
        FROM last l LEFT JOIN leaks_by_malid k ON k.trace_pid = l.trace_pid AND k.malid = l.malid
        WHERE l.n = 1)");
    EXPECT_GE(per_id.size(), 4u);
    for (const auto& row : per_id) {
        const auto f = fields(row, '|');
        EXPECT_EQ(f[2], f[4]) << row;
        EXPECT_EQ(f[3], f[5]) << row;
    }
}

TEST(Load, ReloadReplacesTheRunAndKeepsOthers) {
    TempDir top;
    const std::string a = make_run(top.path(), "fx");
    const std::string b = make_run(top.path(), "other");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    const std::string db_file = top / "shared.db";
    for (const auto& dir : {a, b, a}) ASSERT_EQ(load(dir, "--db " + db_file).status, 0);
    auto db = db::open_sqlite(db_file);
    EXPECT_EQ(flat(*db, "SELECT run_id, count(*) FROM memory GROUP BY run_id ORDER BY run_id"),
              (std::vector<std::string>{"fx|10", "other|10"}));
    EXPECT_EQ(flat(*db, "SELECT count(*) FROM queries"), std::vector<std::string>{"2"});
    EXPECT_EQ(flat(*db, "SELECT run_id, live_size FROM end_totals ORDER BY run_id"),
              (std::vector<std::string>{"fx|110", "other|110"}));
}

// Parts are read in pieces: rows cut at a piece's end, a row longer than a piece and line
// numbers past the first piece load as the whole part parsed at once gives them.
TEST(Load, PartsLargerThanAReadPieceLoadRowForRow) {
    TempDir top;
    const std::string dir = make_big_run(top.path(), "fx");
    ASSERT_FALSE(dir.empty());
    auto db = db::open_sqlite(top / "k.db");
    db::load_directory(*db, dir, {});
    for (const char* category : {"memory", "queries"}) {
        SCOPED_TRACE(category);
        const std::string content = read_file(dir + "/kel.fx." + category + ".1.csv");
        ASSERT_GT(content.size(), std::size_t{3} << 20);
        std::vector<std::string> whole;
        db::parse_rows(*db::find_table(category), "f.csv", content, "fx", 1, {}, [&](const std::vector<db::Value>& v) {
            std::string s;
            for (const auto& x : v) s += (s.empty() ? "" : "|") + (x.integer ? std::to_string(x.number) : std::string(x.text));
            whole.push_back(s);
        });
        const auto loaded = flat(*db, std::string("SELECT * FROM ") + category + " ORDER BY line");
        ASSERT_EQ(loaded.size(), whole.size());
        for (std::size_t i = 0; i < whole.size(); ++i)
            ASSERT_TRUE(loaded[i] == whole[i]) << "row " << i << " of " << whole.size() << ": "
                                               << loaded[i].substr(0, 200) << " != " << whole[i].substr(0, 200);
    }

    // A noted ambiguous row far into a part is named at its line; one beyond the end at the note.
    const std::string part = in_dir(dir, "kel.fx.memory.1.csv");
    const std::string content = read_file(part);
    // The start of the row on the line before the last, well past the first piece.
    const std::size_t lines = static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
    ASSERT_GT(lines, 1000u);
    std::size_t offset = 0;
    for (std::size_t line = 1; line < lines - 1; ++line) offset = content.find('\n', offset) + 1;
    const std::string script = read_file(dir + "/kel.fx.sql");
    const struct {
        std::size_t offset;
        std::string message;
    } notes[] = {
        {offset, part + ":" + std::to_string(lines - 1) + ": a text of this row holds the field separator"},
        {content.size(), in_dir(dir, "kel.fx.sql:26: ambiguous row beyond the end of ") + part},
    };
    for (const auto& n : notes) {
        write_file(dir + "/kel.fx.sql",
                   script + "-- ambiguous row at byte " + std::to_string(n.offset) + " of kel.fx.memory.1.csv\n");
        const auto r = load(dir, "--db " + (top / "other.db"));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(n.message, 0), 0u) << r.err;
    }
}

// ---- loads that must stop

void edit(const std::string& path, const std::function<void(std::string&)>& change) {
    std::string text = read_file(path);
    change(text);
    write_file(path, text);
}

// Replaces the n-th field (from 0) of row `row` (from 0).
void set_field(std::string& text, int row, int field, const std::string& value) {
    std::size_t start = 0;
    for (int r = 0; r < row; ++r) start = text.find('\n', start) + 1;
    for (int f = 0; f < field; ++f) start = text.find(';', start) + 1;
    const std::size_t end = text.find_first_of(";\n", start);
    text.replace(start, end - start, value);
}

struct BadCase {
    const char* what;
    std::function<void(const std::string& dir)> damage;
    const char* message;  // expected at the start of standard error
};

TEST(Load, BadInputStopsTheLoadAndLeavesTheDatabaseAsItWas) {
    TempDir top;
    const std::string good = make_run(top.path(), "fx");
    ASSERT_FALSE(good.empty());
    const std::string db_file = top / "keep.db";
    ASSERT_EQ(load(good, "--db " + db_file).status, 0);
    const std::string mem = "/kel.fx.memory.1.csv", script = "/kel.fx.sql";

    const BadCase cases[] = {
        {"a row with a field too few",
         [&](const std::string& d) { edit(d + mem, [](std::string& t) { t.erase(t.find(";sbrk;"), 2); }); },
         "kel.fx.memory.1.csv:1: memory row has 93 fields, 94 expected"},
        {"a letter in a number",
         [&](const std::string& d) { edit(d + mem, [](std::string& t) { set_field(t, 2, 24, "5O"); }); },
         "kel.fx.memory.1.csv:3: field 25 (size): \"5O\" is not a number"},
        {"a number out of range",
         [&](const std::string& d) { edit(d + mem, [](std::string& t) { set_field(t, 1, 4, "18446744073709551616"); }); },
         "kel.fx.memory.1.csv:2: field 5 (rec): \"18446744073709551616\" is not a number"},
        {"a section label out of place",
         [&](const std::string& d) { edit(d + mem, [](std::string& t) { set_field(t, 3, 28, "colour"); }); },
         "kel.fx.memory.1.csv:4: field 29: expected label \"color\", found \"colour\""},
        {"a row of another run",
         [&](const std::string& d) { edit(d + "/kel.fx.freemem.1.csv", [](std::string& t) { set_field(t, 1, 0, "fy"); }); },
         "kel.fx.freemem.1.csv:2: run id \"fy\" differs from the import line's \"fx\""},
        {"a row of a trace set the run does not have",
         [&](const std::string& d) { edit(d + "/kel.fx.freemem.1.csv", [](std::string& t) { set_field(t, 1, 1, "424242"); }); },
         "kel.fx.freemem.1.csv:2: trace_pid 424242 is not a trace set of the run"},
        {"a multi-line row cut off",
         [&](const std::string& d) { edit(d + "/kel.fx.queries.1.csv", [](std::string& t) { t.resize(t.size() - 5); t += "\n"; }); },
         "kel.fx.queries.1.csv:1: cut-off row: no \"<<>>\" at its end"},
        {"a last row without its line feed",
         [&](const std::string& d) { edit(d + mem, [](std::string& t) { t.pop_back(); }); },
         "kel.fx.memory.1.csv:10: cut-off row: no line feed at its end"},
        {"a part the script names is missing",
         [&](const std::string& d) { std::filesystem::remove(d + "/kel.fx.freemem.1.csv"); },
         "kel.fx.sql:12: missing CSV part"},
        {"a foreign statement in the script",
         [&](const std::string& d) { edit(d + script, [](std::string& t) { t += "DROP TABLE memory;\n"; }); },
         "kel.fx.sql:26: not an import line: \"DROP TABLE memory;\""},
        {"a part imported twice",
         [&](const std::string& d) {
             edit(d + script, [](std::string& t) { t += t.substr(t.find("execute"), t.find('\n', t.find("execute")) - t.find("execute") + 1); });
         },
         "kel.fx.sql:26: memory part 1 is imported twice"},
        {"memory through the general procedure",
         [&](const std::string& d) { edit(d + script, [](std::string& t) { t.replace(t.find("_Memory"), 7, ""); }); },
         "kel.fx.sql:8: memory is imported with Do_Import_Kel_Csv_File_Memory"},
        {"flowdata without its row terminator",
         [&](const std::string& d) { edit(d + script, [](std::string& t) { t.replace(t.find("'1', '<<>>';"), 12, "'1';"); }); },
         "kel.fx.sql:16: flowdata needs the '<<>>' row terminator"},
        {"an unknown header version",
         [&](const std::string& d) { edit(d + script, [](std::string& t) { t.replace(t.find("'sbrk1'"), 7, "'sbrk2'"); }); },
         "kel.fx.sql:9: header version 2 is not known"},
        {"a changed preamble",
         [&](const std::string& d) { edit(d + script, [](std::string& t) { t.replace(0, 7, "USE master"); }); },
         "kel.fx.sql:1: expected \"USE KEL\", found \"USE master\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir copy_top;
        const std::string dir = copy_top / "fx";
        std::filesystem::copy(good, dir);
        std::filesystem::remove(dir + "/kel.db");
        c.damage(dir);
        const auto r = load(dir, "--db " + db_file);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(in_dir(dir, c.message), 0), 0u) << r.err;
        EXPECT_NE(r.err.find("nothing loaded"), std::string::npos);
        auto db = db::open_sqlite(db_file);
        EXPECT_EQ(flat(*db, "SELECT count(*) FROM memory"), std::vector<std::string>{"10"});
        EXPECT_EQ(flat(*db, "SELECT count(*) FROM freemem"), std::vector<std::string>{"4"});
        EXPECT_EQ(flat(*db, "SELECT count(*) FROM marker"), std::vector<std::string>{"6"});
    }
}

// A replay that could not write every part leaves no import script, not even the one of an
// earlier run of the same directory, and the loader names what is wrong.
TEST(Load, AReplayThatCouldNotWriteItsPartsCannotBeLoaded) {
    TempDir top;
    const std::string dir = make_run(top.path(), "fx");
    ASSERT_FALSE(dir.empty());
    ASSERT_TRUE(std::filesystem::exists(dir + "/kel.fx.sql"));
    // Files stop growing at 1 KiB; with the signal ignored a write beyond fails as on a full disk.
    const auto r = run_command("(trap '' XFSZ; ulimit -f 2; exec " + std::string(KEL_BINARY) + " -R " + dir + ")");
    EXPECT_EQ(r.status, 1);
    ASSERT_LT(std::filesystem::file_size(dir + "/kel.fx.memory.1.csv"), 2000u) << "the limit did not apply";
    EXPECT_FALSE(std::filesystem::exists(dir + "/kel.fx.sql"));
    const auto l = load(dir);
    EXPECT_EQ(l.status, 1);
    EXPECT_EQ(l.err.rfind(dir + ": CSV parts of run \"fx\" but no import script", 0), 0u) << l.err;
    EXPECT_NE(l.err.find("replay the trace again"), std::string::npos) << l.err;

    // Replayed again in full, the run loads.
    ASSERT_EQ(run_command(std::string(KEL_BINARY) + " -R " + dir).status, 0);
    EXPECT_EQ(load(dir).status, 0);
}

// A text that holds the field separator, or a line ending in the row end of a multi-line row,
// would let the trace decide the rows: kel notes such rows and the loader refuses them at their
// line. The same texts as the free last field of their row load as written.
TEST(Load, RowsWhoseTextsHoldSeparatorsOrRowEndsAreRefused) {
    const struct {
        const char* what;
        std::string from, to;  // in the fixture's scenario
        const char* kel_args;
        const char* load_args;
        std::string message;  // empty: the load succeeds
    } cases[] = {
        {"a row end and a forged row in a statement", "Q 0 112 select",
         "Q 0 112 select 1<<>>\\nfx;0;7;99;99;t;t;t;forged<<>>\\nselect", "", "",
         "kel.fx.queries.1.csv:1: a text of this row holds the field separator or the row end"},
        {"a separator in a session name", "P 7 0 worker", "P 7 0 wor;ker", "", "",
         "kel.fx.process.1.csv:2: a text of this row holds the field separator or the row end"},
        {"another separator in a session name", "P 7 0 worker", "P 7 0 wor,ker", "-sd ,", "--sd ,",
         "kel.fx.process.1.csv:2: a text of this row holds the field separator or the row end"},
        {"a separator in the description", "", "", "-T 'nightly; full'", "",
         "kel.fx.runs.1.csv:1: a text of this row holds the field separator or the row end"},
        {"a separator in the last field", "c 1 blue", "c 1 bl;ue", "", "", ""},
        {"the other separator in a session name", "P 7 0 worker", "P 7 0 wor;ker", "-sd ,", "--sd ,", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir top;
        std::string scenario = kFixtureScenario;
        ASSERT_NE(scenario.find(c.from), std::string::npos);
        scenario.replace(scenario.find(c.from), c.from.size(), c.to);
        const std::string dir = make_run(top.path(), "fx", c.kel_args, scenario.c_str());
        ASSERT_FALSE(dir.empty());
        const auto r = load(dir, c.load_args);
        if (c.message.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.rfind(in_dir(dir, c.message), 0), 0u) << r.err;
        EXPECT_NE(r.err.find("replay the trace with other separators (kel -sd/-sf"), std::string::npos) << r.err;
    }
}

// kelwrite's synthetic mix is what benchmarks load: its runs must load.
TEST(Load, ASyntheticRunLoads) {
    TempDir top;
    const auto printed = run_command(std::string(KELWRITE_BINARY) + " --synthetic 3000 --seed 5 --print");
    ASSERT_EQ(printed.status, 0);
    const std::string dir = make_run(top.path(), "syn", "", printed.out.c_str());
    ASSERT_FALSE(dir.empty());
    const auto r = load(dir);
    ASSERT_EQ(r.status, 0) << r.err;
    auto db = db::open_sqlite(dir + "/kel.db");
    EXPECT_EQ(flat(*db, "SELECT count(*) > 0 FROM queryevents"), std::vector<std::string>{"1"});
    EXPECT_EQ(flat(*db, "SELECT count(*) FROM queryevents WHERE type NOT IN ('p', 'b', 'c', 'e')"),
              std::vector<std::string>{"0"});
}

// A load finds the database held by another and waits for it, however long, instead of failing.
TEST(Load, ALoadWaitsForAnotherToEnd) {
    TempDir top;
    const std::string a = make_run(top.path(), "fx"), b = make_run(top.path(), "other");
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    const std::string db_file = top / "shared.db";
    static std::atomic<bool> waited{false};
    waited = false;
    db::sqlite_wait_hook = [] { waited = true; };
    {
        auto holder = db::open_sqlite(db_file);
        holder->exec("BEGIN IMMEDIATE");
        std::atomic<bool> done{false};
        std::string error;
        std::thread loader([&] {
            try {
                auto db = db::open_sqlite(db_file);
                db::load_directory(*db, a, {});
            } catch (const std::exception& e) {
                error = e.what();
            }
            done = true;
        });
        while (!waited && !done) std::this_thread::yield();
        holder->exec("COMMIT");
        loader.join();
        EXPECT_EQ(error, "");
    }
    db::sqlite_wait_hook = nullptr;

    // Two loads at once into one database both succeed.
    std::vector<std::thread> loads;
    std::string errors[2];
    const std::string dirs[2] = {a, b};
    for (int i = 0; i < 2; ++i)
        loads.emplace_back([&, i] {
            try {
                auto db = db::open_sqlite(db_file);
                db::load_directory(*db, dirs[i], {});
            } catch (const std::exception& e) {
                errors[i] = e.what();
            }
        });
    for (auto& t : loads) t.join();
    EXPECT_EQ(errors[0], "");
    EXPECT_EQ(errors[1], "");
    auto db = db::open_sqlite(db_file);
    EXPECT_EQ(flat(*db, "SELECT run_id, count(*) FROM memory GROUP BY run_id ORDER BY run_id"),
              (std::vector<std::string>{"fx|10", "other|10"}));
}

TEST(Load, SqlCommandPrintsAlignedTablesAndCsv) {
    TempDir top;
    const std::string dir = make_run(top.path(), "fx");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(load(dir).status, 0);
    auto r = run_command(kel_db + " sql " + dir + " \"SELECT malid, reserve_type FROM malid ORDER BY malid\"");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "malid  reserve_type\n-----  ------------\n    5  heap\n    9  tmp\n(2 rows)\n");
    r = run_command(kel_db + " sql " + dir + "/kel.db \"SELECT text FROM queries\" --csv");
    EXPECT_EQ(r.out, std::string("text\n\"") + "select 'a;b', \"\"it''s\"\" from t -- drop table memory;\nwhere x = 1" + "\"\n");
    // Queries cannot change the database.
    r = run_command(kel_db + " sql " + dir + " \"DELETE FROM memory\"");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("readonly"), std::string::npos) << r.err;
    r = run_command(kel_db + " sql " + top.path() + " \"SELECT 1\"");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("run kel-db load first"), std::string::npos) << r.err;
}

// Row n of a table for the engine: every integer cell n, every text n % 7 letters, line n.
void row_of(const db::Table& t, std::int64_t n, std::string& text, std::vector<db::Value>& out) {
    text = std::string(static_cast<std::size_t>(n % 7), 'a' + static_cast<char>(n % 26));
    out.clear();
    for (const db::Column* c : t.stored())
        out.push_back(c->kind == db::Kind::text ? db::Value::of(std::string_view(text)) : db::Value::of(n));
    out.push_back(db::Value::of(std::int64_t{1}));
    out.push_back(db::Value::of(n));
}

// Rows go into SQLite in batches of many rows to a statement: what a statement sees, the order of
// the rows in their table, a batch cut short, texts of every length (empty ones too) and a wrong
// row are as if each row were inserted at once.
TEST(SqliteRows, BatchedRowsAreSeenAndKeptInTheirOrder) {
    TempDir top;
    auto d = db::open_sqlite(top / "kel.db");
    db::create_schema(*d);
    const db::Table& color = *db::find_table("color");
    const db::Table& marker = *db::find_table("marker");
    auto lines = [&](const char* table) {
        return flat(*d, std::string("SELECT group_concat(line, ',') FROM (SELECT line FROM ") + table +
                            " ORDER BY rowid)").at(0);
    };
    auto expected = [](std::int64_t from, std::int64_t to, std::int64_t step) {
        std::string s;
        for (std::int64_t n = from; n <= to; n += step) s += (s.empty() ? "" : ",") + std::to_string(n);
        return s;
    };
    std::string text;
    std::vector<db::Value> v;
    d->exec("BEGIN");
    // Interleaved as a replay hands them, neither count a multiple of a batch.
    const std::int64_t rows = 1000;
    for (std::int64_t n = 1; n <= rows; ++n) {
        row_of(color, n, text, v);
        d->add_row(color, v);
        if (n % 3 == 0) {
            row_of(marker, n, text, v);
            d->add_row(marker, v);
        }
        // A statement in between sees every row handed before it.
        if (n == 500) {
            EXPECT_EQ(flat(*d, "SELECT (SELECT count(*) FROM color), (SELECT count(*) FROM marker)"),
                      std::vector<std::string>{"500|166"});
        }
    }
    EXPECT_EQ(lines("color"), expected(1, rows, 1));
    EXPECT_EQ(lines("marker"), expected(3, rows, 3));
    // Texts come back as handed, the empty ones as empty texts.
    const auto* text_column = color.stored().back();
    ASSERT_EQ(text_column->kind, db::Kind::text);
    const std::string c = text_column->name;
    EXPECT_EQ(flat(*d, "SELECT line, typeof(" + c + "), " + c + " FROM color WHERE line IN (7, 8, 13) ORDER BY line"),
              (std::vector<std::string>{"7|text|", "8|text|i", "13|text|nnnnnn"}));
    // A row of the wrong width is refused at once; the rows before it stay.
    v.pop_back();
    EXPECT_THROW(d->add_row(color, v), db::DbError);
    // Rows not yet sent are dropped by a discard, and a rollback takes the rest.
    row_of(color, rows + 1, text, v);
    d->add_row(color, v);
    d->discard_rows();
    EXPECT_EQ(flat(*d, "SELECT count(*) FROM color"), std::vector<std::string>{"1000"});
    d->exec("ROLLBACK");
    EXPECT_EQ(flat(*d, "SELECT count(*) FROM color"), std::vector<std::string>{"0"});
}

// Full batches go in on a thread of their own. A row the database refuses there reaches the
// caller as the statement's own error at its next call on the connection, whichever it is; a
// discard drops it unraised. After the discard and the rollback nothing of the rows stays, and
// the connection takes rows again.
TEST(SqliteRows, ARowRefusedInTheBackgroundFailsTheNextCallAndNothingIsCommitted) {
    const db::Table& color = *db::find_table("color");
    std::string text;
    std::vector<db::Value> v;
    struct Case {
        const char* next;  // the call after the refused batch was handed over
        std::function<void(db::Database&)> call;
        bool raises;
    };
    const Case cases[] = {
        {"more rows",
         [&](db::Database& d) {
             for (std::int64_t n = 129; n <= 5000; ++n) {
                 row_of(color, n, text, v);
                 d.add_row(color, v);
             }
         },
         true},
        {"flush", [](db::Database& d) { d.flush_rows(); }, true},
        {"statement", [](db::Database& d) { d.exec("DELETE FROM marker"); }, true},
        {"query", [](db::Database& d) { d.query("SELECT count(*) FROM color"); }, true},
        {"streamed query", [](db::Database& d) { d.each("SELECT 1", {}, [](const db::ResultRow&) {}); }, true},
        // A load that failed elsewhere: its discard and rollback are not refused.
        {"discard",
         [](db::Database& d) {
             d.discard_rows();
             d.exec("ROLLBACK");
             d.exec("BEGIN");
         },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.next);
        TempDir top;
        const std::string file = top / "kel.db";
        {
            auto d = db::open_sqlite(file);
            db::create_schema(*d);
            d->exec("CREATE TRIGGER refuse BEFORE INSERT ON color WHEN NEW.line = 100 "
                    "BEGIN SELECT RAISE(ABORT, 'color line 100 refused'); END");
            d->exec("BEGIN");
            // Two full batches, the second with the refused row: both handed over unchecked.
            for (std::int64_t n = 1; n <= 128; ++n) {
                row_of(color, n, text, v);
                ASSERT_NO_THROW(d->add_row(color, v)) << n;
            }
            std::string error;
            try {
                c.call(*d);
                d->flush_rows();
                d->exec("COMMIT");
            } catch (const db::DbError& e) {
                error = e.what();
                d->discard_rows();
                d->exec("ROLLBACK");
            }
            EXPECT_EQ(error, c.raises ? "SQLite: color line 100 refused" : "");

            // The failure is behind: a batch and a part of one go in and are committed.
            d->exec("DROP TRIGGER refuse");
            d->exec("BEGIN");
            for (std::int64_t n = 1; n <= 70; ++n) {
                row_of(color, n, text, v);
                d->add_row(color, v);
            }
            d->exec("COMMIT");
        }
        auto check = db::open_sqlite(file, true);
        EXPECT_EQ(flat(*check, "SELECT count(*), min(line), max(line) FROM color"),
                  std::vector<std::string>{"70|1|70"});
    }
}

}  // namespace
}  // namespace kel::test
