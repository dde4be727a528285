#include "output/csv.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <csignal>
#include <cstring>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <streambuf>
#include <utility>
#include <vector>

#include "output/progress.h"
#include "rows/schema.h"
#include "platform/platform.h"
#include "tracefmt/settings.h"

namespace kel {

char* csv_detail::write_long_decimal(char* p, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::little) {
        if (v >= 100000000) {
            const std::uint64_t high = v / 100000000;
            p = write_decimal(p, high);
            const std::uint64_t text =
                eight_digits(static_cast<std::uint32_t>(v - high * 100000000)) + kAsciiZeros;
            std::memcpy(p, &text, 8);
            return p + 8;
        }
    }
    // Two digits at a time from the end, after counting them.
    unsigned digits = 1;
    for (std::uint64_t rest = v; rest >= 10; rest /= 10) ++digits;
    char* const end = p + digits;
    char* at = end;
    while (v >= 100) {
        const auto pair = static_cast<unsigned>(v % 100);
        v /= 100;
        at -= 2;
        std::memcpy(at, kDigitPairs + 2 * pair, 2);
    }
    if (v >= 10)
        std::memcpy(at - 2, kDigitPairs + 2 * v, 2);
    else
        at[-1] = static_cast<char>('0' + v);
    return end;
}

namespace {

std::uint64_t rows_ended = 0;
bool any_failure = false;
// Paths that failed, and directories already named in a message: a directory that cannot be
// written gives one line, not one per file, and the run ends with the count of files.
std::set<std::string>& failed_paths() {
    static std::set<std::string> paths;
    return paths;
}
std::set<std::string>& reported_dirs() {
    static std::set<std::string> dirs;
    return dirs;
}
csv_flush flush_policy = csv_flush::buffered;
// Big enough that a file costs one system call per many rows, small enough for ten files.
constexpr std::size_t kFileBuffer = 64 * 1024;

volatile std::sig_atomic_t noted_signal = 0;

void flush_messages();

// Live objects, so that an early exit can flush them. Function-local so that a static owner
// constructed before first use still finds the list alive in its destructor.
std::vector<csv_file*>& live_files() {
    static std::vector<csv_file*> list;
    return list;
}

template <typename T>
void forget(std::vector<T*>& list, T* item) {
    for (auto& p : list) {
        if (p == item) {
            p = list.back();
            list.pop_back();
            return;
        }
    }
}

// One line for a file that was refused, or that could not be opened or written (reason null:
// errno): "kel: cannot write CSV file <path>: <reason>", for the first failing file of a
// directory only; not "csv_file: ", which starts progress lines.
void report_open(const char* who, const char* what, const std::string& path, const char* reason,
                 int err) {
    any_failure = true;
    failed_paths().insert(path);
    const auto slash = path.rfind('/');
    if (!reported_dirs().insert(slash == std::string::npos ? "." : path.substr(0, slash)).second)
        return;
    flush_messages();
    std::fprintf(stderr, "kel: %s %s %s: %s\n", what, who, path.c_str(),
                 reason ? reason : std::strerror(err));
    std::fflush(stderr);
}

void report(const char* who, const char* what, const std::string& path, int err) {
    report_open(who, what, path, nullptr, err);
}

struct CheckedDir {
    int fd = -1;
    const char* refusal = nullptr;
    std::string why;  // the refusal as said of a file in it
    int err = 0;
};

// Held open for the whole run: the directory checked is the one every file goes into.
std::map<std::string, CheckedDir>& checked_dirs() {
    static std::map<std::string, CheckedDir> dirs;
    return dirs;
}

const CheckedDir& checked_dir(const std::string& directory) {
    auto [it, fresh] = checked_dirs().try_emplace(directory);
    if (fresh) {
        it->second.fd = platform::open_checked_dir(directory.c_str(), &it->second.refusal);
        it->second.err = errno;
        if (it->second.refusal)
            it->second.why = std::string("its directory is not used: ") + it->second.refusal;
    }
    return it->second;
}

// Opens name in directory for writing through the checked directory handle. Null with reason or
// errno set.
std::FILE* open_output(const std::string& directory, const std::string& name, bool fresh,
                       const char*& reason) {
    const CheckedDir& dir = checked_dir(directory);
    if (dir.fd < 0) {
        reason = dir.refusal ? dir.why.c_str() : nullptr;
        errno = dir.err;
        return nullptr;
    }
    return platform::fopen_in_dir(dir.fd, name.c_str(),
                                  fresh ? platform::InDir::rewrite : platform::InDir::append,
                                  &reason);
}

// Inside a T-SQL string literal a quote is written twice; anything else passes unchanged.
std::string sql_literal(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        out += c;
        if (c == '\'') out += '\'';
    }
    out += '\'';
    return out;
}

bool shares_message_stream(std::FILE* f) {
    return f && (platform::stream_is_fd_file(f, 1) || platform::stream_is_fd_file(f, 2));
}

}  // namespace

int csv_file_names::part(const std::string& category, bool next) {
    auto [it, inserted] = part_numbers.try_emplace(category, 1);
    if (next && !inserted) ++it->second;
    return it->second;
}

// ---- sql_script

sql_script::sql_script() = default;

sql_script::~sql_script() {
    finish();
}

bool sql_script::open(const std::string& directory, const std::string& run_id, int header_version,
                      bool fresh) {
    runid = run_id;
    version = header_version;
    if (!fresh) return true;
    started_ = true;
    parts_ok_ = good_ = true;
    ambiguous_parts_.clear();
    text_.clear();
    directory_ = directory;
    name_ = "kel." + runid + "." + extension;
    path_ = directory + "/" + name_;
    const CheckedDir& dir = checked_dir(directory);
    if (dir.fd < 0) {
        good_ = false;
        errno = dir.err;
        report_open("import script", "cannot create", path_, dir.refusal ? dir.why.c_str() : nullptr,
                    errno);
        return false;
    }
    // The parts of an earlier run are overwritten now: its script must not outlive them.
    if (!platform::remove_in_dir(dir.fd, name_.c_str())) {
        good_ = false;
        report("import script", "cannot remove the earlier", path_, errno);
        return false;
    }
    add_line("USE KEL");
    add_line("DECLARE @RUNID varchar(10)");
    add_line("DECLARE @Path varchar(100)");
    add_line("");
    add_line("SET @RUNID = " + sql_literal(runid));
    add_line("SET @Path = '$(ScriptDir)\\'");
    add_line("");
    return true;
}

void sql_script::add_file(const std::string& category, int part) {
    const bool memory = category == "memory";
    std::string line = memory ? "execute Do_Import_Kel_Csv_File_Memory @Path, "
                              : "execute Do_Import_Kel_Csv_File @Path, ";
    line += sql_literal(runid);
    line += ", ";
    line += sql_literal(category + std::to_string(version));
    line += ", ";
    line += sql_literal(category);
    line += ", ";
    line += sql_literal(std::to_string(part));
    if (category == "queries" || category == "flowdata") line += ", '<<>>'";
    line += ';';
    add_line(line);
}

// A comment to the database's script processor; the loader refuses the part it names.
void sql_script::note_ambiguous_row(const std::string& file_name, std::int64_t offset) {
    if (!started_ || !ambiguous_parts_.insert(file_name).second) return;
    add_line("-- ambiguous row at byte " + std::to_string(offset) + " of " + file_name);
}

void sql_script::add_line(std::string_view line) {
    if (!started_) return;
    text_ += line;
    text_ += platform::text_line_end;
}

bool sql_script::finish() {
    if (!started_) return good_;
    started_ = false;
    if (!good_) return false;
    if (!parts_ok_) {
        good_ = false;
        any_failure = true;
        failed_paths().insert(path_);
        flush_messages();
        std::fprintf(stderr, "kel: import script %s not written: CSV parts of the run are incomplete\n",
                     path_.c_str());
        std::fflush(stderr);
        return false;
    }
    const char* reason = nullptr;
    std::FILE* out = open_output(directory_, name_, true, reason);
    if (!out) {
        good_ = false;
        report_open("import script", "cannot create", path_, reason, errno);
        return false;
    }
    const bool written = std::fwrite(text_.data(), 1, text_.size(), out) == text_.size() &&
                         std::fflush(out) == 0;
    const int write_errno = errno;
    const bool closed = std::fclose(out) == 0;
    if (!written || !closed) {
        // Half a script would load as a smaller run.
        good_ = false;
        const int err = written ? errno : write_errno;
        (void)platform::remove_in_dir(checked_dir(directory_).fd, name_.c_str());
        report("import script", "cannot write", path_, err);
        return false;
    }
    return true;
}

// ---- CsvRow

template <typename T>
void CsvRow::put_number(T v, int base) {
    constexpr std::size_t kDigits = 24;  // 64 bits in decimal with a sign, or in hexadecimal
    char* at = room(kDigits);
    file_.len_ += static_cast<std::size_t>(std::to_chars(at, at + kDigits, v, base).ptr - at);
}

CsvRow& CsvRow::field_hex(std::uint64_t v) {
    separate();
    put_number(v, 16);
    return *this;
}

void CsvRow::end() {
    ++rows_ended;
    *room(1) = '\n';
    ++file_.len_;
    bool ambiguous = file_.separator_text_field_ >= 0 &&
                     (!file_.free_text_last_ || file_.separator_text_field_ != file_.row_separators_);
    // A multi-line row ends at the first "<<>>" that ends a line.
    if (file_.multi_line_ && !ambiguous) {
        const std::string_view row = text();
        ambiguous = row.find("<<>>\n") != row.size() - 5;
    }
    file_.end_row(ambiguous);
    end_if_signalled();
}

std::string_view CsvRow::text() const {
    return {file_.buf_.get() + file_.row_start_, file_.len_ - file_.row_start_};
}

// ---- csv_file

namespace {

// A category outside the schema (a test's own) is one line per row with no free text.
const rows::Table& table_of(const std::string& category) {
    static const rows::Table plain;
    const rows::Table* t = rows::find_table(category);
    return t ? *t : plain;
}

}  // namespace

csv_file::csv_file(csv_file_names& names, sql_script& script, std::string category,
                   std::string directory, std::string runid, bool fresh)
    : names_(names),
      script_(script),
      directory_(std::move(directory)),
      runid_(std::move(runid)),
      category_(std::move(category)),
      multi_line_(table_of(category_).multi_line),
      free_text_last_(table_of(category_).free_text_last) {
    live_files().push_back(this);
    open(fresh, false);
}

csv_file::~csv_file() {
    close();
    forget(live_files(), this);
}

bool csv_file::open(bool fresh, bool next_part) {
    const int part = names_.part(category_, next_part);
    file_name_ = "kel." + runid_ + "." + category_ + "." + std::to_string(part) + "." + extension_;
    path_ = directory_ + "/" + file_name_;
    const char* reason = nullptr;
    out_ = open_output(directory_, file_name_, fresh, reason);
    const int open_errno = errno;
    // Rows are collected whole in buf_; stdio must not cut them again.
    if (out_) std::setvbuf(out_, nullptr, _IONBF, 0);
    shares_messages_ = shares_message_stream(out_);
    good_ = out_ != nullptr;
    position_ = 0;
    // An appended part counts what it already holds, so a second trace set splits it in time.
    if (out_ && !fresh && std::fseek(out_, 0, SEEK_END) == 0) {
        const long end = std::ftell(out_);
        if (end > 0) position_ = end;
    }
    if (fresh) script_.add_file(category_, part);
    if (!out_) {
        good_ = false;
        report_open("CSV file", fresh ? "cannot create" : "cannot open", path_, reason, open_errno);
    }
    std::cout << "csv_file: " << path_ << (fresh ? " 1\n" : " 0\n");
    return out_ != nullptr;
}

void csv_file::close() {
    if (!out_) return;
    flush();
    const bool closed = std::fclose(out_) == 0;
    const int close_errno = errno;
    out_ = nullptr;
    if (!closed && good_) fail("cannot close", close_errno);
}

void csv_file::fail(const char* what, int err) {
    good_ = false;
    script_.part_failed();
    report("CSV file", what, path_, err);
}

CsvRow& csv_file::row() {
    // A row begun and never ended is dropped.
    if (in_row_) len_ = row_start_;
    if (sent_ > 0) len_ = sent_ = row_start_ = 0;
    if (split_) {
        std::int64_t threshold;
        if (__builtin_add_overflow(split_limit_, split_base_, &threshold))
            threshold = split_base_ > 0 ? std::numeric_limits<std::int64_t>::max()
                                        : std::numeric_limits<std::int64_t>::min();
        if (position() >= threshold) {
            close();
            open(true, true);
        }
    }
    if (len_ >= kFileBuffer) flush();
    row_start_ = len_;
    in_row_ = true;
    row_.first_ = true;
    row_separators_ = 0;
    separator_text_field_ = -1;
    return row_;
}

void csv_file::set_split(bool on, std::int64_t limit, std::int64_t base) {
    split_ = on;
    split_limit_ = limit;
    split_base_ = base;
}

// The one place where rows reach the file. A failed part takes no more rows: the file then
// ends at a row boundary, and the failure was reported once.
void csv_file::end_row(bool ambiguous) {
    in_row_ = false;
    if (!out_ || !good_) {
        len_ = row_start_;
        return;
    }
    if (ambiguous) script_.note_ambiguous_row(file_name_, position_);
    position_ += static_cast<std::int64_t>(len_ - row_start_);
    if (flush_policy == csv_flush::every_row) {
        // Written at once, and kept in the buffer for text() until the next row.
        write_out(buf_.get() + row_start_, len_ - row_start_);
        sent_ = len_;
    }
}

void csv_file::grow(std::size_t bytes) {
    const std::size_t cap = std::max({cap_ * 2, len_ + bytes, kFileBuffer + kFileBuffer / 8});
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (len_ > 0) std::memcpy(bigger.get(), buf_.get(), len_);
    buf_ = std::move(bigger);
    cap_ = cap;
}

void csv_file::write_out(const char* data, std::size_t bytes) {
    if (!out_ || !good_) return;
    if (std::fwrite(data, 1, bytes, out_) != bytes) fail("cannot write", errno);
}

// Writes the whole rows; a row under construction stays.
void csv_file::flush() {
    const std::size_t whole = in_row_ ? row_start_ : len_;
    if (whole <= sent_) return;
    write_out(buf_.get() + sent_, whole - sent_);
    sent_ = 0;
    std::memmove(buf_.get(), buf_.get() + whole, len_ - whole);
    len_ -= whole;
    row_start_ = 0;
}

void set_csv_flush(csv_flush policy) { flush_policy = policy; }

namespace {

void flush_rows() {
    for (csv_file* f : live_files()) f->flush();
}

// Only files that are also a message stream's destination can change what order a reader of the
// streams sees; flushing the others at every change of stream would cost a write each time.
void flush_rows_sharing_messages() {
    for (csv_file* f : live_files())
        if (f->shares_messages()) f->flush();
}

// One message stream: bytes collect here and go out whole when the buffer is full, when the
// other stream is about to take bytes, and on flush_all_outputs.
class MessageBuffer : public std::streambuf {
public:
    explicit MessageBuffer(int fd) : fd_(fd) { setp(buf_, buf_ + sizeof buf_); }
    void pair_with(MessageBuffer* other) { other_ = other; }
    bool holds_bytes() const { return pptr() != pbase(); }
    void drain() {
        const auto n = static_cast<std::size_t>(pptr() - pbase());
        setp(buf_, buf_ + sizeof buf_);
        if (n > 0) {
            progress_hide_for(fd_);
            (void)platform::write_all(fd_, buf_, n);
        }
    }

protected:
    int_type overflow(int_type c) override {
        take_turn();
        if (pptr() == epptr()) drain();
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
        return c;
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        take_turn();
        for (std::streamsize left = n; left > 0;) {
            if (pptr() == epptr()) drain();
            const auto room = static_cast<std::streamsize>(epptr() - pptr());
            const std::streamsize k = left < room ? left : room;
            std::memcpy(pptr(), s, static_cast<std::size_t>(k));
            pbump(static_cast<int>(k));
            s += k;
            left -= k;
        }
        return n;
    }
    // std::flush and std::endl keep the bytes: flush_all_outputs writes them.
    int sync() override { return 0; }

private:
    void take_turn() {
        if (other_ && other_->holds_bytes()) {
            flush_rows_sharing_messages();
            other_->drain();
        }
    }

    int fd_;
    MessageBuffer* other_ = nullptr;
    char buf_[16 * 1024];
};

MessageBuffer* out_buffer = nullptr;
MessageBuffer* err_buffer = nullptr;

void flush_messages() {
    if (!out_buffer) return;
    // Whichever stream has bytes, has them since the other was last written: their order is
    // kept by writing both, in either order, as only one holds bytes.
    out_buffer->drain();
    err_buffer->drain();
}

void note_signal(int sig) { noted_signal = sig; }

std::chrono::steady_clock::time_point last_flush = std::chrono::steady_clock::now();

}  // namespace

void flush_all_outputs() {
    flush_rows();
    flush_messages();
    std::fflush(stdout);
    std::fflush(stderr);
    last_flush = std::chrono::steady_clock::now();
}

void flush_if_due() {
    if (std::chrono::steady_clock::now() - last_flush >= std::chrono::seconds(1)) flush_all_outputs();
}

void buffer_message_streams() {
    if (out_buffer) return;
    // Made first, so that they outlive the exit handler below.
    (void)live_files();
    std::cout.flush();
    std::cerr.flush();
    std::fflush(stdout);
    std::fflush(stderr);
    // Never destroyed: static destructors may still print.
    out_buffer = new MessageBuffer(1);
    err_buffer = new MessageBuffer(2);
    // Streams that go to different files show no order between them: each then keeps its bytes
    // until its buffer fills or everything is flushed.
    if (platform::stream_is_fd_file(stdout, 2)) {
        out_buffer->pair_with(err_buffer);
        err_buffer->pair_with(out_buffer);
    }
    std::cout.rdbuf(out_buffer);
    std::cerr.rdbuf(err_buffer);
    std::cerr.unsetf(std::ios_base::unitbuf);
    std::atexit([] { flush_messages(); });
}

void handle_termination_signals() { platform::on_termination_signals(note_signal); }

void end_if_signalled() {
    if (noted_signal == 0) return;
    const int sig = noted_signal;
    flush_all_outputs();
    progress_clear();
    platform::end_by_signal(sig);
}

bool output_failed() { return any_failure; }

std::uint64_t csv_rows_written() { return rows_ended; }

std::size_t output_failures() { return failed_paths().size(); }

int output_dir(const std::string& directory, const char** refusal) {
    const CheckedDir& dir = checked_dir(directory);
    *refusal = dir.refusal;
    errno = dir.err;
    return dir.fd;
}

}  // namespace kel
