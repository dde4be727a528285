// The report's aggregates stored with the run (the summary_* tables of rows/schema.h) and read
// back: a report of a loaded run then reads some thousand rows, not every memory row.
#include <algorithm>
#include <charconv>
#include <map>

#include "db/engine.h"
#include "db/report.h"

namespace kel::db {
namespace {

// summary() indexes summary_tables() by these values, so their order must match that list; at()
// throws if the list is shorter.
enum SummaryTable { kRun, kTraceSet, kLive, kSite, kStatement, kMemoryId, kSession, kChartLayer, kChartPoint, kMarker,
                    kStack };

const Table& summary(SummaryTable t) { return summary_tables().at(static_cast<std::size_t>(t)); }

// Rows of one summary table: cells in the order of its columns, then part 0 and the row's place.
class Writer {
public:
    Writer(Database& db, SummaryTable t) : db_(db), table_(summary(t)) {}
    Writer& n(i64 v) {
        cells_.push_back(Value::of(v));
        return *this;
    }
    Writer& s(std::string_view v) {
        cells_.push_back(Value::of(v));
        return *this;
    }
    // A Bytes value takes three cells, count, size and tot_size, read back together by bytes() at
    // offsets c, c+1, c+2.
    Writer& bytes(const Bytes& b) { return n(b.count).n(b.size).n(b.tot_size); }
    // Each row gets a trailing 0 and a line number counting 1, 2, 3… per Writer. store_summaries
    // uses one Writer per table, so line numbers are unique per run in each table, and select's
    // ORDER BY line returns rows in write order.
    void row() {
        cells_.push_back(Value::of(i64{0}));
        // Nothing here checks the cell count, so each chain must give the table's columns in their
        // stored order.
        cells_.push_back(Value::of(++line_));
        db_.add_row(table_, cells_);
        cells_.clear();
    }

private:
    Database& db_;
    const Table& table_;
    std::vector<Value> cells_;
    i64 line_ = 0;
};

// SELECT of a summary table's columns of the run, in their order and in the order stored.
std::string select(Database& db, SummaryTable t, const std::string& where = "") {
    const Table& table = summary(t);
    std::string cols;
    for (const Column* c : table.stored()) cols += (cols.empty() ? "" : ", ") + c->name;
    return "SELECT " + cols + " FROM " + table.category + " WHERE run_id = " + db.param(1) + where +
           " ORDER BY line";
}

Bytes bytes(const ResultRow& row, int c) { return {row.integer(c), row.integer(c + 1), row.integer(c + 2)}; }
std::string text(const ResultRow& row, int c) { return std::string(row.text(c)); }

// These names fill the list column of the live table. Their order matches lists[] in
// store_summaries and the pointer choice in read_summaries.
const char* const kPeakLists[] = {"peak_by_malid", "peak_by_color", "peak_by_location"};

}  // namespace

// Every summary table's rows for the run are deleted first, so storing again replaces them.
// chart_columns goes into the run row so that reading can reject charts built for another width.
void store_summaries(Database& db, const RunReport& r, int chart_columns) {
    for (const auto& t : summary_tables())
        db.exec("DELETE FROM " + t.category + " WHERE run_id = " + db.param(1), {r.run_id});
    // The run row's column positions, run_id at 0, program at 1 up to chart_columns at 36, are the
    // indices read_summaries uses. Each bytes() takes three of them, e.g. allocated is 8 to 10 and
    // live_at_end 30 to 32.
    Writer(db, kRun)
        .s(r.run_id).s(r.program).s(r.user).s(r.host).s(r.description).s(r.start).s(r.end)
        .n(r.memory_records).bytes(r.allocated).bytes(r.allocated_with_free).bytes(r.allocated_without_free)
        .bytes(r.freed).n(r.frees).n(r.illegal_frees).n(r.reallocs).n(r.id_releases).n(r.has_peak)
        .n(r.peak_size).n(r.peak_tot_size).n(r.peak_pid).n(r.peak_rec).s(r.peak_time).bytes(r.live_at_end)
        .n(r.ended).s(r.cut_off).n(r.scanned).n(chart_columns)
        .row();

    Writer sets(db, kTraceSet), live(db, kLive);
    for (const auto& t : r.trace_sets) {
        // A trace set with no chart of the same pid stores 0 for first_rec and last_rec, the
        // columns read back at 15 and 16.
        const auto chart = std::find_if(r.charts.begin(), r.charts.end(), [&](const auto& c) { return c.pid == t.pid; });
        sets.s(r.run_id).n(t.pid).s(t.start).s(t.end).n(t.ended).s(t.cut_off).n(t.memory_records).n(t.has_peak)
            .n(t.peak_rec).s(t.peak_time).n(t.peak_size).n(t.peak_tot_size).bytes(t.live_at_end)
            .n(chart == r.charts.end() ? 0 : chart->first_rec).n(chart == r.charts.end() ? 0 : chart->last_rec)
            .row();
        // Live rows are run id, list name, pid, reach, name, detail, session, then three bytes
        // cells. Peak lists use the set's pid with reach 0 and an empty session.
        const std::vector<Named>* lists[] = {&t.peak_by_malid, &t.peak_by_color, &t.peak_by_location};
        for (int l = 0; l < 3; ++l)
            for (const auto& x : *lists[l])
                live.s(r.run_id).s(kPeakLists[l]).n(t.pid).n(0).s(x.name).s(x.detail).s("").bytes(x.bytes).row();
    }
    // Leaks across the run are stored with pid 0 and reach 0.
    for (const auto& x : r.top_leaks) live.s(r.run_id).s("leaks").n(0).n(0).s(x.name).s(x.detail).s("").bytes(x.bytes).row();
    for (const auto& x : r.top_leaks_detail)
        live.s(r.run_id).s("leaks_detail").n(x.trace_pid).n(x.reach).s(x.location).s(x.what).s(x.session)
            .bytes(x.bytes).row();
    // Each reach kind is one row whose reach column holds its index k; read_summaries puts it back
    // into r.reach[k].
    for (int k = 0; k < kReachKinds; ++k)
        live.s(r.run_id).s("reach").n(0).n(k).s(kReachKeys[k]).s("").s("").bytes(r.reach[k]).row();

    Writer sites(db, kSite);
    for (const auto& x : r.sites)
        sites.s(r.run_id).s(x.location).n(x.calls).n(x.size).n(x.tot_size).n(x.temp_calls).n(x.temp_size).row();
    Writer statements(db, kStatement);
    for (const auto& x : r.statements)
        statements.s(r.run_id).s(x.text).n(x.operations).n(x.allocations).n(x.size).n(x.tot_size).row();
    Writer ids(db, kMemoryId);
    // IDs and colors share one table. On reading, a row with a negative color goes to r.ids and
    // any other to r.colors, so the lists round-trip only if that rule holds for their entries.
    for (const auto* list : {&r.ids, &r.colors})
        for (const auto& x : *list)
            ids.s(r.run_id).n(x.trace_pid).n(x.malid).n(x.color).s(x.name).s(x.category).n(x.allocations).n(x.size)
                .n(x.live_allocations).n(x.live_size).row();
    Writer sessions(db, kSession);
    for (const auto& x : r.sessions)
        sessions.s(r.run_id).n(x.trace_pid).n(x.pid).s(x.name).s(x.start).s(x.end).n(x.allocations).n(x.size)
            .n(x.live_allocations).n(x.live_size).row();

    Writer layers(db, kChartLayer), points(db, kChartPoint), markers(db, kMarker);
    std::string values;
    for (const auto& sc : r.charts) {
        for (std::size_t c = 0; c < sc.charts.size(); ++c) {
            const Chart& chart = sc.charts[c];
            // nr is the chart's position within its trace set, which read_summaries uses to put it
            // back in place.
            const i64 nr = static_cast<i64>(c);
            // A chart without layers still has its row: its title and its place.
            if (chart.layers.empty()) layers.s(r.run_id).n(sc.pid).n(nr).s(chart.title).n(-1).s("").row();
            for (std::size_t l = 0; l < chart.layers.size(); ++l)
                layers.s(r.run_id).n(sc.pid).n(nr).s(chart.title).n(static_cast<i64>(l)).s(chart.layers[l]).row();
            // chart.time and chart.y are indexed by the same p, so each needs at least as many
            // entries as chart.x.
            for (std::size_t p = 0; p < chart.x.size(); ++p) {
                values.clear();
                // A point's y values are joined by single blanks into one text cell, e.g. {3, -5,
                // 12} becomes "3 -5 12". 24 bytes hold any int64 in decimal.
                for (const i64 v : chart.y[p]) {
                    char buf[24];
                    const auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
                    if (!values.empty()) values += ' ';
                    values.append(buf, end);
                }
                points.s(r.run_id).n(sc.pid).n(nr).n(chart.x[p]).s(chart.time[p]).s(values).row();
            }
        }
        // Markers belong to the trace set, not to any one chart.
        for (const auto& m : sc.markers) markers.s(r.run_id).n(sc.pid).n(m.rec).s(m.time).s(m.text).row();
    }
    Writer stacks(db, kStack);
    for (const auto& x : r.stacks)
        stacks.s(r.run_id).s(x.stack).n(x.figures.bytes).n(x.figures.allocations).n(x.figures.leaked)
            .n(x.figures.leaked_blocks).n(x.figures.peak).n(x.figures.peak_blocks).row();
    db.flush_rows();
}

// Returns false when the summary tables do not exist, when the run has no run row, or when charts
// are asked for and the stored chart_columns differs from o.columns. In that last case r's run
// fields are already overwritten. Otherwise it fills r from the stored rows and returns true.
bool read_summaries(Database& db, RunReport& r, const ReportOptions& o) {
    const std::vector<std::string> run{r.run_id};
    // A database loaded before the summaries has not their tables.
    const std::string probe =
        db.engine() == Engine::postgres
            ? "SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = current_schema() AND table_name = "
              "'summary_run'"
            : "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'summary_run'";
    bool tables = false;
    // The count is of tables named summary_run; the other summary tables are not probed.
    db.each(probe, {}, [&](const ResultRow& row) { tables = row.integer(0) > 0; });
    if (!tables) return false;
    bool found = false;
    db.each(select(db, kRun), run, [&](const ResultRow& row) {
        found = true;
        r.program = text(row, 1);
        r.user = text(row, 2);
        r.host = text(row, 3);
        r.description = text(row, 4);
        r.start = text(row, 5);
        r.end = text(row, 6);
        r.memory_records = row.integer(7);
        r.allocated = bytes(row, 8);
        r.allocated_with_free = bytes(row, 11);
        r.allocated_without_free = bytes(row, 14);
        r.freed = bytes(row, 17);
        r.frees = row.integer(20);
        r.illegal_frees = row.integer(21);
        r.reallocs = row.integer(22);
        r.id_releases = row.integer(23);
        r.has_peak = row.integer(24) != 0;
        r.peak_size = row.integer(25);
        r.peak_tot_size = row.integer(26);
        r.peak_pid = row.integer(27);
        r.peak_rec = row.integer(28);
        r.peak_time = text(row, 29);
        r.live_at_end = bytes(row, 30);
        r.ended = row.integer(33) != 0;
        r.cut_off = text(row, 34);
        r.scanned = row.integer(35) != 0;
        // The final found overrides the true set above: stored with 120 columns and asked for 80
        // with charts on, it is false.
        found = !o.charts || row.integer(36) == o.columns;
    });
    if (!found) return false;

    // Chart ranges are kept by pid until the chart sets are built below, since they come from the
    // trace set rows.
    std::map<i64, std::pair<i64, i64>> chart_range;
    db.each(select(db, kTraceSet), run, [&](const ResultRow& row) {
        TraceSetInfo t;
        t.pid = row.integer(1);
        t.start = text(row, 2);
        t.end = text(row, 3);
        t.ended = row.integer(4) != 0;
        t.cut_off = text(row, 5);
        t.memory_records = row.integer(6);
        t.has_peak = row.integer(7) != 0;
        t.peak_rec = row.integer(8);
        t.peak_time = text(row, 9);
        t.peak_size = row.integer(10);
        t.peak_tot_size = row.integer(11);
        t.live_at_end = bytes(row, 12);
        chart_range[t.pid] = {row.integer(15), row.integer(16)};
        r.trace_sets.push_back(std::move(t));
    });
    // Each list cut to its top here: the report asks for fewer rows than the load stored.
    const auto room = [&](std::size_t have) { return o.top <= 0 || have < static_cast<std::size_t>(o.top); };
    std::map<i64, std::size_t> detail_count;  // rows taken per reach
    db.each(select(db, kLive), run, [&](const ResultRow& row) {
        const std::string_view list = row.text(1);
        const i64 pid = row.integer(2);
        const i64 reach = row.integer(3);
        Named named{text(row, 4), text(row, 5), bytes(row, 7)};
        if (list == "leaks") {
            if (room(r.top_leaks.size())) r.top_leaks.push_back(std::move(named));
        } else if (list == "leaks_detail") {
            // The post-increment passes the count before this row, so each reach kind keeps its
            // own first o.top rows; with top 2 and three rows of reach 1, the third is dropped.
            if (room(detail_count[reach]++))
                r.top_leaks_detail.push_back(
                    {std::move(named.name), std::move(named.detail), pid, text(row, 6), named.bytes, static_cast<int>(reach)});
        } else if (list == "reach") {
            // A reach index outside 0 to kReachKinds−1 is ignored rather than written out of
            // bounds.
            if (reach >= 0 && reach < kReachKinds) r.reach[reach] = named.bytes;
        } else {
            // Peak list rows go to the trace set of their pid, already read above. A pid with no
            // set, or an unknown list name, drops the row.
            for (auto& t : r.trace_sets) {
                if (t.pid != pid) continue;
                std::vector<Named>* to = list == kPeakLists[0]   ? &t.peak_by_malid
                                         : list == kPeakLists[1] ? &t.peak_by_color
                                         : list == kPeakLists[2] ? &t.peak_by_location
                                                                 : nullptr;
                if (to && room(to->size())) to->push_back(std::move(named));
                break;
            }
        }
    });
    db.each(select(db, kSite), run, [&](const ResultRow& row) {
        r.sites.push_back({text(row, 1), row.integer(2), row.integer(3), row.integer(4), row.integer(5), row.integer(6)});
    });
    db.each(select(db, kStatement), run, [&](const ResultRow& row) {
        r.statements.push_back({text(row, 1), row.integer(2), row.integer(3), row.integer(4), row.integer(5)});
    });
    db.each(select(db, kMemoryId), run, [&](const ResultRow& row) {
        MemoryId m{row.integer(1), row.integer(2), row.integer(3), text(row, 4), text(row, 5),
                   row.integer(6), row.integer(7), row.integer(8), row.integer(9)};
        (m.color < 0 ? r.ids : r.colors).push_back(std::move(m));
    });
    db.each(select(db, kSession), run, [&](const ResultRow& row) {
        r.sessions.push_back({row.integer(1), row.integer(2), text(row, 3), text(row, 4), text(row, 5),
                              row.integer(6), row.integer(7), row.integer(8), row.integer(9)});
    });
    // Whole: the flame graph and the lists by stack need every stack.
    db.each(select(db, kStack), run, [&](const ResultRow& row) {
        r.stacks.push_back({text(row, 1),
                            {row.integer(2), row.integer(3), row.integer(4), row.integer(5), row.integer(6),
                             row.integer(7)}});
    });
    // Without charts, the layer, point and marker tables are not read at all.
    if (!o.charts) return true;

    // Maps each pid to its index in r.charts; one TraceSetCharts is made per trace set, in trace
    // set order.
    std::map<i64, std::size_t> set_of;
    for (const auto& t : r.trace_sets) {
        set_of[t.pid] = r.charts.size();
        TraceSetCharts sc;
        sc.pid = t.pid;
        sc.first_rec = chart_range[t.pid].first;
        sc.last_rec = chart_range[t.pid].second;
        r.charts.push_back(std::move(sc));
    }
    // Rejects an unknown pid or a chart number outside 0 to 15. Otherwise it grows the set's
    // charts to nr+1, so a first row for chart 3 creates charts 0 to 3, with any not yet seen left
    // default.
    const auto chart_of = [&](i64 pid, i64 nr) -> Chart* {
        const auto it = set_of.find(pid);
        if (it == set_of.end() || nr < 0 || nr > 15) return nullptr;
        auto& charts = r.charts[it->second].charts;
        if (charts.size() <= static_cast<std::size_t>(nr)) charts.resize(static_cast<std::size_t>(nr) + 1);
        return &charts[static_cast<std::size_t>(nr)];
    };
    db.each(select(db, kChartLayer), run, [&](const ResultRow& row) {
        Chart* c = chart_of(row.integer(1), row.integer(2));
        if (!c) return;
        c->title = text(row, 3);
        // A negative layer index is the title-only row of a chart without layers.
        if (row.integer(4) >= 0) c->layers.push_back(text(row, 5));
    });
    db.each(select(db, kChartPoint), run, [&](const ResultRow& row) {
        Chart* c = chart_of(row.integer(1), row.integer(2));
        if (!c) return;
        c->x.push_back(row.integer(3));
        c->time.push_back(text(row, 4));
        auto& y = c->y.emplace_back();
        const std::string_view v = row.text(5);
        // Reads integers separated by one character until the text ends or a number fails to
        // parse. "3 -5 12" gives 3, -5 and 12, and an empty cell gives no values.
        for (const char* p = v.data(); p < v.data() + v.size();) {
            i64 n = 0;
            const auto res = std::from_chars(p, v.data() + v.size(), n);
            if (res.ec != std::errc()) break;
            y.push_back(n);
            // The separator is skipped only when one is left, so p never passes the end.
            p = res.ptr + (res.ptr < v.data() + v.size() ? 1 : 0);
        }
    });
    db.each(select(db, kMarker), run, [&](const ResultRow& row) {
        const auto it = set_of.find(row.integer(1));
        // Markers of a pid with no trace set are dropped.
        if (it != set_of.end()) r.charts[it->second].markers.push_back({row.integer(2), text(row, 3), text(row, 4)});
    });
    return true;
}

}  // namespace kel::db
