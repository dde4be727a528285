// The analyses users come for, as views over the tables of schema.h. One SQL text per view,
// written so that SQLite and PostgreSQL answer it the same; the loader creates them and the
// report reads them by name. Sizes come in pairs: `size` (bytes requested) and `tot_size`
// (bytes booked by the allocator). Every view is per trace set (run_id, trace_pid) unless it
// says otherwise.
#pragma once

#include <string>
#include <vector>

namespace kel::db {

struct Analysis {
    std::string name;
    std::string description;
    std::string sql;  // the SELECT behind the view
};

// An allocation freed (by a free, not by a free id) at most this many memory records after it
// was made counts as temporary at its allocation site.
constexpr int temporary_records = 1000;

// In creation order: a view only uses views before it.
const std::vector<Analysis>& analyses();

// The rows of live_at_peak of one trace set whose peak record is already known, as
// "SELECT <cols> FROM memory m WHERE m.run_id = <run> AND m.trace_pid = <pid> AND ...", each of
// run, pid and peak_rec an SQL expression: the view's own conditions without its search for
// the peak of every trace set in the database.
std::string live_at_peak_of(const std::string& cols, const std::string& run, const std::string& pid,
                            const std::string& peak_rec);

// The views' section of docs/columns.md: names, what they answer, their SQL.
std::string analyses_markdown();

}  // namespace kel::db
