// The interposed allocation functions, the per-thread guard, the table of call sites already
// described, thread announcements and the process's start, exit and fork.
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "alloc/kel_alloc.h"
#include "alloc/mal_internal.h"
#include "platform/platform.h"
#include "preload/preload.h"
#include "preload/scan.h"

extern "C" {
// The C library's own heap: the tracer's tables live there, apart from the program's blocks.
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
}

#define KEL_EXPORT __attribute__((visibility("default")))
#define CALL_SITE __builtin_return_address(0)

namespace {

using kel::platform::SerialGuard;

// Group zero and its one colour: the program's heap is one group to the analysis.
constexpr unsigned kGroupZero = 1;
constexpr int kColor = 0;
const char kGroupZeroLocation[] = "group zero";

// With stacks the trace is on as kOnStacks: the common path's one test of the state sends every
// call to the stack's path, and costs a trace without stacks nothing more.
// kFreeingLibc while the C library gives back its buffers at exit: frees are recorded on the
// slow path, which leaves out the tracer's own blocks.
enum : int { kBefore = 0, kOn = 1, kOff = 2, kOnStacks = 3, kFreeingLibc = 4 };
int state = kBefore;

[[gnu::tls_model("initial-exec")]] thread_local bool t_inside = false;
[[gnu::tls_model("initial-exec")]] thread_local int t_tid = 0;
[[gnu::tls_model("initial-exec")]] thread_local bool t_announced = false;

// Off when kel-run was asked for no leak scan: the live-block table is the tracer's only work
// per call beyond the record, and a churn of small blocks feels it.
bool keep_live = true;

// The frames kept of each allocation's call stack (the state is then kOnStacks); 0 when kel-run
// asked for no stacks, and every location is then the call site alone.
int stack_depth = 0;

int load_state() { return __atomic_load_n(&state, __ATOMIC_RELAXED); }
void set_state(int s) { __atomic_store_n(&state, s, __ATOMIC_RELAXED); }

// Held while this thread is inside the tracer: whatever it allocates is not traced. Keeps errno
// as the program left it.
class Inside {
  public:
    Inside() : saved_errno_(errno) { t_inside = true; }
    ~Inside() {
        t_inside = false;
        errno = saved_errno_;
    }
    Inside(const Inside&) = delete;
    Inside& operator=(const Inside&) = delete;

  private:
    int saved_errno_;
};

bool tracing() { return __builtin_expect(load_state() == kOn, 1) && !t_inside; }
bool on(int s) { return s == kOn || s == kOnStacks; }
bool tracing_stacks() { return load_state() == kOnStacks && !t_inside; }

unsigned cut32(std::size_t n) { return n > 0xffffffffu ? 0xffffffffu : static_cast<unsigned>(n); }

// ---- The allocator behind the tracer ----
// Whatever comes next in the search order: the C library, another allocator (jemalloc, linked or
// preloaded after the tracer) or another preload that wraps malloc. Blocks are always made,
// measured and freed by that one allocator, never by the C library's behind its back.
struct Next {
    void* (*malloc)(std::size_t);
    void (*free)(void*);
    void* (*calloc)(std::size_t, std::size_t);
    void* (*realloc)(void*, std::size_t);
    int (*posix_memalign)(void**, std::size_t, std::size_t);
    std::size_t (*usable)(void*);
    bool is_libc;  // its malloc is the C library's own
};
Next next_fns{};
bool next_found = false;

// dlsym may allocate while the functions are looked up: from here, never handed to an allocator.
alignas(64) unsigned char bootstrap[16384];
std::size_t bootstrap_used = 0;
bool resolving = false;

void* bootstrap_alloc(std::size_t n) {
    const std::size_t at = (bootstrap_used + 15) & ~std::size_t{15};
    if (n > sizeof bootstrap - at) return nullptr;
    bootstrap_used = at + n;
    return bootstrap + at;
}

bool in_bootstrap(const void* p) {
    return p >= static_cast<const void*>(bootstrap) &&
           p < static_cast<const void*>(bootstrap + sizeof bootstrap);
}

template <class Fn>
void look_up(Fn& fn, const char* name) {
    fn = reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

[[gnu::noinline, gnu::cold]] void find_next() {
    if (next_found || resolving) return;
    const int saved_errno = errno;
    resolving = true;
    Next n{};
    look_up(n.malloc, "malloc");
    look_up(n.free, "free");
    look_up(n.calloc, "calloc");
    look_up(n.realloc, "realloc");
    look_up(n.posix_memalign, "posix_memalign");
    look_up(n.usable, "malloc_usable_size");
    n.is_libc = n.malloc == &__libc_malloc;
    // An allocator without a size query is measured by nothing; all others need all four.
    if (n.malloc && n.free && n.calloc && n.realloc && n.posix_memalign) {
        next_fns = n;
        __atomic_store_n(&next_found, true, __ATOMIC_RELEASE);
    }
    resolving = false;
    errno = saved_errno;
}

inline const Next& next() {
    if (__builtin_expect(!__atomic_load_n(&next_found, __ATOMIC_ACQUIRE), 0)) find_next();
    return next_fns;
}

void* next_malloc(std::size_t n) {
    const Next& x = next();
    return x.malloc ? x.malloc(n) : bootstrap_alloc(n);
}

void next_free(void* p) {
    if (!p || in_bootstrap(p)) return;
    const Next& x = next();
    if (x.free) x.free(p);
}

void* next_calloc(std::size_t count, std::size_t n) {
    const Next& x = next();
    if (x.calloc) return x.calloc(count, n);
    std::size_t bytes = 0;
    return __builtin_mul_overflow(count, n, &bytes) ? nullptr : bootstrap_alloc(bytes);
}

void* next_realloc(void* p, std::size_t n) {
    const Next& x = next();
    if (p && in_bootstrap(p)) {
        // Its size is not known: copy what the bootstrap area holds from it, at most n.
        void* q = next_malloc(n);
        const std::size_t room =
            static_cast<std::size_t>(bootstrap + sizeof bootstrap - static_cast<unsigned char*>(p));
        if (q) std::memcpy(q, p, n < room ? n : room);
        return q;
    }
    if (x.realloc) return x.realloc(p, n);
    return p ? nullptr : bootstrap_alloc(n);
}

// Every alignment request goes through posix_memalign, which every allocator has; the alignment
// is made what it accepts, as memalign would round it.
void* next_aligned(std::size_t alignment, std::size_t n) {
    const Next& x = next();
    if (alignment < sizeof(void*)) alignment = sizeof(void*);
    if (alignment & (alignment - 1)) {
        if (alignment > (~std::size_t{0} >> 1) + 1) {
            errno = ENOMEM;
            return nullptr;
        }
        alignment = std::size_t{1} << (64 - __builtin_clzll(alignment));
    }
    void* p = nullptr;
    const int err = x.posix_memalign ? x.posix_memalign(&p, alignment, n) : ENOMEM;
    if (err) {
        errno = err;
        return nullptr;
    }
    return p;
}

std::size_t page_size() {
    static const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    return page;
}

using UsableFn = std::size_t (*)(void*);
UsableFn real_usable = nullptr;

void find_usable() {
    if (!real_usable) real_usable = next().usable;
}

// glibc keeps a block's chunk size, with flag bits, in the word in front of it: the usable size
// is that less the header (one word, two for a block of its own mapping). Reading it saves a
// call per allocation; the start checks it against malloc_usable_size and calls that otherwise.
bool header_usable = false;

inline std::size_t usable_from_header(const void* p) {
    std::size_t head;
    std::memcpy(&head, static_cast<const char*>(p) - sizeof head, sizeof head);
    return (head & ~std::size_t{7}) - sizeof head - (head & 2) * (sizeof head / 2);
}

inline std::size_t usable(void* p) {
    if (__builtin_expect(header_usable, 1)) return usable_from_header(p);
    if (__builtin_expect(!real_usable, 0)) find_usable();
    return real_usable ? real_usable(p) : 0;
}

// Under the re-entry guard, at the start. Only the C library's blocks have that header: under
// another allocator the word in front of a block may not even be readable.
void check_header_usable() {
    find_usable();
    if (!real_usable || !next().is_libc) return;
    bool same = true;
    for (std::size_t n : {1, 24, 100, 1000, 70000, 300000, 5000000}) {
        void* blocks[2] = {next_malloc(n), next_aligned(4096, n)};
        for (void* b : blocks)
            if (b) {
                same = same && usable_from_header(b) == real_usable(b);
                next_free(b);
            }
    }
    header_usable = same;
}

// ---- Allocations before the start ----
// The loader and the libraries' constructors allocate before the recorder can start. Those
// blocks are kept here and recorded at the start, so that their frees later are not frees of
// unknown addresses. Only while the process has one thread, as it has then.

struct Early {
    void* addr;
    std::size_t size;
    const void* site;
};
constexpr std::size_t kEarly = 4096;
Early early[kEarly];
std::size_t early_count = 0;

void early_alloc(void* p, std::size_t n, const void* site) {
    if (p && early_count < kEarly && kel::platform::single_threaded())
        early[early_count++] = {p, n, site};
}

void early_free(void* p) {
    for (std::size_t i = early_count; i-- > 0;)
        if (early[i].addr == p) {
            early[i] = early[--early_count];
            return;
        }
}

// ---- Call sites ----

// Open addressing over the code addresses seen so far; address zero marks an empty slot. A site
// inside the runtime libraries, or in a function of the C++ library's templates compiled into
// the program, is looked past (to its caller outside them) on every call.
struct Site {
    std::uintptr_t addr;
    bool in_runtime;  // or in a library template: looked past
    bool described;  // its H record is out
    bool own;  // in the tracer's own code (its C++ run time's pool): not the program's, untraced
};
Site* sites = nullptr;
std::size_t site_mask = 0;
std::size_t site_count = 0;
// The two sites outside the runtime libraries used last (an allocation's and its free's).
std::uintptr_t recent[2] = {};

std::size_t slot_of(std::uintptr_t a) {
    return static_cast<std::size_t>((a * 0x9e3779b97f4a7c15ull) >> 20) & site_mask;
}

bool grow_sites() {
    const std::size_t capacity = site_mask ? (site_mask + 1) * 2 : 4096;
    auto* fresh = static_cast<Site*>(__libc_calloc(capacity, sizeof(Site)));
    if (!fresh) return false;
    Site* old = sites;
    const std::size_t old_capacity = site_mask ? site_mask + 1 : 0;
    sites = fresh;
    site_mask = capacity - 1;
    for (std::size_t i = 0; i < old_capacity; ++i) {
        if (!old[i].addr) continue;
        std::size_t s = slot_of(old[i].addr);
        while (sites[s].addr) s = (s + 1) & site_mask;
        sites[s] = old[i];
    }
    __libc_free(old);
    return true;
}

// The site's entry, made on first sight; null without memory for the table.
Site* find_site(std::uintptr_t a) {
    if ((site_count + 1) * 2 > site_mask + 1 && !grow_sites()) return nullptr;
    std::size_t s = slot_of(a);
    while (sites[s].addr && sites[s].addr != a) s = (s + 1) & site_mask;
    if (!sites[s].addr) {
        const auto* code = reinterpret_cast<const void*>(a);
        sites[s] = {a, kel::preload::in_runtime(code) || kel::preload::in_library_template(code),
                    false, kel::preload::in_self(code)};
        ++site_count;
    }
    return &sites[s];
}

const char* described(Site* s) {
    if (!s->described) {
        s->described = true;
        char text[1024];
        kel::preload::describe_address(reinterpret_cast<const void*>(s->addr), text, sizeof text);
        kel_emit(kel_record_format('H'), reinterpret_cast<const void*>(s->addr), text);
    }
    return reinterpret_cast<const char*>(s->addr);
}

// Under the lock, while the stack is walked: frames to look past.
bool library_site(const void* code) {
    const Site* s = find_site(reinterpret_cast<std::uintptr_t>(code));
    return s && s->in_runtime;
}

// A call from the tracer's own code: never one of the recent sites, so seen on the full path.
bool own_site(const void* site) {
    const Site* s = find_site(reinterpret_cast<std::uintptr_t>(site));
    return s && s->own;
}

// The location of a record made at this call site: an H record goes out the first time.
const char* location(const void* site, bool may_walk) {
    const auto a = reinterpret_cast<std::uintptr_t>(site);
    if (a == recent[0] || a == recent[1] || !a) return static_cast<const char*>(site);
    Site* s = find_site(a);
    if (!s) return nullptr;
    if (!s->in_runtime) {
        recent[1] = recent[0];
        recent[0] = a;
        return described(s);
    }
    if (may_walk)
        if (const void* outside = kel::preload::first_frame_outside(library_site))
            if (Site* o = find_site(reinterpret_cast<std::uintptr_t>(outside))) return described(o);
    return described(s);
}

// ---- Threads ----

int process_pid = 0;
int current_tid = 0;  // the thread the trace's last records belong to
pthread_key_t thread_key;
bool thread_key_made = false;

void thread_name(char* out, std::size_t cap) {
    char name[17] = {};
    if (::prctl(PR_GET_NAME, name) != 0) name[0] = 0;
    // A session name ends at its first blank.
    std::size_t n = 0;
    for (; name[n] && name[n] != ' ' && n + 1 < cap; ++n) out[n] = name[n];
    out[n] = 0;
}

// Under the lock: the following records belong to this thread.
void switch_thread() {
    if (!t_tid) t_tid = static_cast<int>(::gettid());
    if (t_tid == current_tid) return;
    if (!t_announced) {
        t_announced = true;
        char name[17];
        thread_name(name, sizeof name);
        kel_emit(kel_record_format('P'), t_tid, process_pid, name);
        if (thread_key_made) ::pthread_setspecific(thread_key, &thread_key);
    }
    kel_emit(kel_record_format('s'), current_tid, t_tid);
    current_tid = t_tid;
}

inline void to_this_thread() {
    if (__builtin_expect(t_tid != current_tid || !t_tid, 0)) switch_thread();
}

void thread_ends(void*) {
    const Inside inside;
    const SerialGuard serial;
    if (kel_trace_level > 0 && t_tid) kel_emit(kel_record_format('X'), t_tid);
}

// ---- Records ----

// The common case, inline: the call site is one of the two used last, the records belong to the
// thread of the last ones, and the record fits the recorder's buffer with no size check due.
// Sets nothing errno could see. Under the lock; false when the full path must write the record.
// While tracing, current_tid is a thread's id, never the 0 of a thread not yet seen.
inline bool quick_alloc(void* p, std::size_t n, const void* site) {
    const auto a = reinterpret_cast<std::uintptr_t>(site);
    if (__builtin_expect(t_tid != current_tid || (a != recent[0] && a != recent[1]), 0))
        return false;
    return kel::rec::try_quick_record<'a'>(std::uint32_t{kGroupZero}, std::uint32_t{kColor},
                                           reinterpret_cast<std::uintptr_t>(p), std::uint64_t{0},
                                           std::uint32_t{cut32(n)}, std::uint32_t{cut32(usable(p))},
                                           a);
}

inline bool quick_free(void* p, const void* site) {
    const auto a = reinterpret_cast<std::uintptr_t>(site);
    if (__builtin_expect(t_tid != current_tid || (a != recent[0] && a != recent[1]), 0))
        return false;
    return kel::rec::try_quick_record<'f'>(std::uint32_t{kGroupZero}, std::uint32_t{kColor},
                                           reinterpret_cast<std::uintptr_t>(p), a);
}

// True when the block was recorded.
[[gnu::noinline]] bool full_alloc(void* p, std::size_t n, const void* site) {
    const int saved_errno = errno;
    const bool recorded = kel_trace_level > 0 && !own_site(site);
    if (recorded) {
        to_this_thread();
        kel::rec::emit_alloc(kGroupZero, kColor, p, nullptr, cut32(n), cut32(usable(p)),
                             location(site, true));
    }
    errno = saved_errno;
    return recorded;
}

[[gnu::noinline]] void full_free(void* p, const void* site) {
    const int saved_errno = errno;
    if (kel_trace_level > 0 && !own_site(site)) {
        to_this_thread();
        kel::rec::emit_free(kGroupZero, kColor, p, location(site, true));
    }
    errno = saved_errno;
}

// A reallocation in place is an r record; a move is the old block's f record, then the new
// block's a record naming the old block as its source: one step, in which no figure holds both
// blocks; a reallocation to 0 bytes that freed the block is its f record.
inline bool quick_realloc(void* p, void* q, std::size_t n, const void* site) {
    const auto a = reinterpret_cast<std::uintptr_t>(site);
    if (__builtin_expect(t_tid != current_tid || (a != recent[0] && a != recent[1]), 0))
        return false;
    using kel::rec::try_quick_record;
    const auto old_block = reinterpret_cast<std::uintptr_t>(p);
    const auto block = reinterpret_cast<std::uintptr_t>(q);
    if (!q)
        return try_quick_record<'f'>(std::uint32_t{kGroupZero}, std::uint32_t{kColor}, old_block,
                                     a);
    const std::uint32_t size = cut32(n), whole = cut32(usable(q));
    if (q == p)
        return try_quick_record<'r'>(std::uint32_t{kGroupZero}, std::uint32_t{kColor}, block,
                                     std::uint64_t{0}, size, whole, a);
    if (!try_quick_record<'f'>(std::uint32_t{kGroupZero}, std::uint32_t{kColor}, old_block, a))
        return false;
    if (!try_quick_record<'a'>(std::uint32_t{kGroupZero}, std::uint32_t{kColor}, block, old_block,
                               size, whole, a))
        kel::rec::emit_alloc(kGroupZero, kColor, q, p, size, whole,
                             static_cast<const char*>(site));
    return true;
}

[[gnu::noinline]] bool full_realloc(void* p, void* q, std::size_t n, const void* site) {
    const int saved_errno = errno;
    const bool recorded = kel_trace_level > 0 && !own_site(site);
    if (recorded) {
        to_this_thread();
        const char* loc = location(site, true);
        if (!q) {
            kel::rec::emit_free(kGroupZero, kColor, p, loc);
        } else if (q == p) {
            kel::rec::emit_realloc(kGroupZero, kColor, q, nullptr, cut32(n), cut32(usable(q)),
                                   loc);
        } else {
            kel::rec::emit_free(kGroupZero, kColor, p, loc);
            kel::rec::emit_alloc(kGroupZero, kColor, q, p, cut32(n), cut32(usable(q)), loc);
        }
    }
    errno = saved_errno;
    return recorded;
}

// The re-entry guard, set for the scope's life: an allocation made meanwhile (by a signal
// handler) is not traced; and the lock, from lock() on, taken only while the process has more
// than one thread. The fences keep the guard around the record's writes for a signal handler
// on this thread.
class GuardScope {
  protected:
    GuardScope() {
        t_inside = true;
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
    }
    ~GuardScope() {
        if (locked_) kel::platform::serial_unlock();
        __atomic_signal_fence(__ATOMIC_SEQ_CST);
        t_inside = false;
    }
    void lock() {
        locked_ = !kel::platform::single_threaded();
        if (locked_) kel::platform::serial_lock();
    }
    GuardScope(const GuardScope&) = delete;
    GuardScope& operator=(const GuardScope&) = delete;

  private:
    bool locked_ = false;
};

// The guard and the lock for one record.
class RecordScope : GuardScope {
  public:
    RecordScope() { lock(); }
};

// Set while the start calls the process's malloc to see whether that call reaches the tracer.
bool probing = false;
bool probe_seen = false;


// ---- Call stacks ----
// The frames a walk may meet before the first one outside the tracer and the run time libraries
// (an allocation inside a std::string, an iostream) beyond those kept.
constexpr int kLeafSlack = 32;

// Under the lock: the location of the stack walked into raw, from the same leaf a call site
// gets (the first frame outside the run time libraries and library templates), outward. A walk
// that does not reach the call site leaves the call site alone as the stack.
const char* stack_of(std::uintptr_t* raw, int got, const void* site) {
    int i = 0;
    while (i < got && kel::preload::in_self(reinterpret_cast<const void*>(raw[i]))) ++i;
    if (i == got || raw[i] != reinterpret_cast<std::uintptr_t>(site)) {
        raw[0] = reinterpret_cast<std::uintptr_t>(site);
        i = 0;
        got = 1;
    }
    int leaf = i;
    while (leaf < got && library_site(reinterpret_cast<const void*>(raw[leaf]))) ++leaf;
    if (leaf == got) leaf = i;  // no caller outside them: the site as it is
    const int n = got - leaf < stack_depth ? got - leaf : stack_depth;
    return kel::preload::stack_location(raw + leaf, n);
}

// Under the lock: the a record, inline into the buffer when it may be.
void record_stack_alloc(void* p, void* source, std::size_t n, const char* loc) {
    const std::uint32_t size = cut32(n), whole = cut32(usable(p));
    if (t_tid == current_tid && t_tid &&
        kel::rec::try_quick_record<'a'>(std::uint32_t{kGroupZero}, std::uint32_t{kColor},
                                        reinterpret_cast<std::uintptr_t>(p),
                                        reinterpret_cast<std::uint64_t>(source), size, whole,
                                        reinterpret_cast<std::uintptr_t>(loc)))
        return;
    to_this_thread();
    kel::rec::emit_alloc(kGroupZero, kColor, p, source, size, whole, loc);
}

// The walk runs under the re-entry guard (the unwinder's own allocations are not traced, and a
// signal handler's allocation meanwhile neither walks nor records) but before the lock: a walk
// may wait for the loader's lock, whose holder may be allocating.
class StackScope : GuardScope {
  public:
    explicit StackScope(std::uintptr_t* raw) {
        const int saved_errno = errno;
        got_ = kel::preload::unwind_stack(reinterpret_cast<void**>(raw), stack_depth + kLeafSlack);
        lock();
        errno = saved_errno;
    }
    int got() const { return got_; }

  private:
    int got_ = 0;
};

[[gnu::noinline]] void stack_alloc(void* p, std::size_t n, const void* site) {
    std::uintptr_t raw[kel::preload::kMaxStackDepth + kLeafSlack];
    const StackScope scope(raw);
    const int saved_errno = errno;
    if (kel_trace_level > 0 && !own_site(site)) {
        record_stack_alloc(p, nullptr, n, stack_of(raw, scope.got(), site));
        if (keep_live) kel::preload::live_add(p, n);
    }
    errno = saved_errno;
}

// As traced_realloc, the lock spanning the call; the walk comes before both.
[[gnu::noinline]] void* stack_realloc(void* p, std::size_t n, const void* site) {
    std::uintptr_t raw[kel::preload::kMaxStackDepth + kLeafSlack];
    const StackScope scope(raw);
    void* q = next_realloc(p, n);
    if (!q && n) return q;
    const int saved_errno = errno;
    const bool recorded = kel_trace_level > 0 && !own_site(site);
    if (recorded) {
        const char* loc = stack_of(raw, scope.got(), site);
        to_this_thread();
        if (!q) {
            kel::rec::emit_free(kGroupZero, kColor, p, loc);
        } else if (q == p) {
            kel::rec::emit_realloc(kGroupZero, kColor, q, nullptr, cut32(n), cut32(usable(q)),
                                   loc);
        } else {
            kel::rec::emit_free(kGroupZero, kColor, p, loc);
            record_stack_alloc(q, p, n, loc);
        }
    }
    if (keep_live) {
        if (q != p) kel::preload::live_remove(p);
        if (q && recorded) kel::preload::live_add(q, n);
    }
    errno = saved_errno;
    return q;
}

// Blocks the C library made for the tracer while it loaded its own libraries (the stack
// walker): never the program's, and never recorded, so their frees at exit are not either.
constexpr int kOwnBlocks = 256;
void* own_blocks[kOwnBlocks];
int own_count = 0;
bool loading_own = false;

void own_keep(void* p) {
    if (p && own_count < kOwnBlocks) own_blocks[own_count++] = p;
}
bool own_forget(void* p) {
    for (int i = 0; i < own_count; ++i)
        if (own_blocks[i] == p) {
            own_blocks[i] = own_blocks[--own_count];
            return true;
        }
    return false;
}

// The record of an allocation or a free, under the record lock: the traced path's own, and the
// slow path's while the C library gives back its buffers.
[[gnu::always_inline]] inline void record_alloc(void* p, std::size_t n, const void* site) {
    const RecordScope scope;
    const bool recorded = quick_alloc(p, n, site) || full_alloc(p, n, site);
    if (recorded && keep_live) kel::preload::live_add(p, n);
}

// Apart from the stack's path, so that the common calls through here stay a test and a jump.
[[gnu::noinline]] void untraced_alloc(void* p, std::size_t n, const void* site) {
    if (loading_own) own_keep(p);
    if (probing) probe_seen = true;
    const int s = load_state();
    if (s == kBefore && !t_inside) early_alloc(p, n, site);
    else if (s == kFreeingLibc && !t_inside) record_alloc(p, n, site);
}

[[gnu::noinline]] void not_tracing_alloc(void* p, std::size_t n, const void* site) {
    if (tracing_stacks()) return stack_alloc(p, n, site);
    untraced_alloc(p, n, site);
}

[[gnu::always_inline]] inline void record_free(void* p, const void* site) {
    const RecordScope scope;
    if (!quick_free(p, site)) full_free(p, site);
    if (keep_live) kel::preload::live_remove(p);
}

[[gnu::noinline]] void untraced_free(void* p, const void* site) {
    if (loading_own) own_forget(p);
    const int s = load_state();
    if (s == kBefore && !t_inside) early_free(p);
    else if (s == kFreeingLibc && !t_inside && !own_forget(p)) record_free(p, site);
}

// A free keeps its call site with stacks too.
[[gnu::noinline]] void not_tracing_free(void* p, const void* site) {
    if (tracing_stacks()) return record_free(p, site);
    untraced_free(p, site);
}

[[gnu::always_inline]] inline void note_alloc(void* p, std::size_t n, const void* site) {
    if (!p) return;
    if (__builtin_expect(!tracing(), 0)) return not_tracing_alloc(p, n, site);
    record_alloc(p, n, site);
}

[[gnu::always_inline]] inline void note_free(void* p, const void* site) {
    if (__builtin_expect(!tracing(), 0)) return not_tracing_free(p, site);
    record_free(p, site);
}

void* traced_realloc(void* p, std::size_t n, const void* site) {
    if (!p) {
        void* q = next_malloc(n);
        note_alloc(q, n, site);
        return q;
    }
    if (!tracing() && (load_state() != kFreeingLibc || t_inside)) {
        if (tracing_stacks()) return stack_realloc(p, n, site);
        void* q = next_realloc(p, n);
        if (loading_own && (q || n == 0)) {
            own_forget(p);
            own_keep(q);
        }
        if (load_state() == kBefore && !t_inside && (q || n == 0)) {
            early_free(p);
            early_alloc(q, n, site);
        }
        return q;
    }
    // The lock spans the call: the old address must not be handed out again, and recorded by
    // another thread, before its free is recorded.
    const RecordScope scope;
    void* q = next_realloc(p, n);
    if (!q && n) return q;  // failed: the block is as it was
    const bool recorded = quick_realloc(p, q, n, site) || full_realloc(p, q, n, site);
    if (!keep_live) return q;
    if (q != p) kel::preload::live_remove(p);
    if (q && recorded) kel::preload::live_add(q, n);
    return q;
}

void* aligned(std::size_t alignment, std::size_t n, const void* site) {
    void* p = next_aligned(alignment, n);
    note_alloc(p, n, site);
    return p;
}

// The program's own C++ run time, when it has one: its new handler is the one the program set,
// and its bad_alloc is the one the program catches. The tracer's copy of the run time is its own.
template <class Fn>
Fn program_cxx(const char* name) {
    return reinterpret_cast<Fn>(::dlsym(RTLD_DEFAULT, name));
}

[[noreturn]] void throw_bad_alloc() {
    if (auto* program_throw = program_cxx<void (*)()>("_ZSt17__throw_bad_allocv"))
        program_throw();
    throw std::bad_alloc();
}

void* new_block(std::size_t n, std::size_t alignment, const void* site) {
    if (n == 0) n = 1;
    for (;;) {
        void* p = alignment ? next_aligned(alignment, n) : next_malloc(n);
        if (p) {
            note_alloc(p, n, site);
            return p;
        }
        auto* get_handler = program_cxx<std::new_handler (*)()>("_ZSt15get_new_handlerv");
        const std::new_handler handler = get_handler ? get_handler() : nullptr;
        if (!handler) throw_bad_alloc();
        handler();
    }
}

void* new_nothrow(std::size_t n, std::size_t alignment, const void* site) noexcept {
    try {
        return new_block(n, alignment, site);
    } catch (...) {
        return nullptr;
    }
}

void delete_block(void* p, const void* site) noexcept {
    if (!p) return;
    note_free(p, site);
    next_free(p);
}

// ---- Start, exit, fork ----

// False when the process's malloc is another allocator's, found before the tracer's (an
// executable that brings its own): the program's blocks would never be seen. A preload in front
// that passes its calls on reaches the tracer and is fine.
bool malloc_reaches_tracer() {
    void* first = ::dlsym(RTLD_DEFAULT, "malloc");
    Dl_info mine{}, theirs{};
    if (!first || !::dladdr(reinterpret_cast<void*>(&find_next), &mine) ||
        !::dladdr(first, &theirs) || mine.dli_fbase == theirs.dli_fbase)
        return true;
    auto* first_malloc = reinterpret_cast<void* (*)(std::size_t)>(first);
    auto* first_free = reinterpret_cast<void (*)(void*)>(::dlsym(RTLD_DEFAULT, "free"));
    probing = true;
    probe_seen = false;
    void* p = first_malloc(24);
    probing = false;
    if (first_free) first_free(p);
    return probe_seen;
}

void before_fork() {
    if (on(load_state())) kel::platform::serial_lock();
}

void after_fork_parent() {
    if (on(load_state())) kel::platform::serial_unlock();
}

// The child has one thread and a copy of the parent's trace state: it writes nothing into the
// parent's files. A child that executes a program traces that program under the same run id.
void after_fork_child() {
    if (!on(load_state())) return;
    kel::platform::serial_reset_after_fork();
    set_state(kOff);
    t_tid = 0;
    t_announced = false;
    kel_trace_drop_inherited();
}

// The C library keeps its own buffers to the end of the process: freed while the trace still
// records, they are not reported as the program's leaks. Only when no other thread runs, as one
// could still be using them; the program's own exit handlers and destructors have run by now.
void free_libc_buffers() {
    if (!on(load_state()) || t_inside) return;
    {
        const Inside inside;
        if (kel::platform::thread_count() != 1) return;
    }
    const int was = load_state();
    set_state(kFreeingLibc);
    kel::platform::free_libc_buffers();
    set_state(was);
}

// Runs before the recorder's own exit handler: ends the trace while nothing of the exit path
// can be traced into the files being closed.
void at_exit() {
    free_libc_buffers();
    const Inside inside;
    const SerialGuard serial;
    // What the program still refers to, while its blocks and its memory are as it left them;
    // never from a copy of the process (fork, vfork), whose trace is not its own.
    if (on(load_state()) && ::getpid() == process_pid) kel::preload::scan_at_end();
    set_state(kOff);
    kel_trace_end();
}

[[gnu::constructor]] void start() {
    const Inside inside;
    if (!malloc_reaches_tracer()) {
        std::fputs("KEL trace switched off: the program's malloc belongs to another allocator that "
                   "comes before the tracer\n",
                   stderr);
        set_state(kOff);
        return;
    }
    // The recorder's own blocks come from the C library's heap, never through the functions
    // here; the run id reaches children through the settings kel-run gave, and the program's
    // environment (and a putenv of its own) is not touched before its main.
    kel_set_recorder_heap(__libc_calloc, __libc_free);
    kel_keep_environment();
    kel_trace_start();
    if (kel_trace_level <= 0) {
        set_state(kOff);
        return;
    }
    if (const char* scan = std::getenv("KEL_SCAN"); scan && std::strcmp(scan, "0") == 0) {
        keep_live = false;
        kel::preload::live_table.lost = true;  // nothing to scan at the end
    }
    if (const char* depth = std::getenv("KEL_STACKS"); depth && *depth) {
        const long d = std::strtol(depth, nullptr, 10);
        stack_depth = d < 1 ? 0 : d > kel::preload::kMaxStackDepth ? kel::preload::kMaxStackDepth
                                                                   : static_cast<int>(d);
        loading_own = true;
        const bool walker = stack_depth && kel::preload::start_unwinder();
        loading_own = false;
        if (stack_depth && !walker)
            std::fputs("KEL stacks: libunwind.so.8 cannot be used; the C++ run time's unwinder "
                       "walks instead\n",
                       stderr);
    }
    kel::preload::find_runtime_ranges();
    check_header_usable();
    process_pid = ::getpid();
    kel_emit_reserve_id(kGroupZero, 32768, kGroupZeroLocation, "base (with free)", 1);
    kel_emit(kel_record_format('c'), 0, "general");

    // The main thread is the first process of the trace, named after the program.
    t_tid = static_cast<int>(::gettid());
    t_announced = true;
    char name[17];
    thread_name(name, sizeof name);
    kel_emit(kel_record_format('P'), t_tid, 0, name);
    kel_emit(kel_record_format('s'), 0, t_tid);
    current_tid = t_tid;

    // Their call stacks are gone: early blocks are placed at their call site as it is. Blocks
    // of the tracer's own C++ run time (its exception pool) are not the program's.
    for (std::size_t i = 0; i < early_count; ++i)
        if (!kel::preload::in_self(early[i].site)) {
            kel::rec::emit_alloc(kGroupZero, kColor, early[i].addr, nullptr, cut32(early[i].size),
                             cut32(usable(early[i].addr)), location(early[i].site, false));
            if (keep_live) kel::preload::live_add(early[i].addr, early[i].size);
        }
    early_count = 0;

    thread_key_made = ::pthread_key_create(&thread_key, thread_ends) == 0;
    ::pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    std::atexit(at_exit);
    set_state(stack_depth ? kOnStacks : kOn);
    kel::preload::watch_process_end();
}

// The traced process itself, not a child of vfork in its memory, on a thread outside the tracer.
bool owns_trace() { return on(load_state()) && !t_inside && ::getpid() == process_pid; }

}  // namespace

namespace kel::preload {

void end_before_exit() {
    if (owns_trace()) at_exit();
}

void write_out_for_signal() {
    if (!owns_trace()) return;
    const bool locked = !kel::platform::single_threaded();
    // Another thread in the middle of a record: what it holds is lost rather than waited for.
    if (locked && !kel::platform::serial_try_lock()) return;
    t_inside = true;
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    kel_trace_flush();
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    t_inside = false;
    if (locked) kel::platform::serial_unlock();
}

bool end_before_exec() {
    if (!owns_trace()) return false;
    const Inside inside;
    return kel_trace_end_for_exec() != 0;
}

void exec_failed() {
    const Inside inside;
    kel_trace_exec_failed();
}

}  // namespace kel::preload

extern "C" {

KEL_EXPORT void* malloc(std::size_t n) noexcept {
    void* p = next_malloc(n);
    note_alloc(p, n, CALL_SITE);
    return p;
}

KEL_EXPORT void free(void* p) noexcept {
    if (p) note_free(p, CALL_SITE);
    next_free(p);
}

KEL_EXPORT void* calloc(std::size_t count, std::size_t n) noexcept {
    void* p = next_calloc(count, n);
    note_alloc(p, count * n, CALL_SITE);
    return p;
}

KEL_EXPORT void* realloc(void* p, std::size_t n) noexcept {
    return traced_realloc(p, n, CALL_SITE);
}

KEL_EXPORT void* reallocarray(void* p, std::size_t count, std::size_t n) noexcept {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, n, &bytes)) {
        errno = ENOMEM;
        return nullptr;
    }
    return traced_realloc(p, bytes, CALL_SITE);
}

KEL_EXPORT int posix_memalign(void** out, std::size_t alignment, std::size_t n) noexcept {
    if (alignment % sizeof(void*) != 0 || (alignment & (alignment - 1)) != 0 || alignment == 0)
        return EINVAL;
    const int saved = errno;
    void* p = next_aligned(alignment, n);
    errno = saved;
    if (!p) return ENOMEM;
    note_alloc(p, n, CALL_SITE);
    *out = p;
    return 0;
}

KEL_EXPORT void* aligned_alloc(std::size_t alignment, std::size_t n) noexcept {
    return aligned(alignment, n, CALL_SITE);
}

KEL_EXPORT void* memalign(std::size_t alignment, std::size_t n) noexcept {
    return aligned(alignment, n, CALL_SITE);
}

KEL_EXPORT void* valloc(std::size_t n) noexcept {
    void* p = next_aligned(page_size(), n);
    note_alloc(p, n, CALL_SITE);
    return p;
}

KEL_EXPORT void* pvalloc(std::size_t n) noexcept {
    const std::size_t page = page_size();
    const std::size_t whole = n ? (n + page - 1) & ~(page - 1) : page;
    void* p = whole >= n ? next_aligned(page, whole) : nullptr;
    if (!p && whole < n) errno = ENOMEM;
    note_alloc(p, n, CALL_SITE);
    return p;
}

KEL_EXPORT std::size_t malloc_usable_size(void* p) noexcept {
    const Inside inside;
    if (!p) return 0;
    if (__builtin_expect(!real_usable, 0)) find_usable();
    return real_usable ? real_usable(p) : 0;
}

}  // extern "C"

KEL_EXPORT void* operator new(std::size_t n) { return new_block(n, 0, CALL_SITE); }
KEL_EXPORT void* operator new[](std::size_t n) { return new_block(n, 0, CALL_SITE); }
KEL_EXPORT void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    return new_nothrow(n, 0, CALL_SITE);
}
KEL_EXPORT void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
    return new_nothrow(n, 0, CALL_SITE);
}
KEL_EXPORT void* operator new(std::size_t n, std::align_val_t a) {
    return new_block(n, static_cast<std::size_t>(a), CALL_SITE);
}
KEL_EXPORT void* operator new[](std::size_t n, std::align_val_t a) {
    return new_block(n, static_cast<std::size_t>(a), CALL_SITE);
}
KEL_EXPORT void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return new_nothrow(n, static_cast<std::size_t>(a), CALL_SITE);
}
KEL_EXPORT void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
    return new_nothrow(n, static_cast<std::size_t>(a), CALL_SITE);
}

KEL_EXPORT void operator delete(void* p) noexcept { delete_block(p, CALL_SITE); }
KEL_EXPORT void operator delete[](void* p) noexcept { delete_block(p, CALL_SITE); }
KEL_EXPORT void operator delete(void* p, std::size_t) noexcept { delete_block(p, CALL_SITE); }
KEL_EXPORT void operator delete[](void* p, std::size_t) noexcept { delete_block(p, CALL_SITE); }
KEL_EXPORT void operator delete(void* p, const std::nothrow_t&) noexcept {
    delete_block(p, CALL_SITE);
}
KEL_EXPORT void operator delete[](void* p, const std::nothrow_t&) noexcept {
    delete_block(p, CALL_SITE);
}
KEL_EXPORT void operator delete(void* p, std::align_val_t) noexcept { delete_block(p, CALL_SITE); }
KEL_EXPORT void operator delete[](void* p, std::align_val_t) noexcept {
    delete_block(p, CALL_SITE);
}
KEL_EXPORT void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
    delete_block(p, CALL_SITE);
}
KEL_EXPORT void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
    delete_block(p, CALL_SITE);
}
KEL_EXPORT void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    delete_block(p, CALL_SITE);
}
KEL_EXPORT void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
    delete_block(p, CALL_SITE);
}
