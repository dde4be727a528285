/*
 * Records SQL operations and their prepared query texts. start resets the model's single operation
 * at an entry record, taking the heap row counter, the record count and the context snapshot;
 * write_row writes the queryevents row once the exit values are set. Query_db holds one pending
 * prepared query at a time, add moves it into the table by qid, and complete_times fills the times
 * still missing at the trace's end.
 */
#include "model/query/query.h"

#include <iostream>

#include "model/model.h"

namespace kel {

void KelQueryCall::start(KelModel& r, char op_type, std::uint32_t op_number) {
    active = true;
    qid = linked_qid = 0;
    type = op_type;
    heap_row_start = run_counters.heap_row;
    records_start = r.malloc_ids->record_count;
    // End values stay zero until the exit record sets them.
    heap_row_end = records_end = 0;
    // The previous operation's context is replaced here; write_row reads context, so it needs
    // start to have run first.
    context.emplace(r.snapshot());
    number = op_number;
}

void KelQueryCall::write_row(KelModel& r) const {
    rows::CellRow row;
    row.add(number, r.current_time_text(), qid, linked_qid, type,
            heap_row_start, heap_row_end, records_start, records_end);
    r.add_context(context->snapshot, row);
    r.sink->row(rows::TableId::queryevents, row.cells());
}

KelQuery* Query_db::prepare(std::unique_ptr<KelQuery> q) {
    pending_ = std::move(q);
    return pending_.get();
}

bool Query_db::add(KelQuery* q) {
    // Only the pending query can be stored: the table owns it from here on.
    if (q == nullptr || pending_.get() != q) return false;
    // Inserting first leaves an entry already stored untouched on a duplicate, and pending_ keeps
    // its query.
    const auto [it, inserted] = stored_.try_emplace(q->qid);
    if (!inserted) {
        std::cout << "Error in Query_db: " << q->qid << " already in db\nQuery: \n"
                  << q->query << "\n vs \n"
                  << it->second->query << '\n';
        return false;
    }
    it->second = std::move(pending_);
    return true;
}

KelQuery* Query_db::find(std::int32_t qid) {
    const auto it = stored_.find(qid);
    return it != stored_.end() ? it->second.get() : nullptr;
}

void Query_db::complete_times(std::string_view end_time) {
    for (auto& [qid, q] : stored_) {
        // Only empty times are filled, so the first end time given is kept.
        if (q->c_time.empty()) q->c_time = end_time;
        if (q->b_time.empty()) q->b_time = end_time;
    }
}

}  // namespace kel
