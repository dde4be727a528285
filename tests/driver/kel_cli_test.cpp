// Runs the built kel binary as a process and checks its output and exit status.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_util.h"

namespace kel {
namespace {

using test::run_command;

// Path of the kel executable under test, from the KEL_BINARY macro; each command below starts from
// it and may add environment assignments before it or arguments after it.
const std::string kel = KEL_BINARY;
// Exact usage text on standard output, compared whole: it is expected after a non-option argument,
// after an unknown option and after an option that lacks its value, so any change to the usage
// wording must be made here too.
const std::string kUsage =
    "-H <header file> header file to use to read in kel trace\n"
    "-E <error file> file place debug output into (redirects stderr/cerr)\n"
    "-vV prints version\n"
    "-d  debug level 1\n"
    "-D  debug level 2\n"
    "-sd <sep> record separation character to used in the csv output files ','\n"
    "-sf <sep> seperation between object and function (default '@')\n"
    "-R <directory> directory containing kel trace files\n"
    "-T \"description of run\"\n";
// The rule of 48 dashes that opens the banner on standard error and, with CONFIGSPEC=PRINT, frames
// the Config spec section and ends the output.
const std::string kRule(48, '-');

// Smallest trace header kel accepts: an XML document with version, filetype and runid; the default
// run id "r" makes output names start with kel.r., and header("bin", 2) writes version type="2",
// which kel reports as unsupported.
std::string header(const char* filetype, int version = 1, const std::string& runid = "r") {
    return "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<kel>\n <version type=\"" +
           std::to_string(version) + "\" />\n <filetype type=\"" + filetype +
           "\" />\n <runid value=\"" + runid + "\" />\n</kel>\n";
}

// Standard output without the lines that name the CSV files as they are opened.
std::string progress(const std::string& out) {
    // Builds each line in line and decides when its newline arrives, so a line is dropped only
    // when it is complete and begins with "csv_file: ".
    std::string kept, line;
    for (char c : out) {
        line += c;
        if (c != '\n') continue;
        // rfind with start 0 can only match at position 0, so this is a prefix test.
        if (line.rfind("csv_file: ", 0) != 0) kept += line;
        line.clear();
    }
    // A last line with no newline is never tested for the prefix and is kept as it is.
    return kept + line;
}

// Each case gives the exit status and the whole standard output; standard error is either searched
// for a substring or must be empty.
TEST(KelCli, StartAndStop) {
    // An unknown option prints the usage with status 0, while a missing -E value prints it with
    // status 1; an empty KVR_USER and a log file in an absent directory end with status 1 before
    // any usage.
    const struct {
        const char* name;
        std::string cmd;
        int status;
        std::string out;
        const char* err_has;  // null: standard error must be empty
    } cases[] = {
        {"no arguments", kel, 0, "", nullptr},
        {"non-option: usage then banner", kel + " trace.kelhdr", 0, kUsage, "Product ver.: "},
        {"unknown option: usage", kel + " -x", 0, kUsage, nullptr},
        {"-E without value", kel + " -E", 1, kUsage, "kel: option -E needs a value\n"},
        {"-E with value", kel + " -E err.txt", 0, "", nullptr},
        {"banner", kel + " -V", 0, "", "Build-type  : "},
        {"no user name", "KVR_USER= " + kel, 1, "", "Could not find Vorn user name; exiting.\n"},
        {"log file cannot be opened", "KVR_LOG_FILE=/nonexistent/dir/log " + kel, 1, "",
         "SaaS initialization failed: cannot open the log file /nonexistent/dir/log: No such "
         "file or directory\n"},
    };
    // SCOPED_TRACE adds the case name to every failure in this iteration, since all cases share
    // the same assertions.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_command(c.cmd);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        if (c.err_has)
            EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
        else
            EXPECT_EQ(r.err, "");
    }
}

// With -v the banner goes to standard error: it must begin with the rule and the product line,
// hold each labelled line, and carry no Config spec section unless asked.
TEST(KelCli, BannerLayout) {
    const auto r = run_command(kel + " -v");
    ASSERT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind(kRule + "\nProduct ver.: ", 0), 0u) << r.err;
    for (const char* label : {"\nPort no.    : ", "\nDate        : ", "\nUname       : ",
                              "\nMachine-id  : ", "\nOS-release  : ", "\nCFLAGS      : ",
                              "\nLFLAGS      : ", "\nBuild-type  : ", "\nDBMS ver.   : "})
        EXPECT_NE(r.err.find(label), std::string::npos) << label;
    EXPECT_EQ(r.err.find("Config spec"), std::string::npos);

    // CONFIGSPEC=PRINT adds the section after the rule and a blank line; no line after it may
    // start with '#', and the output must end with the rule and a newline.
    const auto spec = run_command("CONFIGSPEC=PRINT " + kel + " -v");
    const auto at = spec.err.find(kRule + "\n\nConfig spec: \n");
    ASSERT_NE(at, std::string::npos) << spec.err;
    EXPECT_EQ(spec.err.find("\n#", at), std::string::npos);
    EXPECT_EQ(spec.err.substr(spec.err.size() - kRule.size() - 1), kRule + "\n");
}

// Setting VORN_DISPLAY_ALLOC_SYMBOLS=1 lists the entries from index 0; the last line must end in
// "= (nil)", and setting it to 0 prints nothing at all.
TEST(KelCli, AllocatorEntryPointsEndWithNull) {
    const auto r = run_command("VORN_DISPLAY_ALLOC_SYMBOLS=1 " + kel);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err.rfind("list_of_alloc_symbols[0] = ", 0), 0u);
    // "= (nil)\n" is exactly 8 characters, so this compares the tail of standard error to it.
    EXPECT_EQ(r.err.substr(r.err.size() - 8), "= (nil)\n");
    EXPECT_EQ(run_command("VORN_DISPLAY_ALLOC_SYMBOLS=0 " + kel).err, "");
}

// Three headers in one directory: bin and asc are each announced, version 2 is reported on
// standard output with status 0, and a missing file ends with status 1 and no progress lines.
TEST(KelCli, HeaderRun) {
    test::TempDir dir;
    test::write_file(dir / "bin.kelhdr", header("bin"));
    test::write_file(dir / "asc.kelhdr", header("asc"));
    test::write_file(dir / "v2.kelhdr", header("bin", 2));
    const struct {
        const char* args;
        std::string out;
        int status = 0;
    } cases[] = {
        {"-H bin.kelhdr", "-> Binary files\n"},
        {"-H asc.kelhdr", "-> Ascii files\n"},
        {"-H v2.kelhdr", "header version \" 2 not supported \n"},
        {"-H missing.kelhdr", "", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // Running from the directory lets the relative -H names resolve against it.
        const auto r = run_command("cd " + dir.path() + " && " + kel + " " + c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(progress(r.out), c.out);
    }
    // An absolute -H path must work the same from the same directory.
    const auto abs = run_command("cd " + dir.path() + " && " + kel + " -H " + (dir / "bin.kelhdr"));
    EXPECT_EQ(progress(abs.out), "-> Binary files\n") << abs.err;
    // KEL_TEST_DATA is a string literal joined to "/sample.kelhdr" at compile time.
    const auto sample = run_command("cd " + dir.path() + " && " + kel + " -H " KEL_TEST_DATA "/sample.kelhdr");
    EXPECT_EQ(progress(sample.out), "-> Binary files\n") << sample.err;
}

TEST(KelCli, DirectoryRunListsHeadersInCaseInsensitiveOrder) {
    test::TempDir top;
    const std::string run = top / "runs/r1";
    test::write_file(run + "/b.kelhdr", header("asc"));
    test::write_file(run + "/a.kelhdr", header("asc"));
    test::write_file(run + "/A.kelhdr", header("bin"));
    test::write_file(run + "/c.keldat", "");
    test::write_file(run + "/notes.txt", "");
    test::write_file(run + "/X.KELHDR", header("bin"));
    test::write_file(run + "/kelhdr.old", "not xml <");

    // A relative -R of two components, then -H relative to the run directory's parent.
    const auto r = run_command("cd " + top.path() + " && " + kel + " -R runs/r1 -H r1/A.kelhdr");
    EXPECT_EQ(r.status, 0);
    // The final "-> Binary files" has no Processing line before it; it matches the bin header
    // named by -H.
    EXPECT_EQ(progress(r.out),
              "Processing: A.kelhdr\n-> Binary files\n"
              "Processing: a.kelhdr\n-> Ascii files\n"
              "Processing: b.kelhdr\n-> Ascii files\n"
              "Processing: kelhdr.old\n"
              "-> Binary files\n");
    EXPECT_NE(r.err.find(" at line 1\n"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kelhdr.old is not a trace header document; skipped\n"), std::string::npos);
}

// 0.kelhdr.bak sorts first and cannot be parsed; the output set must still be named from b's run
// id "real", and c must write into the same set.
TEST(KelCli, AnUnreadableFirstEntryDoesNotOpenTheOutputSet) {
    test::TempDir top;
    test::write_file(top / "run/0.kelhdr.bak", "not xml <");
    test::write_file(top / "run/b.kelhdr", header("bin", 1, "real"));
    test::write_file(top / "run/c.kelhdr", header("bin", 1, "real"));
    const auto r = run_command(kel + " -R " + (top / "run"));
    EXPECT_EQ(r.status, 0);
    const std::string script = test::script_text(test::read_file(top / "run/kel.real.sql"));
    EXPECT_EQ(script.rfind("USE KEL\n", 0), 0u) << script;
    // find equal to rfind means 'memory1' occurs at most once, so c adds no second import of that
    // part.
    EXPECT_EQ(script.find("'memory1'"), script.rfind("'memory1'"));  // c appends to b's files
    // Reading kel..sql must give empty text: no script is named from an empty run id.
    EXPECT_EQ(test::read_file(top / "run/kel..sql"), "");
}

// The first header stops before its run id, which makes the exit status 1, yet b must still open
// kel.real.sql with its memory1 import.
TEST(KelCli, AFirstSetWithoutRunIdDoesNotOpenTheOutputSet) {
    test::TempDir top;
    test::write_file(top / "run/0.kelhdr",
                     "<?xml version=\"1.0\"?>\n<kel>\n <version type=\"1\" />\n");
    test::write_file(top / "run/b.kelhdr", header("bin", 1, "real"));
    const auto r = run_command(kel + " -R " + (top / "run"));
    EXPECT_EQ(r.status, 1);
    const std::string script = test::script_text(test::read_file(top / "run/kel.real.sql"));
    EXPECT_EQ(script.rfind("USE KEL\n", 0), 0u) << script;
    EXPECT_NE(script.find("'memory1'"), std::string::npos) << script;
}

// A directory with no header files is not an error: status 0 and both streams empty.
TEST(KelCli, DirectoryRunWithoutHeaders) {
    test::TempDir top;
    test::write_file(top / "empty/notes.txt", "");
    const auto r = run_command(kel + " -R " + (top / "empty"));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
}

// The search restarts one character past each hit, so overlapping matches are counted: "aaa" holds
// "aa" twice.
std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Each mistake a user can make on the command line or with its files: one line on standard
// error that names the path and the reason, and status 1 at the end, never a silent success.
TEST(KelCli, MistakesAreReportedOnceAndEndWithStatus1) {
    // In blocked, the 18 category names of part 1 and the script name are directories, which gives
    // the 19 outputs the expected message counts.
    test::TempDir top;
    // A trace set whose output names are all taken by directories: nothing can be created.
    test::write_file(top / "blocked/b.kelhdr", header("bin", 1, "r"));
    for (const char* category :
         {"memory", "sbrk", "queryevents", "marker", "freemem", "arena", "arcs", "symbols",
          "flowdata", "flow", "process", "hashloc", "malid", "color", "queries", "runs",
          "objects", "functions"})
        std::filesystem::create_directories(top / "blocked/kel.r." + category + ".1.csv");
    std::filesystem::create_directories(top / "blocked/kel.r.sql");
    // Cut off before its run id.
    test::write_file(top / "cut.kelhdr",
                     "<?xml version=\"1.0\"?>\n<kel>\n <version type=\"1\" />\n"
                     " <filetype type=\"bin\" />\n");
    const std::string in_top = "cd " + top.path() + " && ";
    // Suffix that kel adds after a path when opening it fails because it does not exist.
    const std::string enoent = ": No such file or directory\n";
    const struct {
        const char* name;
        std::string cmd;
        // Each err_line must match a whole line exactly once; check_out is false where standard
        // output is not compared.
        std::string err_line;  // a whole line, exactly once on standard error
        std::string out;       // standard output, when checked
        bool check_out;
    } cases[] = {
        {"-R directory that does not exist", kel + " -R " + (top / "absent"),
         "kel: cannot open directory " + (top / "absent") + enoent, "", true},
        {"-R without a value", kel + " -R", "kel: option -R needs a value\n", kUsage, true},
        {"-H without a value", kel + " -d -H", "kel: option -H needs a value\n", kUsage, true},
        {"-sd without a value", kel + " -sd", "kel: option -sd needs a value\n", kUsage, true},
        {"-M with letters", kel + " -M abc -R " + top.path(),
         "kel: option -M needs a size such as 512M (digits, then G, M, K or nothing), not \"abc\"\n",
         "", true},
        {"-M negative", kel + " -M -5 -R " + top.path(),
         "kel: option -M needs a size such as 512M (digits, then G, M, K or nothing), not \"-5\"\n",
         "", true},
        {"-H header that does not exist", in_top + kel + " -H none.kelhdr",
         "header file ./none.kelhdr cannot be opened" + enoent, "", true},
        {"-H from the wrong directory", in_top + kel + " -H " KEL_TEST_DATA "/sample.kelhdr",
         " error opening ./sample/kel.4242.000.keldat'" + enoent, "", false},
        {"header cut off before its run id", in_top + kel + " -H cut.kelhdr",
         "run id \"\" of ./cut.kelhdr cannot name output files; trace set skipped\n", "", true},
        {"output that cannot be created", kel + " -R " + (top / "blocked"),
         "kel: 19 output files could not be written\n", "", false},
        {"log file that cannot be opened", "KVR_LOG_FILE=" + (top / "absent/log") + " " + kel,
         "SaaS initialization failed: cannot open the log file " + (top / "absent/log") + enoent,
         "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = run_command(c.cmd);
        EXPECT_EQ(r.status, 1);
        // Putting "\n" in front of both strings lets err_line match only at the start of a line,
        // including the first.
        EXPECT_EQ(count_of("\n" + r.err, "\n" + c.err_line), 1u) << r.err;
        if (c.check_out) {
            EXPECT_EQ(progress(r.out), c.out);
        }
    }

    // Nothing is named with an empty run id, and an unwritable directory is named once, not
    // once per file.
    for (const auto& e : std::filesystem::directory_iterator(top.path()))
        EXPECT_EQ(e.path().filename().string().rfind("kel..", 0), std::string::npos) << e.path();
    // The blocked set is run again so that its standard error can be counted: one "kel: cannot"
    // message and one mention of the blocked kel.r. path.
    const auto blocked = run_command(kel + " -R " + (top / "blocked"));
    EXPECT_EQ(count_of(blocked.err, "kel: cannot"), 1u) << blocked.err;
    EXPECT_EQ(count_of(blocked.err, top / "blocked/kel.r."), 1u) << blocked.err;
}

}  // namespace
}  // namespace kel
