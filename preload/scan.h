// What still refers to the blocks live at the end of a traced program. The preload keeps the
// address and size of every block it recorded as live in a table of its own (open addressing in
// memory mapped for it, never the heap), updated under the record lock it already holds. At the
// end of the trace a conservative scan of the program's memory sorts those blocks the way leak
// checkers do: reachable from the roots (writable data of the loaded objects, other writable
// private memory that is not the heap, the stack and registers of the thread that ends the
// trace) through pointers to their start; only through pointers into their middle; referred to
// only by blocks not reachable (indirectly lost); not referred to at all (definitely lost). The
// result goes into <stem>.kelscan beside the trace set's header (the recorder creates it).
//
// Glibc- and ELF-specific like the rest of the preload (the loader's object list, the process's
// map of its memory), so it makes those calls itself.
#pragma once

#include <cstddef>

namespace kel::preload {

// Under the record lock (or with one thread), for blocks whose records were written.
void live_add(void* block, std::size_t size);
void live_remove(void* block);

// At the end of the trace, before the recorder closes its files, under the record lock and the
// re-entry guard: scans and writes the side file. Does nothing when the table lost a block
// (out of mapped memory) or no trace runs.
void scan_at_end();

}  // namespace kel::preload
