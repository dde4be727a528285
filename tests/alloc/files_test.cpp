// Run directory and data files: rotation by size, failures at each step, and care in
// directories other users can write to.
#include <gtest/gtest.h>
#include <unistd.h>

#include "tests/alloc/trace_support.h"

namespace kel::test {
namespace {

// base receives the trace files, and scratch is the working directory given to kelwrite.
class RecorderFiles : public ::testing::Test {
  protected:
    // Each variable's {D} becomes the base directory. KEL_NOPID=1 is added to every run, and every
    // file name the tests expect starts with kel.0.
    ChildResult record(std::vector<std::string> vars, const std::string& scenario) {
        for (auto& v : vars) v = with_dir(v, base.str());
        vars.push_back("KEL_NOPID=1");
        return run_kelwrite(vars, scenario, scratch.path());
    }
    // The header always lives at r/kel.0.kelhdr, so only tests whose run id is r can use this.
    std::string header() const { return read_file(base.path() / "r/kel.0.kelhdr"); }
    // Empties base but keeps the directory itself, so each case of a table test starts from
    // nothing.
    void clear() {
        for (const auto& e : fs::directory_iterator(base.path())) fs::remove_all(e.path());
    }
    TempDir base, scratch;
};

// 43 bytes each in a binary trace.
std::string allocations(int n) {
    // Each line is one allocation record. The addresses differ, 0x1000, 0x1001 and so on, so each
    // record describes a distinct block.
    std::string s;
    for (int i = 0; i < n; ++i) s += "a 1 0 0x" + std::to_string(1000 + i) + " (nil) 16 40 0x99\n";
    return s;
}

// Each case gives its environment and the number of data files it should leave after 100 records.
TEST_F(RecorderFiles, SizeLimitDecidesRotation) {
    const struct {
        const char* name;
        std::vector<std::string> env;
        std::size_t files;
    } cases[] = {
        // 1 KB: a check finding more than 512 bytes rotates; checks come every 32 records.
        {"VariableOneKilobyte", {"KEL_TRACE=b,{D},,,r", "KEL_SIZE=1"}, 4},
        {"FieldOneKilobyte", {"KEL_TRACE=b,{D},1,,r"}, 4},
        {"VariableWinsOverField", {"KEL_TRACE=b,{D},1,,r", "KEL_SIZE=0"}, 1},
        {"ZeroNeverRotates", {"KEL_TRACE=b,{D},0,,r"}, 1},
        {"EmptyVariableNeverRotates", {"KEL_TRACE=b,{D},1,,r", "KEL_SIZE="}, 1},
        {"DefaultFourMegabytes", {"KEL_TRACE=b,{D},,,r"}, 1},
    };
    // Traced, 100 records make 100 × 43 = 4300 bytes. Under a 1 KB limit this rotates at the
    // checks and gives four files; with no rotation, everything goes to one file.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        ASSERT_EQ(record(c.env, allocations(100)).status, 0);
        std::string expected;
        // The expected listing names the data files 000, 001 and so on, followed by the header,
        // one per line.
        for (std::size_t i = 0; i < c.files; ++i)
            expected += "r/kel.0.00" + std::to_string(i) + ".keldat\n";
        expected += "r/kel.0.kelhdr";
        EXPECT_EQ(listing(base.path()), expected);
    }
}

// Only the first data file opens with an allocation record; each later one opens with a 'T'
// time-stamp record. Counting 'a' records across all four files must give exactly 100, so that
// rotation neither loses nor repeats a record.
TEST_F(RecorderFiles, RotatedFilesStartWithTimeStampAndAreListedWithTheirSizes) {
    ASSERT_EQ(record({"KEL_TRACE=b,{D},,,r", "KEL_SIZE=1"}, allocations(100)).status, 0);
    const std::string h = header();
    std::size_t allocs = 0;
    std::string elements;
    for (int i = 0; i < 4; ++i) {
        const std::string name = "kel.0.00" + std::to_string(i) + ".keldat";
        const std::string data = read_file(base.path() / "r" / name);
        const auto recs = binary_records(data);
        ASSERT_FALSE(recs.empty());
        EXPECT_EQ(recs[0].tag, i == 0 ? 'a' : 'T') << name;
        for (const auto& rec : recs) allocs += rec.tag == 'a';
        // Each data file must appear as a kelfile element carrying its real size, in file order.
        elements += "<kelfile>\n <file value=\"./r/" + name + "\" />\n <size value=\"" +
                    std::to_string(data.size()) + "\" />\n</kelfile>\n";
    }
    EXPECT_EQ(allocs, 100u);
    // The kelfile elements must come right after the entries and before time_start.
    EXPECT_NE(h.find(" </entries>\n" + elements + "<time_start "), std::string::npos) << h;
}

TEST_F(RecorderFiles, RotationLeaves512BytesOfRoom) {
    std::string objects;  // 7 bytes each: 672 bytes at the check before the 97th
    for (int i = 0; i < 97; ++i) objects += "L 1\n";
    // With a 1 KB limit, the checks after 32 and 64 records find 224 and 448 bytes, both under
    // 512. The check at 96 finds 672 bytes, so the second file holds its time-stamp record and the
    // 97th object.
    ASSERT_EQ(record({"KEL_TRACE=b,{D},1,,r"}, objects).status, 0);
    EXPECT_EQ(binary_records(read_file(base.path() / "r/kel.0.000.keldat")).size(), 96u);
    EXPECT_EQ(binary_records(read_file(base.path() / "r/kel.0.001.keldat")).size(), 2u);
}

TEST_F(RecorderFiles, AsciiTraceRotatesOnCharactersWritten) {
    // Forty records land as 32 lines in the first file, then the time-stamp line and the remaining
    // 8 in the second.
    ASSERT_EQ(record({"KEL_TRACE=a,{D},1,,r"}, allocations(40)).status, 0);
    const std::string first = read_file(base.path() / "r/kel.0.000.keldat");
    const auto second = lines_of(read_file(base.path() / "r/kel.0.001.keldat"));
    EXPECT_EQ(lines_of(first).size(), 32u);
    ASSERT_EQ(second.size(), 9u);
    EXPECT_EQ(second[0][0], 'T');
    // In ascii mode the size the header states for a file is its character count.
    EXPECT_NE(header().find(" <size value=\"" + std::to_string(first.size()) + "\" />\n"),
              std::string::npos);
}

TEST_F(RecorderFiles, FailedRotationStopsTheTraceAndStillCompletesTheHeader) {
    // A directory planted at the second data file's path makes opening that file fail at the first
    // rotation.
    fs::create_directories(base.path() / "r/kel.0.001.keldat");
    // The trailing marker comes after the trace has stopped, so it is never written.
    ASSERT_EQ(record({"KEL_TRACE=b,{D},1,,r"}, allocations(100) + "marker late\n").status, 0);
    // The record whose check failed is not written.
    EXPECT_EQ(binary_records(read_file(base.path() / "r/kel.0.000.keldat")).size(), 32u);
    // The first file's size, 1376, is 32 records × 43 bytes. After it come the two error elements,
    // the stopped line, and then the usual closing part.
    const std::string h = header();
    const std::string expected_tail =
        "<kelfile>\n <file value=\"./r/kel.0.000.keldat\" />\n <size value=\"1376\" "
        "/>\n</kelfile>\n"
        " <error value=\"cammot open KEL trace file " +
        base.str() +
        "/r/kel.0.001.keldat\" />\n"
        " <error value=\"cannot open trace file 1\" />\n"
        " <trace value=\"KEL has been stopped\" />\n"
        "<time_start ";
    EXPECT_NE(h.find(" </entries>\n" + expected_tail), std::string::npos) << h;
    // The header is still finished with its closing tag after the failure.
    EXPECT_EQ(h.substr(h.size() - 7), "</kel>\n");
}

// Each case blocks a different step of starting the trace. The only thing left afterwards must be
// the regular file that the test itself plants.
TEST_F(RecorderFiles, StartFailuresSwitchOffWithTheirMessage) {
    const struct {
        const char* name;
        const char* trace;
        std::vector<const char*> dirs;  // made before the run, to be in the way
        const char* stderr_text;        // {D} for the base directory
        const char* files;              // what is left afterwards
    } cases[] = {
        {"RunDirectoryUnderAFile",
         "KEL_TRACE=b,{D}/file/sub,,,r",
         {},
         "cannot create KEL trace dir {D}/file/sub/r\n",
         "file"},
        {"HeaderPathIsADirectory",
         "KEL_TRACE=b,{D},,,r",
         {"r/kel.0.kelhdr"},
         "cannot open KEL header file {D}/r/kel.0.kelhdr\n",
         "file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        // base/file is a regular file, so no run directory can be created beneath it.
        write_file(base.path() / "file", "x");
        for (const char* d : c.dirs) fs::create_directories(base.path() / d);
        const ChildResult r = record({c.trace}, "O\n");
        ASSERT_EQ(r.status, 0);
        // The recorder's message comes first, followed by kelwrite's own line reporting that
        // tracing is off.
        EXPECT_EQ(r.err, with_dir(c.stderr_text, base.str()) + "kelwrite: tracing is off\n");
        EXPECT_EQ(listing(base.path()), c.files);
    }
}

TEST_F(RecorderFiles, OverlongPathSwitchesOffWithOneLine) {
    // The run id pads the trace path to 300 characters before separators and file names are added.
    const std::string runid(300 - base.str().size(), 'x');
    const ChildResult r = record({"KEL_TRACE=b,{D}", "KEL_RUNID=" + runid}, "O\n");
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("path too long"), std::string::npos);
    EXPECT_EQ(lines[1], "kelwrite: tracing is off");
    // A path that is too long must leave nothing behind under base.
    EXPECT_EQ(listing(base.path()), "");
}

TEST_F(RecorderFiles, FirstDataFileFailureLeavesHeaderIncomplete) {
    // When the first data file cannot be opened, the header gets one error element after the
    // entries and nothing more: no kelfile element and no closing part.
    fs::create_directories(base.path() / "r/kel.0.000.keldat");
    const ChildResult r = record({"KEL_TRACE=b,{D},,,r"}, "O\n");
    EXPECT_EQ(r.err, "kelwrite: tracing is off\n");
    const std::string h = header();
    EXPECT_EQ(h.substr(h.find(" </entries>\n")),
              " </entries>\n <error value=\"cammot open KEL trace file " + base.str() +
                  "/r/kel.0.000.keldat\" />\n");
}

TEST_F(RecorderFiles, SharedParentGetsPrivateRunDirectoryAndNoFollowedLinks) {
    const fs::path shared = base.path() / "shared";
    fs::create_directories(shared);
    // A sticky directory that anyone can write to. Every directory the recorder creates inside it
    // must have owner-only permissions.
    fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
    ASSERT_EQ(record({"KEL_TRACE=b,{D}/shared/new/deeper,,,r"}, "O\n").err, "");
    EXPECT_EQ(fs::status(shared / "new/deeper/r").permissions() & fs::perms::all,
              fs::perms::owner_all);
    EXPECT_EQ(fs::status(shared / "new").permissions() & fs::perms::all, fs::perms::owner_all);

    // A link planted where the header will be is refused, and its target left alone.
    fs::create_directories(shared / "r2");
    write_file(base.path() / "victim", "keep");
    // A symbolic link planted at the header's path must make opening the header fail, and its
    // target must stay unchanged.
    fs::create_symlink(base.path() / "victim", shared / "r2/kel.0.kelhdr");
    const ChildResult r = record({"KEL_TRACE=b,{D}/shared,,,r2"}, "O\n");
    EXPECT_EQ(r.err, "cannot open KEL header file " + shared.string() + "/r2/kel.0.kelhdr\n" +
                         "kelwrite: tracing is off\n");
    EXPECT_EQ(read_file(base.path() / "victim"), "keep");
}

// Each case puts something other than a private directory at shared/E1. The recorder must refuse
// it with the reason given, and it must write nothing through a link into elsewhere.
TEST_F(RecorderFiles, RunDirectoryOthersCouldUseIsRefused) {
    const fs::path shared = base.path() / "shared";
    const fs::path elsewhere = base.path() / "elsewhere";
    const struct {
        const char* name;
        void (*plant)(const fs::path& run, const fs::path& elsewhere);
        const char* why;
    } cases[] = {
    // Windows: the C++ library here makes no symbolic links, and the permission bits it sets
    // leave the access list alone.
#ifndef _WIN32
        {"LinkToADirectory",
         [](const fs::path& run, const fs::path& to) { fs::create_directory_symlink(to, run); },
         "it is a symbolic link"},
        {"DanglingLink",
         [](const fs::path& run, const fs::path& to) { fs::create_symlink(to / "gone", run); },
         "it is a symbolic link"},
        {"WritableByAll",
         [](const fs::path& run, const fs::path&) {
             fs::create_directory(run);
             fs::permissions(run, fs::perms::all);
         },
         "other users can write to it"},
#endif
        {"File", [](const fs::path& run, const fs::path&) { write_file(run, "x"); },
         "it is not a directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        clear();
        fs::create_directories(shared);
        fs::permissions(shared, fs::perms::all | fs::perms::sticky_bit);
        fs::create_directories(elsewhere);
        c.plant(shared / "E1", elsewhere);
        const ChildResult r = record({"KEL_TRACE=b,{D}/shared,,,E1"}, "O\n");
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "KEL trace dir " + base.str() + "/shared/E1 refused (" + c.why +
                             "), trace switched off\nkelwrite: tracing is off\n");
        // If elsewhere is empty, no link was followed.
        EXPECT_TRUE(fs::is_empty(elsewhere));
    }
}

// The directory is given to another owner with chown. A run without the privilege to do that skips
// the test.
TEST_F(RecorderFiles, RunDirectoryOfAnotherUserIsRefused) {
    const fs::path run = base.path() / "E1";
    fs::create_directory(run);
    fs::permissions(run, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read |
                             fs::perms::group_exec | fs::perms::others_exec);
#ifdef _WIN32
    GTEST_SKIP() << "Linux-only: gives the directory to another user with chown";
#else
    if (::chown(run.c_str(), 65534, 65534) != 0) GTEST_SKIP() << "needs to give a file away";
#endif
    const ChildResult r = record({"KEL_TRACE=b,{D},,,E1"}, "O\n");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "KEL trace dir " + run.string() +
                         " refused (it belongs to another user), trace switched off\n"
                         "kelwrite: tracing is off\n");
    // The refused directory must stay empty.
    EXPECT_TRUE(fs::is_empty(run));
}

// When the parent is not shared, the run directory is made with the ordinary umask, so its
// permissions match base's.
TEST_F(RecorderFiles, PrivateParentKeepsDefaultPermissions) {
    ASSERT_EQ(record({"KEL_TRACE=b,{D},,,r"}, "O\n").err, "");
    // Both made under the same umask.
    EXPECT_EQ(fs::status(base.path() / "r").permissions(), fs::status(base.path()).permissions());
}

}  // namespace
}  // namespace kel::test
