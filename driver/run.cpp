#include "driver/run.h"

#include <expat.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <cstdlib>
#include <memory>

#include "driver/tracedir.h"
#include "output/progress.h"
#include "platform/platform.h"
#include "replay/replay.h"
#include "tracefmt/header.h"

namespace kel {

int process_header_file(csv_file_names& names, sql_script& script, const std::string& directory,
                        const std::string& header_file, const std::string& description, bool first,
                        std::int64_t split_limit, bool last, rows::RowSink* rows_to) {
    // An absolute header path stays absolute; "./" in front of it would make it relative.
    const std::string path = platform::is_absolute_path(header_file) ? header_file
                                                                     : directory + "/" + header_file;

    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(create_header_parser(),
                                                                         XML_ParserFree);
    if (!parser) {
        std::cerr << "cannot create the XML parser for " << path << '\n';
        return 2;
    }
    KelReplay replay(parser.get(), names, script, directory, path, description, first,
                     split_limit, rows_to);
    if (!replay.is_header()) return replay.header->opened() || replay.header->refused() ? 3 : 5;
    if (!replay.outputs_usable()) return 4;
    if (replay.header->version > 1) {
        std::cout << "header version \" " << replay.header->version << " not supported \n";
        return 2;
    }
    std::cout << (replay.header->filetype == "bin" ? "-> Binary files\n" : "-> Ascii files\n");
    replay.write_reports(replay.replay_records());
    if (last) replay.keep_model_until_exit();
    return replay.data_file_failed() ? 1 : 0;
}

void kel_terminate_handler() {
    // Everything made before the failure goes out before its message.
    flush_all_outputs();
    progress_clear();
    std::fputs("Some error occurred: debug and break at kel_terminate_handler\n", stderr);
    std::fflush(stderr);
    // Scripts test for status 3; abort() would end the process by a signal instead.
    std::_Exit(3);
}

bool replay_directory(const std::string& dir, const std::string& shown,
                      const std::string& description, std::int64_t split_limit, bool more_follow,
                      unsigned& sets, rows::RowSink* rows_to) {
    bool input_failed = false;
    KelTraceDir trace_dir(dir);
    if (!trace_dir.open) {
        std::cerr << "kel: cannot open directory " << shown << ": "
                  << std::strerror(trace_dir.error) << '\n';
        input_failed = true;
    }
    // Outputs go into the run directory: one that another user owns or can write to may
    // hold links planted to make them land elsewhere, so none of its sets is replayed.
    const char* refusal = nullptr;
    if (trace_dir.open && output_dir(dir, &refusal) < 0 && refusal) {
        std::cerr << "kel: run directory " << shown << " is not used: " << refusal << '\n';
        input_failed = true;
    } else {
        trace_dir.list();
    }
    sets += static_cast<unsigned>(trace_dir.names.size());
    // Headers name their data files from the run directory's parent.
    (void)platform::change_dir(dir.c_str());
    (void)platform::change_dir("..");
    csv_file_names names;
    sql_script script;
    bool first = true;
    unsigned n = 0;
    for (const auto& name : trace_dir.names) {
        std::cout << "Processing: " << name << '\n';
        progress_begin_set(++n, sets);
        const bool last = n == trace_dir.names.size() && !more_follow;
        const int rc = process_header_file(names, script, dir, name, description, first,
                                           split_limit, last, rows_to);
        // Only a set that opened its outputs opens the output set of the run. A stray entry
        // that merely matches the name filter is skipped with its message, not a failure;
        // one that cannot be opened at all, or names no usable run id, is.
        if (rc <= 2) first = false;
        if (rc == 1 || rc == 4 || rc == 5) input_failed = true;
    }
    return input_failed;
}

int run(const Options& options) {
    bool input_failed = false;
    // The sets of the run, for the progress line: known once the directory is listed.
    unsigned sets = options.header_file ? 1 : 0;
    if (options.trace_dir) {
        // The working directory moves to the parent below; a relative path must not break then.
        const std::string dir = platform::absolute_path(*options.trace_dir);
        if (replay_directory(dir, *options.trace_dir, options.description, options.split_limit,
                             options.header_file.has_value(), sets))
            input_failed = true;
    }
    if (options.header_file) {
        csv_file_names names;
        sql_script script;
        progress_begin_set(sets, sets);
        const int rc = process_header_file(names, script, ".", *options.header_file,
                                           options.description, true, options.split_limit, true);
        if (rc == 1 || rc >= 3) input_failed = true;
    }
    if (const std::size_t lost = output_failures(); lost > 0) {
        std::cerr << "kel: " << lost << (lost == 1 ? " output file" : " output files")
                  << " could not be written\n";
    }
    return input_failed || output_failed() ? 1 : 0;
}

}  // namespace kel
