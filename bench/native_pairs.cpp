// The detector's pair loop built natively on Linux, for the peer a Linux user would pick: the benchmark
// builds it with clang++ -O2 -fno-omit-frame-pointer three times, plain, with -fsanitize=leak, and with
// -DBENCH_FLOOR_HOOK (the least a detector must do per pair, below), and times them in turns.
//   native_pairs PAIRS [DEPTH [THREADS]]
// As bench/windows/detector_pairs.cpp: malloc/free pairs of 16 to 1,039 bytes made DEPTH frames below
// main (or below the thread's function), PAIRS per thread, all threads timed at once. Output:
// "build release", then "pair_ns X": the first thread's start to the last one's end over a thread's pairs.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <pthread.h>
#include <thread>
#include <vector>

namespace {

const unsigned long kDepth = 20;
const unsigned long kMaxDepth = 30;
const unsigned long kMaxThreads = 64;
const unsigned kWarmupPairs = 10000;

#ifdef BENCH_FLOOR_HOOK
// The floor: what any detector that records a stack per allocation pays, done as cheaply as it can
// be. A frame-pointer walk of the whole stack, a compare with the thread's last stack (a loop's
// stack is the same every time, so nothing new is stored), and an open-addressing table of the live
// blocks (linear probing, backward-shift delete) under an uncontended lock.
const unsigned kMaxFrames = 32;
const size_t kSlots = 1u << 16; // more than the live blocks of any run: one a thread at a time

struct Slot {
    void* pBlock;
    uint32_t nStack;
    uint32_t nSize;
};

Slot g_slots[kSlots];
std::atomic_flag g_lock = ATOMIC_FLAG_INIT;
std::atomic<uint32_t> g_nStacks{0};
thread_local uintptr_t t_stackTop = 0;
thread_local void* t_lastStack[kMaxFrames];
thread_local unsigned t_nLastFrames = 0;
thread_local uint32_t t_nLastStack = 0;

void Lock()
{
    while (g_lock.test_and_set(std::memory_order_acquire)) {
    }
}

void Unlock()
{
    g_lock.clear(std::memory_order_release);
}

size_t Home(const void* pBlock)
{
    return (reinterpret_cast<uintptr_t>(pBlock) >> 4) * 0x9E3779B97F4A7C15ull >> 48;
}

uintptr_t StackTop()
{
    if (t_stackTop == 0) {
        pthread_attr_t attr;
        void* pLow = nullptr;
        size_t nBytes = 0;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstack(&attr, &pLow, &nBytes);
        pthread_attr_destroy(&attr);
        t_stackTop = reinterpret_cast<uintptr_t>(pLow) + nBytes;
    }
    return t_stackTop;
}

// The chain of saved frame pointers, each frame above the last and within the thread's stack.
__attribute__((noinline)) uint32_t RecordStack()
{
    void* stack[kMaxFrames];
    unsigned nFrames = 0;
    const uintptr_t nTop = StackTop();
    auto* pFrame = static_cast<uintptr_t*>(__builtin_frame_address(0));
    while (nFrames < kMaxFrames) {
        stack[nFrames++] = reinterpret_cast<void*>(pFrame[1]);
        auto* pNext = reinterpret_cast<uintptr_t*>(pFrame[0]);
        if (pNext <= pFrame || reinterpret_cast<uintptr_t>(pNext) + 16 > nTop)
            break;
        pFrame = pNext;
    }
    bool bSame = nFrames == t_nLastFrames;
    for (unsigned i = 0; bSame && i < nFrames; ++i)
        bSame = stack[i] == t_lastStack[i];
    if (!bSame) {
        for (unsigned i = 0; i < nFrames; ++i)
            t_lastStack[i] = stack[i];
        t_nLastFrames = nFrames;
        t_nLastStack = g_nStacks.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return t_nLastStack;
}

void* HookedMalloc(size_t nSize)
{
    void* pBlock = malloc(nSize);
    const uint32_t nStack = RecordStack();
    Lock();
    size_t i = Home(pBlock);
    while (g_slots[i].pBlock != nullptr)
        i = (i + 1) & (kSlots - 1);
    g_slots[i] = {pBlock, nStack, static_cast<uint32_t>(nSize)};
    Unlock();
    return pBlock;
}

void HookedFree(void* pBlock)
{
    Lock();
    size_t i = Home(pBlock);
    while (g_slots[i].pBlock != nullptr && g_slots[i].pBlock != pBlock)
        i = (i + 1) & (kSlots - 1);
    if (g_slots[i].pBlock == pBlock) {
        // Backward shift: each later slot of the run moves into the hole unless it is already home.
        for (size_t j = (i + 1) & (kSlots - 1); g_slots[j].pBlock != nullptr; j = (j + 1) & (kSlots - 1)) {
            const size_t nHome = Home(g_slots[j].pBlock);
            if (((j - nHome) & (kSlots - 1)) >= ((j - i) & (kSlots - 1))) {
                g_slots[i] = g_slots[j];
                i = j;
            }
        }
        g_slots[i].pBlock = nullptr;
    }
    Unlock();
    free(pBlock);
}
#define PAIR_MALLOC HookedMalloc
#define PAIR_FREE HookedFree
#else
#define PAIR_MALLOC malloc
#define PAIR_FREE free
#endif

// Sizes from 16 to 1,039 bytes, as the Windows program makes them.
__attribute__((noinline)) void Pairs(unsigned nPairs)
{
    for (unsigned i = 0; i < nPairs; ++i) {
        // volatile: the compiler may not drop an allocation whose block is never used.
        // cppcheck-suppress unusedAllocatedMemory ; the allocation itself is what is measured
        void* volatile pBlock = PAIR_MALLOC(16 + (i * 97u) % 1024);
        PAIR_FREE(pBlock);
    }
}

using Clock = std::chrono::steady_clock;

// Every thread warms up, then all start their timed pairs together.
struct Start {
    std::atomic<unsigned> nReady{0};
    unsigned nThreads = 1;
};

struct Timed {
    Clock::time_point start;
    Clock::time_point end;
};

// Each call its own frame: the volatile result keeps the compiler from making the call a jump.
__attribute__((noinline)) int Nest(unsigned nDepth, unsigned nPairs, Start* pStart, Timed* pTimed)
{
    if (nDepth == 0) {
        Pairs(kWarmupPairs);
        pStart->nReady.fetch_add(1);
        while (pStart->nReady.load() < pStart->nThreads) {
        }
        pTimed->start = Clock::now();
        Pairs(nPairs);
        pTimed->end = Clock::now();
        return 0;
    }
    volatile int nResult = Nest(nDepth - 1, nPairs, pStart, pTimed);
    return nResult;
}

} // namespace

int main(int argc, char** argv)
{
    const unsigned long nPairs = argc >= 2 && argc <= 4 ? strtoul(argv[1], nullptr, 10) : 0;
    const unsigned long nDepth = argc >= 3 ? strtoul(argv[2], nullptr, 10) : kDepth;
    const unsigned long nThreads = argc == 4 ? strtoul(argv[3], nullptr, 10) : 1;
    if (nPairs == 0 || nPairs > 100000000 || nDepth < 2 || nDepth > kMaxDepth || nThreads < 1 || nThreads > kMaxThreads) {
        fprintf(stderr, "usage: native_pairs PAIRS [DEPTH [THREADS]] (PAIRS 1 to 100000000, DEPTH 2 to 30, "
                        "THREADS 1 to 64)\n");
        return 2;
    }
    printf("build release\n");
    Start start;
    start.nThreads = static_cast<unsigned>(nThreads);
    const auto nNest = static_cast<unsigned>(nDepth - 2);
    std::vector<Timed> timed(nThreads);
    // One thread makes its pairs on the main thread, as the Windows program does: 20 frames below main.
    if (nThreads == 1) {
        Nest(nNest, static_cast<unsigned>(nPairs), &start, &timed[0]);
    } else {
        std::vector<std::thread> threads;
        for (unsigned long i = 0; i < nThreads; ++i)
            threads.emplace_back([&, i] { Nest(nNest, static_cast<unsigned>(nPairs), &start, &timed[i]); });
        for (std::thread& thread : threads)
            thread.join();
    }
    Clock::time_point first = timed[0].start;
    Clock::time_point last = timed[0].end;
    for (const Timed& each : timed) {
        first = std::min(first, each.start);
        last = std::max(last, each.end);
    }
    printf("pair_ns %.3f\n", std::chrono::duration<double, std::nano>(last - first).count() / static_cast<double>(nPairs));
    return 0;
}
