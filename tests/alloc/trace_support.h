// Helpers for tests that record a trace in a child process (the recorder starts once per
// process) and then look at the files it left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace kel::test {

namespace fs = std::filesystem;

// A fresh directory under the system's temporary directory, removed with its contents.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

  private:
    fs::path path_;
};

struct ChildResult {
    int status = -1;
    std::string out, err;
};

// Runs exe with args in an environment holding only PATH and env ("NAME=value" each); its
// standard input comes from stdin_file when given. Output files go to scratch.
ChildResult run_child(const std::string& exe, const std::vector<std::string>& args,
                      const std::vector<std::string>& env, const fs::path& scratch,
                      const std::string& stdin_file = "");

// Runs kelwrite over the scenario text.
ChildResult run_kelwrite(const std::vector<std::string>& env, const std::string& scenario,
                         const fs::path& scratch);

std::string read_file(const fs::path& p);
void write_file(const fs::path& p, const std::string& text);

// Every regular file under base, relative to it, sorted, one per line.
std::string listing(const fs::path& base);

// Replaces each "{D}" in s by dir.
std::string with_dir(std::string s, const std::string& dir);

struct Record {
    char tag;
    std::string payload;
    bool operator==(const Record&) const = default;
};
// Splits binary data into records by their length fields; an incomplete tail is one record
// with tag 0 holding the rest.
std::vector<Record> binary_records(const std::string& data);
std::vector<std::string> lines_of(const std::string& text);

std::uint32_t u32_at(const std::string& s, std::size_t at);
std::uint64_t u64_at(const std::string& s, std::size_t at);

}  // namespace kel::test
