// The summary reports written after the record loop of a trace set, each into its own CSV
// file opened (and, in a fresh run, registered in the import script) as it starts.
#include "events/events.h"
#include "replay/replay.h"

namespace kel {

std::unique_ptr<csv_file> KelReplay::open_report(const char* category) {
    return std::make_unique<csv_file>(names, script, category, directory, header->runid, first);
}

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
}

void KelReplay::process_report(std::uint32_t end_event) {
    const auto out = open_report("process");
    processes->close_alive(end_time->time_text, end_event);
    for (const auto& [pid, p] : processes->processes()) {
        if (!p) continue;
        CsvRow& row = out->row();
        p->write_process_row(row);
        row.end();
        if (p->alive) {
            p->write_arcs(*arcs_csv);
            p->release();
        }
    }
}

void KelReplay::hashloc_report() {
    const auto out = open_report("hashloc");
    for (const auto& [location, loc] : hashlocs->locations())
        out->row()
            .field(header->runid)
            .field(static_cast<std::int32_t>(header->pid))
            .field(location)
            .field(loc->source_line)
            .end();
}

void KelReplay::malid_report(std::uint32_t end_event) {
    for (const auto& [id, rec] : malloc_ids->records()) {
        if (!rec->active) continue;
        rec->free_time = end_time->time_text;
        rec->free_event = end_event;
    }
    {
        const auto out = open_report("malid");
        for (const auto& [id, rec] : malloc_ids->records())
            out->row()
                .field(header->runid)
                .field(static_cast<std::int32_t>(header->pid))
                .field(rec->id)
                .field(rec->location)
                .field(rec->reserve_type)
                .field(std::string_view(rec->category).substr(0, 10))
                .field(std::string_view(rec->detail1).substr(0, 300))
                .field(std::string_view(rec->detail2).substr(0, 200))
                .field(rec->default_size)
                .field(rec->reserve_time)
                .field(rec->free_time)
                .field(rec->reserve_event)
                .field(rec->free_event)
                .end();
    }
    const auto out = open_report("color");
    for (const auto& [id, rec] : malloc_ids->records())
        for (int i = 0; i < rec->nr_colors; ++i)
            out->row()
                .field(header->runid)
                .field(static_cast<std::int32_t>(header->pid))
                .field(rec->id)
                .field(static_cast<std::int32_t>(i))
                .field(rec->color_name(static_cast<std::uint32_t>(i)))
                .end();
}

void KelReplay::query_report() {
    queries->complete_times(end_time->time_text);
    const auto out = open_report("queries");
    for (const auto& [qid, q] : queries->queries())
        out->row()
            .field(header->runid)
            .field(static_cast<std::int32_t>(header->pid))
            .field(q->process_id)
            .field(q->qid)
            .field(q->linked_qid)
            .field(q->prepare_time)
            .field(q->b_time)
            .field(q->c_time)
            .field(q->query)
            .append("<<>>")
            .end();
}

void KelReplay::run_report() {
    const auto out = open_report("runs");
    CsvRow& row = out->row();
    row.field(header->runid)
        .field(static_cast<std::int32_t>(header->pid))
        .field(start_time->time_text)
        .field(end_time->time_text)
        .field(header->progname)
        .field(header->kvr)
        .field(header->pacc)
        .field(header->hostname)
        .field(header->user)
        .field(header->description)
        .field(static_cast<std::int32_t>(header->m_entry))
        .field(static_cast<std::int32_t>(header->mem_block))
        .field(static_cast<std::int32_t>(header->m_group))
        .end();
}

void KelReplay::object_report() {
    {
        const auto out = open_report("objects");
        out->row()
            .field(header->runid)
            .field(static_cast<std::int32_t>(header->pid))
            .field(std::string_view("0"))
            .field(std::string_view("(no object)"))
            .end();
        objects->write_objects(*out, *header);
    }
    const auto out = open_report("functions");
    out->row()
        .field(header->runid)
        .field(static_cast<std::int32_t>(header->pid))
        .field(std::string_view("(no object)"))
        .field(std::string_view("0"))
        .field(std::string_view("0"))
        .field(std::string_view("(no function)"))
        .end();
    objects->write_all_functions(*out, *header);
}

}  // namespace kel
