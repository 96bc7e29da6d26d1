// Eight threads allocate, reallocate and free at once; each leaves exactly three blocks whose sizes
// follow from its number: two from KeepSmall, one from KeepLarge. program_test checks the report's
// count and bytes and each group's stack at the lines marked "leak:" and "calls:".
#include <stdlib.h>
#include <windows.h>

#define THREADS 8
#define ROUNDS 3000
#define SLOTS 16

static void* volatile g_kept[THREADS][3];
static volatile LONG g_nReady;

// Stored after the call, so that each stays a call and its frame is on the stack.
static __attribute__((noinline)) void KeepSmall(size_t nThread, size_t i)
{
    g_kept[nThread][i] = malloc(100 + 10 * nThread + i); // leak:small
}

static __attribute__((noinline)) void KeepLarge(size_t nThread)
{
    g_kept[nThread][2] = calloc(1, 4096 + nThread); // leak:large
}

static DWORD WINAPI Worker(void* pIndex)
{
    const size_t nThread = (size_t)(INT_PTR)pIndex;
    // All at once: none starts its rounds before every thread is running.
    InterlockedIncrement(&g_nReady);
    while (g_nReady < THREADS)
        SwitchToThread();
    void* volatile live[SLOTS] = {0};
    for (size_t nRound = 0; nRound < ROUNDS; ++nRound) {
        const size_t nSlot = nRound % SLOTS;
        free(live[nSlot]);
        live[nSlot] = malloc(16 + (nRound * 7 + nThread) % 500);
        if (nRound % 5 == 0)
            live[nSlot] = realloc(live[nSlot], 600 + nRound % 300);
    }
    for (size_t nSlot = 0; nSlot < SLOTS; ++nSlot)
        free(live[nSlot]);
    for (size_t i = 0; i < 2; ++i)
        KeepSmall(nThread, i); // calls:small
    KeepLarge(nThread); // calls:large
    return 0;
}

int main(void)
{
    HANDLE hThreads[THREADS];
    for (int i = 0; i < THREADS; ++i)
        hThreads[i] = CreateThread(NULL, 0, Worker, (void*)(INT_PTR)i, 0, NULL);
    WaitForMultipleObjects(THREADS, hThreads, TRUE, INFINITE);
    for (int i = 0; i < THREADS; ++i)
        CloseHandle(hThreads[i]);
    return 0;
}
