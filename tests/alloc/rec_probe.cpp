// A traced program in miniature for what kelwrite cannot show: the recorder's effect on its
// own process (environment, level) and records sent with exact addresses.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "alloc/kel_alloc.h"
#include "alloc/mal_internal.h"

namespace {
// Same text at two addresses: two locations as far as the recorder is concerned.
const char first_copy[] = "same.c@1";
const char second_copy[] = "same.c@1";
}  // namespace

// Every typed record call once, with values that tell the fields apart; null texts included.
// Prints the results, which are 0 whether the record was written or tracing is off.
void typed_calls() {
    const void* sym = reinterpret_cast<const void*>(0x5a5a0);
    const int results[] = {
        kel_query_in(7, 'p', "SELECT 1"),
        kel_query_out(7, 3),
        kel_process_start(11, 1, "session"),
        kel_schedule(1, 11),
        kel_process_special_load(11, -1, nullptr),
        kel_object_load(21),
        kel_object_link(11, 21),
        kel_object_function_load(21, 2, "main"),
        kel_object_global_load(21, 4, "db_open"),
        kel_flow_in(21, 2, 22, 5),
        kel_hshell_flow_in(21, 2, 4, sym, "a, b"),
        kel_hshell_flow_out(21, 2, 4, "done"),
        kel_flow_out(),
        kel_symbol_new_sym(sym, 9, 1),
        kel_symbol_alloc(sym, 2, 80, "total"),
        kel_symbol_dims(sym, 2, 4, 5, 0, 0),
        kel_symbol_dd_name(sym, "amount"),
        kel_mallinfo(100, 60, 40),
        kel_marker_text("line one\nline two"),
        kel_process_end(11),
    };
    for (const int r : results) std::printf("%d", r);
    std::printf("\n");
}

int main(int argc, char** argv) {
    const char* mode = argc > 1 ? argv[1] : "";
    if (!std::strcmp(mode, "typed-unstarted")) {
        typed_calls();  // before the recorder has started: nothing recorded
        return 0;
    }
    if (!std::strcmp(mode, "levels")) {
        const int before = kel_trace_level;
        kel_trace_start();
        const int started = kel_trace_level;
        kel_trace_end();
        std::printf("%d %d %d\n", before, started, kel_trace_level);
        return 0;
    }
    kel_trace_start();
    if (!std::strcmp(mode, "typed")) {
        typed_calls();
    } else if (!std::strcmp(mode, "runid")) {
        const char* v = std::getenv("KEL_RUNID");
        std::printf("%s\n", v ? v : "(unset)");
    } else if (!std::strcmp(mode, "hashloc")) {
        kel_emit_hashloc(nullptr);
        kel_emit_hashloc(first_copy);
        kel_emit_hashloc(second_copy);
        kel_emit_hashloc(first_copy);
        // As the test prints a record's address: the C library's %p differs between systems.
        std::printf("%#llx %#llx\n",
                    static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(first_copy)),
                    static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(second_copy)));
    } else if (!std::strcmp(mode, "own-writers")) {
        // Each allocator record twice: by its own writer, then by the format walk.
        auto* const a = reinterpret_cast<void*>(0x1122334455667788u);
        auto* const b = reinterpret_cast<void*>(0x8877665544332211u);
        kel::rec::emit_alloc(0x0fffffffu, -1, a, b, 0xfffffff8u, 40, first_copy);
        kel_write_binary(kel_record_format('a'), 0x0fffffffu, -1, a, b, 0xfffffff8u, 40u,
                         first_copy);
        kel::rec::emit_alloc(2, 15, a, nullptr, 0, 24, nullptr);
        kel_write_binary(kel_record_format('a'), 2u, 15, a, nullptr, 0u, 24u, nullptr);
        kel::rec::emit_alloc_no_free(3, 4, b, 17, 24, second_copy);
        kel_write_binary(kel_record_format('n'), 3u, 4, b, 17u, 24u, second_copy);
        kel::rec::emit_free(0x0fffffffu, 7, a, first_copy);
        kel_write_binary(kel_record_format('f'), 0x0fffffffu, 7, a, first_copy);
        kel::rec::emit_realloc(9, 0, a, b, 100, 128, second_copy);
        kel_write_binary(kel_record_format('r'), 9u, 0, a, b, 100u, 128u, second_copy);
        kel_trace_end();
    } else if (!std::strcmp(mode, "remove-dir") && argc > 2) {
        // The run directory goes away under a running trace; the program runs on.
        for (unsigned i = 0; i < 100; ++i) kel_emit(kel_record_format('L'), i);
        std::filesystem::remove_all(argv[2]);
        for (unsigned i = 0; i < 3000; ++i) kel_emit(kel_record_format('L'), i);
        std::printf("level %d\n", kel_trace_level);
    } else if (!std::strcmp(mode, "quit")) {
        // Ends without exit handlers or stdio flushing, as a crash would.
        for (unsigned i = 0; i < 3; ++i) kel_emit(kel_record_format('L'), 100 + i);
        std::_Exit(0);
    } else {
        return 1;
    }
    return 0;
}
