/* A program that writes to its streams to the very end: buffered output in main, more in an
   exit handler and in a destructor, with the user's locale. */
#include <locale.h>
#include <stdio.h>
#include <stdlib.h>

static void in_exit_handler(void) { printf("b%.2f;", 1234.5); }

__attribute__((destructor)) static void in_destructor(void) {
    printf("c;");
    fputs("e;", stderr);
    fflush(stdout);
}

int main(void) {
    setlocale(LC_ALL, "");
    atexit(in_exit_handler);
    printf("a;");
    return 3;
}
