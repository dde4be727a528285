// The record loop, run through the kel binary over trace sets written by kelwrite or by hand.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "replay/trace_fixture.h"

namespace kel::test {
namespace {

const std::string kel = KEL_BINARY;

// Replays the trace set in dir. Extra options go before -R, which takes the directory.
CommandResult run_kel(const std::string& dir, const std::string& args = "") {
    return run_command(kel + " " + args + " -R " + dir);
}

// Columns from `from` on (by default what a row says besides run id, pid and time), at most
// `count` of them.
std::vector<std::string> tails(const std::string& path, std::size_t from = 3,
                               std::size_t count = 1000) {
    // Each CSV row becomes one string of its chosen fields joined by ';', so a whole group of
    // columns compares as one vector entry.
    std::vector<std::string> out;
    for (const auto& r : rows(path)) {
        const auto f = fields(r);
        std::string t;
        for (std::size_t i = from; i < f.size() && i < from + count; ++i)
            t += (i > from ? ";" : "") + f[i];
        out.push_back(t);
    }
    return out;
}

const char* const kScenario =
    "hashloc main.c@10\n"
    "reserve 5 4096 2 @main.c@10 proc:session one\n"
    "a 5 1 0x1000 (nil) 100 128 @main.c@10\n"
    "P 7 0 sess one two\n"
    "s 0 7\n"
    "I 0 0 1 2\n"
    "n 5 2 0x2000 50 56 @main.c@10\n"
    "O\n"
    "f 5 1 0x1000 @main.c@10\n"
    "marker hello world\n"
    "S 0x7f0000 65536\n"
    "G 0x7f0000 0x800000\n"
    "M 1 2 3\n"
    "X 7\n";

// top_ is a fresh directory for each test in each form.
class LoopTest : public ::testing::TestWithParam<Form> {
protected:
    TempDir top_;
};

TEST_P(LoopTest, ScenarioRowsAndMarkers) {
    ASSERT_EQ(write_trace(top_.path(), "run", GetParam(), kScenario), 0);
    const auto r = run_kel(top_ / "run");
    ASSERT_EQ(r.status, 0) << r.err;
    // The replay names which of the two forms it found in the set.
    EXPECT_NE(r.out.find(GetParam() == Form::binary ? "-> Binary files\n" : "-> Ascii files\n"),
              std::string::npos);
    EXPECT_EQ(r.out.find("OUT OF SYNC"), std::string::npos) << r.out;

    // Ascii strings keep the blank that ends their line.
    const std::string b = GetParam() == Form::ascii ? " " : "";
    // Marker number, memory record count now and at the marker before.
    EXPECT_EQ(tails(top_ / "run/kel.run.marker.1.csv", 2, 3),
              (std::vector<std::string>{"0;0;0", "1;0;0", "2;1;0", "3;3;1", "4;3;3", "5;3;3"}));
    // The count columns above follow the scenario. Begin and the reserve see 0 memory records and
    // P's row sees 1, after a. The marker sees 3, after n and f, and its previous count is P's 1.
    // This check reads kind, subkind and text from column 6 on.
    EXPECT_EQ(tails(top_ / "run/kel.run.marker.1.csv", 6),
              (std::vector<std::string>{"Record;Begin;Begin of measurement",
                                        "Malid;Reserve;Reserve Id 5 proc:session one" + b,
                                        "Process;Start;Start: sess 7", "Marker;;hello world" + b,
                                        "Process;End;End: sess 7", "Record;End;End of measurement"}));
    // Only a, n and f are memory records; the reserve is not among them.
    EXPECT_EQ(rows(top_ / "run/kel.run.memory.1.csv").size(), 3u);
    // Flow rows: pid, step, depth, counter + 1, arc, direction. The start writes the first row
    // on the bottom frame; depth is taken after the push and before the pop.
    EXPECT_EQ(tails(top_ / "run/kel.run.flow.1.csv", 2),
              (std::vector<std::string>{"7;0;2;2;0;>", "7;1;2;2;1;>", "7;2;2;3;1;<"}));
    // Heap rows: memory event counter, tag and heap row number; after the context columns the
    // figures of the record and the heap totals.
    EXPECT_EQ(tails(top_ / "run/kel.run.sbrk.1.csv", 3, 3),
              (std::vector<std::string>{"3;S;0", "3;G;1"}));
    // Both rows begin with 8323072, which is 0x7f0000 in decimal, and 65536. They differ only in
    // the last two columns.
    EXPECT_EQ(tails(top_ / "run/kel.run.sbrk.1.csv", 19),
              (std::vector<std::string>{"8323072;65536;65536;1;0;0",
                                        "8323072;65536;65536;1;65536;1"}));
    // M gives one arena row, taken at memory event counter 3 and numbered 0. From column 17 its
    // figures are M's 1, 2 and 3 as written.
    EXPECT_EQ(tails(top_ / "run/kel.run.arena.1.csv", 3, 2), (std::vector<std::string>{"3;0"}));
    EXPECT_EQ(tails(top_ / "run/kel.run.arena.1.csv", 17), (std::vector<std::string>{"1;2;3"}));
}

TEST_P(LoopTest, EveryThousandthMemoryEventWritesARecordMarker) {
    std::string s = "reserve 9 64 1 (nil) glob:x\n";
    // 500 pairs of a and f records make 1000 memory events, enough to reach the record marker
    // exactly once.
    for (int i = 0; i < 500; ++i)
        s += "a 9 0 0x" + std::to_string(1000 + i) + " (nil) 8 32 (nil)\nf 9 0 0x" +
             std::to_string(1000 + i) + " (nil)\n";
    ASSERT_EQ(write_trace(top_.path(), "run", GetParam(), s), 0);
    ASSERT_EQ(run_kel(top_ / "run").status, 0);
    const auto markers = tails(top_ / "run/kel.run.marker.1.csv", 6);
    // Begin, the reserve, the record marker at event 1000, and End.
    ASSERT_EQ(markers.size(), 4u);
    EXPECT_EQ(markers[2], "Record;recs;Record nr 1000");
}

TEST_P(LoopTest, ASecondHeaderContinuesCountersAndAppends) {
    ASSERT_EQ(write_trace(top_.path(), "run", GetParam(), "a 9 0 0x10 (nil) 8 32 (nil)\n"), 0);
    ASSERT_EQ(write_trace(top_.path(), "run", GetParam(), "a 9 0 0x10 (nil) 8 32 (nil)\n"), 0);
    const auto r = run_kel(top_ / "run");
    ASSERT_EQ(r.status, 0) << r.err;
    // The memory record count is the trace set's own; the previous count runs on.
    EXPECT_EQ(tails(top_ / "run/kel.run.marker.1.csv", 2, 3),
              (std::vector<std::string>{"0;0;0", "1;1;0", "2;0;1", "3;1;0"}));
    // One row per allocation across both headers: the second set's rows join the first's file.
    EXPECT_EQ(rows(top_ / "run/kel.run.memory.1.csv").size(), 2u);
    // Only the first header registers files in the import script.
    const std::string script = read_file(top_ / "run/kel.run.sql");
    // find equals rfind only when 'memory1' occurs at most once in the script.
    EXPECT_EQ(script.find("'memory1'"), script.rfind("'memory1'"));
}

TEST_P(LoopTest, EmptyDataFileGivesBeginAndEndOnly) {
    const std::string dir = write_raw_set(top_.path(), "run", GetParam(), "");
    const auto r = run_kel(dir);
    ASSERT_EQ(r.status, 0);
    // The empty data file is still opened and closed, named by its path relative to the working
    // directory.
    EXPECT_NE(r.err.find("Opening file: \"./run/raw.000.keldat\"\n closing file ./run/raw.000.keldat"),
              std::string::npos)
        << r.err;
    // Only Begin and End, both with no memory records.
    EXPECT_EQ(tails(dir + "/kel.run.marker.1.csv", 2, 3),
              (std::vector<std::string>{"0;0;0", "1;0;0"}));
}

TEST_P(LoopTest, UnknownTagEndsWithStatus3) {
    const std::string dir = write_raw_set(top_.path(), "run", GetParam(), "xyz\n");
    const auto r = run_kel(dir);
    EXPECT_EQ(r.status, 3);
    // For the same bad tag, the printed offset depends on the form: 3 in binary, 1 in ascii.
    EXPECT_NE(r.out.find(std::string("Illegal event detected. record nr: 1\nFile offset: ") +
                         (GetParam() == Form::binary ? "3" : "1") + "\n"),
              std::string::npos)
        << r.out;
    // The rows written before the stop are on disk.
    EXPECT_EQ(rows(dir + "/kel.run.marker.1.csv").size(), 1u);
}

// The header states a data size of 2^40 bytes while the file holds one marker. The bytes past the
// file's end read as filler that no tag matches, so record 2 stops the replay with status 3.
TEST_P(LoopTest, StatedSizeBeyondTheFileReadsAsFiller) {
    const std::string rec = GetParam() == Form::binary ? bin_record('C', "hi" + std::string(1, 0))
                                                       : std::string("C hi \n");
    const std::string dir = write_raw_set(top_.path(), "run", GetParam(), rec, 1LL << 40);
    const auto r = run_kel(dir);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("Illegal event detected. record nr: 2\n"), std::string::npos) << r.out;
    // Begin and the marker only; the stop comes before any End row.
    EXPECT_EQ(rows(dir + "/kel.run.marker.1.csv").size(), 2u);
}

// A data file is read through a window of bounded size: records across its refills, a marker
// longer than the window, a record cut off by the end of the file and the offset of a record
// far into the file all read as from one buffer.
TEST_P(LoopTest, FileLargerThanTheReadWindowReadsAsOneBuffer) {
    const bool bin = GetParam() == Form::binary;
    const auto marker = [&](const std::string& text) {
        return bin ? bin_record('C', text + std::string(1, 0)) : "C " + text + "\n";
    };
    std::string data;
    // Counts every record written, so the illegal record appended at the end is number records +
    // 1.
    int records = 0;
    // Enough records of odd sizes that some straddle every refill of the window.
    for (; data.size() < (3u << 20); ++records)
        data += marker("m" + std::to_string(records) + std::string(records % 97, 'x'));
    // Longer than all 3 MiB of filler together, so no single window holds it. Only the ascii form
    // writes it.
    std::string longest = std::string(3u << 20, 'y') + "z";
    if (!bin) {
        data += marker(longest);
        ++records;
    }
    data += marker("last");
    ++records;
    // The bad record starts here. The reported offset adds 3 in binary or 1 in ascii, as
    // UnknownTagEndsWithStatus3 shows.
    const std::size_t offset = data.size();
    data += bin ? std::string("x\x02\x00ab") : std::string("xy\n");
    const std::string dir = write_raw_set(top_.path(), "run", GetParam(), data);
    const auto r = run_kel(dir);
    EXPECT_EQ(r.status, 3);
    EXPECT_NE(r.out.find("Illegal event detected. record nr: " + std::to_string(records + 1) +
                         "\nFile offset: " + std::to_string(offset + (bin ? 3 : 1)) + "\n"),
              std::string::npos)
        << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
    EXPECT_EQ(r.out.find("OUT OF SYNC"), std::string::npos);
    const auto got = rows(dir + "/kel.run.marker.1.csv");
    // One row per marker plus Begin; the stop leaves no End row.
    ASSERT_EQ(got.size(), static_cast<std::size_t>(records) + 1);  // and "Begin"
    // Samples every 777th filler marker. Row i + 1 holds marker i because row 0 is Begin, and
    // field 8 is the marker's text.
    for (int i = 0; i < records - 2; i += 777)
        EXPECT_EQ(fields(got[static_cast<std::size_t>(i) + 1])[8],
                  "m" + std::to_string(i) + std::string(i % 97, 'x'));
    if (!bin) {
        // The CSV keeps only the first 255 characters of a marker's text.
        EXPECT_EQ(fields(got[got.size() - 2])[8], longest.substr(0, 255));
    }
    EXPECT_EQ(fields(got.back())[8], "last");
}

// A binary record whose length runs past the end of a file larger than the window.
TEST(LoopFraming, CutOffRecordAfterManyWindowsStopsTheFile) {
    TempDir top;
    std::string data;
    while (data.size() < (2u << 20)) data += bin_record('C', "filler text" + std::string(1, 0));
    // Only the first 50 bytes of a record for a 100-character marker, so its stated length runs
    // past the end of the file.
    data += bin_record('C', std::string(100, 'q')).substr(0, 50);
    const std::string dir = write_raw_set(top.path(), "run", Form::binary, data);
    const auto r = run_kel(dir);
    // A cut-off record ends the file with status 0, not the status 3 that an illegal record gives.
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find(" cut off at end of file"), std::string::npos);
}

TEST_P(LoopTest, RunIdThatLeavesTheDirectoryIsRefused) {
    const std::string dir = write_raw_set(top_.path(), "run", GetParam(), "");
    // The run id ../up would place the output files outside the run directory.
    write_file(dir + "/raw.kelhdr", header_doc(GetParam(), "../up", {}));
    const auto r = run_kel(dir);
    EXPECT_EQ(r.status, 1);  // the set was not replayed
    EXPECT_NE(r.err.find("cannot name output files"), std::string::npos);
    // No output file is reported on standard output.
    EXPECT_EQ(r.out.find("csv_file"), std::string::npos);
}

TEST_P(LoopTest, DataFilesOfATraceThatDidNotEndAreRecovered) {
    ASSERT_EQ(write_trace(top_.path(), "run", GetParam(), "marker one\nmarker two\n"), 0);
    // Cut the header as a process that died leaves it: no kelfile, no times, no closing tag.
    std::string hdr_path;
    // The header's file name comes from write_trace, so it is found by its .kelhdr extension.
    for (const auto& e : std::filesystem::directory_iterator(top_ / "run"))
        if (e.path().extension() == ".kelhdr") hdr_path = e.path().string();
    std::string hdr = read_file(hdr_path);
    // Keeps only what comes before <kelfile>, dropping that element and everything after it.
    hdr.resize(hdr.find("<kelfile>"));
    write_file(hdr_path, hdr);

    const auto r = run_kel(top_ / "run");
    ASSERT_EQ(r.status, 0);
    EXPECT_NE(r.err.find("recovered data file "), std::string::npos) << r.err;
    const std::string b = GetParam() == Form::ascii ? " " : "";
    // The replay adds a Cut off row before End, saying the trace did not end.
    EXPECT_EQ(tails(top_ / "run/kel.run.marker.1.csv", 6),
              (std::vector<std::string>{"Record;Begin;Begin of measurement", "Marker;;one" + b,
                                        "Marker;;two" + b,
                                        "Record;Cut off;the header has no end: the process ended "
                                        "without ending its trace",
                                        "Record;End;End of measurement"}));
    // No epoch dates: the times are those of the time stamps that came with the markers.
    const auto run = fields(rows(top_ / "run/kel.run.runs.1.csv").at(0));
    // The start and end times in fields 2 and 3 share a year that is not the 1970 epoch, and the
    // start does not come after the end.
    EXPECT_EQ(run.at(2).substr(0, 4), run.at(3).substr(0, 4));
    EXPECT_NE(run.at(2).substr(0, 4), "1970");
    EXPECT_LE(run.at(2), run.at(3));
}

// Every TEST_P above runs once per form, with the form's name as the test's suffix.
INSTANTIATE_TEST_SUITE_P(Forms, LoopTest, ::testing::Values(Form::binary, Form::ascii),
                         [](const auto& p) { return std::string(form_name(p.param)); });

TEST(LoopFraming, BinaryRecordLongerThanItsFieldsIsResynchronised) {
    TempDir top;
    // An X record carrying a 32-bit 7 plus two bytes more than its fields take, followed by a
    // marker.
    const std::string data = bin_record('X', le32(7) + "..") + bin_record('C', std::string("ok\0", 3));
    const std::string dir = write_raw_set(top.path(), "run", Form::binary, data);
    const auto r = run_kel(dir);
    EXPECT_EQ(r.status, 0);
    // The resync is reported, and the next record still reads: row 2, after Begin and X's row, is
    // the marker.
    EXPECT_NE(r.out.find("OUT OF SYNC!!! record: 1Corrected...\n"), std::string::npos) << r.out;
    EXPECT_EQ(tails(dir + "/kel.run.marker.1.csv", 6)[2], "Marker;;ok");
}

TEST(LoopFraming, AsciiRecordWithExtraTextIsNoError) {
    TempDir top;
    // In ascii a line feed frames each record, so the words after X's number are passed over
    // without OUT OF SYNC.
    const std::string dir = write_raw_set(top.path(), "run", Form::ascii, "X 7 extra words\nC ok \n");
    const auto r = run_kel(dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.find("OUT OF SYNC"), std::string::npos);
    EXPECT_EQ(tails(dir + "/kel.run.marker.1.csv", 6)[2], "Marker;;ok ");
}

TEST(LoopFraming, CutOffRecordStopsTheFile) {
    TempDir top;
    // The second record is cut to its first 5 bytes.
    const std::string data = bin_record('C', std::string("ok\0", 3)) + bin_record('C', "abcdef").substr(0, 5);
    const std::string dir = write_raw_set(top.path(), "run", Form::binary, data);
    const auto r = run_kel(dir);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("record 2 cut off at end of file"), std::string::npos) << r.out;
    // Begin, the first marker and End: a cut-off record ends the file, not the replay.
    EXPECT_EQ(rows(dir + "/kel.run.marker.1.csv").size(), 3u);
}

TEST(LoopFraming, AsciiNumberWithoutDigitsEndsWithStatus3) {
    TempDir top;
    // "seven" has no digits where X's number is due.
    const std::string dir = write_raw_set(top.path(), "run", Form::ascii, "C first \nX seven\n");
    const auto r = run_kel(dir);
    EXPECT_EQ(r.status, 3);
    // Begin and the first marker only; the exit with status 3 comes before End.
    EXPECT_EQ(rows(dir + "/kel.run.marker.1.csv").size(), 2u);
}

TEST(EventPrints, FormsAtDebugLevelTwo) {
    TempDir top;
    const std::string scenario =
        "hashloc src.c@1\n"
        "P 7 3 abc def\n"
        "i 12 3 5 4096 x\n"
        "o 12 3 5 y\n"
        "Q 1 115 select 1\n"
        "q 1 2\n"
        "D 0x1f 2 1 2 3 4\n"
        "y 0x1f 8 16 name\n"
        "d 0x1f -1 -2\n"
        "Y 0x1f dom\n"
        "s -1 7\n"
        "B 7 -1 special\n"
        "L 4\n"
        "l 4 2 fun\n"
        "p 7 4\n"
        "I 4 0 4 2\n"
        "O\n"
        "M 1 2 3\n"
        "G 16 32\n"
        "S 0xff 4\n"
        "F 9 (nil) 1 2\n";
    // Written in binary. -D prints each record's fields to standard error as the record is read.
    ASSERT_EQ(write_trace(top.path(), "run", Form::binary, scenario), 0);
    const auto r = run_kel(top / "run", "-D");
    ASSERT_EQ(r.status, 0) << r.err;
    // Each record prints by its own conventions: s's -1 shows as the unsigned 4294967295, D's
    // symbol 0x1f as hex 1f, y's flags 16 as hex 10, and F's unknown location as text.
    for (const char* form :
         {" id: 0 pid: 7 parent: 3 session name: abc\n",
          "id of obj: 12fun 3gl nr:3funnr: 5sym: 4096args: x\n",
          "id of obj: 12fun 3gl nr:3funnr: 5args: y\n", " qid: 1 qtype: s query:select 1\n",
          " qid: 1 linked_qid 2\n", " sym: 1f nrdims: 2 dims: 1,2,3,4\n",
          " sym: 1f flags: 10 name: name\n", " sym: 1f symnr: -1 sym_type: -2\n",
          " sym: 1f dd_name: dom\n", " curr_pid: 4294967295 new_pid: 7\n",
          " pid: 7 special id: -1 special name: special\n", " id_of_obj: 4 object name: own Malloc ID\n",
          " id_of_obj: 4 funnr: 2 funcname: fun\n", " pid: 7 object: 4\n",
          " parent id: 4 parent funnr: 0 child id: 4 child funnr: 2\n", "eventnr: 17\n",
          " arena: 1 used: 2 freed: 3\n", " l_sbrk: 16 c_sbrk: 32\n", " addr: ff size: 4\n",
          " id: 9 location: unknown MalSrc location\n", " MalSrc: src.c@1\n"})
        EXPECT_NE(r.err.find(form), std::string::npos) << form;

    // -d prints less than -D: no eventnr line appears.
    const auto quiet = run_kel(top / "run", "-d");
    EXPECT_EQ(quiet.err.find("eventnr"), std::string::npos);
}

}  // namespace
}  // namespace kel::test
