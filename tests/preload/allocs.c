/* Every allocation function a C program may call, all blocks freed but one known leak. Built
   once as it is and once linked with another allocator. */
#define _GNU_SOURCE
#include <malloc.h>
#include <stdlib.h>
#include <string.h>

void* volatile sink;

__attribute__((noinline)) void leak_once(void) { sink = malloc(1234); }

int main(void) {
    for (int i = 1; i <= 1000; ++i) {
        char* p = malloc((size_t)i);
        p = realloc(p, (size_t)i * 3);
        memset(p, 1, (size_t)i * 3);
        free(p);
        free(calloc(3, (size_t)i));
        void* q = NULL;
        if (posix_memalign(&q, 64, (size_t)i) == 0) free(q);
        free(aligned_alloc(32, 32 * (size_t)i));
        free(memalign(128, (size_t)i));
        free(valloc((size_t)i));
        free(pvalloc((size_t)i));
        free(strdup("a copy"));
        free(reallocarray(NULL, 4, (size_t)i));
    }
    leak_once();
    return 5;
}
