// A program that allocates through the allocator, for what needs a process of its own: the trace
// that starts at the first allocation, memory errors and fatal failures that end the process, the
// entry layout and the heap settings chosen from the environment once. Prints the addresses a
// test needs as "name=value" lines.
#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <csignal>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alloc/kel_alloc.h"
#include "alloc/mal_internal.h"
#include "platform/platform.h"

namespace {

const char kHere[] = "probe.c@1";
const char kThere[] = "probe.c@2";
const char kPending[] = "probe.c@3";

// Addresses as the trace writes them, whatever the C library's %p does.
void show(const char* name, const void* p) {
    char text[64];
    kel::platform::format(text, sizeof text, "%p", p);
    std::printf("%s=%s\n", name, text);
}
void show(const char* name, const void* p, unsigned long long size) {
    char text[64];
    kel::platform::format(text, sizeof text, "%p:%llu", p, size);
    std::printf("%s=%s\n", name, text);
}
void show(const char* name, unsigned long long v) { std::printf("%s=%llu\n", name, v); }

const char* three_colors(int color, int* nr) {
    if (nr) *nr = 3;
    static const char* const names[] = {"red", "green", nullptr};
    return color >= 0 && color < 3 ? names[color] : nullptr;
}

using kel::mal::addr;

const mem_block* newest_block(unsigned id) { return kel::mal::lookup(id)->blocks; }
unsigned long long region_count() { return kel::mal::heap_figures().nr_regions; }

// The fatal hook must not return: it ends the process with a status of its own.
void trace_end_hook() {
    std::printf("trace end hook\n");
    std::fflush(stdout);
}
void fatal_hook() {
    std::printf("fatal hook\n");
    std::fflush(stdout);
    std::_Exit(7);
}
// After the first allocation, which installs the recorder's own trace-end hook.
void install_hooks() {
    kel::platform::set_trace_end_hook(trace_end_hook);
    kel::platform::set_fatal_hook(fatal_hook);
}

// Each ends the process through a memory error; returning is a failure.
int memory_error(const std::string& which, bool hooks) {
    if (hooks) {
        mem_free(mem_alloc(1, 1, 0, kHere), kHere);
        install_hooks();
    }
    if (which == "double_free") {
        void* p = mem_alloc(10, 1, 0, kHere);
        show("p", p);
        std::fflush(stdout);
        mem_free(p, kHere);
        mem_free(p, kThere);
    } else if (which == "misaligned") {
        char* p = static_cast<char*>(mem_alloc(10, 1, 0, kHere));
        show("p", p + 4);
        std::fflush(stdout);
        mem_free(p + 4, kThere);
    } else if (which == "released_id") {
        const unsigned id = mal_reserve_id(0, 0, nullptr, "short lived");
        void* p = mem_alloc(10, id, 0, kHere);
        mem_free_id(id);
        mem_free(p, kThere);
    } else if (which == "overrun") {
        // Zeros written past the end of a clobber the next entry's header.
        char* a = static_cast<char*>(mem_alloc(16, 1, 0, kHere));
        void* b = mem_alloc(16, 1, 0, kHere);
        std::memset(a + 16, 0, sizeof(m_entry));
        mem_free(b, kThere);
    } else if (which == "header_overrun") {
        // Past the first block's end, over the second's header and beyond it.
        char* a = static_cast<char*>(mem_alloc(100, 1, 0, kHere));
        void* b = mem_alloc(100, 1, 0, kHere);
        std::memset(a + 100, 0x5a, 200);
        mem_free(b, kThere);
    } else if (which == "interior") {
        char* a = static_cast<char*>(mem_alloc(100, 1, 0, kHere));
        std::memset(a, 0, 100);
        mem_free(a + 16, kThere);
    } else if (which == "broken_next") {
        void* a = mem_alloc(16, 1, 0, kHere);
        void* b = mem_alloc(16, 1, 0, kHere);
        kel::mal::entry_of(a)->prev = kel::mal::entry_of(a);
        mem_free(b, kThere);
    } else if (which == "realloc_released") {
        const unsigned id = mal_reserve_id(0, 0, nullptr, "short lived");
        void* p = mem_alloc(10, id, 0, kHere);
        mem_free_id(id);
        mal_realloc(p, 100, kThere);
    } else if (which == "foreign_page" || which == "foreign_realloc" ||
               which == "foreign_usable") {
        // A page whose predecessor cannot be read: a header read in front of it would fault.
        auto* pages = static_cast<char*>(kel::platform::vm_reserve(8192));
        kel::platform::vm_commit(pages + 4096, 4096);
        mem_free(mem_alloc(10, 1, 0, kHere), kHere);
        if (which == "foreign_page")
            mem_free(pages + 4096, kThere);
        else if (which == "foreign_realloc")
            mal_realloc(pages + 4096, 100, kThere);
        else
            mal_usable_size(pages + 4096);
    } else if (which == "foreign_static") {
        alignas(8) static char not_ours[64];
        mem_free(mem_alloc(10, 1, 0, kHere), kHere);
        mem_free(not_ours + 32, kThere);
    } else if (which == "report_realloc_freed") {
        void* p = mem_alloc(10, 1, 0, kHere);
        mem_free(p, kHere);
        mal_report_realloc(p);
    }
    return 0;
}

// Each ends the process through a failure of the heap; returning is a failure.
int heap_failure(const std::string& which, bool hooks) {
    if (which == "reserve") set_alloc_reserve_mem_size(static_cast<size_t>(-1));
    if (which == "region_commit") set_alloc_reserve_mem_size(1048576);
    // The first allocation commits memory: where the settings make the system refuse, it ends here.
    mem_alloc(1, 1, 0, kHere);
    if (hooks) install_hooks();
    if (which == "negative") {
        kel::mal::carve(&kel::mal::group_zero, ~std::uint64_t{7});
    } else if (which == "sbrk_null") {
        kel::mal::own_sbrk(nullptr);
    } else if (which == "sbrk_zero") {
        std::uint64_t zero = 0;
        kel::mal::own_sbrk(&zero);
    } else if (which == "region_commit") {
        // The region's uncommitted rest goes behind the allocator's back: the next commit fails.
        const kel::mal::Region& r = kel::mal::heap_figures().regions[0];
        show("next", reinterpret_cast<void*>(r.next));
        std::fflush(stdout);
        kel::platform::vm_release(reinterpret_cast<void*>(r.next), r.remaining);
        mem_alloc(100000, 1, 0, kHere);
    }
    return 0;
}

// Commits with VORN_ALLOC_PAGE_SIZE at 100 KB: the blocks groups get and where they come from.
int commits() {
    mem_alloc(10, 1, 0, kHere);  // group zero's 32 KB block, from the first page
    show("zero_block", kel::mal::group_zero.blocks);
    show("page", kel::mal::heap_figures().page_size);
    // One KB more than a page: two pages, of which the rest goes to the global free memory.
    const unsigned x = mal_reserve_id(0, 128 * 1024 + 1024, nullptr, "x");
    mal_allocater(8, kHere, MAL_ID_GROUP, x, nullptr);
    show("x_block", newest_block(x));
    show("x_block_size", newest_block(x)->size);
    for (const mem_block* p = kel::mal::global_free_list(); p; p = p->next)
        show("free", p, p->size);
    // A new block that the rest holds.
    const unsigned y = mal_reserve_id(0, 100 * 1024, nullptr, "y");
    mal_allocater(8, kHere, MAL_ID_GROUP, y, nullptr);
    show("y_block", newest_block(y));
    // The released group's block serves a new group of the same block size.
    mal_free_id_loc(x, kHere);
    const unsigned z = mal_reserve_id(0, 128 * 1024 + 1024, nullptr, "z");
    mal_allocater(8, kHere, MAL_ID_GROUP, z, nullptr);
    show("z_block", newest_block(z));
    // Larger than the group's block size: a block of its own.
    mal_allocater(200000, kHere, MAL_ID_GROUP, y, nullptr);
    show("large_block", newest_block(y));
    show("large_block_size", newest_block(y)->size);
    return 0;
}

// Commits from regions of reserved address space (VORN_ALLOC_RESERVE_MEM at 1024 KB).
int regions() {
    show("reserve", set_alloc_reserve_mem_size(static_cast<size_t>(-1)));
    mem_alloc(10, 1, 0, kHere);
    const unsigned g = mal_reserve_id(0, 65536, nullptr, "g");
    mal_allocater(60000, kHere, MAL_ID_GROUP, g, nullptr);
    show("g_block", newest_block(g));
    // The next commit follows the block: the block grows instead of a new one starting.
    mal_allocater(60000, kHere, MAL_ID_GROUP, g, nullptr);
    show("g_blocks_next", newest_block(g)->next);
    show("g_block_size", newest_block(g)->size);
    // Larger than what the region has left: a region of its own; then ten more.
    for (int i = 0; i < 10; ++i) mal_allocater(1100000, kHere, MAL_ID_GROUP, g, nullptr);
    show("regions", region_count());
    show("capacity", kel::mal::heap_figures().region_capacity);
    free_alloc_reserved_mem_blocks();
    show("regions_after_free", region_count());
    show("reserved_after_free", kel::mal::heap_figures().reserved_total);
    mal_allocater(60000, kHere, MAL_ID_GROUP, g, nullptr);
    show("regions_at_the_end", region_count());
    return 0;
}

void xmlhand_hook() { std::printf("xmlhand hook\n"); }
void error_hook() { std::printf("error hook\n"); }

// Every commit below the threshold: the xmlhand hook once, then the error hook, which ends the
// watch.
int low_memory() {
    mem_alloc(10, 1, 0, kHere);
    kel::mal::set_low_memory_threshold(std::uint64_t{1} << 40);
    set_alloc_error_hook_xmlhand(xmlhand_hook);
    set_alloc_error_hook(error_hook);
    for (int i = 0; i < 3; ++i) {
        mal_allocater(100000, kHere, MAL_GROUP_ZERO, 0, nullptr);
        std::printf("commit %d\n", i);
    }
    return 0;
}

unsigned long long piece_lines = 0, gap_lines = 0;
void count_gap_lines(const char* line) {
    if (std::strncmp(line, "     (", 6) != 0) return;
    ++(std::strstr(line, "<<GAP>>") ? gap_lines : piece_lines);
}

// More pieces than the gap analysis holds on the stack: its table is allocated in group zero.
int gap_table() {
    mem_alloc(1, 1, 0, kHere);
    // Pieces with room between them, so that none merge.
    alignas(16) static unsigned char arena[10000 * 64];
    for (std::size_t i = 0; i < 10000; ++i) kel::mal::give_back(addr(arena) + i * 64, 32);
    const m_color_stats before = kel::mal::group_zero.colors->stats[2];
    m_help_hook(count_gap_lines);
    m_help_ex(M_HELP_GAPS, "gaps", "many");
    const m_color_stats after = kel::mal::group_zero.colors->stats[2];
    show("piece_lines", piece_lines);
    show("gap_lines", gap_lines);
    show("with_free_before", before.with_free);
    show("with_free_after", after.with_free);
    show("in_use_before", before.in_use);
    show("in_use_after", after.in_use);
    show("peak_after", after.peak);
    return 0;
}

// A memory report, to find where its file goes.
int report() {
    m_help_loc("probe", 1, 0, nullptr);
    show("pid", static_cast<unsigned long long>(kel::platform::process_id()));
    return 0;
}

// A fixed sequence whose records the test compares one by one.
int records() {
    show("here", kHere);
    show("there", kThere);
    show("pending", kPending);
    show("own", kel::mal::own_location);
    show("base_group", kel::mal::base_group.location);
    show("group_zero", kel::mal::group_zero.location);

    void* p1 = mal_allocater(10, kHere, MAL_GROUP_ZERO | MAL_WITH_FREE, 0, nullptr);
    show("p1", p1);
    MAL_SET_COLOR(20);  // not one of group zero's colours: booked as 0
    void* p2 = mal_allocater(0, kHere, MAL_GROUP_ZERO | MAL_WITH_FREE, 0, nullptr);
    show("p2", p2);
    void* n1 = mal_allocater_c(5, 13, kThere, MAL_BASE_GROUP, 0, nullptr);
    show("n1", n1);

    const unsigned id = mal_reserve_id(0, 1025, three_colors, "grp %d", 7);
    show("id", id);
    m_group* g = kel::mal::lookup(id);
    show("group", g);
    show("colors", g->colors);
    show("stats", g->colors->stats);
    show("desc", g->description);

    void* q = mem_alloc(100, id, 2, kHere);
    show("q", q);
    q = mal_realloc(q, 40, kHere);  // 64 of 128 bytes are enough: the tail is split off
    g_al_alloc_setmalsrc(kPending);
    void* q2 = mal_realloc(q, 200, kHere);  // grows: moves
    show("q2", q2);
    show("n2", mal_allocater(20, kHere, MAL_ID_GROUP, id, nullptr));
    mal_reset_id_loc(id, kThere);
    mal_reset_id_loc(999, kThere);  // unknown
    show("a3", mem_alloc(8, id, 1, kHere));
    mal_free_id_loc(id, kThere);
    mem_free(p1, kThere);

    // The released group's record serves again; no colour function: one default colour.
    const unsigned plain = mem_alloc_id("plain", 0, nullptr);
    show("plain", plain);
    m_group* pg = kel::mal::lookup(plain);
    show("plain_group", pg);
    show("plain_colors", pg->colors);
    show("plain_stats", pg->colors->stats);
    show("plain_desc", pg->description);
    show("plain_loc", pg->location);
    std::printf("plain_loc_text=%s\n", pg->location);
    return 0;
}

// Entry sizes and locations under the layout the environment chose.
int layout() {
    g_al_alloc_setmalsrc(kPending);
    void* a = mem_alloc(8, 1, 0, kHere);
    void* b = mem_alloc(8, 1, 0, kHere);
    show("header", kel::mal::state.header);
    show("entry", kel::mal::entry_of(a)->size);
    show("distance", static_cast<unsigned long long>(kel::mal::addr(b) - kel::mal::addr(a)));
    if (kel::mal::state.location_fields) {
        std::printf("a_alloced_at=%s\n",
                    kel::mal::with_locations(kel::mal::entry_of(a))->alloc_location);
        std::printf("b_alloced_at=%s\n",
                    kel::mal::with_locations(kel::mal::entry_of(b))->alloc_location);
        mem_free(a, kThere);
        std::printf("a_freed_at=%s\n",
                    kel::mal::with_locations(kel::mal::entry_of(a))->free_location);
        m_help_ex(M_HELP_FREE | M_HELP_USED, "layout", "entries");
    }
    return 0;
}

// A mixed workload for a replay: prints, per id still alive at the end, the bytes the program
// holds with free (requested and whole entries) and their number, and the bytes without free.
int workload() {
    const unsigned ids[] = {mal_reserve_id(0, 4096, three_colors, "workload %d", 1),
                            mal_reserve_id(0, 0, nullptr, "workload %d", 2),
                            mem_alloc_id("workload 3", 2048, nullptr)};
    struct Live {
        void* p;
        unsigned id;
        long size;
    };
    Live live[400] = {};
    unsigned seed = 12345;
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    for (int step = 0; step < 6000; ++step) {
        Live& slot = live[next(400)];
        const unsigned op = next(10);
        if (!slot.p) {
            const unsigned id = ids[next(3)];
            slot.size = static_cast<long>(next(600));
            slot.id = id;
            if (op == 0) {
                slot.p = mal_strsave_c(static_cast<int>(next(4)), "a text to keep",
                                       MAL_ID_GROUP | MAL_WITH_FREE, id, kHere);
                slot.size = 15;
            } else {
                slot.p = mem_alloc(slot.size, id, static_cast<int>(next(4)), kHere);
            }
        } else if (op < 3) {
            slot.size = static_cast<long>(next(800));
            slot.p = mal_realloc(slot.p, slot.size, kThere);
        } else if (op == 3) {
            mal_allocater(static_cast<long>(next(300)) + 1, kHere, MAL_ID_GROUP, slot.id, nullptr);
        } else if (op == 4) {
            mal_strsave("packed text", MAL_ID_GROUP, slot.id, kHere);
        } else {
            mem_free(slot.p, kThere);
            slot.p = nullptr;
        }
    }
    // The second id is emptied; its live entries go with it.
    mal_reset_id_loc(ids[1], kThere);
    for (Live& l : live)
        if (l.p && l.id == ids[1]) l.p = nullptr;
    mal_allocater(64, kHere, MAL_ID_GROUP, ids[1], nullptr);

    for (unsigned id : ids) {
        unsigned long long size = 0, tot = 0, count = 0, nofree = 0;
        for (const Live& l : live)
            if (l.p && l.id == id) {
                size += static_cast<unsigned long long>(l.size);
                tot += kel::mal::entry_of(l.p)->size;
                ++count;
            }
        const m_group* g = kel::mal::lookup(id);
        for (std::uint32_t c = 0; c < g->nr_colors; ++c) nofree += g->colors->stats[c].without_free;
        std::printf("id %u size %llu tot %llu count %llu nofree %llu\n", id, size, tot, count,
                    nofree);
    }
    // The third id is released whole, with what it holds.
    mal_free_id_loc(ids[2], kThere);
    return 0;
}

}  // namespace

// Several threads allocating, freeing and reallocating in group zero and in ids of their own,
// handing entries to one another to free, and writing markers. Ends with "invariants ok" when
// the allocator is consistent and every entry kept what its thread wrote into it.
std::atomic<void*> mailbox[16];
std::atomic<int> damaged{0};

void thread_work(unsigned seed, unsigned* reserved) {
    const unsigned id = mal_reserve_id(0, 8192, three_colors, "thread %u", seed);
    *reserved = id;
    struct Live {
        unsigned char* p;
        long size;
        unsigned char fill;
    };
    std::vector<Live> live(256, Live{nullptr, 0, 0});
    auto next = [&seed](unsigned n) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 16) % n;
    };
    auto intact = [](const Live& l) {
        for (long i = 0; i < l.size; ++i)
            if (l.p[i] != l.fill) return false;
        return true;
    };
    for (int step = 0; step < 20000; ++step) {
        Live& slot = live[next(256)];
        const unsigned op = next(12);
        if (slot.p && !intact(slot)) damaged = 1;
        if (!slot.p) {
            slot.size = static_cast<long>(next(700));
            slot.p = static_cast<unsigned char*>(
                op < 6
                    ? mem_alloc(slot.size, id, static_cast<int>(next(3)), kHere)
                    : mal_allocater(slot.size, kHere, MAL_GROUP_ZERO | MAL_WITH_FREE, 0, nullptr));
        } else if (op < 3) {
            slot.size = static_cast<long>(next(900));
            slot.p = static_cast<unsigned char*>(mal_realloc(slot.p, slot.size, kThere));
        } else if (op == 3) {
            // Freed by whichever thread takes it out next.
            if (void* other = mailbox[next(16)].exchange(slot.p)) mem_free(other, kThere);
            slot.p = nullptr;
            continue;
        } else if (op == 4) {
            mal_strsave_c(1, "a shared text", MAL_GROUP_ZERO | MAL_WITH_FREE, 0, kHere);
            mal_allocater(static_cast<long>(next(200)) + 1, kHere, MAL_ID_GROUP, id, nullptr);
            if (next(50) == 0) kel_marker("thread %u at step %d", id, step);
        } else {
            mem_free(slot.p, kThere);
            slot.p = nullptr;
            continue;
        }
        if (slot.p) {
            slot.fill = static_cast<unsigned char>(next(255) + 1);
            std::memset(slot.p, slot.fill, static_cast<std::size_t>(slot.size));
        }
    }
    for (Live& l : live) {
        if (l.p && !intact(l)) damaged = 1;
        mem_free(l.p, kThere);
    }
}

int threads() {
    mem_free(mem_alloc(8, 1, 0, kHere), kHere);  // the trace starts with one thread
    std::vector<std::thread> pool;
    unsigned ids[4] = {};
    for (unsigned t = 0; t < 4; ++t) pool.emplace_back(thread_work, (t + 1) * 7919u, &ids[t]);
    for (std::thread& t : pool) t.join();
    // The mailboxes may hold entries of any thread's id.
    for (std::atomic<void*>& m : mailbox) mem_free(m.exchange(nullptr), kThere);
    for (unsigned id : ids) mem_free_id(id);
    const char* why = mal_check_invariants();
    if (why || damaged) {
        std::printf("inconsistent: %s%s\n", why ? why : "", damaged ? " contents damaged" : "");
        return 1;
    }
    std::printf("invariants ok\n");
    return 0;
}

// Keeps n blocks of 4321 bytes, then ends the way `how` names, past every exit handler of the
// recorder: _exit, _Exit, abort or SIGKILL.
int ends(const std::string& how, int n) {
    for (int i = 0; i < n; ++i)
        mal_allocater(4321, kHere, MAL_GROUP_ZERO | MAL_WITH_FREE, 0, nullptr);
    if (how == "exit_") ::_exit(3);
    if (how == "Exit") std::_Exit(4);
    if (how == "abort") std::abort();
#ifndef _WIN32  // no SIGKILL there
    if (how == "kill") std::raise(SIGKILL);
#endif
    return 2;
}

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    const bool hooks = argc > 3 && std::string(argv[3]) == "hooks";
    if (mode == "error" && argc > 2) return memory_error(argv[2], hooks);
    if (mode == "heap_failure" && argc > 2) return heap_failure(argv[2], hooks);
    if (mode == "commits") return commits();
    if (mode == "threads") return threads();
    if (mode == "regions") return regions();
    if (mode == "low_memory") return low_memory();
    if (mode == "report") return report();
    if (mode == "gap_table") return gap_table();
    if (mode == "records") return records();
    if (mode == "layout") return layout();
    if (mode == "workload") return workload();
    if (mode == "ends" && argc > 3) return ends(argv[2], std::atoi(argv[3]));
    return 2;
}
