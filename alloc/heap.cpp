// Where the groups' memory comes from: carving from a group's current block, the global free
// memory that released blocks go back to, and the memory source underneath, which commits pages
// of reserved address space and records each commit for the trace.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc/mal_internal.h"
#include "platform/platform.h"

namespace kel::mal {
namespace {

// `start_block` puts this header at the front of every block, so carving starts just past it.
constexpr std::uint64_t kBlockHeader = sizeof(mem_block);
// 128 MiB, used when neither the environment nor a stored setting gives a reserve size.
constexpr std::uint64_t kDefaultReserve = 134217728;
// `kb_setting` stops parsing once the kilobyte count reaches this, returning the largest multiple
// of 1024 instead, so the result cannot overflow.
constexpr std::uint64_t kLargestKb = (std::uint64_t{1} << 54) - 1;
constexpr std::uint64_t kLargestBytes = ~std::uint64_t{1023};
constexpr std::size_t kRegionGrowth = 10;
constexpr std::uint64_t kMegabyte = 1048576;
// The allocation type codes the commit failure message names.
constexpr unsigned long kReserveAndCommit = 12288;
constexpr unsigned long kCommitInRegion = 4096;
const char kSource[] = "heap.cpp";

// A range of addresses, end excluded.
struct Owned {
    std::uintptr_t start, end;
};

// All of the allocator's memory-source state is held in this single instance.
struct Heap {
    mem_block* free_list = nullptr;  // sorted by address, touching pieces merged
    // The total size of the pieces on `free_list`. It is kept in step by `give_back`,
    // `extend_in_place` and `take_free_piece`.
    std::uint64_t free_total = 0;
    std::uint64_t obtained = 0;  // from the memory source, only grows
    std::uint64_t obtained_peak = 0;
    bool first_vm_known = false;
    std::uint64_t first_vm = 0;

    std::uint64_t page_size = 0;  // decided at the first commit
    // Zero means every commit reserves and commits its own range, with no regions. It is set by
    // `set_alloc_reserve_mem_size`.
    std::uint64_t reserve_size = 0;
    Region* regions = nullptr;  // from the standard heap: this allocator is what it would serve
    std::size_t nr_regions = 0, region_capacity = 0;
    std::uint64_t reserved_total = 0;

    // The first commit sets `committed` and `limit`. `prev_end`, the last gap pair and
    // `last_growth` keep repeated 'G' and 'S' trace records from being written for the same
    // addresses.
    bool committed = false;
    std::uintptr_t prev_end = 0;
    std::uintptr_t limit = 0;
    std::uintptr_t last_gap_from = 0, last_gap_to = 0;
    std::uintptr_t last_growth = 0;

    // Every range the groups' memory came from, sorted and merged, so that an address handed in
    // can be checked before anything is read at it.
    Owned* owned = nullptr;  // from the standard heap, like the region table
    std::size_t nr_owned = 0, owned_capacity = 0;

    // Zero turns the low-memory warning off.
    std::uint64_t low_memory_mb = 0;
    mal_error_hook_fn error_hook = nullptr;
    mal_error_hook_fn xmlhand_hook = nullptr;
    mal_system_allocator_fn system_allocator = nullptr;
};
Heap heap;

mem_block* block_at(std::uintptr_t a) { return reinterpret_cast<mem_block*>(a); }
std::uintptr_t end_of_block(const mem_block* b) { return addr(b) + b->size; }
void* pointer(std::uintptr_t a) { return reinterpret_cast<void*>(a); }

// Formats at most 255 characters and ends through `fatal_exit`.
[[noreturn]] void source_failure(int line, const char* format, ...)
    KEL_ALLOC_PRINTF(2, 3)
    ;
void source_failure(int line, const char* format, ...) {
    char text[256];
    va_list args;
    va_start(args, format);
    kel::platform::format_v(text, sizeof text, format, args);
    va_end(args);
    fatal_exit(kSource, line, text);
}

// The index of the first owned range that starts above a, or nr_owned.
std::size_t owned_after(std::uintptr_t a) {
    // This is a binary search. For example, with ranges starting at 100, 300 and 500 and a = 300,
    // it returns 2.
    std::size_t lo = 0, hi = heap.nr_owned;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if (heap.owned[mid].start <= a)
            lo = mid + 1;
        else
            hi = mid;
    }
    return lo;
}

// Expects a range that overlaps none already held, and keeps the table sorted by merging with
// touching neighbours. For example, {[0,100), [200,300)} plus start 100, size 100 becomes
// {[0,300)}. The table doubles from 64 entries, and a failure to grow it is fatal.
void add_owned(std::uintptr_t start, std::uint64_t size) {
    const std::uintptr_t end = start + size;
    const std::size_t i = owned_after(start);
    const bool joins_before = i > 0 && heap.owned[i - 1].end == start;
    const bool joins_after = i < heap.nr_owned && heap.owned[i].start == end;
    if (joins_before && joins_after) {
        heap.owned[i - 1].end = heap.owned[i].end;
        std::memmove(heap.owned + i, heap.owned + i + 1, (heap.nr_owned - i - 1) * sizeof(Owned));
        --heap.nr_owned;
        return;
    }
    if (joins_before) {
        heap.owned[i - 1].end = end;
        return;
    }
    if (joins_after) {
        heap.owned[i].start = start;
        return;
    }
    if (heap.nr_owned == heap.owned_capacity) {
        const std::size_t capacity = heap.owned_capacity ? heap.owned_capacity * 2 : 64;
        auto* grown = static_cast<Owned*>(std::realloc(heap.owned, capacity * sizeof(Owned)));
        if (!grown) source_failure(__LINE__, "Malloc failed for memory administration");
        heap.owned = grown;
        heap.owned_capacity = capacity;
    }
    std::memmove(heap.owned + i + 1, heap.owned + i, (heap.nr_owned - i) * sizeof(Owned));
    heap.owned[i] = {start, end};
    ++heap.nr_owned;
}

void note_owned(std::uintptr_t start, std::uint64_t size) {
    add_owned(start, size);
    // Keeps `first_owned` equal to the lowest owned range after every addition.
    if (heap.nr_owned) first_owned = {heap.owned[0].start, heap.owned[0].end};
}

// A region with room for k bytes, reserving a new one when none has.
Region& region_for(std::uint64_t k) {
    // Uses the first region with room. A new reservation takes at least `reserve_size`, and more
    // if k is larger.
    for (std::size_t i = 0; i < heap.nr_regions; ++i)
        if (heap.regions[i].remaining >= k) return heap.regions[i];
    const std::uint64_t size = heap.reserve_size > k ? heap.reserve_size : k;
    void* p = platform::vm_reserve(static_cast<std::size_t>(size));
    if (!p)
        source_failure(__LINE__, "Can't reserve virtual memory of %zu bytes, error = %lu",
                       static_cast<std::size_t>(size), platform::last_error());
    if (heap.nr_regions == heap.region_capacity) {
        const std::size_t capacity = heap.region_capacity + kRegionGrowth;
        auto* grown = static_cast<Region*>(std::realloc(heap.regions, capacity * sizeof(Region)));
        if (!grown) source_failure(__LINE__, "Malloc failed for memory administration");
        heap.regions = grown;
        heap.region_capacity = capacity;
    }
    heap.reserved_total += size;
    Region& r = heap.regions[heap.nr_regions++];
    r.next = addr(p);
    r.remaining = size;
    return r;
}

// Failures are fatal, so the returned address is never 0. With regions, the memory is committed at
// the region's next free address, and that address then moves past it.
std::uintptr_t commit(std::uint64_t k) {
    if (!heap.reserve_size) {
        void* p = platform::vm_reserve_commit(static_cast<std::size_t>(k));
        if (!p)
            source_failure(__LINE__,
                           "Can't commit virtual memory of %zu bytes on address %p, type = %lu, "
                           "error = %lu",
                           static_cast<std::size_t>(k), static_cast<void*>(nullptr),
                           kReserveAndCommit, platform::last_error());
        return addr(p);
    }
    Region& r = region_for(k);
    if (platform::vm_commit(pointer(r.next), static_cast<std::size_t>(k)) != 0)
        source_failure(__LINE__,
                       "Can't commit virtual memory of %zu bytes on address %p, type = %lu, "
                       "error = %lu",
                       static_cast<std::size_t>(k), pointer(r.next), kCommitInRegion,
                       platform::last_error());
    const std::uintptr_t start = r.next;
    r.next += k;
    r.remaining -= k;
    return start;
}

// Compares the whole megabytes left between this commit's end and the limit with the threshold.
// For example, 3.5 MB left with a threshold of 4 gives 3 and a warning.
void check_low_memory(std::uintptr_t start, std::uint64_t k) {
    if (!heap.limit || !heap.low_memory_mb) return;
    const std::uintptr_t end = start + k;
    const std::uint64_t room = heap.limit > end ? heap.limit - end : 0;
    if (room / kMegabyte >= heap.low_memory_mb) return;
    char text[160];
    platform::format(text, sizeof text,
                  "WARNING: Running low on memory (last:%p, brk:%p, size:%llu)\n",
                  pointer(heap.limit), pointer(start), static_cast<unsigned long long>(k));
    platform::log_line("malloc", text);
    // The xmlhand hook fires once and is cleared first, and `limit` is kept, so later commits are
    // checked again. The general hook instead disables further checks, and 'G' records too, by
    // zeroing `limit`.
    if (mal_error_hook_fn h = heap.xmlhand_hook) {
        heap.xmlhand_hook = nullptr;
        h();
        return;
    }
    if (heap.error_hook) heap.error_hook();
    heap.limit = 0;
}

// The trace's view of a commit: a marker and a gap record where it does not follow the last
// one, and the heap growth.
void record_commit(std::uintptr_t start, std::uint64_t k) {
    if (start != heap.prev_end) {
        kel_marker("memCommit %p prev_memCommit %p", pointer(start), pointer(heap.prev_end));
        if (kel_trace_level > 0 && heap.limit &&
            (heap.last_gap_from != heap.prev_end || heap.last_gap_to != start)) {
            kel_emit(kel_record_format('G'), pointer(heap.prev_end), pointer(start));
            heap.last_gap_from = heap.prev_end;
            heap.last_gap_to = start;
        }
    }
    heap.prev_end = start + k;
    if (kel_trace_level > 0 && start != heap.last_growth) {
        kel_emit(kel_record_format('S'), pointer(start), static_cast<unsigned>(k));
        heap.last_growth = start;
    }
}

// The current block's remaining part becomes a free entry; the group has no current block after.
void retire_current(m_group* g) {
    if (g->free_base) make_free_remnant(g, g->free_base, g->free_base_size);
    g->free_base = 0;
    g->free_base_size = 0;
}

// Pushing the block at the front makes `g->blocks` the newest block, which `extend_in_place` and
// `carve` grow.
void start_block(m_group* g, std::uintptr_t at, std::uint64_t size) {
    mem_block* b = block_at(at);
    b->size = size;
    b->next = g->blocks;
    g->blocks = b;
    g->free_base = at + kBlockHeader;
    g->free_base_size = size - kBlockHeader;
}

// Callers first make sure `free_base_size` is at least `size`.
std::uintptr_t hand_out(m_group* g, std::uint64_t size) {
    const std::uintptr_t p = g->free_base;
    g->free_base += size;
    g->free_base_size -= size;
    return p;
}

// Grows the newest block over a free piece that follows it, when that gives enough room.
bool extend_in_place(m_group* g, std::uint64_t size) {
    // The free list is address-ordered, so the walk stops at the first piece at or past the
    // block's end. That piece must start exactly there.
    if (!g->blocks || !g->free_base) return false;
    const std::uintptr_t end = g->free_base + g->free_base_size;
    mem_block** link = &heap.free_list;
    while (*link && addr(*link) < end) link = &(*link)->next;
    mem_block* piece = *link;
    if (!piece || addr(piece) != end || g->free_base_size + piece->size < size) return false;
    // The shortfall is rounded down to a whole kilobyte and one kilobyte is added. For example,
    // 300 bytes left and 2000 wanted gives 1024 + 1024 = 2048. A piece that would have less than
    // 1024 bytes left over is taken whole.
    std::uint64_t take = ((size - g->free_base_size) & ~std::uint64_t{1023}) + 1024;
    if (piece->size < take + 1024) take = piece->size;
    if (take < piece->size) {
        mem_block* rest = block_at(addr(piece) + take);
        rest->size = piece->size - take;
        rest->next = piece->next;
        *link = rest;
    } else {
        *link = piece->next;
    }
    heap.free_total -= take;
    g->blocks->size += take;
    g->free_base_size += take;
    return true;
}

// The first global free piece of at least size bytes becomes the group's newest block.
bool take_free_piece(m_group* g, std::uint64_t size) {
    // First fit by size, walking the list in address order. The remainder is split off only if it
    // is at least 1024 bytes.
    mem_block** link = &heap.free_list;
    while (*link && (*link)->size < size) link = &(*link)->next;
    mem_block* piece = *link;
    if (!piece) return false;
    *link = piece->next;
    heap.free_total -= piece->size;
    std::uint64_t keep = piece->size;
    if (keep >= size + 1024) {
        give_back(addr(piece) + size, keep - size);
        keep = size;
    }
    // The old current block's remainder becomes a free entry before the piece becomes the current
    // block.
    retire_current(g);
    start_block(g, addr(piece), keep);
    return true;
}

}  // namespace

// Reads leading decimal digits as kilobytes and stops at the first non-digit, so "64k" gives
// 65536. Empty text, or text not starting with a digit, gives 0.
std::uint64_t kb_setting(const char* text) {
    std::uint64_t kb = 0;
    for (const char* p = text; *p >= '0' && *p <= '9'; ++p) {
        kb = kb * 10 + static_cast<std::uint64_t>(*p - '0');
        if (kb >= kLargestKb) return kLargestBytes;
    }
    return kb * 1024;
}

// Rounds a kilobyte setting up to the granularity. For example, "100" with 65536 gives 102400
// bytes, which becomes 131072. A missing or zero setting gives the granularity itself.
std::uint64_t page_size_for(const char* text, std::uint64_t granularity) {
    const std::uint64_t bytes = text ? kb_setting(text) : 0;
    if (bytes == 0) return granularity;
    const std::uint64_t below = bytes / granularity * granularity;
    // Past the largest multiple of the granularity, rounding up would wrap.
    if (below == bytes || below > ~std::uint64_t{0} - granularity) return below;
    return below + granularity;
}

std::uintptr_t own_sbrk(std::uint64_t* size) {
    if (!size || *size == 0)
        fatal_end(kSource, __LINE__, "mal_own_sbrk called with parameter '0' or NULL");
    // The page size is decided once, at the first call.
    if (!heap.page_size)
        heap.page_size =
            page_size_for(std::getenv("VORN_ALLOC_PAGE_SIZE"), platform::allocation_granularity());
    const std::uint64_t n = *size;
    const std::uint64_t page = heap.page_size;
    // Rounds n up to a whole page unless that would overflow. For example, 40000 with 65536-byte
    // pages commits 65536.
    const std::uint64_t k = n > ~std::uint64_t{0} - (page - 1) ? n : (n + page - 1) / page * page;
    const std::uintptr_t start = commit(k);

    if (!heap.committed) {
        heap.committed = true;
        platform::VmStatus vm;
        // The limit is estimated once, from the memory available at the first commit.
        if (platform::vm_status(vm) == 0) heap.limit = start + vm.available + k;
    }
    // Recorded as owned before `give_back` writes a free header into its tail.
    note_owned(start, k);
    // An excess over 16 bytes is returned to the global free list. A smaller one stays with the
    // caller, which then learns the full committed size through `*size`.
    if (k - n > 16)
        give_back(start + n, k - n);
    else
        *size = k;
    record_commit(start, k);
    check_low_memory(start, k);
    return start;
}

// Tries, in order, the current block, extending the newest block, a global free piece, and fresh
// memory. A size with the top bit set is fatal.
std::uintptr_t carve(m_group* g, std::uint64_t size) {
    if (static_cast<std::int64_t>(size) < 0)
        fatal_end(kSource, __LINE__, "Negative memory allocation");
    if (g->free_base_size >= size) return hand_out(g, size);
    if (extend_in_place(g, size)) return hand_out(g, size);

    std::uint64_t want = g->block_size;
    // When the group's block size cannot hold the request plus a header, that total is rounded
    // down to a kilobyte and one kilobyte is added. For example, 40016 gives 40960.
    if (want < size + kBlockHeader) want = ((size + kBlockHeader) & ~std::uint64_t{1023}) + 1024;
    if (take_free_piece(g, want)) return hand_out(g, size);

    std::uintptr_t fresh;
    if (heap.system_allocator) {
        fresh = addr(heap.system_allocator(static_cast<std::size_t>(want)));
        // Only the system allocator can fail here, giving 0; `own_sbrk` failures are fatal.
        if (!fresh) return 0;
        note_owned(fresh, want);
    } else {
        fresh = own_sbrk(&want);
    }
    // Fresh memory that starts where the current block ends extends that block rather than
    // starting a new one.
    if (g->blocks && g->free_base && fresh == g->free_base + g->free_base_size) {
        g->blocks->size += want;
        g->free_base_size += want;
    } else {
        retire_current(g);
        start_block(g, fresh, want);
    }
    heap.obtained += want;
    if (heap.obtained > heap.obtained_peak) heap.obtained_peak = heap.obtained;
    return hand_out(g, size);
}

// Keeps the list address-ordered and merges the new piece with the pieces just before and just
// after it, so no two listed pieces touch.
void give_back(std::uintptr_t start, std::uint64_t size) {
    heap.free_total += size;
    mem_block** link = &heap.free_list;
    mem_block* before = nullptr;
    while (*link && addr(*link) < start) {
        before = *link;
        link = &(*link)->next;
    }
    mem_block* piece;
    if (before && end_of_block(before) == start) {
        before->size += size;
        piece = before;
    } else {
        piece = block_at(start);
        piece->size = size;
        piece->next = *link;
        *link = piece;
    }
    if (mem_block* after = piece->next; after && end_of_block(piece) == addr(after)) {
        piece->size += after->size;
        piece->next = after->next;
    }
}

// Whole blocks go back, including the current block's unused part. Callers then call
// `free_list_forget` so the group's free entries, which lie in these blocks, are dropped.
void give_blocks_back(m_group* g) {
    mem_block* b = g->blocks;
    g->blocks = nullptr;
    while (b) {
        mem_block* next = b->next;
        give_back(addr(b), b->size);
        b = next;
    }
    g->free_base = 0;
    g->free_base_size = 0;
}

void note_first_vm() {
    if (heap.first_vm_known) return;
    heap.first_vm_known = true;
    heap.first_vm = platform::vm_in_use();
}

OwnedRange first_owned;

// True only when the whole range lies inside one owned range. Comparing against `end - start`
// avoids computing `start + size`.
bool owns_searched(std::uintptr_t start, std::uint64_t size) {
    const std::size_t i = owned_after(start);
    return i > 0 && start < heap.owned[i - 1].end && size <= heap.owned[i - 1].end - start;
}

mem_block* global_free_list() { return heap.free_list; }
std::uint64_t global_free_total() { return heap.free_total; }

HeapFigures heap_figures() {
    return {heap.obtained,       heap.obtained_peak, heap.first_vm,   heap.page_size,
            heap.reserve_size,   heap.regions,       heap.nr_regions, heap.region_capacity,
            heap.reserved_total, heap.prev_end,      heap.limit};
}

void set_low_memory_threshold(std::uint64_t megabytes) { heap.low_memory_mb = megabytes; }

}  // namespace kel::mal

using namespace kel::mal;

extern "C" {

// An argument of -1 reads the environment, then the stored setting, and otherwise uses 128 MiB.
// The result is rounded down to the granularity, so a value below it becomes 0 and turns regions
// off.
size_t set_alloc_reserve_mem_size(size_t size) {
    const kel::platform::SerialGuard serial_guard;
    std::uint64_t bytes = size;
    if (size == static_cast<size_t>(-1)) {
        char stored[32];
        const char* text = std::getenv("VORN_ALLOC_RESERVE_MEM");
        if (!text &&
            kel::platform::stored_setting("VORN_ALLOC_RESERVE_MEM", stored, sizeof stored) == 0)
            text = stored;
        bytes = text ? kb_setting(text) : kDefaultReserve;
    }
    const std::uint64_t unit = kel::platform::allocation_granularity();
    heap.reserve_size = bytes / unit * unit;
    return static_cast<size_t>(heap.reserve_size);
}

// Only the uncommitted tails of regions are released; committed memory stays in use. A failed
// release is logged and skipped, leaving `reserved_total` including it. The next commit with a
// reserve size reserves a new region.
void free_alloc_reserved_mem_blocks(void) {
    const kel::platform::SerialGuard serial_guard;
    for (std::size_t i = 0; i < heap.nr_regions; ++i) {
        const Region& r = heap.regions[i];
        if (!r.remaining) continue;
        if (kel::platform::vm_release(pointer(r.next), static_cast<std::size_t>(r.remaining)) !=
            0) {
            char text[160];
            kel::platform::format(text, sizeof text,
                          "Can't release virtual memory on %p of %zu bytes, error = %lu",
                          pointer(r.next), static_cast<std::size_t>(r.remaining),
                          kel::platform::last_error());
            kel::platform::fatal_log(kSource, __LINE__, text);
            continue;
        }
        heap.reserved_total -= r.remaining;
    }
    std::free(heap.regions);
    heap.regions = nullptr;
    heap.nr_regions = heap.region_capacity = 0;
}

// When a source is set, `carve` takes fresh blocks from it instead of committing pages.
void mal_set_system_allocator(mal_system_allocator_fn source) { heap.system_allocator = source; }

// Returns the hook it replaces, as does the xmlhand setter below.
mal_error_hook_fn set_alloc_error_hook(mal_error_hook_fn hook) {
    const kel::platform::SerialGuard serial_guard;
    const mal_error_hook_fn before = heap.error_hook;
    heap.error_hook = hook;
    return before;
}

mal_error_hook_fn set_alloc_error_hook_xmlhand(mal_error_hook_fn hook) {
    const kel::platform::SerialGuard serial_guard;
    const mal_error_hook_fn before = heap.xmlhand_hook;
    heap.xmlhand_hook = hook;
    return before;
}

}  // extern "C"
