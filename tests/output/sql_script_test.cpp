/*
 * Checks that sql_script builds a run's import script, kel.<run id>.sql, only when finish is
 * called, after open, add_file, note_ambiguous_row and part_failed have gathered its contents. A
 * fresh open adds the preamble; a later open without it appends lines under its own run id and
 * version. Each added part gives one execute line whose form depends on its category, and run-id
 * quotes are doubled. A failed run leaves no script, writes one line to standard error and sets
 * output_failed.
 */
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <filesystem>
#include <optional>
#include <string>

#include "output/csv.h"
#include "support/test_util.h"
#include "support/write_failure.h"

namespace kel {
namespace {

namespace fs = std::filesystem;

using test::FileSizeLimit;
using test::read_file;
using test::TempDir;

// The preamble a fresh run with id R42 writes; the backslash is doubled for C++, so the file holds
// a single one.
constexpr const char kPreambleR42[] =
    "USE KEL\n"
    "DECLARE @RUNID varchar(10)\n"
    "DECLARE @Path varchar(100)\n"
    "\n"
    "SET @RUNID = 'R42'\n"
    "SET @Path = '$(ScriptDir)\\'\n"
    "\n";

// Only memory uses the _Memory procedure, and only queries and flowdata take the extra '<<>>'
// argument. Repeating a category with another part adds a line and does not merge.
TEST(SqlScript, FreshRunWritesPreambleAndOneLineFormPerCategoryKind) {
    TempDir dir;
    sql_script script;
    testing::internal::CaptureStderr();
    // Arguments are directory, run id, version and whether this is the run's first trace set.
    ASSERT_TRUE(script.open(dir.path(), "R42", 1, true));
    script.add_file("memory", 1);
    script.add_file("sbrk", 1);
    script.add_file("queries", 1);
    script.add_file("flowdata", 1);
    // The third literal is category plus version, 'memory1'; the part number goes only in the last
    // one, '12'.
    script.add_file("memory", 12);
    // Written at the end of the run, when its parts are complete.
    EXPECT_FALSE(fs::exists(dir / "kel.R42.sql"));
    EXPECT_TRUE(script.finish());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(script.good());
    EXPECT_EQ(script.path(), dir / "kel.R42.sql");
    EXPECT_EQ(
        test::script_text(read_file(dir / "kel.R42.sql")),
        std::string(kPreambleR42) +
            "execute Do_Import_Kel_Csv_File_Memory @Path, 'R42', 'memory1', 'memory', '1';\n"
            "execute Do_Import_Kel_Csv_File @Path, 'R42', 'sbrk1', 'sbrk', '1';\n"
            "execute Do_Import_Kel_Csv_File @Path, 'R42', 'queries1', 'queries', '1', '<<>>';\n"
            "execute Do_Import_Kel_Csv_File @Path, 'R42', 'flowdata1', 'flowdata', '1', '<<>>';\n"
            "execute Do_Import_Kel_Csv_File_Memory @Path, 'R42', 'memory1', 'memory', '12';\n");
}

// Tracing a'b'': each quote doubles, giving a''b'''', which is then quoted as 'a''b'''''. The file
// name keeps the raw id.
TEST(SqlScript, QuotesInTheRunIdAreDoubledInEveryLiteral) {
    TempDir dir;
    sql_script script;
    ASSERT_TRUE(script.open(dir.path(), "a'b''", 1, true));
    script.add_file("marker", 3);
    script.finish();
    const std::string text = test::script_text(read_file(dir / "kel.a'b''.sql"));
    EXPECT_NE(text.find("\nSET @RUNID = 'a''b'''''\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nexecute Do_Import_Kel_Csv_File @Path, 'a''b''''', 'marker1', 'marker', "
                        "'3';\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(script.runid, "a'b''") << "the stored run id still names the files";
}

// The second open starts no file of its own: R43's lines join R42's script, and version 2 makes
// 'freemem2'.
TEST(SqlScript, LaterTraceSetAddsNoPreambleAndUsesItsRunIdAndVersion) {
    TempDir dir;
    sql_script script;
    ASSERT_TRUE(script.open(dir.path(), "R42", 1, true));
    script.add_file("memory", 1);
    ASSERT_TRUE(script.open(dir.path(), "R43", 2, false));
    script.add_file("freemem", 2);
    script.finish();
    EXPECT_FALSE(fs::exists(dir / "kel.R43.sql"));
    EXPECT_EQ(test::script_text(read_file(dir / "kel.R42.sql")),
              std::string(kPreambleR42) +
                  "execute Do_Import_Kel_Csv_File_Memory @Path, 'R42', 'memory1', 'memory', '1';\n"
                  "execute Do_Import_Kel_Csv_File @Path, 'R43', 'freemem2', 'freemem', '2';\n");
}

// Rows noted as ambiguous are named once per part, after the import lines.
TEST(SqlScript, AmbiguousRowsAreNotedOncePerPart) {
    TempDir dir;
    sql_script script;
    ASSERT_TRUE(script.open(dir.path(), "R42", 1, true));
    script.add_file("queries", 1);
    // Two offsets in one file keep only the first, 120. A file needs no add_file to be noted, as
    // process shows.
    script.note_ambiguous_row("kel.R42.queries.1.csv", 120);
    script.note_ambiguous_row("kel.R42.queries.1.csv", 240);
    script.note_ambiguous_row("kel.R42.process.1.csv", 0);
    ASSERT_TRUE(script.finish());
    EXPECT_EQ(test::script_text(read_file(dir / "kel.R42.sql")),
              std::string(kPreambleR42) +
                  "execute Do_Import_Kel_Csv_File @Path, 'R42', 'queries1', 'queries', '1', '<<>>';\n"
                  "-- ambiguous row at byte 120 of kel.R42.queries.1.csv\n"
                  "-- ambiguous row at byte 0 of kel.R42.process.1.csv\n");
}

// A run that cannot write a script whole, or whose parts were not all written, leaves none: not
// even the script of an earlier run of the directory, whose parts it overwrote.
TEST(SqlScript, AnIncompleteRunLeavesNoScript) {
    // Each case fails in a different way: open fails, a part reports failure, or the finished
    // script exceeds the file size limit.
    TempDir dir;
    const struct {
        const char* what;
        std::string directory;
        bool part_failed;
        bool small_files;
        std::string message;
    } cases[] = {
        {"directory missing", dir / "missing", false, false, std::strerror(ENOENT)},
        {"a part failed", dir.path(), true, false, "not written: CSV parts of the run are incomplete"},
#ifndef _WIN32
        // Linux-only: Windows has no limit on the size of a process's files.
        {"files cannot grow", dir.path(), false, true, std::strerror(EFBIG)},
#endif
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = c.directory + "/kel.R42.sql";
        // An existing script from an earlier run is written so the test can see that open removes
        // it.
        if (c.directory == dir.path()) test::write_file(path, "a script of an earlier run\n");
        sql_script script;
        testing::internal::CaptureStderr();
        // A directory that cannot be opened is said at once; the others when the script is due.
        EXPECT_EQ(script.open(c.directory, "R42", 1, true), c.directory == dir.path());
        EXPECT_FALSE(fs::exists(path)) << "an earlier script outlives the parts it names";
        // Longer than the limit below; the message on standard error is shorter.
        for (int part = 1; part <= 40; ++part) script.add_file("memory", part);
        if (c.part_failed) script.part_failed();
        bool finished;
        {
            std::optional<FileSizeLimit> limit;
            // The limit is held only for the call to finish, so the checks after it can write and
            // read files.
            if (c.small_files) limit.emplace(1024);
            finished = script.finish();
        }
        EXPECT_FALSE(finished);
        EXPECT_FALSE(script.good());
        EXPECT_FALSE(fs::exists(path));
        const std::string err = testing::internal::GetCapturedStderr();
        // Exactly one line on standard error, naming the script's path and the cause.
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(path), std::string::npos) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_TRUE(output_failed());
    }
}

}  // namespace
}  // namespace kel
