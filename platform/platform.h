// The platform layer: every operating-system call of the project goes through here, so another
// backend is one new source file. Functions return 0 on success and -1 on failure (errno set)
// unless their comment says otherwise. Nothing here allocates through the project's allocator;
// the functions the recorder calls (names, directories) allocate nothing at all.
#pragma once

#ifdef _WIN32
#include <atomic>
#else
#include <sys/single_threaded.h>
#endif

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace kel::platform {

// Start-up of a console program: logging set-up and the user name check. On failure writes one
// of its two messages to the log (standard error, or the file named by KVR_LOG_FILE) and ends
// the process with status 1.
void startup();

// User name: KVR_USER when set (empty counts as unknown), else the password database, else
// USER or LOGNAME. Copies it into out (cut to cap-1) and returns 0, or -1 when none is known.
int user_name(char* out, std::size_t cap);

// Program name: the base name the process was started under; never null.
const char* program_name();

// Installation root (KVR_ROOT) and package combination (KVR_PACC); empty text when unset.
const char* install_root();
const char* package_combination();

// Host name into out (cut to cap-1). -1 when it cannot be obtained.
int host_name(char* out, std::size_t cap);

// Temporary directory: KVR_TMP when set and writable, else "tmp" under the installation root
// when that exists and is writable, else TMPDIR when writable, else "/tmp". Never null.
const char* temp_dir();

// True when path names a directory that may be shared with other users (sticky or
// world-writable), where files must be created with care.
bool is_shared_dir(const char* path);

// Creates a directory and all missing parents with the given mode. 0 when the directory exists
// afterwards (also when it already did).
int make_dirs(const char* path, unsigned mode);

// Process id, and wall-clock time as seconds since 1970 and milliseconds within the second.
int process_id();
void now(std::int64_t& secs, std::int32_t& millis);

// Puts "NAME=value" into the environment; the text must stay alive for the process.
int put_env(char* assignment);

// Reads all entries of a directory except "." and "..", in ascending order of name compared
// without regard to letter case, names that differ only in case in byte order. -1 when the
// directory cannot be read.
int read_dir_sorted(const std::string& path, std::vector<std::string>& names);

// Size of a regular file, -1 when path names none.
std::int64_t regular_file_size(const std::string& path);

int change_dir(const char* path);
// Absolute form of a path (no symbolic links resolved); the path unchanged when it cannot be made.
std::string absolute_path(const std::string& path);

// Local calendar time of seconds since 1970.
struct LocalTime {
    int year, month, day, hour, minute, second;
};
LocalTime local_time(std::int64_t secs);

}  // namespace kel::platform

// ---- Recorder additions ----
namespace kel::platform {

// True when path names an existing directory (symbolic links followed).
bool is_dir(const char* path);

// Opens a directory that will hold files of this user only, creating it (and missing parents)
// with mode when absent. The last path component is never followed as a symbolic link. Returns
// a descriptor, or -1: with *refusal null when the directory cannot be created or opened (errno
// set), else with *refusal naming why it is not safe to use (a link, not a directory, owned by
// another user, writable by others).
int open_private_dir(const char* path, unsigned mode, const char** refusal);
// Creates or truncates the file name inside the directory dir, never through a symbolic link;
// open for reading too, so that what reached it can be checked.
// Returns a stdio stream or null (errno set).
std::FILE* create_in_dir(int dir, const char* name, bool binary);
// True when the directory open as dir has been removed.
bool dir_removed(int dir);
// The size of the file under a stream (what reached it, not what its buffer holds); -1 unknown.
std::int64_t stream_file_size(std::FILE* f);
// True when the file under a stream is the one descriptor fd writes to.
bool stream_is_fd_file(std::FILE* f, int fd);
// Reads up to n bytes at offset from the file under a stream; the count read, -1 on failure.
long read_stream_file_at(std::FILE* f, std::uint64_t offset, void* out, std::size_t n);
// Cuts the file under a stream to size bytes.
int cut_stream_file(std::FILE* f, std::uint64_t size);
// Closes a stream without writing what its buffer still holds.
void close_discarding(std::FILE* f);

}  // namespace kel::platform

// ---- Allocator additions ----
// Used by the allocator on its own paths: nothing here allocates, so memory errors and fatal
// paths can call them.
namespace kel::platform {

// The unit in which address space is reserved and sizes are rounded: 64 KB on every system,
// a multiple of the page size, so that commit sizes come out the same everywhere.
std::size_t allocation_granularity();
// The system's last error code, for messages.
unsigned long last_error();
// Reserves and commits bytes of zeroed, readable and writable address space at an address of the
// system's choosing; null on failure.
void* vm_reserve_commit(std::size_t bytes);
// Reserves address space without access and without backing memory; null on failure.
void* vm_reserve(std::size_t bytes);
// Makes part of a reservation readable and writable (zeroed); at and bytes are whole pages.
int vm_commit(void* at, std::size_t bytes);
// Gives address space obtained above back to the system, whole or in part.
int vm_release(void* at, std::size_t bytes);
// Bytes of address space the process uses now; 0 when unknown.
std::uint64_t vm_in_use();
// The process's address space: its total size and the part not in use. -1 when unknown.
struct VmStatus {
    std::uint64_t total;
    std::uint64_t available;
};
int vm_status(VmStatus& out);
// Bytes of private writable memory the process holds; 0 when unknown.
std::uint64_t private_bytes();

// The debug mask: KVR_DEBUG_MASK (decimal, or hexadecimal after 0x) read at the first call,
// until set_debug_mask replaces it.
std::uint32_t debug_mask();
void set_debug_mask(std::uint32_t mask);

// A setting stored for the installation: the value of a "NAME=value" line in the file
// etc/environment under the installation root, copied into out (cut to cap-1). -1 when there is
// no such file or line.
int stored_setting(const char* name, char* out, std::size_t cap);

// One line into the log (standard error, which startup() may have redirected), prefixed with the
// keyword. The text carries its own line end.
void log_line(const char* keyword, const char* text);
// A fatal message with its source and line, into the same log. Returns: the caller ends the
// process (through the fatal hook, or abort).
void fatal_log(const char* source, int line, const char* text);

// Hooks run by fatal paths: the trace-end hook before ending, then the fatal hook, which must not
// return. Each setter returns the hook installed before; null means none.
using Hook = void (*)();
Hook set_trace_end_hook(Hook hook);
Hook trace_end_hook();
Hook set_fatal_hook(Hook hook);
Hook fatal_hook();

// True while the process has a single thread. Inline: the allocator asks on every call.
#ifdef _WIN32
// Cleared when the first other thread starts (from the loader's thread callback), never set again.
extern std::atomic<bool> one_thread;
inline bool single_threaded() { return one_thread.load(std::memory_order_relaxed); }
#else
inline bool single_threaded() { return __libc_single_threaded != 0; }
#endif
// One recursive lock, for the allocator and its recorder.
void serial_lock();
void serial_unlock();
// In a child made by fork: the lock as new, whoever held it in the parent.
void serial_reset_after_fork();
// Holds that lock for a scope, but only while the process has more than one thread: a
// single-threaded program pays one test per call.
class SerialGuard {
  public:
    SerialGuard() : held_(!single_threaded()) {
        if (held_) serial_lock();
    }
    ~SerialGuard() {
        if (held_) serial_unlock();
    }
    SerialGuard(const SerialGuard&) = delete;
    SerialGuard& operator=(const SerialGuard&) = delete;

  private:
    bool held_;
};

// The log directory: KVR_LOG, else "log" under the installation root, either with
// KVR_LOG_PSET_SUBDIR added when set; empty text when neither is known. It need not exist.
const char* log_dir();
// The working directory into out (cut to cap-1).
int current_dir(char* out, std::size_t cap);

// Plain descriptors for files written a line at a time. open_append creates the file (readable
// and writable by all, subject to the umask) and returns a descriptor, or -1.
int open_append(const char* path);
int write_all(int fd, const void* data, std::size_t bytes);
int close_fd(int fd);

// SIGINT, SIGTERM and SIGHUP call handler (which may only note the signal); end_by_signal
// restores the signal's default action and raises it, so the process ends with the status that
// signal gives.
void on_termination_signals(void (*handler)(int));
[[noreturn]] void end_by_signal(int sig);

// Runs a program (found through PATH when its name has no slash) with the given NAME=value
// settings added to its environment and the named variables removed, and waits for it. Returns
// 0 with its exit status in *status and, when a signal ended it, the signal in *signal (else 0);
// -1 when it could not be started (errno set).
int run_program(const std::vector<std::string>& argv, const std::vector<std::string>& set,
                const std::vector<std::string>& unset, int* status, int* signal);
// True while a process with this id exists.
bool process_exists(int pid);
// The directory of the running executable (no trailing slash); empty when unknown.
std::string executable_dir();

}  // namespace kel::platform

// ---- Progress display additions ----
namespace kel::platform {

// True when the descriptor is a terminal.
bool is_terminal(int fd);
// Columns of the terminal on the descriptor; 0 when unknown.
int terminal_columns(int fd);

}  // namespace kel::platform

// ---- Run directory and file opening additions ----
// Tools that write into a run directory open it once, check it, and open every file in it
// relative to that handle without following a link; files read as trace input must be regular
// files, checked on the open handle, so a FIFO or a device is refused rather than waited on.
namespace kel::platform {

// Opens an existing directory to write into. Refused (-1 with *refusal naming why) when the last
// component is a symbolic link, it is no directory, it belongs to neither this user nor root, or
// others can write to it (allowed only when it is sticky and this user's). -1 with *refusal null
// when it cannot be opened (errno set).
int open_checked_dir(const char* path, const char** refusal);

// How open_in_dir treats the file. Whatever exists must be a regular file of this user with one
// link; a symbolic link is never followed.
enum class InDir {
    create_new,  // must not exist yet
    rewrite,     // created, or emptied when it exists
    append,      // created, or written at its end when it exists
    append_existing,  // must exist; written at its end
};
// A write descriptor for name inside dir (close with close_fd), or -1: *refusal names why the
// file is not used, or is null with errno set.
int open_in_dir(int dir, const char* name, InDir how, const char** refusal);
// The same as a stdio stream ("wb" or "ab"); null on failure.
std::FILE* fopen_in_dir(int dir, const char* name, InDir how, const char** refusal);

// Opens a file for reading when it is a regular file: a FIFO neither blocks the open nor is
// read. With dir >= 0 name is relative to it and its last component is not followed as a link.
// Returns a binary stdio stream, or null: *refusal names why (not a regular file, a link), or is
// null with errno set.
std::FILE* open_regular(int dir, const char* name, const char** refusal);

// The entries of an open directory, as read_dir_sorted gives them.
int read_dir_sorted_at(int dir, std::vector<std::string>& names);

// Makes a directory that must not exist yet, and its missing parents, with mode. -1 with errno
// EEXIST when it existed.
int make_new_dir(const char* path, unsigned mode);
// True when the two descriptors name the same file.
bool same_file(int a, int b);
// True when the directory path lies in is writable by others (sticky or not).
bool in_dir_writable_by_others(const char* path);
// True when path is a symbolic link inside a directory that others can write to: a file written
// there may have been planted by another user.
bool is_link_in_shared_dir(const char* path);
// Opens path for writing (created or emptied), refusing (-1, *refusal set) a symbolic link or a
// file of another user when its directory is writable by others.
int open_output_file(const char* path, const char** refusal);

// run_program with the program's standard output and standard error sent to out_fd.
int run_program_output(const std::vector<std::string>& argv, const std::vector<std::string>& set,
                       const std::vector<std::string>& unset, int out_fd, int* status,
                       int* signal);

}  // namespace kel::platform

// ---- Recorder descriptor additions ----
// The recorder writes from inside a program that may close, reuse or dup2 over any descriptor:
// its files live at high numbers and are checked to be still its own before they are written.
namespace kel::platform {

// The file an open descriptor refers to.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};
// Moves a descriptor to a number far above those programs use (close-on-exec) and closes the
// old one; the descriptor unchanged when no high number can be had.
int move_fd_high(int fd);
// The same for the descriptor under a stream: the stream to use from now on (the one given
// when the move failed).
std::FILE* move_stream_high(std::FILE* f);
// The identity of the file under a descriptor or stream; -1 when it cannot be had.
int fd_identity(int fd, FileIdentity& out);
int stream_identity(std::FILE* f, FileIdentity& out);
// True while the descriptor (the stream's) is open on the file of that identity.
bool fd_is_file(int fd, const FileIdentity& id);
bool stream_is_file(std::FILE* f, const FileIdentity& id);
// The descriptor number under a stream, for messages.
int stream_fd(std::FILE* f);
// Bytes a stream holds in its buffer that have not been written yet.
std::size_t stream_pending(std::FILE* f);
// Frees a stream without writing its buffer and without closing its descriptor, whose number
// may belong to another file of the program by now.
void forget_stream(std::FILE* f);
// Opens the existing file name in the directory dir for reading and writing, no link followed,
// only when it is still the file of that identity; null otherwise.
std::FILE* reopen_in_dir(int dir, const char* name, const FileIdentity& id);

}  // namespace kel::platform

// ---- Import script additions ----
namespace kel::platform {

// Removes the file or link name inside the directory open as dir, never a directory. True when
// it is gone or was not there; else false with errno set.
bool remove_in_dir(int dir, const char* name);

}  // namespace kel::platform

// ---- End of a traced program ----
namespace kel::platform {

// Threads the process has now, as the kernel counts them; 0 when unknown. Allocates nothing.
int thread_count();
// Has the C library free the buffers it keeps to the end of the process (stdio, locales, thread
// stacks), when it offers a way to; once. Streams stay usable, unbuffered; the environment
// stays as it is.
void free_libc_buffers();

}  // namespace kel::platform

// ---- Process life additions ----
// A traced process may replace its image (exec) or die of a signal: each image writes a trace
// set of its own, and what was recorded is written out on the way.
namespace kel::platform {

// Creates name in the directory dir only when no file of that name is there yet (no link
// followed, close-on-exec); null with errno EEXIST when one is.
std::FILE* create_new_in_dir(int dir, const char* name, bool binary);
// Moves a stream's write position to the given byte.
int seek_stream(std::FILE* f, std::uint64_t at);
// Takes the recorder's lock only when it is free (or this thread holds it already): for
// signal handlers, which must never wait for it.
bool serial_try_lock();

}  // namespace kel::platform

// ---- Record buffer file additions ----
// The recorder keeps its records waiting in a shared mapping of a small file beside the trace,
// which the kernel keeps whatever ends the process; kel-run moves them into the data file.
namespace kel::platform {

// Creates or empties the file name inside the directory dir for reading and writing (no link
// followed, close-on-exec); a descriptor or -1.
int create_file_in_dir(int dir, const char* name);
// Cuts (or extends with zeros) the file under fd to size bytes.
int cut_file(int fd, std::uint64_t size);
// Maps bytes of the file under fd from its start, shared, readable and writable; null on failure.
void* map_file(int fd, std::size_t bytes);
int unmap_file(void* at, std::size_t bytes);
// Has fn run in every child made by fork, before fork returns there.
int at_fork_child(void (*fn)());

}  // namespace kel::platform

// ---- Portability additions ----
namespace kel::platform {

// True when path names its place from the root of a file system: "/x" on Linux; "C:\x" or
// "\\host\share" on Windows.
bool is_absolute_path(const std::string& path);
// The end of a line in text files meant for people and the system's own tools (the import
// script): CR LF on Windows, LF elsewhere.
#ifdef _WIN32
inline constexpr const char* text_line_end = "\r\n";
#else
inline constexpr const char* text_line_end = "\n";
#endif
// vsnprintf, with %p written as the trace format has it on every system: "0x" and lower-case
// hexadecimal digits, "(nil)" for null.
int format_v(char* out, std::size_t cap, const char* format, std::va_list args);
inline int format(char* out, std::size_t cap, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const int n = format_v(out, cap, format, args);
    va_end(args);
    return n;
}

}  // namespace kel::platform


// ---- Descriptor handed to a program additions ----
namespace kel::platform {

// run_program (no settings changed) with the caller's descriptor fd open in the program too,
// where descriptor_name(fd) names it: a file opened safely through a directory handle reaches a
// program that takes file names. The caller's fd stays open, and closed on exec as before.
int run_program_sharing(const std::vector<std::string>& argv, int fd, int* status, int* signal);
std::string descriptor_name(int fd);

}  // namespace kel::platform
