// Seeded random runs of allocations, frees, reallocations, copies, collections, resets and id
// releases, with every invariant checked after every step: the allocator's own checks (among
// them a global free memory sorted, merged and apart from every group's blocks), the contents of
// every live allocation (an overlap would overwrite another's bytes), and the colour statistics
// against what the run booked. Resets and releases send blocks to the global free memory, and
// groups take them back from there; half of the runs commit from reserved regions.
#include <algorithm>
#include <map>
#include <ostream>
#include <random>
#include <string>

#include "tests/alloc/mal_support.h"

namespace kel::test {
namespace {

struct Live {
    unsigned char* p;
    unsigned id;
    int color;          // as booked
    std::size_t bytes;  // usable bytes the run fills and checks
    bool with_free;
    unsigned char fill;
};

struct Book {
    std::uint64_t with_free = 0, without_free = 0;
    std::uint32_t in_use = 0, nofree_count = 0, realloc_count = 0;
};

struct RunSettings {
    unsigned seed;
    std::size_t reserve;  // bytes of a region; 0: every commit on its own
};
void PrintTo(const RunSettings& s, std::ostream* out) {
    *out << "seed " << s.seed << ", reserve " << s.reserve;
}

class RandomRun {
  public:
    explicit RandomRun(const RunSettings& settings) : rng_(settings.seed) {
        set_alloc_reserve_mem_size(settings.reserve);
        a_ = reserve(4096, three_plus_pool_colors);
        b_ = reserve(1024, nullptr);
        c_ = reserve(2048, three_colors_fn);
        for (int c = 0; c < 2; ++c) zero_base_[c] = stats_of(1, c);
    }
    ~RandomRun() {
        for (unsigned id : {a_, b_, c_}) mem_free_id(id);
        for (const Live& l : live_)
            if (l.id == 1 && l.with_free) mem_free(l.p, kLoc);
        free_alloc_reserved_mem_blocks();
        set_alloc_reserve_mem_size(0);
    }
    // Steps in which memory went into the global free memory, and came out of it.
    unsigned into_free_memory() const { return into_free_; }
    unsigned out_of_free_memory() const { return out_of_free_; }

    // One random operation; the description of the first fault found, or empty.
    std::string step() {
        const std::uint64_t free_before = kel::mal::global_free_total();
        const std::string fault = random_operation();
        const std::uint64_t free_after = kel::mal::global_free_total();
        into_free_ += free_after > free_before;
        out_of_free_ += free_after < free_before;
        return fault;
    }

  private:
    std::string random_operation() {
        const unsigned op = pick(1000);
        if (op < 300)
            allocate_with_free();
        else if (op < 400)
            allocate_without_free();
        else if (op < 650)
            free_one();
        else if (op < 810)
            reallocate_one();
        else if (op < 880)
            copy_text();
        else if (op < 910)
            copy_bytes();
        else if (op < 940)
            pooled_text();
        else if (op < 955)
            collect_one();
        else if (op < 970)
            report_realloc();
        else if (op < 985)
            reset_one();
        else
            recycle_c();
        return check();
    }

    static const char* three_plus_pool_colors(int color, int* nr) {
        if (nr) *nr = 4;
        return color == 3 ? "pool" : three_colors(color, nullptr);
    }
    static const char* three_colors_fn(int color, int* nr) { return three_colors(color, nr); }

    unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }

    unsigned reserve(unsigned long block, mal_color_name_fn colors) {
        return mal_reserve_id(0, block, colors, "random %u", pick(1000));
    }

    unsigned any_group() {
        const unsigned ids[] = {1, a_, b_, c_};
        return ids[pick(4)];
    }
    // Colours 0 and 1 of group zero are the run's; the rest are shared with the allocator.
    int any_color(unsigned id) {
        if (id == 1) return static_cast<int>(pick(2));
        return static_cast<int>(pick(5)) - 1;  // -1 and values past the group's colours too
    }
    int booked(unsigned id, int color) const { return kel::mal::booked_color(group_of(id), color); }
    long any_size() {
        const unsigned r = pick(100);
        if (r < 80) return static_cast<long>(pick(600));
        if (r < 95) return 600 + static_cast<long>(pick(2400));
        return 3000 + static_cast<long>(pick(9000));  // beyond every block size
    }

    void fill(Live& l) {
        l.fill = static_cast<unsigned char>(pick(255) + 1);
        std::memset(l.p, l.fill, l.bytes);
    }
    Book& book(unsigned id, int color) { return books_[{id, color}]; }

    void add_with_free(unsigned id, int color, void* p, long size) {
        if (!p) return;
        Live l{static_cast<unsigned char*>(p), id,   booked(id, color),
               static_cast<std::size_t>(size), true, 0};
        const std::uint32_t e = entry_size_of(p);
        const std::uint64_t least = kel::mal::round8(static_cast<std::uint64_t>(size)) + 24;
        // Taken whole only when the rest could not stand alone.
        if (e < least || e > least + 40 || e % 8)
            fault_ = "entry of " + std::to_string(e) + " for " + std::to_string(size);
        Book& b = book(id, l.color);
        b.with_free += e;
        ++b.in_use;
        fill(l);
        live_.push_back(l);
    }

    void allocate_with_free() {
        const unsigned id = any_group();
        const int color = any_color(id);
        const long size = any_size();
        add_with_free(id, color, mem_alloc(size, id, color, kLoc), size);
    }

    void allocate_without_free() {
        const unsigned ids[] = {1, a_, c_};  // B holds entries with free only
        const unsigned id = ids[pick(3)];
        const int color = any_color(id);
        const long size = 1 + static_cast<long>(pick(400));
        void* p = mal_allocater_c(color, size, kLoc, MAL_ID_GROUP, id, nullptr);
        if (!p) return;
        Live l{static_cast<unsigned char*>(p), id,    booked(id, color),
               static_cast<std::size_t>(size), false, 0};
        Book& b = book(id, l.color);
        b.without_free += kel::mal::round8(static_cast<std::uint64_t>(size));
        ++b.nofree_count;
        fill(l);
        live_.push_back(l);
    }

    Live* any_live_with_free() {
        if (live_.empty()) return nullptr;
        for (int tries = 0; tries < 8; ++tries) {
            Live& l = live_[pick(static_cast<unsigned>(live_.size()))];
            if (l.with_free) return &l;
        }
        return nullptr;
    }
    void forget(const Live* l) { live_.erase(live_.begin() + (l - live_.data())); }

    void free_one() {
        Live* l = any_live_with_free();
        if (!l) return;
        Book& b = book(l->id, l->color);
        b.with_free -= entry_size_of(l->p);
        --b.in_use;
        mem_free(l->p, kLoc);
        forget(l);
    }

    void reallocate_one() {
        Live* l = any_live_with_free();
        if (!l) return;
        const long size = pick(4) == 0 ? any_size() : static_cast<long>(pick(800));
        const std::uint32_t old_entry = entry_size_of(l->p);
        auto* q = static_cast<unsigned char*>(mal_realloc(l->p, size, kLoc));
        if (!q) {
            fault_ = "reallocation failed";
            return;
        }
        const std::size_t kept = std::min(l->bytes, static_cast<std::size_t>(size));
        for (std::size_t i = 0; i < kept; ++i)
            if (q[i] != l->fill) fault_ = "reallocation lost contents";
        if (q != l->p) {
            // The old entry's whole payload moves along; what lies beyond it is new.
            for (std::size_t i = old_entry - 24; i < static_cast<std::size_t>(size); ++i)
                if (q[i] != 0) fault_ = "moved reallocation not cleared";
            ++book(l->id, l->color).realloc_count;
        }
        Book& b = book(l->id, l->color);
        b.with_free = b.with_free - old_entry + entry_size_of(q);
        l->p = q;
        l->bytes = static_cast<std::size_t>(size);
        fill(*l);
    }

    void copy_text() {
        const unsigned id = any_group();
        const int color = any_color(id);
        const std::string text(pick(120), static_cast<char>('a' + pick(26)));
        char* copy = mal_strsave_c(color, text.c_str(), MAL_ID_GROUP | MAL_WITH_FREE, id, kLoc);
        if (!copy || text != copy) {
            fault_ = "text copy differs";
            return;
        }
        add_with_free(id, color, copy, static_cast<long>(text.size() + 1));
    }

    void copy_bytes() {
        unsigned char bytes[64];
        for (unsigned char& c : bytes) c = static_cast<unsigned char>(pick(256));
        const long n = 1 + static_cast<long>(pick(64));
        void* copy = mal_memsave(bytes, n, MAL_GROUP_ZERO | MAL_WITH_FREE, 0, kLoc);
        if (!copy || std::memcmp(copy, bytes, static_cast<std::size_t>(n)) != 0) {
            fault_ = "byte copy differs";
            return;
        }
        add_with_free(1, 0, copy, n);
    }

    // Texts without free share pool pieces whose sizes the run does not model: colour 3 of A
    // holds only them, and its figures without free are not compared.
    void pooled_text() {
        const std::string text(pick(300), static_cast<char>('A' + pick(26)));
        char* copy = mal_strsave_c(3, text.c_str(), MAL_ID_GROUP, a_, kLoc);
        if (text.empty()) return;
        if (!copy || text != copy) {
            fault_ = "pooled text differs";
            return;
        }
        Live l{reinterpret_cast<unsigned char*>(copy), a_, 3, text.size() + 1, false, 0};
        fill(l);
        live_.push_back(l);
    }

    void collect_one() {
        if (pick(2))
            mal_collect_garbage();
        else
            kel::mal::collect(group_of(pick(2) ? a_ : c_));
    }

    void report_realloc() {
        Live* l = any_live_with_free();
        if (!l) return;
        mal_report_realloc(l->p);
        ++book(l->id, l->color).realloc_count;
        // The report names the next allocation with free, whichever it is.
        add_with_free(l->id, l->color, mem_alloc(16, l->id, l->color, kLoc), 16);
    }

    void drop_group(unsigned id) {
        live_.erase(
            std::remove_if(live_.begin(), live_.end(), [id](const Live& l) { return l.id == id; }),
            live_.end());
        for (int c = 0; c < 4; ++c) books_.erase({id, c});
    }

    void reset_one() {
        const unsigned id = pick(2) ? a_ : b_;
        if (mem_reset_id(id) != 0) fault_ = "reset failed";
        drop_group(id);
    }

    void recycle_c() {
        if (mem_free_id(c_) != 0) fault_ = "release failed";
        drop_group(c_);
        if (malloc_totals(c_) != -1) fault_ = "released id still has totals";
        // Block sizes that the released blocks may or may not serve.
        const unsigned long sizes[] = {1024, 2048, 8192, 65536};
        c_ = reserve(sizes[pick(4)], three_colors_fn);
        if (!c_) fault_ = "reservation failed";
    }

    std::string check() {
        if (!fault_.empty()) return fault_;
        if (const char* f = mal_check_invariants()) return f;
        // Live allocations, entry headers included, never share a byte.
        std::vector<std::pair<std::uintptr_t, std::uintptr_t>> spans;
        for (const Live& l : live_) {
            const std::uintptr_t start = l.with_free ? header_of(l.p) : kel::mal::addr(l.p);
            spans.emplace_back(start, kel::mal::addr(l.p) + l.bytes);
        }
        std::sort(spans.begin(), spans.end());
        for (std::size_t i = 1; i < spans.size(); ++i)
            if (spans[i].first < spans[i - 1].second) return "live allocations overlap";
        // And nothing else writes into them.
        if (++steps_ % 64 == 0 && !contents_intact()) return "allocation overwritten";

        for (unsigned id : {a_, b_, c_}) {
            for (std::uint32_t c = 0; c < group_of(id)->nr_colors; ++c) {
                const m_color_stats& s = stats_of(id, static_cast<int>(c));
                const Book& b = book(id, static_cast<int>(c));
                const bool pool = id == a_ && c == 3;
                if (s.with_free != b.with_free || s.in_use != b.in_use ||
                    s.realloc_count != b.realloc_count ||
                    (!pool &&
                     (s.without_free != b.without_free || s.nofree_count != b.nofree_count)))
                    return "statistics of id " + std::to_string(id) + " colour " +
                           std::to_string(c) + " differ from the run";
            }
        }
        for (int c = 0; c < 2; ++c) {
            const m_color_stats& s = stats_of(1, c);
            const Book& b = book(1, c);
            const m_color_stats& z = zero_base_[c];
            if (s.with_free - z.with_free != b.with_free || s.in_use - z.in_use != b.in_use ||
                s.without_free - z.without_free != b.without_free ||
                s.realloc_count - z.realloc_count != b.realloc_count)
                return "statistics of group zero colour " + std::to_string(c) + " differ";
        }

        // B holds only entries with free: its blocks hold them, a 16-byte header each, and at
        // most one unusable remnant of up to 40 bytes each.
        std::uint64_t entries = 0, blocks = 0;
        for (const Live& l : live_)
            if (l.id == b_) entries += entry_size_of(l.p);
        for (const mem_block* k = group_of(b_)->blocks; k; k = k->next) ++blocks;
        const long long totals = malloc_totals(b_);
        const long long least = static_cast<long long>(entries + 16 * blocks);
        if (totals < least || totals > least + 40 * static_cast<long long>(blocks))
            return "totals of B " + std::to_string(totals) + " for entries of " +
                   std::to_string(entries) + " in " + std::to_string(blocks) + " blocks";
        return "";
    }

  public:
    bool contents_intact() const {
        for (const Live& l : live_)
            for (std::size_t i = 0; i < l.bytes; ++i)
                if (l.p[i] != l.fill) return false;
        return true;
    }

  private:
    static std::uintptr_t header_of(const void* p) { return kel::mal::addr(kel::mal::entry_of(p)); }

    std::mt19937 rng_;
    unsigned steps_ = 0;
    unsigned a_ = 0, b_ = 0, c_ = 0;
    std::vector<Live> live_;
    std::map<std::pair<unsigned, int>, Book> books_;
    m_color_stats zero_base_[2];
    std::string fault_;
    unsigned into_free_ = 0, out_of_free_ = 0;
};

class RandomRuns : public ::testing::TestWithParam<RunSettings> {};

TEST_P(RandomRuns, EveryStepKeepsTheInvariants) {
    RandomRun run(GetParam());
    for (int i = 0; i < 5000; ++i) {
        const std::string fault = run.step();
        ASSERT_EQ(fault, "") << "seed " << GetParam().seed << " step " << i;
    }
    EXPECT_TRUE(run.contents_intact());
    EXPECT_GT(run.into_free_memory(), 20u);
    EXPECT_GT(run.out_of_free_memory(), 20u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, RandomRuns,
                         ::testing::Values(RunSettings{1, 0}, RunSettings{2, 0},
                                           RunSettings{3, 1048576},
                                           RunSettings{20240607, 1048576}));

}  // namespace
}  // namespace kel::test
