// The process model after a replay in this process: the process table's lookups and links,
// process rows, object rows, the context columns of measured events and the arc table.
#include <expat.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "events/events.h"
#include "replay/replay.h"
#include "replay/trace_fixture.h"
#include "support/captured_rows.h"
#include "tracefmt/settings.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;

class ProcessModel : public ::testing::Test {
protected:
    ~ProcessModel() override {
        replay_.reset();
        if (!old_cwd_.empty()) fs::current_path(old_cwd_);
    }

    // Records the scenario as a binary trace set and replays it here.
    KelReplay& load(const std::string& scenario) {
        EXPECT_EQ(write_trace(top_.path(), "run", Form::binary, scenario, "KEL_NOPID=1"), 0);
        std::string header;
        for (const auto& e : fs::directory_iterator(top_ / "run"))
            if (e.path().extension() == ".kelhdr") header = e.path().string();
        // The header names its data files relative to the run directory's parent.
        if (old_cwd_.empty()) old_cwd_ = fs::current_path();
        fs::current_path(top_.path());
        run_counters = {};
        parser_.reset(create_header_parser());
        replay_ = std::make_unique<KelReplay>(parser_.get(), names_, script_, top_ / "run", header,
                                              "", true, std::int64_t{1} << 30);
        replay_->replay_records();
        return *replay_;
    }

    KelProcess& process(std::uint32_t pid) { return *replay_->processes->processes().at(pid); }

    TempDir top_;
    csv_file_names names_;
    sql_script script_;
    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser_{nullptr, XML_ParserFree};
    std::unique_ptr<KelReplay> replay_;
    fs::path old_cwd_;
};

TEST_F(ProcessModel, FindProcessFallsBackToTheDefaultOrThePidZeroEntry) {
    struct {
        const char* scenario;
        std::uint32_t pid;
        const char* expected;
    } cases[] = {
        {"P 7 0 a\n", 7, "a"},
        {"P 7 0 a\n", 99, "defaultproc"},
        {"P 7 0 a\nX 7\n", 7, "defaultproc"},
        {"P 7 0 first\nP 7 0 second\n", 7, "second"},
        // Ended pids go to the process entered under pid 0, unknown ones to the default.
        {"P 7 0 a\nX 7\nP 0 0 zero\n", 7, "zero"},
        {"P 7 0 a\nX 7\nP 0 0 zero\n", 99, "defaultproc"},
        {"P 0 0 zero\nX 0\n", 0, "zero"},
    };
    for (const auto& c : cases) {
        KelReplay& r = load(c.scenario);
        EXPECT_EQ(r.processes->find_process(c.pid).session_name, c.expected)
            << c.scenario << "pid " << c.pid;
        replay_.reset();
    }
}

TEST_F(ProcessModel, ProcAndXmlIdsAttachToTheProcessTheirTypeNames) {
    KelReplay& r = load("P 12 0 a\n");
    struct {
        bool xml;
        const char* type;
        std::uint32_t pid;  // the process that gets the id
        const char* message;
    } cases[] = {
        {false, "proc:12:name", 12, ""},
        {false, "proc: +12", 12, ""},
        {false, "proc:x", 0, ""},
        {false, "proc12", 0, ""},
        {true, "xml:abcde12:name", 12, ""},
        {true, "xmlab12", 12, ""},
        {true, "xml:ab", 0, ""},
        {false, "proc:55", 55, "cannot happen: process id 55 is not on KelProcess_db \n"},
        {false, "proc:-1", 0, "cannot happen: process id -1 is not on KelProcess_db \n"},
    };
    std::uint32_t id = 100;
    for (const auto& c : cases) {
        const KelReserveId mem(++id, c.type);
        ::testing::internal::CaptureStdout();
        if (c.xml)
            r.processes->set_xml_id(mem);
        else
            r.processes->set_proc_id(mem);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), c.message) << c.type;
        if (*c.message) continue;
        const KelProcess& p = process(c.pid);
        EXPECT_EQ(c.xml ? p.xml_id : p.proc_id, id) << c.type;
    }
}

TEST_F(ProcessModel, CloseAliveEndsOnlyRunningProcessesAndRowsShowThem) {
    KelReplay& r = load("P 7 3 sess\nP 8 0 b\nX 8\n");
    const std::string ended_at = process(8).end_time;
    r.processes->close_alive("END", 42);
    CapturedRows sink;
    for (const auto& [pid, p] : r.processes->processes()) p->write_process_row(sink);
    const auto& got = sink.rows;
    ASSERT_EQ(got.size(), 3u);
    // pid; session; proc id; xml id; parent, then start and end time and record
    EXPECT_EQ(got[0].text(), "0;defaultproc;0;0;0;" + r.start_time->time_text + ";END;0;42");
    EXPECT_EQ(got[1].text(), "7;sess;0;0;3;" + got[1].at(5) + ";END;" + got[1].at(7) + ";42");
    EXPECT_EQ(got[2].at(6), ended_at);
    EXPECT_EQ(got[2].at(8), "0");
    EXPECT_EQ(got[2].cells.size(), rows::table(rows::TableId::process).cell_count() - rows::kLeadColumns);
}

TEST_F(ProcessModel, ContextColumnsShowTheLiveArcOrTheZeroForm) {
    KelReplay& r = load(
        "P 10 0 ended\nX 10\n"
        "P 11 0 idle\n"
        "P 9 0 a\ns 0 9\nB 9 0 main\nreserve 5 64 1 (nil) oic:mod\nL 5\nl 5 1 fa\nb 5 0 hs0\n"
        "p 9 5\nI 5 0 5 1\ni 5 1 0 0x20 the args\n");
    struct {
        std::uint32_t current_pid;
        std::uint32_t arc;  // replaces the snapshot's when not 0
        const char* expected;
    } cases[] = {
        {9, 0, "9;1;1;2;9;0;5;1;hs0;32;the args;0"},
        {9, 500, "9;500;1;2;0;0;0;0;hs0;32;the args;0"},
        // A started process before its first call stands on its init arc.
        {11, 0, "11;0;0;0;11;0;11;0;;0;;0"},
        {0, 0, "0;0;0;0;0;0;0;0;;0;;0"},
        // An ended pid falls back to the default process, and so does the pid of its row.
        {10, 0, "0;0;0;0;0;0;0;0;;0;;0"},
    };
    for (const auto& c : cases) {
        r.current_pid = c.current_pid;
        KelSnapshot snapshot = r.snapshot();
        if (c.arc) snapshot.arc = c.arc;
        rows::CellRow row;
        r.add_context(snapshot, row);
        EXPECT_EQ(joined(row.cells()), c.expected) << c.current_pid;
    }
}

// A symbol's category is checked when a function runs at its allocation, and only then.
TEST_F(ProcessModel, SymbolsWithoutCategoryAreReportedWhileAFunctionRuns) {
    struct {
        const char* calls;
        bool reported;
    } cases[] = {
        {"", false},                          // before the first call
        {"I 5 0 5 1\n", true},                // in the callee
        {"I 5 0 5 1\nO\n", true},             // back in the bottom frame
        {"I 5 0 5 1\nO\nO\n", false},         // every frame popped
        {"I 5 0 5 1\nO\nO\nO\n", false},
    };
    for (const auto& c : cases) {
        std::ostringstream err;
        std::streambuf* saved = std::cerr.rdbuf(err.rdbuf());
        load(std::string("P 9 0 a\ns 0 9\nB 9 0 main\nreserve 5 64 1 (nil) oic:m\n"
                         "L 5\nl 5 1 fa\np 9 5\n") +
             c.calls + "d 0x10 1 7\ny 0x10 2 8 x\n");
        std::cerr.rdbuf(saved);
        EXPECT_EQ(err.str().find("sym with no category") != std::string::npos, c.reported)
            << c.calls << err.str();
        replay_.reset();
    }
}

TEST_F(ProcessModel, ArcsPastTheThousandthAreFoundAndNoneBeyondTheLast) {
    load("P 9 0 a\n");
    KelProcess& p = process(9);
    KelFunction& f = *p.init_function;
    while (p.arc_count < 999) p.new_arc(f, f);
    EXPECT_EQ(p.new_arc(f, f), 999u);
    EXPECT_EQ(p.new_arc(f, f), 1000u);
    for (std::uint32_t i : {0u, 999u, 1000u}) {
        ASSERT_NE(p.arc_at(i), nullptr) << i;
        EXPECT_EQ(p.arc_at(i)->index, i);
    }
    EXPECT_EQ(p.arc_at(1001), nullptr);
}

// Pairs differ in one address only, in either order, and the table grows several times while
// earlier pairs must keep their index; after clear every pair is new again.
TEST(PairIndex, KeepsEveryPairApartThroughGrowthAndForgetsAllOnClear) {
    std::vector<KelFunctionDef> defs(40);
    std::vector<std::unique_ptr<KelFunction>> fs;
    for (auto& d : defs) fs.push_back(std::make_unique<KelFunction>(d));
    KelPairIndex index;
    std::map<std::pair<const KelFunction*, const KelFunction*>, std::uint32_t> model;
    std::uint32_t next = 0;
    for (int round = 0; round < 2; ++round) {
        for (std::size_t step = 0; step < 3000; ++step) {
            const KelFunction* a = fs[(step * 7) % fs.size()].get();
            const KelFunction* b = fs[(step * 13 + step / 40) % fs.size()].get();
            std::uint32_t& slot = index.slot(reinterpret_cast<std::uintptr_t>(a),
                                             reinterpret_cast<std::uintptr_t>(b));
            const auto [it, fresh] = model.try_emplace({a, b}, next);
            ASSERT_EQ(slot == KelPairIndex::kNone, fresh) << round << ' ' << step;
            if (fresh) slot = next++;
            ASSERT_EQ(slot, it->second) << round << ' ' << step;
        }
        EXPECT_GT(model.size(), 500u);
        index.clear();
        model.clear();
    }
}

// A process keeps the definition its function records were built from when the object's
// number is defined again later; the object lists the new one.
TEST_F(ProcessModel, ARedefinedFunctionKeepsTheOldDefinitionForProcessesThatBuiltIt) {
    KelReplay& r = load(
        "P 9 0 a\ns 0 9\nreserve 5 64 1 (nil) oic:mod\nL 5\nl 5 1 fa\n"
        "p 9 5\nI 5 0 5 1\nl 5 1 fb\nl 5 1 fc\n");
    const KelArc* arc = process(9).arc_at(1);
    ASSERT_NE(arc, nullptr);
    EXPECT_EQ(arc->callee.def.name, "fa");
    EXPECT_EQ(arc->callee.def.funnr, 1);
    EXPECT_EQ(r.objects->find_object(5).functions.at(1).name, "fc");
}

TEST_F(ProcessModel, ObjectAndFunctionRowsInIdAndNumberOrder) {
    ::testing::internal::CaptureStdout();
    KelReplay& r = load(
        "reserve 5 64 1 (nil) oic:mod\n"
        "reserve 6 64 1 (nil) oic::0:init\n"
        "L 6\nL 5\nL 5\nL 8\n"
        "l 5 2 two\nl 5 1 one\nl 5 -1 neg\nl 5 1 uno\nb 5 1 hs\n"
        "l 77 1 lost\n");
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("Error oic_id 5 already found!\n"),
              std::string::npos);
    CapturedRows sink;
    r.objects->write_objects(sink);
    r.objects->write_all_functions(sink);
    std::vector<std::string> got;
    for (const auto& row : sink.rows) got.push_back(row.text());
    EXPECT_EQ(got, (std::vector<std::string>{"5;mod", "6;init", "8;own Malloc ID", "mod;5;-1;neg",
                                             "mod;5;0;top level", "mod;5;1;uno", "mod;5;2;two",
                                             "init;6;0;top level", "own Malloc ID;8;0;top level"}));
}

}  // namespace
}  // namespace kel::test
