// The least a replay's output can cost: takes the CSV files and the import script of a finished
// `kel -R` run, splits them into rows and fields (numbers that print back as they read become
// integers, anything else a view of the text), and writes them again through csv_file and the
// import script writer into another directory. Only the writing is timed, user and system time
// apart. Input is taken a slice of rows at a time, so memory stays small for long runs.
//   format_floor <run directory> <run id> <output directory> [separator, default ';']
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
#include "tracefmt/settings.h"

namespace {

namespace fs = std::filesystem;

// A field: a number to print with field(), or a text to copy.
struct Field {
    enum Kind : std::uint8_t { unsigned_number, signed_number, text } kind;
    std::uint64_t value;
    std::string_view view;
};

// True when v prints as exactly the text s: no sign on zero, no plus, no leading zeros.
bool parse_number(std::string_view s, Field& f) {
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
        f = {Field::signed_number, static_cast<std::uint64_t>(v), {}};
    } else {
        std::uint64_t v = 0;
        const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
        if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
        f = {Field::unsigned_number, v, {}};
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

// Rows of one slice, as fields, with what each row needs reserved.
struct Row {
    std::size_t end;  // one past its last field
    std::size_t numbers, label_bytes;
};
struct Slice {
    std::vector<Field> fields;
    std::vector<Row> rows;
};

void parse(std::string_view text, char separator, Slice& s) {
    s.fields.clear();
    s.rows.clear();
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t eol = text.find('\n', at);
        if (eol == std::string_view::npos) eol = text.size();
        const std::string_view line = text.substr(at, eol - at);
        std::size_t from = 0, numbers = 0, label_bytes = 0;
        for (;;) {
            const std::size_t sep = line.find(separator, from);
            const std::string_view piece =
                line.substr(from, sep == std::string_view::npos ? std::string_view::npos : sep - from);
            Field f{};
            if (parse_number(piece, f)) {
                ++numbers;
            } else {
                f = {Field::text, 0, piece};
                label_bytes += piece.size() + 1;
            }
            s.fields.push_back(f);
            if (sep == std::string_view::npos) break;
            from = sep + 1;
        }
        s.rows.push_back({s.fields.size(), numbers, label_bytes});
        at = eol + 1;
    }
}

// Each row as one run of columns in room reserved once, as the widest rows of a replay are.
[[gnu::noinline]] void write(const Slice& s, kel::csv_file& file, Totals& t) {
    std::size_t first = 0;
    for (const Row& r : s.rows) {
        const std::size_t end = r.end;
        kel::CsvRow& row = file.row();
        {
            kel::CsvNumbers n(row, r.numbers, r.label_bytes);
            for (std::size_t i = first; i < end; ++i) {
                const Field& f = s.fields[i];
                if (f.kind == Field::unsigned_number)
                    n(f.value);
                else if (f.kind == Field::signed_number)
                    n(static_cast<std::int64_t>(f.value));
                else
                    n.label(f.view);
            }
        }
        row.end();
        t.numbers += r.numbers;
        t.texts += end - first - r.numbers;
        first = end;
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
    if (argc < 4 || argc > 5) {
        std::fprintf(stderr, "usage: format_floor <run directory> <run id> <output directory> [separator]\n");
        return 2;
    }
    const fs::path in_dir = argv[1];
    const std::string runid = argv[2];
    const std::string out_dir = argv[3];
    if (argc == 5) kel::field_separator = argv[4][0];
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
    for (const std::string& name : order) {
        std::string category;
        int part = 0;
        if (!split_name(name, runid, category, part)) continue;
        std::FILE* in = std::fopen((in_dir / name).c_str(), "rb");
        if (!in) {
            std::fprintf(stderr, "format_floor: cannot read %s\n", (in_dir / name).c_str());
            return 1;
        }
        kel::csv_file_names names;
        names.part_numbers[category] = part;
        Usage u0 = Usage::now();
        kel::csv_file file(names, script, category, out_dir, runid, true);
        Usage u1 = Usage::now();
        t.user += u1.user - u0.user;
        t.sys += u1.sys - u0.sys;
        std::size_t held = 0;
        for (;;) {
            const std::size_t got = std::fread(buffer.get() + held, 1, kSlice - held, in);
            held += got;
            if (held == 0) break;
            // Whole rows only; a slice ends after its last line feed, or at the end of input.
            std::size_t cut = held;
            if (got > 0) {
                const std::string_view text(buffer.get(), held);
                const std::size_t last = text.rfind('\n');
                if (last == std::string_view::npos) {
                    std::fprintf(stderr, "format_floor: a row longer than %zu bytes in %s\n", kSlice,
                                 name.c_str());
                    return 1;
                }
                cut = last + 1;
            }
            parse(std::string_view(buffer.get(), cut), kel::field_separator, slice);
            u0 = Usage::now();
            write(slice, file, t);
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
