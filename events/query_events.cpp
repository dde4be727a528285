// SQL operation events.
#include <iomanip>

#include "events/events.h"
#include "tracefmt/settings.h"

namespace kel {

KelQueryIn::KelQueryIn(KelFieldSource& r) : KelChangeContext('Q', &r) { read(); }
void KelQueryIn::read() {
    // Read in stream order: query id, type word, then the query text.
    read_uint(qid);
    read_uint(type);
    read_string(query);
}
void KelQueryIn::print_form(std::ostream& os) const {
    // Only the low byte shows, as a character: a type of 0x153 prints 'S'.
    os << " qid: " << qid << " qtype: " << static_cast<char>(type & 0xFF) << " query:" << query;
}

KelQueryOut::KelQueryOut(KelFieldSource& r) : KelChangeContext('q', &r) { read(); }
void KelQueryOut::read() {
    read_uint(qid);
    // The out record carries its own qid and one linked query id.
    read_uint(linked_qid);
}
void KelQueryOut::print_form(std::ostream& os) const {
    os << " qid: " << qid << " linked_qid " << linked_qid;
}

}  // namespace kel
