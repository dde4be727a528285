// Unmodified C and C++ programs traced with kel-run, replayed with kel -R, loaded with kel-db:
// their known leaks must be found at their functions, in the right thread and trace set.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"

namespace {

using kel::test::run_command;
using kel::test::TempDir;

struct Leak {
    // The location text; only its start when it ends in "+" (a function without source lines).
    const char* location;
    const char* session;   // thread name, the session of the trace
    long long bytes;
    bool in_child;  // in the trace set of the child process the program started
};

struct Case {
    const char* name;
    const char* program;
    int status;
    int trace_sets;
    std::vector<Leak> leaks;
    // The leaks are all there are: nothing of the tracer's own (its C++ run time's pool).
    bool only_these = false;
};

struct Row {
    std::string trace_set, session;
    long long bytes;
};

// location text -> its leak rows
std::multimap<std::string, Row> leaks_of(const std::string& run_dir) {
    const auto r = run_command(std::string(KEL_DB) + " sql " + run_dir +
                               " \"SELECT l.trace_pid, COALESCE(p.session_name, ''), "
                               "SUM(l.size), h.source FROM live_at_end l JOIN hashloc h ON "
                               "h.run_id = l.run_id AND h.trace_pid = l.trace_pid AND h.location "
                               "= l.location LEFT JOIN process p ON p.run_id = l.run_id AND "
                               "p.trace_pid = l.trace_pid AND p.pid = l.pid GROUP BY 1, 2, 4\" "
                               "--csv");
    EXPECT_EQ(r.status, 0) << r.err;
    std::multimap<std::string, Row> rows;
    std::istringstream in(r.out);
    std::string line;
    std::getline(in, line);  // column names
    while (std::getline(in, line)) {
        std::vector<std::string> f;
        std::size_t at = 0;
        for (int i = 0; i < 3; ++i) {
            const std::size_t comma = line.find(',', at);
            f.push_back(line.substr(at, comma - at));
            at = comma + 1;
        }
        rows.emplace(line.substr(at), Row{f[0], f[1], std::stoll(f[2])});
    }
    return rows;
}

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class TracedProgram : public ::testing::TestWithParam<Case> {};

TEST_P(TracedProgram, KnownLeaksAreFoundAtTheirFunctions) {
    const Case& c = GetParam();
    TempDir dir;
    // A tracer that deadlocks a process must fail here, not hang the suite.
    const auto run = run_command("timeout 120 " + std::string(KEL_RUN) + " --dir " + dir.path() +
                                 " --run " + c.name + " " + c.program);
    ASSERT_EQ(run.status, c.status) << run.err;
    const std::string run_dir = dir / c.name;
    EXPECT_NE(run.err.find(std::to_string(c.trace_sets) + " trace set"), std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("kel-db report " + run_dir), std::string::npos) << run.err;

    const auto replay = run_command(std::string(KEL) + " -R " + run_dir);
    ASSERT_EQ(replay.status, 0) << replay.err;
    // A consistent trace: every free matches an allocation, every location is known.
    for (const char* error : {"Error", "illegal", "already in DB", "can't find"}) {
        EXPECT_EQ(replay.out.find(error), std::string::npos) << replay.out;
        EXPECT_EQ(replay.err.find(error), std::string::npos) << replay.err;
    }
    const auto load = run_command(std::string(KEL_DB) + " load " + run_dir);
    ASSERT_EQ(load.status, 0) << load.err;

    const auto rows = leaks_of(run_dir);
    std::string parent_set;
    for (const Leak& leak : c.leaks) {
        const std::string expected = leak.location;
        const bool prefix = expected.back() == '+';
        long long bytes = 0;
        std::string trace_set;
        for (const auto& [source, row] : rows) {
            if (prefix ? source.compare(0, expected.size(), expected) != 0 : source != expected)
                continue;
            EXPECT_EQ(row.session, leak.session) << source;
            bytes += row.bytes;
            trace_set = row.trace_set;
        }
        EXPECT_EQ(bytes, leak.bytes) << leak.location;
        if (!leak.in_child && parent_set.empty()) parent_set = trace_set;
        if (!trace_set.empty()) {
            EXPECT_EQ(trace_set == parent_set, !leak.in_child) << leak.location;
        }
    }
    if (!c.only_these) return;
    for (const auto& entry : rows) {
        const std::string& source = entry.first;
        const Row& row = entry.second;
        const bool known = std::any_of(c.leaks.begin(), c.leaks.end(), [&](const Leak& l) {
            const std::string expected = l.location;
            return expected.back() == '+' ? source.compare(0, expected.size(), expected) == 0
                                          : source == expected;
        });
        EXPECT_TRUE(known) << source << ": " << row.bytes << " bytes in " << row.trace_set;
    }
}

// Blocks and bytes live at the end of the first trace set of a run, apart from the tracer's
// own C++ run time.
std::pair<long long, long long> live_at_end(const std::string& run_dir) {
    const auto r = run_command(std::string(KEL_DB) + " sql " + run_dir +
                               " \"SELECT COUNT(*), COALESCE(SUM(l.size), 0) FROM live_at_end l JOIN hashloc h "
                               "ON h.run_id = l.run_id AND h.trace_pid = l.trace_pid AND h.location = l.location "
                               "WHERE l.trace_pid = (SELECT MIN(trace_pid) FROM runs) "
                               "AND h.source NOT LIKE '%(libstdc++.so%'\" --csv");
    EXPECT_EQ(r.status, 0) << r.err;
    long long blocks = -1, bytes = -1;
    std::sscanf(r.out.c_str() + r.out.find('\n') + 1, "%lld,%lld", &blocks, &bytes);
    return {blocks, bytes};
}

// What memcheck finds in use at the exit of the program's first process, -1 without valgrind.
std::pair<long long, long long> memcheck_in_use(const std::string& program) {
    if (run_command("valgrind --version").status != 0) return {-1, -1};
    const auto r = run_command("LC_ALL=C.UTF-8 valgrind --leak-check=summary " + program);
    // The first process to start is the first to speak; its copies (fork) report too.
    const std::string pid = r.err.substr(0, r.err.find("== ") + 3);
    const std::size_t at = r.err.find(pid + "    in use at exit: ");
    if (at == std::string::npos) return {-2, -2};
    long long bytes = -1, blocks = -1;
    std::string figures = r.err.substr(at + pid.size() + 20, 60);
    figures.erase(std::remove(figures.begin(), figures.end(), ','), figures.end());
    std::sscanf(figures.c_str(), "%lld bytes in %lld blocks", &bytes, &blocks);
    return {blocks, bytes};
}

// The C library's own buffers (stdio, locales, the stacks of ended threads) are freed at the end
// of the trace: what is live at the end is the program's own, as memcheck counts it. The program
// goes on writing to its streams in its exit handlers and destructors, and loses none of it.
TEST(TracedProgramEnd, LiveAtTheEndIsTheProgramsOwnAsMemcheckCountsIt) {
    const struct {
        const char* name;
        std::string program;
        long long blocks, bytes;  // the program's known leaks
    } cases[] = {
        {"leaky", LEAKY_C, 4, 1000 + 22 + 2941 + 3000},
        {"late", LATE_STDIO, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto plain = run_command("LC_ALL=C.UTF-8 " + c.program);
        const auto run = run_command("LC_ALL=C.UTF-8 timeout 120 " + std::string(KEL_RUN) + " --dir " + dir.path() +
                                     " --run " + c.name + " " + c.program);
        EXPECT_EQ(run.status, plain.status) << run.err;
        EXPECT_EQ(run.out, plain.out);
        const std::string run_dir = dir / c.name;
        ASSERT_EQ(run_command(std::string(KEL) + " -R " + run_dir).status, 0);
        ASSERT_EQ(run_command(std::string(KEL_DB) + " load " + run_dir).status, 0);
        const auto live = live_at_end(run_dir);
        EXPECT_EQ(live.first, c.blocks);
        EXPECT_EQ(live.second, c.bytes);
        const auto memcheck = memcheck_in_use(c.program);
        if (memcheck.first == -1) continue;  // no valgrind here
        EXPECT_EQ(live, memcheck);
    }

    // A thread still runs at the end and could be using those buffers: they are left alone, and
    // the program still ends as it would.
    TempDir dir;
    const std::string program = std::string(LATE_STDIO) + " thread";
    const auto plain = run_command("LC_ALL=C.UTF-8 " + program);
    const auto run = run_command("LC_ALL=C.UTF-8 timeout 120 " + std::string(KEL_RUN) + " --dir " + dir.path() +
                                 " --run t " + program);
    EXPECT_EQ(run.status, plain.status) << run.err;
    EXPECT_EQ(run.out, plain.out);
    const std::string run_dir = dir / "t";
    ASSERT_EQ(run_command(std::string(KEL) + " -R " + run_dir).status, 0);
    ASSERT_EQ(run_command(std::string(KEL_DB) + " load " + run_dir).status, 0);
    const auto rows = leaks_of(run_dir);
    const auto buffer = rows.find("main (late_stdio.c:30)");  // the printf that buffers stdout
    ASSERT_NE(buffer, rows.end());
    EXPECT_GE(buffer->second.bytes, 512);
}

INSTANTIATE_TEST_SUITE_P(
    Programs, TracedProgram,
    ::testing::Values(
        // Built with debug information: call sites name their source lines. Also a fork without
        // exec, whose copy of the trace must leave the parent's intact.
        Case{"c",
             LEAKY_C,
             7,
             2,
             {{"leak_in_c (leaky.c:17)", "kel_leaky_c", 1000, false},
              {"leak_by_strdup (leaky.c:20)", "kel_leaky_c", 22, false},
              {"leak_by_realloc (leaky.c:30)", "kel_leaky_c", 2941, false},
              {"leak_in_thread (leaky.c:24)", "cworker", 3000, false},
              // The C library's block for the thread it started is freed at the end: not listed.
              {"leak_in_child (leaky.c:22)", "kel_leaky_c", 4444, true}},
             true},
        // Built without debug information: functions and offsets. Ends through exit() called
        // from a thread.
        Case{"cpp",
             LEAKY_CPP,
             5,
             2,
             {{"leak_by_new()+", "kel_leaky_cpp", 104, false},
              {"leak_by_vector()+", "kel_leaky_cpp", 4024, false},
              {"leak_in_worker()+", "cppworker", 5000, false},
              {"leak_in_cpp_child()+", "kel_leaky_cpp", 6000, true}}},
        // Library code inlined into the program: its blocks are placed at the program's line
        // that called it (the string and its characters).
        Case{"inlined",
             INLINE_NEW,
             0,
             1,
             {{"main (inline_new.cpp:8)", "kel_inline_new", 32 + 101, false}}},
        // Killed: the trace holds what reached its files, and its header is completed. Its
        // debug information has no address table: the lines are found unit by unit.
        Case{"killed",
             LEAKY_C_UNITS " killed",
             128 + 9,
             1,
             {{"leak_in_c (leaky.c:17)", "leaky_c_units", 1000, false}}}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

// The header document of the one trace set in a run directory; empty when there is none.
std::string header_of(const std::string& run_dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(run_dir, ec))
        if (e.path().extension() == ".kelhdr") return kel::test::read_file(e.path().string());
    return "";
}

// The program closes the trace's descriptors or puts its own files on their numbers: its files
// hold its own lines and nothing else, and a trace that lost its files says so.
TEST(ProgramDescriptors, TheProgramsFilesHoldOnlyItsOwnBytes) {
    const struct {
        const char* mode;
        bool trace_whole;  // the trace's descriptors lie beyond what the program touched
        bool ascii = false;
    } cases[] = {
        {"close_loop", false},        {"close_range", false}, {"close_low", true},
        {"dup2_low", true},           {"dup2_all", false},
        {"close_range", false, true}, {"dup2_all", false, true},
    };
    constexpr int kFiles = 4, kLines = 2000;
    std::string expected[kFiles];
    for (int line = 0; line < kLines; ++line)
        for (int i = 0; i < kFiles; ++i)
            expected[i] += "line " + std::to_string(line) + " of file " + std::to_string(i) + "\n";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.mode) + (c.ascii ? " ascii" : ""));
        TempDir dir;
        std::string files;
        for (int i = 0; i < kFiles; ++i) files += " " + (dir / ("out" + std::to_string(i)));
        const auto run =
            run_command("timeout 120 " + std::string(KEL_RUN) + (c.ascii ? " --ascii" : "") +
                        " --dir " + dir.path() + " --run r " + FD_REUSE + " " + c.mode + files);
        EXPECT_EQ(run.status, 0) << run.err;
        for (int i = 0; i < kFiles; ++i) {
            const std::string got = kel::test::read_file(dir / ("out" + std::to_string(i)));
            EXPECT_EQ(got.size(), expected[i].size()) << "file " << i;
            EXPECT_TRUE(got == expected[i]) << "file " << i;
        }
        const bool said = run.err.find("KEL trace stopped: descriptor ") != std::string::npos;
        EXPECT_EQ(said, !c.trace_whole) << run.err;
        if (c.trace_whole) {
            const std::string header = header_of(dir / "r");
            EXPECT_NE(header.find("</kel>"), std::string::npos) << header;
            EXPECT_EQ(header.find("KEL has been stopped"), std::string::npos) << header;
        }
    }
}

// Another allocator behind the tracer, or another preload that wraps malloc: the program runs
// to its own end, and its blocks are traced through that allocator.
TEST(OtherAllocators, ProgramsRunAndAreTracedThroughTheAllocatorInUse) {
    const struct {
        const char* name;
        std::string program;
        std::string preload;  // put behind the tracer's
        bool counts;          // the preload counts the calls to malloc it sees
        bool traced;          // else the tracer must switch itself off and say so
    } cases[] = {
        {"je_pre", ALLOCS, JEMALLOC_SO, false, true},
        {"je_linked", ALLOCS_JEMALLOC, "", false, true},
        {"wrapping", ALLOCS, COUNT_MALLOC_SO, true, true},
        // Its malloc comes before the tracer's: nothing of it could be traced.
        {"own", OWN_MALLOC, "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.program.empty() || (c.preload.empty() && c.program == std::string(ALLOCS))) {
            std::cout << "[  SKIPPED ] " << c.name << ": libjemalloc is not installed\n";
            continue;
        }
        TempDir dir;
        const std::string count_file = dir / "count";
        // The preload goes behind the tracer's in the program alone: kel-run itself may be a
        // sanitizer build, whose run time must come first in its own process.
        std::string program = c.program;
        if (!c.preload.empty())
            program = "/bin/sh -c 'LD_PRELOAD=\"$LD_PRELOAD:" + c.preload + "\" exec \"$0\"' " +
                      c.program;
        const auto run = run_command("COUNT_MALLOC_FILE=" + count_file + " timeout 120 " +
                                     std::string(KEL_RUN) + " --dir " + dir.path() + " --run " +
                                     c.name + " " + program);
        EXPECT_EQ(run.status, 5) << run.err;
        const bool off = run.err.find("KEL trace switched off") != std::string::npos;
        EXPECT_EQ(off, !c.traced) << run.err;
        if (!c.traced) continue;
        if (c.counts) {
            // A line per process; the program's has its own 2000 calls and more.
            const std::string counts = kel::test::read_file(count_file);
            long most = 0;
            std::istringstream in(counts);
            for (long n = 0; in >> n;) most = std::max(most, n);
            EXPECT_GE(most, 2000) << counts;
        }
        const std::string run_dir = dir / c.name;
        ASSERT_NE(header_of(run_dir).find("</kel>"), std::string::npos) << run.err;
        const auto replay = run_command(std::string(KEL) + " -R " + run_dir);
        ASSERT_EQ(replay.status, 0) << replay.err;
        for (const char* error : {"Error", "illegal", "can't find"}) {
            EXPECT_EQ(replay.out.find(error), std::string::npos) << replay.out;
            EXPECT_EQ(replay.err.find(error), std::string::npos) << replay.err;
        }
        const auto load = run_command(std::string(KEL_DB) + " load " + run_dir);
        ASSERT_EQ(load.status, 0) << load.err;
        long long leaked = 0;
        for (const auto& [source, row] : leaks_of(run_dir))
            if (source.rfind("leak_once (", 0) == 0) leaked += row.bytes;
        EXPECT_EQ(leaked, 1234);
    }
    if (std::string(JEMALLOC_SO).empty() || std::string(ALLOCS_JEMALLOC).empty())
        GTEST_SKIP() << "libjemalloc is not installed: its cases were skipped";
}

// Every way a process image can end: the blocks it kept are all in its trace set, every data
// file is listed by a header, and a header is ended by its own process unless a signal ended it.
TEST(ProcessEnds, EveryImageKeepsItsRecordsAndItsOwnTraceSet) {
    const std::string ends = ENDS;
    const struct {
        const char* name;
        std::string program;
        int status;
        int sets;
        // Blocks of 4321 bytes kept, per trace set that has any, in the order of their ids.
        const char* kept;
        bool by_signal;
        bool ascii = false;
    } cases[] = {
        {"exit_", ends + " exit_ 37", 3, 1, "37", false},
        {"Exit", ends + " Exit 37", 4, 1, "37", false},
        {"abort", ends + " abort 37", 128 + 6, 1, "37", true},
        {"segv", ends + " segv 37", 128 + 11, 1, "37", true},
        {"pipe", ends + " pipe 37", 128 + 13, 1, "37", true},
        // Nothing runs at SIGKILL: the records are in the file as they were made.
        {"kill", ends + " kill 37", 128 + 9, 1, "37", true},
        {"kill-asc", ends + " kill 37", 128 + 9, 1, "37", true, true},
        // exec without fork, twice: three images of one process, each a trace set of its own.
        {"exec", ends + " exec 11 exec 12 exit_ 13", 3, 3, "11 12 13", false},
        {"execl", ends + " execl 11 Exit 12", 4, 2, "11 12", false},
        // dash ends by _exit; its last command replaces it. Its child that aborts leaves a
        // header for kel-run to end.
        {"sh", "/bin/sh -c '" + ends + " Exit 5; " + ends + " abort 6; exec " + ends + " exit_ 7'",
         3, 4, "5 6 7", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto run = run_command("timeout 120 " + std::string(KEL_RUN) +
                                     (c.ascii ? " --ascii" : "") + " --dir " + dir.path() +
                                     " --run " + c.name + " " + c.program);
        EXPECT_EQ(run.status, c.status) << run.err;
        const std::string run_dir = dir / c.name;
        std::string headers;
        std::vector<std::string> data_files;
        int sets = 0;
        std::error_code ec;
        for (const auto& e : std::filesystem::directory_iterator(run_dir, ec)) {
            const std::string name = e.path().filename().string();
            if (e.path().extension() == ".keldat") data_files.push_back(name);
            if (e.path().extension() != ".kelhdr") continue;
            ++sets;
            const std::string header = kel::test::read_file(e.path().string());
            EXPECT_NE(header.find("</kel>"), std::string::npos) << name;
            headers += header;
        }
        EXPECT_EQ(sets, c.sets);
        // Each data file listed, with the size it has: cut to its records, without the zeros of
        // its last growth.
        for (const std::string& data : data_files)
            EXPECT_NE(headers.find("/" + data + "\" />\n <size value=\"" +
                                   std::to_string(std::filesystem::file_size(
                                       std::filesystem::path(run_dir) / data)) +
                                   "\""),
                      std::string::npos)
                << data << " orphaned or not cut";
        EXPECT_EQ(headers.find("completed by kel-run") != std::string::npos, c.by_signal)
            << headers;

        const auto replay = run_command(std::string(KEL) + " -R " + run_dir);
        ASSERT_EQ(replay.status, 0) << replay.err;
        const auto load = run_command(std::string(KEL_DB) + " load " + run_dir);
        ASSERT_EQ(load.status, 0) << load.err;
        const auto kept = run_command(std::string(KEL_DB) + " sql " + run_dir +
                                      " \"SELECT COUNT(*) FROM live_at_end WHERE size = 4321 "
                                      "GROUP BY trace_pid ORDER BY trace_pid\" --csv");
        ASSERT_EQ(kept.status, 0) << kept.err;
        std::istringstream in(kept.out);
        std::string line, counts;
        std::getline(in, line);  // column name
        while (std::getline(in, line)) counts += (counts.empty() ? "" : " ") + line;
        EXPECT_EQ(counts, c.kept);
    }
}

// The run id reaches the program's children through kel-run's settings: the program itself
// finds no variable of the tracer's in its environment.
TEST(ProcessEnds, TheProgramsEnvironmentIsLeftAlone) {
    TempDir dir;
    const auto run = run_command("timeout 120 " + std::string(KEL_RUN) + " --dir " + dir.path() +
                                 " --run env /bin/sh -c '" + ENDS + " env 1'");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "KEL_RUNID=unset\n");
    // Both the shell and its child wrote into the run.
    EXPECT_NE(run.err.find("2 trace sets"), std::string::npos) << run.err;
}

// A reallocation that moves its block is one step: the peak holds the new block, never both.
// Both forms of the trace name every location alike (ascii texts carry the blank the recorder
// writes before each line end).
TEST(MovedBlock, PeakHoldsOneBlockAndBothFormsNameLocationsAlike) {
    std::vector<std::string> sources[2];
    for (int ascii = 0; ascii < 2; ++ascii) {
        SCOPED_TRACE(ascii ? "ascii" : "binary");
        TempDir dir;
        const auto run = run_command("timeout 120 " + std::string(KEL_RUN) +
                                     (ascii ? " --ascii" : "") + " --dir " + dir.path() +
                                     " --run m " + REALLOC_MOVE);
        ASSERT_EQ(run.status, 0) << run.err;
        const std::string run_dir = dir / "m";
        const auto replay = run_command(std::string(KEL) + " -R " + run_dir);
        ASSERT_EQ(replay.status, 0) << replay.err;
        EXPECT_EQ(replay.out.find("Error"), std::string::npos) << replay.out;
        ASSERT_EQ(run_command(std::string(KEL_DB) + " load " + run_dir).status, 0);
        const auto peak = run_command(std::string(KEL_DB) + " sql " + run_dir +
                                      " \"SELECT peak_size FROM peak\" --csv");
        EXPECT_EQ(peak.out, "peak_size\n200016\n");
        EXPECT_TRUE(leaks_of(run_dir).empty());
        const auto hashloc = run_command(std::string(KEL_DB) + " sql " + run_dir +
                                         " \"SELECT DISTINCT source FROM hashloc ORDER BY 1\" --csv");
        ASSERT_EQ(hashloc.status, 0) << hashloc.err;
        std::istringstream in(hashloc.out);
        for (std::string line; std::getline(in, line);) {
            if (ascii && !line.empty() && line.back() == ' ') line.pop_back();
            sources[ascii].push_back(line);
        }
        EXPECT_NE(std::find(sources[ascii].begin(), sources[ascii].end(),
                            "main (realloc_move.c:12)"),
                  sources[ascii].end())
            << hashloc.out;
    }
    EXPECT_EQ(sources[0], sources[1]);
}

}  // namespace
