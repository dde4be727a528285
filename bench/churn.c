/* An ordinary program that allocates and frees: pairs of 16 to 512 bytes over a sliding window
   of live blocks. Arguments: pairs (default 2000000), window (default 1000), and DMAX: when
   given, each allocation is made through a random depth of 0 to DMAX calls of a recursion, so
   that the blocks come from call stacks of many depths. */
#include <stdio.h>
#include <stdlib.h>

static volatile int frames_seen;

/* Each level does something after its call: no compiler may turn the recursion into a loop. */
__attribute__((noinline)) static void* through(int depth, size_t size) {
    if (depth == 0) return malloc(size);
    void* p = through(depth - 1, size);
    frames_seen = frames_seen + 1;
    return p;
}

int main(int argc, char** argv) {
    const long pairs = argc > 1 ? atol(argv[1]) : 2000000;
    const long window = argc > 2 ? atol(argv[2]) : 1000;
    const int dmax = argc > 3 ? atoi(argv[3]) : -1;
    void** live = calloc((size_t)window, sizeof(void*));
    if (!live) return 1;
    unsigned long long seed = 12345;
    unsigned long long sum = 0;
    for (long i = 0; i < pairs; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const size_t size = 16 + (size_t)((seed >> 33) % 497);
        const long slot = (long)((seed >> 17) % (unsigned long long)window);
        free(live[slot]);
        char* p = dmax < 0 ? malloc(size) : through((int)((seed >> 45) % (unsigned)(dmax + 1)), size);
        if (!p) return 1;
        p[0] = (char)i;
        sum += (unsigned char)p[0];
        live[slot] = p;
    }
    for (long i = 0; i < window; ++i) free(live[i]);
    free(live);
    printf("%llu\n", sum);
    return 0;
}
