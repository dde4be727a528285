// The interposed allocation functions, the per-thread guard, the table of call sites already
// described, thread announcements and the process's start, exit and fork.
#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "alloc/kel_alloc.h"
#include "alloc/mal_internal.h"
#include "platform/platform.h"
#include "preload/preload.h"

extern "C" {
void* __libc_malloc(std::size_t);
void __libc_free(void*);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void* __libc_memalign(std::size_t, std::size_t);
void* __libc_valloc(std::size_t);
void* __libc_pvalloc(std::size_t);
}

#define KEL_EXPORT __attribute__((visibility("default")))
#define CALL_SITE __builtin_return_address(0)

namespace {

using kel::platform::SerialGuard;

// Group zero and its one colour: the program's heap is one group to the analysis.
constexpr unsigned kGroupZero = 1;
constexpr int kColor = 0;
const char kGroupZeroLocation[] = "group zero";

enum : int { kBefore = 0, kOn = 1, kOff = 2 };
int state = kBefore;

[[gnu::tls_model("initial-exec")]] thread_local bool t_inside = false;
[[gnu::tls_model("initial-exec")]] thread_local int t_tid = 0;
[[gnu::tls_model("initial-exec")]] thread_local bool t_announced = false;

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

unsigned cut32(std::size_t n) { return n > 0xffffffffu ? 0xffffffffu : static_cast<unsigned>(n); }

using UsableFn = std::size_t (*)(void*);
UsableFn real_usable = nullptr;

// Looked up at the start, where dlsym may allocate and set errno unseen.
void find_usable() {
    if (!real_usable)
        real_usable = reinterpret_cast<UsableFn>(::dlsym(RTLD_NEXT, "malloc_usable_size"));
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

// Under the re-entry guard, at the start.
void check_header_usable() {
    find_usable();
    if (!real_usable) return;
    bool same = true;
    for (std::size_t n : {1, 24, 100, 1000, 70000, 300000, 5000000}) {
        void* blocks[2] = {__libc_malloc(n), __libc_memalign(4096, n)};
        for (void* b : blocks)
            if (b) {
                same = same && usable_from_header(b) == real_usable(b);
                __libc_free(b);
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
                    false};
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

[[gnu::noinline]] void full_alloc(void* p, std::size_t n, const void* site) {
    const int saved_errno = errno;
    if (kel_trace_level > 0) {
        to_this_thread();
        kel::rec::emit_alloc(kGroupZero, kColor, p, nullptr, cut32(n), cut32(usable(p)),
                             location(site, true));
    }
    errno = saved_errno;
}

[[gnu::noinline]] void full_free(void* p, const void* site) {
    const int saved_errno = errno;
    if (kel_trace_level > 0) {
        to_this_thread();
        kel::rec::emit_free(kGroupZero, kColor, p, location(site, true));
    }
    errno = saved_errno;
}

// A reallocation in place is an r record; a move is the new block's a record, naming the old
// block as its source, then the old block's f record; a reallocation to 0 bytes that freed the
// block is its f record.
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
    if (!try_quick_record<'a'>(std::uint32_t{kGroupZero}, std::uint32_t{kColor}, block, old_block,
                               size, whole, a))
        return false;
    if (!try_quick_record<'f'>(std::uint32_t{kGroupZero}, std::uint32_t{kColor}, old_block, a))
        kel::rec::emit_free(kGroupZero, kColor, p, static_cast<const char*>(site));
    return true;
}

[[gnu::noinline]] void full_realloc(void* p, void* q, std::size_t n, const void* site) {
    const int saved_errno = errno;
    if (kel_trace_level > 0) {
        to_this_thread();
        const char* loc = location(site, true);
        if (!q) {
            kel::rec::emit_free(kGroupZero, kColor, p, loc);
        } else if (q == p) {
            kel::rec::emit_realloc(kGroupZero, kColor, q, nullptr, cut32(n), cut32(usable(q)),
                                   loc);
        } else {
            kel::rec::emit_alloc(kGroupZero, kColor, q, p, cut32(n), cut32(usable(q)), loc);
            kel::rec::emit_free(kGroupZero, kColor, p, loc);
        }
    }
    errno = saved_errno;
}

// The lock for one record, taken only while the process has more than one thread, and the
// re-entry guard: an allocation made meanwhile (by a signal handler) is not traced.
class RecordScope {
  public:
    RecordScope() : locked_(!kel::platform::single_threaded()) {
        t_inside = true;
        if (locked_) kel::platform::serial_lock();
    }
    ~RecordScope() {
        if (locked_) kel::platform::serial_unlock();
        t_inside = false;
    }
    RecordScope(const RecordScope&) = delete;
    RecordScope& operator=(const RecordScope&) = delete;

  private:
    bool locked_;
};

[[gnu::noinline]] void not_tracing_alloc(void* p, std::size_t n, const void* site) {
    if (load_state() == kBefore && !t_inside) early_alloc(p, n, site);
}

[[gnu::noinline]] void not_tracing_free(void* p) {
    if (load_state() == kBefore && !t_inside) early_free(p);
}

[[gnu::always_inline]] inline void note_alloc(void* p, std::size_t n, const void* site) {
    if (!p) return;
    if (__builtin_expect(!tracing(), 0)) return not_tracing_alloc(p, n, site);
    const RecordScope scope;
    if (!quick_alloc(p, n, site)) full_alloc(p, n, site);
}

[[gnu::always_inline]] inline void note_free(void* p, const void* site) {
    if (__builtin_expect(!tracing(), 0)) return not_tracing_free(p);
    const RecordScope scope;
    if (!quick_free(p, site)) full_free(p, site);
}

void* traced_realloc(void* p, std::size_t n, const void* site) {
    if (!p) {
        void* q = __libc_malloc(n);
        note_alloc(q, n, site);
        return q;
    }
    if (!tracing()) {
        void* q = __libc_realloc(p, n);
        if (load_state() == kBefore && !t_inside && (q || n == 0)) {
            early_free(p);
            early_alloc(q, n, site);
        }
        return q;
    }
    // The lock spans the call: the old address must not be handed out again, and recorded by
    // another thread, before its free is recorded.
    const RecordScope scope;
    void* q = __libc_realloc(p, n);
    if (!q && n) return q;  // failed: the block is as it was
    if (!quick_realloc(p, q, n, site)) full_realloc(p, q, n, site);
    return q;
}

void* aligned(std::size_t alignment, std::size_t n, const void* site) {
    void* p = __libc_memalign(alignment, n);
    note_alloc(p, n, site);
    return p;
}

void* new_block(std::size_t n, std::size_t alignment, const void* site) {
    if (n == 0) n = 1;
    for (;;) {
        void* p = alignment ? __libc_memalign(alignment, n) : __libc_malloc(n);
        if (p) {
            note_alloc(p, n, site);
            return p;
        }
        const std::new_handler handler = std::get_new_handler();
        if (!handler) throw std::bad_alloc();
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
    __libc_free(p);
}

// ---- Start, exit, fork ----

void before_fork() {
    if (load_state() == kOn) kel::platform::serial_lock();
}

void after_fork_parent() {
    if (load_state() == kOn) kel::platform::serial_unlock();
}

// The child has one thread and a copy of the parent's trace state: it writes nothing into the
// parent's files. A child that executes a program traces that program under the same run id.
void after_fork_child() {
    if (load_state() != kOn) return;
    kel::platform::serial_reset_after_fork();
    set_state(kOff);
    t_tid = 0;
    t_announced = false;
    kel_trace_drop_inherited();
}

// Runs before the recorder's own exit handler: ends the trace while nothing of the exit path
// can be traced into the files being closed.
void at_exit() {
    const Inside inside;
    const SerialGuard serial;
    set_state(kOff);
    kel_trace_end();
}

[[gnu::constructor]] void start() {
    const Inside inside;
    kel_trace_start();
    if (kel_trace_level <= 0) {
        set_state(kOff);
        return;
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

    // Their call stacks are gone: early blocks are placed at their call site as it is.
    for (std::size_t i = 0; i < early_count; ++i)
        kel::rec::emit_alloc(kGroupZero, kColor, early[i].addr, nullptr, cut32(early[i].size),
                             cut32(usable(early[i].addr)), location(early[i].site, false));
    early_count = 0;

    thread_key_made = ::pthread_key_create(&thread_key, thread_ends) == 0;
    ::pthread_atfork(before_fork, after_fork_parent, after_fork_child);
    std::atexit(at_exit);
    set_state(kOn);
}

}  // namespace

extern "C" {

KEL_EXPORT void* malloc(std::size_t n) noexcept {
    void* p = __libc_malloc(n);
    note_alloc(p, n, CALL_SITE);
    return p;
}

KEL_EXPORT void free(void* p) noexcept {
    if (p) note_free(p, CALL_SITE);
    __libc_free(p);
}

KEL_EXPORT void* calloc(std::size_t count, std::size_t n) noexcept {
    void* p = __libc_calloc(count, n);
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
    void* p = __libc_memalign(alignment, n);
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
    void* p = __libc_valloc(n);
    note_alloc(p, n, CALL_SITE);
    return p;
}

KEL_EXPORT void* pvalloc(std::size_t n) noexcept {
    void* p = __libc_pvalloc(n);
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
