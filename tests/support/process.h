// Starts a program without a shell, on Linux and on Windows alike: tests that run the tools
// through this helper run on both systems.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace kel::test {

struct Process {
    std::vector<std::string> argv;
    std::string cwd;                                       // empty: this one
    std::vector<std::pair<std::string, std::string>> env;  // added to this process's
    std::string out;                                       // standard output into this file
    std::string err;                                       // standard error; empty: with out
};

// The exit status of the program; -1 when it could not be run or did not exit by itself.
inline int run_process(const Process& p) {
    if (p.argv.empty()) return -1;
    const std::string program = std::filesystem::absolute(p.argv[0]).string();
#ifdef _WIN32
    std::string cmd;
    for (std::size_t i = 0; i < p.argv.size(); ++i) {
        const std::string& a = i == 0 ? program : p.argv[i];
        if (!cmd.empty()) cmd += ' ';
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
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    auto open_out = [&](const std::string& path) {
        return CreateFileA(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                           CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    };
    const HANDLE out = open_out(p.out);
    const HANDLE err = p.err.empty() ? out : open_out(p.err);
    std::vector<std::pair<std::string, std::string>> saved;
    for (const auto& [name, value] : p.env) {
        char buf[32768];
        const DWORD n = GetEnvironmentVariableA(name.c_str(), buf, sizeof buf);
        saved.emplace_back(name, n ? std::string(buf, n) : std::string("\x01"));
        SetEnvironmentVariableA(name.c_str(), value.c_str());
    }
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    const BOOL ok = CreateProcessA(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                   p.cwd.empty() ? nullptr : p.cwd.c_str(), &si, &pi);
    for (const auto& [name, value] : saved)
        SetEnvironmentVariableA(name.c_str(), value == "\x01" ? nullptr : value.c_str());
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
    std::vector<std::string> env_text;
    for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
    for (const auto& [name, value] : p.env) env_text.push_back(name + "=" + value);
    std::vector<char*> envp, args;
    for (auto& e : env_text) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = p.argv;
    argv[0] = program;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        const int out = ::open(p.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        const int err = p.err.empty() ? out : ::open(p.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
        if (!p.cwd.empty() && ::chdir(p.cwd.c_str()) != 0) ::_exit(127);
        ::execve(args[0], args.data(), envp.data());
        ::_exit(127);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

}  // namespace kel::test
