// Any bytes as the data file of a trace set, binary or ascii: the record loop may report and
// stop, never read outside its buffer or crash.
#include <expat.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "output/csv.h"
#include "tracefmt/fields.h"
#include "replay/replay.h"
#include "tracefmt/records.h"
#include "workdir.h"

namespace {

// The header declares every entry with the field sizes the reader's own table uses, then points at
// the data file with a stated size.
std::string header(bool binary, const std::string& data, std::size_t size) {
    std::string d = std::string("<kel><version type=\"1\"/><filetype type=\"") +
                    (binary ? "bin" : "asc") + "\"/><runid value=\"f\"/><entries>";
    for (const auto& e : kel::kel_entry_descs) {
        d += std::string("<entry tag=\"") + e.tag + "\" name=\"n\" desc=\"d\">";
        for (int i = 0; i < e.field_count; ++i)
            d += "<elem name=\"x\" size=\"" + std::to_string(e.fields[i].size) + "\"/>";
        d += "</entry>";
    }
    return d + "</entries><kelfile><file value=\"" + data + "\"/><size value=\"" + std::to_string(size) +
           "\"/></kelfile></kel>";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    // First use silences output and maps fatal reads to Stopped, which the catch below takes.
    const std::string& dir = kel_fuzz::workdir();
    // Bit 0 of the first byte picks the binary or the ascii form.
    const bool binary = data[0] & 1;
    const std::string data_path = dir + "/data";
    const std::string header_path = dir + "/h.kelhdr";
    if (std::FILE* f = std::fopen(data_path.c_str(), "wb")) {
        // The first byte only steers the test; the rest becomes the data file.
        std::fwrite(data + 1, 1, size - 1, f);
        std::fclose(f);
    }
    // Sometimes state more bytes than the file holds.
    const std::size_t stated = (data[0] & 2) ? size + 40 : size - 1;
    if (std::FILE* f = std::fopen(header_path.c_str(), "w")) {
        std::fputs(header(binary, data_path, stated).c_str(), f);
        std::fclose(f);
    }
    XML_Parser parser = kel::create_header_parser();
    try {
        kel::csv_file_names names;
        kel::sql_script script;
        kel::KelReplay replay(parser, names, script, dir, header_path, "", true, 1 << 20);
        // A stop during the record loop leaves the try, destroying the replay before the parser it
        // uses is freed.
        replay.replay_records();
    } catch (const kel_fuzz::Stopped&) {
    }
    XML_ParserFree(parser);
    return 0;
}
