// The scan table: what the program still referred to at the end of a kel-run trace, one row per
// live block, from the side files (kel.<pid>[-<image>].kelscan) the preload library writes beside
// a trace set's header. Loaded by kel-db load inside its transaction; depends on schema.h and
// engine.h only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "db/engine.h"

namespace kel::db {

// Replaces the scan rows of the run with those of the run's scan files in dir. A file of another
// run, of a trace set not in trace_pids, or cut off before its end line is left out (the report
// then shows that set as unscanned); a malformed line throws LoadError "file:line: reason".
// Returns the rows added.
std::size_t load_scans(Database& db, const std::string& dir, const std::string& run_id,
                       const std::vector<std::int64_t>& trace_pids);

}  // namespace kel::db
