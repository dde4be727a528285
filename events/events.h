// The event hierarchy: one class per record type, each reading its own fields through a narrow
// reader (KelFieldSource, which the replay fills), printing its debug form and, for measured
// events, carrying the context snapshot the model gives it. Events know nothing of the model:
// the model books them and writes their rows. KelHashLoc outlives its record in the model's
// location table, and the model's records of a memory id and of an object extend the reserve
// and object load events; every other event lives on the record loop's stack for one record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <array>

#include "tracefmt/fields.h"
#include "tracefmt/header.h"

namespace kel {

// What an event reads its fields through: the cursor over the data file, the width of each field
// as the header states it, and the source-location texts. Filled by the replay for each set.
class KelFieldSource {
public:
    // Width of the next field of a record type; from a table made once per set for the first
    // fields, as every field of every record asks.
    int field_size(int tag, int index) const {
        if (static_cast<unsigned>(index) < kWidthSlots)
            return widths_[static_cast<unsigned char>(tag)][static_cast<unsigned>(index)];
        return header_->field_size(tag, index);
    }
    FieldReader& reader() { return reader_; }
    const LocationLookup& locations() const { return *locations_; }

protected:
    // Filled by the replay for each set.
    static constexpr unsigned kWidthSlots = 16;
    std::array<std::array<int, kWidthSlots>, 256> widths_{};
    const kel_hdr* header_ = nullptr;
    const LocationLookup* locations_ = nullptr;
    FieldReader reader_;
};

class KelEvent {
public:
    KelEvent(int tag, KelFieldSource* source);
    virtual ~KelEvent() = default;
    KelEvent(const KelEvent&) = delete;
    KelEvent& operator=(const KelEvent&) = delete;

    virtual void read() {}
    // Writes the print form and a line end at debug level 2; nothing otherwise.
    std::ostream& print(std::ostream& os) const;

    int tag;
    int field_index = 0;
    // Null only for the placeholder records of the model tables, which read nothing.
    KelFieldSource* source;

protected:
    virtual void print_form(std::ostream& os) const { (void)os; }

    // Inline, so that each record's reads inline into its event.
    std::uint32_t read_uint(std::uint32_t& out) { return source->reader().read_uint(next_width(), out); }
    std::int32_t read_int(std::int32_t& out) { return source->reader().read_int(next_width(), out); }
    std::int64_t read_number(std::int64_t& out) {
        return source->reader().read_number(next_width(), out);
    }
    std::string& read_string(std::string& out);
    void read_location(std::string_view& text, std::int64_t& value) {
        source->reader().read_location(next_width(), text, value, source->locations());
    }

private:
    int next_width() { return source->field_size(tag, field_index++); }
};

class KelContext : public KelEvent {
protected:
    using KelEvent::KelEvent;
};
class KelChangeContext : public KelEvent {
protected:
    using KelEvent::KelEvent;
};

// Context of the current process at the moment a measured event was read. The texts are the
// process's own: a measured event is written within its record, before any later record can
// change them. An event kept longer copies them (KelQueryContext).
struct KelSnapshot {
    std::uint32_t pid = 0;
    std::uint32_t arc = 0;
    std::string_view hshell_function;
    std::uint64_t hshell_sym = 0;
    std::string_view hshell_args;
};

// The snapshot is the model's to fill (KelModel::snapshot) when the event is read.
class KelMeasurement : public KelEvent {
public:
    using KelEvent::KelEvent;
    KelSnapshot snapshot;
};

class KelMemory : public KelMeasurement {
public:
    using KelMeasurement::KelMeasurement;

    // Points into the trace set's source-location table.
    std::string_view location_text;
    std::int64_t location = 0;
    std::uint64_t record_nr = 0;
};

class KelMemInfo : public KelMeasurement {
protected:
    using KelMeasurement::KelMeasurement;
};

// ---- memory events

// The four allocation events keep the record number their booking in the memory model gives.
class KelMallocWF : public KelMemory {
public:
    explicit KelMallocWF(KelFieldSource& r);
    void read() override;
    std::uint32_t id = 0, color = 0;
    std::int64_t addr = 0, addr_realloc = 0;
    std::uint32_t size = 0, tot_size = 0;
    // Record number of the allocation being reallocated; 0 when none or not live.
    std::uint64_t realloc_record_nr = 0;

protected:
    void print_form(std::ostream& os) const override;
};

class KelMallocNF : public KelMemory {
public:
    explicit KelMallocNF(KelFieldSource& r);
    void read() override;
    std::uint32_t id = 0, color = 0;
    std::int64_t addr = 0;
    std::uint32_t size = 0, tot_size = 0;

protected:
    void print_form(std::ostream& os) const override;
};

class KelFree : public KelMemory {
public:
    explicit KelFree(KelFieldSource& r);
    void read() override;
    std::uint32_t id = 0, color = 0;
    std::int64_t addr = 0;
    // What the matching allocation held; zeros for an illegal free.
    std::uint32_t size = 0, tot_size = 0;
    std::uint64_t alloc_record_nr = 0;

protected:
    void print_form(std::ostream& os) const override;
};

class KelFreeRealloc : public KelMemory {
public:
    explicit KelFreeRealloc(KelFieldSource& r);
    void read() override;
    std::uint32_t id = 0, color = 0;
    std::int64_t addr = 0, addr_free = 0;
    std::uint32_t size = 0, tot_size = 0;
    std::int64_t size_change = 0;
    std::int32_t tot_size_change = 0;
    std::uint64_t prev_record_nr = 0;

protected:
    void print_form(std::ostream& os) const override;
};

// Built by the memory model for a freed or reset memory id; reads nothing.
class KelFRID : public KelMemory {
public:
    KelFRID(int tag, std::uint32_t id);
    std::uint32_t id = 0;

protected:
    void print_form(std::ostream& os) const override;
};

// ---- heap figures

class KelSbrk : public KelMemInfo {
public:
    explicit KelSbrk(KelFieldSource& r);
    void read() override;
    std::int64_t addr = 0;
    std::uint32_t size = 0;

protected:
    void print_form(std::ostream& os) const override;
};

class KelSbrkGap : public KelMemInfo {
public:
    explicit KelSbrkGap(KelFieldSource& r);
    void read() override;
    // c_sbrk - l_sbrk.
    std::int64_t gap() const;
    std::int64_t l_sbrk = 0, c_sbrk = 0;

protected:
    void print_form(std::ostream& os) const override;
};

class KelMallInfo : public KelMemInfo {
public:
    explicit KelMallInfo(KelFieldSource& r);
    void read() override;
    std::uint32_t arena = 0, used = 0, freed = 0;

protected:
    void print_form(std::ostream& os) const override;
};

class KelSymbolAlloc : public KelMeasurement {
public:
    explicit KelSymbolAlloc(KelFieldSource& r);
    void read() override;
    std::int64_t sym = 0;
    std::uint32_t flags = 0, size = 0;
    std::string name;

protected:
    void print_form(std::ostream& os) const override;
};

// ---- context events

class KelReserveIdColors;
class KelFreeId;

// Reservation of a memory id (tag R). The memory model's record of the id extends it.
class KelReserveIdEvent : public KelContext {
public:
    // The largest colour count the allocator gives an id.
    static constexpr int kMaxColors = 16;

    explicit KelReserveIdEvent(KelFieldSource& r);
    // A record that read nothing (the placeholder of the model's table).
    KelReserveIdEvent(std::uint32_t id, std::string reserve_type, int nr_colors);
    void read() override;

    std::uint32_t id = 0, default_size = 0;
    std::string_view location_text;
    std::int64_t location = 0;
    // Clamped to 0..kMaxColors when read.
    int nr_colors = 0;
    std::string reserve_type;

protected:
    void print_form(std::ostream& os) const override;
};

class KelReserveIdColors : public KelContext {
public:
    explicit KelReserveIdColors(KelFieldSource& r);
    void read() override;
    std::uint32_t color = 0;
    std::string colorname;

protected:
    void print_form(std::ostream& os) const override;
};

// Release (tag F) or reset (tag Z) of a memory id.
class KelFreeId : public KelContext {
public:
    explicit KelFreeId(KelFieldSource& r, int tag = 'F');
    void read() override;
    std::uint32_t id = 0;
    std::string_view location_text;
    std::int64_t location = 0;
    std::uint32_t tot_size_wf = 0, tot_size_nf = 0;

protected:
    void print_form(std::ostream& os) const override;
};

class KelResetId : public KelFreeId {
public:
    explicit KelResetId(KelFieldSource& r) : KelFreeId(r, 'Z') {}
};

class KelProcessStart : public KelContext {
public:
    explicit KelProcessStart(KelFieldSource& r);
    void read() override;
    std::uint32_t pid = 0, parent = 0;
    std::string session_name;

protected:
    void print_form(std::ostream& os) const override;
};

class KelProcessEnd : public KelContext {
public:
    explicit KelProcessEnd(KelFieldSource& r);
    void read() override;
    std::uint32_t pid = 0;

protected:
    void print_form(std::ostream& os) const override;
};

class KelProcessSpecialLoad : public KelContext {
public:
    explicit KelProcessSpecialLoad(KelFieldSource& r);
    void read() override;
    std::uint32_t pid = 0;
    std::int32_t funnr = 0;
    std::string funcname;

protected:
    void print_form(std::ostream& os) const override;
};

// Load of an object (tag L). The object table's record of the object extends it.
class KelObjectLoadEvent : public KelContext {
public:
    explicit KelObjectLoadEvent(KelFieldSource& r);
    // A record that read nothing (the placeholder object).
    KelObjectLoadEvent();
    void read() override;

    std::uint32_t id_of_obj = 0;
    // Set by the object table from the id's reserve type.
    std::string object_name;

protected:
    void print_form(std::ostream& os) const override;
};

// A 3GL function (tag l) or an hshell function (tag b) of an object.
class KelObjectFunctionLoad : public KelContext {
public:
    explicit KelObjectFunctionLoad(KelFieldSource& r, int tag = 'l');
    void read() override;
    std::uint32_t id_of_obj = 0;
    std::int32_t funnr = 0;
    std::string funcname;

protected:
    void print_form(std::ostream& os) const override;
};

class KelObjectGlobalLoad : public KelObjectFunctionLoad {
public:
    explicit KelObjectGlobalLoad(KelFieldSource& r) : KelObjectFunctionLoad(r, 'b') {}
};

class KelObjectLink : public KelContext {
public:
    explicit KelObjectLink(KelFieldSource& r);
    void read() override;
    std::uint32_t pid = 0, id_of_obj = 0;

protected:
    void print_form(std::ostream& os) const override;
};

// ---- change-context events

class KelFlowIn : public KelChangeContext {
public:
    explicit KelFlowIn(KelFieldSource& r);
    void read() override;
    std::uint32_t parent_id = 0;
    std::int32_t parent_funnr = 0;
    std::uint32_t child_id = 0;
    std::int32_t child_funnr = 0;

protected:
    void print_form(std::ostream& os) const override;
};

class KelFlowOut : public KelChangeContext {
public:
    explicit KelFlowOut(KelFieldSource& r);
};

class KelHshellFlowIn : public KelChangeContext {
public:
    explicit KelHshellFlowIn(KelFieldSource& r);
    void read() override;
    std::uint32_t id_of_obj = 0, fun3glnr = 0;
    std::int32_t funnr = 0;
    std::int64_t sym = 0;
    std::string args;

protected:
    void print_form(std::ostream& os) const override;
};

class KelHshellFlowOut : public KelChangeContext {
public:
    explicit KelHshellFlowOut(KelFieldSource& r);
    void read() override;
    std::uint32_t id_of_obj = 0, fun3glnr = 0;
    std::int32_t funnr = 0;
    std::string args;

protected:
    void print_form(std::ostream& os) const override;
};

class KelSchedule : public KelChangeContext {
public:
    explicit KelSchedule(KelFieldSource& r);
    void read() override;
    std::uint32_t curr_pid = 0, new_pid = 0;

protected:
    void print_form(std::ostream& os) const override;
};

class KelQueryIn : public KelChangeContext {
public:
    explicit KelQueryIn(KelFieldSource& r);
    void read() override;
    std::uint32_t qid = 0, type = 0;
    std::string query;

protected:
    void print_form(std::ostream& os) const override;
};

class KelQueryOut : public KelChangeContext {
public:
    explicit KelQueryOut(KelFieldSource& r);
    void read() override;
    std::uint32_t qid = 0, linked_qid = 0;

protected:
    void print_form(std::ostream& os) const override;
};

// ---- other events

class KelHashLoc : public KelEvent {
public:
    explicit KelHashLoc(KelFieldSource& r);
    // The placeholder for locations no H record named.
    KelHashLoc();
    void read() override;
    std::int64_t location = 0;
    std::string source_line;

protected:
    void print_form(std::ostream& os) const override;
};

class KelTimeStamp : public KelEvent {
public:
    explicit KelTimeStamp(KelFieldSource& r);
    // A time stamp made from known times (header start and end, the loop's current time).
    KelTimeStamp(std::int64_t secs, std::int64_t nsecs);
    void read() override;
    void set(std::int64_t secs, std::int64_t nsecs);
    std::uint32_t tv_secs = 0, tv_nsecs = 0;
    std::string time_text;

protected:
    void print_form(std::ostream& os) const override;
};

class KelMarker : public KelEvent {
public:
    explicit KelMarker(KelFieldSource& r);
    void read() override;
    std::string text;

protected:
    void print_form(std::ostream& os) const override;
};

class KelSymbolNew : public KelEvent {
public:
    explicit KelSymbolNew(KelFieldSource& r);
    void read() override;
    std::int64_t sym = 0;
    std::int32_t symnr = 0, sym_type = 0;

protected:
    void print_form(std::ostream& os) const override;
};

class KelSymbolDims : public KelEvent {
public:
    explicit KelSymbolDims(KelFieldSource& r);
    void read() override;
    std::int64_t sym = 0;
    std::uint32_t nrdims = 0;
    std::uint32_t dims[4] = {0, 0, 0, 0};

protected:
    void print_form(std::ostream& os) const override;
};

class KelSymbolDdName : public KelEvent {
public:
    explicit KelSymbolDdName(KelFieldSource& r);
    void read() override;
    std::int64_t sym = 0;
    std::string dd_name;

protected:
    void print_form(std::ostream& os) const override;
};

}  // namespace kel
