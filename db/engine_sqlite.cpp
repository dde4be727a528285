#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "db/engine.h"
#include "output/progress.h"
#include "platform/platform.h"

namespace kel::db {
namespace {

// Set on a connection's writer thread. The progress line is the state of the thread that drives
// the load: the writer's callbacks leave it alone.
thread_local bool on_writer = false;

class Sqlite final : public Database {
public:
    Sqlite(const std::string& path, bool read_only) {
        // One thread at a time on a connection (the writer only while the caller waits for it or
        // does not use the connection): no locking inside the library (it costs a tenth of a load).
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
        sqlite3_busy_handler(db_, &Sqlite::wait, this);
        // A long statement (an index, a commit) keeps the progress line's clock going.
        if (progress_active)
            sqlite3_progress_handler(
                db_, 100000,
                [](void*) {
                    if (!on_writer) progress_tick();
                    return 0;
                },
                nullptr);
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
        if (writer_.joinable()) {
            {
                const std::lock_guard<std::mutex> lock(mutex_);
                stop_ = true;
            }
            work_.notify_one();
            writer_.join();
        }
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
    // opens the table and finds its end again. The INSERTs run on the writer thread while the
    // caller makes the next rows. A batch holds rows of one table and the writer takes them in
    // the order they were handed, so every table gets its rows, and their rowids, in the order
    // they came.
    void add_row(const Table& table, std::span<const Value> values) override {
        if (failed_.load(std::memory_order_acquire)) drain();
        Batch& b = batch_for(table);
        if (values.size() != b.columns)
            throw DbError("SQLite: a row of " + table.category + " with " + std::to_string(values.size()) +
                          " values, " + std::to_string(b.columns) + " expected");
        Rows& r = b.rows;
        for (const Value& v : values) {
            if (v.integer) {
                r.cells.push_back({true, v.number, 0, 0});
            } else {
                r.cells.push_back({false, 0, r.texts.size(), v.text.size()});
                r.texts.append(v.text);
            }
        }
        if (r.cells.size() == b.columns * b.rows_per_insert) hand_over(b);
    }

    // The writer's batches first, then the rest of each table's rows here, row by row.
    void flush_rows() override {
        drain();
        for (Batch& b : batches_)
            if (!b.rows.cells.empty()) send(b);
    }
    void discard_rows() noexcept override {
        for (Batch& b : batches_) b.rows.clear();
        if (!writer_.joinable()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        dropping_ = true;
        if (writer_idle_) work_.notify_one();
        done_.wait(lock, [&] { return queued_ == 0; });
        dropping_ = false;
        error_.clear();
        failed_ = false;
    }

private:
    // Another load can hold the database for minutes: wait for it rather than fail, with short
    // sleeps at first so that a brief lock costs little. On the writer thread it only sleeps;
    // the caller's thread shows the wait when it waits for the writer in turn.
    static int wait(void* self, int count) {
        if (on_writer) {
            static_cast<Sqlite*>(self)->writer_waits_ = true;
        } else {
            if (count == 0) progress_activity(kWaitText);
            progress_tick();
        }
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
    struct Rows {
        std::vector<Cell> cells;
        std::string texts;
        void clear() {
            cells.clear();
            texts.clear();
        }
    };
    struct Batch {
        sqlite3_stmt* one = nullptr;   // INSERT of a row
        sqlite3_stmt* many = nullptr;  // INSERT of rows_per_insert rows
        std::size_t columns = 0, rows_per_insert = 0;
        Rows rows;
    };
    // A full batch on its way through the writer; its buffers go back to a table's batch.
    struct Job {
        sqlite3_stmt* many = nullptr;
        std::size_t columns = 0, rows_per_insert = 0;
        Rows rows;
    };

    Batch& batch_for(const Table& table) {
        const std::size_t t = table_slot(table);
        if (t >= table_slots()) throw DbError("SQLite: rows of a table outside the schema");
        if (batches_.size() != table_slots()) batches_.resize(table_slots());
        Batch& b = batches_[t];
        if (b.one) return b;
        drain();  // the statements are prepared on the connection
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
        b.rows.cells.reserve(b.columns * b.rows_per_insert);
        return b;
    }

    // Steps st over the rows, per_step rows a step; SQLITE_DONE or the code of the step that
    // failed.
    static int insert(sqlite3_stmt* st, std::size_t per_step, std::size_t columns, const Rows& r) {
        const std::size_t rows = r.cells.size() / columns;
        int rc = SQLITE_DONE;
        for (std::size_t first = 0; first < rows && rc == SQLITE_DONE; first += per_step) {
            const Cell* c = r.cells.data() + first * columns;
            const int n = static_cast<int>(per_step * columns);
            for (int i = 0; i < n; ++i, ++c) {
                if (c->integer)
                    sqlite3_bind_int64(st, i + 1, c->number);
                else
                    sqlite3_bind_text(st, i + 1, r.texts.data() + c->at, static_cast<int>(c->size),
                                      SQLITE_STATIC);
            }
            rc = sqlite3_step(st);
            sqlite3_reset(st);
        }
        return rc;
    }

    // Inserts a partial batch row by row, on the caller's thread (the writer has drained).
    void send(Batch& b) {
        const int rc = insert(b.one, 1, b.columns, b.rows);
        b.rows.clear();
        if (rc != SQLITE_DONE) fail();
    }

    // Queues a full batch for the writer and gives the batch the recycled buffers of a job done.
    void hand_over(Batch& b) {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!writer_.joinable()) {
            try {
                writer_ = std::thread([this] { write(); });
            } catch (const std::system_error& e) {
                b.rows.clear();
                throw DbError(std::string("SQLite: cannot start the thread that inserts rows: ") + e.what());
            }
        }
        wait_for_writer(lock, [&] { return queued_ < kInFlight; });
        if (failed_) {
            b.rows.clear();
            raise();
        }
        Job& job = queue_[(head_ + queued_) % kInFlight];
        job.many = b.many;
        job.columns = b.columns;
        job.rows_per_insert = b.rows_per_insert;
        std::swap(job.rows, b.rows);
        ++queued_;
        // An idle writer is woken for a few batches at once, not for each.
        const bool wake = writer_idle_ && queued_ >= kWakeAt;
        lock.unlock();
        if (wake) work_.notify_one();
        b.rows.cells.reserve(b.columns * b.rows_per_insert);
    }

    // Waits until the writer has inserted every queued batch, then raises its failure if it had
    // one: after this the connection is the caller's alone.
    void drain() {
        if (!writer_.joinable()) return;
        std::unique_lock<std::mutex> lock(mutex_);
        wait_for_writer(lock, [&] { return queued_ == 0; });
        if (failed_) raise();
    }

    // The caller's thread waits for the writer; while the writer waits for another connection's
    // lock, the progress line says so, as it does when the caller waits itself.
    template <class Ready>
    void wait_for_writer(std::unique_lock<std::mutex>& lock, Ready ready) {
        bool told = false;
        if (!ready() && writer_idle_) work_.notify_one();
        while (!ready()) {
            if (done_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout &&
                writer_waits_) {
                if (!told) progress_activity(kWaitText);
                told = true;
                progress_tick();
            }
        }
    }

    // The writer's failure, once, as the DbError its statement would have thrown here.
    [[noreturn]] void raise() {
        std::string msg = std::move(error_);
        error_.clear();
        failed_ = false;
        throw DbError(msg);
    }

    // The writer thread: inserts queued batches in the order they came. After a failure, or
    // while the caller discards, the batches queued are dropped unsent. On close it inserts
    // what is queued, as the caller's thread would have, and ends.
    void write() noexcept {
        on_writer = true;
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            writer_idle_ = true;
            work_.wait(lock, [&] { return queued_ > 0 || stop_; });
            writer_idle_ = false;
            if (queued_ == 0) return;
            Job& job = queue_[head_];
            const bool skip = dropping_ || failed_;
            lock.unlock();
            const int rc = skip ? SQLITE_DONE : insert(job.many, job.rows_per_insert, job.columns, job.rows);
            const char* msg = rc == SQLITE_DONE ? nullptr : sqlite3_errmsg(db_);
            writer_waits_ = false;
            job.rows.clear();
            lock.lock();
            if (msg && !dropping_) {
                error_ = std::string("SQLite: ") + msg;
                failed_ = true;
            }
            head_ = (head_ + 1) % kInFlight;
            --queued_;
            done_.notify_one();
        }
    }

    sqlite3_stmt* prepare(const std::string& sql) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size()), &st, nullptr) !=
            SQLITE_OK)
            fail();
        return st;
    }
    [[noreturn]] void fail() { throw DbError(std::string("SQLite: ") + sqlite3_errmsg(db_)); }

    static constexpr const char* kWaitText = "waiting for another load or query of the database to end";

    sqlite3* db_ = nullptr;
    static constexpr std::size_t kRowsPerInsert = 64;
    std::vector<Batch> batches_;  // by table, made on a table's first row

    // Full batches between the caller and the writer: a ring of kInFlight jobs, head_ the
    // oldest, queued_ of them waiting or being inserted. A few are enough to keep the writer
    // busy; memory stays within them and one batch per table.
    static constexpr std::size_t kInFlight = 8, kWakeAt = 4;
    std::array<Job, kInFlight> queue_;
    std::size_t head_ = 0, queued_ = 0;
    bool stop_ = false, dropping_ = false, writer_idle_ = false;
    std::string error_;  // the writer's failure, until raised on the caller's thread
    std::atomic<bool> failed_{false};
    std::atomic<bool> writer_waits_{false};  // for another connection's lock
    std::mutex mutex_;
    std::condition_variable work_, done_;
    std::thread writer_;  // started with the first full batch
};

}  // namespace

std::unique_ptr<Database> open_sqlite(const std::string& path, bool read_only) {
    return std::make_unique<Sqlite>(path, read_only);
}

}  // namespace kel::db
