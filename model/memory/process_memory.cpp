/*
 * Keeps one process's memory figures. Each allocation, no-free allocation or free is booked three
 * times: on the process's set for the id, on that set's colour entry (or its catch-all set), and
 * on the process totals. Releasing a whole id clears the live figures of the id's set and every
 * colour entry, and lowers the process totals by the released sizes.
 */
#include "model/memory/process_memory.h"

#include <algorithm>

namespace kel {

// A negative colour count gives no colour slots, while nr_colors keeps the value as given.
KelProcessIdStats::KelProcessIdStats(int n)
    : nr_colors(n), colors(static_cast<std::size_t>(std::max(n, 0)), KelMemStats<int>(10)) {}

// Colours at or beyond the slot count share other_colors.
KelMemStats<int>& KelProcessIdStats::color(std::uint32_t c) {
    return c < colors.size() ? colors[c] : other_colors;
}

void KelProcessMemory::book_malloc_wf(std::uint32_t id, int nr_colors, std::uint32_t c,
                                      std::uint64_t s, std::uint64_t t) {
    KelProcessIdStats& ids = id_stats(id, nr_colors);
    ids.stats.book_malloc_wf(s, t);
    ids.color(c).book_malloc_wf(s, t);
    mem_stats.book_malloc_wf(s, t);
}

void KelProcessMemory::book_malloc_nf(std::uint32_t id, int nr_colors, std::uint32_t c,
                                      std::uint64_t s, std::uint64_t t) {
    KelProcessIdStats& ids = id_stats(id, nr_colors);
    ids.stats.book_malloc_nf(s, t);
    ids.color(c).book_malloc_nf(s, t);
    mem_stats.book_malloc_nf(s, t);
}

void KelProcessMemory::book_free(std::uint32_t id, int nr_colors, std::uint32_t c, std::uint64_t s,
                                 std::uint64_t t) {
    KelProcessIdStats& ids = id_stats(id, nr_colors);
    ids.stats.book_free(s, t, true);
    // A colour keeps its counts on a free, as at the id record.
    ids.color(c).book_free(s, t, false);
    mem_stats.book_free(s, t, true);
}

void KelProcessMemory::clear_live(KelProcessIdStats& ids) {
    ids.stats.reset_live();
    for (auto& c : ids.colors) c.reset_live();
    ids.other_colors.reset_live();
}

void KelProcessMemory::release_id_wf(std::uint32_t id, int nr_colors, std::uint64_t s,
                                     std::uint64_t t) {
    // Only the current and in-use totals are lowered here; the no-free release lowers the no-free
    // and in-use totals instead.
    clear_live(id_stats(id, nr_colors));
    mem_stats.current.sub(s, t, 0);
    mem_stats.in_use.sub(s, t);
}

void KelProcessMemory::release_id_nf(std::uint32_t id, int nr_colors, std::uint64_t s,
                                     std::uint64_t t) {
    clear_live(id_stats(id, nr_colors));
    mem_stats.nofree.sub(s, t, 0);
    mem_stats.in_use.sub(s, t);
}

}  // namespace kel
