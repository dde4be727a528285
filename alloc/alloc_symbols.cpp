// The list of public entry points, shown by kel under VORN_DISPLAY_ALLOC_SYMBOLS. It grows as
// entry points are added; the null entry stays last.
#include "alloc/kel_alloc.h"

namespace {
template <class T>
const void* entry(T* p) {
    return reinterpret_cast<const void*>(p);
}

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
    nullptr,
};
}  // namespace

extern "C" const void* const* kel_alloc_symbol_list(void) { return symbols; }
