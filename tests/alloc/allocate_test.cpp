// Allocation, free, reallocation, copies and the free list, each in a group of its own.
#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "tests/alloc/mal_support.h"

namespace kel::test {
namespace {

using Alloc = MalTest;
using kel::mal::addr;

TEST_F(Alloc, SizesAtTheEdges) {
    const unsigned id = reserve();
    const struct {
        long size;
        unsigned flags;
        long entry;  // 0: null expected
    } cases[] = {
        {0, MAL_ID_GROUP | MAL_WITH_FREE, 24},  // just the header
        {1, MAL_ID_GROUP | MAL_WITH_FREE, 32},
        {-1, MAL_ID_GROUP | MAL_WITH_FREE, 0},
#if LONG_MAX > 0x7FFFFFFFL
        // With a 64-bit long; a 32-bit long (Windows) cannot ask for an entry beyond 32 bits.
        {0xFFFFFFE1L, MAL_ID_GROUP | MAL_WITH_FREE, 0},  // the entry would not fit 32 bits
        {LONG_MAX, MAL_ID_GROUP | MAL_WITH_FREE, 0},
#endif
        {0, MAL_ID_GROUP, 0},
        {-8, MAL_ID_GROUP, 0},
        {8, MAL_WITH_FREE, 0},                    // no group chosen
        {8, MAL_GIVEN_GROUP | MAL_WITH_FREE, 0},  // no group given
    };
    for (const auto& c : cases) {
        void* p = mal_allocater(c.size, kLoc, c.flags, id, nullptr);
        if (c.entry == 0) {
            EXPECT_EQ(p, nullptr) << c.size;
            continue;
        }
        ASSERT_NE(p, nullptr) << c.size;
        EXPECT_EQ(entry_size(p), static_cast<std::uint32_t>(c.entry)) << c.size;
        mem_free(p, kLoc);
    }
    EXPECT_EQ(mal_allocater(8, kLoc, MAL_ID_GROUP, 424242, nullptr), nullptr) << "unknown id";
    void* given = mal_allocater(8, kLoc, MAL_GIVEN_GROUP | MAL_WITH_FREE, 0, group(id));
    ASSERT_NE(given, nullptr);
    EXPECT_EQ(kel::mal::entry_id(kel::mal::entry_of(given)), id);
    EXPECT_CONSISTENT();
}

TEST_F(Alloc, FreeingTheNewestEntryGivesItsBytesBackToTheBlock) {
    const unsigned id = reserve();
    mem_alloc(40, id, 0, kLoc);
    void* b = mem_alloc(40, id, 0, kLoc);
    const std::uint64_t before = group(id)->free_base_size;
    mem_free(b, kLoc);
    EXPECT_TRUE(free_list(id).empty());
    EXPECT_EQ(group(id)->free_base_size, before + 64);
    EXPECT_EQ(mem_alloc(40, id, 0, kLoc), b);
}

// Entries of the given sizes (header included), each followed by a guard that stays allocated,
// all freed: free entries that cannot merge.
std::vector<void*> separated_free_entries(unsigned id, std::initializer_list<long> entries) {
    std::vector<void*> out;
    for (long e : entries) {
        out.push_back(mem_alloc(e - 24, id, 0, kLoc));
        mem_alloc(8, id, 0, kLoc);
    }
    for (void* p : out) mem_free(p, kLoc);
    return out;
}

TEST_F(Alloc, BestFitTakesCloseEntriesWholeAndSplitsLargeOnes) {
    const unsigned id = reserve();
    const auto freed = separated_free_entries(id, {200, 120, 64});

    // 112 needed: 120 is within 16 bytes and is taken whole.
    void* a = mem_alloc(88, id, 0, kLoc);
    EXPECT_EQ(a, freed[1]);
    EXPECT_EQ(entry_size(a), 120u);
    // An exact fit in a lower class.
    void* b = mem_alloc(40, id, 0, kLoc);
    EXPECT_EQ(b, freed[2]);
    // 96 needed of 200: the rest stands alone as a free entry.
    void* c = mem_alloc(72, id, 0, kLoc);
    EXPECT_EQ(c, freed[0]);
    EXPECT_EQ(entry_size(c), 96u);
    const auto list = free_list(id);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].first, header_of(c) + 96);
    EXPECT_EQ(list[0].second, 104u);
    EXPECT_CONSISTENT();
}

TEST_F(Alloc, FreedNeighboursMergeThroughTheClassHeads) {
    // Three adjacent 40-byte entries; merged, they leave class 0 for the largest class.
    const struct {
        const char* name;
        int order[3];
    } cases[] = {{"upwards", {0, 1, 2}}, {"downwards", {2, 1, 0}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const unsigned id = reserve();
        void* e[3];
        for (void*& p : e) p = mem_alloc(16, id, 0, kLoc);
        mem_alloc(8, id, 0, kLoc);
        for (int i : c.order) {
            mem_free(e[i], kLoc);
            EXPECT_CONSISTENT();
        }
        const auto list = free_list(id);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].first, header_of(e[0]));
        EXPECT_EQ(list[0].second, 120u);
        EXPECT_EQ(group(id)->free_heads[3], group(id)->free_heads[0]);
    }
}

TEST_F(Alloc, ReallocationShrinksInPlaceAndGrowsByMoving) {
    const unsigned id = reserve(8192, three_colors);
    char* p = static_cast<char*>(mem_alloc(100, id, 1, kLoc));  // entry 128
    std::memset(p, 'x', 100);

    // 120 needed: the 8 bytes left over cannot stand alone.
    EXPECT_EQ(mal_realloc(p, 96, kLoc), p);
    EXPECT_EQ(entry_size(p), 128u);
    EXPECT_TRUE(free_list(id).empty());
    // 64 needed: the tail becomes a free entry and leaves the statistics.
    EXPECT_EQ(mal_realloc(p, 40, kLoc), p);
    EXPECT_EQ(entry_size(p), 64u);
    const auto list = free_list(id);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].first, header_of(p) + 64);
    EXPECT_EQ(stats(id, 1).with_free, 64u);
    EXPECT_CONSISTENT();

    char* q = static_cast<char*>(mal_realloc(p, 300, kLoc));
    ASSERT_NE(q, p);
    EXPECT_EQ(std::string(q, 40), std::string(40, 'x'));
    EXPECT_EQ(std::string(q + 40, 260), std::string(260, '\0'));
    EXPECT_EQ(kel::mal::entry_color(kel::mal::entry_of(q)), 1);
    EXPECT_EQ(stats(id, 1).in_use, 1u);
    EXPECT_EQ(stats(id, 1).realloc_count, 1u);
    EXPECT_CONSISTENT();

    // A failing reallocation leaves the old one as it was.
#if LONG_MAX > 0x7FFFFFFFL
    EXPECT_EQ(mal_realloc(q, 0x7FFFFFFFFFFFL, kLoc), nullptr);
#endif
    EXPECT_EQ(mal_realloc(q, -1, kLoc), nullptr);
    EXPECT_EQ(std::string(q, 40), std::string(40, 'x'));
    EXPECT_EQ(group(id)->used_list, kel::mal::entry_of(q));
    EXPECT_CONSISTENT();

    const std::uint64_t zero_before = stats(1, 0).with_free;
    char* fresh = static_cast<char*>(mal_realloc(nullptr, 50, kLoc));
    EXPECT_EQ(std::string(fresh, 50), std::string(50, '\0'));
    // 80 bytes at least (50 rounded up, and the header); more when the rest of group zero's
    // block was too small to stand alone, which depends on what earlier tests left there.
    EXPECT_GE(entry_size(fresh), 80u);
    EXPECT_EQ(stats(1, 0).with_free, zero_before + entry_size(fresh));
    mem_free(fresh, kLoc);
}

TEST_F(Alloc, ColoursOutsideTheGroupAreBookedAsZero) {
    const unsigned id = reserve(8192, three_colors);
    const struct { int color, booked; } cases[] = {{2, 2}, {3, 0}, {15, 0}, {-1, 0}, {1000, 0}};
    for (const auto& c : cases) {
        const std::uint32_t before = stats(id, c.booked).in_use;
        void* p = mem_alloc(8, id, c.color, kLoc);
        EXPECT_EQ(kel::mal::entry_color(kel::mal::entry_of(p)), c.booked) << c.color;
        EXPECT_EQ(stats(id, c.booked).in_use, before + 1) << c.color;
    }
    // The current colour serves one allocation.
    MAL_SET_COLOR(2);
    mal_allocater(8, kLoc, MAL_ID_GROUP, id, nullptr);
    mal_allocater(8, kLoc, MAL_ID_GROUP, id, nullptr);
    EXPECT_EQ(stats(id, 2).without_free, 8u);
    EXPECT_EQ(stats(id, 0).without_free, 8u);
    EXPECT_CONSISTENT();
}

TEST_F(Alloc, StringCopiesShareTheEmptyTextAndPackTheRest) {
    const unsigned id = reserve();
    const char* empty = mal_strsave("", MAL_BASE_GROUP | MAL_WITH_FREE, 0, kLoc);
    const struct {
        const char* text;
        unsigned flags;
        unsigned id;
    } shared[] = {
        {"", MAL_BASE_GROUP, 0},
        {"", MAL_ID_GROUP, id},                   // without free
        {"", MAL_BASE_GROUP | MAL_WITH_FREE, 0},  // the base group
        {"text", 0, 0},                           // no group
        {"text", MAL_GIVEN_GROUP, 0},             // no group argument here
        {"text", MAL_ID_GROUP | MAL_WITH_FREE, 424242},
    };
    for (const auto& s : shared) {
        EXPECT_EQ(mal_strsave(s.text, s.flags, s.id, kLoc), empty) << s.text << " " << s.flags;
    }
    EXPECT_STREQ(empty, "");
    char* copied_empty = mal_strsave("", MAL_ID_GROUP | MAL_WITH_FREE, id, kLoc);
    EXPECT_NE(copied_empty, empty);
    EXPECT_EQ(entry_size(copied_empty), 32u);

    // Texts without free follow each other in the pool, also across a new piece that follows it.
    char* a = mal_strsave("abc", MAL_ID_GROUP, id, kLoc);
    char* b = mal_strsave("defg", MAL_ID_GROUP, id, kLoc);
    const std::string long_text(300, 'L');
    char* c = mal_strsave(long_text.c_str(), MAL_ID_GROUP, id, kLoc);
    EXPECT_EQ(b, a + 4);
    EXPECT_EQ(c, b + 5);
    EXPECT_STREQ(a, "abc");
    EXPECT_STREQ(b, "defg");
    EXPECT_EQ(long_text, c);
    EXPECT_EQ(stats(id, 0).without_free, 256u + 512u);
    EXPECT_EQ(stats(id, 0).nofree_count, 2u);

    // A piece elsewhere starts a new pool; what the old one had left becomes a free entry.
    const std::uintptr_t pool_rest = addr(c) + 301;
    mal_allocater(8, kLoc, MAL_ID_GROUP, id, nullptr);
    const std::string fills_pool(group(id)->strpool_size, 'F');
    char* d = mal_strsave(fills_pool.c_str(), MAL_ID_GROUP, id, kLoc);
    EXPECT_EQ(fills_pool, d);
    bool found = false;
    for (const auto& [at, size] : free_list(id)) found = found || at == kel::mal::round8(pool_rest);
    EXPECT_TRUE(found);
    EXPECT_CONSISTENT();

    char* with_free = mal_strsave_c(1, "colour", MAL_GROUP_ZERO | MAL_WITH_FREE, 0, kLoc);
    EXPECT_STREQ(with_free, "colour");
    EXPECT_EQ(kel::mal::entry_color(kel::mal::entry_of(with_free)), 1);
    mem_free(with_free, kLoc);
    char* fresh = new_char_string("new");
    EXPECT_STREQ(fresh, "new");
    mem_free(fresh, kLoc);
}

TEST_F(Alloc, ByteCopies) {
    const unsigned id = reserve();
    const char bytes[5] = {1, 0, 2, 0, 3};
    EXPECT_EQ(mal_memsave(bytes, 0, MAL_ID_GROUP, id, kLoc), nullptr);
    EXPECT_EQ(mal_memsave(bytes, -3, MAL_ID_GROUP, id, kLoc), nullptr);
    void* p = mal_memsave_c(2, bytes, 5, MAL_GROUP_ZERO | MAL_WITH_FREE, 0, kLoc);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, bytes, 5), 0);
    EXPECT_EQ(kel::mal::entry_color(kel::mal::entry_of(p)), 2);
    mem_free(p, kLoc);
    void* q = mal_memsave(bytes, 5, MAL_ID_GROUP, id, kLoc);
    EXPECT_EQ(std::memcmp(q, bytes, 5), 0);
    EXPECT_EQ(stats(id, 0).without_free, 8u);
}

// n adjacent entries of the given payload, then a guard that stays (the last element), the n
// freed so that none merges at its free: each new class head is two entries from the last one.
std::vector<void*> unmerged_run(unsigned id, int n, long payload = 80) {
    std::vector<void*> run;
    for (int i = 0; i < n; ++i) run.push_back(mem_alloc(payload, id, 0, kLoc));
    run.push_back(mem_alloc(8, id, 0, kLoc));
    for (int start : {0, 1})
        for (int i = start; i < n; i += 2) mem_free(run[static_cast<std::size_t>(i)], kLoc);
    return run;
}

TEST_F(Alloc, CollectionMergesNeighboursAndReturnsTheTopToTheBlock) {
    const struct {
        int entries;
        long payload;
    } runs[] = {
        {30, 80}, {2100, 8},  // more than the table on the stack holds
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(r.entries);
        const unsigned id = reserve(128 * 1024);
        const auto run = unmerged_run(id, r.entries, r.payload);
        ASSERT_EQ(free_list(id).size(), static_cast<std::size_t>(r.entries));
        EXPECT_EQ(kel::mal::collect(group(id)), 1);
        const auto list = free_list(id);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0].first, header_of(run[0]));
        EXPECT_EQ(list[0].second, static_cast<std::uint32_t>(r.entries) * (r.payload + 24));
        EXPECT_CONSISTENT();
        // Nothing added since: nothing to do.
        EXPECT_EQ(kel::mal::collect(group(id)), 0);
    }

    // A free entry that ends where the block's free part starts goes back to it.
    const unsigned other = reserve();
    void* x = mem_alloc(80, other, 0, kLoc);
    void* y = mem_alloc(80, other, 0, kLoc);
    mem_free(x, kLoc);
    mem_free(y, kLoc);  // y returns to the block; x now ends at its free part
    ASSERT_EQ(free_list(other).size(), 1u);
    EXPECT_EQ(kel::mal::collect(group(other)), 1);
    EXPECT_TRUE(free_list(other).empty());
    EXPECT_EQ(group(other)->free_base, header_of(x));
}

TEST_F(Alloc, AFruitlessSearchOverMoreThanABlockCollectsFirst) {
    const unsigned id = reserve();
    const auto run = unmerged_run(id, 30);
    // 30 * 104 bytes seen exceed the 1000 needed plus a block of 1024: collect, then fit.
    mal_change_block_size_of_id(id, 1024);
    void* p = mem_alloc(976, id, 0, kLoc);
    EXPECT_EQ(p, run[0]);
    EXPECT_CONSISTENT();
}

TEST_F(Alloc, GroupZeroCollectsOnRequest) {
    // Entries larger than any free one in group zero are carved side by side.
    std::uint32_t largest = 0;
    for (const m_entry* e = group(1)->free_heads[0]; e; e = e->next)
        largest = std::max(largest, e->size);
    const auto run = unmerged_run(1, 12, static_cast<long>(largest) + 8);
    EXPECT_EQ(mal_collect_garbage(), 1);
    EXPECT_EQ(mal_collect_garbage(), 0) << "nothing added since";
    mem_free(run.back(), kLoc);
    EXPECT_CONSISTENT();
}

TEST_F(Alloc, ABlockGrowsIntoFreeMemoryThatFollowsIt) {
    // A block size larger than any free piece, and not a whole number of pages: the fresh
    // memory's last page stays free right behind the block.
    std::uint64_t largest = 0;
    for (const mem_block* b = kel::mal::global_free_list(); b; b = b->next)
        largest = std::max(largest, b->size);
    const std::uint64_t block = (largest + 65536) / 65536 * 65536 + 5120;
    const unsigned id = reserve(static_cast<unsigned long>(block));
    mem_alloc(static_cast<long>(block) - 16 - 24 - 1000, id, 0, kLoc);
    const mem_block* first = group(id)->blocks;
    ASSERT_EQ(first->size, block);
    const std::uint64_t free_before = kel::mal::global_free_total();

    void* p = mem_alloc(2000, id, 0, kLoc);
    EXPECT_EQ(group(id)->blocks, first);
    EXPECT_EQ(first->next, nullptr);
    EXPECT_EQ(addr(p), addr(first) + block - 1000 + 24);
    // The shortfall of 1024 bytes rounds to 2048 taken from the piece behind.
    EXPECT_EQ(first->size, block + 2048);
    EXPECT_EQ(kel::mal::global_free_total(), free_before - 2048);
    EXPECT_CONSISTENT();
}

TEST(LocationStack, HoldsTheLatest2047) {
    std::vector<std::string> texts;
    for (int i = 0; i < 2050; ++i) texts.push_back("stack.c@" + std::to_string(i));
    const char* own = deleteStackOp(texts[0].c_str(), 1);
    EXPECT_EQ(own, kel::mal::own_location);
    for (int i = 1; i < 2050; ++i) deleteStackOp(texts[static_cast<std::size_t>(i)].c_str(), 1);
    EXPECT_EQ(deleteStackOp("q", 3), texts[2049].c_str()) << "a full stack replaces its top";
    for (int i = 0; i < 2046; ++i) EXPECT_EQ(deleteStackOp(nullptr, 2), own);
    EXPECT_EQ(deleteStackOp("q", 3), texts[0].c_str());
    deleteStackOp(nullptr, 2);
    deleteStackOp(nullptr, 2);  // popping an empty stack keeps it empty
    EXPECT_STREQ(deleteStackOp("empty", 3), "empty");
    EXPECT_EQ(deleteStackOp("q", 9), nullptr);
}

}  // namespace
}  // namespace kel::test
