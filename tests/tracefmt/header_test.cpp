/*
 * Tests the reader of trace header documents. Each test writes an XML document to a temporary
 * file, builds a fresh expat parser and `kel_hdr` over it, and calls `read_header` while standard
 * error is captured. It then checks the model's fields, the return code and the captured messages.
 * The codes seen are 0 for a document read (even one left open), 2 for a document rejected, and 3
 * for a file that cannot be opened. `element_stack` and `debug_level` are globals: the stack must
 * be empty once the model is destroyed, and `TearDown` resets the level.
 */
#include <gtest/gtest.h>
#include <expat.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>

#include "support/test_util.h"
#include "tracefmt/header.h"

namespace kel {
namespace {

// The declared ISO-8859-1 encoding lets a document carry single bytes above 0x7F, which the
// Latin-1 case reads back unchanged.
const char* const kProlog = "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n";

class HeaderTest : public ::testing::Test {
protected:
    // `DebugLinesAtLevelOne` raises the global level; without this reset, later tests would print
    // debug lines into the standard error they compare.
    void TearDown() override { debug_level = 0; }

    // Writes the document, reads it, and keeps the model and what went to standard error.
    int read(const std::string& doc) {
        // Every call rewrites the same file name, so each case of a table replaces the document of
        // the one before.
        test::write_file(dir_ / "t.kelhdr", doc);
        return read_path(dir_ / "t.kelhdr");
    }
    int read_path(const std::string& path) {
        // The old model is destroyed before its parser is replaced, so it never outlives the
        // parser it was handed; its destruction also empties `element_stack`.
        hdr_.reset();
        parser_.reset(create_header_parser());
        hdr_ = std::make_unique<kel_hdr>(parser_.get(), path, "desc");
        ::testing::internal::CaptureStderr();
        const int rc = hdr_->read_header();
        err_ = ::testing::internal::GetCapturedStderr();
        return rc;
    }

    test::TempDir dir_;
    // Starts null; `read_path` hands it each new parser, and `XML_ParserFree` releases the one it
    // replaces.
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser_{nullptr, XML_ParserFree};
    std::unique_ptr<kel_hdr> hdr_;
    std::string err_;
};

// Whether the trace ran to its end, and if not why, from the end part and the recorder's notes.
TEST_F(HeaderTest, CutOffReasonComesFromTheEndPartAndTheRecorderNotes) {
    // Root and run id, with no closing tag: each case appends what it needs after this.
    const std::string start = std::string(kProlog) + "<kel>\n <runid value=\"r\" />\n";
    const std::string times = "<time_start secs=\"5\" nsecs=\"0\" />\n<time_end secs=\"9\" nsecs=\"0\" />\n";
    const struct {
        const char* name;
        std::string doc;
        std::string reason;
    } cases[] = {
        {"ended", start + times + "</kel>\n", ""},
        {"no end part", start, "the header has no end: the process ended without ending its trace"},
        {"only the start", start + "<time_start secs=\"5\" nsecs=\"0\" />\n",
         "the header has no end: the process ended without ending its trace"},
        {"completed by kel-run",
         start + " <trace value=\"KEL trace not ended by its process, completed by kel-run\" />\n</kel>\n",
         "the process died without ending its trace (header completed by kel-run)"},
        {"recorder stopped, then ended",
         start + " <error value=\"cammot open KEL trace file /d/r/kel.1.001.keldat\" />\n"
                 " <error value=\"cannot open trace file 1\" />\n <trace value=\"KEL has been stopped\" />\n" +
             times + "</kel>\n",
         "the recorder stopped early: cammot open KEL trace file /d/r/kel.1.001.keldat; cannot open trace file 1"},
        {"recorder stopped, process died", start + " <trace value=\"KEL has been stopped\" />\n",
         "the recorder stopped early"},
        {"first data file not opened", start + " <error value=\"cammot open KEL trace file x\" />\n",
         "the header has no end: the process ended without ending its trace: cammot open KEL trace file x"},
        {"line break in a note", start + " <error value=\"a&#10;b\" />\n <trace value=\"KEL has been stopped\" />\n",
         "the recorder stopped early: a b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(read(c.doc), 0) << err_;
        EXPECT_EQ(hdr_->cut_off_reason(), c.reason);
    }
    // A document full of notes keeps a few, each cut short.
    std::string many = start;
    // 1000 notes of 5000 bytes each make 5,000,000 bytes of notes.
    for (int i = 0; i < 1000; ++i) many += " <error value=\"" + std::string(5000, 'e') + "\" />\n";
    ASSERT_EQ(read(many), 0) << err_;
    // The limit is 1000 + 8 × 210 = 2680 bytes, so nearly all of the notes' text must be dropped
    // or cut.
    EXPECT_LE(hdr_->cut_off_reason().size(), 1000u + 8 * 210u);
}

TEST_F(HeaderTest, ReadsEveryFieldOfARecorderDocument) {
    // `KEL_TEST_DATA` is a path compiled into the test; the sample is a binary set with 32 entries
    // and one data file.
    ASSERT_EQ(read_path(KEL_TEST_DATA "/sample.kelhdr"), 0) << err_;
    const kel_hdr& h = *hdr_;
    EXPECT_TRUE(h.root_seen);
    EXPECT_EQ(h.version, 1);
    EXPECT_EQ(h.filetype, "bin");
    EXPECT_EQ(h.little_endian, 1);
    EXPECT_EQ(h.pid, 4242);
    EXPECT_EQ(h.runid, "sample");
    EXPECT_EQ(h.m_entry, 24);
    EXPECT_EQ(h.mem_block, 16);
    EXPECT_EQ(h.m_group, 192);
    ASSERT_EQ(h.entries.size(), 32u);
    EXPECT_EQ(h.entries[1]->tag, 'a');
    EXPECT_EQ(h.entries[1]->name, "kel_e_malloc_wf");
    EXPECT_EQ(h.entries[1]->format, "a %u %d %p %p %u %u %p");
    ASSERT_EQ(h.files.size(), 1u);
    EXPECT_EQ(h.files[0]->file, "./sample/kel.4242.000.keldat");
    // `field_size` takes a tag and a field index: field 2 of 'a' is 8 bytes wide and field 4 is 4
    // bytes wide.
    EXPECT_EQ(h.field_size('a', 2), 8);
    EXPECT_EQ(h.field_size('a', 4), 4);
    EXPECT_EQ(h.field_size('C', 0), 0);
    // After a complete document the stack is already empty while the model still lives, unlike the
    // cut-off document of the later test.
    EXPECT_TRUE(element_stack.empty());

    std::ostringstream row;
    // One semicolon-separated row; the times come from `format_time`, as in the 1693820000 s case
    // of `FormatTime`.
    h.write_run_row(row);
    EXPECT_EQ(row.str(),
              "sample;4242;2023-09-04 09:33:20.120;2023-09-04 09:33:25.005;demo;/opt/kvr;std;"
              "buildhost;tester;desc;24;16;192");
}

// A document holding the given body inside <kel>, left open when `close` is false.
std::string doc(const std::string& body, bool close = true) {
    return std::string(kProlog) + "<kel>\n" + body + (close ? "</kel>\n" : "");
}

// `check` may be null, and then only the return code is tested; it receives the model and the
// captured standard error.
struct Case {
    const char* name;
    std::string document;
    int code;
    std::function<void(const kel_hdr&, const std::string& err)> check;
};

TEST_F(HeaderTest, DocumentCases) {
    // The `<entries>` element is left open, so each case adds further entries and its own closing
    // tag.
    const std::string entry_a4 =
        "<entries><entry tag=\"a\" name=\"n1\" desc=\"d1\" ><elem name=\"id\" size=\"4\" />"
        "</entry>";
    const Case cases[] = {
        {"cut off after the last data file: files so far, zero times",
         doc(" <filetype type=\"bin\" />\n<kelfile>\n <file value=\"./r/k.1.000.keldat\" />\n"
             " <size value=\"70\" />\n</kelfile>\n",
             false),
         0,
         [](const kel_hdr& h, const std::string&) {
             // A root that is never closed still returns 0. The files read so far are kept, and
             // the times stay zero.
             ASSERT_EQ(h.files.size(), 1u);
             EXPECT_EQ(h.files[0]->size, 70u);
             EXPECT_EQ(h.start_secs, 0);
             EXPECT_EQ(h.end_nsecs, 0);
         }},
        {"same tag twice: both listed, the later one gives the widths",
         doc(" <filetype type=\"bin\" />" + entry_a4 +
             "<entry tag=\"a\" name=\"n2\" desc=\"d2\" ><elem name=\"id\" size=\"2\" /></entry>"
             "</entries>"),
         0,
         [](const kel_hdr& h, const std::string&) {
             EXPECT_EQ(h.entries.size(), 2u);
             // Both descriptions of 'a' are listed, but the width is 2, from the second, not 4
             // from the first.
             EXPECT_EQ(h.field_size('a', 0), 2);
         }},
        {"big-endian", doc("<endianess values=\"b\" />"), 0,
         [](const kel_hdr& h, const std::string&) { EXPECT_EQ(h.little_endian, 0); }},
        {"ascii sets have no widths", doc(" <filetype type=\"asc\" />" + entry_a4 + "</entries>"), 0,
         [](const kel_hdr& h, const std::string&) { EXPECT_EQ(h.field_size('a', 0), 0); }},
        {"widths of undescribed fields and tags", doc(" <filetype type=\"bin\" />" + entry_a4 + "</entries>"),
         0,
         [](const kel_hdr& h, const std::string&) {
             // A field index past the described fields, or a negative one, gives
             // `kUndescribedWidth`; a tag with no entry gives 0.
             EXPECT_EQ(h.field_size('a', 1), kUndescribedWidth);
             EXPECT_EQ(h.field_size('a', -1), kUndescribedWidth);
             EXPECT_EQ(h.field_size('n', 0), 0);
         }},
        {"attributes taken by position",
         doc("<entries><entry tag=\"x\" name=\"n\" desc=\"d\" ><elem size=\"4\" name=\"id\" /></entry>"
             "</entries>"),
         0,
         [](const kel_hdr& h, const std::string&) {
             // The reader goes by attribute order, not name: the first attribute, size="4",
             // becomes the name "4". The second, "id", read as a size, gives 0, as `kel_atoi` does
             // for text without leading digits.
             ASSERT_EQ(h.entries[0]->fields.size(), 1u);
             EXPECT_EQ(h.entries[0]->fields[0]->name, "4");
             EXPECT_EQ(h.entries[0]->fields[0]->size, 0);
         }},
        {"missing attributes read as empty and zero",
         doc("<pid /><entries><entry /></entries><kelfile><size /></kelfile>"), 0,
         [](const kel_hdr& h, const std::string&) {
             // Elements with no attributes still create their entry and file objects, with zero
             // values.
             EXPECT_EQ(h.pid, 0);
             EXPECT_EQ(h.entries[0]->tag, 0);
             EXPECT_EQ(h.files[0]->size, 0u);
         }},
        {"Latin-1 bytes come back as the bytes written",
         doc("<progname name=\"caf\xE9\" />\n <user value=\"a&amp;b&quot;\" />"), 0,
         [](const kel_hdr& h, const std::string&) {
             // The byte 0xE9 survives unchanged, and `&amp;` and `&quot;` are decoded by expat.
             EXPECT_EQ(h.progname, "caf\xE9");
             EXPECT_EQ(h.user, "a&b\"");
         }},
        {"64-bit sizes and times",
         doc("<kelfile><size value=\"6442450944\" /></kelfile>"
             "<time_start secs=\"4294967297\" nsecs=\"5000000\" />"),
         0,
         [](const kel_hdr& h, const std::string&) {
             // 6442450944 is above 2^32 and 4294967297 is 2^32 + 1, so both values must be held in
             // 64 bits.
             EXPECT_EQ(h.files[0]->size, 6442450944u);
             EXPECT_EQ(h.start_secs, 4294967297);
         }},
        {"unknown elements are ignored", doc("<error value=\"x\" /><trace value=\"y\" />"), 0,
         [](const kel_hdr& h, const std::string& err) {
             EXPECT_TRUE(h.root_seen);
             // `error` and `trace` elements give no message at debug level 0.
             EXPECT_EQ(err, "");
         }},
        {"XML error keeps what was read", doc("<pid value=\"7\" />\n<pid value=\"8\">\n</kel>"), 2,
         [](const kel_hdr& h, const std::string& err) {
             // The second pid was stored before the error. Counting the lines: prolog 1, `<kel>`
             // 2, the pids 3 and 4, and the mismatched `</kel>` on 5.
             EXPECT_EQ(h.pid, 8);
             EXPECT_EQ(err, "mismatched tag at line 5\n");
         }},
        {"empty file", "", 2, nullptr},
        {"white space only", "  \n\n", 2, nullptr},
        {"another document", std::string(kProlog) + "<other><pid value=\"1\"/></other>", 2,
         [](const kel_hdr& h, const std::string& err) {
             // A well-formed document whose root is not `kel` leaves `root_seen` false and still
             // fails with 2.
             EXPECT_FALSE(h.root_seen);
             EXPECT_NE(err.find("holds no kel element"), std::string::npos);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read(c.document), c.code) << err_;
        if (c.check) c.check(*hdr_, err_);
        // Destroying the model must empty the global stack before the next case reads.
        hdr_.reset();
        EXPECT_TRUE(element_stack.empty());
    }
}

TEST_F(HeaderTest, MissingFileGivesCode3) {
    EXPECT_EQ(read_path(dir_ / "absent.kelhdr"), 3);
    // The message ends with the system's text for the open failure.
    EXPECT_EQ(err_, "header file " + (dir_ / "absent.kelhdr") + " cannot be opened: No such file or directory\n");
}

TEST_F(HeaderTest, DocumentEndingInsideAnEntryLeavesAnEmptyStackBehind) {
    // Ending inside an open entry is accepted like any unclosed document.
    ASSERT_EQ(read(doc("<entries><entry tag=\"a\" name=\"n\" desc=\"d\" >", false)), 0);
    // Two levels stay pushed, the root and the entry, until the model is destroyed.
    EXPECT_EQ(element_stack.size(), 2u);
    hdr_.reset();
    EXPECT_TRUE(element_stack.empty());
}

TEST_F(HeaderTest, DebugLinesAtLevelOne) {
    // At level 1 the push, pop, element and unknown-tag lines go to standard error, captured as
    // `err_`; `dump_entries` writes to standard output.
    debug_level = 1;
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(read(doc("<entries><entry tag=\"T\" name=\"ts\" desc=\"Time\" ><elem name=\"s\" size=\"4\" />"
                       "<format fmt=\"T %d\" /><odd /></entry></entries><odd/>")),
              0);
    hdr_->dump_entries();
    const std::string out = ::testing::internal::GetCapturedStdout();
    for (const char* line : {"\t\tpush entry\n", "\t\tpop  entry\n", "\t\tpop  kel_hdr\n",
                             "startElement:  'entry' from 'kel_hdr'\n", ">tag: entry\n",
                             "endElement:  'entry' from 'entry'\n", "<tag: kel\n",
                             "entry::startElemen: >>>>> Unknown tag 'odd' \n",
                             "kel_hdr::startElement >>>> Unknown tag 'odd' \n"})
        EXPECT_NE(err_.find(line), std::string::npos) << line;
    // `dump_entries` prints only the field lines. The format and unknown elements add none.
    EXPECT_EQ(out, "  name: s size: 4\n");
}

TEST(FormatTime, LocalTimeWithMilliseconds) {
    // The tests run with TZ=UTC.
    const struct {
        std::int64_t secs, nsecs;
        const char* text;
    } cases[] = {
        {0, 5000000, "1970-01-01 00:00:00.005"},
        {1693820000, 120000000, "2023-09-04 09:33:20.120"},
        {4294967296 + 60, 999999999, "1970-01-01 00:01:00.999"},  // low 32 bits of the seconds
        {-1, 0, "2106-02-07 06:28:15.000"},                       // seconds taken as unsigned
        {59, 4294967295, "1970-01-01 00:00:59.4294"},  // nanoseconds beyond a second, unchecked
    };
    // The milliseconds are the nanoseconds divided by 1,000,000 and padded to three digits:
    // 5000000 gives 005 and 4294967295 gives 4294.
    for (const auto& c : cases) EXPECT_EQ(format_time(c.secs, c.nsecs), c.text);
}

// Digits after optional blanks and sign are read, and reading stops at the first other character.
// 4294967297 (2^32 + 1) comes back as 1, not clamped, and the 23-digit number gives -1.
TEST(KelAtoi, LeadingDigitsLikeTheCLibrary) {
    const struct {
        const char* text;
        int value;
    } cases[] = {{"42abc", 42}, {"  -7", -7}, {"x1", 0}, {"", 0}, {"+5", 5},
                 {"4294967297", 1}, {"99999999999999999999999", -1}};
    for (const auto& c : cases) EXPECT_EQ(kel_atoi(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace kel
