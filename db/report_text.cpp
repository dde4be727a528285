/*
 * Text helpers shared by the report writers, plus the plain-text and JSON reports built on them.
 * Texts from a trace go through utf8 first, which turns them into valid UTF-8. The escapers then
 * work on that text: visible, json_string and html_escape write control characters as escapes.
 * cut_text and one_line cut text by characters through cut_units. terminal_report walks a
 * RunReport section by section and lays out each one with table(). The JSON writer adds keys and
 * lists through the Json builder, whose stack of flags places the commas. Both writers take their
 * call-stack sections and stack locations from report_stacks.h.
 */
#include "db/report_text.h"

#include <algorithm>
#include <cstdio>

#include "db/report_stacks.h"

namespace kel::db {

// Reads one character at a time and copies it only when it is complete and is a valid sequence.
// Any other byte becomes U+FFFD and reading goes on at the next byte, so each bad byte costs one
// replacement. For example, "a\xC3" at the end of a text gives "a" followed by U+FFFD, because the
// two bytes that 0xC3 needs run past the end.
std::string utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const std::size_t n = s.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned c = p[i];
        // The length comes from the lead byte alone. A continuation byte (10xxxxxx) or a byte from
        // 0xF8 up gets length 0, which is invalid.
        std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
        // Rejects sequences cut short by the end of the text, the overlong two-byte leads 0xC0 and
        // 0xC1, and leads above 0xF4, which would encode values beyond U+10FFFF.
        bool ok = len > 0 && i + len <= n && !(len == 2 && c < 0xC2) && !(len == 4 && c > 0xF4);
        for (std::size_t k = 1; ok && k < len; ++k) ok = (p[i + k] & 0xC0) == 0x80;
        if (ok && len == 3) {
            const unsigned c1 = p[i + 1];
            // For E0, a second byte below A0 means an overlong form. For ED, a second byte from A0
            // up encodes a UTF-16 surrogate. Both are refused.
            ok = !(c == 0xE0 && c1 < 0xA0) && !(c == 0xED && c1 >= 0xA0);
        }
        if (ok && len == 4) {
            const unsigned c1 = p[i + 1];
            // For F0, a second byte below 90 is overlong. For F4, a second byte from 90 up goes
            // past U+10FFFF.
            ok = !(c == 0xF0 && c1 < 0x90) && !(c == 0xF4 && c1 >= 0x90);
        }
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            // These are the three bytes of U+FFFD. Only one input byte is consumed, so any bytes
            // that follow get their own check.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

namespace {

// Length of the control character at s[i] of valid UTF-8: 1 for C0 and DEL, 2 for C1, else 0.
std::size_t control_at(std::string_view s, std::size_t i) {
    // Only the first byte is tested, and the caller's text must already be valid UTF-8.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return 1;
    // In valid UTF-8, a C1 control (U+0080 to U+009F) is C2 followed by 80 to 9F. C2 followed by
    // A0 or more is an ordinary character such as U+00A0.
    if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return 2;
    return 0;
}

std::string escape_control(std::string_view s, std::size_t i, std::size_t len) {
    char buf[8];
    if (len == 1)
        std::snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned>(static_cast<unsigned char>(s[i])));
    else
        std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(s[i + 1])));
    return buf;
}

// Cuts valid UTF-8 made of units (a character, or one escape standing for one) to `width` units.
template <class Unit>
std::string cut_units(std::string_view u, std::size_t width, Unit unit) {
    // at_cut remembers where output stood before the last three places, so that "..." can take
    // their place if the text turns out too long.
    std::string out;
    std::size_t units = 0, at_cut = std::string::npos;
    for (std::size_t i = 0; i < u.size();) {
        // units counts the units already written. For width 5 and "abcdefg", at_cut is set after
        // "ab". The sixth unit pushes the count past 5, so the result is "ab...". A text of
        // exactly 5 units comes back whole. A width below 3 gives just "..." for any longer text.
        if (units == (width >= 3 ? width - 3 : 0) && at_cut == std::string::npos) at_cut = out.size();
        if (++units > width) {
            out.resize(at_cut);
            return out + "...";
        }
        // The callback appends one unit and returns how many input bytes it used, so a unit may
        // write more bytes than it reads.
        i += unit(u, i, out);
    }
    return out;
}

// Assumes a lead byte of valid UTF-8. The callers clamp the result to the bytes that are left.
std::size_t char_len(unsigned char c) { return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

}  // namespace

std::string held_text(std::string_view s, std::size_t most) {
    if (s.size() > most) {
        // When the text is too long, s[n] is the first byte that would be dropped. Moving back
        // past continuation bytes lands the cut on the start of a character. For example, with
        // most = 4 and "abc\xC3\xA9…", s[4] is A9, so the result is "abc". The bytes that are kept
        // are not checked.
        std::size_t n = most;
        while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
        s = s.substr(0, n);
    }
    return std::string(s);
}

// Each character counts once, however many bytes it has. Control characters count too, but stay as
// they are.
std::string cut_text(std::string_view s, std::size_t width) {
    return cut_units(utf8(s), width, [](std::string_view u, std::size_t i, std::string& out) {
        const std::size_t n = std::min(char_len(static_cast<unsigned char>(u[i])), u.size() - i);
        out.append(u.substr(i, n));
        return n;
    });
}

std::string visible(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size();) {
        if (const std::size_t n = control_at(s, i)) {
            out += escape_control(s, i, n);
            i += n;
        } else {
            out += s[i++];
        }
    }
    return out;
}

// JSON's own short escapes cover quote, backslash, newline, carriage return and tab. Every other
// control character, including DEL and C1, goes through the branch below.
std::string json_string(std::string_view s) {
    const std::string u = utf8(s);
    std::string out = "\"";
    for (std::size_t i = 0; i < u.size();) {
        const char ch = u[i];
        switch (ch) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            // Escaped, DEL and C1 too: valid JSON either way, but not raw on a terminal.
            if (const std::size_t n = control_at(u, i)) {
                char buf[8];
                // For C1, the escaped value is the second byte of the pair, as in escape_control.
                // The continue skips the single-byte step, since n bytes were just consumed.
                const auto c = static_cast<unsigned char>(n == 1 ? ch : u[i + 1]);
                std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
                out += buf;
                i += n;
                continue;
            }
            out += ch;
        }
        ++i;
    }
    return out + "\"";
}

// Quotes of both kinds are escaped, so the result can go inside an attribute as well as in element
// text.
std::string html_escape(std::string_view s) {
    std::string out;
    const std::string u = utf8(s);
    for (std::size_t i = 0; i < u.size();) {
        const char ch = u[i];
        switch (ch) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        // Newline and tab stay raw. Carriage return is not listed, so it falls through to the
        // control branch and is written as \x0d.
        case '\n': case '\t': out += ch; break;
        default:
            if (const std::size_t n = control_at(u, i)) {
                out += escape_control(u, i, n);
                i += n;
                continue;
            }
            out += ch;
        }
        ++i;
    }
    return out;
}

std::string one_line(std::string_view s, std::size_t width) {
    // Runs of newlines, carriage returns and tabs collapse into one blank, with no blank at the
    // start. A trailing break still leaves one blank, so "a\n" becomes "a ".
    std::string t;
    for (char c : s) {
        if (c == '\n' || c == '\r' || c == '\t') {
            if (!t.empty() && t.back() != ' ') t += ' ';
        } else {
            t += c;
        }
    }
    // An escape counts as one character: a cut never splits it, nor a character.
    return cut_units(utf8(t), width, [](std::string_view u, std::size_t i, std::string& out) {
        // An escape is one unit in cut_units, so the 4- or 6-byte escape is never cut in half.
        // width also counts what the terminal shows, not raw bytes.
        if (const std::size_t n = control_at(u, i)) {
            out += escape_control(u, i, n);
            return n;
        }
        const std::size_t n = std::min(char_len(static_cast<unsigned char>(u[i])), u.size() - i);
        out.append(u.substr(i, n));
        return n;
    });
}

std::vector<Site> top_sites(const std::vector<Site>& sites, SiteOrder order, int top) {
    std::vector<Site> v;
    // The temporary ordering keeps only sites with at least one temporary call. The other two
    // orderings keep every site.
    for (const auto& s : sites)
        if (order != SiteOrder::temporary || s.temp_calls > 0) v.push_back(s);
    const auto key = [order](const Site& s) {
        switch (order) {
        case SiteOrder::bytes: return std::make_pair(s.size, s.calls);
        case SiteOrder::calls: return std::make_pair(s.calls, s.size);
        case SiteOrder::temporary: break;
        }
        return std::make_pair(s.temp_calls, s.temp_size);
    };
    // Sorts largest first on a pair: the order's own figure, then a second figure to break ties.
    // The stable sort keeps the input order for exact ties.
    std::stable_sort(v.begin(), v.end(), [&](const Site& a, const Site& b) { return key(a) > key(b); });
    // Cut to the first top rows after sorting, so the rows kept are the largest.
    if (v.size() > static_cast<std::size_t>(top)) v.resize(static_cast<std::size_t>(top));
    return v;
}

namespace {
template <class T>
std::vector<T> top_by_memory(const std::vector<T>& all, int top, std::size_t& more) {
    // Entries with neither allocations nor live blocks are dropped before sorting. They do not
    // count towards more.
    std::vector<T> v;
    for (const auto& x : all)
        if (x.allocations > 0 || x.live_allocations > 0) v.push_back(x);
    std::stable_sort(v.begin(), v.end(), [](const T& a, const T& b) {
        return std::make_pair(a.size, a.live_size) > std::make_pair(b.size, b.live_size);
    });
    // more is how many rows were left out. For example, 12 entries with memory and top 10 leave
    // more at 2, and v keeps the largest 10 by (size, live_size).
    more = v.size() > static_cast<std::size_t>(top) ? v.size() - static_cast<std::size_t>(top) : 0;
    if (more) v.resize(static_cast<std::size_t>(top));
    return v;
}
}  // namespace

std::vector<MemoryId> top_ids(const std::vector<MemoryId>& ids, int top, std::size_t& more) {
    return top_by_memory(ids, top, more);
}

std::vector<Session> top_sessions(const std::vector<Session>& s, int top, std::size_t& more) {
    return top_by_memory(s, top, more);
}

namespace {

std::string num(i64 v) {
    std::string s = std::to_string(v < 0 ? -v : v);
    // Commas go in from the right every three digits. Working leftwards keeps the earlier
    // positions valid. For example, 1234567 becomes "1234,567" and then "1,234,567". The sign is
    // added back afterwards.
    for (int i = static_cast<int>(s.size()) - 3; i > 0; i -= 3) s.insert(static_cast<std::size_t>(i), ",");
    return (v < 0 ? "-" : "") + s;
}

std::size_t width_of(const std::string& s) {
    std::size_t n = 0;
    // Counts every byte that is not a continuation byte, which is the character count of valid
    // UTF-8. Column widths therefore line up by characters, not bytes.
    for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    return n;
}

// Columns are left-aligned text unless their header starts with '>' (right-aligned numbers).
std::string table(std::vector<std::string> header, const std::vector<std::vector<std::string>>& rows,
                  const std::string& indent = "  ") {
    // The '>' is removed from the header before the widths are measured, so it neither shows nor
    // widens the column.
    std::vector<bool> right(header.size());
    for (std::size_t c = 0; c < header.size(); ++c)
        if (!header[c].empty() && header[c][0] == '>') {
            right[c] = true;
            header[c].erase(0, 1);
        }
    std::vector<std::size_t> w(header.size());
    for (std::size_t c = 0; c < header.size(); ++c) w[c] = width_of(header[c]);
    // Each width is the widest of the header and every cell in that column. A row with fewer cells
    // leaves its missing columns alone.
    for (const auto& r : rows)
        for (std::size_t c = 0; c < r.size() && c < w.size(); ++c) w[c] = std::max(w[c], width_of(r[c]));
    std::string out;
    const auto line = [&](const std::vector<std::string>& r) {
        std::string l = indent;
        for (std::size_t c = 0; c < r.size(); ++c) {
            // w[c] is never below the cell's own width, so the pad length cannot go negative.
            const std::string pad(w[c] - width_of(r[c]), ' ');
            // A right-aligned cell is padded on its left. For example, in a ">bytes" column that
            // also holds "1,000", the cell "5" prints as four blanks then "5". Left-aligned cells
            // are padded only when a column follows them.
            l += right[c] ? pad + r[c] : r[c] + (c + 1 < r.size() ? pad : "");
            if (c + 1 < r.size()) l += "  ";
        }
        while (!l.empty() && l.back() == ' ') l.pop_back();
        // Trailing blanks are stripped first, so a short last column leaves none at the end of the
        // line.
        out += l + "\n";
    };
    line(header);
    for (const auto& r : rows) line(r);
    return out;
}

// A text the trace may not have recorded: empty is said to be unknown, not shown as a name.
std::string known(const std::string& s, std::size_t width) { return s.empty() ? "unknown" : one_line(s, width); }

// The end of a trace cut off: its last time stamp, if it had any.
std::string last_time(const std::string& s) {
    return "(cut off" + (s.empty() ? std::string() : " after " + one_line(s, 30)) + ")";
}

std::string bytes_pair(i64 size, i64 tot_size) {
    return human_bytes(size) + " (" + human_bytes(tot_size) + " booked)";
}

}  // namespace

// The sections always come out in the same order: run, trace sets, totals, peak, leaks, sites,
// stacks, statements, memory ids, colours and sessions. Most cells are cut with one_line, so a
// wide trace text cannot stretch a table.
std::string terminal_report(const RunReport& r, int top) {
    std::string o;
    const auto heading = [&](const std::string& h) { o += "\n" + h + "\n"; };
    o += "Run " + one_line(r.run_id, 60) + ": " + known(r.program, 60);
    if (!r.description.empty()) o += " \"" + one_line(r.description, 60) + "\"";
    o += "\n  user " + known(r.user, 40) + " on " + known(r.host, 40) + ", " + known(r.start, 30) + " to " +
         (r.ended ? known(r.end, 30) : last_time(r.end)) + "\n  " +
         num(static_cast<i64>(r.trace_sets.size())) + " trace set" + (r.trace_sets.size() == 1 ? "" : "s") +
         ", " + num(r.memory_records) + " memory records\n";
    // A cut-off run also says why it stopped, in a longer cut than the header fields get.
    if (!r.ended) o += "  CUT OFF: " + one_line(r.cut_off, 200) + "\n";
    std::vector<std::vector<std::string>> rows;
    for (const auto& t : r.trace_sets)
        rows.push_back({std::to_string(t.pid), known(t.start, 30), t.ended ? known(t.end, 30) : last_time(t.end),
                        num(t.memory_records), human_bytes(t.peak_size), human_bytes(t.live_at_end.size)});
    o += table({"trace set", "start", "end", ">memory records", ">peak", ">live at end"}, rows, "    ");

    heading("Totals");
    o += "  allocations  " + num(r.allocated.count) + ", " + bytes_pair(r.allocated.size, r.allocated.tot_size) +
         "\n    with free     " + num(r.allocated_with_free.count) + ", " + human_bytes(r.allocated_with_free.size) +
         "\n    without free  " + num(r.allocated_without_free.count) + ", " +
         human_bytes(r.allocated_without_free.size) + "\n  frees        " + num(r.freed.count) + ", " +
         human_bytes(r.freed.size) +
         (r.illegal_frees ? " (and " + num(r.illegal_frees) + " of unknown addresses)" : std::string()) +
         "\n  reallocs in place " + num(r.reallocs) + ", memory ids freed or reset " + num(r.id_releases) + "\n";

    heading("Peak");
    // This line shows only when the run has no peak at all. Trace sets without one are skipped in
    // the loop below.
    if (!r.has_peak) {
        o += "  no memory records\n";
    }
    for (const auto& t : r.trace_sets) {
        if (!t.has_peak) continue;
        o += "  " + bytes_pair(t.peak_size, t.peak_tot_size) + " in use at " + known(t.peak_time, 30) + " (trace set " +
             std::to_string(t.pid) + ", memory record " + num(t.peak_rec) + ")\n";
        // Only the location table passes its names through shown_location. Memory ids and colours
        // are shown as stored.
        const auto live = [&](const char* what, const std::vector<Named>& v, bool locations = false) {
            if (v.empty()) return;
            std::vector<std::vector<std::string>> rs;
            for (const auto& n : v)
                rs.push_back({one_line(locations ? shown_location(n.name) : n.name, 60), one_line(n.detail, 40), num(n.bytes.count),
                              human_bytes(n.bytes.size)});
            o += table({what, "", ">blocks", ">bytes"}, rs, "    ");
        };
        live("memory id", t.peak_by_malid);
        live("colour", t.peak_by_color);
        live("location", t.peak_by_location, true);
    }

    heading(r.ended ? "Leaks (live at the end of the trace)" : "Live at the end (trace cut off)");
    if (!r.ended) o += "  the trace did not run to its end: some of this may still have been in use\n";
    o += "  " + bytes_pair(r.live_at_end.size, r.live_at_end.tot_size) + " in " + num(r.live_at_end.count) +
         " block" + (r.live_at_end.count == 1 ? "" : "s") + " " + kLeakWords + "\n";
    if (r.scanned) {
        // The not-scanned row appears only when it holds blocks. The other reach kinds are listed
        // even when they are zero.
        std::vector<std::vector<std::string>> kinds;
        for (int k = 0; k < kReachKinds; ++k)
            if (k != kNotScanned || r.reach[k].count)
                kinds.push_back({std::string(kReachWords[k]) + ":", human_bytes(r.reach[k].size),
                                 "in " + num(r.reach[k].count) + (r.reach[k].count == 1 ? " block" : " blocks"),
                                 kReachMeaning[k]});
        o += table({"", ">", "", ""}, kinds, "    ");
    }
    rows.clear();
    // Which process a leak belongs to: its trace set when the run has several, its session when
    // the trace names one.
    const bool sets = r.trace_sets.size() > 1;
    // The optional columns depend on the whole leak list, not on each row, so every row has the
    // same cells.
    const bool sessions = std::any_of(r.top_leaks_detail.begin(), r.top_leaks_detail.end(),
                                      [](const Leak& l) { return !l.session.empty(); });
    for (const auto& n : r.top_leaks_detail) {
        std::vector<std::string> row;
        // The optional cells must go in the same order as the header columns pushed below, or the
        // cells would sit under the wrong headings.
        if (r.scanned) row.push_back(kReachWords[n.reach]);
        if (sets) row.push_back(std::to_string(n.trace_pid));
        if (sessions) row.push_back(one_line(n.session, 30));
        for (auto&& c : {one_line(shown_location(n.location), 50), one_line(n.what, 50), num(n.bytes.count), human_bytes(n.bytes.size)})
            row.push_back(c);
        rows.push_back(std::move(row));
    }
    std::vector<std::string> header;
    if (r.scanned) header.push_back("reach");
    if (sets) header.push_back("trace set");
    if (sessions) header.push_back("session");
    for (const char* c : {"location", "memory id, colour", ">blocks", ">bytes"}) header.push_back(c);
    // When there are no leak rows, no table is written, not even a header.
    if (!rows.empty()) o += table(header, rows);

    // Each site section shows at most top rows from top_sites, or "none". The temporary section
    // can be empty even when the other two are not.
    const auto sites = [&](const char* title, SiteOrder order) {
        heading(title);
        std::vector<std::vector<std::string>> rs;
        for (const auto& s : top_sites(r.sites, order, top))
            rs.push_back({one_line(shown_location(s.location), 60), num(s.calls), human_bytes(s.size), num(s.temp_calls),
                          human_bytes(s.temp_size)});
        if (rs.empty())
            o += "  none\n";
        else
            o += table({"location", ">calls", ">bytes", ">temporary", ">temp. bytes"}, rs);
    };
    sites("Top allocation sites by bytes", SiteOrder::bytes);
    sites("Top allocation sites by calls", SiteOrder::calls);
    sites("Top allocation sites by temporary allocations (freed within 1000 memory records)",
          SiteOrder::temporary);
    o += stacks_text(r, top);  // nothing without call stacks

    heading("SQL statements (memory allocated while they ran)");
    rows.clear();
    // The statements are shown in the order they are stored, only the first top of them. The count
    // of the rest follows.
    for (std::size_t i = 0; i < r.statements.size() && i < static_cast<std::size_t>(top); ++i) {
        const auto& s = r.statements[i];
        rows.push_back({one_line(s.text, 70), num(s.operations), num(s.allocations), human_bytes(s.size)});
    }
    if (rows.empty())
        o += "  none\n";
    else
        o += table({"statement", ">operations", ">allocations", ">bytes"}, rows);
    // The remainder is the full count minus top, so every statement not shown is counted.
    if (r.statements.size() > static_cast<std::size_t>(top))
        o += "  (" + num(static_cast<i64>(r.statements.size()) - top) + " more)\n";

    // more is reset by each top_ids or top_sessions call below, so each "more" line counts only
    // its own section.
    std::size_t more = 0;
    heading("Memory ids");
    rows.clear();
    for (const auto& m : top_ids(r.ids, top, more))
        rows.push_back({std::to_string(m.trace_pid), std::to_string(m.malid), one_line(m.name, 50),
                        one_line(m.category, 12), num(m.allocations), human_bytes(m.size), human_bytes(m.live_size)});
    if (rows.empty())
        o += "  none\n";
    else
    o += table({">trace set", ">id", "description", "category", ">allocations", ">bytes", ">live at end"}, rows);
    if (more) o += "  (" + num(static_cast<i64>(more)) + " more)\n";

    heading("Colours");
    rows.clear();
    for (const auto& m : top_ids(r.colors, top, more))
        rows.push_back({std::to_string(m.trace_pid), std::to_string(m.malid), std::to_string(m.color),
                        one_line(m.name, 30), one_line(m.category, 40), num(m.allocations), human_bytes(m.size),
                        human_bytes(m.live_size)});
    if (rows.empty())
        o += "  none\n";
    else
    o += table({">trace set", ">id", ">colour", "name", "memory id", ">allocations", ">bytes", ">live at end"},
                   rows);
    if (more) o += "  (" + num(static_cast<i64>(more)) + " more)\n";

    heading("Sessions (3GL processes)");
    rows.clear();
    for (const auto& s : top_sessions(r.sessions, top, more))
        rows.push_back({std::to_string(s.trace_pid), std::to_string(s.pid), one_line(s.name, 40), known(s.start, 30), known(s.end, 30),
                        num(s.allocations), human_bytes(s.size), human_bytes(s.live_size)});
    if (rows.empty())
        o += "  none\n";
    else
    o += table({">trace set", ">pid", "session", "start", "end", ">allocations", ">bytes", ">live at end"}, rows);
    if (more) o += "  (" + num(static_cast<i64>(more)) + " more)\n";
    return o;
}

namespace {

// Builds JSON by appending to out. first holds one flag per open level, and each flag records
// whether that level still has no element, which decides whether sep writes a comma. For example,
// kv("a",1) then kv("b",2) inside an object gives {"a":1,"b":2}.
struct Json {
    std::string out;
    // The starting flag stands for the top level, so the first value written needs no comma.
    std::vector<bool> first{true};
    void sep() {
        if (!first.back()) out += ",";
        first.back() = false;
    }
    // Pushes a level that end_value removes again. Each key must be followed by exactly one value
    // and then end_value, or the levels go out of step.
    void key(const char* k) {
        sep();
        out += json_string(k) + ":";
        first.push_back(true);
    }
    void end_value() { first.pop_back(); }
    void kv(const char* k, i64 v) {
        key(k);
        out += std::to_string(v);
        end_value();
    }
    void kv(const char* k, const std::string& v) {
        key(k);
        // String values are cut to kTextLimit characters before escaping, so one huge field cannot
        // swell the report.
        out += json_string(cut_text(v));
        end_value();
    }
    void kb(const char* k, bool v) {
        key(k);
        out += v ? "true" : "false";
        end_value();
    }
    void open(char c) {
        out += c;
        first.push_back(true);
    }
    void close(char c) {
        out += c;
        first.pop_back();
    }
    void item() { sep(); }
    template <class F>
    void list(const char* k, std::size_t n, F each) {
        // Writes an array of objects. Each element comes from each(i) between its own braces. When
        // n is zero, the result is an empty array.
        key(k);
        open('[');
        for (std::size_t i = 0; i < n; ++i) {
            item();
            open('{');
            each(i);
            close('}');
        }
        close(']');
        end_value();
    }
};

// Only the site lists are cut to top here. Statements, memory ids, colours, sessions and all named
// lists are written whole. Locations keep their held text instead of shown_location.
void json_run(Json& j, const RunReport& r, int top) {
    j.kv("run", r.run_id);
    j.kv("program", r.program);
    j.kv("description", r.description);
    j.kv("user", r.user);
    j.kv("host", r.host);
    j.kv("start", r.start);
    j.kv("end", r.end);
    j.kb("ended_normally", r.ended);
    // The reason key is present only for a run that did not end normally, just as for each trace
    // set.
    if (!r.ended) j.kv("reason", r.cut_off);
    j.kv("records", r.memory_records);
    j.list("trace_sets", r.trace_sets.size(), [&](std::size_t i) {
        const auto& t = r.trace_sets[i];
        j.kv("pid", t.pid);
        j.kv("start", t.start);
        j.kv("end", t.end);
        j.kb("ended_normally", t.ended);
        if (!t.ended) j.kv("reason", t.cut_off);
        j.kv("records", t.memory_records);
        j.kv("peak_bytes", t.peak_size);
        j.kv("peak_tot_bytes", t.peak_tot_size);
        j.kv("peak_time", t.peak_time);
        j.kv("peak_record", t.peak_rec);
        j.kv("live_bytes", t.live_at_end.size);
        j.kv("live_blocks", t.live_at_end.count);
        const auto named = [&](const char* k, const std::vector<Named>& v) {
            j.list(k, v.size(), [&](std::size_t n) {
                j.kv("name", v[n].name);
                j.kv("description", v[n].detail);
                j.kv("bytes", v[n].bytes.size);
                j.kv("blocks", v[n].bytes.count);
            });
        };
        named("peak_by_memory_id", t.peak_by_malid);
        named("peak_by_colour", t.peak_by_color);
        named("peak_by_location", t.peak_by_location);
    });
    j.kv("allocations", r.allocated.count);
    j.kv("allocated_bytes", r.allocated.size);
    j.kv("allocated_tot_bytes", r.allocated.tot_size);
    j.kv("allocations_with_free", r.allocated_with_free.count);
    j.kv("allocations_without_free", r.allocated_without_free.count);
    j.kv("frees", r.freed.count);
    j.kv("freed_bytes", r.freed.size);
    j.kv("illegal_frees", r.illegal_frees);
    j.kv("reallocs", r.reallocs);
    j.kv("memory_id_releases", r.id_releases);
    j.kv("peak_bytes", r.peak_size);
    j.kv("peak_tot_bytes", r.peak_tot_size);
    j.kv("peak_time", r.peak_time);
    j.kv("peak_trace_set", r.peak_pid);
    j.kv("peak_record", r.peak_rec);
    j.kv("leaked_bytes", r.live_at_end.size);
    j.kv("leaked_tot_bytes", r.live_at_end.tot_size);
    j.kv("leaked_blocks", r.live_at_end.count);
    j.list("top_leaks", r.top_leaks.size(), [&](std::size_t i) {
        j.kv("location", r.top_leaks[i].name);
        j.kv("bytes", r.top_leaks[i].bytes.size);
        j.kv("tot_bytes", r.top_leaks[i].bytes.tot_size);
        j.kv("blocks", r.top_leaks[i].bytes.count);
    });
    // Unlike the terminal report, this list always has all kReachKinds entries, zero counts
    // included.
    if (r.scanned)
        j.list("leaks_by_reach", kReachKinds, [&](std::size_t k) {
            j.kv("reach", kReachKeys[k]);
            j.kv("bytes", r.reach[k].size);
            j.kv("tot_bytes", r.reach[k].tot_size);
            j.kv("blocks", r.reach[k].count);
        });
    j.list("top_leaks_by_memory_id", r.top_leaks_detail.size(), [&](std::size_t i) {
        if (r.scanned) j.kv("reach", kReachKeys[r.top_leaks_detail[i].reach]);
        j.kv("location", r.top_leaks_detail[i].location);
        j.kv("memory_id_colour", r.top_leaks_detail[i].what);
        j.kv("trace_set", r.top_leaks_detail[i].trace_pid);
        j.kv("session", r.top_leaks_detail[i].session);
        j.kv("bytes", r.top_leaks_detail[i].bytes.size);
        j.kv("blocks", r.top_leaks_detail[i].bytes.count);
    });
    const auto sites = [&](const char* k, SiteOrder order) {
        const auto v = top_sites(r.sites, order, top);
        j.list(k, v.size(), [&](std::size_t i) {
            j.kv("location", v[i].location);
            j.kv("calls", v[i].calls);
            j.kv("bytes", v[i].size);
            j.kv("tot_bytes", v[i].tot_size);
            j.kv("temporary_calls", v[i].temp_calls);
            j.kv("temporary_bytes", v[i].temp_size);
        });
    };
    sites("sites_by_bytes", SiteOrder::bytes);
    sites("sites_by_calls", SiteOrder::calls);
    sites("sites_by_temporary", SiteOrder::temporary);
    j.list("statements", r.statements.size(), [&](std::size_t i) {
        const auto& s = r.statements[i];
        j.kv("text", s.text);
        j.kv("operations", s.operations);
        j.kv("allocations", s.allocations);
        j.kv("bytes", s.size);
        j.kv("tot_bytes", s.tot_size);
    });
    const auto ids = [&](const char* k, const std::vector<MemoryId>& v) {
        j.list(k, v.size(), [&](std::size_t i) {
            j.kv("trace_set", v[i].trace_pid);
            j.kv("memory_id", v[i].malid);
            // Colours carry a colour of 0 or more. Plain memory ids are written without the field,
            // and the key of the category text changes to match.
            if (v[i].color >= 0) j.kv("colour", v[i].color);
            j.kv("description", v[i].name);
            j.kv(v[i].color >= 0 ? "memory_id_description" : "category", v[i].category);
            j.kv("allocations", v[i].allocations);
            j.kv("bytes", v[i].size);
            j.kv("live_blocks", v[i].live_allocations);
            j.kv("live_bytes", v[i].live_size);
        });
    };
    ids("memory_ids", r.ids);
    ids("colours", r.colors);
    j.list("sessions", r.sessions.size(), [&](std::size_t i) {
        const auto& s = r.sessions[i];
        j.kv("trace_set", s.trace_pid);
        j.kv("pid", s.pid);
        j.kv("name", s.name);
        j.kv("start", s.start);
        j.kv("end", s.end);
        j.kv("allocations", s.allocations);
        j.kv("bytes", s.size);
        j.kv("live_blocks", s.live_allocations);
        j.kv("live_bytes", s.live_size);
    });
    // stacks_json already returns a complete JSON value, so it is appended raw between key and
    // end_value. The key is left out when the run has no stacks.
    if (!r.stacks.empty()) {
        j.key("stack_tree");
        j.out += stacks_json(r);
        j.end_value();
    }
}

}  // namespace

// The whole output is one object, {"runs":[...]}, with one object per run in the given order, plus
// a final newline. An empty list of runs gives "runs":[].
std::string json_report(const std::vector<RunReport>& runs, int top) {
    Json j;
    j.open('{');
    j.key("runs");
    j.open('[');
    for (const auto& r : runs) {
        j.item();
        j.open('{');
        json_run(j, r, top);
        j.close('}');
    }
    j.close(']');
    j.end_value();
    j.close('}');
    return j.out + "\n";
}

}  // namespace kel::db
