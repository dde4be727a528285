// Live allocations of one memory id, by address: an open-addressing table (linear probing,
// backward-shift removal) of compact records holding what later rows need of an allocation. The
// table is between a quarter and three quarters full, and empty after a release, so its memory
// follows the id's live count, not the most it ever held.
// The table owns its records from the malloc until the free that matches it or the free id or
// reset id that empties it; a release visits them in signed address order, as rows require.
// Calls nothing but the source-location lookup, for its duplicate-address message.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kel {

class KelModel;
class LocationLookup;

// What the model keeps of a live allocation: 40 bytes.
struct KelLiveAlloc {
    std::int64_t addr = 0;
    std::uint64_t record_nr = 0;
    std::int64_t location = 0;
    std::uint32_t size = 0, tot_size = 0;
    std::uint32_t color = 0;
    // kUsed: the slot holds a record. kUnknownLocation: the location had no source text when
    // the allocation was booked (a later H record does not change what it reports).
    std::uint32_t flags = 0;
    static constexpr std::uint32_t kUsed = 1, kUnknownLocation = 2;
};

class KelAddressMap {
public:
    // Stores the allocation event's record. An address that is already live is reported on
    // standard error and the new record is not stored, so the first allocation stays the one a
    // free matches.
    template <typename Alloc>
    bool add(const Alloc& a, const LocationLookup& locations) {
        KelLiveAlloc rec;
        rec.addr = a.addr;
        rec.record_nr = a.record_nr;
        rec.location = a.location;
        rec.size = a.size;
        rec.tot_size = a.tot_size;
        rec.color = a.color;
        rec.flags = KelLiveAlloc::kUsed | (known(a.location, locations) ? 0 : KelLiveAlloc::kUnknownLocation);
        return insert(rec, locations);
    }
    // Null when the address is not live. Valid until the next add, remove or release.
    KelLiveAlloc* find(std::int64_t address);
    // Removes the allocation; an address that is not live is reported.
    void remove(std::int64_t address);
    // Releases every live allocation in address order with a "freemem" row of the given kind,
    // then empties the table. Sizes are summed per colour below `colours` and overall; verbose
    // writes the sums to standard output.
    void clear_all_mem(KelModel& model, int colours, bool verbose, char kind);

    std::size_t size() const { return count_; }
    std::size_t slots() const { return slots_.size(); }

private:
    static bool known(std::int64_t location, const LocationLookup& locations);
    bool insert(const KelLiveAlloc& rec, const LocationLookup& locations);
    std::size_t slot_of(std::int64_t address) const;
    void rehash(std::size_t slots);

    std::vector<KelLiveAlloc> slots_;
    std::size_t count_ = 0;
    int shift_ = 64;
};

}  // namespace kel
