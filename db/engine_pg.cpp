#include <libpq-fe.h>

#include <charconv>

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
        exec("SET client_min_messages = warning");
    }
    ~Postgres() override { PQfinish(conn_); }

    Engine engine() const override { return Engine::postgres; }

    void exec(const std::string& sql) override { check(PQexec(conn_, sql.c_str()), PGRES_COMMAND_OK); }

    void exec(const std::string& sql, const std::vector<std::string>& params) override {
        std::vector<const char*> values;
        std::vector<int> lengths;
        for (const auto& p : params) {
            values.push_back(p.c_str());
            lengths.push_back(static_cast<int>(p.size()));
        }
        check(PQexecParams(conn_, sql.c_str(), static_cast<int>(params.size()), nullptr,
                           values.data(), lengths.data(), nullptr, 0),
              PGRES_COMMAND_OK);
    }

    ResultSet query(const std::string& sql) override {
        PGresult* res = PQexec(conn_, sql.c_str());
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

    void begin_rows(const Table& table) override {
        std::string cols;
        for (const Column* c : table.stored()) cols += c->name + ", ";
        check(PQexec(conn_, ("COPY " + table.category + " (" + cols + "part, line) FROM STDIN").c_str()),
              PGRES_COPY_IN);
        buf_.clear();
    }

    void add_row(const std::vector<Value>& values) override {
        bool first = true;
        for (const Value& v : values) {
            if (!first) buf_ += '\t';
            first = false;
            if (v.integer) {
                char digits[24];
                const auto r = std::to_chars(digits, digits + sizeof digits, v.number);
                buf_.append(digits, r.ptr);
            } else {
                escape(v.text);
            }
        }
        buf_ += '\n';
        if (buf_.size() >= (1u << 20)) flush();
    }

    void end_rows() override {
        flush();
        if (PQputCopyEnd(conn_, nullptr) != 1) throw DbError("PostgreSQL: " + trim(PQerrorMessage(conn_)));
        check(PQgetResult(conn_), PGRES_COMMAND_OK);
        while (PGresult* extra = PQgetResult(conn_)) PQclear(extra);
    }

    void abort_rows() override {
        buf_.clear();
        PQputCopyEnd(conn_, "load stopped");
        while (PGresult* res = PQgetResult(conn_)) PQclear(res);
    }

private:
    // COPY's text format: backslash, tab, line feed and carriage return are escaped.
    void escape(std::string_view text) {
        for (char c : text) {
            switch (c) {
            case '\\': buf_ += "\\\\"; break;
            case '\t': buf_ += "\\t"; break;
            case '\n': buf_ += "\\n"; break;
            case '\r': buf_ += "\\r"; break;
            default: buf_ += c;
            }
        }
    }

    void flush() {
        if (buf_.empty()) return;
        if (PQputCopyData(conn_, buf_.data(), static_cast<int>(buf_.size())) != 1)
            throw DbError("PostgreSQL: " + trim(PQerrorMessage(conn_)));
        buf_.clear();
    }

    void check(PGresult* res, ExecStatusType want) {
        const ExecStatusType got = PQresultStatus(res);
        if (got == want) {
            PQclear(res);
            return;
        }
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
    std::string buf_;
};

}  // namespace

std::unique_ptr<Database> open_postgres(const std::string& conninfo) {
    return std::make_unique<Postgres>(conninfo);
}

}  // namespace kel::db
