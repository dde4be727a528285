// The portable part of the platform layer, built on every system: what the settings and the
// environment decide, the hooks and logs of the allocator, and the helpers both backends use.
// What only the system can answer it asks of the backend (backend.h).
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/backend.h"
#include "platform/platform.h"

namespace kel::platform::backend {

// Holds the portable half of the platform layer: length-capped copying, path and name-order
// helpers, and a vsnprintf that writes %p its own way, all used by both backends, followed by the
// public functions whose answer comes from environment variables or installation files. Whatever
// only the system can answer is asked of the backend. temp_dir and log_dir rebuild their answer in
// a static buffer on each call, so a later call overwrites the text an earlier caller holds. The
// hooks and the debug mask are plain globals with no lock; debug_mask reads the environment once,
// unless set_debug_mask runs first.
void copy_cut(char* out, std::size_t cap, const char* s) {
    if (cap == 0) return;
    std::size_t n = std::strlen(s);
    if (n >= cap) n = cap - 1;
    std::memcpy(out, s, n);
    out[n] = 0;
}

const char* env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
}

// '/' separates on every system; the backslash does only where the backend says it does.
bool is_sep(char c) { return c == '/' || (backslash_separates && c == '\\'); }

// Cuts at the last separator. Examples: "a/b/c" gives "a/b", "/x" gives "/", "name" gives ".", and
// on Windows "C:x" gives "C:.", "C:\x" gives "C:\" and "C:\a\b" gives "C:\a".
std::string parent_of(const char* path) {
    const std::string p = path;
    std::size_t cut = std::string::npos;
    for (std::size_t i = p.size(); i-- > 0;) {
        if (is_sep(p[i])) {
            cut = i;
            break;
        }
    }
    // A drive prefix is recognised only from a colon as the second character.
    const bool drive = drive_letters && p.size() >= 2 && p[1] == ':';
    if (cut == std::string::npos) return drive ? p.substr(0, 2) + "." : ".";
    if (cut == 0) return p.substr(0, 1);
    // The separator right after "C:" is the drive's root, so it is kept.
    if (drive && cut == 2) return p.substr(0, 3);
    return p.substr(0, cut);
}

namespace {
// strcasecmp of the C locale, the same on every system.
int ascii_casecmp(const std::string& a, const std::string& b) {
    // Only A to Z are folded; other bytes compare as unsigned values, so non-ASCII names sort by
    // their raw bytes.
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        auto lower = [](char ch) {
            const unsigned char c = static_cast<unsigned char>(ch);
            return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : static_cast<int>(c);
        };
        const int d = lower(a[i]) - lower(b[i]);
        if (d != 0) return d;
    }
    // With equal common parts the shorter name comes first: "ab" before "abc".
    return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}
}  // namespace

void sort_names(std::vector<std::string>& names) {
    // Names that differ only in case are distinct files on Linux: both are listed, in byte order.
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
        const int c = ascii_casecmp(a, b);
        // The byte-order tie-break makes the order total: "a" before "B" before "b", since 'B' is
        // 66 and 'b' is 98.
        return c != 0 ? c < 0 : a < b;
    });
}

// len counts every byte the full output would take, even past cap, so the result matches
// vsnprintf's and a caller can size a second attempt; -1 only when that count passes INT_MAX.
int format_v_own_pointers(char* out, std::size_t cap, const char* format, std::va_list args) {
    // Each conversion is written on its own, %p by hand, the rest by the C library's snprintf.
    std::size_t len = 0;
    // When no room is left, at() gives null and room() gives 0, so snprintf only counts.
    auto room = [&]() -> std::size_t { return len < cap ? cap - len : 0; };
    auto at = [&]() { return room() ? out + len : nullptr; };
    // A negative snprintf result adds nothing to the length.
    auto take = [&](int n) {
        if (n > 0) len += static_cast<std::size_t>(n);
    };
    const char* p = format;
    while (*p) {
        if (*p != '%') {
            const char* next = std::strchr(p, '%');
            const std::size_t n = next ? static_cast<std::size_t>(next - p) : std::strlen(p);
            // Literal text is copied only as far as it fits with a terminator left over; len still
            // grows by all of it.
            if (room() > 1) std::memcpy(out + len, p, std::min(n, room() - 1));
            len += n;
            p += n;
            continue;
        }
        // start keeps the '%', so spec can be handed to snprintf unchanged.
        const char* start = p++;
        int stars[2];
        int nstars = 0;
        while (*p && std::strchr("-+ #0'", *p)) ++p;
        // Pass 0 reads the width and pass 1 the precision; each '*' takes an int argument at that
        // point, in the order the C library expects.
        for (int part = 0; part < 2; ++part) {
            if (part == 1) {
                if (*p != '.') break;
                ++p;
            }
            if (*p == '*') {
                stars[nstars++] = va_arg(args, int);
                ++p;
            }
            while (*p >= '0' && *p <= '9') ++p;
        }
        char size[3] = {0, 0, 0};
        while (*p && std::strchr("hlLzjtqI", *p)) {
            if (size[0] == 0)
                size[0] = *p;
            else
                size[1] = *p;
            ++p;
        }
        const char conv = *p ? *p++ : 0;
        // A conversion spec longer than 63 characters is cut before it reaches snprintf.
        char spec[64];
        const std::size_t spec_len =
            std::min<std::size_t>(static_cast<std::size_t>(p - start), sizeof spec - 1);
        std::memcpy(spec, start, spec_len);
        spec[spec_len] = 0;
        // The star values go before the value, in the order spec names them.
        auto emit = [&](auto value) {
            const std::size_t r = room();
            if (nstars == 0)
                take(std::snprintf(at(), r, spec, value));
            else if (nstars == 1)
                take(std::snprintf(at(), r, spec, stars[0], value));
            else
                take(std::snprintf(at(), r, spec, stars[0], stars[1], value));
        };
        // Only a single 'l' selects long; "ll", 'q' and 'j' select long long, 'z' and 't'
        // pointer-sized types; 'h' and "hh" read an int, which is what such arguments are promoted
        // to.
        const bool l = size[0] == 'l' && size[1] == 0;
        const bool ll = (size[0] == 'l' && size[1] == 'l') || size[0] == 'q' || size[0] == 'j';
        const bool wide = size[0] == 'z' || size[0] == 't';
        switch (conv) {
            case 'd':
            case 'i':
                if (ll)
                    emit(va_arg(args, long long));
                else if (l)
                    emit(va_arg(args, long));
                else if (wide)
                    emit(va_arg(args, std::ptrdiff_t));
                else
                    emit(va_arg(args, int));
                break;
            case 'o':
            case 'u':
            case 'x':
            case 'X':
                if (ll)
                    emit(va_arg(args, unsigned long long));
                else if (l)
                    emit(va_arg(args, unsigned long));
                else if (wide)
                    emit(va_arg(args, std::size_t));
                else
                    emit(va_arg(args, unsigned));
                break;
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (size[0] == 'L')
                    emit(va_arg(args, long double));
                else
                    emit(va_arg(args, double));
                break;
            case 'c': emit(va_arg(args, int)); break;
            case 's': emit(va_arg(args, const char*)); break;
            // The text is padded to the width by hand; of the flags only '-' matters here, and any
            // precision is ignored. For "%-12p" the width is read after the '%' and the flags,
            // giving 12.
            case 'p': {
                const void* v = va_arg(args, const void*);
                char text[32];
                if (v)
                    std::snprintf(text, sizeof text, "0x%llx",
                                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(v)));
                else
                    std::memcpy(text, "(nil)", 6);
                const bool left = std::strchr(spec, '-') != nullptr;
                int width = nstars ? stars[0] : std::atoi(spec + std::strspn(spec + 1, "-+ #0'") + 1);
                // A negative width, which can come only from '*', gives no padding.
                if (width < 0) width = 0;
                take(std::snprintf(at(), room(), left ? "%-*s" : "%*s", width, text));
                break;
            }
            case '%': take(std::snprintf(at(), room(), "%%")); break;
            // The pointer argument is consumed so later arguments stay aligned, but nothing is
            // stored through it.
            case 'n': (void)va_arg(args, int*); break;  // counts are not handed out
            // Also reached when the format ends inside a spec (conv 0); no argument is consumed.
            default: {
                // Not a conversion: written as it stands.
                if (room() > 1) std::memcpy(out + len, spec, std::min(spec_len, room() - 1));
                len += spec_len;
            }
        }
    }
    // Terminated at the end of the text, or at the last byte of out when the text was cut.
    if (cap) out[std::min(len, cap - 1)] = 0;
    return len > static_cast<std::size_t>(INT_MAX) ? -1 : static_cast<int>(len);
}

}  // namespace kel::platform::backend

namespace kel::platform {

using backend::copy_cut;
using backend::env_or_empty;
using backend::path_sep;

namespace {
// Size of the path buffers built here; longer paths are cut by snprintf or copy_cut.
constexpr std::size_t kPath = 4096;
}  // namespace

void startup() {
    // Logging goes to standard error unless a log file is asked for.
    if (const char* log = std::getenv("KVR_LOG_FILE"); log && *log) {
        // Flushed first so output buffered earlier goes to the old standard error, not into the
        // log file.
        std::fflush(stderr);
        if (backend::redirect_stderr(log) != 0) {
            const int err = errno;
            // The backend leaves standard error untouched on failure, so this message still
            // reaches the old one.
            std::fprintf(stderr, "SaaS initialization failed: cannot open the log file %s: %s\n",
                         log, std::strerror(err));
            std::exit(1);
        }
    }
    char user[256];
    // The name is fetched only to check that one exists; the buffer is dropped.
    if (user_name(user, sizeof user) != 0) {
        std::fprintf(stderr, "Could not find Vorn user name; exiting.\n");
        std::exit(1);
    }
}

int user_name(char* out, std::size_t cap) {
    if (const char* v = std::getenv("KVR_USER")) {
        // A set but empty KVR_USER ends the search: no fallback to the system or the other
        // variables.
        if (!*v) return -1;
        copy_cut(out, cap, v);
        return 0;
    }
    if (backend::system_user_name(out, cap) == 0) return 0;
    for (const char* name : backend::user_vars) {
        const char* v = std::getenv(name);
        if (v && *v) {
            copy_cut(out, cap, v);
            return 0;
        }
    }
    return -1;
}

const char* install_root() { return env_or_empty("KVR_ROOT"); }
const char* package_combination() { return env_or_empty("KVR_PACC"); }

// Each call goes through the whole order again and copies the winner into chosen; the backend's
// default is returned as given, not copied.
const char* temp_dir() {
    static char chosen[kPath];
    if (const char* v = std::getenv("KVR_TMP"); backend::writable_dir(v)) {
        copy_cut(chosen, sizeof chosen, v);
        return chosen;
    }
    if (const char* root = install_root(); *root) {
        char candidate[kPath];
        // Example: root "/opt/k" gives "/opt/k/tmp".
        std::snprintf(candidate, sizeof candidate, "%s%ctmp", root, path_sep);
        if (backend::writable_dir(candidate)) {
            copy_cut(chosen, sizeof chosen, candidate);
            return chosen;
        }
    }
    for (const char* name : backend::temp_vars) {
        if (const char* v = std::getenv(name); backend::writable_dir(v)) {
            copy_cut(chosen, sizeof chosen, v);
            return chosen;
        }
    }
    return backend::default_temp_dir();
}

// ---- Allocator additions ----
namespace {
// Null means no hook; setters and getters below have no synchronisation.
Hook trace_end_hook_fn = nullptr;
Hook fatal_hook_fn = nullptr;
bool debug_mask_known = false;
std::uint32_t debug_mask_value = 0;
}  // namespace

std::uint32_t debug_mask() {
    if (!debug_mask_known) {
        debug_mask_known = true;
        // strtoul with base 0 also reads a leading 0 as octal: "0x10" and "16" give 16, "010"
        // gives 8; text that is not a number gives 0. Later changes to the variable are not seen.
        if (const char* v = std::getenv("KVR_DEBUG_MASK"))
            debug_mask_value = static_cast<std::uint32_t>(std::strtoul(v, nullptr, 0));
    }
    return debug_mask_value;
}

void set_debug_mask(std::uint32_t mask) {
    debug_mask_known = true;
    debug_mask_value = mask;
}

int stored_setting(const char* name, char* out, std::size_t cap) {
    const char* root = install_root();
    if (!*root || cap == 0) return -1;
    char path[kPath];
    std::snprintf(path, sizeof path, "%s%cetc%cenvironment", root, path_sep, path_sep);
    const int fd = backend::open_read(path);
    if (fd < 0) return -1;
    // One pass over the file in pieces, matching the name at the start of each line.
    const std::size_t name_len = std::strlen(name);
    std::size_t col = 0, len = 0;
    bool may_match = true, in_value = false, found = false;
    char buf[4096];
    long n;
    while (!found && (n = backend::read_some(fd, buf, sizeof buf)) > 0) {
        for (long i = 0; i < n && !found; ++i) {
            const char c = buf[i];
            // CR ends a line too, so CR LF files work; a matching line ends the search here.
            if (c == '\n' || c == '\r') {
                found = in_value;
                col = 0;
                may_match = true;
                continue;
            }
            if (in_value) {
                // Bytes beyond cap-1 are dropped, but the line is still read to its end.
                if (len + 1 < cap) out[len++] = c;
            } else if (may_match && col < name_len) {
                may_match = c == name[col++];
            } else if (may_match && c == '=') {
                in_value = true;
            } else {
                may_match = false;
            }
        }
    }
    close_fd(fd);
    // A value that runs to the end of the file without a line end still counts.
    if (!found && !in_value) return -1;
    out[len] = 0;
    return 0;
}

void log_line(const char* keyword, const char* text) {
    // No line end is added; the text brings its own.
    std::fprintf(stderr, "%s: %s", keyword, text);
    std::fflush(stderr);
}

void fatal_log(const char* source, int line, const char* text) {
    // A null source is printed as empty text; the line end is added here.
    std::fprintf(stderr, "FATAL %s(%d): %s\n", source ? source : "", line, text);
    std::fflush(stderr);
}

// The previous hook is returned so a caller can put it back later.
Hook set_trace_end_hook(Hook hook) {
    const Hook before = trace_end_hook_fn;
    trace_end_hook_fn = hook;
    return before;
}
Hook trace_end_hook() { return trace_end_hook_fn; }

Hook set_fatal_hook(Hook hook) {
    const Hook before = fatal_hook_fn;
    fatal_hook_fn = hook;
    return before;
}
Hook fatal_hook() { return fatal_hook_fn; }

const char* log_dir() {
    static char chosen[kPath];
    const char* base = std::getenv("KVR_LOG");
    const char* root = install_root();
    // An empty KVR_LOG counts as unset. Examples: KVR_LOG "/l" with subdir "p" gives "/l/p"; no
    // KVR_LOG and root "/r" give "/r/log", or "/r/log/p" with the subdir.
    if ((!base || !*base) && !*root) return "";
    const char* sub = std::getenv("KVR_LOG_PSET_SUBDIR");
    if (!sub) sub = "";
    const char sep[2] = {path_sep, 0};
    if (base && *base)
        std::snprintf(chosen, sizeof chosen, "%s%s%s", base, *sub ? sep : "", sub);
    else
        std::snprintf(chosen, sizeof chosen, "%s%slog%s%s", root, sep, *sub ? sep : "", sub);
    return chosen;
}

// ---- Run directory and file opening additions ----

std::FILE* fopen_in_dir(int dir, const char* name, InDir how, const char** refusal) {
    const int fd = open_in_dir(dir, name, how, refusal);
    if (fd < 0) return nullptr;
    // Both append modes give "ab", the others "wb"; when the stream cannot be made, stream_of
    // closes fd.
    return backend::stream_of(
        fd, how == InDir::append || how == InDir::append_existing ? "ab" : "wb");
}

int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& set,
                const std::vector<std::string>& unset, int* status, int* signal) {
    // Passes -1 as the output descriptor.
    return run_program_output(argv, set, unset, -1, status, signal);
}

}  // namespace kel::platform
