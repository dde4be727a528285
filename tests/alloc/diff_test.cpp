// The allocator against the plain model of its free list: the same seeded programs run in both
// builds must leave the same state at every checkpoint. KEL_ALLOC_DIFF_SEEDS and
// KEL_ALLOC_DIFF_STEPS raise the number of seeds and the steps per seed for a long run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <process.h>
// On Windows, getpid is mapped to _getpid so that LogDir can name its directory after the process
// id on both platforms.
#define getpid _getpid
#else
#include <unistd.h>
#endif

#include "support/process.h"

namespace {

namespace fs = std::filesystem;

// Both programs get this as their third argument. The test expects one output line per full or
// partial interval of steps: 20000 steps at 300 give 66 full intervals and a partial one of 200,
// so 67 lines.
constexpr unsigned long kInterval = 300;

// Reads an unsigned decimal number from the environment. An unset or empty variable gives the
// fallback, and text with no leading digits gives 0, as strtoul does.
unsigned long setting(const char* name, unsigned long fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

// lines holds the child's standard output split at each '\n', and status holds whatever
// run_process returned.
struct Output {
    std::vector<std::string> lines;
    int status = -1;
};

// The builds write their memory-report logs here; they are not compared, so each run's are
// removed with the directory.
struct LogDir {
    // The process id together with a per-process counter gives each LogDir its own directory, so
    // the two builds run by one call, and the reruns done by first_difference, never share logs.
    fs::path path = fs::temp_directory_path() /
                    ("kel_alloc_diff." + std::to_string(getpid()) + "." + std::to_string(next++));
    LogDir() { fs::create_directories(path); }
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    ~LogDir() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
    // The counter is an inline static so that it can be defined in the struct. The default member
    // initializer above increments it, so each LogDir takes the next number.
    static inline unsigned long next = 0;
};

// KEL_TRACE and M_ENTRY_ADD_LOC are removed from the inherited environment, so only the locations
// flag decides whether M_ENTRY_ADD_LOC is set. Output goes to files inside dir and is read back
// before dir is removed on return.
Output run(const char* program, bool locations, unsigned long seed, unsigned long steps,
           long shown = -1) {
    const LogDir dir;
    const fs::path& logs = dir.path;
    kel::test::Process p;
    p.argv = {program, std::to_string(seed), std::to_string(steps), std::to_string(kInterval)};
    // A negative shown value leaves the fifth argument out; first_difference passes the index of a
    // checkpoint here.
    if (shown >= 0) p.argv.push_back(std::to_string(shown));
    p.unset = {"KEL_TRACE", "M_ENTRY_ADD_LOC"};
    p.env = {"KVR_LOG=" + logs.string()};
    if (locations) p.env.push_back("M_ENTRY_ADD_LOC=1");
    p.out = (logs / "stdout").string();
    p.err = (logs / "stderr").string();
    Output r;
    r.status = kel::test::run_process(p);
    std::FILE* out = std::fopen(p.out.c_str(), "rb");
    // If standard output cannot be opened, the status is still returned, with no lines.
    if (!out) return r;
    std::string line;
    // The file is read byte by byte in binary mode, so a '\r' stays part of its line; only '\n'
    // splits lines.
    for (int c; (c = std::fgetc(out)) != EOF;) {
        if (c != '\n') {
            line += static_cast<char>(c);
            continue;
        }
        r.lines.push_back(line);
        line.clear();
    }
    // A last line with no newline after it is still kept.
    if (!line.empty()) r.lines.push_back(line);
    std::fclose(out);
    return r;
}

// Where two runs part: the first differing checkpoint, shown in full from both builds.
std::string first_difference(bool locations, unsigned long seed, unsigned long steps, long at) {
    // Both builds are run again with the failing index as the extra argument, and their outputs
    // are walked together. The shorter one shows "(nothing)" past its end.
    const Output fast = run(KEL_ALLOC_DIFF_FAST, locations, seed, steps, at);
    const Output model = run(KEL_ALLOC_DIFF_MODEL, locations, seed, steps, at);
    for (std::size_t i = 0; i < fast.lines.size() || i < model.lines.size(); ++i) {
        const std::string a = i < fast.lines.size() ? fast.lines[i] : "(nothing)";
        const std::string b = i < model.lines.size() ? model.lines[i] : "(nothing)";
        if (a != b)
            return "line " + std::to_string(i) + "\n  allocator: " + a + "\n  model:     " + b;
    }
    return "the full dumps agree";
}

TEST(AllocDiff, SeededProgramsLeaveTheSameStateAsTheModel) {
    // The defaults, 3 seeds of 20000 steps, give 6 pairs of runs, because each seed runs both with
    // and without locations.
    const unsigned long seeds = setting("KEL_ALLOC_DIFF_SEEDS", 3);
    const unsigned long steps = setting("KEL_ALLOC_DIFF_STEPS", 20000);
    unsigned long total = 0;
    for (unsigned long seed = 1; seed <= seeds; ++seed) {
        for (const bool locations : {false, true}) {
            SCOPED_TRACE("seed " + std::to_string(seed) +
                         (locations ? " with M_ENTRY_ADD_LOC" : " without M_ENTRY_ADD_LOC"));
            const Output fast = run(KEL_ALLOC_DIFF_FAST, locations, seed, steps);
            const Output model = run(KEL_ALLOC_DIFF_MODEL, locations, seed, steps);
            // The model's status is checked first. On a failure, the last line each build printed
            // is shown as the reason.
            ASSERT_EQ(model.status, 0) << (model.lines.empty() ? "" : model.lines.back());
            ASSERT_EQ(fast.status, 0) << (fast.lines.empty() ? "" : fast.lines.back());
            ASSERT_EQ(fast.lines.size(), steps / kInterval + (steps % kInterval ? 1 : 0));
            // Only the first mismatch is reported, since ASSERT_EQ stops the test there;
            // first_difference then runs both builds a second time.
            for (std::size_t i = 0; i < fast.lines.size(); ++i)
                ASSERT_EQ(fast.lines[i], model.lines[i])
                    << first_difference(locations, seed, steps, static_cast<long>(i));
            // total counts the steps of each pair once. With the defaults it reaches 3 × 2 × 20000
            // = 120000.
            total += steps;
        }
    }
    // This summary goes straight to standard output, outside gtest's own report.
    std::printf("%lu steps compared over %lu seeds\n", total, seeds);
}

}  // namespace
