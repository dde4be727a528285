// kelwrite as later tests use it: scenario syntax and its errors, and the synthetic mix.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <sstream>

#include "tests/alloc/trace_support.h"

namespace kel::test {
namespace {

// Each test gets its own base directory, where traces are written, and its own scratch directory,
// where kelwrite runs, so runs never see one another's files.
class Kelwrite : public ::testing::Test {
  protected:
    // The run id given here names the subdirectory of base that data() reads, so a test that
    // passes a run id to env must pass the same one to data.
    std::vector<std::string> env(const char* level, const char* runid = "r") const {
        return {std::string("KEL_TRACE=") + level + "," + base.str() + ",0,," + runid,
                "KEL_NOPID=1"};
    }
    std::string data(const char* runid = "r") const {
        return read_file(base.path() / runid / "kel.0.000.keldat");
    }
    TempDir base, scratch;
};

// Time stamps carry the clock; everything else must repeat exactly.
std::vector<Record> without_time(const std::vector<Record>& recs) {
    std::vector<Record> out;
    for (const auto& r : recs)
        if (r.tag != 'T') out.push_back(r);
    return out;
}

TEST_F(Kelwrite, MalformedLineStopsWithItsLineNumber) {
    const struct {
        const char* line;
        const char* message;
    } cases[] = {
        {"Z 1", "missing value for field location"},
        {"L 1 2", "more values than record L has fields"},
        {"k 1", "unknown record tag or command 'k'"},
        {"frobnicate", "unknown record tag or command 'frobnicate'"},
        {"L 12a", "bad number '12a'"},
        {"f 1 0 nowhere 0x1", "bad pointer 'nowhere'"},
        {"C a\\qb", "unknown escape \\q"},
        {"C \\x4", "\\x needs two hex digits, not 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const ChildResult r =
            run_kelwrite(env("b"), std::string("O\n") + c.line + "\nO\n", scratch.path());
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string("kelwrite: line 2: ") + c.message + "\n");
    }
}

TEST_F(Kelwrite, TextFieldIsRestOfLineWithEscapes) {
    // The comment line and blank line produce no record. The spaces after the numeric fields are
    // skipped, the double space inside the text is kept, \x41 becomes 'A', and the CR of the CRLF
    // ending is dropped. The stored text ends with a NUL, which makes 17 bytes.
    ASSERT_EQ(run_kelwrite(env("b"), "# comment\n\nP 3   4   two  words \\x41\\\\\\t\\r\\n\r\n",
                           scratch.path())
                  .status,
              0);
    const auto recs = binary_records(data());
    ASSERT_EQ(recs.size(), 1u);
    // The first 8 payload bytes come before the text and are not checked here.
    EXPECT_EQ(recs[0].payload.substr(8), std::string("two  words A\\\t\r\n\0", 17));
}

TEST_F(Kelwrite, ReadsStandardInput) {
    write_file(scratch.path() / "in.txt", "L 9\n");
    // "-" makes kelwrite read the scenario from its standard input, which is fed from in.txt.
    // Level "a" writes text records, so the data file holds the line itself with a trailing space.
    const ChildResult r = run_child(KELWRITE_PATH, {"-"}, env("a"), scratch.path(),
                                    (scratch.path() / "in.txt").string());
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(data(), "L 9 \n");
}

TEST_F(Kelwrite, SyntheticLinesDependOnlyOnTheSeed) {
    // With --print the scenario is written to stdout and no trace environment is needed, so the
    // output depends only on the arguments.
    auto print = [&](const char* seed) {
        const ChildResult r = run_child(
            KELWRITE_PATH, {"--synthetic", "3000", "--seed", seed, "--print"}, {}, scratch.path());
        EXPECT_EQ(r.status, 0);
        return r.out;
    };
    const std::string a = print("7");
    EXPECT_EQ(lines_of(a).size(), 3000u);
    EXPECT_EQ(print("7"), a);
    EXPECT_NE(print("8"), a);
}

TEST_F(Kelwrite, SyntheticTraceCoversTheMixAndRepeatsFromItsPrintedScenario) {
    // The same seed is traced twice: once directly under run id "direct", and once by replaying
    // its printed scenario under "replayed". Both must give the same records.
    ASSERT_EQ(run_child(KELWRITE_PATH, {"--synthetic", "20000", "--seed", "3"}, env("b", "direct"),
                        scratch.path())
                  .err,
              "");
    const ChildResult printed = run_child(
        KELWRITE_PATH, {"--synthetic", "20000", "--seed", "3", "--print"}, {}, scratch.path());
    const ChildResult replayed = run_kelwrite(env("b", "replayed"), printed.out, scratch.path());
    ASSERT_EQ(replayed.status, 0) << replayed.err;

    const auto direct = binary_records(data("direct"));
    std::set<char> tags;
    for (const auto& r : direct) tags.insert(r.tag);
    // A std::set iterates in ascending order, so this string lists each tag once, sorted.
    EXPECT_EQ(std::string(tags.begin(), tags.end()), "BCDHILMOPQRSTXYacdfilnopqrsy");
    // Location addresses included: interning gives the same address from run to run.
    EXPECT_EQ(without_time(direct), without_time(binary_records(data("replayed"))));
}

// The default mix is the input of benchmarks and of other tests' expectations: it must not move.
TEST_F(Kelwrite, DefaultMixIsUnchanged) {
    const ChildResult r = run_child(
        KELWRITE_PATH, {"--synthetic", "300", "--seed", "5", "--print"}, {}, scratch.path());
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.out, read_file(KELWRITE_FIXTURE));
}

// The steady state holds the live count near its target however long the trace, and every
// release of an id states exactly what the id holds, so a replay reports no inconsistency.
TEST_F(Kelwrite, SteadyStateHoldsTheLiveCountNearItsTarget) {
    const ChildResult r = run_child(
        KELWRITE_PATH, {"--synthetic", "60000", "--seed", "2", "--live", "300", "--print"}, {},
        scratch.path());
    ASSERT_EQ(r.status, 0);
    struct Live {
        unsigned id;
        unsigned long long tot;
    };
    // The expected state is rebuilt from the printed lines. live maps each address to its owning
    // id and its last stated total, and nofree adds up the totals of 'n' lines per id.
    std::map<std::string, Live> live;  // wf allocations by address
    std::map<unsigned, unsigned long long> nofree;
    // tail_low starts at the largest size_t so that the first std::min sets it.
    std::size_t most = 0, releases = 0, tail_low = ~std::size_t{0};
    const auto lines = lines_of(r.out);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::istringstream in(lines[i]);
        std::string tag, addr, other;
        unsigned id = 0;
        in >> tag;
        if (tag == "a") {
            unsigned long long size, tot;
            in >> id >> other >> addr >> other >> size >> tot;
            live[addr] = {id, tot};
        } else if (tag == "n") {
            unsigned long long size, tot;
            in >> id >> other >> addr >> size >> tot;
            nofree[id] += tot;
        } else if (tag == "f") {
            in >> id >> other >> addr;
            EXPECT_EQ(live.erase(addr), 1u) << lines[i];
        } else if (tag == "r") {
            unsigned long long size, tot;
            in >> id >> other >> addr >> other >> size >> tot;
            ASSERT_TRUE(live.count(addr)) << lines[i];
            live[addr].tot = tot;
        } else if (tag == "F" || tag == "Z") {
            // A release frees every live allocation of its id. The totals it states must equal the
            // sums kept here, compared in their low 32 bits: a held sum of 0x100000010 is expected
            // as 16.
            unsigned long long wf = 0, nf = 0, held = 0;
            in >> id >> other >> wf >> nf;
            for (auto it = live.begin(); it != live.end();) {
                if (it->second.id == id) {
                    held += it->second.tot;
                    it = live.erase(it);
                } else {
                    ++it;
                }
            }
            EXPECT_EQ(wf, held & 0xffffffffu) << lines[i];
            EXPECT_EQ(nf, nofree[id] & 0xffffffffu) << lines[i];
            nofree[id] = 0;
            ++releases;
        }
        most = std::max(most, live.size());
        // Only the second half of the lines counts toward the low mark, so the ramp up from an
        // empty start is not measured.
        if (i > lines.size() / 2) tail_low = std::min(tail_low, live.size());
    }
    // The count may stand at most one above the target of 300, and in the tail it must never fall
    // below half of that target.
    EXPECT_LE(most, 301u);
    EXPECT_GE(tail_low, 150u);
    EXPECT_GT(releases, 0u);
}

TEST_F(Kelwrite, HelpDescribesTheScenarioSyntax) {
    const ChildResult r = run_child(KELWRITE_PATH, {"--help"}, {}, scratch.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("usage: kelwrite"), std::string::npos);
    // An unknown option must fail with status 1, unlike a bad scenario line, which gives status 2.
    EXPECT_EQ(run_child(KELWRITE_PATH, {"--bogus"}, {}, scratch.path()).status, 1);
}

}  // namespace
}  // namespace kel::test
