// Groups and memory ids: the two built-in groups, the id table, reservation, release, reset and
// the figures kept per group.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "alloc/mal_internal.h"
#include "platform/platform.h"

namespace kel::mal {
namespace {

// The id table is indexed by `id & (kBuckets - 1)`, so this count must stay a power of two. For
// example, id 300 lands in bucket 44.
constexpr int kBuckets = 256;
// This is the buffer size handed to `snprintf` and `format_v` when a group description is built. A
// longer description is cut to 1022 characters plus the terminator.
constexpr std::size_t kDescriptionArea = 1023;
// Used only by the two built-in groups, both in their records and in the reservation records that
// `emit_builtin_reservations` writes.
constexpr std::uint64_t kBuiltinBlockSize = 32768;
constexpr std::uint64_t kBuiltinThreshold = 5;
// This bounds the colour count that `reserve` accepts, and it sizes the name tables and the
// built-ins' statistics arrays. All of these have exactly this many entries.
constexpr int kMaxColors = 16;
// Group records are booked under this colour of `base_group`; in `kBaseColorNames`, index 3 is
// "memory groups".
constexpr int kMemoryGroupsColor = 3;
// Colour blocks, statistics and description copies are booked under this colour of `group_zero`;
// in `kZeroColorNames`, index 2 is "memory coloring".
constexpr int kMemoryColoringColor = 2;
// The debug mask's top bit asks for a memory report after every reset.
constexpr std::uint32_t kReportAfterReset = 0x80000000u;

// `mal_free_id_loc` compares a description's address with this array to decide whether the
// description was allocated. A different string with the same text would be wrongly released.
const char kNoDescription[] = "<none>";
// Returned for a colour outside 0..15 in the base table, and by `color_name` when a name function
// returns null.
const char kIllegalColor[] = "<<illegal color>>";
// The location mem_alloc_id passes on: its own.
const char kAllocIdLocation[] = "groups.cpp@" MAL_LINE_TEXT(__LINE__);

const char* const kBaseColorNames[kMaxColors] = {
    "general",       "client dictionary", "init proc symbols", "memory groups",
    "datecurr info", "compnr mapping",    "color 6",           "color 7",
    "color 8",       "color 9",           "color 10",          "color 11",
    "color 12",      "color 13",          "color 14",          "color 15"};
const char* const kZeroColorNames[kMaxColors] = {"general",
                                                 "dbc cursors",
                                                 "memory coloring",
                                                 "new/delete checking",
                                                 "ipc_dir combo buffer",
                                                 "compnr mapping",
                                                 "color 6",
                                                 "color 7",
                                                 "color 8",
                                                 "color 9",
                                                 "color 10",
                                                 "color 11",
                                                 "color 12",
                                                 "color 13",
                                                 "color 14",
                                                 "color 15"};
const char* const kDefaultColorNames[kMaxColors] = {
    "general", "color 1", "color 2",  "color 3",  "color 4",  "color 5",  "color 6",  "color 7",
    "color 8", "color 9", "color 10", "color 11", "color 12", "color 13", "color 14", "color 15"};

// Serves as `base_group`'s colour name function. `reserve` learns a function's colour count by
// calling it with colour 0 and a count pointer, so the count is filled in whatever the colour.
const char* base_color_name(int color, int* nr_colors) {
    if (nr_colors) *nr_colors = kMaxColors;
    return color >= 0 && color < kMaxColors ? kBaseColorNames[color] : kIllegalColor;
}

// Unlike the base table's function, this returns null out of range, and `color_name` then turns
// that into `kIllegalColor`.
const char* zero_color_name(int color, int* nr_colors) {
    if (nr_colors) *nr_colors = kMaxColors;
    return color >= 0 && color < kMaxColors ? kZeroColorNames[color] : nullptr;
}

// Static statistics for the built-in groups, one entry per colour. `reserve` allocates these for
// every other group.
m_color_stats base_stats[kMaxColors];
m_color_stats zero_stats[kMaxColors];
m_color_block base_colors{base_stats, 0, 0, 0};
m_color_block zero_colors{zero_stats, 0, 0, 0};

// Constant: the built-in groups are ready before any other initialisation runs.
constexpr m_group builtin_group(std::uint32_t id, m_group* next, const char* description,
                                const char* location, mal_color_name_fn names,
                                m_color_block* colors) {
    // Value-initialised, so every field not set below starts at zero.
    m_group g{};
    g.id = id;
    g.collect_threshold = kBuiltinThreshold;
    g.next = next;
    g.block_size = kBuiltinBlockSize;
    g.description = description;
    g.location = location;
    g.color_names = names;
    g.colors = colors;
    g.nr_colors = kMaxColors;
    return g;
}

// Bucket heads of the id table, chained through `next`. Only reserved ids are entered here; the
// built-ins link to each other through `next` but are never put in a bucket.
m_group* table[kBuckets];
// A cache of the last group found or reserved, which `lookup` checks before searching a bucket. It
// starts at `group_zero`, which `lookup` returns for ids below 2 anyway.
m_group* last = &group_zero;
m_group* released = nullptr;  // group records of released ids, linked through next
// Starting at 1 makes the first automatic id 2.
unsigned last_auto_id = 1;
int (*process_number_fn)(void) = nullptr;
const char* (*location_fn)(void) = nullptr;

m_group* in_table(unsigned id) {
    for (m_group* g = table[id & (kBuckets - 1)]; g; g = g->next)
        if (g->id == id) return g;
    return nullptr;
}

// Automatic ids run from 2 up to `kMaxAutoId` and then wrap back to 2, so ids 0 and 1, which
// belong to the built-ins, are never handed out.
unsigned next_auto(unsigned id) { return id >= kMaxAutoId ? 2 : id + 1; }

// Rounds up to a whole number of kilobytes, with a minimum of one. For example, 0 gives 1024, 1024
// stays 1024, and 1500 gives 2048.
std::uint64_t rounded_block_size(unsigned long requested) {
    if (requested == 0) return 1024;
    return (static_cast<std::uint64_t>(requested) + 1023) & ~std::uint64_t{1023};
}

void emit_colors(const m_group* g) {
    for (int c = 0; c < static_cast<int>(g->nr_colors); ++c)
        kel_emit(kel_record_format('c'), c, color_name(g, c));
}

// The trace sees one reservation record followed by one 'c' record per colour, in colour order.
void emit_reservation(const m_group* g, unsigned requested_block_size) {
    kel_emit_reserve_id(g->id, requested_block_size, g->location, g->description,
                        static_cast<int>(g->nr_colors));
    emit_colors(g);
}

struct Sums {
    std::uint64_t with_free = 0, without_free = 0;
};

// Adds up both statistics over every colour in use. `mal_free_id_loc` and `mal_reset_id_loc` take
// these sums before the statistics are released or zeroed.
Sums sum_colors(const m_group* g) {
    Sums s;
    for (std::uint32_t c = 0; c < g->nr_colors; ++c) {
        s.with_free += g->colors->stats[c].with_free;
        s.without_free += g->colors->stats[c].without_free;
    }
    return s;
}

// F and Z records carry the sums cut to 32 bits.
void emit_release(char tag, unsigned id, const char* location, const Sums& s) {
    kel_emit_hashloc(location);
    kel_emit(kel_record_format(tag), id, location, static_cast<unsigned>(s.with_free),
             static_cast<unsigned>(s.without_free));
}

// An exact "xml:" description, when both `m_help` callbacks are set, is replaced by the process
// number and current location. Otherwise a literal description is copied as it stands, and any
// other description is formatted with `args`.
void format_description(char* out, const char* format, va_list args, bool literal) {
    if (std::strcmp(format, "xml:") == 0 && process_number_fn && location_fn) {
        std::snprintf(out, kDescriptionArea, "xml:proc %d:loc %s", process_number_fn(),
                      location_fn());
    } else if (literal) {
        std::snprintf(out, kDescriptionArea, "%s", format);
    } else {
        kel::platform::format_v(out, kDescriptionArea, format, args);
    }
}

// Undoes a reservation that ran out of memory half-way.
void drop_group_memory(m_group* g) {
    if (g->colors) {
        if (g->colors->stats) release(g->colors->stats, own_location);
        release(g->colors, own_location);
    }
    g->colors = nullptr;
    g->next = released;
    released = g;
}

// Returns the new id, or 0 on any failure, so 0 can never be a valid result.
unsigned reserve(unsigned id, const char* location, unsigned long block_size,
                 mal_color_name_fn color_names, const char* format, va_list args, bool literal) {
    // A group without a name function books everything under a single colour.
    int nr_colors = 1;
    if (color_names) {
        nr_colors = 0;
        color_names(0, &nr_colors);
        // More colours than the entry header's 4 bits cannot be booked.
        if (nr_colors < 1 || nr_colors > kMaxColors) return 0;
    }

    if (id != 0) {
        // Explicit ids are refused if they are 1, if they are at or above `kFreedId`, or if they
        // are already reserved. An explicit 0 cannot be asked for, because 0 selects an automatic
        // id.
        if (id == 1 || id >= kFreedId || in_table(id)) return 0;
    } else {
        // The search starts just after the last automatic id and fails only after a full cycle
        // finds every id taken.
        const unsigned first = next_auto(last_auto_id);
        id = first;
        while (in_table(id)) {
            id = next_auto(id);
            if (id == first) {
                platform::log_line("malloc", "All memory ids are in use.\n");
                return 0;
            }
        }
        last_auto_id = id;
    }

    // Records from released ids are reused first. They still hold the old group's fields, hence
    // the clearing.
    m_group* g = released;
    if (g) {
        released = g->next;
        std::memset(g, 0, sizeof *g);
    } else {
        // Group records are never freed back; they are recycled through `released`. Colour memory
        // and descriptions come from `group_zero` with free, so `mal_free_id_loc` can release
        // them.
        g = static_cast<m_group*>(allocate(&base_group, sizeof(m_group), MAL_CLEAR,
                                           kMemoryGroupsColor, own_location, nullptr));
        if (!g) return 0;
    }
    g->nr_colors = static_cast<std::uint32_t>(nr_colors);
    g->colors = static_cast<m_color_block*>(allocate(&group_zero, sizeof(m_color_block),
                                                     MAL_WITH_FREE | MAL_CLEAR,
                                                     kMemoryColoringColor, own_location, nullptr));
    if (g->colors)
        g->colors->stats = static_cast<m_color_stats*>(
            allocate(&group_zero, static_cast<long>(sizeof(m_color_stats)) * nr_colors,
                     MAL_WITH_FREE | MAL_CLEAR, kMemoryColoringColor, own_location, nullptr));
    // If the stats allocation alone failed, `drop_group_memory` still releases the colour block
    // that was obtained.
    if (!g->colors || !g->colors->stats) {
        drop_group_memory(g);
        return 0;
    }
    g->block_size = rounded_block_size(block_size);
    g->id = id;
    // The new group becomes the lookup cache, and it is pushed at the head of its bucket.
    last = g;
    m_group*& bucket = table[id & (kBuckets - 1)];
    g->next = bucket;
    bucket = g;
    g->bytes_in_use = 0;

    g->description = kNoDescription;
    if (format && *format) {
        char text[kDescriptionArea];
        format_description(text, format, args, literal);
        const std::size_t n = std::strlen(text) + 1;
        char* copy = static_cast<char*>(allocate(&group_zero, static_cast<long>(n), MAL_WITH_FREE,
                                                 kMemoryColoringColor, own_location, nullptr));
        if (copy) {
            std::memcpy(copy, text, n);
            g->description = copy;
        }
    }
    g->color_names = color_names;
    g->location = location;

    // The trace gets the block size as the caller asked for it, not the rounded size stored in the
    // group.
    if (kel_trace_level > 0) emit_reservation(g, static_cast<unsigned>(block_size));
    return id;
}

}  // namespace

// Both built-ins are constant-initialised, so they can be used before any dynamic initialiser
// runs.
constinit m_group base_group = builtin_group(0, &group_zero, "base (without free)", "base_group",
                                             base_color_name, &base_colors);
constinit m_group group_zero =
    builtin_group(1, nullptr, "base (with free)", "group zero", zero_color_name, &zero_colors);

// Without a name function, `color` indexes the 16-entry default table directly and must lie in
// 0..15.
const char* color_name(const m_group* g, int color) {
    if (!g->color_names) return kDefaultColorNames[color];
    const char* name = g->color_names(color, nullptr);
    return name ? name : kIllegalColor;
}

// Ids 0 and 1 both resolve to `group_zero`. An unknown id returns null and leaves the cache
// unchanged.
m_group* lookup(unsigned id) {
    if (id < 2) return &group_zero;
    if (last->id == id) return last;
    m_group* g = in_table(id);
    if (g) last = g;
    return g;
}

// Unlike `lookup`, an entry id of 0 means `base_group`.
m_group* group_of_entry(std::uint32_t id) { return id == 0 ? &base_group : lookup(id); }

m_group* const* id_table() { return table; }
m_group* free_groups() { return released; }
m_group* last_group() { return last; }
void set_last_auto_id(unsigned id) { last_auto_id = id; }

void emit_builtin_reservations() {
    emit_reservation(&base_group, kBuiltinBlockSize);
    emit_reservation(&group_zero, kBuiltinBlockSize);
}

}  // namespace kel::mal

using namespace kel::mal;

extern "C" {

// Formats the description from `args`; this is the path behind `mal_reserve_id`.
unsigned _mal_reserve_id(unsigned id, const char* location, unsigned long block_size,
                         mal_color_name_fn color_names, const char* format, va_list args) {
    const kel::platform::SerialGuard serial_guard;
    return reserve(id, location, block_size, color_names, format, args, false);
}

unsigned mal_reserve_id(unsigned id, unsigned long block_size, mal_color_name_fn color_names,
                        const char* format, ...) {
    const kel::platform::SerialGuard serial_guard;
    // `take_location` is given this file's own location to work with, as in the other entry
    // points.
    const char* location = take_location(own_location);
    va_list args;
    va_start(args, format);
    const unsigned r = _mal_reserve_id(id, location, block_size, color_names, format, args);
    va_end(args);
    return r;
}

unsigned mem_alloc_id(const char* description, unsigned long block_size,
                      mal_color_name_fn color_names) {
    const kel::platform::SerialGuard serial_guard;
    const char* location = take_location(kAllocIdLocation);
    // Never read: the literal path and the "xml:" path both ignore the arguments.
    va_list none{};
    // The description is not a format: a '%' in it has no argument to consume.
    return reserve(0, location, block_size, color_names, description, none, true);
}

// Returns -1 (as unsigned) for an unknown id. Ids 0 and 1 change `group_zero`'s block size,
// because `lookup` maps them there.
unsigned mal_change_block_size_of_id(unsigned id, unsigned long block_size) {
    const kel::platform::SerialGuard serial_guard;
    m_group* g = lookup(id);
    if (!g) return static_cast<unsigned>(-1);
    g->block_size = rounded_block_size(block_size);
    return 0;
}

// Id 1 is never in a bucket, so it fails the search and returns -1, just as an explicit 0 does.
unsigned mal_free_id_loc(unsigned id, const char* location) {
    const kel::platform::SerialGuard serial_guard;
    location = take_location(location);
    if (id == 0) return static_cast<unsigned>(-1);
    m_group** link = &table[id & (kBuckets - 1)];
    while (*link && (*link)->id != id) link = &(*link)->next;
    m_group* g = *link;
    if (!g) return static_cast<unsigned>(-1);
    *link = g->next;

    // Summed before the statistics are released, so the 'F' record carries the group's final
    // figures.
    const Sums sums = sum_colors(g);
    if (kel_trace_level > 0) {
        kel::rec::emit_time_stamp();
        emit_release('F', id, location, sums);
    }
    // Releases the colour memory, the description and the blocks, and makes the free lists forget
    // the group. The record then goes to `released` for reuse.
    release(g->colors->stats, own_location);
    release(g->colors, own_location);
    if (g->description != kNoDescription) release(const_cast<char*>(g->description), own_location);
    give_blocks_back(g);
    free_list_forget(g);

    g->next = released;
    released = g;
    // Prevents `lookup`'s cache from returning a released record.
    if (last == g) last = &group_zero;
    return 0;
}

unsigned mem_free_id(unsigned id) { return mal_free_id_loc(id, own_location); }

// Resetting drops all the group's memory and figures but keeps its id, description, colours and
// table entry. Ids 0 and 1 are refused.
unsigned mal_reset_id_loc(unsigned id, const char* location) {
    const kel::platform::SerialGuard serial_guard;
    location = take_location(location);
    if (id == 0) return static_cast<unsigned>(-1);
    if (id == 1) {
        kel::platform::log_line(
            "malloc",
            "mal_reset_id: group zero holds every group's statistics and is not "
            "reset.\n");
        return static_cast<unsigned>(-1);
    }
    m_group* g = lookup(id);
    if (!g) {
        // An unknown id still leaves a 'Z' record, with zero sums, before returning -1.
        if (kel_trace_level > 0) emit_release('Z', id, location, Sums{});
        return static_cast<unsigned>(-1);
    }
    give_blocks_back(g);
    free_list_forget(g);
    g->free_base = 0;
    g->free_base_size = 0;
    g->strpool = 0;
    g->strpool_size = 0;
    g->used_list = nullptr;
    g->free_tail = nullptr;
    for (m_entry*& h : g->free_heads) h = nullptr;
    g->insertions = 0;
    g->bytes_in_use = g->total_bytes = g->free_bytes = 0;

    // Summed before zeroing, so the 'Z' record reports what the reset discarded.
    const Sums sums = sum_colors(g);
    for (std::uint32_t c = 0; c < g->nr_colors; ++c) {
        m_color_stats& s = g->colors->stats[c];
        s.with_free = s.without_free = 0;
        s.nofree_count = s.realloc_count = s.in_use = 0;
    }
    if (kel_trace_level > 0) emit_release('Z', id, location, sums);
    if (kel::platform::debug_mask() & kReportAfterReset)
        m_help_ex(9, location, "mal_reset_id: After resetting id %d\n", static_cast<int>(id));
    return 0;
}

unsigned mem_reset_id(unsigned id) { return mal_reset_id_loc(id, own_location); }

// Ids 0 and 1 ask about `group_zero`; an unknown id gives 0.
int mal_id_is_in_use(unsigned id) {
    const kel::platform::SerialGuard serial_guard;
    const m_group* g = lookup(id);
    return g && g->used_list ? 1 : 0;
}

// Returns the cached in-use figure when it is non-zero. Otherwise it recomputes the figure as all
// block sizes minus the current block's remainder and the first free list. For example, blocks of
// 32768 and 4096 bytes, 1000 bytes left in the current block and 500 bytes on that list give
// 35364.
long long malloc_totals(unsigned id) {
    const kel::platform::SerialGuard serial_guard;
    m_group* g = lookup(id);
    if (!g) return -1;
    if (g->bytes_in_use) return static_cast<long long>(g->bytes_in_use);
    std::uint64_t total = 0, free = g->free_base_size;
    for (const mem_block* b = g->blocks; b; b = b->next) total += b->size;
    for (const m_entry* e = g->free_heads[0]; e; e = e->next) free += e->size;
    g->total_bytes = total;
    g->free_bytes = free;
    g->bytes_in_use = total - free;
    return static_cast<long long>(g->bytes_in_use);
}

void MAL_SET_COLOR(int color) { state.current_color = color; }

int g_al_alloc_setmalsrc(const char* location) {
    state.pending_location = location;
    return 0;
}

// These callbacks are what `format_description` needs for "xml:" descriptions; both must be set
// for that form to apply.
void mal_set_m_help_callbacks(int (*process_number)(void), const char* (*location)(void)) {
    const kel::platform::SerialGuard serial_guard;
    process_number_fn = process_number;
    location_fn = location;
}

}  // extern "C"
