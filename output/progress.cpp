#include "output/progress.h"

#include <algorithm>
#include <charconv>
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
// An activity shorter than this never shows: the tool would only flicker.
constexpr auto kActivityDelay = std::chrono::seconds(1);

const char* tool = "kel";
const char* step_word = "set";
const char* item_word = "records";
int line_fd = 2;
// Per descriptor 1 and 2: whether its bytes land on a terminal, beside the line.
bool beside[3] = {false, false, false};
bool shown = false;
Clock::time_point run_start, set_start, last_draw, activity_start;
unsigned set_n = 0, set_m = 0, sets_done = 0;
std::uint64_t set_total = 0, records_before = 0;
const char* activity = nullptr;

double seconds_since(Clock::time_point t) {
    return std::chrono::duration<double>(Clock::now() - t).count();
}

// KEL_PROGRESS_FD, when it names an open terminal; otherwise -1.
int wrapper_fd() {
    const char* v = std::getenv("KEL_PROGRESS_FD");
    if (!v || !*v) return -1;
    int fd = -1;
    const auto [end, ec] = std::from_chars(v, v + std::strlen(v), fd);
    if (ec != std::errc() || *end != '\0' || fd < 0) return -1;
    return platform::is_terminal(fd) ? fd : -1;
}

void put(const char* text, std::size_t bytes) { (void)platform::write_all(line_fd, text, bytes); }

// "1.2 M" style: figures for a glance, not for reading off.
void scaled(char* out, std::size_t cap, double v) {
    if (v >= 1e9) std::snprintf(out, cap, "%.1f G", v / 1e9);
    else if (v >= 1e6) std::snprintf(out, cap, "%.1f M", v / 1e6);
    else if (v >= 1e4) std::snprintf(out, cap, "%.0f k", v / 1e3);
    else std::snprintf(out, cap, "%.0f", v);
}

// Writes text as the line, cut to the terminal's width: a wrapped line would leave its first
// part behind, since "\r" goes back to the start of the last one only.
void show_line(const char* line, int len) {
    if (len < 0) return;
    std::size_t width = static_cast<std::size_t>(len) < 255 ? static_cast<std::size_t>(len) : 255;
    if (const int cols = platform::terminal_columns(line_fd); cols > 1 && width >= static_cast<std::size_t>(cols))
        width = static_cast<std::size_t>(cols) - 1;
    char out[256 + sizeof kClear];
    out[0] = '\r';
    std::memcpy(out + 1, line, width);
    std::memcpy(out + 1 + width, kClear + 1, sizeof kClear - 2);
    put(out, 1 + width + sizeof kClear - 2);
    shown = true;
    last_draw = Clock::now();
}

void draw(std::uint64_t bytes, std::uint64_t records) {
    const double elapsed = seconds_since(set_start);
    char line[256];
    std::size_t len = 0;
    // Each piece goes after the last; a line cut at the buffer's end stays cut.
    const auto add = [&](auto... args) {
        const int n = std::snprintf(line + len, sizeof line - len, args...);
        if (n > 0) len = std::min(len + static_cast<std::size_t>(n), sizeof line - 1);
    };
    add("%s: %s %u of %u", tool, step_word, set_n, set_m);
    if (set_total > 0) {
        const double share = bytes >= set_total ? 1.0 : static_cast<double>(bytes) / static_cast<double>(set_total);
        add("  %3.0f%%", share * 100);
    }
    if (records > 0 && elapsed > 0) {
        char rate[32];
        scaled(rate, sizeof rate, static_cast<double>(records) / elapsed);
        add("  %s %s/s", rate, item_word);
    }
    // An estimate from the step's own pace, once there is a pace to go by.
    if (set_total > 0 && bytes > 0 && bytes < set_total && elapsed >= 1) {
        const auto left = static_cast<long long>(
            elapsed * static_cast<double>(set_total - bytes) / static_cast<double>(bytes) + 0.5);
        add("  %lld:%02lld left", left / 60, left % 60);
    }
    show_line(line, static_cast<int>(len));
}

void draw_activity() {
    char line[256];
    const auto secs = static_cast<long long>(seconds_since(activity_start));
    show_line(line, std::snprintf(line, sizeof line, "%s: %s  %lld s", tool, activity, secs));
}

void hide() {
    if (!shown) return;
    put(kClear, sizeof kClear - 1);
    shown = false;
}

}  // namespace

void progress_enable(const char* name, const char* step, const char* items) {
    if (progress_active) return;
    const char* v = std::getenv("KEL_PROGRESS");
    if (v && std::strcmp(v, "0") == 0) return;
    const int fd = wrapper_fd();
    if (fd >= 0) line_fd = fd;
    else if (platform::is_terminal(2)) line_fd = 2;
    else return;
    tool = name;
    step_word = step;
    item_word = items;
    for (int out : {1, 2}) beside[out] = out == line_fd || platform::is_terminal(out);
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

void progress_next_step(unsigned n) {
    if (progress_active) set_n = n;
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

void progress_activity(const char* text) {
    if (!progress_active) return;
    activity = text;
    activity_start = Clock::now();
    if (!shown) return;
    if (text) draw_activity();
    else hide();
}

void progress_tick() {
    if (!activity) return;
    const auto now = Clock::now();
    if (now - activity_start < kActivityDelay || now - last_draw < kInterval) return;
    draw_activity();
}

void progress_hide_for(int fd) {
    if (fd >= 1 && fd <= 2 && beside[fd]) hide();
}

void progress_clear() {
    activity = nullptr;
    hide();
}

void progress_finish(std::uint64_t rows) {
    if (!progress_active) return;
    hide();
    char line[256];
    const int len = std::snprintf(line, sizeof line,
                                  "%s: %u %s%s, %llu %s, %llu rows written, %.1f s\n", tool,
                                  sets_done, step_word, sets_done == 1 ? "" : "s",
                                  static_cast<unsigned long long>(records_before), item_word,
                                  static_cast<unsigned long long>(rows), seconds_since(run_start));
    if (len > 0) put(line, static_cast<std::size_t>(len) < sizeof line ? static_cast<std::size_t>(len) : sizeof line - 1);
}

}  // namespace kel
