// kel-db on a terminal: load shows its line per CSV part and loads the same database as without
// a terminal; off the terminal, or with KEL_PROGRESS=0, load and report write exactly what they
// write without one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "db/engine.h"
#include "support/terminal.h"
#include "support/test_util.h"

namespace kel::test {
namespace {

const std::string kel_db = KEL_DB_BINARY;

// Every table of the database, schema and rows in the order they went in.
std::string dump(const std::string& file) {
    auto db = db::open_sqlite(file, true);
    std::string out;
    const auto tables = db->query("SELECT name, sql FROM sqlite_master ORDER BY type, name");
    for (const auto& t : tables.rows) {
        out += t[1] + "\n";
        if (t[1].rfind("CREATE TABLE", 0) != 0) continue;
        for (const auto& row : db->query("SELECT * FROM \"" + t[0] + "\" ORDER BY rowid").rows) {
            for (const auto& v : row) out += v + "|";
            out += "\n";
        }
    }
    return out;
}

class DbProgress : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        // Small CSV parts, so that the load (the CSV route) has many to count.
        const std::string cmd = "KEL_TRACE='1," + dir_->path() + ",,,big' " + KEL_DEMO +
                                " --orders 300 >/dev/null && " + KEL_BINARY + " -M 64K -R " +
                                dir_->path() + "/big >/dev/null 2>&1";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        run_ = dir_->path() + "/big";
        const auto plain = run_command(kel_db + " load --csv " + run_ + " --db " + (*dir_ / "plain.db"));
        ASSERT_EQ(plain.status, 0) << plain.err;
        plain_out_ = new std::string(plain.out);
        plain_dump_ = new std::string(dump(*dir_ / "plain.db"));
    }
    static void TearDownTestSuite() {
        delete plain_dump_;
        delete plain_out_;
        delete dir_;
    }

    static TempDir* dir_;
    static std::string run_;
    static std::string *plain_out_, *plain_dump_;
};

TempDir* DbProgress::dir_ = nullptr;
std::string DbProgress::run_;
std::string *DbProgress::plain_out_ = nullptr, *DbProgress::plain_dump_ = nullptr;

TEST_F(DbProgress, LoadOnATerminalShowsItsPartsAndLoadsTheSameDatabase) {
    TempDir io;
    const auto r = run_on_terminal({kel_db, "load", "--csv", run_, "--db", io / "kel.db"},
                                   {nullptr, nullptr, {{"KEL_PROGRESS", nullptr}, {"KEL_PROGRESS_FD", nullptr}}});
    ASSERT_EQ(r.status, 0) << r.terminal;
    // The fixture has dozens of parts; the first is drawn as it begins.
    const std::smatch first = [&] {
        std::smatch m;
        EXPECT_TRUE(std::regex_search(r.terminal, m, std::regex("\rkel-db: part 1 of ([0-9]+)    0%\x1b\\[K")))
            << r.terminal;
        return m;
    }();
    ASSERT_FALSE(first.empty());
    EXPECT_GE(std::stoi(first[1]), 10);
    EXPECT_EQ(without_progress(r.terminal), *plain_out_);
    EXPECT_EQ(dump(io / "kel.db"), *plain_dump_);

    // The report's text is the same with its line on the terminal; the line leaves nothing behind.
    const auto plain = run_command(kel_db + " report " + (io / "kel.db"));
    ASSERT_EQ(plain.status, 0) << plain.err;
    const std::string out = io / "report";
    const auto report = run_on_terminal({kel_db, "report", io / "kel.db"},
                                        {out.c_str(), nullptr, {{"KEL_PROGRESS", nullptr}, {"KEL_PROGRESS_FD", nullptr}}});
    ASSERT_EQ(report.status, 0) << report.terminal;
    EXPECT_EQ(read_file(out), plain.out);
    EXPECT_EQ(without_progress(report.terminal), "");
}

TEST_F(DbProgress, OffTheTerminalOrTurnedOffNothingChanges) {
    struct Case {
        const char* name;
        bool err_to_file;
        const char* progress;
    };
    for (const Case& c : {Case{"standard error redirected", true, nullptr},
                          Case{"KEL_PROGRESS=0", false, "0"}}) {
        SCOPED_TRACE(c.name);
        TempDir io;
        const std::string err = io / "err";
        TerminalOptions o{nullptr, c.err_to_file ? err.c_str() : nullptr,
                          {{"KEL_PROGRESS", c.progress}, {"KEL_PROGRESS_FD", nullptr}}};
        const auto load = run_on_terminal({kel_db, "load", "--csv", run_, "--db", io / "kel.db"}, o);
        ASSERT_EQ(load.status, 0) << load.terminal;
        EXPECT_EQ(load.terminal, *plain_out_);
        if (c.err_to_file) {
            EXPECT_EQ(read_file(err), "");
        }
        EXPECT_EQ(dump(io / "kel.db"), *plain_dump_);

        // The report's own text, to compare with: standard output to a file, no terminal.
        const auto plain = run_command(kel_db + " report " + (io / "kel.db"));
        ASSERT_EQ(plain.status, 0) << plain.err;
        const auto report = run_on_terminal({kel_db, "report", io / "kel.db"}, o);
        ASSERT_EQ(report.status, 0);
        EXPECT_EQ(report.terminal, plain.out + plain.err);
    }
}

}  // namespace
}  // namespace kel::test
