#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "output/csv.h"
#include "support/test_util.h"
#include "support/write_failure.h"

namespace kel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;

constexpr const char kPreambleR42[] =
    "USE KEL\n"
    "DECLARE @RUNID varchar(10)\n"
    "DECLARE @Path varchar(100)\n"
    "\n"
    "SET @RUNID = 'R42'\n"
    "SET @Path = '$(ScriptDir)\\'\n"
    "\n";

TEST(SqlScript, FreshRunWritesPreambleAndOneLineFormPerCategoryKind) {
    TempDir dir;
    sql_script script;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(script.open(dir.path(), "R42", 1, true));
    script.add_file("memory", 1);
    script.add_file("sbrk", 1);
    script.add_file("queries", 1);
    script.add_file("flowdata", 1);
    script.add_file("memory", 12);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(script.good());
    EXPECT_EQ(script.path(), dir / "kel.R42.sql");
    EXPECT_EQ(
        read_file(dir / "kel.R42.sql"),
        std::string(kPreambleR42) +
            "execute Do_Import_Kel_Csv_File_Memory @Path, 'R42', 'memory1', 'memory', '1';\n"
            "execute Do_Import_Kel_Csv_File @Path, 'R42', 'sbrk1', 'sbrk', '1';\n"
            "execute Do_Import_Kel_Csv_File @Path, 'R42', 'queries1', 'queries', '1', '<<>>';\n"
            "execute Do_Import_Kel_Csv_File @Path, 'R42', 'flowdata1', 'flowdata', '1', '<<>>';\n"
            "execute Do_Import_Kel_Csv_File_Memory @Path, 'R42', 'memory1', 'memory', '12';\n");
}

TEST(SqlScript, QuotesInTheRunIdAreDoubledInEveryLiteral) {
    TempDir dir;
    sql_script script;
    ASSERT_TRUE(script.open(dir.path(), "a'b''", 1, true));
    script.add_file("marker", 3);
    const std::string text = read_file(dir / "kel.a'b''.sql");
    EXPECT_NE(text.find("\nSET @RUNID = 'a''b'''''\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\nexecute Do_Import_Kel_Csv_File @Path, 'a''b''''', 'marker1', 'marker', "
                        "'3';\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(script.runid, "a'b''") << "the stored run id still names the files";
}

TEST(SqlScript, LaterTraceSetAddsNoPreambleAndUsesItsRunIdAndVersion) {
    TempDir dir;
    sql_script script;
    ASSERT_TRUE(script.open(dir.path(), "R42", 1, true));
    script.add_file("memory", 1);
    ASSERT_TRUE(script.open(dir.path(), "R43", 2, false));
    script.add_file("freemem", 2);
    EXPECT_FALSE(fs::exists(dir / "kel.R43.sql"));
    EXPECT_EQ(read_file(dir / "kel.R42.sql"),
              std::string(kPreambleR42) +
                  "execute Do_Import_Kel_Csv_File_Memory @Path, 'R42', 'memory1', 'memory', '1';\n"
                  "execute Do_Import_Kel_Csv_File @Path, 'R43', 'freemem2', 'freemem', '2';\n");
}

TEST(SqlScript, ScriptThatCannotBeWrittenIsReportedOnce) {
    TempDir dir;
    // The limit lets the first line through; the second one finds the disk "full".
    const struct {
        std::string directory, runid;
        int err;
        rlim_t limit;
    } cases[] = {{dir / "missing", "R42", ENOENT, RLIM_INFINITY}, {dir.path(), "FULL", EFBIG, 10}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.runid);
        const std::string path = c.directory + "/kel." + c.runid + ".sql";
        sql_script script;
        bool opened = true;
        std::string err;
        {
            test::PipedStderr capture;
            {
                test::FileSizeLimit full(c.limit);
                opened = script.open(c.directory, c.runid, 1, true);
                script.add_file("memory", 1);
                script.flush();
            }
            err = capture.finish();
        }
        EXPECT_FALSE(opened);
        EXPECT_FALSE(script.good());
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
        EXPECT_NE(err.find(path), std::string::npos) << err;
        EXPECT_NE(err.find(std::strerror(c.err)), std::string::npos) << err;
        EXPECT_TRUE(output_failed());
    }
}

}  // namespace
}  // namespace kel
