// A traced program in miniature for what kelwrite cannot show: the recorder's effect on its
// own process (environment, level) and records sent with exact addresses.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "alloc/kel_alloc.h"

namespace {
// Same text at two addresses: two locations as far as the recorder is concerned.
const char first_copy[] = "same.c@1";
const char second_copy[] = "same.c@1";
}  // namespace

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (!std::strcmp(mode, "levels")) {
        const int before = kel_trace_level;
        kel_trace_start();
        const int started = kel_trace_level;
        kel_trace_end();
        std::printf("%d %d %d\n", before, started, kel_trace_level);
        return 0;
    }
    kel_trace_start();
    if (!std::strcmp(mode, "runid")) {
        const char* v = std::getenv("KEL_RUNID");
        std::printf("%s\n", v ? v : "(unset)");
    } else if (!std::strcmp(mode, "hashloc")) {
        kel_emit_hashloc(nullptr);
        kel_emit_hashloc(first_copy);
        kel_emit_hashloc(second_copy);
        kel_emit_hashloc(first_copy);
        std::printf("%p %p\n", static_cast<const void*>(first_copy),
                    static_cast<const void*>(second_copy));
    } else if (!std::strcmp(mode, "quit")) {
        // Ends without exit handlers or stdio flushing, as a crash would.
        for (unsigned i = 0; i < 3; ++i) kel_emit(kel_record_format('L'), 100 + i);
        std::_Exit(0);
    } else {
        return 1;
    }
    return 0;
}
