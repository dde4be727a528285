// The report of a loaded run: what users of a memory profiler look at first (the run, totals,
// the peak, what stayed live at the end, allocation sites, SQL statements, memory ids, colours
// and sessions), gathered from the reporting database's tables and analysis views and written
// as terminal text, JSON or one self-contained HTML page. Reads SQLite or PostgreSQL through
// engine.h; a report never writes to the database (the load stores the summaries). Sizes are bytes requested (`size`) unless a
// field says tot_size.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/report_stacks.h"

namespace kel::db {

// One clear line for the user: bad input, a database of another program, a missing run.
struct ReportError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

using i64 = std::int64_t;

struct Bytes {
    i64 count = 0;  // allocations (blocks)
    i64 size = 0;
    i64 tot_size = 0;
};

struct Named {  // a row of a "top" list
    std::string name;
    std::string detail;  // memory id and colour of a location, description of an id ...
    Bytes bytes;
};

struct Leak {  // a row of the leaks by location, memory id and colour, per process
    std::string location;
    std::string what;     // memory id and colour
    i64 trace_pid = 0;    // the OS process: its trace set
    std::string session;  // the 3GL process, "pid name", when the trace names one
    Bytes bytes;
    int reach = 0;  // with a scan at the end: its Reach kind (index into kReachWords)
};

// What the scan at the end of a kel-run trace found of the blocks live then, in the order the
// leaks are listed: not referred to first.
enum Reach { kDefinitelyLost, kIndirectlyLost, kPossiblyLost, kStillReachable, kNotScanned, kReachKinds };
inline constexpr const char* kReachWords[kReachKinds] = {"definitely lost", "indirectly lost", "possibly lost",
                                                         "still reachable", "not scanned"};
inline constexpr const char* kReachKeys[kReachKinds] = {"definitely_lost", "indirectly_lost", "possibly_lost",
                                                        "still_reachable", "not_scanned"};
// What each kind means, in a few words.
inline constexpr const char* kReachMeaning[kReachKinds] = {
    "nothing refers to them", "referred to only by lost blocks", "only pointers into their middle",
    "the program still refers to them", "live where no scan was made"};

struct TraceSetInfo {
    i64 pid = 0;  // process id of the recorded program
    std::string start, end;
    bool ended = false;  // the trace finished normally
    std::string cut_off;  // else why it was cut off
    i64 memory_records = 0;
    bool has_peak = false;  // it has memory rows (their times may be unknown: empty)
    i64 peak_rec = 0;
    std::string peak_time;
    i64 peak_size = 0, peak_tot_size = 0;
    Bytes live_at_end;  // allocations with free never freed
    std::vector<Named> peak_by_malid, peak_by_color, peak_by_location;
};

struct Site {
    std::string location;
    i64 calls = 0, size = 0, tot_size = 0;
    i64 temp_calls = 0, temp_size = 0;
};

struct Statement {
    std::string text;
    i64 operations = 0, allocations = 0, size = 0, tot_size = 0;
};

struct MemoryId {
    i64 trace_pid = 0, malid = 0, color = -1;  // color -1: the memory id itself
    std::string name, category;                // reserve type (or colour name) and category
    i64 allocations = 0, size = 0, live_allocations = 0, live_size = 0;
};

struct Session {
    i64 trace_pid = 0, pid = 0;
    std::string name, start, end;
    i64 allocations = 0, size = 0, live_allocations = 0, live_size = 0;
};

struct Marker {
    i64 rec = 0;
    std::string time, text;
};

// A series reduced to one or two points per pixel column: x is the memory record number,
// each point holds the values of every layer at the same record.
struct Chart {
    std::string title;
    std::vector<std::string> layers;  // one name per stacked layer
    std::vector<i64> x;
    std::vector<std::string> time;    // time text at each x
    std::vector<std::vector<i64>> y;  // y[point][layer]
};

struct TraceSetCharts {
    i64 pid = 0;
    i64 first_rec = 0, last_rec = 0;
    std::vector<Chart> charts;  // global, by memory id, by colour, by session
    std::vector<Marker> markers;
};

struct RunReport {
    std::string run_id, program, user, host, description, start, end;
    std::vector<TraceSetInfo> trace_sets;
    i64 memory_records = 0;
    // totals
    Bytes allocated, allocated_with_free, allocated_without_free, freed;
    i64 frees = 0, illegal_frees = 0, reallocs = 0, id_releases = 0;
    // the highest peak of the run's trace sets
    i64 peak_size = 0, peak_tot_size = 0, peak_pid = 0, peak_rec = 0;
    bool has_peak = false;
    std::string peak_time;
    Bytes live_at_end;
    bool ended = false;  // every trace set ended normally: what is live at the end leaked
    std::string cut_off;  // else why, per trace set that was cut off
    std::vector<Named> top_leaks;          // by location, across trace sets
    std::vector<Leak> top_leaks_detail;    // by location, memory id, colour and process
    // (with a scan: by reach first, each kind its own top list)
    bool scanned = false;  // a trace set of the run has a scan at its end
    Bytes reach[kReachKinds];
    std::vector<Site> sites;               // every site, by location text
    std::vector<Statement> statements;     // by bytes, then text
    std::vector<MemoryId> ids, colors;
    std::vector<Session> sessions;
    std::vector<TraceSetCharts> charts;    // filled for the HTML page only
    // Call stacks: every location that is a folded stack, trace sets joined by text, with its
    // allocations, what of it leaked and what was live at the peak. Empty when no location of
    // the run is a stack.
    std::vector<StackRow> stacks;
};

// The run's peak from its trace sets' (filled first): the most bytes live, the first trace set
// in their order on a tie. Whichever way the report is computed, it names the same one.
void set_run_peak(RunReport& r);

// Where a report's figures come from: the summary tables a load stored (the whole report in a
// few small reads), else the views over every row (databases loaded before there were any).
enum class ReportSource { automatic, views };

struct ReportOptions {
    std::string run;  // empty: every run of the database
    int top = 10;     // 0: every row of each list
    ReportSource source = ReportSource::automatic;
    bool charts = false;
    int columns = 900;  // pixel columns of a chart
};

class Database;

// The reports of the database, one per run in run id order; `name` names it in messages.
// Throws ReportError, or DbError for what the engine refuses.
std::vector<RunReport> read_reports(Database& db, const ReportOptions& options, const std::string& name);
// The same of an SQLite file, opened read-only. Throws ReportError.
std::vector<RunReport> read_reports(const std::string& db_file, const ReportOptions& options);

// The summaries of a run (the summary_* tables of rows/schema.h): the whole report, every list
// whole, with charts reduced to chart_columns. summary_report computes it from the views;
// store_summaries replaces what the run had; read_summaries fills `r` (run_id set) for
// `options`, cutting each list to its top, and returns false when the run has no summaries or
// they were reduced to other columns than asked.
RunReport summary_report(Database& db, const std::string& run_id, int chart_columns);
void store_summaries(Database& db, const RunReport& r, int chart_columns);
bool read_summaries(Database& db, RunReport& r, const ReportOptions& options);

// "12.0 KiB"; below 1024 "812 B".
std::string human_bytes(i64 bytes);

std::string terminal_report(const RunReport& r, int top);
std::string json_report(const std::vector<RunReport>& runs, int top);
std::string html_report(const std::vector<RunReport>& runs, int top);

// kel-db report's command line (args after "report"); returns the exit status.
int report_command(const std::vector<std::string>& args);
extern const char* const report_usage;

}  // namespace kel::db
