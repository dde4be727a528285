// Public interface of the allocator and its trace recorder, callable from C.
// Conventions: functions return 0 on success and (unsigned)-1 or null on failure; nothing
// throws. State is process-wide and used from one thread at a time.
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

// The allocator library's public entry points, in a fixed order, ending with a null entry.
const void* const* kel_alloc_symbol_list(void);

#ifdef __cplusplus
}
#endif
