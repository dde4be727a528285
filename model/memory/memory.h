// The memory model of one trace set: source locations, memory ids with their colours and live
// allocations, the bookings of the four allocation events at id, colour, process and global
// level, the release of whole ids, and the heap growth totals. Owned by the model;
// messages about damaged data go to standard output or standard error and the replay goes on.
//
// Colours. An id has one statistics slot per colour of its (clamped) colour count; a colour
// description beyond the count is reported and ignored. A booking for a colour below the count
// whose description has not come yet makes its slot zeroed on first use. A booking for a colour
// at or beyond the count, and every booking under the unknown-id record (which has no slots),
// goes to the id's catch-all set, and the same holds for a process's sets per id. Rows show the
// set the booking went to, so every row keeps its columns and no vector is indexed outside.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "model/memory/reserve_id.h"
#include "model/memory/stats.h"
#include "tracefmt/fields.h"

namespace kel {

class KelHashLoc;
class KelModel;
class KelFreeId;
class KelMallocWF;
class KelMallocNF;
class KelFree;
class KelFreeRealloc;

// Source locations by address. Unknown addresses give the placeholder record's text.
class KelHashLoc_db : public LocationLookup {
public:
    KelHashLoc_db();
    ~KelHashLoc_db() override;
    // Stores the record; a location already known is reported and the new record dropped.
    bool add(std::unique_ptr<KelHashLoc> loc);
    std::string_view location_text(std::int64_t address) const override;
    bool knows(std::int64_t address) const override { return locs_.count(address) != 0; }
    const std::map<std::int64_t, std::unique_ptr<KelHashLoc>>& locations() const { return locs_; }

private:
    std::map<std::int64_t, std::unique_ptr<KelHashLoc>> locs_;
    std::unique_ptr<KelHashLoc> default_;
};

class KelMallocId_db {
public:
    KelMallocId_db();
    ~KelMallocId_db();
    KelMallocId_db(const KelMallocId_db&) = delete;
    KelMallocId_db& operator=(const KelMallocId_db&) = delete;

    // Stores the record and makes it current. An id already reserved is reported, the record is
    // dropped and null returned: the earlier record stays in force and current.
    KelReserveId* add(std::unique_ptr<KelReserveId> id);
    // Never null: an id no reservation named gives the unknown-id record.
    KelReserveId* find(std::uint32_t id) {
        if (cached_ && cached_id_ == id) return cached_;
        KelReserveId* rec = look_up(id);
        cached_id_ = id;
        cached_ = rec;
        return rec;
    }
    KelReserveId* current() { return current_; }
    const KelReserveId& unknown() const { return *unknown_; }
    const std::map<std::uint32_t, std::unique_ptr<KelReserveId>>& records() const { return ids_; }

    // The bookings of the allocation events; each returns the event's record number.
    std::uint64_t book_malloc_wf(KelModel& model, KelMallocWF& e);
    std::uint64_t book_malloc_nf(KelModel& model, KelMallocNF& e);
    std::uint64_t book_free(KelModel& model, KelFree& e);
    std::uint64_t book_realloc(KelModel& model, KelFreeRealloc& e);

    // Releases (reset false) or resets a whole memory id. An id never reserved is handled on the
    // unknown-id record, which holds every allocation made under such ids.
    void free_id(KelModel& model, const KelFreeId& e, std::string_view time_text, bool reset);

    // Advances the memory record count; returns the new count.
    std::uint64_t count_record() {
        global.records.increment();
        return global.records.count;
    }

    KelMemStats<std::uint64_t> global{1000};
    // The memory record count, under the name the marker rows read it by.
    const std::uint64_t& record_count = global.records.count;

    // Heap growth totals.
    std::uint64_t growth_bytes = 0;
    int growth_count = 0;
    std::uint64_t gap_bytes = 0;
    int gap_count = 0;

private:
    KelReserveId* look_up(std::uint32_t id);

    // The block the last free released: a moved block's new allocation follows its free and
    // names it as its source.
    struct Freed {
        std::uint32_t id = 0;
        std::uint64_t addr = 0;
        std::uint64_t record_nr = 0;
    } last_freed_;

    std::map<std::uint32_t, std::unique_ptr<KelReserveId>> ids_;
    // The last lookup: a row asks for its id several times. An add may change what it finds.
    std::uint32_t cached_id_ = 0;
    KelReserveId* cached_ = nullptr;
    KelReserveId* current_ = nullptr;
    std::unique_ptr<KelReserveId> unknown_;
};

}  // namespace kel
