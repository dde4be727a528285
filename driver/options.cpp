/*
 * Turns the command-line arguments into Options and a ScanResult telling main what to do.
 * scan_options walks the arguments in order and dispatches on each one's second character. Options
 * taking a value consume the next argument. The -M value is checked by split_limit_valid before
 * split_limit_of converts it, and a failed check returns the option and value for main's message.
 */
#include "driver/options.h"

#include <cstdint>
#include <string_view>

#include "tracefmt/header.h"

namespace kel {

// The number from kel_atoi is multiplied by 2^30, 2^20 or 2^10 for a G, M or K anywhere in the
// text, tested in that order, and then 2048 is taken off. A count of 512 with M gives 536870912 −
// 2048 = 536868864.
std::int64_t split_limit_of(const std::string& text) {
    std::int64_t v = kel_atoi(text.c_str());
    if (text.find('G') != std::string::npos)
        v *= std::int64_t{1} << 30;
    else if (text.find('M') != std::string::npos)
        v *= std::int64_t{1} << 20;
    else if (text.find('K') != std::string::npos)
        v *= std::int64_t{1} << 10;
    return v - 2048;
}

// Accepts one or more digits with a value up to INT32_MAX, then nothing or one uppercase G, M or
// K. "512M" passes, while "512m", "M", "" and "3000000000" fail.
bool split_limit_valid(const std::string& text) {
    std::size_t digits = 0;
    std::int64_t v = 0;
    // The count is read as an int: more would wrap around to another size.
    for (; digits < text.size() && text[digits] >= '0' && text[digits] <= '9'; ++digits) {
        v = v * 10 + (text[digits] - '0');
        if (v > INT32_MAX) return false;
    }
    const std::string_view suffix = std::string_view(text).substr(digits);
    return digits > 0 && (suffix.empty() || suffix == "G" || suffix == "M" || suffix == "K");
}

ScanResult scan_options(const std::vector<std::string>& args, Options& out) {
    const std::size_t n = args.size();
    for (std::size_t i = 0; i < n; ++i) {
        const std::string& a = args[i];
        // The first argument not starting with '-' stops the scan with usage and banner; the
        // arguments after it are not looked at.
        if (a.empty() || a[0] != '-') return ScanResult::usage_banner;
        const bool has_value = i + 1 < n;
        // A value-taking option at the end is a mistake: leaving the setting unchanged would
        // run without what the user asked for and report success.
        const auto missing = [&] {
            out.missing_option = a;
            return ScanResult::missing_value;
        };
        // Only the second character is checked, so "-Hx" acts as -H and a bare "-" falls to
        // default and shows usage.
        switch (a.size() > 1 ? a[1] : '\0') {
            case 'H':
                if (!has_value) return missing();
                out.header_file = args[++i];
                break;
            case 'R':
                if (!has_value) return missing();
                out.trace_dir = args[++i];
                break;
            case 'T':
                if (!has_value) return missing();
                out.description = args[++i];
                break;
            case 'M':
                if (!has_value) return missing();
                // The value is checked before i moves on, so a bad value leaves it unconsumed and
                // reports the option with it.
                if (!split_limit_valid(args[i + 1])) {
                    out.missing_option = a;
                    out.bad_value = args[i + 1];
                    return ScanResult::bad_value;
                }
                out.split_limit = split_limit_of(args[++i]);
                break;
            case 'E':
                if (!has_value) return missing();
                ++i;  // taken and not used
                break;
            case 'd':
                out.debug_level = 1;
                break;
            case 'D':
                out.debug_level = 2;
                break;
            case 's': {
                const char which = a.size() > 2 ? a[2] : '\0';
                // -s followed by anything but d or f is ignored and takes no value. For -sd and
                // -sf, only the value's first character is used.
                if (which != 'd' && which != 'f') break;
                if (!has_value) return missing();
                const std::string& v = args[++i];
                // An empty value would put NUL bytes between CSV columns; keep the separator.
                if (v.empty()) break;
                (which == 'd' ? out.field_separator : out.objfun_separator) = v[0];
                break;
            }
            case 'v':
            case 'V':
                // A version request returns at once, ignoring any arguments after it.
                return ScanResult::banner;
            default:
                return ScanResult::usage;
        }
    }
    return ScanResult::run;
}

}  // namespace kel
