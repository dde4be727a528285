// SQL operation events.
#include <iomanip>

#include "events/events.h"
#include "output/csv.h"
#include "replay/replay.h"
#include "tracefmt/settings.h"

namespace kel {

KelQueryIn::KelQueryIn(KelReplay& r) : KelChangeContext('Q', &r) { read(); }
void KelQueryIn::read() {
    read_uint(qid);
    read_uint(type);
    read_string(query);
}
void KelQueryIn::print_form(std::ostream& os) const {
    os << " qid: " << qid << " qtype: " << static_cast<char>(type & 0xFF) << " query:" << query;
}

KelQueryOut::KelQueryOut(KelReplay& r) : KelChangeContext('q', &r) { read(); }
void KelQueryOut::read() {
    read_uint(qid);
    read_uint(linked_qid);
}
void KelQueryOut::print_form(std::ostream& os) const {
    os << " qid: " << qid << " linked_qid " << linked_qid;
}

}  // namespace kel
