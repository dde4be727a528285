/*
 * Builds, once, a list of named SQL view definitions with descriptions over the memory, freemem,
 * hashloc, malid, color, process, runs, marker, queries and queryevents tables, and renders that
 * list as a markdown table. build() appends the views in a fixed order. Several views select from
 * ones added earlier: the leaks_* views, end_totals and processes read live_at_end, and
 * sql_statements reads sql_operations. A consumer that creates the views in vector order therefore
 * finds each dependency already defined. live_at supplies one shared test of "still live after a
 * record" to both live_at_peak and live_at_peak_of.
 */
#include "db/analyses.h"

namespace kel::db {
namespace {

// Allocations with free are the 'a' rows and the rows of in-place reallocs that found their
// allocation (the allocation continues under the realloc's record number); freemem links
// each record number to what released it, and a free id or reset id releases everything its
// memory id still holds.
const char* const live_at_end = R"(
SELECT m.run_id, m.trace_pid, m.rec, m.time, m.tag, m.pid, m.malid, m.color, m.location,
       m.address, m.size, m.tot_size, m.sql_op
FROM memory m
WHERE (m.tag = 'a' OR (m.tag = 'r' AND m.linked_rec <> 0))
  AND NOT EXISTS (SELECT 1 FROM freemem f
                  WHERE f.run_id = m.run_id AND f.trace_pid = m.trace_pid AND f.alloc_rec = m.rec)
  AND NOT EXISTS (SELECT 1 FROM memory z
                  WHERE z.tag IN ('F', 'Z') AND z.run_id = m.run_id AND z.trace_pid = m.trace_pid
                    AND z.malid = m.malid AND z.rec > m.rec))";

// Allocations with free of memory row m still live after record `peak` of its trace set.
std::string live_at(const std::string& peak) {
    // The peak argument is pasted in as SQL text, either a column reference such as p.peak_rec or
    // a literal. A row counts when it is an allocation with free at or before the peak, no freemem
    // row released it at or before the peak, and no F or Z row of its memory id falls after it and
    // at or before the peak. Example: allocation rec 10 with free_rec 30 is live at peak 20 but
    // not at peak 40. A Z of the same malid at rec 15 makes it not live at peak 20.
    return "(m.tag = 'a' OR (m.tag = 'r' AND m.linked_rec <> 0)) AND m.rec <= " + peak + R"(
  AND NOT EXISTS (SELECT 1 FROM freemem f
                  WHERE f.run_id = m.run_id AND f.trace_pid = m.trace_pid AND f.alloc_rec = m.rec
                    AND f.free_rec <= )" + peak + R"()
  AND NOT EXISTS (SELECT 1 FROM memory z
                  WHERE z.tag IN ('F', 'Z') AND z.run_id = m.run_id AND z.trace_pid = m.trace_pid
                    AND z.malid = m.malid AND z.rec > m.rec AND z.rec <= )" + peak + ")";
}

// Groups the rows of source, aliased l, by run, trace set and key_cols, and adds a count and two
// byte sums. extra_cols must begin with a comma. extra_group repeats the joined description
// columns so that the SELECT list stays valid under GROUP BY. Example: key l.pid ends in GROUP BY
// l.run_id, l.trace_pid, l.pid, p.session_name.
std::string by(const std::string& source, const std::string& key_cols, const std::string& join,
               const std::string& extra_cols, const std::string& extra_group) {
    return "\nSELECT l.run_id, l.trace_pid, " + key_cols + extra_cols +
           ",\n       COUNT(*) AS allocations, SUM(l.size) AS size, SUM(l.tot_size) AS tot_size\nFROM " +
           source + " l" + join + "\nGROUP BY l.run_id, l.trace_pid, " + key_cols + extra_group;
}

// Every description join is a LEFT JOIN, so a key with no description row is still counted.
// COALESCE in the caller then supplies the fallback text.
const std::string hashloc_join =
    "\nLEFT JOIN hashloc h ON h.run_id = l.run_id AND h.trace_pid = l.trace_pid AND h.location = l.location";
const std::string malid_join =
    "\nLEFT JOIN malid d ON d.run_id = l.run_id AND d.trace_pid = l.trace_pid AND d.malid = l.malid";
// Colour rows are keyed by memory id and colour together, so both must match.
const std::string color_join =
    "\nLEFT JOIN color c ON c.run_id = l.run_id AND c.trace_pid = l.trace_pid AND c.malid = l.malid"
    " AND c.color = l.color";
const std::string process_join =
    "\nLEFT JOIN process p ON p.run_id = l.run_id AND p.trace_pid = l.trace_pid AND p.pid = l.pid";

// Order matters here: live_at_end and live_at_peak are added before the breakdowns that select
// from them, and sql_operations before sql_statements.
std::vector<Analysis> build() {
    std::vector<Analysis> v;
    // Comes first because leaks_*, end_totals, processes, malids and colors all read it.
    v.push_back({"live_at_end",
                 "Allocations with free never freed by the end of the trace set (leaks): one row each",
                 live_at_end});
    // Appends four grouped views for one source: prefix_by_location, _by_malid, _by_color and
    // _by_process. It is called twice, giving leaks_* over live_at_end and peak_* over
    // live_at_peak.
    const auto breakdowns = [&](const std::string& source, const std::string& prefix, const std::string& what) {
        v.push_back({prefix + "_by_location", what + " by source location",
                     by(source, "l.location", hashloc_join,
                        ", COALESCE(h.source, 'unknown MalSrc location') AS source", ", h.source")});
        v.push_back({prefix + "_by_malid", what + " by memory id",
                     by(source, "l.malid", malid_join,
                        ", COALESCE(d.reserve_type, 'Unknown Malloc ID') AS reserve_type, "
                        "COALESCE(d.category, '') AS category",
                        ", d.reserve_type, d.category")});
        v.push_back({prefix + "_by_color", what + " by memory id and colour",
                     by(source, "l.malid, l.color", color_join,
                        ", COALESCE(c.color_name, '') AS color_name", ", c.color_name")});
        v.push_back({prefix + "_by_process", what + " by 3GL process",
                     by(source, "l.pid", process_join,
                        ", COALESCE(p.session_name, '') AS session_name", ", p.session_name")});
    };
    breakdowns("live_at_end", "leaks", "Live at the end");

    // A trace set ended normally when it has no marker row named Record of kind Cut off. The LEFT
    // JOIN yields NULL text for such runs, which maps to 1 with an empty reason.
    v.push_back({"trace_ends",
                 "Per trace set: whether its trace ran to its end (ended_normally 1), else why it was cut off; "
                 "what a trace cut off left live may still have been in use",
                 R"(
SELECT r.run_id, r.trace_pid, CASE WHEN c.text IS NULL THEN 1 ELSE 0 END AS ended_normally,
       COALESCE(c.text, '') AS reason
FROM runs r
LEFT JOIN marker c ON c.run_id = r.run_id AND c.trace_pid = r.trace_pid AND c.name = 'Record'
                  AND c.kind = 'Cut off')"});

    // last picks each trace set's memory row with the highest part and then the highest line. Its
    // replay figures sit beside sums from live_at_end. COALESCE gives zeros when nothing is left
    // live. A trace set with no memory rows gets no row at all.
    v.push_back({"end_totals",
                 "Per trace set: what live_at_end adds up to beside the replay's own figures of "
                 "its last memory row (live allocations with free and the peak)",
                 R"(
WITH last AS (
  SELECT run_id, trace_pid, global_live_size, global_live_tot_size, global_live_count,
         global_peak_size, global_peak_tot_size,
         ROW_NUMBER() OVER (PARTITION BY run_id, trace_pid ORDER BY part DESC, line DESC) AS n
  FROM memory),
live AS (
  SELECT run_id, trace_pid, COUNT(*) AS allocations, SUM(size) AS size, SUM(tot_size) AS tot_size
  FROM live_at_end GROUP BY run_id, trace_pid)
SELECT l.run_id, l.trace_pid,
       COALESCE(v.allocations, 0) AS live_allocations, COALESCE(v.size, 0) AS live_size,
       COALESCE(v.tot_size, 0) AS live_tot_size,
       l.global_live_size AS replay_live_size, l.global_live_tot_size AS replay_live_tot_size,
       l.global_live_count AS replay_live_count,
       l.global_peak_size AS replay_peak_size, l.global_peak_tot_size AS replay_peak_tot_size
FROM last l
LEFT JOIN live v ON v.run_id = l.run_id AND v.trace_pid = l.trace_pid
WHERE l.n = 1)"});

    v.push_back({"peak",
                 "Per trace set: the first moment of the most bytes live in allocations with free, "
                 "in size (peak_rec, peak_time, peak_size) and in tot_size (peak_tot_*)",
                 R"(
WITH ranked AS (
  SELECT run_id, trace_pid, rec, time, global_live_size, global_live_tot_size,
         ROW_NUMBER() OVER (PARTITION BY run_id, trace_pid
                            ORDER BY global_live_size DESC, part, line) AS by_size,
         ROW_NUMBER() OVER (PARTITION BY run_id, trace_pid
                            ORDER BY global_live_tot_size DESC, part, line) AS by_tot
  FROM memory)
SELECT s.run_id, s.trace_pid, s.rec AS peak_rec, s.time AS peak_time,
       s.global_live_size AS peak_size, s.global_live_tot_size AS tot_size_at_peak,
       t.rec AS peak_tot_rec, t.time AS peak_tot_time, t.global_live_tot_size AS peak_tot_size
FROM ranked s
JOIN ranked t ON t.run_id = s.run_id AND t.trace_pid = s.trace_pid AND t.by_tot = 1
WHERE s.by_size = 1)"});

    // The peak as the view "peak" defines it, found once per trace set (materialized: inlined,
    // the look would run again for every memory row) rather than by ranking every memory row.
    v.push_back({"live_at_peak", "Allocations with free live at the size peak of their trace set",
                 R"(
WITH p AS MATERIALIZED (
  SELECT r.run_id, r.trace_pid,
         (SELECT x.rec FROM memory x WHERE x.run_id = r.run_id AND x.trace_pid = r.trace_pid
          ORDER BY x.global_live_size DESC, x.part, x.line LIMIT 1) AS peak_rec
  FROM runs r)
SELECT m.run_id, m.trace_pid, m.rec, m.time, m.tag, m.pid, m.malid, m.color, m.location,
       m.address, m.size, m.tot_size, m.sql_op
FROM memory m
JOIN p ON p.run_id = m.run_id AND p.trace_pid = m.trace_pid
WHERE )" + live_at("p.peak_rec")});
    // Gives peak_by_location, peak_by_malid, peak_by_color and peak_by_process over the
    // allocations live at each trace set's size peak.
    breakdowns("live_at_peak", "peak", "Live at the size peak");

    // A plain projection of the running totals the replay stored on each memory row. No
    // aggregation happens here.
    v.push_back({"in_use_over_time",
                 "Per memory row: the trace set's live bytes with free and without free after it",
                 R"(
SELECT run_id, trace_pid, rec, time, tag,
       global_live_size AS live_size, global_live_tot_size AS live_tot_size,
       global_nofree_size AS nofree_size, global_nofree_tot_size AS nofree_tot_size
FROM memory)"});
    // F and Z rows report 0, because such a row releases everything its memory id holds, whatever
    // its own malid_live columns say.
    v.push_back({"in_use_by_malid_over_time",
                 "Per memory row: the live bytes with free of the row's memory id after it",
                 R"(
SELECT run_id, trace_pid, malid, rec, time, tag,
       CASE WHEN tag IN ('F', 'Z') THEN 0 ELSE malid_live_size END AS live_size,
       CASE WHEN tag IN ('F', 'Z') THEN 0 ELSE malid_live_tot_size END AS live_tot_size
FROM memory)"});
    // Only a, f and r rows are kept. The colour totals are read only from these tags.
    v.push_back({"in_use_by_color_over_time",
                 "Per malloc, free or realloc row: the live bytes with free of its memory id's colour",
                 R"(
SELECT run_id, trace_pid, malid, color, rec, time, tag,
       color_live_size AS live_size, color_live_tot_size AS live_tot_size
FROM memory
WHERE tag IN ('a', 'f', 'r'))"});
    // Every memory row is kept, with the running totals of the row's 3GL process.
    v.push_back({"in_use_by_process_over_time",
                 "Per memory row: the live bytes with free of the row's 3GL process",
                 R"(
SELECT run_id, trace_pid, pid, rec, time, tag,
       proc_live_size AS live_size, proc_live_tot_size AS live_tot_size
FROM memory)"});

    // calls counts both a and n rows, while with_free counts only a rows. temp counts a rows that
    // freemem links to a release of kind f no more than temporary_records records later. Example:
    // with temporary_records 5, alloc_rec 100 and free_rec 105 counts, but free_rec 106 does not.
    // Every temp location is also in calls, so the LEFT JOIN loses nothing.
    v.push_back({"alloc_sites",
                 "Per source location: mallocs (with and without free), bytes, and temporary "
                 "allocations (freed by a free within " + std::to_string(temporary_records) +
                     " memory records)",
                 R"(
WITH calls AS (
  SELECT run_id, trace_pid, location, COUNT(*) AS calls,
         SUM(CASE WHEN tag = 'a' THEN 1 ELSE 0 END) AS with_free,
         SUM(size) AS size, SUM(tot_size) AS tot_size
  FROM memory WHERE tag IN ('a', 'n')
  GROUP BY run_id, trace_pid, location),
temp AS (
  SELECT m.run_id, m.trace_pid, m.location, COUNT(*) AS n, SUM(m.size) AS size,
         SUM(m.tot_size) AS tot_size
  FROM memory m
  JOIN freemem f ON f.run_id = m.run_id AND f.trace_pid = m.trace_pid AND f.alloc_rec = m.rec
  WHERE m.tag = 'a' AND f.kind = 'f' AND f.free_rec - f.alloc_rec <= )" +
                     std::to_string(temporary_records) + R"(
  GROUP BY m.run_id, m.trace_pid, m.location)
SELECT c.run_id, c.trace_pid, c.location,
       COALESCE(h.source, 'unknown MalSrc location') AS source,
       c.calls, c.with_free, c.size, c.tot_size,
       COALESCE(t.n, 0) AS temp_allocations, COALESCE(t.size, 0) AS temp_size,
       COALESCE(t.tot_size, 0) AS temp_tot_size
FROM calls c
LEFT JOIN temp t ON t.run_id = c.run_id AND t.trace_pid = c.trace_pid AND t.location = c.location
LEFT JOIN hashloc h ON h.run_id = c.run_id AND h.trace_pid = c.trace_pid AND h.location = c.location)"});

    // One row per queryevents row. Mallocs are matched through memory.sql_op equal to the event's
    // query_nr, and memory rows with sql_op 0 are left out. Events without mallocs or without
    // query text get zeros or an empty string.
    v.push_back({"sql_operations",
                 "Per SQL operation: its statement and the mallocs made while it ran",
                 R"(
WITH ops AS (
  SELECT run_id, trace_pid, sql_op, COUNT(*) AS allocations, SUM(size) AS size,
         SUM(tot_size) AS tot_size
  FROM memory WHERE tag IN ('a', 'n') AND sql_op <> 0
  GROUP BY run_id, trace_pid, sql_op)
SELECT e.run_id, e.trace_pid, e.query_nr, e.time, e.type, e.qid, e.pid,
       COALESCE(q.text, '') AS text,
       COALESCE(o.allocations, 0) AS allocations, COALESCE(o.size, 0) AS size,
       COALESCE(o.tot_size, 0) AS tot_size
FROM queryevents e
LEFT JOIN ops o ON o.run_id = e.run_id AND o.trace_pid = e.trace_pid AND o.sql_op = e.query_nr
LEFT JOIN queries q ON q.run_id = e.run_id AND q.trace_pid = e.trace_pid AND q.qid = e.qid)"});
    // Adds up sql_operations across all trace sets of a run. Operations without query text are
    // grouped together under the empty string.
    v.push_back({"sql_statements",
                 "Per run and statement text (all trace sets): operations and the mallocs made "
                 "while they ran",
                 R"(
SELECT run_id, text, COUNT(*) AS operations, SUM(allocations) AS allocations,
       SUM(size) AS size, SUM(tot_size) AS tot_size
FROM sql_operations
GROUP BY run_id, text)"});

    // a sums all mallocs of each process and l sums what it left live according to live_at_end.
    // Both are LEFT JOINed onto process, so a process with neither still appears with zeros.
    v.push_back({"processes",
                 "Per 3GL process (session): its description, mallocs and what it left live",
                 R"(
WITH a AS (
  SELECT run_id, trace_pid, pid, COUNT(*) AS allocations, SUM(size) AS size,
         SUM(tot_size) AS tot_size
  FROM memory WHERE tag IN ('a', 'n') GROUP BY run_id, trace_pid, pid),
l AS (
  SELECT run_id, trace_pid, pid, COUNT(*) AS allocations, SUM(size) AS size,
         SUM(tot_size) AS tot_size
  FROM live_at_end GROUP BY run_id, trace_pid, pid)
SELECT p.run_id, p.trace_pid, p.pid, p.session_name, p.parent, p.proc_id, p.start_time,
       p.end_time, COALESCE(a.allocations, 0) AS allocations, COALESCE(a.size, 0) AS size,
       COALESCE(a.tot_size, 0) AS tot_size, COALESCE(l.allocations, 0) AS live_allocations,
       COALESCE(l.size, 0) AS live_size, COALESCE(l.tot_size, 0) AS live_tot_size
FROM process p
LEFT JOIN a ON a.run_id = p.run_id AND a.trace_pid = p.trace_pid AND a.pid = p.pid
LEFT JOIN l ON l.run_id = p.run_id AND l.trace_pid = p.trace_pid AND l.pid = p.pid)"});
    // Same shape as processes, keyed by memory id. Only memory ids present in the malid table
    // appear.
    v.push_back({"malids",
                 "Per memory id: its description, mallocs and what it left live",
                 R"(
WITH a AS (
  SELECT run_id, trace_pid, malid, COUNT(*) AS allocations, SUM(size) AS size,
         SUM(tot_size) AS tot_size
  FROM memory WHERE tag IN ('a', 'n') GROUP BY run_id, trace_pid, malid),
l AS (
  SELECT run_id, trace_pid, malid, COUNT(*) AS allocations, SUM(size) AS size,
         SUM(tot_size) AS tot_size
  FROM live_at_end GROUP BY run_id, trace_pid, malid)
SELECT d.run_id, d.trace_pid, d.malid, d.reserve_type, d.category, d.detail1, d.detail2,
       d.default_size, d.reserve_time, d.free_time,
       COALESCE(a.allocations, 0) AS allocations, COALESCE(a.size, 0) AS size,
       COALESCE(a.tot_size, 0) AS tot_size, COALESCE(l.allocations, 0) AS live_allocations,
       COALESCE(l.size, 0) AS live_size, COALESCE(l.tot_size, 0) AS live_tot_size
FROM malid d
LEFT JOIN a ON a.run_id = d.run_id AND a.trace_pid = d.trace_pid AND a.malid = d.malid
LEFT JOIN l ON l.run_id = d.run_id AND l.trace_pid = d.trace_pid AND l.malid = d.malid)"});
    // Keyed by memory id and colour. reserve_type comes from the colour's memory id and falls back
    // to an empty string when that id has no malid row.
    v.push_back({"colors",
                 "Per memory id and colour: names, mallocs and what they left live",
                 R"(
WITH a AS (
  SELECT run_id, trace_pid, malid, color, COUNT(*) AS allocations, SUM(size) AS size,
         SUM(tot_size) AS tot_size
  FROM memory WHERE tag IN ('a', 'n') GROUP BY run_id, trace_pid, malid, color),
l AS (
  SELECT run_id, trace_pid, malid, color, COUNT(*) AS allocations, SUM(size) AS size,
         SUM(tot_size) AS tot_size
  FROM live_at_end GROUP BY run_id, trace_pid, malid, color)
SELECT c.run_id, c.trace_pid, c.malid, c.color, c.color_name,
       COALESCE(d.reserve_type, '') AS reserve_type,
       COALESCE(a.allocations, 0) AS allocations, COALESCE(a.size, 0) AS size,
       COALESCE(a.tot_size, 0) AS tot_size, COALESCE(l.allocations, 0) AS live_allocations,
       COALESCE(l.size, 0) AS live_size, COALESCE(l.tot_size, 0) AS live_tot_size
FROM color c
LEFT JOIN malid d ON d.run_id = c.run_id AND d.trace_pid = c.trace_pid AND d.malid = c.malid
LEFT JOIN a ON a.run_id = c.run_id AND a.trace_pid = c.trace_pid AND a.malid = c.malid
           AND a.color = c.color
LEFT JOIN l ON l.run_id = c.run_id AND l.trace_pid = c.trace_pid AND l.malid = c.malid
           AND l.color = c.color)"});

    // A location that kel-run --stacks wrote is a folded stack: "outer (a.c:1);inner (b.c:2)".
    v.push_back({"stack_frames",
                 "Per location: its frames, one row each; depth 0 is the outermost frame of a call stack, "
                 "from_leaf 0 the frame that allocated (a location that is no stack is one frame); "
                 "empty frames are left out",
                 R"(
WITH RECURSIVE split(run_id, trace_pid, location, source, depth, frame, rest) AS (
  SELECT run_id, trace_pid, location, source, 0,
         CASE WHEN instr(source, ';') > 0 THEN substr(source, 1, instr(source, ';') - 1) ELSE source END,
         CASE WHEN instr(source, ';') > 0 THEN substr(source, instr(source, ';') + 1) END
  FROM hashloc
  UNION ALL
  SELECT run_id, trace_pid, location, source, depth + 1,
         CASE WHEN instr(rest, ';') > 0 THEN substr(rest, 1, instr(rest, ';') - 1) ELSE rest END,
         CASE WHEN instr(rest, ';') > 0 THEN substr(rest, instr(rest, ';') + 1) END
  FROM split
  WHERE rest IS NOT NULL),
frames AS (
  SELECT run_id, trace_pid, location, source, frame,
         ROW_NUMBER() OVER (PARTITION BY run_id, trace_pid, location ORDER BY depth) - 1 AS depth,
         COUNT(*) OVER (PARTITION BY run_id, trace_pid, location) AS frames
  FROM split
  WHERE frame <> '')
SELECT run_id, trace_pid, location, source, depth, frames - 1 - depth AS from_leaf, frame
FROM frames)"});
    return v;
}

}  // namespace

// Builds a standalone query for one trace set, with run, pid and peak_rec pasted in as SQL text.
// cols must use the alias m, which live_at relies on. Example: cols m.rec, run 1, pid 42, peak 900
// gives SELECT m.rec FROM memory m WHERE m.run_id = 1 AND m.trace_pid = 42 AND the live test at
// 900.
std::string live_at_peak_of(const std::string& cols, const std::string& run, const std::string& pid,
                            const std::string& peak_rec) {
    return "SELECT " + cols + " FROM memory m WHERE m.run_id = " + run + " AND m.trace_pid = " + pid + " AND " +
           live_at(peak_rec);
}

// The vector is built on the first call, under the language's thread-safe static initialisation.
// The returned reference stays valid until the program ends.
const std::vector<Analysis>& analyses() {
    static const std::vector<Analysis> all = build();
    return all;
}

// An intro paragraph, then one table row per analysis in build order. Names and descriptions are
// inserted as they stand.
std::string analyses_markdown() {
    std::string md =
        "\n# Analyses\n\n"
        "`kel-db load` also creates these views; SQLite and PostgreSQL answer them the same. "
        "`size` is bytes requested, `tot_size` bytes booked by the allocator. Allocations with "
        "free are the `a` rows and the in-place reallocs (`r`) that found their allocation; one "
        "is live until a `freemem` row releases its record number or a free id or reset id of "
        "its memory id follows it. Ask them with `kel-db sql DIR \"SELECT * FROM peak\"`.\n\n"
        "| view | answers |\n|---|---|\n";
    for (const auto& a : analyses()) md += "| `" + a.name + "` | " + a.description + " |\n";
    return md;
}

}  // namespace kel::db
