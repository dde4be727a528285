// The free list of a group: the search for a fitting entry, insertion and removal, and the
// garbage collection that merges neighbours and sorts the list by address.
//
// The list itself is the record of truth (reports and checks walk it). Entries of the last size
// class (80 bytes and more), where long walks happen, are also kept in an index per group: a list
// per exact size up to kLastBinSize in list order, a bitmap of the sizes present, and one list for
// larger entries. Each indexed entry carries a label that orders it within the class as the list
// does (an entry is always put at the front of its class, so each new label is the smallest
// yet), so the index finds the very entry the walk would: the first of the sizes within 16 bytes
// of the request in list order, else the first of the smallest larger size. The index lives in
// the payload of the free entries (a class 3 entry has at least 40 bytes of it), and in a table
// of its own per group, allocated from the standard heap; without one the walk does the work.
//
// The collection's result depends only on the set of free entries and free_base, not on the
// list's order. So the index also keeps the address order the last collection left, and a log
// of what was put on, taken off or grown since; the next collection walks only the changed
// entries, their touching neighbours and the entry ending at free_base, and puts what it keeps
// at its place in address order. Labels of collected entries are their addresses; an entry put
// on the list since has a negative label naming its log slot. A log that overflows, or a list
// longer than the stack table, is collected from scratch as before.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>

#include "alloc/mal_internal.h"

namespace kel::mal {
namespace {

constexpr int kMemoryColoringColor = 2;
constexpr std::uint32_t kFirstBinSize = 80;  // the start of class 3
constexpr std::uint32_t kBins = 512;
constexpr std::uint32_t kLastBinSize = kFirstBinSize + 8 * (kBins - 1);
constexpr std::uint32_t kWords = kBins / 64;

// In the payload of an indexed entry.
struct Node {
    m_entry* next;  // the next entry of the same size (or of the large list), in list order
    m_entry* prev;
    std::int64_t label;
};

// Changes to the list since the last collection, as addresses with the kind in the low bits.
constexpr std::size_t kLogSize = 256;
enum : std::uintptr_t { kPushed = 0, kUnlinked = 1, kGrown = 2, kKindBits = 7 };
// What each kind of change does to the count of entries at its address.
constexpr long kNet[kKindBits + 1] = {1, -1, 0, 0, 0, 0, 0, 0};
constexpr std::uintptr_t kCleared = 0;  // a slot whose push was taken back

struct Index {
    m_entry* bins[kBins];  // the first free entry of each size
    std::uint64_t bits[kWords];
    m_entry* large;       // entries above kLastBinSize
    std::int64_t front;   // the label of the front of the class: the next one is smaller
    std::uint64_t bytes;  // the sizes of all entries of the class
    // The free entries in address order as the last collection left them (standard heap), and
    // what happened to the list since; valid while ordered.
    m_entry** sorted;
    std::size_t nr_sorted;
    std::size_t sorted_capacity;
    m_entry** spare;  // where the next order is made
    std::size_t spare_capacity;
    bool ordered;
    std::size_t nr_log;
    std::uintptr_t log[kLogSize];
};

// Slots of the groups' indexes (slot 0: none). Plain storage, ready before any constructor runs:
// the allocator may be called from other static initialisers.
Index** indexes = nullptr;
std::uint32_t nr_slots = 0;

// if_true when c, else if_false: told that c is random, the compiler makes it a conditional
// move instead of a branch that would mispredict.
m_entry* choose(bool c, m_entry* if_true, m_entry* if_false) {
    return __builtin_expect_with_probability(c, 1, 0.5) ? if_true : if_false;
}

// Where each class starts, and the end of the last: the top of 32 bits (0 wraps round). Class 0
// is taken to start at 8, below every entry, so that the blank entry (size 0) is of no class.
constexpr std::uint32_t kClassStart[5] = {8, 48, 64, 80, 0};

// Class 3, the indexed one.
bool in_last_class(std::uint32_t size) { return size >= kFirstBinSize; }
Node* node(const m_entry* e) { return reinterpret_cast<Node*>(addr(e) + state.header); }
// Whether a size list is empty or an entry is its first or last is as random as the sizes
// freed: the links of a missing neighbour are written to this node instead of being tested for,
// and its label, after every real one, is read for a missing entry. Only links are written.
Node sink{nullptr, nullptr, INT64_MAX};
Node* node_or_sink(const m_entry* e) {
    const std::uintptr_t a = addr(e);
    const std::uintptr_t with_header = a + state.header;
    return reinterpret_cast<Node*>(__builtin_expect_with_probability(a != 0, 1, 0.5) ? with_header
                                                                                     : addr(&sink));
}
// Where an entry goes back into the list, the places below it looked at without a branch.
constexpr std::size_t kNearPlaces = 2;

// Put in the places of an address order whose entries went, so that every place can be read.
m_entry blank_entry{};
std::uint32_t bin_of(std::uint32_t size) { return (size - kFirstBinSize) >> 3; }
Index* index_of(const m_group* g) { return g->free_index ? indexes[g->free_index] : nullptr; }

// A free slot for an index, the table grown when full; 0 when no memory is had.
std::uint32_t free_slot() {
    for (std::uint32_t i = 1; i < nr_slots; ++i)
        if (!indexes[i]) return i;
    const std::uint32_t grown = nr_slots ? nr_slots * 2 : 16;
    auto* table = static_cast<Index**>(std::realloc(indexes, grown * sizeof(Index*)));
    if (!table) return 0;
    for (std::uint32_t i = nr_slots; i < grown; ++i) table[i] = nullptr;
    indexes = table;
    const std::uint32_t slot = nr_slots ? nr_slots : 1;
    nr_slots = grown;
    return slot;
}

// The head of the list for entries of this size; a bin's bit is set, since an entry is about to
// go in.
m_entry** marked_head(Index* ix, std::uint32_t size) {
    if (size > kLastBinSize) return &ix->large;
    const std::uint32_t b = bin_of(size);
    ix->bits[b >> 6] |= std::uint64_t{1} << (b & 63);
    return &ix->bins[b];
}

// Links e in at the front of its size's list with the given label.
void index_link(Index* ix, m_entry* e, std::int64_t label) {
    Node* n = node(e);
    n->label = label;
    n->prev = nullptr;
    m_entry** const head = marked_head(ix, e->size);
    n->next = *head;
    node_or_sink(*head)->prev = e;
    *head = e;
    ix->bytes += e->size;
}

// While the log is kept, an entry put on the list takes the label of its slot in the log, so
// that taking it off again before the next collection just clears that slot.
void index_push(Index* ix, m_entry* e) {
    const auto slot = static_cast<std::int64_t>(ix->nr_log);
    ix->front = ix->ordered && ix->nr_log < kLogSize ? -slot - 1 : ix->front - 1;
    index_link(ix, e, ix->front);
}

// The log slot of e's being put on the list since the last collection, or null.
std::uintptr_t* pushed_slot(Index* ix, const m_entry* e) {
    const std::int64_t label = node(e)->label;
    if (!ix->ordered || label >= 0) return nullptr;
    const auto slot = static_cast<std::uint64_t>(-(label + 1));
    if (slot >= ix->nr_log || ix->log[slot] != (addr(e) | kPushed)) return nullptr;
    return &ix->log[slot];
}

// Links e into its size's list at the place of its label. A size's list is short and where e
// goes in it random: the first three places are told apart by conditional moves, each missing
// entry read as the sink, whose label is after every real one.
void index_insert(Index* ix, m_entry* e, std::int64_t label) {
    m_entry** const head = marked_head(ix, e->size);
    m_entry* const a0 = *head;
    const Node* const n0 = node_or_sink(a0);
    m_entry* const a1 = n0->next;
    const Node* const n1 = node_or_sink(a1);
    m_entry* const a2 = n1->next;
    m_entry* before = choose(n0->label < label, a0, nullptr);
    before = choose(n1->label < label, a1, before);
    if (node_or_sink(a2)->label < label) [[unlikely]] {
        before = a2;
        for (m_entry* at = node(a2)->next; at && node(at)->label < label; at = node(at)->next)
            before = at;
    }
    m_entry** const link = before ? &node(before)->next : head;
    Node* const n = node(e);
    n->label = label;
    n->prev = before;
    n->next = *link;
    node_or_sink(*link)->prev = e;
    *link = e;
    ix->bytes += e->size;
}

void note(Index* ix, const m_entry* e, std::uintptr_t kind) {
    if (!ix->ordered) return;
    if (ix->nr_log == kLogSize) {
        ix->ordered = false;
        return;
    }
    ix->log[ix->nr_log++] = addr(e) | kind;
}

void index_remove(Index* ix, m_entry* e) {
    const Node* n = node(e);
    node_or_sink(n->next)->prev = n->prev;
    if (e->size <= kLastBinSize) {
        const std::uint32_t b = bin_of(e->size);
        m_entry** const link = n->prev ? &node(n->prev)->next : &ix->bins[b];
        *link = n->next;
        const std::uint64_t emptied = ix->bins[b] == nullptr;
        ix->bits[b >> 6] &= ~(emptied << (b & 63));
    } else {
        m_entry** const link = n->prev ? &node(n->prev)->next : &ix->large;
        *link = n->next;
    }
    ix->bytes -= e->size;
}

void index_clear(Index* ix) {
    ix->ordered = false;
    ix->nr_log = 0;
    for (std::uint32_t w = 0; w < kWords; ++w) {
        for (std::uint64_t bits = ix->bits[w]; bits; bits &= bits - 1)
            ix->bins[w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits))] = nullptr;
        ix->bits[w] = 0;
    }
    ix->large = nullptr;
    ix->front = 0;
    ix->bytes = 0;
}

// The first non-empty size list from bin b on, or kBins.
std::uint32_t next_bin(const Index* ix, std::uint32_t b) {
    if (b >= kBins) return kBins;
    std::uint32_t w = b >> 6;
    std::uint64_t bits = ix->bits[w] & (~std::uint64_t{0} << (b & 63));
    while (!bits) {
        if (++w == kWords) return kBins;
        bits = ix->bits[w];
    }
    return w * 64 + static_cast<std::uint32_t>(__builtin_ctzll(bits));
}

// Puts e at the front of class c of the list.
void list_push(m_group* g, m_entry* e, int c) {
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

// e is taken off the list. Only heads of its class and below can point at it, and how many do
// is as random as the sizes freed: every head is moved on by a conditional move instead.
void list_unlink(m_group* g, m_entry* e) {
    if (e->prev) e->prev->next = e->next;
    if (e->next)
        e->next->prev = e->prev;
    else
        g->free_tail = e->prev;
    for (m_entry*& head : g->free_heads) head = choose(head == e, e->next, head);
}

// The group's index, made from its list; null when no memory is had.
[[gnu::noinline]] Index* make_index(m_group* g) {
    const std::uint32_t slot = free_slot();
    if (!slot) return nullptr;
    auto* ix = static_cast<Index*>(std::calloc(1, sizeof(Index)));
    if (!ix) return nullptr;
    indexes[slot] = ix;
    g->free_index = slot;
    // From the back, each put at the front: the labels follow the list.
    for (m_entry* e = g->free_tail; e && in_last_class(e->size); e = e->prev) index_push(ix, e);
    return ix;
}

// The group's index, made from its list when it has none yet; null when no memory is had.
Index* index_for(m_group* g) { return g->free_index ? indexes[g->free_index] : make_index(g); }

// The walk over the list, for the small classes (short: their own class and one more entry) and
// for a group without an index.
[[gnu::noinline]] Found walk(const m_group* g, int c, std::uint32_t need, std::uint64_t limit) {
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

// The walk's answer for class 3 from the index.
Found indexed(const Index* ix, std::uint32_t need, std::uint64_t limit) {
    // The walk ends at the first entry within 16 bytes of the request.
    const std::uint64_t near = std::uint64_t{need} + 16;
    m_entry* first = nullptr;
    std::int64_t first_label = 0;
    if (near <= kLastBinSize) {
        // The three sizes within 16 bytes, without a loop. Which of them are there, and which
        // is first, is random: a missing one reads the sink's label, the first is chosen by
        // conditional moves.
        const std::uint32_t b = bin_of(need);
        m_entry* const e0 = ix->bins[b];
        m_entry* const e1 = ix->bins[b + 1];
        m_entry* const e2 = ix->bins[b + 2];
        const std::int64_t l0 = node_or_sink(e0)->label;
        const std::int64_t l1 = node_or_sink(e1)->label;
        const std::int64_t l2 = node_or_sink(e2)->label;
        const bool one = l1 < l0;
        const std::int64_t l01 = one ? l1 : l0;
        first = choose(l2 < l01, e2, choose(one, e1, e0));
    } else {
        for (std::uint64_t size = need; size <= kLastBinSize; size += 8) {
            m_entry* e = ix->bins[bin_of(static_cast<std::uint32_t>(size))];
            if (e && (!first || node(e)->label < first_label)) {
                first = e;
                first_label = node(e)->label;
            }
        }
    }
    if (near > kLastBinSize) {
        for (m_entry* e = ix->large; e; e = node(e)->next) {
            if (e->size >= need && e->size <= near && e->size < kNoBest) {
                if (!first || node(e)->label < first_label) first = e;
                break;
            }
        }
    }
    if (first) return {first, false};
    // Else it goes to the end, past every entry of the class, and keeps the first of the
    // smallest size that fits.
    const bool fragmented = ix->bytes > limit;
    if (near + 8 <= kLastBinSize) {
        const std::uint32_t b = next_bin(ix, bin_of(static_cast<std::uint32_t>(near + 8)));
        if (b < kBins) return {ix->bins[b], fragmented};
    }
    m_entry* best = nullptr;
    std::uint32_t best_size = kNoBest;
    for (m_entry* e = ix->large; e; e = node(e)->next) {
        if (e->size >= need && e->size < best_size) {
            best = e;
            best_size = e->size;
        }
    }
    return {best, fragmented};
}

// Radix sort by address, a byte of the offset from the lowest address at a time.
void radix_sort(m_entry** table, m_entry** scratch, std::size_t n) {
    std::uintptr_t low = addr(table[0]), high = low;
    for (std::size_t i = 1; i < n; ++i) {
        low = std::min(low, addr(table[i]));
        high = std::max(high, addr(table[i]));
    }
    const std::uintptr_t span = (high - low) >> 3;  // entries are 8-byte aligned
    m_entry** from = table;
    m_entry** to = scratch;
    for (unsigned shift = 0; shift == 0 || (shift < 64 && (span >> shift) != 0); shift += 8) {
        std::size_t count[257] = {};
        for (std::size_t i = 0; i < n; ++i)
            ++count[(((addr(from[i]) - low) >> 3 >> shift) & 255) + 1];
        for (int d = 0; d < 256; ++d) count[d + 1] += count[d];
        for (std::size_t i = 0; i < n; ++i)
            to[count[((addr(from[i]) - low) >> 3 >> shift) & 255]++] = from[i];
        std::swap(from, to);
    }
    if (from != table) std::copy(from, from + n, table);
}

// The list is mostly a few long ascending runs (each class as the last collection left it)
// and, in front of each, the few entries put there since, in no order. The gathering splits
// them: long runs packed at the front of the table, the entries of short runs in scratch.
constexpr std::size_t kMaxRuns = 64;
constexpr std::size_t kShortRun = 8;

struct Gathered {
    std::size_t n = 0;        // entries gathered
    std::size_t kept = 0;     // of them in long runs, at the front of the table
    std::size_t loose = 0;    // of them in scratch
    std::size_t runs = 0;     // long runs, up to kMaxRuns
    bool many_runs = false;   // more long runs than that
    m_entry* last = nullptr;  // the last entry gathered
    std::size_t bounds[kMaxRuns + 2];
};

// Gathers up to capacity entries from e on; returns the first one left.
m_entry* gather(m_entry* e, m_entry** table, m_entry** scratch, std::size_t capacity, Gathered& r) {
    std::size_t start = 0;
    auto close_run = [&] {
        if (r.kept - start < kShortRun) {
            for (std::size_t i = start; i < r.kept; ++i) scratch[r.loose++] = table[i];
            r.kept = start;
        } else if (r.runs < kMaxRuns) {
            r.bounds[r.runs++] = start;
        } else {
            r.many_runs = true;
        }
        start = r.kept;
    };
    for (; e && r.n < capacity; e = e->next, ++r.n) {
        if (r.kept > start && addr(e) <= addr(table[r.kept - 1])) close_run();
        table[r.kept++] = e;
        r.last = e;
    }
    close_run();
    return e;
}

// Merges the ascending runs [lo, mid) and [mid, hi) of from into to, without branches on the
// comparison: the order of addresses is unpredictable.
void merge_runs(m_entry* const* from, m_entry** to, std::size_t lo, std::size_t mid,
                std::size_t hi) {
    std::size_t a = lo, b = mid, out = lo;
    while (a < mid && b < hi) {
        const bool take_b = addr(from[b]) < addr(from[a]);
        to[out++] = take_b ? from[b] : from[a];
        b += take_b;
        a += !take_b;
    }
    while (a < mid) to[out++] = from[a++];
    while (b < hi) to[out++] = from[b++];
}

bool address_less(const m_entry* a, const m_entry* b) { return addr(a) < addr(b); }

// Sorts what gather left by address into the table: the loose entries sorted as one more run,
// then runs merged pairwise until one is left.
void sort_gathered(m_entry** table, m_entry** scratch, Gathered& r) {
    const std::size_t n = r.n;
    if (r.many_runs) {
        std::copy(scratch, scratch + r.loose, table + r.kept);
        return radix_sort(table, scratch, n);
    }
    if (r.loose > 32) {
        std::sort(scratch, scratch + r.loose, address_less);
    } else {
        for (std::size_t i = 1; i < r.loose; ++i) {
            m_entry* const e = scratch[i];
            std::size_t j = i;
            for (; j > 0 && addr(scratch[j - 1]) > addr(e); --j) scratch[j] = scratch[j - 1];
            scratch[j] = e;
        }
    }
    std::size_t* const bounds = r.bounds;
    std::size_t runs = r.runs;
    if (r.loose) {
        bounds[runs++] = r.kept;
        std::copy(scratch, scratch + r.loose, table + r.kept);
    }
    bounds[runs] = n;
    m_entry** from = table;
    m_entry** to = scratch;
    while (runs > 1) {
        std::size_t merged = 0;
        for (std::size_t i = 0; i < runs; i += 2) {
            const std::size_t lo = bounds[i];
            const std::size_t hi = bounds[std::min(i + 2, runs)];
            if (i + 1 < runs)
                merge_runs(from, to, lo, bounds[i + 1], hi);
            else
                std::copy(from + lo, from + hi, to + lo);
            bounds[merged++] = lo;
        }
        bounds[merged] = n;
        runs = merged;
        std::swap(from, to);
    }
    if (from != table) std::copy(from, from + n, table);
}

}  // namespace

Found search(m_group* g, std::uint32_t need, std::uint64_t limit) {
    const int c = size_class(need);
    if (c == 3) {
        if (const Index* ix = index_for(g)) return indexed(ix, need, limit);
    }
    return walk(g, c, need, limit);
}

void free_list_push(m_group* g, m_entry* e) {
    const int c = size_class(e->size);
    list_push(g, e, c);
    if (Index* ix = index_of(g)) {
        if (c == 3) index_push(ix, e);
        note(ix, e, kPushed);
    }
}

void free_list_unlink(m_group* g, m_entry* e) {
    list_unlink(g, e);
    if (Index* ix = index_of(g)) {
        if (in_last_class(e->size)) {
            index_remove(ix, e);
            if (ix->ordered && ix->nr_log < kLogSize) {
                // Whether e was put on since the last collection is random: its push is cleared
                // or its taking off logged, the slot and what goes in it chosen without a branch.
                // A collected entry's label gives a slot past every one in use.
                const std::size_t slot = std::min(
                    static_cast<std::size_t>(-(node(e)->label + 1)), ix->nr_log);
                const bool pushed =
                    (slot < ix->nr_log) & (ix->log[slot] == (addr(e) | kPushed));
                // Masks: the compiler makes a branch of a choice here.
                const std::size_t mask = std::size_t{0} - pushed;
                static_assert(kCleared == 0, "a cleared slot is masked to 0");
                ix->log[(slot & mask) | (ix->nr_log & ~mask)] = (addr(e) | kUnlinked) & ~mask;
                ix->nr_log += 1 - static_cast<std::size_t>(pushed);
                return;
            }
            if (std::uintptr_t* slot = pushed_slot(ix, e)) {
                *slot = kCleared;
                return;
            }
        }
        note(ix, e, kUnlinked);
    }
}

void free_entry_grow(m_group* g, m_entry* h, std::uint32_t added) {
    // The list must stay ordered by class: a head that grows into the next class moves there.
    const int old_class = size_class(h->size);
    Index* const ix = index_of(g);
    if (old_class == 3 && ix) {
        // The first of its class: it keeps its place and label.
        const std::int64_t label = node(h)->label;
        index_remove(ix, h);
        h->size += added;
        index_link(ix, h, label);
        if (!pushed_slot(ix, h)) note(ix, h, kGrown);
        return;
    }
    if (size_class(h->size + added) == old_class) {
        h->size += added;
        if (ix) note(ix, h, kGrown);
        return;
    }
    free_list_unlink(g, h);  // by the size it was filed under
    h->size += added;
    free_list_push(g, h);
}

void free_list_forget(m_group* g) {
    if (!g->free_index) return;
    std::free(indexes[g->free_index]->sorted);
    std::free(indexes[g->free_index]->spare);
    std::free(indexes[g->free_index]);
    indexes[g->free_index] = nullptr;
    g->free_index = 0;
}

const char* free_list_check(const m_group* g) {
    const Index* ix = index_of(g);
    if (!ix) return nullptr;
    std::size_t listed = 0;
    std::uint64_t bytes = 0;
    bool first = true;
    std::int64_t previous = 0;
    for (const m_entry* e = g->free_heads[3]; e; e = e->next, first = false) {
        const std::int64_t label = node(e)->label;
        if (!first && label <= previous) return "free index labels out of list order";
        previous = label;
        ++listed;
        bytes += e->size;
    }
    if (bytes != ix->bytes) return "free index byte count differs from the list";
    std::size_t indexed_entries = 0;
    auto check_list = [&](const m_entry* head, std::uint32_t low, std::uint32_t high) -> bool {
        const m_entry* prev = nullptr;
        for (const m_entry* e = head; e; prev = e, e = node(e)->next) {
            if (++indexed_entries > listed) return false;
            if (e->size < low || e->size > high || node(e)->prev != prev) return false;
            if (entry_id(e) != kFreedId) return false;
            if (prev && node(prev)->label >= node(e)->label) return false;
        }
        return true;
    };
    for (std::uint32_t b = 0; b < kBins; ++b) {
        const bool bit = (ix->bits[b >> 6] >> (b & 63)) & 1;
        if (bit != (ix->bins[b] != nullptr)) return "free index bitmap differs from its lists";
        const std::uint32_t size = kFirstBinSize + 8 * b;
        if (!check_list(ix->bins[b], size, size)) return "free index size list is broken";
    }
    if (!check_list(ix->large, kLastBinSize + 1, ~std::uint32_t{0}))
        return "free index list of large entries is broken";
    if (indexed_entries != listed) return "free index holds other entries than the list";
    if (ix->ordered) {
        for (std::size_t i = 1; i < ix->nr_sorted; ++i)
            if (addr(ix->sorted[i - 1]) >= addr(ix->sorted[i]))
                return "collected address order is not ascending";
        for (const m_entry* e = g->free_heads[3]; e; e = e->next) {
            const std::int64_t label = node(e)->label;
            if (label >= 0 ? label != static_cast<std::int64_t>(addr(e))
                           : !pushed_slot(const_cast<Index*>(ix), e))
                return "free index label is neither an address nor a log slot";
        }
    }
    return nullptr;
}

namespace {

// The address orders are read and written a fixed stretch past their last entry, so that the
// copies between changes need no test of their length.
constexpr std::size_t kCopyStretch = 32;

// Grows an address order's array to hold at least want entries, and the stretch behind them;
// false when no memory is had. What is new is zeroed: a stretch read past the last entry is
// copied, never taken for an entry, but it is never left undefined either.
bool grow_order(m_entry**& array, std::size_t& capacity, std::size_t want) {
    if (array && want <= capacity) return true;
    const std::size_t grown_capacity = std::max(want, 2 * capacity);
    const std::size_t had = array ? capacity + kCopyStretch : 0;
    const std::size_t total = grown_capacity + kCopyStretch;
    auto* grown = static_cast<m_entry**>(std::realloc(array, total * sizeof(m_entry*)));
    if (!grown) return false;
    std::memset(grown + had, 0, (total - had) * sizeof(m_entry*));
    array = grown;
    capacity = grown_capacity;
    return true;
}

// Keeps the collection's address order for the next one; without room, the next one gathers
// the whole list again.
void keep_order(Index* ix, m_entry* const* entries, std::size_t n) {
    ix->nr_log = 0;
    ix->ordered = false;
    if (!grow_order(ix->sorted, ix->sorted_capacity, n)) return;
    if (n) std::memcpy(ix->sorted, entries, n * sizeof(m_entry*));
    ix->nr_sorted = n;
    ix->ordered = true;
}

// The collection from scratch: every free entry gathered and sorted by address.
int collect_all(m_group* g, Index* ix) {
    m_entry* on_stack[kCollectStackEntries];
    m_entry* scratch[kCollectStackEntries];
    m_entry** table = on_stack;
    Gathered gathered;
    m_entry* rest = gather(g->free_heads[0], on_stack, scratch, kCollectStackEntries, gathered);
    std::size_t n = gathered.n;
    m_entry* last_gathered = gathered.last;
    std::size_t capacity = kCollectStackEntries;
    bool table_in_group = false;
    if (rest) {
        for (; rest; rest = rest->next) ++n;
        // The table's own allocation can add one free entry (a block's remnant) to group zero.
        capacity = n + 2;
        table = static_cast<m_entry**>(
            allocate(&group_zero, static_cast<long>(capacity * sizeof(m_entry*)), MAL_WITH_FREE,
                     kMemoryColoringColor, own_location, nullptr));
        if (!table) {
            if (ix) ix->ordered = false;
            return 0;
        }
        table_in_group = g == &group_zero;
        n = 0;
        for (m_entry* e = g->free_heads[0]; e && n < capacity; e = e->next) table[n++] = e;
        last_gathered = n ? table[n - 1] : nullptr;
    }
    const bool all_gathered = n < capacity || !g->free_tail || last_gathered == g->free_tail;
    bool changed = false;
    if (ix) ix->ordered = false;
    if (all_gathered) {
        if (table == on_stack)
            sort_gathered(table, scratch, gathered);
        else
            std::sort(table, table + n, address_less);
        // The index is made again in the same pass, labelled by address: the collected class
        // lists are in address order, and every later entry goes in front of them.
        if (ix) index_clear(ix);
        // Walking down, each class list is built front first: ascending addresses.
        m_entry* first[4] = {};
        m_entry* last[4] = {};
        // The kept entries go to the back of the table as they come, in address order there.
        std::size_t sorted_from = n;
        auto keep = [&](m_entry* k) {
            const int c = size_class(k->size);
            k->prev = nullptr;
            k->next = first[c];
            if (first[c])
                first[c]->prev = k;
            else
                last[c] = k;
            first[c] = k;
            if (c == 3 && ix) index_link(ix, k, static_cast<std::int64_t>(addr(k)));
            table[--sorted_from] = k;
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
        if (ix) keep_order(ix, table + sorted_from, n - sorted_from);
    }
    if (table != on_stack) release(table, own_location);
    return changed || table_in_group ? 1 : 0;
}

bool entry_before(const m_entry* e, std::uintptr_t a) { return addr(e) < a; }

// How many entries of an address order of n lie below address a.
using Below = std::size_t (*)(m_entry* const* order, std::size_t n, std::uintptr_t a);

// The search for an order of 2^(levels-1) to 2^levels - 1 entries, in a fixed number of steps,
// each a conditional move: no branch depends on the address. The first step leaves a window
// of 2^(levels-1) possible answers that ends at most at n; each further one halves it.
template <int levels>
std::size_t below_in_steps(m_entry* const* order, std::size_t n, std::uintptr_t a) {
    constexpr std::size_t kHalf = std::size_t{1} << (levels - 1);
    const std::size_t above_half = std::size_t{0} - (addr(order[kHalf - 1]) < a);
    std::size_t count = (n - kHalf + 1) & above_half;
    for (std::size_t step = kHalf / 2; step; step >>= 1)
        count += addr(order[count + step - 1]) < a ? step : 0;
    return count;
}

std::size_t below_none(m_entry* const*, std::size_t, std::uintptr_t) { return 0; }

std::size_t below_searched(m_entry* const* order, std::size_t n, std::uintptr_t a) {
    return static_cast<std::size_t>(std::lower_bound(order, order + n, a, entry_before) - order);
}

// One search for all of a collection's look-ups: the same calls each time, well predicted.
template <std::size_t... levels>
Below below_for(std::size_t n, std::index_sequence<levels...>) {
    static constexpr Below kByLevels[] = {below_none,
                                          below_in_steps<static_cast<int>(levels) + 1>...};
    const auto width = static_cast<std::size_t>(std::bit_width(n));
    return width < std::size(kByLevels) ? kByLevels[width] : below_searched;
}

Below below_by_steps(std::size_t n) { return below_for(n, std::make_index_sequence<12>{}); }

// A short log is sorted by counting, for each change, the changes below it: the order of
// addresses is random, and the branches of a comparison sort would mispredict. The counts are
// taken for four changes at a time on 32-bit keys (the offset from the lowest address, and the
// slot to tell equal addresses apart); false, with the log untouched, when the addresses span
// too much for such a key.
constexpr std::size_t kRankedLog = 32;
using Keys = std::int32_t __attribute__((vector_size(16)));

template <std::size_t width>
void place_by_rank(std::uintptr_t* log, std::size_t n, const std::int32_t* key) {
    // One more place: the ranks of the lanes past the last change are n.
    std::uintptr_t sorted[width + 1];
    for (std::size_t i = 0; i < n; i += 4) {
        Keys mine;
        std::memcpy(&mine, key + i, sizeof mine);
        Keys below = {0, 0, 0, 0};
#pragma GCC unroll 32
        for (std::size_t j = 0; j < width; ++j) {
            const Keys other = {key[j], key[j], key[j], key[j]};
            below -= other < mine;  // -1 in each lane above the other
        }
        for (std::size_t l = 0; l < 4; ++l)
            sorted[below[l]] = log[std::min(i + l, n - 1)];
    }
    std::memcpy(log, sorted, width * sizeof(std::uintptr_t));
}

bool sort_by_rank(std::uintptr_t* log, std::size_t n, std::uintptr_t low, std::uintptr_t high) {
    constexpr unsigned kSlotBits = 5;  // kRankedLog slots
    if (n < 2) return true;
    // Every key below the one past the last change, which no change is above.
    if ((high - low) >> 3 >= (std::uintptr_t{1} << (31 - kSlotBits)) - 1) return false;
    std::int32_t key[kRankedLog];
    for (std::int32_t& k : key) k = INT32_MAX;
    for (std::size_t i = 0; i < n; ++i)
        key[i] = static_cast<std::int32_t>(((log[i] & ~kKindBits) - low) >> 3 << kSlotBits | i);
    if (n <= kRankedLog / 2)
        place_by_rank<kRankedLog / 2>(log, n, key);
    else
        place_by_rank<kRankedLog>(log, n, key);
    return true;
}

// The collection from the last one's address order and the changes since: only the entries
// that changed, their neighbours and the entry ending at free_base are looked at. The result is
// the one collect_all gives. -1 when the changes cannot be followed (nothing is touched then).
int collect_changes(m_group* g, Index* ix) {
    // The live slots in address order; slots cleared by entries taken back off the list drop
    // out, without a branch on which they are.
    std::uintptr_t log[kLogSize];
    const std::size_t logged = ix->nr_log;
    std::size_t nr_log = 0;
    std::size_t pushes = 0;
    std::uintptr_t lowest = UINTPTR_MAX, highest = 0;
    for (std::size_t i = 0; i < logged; ++i) {
        const std::uintptr_t v = ix->log[i];
        const bool live = v != kCleared;
        log[nr_log] = v;
        nr_log += live;
        pushes += live & ((v & kKindBits) == kPushed);
        // A cleared slot counts as the highest address for the lowest, as 0 for the highest.
        const std::uintptr_t a = v & ~kKindBits;
        lowest = std::min(lowest, a | (std::uintptr_t{0} - !live));
        highest = std::max(highest, a);
    }
    if (nr_log > kRankedLog || !sort_by_rank(log, nr_log, lowest, highest))
        std::sort(log, log + nr_log);

    // The free entries now, in address order, made in the spare array; which of them changed.
    // The places of the changes in the old order are found by searches of a fixed number of
    // steps, and the entries between them copied in a fixed stretch: changes fall anywhere, and
    // tests that depend on where would mispredict.
    if (!grow_order(ix->spare, ix->spare_capacity, ix->nr_sorted + pushes)) return -1;
    m_entry** const table = ix->spare;
    std::uint32_t changed_at[kLogSize + 1];
    std::size_t n = 0, nr_changed = 0;
    m_entry* const* const old = ix->sorted;
    const std::size_t nr_old = ix->nr_sorted;
    const Below below = below_by_steps(nr_old);
    std::size_t from = 0;  // the old order below this is in the table
    std::size_t next = 0;
    while (next < nr_log) {
        const std::uintptr_t a = log[next] & ~kKindBits;
        long net = 0;
        do {
            net += kNet[log[next] & kKindBits];
        } while (++next < nr_log && (log[next] & ~kKindBits) == a);
        const std::size_t to = below(old, nr_old, a);
        const std::size_t gap = to - from;
        std::memcpy(table + n, old + from, kCopyStretch * sizeof(m_entry*));
        if (gap > kCopyStretch) [[unlikely]]
            std::memcpy(table + n + kCopyStretch, old + from + kCopyStretch,
                        (gap - kCopyStretch) * sizeof(m_entry*));
        n += gap;
        from = to;
        // Past the last entry the stretch may hold anything: the bound decides first.
        const std::size_t was_free = static_cast<std::size_t>(from < nr_old) &
                                     static_cast<std::size_t>(addr(old[from]) == a);
        from += was_free;
        const long is_free = static_cast<long>(was_free) + net;
        if (static_cast<unsigned long>(is_free) > 1) [[unlikely]]
            return -1;
        // Written in any case, counted only when the entry is free.
        changed_at[nr_changed] = static_cast<std::uint32_t>(n);
        table[n] = entry_at(a);
        nr_changed += static_cast<std::size_t>(is_free);
        n += static_cast<std::size_t>(is_free);
    }
    // The rest in whole stretches too: a copy of any length branches on the length inside.
    for (std::size_t k = from; k < nr_old; k += kCopyStretch)
        std::memcpy(table + n + (k - from), old + k, kCopyStretch * sizeof(m_entry*));
    n += nr_old - from;
    // A longer list is gathered whole, with the table collect_all allocates for it.
    if (n > kCollectStackEntries) return -1;

    // An entry ending at free_base goes back to the block with the entries below it that touch.
    if (g->free_base) {
        const std::size_t above = static_cast<std::size_t>(
            std::lower_bound(table, table + n, g->free_base, entry_before) - table);
        if (above > 0 && end_of(table[above - 1]) == g->free_base) {
            const auto at = static_cast<std::uint32_t>(above - 1);
            std::size_t k = nr_changed;
            while (k > 0 && changed_at[k - 1] > at) --k;
            if (k == 0 || changed_at[k - 1] != at) {
                std::memmove(changed_at + k + 1, changed_at + k,
                             (nr_changed - k) * sizeof(std::uint32_t));
                changed_at[k] = at;
                ++nr_changed;
            }
        }
    }

    // Each run of touching entries around a change is walked down as collect_all walks it. All
    // of its entries leave the list; those it keeps (at their own place in the table) go back in
    // address order afterwards.
    bool changed = false;
    std::uint32_t placed[kCollectStackEntries];
    std::size_t nr_placed = 0;
    std::uint32_t gone[kCollectStackEntries];  // places of entries merged or given back
    std::size_t nr_gone = 0;
    std::size_t done = 0;  // the table below this is settled
    for (std::size_t k = 0; k < nr_changed; ++k) {
        std::size_t lo = changed_at[k];
        if (lo < done) continue;
        std::size_t hi = lo;
        while (lo > done && end_of(table[lo - 1]) == addr(table[lo])) --lo;
        while (hi + 1 < n && end_of(table[hi]) == addr(table[hi + 1])) ++hi;
        done = hi + 1;
        for (std::size_t i = lo; i <= hi; ++i) {
            list_unlink(g, table[i]);
            if (in_last_class(table[i]->size)) index_remove(ix, table[i]);
        }
        const std::size_t first_placed = nr_placed;
        std::size_t kept = n;
        for (std::size_t i = hi + 1; i-- > lo;) {
            m_entry* const e = table[i];
            if (end_of(e) == g->free_base) {
                g->free_base = addr(e);
                g->free_base_size += e->size;
                table[i] = &blank_entry;
                gone[nr_gone++] = static_cast<std::uint32_t>(i);
                changed = true;
                continue;
            }
            if (kept != n && end_of(e) == addr(table[kept]) &&
                fits_entry(std::uint64_t{e->size} + table[kept]->size)) {
                e->size += table[kept]->size;
                table[kept] = &blank_entry;
                gone[nr_gone++] = static_cast<std::uint32_t>(kept);
                kept = i;
                changed = true;
                continue;
            }
            if (kept != n) placed[nr_placed++] = static_cast<std::uint32_t>(kept);
            kept = i;
        }
        if (kept != n) placed[nr_placed++] = static_cast<std::uint32_t>(kept);
        if (nr_placed - first_placed > 1) std::reverse(placed + first_placed, placed + nr_placed);
    }
    for (std::size_t k = 0; k < nr_placed; ++k) {
        const std::size_t at = placed[k];
        m_entry* const e = table[at];
        const int c = size_class(e->size);
        // Behind the nearest entry of its class below it, else at the front of its class. The
        // entries passed are of any class: one range test each, not the class worked out.
        const std::uint32_t low = kClassStart[c];
        const std::uint32_t width = kClassStart[c + 1] - low;
        // Most entries are of the last class, so one of the nearest places below nearly always
        // holds one: those places are tested without a branch, the nearest match kept by masks
        // (a conditional choice of a pointer that is then read compiles to a branch). Only when
        // none of them matches does the walk go on below.
        m_entry* before = nullptr;
        std::size_t rest = at;
        if (at >= kNearPlaces) {
            std::uintptr_t nearest = 0;
            for (std::size_t j = kNearPlaces; j > 0; --j) {
                const std::uintptr_t p = addr(table[at - j]);
                const std::uintptr_t match =
                    std::uintptr_t{0} - (entry_at(p)->size - low < width);
                nearest = (p & match) | (nearest & ~match);
            }
            before = entry_at(nearest);
            rest = nearest ? 0 : at - kNearPlaces;
        }
        for (std::size_t i = rest; i-- > 0;) {
            if (table[i]->size - low < width) {
                before = table[i];
                break;
            }
        }
        if (before) {
            e->prev = before;
            e->next = before->next;
            if (before->next)
                before->next->prev = e;
            else
                g->free_tail = e;
            before->next = e;
        } else {
            list_push(g, e, c);
        }
        if (c == 3) index_insert(ix, e, static_cast<std::int64_t>(addr(e)));
    }
    ix->front = 0;
    // The order without the entries that went, kept for the next collection.
    std::sort(gone, gone + nr_gone);
    std::size_t to = nr_gone ? gone[0] : n;
    for (std::size_t k = 0; k < nr_gone; ++k) {
        const std::size_t start = gone[k] + 1;
        const std::size_t end = k + 1 < nr_gone ? gone[k + 1] : n;
        std::memmove(table + to, table + start, (end - start) * sizeof(m_entry*));
        to += end - start;
    }
    std::swap(ix->sorted, ix->spare);
    std::swap(ix->sorted_capacity, ix->spare_capacity);
    ix->nr_sorted = to;
    ix->nr_log = 0;
    g->bytes_in_use = 0;
    return changed ? 1 : 0;
}

}  // namespace

int collect(m_group* g) {
    if (g->insertions <= static_cast<std::uint16_t>(g->collect_threshold)) return 0;
    g->insertions = 0;
    Index* const ix = index_for(g);
    if (ix && ix->ordered) {
        const int r = collect_changes(g, ix);
        if (r >= 0) return r;
    }
    return collect_all(g, ix);
}

}  // namespace kel::mal
