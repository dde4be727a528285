/* Blocks live at the exit, each kept or lost in its own way:
 *   lost        100 B no pointer left; 48 B no pointer left, holding the only pointer to 200 B
 *   interior     50 B a global points into its middle only
 *   reachable   300 B from a global; 64 B from a global and 500 B from it; 400 B from main's
 *               stack; 30 B from a global, through a cycle of two blocks (30 and 70 B)
 * With the argument "thread", also 800 B on the stack of a thread still blocked at the exit.
 * With "churn", also thousands of blocks made, moved and freed again in a scrambled order
 * after those are made: the table of live blocks grows and takes back slots in long runs.
 * Built without builtins, so that no compiler drops an allocation. */
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

struct node {
    struct node* next;
    char pad[40];
};

/* Seen by the linker, so no compiler drops a store to them. */
char* kept_global;
struct node* kept_chain;
char* into_middle;
void** cycle;

/* Not inlined: their pointers stay in their own frames, which are gone at the exit. */
__attribute__((noinline)) static void lose_plain(void) {
    char* volatile p = malloc(100);
    memset(p, 1, 100);
}

__attribute__((noinline)) static void lose_with_child(void) {
    struct node* volatile n = malloc(48);
    n->next = malloc(200);
    memset(n->next, 2, 200);
}

__attribute__((noinline)) static void keep(void) {
    kept_global = malloc(300);
    memset(kept_global, 3, 300);
    kept_chain = malloc(64);
    kept_chain->next = malloc(500);
    memset(kept_chain->next, 4, 500);
    into_middle = (char*)malloc(50) + 10;
    cycle = malloc(30);
    cycle[0] = malloc(70);
    ((void**)cycle[0])[0] = cycle;
}

enum { kChurn = 5000 };
void* churned[kChurn];

__attribute__((noinline)) static void churn(void) {
    for (int i = 0; i < kChurn; ++i) churned[i] = malloc(16 + (size_t)(i * 37 % 300));
    for (int i = 0; i < kChurn; i += 3) churned[i] = realloc(churned[i], 400 + (size_t)(i % 200));
    /* 7919 is prime to kChurn: every block once, neighbours of the table far apart in time. */
    for (int i = 0; i < kChurn; ++i) {
        const int k = (int)((long)i * 7919 % kChurn);
        free(churned[k]);
        churned[k] = NULL;
    }
}

static int ready[2], never[2];

static void* hold_on_stack(void* arg) {
    char* volatile held = malloc(800);
    memset(held, 6, 800);
    char c;
    if (write(ready[1], "r", 1) != 1) abort();
    (void)!read(never[0], &c, 1); /* nothing comes: blocked to the exit */
    return arg;
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "thread") == 0) {
        pthread_t t;
        char c;
        if (pipe(ready) != 0 || pipe(never) != 0 || pthread_create(&t, NULL, hold_on_stack, NULL) != 0)
            return 2;
        /* The thread's block is made before the exit. */
        if (read(ready[0], &c, 1) != 1) return 2;
    }
    lose_plain();
    lose_with_child();
    keep();
    if (argc > 1 && strcmp(argv[1], "churn") == 0) churn();
    char* volatile on_stack = malloc(400);
    memset(on_stack, 5, 400);
    /* The exit handlers run with main's frame still there. */
    exit(0);
}
