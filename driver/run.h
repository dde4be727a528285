// The run loop of kel: a directory run over every header of a run directory, then a header run
// over one named header, each header handed to process_header_file.
#pragma once

#include <cstdint>
#include <string>

#include "driver/options.h"
#include "output/csv.h"
#include "rows/sink.h"

namespace kel {

// Replays one header. 0 when replayed, 1 when replayed but a data file it names could not be
// opened, 2 when its version is not supported, 3 when the file is no trace header document,
// 4 when its run id cannot name output files (the set is skipped), 5 when the file could not be
// opened. The last set of a run leaves its model to the process's end.
int process_header_file(csv_file_names& names, sql_script& script, const std::string& directory,
                        const std::string& header_file, const std::string& description, bool first,
                        std::int64_t split_limit, bool last = false,
                        rows::RowSink* rows_to = nullptr);

// The directory run: every header of dir, in order, each replayed by process_header_file.
// `shown` names dir in messages; dir must be absolute, since the working directory moves to its
// parent. With rows_to, rows go to that sink instead of CSV files. `more_follow`: a header run comes after it. True when something
// could not be read (each reported on standard error as it happened).
bool replay_directory(const std::string& dir, const std::string& shown,
                      const std::string& description, std::int64_t split_limit, bool more_follow,
                      unsigned& sets, rows::RowSink* rows_to = nullptr);

// Reached by an uncaught exception: one line on standard error, status 3.
[[noreturn]] void kel_terminate_handler();

// The directory run (with -R) and then the header run (with -H). 1 when something the user
// named could not be read or some output could not be written (each reported on standard
// error as it happened), else 0.
int run(const Options& options);

}  // namespace kel
