// The ends of a process image that skip the exit handlers: _exit and _Exit, a fatal signal and
// an exec. Each is watched only to write out what was recorded and, where that is safe, to end
// the header; the program's status, its signal actions and the exec itself stay as they were.
#include <dlfcn.h>
#include <errno.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstddef>
#include <cstring>

#include "preload/preload.h"

#define KEL_EXPORT __attribute__((visibility("default")))

namespace {

using ExitFn = void (*)(int);
using ExecveFn = int (*)(const char*, char* const*, char* const*);
using ExecvFn = int (*)(const char*, char* const*);
using FexecveFn = int (*)(int, char* const*, char* const*);
using SigactionFn = int (*)(int, const struct sigaction*, struct sigaction*);
using SignalFn = sighandler_t (*)(int, sighandler_t);

// The functions behind these, looked up once the trace runs: a child made by vfork must not
// look anything up in its parent's memory.
struct Next {
    ExitFn exit_ = nullptr;
    ExitFn exit_upper = nullptr;
    ExecveFn execve = nullptr;
    ExecvFn execv = nullptr;
    ExecvFn execvp = nullptr;
    ExecveFn execvpe = nullptr;
    FexecveFn fexecve = nullptr;
    SigactionFn sigaction = nullptr;
    SignalFn signal = nullptr;
};
Next next_fns;

template <class Fn>
Fn look_up(Fn& fn, const char* name) {
    if (!fn) {
        void* found = ::dlsym(RTLD_NEXT, name);
        std::memcpy(&fn, &found, sizeof fn);
    }
    return fn;
}

void look_up_all() {
    look_up(next_fns.exit_, "_exit");
    look_up(next_fns.exit_upper, "_Exit");
    look_up(next_fns.execve, "execve");
    look_up(next_fns.execv, "execv");
    look_up(next_fns.execvp, "execvp");
    look_up(next_fns.execvpe, "execvpe");
    look_up(next_fns.fexecve, "fexecve");
    look_up(next_fns.sigaction, "sigaction");
    look_up(next_fns.signal, "signal");
}

// The signals whose default action ends the process.
constexpr int kFatalSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGILL,    SIGTRAP, SIGABRT,
                                 SIGBUS,  SIGFPE,  SIGUSR1, SIGSEGV,   SIGUSR2, SIGPIPE,
                                 SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ,   SIGVTALRM, SIGPROF,
                                 SIGIO,   SIGPWR,  SIGSYS,  SIGSTKFLT};

// The action was reset to the default on entry (SA_RESETHAND), and the signal stays blocked
// until the handler returns: raised once more, it ends the process as it would have without
// the tracer, core dump included. A fault raises it again by itself.
void on_fatal_signal(int sig) {
    const int saved_errno = errno;
    kel::preload::write_out_for_signal();
    ::raise(sig);
    errno = saved_errno;
}

[[noreturn]] void exit_through(ExitFn fn, int status) {
    kel::preload::end_before_exit();
    if (fn) fn(status);
    for (;;) ::syscall(SYS_exit_group, status);
}

// Ends the trace before an exec and takes the end back when the exec fails.
template <class Call>
int around_exec(Call call) {
    const bool ended = kel::preload::end_before_exec();
    const int r = call();
    if (ended) {
        const int saved_errno = errno;
        kel::preload::exec_failed();
        errno = saved_errno;
    }
    return r;
}

}  // namespace

namespace kel::preload {

void watch_process_end() {
    look_up_all();
    if (!next_fns.sigaction) return;
    struct sigaction catcher {};
    catcher.sa_handler = on_fatal_signal;
    catcher.sa_flags = SA_RESETHAND | SA_ONSTACK | SA_RESTART;
    sigemptyset(&catcher.sa_mask);
    for (const int sig : kFatalSignals) {
        struct sigaction now {};
        // Only the default action is replaced: an ignored or handled signal is the program's.
        if (next_fns.sigaction(sig, nullptr, &now) == 0 && now.sa_handler == SIG_DFL &&
            !(now.sa_flags & SA_SIGINFO))
            next_fns.sigaction(sig, &catcher, nullptr);
    }
}

}  // namespace kel::preload

extern "C" {

KEL_EXPORT void _exit(int status) { exit_through(look_up(next_fns.exit_, "_exit"), status); }

KEL_EXPORT void _Exit(int status) noexcept {
    exit_through(look_up(next_fns.exit_upper, "_Exit"), status);
}

KEL_EXPORT int execve(const char* path, char* const argv[], char* const envp[]) noexcept {
    const ExecveFn fn = look_up(next_fns.execve, "execve");
    return around_exec([&] { return fn ? fn(path, argv, envp) : (errno = ENOSYS, -1); });
}

KEL_EXPORT int execv(const char* path, char* const argv[]) noexcept {
    const ExecvFn fn = look_up(next_fns.execv, "execv");
    return around_exec([&] { return fn ? fn(path, argv) : (errno = ENOSYS, -1); });
}

KEL_EXPORT int execvp(const char* file, char* const argv[]) noexcept {
    const ExecvFn fn = look_up(next_fns.execvp, "execvp");
    return around_exec([&] { return fn ? fn(file, argv) : (errno = ENOSYS, -1); });
}

KEL_EXPORT int execvpe(const char* file, char* const argv[], char* const envp[]) noexcept {
    const ExecveFn fn = look_up(next_fns.execvpe, "execvpe");
    return around_exec([&] { return fn ? fn(file, argv, envp) : (errno = ENOSYS, -1); });
}

KEL_EXPORT int fexecve(int fd, char* const argv[], char* const envp[]) noexcept {
    const FexecveFn fn = look_up(next_fns.fexecve, "fexecve");
    return around_exec([&] { return fn ? fn(fd, argv, envp) : (errno = ENOSYS, -1); });
}

// The list forms, made into an argument vector on the stack as the C library makes it, and
// passed to the forms above.
#define KEL_ARGUMENT_VECTOR(argv, first, ap)                                              \
    std::size_t count = 1;                                                                \
    {                                                                                     \
        std::va_list counting;                                                            \
        va_copy(counting, ap);                                                            \
        while (va_arg(counting, char*)) ++count;                                          \
        va_end(counting);                                                                 \
    }                                                                                     \
    char** argv = static_cast<char**>(__builtin_alloca((count + 1) * sizeof(char*)));     \
    argv[0] = const_cast<char*>(first);                                                   \
    for (std::size_t i = 1; i <= count; ++i) argv[i] = va_arg(ap, char*);

KEL_EXPORT int execl(const char* path, const char* arg, ...) noexcept {
    std::va_list ap;
    va_start(ap, arg);
    KEL_ARGUMENT_VECTOR(argv, arg, ap)
    va_end(ap);
    return execv(path, argv);
}

KEL_EXPORT int execlp(const char* file, const char* arg, ...) noexcept {
    std::va_list ap;
    va_start(ap, arg);
    KEL_ARGUMENT_VECTOR(argv, arg, ap)
    va_end(ap);
    return execvp(file, argv);
}

KEL_EXPORT int execle(const char* path, const char* arg, ...) noexcept {
    std::va_list ap;
    va_start(ap, arg);
    KEL_ARGUMENT_VECTOR(argv, arg, ap)
    char* const* envp = va_arg(ap, char* const*);
    va_end(ap);
    return execve(path, argv, envp);
}

#undef KEL_ARGUMENT_VECTOR

// The program sees the action it would have without the tracer: the default one where the
// tracer's catcher stands in for it.
KEL_EXPORT int sigaction(int sig, const struct sigaction* act, struct sigaction* old) noexcept {
    const SigactionFn fn = look_up(next_fns.sigaction, "sigaction");
    if (!fn) {
        errno = ENOSYS;
        return -1;
    }
    const int r = fn(sig, act, old);
    if (r == 0 && old && !(old->sa_flags & SA_SIGINFO) && old->sa_handler == on_fatal_signal) {
        old->sa_handler = SIG_DFL;
        old->sa_flags = 0;
        sigemptyset(&old->sa_mask);
    }
    return r;
}

KEL_EXPORT sighandler_t signal(int sig, sighandler_t handler) noexcept {
    const SignalFn fn = look_up(next_fns.signal, "signal");
    if (!fn) {
        errno = ENOSYS;
        return SIG_ERR;
    }
    const sighandler_t old = fn(sig, handler);
    return old == on_fatal_signal ? SIG_DFL : old;
}

}  // extern "C"
