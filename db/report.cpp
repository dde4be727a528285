/*
 * Builds the memory report of each run in a kel database, from stored summaries or, when they are
 * absent or views are asked for, straight from the run's tables. read_reports checks the schema,
 * picks the runs and, for each one, calls read_run and then read_charts. Both send their SQL
 * through a Reader, so the same ?N statements run on SQLite and PostgreSQL. read_run works in a
 * fixed order: trace sets and cut-offs, totals, a temporary table of what is live at the end, each
 * set's peak copied into a second temporary table, then leaks, sites, statements, ids, colours,
 * sessions and call stacks. Later passes read the temporary tables that earlier ones filled, and
 * read_charts streams each set's memory rows twice.
 */
#include "db/report.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <string_view>
#include <unordered_map>

#include "db/analyses.h"
#include "db/engine.h"
#include "db/report_series.h"
#include "db/report_text.h"
#include "output/progress.h"

namespace kel::db {
namespace {

// The report's statements through either engine: written once with ?N parameters (SQLite's
// form, given as $N to PostgreSQL), rows streamed to a callback, as a chart's series may span
// millions of memory rows, which must not be held as text.
class Reader {
public:
    // The engine is asked once here; every later statement is rewritten or left alone by this
    // flag.
    explicit Reader(Database& db) : db_(db), pg_(db.engine() == Engine::postgres) {}

    // Wraps the current result row by reference, so a Row, and any string_view from v, is valid
    // only inside the callback that received it; s and location copy what must outlive it.
    struct Row {
        const db::ResultRow& cells;
        i64 i(int c) const { return cells.integer(c); }
        // At most kTextBytes of a text: the report shows no more of it, and a huge field held
        // whole in every place it appears would make the report's memory unbounded.
        std::string s(int c) const { return held_text(v(c)); }
        // A location: a long call stack keeps its allocating end.
        std::string location(int c) const { return held_location(v(c)); }
        std::string_view v(int c) const { return cells.text(c); }
    };

    // Runs a statement with positional text parameters and calls row for each result row as it
    // arrives, collecting nothing itself; for PostgreSQL the ?N markers are first turned into $N.
    void each(const std::string& sql, const std::vector<std::string>& params,
              const std::function<void(const Row&)>& row) {
        db_.each(pg_ ? dollars(sql) : sql, params, [&](const db::ResultRow& r) { row(Row{r}); });
    }

    bool postgres() const { return pg_; }
    // The session's own tables: "temp" in SQLite, "pg_temp" in PostgreSQL.
    std::string temp(const std::string& name) const { return (pg_ ? "pg_temp." : "temp.") + name; }
    // Texts in byte order in both engines, whatever the server's locale.
    std::string bytewise() const { return pg_ ? " COLLATE \"C\"" : ""; }

private:
    // Replaces a '?' only when a digit follows it and leaves the digits, so "run_id = ?1 AND
    // trace_pid = ?2" becomes "run_id = $1 AND trace_pid = $2". The loop stops one short of the
    // end because a final '?' has no digit after it.
    static std::string dollars(std::string sql) {
        for (std::size_t i = 0; i + 1 < sql.size(); ++i)
            if (sql[i] == '?' && sql[i + 1] >= '0' && sql[i + 1] <= '9') sql[i] = '$';
        return sql;
    }
    Database& db_;
    bool pg_;
};

// top 0: every row (what the summaries store).
std::string limit(int top) { return top > 0 ? " LIMIT " + std::to_string(top) : ""; }

// Fills r from the run's tables; r must arrive with only run_id set, since counts and lists are
// added to and never reset. Order matters: trace sets come first because later passes look pids up
// in set_of, report_live is built before anything reads it, and each set's report_peak is built
// before its breakdowns.
void read_run(Reader& db, RunReport& r, const ReportOptions& o) {
    const std::vector<std::string> run{r.run_id};
    // Maps a trace pid to its index in r.trace_sets; an index rather than a pointer, since
    // push_back may move the elements while the vector is still growing.
    std::map<i64, std::size_t> set_of;
    db.each("SELECT trace_pid, start_time, end_time, progname, user_name, hostname, description "
            "FROM runs WHERE run_id = ?1 ORDER BY start_time" + db.bytewise() + ", trace_pid",
            run, [&](const Reader::Row& row) {
                TraceSetInfo t;
                t.pid = row.i(0);
                t.start = row.s(1);
                t.end = row.s(2);
                // A run replayed before cut-off traces were marked: a header without its end
                // element gave the epoch as end time, before the start.
                t.ended = t.end >= t.start;
                // This text stands only until a Record marker below replaces it.
                if (!t.ended) t.cut_off = "the header has no end: the process ended without ending its trace";
                // The first trace set that names them; an empty name is unknown, not a name.
                const auto take = [](std::string& to, std::string v) {
                    if (to.empty()) to = std::move(v);
                };
                take(r.program, row.s(3));
                take(r.user, row.s(4));
                take(r.host, row.s(5));
                // kel's text when -T was not given says nothing about the run.
                if (row.v(6) != "change this to a meaningful description") take(r.description, row.s(6));
                // A trace pid seen twice keeps both entries, but set_of points to the later one.
                set_of[t.pid] = r.trace_sets.size();
                r.trace_sets.push_back(t);
            });
    // A 'Cut off' marker marks its set unended even when the header gave a proper end; with
    // several markers for one set, the last by marker_nr gives the text. Markers of a pid with no
    // runs row are skipped.
    db.each("SELECT trace_pid, text FROM marker WHERE run_id = ?1 AND name = 'Record' AND kind = 'Cut off' "
            "ORDER BY marker_nr",
            run, [&](const Reader::Row& row) {
                const auto it = set_of.find(row.i(0));
                if (it == set_of.end()) return;
                auto& t = r.trace_sets[it->second];
                t.ended = false;
                t.cut_off = row.s(1);
            });
    // The run starts at the earliest non-empty start and ends at the latest end that is not before
    // its own set's start, comparing texts; each unended set adds its reason, joined as "trace set
    // 100: ...; trace set 200: ...".
    for (const auto& t : r.trace_sets) {
        if (!t.start.empty() && (r.start.empty() || t.start < r.start)) r.start = t.start;
        if (!t.end.empty() && t.end >= t.start && t.end > r.end) r.end = t.end;
        if (!t.ended) r.cut_off += (r.cut_off.empty() ? "" : "; ") + ("trace set " + std::to_string(t.pid) + ": " + t.cut_off);
    }
    // The run counts as ended only when no set added a reason.
    r.ended = r.cut_off.empty();
    // The pointers it returns stay valid because r.trace_sets no longer grows; it gives null for a
    // pid with no runs row, whose per-set figures are then dropped.
    const auto set = [&](i64 pid) -> TraceSetInfo* {
        const auto it = set_of.find(pid);
        return it == set_of.end() ? nullptr : &r.trace_sets[it->second];
    };

    // Each pass over the memory rows costs about as much as loading them, so the report makes
    // few: totals, the peak, the breakdowns per id, colour and session, the sites and the
    // statements. What is live at the end and at the peak goes into temporary tables once.
    progress_activity("computing the totals");
    // One grouped row per trace set and tag. The last column counts rows with linked_rec = 0 and
    // is used only for 'f' rows, where it is the number of illegal frees.
    db.each("SELECT trace_pid, tag, COUNT(*), COALESCE(SUM(size), 0), COALESCE(SUM(tot_size), 0), "
            "SUM(CASE WHEN linked_rec = 0 THEN 1 ELSE 0 END) FROM memory WHERE run_id = ?1 "
            "GROUP BY trace_pid, tag",
            run, [&](const Reader::Row& row) {
                const std::string tag = row.s(1);
                // Count, size and tot_size, in the order of the selected columns.
                const Bytes b{row.i(2), row.i(3), row.i(4)};
                if (auto* t = set(row.i(0))) t->memory_records += b.count;
                r.memory_records += b.count;
                const auto add = [](Bytes& to, const Bytes& from) {
                    to.count += from.count;
                    to.size += from.size;
                    to.tot_size += from.tot_size;
                };
                if (tag == "a") add(r.allocated_with_free, b);
                if (tag == "n") add(r.allocated_without_free, b);
                // A free with no linked allocation still counts as a free and its bytes stay in
                // freed, but it is taken out of freed.count: 10 'f' rows with 2 unlinked give
                // frees 10, illegal_frees 2 and freed.count 8.
                if (tag == "f") {
                    r.frees += b.count;
                    r.illegal_frees += row.i(5);
                    add(r.freed, b);
                    r.freed.count -= row.i(5);
                }
                if (tag == "r") r.reallocs += b.count;
                if (tag == "F" || tag == "Z") r.id_releases += b.count;
            });
    // Allocated is the sum of the two allocation tags, field by field.
    r.allocated = {r.allocated_with_free.count + r.allocated_without_free.count,
                   r.allocated_with_free.size + r.allocated_without_free.size,
                   r.allocated_with_free.tot_size + r.allocated_without_free.tot_size};

    progress_activity("computing what is live at the end");
    const std::string report_live = db.temp("report_live");
    // Dropped first so a table left by an earlier run, read on the same connection, does not make
    // the CREATE fail.
    db.each("DROP TABLE IF EXISTS " + report_live, {}, [](const Reader::Row&) {});
    db.each("CREATE TEMP TABLE report_live (trace_pid BIGINT, rec BIGINT, pid BIGINT, malid BIGINT, "
            "color BIGINT, location BIGINT, size BIGINT, tot_size BIGINT, address BIGINT)",
            {}, [](const Reader::Row&) {});
    // Filled for this run only, so the later queries on report_live need no run_id filter and pass
    // no parameters.
    db.each("INSERT INTO " + report_live + " SELECT trace_pid, rec, pid, malid, color, location, size, "
            "tot_size, address FROM live_at_end WHERE run_id = ?1",
            run, [](const Reader::Row&) {});
    db.each("SELECT trace_pid, COUNT(*), SUM(size), SUM(tot_size) FROM " + report_live + " GROUP BY trace_pid", {},
            [&](const Reader::Row& row) {
                if (auto* t = set(row.i(0))) t->live_at_end = {row.i(1), row.i(2), row.i(3)};
            });
    // Run totals are summed from the sets, so live rows of a trace pid absent from runs are left
    // out of them.
    for (const auto& t : r.trace_sets) {
        r.live_at_end.count += t.live_at_end.count;
        r.live_at_end.size += t.live_at_end.size;
        r.live_at_end.tot_size += t.live_at_end.tot_size;
    }

    // --- call stacks (report_stacks.h): read only when a location of the run is a folded stack.
    // Texts are read whole, not cut to kTextBytes: the allocating frame is at their end.
    bool has_stacks = false;
    std::map<std::string, StackFigures, std::less<>> stacks;
    // A single location whose source contains ';' switches the stack passes on; otherwise stacks
    // stays empty and no stack query runs.
    db.each("SELECT 1 FROM hashloc WHERE run_id = ?1 AND source LIKE '%;%' LIMIT 1", run,
            [&](const Reader::Row&) { has_stacks = true; });
    // Creates the entry on first use, so texts that stack_key maps to the same key share one entry
    // across trace sets and passes.
    const auto stack_of = [&](std::string_view text) -> StackFigures& { return stacks[stack_key(text)]; };
    const std::string stack_source =
        "SELECT COALESCE(h.source, 'unknown MalSrc location') AS src, COUNT(*), SUM(l.size) FROM ";
    // Called after a set's report_peak is filled; it adds that set's peak blocks and bytes per
    // stack, so stacks ends with totals over every set's peak.
    const auto peak_stacks = [&](const std::string& pid) {
        if (!has_stacks) return;
        db.each(stack_source + db.temp("report_peak") + " l LEFT JOIN hashloc h ON h.run_id = ?1 AND h.trace_pid = ?2 "
                "AND h.location = l.location GROUP BY src",
                {r.run_id, pid}, [&](const Reader::Row& row) {
                    StackFigures& f = stack_of(row.v(0));
                    f.peak_blocks += row.i(1);
                    f.peak += row.i(2);
                });
    };
    // --- end of call stacks

    const std::string top = limit(o.top);
    const std::string report_peak = db.temp("report_peak");
    progress_activity("computing the peak and what was live at it");
    // For each set: find the peak row, rebuild report_peak for it, then break it down by id,
    // colour and location.
    for (auto& t : r.trace_sets) {
        const std::string pid = std::to_string(t.pid);
        // The first moment of the most bytes live, as the view "peak" defines it.
        db.each("SELECT rec, time, global_live_size, global_live_tot_size FROM memory "
                "WHERE run_id = ?1 AND trace_pid = ?2 ORDER BY global_live_size DESC, part, line LIMIT 1",
                {r.run_id, pid}, [&](const Reader::Row& row) {
                    t.peak_rec = row.i(0);
                    t.has_peak = true;
                    t.peak_time = row.s(1);
                    t.peak_size = row.i(2);
                    t.peak_tot_size = row.i(3);
                });
        // A set with no memory rows has no peak; it gets no report_peak and no breakdowns.
        if (!t.has_peak) continue;
        // Rebuilt for each set, so report_peak only ever holds the current set's rows; peak_stacks
        // and the queries below must run before the next iteration replaces it.
        db.each("DROP TABLE IF EXISTS " + report_peak, {}, [](const Reader::Row&) {});
        db.each("CREATE TEMP TABLE report_peak (malid BIGINT, color BIGINT, location BIGINT, size BIGINT, "
                "tot_size BIGINT)",
                {}, [](const Reader::Row&) {});
        // The view "live_at_peak" with the peak just found: the view itself ranks the memory rows
        // of every trace set in the database for each one asked.
        db.each("INSERT INTO " + report_peak + " " +
                    live_at_peak_of("m.malid, m.color, m.location, m.size, m.tot_size", "?1", "?2", "?3"),
                {r.run_id, pid, std::to_string(t.peak_rec)}, [](const Reader::Row&) {});
        peak_stacks(pid);
        const std::vector<std::string> p{r.run_id, pid};
        // Builds a callback that appends columns 0 and 1 as texts and columns 2 to 4 as count,
        // size and tot_size; out is captured by reference and outlives the query as a member of t.
        const auto named = [&](std::vector<Named>& out) {
            return [&out](const Reader::Row& row) {
                out.push_back({row.s(0), row.s(1), {row.i(2), row.i(3), row.i(4)}});
            };
        };
        // Largest peak bytes first (column 4 is SUM(l.size)), ties broken by id, cut to o.top
        // rows; an id with no malid row is named 'Unknown Malloc ID'.
        db.each("SELECT 'id ' || l.malid, COALESCE(d.reserve_type, 'Unknown Malloc ID'), COUNT(*), SUM(l.size), "
                "SUM(l.tot_size) FROM " + report_peak + " l LEFT JOIN malid d ON d.run_id = ?1 AND d.trace_pid = ?2 "
                "AND d.malid = l.malid GROUP BY l.malid, d.reserve_type ORDER BY 4 DESC, l.malid" + top,
                p, named(t.peak_by_malid));
        // A colour with no name row gets an empty name rather than NULL.
        db.each("SELECT 'id ' || l.malid || ' colour ' || l.color, COALESCE(c.color_name, ''), COUNT(*), "
                "SUM(l.size), SUM(l.tot_size) FROM " + report_peak + " l LEFT JOIN color c ON c.run_id = ?1 "
                "AND c.trace_pid = ?2 AND c.malid = l.malid AND c.color = l.color GROUP BY l.malid, l.color, "
                "c.color_name "
                "ORDER BY 4 DESC, l.malid, l.color" + top,
                p, named(t.peak_by_color));
        // Grouped by source text, so locations with the same text merge; the bytewise collation
        // keeps grouping and tie order alike in both engines.
        db.each("SELECT COALESCE(h.source, 'unknown MalSrc location')" + db.bytewise() +
                    " AS src, '', COUNT(*), SUM(l.size), SUM(l.tot_size) FROM " + report_peak + " l LEFT JOIN hashloc h ON h.run_id = ?1 AND "
                "h.trace_pid = ?2 AND h.location = l.location GROUP BY src ORDER BY 4 DESC, src" + top,
                p, [&t](const Reader::Row& row) {
                    t.peak_by_location.push_back({row.location(0), row.s(1), {row.i(2), row.i(3), row.i(4)}});
                });
    }
    // Needs every set's peak, so it runs after the loop.
    set_run_peak(r);

    progress_activity("computing the largest leaks");
    // Location values are addresses in the traced process, so trace sets are joined by text.
    const std::string live_source =
        "COALESCE(h.source, 'unknown MalSrc location')" + db.bytewise() + " AS src FROM " + report_live + " l "
        "LEFT JOIN hashloc h ON h.run_id = ?1 AND h.trace_pid = l.trace_pid AND h.location = l.location ";
    // Covers all trace sets, grouped by source text: most bytes first, then most blocks, then
    // text. Column 3 is the source, kept at its allocating end by location().
    db.each("SELECT COUNT(*), SUM(l.size), SUM(l.tot_size), " + live_source +
                "GROUP BY src ORDER BY 2 DESC, 1 DESC, src" + top,
            run, [&](const Reader::Row& row) {
                r.top_leaks.push_back({row.location(3), "", {row.i(0), row.i(1), row.i(2)}});
            });
    // With a scan at the end, each kind of reach is a list of its own, the lost ones first.
    bool has_scan_table = false;
    // The table is looked for first, so a database without it never gets a query naming it, which
    // either engine would reject.
    db.each(db.postgres() ? "SELECT 1 FROM information_schema.tables WHERE table_name = 'scan' "
                            "AND table_schema = current_schema()"
                          : "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'scan'",
            {},
            [&](const Reader::Row&) { has_scan_table = true; });
    // r.scanned means this run has scan rows, not merely that the table exists.
    if (has_scan_table)
        db.each("SELECT 1 FROM scan WHERE run_id = ?1 LIMIT 1", run, [&](const Reader::Row&) { r.scanned = true; });
    // Turns a scan state into a reach constant; a live block without a scan row has a NULL state
    // and, like any other letter, falls to kNotScanned.
    const std::string reach_kind =
        "CASE s.state WHEN 'D' THEN " + std::to_string(kDefinitelyLost) + " WHEN 'I' THEN " +
        std::to_string(kIndirectlyLost) + " WHEN 'P' THEN " + std::to_string(kPossiblyLost) + " WHEN 'R' THEN " +
        std::to_string(kStillReachable) + " ELSE " + std::to_string(kNotScanned) + " END";
    const std::string scan_join =
        "LEFT JOIN scan s ON s.run_id = ?1 AND s.trace_pid = l.trace_pid AND s.address = l.address ";
    // Fills r.reach per kind; a kind out of range is ignored, and a kind with no live blocks gets
    // no row here.
    if (r.scanned)
        db.each("SELECT " + reach_kind + " AS kind, COUNT(*), SUM(l.size), SUM(l.tot_size) FROM temp.report_live l " +
                    scan_join + "GROUP BY kind",
                run, [&](const Reader::Row& row) {
                    const i64 k = row.i(0);
                    if (k >= 0 && k < kReachKinds) r.reach[k] = {row.i(1), row.i(2), row.i(3)};
                });
    // Scanned: one query per reach kind that has live blocks, each filtered to that kind. Not
    // scanned: a single unfiltered query whose rows are all tagged kind 0.
    for (int kind = 0; kind < (r.scanned ? int{kReachKinds} : 1); ++kind) {
        if (r.scanned && r.reach[kind].count == 0) continue;
        // Column 3 joins id, reserve type, colour and an optional colour name, e.g. 'id 3 Unknown
        // Malloc ID, colour 2' when neither a malid nor a colour name row exists; column 5 is 'pid
        // session', or empty when no process row matches.
        db.each("SELECT COUNT(*), SUM(l.size), SUM(l.tot_size), 'id ' || l.malid || ' ' || "
                "COALESCE(d.reserve_type, 'Unknown Malloc ID') || ', colour ' || l.color || "
                "COALESCE(' ' || c.color_name, '')" + db.bytewise() + " AS what, l.trace_pid, "
                "COALESCE(p.pid || ' ' || p.session_name, '')" + db.bytewise() + " AS session, " + live_source +
                    "LEFT JOIN malid d ON d.run_id = ?1 AND d.trace_pid = l.trace_pid AND d.malid = l.malid "
                    "LEFT JOIN color c ON c.run_id = ?1 AND c.trace_pid = l.trace_pid AND c.malid = l.malid "
                    "AND c.color = l.color LEFT JOIN process p ON p.run_id = ?1 AND p.trace_pid = l.trace_pid "
                    "AND p.pid = l.pid " +
                    (r.scanned ? scan_join + "WHERE " + reach_kind + " = " + std::to_string(kind) + " " : "") +
                    "GROUP BY src, what, l.trace_pid, session "
                    "ORDER BY 2 DESC, 1 DESC, src, what, l.trace_pid, session" + top,
                run, [&](const Reader::Row& row) {
                    r.top_leaks_detail.push_back(
                        {row.location(6), row.s(3), row.i(4), row.s(5), {row.i(0), row.i(1), row.i(2)}, kind});
                });
    }

    progress_activity("computing the allocation sites and SQL statements");
    // Sites are summed across trace sets by source text, in byte order.
    db.each("SELECT source" + db.bytewise() + " AS src, SUM(calls), SUM(size), SUM(tot_size), "
            "SUM(temp_allocations), SUM(temp_size) FROM alloc_sites WHERE run_id = ?1 GROUP BY src ORDER BY src",
            run, [&](const Reader::Row& row) {
                r.sites.push_back({row.location(0), row.i(1), row.i(2), row.i(3), row.i(4), row.i(5)});
            });
    // Statements are taken as stored, not summed: biggest size first, then most operations, then
    // text.
    db.each("SELECT text, operations, allocations, size, tot_size FROM sql_statements "
            "WHERE run_id = ?1 ORDER BY size DESC, operations DESC, text" + db.bytewise(),
            run, [&](const Reader::Row& row) {
                r.statements.push_back({row.s(0), row.i(1), row.i(2), row.i(3), row.i(4)});
            });

    // Memory ids, colours and sessions as the views "malids", "colors" and "processes" give
    // them, from one pass over the allocations.
    progress_activity("computing the memory ids, colours and sessions");
    // Keyed by trace pid first, so each list comes out sorted by trace set and then by id, colour
    // or pid.
    std::map<std::pair<i64, i64>, MemoryId> ids;
    std::map<std::tuple<i64, i64, i64>, MemoryId> colors;
    std::map<std::pair<i64, i64>, Session> sessions;
    db.each("SELECT trace_pid, malid, reserve_type, category FROM malid WHERE run_id = ?1", run,
            [&](const Reader::Row& row) {
                // Entries start with zero counts; -1 sits where a colour entry holds its colour.
                ids[{row.i(0), row.i(1)}] = {row.i(0), row.i(1), -1, row.s(2), row.s(3), 0, 0, 0, 0};
            });
    db.each("SELECT c.trace_pid, c.malid, c.color, c.color_name, COALESCE(d.reserve_type, '') FROM color c "
            "LEFT JOIN malid d ON d.run_id = c.run_id AND d.trace_pid = c.trace_pid AND d.malid = c.malid "
            "WHERE c.run_id = ?1",
            run, [&](const Reader::Row& row) {
                colors[{row.i(0), row.i(1), row.i(2)}] = {row.i(0), row.i(1), row.i(2), row.s(3), row.s(4), 0, 0, 0, 0};
            });
    db.each("SELECT trace_pid, pid, session_name, start_time, end_time FROM process WHERE run_id = ?1", run,
            [&](const Reader::Row& row) {
                sessions[{row.i(0), row.i(1)}] = {row.i(0), row.i(1), row.s(2), row.s(3), row.s(4), 0, 0, 0, 0};
            });
    // Adds n rows and size bytes to the matching id, colour and session, into the live fields when
    // live is set; each of the three lookups is skipped on its own when its key has no description
    // row.
    const auto book = [&](i64 set_pid, i64 pid, i64 malid, i64 color, i64 n, i64 size, bool live) {
        const auto add = [&](auto& m, auto key) {
            const auto it = m.find(key);
            if (it == m.end()) return;  // rows without a description stay out, as in the views
            (live ? it->second.live_allocations : it->second.allocations) += n;
            (live ? it->second.live_size : it->second.size) += size;
        };
        add(ids, std::make_pair(set_pid, malid));
        add(colors, std::make_tuple(set_pid, malid, color));
        add(sessions, std::make_pair(set_pid, pid));
    };
    // Allocations are the 'a' and 'n' rows, grouped so book runs once per key combination rather
    // than once per row.
    db.each("SELECT trace_pid, pid, malid, color, COUNT(*), SUM(size) FROM memory WHERE run_id = ?1 "
            "AND tag IN ('a', 'n') GROUP BY trace_pid, pid, malid, color",
            run, [&](const Reader::Row& row) {
                book(row.i(0), row.i(1), row.i(2), row.i(3), row.i(4), row.i(5), false);
            });
    // The same breakdown over what is live at the end, read from the copy made earlier.
    db.each("SELECT trace_pid, pid, malid, color, COUNT(*), SUM(size) FROM " + report_live + " "
            "GROUP BY trace_pid, pid, malid, color",
            {}, [&](const Reader::Row& row) {
                book(row.i(0), row.i(1), row.i(2), row.i(3), row.i(4), row.i(5), true);
            });
    // Every id and session with a description is listed even with no allocation; a colour is
    // listed only if it allocated or still holds live memory.
    for (auto& [k, v] : ids) r.ids.push_back(std::move(v));
    for (auto& [k, v] : colors)
        if (v.allocations > 0 || v.live_allocations > 0) r.colors.push_back(std::move(v));
    for (auto& [k, v] : sessions) r.sessions.push_back(std::move(v));

    // --- call stacks: what each allocated, and what of it leaked
    if (has_stacks) {
        progress_activity("computing the call stacks");
        // Groups by trace pid and location before joining hashloc, so each location's text is
        // looked up once; stack_of then merges equal stacks across sets.
        db.each("WITH c AS (SELECT trace_pid, location, COUNT(*) AS n, SUM(size) AS size FROM memory "
                "WHERE run_id = ?1 AND tag IN ('a', 'n') GROUP BY trace_pid, location) "
                "SELECT COALESCE(h.source, 'unknown MalSrc location'), c.n, c.size FROM c LEFT JOIN hashloc h "
                "ON h.run_id = ?1 AND h.trace_pid = c.trace_pid AND h.location = c.location",
                run, [&](const Reader::Row& row) {
                    StackFigures& f = stack_of(row.v(0));
                    f.allocations += row.i(1);
                    f.bytes += row.i(2);
                });
        // Leaked figures per stack come from the blocks still live at the end, all sets together.
        db.each(stack_source + db.temp("report_live") + " l LEFT JOIN hashloc h ON h.run_id = ?1 AND "
                "h.trace_pid = l.trace_pid AND h.location = l.location GROUP BY src",
                run, [&](const Reader::Row& row) {
                    StackFigures& f = stack_of(row.v(0));
                    f.leaked_blocks += row.i(1);
                    f.leaked += row.i(2);
                });
        // stacks is ordered by key, so r.stacks comes out in key order.
        for (auto& [text, f] : stacks) r.stacks.push_back({text, f});
    }
}

// --- charts

using series::Layers;
using series::Reducer;

// Builds four charts per trace set from its memory rows in trace order, streaming them twice so no
// series is held whole. It relies on read_run having filled r.trace_sets.
void read_charts(Reader& db, RunReport& r, const ReportOptions& o) {
    // Names keyed by trace pid and key; operator[] in the labels below gives an empty name for a
    // key with no row, producing labels such as 'id 7 '.
    std::map<std::pair<i64, i64>, std::string> id_name, session_name;
    std::map<std::tuple<i64, i64, i64>, std::string> color_name;
    const std::vector<std::string> run{r.run_id};
    progress_activity("computing the charts");
    db.each("SELECT trace_pid, malid, reserve_type FROM malid WHERE run_id = ?1", run,
            [&](const Reader::Row& row) { id_name[{row.i(0), row.i(1)}] = row.s(2); });
    db.each("SELECT trace_pid, malid, color, color_name FROM color WHERE run_id = ?1", run,
            [&](const Reader::Row& row) { color_name[{row.i(0), row.i(1), row.i(2)}] = row.s(3); });
    db.each("SELECT trace_pid, pid, session_name FROM process WHERE run_id = ?1", run,
            [&](const Reader::Row& row) { session_name[{row.i(0), row.i(1)}] = row.s(2); });

    // ORDER BY part, line streams rows in trace order, the order on which the running values of
    // the second pass depend.
    const std::string series =
        "SELECT rec, time, tag, pid, malid, color, global_live_size, global_nofree_size, "
        "malid_live_size, color_live_size, proc_live_size FROM memory "
        "WHERE run_id = ?1 AND trace_pid = ?2 ORDER BY part, line";
    for (const auto& t : r.trace_sets) {
        const std::vector<std::string> p{r.run_id, std::to_string(t.pid)};
        TraceSetCharts sc;
        sc.pid = t.pid;
        // First pass: the range of the axis and each key's largest value, to pick the layers.
        std::map<i64, i64> id_max, pid_max;
        std::map<std::pair<i64, i64>, i64> color_max;
        // any lets the first row set first_rec before min is applied, whatever first_rec started
        // at.
        bool any = false;
        db.each(series, p, [&](const Reader::Row& row) {
            const i64 rec = row.i(0);
            if (!any) sc.first_rec = rec;
            any = true;
            sc.first_rec = std::min(sc.first_rec, rec);
            sc.last_rec = std::max(sc.last_rec, rec);
            const std::string_view tag = row.v(2);
            i64& im = id_max[row.i(4)];
            im = std::max(im, row.i(8));
            // Colour maxima come only from 'a', 'f' and 'r' rows.
            if (tag == "a" || tag == "f" || tag == "r") {
                i64& cm = color_max[{row.i(4), row.i(5)}];
                cm = std::max(cm, row.i(9));
            }
            i64& pm = pid_max[row.i(3)];
            pm = std::max(pm, row.i(10));
        });
        // A set without memory rows still gets an entry with its pid and no charts, so markers can
        // still find it by pid below.
        if (!any) {
            r.charts.push_back(sc);
            continue;
        }
        // The global chart has two fixed series, fed from global_live_size and global_nofree_size;
        // the other three get their series from the layers chosen next.
        Chart global{"Memory in use", {"with free", "without free"}, {}, {}, {}};
        Chart by_id{"By memory id", {}, {}, {}, {}};
        Chart by_color{"By colour", {}, {}, {}, {}};
        Chart by_session{"By session", {}, {}, {}, {}};
        Layers<i64> ids, sessions;
        Layers<std::pair<i64, i64>> colors;
        ids.choose(id_max, [&](const i64& k) { return "id " + std::to_string(k) + " " + id_name[{t.pid, k}]; },
                   by_id);
        colors.choose(
            color_max,
            [&](const std::pair<i64, i64>& k) {
                return "id " + std::to_string(k.first) + " colour " + std::to_string(k.second) + " " +
                       color_name[{t.pid, k.first, k.second}];
            },
            by_color);
        sessions.choose(
            pid_max, [&](const i64& k) { return "session " + std::to_string(k) + " " + session_name[{t.pid, k}]; },
            by_session);
        // All four reducers span the same rec range and o.columns, so their columns line up across
        // charts.
        Reducer rg(o.columns, sc.first_rec, sc.last_rec, 2), ri(o.columns, sc.first_rec, sc.last_rec, 0),
            rc(o.columns, sc.first_rec, sc.last_rec, 0), rs(o.columns, sc.first_rec, sc.last_rec, 0);
        std::vector<i64> g(2);
        db.each(series, p, [&](const Reader::Row& row) {
            const i64 rec = row.i(0);
            const std::string_view time = row.v(1);
            const std::string_view tag = row.v(2);
            const i64 malid = row.i(4);
            // An id release ('F' or 'Z') zeroes the id and every colour under it; any other row
            // sets the id to its running live size.
            if (tag == "F" || tag == "Z") {
                ids.set(malid, 0);
                colors.zero_if([&](const std::pair<i64, i64>& k) { return k.first == malid; });
            } else {
                ids.set(malid, row.i(8));
                // An "n" row's colour section counts memory without free.
                if (tag != "n") colors.set({malid, row.i(5)}, row.i(9));
            }
            // Sessions and both global values are set from every row, and each row is then given
            // to all four reducers with the current values.
            sessions.set(row.i(3), row.i(10));
            g[0] = row.i(6);
            g[1] = row.i(7);
            rg.add(rec, time, g);
            ri.add(rec, time, ids.values);
            rc.add(rec, time, colors.values);
            rs.add(rec, time, sessions.values);
        });
        // finish writes each reducer's columns into its chart; sc.charts then holds them in the
        // order global, id, colour, session.
        rg.finish(global);
        ri.finish(by_id);
        rc.finish(by_color);
        rs.finish(by_session);
        sc.charts = {std::move(global), std::move(by_id), std::move(by_color), std::move(by_session)};
        r.charts.push_back(std::move(sc));
    }
    // Markers, except those whose text starts with 'memCommit ', go to the chart entry of their
    // trace pid; a marker whose pid has no entry is dropped.
    db.each("SELECT trace_pid, rec, time, text FROM marker WHERE run_id = ?1 AND name = 'Marker' "
            "AND text NOT LIKE 'memCommit %' ORDER BY trace_pid, marker_nr",
            run, [&](const Reader::Row& row) {
                for (auto& sc : r.charts)
                    if (sc.pid == row.i(0)) sc.markers.push_back({row.i(1), row.s(2), row.s(3)});
            });
}

}  // namespace

// Reads the report of every run, or only of o.run, from an open database; name only labels the
// error messages. Throws ReportError when the tables are missing, when there is no run, or when
// the asked run is absent.
std::vector<RunReport> read_reports(Database& database, const ReportOptions& o, const std::string& name) {
    Reader db(database);
    int found = 0;
    // A database of another program: our tables are missing.
    db.each(db.postgres() ? "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() "
                            "AND table_name IN ('runs', 'memory', 'malid', 'color', 'process', 'live_at_end', "
                            "'peak', 'sql_statements')"
                          : "SELECT COUNT(*) FROM sqlite_master WHERE name IN ('runs', 'memory', 'malid', 'color', "
                            "'process', 'live_at_end', 'peak', 'sql_statements')",
            {}, [&](const Reader::Row& row) { found = static_cast<int>(row.i(0)); });
    // All eight names must be found; neither query filters by type, so 'peak' and 'live_at_end'
    // may be views or tables.
    if (found < 8) throw ReportError(name + ": not a kel database (load a run with kel-db load)");
    std::vector<std::string> ids;
    // GROUP BY gives each run id once, though runs has a row per trace set.
    db.each("SELECT run_id FROM runs GROUP BY run_id ORDER BY run_id" + db.bytewise(), {},
            [&](const Reader::Row& row) { ids.push_back(row.s(0)); });
    if (ids.empty()) throw ReportError(name + ": holds no run");
    if (!o.run.empty()) {
        if (std::find(ids.begin(), ids.end(), o.run) == ids.end()) {
            std::string all;
            // For runs r1 and r2, asking for r3 gives 'no run r3 (runs: r1, r2)'.
            for (const auto& i : ids) all += (all.empty() ? "" : ", ") + i;
            throw ReportError(name + ": no run " + o.run + " (runs: " + all + ")");
        }
        ids = {o.run};
    }
    std::vector<RunReport> out;
    for (const auto& id : ids) {
        RunReport r;
        r.run_id = id;
        // Stored summaries come first unless views are asked for; when read_summaries returns
        // false, r is cleared back to just its id, because read_run adds to its fields and expects
        // a fresh report.
        if (o.source == ReportSource::views || !read_summaries(database, r, o)) {
            r = RunReport{};
            r.run_id = id;
            read_run(db, r, o);
            // Charts are read only on this path, and only when asked for.
            if (o.charts) read_charts(db, r, o);
        }
        out.push_back(std::move(r));
    }
    return out;
}

std::vector<RunReport> read_reports(const std::string& db_file, const ReportOptions& o) {
    // A path that is not a regular file is rejected before any open is tried.
    if (!std::filesystem::is_regular_file(db_file)) throw ReportError(db_file + ": no such database file");
    std::unique_ptr<Database> db;
    // Only DbError is wrapped with the file name; a ReportError from the inner call already
    // carries it and passes through unchanged.
    try {
        db = open_sqlite(db_file, true);
        return read_reports(*db, o, db_file);
    } catch (const DbError& e) {
        throw ReportError(db_file + ": " + e.what());
    }
}

// Always recomputes from the run's views with every row kept (top 0) and charts on, whatever
// summaries the database holds; unlike read_reports, it checks neither the tables nor that run_id
// exists.
RunReport summary_report(Database& db, const std::string& run_id, int chart_columns) {
    ReportOptions o;
    o.run = run_id;
    o.top = 0;
    o.charts = true;
    o.columns = chart_columns;
    o.source = ReportSource::views;
    Reader reader(db);
    RunReport r;
    r.run_id = run_id;
    read_run(reader, r, o);
    read_charts(reader, r, o);
    return r;
}

// Picks the set with the largest peak_size; the test is strict, so of equal peaks the earlier set
// wins. Sets without a peak are ignored, and r.has_peak is left as it was when none has one.
void set_run_peak(RunReport& r) {
    for (const auto& t : r.trace_sets)
        if (t.has_peak && (!r.has_peak || t.peak_size > r.peak_size)) {
            r.has_peak = true;
            r.peak_size = t.peak_size;
            r.peak_tot_size = t.peak_tot_size;
            r.peak_pid = t.pid;
            r.peak_rec = t.peak_rec;
            r.peak_time = t.peak_time;
        }
}

// Divides by 1024 until the value is below 1024 or the unit is TiB: 1536 gives '1.5 KiB', 1023
// gives '1023 B', -2048 gives '-2.0 KiB', and 2^50 stays in TiB as '1024.0 TiB'.
std::string human_bytes(i64 bytes) {
    const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    const bool negative = bytes < 0;
    // The sign is removed in double, so negating the most negative i64 does not overflow.
    double v = negative ? -static_cast<double>(bytes) : static_cast<double>(bytes);
    int u = 0;
    while (v >= 1024 && u < 4) {
        v /= 1024;
        ++u;
    }
    char buf[40];
    if (u == 0)
        std::snprintf(buf, sizeof buf, "%s%lld B", negative ? "-" : "", static_cast<long long>(v));
    else
        std::snprintf(buf, sizeof buf, "%s%.1f %s", negative ? "-" : "", v, units[u]);
    return buf;
}

}  // namespace kel::db
