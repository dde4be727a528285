// Inside the platform layer only: what each system's backend (platform_linux.cpp,
// platform_windows.cpp) gives the portable part (platform_common.cpp), and the helpers that part
// gives back. Nothing outside platform/ includes this, except the layer's own tests.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

namespace kel::platform::backend {

// ---- Facts of the system ----
#ifdef _WIN32
// The separator this layer writes into the paths it makes; both are read.
inline constexpr char path_sep = '\\';
inline constexpr bool backslash_separates = true;
// "C:" starts a path on a drive.
inline constexpr bool drive_letters = true;
// Where the user's name is kept when the system cannot tell it.
inline constexpr const char* user_vars[] = {"USERNAME", "USER"};
// Temporary directories named by the environment, in order.
inline constexpr const char* temp_vars[] = {"TMPDIR", "TMP", "TEMP"};
#else
inline constexpr char path_sep = '/';
inline constexpr bool backslash_separates = false;
inline constexpr bool drive_letters = false;
inline constexpr const char* user_vars[] = {"USER", "LOGNAME"};
inline constexpr const char* temp_vars[] = {"TMPDIR"};
#endif

// ---- Given by each backend ----
// Opens path for appending (created when missing) and puts it in place of standard error;
// -1 with errno set, standard error untouched.
int redirect_stderr(const char* path);
// The name of the account the process runs as, from the system; -1 when it has none to give.
int system_user_name(char* out, std::size_t cap);
// True when path names a directory this process may create files in.
bool writable_dir(const char* path);
// The temporary directory when neither the settings nor the environment name one; never null.
const char* default_temp_dir();
// A descriptor to read path with (-1 on failure), and reads from it: the count, 0 at the end,
// -1 on failure.
int open_read(const char* path);
long read_some(int fd, void* out, std::size_t n);
// A stdio stream over fd in mode; on failure null, fd closed and errno kept.
std::FILE* stream_of(int fd, const char* mode);

// ---- Given by the portable part ----
// Copies s into out, cut to cap-1 bytes.
void copy_cut(char* out, std::size_t cap, const char* s);
// The variable's value, empty text when unset.
const char* env_or_empty(const char* name);
bool is_sep(char c);
// The directory a path lies in: "." for a bare name, the root for a name just below it.
std::string parent_of(const char* path);
// The order of read_dir_sorted: letter case ignored (ASCII), then byte order.
void sort_names(std::vector<std::string>& names);
// vsnprintf, with %p written as "0x" and lower-case digits and "(nil)" for null whatever the C
// library does; other conversions are the C library's own.
int format_v_own_pointers(char* out, std::size_t cap, const char* format, std::va_list args);

}  // namespace kel::platform::backend
