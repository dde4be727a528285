// What the memory model does with each memory, heap and memory id event: books it, keeps the
// live allocations, and writes its rows and markers.
#include <iostream>

#include "model/model.h"
#include "tracefmt/settings.h"

namespace kel {

namespace {

// Fills the model's reused memory row: the current time text goes first, the event's own cells
// follow from the add_cells overload for its type, and the finished cells go to the sink under the
// memory table.
template <typename Event>
void write_memory_row(KelModel& m, const Event& e) {
    rows::ReusedCellRow& row = m.memory_row();
    row.add(m.current_time_text());
    add_cells(m, e, row);
    m.sink->row(rows::TableId::memory, row.cells());
}

template <typename Event>
void write_heap_row(KelModel& m, rows::TableId table, const Event& e) {
    // Heap rows build a fresh row and start with two cells, the time text and the memory event
    // count, ahead of the event's cells.
    rows::CellRow row;
    row.add(m.current_time_text(), run_counters.memory_events);
    add_cells(m, e, row);
    m.sink->row(table, row.cells());
}

}  // namespace

void KelModel::location(std::unique_ptr<KelHashLoc> e) {
    e->print(std::cerr);
    hashlocs->add(std::move(e));
}

// The live allocations go to their id's table, which keeps what later rows need of them.
void KelModel::allocation(KelMallocWF& e) {
    // The snapshot is taken before booking, so the row's context shows the state at this event,
    // while its counters show the figures after this event's booking.
    e.snapshot = snapshot();
    e.record_nr = malloc_ids->book_malloc_wf(*this, e);
    e.print(std::cerr);
    // The live allocation is kept in its id's with-free table, using the location table for its
    // text; find never returns null.
    malloc_ids->find(e.id)->with_free.add(e, *hashlocs);
    write_memory_row(*this, e);
    count_memory_event();
}

void KelModel::allocation(KelMallocNF& e) {
    e.snapshot = snapshot();
    e.record_nr = malloc_ids->book_malloc_nf(*this, e);
    e.print(std::cerr);
    malloc_ids->find(e.id)->no_free.add(e, *hashlocs);
    write_memory_row(*this, e);
    count_memory_event();
}

void KelModel::allocation(KelFree& e) {
    e.snapshot = snapshot();
    e.record_nr = malloc_ids->book_free(*this, e);
    e.print(std::cerr);
    write_memory_row(*this, e);
    count_memory_event();
}

void KelModel::allocation(KelFreeRealloc& e) {
    e.snapshot = snapshot();
    e.record_nr = malloc_ids->book_realloc(*this, e);
    e.print(std::cerr);
    write_memory_row(*this, e);
    count_memory_event();
}

void KelModel::heap(KelSbrk& e) {
    e.snapshot = snapshot();
    e.print(std::cerr);
    book_heap(e);
    // add_cells for a heap change writes run_counters.heap_row, so the row shows the count before
    // the increment that follows.
    write_heap_row(*this, rows::TableId::sbrk, e);
    run_counters.heap_row += 1;
}

void KelModel::heap(KelSbrkGap& e) {
    e.snapshot = snapshot();
    e.print(std::cerr);
    book_heap(e);
    write_heap_row(*this, rows::TableId::sbrk, e);
    run_counters.heap_row += 1;
}

void KelModel::heap(KelMallInfo& e) {
    e.snapshot = snapshot();
    e.print(std::cerr);
    write_heap_row(*this, rows::TableId::arena, e);
    run_counters.native_info += 1;
}

void KelModel::reserve(std::unique_ptr<KelReserveId> e) {
    auto& err = std::cerr;
    e->print(err);
    e->reserve_time = current_time_text();
    e->reserve_event = run_counters.memory_events;
    // The marker text is built before the move on the next line, because e is empty after it.
    const std::string text = "Reserve Id " + std::to_string(e->id) + " " + e->reserve_type;
    KelReserveId* stored = malloc_ids->add(std::move(e));
    if (debug_level >= 1) err << text << '\n';
    write_marker_row("Malid", "Reserve", current_time_text(), text);
    // A duplicate was dropped: the record in force was classified when it came.
    if (stored) stored->classify(*processes);
}

void KelModel::color(const KelReserveIdColors& e) {
    e.print(std::cerr);
    // A colour description goes to the most recently stored reservation; before any reservation is
    // stored, current() is null and the description is dropped.
    if (KelReserveId* cur = malloc_ids->current()) cur->add_color(e);
}

// An id never reserved is released on the unknown-id record.
void KelModel::release_id(const KelFreeId& e, bool reset) {
    e.print(std::cerr);
    KelReserveId& rec = *malloc_ids->find(e.id);
    // A reset leaves the id's free time and free event as they were.
    if (!reset) {
        rec.free_time = current_time_text();
        rec.free_event = run_counters.memory_events;
    }
    // The text uses the record's id, so an id never reserved shows the unknown-id record's id
    // rather than e.id.
    const std::string text = (reset ? "Reset Id " : "Free Id ") + std::to_string(rec.id) + " " +
                             rec.reserve_type;
    // The marker row is written before free_id releases the id.
    write_marker_row("MalId", reset ? "Reset" : "Free", current_time_text(), text);
    malloc_ids->free_id(*this, e, current_time_text(), reset);
    count_memory_event();
}

}  // namespace kel
