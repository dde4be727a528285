// Live allocations of one memory id, by address. The decoded allocation event itself is the
// live record: the map owns it from its malloc until the free that matches it or the free id or
// reset id that empties the map. Instantiated for the two allocation events only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>

namespace kel {

class KelReplay;

template <typename Alloc>
class KelAddressMap {
public:
    // Stores the allocation and takes it out of `alloc`. An address that is already live is
    // reported on standard error and `alloc` keeps the record: the caller still needs it for its
    // row and destroys it afterwards, so the first allocation stays the one a free matches.
    bool add(std::int64_t address, std::unique_ptr<Alloc>& alloc);
    // Null when the address is not live.
    Alloc* find(std::int64_t address);
    // Removes and destroys the allocation; an address that is not live is reported.
    void remove(std::int64_t address);
    // Releases every live allocation in address order with a "freemem" row of the given kind,
    // then empties the map. Sizes are summed per colour below `colours` and overall; verbose
    // writes the sums to standard output.
    void clear_all_mem(KelReplay& replay, int colours, bool verbose, char kind);

    std::size_t size() const { return live_.size(); }
    const std::map<std::int64_t, std::unique_ptr<Alloc>>& entries() const { return live_; }

private:
    std::map<std::int64_t, std::unique_ptr<Alloc>> live_;
};

}  // namespace kel
