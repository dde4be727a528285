// kel's progress line on a terminal: run under a pseudo-terminal of its own, kel must show the
// line and its summary, write the same files as without a terminal, and keep every message
// intact once the line's bytes are taken out. Off the terminal, or with KEL_PROGRESS=0, not one
// byte may differ from a run without a terminal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "support/terminal.h"
#include "support/test_util.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;

const std::string kel = KEL_BINARY;
const std::string kelwrite = KELWRITE_BINARY;

// kel -R run on a terminal; progress and progress_fd: KEL_PROGRESS and KEL_PROGRESS_FD, null for
// unset.
TerminalRun run_kel(const std::string& run, const char* err_path, const char* progress,
                    const char* progress_fd = nullptr, const char* out_path = nullptr) {
    return run_on_terminal({kel, "-R", run},
                           {out_path, err_path, {{"KEL_PROGRESS", progress}, {"KEL_PROGRESS_FD", progress_fd}}});
}

// Every CSV file and the import script of the run directory, by name.
std::map<std::string, std::string> outputs(const std::string& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto ext = e.path().extension();
        if (ext == ".csv" || ext == ".sql") out[e.path().filename().string()] = read_file(e.path().string());
    }
    return out;
}

class Progress : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // Two processes of one run, each over several data files: the line has sets and files
        // to go through.
        for (const char* seed : {"1", "2"}) {
            const std::string cmd = "KEL_TRACE='1," + dir_->path() + ",256,,big' " + kelwrite +
                                    " --synthetic 12000 --seed " + seed;
            ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        }
        run_ = dir_->path() + "/big";
        const auto plain = run_command(kel + " -R " + run_);
        ASSERT_EQ(plain.status, 0) << plain.err;
        plain_out_ = new std::string(plain.out);
        plain_err_ = new std::string(plain.err);
        // Both streams into one file keep their order against each other, as on a terminal.
        TempDir io;
        ASSERT_EQ(std::system((kel + " -R " + run_ + " >" + (io / "all") + " 2>&1").c_str()), 0);
        plain_all_ = new std::string(read_file(io / "all"));
        plain_files_ = new std::map<std::string, std::string>(outputs(run_));
        ASSERT_GE(plain_files_->size(), 10u);
    }
    static void TearDownTestSuite() {
        delete plain_files_;
        delete plain_all_;
        delete plain_err_;
        delete plain_out_;
        delete dir_;
    }

    static TempDir* dir_;
    static std::string run_;
    static std::string *plain_out_, *plain_err_, *plain_all_;
    static std::map<std::string, std::string>* plain_files_;
};

TempDir* Progress::dir_ = nullptr;
std::string Progress::run_;
std::string *Progress::plain_out_ = nullptr, *Progress::plain_err_ = nullptr,
            *Progress::plain_all_ = nullptr;
std::map<std::string, std::string>* Progress::plain_files_ = nullptr;

TEST_F(Progress, OnATerminalTheLineShowsAndMessagesAndFilesStayTheSame) {
    const auto r = run_kel(run_, nullptr, nullptr);
    ASSERT_EQ(r.status, 0) << r.terminal;

    for (const char* part : {"\rkel: set 1 of 2", "\rkel: set 2 of 2", "%"})
        EXPECT_NE(r.terminal.find(part), std::string::npos) << part;
    EXPECT_EQ(outputs(run_), *plain_files_);

    // Taken out, the line leaves the messages in their order, then the summary.
    const std::string rest = without_progress(r.terminal);
    ASSERT_EQ(rest.compare(0, plain_all_->size(), *plain_all_), 0) << rest;
    const std::string summary = rest.substr(plain_all_->size());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(summary, m,
                                 std::regex("kel: 2 sets, ([0-9]+) records, ([0-9]+) rows written, "
                                            "[0-9]+\\.[0-9] s\n")))
        << summary;
    EXPECT_GE(std::stoull(m[1]), 24000u);
    // A row is one line, except in the two categories whose texts keep their line breaks.
    std::uint64_t single = 0, multi = 0;
    for (const auto& [name, text] : *plain_files_) {
        if (!name.ends_with(".csv")) continue;
        const auto lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
        const bool keeps_breaks = name.find(".flowdata.") != std::string::npos ||
                                  name.find(".queries.") != std::string::npos;
        (keeps_breaks ? multi : single) += lines;
    }
    EXPECT_GT(std::stoull(m[2]), single);
    EXPECT_LE(std::stoull(m[2]), single + multi);
    // Nothing is written beside a drawn line: what follows it is a redraw or a clear.
    const std::regex drawn("\rkel: set[^\r\n]*\x1b\\[K");
    for (auto it = std::sregex_iterator(r.terminal.begin(), r.terminal.end(), drawn);
         it != std::sregex_iterator(); ++it) {
        const auto after = static_cast<std::size_t>(it->position() + it->length());
        ASSERT_LT(after, r.terminal.size());
        EXPECT_EQ(r.terminal[after], '\r') << r.terminal.substr(after, 40);
    }
}

TEST_F(Progress, OffTheTerminalOrTurnedOffNothingChanges) {
    struct Case {
        const char* name;
        bool err_to_file;
        const char* progress;
        const char* progress_fd;
    };
    for (const Case& c : {Case{"standard error redirected", true, nullptr, nullptr},
                          Case{"standard error redirected, KEL_PROGRESS=1", true, "1", nullptr},
                          Case{"KEL_PROGRESS_FD names a closed descriptor", true, nullptr, "9"},
                          Case{"KEL_PROGRESS_FD is no number", true, nullptr, "2x"},
                          Case{"KEL_PROGRESS=0", false, "0", nullptr},
                          Case{"KEL_PROGRESS=0 beats KEL_PROGRESS_FD", false, "0", "0"}}) {
        SCOPED_TRACE(c.name);
        TempDir io;
        const std::string err_path = io / "err";
        const auto r = run_kel(run_, c.err_to_file ? err_path.c_str() : nullptr, c.progress, c.progress_fd);
        ASSERT_EQ(r.status, 0) << r.terminal;
        if (c.err_to_file) {
            EXPECT_EQ(r.terminal, *plain_out_);
            EXPECT_EQ(read_file(err_path), *plain_err_);
        } else {
            EXPECT_EQ(r.terminal, *plain_all_);
        }
        EXPECT_EQ(outputs(run_), *plain_files_);
    }
}

TEST_F(Progress, WithMessagesInFilesTheLineGoesToTheDescriptorNamed) {
    // As a wrapper runs kel: messages into its log, the line on its terminal (here standard
    // input, the one descriptor left on the terminal).
    TempDir io;
    const std::string out_path = io / "out", err_path = io / "err";
    const auto r = run_kel(run_, err_path.c_str(), nullptr, "0", out_path.c_str());
    ASSERT_EQ(r.status, 0) << r.terminal;
    EXPECT_EQ(read_file(out_path), *plain_out_);
    EXPECT_EQ(read_file(err_path), *plain_err_);
    EXPECT_EQ(outputs(run_), *plain_files_);
    EXPECT_NE(r.terminal.find("\rkel: set 2 of 2"), std::string::npos) << r.terminal;
    const std::string rest = without_progress(r.terminal);
    EXPECT_TRUE(std::regex_match(rest, std::regex("kel: 2 sets, [0-9]+ records, [0-9]+ rows written, [0-9.]+ s\n")))
        << rest;
}

}  // namespace
}  // namespace kel::test
