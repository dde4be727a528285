#include "events/events.h"

#include <iomanip>

#include "output/csv.h"
#include "replay/replay.h"
#include "tracefmt/settings.h"

namespace kel {

// ---- base

KelEvent::KelEvent(int t, KelReplay* r) : tag(t), replay(r) {}

std::ostream& KelEvent::print(std::ostream& os) const {
    if (debug_level < 2) return os;
    print_form(os);
    return os << std::endl;
}

std::string& KelEvent::read_string(std::string& out) {
    ++field_index;  // a text's width is asked for and not used
    return replay->reader().read_string(out);
}

KelMeasurement::KelMeasurement(int t, KelReplay& r) : KelEvent(t, &r) {
    KelProcess& p = r.processes->find_process(r.current_pid);
    // The snapshot keeps the pid asked for, even when the lookup fell back to another process.
    snapshot.pid = r.current_pid;
    snapshot.arc = r.current_arc();
    snapshot.hshell_function = p.hshell_function;
    snapshot.hshell_sym = p.hshell_sym;
    snapshot.hshell_args = p.hshell_args;
}

void KelMeasurement::add_context(rows::CellRow& n) const {
    KelProcess& p = replay->processes->find_process(snapshot.pid);
    if (p.pid != 0 && p.has_arc_table()) {
        n.add(p.pid, snapshot.arc, p.flow_step, static_cast<std::uint64_t>(p.call_stack.size()));
        if (const KelArc* arc = p.arc_at(snapshot.arc))
            n.add(arc->caller.def.owner, arc->caller.def.funnr, arc->callee.def.owner, arc->callee.def.funnr);
        else
            n.add(0u, 0u, 0u, 0u);
        n.add(snapshot.hshell_function, static_cast<std::int64_t>(snapshot.hshell_sym), snapshot.hshell_args);
    } else {
        n.add(p.pid, 0u, 0u, 0u, 0u, 0u, 0u, 0u).add(std::string_view(), 0u, std::string_view());
    }
    n.add(replay->current_query_number());
}

void KelMemory::add_cells(rows::CellRow& row) const { row.add(location_text); }

// ---- other events

KelHashLoc::KelHashLoc(KelReplay& r) : KelEvent('H', &r) { read(); }
KelHashLoc::KelHashLoc() : KelEvent('H', nullptr), source_line("unknown MalSrc location") {}
void KelHashLoc::read() {
    read_number(location);
    read_string(source_line);
}
void KelHashLoc::print_form(std::ostream& os) const {
    os << " location: " << std::hex << location << std::dec << " MalSrc: " << source_line;
}

KelTimeStamp::KelTimeStamp(KelReplay& r) : KelEvent('T', &r) { read(); }
KelTimeStamp::KelTimeStamp(KelReplay& r, std::int64_t secs, std::int64_t nsecs)
    : KelEvent('T', &r) {
    set(secs, nsecs);
}
void KelTimeStamp::read() {
    read_uint(tv_secs);
    read_uint(tv_nsecs);
    time_text = format_time(tv_secs, tv_nsecs);
}
void KelTimeStamp::set(std::int64_t secs, std::int64_t nsecs) {
    tv_secs = static_cast<std::uint32_t>(secs);
    tv_nsecs = static_cast<std::uint32_t>(nsecs);
    time_text = format_time(secs, nsecs);
}
void KelTimeStamp::print_form(std::ostream& os) const { os << " timestamp: " << time_text; }

KelMarker::KelMarker(KelReplay& r) : KelEvent('C', &r) { read(); }
void KelMarker::read() { read_string(text); }
void KelMarker::print_form(std::ostream& os) const { os << " marker: " << text; }

}  // namespace kel
