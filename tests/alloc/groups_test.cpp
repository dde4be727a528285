// Memory ids and groups: reservation, descriptions, colours, release, reset and the per-group
// figures.
#include <cstring>
#include <string>

#include "tests/alloc/mal_support.h"

namespace kel::test {
namespace {

using Ids = MalTest;

TEST_F(Ids, AutomaticIdsStartAtTwoSkipIdsInUseAndWrap) {
    // Setting the last automatic id to 1 makes 2 the next one handed out.
    kel::mal::set_last_auto_id(1);
    EXPECT_EQ(reserve(), 2u);
    ids_.push_back(mal_reserve_id(kel::mal::kMaxAutoId, 0, nullptr, "top"));
    ASSERT_EQ(ids_.back(), kel::mal::kMaxAutoId);

    // The next would be the top id, then 2: both are taken.
    kel::mal::set_last_auto_id(kel::mal::kMaxAutoId - 1);
    EXPECT_EQ(reserve(), 3u);
    EXPECT_EQ(reserve(), 4u);
}

// A requested id that is refused comes back as 0. Only nonzero ids are added to ids_.
TEST_F(Ids, RequestedIdsThatCannotBeHeldOrAreTakenGiveZero) {
    const unsigned taken = reserve();
    const struct {
        unsigned requested, expected;
    } cases[] = {
        {1, 0},           // group zero
        {0x0FFFFFFF, 0},  // the freed-entry mark
        {0xFFFFFFFF, 0},  // beyond 28 bits
        {taken, 0},      {1000, 1000}, {0x0FFFFFFE, 0x0FFFFFFE},
    };
    for (const auto& c : cases) {
        const unsigned got = mal_reserve_id(c.requested, 0, nullptr, "requested");
        EXPECT_EQ(got, c.expected) << c.requested;
        if (got) ids_.push_back(got);
    }
}

// Sizes round up to multiples of 1024, with 1024 as the least. 70000 / 1024 is about 68.4, so 69 ×
// 1024 = 70656.
TEST_F(Ids, BlockSizesRoundUpToKilobytes) {
    const struct {
        unsigned long requested;
        std::uint64_t expected;
    } cases[] = {{0, 1024}, {1, 1024}, {1024, 1024}, {1025, 2048}, {70000, 70656}};
    const unsigned other = reserve();
    for (const auto& c : cases) {
        EXPECT_EQ(group(reserve(c.requested))->block_size, c.expected) << c.requested;
        // Changing the block size of an id that exists returns 0; changing it for an unknown id
        // returns -1 as an unsigned value.
        EXPECT_EQ(mal_change_block_size_of_id(other, c.requested), 0u);
        EXPECT_EQ(group(other)->block_size, c.expected) << c.requested;
    }
    EXPECT_EQ(mal_change_block_size_of_id(123456, 1), static_cast<unsigned>(-1));
}

int process_twelve() { return 12; }
const char* some_location() { return "loc.c@5"; }

TEST_F(Ids, DescriptionsFormatTheirArguments) {
    auto description = [this](unsigned id) {
        ids_.push_back(id);
        return std::string(group(id)->description);
    };
    EXPECT_EQ(description(mal_reserve_id(0, 0, nullptr, "grp %d of %s", 7, "x")), "grp 7 of x");
    EXPECT_EQ(description(mal_reserve_id(0, 0, nullptr, nullptr)), "<none>");
    EXPECT_EQ(description(mal_reserve_id(0, 0, nullptr, "%s", "")), "");
    EXPECT_EQ(description(mem_alloc_id("50% full", 0, nullptr)), "50% full");
    EXPECT_EQ(description(mal_reserve_id(0, 0, nullptr, "%s", std::string(2000, 'x').c_str())),
              std::string(1022, 'x'));

    EXPECT_EQ(description(mal_reserve_id(0, 0, nullptr, "xml:")), "xml:");
    mal_set_m_help_callbacks(process_twelve, some_location);
    // With callbacks set, the bare "xml:" description gains the process and location text, but
    // "xml:%d" formatted to "xml:1" does not. The callbacks are cleared afterwards so that later
    // tests do not see them.
    EXPECT_EQ(description(mal_reserve_id(0, 0, nullptr, "xml:")), "xml:proc 12:loc loc.c@5");
    EXPECT_EQ(description(mal_reserve_id(0, 0, nullptr, "xml:%d", 1)), "xml:1");
    mal_set_m_help_callbacks(nullptr, nullptr);
}

// Reports zero colours through nr; the returned name is null.
const char* no_colors(int, int* nr) {
    if (nr) *nr = 0;
    return nullptr;
}
const char* seventeen_colors(int, int* nr) {
    if (nr) *nr = 17;
    return nullptr;
}

// With no colour function a group gets one colour. A function declaring 0 colours, or 17, which is
// beyond what 4 bits hold, makes reservation return 0.
TEST_F(Ids, TheColourFunctionDeclaresTheColours) {
    EXPECT_EQ(group(reserve(0, nullptr))->nr_colors, 1u);
    EXPECT_EQ(group(reserve(0, three_colors))->nr_colors, 3u);
    // The entry header holds 4 bits of colour.
    EXPECT_EQ(mal_reserve_id(0, 0, no_colors, "none"), 0u);
    EXPECT_EQ(mal_reserve_id(0, 0, seventeen_colors, "too many"), 0u);
}

TEST_F(Ids, ReleasingGivesBackAllMemoryAndRecyclesTheRecord) {
    const unsigned id = reserve(4096);
    // Fifty rounds of 3000-byte mal_allocater entries, together with the other allocations, mean
    // that releasing the group must free more than 150000 bytes.
    for (int i = 0; i < 50; ++i) {
        mem_alloc(100 + i, id, 0, kLoc);
        mal_allocater(3000, kLoc, MAL_ID_GROUP, id, nullptr);
        mal_strsave("kept", MAL_ID_GROUP, id, kLoc);
    }
    m_group* record = group(id);
    const std::uint64_t free_before = kel::mal::global_free_total();
    EXPECT_EQ(mem_free_id(id), 0u);
    EXPECT_EQ(malloc_totals(id), -1);
    EXPECT_EQ(mal_id_is_in_use(id), 0);
    // A second release of the same id fails with -1.
    EXPECT_EQ(mem_free_id(id), static_cast<unsigned>(-1));
    const std::uint64_t free_after = kel::mal::global_free_total();
    EXPECT_GT(free_after, free_before + 50 * 3000);

    // A new reservation gets a different id but reuses the same group record. Its first 100-byte
    // allocation takes one 4096-byte block out of the free total.
    const unsigned again = reserve(4096);
    EXPECT_NE(again, id);
    EXPECT_EQ(group(again), record);
    // The released blocks serve the new group before any fresh memory.
    mem_alloc(100, again, 0, kLoc);
    EXPECT_EQ(kel::mal::global_free_total(), free_after - 4096);

    // Ids 0 and 1 can never be released.
    EXPECT_EQ(mem_free_id(0), static_cast<unsigned>(-1));
    EXPECT_EQ(mem_free_id(1), static_cast<unsigned>(-1));
}

TEST_F(Ids, ResetEmptiesTheGroupButKeepsItsIdAndPeaks) {
    const unsigned id = reserve(4096, three_colors);
    void* p = mem_alloc(100, id, 1, kLoc);
    mal_report_realloc(p);
    mal_allocater_c(2, 40, kLoc, MAL_ID_GROUP, id, nullptr);
    // A 100-byte entry of colour 1 peaks at 128, its rounded size; the colour 2 entry from
    // mal_allocater_c peaks at 40.
    const std::uint64_t peak1 = stats(id, 1).peak, peak2 = stats(id, 2).peak;
    ASSERT_EQ(peak1, 128u);
    ASSERT_EQ(peak2, 40u);

    // A reset clears every count and hands back every block, but keeps the peaks, and the group
    // can be allocated from again.
    EXPECT_EQ(mem_reset_id(id), 0u);
    for (int c : {1, 2}) {
        const m_color_stats& s = stats(id, c);
        EXPECT_EQ(s.with_free + s.without_free, 0u);
        EXPECT_EQ(s.in_use + s.nofree_count + s.realloc_count, 0u);
    }
    EXPECT_EQ(stats(id, 1).peak, peak1);
    EXPECT_EQ(stats(id, 2).peak, peak2);
    EXPECT_EQ(malloc_totals(id), 0);
    EXPECT_EQ(mal_id_is_in_use(id), 0);
    EXPECT_EQ(group(id)->blocks, nullptr);
    EXPECT_CONSISTENT();
    EXPECT_NE(mem_alloc(10, id, 0, kLoc), nullptr);

    // Group zero holds every group's statistics: it cannot be emptied.
    const struct { unsigned id; } refused[] = {{0}, {1}, {424242}};
    for (const auto& r : refused) EXPECT_EQ(mem_reset_id(r.id), static_cast<unsigned>(-1)) << r.id;
}

// The mal_allocater entry leaves in-use at 0. The mem_alloc entry sets it to 1 until it is freed,
// and an unknown id reports 0.
TEST_F(Ids, InUseCountsOnlyEntriesWithFree) {
    const unsigned id = reserve();
    mal_allocater(64, kLoc, MAL_ID_GROUP, id, nullptr);
    EXPECT_EQ(mal_id_is_in_use(id), 0);
    void* p = mem_alloc(64, id, 0, kLoc);
    EXPECT_EQ(mal_id_is_in_use(id), 1);
    mem_free(p, kLoc);
    EXPECT_EQ(mal_id_is_in_use(id), 0);
    EXPECT_EQ(mal_id_is_in_use(424242), 0);
}

TEST_F(Ids, TotalsCountBlockBytesNotFree) {
    const unsigned id = reserve(4096);
    EXPECT_EQ(malloc_totals(id), 0);
    // Totals count entry sizes plus each block's 16-byte header: 100 bytes gives 128 + 16 = 144;
    // adding 8 bytes gives 152; freeing the 128-byte entry leaves 24.
    void* p = mem_alloc(100, id, 0, kLoc);  // an entry of 128 after the block's 16-byte header
    EXPECT_EQ(malloc_totals(id), 128 + 16);
    mal_allocater(8, kLoc, MAL_ID_GROUP, id, nullptr);
    EXPECT_EQ(malloc_totals(id), 128 + 8 + 16);
    mem_free(p, kLoc);
    EXPECT_EQ(malloc_totals(id), 8 + 16);
    // An unknown id gives -1.
    EXPECT_EQ(malloc_totals(424242), -1);

    // A block whose last entry goes is handed back whole.
    const unsigned other = reserve(4096);
    mem_free(mem_alloc(100, other, 0, kLoc), kLoc);
    EXPECT_EQ(group(other)->blocks, nullptr);
    EXPECT_EQ(malloc_totals(other), 0);
}

// The list ends at the first null pointer. Its first two entries are fixed, and it must contain
// both mal_allocater and mem_free_id among more than 40 entries.
TEST(AllocSymbols, ListStartsWithTheRecorderAndEndsWithNull) {
    const void* const* list = kel_alloc_symbol_list();
    EXPECT_EQ(list[0], reinterpret_cast<const void*>(&kel_marker));
    EXPECT_EQ(list[1], reinterpret_cast<const void*>(&kel_trace_end));
    bool allocater = false, free_id = false;
    int n = 0;
    for (; list[n]; ++n) {
        allocater = allocater || list[n] == reinterpret_cast<const void*>(&mal_allocater);
        free_id = free_id || list[n] == reinterpret_cast<const void*>(&mem_free_id);
    }
    EXPECT_TRUE(allocater && free_id);
    EXPECT_GT(n, 40);
}

}  // namespace
}  // namespace kel::test
