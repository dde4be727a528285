// What the record loop does with SQL operation records: reads them and hands them to the model,
// which pairs entry and exit.
#include <iostream>

#include "events/events.h"
#include "replay/replay.h"

namespace kel {

void KelReplay::dispatch_query(char tag) {
    if (tag == 'Q') {
        const KelQueryIn e(*this);
        e.print(std::cerr);
        query_in(e);
    } else if (tag == 'q') {
        const KelQueryOut e(*this);
        e.print(std::cerr);
        query_out(e);
    }
}

}  // namespace kel
