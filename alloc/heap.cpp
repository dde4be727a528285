// Where the groups' memory comes from: carving from a group's current block, the global free
// memory that released blocks go back to, and the memory source underneath.
//
// The memory source here reserves and commits every request on its own; regions of reserved
// address space, the heap growth records and the low-memory check come with the memory report.
#include "alloc/mal_internal.h"
#include "platform/platform.h"

namespace kel::mal {
namespace {

constexpr std::uint64_t kBlockHeader = sizeof(mem_block);

struct Heap {
    mem_block* free_list = nullptr;  // sorted by address, touching pieces merged
    std::uint64_t free_total = 0;
    std::uint64_t obtained = 0;  // from the memory source, only grows
    std::uint64_t obtained_peak = 0;
    std::uint64_t page_size = 0;
    bool first_vm_known = false;
    std::uint64_t first_vm = 0;
};
Heap heap;

mem_block* block_at(std::uintptr_t a) { return reinterpret_cast<mem_block*>(a); }
std::uintptr_t end_of_block(const mem_block* b) { return addr(b) + b->size; }

// Fresh memory of at least n bytes; n becomes what the caller may use. 0 when none.
std::uintptr_t own_sbrk(std::uint64_t& n) {
    if (n == 0) return 0;
    if (!heap.page_size) heap.page_size = platform::allocation_granularity();
    const std::uint64_t k = (n + heap.page_size - 1) / heap.page_size * heap.page_size;
    void* p = platform::vm_reserve_commit(static_cast<std::size_t>(k));
    if (!p) return 0;
    const std::uintptr_t start = addr(p);
    if (k - n > 16)
        give_back(start + n, k - n);
    else
        n = k;
    return start;
}

// The current block's remaining part becomes a free entry; the group has no current block after.
void retire_current(m_group* g) {
    if (g->free_base) make_free_remnant(g, g->free_base, g->free_base_size);
    g->free_base = 0;
    g->free_base_size = 0;
}

void start_block(m_group* g, std::uintptr_t at, std::uint64_t size) {
    mem_block* b = block_at(at);
    b->size = size;
    b->next = g->blocks;
    g->blocks = b;
    g->free_base = at + kBlockHeader;
    g->free_base_size = size - kBlockHeader;
}

std::uintptr_t hand_out(m_group* g, std::uint64_t size) {
    const std::uintptr_t p = g->free_base;
    g->free_base += size;
    g->free_base_size -= size;
    return p;
}

// Grows the newest block over a free piece that follows it, when that gives enough room.
bool extend_in_place(m_group* g, std::uint64_t size) {
    if (!g->blocks || !g->free_base) return false;
    const std::uintptr_t end = g->free_base + g->free_base_size;
    mem_block** link = &heap.free_list;
    while (*link && addr(*link) < end) link = &(*link)->next;
    mem_block* piece = *link;
    if (!piece || addr(piece) != end || g->free_base_size + piece->size < size) return false;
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
    retire_current(g);
    start_block(g, addr(piece), keep);
    return true;
}

}  // namespace

std::uintptr_t carve(m_group* g, std::uint64_t size) {
    if (g->free_base_size >= size) return hand_out(g, size);
    if (extend_in_place(g, size)) return hand_out(g, size);

    std::uint64_t want = g->block_size;
    if (want < size + kBlockHeader) want = ((size + kBlockHeader) & ~std::uint64_t{1023}) + 1024;
    if (take_free_piece(g, want)) return hand_out(g, size);

    const std::uintptr_t fresh = own_sbrk(want);
    if (!fresh) return 0;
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

mem_block* global_free_list() { return heap.free_list; }
std::uint64_t global_free_total() { return heap.free_total; }

}  // namespace kel::mal
