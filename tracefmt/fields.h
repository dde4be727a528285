// Field decoding of trace data: the cursor over the buffer of one data file and the readers
// every event uses for its fields. Owns no memory; the buffer belongs to the replay object.
// Every read is bounded by the buffer: a field or string that would run past its end is taken
// as the end of the data, the cursor stops at the end and overrun() reports it.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace kel {

// Reads a value at the cursor. Binary slots leave the cursor where it is; text slots move it
// past the parsed text.
using ReadSlot = std::uint64_t (*)(const char*& cursor, const char* end, bool& overrun);

// Source-location texts by address, supplied by the memory model.
class LocationLookup {
public:
    virtual ~LocationLookup() = default;
    virtual std::string_view location_text(std::int64_t address) const = 0;
    // Whether the address has a source text of its own (not the placeholder's).
    virtual bool knows(std::int64_t address) const {
        (void)address;
        return true;
    }
};

class FieldReader {
public:
    enum Slot { kU16, kU32, kU64, kS16, kS32, kS64, kSlotCount };

    // Chooses the slots once: binary in the given byte order, or the text parsers.
    void install(bool binary, bool little_endian);
    void set_buffer(const char* begin, const char* end);

    // Every record reads its fields through these: a whole field of the host's byte order is
    // copied here, anything else (text, other widths or order, a short buffer) goes the long way.
    std::int64_t read_number(int width, std::int64_t& out) {
        if (native_) {
            if (width == 8 && end_ - cursor_ >= 8) return out = load<std::int64_t>();
            if (width == 4 && end_ - cursor_ >= 4) return out = load<std::int32_t>();
        }
        return read_number_slow(width, out);
    }
    std::uint32_t read_uint(int width, std::uint32_t& out) {
        if (width == 4 && native_ && end_ - cursor_ >= 4) return out = load<std::uint32_t>();
        return read_uint_slow(width, out);
    }
    std::int32_t read_int(int width, std::int32_t& out) {
        if (width == 4 && native_ && end_ - cursor_ >= 4) return out = load<std::int32_t>();
        return read_int_slow(width, out);
    }
    std::string& read_string(std::string& out);
    // The text stays valid as long as the lookup's table.
    void read_location(int width, std::string_view& text, std::int64_t& value,
                       const LocationLookup& locations) {
        read_number(width, value);
        text = locations.location_text(value);
    }

    std::uint64_t slot(Slot s) { return slots_[s](cursor_, end_, overrun_); }

    const char* cursor() const { return cursor_; }
    void set_cursor(const char* p) { cursor_ = p; }
    const char* begin() const { return begin_; }
    const char* end() const { return end_; }
    bool overrun() const { return overrun_; }
    void clear_overrun() { overrun_ = false; }

private:
    // Only with room for a T left.
    template <typename T>
    T load() {
        T v;
        std::memcpy(&v, cursor_, sizeof v);
        cursor_ += sizeof v;
        return v;
    }
    std::int64_t read_number_slow(int width, std::int64_t& out);
    std::uint32_t read_uint_slow(int width, std::uint32_t& out);
    std::int32_t read_int_slow(int width, std::int32_t& out);
    void skip_one();
    void advance(int width);
    template <typename T>
    void text_field(T& out, ReadSlot parse);

    const char* begin_ = nullptr;
    const char* end_ = nullptr;
    const char* cursor_ = nullptr;
    bool overrun_ = false;
    bool text_ = false;
    bool native_ = false;  // binary in the host's byte order
    ReadSlot slots_[kSlotCount] = {};
};

// Text parsers with base 0 ("0x" hexadecimal, leading "0" octal), accepting "(nil)" as 0.
// With no digits at all they end the program with status 3, as a damaged ascii trace cannot be
// replayed further; running into the buffer's end instead counts as an overrun.
std::uint64_t text_u32(const char*& cursor, const char* end, bool& overrun);
std::uint64_t text_s32(const char*& cursor, const char* end, bool& overrun);
std::uint64_t text_u64(const char*& cursor, const char* end, bool& overrun);
std::uint64_t text_s64(const char*& cursor, const char* end, bool& overrun);

// Called when an ascii number field holds no digits; ends the program with status 3 unless a
// handler was installed (the fuzz targets install one that throws).
[[noreturn]] void fatal_read_error();
using FatalReadHandler = void (*)();
void set_fatal_read_handler(FatalReadHandler handler);

}  // namespace kel
