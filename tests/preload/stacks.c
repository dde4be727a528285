// Allocations through known call chains, for the recorded stacks: one helper reached from three
// callers, a recursion, a thread, a reallocation; with an argument, a recursion 300 calls deep.
// Every block is left live; each line that makes a frame of a chain carries a mark the test finds
// it by.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

void* kept[16];
int kept_count = 0;

__attribute__((noinline)) void* make_block(size_t n) {
    void* p = malloc(n);  // @make
    kept[kept_count++] = p;
    return p;
}

__attribute__((noinline)) void from_a(void) { make_block(11); }  // @a
__attribute__((noinline)) void from_b(void) { make_block(22); }  // @b
__attribute__((noinline)) void from_c(void) { make_block(33); }  // @c

__attribute__((noinline)) void recurse(int depth) {
    if (depth == 0) {
        kept[kept_count++] = calloc(1, 44);  // @leaf
        return;
    }
    recurse(depth - 1);  // @self
}

__attribute__((noinline)) void grow(void) {
    char* p = malloc(8);
    kept[kept_count++] = realloc(p, 4000);  // @grow
}

__attribute__((noinline)) void* thread_main(void* arg) {
    (void)arg;
    make_block(55);  // @thread
    return NULL;
}

int main(int argc, char** argv) {
    (void)argv;
    if (argc > 1) {  // a stack deeper than a location's text holds
        recurse(300);  // @main_deep
        return 0;
    }
    from_a();  // @main_a
    from_b();  // @main_b
    from_c();  // @main_c
    recurse(3);  // @main_rec
    grow();  // @main_grow
    pthread_t t;
    if (pthread_create(&t, NULL, thread_main, NULL) != 0) return 1;  // the C library's own block
    pthread_join(t, NULL);
    return 0;
}
