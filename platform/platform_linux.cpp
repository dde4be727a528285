// Linux backend of the platform layer.
#include <csignal>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <stdio_ext.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "platform/backend.h"
#include "platform/platform.h"

// glibc sets this at start-up to the last path component of the name the program was run by.
extern char* program_invocation_short_name;

namespace kel::platform::backend {

int redirect_stderr(const char* path) {
    // Opened aside and then put in place: freopen would lose standard error on failure, and
    // with it the one place the message can go.
    const int fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    // Only the open can fail the call. dup2 gives descriptor 2 a copy without close-on-exec, so
    // programs started later inherit the redirected error stream; the temporary descriptor is then
    // closed.
    if (fd < 0) return -1;
    ::dup2(fd, STDERR_FILENO);
    ::close(fd);
    return 0;
}

int system_user_name(char* out, std::size_t cap) {
    struct passwd pw;
    struct passwd* res = nullptr;
    char buf[1024];
    // This looks up the effective user, so under setuid the name is that of the account whose
    // rights the process has. A 1024-byte buffer too small for the entry makes getpwuid_r fail
    // with ERANGE, which returns -1 just as a missing or empty name does.
    if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) != 0 || !res || !res->pw_name ||
        !*res->pw_name)
        return -1;
    copy_cut(out, cap, res->pw_name);
    return 0;
}

bool writable_dir(const char* path) {
    struct stat st;
    // Write lets entries be created and search lets them be reached. access checks the real user
    // and group, not the effective ones.
    return path && *path && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode) &&
           ::access(path, W_OK | X_OK) == 0;
}

const char* default_temp_dir() { return "/tmp"; }

int open_read(const char* path) { return ::open(path, O_RDONLY | O_CLOEXEC); }

long read_some(int fd, void* out, std::size_t n) {
    ssize_t got;
    // Retries only when a signal interrupts the read. The result is the byte count, 0 at end of
    // file, or -1 with errno.
    while ((got = ::read(fd, out, n)) < 0 && errno == EINTR) {
    }
    return static_cast<long>(got);
}

std::FILE* stream_of(int fd, const char* mode) {
    std::FILE* f = ::fdopen(fd, mode);
    // The stream takes over the descriptor. On failure the descriptor is closed here, and fdopen's
    // errno is kept across the close.
    if (!f) {
        const int err = errno;
        ::close(fd);
        errno = err;
    }
    return f;
}

}  // namespace kel::platform::backend

namespace kel::platform {

using backend::copy_cut;
using backend::parent_of;
using backend::sort_names;

const char* program_name() {
    const char* n = program_invocation_short_name;
    return n ? n : "";
}

int host_name(char* out, std::size_t cap) {
    char buf[256];
    // gethostname need not terminate a truncated name, so the last byte is forced to zero; names
    // keep at most 255 bytes.
    if (::gethostname(buf, sizeof buf) != 0) return -1;
    buf[sizeof buf - 1] = 0;
    copy_cut(out, cap, buf);
    return 0;
}

bool is_shared_dir(const char* path) {
    struct stat st;
    if (::stat(path, &st) != 0) return false;
    // Either bit alone is enough: /tmp with mode 1777 counts, and so does a world-writable
    // directory without the sticky bit. Group write does not count.
    return (st.st_mode & (S_ISVTX | S_IWOTH)) != 0;
}

int make_dirs(const char* path, unsigned mode) {
    char buf[PATH_MAX];
    const std::size_t n = std::strlen(path);
    // The limit includes the terminator, so a path of PATH_MAX bytes or more fails with
    // ENAMETOOLONG. An empty path fails with ENOENT.
    if (n == 0 || n >= sizeof buf) {
        errno = n == 0 ? ENOENT : ENAMETOOLONG;
        return -1;
    }
    std::memcpy(buf, path, n + 1);
    // Each '/' and the final terminator end a prefix that is made in turn. For "/a/b" this runs
    // mkdir("/a") and then mkdir("/a/b"). Starting at index 1 skips the root of an absolute path.
    // Doubled or trailing slashes only meet EEXIST. The mode of each new level is reduced by the
    // umask.
    for (std::size_t i = 1; i <= n; ++i) {
        if (buf[i] != '/' && buf[i] != 0) continue;
        const char saved = buf[i];
        buf[i] = 0;
        if (::mkdir(buf, mode) != 0 && errno != EEXIST) return -1;
        buf[i] = saved;
    }
    struct stat st;
    // EEXIST is also what an existing file of another kind gives, so the whole path is checked to
    // be a directory at the end.
    if (::stat(path, &st) != 0 || !S_ISDIR(st.st_mode)) {
        errno = ENOTDIR;
        return -1;
    }
    return 0;
}

int process_id() { return static_cast<int>(::getpid()); }

void now(std::int64_t& secs, std::int32_t& millis) {
    struct timespec ts;
    ::clock_gettime(CLOCK_REALTIME, &ts);
    secs = ts.tv_sec;
    // The wall clock, not a monotonic one. Milliseconds are truncated, so tv_nsec 999999999 gives
    // 999.
    millis = static_cast<std::int32_t>(ts.tv_nsec / 1000000);
}

// putenv keeps the pointer itself, so the assignment must live as long as it stays in the
// environment, and changing its bytes changes the variable.
int put_env(char* assignment) { return ::putenv(assignment) == 0 ? 0 : -1; }

namespace {
// Reads and closes an open directory stream.
int read_sorted(DIR* d, std::vector<std::string>& names) {
    // "." and ".." are skipped. closedir also closes the descriptor under the stream, including
    // one handed to fdopendir. The result is always 0.
    names.clear();
    while (const struct dirent* e = ::readdir(d)) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
        names.emplace_back(e->d_name);
    }
    ::closedir(d);
    sort_names(names);
    return 0;
}
}  // namespace

int read_dir_sorted(const std::string& path, std::vector<std::string>& names) {
    // The vector is cleared before opendir, so a failure leaves it empty with errno from opendir.
    names.clear();
    DIR* d = ::opendir(path.c_str());
    return d ? read_sorted(d, names) : -1;
}

std::int64_t regular_file_size(const std::string& path) {
    struct stat st;
    // stat follows links, so a link to a regular file gives that file's size. Directories, devices
    // and missing paths give -1.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return static_cast<std::int64_t>(st.st_size);
}

int change_dir(const char* path) { return ::chdir(path); }

std::string absolute_path(const std::string& path) {
    if (!path.empty() && path[0] == '/') return path;
    char cwd[PATH_MAX];
    // No normalizing is done: with working directory "/home/u", "../x" becomes "/home/u/../x".
    // When getcwd fails (a removed or overlong directory), the relative path comes back unchanged.
    if (!::getcwd(cwd, sizeof cwd)) return path;
    std::string out = cwd;
    if (out.back() != '/') out += '/';
    return out + path;
}

LocalTime local_time(std::int64_t secs) {
    const time_t t = static_cast<time_t>(secs);
    struct tm tmv;
    // Zeroed first, so a time localtime_r cannot convert comes out as year 1900, month 1, day 0,
    // at midnight.
    std::memset(&tmv, 0, sizeof tmv);
    ::localtime_r(&t, &tmv);
    return {tmv.tm_year + 1900, tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec};
}

}  // namespace kel::platform

// ---- Recorder additions ----
namespace kel::platform {

bool is_dir(const char* path) {
    struct stat st;
    // stat follows links, so a link to a directory counts.
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

int open_private_dir(const char* path, unsigned mode, const char** refusal) {
    *refusal = nullptr;
    struct stat st;
    // lstat tells a missing path from an existing link without following it. Only ENOENT leads to
    // creation; any other lstat error returns -1 with errno and no refusal.
    if (::lstat(path, &st) != 0) {
        if (errno != ENOENT || make_dirs(path, mode) != 0) return -1;
    }
    // What is checked is what was opened: a link swapped in after the look above fails here.
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ELOOP || errno == ENOTDIR)
            *refusal = ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? "it is a symbolic link"
                                                                      : "it is not a directory";
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    // Group write is allowed; only the owner and write by all users are checked. The caller owns
    // the returned close-on-exec descriptor.
    if (st.st_uid != ::geteuid())
        *refusal = "it belongs to another user";
    else if (st.st_mode & S_IWOTH)
        *refusal = "other users can write to it";
    if (*refusal) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool dir_removed(int dir) {
    struct stat st;
    // A link count of zero means the directory was removed while this descriptor still holds it. A
    // failing fstat gives false.
    return ::fstat(dir, &st) == 0 && st.st_nlink == 0;
}

std::int64_t stream_file_size(std::FILE* f) {
    struct stat st;
    // The size on disk; bytes still in the stream's buffer are not counted.
    return ::fstat(::fileno(f), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

bool stream_is_fd_file(std::FILE* f, int fd) {
    struct stat a, b;
    // Matching device and inode means both reach the same file, even through different names or
    // separate opens.
    return ::fstat(::fileno(f), &a) == 0 && ::fstat(fd, &b) == 0 && a.st_dev == b.st_dev &&
           a.st_ino == b.st_ino;
}

long read_stream_file_at(std::FILE* f, std::uint64_t offset, void* out, std::size_t n) {
    // pread leaves the descriptor's offset alone, so the stream's position is kept. It reads what
    // is on disk, not what the stream still buffers.
    return static_cast<long>(::pread(::fileno(f), out, n, static_cast<off_t>(offset)));
}

int cut_stream_file(std::FILE* f, std::uint64_t size) {
    // Works on the descriptor only; the stream's buffer and position are left as they are.
    return ::ftruncate(::fileno(f), static_cast<off_t>(size));
}

void close_discarding(std::FILE* f) {
    ::__fpurge(f);
    std::fclose(f);
}

std::FILE* create_in_dir(int dir, const char* name, bool binary) {
    // O_NOFOLLOW makes a link at the name fail with ELOOP, O_TRUNC empties an existing file, and
    // 0644 is reduced by the umask. On Linux the binary flag changes no bytes.
    const int fd = ::openat(dir, name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, binary ? "wb" : "w");
    if (!f) ::close(fd);
    return f;
}

}  // namespace kel::platform

// ---- Allocator additions ----
#include <sys/mman.h>
#include <sys/resource.h>

namespace kel::platform {
namespace {
// Windows hands out address space in 64 KB units; sizes are rounded the same way here.
constexpr std::size_t kGranularity = 65536;
// The user part of the x86-64 address space (47 bits), for a process without an address limit.
constexpr std::uint64_t kUserAddressSpace = std::uint64_t{1} << 47;

std::uint64_t system_page() {
    const long n = ::sysconf(_SC_PAGESIZE);
    // Falls back to 4096 when sysconf cannot tell.
    return n > 0 ? static_cast<std::uint64_t>(n) : 4096;
}

// The first `count` figures of /proc/self/statm, in pages; read without stdio buffers.
bool read_statm(std::uint64_t* figures, int count) {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buf[128];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    // strtoull skips the spaces between figures. A file with fewer figures than asked for gives
    // false. For "5123 800 300 10 0 2048 0" with count 6, figures[5] is 2048.
    if (n <= 0) return false;
    buf[n] = 0;
    char* p = buf;
    for (int i = 0; i < count; ++i) {
        char* end = nullptr;
        figures[i] = std::strtoull(p, &end, 10);
        if (end == p) return false;
        p = end;
    }
    return true;
}
}  // namespace

std::size_t allocation_granularity() { return kGranularity; }

// errno as a number. It means something only right after a call that failed and set errno.
unsigned long last_error() { return static_cast<unsigned long>(errno); }

void* vm_reserve_commit(std::size_t bytes) {
    // Anonymous pages read as zero and are given memory only when first touched. MAP_FAILED is
    // turned into a null pointer.
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

void* vm_reserve(std::size_t bytes) {
    // PROT_NONE with MAP_NORESERVE holds the address range without counting it against swap.
    // Touching it before vm_commit faults.
    void* p = ::mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

// The kernel needs `at` page-aligned and rounds `bytes` up to whole pages. The result is 0, or -1
// with errno.
int vm_commit(void* at, std::size_t bytes) { return ::mprotect(at, bytes, PROT_READ | PROT_WRITE); }

// Any page-aligned part of a mapping can be unmapped, which splits what remains.
int vm_release(void* at, std::size_t bytes) { return ::munmap(at, bytes); }

std::uint64_t vm_in_use() {
    std::uint64_t size = 0;
    // The first statm figure is the total program size in pages. The result is 0 when /proc cannot
    // be read, which vm_status takes as failure.
    return read_statm(&size, 1) ? size * system_page() : 0;
}

int vm_status(VmStatus& out) {
    const std::uint64_t used = vm_in_use();
    if (used == 0) return -1;
    std::uint64_t total = kUserAddressSpace;
    struct rlimit lim;
    if (::getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && lim.rlim_cur < total)
        total = lim.rlim_cur;
    out.total = total;
    out.available = total > used ? total - used : 0;
    return 0;
}

std::uint64_t private_bytes() {
    // The sixth figure counts private writable mappings, which is what a commit adds.
    std::uint64_t f[6];
    return read_statm(f, 6) ? f[5] * system_page() : 0;
}

// getcwd fails with ERANGE when cap cannot hold the path and its terminator.
int current_dir(char* out, std::size_t cap) { return ::getcwd(out, cap) ? 0 : -1; }

int open_append(const char* path) {
    // Links are followed here, and 0666 is reduced by the umask.
    return ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
}

int write_all(int fd, const void* data, std::size_t bytes) {
    const char* p = static_cast<const char*>(data);
    // A short write moves on by what was written: of 10000 bytes, a write of 4096 leaves 5904 to
    // send from p + 4096. An error other than EINTR returns -1 after some bytes may already be
    // out.
    while (bytes > 0) {
        const ssize_t n = ::write(fd, p, bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            return -1;
        }
        p += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return 0;
}

int close_fd(int fd) { return ::close(fd); }

namespace {
// A glibc initializer for a recursive mutex. The owning thread may lock it again and must unlock
// it as many times.
pthread_mutex_t serial_mutex = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
}  // namespace

void serial_lock() { pthread_mutex_lock(&serial_mutex); }
void serial_unlock() { pthread_mutex_unlock(&serial_mutex); }
void serial_reset_after_fork() {
    pthread_mutex_t fresh = PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP;
    // The mutex is overwritten instead of unlocked. In a forked child the thread that held it does
    // not exist, so an unlock would fail and a lock would wait for ever.
    serial_mutex = fresh;
}

void on_termination_signals(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    // With sa_flags at zero there is no SA_RESTART: slow calls interrupted by these signals fail
    // with EINTR, which read_some, write_all and the waits below retry. The handler stays
    // installed after each delivery.
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
}

void end_by_signal(int sig) {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    ::sigprocmask(SIG_UNBLOCK, &set, nullptr);
    ::raise(sig);
    std::_Exit(128 + sig);
}

int run_program_output(const std::vector<std::string>& argv, const std::vector<std::string>& set,
                       const std::vector<std::string>& unset, int out_fd, int* status,
                       int* signal) {
    // Entries in `set` take the form NAME=value and are applied after `unset`, so a name in both
    // ends up set. A negative out_fd leaves the child's standard output and error as inherited.
    if (argv.empty()) {
        errno = EINVAL;
        return -1;
    }
    // Reports a failed exec back to the parent through a pipe closed by a successful one.
    int report[2];
    // Close-on-exec makes a successful exec close the child's write end, so the parent's read sees
    // end of file. A failed dup2 or exec writes its errno into the pipe first.
    if (::pipe2(report, O_CLOEXEC) != 0) return -1;
    const pid_t child = ::fork();
    if (child < 0) {
        const int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        errno = err;
        return -1;
    }
    if (child == 0) {
        ::close(report[0]);
        if (out_fd >= 0 && (::dup2(out_fd, 1) < 0 || ::dup2(out_fd, 2) < 0)) {
            const int err = errno;
            [[maybe_unused]] const ssize_t n = ::write(report[1], &err, sizeof err);
            ::_exit(127);
        }
        for (const std::string& name : unset) ::unsetenv(name.c_str());
        for (const std::string& s : set) {
            // Splits at the first '=', so a value may hold more: "A=b=c" sets A to "b=c".
            const std::size_t eq = s.find('=');
            ::setenv(s.substr(0, eq).c_str(), s.substr(eq + 1).c_str(), 1);
        }
        std::vector<char*> args;
        // The strings outlive the call, since the child either becomes the new program or exits.
        // execvp looks up PATH in the environment just changed.
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        const int err = errno;
        [[maybe_unused]] const ssize_t n = ::write(report[1], &err, sizeof err);
        ::_exit(127);
    }
    ::close(report[1]);
    // A terminal's interrupt goes to the program; the caller outlives it, as a shell does.
    struct sigaction ignore {}, old_int {}, old_quit {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGINT, &ignore, &old_int);
    ::sigaction(SIGQUIT, &ignore, &old_quit);
    int err = 0;
    ssize_t n;
    // This blocks until the child has exec'd or failed: it reads 0 bytes on success and sizeof err
    // bytes on failure.
    while ((n = ::read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
    }
    ::close(report[0]);
    int wst = 0;
    int waited;
    while ((waited = static_cast<int>(::waitpid(child, &wst, 0))) < 0 && errno == EINTR) {
    }
    ::sigaction(SIGINT, &old_int, nullptr);
    ::sigaction(SIGQUIT, &old_quit, nullptr);
    if (waited < 0) return -1;
    // The exec failed: errno is the child's, and status and signal are not written.
    if (n == static_cast<ssize_t>(sizeof err)) {
        errno = err;
        return -1;
    }
    *status = WIFEXITED(wst) ? WEXITSTATUS(wst) : 128 + WTERMSIG(wst);
    *signal = WIFSIGNALED(wst) ? WTERMSIG(wst) : 0;
    return 0;
}

// Signal 0 only checks. EPERM means the process exists but belongs to someone else, and a zombie
// counts as existing. pid 0 and negative pids name process groups, so they are refused first.
bool process_exists(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

std::string executable_dir() {
    char path[PATH_MAX];
    // readlink does not terminate its result, so the string is built from the returned length.
    // "/usr/bin/kel" gives "/usr/bin", while "/kel" gives "" because the slash is at index 0.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return {};
    std::string p(path, static_cast<std::size_t>(n));
    const std::size_t slash = p.rfind('/');
    return slash == std::string::npos ? std::string() : p.substr(0, slash);
}

}  // namespace kel::platform

// ---- Progress display additions ----
namespace kel::platform {

bool is_terminal(int fd) { return ::isatty(fd) == 1; }

int terminal_columns(int fd) {
    struct winsize ws {};
    if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
    // Also 0 when the terminal reports no width.
    return ws.ws_col;
}

}  // namespace kel::platform

// ---- Run directory and file opening additions ----
namespace kel::platform {
namespace {

int fail_keeping_errno(int fd) {
    // close may overwrite errno, so the caller's error is saved and put back. The -1 lets callers
    // return the result directly.
    const int err = errno;
    ::close(fd);
    errno = err;
    return -1;
}

// What a file met through a name in a run directory must be before it is written.
const char* unsafe_file(const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return "it is not a regular file";
    if (st.st_uid != ::geteuid()) return "it belongs to another user";
    // A second name would reach the same data from elsewhere, out of this directory's control.
    if (st.st_nlink != 1) return "it has other hard links";
    return nullptr;
}

int clear_nonblock(int fd) {
    const int fl = ::fcntl(fd, F_GETFL);
    // Turns the open-time O_NONBLOCK back off, so later reads and writes block as usual.
    return fl < 0 ? -1 : ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
}

}  // namespace

int open_checked_dir(const char* path, const char** refusal) {
    *refusal = nullptr;
    const int fd = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        struct stat st;
        if (errno == ELOOP || errno == ENOTDIR)
            *refusal = ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode) ? "it is a symbolic link"
                                                                      : "it is not a directory";
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail_keeping_errno(fd);
    const bool mine = st.st_uid == ::geteuid();
    // The owner must be this effective user or root. Write by all users is accepted only on a
    // directory of this user with the sticky bit. Root's /tmp (1777) is refused by the second
    // branch, while a user's own 1777 directory is accepted.
    if (!mine && st.st_uid != 0)
        *refusal = "it belongs to another user";
    else if ((st.st_mode & S_IWOTH) && !(mine && (st.st_mode & S_ISVTX)))
        *refusal = "other users can write to it";
    if (*refusal) {
        ::close(fd);
        return -1;
    }
    return fd;
}

int open_in_dir(int dir, const char* name, InDir how, const char** refusal) {
    *refusal = nullptr;
    // Non-blocking, so that a FIFO in the file's place is refused instead of waited on.
    int flags = O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
    // create_new fails with EEXIST on an existing name and append_existing with ENOENT on a
    // missing one. rewrite creates or opens, and empties the file only after the checks.
    switch (how) {
        case InDir::create_new: flags |= O_CREAT | O_EXCL; break;
        case InDir::rewrite: flags |= O_CREAT; break;
        case InDir::append: flags |= O_CREAT | O_APPEND; break;
        case InDir::append_existing: flags |= O_APPEND; break;
    }
    const int fd = ::openat(dir, name, flags, 0666);
    if (fd < 0) {
        struct stat st;
        // A FIFO without a reader makes a non-blocking write-only open fail with ENXIO. fstatat
        // confirms a non-regular file before the refusal is given. A FIFO that has a reader opens,
        // and is then refused by unsafe_file.
        if (errno == ELOOP || (errno == ENXIO && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                               !S_ISREG(st.st_mode)))
            *refusal = errno == ELOOP ? "it is a symbolic link" : "it is not a regular file";
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail_keeping_errno(fd);
    if ((*refusal = unsafe_file(st)) != nullptr) {
        ::close(fd);
        return -1;
    }
    // Emptied only now: what the name led to has been checked.
    if ((how == InDir::rewrite && ::ftruncate(fd, 0) != 0) || clear_nonblock(fd) != 0)
        return fail_keeping_errno(fd);
    return fd;
}

std::FILE* open_regular(int dir, const char* name, const char** refusal) {
    *refusal = nullptr;
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
    // With a negative dir, name is an ordinary path and links are followed. Otherwise name is
    // relative to dir and a link is refused. O_NONBLOCK lets a FIFO open for reading at once, so
    // the type check below can refuse it.
    const int fd = dir >= 0 ? ::openat(dir, name, flags | O_NOFOLLOW) : ::open(name, flags);
    if (fd < 0) {
        if (errno == ELOOP && dir >= 0) *refusal = "it is a symbolic link";
        return nullptr;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) {
        fail_keeping_errno(fd);
        return nullptr;
    }
    if (!S_ISREG(st.st_mode)) {
        *refusal = "it is not a regular file";
        ::close(fd);
        return nullptr;
    }
    if (clear_nonblock(fd) != 0) {
        fail_keeping_errno(fd);
        return nullptr;
    }
    std::FILE* f = ::fdopen(fd, "rb");
    if (!f) fail_keeping_errno(fd);
    return f;
}

int read_dir_sorted_at(int dir, std::vector<std::string>& names) {
    names.clear();
    // Opening "." gives a new descriptor for fdopendir and closedir to consume, so dir stays open
    // for the caller and its position does not matter.
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return -1;
    DIR* d = ::fdopendir(fd);
    return d ? read_sorted(d, names) : fail_keeping_errno(fd);
}

int make_new_dir(const char* path, unsigned mode) {
    const std::string parent = parent_of(path);
    if (parent != "/" && parent != "." && make_dirs(parent.c_str(), mode) != 0) return -1;
    // Missing parents are made first, but the final mkdir fails with EEXIST if the directory is
    // already there. When parent_of gives "/" or ".", nothing is made beforehand.
    return ::mkdir(path, mode);
}

bool same_file(int a, int b) {
    struct stat x, y;
    return ::fstat(a, &x) == 0 && ::fstat(b, &y) == 0 && x.st_dev == y.st_dev &&
           x.st_ino == y.st_ino;
}

bool in_dir_writable_by_others(const char* path) {
    struct stat dir;
    // stat follows a link to the parent. The sticky bit is not considered, so a /tmp-like parent
    // counts.
    return ::stat(parent_of(path).c_str(), &dir) == 0 && (dir.st_mode & S_IWOTH) != 0;
}

bool is_link_in_shared_dir(const char* path) {
    struct stat st, dir;
    // lstat tests the name itself, not what a link leads to.
    return ::lstat(path, &st) == 0 && S_ISLNK(st.st_mode) &&
           ::stat(parent_of(path).c_str(), &dir) == 0 && (dir.st_mode & S_IWOTH) != 0;
}

int open_output_file(const char* path, const char** refusal) {
    *refusal = nullptr;
    struct stat dir;
    const bool shared = ::stat(parent_of(path).c_str(), &dir) == 0 && (dir.st_mode & S_IWOTH);
    // A parent only this user can write to gets an ordinary open that follows links and truncates.
    // A shared parent gets the checked path below.
    if (!shared) return ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) {
        if (errno == ELOOP) *refusal = "it is a symbolic link in a directory others can write to";
        return -1;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0) return fail_keeping_errno(fd);
    // A file of another user in /tmp is refused here before any byte of it is cut.
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        *refusal = "it is another user's file in a directory others can write to";
        ::close(fd);
        return -1;
    }
    if (::ftruncate(fd, 0) != 0 || clear_nonblock(fd) != 0) return fail_keeping_errno(fd);
    return fd;
}

}  // namespace kel::platform

// ---- Recorder descriptor additions ----
namespace kel::platform {
namespace {

// Far above what a program opens for itself, below the soft limit of descriptors.
int high_descriptor_base() {
    struct rlimit r;
    const std::uint64_t soft = ::getrlimit(RLIMIT_NOFILE, &r) == 0 ? r.rlim_cur : 1024;
    if (soft >= 1024) return 1000;
    // A soft limit of 1024 or more, infinity included, gives 1000. A limit of 256 gives 192, and
    // 64 gives 48, which move_fd_high then declines to use.
    return static_cast<int>(soft - soft / 4);
}

bool same_file(const struct stat& st, const FileIdentity& id) {
    return static_cast<std::uint64_t>(st.st_dev) == id.device &&
           static_cast<std::uint64_t>(st.st_ino) == id.inode;
}

}  // namespace

int move_fd_high(int fd) {
    const int base = high_descriptor_base();
    // Negative, already high, or with too little room above the programs's own descriptors, the
    // descriptor is returned as it is. A failed move also returns it unchanged.
    if (fd < 0 || fd >= base || base <= 64) return fd;
    // Takes the lowest free number at or above base. The copy is close-on-exec even when the
    // original was not.
    const int high = ::fcntl(fd, F_DUPFD_CLOEXEC, base);
    if (high < 0) return fd;
    ::close(fd);
    return high;
}

std::FILE* move_stream_high(std::FILE* f) {
    const int fd = ::fileno(f);
    // A failed dup gives -1, which comes back from move_fd_high and keeps f.
    const int high = move_fd_high(::dup(fd));
    if (high < 0) return f;
    if (high < high_descriptor_base()) {
        ::close(high);
        return f;
    }
    // The new stream always has mode "w", whatever f had. fclose then flushes f's buffer through
    // its old descriptor into the same open file and closes that descriptor.
    std::FILE* moved = ::fdopen(high, "w");
    if (!moved) {
        ::close(high);
        return f;
    }
    std::fclose(f);
    return moved;
}

int fd_identity(int fd, FileIdentity& out) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    out.device = static_cast<std::uint64_t>(st.st_dev);
    out.inode = static_cast<std::uint64_t>(st.st_ino);
    return 0;
}

int stream_identity(std::FILE* f, FileIdentity& out) { return fd_identity(::fileno(f), out); }

// A negative descriptor gives false without calling fstat.
bool fd_is_file(int fd, const FileIdentity& id) {
    struct stat st;
    return fd >= 0 && ::fstat(fd, &st) == 0 && same_file(st, id);
}

bool stream_is_file(std::FILE* f, const FileIdentity& id) {
    return f && fd_is_file(::fileno(f), id);
}

int stream_fd(std::FILE* f) { return ::fileno(f); }

// A glibc function: the bytes in the stream's output buffer not yet handed to the descriptor.
std::size_t stream_pending(std::FILE* f) { return ::__fpending(f); }

// _fileno is the field of glibc's FILE from which its stdio reads the descriptor.
void forget_stream(std::FILE* f) {
    ::__fpurge(f);
    // The descriptor is left to whoever owns its number now; fclose then frees the stream only.
    f->_fileno = -1;
    std::fclose(f);
}

std::FILE* reopen_in_dir(int dir, const char* name, const FileIdentity& id) {
    // There is no O_CREAT, so a missing name gives null. The identity check refuses a name that
    // now leads to a different file, and "r+" keeps the file's contents.
    const int fd = ::openat(dir, name, O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    std::FILE* f = fd_is_file(fd, id) ? ::fdopen(fd, "r+") : nullptr;
    if (!f) ::close(fd);
    return f;
}

}  // namespace kel::platform

// ---- Import script additions ----
namespace kel::platform {

bool remove_in_dir(int dir, const char* name) {
    // With flags 0 only a non-directory is removed. A missing name counts as removed; any other
    // error gives false with errno.
    return ::unlinkat(dir, name, 0) == 0 || errno == ENOENT;
}

}  // namespace kel::platform

// ---- End of a traced program ----
#include <dlfcn.h>

namespace kel::platform {

int thread_count() {
    const int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    // The command name may hold blanks and parentheses: the fields are counted from its end.
    const char* p = std::strrchr(buf, ')');
    if (!p) return 0;
    // Field 2 ends at the last ')'. Each of the 18 steps finds the space before the next field,
    // ending at the space before field 20, the number of threads. Any failure gives 0.
    for (int field = 2; field < 20 && p; ++field) p = std::strchr(p + 1, ' ');
    if (!p) return 0;
    const long threads = std::strtol(p + 1, nullptr, 10);
    return threads > 0 && threads <= INT_MAX ? static_cast<int>(threads) : 0;
}

void free_libc_buffers() {
    static bool done = false;
    // The flag is set before the call, so any later call, including one made during freeres, does
    // nothing.
    if (done) return;
    done = true;
    using Freeres = void (*)();
    // __libc_freeres is a glibc function. Under a C library without it, the lookup fails and
    // nothing is freed.
    auto* freeres = reinterpret_cast<Freeres>(::dlsym(RTLD_DEFAULT, "__libc_freeres"));
    if (!freeres) return;
    // The environment's array stays: the tracer may have grown it where nothing was recorded,
    // and its free would be one of a block the trace never saw.
    char** const env = environ;
    environ = nullptr;
    freeres();
    environ = env;
}

}  // namespace kel::platform

// ---- Process life additions ----
namespace kel::platform {

std::FILE* create_new_in_dir(int dir, const char* name, bool binary) {
    // O_CREAT with O_EXCL fails with EEXIST on any existing name, even a dangling link, since the
    // link is not followed.
    const int fd = ::openat(dir, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    std::FILE* f = ::fdopen(fd, binary ? "wb" : "w");
    if (!f) ::close(fd);
    return f;
}

int seek_stream(std::FILE* f, std::uint64_t at) {
    // fseeko writes out pending output first and takes a 64-bit off_t. The result is 0 or -1.
    return ::fseeko(f, static_cast<off_t>(at), SEEK_SET) == 0 ? 0 : -1;
}

// The owning thread succeeds again and deepens its hold, which then needs one more serial_unlock.
bool serial_try_lock() { return ::pthread_mutex_trylock(&serial_mutex) == 0; }

}  // namespace kel::platform

// ---- Record buffer file additions ----
namespace kel::platform {

int create_file_in_dir(int dir, const char* name) {
    // Truncates an existing file and refuses a link at the name with ELOOP. The descriptor is
    // returned unwrapped.
    return ::openat(dir, name, O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// ftruncate also grows a file, filling with zeros. map_file needs this first, since touching a
// mapped page beyond the file's end raises SIGBUS.
int cut_file(int fd, std::uint64_t size) { return ::ftruncate(fd, static_cast<off_t>(size)); }

void* map_file(int fd, std::size_t bytes) {
    // MAP_SHARED sends writes to the file, from offset 0. The mapping stays valid after the
    // descriptor is closed.
    void* at = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    return at == MAP_FAILED ? nullptr : at;
}

int unmap_file(void* at, std::size_t bytes) { return ::munmap(at, bytes); }

// The handler runs in the child after each fork, in the thread that forked. pthread_atfork returns
// an error code and does not set errno.
int at_fork_child(void (*fn)()) { return ::pthread_atfork(nullptr, nullptr, fn) == 0 ? 0 : -1; }

}  // namespace kel::platform

// ---- Portability additions ----
namespace kel::platform {

bool is_absolute_path(const std::string& path) { return !path.empty() && path[0] == '/'; }

int format_v(char* out, std::size_t cap, const char* format, std::va_list args) {
    // The result is the length the full text needs, which may reach or pass cap when the text was
    // cut. With cap above zero the output is always terminated.
    return std::vsnprintf(out, cap, format, args);
}

}  // namespace kel::platform

// ---- Descriptor handed to a program additions ----
namespace kel::platform {

int run_program_sharing(const std::vector<std::string>& argv, int fd, int* status, int* signal) {
    const int flags = ::fcntl(fd, F_GETFD);
    // Clearing FD_CLOEXEC lets the descriptor survive into the program under the same number.
    // Afterwards the earlier flags are restored, while the run's errno is kept.
    if (flags < 0 || ::fcntl(fd, F_SETFD, flags & ~FD_CLOEXEC) != 0) return -1;
    const int rc = run_program(argv, {}, {}, status, signal);
    const int err = errno;
    (void)::fcntl(fd, F_SETFD, flags);
    errno = err;
    return rc;
}

// Opening "/dev/fd/N" reaches the same file as descriptor N of the process that opens it:
// descriptor 5 gives "/dev/fd/5".
std::string descriptor_name(int fd) { return "/dev/fd/" + std::to_string(fd); }

}  // namespace kel::platform
