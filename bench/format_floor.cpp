// The least a replay's output can cost: takes the CSV files and the import script of a finished
// `kel -R` run, splits them into rows and their columns by the schema (numbers that print back
// as they read become integer cells, anything else a text cell; labels are left to the writer),
// and hands them again as typed rows to the CSV sink, the one the replay uses, writing into
// another directory. Only the writing is timed, user and system time apart. Input is taken a
// slice of rows at a time, so memory stays small for long runs.
//   format_floor <run directory> <run id> <output directory> [separator [object/function
//   separator], default ';' and the separator]
// Prints "format floor: <user> s user <sys> s sys <rows> rows <numbers> numbers <texts> texts".
// The output files have the run's names; compare them byte for byte with the originals.
#include <sys/resource.h>

#include <charconv>
#include <cstring>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "output/csv.h"
#include "output/csv_sink.h"
#include "rows/schema.h"
#include "rows/sink.h"
#include "tracefmt/settings.h"

namespace {

namespace fs = std::filesystem;

// True when s prints back as exactly itself from an integer: no sign on zero, no plus, no
// leading zeros.
bool parse_number(std::string_view s, kel::rows::Cell& cell) {
    if (s.empty() || s.size() > 20) return false;
    const bool negative = s[0] == '-';
    const std::string_view digits = negative ? s.substr(1) : s;
    if (digits.empty() || (digits[0] == '0' && (digits.size() > 1 || negative))) return false;
    for (char c : digits)
        if (c < '0' || c > '9') return false;
    if (negative) {
        std::int64_t v = 0;
        const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
        cell = v;
    } else {
        std::uint64_t v = 0;
        const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
        cell = v;
    }
    return true;
}

struct Totals {
    double user = 0, sys = 0;
    std::uint64_t rows = 0, numbers = 0, texts = 0;
};

struct Usage {
    double user, sys;
    static Usage now() {
        rusage u{};
        getrusage(RUSAGE_SELF, &u);
        return {static_cast<double>(u.ru_utime.tv_sec) + static_cast<double>(u.ru_utime.tv_usec) / 1e6,
                static_cast<double>(u.ru_stime.tv_sec) + static_cast<double>(u.ru_stime.tv_usec) / 1e6};
    }
};

// Rows of one slice as cells, with the trace pid of each.
struct Row {
    std::size_t end;  // one past its last cell
    std::int32_t trace_pid;
};
struct Slice {
    std::vector<kel::rows::Cell> cells;
    std::vector<Row> rows;
};

// What the columns of one table are, field by field of its CSV rows.
struct Layout {
    const kel::rows::Table* table;
    std::vector<kel::rows::Kind> kinds;  // every column, labels included
};

// Splits one row (without its line feed, or its "<<>>" line end) into cells.
void parse_row(std::string_view line, const Layout& layout, char sd, char sf, Slice& s) {
    const std::size_t columns = layout.kinds.size();
    std::size_t from = 0, column = 0, stored = 0;
    std::int32_t pid = 0;
    const bool joined = sd != sf;
    while (column < columns && from <= line.size()) {
        const kel::rows::Kind kind = layout.kinds[column];
        const bool last = column + 1 == columns;
        std::size_t sep = line.find(sd, from);
        if (sep == std::string_view::npos || (last && layout.table->free_text_last)) sep = line.size();
        const std::string_view piece = line.substr(from, sep - from);
        from = sep + 1;
        if (kind == kel::rows::Kind::label) {
            ++column;
            continue;
        }
        std::string_view first = piece, second;
        const bool pair = kind == kel::rows::Kind::pair_first && joined;
        if (pair) {
            const std::size_t at = piece.find(sf);
            first = piece.substr(0, at);
            second = at == std::string_view::npos ? std::string_view() : piece.substr(at + 1);
        }
        for (std::string_view v : {first, second}) {
            kel::rows::Cell cell;
            if (!parse_number(v, cell)) cell = v;
            if (stored == 1) pid = static_cast<std::int32_t>(cell.as_signed());
            if (stored++ >= kel::rows::kLeadColumns) s.cells.push_back(cell);
            if (!pair) break;
        }
        column += pair ? 2 : 1;
    }
    s.rows.push_back({s.cells.size(), pid});
}

// Rows end at a line feed, or at "<<>>" and a line feed in the multi-line tables, where a row
// with nothing before its terminator is an empty group.
void parse(std::string_view text, const Layout& layout, char sd, char sf, Slice& s) {
    s.cells.clear();
    s.rows.clear();
    const bool multi = layout.table->multi_line;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t eol = multi ? text.find("<<>>\n", at) : text.find('\n', at);
        const std::size_t end = eol == std::string_view::npos ? text.size() : eol;
        const std::string_view row = text.substr(at, end - at);
        if (multi && row.empty())
            s.rows.push_back({s.cells.size(), s.rows.empty() ? 0 : s.rows.back().trace_pid});
        else
            parse_row(row, layout, sd, sf, s);
        at = end + (multi ? 5 : 1);
    }
}

// The rows through the sink; a new trace pid begins a new run.
[[gnu::noinline]] void write(const Slice& s, kel::rows::TableId table, kel::CsvSink& sink,
                             const std::string& runid, std::int32_t& pid, Totals& t) {
    std::size_t first = 0;
    for (const Row& r : s.rows) {
        if (r.trace_pid != pid && r.end > first) {
            pid = r.trace_pid;
            sink.begin_run({runid, pid});
        }
        const std::span<const kel::rows::Cell> cells(s.cells.data() + first, r.end - first);
        sink.row(table, cells);
        for (const auto& c : cells) (c.is_integer() ? t.numbers : t.texts) += 1;
        first = r.end;
    }
    t.rows += s.rows.size();
}

// "kel.<run id>.<category>.<part>.csv"
bool split_name(const std::string& name, const std::string& runid, std::string& category,
                int& part) {
    const std::string head = "kel." + runid + ".";
    if (name.rfind(head, 0) != 0 || name.size() < head.size() + 4) return false;
    const std::string rest = name.substr(head.size(), name.size() - head.size() - 4);
    const auto dot = rest.rfind('.');
    if (dot == std::string::npos) return false;
    category = rest.substr(0, dot);
    part = std::stoi(rest.substr(dot + 1));
    return name.substr(name.size() - 4) == ".csv";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4 || argc > 6) {
        std::fprintf(stderr, "usage: format_floor <run directory> <run id> <output directory> [separator [object/function separator]]\n");
        return 2;
    }
    const fs::path in_dir = argv[1];
    const std::string runid = argv[2];
    const std::string out_dir = argv[3];
    if (argc >= 5) kel::field_separator = kel::objfun_separator = argv[4][0];
    if (argc == 6) kel::objfun_separator = argv[5][0];
    fs::create_directories(out_dir);

    // The script's file lines say in which order the run created its parts, and the version.
    std::ifstream sql(in_dir / ("kel." + runid + ".sql"));
    if (!sql) {
        std::fprintf(stderr, "format_floor: no import script for run %s in %s\n", runid.c_str(),
                     argv[1]);
        return 1;
    }
    std::vector<std::string> order;
    int version = 1;
    for (std::string line; std::getline(sql, line);) {
        if (line.rfind("execute ", 0) != 0) continue;
        // execute ..., '<run>', '<category><version>', '<category>', '<part>'...
        std::vector<std::string> quoted;
        for (std::size_t at = 0; (at = line.find('\'', at)) != std::string::npos;) {
            const std::size_t end = line.find('\'', at + 1);
            quoted.push_back(line.substr(at + 1, end - at - 1));
            at = end + 1;
        }
        if (quoted.size() < 4) continue;
        version = std::stoi(quoted[1].substr(quoted[2].size()));
        order.push_back("kel." + runid + "." + quoted[2] + "." + quoted[3] + ".csv");
    }

    // Progress lines of csv_file are not part of the measured output.
    std::ostringstream discard;
    std::streambuf* const cout_buf = std::cout.rdbuf(discard.rdbuf());
    Totals t;
    const Usage start_script = Usage::now();
    kel::sql_script script;
    script.open(out_dir, runid, version, true);
    const Usage end_script = Usage::now();
    t.user += end_script.user - start_script.user;
    t.sys += end_script.sys - start_script.sys;

    constexpr std::size_t kSlice = 16 << 20;
    std::unique_ptr<char[]> buffer(new char[kSlice]);
    Slice slice;
    kel::CsvSink sink;
    std::int32_t pid = -1;
    for (const std::string& name : order) {
        std::string category;
        int part = 0;
        if (!split_name(name, runid, category, part)) continue;
        const kel::rows::Table* table = kel::rows::find_table(category);
        if (!table) {
            std::fprintf(stderr, "format_floor: %s is no category of the schema\n", name.c_str());
            return 1;
        }
        Layout layout{table, {}};
        for (const auto& c : table->columns) layout.kinds.push_back(c.kind);
        const auto id = static_cast<kel::rows::TableId>(table - kel::rows::tables().data());
        std::FILE* in = std::fopen((in_dir / name).c_str(), "rb");
        if (!in) {
            std::fprintf(stderr, "format_floor: cannot read %s\n", (in_dir / name).c_str());
            return 1;
        }
        kel::csv_file_names names;
        names.part_numbers[category] = part;
        Usage u0 = Usage::now();
        kel::csv_file file(names, script, category, out_dir, runid, true);
        sink.attach(id, &file);
        Usage u1 = Usage::now();
        t.user += u1.user - u0.user;
        t.sys += u1.sys - u0.sys;
        std::size_t held = 0;
        for (;;) {
            const std::size_t got = std::fread(buffer.get() + held, 1, kSlice - held, in);
            held += got;
            if (held == 0) break;
            // Whole rows only; a slice ends after its last row end, or at the end of input.
            std::size_t cut = held;
            if (got > 0) {
                const std::string_view text(buffer.get(), held);
                std::size_t last = text.rfind('\n');
                if (table->multi_line) {
                    const std::size_t end = text.rfind("<<>>\n");
                    last = end == std::string_view::npos ? end : end + 4;
                }
                if (last == std::string_view::npos) {
                    std::fprintf(stderr, "format_floor: a row longer than %zu bytes in %s\n", kSlice,
                                 name.c_str());
                    return 1;
                }
                cut = last + 1;
            }
            parse(std::string_view(buffer.get(), cut), layout, kel::field_separator,
                  kel::objfun_separator, slice);
            u0 = Usage::now();
            write(slice, id, sink, runid, pid, t);
            u1 = Usage::now();
            t.user += u1.user - u0.user;
            t.sys += u1.sys - u0.sys;
            std::memmove(buffer.get(), buffer.get() + cut, held - cut);
            held -= cut;
            if (got == 0) break;
        }
        std::fclose(in);
        u0 = Usage::now();
        file.flush();
        sink.attach(id, nullptr);
        u1 = Usage::now();
        t.user += u1.user - u0.user;
        t.sys += u1.sys - u0.sys;
    }
    std::cout.rdbuf(cout_buf);
    std::printf("format floor: %.2f s user %.2f s sys %llu rows %llu numbers %llu texts\n", t.user,
                t.sys, static_cast<unsigned long long>(t.rows),
                static_cast<unsigned long long>(t.numbers), static_cast<unsigned long long>(t.texts));
    return 0;
}
