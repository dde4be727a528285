#include "output/progress.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

namespace kel {

bool progress_active = false;

namespace {

using Clock = std::chrono::steady_clock;

// Erases the line the cursor is on: back to its start, then clear to its end.
constexpr char kClear[] = "\r\033[K";
constexpr auto kInterval = std::chrono::milliseconds(250);

const char* tool = "kel";
bool stdout_terminal = false;
bool shown = false;
Clock::time_point run_start, set_start, last_draw;
unsigned set_n = 0, set_m = 0, sets_done = 0;
std::uint64_t set_total = 0, records_before = 0;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

void put(const char* text, std::size_t bytes) { (void)platform::write_all(2, text, bytes); }

// "1.2 M" style: figures for a glance, not for reading off.
void scaled(char* out, std::size_t cap, double v) {
    if (v >= 1e9) std::snprintf(out, cap, "%.1f G", v / 1e9);
    else if (v >= 1e6) std::snprintf(out, cap, "%.1f M", v / 1e6);
    else if (v >= 1e4) std::snprintf(out, cap, "%.0f k", v / 1e3);
    else std::snprintf(out, cap, "%.0f", v);
}

void draw(std::uint64_t bytes, std::uint64_t records) {
    const double elapsed = seconds_since(set_start);
    char line[256];
    int len = std::snprintf(line, sizeof line, "%s: set %u of %u", tool, set_n, set_m);
    if (set_total > 0) {
        const double share = bytes >= set_total ? 1.0 : static_cast<double>(bytes) / static_cast<double>(set_total);
        len += std::snprintf(line + len, sizeof line - len, "  %3.0f%%", share * 100);
    }
    if (records > 0 && elapsed > 0) {
        char rate[32];
        scaled(rate, sizeof rate, static_cast<double>(records) / elapsed);
        len += std::snprintf(line + len, sizeof line - len, "  %s records/s", rate);
    }
    // An estimate from the set's own pace, once there is a pace to go by.
    if (set_total > 0 && bytes > 0 && bytes < set_total && elapsed >= 1) {
        const auto left = static_cast<long long>(
            elapsed * static_cast<double>(set_total - bytes) / static_cast<double>(bytes) + 0.5);
        len += std::snprintf(line + len, sizeof line - len, "  %lld:%02lld left", left / 60,
                             left % 60);
    }
    if (len < 0) return;
    // A line wider than the terminal wraps, and \r would then rewrite only its last part.
    std::size_t width = static_cast<std::size_t>(len) < sizeof line ? static_cast<std::size_t>(len)
                                                                     : sizeof line - 1;
    if (const int cols = platform::terminal_columns(2); cols > 1 && width >= static_cast<std::size_t>(cols))
        width = static_cast<std::size_t>(cols) - 1;
    char out[sizeof line + 16];
    std::memcpy(out, "\r", 1);
    std::memcpy(out + 1, line, width);
    std::memcpy(out + 1 + width, kClear + 1, sizeof kClear - 2);
    put(out, 1 + width + sizeof kClear - 2);
    shown = true;
    last_draw = Clock::now();
}

void hide() {
    if (!shown) return;
    put(kClear, sizeof kClear - 1);
    shown = false;
}

}  // namespace

void progress_enable(const char* name) {
    if (progress_active) return;
    const char* v = std::getenv("KEL_PROGRESS");
    if (v && std::strcmp(v, "0") == 0) return;
    if (!platform::is_terminal(2)) return;
    tool = name;
    stdout_terminal = platform::is_terminal(1);
    progress_active = true;
    run_start = Clock::now();
    std::atexit(hide);
}

void progress_begin_set(unsigned n, unsigned m) {
    if (!progress_active) return;
    set_n = n;
    set_m = m;
    set_total = 0;
    set_start = Clock::now();
}

void progress_set_total(std::uint64_t bytes) {
    if (!progress_active) return;
    set_total = bytes;
    // Drawn at once, so that even a short set shows where the run is.
    draw(0, 0);
}

void progress_update(std::uint64_t bytes, std::uint64_t records) {
    if (!progress_active || Clock::now() - last_draw < kInterval) return;
    draw(bytes, records);
}

void progress_end_set(std::uint64_t records) {
    if (!progress_active) return;
    ++sets_done;
    records_before += records;
}

void progress_hide_for(int fd) {
    if (fd == 2 || (fd == 1 && stdout_terminal)) hide();
}

void progress_finish(std::uint64_t rows) {
    if (!progress_active) return;
    hide();
    char line[256];
    const int len = std::snprintf(line, sizeof line,
                                  "%s: %u %s, %llu records, %llu rows written, %.1f s\n", tool,
                                  sets_done, sets_done == 1 ? "set" : "sets",
                                  static_cast<unsigned long long>(records_before),
                                  static_cast<unsigned long long>(rows), seconds_since(run_start));
    if (len > 0) put(line, static_cast<std::size_t>(len) < sizeof line ? static_cast<std::size_t>(len) : sizeof line - 1);
}

}  // namespace kel
