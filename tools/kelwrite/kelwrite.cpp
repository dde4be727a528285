// kelwrite: writes a trace set through the real recorder, from a scenario text or from a
// seeded synthetic mix. Configured by the recorder's own KEL_* environment variables.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

#include "alloc/kel_alloc.h"
#include "tools/kelwrite/scenario.h"
#include "tools/kelwrite/synthetic.h"

namespace {

const char kUsage[] =
    "usage: kelwrite [FILE | -]\n"
    "       kelwrite --synthetic N [--seed S] [--live L] [--print]\n"
    "\n"
    "Writes a trace set through the recorder, configured by KEL_TRACE, KEL_LEVEL, KEL_DIR,\n"
    "KEL_SIZE, KEL_RUNID, KEL_BUFMODE, KEL_NOPID and KEL_PRE_ALLOC, as any traced program.\n"
    "\n"
    "Scenario (FILE, or standard input), one line each; blank lines and # lines are skipped:\n"
    "  TAG VALUE...        one record of any of the 32 types, values in field order:\n"
    "                      %d %u  decimal (a leading - allowed) or 0x hex\n"
    "                      %p     0x hex, decimal, (nil), or @NAME: the address of the\n"
    "                             location text NAME (the same NAME, the same address)\n"
    "                      %s     the rest of the line, after the blanks that end the value\n"
    "                             before it; escapes \\n \\r \\t \\\\ \\xHH\n"
    "  marker TEXT         a time stamp and a user marker (kel_marker)\n"
    "  hashloc TEXT        an H record for location TEXT the first time it is named\n"
    "  reserve ID SIZE NCOLORS LOC TYPE\n"
    "                      T, H and R of a memory id reservation (LOC as a %p value)\n"
    "  end                 ends the trace at once (kel_trace_end)\n"
    "\n"
    "--synthetic N writes N scenario lines of a realistic mix (allocations, frees and\n"
    "reallocations under several ids and colours, markers, processes, objects, call flow,\n"
    "queries, symbols), the same lines for the same seed (default 1); --print writes the\n"
    "lines to standard output instead of recording them. --live L makes the mix a steady\n"
    "state: about L allocations live at any time, ids released and reset now and then, and a\n"
    "fixed few processes, objects and query ids, so a replay's memory can be measured against\n"
    "the length of the trace.\n"
    "\n"
    "Exit status: 0 done, 1 usage or unreadable file, 2 malformed scenario line.\n";

// Lines are numbered from 1 for the message. The first rejected line stops the run with status 2,
// and records from the lines before it stay written.
int run_stream(std::istream& in) {
    kelwrite::Scenario scenario;
    std::string line;
    for (unsigned long n = 1; std::getline(in, line); ++n) {
        if (!scenario.run_line(line)) {
            std::fprintf(stderr, "kelwrite: line %lu: %s\n", n, scenario.error().c_str());
            return 2;
        }
    }
    return 0;
}

// Only a complete decimal string counts: "" fails on *s and "12x" fails on *end. After a failed
// parse the option is not consumed, so main falls to its usage branch and exits 1.
bool parse_count(const char* s, std::uint64_t& v) {
    char* end = nullptr;
    v = std::strtoull(s, &end, 10);
    return *s && *end == 0;
}

// The recorder reads its KEL_* settings when it starts. If tracing comes out off, only a warning
// is printed and the lines are still run.
void start_recorder() {
    kel_trace_start();
    if (kel_trace_level <= 0) std::fprintf(stderr, "kelwrite: tracing is off\n");
}

}  // namespace

int main(int argc, char** argv) {
    std::uint64_t lines = 0, seed = 1, live = 0;
    bool synthetic = false, print = false;
    const char* file = nullptr;
    // A second positional argument, or any other word beginning with '-' except "-", lands in the
    // usage branch. --seed and --live are accepted without --synthetic but are then unused, as is
    // --print.
    for (int i = 1; i < argc; ++i) {
        const char* a = argv[i];
        if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
            std::fputs(kUsage, stdout);
            return 0;
        } else if (!std::strcmp(a, "--synthetic") && i + 1 < argc &&
                   parse_count(argv[i + 1], lines)) {
            synthetic = true;
            ++i;
        } else if (!std::strcmp(a, "--seed") && i + 1 < argc && parse_count(argv[i + 1], seed)) {
            ++i;
        } else if (!std::strcmp(a, "--live") && i + 1 < argc && parse_count(argv[i + 1], live)) {
            ++i;
        } else if (!std::strcmp(a, "--print")) {
            print = true;
        } else if (!file && (a[0] != '-' || !std::strcmp(a, "-"))) {
            file = a;
        } else {
            std::fputs(kUsage, stderr);
            return 1;
        }
    }
    // A synthetic run and a scenario file cannot be combined.
    if (synthetic && file) {
        std::fputs(kUsage, stderr);
        return 1;
    }

    if (synthetic) {
        // Printing never starts the recorder, so nothing is traced.
        if (print) {
            kelwrite::synthesize(
                lines, seed, [](const std::string& l) { std::cout << l << '\n'; }, live);
            return 0;
        }
        start_recorder();
        kelwrite::Scenario scenario;
        int status = 0;
        // After the first rejected line, status is 2 and later lines are skipped, although
        // synthesize still generates them.
        kelwrite::synthesize(lines, seed, [&](const std::string& l) {
            if (!status && !scenario.run_line(l)) {
                std::fprintf(stderr, "kelwrite: synthetic line '%s': %s\n", l.c_str(),
                             scenario.error().c_str());
                status = 2;
            }
        }, live);
        return status;
    }

    // With no file, or with "-", lines come from standard input.
    if (file && std::strcmp(file, "-") != 0) {
        std::ifstream in(file, std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "kelwrite: cannot read %s\n", file);
            return 1;
        }
        // The recorder starts only after the file opens, so an unreadable file exits 1 without
        // starting a trace.
        start_recorder();
        return run_stream(in);
    }
    start_recorder();
    return run_stream(std::cin);
}
