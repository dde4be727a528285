// Memory errors: the message goes into the memory report file and the trace, then the process
// ends. The full memory report that an error adds comes with the report itself.
//
// Nothing on this path allocates: the allocator's state may be what is broken.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc/mal_internal.h"
#include "platform/platform.h"

namespace kel::mal {
namespace {

constexpr std::size_t kPathArea = 4096;
constexpr std::size_t kLineArea = 1023;

char report_path[kPathArea];

// Formed at the first report and kept: the working directory may change later.
const char* report_file_path() {
    if (report_path[0]) return report_path;
    const char* dir = platform::log_dir();
    char cwd[kPathArea];
    if (!*dir || !platform::is_dir(dir)) {
        if (platform::current_dir(cwd, sizeof cwd) != 0) std::strcpy(cwd, ".");
        dir = cwd;
    }
    const std::size_t n = std::strlen(dir);
    const char* sep = n && dir[n - 1] == '/' ? "" : "/";
    std::snprintf(report_path, sizeof report_path, "%s%s%s.%d.%s", dir, sep, "m_help",
                  platform::process_id(), "mlog");
    return report_path;
}

// Opens the report file and writes its program name and time line; -1 when it cannot be opened.
int open_report() {
    const int fd = platform::open_append(report_file_path());
    if (fd < 0) return -1;
    std::int64_t secs = 0;
    std::int32_t millis = 0;
    platform::now(secs, millis);
    const platform::LocalTime t = platform::local_time(secs);
    char line[kLineArea];
    const int n =
        std::snprintf(line, sizeof line, "%s %04d-%02d-%02d %02d:%02d:%02d:\n",
                      platform::program_name(), t.year, t.month, t.day, t.hour, t.minute, t.second);
    if (n > 0) platform::write_all(fd, line, std::strlen(line));
    return fd;
}

[[noreturn]] void end_process(const char* location) {
    char text[kPathArea + 64];
    std::snprintf(text, sizeof text, "Memory error - more information is in file \"%s\"",
                  report_file_path());
    platform::fatal_log(location, 0, text);
    if (kel_trace_level > 0) kel_trace_end();
    if (platform::Hook h = platform::trace_end_hook()) h();
    if (platform::Hook h = platform::fatal_hook()) h();
    std::abort();
}

int report_error_v(const char* location, int flags, const char* format, va_list args) {
    if (!location) location = "";
    const int fd = open_report();
    char message[kLineArea];
    if (std::vsnprintf(message, sizeof message, format, args) < 0) message[0] = 0;
    if (fd >= 0) {
        char line[kLineArea];
        std::snprintf(line, sizeof line, "%s ERROR:%s", location, message);
        platform::write_all(fd, line, std::strlen(line));
        platform::close_fd(fd);
    }
    if (kel_trace_level > 0) {
        kel_marker("Memory error - see %s", location);
        kel_marker("Memory error - %s", message);
    }
    if (flags & 1) end_process(location);
    return 0;
}

}  // namespace

void memory_error(const char* location, const char* format, ...) {
    va_list args;
    va_start(args, format);
    report_error_v(location, 3, format, args);
    va_end(args);
    std::abort();
}

}  // namespace kel::mal

extern "C" int report_error(const char* location, int flags, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int r = kel::mal::report_error_v(location, flags, format, args);
    va_end(args);
    return r;
}
