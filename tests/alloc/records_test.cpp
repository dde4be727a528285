// What the record writers put into a data file: binary bytes, ascii lines, cuts, time stamps,
// location interning and markers.
#include <gtest/gtest.h>

#include <chrono>

#include "tests/alloc/trace_support.h"

namespace kel::test {
namespace {

// Each test drives kelwrite or the probe program with tracing into base, running from scratch, and
// reads back the data file that the run left under base/r.
class RecorderRecords : public ::testing::Test {
  protected:
    // Records a scenario and returns the first data file.
    std::string record(const char* level, const std::string& scenario) {
        // record runs more than once per test, so base is emptied first; otherwise files of an
        // earlier scenario would remain beside the one read below.
        for (const auto& e : fs::directory_iterator(base.path())) fs::remove_all(e.path());
        const ChildResult r = run_kelwrite(
            {std::string("KEL_TRACE=") + level + "," + base.str() + ",,,r", "KEL_NOPID=1"},
            scenario, scratch.path());
        EXPECT_EQ(r.status, 0) << r.err;
        // An empty error stream is required as well as status 0, so a run that succeeds but prints
        // a warning still fails.
        EXPECT_EQ(r.err, "");
        return read_file(base.path() / "r/kel.0.000.keldat");
    }
    std::vector<Record> binary(const std::string& scenario) {
        return binary_records(record("b", scenario));
    }
    std::vector<std::string> ascii(const std::string& scenario) {
        return lines_of(record("a", scenario));
    }
    static std::string tags(const std::vector<Record>& recs) {
        std::string t;
        for (const auto& r : recs) t += r.tag;
        return t;
    }
    TempDir base, scratch;
};

// Values above 127, such as 0xff, are narrowed to char, so the string holds exactly the listed
// bytes.
std::string bytes(std::initializer_list<int> b) {
    std::string s;
    for (int c : b) s += static_cast<char>(c);
    return s;
}

// The expected bytes show the binary layout: a tag byte, a two-byte little-endian payload length,
// then the fields little-endian, with texts ending in a NUL and (nil) as eight zero bytes. For
// example, "R 7 32768 0x20 16 base (with free)" has 4 + 4 + 8 + 4 bytes of numbers plus 17 of
// text, so 37.
TEST_F(RecorderRecords, BinaryRecordBytes) {
    const struct {
        const char* line;
        std::string expected;
    } cases[] = {
        {"O", bytes({'O', 0, 0})},
        {"T 5 -6", bytes({'T', 8, 0, 5, 0, 0, 0, 0xfa, 0xff, 0xff, 0xff})},
        {"C abc", bytes({'C', 4, 0, 'a', 'b', 'c', 0})},
        {"C", bytes({'C', 1, 0, 0})},
        {"a 0x01020304 -1 0x1122334455667788 (nil) 16 4294967295 0x10",
         bytes({'a',  40,   0,    4,    3,    2,    1,    0xff, 0xff, 0xff, 0xff,
                0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11, 0,    0,    0,
                0,    0,    0,    0,    0,    16,   0,    0,    0,    0xff, 0xff,
                0xff, 0xff, 0x10, 0,    0,    0,    0,    0,    0,    0})},
        {"R 7 32768 0x20 16 base (with free)",
         bytes({'R', 37,  0,   7,   0,   0,   0,   0,   0x80, 0,   0,   0x20, 0,   0,
                0,   0,   0,   0,   0,   16,  0,   0,   0,    'b', 'a', 's',  'e', ' ',
                '(', 'w', 'i', 't', 'h', ' ', 'f', 'r', 'e',  'e', ')', 0})},
        // Binary traces keep line breaks in texts.
        {"Q 1 2 a\\nb", bytes({'Q', 12, 0, 1, 0, 0, 0, 2, 0, 0, 0, 'a', '\n', 'b', 0})},
    };
    // Each case records on its own, so the whole data file must equal that one record.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(record("b", std::string(c.line) + "\n"), c.expected);
    }
}

// The allocator's records have writers of their own; they write what the format walk writes.
TEST_F(RecorderRecords, OwnWritersWriteTheFormatWalksBytes) {
    // In this mode the probe writes every allocator record twice in a row, first by its own writer
    // and then by the format walk.
    const ChildResult r =
        run_child(REC_PROBE_PATH, {"own-writers"},
                  {"KEL_TRACE=b," + base.str() + ",,,r", "KEL_NOPID=1"}, scratch.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto recs = binary_records(read_file(base.path() / "r/kel.0.000.keldat"));
    ASSERT_EQ(tags(recs), "aaaannffrr");
    // Records are compared in pairs; the bound i + 1 < size keeps an odd count from reading past
    // the end.
    for (std::size_t i = 0; i + 1 < recs.size(); i += 2) {
        SCOPED_TRACE(std::string(1, recs[i].tag));
        EXPECT_EQ(recs[i].payload, recs[i + 1].payload);
    }
}

// Ascii lines end every field, the last included, with a space, print hex in lower case, and turn
// each line break into a space, so "\r\n" becomes two spaces.
TEST_F(RecorderRecords, AsciiRecordLines) {
    const struct {
        const char* line;
        const char* expected;
    } cases[] = {
        {"O", "O "},
        {"T 1693820000 120000000", "T 1693820000 120000000 "},
        {"C x y", "C x y "},
        {"a 1 -1 0x1000 (nil) 16 4294967295 0xABCdef",
         "a 1 -1 0x1000 (nil) 16 4294967295 0xabcdef "},
        {"X -2147483648", "X -2147483648 "},
        // A line break inside a text would end the record early.
        {"Q 1 2 select\\r\\nfrom t", "Q 1 2 select  from t "},
        {"l 3 4 fn\\nname", "l 3 4 fn name "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ascii(std::string(c.line) + "\n"), std::vector<std::string>{c.expected});
    }
}

// A 6000-byte text is cut so the record holds 4996 payload bytes: 3 header bytes make the
// 4999-byte file, and the payload is 8 bytes of numbers, 4987 text bytes and the closing NUL at
// index 4995.
TEST_F(RecorderRecords, LongTextsAreCutToTheRecordLimitInBinaryOnly) {
    const std::string text(6000, 'q');
    for (const char* prefix : {"Q 1 2 ", "hashloc "}) {
        SCOPED_TRACE(prefix);
        const std::string data = record("b", prefix + text + "\n");
        ASSERT_EQ(data.size(), 4999u);
        const auto recs = binary_records(data);
        ASSERT_EQ(recs.size(), 1u);
        EXPECT_EQ(recs[0].payload.size(), 4996u);
        EXPECT_EQ(recs[0].payload.back(), '\0');
        EXPECT_EQ(recs[0].payload.find('\0', 8), 4995u);  // the text follows 8 bytes of numbers
    }
    EXPECT_EQ(ascii("Q 1 2 " + text + "\n"), std::vector<std::string>{"Q 1 2 " + text + " "});
}

// Each marker brings a time stamp before it; the text keeps 1023 bytes plus its NUL in binary,
// while ascii turns both \n and \r into spaces.
TEST_F(RecorderRecords, MarkerIsPrecededByTimeStampAndCutTo1023) {
    const auto recs = binary("marker " + std::string(6000, 'm') + "\nmarker two\\nlines\n");
    ASSERT_EQ(tags(recs), "TCTC");
    EXPECT_EQ(recs[1].payload, std::string(1023, 'm') + '\0');
    EXPECT_EQ(recs[3].payload, std::string("two\nlines\0", 10));

    const auto lines = ascii("marker two\\nlines\\rhere\n");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0][0], 'T');
    EXPECT_EQ(lines[1], "C two lines here ");
}

// Seconds are taken on both sides of the run, so the stamp's seconds must lie between them;
// nanoseconds that are a multiple of 1000000 show millisecond precision.
TEST_F(RecorderRecords, TimeStampCarriesLowSecondsAndMillisecondsAsNanoseconds) {
    using namespace std::chrono;
    const auto before = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    const auto recs = binary("marker m\n");
    const auto after = duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
    ASSERT_EQ(tags(recs), "TC");
    ASSERT_EQ(recs[0].payload.size(), 8u);
    const std::uint32_t secs = u32_at(recs[0].payload, 0), nsecs = u32_at(recs[0].payload, 4);
    EXPECT_GE(secs, static_cast<std::uint32_t>(before));
    EXPECT_LE(secs, static_cast<std::uint32_t>(after));
    EXPECT_EQ(nsecs % 1000000, 0u);
    EXPECT_LT(nsecs, 1000000000u);
}

// 2200 records plus two stamps make 2202: a stamp at index 1056 after 1056 records, the next at
// 1056 + 1 + 1055 = 2112, and 89 records after it.
TEST_F(RecorderRecords, TimeStampEvery1056RecordsWithoutMarkers) {
    std::string scenario;
    for (int i = 0; i < 2200; ++i) scenario += "O\n";
    const auto recs = binary(scenario);
    ASSERT_EQ(recs.size(), 2202u);
    std::vector<std::size_t> stamps;
    for (std::size_t i = 0; i < recs.size(); ++i)
        if (recs[i].tag == 'T') stamps.push_back(i);
    // The 1057th record is preceded by a stamp; then one stamp and 1055 records per cycle.
    EXPECT_EQ(stamps, (std::vector<std::size_t>{1056, 2112}));
}

// Only the first hashloc of an address writes an H record, so the repeats of a and the final b
// write nothing, leaving seven records.
TEST_F(RecorderRecords, LocationTextWrittenOncePerAddress) {
    // b, c, d push a out of the three most recent; the set still knows it.
    const auto recs = binary(
        "hashloc a.c@1\n"
        "f 1 0 0x10 @a.c@1\n"
        "hashloc a.c@1\n"
        "f 1 0 0x20 @a.c@1\n"
        "hashloc b.c@2\nhashloc c.c@3\nhashloc d.c@4\nhashloc a.c@1\nhashloc e.c@5\nhashloc "
        "b.c@2\n");
    ASSERT_EQ(tags(recs), "HffHHHH");
    std::vector<std::string> texts;
    for (const auto& r : recs)
        if (r.tag == 'H') texts.push_back(r.payload.substr(8));
    EXPECT_EQ(texts, (std::vector<std::string>{std::string("a.c@1\0", 6), std::string("b.c@2\0", 6),
                                               std::string("c.c@3\0", 6), std::string("d.c@4\0", 6),
                                               std::string("e.c@5\0", 6)}));
    // The f records carry the location's address at byte 16, after 4 + 4 bytes of numbers and the
    // 8-byte pointer, and it must equal the address interned by the first H.
    const std::uint64_t a = u64_at(recs[0].payload, 0);
    EXPECT_EQ(u64_at(recs[1].payload, 16), a);
    EXPECT_EQ(u64_at(recs[2].payload, 16), a);
}

// The probe prints the addresses of two identical texts; matching them against two H records shows
// that each address was interned apart.
TEST_F(RecorderRecords, SameTextAtTwoAddressesIsTwoLocations) {
    const ChildResult r =
        run_child(REC_PROBE_PATH, {"hashloc"},
                  {"KEL_TRACE=b," + base.str() + ",,,r", "KEL_NOPID=1"}, scratch.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const auto recs = binary_records(read_file(base.path() / "r/kel.0.000.keldat"));
    ASSERT_EQ(tags(recs), "HH");
    // The format matches the one the probe uses, so the two strings can be compared byte for byte.
    char printed[64];
    std::snprintf(printed, sizeof printed, "%#llx %#llx\n",
                  static_cast<unsigned long long>(u64_at(recs[0].payload, 0)),
                  static_cast<unsigned long long>(u64_at(recs[1].payload, 0)));
    EXPECT_EQ(r.out, printed);
}

// The typed calls write their record type with the values in field order, texts whole.
TEST_F(RecorderRecords, TypedCallsWriteTheirRecordsInFieldOrder) {
    const ChildResult r =
        run_child(REC_PROBE_PATH, {"typed"}, {"KEL_TRACE=a," + base.str() + ",,,r", "KEL_NOPID=1"},
                  scratch.path());
    // All twenty calls return 0, hence twenty zeros on one line.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, std::string(20, '0') + "\n");
    std::string records;
    // Time stamp lines carry the clock and are left out of the comparison.
    for (const std::string& line : lines_of(read_file(base.path() / "r/kel.0.000.keldat")))
        if (line[0] != 'T') records += line + "\n";
    // The record type 'p' appears as its number 112, and a null text leaves an empty field, hence
    // two spaces in the B line.
    EXPECT_EQ(records,
              "Q 7 112 SELECT 1 \n"
              "q 7 3 \n"
              "P 11 1 session \n"
              "s 1 11 \n"
              "B 11 -1  \n"
              "L 21 \n"
              "p 11 21 \n"
              "l 21 2 main \n"
              "b 21 4 db_open \n"
              "I 21 2 22 5 \n"
              "i 21 2 4 0x5a5a0 a, b \n"
              "o 21 2 4 done \n"
              "O \n"
              "d 0x5a5a0 9 1 \n"
              "y 0x5a5a0 2 80 total \n"
              "D 0x5a5a0 2 4 5 0 0 \n"
              "Y 0x5a5a0 amount \n"
              "M 100 60 40 \n"
              "C line one line two \n"
              "X 11 \n");
}

// Before the recorder has started, and with tracing off, the calls record nothing.
TEST_F(RecorderRecords, TypedCallsRecordNothingUnlessTracing) {
    // In "typed-unstarted" tracing is configured but never started; in "typed" it is started with
    // level 0. Either way base must stay empty.
    for (const char* mode : {"typed-unstarted", "typed"}) {
        SCOPED_TRACE(mode);
        const std::vector<std::string> env =
            std::string(mode) == "typed" ? std::vector<std::string>{"KEL_TRACE=0," + base.str()}
                                         : std::vector<std::string>{"KEL_TRACE=a," + base.str()};
        const ChildResult r = run_child(REC_PROBE_PATH, {mode}, env, scratch.path());
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string(20, '0') + "\n");
        EXPECT_EQ(listing(base.path()), "");
    }
}

// Every reservation is preceded by a time stamp, and the location text is written only for the
// first one, hence THRTR. The R payload holds the id, block size, location address, colour count
// and name.
TEST_F(RecorderRecords, ReserveIdWritesStampLocationAndReservation) {
    const auto recs = binary("reserve 5 4096 3 @grp.c@9 my group\nreserve 6 0 1 @grp.c@9 other\n");
    ASSERT_EQ(tags(recs), "THRTR");
    const std::string& r = recs[2].payload;
    EXPECT_EQ(u32_at(r, 0), 5u);
    EXPECT_EQ(u32_at(r, 4), 4096u);
    EXPECT_EQ(u64_at(r, 8), u64_at(recs[1].payload, 0));
    EXPECT_EQ(u32_at(r, 16), 3u);
    EXPECT_EQ(r.substr(20), std::string("my group\0", 9));
}

}  // namespace
}  // namespace kel::test
