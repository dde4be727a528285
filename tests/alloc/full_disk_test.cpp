// Writes that fail. A file size limit on the traced process stands in for a full file system: its
// writes come back short and then fail, as on a full disk, without a file system to fill. Also a
// run directory removed under a running trace.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/alloc/trace_support.h"

namespace kel::test {
namespace {

// 43 bytes each in a binary trace, 36 or 37 characters in an ascii one.
std::string allocations(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "a 1 0 0x" + std::to_string(1000 + i) + " (nil) 16 40 0x99\n";
    return s;
}

class FailedWrites : public ::testing::Test {
  protected:
    // kelwrite with every file it writes limited to blocks * 512 bytes.
    ChildResult record_limited(const std::string& level, int blocks, const std::string& scenario,
                               const std::vector<std::string>& more_env = {}) {
        const fs::path file = scratch.path() / "scenario.txt";
        write_file(file, scenario);
        std::vector<std::string> env = {"KEL_TRACE=" + level + "," + base.str() + ",0,,r",
                                        "KEL_NOPID=1"};
        env.insert(env.end(), more_env.begin(), more_env.end());
        const std::string limit =
            "ulimit -f " + std::to_string(blocks) + "; trap '' XFSZ; exec \"$0\" \"$1\"";
        return run_child("/bin/sh", {"-c", limit, KELWRITE_PATH, file.string()}, env,
                         scratch.path());
    }
    ChildResult replay() {
        return run_child(KEL_BINARY, {"-R", (base.path() / "r").string()}, {}, scratch.path());
    }
    std::string header() const { return read_file(base.path() / "r/kel.0.kelhdr"); }
    std::string data() const { return read_file(base.path() / "r/kel.0.000.keldat"); }
    TempDir base, scratch;
};

TEST_F(FailedWrites, FullDataFileStopsTheTraceAndKeepsWhatKelCanRead) {
    for (const std::string level : {"b", "a"}) {
        SCOPED_TRACE(level);
        fs::remove_all(base.path() / "r");
        const ChildResult r = record_limited(level, 32, allocations(2000));
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "KEL trace stopped: cannot write " + base.str() +
                             "/r/kel.0.000.keldat: File too large\n");

        // Whole records only, as many as fitted, and the header states exactly that size.
        const std::string d = data();
        EXPECT_LE(d.size(), 32u * 512);
        EXPECT_GT(d.size(), 32u * 512 - 50);
        std::size_t allocs = 0;
        if (level == "b") {
            const auto recs = binary_records(d);
            ASSERT_FALSE(recs.empty());
            EXPECT_NE(recs.back().tag, 0) << "a record cut off";
            for (const auto& rec : recs) allocs += rec.tag == 'a';
        } else {
            EXPECT_EQ(d.back(), '\n');
            for (const auto& l : lines_of(d)) allocs += l[0] == 'a';
        }
        const std::string h = header();
        EXPECT_NE(h.find(" <size value=\"" + std::to_string(d.size()) + "\" />\n</kelfile>\n" +
                         " <trace value=\"KEL has been stopped\" />\n<time_start "),
                  std::string::npos)
            << h;
        EXPECT_EQ(h.substr(h.size() - 7), "</kel>\n");

        const ChildResult kel = replay();
        EXPECT_EQ(kel.status, 0) << kel.out << kel.err;
        for (const char* bad : {"Error", "OUT OF SYNC", "llegal", "cut off"})
            EXPECT_EQ((kel.out + kel.err).find(bad), std::string::npos)
                << bad << kel.out << kel.err;
        const std::string rows = read_file(base.path() / "r/kel.r.memory.1.csv");
        EXPECT_EQ(static_cast<std::size_t>(std::count(rows.begin(), rows.end(), '\n')), allocs);
    }
}

TEST_F(FailedWrites, HeaderThatCannotBeCompletedEndsAfterItsLastWholeElement) {
    // A long installation root makes the closing part longer than one 512-byte block, so some
    // limit lets everything but the closing part in.
    const std::vector<std::string> env = {"KVR_ROOT=/" + std::string(700, 'k')};
    ASSERT_EQ(record_limited("b", 1000, "O\n", env).err, "");
    const std::string whole = header();
    const std::size_t closing = whole.find("<time_start ");
    ASSERT_NE(closing, std::string::npos);
    const int blocks = static_cast<int>(closing / 512 + 1);
    ASSERT_LT(static_cast<std::size_t>(blocks) * 512, whole.size());

    fs::remove_all(base.path() / "r");
    const ChildResult r = record_limited("b", blocks, "O\n", env);
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "KEL trace stopped: cannot write " + base.str() +
                         "/r/kel.0.kelhdr: File too large\n");
    // What was written before stays; nothing of the closing part does.
    EXPECT_EQ(header(), whole.substr(0, closing));

    // kel reads it as the header of a process that died, its data file all the same.
    const ChildResult kel = replay();
    EXPECT_EQ(kel.status, 0) << kel.out << kel.err;
    EXPECT_NE(kel.err.find("Opening file: \"./r/kel.0.000.keldat\""), std::string::npos) << kel.err;
}

TEST_F(FailedWrites, RemovedRunDirectoryStopsTheTraceAndTheProgramRunsOn) {
    const ChildResult r =
        run_child(REC_PROBE_PATH, {"remove-dir", (base.path() / "r").string()},
                  {"KEL_TRACE=b," + base.str() + ",,,r", "KEL_NOPID=1"}, scratch.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "level 0\n");
    EXPECT_EQ(r.err, "KEL trace stopped: trace directory " + base.str() + "/r was removed\n");
}

}  // namespace
}  // namespace kel::test
