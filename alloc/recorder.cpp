// The trace recorder: settings, run directory and files, header document, rotation, record
// writers, location interning and markers. Process-wide state; its entry points hold the
// allocator's lock while the process has more than one thread.
//
// Allocation rule: everything the recorder keeps comes from kel_calloc (the standard heap),
// records are assembled in fixed buffers, and nothing here may call back into the traced
// allocator.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "alloc/kel_alloc.h"
#include "alloc/mal_internal.h"
#include "platform/platform.h"
#include "tracefmt/records.h"

namespace {

using kel::kRecordTypeCount;
using kel::rec::kDataBufferBytes;

// The design's fixed areas; a path that does not fit switches the recorder off.
constexpr std::size_t kRunPathArea = 272;
constexpr std::size_t kDataPathArea = 288;
constexpr std::size_t kRecordBufferBytes = 5000;
constexpr std::size_t kMarkerArea = 1024;
constexpr std::size_t kRunIdCut = 9;
constexpr std::size_t kHashBuckets = 911;
constexpr std::size_t kFormatArea = 32;

// Sizes of the allocator's structures, published in the header for the analysis side.
constexpr unsigned long long kEntryHeaderBytes = 24;
constexpr unsigned long long kBlockHeaderBytes = 16;
constexpr unsigned long long kGroupRecordBytes = 192;

struct Settings {
    bool read = false;
    const char* level = nullptr;
    const char* dir = nullptr;
    const char* size = nullptr;
    const char* prefix = nullptr;
    const char* bufmode = nullptr;
    const char* runid_env = nullptr;
    char* runid = nullptr;  // settled run id, sized to it
    bool keep_environment = false;
};

struct HashLoc {
    const char* addr;
    std::int64_t index;  // locations emitted before this one
    HashLoc* next;
};
static_assert(sizeof(HashLoc) == 24, "hash set members are 24 bytes");

struct Recorder {
    bool starting = false;
    int file_type = 0;  // 1 binary, 2 ascii, -1 neither
    int pid = 0;        // as written into names and the header (0 under KEL_NOPID)
    const char* prefix = "kel";
    // prefix.pid, and -N after it for the Nth image the process executed after the first: an
    // exec keeps the pid, and must not write over the trace of the image before.
    char stem[kRunPathArea] = {};
    int image = 0;
    // While an exec is under way: where the header document ended before its end was written.
    bool ended_for_exec = false;
    std::uint64_t exec_cut = 0;
    char run_dir[kRunPathArea] = {};
    char header_path[kRunPathArea] = {};
    char data_path[kDataPathArea] = {};
    char data_rel[kDataPathArea] = {};
    char data_name[kDataPathArea] = {};  // inside the run directory
    std::FILE* header = nullptr;
    std::FILE* data = nullptr;
    // The run directory, opened once: every file is created inside it.
    int dir_fd = -1;
    // What each descriptor was opened on: the program may close one and reuse its number.
    kel::platform::FileIdentity dir_id, header_id, data_id;
    bool taken_over = false;
    // The buffer file (kel_alloc.h) as mapped, null while the records wait in memory instead.
    unsigned char* buffer_map = nullptr;
    char buffer_name[kDataPathArea] = {};
    std::uint64_t size_limit = 4096ull * 1024;
    int sequence = 0;
    std::int64_t start_secs = 0, start_nsecs = 0, end_secs = 0, end_nsecs = 0;
    bool pre_alloc_done = false;
    bool header_written = false;
    // The first failed write stops the trace. The header document is cut back to the end of its
    // last complete element when a write of it fails, so it never ends inside one.
    bool stopped = false;
    bool header_failed = false;
    bool in_element = false;  // inside an element written in several pieces
    std::uint64_t header_bytes = 0, header_kept = 0;
    HashLoc* buckets[kHashBuckets] = {};
    std::int64_t locations_emitted = 0;
    const char* recent[3] = {};
    char formats[kRecordTypeCount][kFormatArea] = {};
    unsigned char record[kRecordBufferBytes] = {};
};

Settings S;
Recorder R;
// Where records wait while no buffer file is mapped.
unsigned char memory_buffer[kDataBufferBytes];
// The heap of kel_calloc: the C library's, named and never called here by name, so that the
// recorder calls nothing a tracer interposes once the tracer has given its own.
kel_calloc_fn heap_calloc = &std::calloc;
kel_free_fn heap_free = &std::free;
kel::rec::BinaryOut& B = kel::rec::binary_out;

void put_le(unsigned char* at, std::uint64_t v, int width);

// The buffer file's head: where the records it holds belong.
void note_buffer_place() {
    if (!R.buffer_map) return;
    __atomic_signal_fence(__ATOMIC_RELEASE);
    put_le(R.buffer_map, B.bytes - B.len, 8);
    put_le(R.buffer_map + 8, static_cast<unsigned>(R.sequence), 4);
}

// In a child made by fork: the records waiting are the child's own from now on, in its memory;
// the parent's buffer file is never stored into from here.
void buffer_to_memory_after_fork() {
    if (!R.buffer_map) return;
    std::memcpy(memory_buffer, B.buf, B.len);
    kel::platform::unmap_file(R.buffer_map, KEL_BUFFER_HEAD_BYTES + kDataBufferBytes);
    R.buffer_map = nullptr;
    B.buf = memory_buffer;
}

// The buffer file of this trace set, created and mapped; the records wait in memory when it
// cannot be had. Its descriptor is closed at once: the program can never write through it.
void open_buffer_file() {
    B.buf = memory_buffer;
    if (B.len || R.dir_fd < 0) return;
    static bool fork_watched = false;
    if (!fork_watched) fork_watched = kel::platform::at_fork_child(buffer_to_memory_after_fork) == 0;
    if (!fork_watched) return;
    std::snprintf(R.buffer_name, sizeof R.buffer_name, "%s.kelbuf", R.stem);
    constexpr std::size_t bytes = KEL_BUFFER_HEAD_BYTES + kDataBufferBytes;
    const int fd = kel::platform::create_file_in_dir(R.dir_fd, R.buffer_name);
    if (fd < 0) return;
    void* at = kel::platform::cut_file(fd, bytes) == 0 ? kel::platform::map_file(fd, bytes)
                                                       : nullptr;
    kel::platform::close_fd(fd);
    if (!at) {
        kel::platform::remove_in_dir(R.dir_fd, R.buffer_name);
        return;
    }
    R.buffer_map = static_cast<unsigned char*>(at);
    B.buf = R.buffer_map + KEL_BUFFER_HEAD_BYTES;
    note_buffer_place();
}

// Lets the buffer file go: removed when the trace set no longer needs it (the records are in the
// data file or given up), else only unmapped (a forked child's copy of the parent's).
void close_buffer_file(bool remove) {
    if (R.buffer_map) {
        kel::platform::unmap_file(R.buffer_map, KEL_BUFFER_HEAD_BYTES + kDataBufferBytes);
        if (remove && R.dir_fd >= 0 && kel::platform::fd_is_file(R.dir_fd, R.dir_id))
            kel::platform::remove_in_dir(R.dir_fd, R.buffer_name);
    }
    R.buffer_map = nullptr;
    B.buf = memory_buffer;
}

const char* non_empty_env(const char* name) {
    const char* v = std::getenv(name);
    return v && *v ? v : nullptr;
}

void switch_off() {
    B.open = false;
    kel_trace_level = 0;
    kel_emit = kel_write_nothing;
}

char* copy_text(const char* s, std::size_t n) {
    char* out = static_cast<char*>(kel_calloc(n + 1));
    if (out) std::memcpy(out, s, n);
    return out;
}

void settle_runid(const char* id, std::size_t cut) {
    char pid_text[24];
    if (!id) {
        std::snprintf(pid_text, sizeof pid_text, "%d", kel::platform::process_id());
        id = pid_text;
    }
    const std::size_t n = std::strlen(id);
    S.runid = copy_text(id, n < cut ? n : cut);
    if (!S.runid) return;
    if (S.keep_environment) return;
    const char* env = std::getenv("KEL_RUNID");
    if (!env || std::strcmp(env, S.runid) != 0) kel_export_runid();
}

void now_ns(std::int64_t& secs, std::int64_t& nsecs) {
    std::int32_t millis = 0;
    kel::platform::now(secs, millis);
    nsecs = static_cast<std::int64_t>(millis) * 1000000;
}

// Time stamps carry the low 32 bits of the seconds.
int emit_timestamp() {
    std::int64_t secs = 0, nsecs = 0;
    now_ns(secs, nsecs);
    return kel_emit(kel_record_format('T'), static_cast<unsigned>(static_cast<std::uint32_t>(secs)),
                    static_cast<unsigned>(nsecs));
}

void stop_trace(const char* file, int err);
void write_header_end();

bool header_ours() { return kel::platform::stream_is_file(R.header, R.header_id); }
bool data_ours() { return kel::platform::stream_is_file(R.data, R.data_id); }
bool dir_ours() { return R.dir_fd >= 0 && kel::platform::fd_is_file(R.dir_fd, R.dir_id); }

void taken_over(const char* file, int fd);

void header_out(const char* p, std::size_t n) {
    if (!R.header || R.header_failed) return;
    if (!header_ours()) {
        taken_over(R.header_path, kel::platform::stream_fd(R.header));
        return;
    }
    if (std::fwrite(p, 1, n, R.header) == n) {
        R.header_bytes += n;
        return;
    }
    const int err = errno;
    R.header_failed = true;
    kel::platform::cut_stream_file(R.header, R.header_kept);
    stop_trace(R.header_path, err);
}

// A complete element is in the header document.
void header_commit() {
    if (!R.header_failed && !R.in_element) R.header_kept = R.header_bytes;
}

// ---- Header document text ----

// Assembles one header line in a fixed buffer; long values are written in pieces. Attribute
// values are escaped so that any program, user or run name keeps the document well-formed.
class HeaderLine {
  public:
    explicit HeaderLine(std::FILE*) {}
    HeaderLine(const HeaderLine&) = delete;
    HeaderLine& operator=(const HeaderLine&) = delete;
    ~HeaderLine() { flush(); }

    HeaderLine& raw(const char* s) {
        while (*s) put(*s++);
        return *this;
    }
    HeaderLine& blanks(int n) {
        for (int i = 0; i < n; ++i) put(' ');
        return *this;
    }
    HeaderLine& value(const char* s, std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            switch (s[i]) {
                case '&':
                    raw("&amp;");
                    break;
                case '<':
                    raw("&lt;");
                    break;
                case '>':
                    raw("&gt;");
                    break;
                case '"':
                    raw("&quot;");
                    break;
                // Kept as references, or the reader would get blanks back.
                case '\t':
                    raw("&#9;");
                    break;
                case '\n':
                    raw("&#10;");
                    break;
                case '\r':
                    raw("&#13;");
                    break;
                default:
                    // No other control character can stand in an XML document at all.
                    put(static_cast<unsigned char>(s[i]) < 0x20 ? '?' : s[i]);
            }
        }
        return *this;
    }
    HeaderLine& value(const char* s) { return value(s, std::strlen(s)); }
    HeaderLine& number(long long v) {
        char t[24];
        std::snprintf(t, sizeof t, "%lld", v);
        return raw(t);
    }
    HeaderLine& unsigned_number(unsigned long long v) {
        char t[24];
        std::snprintf(t, sizeof t, "%llu", v);
        return raw(t);
    }

  private:
    void put(char c) {
        if (n_ == sizeof buf_) flush();
        buf_[n_++] = c;
    }
    void flush() {
        if (n_) header_out(buf_, n_);
        n_ = 0;
    }
    char buf_[1024];
    std::size_t n_ = 0;
};

void header_value_v(int indent, const char* name, const char* format, std::va_list ap) {
    if (!R.header) return;
    char small[1024];
    std::va_list again;
    va_copy(again, ap);
    const int n = kel::platform::format_v(small, sizeof small, format, ap);
    char* text = small;
    if (n >= static_cast<int>(sizeof small)) {
        text = static_cast<char*>(kel_calloc(static_cast<std::size_t>(n) + 1));
        if (text)
            kel::platform::format_v(text, static_cast<std::size_t>(n) + 1, format, again);
        else
            text = small;  // out of memory: the value stays cut
    }
    va_end(again);
    if (n < 0) small[0] = 0;
    HeaderLine(R.header)
        .blanks(indent)
        .raw("<")
        .raw(name)
        .raw(" value=\"")
        .value(text)
        .raw("\" />\n");
    header_commit();
    if (text != small) heap_free(text);
}

// ---- Record writers ----

// Where the data file ends after its last whole record, at most size bytes in: a reader can take
// everything before it.
std::uint64_t whole_records_end(std::FILE* f, std::uint64_t size) {
    if (R.file_type != 1) {
        unsigned char buf[512];
        for (std::uint64_t end = size; end > 0;) {
            const std::uint64_t from = end > sizeof buf ? end - sizeof buf : 0;
            const long n = kel::platform::read_stream_file_at(f, from, buf, end - from);
            if (n != static_cast<long>(end - from)) return 0;
            for (long i = n; i > 0; --i)
                if (buf[i - 1] == '\n') return from + static_cast<std::uint64_t>(i);
            end = from;
        }
        return 0;
    }
    std::uint64_t at = 0;
    unsigned char head[kel::kRecordHeaderBytes];
    while (at + sizeof head <= size &&
           kel::platform::read_stream_file_at(f, at, head, sizeof head) == sizeof head) {
        const std::uint64_t next = at + sizeof head + (head[1] | (head[2] << 8));
        if (next > size) break;
        at = next;
    }
    return at;
}

// After a failed write: the data file keeps its whole records only, and the header lists it
// with the bytes it really holds.
void end_data_file_after_failure() {
    B.len = 0;  // records not yet written are lost with the rest
    close_buffer_file(true);
    if (R.data && !data_ours()) {
        kel::platform::forget_stream(R.data);
        R.data = nullptr;
    }
    if (R.data) {
        const std::int64_t size = kel::platform::stream_file_size(R.data);
        const std::uint64_t keep =
            size > 0 ? whole_records_end(R.data, static_cast<std::uint64_t>(size)) : 0;
        kel::platform::cut_stream_file(R.data, keep);
        kel::platform::close_discarding(R.data);
        R.data = nullptr;
        B.bytes = keep;
        kel_write_file_element();
        kel_header_value(1, "trace", "%s", "KEL has been stopped");
    }
    switch_off();
}

void stop_trace(const char* file, int err) {
    if (R.stopped) return;
    R.stopped = true;
    std::fprintf(stderr, "KEL trace stopped: cannot write %s: %s\n", file, std::strerror(err));
    end_data_file_after_failure();
}

// The program closed a descriptor of the trace and its number now names a file of its own: that
// file is never written nor closed here. The data file, reopened by its name, keeps its whole
// records, and the header says the trace stopped when the header is still the trace's.
void taken_over(const char* file, int fd) {
    if (!R.taken_over)
        std::fprintf(stderr,
                     "KEL trace stopped: descriptor %d of %s was closed or reused by the program; "
                     "its files are left untouched\n",
                     fd, file);
    R.taken_over = R.stopped = true;
    if (R.header && !header_ours()) {
        kel::platform::forget_stream(R.header);
        R.header = nullptr;
    }
    if (R.dir_fd >= 0 && !dir_ours()) R.dir_fd = -1;
    if (R.data && !data_ours()) {
        const std::uint64_t reached = B.bytes - B.len - kel::platform::stream_pending(R.data);
        kel::platform::forget_stream(R.data);
        R.data = nullptr;
        if (R.dir_fd >= 0) R.data = kel::platform::reopen_in_dir(R.dir_fd, R.data_name, R.data_id);
        if (!R.data) {
            B.len = 0;
            B.bytes = reached;
            kel_write_file_element();
            kel_header_value(1, "trace", "%s", "KEL has been stopped");
        }
    }
    end_data_file_after_failure();
}

// A run directory removed under a running trace takes everything written into it along.
bool directory_gone() {
    if (R.dir_fd < 0 || !dir_ours() || !kel::platform::dir_removed(R.dir_fd)) return false;
    if (!R.stopped)
        std::fprintf(stderr, "KEL trace stopped: trace directory %s was removed\n", R.run_dir);
    R.stopped = true;
    end_data_file_after_failure();
    return true;
}

// Runs before every record: the size check on every 32nd record, and a time stamp once the
// counter has passed 1024. 0 when the record may be written.
int prologue() {
    if (B.record_counter % 32 == 0) {
        if (kel_check_rotation() == 1) return -1;
        if (B.record_counter > 1024) {
            if (directory_gone()) return -1;
            B.record_counter = 0;
            emit_timestamp();
        }
    }
    ++B.record_counter;
    return 0;
}

unsigned char* record_room(std::size_t n);
void records_added(std::size_t n);

// Stores n bytes of records at `at` (room for n + 1), with a zero after them, the first byte
// last: a process killed at any point leaves whole records followed by a zero in the buffer.
void store_record(unsigned char* at, const unsigned char* from, std::size_t n) {
    std::memcpy(at + 1, from + 1, n - 1);
    at[n] = 0;
    __atomic_signal_fence(__ATOMIC_RELEASE);
    at[0] = from[0];
}

// Ascii records are formatted in a small local buffer and go into the record buffer in pieces. A
// line may reach the data file in two writes; after a failure the file is cut back to its last
// whole line, as a reader of the buffer file cuts back a line not finished.
class AsciiOut {
  public:
    void put(char c) {
        if (n_ == sizeof buf_) spill();
        buf_[n_++] = c;
    }
    void text(const char* s) {
        if (!s) return;
        for (; *s; ++s) put(*s == '\n' || *s == '\r' ? ' ' : *s);
    }
    void unsigned_decimal(unsigned long long v) {
        char t[24];
        int i = 0;
        do {
            t[i++] = static_cast<char>('0' + v % 10);
            v /= 10;
        } while (v);
        while (i) put(t[--i]);
    }
    void signed_decimal(long long v) {
        if (v < 0) {
            put('-');
            unsigned_decimal(0ull - static_cast<unsigned long long>(v));
        } else {
            unsigned_decimal(static_cast<unsigned long long>(v));
        }
    }
    // The reader takes 0x... or (nil); other printed forms of a pointer would not read back.
    void pointer(const void* p) {
        auto v = reinterpret_cast<std::uintptr_t>(p);
        if (!v) {
            text("(nil)");
            return;
        }
        static const char digits[] = "0123456789abcdef";
        char t[20];
        int i = 0;
        while (v) {
            t[i++] = digits[v & 0xf];
            v >>= 4;
        }
        put('0');
        put('x');
        while (i) put(t[--i]);
    }
    // True when the whole line went into the buffer.
    bool finish() {
        spill();
        return !failed_;
    }

  private:
    void spill() {
        const std::size_t n = n_;
        n_ = 0;
        if (!n || failed_) return;
        unsigned char* at = record_room(n + 1);
        if (!at) {
            failed_ = true;
            return;
        }
        store_record(at, buf_, n);
        records_added(n);
    }
    unsigned char buf_[512];
    std::size_t n_ = 0;
    bool failed_ = false;
};

// Once per process, before the recorder's first block: lets a program move the recorder's
// own blocks away from the first heap pages.
void pre_alloc_check() {
    if (R.pre_alloc_done) return;
    R.pre_alloc_done = true;
    if (const char* v = std::getenv("KEL_PRE_ALLOC")) {
        const unsigned long long n = std::strtoull(v, nullptr, 10);
        if (n) heap_free(heap_calloc(static_cast<std::size_t>(n), 1));
    }
}

// The nearest existing directory that holds (or will hold) dir: is it open to other users?
bool lies_in_shared_dir(const char* dir) {
    char probe[kRunPathArea];
    std::snprintf(probe, sizeof probe, "%s", dir);
    while (!kel::platform::is_dir(probe)) {
        char* slash = std::strrchr(probe, '/');
        if (!slash) return kel::platform::is_shared_dir(".");
        if (slash == probe) {
            probe[1] = 0;
            break;
        }
        *slash = 0;
    }
    return kel::platform::is_shared_dir(probe);
}

void close_run_dir() {
    if (dir_ours()) kel::platform::close_fd(R.dir_fd);
    R.dir_fd = -1;
}

void put_le(unsigned char* at, std::uint64_t v, int width) {
    for (int i = 0; i < width; ++i) at[i] = static_cast<unsigned char>(v >> (8 * i));
}

// The binary records so far into the data file, with one write. A failed or short write stops
// the trace; false then.
bool flush_records() {
    const std::size_t n = B.len;
    B.len = 0;
    if (!n || !R.data) return true;
    if (!data_ours()) {
        B.len = n;  // still to be counted out of what reached the file
        taken_over(R.data_path, kel::platform::stream_fd(R.data));
        return false;
    }
    errno = 0;
    if (std::fwrite(B.buf, 1, n, R.data) != n || std::fflush(R.data) != 0) {
        stop_trace(R.data_path, errno ? errno : EIO);
        return false;
    }
    // Emptied (its first byte made the zero that ends its records) before its head names the
    // new place: a process killed on the way leaves no record in both files.
    if (R.buffer_map) {
        B.buf[0] = 0;
        note_buffer_place();
    }
    return true;
}

// Room for n more bytes of records; null when the trace stopped on the way.
unsigned char* record_room(std::size_t n) {
    if (B.len + n > kDataBufferBytes && !flush_records()) return nullptr;
    return B.buf + B.len;
}

void records_added(std::size_t n) {
    B.len += n;
    B.bytes += n;
}

std::uint64_t word(const void* p) { return reinterpret_cast<std::uintptr_t>(p); }

// A binary record of 4- and 8-byte fields, laid out as the record's format lays them out,
// straight into the data buffer: the same checks and the same bytes as kel_write_binary.
template <char tag, class... Field>
int binary_record(Field... fields) {
    if (kel::rec::try_quick_record<tag>(fields...)) return 0;
    constexpr int i = kel::descriptor_index(tag);
    if (!R.data || !R.formats[i][0] || prologue() != 0) return -1;
    unsigned char* at = record_room(kel::kRecordHeaderBytes + (sizeof(Field) + ...) + 1);
    if (!at) return -1;
    records_added(kel::rec::put_record<tag>(at, fields...));
    return 0;
}

// The header document of this image: the first free name of prefix.pid, prefix.pid-1, ...
// when the process has a pid of its own (an earlier image of the same process wrote the names
// before), else the one name, replaced. False, with a message, when no name can be had.
bool create_header() {
    std::snprintf(R.stem, sizeof R.stem, "%s.%d", R.prefix, R.pid);
    char name[kRunPathArea];
    std::snprintf(name, sizeof name, "%s.kelhdr", R.stem);
    if (R.pid == 0) {
        R.header = kel::platform::create_in_dir(R.dir_fd, name, false);
        return true;
    }
    constexpr int kImagesMax = 200;  // as many as the analysis tells apart
    for (R.image = 0; R.image <= kImagesMax; ++R.image) {
        if (R.image > 0) {
            const int n = std::snprintf(R.stem, sizeof R.stem, "%s.%d-%d", R.prefix, R.pid, R.image);
            const int h = std::snprintf(nullptr, 0, "%s/%s.kelhdr", R.run_dir, R.stem);
            const int d = std::snprintf(nullptr, 0, "%s/%s.%03d.keldat", R.run_dir, R.stem, 0);
            if (n < 0 || h < 0 || d < 0 || static_cast<std::size_t>(n) + 8 >= sizeof name ||
                static_cast<std::size_t>(h) >= kRunPathArea ||
                static_cast<std::size_t>(d) >= kDataPathArea) {
                std::fprintf(stderr, "KEL trace path too long, trace switched off: %s/%s\n",
                             R.run_dir, R.stem);
                return false;
            }
            std::snprintf(R.header_path, sizeof R.header_path, "%s/%s.kelhdr", R.run_dir, R.stem);
            std::snprintf(name, sizeof name, "%s.kelhdr", R.stem);
        }
        R.header = kel::platform::create_new_in_dir(R.dir_fd, name, false);
        if (R.header || errno != EEXIST) return true;
    }
    std::fprintf(stderr, "KEL trace switched off: %d trace sets of process %d in %s already\n",
                 kImagesMax + 1, R.pid, R.run_dir);
    return false;
}

// The start proper; false when the recorder must stay off.
bool start_trace() {
    kel_read_settings();
    const char c = S.level ? S.level[0] : 0;
    if (c == '1' || c == 'B' || c == 'b') {
        kel_trace_level = R.file_type = 1;
        kel_emit = kel_write_binary;
    } else if (c == '2' || c == 'A' || c == 'a') {
        kel_trace_level = R.file_type = 2;
        kel_emit = kel_write_ascii;
    } else {
        R.file_type = -1;
        return false;
    }
    pre_alloc_check();
    if (S.prefix) R.prefix = S.prefix;
    if (!S.dir || !*S.dir) {
        // A trace asked for and silently not written costs the user a whole run: say so.
        std::fprintf(stderr,
                     "KEL trace level %c given but no directory (second field of KEL_TRACE, or "
                     "KEL_DIR), trace switched off\n",
                     c);
        return false;
    }
    R.pid = std::getenv("KEL_NOPID") ? 0 : kel::platform::process_id();
    const char* runid = kel_get_runid();
    // The analyser would skip a trace whose run id or prefix could lead out of its directory or
    // into its import script: such a trace is not written at all.
    for (const auto& [what, text] : {std::pair{"run id", runid}, std::pair{"prefix", R.prefix}}) {
        if (kel::names_files_safely(text, std::strlen(text))) continue;
        char shown[64];
        std::size_t n = 0;
        for (const char* p = text; *p && n + 1 < sizeof shown; ++p, ++n)
            shown[n] = static_cast<unsigned char>(*p) < 0x20 || *p == 0x7f ? '?' : *p;
        shown[n] = 0;
        std::fprintf(stderr, "KEL trace %s \"%s\" cannot name trace files, trace switched off\n",
                     what, shown);
        return false;
    }

    // Every path the trace will use at its start must fit its area.
    const int a = std::snprintf(R.run_dir, sizeof R.run_dir, "%s/%s", S.dir, runid);
    const int b = std::snprintf(R.header_path, sizeof R.header_path, "%s/%s/%s.%d.kelhdr", S.dir,
                                runid, R.prefix, R.pid);
    const int d =
        std::snprintf(nullptr, 0, "%s/%s/%s.%d.%03d.keldat", S.dir, runid, R.prefix, R.pid, 0);
    if (a < 0 || b < 0 || d < 0 || static_cast<std::size_t>(a) >= kRunPathArea ||
        static_cast<std::size_t>(b) >= kRunPathArea ||
        static_cast<std::size_t>(d) >= kDataPathArea) {
        std::fprintf(stderr, "KEL trace path too long, trace switched off: %s/%s/%s\n", S.dir,
                     runid, R.prefix);
        return false;
    }

    // The run directory must be this user's alone, or someone else could redirect, read or
    // replace the trace; in a directory other users can write to it is also made private.
    const bool shared = lies_in_shared_dir(S.dir);
    const char* refusal = nullptr;
    R.dir_fd = kel::platform::open_private_dir(R.run_dir, shared ? 0700u : 0775u, &refusal);
    if (R.dir_fd >= 0) {
        R.dir_fd = kel::platform::move_fd_high(R.dir_fd);
        kel::platform::fd_identity(R.dir_fd, R.dir_id);
    }
    if (R.dir_fd < 0) {
        if (refusal)
            std::fprintf(stderr, "KEL trace dir %s refused (%s), trace switched off\n", R.run_dir,
                         refusal);
        else
            std::fprintf(stderr, "cannot create KEL trace dir %s\n", R.run_dir);
        return false;
    }

    if (!create_header()) {
        close_run_dir();
        return false;
    }
    if (R.header) R.header = kel::platform::move_stream_high(R.header);
    if (!R.header || kel::platform::stream_identity(R.header, R.header_id) != 0) {
        std::fprintf(stderr, "cannot open KEL header file %s\n", R.header_path);
        if (R.header) std::fclose(R.header);
        R.header = nullptr;
        close_run_dir();
        return false;
    }
    std::setvbuf(R.header, nullptr, _IONBF, 0);
    kel_write_header();

    R.size_limit = S.size ? static_cast<std::uint64_t>(std::strtoll(S.size, nullptr, 10)) * 1024u
                          : 4096ull * 1024;
    R.sequence = 0;
    open_buffer_file();
    if (kel_open_data_file() != 0) {
        close_buffer_file(true);
        close_run_dir();
        return false;
    }
    std::atexit(kel_trace_end);
    return true;
}

}  // namespace

namespace kel::rec {
BinaryOut binary_out;

int emit_time_stamp() { return emit_timestamp(); }

// The allocator's frequent records: a writer each for a binary trace, else the current writer
// with the record's format.
int emit_alloc(unsigned id, int color, const void* addr, const void* source, unsigned size,
               unsigned tot_size, const char* location) {
    const kel::platform::SerialGuard serial_guard;
    if (kel_emit != kel_write_binary)
        return kel_emit(kel_record_format('a'), id, color, addr, source, size, tot_size, location);
    return binary_record<'a'>(std::uint32_t{id}, static_cast<std::uint32_t>(color), word(addr),
                         word(source), std::uint32_t{size}, std::uint32_t{tot_size},
                         word(location));
}

int emit_alloc_no_free(unsigned id, int color, const void* addr, unsigned size, unsigned tot_size,
                       const char* location) {
    const kel::platform::SerialGuard serial_guard;
    if (kel_emit != kel_write_binary)
        return kel_emit(kel_record_format('n'), id, color, addr, size, tot_size, location);
    return binary_record<'n'>(std::uint32_t{id}, static_cast<std::uint32_t>(color), word(addr),
                         std::uint32_t{size}, std::uint32_t{tot_size}, word(location));
}

int emit_free(unsigned id, int color, const void* addr, const char* location) {
    const kel::platform::SerialGuard serial_guard;
    if (kel_emit != kel_write_binary)
        return kel_emit(kel_record_format('f'), id, color, addr, location);
    return binary_record<'f'>(std::uint32_t{id}, static_cast<std::uint32_t>(color), word(addr),
                         word(location));
}

int emit_realloc(unsigned id, int color, const void* addr, const void* tail, unsigned size,
                 unsigned tot_size, const char* location) {
    const kel::platform::SerialGuard serial_guard;
    if (kel_emit != kel_write_binary)
        return kel_emit(kel_record_format('r'), id, color, addr, tail, size, tot_size, location);
    return binary_record<'r'>(std::uint32_t{id}, static_cast<std::uint32_t>(color), word(addr),
                         word(tail), std::uint32_t{size}, std::uint32_t{tot_size}, word(location));
}
}  // namespace kel::rec

extern "C" {

int kel_trace_level = -1;
kel_writer_fn kel_emit = kel_write_nothing;

void* kel_calloc(size_t bytes) {
    pre_alloc_check();
    return heap_calloc(bytes ? bytes : 1, 1);
}

void kel_set_recorder_heap(kel_calloc_fn calloc_fn, kel_free_fn free_fn) {
    if (!calloc_fn || !free_fn) return;
    heap_calloc = calloc_fn;
    heap_free = free_fn;
}

const char* kel_record_format(char tag) {
    const int i = kel::descriptor_index(tag);
    return i < 0 ? "" : R.formats[i];
}

void kel_read_settings(void) {
    const kel::platform::SerialGuard serial_guard;
    if (S.read) return;
    S.read = true;
    const char* trace = std::getenv("KEL_TRACE");
    const char* dir_env = non_empty_env("KEL_DIR");
    S.level = std::getenv("KEL_LEVEL");
    S.size = std::getenv("KEL_SIZE");
    S.bufmode = std::getenv("KEL_BUFMODE");
    S.runid_env = non_empty_env("KEL_RUNID");
    // Without a directory field the variables alone decide.
    S.dir = dir_env;
    if (!trace || !*trace) return;

    char* copy = copy_text(trace, std::strlen(trace));
    if (!copy) return;
    if (!S.level) S.level = copy;
    // Cuts the field starting at f in place; the start of the next field, or null.
    auto cut = [](char* f) -> char* {
        char* comma = std::strchr(f, ',');
        if (!comma) return nullptr;
        *comma = 0;
        return comma + 1;
    };
    char* field = cut(copy);
    if (!field) return;

    char* next = cut(field);
    S.dir = *field ? field : (dir_env ? dir_env : kel::platform::temp_dir());
    if (!(field = next)) return;

    next = cut(field);
    if (*field && !S.size) S.size = field;
    if (!(field = next)) return;

    next = cut(field);
    if (*field) S.prefix = field;
    if (!(field = next)) return;

    next = cut(field);
    settle_runid(*field ? field : S.runid_env, kRunIdCut);
    if (!(field = next)) return;

    // The buffer mode is the whole rest of the text, further commas included.
    if (*field && !S.bufmode) S.bufmode = field;
}

const char* kel_get_runid(void) {
    const kel::platform::SerialGuard serial_guard;
    kel_read_settings();
    if (!S.runid) settle_runid(S.runid_env, static_cast<std::size_t>(-1));
    return S.runid ? S.runid : "";
}

int kel_export_runid(void) {
    const kel::platform::SerialGuard serial_guard;
    const char* id = S.runid ? S.runid : "";
    const std::size_t n = std::strlen(id) + 11;
    char* assignment = static_cast<char*>(kel_calloc(n));
    if (!assignment) return -1;
    std::snprintf(assignment, n, "%s=%s", "KEL_RUNID", id);
    // The environment keeps the text: it is never freed.
    return kel::platform::put_env(assignment);
}

void kel_header_value(int indent, const char* name, const char* format, ...) {
    const kel::platform::SerialGuard serial_guard;
    std::va_list ap;
    va_start(ap, format);
    header_value_v(indent, name, format, ap);
    va_end(ap);
}

void kel_write_entries(void) {
    const kel::platform::SerialGuard serial_guard;
    if (!R.header) return;
    HeaderLine(R.header).raw(" <entries>\n");
    for (int i = 0; i < kRecordTypeCount; ++i) {
        const kel::kel_entry_desc& d = kel::kel_entry_descs[i];
        const kel::kel_event_type* t = kel::find_event_type(d.tag);
        const char tag[2] = {d.tag, 0};
        HeaderLine(R.header)
            .raw("  <entry tag=\"")
            .value(tag)
            .raw("\" name=\"")
            .value(t ? t->name : "unknown")
            .raw("\" desc=\"")
            .value(t ? t->desc : "Unknown type")
            .raw("\" >\n");
        for (int f = 0; f < d.field_count; ++f)
            HeaderLine(R.header)
                .raw("   <elem name=\"")
                .value(d.fields[f].name)
                .raw("\" size=\"")
                .unsigned_number(d.fields[f].size)
                .raw("\" />\n");
        const std::size_t n = kel::build_ascii_format(d, R.formats[i], kFormatArea);
        HeaderLine(R.header).raw("   <format fmt=\"").value(R.formats[i], n - 2).raw("\" />\n");
        HeaderLine(R.header).raw("  </entry>\n");
    }
    HeaderLine(R.header).raw(" </entries>\n");
}

void kel_write_header(void) {
    const kel::platform::SerialGuard serial_guard;
    if (!R.header || R.header_written) return;
    R.header_written = true;
    const char* type = R.file_type == 1 ? "bin" : R.file_type == 2 ? "asc" : "ill";
    HeaderLine(R.header)
        .raw("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n")
        .raw("<kel>\n")
        .raw(" <version type=\"1\" />\n")
        .raw(" <filetype type=\"")
        .raw(type)
        .raw("\" />\n")
        .raw(" <endianess values=\"l\" />\n");
    HeaderLine(R.header).raw(" <pid value=\"").number(R.pid).raw("\" />\n");
    HeaderLine(R.header).raw(" <runid value=\"").value(kel_get_runid()).raw("\" />\n");
    if (R.image > 0) {
        // The process executed this image after the one whose header is named.
        char before[kRunPathArea];
        if (R.image == 1)
            std::snprintf(before, sizeof before, "%s.%d.kelhdr", R.prefix, R.pid);
        else
            std::snprintf(before, sizeof before, "%s.%d-%d.kelhdr", R.prefix, R.pid, R.image - 1);
        HeaderLine(R.header)
            .raw(" <image number=\"")
            .number(R.image)
            .raw("\" follows=\"")
            .value(before)
            .raw("\" />\n");
    }
    HeaderLine(R.header)
        .raw(" <al_alloc>\n")
        .raw("  <m_entry size=\"")
        .unsigned_number(kEntryHeaderBytes)
        .raw("\" />\n")
        .raw("  <mem_block size=\"")
        .unsigned_number(kBlockHeaderBytes)
        .raw("\" />\n")
        .raw("  <m_group size=\"")
        .unsigned_number(kGroupRecordBytes)
        .raw("\" />\n")
        .raw(" </al_alloc>\n");
    now_ns(R.start_secs, R.start_nsecs);
    kel_write_entries();
    header_commit();
}

void kel_write_file_element(void) {
    const kel::platform::SerialGuard serial_guard;
    if (!R.header) return;
    R.in_element = true;
    HeaderLine(R.header).raw("<kelfile>\n");
    kel_header_value(1, "file", "%s", R.data_rel);
    kel_header_value(1, "size", "%llu", static_cast<unsigned long long>(B.bytes));
    HeaderLine(R.header).raw("</kelfile>\n");
    R.in_element = false;
    header_commit();
}

int kel_open_data_file(void) {
    const kel::platform::SerialGuard serial_guard;
    const int a = std::snprintf(R.data_path, sizeof R.data_path, "%s/%s/%s.%03d.keldat", S.dir,
                                S.runid, R.stem, R.sequence);
    const int b = std::snprintf(R.data_rel, sizeof R.data_rel, "./%s/%s.%03d.keldat", S.runid,
                                R.stem, R.sequence);
    const bool fits = a > 0 && b > 0 && static_cast<std::size_t>(a) < sizeof R.data_path &&
                      static_cast<std::size_t>(b) < sizeof R.data_rel;
    std::snprintf(R.data_name, sizeof R.data_name, "%s.%03d.keldat", R.stem, R.sequence);
    R.data = fits && dir_ours() ? kel::platform::create_in_dir(R.dir_fd, R.data_name, true)
                                : nullptr;
    if (R.data) R.data = kel::platform::move_stream_high(R.data);
    if (R.data && kel::platform::stream_identity(R.data, R.data_id) != 0) {
        std::fclose(R.data);
        R.data = nullptr;
    }
    if (!R.data) {
        kel_header_value(1, "error", "cammot open KEL trace file %s", R.data_path);
        return -1;
    }
    if (!B.buf) B.buf = memory_buffer;
    // Every record waits in the record buffer, which reaches the file in one write.
    std::setvbuf(R.data, nullptr, _IONBF, 0);
    B.bytes = 0;
    note_buffer_place();
    B.open = R.file_type == 1 && kel_emit == kel_write_binary;
    return 0;
}

int kel_check_rotation(void) {
    const kel::platform::SerialGuard serial_guard;
    // Unsigned on purpose: a limit of 0 never rotates.
    if (B.bytes <= R.size_limit - 512) return 0;
    if (R.data) {
        if (!flush_records()) return 1;
        if (!data_ours()) {
            taken_over(R.data_path, kel::platform::stream_fd(R.data));
            return 1;
        }
        if (std::fflush(R.data) != 0) {
            stop_trace(R.data_path, errno);
            return 1;
        }
        kel_write_file_element();
        std::fclose(R.data);
        R.data = nullptr;
        B.open = false;
    }
    if (R.dir_fd >= 0 && !dir_ours()) {
        taken_over(R.run_dir, R.dir_fd);
        return 1;
    }
    ++R.sequence;
    if (kel_open_data_file() == 0) {
        emit_timestamp();
        return 0;
    }
    if (directory_gone()) return 1;
    kel_header_value(1, "error", "cannot open trace file %d", R.sequence);
    kel_header_value(1, "trace", "%s", "KEL has been stopped");
    switch_off();
    return 1;
}

int kel_write_nothing(const char*, ...) { return 0; }

int kel_write_binary(const char* format, ...) {
    const kel::platform::SerialGuard serial_guard;
    if (!R.data || !format || !*format || prologue() != 0) return -1;
    unsigned char* const rec = R.record;
    std::size_t pos = kel::kRecordHeaderBytes;
    constexpr std::size_t end = kel::kMaxRecordBytes;  // one past the last byte a record may use
    rec[0] = static_cast<unsigned char>(format[0]);
    std::va_list ap;
    va_start(ap, format);
    for (const char* p = format + 1; *p; ++p) {
        if (*p != '%') continue;
        std::uint64_t v = 0;
        int width = 0;
        switch (p[1]) {
            case 'd':
            case 'u':
                v = va_arg(ap, unsigned);
                width = 4;
                ++p;
                break;
            case 'p':
                v = reinterpret_cast<std::uintptr_t>(va_arg(ap, void*));
                width = 8;
                ++p;
                break;
            case 's': {
                const char* s = va_arg(ap, const char*);
                std::size_t n = s ? std::strlen(s) : 0;
                if (pos + n + 1 > end) n = pos < end ? end - pos - 1 : 0;
                if (pos < end) {
                    std::memcpy(rec + pos, s, n);
                    pos += n;
                    rec[pos++] = 0;
                }
                ++p;
                continue;
            }
            case 'l':
                if (p[2] && p[3]) {
                    v = va_arg(ap, unsigned long long);
                    width = 8;
                    p += 3;
                }
                break;
            default:
                break;
        }
        // Only a malformed format (a number after a long text) could reach past the end.
        if (width && pos + static_cast<std::size_t>(width) <= end) {
            put_le(rec + pos, v, width);
            pos += static_cast<std::size_t>(width);
        }
    }
    va_end(ap);
    put_le(rec + 1, pos - kel::kRecordHeaderBytes, 2);
    unsigned char* at = record_room(pos + 1);
    if (!at) return -1;
    store_record(at, rec, pos);
    records_added(pos);
    return 0;
}

int kel_write_ascii(const char* format, ...) {
    const kel::platform::SerialGuard serial_guard;
    if (!R.data || !format || !*format || prologue() != 0) return -1;
    AsciiOut out;
    std::va_list ap;
    va_start(ap, format);
    for (const char* p = format; *p; ++p) {
        if (*p != '%') {
            out.put(*p);
            continue;
        }
        switch (p[1]) {
            case 'd':
                out.signed_decimal(static_cast<std::int32_t>(va_arg(ap, unsigned)));
                ++p;
                break;
            case 'u':
                out.unsigned_decimal(va_arg(ap, unsigned));
                ++p;
                break;
            case 'p':
                out.pointer(va_arg(ap, void*));
                ++p;
                break;
            case 's':
                out.text(va_arg(ap, const char*));
                ++p;
                break;
            case 'l':
                if (p[2] && p[3]) {
                    const auto v = va_arg(ap, unsigned long long);
                    if (p[3] == 'd' || p[3] == 'i')
                        out.signed_decimal(static_cast<long long>(v));
                    else
                        out.unsigned_decimal(v);
                    p += 3;
                } else {
                    out.put('%');
                }
                break;
            case '%':
                out.put('%');
                ++p;
                break;
            default:
                out.put('%');
        }
    }
    va_end(ap);
    return out.finish() ? 0 : -1;
}

void kel_trace_start(void) {
    const kel::platform::SerialGuard serial_guard;
    if (kel_trace_level != -1 || R.starting) return;
    R.starting = true;
    if (!start_trace()) switch_off();
    R.starting = false;
}

void kel_trace_end(void) {
    const kel::platform::SerialGuard serial_guard;
    bool closed = false;
    if (R.data) {
        // A failed flush has stopped the trace, and the header lists what the file holds.
        if (flush_records()) {
            if (!data_ours()) {
                taken_over(R.data_path, kel::platform::stream_fd(R.data));
            } else if (std::fflush(R.data) != 0) {
                stop_trace(R.data_path, errno);
            } else {
                std::fclose(R.data);
                R.data = nullptr;
                closed = true;
            }
        }
        switch_off();
    }
    close_buffer_file(true);
    if (!R.header) {
        close_run_dir();
        return;
    }
    if (closed) kel_write_file_element();
    write_header_end();
    if (R.header && header_ours())
        std::fclose(R.header);
    else if (R.header)
        kel::platform::forget_stream(R.header);
    R.header = nullptr;
    close_run_dir();
}

void kel_keep_environment(void) { S.keep_environment = true; }

void kel_trace_flush(void) {
    if (R.stopped || !R.data) return;
    flush_records();
}

int kel_trace_end_for_exec(void) {
    const kel::platform::SerialGuard serial_guard;
    if (R.ended_for_exec || !R.header || !R.data || kel_trace_level <= 0) return 0;
    kel_trace_flush();
    if (R.stopped || !R.data || !R.header) return 0;
    // The new image maps nothing of this one: the records are all in the data file now.
    close_buffer_file(true);
    R.exec_cut = R.header_kept;
    R.ended_for_exec = true;
    kel_write_file_element();
    write_header_end();
    return 1;
}

void kel_trace_exec_failed(void) {
    const kel::platform::SerialGuard serial_guard;
    if (!R.ended_for_exec) return;
    R.ended_for_exec = false;
    if (!R.header || R.header_failed || !header_ours()) return;
    if (kel::platform::cut_stream_file(R.header, R.exec_cut) != 0 ||
        kel::platform::seek_stream(R.header, R.exec_cut) != 0) {
        stop_trace(R.header_path, errno);
        return;
    }
    R.header_bytes = R.header_kept = R.exec_cut;
    open_buffer_file();
}

}  // extern "C"

namespace {

// The closing part of the header document: times, program, user and host.
void write_header_end() {
    now_ns(R.end_secs, R.end_nsecs);
    // The closing part is kept whole or not at all.
    R.in_element = true;
    HeaderLine(R.header)
        .raw("<time_start secs=\"")
        .number(R.start_secs)
        .raw("\" nsecs=\"")
        .number(R.start_nsecs)
        .raw("\" />\n");
    HeaderLine(R.header)
        .raw("<time_end secs=\"")
        .number(R.end_secs)
        .raw("\" nsecs=\"")
        .number(R.end_nsecs)
        .raw("\" />\n");
    HeaderLine(R.header)
        .raw("<progname name=\"")
        .value(kel::platform::program_name())
        .raw("\" />\n");
    char text[256];
    if (kel::platform::user_name(text, sizeof text) != 0) text[0] = 0;
    kel_header_value(1, "user", "%s", text);
    kel_header_value(1, "kvr", "%s", kel::platform::install_root());
    kel_header_value(1, "pacc", "%s", kel::platform::package_combination());
    char host[128];
    if (kel::platform::host_name(host, sizeof host) == 0)
        kel_header_value(1, "hostname", "%s", host);
    HeaderLine(R.header).raw("</kel>\n");
    R.in_element = false;
    header_commit();
}

}  // namespace

extern "C" {

void kel_trace_drop_inherited(void) {
    B.len = 0;
    // The mapping is the child's copy of the parent's buffer: let go, never stored into.
    close_buffer_file(false);
    // The child may have put files of its own on these numbers already.
    using kel::platform::close_discarding;
    using kel::platform::forget_stream;
    if (R.data) (data_ours() ? close_discarding : forget_stream)(R.data);
    if (R.header) (header_ours() ? close_discarding : forget_stream)(R.header);
    R.data = nullptr;
    R.header = nullptr;
    close_run_dir();
    switch_off();
}

void kel_emit_hashloc(const char* location) {
    const kel::platform::SerialGuard serial_guard;
    // Before the start nothing would be written, and the set must not claim it was.
    if (!location || kel_trace_level <= 0) return;
    for (const char* r : R.recent)
        if (r == location) return;
    const std::size_t bucket = (reinterpret_cast<std::uintptr_t>(location) >> 3) % kHashBuckets;
    HashLoc* m = R.buckets[bucket];
    while (m && m->addr != location) m = m->next;
    if (!m) {
        m = static_cast<HashLoc*>(kel_calloc(sizeof(HashLoc)));
        if (m) {
            m->addr = location;
            m->index = R.locations_emitted;
            m->next = R.buckets[bucket];
            R.buckets[bucket] = m;
        }
        ++R.locations_emitted;
        kel_emit(kel_record_format('H'), location, location);
    }
    R.recent[2] = R.recent[1];
    R.recent[1] = R.recent[0];
    R.recent[0] = location;
}

int kel_emit_reserve_id(unsigned id, unsigned default_size, const char* location,
                        const char* reserve_type, int nr_colors) {
    const kel::platform::SerialGuard serial_guard;
    emit_timestamp();
    kel_emit_hashloc(location);
    return kel_emit(kel_record_format('R'), id, default_size, location, nr_colors, reserve_type);
}

int kel_marker(const char* format, ...) {
    const kel::platform::SerialGuard serial_guard;
    emit_timestamp();
    char text[kMarkerArea];
    std::va_list ap;
    va_start(ap, format);
    if (kel::platform::format_v(text, sizeof text, format, ap) < 0) text[0] = 0;
    va_end(ap);
    // An ascii record ends at its line feed.
    if (R.file_type == 2)
        for (char* p = text; *p; ++p)
            if (*p == '\n' || *p == '\r') *p = ' ';
    return kel_emit(kel_record_format('C'), text);
}

FILE* kel_trace_side_file(const char* suffix, long long* trace_pid) {
    if (kel_trace_level <= 0 || !dir_ours() || !R.stem[0] || !suffix) return nullptr;
    char name[kRunPathArea];
    const int n = std::snprintf(name, sizeof name, "%s.%s", R.stem, suffix);
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof name) return nullptr;
    // As the header reader numbers the trace sets of later images.
    constexpr long long kImageStep = 10000000;
    if (trace_pid) *trace_pid = R.pid + R.image * kImageStep;
    return kel::platform::create_in_dir(R.dir_fd, name, false);
}

}  // extern "C"
