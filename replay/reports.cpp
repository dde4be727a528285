// The summary reports written after the record loop of a trace set, each into its own CSV
// file opened (and, in a fresh run, registered in the import script) as it starts.
#include "events/events.h"
#include "replay/replay.h"

namespace kel {

// Returns the report's file together with the table it is attached to; when the returned value
// goes out of scope its destructor detaches the table again, so a report's rows reach its file
// only while the caller keeps that value alive.
KelReplay::ReportFile KelReplay::open_report(rows::TableId table) {
    // With a sink other than the CSV one, no file is created and nothing is attached; the caller
    // still gets a value to scope.
    if (!writes_csv()) return {csv_sink, table, nullptr};
    auto file = std::make_unique<csv_file>(names, script, rows::table(table).category, directory,
                                           header->runid, first);
    // The pointer stays valid after the move below, because moving the unique_ptr keeps the same
    // csv_file object.
    csv_sink.attach(table, file.get());
    return {csv_sink, table, std::move(file)};
}

// Runs the six reports in a fixed order, then ends the run on the sink.
void KelReplay::write_reports(std::uint32_t end_event) {
    // The times of a trace cut off are those of its first and last time stamp records where the
    // header lacks them (empty when it had none either).
    if (!header->start_seen) start_time->time_text = first_time_text_;
    if (!header->end_seen) end_time->time_text = current_time_->time_text;
    process_report(end_event);
    hashloc_report();
    malid_report(end_event);
    query_report();
    run_report();
    object_report();
    sink->end_run();
}

void KelReplay::process_report(std::uint32_t end_event) {
    const auto out = open_report(rows::TableId::process);
    // Processes still alive are closed at the trace's end time before any row is written, so their
    // rows carry that end.
    processes->close_alive(end_time->time_text, end_event);
    for (const auto& [pid, p] : processes->processes()) {
        // Empty entries in the process table are skipped.
        if (!p) continue;
        p->write_process_row(*sink);
        if (p->alive) {
            p->write_arcs(*sink);
            p->release();
        }
    }
}

void KelReplay::hashloc_report() {
    const auto out = open_report(rows::TableId::hashloc);
    for (const auto& [location, loc] : hashlocs->locations()) {
        rows::CellRow row;
        row.add(location, std::string_view(loc->source_line));
        sink->row(rows::TableId::hashloc, row.cells());
    }
}

void KelReplay::malid_report(std::uint32_t end_event) {
    // First pass: each memory id still active gets the end time and end_event as its free, so its
    // row shows the end of the trace.
    for (const auto& [id, rec] : malloc_ids->records()) {
        if (!rec->active) continue;
        rec->free_time = end_time->time_text;
        rec->free_event = end_event;
    }
    {
        const auto out = open_report(rows::TableId::malid);
        for (const auto& [id, rec] : malloc_ids->records()) {
            rows::CellRow row;
            // Long texts are cut: category to 10 characters, detail1 to 300, detail2 to 200.
            // substr clamps the count, so a 12-character category keeps its first 10 and shorter
            // texts are unchanged.
            row.add(rec->id, rec->location, std::string_view(rec->reserve_type),
                    std::string_view(rec->category).substr(0, 10),
                    std::string_view(rec->detail1).substr(0, 300),
                    std::string_view(rec->detail2).substr(0, 200), rec->default_size,
                    std::string_view(rec->reserve_time), std::string_view(rec->free_time),
                    rec->reserve_event, rec->free_event);
            sink->row(rows::TableId::malid, row.cells());
        }
    }
    const auto out = open_report(rows::TableId::color);
    // Writes one row per colour index from 0 to nr_colors - 1; an id with nr_colors of 0 writes
    // none.
    for (const auto& [id, rec] : malloc_ids->records())
        for (int i = 0; i < rec->nr_colors; ++i) {
            rows::CellRow row;
            row.add(rec->id, static_cast<std::int32_t>(i),
                    std::string_view(rec->color_name(static_cast<std::uint32_t>(i))));
            sink->row(rows::TableId::color, row.cells());
        }
}

void KelReplay::query_report() {
    // The queries' times are completed with the end time before their rows are written.
    queries->complete_times(end_time->time_text);
    const auto out = open_report(rows::TableId::queries);
    for (const auto& [qid, q] : queries->queries()) {
        rows::CellRow row;
        row.add(q->process_id, q->qid, q->linked_qid, std::string_view(q->prepare_time),
                std::string_view(q->b_time), std::string_view(q->c_time), std::string_view(q->query));
        sink->row(rows::TableId::queries, row.cells());
    }
}

void KelReplay::run_report() {
    const auto out = open_report(rows::TableId::runs);
    rows::CellRow row;
    // The single row of the trace set; the three allocator sizes are narrowed to 32 bits.
    row.add(std::string_view(start_time->time_text), std::string_view(end_time->time_text),
            std::string_view(header->progname), std::string_view(header->kvr),
            std::string_view(header->pacc), std::string_view(header->hostname),
            std::string_view(header->user), std::string_view(header->description),
            static_cast<std::int32_t>(header->m_entry), static_cast<std::int32_t>(header->mem_block),
            static_cast<std::int32_t>(header->m_group));
    sink->row(rows::TableId::runs, row.cells());
}

void KelReplay::object_report() {
    {
        const auto out = open_report(rows::TableId::objects);
        rows::CellRow row;
        // A row for object id 0 comes before the real objects.
        row.add(0u, std::string_view("(no object)"));
        sink->row(rows::TableId::objects, row.cells());
        objects->write_objects(*sink);
    }
    const auto out = open_report(rows::TableId::functions);
    rows::CellRow row;
    // A matching placeholder row comes before the real functions.
    row.add(std::string_view("(no object)"), 0u, 0, std::string_view("(no function)"));
    sink->row(rows::TableId::functions, row.cells());
    objects->write_all_functions(*sink);
}

}  // namespace kel
