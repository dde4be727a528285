/*
 * Turns a run report's call stacks into terminal lists, a JSON tree and an HTML page section with
 * a flame graph and two tree tables. Stacks arrive folded: frames joined by ';', outermost caller
 * first and the allocating frame last. build_stack_tree merges these texts into a prefix tree
 * whose nodes sum each row's figures, either top-down or, reversed, bottom-up. The page embeds the
 * top-down tree as compact JSON, which stacks_script reads back, draws and lets the reader zoom
 * and search; stacks_style styles the classes both emit.
 */
#include "db/report_stacks.h"

#include <algorithm>
#include <map>

#include "db/report.h"
#include "db/report_text.h"

namespace kel::db {

// Maps a measure to its figure; the order here must match the titles in stacks_html and the
// script's M table. kStackMeasures is the count of measures, not one of them, so it and any other
// value fall through to 0.
std::int64_t measure(const StackFigures& f, StackMeasure m) {
    switch (m) {
    case kMeasureBytes: return f.bytes;
    case kMeasureAllocations: return f.allocations;
    case kMeasureLeaked: return f.leaked;
    case kMeasurePeak: return f.peak;
    case kStackMeasures: break;
    }
    return 0;
}

namespace {
// The first frame of a stack held without its outermost frames.
constexpr std::string_view kOuterLeftOut = "...;";
}  // namespace

// A text is treated as a folded stack only if it holds at least one ';'. A one-frame stack
// therefore reads as a plain location.
bool is_folded_stack(std::string_view location) { return location.find(';') != std::string_view::npos; }

// Texts up to 64 KiB are kept whole. Longer ones keep their last 64 KiB, which hold the innermost
// frames. Everything up to and including the first ';' in that tail is dropped so no partial frame
// is left, and the text is prefixed with "...;". If the tail has no ';', the whole tail is kept
// behind the prefix.
std::string stack_key(std::string_view folded) {
    constexpr std::size_t most = 64 * 1024;
    if (folded.size() <= most) return std::string(folded);
    folded = folded.substr(folded.size() - most);
    const std::size_t cut = folded.find(';');
    return std::string(kOuterLeftOut) + std::string(folded.substr(cut == std::string_view::npos ? 0 : cut + 1));
}

// Empty frames are skipped, so "a;;b;" gives ["a","b"] and an empty text gives no frames. The
// views point into folded, which must outlive the result.
std::vector<std::string_view> split_frames(std::string_view folded) {
    std::vector<std::string_view> out;
    for (std::size_t b = 0; b <= folded.size();) {
        std::size_t e = folded.find(';', b);
        if (e == std::string_view::npos) e = folded.size();
        if (e > b) out.push_back(folded.substr(b, e - b));
        b = e + 1;
    }
    return out;
}

// Node 0 is the root and totals every row. For each row, a child is found or created per frame,
// keyed by (parent index, frame text), so equal paths share nodes. Each node on the path adds the
// row's figures to its total, and the last node also adds them to self. With bottom_up the frames
// are reversed, putting allocating frames at depth 1. A row without frames goes under a single
// kNoFrames node.
StackTree build_stack_tree(const std::vector<StackRow>& rows, bool bottom_up) {
    StackTree t;
    t.nodes.emplace_back();
    // The keys' string_views point into the rows' stack texts or kNoFrames. They are valid only
    // while rows lives, which is this call.
    std::map<std::pair<std::size_t, std::string_view>, std::size_t> child;
    std::vector<std::string_view> frames;
    for (const auto& row : rows) {
        frames = split_frames(row.stack);
        if (frames.empty()) frames.push_back(kNoFrames);
        if (bottom_up) std::reverse(frames.begin(), frames.end());
        std::size_t at = 0;
        t.nodes[0].total.add(row.figures);
        for (const std::string_view f : frames) {
            // The value offered is the index the new node will get, because it is pushed right
            // below when fresh.
            const auto [it, fresh] = child.try_emplace({at, f}, t.nodes.size());
            if (fresh) {
                StackNode n;
                n.frame = std::string(f);
                n.parent = at;
                n.depth = t.nodes[at].depth + 1;
                t.max_depth = std::max(t.max_depth, n.depth);
                t.nodes[at].children.push_back(t.nodes.size());
                t.nodes.push_back(std::move(n));
            }
            at = it->second;
            t.nodes[at].total.add(row.figures);
        }
        // self holds only the rows whose stack ends exactly at this node; total also holds every
        // deeper row.
        t.nodes[at].self.add(row.figures);
    }
    // The keys view the rows' texts, the nodes own copies: sort by the copies.
    for (auto& n : t.nodes)
        std::sort(n.children.begin(), n.children.end(),
                  [&t](std::size_t a, std::size_t b) { return t.nodes[a].frame < t.nodes[b].frame; });
    // The children were sorted by frame text, so the tree's order does not depend on the order of
    // the rows.
    return t;
}

namespace {

// Formats with thousands separators, inserting commas from the right. For example, -1234567 →
// "1234567" → "1,234,567" → "-1,234,567".
std::string num(std::int64_t v) {
    std::string s = std::to_string(v < 0 ? -v : v);
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<std::size_t>(i), ",");
    return (v < 0 ? "-" : "") + s;
}

// A frame for a narrow column: the directories of its file left out, "f (/a/b/c.c:3)" as
// "f (c.c:3)"; the function name is what tells frames apart.
std::string short_frame(std::string_view f) {
    // Only applies to a frame ending in ')' that holds " (". The place is the text between the
    // parentheses; anything after its last '/' is kept, and a place with no '/' is left as it is.
    const std::size_t open = f.rfind(" (");
    if (open != std::string_view::npos && f.back() == ')') {
        const std::string_view place = f.substr(open + 2, f.size() - open - 3);
        const std::size_t slash = place.rfind('/');
        if (slash != std::string_view::npos)
            return std::string(f.substr(0, open + 2)) + std::string(place.substr(slash + 1)) + ")";
    }
    return std::string(f);
}

// Longer stacks end with a "< ... N more" line, e.g. 8 frames show 6 and "2 more".
constexpr std::size_t kTextFrames = 6;  // frames shown of a stack in the terminal

}  // namespace

// Texts within kTextBytes, and non-stacks, go to held_text. Otherwise the last room bytes are kept
// and cut back to the first frame boundary in them, and "...;" marks the lost outer frames. The
// result is never longer than kTextBytes.
std::string held_location(std::string_view location) {
    if (location.size() <= kTextBytes || !is_folded_stack(location)) return held_text(location);
    const std::size_t room = kTextBytes - kOuterLeftOut.size();
    std::string_view tail = location.substr(location.size() - room);
    const std::size_t frame = tail.find(';');
    if (frame != std::string_view::npos) return std::string(kOuterLeftOut) + std::string(tail.substr(frame + 1));
    // The allocating frame alone is longer: its start names the function.
    return std::string(kOuterLeftOut) + held_text(location.substr(location.rfind(';') + 1), room);
}

// Writes the allocating frame first, each caller after " < ", with directories cut. For example,
// "main (m.c:1);f (/a/f.c:9)" becomes "f (f.c:9) < main (m.c:1)". A leading "...;" becomes a
// trailing " < ...", and a lost innermost end becomes a leading "...".
std::string shown_location(std::string_view location) {
    if (!is_folded_stack(location)) return std::string(location);
    auto frames = split_frames(location);
    // The "..." frame from stack_key or held_location is not a real frame and is dropped before
    // checking the rest.
    const bool outer_left_out = location.substr(0, kOuterLeftOut.size()) == kOuterLeftOut;
    if (outer_left_out) frames.erase(frames.begin());
    // A recorder frame either ends in ')', is an address starting "0x", or is "(nil)". Frames are
    // never empty here because split_frames skips them.
    const auto framed = [](std::string_view f) { return f.back() == ')' || f.substr(0, 2) == "0x" || f == "(nil)"; };
    // A stack read as its first kTextBytes (by the summaries of an earlier load) lost its
    // innermost frames there; its last frame, cut, must not pass for the allocating one.
    const bool inner_left_out =
        !outer_left_out && location.size() == kTextBytes && !frames.empty() && !framed(frames.back());
    if (inner_left_out) frames.pop_back();
    // A text with ';' whose frames are not the recorder's "... (where)" or a bare address is some
    // other location (a 3GL program's, escapes in it): shown as it is. A held stack's allocating
    // frame may be the start of one longer than all it holds.
    for (std::size_t i = 0; i < frames.size(); ++i)
        if (!framed(frames[i]) && !(outer_left_out && i + 1 == frames.size())) return std::string(location);
    // Nothing remains when only the markers or one cut frame were present.
    if (frames.empty()) return outer_left_out || inner_left_out ? "..." : kNoFrames;
    std::string out = inner_left_out ? "..." : "";
    for (auto f = frames.rbegin(); f != frames.rend(); ++f) {
        if (!out.empty()) out += " < ";
        out += short_frame(*f);
    }
    if (outer_left_out) out += " < ...";
    return out;
}

// Builds three lists: leaks, peak and allocation counts. Each keeps stacks whose key figure is
// above zero and sorts them descending by (key, second figure). Up to top of them are printed,
// followed by a count of the rest. Returns "" when the report has no stacks.
std::string stacks_text(const RunReport& r, int top) {
    if (r.stacks.empty()) return "";
    std::string o;
    // key and second are pointers to members, used as the sort key and its tie-breaker. bytes
    // selects the "N in M blocks" wording over the "allocations, bytes" wording.
    struct List {
        const char* title;
        std::int64_t StackFigures::*key;
        std::int64_t StackFigures::*second;
        bool bytes;
    };
    const List lists[] = {
        {"Top leaks by call stack", &StackFigures::leaked, &StackFigures::leaked_blocks, true},
        {"Top consumers at the peak by call stack", &StackFigures::peak, &StackFigures::peak_blocks, true},
        {"Most allocations by call stack", &StackFigures::allocations, &StackFigures::bytes, false},
    };
    for (const auto& l : lists) {
        o += "\n" + std::string(l.title) + " (allocating frame first, then its callers)\n";
        std::vector<const StackRow*> v;
        for (const auto& s : r.stacks)
            if (s.figures.*l.key > 0) v.push_back(&s);
        // Stable, so stacks equal on both figures keep the report's order.
        std::stable_sort(v.begin(), v.end(), [&](const StackRow* a, const StackRow* b) {
            return std::make_pair(a->figures.*l.key, a->figures.*l.second) >
                   std::make_pair(b->figures.*l.key, b->figures.*l.second);
        });
        if (v.empty()) o += "  none\n";
        for (std::size_t i = 0; i < v.size() && i < static_cast<std::size_t>(top); ++i) {
            const StackFigures& f = v[i]->figures;
            o += "  " + std::to_string(i + 1) + ". " +
                 (l.bytes ? human_bytes(f.*l.key) + " in " + num(f.*l.second) +
                                (f.*l.second == 1 ? " block" : " blocks")
                          : num(f.allocations) + (f.allocations == 1 ? " allocation, " : " allocations, ") + human_bytes(f.bytes)) +
                 "\n";
            auto frames = split_frames(v[i]->stack);
            if (frames.empty()) frames.push_back(kNoFrames);
            // Reversed so the allocating frame comes first, matching the titles.
            std::reverse(frames.begin(), frames.end());
            for (std::size_t k = 0; k < frames.size() && k < kTextFrames; ++k)
                o += std::string(k == 0 ? "       " : "     < ") + one_line(short_frame(frames[k]), 100) + "\n";
            if (frames.size() > kTextFrames)
                o += "     < ... " + num(static_cast<std::int64_t>(frames.size() - kTextFrames)) + " more\n";
        }
        if (v.size() > static_cast<std::size_t>(top))
            o += "  (" + num(static_cast<std::int64_t>(v.size()) - top) + " more)\n";
    }
    return o;
}

namespace {

// Writes a node and, recursively, its children in the tree's frame-text order. Only totals are
// written, not self. The root is named "all". Recursion is as deep as the deepest stack.
void json_node(std::string& o, const StackTree& t, std::size_t n) {
    const StackNode& node = t.nodes[n];
    const StackFigures& f = node.total;
    o += "{\"frame\":" + json_string(n == 0 ? "all" : cut_text(node.frame)) +
         ",\"bytes\":" + std::to_string(f.bytes) + ",\"allocations\":" + std::to_string(f.allocations) +
         ",\"leaked_bytes\":" + std::to_string(f.leaked) + ",\"leaked_blocks\":" + std::to_string(f.leaked_blocks) +
         ",\"peak_bytes\":" + std::to_string(f.peak) + ",\"peak_blocks\":" + std::to_string(f.peak_blocks) +
         ",\"children\":[";
    for (std::size_t i = 0; i < node.children.size(); ++i) {
        if (i) o += ",";
        json_node(o, t, node.children[i]);
    }
    o += "]}";
}

}  // namespace

// Top-down: depth 1 holds the outermost callers.
std::string stacks_json(const RunReport& r) {
    if (r.stacks.empty()) return "";
    const StackTree t = build_stack_tree(r.stacks, false);
    std::string o;
    json_node(o, t, 0);
    return o;
}

namespace {

// The tree for the page's script: frame texts once each, and per node
// [name index (-1: the root), bytes, allocations, leaked, leaked blocks, peak, peak blocks, children].
void page_node(std::string& o, const StackTree& t, std::size_t n, std::map<std::string_view, std::size_t>& names) {
    // Each distinct frame text gets an index on its first visit in depth-first pre-order, because
    // try_emplace offers names.size(). A leaf omits its children array, which the script reads as
    // a[7]||[]. For example, [3,100,2,0,0,64,1] is a leaf. The map's keys view the nodes' frame
    // strings, so t must outlive names.
    const StackNode& node = t.nodes[n];
    std::string idx = "-1";
    if (n != 0) idx = std::to_string(names.try_emplace(node.frame, names.size()).first->second);
    const StackFigures& f = node.total;
    o += "[" + idx;
    for (const std::int64_t v : {f.bytes, f.allocations, f.leaked, f.leaked_blocks, f.peak, f.peak_blocks})
        o += "," + std::to_string(v);
    if (!node.children.empty()) {
        o += ",[";
        for (std::size_t i = 0; i < node.children.size(); ++i) {
            if (i) o += ",";
            page_node(o, t, node.children[i], names);
        }
        o += "]";
    }
    o += "]";
}

// No "</script>" nor "<!--" can end or bend the script element that holds the data.
std::string script_safe(const std::string& json) {
    std::string o;
    for (char c : json) {
        if (c == '<')
            o += "\\u003c";
        else
            o += c;
    }
    return o;
}

// data-sort carries the exact value beside the rounded text shown.
std::string cell_bytes(std::int64_t v) {
    return "<td class=\"n\" data-sort=\"" + std::to_string(v) + "\">" + html_escape(human_bytes(v)) + "</td>";
}
std::string cell_count(std::int64_t v) {
    return "<td class=\"n\" data-sort=\"" + std::to_string(v) + "\">" + num(v) + "</td>";
}

// Frame rows stop at this count. "(N more)" rows may still be added up to 50 beyond it.
constexpr std::size_t kTableRows = 300;

// The tree as table rows, heaviest child first, down to frames that hold at least 0.5% of one
// of the measures; the rest of a node's children are summed into one row.
std::string tree_table(const StackTree& t, const char* cls, const char* first_column) {
    std::string rows;
    std::size_t count = 0;
    const StackFigures& all = t.nodes[0].total;
    // A node counts as heavy if, for any measure with a positive whole, it holds at least 0.5% of
    // the whole (f×200 ≥ whole). For example, with 10,000 bytes in all, 50 bytes qualify.
    const auto heavy = [&](const StackFigures& f) {
        for (int m = 0; m < kStackMeasures; ++m) {
            const std::int64_t whole = measure(all, static_cast<StackMeasure>(m));
            if (whole > 0 && measure(f, static_cast<StackMeasure>(m)) * 200 >= whole) return true;
        }
        return false;
    };
    const auto row = [&](const std::string& frame, int depth, const StackFigures& f, bool rest) {
        // Indentation grows 14px per level: depth 1 is indented 10px, depth 3 is indented 38px.
        // data-depth records the level on the row.
        rows += "<tr data-depth=\"" + std::to_string(depth) + "\"><td class=\"code frame" + (rest ? " rest" : "") +
                "\" style=\"padding-left:" + std::to_string(10 + 14 * (depth - 1)) + "px\">" + frame + "</td>" +
                cell_bytes(f.bytes) + cell_count(f.allocations) + cell_bytes(f.leaked) + cell_bytes(f.peak) +
                "</tr>\n";
        ++count;
    };
    // A recursive lambda that takes itself as self. Children are ordered by (bytes, peak)
    // descending, and ties keep the tree's alphabetical order. Children that are light, or that
    // come once the row cap is reached, are summed into one "(N more)" row one level deeper. That
    // row is emitted only while fewer than kTableRows+50 rows exist.
    const auto walk = [&](const auto& self, std::size_t n) -> void {
        std::vector<std::size_t> kids = t.nodes[n].children;
        std::stable_sort(kids.begin(), kids.end(), [&](std::size_t a, std::size_t b) {
            return std::make_pair(t.nodes[a].total.bytes, t.nodes[a].total.peak) >
                   std::make_pair(t.nodes[b].total.bytes, t.nodes[b].total.peak);
        });
        StackFigures rest;
        std::size_t left_out = 0;
        for (const std::size_t k : kids) {
            if (count >= kTableRows || !heavy(t.nodes[k].total)) {
                rest.add(t.nodes[k].total);
                ++left_out;
                continue;
            }
            row(html_escape(cut_text(t.nodes[k].frame)), t.nodes[k].depth, t.nodes[k].total, false);
            self(self, k);
        }
        if (left_out && count < kTableRows + 50)
            row("(" + num(static_cast<std::int64_t>(left_out)) + " more)", t.nodes[n].depth + 1, rest, true);
    };
    // Starts at the root, which gets no row of its own. Its depth of 0 puts its "more" row at
    // depth 1.
    walk(walk, 0);
    return "<table class=\"stack-tree " + std::string(cls) + "\"><thead><tr><th>" + first_column +
           "</th><th class=\"n\">allocated</th><th class=\"n\">allocations</th><th class=\"n\">leaked</th>"
           "<th class=\"n\">live at the peak</th></tr></thead><tbody>\n" +
           rows + "</tbody></table>\n";
}

}  // namespace

// Builds both trees. Only the top-down tree feeds the flame graph's data; the top-down and
// bottom-up tables follow the graph. Returns "" when there are no stacks.
std::string stacks_html(const RunReport& r) {
    if (r.stacks.empty()) return "";
    const StackTree down = build_stack_tree(r.stacks, false);
    const StackTree up = build_stack_tree(r.stacks, true);
    std::map<std::string_view, std::size_t> names;
    std::string tree;
    page_node(tree, down, 0, names);
    // Inverts names: the indexes were given as 0, 1, 2… on insertion, so each slot is filled
    // exactly once.
    std::vector<std::string_view> by_index(names.size());
    for (const auto& [name, i] : names) by_index[i] = name;
    std::string list = "[";
    for (std::size_t i = 0; i < by_index.size(); ++i)
        list += (i ? "," : "") + json_string(cut_text(by_index[i]));
    list += "]";

    std::string h = "<h2>Call stacks <small class=\"meta\">" + num(static_cast<std::int64_t>(r.stacks.size())) +
                    " distinct stacks; click a frame to zoom into it, hover for its figures</small></h2>\n";
    h += "<div class=\"flame\" data-run=\"" + html_escape(cut_text(r.run_id)) + "\">\n<div class=\"tabs\">";
    // data-measure m is the index into the script's M array, so these titles must keep the
    // StackMeasure order.
    static const char* const titles[kStackMeasures] = {"Allocated bytes", "Allocations", "Leaked", "Live at the peak"};
    for (int m = 0; m < kStackMeasures; ++m)
        h += "<button type=\"button\" data-measure=\"" + std::to_string(m) + "\"" + (m == 0 ? " class=\"active\"" : "") +
             ">" + titles[m] + "</button>";
    h += "</div>\n<div class=\"flame-tools\"><input type=\"search\" class=\"flame-search\" placeholder=\"Search frames\" "
         "aria-label=\"Search frames\"> <button type=\"button\" class=\"flame-reset\">Reset zoom</button> "
         "<span class=\"flame-status\"></span></div>\n"
         "<div class=\"flame-box\"><svg class=\"flame-graph\" role=\"img\" aria-label=\"flame graph\"></svg>"
         "<div class=\"flame-tip\" hidden></div></div>\n"
         "<script type=\"application/json\" class=\"flame-data\">{\"names\":" +
         script_safe(list) + ",\"tree\":" + script_safe(tree) + "}</script>\n</div>\n";
    h += "<h3 class=\"stack-title\">Top-down <small class=\"meta\">callers above the functions they called; "
         "each row with everything below it</small></h3>\n";
    h += tree_table(down, "top-down", "frame");
    h += "<h3 class=\"stack-title\">Bottom-up <small class=\"meta\">the allocating frames, each above its "
         "callers</small></h3>\n";
    h += tree_table(up, "bottom-up", "frame");
    return h;
}

// Styles the flame section and the stack tables. These include the ancestor and match classes the
// script toggles and the rest class tree_table gives its summary rows.
const char* const stacks_style = R"(
.flame{background:var(--card);border:1px solid var(--line);border-radius:10px;padding:14px 16px;margin-bottom:16px}
.flame-tools{display:flex;gap:8px;align-items:center;margin:4px 0 8px;flex-wrap:wrap}
.flame-tools input{font:inherit;padding:3px 8px;border:1px solid var(--line);border-radius:6px;min-width:240px}
.flame-tools button{font:inherit;border:1px solid var(--line);background:#f0f3f7;border-radius:6px;padding:3px 10px;cursor:pointer}
.flame-status{color:var(--muted);font-size:12.5px}
.flame-box{position:relative}
svg.flame-graph{width:100%;display:block;font-family:ui-monospace,"DejaVu Sans Mono",monospace;font-size:11px}
svg.flame-graph g.frame{cursor:pointer}
svg.flame-graph rect{stroke:#fff;stroke-width:.5}
svg.flame-graph g.frame:hover rect{stroke:#1d2330;stroke-width:1}
svg.flame-graph g.ancestor rect{opacity:.45}
svg.flame-graph g.match rect{fill:#c04fd0}
svg.flame-graph text{fill:#1d2330;pointer-events:none}
.flame-tip{position:absolute;z-index:2;background:#1d2330;color:#fff;border-radius:6px;padding:6px 9px;font-size:12px;max-width:560px;pointer-events:none;word-break:break-word}
.flame-tip[hidden]{display:none}
.flame-empty{color:var(--muted)}
h3.stack-title{margin-top:18px}
table.stack-tree td.rest{color:var(--muted);font-style:italic}
)";

// For each .flame box, parses the embedded data and rebuilds the tree with parent links, then
// draws it as SVG rows ROW pixels high. The zoomed node spans the width W, which is fixed at load:
// at least 600, falling back to 1200. Each child is as wide as its share of its parent in the
// current measure; children narrower than 0.5px are skipped but still advance x. Ancestors of the
// zoom are drawn full width and faded. A search sums only matches that have no matching ancestor
// within the zoom, so nested matches are not counted twice. Colours come from a hash of the name,
// so a frame always gets the same colour.
const char* const stacks_script = R"(
(function(){
function bytes(v){var u=['B','KiB','MiB','GiB','TiB'],i=0,a=Math.abs(v);while(a>=1024&&i<4){a/=1024;i++;}
  return (v<0?'-':'')+(i?a.toFixed(1)+' '+u[i]:a+' B');}
function count(v){return String(v).replace(/\B(?=(\d{3})+(?!\d))/g,',');}
// per measure: its place in a node's figures, words, and how to write it
var M=[{at:1,word:'allocated',f:bytes},{at:2,word:'allocations',f:count},{at:3,word:'leaked',f:bytes},
       {at:5,word:'live at the peak',f:bytes}];
var ROW=18;
document.querySelectorAll('.flame').forEach(function(box){
  var data=JSON.parse(box.querySelector('.flame-data').textContent);
  function make(a,parent,depth){
    var n={name:a[0]<0?'all':data.names[a[0]],v:a.slice(1,7),parent:parent,depth:depth,kids:[]};
    (a[7]||[]).forEach(function(c){n.kids.push(make(c,n,depth+1));});
    return n;
  }
  var root=make(data.tree,null,0);
  var svg=box.querySelector('svg.flame-graph'),tip=box.querySelector('.flame-tip');
  var NS=svg.namespaceURI;
  var search=box.querySelector('.flame-search'),status=box.querySelector('.flame-status');
  var measure=0,zoom=root,W=Math.max(600,Math.round(svg.getBoundingClientRect().width)||1200);
  function val(n){return n.v[M[measure].at-1];}
  function hue(s){var h=0;for(var i=0;i<s.length;i++)h=(h*31+s.charCodeAt(i))>>>0;return h;}
  function colour(n){var h=hue(n.name);return 'hsl('+(10+h%45)+','+(70+h%20)+'%,'+(58+(h>>8)%14)+'%)';}
  function figures(n){
    var t=n.name+'\n';
    M.forEach(function(m,i){var w=root.v[m.at-1],x=n.v[m.at-1];
      t+=m.word+': '+m.f(x)+(w>0?' ('+(100*x/w).toFixed(1)+'%)':'')+'\n';});
    return t;
  }
  function frame(n,x,w,y,cls){
    var g=document.createElementNS(NS,'g');g.setAttribute('class','frame'+(cls?' '+cls:''));
    g.setAttribute('data-name',n.name);g.kelNode=n;
    var r=document.createElementNS(NS,'rect');
    r.setAttribute('x',x.toFixed(1));r.setAttribute('y',y);r.setAttribute('width',Math.max(w,.5).toFixed(1));
    r.setAttribute('height',ROW-1);r.setAttribute('fill',n===root?'#b8c3d1':colour(n));g.appendChild(r);
    var chars=Math.floor((w-6)/6.6);
    if(chars>=3){var t=document.createElementNS(NS,'text');t.setAttribute('x',(x+3).toFixed(1));t.setAttribute('y',y+12.5);
      t.textContent=n.name.length>chars?n.name.slice(0,chars-2)+'..':n.name;g.appendChild(t);}
    svg.appendChild(g);
  }
  function draw(){
    while(svg.firstChild)svg.removeChild(svg.firstChild);
    var chain=[],a=zoom.parent;while(a){chain.unshift(a);a=a.parent;}
    var whole=val(zoom),deepest=zoom.depth;
    chain.forEach(function(n){frame(n,0,W,n.depth*ROW,'ancestor');});
    if(whole>0){
      var lay=function(n,x,w){
        frame(n,x,w,n.depth*ROW,'');deepest=Math.max(deepest,n.depth);
        var at=x;n.kids.forEach(function(k){var kw=w*val(k)/val(n);if(kw>=.5)lay(k,at,kw);at+=w*val(k)/val(n);});
      };
      lay(zoom,0,W);
    }else{
      frame(zoom,0,W,zoom.depth*ROW,'');
    }
    var h=(deepest+1)*ROW+2;svg.setAttribute('viewBox','0 0 '+W+' '+h);svg.setAttribute('height',h);
    mark();
    if(whole<=0)status.textContent='nothing '+M[measure].word+' under this frame';
  }
  function mark(){
    var q=search.value.toLowerCase(),n=0,sum=0;
    svg.querySelectorAll('g.frame').forEach(function(g){
      var hit=q!==''&&g.kelNode!==root&&g.getAttribute('data-name').toLowerCase().indexOf(q)>=0;
      g.classList.toggle('match',hit);
      if(hit&&!g.classList.contains('ancestor')){
        ++n;var p=g.kelNode.parent,under=false;
        for(;p&&p!==zoom.parent;p=p.parent)if(p!==root&&p.name.toLowerCase().indexOf(q)>=0)under=true;
        if(!under)sum+=val(g.kelNode);
      }
    });
    var whole=val(zoom);
    status.textContent=q===''?(zoom===root?'':'zoomed into '+zoom.name):
      n+' matching frame'+(n===1?'':'s')+', '+M[measure].f(sum)+(whole>0?' ('+(100*sum/whole).toFixed(1)+'%)':'');
  }
  svg.addEventListener('click',function(e){
    var g=e.target.closest('g.frame');if(!g)return;
    zoom=g.kelNode;tip.hidden=true;draw();
  });
  svg.addEventListener('mousemove',function(e){
    var g=e.target.closest('g.frame');if(!g){tip.hidden=true;return;}
    tip.textContent=figures(g.kelNode);tip.style.whiteSpace='pre-line';tip.hidden=false;
    var b=box.querySelector('.flame-box').getBoundingClientRect();
    var x=e.clientX-b.left+12,y=e.clientY-b.top+14;
    tip.style.left=Math.min(x,Math.max(0,b.width-420))+'px';tip.style.top=y+'px';
  });
  svg.addEventListener('mouseleave',function(){tip.hidden=true;});
  search.addEventListener('input',mark);
  box.querySelector('.flame-reset').addEventListener('click',function(){zoom=root;draw();});
  box.querySelectorAll('.tabs button').forEach(function(b){
    b.addEventListener('click',function(){
      measure=+b.getAttribute('data-measure');
      box.querySelectorAll('.tabs button').forEach(function(o){o.classList.toggle('active',o===b);});
      draw();
    });
  });
  draw();
});
})();
)";

}  // namespace kel::db
