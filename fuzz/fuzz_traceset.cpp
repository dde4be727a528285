// A whole trace set as the recorder leaves it, through the one-header driver: the header
// complete, or cut off by a process that died (its data files then found by name), one or two
// data files, and the reports written after the record loop. Any bytes may produce messages,
// never a read outside a buffer or a crash.
//
// Input: a flags byte (bit 0 binary, bit 1 header without its end, bit 2 two data files), a
// byte choosing where the second file starts, then the data.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "driver/run.h"
#include "output/csv.h"
#include "tracefmt/fields.h"
#include "tracefmt/records.h"
#include "workdir.h"

namespace {

void write(const std::string& path, const std::uint8_t* data, std::size_t size) {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(data, 1, size, f);
        std::fclose(f);
    }
}

std::string header(bool binary, bool ended, const std::string files[2], const std::size_t sizes[2],
                   int nr_files) {
    std::string d = std::string("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<kel>\n") +
                    " <version type=\"1\" />\n <filetype type=\"" + (binary ? "bin" : "asc") +
                    "\" />\n <endianess values=\"l\" />\n <pid value=\"0\" />\n"
                    " <runid value=\"r\" />\n <entries>\n";
    for (const auto& e : kel::kel_entry_descs) {
        d += std::string("  <entry tag=\"") + e.tag + "\" name=\"n\" desc=\"d\" >\n";
        for (int i = 0; i < e.field_count; ++i)
            d += std::string("   <elem name=\"") + e.fields[i].name + "\" size=\"" +
                 std::to_string(e.fields[i].size) + "\" />\n";
        d += "  </entry>\n";
    }
    d += " </entries>\n";
    if (!ended) return d;
    for (int i = 0; i < nr_files; ++i)
        d += "<kelfile>\n <file value=\"" + files[i] + "\" />\n <size value=\"" +
             std::to_string(sizes[i]) + "\" />\n</kelfile>\n";
    return d +
           "<time_start secs=\"1797407690\" nsecs=\"5000000\" />\n"
           "<time_end secs=\"1797407699\" nsecs=\"0\" />\n<progname name=\"p\" />\n"
           " <user value=\"u\" />\n <kvr value=\"\" />\n <pacc value=\"\" />\n</kel>\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::string& dir = kel_fuzz::workdir();
    static const bool run_dir = std::filesystem::create_directories(dir + "/r");
    (void)run_dir;
    const bool binary = data[0] & 1;
    const bool ended = !(data[0] & 2);
    const int nr_files = (data[0] & 4) ? 2 : 1;
    const std::uint8_t* body = data + 2;
    const std::size_t body_size = size - 2;
    const std::size_t split = nr_files == 2 ? body_size * data[1] / 256 : body_size;

    const std::string files[2] = {dir + "/r/kel.0.000.keldat", dir + "/r/kel.0.001.keldat"};
    const std::size_t sizes[2] = {split, body_size - split};
    write(files[0], body, split);
    if (nr_files == 2)
        write(files[1], body + split, body_size - split);
    else
        ::unlink(files[1].c_str());  // a cut-off header would find it by name
    const std::string h = header(binary, ended, files, sizes, nr_files);
    write(dir + "/r/kel.0.kelhdr", reinterpret_cast<const std::uint8_t*>(h.data()), h.size());

    try {
        kel::csv_file_names names;
        kel::sql_script script;
        kel::process_header_file(names, script, dir, dir + "/r/kel.0.kelhdr", "", true, 1 << 20);
    } catch (const kel_fuzz::Stopped&) {
    }
    return 0;
}
