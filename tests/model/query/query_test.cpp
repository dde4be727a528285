// SQL operations: pairing of entry and exit, the "queryevents" rows and the prepared-query table.
#include "model/query/query.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model/memory/replayed_set.h"

namespace kel::test {
namespace {

// Columns 3 to 11 of a "queryevents" row: query number ... memory record count at end (the
// time text in between left out).
std::string operation(const std::vector<std::string>& row) {
    std::string s = row[2];
    for (std::size_t i = 4; i <= 10; ++i) s += ";" + row[i];
    return s;
}

TEST(Queries, PreparedQueryIsStoredAtItsExitAndTimedByLaterOperations) {
    const ReplayedSet set(
        "Q 0 112 select 1\n"  // p
        "q 7 0\n"
        "T 1000 0\n"
        "Q 0 98 \n"  // b
        "q 7 0\n");
    const auto rows = set.rows("queryevents");
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(operation(fields(rows[0])), "1;7;7;p;0;0;0;0");
    EXPECT_EQ(operation(fields(rows[1])), "2;7;7;b;0;0;0;0");
    EXPECT_EQ(fields(rows[1])[3], "1970-01-01 00:16:40.000");
    for (const auto& r : rows) EXPECT_EQ(fields(r).size(), 21u);

    const auto& stored = set.replay->queries->queries();
    ASSERT_EQ(stored.size(), 1u);
    const KelQuery& q = *stored.at(7);
    EXPECT_EQ(q.query, "select 1");
    EXPECT_EQ(q.linked_qid, 7);
    EXPECT_EQ(q.b_time, "1970-01-01 00:16:40.000");
    EXPECT_TRUE(q.c_time.empty());
    set.replay->queries->complete_times("end");
    EXPECT_EQ(q.c_time, "end");
    EXPECT_EQ(q.b_time, "1970-01-01 00:16:40.000");
    EXPECT_EQ(set.replay->current_query_number(), 0u);
}

TEST(Queries, HeapRowsAndMemoryRecordsBookedDuringTheOperation) {
    const ReplayedSet set(
        "a 9 0 0x10 (nil) 8 16 (nil)\n"
        "S 0x1000 4096\n"
        "Q 0 99 commit\n"  // c
        "a 9 0 0x20 (nil) 8 16 (nil)\n"
        "S 0x2000 4096\n"
        "q 3 5\n");
    const auto rows = set.rows("queryevents");
    ASSERT_EQ(rows.size(), 1u);
    // qid 3 linked to 5; heap rows 1 to 2, memory records 1 to 2.
    EXPECT_EQ(operation(fields(rows[0])), "1;3;5;c;1;2;1;2");
    // No prepared query, so nothing is stored.
    EXPECT_TRUE(set.replay->queries->queries().empty());
}

TEST(Queries, RowShowsTheContextOfTheEntryAfterTheHshellContextChanged) {
    const ReplayedSet set(
        "P 9 0 sess\n"
        "s 0 9\n"
        "L 5\n"
        "b 5 0 hs0\n"
        "b 5 1 hs1\n"
        "p 9 5\n"
        "i 5 0 0 0x20 entry-args\n"
        "Q 0 99 commit\n"
        "o 5 0 0 entry-args\n"
        "i 5 0 1 0x30 later-args\n"
        "q 3 5\n");
    const auto rows = set.rows("queryevents");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_NE(rows[0].find(";hs0;32;entry-args;"), std::string::npos) << rows[0];
    EXPECT_EQ(rows[0].find("later"), std::string::npos) << rows[0];
}

TEST(Queries, DuplicateQidIsReportedAndTheFirstTextKept) {
    const ReplayedSet set(
        "Q 0 112 select 1\n"
        "q 7 0\n"
        "Q 0 112 select 2\n"
        "q 7 0\n"
        "Q 0 99 \n"
        "q 7 0\n");
    EXPECT_NE(
        set.out.find("Error in Query_db: 7 already in db\nQuery: \nselect 2\n vs \nselect 1\n"),
        std::string::npos)
        << set.out;
    const auto& stored = set.replay->queries->queries();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.at(7)->query, "select 1");
    // The operation on the refused text times the stored query of that qid.
    EXPECT_FALSE(stored.at(7)->c_time.empty());
    EXPECT_EQ(set.rows("queryevents").size(), 3u);
}

TEST(Queries, ExitWithoutEntryWritesNoRow) {
    const ReplayedSet set(
        "q 1 0\n"
        "Q 0 112 select 1\n"
        "Q 0 112 select 2\n"
        "q 4 0\n"
        "q 5 0\n");
    // The second entry replaced the first operation without a row, and its prepared text is
    // the one stored; the last exit has no operation left.
    const auto rows = set.rows("queryevents");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(operation(fields(rows[0])), "2;4;4;p;0;0;0;0");
    const auto& stored = set.replay->queries->queries();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored.at(4)->query, "select 2");
}

TEST(Queries, UnknownTypeIsReportedAndStillTracked) {
    const ReplayedSet set("Q 0 120 x\nq 2 0\n");
    EXPECT_NE(set.out.find("QueryIn: unknown type '120'\n"), std::string::npos) << set.out;
    ASSERT_EQ(set.rows("queryevents").size(), 1u);
    EXPECT_EQ(operation(fields(set.rows("queryevents")[0])), "1;2;2;x;0;0;0;0");
}

}  // namespace
}  // namespace kel::test
