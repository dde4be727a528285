// The report as one self-contained page: inline CSS, inline SVG charts, a little inline script
// for switching chart views and sorting tables. Nothing is fetched.
#include <algorithm>
#include <cstdio>

#include "db/report.h"
#include "db/report_series.h"
#include "db/report_stacks.h"
#include "db/report_text.h"

namespace kel::db {
namespace {

// Geometry in SVG user units: a 960 by 282 viewBox whose plot spans x 78 to 944 and y 18 to 236.
// The left margin leaves room for the y labels, the bottom for two rows of x labels at plot_b+16
// and plot_b+30 (252 and 266, inside 282).
constexpr double chart_w = 960, plot_l = 78, plot_r = 944, plot_t = 18, plot_b = 236, chart_h = 282;
// Each table of the page shows at most 100 rows.
constexpr std::size_t table_rows = 100;

// Layer l takes palette[l % 10], in both the chart and its legend, so layers 10 apart share a
// colour.
const char* const palette[] = {"#4e79a7", "#f28e2b", "#59a14f", "#e15759", "#76b7b2",
                               "#edc948", "#b07aa1", "#ff9da7", "#9c755f", "#bab0ac"};

std::string fmt(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.1f", v);
    std::string s = b;
    if (s.size() > 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s;
}

// Thousands separators from the right: for "1234567", a comma goes in at 4 ("1234,567") and then
// at 1 ("1,234,567"). Inserting from right to left leaves the positions still to visit unchanged.
std::string num(i64 v) {
    std::string s = std::to_string(v < 0 ? -v : v);
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<std::size_t>(i), ",");
    return (v < 0 ? "-" : "") + s;
}

// A y axis step of 1, 2 or 5 times a power of ten of a binary unit, so labels read "64 KiB".
i64 axis_step(i64 max) {
    // Returns the first step with max <= 5 * step, so the axis has at most 6 grid lines. For max
    // 3000, no step of unit 1 reaches 3000 (5 * 500 = 2500), but unit 1024 with m 1 does (5120),
    // giving step 1024. The unit > 2^50 test ends the search for huge values.
    for (i64 unit = 1;; unit *= 1024)
        for (i64 m : {1, 2, 5, 10, 20, 50, 100, 200, 500})
            if (max <= 5 * m * unit || unit > (i64{1} << 50)) return m * unit;
}

// A text of the trace in a cell of the page: escaped, and cut to the report's text limit.
std::string cell(const std::string& s) { return html_escape(cut_text(s)); }
// An empty field is shown as "unknown" instead of a blank.
std::string known(const std::string& s) { return s.empty() ? "unknown" : cell(s); }
// "(cut off after T)", or just "(cut off)" when the trace set has no end time.
std::string last_time(const std::string& s) {
    return "(cut off" + (s.empty() ? std::string() : " after " + cell(s)) + ")";
}

// Times longer than 11 characters lose their first 11, so labels and tooltips show only the rest.
// Shorter or empty texts are kept whole.
std::string clock_of(const std::string& time) { return time.size() > 11 ? time.substr(11) : time; }

// Maps a memory record to x and a byte value to y in plot coordinates. With first 100 and last
// 300, record 200 lands at 78 + 0.5 * 866 = 511. The span of at least 1 avoids a division by zero
// when first equals last. y puts 0 on plot_b and ymax on plot_t, so ymax must be above 0, which
// svg_chart ensures.
struct Axis {
    i64 first, last, ymax;
    double x(i64 rec) const {
        const double span = static_cast<double>(std::max<i64>(1, last - first));
        return plot_l + static_cast<double>(rec - first) / span * (plot_r - plot_l);
    }
    double y(i64 v) const { return plot_b - static_cast<double>(v) / static_cast<double>(ymax) * (plot_b - plot_t); }
};

// Builds one chart view as SVG: grid and byte labels, the stacked layers as filled areas, time and
// record labels on the x axis, the trace's markers and the peak line. The x axis spans the trace
// set's first to last record whatever the view. Each c.y[i] must hold one value per layer, since
// the cumulative sums read c.y[i][l] for every layer. data-view ties the chart to its tab and
// legend for the page script.
std::string svg_chart(const Chart& c, const TraceSetCharts& set, const TraceSetInfo* info, const std::string& view,
                      const Chart& global) {
    const std::size_t layers = c.layers.size();
    std::vector<i64> totals(c.x.size());
    i64 top = 0;
    for (std::size_t i = 0; i < c.x.size(); ++i) {
        for (i64 v : c.y[i]) totals[i] += v;
        top = std::max(top, totals[i]);
    }
    const i64 step = axis_step(std::max<i64>(top, 1));
    // Rounds the highest stacked total up to a whole number of steps: top 3000 with step 1024
    // gives 3 steps, ymax 3072. An empty or all-zero chart gets top 1, step 1 and ymax 1.
    const i64 ymax = ((std::max<i64>(top, 1) + step - 1) / step) * step;
    const Axis a{set.first_rec, set.last_rec, ymax};
    std::string s = "<svg class=\"chart\" data-view=\"" + view + "\" viewBox=\"0 0 " + fmt(chart_w) + " " +
                    fmt(chart_h) + "\" data-plot-left=\"" + fmt(plot_l) + "\" data-plot-right=\"" + fmt(plot_r) +
                    "\" role=\"img\" aria-label=\"" + html_escape(c.title) + "\">\n";
    // grid and y labels
    for (i64 v = 0; v <= ymax; v += step) {
        const std::string y = fmt(a.y(v));
        s += "<line class=\"grid\" x1=\"" + fmt(plot_l) + "\" x2=\"" + fmt(plot_r) + "\" y1=\"" + y + "\" y2=\"" + y +
             "\"/><text class=\"ylab\" x=\"" + fmt(plot_l - 6) + "\" y=\"" + fmt(a.y(v) + 4) + "\">" +
             human_bytes(v) + "</text>\n";
    }
    // stacked layers, the highest sum first so the lower ones paint over it
    std::vector<std::vector<i64>> cum(c.x.size(), std::vector<i64>(layers));
    for (std::size_t i = 0; i < c.x.size(); ++i) {
        i64 sum = 0;
        for (std::size_t l = 0; l < layers; ++l) cum[i][l] = sum += c.y[i][l];
    }
    // Descending loop over an unsigned index: the test decrements first, so l runs from layers-1
    // down to 0 and stops without wrapping.
    for (std::size_t l = layers; l-- > 0;) {
        if (c.x.empty()) break;
        // Each area starts on the baseline below the first point, follows the sums, returns to the
        // baseline below the last point and closes with Z.
        std::string d = "M" + fmt(a.x(c.x.front())) + " " + fmt(plot_b);
        std::string last_y;
        for (std::size_t i = 0; i < c.x.size(); ++i) {
            const std::string y = fmt(a.y(cum[i][l]));
            // a point between two of the same height adds nothing to the line
            const bool flat = i > 0 && i + 1 < c.x.size() && y == last_y && fmt(a.y(cum[i + 1][l])) == y;
            if (!flat) d += "L" + fmt(a.x(c.x[i])) + " " + y;
            last_y = y;
        }
        d += "L" + fmt(a.x(c.x.back())) + " " + fmt(plot_b) + "Z";
        s += "<path class=\"layer\" data-layer=\"" + std::to_string(l) + "\" fill=\"" + palette[l % 10] + "\" d=\"" + d + "\"><title>" + cell(c.layers[l]) +
             "</title></path>\n";
    }
    // x axis: record numbers with the trace's time
    s += "<line class=\"axis\" x1=\"" + fmt(plot_l) + "\" x2=\"" + fmt(plot_r) + "\" y1=\"" + fmt(plot_b) +
         "\" y2=\"" + fmt(plot_b) + "\"/>\n";
    // Five labels at 0, 1/4, 1/2, 3/4 and all of the record range. With records 0 to 1000, k 2
    // wants record 500 and takes the time of the first global point at or after it, clamped to the
    // last point. global.x must be ascending for lower_bound.
    if (!global.x.empty())
        for (int k = 0; k <= 4; ++k) {
            const i64 want = set.first_rec + (set.last_rec - set.first_rec) * k / 4;
            const auto it = std::lower_bound(global.x.begin(), global.x.end(), want);
            const std::size_t i = std::min<std::size_t>(static_cast<std::size_t>(it - global.x.begin()),
                                                        global.x.size() - 1);
            const double x = a.x(want);
            // The outer labels are anchored inward so their text stays inside the viewBox.
            const char* anchor = k == 0 ? "start" : k == 4 ? "end" : "middle";
            s += "<text class=\"xlab\" text-anchor=\"" + std::string(anchor) + "\" x=\"" + fmt(x) + "\" y=\"" +
                 fmt(plot_b + 16) + "\">" + html_escape(clock_of(global.time[i])) + "</text><text class=\"xlab2\" "
                 "text-anchor=\"" + anchor + "\" x=\"" + fmt(x) + "\" y=\"" + fmt(plot_b + 30) + "\">record " +
                 num(want) + "</text>\n";
        }
    // markers of the trace, then the peak
    // many markers: an even sample of them, the first and the last included
    const std::size_t n_markers = std::min(set.markers.size(), series::kChartMarkers);
    for (std::size_t k = 0; k < n_markers; ++k) {
        // marker_sample maps the k-th of n_markers onto an index into the full marker list.
        const auto& mk = set.markers[series::marker_sample(k, set.markers.size())];
        const std::string x = fmt(a.x(mk.rec));
        s += "<g class=\"marker\"><title>" + cell(clock_of(mk.time) + "  " + mk.text) + " (record " +
             num(mk.rec) + ")</title><line x1=\"" + x + "\" x2=\"" + x + "\" y1=\"" + fmt(plot_t) + "\" y2=\"" +
             fmt(plot_b) + "\"/><path d=\"M" + x + " " + fmt(plot_b) + "l-4 7h8z\"/></g>\n";
    }
    // Drawn only when the trace set's info was found and it has memory rows. The label goes to the
    // left of the line when the peak lies in the right half, so it does not run past the plot.
    if (info && info->has_peak) {
        const double x = a.x(info->peak_rec);
        const std::string xs = fmt(x);
        const bool left = x > (plot_l + plot_r) / 2;
        s += "<g class=\"peak\"><line x1=\"" + xs + "\" x2=\"" + xs + "\" y1=\"" + fmt(plot_t - 6) + "\" y2=\"" +
             fmt(plot_b) + "\"/><text x=\"" + fmt(left ? x - 5 : x + 5) + "\" y=\"" + fmt(plot_t + 4) +
             "\" text-anchor=\"" + (left ? "end" : "start") + "\">peak " + human_bytes(info->peak_size) + " at " +
             html_escape(clock_of(info->peak_time)) + "</text></g>\n";
    }
    return s + "</svg>\n";
}

// One swatch per layer, using the same palette index as the chart's path. It carries the view's
// data-view so the tab script hides and shows it together with its chart.
std::string legend(const Chart& c, const std::string& view) {
    std::string s = "<ul class=\"legend\" data-view=\"" + view + "\">";
    for (std::size_t l = 0; l < c.layers.size(); ++l)
        s += "<li><span style=\"background:" + std::string(palette[l % 10]) + "\"></span>" +
             cell(c.layers[l]) + "</li>";
    return s + "<li class=\"mk\"><span></span>marker</li><li class=\"pk\"><span></span>peak</li></ul>\n";
}

// A table cell: numbers sort by their raw value.
std::string td_num(i64 v, const std::string& shown) {
    // The script sorts a cell with data-sort by that number and any other cell by its lowercase
    // text. A cell shown as "1.5 KiB" thus sorts by its raw bytes, not by the text.
    return "<td class=\"n\" data-sort=\"" + std::to_string(v) + "\">" + shown + "</td>";
}
std::string td_bytes(i64 v) { return td_num(v, human_bytes(v)); }
std::string td_count(i64 v) { return td_num(v, num(v)); }
std::string td_id(i64 v) { return td_num(v, std::to_string(v)); }
std::string td(const std::string& text, const char* cls = nullptr) {
    return std::string("<td") + (cls ? std::string(" class=\"") + cls + "\"" : "") + ">" + cell(text) + "</td>";
}
// A location cell: a folded stack allocating frame first, the whole stack one frame a line in its
// tooltip (a location is read at most kTextBytes long, so the tooltip holds all of it).
std::string td_location(const std::string& location) {
    // A location that is not a folded stack is a plain code cell with no tooltip.
    if (!is_folded_stack(location)) return td(location, "code");
    std::string frames;
    const auto f = split_frames(location);
    // The tooltip lists the frames in the reverse of split_frames' order, one per line.
    for (auto it = f.rbegin(); it != f.rend(); ++it) frames += (frames.empty() ? "" : "\n") + std::string(*it);
    return "<td class=\"code\" title=\"" + html_escape(cut_text(frames, kTextBytes)) + "\">" +
           cell(shown_location(location)) + "</td>";
}

// With no rows, the given text appears as a paragraph in place of the table. Header names go in
// unescaped, as fixed words of this file; the flag makes a column numeric, i.e. right-aligned.
std::string table(const std::string& id, const std::vector<std::pair<std::string, bool>>& header,
                  const std::vector<std::string>& rows, const std::string& empty) {
    if (rows.empty()) return "<p class=\"none\">" + empty + "</p>\n";
    std::string s = "<table class=\"sortable\" id=\"" + id + "\"><thead><tr>";
    for (const auto& [h, numeric] : header)
        s += std::string("<th") + (numeric ? " class=\"n\"" : "") + ">" + h + "</th>";
    s += "</tr></thead><tbody>\n";
    for (const auto& r : rows) s += "<tr>" + r + "</tr>\n";
    return s + "</tbody></table>\n";
}

// data-figure and data-value carry the card's key and raw number for anything reading the page.
// label and sub go in unescaped, so callers escape any trace text in them.
std::string figure(const char* key, i64 value, const std::string& shown, const std::string& label,
                    const std::string& sub) {
    return "<div class=\"card\"><div class=\"label\">" + label + "</div><div class=\"figure\" data-figure=\"" +
           key + "\" data-value=\"" + std::to_string(value) + "\">" + shown + "</div><div class=\"sub\">" + sub +
           "</div></div>\n";
}

// Besides layout, it holds rules the markup and script depend on. [hidden] hides the chart views
// and legends the tabs switch off. .card.warn colours a card's figure. th.asc and th.desc show the
// sort direction the script sets.
const char* const style = R"(
:root{--fg:#1d2330;--muted:#647084;--line:#e3e7ee;--bg:#f5f7fa;--card:#fff;--accent:#4e79a7}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--fg);font:14px/1.45 system-ui,-apple-system,"Segoe UI",Roboto,"DejaVu Sans",sans-serif}
main{max-width:1240px;margin:0 auto;padding:24px 28px 48px}
h1{font-size:24px;margin:0 0 4px}h1 small{font-weight:400;color:var(--muted);font-size:16px}
h2{font-size:18px;margin:34px 0 10px;padding-bottom:6px;border-bottom:1px solid var(--line)}
h3{font-size:15px;margin:0 0 8px}
.meta{color:var(--muted);margin:0}
.cards{display:grid;grid-template-columns:repeat(auto-fit,minmax(180px,1fr));gap:12px;margin-top:20px}
.card{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:12px 14px;box-shadow:0 1px 2px rgba(20,30,50,.04)}
.card .label{color:var(--muted);font-size:12px;text-transform:uppercase;letter-spacing:.04em}
.card .figure{font-size:24px;font-weight:600;margin:2px 0}
.card .sub{color:var(--muted);font-size:12.5px}
.card.warn .figure{color:#c0392b}
.cutoff{margin:12px 0 0;padding:8px 12px;border:1px solid #e6b0aa;background:#fdf2f0;border-radius:8px;color:#922b21}
.panel{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:14px 16px;margin-bottom:16px}
.tabs{display:flex;gap:6px;margin:0 0 6px;flex-wrap:wrap}
.tabs button{font:inherit;border:1px solid var(--line);background:#f0f3f7;border-radius:16px;padding:3px 12px;cursor:pointer;color:var(--fg)}
.tabs button.active{background:var(--accent);border-color:var(--accent);color:#fff}
svg.chart{width:100%;height:auto;display:block}
svg.chart[hidden],ul.legend[hidden]{display:none}
.grid{stroke:#edf0f4}.axis{stroke:#9aa4b2}
.ylab{font-size:11px;fill:var(--muted);text-anchor:end}.xlab{font-size:11px;fill:var(--fg)}.xlab2{font-size:10px;fill:var(--muted)}
path.layer{stroke-width:.6;stroke-linejoin:round;stroke:#fff;stroke-opacity:.7}
.marker line{stroke:#8a94a6;stroke-dasharray:2 3;stroke-width:1;opacity:.55}.marker path{fill:#8a94a6}
.marker:hover line{opacity:1;stroke:#333}
.peak line{stroke:#c0392b;stroke-width:1.5;stroke-dasharray:5 3}.peak text{fill:#c0392b;font-size:12px;font-weight:600}
ul.legend{list-style:none;padding:0;margin:4px 0 0;display:flex;flex-wrap:wrap;gap:4px 16px;font-size:12.5px;color:#38404d}
ul.legend span{display:inline-block;width:11px;height:11px;border-radius:2px;margin-right:6px;vertical-align:-1px}
ul.legend .mk span{background:none;border-left:2px dotted #8a94a6;width:2px}
ul.legend .pk span{background:none;border-left:2px dashed #c0392b;width:2px}
table{border-collapse:collapse;width:100%;background:var(--card);border:1px solid var(--line);border-radius:10px;overflow:hidden;font-size:13px}
th,td{padding:5px 10px;text-align:left;border-bottom:1px solid var(--line);vertical-align:top}
th{background:#f0f3f7;font-weight:600;cursor:pointer;user-select:none;white-space:nowrap}
th.n,td.n{text-align:right;white-space:nowrap;font-variant-numeric:tabular-nums}
th.asc::after{content:" \25B2";font-size:10px}th.desc::after{content:" \25BC";font-size:10px}
tbody tr:nth-child(even){background:#fafbfc}tbody tr:hover{background:#eef4fb}
td.code{font-family:ui-monospace,"DejaVu Sans Mono",monospace;font-size:12px;word-break:break-word}
.none{color:var(--muted)}
footer{color:var(--muted);font-size:12px;margin-top:36px}
)";

// Two handlers for each page. A tab click marks its button active and hides every chart and legend
// of that panel whose data-view differs. A header click sorts that column, descending on the first
// click and then alternating, and re-appends the rows in their new order.
const char* const script = R"(
document.querySelectorAll('.panel').forEach(function(p){
  p.querySelectorAll('.tabs button').forEach(function(b){
    b.addEventListener('click',function(){
      var v=b.getAttribute('data-view');
      p.querySelectorAll('.tabs button').forEach(function(o){o.classList.toggle('active',o===b);});
      p.querySelectorAll('svg.chart,ul.legend').forEach(function(e){e.toggleAttribute('hidden',e.getAttribute('data-view')!==v);});
    });
  });
});
document.querySelectorAll('table.sortable').forEach(function(t){
  var ths=t.querySelectorAll('th');
  ths.forEach(function(th,i){
    th.addEventListener('click',function(){
      var desc=!th.classList.contains('desc');
      ths.forEach(function(o){o.classList.remove('asc','desc');});
      th.classList.add(desc?'desc':'asc');
      var body=t.tBodies[0],rows=Array.prototype.slice.call(body.rows);
      var key=function(r){var c=r.cells[i];var s=c.getAttribute('data-sort');return s===null?c.textContent.toLowerCase():Number(s);};
      rows.sort(function(a,b){var x=key(a),y=key(b);var r=x<y?-1:x>y?1:0;return desc?-r:r;});
      rows.forEach(function(r){body.appendChild(r);});
    });
  });
});
)";

// Appends one run's section: heading and times, a cut-off notice, the figure cards, the charts of
// each trace set, the call stacks, then the tables of leaks, sites, statements, memory ids,
// colours and sessions, each capped at table_rows.
void run_section(std::string& h, const RunReport& r, int top) {
    h += "<section class=\"run\" data-run=\"" + cell(r.run_id) + "\">\n<h1>Run " + cell(r.run_id) +
         " <small>" + known(r.program) + (r.description.empty() ? "" : " &middot; " + cell(r.description)) +
         "</small></h1>\n<p class=\"meta\">user " + known(r.user) + " on " + known(r.host) + " &middot; " +
         known(r.start) + " to " + (r.ended ? known(r.end) : last_time(r.end)) + " &middot; " +
         num(static_cast<i64>(r.trace_sets.size())) + " trace set" + (r.trace_sets.size() == 1 ? "" : "s") +
         " &middot; " + num(r.memory_records) + " memory records</p>\n";
    if (!r.ended)
        h += "<p class=\"cutoff\" data-ended=\"false\"><strong>Trace cut off:</strong> " + cell(r.cut_off) + "</p>\n";
    h += "<div class=\"cards\">\n";
    h += figure("peak_bytes", r.peak_size, human_bytes(r.peak_size), "Peak in use",
                !r.has_peak ? "no memory records"
                                    : "at " + html_escape(clock_of(r.peak_time)) + ", trace set " +
                                          std::to_string(r.peak_pid));
    // The wording says "leaked" only when every trace set ended normally; otherwise what remained
    // is only "live at the end".
    const std::string leak_label = r.ended ? "Leaked" : "Live at the end";
    std::string leak = figure("leaked_bytes", r.live_at_end.size, human_bytes(r.live_at_end.size), leak_label,
                              num(r.live_at_end.count) + " blocks with free" + (r.ended ? "" : " (a trace was cut off)"));
    // figure's output starts with the 17 characters <div class="card", which are swapped for the
    // warn class so a non-zero leak shows in red.
    if (r.live_at_end.size > 0) leak.replace(0, 17, "<div class=\"card warn\"");
    h += leak;
    h += figure("leaked_blocks", r.live_at_end.count, num(r.live_at_end.count), r.ended ? "Leaked blocks" : "Live blocks",
                human_bytes(r.live_at_end.tot_size) + " booked");
    h += figure("allocations", r.allocated.count, num(r.allocated.count), "Allocations",
                human_bytes(r.allocated.size) + " requested");
    h += figure("frees", r.freed.count, num(r.freed.count), "Frees", human_bytes(r.freed.size) + " freed");
    i64 ops = 0;
    // Counts and sums over the statements that are in r.statements.
    for (const auto& s : r.statements) ops += s.operations;
    h += figure("statements", static_cast<i64>(r.statements.size()), num(static_cast<i64>(r.statements.size())),
                "SQL statements", num(ops) + " operations");
    h += "</div>\n";

    h += "<h2>Memory in use over time</h2>\n";
    for (const auto& set : r.charts) {
        const TraceSetInfo* info = nullptr;
        // No break: with two trace sets of the same pid the last one wins. With none, info stays
        // null, so the heading lacks times and the chart lacks its peak line.
        for (const auto& t : r.trace_sets)
            if (t.pid == set.pid) info = &t;
        h += "<div class=\"panel\" data-trace-set=\"" + std::to_string(set.pid) + "\" data-first-rec=\"" +
             std::to_string(set.first_rec) + "\" data-last-rec=\"" + std::to_string(set.last_rec) + "\"><h3>Trace set " +
             std::to_string(set.pid) + (info ? " &middot; " + known(info->start) + " to " +
                                                (info->ended ? known(info->end) : last_time(info->end))
                                            : std::string()) +
             "</h3>\n";
        if (set.charts.empty()) {
            h += "<p class=\"none\">no memory records</p></div>\n";
            continue;
        }
        // Tab names for the charts in their stored order: global, by memory id, by colour, by
        // session. A fifth chart or more would not be shown.
        static const char* const views[] = {"global", "malid", "colour", "session"};
        h += "<div class=\"tabs\">";
        for (std::size_t v = 0; v < set.charts.size() && v < 4; ++v)
            h += std::string("<button type=\"button\" data-view=\"") + views[v] + "\"" + (v == 0 ? " class=\"active\"" : "") +
                 ">" + html_escape(set.charts[v].title) + "</button>";
        h += "</div>\n";
        for (std::size_t v = 0; v < set.charts.size() && v < 4; ++v) {
            // The x labels of every view come from charts[0], so all views of a trace set show the
            // same times.
            std::string svg = svg_chart(set.charts[v], set, info, views[v], set.charts[0]);
            std::string leg = legend(set.charts[v], views[v]);
            if (v > 0) {
                // Inserted right after "<svg" (4 characters) and "<ul" (3 characters); only the
                // first view starts visible, matching the button marked active.
                svg.insert(4, " hidden");
                leg.insert(3, " hidden");
            }
            h += svg + leg;
        }
        h += "</div>\n";
    }

    h += stacks_html(r);  // nothing without call stacks

    std::vector<std::string> rows;
    for (const auto& n : r.top_leaks_detail)
        rows.push_back((r.scanned ? td(kReachWords[n.reach]) : std::string()) + td_id(n.trace_pid) + td(n.session) + td_location(n.location) + td(n.what) +
                       td_count(n.bytes.count) + td_bytes(n.bytes.size) + td_bytes(n.bytes.tot_size));
    h += "<h2>" + std::string(r.ended ? "Leaks" : "Live at the end (trace cut off)") + " <small class=\"meta\">" +
         human_bytes(r.live_at_end.size) + " in " + num(r.live_at_end.count) + " blocks " + kLeakWords +
         (r.ended ? "" : "; some may still have been in use") + "</small></h2>\n";
    std::vector<std::pair<std::string, bool>> leak_columns{{"trace set", true}, {"session", false}, {"location", false},
                                     {"memory id, colour", false}, {"blocks", true}, {"bytes", true},
                                     {"booked", true}};
    if (r.scanned) {
        leak_columns.insert(leak_columns.begin(), {"reach", false});
        std::vector<std::string> kinds;
        for (int k = 0; k < kReachKinds; ++k)
            if (k != kNotScanned || r.reach[k].count)
                kinds.push_back(td(kReachWords[k]) + td_count(r.reach[k].count) + td_bytes(r.reach[k].size) +
                                td_bytes(r.reach[k].tot_size) + td(kReachMeaning[k]));
        h += table("reach", {{"reach", false}, {"blocks", true}, {"bytes", true}, {"booked", true}, {"meaning", false}},
                   kinds, "");
    }
    h += table("leaks", leak_columns, rows, "nothing was live at the end");

    rows.clear();
    // Sites ordered by bytes, at most table_rows of them.
    for (const auto& s : top_sites(r.sites, SiteOrder::bytes, static_cast<int>(table_rows)))
        rows.push_back(td_location(s.location) + td_count(s.calls) + td_bytes(s.size) + td_bytes(s.tot_size) +
                       td_count(s.temp_calls) + td_bytes(s.temp_size));
    h += "<h2>Allocation sites <small class=\"meta\">temporary: freed within 1000 memory records</small></h2>\n";
    h += table("sites", {{"location", false}, {"calls", true}, {"bytes", true}, {"booked", true}, {"temporary", true},
                         {"temporary bytes", true}},
               rows, "no allocations");

    rows.clear();
    // Statements keep the order they were read in, cut to table_rows.
    for (std::size_t i = 0; i < r.statements.size() && i < table_rows; ++i) {
        const auto& s = r.statements[i];
        rows.push_back(td(one_line(s.text, kTextLimit), "code") + td_count(s.operations) + td_count(s.allocations) +
                       td_bytes(s.size) + td_bytes(s.tot_size));
    }
    h += "<h2>SQL statements <small class=\"meta\">memory allocated while they ran</small></h2>\n";
    h += table("statements", {{"statement", false}, {"operations", true}, {"allocations", true}, {"bytes", true},
                              {"booked", true}},
               rows, "no SQL statements");

    std::size_t more = 0;
    rows.clear();
    // top_ids writes into more; this page does not use it.
    for (const auto& m : top_ids(r.ids, static_cast<int>(table_rows), more))
        rows.push_back(td_id(m.trace_pid) + td_id(m.malid) + td(m.name) + td(m.category) +
                       td_count(m.allocations) + td_bytes(m.size) + td_count(m.live_allocations) +
                       td_bytes(m.live_size));
    h += "<h2>Memory ids</h2>\n";
    h += table("ids", {{"trace set", true}, {"id", true}, {"description", false}, {"category", false},
                       {"allocations", true}, {"bytes", true}, {"live blocks", true}, {"live bytes", true}},
               rows, "no memory ids");
    rows.clear();
    for (const auto& m : top_ids(r.colors, static_cast<int>(table_rows), more))
        rows.push_back(td_id(m.trace_pid) + td_id(m.malid) + td_id(m.color) + td(m.name) + td(m.category) +
                       td_count(m.allocations) + td_bytes(m.size) + td_bytes(m.live_size));
    h += "<h2>Colours</h2>\n";
    h += table("colours", {{"trace set", true}, {"id", true}, {"colour", true}, {"name", false}, {"memory id", false},
                           {"allocations", true}, {"bytes", true}, {"live bytes", true}},
               rows, "no colours with memory");

    rows.clear();
    for (const auto& s : top_sessions(r.sessions, static_cast<int>(table_rows), more))
        rows.push_back(td_id(s.trace_pid) + td_id(s.pid) + td(s.name) + td(s.start) + td(s.end) +
                       td_count(s.allocations) + td_bytes(s.size) + td_bytes(s.live_size));
    h += "<h2>Sessions <small class=\"meta\">3GL processes</small></h2>\n";
    h += table("sessions", {{"trace set", true}, {"pid", true}, {"session", false}, {"start", false}, {"end", false},
                            {"allocations", true}, {"bytes", true}, {"live bytes", true}},
               rows, "no sessions");
    (void)top;
    h += "</section>\n";
}

}  // namespace

// The page title lists every run id. The call-stack style and script are added only when some run
// has stacks. The script sits at the end of the body, so every panel and table exists when it runs
// its querySelectorAll calls.
std::string html_report(const std::vector<RunReport>& runs, int top) {
    std::string title = "kel report";
    for (const auto& r : runs) title += " " + r.run_id;
    bool stacks = false;  // the flame graph's style and script only on a page that has one
    for (const auto& r : runs) stacks = stacks || !r.stacks.empty();
    std::string h = "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">\n"
                    "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">\n<title>" +
                    html_escape(title) + "</title>\n<style>" + style + (stacks ? stacks_style : "") + "</style></head>\n<body><main>\n";
    for (const auto& r : runs) run_section(h, r, top);
    h += "<footer>Bytes are bytes requested by the program; booked adds what the allocator used for them. "
         "Charts show live allocations per memory record (with free, and without free where marked), each pixel "
         "column drawn from its lowest and highest moment. Written by kel-db report.</footer>\n</main>\n<script>" +
         std::string(script) + (stacks ? stacks_script : "") + "</script>\n</body></html>\n";
    return h;
}

}  // namespace kel::db
