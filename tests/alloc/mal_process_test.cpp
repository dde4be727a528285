// What the allocator does to its process and its trace: the records it writes from the first
// allocation on, memory errors that end the process, and the entry layout the environment picks.
// Each case runs the probe in a child process of its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "tests/alloc/trace_support.h"
#include "tracefmt/records.h"

namespace kel::test {
namespace {

// The status abort() ends a process with: SIGABRT's through the shell on Linux, 3 on Windows.
#ifdef _WIN32
constexpr int kAbortStatus = 3;
#else
constexpr int kAbortStatus = 134;
#endif

using Values = std::map<std::string, std::string>;

// The probe's "name=value" lines.
Values values_of(const std::string& out) {
    Values v;
    for (const std::string& l : lines_of(out))
        if (const auto eq = l.find('='); eq != std::string::npos)
            v[l.substr(0, eq)] = l.substr(eq + 1);
    return v;
}

std::string pointer_text(std::uint64_t v) {
    if (v == 0) return "(nil)";
    char t[24];
    std::snprintf(t, sizeof t, "0x%llx", static_cast<unsigned long long>(v));
    return t;
}

// One record as a line: the tag and its fields, pointers in the probe's printed form.
std::string decode(const Record& r) {
    const kel_entry_desc* d = find_descriptor(r.tag);
    if (!d) return std::string("? ") + r.tag;
    std::string line(1, r.tag);
    std::size_t at = 0;
    for (int i = 0; i < d->field_count; ++i) {
        const std::string conv = d->fields[i].conv;
        line += ' ';
        if (conv == "%u") {
            line += std::to_string(u32_at(r.payload, at));
            at += 4;
        } else if (conv == "%d") {
            line += std::to_string(static_cast<std::int32_t>(u32_at(r.payload, at)));
            at += 4;
        } else if (conv == "%p") {
            line += pointer_text(u64_at(r.payload, at));
            at += 8;
        } else {
            line += r.payload.substr(at, r.payload.find('\0', at) - at);
        }
    }
    return line;
}

std::vector<std::string> decoded(const std::string& data) {
    std::vector<std::string> lines;
    for (const Record& r : binary_records(data)) lines.push_back(decode(r));
    return lines;
}

std::string joined(const std::vector<std::string>& lines) {
    std::string s;
    for (const auto& l : lines) s += l + "\n";
    return s;
}

class MalProcess : public ::testing::Test {
  protected:
    ChildResult probe(const std::vector<std::string>& args, std::vector<std::string> env) {
        env.push_back("KVR_LOG=" + logs.str());
        return run_child(MAL_PROBE_PATH, args, env, scratch.path());
    }
    std::string trace_env() const { return "KEL_TRACE=b," + traces.str() + ",,,r"; }
    std::string data_file() const { return read_file(traces.path() / "r/kel.0.000.keldat"); }
    std::string header_file() const { return read_file(traces.path() / "r/kel.0.kelhdr"); }
    std::string report_file() const {
        for (const auto& e : fs::directory_iterator(logs.path()))
            if (e.path().extension() == ".mlog") return read_file(e.path());
        return "";
    }
    TempDir traces, logs, scratch;
};

// A reservation as recorded: T, the location's H when new, R, one c per colour.
void add_reservation(std::vector<std::string>& out, const std::string& r_line,
                     const std::string& h_line, const std::vector<std::string>& colors) {
    out.push_back("T");
    if (!h_line.empty()) out.push_back(h_line);
    out.push_back(r_line);
    for (std::size_t i = 0; i < colors.size(); ++i)
        out.push_back("c " + std::to_string(i) + " " + colors[i]);
}

// A commit as recorded: where it does not follow the previous one, the marker and the gap.
void add_commit(std::vector<std::string>& out, std::uint64_t start, std::uint64_t size,
                std::uint64_t& prev_end) {
    if (start != prev_end) {
        out.push_back("T");
        out.push_back("C memCommit " + pointer_text(start) + " prev_memCommit " +
                      pointer_text(prev_end));
        out.push_back("G " + pointer_text(prev_end) + " " + pointer_text(start));
    }
    out.push_back("S " + pointer_text(start) + " " + std::to_string(size));
    prev_end = start + size;
}

std::uint64_t address_of(const std::string& text) { return std::stoull(text, nullptr, 16); }

TEST_F(MalProcess, RecordsFollowEveryOperationFromTheFirstAllocation) {
    const ChildResult r = probe({"records"}, {trace_env(), "KEL_NOPID=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    Values v = values_of(r.out);
    const auto at = [&v](const char* name) { return v.at(name); };

    std::vector<std::string> expected;
    std::vector<std::string> base_names = {"general",           "client dictionary",
                                           "init proc symbols", "memory groups",
                                           "datecurr info",     "compnr mapping"};
    std::vector<std::string> zero_names = {"general",
                                           "dbc cursors",
                                           "memory coloring",
                                           "new/delete checking",
                                           "ipc_dir combo buffer",
                                           "compnr mapping"};
    for (int c = 6; c < 16; ++c) {
        base_names.push_back("color " + std::to_string(c));
        zero_names.push_back("color " + std::to_string(c));
    }
    add_reservation(expected, "R 0 32768 " + at("base_group") + " 16 base (without free)",
                    "H " + at("base_group") + " base_group", base_names);
    add_reservation(expected, "R 1 32768 " + at("group_zero") + " 16 base (with free)",
                    "H " + at("group_zero") + " group zero", zero_names);
    const std::string here = at("here"), there = at("there"), own = at("own"), id = at("id"),
                      pending = at("pending");
    // Group zero's first block and the base group's share one commit of 64 KB; each starts with
    // its 16-byte header, and an entry with its 24-byte one.
    expected.push_back("T");
    std::uint64_t prev_end = 0;
    add_commit(expected, address_of(at("p1")) - 40, 65536, prev_end);
    const std::vector<std::string> first = {
        "H " + here + " probe.c@1",
        "a 1 0 " + at("p1") + " (nil) 10 40 " + here,
        // Colour 20 is not one of group zero's: booked and recorded as 0.
        "a 1 0 " + at("p2") + " (nil) 0 24 " + here,
        "H " + there + " probe.c@2",
        "n 0 5 " + at("n1") + " 13 16 " + there,
    };
    expected.insert(expected.end(), first.begin(), first.end());
    const std::vector<std::string> lines = decoded(data_file());
    // Then the reservation's own memory (group record, colour block, statistics, description)
    // at the allocator's own location, whose text is free: take it from the trace.
    ASSERT_GT(lines.size(), expected.size());
    const std::string own_h = lines[expected.size()];
    ASSERT_EQ(own_h.rfind("H " + own + " ", 0), 0u) << joined(lines);
    expected.push_back(own_h);
    const std::vector<std::string> rest = {
        "n 0 3 " + at("group") + " 192 192 " + own,
        "a 1 2 " + at("colors") + " (nil) 32 56 " + own,
        "a 1 2 " + at("stats") + " (nil) 120 144 " + own,
        "a 1 2 " + at("desc") + " (nil) 6 32 " + own,
        "T",
        "R " + id + " 1025 " + own + " 3 grp 7",
        "c 0 red",
        "c 1 green",
        "c 2 <<illegal color>>",
    };
    expected.insert(expected.end(), rest.begin(), rest.end());
    // The new group's block comes from a commit of its own.
    add_commit(expected, address_of(at("q")) - 40, 65536, prev_end);
    const std::vector<std::string> after_commit = {
        "a " + id + " 2 " + at("q") + " (nil) 100 128 " + here,
        // Shrunk in place: the tail beyond 64 bytes is split off.
        "r " + id + " 2 " + at("q") + " " + pointer_text(address_of(at("q")) + 40) + " 40 64 " +
            here,
        // Grown: one step, the old entry's free, then the new entry naming it; the pending
        // location replaces the call's own.
        "H " + pending + " probe.c@3",
        "f " + id + " 2 " + at("q") + " " + pending,
        "a " + id + " 2 " + at("q2") + " " + at("q") + " 200 224 " + pending,
        "n " + id + " 0 " + at("n2") + " 20 24 " + here,
        "Z " + id + " " + there + " 224 24",
        "Z 999 " + there + " 0 0",
        "a " + id + " 1 " + at("a3") + " (nil) 8 32 " + here,
        "T",
        "F " + id + " " + there + " 32 0",
        "f 1 2 " + at("stats") + " " + own,
        "f 1 2 " + at("colors") + " " + own,
        "f 1 2 " + at("desc") + " " + own,
        "f 1 0 " + at("p1") + " " + there,
        // mem_alloc_id: the group record comes back from the released ones (no n record), and
        // the reservation is made at the wrapper's own location.
        "a 1 2 " + at("plain_colors") + " (nil) 32 56 " + own,
        "a 1 2 " + at("plain_stats") + " (nil) 40 64 " + own,
        // p1's 40-byte entry, taken whole: 8 bytes more would not stand alone.
        "a 1 2 " + at("plain_desc") + " (nil) 6 40 " + own,
        "T",
        "H " + at("plain_loc") + " " + at("plain_loc_text"),
        "R " + at("plain") + " 0 " + at("plain_loc") + " 1 plain",
        "c 0 general",
    };
    EXPECT_EQ(at("plain_group"), at("group"));
    expected.insert(expected.end(), after_commit.begin(), after_commit.end());

    // Time stamps carry the clock: compare their tags only.
    std::vector<std::string> got = lines;
    for (auto& l : got)
        if (l[0] == 'T') l = "T";
    EXPECT_EQ(joined(got), joined(expected));
}

TEST_F(MalProcess, MemoryErrorsReportMarkAndEndTheProcess) {
    const struct {
        const char* which;
        const char* message;  // the start of the message
    } cases[] = {
        {"double_free", "entry_p freed twice: bad memory "},
        {"misaligned", "mem addr not aligned: bad memory "},
        {"released_id", "id not found: bad memory "},
        // Zeros over the next entry's header: its links look broken, but the header is the fault.
        {"overrun", "block header damaged: bad memory "},
        // A header the report must not follow, whose links lead out of the allocator.
        {"header_overrun", "block header damaged: bad memory "},
        {"interior", "not the start of a block: bad memory "},
        {"broken_next", "entry_p->next->prev <> entry_p: bad memory "},
        {"realloc_released", "realloc: id not found: bad memory "},
        {"report_realloc_freed", "realloc: id not found: bad memory "},
        {"foreign_page", "not an address of this allocator: bad memory "},
        {"foreign_realloc", "not an address of this allocator: bad memory "},
        {"foreign_static", "not an address of this allocator: bad memory "},
        {"foreign_usable", "not an address of this allocator: bad memory "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.which);
        for (const auto& e : fs::directory_iterator(logs.path())) fs::remove(e.path());
        fs::remove_all(traces.path() / "r");
        const ChildResult r = probe({"error", c.which}, {trace_env(), "KEL_NOPID=1"});
        EXPECT_EQ(r.status, kAbortStatus) << "ends through abort\n" << r.err;
        EXPECT_NE(
            r.err.find("Memory error - more information is in file \"" + logs.str() + "/m_help."),
            std::string::npos)
            << r.err;
        // The calls without a location of their own report the allocator's.
        const std::string which = c.which;
        const std::string location =
            which == "report_realloc_freed" || which == "foreign_usable" ? "allocate.cpp@"
                                                                          : "probe.c@2";
        const std::string report = report_file();
        EXPECT_NE(report.find(" ERROR:" + std::string(c.message)), std::string::npos) << report;
        EXPECT_NE(report.find(location), std::string::npos) << report;
        // Then the memory report of totals, free and used lists.
        const auto full = report.find("with flags 0007,");
        EXPECT_NE(full, std::string::npos) << report;
        EXPECT_NE(report.find("\n*** m_help end:   allocate.cpp@", full), std::string::npos);

        // The trace is complete and ends with the two markers.
        EXPECT_NE(header_file().find("</kel>"), std::string::npos);
        const std::vector<std::string> lines = decoded(data_file());
        ASSERT_GE(lines.size(), 4u);
        const std::size_t n = lines.size();
        EXPECT_EQ(lines[n - 3].rfind("C Memory error - see " + location, 0), 0u) << lines[n - 3];
        EXPECT_EQ(lines[n - 1].rfind("C Memory error - " + std::string(c.message), 0), 0u)
            << lines[n - 1];
    }
}

TEST_F(MalProcess, SecondFreeRecordsTheFreedId) {
    const ChildResult r = probe({"error", "double_free"}, {trace_env(), "KEL_NOPID=1"});
    const std::string p = values_of(r.out).at("p");
    const std::vector<std::string> lines = decoded(data_file());
    std::vector<std::string> frees;
    for (const auto& l : lines)
        if (l[0] == 'f') frees.push_back(l.substr(0, l.rfind(' ')));
    ASSERT_EQ(frees.size(), 2u) << joined(lines);
    EXPECT_EQ(frees[0], "f 1 0 " + p);
    EXPECT_EQ(frees[1], "f 268435455 0 " + p);
}

TEST_F(MalProcess, LocationFieldsAreChosenAtTheFirstAllocation) {
    const ChildResult plain = probe({"layout"}, {});
    ASSERT_EQ(plain.status, 0) << plain.err;
    Values v = values_of(plain.out);
    EXPECT_EQ(v["header"], "24");
    EXPECT_EQ(v["entry"], "32");
    EXPECT_EQ(v["distance"], "32");

    const ChildResult with = probe({"layout"}, {"M_ENTRY_ADD_LOC="});
    ASSERT_EQ(with.status, 0) << with.err;
    v = values_of(with.out);
    EXPECT_EQ(v["header"], "40");
    EXPECT_EQ(v["entry"], "48");
    EXPECT_EQ(v["distance"], "48");
    EXPECT_EQ(v["a_alloced_at"], "probe.c@3") << "the pending location";
    EXPECT_EQ(v["b_alloced_at"], "probe.c@1");
    EXPECT_EQ(v["a_freed_at"], "probe.c@2");
    // The report shows where entries were allocated and freed.
    const std::vector<std::string> report = lines_of(report_file());
    auto line_with = [&report](const std::string& part) {
        return std::count_if(report.begin(), report.end(), [&part](const std::string& l) {
            return l.find(part) != std::string::npos;
        });
    };
    EXPECT_EQ(line_with(" color 0 alloced at probe.c@1"), 1) << report_file();
    EXPECT_EQ(line_with(" color 0 alloced at probe.c@3 freed at probe.c@2"), 1) << report_file();
}

// The heap records of a trace: markers of commits, gaps and heap growth.
std::vector<std::string> heap_records(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const std::string& l : lines)
        if (l[0] == 'S' || l[0] == 'G' || l.rfind("C memCommit", 0) == 0) out.push_back(l);
    return out;
}

// The commits as the S records give them, as (start, size).
std::vector<std::pair<std::uint64_t, std::uint64_t>> commits_of(
    const std::vector<std::string>& lines) {
    std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
    for (const std::string& l : lines) {
        if (l[0] != 'S') continue;
        const auto space = l.find(' ', 2);
        out.emplace_back(address_of(l.substr(2, space - 2)), std::stoull(l.substr(space + 1)));
    }
    return out;
}

// The heap records that commits give, without the time stamps.
std::vector<std::string> expected_heap_records(
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& commits) {
    std::vector<std::string> out;
    std::uint64_t prev_end = 0;
    for (const auto& [start, size] : commits) add_commit(out, start, size, prev_end);
    out.erase(std::remove(out.begin(), out.end(), "T"), out.end());
    return out;
}

TEST_F(MalProcess, CommitsComeInPagesAndReleasedMemoryServesAgain) {
    const ChildResult r =
        probe({"commits"}, {trace_env(), "KEL_NOPID=1", "VORN_ALLOC_PAGE_SIZE=100"});
    ASSERT_EQ(r.status, 0) << r.err;
    Values v = values_of(r.out);
    EXPECT_EQ(v["page"], "131072") << "100 KB rounded up to 64 KB units";
    const std::uint64_t x = address_of(v["x_block"]);
    EXPECT_EQ(v["x_block_size"], "132096");
    // Two pages for one KB more than a page: the rest goes to the global free memory...
    EXPECT_NE(r.out.find("free=" + pointer_text(x + 132096) + ":130048\n"), std::string::npos)
        << r.out;
    // ...where the next group that needs a block finds it.
    EXPECT_EQ(address_of(v["y_block"]), x + 132096);
    // The released block serves a group of the same block size: where a free piece ends right
    // at it (Windows places commits upwards), joined to that piece.
    const std::uint64_t z = address_of(v["z_block"]);
    EXPECT_TRUE(z == x || (z < x && r.out.find("free=" + pointer_text(z) + ":" +
                                               std::to_string(x - z) + "\n") != std::string::npos))
        << r.out;
    EXPECT_EQ(v["large_block_size"], "200704") << "its own size and header, rounded";

    // Three commits: the first page, the two pages, the large block's two pages.
    const auto lines = decoded(data_file());
    const auto commits = commits_of(lines);
    using Commit = std::pair<std::uint64_t, std::uint64_t>;
    EXPECT_EQ(commits, (std::vector<Commit>{{address_of(v["zero_block"]), 131072},
                                            {x, 262144},
                                            {address_of(v["large_block"]), 262144}}));
    EXPECT_EQ(joined(heap_records(lines)), joined(expected_heap_records(commits)));
}

TEST_F(MalProcess, RegionsPlaceCommitsSideBySide) {
    const ChildResult r =
        probe({"regions"}, {trace_env(), "KEL_NOPID=1", "VORN_ALLOC_RESERVE_MEM=1024"});
    ASSERT_EQ(r.status, 0) << r.err;
    Values v = values_of(r.out);
    EXPECT_EQ(v["reserve"], "1048576");
    // Fresh memory right after the group's block extends it.
    EXPECT_EQ(v["g_blocks_next"], "(nil)");
    EXPECT_EQ(v["g_block_size"], "131072");
    EXPECT_EQ(v["regions"], "11");
    EXPECT_EQ(v["capacity"], "20") << "grown by 10";
    EXPECT_EQ(v["regions_after_free"], "0");
    EXPECT_EQ(v["regions_at_the_end"], "1");

    const auto lines = decoded(data_file());
    const auto commits = commits_of(lines);
    ASSERT_EQ(commits.size(), 14u);
    // Group zero's page, then g's two: one after the other in the first region.
    EXPECT_EQ(commits[1].first, commits[0].first + 65536);
    EXPECT_EQ(commits[2].first, commits[1].first + 65536);
    std::uint64_t committed = 0;
    for (std::size_t i = 0; i < 13; ++i) committed += commits[i].second;
    EXPECT_EQ(v["reserved_after_free"], std::to_string(committed))
        << "the committed parts stay reserved";
    const auto heap = heap_records(lines);
    EXPECT_EQ(joined(heap), joined(expected_heap_records(commits)));
    EXPECT_EQ(std::count_if(heap.begin(), heap.begin() + 5,
                            [](const std::string& l) { return l[0] == 'C'; }),
              1);
}

TEST_F(MalProcess, LowMemoryCallsTheXmlhandHookOnceThenTheErrorHookAndStopsWatching) {
    const ChildResult r = probe({"low_memory"}, {trace_env(), "KEL_NOPID=1"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "xmlhand hook\ncommit 0\nerror hook\ncommit 1\ncommit 2\n");
    const auto err = lines_of(r.err);
    EXPECT_EQ(std::count_if(err.begin(), err.end(),
                            [](const std::string& l) {
                                return l.rfind("malloc: WARNING: Running low on memory (last:",
                                               0) == 0;
                            }),
              2)
        << r.err;
    // The watch ends with the error hook, and with it the gap records. Gaps need commits apart
    // from each other, as Linux places them (downwards); Windows places them upwards, each
    // right after the last, and no gap arises to record.
#ifndef _WIN32
    const auto heap = heap_records(decoded(data_file()));
    ASSERT_GE(heap.size(), 3u);
    EXPECT_EQ(heap[heap.size() - 2].rfind("C memCommit", 0), 0u) << joined(heap);
    EXPECT_EQ(heap.back()[0], 'S');
    EXPECT_EQ(heap[heap.size() - 3][0], 'S') << "every earlier commit has its gap record";
#endif
}

TEST_F(MalProcess, FatalPathsEndTheTraceThenTheProcess) {
    const std::string largest = "18014398509481983";  // KB: 2^64 - 64 KB once rounded
    // The system's code for a size it cannot map.
#ifdef _WIN32
    const std::string refused = "87";  // ERROR_INVALID_PARAMETER
#else
    const std::string refused = "12";  // ENOMEM
#endif
    const struct {
        std::vector<std::string> args;
        std::string env;
        int status;
        std::string message;
    } cases[] = {
        {{"heap_failure", "negative"}, "", kAbortStatus, "Negative memory allocation"},
        {{"heap_failure", "negative", "hooks"}, "", 7, "Negative memory allocation"},
        {{"heap_failure", "sbrk_null"}, "", kAbortStatus, "mal_own_sbrk called with parameter '0' or NULL"},
        {{"heap_failure", "sbrk_zero", "hooks"},
         "",
         7,
         "mal_own_sbrk called with parameter '0' or NULL"},
        {{"heap_failure", "reserve"},
         "VORN_ALLOC_RESERVE_MEM=" + largest,
         1,
         "Can't reserve virtual memory of 18446744073709486080 bytes, error = " + refused},
        {{"heap_failure", "commit"},
         "VORN_ALLOC_PAGE_SIZE=" + largest,
         1,
         "Can't commit virtual memory of 18446744073709486080 bytes on address (nil), type = "
         "12288, error = " + refused},
    // Memory the system refuses ends the process without the fatal hook. The probe takes a
    // region's tail back behind the allocator; Windows can only decommit it, and a later commit
    // there succeeds.
#ifndef _WIN32
        {{"heap_failure", "region_commit", "hooks"},
         "",
         1,
         "Can't commit virtual memory of 131072 bytes on address {next}, type = 4096, error = 12"},
#endif
        {{"error", "double_free", "hooks"}, "", 7, "Memory error - more information is in file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.env);
        fs::remove_all(traces.path() / "r");
        std::vector<std::string> env = {trace_env(), "KEL_NOPID=1"};
        if (!c.env.empty()) env.push_back(c.env);
        const ChildResult r = probe(c.args, env);
        EXPECT_EQ(r.status, c.status) << r.err;
        std::string message = c.message;
        if (const auto at = message.find("{next}"); at != std::string::npos)
            message.replace(at, 6, values_of(r.out)["next"]);
        EXPECT_NE(r.err.find(message), std::string::npos) << r.err;
        EXPECT_NE(header_file().find("</kel>"), std::string::npos) << "the trace was ended";
        if (c.status == 7)
            EXPECT_NE(r.out.find("trace end hook\nfatal hook\n"), std::string::npos) << r.out;
        else
            EXPECT_EQ(r.out.find("hook"), std::string::npos) << r.out;
    }
}

TEST_F(MalProcess, AGapTableBeyondTheStackIsAllocatedInGroupZeroAndFreed) {
    const ChildResult r = probe({"gap_table"}, {});
    ASSERT_EQ(r.status, 0) << r.err;
    Values v = values_of(r.out);
    const auto number = [&v](const char* name) { return std::stoull(v.at(name)); };
    EXPECT_GT(number("piece_lines"), 10000u);
    EXPECT_GE(number("gap_lines"), 10000u);
    EXPECT_EQ(number("with_free_after"), number("with_free_before"));
    EXPECT_EQ(number("in_use_after"), number("in_use_before"));
    EXPECT_GE(number("peak_after"), number("with_free_before") + 16 * number("piece_lines"));
}

TEST_F(MalProcess, ReportFileGoesToTheLogDirectoryElseTheWorkingDirectory) {
    fs::create_directories(logs.path() / "sub");
    fs::create_directories(scratch.path() / "root/log/sub");
    const std::string root = (scratch.path() / "root").string();
    const fs::path here = fs::current_path();  // the child's working directory
    const struct {
        std::vector<std::string> env;
        fs::path dir;
    } cases[] = {
        {{"KVR_LOG=" + logs.str()}, logs.path()},
        {{"KVR_LOG=" + logs.str(), "KVR_LOG_PSET_SUBDIR=sub"}, logs.path() / "sub"},
        {{"KVR_LOG=" + logs.str() + "/missing"}, here},
        {{"KVR_ROOT=" + root}, scratch.path() / "root/log"},
        {{"KVR_ROOT=" + root, "KVR_LOG_PSET_SUBDIR=sub"}, scratch.path() / "root/log/sub"},
        {{}, here},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir.string());
        const ChildResult r = run_child(MAL_PROBE_PATH, {"report"}, c.env, scratch.path());
        ASSERT_EQ(r.status, 0) << r.err;
        const fs::path file = c.dir / ("m_help." + values_of(r.out)["pid"] + ".mlog");
        ASSERT_TRUE(fs::exists(file)) << listing(scratch.path()) << listing(logs.path());
        EXPECT_NE(read_file(file).find("*** m_help start: probe"), std::string::npos);
        fs::remove(file);
    }
}

#ifndef _WIN32  // kel-run is Linux-only
// A program linked with the allocator that ends past the recorder's exit handlers keeps every
// record it made: the data file holds them up to zeros where its last growth ends, and kel-run
// completes the header, cuts the file to its records and marks the set as cut off.
TEST_F(MalProcess, EveryEndKeepsTheRecordsAndTheSetCanBeCompleted) {
    const struct {
        const char* how;
        int status;
    } cases[] = {{"exit_", 3}, {"Exit", 4}, {"abort", 128 + 6}, {"kill", 128 + 9}};
    for (const char* level : {"b", "a"})
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(level) + " " + c.how);
            fs::remove_all(traces.path() / "r");
            const ChildResult r = probe({"ends", c.how, "37"},
                                        {"KEL_TRACE=" + std::string(level) + "," + traces.str() +
                                         ",,,r"});
            EXPECT_EQ(r.status, c.status) << r.err;
            fs::path header, data;
            for (const auto& e : fs::directory_iterator(traces.path() / "r")) {
                if (e.path().extension() == ".kelhdr") header = e.path();
                if (e.path().extension() == ".keldat") data = e.path();
            }
            ASSERT_FALSE(header.empty() || data.empty()) << listing(traces.path());
            EXPECT_EQ(read_file(header).find("</kel>"), std::string::npos);

            const ChildResult done =
                run_child(KEL_RUN_PATH, {"--complete", (traces.path() / "r").string()}, {},
                          scratch.path());
            EXPECT_EQ(done.status, 0) << done.err;
            const std::string h = read_file(header), d = read_file(data);
            EXPECT_FALSE(fs::exists(traces.path() / "r" / (header.stem().string() + ".kelbuf")));
            EXPECT_NE(h.find("<size value=\"" + std::to_string(d.size()) + "\" />\n</kelfile>\n <trace "
                             "value=\"KEL trace not ended by its process, completed by kel-run\" />\n"
                             "</kel>\n"),
                      std::string::npos)
                << h;
            int kept = 0;
            if (std::string(level) == "b") {
                for (const Record& rec : binary_records(d)) {
                    ASSERT_NE(rec.tag, 0) << "a record cut off or zeros left";
                    kept += rec.tag == 'a' && u32_at(rec.payload, 24) == 4321;
                }
            } else {
                ASSERT_FALSE(d.empty());
                EXPECT_EQ(d.back(), '\n');
                for (const std::string& l : lines_of(d))
                    kept += l.rfind("a ", 0) == 0 && l.find(" 4321 ") != std::string::npos;
            }
            EXPECT_EQ(kept, 37);
        }
}
#endif

}  // namespace
}  // namespace kel::test
