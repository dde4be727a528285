// A program allocating through the allocator with the trace on, replayed by kel: the replay
// finds every freed address, stays in step with the records, finds the released and reset ids'
// sums as it counted them, and ends with the byte totals per id that the program holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "tests/alloc/trace_support.h"

namespace kel::test {
namespace {

struct Held {
    std::string size, tot;
};

// "id <n> size <s> tot <t> ..." lines of the probe.
std::map<std::string, Held> held_by_id(const std::string& out) {
    std::map<std::string, Held> held;
    for (const std::string& line : lines_of(out)) {
        std::istringstream in(line);
        std::string word, id;
        Held h;
        in >> word >> id >> word >> h.size >> word >> h.tot;
        if (!id.empty()) held[id] = h;
    }
    return held;
}

std::vector<std::string> fields_of(const std::string& row) {
    std::vector<std::string> f;
    std::istringstream in(row);
    for (std::string s; std::getline(in, s, ';');) f.push_back(s);
    return f;
}

// The id's current bytes with free as the last "memory" row of the id shows them.
std::map<std::string, Held> replayed_by_id(const std::string& csv) {
    std::map<std::string, Held> last;
    for (const std::string& row : lines_of(csv)) {
        const auto f = fields_of(row);
        const auto color = std::find(f.begin(), f.end(), "color");
        const auto malid = std::find(f.begin(), f.end(), "malid");
        if (color - f.begin() < 9 || f.end() - malid < 3) continue;
        last[*(color - 9)] = {*(malid + 1), *(malid + 2)};
    }
    return last;
}

class MalRoundTrip : public ::testing::TestWithParam<const char*> {
  protected:
    TempDir traces, scratch;
};

TEST_P(MalRoundTrip, ReplayAgreesWithTheProgram) {
    const ChildResult run = run_child(
        MAL_PROBE_PATH, {"workload"},
        {std::string("KEL_TRACE=") + GetParam() + "," + traces.str() + ",,,rt"}, scratch.path());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto held = held_by_id(run.out);
    ASSERT_EQ(held.size(), 3u) << run.out;

    const ChildResult kel =
        run_child(KEL_BINARY, {"-R", (traces.path() / "rt").string()}, {}, scratch.path());
    ASSERT_EQ(kel.status, 0) << kel.out << kel.err;
    for (const char* bad : {"Error", "OUT OF SYNC", "inconsistency", "already in DB"})
        EXPECT_EQ(kel.out.find(bad), std::string::npos) << bad << "\n" << kel.out;
    EXPECT_EQ(kel.err.find("Error"), std::string::npos) << kel.err;

    const auto replayed = replayed_by_id(read_file(traces.path() / "rt" / "kel.rt.memory.1.csv"));
    for (const auto& [id, h] : held) {
        SCOPED_TRACE("id " + id);
        ASSERT_EQ(replayed.count(id), 1u);
        EXPECT_EQ(replayed.at(id).size, h.size);
        EXPECT_EQ(replayed.at(id).tot, h.tot);
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, MalRoundTrip, ::testing::Values("b", "a"));

// Four threads allocating, freeing and reallocating under a binary trace: the allocator stays
// consistent and the trace replays without an error.
TEST(MalThreads, ConsistentAndReplayable) {
    TempDir traces, scratch;
    const ChildResult run = run_child(MAL_PROBE_PATH, {"threads"},
                                      {"KEL_TRACE=b," + traces.str() + ",,,mt"}, scratch.path());
    ASSERT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("invariants ok"), std::string::npos) << run.out;

    const ChildResult kel =
        run_child(KEL_BINARY, {"-R", (traces.path() / "mt").string()}, {}, scratch.path());
    ASSERT_EQ(kel.status, 0) << kel.out << kel.err;
    for (const char* bad : {"Error", "OUT OF SYNC", "inconsistency", "already in DB", "not found"})
        EXPECT_EQ(kel.out.find(bad), std::string::npos) << bad << "\n" << kel.out;
    EXPECT_EQ(kel.err.find("Error"), std::string::npos) << kel.err;
}

}  // namespace
}  // namespace kel::test
