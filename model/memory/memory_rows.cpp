// The rows of the memory model: the "memory" row of each memory event with the counters it
// touched, the heap rows, and the context columns every measured row carries.
#include <string_view>
#include <utility>

#include "events/events.h"
#include "model/memory/process_memory.h"
#include "model/model.h"

namespace kel {

namespace {

// The columns of a "memory" row from the memory id to the linked record, as each kind fills them.
struct MemoryColumns {
    // Size changes are signed so that a free can show a negative change; the sizes themselves are
    // unsigned.
    std::uint32_t id, color;
    std::int64_t addr;
    std::int64_t size_change, tot_size_change;
    std::uint64_t size, tot_size;
    std::int64_t extra_addr;
    std::uint64_t linked_record;
};

// Which figures of the colour sets the row shows: the live ones, the no-free ones, or zeros (a
// whole id has no colour).
enum class ColorPart { live, nofree, zero };

// Four cells: heap growth bytes and count, then gap bytes and count.
void add_heap_totals(const KelMallocId_db& db, rows::CellRow& row) {
    row.add(db.growth_bytes, db.growth_count, db.gap_bytes, db.gap_count);
}

// Each put overload writes a fixed number of cells for its kind of figure, so a skipped section
// can be replaced by the same count of empty cells.
template <typename T>
void put(rows::CellRow& n, const KelStatSize<T>& s) {
    n.add(s.size, s.tot_size, s.count);
}
template <typename T>
void put(rows::CellRow& n, const KelStatPeak<T>& s) {
    n.add(s.size, s.tot_size);
}
template <typename T>
void put(rows::CellRow& n, const KelStatRec<T>& s) {
    n.add(s.count, s.scaled());
}

// A live section after its current figures.
template <typename T>
void put_rest(rows::CellRow& n, const KelMemStats<T>& s) {
    // The peak, in-use and record figures, in the order the section's columns expect.
    put(n, s.peak);
    put(n, s.in_use);
    put(n, s.records);
}

using Plan = KelModel::MemoryRowPlan;

// The context cells of a memory row: those between pid and sql_op are left out unless read.
void add_memory_context(const KelModel& model, const KelSnapshot& snapshot, const Plan& plan,
                        rows::ReusedCellRow& n) {
    // Both branches yield the same columns: pid, the middle cells (written or skipped by the
    // planned count), then the query number.
    if (plan.read[Plan::arc_context]) {
        model.add_context(snapshot, n);
        return;
    }
    n.add(model.processes->find_process(snapshot.pid).pid);
    n.skip(plan.cells[Plan::arc_context]);
    n.add(model.current_query_number());
}

// The event part of a "memory" row, after its time.
void add_memory_part(KelModel& model, const KelMemory& e, rows::ReusedCellRow& n, const MemoryColumns& c,
                     ColorPart part) {
    KelModel& rp = model;
    const Plan& plan = model.memory_row_plan();
    KelMallocId_db& db = *rp.malloc_ids;
    // find never returns null; an id never reserved gives the unknown-id record.
    KelReserveId& rec = *db.find(c.id);
    // The process is the one named by the event's snapshot pid.
    KelProcessMemory& proc = *rp.processes->find_process(e.snapshot.pid).memory;

    // The event tag as one character, then the memory record count and its scaled value.
    n.add(static_cast<char>(e.tag), db.global.records.count, db.global.records.scaled());
    add_memory_context(model, e.snapshot, plan, n);
    n.add(e.location, c.id, c.color, c.addr, c.size_change, c.tot_size_change, c.size, c.tot_size,
          c.extra_addr, c.linked_record);

    // color, malid and process: the live figures lead each section, which a report may read
    // alone.
    const auto section = [&](Plan::Section live, Plan::Section rest, auto&& put_live_part, auto&& put_rest) {
        // An unread part is skipped by its planned cell count instead of being written, so the
        // later columns keep their places.
        if (plan.read[live]) put_live_part();
        else n.skip(plan.cells[live]);
        if (plan.read[rest]) put_rest();
        else n.skip(plan.cells[rest]);
    };
    // Static zero figures stand in for the colour section of a whole-id row, which has no colour.
    static const KelMemStats<unsigned> zero;
    if (part == ColorPart::zero) {
        section(Plan::colour_live, Plan::colour_rest, [&] { put(n, zero.current); }, [&] { put_rest(n, zero); });
    } else if (const KelMemStats<std::uint64_t>& colour = rec.color_stats(c.color); part == ColorPart::live) {
        section(Plan::colour_live, Plan::colour_rest, [&] { put(n, colour.current); }, [&] { put_rest(n, colour); });
    } else {
        // A no-free row shows the no-free figures where the live ones go, and the no-free totals
        // where the peak goes.
        section(Plan::colour_live, Plan::colour_rest, [&] { put(n, colour.nofree); },
                [&] {
                    put(n, colour.nofree_total);
                    put(n, colour.in_use);
                    put(n, colour.records);
                });
    }
    // The memory id and process sections add the allocated figure after the usual rest.
    section(Plan::malid_live, Plan::malid_rest, [&] { put(n, rec.stats.current); },
            [&] {
                put_rest(n, rec.stats);
                put(n, rec.stats.allocated);
            });
    section(Plan::process_live, Plan::process_rest, [&] { put(n, proc.mem_stats.current); },
            [&] {
                put_rest(n, proc.mem_stats);
                put(n, proc.mem_stats.allocated);
            });

    // process m and process c
    if (plan.read[Plan::process_id_colour]) {
        // Creates the process's set for this id on first use, with the colour count taken from the
        // id's record.
        KelProcessIdStats& proc_id = proc.id_stats(c.id, rec.nr_colors);
        put(n, proc_id.stats.current);
        put(n, proc_id.stats.in_use);
        put(n, proc_id.stats.records);

        static const KelMemStats<int> zero_int;
        // Zero figures again for a whole-id row; otherwise the colour's set, which is the
        // catch-all set at or beyond the count.
        const KelMemStats<int>& pc = part == ColorPart::zero ? zero_int : proc_id.color(c.color);
        put(n, pc.current);
        put(n, pc.in_use);
        put(n, pc.records);
    } else {
        n.skip(plan.cells[Plan::process_id_colour]);
    }

    // global
    if (plan.read[Plan::trace_set]) {
        put(n, db.global.current);
        put(n, db.global.peak);
        put(n, db.global.nofree);
    } else {
        n.skip(plan.cells[Plan::trace_set]);
    }

    // sbrk
    if (plan.read[Plan::heap_totals]) add_heap_totals(db, n);
    else n.skip(plan.cells[Plan::heap_totals]);
}

}  // namespace

void add_cells(KelModel& model, const KelMallocWF& e, rows::ReusedCellRow& row) {
    add_memory_part(
        model, e, row,
        {e.id, e.color, e.addr, e.size, e.tot_size, e.size, e.tot_size, e.addr_realloc, e.realloc_record_nr},
        ColorPart::live);
}

void add_cells(KelModel& model, const KelMallocNF& e, rows::ReusedCellRow& row) {
    add_memory_part(model, e, row, {e.id, e.color, e.addr, e.size, e.tot_size, e.size, e.tot_size, 0, 0},
                      ColorPart::nofree);
}

void add_cells(KelModel& model, const KelFree& e, rows::ReusedCellRow& row) {
    add_memory_part(model, e, row,
                      {e.id, e.color, e.addr, -std::int64_t{e.size}, -std::int64_t{e.tot_size}, e.size,
                       e.tot_size, 0, e.alloc_record_nr},
                      ColorPart::live);
}

void add_cells(KelModel& model, const KelFreeRealloc& e, rows::ReusedCellRow& row) {
    add_memory_part(
        model, e, row,
        {e.id, e.color, e.addr, e.size_change, e.tot_size_change, e.size, e.tot_size, e.addr_free, e.prev_record_nr},
        ColorPart::live);
}

void add_cells(KelModel& model, const KelFRID& e, rows::ReusedCellRow& row) {
    const KelReserveId& rec = *model.malloc_ids->find(e.id);
    // A whole-id row shows everything the id still holds, live plus no-free, as a negative change:
    // live 100 and no-free 20 give a size of 120 and a change of -120, since the unsigned 0 - 120
    // cast to int64 becomes -120.
    const std::uint64_t size = rec.stats.current.size + rec.stats.nofree.size;
    const std::uint64_t tot_size = rec.stats.current.tot_size + rec.stats.nofree.tot_size;
    add_memory_part(model, e, row,
                    {e.id, 0, 0, static_cast<std::int64_t>(0 - size),
                     static_cast<std::int64_t>(0 - tot_size), size, tot_size, 0, 0},
                    ColorPart::zero);
}

void add_cells(KelModel& model, const KelSbrk& e, rows::CellRow& row) {
    // 'S' marks a heap growth row; the next two cells are the heap row count and the memory event
    // count.
    row.add('S', run_counters.heap_row, run_counters.memory_events);
    model.add_context(e.snapshot, row);
    row.add(e.addr, e.size);
    add_heap_totals(*model.malloc_ids, row);
}

void add_cells(KelModel& model, const KelSbrkGap& e, rows::CellRow& row) {
    row.add('G', run_counters.heap_row, run_counters.memory_events);
    model.add_context(e.snapshot, row);
    row.add(e.l_sbrk, e.gap());
    add_heap_totals(*model.malloc_ids, row);
}

void add_cells(KelModel& model, const KelMallInfo& e, rows::CellRow& row) {
    row.add(run_counters.native_info);
    model.add_context(e.snapshot, row);
    row.add(e.arena, e.used, e.freed);
}

// The sections follow the schema's labels; the context's middle runs from after pid to sql_op.
void KelModel::plan_memory_rows() {
    // Without a sink every cell counts as read.
    const rows::CellMask reads = sink ? sink->reads(rows::TableId::memory) : rows::CellMask().set();
    // The plan is rebuilt from zero, so a second call does not add to the old counts.
    plan_ = {};
    static constexpr std::pair<std::string_view, MemoryRowPlan::Section> labels[] = {
        {"color", MemoryRowPlan::colour_rest},           {"malid", MemoryRowPlan::malid_rest},
        {"process", MemoryRowPlan::process_rest},       {"process m", MemoryRowPlan::process_id_colour},
        {"process c", MemoryRowPlan::process_id_colour}, {"global", MemoryRowPlan::trace_set},
        {"sbrk", MemoryRowPlan::heap_totals}};
    // The live figures of a colour, memory id or process: the first three cells of its section.
    const auto live_part = [](int section) {
        switch (section) {
            case MemoryRowPlan::colour_rest: return MemoryRowPlan::colour_live;
            case MemoryRowPlan::malid_rest: return MemoryRowPlan::malid_live;
            case MemoryRowPlan::process_rest: return MemoryRowPlan::process_live;
            default: return MemoryRowPlan::count;
        }
    };
    // Walks the memory table's columns. A label column starts a section, and within it each
    // following cell is counted toward that section and marked read if the sink reads it. stored
    // counts the non-label columns, and the read mask starts after the lead columns.
    int section = -1;
    std::size_t stored = 0, within = 0;
    for (const rows::Column& c : rows::table(rows::TableId::memory).columns) {
        if (c.kind == rows::Kind::label) {
            section = -1;
            within = 0;
            for (const auto& [name, s] : labels)
                if (c.name == name) section = s;
            continue;
        }
        // sql_op ends the context's middle and is not counted in it, just as pid is not: the
        // context section is entered only after the pid column has been counted.
        if (c.name == "sql_op") section = -1;
        if (section >= 0 && stored >= rows::kLeadColumns) {
            auto s = static_cast<std::size_t>(section);
            // The first three cells of a colour, malid or process section go to its live part, the
            // rest to its rest part.
            if (within++ < 3 && live_part(section) != MemoryRowPlan::count) s = live_part(section);
            ++plan_.cells[s];
            // A part is read if any one of its cells is read.
            plan_.read[s] = plan_.read[s] || reads[stored - rows::kLeadColumns];
        }
        if (c.name == "pid") section = MemoryRowPlan::arc_context;
        ++stored;
    }
    // Records which sink the plan was made for.
    plan_sink_ = sink;
}

void KelModel::add_context(const KelSnapshot& snapshot, rows::CellRow& n) const {
    KelProcess& p = processes->find_process(snapshot.pid);
    // Both branches write eleven cells before the query number, so a row without arc data keeps
    // the same columns as one with them.
    if (p.pid != 0 && p.has_arc_table()) {
        n.add(p.pid, snapshot.arc, p.flow_step, static_cast<std::uint64_t>(p.call_stack.size()));
        // An arc index with no arc gives four zero cells in place of the caller and callee ids.
        if (const KelArc* arc = p.arc_at(snapshot.arc))
            n.add(arc->caller.def.owner, arc->caller.def.funnr, arc->callee.def.owner, arc->callee.def.funnr);
        else
            n.add(0u, 0u, 0u, 0u);
        n.add(snapshot.hshell_function, static_cast<std::int64_t>(snapshot.hshell_sym), snapshot.hshell_args);
    } else {
        n.add(p.pid, 0u, 0u, 0u, 0u, 0u, 0u, 0u).add(std::string_view(), 0u, std::string_view());
    }
    n.add(current_query_number());
}

}  // namespace kel
