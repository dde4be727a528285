/* An ordinary C program that knows nothing of tracing: known leaks in known functions, a named
   thread, a fork without exec and a child process that runs this program again. */
#define _GNU_SOURCE
#include <errno.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

void* volatile sink;

/* The test names the lines of these four leaks. */
__attribute__((noinline)) void leak_in_c(void) { sink = malloc(1000); }

/* The block comes from inside the C library. */
__attribute__((noinline)) void leak_by_strdup(void) { sink = strdup("twenty-one characters"); }

__attribute__((noinline)) void leak_in_child(void) { sink = malloc(4444); }

__attribute__((noinline)) void leak_in_thread(void) { sink = malloc(3000); }

/* Every outcome of a reallocation at one call site: grown in place and by moves, shrunk, freed by
   a size of 0 and made anew from nothing. Leaks the last block, of 2941 bytes. */
__attribute__((noinline)) void leak_by_realloc(void) {
    void* p = NULL;
    for (int i = 0; i < 250; ++i) p = realloc(p, i % 100 == 99 ? 0 : (size_t)(i % 100) * 60 + 1);
    sink = p;
}

/* Every interposed function, all freed again. */
__attribute__((noinline)) void churn(void) {
    for (int i = 1; i <= 200; ++i) {
        void* p = malloc((size_t)i);
        p = realloc(p, (size_t)(i * 3));
        p = reallocarray(p, 2, (size_t)i);
        free(p);
        void* q = calloc(4, (size_t)i);
        free(q);
        if (posix_memalign(&q, 64, (size_t)i) == 0) free(q);
        free(aligned_alloc(32, 64));
        free(memalign(128, (size_t)i));
        free(valloc(10));
        sink = malloc(20);
        if (malloc_usable_size(sink) < 20) abort();
        free(sink);
    }
    free(realloc(NULL, 10));
    sink = malloc(5);
    sink = realloc(sink, 0);
}

static void* worker(void* arg) {
    (void)arg;
    pthread_setname_np(pthread_self(), "cworker");
    leak_in_thread();
    churn();
    return NULL;
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "child") == 0) {
        leak_in_child();
        return 0;
    }
    /* Ended by a signal no program can catch, after enough records to fill a buffer or two. */
    if (argc > 1 && strcmp(argv[1], "killed") == 0) {
        leak_in_c();
        for (int i = 0; i < 2; ++i) churn();
        kill(getpid(), SIGKILL);
    }
    leak_in_c();
    leak_by_strdup();
    leak_by_realloc();
    /* A reallocation that fails leaves the block as it was and says why. Called through a
       volatile pointer: clang assumes realloc leaves errno alone and would fold the test away. */
    void* (*volatile grow)(void*, size_t) = realloc;
    void* kept = malloc(8);
    errno = 0;
    if (grow(kept, SIZE_MAX / 2) != NULL || errno != ENOMEM) return 2;
    free(kept);
    churn();
    pthread_t t;
    if (pthread_create(&t, NULL, worker, NULL) != 0) return 1;
    pthread_join(t, NULL);

    /* A copy of this process that allocates and ends without executing anything. */
    pid_t copy = fork();
    if (copy == 0) {
        churn();
        exit(0);
    }
    int status = 0;
    waitpid(copy, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;

    pid_t child = fork();
    if (child == 0) {
        execl(argv[0], argv[0], "child", (char*)NULL);
        _exit(127);
    }
    waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return 1;
    churn();
    return 7;
}
