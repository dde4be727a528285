// What the record loop does with memory, heap and memory id records: reads each and hands it to
// the memory model.
#include "events/events.h"
#include "replay/replay.h"

namespace kel {

void KelReplay::dispatch_memory(char tag) {
    switch (tag) {
        case 'H': location(std::make_unique<KelHashLoc>(*this)); break;
        case 'a': { KelMallocWF e(*this); allocation(e); break; }
        case 'n': { KelMallocNF e(*this); allocation(e); break; }
        case 'f': { KelFree e(*this); allocation(e); break; }
        case 'r': { KelFreeRealloc e(*this); allocation(e); break; }
        case 'S': { KelSbrk e(*this); heap(e); break; }
        case 'G': { KelSbrkGap e(*this); heap(e); break; }
        case 'M': { KelMallInfo e(*this); heap(e); break; }
        case 'R': reserve(std::make_unique<KelReserveId>(*this)); break;
        case 'c': color(KelReserveIdColors(*this)); break;
        case 'F':
        case 'Z': release_id(KelFreeId(*this, tag), tag == 'Z'); break;
        default: break;
    }
}

}  // namespace kel
