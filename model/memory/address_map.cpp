#include "model/memory/address_map.h"

#include <algorithm>
#include <bit>
#include <iostream>

#include "events/events.h"
#include "tracefmt/fields.h"
#include "model/model.h"

namespace kel {

namespace {

constexpr std::size_t kFirstSlots = 16;
constexpr std::string_view kUnknownText = "unknown MalSrc location";

}  // namespace

bool KelAddressMap::known(std::int64_t location, const LocationLookup& locations) {
    return locations.knows(location);
}

// Fibonacci hashing: allocator addresses differ mostly in their middle bits.
std::size_t KelAddressMap::slot_of(std::int64_t address) const {
    return static_cast<std::size_t>((static_cast<std::uint64_t>(address) * 0x9e3779b97f4a7c15ull) >>
                                    shift_);
}

void KelAddressMap::rehash(std::size_t n) {
    std::vector<KelLiveAlloc> old;
    old.swap(slots_);
    slots_.assign(n, KelLiveAlloc{});
    shift_ = 64 - std::countr_zero(n);
    const std::size_t mask = n - 1;
    for (const KelLiveAlloc& rec : old) {
        if (!(rec.flags & KelLiveAlloc::kUsed)) continue;
        std::size_t i = slot_of(rec.addr);
        while (slots_[i].flags & KelLiveAlloc::kUsed) i = (i + 1) & mask;
        slots_[i] = rec;
    }
}

bool KelAddressMap::insert(const KelLiveAlloc& rec, const LocationLookup& locations) {
    // At most three quarters full, so probe runs stay short.
    if ((count_ + 1) * 4 > slots_.size() * 3)
        rehash(slots_.empty() ? kFirstSlots : slots_.size() * 2);
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = slot_of(rec.addr);
    for (; slots_[i].flags & KelLiveAlloc::kUsed; i = (i + 1) & mask) {
        if (slots_[i].addr != rec.addr) continue;
        const KelLiveAlloc& old = slots_[i];
        std::cerr << " addr: " << rec.addr << " already in DB!!!"
                  << " rec: " << old.record_nr << " size: " << old.size << " hashlock: "
                  << (old.flags & KelLiveAlloc::kUnknownLocation
                          ? kUnknownText
                          : locations.location_text(old.location))
                  << '\n';
        return false;
    }
    slots_[i] = rec;
    ++count_;
    return true;
}

KelLiveAlloc* KelAddressMap::find(std::int64_t address) {
    if (count_ == 0) return nullptr;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = slot_of(address); slots_[i].flags & KelLiveAlloc::kUsed; i = (i + 1) & mask)
        if (slots_[i].addr == address) return &slots_[i];
    return nullptr;
}

void KelAddressMap::remove(std::int64_t address) {
    KelLiveAlloc* hit = find(address);
    if (!hit) {
        std::cerr << " addr: " << address << " is not in DB \n";
        return;
    }
    // Backward shift: pull later records of the probe run into the gap, so that no search
    // stops early at it.
    const std::size_t mask = slots_.size() - 1;
    std::size_t gap = static_cast<std::size_t>(hit - slots_.data());
    for (std::size_t j = (gap + 1) & mask; slots_[j].flags & KelLiveAlloc::kUsed; j = (j + 1) & mask) {
        const std::size_t home = slot_of(slots_[j].addr);
        // The record at j may move to the gap when its home is not within (gap, j].
        if (((j - home) & mask) >= ((j - gap) & mask)) {
            slots_[gap] = slots_[j];
            gap = j;
        }
    }
    slots_[gap] = KelLiveAlloc{};
    --count_;
    // Halved below a quarter full: half full afterwards, far from the next growth.
    if (slots_.size() > kFirstSlots && count_ * 4 < slots_.size()) rehash(slots_.size() / 2);
}

void KelAddressMap::clear_all_mem(KelModel& rp, int colours, bool verbose, char kind) {
    struct Sums {
        std::uint64_t size = 0, tot_size = 0;
    };
    // Colours at or beyond the count are in the overall sums only.
    std::vector<Sums> per_color(static_cast<std::size_t>(std::max(colours, 0)));
    Sums all;
    const std::uint64_t now = rp.malloc_ids->record_count;

    std::vector<KelLiveAlloc> live;
    live.reserve(count_);
    for (const KelLiveAlloc& rec : slots_)
        if (rec.flags & KelLiveAlloc::kUsed) live.push_back(rec);
    std::sort(live.begin(), live.end(),
              [](const KelLiveAlloc& a, const KelLiveAlloc& b) { return a.addr < b.addr; });
    for (const KelLiveAlloc& alloc : live) {
        if (alloc.color < per_color.size()) {
            per_color[alloc.color].size += alloc.size;
            per_color[alloc.color].tot_size += alloc.tot_size;
        }
        all.size += alloc.size;
        all.tot_size += alloc.tot_size;
        rows::CellRow row;
        row.add(alloc.record_nr, now, kind);
        rp.sink->row(rows::TableId::freemem, row.cells());
    }
    // Filling it again costs no more than this release did.
    std::vector<KelLiveAlloc>().swap(slots_);
    shift_ = 64;
    count_ = 0;
    if (!verbose) return;
    std::cout << " >clear_all_mem()\n >size     " << all.size << "\n >tot_size " << all.tot_size
              << '\n';
    for (std::size_t i = 0; i < per_color.size(); ++i)
        std::cout << " >> " << i << " tot_size " << per_color[i].tot_size << " size     "
                  << per_color[i].size << '\n';
}

}  // namespace kel
