/* Overruns a stack buffer when given an argument: the /GS check before Overrun returns must end the
 * process by __fastfail (under Wine the exit status is 9). Without one it writes within the buffer and
 * exits with 0, which shows that the cookie itself does not break a run. */
#include <stdio.h>

enum { kBufferBytes = 16, kOverrunBytes = 64 };

__declspec(noinline) static int Overrun(size_t nBytes)
{
    char buffer[kBufferBytes];
    /* volatile: the writes stay byte by byte, where the optimiser can neither drop nor check them. */
    volatile char* pByte = buffer;
    for (size_t i = 0; i < nBytes; ++i)
        pByte[i] = 'x';
    return pByte[0];
}

int main(int argc, char** argv)
{
    (void)argv;
    puts(argc > 1 ? "overrun past the buffer" : "overrun none");
    fflush(stdout);
    Overrun(argc > 1 ? kOverrunBytes : kBufferBytes);
    puts("returned");
    return 0;
}
