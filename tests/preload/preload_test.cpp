// Unmodified C and C++ programs traced with kel-run, replayed with kel -R, loaded with kel-db:
// their known leaks must be found at their functions, in the right thread and trace set.
#include <gtest/gtest.h>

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
              {"leak_in_child (leaky.c:22)", "kel_leaky_c", 4444, true}}},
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
        // Killed: the trace holds what reached its files, and its header is completed. Its
        // debug information has no address table: the lines are found unit by unit.
        Case{"killed",
             LEAKY_C_UNITS " killed",
             128 + 9,
             1,
             {{"leak_in_c (leaky.c:17)", "leaky_c_units", 1000, false}}}),
    [](const ::testing::TestParamInfo<Case>& p) { return std::string(p.param.name); });

}  // namespace
