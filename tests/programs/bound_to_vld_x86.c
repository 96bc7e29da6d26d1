// A 32-bit program bound to vld_x86.dll at load time, as the detector's header binds one: it leaks
// one block of 64 bytes and frees one of 32.
#include <stdio.h>
#include <stdlib.h>

int main(void)
{
    void* volatile pKept = malloc(64);
    void* volatile pFreed = malloc(32);
    free(pFreed);
    printf("kept %p\n", pKept);
    return 0;
}
