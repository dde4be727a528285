// kel-db: loads a kel run into the reporting database and queries it.
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "db/analyses.h"
#include "db/engine.h"
#include "db/load.h"
#include "db/report.h"
#include "rows/schema.h"
#include "db/table_text.h"
#include "driver/options.h"
#include "driver/run.h"
#include "output/csv.h"
#include "output/progress.h"
#include "tracefmt/fields.h"

namespace {

// Printed to stdout for --help and after the reason on stderr for every usage error; the report
// command prints its own help.
const char* const usage =
    "usage: kel-db load DIR [--db FILE] [--pg CONNINFO] [--csv] [--sd C] [--sf C] [-T TEXT]\n"
    "       kel-db sql DIR|FILE \"SELECT ...\" [--csv]\n"
    "       kel-db sql --pg CONNINFO \"SELECT ...\" [--csv]\n"
    "       kel-db report DIR|FILE [--run ID] [--top N] [--json] [--html FILE]   (report --help)\n"
    "       kel-db schema [--markdown | --sqlite | --postgres | --views | --fields]\n"
    "load replays the trace sets of DIR (*kelhdr*) straight into an SQLite database (DIR/kel.db\n"
    "unless --db) or PostgreSQL (--pg), as kel -R would, with no CSV written (-T: the run's\n"
    "description, as kel's). With --csv, or when DIR holds only kel's output, it reads DIR's\n"
    "import scripts (kel.<run>.sql) and CSV files instead; --sd and --sf are then the separators\n"
    "given to kel (default ';'). A run loaded again replaces its rows.\n";

// Every command-line error ends with status 2; failures while loading or querying return 1
// instead.
int bad_usage(const std::string& why) {
    std::fprintf(stderr, "kel-db: %s\n%s", why.c_str(), usage);
    return 2;
}

// Filled by parse for every command except report, which reads its own arguments.
struct Args {
    std::vector<std::string> positional;
    std::string db, pg;
    // kel's own default, so that both routes store the same runs row.
    std::string description = kel::Options().description;
    // The separators are used only by the CSV route of load and are handed to load_directory as
    // given.
    char sd = ';', sf = ';';
    bool csv = false;
    // The last schema flag given wins; empty means the Markdown form.
    std::string schema_form;
};

// Starts at argv[2], after the program and the command. value takes the next argument as the
// option's value, so "--db --csv" stores "--csv" as the file. Only unknown arguments that begin
// with "--" are refused.
bool parse(int argc, char** argv, Args& a, std::string& error) {
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        const auto value = [&](std::string& out) {
            if (i + 1 >= argc) {
                error = arg + " needs a value";
                return false;
            }
            out = argv[++i];
            return true;
        };
        std::string v;
        if (arg == "--db") {
            if (!value(a.db)) return false;
        } else if (arg == "--pg") {
            if (!value(a.pg)) return false;
        } else if (arg == "--sd" || arg == "--sf") {
            if (!value(v)) return false;
            // A separator must be exactly one byte and not a line feed or carriage return, the
            // bytes that end rows. For example "--sd ab" is refused.
            if (v.size() != 1 || v[0] == '\n' || v[0] == '\r') {
                error = arg + " needs one character";
                return false;
            }
            (arg == "--sd" ? a.sd : a.sf) = v[0];
        } else if (arg == "-T") {
            if (!value(a.description)) return false;
        } else if (arg == "--csv") {
            a.csv = true;
        } else if (arg == "--markdown" || arg == "--sqlite" || arg == "--postgres" || arg == "--views" ||
                   arg == "--fields") {
            a.schema_form = arg;
        } else if (arg.size() > 1 && arg[0] == '-' && arg.rfind("--", 0) == 0) {
            error = "unknown option " + arg;
            return false;
        } else {
            a.positional.push_back(arg);
        }
    }
    return true;
}

int load(const Args& a) {
    // The usage checks come before any file is touched, so a bad call leaves the directory as it
    // was.
    if (a.positional.size() != 1) return bad_usage("load needs one directory");
    if (!a.db.empty() && !a.pg.empty()) return bad_usage("--db and --pg exclude each other");
    const std::string& dir = a.positional[0];
    if (!std::filesystem::is_directory(dir)) {
        std::fprintf(stderr, "kel-db: %s is not a directory\n", dir.c_str());
        return 1;
    }
    try {
        auto db = a.pg.empty() ? kel::db::open_sqlite(a.db.empty() ? dir + "/kel.db" : a.db)
                               : kel::db::open_postgres(a.pg);
        // The replay route is taken only when --csv is absent and some name in DIR holds "kelhdr";
        // otherwise the import scripts and CSV parts are read.
        const bool direct = !a.csv && kel::db::holds_trace_sets(dir);
        if (direct) {
            // A trace the replay cannot read ends the load as it ends kel -R (status 3); the
            // transaction is then never committed.
            std::set_terminate(kel::kel_terminate_handler);
            kel::set_fatal_read_handler(kel::flush_all_outputs);
        }
        // Only load_trace_sets sets failed, after it has rolled the load back itself; the code
        // below then prints "nothing loaded" without printing an error of its own.
        bool failed = false;
        const auto stats = direct ? kel::db::load_trace_sets(*db, dir, a.description, failed)
                                  : kel::db::load_directory(*db, dir, {a.sd, a.sf});
        if (!failed) {
            std::string runs;
            // Run ids are joined with ", ", as in "loaded run r1, r2".
            for (const auto& r : stats.runs) runs += (runs.empty() ? "" : ", ") + r;
            std::fflush(stdout);
            std::printf("kel-db: loaded run %s: %zu rows from %zu %s\n", runs.c_str(), stats.rows,
                        stats.parts, direct ? "trace sets" : "CSV parts");
            return 0;
        }
    } catch (const kel::db::LoadError& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (const kel::db::DbError& e) {
        std::fprintf(stderr, "kel-db: %s\n", e.what());
    }
    std::fprintf(stderr, "kel-db: nothing loaded\n");
    return 1;
}

int sql(const Args& a) {
    // With --pg the only positional argument is the query; without it the first names the database
    // or its directory and the last is the query.
    const std::size_t want = a.pg.empty() ? 2 : 1;
    if (a.positional.size() != want) return bad_usage("sql needs a database and one query");
    try {
        std::unique_ptr<kel::db::Database> db;
        if (a.pg.empty()) {
            std::string file = a.positional[0];
            if (std::filesystem::is_directory(file)) file += "/kel.db";
            // A read-only SQLite open cannot create the file. The check comes first so that a
            // missing database gets the hint to load it, not the library's message.
            if (!std::filesystem::exists(file)) {
                std::fprintf(stderr, "kel-db: %s does not exist (run kel-db load first)\n", file.c_str());
                return 1;
            }
            db = kel::db::open_sqlite(file, true);
        } else {
            db = kel::db::open_postgres(a.pg);
            // The session is made read-only, so statements after this one cannot change the
            // database.
            db->exec("SET SESSION CHARACTERISTICS AS TRANSACTION READ ONLY");
        }
        const auto result = db->query(a.positional.back());
        const std::string text = a.csv ? kel::db::csv_table(result) : kel::db::aligned_table(result);
        std::fwrite(text.data(), 1, text.size(), stdout);
        return 0;
    } catch (const kel::db::DbError& e) {
        std::fprintf(stderr, "kel-db: %s\n", e.what());
        return 1;
    }
}

int schema(const Args& a) {
    if (!a.positional.empty()) return bad_usage("schema takes no arguments");
    std::string out;
    // With no flag, the column documentation and the analyses documentation are printed one after
    // the other.
    if (a.schema_form.empty() || a.schema_form == "--markdown") {
        out = kel::db::columns_markdown() + kel::db::analyses_markdown();
    } else if (a.schema_form == "--fields") {
        // Per category: fields of a row when -sd and -sf differ, and when they are the same.
        for (const auto& t : kel::db::tables())
            out += t.category + " " + std::to_string(t.field_count(false)) + " " +
                   std::to_string(t.field_count(true)) + "\n";
    } else if (a.schema_form == "--views") {
        for (const auto& v : kel::db::analyses())
            out += "-- " + v.description + "\nCREATE VIEW " + v.name + " AS" + v.sql + ";\n\n";
    } else {
        // Only --sqlite and --postgres are left here, since parse stores no other schema form.
        const auto engine = a.schema_form == "--sqlite" ? kel::db::Engine::sqlite : kel::db::Engine::postgres;
        for (const auto& s : kel::db::ddl(engine)) out += s + ";\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    return 0;
}

}  // namespace

// report is dispatched before parse, so its own options are not refused as unknown. Progress is
// enabled for load only, before its arguments are parsed.
int main(int argc, char** argv) {
    if (argc < 2) return bad_usage("no command");
    const std::string command = argv[1];
    if (command == "--help" || command == "-h") {
        std::fputs(usage, stdout);
        return 0;
    }
    // Loads and reports of a large run take long enough to show where they are.
    // (report decides its words by what it reads: trace sets or a database)
    if (command == "load") kel::progress_enable("kel-db", "part", "rows");
    if (command == "report") return kel::db::report_command({argv + 2, argv + argc});
    Args a;
    std::string error;
    if (!parse(argc, argv, a, error)) return bad_usage(error);
    if (command == "load") return load(a);
    if (command == "sql") return sql(a);
    if (command == "schema") return schema(a);
    return bad_usage("unknown command " + command);
}
