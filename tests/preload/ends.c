/* Ends its process image in the way its first argument names, after keeping N blocks of 4321
   bytes (N its second argument): the trace must hold exactly those N allocations.
     exit_  _exit(3)            Exit   _Exit(4)
     abort  abort()             segv   a write through a null pointer
     kill   SIGKILL, which no one can catch
     pipe   a write into a pipe no one reads (SIGPIPE)
     exec   execv of this program once more, with the arguments after N as its own
     execl  the same through execl, with the two arguments after N
     env    prints KEL_RUNID as the program sees it ("unset" when it has none), then exits 0 */
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Reachable from outside: the compiler keeps the allocations. */
void* kept[1000];

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const int n = atoi(argv[2]);
    for (int i = 0; i < n && i < 1000; ++i) kept[i] = malloc(4321);
    const char* how = argv[1];
    if (strcmp(how, "exit_") == 0) _exit(3);
    if (strcmp(how, "Exit") == 0) _Exit(4);
    if (strcmp(how, "abort") == 0) abort();
    if (strcmp(how, "kill") == 0) raise(SIGKILL);
    if (strcmp(how, "segv") == 0) {
        int* volatile nowhere = NULL;
        *nowhere = 1;
    }
    if (strcmp(how, "pipe") == 0) {
        int fds[2];
        if (pipe(fds) != 0) return 2;
        close(fds[0]);
        if (write(fds[1], "x", 1) < 0) return 2;
        return 2;
    }
    if (strcmp(how, "exec") == 0 && argc > 3) {
        argv[2] = argv[0];
        execv(argv[0], argv + 2);
        return 2;
    }
    if (strcmp(how, "execl") == 0 && argc > 4) {
        execl(argv[0], argv[0], argv[3], argv[4], (char*)NULL);
        return 2;
    }
    if (strcmp(how, "env") == 0) {
        const char* id = getenv("KEL_RUNID");
        printf("KEL_RUNID=%s\n", id ? id : "unset");
        return 0;
    }
    return 2;
}
