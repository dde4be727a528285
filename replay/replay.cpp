#include "replay/replay.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <utility>
#include <vector>

#include "events/events.h"
#include "platform/platform.h"
#include "tracefmt/records.h"
#include "tracefmt/settings.h"

namespace kel {


namespace {

// A run id names files in the trace directory and is quoted into the import script: it must
// not lead out of the directory, break a script line or reach the script processor's variable
// substitution. An empty one (a document cut off before it) would give names like
// kel..memory.1.csv.
bool runid_names_files_safely(const std::string& runid) {
    return names_files_safely(runid.data(), runid.size());
}

}  // namespace

KelReplay::KelReplay(XML_Parser parser, csv_file_names& name_table, sql_script& import_script,
                     std::string dir, std::string header_path, std::string description,
                     bool is_first, std::int64_t limit, rows::RowSink* rows_to)
    : split_limit(limit), directory(std::move(dir)), first(is_first), names(name_table),
      script(import_script) {
    header = std::make_unique<kel_hdr>(parser, std::move(header_path), std::move(description));
    header->read_header();
    header->dump_entries();
    if (!header->root_seen) {
        // Not a trace header at all (a directory, a stray file): nothing of it is replayed and
        // no output is opened for it.
        if (!header->refused())
            std::cerr << header->path() << " is not a trace header document; skipped\n";
        is_header_ = false;
        outputs_usable_ = false;
    }
    listed_files_ = header->files.size();
    if (is_header_ && !header->end_seen) recover_unlisted_files();

    for (unsigned t = 0; t < widths_.size(); ++t)
        for (unsigned i = 0; i < kWidthSlots; ++i)
            widths_[t][i] = header->field_size(static_cast<char>(t), static_cast<int>(i));
    binary_ = header->filetype == "bin";
    if (binary_) {
        little_endian = header->little_endian;
        reader_.install(true, little_endian != 0);
    } else {
        reader_.install(false, false);
    }
    start_time = std::make_unique<KelTimeStamp>(header->start_secs, header->start_nsecs);
    end_time = std::make_unique<KelTimeStamp>(header->end_secs, header->end_nsecs);
    current_time_ = std::make_unique<KelTimeStamp>(0, 0);
    follow_time_text(current_time_->time_text);
    sink = rows_to ? rows_to : &csv_sink;
    // A header cut off before its times gives no time at all: an epoch date would pass for one.
    if (!header->start_seen) start_time->time_text.clear();

    set_up_tables(start_time->time_text);
    header_ = header.get();
    locations_ = hashlocs.get();

    if (!is_header_) return;
    if (!runid_names_files_safely(header->runid)) {
        std::cerr << "run id \"" << header->runid << "\" of " << header->path()
                  << " cannot name output files; trace set skipped\n";
        outputs_usable_ = false;
        return;
    }
    if (!writes_csv()) {
        sink->begin_run({header->runid, static_cast<std::int32_t>(header->pid)});
        return;
    }
    script.open(directory, header->runid, header->version, first);
    auto open = [&](const char* category) {
        return std::make_unique<csv_file>(names, script, category, directory, header->runid, first);
    };
    memory_csv = open("memory");
    sbrk_csv = open("sbrk");
    queryevents_csv = open("queryevents");
    marker_csv = open("marker");
    freemem_csv = open("freemem");
    arena_csv = open("arena");
    arcs_csv = open("arcs");
    symbols_csv = open("symbols");
    flowdata_csv = open("flowdata");
    flow_csv = open("flow");
    using rows::TableId;
    const std::pair<TableId, csv_file*> attached[] = {
        {TableId::memory, memory_csv.get()}, {TableId::sbrk, sbrk_csv.get()},
        {TableId::queryevents, queryevents_csv.get()}, {TableId::marker, marker_csv.get()},
        {TableId::freemem, freemem_csv.get()}, {TableId::arena, arena_csv.get()},
        {TableId::arcs, arcs_csv.get()}, {TableId::symbols, symbols_csv.get()},
        {TableId::flowdata, flowdata_csv.get()}, {TableId::flow, flow_csv.get()}};
    for (const auto& [table, file] : attached) csv_sink.attach(table, file);
    sink->begin_run({header->runid, static_cast<std::int32_t>(header->pid)});
}

// A process that died never listed its last data file: take the files that follow the listed
// ones by name beside the header, so the trace a user needs most is not lost.
void KelReplay::recover_unlisted_files() {
    const std::string& path = header->path();
    const auto slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
    std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
    const std::string suffix = ".kelhdr";
    if (base.size() <= suffix.size() || base.compare(base.size() - suffix.size(), suffix.size(), suffix) != 0)
        return;
    base.resize(base.size() - suffix.size());
    for (std::size_t seq = header->files.size();; ++seq) {
        char name[32];
        std::snprintf(name, sizeof name, ".%03zu.keldat", seq);
        const std::string file = dir + "/" + base + name;
        const std::int64_t size = platform::regular_file_size(file);
        if (size < 0) break;
        std::cerr << "recovered data file " << file << " (" << size
                  << " bytes) of a trace that did not end\n";
        header->add_recovered_file(file, static_cast<std::uint64_t>(size));
    }
}

namespace {

// Reachable to the end, so leak checkers count it as kept, not lost.
std::vector<std::shared_ptr<void>>* kept_model = nullptr;

}  // namespace

// Freeing a large model visits every node it allocated, each a cache miss by then: some
// percent of a replay's time on a trace whose processes and live allocations grow. The
// process's end gives the memory back at once.
void KelReplay::keep_model_until_exit() {
    delete kept_model;
    kept_model = new std::vector<std::shared_ptr<void>>;
    const auto keep = [](auto&... parts) { (kept_model->emplace_back(std::move(parts)), ...); };
    keep(hashlocs, malloc_ids, objects, processes, queries, default_process);
}

KelReplay::~KelReplay() {
    close_data_file();
    header.reset();
    for (auto* f : {&memory_csv, &sbrk_csv, &queryevents_csv, &marker_csv, &freemem_csv,
                    &arena_csv, &arcs_csv, &symbols_csv, &flowdata_csv, &flow_csv})
        f->reset();
}

void KelReplay::close_data_file() {
    if (data_) std::fclose(data_);
    data_ = nullptr;
}

namespace {

// A data file the header lists is read relative to the parent of the run directory, as
// "./RUN/name". A name that leads elsewhere (absolute, through "..", into another directory
// than the run's) is refused: a header must not make the replay read files of its choosing.
// run_name is the run directory's own name, empty when no run directory bounds the files.
#ifdef _WIN32
// Windows reads a backslash as a separator too, and a colon as a drive or a stream name.
constexpr const char* kSeparators = "/\\";
constexpr bool kColonLeavesDir = true;
#else
constexpr const char* kSeparators = "/";
constexpr bool kColonLeavesDir = false;
#endif

bool names_file_in_run(const std::string& file, const std::string& run_name) {
    if (file.empty() || platform::is_absolute_path(file)) return false;
    if (kColonLeavesDir && file.find(':') != std::string::npos) return false;
    std::size_t at = 0;
    bool first = true;
    while (at <= file.size()) {
        std::size_t slash = file.find_first_of(kSeparators, at);
        if (slash == std::string::npos) slash = file.size();
        const std::string part = file.substr(at, slash - at);
        at = slash + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") return false;
        if (first && !run_name.empty() && (part != run_name || slash == file.size())) return false;
        first = false;
    }
    return !first;
}

std::string run_dir_name(const std::string& directory) {
    if (directory.empty() || directory == ".") return {};
    std::string d = directory;
    while (d.size() > 1 && std::strchr(kSeparators, d.back())) d.pop_back();
    const auto slash = d.find_last_of(kSeparators);
    d = slash == std::string::npos ? d : d.substr(slash + 1);
    return d == "." || d == ".." ? std::string() : d;
}

}  // namespace

bool KelReplay::open_data_file() {
    const kelfile& entry = *header->files[current_file];
    close_data_file();
    std::cerr << "Opening file: \"" << entry.file << "\"\n";
    if (current_file < listed_files_ && !names_file_in_run(entry.file, run_dir_name(directory))) {
        std::cerr << " refused " << entry.file
                  << ": the header names a file outside the run directory\n";
        data_file_failed_ = true;
        return false;
    }
    errno = 0;
    const char* refusal = nullptr;
    data_ = platform::open_regular(-1, entry.file.c_str(), &refusal);
    const int open_errno = errno;
    if (!data_) {
        std::cerr << " error opening " << entry.file << "': "
                  << (refusal ? refusal : open_errno ? std::strerror(open_errno) : "cannot be read")
                  << '\n';
        data_file_failed_ = true;
        return false;
    }
    // The header may state any size: read only what the file holds, and the rest of the
    // stated size as filler, which is no valid tag.
    const auto on_disk =
        static_cast<std::uint64_t>(std::max<std::int64_t>(platform::stream_file_size(data_), 0));
    record_start = nullptr;
    file_left_ = std::min(entry.size, on_disk);
    missing_ = entry.size - file_left_;
    window_offset_ = 0;
    buffer_size_ = 0;
    reader_.set_buffer(buffer_.get(), buffer_.get());
    refill(reader_.cursor());
    return true;
}

namespace {

// A binary record is at most 3 + 65535 bytes: with this much ahead of the cursor (or the end of
// the file), every record is whole in the window.
constexpr std::size_t kAhead = 3 + 65535 + 1;
constexpr std::size_t kWindow = 1 << 20;

}  // namespace

// Moves the bytes from keep_from on to the start of the window and reads more of the file
// behind them, widening the window when keep_from is at its start already. Pointers into the
// window move with it (the reader's cursor, record_start). False when nothing more was read.
bool KelReplay::refill(const char* keep_from) {
    if (file_left_ == 0) return false;
    char* base = buffer_.get();
    const std::size_t skip = base ? static_cast<std::size_t>(keep_from - base) : 0;
    const std::size_t kept = buffer_size_ - skip;
    std::size_t cap = std::max(buffer_cap_, kWindow);
    if (kept == cap) cap *= 2;
    const std::size_t cursor_at = base ? static_cast<std::size_t>(reader_.cursor() - keep_from) : 0;
    const std::size_t start_at = record_start && base && record_start >= keep_from
                                     ? static_cast<std::size_t>(record_start - keep_from)
                                     : 0;
    if (cap != buffer_cap_) {
        std::unique_ptr<char[]> wider(new char[cap]);
        if (kept > 0) std::memcpy(wider.get(), keep_from, kept);
        buffer_ = std::move(wider);
        buffer_cap_ = cap;
    } else if (skip > 0 && kept > 0) {
        std::memmove(base, keep_from, kept);
    }
    window_offset_ += skip;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_cap_ - kept, file_left_));
    const std::size_t got = data_ ? std::fread(buffer_.get() + kept, 1, want, data_) : 0;
    file_left_ -= want;
    // A file that shrank while read: what it lacks reads as filler.
    missing_ += want - got;
    if (got < want) file_left_ = 0;
    buffer_size_ = kept + got;
    char* const now = buffer_.get();
    reader_.set_buffer(now, now + buffer_size_);
    reader_.set_cursor(now + cursor_at);
    if (record_start) record_start = now + start_at;
    return got > 0;
}

bool KelReplay::next_data_file() {
    if (file_left_ > 0 && static_cast<std::size_t>(reader_.end() - reader_.cursor()) < kAhead)
        refill(reader_.cursor());
    if (reader_.cursor() < reader_.end() || missing_ > 0) return false;
    close_data_file();
    std::cerr << " closing file " << header->files[current_file]->file << '\n';
    if (++current_file >= header->files.size()) return true;
    return !open_data_file();
}

}  // namespace kel
