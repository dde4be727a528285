#include <sqlite3.h>

#include <algorithm>

#include "db/engine.h"
#include "output/progress.h"
#include "platform/platform.h"

namespace kel::db {
namespace {

class Sqlite final : public Database {
public:
    Sqlite(const std::string& path, bool read_only) {
        // One thread per connection: no locking inside the library (it costs a tenth of a load).
        int flags = SQLITE_OPEN_NOMUTEX |
                    (read_only ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
        // Another user may have planted the name as a link to a file of ours: a database is
        // written only through a name that is no link there.
        if (!read_only && platform::in_dir_writable_by_others(path.c_str())) {
            if (platform::is_link_in_shared_dir(path.c_str()))
                throw DbError("SQLite database " + path +
                              " refused: it is a symbolic link in a directory others can write to");
            flags |= SQLITE_OPEN_NOFOLLOW;
        }
        if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) {
            std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
            sqlite3_close(db_);
            db_ = nullptr;
            throw DbError("cannot open SQLite database " + path + ": " + msg);
        }
        sqlite3_busy_handler(db_, &Sqlite::wait, nullptr);
        // A long statement (an index, a commit) keeps the progress line's clock going.
        if (progress_active)
            sqlite3_progress_handler(db_, 100000, [](void*) { progress_tick(); return 0; }, nullptr);
        try {
            // The first statements are where a file that is no database shows itself.
            exec("PRAGMA foreign_keys = OFF");
            exec("PRAGMA cache_size = -65536");
        } catch (...) {
            sqlite3_close(db_);
            db_ = nullptr;
            throw;
        }
    }
    ~Sqlite() override {
        for (Batch& b : batches_) {
            sqlite3_finalize(b.one);
            sqlite3_finalize(b.many);
        }
        sqlite3_close(db_);
    }

    Engine engine() const override { return Engine::sqlite; }

    void exec(const std::string& sql) override {
        flush_rows();
        char* err = nullptr;
        if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
            std::string msg = err ? err : sqlite3_errmsg(db_);
            sqlite3_free(err);
            throw DbError("SQLite: " + msg);
        }
    }

    void exec(const std::string& sql, const std::vector<std::string>& params) override {
        flush_rows();
        sqlite3_stmt* st = prepare(sql);
        for (std::size_t i = 0; i < params.size(); ++i)
            sqlite3_bind_text(st, static_cast<int>(i + 1), params[i].data(),
                              static_cast<int>(params[i].size()), SQLITE_STATIC);
        const int rc = sqlite3_step(st);
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE && rc != SQLITE_ROW) fail();
    }

    ResultSet query(const std::string& sql) override {
        flush_rows();
        sqlite3_stmt* st = prepare(sql);
        ResultSet r;
        const int n = sqlite3_column_count(st);
        for (int c = 0; c < n; ++c) r.columns.emplace_back(sqlite3_column_name(st, c));
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            auto& row = r.rows.emplace_back();
            for (int c = 0; c < n; ++c) {
                const auto* text = sqlite3_column_text(st, c);
                row.emplace_back(text ? reinterpret_cast<const char*>(text) : "",
                                 static_cast<std::size_t>(sqlite3_column_bytes(st, c)));
            }
        }
        sqlite3_finalize(st);
        if (rc != SQLITE_DONE) fail();
        return r;
    }

    void each(const std::string& sql, const std::vector<std::string>& params,
              const std::function<void(const ResultRow&)>& row) override {
        struct Cells final : ResultRow {
            sqlite3_stmt* st;
            std::string_view text(int c) const override {
                const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(st, c));
                return t ? std::string_view(t, static_cast<std::size_t>(sqlite3_column_bytes(st, c)))
                         : std::string_view();
            }
            std::int64_t integer(int c) const override { return sqlite3_column_int64(st, c); }
        } cells;
        flush_rows();
        cells.st = prepare(sql);
        const std::unique_ptr<sqlite3_stmt, int (*)(sqlite3_stmt*)> owner(cells.st, sqlite3_finalize);
        for (std::size_t i = 0; i < params.size(); ++i)
            sqlite3_bind_text(cells.st, static_cast<int>(i + 1), params[i].data(),
                              static_cast<int>(params[i].size()), SQLITE_STATIC);
        int rc;
        while ((rc = sqlite3_step(cells.st)) == SQLITE_ROW) row(cells);
        if (rc != SQLITE_DONE) fail();
    }

    // A row is copied into its table's batch; a full batch goes in through one INSERT of many
    // rows, whose cursor stays on the table's last page, instead of a statement per row that
    // opens the table and finds its end again. A batch holds rows of one table, so every table
    // gets its rows, and their rowids, in the order they came.
    void add_row(const Table& table, std::span<const Value> values) override {
        Batch& b = batch_for(table);
        if (values.size() != b.columns)
            throw DbError("SQLite: a row of " + table.category + " with " + std::to_string(values.size()) +
                          " values, " + std::to_string(b.columns) + " expected");
        for (const Value& v : values) {
            if (v.integer) {
                b.cells.push_back({true, v.number, 0, 0});
            } else {
                b.cells.push_back({false, 0, b.texts.size(), v.text.size()});
                b.texts.append(v.text);
            }
        }
        if (b.cells.size() == b.columns * b.rows_per_insert) send(b);
    }

    void flush_rows() override {
        for (Batch& b : batches_)
            if (!b.cells.empty()) send(b);
    }
    void discard_rows() noexcept override {
        for (Batch& b : batches_) {
            b.cells.clear();
            b.texts.clear();
        }
    }

private:
    // Another load can hold the database for minutes: wait for it rather than fail, with short
    // sleeps at first so that a brief lock costs little.
    static int wait(void*, int count) {
        if (count == 0) progress_activity("waiting for another load or query of the database to end");
        progress_tick();
        if (sqlite_wait_hook) sqlite_wait_hook();
        sqlite3_sleep(count < 10 ? 10 : 100);
        return 1;
    }

    // Rows of one table on their way in: their cells in order, texts in one buffer.
    struct Cell {
        bool integer;
        std::int64_t number;
        std::size_t at, size;  // of a text, in texts
    };
    struct Batch {
        sqlite3_stmt* one = nullptr;   // INSERT of a row
        sqlite3_stmt* many = nullptr;  // INSERT of rows_per_insert rows
        std::size_t columns = 0, rows_per_insert = 0;
        std::vector<Cell> cells;
        std::string texts;
    };

    Batch& batch_for(const Table& table) {
        const std::size_t t = table_slot(table);
        if (t >= table_slots()) throw DbError("SQLite: rows of a table outside the schema");
        if (batches_.size() != table_slots()) batches_.resize(table_slots());
        Batch& b = batches_[t];
        if (b.one) return b;
        std::string cols, marks = "(";
        for (const Column* c : table.stored()) {
            cols += c->name + ", ";
            marks += "?, ";
        }
        marks += "?, ?)";
        b.columns = table.stored().size() + 2;
        // As many rows as the statement's parameters allow, up to where a longer statement no
        // longer pays.
        const auto limit = static_cast<std::size_t>(sqlite3_limit(db_, SQLITE_LIMIT_VARIABLE_NUMBER, -1));
        b.rows_per_insert = std::max<std::size_t>(1, std::min<std::size_t>(kRowsPerInsert, limit / b.columns));
        const std::string insert = "INSERT INTO " + table.category + " (" + cols + "part, line) VALUES ";
        std::string values = marks;
        for (std::size_t r = 1; r < b.rows_per_insert; ++r) values += ", " + marks;
        b.one = prepare(insert + marks);
        b.many = prepare(insert + values);
        b.cells.reserve(b.columns * b.rows_per_insert);
        return b;
    }

    // Inserts the batch's rows: the full batch at once, a partial one row by row.
    void send(Batch& b) {
        const std::size_t rows = b.cells.size() / b.columns;
        sqlite3_stmt* st = rows == b.rows_per_insert ? b.many : b.one;
        const std::size_t per_step = st == b.many ? b.rows_per_insert : 1;
        int rc = SQLITE_DONE;
        for (std::size_t first = 0; first < rows && rc == SQLITE_DONE; first += per_step) {
            const Cell* c = b.cells.data() + first * b.columns;
            const int n = static_cast<int>(per_step * b.columns);
            for (int i = 0; i < n; ++i, ++c) {
                if (c->integer)
                    sqlite3_bind_int64(st, i + 1, c->number);
                else
                    sqlite3_bind_text(st, i + 1, b.texts.data() + c->at, static_cast<int>(c->size),
                                      SQLITE_STATIC);
            }
            rc = sqlite3_step(st);
            sqlite3_reset(st);
        }
        b.cells.clear();
        b.texts.clear();
        if (rc != SQLITE_DONE) fail();
    }

    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) !=
            SQLITE_OK)
            fail();
        return st;
    }
    [[noreturn]] void fail() { throw DbError(std::string("SQLite: ") + sqlite3_errmsg(db_)); }

    sqlite3* db_ = nullptr;
    static constexpr std::size_t kRowsPerInsert = 64;
    std::vector<Batch> batches_;  // by table, made on a table's first row
};

}  // namespace

std::unique_ptr<Database> open_sqlite(const std::string& path, bool read_only) {
    return std::make_unique<Sqlite>(path, read_only);
}

}  // namespace kel::db
