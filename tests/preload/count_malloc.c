/* A preload that wraps malloc as profilers do: counts the calls and passes them on. At exit it
   adds a line with the count to the file named by COUNT_MALLOC_FILE (one line per process). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void* (*next_malloc)(size_t);
static unsigned long calls;

void* malloc(size_t n) {
    if (!next_malloc) {
        void* found = dlsym(RTLD_NEXT, "malloc");
        memcpy(&next_malloc, &found, sizeof found);
    }
    __atomic_add_fetch(&calls, 1, __ATOMIC_RELAXED);
    return next_malloc(n);
}

__attribute__((destructor)) static void report(void) {
    const char* path = getenv("COUNT_MALLOC_FILE");
    if (!path) return;
    char text[32];
    const int n = snprintf(text, sizeof text, "%lu\n", calls);
    const int fd = open(path, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0) return;
    if (write(fd, text, (size_t)n) < 0) {
    }
    close(fd);
}
