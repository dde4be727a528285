// A program that allocates through the allocator, for what needs a process of its own: the trace
// that starts at the first allocation, memory errors that end the process, and the entry layout
// chosen from the environment at the first allocation. Prints the addresses a test needs as
// "name=value" lines.
#include <cstdio>
#include <cstring>
#include <string>

#include "alloc/kel_alloc.h"
#include "alloc/mal_internal.h"

namespace {

const char kHere[] = "probe.c@1";
const char kThere[] = "probe.c@2";
const char kPending[] = "probe.c@3";

void show(const char* name, const void* p) { std::printf("%s=%p\n", name, p); }
void show(const char* name, unsigned long long v) { std::printf("%s=%llu\n", name, v); }

const char* three_colors(int color, int* nr) {
    if (nr) *nr = 3;
    static const char* const names[] = {"red", "green", nullptr};
    return color >= 0 && color < 3 ? names[color] : nullptr;
}

// Each ends the process through a memory error; returning is a failure.
int memory_error(const std::string& which) {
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
    } else if (which == "report_realloc_freed") {
        void* p = mem_alloc(10, 1, 0, kHere);
        mem_free(p, kHere);
        mal_report_realloc(p);
    }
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

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "error" && argc > 2) return memory_error(argv[2]);
    if (mode == "records") return records();
    if (mode == "layout") return layout();
    if (mode == "workload") return workload();
    return 2;
}
