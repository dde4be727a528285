// Processes, objects, call flow and symbols as the CSV files show them: kel run over trace sets
// that kelwrite records from small scenarios.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "replay/trace_fixture.h"

namespace kel::test {
namespace {

const std::string kel = KEL_BINARY;

// The row without its first two columns, run id and header pid.
std::string without_head(const std::string& row) {
    const auto f = fields(row);
    std::string t;
    for (std::size_t i = 2; i < f.size(); ++i) t += (i > 2 ? ";" : "") + f[i];
    return t;
}

std::vector<std::string> tails(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : rows(path)) out.push_back(without_head(r));
    return out;
}

// Marker texts, without the Begin and End of measurement rows.
std::vector<std::string> marker_texts(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& r : rows(path)) {
        const auto f = fields(r);
        if (f[6] != "Record") out.push_back(f[8]);
    }
    return out;
}

class ProcessRows : public ::testing::TestWithParam<Form> {
  protected:
    // Records the scenario and replays it; returns kel's result.
    CommandResult replay(const std::string& scenario, const std::string& args = "") {
        EXPECT_EQ(write_trace(top_.path(), "run", GetParam(), scenario, "KEL_NOPID=1"), 0);
        return run_command(kel + " " + args + " -R " + (top_ / "run"));
    }
    std::string file(const char* category) const {
        return top_ / ("run/kel.run." + std::string(category) + ".1.csv");
    }
    // The lines of the flowdata file, the first line of each group without run id and header
    // pid.
    std::vector<std::string> flowdata_lines() const {
        std::vector<std::string> out;
        for (const auto& line : rows(file("flowdata")))
            out.push_back(line.starts_with("run;") ? without_head(line) : line);
        return out;
    }
    // Ascii strings keep the blank that ends their line.
    std::string s(const std::string& text) const {
        return GetParam() == Form::ascii ? text + " " : text;
    }

    TempDir top_;
};

class BinaryRows : public ProcessRows {};

TEST_P(ProcessRows, StartAndEndWriteInitFlowInitArcAndEmptyFlowdata) {
    const auto r = replay("P 9 0 sess one\nX 9\nP 0 0 zero\nX 0\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        marker_texts(file("marker")),
        (std::vector<std::string>{"Start: sess 9", "End: sess 9", "Start: zero 0", "End: zero 0"}));
    // pid; step; depth; memory event counter + 1; arc; direction
    EXPECT_EQ(tails(file("flow")), (std::vector<std::string>{"9;0;2;1;0;>", "0;0;2;1;0;>"}));
    EXPECT_EQ(tails(file("arcs")),
              (std::vector<std::string>{
                  "9;0;(process internal);9;0;3gl process init+term;(process internal);9;0;"
                  "3gl process init+term",
                  "0;0;(process internal);0;0; process init+term;(process internal);0;0; "
                  "process init+term"}));
    EXPECT_EQ(rows(file("flowdata")), (std::vector<std::string>{"<<>>", "<<>>"}));
    EXPECT_TRUE(rows(file("symbols")).empty());
}

const char* const kCalls =
    "P 9 0 sess\n"
    "s 0 9\n"
    "B 9 0 main\n"
    "reserve 5 64 1 (nil) oic:mod\n"
    "L 5\n"
    "l 5 1 fa\n"
    "l 5 2 fb\n"
    "b 5 0 hs0\n"
    "p 9 5\n"
    "I 5 0 5 1\n"
    "I 5 1 5 2\n"
    "i 5 2 0 0x20 args\n"
    "o 5 2 0 args\n"
    "O\n"
    "I 5 1 5 2\n"
    "O\n"
    "I 5 2 5 1\n"
    "O\n"
    "O\n"
    "X 9\n";

TEST_P(ProcessRows, CallsNumberArcsByFirstUseAndRowsFollowTheStack) {
    const auto r = replay(kCalls);
    ASSERT_EQ(r.status, 0) << r.err;
    // The first call stands on the bottom frame: depth 2. A repeated pair reuses its arc; the
    // opposite direction gets an arc of its own. Returns show the frame before the pop.
    EXPECT_EQ(tails(file("flow")),
              (std::vector<std::string>{"9;0;2;1;0;>", "9;1;2;1;1;>", "9;2;3;1;2;>", "9;3;3;1;2;<",
                                        "9;4;3;1;2;>", "9;5;3;1;2;<", "9;6;3;1;3;>", "9;7;3;1;3;<",
                                        "9;8;2;1;1;<"}));
    const std::string mod = s("mod");  // the reserve type from its fifth character
    EXPECT_EQ(tails(file("arcs")),
              (std::vector<std::string>{
                  "9;0;(process internal);9;0;3gl process init+term;(process internal);9;0;"
                  "3gl process init+term",
                  "9;1;(process internal);9;0;" + s("main") + ";" + mod + ";5;1;" + s("fa"),
                  "9;2;" + mod + ";5;1;" + s("fa") + ";" + mod + ";5;2;" + s("fb"),
                  "9;3;" + mod + ";5;2;" + s("fb") + ";" + mod + ";5;1;" + s("fa")}));
}

TEST_P(ProcessRows, DebugLinesTraceLoadsCallsReturnsHshellContextAndEnd) {
    const auto r = replay(kCalls, "-D");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& line : std::vector<std::string>{
             "3>2 " + s("main") + "->" + s("fa"), "3>3 " + s("fa") + "->" + s("fb"),
             "b>3" + s("hs0"), "b<3" + s("fb"), "3<2 " + s("fa") + "<-" + s("fb"),
             "3<1 " + s("main") + "<-" + s("fa"), "  9 0 " + s("main"), "  5 1 " + s("fa"),
             " OIP process id 9 links object id 5", "schedule from 0 defaultproc to 9 sess",
             "---------------------------------\n Load object: 5 " + s("mod"),
             "End process: End: sess 9"})
        EXPECT_NE(r.err.find("\n" + line + "\n"), std::string::npos) << line << "\n" << r.err;
}

// A special function replaced by a later load lives on while a frame runs it or an arc names
// it; one that nothing names is dropped, and rows never notice.
TEST_P(ProcessRows, ReplacedSpecialsStayNamedByTheirFramesAndArcs) {
    const auto r = replay(
        "P 9 0 sess\n"
        "s 0 9\n"
        "B 9 0 bottom\n"
        "L 5\n"
        "l 5 1 fa\n"
        "p 9 5\n"
        "I 5 1 5 1\n"  // the bottom frame runs special 0
        "B 9 0 second\n"
        "B 9 0 third\n"  // second, named by nothing, goes
        "O\n"
        "B 9 0 fourth\n"
        "I 5 0 5 1\n"  // an arc from fourth
        "B 9 0 fifth\n"
        "B 9 0 sixth\n"
        "O\n"
        "O\n"  // pops the bottom frame
        "B 9 0 seventh\n"
        "X 9\n",
        "-D");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& line :
         {"3<1 " + s("bottom") + "<-" + s("fa"), "3>2 " + s("fourth") + "->" + s("fa"),
          "3<1 " + s("bottom") + "<-" + s("fa")})
        EXPECT_NE(r.err.find("\n" + line + "\n"), std::string::npos) << line << "\n" << r.err;
    const auto arcs = tails(file("arcs"));
    ASSERT_EQ(arcs.size(), 3u);
    EXPECT_NE(arcs[2].find(s("fourth")), std::string::npos) << arcs[2];
}

TEST_P(BinaryRows, UnresolvedFunctionsGetArcsOfTheirOwnAndTheStackStaysBalanced) {
    const auto r = replay(
        "reserve 5 64 1 (nil) oic::0:init\n"
        "L 5\n"
        "l 5 1 f1\n"
        "l 5 3 f3\n"
        "P 9 0 a\n"
        "P 10 0 b\n"
        "s 0 9\n"
        "p 9 5\n"
        "I 5 1 5 2\n"  // gap in the numbers
        "O\n"
        "I 5 1 5 3\n"  // beyond the table
        "O\n"
        "l 5 2 f2\n"  // too late for process 9
        "I 5 1 5 3\n"
        "O\n"
        "I 7 1 7 1\n"  // object not linked
        "O\n"
        "I 5 1 9 -3\n"  // no such special function
        "O\n"
        "O\n"  // pops the bottom frame
        "O\n"  // empty stack
        "s 9 10\n"
        "B 10 -3 neg\n"
        "p 10 5\n"
        "I 5 1 5 3\n"  // built now: finds f3
        "I 5 3 10 -3\n"
        "i 5 0 -1 0 x\n"
        "X 9\n"
        "X 10\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        tails(file("flow")),
        (std::vector<std::string>{"9;0;2;1;0;>", "10;0;2;1;0;>", "9;1;2;1;1;>", "9;2;2;1;1;<",
                                  "9;3;2;1;2;>", "9;4;2;1;2;<", "9;5;2;1;2;>", "9;6;2;1;2;<",
                                  "9;7;2;1;3;>", "9;8;2;1;3;<", "9;9;2;1;4;>", "9;10;2;1;4;<",
                                  "9;11;1;1;0;<", "9;12;0;1;0;<", "10;1;2;1;1;>", "10;2;3;1;2;>"}));
    const std::string init = "(process internal);9;0;3gl process init+term";
    EXPECT_EQ(
        tails(file("arcs")),
        (std::vector<std::string>{
            "9;0;" + init + ";" + init, "9;1;init;5;1;f1;init;5;2;(no function)",
            "9;2;init;5;1;f1;init;5;3;(no function)",
            "9;3;Illegal Object;7;1;(no function);Illegal Object;7;1;(no function)",
            "9;4;init;5;1;f1;(process internal);9;-3;(no function)",
            "10;0;(process internal);10;0;3gl process init+term;(process internal);10;0;"
            "3gl process init+term",
            "10;1;init;5;1;f1;init;5;3;f3", "10;2;init;5;3;f3;(process internal);10;-3;neg"}));
    EXPECT_NE(r.err.find("ERROR find_function funnr 3 not found\n"), std::string::npos);
    EXPECT_NE(r.err.find("ERROR find_function funnr <= 0 -1\n"), std::string::npos);
}

TEST_P(BinaryRows, EndedAndReplacedProcessesTakeLaterEventsWithEmptyTables) {
    const auto r = replay(
        "P 7 0 first\n"
        "P 7 0 second\n"  // replaces the first
        "s 0 7\n"
        "X 7\n"
        "X 7\n"    // 7 has ended: ends the pid-0 entry, the default process
        "s 7 7\n"  // makes pid 0 current
        "d 0x10 1 1\n"
        "y 0x10 2 8 a\n"
        "I 5 1 5 2\n"  // no arc table: arc 0
        "O\n"
        "P 0 0 zero\n"  // replaces the default process under pid 0
        "B 0 0 zmain\n"
        "s 0 0\n"
        "I 0 0 9 1\n"
        "X 0\n"
        "s 0 0\n"  // the ended zero process, emptied
        "d 0x20 1 1\n"
        "y 0x20 4 4 b\n"
        "I 0 0 9 1\n"
        "O\nO\nO\n"
        "X 3\n"  // never started: the default process
        "X 0\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(marker_texts(file("marker")),
              (std::vector<std::string>{"Start: first 7", "Start: second 7", "End: second 7",
                                        "End: defaultproc 0", "Start: zero 0", "End: zero 0",
                                        "End: defaultproc 0", "End: zero 0"}));
    EXPECT_EQ(tails(file("flow")),
              (std::vector<std::string>{"7;0;2;1;0;>", "7;0;2;1;0;>", "0;1;2;1;0;>", "0;2;2;1;0;<",
                                        "0;0;2;1;0;>", "0;1;2;1;1;>", "0;2;2;1;0;>", "0;3;2;1;0;<",
                                        "0;4;1;1;0;<", "0;5;0;1;0;<"}));
    EXPECT_EQ(tails(file("arcs")),
              (std::vector<std::string>{
                  "7;0;(process internal);7;0;3gl process init+term;(process internal);7;0;"
                  "3gl process init+term",
                  "0;0;(process internal);0;0; process init+term;(process internal);0;0; "
                  "process init+term",
                  "0;1;(process internal);0;0;zmain;Illegal Object;9;1;(no function)"}));
    EXPECT_EQ(tails(file("symbols")), (std::vector<std::string>{"0;0;0;16;8;loc ;2;double a ",
                                                                "0;1;0;32;4;loc ;4;string b "}));
    EXPECT_EQ(flowdata_lines(),
              (std::vector<std::string>{"<<>>", "<<>>", "<<>>", "0;0;0;8;1;loc :double a ", "<<>>",
                                        "0;1;0;4;1;loc :string b ", "<<>>"}));
}

// Binary only: an ascii set reads a handle with the top bit set as the largest signed value.
TEST_P(BinaryRows, SymbolsInSignedOrderAndFlowdataGroupedBySteps) {
    const auto r = replay(
        "P 9 0 s\n"
        "s 0 9\n"
        "B 9 0 main\n"
        "reserve 5 64 1 (nil) oic:mod\n"
        "L 5\n"
        "l 5 1 fa\n"
        "p 9 5\n"
        "d 0x10 1 1\n"
        "d 0x8000000000000001 2 2\n"
        "d 0x20 7 2\n"
        "d 0x30 -1 4\n"
        "d 0x40 3 3\n"
        "d 0x50 4 9\n"
        "d 0x10 5 5\n"  // a second creation changes nothing
        "y 0x99 0 0 x\n"
        "y 0x40 0x100040 4 g\n"
        "Y 0x40 amount\n"
        "I 5 0 5 1\n"
        "y 0x10 2 8 total\n"
        "D 0x10 2 10 2 0 0\n"
        "y 0x8000000000000001 1 4 \n"
        "y 0x50 0 4 nocat\n"
        "O\n"
        "y 0x20 0x10001 1 flag\n"
        "D 0x99 1 1 0 0 0\n"
        "X 9\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("cannot happen KelProcess::symbol_new\n"), std::string::npos);
    EXPECT_NE(r.err.find("can't find sym\n"), std::string::npos);
    EXPECT_NE(r.err.find("sym with no category \"nocat\"\n"), std::string::npos);
    // pid; step; row number; sym; size; category; flags (signed); declaration
    const std::vector<std::string> expected{"9;1;0;-9223372036854775807;4;arg ;1;long arg<2> ",
                                            "9;1;1;16;8;loc ;2;double total(10,2) ",
                                            "9;2;2;32;1;arg ;65537;boolean flag ",
                                            "9;0;3;48;0;dyn ;0; ",
                                            "9;0;4;64;4;glob;1048640;domain amount g ",
                                            "9;1;5;80;4;;0;nocat "};
    EXPECT_EQ(tails(file("symbols")), expected);
    // Steps 1, 1, 2, 0, 0, 1 in sym order: four groups, each with the totals of its whole step.
    EXPECT_EQ(flowdata_lines(),
              (std::vector<std::string>{"9;1;0;16;3;arg :long arg<2> ", "loc :double total(10,2) ",
                                        "<<>>", "9;2;1;1;1;arg :boolean flag ", "<<>>",
                                        "9;0;2;4;2;dyn : ", "glob:domain amount g ", "<<>>",
                                        "9;1;3;16;3;:nocat ", "<<>>"}));
}

TEST_P(BinaryRows, TheThousandthArcGrowsTheTable) {
    std::string scenario = "P 9 0 s\ns 0 9\nreserve 5 64 1 (nil) oic:mod\nL 5\np 9 5\nl 5 1 from\n";
    for (int k = 2; k <= 1001; ++k) scenario += "l 5 " + std::to_string(k) + " f\n";
    for (int k = 2; k <= 1001; ++k) scenario += "I 5 1 5 " + std::to_string(k) + "\nO\n";
    scenario += "X 9\n";
    const auto r = replay(scenario);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto arcs = tails(file("arcs"));
    ASSERT_EQ(arcs.size(), 1001u);
    EXPECT_EQ(arcs[999], "9;999;mod;5;1;from;mod;5;1000;f");
    EXPECT_EQ(arcs[1000], "9;1000;mod;5;1;from;mod;5;1001;f");
}

INSTANTIATE_TEST_SUITE_P(Forms, ProcessRows, ::testing::Values(Form::binary, Form::ascii),
                         [](const auto& p) { return std::string(form_name(p.param)); });
INSTANTIATE_TEST_SUITE_P(Forms, BinaryRows, ::testing::Values(Form::binary),
                         [](const auto& p) { return std::string(form_name(p.param)); });

}  // namespace
}  // namespace kel::test
