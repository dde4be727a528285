// CSV output of the analyser: the shared part-number table, the import script, and the writer
// of one category's file with its size split. Rows are assembled in a row buffer with
// std::to_chars and handed to the file in exactly one place (CsvRow::end); the file keeps whole
// rows in a buffer of its own, which reaches the disk when full, at least once a second while
// the record loop runs (flush_if_due), and on every way out (flush_all_outputs). A row is never
// cut in two. Also owns the buffered standard output and standard error (see messages below)
// and the note of a termination signal. Uses stdio for the files, the platform layer for the
// message streams and signals.
#pragma once

#include <array>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>

#include "tracefmt/settings.h"

namespace kel {

namespace csv_detail {

inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The eight decimal digits of n < 10^8, with leading zeros, as byte values 0 to 9: the first
// digit in the lowest byte. All four pairs and then all eight digits are split at once, lane by
// lane, with multiplications that stand in for division by 100 and 10 over these ranges.
inline std::uint64_t eight_digits(std::uint32_t n) {
    std::uint64_t x = (n / 10000) | (static_cast<std::uint64_t>(n % 10000) << 32);
    std::uint64_t y = ((x * 10486) >> 20) & 0x0000007F0000007Full;
    x = y | ((x - y * 100) << 16);
    y = ((x * 103) >> 10) & 0x000F000F000F000Full;
    return y | ((x - y * 10) << 8);
}

inline constexpr std::uint64_t kAsciiZeros = 0x3030303030303030ull;

// Numbers of nine digits and more: the last eight through eight_digits, the rest before them.
char* write_long_decimal(char* p, std::uint64_t v);

// The four digits of every v < 10000, leading zeros included, as text read from the lowest
// byte up: most numbers in the rows are below 10^8, which is two lookups at most.
inline constexpr auto kFourDigits = [] {
    std::array<std::uint32_t, 10000> t{};
    for (std::uint32_t v = 0; v < 10000; ++v) {
        std::uint32_t text = 0;
        for (std::uint32_t i = 0, rest = v; i < 4; ++i, rest /= 10)
            text |= ('0' + rest % 10) << (8 * (3 - i));
        t[v] = text;
    }
    return t;
}();

// Exactly four digits of v < 10000, leading zeros included.
inline char* write_four_digits(char* p, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(p, &kFourDigits[v], 4);
    } else {
        const std::uint32_t high = v / 100;
        std::memcpy(p, kDigitPairs + 2 * high, 2);
        std::memcpy(p + 2, kDigitPairs + 2 * (v - high * 100), 2);
    }
    return p + 4;
}

// The digits of every v < 10000 without leading zeros, read from the lowest byte up, and above
// them their count: one lookup gives both, where dropping the zeros of kFourDigits takes a bit
// scan and two shifts, for most of the numbers in the rows.
inline constexpr auto kShortDigits = [] {
    std::array<std::uint64_t, 10000> t{};
    for (std::uint32_t v = 0; v < 10000; ++v) {
        std::uint64_t text = 0, length = 0;
        for (std::uint32_t rest = v; length == 0 || rest > 0; rest /= 10, ++length)
            text = (text << 8) | ('0' + rest % 10);
        t[v] = text | (length << 32);
    }
    return t;
}();

// v < 10000 without leading zeros. It may store four bytes whatever the length.
inline char* write_up_to_four_digits(char* p, std::uint32_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        const std::uint64_t entry = kShortDigits[v];
        const auto text = static_cast<std::uint32_t>(entry);
        std::memcpy(p, &text, 4);
        return p + (entry >> 32);
    } else {
        if (v < 100) {
            if (v < 10) {
                *p = static_cast<char>('0' + v);
                return p + 1;
            }
            std::memcpy(p, kDigitPairs + 2 * v, 2);
            return p + 2;
        }
        const std::uint32_t high = v / 100;
        if (high < 10)
            *p++ = static_cast<char>('0' + high);
        else {
            std::memcpy(p, kDigitPairs + 2 * high, 2);
            p += 2;
        }
        std::memcpy(p, kDigitPairs + 2 * (v - high * 100), 2);
        return p + 2;
    }
}

// Writes v in decimal at p and returns the end. It may store up to 20 bytes from p, whatever
// the number's length: the callers reserve room for the longest number. Numbers below 10^8,
// nearly all of them, are split in 32-bit arithmetic into at most two groups of four digits.
inline char* write_decimal(char* p, std::uint64_t v) {
    if (v < 10000) return write_up_to_four_digits(p, static_cast<std::uint32_t>(v));
    if (v < 100000000) {
        const auto n = static_cast<std::uint32_t>(v);
        const std::uint32_t high = n / 10000;
        return write_four_digits(write_up_to_four_digits(p, high), n - high * 10000);
    }
    return write_long_decimal(p, v);
}

inline char* write_decimal(char* p, std::int64_t v) {
    if (v >= 0) return write_decimal(p, static_cast<std::uint64_t>(v));
    *p = '-';
    return write_decimal(p + 1, 0 - static_cast<std::uint64_t>(v));
}

// Line feeds and carriage returns become blanks: rows of most categories are one line each.
inline void blank_line_breaks(char* at, std::size_t n) {
    // Whole words are tested for a byte below 14, which line feed and carriage return are: eight
    // bytes at a time, then the rest as the last eight, or a short text as two words of four
    // that may overlap. Only a word with such a byte is looked at byte by byte.
    constexpr std::uint64_t kOnes = ~std::uint64_t{0} / 255;
    constexpr auto kOnes32 = static_cast<std::uint32_t>(kOnes);
    const auto low8 = [&](std::size_t i) {
        std::uint64_t x;
        std::memcpy(&x, at + i, 8);
        return ((x - kOnes * 14) & ~x & (kOnes * 128)) != 0;
    };
    const auto low4 = [&](std::size_t i) {
        std::uint32_t x;
        std::memcpy(&x, at + i, 4);
        return ((x - kOnes32 * 14) & ~x & (kOnes32 * 128)) != 0;
    };
    std::size_t i = 0;
    if (n >= 8) {
        for (; i + 8 <= n; i += 8)
            if (low8(i)) break;
        if (i == n || (i + 8 > n && !low8(n - 8))) return;
    } else if (n >= 4) {
        if (!low4(0) && !low4(n - 4)) return;
    }
    for (; i < n; ++i)
        if (at[i] == '\n' || at[i] == '\r') at[i] = ' ';
}

}  // namespace csv_detail

// Part numbers per category, shared by every file of one program run.
class csv_file_names {
public:
    const std::string extension = "csv";
    // With next false: the stored number (1 stored first if none). With next true: 1 if none,
    // else the stored number plus one. The result is stored.
    int part(const std::string& category, bool next);
    std::map<std::string, int> part_numbers;
};

// The database import script of one program run. Its lines are collected while the run goes
// on and the file is written at the end (finish), only when every CSV part it names was
// written whole: a run that fails or stops early leaves no script, so its parts cannot be
// loaded as if they were complete. A fresh run removes the script of an earlier run at once,
// as it overwrites that run's parts.
class sql_script {
public:
    sql_script();
    // Calls finish().
    ~sql_script();
    sql_script(const sql_script&) = delete;
    sql_script& operator=(const sql_script&) = delete;

    // Stores run id and version; when fresh, starts the script "kel.<runid>.sql" of directory
    // with the preamble. False when an earlier script there cannot be removed (reported on
    // standard error).
    bool open(const std::string& directory, const std::string& runid, int version, bool fresh);
    void add_file(const std::string& category, int part);
    // A part of the run could not be written whole: the script will not be written.
    void part_failed() { parts_ok_ = false; }
    // A text of the row at byte `offset` of CSV part `file_name` holds a separator or the row
    // end, so its fields cannot be told apart: noted in the script for the loader.
    void note_ambiguous_row(const std::string& file_name, std::int64_t offset);
    // Writes the script when every part was written, else says why there is none. Once only;
    // true when the script was written (or none was started).
    bool finish();
    // False once a create or write has failed, or the script was not written.
    bool good() const { return good_; }
    const std::string& path() const { return path_; }
    // The lines so far.
    const std::string& text() const { return text_; }

    const std::string extension = "sql";
    std::string runid;
    int version = 1;

private:
    void add_line(std::string_view line);

    std::string directory_;
    std::string name_;
    std::string path_;
    std::string text_;
    bool started_ = false;
    bool parts_ok_ = true;
    bool good_ = true;
    std::set<std::string> ambiguous_parts_;
};

class csv_file;
class CsvSink;

// One row under construction. field() starts a new column (the separator goes in front of
// every column but the first); append() adds to the current column.
class CsvRow {
public:
    CsvRow& field(std::string_view text);
    CsvRow& field(std::int64_t v) { return decimal_field(v); }
    CsvRow& field(std::uint64_t v) { return decimal_field(v); }
    CsvRow& field(std::int32_t v) { return field(static_cast<std::int64_t>(v)); }
    CsvRow& field(std::uint32_t v) { return field(static_cast<std::uint64_t>(v)); }
    CsvRow& field(char c) { return field(std::string_view(&c, 1)); }
    // A column of fixed text without line breaks (a label), copied as it is.
    CsvRow& label(std::string_view text);
    CsvRow& append(std::string_view text);
    CsvRow& append(std::int64_t v) { return decimal_append(v); }
    CsvRow& append(std::uint64_t v) { return decimal_append(v); }
    CsvRow& append(std::int32_t v) { return append(static_cast<std::int64_t>(v)); }
    CsvRow& append(std::uint32_t v) { return append(static_cast<std::uint64_t>(v)); }
    CsvRow& append(char c) { return append(std::string_view(&c, 1)); }
    // A number joined to the current column by a character that is not the field separator's
    // business (the object/function separator inside a pair column).
    CsvRow& join(char between, std::int64_t v);
    CsvRow& join(char between, std::uint64_t v);
    // Hexadecimal (lower case, no prefix) column, for the few columns that print addresses so.
    CsvRow& field_hex(std::uint64_t v);
    // Ends the row with a line feed and hands it to the file: the one place rows reach disk.
    void end();
    // Everything written since the row began (for tests and debug lines).
    std::string_view text() const;

private:
    friend class csv_file;
    friend class CsvNumbers;
    friend class CsvSink;
    explicit CsvRow(csv_file& file) : file_(file) {}
    void separate();
    char* room(std::size_t bytes);
    // Room for a separator and any number; writes the separator unless the column is the first.
    char* number_field();
    template <typename T>
    CsvRow& decimal_field(T v);
    template <typename T>
    CsvRow& decimal_append(T v);
    void put(std::string_view text);
    template <typename T>
    void put_number(T v, int base = 10);
    csv_file& file_;
    bool first_ = true;
};

class csv_file {
public:
    // Names the part, opens it (truncating when fresh, appending otherwise), registers a fresh
    // part in the script and prints "csv_file: <path> <1|0>".
    csv_file(csv_file_names& names, sql_script& script, std::string category,
             std::string directory, std::string runid, bool fresh);
    ~csv_file();
    csv_file(const csv_file&) = delete;
    csv_file& operator=(const csv_file&) = delete;

    // Starts a row; first, when splitting is on and the file has reached limit + base, the next
    // part is created fresh and registered.
    CsvRow& row();
    void set_split(bool on, std::int64_t limit, std::int64_t base);
    void flush();
    // False while the open part cannot be written: it could not be created or a write failed
    // (reported on standard error once); its rows are lost.
    bool good() const { return good_; }
    // True when standard output or standard error writes to the same file.
    bool shares_messages() const { return shares_messages_; }
    const std::string& category() const { return category_; }
    const std::string& file_name() const { return file_name_; }
    const std::string& path() const { return path_; }
    // Bytes in the current part; -1 while it cannot be written, so a failed part never splits
    // at a limit of 0 or more.
    std::int64_t position() const { return good_ ? position_ : -1; }

private:
    friend class CsvRow;
    friend class CsvNumbers;
    friend class CsvSink;
    bool open(bool fresh, bool next_part);
    void close();
    void end_row(bool ambiguous);
    void grow(std::size_t bytes);
    void write_out(const char* data, std::size_t bytes);
    void fail(const char* what, int err);

    csv_file_names& names_;
    sql_script& script_;
    std::FILE* out_ = nullptr;
    std::string file_name_, path_;
    const std::string directory_, runid_, category_;
    const std::string extension_ = "csv";
    bool split_ = false;
    std::int64_t split_limit_ = std::int64_t{1} << 30;
    std::int64_t split_base_ = 0;
    std::int64_t position_ = 0;
    bool good_ = true;
    bool shares_messages_ = false;
    // Rows of categories other than "queries" and "flowdata" are one line each: line breaks in
    // their texts become blanks.
    bool multi_line_ = false;
    // Categories whose last field is a text that may hold the separator.
    bool free_text_last_ = false;
    // Of the row under construction: separators written between its fields, and the field
    // (counted as separators before it) of the first text that holds the separator, -1 if none.
    // Such a row cannot be read back unless that text is the row's last field.
    int row_separators_ = 0;
    int separator_text_field_ = -1;
    // Rows are built in place at the end of the file's buffer: buf_[0, row_start_) holds whole
    // rows not yet handed to the file, buf_[row_start_, len_) the row under construction.
    std::unique_ptr<char[]> buf_;
    std::size_t cap_ = 0, len_ = 0, row_start_ = 0;
    // Under the every_row policy: buf_[0, sent_) is already in the file.
    std::size_t sent_ = 0;
    bool in_row_ = false;
    CsvRow row_{*this};
};

inline char* CsvRow::number_field() {
    constexpr std::size_t kMost = 1 + 24;
    if (file_.cap_ - file_.len_ < kMost) file_.grow(kMost);
    char* at = file_.buf_.get() + file_.len_;
    if (!first_) {
        *at++ = field_separator;
        ++file_.row_separators_;
    }
    first_ = false;
    return at;
}

inline char* CsvRow::room(std::size_t bytes) {
    if (file_.cap_ - file_.len_ < bytes) file_.grow(bytes);
    return file_.buf_.get() + file_.len_;
}

inline void CsvRow::separate() {
    if (!first_) {
        *room(1) = field_separator;
        ++file_.len_;
        ++file_.row_separators_;
    }
    first_ = false;
}

inline void CsvRow::put(std::string_view text) {
    if (text.empty()) return;  // its data may be null
    if (file_.separator_text_field_ < 0 && std::memchr(text.data(), field_separator, text.size()))
        file_.separator_text_field_ = file_.row_separators_;
    char* at = room(text.size());
    std::memcpy(at, text.data(), text.size());
    file_.len_ += text.size();
    if (!file_.multi_line_) csv_detail::blank_line_breaks(at, text.size());
}

inline CsvRow& CsvRow::field(std::string_view text) {
    separate();
    put(text);
    return *this;
}

inline CsvRow& CsvRow::append(std::string_view text) {
    first_ = false;
    put(text);
    return *this;
}

template <typename T>
inline CsvRow& CsvRow::decimal_append(T v) {
    first_ = false;
    char* end = csv_detail::write_decimal(room(24), v);
    file_.len_ = static_cast<std::size_t>(end - file_.buf_.get());
    return *this;
}

inline CsvRow& CsvRow::join(char between, std::int64_t v) {
    *room(1) = between;
    ++file_.len_;
    return decimal_append(v);
}

inline CsvRow& CsvRow::join(char between, std::uint64_t v) {
    *room(1) = between;
    ++file_.len_;
    return decimal_append(v);
}

inline CsvRow& CsvRow::label(std::string_view text) {
    if (file_.cap_ - file_.len_ < text.size() + 1) file_.grow(text.size() + 1);
    char* at = file_.buf_.get() + file_.len_;
    if (!first_) {
        *at++ = field_separator;
        ++file_.row_separators_;
    }
    first_ = false;
    if (!text.empty()) std::memcpy(at, text.data(), text.size());
    file_.len_ = static_cast<std::size_t>(at + text.size() - file_.buf_.get());
    return *this;
}

template <typename T>
inline CsvRow& CsvRow::decimal_field(T v) {
    char* end = csv_detail::write_decimal(number_field(), v);
    file_.len_ = static_cast<std::size_t>(end - file_.buf_.get());
    return *this;
}

class CsvNumbers;

// The text of a run of n number columns as it was last written, kept by the owner of numbers that
// seldom change (peaks, totals), so that a row copies it while they stay the same. It holds the
// separator it was written with.
template <std::size_t n>
class CsvRunCache {
private:
    friend class CsvNumbers;
    static constexpr std::size_t kBytes = n * (1 + 20);
    static_assert(kBytes <= 255, "the held length is one byte");
    std::array<std::uint64_t, n> values_{};
    int separator_ = -1;  // -1: nothing held
    std::uint8_t length_ = 0;
    std::array<char, kBytes> text_{};
};

// A run of number columns and labels, written into room reserved once for the whole run: the
// wide rows of the memory category have about seventy in a row, and one bound check costs less
// than seventy. The row takes the text back when the run ends; nothing else may write to the row
// meanwhile.
class CsvNumbers {
public:
    // Room for up to columns number columns and label_bytes bytes of labels, each label counted
    // with its separator.
    CsvNumbers(CsvRow& row, std::size_t columns, std::size_t label_bytes)
        : row_(row),
          at_(row.room(columns * kColumn + label_bytes)),
          start_(row.first_ ? at_ : nullptr),
          separator_(field_separator) {
        row.first_ = false;
#ifndef NDEBUG
        end_ = at_ + columns * kColumn + label_bytes;
#endif
    }
    ~CsvNumbers() {
        // A run that starts the row drops the separator in front of its first column.
        if (start_ && at_ > start_) {
            std::memmove(start_, start_ + 1, static_cast<std::size_t>(at_ - start_ - 1));
            --at_;
        }
        row_.file_.len_ = static_cast<std::size_t>(at_ - row_.file_.buf_.get());
    }
    CsvNumbers(const CsvNumbers&) = delete;
    CsvNumbers& operator=(const CsvNumbers&) = delete;

    // A column of fixed text without line breaks.
    CsvNumbers& label(std::string_view text) {
        *at_++ = separator_;
        if (!text.empty()) std::memcpy(at_, text.data(), text.size());
        at_ += text.size();
        check();
        return *this;
    }
    // A column of any text, whose bytes the run's label room must count: line breaks become
    // blanks as in CsvRow::field.
    // Only rows without a free last text use it: a separator in the text makes the row ambiguous.
    CsvNumbers& text(std::string_view text) {
        if (!text.empty() && std::memchr(text.data(), separator_, text.size()))
            row_.file_.separator_text_field_ = 0;
        label(text);
        if (!row_.file_.multi_line_) csv_detail::blank_line_breaks(at_ - text.size(), text.size());
        return *this;
    }
    // One column of two numbers joined by a character; it takes the room of two number columns.
    template <typename T, typename U>
    CsvNumbers& joined(T first, char between, U second) {
        (*this)(first);
        *at_++ = between;
        put(second);
        check();
        return *this;
    }

    // Columns of the numbers v, copied from cache when it holds the same numbers, else written
    // and kept in cache. The room reserved for the run must count them as number columns.
    template <std::size_t n, typename... T>
        requires(sizeof...(T) == n && (std::is_integral_v<T> && ...))
    CsvNumbers& cached(CsvRunCache<n>& cache, T... v) {
        // A value's bits stand for it: at one call site every column keeps its type.
        const std::array<std::uint64_t, n> now{static_cast<std::uint64_t>(v)...};
        bool same = cache.separator_ == static_cast<unsigned char>(separator_);
        for (std::size_t i = 0; i < n; ++i) same &= cache.values_[i] == now[i];
        if (same) {
            std::memcpy(at_, cache.text_.data(), CsvRunCache<n>::kBytes);
            at_ += cache.length_;
        } else {
            char* const from = at_;
            (*this)(v...);
            cache.values_ = now;
            cache.separator_ = static_cast<unsigned char>(separator_);
            cache.length_ = static_cast<std::uint8_t>(at_ - from);
            std::memcpy(cache.text_.data(), from, cache.length_);
        }
        check();
        return *this;
    }

    // One column per number. The position is kept in a local while they are written: a store
    // through a char pointer could change any member, which would have to be read again.
    template <typename... T>
        requires(std::is_integral_v<T> && ...)
    CsvNumbers& operator()(T... v) {
        char* at = at_;
        const char separator = separator_;
        ((*at++ = separator, at = put_at(at, v)), ...);
        at_ = at;
        check();
        return *this;
    }

private:
    template <typename T>
    static char* put_at(char* at, T v) {
        if constexpr (std::is_signed_v<T>)
            return csv_detail::write_decimal(at, static_cast<std::int64_t>(v));
        else
            return csv_detail::write_decimal(at, static_cast<std::uint64_t>(v));
    }
    template <typename T>
    void put(T v) {
        at_ = put_at(at_, v);
    }
    // A separator and the longest number, "-9223372036854775808" or twenty digits.
    static constexpr std::size_t kColumn = 1 + 20;
    void check() const {
#ifndef NDEBUG
        if (at_ > end_) std::abort();
#endif
    }
    CsvRow& row_;
    char* at_;
    char* const start_;
    const char separator_;
#ifndef NDEBUG
    char* end_;
#endif
};

// When finished rows reach the file. buffered, the default, collects whole rows per file (see
// above); every_row writes and flushes each row at once and exists for tests and to measure what
// buffering saves.
enum class csv_flush { every_row, buffered };
void set_csv_flush(csv_flush policy);

// Flushes every open CSV file and import script, then standard output and standard error;
// called on every way out of the program.
void flush_all_outputs();
// At most once a second, flush_all_outputs. Cheap enough to call every few records.
void flush_if_due();
// Rows ended so far, over every CSV file of the run.
std::uint64_t csv_rows_written();
// True when some output file could not be created or written during the run.
bool output_failed();
// How many distinct output files could not be created or written; only the first failure of
// each directory is reported as it happens.
std::size_t output_failures();
// Opens and checks (once per run) the directory that outputs are written into: its own, not a
// link, writable by no one else. -1 when it may not be used: refusal names why, or is null with
// errno set. Every CSV part and import script is then opened relative to it, never through a
// link.
int output_dir(const std::string& directory, const char** refusal);

// Standard output and standard error (std::cout, std::cerr) through buffers of their own, so
// that a message costs no system call. When both go to one file or terminal, before one stream
// takes bytes while the other holds some, the other stream is flushed, after the rows of any CSV
// file or script that is that same file: messages keep the order in which they were made,
// against each other and against the rows before them. Streams that go to different files keep
// their bytes until a buffer fills. Flushing a stream (std::flush, std::endl) leaves its bytes in
// the buffer; flush_all_outputs writes them. Nothing else may write to descriptors 1 and 2
// meanwhile.
void buffer_message_streams();

// SIGINT, SIGTERM and SIGHUP are noted, and the program ends at the next row or record
// boundary: whole rows and messages are flushed, then the signal ends the process as usual.
void handle_termination_signals();
// Ends the program when a termination signal was noted; called at row and record boundaries.
void end_if_signalled();

}  // namespace kel
