// Files the tools write into a run directory, and files they read from it: nothing is written
// through a link planted in the file's place, a directory that others could have prepared is not
// used, and a FIFO or a name leading out of the run directory is refused with one line instead
// of blocking or being read. Every command runs under a timeout, so a tool that blocks on a FIFO
// fails its case instead of hanging the suite.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "replay/trace_fixture.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;

const std::string kel = KEL_BINARY;
const std::string kel_run = KEL_RUN;
const std::string kel_db = KEL_DB;

CommandResult guarded(const std::string& cmd) { return run_command("timeout 60 " + cmd); }

const char kScenario[] =
    "hashloc app.c@1\n"
    "P 7 0 main 7\ns 0 7\nL 5\nl 5 1 main\np 7 5\n"
    "a 5 0 0x1000 (nil) 16 48 @app.c@1\n"
    "a 5 0 0x2000 (nil) 32 48 @app.c@1\nf 5 0 0x1000 @app.c@1\n"
    "marker phase\nX 7\nF 5 @app.c@1 0 0\n";

// A file the test owns, which no tool may change.
struct Target {
    explicit Target(const TempDir& top) : path(top / "target") { write_file(path, kText); }
    bool unchanged() const { return read_file(path) == kText; }
    static constexpr const char* kText = "the target's own line\n";
    std::string path;
};

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Every file kel -R writes for one trace set.
std::vector<std::string> written_by_replay() {
    TempDir top;
    EXPECT_EQ(write_trace(top.path(), "run", Form::binary, kScenario), 0);
    const std::vector<std::string> before = entries(top / "run");
    const auto r = guarded(kel + " -R " + (top / "run"));
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> made;
    for (const std::string& name : entries(top / "run"))
        if (std::find(before.begin(), before.end(), name) == before.end()) made.push_back(name);
    return made;
}

TEST(ReplayOutputs, NoneIsWrittenThroughALinkOrIntoAFifo) {
    const std::vector<std::string> outputs = written_by_replay();
    ASSERT_GE(outputs.size(), 10u);
    ASSERT_NE(std::find(outputs.begin(), outputs.end(), "kel.run.sql"), outputs.end());
    ASSERT_NE(std::find(outputs.begin(), outputs.end(), "kel.run.memory.1.csv"), outputs.end());
    for (const std::string& name : outputs) {
        for (const bool fifo : {false, true}) {
            // One FIFO case is enough where every file is opened alike.
            if (fifo && name != "kel.run.memory.1.csv" && name != "kel.run.sql") continue;
            SCOPED_TRACE(name + (fifo ? " as a FIFO" : " as a link"));
            TempDir top;
            Target target(top);
            ASSERT_EQ(write_trace(top.path(), "run", Form::binary, kScenario), 0);
            const std::string planted = top / ("run/" + name);
            if (fifo)
                ASSERT_EQ(::mkfifo(planted.c_str(), 0600), 0);
            else
                fs::create_symlink(target.path, planted);
            const auto r = guarded(kel + " -R " + (top / "run"));
            EXPECT_TRUE(target.unchanged());
            if (name == "kel.run.sql") {
                // The script of an earlier run goes first, whatever stands in its place; the new
                // one is then made afresh.
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(planted)));
                continue;
            }
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_NE(r.err.find(planted + ": " + (fifo ? "it is not a regular file"
                                                         : "it is a symbolic link")),
                      std::string::npos)
                << r.err;
            EXPECT_EQ(fifo ? fs::is_fifo(planted) : fs::is_symlink(planted), true);
        }
    }
}

TEST(ReplayOutputs, RunDirectoryOthersCouldPrepareIsNotUsed) {
    const struct {
        const char* name;
        fs::perms mode;
        bool via_link;
        const char* refusal;  // null: used
    } cases[] = {
        {"writable by others", fs::perms(0777), false, "other users can write to it"},
        {"sticky and this user's", fs::perms(01777), false, nullptr},
        {"group writable", fs::perms(0770), false, nullptr},
        {"named through a link", fs::perms(0755), true, "it is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir top;
        ASSERT_EQ(write_trace(top.path(), "run", Form::binary, kScenario), 0);
        fs::permissions(top / "run", c.mode);
        std::string named = top / "run";
        if (c.via_link) {
            named = top / "other";
            fs::create_directory_symlink(top / "run", named);
        }
        const auto r = guarded(kel + " -R " + named);
        if (!c.refusal) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(fs::exists(top / "run/kel.run.sql"));
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "kel: run directory " + named + " is not used: " + c.refusal + "\n");
        EXPECT_FALSE(fs::exists(top / "run/kel.run.sql"));
        EXPECT_FALSE(fs::exists(top / "run/kel.run.memory.1.csv"));
    }
}

// Data files a header names, and headers themselves, are read only when they are regular files
// inside the run directory.
TEST(ReplayInputs, OnlyRegularFilesInsideTheRunDirectoryAreRead) {
    const struct {
        const char* name;
        std::string listed;  // the data file's name in the header; "" the header itself a FIFO
        int status;
        std::string said;
    } cases[] = {
        {"data file inside the run", "./run/raw.000.keldat", 0, ""},
        {"data file is a FIFO", "./run/fifo.000.keldat", 1, "it is not a regular file"},
        {"absolute path", "ABS", 1, "the header names a file outside the run directory"},
        {"through ..", "./run/../elsewhere/raw.000.keldat", 1,
         "the header names a file outside the run directory"},
        {"another run beside it", "./elsewhere/raw.000.keldat", 1,
         "the header names a file outside the run directory"},
        {"header is a FIFO", "", 0, "fifo.kelhdr is skipped: it is not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir top;
        write_file(top / "run/raw.000.keldat", "");
        write_file(top / "elsewhere/raw.000.keldat", "");
        ASSERT_EQ(::mkfifo((top / "run/fifo.000.keldat").c_str(), 0600), 0);
        if (c.listed.empty()) {
            ASSERT_EQ(::mkfifo((top / "run/fifo.kelhdr").c_str(), 0600), 0);
            write_file(top / "run/raw.kelhdr",
                       header_doc(Form::binary, "run", {{"./run/raw.000.keldat", 0}}));
        } else {
            const std::string listed =
                c.listed == "ABS" ? top / "elsewhere/raw.000.keldat" : c.listed;
            write_file(top / "run/raw.kelhdr", header_doc(Form::binary, "run", {{listed, 0}}));
        }
        const auto r = guarded(kel + " -R " + (top / "run"));
        EXPECT_EQ(r.status, c.status) << r.err;
        if (!c.said.empty()) {
            EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
    }
}

// kel-run makes its run directory itself; the files it writes there afterwards (the completed
// header of a process that died, the page and database of --report) are never reached through a
// link, even one that appeared during the run.
TEST(KelRun, WritesNothingThroughALinkAndRefusesADirectoryItDidNotMake) {
    const std::string plant_page = "ln -s TARGET RUN/report.html";
    const std::string plant_db = "ln -s TARGET RUN/kel.db";
    const std::string plant_headers =
        "for h in RUN/*.kelhdr; do rm \"$h\"; ln -s TARGET \"$h\"; done; kill -9 $$";
    const struct {
        const char* name;
        bool dir_before;
        std::string options, script;
        int status;
        std::string said, not_said;
        bool reported;  // the report's text shown all the same
    } cases[] = {
        {"report page planted as a link", false, "--report", plant_page, 0,
         "report.html is not written: it is a symbolic link", "this step failed", true},
        {"database planted as a link", false, "--db", plant_db, 0,
         "kel.db is not written: it was made during the run", "this step failed", false},
        {"header replaced by a link, process killed", false, "", plant_headers, 137,
         ".kelhdr is skipped: it is a symbolic link", "completed\n", false},
        {"run directory existed, program succeeded", true, "--report", "exit 0", 125,
         "no trace: run directory RUN refused (it existed before this run)", "trace set", false},
        {"run directory existed, program failed", true, "", "exit 3", 3,
         "no trace: run directory RUN refused (it existed before this run)", "trace set", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir top;
        Target target(top);
        const std::string run = top / "r";
        if (c.dir_before) fs::create_directory(run);
        const auto fill = [&](std::string s) {
            for (const auto& [from, to] : {std::pair<std::string, std::string>{"TARGET", target.path},
                                           {"RUN", run}})
                for (std::size_t at; (at = s.find(from)) != std::string::npos;)
                    s.replace(at, from.size(), to);
            return s;
        };
        const auto r = guarded(kel_run + " --dir " + top.path() + " --run r " + c.options +
                               " sh -c '" + fill(c.script) + "'");
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(target.unchanged());
        EXPECT_NE(r.err.find(fill(c.said)), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find(c.not_said), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("Run r: sh"), c.reported ? 0 : std::string::npos) << r.out;
        if (c.dir_before) {
            EXPECT_TRUE(fs::is_empty(run));
        }
    }
}

// kel-db's database and page, named inside a directory that others can write to, are not
// written through a link planted there; the user's own link in a private directory still is.
TEST(KelDb, TargetsThatAreLinksInSharedDirectoriesAreRefused) {
    TempDir top;
    ASSERT_EQ(write_trace(top.path(), "run", Form::binary, kScenario), 0);
    ASSERT_EQ(guarded(kel + " -R " + (top / "run")).status, 0);
    ASSERT_EQ(guarded(kel_db + " load " + (top / "run")).status, 0);
    const struct {
        const char* name;
        std::string command;  // TARGET_NAME replaced by the planted name
        fs::perms dir_mode;
        bool refused;
    } cases[] = {
        {"load --db, shared", kel_db + " load " + (top / "run") + " --db TARGET_NAME",
         fs::perms(0777), true},
        {"load --db, sticky shared", kel_db + " load " + (top / "run") + " --db TARGET_NAME",
         fs::perms(01777), true},
        {"report --html, shared", kel_db + " report " + (top / "run") + " --html TARGET_NAME",
         fs::perms(0777), true},
        {"report --html, private", kel_db + " report " + (top / "run") + " --html TARGET_NAME",
         fs::perms(0700), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir scratch;
        Target target(scratch);
        const std::string shared = scratch / "shared";
        fs::create_directory(shared);
        fs::permissions(shared, c.dir_mode);
        const std::string planted = shared + "/out";
        fs::create_symlink(target.path, planted);
        std::string cmd = c.command;
        cmd.replace(cmd.find("TARGET_NAME"), 11, planted);
        const auto r = guarded(cmd);
        if (!c.refused) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_NE(read_file(target.path).find("<html"), std::string::npos);
            continue;
        }
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.status, 124) << "blocked";
        EXPECT_TRUE(target.unchanged());
        EXPECT_NE(r.err.find("symbolic link in a directory others can write to"),
                  std::string::npos)
            << r.err;
    }
}

TEST(KelDb, LoadRefusesAFifoNamedLikeACsvPart) {
    TempDir top;
    ASSERT_EQ(write_trace(top.path(), "run", Form::binary, kScenario), 0);
    ASSERT_EQ(guarded(kel + " -R " + (top / "run")).status, 0);
    const std::string part = top / "run/kel.run.marker.1.csv";
    fs::remove(part);
    ASSERT_EQ(::mkfifo(part.c_str(), 0600), 0);
    const auto r = guarded(kel_db + " load --csv " + (top / "run"));
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.status, 124) << "blocked on the FIFO";
    EXPECT_NE(r.err.find(part + ": it is not a regular file"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace kel::test
