// Any bytes as an import script and as a CSV part of every category: the loader may refuse
// them with its file:line message, never crash or read past the text.
#include <cstdint>
#include <string>

#include "db/load.h"
#include "rows/schema.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks the separators, so that both row widths are reached.
    const kel::db::Separators seps{';', (data[0] & 1) ? ';' : ':'};
    const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
    try {
        kel::db::parse_import_script("fuzz.sql", text);
    } catch (const kel::db::LoadError&) {
    }
    for (const auto& table : kel::db::tables()) {
        try {
            std::size_t values = 0;
            kel::db::parse_rows(table, "fuzz.csv", text, "R", 1, seps,
                                [&](const std::vector<kel::db::Value>& v) { values += v.size(); });
        } catch (const kel::db::LoadError&) {
        }
    }
    return 0;
}
