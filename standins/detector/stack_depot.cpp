#include "stack_depot.h"

#include <string.h>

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

struct CodeRange {
    ULONG_PTR begin;
    ULONG_PTR end;
};
const LONG kMaxImages = 64;
CodeRange g_images[kMaxImages] = {};
volatile LONG g_nImages = 0;

// A return address of a direct call (call rel32) in this image: the function called, else 0.
ULONG_PTR CalledBy(ULONG_PTR word, const CodeRange& image)
{
    if (word < image.begin + 5 || word >= image.end)
        return 0;
    const BYTE* pCall = reinterpret_cast<const BYTE*>(word - 5);
    if (pCall[0] != 0xE8)
        return 0;
    LONG nOffset = 0;
    memcpy(&nOffset, pCall + 1, sizeof(nOffset));
    const ULONG_PTR target = word + static_cast<ULONG_PTR>(static_cast<LONG_PTR>(nOffset));
    return target >= image.begin && target + 3 <= image.end ? target : 0;
}

// Whether an address lies in the function that begins at `function` (at or after it, and near).
bool InFunction(ULONG_PTR address, ULONG_PTR function)
{
    return function != 0 && address >= function && address - function < 0x8000;
}

bool MakesFrame(ULONG_PTR function)
{
    const BYTE* p = reinterpret_cast<const BYTE*>(function);
    return p[0] == 0x55 && ((p[1] == 0x89 && p[2] == 0xE5) || (p[1] == 0x8B && p[2] == 0xEC));
}

// The frames of code without a frame pointer between the hook's frame and the next frame of the chain
// (operator new and the C++ library's internals in a MinGW runtime are built so), found on the stack as
// a sequence of return addresses, each from a direct call of the function that holds the one before,
// beginning at the hooked call and ending at the frame record of the first function that makes a frame
// (the return address of a call to it, after its saved EBP), where the chain goes on. That holds also
// where the frameless code used EBP for a value of its own, so that the hook's saved EBP is no frame.
// Stale words of earlier calls lie in unwritten slots too: of the sequences, the longest is taken (the
// imports' calls are indirect, and stale words rarely chain). Answers the frame to go on from, or 0.
ULONG_PTR FramelessFrames(ULONG_PTR frame, ULONG_PTR high, const void* pSite, CapturedStack* pStack)
{
    const ULONG_PTR next = reinterpret_cast<const ULONG_PTR*>(frame)[0];
    const bool bChained = next > frame && next + 2 * sizeof(ULONG_PTR) <= high && next % sizeof(ULONG_PTR) == 0;
    const LONG nImages = g_nImages;
    const CodeRange* pImage = NULL;
    for (LONG i = 0; i < nImages && pImage == NULL; ++i) {
        if (reinterpret_cast<ULONG_PTR>(pSite) >= g_images[i].begin && reinterpret_cast<ULONG_PTR>(pSite) < g_images[i].end)
            pImage = &g_images[i];
    }
    if (pImage == NULL)
        return bChained ? next : 0;
    // The words above the hook's frame that are returns of direct calls: the runtime's frames on the
    // way to malloc are small, a few hundred bytes.
    const size_t kMaxCandidates = 48;
    ULONG_PTR words[kMaxCandidates];
    ULONG_PTR slots[kMaxCandidates];
    ULONG_PTR called[kMaxCandidates];
    size_t nLength[kMaxCandidates];
    size_t nBefore[kMaxCandidates];
    size_t nCandidates = 0;
    const ULONG_PTR end = bChained ? next + 2 * sizeof(ULONG_PTR) : (frame + 4096 < high ? frame + 4096 : high);
    size_t nEnd = kMaxCandidates; // the candidate that ends the best sequence at a frame record
    for (ULONG_PTR at = frame + 3 * sizeof(ULONG_PTR); at < end && nCandidates < kMaxCandidates; at += sizeof(ULONG_PTR)) {
        const ULONG_PTR word = *reinterpret_cast<const ULONG_PTR*>(at);
        const ULONG_PTR function = CalledBy(word, *pImage);
        if (function == 0)
            continue;
        // The longest sequence this word can follow: the hooked call itself, or an earlier word.
        size_t nBest = InFunction(reinterpret_cast<ULONG_PTR>(pSite), function) ? 1 : 0;
        size_t nFrom = kMaxCandidates;
        for (size_t j = 0; j < nCandidates; ++j) {
            if (nLength[j] != 0 && !MakesFrame(called[j]) && nLength[j] + 1 > nBest && InFunction(words[j], function)) {
                nBest = nLength[j] + 1;
                nFrom = j;
            }
        }
        words[nCandidates] = word;
        slots[nCandidates] = at;
        called[nCandidates] = function;
        nLength[nCandidates] = nBest;
        nBefore[nCandidates] = nFrom;
        const ULONG_PTR saved = *reinterpret_cast<const ULONG_PTR*>(at - sizeof(ULONG_PTR));
        if (nBest != 0 && MakesFrame(function) && saved > at && saved + 2 * sizeof(ULONG_PTR) <= high &&
            saved % sizeof(ULONG_PTR) == 0 && (nEnd == kMaxCandidates || nBest > nLength[nEnd]))
            nEnd = nCandidates;
        ++nCandidates;
    }
    if (nEnd == kMaxCandidates)
        return bChained ? next : 0;
    // The sequence's frameless frames, from the hooked call's caller on.
    size_t order[kMaxCandidates];
    size_t nOrder = 0;
    for (size_t i = nBefore[nEnd]; i != kMaxCandidates; i = nBefore[i])
        order[nOrder++] = i;
    while (nOrder > 0 && pStack->nFrames < kMaxStackFrames)
        pStack->frames[pStack->nFrames++] = reinterpret_cast<const void*>(words[order[--nOrder]]);
    return slots[nEnd] - sizeof(ULONG_PTR);
}

// EBP chain: each frame holds the caller's EBP, then the return address. A frame of code built without a
// frame pointer breaks the chain: at the hooked call FramelessFrames looks for them; elsewhere the walk
// stops where the next frame is not above this one on the thread's stack.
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
        const bool bSite = !bAtSite && pReturn == pSite;
        bAtSite = bAtSite || bSite;
        if (bAtSite)
            pStack->frames[pStack->nFrames++] = pReturn;
        if (bSite) {
            // The chain goes on at a frame record whose return address the loop takes next.
            const ULONG_PTR next = FramelessFrames(frame, high, pSite, pStack);
            if (next == 0)
                break;
            frame = next;
            continue;
        }
        if (pFrame[0] <= frame)
            break;
        frame = pFrame[0];
    }
}

#else

// What the platform's unwinder gives: each function's unwind data (.pdata) looked up and read for
// every frame of every walk. The cached walk below is checked against it (StackCaptureCheck).
void WalkFramesByPlatform(const void* pSite, CapturedStack* pStack)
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

// x64 code keeps no frame pointer, and the unwind data says how each function's frame is laid out.
// Looking it up costs about 100 ns a frame under Wine; but at a given return address a function
// without a frame register always has the same frame: the caller's RSP is RSP + delta, its return
// address at [RSP + delta - 8], and RBP, when the function saved it, at a fixed offset. So each
// return address is unwound once by the platform, and later walks reuse what it learned.
//
// The cache: open addressing over return addresses, lock-free. A slot is claimed by setting its key
// to kClaimed, its value is written, then the key is published; readers skip claimed slots. Full,
// it learns no more and those frames are unwound by the platform each time.
const unsigned kFrameCacheBits = 12;
const unsigned kFrameCacheSlots = 1u << kFrameCacheBits;
const unsigned kFrameCacheProbes = 16;
const LONG64 kClaimed = 1;

// A frame's layout: the stack's move (0: unwind this function by the platform every time, from its
// unwind data found once, as its frame uses a frame register) and where RBP was saved, from RSP
// (kNoRbp: not saved).
struct FrameShape {
    ULONG nDelta;
    LONG nRbpSlot;
};
const LONG kNoRbp = -1;

struct FrameCacheSlot {
    volatile LONG64 nKey;   // the return address; 0 empty, kClaimed being written
    volatile LONG64 nValue; // a FrameShape
    // A frame the platform unwinds each time: its unwind data, so that it is not looked up again.
    const RUNTIME_FUNCTION* volatile pEntry;
    volatile LONG64 nImageBase;
};

struct FrameEntry {
    const RUNTIME_FUNCTION* pEntry;
    ULONG64 nImageBase;
};

FrameCacheSlot g_frameCache[kFrameCacheSlots];
volatile LONG g_bCheckStacks = 0;
volatile LONG64 g_nChecked = 0;
volatile LONG64 g_nMismatches = 0;

unsigned FrameSlotOf(ULONG64 nIp)
{
    return static_cast<unsigned>((nIp * 0x9E3779B97F4A7C15ull) >> (64 - kFrameCacheBits));
}

LONG64 PackShape(const FrameShape& shape)
{
    return static_cast<LONG64>((static_cast<ULONG64>(static_cast<ULONG>(shape.nRbpSlot)) << 32) | shape.nDelta);
}

FrameShape UnpackShape(LONG64 nValue)
{
    const ULONG64 nBits = static_cast<ULONG64>(nValue);
    return {static_cast<ULONG>(nBits & 0xffffffffu), static_cast<LONG>(static_cast<ULONG>(nBits >> 32))};
}

bool CachedShape(ULONG64 nIp, FrameShape* pShape, FrameEntry* pEntry)
{
    unsigned nSlot = FrameSlotOf(nIp);
    for (unsigned nProbe = 0; nProbe < kFrameCacheProbes; ++nProbe, nSlot = (nSlot + 1) & (kFrameCacheSlots - 1)) {
        const LONG64 nKey = g_frameCache[nSlot].nKey;
        if (nKey == 0)
            return false;
        if (nKey == static_cast<LONG64>(nIp)) {
            *pShape = UnpackShape(g_frameCache[nSlot].nValue);
            pEntry->pEntry = g_frameCache[nSlot].pEntry;
            pEntry->nImageBase = static_cast<ULONG64>(g_frameCache[nSlot].nImageBase);
            return true;
        }
    }
    return false;
}

void RememberShape(ULONG64 nIp, const FrameShape& shape, const FrameEntry& entry = {})
{
    unsigned nSlot = FrameSlotOf(nIp);
    for (unsigned nProbe = 0; nProbe < kFrameCacheProbes; ++nProbe, nSlot = (nSlot + 1) & (kFrameCacheSlots - 1)) {
        const LONG64 nKey = g_frameCache[nSlot].nKey;
        if (nKey == static_cast<LONG64>(nIp))
            return;
        if (nKey != 0 || InterlockedCompareExchange64(&g_frameCache[nSlot].nKey, kClaimed, 0) != 0)
            continue;
        g_frameCache[nSlot].pEntry = entry.pEntry;
        g_frameCache[nSlot].nImageBase = static_cast<LONG64>(entry.nImageBase);
        InterlockedExchange64(&g_frameCache[nSlot].nValue, PackShape(shape));
        InterlockedExchange64(&g_frameCache[nSlot].nKey, static_cast<LONG64>(nIp));
        return;
    }
}

// Whether a function's frame uses a frame register (UNWIND_INFO's fourth byte, low nibble), along
// its chain of unwind data; false when the data cannot be read.
bool UsesFrameRegister(ULONG64 nImageBase, const RUNTIME_FUNCTION* pEntry)
{
    const unsigned char kChainInfo = 0x4;
    for (int nLink = 0; nLink < 8 && pEntry != NULL; ++nLink) {
        const unsigned char* pInfo = reinterpret_cast<const unsigned char*>(nImageBase + (pEntry->UnwindData & ~1u));
        if ((pInfo[3] & 0x0f) != 0)
            return true;
        if (((pInfo[0] >> 3) & kChainInfo) == 0)
            return false;
        // The chained entry follows the codes, whose count is rounded up to even.
        const unsigned nCodes = (pInfo[2] + 1u) & ~1u;
        pEntry = reinterpret_cast<const RUNTIME_FUNCTION*>(pInfo + 4 + 2 * static_cast<size_t>(nCodes));
    }
    return false;
}

enum class Step { Next, End, Unusual };

// One frame up: from the function at pContext->Rip with its RSP, to its caller. Learns the frame's
// shape the first time it meets the return address.
Step StepFrame(CONTEXT* pContext, ULONG_PTR low, ULONG_PTR high)
{
    const ULONG64 nIp = pContext->Rip;
    const ULONG64 nSp = pContext->Rsp;
    FrameShape shape = {};
    FrameEntry known = {};
    bool bKnown = CachedShape(nIp, &shape, &known);
    if (!bKnown || shape.nDelta == 0) {
        ULONG64 nImageBase = known.nImageBase;
        RUNTIME_FUNCTION* pEntry = const_cast<RUNTIME_FUNCTION*>(known.pEntry);
        if (pEntry == NULL)
            pEntry = RtlLookupFunctionEntry(nIp, &nImageBase, NULL);
        if (pEntry == NULL) {
            // A leaf function, or code in no image: its return address is at RSP, as the platform takes it.
            if (nSp < low || nSp + 8 > high)
                return Step::End;
            pContext->Rip = *reinterpret_cast<const ULONG64*>(nSp);
            pContext->Rsp = nSp + 8;
            return Step::Next;
        }
        KNONVOLATILE_CONTEXT_POINTERS saved = {};
        void* pHandlerData = NULL;
        ULONG64 nEstablisher = 0;
        RtlVirtualUnwind(UNW_FLAG_NHANDLER, nImageBase, nIp, pEntry, pContext, &pHandlerData, &nEstablisher, &saved);
        if (bKnown)
            return Step::Next;
        const ULONG64 nCallerSp = pContext->Rsp;
        const ULONG64 nRbpSaved = reinterpret_cast<ULONG64>(saved.IntegerContext[5]);
        if (UsesFrameRegister(nImageBase, pEntry)) {
            RememberShape(nIp, FrameShape{0, kNoRbp}, FrameEntry{pEntry, nImageBase});
            return Step::Next;
        }
        // Only a plain call frame has one shape: a machine frame (an exception's, a signal's) does not.
        if (nCallerSp <= nSp || nCallerSp > high || nCallerSp - nSp > 0x7fffffff ||
            *reinterpret_cast<const ULONG64*>(nCallerSp - 8) != pContext->Rip ||
            (nRbpSaved != 0 && (nRbpSaved < nSp || nRbpSaved >= nCallerSp)))
            return Step::Unusual;
        RememberShape(nIp, FrameShape{static_cast<ULONG>(nCallerSp - nSp),
                                      nRbpSaved != 0 ? static_cast<LONG>(nRbpSaved - nSp) : kNoRbp});
        return Step::Next;
    }
    const ULONG64 nCallerSp = nSp + shape.nDelta;
    if (nCallerSp > high)
        return Step::End;
    if (shape.nRbpSlot != kNoRbp)
        pContext->Rbp = *reinterpret_cast<const ULONG64*>(nSp + static_cast<ULONG64>(shape.nRbpSlot));
    pContext->Rip = *reinterpret_cast<const ULONG64*>(nCallerSp - 8);
    pContext->Rsp = nCallerSp;
    return Step::Next;
}

// The frames from our own up, kept from pSite on; false when a frame is none the cache can take, and
// the platform's walk must do.
bool WalkFramesCached(const void* pSite, CapturedStack* pStack)
{
    ULONG_PTR low = 0;
    ULONG_PTR high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    CONTEXT context;
    RtlCaptureContext(&context);
    bool bAtSite = false;
    for (unsigned nStep = 0; nStep < kMaxStackFrames + 8 && pStack->nFrames < kMaxStackFrames; ++nStep) {
        const Step step = StepFrame(&context, low, high);
        if (step == Step::Unusual)
            return false;
        // A null return address ends the walk, as it ends the platform's past the thread's start.
        if (step == Step::End || context.Rip == 0 || context.Rsp < low || context.Rsp >= high)
            break;
        const void* pReturn = reinterpret_cast<const void*>(context.Rip);
        bAtSite = bAtSite || pReturn == pSite;
        if (bAtSite)
            pStack->frames[pStack->nFrames++] = pReturn;
    }
    return true;
}

bool SameStack(const CapturedStack& first, const CapturedStack& second)
{
    if (first.nFrames != second.nFrames)
        return false;
    for (unsigned i = 0; i < first.nFrames; ++i) {
        if (first.frames[i] != second.frames[i])
            return false;
    }
    return true;
}

__attribute__((noinline)) void WalkFrames(const void* pSite, CapturedStack* pStack)
{
    if (!WalkFramesCached(pSite, pStack)) {
        pStack->nFrames = 0;
        WalkFramesByPlatform(pSite, pStack);
        return;
    }
    if (g_bCheckStacks == 0)
        return;
    CapturedStack platform;
    platform.nFrames = 0;
    WalkFramesByPlatform(pSite, &platform);
    InterlockedIncrement64(&g_nChecked);
    if (!SameStack(*pStack, platform))
        InterlockedIncrement64(&g_nMismatches);
}

#endif

} // namespace

void StackAddHookedImage(const void* pBase, unsigned long nSize)
{
#if defined(__i386__) || defined(_M_IX86)
    const LONG nImage = InterlockedIncrement(&g_nImages) - 1;
    if (nImage >= kMaxImages) {
        InterlockedDecrement(&g_nImages);
        return;
    }
    g_images[nImage].begin = reinterpret_cast<ULONG_PTR>(pBase);
    g_images[nImage].end = reinterpret_cast<ULONG_PTR>(pBase) + nSize;
#else
    (void)pBase;
    (void)nSize;
#endif
}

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
    InterlockedExchange(&g_nStacks, static_cast<LONG>(nCount) + 1);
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

const void* StackDepotSite(unsigned nId)
{
    return g_pool[g_stacks[nId - 1].nFirst];
}

unsigned long long StackDepotDropped()
{
    return g_nDropped;
}

void StackCaptureCheck(bool bCheck)
{
#if defined(__x86_64__) || defined(_M_X64)
    InterlockedExchange(&g_bCheckStacks, bCheck ? 1 : 0);
#else
    (void)bCheck;
#endif
}

void StackCaptureChecks(unsigned long long* pnChecked, unsigned long long* pnMismatches)
{
#if defined(__x86_64__) || defined(_M_X64)
    *pnChecked = static_cast<unsigned long long>(g_nChecked);
    *pnMismatches = static_cast<unsigned long long>(g_nMismatches);
#else
    *pnChecked = *pnMismatches = 0;
#endif
}

unsigned long long StackDepotBytes()
{
    return static_cast<unsigned long long>(StackDepotCount()) * sizeof(StoredStack) +
           static_cast<unsigned long long>(g_nPoolUsed) * sizeof(void*);
}
