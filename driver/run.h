// The run loop of kel: a directory run over every header of a run directory, then a header run
// over one named header, each header handed to process_header_file.
#pragma once

#include <cstdint>
#include <string>

#include "driver/options.h"
#include "output/csv.h"

namespace kel {

// Replays one header. 0 when replayed, 2 when its version is not supported or its run id cannot
// name output files, 3 when the file is no trace header document.
int process_header_file(csv_file_names& names, sql_script& script, const std::string& directory,
                        const std::string& header_file, const std::string& description, bool first,
                        std::int64_t split_limit);

// Reached by an uncaught exception: one line on standard error, status 3.
[[noreturn]] void kel_terminate_handler();

// The directory run (with -R) and then the header run (with -H). Non-zero when some output
// could not be written.
int run(const Options& options);

}  // namespace kel
