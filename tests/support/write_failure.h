// A write that fails on a regular file: output files are refused when they are links or
// devices, so a full disk is shown by the file size limit (EFBIG) instead of a link to /dev/full.
#pragma once

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <csignal>
#include <cstdio>
#include <string>

namespace kel::test {

#ifdef _WIN32
// Windows has no limit on the size of the files a process writes: the tests that need a failing
// write are Linux-only (tools/windows-linux-only.txt); this keeps them compiling.
class FileSizeLimit {
public:
    explicit FileSizeLimit(unsigned long long) {}
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
};
#else
// While alive, writes past `bytes` of any file fail with EFBIG (not the signal).
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &old_);
        struct rlimit now = old_;
        now.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &now);
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, old_handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit old_ {};
    void (*old_handler_)(int) = SIG_DFL;
};
#endif

// Standard error captured through a pipe, which the file size limit does not bind; for the few
// lines of a message (the pipe's buffer holds them).
class PipedStderr {
public:
    PipedStderr() {
        int p[2];
#ifdef _WIN32
        if (::_pipe(p, 65536, _O_BINARY) != 0) return;
#else
        if (::pipe(p) != 0) return;
#endif
        std::fflush(stderr);
        saved_ = ::dup(2);
        ::dup2(p[1], 2);
        ::close(p[1]);
        read_ = p[0];
    }
    // Ends the capture and returns what was written.
    std::string finish() {
        if (read_ < 0) return {};
        std::fflush(stderr);
        ::dup2(saved_, 2);
        ::close(saved_);
        std::string out;
        char buf[4096];
        long n;
        while ((n = ::read(read_, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        ::close(read_);
        read_ = -1;
        return out;
    }
    ~PipedStderr() { finish(); }

private:
    int saved_ = -1, read_ = -1;
};

}  // namespace kel::test
