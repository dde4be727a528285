// The scan at the end of a kel-run trace: what the program still refers to, held against
// memcheck's leak kinds on a program whose blocks are kept and lost in known ways, loaded into
// the scan table and shown by the report's leaks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>

#include "support/test_util.h"

namespace {

using kel::test::run_command;
using kel::test::TempDir;

struct Figures {
    long long blocks = 0, bytes = 0;
    bool operator==(const Figures& o) const { return blocks == o.blocks && bytes == o.bytes; }
};

void PrintTo(const Figures& f, std::ostream* os) { *os << f.bytes << " B in " << f.blocks << " blocks"; }

// Kinds as memcheck names them: "definitely lost", "indirectly lost", "possibly lost",
// "still reachable".
using Kinds = std::map<std::string, Figures>;

const std::map<std::string, std::string> kKindOfState = {
    {"D", "definitely lost"}, {"I", "indirectly lost"}, {"P", "possibly lost"}, {"R", "still reachable"}};

// The traced run of program: its directory, replayed and loaded.
std::string traced(const TempDir& dir, const std::string& program, const std::string& options = "") {
    const auto run = run_command("timeout 120 " + std::string(KEL_RUN) + options + " --dir " + dir.path() +
                                 " --run r " + program);
    EXPECT_EQ(run.status, 0) << run.err;
    const std::string run_dir = dir / "r";
    const auto replay = run_command(std::string(KEL) + " -R " + run_dir);
    EXPECT_EQ(replay.status, 0) << replay.err;
    const auto load = run_command(std::string(KEL_DB) + " load " + run_dir);
    EXPECT_EQ(load.status, 0) << load.err;
    return run_dir;
}

// The scan's figures of the run, by kind; every block live at the end has its row.
Kinds scanned(const std::string& run_dir) {
    const auto r = run_command(std::string(KEL_DB) + " sql " + run_dir +
                               " \"SELECT COALESCE(s.state, '-'), COUNT(*), SUM(l.size) FROM live_at_end l "
                               "LEFT JOIN scan s ON s.run_id = l.run_id AND s.trace_pid = l.trace_pid "
                               "AND s.address = l.address GROUP BY 1\" --csv");
    EXPECT_EQ(r.status, 0) << r.err;
    Kinds kinds;
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        char state[8] = {};
        Figures f;
        if (std::sscanf(line.c_str(), "%7[^,],%lld,%lld", state, &f.blocks, &f.bytes) != 3) continue;
        const auto kind = kKindOfState.find(state);
        kinds[kind == kKindOfState.end() ? "not scanned" : kind->second] = f;
    }
    return kinds;
}

// How many blocks the scan lists that are not live at the end: a block whose free the table
// missed.
std::string unlisted(const std::string& run_dir) {
    const auto r = run_command(std::string(KEL_DB) + " sql " + run_dir +
                               " \"SELECT COUNT(*) FROM scan s LEFT JOIN live_at_end l ON s.run_id = l.run_id "
                               "AND s.trace_pid = l.trace_pid AND s.address = l.address WHERE l.address IS NULL\" --csv");
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t eol = r.out.find('\n');
    return eol == std::string::npos ? r.out : r.out.substr(eol + 1, r.out.find_first_of("\r\n", eol + 1) - eol - 1);
}

// Memcheck's leak summary of the program; empty without valgrind.
Kinds memcheck(const std::string& program) {
    Kinds kinds;
    if (run_command("valgrind --version").status != 0) return kinds;
    const auto r = run_command("LC_ALL=C.UTF-8 valgrind --leak-check=summary " + program);
    for (const auto& [state, kind] : kKindOfState) {
        const std::size_t at = r.err.find(kind + ": ");
        if (at == std::string::npos) continue;
        std::string figures = r.err.substr(at + kind.size() + 2, 60);
        figures.erase(std::remove(figures.begin(), figures.end(), ','), figures.end());
        Figures f;
        std::sscanf(figures.c_str(), "%lld bytes in %lld blocks", &f.bytes, &f.blocks);
        if (f.blocks) kinds[kind] = f;
    }
    return kinds;
}

// A block lost with the only pointer to another, one in a global, a chain and a cycle from
// globals, one on main's stack, one a global points into; with a thread blocked at the exit,
// one on its stack and the C library's block for that thread, which the thread's own memory
// points into the middle of. That block is larger under the tracer, whose library brings more
// modules with thread-local data: its bytes are not held against memcheck's.
TEST(ScanAtEnd, SplitsWhatIsLiveAsMemcheckDoes) {
    const struct {
        const char* name;
        std::string program;
        Kinds expected;
        const char* bytes_differ;  // a kind whose bytes depend on the tracer's presence
    } cases[] = {
        {"main",
         REACH,
         {{"definitely lost", {2, 100 + 48}},
          {"indirectly lost", {1, 200}},
          {"possibly lost", {1, 50}},
          {"still reachable", {6, 300 + 64 + 500 + 400 + 30 + 70}}},
         ""},
        {"thread",
         std::string(REACH) + " thread",
         {{"definitely lost", {2, 100 + 48}},
          {"indirectly lost", {1, 200}},
          {"still reachable", {7, 300 + 64 + 500 + 400 + 30 + 70 + 800}}},
         "possibly lost"},
        {"churn",
         std::string(REACH) + " churn",
         {{"definitely lost", {2, 100 + 48}},
          {"indirectly lost", {1, 200}},
          {"possibly lost", {1, 50}},
          {"still reachable", {6, 300 + 64 + 500 + 400 + 30 + 70}}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string run_dir = traced(dir, c.program);
        EXPECT_EQ(unlisted(run_dir), "0");
        Kinds kel = scanned(run_dir);
        Kinds mc = memcheck(c.program);
        EXPECT_EQ(kel.count("not scanned"), 0u);
        if (*c.bytes_differ) {
            EXPECT_EQ(kel[c.bytes_differ].blocks, 2);
            EXPECT_EQ(kel[c.bytes_differ].blocks, mc.empty() ? 2 : mc[c.bytes_differ].blocks);
            kel.erase(c.bytes_differ);
            mc.erase(c.bytes_differ);
        }
        EXPECT_EQ(kel, c.expected);
        if (mc.empty()) continue;  // no valgrind here
        EXPECT_EQ(kel, mc);
    }
}

// The report lists the lost blocks first, the reachable ones after them, in each of its forms;
// a run without a scan file reports as it always did.
TEST(ScanAtEnd, ReportShowsLostBeforeReachableAndNothingWithoutAScan) {
    TempDir dir;
    const std::string run_dir = traced(dir, REACH);
    const std::string page = dir / "report.html";
    const auto report = [&](const std::string& form) {
        const bool html = form == "html";
        const auto r = run_command(std::string(KEL_DB) + " report " + run_dir + (html ? " --html " + page : form));
        EXPECT_EQ(r.status, 0) << r.err;
        return html ? kel::test::read_file(page) : r.out;
    };
    const std::string text = report(""), json = report(" --json"), html = report("html");
    const std::size_t leaks = text.find("Leaks");
    ASSERT_NE(leaks, std::string::npos) << text;
    // The summary of the kinds, then the table, whose first row is a definitely lost one.
    const std::size_t lost = text.find("definitely lost:", leaks);
    const std::size_t reachable = text.find("still reachable:", leaks);
    ASSERT_NE(lost, std::string::npos) << text;
    EXPECT_LT(lost, reachable);
    EXPECT_NE(text.find("148 B", lost), std::string::npos) << text;
    const std::size_t header = text.find("\n  reach", reachable);
    ASSERT_NE(header, std::string::npos) << text;
    const std::size_t first_row = text.find('\n', header + 1) + 1;
    EXPECT_EQ(text.compare(first_row + 2, 15, "definitely lost"), 0) << text.substr(first_row, 200);
    EXPECT_LT(text.find("lose_plain", header), text.find("keep", header));
    EXPECT_NE(json.find("\"leaks_by_reach\""), std::string::npos);
    EXPECT_NE(json.find("\"reach\":\"definitely_lost\""), std::string::npos) << json;
    EXPECT_LT(json.find("\"reach\":\"definitely_lost\""), json.find("\"reach\":\"still_reachable\""));
    EXPECT_NE(html.find("id=\"reach\""), std::string::npos);
    EXPECT_LT(html.find("<td>definitely lost</td>", html.find("id=\"leaks\"")),
              html.find("<td>still reachable</td>", html.find("id=\"leaks\"")));

    // The same run without its scan file, loaded again.
    for (const auto& e : std::filesystem::directory_iterator(run_dir))
        if (e.path().extension() == ".kelscan") std::filesystem::remove(e.path());
    ASSERT_EQ(run_command(std::string(KEL_DB) + " load " + run_dir).status, 0);
    for (const char* form : {"", " --json", "html"}) {
        const std::string out = report(form);
        for (const char* word :
             {"definitely lost", "still reachable", "definitely_lost", "leaks_by_reach", "id=\"reach\""})
            EXPECT_EQ(out.find(word), std::string::npos) << form << ": " << word;
    }
}

// Without the scan, the same blocks are live at the end, none of them sorted, and the program's
// own environment carries no leftover setting to its children.
TEST(ScanAtEnd, NoScanKeepsTheFiguresAndWritesNoScanFile) {
    TempDir with, without;
    const Kinds scanned_kinds = scanned(traced(with, REACH));
    Figures all;
    for (const auto& [kind, f] : scanned_kinds) all = {all.blocks + f.blocks, all.bytes + f.bytes};
    const std::string run_dir = traced(without, REACH, " --no-scan");
    for (const auto& e : std::filesystem::directory_iterator(run_dir))
        EXPECT_NE(e.path().extension(), ".kelscan") << e.path();
    EXPECT_EQ(scanned(run_dir), (Kinds{{"not scanned", all}}));
}

// A scan file is data from disk like any other: a malformed line stops the load with its place,
// a file cut off before its end line is left out.
TEST(ScanAtEnd, LoadRefusesABadScanFileAndLeavesOutACutOne) {
    TempDir dir;
    const std::string run_dir = traced(dir, REACH);
    std::string scan_file;
    for (const auto& e : std::filesystem::directory_iterator(run_dir))
        if (e.path().extension() == ".kelscan") scan_file = e.path().string();
    ASSERT_FALSE(scan_file.empty());
    const std::string good = kel::test::read_file(scan_file);
    const std::size_t second_line = good.find('\n') + 1;
    const struct {
        const char* name;
        std::string content;
        const char* error;  // null: loads, with no scan rows
    } cases[] = {
        {"state", good.substr(0, second_line) + "10 5 X\n" + good.substr(second_line), ":2: a block line"},
        {"address", good.substr(0, second_line) + "zz 5 R\n" + good.substr(second_line), ":2: a block line"},
        {"count", good.substr(0, good.rfind("end ")) + "end 99\n", "does not count"},
        {"version", "kelscan 7 1 r\nend 0\n", ":1: not a kel scan file"},
        {"cut", good.substr(0, good.rfind("end ")), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::FILE* f = std::fopen(scan_file.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fwrite(c.content.data(), 1, c.content.size(), f);
        std::fclose(f);
        const auto load = run_command(std::string(KEL_DB) + " load " + run_dir);
        if (c.error) {
            EXPECT_NE(load.status, 0);
            EXPECT_NE(load.err.find(c.error), std::string::npos) << load.err;
            continue;
        }
        EXPECT_EQ(load.status, 0) << load.err;
        EXPECT_EQ(scanned(run_dir).count("not scanned"), 1u);
    }
}

}  // namespace
