// The demo program traced end to end: its run directory replayed by kel, the rows checked
// against what the demo itself knows.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "replay/trace_fixture.h"

namespace kel::test {
namespace {

const std::string kel = KEL_BINARY;

struct DemoRun {
    CommandResult replay;
    std::map<std::string, std::size_t> rows_per_category;
};

DemoRun run_demo(const TempDir& top, Form form) {
    const std::string dir = top / "runs";
    const auto demo = run_command("KEL_TRACE='" + std::string(form == Form::binary ? "1" : "2") +
                                  "," + dir + ",,,demo' " KEL_DEMO " --orders 300 --totals " +
                                  (top / "totals.txt"));
    EXPECT_EQ(demo.status, 0) << demo.err;
    DemoRun r{run_command(kel + " -R " + dir + "/demo"), {}};
    for (const char* cat : {"memory", "sbrk", "queryevents", "marker", "freemem", "arena", "arcs",
                            "symbols", "flowdata", "flow", "process", "hashloc", "malid", "color",
                            "queries", "runs", "objects", "functions"})
        r.rows_per_category[cat] = rows(dir + "/demo/kel.demo." + cat + ".1.csv").size();
    return r;
}

TEST(Demo, TraceReplaysCleanlyAndAgreesWithTheDemo) {
    TempDir top;
    const DemoRun run = run_demo(top, Form::binary);
    ASSERT_EQ(run.replay.status, 0) << run.replay.err;
    EXPECT_NE(run.replay.out.find("Processing: "), run.replay.out.rfind("Processing: "))
        << "two trace sets";
    for (const char* bad : {"Error in FREE", "OUT OF SYNC", "inconsisten", "Illegal event"}) {
        EXPECT_EQ(run.replay.out.find(bad), std::string::npos) << bad;
        EXPECT_EQ(run.replay.err.find(bad), std::string::npos) << bad;
    }
    const std::string dir = top / "runs/demo";
    EXPECT_EQ(run_command(KEL_CHECK " " + dir).status, 0);

    // What each session's memory id still holds at the end: the last memory row of the id in its
    // trace set shows it as the id's bytes in use.
    std::map<std::pair<std::string, std::string>, std::string> in_use;
    for (const auto& row : rows(dir + "/kel.demo.memory.1.csv")) {
        const auto f = fields(row);
        std::size_t malid = 0;
        while (malid < f.size() && f[malid] != "malid") ++malid;
        ASSERT_LT(malid + 6, f.size());
        in_use[{f[1], f[19]}] = f[malid + 6];  // header pid, id
    }
    std::istringstream totals(read_file(top / "totals.txt"));
    std::string pid, id, live, blocks;
    int ids = 0;
    while (totals >> pid >> id >> live >> blocks) {
        ++ids;
        const std::pair<std::string, std::string> key{pid, id};
        EXPECT_EQ(in_use[key], live) << "pid " << pid << " id " << id;
        EXPECT_GE(std::stoll(blocks), std::stoll(live));  // the blocks hold the entries
    }
    EXPECT_EQ(ids, 3);

    // Every statement the demo ran is in the queries report with its text.
    const std::string queries = read_file(dir + "/kel.demo.queries.1.csv");
    for (const char* text :
         {"CREATE TABLE customer (id INTEGER PRIMARY KEY, name TEXT)<<>>",
          "INSERT INTO orders (customer, amount, note) VALUES (?, ?, ?)<<>>", "BEGIN<<>>",
          "COMMIT<<>>", "CREATE INDEX orders_customer ON orders (customer)<<>>",
          "SELECT customer, count(*), sum(amount) FROM orders GROUP BY customer<<>>",
          "DELETE FROM orders WHERE amount < 100<<>>"})
        EXPECT_NE(queries.find(text), std::string::npos) << text;

    // The same run traced in ascii gives the same rows.
    TempDir ascii_top;
    const DemoRun ascii = run_demo(ascii_top, Form::ascii);
    ASSERT_EQ(ascii.replay.status, 0) << ascii.replay.err;
    EXPECT_EQ(ascii.rows_per_category, run.rows_per_category);
}

}  // namespace
}  // namespace kel::test
