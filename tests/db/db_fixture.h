// A small run with known figures, written by kelwrite and replayed by kel, for the database
// tests; and helpers to query a loaded database.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "db/engine.h"
#include "replay/trace_fixture.h"

namespace kel::test {

// Process 7 makes, in SQL operation 1 (prepare) and 2 (execute) of one statement, and after:
//   rec 1  a 0x1000 100/112 colour 0 main.c@10   freed at rec 5 (temporary)
//   rec 2  a 0x2000  30/48  colour 1 leak.c@20   never freed
//   rec 3  n 0x3000  50/56  colour 0 main.c@10
//   rec 4  a 0x4000  60/64  colour 0 leak.c@20   grown in place at rec 6 to 80/96, never freed
//   rec 7  a 0x5000  10/16  colour 0 main.c@10   freed at rec 8 (temporary)
//   rec 9  a 0x6000   8/16  id 9     main.c@10   released by the free id of id 9 at rec 10
// Live at the end: 110/144 in two allocations; peak 190/224 at rec 4.
inline const char* const kFixtureScenario =
    "hashloc main.c@10\n"
    "hashloc leak.c@20\n"
    "reserve 5 4096 2 @main.c@10 heap\n"
    "c 0 red\n"
    "c 1 blue\n"
    "P 7 0 worker\n"
    "s 0 7\n"
    "Q 0 112 select 'a;b', \"it''s\" from t -- drop table memory;\\nwhere x = 1\n"
    "a 5 0 0x1000 (nil) 100 112 @main.c@10\n"
    "a 5 1 0x2000 (nil) 30 48 @leak.c@20\n"
    "q 7 0\n"
    "Q 7 98\n"
    "n 5 0 0x3000 50 56 @main.c@10\n"
    "a 5 0 0x4000 (nil) 60 64 @leak.c@20\n"
    "q 7 0\n"
    "f 5 0 0x1000 @main.c@10\n"
    "r 5 0 0x4000 (nil) 80 96 @leak.c@20\n"
    "a 5 0 0x5000 (nil) 10 16 @main.c@10\n"
    "f 5 0 0x5000 @main.c@10\n"
    "reserve 9 0 1 @main.c@10 tmp\n"
    "a 9 0 0x6000 (nil) 8 16 @main.c@10\n"
    "F 9 (nil) 16 0\n";

inline const char* const kFixtureStatement =
    "select 'a;b', \"it''s\" from t -- drop table memory;\nwhere x = 1";

// Writes the scenario as run `runid` under parent and replays it with kel and kel_args.
// Returns the run directory, empty on failure.
inline std::string make_run(const std::string& parent, const std::string& runid,
                            const std::string& kel_args = "",
                            const char* scenario = kFixtureScenario) {
    if (write_trace(parent, runid, Form::binary, scenario, "KEL_NOPID=1") != 0) return {};
    const std::string dir = parent + "/" + runid;
    const auto r = run_command(std::string(KEL_BINARY) + " " + kel_args + " -R " + dir);
    return r.status == 0 ? dir : std::string();
}

// The fixture's run with parts larger than the loader's read pieces: its memory rows repeated
// to some MiB, a statement of `statement_bytes` with a line break every 1000 bytes.
inline std::string make_big_run(const std::string& parent, const std::string& runid,
                                std::size_t statement_bytes = std::size_t{3} << 20) {
    const std::string dir = make_run(parent, runid);
    if (dir.empty()) return {};
    const std::string memory = dir + "/kel." + runid + ".memory.1.csv";
    const std::string rows = read_file(memory);
    std::string more;
    while (more.size() < (std::size_t{5} << 20)) more += rows;
    write_file(memory, more);
    std::string text;
    while (text.size() < statement_bytes) text += std::string(999, 's') + "\n";
    const std::string queries = dir + "/kel." + runid + ".queries.1.csv";
    std::string q = read_file(queries);
    const std::size_t end = q.find("<<>>");
    if (end == std::string::npos) return {};
    q.insert(end, text);
    write_file(queries, q);
    return dir;
}

// Rows of a query, each row's values joined by '|'.
inline std::vector<std::string> flat(db::Database& db, const std::string& sql) {
    std::vector<std::string> out;
    for (const auto& row : db.query(sql).rows) {
        std::string s;
        for (std::size_t i = 0; i < row.size(); ++i) s += (i ? "|" : "") + row[i];
        out.push_back(s);
    }
    return out;
}

}  // namespace kel::test
