// The memory model's record of a memory id: the reserve event with the id's colours, statistics
// and live allocations, its classification from the reserve type, and the release of the whole
// id. Owned by the memory id table (memory.h).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "events/events.h"
#include "model/memory/address_map.h"
#include "model/memory/stats.h"

namespace kel {

class KelModel;
class KelProcess_db;

class KelReserveId : public KelReserveIdEvent {
public:
    explicit KelReserveId(KelFieldSource& r);
    // The placeholder for memory ids no reservation named.
    KelReserveId(std::uint32_t id, std::string reserve_type);
    ~KelReserveId() override;

    // Category and details from the reserve type; links "proc" and "xml" ids to their process.
    void classify(KelProcess_db& processes);
    void add_color(const KelReserveIdColors& c);
    // "Bad Color" beyond the colour-name slots; empty for a colour never described.
    const std::string& color_name(std::uint32_t color) const;
    // The set a booking of the colour goes to: the colour's own slot when it is below the colour
    // count (made zeroed on first use if no description came), else the catch-all set.
    KelMemStats<std::uint64_t>& color_stats(std::uint32_t color);
    void free_all(KelModel& model, bool inconsistent, const KelFreeId& e, std::string_view time_text);
    void reset_all(KelModel& model, bool inconsistent, const KelFreeId& e, std::string_view time_text);
    void clear_memory(KelModel& model, int colours, bool inconsistent, char kind);

    std::vector<std::string> color_names;
    KelMemStats<std::uint64_t> stats{100};
    // One slot per colour, empty until described; color_slots is their number.
    int color_slots = 0;
    std::vector<std::unique_ptr<KelMemStats<std::uint64_t>>> colors;
    // Colours without a slot of their own: beyond the count, or under the unknown-id record.
    KelMemStats<std::uint64_t> other_colors{10};
    std::string bad_color = "Bad Color";
    std::string reserve_time, free_time;
    std::uint64_t reserve_event = 0, free_event = 0;
    bool active = true;
    std::string category = "general", detail1, detail2;
    KelAddressMap with_free;
    KelAddressMap no_free;

private:
    void release(KelModel& model, bool inconsistent, const KelFreeId& e, std::string_view time_text,
                 char kind);
};

}  // namespace kel
