// Heap settings, the global free memory and a replacement memory source, in this process. What
// needs a fresh process (the page size, regions, commits and their records, the fatal paths) is
// in mal_process_test.
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "tests/alloc/mal_support.h"
#include "tests/alloc/trace_support.h"

namespace kel::test {
namespace {

using kel::mal::addr;

TEST(HeapSettings, KilobyteSettingsSaturateAtTheLargestKilobyteMultiple) {
    const struct {
        const char* text;
        std::uint64_t bytes;
    } cases[] = {
        {"", 0},
        {"abc", 0},
        {"-5", 0},
        {"1", 1024},
        {"12KB", 12288},
        {"18014398509481982", 0xFFFFFFFFFFFFF800u},  // 2^54 - 2 KB still fits
        {"18014398509481983", 0xFFFFFFFFFFFFFC00u},
        {"99999999999999999999999", 0xFFFFFFFFFFFFFC00u},
    };
    for (const auto& c : cases) EXPECT_EQ(kel::mal::kb_setting(c.text), c.bytes) << c.text;
}

TEST(HeapSettings, PageSizeIsAMultipleOfTheGranularity) {
    const struct {
        const char* text;
        std::uint64_t page;
    } cases[] = {
        {nullptr, 65536},
        {"0", 65536},
        {"1", 65536},
        {"64", 65536},
        {"65", 131072},
        {"100", 131072},
        // Rounding up would wrap: the largest multiple below.
        {"18014398509481983", 0xFFFFFFFFFFFF0000u},
    };
    for (const auto& c : cases)
        EXPECT_EQ(kel::mal::page_size_for(c.text, 65536), c.page) << (c.text ? c.text : "unset");
}

// Sets or clears an environment variable for the life of the object.
class EnvSetting {
  public:
    EnvSetting(const char* name, const char* value) : name_(name) {
        if (const char* v = std::getenv(name)) saved_ = v, had_ = true;
        set(value);
    }
    ~EnvSetting() { set(had_ ? saved_.c_str() : nullptr); }
    EnvSetting(const EnvSetting&) = delete;
    EnvSetting& operator=(const EnvSetting&) = delete;
    void set(const char* value) {
        if (value)
            ::setenv(name_, value, 1);
        else
            ::unsetenv(name_);
    }

  private:
    const char* name_;
    std::string saved_;
    bool had_ = false;
};

TEST(HeapSettings, ReserveSizeComesFromTheCallerTheEnvironmentOrTheStoredSettings) {
    TempDir root;
    fs::create_directories(root.path() / "etc");
    write_file(root.path() / "etc/environment",
               "OTHER=1\nVORN_ALLOC_RESERVE_MEMORY=7\nVORN_ALLOC_RESERVE_MEM=2048\n");
    EnvSetting env("VORN_ALLOC_RESERVE_MEM", nullptr);
    EnvSetting installation("KVR_ROOT", nullptr);
    const std::size_t ask_settings = static_cast<std::size_t>(-1);
    const struct {
        const char* env;
        bool stored;
        std::size_t asked, kept;
    } cases[] = {
        {nullptr, false, 0, 0},
        {nullptr, false, 100000, 65536},  // down to the granularity
        {nullptr, false, 65535, 0},
        {"4096", false, 100000, 65536},  // the environment is read only for the all-ones value
        {nullptr, false, ask_settings, 134217728},
        {"1000", false, ask_settings, 983040},
        {"0", false, ask_settings, 0},
        {nullptr, true, ask_settings, 2097152},
        {"64", true, ask_settings, 65536},  // the process environment first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.asked) + " " + (c.env ? c.env : "unset") +
                     (c.stored ? " stored" : ""));
        env.set(c.env);
        installation.set(c.stored ? root.str().c_str() : nullptr);
        EXPECT_EQ(set_alloc_reserve_mem_size(c.asked), c.kept);
        EXPECT_EQ(kel::mal::heap_figures().reserve_size, c.kept);
    }
    set_alloc_reserve_mem_size(0);
}

TEST(Regions, ARefusedReleaseIsLoggedAndTheTableEmptiesAnyway) {
    ASSERT_EQ(set_alloc_reserve_mem_size(1048576), 1048576u);
    free_alloc_reserved_mem_blocks();
    // The first region keeps 64 KB uncommitted, the second 896 KB.
    std::uint64_t first = 983040, second = 131072;
    const std::uintptr_t a = kel::mal::own_sbrk(&first);
    const std::uintptr_t b = kel::mal::own_sbrk(&second);
    kel::mal::HeapFigures h = kel::mal::heap_figures();
    ASSERT_EQ(h.nr_regions, 2u);
    EXPECT_EQ(h.regions[0].next, a + 983040);
    EXPECT_EQ(h.regions[1].next, b + 131072);
    EXPECT_EQ(h.regions[1].remaining, 917504u);
    // A start the system cannot take back.
    auto& broken = const_cast<kel::mal::Region&>(h.regions[0]);
    broken.next += 8;

    ::testing::internal::CaptureStderr();
    free_alloc_reserved_mem_blocks();
    const std::string log = ::testing::internal::GetCapturedStderr();
    char message[128];
    // The system's own code for an address it never handed out.
#ifdef _WIN32
    const unsigned long refused = 87;  // ERROR_INVALID_PARAMETER
#else
    const unsigned long refused = 22;  // EINVAL
#endif
    kel::platform::format(message, sizeof message,
                          "Can't release virtual memory on %p of 65536 bytes, error = %lu",
                          reinterpret_cast<void*>(a + 983048), refused);
    EXPECT_NE(log.find(message), std::string::npos) << log;
    const kel::mal::HeapFigures after = kel::mal::heap_figures();
    EXPECT_EQ(after.nr_regions, 0u);
    EXPECT_EQ(after.reserved_total, h.reserved_total - 917504) << "only the second went back";

    kel::mal::give_back(a, first);
    kel::mal::give_back(b, second);
    set_alloc_reserve_mem_size(0);
    EXPECT_CONSISTENT();
}

// Memory that the tests hand to the allocator for good: what reaches the global free memory or
// a group stays there for the rest of the process.
template <std::size_t N>
struct Arena {
    alignas(64) unsigned char bytes[N];
    std::uintptr_t at(std::size_t offset) const { return addr(bytes) + offset; }
};

// The global free pieces that lie inside [from, to), as (offset from from, size).
std::vector<std::pair<std::uintptr_t, std::uint64_t>> free_pieces_in(std::uintptr_t from,
                                                                     std::uintptr_t to) {
    std::vector<std::pair<std::uintptr_t, std::uint64_t>> out;
    for (const mem_block* p = kel::mal::global_free_list(); p; p = p->next)
        if (addr(p) >= from && addr(p) < to) out.emplace_back(addr(p) - from, p->size);
    return out;
}

TEST(GlobalFreeMemory, PiecesStaySortedAndTouchingOnesMerge) {
    // Pieces a, b and c touch in that order; d stands apart. The memory is the allocator's own:
    // the pieces stay in the global free memory, and later groups of the process may be served
    // from them.
    std::uint64_t size = 6 * 8192;
    const std::uintptr_t arena = kel::mal::own_sbrk(&size);
    const struct { const char* order; } cases[] = {{"abcd"}, {"dcba"}, {"acbd"}, {"bdac"}, {"cab"}};
    std::size_t slice = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.order);
        const std::uintptr_t base = arena + slice;
        slice += 8192;
        const std::uint64_t total_before = kel::mal::global_free_total();
        std::uint64_t given = 0;
        for (const char* p = c.order; *p; ++p) {
            const std::uint64_t offset =
                *p == 'd' ? 4096 : static_cast<std::uint64_t>(*p - 'a') * 1024;
            kel::mal::give_back(base + offset, 1024);
            given += 1024;
            EXPECT_CONSISTENT();
        }
        EXPECT_EQ(kel::mal::global_free_total(), total_before + given);
        const auto pieces = free_pieces_in(base, base + 8192);
        ASSERT_FALSE(pieces.empty());
        EXPECT_EQ(pieces[0], std::make_pair(std::uintptr_t{0}, std::uint64_t{3072}));
        if (std::string(c.order).find('d') != std::string::npos) {
            ASSERT_EQ(pieces.size(), 2u);
            EXPECT_EQ(pieces[1], std::make_pair(std::uintptr_t{4096}, std::uint64_t{1024}));
        }
    }
}

// A replacement memory source handing out planned addresses of an arena.
Arena<16 << 20> source_arena;
std::vector<std::size_t> planned;  // offsets, served in order
std::vector<std::size_t> asked;    // sizes asked for
void* planned_source(std::size_t bytes) {
    asked.push_back(bytes);
    if (planned.empty()) return nullptr;
    const std::size_t offset = planned.front();
    planned.erase(planned.begin());
    return reinterpret_cast<void*>(source_arena.at(offset));
}

class Source : public MalTest {
  protected:
    void SetUp() override {
        planned.clear();
        asked.clear();
    }
    void TearDown() override {
        mal_set_system_allocator(nullptr);
        MalTest::TearDown();
    }
    // A block size no global free piece can serve, so that blocks come from the source.
    static unsigned long beyond_free_pieces() {
        std::uint64_t largest = 0;
        for (const mem_block* p = kel::mal::global_free_list(); p; p = p->next)
            largest = std::max(largest, p->size);
        return static_cast<unsigned long>(
            std::max<std::uint64_t>(65536, (largest + 2048) & ~std::uint64_t{1023}));
    }
};

TEST_F(Source, BlocksComeFromTheReplacementSourceAndGrowWhenTheyFollow) {
    const unsigned long b = beyond_free_pieces();
    if (4 * b + 4096 > sizeof source_arena.bytes) GTEST_SKIP() << "free pieces too large";
    const unsigned id = reserve(b);
    // Installed after the reservation: the source serves this group's blocks and nothing else.
    mal_set_system_allocator(planned_source);
    planned = {0, b, 2 * b + 4096};
    const std::uint64_t obtained = kel::mal::heap_figures().obtained;

    const long half = static_cast<long>(b / 2);
    ASSERT_NE(mal_allocater(8, kLoc, MAL_ID_GROUP, id, nullptr), nullptr);
    ASSERT_NE(mal_allocater(half, kLoc, MAL_ID_GROUP, id, nullptr), nullptr);
    EXPECT_EQ(addr(group(id)->blocks), source_arena.at(0));
    // More than the rest of the block: the next memory follows it, so the block grows.
    ASSERT_NE(mal_allocater(half, kLoc, MAL_ID_GROUP, id, nullptr), nullptr);
    EXPECT_EQ(addr(group(id)->blocks), source_arena.at(0));
    EXPECT_EQ(group(id)->blocks->size, 2 * b);
    EXPECT_EQ(group(id)->blocks->next, nullptr);
    // Larger than the block size, and not following: a block of its own size plus its header,
    // rounded to kilobytes.
    const long large = static_cast<long>(b) + 5000;
    const std::uint64_t own =
        ((static_cast<std::uint64_t>(large) + 16) & ~std::uint64_t{1023}) + 1024;
    ASSERT_NE(mal_allocater(large, kLoc, MAL_ID_GROUP, id, nullptr), nullptr);
    EXPECT_EQ(addr(group(id)->blocks), source_arena.at(2 * b + 4096));
    EXPECT_EQ(group(id)->blocks->size, own);
    EXPECT_EQ(asked, (std::vector<std::size_t>{b, b, own}));
    EXPECT_EQ(kel::mal::heap_figures().obtained, obtained + 2 * b + own);
    EXPECT_CONSISTENT();

    // A source without memory: the allocation fails and nothing changes.
    EXPECT_EQ(mal_allocater(large, kLoc, MAL_ID_GROUP, id, nullptr), nullptr);
    EXPECT_EQ(kel::mal::heap_figures().obtained, obtained + 2 * b + own);
    EXPECT_CONSISTENT();
}

}  // namespace
}  // namespace kel::test
