/* A program with rough habits about descriptors: it closes every descriptor from 3 upward, or
   puts its own files on a range of numbers with dup2, then writes known lines into its files
   while it allocates. Its files must hold those lines and nothing else. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

enum { kFiles = 4, kLines = 2000 };

void* volatile sink;

static void churn(int n) {
    for (int i = 0; i < n; ++i) {
        sink = malloc((size_t)(24 + i % 100));
        free(sink);
    }
}

static int descriptor_limit(void) {
    struct rlimit r;
    if (getrlimit(RLIMIT_NOFILE, &r) != 0) return 1024;
    return r.rlim_cur > 100000 ? 100000 : (int)r.rlim_cur;
}

static int is_own(const int* fds, int fd) {
    for (int i = 0; i < kFiles; ++i)
        if (fds[i] == fd) return 1;
    return 0;
}

/* Usage: fd_reuse MODE FILE... (kFiles files). MODE: close_loop, close_range, close_low,
   dup2_low, dup2_all. */
int main(int argc, char** argv) {
    if (argc != 2 + kFiles) return 2;
    const char* mode = argv[1];
    churn(5000); /* records waiting in the tracer's buffer */
    if (strcmp(mode, "close_loop") == 0)
        for (int fd = 3; fd < descriptor_limit(); ++fd) close(fd);
    else if (strcmp(mode, "close_range") == 0)
        close_range(3, ~0u, 0);
    else if (strcmp(mode, "close_low") == 0)
        for (int fd = 3; fd < 64; ++fd) close(fd);

    int fds[kFiles];
    for (int i = 0; i < kFiles; ++i) {
        fds[i] = open(argv[2 + i], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fds[i] < 0) return 3;
    }
    if (strncmp(mode, "dup2", 4) == 0) {
        const int last = strcmp(mode, "dup2_low") == 0 ? 63 : descriptor_limit() - 1;
        for (int fd = 3; fd <= last; ++fd)
            if (!is_own(fds, fd)) dup2(fds[fd % kFiles], fd);
    }

    for (int line = 0; line < kLines; ++line)
        for (int i = 0; i < kFiles; ++i) {
            if (dprintf(fds[i], "line %d of file %d\n", line, i) < 0) return 4;
            churn(10);
        }
    /* Left open: the tracer's end at exit must not write into them either. */
    return 0;
}
