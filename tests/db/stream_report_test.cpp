// kel-db report on a directory of trace sets, computed straight from them, against the report of
// the same run after kel-db load: terminal text, JSON and the HTML page alike byte for byte on the
// golden scenarios, the demo and kel-run traces of C programs (leaks with their reach, a program
// killed mid-run, call stacks); nothing written into the directory; a damaged trace ends the
// report as it ends kel -R.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "db/engine.h"
#include "db/stacks_fixture.h"
#include "support/terminal.h"
#include "support/test_util.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;

const std::string kel_db = KEL_DB_BINARY;
const std::string golden = std::string(KEL_SOURCE_DIR) + "/tests/golden/input/";

// Edges where a streaming count could part from the SQL: an allocation freed exactly
// temporary_records after it is made and one a record later, two leaks alike but for location
// texts longer than the report shows, a Latin-1 location, an empty colour name, user markers
// beside commit markers in either case, an illegal free and a free id.
std::string edge_scenario() {
    const std::string longer(1700, 'x');
    std::string s = "hashloc main.c@10\nhashloc caf\\xe9.c@1\nhashloc " + longer + "A\nhashloc " + longer +
                    "B\nreserve 5 4096 3 @main.c@10 heap\nc 0 red\nc 1 \nc 2 blue\nP 7 0 worker\ns 0 7\n"
                    "a 5 0 0x1000 (nil) 100 112 @main.c@10\n";
    const auto fill = [&](int n, int base, const char* loc) {
        for (int i = 0; i < n; ++i)
            s += "n 5 0 " + std::to_string(base + 16 * i) + " 1 8 @" + loc + "\n";
    };
    fill(999, 0x100000, "caf\\xe9.c@1");
    s += "f 5 0 0x1000 @main.c@10\na 5 1 0x2000 (nil) 50 64 @caf\\xe9.c@1\n";
    fill(1000, 0x200000, "main.c@10");
    s += "f 5 1 0x2000 @caf\\xe9.c@1\n";
    s += "a 5 2 0x3000 (nil) 30 32 @" + longer + "B\na 5 2 0x3100 (nil) 30 32 @" + longer + "A\n";
    s += "marker memCommit one\nmarker MEMCOMMIT two\nmarker user marker\nf 5 0 0x9999 @main.c@10\n"
         "reserve 9 0 1 @main.c@10 tmp\na 9 0 0x6000 (nil) 8 16 @main.c@10\nF 9 (nil) 16 0\n";
    return s;
}

// Call stacks longer than the report holds of a text: the 100 frames of deep_stack, the same
// below one more outer frame (held alike, listed apart), and one whose allocating frame alone is
// longer. Each must show its allocating frame first, however it is computed.
const std::string kOuterDeep = "outer_caller (/src/o.c:1);" + deep_stack();
const std::string kHugeLeaf = "main (/src/m.c:1);huge<" + std::string(1700, 'T') + ">::make() (/src/h.h:9)";

std::string deep_stacks_scenario() {
    std::string s;
    for (const auto& st : {deep_stack(), kOuterDeep, kHugeLeaf}) s += "hashloc " + st + "\n";
    s += "a 1 0 0x1000 (nil) 8 16 " + location_ref(deep_stack()) + "\n";
    s += "a 1 0 0x2000 (nil) 16 16 " + location_ref(kOuterDeep) + "\n";
    s += "a 1 0 0x3000 (nil) 4 16 " + location_ref(kHugeLeaf) + "\n";
    s += "a 1 0 0x4000 (nil) 32 48 " + location_ref(deep_stack()) + "\n";
    return s + "f 1 0 0x4000 (nil)\nend\n";
}

// The peak reached again and again: by allocations, by a moved realloc and after frees, its
// blocks later freed one by one, by a free id and by a reset id, then a lower maximum and a
// leak, so that what was live at the peak parts from what is live at the end in every group.
const char* const peaks_scenario =
    "hashloc a.c@1\nhashloc b.c@2\nreserve 5 4096 2 @a.c@1 pool\nc 0 red\nc 1 blue\n"
    "reserve 6 4096 2 @b.c@2 scratch\n"
    "a 1 0 0x1000 (nil) 100 112 @a.c@1\na 5 0 0x2000 (nil) 200 208 @b.c@2\na 5 1 0x3000 (nil) 300 304 @a.c@1\n"
    "f 1 0 0x1000 @a.c@1\nF 5 @a.c@1 512 0\n"
    "a 6 0 0x4000 (nil) 400 416 @b.c@2\na 6 0 0x5000 0x4000 700 704 @a.c@1\nf 6 0 0x4000 @b.c@2\n"
    "a 6 1 0x6000 (nil) 450 464 @b.c@2\nZ 6 @b.c@2 1168 0\n"
    "a 5 0 0x7000 (nil) 500 512 @b.c@2\nf 5 0 0x7000 @b.c@2\na 1 0 0x8000 (nil) 30 32 @b.c@2\n";

// Blocks of two memory ids made turn about, freed one by one at the head, middle and tail of
// each id's blocks, then a free id and a reset id among the rest, with blocks made after each:
// what an id releases must be its own blocks made before it, and only those.
std::string ids_scenario() {
    std::string s = "hashloc a.c@1\nhashloc b.c@2\nreserve 5 4096 1 @a.c@1 pool\nreserve 6 4096 1 @b.c@2 scratch\n";
    const auto block = [](int id, int i) {
        char address[32];
        std::snprintf(address, sizeof address, "%#x", 0x100000 * id + 16 * i);
        return std::to_string(id) + " 0 " + address;
    };
    for (int i = 0; i < 40; ++i)
        for (int id : {5, 6}) s += "a " + block(id, i) + " (nil) " + std::to_string(8 + i) + " 16 @a.c@1\n";
    for (int i : {0, 20, 39}) s += "f " + block(5, i) + " @a.c@1\n";
    for (int i = 0; i < 40; i += 3) s += "f " + block(6, i) + " @b.c@2\n";
    s += "F 5 @a.c@1 0 0\n";
    for (int i = 40; i < 45; ++i) s += "a " + block(5, i) + " (nil) 24 32 @b.c@2\n";
    s += "f " + block(5, 42) + " @b.c@2\nZ 6 @b.c@2 0 0\na " + block(6, 50) + " (nil) 64 64 @a.c@1\n";
    return s;
}

// The run directory of a case, made under top.
std::string make_source(const std::string& name, const TempDir& top) {
    const auto kelwrite = [&](const std::string& args) {
        EXPECT_EQ(run_command("KEL_TRACE='1," + top.path() + ",,," + name + "' " KELWRITE_BINARY " " + args).status, 0);
        return top / name;
    };
    // kelwrite's realistic mix: ids released and reset, processes, queries, markers.
    if (name == "synthetic") return kelwrite("--synthetic 20000 --seed 3");
    if (name == "steady") return kelwrite("--synthetic 30000 --seed 5 --live 300");
    if (name == "runs") {
        // Two runs in one directory: the second's set moved beside the first's, its header
        // naming its data file there.
        write_file(top / "one.txt", "hashloc a.c@1\na 1 0 0x1000 (nil) 100 112 @a.c@1\n");
        write_file(top / "two.txt", "hashloc b.c@2\na 1 0 0x2000 (nil) 50 64 @b.c@2\nmarker m\n");
        for (const char* run : {"one", "two"})
            EXPECT_EQ(run_command("KEL_TRACE='1," + top.path() + ",,," + run + "' " KELWRITE_BINARY " " +
                                  (top / (std::string(run) + ".txt")))
                          .status,
                      0);
        for (const auto& e : fs::directory_iterator(top / "two")) {
            std::string text = read_file(e.path());
            if (e.path().extension() == ".kelhdr")
                for (std::size_t at; (at = text.find("./two/")) != std::string::npos;) text.replace(at, 6, "./one/");
            write_file(top / "one" / e.path().filename(), text);
        }
        return top / "one";
    }
    if (name == "deep") {
        write_file(top / "deep.txt", deep_stacks_scenario());
        return kelwrite(top / "deep.txt");
    }
    if (name == "ids") {
        write_file(top / "ids.txt", ids_scenario());
        return kelwrite(top / "ids.txt");
    }
    if (name == "peaks") {
        write_file(top / "peaks.txt", peaks_scenario);
        return kelwrite(top / "peaks.txt");
    }
    if (name == "edges") {
        write_file(top / "edges.txt", edge_scenario());
        return kelwrite(top / "edges.txt");
    }
    if (name == "demo") {
        // Two trace sets (the demo and its child), statements, markers, leaks.
        EXPECT_EQ(run_command("KEL_TRACE='1," + top.path() + ",,,demo' " KEL_DEMO " --orders 60").status, 0);
        return top / "demo";
    }
    const std::string program = name == "leaky" || name == "leaky-stacks" ? LEAKY_C
                                : name == "stacks"                        ? STACKS_C
                                : name == "reach"                         ? REACH
                                : name == "killed"                        ? KILLED_C
                                                                          : "";
    if (!program.empty()) {
        // leaky.c ends with status 7, killed.c by SIGKILL: each has its trace all the same.
        // With --stacks every location is a folded call stack: the report's stack sections.
        const std::string stacks = name.find("stacks") != std::string::npos ? " --stacks" : "";
        const auto run =
            run_command("timeout 120 " KEL_RUN + stacks + " --dir " + top.path() + " --run r " + program);
        EXPECT_NE(run.err.find("kel-run"), std::string::npos) << run.err;
        return top / "r";
    }
    fs::copy(golden + name, top / name);
    fs::permissions(top / name, fs::perms::owner_all, fs::perm_options::replace);
    return top / name;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
}

// The lines of a replay's messages that are warnings, sorted.
std::vector<std::string> warnings(const std::string& text) {
    std::vector<std::string> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        bool listing = false;
        for (const char* p : {"Processing: ", "-> ", "Opening file: ", " closing file ", "kel-db: loaded "})
            listing = listing || line.rfind(p, 0) == 0;
        if (!listing) out.push_back(line);
    }
    std::sort(out.begin(), out.end());
    return out;
}

class StreamReport : public ::testing::TestWithParam<const char*> {};

TEST_P(StreamReport, EqualsTheReportOfTheLoadedRun) {
    TempDir top;
    const std::string source = make_source(GetParam(), top);
    ASSERT_FALSE(names_in(source).empty());
    // The same directory under two parents (headers name their data files by its name): one
    // loaded, one left as the trace sets.
    const std::string name = fs::path(source).filename().string();
    const std::string loaded = top / ("a/" + name), traces = top / ("b/" + name);
    for (const auto& d : {loaded, traces}) {
        fs::create_directories(d);
        fs::copy(source, d);
    }
    const auto before = names_in(traces);
    const auto load = run_command(kel_db + " load " + loaded);
    ASSERT_EQ(load.status, 0) << load.err;
    std::string first_run, last_run;
    {
        auto db = db::open_sqlite(loaded + "/kel.db", true);
        const auto ids = db->query("SELECT MIN(run_id), MAX(run_id) FROM runs").rows.at(0);
        first_run = ids.at(0);
        last_run = ids.at(1);
    }

    for (const std::string& options : std::vector<std::string>{
             "", " --json", " --top 1", " --json --top 2", " --run " + first_run, " --json --run " + last_run}) {
        SCOPED_TRACE(options);
        // Three computations of one report: the load's summaries, the views over every row, the
        // stream.
        const auto a = run_command(kel_db + " report " + loaded + options);
        const auto views = run_command(kel_db + " report " + loaded + " --views" + options);
        const auto b = run_command(kel_db + " report " + traces + options);
        ASSERT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(views.status, 0) << views.err;
        EXPECT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(views.out, a.out);
        EXPECT_EQ(b.out, a.out);
        // The replay's warnings, each once (the golden scenarios are full of faults it meets),
        // without the lines that name the sets and files it reads.
        EXPECT_EQ(warnings(b.err), warnings(load.out + load.err));
    }
    const auto a = run_command(kel_db + " report " + loaded + " --html " + (top / "a.html"));
    const auto views = run_command(kel_db + " report " + loaded + " --views --html " + (top / "v.html"));
    const auto b = run_command(kel_db + " report " + traces + " --html " + (top / "b.html"));
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(views.status, 0) << views.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(b.out, "");
    const std::string page = read_file(top / "a.html");
    EXPECT_GT(page.size(), 1000u);
    EXPECT_TRUE(read_file(top / "v.html") == page) << "the pages from the summaries and the views differ";
    EXPECT_TRUE(read_file(top / "b.html") == page) << "the pages differ";
    // Straight from the traces: no database, no CSV files.
    EXPECT_EQ(names_in(traces), before);
}

INSTANTIATE_TEST_SUITE_P(GoldenDemoAndPrograms, StreamReport,
                         ::testing::Values("as", "be", "lb", "demo", "synthetic", "steady", "edges", "peaks", "ids", "runs",
                                           "deep", "leaky", "reach", "killed", "leaky-stacks", "stacks"));

// What the report says of its sources: the leaks of reach.c by their reach, the killed
// program as cut off, the call stacks' sections and deep stacks by their allocating frame, so that two empty reports could not pass
// for equal ones above.
TEST(StreamReportFigures, LeaksByReachCutOffTracesAndStacks) {
    for (const char* name : {"reach", "killed", "leaky-stacks", "deep"}) {
        SCOPED_TRACE(name);
        TempDir top;
        const std::string dir = make_source(name, top);
        const auto r = run_command(kel_db + " report " + dir);
        ASSERT_EQ(r.status, 0) << r.err;
        if (std::string(name) == "reach") {
            for (const char* kind : {"definitely lost:", "indirectly lost:", "possibly lost:", "still reachable:"})
                EXPECT_NE(r.out.find(kind), std::string::npos) << kind << "\n" << r.out;
        } else if (std::string(name) == "killed") {
            EXPECT_NE(r.out.find("Live at the end (trace cut off)"), std::string::npos) << r.out;
        } else if (std::string(name) == "deep") {
            // Every list that names a location: the allocating frame first, never a caller.
            const std::string deep = "deep_function_number_99 (deep.c:99) < deep_func";
            std::size_t deep_rows = 0, huge_rows = 0;
            for (std::size_t at = 0; (at = r.out.find(deep, at)) != std::string::npos; at += deep.size()) ++deep_rows;
            for (std::size_t at = 0; (at = r.out.find("huge<TTTT", at)) != std::string::npos; ++at) ++huge_rows;
            EXPECT_GE(deep_rows, 6u) << r.out;
            EXPECT_GE(huge_rows, 3u) << r.out;
            EXPECT_EQ(r.out.find("deep_function_number_0 "), std::string::npos) << r.out;
        } else {
            for (const char* section : {"Top leaks by call stack", "Top consumers at the peak by call stack",
                                        "Most allocations by call stack"})
                EXPECT_NE(r.out.find(section), std::string::npos) << section << "\n" << r.out;
        }
    }
}

// A damaged trace: the status kel -R gives it, no report on standard output, nothing written.
TEST(StreamReportDamaged, EndsAsKelDoes) {
    for (const char* name : {"fl", "il", "nd"}) {
        SCOPED_TRACE(name);
        TempDir top;
        const std::string dir = make_source(name, top);
        const auto before = names_in(dir);
        const auto r = run_command(kel_db + " report " + dir + " --json");
        EXPECT_EQ(r.status, 3);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(names_in(dir), before);
    }
}

TEST(StreamReportErrors, UnknownRunIsOneLine) {
    TempDir top;
    const std::string dir = make_source("demo", top);
    const auto r = run_command(kel_db + " report " + dir + " --run nosuch");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "kel-db: " + dir + ": no run nosuch (runs: demo)\n");
}

// On a terminal the report shows kel -R's line, per set and pass, and leaves nothing of it
// behind; its text is that written off the terminal.
TEST(StreamReportProgress, ShowsTheReplaysLine) {
    TempDir top;
    const std::string dir = make_source("demo", top);
    const auto plain = run_command(kel_db + " report " + dir);
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string out = top / "report";
    const auto r = run_on_terminal({kel_db, "report", dir},
                                   {out.c_str(), nullptr, {{"KEL_PROGRESS", nullptr}, {"KEL_PROGRESS_FD", nullptr}}});
    ASSERT_EQ(r.status, 0) << r.terminal;
    EXPECT_NE(r.terminal.find("\rkel-db: set 1 of 2"), std::string::npos) << r.terminal;
    EXPECT_EQ(read_file(out), plain.out);
    EXPECT_EQ(without_progress(r.terminal), "");
}

}  // namespace
}  // namespace kel::test
