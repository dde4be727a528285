// Small helpers shared by the tests: a scratch directory, file I/O, running a command.
#pragma once

#ifdef _WIN32
#include <process.h>

#include <vector>

#include "support/process.h"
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
#include <string_view>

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

// The import script's text with its line ends as on Linux. On Windows its lines end in CR LF:
// each is turned into LF, and a line ending in LF alone shows as "<LF alone>" so that the
// comparison fails.
inline std::string script_text(const std::string& text) {
#ifdef _WIN32
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out += "<LF alone>";
        out += text[i];
    }
    return out;
#else
    return text;
#endif
}

struct CommandResult {
    int status;
    std::string out;
    std::string err;
};

#ifdef _WIN32
// Splits a command line of the plain form the tests write: NAME=value settings, then the program
// and its arguments; words quoted with '...' or "..." (with \" and \\ inside). A backslash
// elsewhere is a character of the word (paths here hold them). False for anything a shell would
// have to interpret (redirections, pipes, subshells, variables).
inline bool split_command(const std::string& line, Process& p) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\n') {
            if (in_word) words.push_back(word);
            word.clear();
            in_word = false;
        } else if (c == '\'') {
            const std::size_t end = line.find('\'', i + 1);
            if (end == std::string::npos) return false;
            word += line.substr(i + 1, end - i - 1);
            i = end;
            in_word = true;
        } else if (c == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\'))
                    ++i;
                word += line[i];
            }
            if (i == line.size()) return false;
            in_word = true;
        } else if (std::string_view("()<>|;&`$").find(c) != std::string_view::npos) {
            return false;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(word);
    std::size_t i = 0;
    for (; i < words.size(); ++i) {
        const std::size_t eq = words[i].find('=');
        if (eq == 0 || eq == std::string::npos ||
            words[i].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_") < eq)
            break;
        p.env.push_back(words[i]);
    }
    p.argv.assign(words.begin() + static_cast<std::ptrdiff_t>(i), words.end());
    return !p.argv.empty();
}
#endif

// Runs a shell command line with stdout and stderr captured separately. On Windows the line is
// split by split_command and the program started without a shell; a line it cannot take gives
// status -2 and says so on standard error.
inline CommandResult run_command(const std::string& cmdline) {
    TempDir io;
#ifdef _WIN32
    Process p;
    std::string line = cmdline;
    // "cd DIR && command": the command starts in DIR.
    if (const std::size_t amp = line.find(" && "); line.rfind("cd ", 0) == 0 && amp != std::string::npos) {
        Process dir;
        if (!split_command(line.substr(0, amp), dir) || dir.argv.size() != 2)
            return {-2, "", "not a plain command line: " + cmdline + "\n"};
        p.cwd = dir.argv[1];
        line = line.substr(amp + 4);
    }
    if (!split_command(line, p)) return {-2, "", "not a plain command line: " + cmdline + "\n"};
    p.out = io / "out";
    p.err = io / "err";
    const int status = run_process(p);
    return {status, read_file(io / "out"), read_file(io / "err")};
#else
    const std::string full = cmdline + " >" + (io / "out") + " 2>" + (io / "err");
    const int rc = std::system(full.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, read_file(io / "out"), read_file(io / "err")};
#endif
}

}  // namespace kel::test
