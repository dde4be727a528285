// Starts a program without a shell, on Linux and on Windows alike: tests that run the tools
// through this helper run on both systems.
#pragma once

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#undef far
#undef near
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
// Declares the process's environment, which environment() copies before applying the Process's
// changes.
extern char** environ;
#endif

namespace kel::test {

// The child is started from argv[0] made absolute, with an environment built by
// process_detail::environment() and its standard streams on files or the null device;
// run_process() reads only this description and does not change it.
struct Process {
    std::vector<std::string> argv;
    std::string cwd;               // empty: this one
    bool clean_env = false;        // only the system's search path (and on Windows its root)
    std::vector<std::string> env;  // NAME=value, added
    // Names removed from the inherited environment before env is applied, so an entry in env for
    // the same name still ends up set.
    std::vector<std::string> unset;
    std::string in;   // standard input from this file; empty: the null device
    std::string out;  // standard output into this file
    std::string err;  // standard error; empty: with standard output
};

namespace process_detail {

// The search for '=' starts at position 1, so a leading '=' stays part of the name: "=C:=C:\x"
// gives "=C:". An entry without '=' is all name.
inline std::string name_of(const std::string& assignment) {
    return assignment.substr(0, assignment.find('=', 1));
}

// Windows compares variable names without regard to case, so "Path" and "PATH" are the same
// variable there.
inline bool same_name(const std::string& a, const std::string& b) {
#ifdef _WIN32
    return _stricmp(a.c_str(), b.c_str()) == 0;
#else
    return a == b;
#endif
}

inline std::vector<std::string> environment(const Process& p) {
    std::vector<std::string> vars;
#ifdef _WIN32
    if (char* block = GetEnvironmentStringsA()) {
        for (const char* e = block; *e; e += std::strlen(e) + 1) vars.emplace_back(e);
        FreeEnvironmentStringsA(block);
    }
    const std::vector<std::string> kept = {"PATH", "SystemRoot", "WINDIR", "TEMP", "TMP"};
#else
    for (char** e = environ; *e; ++e) vars.emplace_back(*e);
    const std::vector<std::string> kept = {};
#endif
    auto drop = [&](auto&& pred) { vars.erase(std::remove_if(vars.begin(), vars.end(), pred), vars.end()); };
    // On Linux, kept is empty, so a clean environment drops every inherited variable and then gets
    // a fixed search path.
    if (p.clean_env) {
        drop([&](const std::string& v) {
            return std::none_of(kept.begin(), kept.end(),
                                [&](const std::string& k) { return same_name(name_of(v), k); });
        });
#ifndef _WIN32
        vars.emplace_back("PATH=/usr/bin:/bin");
#endif
    }
    for (const std::string& n : p.unset)
        drop([&](const std::string& v) { return same_name(name_of(v), n); });
    // Each setting replaces any earlier entry of the same name, so when env names a variable twice
    // the last one wins.
    for (const std::string& e : p.env) {
        drop([&](const std::string& v) { return same_name(name_of(v), name_of(e)); });
        vars.push_back(e);
    }
    return vars;
}

}  // namespace process_detail

// The exit status of the program (128 + the signal's number when one ended it, as a shell
// gives it); -1 when it could not be started.
inline int run_process(const Process& p) {
    if (p.argv.empty()) return -1;
    // Resolved against the test's own directory, not p.cwd, so a relative program path does not
    // depend on where the child starts.
    const std::string program = std::filesystem::absolute(p.argv[0]).string();
    std::vector<std::string> vars = process_detail::environment(p);
#ifdef _WIN32
    std::string cmd;
    for (std::size_t i = 0; i < p.argv.size(); ++i) {
        const std::string& a = i == 0 ? program : p.argv[i];
        if (!cmd.empty()) cmd += ' ';
        // A word is quoted when it is empty or holds a blank or a quote. Backslashes are doubled
        // only before a quote: x\"y becomes "x\\\"y", which the child parses back to x\"y.
        // Trailing backslashes are doubled before the closing quote.
        if (!a.empty() && a.find_first_of(" \t\"") == std::string::npos) {
            cmd += a;
            continue;
        }
        cmd += '"';
        std::size_t slashes = 0;
        for (char c : a) {
            if (c == '\\') {
                ++slashes;
            } else {
                cmd.append(c == '"' ? slashes + 1 : 0, '\\');
                slashes = 0;
            }
            cmd += c;
        }
        cmd.append(slashes, '\\');
        cmd += '"';
    }
    // CreateProcess expects the block sorted by name without regard to case: each NAME=value ends
    // in a NUL, and one more NUL ends the block.
    std::sort(vars.begin(), vars.end(), [](const std::string& a, const std::string& b) {
        return _stricmp(process_detail::name_of(a).c_str(), process_detail::name_of(b).c_str()) < 0;
    });
    std::string block;
    for (const std::string& v : vars) block += v + '\0';
    block += '\0';
    // The handles are inheritable, and CreateProcess is called with inheritance on, so the child
    // receives them as its standard streams.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    auto open = [&](const std::string& path, bool write) {
        return CreateFileA(path.c_str(), write ? GENERIC_WRITE : GENERIC_READ,
                           FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           write ? CREATE_ALWAYS : OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const HANDLE in = open(p.in.empty() ? "NUL" : p.in, false);
    const HANDLE out = open(p.out.empty() ? "NUL" : p.out, true);
    // When no error file is given, standard error shares the output handle, so that handle is
    // closed only once.
    const HANDLE err = p.err.empty() ? out : open(p.err, true);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = in;
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessA(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0,
                                   block.data(), p.cwd.empty() ? nullptr : p.cwd.c_str(), &si, &pi);
    // The parent closes its copies at once; the child keeps the inherited ones.
    CloseHandle(in);
    CloseHandle(out);
    if (err != out) CloseHandle(err);
    if (!ok) return -1;
    WaitForSingleObject(pi.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<int>(code);
#else
    // envp and args point into vars and argv, which live until this function returns.
    std::vector<char*> envp, args;
    for (auto& e : vars) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = p.argv;
    argv[0] = program;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int in = ::open(p.in.empty() ? "/dev/null" : p.in.c_str(), O_RDONLY);
        const int out = ::open(p.out.empty() ? "/dev/null" : p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = p.err.empty() ? out : ::open(p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0 || err < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 ||
            ::dup2(err, 2) < 0)
            ::_exit(127);
        // The directory is changed after the files are opened, so relative in, out and err paths
        // resolve against the test's directory.
        if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) ::_exit(127);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    // waitpid is repeated until it succeeds, as after an interrupting signal.
    while (::waitpid(pid, &status, 0) < 0) {
    }
    // A child killed by signal 9 gives 128 + 9 = 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
}

}  // namespace kel::test
