// A seeded random program over the allocator, built twice: against the allocator and against a
// copy whose free list is the plain model. Memory comes from a source at a fixed address, so both
// builds see the same addresses. Every few hundred steps the program writes a checksum of the
// allocator's whole state: every group's lists, heads, counters, statistics and blocks, the
// global free memory and, now and then, a memory report with every section. Arguments: seed,
// steps, steps between checkpoints, and optionally the number of one checkpoint whose state is
// written out in full (and the program ends there), to show where two builds part.
#ifdef _WIN32
#define NOMINMAX
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
// Its 16-bit pointer words would rename variables here.
#undef far
#undef near
#else
#include <sys/mman.h>
#endif

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "alloc/kel_alloc.h"
#include "alloc/mal_internal.h"

namespace {

using kel::mal::addr;

// Base address that main maps the memory source at in both builds. note_address compares only
// addresses from the start of this region up to source_end; any other address is reduced to null
// or not null.
constexpr std::uintptr_t kSourceBase = 0x300000000000;
// The region is 4 GiB. fixed_source hands out the lower half for near blocks and the upper half,
// starting at kFarBase, for far ones.
constexpr std::size_t kSourceSize = std::size_t{4} << 30;
// Once live_ holds more than this, step widens free_one's band to take reallocate's share, so the
// followed set shrinks again.
constexpr std::size_t kMaxLive = 3000;
// reserve() does nothing once this many reserved ids are followed.
constexpr unsigned kMaxIds = 8;

// Every third block comes from the upper half of the source, gigabytes above the others, so
// that a group's free entries lie both close together and far apart.
constexpr std::uintptr_t kFarBase = kSourceBase + kSourceSize / 2;
// Bump pointer of the lower half. main sets it before installing fixed_source.
std::uintptr_t source_next = 0;
std::uintptr_t far_next = 0;
std::uintptr_t source_end = 0;
// Counts every call, including failed ones, so a failure still moves which later call is sent to
// the far half.
unsigned long blocks_given = 0;

// Bump allocator given to the allocator as its system source; nothing is ever returned. Calls 3,
// 6, 9 and so on take the upper half, the others the lower. The bound is tested as a subtraction
// from the half's end, so next plus bytes is never computed past it; when fewer bytes remain, the
// result is nullptr.
void* fixed_source(std::size_t bytes) {
    const bool far = ++blocks_given % 3 == 0;
    std::uintptr_t& next = far ? far_next : source_next;
    if (bytes > (far ? source_end : kFarBase) - next) return nullptr;
    const std::uintptr_t p = next;
    next += bytes;
    return reinterpret_cast<void*>(p);
}

// The state text goes either into a running checksum or, for the checkpoint asked for, out.
struct Sink {
    // Running hash: each byte is xored in and the result is multiplied by a fixed prime. It is
    // never reset, so every checkpoint's value covers all text since the start.
    std::uint64_t hash = 14695981039346656037ull;
    // Set only for the checkpoint main is asked to show; put then also prints the text.
    bool full = false;
    // Text is hashed whether or not it is printed, so a full dump follows the same path as a
    // hashed run.
    void put(const char* text) {
        if (full) std::fputs(text, stdout);
        for (const char* c = text; *c; ++c)
            hash = (hash ^ static_cast<unsigned char>(*c)) * 1099511628211ull;
    }
    // Formats into a 1200-byte buffer. vsnprintf truncates longer output, so only its first 1199
    // characters reach put.
    KEL_ALLOC_PRINTF(2, 3) void line(const char* format, ...) {
        char text[1200];
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        put(text);
    }
};
// Shared by the dump functions, report_line and Program::note, so all of them feed one checksum.
Sink sink;

// Location fields of an entry may be null; they are printed as "(null)" instead.
const char* text_or_null(const char* s) { return s ? s : "(null)"; }

// The memory report without what differs from run to run: the program line and virtual memory.
bool report_started = false;
// Hook main installs with m_help_hook; it receives each line of the memory report. Lines before
// the start marker, "  private use" lines and "Native" lines are dropped. A "total " line keeps
// only the text before " VM ", or the whole line when " VM " is absent, because find then gives
// npos.
void report_line(const char* line) {
    // Sixteen characters is the length of the marker prefix.
    if (std::strncmp(line, "*** m_help start", 16) == 0) {
        report_started = true;
        sink.put(line);
        return;
    }
    if (!report_started || std::strncmp(line, "  private use", 13) == 0 ||
        std::strncmp(line, "Native", 6) == 0)
        return;
    if (std::strncmp(line, "total ", 6) == 0) {
        std::string s(line);
        sink.put(s.substr(0, s.find(" VM ")).c_str());
        return;
    }
    sink.put(line);
}

// Walks a list through next, writing each entry's position, address, size and flags. It marks the
// entry if any of the four class heads or the tail points at it. When entries carry location
// fields, it reinterprets the entry as m_entry_loc and writes both locations.
void dump_entries(const char* what, const m_entry* first, const m_group* g) {
    std::size_t i = 0;
    for (const m_entry* e = first; e; e = e->next, ++i) {
        sink.line("  %s %zu %#" PRIxPTR " %u %#x", what, i, addr(e), e->size, e->flags);
        for (int h = 0; h < 4; ++h)
            if (g->free_heads[h] == e) sink.line(" head%d", h);
        if (g->free_tail == e) sink.put(" tail");
        if (kel::mal::state.location_fields) {
            const auto* l = reinterpret_cast<const m_entry_loc*>(e);
            sink.line(" %s %s", text_or_null(l->alloc_location), text_or_null(l->free_location));
        }
        sink.put("\n");
    }
}

// Writes a group's block, base, pool, insertion and cache counters, then its heads, tail and
// blocks. Next come the used list and the free list, walked from free_heads[0], then the
// statistics of each of its nr_colors colours.
void dump_group(const m_group* g) {
    sink.line("group %u block %" PRIu64 " base %#" PRIxPTR " %" PRIu64 " pool %#" PRIxPTR
              " %" PRIu64 " ins %u cache %" PRIu64 " %" PRIu64 " %" PRIu64 " colours %u %s\n",
              g->id, g->block_size, g->free_base, g->free_base_size, g->strpool, g->strpool_size,
              g->insertions, g->bytes_in_use, g->total_bytes, g->free_bytes, g->nr_colors,
              g->description);
    for (int h = 0; h < 4; ++h) sink.line(" head%d %#" PRIxPTR, h, addr(g->free_heads[h]));
    sink.line(" tail %#" PRIxPTR "\n", addr(g->free_tail));
    for (const mem_block* b = g->blocks; b; b = b->next)
        sink.line("  block %#" PRIxPTR " %" PRIu64 "\n", addr(b), b->size);
    dump_entries("used", g->used_list, g);
    dump_entries("free", g->free_heads[0], g);
    for (std::uint32_t c = 0; c < g->nr_colors; ++c) {
        const m_color_stats& s = g->colors->stats[c];
        sink.line("  colour %u %" PRIu64 " %" PRIu64 " %" PRIu64 " %u %u %u\n", c, s.with_free,
                  s.without_free, s.peak, s.nofree_count, s.realloc_count, s.in_use);
    }
}

// Covers the base group, group zero and every group chained in the 256 buckets of the id table.
// Then it writes the global free list, its total and the id of the last group.
void dump_all(bool with_report) {
    dump_group(&kel::mal::base_group);
    dump_group(&kel::mal::group_zero);
    m_group* const* table = kel::mal::id_table();
    for (unsigned b = 0; b < 256; ++b)
        for (const m_group* g = table[b]; g; g = g->next) dump_group(g);
    for (const mem_block* p = kel::mal::global_free_list(); p; p = p->next)
        sink.line("global %#" PRIxPTR " %" PRIu64 "\n", addr(p), p->size);
    sink.line("global total %" PRIu64 " last %u\n", kel::mal::global_free_total(),
              kel::mal::last_group()->id);
    if (with_report) {
        // Reset so that report_line skips everything until this report's start marker.
        report_started = false;
        m_help_ex(31, "diff", "checkpoint");
    }
}

// location() returns only the first three; the fourth is only set as the pending source through
// g_al_alloc_setmalsrc.
const char* const kLocations[] = {"diff.c@1", "diff.c@2", "diff.c@3", "pending.c@4"};

// Colour callback for reserved groups. It reports five colours; colour 2 and colours outside 0 to
// 4 have no name.
const char* some_colors(int color, int* nr) {
    if (nr) *nr = 5;
    static const char* const names[] = {"one", "two", nullptr, "four", "five"};
    return color >= 0 && color < 5 ? names[color] : nullptr;
}

// One allocation the program follows. size is the requested size, not the entry size, and fill is
// the byte written across all of it.
struct Live {
    void* p;
    long size;
    unsigned id;  // 0 base group, 1 group zero, else a reserved id
    bool with_free;
    unsigned char fill;
};

// All choices come from rng_, so a seed fixes the sequence of calls as long as the allocator
// returns the same results.
class Program {
  public:
    explicit Program(std::uint64_t seed) : rng_(seed) {}

    // Bands out of 1000: 0 to 379 allocate with free. Up to 679 free, or up to 799 when more than
    // kMaxLive are live, which leaves reallocate no band. For example, r = 700 frees with 3001
    // live but reallocates with 100 live. A burst needs r = 960 and a coin flip, about once in
    // 2000 steps; the rest of 960 to 999 reads totals.
    void step() {
        const unsigned r = pick(1000);
        if (r < 380)
            allocate_with_free();
        else if (r < (live_.size() > kMaxLive ? 800u : 680u))
            free_one();
        else if (r < 800)
            reallocate();
        else if (r < 840)
            copy_text();
        else if (r < 860)
            copy_bytes();
        else if (r < 890)
            allocate_without_free();
        else if (r < 905)
            reserve();
        else if (r < 915)
            release_id(false);
        else if (r < 925)
            release_id(true);
        else if (r < 950)
            note(static_cast<std::uint64_t>(mal_collect_garbage()));
        else if (r < 960)
            change_block_size();
        else if (r == 960 && pick(2) == 0)
            burst();
        else
            totals();
    }

    // Every live allocation still holds what was written into it.
    bool contents_hold() const {
        // Called by main at each checkpoint; stops at the first allocation whose bytes changed.
        for (const Live& l : live_)
            if (!holds(l)) {
                std::printf("contents of %p (%ld bytes) changed\n", l.p, l.size);
                return false;
            }
        return true;
    }

  private:
    unsigned pick(unsigned n) { return static_cast<unsigned>(rng_() % n); }
    // Every result passes through here as hex followed by ';', so it enters the checksum.
    void note(std::uint64_t v) { sink.line("%" PRIx64 ";", v); }
    // Addresses outside the memory source (the shared empty text) differ between builds.
    void note_address(const void* p) {
        // Null gives 0, an address outside the source gives 1, and one inside gives the address
        // itself. The shared empty text thus still counts as a non-null result.
        note(addr(p) < kSourceBase || addr(p) >= source_end ? addr(p) != 0 : addr(p));
    }

    // 75% of sizes fall in 0 to 600, 20% in 600 to 4199 and 5% in 0 to 102400.
    long size() {
        const unsigned r = pick(100);
        if (r < 75) return static_cast<long>(pick(601));
        if (r < 95) return 600 + static_cast<long>(pick(3600));
        return static_cast<long>(pick(102401));
    }

    const char* location() {
        if (pick(20) == 0) g_al_alloc_setmalsrc(kLocations[3]);
        return kLocations[pick(3)];
    }

    unsigned any_id() {
        // With no reserved ids pick(10) is not evaluated, which keeps the random sequence tied to
        // ids_.
        if (ids_.empty() || pick(10) == 0) return 1;
        return ids_[pick(static_cast<unsigned>(ids_.size()))];
    }

    static bool holds(const Live& l) {
        const auto* b = static_cast<const unsigned char*>(l.p);
        for (long i = 0; i < l.size; ++i)
            if (b[i] != l.fill) return false;
        return true;
    }

    void fill(Live& l) {
        // 1 to 255, never zero, so a filled allocation cannot be taken for cleared memory.
        l.fill = static_cast<unsigned char>(pick(255) + 1);
        std::memset(l.p, l.fill, static_cast<std::size_t>(l.size));
    }

    void keep(void* p, long n, unsigned id, bool with_free) {
        if (!p) return;
        // Records the entry size from the header, so the allocator's rounding of each request
        // enters the checksum.
        if (with_free) note(kel::mal::entry_of(p)->size);
        Live l{p, n, id, with_free, 0};
        fill(l);
        live_.push_back(l);
    }

    static bool all_zero(const void* p, long n) {
        const auto* b = static_cast<const unsigned char*>(p);
        for (long i = 0; i < n; ++i)
            if (b[i]) return false;
        return true;
    }

    // Exits with status 4 when any of the n bytes is nonzero; a null pointer is not checked.
    void check_cleared(const void* p, long n) {
        if (p && !all_zero(p, n)) {
            std::printf("cleared memory at %p is not zero\n", p);
            std::exit(4);
        }
    }

    // Half go to group zero and three in ten to an id group, one in twenty of those under the
    // unknown id 999999. One in ten go to a given group, whose pointer is looked up from the id,
    // and one in ten to the base group. A fifth ask for cleared memory, and a third use the
    // coloured call with colours from -1 to 17.
    void allocate_with_free() {
        const long n = size();
        unsigned flags = MAL_WITH_FREE;
        unsigned id = 1;
        m_group* given = nullptr;
        const unsigned where = pick(10);
        if (where < 5) {
            flags |= MAL_GROUP_ZERO;
        } else if (where < 8) {
            flags |= MAL_ID_GROUP;
            id = pick(20) == 0 ? 999999 : any_id();
        } else if (where < 9) {
            flags |= MAL_GIVEN_GROUP;
            id = any_id();
            given = kel::mal::lookup(id);
        } else {
            flags |= MAL_BASE_GROUP;
            id = 0;
        }
        if (pick(5) == 0) flags |= MAL_CLEAR;
        if (pick(30) == 0 && !live_.empty()) {
            const Live& l = live_[pick(static_cast<unsigned>(live_.size()))];
            if (l.with_free) mal_report_realloc(l.p);
        }
        void* p = pick(3) == 0 ? mal_allocater_c(static_cast<int>(pick(19)) - 1, n, location(),
                                                 flags, id, given)
                               : mal_allocater(n, location(), flags, id, given);
        note_address(p);
        if (flags & MAL_CLEAR) check_cleared(p, n);
        // An allocation asked for under the unknown id is followed as group zero, so no release_id
        // ever drops it.
        keep(p, n, id == 999999 ? 1 : id, true);
    }

    void allocate_without_free() {
        // Sizes run from -1 to 4999, so zero and negative requests occur.
        const long n = static_cast<long>(pick(5001)) - 1;
        const unsigned where = pick(3);
        const unsigned flags = (where == 0   ? MAL_BASE_GROUP
                                : where == 1 ? MAL_GROUP_ZERO
                                             : MAL_ID_GROUP) |
                               (pick(4) == 0 ? MAL_CLEAR : 0u);
        // For base group and group zero, where is also the id, 0 or 1.
        const unsigned id = where == 2 ? any_id() : where;
        void* p = mal_allocater(n, location(), flags, id, nullptr);
        note_address(p);
        if (flags & MAL_CLEAR) check_cleared(p, n);
        // Only what a release or reset takes back is followed.
        if (p && id >= 2) keep(p, n, id, false);
    }

    // Up to eight random tries for an allocation with free. It returns live_.size() when none is
    // found, and callers test for that.
    std::size_t any_with_free() {
        for (int tries = 0; tries < 8 && !live_.empty(); ++tries) {
            const std::size_t i = pick(static_cast<unsigned>(live_.size()));
            if (live_[i].with_free) return i;
        }
        return live_.size();
    }

    // Swaps with the last element and pops, so order is not kept. release_id walks backwards, and
    // the element moved in has therefore already been looked at.
    void drop(std::size_t i) {
        live_[i] = live_.back();
        live_.pop_back();
    }

    // Many small entries in group zero with every other one freed: a free list longer than a
    // collection can sort without a table of its own, and many changes between two collections.
    void burst() {
        // Payloads are 8 to 48 bytes in steps of 8; 4600 requests are made.
        const long n = 8 * static_cast<long>(1 + pick(6));
        std::vector<void*> got;
        for (int i = 0; i < 4600; ++i) {
            void* p = mal_allocater(n, location(), MAL_GROUP_ZERO | MAL_WITH_FREE, 1, nullptr);
            if (p) got.push_back(p);
        }
        // Then a few of the rest, fewer than a collection follows one by one, and the others.
        const std::size_t firsts[] = {0, 1, 201};
        // Round one frees the even indices. Round two frees the odd ones below 201, a hundred
        // entries. Round three frees the remaining odd ones, and each round ends in a collection.
        const std::size_t ends[] = {got.size(), 201, got.size()};
        for (int round = 0; round < 3; ++round) {
            for (std::size_t i = firsts[round]; i < ends[round]; i += 2)
                mal_free_loc(got[i], location());
            note(static_cast<std::uint64_t>(mal_collect_garbage()));
        }
    }

    void free_one() {
        const std::size_t i = any_with_free();
        if (i == live_.size()) return;
        // The bytes are checked before the free, because after it the memory may be reused.
        if (!holds(live_[i])) {
            std::printf("contents of %p changed before its free\n", live_[i].p);
            std::exit(4);
        }
        note(static_cast<std::uint64_t>(mal_free_loc(live_[i].p, location())));
        drop(i);
    }

    void reallocate() {
        // One in twenty is a fresh allocation through a null pointer. It must come back zeroed and
        // is followed as group zero.
        if (pick(20) == 0) {
            const long n = size();
            void* p = mal_realloc(nullptr, n, location());
            note_address(p);
            check_cleared(p, n);
            keep(p, n, 1, true);
            return;
        }
        const std::size_t i = any_with_free();
        if (i == live_.size()) return;
        Live l = live_[i];
        // Payload of the old entry, its size minus the header. For example, an entry of 128 with a
        // 24-byte header leaves 104.
        const long old_payload =
            static_cast<long>(kel::mal::entry_of(l.p)->size - kel::mal::state.header);
        const long n =
            pick(2) ? size() : static_cast<long>(pick(static_cast<unsigned>(l.size) + 1));
        void* p = mal_realloc(l.p, n, location());
        note_address(p);
        // A failed reallocation leaves the old allocation, and its Live, as they were.
        if (!p) return;
        const long kept = n < l.size ? n : l.size;
        const auto* b = static_cast<const unsigned char*>(p);
        for (long k = 0; k < kept; ++k)
            if (b[k] != l.fill) {
                std::printf("reallocation to %p lost contents\n", p);
                std::exit(4);
            }
        // A move copies the old entry's whole payload and clears the rest.
        if (p != l.p && n > old_payload) check_cleared(b + old_payload, n - old_payload);
        drop(i);
        keep(p, n, l.id, true);
    }

    void copy_text() {
        char text[400];
        // One in eight texts is empty; the others are up to 299 characters, within the 400-byte
        // buffer.
        const unsigned n = pick(8) == 0 ? 0 : pick(300);
        std::memset(text, 'a' + static_cast<int>(pick(26)), n);
        text[n] = 0;
        const unsigned where = pick(3);
        unsigned flags = where == 0 ? MAL_BASE_GROUP : where == 1 ? MAL_GROUP_ZERO : MAL_ID_GROUP;
        const bool with_free = pick(2) == 0;
        if (with_free) flags |= MAL_WITH_FREE;
        const unsigned id = where == 2 ? any_id() : where;
        char* copy = pick(4) == 0
                         ? mal_strsave_c(static_cast<int>(pick(6)), text, flags, id, location())
                         : mal_strsave(text, flags, id, location());
        note_address(copy);
        if (!copy || std::strcmp(copy, text) != 0) {
            std::printf("text copy differs\n");
            std::exit(4);
        }
        // A copy with free into the base group has an entry header like any other.
        if (with_free && copy[0]) {
            std::memset(copy, 'x', n + 1);
            keep(copy, static_cast<long>(n + 1), where == 2 ? id : where, true);
        }
    }

    void copy_bytes() {
        unsigned char bytes[2048];
        const long n = static_cast<long>(pick(2002)) - 1;
        // Only n bytes are set, and only when n is positive.
        if (n > 0) std::memset(bytes, 0x5a, static_cast<std::size_t>(n));
        const unsigned flags = MAL_GROUP_ZERO | (pick(2) ? MAL_WITH_FREE : 0u);
        void* p = pick(3) == 0 ? mal_memsave_c(2, bytes, n, flags, 0, location())
                               : mal_memsave(bytes, n, flags, 0, location());
        note_address(p);
        if (p && (flags & MAL_WITH_FREE)) keep(p, n, 1, true);
    }

    void reserve() {
        if (ids_.size() >= kMaxIds) return;
        static const unsigned long kBlockSizes[] = {0, 1000, 4096, 32768, 65536};
        // Three in four ask for no particular id; the rest ask for one from 100 to 499.
        const unsigned want = pick(4) == 0 ? 100 + pick(400) : 0;
        const unsigned id =
            mal_reserve_id(want, kBlockSizes[pick(5)], pick(2) ? some_colors : nullptr,
                           "diff group %u", pick(100));
        note(id);
        // An id of 0 means nothing was reserved, and nothing is followed.
        if (id) ids_.push_back(id);
    }

    void release_id(bool reset) {
        if (ids_.empty()) return;
        const std::size_t k = pick(static_cast<unsigned>(ids_.size()));
        const unsigned id = ids_[k];
        // Allocations under the id are dropped first, because the release or reset takes their
        // memory back.
        for (std::size_t i = live_.size(); i-- > 0;)
            if (live_[i].id == id) drop(i);
        if (reset) {
            note(mal_reset_id_loc(id, location()));
        } else {
            note(mal_free_id_loc(id, location()));
            // Only a full release forgets the id; a reset keeps it in use.
            ids_[k] = ids_.back();
            ids_.pop_back();
        }
    }

    // A random id, possibly group zero, gets a block size from 0 to 69999.
    void change_block_size() { note(mal_change_block_size_of_id(any_id(), pick(70000))); }

    void totals() {
        const unsigned id = any_id();
        note(static_cast<std::uint64_t>(malloc_totals(id)));
        note(static_cast<std::uint64_t>(mal_id_is_in_use(id)));
    }

    // The engine's algorithm is fixed by the standard, so a seed yields the same numbers in every
    // build.
    std::mt19937_64 rng_;
    std::vector<Live> live_;
    std::vector<unsigned> ids_;
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s seed steps interval [checkpoint]\n", argv[0]);
        return 2;
    }
    const std::uint64_t seed = std::strtoull(argv[1], nullptr, 10);
    const unsigned long steps = std::strtoul(argv[2], nullptr, 10);
    const unsigned long interval = std::strtoul(argv[3], nullptr, 10);
    // Without a fourth argument shown is -1, which no checkpoint number, counting from 0, ever
    // equals.
    const long shown = argc > 4 ? std::atol(argv[4]) : -1;
    // A zero interval would divide by zero in the checkpoint test.
    if (!interval) return 2;

#ifdef _WIN32
    void* region = VirtualAlloc(reinterpret_cast<void*>(kSourceBase), kSourceSize,
                                MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
#else
    // MAP_FIXED_NOREPLACE fails instead of replacing an existing mapping, and MAP_NORESERVE avoids
    // reserving swap for the whole 4 GiB.
    void* region = mmap(reinterpret_cast<void*>(kSourceBase), kSourceSize, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED_NOREPLACE, -1, 0);
#endif
    // Any other result, including a failed mapping, means both builds cannot see the same
    // addresses.
    if (region != reinterpret_cast<void*>(kSourceBase)) {
        std::printf("no memory at the fixed address\n");
        return 2;
    }
    source_next = kSourceBase;
    far_next = kFarBase;
    source_end = kSourceBase + kSourceSize;
    // Set after the bump pointers, so the first block fixed_source gives out is already inside the
    // region.
    mal_set_system_allocator(fixed_source);
    m_help_hook(report_line);

    Program program(seed);
    long checkpoint = 0;
    sink.full = shown == 0;
    for (unsigned long i = 1; i <= steps; ++i) {
        program.step();
        // A checkpoint comes after every interval steps and after the last step. With 1000 steps
        // and interval 300, that is steps 300, 600, 900 and 1000.
        if (i % interval && i != steps) continue;
        sink.put("\n");
        // Checkpoints 0, 5, 10 and so on include the memory report.
        dump_all(checkpoint % 5 == 0);
        if (const char* why = mal_check_invariants()) {
            std::printf("invariants at step %lu: %s\n", i, why);
            return 3;
        }
        if (!program.contents_hold()) return 4;
        // The shown checkpoint ends the program after its full dump, without a hash line.
        if (sink.full) return 0;
        // Because the hash is cumulative, the first checkpoint where two builds differ, and every
        // later one, prints a different value.
        std::printf("%ld %lu %016" PRIx64 "\n", checkpoint++, i, sink.hash);
        // Turns on full output for the next checkpoint when it is the one asked for.
        sink.full = checkpoint == shown;
    }
    return 0;
}
