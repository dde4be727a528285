// The memory report and memory errors. A report describes every group and the global free
// memory; an error writes its message, leaves markers in the trace and ends the process.
//
// Nothing here allocates except a gap table too large for the stack: the allocator's state may be
// what is broken. For the same reason list walks stop after as many entries as the group's
// blocks could hold.
#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc/mal_internal.h"
#include "platform/platform.h"

namespace kel::mal {
namespace {

// Size of the report path buffer and of the working-directory buffer; the fatal message buffer in
// report_error_v adds 64 bytes to it.
constexpr std::size_t kPathArea = 4096;
constexpr std::size_t kLineArea = 1023;  // 1022 characters and the zero byte
constexpr std::size_t kEventArea = 1024;
// Up to this many pieces fit in the gap table on gap_analysis's stack; a larger count makes it
// allocate the table from group zero.
constexpr std::size_t kStackPieces = 9999;
// Color given to the gap table's allocation, so its bytes count under this color in group zero's
// color table.
constexpr int kMemoryColoringColor = 2;
// An error that asks for a report (flag bit 2) gets the totals and both lists, but neither the
// block listing nor the gap analysis.
constexpr int kErrorReportFlags = M_HELP_TOTALS | M_HELP_FREE | M_HELP_USED;
const char kFromMhelp[] = "called from m_help";

// Stays empty until report_file_path fills it; from then on the same path is reused.
char report_path[kPathArea];
// Negative while no report is open. open_report and close_report bracket every report and every
// error message.
int report_fd = -1;
// Set by m_help_hook; second_hook is set by m_help_hook_std. write_line passes every line to each
// of them.
m_help_hook_fn first_hook = nullptr;
m_help_hook_fn second_hook = nullptr;
// Gap total of the last gap analysis. It starts at zero, so the first analysis shows its whole
// total as an increase.
std::uint64_t previous_gap_total = 0;

const void* ptr(std::uintptr_t a) { return reinterpret_cast<const void*>(a); }
// Truncating division: 2047 bytes print as 1K.
unsigned long long kb(std::uint64_t bytes) { return bytes / 1024; }
unsigned long long ull(std::uint64_t v) { return v; }

// Formed at the first report and kept: the working directory may change later.
const char* report_file_path() {
    // A non-empty path means it was formed by an earlier call.
    if (report_path[0]) return report_path;
    const char* dir = platform::log_dir();
    char cwd[kPathArea];
    // An empty log directory, or one that is not a directory, falls back to the working directory,
    // and to "." if that cannot be read.
    if (!*dir || !platform::is_dir(dir)) {
        if (platform::current_dir(cwd, sizeof cwd) != 0) std::strcpy(cwd, ".");
        dir = cwd;
    }
    const std::size_t n = std::strlen(dir);
    // Avoids a doubled slash: "/tmp/" gets no separator, "/tmp" gets "/".
    const char* sep = n && dir[n - 1] == '/' ? "" : "/";
    // With directory "/tmp" and process 1234 this gives "/tmp/m_help.1234.mlog"; snprintf cuts it
    // at 4095 characters.
    std::snprintf(report_path, sizeof report_path, "%s%s%s.%d.%s", dir, sep, "m_help",
                  platform::process_id(), "mlog");
    return report_path;
}

// Every report and error line: into the open report file and to the hooks.
KEL_ALLOC_PRINTF(1, 2) void write_line(const char* format, ...) {
    // With no file and no hooks, the formatting is skipped entirely.
    if (report_fd < 0 && !first_hook && !second_hook) return;
    char line[kLineArea];
    va_list args;
    va_start(args, format);
    // A failed format still sends a line: it is empty, so nothing reaches the file and the hooks
    // receive "".
    if (kel::platform::format_v(line, sizeof line, format, args) < 0) line[0] = 0;
    va_end(args);
    if (report_fd >= 0) platform::write_all(report_fd, line, std::strlen(line));
    // When the same hook is set through both setters, this check skips it, so it is called once,
    // by the second_hook call.
    if (first_hook && first_hook != second_hook) first_hook(line);
    if (second_hook) second_hook(line);
}

// A line put together from pieces, cut where the line writer would cut it.
class Line {
  public:
    KEL_ALLOC_PRINTF(2, 3) void add(const char* format, ...) {
        // Once the text is full (len_ is 1022), any further pieces are dropped.
        if (len_ >= sizeof text_ - 1) return;
        va_list args;
        va_start(args, format);
        const int n = kel::platform::format_v(text_ + len_, sizeof text_ - len_, format, args);
        va_end(args);
        // The clamp keeps len_ at 1022 at most, the place of the zero byte, even when n counts
        // more characters than fitted.
        if (n > 0) len_ = std::min(len_ + static_cast<std::size_t>(n), sizeof text_ - 1);
    }
    bool empty() const { return len_ == 0; }
    // Passing the text as a "%s" argument keeps any '%' in it from being read as a format.
    void write() const { write_line("%s", text_); }

  private:
    char text_[kLineArea] = {};
    std::size_t len_ = 0;
};

// Opens the report file and writes its program name and time line.
void open_report() {
    // Appends, so reports from the same process build up in one file. If the open fails, lines go
    // only to the hooks.
    report_fd = platform::open_append(report_file_path());
    if (report_fd < 0) return;
    std::int64_t secs = 0;
    std::int32_t millis = 0;
    platform::now(secs, millis);
    const platform::LocalTime t = platform::local_time(secs);
    // Written only when the file opened, because of the return above; the hooks see this line only
    // then.
    write_line("%s %04d-%02d-%02d %02d:%02d:%02d:\n", platform::program_name(), t.year, t.month,
               t.day, t.hour, t.minute, t.second);
}

void close_report() {
    if (report_fd < 0) return;
    platform::close_fd(report_fd);
    // Resetting to -1 stops write_line from writing to the closed descriptor.
    report_fd = -1;
}

// The groups in report order: the base group, group zero, then the id table's buckets.
template <class Visit>
void for_each_group(Visit visit) {
    visit(&base_group);
    visit(&group_zero);
    m_group* const* table = id_table();
    // The id table has 256 buckets, each a list chained through next.
    for (unsigned b = 0; b < 256; ++b)
        for (m_group* g = table[b]; g; g = g->next) visit(g);
}

const char* text_or_empty(const char* s) { return s ? s : ""; }

// A header of bytes at p that can be read: aligned and inside the allocator's memory.
bool readable(const void* p, std::uint64_t bytes) {
    // Non-null, 8-byte aligned, and the whole range belongs to the allocator, so the header's
    // fields can be read.
    return p && (addr(p) & 7) == 0 && owns(addr(p), bytes);
}

bool block_sound(const mem_block* b) {
    // The whole block must belong to the allocator, so following next reads only allocator memory.
    return readable(b, sizeof(mem_block)) && b->size >= sizeof(mem_block) && owns(addr(b), b->size);
}

// A piece of the global free memory: any memory may be given back to it, not only the
// allocator's own, so only its header's own fields are judged.
bool piece_sound(const mem_block* p) {
    // The sum check rejects a size that would wrap the address space.
    return p && (addr(p) & 7) == 0 && p->size >= sizeof(mem_block) && addr(p) + p->size > addr(p);
}

// No list of the group can hold more entries than its blocks have room for.
std::uint64_t list_limit(const m_group* g) {
    std::uint64_t total = 0;
    for (const mem_block* b = g->blocks; block_sound(b); b = b->next) total += b->size;
    // One entry per sizeof(m_entry) bytes of sound blocks, plus one. With 65536 bytes of blocks
    // and 32-byte entries the limit is 2049; a group with no sound block still gets 1.
    return total / sizeof(m_entry) + 1;
}

void add_locations(Line& line, const m_entry* e, bool freed) {
    // Locations exist only when the entries carry location fields; with_locations gives that view
    // of the entry.
    if (!state.location_fields) return;
    const m_entry_loc* l = with_locations(const_cast<m_entry*>(e));
    if (l->alloc_location) line.add(" alloced at %s", l->alloc_location);
    if (freed && l->free_location) line.add(" freed at %s", l->free_location);
}

void entry_lines(const char* kind, const m_entry* first, std::uint64_t limit, bool freed) {
    // The walk stops at a null next, after limit entries, or at the first damaged header, which
    // gets a line of its own.
    for (const m_entry* e = first; e && limit; e = e->next, --limit) {
        if (!entry_sound(e)) {
            write_line("%s (%p) block header damaged: rest of the list not shown\n", kind,
                       static_cast<const void*>(e));
            return;
        }
        Line line;
        line.add("%s (%p-%p:%8llu:%8lluK) adrs (%p) next (%p) prev (%p) color %d", kind,
                 static_cast<const void*>(e), ptr(end_of(e)), ull(e->size), kb(e->size), user_of(e),
                 static_cast<const void*>(e->next), static_cast<const void*>(e->prev),
                 entry_color(e));
        add_locations(line, e, freed);
        line.add("\n");
        line.write();
    }
}

std::uint64_t sum_entries(const m_entry* first, std::uint64_t limit) {
    std::uint64_t sum = 0;
    // Stops silently at a damaged header, so the sum may cover only part of the list.
    for (const m_entry* e = first; e && limit && entry_sound(e); e = e->next, --limit)
        sum += e->size;
    return sum;
}

void color_table(const m_group* g) {
    write_line("  Color Details for id %d (%s)\n", static_cast<int>(g->id), g->description);
    write_line("   %-20.20s : %-28.28s [%-6.6s/%-6.6s] : %-18.18s [realloc]\n", "",
               "allocated memory", "n-free", "w-free", "peak usage");
    write_line(
        "   ---------------------|----------------------------------------------|--------------"
        "---------------\n");
    for (std::uint32_t c = 0; c < g->nr_colors; ++c) {
        const m_color_stats& s = g->colors->stats[c];
        // Colors with no allocations without free and nothing in use are left out.
        if (!s.nofree_count && !s.in_use) continue;
        const std::uint64_t bytes = s.with_free + s.without_free;
        // The second figure takes one header per entry in use off the bytes: 1024 bytes with 3 in
        // use and a 32-byte header show as 928.
        const std::uint64_t headers = std::uint64_t{s.in_use} * state.header;
        write_line("%-2.2d %-20.20s | %5lluK (%lluu/%llu) [%6llu/%6llu] | %5lluK (%9llu) [%6llu]\n",
                   static_cast<int>(c), color_name(g, static_cast<int>(c)), kb(bytes), ull(bytes),
                   ull(bytes - headers), ull(s.nofree_count), ull(s.in_use), kb(s.peak),
                   ull(s.peak), ull(s.realloc_count));
    }
}

void report_group(m_group* g, int flags) {
    std::uint64_t total = 0;
    // Same walk as list_limit: only blocks up to the first damaged header are counted.
    for (const mem_block* b = g->blocks; block_sound(b); b = b->next) total += b->size;
    const std::uint64_t limit = list_limit(g);
    const std::uint64_t free_entries = sum_entries(g->free_heads[0], limit);
    // Free memory is the untouched free base plus the entries on the first free list head only.
    const std::uint64_t free = g->free_base_size + free_entries;
    // Clamped to zero when damaged lists make free exceed total.
    const std::uint64_t in_use = total > free ? total - free : 0;
    g->total_bytes = total;
    g->free_bytes = free;
    g->bytes_in_use = in_use;
    // The color block keeps the figures of the last report. They are printed now and replaced at
    // the end of this function, so the next report shows these.
    m_color_block* prev = g->colors;
    const char* description = text_or_empty(g->description);

    write_line(
        "Details of group:%4d [%-43s] Blocksize:%9llu : curr:%9llu  tot:%9llu free:%9llu "
        "prev:%9llu  tot:%9llu free:%9llu\n",
        static_cast<int>(g->id), description, ull(g->block_size), ull(in_use), ull(total),
        ull(free), ull(prev->prev_in_use), ull(prev->prev_total), ull(prev->prev_free));

    Line lists;
    if (flags & M_HELP_USED) {
        const std::uint64_t used = sum_entries(g->used_list, limit);
        lists.add("  used_list (%p:%8zu:%8zuK) ", static_cast<const void*>(g->used_list),
                  static_cast<std::size_t>(used), static_cast<std::size_t>(kb(used)));
    }
    if (flags & M_HELP_FREE)
        lists.add("free_list (%p:%8zu:%8zuK) free_base (%p:%zu:%zuK)",
                  static_cast<const void*>(g->free_heads[0]),
                  static_cast<std::size_t>(free_entries),
                  static_cast<std::size_t>(kb(free_entries)), ptr(g->free_base),
                  static_cast<std::size_t>(g->free_base_size),
                  static_cast<std::size_t>(kb(g->free_base_size)));
    if (!lists.empty()) {
        lists.add("\n");
        lists.write();
    }

    // The block listing stops at the first damaged header, with a line saying so.
    if ((flags & M_HELP_BLOCKS) && g->blocks) {
        write_line(" Block info for group %4d (%-20s)\n", static_cast<int>(g->id), description);
        std::uint64_t sum = 0;
        for (const mem_block* b = g->blocks; b; b = b->next) {
            if (!block_sound(b)) {
                write_line("   (%p) block header damaged: rest of the list not shown\n",
                           static_cast<const void*>(b));
                break;
            }
            sum += b->size;
            write_line("   (%p-%p:%6lluK) next (%p) sum %6lluK\n", static_cast<const void*>(b),
                       ptr(addr(b) + b->size), kb(b->size), static_cast<const void*>(b->next),
                       kb(sum));
        }
    }
    if (g->blocks) color_table(g);
    if (flags & M_HELP_USED) {
        write_line(" Used memory for group %4d (%-20s)\n", static_cast<int>(g->id), description);
        entry_lines("used", g->used_list, limit, false);
    }
    if (flags & M_HELP_FREE) {
        write_line(" Free memory for group %4d (%-20s) at %-16s\n", static_cast<int>(g->id),
                   description, text_or_empty(g->location));
        entry_lines("free", g->free_heads[0], limit, true);
    }
    // Saved only after printing, so the header line above showed the earlier report's figures.
    prev->prev_in_use = in_use;
    prev->prev_total = total;
    prev->prev_free = free;
    write_line("\n");
}

void global_free_lines() {
    const mem_block* first = global_free_list();
    if (!first) return;
    write_line("Global free blocks:\n");
    std::uint64_t sum = 0;
    // Unlike the group lists this walk has no count limit; it ends at null or at a damaged piece.
    for (const mem_block* p = first; p; p = p->next) {
        if (!piece_sound(p)) {
            write_line("   (%p) block header damaged: rest of the list not shown\n",
                       static_cast<const void*>(p));
            break;
        }
        sum += p->size;
        write_line("   (%p-%p:%6lluK) next (%p) sum %6lluK\n", static_cast<const void*>(p),
                   ptr(addr(p) + p->size), kb(p->size), static_cast<const void*>(p->next), kb(sum));
    }
}

// A piece of the address space the allocator holds: a group's block, or a global free piece
// (no owner). Both start with a block header giving the size.
struct Piece {
    const mem_block* block;
    const m_group* owner;
};

std::size_t gather_pieces(Piece* table, std::size_t capacity) {
    std::size_t n = 0;
    // Global free pieces come first, then each group's blocks in report order, never more than
    // capacity.
    for (const mem_block* p = global_free_list(); piece_sound(p) && n < capacity; p = p->next)
        table[n++] = {p, nullptr};
    for_each_group([&](const m_group* g) {
        for (const mem_block* b = g->blocks; block_sound(b) && n < capacity; b = b->next)
            table[n++] = {b, g};
    });
    return n;
}

std::size_t count_pieces() {
    std::size_t n = 0;
    // Same walks as gather_pieces without the capacity limit, so a table sized from this count
    // holds every piece.
    for (const mem_block* p = global_free_list(); piece_sound(p); p = p->next) ++n;
    for_each_group([&](const m_group* g) {
        for (const mem_block* b = g->blocks; block_sound(b); b = b->next) ++n;
    });
    return n;
}

void gap_analysis() {
    Piece on_stack[kStackPieces];
    Piece* table = on_stack;
    std::size_t capacity = kStackPieces;
    void* allocated = nullptr;
    if (const std::size_t n = count_pieces(); n > kStackPieces) {
        // The table's own allocation may take a global free piece and split it, or commit a
        // block with a tail.
        capacity = n + 4;
        allocated =
            allocate(&group_zero, static_cast<long>(capacity * sizeof(Piece)),
                     MAL_WITH_FREE | MAL_CLEAR, kMemoryColoringColor, own_location, nullptr);
        // If the table cannot be allocated, no gap lines are written at all.
        if (!allocated) return;
        table = static_cast<Piece*>(allocated);
    }
    const std::size_t n = gather_pieces(table, capacity);
    // Sorted by start address, so each gap lies between the end of one piece and the start of the
    // next.
    std::sort(table, table + n,
              [](const Piece& a, const Piece& b) { return addr(a.block) < addr(b.block); });

    std::uint64_t total = 0, gaps = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const mem_block* b = table[i].block;
        const m_group* owner = table[i].owner;
        const int id = owner ? static_cast<int>(owner->id) : 0;
        const std::uintptr_t start = addr(b), end = start + b->size;
        // The first piece has nothing before it to measure a gap from.
        if (i == 0) {
            write_line("     (%p-%p) %8lluK id %5d\n", ptr(start), ptr(end), kb(b->size), id);
            continue;
        }
        const std::uintptr_t prev_end = addr(table[i - 1].block) + table[i - 1].block->size;
        // Only a start past the previous end is a gap: a piece ending at 0x10000 followed by one
        // starting at 0x18000 gives a 32K line with id -1. Adjacent or overlapping pieces give
        // none.
        if (start > prev_end) {
            write_line("     (%p-%p) %8lluK id %5d %s\n", ptr(prev_end), ptr(start),
                       kb(start - prev_end), -1, "<<GAP>>");
            ++gaps;
            total += start - prev_end;
        }
        write_line("     (%p-%p) %8lluK id %5d %s\n", ptr(start), ptr(end), kb(b->size), id,
                   owner ? text_or_empty(owner->description) : "Free Block");
    }
    // The unsigned difference wraps on a decrease and the cast turns it back into a negative
    // number: going from 96K to 64K prints -32.
    const long long change = static_cast<long long>(total - previous_gap_total) / 1024;
    write_line("   GAP Total: %8lluK %screase %8lldK nr of gaps: %8llu previous %8lluK\n",
               kb(total), total < previous_gap_total ? "de" : "in", change, ull(gaps),
               kb(previous_gap_total));
    // Kept for the next analysis to compare against.
    previous_gap_total = total;
    // Released only after every line is written, so the table's own block appears in this listing.
    if (allocated) release(allocated, own_location);
}

void report(int flags, const char* start, const char* event) {
    note_first_vm();
    const HeapFigures h = heap_figures();
    const std::uint64_t vm_now = platform::vm_in_use();
    // Growth is the current VM above the first VM in K, or zero if it is not above.
    const unsigned long long growth = vm_now > h.first_vm ? kb(vm_now - h.first_vm) : 0;
    start = text_or_empty(start);

    open_report();
    write_line(
        "*** m_help called from '%s' with flags 0%3.3o, sbrk mem %7lluK (curr VM %llu first VM "
        "%llu) \n",
        platform::program_name(), static_cast<unsigned>(flags), growth, ull(vm_now),
        ull(h.first_vm));
    write_line("*** m_help start: %-30s Event: %s\n", start, event);
    write_line("Native mallinfo \n");
    write_line("  private use:         %7dK\n", static_cast<int>(kb(platform::private_bytes())));
    if (flags & M_HELP_TOTALS)
        write_line("total %9llu current %9llu free %9llu VM %lluK)\n", ull(h.obtained_peak),
                   ull(h.obtained), ull(global_free_total()), growth);
    // Global free pieces are listed only with M_HELP_BLOCKS; the totals line gives just their sum.
    if (flags & M_HELP_BLOCKS) global_free_lines();
    for_each_group([flags](m_group* g) { report_group(g, flags); });
    // The gap analysis runs with either the blocks flag or the gaps flag.
    if (flags & (M_HELP_BLOCKS | M_HELP_GAPS)) gap_analysis();
    write_line("*** m_help end:   %-30s Event %s\n", start, event);
    write_line("\n");
    write_line("\n");
    // The file is closed after each report, and the next one reopens it in append mode.
    close_report();
}

void report_v(int flags, const char* start, const char* format, va_list args) {
    char event[kEventArea];
    // A null format or a failed format leaves the event text empty.
    if (!format || kel::platform::format_v(event, sizeof event, format, args) < 0) event[0] = 0;
    report(flags, start, event);
}

// Flag bit 1 ends the process and bit 2 adds a full report; memory_error passes 3.
int report_error_v(const char* location, int flags, const char* format, va_list args) {
    location = text_or_empty(location);
    // The message goes to the file and the file is closed before the trace markers and the report;
    // report opens the file again itself.
    open_report();
    char message[kLineArea];
    if (kel::platform::format_v(message, sizeof message, format, args) < 0) message[0] = 0;
    write_line("%s ERROR:%s", location, message);
    close_report();
    if (kel_trace_level > 0) {
        kel_marker("Memory error - see %s", location);
        kel_marker("Memory error - %s", message);
        // The trace is complete before the report walks memory that may be broken.
        if (flags & 1) kel_trace_end();
    }
    // The report starts at own_location and names m_help as its event.
    if (flags & 2) report(kErrorReportFlags, own_location, kFromMhelp);
    if (flags & 1) {
        char text[kPathArea + 64];
        std::snprintf(text, sizeof text, "Memory error - more information is in file \"%s\"",
                      report_file_path());
        // fatal_end aborts, so with bit 1 set the function does not return; its message points to
        // the report file.
        fatal_end(location, 0, text);
    }
    // Reached only when bit 1 is clear.
    return 0;
}

}  // namespace

bool entry_sound(const m_entry* e) {
    // The size must be a multiple of 8, cover at least a header, and lie wholly in the allocator's
    // memory.
    return readable(e, state.header) && e->size % 8 == 0 && e->size >= state.header &&
           owns(addr(e), e->size);
}

const m_entry* used_entry_around(std::uintptr_t address) {
    const m_entry* found = nullptr;
    for_each_group([&](const m_group* g) {
        std::uint64_t limit = list_limit(g);
        // Once an entry is found, the !found test ends every later group's walk at once.
        for (const m_entry* e = g->used_list; !found && e && limit && entry_sound(e);
             e = e->next, --limit)
            if (group_of_entry(entry_id(e)) == g && addr(user_of(e)) < address &&
                address < end_of(e))
                found = e;
    });
    return found;
}

void fatal_end(const char* source, int line, const char* message) {
    // Log first, then the trace, the trace-end hook and the fatal hook, and last the abort.
    platform::fatal_log(source, line, message);
    if (kel_trace_level > 0) kel_trace_end();
    if (platform::Hook h = platform::trace_end_hook()) h();
    if (platform::Hook h = platform::fatal_hook()) h();
    std::abort();
}

void fatal_exit(const char* source, int line, const char* message) {
    // The trace ends before the log line here, the reverse of fatal_end; exit(1) runs the
    // process's exit handlers.
    if (kel_trace_level > 0) kel_trace_end();
    platform::fatal_log(source, line, message);
    std::exit(1);
}

void memory_error(const char* location, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Flags 3 ask for the report and the fatal end; the abort below follows the fatal end.
    report_error_v(location, 3, format, args);
    va_end(args);
    std::abort();
}

}  // namespace kel::mal

using namespace kel::mal;

extern "C" {

int report_error(const char* location, int flags, const char* format, ...) {
    // The guard spans the whole call, the report included.
    const kel::platform::SerialGuard serial_guard;
    va_list args;
    va_start(args, format);
    const int r = report_error_v(location, flags, format, args);
    va_end(args);
    return r;
}

void m_help_ex(int flags, const char* start, const char* event_format, ...) {
    const kel::platform::SerialGuard serial_guard;
    va_list args;
    va_start(args, event_format);
    report_v(flags, start, event_format, args);
    va_end(args);
}

// The line number and the last argument are not used.
void m_help_loc(const char* start, int flags, int, const char*) {
    const kel::platform::SerialGuard serial_guard;
    report(flags, start, kFromMhelp);
}

m_help_hook_fn m_help_hook(m_help_hook_fn hook) {
    const kel::platform::SerialGuard serial_guard;
    const m_help_hook_fn before = first_hook;
    first_hook = hook;
    // Returns the hook it replaced, so a caller can put it back.
    return before;
}

m_help_hook_fn m_help_hook_std(m_help_hook_fn hook) {
    const kel::platform::SerialGuard serial_guard;
    const m_help_hook_fn before = second_hook;
    second_hook = hook;
    return before;
}

}  // extern "C"
