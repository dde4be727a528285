// The command line of kel: the option scan and the settings it fills. Pure: prints nothing and
// ends nothing, so every rule can be tested; main() acts on the result.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kel {

inline constexpr std::int64_t kDefaultSplitLimit = std::int64_t{1} << 30;

struct Options {
    std::optional<std::string> header_file;
    std::optional<std::string> trace_dir;
    std::string description = "change this to a meaningful description";
    std::int64_t split_limit = kDefaultSplitLimit;
    int debug_level = 0;
    char field_separator = ';';
    char objfun_separator = ';';
    // With ScanResult::missing_value: the option that came last without its value ("-R");
    // with ScanResult::bad_value: the option whose value is not understood ("-M").
    std::string missing_option;
    // With ScanResult::bad_value: that value.
    std::string bad_value;
};

enum class ScanResult {
    run,            // process what the options name
    usage,          // print the usage text, exit 0
    usage_banner,   // a non-option argument: usage, then banner, exit 0
    banner,         // -v / -V: banner, exit 0
    missing_value,  // an option that takes a value came last: usage, exit 1
    bad_value,      // a value that cannot be meant (-M abc): one line, exit 1
};

ScanResult scan_options(const std::vector<std::string>& args, Options& out);

// -M value: leading decimal digits (atoi), times 2^30, 2^20 or 2^10 for a 'G', 'M' or 'K'
// anywhere in the text, minus 2048, in 64-bit arithmetic.
std::int64_t split_limit_of(const std::string& text);
// A -M value means a size: decimal digits (at most INT32_MAX) and one G, M or K or nothing
// after them.
bool split_limit_valid(const std::string& text);

}  // namespace kel
