// kel's complete output for small stored trace sets, byte for byte: every CSV file, the import
// script, standard output, standard error and the exit status. The sets (tests/golden/input)
// reach every record type, both file forms and byte orders, splits, separators, id releases and
// resets, duplicate and unknown addresses, and the three ways a damaged file ends a run.
//
// To accept a deliberate change of output: KEL_GOLDEN_UPDATE=1 TZ=UTC build/tests/driver/golden_tests
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/test_util.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;

const std::string kel = KEL_BINARY;
const std::string golden = KEL_GOLDEN_DIR;

struct Case {
    const char* name;
    const char* set;
    const char* args;
    // Standard output and standard error into one file: shows their order relative to each
    // other as on a terminal, where standard output goes out line by line.
    bool combined;
};

const Case kCases[] = {
    {"lb_default", "lb", "-R lb", false},
    {"lb_split", "lb", "-M 4K -sd , -sf @ -R lb", false},
    {"lb_debug1", "lb", "-d -R lb", true},
    {"as_default", "as", "-R as", false},
    {"as_debug2", "as", "-D -R as", true},
    {"be_default", "be", "-R be", false},
    {"il_default", "il", "-R il", false},
    {"il_combined", "il", "-R il", true},
    {"fl_default", "fl", "-R fl", false},
    {"nd_default", "nd", "-R nd", false},
};

bool updating() {
    const char* v = std::getenv("KEL_GOLDEN_UPDATE");
    return v && v[0] == '1';
}

// Paths of the scratch directory vary from run to run.
std::string normalised(std::string text, const std::string& dir) {
#ifdef _WIN32
    // Paths below it are shown in the system's form (C:\...\lb), as a Windows user reads them.
    for (std::size_t at; (at = text.find(dir + "\\")) != std::string::npos;)
        text.replace(at, dir.size() + 1, "@DIR@/");
#endif
    for (std::size_t at; (at = text.find(dir)) != std::string::npos;) text.replace(at, dir.size(), "@DIR@");
    return text;
}

std::vector<std::string> names_in(const std::string& dir) {
    std::vector<std::string> out;
    if (fs::is_directory(dir))
        for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

class Golden : public ::testing::TestWithParam<Case> {};

TEST_P(Golden, OutputIsUnchanged) {
    const Case& c = GetParam();
    TempDir tmp;
    fs::copy(golden + "/input/" + c.set, tmp / c.set, fs::copy_options::recursive);
    const std::vector<std::string> inputs = names_in(tmp / c.set);

    Process run;
    // As the expected output was first captured, standard output line buffered.
    if (updating() && c.combined) run.argv = {"/usr/bin/stdbuf", "-oL"};
    run.argv.push_back(kel);
    std::istringstream args(c.args);
    for (std::string a; args >> a;) run.argv.push_back(a);
    run.cwd = tmp.path();
    run.out = tmp / "out";
    if (!c.combined) run.err = tmp / "err";
    const int status = run_process(run);
    ASSERT_GE(status, 0);

    std::vector<std::pair<std::string, std::string>> got;  // name, content
    got.emplace_back("status", std::to_string(status) + "\n");
    got.emplace_back("stdout", normalised(read_file(tmp / "out"), tmp.path()));
    if (!c.combined) got.emplace_back("stderr", normalised(read_file(tmp / "err"), tmp.path()));
    for (const std::string& f : names_in(tmp / c.set))
        if (!std::binary_search(inputs.begin(), inputs.end(), f))
            got.emplace_back("files/" + f, normalised(read_file(tmp / c.set + "/" + f), tmp.path()));

    const std::string expect = golden + "/expect/" + c.name;
    if (updating()) {
        fs::remove_all(expect);
        for (const auto& [name, content] : got) write_file(expect + "/" + name, content);
        GTEST_SKIP() << "expected output written to " << expect;
    }

    std::vector<std::string> expected_files, got_files;
    for (const std::string& f : names_in(expect + "/files")) expected_files.push_back("files/" + f);
    for (const auto& g : got)
        if (g.first.rfind("files/", 0) == 0) got_files.push_back(g.first);
    EXPECT_EQ(got_files, expected_files);
    for (auto& [name, content] : got) {
        if (!fs::exists(expect + "/" + name)) continue;
#ifdef _WIN32
        // The import script alone is a text file for the system's tools: CR LF on Windows.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".sql") == 0) {
            std::string lf;
            for (std::size_t i = 0; i < content.size(); ++i) {
                if (content[i] == '\r' && i + 1 < content.size() && content[i + 1] == '\n') continue;
                if (content[i] == '\n' && (i == 0 || content[i - 1] != '\r'))
                    ADD_FAILURE() << name << ": a line ends in LF alone at byte " << i;
                lf += content[i];
            }
            content = lf;
        }
#endif
        EXPECT_EQ(content, read_file(expect + "/" + name)) << c.name << ": " << name;
    }
}

INSTANTIATE_TEST_SUITE_P(Sets, Golden, ::testing::ValuesIn(kCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace kel::test
