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

// The live blocks: linear probing, address 0 marks a free slot. Inline: a call per allocation
// and per free costs as much again as the table's work.
struct LiveSlot {
    std::uintptr_t addr;
    std::size_t size;
};
struct LiveTable {
    LiveSlot* slots = nullptr;
    unsigned shift = 64;  // 64 - log2(capacity)
    std::size_t capacity = 0;
    std::size_t count = 0;
    bool lost = false;  // a block could not be kept: no scan at the end
};
extern LiveTable live_table;

inline std::size_t live_home(std::uintptr_t a) {
    return static_cast<std::size_t>(((a >> 4) * 0x9e3779b97f4a7c15ull) >> live_table.shift);
}

// Makes the table twice as large (mapped afresh); false without memory, when it is lost.
bool live_grow();

// Under the record lock (or with one thread), for blocks whose records were written.
inline void live_add(void* block, std::size_t size) {
    LiveTable& t = live_table;
    if (__builtin_expect((t.count + 1) * 2 > t.capacity, 0) && !live_grow()) return;
    const auto a = reinterpret_cast<std::uintptr_t>(block);
    const std::size_t mask = t.capacity - 1;
    std::size_t s = live_home(a);
    while (t.slots[s].addr && t.slots[s].addr != a) s = (s + 1) & mask;
    t.count += t.slots[s].addr == 0;
    t.slots[s] = {a, size};
}

inline void live_remove(void* block) {
    LiveTable& t = live_table;
    const auto a = reinterpret_cast<std::uintptr_t>(block);
    if (__builtin_expect(!t.count, 0)) return;
    const std::size_t mask = t.capacity - 1;
    std::size_t i = live_home(a);
    while (t.slots[i].addr != a) {
        if (!t.slots[i].addr) return;
        i = (i + 1) & mask;
    }
    // Later entries of the run move back into the hole where their probe passes it.
    for (std::size_t j = (i + 1) & mask; t.slots[j].addr; j = (j + 1) & mask) {
        const std::size_t k = live_home(t.slots[j].addr);
        if (i <= j ? (i < k && k <= j) : (i < k || k <= j)) continue;
        t.slots[i] = t.slots[j];
        i = j;
    }
    t.slots[i] = {0, 0};
    --t.count;
}

// At the end of the trace, before the recorder closes its files, under the record lock and the
// re-entry guard: scans and writes the side file. Does nothing when the table lost a block
// (out of mapped memory) or no trace runs.
void scan_at_end();

}  // namespace kel::preload
