/*
 * Parses the arguments of kel-db report, picks where the runs come from, reads them as RunReports
 * and writes them out. The sources are a PostgreSQL server (--pg), an SQLite database file, a run
 * directory with its kel.db, a directory of kel's CSV output plus import script (loaded into
 * DIR/kel.db first), or a directory of trace sets replayed straight into reports. The order is
 * fixed: every option is read and the combinations checked, then the stream mode is decided,
 * progress and handlers are set, any load happens, and only then are the reports read and
 * rendered. The page goes to the --html file, the JSON or terminal text to standard output, and
 * messages to standard error. Errors give status 1 through fail, usage errors status 2.
 */
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>

#include "db/engine.h"
#include "db/load.h"
#include "db/report.h"
#include "db/report_sink.h"
#include "db/report_text.h"
#include "driver/options.h"
#include "driver/run.h"
#include "output/csv.h"
#include "output/progress.h"
#include "platform/platform.h"
#include "tracefmt/fields.h"

namespace kel::db {

// Printed whole to standard output on --help, and to standard error after an unknown option or a
// missing input; its option list mirrors the branches of report_command's parser, so a new option
// belongs in both.
const char* const report_usage =
    "usage: kel-db report DIR|FILE [--run ID] [--top N] [--json] [--html FILE [--text]] [--views]\n"
    "                                [-T TEXT]\n"
    "       kel-db report --pg CONNINFO [--run ID] [--top N] [--json] [--html FILE] [--views]\n"
    "\n"
    "Reports a run of a traced program: the run, totals, the peak and what was live at it, what\n"
    "was still live at the end (leaks, when the trace ended normally), the top allocation sites,\n"
    "memory allocated per SQL statement, memory ids and colours, sessions.\n"
    "\n"
    "  DIR      a run directory: its database kel.db; when there is none yet, the CSV files and\n"
    "           import script kel -R wrote, loaded into DIR/kel.db first; when it holds only\n"
    "           trace sets (*kelhdr*), the report straight from them (replayed once, twice for\n"
    "           the page's charts; nothing written into DIR)\n"
    "  FILE     a database that kel-db load wrote\n"
    "  --pg CONNINFO  the PostgreSQL database kel-db load --pg wrote (\"host=... dbname=...\")\n"
    "  --views  compute the figures from the views over every row (slow on large runs) instead\n"
    "           of the summaries the load stored; a run loaded before there were summaries is\n"
    "           always reported from the views\n"
    "  --run ID only this run (default: every run of the database)\n"
    "  --top N  rows per list (default 10)\n"
    "  --json   the figures as one JSON document on standard output instead of the text\n"
    "  --html FILE  write one self-contained page with charts of memory in use over time instead\n"
    "           of the text (with --json, besides the JSON)\n"    "  --text   with --html, the text too\n"
    "  -T TEXT  for trace sets, the run's description, as kel's -T (a loaded run keeps the one\n"
    "           it was loaded with)\n"
    "\n"
    "Words used:\n"
    "  memory id   a group of allocations the program reserved under a number with a\n"
    "              description (for example one per session or per module); freeing the id\n"
    "              frees everything allocated under it\n"
    "  colour      a sub-group (0-15) within a memory id, with its own name\n"
    "  session     a 3GL process of the traced program (several may run in one OS process)\n"
    "  trace set   the trace of one OS process; a run holds one or more\n"
    "  with free / without free   allocations that are freed one by one / only with their id;\n"
    "              a leak is an allocation with free not freed by the end of the trace\n"
    "  bytes       bytes requested by the program; \"booked\" adds what the allocator used\n"
    "  temporary   an allocation freed within 1000 memory records of being made\n"
    "  reach       for a run traced by kel-run, what referred to a leaked block at the end:\n"
    "              definitely lost (nothing), indirectly lost (only lost blocks), possibly lost\n"
    "              (only pointers into its middle), still reachable (the program's globals,\n"
    "              stacks or registers); the lost ones are listed first\n"
    "  call stack  for a run traced by kel-run --stacks, where each allocation came from; the\n"
    "              report adds the top leaks, peak consumers and most allocations by stack\n"
    "              (allocating frame first), the page a flame graph, JSON the stack tree\n"
    "Sizes are in B, KiB (1024 B), MiB and GiB; times are those of the trace.\n"
    "A trace set that did not run to its end is reported as cut off, with the reason; what it\n"
    "left live is then not called a leak. Texts of the trace show control characters as escapes\n"
    "(\\x1b) and are cut to 400 characters with \"...\" (shorter in the terminal's columns).\n";

namespace {

// The single way out for errors: status 1, kept apart from the usage errors that return 2. Any
// progress display is cleared first so the message is not mixed into it.
int fail(const std::string& line) {
    progress_clear();
    // Messages may quote texts of the database (run ids): shown, never obeyed, by the terminal.
    std::fprintf(stderr, "kel-db: %s\n", visible(utf8(line)).c_str());
    return 1;
}

// True for a file named "kel.<something>.sql": the "kel." prefix and ".sql" suffix take 8
// characters, so the size check demands at least one between them ("kel.r1.sql" matches,
// "kel..sql" does not). A directory that cannot be read leaves the iterator at its end through ec,
// giving false.
bool has_import_script(const std::string& dir) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("kel.", 0) == 0 && name.size() > 8 && name.compare(name.size() - 4, 4, ".sql") == 0)
            return true;
    }
    return false;
}

}  // namespace

// Status 0 on success or --help, 1 on any failure reported through fail, 2 for an unknown option
// or no input.
int report_command(const std::vector<std::string>& args) {
    ReportOptions o;
    std::string input, html, pg;
    // Starts from kel's own default description, so a replayed run without -T is described as kel
    // would describe it.
    std::string description = Options().description;
    bool json = false, with_text = false, described = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Consumes the argument after the option into out; false when the option is the last
        // argument, leaving out unchanged.
        const auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--help" || a == "-h") {
            std::fputs(report_usage, stdout);
            return 0;
        } else if (a == "--json") {
            json = true;
        } else if (a == "--text") {
            with_text = true;
        } else if (a == "-T") {
            if (!value(description)) return fail("-T needs a description");
            // Remembered so that -T can be refused later for inputs that are not replayed from
            // trace sets.
            described = true;
        // --- the database through engine.h: PostgreSQL, or the figures from the views
        } else if (a == "--pg") {
            if (!value(pg)) return fail("--pg needs a connection string");
        } else if (a == "--views") {
            o.source = ReportSource::views;
        // ---
        } else if (a == "--run") {
            if (!value(o.run)) return fail("--run needs a run id");
        } else if (a == "--html") {
            if (!value(html)) return fail("--html needs a file name");
        } else if (a == "--top") {
            // Only digits, at most 6 of them, so std::stoi cannot overflow (999999 at most), and
            // at least 1. "0" and "-3" are refused, while "007" is taken as 7. The library's own 0
            // (every row) is therefore not reachable from here.
            if (!value(v) || v.empty() || v.size() > 6 || v.find_first_not_of("0123456789") != std::string::npos ||
                std::stoi(v) < 1)
                return fail("--top needs a number from 1");
            o.top = std::stoi(v);
        } else if (a.size() > 1 && a[0] == '-') {
            std::fprintf(stderr, "kel-db: unknown option %s\n%s", a.c_str(), report_usage);
            return 2;
        } else if (input.empty()) {
            input = a;
        } else {
            return fail("report takes one directory or database file");
        }
    }
    if (!pg.empty() && !input.empty()) return fail("report takes a directory, a database file or --pg, not two");
    if (with_text && json) return fail("--text and --json exclude each other");
    if (input.empty() && pg.empty()) {
        std::fprintf(stderr, "kel-db: report needs a directory or database file\n%s", report_usage);
        return 2;
    }
    std::string file = input;
    std::error_code ec;
    // A directory of trace sets alone is reported straight from them, as kel-db load would
    // replay them; one with a database or kel's CSV output as before; --pg from the server.
    bool stream = false;
    // The error_code overload turns a missing input into false instead of throwing; such an input
    // is checked further down.
    if (pg.empty() && std::filesystem::is_directory(input, ec)) {
        file = input + "/kel.db";
        // Precedence: an existing kel.db wins over CSV output with an import script, which wins
        // over trace sets. Only a directory with neither of the first two is replayed.
        stream = !std::filesystem::exists(file, ec) && !has_import_script(input) && holds_trace_sets(input);
    }
    // A loaded database keeps the description it was loaded with, so -T would silently do nothing
    // there; it is refused instead.
    if (described && !stream)
        return fail("-T describes a run replayed from its trace sets; " + (pg.empty() ? input : std::string("--pg")) +
                    " holds loaded runs, which keep their description");
    if (stream) {
        progress_enable("kel-db");
        // A trace the replay cannot read ends the report as it ends kel -R (status 3).
        std::set_terminate(kel_terminate_handler);
        set_fatal_read_handler(flush_all_outputs);
    } else {
        progress_enable("kel-db", "part", "rows");
    }
    // Nothing to check on disk for PostgreSQL: the connection is opened inside the try below,
    // where its DbError becomes a message.
    if (!pg.empty()) {
        // reported below from the server
    } else if (!stream && std::filesystem::is_directory(input, ec)) {
        // Reaching here without kel.db and without an import script means no trace sets either,
        // since stream would otherwise be true.
        if (!std::filesystem::exists(file, ec)) {
            if (!has_import_script(input))
                return fail(input + ": no kel run here (no kel.db, import script kel.<run>.sql or trace set *kelhdr*)");
            std::fprintf(stderr, "kel-db: %s has no database yet; loading it into %s\n", input.c_str(), file.c_str());
            try {
                auto db = open_sqlite(file);
                // The load writes into DIR/kel.db with default load options, i.e. ';' as
                // separator, as the failure message assumes.
                load_directory(*db, input, {});
            } catch (const std::exception& e) {
                // A half-written kel.db is removed; otherwise the next report would find it at the
                // check above and take it for a loaded database.
                std::filesystem::remove(file, ec);
                std::fprintf(stderr, "%s\n", visible(utf8(e.what())).c_str());
                return fail("could not load " + input + "; with other separators than ';' run kel-db load " +
                            input + " --sd C --sf C first");
            }
        }
    } else if (!std::filesystem::exists(input, ec)) {
        return fail(input + ": no such directory or database file");
    }
    try {
        // Charts are only computed for the page, so text and JSON reports skip that work.
        o.charts = !html.empty();
        // Set by stream_reports when a trace set could not be read; then no partial report is
        // written at all.
        bool failed = false;
        std::vector<RunReport> runs;
        if (!pg.empty()) {
            auto db = open_postgres(pg);
            runs = read_reports(*db, o, "PostgreSQL");
        } else {
            runs = stream ? stream_reports(input, o, description, failed) : read_reports(file, o);
        }
        if (failed) return fail(input + ": a trace set could not be read; no report");
        // Cleared before any output, so the report text does not share lines with the progress
        // display.
        progress_clear();
        if (!html.empty()) {
            // Rendered before the file is opened, so nothing is created on disk when building the
            // page throws.
            const std::string page = html_report(runs, o.top);
            // Not through a link another user may have planted in a shared directory.
            const char* refusal = nullptr;
            const int out = platform::open_output_file(html.c_str(), &refusal);
            // A refusal text means the platform declined the path itself; otherwise the failure is
            // reported from errno.
            if (out < 0)
                return fail(html + ": " + (refusal ? std::string(refusal) + "; refused"
                                                   : "cannot write the page: " +
                                                         std::string(std::strerror(errno))));
            const bool written = platform::write_all(out, page.data(), page.size()) == 0;
            // The descriptor is closed even when writing failed, and a failing close counts as a
            // failed write, since data can still be lost at close.
            if (platform::close_fd(out) != 0 || !written)
                return fail(html + ": cannot write the page");
        }
        // The page is the report asked for: the text beside it would only scroll it away, unless
        // asked for too.
        std::string text;
        // JSON replaces the text; text accompanies the page only with --text, which was refused
        // together with --json.
        if (json) {
            text = json_report(runs, o.top);
        } else if (html.empty() || with_text) {
            // Runs are joined with a newline between them; with a page and no --text, the text
            // stays empty and the fwrite below writes nothing.
            for (std::size_t i = 0; i < runs.size(); ++i)
                text += (i ? "\n" : "") + terminal_report(runs[i], o.top);
        }
        std::fwrite(text.data(), 1, text.size(), stdout);
        // The notice goes to standard error, so standard output holds only the JSON when --json
        // and --html are given together.
        if (!html.empty() && !with_text)
            std::fprintf(stderr, "kel-db: wrote the report page %s\n", visible(utf8(html)).c_str());
        return 0;
    } catch (const ReportError& e) {
        return fail(e.what());
    } catch (const DbError& e) {
        return fail(e.what());
    }
}

}  // namespace kel::db
