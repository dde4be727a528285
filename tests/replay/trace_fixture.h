// Trace sets for replay tests: written by kelwrite from a scenario (as a traced program writes
// them), or assembled byte by byte when a test needs a damaged file.
#pragma once

#include <string>
#include <vector>

#include "support/test_util.h"
#include "tracefmt/records.h"

namespace kel::test {

enum class Form { binary, ascii };

inline const char* form_name(Form f) { return f == Form::binary ? "binary" : "ascii"; }

// Runs kelwrite over the scenario into parent/runid. Returns kelwrite's exit status.
inline int write_trace(const std::string& parent, const std::string& runid, Form form,
                       const std::string& scenario, const std::string& extra_env = "") {
    write_file(parent + "/" + runid + ".scenario", scenario);
    const std::string cmd = "KEL_TRACE='" + std::string(form == Form::binary ? "1" : "2") + "," +
                            parent + ",,," + runid + "' " + extra_env + " " KELWRITE_BINARY " " +
                            parent + "/" + runid + ".scenario";
    return run_command(cmd).status;
}

// A header document as the recorder writes it, listing the given data files and sizes.
inline std::string header_doc(Form form, const std::string& runid,
                              const std::vector<std::pair<std::string, long long>>& files,
                              int version = 1) {
    std::string d = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<kel>\n <version type=\"" +
                    std::to_string(version) + "\" />\n <filetype type=\"" +
                    (form == Form::binary ? "bin" : "asc") +
                    "\" />\n <endianess values=\"l\" />\n <pid value=\"77\" />\n <runid value=\"" +
                    runid + "\" />\n <entries>\n";
    for (const auto& e : kel_entry_descs) {
        d += std::string("  <entry tag=\"") + e.tag + "\" name=\"n\" desc=\"d\" >\n";
        for (int i = 0; i < e.field_count; ++i)
            d += std::string("   <elem name=\"") + e.fields[i].name + "\" size=\"" +
                 std::to_string(e.fields[i].size) + "\" />\n";
        d += "  </entry>\n";
    }
    d += " </entries>\n";
    for (const auto& [name, size] : files)
        d += "<kelfile>\n <file value=\"" + name + "\" />\n <size value=\"" + std::to_string(size) +
             "\" />\n</kelfile>\n";
    return d + "<time_start secs=\"0\" nsecs=\"0\" />\n<time_end secs=\"0\" nsecs=\"0\" />\n</kel>\n";
}

// A hand-made trace set in parent/runid: one data file holding bytes, stated_size in the header
// (the real size when negative).
inline std::string write_raw_set(const std::string& parent, const std::string& runid, Form form,
                                 const std::string& bytes, long long stated_size = -1) {
    const std::string rel = "./" + runid + "/raw.000.keldat";
    write_file(parent + "/" + runid + "/raw.000.keldat", bytes);
    write_file(parent + "/" + runid + "/raw.kelhdr",
               header_doc(form, runid,
                          {{rel, stated_size < 0 ? static_cast<long long>(bytes.size())
                                                 : stated_size}}));
    return parent + "/" + runid;
}

// Binary record bytes: tag, 16-bit little-endian length, payload.
inline std::string bin_record(char tag, const std::string& payload) {
    std::string r(1, tag);
    r += static_cast<char>(payload.size() & 0xFF);
    r += static_cast<char>(payload.size() >> 8);
    return r + payload;
}

inline std::string le32(unsigned v) {
    return std::string{static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
}

// The rows of a CSV file, each without its line feed.
inline std::vector<std::string> rows(const std::string& path) {
    std::vector<std::string> out;
    std::string text = read_file(path), line;
    for (char c : text) {
        if (c == '\n') {
            out.push_back(line);
            line.clear();
        } else {
            line += c;
        }
    }
    if (!line.empty()) out.push_back(line);
    return out;
}

// The fields of a row split at sep.
inline std::vector<std::string> fields(const std::string& row, char sep = ';') {
    std::vector<std::string> out(1);
    for (char c : row) {
        if (c == sep)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

}  // namespace kel::test
