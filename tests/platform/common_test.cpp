// The portable part of the platform layer: what both systems' backends rely on.
#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/backend.h"
#include "platform/platform.h"

namespace {

using kel::platform::backend::format_v_own_pointers;

// Fills cap+1 bytes with '#' and passes null when cap is 0, so any write beyond cap shows in the
// last byte. Returns the count, then ':', then the text.
std::string own(std::size_t cap, const char* format, ...) {
    std::vector<char> out(cap + 1, '#');
    std::va_list args;
    va_start(args, format);
    const int n = format_v_own_pointers(cap ? out.data() : nullptr, cap, format, args);
    va_end(args);
    EXPECT_EQ(out[cap], '#') << "wrote past its room";
    std::string text = cap ? std::string(out.data()) : std::string();
    return std::to_string(n) + ":" + text;
}

// The same call to vsnprintf, as the reference output for own.
std::string library(std::size_t cap, const char* format, ...) {
    std::vector<char> out(cap + 1, '#');
    std::va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(cap ? out.data() : nullptr, cap, format, args);
    va_end(args);
    std::string text = cap ? std::string(out.data()) : std::string();
    return std::to_string(n) + ":" + text;
}

// Every conversion but %p is the C library's, also when the text is cut.
TEST(OwnPointerFormat, OtherConversionsAreTheLibrarysWholeAndCut) {
    // A cap of 0 writes nothing, 1 leaves room only for the terminator, 7 cuts inside the text and
    // 200 holds all of it.
    for (const std::size_t cap : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{200}}) {
        SCOPED_TRACE(cap);
        EXPECT_EQ(own(cap, "plain text"), library(cap, "plain text"));
        EXPECT_EQ(own(cap, "%d|%5i|%-4d|%+d|%ld|%lld", -3, 42, 7, 9, -1L, -123456789012LL),
                  library(cap, "%d|%5i|%-4d|%+d|%ld|%lld", -3, 42, 7, 9, -1L, -123456789012LL));
        EXPECT_EQ(own(cap, "%u %x %#X %o %zu %llu", 3u, 255u, 255u, 8u, std::size_t{1} << 40,
                      18446744073709551615ULL),
                  library(cap, "%u %x %#X %o %zu %llu", 3u, 255u, 255u, 8u, std::size_t{1} << 40,
                          18446744073709551615ULL));
        EXPECT_EQ(own(cap, "%*d|%-*s|%.*s|%*.*f", 6, 1, 5, "ab", 2, "xyz", 9, 3, 3.14159),
                  library(cap, "%*d|%-*s|%.*s|%*.*f", 6, 1, 5, "ab", 2, "xyz", 9, 3, 3.14159));
        EXPECT_EQ(own(cap, "%g %e %c %s %% %08.2f", 0.5, 1e10, 'q', "s", -2.5),
                  library(cap, "%g %e %c %s %% %08.2f", 0.5, 1e10, 'q', "s", -2.5));
    }
}

// %p is lowercase hex with 0x, or (nil) for null, and honours width and the - flag.
TEST(OwnPointerFormat, PointersAreLowerCaseHexOrNil) {
    const void* p = reinterpret_cast<const void*>(std::uintptr_t{0xABCDEF12});
    const struct {
        const char* format;
        const void* value;
        const char* expected;
    } cases[] = {
        {"%p", p, "10:0xabcdef12"},
        {"%p", nullptr, "5:(nil)"},
        {"[%12p]", p, "14:[  0xabcdef12]"},
        {"[%-7p]", nullptr, "9:[(nil)  ]"},
        {"at %p.", p, "14:at 0xabcdef12."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(own(64, c.format, c.value), c.expected);
    }
    // Cut like any other text: the length it would have had, a terminated prefix.
    EXPECT_EQ(own(5, "%p", p), "10:0xab");
    // The width 8 comes from the argument: three blanks, then the five characters of (nil).
    EXPECT_EQ(own(64, "%*p|%s", 8, nullptr, "end"), "12:   (nil)|end");
}

// A bare name gives "." and the root stays "/". Only on Windows is the backslash a separator, and
// a drive keeps its prefix.
TEST(PortablePaths, ParentOfAPath) {
    using kel::platform::backend::parent_of;
    const struct {
        const char* path;
        const char* parent;
    } cases[] = {
        {"name", "."},
        {"/name", "/"},
        {"/a/b/c", "/a/b"},
        {"a/b", "a"},
#ifdef _WIN32
        {"C:\\x\\y", "C:\\x"},
        {"C:\\x", "C:\\"},
        {"C:x", "C:."},
        {"a\\b/c", "a\\b"},
#else
        {"a\\b", "."},
#endif
    };
    for (const auto& c : cases) EXPECT_EQ(parent_of(c.path), c.parent) << c.path;
}

// "_x" sorts before "a", so letters are compared in lower case ('_' 0x5F < 'a' 0x61). Equal names
// then sort by byte, putting "A.kelhdr" first. Bytes above 0x7F sort after all ASCII.
TEST(PortablePaths, NamesSortWithoutCaseThenByByte) {
    std::vector<std::string> names = {"b", "B", "a.kelhdr", "A.kelhdr", "_x", "Z", "a", "\xc3\xa9"};
    kel::platform::backend::sort_names(names);
    EXPECT_EQ(names, (std::vector<std::string>{"_x", "a", "A.kelhdr", "a.kelhdr", "B", "b", "Z",
                                               "\xc3\xa9"}))
        << "case is ignored for ASCII letters only";
}

}  // namespace
