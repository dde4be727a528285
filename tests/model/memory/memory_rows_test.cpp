// The rows of the memory model as the kel binary writes them: field counts of every row type,
// and the heap rows with their run-wide numbers.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "replay/trace_fixture.h"

namespace kel::test {
namespace {

CommandResult run_kel(const std::string& dir, const std::string& args = "") {
    return run_command(std::string(KEL_BINARY) + " " + args + " -R " + dir);
}

std::vector<std::vector<std::string>> table(const std::string& path) {
    std::vector<std::vector<std::string>> out;
    for (const auto& r : rows(path)) out.push_back(fields(r));
    return out;
}

// Every kind of memory row, inside a process with a call on its stack (so that caller and callee
// columns carry the object/function separator) and inside an SQL operation.
const char* const kEveryKind =
    "hashloc main.c@10\n"
    "reserve 5 4096 2 @main.c@10 heap\n"
    "c 0 red\n"
    "P 7 0 worker\n"
    "s 0 7\n"
    "I 0 0 1 2\n"
    "Q 0 112 select 1\n"
    "a 5 0 0x1000 (nil) 100 112 @main.c@10\n"
    "n 5 1 0x2000 50 56 @main.c@10\n"
    "r 5 0 0x1000 (nil) 40 48 @main.c@10\n"
    "f 5 0 0x1000 @main.c@10\n"
    "S 0x7f0000 65536\n"
    "G 0x7f0000 0x800000\n"
    "M 1 2 3\n"
    "q 7 0\n"
    "a 5 1 0x3000 (nil) 8 16 @main.c@10\n"
    "Z 5 (nil) 16 56\n"
    "a 9 3 0x4000 (nil) 8 16 @main.c@10\n"
    "F 9 (nil) 16 0\n"
    "O\n";

class RowShapes : public ::testing::TestWithParam<Form> {
protected:
    TempDir top_;
};

TEST_P(RowShapes, EveryRowHasTheFieldCountOfItsType) {
    ASSERT_EQ(write_trace(top_.path(), "run", GetParam(), kEveryKind), 0);
    const auto r = run_kel(top_ / "run", "-sf :");
    ASSERT_EQ(r.status, 0) << r.err;

    std::multiset<std::string> kinds;
    for (const auto& row : table(top_ / "run/kel.run.memory.1.csv")) {
        EXPECT_EQ(row.size(), 92u) << row[3];
        kinds.insert(row[3]);
        // Caller and callee of the call on the stack, one column each.
        EXPECT_NE(row[10].find(':'), std::string::npos);
        EXPECT_NE(row[11].find(':'), std::string::npos);
    }
    EXPECT_EQ(kinds, (std::multiset<std::string>{"a", "a", "a", "n", "f", "r", "F", "Z"}));

    const struct {
        const char* category;
        std::size_t fields, rows;
    } shapes[] = {{"sbrk", 23, 2}, {"arena", 18, 1}, {"queryevents", 21, 1}, {"freemem", 5, 5}};
    for (const auto& s : shapes) {
        const auto t = table(top_ / ("run/kel.run." + std::string(s.category) + ".1.csv"));
        EXPECT_EQ(t.size(), s.rows) << s.category;
        for (const auto& row : t) EXPECT_EQ(row.size(), s.fields) << s.category;
    }
}

INSTANTIATE_TEST_SUITE_P(Forms, RowShapes, ::testing::Values(Form::binary, Form::ascii),
                         [](const auto& p) { return std::string(form_name(p.param)); });

// Columns of the heap rows after run id, pid, time and the memory event counter.
constexpr std::size_t kHeapRow = 5, kAddr = 17, kGrowth = 19, kNativeInfo = 4, kArena = 15;

// Trace sets are replayed in the order of their header names, which kelwrite takes from its pid:
// give the header just written a name that sorts after the earlier ones.
void name_last_header(const std::string& dir, const std::string& name) {
    for (const auto& f : std::filesystem::directory_iterator(dir)) {
        const std::string base = f.path().filename().string();
        if (f.path().extension() == ".kelhdr" && base.rfind("set", 0) != 0)
            std::filesystem::rename(f.path(), dir + "/" + name);
    }
}

TEST(HeapRows, TotalsAndRunWideNumbers) {
    TempDir top;
    const std::string scenario =
        "S 0x1000 4096\n"
        "S 0x3000 8192\n"
        "G 1000 5096\n"
        "M 1 2 3\n"
        "a 9 0 0x10 (nil) 8 16 (nil)\n"
        "M 4 5 6\n";
    ASSERT_EQ(write_trace(top.path(), "run", Form::binary, scenario), 0);
    name_last_header(top / "run", "set1.kelhdr");
    ASSERT_EQ(write_trace(top.path(), "run", Form::binary, "S 0x9000 4096\n"), 0);
    name_last_header(top / "run", "set2.kelhdr");
    const auto r = run_kel(top / "run", "-sf :");
    ASSERT_EQ(r.status, 0) << r.err;

    const auto sbrk = table(top / "run/kel.run.sbrk.1.csv");
    ASSERT_EQ(sbrk.size(), 4u);
    auto tail = [](const std::vector<std::string>& row, std::size_t from) {
        std::string s;
        for (std::size_t i = from; i < row.size(); ++i) s += (i > from ? ";" : "") + row[i];
        return s;
    };
    EXPECT_EQ(sbrk[0][3], "0");  // memory event counter, not advanced by heap rows
    EXPECT_EQ(sbrk[0][4] + ";" + sbrk[0][kHeapRow], "S;0");
    EXPECT_EQ(tail(sbrk[0], kAddr), "4096;4096;4096;1;0;0");
    EXPECT_EQ(tail(sbrk[1], kAddr), "12288;8192;12288;2;0;0");
    EXPECT_EQ(sbrk[2][4] + ";" + sbrk[2][kHeapRow], "G;2");
    EXPECT_EQ(tail(sbrk[2], kAddr), "1000;4096;12288;2;4096;1");
    // The second trace set of the run starts its totals afresh and continues the row numbers.
    EXPECT_EQ(sbrk[3][kHeapRow], "3");
    EXPECT_EQ(tail(sbrk[3], kGrowth), "4096;1;0;0");

    const auto arena = table(top / "run/kel.run.arena.1.csv");
    ASSERT_EQ(arena.size(), 2u);
    EXPECT_EQ(arena[0][kNativeInfo] + "|" + tail(arena[0], kArena), "0|1;2;3");
    EXPECT_EQ(arena[1][3] + ";" + arena[1][kNativeInfo] + "|" + tail(arena[1], kArena),
              "1;1|4;5;6");

    const auto memory = table(top / "run/kel.run.memory.1.csv");
    ASSERT_EQ(memory.size(), 1u);
    EXPECT_EQ(tail(memory[0], 87), "sbrk;12288;2;4096;1");
}

}  // namespace
}  // namespace kel::test
