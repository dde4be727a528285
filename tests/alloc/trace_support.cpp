/*
 * Runs test binaries as child processes in a bare environment and collects their status and output
 * through files in a scratch directory. It then reads back what they leave: sorted file listings,
 * whole files, and binary records with little-endian length fields. TempDir gives each user its
 * own directory under the system temporary directory. run_kelwrite writes a scenario file and
 * passes it to run_child; both create scratch when needed and remove the files they made.
 */
#include "tests/alloc/trace_support.h"

#include "tests/support/process.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace kel::test {

// Draws two more random numbers until create_directory reports that it made a new directory, so no
// two TempDirs share a path; create_directory throws on errors other than the name already
// existing.
TempDir::TempDir() {
    std::random_device rd;
    for (;;) {
        path_ =
            fs::temp_directory_path() / ("kel_test_" + std::to_string(rd()) + std::to_string(rd()));
        if (fs::create_directory(path_)) break;
    }
}

// Uses the error_code overload so that a failed removal cannot throw out of the destructor.
TempDir::~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Sends stdout and stderr to fixed names in scratch, so two children running at once in one
// scratch would overwrite each other's output.
ChildResult run_child(const std::string& exe, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const fs::path& scratch,
                      const std::string& stdin_file) {
    fs::create_directories(scratch);
    const fs::path out = scratch / "child.out", err = scratch / "child.err";
    Process p;
    p.argv = {exe};
    p.argv.insert(p.argv.end(), args.begin(), args.end());
    p.clean_env = true;
    p.env = env;
    p.in = stdin_file;
    p.out = out.string();
    p.err = err.string();
    ChildResult r;
    r.status = run_process(p);
    // A negative status means the process could not be run; out and err stay empty and the output
    // files are neither read nor removed.
    if (r.status < 0) return r;
    r.out = read_file(out);
    r.err = read_file(err);
    fs::remove(out);
    fs::remove(err);
    return r;
}

// The scenario text goes to scratch/scenario.txt, whose path is kelwrite's only argument; the file
// is removed after the child ends.
ChildResult run_kelwrite(const std::vector<std::string>& env, const std::string& scenario,
                         const fs::path& scratch) {
    fs::create_directories(scratch);
    const fs::path file = scratch / "scenario.txt";
    write_file(file, scenario);
    ChildResult r = run_child(KELWRITE_PATH, {file.string()}, env, scratch);
    fs::remove(file);
    return r;
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void write_file(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Directories themselves are left out; generic_string gives '/' separators on every platform, so
// expected lists compare as written; an empty tree gives "".
std::string listing(const fs::path& base) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(base))
        if (e.is_regular_file()) names.push_back(fs::relative(e.path(), base).generic_string());
    std::sort(names.begin(), names.end());
    std::string s;
    for (const auto& n : names) s += (s.empty() ? "" : "\n") + n;
    return s;
}

std::string with_dir(std::string s, const std::string& dir) {
    for (std::size_t at; (at = s.find("{D}")) != std::string::npos;) s.replace(at, 3, dir);
    return s;
}

// Each record is a tag byte, a 16-bit little-endian length, then that many payload bytes. For
// example, "L\x02\x00ab" gives {'L', "ab"}. A tail shorter than three bytes, or shorter than its
// own length, becomes {0, rest}, and parsing stops there.
std::vector<Record> binary_records(const std::string& data) {
    std::vector<Record> recs;
    std::size_t at = 0;
    while (at < data.size()) {
        if (at + 3 > data.size()) {
            recs.push_back({0, data.substr(at)});
            break;
        }
        const std::size_t len = static_cast<unsigned char>(data[at + 1]) |
                                static_cast<std::size_t>(static_cast<unsigned char>(data[at + 2]))
                                    << 8;
        if (at + 3 + len > data.size()) {
            recs.push_back({0, data.substr(at)});
            break;
        }
        recs.push_back({data[at], data.substr(at + 3, len)});
        at += 3 + len;
    }
    return recs;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
}

// Reads four little-endian bytes starting at at: "\x01\x00\x00\x00" gives 1. string::at throws
// out_of_range when fewer than four bytes remain.
std::uint32_t u32_at(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = v << 8 | static_cast<unsigned char>(s.at(at + static_cast<std::size_t>(i)));
    return v;
}

// The low half comes from the first four bytes and the high half from the next four.
std::uint64_t u64_at(const std::string& s, std::size_t at) {
    return u32_at(s, at) | static_cast<std::uint64_t>(u32_at(s, at + 4)) << 32;
}

}  // namespace kel::test
