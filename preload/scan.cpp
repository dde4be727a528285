// The table of live blocks and the scan at the end of the trace.
#include "preload/scan.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "alloc/kel_alloc.h"
#include "platform/platform.h"

namespace {

using Addr = std::uintptr_t;

void* map_bytes(std::size_t bytes) {
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : p;
}

using kel::preload::live_table;
using kel::preload::live_capacity;
using kel::preload::LiveSlot;

// ---- The scan ----

enum State : unsigned char { kUnreached = 0, kPossible, kReachable, kIndirect };
constexpr char kStateLetter[] = {'D', 'P', 'R', 'I'};

struct Block {
    Addr addr;
    std::size_t size;
    unsigned char state;
};

struct Range {
    Addr lo, hi;
};

// Memory of the scan itself, and of this library, that holds addresses of blocks without
// referring to them: never a root.
constexpr std::size_t kOwnMax = 16;
Range own[kOwnMax];
std::size_t own_count = 0;

void add_own(const void* p, std::size_t bytes) {
    if (p && own_count < kOwnMax)
        own[own_count++] = {reinterpret_cast<Addr>(p), reinterpret_cast<Addr>(p) + bytes};
}

struct Scan {
    Block* blocks = nullptr;
    std::size_t count = 0;
    Addr lo = 0, hi = 0;  // the lowest start and the highest end of any block
    std::size_t* stack = nullptr;  // blocks whose contents are still to be scanned
    std::size_t depth = 0, stack_cap = 0;
};
Scan scan;

// The block that holds the address, or -1.
inline long find_block(Addr w) {
    if (w < scan.lo || w >= scan.hi) return -1;
    std::size_t lo = 0, hi = scan.count;
    while (lo < hi) {
        const std::size_t mid = (lo + hi) / 2;
        if (scan.blocks[mid].addr <= w)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0) return -1;
    const Block& b = scan.blocks[lo - 1];
    // A block of no bytes is referred to by its own address only.
    if (w >= b.addr + (b.size ? b.size : 1)) return -1;
    // The allocator's own pointers (the C library's arena state, its lists of free chunks) name
    // the header of the chunk that follows, whose first word the block before may use for its
    // last bytes: an aligned address in those bytes is not the program's.
    if (w != b.addr && (w & 15) == 0 && w + 8 >= b.addr + b.size) return -1;
    return static_cast<long>(lo - 1);
}

inline void push(std::size_t i) {
    if (scan.depth < scan.stack_cap) scan.stack[scan.depth++] = i;
}

// From a root or a block found reachable: a pointer to a block's start makes it reachable, one
// into its middle possibly so; each rise is scanned once more.
inline void mark_word(Addr w) {
    const long i = find_block(w);
    if (i < 0) return;
    Block& b = scan.blocks[i];
    const unsigned char via = w == b.addr ? kReachable : kPossible;
    if (b.state == kUnreached || (b.state == kPossible && via == kReachable)) {
        b.state = via;
        push(static_cast<std::size_t>(i));
    }
}

// From a block that is not reachable: what it refers to, apart from the block the search
// started at, is lost through it.
inline void mark_word_indirect(Addr w, std::size_t leader) {
    const long i = find_block(w);
    if (i < 0 || static_cast<std::size_t>(i) == leader) return;
    Block& b = scan.blocks[i];
    if (b.state == kUnreached) {
        b.state = kIndirect;
        push(static_cast<std::size_t>(i));
    }
}

template <class Mark>
void scan_words(Addr lo, Addr hi, Mark mark) {
    lo = (lo + sizeof(Addr) - 1) & ~Addr{sizeof(Addr) - 1};
    for (Addr at = lo; at + sizeof(Addr) <= hi; at += sizeof(Addr)) {
        Addr w;
        std::memcpy(&w, reinterpret_cast<const void*>(at), sizeof w);
        mark(w);
    }
}

template <class Mark>
void drain(Mark mark) {
    while (scan.depth) {
        const Block& b = scan.blocks[scan.stack[--scan.depth]];
        scan_words(b.addr, b.addr + b.size, mark);
    }
}

std::size_t page_bytes() { return static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)); }

// While other threads run they may unmap memory the scan is about to read (the heap's blocks
// stay, their frees wait for the lock): roots are then read through a copy that fails rather
// than faults.
bool careful = false;
alignas(8) unsigned char copy_buffer[1 << 16];

void scan_words_copied(Addr lo, Addr hi) {
    lo = (lo + sizeof(Addr) - 1) & ~Addr{sizeof(Addr) - 1};
    const std::size_t page = page_bytes();
    while (lo + sizeof(Addr) <= hi) {
        const std::size_t want = std::min<std::size_t>(sizeof copy_buffer, hi - lo);
        iovec local{copy_buffer, want};
        iovec remote{reinterpret_cast<void*>(lo), want};
        const ssize_t got = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
        if (got <= 0) {
            lo = (lo / page + 1) * page;  // gone: on from the next page
            continue;
        }
        const Addr base = reinterpret_cast<Addr>(copy_buffer);
        scan_words(base, base + static_cast<std::size_t>(got), mark_word);
        lo += static_cast<std::size_t>(got);
    }
}

// A root range less the memory of the scan and of this library.
void scan_root(Addr lo, Addr hi) {
    for (std::size_t k = 0; k < own_count && lo < hi; ++k) {
        const Range& o = own[k];
        if (o.hi <= lo || o.lo >= hi) continue;
        if (o.lo > lo) scan_root(lo, o.lo);
        lo = o.hi;
    }
    if (lo >= hi) return;
    if (careful)
        scan_words_copied(lo, hi);
    else
        scan_words(lo, hi, mark_word);
}

// Anonymous memory a page at a time as far as it is resident: pages never touched hold zeros,
// and reading them would fill a reservation of gigabytes with page tables.
void scan_anonymous(Addr lo, Addr hi) {
    const std::size_t page = page_bytes();
    constexpr std::size_t kPages = 1024;
    unsigned char resident[kPages];
    for (Addr at = lo; at < hi;) {
        const std::size_t pages = std::min<std::size_t>(kPages, (hi - at) / page);
        if (pages == 0) break;
        if (::mincore(reinterpret_cast<void*>(at), pages * page, resident) != 0) {
            scan_root(at, at + pages * page);
        } else {
            for (std::size_t p = 0; p < pages;) {
                std::size_t q = p;
                while (q < pages && (resident[q] & 1)) ++q;
                if (q > p) scan_root(at + p * page, at + q * page);
                p = q + 1;
            }
        }
        at += pages * page;
    }
}

// True when the range holds a live block: heap memory of the allocator, whose free parts keep
// stale addresses. Its live blocks are scanned when they are reached, never as roots.
bool holds_block(Addr lo, Addr hi) {
    if (hi <= scan.lo || lo >= scan.hi) return false;
    std::size_t a = 0, b = scan.count;
    while (a < b) {
        const std::size_t mid = (a + b) / 2;
        if (scan.blocks[mid].addr < lo)
            a = mid + 1;
        else
            b = mid;
    }
    return a < scan.count && scan.blocks[a].addr < hi;
}

// The first heap of one of glibc's further arenas: aligned to its largest size, and its first
// word names the arena state that follows it on its first page.
bool arena_heap(Addr lo, Addr hi) {
    constexpr Addr kHeapMax = Addr{64} << 20;
    if (lo % kHeapMax != 0 || hi - lo < sizeof(Addr)) return false;
    Addr first;
    std::memcpy(&first, reinterpret_cast<const void*>(lo), sizeof first);
    return first > lo && first < lo + page_bytes();
}

Addr hex_field(const char*& p, const char* end) {
    Addr v = 0;
    for (; p < end; ++p) {
        const char c = *p;
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) break;
        v = v * 16 + static_cast<Addr>(d);
    }
    return v;
}

// One line of the process's memory map: a root when it is private writable memory that is
// neither the heap nor this library's.
void scan_mapping(const char* line, const char* end, Addr stack_lo) {
    const char* p = line;
    const Addr lo = hex_field(p, end);
    if (p >= end || *p != '-') return;
    ++p;
    Addr hi = hex_field(p, end);
    if (end - p < 6 || p[1] != 'r' || p[2] != 'w' || p[4] != 'p') return;  // " rw-p"
    p += 6;
    const Addr offset = hex_field(p, end);
    // device, inode, then the name (may be absent)
    for (int field = 0; field < 2 && p < end; ++field) {
        while (p < end && *p == ' ') ++p;
        while (p < end && *p != ' ') ++p;
    }
    while (p < end && *p == ' ') ++p;
    const char* name = p;
    const std::size_t name_len = static_cast<std::size_t>(end - p);
    if (name_len && name[0] == '[') {
        if (name_len == 6 && std::memcmp(name, "[heap]", 6) == 0) return;
        if (name_len < 7 || std::memcmp(name, "[stack", 6) != 0) return;  // [vvar] and the like
    }
    if (holds_block(lo, hi)) return;
    // The thread that ends the trace: its stack below the scan's caller is the scan's own.
    if (stack_lo > lo && stack_lo < hi) {
        scan_root(stack_lo, hi);
        return;
    }
    if (name_len && name[0] == '/') {
        // A file mapped privately: only as far as the file goes, past its end reading faults.
        char path[4096];
        if (name_len >= sizeof path) return;
        std::memcpy(path, name, name_len);
        path[name_len] = 0;
        struct stat st {};
        if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return;
        const std::size_t page = page_bytes();
        const Addr file_bytes = static_cast<Addr>(st.st_size);
        if (file_bytes <= offset) return;
        const Addr readable = (file_bytes - offset + page - 1) / page * page;
        if (lo + readable < hi) hi = lo + readable;
        scan_root(lo, hi);
        return;
    }
    if (!name_len && arena_heap(lo, hi)) return;
    scan_anonymous(lo, hi);
}

int note_own_object(dl_phdr_info* info, std::size_t, void* data) {
    const auto self = reinterpret_cast<Addr>(data);
    bool mine = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        const Addr at = info->dlpi_addr + ph.p_vaddr;
        if (ph.p_type == PT_LOAD && self >= at && self < at + ph.p_memsz) mine = true;
    }
    if (!mine) return 0;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W))
            add_own(reinterpret_cast<const void*>(info->dlpi_addr + ph.p_vaddr), ph.p_memsz);
    }
    return 1;
}

// The process's memory map, read whole into mapped memory; null when it cannot be read.
char* read_maps(std::size_t& bytes, std::size_t& cap) {
    const int fd = ::open("/proc/self/maps", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    cap = std::size_t{1} << 20;
    char* buf = static_cast<char*>(map_bytes(cap));
    bytes = 0;
    while (buf) {
        if (bytes == cap) {
            char* more = static_cast<char*>(map_bytes(cap * 2));
            if (more) std::memcpy(more, buf, bytes);
            ::munmap(buf, cap);
            buf = more;
            cap *= 2;
            if (!buf) break;
        }
        const ssize_t n = ::read(fd, buf + bytes, cap - bytes);
        if (n <= 0) break;
        bytes += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return buf;
}

// The side file: a line naming the trace set and run, a line per live block (address, bytes
// asked for, its state letter), and an end line with their number. The stream buffers them.
void write_result(std::FILE* out, long long trace_pid) {
    const char* runid = kel_get_runid();
    std::fprintf(out, "kelscan 1 %lld %s\n", trace_pid, runid ? runid : "");
    char line[64];
    char* const stop = line + sizeof line - 4;  // room for the blanks, the letter and the end
    for (std::size_t i = 0; i < scan.count; ++i) {
        const Block& b = scan.blocks[i];
        const auto address = std::to_chars(line, stop, b.addr, 16);
        if (address.ec != std::errc()) return;
        char* at = address.ptr;
        *at++ = ' ';
        const auto size = std::to_chars(at, stop, b.size);
        if (size.ec != std::errc()) return;
        at = size.ptr;
        *at++ = ' ';
        *at++ = kStateLetter[b.state];
        *at++ = '\n';
        std::fwrite(line, 1, static_cast<std::size_t>(at - line), out);
    }
    std::fprintf(out, "end %zu\n", scan.count);
}

// The registers of the thread that ends the trace, as the program left them, and where its
// stack stops being the program's: at its call of exit, else at the scan's call.
ucontext_t end_registers;
Addr exit_cfa = 0;
pid_t exit_tid = 0;

void run_scan(Addr stack_lo) {
    if (live_table.lost || kel_trace_level <= 0) return;
    careful = kel::platform::thread_count() != 1;
    long long trace_pid = 0;
    std::FILE* out = kel_trace_side_file("kelscan", &trace_pid);
    if (!out) return;

    const std::size_t block_bytes = (live_table.count + 1) * sizeof(Block);
    const std::size_t stack_bytes = (2 * live_table.count + 1) * sizeof(std::size_t);
    scan = {};
    scan.blocks = static_cast<Block*>(map_bytes(block_bytes));
    scan.stack = static_cast<std::size_t*>(map_bytes(stack_bytes));
    std::size_t maps_bytes = 0, maps_cap = 0;
    char* maps = scan.blocks && scan.stack ? read_maps(maps_bytes, maps_cap) : nullptr;
    if (maps) {
        scan.stack_cap = 2 * live_table.count + 1;
        for (std::size_t i = 0; i < live_capacity(); ++i)
            if (live_table.slots[i].addr)
                scan.blocks[scan.count++] = {live_table.slots[i].addr, live_table.slots[i].size, kUnreached};
        std::sort(scan.blocks, scan.blocks + scan.count,
                  [](const Block& a, const Block& b) { return a.addr < b.addr; });
        if (scan.count) {
            scan.lo = scan.blocks[0].addr;
            for (std::size_t i = 0; i < scan.count; ++i)
                scan.hi = std::max(scan.hi, scan.blocks[i].addr + (scan.blocks[i].size ? scan.blocks[i].size : 1));
        }

        own_count = 0;
        add_own(live_table.slots, live_capacity() * sizeof(LiveSlot));
        add_own(scan.blocks, block_bytes);
        add_own(scan.stack, stack_bytes);
        add_own(maps, maps_cap);
        ::dl_iterate_phdr(note_own_object, reinterpret_cast<void*>(&run_scan));

        scan_words(reinterpret_cast<Addr>(&end_registers.uc_mcontext),
                   reinterpret_cast<Addr>(&end_registers.uc_mcontext) + sizeof end_registers.uc_mcontext,
                   mark_word);
        for (const char* line = maps; line < maps + maps_bytes;) {
            const char* eol = static_cast<const char*>(std::memchr(line, '\n', maps + maps_bytes - line));
            if (!eol) eol = maps + maps_bytes;
            scan_mapping(line, eol, stack_lo);
            drain(mark_word);
            line = eol + 1;
        }
        // Each block not reachable in address order leads: what it alone refers to is lost
        // through it, and a leader reached from a later one becomes lost through that one.
        for (std::size_t i = 0; i < scan.count; ++i) {
            if (scan.blocks[i].state != kUnreached) continue;
            const Block& b = scan.blocks[i];
            scan_words(b.addr, b.addr + b.size, [i](Addr w) { mark_word_indirect(w, i); });
            drain([i](Addr w) { mark_word_indirect(w, i); });
        }
        write_result(out, trace_pid);
        ::munmap(maps, maps_cap);
    }
    std::fclose(out);
    if (scan.blocks) ::munmap(scan.blocks, block_bytes);
    if (scan.stack) ::munmap(scan.stack, stack_bytes);
    scan = {};
}

}  // namespace

namespace kel::preload {

LiveSlot no_slots[2];
LiveTable live_table{no_slots, sizeof(LiveSlot), 64 - 5, 0, 0, false};

bool live_grow() {
    LiveTable& t = live_table;
    if (t.lost) return false;
    // Roomy at first: most programs never fill a sixteenth of it, and a free then finds its block
    // in its home slot with the next one empty. Each doubling costs a pass over the old slots,
    // amortised over as many allocations as it has slots.
    const std::size_t old_capacity = t.slots == no_slots ? 0 : live_capacity();
    const std::size_t capacity = old_capacity ? old_capacity * 2 : std::size_t{1} << 14;
    auto* fresh = static_cast<LiveSlot*>(map_bytes(capacity * sizeof(LiveSlot)));
    if (!fresh) {
        t.lost = true;
        return false;
    }
    const std::size_t mask = (capacity - 1) * sizeof(LiveSlot);
    const auto shift = static_cast<unsigned>(64 - __builtin_ctzll(capacity * sizeof(LiveSlot)));
    LiveSlot* old = t.slots;
    for (std::size_t i = 0; i < old_capacity; ++i) {
        if (!old[i].addr) continue;
        std::size_t s = live_home(old[i].addr, shift, mask);
        while (live_slot(fresh, s).addr) s = (s + sizeof(LiveSlot)) & mask;
        live_slot(fresh, s) = old[i];
    }
    t.slots = fresh;
    t.mask = mask;
    t.shift = shift;
    t.limit = capacity / 2;
    if (old_capacity) ::munmap(old, old_capacity * sizeof(LiveSlot));
    return true;
}

// Not inlined, so that its caller's frame and everything above it is the program's: the scan's
// own frames lie below the address of its call.
[[gnu::noinline]] void scan_at_end() {
    if (exit_cfa && exit_tid == ::gettid()) {
        run_scan(exit_cfa);
        return;
    }
    ::getcontext(&end_registers);
    run_scan(reinterpret_cast<Addr>(__builtin_dwarf_cfa()));
}

}  // namespace kel::preload

// The frames the exit handlers run in lie where the program's own calls ran before, with their
// values still in the slots those frames leave unwritten: the stack is the program's only from
// the call of exit up. Nothing else changes: the C library's exit runs as it would.
extern "C" __attribute__((visibility("default"), noreturn)) void exit(int status) {
    ::getcontext(&end_registers);
    exit_cfa = reinterpret_cast<Addr>(__builtin_dwarf_cfa());
    exit_tid = ::gettid();
    static void (*next_exit)(int) = nullptr;
    if (!next_exit) {
        void* found = ::dlsym(RTLD_NEXT, "exit");
        std::memcpy(&next_exit, &found, sizeof next_exit);
    }
    if (next_exit) next_exit(status);
    ::_exit(status);
}
