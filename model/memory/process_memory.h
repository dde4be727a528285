// Memory statistics of one process: its totals, and its figures per memory id with one set per
// colour of the id. Kept by the memory model on each process record; the memory events charge
// the process of their snapshot, free id and reset id the current process.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "model/memory/stats.h"

namespace kel {

// A process's figures for one memory id.
class KelProcessIdStats {
public:
    explicit KelProcessIdStats(int nr_colors);
    // The colour's set; colours at or beyond the count share one catch-all set.
    KelMemStats<int>& color(std::uint32_t c);

    int nr_colors;
    KelMemStats<std::int64_t> stats{100};
    std::vector<KelMemStats<int>> colors;
    KelMemStats<int> other_colors{10};
};

class KelProcessMemory {
public:
    // Made on first use with the colour count of the id's record, which stays fixed after.
    KelProcessIdStats& id_stats(std::uint32_t id, int nr_colors) {
        if (cached_ && cached_id_ == id) return *cached_;
        cached_ = &id_stats_.try_emplace(id, nr_colors).first->second;
        cached_id_ = id;
        return *cached_;
    }
    const std::map<std::uint32_t, KelProcessIdStats>& all_id_stats() const { return id_stats_; }

    // As the id record and its colour set book them; mem_stats as the global set books them.
    void book_malloc_wf(std::uint32_t id, int nr_colors, std::uint32_t c, std::uint64_t s,
                        std::uint64_t t);
    void book_malloc_nf(std::uint32_t id, int nr_colors, std::uint32_t c, std::uint64_t s,
                        std::uint64_t t);
    void book_free(std::uint32_t id, int nr_colors, std::uint32_t c, std::uint64_t s,
                   std::uint64_t t);
    // A whole id released: the id's live figures are cleared, the process totals lowered.
    void release_id_wf(std::uint32_t id, int nr_colors, std::uint64_t s, std::uint64_t t);
    void release_id_nf(std::uint32_t id, int nr_colors, std::uint64_t s, std::uint64_t t);

    // Frees the figures per id once nothing can read them again (the process ended and its pid
    // no longer finds it); the totals stay.
    void drop_id_stats() {
        id_stats_.clear();
        cached_ = nullptr;
    }

    KelMemStats<std::int64_t> mem_stats{100};

private:
    void clear_live(KelProcessIdStats& ids);

    std::map<std::uint32_t, KelProcessIdStats> id_stats_;
    // The last id asked for: a row books and then writes the same id.
    std::uint32_t cached_id_ = 0;
    KelProcessIdStats* cached_ = nullptr;
};

}  // namespace kel
