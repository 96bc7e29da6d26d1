// Times malloc/free pairs of mixed sizes made 20 calls deep, for the benchmark's detector figures. It is
// bound to the detector's DLL (vld_x64.dll or vld_x86.dll), and the benchmark runs it beside the
// stand-in detector and beside a do-nothing DLL of the same name, in turns.
//   detector_pairs PAIRS [DEPTH]
// DEPTH (2 to 30, default 20) is how many frames below main the calls are made: the cost of a frame of
// the detector's walk is the slope. Output: "build release|debug", then "pair_ns X", the mean cost of a pair.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

namespace {

const unsigned long kDepth = 20;
const unsigned long kMaxDepth = 30;
// Before the timing: the detector stores the loop's stack once, the heap settles on its size classes.
const unsigned kWarmupPairs = 10000;

LONGLONG Ticks()
{
    LARGE_INTEGER liNow;
    QueryPerformanceCounter(&liNow);
    return liNow.QuadPart;
}

// Sizes from 16 to 1,039 bytes, spread over the heap's small size classes.
__attribute__((noinline)) void Pairs(unsigned nPairs)
{
    for (unsigned i = 0; i < nPairs; ++i) {
        // volatile: the compiler may not drop an allocation whose block is never used.
        // cppcheck-suppress unusedAllocatedMemory ; the allocation itself is what is measured
        void* volatile pBlock = malloc(16 + (i * 97u) % 1024);
        free(pBlock);
    }
}

// Each call its own frame: the volatile result keeps the compiler from making the call a jump.
__attribute__((noinline)) LONGLONG Nest(unsigned nDepth, unsigned nPairs)
{
    if (nDepth == 0) {
        Pairs(kWarmupPairs);
        const LONGLONG llStart = Ticks();
        Pairs(nPairs);
        return Ticks() - llStart;
    }
    volatile LONGLONG llTicks = Nest(nDepth - 1, nPairs);
    return llTicks;
}

} // namespace

int main(int argc, char** argv)
{
    const unsigned long nPairs = argc == 2 || argc == 3 ? strtoul(argv[1], NULL, 10) : 0;
    const unsigned long nDepth = argc == 3 ? strtoul(argv[2], NULL, 10) : kDepth;
    if (nPairs == 0 || nPairs > 100000000 || nDepth < 2 || nDepth > kMaxDepth) {
        fprintf(stderr, "usage: detector_pairs PAIRS [DEPTH] (PAIRS 1 to 100000000, DEPTH 2 to 30)\n");
        return 2;
    }
#ifdef NDEBUG
    printf("build release\n");
#else
    printf("build debug\n");
#endif
    LARGE_INTEGER liFrequency;
    QueryPerformanceFrequency(&liFrequency);
    // Nest(18) down to Nest(0), then Pairs: malloc is called from 20 frames below main.
    const LONGLONG llTicks = Nest(static_cast<unsigned>(nDepth - 2), static_cast<unsigned>(nPairs));
    printf("pair_ns %.3f\n", static_cast<double>(llTicks) * 1e9 / static_cast<double>(liFrequency.QuadPart) /
                                 static_cast<double>(nPairs));
    return 0;
}
