// The whole pipeline: trace sets written by kelwrite for several processes of one run, replayed
// by kel -R, checked by tools/kel-check.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replay/trace_fixture.h"

namespace kel::test {
namespace {

// Paths of the kel executable and of the checker tool, given by the KEL_BINARY and KEL_CHECK
// macros.
const std::string kel = KEL_BINARY;
const std::string check = KEL_CHECK;

// Event text for one process of the run; the pid is written into every hash location and process
// line, so the three sets differ only by it.
std::string scenario(int pid) {
    const std::string p = std::to_string(pid);
    std::string s =
        "hashloc app.c@" + p + "\n"
        "reserve 5 4096 3 @app.c@" + p + " proc:" + p + ":worker\n"
        "c 0 red\nc 1 green\nc 2 blue\n"
        "P " + p + " 0 worker " + p + "\n"
        "s 0 " + p + "\n"
        "L 5\nl 5 1 main\nl 5 2 helper\nb 5 1 db_exec\np " + p + " 5\n"
        "I 5 0 5 1\n"
        "d 0x100 1 1\ny 0x100 2 8 total\nD 0x100 2 10 2 0 0\n"
        "d 0x200 2 2\ny 0x200 0 4 \n"
        "I 5 1 5 2\n"
        "i 5 2 1 4096 arg text\n"
        "Q 1 112 select *\\nfrom t; -- two lines\n"
        "q 1 0\nQ 1 101 select *\nq 1 0\n";
    // 60 allocations spread over i % 3 with sizes 8 to 67; each odd i also frees its own address,
    // so 30 are freed.
    for (int i = 0; i < 60; ++i) {
        const std::string a = "0x" + std::to_string(1000 + i);
        s += "a 5 " + std::to_string(i % 3) + " " + a + " (nil) " + std::to_string(8 + i) +
             " 48 @app.c@" + p + "\n";
        if (i % 2) s += "f 5 " + std::to_string(i % 3) + " " + a + " @app.c@" + p + "\n";
    }
    s += "o 5 2 1 done\nO\nO\nS 0x7f0000 65536\nM 1 2 3\nmarker phase two\n";
    // Without the X line the third process has no exit event.
    if (pid != 3) s += "X " + p + "\n";  // the third stays alive to the end
    s += "F 5 @app.c@" + p + " 0 0\n";
    return s;
}

class Pipeline : public ::testing::TestWithParam<Form> {};

TEST_P(Pipeline, ThreeProcessesGiveEighteenCategoriesAndAConsistentScript) {
    TempDir top;
    for (int pid : {1, 2, 3}) ASSERT_EQ(write_trace(top.path(), "run", GetParam(), scenario(pid)), 0);

    // The empty option string runs with the defaults; -M 2K gives a split limit of 0, so parts are
    // split, and -sf @ sets the second separator.
    for (const std::string& opts : {std::string(), std::string("-M 2K -sf @")}) {
        SCOPED_TRACE(opts);
        const auto r = run_command(kel + " " + opts + " -R " + (top / "run"));
        ASSERT_EQ(r.status, 0) << r.err;
        for (const char* bad : {"OUT OF SYNC", "Error in FREE", "Illegal event"})
            EXPECT_EQ(r.out.find(bad), std::string::npos) << bad << "\n" << r.out;

        // The import lines follow the order in which fresh parts were created.
        std::vector<std::string> created, imported;
        // A created line counts only when it ends in '1'; the name after the last '/' is kept
        // without its last two characters.
        for (const auto& line : fields(r.out, '\n'))
            if (line.rfind("csv_file: ", 0) == 0 && line.back() == '1')
                created.push_back(line.substr(line.rfind('/') + 1, line.size() - line.rfind('/') - 3));
        // Splitting an import line at quotes puts the category in f[5] and the part in f[7]: 'r',
        // 'memory1', 'memory', '1' gives kel.run.memory.1.csv.
        for (const auto& line : rows(top / "run/kel.run.sql"))
            if (line.rfind("execute", 0) == 0) {
                const auto f = fields(line, '\'');
                imported.push_back("kel.run." + f[5] + "." + f[7] + ".csv");
            }
        EXPECT_EQ(imported, created);
        EXPECT_GE(created.size(), 18u);

        // The checker is given the separators only for the run that changed them.
        const std::string seps = opts.empty() ? "" : " ';' '@'";
        const auto c = run_command(check + " " + (top / "run") + seps);
        EXPECT_EQ(c.status, 0) << c.out;
    }
    // The split run made more than one memory part.
    EXPECT_FALSE(read_file(top / "run/kel.run.memory.2.csv").empty());
}

INSTANTIATE_TEST_SUITE_P(Forms, Pipeline, ::testing::Values(Form::binary, Form::ascii),
                         [](const auto& p) { return std::string(form_name(p.param)); });

// Script and files are written by hand so that the checker meets a missing import, a file no
// import line names, a row with too few fields and an ambiguous-row comment; it must fail and
// report each.
TEST(KelCheck, FindsMissingPartsAndWrongCounts) {
    TempDir dir;
    write_file(dir / "kel.r.sql",
               "execute Do_Import_Kel_Csv_File_Memory @Path, 'r', 'memory1', 'memory', '1';\n"
               "execute Do_Import_Kel_Csv_File @Path, 'r', 'runs1', 'runs', '1';\n"
               "-- ambiguous row at byte 0 of kel.r.runs.1.csv\n");
    write_file(dir / "kel.r.runs.1.csv", "a;b;c\n");
    write_file(dir / "kel.r.hashloc.1.csv", "r;1;16;x.c@1\n");
    const auto c = run_command(check + " " + dir.path());
    EXPECT_NE(c.status, 0);
    for (const char* msg : {"imports kel.r.memory.1.csv, which does not exist",
                            "kel.r.hashloc.1.csv is not named by any import line",
                            "kel.r.runs.1.csv: row 1 has 3 fields, 13 expected",
                            "ambiguous row at byte 0 of kel.r.runs.1.csv (a text holds the separator"})
        EXPECT_NE(c.out.find(msg), std::string::npos) << msg << "\n" << c.out;
}

}  // namespace
}  // namespace kel::test
