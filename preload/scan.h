// What still refers to the blocks live at the end of a traced program. The preload keeps the
// address and size of every block it recorded as live in a table of its own (open addressing in
// memory mapped for it, never the heap), updated under the record lock it already holds. At the
// end of the trace a conservative scan of the program's memory sorts those blocks the way leak
// checkers do: reachable from the roots (writable data of the loaded objects, other writable
// private memory that is not the heap, the stack and registers of the thread that ends the
// trace) through pointers to their start; only through pointers into their middle; referred to
// only by blocks not reachable (indirectly lost); not referred to at all (definitely lost). The
// result goes into <stem>.kelscan beside the trace set's header (the recorder creates it).
//
// Glibc- and ELF-specific like the rest of the preload (the loader's object list, the process's
// map of its memory), so it makes those calls itself.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel::preload {

// The live blocks: a power-of-two table, a multiplicative hash of the address, linear probing,
// address 0 marks a free slot, and a removal moves the later entries of its run back instead of
// leaving a tombstone, so that runs stay short at any age. Under half full, a free finds its
// block in its home slot almost always. Inline, with the fields read into locals once (stores
// to the slots could otherwise alias them): a call per allocation and per free costs as much
// again as the table's work.
struct LiveSlot {
    std::uintptr_t addr;
    std::size_t size;
};
// Slots are found by their offset in bytes: a probe is an add, a mask and a load.
struct LiveTable {
    LiveSlot* slots;    // never null: two empty slots of its own until the first block
    std::size_t mask;   // (capacity - 1) * sizeof(LiveSlot)
    unsigned shift;     // 64 - log2(capacity * sizeof(LiveSlot))
    std::size_t count;
    std::size_t limit;  // the count at which it grows: half the capacity
    bool lost;          // a block could not be kept: no scan at the end
};
extern LiveTable live_table __attribute__((visibility("hidden")));

inline std::size_t live_capacity() { return live_table.mask / sizeof(LiveSlot) + 1; }

// The low four bits are zero for every block: the product's top bits are mixed all the same.
inline std::size_t live_home(std::uintptr_t a, unsigned shift, std::size_t mask) {
    return static_cast<std::size_t>((a * 0x9e3779b97f4a7c15ull) >> shift) & mask;
}

inline LiveSlot& live_slot(LiveSlot* slots, std::size_t at) {
    return *reinterpret_cast<LiveSlot*>(reinterpret_cast<char*>(slots) + at);
}

// Makes the table twice as large (mapped afresh); false without memory, when it is lost.
bool live_grow();

// Under the record lock (or with one thread), for blocks whose records were written.
inline void live_add(void* block, std::size_t size) {
    LiveTable& t = live_table;
    if (__builtin_expect(t.count >= t.limit, 0) && !live_grow()) return;
    LiveSlot* const slots = t.slots;
    const std::size_t mask = t.mask;
    const auto a = reinterpret_cast<std::uintptr_t>(block);
    std::size_t s = live_home(a, t.shift, mask);
    for (std::uintptr_t x; (x = live_slot(slots, s).addr) != 0; s = (s + sizeof(LiveSlot)) & mask) {
        if (__builtin_expect(x == a, 0)) {  // its free went by unseen
            live_slot(slots, s).size = size;
            return;
        }
    }
    live_slot(slots, s) = {a, size};
    ++t.count;
}

inline void live_remove(void* block) {
    LiveTable& t = live_table;
    LiveSlot* const slots = t.slots;
    const std::size_t mask = t.mask;
    const unsigned shift = t.shift;
    const auto a = reinterpret_cast<std::uintptr_t>(block);
    std::size_t i = live_home(a, shift, mask);
    for (std::uintptr_t x; (x = live_slot(slots, i).addr) != a; i = (i + sizeof(LiveSlot)) & mask)
        if (!x) return;
    // A later entry of the run moves back into the hole unless its home lies after the hole.
    for (std::size_t j = (i + sizeof(LiveSlot)) & mask;; j = (j + sizeof(LiveSlot)) & mask) {
        const std::uintptr_t x = live_slot(slots, j).addr;
        if (!x) break;
        if (((j - live_home(x, shift, mask)) & mask) < ((j - i) & mask)) continue;
        live_slot(slots, i) = live_slot(slots, j);
        i = j;
    }
    live_slot(slots, i).addr = 0;
    --t.count;
}

// At the end of the trace, before the recorder closes its files, under the record lock and the
// re-entry guard: scans and writes the side file. Does nothing when the table lost a block
// (out of mapped memory) or no trace runs.
void scan_at_end();

}  // namespace kel::preload
