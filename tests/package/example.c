/*
 * Reserves an id, allocates and frees one block under it, sets a marker, then releases the id.
 */
#include <kel/kel_alloc.h>
#include <stdio.h>

int main(void) {
    unsigned id = mal_reserve_id(0, 8192, NULL, "orders of %s", "today");
    char* order = mem_alloc(100, id, 0, "example.c@6");
    kel_marker("order %d placed", 1);
    mem_free(order, "example.c@8");
    mem_free_id(id);
    printf("done\n");
    return 0;
}
