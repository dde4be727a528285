// Small helpers shared by the tests: a scratch directory, file I/O, running a command.
#pragma once

#ifdef _WIN32
#include <process.h>
#else
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kel::test {

class TempDir {
public:
    TempDir() {
#ifdef _WIN32
        // No mkdtemp: a new name from the process id and a count, until one can be created.
        static unsigned count = 0;
        const auto base = std::filesystem::temp_directory_path();
        for (;;) {
            const auto p = base / ("kel-test-" + std::to_string(::_getpid()) + "-" +
                                   std::to_string(count++));
            std::error_code ec;
            if (std::filesystem::create_directory(p, ec)) {
                path_ = p.string();
                break;
            }
            if (ec) break;
        }
#else
        std::string tmpl = (std::filesystem::temp_directory_path() / "kel-test-XXXXXX").string();
        path_ = ::mkdtemp(tmpl.data());
#endif
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline void write_file(const std::string& path, const std::string& content) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << content;
}

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct CommandResult {
    int status;
    std::string out;
    std::string err;
};

// Runs a shell command line with stdout and stderr captured separately.
inline CommandResult run_command(const std::string& cmdline) {
    TempDir io;
    const std::string full = cmdline + " >" + (io / "out") + " 2>" + (io / "err");
    const int rc = std::system(full.c_str());
#ifdef _WIN32
    return {rc, read_file(io / "out"), read_file(io / "err")};
#else
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(io / "out"), read_file(io / "err")};
#endif
}

}  // namespace kel::test
