/*
 * Reads and sorts the directory's entries once, at construction; list() then keeps the entries
 * whose names contain the filter, and does nothing when that read failed.
 */
#include "driver/tracedir.h"

#include <cerrno>

#include "platform/platform.h"

namespace kel {

KelTraceDir::KelTraceDir(std::string dir) : directory(std::move(dir)) {
    if (platform::read_dir_sorted(directory, entries_) == 0) {
        handle = 0;
        open = true;
    } else {
        error = errno;
    }
}

void KelTraceDir::list() {
    if (!open) return;
    for (const auto& name : entries_)
        if (name_filter.empty() || name.find(name_filter) != std::string::npos) names.push_back(name);
}

}  // namespace kel
