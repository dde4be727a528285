// kel-run: traces an unmodified program. Runs it with libkel_preload.so preloaded and the
// recorder's settings in its environment, keeps its exit status, and says where the trace went
// and how to replay and report it (or does that itself with --report).
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "tracefmt/header.h"
#include "tracefmt/records.h"

namespace {

const char kUsage[] =
    "usage: kel-run [--ascii] [--dir D] [--run ID] [--report] PROGRAM [ARGS]\n"
    "Runs PROGRAM with every allocation, free and reallocation of its heap recorded (its child\n"
    "processes too) into the run directory D/ID, then prints the command that replays and\n"
    "reports the trace; --report runs it. The exit status is the program's.\n"
    "  --ascii     text data files in place of binary ones\n"
    "  --dir D     parent folder of the run directory (default: the temporary directory)\n"
    "  --run ID    the run id, at most 9 characters (default: kel-run's process id)\n"
    "  --report    replay the trace with kel, load it with kel-db and print the report\n";

struct Options {
    bool ascii = false;
    bool report = false;
    std::string dir;
    std::string run;
    std::vector<std::string> program;
};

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
        } else if (a == "--report") {
            o.report = true;
        } else if (a == "--dir" || a == "--run") {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "kel-run: %s needs a value\n", a.c_str());
                return 2;
            }
            (a == "--dir" ? o.dir : o.run) = argv[++i];
        } else {
            std::fprintf(stderr, "kel-run: unknown option %s\n", a.c_str());
            return 2;
        }
    }
    for (; i < argc; ++i) o.program.emplace_back(argv[i]);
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

std::string read_whole(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

// The bytes of a data file up to the end of its last whole record.
std::uint64_t whole_records(const std::string& path, bool binary) {
    const std::string d = read_whole(path);
    if (!binary) {
        const std::size_t nl = d.rfind('\n');
        return nl == std::string::npos ? 0 : nl + 1;
    }
    std::uint64_t at = 0;
    while (at + kel::kRecordHeaderBytes <= d.size()) {
        const auto len = static_cast<unsigned char>(d[at + 1]) |
                         static_cast<unsigned>(static_cast<unsigned char>(d[at + 2])) << 8;
        if (at + kel::kRecordHeaderBytes + len > d.size()) break;
        at += kel::kRecordHeaderBytes + len;
    }
    return at;
}

// A process ended without ending its trace (a signal, _exit): its header document lacks the
// data files written since the last rotation and its end. They are added, so that the trace
// can be read up to where it was written; what the process still held in memory is lost.
// Headers of processes that still run are left alone.
void complete_headers(const std::string& run_dir, const std::string& run) {
    std::vector<std::string> names;
    if (kel::platform::read_dir_sorted(run_dir, names) != 0) return;
    for (const std::string& header : names) {
        if (!ends_with(header, ".kelhdr")) continue;
        const std::string stem = header.substr(0, header.size() - 7);  // prefix.pid
        const std::size_t dot = stem.rfind('.');
        if (dot == std::string::npos) continue;
        const int pid = std::atoi(stem.c_str() + dot + 1);
        const std::string text = read_whole(run_dir + "/" + header);
        if (text.empty() || text.find("</kel>") != std::string::npos ||
            kel::platform::process_exists(pid))
            continue;
        const bool binary = text.find("<filetype type=\"bin\"") != std::string::npos;
        std::ofstream out(run_dir + "/" + header, std::ios::binary | std::ios::app);
        for (const std::string& data : names) {
            if (data.compare(0, stem.size() + 1, stem + ".") != 0 || !ends_with(data, ".keldat"))
                continue;
            const std::string rel = "./" + run + "/" + data;
            if (text.find("<file value=\"" + rel + "\"") != std::string::npos) continue;
            out << "<kelfile>\n <file value=\"" << rel << "\" />\n <size value=\""
                << whole_records(run_dir + "/" + data, binary) << "\" />\n</kelfile>\n";
        }
        // No time elements: kel takes the times of the first and last records and reports the
        // trace as cut off.
        out << " <trace value=\"" << kel::kCompletedByKelRunNote << "\" />\n"
            << "</kel>\n";
        std::fprintf(stderr, "kel-run: %s was not ended by its process; completed\n",
                     header.c_str());
    }
}

int count_trace_sets(const std::string& run_dir) {
    std::vector<std::string> names;
    if (kel::platform::read_dir_sorted(run_dir, names) != 0) return 0;
    int n = 0;
    for (const std::string& name : names)
        if (name.size() > 7 && name.compare(name.size() - 7, 7, ".kelhdr") == 0) ++n;
    return n;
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
    if (o.run.empty()) o.run = std::to_string(kel::platform::process_id());
    if (o.dir.empty()) o.dir = kel::platform::temp_dir();
    // The program and its children may change directory before they allocate.
    o.dir = kel::platform::absolute_path(o.dir);
    const std::string run_dir = o.dir + "/" + o.run;

    std::string preload = preload_path();
    if (const char* before = std::getenv("LD_PRELOAD"); before && *before)
        preload += std::string(":") + before;
    const std::vector<std::string> set = {
        "LD_PRELOAD=" + preload,
        std::string("KEL_TRACE=") + (o.ascii ? "2" : "1") + "," + o.dir + ",,," + o.run};
    // Settings that would win over the ones above, or make processes share file names.
    const std::vector<std::string> unset = {"KEL_LEVEL", "KEL_RUNID", "KEL_NOPID", "KEL_DIR"};

    int status = 0, signal = 0;
    if (kel::platform::run_program(o.program, set, unset, &status, &signal) != 0) {
        std::fprintf(stderr, "kel-run: cannot run %s: %s\n", o.program[0].c_str(),
                     std::strerror(errno));
        return 127;
    }

    std::string title;
    for (const std::string& w : o.program) title += (title.empty() ? "" : " ") + w;
    const std::string kel = tool_path("kel", KEL_BUILT);
    const std::string kel_db = tool_path("kel-db", KEL_DB_BUILT);
    const std::string replay = shell_word(kel) + " -T " + shell_word(title) + " -R " +
                               shell_word(run_dir) + " >" + shell_word(run_dir + "/kel.log") +
                               " 2>&1";
    const std::string load = shell_word(kel_db) + " load " + shell_word(run_dir);
    const std::string report = shell_word(kel_db) + " report " + shell_word(run_dir);

    complete_headers(run_dir, o.run);
    const int sets = count_trace_sets(run_dir);
    std::fprintf(stderr, "kel-run: %s %s with status %d; %d trace set%s in %s\n",
                 o.program[0].c_str(), signal ? "ended by a signal" : "exited", status, sets,
                 sets == 1 ? "" : "s", run_dir.c_str());
    if (!o.report) {
        std::fprintf(stderr, "kel-run: replay and report it with:\n  %s && %s && %s\n",
                     replay.c_str(), load.c_str(), report.c_str());
    } else if (sets > 0) {
        std::fflush(stdout);
        int st = 0, sg = 0;
        for (const std::vector<std::string>& step :
             {std::vector<std::string>{"sh", "-c", replay},
              std::vector<std::string>{kel_db, "load", run_dir},
              std::vector<std::string>{kel_db, "report", run_dir}}) {
            if (kel::platform::run_program(step, {}, {}, &st, &sg) != 0 || st != 0) {
                std::fprintf(stderr, "kel-run: this step failed (status %d): %s\n", st,
                             step.back().c_str());
                break;
            }
        }
    }
    std::fflush(stdout);
    if (signal) kel::platform::end_by_signal(signal);
    return status;
}
