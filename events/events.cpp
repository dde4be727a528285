/*
 * Base event behaviour and the location, time stamp and marker events. Every field read takes the
 * width for the event's tag at field_index and then advances it, so reads must follow the record's
 * field order.
 */
#include "events/events.h"

#include <iomanip>

#include "tracefmt/settings.h"

namespace kel {

// ---- base

KelEvent::KelEvent(int t, KelFieldSource* s) : tag(t), source(s) {}

std::ostream& KelEvent::print(std::ostream& os) const {
    // Levels 0 and 1 print nothing; any level from 2 up writes the form and flushes through
    // std::endl.
    if (debug_level < 2) return os;
    print_form(os);
    return os << std::endl;
}

// The index still advances, so a field after a text gets the width of its own position.
std::string& KelEvent::read_string(std::string& out) {
    ++field_index;  // a text's width is asked for and not used
    return source->reader().read_string(out);
}

KelHashLoc::KelHashLoc(KelFieldSource& r) : KelEvent('H', &r) { read(); }
KelHashLoc::KelHashLoc() : KelEvent('H', nullptr), source_line("unknown MalSrc location") {}
void KelHashLoc::read() {
    read_number(location);
    read_string(source_line);
}
void KelHashLoc::print_form(std::ostream& os) const {
    os << " location: " << std::hex << location << std::dec << " MalSrc: " << source_line;
}

KelTimeStamp::KelTimeStamp(KelFieldSource& r) : KelEvent('T', &r) { read(); }
KelTimeStamp::KelTimeStamp(std::int64_t secs, std::int64_t nsecs) : KelEvent('T', nullptr) {
    set(secs, nsecs);
}
void KelTimeStamp::read() {
    read_uint(tv_secs);
    read_uint(tv_nsecs);
    time_text = format_time(tv_secs, tv_nsecs);
}
// The text uses the full 64-bit values while the fields keep only the low 32 bits: secs 2^32+5
// stores tv_secs 5 but formats 2^32+5.
void KelTimeStamp::set(std::int64_t secs, std::int64_t nsecs) {
    tv_secs = static_cast<std::uint32_t>(secs);
    tv_nsecs = static_cast<std::uint32_t>(nsecs);
    time_text = format_time(secs, nsecs);
}
void KelTimeStamp::print_form(std::ostream& os) const { os << " timestamp: " << time_text; }

KelMarker::KelMarker(KelFieldSource& r) : KelEvent('C', &r) { read(); }
void KelMarker::read() { read_string(text); }
void KelMarker::print_form(std::ostream& os) const { os << " marker: " << text; }

}  // namespace kel
