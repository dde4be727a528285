// Progress of long work on a terminal: one line on standard error that rewrites itself in place
// (set n of m, share of the stated input read, records per second, time left) and a one-line
// summary at the end. Shown only when standard error is a terminal and KEL_PROGRESS is not "0";
// otherwise every call here does nothing and nothing is written, so output stays byte for byte
// what it is without it. Owns that line and nothing else; calls only the platform layer.
// Whoever writes to descriptors 1 or 2 calls progress_hide_for first (the message streams of
// csv.h do); the line comes back at the next update.
#pragma once

#include <cstdint>

namespace kel {

// Decides once, from standard error and KEL_PROGRESS, whether the line is shown. The line is
// cleared at exit. name leads the line and the summary ("kel").
void progress_enable(const char* name);
// True when enabled: the record loop tests this before it computes what it reports.
extern bool progress_active;

// A trace set begins (n of m, from 1); then the bytes its header states for all its data files.
void progress_begin_set(unsigned n, unsigned m);
void progress_set_total(std::uint64_t bytes);
// Where the set is: bytes read, records read. Draws at most a few times a second; cheap to call
// every few hundred records.
void progress_update(std::uint64_t bytes, std::uint64_t records);
// The set is done with this many records.
void progress_end_set(std::uint64_t records);

// Clears the line before bytes go to descriptor fd (1 or 2) when they would land beside it.
void progress_hide_for(int fd);
// Clears the line and writes the summary: sets, records, rows written, time.
void progress_finish(std::uint64_t rows);

}  // namespace kel
