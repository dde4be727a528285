/* A reallocation that moves its block, between two other blocks: the program's true peak is the
   moved block and the small one, 200,016 bytes. */
#include <stdlib.h>

void* volatile sink;
void* volatile small;

int main(void) {
    char* p = malloc(100000);
    small = malloc(16);
    sink = p;
    p = realloc(p, 200000);
    sink = p;
    free(p);
    free(small);
    return 0;
}
