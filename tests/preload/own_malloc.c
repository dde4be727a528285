/* A program that brings its own allocator: every allocation function of the C library, over an
   area that is never given back. */
#define _GNU_SOURCE
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* A 64 MiB bump area; 64-byte alignment lets take serve alignments up to 64 from its start. */
static _Alignas(64) unsigned char area[64 << 20];
static size_t used;

static void* take(size_t alignment, size_t n) {
    /* Leaves room for a size_t header, then rounds up; alignment must be a power of two. From used
       0 with an 8-byte size_t and alignment 16: (0+8+15)&~15 = 16, header at 8. */
    size_t at = (used + sizeof(size_t) + alignment - 1) & ~(alignment - 1);
    if (n > sizeof area - at) return NULL;
    memcpy(area + at - sizeof(size_t), &n, sizeof n);
    used = at + n;
    return area + at;
}

/* Reads the stored size only for pointers inside the area; anything else, null included, gives 0. */
static size_t size_of(const void* p) {
    size_t n = 0;
    if ((const unsigned char*)p >= area && (const unsigned char*)p < area + sizeof area)
        memcpy(&n, (const unsigned char*)p - sizeof n, sizeof n);
    return n;
}

void* malloc(size_t n) { return take(16, n); }
/* Nothing is ever given back, so every block stays valid. */
void free(void* p) { (void)p; }
void* calloc(size_t count, size_t n) {
    size_t bytes;
    if (__builtin_mul_overflow(count, n, &bytes)) return NULL;
    return take(16, bytes); /* the area is zero and never reused */
}
void* realloc(void* p, size_t n) {
    /* Always a new block; it copies min(old, n) bytes and copies nothing when p is null. */
    void* q = take(16, n);
    const size_t old = size_of(p);
    if (p && q) memcpy(q, p, old < n ? old : n);
    return q;
}
int posix_memalign(void** out, size_t alignment, size_t n) {
    /* Alignments below 16 are raised to 16, the same as malloc. */
    void* p = take(alignment < 16 ? 16 : alignment, n);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}
void* aligned_alloc(size_t alignment, size_t n) { return take(alignment < 16 ? 16 : alignment, n); }
void* memalign(size_t alignment, size_t n) { return take(alignment < 16 ? 16 : alignment, n); }
size_t malloc_usable_size(void* p) { return size_of(p); }

void* volatile sink;

int main(void) {
    for (int i = 1; i <= 1000; ++i) {
        char* p = malloc((size_t)i);
        p = realloc(p, (size_t)i * 2);
        sink = p;
        free(p);
        free(strdup("a copy"));
    }
    return 5;
}
