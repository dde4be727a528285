// Consistency checks over every group, its lists and statistics, and the global free memory.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <set>
#include <vector>

#include "alloc/mal_internal.h"
#include "platform/platform.h"

namespace kel::mal {
namespace {

// Bounds every list walk, so a list that loops through damaged links is reported instead of being
// walked for ever.
constexpr std::size_t kWalkLimit = std::size_t{1} << 24;

struct Range {
    std::uintptr_t start, end;
    const m_group* owner;  // null for a global free piece
};

// Each failure's text is written here over the last one, so the text returned holds only until the
// next failure.
char fault[512];

const char* fail(const char* format, ...) {
    va_list args;
    va_start(args, format);
    kel::platform::format_v(fault, sizeof fault, format, args);
    va_end(args);
    return fault;
}

// Sorted ranges: the first pair that overlaps, or null.
const Range* first_overlap(std::vector<Range>& ranges) {
    // Once sorted by start in place, each range is compared only with the one just before it. The
    // first range that begins before that one's end is returned.
    std::sort(ranges.begin(), ranges.end(),
              [](const Range& a, const Range& b) { return a.start < b.start; });
    for (std::size_t i = 1; i < ranges.size(); ++i)
        if (ranges[i].start < ranges[i - 1].end) return &ranges[i];
    return nullptr;
}

// True when the range lies in one block's payload, after the block's own header.
bool inside_a_block(const m_group* g, std::uintptr_t start, std::uintptr_t end) {
    for (const mem_block* b = g->blocks; b; b = b->next)
        if (start >= addr(b) + sizeof(mem_block) && end <= addr(b) + b->size) return true;
    return false;
}

// Checks one group in turn: its colours, the block list, free_base and the string pool, then the
// used list against the statistics. Then come the free list's links, class order and heads, and
// last the alignment, containment and overlap of all it holds. The first failure's text is
// returned, else null, and block ranges are added to blocks.
const char* check_group(const m_group* g, std::vector<Range>& blocks) {
    const unsigned id = g->id;
    if (g->nr_colors < 1 || g->nr_colors > 16 || !g->colors || !g->colors->stats)
        return fail("group %u: %u colours or no colour statistics", id, g->nr_colors);

    std::size_t n_blocks = 0;
    std::uint64_t total = 0;
    for (const mem_block* b = g->blocks; b; b = b->next) {
        if (++n_blocks > kWalkLimit) return fail("group %u: block list loops", id);
        if (b->size <= sizeof(mem_block))
            return fail("group %u: block of %llu bytes", id,
                        static_cast<unsigned long long>(b->size));
        blocks.push_back({addr(b), addr(b) + b->size, g});
        total += b->size;
    }
    // free_base must lie in the first block of the list and run exactly to its end.
    if (g->free_base) {
        if (!g->blocks || g->free_base < addr(g->blocks) + sizeof(mem_block) ||
            g->free_base + g->free_base_size != addr(g->blocks) + g->blocks->size)
            return fail("group %u: free_base is not the end of the newest block", id);
    } else if (g->free_base_size) {
        return fail("group %u: free_base size without free_base", id);
    }
    if (g->strpool_size && !inside_a_block(g, g->strpool, g->strpool + g->strpool_size))
        return fail("group %u: string pool outside the group's blocks", id);

    std::vector<Range> entries;
    std::vector<std::uint64_t> bytes(g->nr_colors, 0);
    std::vector<std::uint32_t> count(g->nr_colors, 0);
    const m_entry* prev = nullptr;
    for (const m_entry* e = g->used_list; e; prev = e, e = e->next) {
        if (entries.size() > kWalkLimit) return fail("group %u: used list loops", id);
        if (e->prev != prev)
            return fail("group %u: used entry %p has a wrong prev", id,
                        static_cast<const void*>(e));
        // A used entry carries its group's id in the id bits.
        if (entry_id(e) != (id & kIdBits))
            return fail("group %u: used entry %p carries id %u", id, static_cast<const void*>(e),
                        entry_id(e));
        const auto c = static_cast<std::uint32_t>(entry_color(e));
        if (c >= g->nr_colors) return fail("group %u: used entry with colour %u", id, c);
        bytes[c] += e->size;
        ++count[c];
        entries.push_back({addr(e), end_of(e), g});
    }

    prev = nullptr;
    int heads_seen = 0;  // heads 0..heads_seen-1 have been matched
    std::size_t n_free = 0;
    for (const m_entry* e = g->free_heads[0]; e; prev = e, e = e->next) {
        if (++n_free > kWalkLimit) return fail("group %u: free list loops", id);
        if (e->prev != prev)
            return fail("group %u: free entry %p has a wrong prev", id,
                        static_cast<const void*>(e));
        if (entry_id(e) != kFreedId)
            return fail("group %u: free entry %p carries id %u", id, static_cast<const void*>(e),
                        entry_id(e));
        const int c = size_class(e->size);
        if (prev && c < size_class(prev->size))
            return fail("group %u: free list out of class order at %p", id,
                        static_cast<const void*>(e));
        // When the first entry of class c comes, every head not yet matched up to c must point at
        // it, since an empty class's head points at the next class's first entry. Example: with
        // classes 1, 1, 3 in list order, the first entry must be heads 0 and 1, and the third
        // heads 2 and 3.
        for (; heads_seen <= c; ++heads_seen)
            if (g->free_heads[heads_seen] != e)
                return fail("group %u: head %d does not point at the first entry of its class", id,
                            heads_seen);
        entries.push_back({addr(e), end_of(e), g});
    }
    // Heads of classes after the last entry must be null.
    for (; heads_seen < 4; ++heads_seen)
        if (g->free_heads[heads_seen])
            return fail("group %u: head %d points past the list", id, heads_seen);
    if (g->free_tail != prev) return fail("group %u: tail is not the last free entry", id);
    if (const char* why = free_list_check(g)) return fail("group %u: %s", id, why);

    for (const Range& r : entries) {
        // Every entry is 8-aligned, a multiple of 8 long and at least a header long.
        if ((r.start & 7) || ((r.end - r.start) & 7) || r.end - r.start < state.header)
            return fail("group %u: entry %p of %llu bytes", id, reinterpret_cast<void*>(r.start),
                        static_cast<unsigned long long>(r.end - r.start));
        if (!inside_a_block(g, r.start, r.end))
            return fail("group %u: entry %p outside the group's blocks", id,
                        reinterpret_cast<void*>(r.start));
    }
    // free_base and the string pool are added after the containment test, so they are checked only
    // for overlap.
    if (g->free_base) entries.push_back({g->free_base, g->free_base + g->free_base_size, g});
    if (g->strpool_size) entries.push_back({g->strpool, g->strpool + g->strpool_size, g});
    if (const Range* r = first_overlap(entries))
        return fail("group %u: entries, free_base or string pool overlap at %p", id,
                    reinterpret_cast<void*>(r->start));

    for (std::uint32_t c = 0; c < g->nr_colors; ++c) {
        const m_color_stats& s = g->colors->stats[c];
        // For every colour, the statistics must agree with a count of the used list.
        if (s.in_use != count[c] || s.with_free != bytes[c])
            return fail(
                "group %u colour %u: statistics say %u entries, %llu bytes; the used list "
                "holds %u, %llu",
                id, c, s.in_use, static_cast<unsigned long long>(s.with_free), count[c],
                static_cast<unsigned long long>(bytes[c]));
        if (s.peak < s.with_free + s.without_free)
            return fail("group %u colour %u: peak below the bytes held", id, c);
    }

    // A nonzero bytes_in_use is a cached figure: the group's block bytes, block headers included,
    // less every free entry and the unused end at free_base.
    if (g->bytes_in_use) {
        std::uint64_t free = g->free_base_size;
        for (const m_entry* e = g->free_heads[0]; e; e = e->next) free += e->size;
        if (g->bytes_in_use != total - free)
            return fail("group %u: cached bytes in use %llu, worked out %llu", id,
                        static_cast<unsigned long long>(g->bytes_in_use),
                        static_cast<unsigned long long>(total - free));
    }
    return nullptr;
}

}  // namespace
}  // namespace kel::mal

using namespace kel::mal;

// Null when everything holds, else the text of the first failure found. In each of the id table's
// 256 buckets, a group's id must have the bucket as its low byte, lie between 2 and kMaxAutoId and
// appear only once.
extern "C" const char* mal_check_invariants(void) {
    const kel::platform::SerialGuard serial_guard;
    std::vector<Range> blocks;
    std::vector<const m_group*> groups = {&base_group, &group_zero};
    std::set<unsigned> ids;
    m_group* const* table = id_table();
    for (unsigned b = 0; b < 256; ++b) {
        std::size_t n = 0;
        for (const m_group* g = table[b]; g; g = g->next) {
            if (++n > kWalkLimit) return fail("bucket %u loops", b);
            if ((g->id & 255) != b || g->id < 2 || g->id > kMaxAutoId)
                return fail("id %u in bucket %u", g->id, b);
            if (!ids.insert(g->id).second) return fail("id %u reserved twice", g->id);
            groups.push_back(g);
        }
    }
    // A released group record must not be among the reserved ones. The last-group cache must name
    // a checked group, and a null cache fails too.
    for (const m_group* g = free_groups(); g; g = g->next)
        if (std::find(groups.begin(), groups.end(), g) != groups.end())
            return fail("released group record of id %u is still in use", g->id);
    if (std::find(groups.begin(), groups.end(), last_group()) == groups.end())
        return fail("the last-group cache names a group that is not reserved");
    if (location_stack_top() < 0 || location_stack_top() >= kStackSlots)
        return fail("location stack top %d", location_stack_top());

    // The blocks of all groups are gathered here and checked below for overlap with the global
    // free pieces.
    for (const m_group* g : groups)
        if (const char* f = check_group(g, blocks)) return f;

    std::uint64_t free_total = 0;
    std::size_t n = 0;
    for (const mem_block* p = global_free_list(); p; p = p->next) {
        if (++n > kWalkLimit) return fail("global free memory loops");
        if (p->size < sizeof(mem_block))
            return fail("global free piece of %llu bytes",
                        static_cast<unsigned long long>(p->size));
        // Pieces must come in ascending address order with a gap between each two; touching pieces
        // count as not merged.
        if (p->next && addr(p) + p->size >= addr(p->next))
            return fail("global free pieces %p and %p out of order or not merged",
                        static_cast<const void*>(p), static_cast<const void*>(p->next));
        free_total += p->size;
        blocks.push_back({addr(p), addr(p) + p->size, nullptr});
    }
    // The pieces' sum must equal the recorded global total.
    if (free_total != global_free_total())
        return fail("global free total %llu, pieces hold %llu",
                    static_cast<unsigned long long>(global_free_total()),
                    static_cast<unsigned long long>(free_total));
    if (const Range* r = first_overlap(blocks))
        return fail("memory at %p belongs to two blocks or free pieces",
                    reinterpret_cast<void*>(r->start));
    return nullptr;
}
