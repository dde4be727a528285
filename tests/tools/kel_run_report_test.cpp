// kel-run --report and --db: the report of the run just traced, on standard output and as a page
// in the run directory. Both must be what kel-db report gives for the same trace sets, whichever
// way kel-run computed them; --report leaves nothing but the page beside the trace, --db the
// database too (or only in the file it names), and on a terminal the report shows kel -R's
// progress line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/terminal.h"
#include "support/test_util.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;

const std::string kel_run = KEL_RUN;
const std::string kel_db = KEL_DB;
const std::string kel = KEL_BINARY;
// Leaks in a thread, a fork and a child process: two trace sets, status 7, nothing on stdout.
const std::string leaky = LEAKY_C;
constexpr int kLeakyStatus = 7;

bool is_trace_file(const std::string& name) {
    for (const char* tail : {".kelhdr", ".keldat", ".kelscan"})
        if (name.size() > std::strlen(tail) && name.compare(name.size() - std::strlen(tail), std::string::npos, tail) == 0)
            return true;
    return false;
}

// What the run directory holds besides the trace, sorted.
std::vector<std::string> beside_trace(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir))
        if (!is_trace_file(e.path().filename())) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// The trace alone, copied to a run directory of the same name under `to` (headers name their
// data files from the run directory's parent).
std::string copy_trace(const std::string& run_dir, const std::string& to) {
    const std::string copy = to + "/" + fs::path(run_dir).filename().string();
    fs::create_directory(copy);
    for (const auto& e : fs::directory_iterator(run_dir))
        if (is_trace_file(e.path().filename())) fs::copy_file(e.path(), copy + "/" + e.path().filename().string());
    return copy;
}

TEST(KelRunReport, TextAndPageAreKelDbsReportOfTheTraceSets) {
    const struct {
        const char* name;
        std::string options;  // TOP: the parent of the run directory
        std::vector<std::string> beside;
        bool database_outside;
    } cases[] = {
        {"--report", "--report", {"report.html"}, false},
        {"--db", "--db", {"kel.db", "report.html"}, false},
        {"--db=FILE", "--db=TOP/runs.db", {"report.html"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir top, ref;
        std::string options = c.options;
        if (const auto at = options.find("TOP"); at != std::string::npos) options.replace(at, 3, top.path());
        const auto r = run_command(kel_run + " --dir " + top.path() + " --run r " + options + " " + leaky);
        ASSERT_EQ(r.status, kLeakyStatus) << r.err;
        const std::string run_dir = top / "r";
        EXPECT_EQ(beside_trace(run_dir), c.beside);
        EXPECT_EQ(fs::exists(top / "runs.db"), c.database_outside);
        EXPECT_NE(r.err.find("report page: " + run_dir + "/report.html"), std::string::npos) << r.err;

        // kel-db's report straight from a copy of the trace, described as kel-run describes it.
        const std::string copy = copy_trace(run_dir, ref.path());
        const auto text = run_command(kel_db + " report " + copy + " -T " + leaky);
        ASSERT_EQ(text.status, 0) << text.err;
        ASSERT_EQ(run_command(kel_db + " report " + copy + " -T " + leaky + " --html " + (ref / "page.html")).status, 0);
        EXPECT_EQ(text.out.rfind("Run r: kel_leaky_c \"" + leaky + "\"\n", 0), 0u) << text.out;
        EXPECT_EQ(r.out, text.out);
        EXPECT_EQ(read_file(run_dir + "/report.html"), read_file(ref / "page.html"));
    }
}

TEST(KelRunReport, ADatabaseOfOtherRunsGainsThisOneAndReportsItAlone) {
    TempDir top;
    const std::string db = top / "runs.db";
    for (const char* run : {"r", "s"}) {
        const auto r = run_command(kel_run + " --dir " + top.path() + " --run " + run + " --db=" + db + " " + leaky);
        ASSERT_EQ(r.status, kLeakyStatus) << r.err;
        EXPECT_EQ(r.out.rfind("Run " + std::string(run) + ": ", 0), 0u) << r.out;
        EXPECT_EQ(r.out.find("\nRun "), std::string::npos) << r.out;
    }
    const auto both = run_command(kel_db + " report " + db);
    ASSERT_EQ(both.status, 0) << both.err;
    EXPECT_NE(both.out.find("Run r: "), std::string::npos);
    EXPECT_NE(both.out.find("\nRun s: "), std::string::npos);
}

// A trace set the report cannot read: the step says so in one line that can be run again, leaves
// no page, and the program's status stands.
TEST(KelRunReport, AReportThatFailsLeavesNoPageAndKeepsTheProgramsStatus) {
    TempDir top;
    const std::string run_dir = top / "r";
    const auto r = run_command(kel_run + " --dir " + top.path() + " --run r --report sh -c 'printf \"<kel>junk\" >" +
                               run_dir + "/kel.999.kelhdr; exit 4'");
    EXPECT_EQ(r.status, 4) << r.err;
    EXPECT_NE(r.err.find("this step failed (status 1): "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(" --text --html " + run_dir + "/report.html\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(beside_trace(run_dir), std::vector<std::string>{});
}

// kel-db's line as the report replays the trace, drawn as kel -R draws its own for the same trace.
TEST(KelRunReport, OnATerminalTheReportShowsKelsProgressLine) {
    TempDir top, ref;
    const std::string out = top / "out";
    const TerminalOptions o{out.c_str(), nullptr, {{"KEL_PROGRESS", nullptr}, {"KEL_PROGRESS_FD", nullptr}}};
    const auto r = run_on_terminal({kel_run, "--dir", top.path(), "--run", "r", "--report", leaky}, o);
    ASSERT_EQ(r.status, kLeakyStatus) << r.terminal;
    const std::string copy = copy_trace(top / "r", ref.path());
    const auto plain = run_command(kel_db + " report " + copy + " -T " + leaky);
    ASSERT_EQ(plain.status, 0) << plain.err;
    EXPECT_EQ(read_file(out), plain.out);

    const auto replay = run_on_terminal({kel, "-R", copy}, {(ref / "kel.out").c_str(), nullptr, o.env});
    ASSERT_EQ(replay.status, 0) << replay.terminal;
    const auto first_line = [](const std::string& terminal, const char* tool) {
        std::smatch m;
        const std::regex drawn(std::string("\r") + tool + ": (set 1 of 2[^\r\x1b]*)\x1b\\[K");
        return std::regex_search(terminal, m, drawn) ? m[1].str() : std::string("(no line)");
    };
    EXPECT_EQ(first_line(r.terminal, "kel-db"), first_line(replay.terminal, "kel")) << r.terminal;
    EXPECT_NE(first_line(r.terminal, "kel-db"), "(no line)") << r.terminal;
    EXPECT_EQ(without_progress(r.terminal).find("kel-db: set"), std::string::npos) << r.terminal;
}

}  // namespace
}  // namespace kel::test
