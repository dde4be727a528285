// The record layout of trace data files: the 32 record types with their fields, widths and
// conversions, in the order the recorder writes them into the header document, plus the
// recorder's name table. Writer (alloc/) and reader (replay/, events/) both take the layout
// from here and nowhere else. Pure data and small lookups; calls nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel {

// One field: width in bytes (0 for a text), name, printf conversion ("%u", "%d", "%p", "%s").
struct kel_elem_desc {
    std::uint32_t size;
    const char* name;
    const char* conv;
};

inline constexpr int kMaxFields = 7;

// One record type: its tag and fields in record order. A text field is always the last one.
struct kel_entry_desc {
    char tag;
    int field_count;
    kel_elem_desc fields[kMaxFields];
};

struct kel_event_type {
    char tag;
    const char* name;
    const char* desc;
};

// A run id names the run directory, the data files and the analyser's output files, and is
// quoted into the import script: it must be non-empty and hold no "/", no "..", no "$(" and no
// control character. Writer and reader both refuse every other id, so neither records a trace
// the other cannot use.
bool names_files_safely(const char* text, std::size_t n);

inline constexpr int kRecordTypeCount = 32;
// A binary record: tag, 16-bit payload length, payload. No record is longer than this.
inline constexpr std::size_t kMaxRecordBytes = 4999;
inline constexpr std::size_t kRecordHeaderBytes = 3;

namespace fld {
inline constexpr kel_elem_desc u(const char* n) { return {4, n, "%u"}; }
inline constexpr kel_elem_desc d(const char* n) { return {4, n, "%d"}; }
inline constexpr kel_elem_desc p(const char* n) { return {8, n, "%p"}; }
inline constexpr kel_elem_desc s(const char* n) { return {0, n, "%s"}; }
}  // namespace fld

// Descriptor order: the order of the header's entry elements.
inline constexpr kel_entry_desc kel_entry_descs[kRecordTypeCount] = {
    {'H', 2, {fld::p("location"), fld::s("source_line")}},
    {'a', 7, {fld::u("id"), fld::d("color"), fld::p("addr"), fld::p("addr_realloc"), fld::u("size"),
              fld::u("tot_size"), fld::p("location")}},
    {'n', 6, {fld::u("id"), fld::d("color"), fld::p("addr"), fld::u("size"), fld::u("tot_size"),
              fld::p("location")}},
    {'f', 4, {fld::u("id"), fld::d("color"), fld::p("addr"), fld::p("location")}},
    {'r', 7, {fld::u("id"), fld::d("color"), fld::p("addr"), fld::p("addr_free"), fld::u("size"),
              fld::u("tot_size"), fld::p("location")}},
    {'S', 2, {fld::p("addr"), fld::u("size")}},
    {'G', 2, {fld::p("l_sbrk"), fld::p("c_sbrk")}},
    {'R', 5, {fld::u("id"), fld::u("default_size"), fld::p("location"), fld::d("nr_colors"),
              fld::s("reserve_type")}},
    {'c', 2, {fld::d("color"), fld::s("colorname")}},
    {'F', 4, {fld::d("id"), fld::p("location"), fld::d("tot_size_wf"), fld::d("tot_size_nf")}},
    {'Z', 4, {fld::d("id"), fld::p("location"), fld::d("tot_size_wf"), fld::d("tot_size_nf")}},
    {'I', 4, {fld::u("parent_id"), fld::d("parent_funnr"), fld::u("child_id"), fld::d("child_funnr")}},
    {'O', 0, {}},
    {'s', 2, {fld::d("curr_pid"), fld::d("new_pid")}},
    {'P', 3, {fld::d("pid"), fld::d("parent"), fld::s("session_name")}},
    {'X', 1, {fld::d("pid")}},
    {'B', 3, {fld::u("pid"), fld::d("funnr"), fld::s("funcname")}},
    {'L', 1, {fld::u("id_of_obj")}},
    {'p', 2, {fld::d("pid"), fld::u("id_of_obj")}},
    {'l', 3, {fld::u("id_of_obj"), fld::d("funnr"), fld::s("funcname")}},
    {'b', 3, {fld::u("id_of_obj"), fld::d("funnr"), fld::s("funcname")}},
    {'i', 5, {fld::u("id_of_obj"), fld::d("fun3glnr"), fld::d("funnr"), fld::p("sym"), fld::s("args")}},
    {'o', 4, {fld::u("id_of_obj"), fld::d("fun3glnr"), fld::d("funnr"), fld::s("args")}},
    {'Q', 3, {fld::d("qid"), fld::d("type"), fld::s("query")}},
    {'q', 2, {fld::d("qid"), fld::d("linked_qid")}},
    {'C', 1, {fld::s("text")}},
    {'T', 2, {fld::d("tv_secs"), fld::d("tv_nsecs")}},
    {'M', 3, {fld::u("arena"), fld::u("used"), fld::u("freed")}},
    {'y', 4, {fld::p("sym"), fld::u("flags"), fld::u("size"), fld::s("name")}},
    {'D', 6, {fld::p("sym"), fld::u("nrdims"), fld::u("dim0"), fld::u("dim1"), fld::u("dim2"),
              fld::u("dim3")}},
    {'Y', 2, {fld::p("sym"), fld::s("dd_name")}},
    {'d', 3, {fld::p("sym"), fld::d("symnr"), fld::d("sym_type")}},
};

// The recorder's name table, in its own order.
inline constexpr kel_event_type kel_event_types[kRecordTypeCount] = {
    {'a', "kel_e_malloc_wf", "Malloc with free"},
    {'n', "kel_e_malloc_nf", "Malloc no free"},
    {'f', "kel_e_free", "Free memory"},
    {'r', "kel_e_free_realloc", "Realloc memory"},
    {'I', "kel_e_flow_in", "3GL function entry"},
    {'O', "kel_e_flow_out", "3GL function exit"},
    {'s', "kel_e_schedule", "Process schedule"},
    {'S', "kel_e_sbrk", "Request heap memory"},
    {'G', "kel_e_sbrk_gap", "Gaps between sbrk"},
    {'R', "kel_e_reserve_id", "Reserve Memory ID"},
    {'c', "kel_e_reserve_id_colors", "Color description"},
    {'F', "kel_e_free_id", "Free malloc ID"},
    {'Z', "kel_e_reset_id", "Reset malloc ID"},
    {'P', "kel_e_process_start", "Start 3GL process"},
    {'X', "kel_e_process_end", "End 3GL process"},
    {'L', "kel_e_object_load", "Load 3GL object"},
    {'p', "kel_e_object_link", "Link 3GL object to process"},
    {'l', "kel_e_object_function_load", "3GL function name"},
    {'b', "kel_e_object_global_load", "Hshell function name"},
    {'i', "kel_e_hshell_flow_in", "Hshell call flow in"},
    {'o', "kel_e_hshell_flow_out", "Hshell call flow out"},
    {'H', "kel_e_hashloc", "C/C++ source location"},
    {'C', "kel_e_marker", "User marker"},
    {'T', "kel_e_timestamp", "Time stamp"},
    {'Q', "kel_e_query_in", "SQL Operation entry"},
    {'q', "kel_e_query_out", "SQL Operation exit"},
    {'D', "kel_e_symbol_dims", "3GL Symbol Dimenstions"},
    {'d', "kel_e_symbol_new_sym", "3GL New Symbol"},
    {'y', "kel_e_symbol_alloc", "3GL Symbol Storage Allocation"},
    {'Y', "kel_e_symbol_dd_name", "3GL Symbol Data Dictionary Type Info"},
    {'B', "kel_e_process_special_load", "Process Special Context functions"},
    {'M', "kel_e_mallinfo", "Native Malloc Information"},
};

// Position of a tag in the descriptor list, -1 when no record type has it.
constexpr int descriptor_index(char tag) {
    for (int i = 0; i < kRecordTypeCount; ++i)
        if (kel_entry_descs[i].tag == tag) return i;
    return -1;
}

constexpr const kel_entry_desc* find_descriptor(char tag) {
    const int i = descriptor_index(tag);
    return i < 0 ? nullptr : &kel_entry_descs[i];
}

// Position of a tag in the name table, -1 when the table lacks it.
constexpr int event_type_index(char tag) {
    for (int i = 0; i < kRecordTypeCount; ++i)
        if (kel_event_types[i].tag == tag) return i;
    return -1;
}

// Name-table row of a tag, null when the table lacks it.
constexpr const kel_event_type* find_event_type(char tag) {
    const int i = event_type_index(tag);
    return i < 0 ? nullptr : &kel_event_types[i];
}

// Builds the ascii line format of a record type: tag, blank, each conversion followed by a
// blank, line feed. Writes at most cap-1 characters and a terminating zero; returns the length
// of the whole format (which may exceed cap-1, as snprintf does).
std::size_t build_ascii_format(const kel_entry_desc& desc, char* out, std::size_t cap);

namespace detail {
constexpr bool layout_is_consistent() {
    for (int i = 0; i < kRecordTypeCount; ++i) {
        const auto& e = kel_entry_descs[i];
        if (descriptor_index(e.tag) != i) return false;  // tags unique
        if (event_type_index(e.tag) < 0) return false;
        for (int f = 0; f + 1 < e.field_count; ++f)
            if (e.fields[f].size == 0) return false;  // a text is only ever the last field
    }
    for (int i = 0; i < kRecordTypeCount; ++i)
        if (descriptor_index(kel_event_types[i].tag) < 0) return false;
    return true;
}
}  // namespace detail
static_assert(detail::layout_is_consistent(), "record descriptors and name table disagree");

}  // namespace kel
