// The list of public entry points, shown by kel under VORN_DISPLAY_ALLOC_SYMBOLS. It grows as
// entry points are added; the null entry stays last.
#include "alloc/kel_alloc.h"

namespace {
// Only the address is kept, turned into one pointer type whatever the entry point's signature, so
// that every entry point fits in one array.
template <class T>
const void* entry(T* p) {
    return reinterpret_cast<const void*>(p);
}

// The addresses of the entry points in a fixed order. The list ends with a null pointer, where a
// reader of it stops, so a new entry point goes in before the null.
const void* const symbols[] = {
    entry(&kel_marker),
    entry(&kel_trace_end),
    entry(&kel_trace_level),
    entry(&kel_trace_start),
    entry(&kel_emit),
    entry(&kel_write_binary),
    entry(&kel_write_ascii),
    entry(&kel_write_nothing),
    entry(&kel_record_format),
    entry(&kel_emit_hashloc),
    entry(&kel_emit_reserve_id),
    entry(&kel_read_settings),
    entry(&kel_get_runid),
    entry(&kel_export_runid),
    entry(&kel_calloc),
    entry(&kel_header_value),
    entry(&kel_write_header),
    entry(&kel_write_entries),
    entry(&kel_write_file_element),
    entry(&kel_open_data_file),
    entry(&kel_check_rotation),
    entry(&mal_reserve_id),
    entry(&_mal_reserve_id),
    entry(&mem_alloc_id),
    entry(&mal_change_block_size_of_id),
    entry(&mal_free_id_loc),
    entry(&mem_free_id),
    entry(&mal_reset_id_loc),
    entry(&mem_reset_id),
    entry(&mal_id_is_in_use),
    entry(&malloc_totals),
    entry(&MAL_SET_COLOR),
    entry(&g_al_alloc_setmalsrc),
    entry(&mal_set_m_help_callbacks),
    entry(&mal_allocater),
    entry(&mal_allocater_c),
    entry(&mem_alloc),
    entry(&mal_free_loc),
    entry(&mem_free),
    entry(&mal_realloc),
    entry(&mal_usable_size),
    entry(&mal_report_realloc),
    entry(&mal_strsave),
    entry(&mal_strsave_c),
    entry(&new_char_string),
    entry(&new_uchar_string),
    entry(&mal_memsave),
    entry(&mal_memsave_c),
    entry(&mal_collect_garbage),
    entry(&deleteStackOp),
    entry(&cntr_overleap),
    entry(&put_cntr_overleap_on),
    entry(&put_cntr_overleap_off),
    entry(&mal_gap_detect),
    entry(&mem_all_blocks_ok),
    entry(&mem_for_all_blocks),
    entry(&mem_size_allocated),
    entry(&mem_size_allocated_on_id),
    entry(&mem_all_ids_freed),
    entry(&mem_p_valid),
    entry(&mem_p_in_block),
    entry(&report_error),
    entry(&mal_check_invariants),
    nullptr,
};
}  // namespace

// Hands out the array itself, with C linkage so that it can be found by name. The array lives for
// the whole program, so the pointer stays valid, and the entries up to the null are the whole
// list.
extern "C" const void* const* kel_alloc_symbol_list(void) { return symbols; }
