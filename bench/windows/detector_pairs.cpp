// Times malloc/free pairs of mixed sizes made 20 calls deep, for the benchmark's detector figures. It is
// bound to the detector's DLL (vld_x64.dll or vld_x86.dll), and the benchmark runs it beside the
// stand-in detector and beside a do-nothing DLL of the same name, in turns.
//   detector_pairs PAIRS [DEPTH [THREADS]]
// DEPTH (2 to 30, default 20) is how many frames below main the calls are made: the cost of a frame of
// the detector's walk is the slope. THREADS (1 to 64, default 1) threads make PAIRS pairs each, DEPTH
// frames below their thread function, all timed at once; one thread makes them on the main thread.
// Output: "build release|debug", then "pair_ns X": the time from the first thread's start to the last
// one's end over the pairs a thread made.
#include <windows.h>

#include <stdio.h>
#include <stdlib.h>

namespace {

const unsigned long kDepth = 20;
const unsigned long kMaxDepth = 30;
const unsigned long kMaxThreads = 64;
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

// Every thread warms up, then all start their timed pairs together.
struct Start {
    volatile LONG nReady;
    LONG nThreads;
};

// Each call its own frame: the volatile result keeps the compiler from making the call a jump.
// A thread's timed pairs, from the first thread's start to the last one's end: while they all run.
struct Worker {
    unsigned nNest;
    unsigned nPairs;
    Start* pStart;
    LONGLONG llStart;
    LONGLONG llEnd;
};

__attribute__((noinline)) LONGLONG Nest(unsigned nDepth, Worker* pWorker)
{
    if (nDepth == 0) {
        Pairs(kWarmupPairs);
        InterlockedIncrement(&pWorker->pStart->nReady);
        while (InterlockedCompareExchange(&pWorker->pStart->nReady, 0, 0) < pWorker->pStart->nThreads) {
        }
        pWorker->llStart = Ticks();
        Pairs(pWorker->nPairs);
        pWorker->llEnd = Ticks();
        return pWorker->llEnd - pWorker->llStart;
    }
    volatile LONGLONG llTicks = Nest(nDepth - 1, pWorker);
    return llTicks;
}

DWORD WINAPI WorkerMain(void* pParameter)
{
    Worker* pWorker = static_cast<Worker*>(pParameter);
    Nest(pWorker->nNest, pWorker);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    const unsigned long nPairs = argc >= 2 && argc <= 4 ? strtoul(argv[1], NULL, 10) : 0;
    const unsigned long nDepth = argc >= 3 ? strtoul(argv[2], NULL, 10) : kDepth;
    const unsigned long nThreads = argc == 4 ? strtoul(argv[3], NULL, 10) : 1;
    if (nPairs == 0 || nPairs > 100000000 || nDepth < 2 || nDepth > kMaxDepth || nThreads < 1 || nThreads > kMaxThreads) {
        fprintf(stderr, "usage: detector_pairs PAIRS [DEPTH [THREADS]] (PAIRS 1 to 100000000, DEPTH 2 to 30, "
                        "THREADS 1 to 64)\n");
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
    Start start = {0, static_cast<LONG>(nThreads)};
    Worker workers[kMaxThreads];
    for (unsigned long i = 0; i < nThreads; ++i)
        workers[i] = {static_cast<unsigned>(nDepth - 2), static_cast<unsigned>(nPairs), &start, 0, 0};
    // One thread makes its pairs on the main thread, as before there were threads: 20 frames below main.
    if (nThreads == 1) {
        Nest(workers[0].nNest, &workers[0]);
    } else {
        HANDLE threads[kMaxThreads];
        for (unsigned long i = 0; i < nThreads; ++i) {
            threads[i] = CreateThread(NULL, 0, WorkerMain, &workers[i], 0, NULL);
            if (threads[i] == NULL) {
                fprintf(stderr, "detector_pairs: cannot start thread %lu (error %lu)\n", i + 1, GetLastError());
                return 1;
            }
        }
        WaitForMultipleObjects(static_cast<DWORD>(nThreads), threads, TRUE, INFINITE);
    }
    // The threads' span over the pairs each made: a thread's pair while all of them make theirs. The
    // mean of each one's own time would count a thread that ran alone at the end as fast.
    LONGLONG llFirst = workers[0].llStart;
    LONGLONG llLast = workers[0].llEnd;
    for (unsigned long i = 1; i < nThreads; ++i) {
        llFirst = workers[i].llStart < llFirst ? workers[i].llStart : llFirst;
        llLast = workers[i].llEnd > llLast ? workers[i].llEnd : llLast;
    }
    printf("pair_ns %.3f\n", static_cast<double>(llLast - llFirst) * 1e9 / static_cast<double>(liFrequency.QuadPart) /
                                 static_cast<double>(nPairs));
    return 0;
}
