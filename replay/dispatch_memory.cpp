// What the record loop does with memory, heap and memory id records.
#include <iostream>

#include "events/events.h"
#include "replay/replay.h"
#include "tracefmt/settings.h"

namespace kel {

namespace {

template <typename Event>
void write_memory_row(KelReplay& rp, const Event& e) {
    rows::CellRow row;
    row.add(std::string_view(rp.current_time().time_text));
    add_cells(rp, e, row);
    rp.sink->row(rows::TableId::memory, row.cells());
}

template <typename Event>
void write_heap_row(KelReplay& rp, rows::TableId table, const Event& e) {
    rows::CellRow row;
    row.add(std::string_view(rp.current_time().time_text), run_counters.memory_events);
    add_cells(rp, e, row);
    rp.sink->row(table, row.cells());
}

}  // namespace

void KelReplay::dispatch_memory(char tag) {
    auto& err = std::cerr;
    const bool debug1 = debug_level >= 1;
    switch (tag) {
        case 'H': {
            auto e = std::make_unique<KelHashLoc>(*this);
            e->print(err);
            hashlocs->add(std::move(e));
            break;
        }
        // The allocation events book themselves while they are built; the live ones go to their
        // id's table, which keeps what later rows need of them.
        case 'a': {
            KelMallocWF e(*this);
            e.snapshot = snapshot();
            e.record_nr = malloc_ids->book_malloc_wf(*this, e);
            e.print(err);
            malloc_ids->find(e.id)->with_free.add(e, *hashlocs);
            write_memory_row(*this, e);
            count_memory_event();
            break;
        }
        case 'n': {
            KelMallocNF e(*this);
            e.snapshot = snapshot();
            e.record_nr = malloc_ids->book_malloc_nf(*this, e);
            e.print(err);
            malloc_ids->find(e.id)->no_free.add(e, *hashlocs);
            write_memory_row(*this, e);
            count_memory_event();
            break;
        }
        case 'f': {
            KelFree e(*this);
            e.snapshot = snapshot();
            e.record_nr = malloc_ids->book_free(*this, e);
            e.print(err);
            write_memory_row(*this, e);
            count_memory_event();
            break;
        }
        case 'r': {
            KelFreeRealloc e(*this);
            e.snapshot = snapshot();
            e.record_nr = malloc_ids->book_realloc(*this, e);
            e.print(err);
            write_memory_row(*this, e);
            count_memory_event();
            break;
        }
        case 'S': {
            KelSbrk e(*this);
            e.snapshot = snapshot();
            e.print(err);
            book_heap(e);
            write_heap_row(*this, rows::TableId::sbrk, e);
            run_counters.heap_row += 1;
            break;
        }
        case 'G': {
            KelSbrkGap e(*this);
            e.snapshot = snapshot();
            e.print(err);
            book_heap(e);
            write_heap_row(*this, rows::TableId::sbrk, e);
            run_counters.heap_row += 1;
            break;
        }
        case 'M': {
            KelMallInfo e(*this);
            e.snapshot = snapshot();
            e.print(err);
            write_heap_row(*this, rows::TableId::arena, e);
            run_counters.native_info += 1;
            break;
        }
        case 'R': {
            auto e = std::make_unique<KelReserveId>(*this);
            e->print(err);
            e->reserve_time = current_time_->time_text;
            e->reserve_event = run_counters.memory_events;
            const std::string text = "Reserve Id " + std::to_string(e->id) + " " + e->reserve_type;
            KelReserveId* stored = malloc_ids->add(std::move(e));
            if (debug1) err << text << '\n';
            write_marker_row("Malid", "Reserve", current_time_->time_text, text);
            // A duplicate was dropped: the record in force was classified when it came.
            if (stored) stored->classify(*processes);
            break;
        }
        case 'c': {
            const KelReserveIdColors e(*this);
            e.print(err);
            if (KelReserveId* cur = malloc_ids->current()) cur->add_color(e);
            break;
        }
        case 'F':
        case 'Z': {
            const KelFreeId e(*this, tag);
            e.print(err);
            // An id never reserved is released on the unknown-id record.
            KelReserveId& rec = *malloc_ids->find(e.id);
            const bool reset = tag == 'Z';
            if (!reset) {
                rec.free_time = current_time_->time_text;
                rec.free_event = run_counters.memory_events;
            }
            const std::string text = (reset ? "Reset Id " : "Free Id ") + std::to_string(rec.id) +
                                     " " + rec.reserve_type;
            write_marker_row("MalId", reset ? "Reset" : "Free", current_time_->time_text, text);
            malloc_ids->free_id(*this, e, current_time_->time_text, reset);
            count_memory_event();
            break;
        }
        default:
            break;
    }
}

}  // namespace kel
