// The typed record calls of kel_alloc.h: one branch on the trace level, then the record through
// the current writer in its descriptor's field order.
#include "alloc/kel_alloc.h"

namespace {

// A null text is passed on as an empty one, so every writer gets the same record for it whether it
// was given null or "".
inline const char* text(const char* t) { return t ? t : ""; }

// Looks up the format that the header's entry list built for tag and sends the values through the
// current writer. The values must follow that format's fields in order and width. An unknown tag
// gets an empty format, which the binary and ascii writers refuse with -1.
template <typename... A>
int emit(char tag, A... values) {
    return kel_emit(kel_record_format(tag), values...);
}

}  // namespace

// True while the trace is not running: -1 before the start, 0 once switched off. Each call then
// returns 0 before it reaches the writer.
#define KEL_OFF __builtin_expect(kel_trace_level <= 0, 1)

extern "C" {

int kel_query_in(int qid, int type, const char* query) {
    if (KEL_OFF) return 0;
    return emit('Q', qid, type, text(query));
}

int kel_query_out(int qid, int linked_qid) {
    if (KEL_OFF) return 0;
    return emit('q', qid, linked_qid);
}

int kel_process_start(int pid, int parent, const char* session_name) {
    if (KEL_OFF) return 0;
    return emit('P', pid, parent, text(session_name));
}

int kel_process_end(int pid) {
    if (KEL_OFF) return 0;
    return emit('X', pid);
}

int kel_schedule(int curr_pid, int new_pid) {
    if (KEL_OFF) return 0;
    return emit('s', curr_pid, new_pid);
}

int kel_process_special_load(unsigned pid, int funnr, const char* funcname) {
    if (KEL_OFF) return 0;
    return emit('B', pid, funnr, text(funcname));
}

int kel_object_load(unsigned id_of_obj) {
    if (KEL_OFF) return 0;
    return emit('L', id_of_obj);
}

int kel_object_link(int pid, unsigned id_of_obj) {
    if (KEL_OFF) return 0;
    return emit('p', pid, id_of_obj);
}

int kel_object_function_load(unsigned id_of_obj, int funnr, const char* funcname) {
    if (KEL_OFF) return 0;
    return emit('l', id_of_obj, funnr, text(funcname));
}

int kel_object_global_load(unsigned id_of_obj, int funnr, const char* funcname) {
    if (KEL_OFF) return 0;
    return emit('b', id_of_obj, funnr, text(funcname));
}

int kel_flow_in(unsigned parent_id, int parent_funnr, unsigned child_id, int child_funnr) {
    if (KEL_OFF) return 0;
    return emit('I', parent_id, parent_funnr, child_id, child_funnr);
}

// A record with no fields: the tag alone, with a payload length of 0.
int kel_flow_out(void) {
    if (KEL_OFF) return 0;
    return emit('O');
}

// The sym pointer goes in as an 8-byte address field; the args text follows as the last field.
int kel_hshell_flow_in(unsigned id_of_obj, int fun3glnr, int funnr, const void* sym,
                       const char* args) {
    if (KEL_OFF) return 0;
    return emit('i', id_of_obj, fun3glnr, funnr, sym, text(args));
}

int kel_hshell_flow_out(unsigned id_of_obj, int fun3glnr, int funnr, const char* args) {
    if (KEL_OFF) return 0;
    return emit('o', id_of_obj, fun3glnr, funnr, text(args));
}

int kel_symbol_new_sym(const void* sym, int symnr, int sym_type) {
    if (KEL_OFF) return 0;
    return emit('d', sym, symnr, sym_type);
}

int kel_symbol_alloc(const void* sym, unsigned flags, unsigned size, const char* name) {
    if (KEL_OFF) return 0;
    return emit('y', sym, flags, size, text(name));
}

// The nrdims count and all four dimensions are written every time, whatever the count.
int kel_symbol_dims(const void* sym, unsigned nrdims, unsigned dim0, unsigned dim1,
                    unsigned dim2, unsigned dim3) {
    if (KEL_OFF) return 0;
    return emit('D', sym, nrdims, dim0, dim1, dim2, dim3);
}

int kel_symbol_dd_name(const void* sym, const char* dd_name) {
    if (KEL_OFF) return 0;
    return emit('Y', sym, text(dd_name));
}

int kel_mallinfo(unsigned arena, unsigned used, unsigned freed) {
    if (KEL_OFF) return 0;
    return emit('M', arena, used, freed);
}

// The marker is passed as an argument to "%s", so a '%' in it is written as it stands. kel_marker
// writes a time stamp record before the marker.
int kel_marker_text(const char* marker) {
    if (KEL_OFF) return 0;
    return kel_marker("%s", text(marker));
}

}  // extern "C"
