// The memory model as a replay builds it: bookings at every level, live allocations, memory ids
// with their colours and classification, free id and reset id, and the messages on damaged data.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "events/events.h"
#include "model/memory/address_map.h"
#include "model/memory/process_memory.h"
#include "model/memory/replayed_set.h"
#include "tracefmt/fields.h"

namespace kel::test {
namespace {

// Columns of a "memory" row, counted with caller and callee as one column each.
constexpr std::size_t kTag = 3, kRecords = 4, kQueryNumber = 15, kId = 17, kLinked = 25;

// Items 5 to 13 of a "memory" row: id, colour, address, the two changes, size, tot_size, extra
// address, linked record.
std::string items(const std::vector<std::string>& row) {
    // Joins the nine items from kId through kLinked with ";"; a row shorter than kLinked + 1
    // columns gives fewer items instead of reading past its end.
    std::string s;
    for (std::size_t i = kId; i <= kLinked && i < row.size(); ++i)
        s += (i > kId ? ";" : "") + row[i];
    return s;
}

// Declares source location main.c@10, reserves memory id 5 with two colours and names colour 0;
// every scenario that books on id 5 starts from this.
const std::string kHeader =
    "hashloc main.c@10\n"
    "reserve 5 4096 2 @main.c@10 heap\n"
    "c 0 red\n";

// A malloc of 100 bytes (112 with overhead) and its free; the free row must undo the booking at
// the id, colour, process and global levels.
TEST(Allocation, MallocAndFreeOf100BytesAtEveryLevel) {
    const ReplayedSet set(kHeader +
                          "a 5 0 0x1000 (nil) 100 112 @main.c@10\n"
                          "f 5 0 0x1000 @main.c@10\n");
    // The free row reads 5;0;4096: id 5, colour 0, address 0x1000 as 4096; then -100/-112 as the
    // changes, 100/112 as the freed sizes, no extra address and linked record 1, the malloc.
    const auto f = set.rows_where("memory", kTag, "f");
    ASSERT_EQ(f.size(), 1u);
    EXPECT_EQ(items(f[0]), "5;0;4096;-100;-112;100;112;0;1");
    // Two records so far: the malloc is record 1 and the free record 2.
    EXPECT_EQ(f[0][kRecords], "2");
    EXPECT_EQ(section(f[0], "color", 9), "0;0;1;100;112;0;0;2;0");
    EXPECT_EQ(section(f[0], "malid", 12), "0;0;0;100;112;0;0;2;0;100;112;1");
    EXPECT_EQ(section(f[0], "process", 12), "0;0;0;100;112;0;0;2;0;100;112;1");
    EXPECT_EQ(section(f[0], "process m", 7), "0;0;0;0;0;2;0");
    EXPECT_EQ(section(f[0], "process c", 7), "0;0;1;0;0;2;0");
    EXPECT_EQ(section(f[0], "global", 8), "0;0;0;100;112;0;0;0");
    // One freemem row: record 1 released by record 2 through an "f" event.
    EXPECT_EQ(
        set.rows("freemem"),
        (std::vector<std::string>{"run;" + std::to_string(set.replay->header->pid) + ";1;2;f"}));

    // The id keeps its history after the free: allocated and freed each hold 100;112 with count 1,
    // and the peak stays 100;112.
    const KelReserveId& id = *set.ids().find(5);
    EXPECT_EQ(sizes(id.stats.current), "0;0;0");
    EXPECT_EQ(sizes(id.stats.allocated), "100;112;1");
    EXPECT_EQ(sizes(id.stats.freed), "100;112;1");
    EXPECT_EQ(sizes(id.stats.peak), "100;112");
    EXPECT_EQ(id.stats.records.count, 2u);
    // The live table of the id is empty once its one block is freed.
    EXPECT_EQ(id.with_free.size(), 0u);
    EXPECT_EQ(sizes(id.colors[0]->freed), "100;112;0");
    const KelProcessMemory& proc = *set.replay->processes->find_process(0).memory;
    EXPECT_EQ(sizes(proc.mem_stats.freed), "100;112;1");
    EXPECT_EQ(set.out.find("Error"), std::string::npos) << set.out;
}

// A realloc that keeps its address: shrinking to 40 changes the sizes by -60/-64 and keeps the
// malid count at 1; growing back to 100 changes them by +60/+64 and raises the count to 2.
TEST(Allocation, InPlaceReallocShrinksWithoutCountAndGrowsWithCount) {
    const ReplayedSet set(kHeader +
                          "a 5 0 0x1000 (nil) 100 112 @main.c@10\n"
                          "r 5 0 0x1000 (nil) 40 48 @main.c@10\n"
                          "r 5 0 0x1000 (nil) 100 112 @main.c@10\n");
    const auto r = set.rows_where("memory", kTag, "r");
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(items(r[0]), "5;0;4096;-60;-64;40;48;0;1");
    EXPECT_EQ(section(r[0], "malid", 3), "40;48;1");
    EXPECT_EQ(section(r[0], "global", 3), "40;48;0");
    EXPECT_EQ(items(r[1]), "5;0;4096;60;64;100;112;0;2");
    EXPECT_EQ(section(r[1], "malid", 3), "100;112;2");
    EXPECT_EQ(section(r[1], "global", 3), "100;112;1");
    // The last five characters of each freemem row: record 1 replaced by record 2, then record 2
    // by record 3, both through "r".
    EXPECT_EQ(set.rows("freemem")[0].substr(set.rows("freemem")[0].size() - 5), "1;2;r");
    EXPECT_EQ(set.rows("freemem")[1].substr(set.rows("freemem")[1].size() - 5), "2;3;r");
    // The live record follows the realloc: a free now releases 100 bytes booked as record 3.
    EXPECT_EQ(set.ids().find(5)->with_free.find(0x1000)->record_nr, 3u);
}

// An "n" block (allocation without free) at 0x2000 followed by an "f" at the same address: the
// free finds no live with-free block and is reported.
TEST(Allocation, IllegalFreeStillLowersProcessAndGlobalCounts) {
    const ReplayedSet set(kHeader +
                          "n 5 0 0x2000 50 56 @main.c@10\n"
                          "f 5 0 0x2000 @main.c@10\n");
    EXPECT_NE(set.out.find("Error in FREE: illegal address 2000\n"), std::string::npos) << set.out;
    const auto f = set.rows_where("memory", kTag, "f");
    ASSERT_EQ(f.size(), 1u);
    // Nothing is released: all changes and sizes are 0 and no record is linked; only the address
    // 8192 (0x2000) shows.
    EXPECT_EQ(items(f[0]), "5;0;8192;0;0;0;0;0;0");
    EXPECT_EQ(section(f[0], "malid", 3), "0;0;0");
    // The process count drops to -1; the global count is unsigned, so the same step wraps it to
    // 2^64 − 1.
    EXPECT_EQ(section(f[0], "process", 3), "0;0;-1");
    EXPECT_EQ(section(f[0], "global", 3), "0;0;18446744073709551615");
    EXPECT_TRUE(set.rows("freemem").empty());
    // The allocation without free is still live.
    EXPECT_EQ(set.ids().find(5)->no_free.size(), 1u);
}

// A realloc at 0x3000 with nothing live there: the error is printed, no record number is given and
// the changes stay 0, though the row still shows the new sizes 40/48.
TEST(Allocation, ReallocOfAnAddressThatIsNotLiveBooksNothing) {
    const ReplayedSet set(kHeader + "r 5 0 0x3000 (nil) 40 48 @main.c@10\n");
    EXPECT_NE(set.out.find("Error in FREE REALLOC: illegal address 3000\n"), std::string::npos);
    const auto r = set.rows_where("memory", kTag, "r");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0][kRecords], "0");
    EXPECT_EQ(items(r[0]), "5;0;12288;0;0;40;48;0;0");
    EXPECT_TRUE(set.rows("freemem").empty());
}

// A malloc whose realloc origin 0x9abc is not live: the error names the origin, and the block is
// still booked with +10/+16.
TEST(Allocation, UnknownReallocOriginIsReportedAndTheMallocBooked) {
    const ReplayedSet set(kHeader + "a 5 0 0x3000 0x9abc 10 16 @main.c@10\n");
    EXPECT_NE(set.out.find("Error in MALLOC_WF cannot find addr_realloed 9abc\n"),
              std::string::npos)
        << set.out;
    const auto a = set.rows_where("memory", kTag, "a");
    ASSERT_EQ(a.size(), 1u);
    // The extra-address item holds 39612, the decimal of 0x9abc; linked record 0 because no record
    // was found for it.
    EXPECT_EQ(items(a[0]), "5;0;12288;10;16;10;16;39612;0");
    EXPECT_EQ(set.ids().find(5)->with_free.size(), 1u);
}

// A malloc naming the live block 0x1000 as origin links record 1 and shows 4096 as extra address.
TEST(Allocation, ReallocOriginThatIsLiveLinksItsRecord) {
    const ReplayedSet set(kHeader +
                          "a 5 0 0x1000 (nil) 100 112 @main.c@10\n"
                          "a 5 0 0x3000 0x1000 200 224 @main.c@10\n");
    EXPECT_EQ(items(set.rows_where("memory", kTag, "a")[1]), "5;0;12288;200;224;200;224;4096;1");
    // The old block stays until its own free.
    EXPECT_EQ(set.ids().find(5)->with_free.size(), 2u);
}

// A block moved by a reallocation: its free comes first, then the new block naming it. The move
// is one step: the peak never holds both blocks, and the new block links the old one's record.
TEST(Allocation, MoveFreesTheOldBlockFirstAndLinksItsRecord) {
    // One case per order of events in a move; each case replays kHeader plus its records.
    const struct {
        const char* name;
        std::string records;
        // Record number of the freed source as it shows on the moved block's row, or "0" when no
        // free is matched.
        const char* linked;  // the new block's linked record
        // With the one-step move, case one peaks at 200000 + 16 = 200016 and 200016 + 32 = 200048,
        // never 300016; the live-source case peaks at 100 + 200 = 300 and 112 + 224 = 336.
        const char* peak;    // global peak: size and tot_size
        // Whether an "Error" line is expected in the output.
        bool error;
    } cases[] = {
        {"moved, then both freed",
         "a 5 0 0x1000 (nil) 100000 100016 @main.c@10\n"
         "a 5 0 0x9000 (nil) 16 32 @main.c@10\n"
         "f 5 0 0x1000 @main.c@10\n"
         "a 5 0 0x30000 0x1000 200000 200016 @main.c@10\n"
         "f 5 0 0x30000 @main.c@10\n"
         "f 5 0 0x9000 @main.c@10\n",
         "1", "200016;200048", false},
        // Only the free just before counts: the source was freed earlier and another block
        // came between.
        {"source freed long before",
         "a 5 0 0x1000 (nil) 100 112 @main.c@10\n"
         "f 5 0 0x1000 @main.c@10\n"
         "a 5 0 0x2000 (nil) 10 16 @main.c@10\n"
         "a 5 0 0x3000 0x1000 200 224 @main.c@10\n",
         "0", "210;240", true},
        // The order of older traces: the new block first, its source still live.
        {"source freed after",
         "a 5 0 0x1000 (nil) 100 112 @main.c@10\n"
         "a 5 0 0x3000 0x1000 200 224 @main.c@10\n"
         "f 5 0 0x1000 @main.c@10\n",
         "1", "300;336", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const ReplayedSet set(kHeader + c.records);
        const auto a = set.rows_where("memory", kTag, "a");
        ASSERT_GE(a.size(), 2u);
        // The moved block is the one "a" row whose extra-address item (kId + 7) is not "0".
        const auto moved = std::find_if(a.begin(), a.end(), [](const auto& row) {
            return row[kId + 7] != "0";
        });
        ASSERT_NE(moved, a.end());
        EXPECT_EQ((*moved)[kLinked], c.linked);
        EXPECT_EQ(sizes(set.ids().global.peak), c.peak);
        EXPECT_EQ(set.out.find("Error") != std::string::npos, c.error) << set.out;
    }
}

// Two mallocs at 0x1000 without a free between: the second is reported and not kept, so the first
// free releases the first block and the second free is illegal.
TEST(Allocation, SecondMallocAtALiveAddressIsNotKeptAndTheFreeMatchesTheFirst) {
    const ReplayedSet set(kHeader +
                          "a 5 0 0x1000 (nil) 100 112 @main.c@10\n"
                          "a 5 0 0x1000 (nil) 30 48 @main.c@10\n"
                          "f 5 0 0x1000 @main.c@10\n"
                          "f 5 0 0x1000 @main.c@10\n");
    // This message goes to the error stream, not to the output the other checks read.
    EXPECT_NE(set.err.find(" addr: 4096 already in DB!!! rec: 1 size: 100 hashlock: main.c@10\n"),
              std::string::npos)
        << set.err;
    EXPECT_EQ(set.rows_where("memory", kTag, "a").size(), 2u);
    const auto f = set.rows_where("memory", kTag, "f");
    ASSERT_EQ(f.size(), 2u);
    // The first free releases the first block (100/112, linked record 1); the second finds nothing
    // and books zeros.
    EXPECT_EQ(items(f[0]), "5;0;4096;-100;-112;100;112;0;1");
    EXPECT_EQ(items(f[1]), "5;0;4096;0;0;0;0;0;0");
    EXPECT_NE(set.out.find("Error in FREE: illegal address 1000"), std::string::npos);
}

// Two "H" lines for the same hash 0x10, reported as 16: the first text is kept, and a hash never
// declared reads as "unknown MalSrc location".
TEST(Allocation, DuplicateSourceLocationKeepsTheFirstText) {
    const ReplayedSet set("H 0x10 first.c@1\nH 0x10 second.c@2\n");
    EXPECT_NE(set.out.find("Error hashloc 16 already found! \n"), std::string::npos) << set.out;
    EXPECT_EQ(set.replay->hashlocs->location_text(0x10), "first.c@1");
    EXPECT_EQ(set.replay->hashlocs->location_text(0x11), "unknown MalSrc location");
}

// ---- memory ids

struct ClassifyCase {
    // The reserve type as written in the trace; the other three fields are the expected
    // classification of that text.
    const char* reserve_type;
    const char* category;
    const char* detail1;
    const char* detail2;
};

// The live table grows and shrinks with the id's live count; every record stays findable through
// the moves that removals and resizing make.
TEST(LiveTable, FollowsTheLiveCountAndKeepsEveryRecordFindable) {
    // Gives every location the text "x", so the map is tested without a trace behind it.
    struct NoTexts : LocationLookup {
        std::string_view location_text(std::int64_t) const override { return "x"; }
    } texts;
    // The block shape map.add takes: address, location, record number, size, tot_size and colour.
    struct Alloc {
        std::int64_t addr, location;
        std::uint64_t record_nr;
        std::uint32_t size, tot_size, color;
    };
    KelAddressMap map;
    std::vector<std::int64_t> live;
    // Addresses 16 bytes apart, as an allocator hands them out, and a few far apart.
    for (std::int64_t i = 0; i < 5000; ++i) {
        // Every seventh address is i shifted left by 40 plus 8, so it lands far from the others; i
        // = 7 gives 7 << 40 plus 8, i = 3 gives 0x10000000 plus 48.
        const std::int64_t addr = i % 7 == 0 ? (i << 40) + 8 : 0x10000000 + 16 * i;
        // Each address is new, so each add must succeed.
        ASSERT_TRUE(map.add(Alloc{addr, 0, static_cast<std::uint64_t>(i), 1, 24, 0}, texts));
        live.push_back(addr);
    }
    // After 5000 adds the table may hold at most four slots per live entry.
    EXPECT_LE(map.slots(), 4 * map.size());
    // Out of insertion order: every third, then all but the last ten.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<std::int64_t> keep;
        for (std::size_t i = 0; i < live.size(); ++i) {
            // Pass 0 drops indices 0, 3, 6 and so on, keeping 3333 of 5000; pass 1 keeps only the
            // last ten, so the table must shrink and move entries.
            const bool drop = pass == 0 ? i % 3 == 0 : i + 10 < live.size();
            if (drop)
                map.remove(live[i]);
            else
                keep.push_back(live[i]);
        }
        live = keep;
        ASSERT_EQ(map.size(), live.size());
        // The bound never goes below 16 slots, whatever the live count.
        EXPECT_LE(map.slots(), std::max<std::size_t>(16, 4 * map.size())) << pass;
        // Every surviving address must still be found after the removals and any resizing.
        for (std::int64_t addr : live) ASSERT_NE(map.find(addr), nullptr) << addr;
    }
    // Address 0x10000000 + 16 (i = 1) survived pass 0 and was dropped in pass 1, so it must not be
    // found.
    EXPECT_EQ(map.find(0x10000000 + 16), nullptr);
    EXPECT_EQ(map.find(live.back())->addr, live.back());
}

// The reserve type text is split at its colons, and the first part picks the category; per
// category the later parts fill detail1 and detail2, and a lone part can fill both.
TEST(MemoryIds, ReserveTypeDecidesCategoryAndDetails) {
    const ClassifyCase cases[] = {
        {"proc:1234:work", "proc", "work", "1234"},
        {"proc:1234", "proc", "1234", "1234"},
        {"proc", "proc", "", ""},
        {"dlock:tables:main", "dlock", "tables", "main"},
        {"dlock:tables", "dlock", "tables", "tables"},
        {"xml:sess:7:doc", "xml", "sess", "7"},
        {"oic:42", "oic", "42", ""},
        {"oic:42:x", "oic", "42", "x"},
        {"qdb:orders", "qdb", "orders", ""},
        {"make_new_sql_stmt:select", "sql stmt", "select", ""},
        {"dbs_session:main", "dbsession", "", "main"},
        {"heap", "general", "", ""},
    };
    // Declares processes 1234 and 7, so that proc and xml ids naming them can bind to those
    // processes.
    std::string scenario = "P 1234 0 worker\nP 7 0 sess\n";
    std::uint32_t id = 100;
    for (const auto& c : cases)
        scenario += "reserve " + std::to_string(id++) + " 64 1 (nil) " + c.reserve_type + "\n";
    const ReplayedSet set(scenario);
    id = 100;
    for (const auto& c : cases) {
        const KelReserveId& r = *set.ids().find(id++);
        EXPECT_EQ(r.reserve_type, c.reserve_type);
        EXPECT_EQ(r.category, c.category) << c.reserve_type;
        EXPECT_EQ(r.detail1, c.detail1) << c.reserve_type;
        EXPECT_EQ(r.detail2, c.detail2) << c.reserve_type;
    }
    // proc:1234:work and proc:1234 both name process 1234; the later one is in force.
    EXPECT_EQ(set.replay->processes->find_process(1234).proc_id, 101u);
    EXPECT_EQ(set.replay->processes->find_process(7).xml_id, 105u);
}

// A second reserve of id 5 is reported once and dropped, so the type, the current id and the later
// colour name all belong to the first.
TEST(MemoryIds, SecondReserveOfAnIdIsReportedAndColoursGoToTheFirst) {
    const ReplayedSet set(
        "reserve 5 64 2 (nil) first\n"
        "reserve 5 64 2 (nil) second\n"
        "c 1 green\n");
    const std::string message = "Error mal_id 5 already found! \n";
    ASSERT_NE(set.out.find(message), std::string::npos) << set.out;
    EXPECT_EQ(set.out.find(message), set.out.rfind(message));
    const KelReserveId& id = *set.ids().find(5);
    EXPECT_EQ(id.reserve_type, "first");
    EXPECT_EQ(set.ids().current(), &id);
    EXPECT_EQ(id.color_name(1), "green");
}

// Any id never reserved resolves to one shared record with id 99999999, a single colour named
// default_color, no colour slots and inactive.
TEST(MemoryIds, UnknownIdRecord) {
    const ReplayedSet set("");
    const KelReserveId& u = set.ids().unknown();
    EXPECT_EQ(set.ids().find(12345), &u);
    EXPECT_EQ(u.id, 99999999u);
    EXPECT_EQ(u.reserve_type, "Unknown Malloc ID");
    EXPECT_EQ(u.nr_colors, 1);
    EXPECT_EQ(u.color_name(0), "default_color");
    EXPECT_EQ(u.color_name(1), "Bad Color");
    EXPECT_EQ(u.colors.size(), 0u);
    EXPECT_FALSE(u.active);
    EXPECT_EQ(u.category, "");
}

// Colours without a slot of their own (beyond the count, or under the unknown-id record) book
// on the id's catch-all set; a colour below the count gets its slot on first use.
TEST(MemoryIds, ColoursWithoutTheirOwnSlotBookOnTheCatchAll) {
    // Id 5 has two colours: "c 2" is out of range, colour 7 goes to the catch-all set, colour 1
    // gets a slot when first used, and id 42 was never reserved, so it falls to the unknown-id
    // record.
    const ReplayedSet set(
        "reserve 5 64 2 (nil) heap\n"
        "c 0 red\n"
        "c 2 beyond\n"
        "a 5 7 0x1000 (nil) 10 16 (nil)\n"
        "a 5 1 0x2000 (nil) 20 32 (nil)\n"
        "a 42 3 0x3000 (nil) 30 48 (nil)\n"
        "f 42 3 0x3000 (nil)\n");
    EXPECT_NE(set.out.find("Error mal_id 5 color 2 beyond its 2 colors\n"), std::string::npos)
        << set.out;
    const KelReserveId& id = *set.ids().find(5);
    EXPECT_EQ(id.color_name(0), "red");
    // Colour 1 is in range but never named, so it reads empty; colour 2 is out of range and reads
    // "Bad Color".
    EXPECT_EQ(id.color_name(1), "");
    EXPECT_EQ(id.color_name(2), "Bad Color");
    EXPECT_EQ(sizes(id.other_colors.current), "10;16;1");
    ASSERT_TRUE(id.colors[1]);
    EXPECT_EQ(sizes(id.colors[1]->current), "20;32;1");
    // After the free of 0x3000 the unknown record's catch-all set is back to 0 bytes, while its
    // allocated figures keep 30;48.
    EXPECT_EQ(sizes(set.ids().unknown().other_colors.current), "0;0;1");
    EXPECT_EQ(sizes(set.ids().unknown().other_colors.allocated), "30;48;1");

    const auto rows = set.rows_where("memory", kTag, "a");
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(section(rows[0], "color", 3), "10;16;1");
    EXPECT_EQ(section(rows[2], "color", 3), "30;48;1");
    // The process's figures for id 42 take the unknown-id record's one colour; colour 3 is
    // beyond it.
    const KelProcessIdStats& p42 =
        set.replay->processes->find_process(0).memory->all_id_stats().at(42);
    EXPECT_EQ(p42.colors.size(), 1u);
    EXPECT_EQ(sizes(p42.other_colors.allocated), "30;48;1");
}

// Colour counts are clamped into 0..16, and each clamp is reported.
TEST(MemoryIds, ColourCountOutsideTheAllocatorsRangeIsClamped) {
    const ReplayedSet set(
        "reserve 5 64 40 (nil) many\n"
        "reserve 6 64 -1 (nil) negative\n"
        "a 6 0 0x1000 (nil) 8 16 (nil)\n");
    EXPECT_NE(set.out.find("Error mal_id 5 nr_colors 40 clamped to 16\n"), std::string::npos)
        << set.out;
    EXPECT_NE(set.out.find("Error mal_id 6 nr_colors -1 clamped to 0\n"), std::string::npos);
    EXPECT_EQ(set.ids().find(5)->nr_colors, 16);
    EXPECT_EQ(set.ids().find(5)->colors.size(), 16u);
    // With zero colours every allocation of id 6 books on the catch-all set.
    EXPECT_EQ(set.ids().find(6)->colors.size(), 0u);
    EXPECT_EQ(sizes(set.ids().find(6)->other_colors.current), "8;16;1");
}

// ---- free id and reset id

const std::string kLive = kHeader +
                          "a 5 0 0x1000 (nil) 100 112 @main.c@10\n"
                          "n 5 0 0x2000 50 56 @main.c@10\n";

// "F 5" with sums 112 (with free) and 56 (without free) that match the live blocks: both are freed
// without any inconsistency report.
TEST(FreeId, ConsistentFreeReleasesEveryLiveAllocation) {
    const ReplayedSet set(kLive + "F 5 (nil) 112 56\n");
    EXPECT_EQ(set.out.find("inconsistency"), std::string::npos) << set.out;
    EXPECT_EQ(set.out.find("FREE ID"), std::string::npos);
    const std::string pid = std::to_string(set.replay->header->pid);
    // Records 1 (the malloc) and 2 (the no-free block) are both released by record 3, the "F"
    // event.
    EXPECT_EQ(set.rows("freemem"),
              (std::vector<std::string>{"run;" + pid + ";1;3;F", "run;" + pid + ";2;3;F"}));
    const auto row = set.rows_where("memory", kTag, "F");
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][kRecords], "3");
    // No address on an id free; the changes are -(100 + 50) = -150 and -(112 + 56) = -168.
    EXPECT_EQ(items(row[0]), "5;0;0;-150;-168;150;168;0;0");
    EXPECT_EQ(section(row[0], "color", 9), "0;0;0;0;0;0;0;0;0");
    EXPECT_EQ(section(row[0], "process c", 7), "0;0;0;0;0;0;0");
    EXPECT_EQ(section(row[0], "global", 8), "0;0;1;100;112;0;0;1");

    // The freed id turns inactive and empties both live tables; allocated keeps only the with-free
    // block, while in_use and nofree_total keep what was live.
    const KelReserveId& id = *set.ids().find(5);
    EXPECT_FALSE(id.active);
    EXPECT_EQ(id.with_free.size() + id.no_free.size(), 0u);
    EXPECT_EQ(sizes(id.stats.current), "0;0;0");
    EXPECT_EQ(sizes(id.stats.nofree), "0;0;0");
    EXPECT_EQ(sizes(id.stats.allocated), "100;112;1");
    EXPECT_EQ(sizes(id.stats.peak), "100;112");
    EXPECT_EQ(sizes(id.stats.in_use), "150;168");
    EXPECT_EQ(sizes(id.stats.nofree_total), "50;56");
    EXPECT_EQ(id.stats.records.count, 2u);
    EXPECT_EQ(sizes(id.colors[0]->current), "0;0;0");
    EXPECT_EQ(sizes(id.colors[0]->in_use), "150;168");
    // The time of the free is kept as the replay's current time text.
    EXPECT_EQ(id.free_time, set.replay->current_time().time_text);
}

// "Z" releases the same blocks as "F" but keeps the id active, and clears everything except the
// allocated totals and the record count.
TEST(FreeId, ResetLeavesOnlyTheRunningTotals) {
    const ReplayedSet set(kLive + "Z 5 (nil) 112 56\n");
    EXPECT_EQ(set.rows("freemem").size(), 2u);
    EXPECT_EQ(set.rows_where("memory", kTag, "Z").size(), 1u);
    const KelReserveId& id = *set.ids().find(5);
    EXPECT_TRUE(id.active);
    EXPECT_TRUE(id.free_time.empty());
    for (const KelMemStats<std::uint64_t>* s :
         {&id.stats, static_cast<const KelMemStats<std::uint64_t>*>(id.colors[0].get())}) {
        EXPECT_EQ(sizes(s->current), "0;0;0");
        EXPECT_EQ(sizes(s->nofree), "0;0;0");
        EXPECT_EQ(sizes(s->peak), "0;0");
        EXPECT_EQ(sizes(s->in_use), "0;0");
        EXPECT_EQ(sizes(s->nofree_total), "0;0");
        EXPECT_EQ(sizes(s->allocated), "100;112;1");
        EXPECT_EQ(s->records.count, 2u);
    }
    // Later allocations book on the same record.
    const ReplayedSet again(kLive + "Z 5 (nil) 112 56\na 5 0 0x1000 (nil) 8 16 (nil)\n");
    EXPECT_EQ(sizes(again.ids().find(5)->stats.current), "8;16;1");
}

// The event claims 100 with-free bytes where 112 are live: the report is printed, followed by a
// dump of the totals being cleared.
TEST(FreeId, InconsistentFreePrintsTheTotals) {
    const ReplayedSet set(kLive + "F 5 (nil) 100 56\n");
    EXPECT_EQ(set.out.substr(set.out.find("free_mem")),
              "free_mem inconsistency WF in malid 5 tot_size_wf 100 vs actual 112\n"
              "FREE ID \n"
              "totals for id 5 heap\n"
              " size_wf     100\n"
              " size_wf_tot 112\n"
              " >clear_all_mem()\n"
              " >size     100\n"
              " >tot_size 112\n"
              " >> 0 tot_size 112 size     100\n"
              " >> 1 tot_size 0 size     0\n"
              " c> 0 tot_size 112 size     100\n"
              " c> 1 tot_size 0 size     0\n"
              " size_nf     50\n"
              " size_nf_tot 56\n"
              " c> 0 tot_size 56 size     50\n"
              " c> 1 tot_size 0 size     0\n"
              " >clear_all_mem()\n"
              " >size     50\n"
              " >tot_size 56\n"
              " >> 0 tot_size 56 size     50\n"
              " >> 1 tot_size 0 size     0\n");
    // The replay's own totals are released, not the event's.
    EXPECT_EQ(section(set.rows_where("memory", kTag, "F")[0], "global", 3), "0;0;1");
}

// A reset whose no-free sum 0 differs from the live 56 is reported as NF under RESET ID; the
// matching with-free sum raises nothing.
TEST(FreeId, InconsistentResetNamesBothSums) {
    const ReplayedSet set(kLive + "Z 5 (nil) 112 0\n");
    EXPECT_NE(set.out.find("free_mem inconsistency NF in malid 5 tot_size_nf 0 vs actual 56\n"
                           "RESET ID \n"),
              std::string::npos)
        << set.out;
    EXPECT_EQ(set.out.find("inconsistency WF"), std::string::npos);
}

// Each tot_size is 0xC0000000 = 3221225472, together 6442450944 = 0x180000000, whose low 32 bits
// are 0x80000000, the sum the event carries, so no mismatch is reported.
TEST(FreeId, SumsAreComparedInTheirLow32Bits) {
    // 2 x 3 GiB: the recorder sends 6 GiB cut to 32 bits.
    const ReplayedSet set(kHeader +
                          "a 5 0 0x1000 (nil) 3221225000 0xC0000000 (nil)\n"
                          "a 5 0 0x2000 (nil) 3221225000 0xC0000000 (nil)\n"
                          "F 5 (nil) 0x80000000 0\n");
    EXPECT_EQ(set.out.find("inconsistency"), std::string::npos) << set.out;
    // The row still releases the full 64-bit sums: 2 × 3221225000 = 6442450000 and 6442450944.
    EXPECT_EQ(items(set.rows_where("memory", kTag, "F")[0]),
              "5;0;0;-6442450000;-6442450944;6442450000;6442450944;0;0");
}

// Ids 77 and 78 were never reserved, so both blocks sit on the unknown-id record; "F 77" frees
// that record, including 78's block, and the later "f 78" is illegal.
TEST(FreeId, NeverReservedIdIsReleasedOnTheUnknownIdRecord) {
    const ReplayedSet set(
        "a 77 0 0x5000 (nil) 8 16 (nil)\n"
        "a 78 0 0x6000 (nil) 8 16 (nil)\n"
        "F 77 (nil) 16 0\n"
        "f 78 0 0x6000 (nil)\n");
    // The unknown-id record holds the allocations of every id never reserved: all go.
    EXPECT_NE(set.out.find("free_mem inconsistency WF in malid 77 tot_size_wf 16 vs actual 32\n"),
              std::string::npos)
        << set.out;
    EXPECT_EQ(set.rows("freemem").size(), 2u);
    EXPECT_NE(set.out.find("Error in FREE: illegal address 6000"), std::string::npos);
    const auto markers = set.rows("marker");
    // The second marker row names the unknown-id record as the id that was freed.
    EXPECT_NE(markers[1].find("MalId;Free;Free Id 99999999 Unknown Malloc ID"), std::string::npos)
        << markers[1];
    EXPECT_EQ(items(set.rows_where("memory", kTag, "F")[0]), "77;0;0;-16;-32;16;32;0;0");
}

// After "F 5" the process's per-id figures for id 5 are zero, and the process totals lose the
// freed sizes.
TEST(FreeId, ProcessFiguresOfTheIdAreClearedAndItsTotalsLowered) {
    const ReplayedSet set(kLive + "F 5 (nil) 112 56\n");
    const KelProcessMemory& proc = *set.replay->processes->find_process(0).memory;
    const KelProcessIdStats& p5 = proc.all_id_stats().at(5);
    EXPECT_EQ(sizes(p5.stats.current), "0;0;0");
    EXPECT_EQ(sizes(p5.stats.nofree), "0;0;0");
    EXPECT_EQ(sizes(p5.colors[0].current), "0;0;0");
    EXPECT_EQ(sizes(proc.mem_stats.current), "0;0;1");
    EXPECT_EQ(sizes(proc.mem_stats.nofree), "0;0;1");
    EXPECT_EQ(sizes(proc.mem_stats.in_use), "0;0");
}

// "s 0 7" switches the snapshot to process 7, so the malloc is charged to 7; "s 7 0" switches
// back, so the no-free block lands on process 0.
TEST(Allocation, MemoryEventsChargeTheProcessOfTheirSnapshot) {
    const ReplayedSet set(kHeader +
                          "P 7 0 worker\n"
                          "s 0 7\n"
                          "a 5 0 0x1000 (nil) 100 112 (nil)\n"
                          "s 7 0\n"
                          "n 5 0 0x2000 50 56 (nil)\n");
    const KelProcessMemory& p7 = *set.replay->processes->find_process(7).memory;
    const KelProcessMemory& p0 = *set.replay->processes->find_process(0).memory;
    EXPECT_EQ(sizes(p7.mem_stats.current), "100;112;1");
    EXPECT_EQ(sizes(p7.mem_stats.nofree), "0;0;0");
    EXPECT_EQ(sizes(p0.mem_stats.nofree), "50;56;1");
    // The first three process figures of the "n" row stay 0;0;0; that booking shows under nofree
    // instead.
    EXPECT_EQ(section(set.rows_where("memory", kTag, "n")[0], "process", 3), "0;0;0");
}

// "Q 0 115 select 1" opens query number 1 and "q 7 0" closes it, so only the first malloc carries
// it.
TEST(Allocation, QueryInProgressIsTheTenthContextColumn) {
    const ReplayedSet set(kHeader +
                          "Q 0 115 select 1\n"
                          "a 5 0 0x1000 (nil) 100 112 (nil)\n"
                          "q 7 0\n"
                          "a 5 0 0x2000 (nil) 100 112 (nil)\n");
    const auto a = set.rows_where("memory", kTag, "a");
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[0][kQueryNumber], "1");
    EXPECT_EQ(a[1][kQueryNumber], "0");
}


// What an ended process booked per memory id is freed: nothing finds the process again. Its
// totals stay for the reports, and later events of its pid book on the process the lookup falls
// back to.
TEST(ProcessMemory, EndedProcessDropsItsFiguresPerIdAndKeepsItsTotals) {
    // "X 7" ends process 7 after its malloc; the later malloc under pid 7 books elsewhere.
    const ReplayedSet set(kHeader +
                          "P 7 0 worker\ns 0 7\n"
                          "a 5 0 0x1000 (nil) 100 112 @main.c@10\n"
                          "X 7\n"
                          "a 5 1 0x2000 (nil) 10 24 @main.c@10\n");
    // The ended process is still in the process list, with no per-id figures left and its 100-byte
    // total kept.
    KelProcess* ended = set.replay->processes->processes().at(7);
    EXPECT_TRUE(ended->memory->all_id_stats().empty());
    EXPECT_EQ(ended->memory->mem_stats.current.size, 100);
    // Looking up pid 7 now returns another process, which takes the 10-byte malloc on id 5.
    KelProcess& fallback = set.replay->processes->find_process(7);
    EXPECT_NE(&fallback, ended);
    EXPECT_EQ(fallback.memory->all_id_stats().at(5).stats.current.size, 10);
}

}  // namespace
}  // namespace kel::test
