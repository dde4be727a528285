/*
 * Loads kel runs into a Database by one of two routes, each inside a single transaction opened by
 * begin_load. The CSV route parses each import script kel.<run>.sql with parse_import_script,
 * reads the runs parts first to collect each run's trace pids, deletes the run's earlier rows, and
 * then streams every listed part through stream_part and RowSplitter into Database::add_row.
 * RowSplitter splits records and checks field counts, labels, numbers, the run id and the trace
 * pid; texts are stored as UTF-8 through as_utf8. The replay route feeds one replay of the trace
 * sets to DbSink and ReportSink together through BothSinks. Both routes end in commit_load
 * (indexes, views, summaries, COMMIT), and any failure ends in abort_load (queued rows discarded,
 * ROLLBACK).
 */
#include "db/load.h"
#include "db/report_sink.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include "db/analyses.h"
#include "db/db_sink.h"
#include "driver/options.h"
#include "driver/run.h"
#include "db/report.h"
#include "db/scan_table.h"
#include "output/progress.h"
#include "platform/platform.h"

namespace kel::db {
namespace {

// Appended to a field-count error only when a row has more fields than its table expects.
constexpr const char* kOtherSeparators =
    ": either the separators given differ from kel's, or a text holds the field separator and "
    "the trace must be replayed with other separators (kel -sd/-sf, see the README)";

// Messages read "path:line: reason". kel-db prints a LoadError unchanged, so every message here
// names its own file.
[[noreturn]] void fail(const std::string& path, std::size_t line, const std::string& reason) {
    throw LoadError(path + ":" + std::to_string(line) + ": " + reason);
}

// Quotes at most the first 60 bytes and adds "..." inside the quotes when the text is longer. Line
// ends become spaces so a message stays on one line.
std::string show(std::string_view s) {
    constexpr std::size_t shown = 60;
    std::string out = "\"" + std::string(s.substr(0, shown)) + (s.size() > shown ? "...\"" : "\"");
    for (char& c : out)
        if (c == '\n' || c == '\r') c = ' ';
    return out;
}

// Removes prefix from s and returns true only when s starts with it; otherwise s is left as it
// was.
bool eat(std::string_view& s, std::string_view prefix) {
    if (s.substr(0, prefix.size()) != prefix) return false;
    s.remove_prefix(prefix.size());
    return true;
}

// A T-SQL string literal: quotes inside are doubled.
bool literal(std::string_view& s, std::string& out) {
    // For example 'it''s', x yields out "it's" and leaves ", x" in s. A literal with no closing
    // quote returns false with s untouched, though out may hold part of the text.
    if (s.empty() || s[0] != '\'') return false;
    out.clear();
    std::size_t i = 1;
    for (;;) {
        if (i >= s.size()) return false;
        if (s[i] == '\'') {
            if (i + 1 < s.size() && s[i + 1] == '\'') {
                out += '\'';
                i += 2;
                continue;
            }
            s.remove_prefix(i + 1);
            return true;
        }
        out += s[i++];
    }
}

// Empty is not digits. Callers use this where parse_integer alone would also accept a minus sign.
bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Decimal integer as kel writes it: optional minus, digits. Unsigned 64-bit values above the
// signed range keep their bits (two's complement).
bool parse_integer(std::string_view s, std::int64_t& out) {
    const bool negative = !s.empty() && s[0] == '-';
    if (negative) s.remove_prefix(1);
    if (s.empty() || s.size() > 20) return false;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return false;
        v = v * 10 + d;
    }
    if (negative) {
        // A magnitude above 2^63 has no negative int64, so "-9223372036854775809" fails.
        if (v > (std::uint64_t{1} << 63)) return false;
        out = static_cast<std::int64_t>(~v + 1);
    } else {
        out = static_cast<std::int64_t>(v);
    }
    return true;
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
    // The lead byte sets how many continuation bytes follow, and lo and hi narrow the first of
    // them. E0 needs A0..BF and F0 needs 90..BF (no overlong forms), ED takes at most 9F (no
    // surrogates), and F4 takes at most 8F (nothing above U+10FFFF). C0, C1, F5..FF and a bare
    // continuation byte are refused as leads.
    std::size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            if (c == 0xE0) lo = 0xA0;
            if (c == 0xED) hi = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            if (c == 0xF0) lo = 0x90;
            if (c == 0xF4) hi = 0x8F;
        } else {
            return false;
        }
        // Fewer than n bytes after the lead: a sequence cut off at the end of the text is invalid.
        if (s.size() - i <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const auto b = static_cast<unsigned char>(s[i + k]);
            if (b < (k == 1 ? lo : 0x80) || b > (k == 1 ? hi : 0xBF)) return false;
        }
        i += n + 1;
    }
    return true;
}

// Trace headers declare ISO-8859-1, yet traced programs mostly write UTF-8: a text that is
// valid UTF-8 is taken as it is, any other is read as Latin-1. Both engines then store the same
// characters.
bool ascii(std::string_view text) {
    // ORs the text together eight bytes at a time, then the remaining bytes one by one, and tests
    // the top bit of every byte lane. The text is ASCII only if no byte has its top bit set.
    const char* p = text.data();
    std::size_t n = text.size();
    std::uint64_t high = 0;
    for (; n >= 8; n -= 8, p += 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        high |= w;
    }
    for (; n > 0; --n, ++p) high |= static_cast<unsigned char>(*p);
    return (high & 0x8080808080808080u) == 0;
}

}  // namespace

// The result is text itself when it is ASCII or valid UTF-8. Otherwise it is a view of scratch,
// which holds each byte read as Latin-1 and encoded in UTF-8; the view is valid only until scratch
// changes. For example 0xE9 becomes 0xC3 0xA9.
std::string_view as_utf8(std::string_view text, std::string& scratch) {
    if (ascii(text) || valid_utf8(text)) return text;
    scratch.clear();
    // Each byte becomes at most two, so one reservation covers the whole conversion.
    scratch.reserve(text.size() * 2);
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            scratch += ch;
        } else {
            scratch += static_cast<char>(0xC0 | (c >> 6));
            scratch += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return scratch;
}

namespace {

// Only a regular file: a FIFO named like a part or a script would block the load for good.
// Null when the file is not there or cannot be opened.
std::FILE* open_input(const std::string& path) {
    // A refusal reported by open_regular stops the load. Otherwise a null file comes back, and
    // each caller words its own "missing" or "cannot read" error.
    const char* refusal = nullptr;
    std::FILE* in = platform::open_regular(-1, path.c_str(), &refusal);
    if (refusal) throw LoadError(path + ": " + refusal);
    return in;
}

// The file is closed on every exit, including the LoadErrors thrown while it is open.
struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, Closer>;

// Reads as much as fits; false at the end of the file.
bool read_some(std::FILE* in, const std::string& path, char* to, std::size_t room, std::size_t& got) {
    // Returns true when bytes came, or when none came but the end is not reached. It returns false
    // only at the end of the file, and throws on a read error.
    got = std::fread(to, 1, room, in);
    if (std::ferror(in)) throw LoadError(path + ": cannot read: " + std::strerror(errno));
    return got > 0 || !std::feof(in);
}

// The import script: a line per part, read whole.
std::string read_script(const std::string& path) {
    // Unlike a part, a script that cannot be opened is always an error here. The script is read in
    // 64 KiB pieces.
    File in(open_input(path));
    if (!in) throw LoadError(path + ": cannot read");
    std::string text;
    char piece[1 << 16];
    std::size_t got = 0;
    while (read_some(in.get(), path, piece, sizeof piece, got)) text.append(piece, got);
    return text;
}

// For example dir "out", run "r1", category memory, part 2 gives out/kel.r1.memory.2.csv on POSIX.
std::string part_path(const std::string& dir, const std::string& run_id, const ImportLine& imp) {
    // Joined as the directory's listing joins the script's name, so messages name both alike.
    const char sep = static_cast<char>(std::filesystem::path::preferred_separator);
    return dir + sep + "kel." + run_id + "." + imp.category + "." + std::to_string(imp.part) + ".csv";
}

// The run ids, quoted, that name CSV parts (kel.<run>.<category>.<part>.csv) in dir.
std::string runs_of_parts(const std::string& dir) {
    // Directory errors are ignored, giving an empty list. For example "kel.r1.memory.2.csv" has
    // the stem "kel.r1.memory.2": its last dot marks the part and the dot before that marks the
    // category, so the run id is "r1". The checks against position 4 ensure the run id is not
    // empty.
    std::set<std::string> runs;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() < 8 || name.rfind("kel.", 0) != 0 || name.substr(name.size() - 4) != ".csv")
            continue;
        const std::string stem = name.substr(0, name.size() - 4);
        const std::size_t part = stem.rfind('.');
        if (part == std::string::npos || part <= 4) continue;
        const std::size_t category = stem.rfind('.', part - 1);
        if (category != std::string::npos && category > 4) runs.insert(stem.substr(4, category - 4));
    }
    std::string out;
    for (const auto& r : runs) out += (out.empty() ? "" : ", ") + show(r);
    return out;
}

// Stops the load at a row of this part that kel noted as ambiguous.
void refuse_noted_rows(const ImportScript& s, const std::string& file) {
    // Notes are matched against the part's base name. The first matching note always throws,
    // either because its offset lies past the end of the file or with the line the row starts on.
    const std::string name = std::filesystem::path(file).filename().string();
    for (const auto& a : s.ambiguous) {
        if (a.file != name) continue;
        File in(open_input(file));
        if (!in) throw LoadError(file + ": cannot read");
        // The row's line: the line feeds before its offset.
        std::size_t lines = 1, seen = 0, got = 0;
        std::vector<char> piece(1 << 16);
        while (seen <= a.offset && read_some(in.get(), file, piece.data(), piece.size(), got)) {
            const std::size_t use = static_cast<std::size_t>(std::min<std::uint64_t>(got, a.offset - seen));
            lines += static_cast<std::size_t>(std::count(piece.data(), piece.data() + use, '\n'));
            seen += got;
        }
        if (seen <= a.offset)
            fail(s.path, static_cast<std::size_t>(a.line), "ambiguous row beyond the end of " + file);
        fail(file, lines,
             "a text of this row holds the field separator or the row end \"<<>>\", so its fields "
             "cannot be told apart; replay the trace with other separators (kel -sd/-sf, see the "
             "README)");
    }
}

// Splits CSV text into rows of typed values, piece by piece: a row cut off at the end of a
// piece waits for the next one.
class RowSplitter {
public:
    // same_ is set when the two separators are equal, which changes how many fields a row has.
    // values_ holds the stored columns plus the part and line values, and converted_ gives each
    // value its own conversion buffer.
    RowSplitter(const Table& table, const std::string& path, const std::string& run_id, int part,
                Separators seps, const std::vector<std::int64_t>* trace_pids)
        : table_(table), path_(path), run_id_(run_id), part_(part), seps_(seps),
          same_(seps.field == seps.objfun), want_(table.field_count(same_)), trace_pids_(trace_pids),
          values_(table.stored().size() + 2), converted_(values_.size()) {}

    // Hands each whole row of `text` to `row`, returns the bytes of those rows. At the end of the
    // part (`last`) a row without its end is an error.
    template <class F>
    std::size_t feed(std::string_view text, bool last, F&& row) {
        // On an incomplete record, line_ is reset and the start offset returned, so the caller
        // keeps those bytes and the next call reads that record again from its first line. The
        // callback gets the offset just past the row.
        std::size_t pos = 0;
        std::string_view record;
        while (pos < text.size()) {
            const std::size_t at = pos, lines = line_;
            bool empty = false;
            if (!next_record(text, pos, last, record, empty)) {
                line_ = lines;
                return at;
            }
            // An empty flowdata record is skipped and not counted as a row.
            if (empty) continue;
            convert(record, lines + 1);
            row(values_, pos);
            ++rows_;
        }
        return pos;
    }

    std::size_t rows() const { return rows_; }
    // The first line of the next row.
    std::size_t next_line() const { return line_ + 1; }

private:
    // The next record from pos; false when its end is not in text (yet).
    bool next_record(std::string_view content, std::size_t& pos, bool last, std::string_view& record,
                     bool& empty) {
        // Rows of tables that are not multi-line end at a line feed. Multi-line rows run until a
        // line that ends with "<<>>" (queries) or is exactly "<<>>" (flowdata). Without last, a
        // missing end only means waiting for more text.
        const std::size_t first_line = line_ + 1;
        if (!table_.multi_line) {
            const std::size_t end = content.find('\n', pos);
            if (end == std::string_view::npos) {
                if (!last) return false;
                fail(path_, first_line, "cut-off row: no line feed at its end");
            }
            record = content.substr(pos, end - pos);
            pos = end + 1;
            ++line_;
            return true;
        }
        // queries end a row with "<<>>" after the text, flowdata with a line of its own
        const bool own_line = table_.category == "flowdata";
        const std::size_t start = pos;
        for (;;) {
            const std::size_t end = content.find('\n', pos);
            if (end == std::string_view::npos) {
                if (!last) return false;
                fail(path_, first_line, "cut-off row: no \"<<>>\" at its end");
            }
            const std::string_view l = content.substr(pos, end - pos);
            pos = end + 1;
            ++line_;
            if (own_line ? l == "<<>>" : l.size() >= 4 && l.substr(l.size() - 4) == "<<>>") {
                // end-4 cuts the "<<>>" off the final line. For flowdata "a\nb\n<<>>\n" this gives
                // "a\nb\n", and removing the suffix leaves "a\nb". A lone "<<>>" line gives an
                // empty record. For queries, "SELECT 1<<>>\n" gives "SELECT 1".
                record = content.substr(start, end - 4 - start);
                if (own_line && !record.empty()) record.remove_suffix(1);  // its line feed
                break;
            }
        }
        empty = own_line && record.empty();  // a process without symbols
        return true;
    }

    // Fills values_ from one record in column order. Rows that are too long, have the wrong field
    // count, a wrong label, a NUL in a text, a foreign run id, a bad number or an unknown trace
    // pid stop the load at the record's first line.
    void convert(std::string_view record, std::size_t first_line) {
        const Table& table = table_;
        const std::string& path = path_;
        if (record.size() > kMaxRowBytes)
            fail(path, first_line, "row of " + std::to_string(record.size()) + " bytes; kel-db loads rows of at most " +
                                       std::to_string(kMaxRowBytes >> 20) + " MiB");
        fields_.clear();
        std::size_t at = 0;
        for (;;) {
            // With free_text_last, the last field takes the rest of the record, separators and
            // all. For example, with 3 fields expected, "a;b;c;d" splits into "a", "b" and "c;d".
            if (table.free_text_last && fields_.size() + 1 == want_) {
                fields_.push_back(record.substr(at));
                break;
            }
            const std::size_t sep = record.find(seps_.field, at);
            if (sep == std::string_view::npos) {
                fields_.push_back(record.substr(at));
                break;
            }
            fields_.push_back(record.substr(at, sep - at));
            at = sep + 1;
        }
        if (fields_.size() != want_)
            fail(path, first_line, table.category + " row has " + std::to_string(fields_.size()) +
                                       " fields, " + std::to_string(want_) + " expected" +
                                       (fields_.size() > want_ ? std::string(kOtherSeparators) : ""));

        // f walks fields_ and v walks values_. With different separators a pair_first column and
        // the column after it share one field, split at the first object/function separator; both
        // halves report the same field number.
        std::size_t f = 0, v = 0;
        bool pair_open = false;
        std::string_view pair_rest;
        for (const Column& c : table.columns) {
            std::string_view text;
            std::size_t field_nr = f + 1;
            if (pair_open) {
                text = pair_rest;
                pair_open = false;
                field_nr = f;
            } else if (c.kind == Kind::pair_first && !same_) {
                const std::string_view whole = fields_[f++];
                const std::size_t cut = whole.find(seps_.objfun);
                if (cut == std::string_view::npos)
                    fail(path, first_line, "field " + std::to_string(field_nr) + " (" + c.name + "): " +
                                               show(whole) + " lacks the object/function separator");
                text = whole.substr(0, cut);
                pair_rest = whole.substr(cut + 1);
                pair_open = true;
            } else {
                text = fields_[f++];
            }
            // A label must equal the column's name. It is checked and then dropped, taking no
            // value slot.
            if (c.kind == Kind::label) {
                if (text != c.name)
                    fail(path, first_line, "field " + std::to_string(field_nr) + ": expected label " +
                                               show(c.name) + ", found " + show(text));
                continue;
            }
            Value& out = values_[v++];
            if (c.kind == Kind::text) {
                if (text.find('\0') != std::string_view::npos)
                    fail(path, first_line, "field " + std::to_string(field_nr) + " (" + c.name + ") holds a NUL byte");
                // The first stored value is the run id, which must match the run of the import
                // line.
                if (v == 1 && text != run_id_)
                    fail(path, first_line, "run id " + show(text) + " differs from the import line's " + show(run_id_));
                // Each value converts into its own buffer, so every text view stays valid until
                // the next row is converted.
                out = Value::of(as_utf8(text, converted_[v - 1]));
            } else {
                out.integer = true;
                if (!parse_integer(text, out.number))
                    fail(path, first_line, "field " + std::to_string(field_nr) + " (" + c.name + "): " +
                                               show(text) + " is not a number");
            }
        }
        // Every table starts with run_id, trace_pid.
        if (trace_pids_ &&
            std::find(trace_pids_->begin(), trace_pids_->end(), values_[1].number) == trace_pids_->end())
            fail(path, first_line,
                 "trace_pid " + std::to_string(values_[1].number) +
                     " is not a trace set of the run (its runs rows): a text of an earlier row "
                     "holds the separator or the row end, or the file was changed");
        // The two extra slots added in the constructor take the part number and the row's first
        // line.
        values_[v++] = Value::of(std::int64_t{part_});
        values_[v] = Value::of(static_cast<std::int64_t>(first_line));
    }

    const Table& table_;
    // Held by reference: the path, run id and trace pid list must outlive the splitter. A null
    // trace_pids_ turns the trace pid check off.
    const std::string& path_;
    const std::string& run_id_;
    const int part_;
    const Separators seps_;
    const bool same_;
    const std::size_t want_;
    const std::vector<std::int64_t>* trace_pids_;
    std::vector<Value> values_;
    std::vector<std::string> converted_;
    // Views into the record being converted, valid only during convert.
    std::vector<std::string_view> fields_;
    // line_ counts the lines of every record consumed so far.
    std::size_t rows_ = 0, line_ = 0;
};

// A part's rows, read in pieces: memory holds one piece and the longest row, never the part.
// `row` gets the values and the bytes of the part read up to the row's end.
struct PartRead {
    std::size_t rows, bytes;
};

// The buffer starts at 1 MiB. When full, the consumed bytes are moved out; when a single
// unfinished row fills it, it doubles up to most. The part is opened before refuse_noted_rows, so
// a missing part is reported at its script line before any note is checked.
template <class F>
PartRead stream_part(const ImportScript& s, const ImportLine& imp, const std::string& file,
                     Separators seps, const std::vector<std::int64_t>* trace_pids, F&& row) {
    File in(open_input(file));
    if (!in) fail(s.path, static_cast<std::size_t>(imp.line), "missing CSV part " + file);
    refuse_noted_rows(s, file);
    const Table& table = *find_table(imp.category);
    RowSplitter split(table, file, s.run_id, imp.part, seps, trace_pids);
    // Room for the longest row a load takes, with its row end.
    constexpr std::size_t most = kMaxRowBytes + 7;
    std::size_t capacity = std::size_t{1} << 20;
    auto buffer = std::make_unique_for_overwrite<char[]>(capacity);
    std::size_t begin = 0, end = 0, done = 0;  // done: bytes of the part before buffer[0]
    for (;;) {
        // The buffer is full. If rows were consumed, the unfinished tail moves to the front and
        // done counts the bytes dropped; if not, the row alone fills the buffer and it grows.
        if (end == capacity) {
            if (begin > 0) {
                std::memmove(buffer.get(), buffer.get() + begin, end - begin);
                done += begin;
                end -= begin;
                begin = 0;
            } else {
                // The buffer is already at its largest and still holds no whole row, so this row
                // is longer than any load takes.
                if (capacity >= most)
                    fail(file, split.next_line(), "row of more than " + std::to_string(kMaxRowBytes) +
                                                      " bytes; kel-db loads rows of at most " +
                                                      std::to_string(kMaxRowBytes >> 20) + " MiB");
                const std::size_t larger = std::min(capacity * 2, most);
                auto bigger = std::make_unique_for_overwrite<char[]>(larger);
                std::memcpy(bigger.get(), buffer.get(), end);
                buffer = std::move(bigger);
                capacity = larger;
            }
        }
        std::size_t got = 0;
        const bool more = read_some(in.get(), file, buffer.get() + end, capacity - end, got);
        end += got;
        // base is taken before feed moves begin, so base plus the row's offset in the view is the
        // row's end offset within the part.
        const std::size_t base = done + begin;
        begin += split.feed(std::string_view(buffer.get() + begin, end - begin), !more,
                            [&](const std::vector<Value>& v, std::size_t read) { row(v, base + read); });
        // Once the end is reached, feed has run with last set, so any unfinished row has already
        // failed.
        if (!more) break;
        // Everything was consumed, so reading restarts at the front without a move.
        if (begin == end) {
            done += begin;
            begin = end = 0;
        }
    }
    // The bytes are every byte of the part, counted whether or not they belonged to rows.
    return {split.rows(), done + end};
}


// Loads of the same database queue up instead of interleaving their deletes and inserts.
void begin_load(Database& db) {
    // SQLite's BEGIN IMMEDIATE takes the write lock at once, waiting in the connection's busy
    // handler, and the wait text is then cleared. On PostgreSQL every load takes the same
    // transaction-scoped advisory lock, which is released at COMMIT or ROLLBACK. The try comes
    // first, so the waiting text appears only when another load holds the lock.
    if (db.engine() == Engine::sqlite) {
        db.exec("BEGIN IMMEDIATE");
        progress_activity(nullptr);  // it may have waited
    } else {
        db.exec("BEGIN");
        // "t" is how PostgreSQL writes true as text.
        if (db.query("SELECT pg_try_advisory_xact_lock(4801)").rows.at(0).at(0) != "t") {
            progress_activity("waiting for another load of the database to end");
            db.query("SELECT pg_advisory_xact_lock(4801)");
            progress_activity(nullptr);
        }
    }
}

// Indexes come after the rows: built once from the loaded tables on a first load, kept up row
// by row when they exist already. The report's summaries of each run loaded go in with them.
// `reports`, when given, are the runs' summaries already made (straight from the trace sets);
// else they come from the views.
void commit_load(Database& db, const std::vector<std::string>& runs, const std::vector<RunReport>* reports = nullptr) {
    // Any throw before COMMIT leaves the transaction open for the caller's abort_load.
    progress_activity("building the indexes and views");
    for (const auto& statement : index_ddl()) db.exec(statement);
    create_views(db);
    // Summaries are stored with the default column count of the report options.
    const int columns = ReportOptions().columns;
    if (reports) {
        for (const auto& r : *reports) store_summaries(db, r, columns);
    } else {
        // Rows of this transaction have no statistics yet (autovacuum sees committed rows only),
        // and PostgreSQL then takes each table for a row or two: the views' anti-joins become a
        // nested loop over the trace set's every free for each allocation, minutes on a run of a
        // few MB. A small sample (3000 rows at target 10, whatever the run's size) is enough to
        // plan them; memory's rows are wide, and the default sample costs seconds.
        if (db.engine() == Engine::postgres) {
            db.exec("SET LOCAL default_statistics_target = 10");
            for (const auto* list : {&tables(), &side_tables()})
                for (const auto& t : *list) db.exec("ANALYZE " + t.category);
        }
        // Without ready summaries, each run's summary is computed from the views just created,
        // inside the same transaction.
        for (const auto& run : runs) store_summaries(db, summary_report(db, run, columns), columns);
    }
    progress_activity("committing the load");
    db.exec("COMMIT");
    progress_clear();
}

// Each row of one replay to two sinks.
class BothSinks final : public rows::RowSink {
public:
    // Each call goes to a first, then b. reads combines both masks, so every cell either sink
    // needs is produced.
    BothSinks(rows::RowSink& a, rows::RowSink& b) : a_(a), b_(b) {}
    void begin_run(const rows::RunInfo& run) override {
        a_.begin_run(run);
        b_.begin_run(run);
    }
    void row(rows::TableId table, std::span<const rows::Cell> cells) override {
        a_.row(table, cells);
        b_.row(table, cells);
    }
    void end_run() override {
        a_.end_run();
        b_.end_run();
    }
    rows::CellMask reads(rows::TableId table) const override { return a_.reads(table) | b_.reads(table); }

private:
    rows::RowSink& a_;
    rows::RowSink& b_;
};

// Rows still queued are discarded before the rollback. A DbError here is dropped, so the exception
// that caused the abort is the one the caller sees.
void abort_load(Database& db) noexcept {
    progress_clear();
    try {
        db.discard_rows();
        db.exec("ROLLBACK");
    } catch (const DbError&) {
    }
}

}  // namespace

ImportScript parse_import_script(const std::string& path, std::string_view text) {
    ImportScript s;
    s.path = path;
    static const char* const preamble[] = {"USE KEL", "DECLARE @RUNID varchar(10)",
                                           "DECLARE @Path varchar(100)", ""};
    std::set<std::pair<std::string, int>> seen;
    std::size_t nr = 0;
    std::size_t pos = 0;
    std::string lit;
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        ++nr;
        // The stripped carriage return applies to every line, including the preamble.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);  // a script from Windows
        if (nr <= 4) {
            if (line != preamble[nr - 1]) fail(path, nr, "expected " + show(preamble[nr - 1]) + ", found " + show(line));
            continue;
        }
        if (nr == 5) {
            std::string_view rest = line;
            if (!eat(rest, "SET @RUNID = ") || !literal(rest, s.run_id) || !rest.empty())
                fail(path, nr, "expected SET @RUNID = '<run id>', found " + show(line));
            // The run id becomes part of file names, so an empty id, "." or "..", and any id with
            // a slash or a NUL is refused.
            if (s.run_id.empty() || s.run_id == "." || s.run_id == ".." ||
                s.run_id.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
                fail(path, nr, "run id " + show(s.run_id) + " cannot name CSV files");
            continue;
        }
        if (nr == 6) {
            if (line != "SET @Path = '$(ScriptDir)\\'")
                fail(path, nr, "expected SET @Path = '$(ScriptDir)\\', found " + show(line));
            continue;
        }
        if (nr == 7) {
            if (!line.empty()) fail(path, nr, "expected an empty line, found " + show(line));
            continue;
        }
        std::string_view rest = line;
        // The note reads "-- ambiguous row at byte N of FILE". all_digits refuses a sign before
        // parse_integer reads N.
        if (eat(rest, "-- ambiguous row at byte ")) {
            const std::size_t space = rest.find(' ');
            std::int64_t offset = 0;
            if (space == std::string_view::npos || !all_digits(rest.substr(0, space)) ||
                !parse_integer(rest.substr(0, space), offset) || offset < 0)
                fail(path, nr, "ambiguous row note without its byte offset: " + show(line));
            rest.remove_prefix(space);
            if (!eat(rest, " of ") || rest.empty())
                fail(path, nr, "ambiguous row note without its CSV part: " + show(line));
            s.ambiguous.push_back(
                {std::string(rest), static_cast<std::uint64_t>(offset), static_cast<int>(nr)});
            continue;
        }
        const bool memory_proc = eat(rest, "execute Do_Import_Kel_Csv_File_Memory @Path, ");
        if (!memory_proc && !eat(rest, "execute Do_Import_Kel_Csv_File @Path, "))
            fail(path, nr, "not an import line: " + show(line));
        std::string run, catv, cat, part;
        if (!literal(rest, run) || !eat(rest, ", ") || !literal(rest, catv) || !eat(rest, ", ") ||
            !literal(rest, cat) || !eat(rest, ", ") || !literal(rest, part))
            fail(path, nr, "import line needs four quoted arguments: " + show(line));
        // The fifth argument '<<>>' must be there exactly for the multi-line tables.
        const bool terminator = eat(rest, ", '<<>>'");
        if (rest != ";") fail(path, nr, "unexpected text after the arguments: " + show(rest));
        if (run != s.run_id)
            fail(path, nr, "run id " + show(run) + " differs from SET @RUNID " + show(s.run_id));
        const Table* table = find_table(cat);
        if (!table) fail(path, nr, "unknown category " + show(cat));
        if (memory_proc != (cat == "memory"))
            fail(path, nr, memory_proc ? "Do_Import_Kel_Csv_File_Memory imports only memory"
                                       : "memory is imported with Do_Import_Kel_Csv_File_Memory");
        if (terminator != table->multi_line)
            fail(path, nr, terminator ? "'<<>>' is only for queries and flowdata"
                                      : cat + " needs the '<<>>' row terminator");
        // The second argument is the category followed by its version, for example "memory1"; only
        // version 1 is accepted.
        std::string_view version(catv);
        if (!eat(version, cat) || !all_digits(version))
            fail(path, nr, "second argument " + show(catv) + " is not " + show(cat) + " and a version");
        if (version != "1") fail(path, nr, "header version " + std::string(version) + " is not known");
        s.version = 1;
        // At most 9 digits, so stoi cannot overflow an int, and at least 1. "007" is part 7, so a
        // later "7" counts as a duplicate.
        if (!all_digits(part) || part.size() > 9 || std::stoi(part) < 1)
            fail(path, nr, "part number " + show(part) + " is not a positive number");
        const int part_nr = std::stoi(part);
        if (!seen.emplace(cat, part_nr).second)
            fail(path, nr, cat + " part " + part + " is imported twice");
        // Parts are kept in script order, the order load_directory inserts them in.
        s.imports.push_back({cat, part_nr, static_cast<int>(nr)});
    }
    // Only a script that reached its empty seventh line is complete; a script with no import lines
    // after it is still accepted.
    if (nr < 7) fail(path, nr + 1, "import script ends inside its preamble");
    return s;
}

// The whole content is one piece, so a cut-off row at its end is an error. read gets each row's
// end offset before row is called.
std::size_t parse_rows(const Table& table, const std::string& path, std::string_view content,
                       const std::string& run_id, int part, Separators seps,
                       const std::function<void(const std::vector<Value>&)>& row,
                       std::size_t* read, const std::vector<std::int64_t>* trace_pids) {
    RowSplitter split(table, path, run_id, part, seps, trace_pids);
    split.feed(content, true, [&](const std::vector<Value>& v, std::size_t at) {
        if (read) *read = at;
        row(v);
    });
    return split.rows();
}

void create_schema(Database& db) {
    for (const auto& statement : ddl(db.engine())) db.exec(statement);
    create_views(db);
}

// Views are dropped in reverse of their creation order, so a view built on an earlier one goes
// first; PostgreSQL also cascades to any other dependents. They are then recreated in order.
void create_views(Database& db) {
    const auto& views = analyses();
    const char* cascade = db.engine() == Engine::postgres ? " CASCADE" : "";
    for (auto it = views.rbegin(); it != views.rend(); ++it)
        db.exec("DROP VIEW IF EXISTS " + it->name + cascade);
    for (const auto& a : views) db.exec("CREATE VIEW " + a.name + " AS\n" + a.sql);
}

// Scripts are sorted by name, and every script is parsed and checked before the transaction
// begins, so a bad script loads nothing.
LoadStats load_directory(Database& db, const std::string& dir, Separators seps) {
    namespace fs = std::filesystem;
    std::vector<std::string> paths;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
        const std::string name = entry.path().filename().string();
        if (name.size() > 8 && name.rfind("kel.", 0) == 0 && name.substr(name.size() - 4) == ".sql" &&
            entry.is_regular_file())
            paths.push_back(entry.path().string());
    }
    // The iterator stops at an error and leaves it in ec, so the check comes after the loop.
    if (ec) throw LoadError(dir + ": cannot read the directory: " + ec.message());
    if (paths.empty()) {
        // kel writes the script last, and only when every part was written.
        const std::string runs = runs_of_parts(dir);
        if (runs.empty()) throw LoadError(dir + ": no import script (kel.*.sql)");
        throw LoadError(dir + ": CSV parts of run " + runs +
                        " but no import script kel.<run>.sql: the replay that wrote them failed or "
                        "did not finish, so they may be incomplete; replay the trace again");
    }
    std::sort(paths.begin(), paths.end());

    std::vector<ImportScript> scripts;
    for (const auto& p : paths) {
        scripts.push_back(parse_import_script(p, read_script(p)));
        const std::string expected = "kel." + scripts.back().run_id + ".sql";
        // The file must be named kel.<its run id>.sql, so a renamed or copied script is refused.
        if (fs::path(p).filename() != expected)
            fail(p, 5, "run id " + show(scripts.back().run_id) + " does not match the file name");
    }

    // The progress line counts parts of every script and bytes of every part that is there.
    unsigned total_parts = 0;
    std::uint64_t total_bytes = 0;
    // Sizes are summed only when progress is shown. A missing part is skipped here and reported
    // later by stream_part.
    if (progress_active) {
        for (const auto& s : scripts)
            for (const auto& imp : s.imports) {
                ++total_parts;
                const auto size = fs::file_size(part_path(dir, s.run_id, imp), ec);
                if (!ec) total_bytes += size;
            }
    }

    // The trace sets of each run, from its runs parts: every row must belong to one of them.
    std::vector<std::vector<std::int64_t>> trace_pids(scripts.size());
    std::vector<bool> has_runs(scripts.size(), false);
    // runs parts are read here only for their trace pids, unchecked, and again as rows below. A
    // run without a runs part gets no trace pid check.
    for (std::size_t i = 0; i < scripts.size(); ++i) {
        for (const auto& imp : scripts[i].imports) {
            if (imp.category != "runs") continue;
            has_runs[i] = true;
            const std::string file = part_path(dir, scripts[i].run_id, imp);
            stream_part(scripts[i], imp, file, seps, nullptr,
                        [&](const std::vector<Value>& v, std::size_t) { trace_pids[i].push_back(v[1].number); });
        }
    }

    LoadStats stats;
    begin_load(db);
    try {
        // Indexes come after the rows: built once from the loaded tables on a first load,
        // kept up row by row when they exist already.
        for (const auto& statement : table_ddl(db.engine())) db.exec(statement);
        progress_activity("removing rows of earlier loads of the run");
        for (const auto& s : scripts) {
            stats.runs.push_back(s.run_id);
            // Each run's earlier rows are deleted inside the transaction, so a failed load brings
            // them back with the rollback.
            for (const auto& t : tables())
                db.exec("DELETE FROM " + t.category + " WHERE run_id = " + db.param(1), {s.run_id});
        }
        progress_activity(nullptr);
        progress_begin_set(1, total_parts);
        progress_set_total(total_bytes);
        for (std::size_t si = 0; si < scripts.size(); ++si) {
            const ImportScript& s = scripts[si];
            for (const auto& imp : s.imports) {
                const std::string file = part_path(dir, s.run_id, imp);
                progress_next_step(static_cast<unsigned>(stats.parts) + 1);
                const Table& table = *find_table(imp.category);
                std::size_t rows = 0;
                const PartRead part = stream_part(
                    s, imp, file, seps, has_runs[si] ? &trace_pids[si] : nullptr,
                    [&](const std::vector<Value>& v, std::size_t read) {
                        db.add_row(table, v);
                        // The progress line is updated once every 1024 rows (at rows 1024, 2048,
                        // ...) and once at the end of each part.
                        if ((++rows & 0x3ff) == 0 && progress_active)
                            progress_update(stats.bytes + read, stats.rows + rows);
                    });
                stats.rows += part.rows;
                stats.bytes += part.bytes;
                ++stats.parts;
                progress_update(stats.bytes, stats.rows);
            }
        }
        // Scan rows go in after every part, under each run's trace pids.
        for (std::size_t si = 0; si < scripts.size(); ++si)
            stats.rows += load_scans(db, dir, scripts[si].run_id, trace_pids[si]);
        commit_load(db, stats.runs);
    } catch (...) {
        // Every failure rolls back and is rethrown; kel-db prints LoadError and DbError messages
        // itself.
        abort_load(db);
        throw;
    }
    return stats;
}

// Any name holding "kelhdr" counts as a trace set. A directory that cannot be read gives false,
// and the CSV route then reports the problem.
bool holds_trace_sets(const std::string& dir) {
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir, ec))
        if (entry.path().filename().string().find("kelhdr") != std::string::npos) return true;
    return false;
}

// failed is set when the replay itself fails; the rows are then rolled back and empty stats
// returned without a throw.
LoadStats load_trace_sets(Database& db, const std::string& dir, const std::string& description,
                          bool& failed) {
    LoadStats stats;
    begin_load(db);
    try {
        for (const auto& statement : table_ddl(db.engine())) db.exec(statement);
        DbSink sink(db);
        // The summaries come from the report sink: its first pass rides on this replay, its
        // second replays the sets again; both cost less than the views' scans of every row.
        ReportOptions whole;
        whole.top = 0;
        whole.charts = true;
        ReportSink summaries(whole);
        BothSinks both(sink, summaries);
        unsigned sets = 0;
        const std::string absolute = platform::absolute_path(dir);
        // The replay works from the run directory's parent; the caller's paths stay valid.
        std::error_code ec;
        // The current directory is restored after the replay and again after the second pass. If
        // it could not be read, it is not restored.
        const auto cwd = std::filesystem::current_path(ec);
        failed = replay_directory(absolute, dir, description, kDefaultSplitLimit, false, sets, &both);
        if (!ec) std::filesystem::current_path(cwd, ec);
        // The rollback is done here, and the caller only reports that nothing was loaded.
        if (failed) {
            abort_load(db);
            return stats;
        }
        if (sink.runs().empty()) throw LoadError(dir + ": no trace set could be replayed");
        // Rows still queued are inserted now, so their errors come before the counts and the scan
        // rows.
        db.flush_rows();
        stats.rows = sink.rows();
        stats.parts = sets;
        for (const auto& [run_id, run] : sink.runs()) {
            stats.runs.push_back(run_id);
            stats.rows += load_scans(db, absolute, run_id, run.trace_pids);
        }
        bool again_failed = false;
        // The second replay builds the summaries that commit_load stores, instead of computing
        // them from the views.
        const auto reports = finish_reports_quietly(summaries, absolute, description, again_failed);
        if (!ec) std::filesystem::current_path(cwd, ec);
        if (again_failed) throw LoadError(dir + ": the trace sets could not be replayed again for the summaries");
        // With reports given, commit_load skips the view-based summaries and the PostgreSQL
        // ANALYZE.
        commit_load(db, stats.runs, &reports);
    } catch (...) {
        abort_load(db);
        throw;
    }
    return stats;
}

}  // namespace kel::db
