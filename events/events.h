// The event hierarchy: one class per record type, each reading its own fields through the
// replay object's readers, printing its debug form and, for measured events, carrying the
// context snapshot of the moment it was read. Three classes outlive their record as model
// records (KelHashLoc, KelReserveId, KelObjectLoad); an allocation (KelMallocWF, KelMallocNF)
// leaves only a compact record in its id's live table; every other event lives on the record
// loop's stack for one record.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "model/memory/address_map.h"
#include "model/memory/stats.h"
#include "model/process/function.h"

namespace kel {

class KelReplay;

class KelEvent {
public:
    KelEvent(int tag, KelReplay* replay);
    virtual ~KelEvent() = default;
    KelEvent(const KelEvent&) = delete;
    KelEvent& operator=(const KelEvent&) = delete;

    virtual void read() {}
    // Writes the print form and a line end at debug level 2; nothing otherwise.
    std::ostream& print(std::ostream& os) const;

    int tag;
    int field_index = 0;
    // Null only for the placeholder records of the model tables, which read nothing.
    KelReplay* replay;

protected:
    virtual void print_form(std::ostream& os) const { (void)os; }

    // Defined with the replay object (replay/replay.h), which every reading event includes.
    inline std::uint32_t read_uint(std::uint32_t& out);
    inline std::int32_t read_int(std::int32_t& out);
    inline std::int64_t read_number(std::int64_t& out);
    std::string& read_string(std::string& out);
    inline void read_location(std::string_view& text, std::int64_t& value);

private:
    inline int next_width();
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

class KelMeasurement : public KelEvent {
public:
    KelMeasurement(int tag, KelReplay& replay);
    // The event's own part of its row.
    virtual void add_cells(rows::CellRow& row) const = 0;
    // The context columns.
    void add_context(rows::CellRow& row) const;

    KelSnapshot snapshot;
};

class KelMemory : public KelMeasurement {
public:
    using KelMeasurement::KelMeasurement;
    void add_cells(rows::CellRow& row) const override;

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

// The four allocation events book themselves in the memory model as the last step of their
// reading (apply) and keep the record number the booking gives.
class KelMallocWF : public KelMemory {
public:
    explicit KelMallocWF(KelReplay& r);
    void read() override;
    std::uint64_t apply();
    void add_cells(rows::CellRow& row) const override;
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
    explicit KelMallocNF(KelReplay& r);
    void read() override;
    std::uint64_t apply();
    void add_cells(rows::CellRow& row) const override;
    std::uint32_t id = 0, color = 0;
    std::int64_t addr = 0;
    std::uint32_t size = 0, tot_size = 0;

protected:
    void print_form(std::ostream& os) const override;
};

class KelFree : public KelMemory {
public:
    explicit KelFree(KelReplay& r);
    void read() override;
    std::uint64_t apply();
    void add_cells(rows::CellRow& row) const override;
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
    explicit KelFreeRealloc(KelReplay& r);
    void read() override;
    std::uint64_t apply();
    void add_cells(rows::CellRow& row) const override;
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
    KelFRID(int tag, std::uint32_t id, KelReplay& r);
    void add_cells(rows::CellRow& row) const override;
    std::uint32_t id = 0;

protected:
    void print_form(std::ostream& os) const override;
};

// ---- heap figures

class KelSbrk : public KelMemInfo {
public:
    explicit KelSbrk(KelReplay& r);
    void read() override;
    void add_cells(rows::CellRow& row) const override;
    std::int64_t addr = 0;
    std::uint32_t size = 0;

protected:
    void print_form(std::ostream& os) const override;
};

class KelSbrkGap : public KelMemInfo {
public:
    explicit KelSbrkGap(KelReplay& r);
    void read() override;
    void add_cells(rows::CellRow& row) const override;
    // c_sbrk - l_sbrk.
    std::int64_t gap() const;
    std::int64_t l_sbrk = 0, c_sbrk = 0;

protected:
    void print_form(std::ostream& os) const override;
};

class KelMallInfo : public KelMemInfo {
public:
    explicit KelMallInfo(KelReplay& r);
    void read() override;
    void add_cells(rows::CellRow& row) const override;
    std::uint32_t arena = 0, used = 0, freed = 0;

protected:
    void print_form(std::ostream& os) const override;
};

class KelSymbolAlloc : public KelMeasurement {
public:
    explicit KelSymbolAlloc(KelReplay& r);
    void read() override;
    void add_cells(rows::CellRow& row) const override { (void)row; }
    std::int64_t sym = 0;
    std::uint32_t flags = 0, size = 0;
    std::string name;

protected:
    void print_form(std::ostream& os) const override;
};

// ---- context events

class KelReserveIdColors;
class KelFreeId;

// The reserve event is also the memory id's record in the memory model for the rest of the
// trace set: its colours, statistics and live allocations (model/memory/reserve_id.cpp).
class KelReserveId : public KelContext {
public:
    // The largest colour count the allocator gives an id.
    static constexpr int kMaxColors = 16;

    explicit KelReserveId(KelReplay& r);
    // The placeholder for memory ids no reservation named.
    KelReserveId(std::uint32_t id, std::string reserve_type);
    ~KelReserveId() override;
    void read() override;

    // Category and details from the reserve type; links "proc" and "xml" ids to their process.
    void classify();
    void add_color(const KelReserveIdColors& c);
    // "Bad Color" beyond the colour-name slots; empty for a colour never described.
    const std::string& color_name(std::uint32_t color) const;
    // The set a booking of the colour goes to: the colour's own slot when it is below the colour
    // count (made zeroed on first use if no description came), else the catch-all set.
    KelMemStats<std::uint64_t>& color_stats(std::uint32_t color);
    void free_all(bool inconsistent, const KelFreeId& e, std::string_view time_text);
    void reset_all(bool inconsistent, const KelFreeId& e, std::string_view time_text);
    // The unknown-id record has no replay of its own, so the rows' replay is passed in.
    void clear_memory(KelReplay& rp, int colours, bool inconsistent, char kind);

    std::uint32_t id = 0, default_size = 0;
    std::string_view location_text;
    std::int64_t location = 0;
    // Clamped to 0..kMaxColors when read.
    int nr_colors = 0;
    std::string reserve_type;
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
    void release(bool inconsistent, const KelFreeId& e, std::string_view time_text, char kind);

protected:
    void print_form(std::ostream& os) const override;
};

class KelReserveIdColors : public KelContext {
public:
    explicit KelReserveIdColors(KelReplay& r);
    void read() override;
    std::uint32_t color = 0;
    std::string colorname;

protected:
    void print_form(std::ostream& os) const override;
};

// Release (tag F) or reset (tag Z) of a memory id.
class KelFreeId : public KelContext {
public:
    explicit KelFreeId(KelReplay& r, int tag = 'F');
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
    explicit KelResetId(KelReplay& r) : KelFreeId(r, 'Z') {}
};

class KelProcessStart : public KelContext {
public:
    explicit KelProcessStart(KelReplay& r);
    void read() override;
    std::uint32_t pid = 0, parent = 0;
    std::string session_name;

protected:
    void print_form(std::ostream& os) const override;
};

class KelProcessEnd : public KelContext {
public:
    explicit KelProcessEnd(KelReplay& r);
    void read() override;
    std::uint32_t pid = 0;

protected:
    void print_form(std::ostream& os) const override;
};

class KelProcessSpecialLoad : public KelContext {
public:
    explicit KelProcessSpecialLoad(KelReplay& r);
    void read() override;
    std::uint32_t pid = 0;
    std::int32_t funnr = 0;
    std::string funcname;

protected:
    void print_form(std::ostream& os) const override;
};

class csv_file;
class kel_hdr;

// Kept as the object record of the object table, with the object's function definitions.
class KelObjectLoad : public KelContext {
public:
    explicit KelObjectLoad(KelReplay& r);
    // The placeholder object of the object table.
    KelObjectLoad();
    ~KelObjectLoad() override;
    void read() override;
    // A later definition of the same number takes the place of the earlier one.
    void add_function(std::int32_t funnr, std::string name);
    void add_hshell_function(std::int32_t funnr, std::string name);
    // One row per 3GL function, in signed number order.
    void write_functions(rows::RowSink& sink) const;

    std::uint32_t id_of_obj = 0;
    std::string object_name;
    using Definitions = std::map<std::int32_t, KelFunctionDef>;
    Definitions functions, hshell_functions;

private:
    // Replaced definitions stay alive in their own nodes: processes that built their tables
    // still point at them.
    std::vector<Definitions::node_type> replaced_;

protected:
    void print_form(std::ostream& os) const override;
};

// A 3GL function (tag l) or an hshell function (tag b) of an object.
class KelObjectFunctionLoad : public KelContext {
public:
    explicit KelObjectFunctionLoad(KelReplay& r, int tag = 'l');
    void read() override;
    std::uint32_t id_of_obj = 0;
    std::int32_t funnr = 0;
    std::string funcname;

protected:
    void print_form(std::ostream& os) const override;
};

class KelObjectGlobalLoad : public KelObjectFunctionLoad {
public:
    explicit KelObjectGlobalLoad(KelReplay& r) : KelObjectFunctionLoad(r, 'b') {}
};

class KelObjectLink : public KelContext {
public:
    explicit KelObjectLink(KelReplay& r);
    void read() override;
    std::uint32_t pid = 0, id_of_obj = 0;

protected:
    void print_form(std::ostream& os) const override;
};

// ---- change-context events

class KelFlowIn : public KelChangeContext {
public:
    explicit KelFlowIn(KelReplay& r);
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
    explicit KelFlowOut(KelReplay& r);
};

class KelHshellFlowIn : public KelChangeContext {
public:
    explicit KelHshellFlowIn(KelReplay& r);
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
    explicit KelHshellFlowOut(KelReplay& r);
    void read() override;
    std::uint32_t id_of_obj = 0, fun3glnr = 0;
    std::int32_t funnr = 0;
    std::string args;

protected:
    void print_form(std::ostream& os) const override;
};

class KelSchedule : public KelChangeContext {
public:
    explicit KelSchedule(KelReplay& r);
    void read() override;
    std::uint32_t curr_pid = 0, new_pid = 0;

protected:
    void print_form(std::ostream& os) const override;
};

class KelQueryIn : public KelChangeContext {
public:
    explicit KelQueryIn(KelReplay& r);
    void read() override;
    std::uint32_t qid = 0, type = 0;
    std::string query;

protected:
    void print_form(std::ostream& os) const override;
};

class KelQueryOut : public KelChangeContext {
public:
    explicit KelQueryOut(KelReplay& r);
    void read() override;
    std::uint32_t qid = 0, linked_qid = 0;

protected:
    void print_form(std::ostream& os) const override;
};

// ---- other events

class KelHashLoc : public KelEvent {
public:
    explicit KelHashLoc(KelReplay& r);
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
    explicit KelTimeStamp(KelReplay& r);
    // A time stamp made from known times (header start and end, the loop's current time).
    KelTimeStamp(KelReplay& r, std::int64_t secs, std::int64_t nsecs);
    void read() override;
    void set(std::int64_t secs, std::int64_t nsecs);
    std::uint32_t tv_secs = 0, tv_nsecs = 0;
    std::string time_text;

protected:
    void print_form(std::ostream& os) const override;
};

class KelMarker : public KelEvent {
public:
    explicit KelMarker(KelReplay& r);
    void read() override;
    std::string text;

protected:
    void print_form(std::ostream& os) const override;
};

class KelSymbolNew : public KelEvent {
public:
    explicit KelSymbolNew(KelReplay& r);
    void read() override;
    std::int64_t sym = 0;
    std::int32_t symnr = 0, sym_type = 0;

protected:
    void print_form(std::ostream& os) const override;
};

class KelSymbolDims : public KelEvent {
public:
    explicit KelSymbolDims(KelReplay& r);
    void read() override;
    std::int64_t sym = 0;
    std::uint32_t nrdims = 0;
    std::uint32_t dims[4] = {0, 0, 0, 0};

protected:
    void print_form(std::ostream& os) const override;
};

class KelSymbolDdName : public KelEvent {
public:
    explicit KelSymbolDdName(KelReplay& r);
    void read() override;
    std::int64_t sym = 0;
    std::string dd_name;

protected:
    void print_form(std::ostream& os) const override;
};

}  // namespace kel
