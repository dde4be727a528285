/*
 * Tests FieldReader, which reads numbers, strings and locations from a byte buffer in one of three
 * trace forms: little-endian binary, big-endian binary or ascii text. Each test builds a Fixture,
 * which sets the form and points the reader at the fixture's own copy of the bytes. It then reads
 * one field and checks the value, how far the cursor moved from the buffer's start and the overrun
 * flag. The reader writes into a variable that the caller seeds. A read that takes nothing
 * therefore returns the seed, 77, which tells a read field apart from a skipped or exhausted one.
 */
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "tracefmt/fields.h"
#include "tracefmt/header.h"

namespace kel {
namespace {

// The three forms a reader can be installed for: install's first argument means binary (anything
// but ascii), and its second means little-endian (only le).
enum class Set { le, be, ascii };
// Which typed read to call: 64-bit signed, 32-bit unsigned or 32-bit signed. Each one seeds its
// variable with start, cast to its own type.
enum class Reader { number, uint, int32 };

// Reader over a copy of the bytes, so a read past them is caught by the sanitizers.
struct Fixture {
    explicit Fixture(Set set, std::string data) : bytes(std::move(data)) {
        r.install(set != Set::ascii, set == Set::le);
        r.set_buffer(bytes.data(), bytes.data() + bytes.size());
    }
    // start seeds the variable the reader writes into, so a field that reads nothing returns it
    // unchanged: 77, unless a case passes another value.
    std::int64_t read(Reader how, int width, std::int64_t start = 77) {
        switch (how) {
            case Reader::number: {
                std::int64_t v = start;
                return r.read_number(width, v);
            }
            case Reader::uint: {
                std::uint32_t v = static_cast<std::uint32_t>(start);
                return r.read_uint(width, v);
            }
            case Reader::int32: {
                std::int32_t v = static_cast<std::int32_t>(start);
                return r.read_int(width, v);
            }
        }
        // Reached only with a Reader value outside the three enumerators.
        return 0;
    }
    // Counts the bytes consumed from the buffer's start; skipped and odd-width fields still move
    // it.
    std::size_t offset() const { return static_cast<std::size_t>(r.cursor() - r.begin()); }
    std::string bytes;
    FieldReader r;
};

// Worked numbers: the LE bytes FE FF give 0xFFFE, which is -2 signed and 65534 unsigned, while a
// single byte FE is 254 with no sign extension, even through the int reader. In ascii a blank is
// skipped and the prefix picks the base, so 0x1A is 26 and 017 is 15. Values out of range saturate
// at the target type's bounds, except a hex pointer, whose bits 0xffffffffffff0000 read as -65536.
TEST(FieldReader, NumbersByWidthAndSet) {
    const struct {
        const char* name;
        Set set;
        std::string data;
        Reader how;
        int width;
        std::int64_t value;
        std::size_t cursor;
    } cases[] = {
        {"LE 16 signed", Set::le, "\xFE\xFF", Reader::number, 2, -2, 2},
        {"LE 16 unsigned", Set::le, "\xFE\xFF", Reader::uint, 2, 65534, 2},
        {"LE 16 int", Set::le, "\xFE\xFF", Reader::int32, 2, -2, 2},
        {"LE byte", Set::le, "\xFE", Reader::int32, 1, 254, 1},
        {"BE 32", Set::be, std::string("\0\0\1\0", 4), Reader::number, 4, 256, 4},
        {"LE 32 sign extended", Set::le, "\xFF\xFF\xFF\xFF", Reader::number, 4, -1, 4},
        {"LE 32 unsigned", Set::le, "\xFF\xFF\xFF\xFF", Reader::uint, 4, 4294967295, 4},
        {"LE 32 int", Set::le, "\xFE\xFF\xFF\xFF", Reader::int32, 4, -2, 4},
        {"BE 32 int", Set::be, "\xFF\xFF\xFF\xFE", Reader::int32, 4, -2, 4},
        {"BE 32 unsigned", Set::be, "\xFF\xFF\xFF\xFE", Reader::uint, 4, 4294967294, 4},
        {"LE 64", Set::le, std::string("\1\0\0\0\0\0\0\x80", 8), Reader::number, 8,
         static_cast<std::int64_t>(0x8000000000000001ull), 8},
        {"BE 64", Set::be, std::string("\0\0\0\0\0\0\1\2", 8), Reader::number, 8, 258, 8},
        {"uint ignores width 8 but skips it", Set::le, "12345678", Reader::uint, 8, 77, 8},
        {"odd width reads nothing, moves", Set::le, "abc", Reader::number, 3, 77, 3},
        {"undescribed field neither reads nor moves", Set::le, "abcd", Reader::number,
         kUndescribedWidth, 77, 0},
        {"ascii hex", Set::ascii, " 0x1A", Reader::number, 0, 26, 5},
        {"ascii octal", Set::ascii, " 017", Reader::number, 0, 15, 4},
        {"ascii negative", Set::ascii, " -5", Reader::number, 0, -5, 3},
        {"ascii nil", Set::ascii, " (nil) 12", Reader::number, 0, 0, 6},
        {"ascii 0x without hex digit is 0", Set::ascii, " 0xg", Reader::number, 0, 0, 2},
        {"ascii unsigned wraps a minus", Set::ascii, " -1 ", Reader::uint, 0, 4294967295, 3},
        {"ascii unsigned saturates", Set::ascii, " 99999999999 ", Reader::uint, 0, 4294967295, 12},
        {"ascii int saturates", Set::ascii, " -99999999999 ", Reader::int32, 0, INT_MIN, 13},
        {"ascii 64 saturates", Set::ascii, " 99999999999999999999999 ", Reader::number, 0,
         INT64_MAX, 24},
        {"ascii pointer above the signed range keeps its bits", Set::ascii,
         " 0xffffffffffff0000 ", Reader::number, 0, -65536, 19},
        {"ascii negative saturates", Set::ascii, " -99999999999999999999999 ", Reader::number, 0,
         INT64_MIN, 25},
    };
    // Every case must leave overrun false: a skipped, odd-width or undescribed field is not an
    // overrun.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.set, c.data);
        EXPECT_EQ(f.read(c.how, c.width), c.value);
        EXPECT_EQ(f.offset(), c.cursor);
        EXPECT_FALSE(f.r.overrun());
    }
}

// A field whose width passes the end, or ascii text with no number before the end, leaves the
// value at 77. It also sets overrun and stops the cursor exactly at the buffer's end.
TEST(FieldReader, FieldsRunningPastTheBufferStopAtItsEnd) {
    const struct {
        const char* name;
        Set set;
        std::string data;
        Reader how;
        int width;
    } cases[] = {
        {"4 bytes, 2 left", Set::le, "ab", Reader::number, 4},
        {"8 bytes, 7 left", Set::be, "abcdefg", Reader::number, 8},
        {"LE 8 bytes, 7 left", Set::le, "abcdefg", Reader::number, 8},
        {"LE 4 bytes, 3 left", Set::le, "abc", Reader::number, 4},
        {"int 4, 3 left", Set::le, "abc", Reader::int32, 4},
        {"BE int 4, 3 left", Set::be, "abc", Reader::int32, 4},
        {"uint 4, 3 left", Set::le, "abc", Reader::uint, 4},
        {"int 2, 1 left", Set::le, "a", Reader::int32, 2},
        {"byte, none left", Set::le, "", Reader::number, 1},
        {"odd width beyond", Set::le, "ab", Reader::number, 9},
        {"ascii, only blanks left", Set::ascii, "   ", Reader::number, 0},
        {"ascii, nothing left", Set::ascii, "", Reader::uint, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.set, c.data);
        EXPECT_EQ(f.read(c.how, c.width), 77);
        EXPECT_TRUE(f.r.overrun());
        EXPECT_EQ(f.offset(), c.data.size());
    }
}

// Binary strings run to a zero byte and ascii strings to a line feed, and each consumes its
// terminator. Ascii drops the leading blank but keeps the blank before the line feed, so " hello
// \n" gives "hello " with the cursor at 8. Without a terminator, the text read so far comes back
// and overrun is set.
TEST(FieldReader, Strings) {
    const struct {
        const char* name;
        Set set;
        std::string data;
        std::string text;
        std::size_t cursor;
        bool overrun;
    } cases[] = {
        {"binary to its zero byte", Set::le, std::string("abc\0T", 5), "abc", 4, false},
        {"binary without zero byte", Set::le, "abc", "abc", 3, true},
        {"binary at the end", Set::le, "", "", 0, true},
        {"ascii keeps the final blank", Set::ascii, " hello \nC", "hello ", 8, false},
        {"ascii without line feed", Set::ascii, " hel", "hel", 4, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f(c.set, c.data);
        std::string out = "old";
        EXPECT_EQ(f.r.read_string(out), c.text);
        EXPECT_EQ(f.offset(), c.cursor);
        EXPECT_EQ(f.r.overrun(), c.overrun);
    }
}

// read_location reads a value of the given width and asks the lookup for its text. Here 0x10 maps
// to a name, and 0x11, the second 8-byte value, falls to the table's fallback.
TEST(FieldReader, LocationsComeFromTheLookup) {
    struct Table : LocationLookup {
        std::string_view location_text(std::int64_t a) const override {
            return a == 0x10 ? "main.c@12" : "(unknown)";
        }
    } table;
    Fixture f(Set::le, std::string("\x10\0\0\0\0\0\0\0\x11\0\0\0\0\0\0\0", 16));
    std::string_view text;
    std::int64_t value = 0;
    f.r.read_location(8, text, value, table);
    EXPECT_EQ(text, "main.c@12");
    EXPECT_EQ(value, 0x10);
    f.r.read_location(8, text, value, table);
    EXPECT_EQ(text, "(unknown)");
}

// An ascii number with no digits is fatal rather than an overrun: the whole process exits with
// status 3.
TEST(FieldReaderDeathTest, AsciiNumberWithoutDigitsEndsWithStatus3) {
    EXPECT_EXIT(
        {
            Fixture f(Set::ascii, " abc\n");
            f.read(Reader::number, 0);
        },
        ::testing::ExitedWithCode(3), "");
}

}  // namespace
}  // namespace kel
