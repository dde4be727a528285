// Runs a program on a pseudo-terminal of its own and keeps what reached the terminal: for the
// tools' progress lines, which show only there. Link with util (forkpty).
#pragma once

#include <fcntl.h>
#include <pty.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <string>
#include <utility>
#include <vector>

namespace kel::test {

struct TerminalRun {
    int status;
    // Everything that reached the terminal, unchanged (the terminal is raw: no \r added).
    std::string terminal;
};

struct TerminalOptions {
    // Standard output and standard error go to these files instead of the terminal when set.
    const char* out_path = nullptr;
    const char* err_path = nullptr;
    // Variables set (value) or unset (null) in the child.
    std::vector<std::pair<const char*, const char*>> env;
};

// Runs argv[0] with standard input, output and error on a fresh pseudo-terminal, 120 columns
// wide, unless options send output or error to files.
inline TerminalRun run_on_terminal(const std::vector<std::string>& args, const TerminalOptions& o = {}) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    termios raw{};
    cfmakeraw(&raw);
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 120;
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, &raw, &size);
    if (child < 0) return {-1, ""};
    if (child == 0) {
        for (const auto& [name, value] : o.env) {
            if (value) setenv(name, value, 1);
            else unsetenv(name);
        }
        for (const auto& [path, fd] : {std::pair{o.out_path, 1}, std::pair{o.err_path, 2}}) {
            if (!path) continue;
            const int file = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (file < 0 || dup2(file, fd) < 0) _exit(126);
            close(file);
        }
        execv(argv[0], argv.data());
        _exit(127);
    }
    std::string out;
    char buf[4096];
    // Reading ends with EIO once the child and every copy of the terminal's other side are gone.
    for (ssize_t n; (n = read(master, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
    close(master);
    int status = 0;
    waitpid(child, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

// What reached the terminal with every progress line taken out: a line is drawn as "\r" text
// "\033[K" and cleared as "\r\033[K".
inline std::string without_progress(const std::string& terminal) {
    static const std::regex line("\r[^\r\n]*\x1b\\[K");
    return std::regex_replace(terminal, line, "");
}

}  // namespace kel::test
