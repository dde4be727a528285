#include "driver/run.h"

#include <expat.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "driver/tracedir.h"
#include "platform/platform.h"
#include "replay/fields.h"
#include "tracefmt/header.h"

namespace kel {

int process_header_file(const std::string& directory, const std::string& header_file,
                        const std::string& description, bool first, std::int64_t split_limit) {
    (void)first;
    (void)split_limit;
    // An absolute header path stays absolute; "./" in front of it would make it relative.
    const std::string path =
        !header_file.empty() && header_file[0] == '/' ? header_file : directory + "/" + header_file;

    std::unique_ptr<XML_ParserStruct, decltype(&XML_ParserFree)> parser(create_header_parser(),
                                                                         XML_ParserFree);
    if (!parser) {
        std::fprintf(stderr, "cannot create the XML parser for %s\n", path.c_str());
        return 2;
    }
    kel_hdr header(parser.get(), path, description);
    header.read_header();
    header.dump_entries();

    if (header.version > 1) {
        std::printf("header version \" %d not supported \n", header.version);
        return 2;
    }
    std::printf(header.filetype == "bin" ? "-> Binary files\n" : "-> Ascii files\n");
    std::fflush(stdout);
    return 0;
}

void kel_terminate_handler() {
    std::fputs("Some error occurred: debug and break at kel_terminate_handler\n", stderr);
    std::fflush(stdout);
    // Scripts test for status 3; abort() would end the process by a signal instead.
    std::_Exit(3);
}

void run(const Options& options) {
    if (options.trace_dir) {
        // The working directory moves to the parent below; a relative path must not break then.
        const std::string dir = platform::absolute_path(*options.trace_dir);
        KelTraceDir trace_dir(dir);
        trace_dir.list();
        (void)platform::change_dir(dir.c_str());
        (void)platform::change_dir("..");
        bool first = true;
        for (const auto& name : trace_dir.names) {
            std::printf("Processing: %s\n", name.c_str());
            std::fflush(stdout);
            process_header_file(dir, name, options.description, first, options.split_limit);
            first = false;
        }
    }
    if (options.header_file)
        process_header_file(".", *options.header_file, options.description, true,
                            options.split_limit);
}

}  // namespace kel
