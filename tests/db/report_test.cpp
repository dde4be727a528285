// kel-db report against counts made independently from the CSV files of a run: a small
// scenario whose figures are also known by hand, and the demo program's run.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "db/engine.h"
#include "db/load.h"
#include "db/report.h"
#include "db/report_text.h"
#include "db/json_mini.h"
#include "replay/trace_fixture.h"

namespace kel::test {
namespace {

using i64 = std::int64_t;

// What a reader of the CSV files counts without the database: a replay of the memory rows
// against a plain map of live blocks.
struct CsvCount {
    i64 records = 0, allocations = 0, allocated = 0, frees = 0, freed = 0, reallocs = 0, releases = 0;
    i64 leaked = 0, leaked_blocks = 0;
    std::map<i64, std::pair<i64, std::string>> peak;  // trace set -> first highest live bytes, time
    std::map<std::string, std::pair<i64, i64>> leaks;  // location text -> bytes, blocks
    std::map<std::string, std::pair<i64, i64>> sites;  // location text -> calls, bytes
    std::map<std::string, std::tuple<i64, i64, i64>> statements;  // text -> operations, allocations, bytes
};

std::vector<std::string> parts(const std::string& dir, const std::string& run, const std::string& cat) {
    std::vector<std::string> out;
    for (int n = 1;; ++n) {
        const std::string p = dir + "/kel." + run + "." + cat + "." + std::to_string(n) + ".csv";
        if (!std::filesystem::exists(p)) return out;
        out.push_back(p);
    }
}

// The text after the first `n` separators of a row.
std::string rest(const std::string& row, int n) {
    std::size_t p = 0;
    for (int i = 0; i < n; ++i) p = row.find(';', p) + 1;
    return row.substr(p);
}

CsvCount count_csv(const std::string& dir, const std::string& run) {
    CsvCount c;
    std::map<std::pair<i64, i64>, std::string> source;  // (trace set, location) -> text
    for (const auto& p : parts(dir, run, "hashloc"))
        for (const auto& row : rows(p)) {
            const auto f = fields(row);
            source[{std::stoll(f[1]), std::stoll(f[2])}] = rest(row, 3);
        }
    const auto text_of = [&](i64 set, i64 loc) {
        const auto it = source.find({set, loc});
        return it == source.end() ? std::string("unknown MalSrc location") : it->second;
    };
    struct Block {
        i64 size;
        std::string location;
    };
    std::map<i64, std::map<std::pair<i64, i64>, Block>> live;  // set -> (id, address) -> block
    std::map<i64, i64> in_use;
    std::map<std::pair<i64, i64>, std::pair<i64, i64>> op_bytes;  // (set, op) -> allocations, bytes
    for (const auto& p : parts(dir, run, "memory"))
        for (const auto& row : rows(p)) {
            const auto f = fields(row);
            // Both separators are ';': 94 fields; count the late ones from the end.
            const auto at = [&](std::size_t k) { return std::stoll(k < 14 ? f[k] : f[f.size() - 94 + k]); };
            const std::string tag = f[3];
            const i64 set = std::stoll(f[1]), op = at(17), loc = at(18), id = at(19), addr = at(21),
                      size = at(24), linked = at(27);
            ++c.records;
            auto& blocks = live[set];
            if (tag == "a" || tag == "n") {
                ++c.allocations;
                c.allocated += size;
                auto& s = c.sites[text_of(set, loc)];
                ++s.first;
                s.second += size;
                if (op != 0) {
                    ++op_bytes[{set, op}].first;
                    op_bytes[{set, op}].second += size;
                }
            }
            if (tag == "a") blocks.emplace(std::make_pair(id, addr), Block{size, text_of(set, loc)});
            if (tag == "f" && linked != 0) {
                ++c.frees;
                c.freed += size;
                blocks.erase({id, addr});
            }
            if (tag == "r") {
                ++c.reallocs;
                if (linked != 0) blocks.at({id, addr}).size = size;
            }
            if (tag == "F" || tag == "Z") {
                ++c.releases;
                for (auto it = blocks.begin(); it != blocks.end();)
                    it = it->first.first == id ? blocks.erase(it) : std::next(it);
            }
            i64 sum = 0;
            for (const auto& [k, b] : blocks) sum += b.size;
            auto& pk = c.peak[set];
            if (sum > pk.first) pk = {sum, f[2]};
        }
    for (const auto& [set, blocks] : live)
        for (const auto& [k, b] : blocks) {
            c.leaked += b.size;
            ++c.leaked_blocks;
            c.leaks[b.location].first += b.size;
            ++c.leaks[b.location].second;
        }
    std::map<std::pair<i64, i64>, std::string> query_text;  // (set, qid) -> text
    for (const auto& p : parts(dir, run, "queries")) {
        const std::string all = read_file(p);
        for (std::size_t b = 0, e; (e = all.find("<<>>\n", b)) != std::string::npos; b = e + 5) {
            const std::string row = all.substr(b, e - b);
            const auto f = fields(row);
            query_text[{std::stoll(f[1]), std::stoll(f[3])}] = rest(row, 8);
        }
    }
    for (const auto& p : parts(dir, run, "queryevents"))
        for (const auto& row : rows(p)) {
            const auto f = fields(row);
            const i64 set = std::stoll(f[1]), nr = std::stoll(f[2]), qid = std::stoll(f[4]);
            const auto t = query_text.find({set, qid});
            auto& s = c.statements[t == query_text.end() ? std::string() : t->second];
            ++std::get<0>(s);
            std::get<1>(s) += op_bytes[{set, nr}].first;
            std::get<2>(s) += op_bytes[{set, nr}].second;
        }
    return c;
}

// Every figure of the report's JSON that the CSV count can say something about.
void expect_matches(const Json& r, const CsvCount& c) {
    EXPECT_EQ(r["records"].n, c.records);
    EXPECT_EQ(r["allocations"].n, c.allocations);
    EXPECT_EQ(r["allocated_bytes"].n, c.allocated);
    EXPECT_EQ(r["frees"].n, c.frees);
    EXPECT_EQ(r["freed_bytes"].n, c.freed);
    EXPECT_EQ(r["reallocs"].n, c.reallocs);
    EXPECT_EQ(r["memory_id_releases"].n, c.releases);
    EXPECT_EQ(r["leaked_bytes"].n, c.leaked);
    EXPECT_EQ(r["leaked_blocks"].n, c.leaked_blocks);

    i64 peak = 0;
    ASSERT_EQ(r["trace_sets"].items.size(), c.peak.size());
    for (const auto& t : r["trace_sets"].items) {
        const auto& [bytes, time] = c.peak.at(t["pid"].n);
        EXPECT_EQ(t["peak_bytes"].n, bytes) << "trace set " << t["pid"].n;
        EXPECT_EQ(t["peak_time"].s, time) << "trace set " << t["pid"].n;
        peak = std::max(peak, bytes);
    }
    EXPECT_EQ(r["peak_bytes"].n, peak);

    // The top leaks: the largest locations, in the order of their bytes.
    std::vector<std::tuple<i64, i64, std::string>> leaks;
    for (const auto& [loc, v] : c.leaks) leaks.push_back({-v.first, -v.second, loc});
    std::sort(leaks.begin(), leaks.end());
    const auto& top = r["top_leaks"].items;
    ASSERT_EQ(top.size(), std::min<std::size_t>(leaks.size(), 10));
    for (std::size_t i = 0; i < top.size(); ++i) {
        EXPECT_EQ(top[i]["location"].s, std::get<2>(leaks[i]));
        EXPECT_EQ(top[i]["bytes"].n, -std::get<0>(leaks[i]));
        EXPECT_EQ(top[i]["blocks"].n, -std::get<1>(leaks[i]));
    }

    std::map<std::string, std::tuple<i64, i64, i64>> statements;
    i64 last = INT64_MAX;
    for (const auto& s : r["statements"].items) {
        statements[s["text"].s] = {s["operations"].n, s["allocations"].n, s["bytes"].n};
        EXPECT_LE(s["bytes"].n, last) << "statements by bytes";
        last = s["bytes"].n;
    }
    EXPECT_EQ(statements, c.statements);

    for (const char* list : {"sites_by_bytes", "sites_by_calls"})
        for (const auto& s : r[list].items) {
            const auto& site = c.sites.at(s["location"].s);
            EXPECT_EQ(s["calls"].n, site.first) << s["location"].s;
            EXPECT_EQ(s["bytes"].n, site.second) << s["location"].s;
        }
    ASSERT_FALSE(r["sites_by_bytes"].items.empty());
    i64 most = 0;
    for (const auto& [loc, v] : c.sites) most = std::max(most, v.second);
    EXPECT_EQ(r["sites_by_bytes"][0]["bytes"].n, most);
}

const std::string kel_db = KEL_DB_BINARY;

Json report_json(const std::string& target) {
    const auto res = run_command(kel_db + " report " + target + " --json");
    EXPECT_EQ(res.status, 0) << res.err;
    return Json::parse(res.out);
}

// The text report and the page of a run: --html writes the page instead of the text, and says
// where it went.
CommandResult text_and_page(const std::string& dir, const std::string& page) {
    const auto html = run_command(kel_db + " report " + dir + " --html " + page);
    EXPECT_EQ(html.status, 0) << html.err;
    EXPECT_EQ(html.out, "") << "the page only";
    EXPECT_EQ(html.err.substr(html.err.find("kel-db: wrote")), "kel-db: wrote the report page " + page + "\n")
        << html.err;
    return run_command(kel_db + " report " + dir);
}

// Two statements, a leak at one location, a realloc and a freed memory id.
const char* const scenario =
    "hashloc a.c@1\n"
    "hashloc b.c@2\n"
    "hashloc c.c@3\n"
    "reserve 5 4096 2 @a.c@1 orders\n"
    "c 0 general\n"
    "c 1 rows\n"
    "a 5 0 0x1000 (nil) 100 112 @a.c@1\n"
    "a 5 1 0x2000 (nil) 200 216 @b.c@2\n"
    "Q 0 112 insert into t values (1)\n"
    "a 5 1 0x3000 (nil) 50 64 @b.c@2\n"
    "q 7 0\n"
    "Q 0 98 \n"
    "a 5 0 0x3800 (nil) 10 16 @b.c@2\n"
    "q 7 0\n"
    "f 5 0 0x1000 @a.c@1\n"
    "n 5 0 0x4000 30 32 @c.c@3\n"
    "Q 0 112 select 2\n"
    "q 8 0\n"
    "f 5 1 0x2000 @b.c@2\n"
    "reserve 6 4096 1 @a.c@1 scratch\n"
    "a 6 0 0x5000 (nil) 40 48 @c.c@3\n"
    "r 6 0 0x5000 (nil) 70 80 @c.c@3\n"
    "F 6 (nil) 80 0\n"
    "end\n";

TEST(Report, ScenarioFiguresEqualTheHandCountAndTheCsvCount) {
    TempDir top;
    ASSERT_EQ(write_trace(top.path(), "sc", Form::binary, scenario), 0);
    const std::string dir = top / "sc";
    ASSERT_EQ(run_command(KEL_BINARY " -R " + dir).status, 0);
    // No database yet: the report loads the directory itself.
    const Json doc = report_json(dir);
    ASSERT_TRUE(std::filesystem::exists(dir + "/kel.db"));
    ASSERT_EQ(doc["runs"].items.size(), 1u);
    const Json& r = doc["runs"][0];
    EXPECT_EQ(r["run"].s, "sc");
    EXPECT_TRUE(r["ended_normally"].b);
    EXPECT_EQ(r["records"].n, 10);
    EXPECT_EQ(r["allocations"].n, 6);
    EXPECT_EQ(r["allocated_bytes"].n, 100 + 200 + 50 + 10 + 30 + 40);
    EXPECT_EQ(r["frees"].n, 2);
    EXPECT_EQ(r["freed_bytes"].n, 300);
    EXPECT_EQ(r["reallocs"].n, 1);
    EXPECT_EQ(r["memory_id_releases"].n, 1);
    EXPECT_EQ(r["peak_bytes"].n, 360);  // before the first free
    EXPECT_EQ(r["peak_record"].n, 4);
    EXPECT_EQ(r["leaked_bytes"].n, 60);  // the two blocks at b.c@2 made under the statements
    EXPECT_EQ(r["leaked_blocks"].n, 2);
    ASSERT_EQ(r["top_leaks"].items.size(), 1u);
    EXPECT_EQ(r["top_leaks"][0]["location"].s, "b.c@2");
    EXPECT_EQ(r["top_leaks"][0]["bytes"].n, 60);
    EXPECT_EQ(r["top_leaks"][0]["blocks"].n, 2);
    ASSERT_EQ(r["statements"].items.size(), 2u);
    EXPECT_EQ(r["statements"][0]["text"].s, "insert into t values (1)");
    EXPECT_EQ(r["statements"][0]["operations"].n, 2);
    EXPECT_EQ(r["statements"][0]["bytes"].n, 60);
    EXPECT_EQ(r["statements"][1]["text"].s, "select 2");
    EXPECT_EQ(r["statements"][1]["bytes"].n, 0);
    EXPECT_EQ(r["sites_by_bytes"][0]["location"].s, "b.c@2");
    EXPECT_EQ(r["sites_by_calls"][0]["calls"].n, 3);
    expect_matches(r, count_csv(dir, "sc"));

    // The terminal text says the same in its words, and twice the same.
    const auto text = run_command(kel_db + " report " + dir);
    ASSERT_EQ(text.status, 0);
    for (const char* s : {"Run sc: kelwrite", "Leaks (live at the end of the trace)\n  60 B (80 B booked) in 2 blocks",
                          "360 B (408 B booked) in use at", "insert into t values (1)", "id 5 orders, colour 1 rows"})
        EXPECT_NE(text.out.find(s), std::string::npos) << s << "\n" << text.out;
    EXPECT_EQ(run_command(kel_db + " report " + dir).out, text.out);
}

// The header of the one trace set of dir, edited.
void edit_header(const std::string& dir, const std::function<void(std::string&)>& edit) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        if (e.path().extension() != ".kelhdr") continue;
        std::string h = read_file(e.path().string());
        edit(h);
        write_file(e.path().string(), h);
    }
}

// The document as a process that died leaves it: everything from its end part on is missing.
void cut_before_times(std::string& h) {
    const std::size_t b = h.find("<time_start");
    ASSERT_NE(b, std::string::npos);
    h.resize(b);
}

// A cut-off trace says so in every form of the report, with its reason; its times are those of
// its records when the header has none (never the epoch), an unrecorded program or user is
// unknown, and what it left live is never called a leak.
TEST(Report, CutOffTraceIsReportedAsCutOffWithItsReason) {
    // Two time stamps around a block that is never freed, as a process killed in the middle.
    const std::string timed = "T 1800000000 0\nhashloc a.c@1\na 1 0 0x1000 (nil) 100 112 @a.c@1\nT 1800000060 0\n";
    const std::string untimed = "hashloc a.c@1\na 1 0 0x1000 (nil) 100 112 @a.c@1\n";
    std::string frees_all;  // freed one by one, more than a file limit of 16 KiB holds
    for (int i = 0; i < 2000; ++i) {
        const std::string a = "0x" + std::to_string(1000 + i);
        frees_all += "a 1 0 " + a + " (nil) 16 32 (nil)\nf 1 0 " + a + " (nil)\n";
    }
    const struct {
        const char* name;
        std::string scenario;
        std::string limit;  // a file size limit for the recording (a full disk)
        std::function<void(std::string&)> edit;
        const char* reason;
        const char* start;  // nullptr: the header's own time (now)
        const char* end;
        bool program_known;
    } cases[] = {
        {"header without its end part", timed, "", cut_before_times, "the header has no end",
         "2027-01-15 08:00:00.000", "2027-01-15 08:01:00.000", false},
        {"no time stamp at all", untimed, "", cut_before_times, "the header has no end", "", "", false},
        {"completed by kel-run", timed, "",
         [](std::string& h) {
             cut_before_times(h);
             h += " <trace value=\"KEL trace not ended by its process, completed by kel-run\" />\n</kel>\n";
         },
         "header completed by kel-run", "2027-01-15 08:00:00.000", "2027-01-15 08:01:00.000", false},
        {"only time_end missing", timed, "",
         [](std::string& h) {
             const std::size_t b = h.find("<time_end");
             ASSERT_NE(b, std::string::npos);
             h.erase(b, h.find("/>", b) + 3 - b);
         },
         "the header has no end", nullptr, "2027-01-15 08:01:00.000", true},
        {"recorder stopped: data file not opened", timed, "",
         [](std::string& h) {
             h.insert(h.find("<time_start"),
                      " <error value=\"cannot open trace file 1\" />\n <trace value=\"KEL has been stopped\" />\n");
         },
         "the recorder stopped early: cannot open trace file 1", nullptr, nullptr, true},
        {"recorder stopped: full disk", frees_all, "ulimit -f 32; trap '' XFSZ; ", [](std::string&) {},
         "the recorder stopped early", nullptr, nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir top;
        write_file(top / "s.txt", c.scenario);
        ASSERT_EQ(run_command("sh -c \"" + c.limit + "KEL_TRACE='1," + top.path() + ",,,cut' exec " KELWRITE_BINARY
                              " " + (top / "s.txt") + "\"").status, 0);
        const std::string dir = top / "cut";
        edit_header(dir, c.edit);
        ASSERT_EQ(run_command(KEL_BINARY " -R " + dir).status, 0);
        const Json doc = report_json(dir);
        const Json& r = doc["runs"][0];
        EXPECT_FALSE(r["ended_normally"].b);
        EXPECT_NE(r["reason"].s.find(c.reason), std::string::npos) << r["reason"].s;
        const Json& t = r["trace_sets"][0];
        EXPECT_FALSE(t["ended_normally"].b);
        EXPECT_NE(t["reason"].s.find(c.reason), std::string::npos) << t["reason"].s;
        if (c.start) {
            EXPECT_EQ(t["start"].s, c.start);
        }
        if (c.end) {
            EXPECT_EQ(t["end"].s, c.end);
        }
        EXPECT_EQ(r["program"].s.empty(), !c.program_known);
        const auto view = run_command(kel_db + " sql " + dir + " \"SELECT ended_normally, reason FROM trace_ends\" --csv");
        EXPECT_EQ(view.out.rfind("ended_normally,reason\n0,", 0), 0u) << view.out;
        EXPECT_NE(view.out.find(c.reason), std::string::npos) << view.out;

        const auto text = text_and_page(dir, top / "page.html");
        ASSERT_EQ(text.status, 0) << text.err;
        const std::string page = read_file(top / "page.html");
        for (const std::string& out : {text.out, page, run_command(kel_db + " report " + dir + " --json").out}) {
            EXPECT_EQ(out.find("1970-01-01"), std::string::npos) << out;
            EXPECT_EQ(out.find("Leak"), std::string::npos) << out;
        }
        for (const std::string& out : {text.out, page}) {
            EXPECT_NE(out.find("Live at the end (trace cut off)"), std::string::npos) << out;
            EXPECT_NE(out.find(c.reason), std::string::npos) << out;
        }
        EXPECT_NE(text.out.find("CUT OFF: trace set"), std::string::npos) << text.out;
        if (!c.program_known) {
            // kel's text when -T was not given is no description of the run.
            EXPECT_EQ(text.out.rfind("Run cut: unknown\n", 0), 0u) << text.out;
            EXPECT_NE(text.out.find("\n  user unknown on unknown, "), std::string::npos) << text.out;
        }
        if (c.start && !*c.start) {
            EXPECT_NE(text.out.find(", unknown to (cut off)\n"), std::string::npos) << text.out;
        }
    }
}

// The value of an attribute of a header element: `<user value="root" />`.
std::string header_value(const std::string& header, const std::string& element, const std::string& attr) {
    const std::size_t e = header.find("<" + element + " ");
    if (e == std::string::npos) return {};
    const std::size_t b = header.find(attr + "=\"", e) + attr.size() + 2;
    return header.substr(b, header.find('"', b) - b);
}

// Writes one trace set of run `runid` under `top` with kelwrite, each set under its own pid.
void write_set(const TempDir& top, const std::string& runid, const std::string& records) {
    write_file(top / "s.txt", records);
    ASSERT_EQ(run_command("KEL_TRACE='1," + top.path() + ",,," + runid + "' " KELWRITE_BINARY " " + (top / "s.txt"))
                  .status,
              0);
}

// One trace set that was cut off before its header named anything, beside one that ended: the
// run's program, user, host and times are those the complete set recorded, whichever set comes
// first, and the run is still said to be cut off.
TEST(Report, RunTakesProgramUserHostAndTimesFromTheSetsThatHaveThem) {
    const std::string leak = "hashloc a.c@1\na 1 0 0x1000 (nil) 100 112 @a.c@1\n";
    for (const bool cut_first : {true, false}) {
        SCOPED_TRACE(cut_first ? "cut-off set written first" : "cut-off set written last");
        TempDir top;
        std::string complete;  // the header of the set that ended
        std::set<std::string> seen;
        for (int n = 0; n < 2; ++n) {
            const bool cut = (n == 0) == cut_first;
            write_set(top, "two", cut ? "" : leak);
            for (const auto& e : std::filesystem::directory_iterator(top / "two")) {
                const std::string path = e.path().string();
                if (e.path().extension() != ".kelhdr" || !seen.insert(path).second) continue;
                if (!cut) {
                    complete = path;
                    continue;
                }
                std::string h = read_file(path);
                cut_before_times(h);
                write_file(path, h);
            }
        }
        const std::string header = read_file(complete);
        const std::string dir = top / "two";
        ASSERT_EQ(run_command(KEL_BINARY " -R " + dir).status, 0);
        const Json doc = report_json(dir);
        const Json& r = doc["runs"][0];
        ASSERT_EQ(r["trace_sets"].items.size(), 2u);
        EXPECT_EQ(r["program"].s, "kelwrite");
        EXPECT_EQ(r["user"].s, header_value(header, "user", "value"));
        EXPECT_EQ(r["host"].s, header_value(header, "hostname", "value"));
        EXPECT_FALSE(r["user"].s.empty());
        EXPECT_FALSE(r["host"].s.empty());
        EXPECT_EQ(r["description"].s, "");
        EXPECT_FALSE(r["ended_normally"].b);
        const Json* ended = nullptr;
        for (const auto& t : r["trace_sets"].items)
            if (t["ended_normally"].b) ended = &t;
        ASSERT_NE(ended, nullptr);
        EXPECT_FALSE((*ended)["start"].s.empty());
        EXPECT_EQ(r["start"].s, (*ended)["start"].s);
        EXPECT_EQ(r["end"].s, (*ended)["end"].s);

        const auto text = text_and_page(dir, top / "page.html");
        const std::string page = read_file(top / "page.html");
        EXPECT_EQ(text.out.rfind("Run two: kelwrite\n  user " + r["user"].s + " on " + r["host"].s + ", " +
                                     r["start"].s + " to (cut off after " + r["end"].s + ")\n",
                                 0),
                  0u)
            << text.out;
        for (const std::string& out : {text.out, page}) {
            EXPECT_EQ(out.find("1970-01-01"), std::string::npos) << out;
            EXPECT_EQ(out.find("meaningful description"), std::string::npos) << out;
            EXPECT_EQ(out.find("user unknown"), std::string::npos) << out;
        }
    }
}

// Which process a leak belongs to: two OS processes leak at the same place, one in a named
// session. Each form of the report names the trace set and session of each leak, and says what
// the leak count counts in the words the help defines.
TEST(Report, LeaksNameTheirProcess) {
    TempDir top;
    write_set(top, "pl", "hashloc a.c@1\nP 7 0 worker\ns 0 7\na 1 0 0x1000 (nil) 100 112 @a.c@1\n");
    write_set(top, "pl", "hashloc a.c@1\na 1 0 0x1000 (nil) 40 48 @a.c@1\nn 1 0 0x2000 30 32 @a.c@1\n");
    const std::string dir = top / "pl";
    ASSERT_EQ(run_command(KEL_BINARY " -R " + dir).status, 0);
    const Json doc = report_json(dir);
    const Json& r = doc["runs"][0];
    ASSERT_EQ(r["trace_sets"].items.size(), 2u);
    const i64 first = r["trace_sets"][0]["pid"].n, second = r["trace_sets"][1]["pid"].n;
    const i64 worker = r["trace_sets"][0]["live_bytes"].n == 100 ? first : second;
    const i64 other = worker == first ? second : first;
    const auto& leaks = r["top_leaks_by_memory_id"].items;
    ASSERT_EQ(leaks.size(), 2u);
    EXPECT_EQ(leaks[0]["trace_set"].n, worker);
    EXPECT_EQ(leaks[0]["session"].s, "7 worker");
    EXPECT_EQ(leaks[0]["bytes"].n, 100);
    EXPECT_EQ(leaks[1]["trace_set"].n, other);
    EXPECT_EQ(leaks[1]["bytes"].n, 40);
    EXPECT_EQ(r["leaked_bytes"].n, 140) << "memory without free is no leak";

    const auto text = text_and_page(dir, top / "page.html");
    const std::string page = read_file(top / "page.html");
    const std::string w = std::to_string(worker), o = std::to_string(other);
    EXPECT_NE(text.out.find("  140 B (160 B booked) in 2 blocks with free not freed by the end of the trace\n"),
              std::string::npos)
        << text.out;
    const std::size_t table = text.out.find("\n  trace set  session        location  memory id, colour");
    ASSERT_NE(table, std::string::npos) << text.out;
    const auto row_of = [&](const std::string& pid) {
        const std::size_t b = text.out.find("\n  " + pid + " ", table);
        return b == std::string::npos ? std::string() : text.out.substr(b + 3, text.out.find('\n', b + 1) - b - 3);
    };
    EXPECT_EQ(row_of(w), w + std::string(11 - w.size(), ' ') + "7 worker       a.c@1     id 1 Unknown Malloc ID, colour 0       1  100 B");
    EXPECT_EQ(row_of(o), o + std::string(11 - o.size(), ' ') + "0 defaultproc  a.c@1     id 1 Unknown Malloc ID, colour 0       1   40 B");
    EXPECT_NE(page.find("2 blocks with free not freed by the end of the trace"), std::string::npos);
    EXPECT_NE(page.find("<th class=\"n\">trace set</th><th>session</th><th>location</th>"), std::string::npos);
    EXPECT_NE(page.find("<tr><td class=\"n\" data-sort=\"" + w + "\">" + w + "</td><td>7 worker</td><td class=\"code\">a.c@1"),
              std::string::npos);
    EXPECT_NE(page.find("<tr><td class=\"n\" data-sort=\"" + o + "\">" + o + "</td><td>0 defaultproc</td><td class=\"code\">a.c@1"),
              std::string::npos);
    // The words beside the count are the help's own.
    const std::string help = run_command(kel_db + " report --help").out;
    EXPECT_NE(help.find("  with free / without free   allocations that are freed one by one / only with their id"),
              std::string::npos)
        << help;
    EXPECT_NE(help.find("a leak is an allocation with free not freed by the end of the trace"), std::string::npos)
        << help;
}

// A program killed under kel-run: the header kel-run completes makes a trace reported as cut off,
// with no epoch dates and no empty program or user shown as if it were a name.
TEST(Report, ProgramKilledUnderKelRunIsReportedAsCutOff) {
    TempDir top;
    const auto run = run_command("timeout 120 " KEL_RUN " --dir " + top.path() + " --run k " KILLED_C);
    EXPECT_EQ(run.status, 128 + 9) << run.err;
    ASSERT_NE(run.err.find("was not ended by its process; completed"), std::string::npos) << run.err;
    const std::string dir = top / "k";
    ASSERT_EQ(run_command(KEL_BINARY " -R " + dir).status, 0);
    const Json doc = report_json(dir);
    const Json& r = doc["runs"][0];
    EXPECT_FALSE(r["ended_normally"].b);
    EXPECT_NE(r["reason"].s.find("the process died without ending its trace (header completed by kel-run)"),
              std::string::npos)
        << r["reason"].s;
    const auto text = run_command(kel_db + " report " + dir);
    ASSERT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out.find("1970-01-01"), std::string::npos) << text.out;
    EXPECT_EQ(text.out.find("Leak"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("Live at the end (trace cut off)"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("user unknown"), std::string::npos) << text.out;
}

// Texts of a trace reach a terminal: their control characters are shown, never obeyed (screen
// cleared, title set, links planted); the JSON stays valid and the page holds none raw either.
TEST(Report, ControlCharactersInTextsAreShownNotSentToTheTerminal) {
    const struct {
        const char* where;
        const char* shown;  // in the terminal report
    } places[] = {
        {"location", "a.c@1\\x1b]8;;http://x\\x07"},
        {"memory id description", "orders\\x1b[2J"},
        {"colour name", "general\\x1b[1A"},
        {"session", "sess\\x1b[31m"},
        {"statement", "select\\u009b2J 1"},
        {"run description (-T)", "run\\x1b]2:title\\x07"},  // no ';': a separator of the CSV files
    };
    TempDir top;
    ASSERT_EQ(write_trace(top.path(), "esc", Form::binary,
                          "hashloc a.c@1\\x1b]8;;http://x\\x07\n"
                          "reserve 5 4096 1 @a.c@1\\x1b]8;;http://x\\x07 orders\\x1b[2J\n"
                          "c 0 general\\x1b[1A\n"
                          "P 7 0 sess\\x1b[31m\n"
                          "s 0 7\n"
                          "Q 0 112 select\\xc2\\x9b2J 1\n"
                          "a 5 0 0x1000 (nil) 100 112 @a.c@1\\x1b]8;;http://x\\x07\n"
                          "q 7 0\n"
                          "marker mark\\x1b[2J\\x07\n"
                          "end\n"),
              0);
    const std::string dir = top / "esc";
    ASSERT_EQ(run_command(KEL_BINARY " -T \"$(printf 'run\\033]2:title\\007')\" -R " + dir).status, 0);
    const auto text = text_and_page(dir, top / "page.html");
    ASSERT_EQ(text.status, 0) << text.err;
    for (const auto& p : places)
        EXPECT_NE(text.out.find(p.shown), std::string::npos) << p.where << "\n" << text.out;
    const auto raw_control = [](const std::string& s) {
        for (std::size_t i = 0; i < s.size(); ++i) {
            const auto c = static_cast<unsigned char>(s[i]);
            if ((c < 0x20 && c != '\n') || c == 0x7f) return true;
            if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) < 0xA0) return true;
        }
        return false;
    };
    EXPECT_FALSE(raw_control(text.out)) << text.out;
    const std::string page = read_file(top / "page.html");
    EXPECT_FALSE(raw_control(page));
    EXPECT_NE(page.find("mark\\x1b[2J\\x07"), std::string::npos) << "the marker in the chart";

    // JSON: valid, and the texts come back exactly as the trace holds them.
    const auto json = run_command(kel_db + " report " + dir + " --json");
    EXPECT_FALSE(raw_control(json.out)) << json.out;
    const Json r = Json::parse(json.out)["runs"][0];
    EXPECT_EQ(r["description"].s, "run\x1b]2:title\x07");
    EXPECT_EQ(r["statements"][0]["text"].s, "select\xc2\x9b" "2J 1");
    EXPECT_EQ(r["memory_ids"][0]["description"].s, "orders\x1b[2J");

    // A query of the database shown as a table is a terminal too.
    const auto sql = run_command(kel_db + " sql " + dir + " \"SELECT reserve_type FROM malid\"");
    EXPECT_NE(sql.out.find("orders\\x1b[2J"), std::string::npos) << sql.out;
    EXPECT_FALSE(raw_control(sql.out)) << sql.out;
}

// Appends text to the end of the rows of a CSV part that contain `in` (before "<<>>" in a
// query row).
void lengthen_rows(const std::string& path, const std::string& in, const std::string& text) {
    std::string all = read_file(path), out;
    for (std::size_t b = 0, e; b < all.size(); b = e + 1) {
        e = all.find('\n', b);
        std::string row = all.substr(b, e - b);
        if (row.find(in) != std::string::npos) {
            const bool query = row.size() >= 4 && row.compare(row.size() - 4, 4, "<<>>") == 0;
            row.insert(query ? row.size() - 4 : row.size(), text);
        }
        out += row + "\n";
    }
    write_file(path, out);
}

// Huge texts in hand-edited CSV parts: every form of the report cuts them to the stated limit, so
// the page does not grow with them (once per chart and marker); the loader refuses a row beyond
// its bound and says what the bound is.
TEST(Report, HugeTextsAreCutAndTheLoaderStatesItsRowBound) {
    TempDir top;
    ASSERT_EQ(write_trace(top.path(), "big", Form::binary,
                          "hashloc a.c@1\nreserve 5 4096 1 @a.c@1 orders\nc 0 rows\nQ 0 112 select 1\n"
                          "a 5 0 0x1000 (nil) 100 112 @a.c@1\nq 7 0\nmarker huge\nend\n"),
              0);
    const std::string dir = top / "big";
    ASSERT_EQ(run_command(KEL_BINARY " -R " + dir).status, 0);
    const std::string huge(1 << 20, 'x');
    for (const auto& [category, in] : std::vector<std::pair<std::string, std::string>>{
             {"hashloc", "a.c@1"}, {"color", "rows"}, {"queries", "select 1"}, {"marker", "huge"}})
        lengthen_rows(dir + "/kel.big." + category + ".1.csv", in, huge);

    const auto text = text_and_page(dir, top / "page.html");
    ASSERT_EQ(text.status, 0) << text.err;
    const std::string page = read_file(top / "page.html");
    const std::string json = run_command(kel_db + " report " + dir + " --json").out;
    EXPECT_LT(text.out.size(), 20000u);
    EXPECT_LT(json.size(), 40000u);
    EXPECT_LT(page.size(), 200000u);
    const std::string cut = std::string(kel::db::kTextLimit - 3 - 5, 'x') + "...";  // after "a.c@1"
    EXPECT_NE(json.find("a.c@1" + cut + "\""), std::string::npos);
    EXPECT_NE(page.find("a.c@1" + cut + "<"), std::string::npos);
    EXPECT_NE(text.out.find("a.c@1xxxxx"), std::string::npos);

    // A row beyond the loader's bound: refused, with the bound in the message.
    lengthen_rows(dir + "/kel.big.hashloc.1.csv", "a.c@1", std::string(kel::db::kMaxRowBytes, 'y'));
    const auto load = run_command(kel_db + " load --csv " + dir + " --db " + (top / "other.db"));
    EXPECT_EQ(load.status, 1);
    EXPECT_NE(load.err.find("kel.big.hashloc.1.csv:1: row of "), std::string::npos) << load.err;
    EXPECT_NE(load.err.find("kel-db loads rows of at most 64 MiB"), std::string::npos) << load.err;
}

TEST(Report, DemoRunFiguresEqualTheCsvCount) {
    TempDir top;
    const std::string runs = top / "runs";
    ASSERT_EQ(run_command("KEL_TRACE='1," + runs + ",,,demo' " KEL_DEMO " --orders 100").status, 0);
    const std::string dir = runs + "/demo";
    ASSERT_EQ(run_command(KEL_BINARY " -R " + dir).status, 0);
    ASSERT_EQ(run_command(kel_db + " load " + dir).status, 0);
    const Json doc = report_json(dir + "/kel.db");
    ASSERT_EQ(doc["runs"].items.size(), 1u);
    const Json& r = doc["runs"][0];
    EXPECT_EQ(r["trace_sets"].items.size(), 2u);  // the demo and its child
    EXPECT_GT(r["leaked_bytes"].n, 0);            // the demo leaks on purpose
    EXPECT_FALSE(r["statements"].items.empty());
    expect_matches(r, count_csv(dir, "demo"));
}

TEST(Report, BadInputGivesOneLineAndStatusOne) {
    TempDir top;
    std::filesystem::create_directories(top / "empty");
    write_file(top / "other/notes.txt", "not a run\n");
    write_file(top / "text.db", "plain text, not a database\n");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open((top / "foreign.db").c_str(), &db), SQLITE_OK);
        sqlite3_exec(db, "CREATE TABLE runs (x INTEGER); CREATE TABLE memory (y TEXT)", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    {
        // The schema of a kel database but no run in it.
        std::filesystem::create_directories(top / "norun");
        auto db = kel::db::open_sqlite(top / "norun/kel.db");
        kel::db::create_schema(*db);
    }
    ASSERT_EQ(write_trace(top.path(), "sc", Form::binary, scenario), 0);
    ASSERT_EQ(run_command(KEL_BINARY " -R " + (top / "sc")).status, 0);
    ASSERT_EQ(run_command(kel_db + " load " + (top / "sc")).status, 0);
    const struct {
        std::string args, says;
    } cases[] = {
        {top / "empty", "no kel run here"},
        {top / "other", "no kel run here"},
        {top / "missing", "no such directory or database file"},
        {top / "text.db", "not a database"},
        {top / "foreign.db", "not a kel database"},
        {top / "norun", "holds no run"},
        {top / "sc --run nosuch", "no run nosuch (runs: sc)"},
        {top / "sc --top 0", "--top needs a number"},
        // A loaded run keeps the description it was loaded with.
        {top / "sc -T other", "-T describes a run replayed from its trace sets"},
        {top / "sc --json --text", "--text and --json exclude each other"},
    };
    for (const auto& c : cases) {
        const auto res = run_command(kel_db + " report " + c.args);
        EXPECT_EQ(res.status, 1) << c.args;
        EXPECT_EQ(res.out, "") << c.args;
        EXPECT_EQ(std::count(res.err.begin(), res.err.end(), '\n'), 1) << c.args << ": " << res.err;
        EXPECT_NE(res.err.find(c.says), std::string::npos) << c.args << ": " << res.err;
    }
}

TEST(ReportText, SizesAndLines) {
    const struct {
        std::int64_t bytes;
        const char* text;
    } sizes[] = {{0, "0 B"},           {1023, "1023 B"},           {1024, "1.0 KiB"},
                 {1536, "1.5 KiB"},    {5 * 1048576, "5.0 MiB"}, {3LL << 30, "3.0 GiB"},
                 {-2048, "-2.0 KiB"}};
    for (const auto& s : sizes) EXPECT_EQ(kel::db::human_bytes(s.bytes), s.text) << s.bytes;

    EXPECT_EQ(kel::db::one_line("select *\nfrom t", 40), "select * from t");
    EXPECT_EQ(kel::db::one_line("abcdefghij", 8), "abcde...");
    EXPECT_EQ(kel::db::one_line("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4), "\xC3\xA9...");  // never half a character
    EXPECT_EQ(kel::db::json_string("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\n\\u0001\"");
    // Control characters: an escape is one character wide and is never cut in two.
    EXPECT_EQ(kel::db::one_line("a\x1b[2J\x07\x7f", 40), "a\\x1b[2J\\x07\\x7f");
    EXPECT_EQ(kel::db::one_line("ab\x1b\x1b\x1b\x1b" "cd", 6), "ab\\x1b...");
    EXPECT_EQ(kel::db::one_line("x\xC2\x9B" "1m", 40), "x\\u009b1m");  // C1 CSI
    EXPECT_EQ(kel::db::json_string("\x1b\x7f\xC2\x85\xC2\xA0"), "\"\\u001b\\u007f\\u0085\xC2\xA0\"");
    EXPECT_EQ(kel::db::html_escape("<\x1b>"), "&lt;\\x1b&gt;");
    // Long texts: cut to the stated limit, the last three characters "...".
    const std::string cut = kel::db::cut_text(std::string(100000, 'x'));
    EXPECT_EQ(cut.size(), kel::db::kTextLimit);
    EXPECT_EQ(cut.substr(cut.size() - 4), "x...");
    EXPECT_EQ(kel::db::cut_text(std::string(kel::db::kTextLimit, 'y')), std::string(kel::db::kTextLimit, 'y'));
    EXPECT_EQ(kel::db::cut_text("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9", 4), "\xC3\xA9...");
    EXPECT_EQ(kel::db::utf8("ok\xFF\xC3"), "ok\xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_EQ(kel::db::html_escape("<a href='x'>&</a>"), "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;");
}

}  // namespace
}  // namespace kel::test
