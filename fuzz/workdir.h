// The scratch directory of one fuzz process and the quiet it needs. Owns: the directory
// (memory-backed when /dev/shm exists, removed at exit). Calls: the replay's fatal-read hook,
// which it turns into an exception the harness catches.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>

#include "tracefmt/fields.h"

namespace kel_fuzz {

struct Stopped {};
[[noreturn]] inline void stop() { throw Stopped{}; }

inline std::string& workdir_made() {
    static std::string dir;
    return dir;
}

inline void remove_workdir() {
    std::error_code ec;
    if (!workdir_made().empty()) std::filesystem::remove_all(workdir_made(), ec);
}

// Made on first use. Messages and progress lines are what the inputs are expected to cause:
// they are silenced to keep the fuzzer's own output readable.
inline const std::string& workdir() {
    static const std::string dir = [] {
        // Every input writes a dozen small files.
        char tmpl[] = "/dev/shm/kel-fuzz-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        char fallback[] = "/tmp/kel-fuzz-XXXXXX";
        if (!made) made = ::mkdtemp(fallback);
        if (!made) std::abort();
        workdir_made() = made;
        std::atexit(remove_workdir);
        (void)std::freopen("/dev/null", "w", stdout);
        std::cerr.setstate(std::ios::badbit);
        kel::set_fatal_read_handler(stop);
        return workdir_made();
    }();
    return dir;
}

}  // namespace kel_fuzz
