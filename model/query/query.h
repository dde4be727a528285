// SQL operations: the operation between its entry and exit records, and the table of prepared
// query texts by query id. Owned by the model, which pairs the records (see
// KelModel::query_in and query_out); the queries report reads the table afterwards.
//
// An exit record with no operation in progress still stores the last prepared text under its
// qid, but writes no row and sets no time; one before any prepared text stores nothing. The
// "b" and "c" times go to the query stored under the last prepared text's qid, which after a
// refused duplicate is the earlier text of that qid; when none is stored, no time is set.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "events/events.h"

namespace kel {

class KelModel;

// The context of the current process at an operation's entry, taken as a measured event takes
// it, so that the operation's row writes the same ten context columns as the memory rows.
class KelQueryContext : public KelMeasurement {
public:
    // It lives until the operation's exit record: the context texts are copied.
    explicit KelQueryContext(const KelSnapshot& now)
        : KelMeasurement('Q', nullptr), function_(now.hshell_function), args_(now.hshell_args) {
        snapshot = now;
        snapshot.hshell_function = function_;
        snapshot.hshell_args = args_;
    }

private:
    std::string function_, args_;
};

// One SQL operation from its entry record to its exit record. The model keeps one object and
// restarts it at every entry, so an operation costs no allocation.
class KelQueryCall {
public:
    void start(KelModel& r, char op_type, std::uint32_t op_number);
    // The "queryevents" row, after the exit record has set qid, linked qid and the end values.
    void write_row(KelModel& r) const;

    bool active = false;
    std::int32_t qid = 0, linked_qid = 0;
    char type = 0;
    std::uint64_t heap_row_start = 0, heap_row_end = 0;
    std::uint64_t records_start = 0, records_end = 0;
    std::optional<KelQueryContext> context;
    std::uint32_t number = 0;
};

// A prepared query text.
class KelQuery {
public:
    KelQuery(std::string text, std::int32_t pid, std::string prepared_at, KelModel& r)
        : query(std::move(text)),
          process_id(pid),
          prepare_time(std::move(prepared_at)),
          model(r) {}

    std::string query;
    std::int32_t qid = 0, linked_qid = 0;
    std::int32_t process_id;
    std::string prepare_time, b_time, c_time;
    KelModel& model;
};

class Query_db {
public:
    // Holds a new prepared query until an exit record stores it; a prepared query that was never
    // stored is dropped then. The result stays valid until the next call or the table's end.
    KelQuery* prepare(std::unique_ptr<KelQuery> q);
    // Stores the query prepare() holds under its qid (any other query is refused). A qid
    // already stored is reported (five lines on standard output) and the query stays unstored.
    bool add(KelQuery* q);
    // Null for a qid that was not stored.
    KelQuery* find(std::int32_t qid);
    // Gives every stored query without a "b" or "c" time the trace's end time.
    void complete_times(std::string_view end_time);
    const std::map<std::int32_t, std::unique_ptr<KelQuery>>& queries() const { return stored_; }

private:
    std::map<std::int32_t, std::unique_ptr<KelQuery>> stored_;
    std::unique_ptr<KelQuery> pending_;
};

}  // namespace kel
