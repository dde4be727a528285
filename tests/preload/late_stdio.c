/* A program that writes to its streams to the very end: buffered output in main, more in an
   exit handler and in a destructor, with the user's locale. With "thread", a thread that still
   runs when the program ends. */
#include <locale.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static void* waits(void* arg) {
    (void)arg;
    for (;;) pause();
    return NULL;
}

static void in_exit_handler(void) { printf("b%.2f;", 1234.5); }

__attribute__((destructor)) static void in_destructor(void) {
    printf("c;");
    fputs("e;", stderr);
    fflush(stdout);
}

int main(int argc, char** argv) {
    pthread_t t;
    if (argc > 1 && strcmp(argv[1], "thread") == 0 && pthread_create(&t, NULL, waits, NULL) != 0) return 1;
    setlocale(LC_ALL, "");
    atexit(in_exit_handler);
    printf("a;");
    return 3;
}
