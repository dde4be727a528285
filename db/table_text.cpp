/*
 * Formats a ResultSet as text in two ways. aligned_table sizes each column to its header and its
 * cleaned cells, right-aligns a column when every non-empty cell is a plain number, and prints the
 * header, a dash rule, the rows and a row count. csv_table writes header and rows comma-separated,
 * quoting only fields that need it.
 */
#include "db/table_text.h"

#include <algorithm>

#include "db/report_text.h"

namespace kel::db {
namespace {

// Accepts an optional leading minus, then digits with at most one dot, e.g. "-12.5". It rejects
// "-", "+1", "1e3" and "1.2.3".
bool numeric(const std::string& s) {
    if (s.empty()) return false;
    std::size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    bool dot = false;
    for (; i < s.size(); ++i) {
        if (s[i] == '.' && !dot) {
            dot = true;
            continue;
        }
        if (s[i] < '0' || s[i] > '9') return false;
    }
    return true;
}

// Line breaks and tabs inside a cell would break the alignment; other control characters are
// made visible, so that a text from a trace cannot drive the terminal.
std::string cell(const std::string& s) {
    std::string out = s;
    for (char& c : out)
        if (c == '\n' || c == '\r' || c == '\t') c = ' ';
    return visible(utf8(out));
}

// width must be at least s.size(); a smaller width would wrap the unsigned subtraction into a huge
// append. aligned_table makes every width the largest size it prints.
void pad(std::string& out, const std::string& s, std::size_t width, bool right) {
    if (right) out.append(width - s.size(), ' ');
    out += s;
    if (!right) out.append(width - s.size(), ' ');
}

}  // namespace

std::string aligned_table(const ResultSet& r) {
    const std::size_t n = r.columns.size();
    std::vector<std::size_t> width(n);
    // A column stays right-aligned only while each non-empty cell is numeric; a column whose cells
    // are all empty is left-aligned.
    std::vector<bool> right(n, true);
    for (std::size_t c = 0; c < n; ++c) {
        width[c] = r.columns[c].size();
        bool any = false;
        for (const auto& row : r.rows) {
            // Widths are measured on the cleaned cell, the same text that is printed, and count
            // bytes.
            width[c] = std::max(width[c], cell(row[c]).size());
            if (!row[c].empty()) any = true;
            if (!row[c].empty() && !numeric(row[c])) right[c] = false;
        }
        if (!any) right[c] = false;
    }
    std::string out;
    const auto line = [&](const std::vector<std::string>& values) {
        std::string l;
        for (std::size_t c = 0; c < n; ++c) {
            if (c) l += "  ";
            pad(l, values[c], width[c], right[c]);
        }
        while (!l.empty() && l.back() == ' ') l.pop_back();
        out += l + "\n";
    };
    line(r.columns);
    std::vector<std::string> rule;
    for (std::size_t c = 0; c < n; ++c) rule.emplace_back(width[c], '-');
    line(rule);
    for (const auto& row : r.rows) {
        std::vector<std::string> cells;
        for (const auto& v : row) cells.push_back(cell(v));
        line(cells);
    }
    out += "(" + std::to_string(r.rows.size()) + (r.rows.size() == 1 ? " row)\n" : " rows)\n");
    return out;
}

std::string csv_table(const ResultSet& r) {
    std::string out;
    const auto line = [&](const std::vector<std::string>& values) {
        for (std::size_t c = 0; c < values.size(); ++c) {
            if (c) out += ',';
            const std::string& v = values[c];
            // A field containing a comma, quote, CR or LF is quoted with inner quotes doubled, so
            // a"b becomes "a""b"; cells are not cleaned as in the aligned table.
            if (v.find_first_of(",\"\n\r") == std::string::npos) {
                out += v;
                continue;
            }
            out += '"';
            for (char ch : v) {
                if (ch == '"') out += '"';
                out += ch;
            }
            out += '"';
        }
        out += "\n";
    };
    line(r.columns);
    for (const auto& row : r.rows) line(row);
    return out;
}

}  // namespace kel::db
