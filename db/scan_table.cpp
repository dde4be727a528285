/*
 * Loads the run's scan files from a directory into the scan table, one row per block line.
 * read_scan reads a file whole, and field and number split and parse one line. load_scans first
 * deletes the run's existing scan rows, then reads the files in sorted name order. For each file
 * it checks the header line "kelscan 1 <trace pid> <run id>", collects block lines into Row
 * values, and adds them only after a matching end line and when the pid is in trace_pids.
 */
#include "db/scan_table.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "db/load.h"
#include "platform/platform.h"

namespace kel::db {
namespace {

// A scan lists every block live at the end; far below this even for a program with millions.
constexpr std::int64_t kMaxScanBytes = std::int64_t{4} << 30;

// A refusal message from open_regular is reported ahead of a null stream, so the error names the
// refusal. A negative size or one above kMaxScanBytes throws. So does a short read.
std::string read_scan(const std::string& path) {
    const char* refusal = nullptr;
    std::FILE* in = platform::open_regular(-1, path.c_str(), &refusal);
    if (refusal) throw LoadError(path + ": " + refusal);
    if (!in) throw LoadError(path + ": cannot be read");
    const std::int64_t size = platform::stream_file_size(in);
    if (size < 0 || size > kMaxScanBytes) {
        // The stream is closed before throwing so it is not left open.
        std::fclose(in);
        throw LoadError(path + ": cannot be read whole");
    }
    std::string text(static_cast<std::size_t>(size), '\0');
    const bool ok = std::fread(text.data(), 1, text.size(), in) == text.size();
    std::fclose(in);
    if (!ok) throw LoadError(path + ": cannot be read");
    return text;
}

// The next field of the line, up to a blank.
std::string_view field(std::string_view& line) {
    // With no blank, find gives npos and min turns it into the line's length, so the whole rest is
    // the field. For "ab 12", end is 2, the field is "ab" and line becomes "12". Two blanks in a
    // row give an empty field.
    const std::size_t end = std::min(line.find(' '), line.size());
    const std::string_view f = line.substr(0, end);
    // end + 1 skips the blank; min keeps remove_prefix within the line when no blank was found.
    line.remove_prefix(std::min(end + 1, line.size()));
    return f;
}

// Succeeds only when text is non-empty and from_chars consumed all of it. "12x" fails because ptr
// stops at 'x', and a value out of T's range fails on ec. from_chars takes no leading '+', blank
// or "0x", so a hex address is bare digits.
template <class T>
bool number(std::string_view text, T& out, int base = 10) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), out, base);
    return !text.empty() && r.ec == std::errc() && r.ptr == text.data() + text.size();
}

// One block line of a file; line is its line number in the file and goes into the row's last cell.
struct Row {
    std::uint64_t address;
    std::int64_t size;
    char state;
    std::int64_t line;
};

}  // namespace

std::size_t load_scans(Database& db, const std::string& dir, const std::string& run_id,
                       const std::vector<std::int64_t>& trace_pids) {
    // The scan table is taken as the first entry of side_tables().
    const Table& table = side_tables().front();
    // Rows from any earlier load of this run are removed before any file is read, so a reload
    // replaces rather than adds.
    db.exec("DELETE FROM " + table.category + " WHERE run_id = " + db.param(1), {run_id});
    std::vector<std::string> files;
    std::error_code ec;
    // The error_code form means a missing or unopenable dir yields no files and zero rows instead
    // of throwing.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        // The name must be longer than the 8-character suffix, so a file named just ".kelscan" is
        // not taken.
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".kelscan") == 0)
            files.push_back(dir + "/" + name);
    }
    // Sorting fixes the order in which files, and so their rows, are added.
    std::sort(files.begin(), files.end());
    std::size_t added = 0;
    for (const std::string& file : files) {
        const std::string text = read_scan(file);
        const auto fail = [&](std::int64_t line, const std::string& why) {
            throw LoadError(file + ":" + std::to_string(line) + ": " + why);
        };
        std::string_view rest(text);
        std::int64_t line_nr = 0;
        std::int64_t trace_pid = 0;
        std::vector<Row> rows;
        bool ended = false;
        while (!rest.empty() && !ended) {
            const std::size_t eol = rest.find('\n');
            // A final line with no newline ends the file's reading; unless the end line came
            // before it, the file is then skipped.
            if (eol == std::string_view::npos) break;  // cut off inside its last line
            std::string_view line = rest.substr(0, eol);
            rest.remove_prefix(eol + 1);
            ++line_nr;
            // The header is "kelscan", the version (only 1), the trace pid, then the rest of the
            // line compared whole with run_id. A malformed header throws even for another run's
            // file. A file of another run stops here with ended false and is skipped.
            if (line_nr == 1) {
                int version = 0;
                if (field(line) != "kelscan" || !number(field(line), version) || version != 1 ||
                    !number(field(line), trace_pid))
                    fail(line_nr, "not a kel scan file of version 1");
                if (line != run_id) break;  // another run's
                continue;
            }
            // "end <count>" must count exactly the block lines read so far. Once it is seen the
            // loop stops, and anything after it is ignored.
            if (line.substr(0, 4) == "end ") {
                std::size_t count = 0;
                if (!number(line.substr(4), count) || count != rows.size())
                    fail(line_nr, "the end line does not count the blocks listed");
                ended = true;
                continue;
            }
            Row r{};
            const std::string_view address = field(line), size = field(line);
            if (!number(address, r.address, 16) || !number(size, r.size) || r.size < 0 ||
                line.size() != 1 || std::string_view("RPID").find(line[0]) == std::string_view::npos)
                fail(line_nr, "a block line is \"<hex address> <bytes> <R, P, I or D>\"");
            r.state = line[0];
            r.line = line_nr;
            rows.push_back(r);
        }
        // Rows of a file that never reached its end line, or whose trace pid is not in trace_pids,
        // are dropped. Malformed lines in such a file have already thrown.
        if (!ended ||
            std::find(trace_pids.begin(), trace_pids.end(), trace_pid) == trace_pids.end())
            continue;
        // The cells are run id, trace pid, address, size, state as one-character text, a constant
        // 0, and the file line number. The address is cast to int64, so one at or above 2^63 is
        // stored negative.
        std::vector<Value> v(7);
        for (const Row& r : rows) {
            const char state[1] = {r.state};
            v[0] = Value::of(std::string_view(run_id));
            v[1] = Value::of(std::int64_t{trace_pid});
            v[2] = Value::of(static_cast<std::int64_t>(r.address));
            v[3] = Value::of(r.size);
            v[4] = Value::of(std::string_view(state, 1));
            v[5] = Value::of(std::int64_t{0});
            v[6] = Value::of(static_cast<std::int64_t>(r.line));
            db.add_row(table, v);
        }
        // Only rows of files actually added are counted.
        added += rows.size();
    }
    return added;
}

}  // namespace kel::db
