/*
 * Decodes a trace buffer's numeric and string fields, in binary or text form. install() fills six
 * read slots with binary readers of one byte order or with base-0 text parsers; the read_*_slow
 * methods use them for every field the header's inline fast paths decline. Binary slots leave the
 * cursor in place and advance() then moves it by the width, while text parsers move it themselves
 * after text_field() skips the one separator. Short data sets the overrun flag and leaves a
 * numeric output unchanged, while a text number with no digits ends the run through
 * fatal_read_error().
 */
#include "tracefmt/fields.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace kel {
namespace {

// Bytes 01 02 read as 0x0201 little-endian and 0x0102 big-endian.
template <int N, bool Little>
std::uint64_t binary(const char*& cursor, const char* end, bool& overrun) {
    // Too few bytes: nothing is read, and 0 is returned with the overrun flag set.
    if (end - cursor < N) {
        overrun = true;
        return 0;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(cursor);
    std::uint64_t v = 0;
    for (int i = 0; i < N; ++i) {
        const int shift = Little ? 8 * i : 8 * (N - 1 - i);
        v |= static_cast<std::uint64_t>(p[i]) << shift;
    }
    return v;
}

// Space, tab, newline, vertical tab, form feed and carriage return.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// 99 exceeds every base used, so a non-alphanumeric character ends the digit loop.
int digit_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'z') return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
    return 99;
}

// magnitude is unsigned; the sign is kept apart. saturated means the digits overflowed 64 bits.
struct Parsed {
    std::uint64_t magnitude;
    bool negative;
    bool saturated;
};

// strtoul/strtol with base 0, bounded by end.
Parsed parse_text(const char*& cursor, const char* end, bool& overrun) {
    const char* p = cursor;
    // "(nil)" is only matched right at the cursor, before whitespace is skipped.
    if (end - p >= 5 && std::memcmp(p, "(nil)", 5) == 0) {
        cursor = p + 5;
        return {0, false, false};
    }
    while (p < end && is_space(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    int base = 10;
    if (p < end && *p == '0') {
        // "0x" counts only with a hex digit after it: "0x1f" gives 31, while "0xg" reads octal 0
        // and stops at 'x'. "017" gives 15, and a lone "0" is read as an octal digit, giving 0.
        if (end - p >= 3 && (p[1] == 'x' || p[1] == 'X') && digit_value(p[2]) < 16) {
            base = 16;
            p += 2;
        } else {
            base = 8;
        }
    }
    const char* digits = p;
    std::uint64_t v = 0;
    bool saturated = false;
    for (; p < end; ++p) {
        const int d = digit_value(*p);
        if (d >= base) break;
        // An overflowing digit only sets saturated and the loop keeps going, so the cursor still
        // passes the whole number.
        if (v > (std::numeric_limits<std::uint64_t>::max() - static_cast<unsigned>(d)) /
                    static_cast<unsigned>(base))
            saturated = true;
        else
            v = v * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    }
    // A sign or prefix followed by the buffer's end is an overrun; any other non-digit is fatal.
    if (p == digits) {
        if (p == end) {
            overrun = true;
            cursor = end;
            return {0, false, false};
        }
        fatal_read_error();
    }
    cursor = p;
    return {v, negative, saturated};
}

// Clamps to U's maximum; a negative value wraps as strtoul does. For 32 bits "-1" gives 0xffffffff
// and "-5000000000" gives the maximum.
template <typename U>
std::uint64_t unsigned_of(const Parsed& r) {
    constexpr std::uint64_t max = std::numeric_limits<U>::max();
    if (r.saturated || r.magnitude > max) return max;
    return static_cast<U>(r.negative ? U(0) - static_cast<U>(r.magnitude) : static_cast<U>(r.magnitude));
}

// Clamps to S's range and returns the bits, which callers narrow. For 32 bits "-2147483648" stays,
// "-2147483649" gives the minimum and "3000000000" gives 2147483647.
template <typename S>
std::uint64_t signed_of(const Parsed& r) {
    constexpr std::uint64_t max = static_cast<std::uint64_t>(std::numeric_limits<S>::max());
    std::int64_t v;
    if (r.negative)
        v = (r.saturated || r.magnitude > max + 1) ? std::numeric_limits<S>::min()
                                                   : static_cast<std::int64_t>(0 - r.magnitude);
    else
        v = (r.saturated || r.magnitude > max) ? static_cast<std::int64_t>(max)
                                               : static_cast<std::int64_t>(r.magnitude);
    return static_cast<std::uint64_t>(v);
}

}  // namespace

namespace {
FatalReadHandler fatal_handler = nullptr;
}  // namespace

void set_fatal_read_handler(FatalReadHandler handler) { fatal_handler = handler; }

// A handler that throws never gets back here; if it returns, the program exits with status 3.
void fatal_read_error() {
    if (fatal_handler) fatal_handler();
    std::exit(3);
}

std::uint64_t text_u32(const char*& c, const char* e, bool& o) {
    return unsigned_of<std::uint32_t>(parse_text(c, e, o));
}
std::uint64_t text_s32(const char*& c, const char* e, bool& o) {
    return signed_of<std::int32_t>(parse_text(c, e, o));
}
std::uint64_t text_u64(const char*& c, const char* e, bool& o) {
    return unsigned_of<std::uint64_t>(parse_text(c, e, o));
}
// "0xffffffffffffffff" keeps all its bits and reads back as −1 in an int64.
std::uint64_t text_s64(const char*& c, const char* e, bool& o) {
    // Pointers print as unsigned hexadecimal: values above the signed range keep their bits, as
    // an 8-byte binary field does, instead of saturating.
    const Parsed r = parse_text(c, e, o);
    if (!r.negative && !r.saturated) return r.magnitude;
    return signed_of<std::int64_t>(r);
}

// The arrays follow the Slot order. The 16-bit text slot uses the 32-bit parser and callers narrow
// its value. Signed binary slots share the unsigned readers, and the sign comes from the callers'
// casts.
void FieldReader::install(bool is_binary, bool little_endian) {
    text_ = !is_binary;
    native_ = is_binary && little_endian == (std::endian::native == std::endian::little);
    if (text_) {
        const ReadSlot text[kSlotCount] = {text_u32, text_u32, text_u64, text_s32, text_s32, text_s64};
        std::memcpy(slots_, text, sizeof slots_);
    } else if (little_endian) {
        const ReadSlot le[kSlotCount] = {binary<2, true>, binary<4, true>, binary<8, true>,
                                         binary<2, true>, binary<4, true>, binary<8, true>};
        std::memcpy(slots_, le, sizeof slots_);
    } else {
        const ReadSlot be[kSlotCount] = {binary<2, false>, binary<4, false>, binary<8, false>,
                                         binary<2, false>, binary<4, false>, binary<8, false>};
        std::memcpy(slots_, be, sizeof slots_);
    }
}

// Clears overrun, so a flag from an earlier buffer does not carry over.
void FieldReader::set_buffer(const char* begin, const char* end) {
    begin_ = cursor_ = begin;
    end_ = end;
    overrun_ = false;
}

// Skips the separator in front of each text field, whatever character it is.
void FieldReader::skip_one() {
    if (cursor_ < end_)
        ++cursor_;
    else
        overrun_ = true;
}

// On a short field out keeps its old value; only the overrun flag changes.
template <typename T>
void FieldReader::text_field(T& out, ReadSlot parse) {
    skip_one();
    bool short_field = false;
    const std::uint64_t v = parse(cursor_, end_, short_field);
    if (short_field)
        overrun_ = true;
    else
        out = static_cast<T>(v);
}

// Width 0 (text) moves nothing. A width past the end clamps the cursor to the end.
void FieldReader::advance(int width) {
    if (width <= 0) return;
    if (end_ - cursor_ < width) {
        cursor_ = end_;
        overrun_ = true;
    } else {
        cursor_ += width;
    }
}

std::int64_t FieldReader::read_number_slow(int width, std::int64_t& out) {
    switch (width) {
        case 0:
            // Returns early because the text parser has already moved the cursor.
            text_field(out, text_s64);
            return out;
        case 1:
            // One byte is zero-extended: 0xff gives 255.
            if (cursor_ < end_) out = static_cast<unsigned char>(*cursor_);
            else overrun_ = true;
            break;
        case 2: {
            bool short_field = false;
            // Narrowing to 16 bits and then to int16 sign-extends: bytes ff ff give −1.
            const auto v = static_cast<std::uint16_t>(slots_[kS16](cursor_, end_, short_field));
            if (short_field) overrun_ = true;
            else out = static_cast<std::int16_t>(v);
            break;
        }
        case 4: {
            bool short_field = false;
            const auto v = static_cast<std::uint32_t>(slots_[kS32](cursor_, end_, short_field));
            if (short_field) overrun_ = true;
            else out = static_cast<std::int32_t>(v);
            break;
        }
        case 8: {
            bool short_field = false;
            const auto v = slots_[kS64](cursor_, end_, short_field);
            if (short_field) overrun_ = true;
            else out = static_cast<std::int64_t>(v);
            break;
        }
        // Other widths leave out unchanged; advance() still skips that many bytes.
        default:
            break;
    }
    advance(width);
    return out;
}

std::uint32_t FieldReader::read_uint_slow(int width, std::uint32_t& out) {
    bool short_field = false;
    switch (width) {
        case 0:
            text_field(out, text_u32);
            return out;
        case 1:
            if (cursor_ < end_) out = static_cast<unsigned char>(*cursor_);
            else short_field = true;
            break;
        case 2: {
            const auto v = slots_[kU16](cursor_, end_, short_field);
            if (!short_field) out = static_cast<std::uint16_t>(v);
            break;
        }
        case 4: {
            const auto v = slots_[kU32](cursor_, end_, short_field);
            if (!short_field) out = static_cast<std::uint32_t>(v);
            break;
        }
        // Width 8 lands here: out is unchanged and 8 bytes are skipped.
        default:
            break;
    }
    if (short_field) overrun_ = true;
    advance(width);
    return out;
}

std::int32_t FieldReader::read_int_slow(int width, std::int32_t& out) {
    bool short_field = false;
    switch (width) {
        case 0:
            text_field(out, text_s32);
            return out;
        case 1:
            if (cursor_ < end_) out = static_cast<unsigned char>(*cursor_);
            else short_field = true;
            break;
        case 2: {
            const auto v = slots_[kS16](cursor_, end_, short_field);
            if (!short_field) out = static_cast<std::int16_t>(v);
            break;
        }
        case 4: {
            const auto v = slots_[kS32](cursor_, end_, short_field);
            // The value goes through uint32 so the 32-bit pattern is kept before the signed cast.
            if (!short_field) out = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
            break;
        }
        default:
            break;
    }
    if (short_field) overrun_ = true;
    advance(width);
    return out;
}

// Text strings end at a newline after the separator, binary ones at a NUL; the cursor moves past
// the terminator. In text " abc\n" gives "abc".
std::string& FieldReader::read_string(std::string& out) {
    char stop = 0;
    if (text_) {
        skip_one();
        stop = '\n';
    }
    const auto left = static_cast<std::size_t>(end_ - cursor_);
    const auto* hit =
        left ? static_cast<const char*>(std::memchr(cursor_, stop, left)) : nullptr;
    if (hit) {
        out.assign(cursor_, hit);
        cursor_ = hit + 1;
    } else {
        // No terminator: the rest of the buffer becomes the string and the read counts as an
        // overrun.
        out.assign(cursor_, end_);
        cursor_ = end_;
        overrun_ = true;
    }
    return out;
}

}  // namespace kel
