// Both engines answer the same: the demo's run loaded into SQLite and into a private PostgreSQL
// cluster (started here in a temporary directory, stopped and removed at the end), every table
// and every analysis compared row by row.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "db/analyses.h"
#include "db/engine.h"
#include "db/load.h"
#include "rows/schema.h"
#include "db_fixture.h"
#include "stacks_fixture.h"

namespace kel::test {
namespace {

namespace fs = std::filesystem;

std::string find_server_bin() {
    std::vector<std::string> dirs;
    if (const char* path = std::getenv("PATH")) {
        std::string p = path;
        for (std::size_t at = 0; at <= p.size();) {
            const std::size_t end = std::min(p.find(':', at), p.size());
            dirs.push_back(p.substr(at, end - at));
            at = end + 1;
        }
    }
    std::error_code ec;
    if (fs::is_directory("/usr/lib/postgresql", ec))
        for (const auto& e : fs::directory_iterator("/usr/lib/postgresql", ec))
            dirs.push_back(e.path().string() + "/bin");
    for (const auto& d : dirs)
        if (!d.empty() && access((d + "/initdb").c_str(), X_OK) == 0 &&
            access((d + "/pg_ctl").c_str(), X_OK) == 0)
            return d;
    return "";
}

int free_port() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 54329;
    if (s >= 0 && bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (s >= 0) close(s);
    return port;
}

// initdb refuses to run as root: the server then runs as the postgres user the Debian package
// creates (nobody when there is none), in directories handed over to it.
class PrivateCluster {
public:
    explicit PrivateCluster(const std::string& bin) : bin_(bin), port_(free_port()) {
        fs::permissions(top_.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        data_ = top_ / "data";
        sock_ = top_ / "sock";
        fs::create_directory(data_);
        fs::create_directory(sock_);
        if (geteuid() == 0) {
            const passwd* pw = getpwnam("postgres");
            if (!pw) pw = getpwnam("nobody");
            if (!pw || chown(data_.c_str(), pw->pw_uid, pw->pw_gid) != 0 ||
                chown(sock_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
                error_ = "cannot hand the cluster directories to an unprivileged user";
                return;
            }
            as_ = std::string("runuser -u ") + pw->pw_name + " -- ";
        }
        const auto init = run("initdb -D " + data_ + " -A trust -U kel --locale=C -E UTF8 --no-sync");
        if (init.status != 0) {
            error_ = "initdb failed: " + init.out + init.err;
            return;
        }
        const auto start = run("pg_ctl -D " + data_ + " -l " + sock_ + "/server.log -w -t 60 -o \"-k " + sock_ +
                               " -p " + std::to_string(port_) +
                               " -c listen_addresses='' -c fsync=off\" start");
        if (start.status != 0) {
            error_ = "pg_ctl start failed: " + start.out + start.err + read_file(sock_ + "/server.log");
            return;
        }
        started_ = true;
    }
    ~PrivateCluster() {
        if (started_) run("pg_ctl -D " + data_ + " -m immediate -w stop");
    }
    PrivateCluster(const PrivateCluster&) = delete;
    PrivateCluster& operator=(const PrivateCluster&) = delete;

    const std::string& error() const { return error_; }
    std::string conninfo() const {
        return "host=" + sock_ + " port=" + std::to_string(port_) + " user=kel dbname=postgres";
    }

private:
    CommandResult run(const std::string& command) const {
        return run_command("cd / && " + as_ + bin_ + "/" + command);
    }

    TempDir top_;
    std::string bin_, data_, sock_, as_, error_;
    int port_;
    bool started_ = false;
};

std::vector<std::vector<std::string>> sorted_rows(db::Database& db, const std::string& sql,
                                                  std::vector<std::string>* columns = nullptr) {
    auto r = db.query(sql);
    if (columns) *columns = r.columns;
    std::sort(r.rows.begin(), r.rows.end());
    return r.rows;
}

TEST(Postgres, AnswersEveryAnalysisAsSqliteDoes) {
    const std::string bin = find_server_bin();
    if (bin.empty()) GTEST_SKIP() << "PostgreSQL server binaries (initdb, pg_ctl) not found: not tested";
    PrivateCluster cluster(bin);
    ASSERT_EQ(cluster.error(), "");

    TempDir top;
    const std::string runs = top / "runs";
    const auto demo = run_command("KEL_TRACE='1," + runs + ",,,demo' " KEL_DEMO " --orders 200");
    ASSERT_EQ(demo.status, 0) << demo.err;
    const std::string demo_dir = runs + "/demo";
    ASSERT_EQ(run_command(std::string(KEL_BINARY) + " -R " + demo_dir).status, 0);

    // The fixture with a statement that needs COPY's escapes: backslash, tab, line break.
    std::string scenario = kFixtureScenario;
    const std::string text = "select '\\\\d\\t' as \"x\\ny\"";
    const std::size_t q = scenario.find("Q 0 112 ");
    scenario.replace(q + 8, scenario.find('\n', q) - q - 8, text);
    // Markers in Latin-1, as the header declares, and in UTF-8, as programs mostly write.
    scenario += "marker caf\\xe9\nmarker na\\xc3\\xafve\n";
    const std::string fx = make_run(top.path(), "fx", "", scenario.c_str());
    ASSERT_FALSE(fx.empty());
    // Parts larger than a read piece and than a COPY batch, a row larger than both.
    const std::string big = make_big_run(top.path(), "big");
    ASSERT_FALSE(big.empty());
    // Locations that are call stacks: the view stack_frames splits them in both.
    const std::string stack_text = stack_scenario();
    const std::string st = make_run(top.path(), "st", "", stack_text.c_str());
    ASSERT_FALSE(st.empty());

    auto lite = db::open_sqlite(top / "kel.db");
    auto pg = db::open_postgres(cluster.conninfo());
    for (db::Database* d : {lite.get(), pg.get()}) {
        db::load_directory(*d, demo_dir, {});
        db::load_directory(*d, fx, {});
        db::load_directory(*d, big, {});
        db::load_directory(*d, st, {});
        db::load_directory(*d, demo_dir, {});  // a reload replaces
    }
    for (db::Database* d : {lite.get(), pg.get()})
        EXPECT_EQ(flat(*d, "SELECT COUNT(*) FROM stack_frames WHERE run_id = 'st'"), std::vector<std::string>{"112"});

    const std::vector<std::string> statement{"select '\\d\t' as \"x\ny\""};
    EXPECT_EQ(flat(*pg, "SELECT text FROM queries WHERE run_id = 'fx'"), statement);
    EXPECT_EQ(flat(*lite, "SELECT text FROM queries WHERE run_id = 'fx'"), statement);
    const std::vector<std::string> markers{"caf\xc3\xa9", "na\xc3\xafve"};
    const std::string marker_sql = "SELECT text FROM marker WHERE run_id = 'fx' AND name = 'Marker' ORDER BY line";
    EXPECT_EQ(flat(*pg, marker_sql), markers);
    EXPECT_EQ(flat(*lite, marker_sql), markers);

    for (const auto& t : db::tables()) {
        const std::string sql = "SELECT * FROM " + t.category;
        const auto a = sorted_rows(*lite, sql), b = sorted_rows(*pg, sql);
        EXPECT_EQ(a.size(), b.size()) << t.category;
        EXPECT_TRUE(a == b) << t.category << " differs between SQLite and PostgreSQL";
    }
    for (const auto& v : db::analyses()) {
        std::vector<std::string> lite_cols, pg_cols;
        const std::string sql = "SELECT * FROM " + v.name;
        const auto a = sorted_rows(*lite, sql, &lite_cols), b = sorted_rows(*pg, sql, &pg_cols);
        EXPECT_EQ(lite_cols, pg_cols) << v.name;
        EXPECT_FALSE(a.empty()) << v.name << " is empty: the comparison shows nothing";
        ASSERT_EQ(a.size(), b.size()) << v.name;
        for (std::size_t i = 0; i < a.size(); ++i) ASSERT_EQ(a[i], b[i]) << v.name << " row " << i;
    }

    // A load that stops rolls back on the server too, in the middle of a COPY.
    const std::string broken = top / "broken";
    fs::copy(fx, broken);
    std::string memory = read_file(broken + "/kel.fx.memory.1.csv");
    memory.replace(memory.rfind(";sbrk;"), 6, ";sbrk;x");
    write_file(broken + "/kel.fx.memory.1.csv", memory);
    fs::rename(broken, top / "fx2");
    const std::string before = flat(*pg, "SELECT count(*) FROM memory").at(0);
    EXPECT_THROW(db::load_directory(*pg, top / "fx2", {}), db::LoadError);
    EXPECT_EQ(flat(*pg, "SELECT count(*) FROM memory").at(0), before);
    EXPECT_EQ(flat(*pg, "SELECT count(*) FROM memory WHERE run_id = 'fx'"), std::vector<std::string>{"10"});
}

// Rows handed to the engine one by one, the tables interleaved as a replay writes them: each
// batch reaches its table, in both engines alike; a wrong row is refused, and a load that fails
// in the middle leaves nothing behind.
TEST(Postgres, RowsOfInterleavedTablesLandAsSqliteStoresThem) {
    const std::string bin = find_server_bin();
    if (bin.empty()) GTEST_SKIP() << "PostgreSQL server binaries (initdb, pg_ctl) not found: not tested";
    PrivateCluster cluster(bin);
    ASSERT_EQ(cluster.error(), "");
    TempDir top;
    auto lite = db::open_sqlite(top / "kel.db");
    auto pg = db::open_postgres(cluster.conninfo());
    const db::Table& color = *db::find_table("color");
    const db::Table& marker = *db::find_table("marker");
    // Cells by column kind; texts with what a COPY text form would have to escape.
    auto row_of = [](const db::Table& t, std::int64_t n, std::string& text, std::vector<db::Value>& out) {
        text = "r" + std::to_string(n) + "\t\\N\n" + std::string(static_cast<std::size_t>(n % 300), 'x');
        out.clear();
        for (const db::Column* c : t.stored())
            out.push_back(c->kind == db::Kind::text ? db::Value::of(out.empty() ? std::string_view("R") : std::string_view(text))
                                                    : db::Value::of(n * -1000003));
        out.push_back(db::Value::of(std::int64_t{1}));
        out.push_back(db::Value::of(n));
    };
    const std::int64_t rows = 20000;
    for (db::Database* d : {lite.get(), pg.get()}) {
        db::create_schema(*d);
        d->exec("BEGIN");
        std::string text;
        std::vector<db::Value> v;
        for (std::int64_t n = 1; n <= rows; ++n) {
            row_of(color, n, text, v);
            d->add_row(color, v);
            if (n % 3 == 0) {
                row_of(marker, n, text, v);
                d->add_row(marker, v);
            }
        }
        v.pop_back();
        EXPECT_THROW(d->add_row(color, v), db::DbError);
        d->exec("COMMIT");
    }
    for (const char* sql : {"SELECT * FROM color", "SELECT * FROM marker"}) {
        const auto a = sorted_rows(*lite, sql), b = sorted_rows(*pg, sql);
        EXPECT_EQ(a.size(), std::string(sql).find("color") != std::string::npos ? 20000u : 6666u);
        EXPECT_TRUE(a == b) << sql;
    }

    // A row the server refuses (not UTF-8) after whole batches went out: nothing of the load stays.
    pg->exec("BEGIN");
    std::string text;
    std::vector<db::Value> v;
    for (std::int64_t n = rows + 1; n <= 3 * rows; ++n) {
        row_of(color, n, text, v);
        pg->add_row(color, v);
    }
    text = "\xff";
    ASSERT_EQ(color.stored().back()->kind, db::Kind::text);
    v[color.stored().size() - 1] = db::Value::of(text);
    pg->add_row(color, v);
    EXPECT_THROW(pg->flush_rows(), db::DbError);
    pg->discard_rows();
    pg->exec("ROLLBACK");
    EXPECT_EQ(flat(*pg, "SELECT count(*) FROM color"), std::vector<std::string>{"20000"});
}

// kel-db load --pg straight from the demo's trace sets stores what the CSV route stores there.
TEST(Postgres, DirectLoadStoresWhatTheCsvRouteStores) {
    const std::string bin = find_server_bin();
    if (bin.empty()) GTEST_SKIP() << "PostgreSQL server binaries (initdb, pg_ctl) not found: not tested";
    PrivateCluster cluster(bin);
    ASSERT_EQ(cluster.error(), "");
    TempDir top;
    const std::string runs = top / "runs";
    ASSERT_EQ(run_command("KEL_TRACE='1," + runs + ",,,demo' " KEL_DEMO " --orders 60").status, 0);
    const std::string demo = runs + "/demo";
    ASSERT_EQ(run_command(std::string(KEL_BINARY) + " -R " + demo).status, 0);
    auto pg = db::open_postgres(cluster.conninfo());
    const auto every_table = [&] {
        std::vector<std::vector<std::vector<std::string>>> out;
        for (const auto& t : db::tables()) out.push_back(sorted_rows(*pg, "SELECT * FROM " + t.category));
        for (const auto& v : db::analyses()) out.push_back(sorted_rows(*pg, "SELECT * FROM " + v.name));
        return out;
    };
    // The run directory holds trace sets and kel's output: trace sets win unless --csv.
    const auto direct = run_command(std::string(KEL_DB_BINARY) + " load " + demo + " --pg '" +
                                    cluster.conninfo() + "' -T 'change this to a meaningful description'");
    ASSERT_EQ(direct.status, 0) << direct.err;
    EXPECT_NE(direct.out.find("from 2 trace sets"), std::string::npos) << direct.out;
    const auto from_traces = every_table();
    EXPECT_FALSE(from_traces.front().empty());
    const auto csv = run_command(std::string(KEL_DB_BINARY) + " load --csv " + demo + " --pg '" +
                                 cluster.conninfo() + "'");
    ASSERT_EQ(csv.status, 0) << csv.err;
    EXPECT_TRUE(every_table() == from_traces);
    // The CSV route reads its summaries from the views inside the load's transaction: without
    // statistics of the rows just loaded the planner takes the tables for a row or two and joins
    // them by nested loops, minutes on a run of some MB.
    for (const char* column : {"memory.tag", "memory.malid", "freemem.alloc_rec"}) {
        const std::string c = column;
        const auto dot = c.find('.');
        EXPECT_EQ(flat(*pg, "SELECT count(*) FROM pg_stats WHERE schemaname = current_schema() AND tablename = '" +
                                c.substr(0, dot) + "' AND attname = '" + c.substr(dot + 1) + "'"),
                  std::vector<std::string>{"1"})
            << column;
    }
}

// kel-db report --pg: the golden scenarios and the demo loaded into SQLite and into PostgreSQL
// give the same text, JSON and page, from the summaries and from the views alike; the views'
// SQL thus runs on both engines.
TEST(Postgres, ReportIsTheSameAsFromSqlite) {
    const std::string bin = find_server_bin();
    if (bin.empty()) GTEST_SKIP() << "PostgreSQL server binaries (initdb, pg_ctl) not found: not tested";
    PrivateCluster cluster(bin);
    ASSERT_EQ(cluster.error(), "");
    TempDir top;
    const std::string kel_db = KEL_DB_BINARY, pg = " --pg '" + cluster.conninfo() + "'";
    ASSERT_EQ(run_command("KEL_TRACE='1," + top.path() + ",,,demo' " KEL_DEMO " --orders 60").status, 0);
    std::vector<std::string> dirs{top / "demo"};
    for (const char* name : {"as", "be", "lb"}) {
        // Headers name their data files by the directory's name: copied under the same name.
        dirs.push_back(top / name);
        fs::create_directories(dirs.back());
        fs::copy(std::string(KEL_SOURCE_DIR) + "/tests/golden/input/" + name, dirs.back());
        fs::permissions(dirs.back(), fs::perms::owner_all, fs::perm_options::replace);
    }
    const std::string file = top / "all.db";
    for (const auto& d : dirs)
        for (const std::string& to : {" --db " + file, pg}) {
            const auto load = run_command(kel_db + " load " + d + to);
            ASSERT_EQ(load.status, 0) << d << to << ": " << load.err;
        }
    int compared = 0;
    for (const std::string form : {"", " --json", " --top 2", " --run demo --json --top 1"})
        for (const std::string source : {"", " --views"}) {
            SCOPED_TRACE(form + source);
            const auto a = run_command(kel_db + " report " + file + form + source);
            const auto b = run_command(kel_db + " report" + pg + form + source);
            ASSERT_EQ(a.status, 0) << a.err;
            ASSERT_EQ(b.status, 0) << b.err;
            EXPECT_NE(a.out.find("demo"), std::string::npos);
            EXPECT_EQ(a.out, b.out);
            ++compared;
        }
    for (const std::string source : {"", " --views"}) {
        const std::string lite_page = top / "lite.html", pg_page = top / "pg.html";
        ASSERT_EQ(run_command(kel_db + " report " + file + " --html " + lite_page + source).status, 0);
        const auto b = run_command(kel_db + " report" + pg + " --html " + pg_page + source);
        ASSERT_EQ(b.status, 0) << b.err;
        EXPECT_EQ(read_file(lite_page), read_file(pg_page)) << source;
    }
    EXPECT_EQ(compared, 8);

    // Errors as one line: no such run, no server.
    const auto missing = run_command(kel_db + " report" + pg + " --run nosuch");
    EXPECT_EQ(missing.status, 1);
    EXPECT_NE(missing.err.find("no run nosuch (runs: as, be, demo, lb)"), std::string::npos) << missing.err;
    const auto down = run_command(kel_db + " report --pg 'host=" + (top / "nosock") + " user=kel'");
    EXPECT_EQ(down.status, 1);
    EXPECT_NE(down.err.find("cannot connect to PostgreSQL"), std::string::npos) << down.err;
}

}  // namespace
}  // namespace kel::test
