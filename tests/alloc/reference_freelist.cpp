// The free list as a plain model: the search walks the list entry by entry and the collection
// gathers and sorts every free entry, word for word as the rules read. Built into a second copy
// of the allocator that the differential test runs against the real one.
#include <algorithm>

#include "alloc/mal_internal.h"

namespace kel::mal {
namespace {
constexpr int kMemoryColoringColor = 2;
}  // namespace

// The best-fitting free entry for an entry of size need, by the walk of the size classes.
Found search(m_group* g, std::uint32_t need, std::uint64_t limit) {
    const int c = size_class(need);
    m_entry* const stop = c < 3 ? g->free_heads[c + 1] : nullptr;
    m_entry* best = nullptr;
    std::uint32_t best_size = kNoBest;
    std::uint64_t seen = 0;
    for (m_entry* m = g->free_heads[c]; m; m = m->next) {
        seen += m->size;
        if (m->size >= need && m->size < best_size) {
            best = m;
            best_size = m->size;
            if (m->size <= std::uint64_t{need} + 16) return {best, false};
        }
        if (m == stop) return {best, false};
    }
    return {best, seen > limit};
}

void free_list_push(m_group* g, m_entry* e) {
    const int c = size_class(e->size);
    m_entry* const at = g->free_heads[c];
    if (at) {
        e->next = at;
        e->prev = at->prev;
        if (at->prev) at->prev->next = e;
        at->prev = e;
    } else {
        e->next = nullptr;
        e->prev = g->free_tail;
        if (g->free_tail) g->free_tail->next = e;
        g->free_tail = e;
    }
    // Lower heads that pointed at the same entry had empty classes: e is now their first.
    for (int i = c; i >= 0 && g->free_heads[i] == at; --i) g->free_heads[i] = e;
}

void free_list_unlink(m_group* g, m_entry* e) {
    if (e->prev) e->prev->next = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        g->free_tail = e->prev;
    for (m_entry*& h : g->free_heads)
        if (h == e) h = e->next;
}

void free_entry_grow(m_group* g, m_entry* h, std::uint32_t added) {
    // The list must stay ordered by class: a head that grows into the next class moves there.
    const int old_class = size_class(h->size);
    h->size += added;
    if (size_class(h->size) == old_class) return;
    free_list_unlink(g, h);
    free_list_push(g, h);
}

void free_list_forget(m_group*) {}

const char* free_list_check(const m_group*) { return nullptr; }

int collect(m_group* g) {
    if (g->insertions <= static_cast<std::uint16_t>(g->collect_threshold)) return 0;
    g->insertions = 0;

    m_entry* on_stack[kCollectStackEntries];
    m_entry** table = on_stack;
    std::size_t capacity = kCollectStackEntries;
    std::size_t n = 0;
    m_entry* rest = g->free_heads[0];
    for (; rest && n < capacity; rest = rest->next) on_stack[n++] = rest;
    bool table_in_group = false;
    if (rest) {
        for (; rest; rest = rest->next) ++n;
        // The table's own allocation can add one free entry (a block's remnant) to group zero.
        capacity = n + 2;
        table = static_cast<m_entry**>(
            allocate(&group_zero, static_cast<long>(capacity * sizeof(m_entry*)), MAL_WITH_FREE,
                     kMemoryColoringColor, own_location, nullptr));
        if (!table) return 0;
        table_in_group = g == &group_zero;
        n = 0;
        for (m_entry* e = g->free_heads[0]; e && n < capacity; e = e->next) table[n++] = e;
    }
    const bool all_gathered = n < capacity || !g->free_tail || table[n - 1] == g->free_tail;
    bool changed = false;
    if (all_gathered) {
        std::sort(table, table + n,
                  [](const m_entry* a, const m_entry* b) { return addr(a) < addr(b); });
        // Walking down, each class list is built front first: ascending addresses.
        m_entry* first[4] = {};
        m_entry* last[4] = {};
        auto keep = [&](m_entry* k) {
            const int c = size_class(k->size);
            k->prev = nullptr;
            k->next = first[c];
            if (first[c])
                first[c]->prev = k;
            else
                last[c] = k;
            first[c] = k;
        };
        m_entry* kept = nullptr;
        for (std::size_t i = n; i-- > 0;) {
            m_entry* e = table[i];
            if (end_of(e) == g->free_base) {
                g->free_base = addr(e);
                g->free_base_size += e->size;
                changed = true;
                continue;
            }
            if (kept && end_of(e) == addr(kept) &&
                fits_entry(std::uint64_t{e->size} + kept->size)) {
                e->size += kept->size;
                kept = e;
                changed = true;
                continue;
            }
            if (kept) keep(kept);
            kept = e;
        }
        if (kept) keep(kept);

        m_entry* following = nullptr;
        g->free_tail = nullptr;
        for (int c = 3; c >= 0; --c) {
            if (first[c]) {
                last[c]->next = following;
                if (following) following->prev = last[c];
                if (!g->free_tail) g->free_tail = last[c];
                following = first[c];
            }
            g->free_heads[c] = following;
        }
        g->bytes_in_use = 0;
    }
    if (table != on_stack) release(table, own_location);
    return changed || table_in_group ? 1 : 0;
}

}  // namespace kel::mal
