// Allocation with and without free, free, reallocation, text and byte copies. The free list and
// its collection are in freelist.cpp.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "alloc/mal_internal.h"
#include "platform/platform.h"

namespace kel::mal {

// The location given for the allocator's own work: the free entries it carves off, the reports of
// mal_report_realloc and mal_usable_size, and new_char_string's copies.
const char own_location[] = "allocate.cpp@" MAL_LINE_TEXT(__LINE__);
// Shared by every entry point: whether the first allocation has run, the header size of with-free
// entries, whether headers carry locations, and the one-shot colour and realloc source.
State state;

namespace {

const char kFreeError[] = "%s: bad memory %p id %ld in free.\n";
const char kReallocError[] = "%s: bad memory %p id %ld in realloc.\n";
const char kUsableError[] = "%s: bad memory %p id %ld in usable size.\n";
// Nothing is read at an address outside the allocator's memory: it may not be mapped at all.
const char kForeign[] = "not an address of this allocator";
const char kEmptyText[1] = "";
const char kDamaged[] = "block header damaged";

// Links that can be followed without a fault; the rest of the header is judged on the error path.
inline bool header_readable(const m_entry* e) {
    // A link is followed only when it is 8-aligned and its whole header lies in the allocator's
    // memory. A damaged neighbour link is then reported as a damaged header instead of being read.
    return (addr(e) & 7) == 0 && owns(addr(e), state.header);
}

// What the checks of a free or reallocation saw, or what really lies at the address: a pointer
// into a block in use, or a header written over.
const char* real_cause(const void* user, const char* seen) {
    // The cause is chosen in order. An address inside an entry in use means a pointer into a
    // block; otherwise a header that fails entry_sound is reported as damaged; only then is the
    // check's own finding given.
    if (used_entry_around(addr(user))) return "not the start of a block";
    if (!entry_sound(entry_of(user))) return kDamaged;
    return seen;
}

// The stack of deleteStackOp. Slot 0 is the bottom and is never written by a push; stack_top names
// the slot a peek reads.
const char* location_stack[kStackSlots];
int stack_top = 0;

// Runs once, before the first allocation is served. M_ENTRY_ADD_LOC, set to any value, gives every
// entry made afterwards the larger header with location fields.
void first_allocation() {
    state.started = true;
    note_first_vm();
    if (kel_trace_level == -1) kel_trace_start();
    // Also when the program started the trace itself: the built-in ids must precede their use.
    if (kel_trace_level > 0) {
        platform::set_trace_end_hook(kel_trace_end);
        emit_builtin_reservations();
        kel::rec::emit_time_stamp();
    }
    if (std::getenv("M_ENTRY_ADD_LOC")) {
        state.location_fields = true;
        state.header = sizeof(m_entry_loc);
    }
}

void raise_peak(m_color_stats& s) {
    const std::uint64_t sum = s.with_free + s.without_free;
    if (sum > s.peak) s.peak = sum;
}

// A free entry carved off another one or left over: no allocation location of its own.
void mark_free(m_entry* e, std::uint32_t color_bits) {
    // The freed id marks the entry as free. color_bits carries other flag bits over, as
    // mal_realloc does for the tail it splits off.
    e->flags = kFreedId | color_bits;
    if (state.location_fields) {
        with_locations(e)->alloc_location = nullptr;
        with_locations(e)->free_location = own_location;
    }
}

// A free entry of at least need bytes, unlinked and cut to need when the rest can stand alone.
m_entry* take_free_entry(m_group* g, std::uint32_t need) {
    // A long fruitless walk over more than a block's worth: the list is fragmented.
    const std::uint64_t limit = need + g->block_size;
    // The search reports fragmentation when more than need plus a block's bytes were passed
    // without a close fit. Only a collection that changed something is followed by a second
    // search, since merged entries may now fit.
    Found found = search(g, need, limit);
    if (found.fragmented && collect(g)) found = search(g, need, limit);
    m_entry* const best = found.best;
    if (!best) return nullptr;
    free_list_unlink(g, best);
    // A split is made only when the rest is larger than a header plus 16 bytes. Example with a
    // 16-byte header: need 64 from a 112-byte entry gives 64 and a free rest of 48 (112 > 96).
    // From a 96-byte entry nothing is split, and all 96 bytes go out.
    if (best->size > std::uint64_t{need} + state.header + 16) {
        m_entry* rest = entry_at(addr(best) + need);
        rest->size = best->size - need;
        mark_free(rest, 0);
        free_list_push(g, rest);
        ++g->insertions;
        best->size = need;
    }
    return best;
}

// The entry ends at free_base: its bytes go back to the current block, and a block that is then
// empty goes back to the global free memory.
void return_to_block(m_group* g, m_entry* e) {
    // The entry lies right below free_base, so the block's unused end grows down over it. Only
    // when that end comes within 16 bytes of a block's size is a block sought whose whole payload,
    // starting at e, is that end. Such a block is unlinked and given back.
    g->free_base = addr(e);
    g->free_base_size += e->size;
    if (g->free_base_size + 16 < g->block_size) return;
    for (mem_block** link = &g->blocks; *link; link = &(*link)->next) {
        mem_block* b = *link;
        if (addr(b) + sizeof(mem_block) != addr(e) ||
            b->size != g->free_base_size + sizeof(mem_block))
            continue;
        *link = b->next;
        if (g->free_base >= addr(b) && g->free_base < addr(b) + b->size) {
            g->free_base = 0;
            g->free_base_size = 0;
        }
        give_back(addr(b), b->size);
        return;
    }
}

// Joins the entry with a neighbour among the class heads, else puts it on the list.
void merge_or_push(m_group* g, m_entry* e) {
    // Only the four class heads are tried as neighbours. A head ending at e absorbs it through
    // free_entry_grow, which keeps the class order. A head starting at e's end is unlinked and
    // absorbed, and the loop goes on with e's new end. Joins too large for the size field are
    // skipped.
    for (int i = 0; i < 4; ++i) {
        m_entry* h = g->free_heads[i];
        if (!h) continue;
        if (end_of(h) == addr(e)) {
            if (!fits_entry(std::uint64_t{h->size} + e->size)) continue;
            free_entry_grow(g, h, e->size);
            return;
        }
        if (addr(h) == end_of(e) && fits_entry(std::uint64_t{h->size} + e->size)) {
            free_list_unlink(g, h);
            e->size += h->size;
        }
    }
    free_list_push(g, e);
    ++g->insertions;
}

// The flags are tested in this order, so the base group wins over every other choice. With none of
// them set the result is null, and nothing is allocated.
m_group* chosen_group(unsigned flags, unsigned id, m_group* given) {
    if (flags & MAL_BASE_GROUP) return &base_group;
    if (flags & MAL_GROUP_ZERO) return &group_zero;
    if (flags & MAL_ID_GROUP) return lookup(id);
    if (flags & MAL_GIVEN_GROUP) return given;
    return nullptr;
}

// The colour is one-shot: taken and reset to 0, so a colour set by a _c wrapper reaches only the
// next allocation.
int take_color() {
    const int c = state.current_color;
    state.current_color = 0;
    return c;
}

void* take_realloc_source() {
    void* s = state.realloc_source;
    state.realloc_source = nullptr;
    return s;
}

m_group* group_for_realloc(void* user, const char* location) {
    if (addr(user) & 7) memory_error(location, kReallocError, "mem addr not aligned", user, 0L);
    if (!owns(addr(user) - state.header, state.header))
        memory_error(location, kReallocError, kForeign, user, 0L);
    const std::uint32_t id = entry_id(entry_of(user));
    m_group* g = group_of_entry(id);
    if (!g)
        memory_error(location, kReallocError, real_cause(user, "realloc: id not found"), user,
                     static_cast<long>(id));
    return g;
}

}  // namespace

int location_stack_top() { return stack_top; }

// The piece's start is rounded up to 8. A piece that vanishes by the rounding, or is no larger
// than a header plus 16 bytes, is dropped. A bytes_in_use of 0 drops the cached figure, which
// check_group compares only when it is nonzero.
void make_free_remnant(m_group* g, std::uintptr_t start, std::uint64_t size) {
    const std::uintptr_t at = round8(start);
    if (at - start >= size) return;
    size -= at - start;
    if (size <= std::uint64_t{state.header} + 16) return;
    m_entry* e = entry_at(at);
    // A piece too large for the size field keeps only what the field can say.
    e->size = static_cast<std::uint32_t>(std::min<std::uint64_t>(size, kMaxEntrySize));
    mark_free(e, 0);
    free_list_push(g, e);
    ++g->insertions;
    g->bytes_in_use = 0;
}

// Without MAL_WITH_FREE the size is rounded to 8 and carved without a header; it is counted only
// in without_free and is never freed alone. With it, the entry holds the rounded size plus a
// header: a request of 10 with a 16-byte header needs 32 bytes. A fitting free entry is used
// first, else new memory is carved.
void* allocate(m_group* g, long size, unsigned flags, int color, const char* location,
               void* realloc_source) {
    if (!state.started) first_allocation();
    const int c = booked_color(g, color);
    m_color_stats& stats = g->colors->stats[c];

    if (!(flags & MAL_WITH_FREE)) {
        if (size <= 0) return nullptr;
        const std::uint64_t rounded = round8(static_cast<std::uint64_t>(size));
        const std::uintptr_t p = carve(g, rounded);
        if (!p) return nullptr;
        void* user = reinterpret_cast<void*>(p);
        if (kel_trace_level > 0) {
            kel_emit_hashloc(location);
            kel::rec::emit_alloc_no_free(g->id, c, user, static_cast<unsigned>(size),
                                         static_cast<unsigned>(rounded), location);
        }
        stats.without_free += rounded;
        raise_peak(stats);
        ++stats.nofree_count;
        g->bytes_in_use = 0;
        if (flags & MAL_CLEAR) std::memset(user, 0, rounded);
        return user;
    }

    if (size < 0) return nullptr;
    const std::uint64_t wanted = round8(static_cast<std::uint64_t>(size)) + state.header;
    if (!fits_entry(wanted)) return nullptr;
    const auto need = static_cast<std::uint32_t>(wanted);
    m_entry* e = take_free_entry(g, need);
    if (!e) {
        const std::uintptr_t p = carve(g, need);
        if (!p) return nullptr;
        e = entry_at(p);
        e->size = need;
    }
    // The group's id fills the id bits and the colour starts at bit 28. Without the freed id, the
    // entry counts as in use.
    e->flags = (g->id & kIdBits) | static_cast<std::uint32_t>(c) << 28;
    e->prev = nullptr;
    e->next = g->used_list;
    if (g->used_list) g->used_list->prev = e;
    g->used_list = e;
    if (state.location_fields) {
        with_locations(e)->alloc_location = location;
        with_locations(e)->free_location = nullptr;
    }
    void* user = user_of(e);
    if (kel_trace_level > 0 && !(flags & kUnrecorded)) {
        kel_emit_hashloc(location);
        kel::rec::emit_alloc(g->id, c, user, realloc_source, static_cast<unsigned>(size), e->size,
                             location);
    }
    stats.with_free += e->size;
    raise_peak(stats);
    ++stats.in_use;
    g->bytes_in_use = 0;
    if (flags & MAL_CLEAR) std::memset(user, 0, e->size - state.header);
    return user;
}

// Null is ignored. The free is recorded before any check, so a second free shows the freed id. Id
// 1 is taken as group zero without a lookup, and a freed id with no group is reported as freed
// twice.
void release(void* user, const char* location) {
    if (!user) return;
    if (addr(user) & 7) memory_error(location, kFreeError, "mem addr not aligned", user, 0L);
    if (!owns(addr(user) - state.header, state.header))
        memory_error(location, kFreeError, kForeign, user, 0L);
    m_entry* e = entry_of(user);
    if (state.location_fields) with_locations(e)->free_location = location;
    const std::uint32_t id = entry_id(e);
    // Written before the checks: a second free shows the freed entry's id.
    if (kel_trace_level > 0) {
        kel_emit_hashloc(location);
        kel::rec::emit_free(id, entry_color(e), user, location);
    }
    m_group* g = id == 1 ? &group_zero : group_of_entry(id);
    const char* problem = nullptr;
    if (!g)
        problem = id == kFreedId ? "entry_p freed twice" : "id not found";
    else if ((e->next && !header_readable(e->next)) || (e->prev && !header_readable(e->prev)))
        problem = kDamaged;
    else if (e->next && e->next->prev != e)
        problem = "entry_p->next->prev <> entry_p";
    else if (e->prev ? e->prev->next != e : g->used_list != e)
        problem = "entry_p->prev->next != entry_p";
    if (problem) memory_error(location, kFreeError, real_cause(user, problem), user, static_cast<long>(id));

    if (e->prev)
        e->prev->next = e->next;
    else
        g->used_list = e->next;
    if (e->next) e->next->prev = e->prev;
    m_color_stats& stats = g->colors->stats[booked_color(g, entry_color(e))];
    stats.with_free -= e->size;
    --stats.in_use;
    e->flags |= kFreedId;
    g->bytes_in_use = 0;

    // An entry right below free_base goes back into the block's unused end. Any other entry is
    // merged with a class head or put on the free list.
    if (end_of(e) == g->free_base)
        return_to_block(g, e);
    else
        merge_or_push(g, e);
}

}  // namespace kel::mal

using namespace kel::mal;

extern "C" {

namespace {

// The one-shot colour is consumed even when no group is chosen and null is returned. The realloc
// source is taken only for with-free memory, so it waits for the next such allocation.
inline void* allocater(long size, const char* location, unsigned flags, unsigned id,
                       m_group* group) {
    location = take_location(location);
    const int color = take_color();
    m_group* g = chosen_group(flags, id, group);
    if (!g) return nullptr;
    void* source = flags & MAL_WITH_FREE ? take_realloc_source() : nullptr;
    return allocate(g, size, flags, color, location, source);
}

[[gnu::noinline]] void* allocater_locked(long size, const char* location, unsigned flags,
                                         unsigned id, m_group* group) {
    const kel::platform::SerialGuard serial_guard;
    return allocater(size, location, flags, id, group);
}

[[gnu::noinline]] void release_locked(void* address, const char* location) {
    const kel::platform::SerialGuard serial_guard;
    release(address, take_location(location));
}

}  // namespace

// The lock only where it is needed, in a frame of its own: the single-threaded path saves no
// registers and ends in a tail call.
void* mal_allocater(long size, const char* location, unsigned flags, unsigned id, m_group* group) {
    if (!kel::platform::single_threaded())
        return allocater_locked(size, location, flags, id, group);
    return allocater(size, location, flags, id, group);
}

// The guard is held while the colour is set and taken, so no other thread's allocation takes it.
void* mal_allocater_c(int color, long size, const char* location, unsigned flags, unsigned id,
                      m_group* group) {
    const kel::platform::SerialGuard serial_guard;
    state.current_color = color;
    return mal_allocater(size, location, flags, id, group);
}

void* mem_alloc(long size, unsigned id, int color, const char* location) {
    const kel::platform::SerialGuard serial_guard;
    return mal_allocater_c(color, size, location, MAL_ID_GROUP | MAL_WITH_FREE, id, nullptr);
}

int mal_free_loc(void* address, const char* location) {
    if (kel::platform::single_threaded())
        release(address, take_location(location));
    else
        release_locked(address, location);
    return 0;
}

int mem_free(void* address, const char* location) { return mal_free_loc(address, location); }

// A null address allocates new cleared memory in group zero. A negative size returns null and
// leaves the block as it was. Otherwise the entry moves only when it is too small; a shrink keeps
// the address.
void* mal_realloc(void* address, long size, const char* location) {
    const kel::platform::SerialGuard serial_guard;
    location = take_location(location);
    if (!address)
        return allocate(&group_zero, size, MAL_WITH_FREE | MAL_CLEAR, take_color(), location,
                        take_realloc_source());
    m_group* g = group_for_realloc(address, location);
    if (size < 0) return nullptr;
    m_entry* e = entry_of(address);
    const std::uint64_t needed = round8(static_cast<std::uint64_t>(size)) + state.header;

    if (e->size < needed) {
        const int color = entry_color(e);
        // The move passes the entry's own colour, so whatever colour or source the caller left
        // pending is dropped here.
        state.current_color = 0;
        state.realloc_source = nullptr;
        // A move is one step of the trace: the old block's free is recorded before the new
        // block, so that no figure ever holds both.
        void* moved = allocate(g, size, MAL_WITH_FREE | MAL_CLEAR | kUnrecorded, color, location,
                               nullptr);
        if (!moved) return nullptr;
        std::memcpy(moved, address, e->size - state.header);
        if (static_cast<std::uint32_t>(color) < g->nr_colors)
            ++g->colors->stats[color].realloc_count;
        release(address, location);
        if (kel_trace_level > 0) {
            const m_entry* m = entry_of(moved);
            kel::rec::emit_alloc(g->id, entry_color(m), moved, address,
                                 static_cast<unsigned>(size), m->size, location);
        }
        return moved;
    }

    m_entry* tail = nullptr;
    // A shrink splits off a free tail under the same rule as take_free_entry. Example with a
    // 16-byte header: a 128-byte entry resized to 40 needs 56, and 128 > 88, so a 72-byte tail
    // goes. Resized to 100 it needs 120 and stays whole; resized to 120 it needs 136 and moves.
    if (e->size > needed + state.header + 16) {
        const auto keep = static_cast<std::uint32_t>(needed);
        tail = entry_at(addr(e) + keep);
        tail->size = e->size - keep;
        // The tail keeps the entry's colour bits, so its bytes leave that colour's with_free. The
        // tail is pushed without a merge or a return to the block; a later collection does that.
        mark_free(tail, e->flags & ~kIdBits);
        e->size = keep;
        g->colors->stats[booked_color(g, entry_color(tail))].with_free -= tail->size;
        free_list_push(g, tail);
        ++g->insertions;
        g->bytes_in_use = 0;
    }
    if (kel_trace_level > 0) {
        kel_emit_hashloc(location);
        kel::rec::emit_realloc(entry_id(e), entry_color(e), address, tail,
                               static_cast<unsigned>(size), e->size, location);
    }
    return address;
}

// Nothing moves. The address becomes the source in the trace record of the next with-free
// allocation, and a reallocation is counted under its colour.
void mal_report_realloc(void* address) {
    const kel::platform::SerialGuard serial_guard;
    if (!address) return;
    m_group* g = group_for_realloc(address, own_location);
    state.realloc_source = address;
    const int color = entry_color(entry_of(address));
    if (static_cast<std::uint32_t>(color) < g->nr_colors) ++g->colors->stats[color].realloc_count;
}

// Here the group flags are tested in another order: id, then group zero, then base group. Null
// text counts as empty. Empty text comes back as the shared empty string unless it is copied with
// free outside the base group.
char* mal_strsave(const char* text, unsigned flags, unsigned id, const char* location) {
    const kel::platform::SerialGuard serial_guard;
    location = take_location(location);
    m_group* g = flags & MAL_ID_GROUP     ? lookup(id)
                 : flags & MAL_GROUP_ZERO ? &group_zero
                 : flags & MAL_BASE_GROUP ? &base_group
                                          : nullptr;
    if (!text) text = kEmptyText;
    const std::size_t n = std::strlen(text) + 1;
    const bool copy_empty = (flags & MAL_WITH_FREE) && !(flags & MAL_BASE_GROUP);
    if (!g || (n == 1 && !copy_empty)) return const_cast<char*>(kEmptyText);

    if (flags & MAL_WITH_FREE) {
        auto* copy = static_cast<char*>(allocate(g, static_cast<long>(n), MAL_WITH_FREE,
                                                 take_color(), location, take_realloc_source()));
        if (copy) std::memcpy(copy, text, n);
        return copy;
    }
    // Without free, text is packed into the group's string pool with no alignment, and the pool
    // grows by whole 256-byte pieces. Text of 300 bytes with its terminator takes a 512-byte
    // piece; 256 bytes takes 256. A piece that follows the pool extends it; otherwise the old
    // pool's rest becomes a free entry.
    if (g->strpool_size < n) {
        const std::uint64_t piece = ((n - 1) & ~std::uint64_t{255}) + 256;
        const std::uintptr_t p =
            addr(allocate(g, static_cast<long>(piece), 0, take_color(), location, nullptr));
        if (!p) return nullptr;
        if (g->strpool && p == g->strpool + g->strpool_size) {
            g->strpool_size += piece;
        } else {
            if (g->strpool) make_free_remnant(g, g->strpool, g->strpool_size);
            g->strpool = p;
            g->strpool_size = piece;
        }
    }
    char* out = reinterpret_cast<char*>(g->strpool);
    std::memcpy(out, text, n);
    g->strpool += n;
    g->strpool_size -= n;
    return out;
}

char* mal_strsave_c(int color, const char* text, unsigned flags, unsigned id,
                    const char* location) {
    const kel::platform::SerialGuard serial_guard;
    state.current_color = color;
    char* r = mal_strsave(text, flags, id, location);
    state.current_color = 0;
    return r;
}

char* new_char_string(const char* text) {
    const kel::platform::SerialGuard serial_guard;
    return mal_strsave(text, MAL_GROUP_ZERO | MAL_WITH_FREE, 0, own_location);
}

unsigned char* new_uchar_string(const unsigned char* text) {
    const kel::platform::SerialGuard serial_guard;
    return reinterpret_cast<unsigned char*>(new_char_string(reinterpret_cast<const char*>(text)));
}

void* mal_memsave(const void* bytes, long length, unsigned flags, unsigned id,
                  const char* location) {
    const kel::platform::SerialGuard serial_guard;
    location = take_location(location);
    if (length <= 0) return nullptr;
    void* copy = mal_allocater(length, location, flags, id, nullptr);
    if (copy) std::memcpy(copy, bytes, static_cast<std::size_t>(length));
    return copy;
}

void* mal_memsave_c(int color, const void* bytes, long length, unsigned flags, unsigned id,
                    const char* location) {
    const kel::platform::SerialGuard serial_guard;
    state.current_color = color;
    void* r = mal_memsave(bytes, length, flags, id, location);
    state.current_color = 0;
    return r;
}

// Only group zero is collected. It returns 0 with no work unless more entries went on its free
// list than its threshold allows since the last collection.
int mal_collect_garbage(void) {
    const kel::platform::SerialGuard serial_guard;
    return collect(&group_zero);
}

// Operation 1 pushes the location, and a full stack overwrites its top slot; 2 pops and 3 peeks.
// Pushes and pops return own_location. A peek on an empty stack returns the location given, and
// any other operation returns null.
const char* deleteStackOp(const char* location, int operation) {
    const kel::platform::SerialGuard serial_guard;
    location = take_location(location);
    switch (operation) {
        case 1:
            if (stack_top < kStackSlots - 1) ++stack_top;
            location_stack[stack_top] = location;
            return own_location;
        case 2:
            location_stack[stack_top] = nullptr;
            if (stack_top > 0) --stack_top;
            return own_location;
        case 3:
            return stack_top > 0 ? location_stack[stack_top] : location;
        default:
            return nullptr;
    }
}

// These entry points do nothing and give fixed answers: no size, all ids freed, every pointer
// valid, and a pointer as its own block.
void cntr_overleap(void) {}
void put_cntr_overleap_on(void) {}
void put_cntr_overleap_off(void) {}
void mal_gap_detect(void) {}
void mem_all_blocks_ok(void) {}
void mem_for_all_blocks(void (*)(void*, long)) {}
long mem_size_allocated(void) { return 0; }
long mem_size_allocated_on_id(unsigned) { return 0; }
int mem_all_ids_freed(void) { return 1; }
int mem_p_valid(const void*) { return 1; }
void* mem_p_in_block(void* address, void*) { return address; }

}  // extern "C"

// The entry's whole payload, which may be more than was asked: a request of 10 with a 16-byte
// header gets a 32-byte entry and 16 usable bytes. Null gives 0.
extern "C" unsigned long mal_usable_size(const void* address) {
    const kel::platform::SerialGuard serial_guard;
    if (!address) return 0;
    if (!owns(addr(address) - state.header, state.header))
        memory_error(own_location, kUsableError, kForeign, address, 0L);
    return entry_of(address)->size - static_cast<unsigned long>(state.header);
}
