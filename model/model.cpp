/*
 * Implements the model's table setup and teardown, the lookups that read the current process, the
 * marker and flow rows, the heap totals, and the pairing of SQL entry and exit records.
 * set_up_tables must run before any other method, as each one reaches through the table pointers.
 * query_in opens or restarts the operation held in current_query. query_out files the last
 * prepared query under the exit's qid, completes the operation with one row, and clears its active
 * flag. Each marker row shows the record count at the previous marker, so it covers the span since
 * that one.
 */
#include "model/model.h"

#include <cstdio>
#include <iostream>

#include "tracefmt/settings.h"

namespace kel {

// One instance shared by every model: set_up_tables never resets it, so marker numbers and the
// event count keep rising across trace sets.
KelRunCounters run_counters;

// The empty string that time_text_ points to until follow_time_text is called, so
// current_time_text never reads through a null pointer.
const std::string KelModel::no_time_;

KelModel::KelModel() = default;

// The tables go in this order: processes hold arcs into objects' definitions.
KelModel::~KelModel() {
    hashlocs.reset();
    malloc_ids.reset();
    objects.reset();
    processes.reset();
    queries.reset();
    default_process.reset();
}

void KelModel::set_up_tables(const std::string& start_time) {
    // Clearing plan_sink_ makes the next memory_row_plan call plan again, even for the same sink
    // as before.
    plan_sink_ = nullptr;
    hashlocs = std::make_unique<KelHashLoc_db>();
    malloc_ids = std::make_unique<KelMallocId_db>();
    objects = std::make_unique<KelObject_db>();
    processes = std::make_unique<KelProcess_db>();
    queries = std::make_unique<Query_db>();
    // Made after the process table, so it can be both that table's default and one of its
    // processes.
    default_process = std::make_unique<KelProcess>(*this);
    default_process->start_time = start_time;
    processes->set_default(*default_process);
    processes->add_process(default_process.get());
}

KelSnapshot KelModel::snapshot() {
    KelProcess& p = processes->find_process(current_pid);
    KelSnapshot s;
    // The snapshot keeps the pid asked for, even when the lookup fell back to another process.
    s.pid = current_pid;
    // current_arc repeats the lookup of current_pid.
    s.arc = current_arc();
    s.hshell_function = p.hshell_function;
    s.hshell_sym = p.hshell_sym;
    s.hshell_args = p.hshell_args;
    return s;
}

std::uint32_t KelModel::current_arc() {
    const KelProcess& p = processes->find_process(current_pid);
    // Arc 0 for an empty stack is the same index call_to gives without an arc table, so the two
    // cases look alike here.
    return p.call_stack.empty() ? 0 : p.call_stack.back().arc;
}

std::uint64_t KelModel::current_hshell_sym() {
    return processes->find_process(current_pid).hshell_sym;
}

std::uint32_t KelModel::current_query_number() const {
    // 0 both before any entry and after an exit, since query_out clears active but keeps the
    // object.
    return current_query && current_query->active ? current_query->number : 0;
}

void KelModel::write_marker_row(std::string_view name, std::string_view kind,
                                std::string_view time, std::string_view text) {
    // The count now becomes the previous count for the next marker, which is how each row shows
    // its span.
    const std::uint64_t now = malloc_ids->record_count;
    rows::CellRow row;
    // Post-increment: the first marker is number 0. Shorter views pass whole through substr.
    row.add(run_counters.marker_number++, now, run_counters.previous_memory_records, time,
            name.substr(0, 25), kind.substr(0, 10), text.substr(0, 255));
    sink->row(rows::TableId::marker, row.cells());
    run_counters.previous_memory_records = now;
}

void KelModel::write_record_marker(std::uint32_t n) {
    char text[32];
    // 32 bytes hold the 10-character prefix, up to 10 digits and the terminator.
    std::snprintf(text, sizeof text, "Record nr %u", n);
    write_marker_row("Record", "recs", current_time_text(), text);
}

void KelModel::count_memory_event() {
    // Markers come at the 1000th, 2000th, and later events.
    if (++run_counters.memory_events % 1000 == 0) write_record_marker(run_counters.memory_events);
}

void KelModel::write_flow_row(KelProcess& p, char direction) {
    rows::CellRow row;
    // memory_events + 1 is the number that count_memory_event gives the next memory event.
    row.add(p.pid, p.flow_step, static_cast<std::uint64_t>(p.call_stack.size()),
            run_counters.memory_events + 1, current_arc(), direction);
    sink->row(rows::TableId::flow, row.cells());
}

void KelModel::book_heap(const KelSbrk& e) {
    malloc_ids->growth_bytes += e.size;
    // stat_detail::plus wraps on overflow instead of making the count undefined.
    malloc_ids->growth_count = stat_detail::plus(malloc_ids->growth_count, 1);
}

void KelModel::book_heap(const KelSbrkGap& e) {
    malloc_ids->gap_bytes += static_cast<std::uint64_t>(e.gap());
    malloc_ids->gap_count = stat_detail::plus(malloc_ids->gap_count, 1);
}

void KelModel::query_in(const KelQueryIn& e) {
    auto& err = std::cerr;
    // Every entry gets a number, known type or not; the first is 1.
    ++query_count;
    // The debug line uses only the low byte, but the switch tests the full value, so a type above
    // 0xFF falls to the default case.
    const char type = static_cast<char>(e.type & 0xFF);
    // A second entry before the exit replaces the operation in progress without a row.
    if (!current_query) current_query = std::make_unique<KelQueryCall>();
    current_query->start(*this, type, query_count);
    switch (e.type) {
        case 'p':
            last_prepared = queries->prepare(std::make_unique<KelQuery>(
                e.query, static_cast<std::int32_t>(current_pid), std::string(current_time_text()), *this));
            break;
        case 'b':
        case 'c':
        case 'e':
        case 'f':
        case 's':
            break;
        default:
            // The operation was already opened above, so its exit still writes a row.
            std::cout << "QueryIn: unknown type '" << e.type << "'\n";
            break;
    }
    if (debug_level >= 1) err << "QueryIn: " << type << '\n';
}

void KelModel::query_out(const KelQueryOut& e) {
    const auto qid = static_cast<std::int32_t>(e.qid);
    // A linked qid of 0 means the operation links to itself: qid 7 with linked 0 gives 7.
    const std::int32_t linked = e.linked_qid != 0 ? static_cast<std::int32_t>(e.linked_qid) : qid;
    // This runs before the active check, so even an exit without an entry files a pending prepared
    // query. A query filed once keeps its qid.
    if (last_prepared && last_prepared->qid == 0) {
        last_prepared->qid = qid;
        last_prepared->linked_qid = linked;
        queries->add(last_prepared);
    }
    // An exit without an entry has no operation to complete: no row, no times.
    if (!current_query || !current_query->active) return;
    KelQueryCall& call = *current_query;
    // Only an operation whose qid is still 0 takes the exit's ids.
    if (call.qid == 0) {
        call.qid = qid;
        call.linked_qid = linked;
    }
    call.heap_row_end = run_counters.heap_row;
    call.records_end = malloc_ids->record_count;
    // An empty span becomes 0 to 0, so the row shows none: start 40 and end 40 both turn into 0.
    if (call.heap_row_end == call.heap_row_start) call.heap_row_start = call.heap_row_end = 0;
    if (call.records_end == call.records_start) call.records_start = call.records_end = 0;
    call.write_row(*this);
    // The times go to the last prepared query, found by its own qid, not by the operation's qid.
    // Only b and c exits set a time.
    if (last_prepared) {
        if (KelQuery* q = queries->find(last_prepared->qid)) {
            if (call.type == 'b') q->b_time = current_time_text();
            if (call.type == 'c') q->c_time = current_time_text();
        }
    }
    if (debug_level >= 1) std::cerr << "QueryOu: " << call.type << '\n';
    // This is cleared last, so a second exit without an entry returns at the check above.
    call.active = false;
}

}  // namespace kel
