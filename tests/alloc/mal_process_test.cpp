// What the allocator does to its process and its trace: the records it writes from the first
// allocation on, memory errors that end the process, and the entry layout the environment picks.
// Each case runs the probe in a child process of its own.
#include <gtest/gtest.h>

#include <map>

#include "tests/alloc/trace_support.h"
#include "tracefmt/records.h"

namespace kel::test {
namespace {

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
    const std::vector<std::string> first = {
        "T",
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
        "a " + id + " 2 " + at("q") + " (nil) 100 128 " + here,
        // Shrunk in place: the tail beyond 64 bytes is split off.
        "r " + id + " 2 " + at("q") + " " + pointer_text(std::stoull(at("q"), nullptr, 16) + 40) +
            " 40 64 " + here,
        // Grown: a new entry naming the old one, then the old one's free; the pending location
        // replaces the call's own.
        "H " + pending + " probe.c@3",
        "a " + id + " 2 " + at("q2") + " " + at("q") + " 200 224 " + pending,
        "f " + id + " 2 " + at("q") + " " + pending,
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
    expected.insert(expected.end(), rest.begin(), rest.end());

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
        {"overrun", "entry_p->prev->next != entry_p: bad memory "},
        {"broken_next", "entry_p->next->prev <> entry_p: bad memory "},
        {"realloc_released", "realloc: id not found: bad memory "},
        {"report_realloc_freed", "realloc: id not found: bad memory "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.which);
        for (const auto& e : fs::directory_iterator(logs.path())) fs::remove(e.path());
        fs::remove_all(traces.path() / "r");
        const ChildResult r = probe({"error", c.which}, {trace_env(), "KEL_NOPID=1"});
        EXPECT_EQ(r.status, 134) << "ends through abort\n" << r.err;
        EXPECT_NE(
            r.err.find("Memory error - more information is in file \"" + logs.str() + "/m_help."),
            std::string::npos)
            << r.err;
        const std::string location =
            std::string(c.which) == "report_realloc_freed" ? "allocate.cpp@" : "probe.c@2";
        const std::string report = report_file();
        EXPECT_NE(report.find(" ERROR:" + std::string(c.message)), std::string::npos) << report;
        EXPECT_NE(report.find(location), std::string::npos) << report;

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
}

}  // namespace
}  // namespace kel::test
