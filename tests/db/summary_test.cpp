// The report from the summary tables a load stores against the report from the views over the
// rows: the same text, JSON and page on the golden scenarios and the demo, with every list cut
// to a top that leaves rows out; and the summaries alone suffice, the rows gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "db/engine.h"
#include "db/report.h"
#include "db/report_text.h"
#include "db/stacks_fixture.h"
#include "rows/schema.h"
#include "db_fixture.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;

const std::string golden = std::string(KEL_SOURCE_DIR) + "/tests/golden/input/";

// Every form of the report, each list cut to `top`.
std::string every_form(db::Database& db, db::ReportSource source, int top) {
    db::ReportOptions o;
    o.top = top;
    o.charts = true;
    o.source = source;
    const auto runs = db::read_reports(db, o, "test");
    std::string out;
    for (const auto& r : runs) out += db::terminal_report(r, top);
    return out + db::json_report(runs, top) + db::html_report(runs, top);
}

class Summaries : public ::testing::TestWithParam<const char*> {};

TEST_P(Summaries, ReportAsTheViewsDo) {
    TempDir top;
    std::string dir = top / GetParam();
    if (std::string(GetParam()) == "demo") {
        ASSERT_EQ(run_command("KEL_TRACE='1," + top.path() + ",,,demo' " KEL_DEMO " --orders 80").status, 0);
    } else if (std::string(GetParam()) == "stacks") {
        ASSERT_EQ(write_trace(top.path(), "stacks", Form::binary, stack_scenario()), 0);
    } else {
        // Headers name their data files by the directory's name: copied under the same name.
        fs::create_directories(dir);
        fs::copy(golden + GetParam(), dir);
        fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
    }
    const auto load = run_command(std::string(KEL_DB_BINARY) + " load " + dir);
    ASSERT_EQ(load.status, 0) << load.err;
    auto db = db::open_sqlite(dir + "/kel.db");
    EXPECT_EQ(flat(*db, "SELECT count(*) FROM summary_run"), std::vector<std::string>{"1"});
    if (std::string(GetParam()) == "stacks") {
        EXPECT_EQ(flat(*db, "SELECT count(*) FROM summary_stack"), std::vector<std::string>{"5"});
    }

    for (const int n : {2, 10, 0}) {
        SCOPED_TRACE("top " + std::to_string(n));
        const std::string views = every_form(*db, db::ReportSource::views, n);
        EXPECT_NE(views.find("Memory in use"), std::string::npos) << "no chart: the page shows nothing";
        EXPECT_EQ(every_form(*db, db::ReportSource::automatic, n), views);
    }

    // What was live at each peak adds up to the replay's own count of live bytes then, in each list.
    db::ReportOptions every;
    every.top = 0;
    for (const auto& r : db::read_reports(*db, every, "test"))
        for (const auto& t : r.trace_sets) {
            if (!t.has_peak) continue;
            for (const auto* list : {&t.peak_by_malid, &t.peak_by_color, &t.peak_by_location}) {
                db::Bytes sum;
                for (const auto& n : *list) {
                    sum.size += n.bytes.size;
                    sum.tot_size += n.bytes.tot_size;
                }
                EXPECT_EQ(sum.size, t.peak_size) << "trace set " << t.pid;
                EXPECT_EQ(sum.tot_size, t.peak_tot_size) << "trace set " << t.pid;
            }
            // The view users ask holds what the report found live at the peak without it.
            std::vector<std::string> listed;
            for (const auto& n : t.peak_by_malid)
                listed.push_back(n.name + "|" + std::to_string(n.bytes.count) + "|" + std::to_string(n.bytes.size) +
                                 "|" + std::to_string(n.bytes.tot_size));
            auto viewed = flat(*db, "SELECT 'id ' || malid, allocations, size, tot_size FROM peak_by_malid "
                                    "WHERE trace_pid = " + std::to_string(t.pid));
            std::sort(listed.begin(), listed.end());
            std::sort(viewed.begin(), viewed.end());
            EXPECT_EQ(viewed, listed) << "trace set " << t.pid;
        }

    // A database loaded before there were summaries: reported from the views.
    const std::string views = every_form(*db, db::ReportSource::views, 3);
    {
        fs::copy_file(dir + "/kel.db", top / "old.db");
        auto old = db::open_sqlite(top / "old.db");
        for (const auto& t : db::summary_tables()) old->exec("DROP TABLE " + t.category);
        EXPECT_EQ(every_form(*old, db::ReportSource::automatic, 3), views);
    }

    // The summaries alone: with the rows gone the views have nothing left, the report all it had.
    for (const auto& t : db::tables())
        if (t.category != "runs") db->exec("DELETE FROM " + t.category);
    EXPECT_EQ(every_form(*db, db::ReportSource::automatic, 3), views);
    EXPECT_NE(every_form(*db, db::ReportSource::views, 3), views);
}

INSTANTIATE_TEST_SUITE_P(GoldenAndDemo, Summaries, ::testing::Values("as", "be", "lb", "demo", "stacks"));

}  // namespace
}  // namespace kel::test
