// The model of one trace set: its tables (processes, objects, memory ids and locations, queries)
// and the small context the replay fills while it reads (current pid and time, the counters of
// the run). Its operations book events, change the tables and hand every row, once, to the row
// sink. Calls events/ for the records it keeps and rows/ for the sink; knows nothing of the
// replay, of files or of text formats.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "events/events.h"
#include "model/memory/memory.h"
#include "model/process/objects.h"
#include "model/process/process.h"
#include "model/query/query.h"
#include "rows/sink.h"

namespace kel {

// Counters that run on across the trace sets of one program run.
struct KelRunCounters {
    std::uint32_t memory_events = 0;
    std::uint32_t marker_number = 0;
    std::uint64_t previous_memory_records = 0;
    std::uint64_t heap_row = 0;
    std::uint64_t native_info = 0;
};
extern KelRunCounters run_counters;

class KelModel {
public:
    KelModel();
    ~KelModel();
    KelModel(const KelModel&) = delete;
    KelModel& operator=(const KelModel&) = delete;

    // ---- the context, filled by the replay
    rows::RowSink* sink = nullptr;
    std::uint32_t current_pid = 0;
    std::string_view current_time_text() const { return *time_text_; }
    // The text stays the replay's; it changes with every time stamp record.
    void follow_time_text(const std::string& text) { time_text_ = &text; }

    // ---- the tables, made by set_up_tables; the default process starts at the given time
    void set_up_tables(const std::string& start_time);
    std::unique_ptr<KelProcess> default_process;
    std::unique_ptr<KelHashLoc_db> hashlocs;
    std::unique_ptr<KelMallocId_db> malloc_ids;
    std::unique_ptr<KelObject_db> objects;
    std::unique_ptr<KelProcess_db> processes;
    std::unique_ptr<Query_db> queries;
    // The SQL operation between its entry and exit records, and the last prepared query.
    std::unique_ptr<KelQueryCall> current_query;
    KelQuery* last_prepared = nullptr;
    std::uint32_t query_count = 0;

    // The context of the current process, as a measured event carries it.
    KelSnapshot snapshot();
    // The context columns of a row.
    void add_context(const KelSnapshot& snapshot, rows::CellRow& row) const;
    std::uint32_t current_arc();
    std::uint64_t current_hshell_sym();
    // Number of the SQL operation in progress, 0 when none.
    std::uint32_t current_query_number() const;

    void write_marker_row(std::string_view name, std::string_view kind, std::string_view time,
                          std::string_view text);
    void write_record_marker(std::uint32_t n);
    void count_memory_event();
    void write_flow_row(KelProcess& p, char direction);

    // SQL operations: an entry opens one, its exit completes it with a "queryevents" row.
    void query_in(const KelQueryIn& e);
    void query_out(const KelQueryOut& e);
    // Heap growth and gaps add to the totals every memory row shows.
    void book_heap(const KelSbrk& e);
    void book_heap(const KelSbrkGap& e);

    // The memory events as they come (model/memory/memory_events.cpp): each is booked, its rows
    // written; allocations keep the record number the booking gives.
    void location(std::unique_ptr<KelHashLoc> e);
    void allocation(KelMallocWF& e);
    void allocation(KelMallocNF& e);
    void allocation(KelFree& e);
    void allocation(KelFreeRealloc& e);
    void heap(KelSbrk& e);
    void heap(KelSbrkGap& e);
    void heap(KelMallInfo& e);
    void reserve(std::unique_ptr<KelReserveId> e);
    void color(const KelReserveIdColors& e);
    // Free id (reset false) or reset id.
    void release_id(const KelFreeId& e, bool reset);

    // The sections of a "memory" row, each filled only when the sink reads a cell of it.
    struct MemoryRowPlan {
        enum Section {
            arc_context,
            colour_live,
            colour_rest,
            malid_live,
            malid_rest,
            process_live,
            process_rest,
            process_id_colour,  // process m and process c, made from one lookup
            trace_set,
            heap_totals,
            count
        };
        std::array<bool, count> read{};
        std::array<std::size_t, count> cells{};
    };
    // The row every "memory" row is made in: reused, so that the cells of the sections left out
    // hold earlier values, never uninitialised ones.
    rows::ReusedCellRow& memory_row() {
        memory_row_.clear();
        return memory_row_;
    }
    const MemoryRowPlan& memory_row_plan() {
        if (plan_sink_ != sink) plan_memory_rows();
        return plan_;
    }

private:
    void plan_memory_rows();
    static const std::string no_time_;
    const std::string* time_text_ = &no_time_;
    const rows::RowSink* plan_sink_ = nullptr;
    MemoryRowPlan plan_;
    rows::ReusedCellRow memory_row_;
};

// The event's row cells after the time column: "memory" for the memory events, "sbrk" and
// "arena" for the heap figures.
void add_cells(KelModel& model, const KelMallocWF& e, rows::ReusedCellRow& row);
void add_cells(KelModel& model, const KelMallocNF& e, rows::ReusedCellRow& row);
void add_cells(KelModel& model, const KelFree& e, rows::ReusedCellRow& row);
void add_cells(KelModel& model, const KelFreeRealloc& e, rows::ReusedCellRow& row);
void add_cells(KelModel& model, const KelFRID& e, rows::ReusedCellRow& row);
void add_cells(KelModel& model, const KelSbrk& e, rows::CellRow& row);
void add_cells(KelModel& model, const KelSbrkGap& e, rows::CellRow& row);
void add_cells(KelModel& model, const KelMallInfo& e, rows::CellRow& row);

}  // namespace kel
