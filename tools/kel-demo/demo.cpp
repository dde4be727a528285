// kel-demo: an order-processing workload on SQLite whose memory comes from the allocator, with
// the records a 4GL run time would emit around it (processes, objects, calls, symbols, one query
// pair per SQL operation). Started with tracing on (KEL_TRACE), it leaves a run directory with
// two trace sets: its own and that of a child process it starts with the same run id.
//
//   kel-demo [--orders N] [--totals FILE] [--child] [--system-malloc]
//
// --system-malloc leaves SQLite on the C library's malloc, to time the allocator against it.
#include <sqlite3.h>
#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "alloc/kel_alloc.h"
#include "platform/platform.h"

namespace {

// Source locations: constant texts whose addresses the trace carries.
#define DEMO_LOC(what) ("kel-demo.cpp@" what)

// Colours: the kind of use of a connection's memory.
enum Colour { kGeneral = 0, kPrepare = 1, kStep = 2, kSchema = 3, kColours = 4 };
const char* colour_name(int colour, int* nr_colors) {
    static const char* const names[kColours] = {"general", "prepare", "step", "schema"};
    if (nr_colors) *nr_colors = kColours;
    return colour >= 0 && colour < kColours ? names[colour] : nullptr;
}

// Where SQLite's allocations go: the memory id of the connection in use and the kind of use.
struct Target {
    unsigned id = 1;  // group zero until a connection is opened
    int colour = kGeneral;
    const char* location = DEMO_LOC("sqlite3_malloc");
} target;

int sq_init(void*) { return SQLITE_OK; }
void sq_shutdown(void*) {}
int sq_roundup(int n) { return (n + 7) & ~7; }

// Requested bytes of every live allocation and the id it lives in, so the demo can say what each
// id holds at the end without asking the trace. Kept on the standard heap: it is not traced.
std::unordered_map<void*, std::pair<unsigned, long>> live;
std::unordered_map<unsigned, long> live_bytes;

void note_alloc(void* p, unsigned id, long n) {
    if (!p) return;
    live[p] = {id, n};
    live_bytes[id] += n;
}
void note_free(void* p) {
    const auto it = live.find(p);
    if (it == live.end()) return;
    live_bytes[it->second.first] -= it->second.second;
    live.erase(it);
}

void* sq_malloc(int n) {
    void* p = mal_allocater_c(target.colour, n, target.location, MAL_ID_GROUP | MAL_WITH_FREE,
                              target.id, nullptr);
    note_alloc(p, target.id, n);
    return p;
}
void sq_free(void* p) {
    note_free(p);
    mal_free_loc(p, DEMO_LOC("sqlite3_free"));
}
void* sq_realloc(void* p, int n) {
    const auto it = live.find(p);
    const unsigned id = it != live.end() ? it->second.first : 1;
    void* q = mal_realloc(p, n, DEMO_LOC("sqlite3_realloc"));
    if (q) {
        note_free(p);
        note_alloc(q, id, n);
    }
    return q;
}
int sq_size(void* p) { return p ? static_cast<int>(mal_usable_size(p)) : 0; }

void route_sqlite_memory() {
    static const sqlite3_mem_methods methods = {sq_malloc, sq_free,     sq_realloc, sq_size,
                                                sq_roundup, sq_init, sq_shutdown, nullptr};
    if (sqlite3_config(SQLITE_CONFIG_MALLOC, &methods) != SQLITE_OK ||
        sqlite3_initialize() != SQLITE_OK) {
        std::fprintf(stderr, "kel-demo: cannot route SQLite's memory\n");
        std::exit(1);
    }
}

int next_qid = 1;

// One SQL operation: entry with its type, exit linked to the prepared query.
struct Sql {
    sqlite3* db;
    unsigned object;
    int pid;

    void hshell_in(int funnr, const char* args) {
        kel_hshell_flow_in(object, 1, funnr, nullptr, args);
    }
    void hshell_out(int funnr) { kel_hshell_flow_out(object, 1, funnr, "done"); }

    sqlite3_stmt* prepare(const char* text, int& qid) {
        qid = next_qid++;
        target.colour = kPrepare;
        target.location = DEMO_LOC("sqlite3_prepare");
        hshell_in(0, text);
        kel_query_in(qid, 'p', text);
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, text, -1, &st, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "kel-demo: %s: %s\n", text, sqlite3_errmsg(db));
            std::exit(1);
        }
        kel_query_out(qid, 0);
        hshell_out(0);
        return st;
    }

    // Runs a prepared statement to its end: "e" for the execution, "f" for every row fetched.
    int run(sqlite3_stmt* st, int qid, const char* text) {
        target.colour = kStep;
        target.location = DEMO_LOC("sqlite3_step");
        hshell_in(1, text);
        kel_query_in(qid, 'e', text);
        int rows = 0;
        int rc = sqlite3_step(st);
        kel_query_out(qid, qid);
        while (rc == SQLITE_ROW) {
            ++rows;
            kel_query_in(qid, 'f', text);
            rc = sqlite3_step(st);
            kel_query_out(qid, qid);
        }
        if (rc != SQLITE_DONE) {
            std::fprintf(stderr, "kel-demo: %s: %s\n", text, sqlite3_errmsg(db));
            std::exit(1);
        }
        sqlite3_reset(st);
        hshell_out(1);
        return rows;
    }

    void finalize(sqlite3_stmt* st, int qid, const char* text) {
        target.colour = kGeneral;
        target.location = DEMO_LOC("sqlite3_finalize");
        kel_query_in(qid, 'c', text);
        sqlite3_finalize(st);
        kel_query_out(qid, qid);
    }

    int once(const char* text) {
        int qid = 0;
        sqlite3_stmt* st = prepare(text, qid);
        const int rows = run(st, qid, text);
        finalize(st, qid, text);
        return rows;
    }
};

// Object and function numbers of the demo's 4GL program.
enum Fn { kTop = 0, kMain = 1, kLoad = 2, kReport = 3 };

struct Session {
    int pid;
    unsigned memory_id = 0;
    sqlite3* db = nullptr;
};

void call(unsigned object, int from, int to) { kel_flow_in(object, from, object, to); }
void leave() { kel_flow_out(); }

void declare_symbols(std::uintptr_t base, int step) {
    const auto sym = reinterpret_cast<void*>(base + static_cast<std::uintptr_t>(step) * 16);
    kel_symbol_new_sym(sym, step, 1);         // a local
    kel_symbol_alloc(sym, 2, 8, "total");     // double total
    kel_symbol_dims(sym, 1, 10, 0, 0, 0);     // total[10]
    kel_symbol_dd_name(sym, "amount");
}

void run_session(Session& s, unsigned object, int orders) {
    kel_process_start(s.pid, 1, "orders_session");
    char desc[64];
    std::snprintf(desc, sizeof desc, "proc:%d:orders_session", s.pid);
    s.memory_id = mem_alloc_id(desc, 16384, colour_name);
    // A per-session log buffer that is never given back: the leak the analysis should show.
    const long log_size = 4096 + s.pid;
    note_alloc(mem_alloc(log_size, s.memory_id, kGeneral, DEMO_LOC("session log")), s.memory_id,
               log_size);
    kel_schedule(0, s.pid);
    kel_object_link(s.pid, object);
    kel_process_special_load(static_cast<unsigned>(s.pid), -1, "on_error");
    call(object, kTop, kMain);
    declare_symbols(0x7000, s.pid);

    target.id = s.memory_id;
    target.colour = kSchema;
    target.location = DEMO_LOC("sqlite3_open");
    if (sqlite3_open(":memory:", &s.db) != SQLITE_OK) {
        std::fprintf(stderr, "kel-demo: cannot open a database\n");
        std::exit(1);
    }
    Sql sql{s.db, object, s.pid};
    kel_marker("session %d: schema", s.pid);
    sql.once("CREATE TABLE customer (id INTEGER PRIMARY KEY, name TEXT)");
    sql.once("CREATE TABLE orders (id INTEGER PRIMARY KEY, customer INTEGER, amount REAL, note TEXT)");

    call(object, kMain, kLoad);
    kel_marker("session %d: load %d orders", s.pid, orders);
    int qid = 0;
    const char* insert = "INSERT INTO orders (customer, amount, note) VALUES (?, ?, ?)";
    sqlite3_stmt* st = sql.prepare(insert, qid);
    sql.once("BEGIN");
    std::string note;
    for (int i = 0; i < orders; ++i) {
        note.assign(static_cast<std::size_t>(8 + i % 200), static_cast<char>('a' + i % 26));
        sqlite3_bind_int(st, 1, i % 97);
        sqlite3_bind_double(st, 2, (i % 1000) * 1.25);
        sqlite3_bind_text(st, 3, note.c_str(), -1, SQLITE_TRANSIENT);
        sql.run(st, qid, insert);
    }
    sql.once("COMMIT");
    sql.finalize(st, qid, insert);
    leave();

    call(object, kMain, kReport);
    kel_marker("session %d: report", s.pid);
    sql.once("CREATE INDEX orders_customer ON orders (customer)");
    sql.once("SELECT customer, count(*), sum(amount) FROM orders GROUP BY customer");
    sql.once("DELETE FROM orders WHERE amount < 100");
    leave();

    sqlite3_close(s.db);
    leave();
    kel_process_end(s.pid);
}

bool system_malloc = false;

int run(int orders, bool child, const char* totals_path) {
    // The first allocation starts the recorder; the ids follow.
    const unsigned object = mem_alloc_id(child ? "oic:report.4gl:child" : "oic:orders.4gl:main",
                                         4096, nullptr);
    kel_object_load(object);
    kel_object_function_load(object, kMain, "main");
    kel_object_function_load(object, kLoad, "load_orders");
    kel_object_function_load(object, kReport, "report");
    kel_object_global_load(object, 0, "db_prepare");
    kel_object_global_load(object, 1, "db_execute");
    if (!system_malloc) route_sqlite_memory();

    std::vector<Session> sessions;
    const int count = child ? 1 : 2;
    for (int i = 0; i < count; ++i) sessions.push_back({(child ? 100 : 1) + i});
    for (auto& s : sessions) run_session(s, object, child ? orders / 4 : orders);

    sqlite3_shutdown();
    target.id = 1;
    kel_marker_text("end of workload");
    // What each session's id still holds, for checking the analysis against: the requested bytes
    // of its live allocations and the allocator's own figure for the id's blocks.
    if (FILE* totals = totals_path ? std::fopen(totals_path, "a") : nullptr) {
        for (const auto& s : sessions)
            std::fprintf(totals, "%d %u %ld %lld\n", static_cast<int>(getpid()), s.memory_id,
                         live_bytes[s.memory_id], malloc_totals(s.memory_id));
        std::fclose(totals);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    int orders = 2000;
    bool child = false;
    const char* totals = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--orders") && i + 1 < argc) orders = std::atoi(argv[++i]);
        else if (!std::strcmp(argv[i], "--totals") && i + 1 < argc) totals = argv[++i];
        else if (!std::strcmp(argv[i], "--child")) child = true;
        else if (!std::strcmp(argv[i], "--system-malloc")) system_malloc = true;
        else {
            std::fprintf(stderr, "usage: kel-demo [--orders N] [--totals FILE] [--child] "
                                 "[--system-malloc]\n");
            return 1;
        }
    }
    if (!child) {
        // The child inherits the run id the recorder exports at its start, so the recorder must
        // have started: the first allocation starts it.
        void* first = mem_alloc(16, 1, 0, DEMO_LOC("main"));
        mem_free(first, DEMO_LOC("main"));
#ifdef _WIN32
        // No fork: the child is started as a program of its own, once this process is done.
        const int rc = run(orders, false, totals);
        std::vector<std::string> args = {kel::platform::executable_dir() + "\\kel-demo.exe",
                                         "--child", "--orders", std::to_string(orders)};
        if (system_malloc) args.push_back("--system-malloc");
        if (totals) args.insert(args.end(), {"--totals", totals});
        int status = 0, signal = 0;
        if (kel::platform::run_program(args, {}, {}, &status, &signal) != 0) status = 1;
        return rc != 0 ? rc : status;
#else
        const pid_t pid = ::fork();
        if (pid == 0) {
            std::vector<const char*> args = {argv[0], "--child", "--orders", nullptr, nullptr};
            const std::string n = std::to_string(orders);
            args[3] = n.c_str();
            if (system_malloc) args.insert(args.end() - 1, "--system-malloc");
            if (totals) args.insert(args.end() - 1, {"--totals", totals});
            ::execv("/proc/self/exe", const_cast<char* const*>(args.data()));
            std::_Exit(127);
        }
        const int rc = run(orders, false, totals);
        int status = 0;
        if (pid > 0) ::waitpid(pid, &status, 0);
        return rc != 0 ? rc : (WIFEXITED(status) ? WEXITSTATUS(status) : 1);
#endif
    }
    return run(orders, true, totals);
}
