/*
 * Implements Database over libpq, sharing two pieces of state: per-table row buffers already
 * encoded in PostgreSQL's binary COPY format, and copying_, the table whose COPY is open. add_row
 * appends to its table's buffer and sends a full buffer through send, which opens a COPY for that
 * table after ending any other. The COPY stays open until another table's buffer is sent or
 * flush_rows ends it. Every statement method flushes first, so a statement never runs while a COPY
 * is open. each streams rows in single-row mode and drains every result before it returns or
 * throws.
 */
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <cstring>

#include "db/engine.h"

namespace kel::db {
namespace {

class Postgres final : public Database {
public:
    explicit Postgres(const std::string& conninfo) : conn_(PQconnectdb(conninfo.c_str())) {
        if (!conn_ || PQstatus(conn_) != CONNECTION_OK) {
            std::string msg = conn_ ? PQerrorMessage(conn_) : "out of memory";
            PQfinish(conn_);
            conn_ = nullptr;
            throw DbError("cannot connect to PostgreSQL: " + trim(msg));
        }
        // Notices below warning level are no longer sent to the client.
        exec("SET client_min_messages = warning");
    }
    ~Postgres() override { PQfinish(conn_); }

    Engine engine() const override { return Engine::postgres; }

    void exec(const std::string& sql) override {
        flush_rows();
        // check throws unless the statement completed as a command, so statements returning rows
        // go through query or each.
        check(PQexec(conn_, sql.c_str()), PGRES_COMMAND_OK);
    }

    void exec(const std::string& sql, const std::vector<std::string>& params) override {
        flush_rows();
        const Params p(params);
        check(PQexecParams(conn_, sql.c_str(), p.count(), nullptr, p.values.data(), p.lengths.data(), nullptr, 0),
              PGRES_COMMAND_OK);
    }

    ResultSet query(const std::string& sql) override {
        flush_rows();
        PGresult* res = PQexec(conn_, sql.c_str());
        // check is called only to raise the error; on success res stays alive for reading and is
        // cleared below.
        if (PQresultStatus(res) != PGRES_TUPLES_OK) check(res, PGRES_TUPLES_OK);
        ResultSet r;
        const int cols = PQnfields(res), rows = PQntuples(res);
        for (int c = 0; c < cols; ++c) r.columns.emplace_back(PQfname(res, c));
        for (int i = 0; i < rows; ++i) {
            auto& row = r.rows.emplace_back();
            for (int c = 0; c < cols; ++c)
                row.emplace_back(PQgetvalue(res, i, c), static_cast<std::size_t>(PQgetlength(res, i, c)));
        }
        PQclear(res);
        return r;
    }

    // Single-row mode: the server's rows arrive one by one, never as one result of them all.
    void each(const std::string& sql, const std::vector<std::string>& params,
              const std::function<void(const ResultRow&)>& row) override {
        flush_rows();
        const Params p(params);
        if (!PQsendQueryParams(conn_, sql.c_str(), p.count(), nullptr, p.values.data(), p.lengths.data(), nullptr, 0))
            throw DbError("PostgreSQL: " + trim(PQerrorMessage(conn_)));
        // Must follow the send directly, before the first PQgetResult, for rows to arrive singly.
        PQsetSingleRowMode(conn_);
        struct Cells final : ResultRow {
            PGresult* res = nullptr;
            std::string_view text(int c) const override {
                return {PQgetvalue(res, 0, c), static_cast<std::size_t>(PQgetlength(res, 0, c))};
            }
            std::int64_t integer(int c) const override {
                const std::string_view t = text(c);
                std::int64_t n = 0;
                // On an empty or non-numeric text from_chars leaves n untouched, which gives the
                // documented 0 for NULL and empty cells.
                std::from_chars(t.data(), t.data() + t.size(), n);
                return n;
            }
        } cells;
        std::string error;
        while (PGresult* res = PQgetResult(conn_)) {
            const ExecStatusType status = PQresultStatus(res);
            // Once a callback has thrown, later rows are cleared without reaching it and only the
            // first error is kept.
            if (status == PGRES_SINGLE_TUPLE && error.empty()) {
                cells.res = res;
                try {
                    row(cells);
                } catch (const std::exception& e) {
                    // The rest of the result still comes: drained before the connection is used again.
                    error = e.what();
                }
            } else if (status != PGRES_SINGLE_TUPLE && status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK &&
                       error.empty()) {
                error = "PostgreSQL: " + trim(PQresultErrorMessage(res));
            }
            PQclear(res);
        }
        // Raised only after PQgetResult returned null, so the connection is idle for the next
        // call.
        if (!error.empty()) throw DbError(error);
    }

    void add_row(const Table& table, std::span<const Value> values) override {
        const std::size_t t = table_index(table);
        Batch& b = batches_[t];
        // Binary COPY: a 16-bit field count, then each field as a 32-bit length and its bytes.
        std::size_t need = 2;
        // need is an upper bound: part and line are counted as 8 bytes but written as 4. For an
        // integer, the text "abc", part and line: need = 2+12+7+12+12 = 45, written 2+12+7+8+8 =
        // 37.
        for (const Value& v : values) need += 4 + (v.integer ? 8 : v.text.size());
        // An empty buffer is never sent, so a single row larger than the limit still goes into it.
        if (b.size + need > kBatchBytes && b.size > 0) send(t);
        // The first row of a table finds capacity 0 and allocates kBatchBytes; afterwards only a
        // row longer than that grows it, and send has just emptied the buffer.
        if (need > b.capacity) b.grow(need);
        // The width is fixed by the table's first row: its stored columns plus part and line.
        if (b.columns == 0) b.columns = table.stored().size() + 2;
        if (values.size() != b.columns)
            throw DbError("PostgreSQL: a row of " + table.category + " with " +
                          std::to_string(values.size()) + " values, " + std::to_string(b.columns) +
                          " expected");
        char* out = b.data.get() + b.size;
        out = put16(out, static_cast<std::uint16_t>(values.size()));
        const std::size_t last = values.size() - 2;  // part and line are 32-bit columns
        for (std::size_t i = 0; i < values.size(); ++i) {
            const Value& v = values[i];
            if (!v.integer) {
                out = put32(out, static_cast<std::uint32_t>(v.text.size()));
                if (!v.text.empty()) std::memcpy(out, v.text.data(), v.text.size());
                out += v.text.size();
            } else if (i >= last) {
                // The range is checked before the 4-byte length and big-endian value of an int4
                // field.
                if (v.number < INT32_MIN || v.number > INT32_MAX)
                    throw DbError("PostgreSQL: part or line " + std::to_string(v.number) + " out of range");
                out = put32(out, 4);
                out = put32(out, static_cast<std::uint32_t>(v.number));
            } else {
                out = put32(out, 8);
                // An int8 field as two big-endian halves; the unsigned cast keeps a negative
                // number's bit pattern.
                out = put32(out, static_cast<std::uint32_t>(static_cast<std::uint64_t>(v.number) >> 32));
                out = put32(out, static_cast<std::uint32_t>(v.number));
            }
        }
        b.size = static_cast<std::size_t>(out - b.data.get());
    }

    void flush_rows() override {
        for (std::size_t t = 0; t < batches_.size(); ++t)
            if (batches_[t].size > 0) send(t);
        // Runs even when nothing was sent, so that a COPY left open by earlier sends is ended
        // before any statement.
        end_copy();
    }

    void discard_rows() noexcept override {
        for (Batch& b : batches_) b.size = 0;
        if (copying_ == kNone) return;
        copying_ = kNone;
        // Ending with an error message makes the server abort the COPY, so the rows already sent
        // are not stored; the results are then drained.
        PQputCopyEnd(conn_, "load stopped");
        while (PGresult* res = PQgetResult(conn_)) PQclear(res);
    }

private:
    static constexpr std::size_t kNone = SIZE_MAX;
    // Large enough that a COPY message costs nothing per row, small enough for one per table.
    static constexpr std::size_t kBatchBytes = std::size_t{1} << 20;

    struct Batch {
        std::unique_ptr<char[]> data;
        std::size_t size = 0, capacity = 0, columns = 0;
        void grow(std::size_t need) {
            // A grow for a 3 MiB row gives exactly 3 MiB; a smaller need still gets the full 1
            // MiB.
            const std::size_t cap = std::max(need, kBatchBytes);
            auto bigger = std::make_unique_for_overwrite<char[]>(cap);
            if (size > 0) std::memcpy(bigger.get(), data.get(), size);
            data = std::move(bigger);
            capacity = cap;
        }
    };

    // Text parameters as libpq takes them: pointers into `params`, which must outlive this.
    struct Params {
        std::vector<const char*> values;
        std::vector<int> lengths;
        explicit Params(const std::vector<std::string>& params) {
            values.reserve(params.size());
            lengths.reserve(params.size());
            for (const auto& p : params) {
                if (p.size() > static_cast<std::size_t>(INT_MAX))
                    throw DbError("PostgreSQL: a parameter of " + std::to_string(p.size()) + " bytes is too long");
                values.push_back(p.c_str());
                lengths.push_back(static_cast<int>(p.size()));
            }
        }
        int count() const { return static_cast<int>(values.size()); }
    };

    static char* put16(char* out, std::uint16_t v) {
        out[0] = static_cast<char>(v >> 8);
        out[1] = static_cast<char>(v);
        return out + 2;
    }
    static char* put32(char* out, std::uint32_t v) {
        out[0] = static_cast<char>(v >> 24);
        out[1] = static_cast<char>(v >> 16);
        out[2] = static_cast<char>(v >> 8);
        out[3] = static_cast<char>(v);
        return out + 4;
    }

    std::size_t table_index(const Table& table) {
        const std::size_t t = table_slot(table);
        if (t >= table_slots()) throw DbError("PostgreSQL: rows of a table outside the schema");
        // Sized lazily to the schema's slot count; a resize keeps the buffers already filled.
        if (batches_.size() != table_slots()) batches_.resize(table_slots());
        return t;
    }

    // Sends table t's batch within a COPY of that table, which stays open while the rows that
    // follow are the same table's.
    void send(std::size_t t) {
        Batch& b = batches_[t];
        // Each switch between tables ends one COPY and starts another, so interleaved rows of
        // several tables open several COPYs.
        if (copying_ != t) {
            end_copy();
            const Table& table = table_in_slot(t);
            std::string cols;
            for (const Column* c : table.stored()) cols += c->name + ", ";
            check(PQexec(conn_, ("COPY " + table.category + " (" + cols +
                                 "part, line) FROM STDIN (FORMAT binary)")
                                    .c_str()),
                  PGRES_COPY_IN);
            copying_ = t;
            // The 11-byte signature followed by the 32-bit flags and header-extension length, both
            // left zero by the array's zero fill: 19 bytes.
            static const char header[19] = {'P', 'G', 'C', 'O', 'P', 'Y', '\n', '\377', '\r', '\n', '\0'};
            put(header, sizeof header);
        }
        put(b.data.get(), b.size);
        b.size = 0;
        // A batch grown for one long row goes back to its usual size.
        if (b.capacity > kBatchBytes) {
            b.data.reset();
            b.capacity = 0;
        }
    }

    void end_copy() {
        if (copying_ == kNone) return;
        // A field count of -1 marks the end of binary COPY data.
        static const char trailer[2] = {'\377', '\377'};
        put(trailer, sizeof trailer);
        // Reset before the calls that may throw, so that a later discard_rows does not end the
        // COPY a second time.
        copying_ = kNone;
        if (PQputCopyEnd(conn_, nullptr) != 1) throw DbError("PostgreSQL: " + trim(PQerrorMessage(conn_)));
        check(PQgetResult(conn_), PGRES_COMMAND_OK);
        while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
    }

    void put(const char* data, std::size_t size) {
        // PQputCopyData takes an int: a grown batch goes in pieces.
        while (size > 0) {
            // Each piece is at most 2^30 bytes, well within int.
            const int n = static_cast<int>(std::min<std::size_t>(size, std::size_t{1} << 30));
            if (PQputCopyData(conn_, data, n) != 1) {
                const std::string msg = trim(PQerrorMessage(conn_));
                // Ends the COPY and drops every buffer, so the connection is usable for the
                // rollback.
                discard_rows();
                throw DbError("PostgreSQL: " + msg);
            }
            data += n;
            size -= static_cast<std::size_t>(n);
        }
    }

    void check(PGresult* res, ExecStatusType want) {
        const ExecStatusType got = PQresultStatus(res);
        if (got == want) {
            PQclear(res);
            return;
        }
        // A null result carries no message of its own, so the connection's message is used
        // instead.
        std::string msg = res ? PQresultErrorMessage(res) : PQerrorMessage(conn_);
        PQclear(res);
        // A failed COPY leaves further results to drain before the connection is usable.
        while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
        throw DbError("PostgreSQL: " + trim(msg));
    }

    static std::string trim(std::string s) {
        while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
        return s;
    }

    PGconn* conn_;
    std::vector<Batch> batches_;
    // kNone while no COPY is open.
    std::size_t copying_ = kNone;  // the table whose COPY is open
};

}  // namespace

// The constructor throws DbError when the connection fails.
std::unique_ptr<Database> open_postgres(const std::string& conninfo) {
    return std::make_unique<Postgres>(conninfo);
}

}  // namespace kel::db
