// Call stacks for kel-run --stacks: the unwinder, the table of distinct stacks and their folded
// texts. Each distinct stack is one location of the trace; its frames are named once per
// distinct code address, through describe_address, and reused by every stack that holds them.
#define UNW_LOCAL_ONLY
#include <dlfcn.h>
#include <libunwind.h>
#include <unwind.h>

#include <cstdint>
#include <cstring>

#include "alloc/kel_alloc.h"
#include "preload/preload.h"
#include "tracefmt/records.h"

extern "C" void* __libc_malloc(std::size_t);
extern "C" void* __libc_calloc(std::size_t, std::size_t);
extern "C" void* __libc_realloc(void*, std::size_t);
extern "C" void __libc_free(void*);

namespace kel::preload {
namespace {

// ---- The unwinder ----
// Debian's libunwind, opened with its symbols kept local: it also defines the _Unwind_ functions
// of the C++ exception machinery and backtrace, which must stay the program's own. Its cache per
// thread walks a known frame by a table look-up, without a lock or a signal mask.
#define KEL_NAME_OF(f) KEL_TEXT_OF(f)
#define KEL_TEXT_OF(f) #f
decltype(&unw_backtrace) unw_backtrace_fn = nullptr;

struct GccWalk {
    void** frames;
    int cap;
    int n;
};

_Unwind_Reason_Code gcc_step(_Unwind_Context* context, void* arg) {
    auto* w = static_cast<GccWalk*>(arg);
    const std::uintptr_t ip = _Unwind_GetIP(context);
    if (!ip || w->n >= w->cap) return _URC_END_OF_STACK;
    w->frames[w->n++] = reinterpret_cast<void*>(ip);
    return _URC_NO_REASON;
}

// ---- Names of frames ----
struct FrameText {
    std::uintptr_t addr;
    char* text;
    std::uint32_t len;
    bool code;  // in a loaded object
};
FrameText* texts = nullptr;
std::size_t text_mask = 0, text_count = 0;

std::size_t mix(std::uintptr_t a) {
    return static_cast<std::size_t>((a * 0x9e3779b97f4a7c15ull) >> 17);
}

bool grow_texts() {
    const std::size_t capacity = text_mask ? (text_mask + 1) * 2 : 4096;
    auto* fresh = static_cast<FrameText*>(__libc_calloc(capacity, sizeof(FrameText)));
    if (!fresh) return false;
    for (std::size_t i = 0; text_mask && i <= text_mask; ++i) {
        if (!texts[i].addr) continue;
        std::size_t s = mix(texts[i].addr) & (capacity - 1);
        while (fresh[s].addr) s = (s + 1) & (capacity - 1);
        fresh[s] = texts[i];
    }
    __libc_free(texts);
    texts = fresh;
    text_mask = capacity - 1;
    return true;
}

// The frame's text, named on first sight; null without memory.
const FrameText* frame_text(std::uintptr_t a) {
    if ((text_count + 1) * 2 > text_mask + 1 && !grow_texts()) return nullptr;
    std::size_t s = mix(a) & text_mask;
    while (texts[s].addr && texts[s].addr != a) s = (s + 1) & text_mask;
    FrameText& t = texts[s];
    if (!t.addr) {
        char text[1024];
        describe_address(reinterpret_cast<const void*>(a), text, sizeof text);
        const std::size_t n = std::strlen(text);
        // The separator of the folded stack never appears inside a frame.
        for (std::size_t i = 0; i < n; ++i)
            if (text[i] == ';') text[i] = ',';
        t.text = static_cast<char*>(__libc_malloc(n + 1));
        if (!t.text) return nullptr;
        std::memcpy(t.text, text, n + 1);
        t.len = static_cast<std::uint32_t>(n);
        t.code = in_loaded_object(reinterpret_cast<const void*>(a));
        t.addr = a;
        ++text_count;
    }
    return &t;
}

// ---- Distinct stacks ----
struct Stack {
    std::uint64_t hash;  // 0: an empty slot
    std::uint32_t first;  // its frames in the pool
    std::uint32_t count;
    std::uint64_t id;
};
Stack* stacks = nullptr;
std::size_t stack_mask = 0, stack_count = 0;
std::uintptr_t* pool = nullptr;
std::size_t pool_used = 0, pool_cap = 0;

// Location values of stacks lie above every user-space code address, so that they never meet
// the call sites that other records (blocks made before the start, frees) name.
constexpr std::uint64_t kStackIdBase = std::uint64_t{1} << 62;

// The folded text's room in an H record: the record's largest payload less the location value
// and the text's closing zero.
constexpr std::size_t kTextRoom = kMaxRecordBytes - kRecordHeaderBytes - 8 - 1;

std::uint64_t hash_of(const std::uintptr_t* frames, int n) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ static_cast<std::uint64_t>(n);
    for (int i = 0; i < n; ++i) {
        h ^= frames[i];
        h *= 0x100000001b3ull;
        h ^= h >> 29;
    }
    return h ? h : 1;
}

bool grow_stacks() {
    const std::size_t capacity = stack_mask ? (stack_mask + 1) * 2 : 4096;
    auto* fresh = static_cast<Stack*>(__libc_calloc(capacity, sizeof(Stack)));
    if (!fresh) return false;
    for (std::size_t i = 0; stack_mask && i <= stack_mask; ++i) {
        if (!stacks[i].hash) continue;
        std::size_t s = static_cast<std::size_t>(stacks[i].hash) & (capacity - 1);
        while (fresh[s].hash) s = (s + 1) & (capacity - 1);
        fresh[s] = stacks[i];
    }
    __libc_free(stacks);
    stacks = fresh;
    stack_mask = capacity - 1;
    return true;
}

bool keep_frames(const std::uintptr_t* frames, int n) {
    if (pool_used + static_cast<std::size_t>(n) > pool_cap) {
        std::size_t cap = pool_cap ? pool_cap * 2 : 65536;
        while (cap < pool_used + static_cast<std::size_t>(n)) cap *= 2;
        if (cap > 0xffffffffu) return false;
        auto* more = static_cast<std::uintptr_t*>(__libc_realloc(pool, cap * sizeof *pool));
        if (!more) return false;
        pool = more;
        pool_cap = cap;
    }
    std::memcpy(pool + pool_used, frames, static_cast<std::size_t>(n) * sizeof *frames);
    pool_used += static_cast<std::size_t>(n);
    return true;
}

// Writes the H record of a new stack: frames outermost first, joined by ';', as many from the
// leaf as the record holds. A walk through code without unwind tables may read on past its
// frames: the stack ends before the first address that is no code.
void describe_stack(std::uint64_t id, const std::uintptr_t* frames, int n) {
    static char text[kTextRoom + 1];
    const FrameText* named[kMaxStackDepth];
    std::size_t len = 0;
    int kept = 0;
    for (; kept < n; ++kept) {
        const FrameText* t = frame_text(frames[kept]);
        if (!t || (kept && !t->code)) break;
        const std::size_t more = t->len + (kept ? 1 : 0);
        if (len + more > kTextRoom) break;
        len += more;
        named[kept] = t;
    }
    std::size_t at = 0;
    for (int i = kept; i-- > 0;) {
        std::memcpy(text + at, named[i]->text, named[i]->len);
        at += named[i]->len;
        if (i) text[at++] = ';';
    }
    text[at] = 0;
    kel_emit(kel_record_format('H'), reinterpret_cast<const void*>(id), text);
}

}  // namespace

bool start_unwinder() {
    void* lib = ::dlopen("libunwind.so.8", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return false;
    // Its local-only entry points, by the names its header gives them.
    auto* trace = reinterpret_cast<decltype(&unw_backtrace)>(::dlsym(lib, "unw_backtrace"));
    auto* policy = reinterpret_cast<decltype(&unw_set_caching_policy)>(
        ::dlsym(lib, KEL_NAME_OF(unw_set_caching_policy)));
    auto* space = static_cast<unw_addr_space_t*>(::dlsym(lib, KEL_NAME_OF(unw_local_addr_space)));
    // Without its cache per thread every frame would take a global lock with signals blocked.
    if (!trace || !policy || !space || policy(*space, UNW_CACHE_PER_THREAD) != 0) {
        ::dlclose(lib);
        return false;
    }
    unw_backtrace_fn = trace;
    return true;
}

int unwind_stack(void** frames, int cap) {
    if (unw_backtrace_fn) return unw_backtrace_fn(frames, cap);
    GccWalk w{frames, cap, 0};
    _Unwind_Backtrace(gcc_step, &w);
    return w.n;
}

const char* stack_location(const std::uintptr_t* frames, int n) {
    if (n <= 0) return nullptr;
    if (n > kMaxStackDepth) n = kMaxStackDepth;
    if ((stack_count + 1) * 2 > stack_mask + 1 && !grow_stacks()) return nullptr;
    const std::uint64_t h = hash_of(frames, n);
    std::size_t s = static_cast<std::size_t>(h) & stack_mask;
    for (; stacks[s].hash; s = (s + 1) & stack_mask) {
        const Stack& k = stacks[s];
        if (k.hash == h && k.count == static_cast<std::uint32_t>(n) &&
            std::memcmp(pool + k.first, frames, static_cast<std::size_t>(n) * sizeof *frames) == 0)
            return reinterpret_cast<const char*>(k.id);
    }
    const std::size_t first = pool_used;
    if (!keep_frames(frames, n)) return nullptr;
    const std::uint64_t id = kStackIdBase + stack_count;
    stacks[s] = {h, static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(n), id};
    ++stack_count;
    describe_stack(id, frames, n);
    return reinterpret_cast<const char*>(id);
}

}  // namespace kel::preload
