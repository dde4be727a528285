// The allocator's records and the functions its files share. Not part of the public interface:
// tests include it to look inside. Addresses are compared and moved as uintptr_t, since entries,
// blocks and free pieces are carved out of one region and are not objects of the language.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "alloc/kel_alloc.h"
#include "tracefmt/records.h"

// A memory block of a group, or a piece of the global free memory.
struct mem_block {
    mem_block* next;
    std::uint64_t size;  // header included
};
static_assert(sizeof(mem_block) == 16, "block header is 16 bytes");

// The header in front of every allocation with free.
struct m_entry {
    std::uint32_t flags;  // bits 0-27 the id, 28-31 the colour
    std::uint32_t size;   // whole entry, header included, a multiple of 8
    m_entry* next;
    m_entry* prev;
};
static_assert(sizeof(m_entry) == 24, "entry header is 24 bytes");

// The header with location fields (M_ENTRY_ADD_LOC).
struct m_entry_loc {
    m_entry e;
    const char* alloc_location;
    const char* free_location;
};
static_assert(sizeof(m_entry_loc) == 40, "entry header with locations is 40 bytes");

struct m_color_stats {
    std::uint64_t with_free;     // bytes in entries with free, headers included
    std::uint64_t without_free;  // bytes allocated without free
    std::uint64_t peak;          // of with_free + without_free
    std::uint32_t nofree_count;
    std::uint32_t realloc_count;
    std::uint32_t in_use;  // entries with free in use
};
static_assert(sizeof(m_color_stats) == 40, "colour statistics are 40 bytes");

struct m_color_block {
    m_color_stats* stats;
    // What the previous memory report found.
    std::uint64_t prev_in_use;
    std::uint64_t prev_total;
    std::uint64_t prev_free;
};
static_assert(sizeof(m_color_block) == 32, "colour block is 32 bytes");

struct m_group {
    std::uint32_t id;
    std::uint32_t free_index;  // the free list's index (freelist.cpp), 0 for none; in padding
    std::uint64_t free_base_size;
    std::uintptr_t free_base;  // next byte of the current block to hand out; 0 when none
    std::uintptr_t strpool;
    std::uint64_t collect_threshold;  // low 16 bits compared
    m_group* next;                    // bucket chain; the base group leads to group zero
    mem_block* blocks;                // newest first
    std::uint64_t block_size;
    m_entry* used_list;  // newest first
    m_entry* free_tail;
    m_entry* free_heads[4];  // head i: first entry of class i or higher
    std::uint64_t strpool_size;
    std::uint16_t insertions;    // free entries added since the last collection
    std::uint64_t bytes_in_use;  // cached; 0 when unknown
    std::uint64_t total_bytes;   // as last worked out
    std::uint64_t free_bytes;    // as last worked out
    const char* description;
    const char* location;
    mal_color_name_fn color_names;
    m_color_block* colors;
    std::uint32_t nr_colors;
};
static_assert(sizeof(m_group) == 192, "group record is 192 bytes");

// A line number as text, for the allocator's own location texts ("file.cpp@12").
#define MAL_LINE_TEXT2(x) #x
#define MAL_LINE_TEXT(x) MAL_LINE_TEXT2(x)

namespace kel::mal {

inline constexpr std::uint32_t kIdBits = 0x0FFFFFFFu;
inline constexpr std::uint32_t kFreedId = kIdBits;  // all id bits: a free entry
inline constexpr std::uint32_t kMaxAutoId = kIdBits - 1;
inline constexpr std::uint64_t kMaxEntrySize = 0xFFFFFFF8u;
inline constexpr std::uint32_t kNoBest = 2100000000u;
inline constexpr int kStackSlots = 2048;
inline constexpr std::size_t kCollectStackEntries = 2048;

// The allocator's own location, for its internal allocations and frees.
extern const char own_location[];

extern m_group base_group;
extern m_group group_zero;

// Process-wide state of the allocation path.
struct State {
    bool started = false;  // the first allocation has been made
    bool location_fields = false;
    std::uint32_t header = 24;  // entry header size: 24, or 40 with location fields
    int current_color = 0;
    const char* pending_location = nullptr;
    void* realloc_source = nullptr;
};
extern State state;

inline std::uintptr_t addr(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }
inline m_entry* entry_at(std::uintptr_t a) { return reinterpret_cast<m_entry*>(a); }
inline m_entry* entry_of(const void* user) { return entry_at(addr(user) - state.header); }
inline void* user_of(const m_entry* e) { return reinterpret_cast<void*>(addr(e) + state.header); }
inline std::uintptr_t end_of(const m_entry* e) { return addr(e) + e->size; }
inline m_entry_loc* with_locations(m_entry* e) { return reinterpret_cast<m_entry_loc*>(e); }
inline int size_class(std::uint32_t size) {
    return size >= 80 ? 3 : size >= 64 ? 2 : size >= 48 ? 1 : 0;
}
inline std::uint32_t entry_id(const m_entry* e) { return e->flags & kIdBits; }
inline int entry_color(const m_entry* e) { return static_cast<int>(e->flags >> 28); }
inline bool fits_entry(std::uint64_t size) { return size <= kMaxEntrySize; }
inline std::uint64_t round8(std::uint64_t n) { return (n + 7) & ~std::uint64_t{7}; }

// The location a call uses: the pending one when set (and then cleared), else its own.
inline const char* take_location(const char* location) {
    if (const char* p = state.pending_location) {
        state.pending_location = nullptr;
        return p;
    }
    return location;
}

// The colour the statistics and the entry get: 0 when outside the group's colours.
inline int booked_color(const m_group* g, int color) {
    return color < 0 || static_cast<std::uint32_t>(color) >= g->nr_colors ? 0 : color;
}

// ---- allocate.cpp ----
// With this flag allocate writes no record: the caller writes it once the records that must come
// first are out (a moved block's free before its new allocation).
constexpr unsigned kUnrecorded = 1u << 30;
// The allocation itself, without the public state: the colour, location and reallocation source
// are passed in, so the allocator's own allocations leave the caller's pending state alone. Only
// MAL_WITH_FREE, MAL_CLEAR and kUnrecorded of flags count.
void* allocate(m_group* g, long size, unsigned flags, int color, const char* location,
               void* realloc_source);
// Frees an allocation with free (memory errors end the process).
void release(void* user, const char* location);
// Turns a remaining piece of a group's memory into a free entry of the group when it is large
// enough to hold one; smaller pieces stay unused.
void make_free_remnant(m_group* g, std::uintptr_t start, std::uint64_t size);
// The index of the location stack's top (0 when empty).
int location_stack_top();

// ---- freelist.cpp ----
// The free list is ordered by size class, each class head pointing at the first entry of its
// class or higher.
// The best-fitting free entry for an entry of size need, by the walk of the size classes, and
// whether the walk reached the end of the list after seeing more than limit bytes.
struct Found {
    m_entry* best;
    bool fragmented;
};
Found search(m_group* g, std::uint32_t need, std::uint64_t limit);
// Puts an entry at the front of its size class.
void free_list_push(m_group* g, m_entry* e);
void free_list_unlink(m_group* g, m_entry* e);
// A class head grows by added bytes (a neighbour merged into it).
void free_entry_grow(m_group* g, m_entry* h, std::uint32_t added);
// The group's free list was emptied (reset or release).
void free_list_forget(m_group* g);
// Merges the group's free entries when enough were added since the last time: 1 when anything
// changed.
int collect(m_group* g);
// Why the free list's own bookkeeping disagrees with the list, or null.
const char* free_list_check(const m_group* g);

// ---- groups.cpp ----
// The group of an id: ids below 2 give group zero; null for an unknown id.
m_group* lookup(unsigned id);
// The group an entry's id bits name: id 0 is the base group here (the base group's entries with
// free carry it), 1 group zero; null for an unknown id.
m_group* group_of_entry(std::uint32_t id);
// The id table's bucket chains, for the checks.
m_group* const* id_table();
m_group* free_groups();
m_group* last_group();
// Emits the reservations of the two built-in groups (at the start of a trace).
void emit_builtin_reservations();
// For tests of the automatic id wrap.
void set_last_auto_id(unsigned id);

// ---- groups.cpp ----
// The name a report shows for a colour of the group.
const char* color_name(const m_group* g, int color);

// ---- heap.cpp ----
// size bytes (a multiple of 8) from the group's current block, taking a new block when needed;
// 0 when no memory can be had. A size with the top bit set is a negative size: fatal.
std::uintptr_t carve(m_group* g, std::uint64_t size);
// A piece of memory goes to the global free memory, merged with its neighbours.
void give_back(std::uintptr_t start, std::uint64_t size);
// Hands every block of the group to the global free memory and forgets them.
void give_blocks_back(m_group* g);
// Fresh memory from the allocator's own source: at least *size bytes, *size becoming what the
// caller may use. A null place or a size of 0 is fatal; so is a refusal of the system.
std::uintptr_t own_sbrk(std::uint64_t* size);
// True when the size bytes from start lie in memory the groups' memory came from: only there
// may an entry header be read. The lowest such range is tested inline, where nearly every
// address a program hands back lies; the others by a search.
struct OwnedRange {
    std::uintptr_t start = 0, end = 0;  // empty until memory is had
};
extern OwnedRange first_owned;
bool owns_searched(std::uintptr_t start, std::uint64_t size);
inline bool owns(std::uintptr_t start, std::uint64_t size) {
    if (start >= first_owned.start && start < first_owned.end && size <= first_owned.end - start)
        return true;
    return owns_searched(start, size);
}
// Notes the first-VM figure of the memory report, once.
void note_first_vm();
mem_block* global_free_list();
std::uint64_t global_free_total();

// A setting in KB as bytes: its leading decimal digits, the largest multiple of 1024 that fits
// 64 bits from 2^54 - 1 KB on; 0 without digits.
std::uint64_t kb_setting(const char* text);
// The commit unit for a VORN_ALLOC_PAGE_SIZE text (null when unset) and a granularity.
std::uint64_t page_size_for(const char* text, std::uint64_t granularity);

struct Region {
    std::uintptr_t next;  // first uncommitted byte
    std::uint64_t remaining;
};

// The heap's figures, for the memory report and the tests.
struct HeapFigures {
    std::uint64_t obtained, obtained_peak;
    std::uint64_t first_vm;
    std::uint64_t page_size;  // 0 before the first commit
    std::uint64_t reserve_size;
    const Region* regions;
    std::size_t nr_regions, region_capacity;
    std::uint64_t reserved_total;
    std::uintptr_t prev_end;  // end of the last commit
    std::uintptr_t limit;     // the memory limit address, 0 when not watched
};
HeapFigures heap_figures();
// The low-memory check's threshold in MB; 0 (the default) keeps it silent.
void set_low_memory_threshold(std::uint64_t megabytes);

// ---- report.cpp ----
// An entry header that can be read without a fault and whose own fields hold together: its size
// a multiple of 8, at least a header, and all of it in the allocator's memory. A header an
// overrun wrote over fails this, as does any pointer into foreign memory.
bool entry_sound(const m_entry* e);
// The entry in use, of any group, whose user bytes hold the address past their first byte; null
// when there is none. Walks every used list with its pointers checked: for the error paths only.
const m_entry* used_entry_around(std::uintptr_t address);
// A fatal memory error with the location of the operation; never returns.
[[noreturn]] void memory_error(const char* location, const char* format, ...)
    KEL_ALLOC_PRINTF(2, 3)
    ;
// The end of a fatal error: the message into the fatal log, the trace ended, the trace-end hook,
// then the fatal hook, else an abort.
[[noreturn]] void fatal_end(const char* source, int line, const char* message);
// The end of a failure of the memory source: the trace ended, the message into the fatal log,
// exit code 1.
[[noreturn]] void fatal_exit(const char* source, int line, const char* message);

}  // namespace kel::mal

namespace kel::rec {
// Writes a time stamp record through the current writer.
int emit_time_stamp();
// The allocation, free and reallocation records, each written by a writer of its own when the
// trace is binary: the same bytes as the current writer with the record's format.
int emit_alloc(unsigned id, int color, const void* addr, const void* source, unsigned size,
               unsigned tot_size, const char* location);
int emit_alloc_no_free(unsigned id, int color, const void* addr, unsigned size, unsigned tot_size,
                       const char* location);
int emit_free(unsigned id, int color, const void* addr, const char* location);
int emit_realloc(unsigned id, int color, const void* addr, const void* tail, unsigned size,
                 unsigned tot_size, const char* location);

// Records waiting for their write into the data file, which is unbuffered. The buffer lies in a
// shared mapping of the trace set's buffer file while the trace runs, so that the kernel keeps
// what it holds whatever ends the process (kel_alloc.h: the buffer file). Owned by the recorder;
// exposed so that writers of frequent records can inline the common case.
inline constexpr std::size_t kDataBufferBytes = KEL_BUFFER_RECORD_BYTES;
struct BinaryOut {
    // A binary trace with its data file open. Cleared whenever the trace stops or ends.
    bool open = false;
    // Records since the last size check: every 32nd record checks the size, and the first past
    // 1024 writes a time stamp.
    int record_counter = 0;
    std::size_t len = 0;
    std::uint64_t bytes = 0;  // of the current data file, records still in buf included
    unsigned char* buf = nullptr;  // kDataBufferBytes; set whenever open is

};
extern BinaryOut binary_out;

// Stores a record of 4- and 8-byte fields at `at`: tag, payload length, fields little-endian,
// and a zero byte after it (the caller has room for it). Returns the record's bytes.
template <char tag, class... Field>
inline std::size_t put_record(unsigned char* at, Field... fields) {
    static_assert(((sizeof(Field) == 4 || sizeof(Field) == 8) && ...), "4- or 8-byte fields");
    static_assert(descriptor_index(tag) >= 0, "a record type of the descriptor list");
    constexpr std::size_t payload = (sizeof(Field) + ...);
    at[1] = static_cast<unsigned char>(payload);
    at[2] = static_cast<unsigned char>(payload >> 8);
    std::size_t pos = kRecordHeaderBytes;
    auto put = [&](auto v) {
        if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(at + pos, &v, sizeof v);
        } else {
            for (std::size_t i = 0; i < sizeof v; ++i)
                at[pos + i] = static_cast<unsigned char>(static_cast<std::uint64_t>(v) >> (8 * i));
        }
        pos += sizeof v;
    };
    (put(fields), ...);
    // The tag last, after the zero that ends the records: a process killed at any point leaves
    // its records followed by a zero, where a reader of the buffer file stops.
    at[pos] = 0;
    __atomic_signal_fence(__ATOMIC_RELEASE);
    at[0] = static_cast<unsigned char>(tag);
    return pos;
}

// The common case of a binary record, for a caller that holds the allocator's lock (or runs
// alone): no size check due and room in the buffer. False when the full writer must take it;
// nothing is written then.
template <char tag, class... Field>
inline bool try_quick_record(Field... fields) {
    constexpr std::size_t n = kRecordHeaderBytes + (sizeof(Field) + ...);
    BinaryOut& b = binary_out;
    if (__builtin_expect(!b.open || b.record_counter % 32 == 0 || b.len + n >= kDataBufferBytes, 0))
        return false;
    ++b.record_counter;
    put_record<tag>(b.buf + b.len, fields...);
    b.len += n;
    b.bytes += n;
    return true;
}
}  // namespace kel::rec
