#include "model/memory/address_map.h"

#include <algorithm>
#include <iostream>
#include <vector>

#include "events/events.h"
#include "replay/replay.h"

namespace kel {

template <typename Alloc>
bool KelAddressMap<Alloc>::add(std::int64_t address, std::unique_ptr<Alloc>& alloc) {
    const auto [it, inserted] = live_.try_emplace(address);
    if (inserted) {
        it->second = std::move(alloc);
        return true;
    }
    const Alloc& old = *it->second;
    std::cerr << " addr: " << address << " already in DB!!!"
              << " rec: " << old.record_nr << " size: " << old.size
              << " hashlock: " << old.location_text << '\n';
    return false;
}

template <typename Alloc>
Alloc* KelAddressMap<Alloc>::find(std::int64_t address) {
    const auto it = live_.find(address);
    return it != live_.end() ? it->second.get() : nullptr;
}

template <typename Alloc>
void KelAddressMap<Alloc>::remove(std::int64_t address) {
    if (live_.erase(address) == 0) std::cerr << " addr: " << address << " is not in DB \n";
}

template <typename Alloc>
void KelAddressMap<Alloc>::clear_all_mem(KelReplay& rp, int colours, bool verbose, char kind) {
    struct Sums {
        std::uint64_t size = 0, tot_size = 0;
    };
    // Colours at or beyond the count are in the overall sums only.
    std::vector<Sums> per_color(static_cast<std::size_t>(std::max(colours, 0)));
    Sums all;
    const auto run_id = std::string_view(rp.header->runid);
    const auto pid = static_cast<std::int32_t>(rp.header->pid);
    const std::uint64_t now = rp.malloc_ids->record_count;
    for (const auto& [address, alloc] : live_) {
        if (alloc->color < per_color.size()) {
            per_color[alloc->color].size += alloc->size;
            per_color[alloc->color].tot_size += alloc->tot_size;
        }
        all.size += alloc->size;
        all.tot_size += alloc->tot_size;
        rp.freemem_csv->row()
            .field(run_id)
            .field(pid)
            .field(alloc->record_nr)
            .field(now)
            .field(kind)
            .end();
    }
    live_.clear();
    if (!verbose) return;
    std::cout << " >clear_all_mem()\n >size     " << all.size << "\n >tot_size " << all.tot_size
              << '\n';
    for (std::size_t i = 0; i < per_color.size(); ++i)
        std::cout << " >> " << i << " tot_size " << per_color[i].tot_size << " size     "
                  << per_color[i].size << '\n';
}

template class KelAddressMap<KelMallocWF>;
template class KelAddressMap<KelMallocNF>;

}  // namespace kel
