// Public interface of the allocator and its trace recorder, callable from C.
// Conventions: functions return 0 on success and (unsigned)-1 or null on failure; nothing
// throws. State is process-wide and used from one thread at a time.
//
// The recorder is configured only by environment variables (KEL_TRACE, KEL_LEVEL, KEL_DIR,
// KEL_SIZE, KEL_RUNID, KEL_BUFMODE, KEL_NOPID, KEL_PRE_ALLOC). It never allocates through the
// traced allocator, never stops the program: any failure switches it off (kel_trace_level 0)
// with a line on standard error or an error element in the header document.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// The allocator library's public entry points, in a fixed order, ending with a null entry.
const void* const* kel_alloc_symbol_list(void);

// ---- Trace recorder ----

// -1 before the start was tried, 0 off, 1 binary trace, 2 ascii trace. Read it before
// gathering the values of a record: records are only wanted while it is above 0.
extern int kel_trace_level;

// The current record writer: kel_write_binary, kel_write_ascii or kel_write_nothing. The
// format is a record type's ascii line format (kel_record_format); its first character is the
// tag. Values follow in field order: int or unsigned for %d/%u, a pointer for %p, a text for
// %s. Returns 0 when the record was written or deliberately ignored, -1 when it was dropped
// because the trace has no open data file (never started, ended or stopped).
typedef int (*kel_writer_fn)(const char* format, ...);
extern kel_writer_fn kel_emit;

int kel_write_binary(const char* format, ...);
int kel_write_ascii(const char* format, ...);
int kel_write_nothing(const char* format, ...);

// The ascii line format of a record type ("a %u %d %p %p %u %u %p \n"); empty text for an
// unknown tag and before the header document has been written.
const char* kel_record_format(char tag);

// Reads the settings once; later calls do nothing.
void kel_read_settings(void);
// The run id, settling the process id as run id when the settings give none.
const char* kel_get_runid(void);
// Puts KEL_RUNID=<run id> into the environment for child processes. 0, or -1 without memory.
int kel_export_runid(void);
// Zeroed bytes from the standard heap (never the traced allocator); null when out of memory.
void* kel_calloc(size_t bytes);

// Starts the trace from the settings; only the first call does anything. Normally called by
// the allocator at its first allocation; tools call it themselves.
void kel_trace_start(void);
// Ends the trace and completes the header document. Registered at exit; safe to call again.
void kel_trace_end(void);

// Header document pieces; each does nothing when no header document is open.
void kel_write_header(void);
void kel_write_entries(void);
void kel_write_file_element(void);
void kel_header_value(int indent, const char* name, const char* format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 3, 4)))
#endif
    ;

// 0 on success, -1 when the data file cannot be created.
int kel_open_data_file(void);
// 0 while writing may go on (possibly into a new data file), 1 once the trace was stopped.
int kel_check_rotation(void);

// Writes an H record for a source location the first time its address is seen.
void kel_emit_hashloc(const char* location);
// Writes T, H (when new) and R for the reservation of a memory id; the writer's result.
int kel_emit_reserve_id(unsigned id, unsigned default_size, const char* location,
                        const char* reserve_type, int nr_colors);
// Writes T and a user marker with the formatted text (cut to 1023 characters); works in any
// state of the recorder. The writer's result.
int kel_marker(const char* format, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 1, 2)))
#endif
    ;

#ifdef __cplusplus
}
#endif
