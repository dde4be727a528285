// Public interface of the allocator and its trace recorder, callable from C.
// Conventions: functions return 0 on success and (unsigned)-1 or null on failure; nothing
// throws. State is process-wide. While the process has more than one thread, every call takes
// one lock shared by the allocator and the recorder, so threads may allocate, free and record
// at the same time; a single-threaded process takes no lock. State carried from one call to the
// next (MAL_SET_COLOR, g_al_alloc_setmalsrc, mal_report_realloc) is not per thread: set it and
// make the call it is meant for from one thread, with no other thread allocating in between.
//
// The recorder is configured only by environment variables (KEL_TRACE, KEL_LEVEL, KEL_DIR,
// KEL_SIZE, KEL_RUNID, KEL_BUFMODE, KEL_NOPID, KEL_PRE_ALLOC). It never allocates through the
// traced allocator, never stops the program: any failure switches it off (kel_trace_level 0)
// with a line on standard error or an error element in the header document.
#pragma once

// printf-style checks of format arguments, by the GNU rules the formats follow everywhere (with
// mingw-w64 plain "printf" means Microsoft's rules, which reject %zu).
#if defined(__MINGW32__)
#define KEL_ALLOC_PRINTF(fmt, args) __attribute__((format(gnu_printf, fmt, args)))
#elif defined(__GNUC__)
#define KEL_ALLOC_PRINTF(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define KEL_ALLOC_PRINTF(fmt, args)
#endif

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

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
// The heap kel_calloc takes from: the C library's (calloc and free) unless set here. A tracer
// that interposes the program's malloc gives the C library's own functions before the start,
// so that the recorder's blocks never pass through what it traces.
typedef void* (*kel_calloc_fn)(size_t count, size_t bytes);
typedef void (*kel_free_fn)(void* block);
void kel_set_recorder_heap(kel_calloc_fn calloc_fn, kel_free_fn free_fn);

// The buffer file, <prefix>.<pid>[-N].kelbuf beside the header document while the trace runs:
// records not yet written into the data file, kept by the kernel when the process dies. Its
// head is the data file's byte offset where they belong (8 bytes) and that file's number (4),
// little-endian, then 4 bytes unused; the records follow, up to the first zero byte (a binary
// record's tag, or the end of an ascii line's text). kel-run moves them into the data file of a
// process that died; a trace that ends removes the file.
#define KEL_BUFFER_HEAD_BYTES 16
#define KEL_BUFFER_RECORD_BYTES 65536

// Starts the trace from the settings; only the first call does anything. Normally called by
// the allocator at its first allocation; tools call it themselves.
void kel_trace_start(void);
// Ends the trace and completes the header document. Registered at exit; safe to call again.
void kel_trace_end(void);
// A file of this trace set beside its header, <prefix>.<pid>[-<image>].<suffix>, created (or
// truncated) in the run directory the way the trace's own files are, never through a link;
// *trace_pid gets the set's number as the analysis names it (the pid, and the image times
// 10000000 after an exec). Null while no trace runs or when the file cannot be made.
FILE* kel_trace_side_file(const char* suffix, long long* trace_pid);
// In a child made by fork: lets go of the trace inherited from the parent without writing a
// byte of it (the parent goes on writing those files) and switches the recorder off. Call it
// from the child's fork handler, while no other thread exists.
void kel_trace_drop_inherited(void);
// A tracer inside an unmodified program calls this before the start: the run id then reaches
// children only through the settings the tracer was given, and the program's environment, and
// any putenv it defines, are never touched.
void kel_keep_environment(void);
// Writes the records buffered so far into the data file; the header is left as it is. Safe in
// a signal handler when the caller holds the recorder's lock and nothing else of the recorder
// runs on this thread: it neither allocates nor closes anything.
void kel_trace_flush(void);
// Before the process image is replaced: the records are written and the header document is
// ended as for an exit, with the files kept open. 1 when it was ended, else 0.
int kel_trace_end_for_exec(void);
// The replacement failed: the end written by kel_trace_end_for_exec is cut off again and the
// trace goes on.
void kel_trace_exec_failed(void);

// Header document pieces; each does nothing when no header document is open.
void kel_write_header(void);
void kel_write_entries(void);
void kel_write_file_element(void);
void kel_header_value(int indent, const char* name, const char* format, ...)
    KEL_ALLOC_PRINTF(3, 4)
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
    KEL_ALLOC_PRINTF(1, 2)
    ;

// ---- Allocator ----
//
// Memory is divided into groups, each named by a memory id (28 bits) and released or reset as a
// whole. Id 0 is the base group (never freed piece by piece), id 1 group zero (the default group
// for memory that is freed); further ids are reserved at run time. Every allocation carries a
// colour (0 to the group's number of colours - 1) under which the group keeps its statistics.
//
// Locations: every call that takes a location wants the address of a constant text naming a
// source file and line ("file.c@12"); traces carry the address and the text once. A location set
// with g_al_alloc_setmalsrc replaces the location of the next call that takes one.
//
// Memory errors (a misaligned address, an entry freed twice, an unknown id, broken links) write
// the memory error report and end the process; they never return.
//
// M_ENTRY_ADD_LOC, set before the first allocation, keeps the allocation and free locations in
// every entry (a 40-byte entry header in place of 24).

typedef struct m_group m_group;

// Asked with a place for the count (colour 0), stores the number of colours there (1 to 16);
// returns the colour's name, or null when it has none.
typedef const char* (*mal_color_name_fn)(int color, int* nr_colors);

// Allocation flags. The group is the first of MAL_BASE_GROUP, MAL_GROUP_ZERO, MAL_ID_GROUP and
// MAL_GIVEN_GROUP that is set.
#define MAL_BASE_GROUP 1  /* the base group */
#define MAL_GROUP_ZERO 2  /* group zero */
#define MAL_ID_GROUP 4    /* the group of the id argument (ids below 2: group zero) */
#define MAL_GIVEN_GROUP 8 /* the group argument */
#define MAL_WITH_FREE 16  /* an entry that can be freed and reallocated one by one */
#define MAL_CLEAR 32      /* zeroed memory */

// -- Memory ids --

// Reserves a group with the given id, or with the next free automatic id (2 to 268435454, then
// 2 again) for id 0. The block size is rounded up to a multiple of 1024 (0 gives 1024). The
// description is the format applied to the arguments; the exact format "xml:" gives
// "xml:proc <n>:loc <text>" from the functions of mal_set_m_help_callbacks when both are set.
// Without a colour function the group has one colour. Returns the id, or 0 when the id is taken,
// cannot be held in an entry (1, or 268435455 and above), no id is free, or the colour function
// declares fewer than 1 or more than 16 colours.
unsigned mal_reserve_id(unsigned id, unsigned long block_size, mal_color_name_fn color_names,
                        const char* format, ...)
    KEL_ALLOC_PRINTF(4, 5)
    ;
unsigned _mal_reserve_id(unsigned id, const char* location, unsigned long block_size,
                         mal_color_name_fn color_names, const char* format, va_list args);
// Reserves an automatic id; the description is taken as it is.
unsigned mem_alloc_id(const char* description, unsigned long block_size,
                      mal_color_name_fn color_names);
// 0, or (unsigned)-1 for an unknown id.
unsigned mal_change_block_size_of_id(unsigned id, unsigned long block_size);
// Releases a group with all its memory: 0, or (unsigned)-1 for id 0, id 1 or an unknown id.
unsigned mal_free_id_loc(unsigned id, const char* location);
unsigned mem_free_id(unsigned id);
// Empties a group and keeps its id: 0, or (unsigned)-1 for id 0, id 1 (group zero holds every
// group's statistics) or an unknown id.
unsigned mal_reset_id_loc(unsigned id, const char* location);
unsigned mem_reset_id(unsigned id);
// 1 when the group has an entry with free in use; 0 otherwise and for an unknown id.
int mal_id_is_in_use(unsigned id);
// Bytes of the group's memory blocks in use (not free), or -1 for an unknown id.
long long malloc_totals(unsigned id);
// The colour of the next allocation; every allocation sets it back to 0.
void MAL_SET_COLOR(int color);
// The location of the next call that takes one. Returns 0.
int g_al_alloc_setmalsrc(const char* location);
void mal_set_m_help_callbacks(int (*process_number)(void), const char* (*location)(void));

// -- Allocation --

// size bytes in the group the flags choose (group read only with MAL_GIVEN_GROUP). Null when no
// group is chosen, for a size of 0 or less without free, a negative size with free, or a size
// whose entry does not fit 32 bits. A size of 0 with free gives an entry without payload.
void* mal_allocater(long size, const char* location, unsigned flags, unsigned id, m_group* group);
void* mal_allocater_c(int color, long size, const char* location, unsigned flags, unsigned id,
                      m_group* group);
// With free, in the group of the id.
void* mem_alloc(long size, unsigned id, int color, const char* location);
// Frees an allocation with free; null does nothing. The result means nothing.
int mal_free_loc(void* address, const char* location);
int mem_free(void* address, const char* location);
// Bytes the caller may use in an allocation with free (its entry less the header); 0 for null.
unsigned long mal_usable_size(const void* address);
// Resizes an allocation with free, in place when it does not grow, else by moving it (the new
// bytes are zero). Null allocates with free, cleared, in group zero. Returns the address, or null
// (old allocation unchanged) when a new allocation fails or the size is negative.
void* mal_realloc(void* address, long size, const char* location);
// The caller is about to reallocate this allocation by its own means: the next allocation with
// free is recorded as its reallocation.
void mal_report_realloc(void* address);
// Copies of a text. Group by MAL_ID_GROUP, else MAL_GROUP_ZERO, else MAL_BASE_GROUP; texts without
// free are packed into the group's string pool. An empty text, or no group, gives one shared
// empty text (except an empty text with free outside the base group, which is copied).
char* mal_strsave(const char* text, unsigned flags, unsigned id, const char* location);
char* mal_strsave_c(int color, const char* text, unsigned flags, unsigned id, const char* location);
// Copies with free in group zero.
char* new_char_string(const char* text);
unsigned char* new_uchar_string(const unsigned char* text);
// A copy of length bytes in a new allocation; null for a length of 0 or less.
void* mal_memsave(const void* bytes, long length, unsigned flags, unsigned id,
                  const char* location);
void* mal_memsave_c(int color, const void* bytes, long length, unsigned flags, unsigned id,
                    const char* location);
// Merges neighbouring free entries of group zero: 1 when anything changed, else 0.
int mal_collect_garbage(void);
// A stack of locations (2047 deep): operation 1 pushes, 2 pops (both return the allocator's own
// location), 3 returns the top, or location when the stack is empty.
const char* deleteStackOp(const char* location, int operation);

// Kept for programs written against allocators that had them; they do nothing.
void cntr_overleap(void);
void put_cntr_overleap_on(void);
void put_cntr_overleap_off(void);
void mal_gap_detect(void);
void mem_all_blocks_ok(void);
void mem_for_all_blocks(void (*visit)(void* block, long size));
long mem_size_allocated(void);                    /* 0 */
long mem_size_allocated_on_id(unsigned id);       /* 0 */
int mem_all_ids_freed(void);                      /* 1 */
int mem_p_valid(const void* address);             /* 1 */
void* mem_p_in_block(void* address, void* block); /* address */

// -- Heap memory --
//
// Groups take their blocks from the global free memory (what released and reset groups gave
// back; never returned to the system) before committing fresh pages. Pages are committed in
// units of VORN_ALLOC_PAGE_SIZE KB (default and minimum 64 KB), each commit reserved on its own
// unless a reserve size is set. A failure of the system to reserve or commit ends the process
// with exit code 1.

// Sets the size of the regions of address space that commits are taken from, rounded down to
// 64 KB; 0 reserves every commit on its own. The all-ones value reads VORN_ALLOC_RESERVE_MEM (KB;
// from the environment, else the installation's stored settings, else 128 MB). Returns the size
// kept.
size_t set_alloc_reserve_mem_size(size_t size);
// Gives the reserved, not yet committed parts of the regions back to the system and forgets the
// regions; committed memory stays in use.
void free_alloc_reserved_mem_blocks(void);
// A replacement memory source: memory of the asked size (aligned to 8 bytes, never given back),
// or null when there is none. Null switches back to the allocator's own source.
typedef void* (*mal_system_allocator_fn)(size_t bytes);
void mal_set_system_allocator(mal_system_allocator_fn source);
// Hooks of the low-memory check, which runs after each commit once a threshold is set (none is
// by default): the xmlhand hook is called once and removed; without it the error hook is called
// and the check stops. Each returns the hook installed before.
typedef void (*mal_error_hook_fn)(void);
mal_error_hook_fn set_alloc_error_hook(mal_error_hook_fn hook);
mal_error_hook_fn set_alloc_error_hook_xmlhand(mal_error_hook_fn hook);

// -- Memory report and memory errors --
//
// Report and error lines go to the memory report file, m_help.<pid>.mlog in the log directory
// (KVR_LOG, else log under the installation root, either with KVR_LOG_PSET_SUBDIR added) when it
// exists, else in the working directory; the path is fixed at the first report. They also go
// to the report hooks.

#define M_HELP_TOTALS 1 /* totals */
#define M_HELP_FREE 2   /* free lists */
#define M_HELP_USED 4   /* used lists */
#define M_HELP_BLOCKS 8 /* memory blocks, and the gap analysis */
#define M_HELP_GAPS 16  /* gap analysis */

// Writes one memory report with the sections the flags select; every group's details and colour
// table are always written. The event text is the format applied to the arguments.
void m_help_ex(int flags, const char* start, const char* event_format, ...)
    KEL_ALLOC_PRINTF(3, 4)
    ;
// m_help_ex with the event text "called from m_help"; the last two arguments are not used.
void m_help_loc(const char* start, int flags, int unused, const char* argument);
// Receives each finished report line (with its line end). A hook installed as both is called
// once per line. Each returns the hook installed before.
typedef void (*m_help_hook_fn)(const char* line);
m_help_hook_fn m_help_hook(m_help_hook_fn hook);
m_help_hook_fn m_help_hook_std(m_help_hook_fn hook);

// Reports a memory error: the message in the memory report file and as markers in the trace.
// Flag 2 adds a memory report of totals, free and used lists. Flag 1 makes it fatal: the trace
// ends and the process ends through the fatal hook, else abort. Returns 0 otherwise.
int report_error(const char* location, int flags, const char* format, ...)
    KEL_ALLOC_PRINTF(3, 4)
    ;

// -- Checks --

// Walks every group, the free lists and the global free memory: null when all agree, else a
// description of the first fault found. For tests and debugging; it may allocate from the
// standard heap.
const char* mal_check_invariants(void);

// ---- Typed records ----
//
// What a run time around the allocator records about the program it runs: SQL operations,
// processes, objects and their functions, call flow, symbols, markers. Each call writes one
// record of the type named in its comment, with the values in the record's field order; each
// costs one predictable branch while tracing is off (kel_trace_level 0 or below) and returns
// 0 then. While tracing, the result is the writer's (0 written, -1 dropped). A null text is
// recorded as an empty one. Nothing is recorded before the recorder has started: it starts at
// the first allocation through this allocator, or at kel_trace_start().

// SQL operation entry (Q): the query id, the kind of operation (a letter such as 'p' prepare,
// 'e' execute, 'f' fetch, 'c' close) and the statement text.
int kel_query_in(int qid, int type, const char* query);
// SQL operation exit (q): the query id and the id of the prepared query it ran (0 for none).
int kel_query_out(int qid, int linked_qid);

// Start of a process (P) with its parent and session name; its end (X).
int kel_process_start(int pid, int parent, const char* session_name);
int kel_process_end(int pid);
// The current process changes from curr_pid to new_pid (s).
int kel_schedule(int curr_pid, int new_pid);
// A special context function of a process (B).
int kel_process_special_load(unsigned pid, int funnr, const char* funcname);

// An object is loaded (L) and linked to a process (p); its functions (l) and the run-time
// functions it calls (b) are named by number.
int kel_object_load(unsigned id_of_obj);
int kel_object_link(int pid, unsigned id_of_obj);
int kel_object_function_load(unsigned id_of_obj, int funnr, const char* funcname);
int kel_object_global_load(unsigned id_of_obj, int funnr, const char* funcname);

// Call flow between functions of objects: entry (I) and exit of the latest entry (O).
int kel_flow_in(unsigned parent_id, int parent_funnr, unsigned child_id, int child_funnr);
int kel_flow_out(void);
// Calls into run-time functions: entry (i) with the calling function, the callee's number,
// a symbol and the arguments as text; exit (o).
int kel_hshell_flow_in(unsigned id_of_obj, int fun3glnr, int funnr, const void* sym,
                       const char* args);
int kel_hshell_flow_out(unsigned id_of_obj, int fun3glnr, int funnr, const char* args);

// Symbols: a new symbol (d), its storage (y), its dimensions (D) and its data dictionary
// type name (Y).
int kel_symbol_new_sym(const void* sym, int symnr, int sym_type);
int kel_symbol_alloc(const void* sym, unsigned flags, unsigned size, const char* name);
int kel_symbol_dims(const void* sym, unsigned nrdims, unsigned dim0, unsigned dim1,
                    unsigned dim2, unsigned dim3);
int kel_symbol_dd_name(const void* sym, const char* dd_name);

// Figures of the system's own allocator (M).
int kel_mallinfo(unsigned arena, unsigned used, unsigned freed);

// A time stamp and a user marker with this text (C), as kel_marker("%s", text), but nothing
// at all while tracing is off.
int kel_marker_text(const char* text);

// ---- end of typed records ----

#ifdef __cplusplus
}
#endif
