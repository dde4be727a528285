// The run loop of kel: a directory run over every header of a run directory, then a header run
// over one named header, each header handed to process_header_file.
#pragma once

#include <cstdint>
#include <string>

#include "driver/options.h"

namespace kel {

// Replays one header. 0 when replayed, 2 when its version is not supported.
int process_header_file(const std::string& directory, const std::string& header_file,
                        const std::string& description, bool first, std::int64_t split_limit);

// Reached by an uncaught exception: one line on standard error, status 3.
[[noreturn]] void kel_terminate_handler();

// The directory run (with -R) and then the header run (with -H).
void run(const Options& options);

}  // namespace kel
