// Records and header written by the recorder, read back by the analysis side's header reader
// and field decoding: every value as written, in both trace forms.
#include <expat.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "tracefmt/fields.h"
#include "tests/alloc/trace_support.h"
#include "tracefmt/header.h"
#include "tracefmt/records.h"

namespace kel::test {
namespace {

// One line per record type, at edge values; written as is and expected back in this form.
const char* const kLines[] = {
    "H 0x1234 src.c@12",
    "a 4294967295 -1 0xffffffffffffffff (nil) 0 4294967295 0x7fff0000abcd",
    "n 0 15 0x10 1 8 0x20",
    "f 268435455 0 0xdeadbeef 0x20",
    "r 1 2 0x1000 0x1040 5 48 0x20",
    "S 0x10000000 65536",
    "G 0x100 0x200",
    "R 5 32768 0x20 16 base (with free)",
    "c 3 colour  three",
    "F -1 0x20 2147483647 -2147483648",
    "Z 7 (nil) 0 0",
    "I 100 1 101 2",
    "O",
    "s 1 2",
    "P 2 1 session two",
    "X 2",
    "B 1 3 special fn",
    "L 100",
    "p 1 100",
    "l 100 0 fn_main",
    "b 100 1 hshell_fn",
    "i 100 0 1 0x500000 a, b",
    "o 100 0 1 ret",
    "Q 1 2 select * from t",
    "q 1 0",
    "C user marker",
    "T 1693820000 120000000",
    "M 1 2 3",
    "y 0x600000 1 24 var",
    "D 0x600000 2 3 4 0 0",
    "Y 0x600000 dd_type",
    "d 0x600000 7 -3",
};

// Pointers are written as the scenario writes them: 0 as "(nil)", anything else as lowercase hex
// with 0x, such as 0xdeadbeef.
std::string pointer_text(std::int64_t v) {
    if (v == 0) return "(nil)";
    char t[24];
    std::snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(v));
    return t;
}

// Decodes every record of a data file back into the scenario's line form.
std::vector<std::string> decode(const kel_hdr& hdr, const std::string& data) {
    const bool binary = hdr.filetype == "bin";
    FieldReader r;
    // The reader is set to binary or ascii fields and to the header's byte order before any field
    // is read.
    r.install(binary, hdr.little_endian != 0);
    r.set_buffer(data.data(), data.data() + data.size());
    std::vector<std::string> lines;
    while (r.cursor() < r.end()) {
        const char tag = *r.cursor();
        r.set_cursor(r.cursor() + 1);
        const char* declared_end = nullptr;
        if (binary) {
            // In binary form a 16-bit length follows the tag. The cursor it gives is checked after
            // the fields, so the reader must use exactly that many bytes.
            const auto len = static_cast<std::uint16_t>(r.slot(FieldReader::kU16));
            r.set_cursor(r.cursor() + 2);
            declared_end = r.cursor() + len;
        }
        const kel_entry_desc* d = find_descriptor(tag);
        if (!d) {
            ADD_FAILURE() << "unknown tag " << tag;
            break;
        }
        std::string line(1, tag);
        for (int i = 0; i < d->field_count; ++i) {
            // Each field's width comes from the header for this tag and field, and the
            // descriptor's conversion chooses how it is read: %u, %d, %p, or else a text.
            const int width = hdr.field_size(tag, i);
            const std::string conv = d->fields[i].conv;
            line += ' ';
            if (conv == "%u") {
                std::uint32_t v = 0;
                line += std::to_string(r.read_uint(width, v));
            } else if (conv == "%d") {
                std::int32_t v = 0;
                line += std::to_string(r.read_int(width, v));
            } else if (conv == "%p") {
                std::int64_t v = 0;
                line += pointer_text(r.read_number(width, v));
            } else {
                std::string s;
                line += r.read_string(s);
            }
        }
        EXPECT_FALSE(r.overrun()) << line;
        if (binary) {
            EXPECT_EQ(r.cursor(), declared_end) << line;
        } else if (d->field_count == 0 || d->fields[d->field_count - 1].size != 0) {
            const void* nl =
                std::memchr(r.cursor(), '\n', static_cast<std::size_t>(r.end() - r.cursor()));
            r.set_cursor(nl ? static_cast<const char*>(nl) + 1 : r.end());
        }
        lines.push_back(line);
    }
    return lines;
}

class RoundTrip : public ::testing::TestWithParam<const char*> {
  protected:
    TempDir base, scratch;
};

TEST_P(RoundTrip, ReaderGetsEveryValueAndHeaderFieldAsWritten) {
    const std::string level = GetParam();
    std::string scenario;
    for (const char* l : kLines) scenario += std::string(l) + "\n";
    // The run id needs escaping in the header; the reader must get it back unchanged.
    // Characters the header escapes; Windows allows none of ", < and > in a directory's name.
#ifdef _WIN32
    const std::string runid = "r&'";
#else
    const std::string runid = "r&\"<>";
#endif
    // KEL_NOPID=1 gives pid 0 in the header. The tab, newline and carriage return in KVR_PACC must
    // come back through the header's escaping, and the trace files go under base/runid.
    const ChildResult w =
        run_kelwrite({"KEL_TRACE=" + level + "," + base.str() + ",,,", "KEL_RUNID=" + runid,
                      "KEL_NOPID=1", "KVR_USER=tester", "KVR_ROOT=/opt/kvr", "KVR_PACC=p\t1\n2\r"},
                     scenario, scratch.path());
    ASSERT_EQ(w.status, 0) << w.err;
    const fs::path dir = base.path() / runid;

    // The parser is freed by XML_ParserFree when the unique_ptr goes out of scope, after kel_hdr
    // has used it.
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(create_header_parser(),
                                                                        XML_ParserFree);
    kel_hdr hdr(parser.get(), (dir / "kel.0.kelhdr").string(), "round trip");
    ASSERT_EQ(hdr.read_header(), 0);
    EXPECT_EQ(hdr.version, 1);
    EXPECT_EQ(hdr.filetype, level == "b" ? "bin" : "asc");
    EXPECT_EQ(hdr.little_endian, 1);
    EXPECT_EQ(hdr.pid, 0);
    EXPECT_EQ(hdr.runid, runid);
    EXPECT_EQ(hdr.m_entry, 24);
    EXPECT_EQ(hdr.mem_block, 16);
    EXPECT_EQ(hdr.m_group, 192);
    EXPECT_EQ(hdr.progname, "kelwrite");
    EXPECT_EQ(hdr.user, "tester");
    EXPECT_EQ(hdr.kvr, "/opt/kvr");
    EXPECT_EQ(hdr.pacc, "p\t1\n2\r");
    EXPECT_GT(hdr.start_secs, 0);
    EXPECT_LE(hdr.start_secs, hdr.end_secs);

    // The header describes every record type. Each is compared, in table order, with its
    // descriptor and event type.
    ASSERT_EQ(hdr.entries.size(), static_cast<std::size_t>(kRecordTypeCount));
    for (int i = 0; i < kRecordTypeCount; ++i) {
        const kel_entry_desc& d = kel_entry_descs[i];
        const entry& e = *hdr.entries[static_cast<std::size_t>(i)];
        SCOPED_TRACE(d.tag);
        EXPECT_EQ(e.tag, d.tag);
        EXPECT_EQ(e.name, find_event_type(d.tag)->name);
        EXPECT_EQ(e.desc, find_event_type(d.tag)->desc);
        char fmt[64];
        const std::size_t n = build_ascii_format(d, fmt, sizeof fmt);
        // Here n counts two final characters that the header's format does not carry, so the first
        // n - 2 are compared.
        EXPECT_EQ(e.format, std::string(fmt, n - 2));
        ASSERT_EQ(e.fields.size(), static_cast<std::size_t>(d.field_count));
        for (int f = 0; f < d.field_count; ++f) {
            EXPECT_EQ(e.fields[static_cast<std::size_t>(f)]->name, d.fields[f].name);
            EXPECT_EQ(e.fields[static_cast<std::size_t>(f)]->size,
                      static_cast<int>(d.fields[f].size));
        }
    }

    const std::string data = read_file(dir / "kel.0.000.keldat");
    ASSERT_EQ(hdr.files.size(), 1u);
    // The data file is listed by a path relative to base, with its size in bytes.
    EXPECT_EQ(hdr.files[0]->file, "./" + runid + "/kel.0.000.keldat");
    EXPECT_EQ(hdr.files[0]->size, data.size());

    const std::vector<std::string> back = decode(hdr, data);
    ASSERT_EQ(back.size(), std::size(kLines));
    for (std::size_t i = 0; i < back.size(); ++i) {
        const kel_entry_desc& d = *find_descriptor(kLines[i][0]);
        // A final text field is read to the end of its line, so in ascii form it comes back with
        // one trailing blank.
        const bool ends_in_text = d.field_count && d.fields[d.field_count - 1].size == 0;
        // An ascii text runs to the end of its line, the final blank included.
        EXPECT_EQ(back[i], kLines[i] + std::string(ends_in_text && level == "a" ? " " : ""));
    }
}

std::string form_name(const ::testing::TestParamInfo<const char*>& p) {
    // The parameter "b" names the binary form and "a" the ascii form, so test names end in Binary
    // or Ascii.
    return std::string(p.param) == "b" ? "Binary" : "Ascii";
}

INSTANTIATE_TEST_SUITE_P(BothForms, RoundTrip, ::testing::Values("b", "a"), form_name);

}  // namespace
}  // namespace kel::test
