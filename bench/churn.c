/* An ordinary program that allocates and frees: pairs of 16 to 512 bytes over a sliding window
   of live blocks. Arguments: pairs (default 2000000), window (default 1000). */
#include <stdio.h>
#include <stdlib.h>

int main(int argc, char** argv) {
    const long pairs = argc > 1 ? atol(argv[1]) : 2000000;
    const long window = argc > 2 ? atol(argv[2]) : 1000;
    void** live = calloc((size_t)window, sizeof(void*));
    if (!live) return 1;
    unsigned long long seed = 12345;
    unsigned long long sum = 0;
    for (long i = 0; i < pairs; ++i) {
        seed = seed * 6364136223846793005ull + 1442695040888963407ull;
        const size_t size = 16 + (size_t)((seed >> 33) % 497);
        const long slot = (long)((seed >> 17) % (unsigned long long)window);
        free(live[slot]);
        char* p = malloc(size);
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
