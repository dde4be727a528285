// Field decoding of any bytes, with widths chosen by the input: every read stays in the buffer.
#include <cstdint>
#include <string>
#include <vector>

#include "tracefmt/fields.h"

namespace {
struct NoDigits {};
// Installed as the fatal read handler, it ends the read loop through the catch instead of
// continuing past a failed read.
[[noreturn]] void throw_no_digits() { throw NoDigits{}; }
struct Locations : kel::LocationLookup {
    // A fixed text lets read_location run without a real location table.
    std::string_view location_text(std::int64_t) const override { return "loc"; }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    kel::set_fatal_read_handler(throw_no_digits);
    static const int widths[] = {0, 1, 2, 4, 8, 3, -1, 16};
    // The mode picks the install flags, and mode 2 also forces width 0 for every read.
    const unsigned mode = data[0] % 3;
    const std::uint8_t ops = data[1];
    // An exact-size copy, so the sanitizers see any read past the end.
    std::vector<char> buf(data + 2, data + size);
    kel::FieldReader r;
    r.install(mode != 2, mode == 0);
    r.set_buffer(buf.data(), buf.data() + buf.size());
    Locations locs;
    std::string text;
    std::string_view where;
    std::int64_t n = 0;
    std::uint32_t u = 0;
    std::int32_t i = 0;
    try {
        for (unsigned k = 0; k < 64 && r.cursor() < r.end(); ++k) {
            // The step 7 walks all five reads: ops = 3 gives 3, 0, 2, 4, 1.
            const unsigned op = (ops + k * 7u) % 5u;
            // The width follows the next unread byte, so the input steers it; byte 65 at k = 0
            // picks widths[1], which is 1.
            const int w = mode == 2 ? 0 : widths[(static_cast<unsigned char>(*r.cursor()) + k) % 8];
            switch (op) {
                case 0: r.read_number(w, n); break;
                case 1: r.read_uint(w, u); break;
                case 2: r.read_int(w, i); break;
                case 3: r.read_string(text); break;
                case 4: r.read_location(w, where, n, locs); break;
            }
            // Any read that leaves the cursor outside the buffer aborts the run.
            if (r.cursor() < r.begin() || r.cursor() > r.end()) __builtin_trap();
        }
    } catch (const NoDigits&) {
    }
    return 0;
}
