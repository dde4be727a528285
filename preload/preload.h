// The preload library (libkel_preload.so): traces an unmodified program's heap. Loaded through
// LD_PRELOAD (kel-run sets it up), it interposes the C allocation functions and the C++
// operators new and delete, takes the memory from glibc itself (__libc_malloc and friends), and
// writes allocation, free and reallocation records of group zero, colour 0, through the recorder
// of alloc/ (kel_alloc.h); the common ones straight into its binary buffer (mal_internal.h). Each record's location is the call site: the return address of the
// allocating call, or the first frame outside the C and C++ runtime libraries when the call came
// from inside them. With stacks asked for (KEL_STACKS=DEPTH), an allocation's location is its
// call stack instead, from that same first frame outward. Each thread is a process of the trace
// (P and s records with its thread id).
//
// Never disturbs the program: a per-thread guard keeps the recorder's own allocations (and any
// allocation made while a record is being written, as from a signal handler) untraced;
// allocations before the recorder starts are kept in a small table and recorded at the start;
// a forked child without exec drops the trace it inherited without writing to it.
//
// This module is glibc- and ELF-specific by nature (symbol interposition, the dynamic loader's
// interfaces), so it makes those calls itself rather than through platform/.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kel::preload {

// Fills out with the text of a code address (a return address): "function (file:line)" when the
// debug information places its call, else "function+0xOFF (object)", the object's base name
// alone when no symbol covers the address. Allocates only through the standard heap while the
// caller holds the re-entry guard.
void describe_address(const void* address, char* out, std::size_t cap);

// True when the address lies in an object the loader has loaded.
bool in_loaded_object(const void* address);

// Notes the address ranges of the C and C++ runtime libraries loaded now.
void find_runtime_ranges();
// True when the code address lies in one of those libraries.
bool in_runtime(const void* address);
// True when the code address lies in this library (its own copy of the C++ run time included).
bool in_self(const void* address);
// True when the code address lies in a function of the C++ library's namespaces (std,
// __gnu_cxx), such as an allocator template instantiated in the program itself.
bool in_library_template(const void* address);
// The first return address on the stack, above the caller, that lies outside this library and
// for which skip is false; null when the stack cannot be walked that far.
const void* first_frame_outside(bool (*skip)(const void* address));

// ---- Call stacks (stacks.cpp), for kel-run --stacks ----
// The deepest stack recorded, in frames.
inline constexpr int kMaxStackDepth = 256;
// Opens Debian's libunwind for the walks; false when it cannot be used, and the C++ run time's
// unwinder (slower, one look-up of the unwind tables per frame) walks instead.
bool start_unwinder();
// The code addresses of the calling thread's stack, innermost first, at most cap; never called
// under the tracer's lock (a walk may take the loader's), always under the re-entry guard.
int unwind_stack(void** frames, int cap);
// Under the lock: the location value of the stack frames[0..n), innermost first; its H record
// (the folded text, outermost frame first) is written the first time. Null without memory.
const char* stack_location(const std::uintptr_t* frames, int n);

// ---- Ends of the process image (life.cpp, with the trace's side in intercept.cpp) ----
// Once the trace runs: looks up the functions behind the interposed exits, execs and signal
// calls, and catches the fatal signals whose action is the default.
void watch_process_end();
// Each does something only in the traced process itself (not a child made by vfork, which
// shares its memory) on a thread that is not inside the tracer.
// _exit, _Exit: ends the trace as at exit.
void end_before_exit();
// A fatal signal: writes out the buffered records without waiting for the lock; the header is
// completed later (by kel-run), since ending it is not safe in a signal handler.
void write_out_for_signal();
// An exec: ends the header; true when it did, and exec_failed must follow a failed exec.
bool end_before_exec();
void exec_failed();

}  // namespace kel::preload
