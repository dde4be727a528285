/*
 * Builds a record type's ascii line format from its descriptor, and checks whether a run id text
 * may name files.
 */
#include "tracefmt/records.h"

#include <cstring>

namespace kel {

std::size_t build_ascii_format(const kel_entry_desc& desc, char* out, std::size_t cap) {
    std::size_t len = 0;
    auto put = [&](const char* s) {
        for (; *s; ++s, ++len)
            if (len + 1 < cap) out[len] = *s;
    };
    const char tag[2] = {desc.tag, 0};
    put(tag);
    put(" ");
    // Tag 'f' with 4 fields gives "f %u %d %p %p \n", length 15.
    for (int i = 0; i < desc.field_count; ++i) {
        put(desc.fields[i].conv);
        put(" ");
    }
    put("\n");
    if (cap > 0) out[len < cap ? len : cap - 1] = 0;
    return len;
}

bool names_files_safely(const char* text, std::size_t n) {
    if (n == 0) return false;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f || c == '/') return false;
        // Two-character patterns are checked on adjacent bytes.
        if (i + 1 < n && ((c == '.' && text[i + 1] == '.') || (c == '$' && text[i + 1] == '(')))
            return false;
    }
    return true;
}

}  // namespace kel
