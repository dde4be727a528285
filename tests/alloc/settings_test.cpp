// Which settings a traced process ends up with: level, directory, run id, prefix, buffer mode,
// from KEL_TRACE fields, their own variables and defaults.
#include <gtest/gtest.h>

#include <algorithm>

#include "tests/alloc/trace_support.h"

namespace kel::test {
namespace {

// Fixture for the settings tests: base is the directory the cases reach through {D}, and scratch
// holds the child's script and output files. Each is a TempDir, so both are created for every test
// and removed with their contents afterwards.
class RecorderSettings : public ::testing::Test {
  protected:
    // Puts base's path in place of every {D} in each "NAME=value" entry, and passes entries
    // without {D} through unchanged, so a case table can name the trace directory as text.
    std::vector<std::string> env(const std::vector<std::string>& vars) const {
        std::vector<std::string> e;
        for (const auto& v : vars) e.push_back(with_dir(v, base.str()));
        return e;
    }
    // Returns the contents of the first .kelhdr file met anywhere under base, or "" when there is
    // none; the order of recursive_directory_iterator is unspecified, so this relies on a case
    // leaving a single header.
    std::string header() const {
        for (const auto& e : fs::recursive_directory_iterator(base.path()))
            if (e.path().extension() == ".kelhdr") return read_file(e.path());
        return "";
    }
    TempDir base, scratch;
};

// True only for a non-empty run of ASCII digits: "4321" passes, while "" and "12a" fail. It checks
// a process id taken back from file or directory names.
bool is_number(const std::string& s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Scans from the start again after each replacement, so what must be non-empty and by must not
// contain it or the loop never ends; here {N} is replaced by digits.
std::string replaced(std::string s, const std::string& what, const std::string& by) {
    for (std::size_t at; (at = s.find(what)) != std::string::npos;) s.replace(at, what.size(), by);
    return s;
}

// One settings scenario for kelwrite: its environment entries, plus the file list, header file
// type and run id the recorder must leave, or the warning it must print when it stays off.
struct SettingsCase {
    const char* name;
    std::vector<std::string> env;
    const char* files;     // the sorted file list, {N} for the process id; empty: no files
    const char* filetype;  // null when the recorder must stay off
    const char* runid;     // null: the process id, as the file names show it
    const char* warning = "";  // what the recorder says on standard error when it stays off
};

// As these cases use them, KEL_TRACE's fields are level, directory, a third field left empty here,
// prefix and run id. Levels 1, b and B give "bin"; 2, a and A give "asc"; 3 is off. The KEL_LEVEL
// variable beats the field even when it is empty. The directory field beats KEL_DIR. An empty
// directory field falls back to KEL_DIR, then KVR_TMP, but a level-only KEL_TRACE gets no KVR_TMP
// fallback. A run id field "abcdefghijkl" is cut to "abcdefghi". KEL_RUNID is cut the same way
// only when the run id field is present but empty.
const SettingsCase kSettingsCases[] = {
    {"DefaultsFromEmptyFields",
     {"KEL_TRACE=b,{D},,,,"},
     "{N}/kel.{N}.000.keldat\n{N}/kel.{N}.kelhdr",
     "bin",
     nullptr},
    {"EmptyDirectoryFieldTakesKelDir",
     {"KEL_TRACE=a,,", "KEL_DIR={D}", "KEL_NOPID=1", "KEL_RUNID=r"},
     "r/kel.0.000.keldat\nr/kel.0.kelhdr",
     "asc",
     "r"},
    {"EmptyDirectoryFieldFallsBackToTempDir",
     {"KEL_TRACE=a,,", "KVR_TMP={D}", "KEL_NOPID=1", "KEL_RUNID=r"},
     "r/kel.0.000.keldat\nr/kel.0.kelhdr",
     "asc",
     "r"},
    {"EmptyKelDirCountsAsUnset",
     {"KEL_TRACE=a,,", "KEL_DIR=", "KVR_TMP={D}", "KEL_NOPID=1", "KEL_RUNID=r"},
     "r/kel.0.000.keldat\nr/kel.0.kelhdr",
     "asc",
     "r"},
    {"LevelVariableWinsOverField",
     {"KEL_LEVEL=1", "KEL_TRACE=2,{D},,,r", "KEL_NOPID=1"},
     "r/kel.0.000.keldat\nr/kel.0.kelhdr",
     "bin",
     "r"},
    {"EmptyLevelVariableStillWins", {"KEL_LEVEL=", "KEL_TRACE=b,{D},,,r"}, "", nullptr, nullptr},
    {"DirectoryFieldWinsOverVariable",
     {"KEL_DIR={D}/y", "KEL_TRACE=2,{D}/x,,,r", "KEL_NOPID=1"},
     "x/r/kel.0.000.keldat\nx/r/kel.0.kelhdr",
     "asc",
     "r"},
    {"RunIdFieldCutToNine",
     {"KEL_TRACE=b,{D},,,abcdefghijkl", "KEL_NOPID=1"},
     "abcdefghi/kel.0.000.keldat\nabcdefghi/kel.0.kelhdr",
     "bin",
     "abcdefghi"},
    {"EmptyRunIdFieldTakesVariableCut",
     {"KEL_RUNID=fromenvironment", "KEL_TRACE=b,{D},,,,", "KEL_NOPID=1"},
     "fromenvir/kel.0.000.keldat\nfromenvir/kel.0.kelhdr",
     "bin",
     "fromenvir"},
    {"RunIdVariableUncutWithoutField",
     {"KEL_RUNID=abcdefghijkl", "KEL_TRACE=b,{D}", "KEL_NOPID=1"},
     "abcdefghijkl/kel.0.000.keldat\nabcdefghijkl/kel.0.kelhdr",
     "bin",
     "abcdefghijkl"},
    {"PrefixField",
     {"KEL_TRACE=B,{D},,pfx,r", "KEL_NOPID=1"},
     "r/pfx.0.000.keldat\nr/pfx.0.kelhdr",
     "bin",
     "r"},
    {"UpperCaseAsciiLevel",
     {"KEL_TRACE=A,{D},,,r", "KEL_NOPID=1"},
     "r/kel.0.000.keldat\nr/kel.0.kelhdr",
     "asc",
     "r"},
    {"UnknownLevelIsOff", {"KEL_TRACE=3,{D},,,r"}, "", nullptr, nullptr},
    {"VariablesAloneStartATrace",
     {"KEL_LEVEL=a", "KEL_DIR={D}", "KEL_RUNID=r", "KEL_NOPID=1"},
     "r/kel.0.000.keldat\nr/kel.0.kelhdr",
     "asc",
     "r"},
    {"LevelWithoutDirectoryIsOff",
     {"KEL_LEVEL=a", "KVR_TMP={D}", "KEL_RUNID=r"},
     "",
     nullptr,
     nullptr,
     "KEL trace level a given but no directory (second field of KEL_TRACE, or KEL_DIR), "
     "trace switched off\n"},
    {"LevelOnlyTraceTakesKelDir",
     {"KEL_TRACE=b", "KEL_DIR={D}", "KEL_RUNID=r", "KEL_NOPID=1"},
     "r/kel.0.000.keldat\nr/kel.0.kelhdr",
     "bin",
     "r"},
    {"LevelOnlyTraceHasNoTempDirFallback",
     {"KEL_TRACE=b", "KVR_TMP={D}", "KEL_RUNID=r"},
     "",
     nullptr,
     nullptr,
     "KEL trace level b given but no directory (second field of KEL_TRACE, or KEL_DIR), "
     "trace switched off\n"},
};

// Each case starts from an empty base and runs kelwrite over the scenario "O\n". It then compares
// the sorted listing and checks the header's filetype, runid and pid lines. An off case must leave
// no files and print its warning followed by kelwrite's own "tracing is off" line.
TEST_F(RecorderSettings, EachCaseGivesItsFilesLevelAndRunId) {
    for (const auto& c : kSettingsCases) {
        SCOPED_TRACE(c.name);
        // Empties base instead of replacing it, so the path already written into the env entries
        // stays valid; otherwise the previous case's files would join this listing.
        for (const auto& e : fs::directory_iterator(base.path())) fs::remove_all(e.path());
        const ChildResult r = run_kelwrite(env(c.env), "O\n", scratch.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string files = listing(base.path());
        // An empty files string marks a case where the recorder stays off; its filetype and runid
        // are null and are never read past this point.
        if (!*c.files) {
            EXPECT_EQ(files, "");
            EXPECT_EQ(r.err, std::string(c.warning) + "kelwrite: tracing is off\n");
            continue;
        }
        // Every case with a run id also sets KEL_NOPID=1, so its pid is 0. Without a run id the
        // run directory is named after the process id. For example,
        // "4321/kel.4321.000.keldat\n..." yields "4321", which then fills each {N} of the expected
        // list.
        const std::string pid = c.runid ? "0" : files.substr(0, files.find('/'));
        ASSERT_TRUE(is_number(pid)) << files;
        EXPECT_EQ(files, replaced(c.files, "{N}", pid));
        EXPECT_EQ(r.err, "");
        const std::string h = header();
        EXPECT_NE(h.find(std::string(" <filetype type=\"") + c.filetype + "\" />\n"),
                  std::string::npos);
        // A null runid means the run id defaults to the process id, so the header must repeat the
        // pid there.
        const std::string runid = c.runid ? c.runid : pid;
        EXPECT_NE(h.find(" <runid value=\"" + runid + "\" />\n"), std::string::npos) << h;
        EXPECT_NE(h.find(" <pid value=\"" + pid + "\" />\n"), std::string::npos);
    }
}

// The probe's "runid" command must print the settled id. That is the run id field cut to nine
// characters, or KEL_RUNID kept whole when the field is absent, or the process id when neither
// supplies one.
TEST_F(RecorderSettings, SettledRunIdIsExportedForChildProcesses) {
    const struct {
        const char* trace;
        const char* runid_var;
        const char* expected;  // null: the process id the run directory is named after
    } cases[] = {
        {"KEL_TRACE=b,{D},,,abcdefghijkl", nullptr, "abcdefghi"},
        {"KEL_TRACE=b,{D},,,,", nullptr, nullptr},
        {"KEL_TRACE=b,{D}", "KEL_RUNID=kept", "kept"},
        {"KEL_TRACE=b,{D}", nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trace);
        for (const auto& e : fs::directory_iterator(base.path())) fs::remove_all(e.path());
        std::vector<std::string> vars = {c.trace};
        if (c.runid_var) vars.push_back(c.runid_var);
        const ChildResult r = run_child(REC_PROBE_PATH, {"runid"}, env(vars), scratch.path());
        ASSERT_EQ(r.status, 0) << r.err;
        std::string expected = c.expected ? c.expected : "";
        // For the pid cases the expected id is the name of the first entry in base, which was
        // emptied before the run. ASSERT_NE ends the case when the recorder made no run directory
        // at all.
        if (!c.expected) {
            auto it = fs::directory_iterator(base.path());
            ASSERT_NE(it, fs::directory_iterator());
            expected = it->path().filename().string();
            EXPECT_TRUE(is_number(expected)) << expected;
        }
        EXPECT_EQ(r.out, expected + "\n");
    }
}

// The "levels" probe prints three readings of the level. With level a they are -1 (untried), 2
// (on) and then 0. With the unknown level q the level goes straight from -1 to 0.
TEST_F(RecorderSettings, LevelGoesFromUntriedToOnToOff) {
    const ChildResult r =
        run_child(REC_PROBE_PATH, {"levels"}, env({"KEL_TRACE=a,{D}"}), scratch.path());
    EXPECT_EQ(r.out, "-1 2 0\n");
    const ChildResult off =
        run_child(REC_PROBE_PATH, {"levels"}, env({"KEL_TRACE=q,{D}"}), scratch.path());
    EXPECT_EQ(off.out, "-1 0 0\n");
}

// What the analyser would skip is not recorded: nothing written, inside the directory or out.
TEST_F(RecorderSettings, RunIdsAndPrefixesThatCannotNameFilesSwitchOff) {
    // Each case names a run id or prefix that holds a parent step, a separator, shell syntax or a
    // control byte. The message shows control bytes and line feeds as '?'. Because the trace
    // directory is {D}/sub, listing base also catches files written one level up, as "../x" would.
    // In "abcdefgh/ij" the nine-character cut still keeps the '/', giving "abcdefgh/".
    const struct {
        const char* name;
        std::vector<std::string> env;
        const char* shown;  // the message's text
    } cases[] = {
        {"ParentDirectory", {"KEL_TRACE=b,{D}/sub", "KEL_RUNID=../x"}, "run id \"../x\""},
        {"Separator", {"KEL_TRACE=b,{D}/sub", "KEL_RUNID=a/b"}, "run id \"a/b\""},
        {"DotsAlone", {"KEL_TRACE=b,{D}/sub,,,.."}, "run id \"..\""},
        {"SeparatorKeptByTheCut", {"KEL_TRACE=b,{D}/sub,,,abcdefgh/ij"}, "run id \"abcdefgh/\""},
        {"CommandSubstitution", {"KEL_TRACE=a,{D}/sub", "KEL_RUNID=$(id)"}, "run id \"$(id)\""},
        {"ControlCharacter", {std::string("KEL_TRACE=b,{D}/sub,,,a\x01") + "b"}, "run id \"a?b\""},
        {"LineFeed", {"KEL_TRACE=b,{D}/sub", "KEL_RUNID=a\nb"}, "run id \"a?b\""},
        {"PrefixLeavingTheDirectory", {"KEL_TRACE=b,{D}/sub,,../../p,r"}, "prefix \"../../p\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(base.path())) fs::remove_all(e.path());
        const ChildResult r = run_kelwrite(env(c.env), "O\n", scratch.path());
        ASSERT_EQ(r.status, 0);
        EXPECT_EQ(r.err, std::string("KEL trace ") + c.shown +
                             " cannot name trace files, trace switched off\n"
                             "kelwrite: tracing is off\n");
        EXPECT_EQ(listing(base.path()), "");
    }
    // Ids close to those are fine.
    for (const char* id : {"a.b", "$x", "a(b)", "E1"}) {
        SCOPED_TRACE(id);
        for (const auto& e : fs::directory_iterator(base.path())) fs::remove_all(e.path());
        const ChildResult r =
            run_kelwrite(env({"KEL_TRACE=b,{D}", std::string("KEL_RUNID=") + id, "KEL_NOPID=1"}),
                         "O\n", scratch.path());
        EXPECT_EQ(r.err, "");
        const std::string dir = id;
        EXPECT_EQ(listing(base.path()), dir + "/kel.0.000.keldat\n" + dir + "/kel.0.kelhdr");
    }
}

#ifndef _WIN32  // kel-run is Linux-only
// A process that ends without exit handlers keeps every record, whatever buffer mode is asked
// for: the records still waiting are in the buffer file, and kel-run moves them into the data
// file when it completes the set.
TEST_F(RecorderSettings, EveryBufferModeKeepsTheRecordsOfAProcessThatDied) {
    // Buffer mode comes from the sixth KEL_TRACE field or KEL_BUFMODE; "n" is the only mode named
    // here, and a case sets none for the default. The probe's "quit" ends the process, then
    // kel-run --complete on base/r must fold the buffer file into the data file.
    const struct {
        const char* name;
        std::vector<std::string> env;
        bool ascii;
    } cases[] = {
        {"DefaultIsFull", {"KEL_TRACE=a,{D},,,r"}, true},
        {"VariableNone", {"KEL_TRACE=a,{D},,,r", "KEL_BUFMODE=n"}, true},
        {"FieldNone", {"KEL_TRACE=a,{D},,,r,n"}, true},
        {"Binary", {"KEL_TRACE=b,{D},,,r,n"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& e : fs::directory_iterator(base.path())) fs::remove_all(e.path());
        const ChildResult r = run_child(REC_PROBE_PATH, {"quit"}, env(c.env), scratch.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const ChildResult done = run_child(KEL_RUN_PATH, {"--complete", base.str() + "/r"}, {},
                                           scratch.path());
        EXPECT_EQ(done.status, 0) << done.err;
        std::string data;
        // A .kelbuf left in the run directory means the completion did not take its records.
        for (const auto& e : fs::directory_iterator(base.path() / "r")) {
            EXPECT_NE(e.path().extension(), ".kelbuf") << "left behind";
            if (e.path().extension() == ".keldat") data = read_file(e.path());
        }
        // ASCII data must be exactly the three records. Binary data may hold other records ahead
        // of them, so only the last three tags are checked to be 'L'.
        if (c.ascii) {
            EXPECT_EQ(data, "L 100 \nL 101 \nL 102 \n");
            continue;
        }
        std::string tags;
        for (const Record& rec : binary_records(data)) tags += rec.tag;
        ASSERT_GE(tags.size(), 3u);
        EXPECT_EQ(tags.substr(tags.size() - 3), "LLL");
    }
}
#endif

}  // namespace
}  // namespace kel::test
