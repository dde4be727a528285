// kel: replays trace sets into CSV files and a database import script.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "driver/banner.h"
#include "driver/options.h"
#include "driver/run.h"
#include "output/csv.h"
#include "output/progress.h"
#include "platform/platform.h"
#include "tracefmt/fields.h"
#include "tracefmt/settings.h"

namespace {

void print_banner() {
    const char* spec = std::getenv("CONFIGSPEC");
    // The configuration lines follow only when CONFIGSPEC is exactly "PRINT".
    kel::print_banner(stderr, spec && std::strcmp(spec, "PRINT") == 0);
}

}  // namespace

int main(int argc, char** argv) {
    kel::Options options;
    // Usage goes to stdout and the banner to stderr; each case returns before any setup below.
    switch (kel::scan_options(std::vector<std::string>(argv + 1, argv + argc), options)) {
        case kel::ScanResult::run:
            break;
        case kel::ScanResult::usage:
            kel::print_usage(stdout);
            return 0;
        case kel::ScanResult::usage_banner:
            kel::print_usage(stdout);
            // stdout is flushed first so the usage comes out before the banner when both streams
            // reach one terminal.
            std::fflush(stdout);
            print_banner();
            return 0;
        case kel::ScanResult::banner:
            print_banner();
            return 0;
        case kel::ScanResult::missing_value:
            std::fprintf(stderr, "kel: option %s needs a value\n", options.missing_option.c_str());
            // The error is flushed before the usage, for the same ordering across the two streams.
            std::fflush(stderr);
            kel::print_usage(stdout);
            return 1;
        case kel::ScanResult::bad_value:
            std::fprintf(stderr,
                         "kel: option %s needs a size such as 512M (digits, then G, M, K or "
                         "nothing), not \"%s\"\n",
                         options.missing_option.c_str(), options.bad_value.c_str());
            return 1;
    }
    // The parsed settings are copied into globals before any trace is read.
    kel::debug_level = options.debug_level;
    kel::field_separator = options.field_separator;
    kel::objfun_separator = options.objfun_separator;

    kel::platform::startup();
    // The listing is printed when VORN_DISPLAY_ALLOC_SYMBOLS starts with '1'.
    if (const char* v = std::getenv("VORN_DISPLAY_ALLOC_SYMBOLS"); v && v[0] == '1')
        kel::print_alloc_symbols(stderr);
    // Streams, signal, terminate and read-failure handlers are all set before run, so a failure
    // during the run reaches them.
    kel::buffer_message_streams();
    kel::handle_termination_signals();
    std::set_terminate(kel::kel_terminate_handler);
    kel::set_fatal_read_handler(kel::flush_all_outputs);
    kel::progress_enable("kel");
    const int status = kel::run(options);
    // Outputs are flushed before the progress display ends, so the row count it shows includes
    // everything written.
    if (kel::progress_active) {
        kel::flush_all_outputs();
        kel::progress_finish(kel::csv_rows_written());
    }
    return status;
}
