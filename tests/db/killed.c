/* A program that knows nothing of tracing and dies by SIGKILL in the middle of its work: its
   trace never gets its end (and the records still in the recorder's buffer are lost). */
#include <signal.h>
#include <stdlib.h>

void* volatile held[3];

int main(void) {
    for (int i = 0; i < 100; ++i) free(malloc((size_t)(i + 1) * 8));
    for (int i = 0; i < 3; ++i) held[i] = malloc(1000);
    raise(SIGKILL);
    return 0;
}
