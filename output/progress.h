// Progress of long work on a terminal: one line that rewrites itself in place (step n of m,
// share of the stated input read, items per second, time left), or what is being computed and
// for how long, and a one-line summary at the end. Shared by kel and kel-db. Shown only on a
// terminal and when KEL_PROGRESS is not "0"; otherwise every call here does nothing and nothing
// is written, so output stays byte for byte what it is without it. Owns that line and nothing
// else; calls only the platform layer.
// The line goes to standard error, or to the descriptor KEL_PROGRESS_FD names when that is a
// terminal: a wrapper sends messages to a log and still shows the line. Whoever writes to
// descriptors 1 or 2 calls progress_hide_for first (the message streams of csv.h do); the line
// comes back at the next update.
#pragma once

#include <cstdint>

namespace kel {

// Decides once, from the environment and the descriptors, whether the line is shown. The line
// is cleared at exit. name leads the line and the summary ("kel"); step is what is counted
// n of m ("set", "part"); items what is counted per second ("records", "rows").
void progress_enable(const char* name, const char* step = "set", const char* items = "records");
// True when enabled: callers test this before they compute what they report.
extern bool progress_active;

// A step begins (n of m, from 1): the pace, the share and the time left start again; then the
// bytes the step is stated to read.
void progress_begin_set(unsigned n, unsigned m);
void progress_set_total(std::uint64_t bytes);
// The next step of the same pace: the count moves on, the figures run on from where they are.
void progress_next_step(unsigned n);
// Where the work is: bytes read, items done. Draws at most a few times a second; cheap to call
// every few hundred items.
void progress_update(std::uint64_t bytes, std::uint64_t items);
// The set is done with this many items.
void progress_end_set(std::uint64_t items);

// What is being computed now ("building the indexes"); null when nothing. Shown with its time
// once it has run for a second, or at once when the line is up already.
void progress_activity(const char* text);
// Cheap enough to call from a database engine's callback: redraws the activity when due.
void progress_tick();

// Clears the line before bytes go to descriptor fd (1 or 2) when they would land beside it.
void progress_hide_for(int fd);
// Clears the line wherever it is: the work it showed is over.
void progress_clear();
// Clears the line and writes the summary: sets, records, rows written, time.
void progress_finish(std::uint64_t rows);

}  // namespace kel
