/*
 * Drives scan_options directly with argument vectors and checks the returned ScanResult together
 * with every field it fills in Options. Each case starts from a fresh Options, so the expected
 * values also show the defaults: no header or directory, debug level 0, ';' for both separators, a
 * split limit of 1073741824 and the stock description. For a missing value the option left without
 * one is recorded, and for a bad -M size the option and its text are recorded. A death test then
 * checks that kel_terminate_handler, once installed, turns std::terminate into exit code 3 with
 * its message.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/options.h"
#include "driver/run.h"

namespace kel {
namespace {

TEST(ScanOptions, Rules) {
    using A = std::vector<std::string>;
    // Scanning goes left to right and a later value or level replaces an earlier one. The argument
    // after -H, -R, -T, -E, -sd or -sf is taken unchanged even when it starts with '-'. Letters
    // after the option's own letters are ignored, so "-Hx" acts as -H and "-sfx @@" sets '@' from
    // the first character. An empty -sd keeps ';', "-sx" is skipped on its own, and -V or an
    // unknown option ends the scan before later arguments.
    const struct {
        const char* name;
        A args;
        ScanResult result;
        std::string header, dir;
        int debug;
        char fsep, osep;
        // Without -M the limit stays 1073741824. With -M it is the size minus 2048, stored in 64
        // bits: 1G gives 1073741824 − 2048 = 1073739776, 2K gives 2048 − 2048 = 0, 500 gives −1548
        // and 0 gives −2048.
        std::int64_t split;
        // Default member initializer, so only the last case has to spell out a description.
        std::string description = "change this to a meaningful description";
    } cases[] = {
        {"nothing", A{}, ScanResult::run, "", "", 0, ';', ';', 1073741824},
        {"non-option first", A{"trace.kelhdr", "-v"}, ScanResult::usage_banner, "", "", 0, ';', ';',
         1073741824},
        {"non-option later", A{"-d", "x"}, ScanResult::usage_banner, "", "", 1, ';', ';', 1073741824},
        {"later level wins", A{"-d", "-D"}, ScanResult::run, "", "", 2, ';', ';', 1073741824},
        {"later level wins again", A{"-D", "-d"}, ScanResult::run, "", "", 1, ';', ';', 1073741824},
        {"value taken unchanged", A{"-H", "-d"}, ScanResult::run, "-d", "", 0, ';', ';', 1073741824},
        {"rest of the option ignored", A{"-Hx", "h", "-Rzz", "r"}, ScanResult::run, "h", "r", 0, ';',
         ';', 1073741824},
        {"later value wins", A{"-H", "a", "-H", "b"}, ScanResult::run, "b", "", 0, ';', ';',
         1073741824},
        {"-T last", A{"-T"}, ScanResult::missing_value, "", "", 0, ';', ';', 1073741824},
        {"-H last", A{"-d", "-H"}, ScanResult::missing_value, "", "", 1, ';', ';', 1073741824},
        {"-R last", A{"-H", "h", "-R"}, ScanResult::missing_value, "h", "", 0, ';', ';', 1073741824},
        {"-M last", A{"-M"}, ScanResult::missing_value, "", "", 0, ';', ';', 1073741824},
        {"separators", A{"-sd", ",", "-sfx", "@@"}, ScanResult::run, "", "", 0, ',', '@', 1073741824},
        {"-sd last", A{"-sd"}, ScanResult::missing_value, "", "", 0, ';', ';', 1073741824},
        {"-sf last", A{"-sd", ",", "-sf"}, ScanResult::missing_value, "", "", 0, ',', ';',
         1073741824},
        {"-sd empty keeps the separator", A{"-sd", ""}, ScanResult::run, "", "", 0, ';', ';',
         1073741824},
        {"-s without d or f skipped alone", A{"-sx", "-d"}, ScanResult::run, "", "", 1, ';', ';',
         1073741824},
        {"lone -s", A{"-s", "-D"}, ScanResult::run, "", "", 2, ';', ';', 1073741824},
        {"-M 1G", A{"-M", "1G"}, ScanResult::run, "", "", 0, ';', ';', 1073739776},
        {"-M 3G in 64 bits", A{"-M", "3G"}, ScanResult::run, "", "", 0, ';', ';', 3221223424},
        {"-M 2K", A{"-M", "2K"}, ScanResult::run, "", "", 0, ';', ';', 0},
        {"-M 500", A{"-M", "500"}, ScanResult::run, "", "", 0, ';', ';', -1548},
        {"-M 5000M", A{"-M", "5000M"}, ScanResult::run, "", "", 0, ';', ';', 5242877952},
        {"-M 0", A{"-M", "0"}, ScanResult::run, "", "", 0, ';', ';', -2048},
        {"-M largest count", A{"-M", "2147483647K"}, ScanResult::run, "", "", 0, ';', ';',
         2199023252480},
        // Values that cannot mean a size stop the run instead of splitting at a guess.
        {"-M letters", A{"-M", "abc", "-d"}, ScanResult::bad_value, "", "", 0, ';', ';', 1073741824},
        {"-M negative", A{"-M", "-5"}, ScanResult::bad_value, "", "", 0, ';', ';', 1073741824},
        {"-M two suffixes", A{"-M", "1MG"}, ScanResult::bad_value, "", "", 0, ';', ';', 1073741824},
        {"-M lower case suffix", A{"-M", "4k"}, ScanResult::bad_value, "", "", 0, ';', ';', 1073741824},
        {"-M suffix alone", A{"-M", "G"}, ScanResult::bad_value, "", "", 0, ';', ';', 1073741824},
        {"-M empty", A{"-M", ""}, ScanResult::bad_value, "", "", 0, ';', ';', 1073741824},
        {"-M count beyond an int", A{"-M", "2147483648"}, ScanResult::bad_value, "", "", 0, ';', ';',
         1073741824},
        {"-E with value", A{"-E", "err.txt", "-d"}, ScanResult::run, "", "", 1, ';', ';', 1073741824},
        {"-E last", A{"-d", "-E"}, ScanResult::missing_value, "", "", 1, ';', ';', 1073741824},
        {"banner stops the scan", A{"-V", "-E"}, ScanResult::banner, "", "", 0, ';', ';', 1073741824},
        {"unknown option", A{"-q", "-E"}, ScanResult::usage, "", "", 0, ';', ';', 1073741824},
        {"lone dash", A{"-"}, ScanResult::usage, "", "", 0, ';', ';', 1073741824},
        {"description", A{"-T", "nightly run"}, ScanResult::run, "", "", 0, ';', ';', 1073741824,
         "nightly run"},
    };
    // Fresh Options per case, so no value set by one case leaks into the next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Options o;
        EXPECT_EQ(scan_options(c.args, o), c.result);
        EXPECT_EQ(o.header_file.value_or(""), c.header);
        EXPECT_EQ(o.trace_dir.value_or(""), c.dir);
        EXPECT_EQ(o.debug_level, c.debug);
        EXPECT_EQ(o.field_separator, c.fsep);
        EXPECT_EQ(o.objfun_separator, c.osep);
        EXPECT_EQ(o.split_limit, c.split);
        EXPECT_EQ(o.description, c.description);
        // For missing_value the option left without a value is always the last argument; a bad -M
        // value names "-M".
        EXPECT_EQ(o.missing_option, c.result == ScanResult::missing_value ? c.args.back()
                                    : c.result == ScanResult::bad_value   ? std::string("-M")
                                                                          : std::string());
        // args[1] is the rejected text because every bad_value case puts -M first.
        EXPECT_EQ(o.bad_value, c.result == ScanResult::bad_value ? c.args[1] : std::string());
    }
}

// EXPECT_EXIT runs the block in a child process, so calling std::terminate does not end the test
// binary; the last argument is a pattern matched against the child's standard error.
TEST(TerminateHandlerDeathTest, UncaughtExceptionEndsWithStatus3) {
    EXPECT_EXIT(
        {
            std::set_terminate(kel_terminate_handler);
            std::terminate();
        },
        ::testing::ExitedWithCode(3), "Some error occurred: debug and break at kel_terminate_handler");
}

}  // namespace
}  // namespace kel
