/*
 * Exercises the CSV output layer end to end, through real files in a temporary directory. A
 * csv_file_names object hands out part numbers per category and is shared by every csv_file of a
 * run, even across run ids. An sql_script collects an import line for each part that a fresh trace
 * set opens, and it notes rows that cannot be read back. Rows are built with row(), then field()
 * or append() calls, and closed with end(); CsvNumbers and CsvRunCache write runs of number
 * columns into an open row. The separators and the flush policy are process-wide settings, so the
 * fixture resets them around each test, and tests that raise signals or redirect the standard
 * streams run in a child process.
 */
#include "output/csv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <iostream>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_util.h"
#include "support/write_failure.h"
#include "tracefmt/settings.h"

namespace kel {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::TempDir;
using test::write_file;

// "category.part" of every import line of a script, in order (run ids without quotes only).
std::vector<std::string> registered(const std::string& script) {
    std::vector<std::string> out;
    std::istringstream in(script);
    for (std::string line; std::getline(in, line);) {
        // Only lines that begin with "execute " are taken; rfind at position 0 is a prefix test.
        if (line.rfind("execute ", 0) != 0) continue;
        std::vector<std::string> pieces;  // odd pieces are the literals
        std::istringstream fields(line);
        // Splitting on single quotes puts each quoted literal at an odd index, so pieces[5] and
        // pieces[7] are the third and fourth literals. For "execute 'a','b','memory','1'" the
        // pieces are "execute ", "a", ",", "b", ",", "memory", ",", "1", which gives "memory.1".
        for (std::string p; std::getline(fields, p, '\'');) pieces.push_back(p);
        // A line that splits into fewer than eight pieces yields a "malformed:" entry carrying the
        // whole line, so a vector comparison fails and shows it.
        out.push_back(pieces.size() > 7 ? pieces[5] + "." + pieces[7] : "malformed: " + line);
    }
    return out;
}

// Counts newline characters, so a message without its final newline counts as zero lines; the
// failure tests use this to demand exactly one reported line.
int line_count(const std::string& text) {
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// A category's first call returns 1 whether or not it asks for the next part: sbrk's first call
// passes true and still gets 1. After that only a true second argument advances, and each category
// counts on its own, so memory goes 1, 1, 2, 2 and later 3, while sbrk goes 1, 2.
TEST(CsvFileNames, FirstPartIsOneAndOnlyNextAdvances) {
    csv_file_names names;
    const struct {
        const char* category;
        bool next;
        int expected;
    } calls[] = {{"memory", false, 1}, {"memory", false, 1}, {"memory", true, 2},
                 {"memory", false, 2}, {"sbrk", true, 1},    {"sbrk", true, 2},
                 {"memory", true, 3}};
    for (const auto& c : calls) {
        SCOPED_TRACE(std::string(c.category) + (c.next ? " next" : ""));
        EXPECT_EQ(names.part(c.category, c.next), c.expected);
    }
}

class CsvFileTest : public ::testing::Test {
protected:
    // Each test starts from the default separators and row-by-row flushing, and opens the
    // fixture's script in its fresh directory for run R42; a failure here stops the test before
    // any part is made.
    void SetUp() override {
        field_separator = ';';
        objfun_separator = ';';
        set_csv_flush(csv_flush::every_row);
        ASSERT_TRUE(script.open(dir.path(), "R42", 1, true));
    }
    // The settings are global, so they are restored even when a test changed them partway through.
    void TearDown() override {
        field_separator = ';';
        objfun_separator = ';';
        set_csv_flush(csv_flush::every_row);
    }

    std::string part_path(const std::string& category, int part,
                          const std::string& runid = "R42") const {
        // Parts are named kel.<run id>.<category>.<part>.csv in the directory, e.g.
        // dir/kel.R42.memory.1.csv for part 1 of memory.
        return dir / ("kel." + runid + "." + category + "." + std::to_string(part) + ".csv");
    }
    std::string part(const std::string& category, int n) const {
        return read_file(part_path(category, n));
    }
    std::vector<std::string> registered_parts() const {
        return registered(test::script_text(script.text()));
    }

    TempDir dir;
    csv_file_names names;
    sql_script script;
};

TEST_F(CsvFileTest, FreshFileIsNamedRegisteredAndAnnounced) {
    // A stale part is planted first, so the check below proves that a fresh file truncates it
    // rather than appending to it.
    write_file(part_path("memory", 1), "stale row\n");
    testing::internal::CaptureStdout();
    csv_file f(names, script, "memory", dir.path(), "R42", true);
    // The announcement on standard output ends in the last constructor argument: 1 here, and 0 for
    // the file opened with false in the next test.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "csv_file: " + part_path("memory", 1) + " 1\n");
    EXPECT_EQ(f.file_name(), "kel.R42.memory.1.csv");
    EXPECT_EQ(f.path(), part_path("memory", 1));
    EXPECT_TRUE(f.good());
    EXPECT_EQ(part("memory", 1), "") << "a fresh part is truncated";
    EXPECT_EQ(registered_parts(), std::vector<std::string>{"memory.1"});
}

TEST_F(CsvFileTest, LaterTraceSetAppendsAndRegistersNothing) {
    {
        csv_file f(names, script, "memory", dir.path(), "R42", true);
        f.row().field("first").end();
    }
    // With the script reopened with false, the later csv_file appends to part 1 and adds no import
    // line; the single memory.1 entry below comes from the first open.
    ASSERT_TRUE(script.open(dir.path(), "R42", 1, false));
    testing::internal::CaptureStdout();
    {
        csv_file f(names, script, "memory", dir.path(), "R42", false);
        f.row().field("second").end();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "csv_file: " + part_path("memory", 1) + " 0\n");
    EXPECT_EQ(part("memory", 1), "first\nsecond\n");
    EXPECT_EQ(registered_parts(), std::vector<std::string>{"memory.1"});
}

TEST_F(CsvFileTest, OtherRunIdContinuesTheSharedPartNumbers) {
    {
        csv_file f(names, script, "memory", dir.path(), "R42", true);
        // With split on and a zero limit, the first row already starts at the limit, so it opens
        // part 2 and leaves part 1 empty.
        f.set_split(true, 0, 0);
        f.row().field("r42").end();  // goes to part 2
    }
    ASSERT_TRUE(script.open(dir.path(), "R43", 1, false));
    // The names object is shared, so R43's memory continues at part 2, while sbrk, never used
    // before, starts at 1.
    csv_file memory(names, script, "memory", dir.path(), "R43", false);
    csv_file sbrk(names, script, "sbrk", dir.path(), "R43", false);
    memory.row().field("r43").end();
    EXPECT_EQ(memory.file_name(), "kel.R43.memory.2.csv");
    EXPECT_EQ(sbrk.file_name(), "kel.R43.sbrk.1.csv");
    EXPECT_EQ(read_file(part_path("memory", 2, "R43")), "r43\n");
    // A part opened with false is still created on disk but adds nothing to the script, so only
    // R42's two memory parts are registered.
    EXPECT_TRUE(fs::exists(part_path("sbrk", 1, "R43")));
    EXPECT_EQ(registered_parts(), (std::vector<std::string>{"memory.1", "memory.2"}));
}

TEST_F(CsvFileTest, SplitStartsTheNextPartWhenARowWouldStartAtTheLimit) {
    // Used with a base of 1, so that limit plus base lies past the int64 range; that case expects
    // the sum never to cause a split.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    // Every row is 5 bytes: "rowN\n".
    const struct {
        const char* name;
        bool on;
        std::int64_t limit, base;
        int rows;
        std::vector<std::string> parts;
    } cases[] = {
        {"row starting exactly at the limit moves",
         true,
         10,
         0,
         4,
         {"row1\nrow2\n", "row3\nrow4\n"}},
        {"row starting below the limit stays", true, 11, 0, 4, {"row1\nrow2\nrow3\n", "row4\n"}},
        {"base adds to the limit", true, 4, 6, 4, {"row1\nrow2\n", "row3\nrow4\n"}},
        {"zero limit: a part per row", true, 0, 0, 3, {"", "row1\n", "row2\n", "row3\n"}},
        {"negative limit: a part per row", true, -500, 0, 2, {"", "row1\n", "row2\n"}},
        {"limit plus base beyond the range never splits", true, kMax, 1, 3, {"row1\nrow2\nrow3\n"}},
        {"split off never splits", false, 0, 0, 3, {"row1\nrow2\nrow3\n"}},
    };
    // Each case gets its own directory, names and script, so part numbering and registration start
    // over for it.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run;
        csv_file_names run_names;
        sql_script run_script;
        ASSERT_TRUE(run_script.open(run.path(), "R42", 1, true));
        {
            csv_file f(run_names, run_script, "memory", run.path(), "R42", true);
            // Rows start at bytes 0, 5, 10 and 15. With limit 10, row3 starts at 10, which is not
            // below the limit, so it moves. With limit 11 it stays and row4, at 15, moves. A base
            // of 6 with a limit of 4 gives the same threshold of 10.
            f.set_split(c.on, c.limit, c.base);
            // append writes "row" and the number into one column, giving rows such as "row3".
            for (int i = 1; i <= c.rows; ++i) f.row().append("row").append(i).end();
        }
        // One registration is expected per expected part, memory.1 through memory.N, in order.
        std::vector<std::string> expected_registered;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            const std::string path = run / ("kel.R42.memory." + std::to_string(i + 1) + ".csv");
            EXPECT_EQ(read_file(path), c.parts[i]) << path;
            expected_registered.push_back("memory." + std::to_string(i + 1));
        }
        // No part beyond the expected ones may exist, so an extra split is caught even if it left
        // its part empty.
        EXPECT_FALSE(
            fs::exists(run / ("kel.R42.memory." + std::to_string(c.parts.size() + 1) + ".csv")));
        EXPECT_EQ(registered(test::script_text(run_script.text())), expected_registered);
    }
}

TEST_F(CsvFileTest, SplitPartsAreRegisteredAsTheyOccur) {
    csv_file memory(names, script, "memory", dir.path(), "R42", true);
    csv_file sbrk(names, script, "sbrk", dir.path(), "R42", true);
    memory.set_split(true, 1, 0);
    memory.row().field("a").end();  // the first row starts at 0, each later one in a new part
    memory.row().field("b").end();
    memory.row().field("c").end();
    csv_file process(names, script, "process", dir.path(), "R42", true);
    // Import lines follow the order in which parts were opened, so memory's split parts sit
    // between sbrk.1 and the later process.1.
    EXPECT_EQ(registered_parts(), (std::vector<std::string>{"memory.1", "sbrk.1", "memory.2",
                                                            "memory.3", "process.1"}));
}

TEST_F(CsvFileTest, AppendedPartCountsTheBytesItAlreadyHolds) {
    {
        csv_file f(names, script, "memory", dir.path(), "R42", true);
        for (int i = 0; i < 3; ++i) f.row().field("row").end();  // 12 bytes, no split
    }
    ASSERT_TRUE(script.open(dir.path(), "R42", 1, false));
    csv_file f(names, script, "memory", dir.path(), "R42", false);
    // position() of an appended part starts at the bytes already there: 12, from three "row\n"
    // rows. With a limit of 10, the very next row starts past the limit and goes to part 2.
    EXPECT_EQ(f.position(), 12);
    f.set_split(true, 10, 0);
    f.row().field("next").end();
    EXPECT_EQ(f.file_name(), "kel.R42.memory.2.csv");
    EXPECT_EQ(part("memory", 2), "next\n");
    EXPECT_EQ(registered_parts(), (std::vector<std::string>{"memory.1", "memory.2"}));
}

TEST_F(CsvFileTest, FormatsColumns) {
    csv_file f(names, script, "memory", dir.path(), "R42", true);
    CsvRow& r = f.row();
    // Each field() is preceded by the field separator except the first of a row; append() extends
    // the current column with no separator; field_hex writes lowercase hex with no prefix. The
    // trailing empty field leaves the row ending in a bare separator.
    r.field("txt")
        .field(std::numeric_limits<std::int64_t>::min())
        .field(std::numeric_limits<std::uint64_t>::max())
        .field(std::int32_t{-7})
        .field(std::numeric_limits<std::uint32_t>::max())
        .field('c')
        .field_hex(0)
        .field_hex(0xDEADbeefULL)
        .append("+")
        .append(std::int64_t{-5})
        .append(std::uint64_t{6})
        .field("");
    r.end();
    const std::string first =
        "txt;-9223372036854775808;18446744073709551615;-7;4294967295;c;0;deadbeef+-56;\n";
    // text() of an ended row holds its whole line, newline included.
    EXPECT_EQ(r.text(), first);
    f.row().append("x").field(1).end();  // a new row starts without a separator
    EXPECT_EQ(part("memory", 1), first + "x;1\n");
    // position() counts every byte written to the part: the first row plus the four bytes of
    // "x;1\n".
    EXPECT_EQ(f.position(), static_cast<std::int64_t>(first.size() + 4));
}

TEST_F(CsvFileTest, FieldSeparatorAppliesToEveryColumnAndObjFunSeparatorToNone) {
    const struct {
        char field, objfun;
        const char* expected;
    } cases[] = {
        {';', ';', "a;1;b,c;x;y\n"}, {',', ';', "a,1,b,c,x;y\n"}, {'\t', ',', "a\t1\tb,c\tx;y\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        // Setting the globals before the row is written is enough for that row to use them.
        field_separator = c.field;
        objfun_separator = c.objfun;
        // Each case reopens flow as a fresh part 1, truncating the previous case's row.
        csv_file f(names, script, "flow", dir.path(), "R42", true);
        // Texts are not protected: a separator inside one adds a column.
        f.row().field("a").field(1).field("b,c").field("x;y").end();
        // In every case the ';' of "x;y" and the ',' of "b,c" survive as written, and no column is
        // separated by objfun_separator, even when it differs from the field separator.
        EXPECT_EQ(part("flow", 1), c.expected);
    }
}

TEST_F(CsvFileTest, LineBreaksBecomeBlanksExceptInMultiLineCategories) {
    const struct {
        const char* category;
        const char* expected;
    } cases[] = {{"memory", "a b  c;x ; \n"},
                 {"marker", "a b  c;x ; \n"},
                 {"process", "a b  c;x ; \n"},
                 {"queries", "a\nb\r\nc;x\n;\r\n"},
                 {"flowdata", "a\nb\r\nc;x\n;\r\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.category);
        csv_file f(names, script, c.category, dir.path(), "R42", true);
        // Field text, appended text and the '\r' written as a char field all pass through the same
        // rule. In single-line categories "\r\n" becomes two blanks, so "a\nb\r\nc" becomes "a b
        // c".
        f.row().field("a\nb\r\nc").field("x").append("\n").field('\r').end();
        // In queries and flowdata every break is kept as written, and only the row end is added.
        EXPECT_EQ(part(c.category, 1), c.expected);
    }
}

// Texts are scanned a word at a time: a line break at any place of a text of any length, next to
// tabs (which a word test cannot tell from a line break) or bytes of UTF-8 only, still becomes a
// blank, and nothing else changes.
TEST_F(CsvFileTest, LineBreaksBecomeBlanksAtAnyPlaceOfAText) {
    csv_file f(names, script, "marker", dir.path(), "R42", true);
    std::string expected;
    // The first filler mixes a letter, a tab and UTF-8 bytes; the second uses letters and UTF-8
    // bytes only. Each length is filled by repeating the filler byte by byte.
    for (const std::string_view filler : {"a\t\xc3\xa9", "ab\xc3\xa9"}) {
        // Lengths on both sides of 8 and 16 put a break at every position of full and partial
        // groups of bytes.
        for (std::size_t length : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 12u, 15u, 16u, 17u, 23u, 40u}) {
            for (std::size_t at = 0; at <= length; ++at) {
                std::string text;
                for (std::size_t i = 0; i < length; ++i) text += filler[i % filler.size()];
                // at == length: no line break at all.
                if (at < length) text[at] = at % 2 ? '\r' : '\n';
                f.row().field(text).end();
                // The expected line is the same text with the break replaced by one blank.
                if (at < length) text[at] = ' ';
                expected += text + "\n";
            }
        }
    }
    // Flushing before reading makes the comparison independent of when rows reach the file.
    f.flush();
    EXPECT_EQ(part("marker", 1), expected);
}

// Numbers around every power of ten, the extremes, zeros inside and at the end of the eight-digit
// groups, every number of up to five digits (each four-digit group with and without leading
// zeros), and numbers of every bit length, as std::to_chars writes them.
TEST(CsvNumbers, DecimalDigitsMatchToChars) {
    std::vector<std::uint64_t> values{0,
                                      std::numeric_limits<std::uint64_t>::max(),
                                      std::uint64_t{1} << 63,
                                      10000001,
                                      90909090,
                                      100000000,
                                      100000001,
                                      1000000000000000,
                                      1234567800000000,
                                      12345678909876543ull,
                                      99999999999999999ull,
                                      100000000000000000ull};
    // Adds neighbours of every power of ten up to 10^19; the break stops the loop before p *= 10
    // would pass the uint64 range.
    for (std::uint64_t p = 1; p <= 10000000000000000000ull; p *= 10) {
        for (std::uint64_t v : {p - 1, p, p + 1, 2 * p - 1, 9 * p + (p - 1)}) values.push_back(v);
        if (p == 10000000000000000000ull) break;
    }
    for (std::uint64_t v = 0; v < 100000; ++v) values.push_back(v);
    // A xorshift generator with shifts 13, 7 and 17 gives a fixed sequence of pseudo-random
    // values, and shifting each one right by i % 64 spreads them over all bit lengths.
    std::uint64_t state = 88172645463325252ull;
    for (int i = 0; i < 20000; ++i) {
        state ^= state << 13, state ^= state >> 7, state ^= state << 17;
        values.push_back(state >> (i % 64));
    }
    for (std::uint64_t v : values) {
        // Every value is also checked as a signed number and as the signed value of its unsigned
        // negation. For example, 1 also yields -1, and 2^63 yields the int64 minimum both ways.
        for (const std::int64_t s : {static_cast<std::int64_t>(v), static_cast<std::int64_t>(0 - v)}) {
            // Each buffer holds the 20 digits of the largest uint64, or a sign and 19 digits.
            char want[24], got[24];
            const auto n = std::to_chars(want, want + sizeof want, s).ptr - want;
            // write_decimal returns the end of what it wrote, so the pointer pair gives the
            // written text.
            EXPECT_EQ(std::string(got, csv_detail::write_decimal(got, s)), std::string(want, n));
        }
        char want[24], got[24];
        const auto n = std::to_chars(want, want + sizeof want, v).ptr - want;
        EXPECT_EQ(std::string(got, csv_detail::write_decimal(got, v)), std::string(want, n));
    }
}

TEST_F(CsvFileTest, FlushPolicyDecidesWhenRowsAreVisible) {
    // Each policy gets its own directory and names, while the fixture's script is reused.
    for (const csv_flush policy : {csv_flush::every_row, csv_flush::buffered}) {
        const bool every_row = policy == csv_flush::every_row;
        SCOPED_TRACE(every_row ? "every_row" : "buffered");
        TempDir run;
        csv_file_names run_names;
        set_csv_flush(policy);
        csv_file memory(run_names, script, "memory", run.path(), "R42", true);
        csv_file sbrk(run_names, script, "sbrk", run.path(), "R42", true);
        { csv_file gone(run_names, script, "arena", run.path(), "R42", true); }
        memory.row().field("m").end();
        sbrk.row().field("s").end();
        const std::string memory_path = run / "kel.R42.memory.1.csv";
        // With row-by-row flushing the row is on disk at once; when buffered, the part stays empty
        // until flush_all_outputs writes every open file.
        EXPECT_EQ(read_file(memory_path), every_row ? "m\n" : "");
        flush_all_outputs();  // must skip the destroyed file
        EXPECT_EQ(read_file(memory_path), "m\n");
        EXPECT_EQ(read_file(run / "kel.R42.sbrk.1.csv"), "s\n");
    }
}

TEST_F(CsvFileTest, FileThatCannotBeCreatedIsReportedOnceAndNeverSplits) {
    // This directory is never created, so opening the part fails with ENOENT.
    const std::string missing = dir / "missing";
    const std::string path = missing + "/kel.R42.memory.1.csv";
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    {
        csv_file f(names, script, "memory", missing, "R42", true);
        // A zero limit would split before every row, yet the name stays part 1, because a file
        // that failed to open does not move on.
        f.set_split(true, 0, 0);
        for (int i = 0; i < 3; ++i) f.row().field("lost").end();
        EXPECT_FALSE(f.good());
        // position() reports -1 for a file that never opened.
        EXPECT_EQ(f.position(), -1);
        EXPECT_EQ(f.file_name(), "kel.R42.memory.1.csv");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "csv_file: " + path + " 1\n");
    // The failed open and three lost rows together give exactly one line on standard error, naming
    // the path and the system's error text.
    EXPECT_EQ(line_count(err), 1) << err;
    EXPECT_NE(err.find(path), std::string::npos) << err;
    EXPECT_NE(err.find(std::strerror(ENOENT)), std::string::npos) << err;
    EXPECT_TRUE(output_failed());
    // The part is still announced and registered, just as a part that opened would be.
    EXPECT_EQ(registered_parts(), std::vector<std::string>{"memory.1"});
}

TEST_F(CsvFileTest, WriteFailureIsReportedOnceUnderEitherPolicy) {
    for (const csv_flush policy : {csv_flush::every_row, csv_flush::buffered}) {
        const bool every_row = policy == csv_flush::every_row;
        SCOPED_TRACE(every_row ? "every_row" : "buffered");
        TempDir run;
        csv_file_names run_names;
        const std::string path = run / "kel.R42.memory.1.csv";
        set_csv_flush(policy);
        // The results are recorded inside the scopes and checked afterwards, once standard error
        // is no longer piped.
        bool good_after_open = false, good_after_rows = false;
        std::string err;
        {
            test::PipedStderr capture;
            // Held by a unique_ptr, so it can be destroyed while the size limit still holds.
            auto f = std::make_unique<csv_file>(run_names, script, "memory", run.path(), "R42",
                                                true);
            good_after_open = f->good();
            {
                // Past the script's lines: only the part's rows find the disk full.
                test::FileSizeLimit full(0);
                // With row-by-row flushing, the first row's write fails and good() turns false.
                // When buffered, the rows are held, and good() stays true until the close.
                for (int i = 0; i < 3; ++i) f->row().field("row").end();
                good_after_rows = f->good();
                f.reset();  // the buffered rows fail when the file is closed
            }
            err = capture.finish();
        }
        EXPECT_TRUE(good_after_open);
        EXPECT_EQ(good_after_rows, !every_row) << "only a flush reaches the file";
        // Under either policy the lost rows give a single report with the path and the EFBIG text,
        // and output_failed() is set.
        EXPECT_EQ(line_count(err), 1) << err;
        EXPECT_NE(err.find(path), std::string::npos) << err;
        EXPECT_NE(err.find(std::strerror(EFBIG)), std::string::npos) << err;
        EXPECT_TRUE(output_failed());
    }
}

// Buffered rows reach the file whole: on the next row boundary after a termination signal, every
// row made so far is written and the signal then ends the process as it would have; messages made
// before come out before it, in their order.
TEST_F(CsvFileTest, TerminationSignalFlushesWholeRowsThenEndsBySignal) {
#ifdef _WIN32
    GTEST_SKIP() << "Linux-only: ends the process by SIGHUP and checks the signal it died of";
#else
    // SIGINT, SIGTERM and SIGHUP are each tried in a child process of their own, since the process
    // is meant to die.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        TempDir run;
        const std::string path = run / "kel.R42.memory.1.csv";
        // The child buffers rows and messages, raises the signal, then ends one more row; that row
        // boundary is where the pending signal takes effect. The child must then die of that same
        // signal, with standard error holding exactly the two earlier messages and nothing from
        // after raise.
        EXPECT_EXIT(
            {
                set_csv_flush(csv_flush::buffered);
                buffer_message_streams();
                handle_termination_signals();
                csv_file_names run_names;
                csv_file f(run_names, script, "memory", run.path(), "R42", true);
                for (int i = 0; i < 3; ++i) f.row().field(std::int64_t{i}).field("row").end();
                std::cerr << "first message\n";
                std::cout << "second message\n";
                std::cerr << "third message\n";
                std::raise(sig);
                f.row().field("last").field("row").end();
                std::cerr << "not reached\n";
                std::_Exit(0);
            },
            testing::KilledBySignal(sig), "^first message\nthird message\n$");
        // The parent reads the part the child left: all four rows, each whole, including the row
        // ended after raise.
        EXPECT_EQ(read_file(path), "0;row\n1;row\n2;row\nlast;row\n");
    }
#endif
}

// Message streams that go to one file flush each other when they take turns, after the rows of
// a CSV file only if it is that same file; streams that go to different files, and files that
// are neither, keep their bytes until everything is flushed.
#ifdef _WIN32
constexpr int kBinary = O_BINARY;  // no CR added to what the streams write
#else
// Outside Windows there is no text-mode translation, so the flag adds nothing to open().
constexpr int kBinary = 0;
#endif

TEST_F(CsvFileTest, StreamsTakingTurnsFlushOnlyWhatSharesTheirFile) {
    // A Target indexes paths, so each case says where standard output and standard error are sent.
    enum Target { first_log, second_log, csv_part };
    const struct {
        const char* name;
        Target out, err;
        const char *csv_after_turns, *first_log_after_turns;
        const char *csv_at_end, *first_log_at_end, *second_log_at_end;
    } cases[] = {
        // "A" stands for the announcement of the CSV file on standard output.
        {"streams share a log", first_log, first_log, "", "Afirst\n", "row\n",
         "Afirst\nsecond\n", ""},
        {"streams share the CSV file", csv_part, csv_part, "row\nAfirst\n", "",
         "row\nAfirst\nsecond\n", "", ""},
        {"streams go to different files", first_log, second_log, "", "", "row\n", "Asecond\n",
         "first\n"},
    };
    // In the first case both streams share the log. When standard error takes its turn, the
    // announcement waiting on standard output is written; when standard output takes its turn,
    // "first" is written. That leaves "second" and the CSV row for flush_all_outputs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir run;
        const std::string paths[] = {run / "log", run / "second_log", run / "kel.R42.memory.1.csv"};
        // Replaces each "A" with the announcement line; the search resumes past the inserted text,
        // so an "A" inside the path is not replaced again.
        const auto expand = [&](std::string text) {
            const std::string announced = "csv_file: " + paths[csv_part] + " 1\n";
            for (std::size_t at = 0; (at = text.find('A', at)) != std::string::npos;
                 at += announced.size())
                text.replace(at, 1, announced);
            return text;
        };
        // The child redirects descriptors 1 and 2 with dup2 and reports through its exit code: 2
        // if the redirection failed, 3 if the files differ after the two messages, and 4 if they
        // differ after flush_all_outputs; only 0 passes.
        EXPECT_EXIT(
            {
                for (const std::string& path : paths) write_file(path, "");
                const int out = ::open(paths[c.out].c_str(), O_WRONLY | O_APPEND | kBinary);
                const int err = ::open(paths[c.err].c_str(), O_WRONLY | O_APPEND | kBinary);
                if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) std::_Exit(2);
                set_csv_flush(csv_flush::buffered);
                buffer_message_streams();
                csv_file_names run_names;
                csv_file f(run_names, script, "memory", run.path(), "R42", true);
                f.row().field("row").end();
                std::cerr << "first\n";
                std::cout << "second\n";
                if (read_file(paths[csv_part]) != expand(c.csv_after_turns) ||
                    read_file(paths[first_log]) != expand(c.first_log_after_turns))
                    std::_Exit(3);
                flush_all_outputs();
                if (read_file(paths[csv_part]) != expand(c.csv_at_end) ||
                    read_file(paths[first_log]) != expand(c.first_log_at_end) ||
                    read_file(paths[second_log]) != expand(c.second_log_at_end))
                    std::_Exit(4);
                std::_Exit(0);
            },
            testing::ExitedWithCode(0), "");
    }
}

// A cached run writes what field() writes, whether it copies its text or writes it again: for
// repeated numbers, one number changed, the separator changed, numbers of every length and sign,
// in the middle and at the start of a row.
// A row whose text holds the field separator anywhere but in a free last field, or a line
// ending in the row end of a multi-line row, cannot be read back: the script names it.
TEST_F(CsvFileTest, RowsThatCannotBeReadBackAreNotedInTheScript) {
    // Each case pairs a category with a row writer and says whether the script must name that row.
    // A separator in a color row's last text goes unnoted, while one in its run id is noted.
    const struct {
        const char* what;
        const char* category;
        std::function<void(csv_file&)> write;
        bool noted;
    } cases[] = {
        {"separator in a text", "process", [](csv_file& f) { f.row().field("R").field(1).field("a;b").field(2).end(); }, true},
        {"separator in the run id", "color", [](csv_file& f) { f.row().field("R;x").field(1).field("red").end(); }, true},
        {"separator in a free last text", "color", [](csv_file& f) { f.row().field("R").field(1).field("re;d").end(); }, false},
        {"separator in a text before the free last one", "functions",
         [](csv_file& f) { f.row().field("R").field("ob;j").field(3).field("fn").end(); }, true},
        {"separator in a text of a number run", "memory",
         [](csv_file& f) {
             CsvRow& row = f.row().field("R");
             {
                 CsvNumbers n(row, 2, 8);
                 n(1u).text("a;b")(2u);
             }
             row.end();
         },
         true},
        {"a line ending in the row end", "queries",
         [](csv_file& f) { f.row().field("R").field(1).field("select 1<<>>\nR;1;forged").append("<<>>").end(); }, true},
        {"the row end inside a line", "queries",
         [](csv_file& f) { f.row().field("R").field(1).field("select '<<>>' from t").append("<<>>").end(); }, false},
        {"a line of the row end in a group", "flowdata",
         [](csv_file& f) { f.row().field("R").field(1).field("").append("var:a\n<<>>\n").append("<<>>").end(); }, true},
        {"an empty group", "flowdata", [](csv_file& f) { f.row().append("<<>>").end(); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir run;
        csv_file_names run_names;
        sql_script run_script;
        ASSERT_TRUE(run_script.open(run.path(), "R42", 1, true));
        std::string part;
        std::int64_t second_row = 0;
        {
            csv_file f(run_names, run_script, c.category, run.path(), "R42", true);
            // These are the same two categories whose line breaks are kept.
            const bool multi_line = std::string_view(c.category) == "queries" || std::string_view(c.category) == "flowdata";
            // The first row is ordinary, so any note can only concern the row under test.
            f.row().field(multi_line ? "first<<>>" : "first").end();
            // position() after the first row is the byte where the tested row starts, the number
            // the note must give.
            second_row = f.position();
            c.write(f);
            part = f.file_name();
        }
        // The note is a script comment line of the form "-- ambiguous row at byte N of <part
        // file>".
        const std::string note = "\n-- ambiguous row at byte " + std::to_string(second_row) + " of " + part + "\n";
        EXPECT_EQ(test::script_text(run_script.text()).find(note) != std::string::npos, c.noted) << test::script_text(run_script.text());
    }
}

TEST_F(CsvFileTest, CachedRunWritesWhatFieldsWrite) {
    constexpr auto i64 = std::numeric_limits<std::int64_t>::min();
    constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
    constexpr auto i32 = std::numeric_limits<std::int32_t>::min();
    const struct {
        char separator;
        std::int64_t a;
        std::uint64_t b;
        std::int32_t c;
    } rows[] = {{';', 5, 7, -1},      {';', 5, 7, -1},     {';', 5, 8, -1},   {',', 5, 8, -1},
                {',', 5, 8, -1},      {',', i64, u64, i32}, {',', i64, u64, i32}, {',', 0, 0, 0},
                {',', 0, 0, 0},       {';', 0, 0, 0},      {';', -5, 12345678901, 7}};
    csv_file runs(names, script, "memory", dir.path(), "R42", true);
    csv_file fields(names, script, "sbrk", dir.path(), "R42", true);
    // The caches outlive the rows, so a later row can find what an earlier one stored; their sizes
    // match the three and two numbers passed to each cached() call.
    CsvRunCache<3> middle;
    CsvRunCache<2> start;
    for (const auto& r : rows) {
        // The separator switches from ';' to ',' at the fourth row and back for the last two, so
        // text cached with the old separator would show up as a difference.
        field_separator = r.separator;
        CsvRow& run = runs.row();
        {
            CsvNumbers n(run, 4 + 2, 2);
            // The run writes c, a, b, the label x, then a, b, c, which is the column order the
            // fields file writes below.
            n.cached(start, r.c, r.a)(r.b).label("x").cached(middle, r.a, r.b, r.c);
        }
        run.field("end").end();
        fields.row().field(r.c).field(r.a).field(r.b).field("x").field(r.a).field(r.b).field(r.c)
            .field("end").end();
    }
    runs.flush();
    fields.flush();
    // Both categories are single-line, so the two parts must match byte for byte.
    EXPECT_EQ(part("memory", 1), part("sbrk", 1));
}

// Rows stay in the buffer until it fills, and a row never straddles two writes.
// A run of number columns writes what field() writes: at the extremes of every integer type,
// with another separator, for two numbers joined in one column and for texts with line breaks,
// at the start of a row, and when the room it reserves lies past the end of the row buffer.
TEST_F(CsvFileTest, NumberRunWritesWhatFieldsWrite) {
    field_separator = ',';
    csv_file runs(names, script, "memory", dir.path(), "R42", true);
    csv_file fields(names, script, "sbrk", dir.path(), "R42", true);
    constexpr auto i64 = std::numeric_limits<std::int64_t>::min();
    constexpr auto u64 = std::numeric_limits<std::uint64_t>::max();
    constexpr auto u32 = std::numeric_limits<std::uint32_t>::max();
    // Row texts around the size of the first row buffer, so that one run must grow it.
    for (std::size_t size = 73300; size < 74000; size += 50) {
        const std::string text(size, 't');
        // k is the text length, e.g. 73700, for which u64 - k is 18446744073709477915 and k * 99
        // is 7296300, the values the search at the end expects.
        const auto k = static_cast<std::uint64_t>(size);
        CsvRow& r = runs.row();
        r.field(text);
        {
            CsvNumbers n(r, 11, 10);
            n(i64)(u64 - k)(std::int32_t{-7})(u32).label("lab")(k)(k * 99)(std::int64_t{-1});
            // joined(k, '#', i64) writes one column equal to field(k) followed by append('#') and
            // append(i64); the text's '\r' and '\n' become blanks in this category.
            n.label("")(0u)(std::uint16_t{100}).joined(k, '#', i64).text("a\rb\n");
        }
        r.field("end").end();
        CsvRow& started = runs.row();
        {
            CsvNumbers n(started, 3, 4);  // a run that starts its row
            n.label("lab")(k).joined(k, '#', -1);
        }
        started.end();
        // The fields file spells out the same columns one field() at a time: label("") is an empty
        // column, and the uint16 100 matches a uint32 100.
        fields.row()
            .field(text)
            .field(i64)
            .field(u64 - k)
            .field(std::int32_t{-7})
            .field(u32)
            .field("lab")
            .field(k)
            .field(k * 99)
            .field(std::int64_t{-1})
            .field("")
            .field(0u)
            .field(std::uint32_t{100})
            .field(k)
            .append('#')
            .append(i64)
            .field("a\rb\n")
            .field("end")
            .end();
        fields.row().field("lab").field(k).field(k).append('#').append(-1).end();
    }
    runs.flush();
    fields.flush();
    EXPECT_EQ(part("memory", 1), part("sbrk", 1));
    // Besides the file comparison, the row with the 73700-byte text is checked in full.
    EXPECT_NE(part("memory", 1).find(",-9223372036854775808,18446744073709477915,-7,4294967295,"
                                     "lab,73700,7296300,-1,,0,100,73700#-9223372036854775808,"
                                     "a b ,end\n"),
              std::string::npos);
}

TEST_F(CsvFileTest, BufferedRowsGoOutWholeWhenTheBufferFills) {
    set_csv_flush(csv_flush::buffered);
    csv_file f(names, script, "memory", dir.path(), "R42", true);
    const std::string path = part_path("memory", 1);
    const std::string text(999, 'x');  // rows of 1000 bytes
    std::size_t seen = 0;
    for (int i = 0; i < 200; ++i) {
        f.row().field(text).end();
        const std::size_t now = read_file(path).size();
        // After every row the file holds a whole number of 1000-byte rows, so no write ended
        // inside a row.
        EXPECT_EQ(now % 1000, 0u);
        seen = std::max(seen, now);
    }
    // seen > 0 shows the buffer filled and was written before the flush; seen < 200000 shows some
    // rows were still held when the loop ended.
    EXPECT_GT(seen, 0u);
    EXPECT_LT(seen, 200000u);
    f.flush();
    EXPECT_EQ(read_file(path).size(), 200000u);
}

}  // namespace
}  // namespace kel
