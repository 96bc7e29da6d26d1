#include "stack_depot.h"

namespace {

const unsigned kMaxStacks = 32768;
const unsigned kPoolFrames = 1u << 19;
// Open addressing over ids, at most half full.
const unsigned kIndexBits = 16;
const unsigned kIndexSlots = 1u << kIndexBits;

struct StoredStack {
    unsigned nHash;
    unsigned nFrames;
    unsigned nFirst; // in g_pool
};

StoredStack g_stacks[kMaxStacks]; // id N at index N - 1
const void* g_pool[kPoolFrames];
unsigned g_index[kIndexSlots]; // ids; 0: empty
volatile LONG g_nStacks = 0;
unsigned g_nPoolUsed = 0;
unsigned long long g_nDropped = 0;

unsigned HashOf(const CapturedStack& stack)
{
    // FNV-1a over the addresses' bytes, in words.
    unsigned long long nHash = 0xcbf29ce484222325ull;
    for (unsigned i = 0; i < stack.nFrames; ++i) {
        nHash ^= reinterpret_cast<ULONG_PTR>(stack.frames[i]);
        nHash *= 0x100000001b3ull;
    }
    nHash ^= stack.nFrames;
    return static_cast<unsigned>(nHash ^ (nHash >> 32));
}

bool SameFrames(const StoredStack& stored, const CapturedStack& stack)
{
    if (stored.nFrames != stack.nFrames)
        return false;
    for (unsigned i = 0; i < stack.nFrames; ++i) {
        if (g_pool[stored.nFirst + i] != stack.frames[i])
            return false;
    }
    return true;
}

#if defined(__i386__) || defined(_M_IX86)

// EBP chain: each frame holds the caller's EBP, then the return address. A frame of code built without a
// frame pointer breaks the chain; the walk stops where the next frame is not above this one on the
// thread's stack.
void WalkFrames(const void* pSite, CapturedStack* pStack)
{
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    ULONG_PTR frame = reinterpret_cast<ULONG_PTR>(__builtin_frame_address(0));
    bool bAtSite = false;
    while (pStack->nFrames < kMaxStackFrames && frame >= low && frame + 2 * sizeof(ULONG_PTR) <= high &&
           frame % sizeof(ULONG_PTR) == 0) {
        const ULONG_PTR* pFrame = reinterpret_cast<const ULONG_PTR*>(frame);
        const void* pReturn = reinterpret_cast<const void*>(pFrame[1]);
        if (pReturn == NULL)
            break;
        bAtSite = bAtSite || pReturn == pSite;
        if (bAtSite)
            pStack->frames[pStack->nFrames++] = pReturn;
        if (pFrame[0] <= frame)
            break;
        frame = pFrame[0];
    }
}

#else

// x64 code keeps no frame pointer: the platform's unwinder reads each function's unwind data (.pdata).
void WalkFrames(const void* pSite, CapturedStack* pStack)
{
    void* frames[kMaxStackFrames + 8] = {};
    const USHORT nCaptured = RtlCaptureStackBackTrace(0, kMaxStackFrames + 8, frames, NULL);
    bool bAtSite = false;
    // A null frame ends the walk: what Wine's unwinder gives past the thread's start.
    for (USHORT i = 0; i < nCaptured && pStack->nFrames < kMaxStackFrames && frames[i] != NULL; ++i) {
        bAtSite = bAtSite || frames[i] == pSite;
        if (bAtSite)
            pStack->frames[pStack->nFrames++] = frames[i];
    }
}

#endif

} // namespace

void CaptureStack(const void* pSite, CapturedStack* pStack)
{
    pStack->nFrames = 0;
    WalkFrames(pSite, pStack);
    // The hook's own frame not met (a frame the walk could not cross): the call site at least.
    if (pStack->nFrames == 0) {
        pStack->frames[0] = pSite;
        pStack->nFrames = 1;
    }
}

unsigned StackDepotPut(const CapturedStack& stack)
{
    const unsigned nHash = HashOf(stack);
    unsigned nSlot = nHash & (kIndexSlots - 1);
    for (; g_index[nSlot] != 0; nSlot = (nSlot + 1) & (kIndexSlots - 1)) {
        const StoredStack& stored = g_stacks[g_index[nSlot] - 1];
        if (stored.nHash == nHash && SameFrames(stored, stack))
            return g_index[nSlot];
    }
    const unsigned nCount = static_cast<unsigned>(g_nStacks);
    if (nCount >= kMaxStacks || nCount >= kIndexSlots / 2 || g_nPoolUsed + stack.nFrames > kPoolFrames) {
        ++g_nDropped;
        return 0;
    }
    StoredStack& stored = g_stacks[nCount];
    stored.nHash = nHash;
    stored.nFrames = stack.nFrames;
    stored.nFirst = g_nPoolUsed;
    for (unsigned i = 0; i < stack.nFrames; ++i)
        g_pool[g_nPoolUsed + i] = stack.frames[i];
    g_nPoolUsed += stack.nFrames;
    // Counted once whole, so that a thread killed halfway leaves no half-written stack in the report.
    InterlockedExchange(&g_nStacks, static_cast<LONG>(nCount + 1));
    g_index[nSlot] = nCount + 1;
    return nCount + 1;
}

unsigned StackDepotCount()
{
    return static_cast<unsigned>(g_nStacks);
}

const void* const* StackDepotFrames(unsigned nId, unsigned* pnFrames)
{
    const StoredStack& stored = g_stacks[nId - 1];
    *pnFrames = stored.nFrames;
    return g_pool + stored.nFirst;
}

unsigned long long StackDepotDropped()
{
    return g_nDropped;
}

unsigned long long StackDepotBytes()
{
    return static_cast<unsigned long long>(StackDepotCount()) * sizeof(StoredStack) +
           static_cast<unsigned long long>(g_nPoolUsed) * sizeof(void*);
}
