// kel-run: traces an unmodified program. Runs it with libkel_preload.so preloaded and the
// recorder's settings in its environment, keeps its exit status, and says where the trace went
// and how to report it (or does that itself with --report).
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "alloc/kel_alloc.h"
#include "platform/platform.h"
#include "tracefmt/header.h"
#include "tracefmt/records.h"

namespace {

const char kUsage[] =
    "usage: kel-run [--ascii] [--no-scan] [--stacks[=DEPTH]] [--dir D] [--run ID] [--report]\n"
    "               [--db[=FILE]] PROGRAM [ARGS]\n"
    "       kel-run --complete RUNDIR\n"
    "Runs PROGRAM with every allocation, free and reallocation of its heap recorded (its child\n"
    "processes too) into the run directory D/ID, then prints the command that reports the trace;\n"
    "--report runs it. The exit status is the program's; when it is 0 but the run directory is\n"
    "refused (it existed before, or is not this user's alone), 125.\n"
    "  --ascii     text data files in place of binary ones\n"
    "  --no-scan   keep no table of live blocks, for less cost per allocation: the leaks are\n"
    "              then not split into lost and still reachable\n"
    "  --stacks[=DEPTH]  each allocation's location is its call stack, up to DEPTH frames\n"
    "              (default 64, at most 256): the folded stack, outermost frame first, frames\n"
    "              separated by ';'\n"
    "  --dir D     parent folder of the run directory (default: the temporary directory)\n"
    "  --run ID    the run id, at most 9 characters (default: kel-run's process id)\n"
    "  --report    print the report, straight from the trace (kel-db report D/ID), and write it\n"
    "              as the page D/ID/report.html; no CSV file or database is written\n"
    "  --db[=FILE] --report, with the run loaded first (kel-db load) into the database FILE\n"
    "              (default D/ID/kel.db) and reported from it: for SQL on its rows afterwards\n"
    "  --complete  only complete the trace sets in RUNDIR whose processes died without ending\n"
    "              them (a program linked with the allocator that ended by _exit or a signal)\n";

struct Options {
    bool ascii = false;
    bool report = false;
    bool load = false;    // into a database before the report
    std::string db;       // the database's file; empty: kel.db in the run directory
    bool scan = true;
    int stacks = 0;  // frames kept of each allocation's stack; 0: the call site alone
    std::string dir;
    std::string run;
    std::string complete;  // a run directory to complete, with no program to run
    std::vector<std::string> program;
};

// kel-run's status when the program succeeded but its trace is not used.
constexpr int kTraceRefusedStatus = 125;

// The deepest stack the preload library records.
constexpr int kStackDepthMax = 256;

// What the run id field of the recorder's settings keeps.
constexpr std::size_t kRunIdMax = 9;

// A tool installed beside kel-run, else where this build tree made it.
std::string tool_path(const char* name, const char* built) {
    const std::string here = kel::platform::executable_dir();
    if (!here.empty() && kel::platform::regular_file_size(here + "/" + name) >= 0)
        return here + "/" + name;
    return built;
}

std::string preload_path() {
    const std::string here = kel::platform::executable_dir();
    const std::string installed = here + "/../lib/libkel_preload.so";
    if (!here.empty() && kel::platform::regular_file_size(installed) >= 0) return installed;
    return KEL_PRELOAD_BUILT;
}

// Quoted for a POSIX shell when it needs to be.
std::string shell_word(const std::string& s) {
    if (!s.empty() && s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                          "0123456789_-+=/.,:@%") == std::string::npos)
        return s;
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

// 0 parsed, 1 asked for help, 2 bad usage (message written).
int parse(int argc, char** argv, Options& o) {
    int i = 1;
    for (; i < argc && argv[i][0] == '-'; ++i) {
        const std::string a = argv[i];
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--help" || a == "-h") return 1;
        if (a == "--ascii") {
            o.ascii = true;
        } else if (a == "--no-scan") {
            o.scan = false;
        } else if (a == "--stacks" || a.rfind("--stacks=", 0) == 0) {
            const std::string depth = a.size() > 8 ? a.substr(9) : "64";
            char* end = nullptr;
            const long d = std::strtol(depth.c_str(), &end, 10);
            if (depth.empty() || *end || d < 1 || d > kStackDepthMax) {
                std::fprintf(stderr, "kel-run: --stacks wants a depth from 1 to %d, not \"%s\"\n",
                             kStackDepthMax, depth.c_str());
                return 2;
            }
            o.stacks = static_cast<int>(d);
        } else if (a == "--report") {
            o.report = true;
        } else if (a == "--db" || a.rfind("--db=", 0) == 0) {
            // No separate value: the program's name follows the options.
            o.report = o.load = true;
            if (a.size() > 4) o.db = a.substr(5);
            if (a.size() > 4 && o.db.empty()) {
                std::fprintf(stderr, "kel-run: --db= needs a file name\n");
                return 2;
            }
        } else if (a == "--dir" || a == "--run" || a == "--complete") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kel-run: %s needs a value\n", a.c_str());
                return 2;
            }
            (a == "--dir" ? o.dir : a == "--run" ? o.run : o.complete) = argv[++i];
        } else {
            std::fprintf(stderr, "kel-run: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    for (; i < argc; ++i) o.program.emplace_back(argv[i]);
    if (!o.complete.empty()) {
        if (o.program.empty()) return 0;
        std::fprintf(stderr, "kel-run: --complete runs no program\n");
        return 2;
    }
    if (o.program.empty()) {
        std::fprintf(stderr, "kel-run: no program given\n");
        return 2;
    }
    if (!o.run.empty() &&
        (o.run.size() > kRunIdMax || !kel::names_files_safely(o.run.c_str(), o.run.size()))) {
        std::fprintf(stderr,
                     "kel-run: run id \"%s\" cannot name a run (1 to 9 characters, no '/', "
                     "\"..\", \"$(\" or control characters)\n",
                     o.run.c_str());
        return 2;
    }
    if (o.dir.find(',') != std::string::npos) {
        // The recorder's settings are a comma-separated list.
        std::fprintf(stderr, "kel-run: the directory may not contain a comma: %s\n", o.dir.c_str());
        return 2;
    }
    return 0;
}

bool ends_with(const std::string& s, const char* tail) {
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Header documents are a few KB; one larger than this is not completed.
constexpr std::size_t kHeaderMax = std::size_t{64} << 20;

// The regular file name of the run directory, or null with one line saying why it is skipped.
std::FILE* open_in_run(int dir, const std::string& name) {
    const char* refusal = nullptr;
    std::FILE* f = kel::platform::open_regular(dir, name.c_str(), &refusal);
    if (!f)
        std::fprintf(stderr, "kel-run: %s is skipped: %s\n", name.c_str(),
                     refusal ? refusal : std::strerror(errno));
    return f;
}

// A whole header document; false when it is no regular file or larger than a header can be.
bool read_header(int dir, const std::string& name, std::string& text) {
    std::FILE* f = open_in_run(dir, name);
    if (!f) return false;
    text.clear();
    char chunk[65536];
    std::size_t n;
    while (text.size() <= kHeaderMax && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        text.append(chunk, n);
    std::fclose(f);
    return text.size() <= kHeaderMax;
}

// The bytes of a data file up to the end of its last whole record, read in one pass. The
// recorder stores a record's tag (a line's line feed) last.
std::uint64_t whole_records(int dir, const std::string& name, bool binary) {
    std::FILE* f = open_in_run(dir, name);
    if (!f) return 0;
    std::uint64_t at = 0;
    if (!binary) {
        char chunk[65536];
        std::uint64_t read = 0;
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) {
            for (std::size_t i = n; i > 0; --i)
                if (chunk[i - 1] == '\n') {
                    at = read + i;
                    break;
                }
            read += n;
        }
    } else {
        static char skip[65536];
        unsigned char head[kel::kRecordHeaderBytes];
        while (std::fread(head, 1, sizeof head, f) == sizeof head &&
               kel::descriptor_index(static_cast<char>(head[0])) >= 0) {
            const std::size_t len = head[1] | static_cast<std::size_t>(head[2]) << 8;
            if (std::fread(skip, 1, len, f) != len) break;
            at += kel::kRecordHeaderBytes + len;
        }
    }
    std::fclose(f);
    return at;
}

// The records a process that died left in its buffer file (kel_alloc.h) go into their data file
// at the place the buffer names, after whatever part of them a write cut short; the buffer file
// is removed then. Every file is met through the run directory's handle.
void move_buffered_records(int dir, const std::string& stem, bool binary) {
    const std::string name = stem + ".kelbuf";
    std::FILE* f = open_in_run(dir, name);
    if (!f) return;
    static unsigned char buf[KEL_BUFFER_HEAD_BYTES + KEL_BUFFER_RECORD_BYTES];
    const std::size_t got = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    std::uint64_t base = 0;
    for (int i = 7; i >= 0; --i) base = base << 8 | buf[i];
    const unsigned sequence = buf[8] | buf[9] << 8 | buf[10] << 16 | static_cast<unsigned>(buf[11]) << 24;
    // Whole records up to the first zero byte where a record would start.
    const unsigned char* const records = buf + KEL_BUFFER_HEAD_BYTES;
    const std::size_t room = got > KEL_BUFFER_HEAD_BYTES ? got - KEL_BUFFER_HEAD_BYTES : 0;
    std::size_t n = 0;
    if (binary) {
        while (n + kel::kRecordHeaderBytes <= room &&
               kel::descriptor_index(static_cast<char>(records[n])) >= 0) {
            const std::size_t next =
                n + kel::kRecordHeaderBytes + (records[n + 1] | records[n + 2] << 8);
            if (next > room) break;
            n = next;
        }
    } else {
        std::size_t end = 0;
        while (end < room && records[end]) ++end;
        while (end > 0 && records[end - 1] != '\n') --end;
        n = end;
    }
    char data[64];
    std::snprintf(data, sizeof data, ".%03u.keldat", sequence);
    const std::string data_name = stem + data;
    if (n > 0) {
        const char* refusal = nullptr;
        const int fd = kel::platform::open_in_dir(dir, data_name.c_str(),
                                                  kel::platform::InDir::append_existing, &refusal);
        const bool moved = fd >= 0 && kel::platform::cut_file(fd, base) == 0 &&
                           kel::platform::write_all(fd, records, n) == 0;
        if (!moved)
            std::fprintf(stderr, "kel-run: the records of %s are not moved into %s: %s\n",
                         name.c_str(), data_name.c_str(), refusal ? refusal : std::strerror(errno));
        if (fd >= 0) kel::platform::close_fd(fd);
        if (!moved) return;
    }
    kel::platform::remove_in_dir(dir, name.c_str());
}

// Cuts a data file of a process that died to its whole records: the replay then reads exactly
// what was recorded. False with one line when it cannot be cut.
bool cut_to_whole_records(int dir, const std::string& name, std::uint64_t size) {
    const char* refusal = nullptr;
    const int fd = kel::platform::open_in_dir(dir, name.c_str(),
                                              kel::platform::InDir::append_existing, &refusal);
    const bool cut = fd >= 0 && kel::platform::cut_file(fd, size) == 0;
    if (!cut)
        std::fprintf(stderr, "kel-run: %s is not cut to its records: %s\n", name.c_str(),
                     refusal ? refusal : std::strerror(errno));
    if (fd >= 0) kel::platform::close_fd(fd);
    return cut;
}

// A process ended without ending its trace (a signal, _exit): its header document lacks the
// data files written since the last rotation and its end. The records its buffer file still
// holds are moved into their data file, and the files are added, cut to their whole records:
// the trace reads as far as it was recorded.
// Headers of processes that still run are left alone. Every file is met through the run
// directory's handle and no link is followed.
void complete_headers(int dir, const std::string& run) {
    std::vector<std::string> names;
    if (kel::platform::read_dir_sorted_at(dir, names) != 0) return;
    for (const std::string& header : names) {
        if (!ends_with(header, ".kelhdr")) continue;
        const std::string stem = header.substr(0, header.size() - 7);  // prefix.pid
        const std::size_t dot = stem.rfind('.');
        if (dot == std::string::npos) continue;
        const int pid = std::atoi(stem.c_str() + dot + 1);
        std::string text;
        if (!read_header(dir, header, text) || text.empty() ||
            text.find("</kel>") != std::string::npos || kel::platform::process_exists(pid))
            continue;
        const bool binary = text.find("<filetype type=\"bin\"") != std::string::npos;
        if (std::find(names.begin(), names.end(), stem + ".kelbuf") != names.end())
            move_buffered_records(dir, stem, binary);
        std::string add;
        for (const std::string& data : names) {
            if (data.compare(0, stem.size() + 1, stem + ".") != 0 || !ends_with(data, ".keldat"))
                continue;
            const std::string rel = "./" + run + "/" + data;
            if (text.find("<file value=\"" + rel + "\"") != std::string::npos) continue;
            const std::uint64_t size = whole_records(dir, data, binary);
            cut_to_whole_records(dir, data, size);
            add += "<kelfile>\n <file value=\"" + rel + "\" />\n <size value=\"" +
                   std::to_string(size) + "\" />\n</kelfile>\n";
        }
        // No time elements: kel takes the times of the first and last records and reports the
        // trace as cut off.
        add += std::string(" <trace value=\"") + kel::kCompletedByKelRunNote + "\" />\n</kel>\n";
        const char* refusal = nullptr;
        std::FILE* out = kel::platform::fopen_in_dir(dir, header.c_str(),
                                                     kel::platform::InDir::append_existing, &refusal);
        if (!out) {
            std::fprintf(stderr, "kel-run: %s is not completed: %s\n", header.c_str(),
                         refusal ? refusal : std::strerror(errno));
            continue;
        }
        const bool written = std::fwrite(add.data(), 1, add.size(), out) == add.size();
        if (std::fclose(out) != 0 || !written) {
            std::fprintf(stderr, "kel-run: %s could not be completed: %s\n", header.c_str(),
                         std::strerror(errno));
            continue;
        }
        std::fprintf(stderr, "kel-run: %s was not ended by its process; completed\n",
                     header.c_str());
    }
}

int count_trace_sets(int dir) {
    std::vector<std::string> names;
    if (kel::platform::read_dir_sorted_at(dir, names) != 0) return 0;
    int n = 0;
    for (const std::string& name : names)
        if (ends_with(name, ".kelhdr")) ++n;
    return n;
}

// The run directory, made by this run. -1 with why set when it may not hold this run's trace:
// one that existed before may be another user's, or hold links they planted.
int make_run_dir(const std::string& parent, const std::string& run_dir, std::string& why) {
    const unsigned mode = kel::platform::is_shared_dir(parent.c_str()) ? 0700u : 0775u;
    if (kel::platform::make_new_dir(run_dir.c_str(), mode) != 0) {
        why = errno == EEXIST ? "it existed before this run" : std::strerror(errno);
        return -1;
    }
    const char* refusal = nullptr;
    const int fd = kel::platform::open_checked_dir(run_dir.c_str(), &refusal);
    if (fd < 0) why = refusal ? refusal : std::strerror(errno);
    return fd;
}

// After the run: the directory under its name is still the one made for it, and still fit to
// hold it (the recorder refuses it otherwise, and may have written elsewhere).
bool run_dir_kept(int dir, const std::string& run_dir, std::string& why) {
    const char* refusal = nullptr;
    const int now = kel::platform::open_checked_dir(run_dir.c_str(), &refusal);
    if (now < 0) {
        why = refusal ? refusal : std::strerror(errno);
        return false;
    }
    const bool same = kel::platform::same_file(dir, now);
    kel::platform::close_fd(now);
    if (!same) why = "it was replaced during the run";
    return same;
}

// A step of --report that failed (rc: run_program's), in one line that can be run again.
void step_failed(const std::vector<std::string>& argv, int rc, int status, int signal) {
    std::string command;
    for (const std::string& a : argv) command += (command.empty() ? "" : " ") + shell_word(a);
    if (rc != 0)
        std::fprintf(stderr, "kel-run: cannot run %s: %s\n", argv[0].c_str(), std::strerror(errno));
    else if (signal)
        std::fprintf(stderr, "kel-run: this step failed (signal %d): %s\n", signal, command.c_str());
    else
        std::fprintf(stderr, "kel-run: this step failed (status %d): %s\n", status, command.c_str());
}

// --report: the report on standard output and as the page report.html in the run directory,
// straight from the trace sets, or with --db from the database kel-db load makes of them. What
// kel-run writes into the run directory is made through the directory it made, never through a
// link; kel-db is handed the page as an open descriptor. A step that fails says so in one line
// and ends the report, not the run: the program's status stands.
void report_run(const std::string& kel_db, int dir, const std::string& run_dir, const Options& o,
                const std::string& title) {
    std::vector<std::string> report = {kel_db, "report"};
    int st = 0, sg = 0;
    if (o.load) {
        const std::string db = o.db.empty() ? run_dir + "/kel.db" : o.db;
        const char* refusal = nullptr;
        if (o.db.empty()) {
            // Made new here: nothing the program left in its place is loaded into or followed.
            const int fd = kel::platform::open_in_dir(dir, "kel.db", kel::platform::InDir::create_new,
                                                      &refusal);
            if (fd < 0) {
                std::fprintf(stderr, "kel-run: %s is not written: %s\n", db.c_str(),
                             refusal               ? refusal
                             : errno == EEXIST     ? "it was made during the run"
                                                   : std::strerror(errno));
                return;
            }
            kel::platform::close_fd(fd);
        }
        const std::vector<std::string> load = {kel_db, "load", run_dir, "--db", db, "-T", title};
        // The load's lines go to standard error: standard output is the report's.
        const int rc = kel::platform::run_program_output(load, {}, {}, 2, &st, &sg);
        if (rc != 0 || st != 0 || sg != 0) {
            step_failed(load, rc, st, sg);
            // An empty database made above would stand in the way of reporting the trace sets.
            if (o.db.empty()) kel::platform::remove_in_dir(dir, "kel.db");
            return;
        }
        // The file may hold other runs: this one alone is reported.
        report.insert(report.end(), {db, "--run", o.run});
    } else {
        report.insert(report.end(), {run_dir, "-T", title});
    }
    const char* refusal = nullptr;
    const int page = kel::platform::open_in_dir(dir, "report.html", kel::platform::InDir::rewrite,
                                                &refusal);
    if (page < 0)
        std::fprintf(stderr, "kel-run: %s/report.html is not written: %s\n", run_dir.c_str(),
                     refusal ? refusal : std::strerror(errno));
    else
        report.insert(report.end(), {"--text", "--html", kel::platform::descriptor_name(page)});
    const int rc = page >= 0 ? kel::platform::run_program_sharing(report, page, &st, &sg)
                             : kel::platform::run_program(report, {}, {}, &st, &sg);
    if (page >= 0) kel::platform::close_fd(page);
    if (rc != 0 || st != 0 || sg != 0) {
        // Shown with the page's name, which works again; the descriptor is gone.
        if (page >= 0) report.back() = run_dir + "/report.html";
        step_failed(report, rc, st, sg);
        if (page >= 0) kel::platform::remove_in_dir(dir, "report.html");
        return;
    }
    std::fflush(stdout);
    if (page >= 0) std::fprintf(stderr, "kel-run: the report page: %s/report.html\n", run_dir.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    switch (parse(argc, argv, o)) {
        case 1:
            std::fputs(kUsage, stdout);
            return 0;
        case 2:
            std::fputs(kUsage, stderr);
            return 2;
        default:
            break;
    }
    if (!o.complete.empty()) {
        const char* refusal = nullptr;
        const int dir = kel::platform::open_checked_dir(o.complete.c_str(), &refusal);
        if (dir < 0) {
            std::fprintf(stderr, "kel-run: %s is not completed: %s\n", o.complete.c_str(),
                         refusal ? refusal : std::strerror(errno));
            return 1;
        }
        std::string run = o.complete;
        while (run.size() > 1 && run.back() == '/') run.pop_back();
        complete_headers(dir, run.substr(run.rfind('/') + 1));
        kel::platform::close_fd(dir);
        return 0;
    }
    if (o.run.empty()) o.run = std::to_string(kel::platform::process_id());
    if (o.dir.empty()) o.dir = kel::platform::temp_dir();
    // The program and its children may change directory before they allocate.
    o.dir = kel::platform::absolute_path(o.dir);
    const std::string run_dir = o.dir + "/" + o.run;

    std::string preload = preload_path();
    if (const char* before = std::getenv("LD_PRELOAD"); before && *before)
        preload += std::string(":") + before;
    std::vector<std::string> set = {
        "LD_PRELOAD=" + preload,
        std::string("KEL_TRACE=") + (o.ascii ? "2" : "1") + "," + o.dir + ",,," + o.run};
    if (!o.scan) set.emplace_back("KEL_SCAN=0");
    if (o.stacks) set.emplace_back("KEL_STACKS=" + std::to_string(o.stacks));
    // Settings that would win over the ones above, or make processes share file names.
    std::vector<std::string> unset = {"KEL_LEVEL", "KEL_RUNID", "KEL_NOPID", "KEL_DIR"};
    if (o.scan) unset.emplace_back("KEL_SCAN");
    if (!o.stacks) unset.emplace_back("KEL_STACKS");

    // Made here, before the program runs: a directory already in its place is not trusted, and
    // the program then runs untraced.
    std::string refused;
    const int dir = make_run_dir(o.dir, run_dir, refused);

    int status = 0, signal = 0;
    if (kel::platform::run_program(o.program, dir >= 0 ? set : std::vector<std::string>{}, unset,
                                   &status, &signal) != 0) {
        std::fprintf(stderr, "kel-run: cannot run %s: %s\n", o.program[0].c_str(),
                     std::strerror(errno));
        return 127;
    }
    if (dir >= 0 && refused.empty()) run_dir_kept(dir, run_dir, refused);

    std::string title;
    for (const std::string& w : o.program) title += (title.empty() ? "" : " ") + w;
    const std::string kel_db = tool_path("kel-db", KEL_DB_BUILT);

    const char* how = signal ? "ended by a signal" : "exited";
    if (!refused.empty()) {
        std::fprintf(stderr, "kel-run: %s %s with status %d; no trace: run directory %s refused (%s)\n",
                     o.program[0].c_str(), how, status, run_dir.c_str(), refused.c_str());
        std::fflush(stdout);
        if (signal) kel::platform::end_by_signal(signal);
        // The program's failure is its own status; its success does not hide the trace's.
        return status != 0 ? status : kTraceRefusedStatus;
    }
    complete_headers(dir, o.run);
    const int sets = count_trace_sets(dir);
    std::fprintf(stderr, "kel-run: %s %s with status %d; %d trace set%s in %s\n",
                 o.program[0].c_str(), how, status, sets, sets == 1 ? "" : "s", run_dir.c_str());
    if (!o.report) {
        // The command line describes the run, as the report of --report does.
        const std::string db = shell_word(kel_db), at = shell_word(run_dir), as = shell_word(title);
        std::fprintf(stderr,
                     "kel-run: report it with:\n  %s report %s -T %s\n"
                     "or load it into %s/kel.db first, for SQL on its rows:\n  %s load %s -T %s && %s report %s\n",
                     db.c_str(), at.c_str(), as.c_str(), run_dir.c_str(), db.c_str(), at.c_str(),
                     as.c_str(), db.c_str(), at.c_str());
    } else if (sets > 0) {
        std::fflush(stdout);
        report_run(kel_db, dir, run_dir, o, title);
    }
    std::fflush(stdout);
    if (signal) kel::platform::end_by_signal(signal);
    return status;
}
