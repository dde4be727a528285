// What the record loop does with SQL operation records: pairs entry and exit, writes one
// "queryevents" row per completed operation and keeps the prepared query texts.
#include <iostream>

#include "events/events.h"
#include "replay/replay.h"
#include "tracefmt/settings.h"

namespace kel {

std::uint32_t KelReplay::current_query_number() const {
    return current_query && current_query->active ? current_query->number : 0;
}

void KelReplay::dispatch_query(char tag) {
    auto& err = std::cerr;
    const bool debug1 = debug_level >= 1;
    switch (tag) {
        case 'Q': {
            const KelQueryIn e(*this);
            e.print(err);
            ++query_count;
            const char type = static_cast<char>(e.type & 0xFF);
            // A second entry before the exit replaces the operation in progress without a row.
            if (!current_query) current_query = std::make_unique<KelQueryCall>();
            current_query->start(*this, type, query_count);
            switch (e.type) {
                case 'p':
                    last_prepared = queries->prepare(
                        std::make_unique<KelQuery>(e.query, static_cast<std::int32_t>(current_pid),
                                                   current_time_->time_text, *this));
                    break;
                case 'b':
                case 'c':
                case 'e':
                case 'f':
                case 's':
                    break;
                default:
                    std::cout << "QueryIn: unknown type '" << e.type << "'\n";
                    break;
            }
            if (debug1) err << "QueryIn: " << type << '\n';
            break;
        }
        case 'q': {
            const KelQueryOut e(*this);
            e.print(err);
            const auto qid = static_cast<std::int32_t>(e.qid);
            const std::int32_t linked =
                e.linked_qid != 0 ? static_cast<std::int32_t>(e.linked_qid) : qid;
            if (last_prepared && last_prepared->qid == 0) {
                last_prepared->qid = qid;
                last_prepared->linked_qid = linked;
                queries->add(last_prepared);
            }
            // An exit without an entry has no operation to complete: no row, no times.
            if (!current_query || !current_query->active) break;
            KelQueryCall& call = *current_query;
            if (call.qid == 0) {
                call.qid = qid;
                call.linked_qid = linked;
            }
            call.heap_row_end = run_counters.heap_row;
            call.records_end = malloc_ids->record_count;
            if (call.heap_row_end == call.heap_row_start)
                call.heap_row_start = call.heap_row_end = 0;
            if (call.records_end == call.records_start) call.records_start = call.records_end = 0;
            call.write_row(*this);
            if (last_prepared) {
                if (KelQuery* q = queries->find(last_prepared->qid)) {
                    if (call.type == 'b') q->b_time = current_time_->time_text;
                    if (call.type == 'c') q->c_time = current_time_->time_text;
                }
            }
            if (debug1) err << "QueryOu: " << call.type << '\n';
            call.active = false;
            break;
        }
        default:
            break;
    }
}

}  // namespace kel
