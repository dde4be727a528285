/*
 * Writes the command-line help, a banner of build facts from build_info, and optionally the
 * build's configuration lines. It can also list the allocator's entry-point addresses. Every
 * function writes to the stream it is given.
 */
#include "driver/banner.h"

#include "alloc/kel_alloc.h"
#include "driver/build_info.h"
#include "platform/platform.h"

namespace kel {
namespace {
void rule(std::FILE* out) { std::fprintf(out, "%s\n", "------------------------------------------------"); }
}  // namespace

void print_usage(std::FILE* out) {
    std::fputs(
        "-H <header file> header file to use to read in kel trace\n"
        "-E <error file> file place debug output into (redirects stderr/cerr)\n"
        "-vV prints version\n"
        "-d  debug level 1\n"
        "-D  debug level 2\n"
        "-sd <sep> record separation character to used in the csv output files ','\n"
        "-sf <sep> seperation between object and function (default '@')\n"
        "-R <directory> directory containing kel trace files\n"
        "-T \"description of run\"\n",
        out);
}

void print_banner(std::FILE* out, bool config_spec) {
    rule(out);
    std::fprintf(out, "Product ver.: %s\n", build::product_version);
    const struct {
        const char* label;
        const char* value;
    } lines[] = {{"Port no.", build::port},    {"Date", build::date},
                 {"Uname", build::uname},      {"Machine-id", build::machine},
                 {"OS-release", build::os_release}, {"CFLAGS", build::cflags},
                 {"LFLAGS", build::lflags},    {"Build-type", build::build_type},
                 {"DBMS ver.", build::dbms}};
    // Labels are left-justified in 12 columns so the values line up.
    for (const auto& l : lines) std::fprintf(out, "%-12s: %s\n", l.label, l.value);
    rule(out);
    std::fprintf(out, "kel memory trace analyser; see README for terms of use\n");
    if (!config_spec) return;
    rule(out);
    std::fputs("\nConfig spec: \n", out);
    // config_spec ends at a null pointer; lines beginning with '#' are left out.
    for (const char* const* l = build::config_spec; *l; ++l)
        if ((*l)[0] != '#') std::fprintf(out, "%s\n", *l);
    rule(out);
}

// The list ends at a null pointer, and that null entry is printed too before the loop stops, so
// the last line shows the terminator.
void print_alloc_symbols(std::FILE* out) {
    const void* const* list = kel_alloc_symbol_list();
    for (int i = 0;; ++i) {
        char line[64];
        platform::format(line, sizeof line, "list_of_alloc_symbols[%d] = %p\n", i, list[i]);
        std::fputs(line, out);
        if (!list[i]) break;
    }
}

}  // namespace kel
