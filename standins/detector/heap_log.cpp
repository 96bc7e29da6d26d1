#include "heap_log.h"

#include <windows.h>

#include "report_sink.h"

namespace {

// Room for a small program's whole run; later calls are only counted.
const size_t kMaxEvents = 65536;
// Open addressing with linear probing, filled to three quarters at most, so that a probe stays short.
const unsigned kLiveBits = 17;
const size_t kLiveSlots = size_t{1} << kLiveBits;
const size_t kMaxLiveBlocks = kLiveSlots / 4 * 3;

enum class Kind : unsigned char { Malloc, Calloc, Realloc, Free };

struct HeapEvent {
    Kind kind;
    bool bLive;            // a block this call returned that is still allocated
    bool bUnknown;         // a free of a block from before the detector attached
    size_t nCount;         // calloc's element count
    size_t nSize;          // bytes asked for (calloc: per element)
    void* pOld;            // realloc's old block
    void* pBlock;          // the block returned, or the block freed
    const void* pSite;
    HMODULE hSiteModule;   // NULL when the site is in no module
    unsigned long long nTimeUs;
};

HeapEvent g_events[kMaxEvents];
LiveBlock g_live[kLiveSlots];
size_t g_nLive = 0;
unsigned long long g_nCalls = 0;
unsigned long long g_nUntracked = 0;
SRWLOCK g_lock = SRWLOCK_INIT;
LARGE_INTEGER g_start = {};
LARGE_INTEGER g_frequency = {};
bool g_bFailAllocations = false;

class LockGuard {
public:
    LockGuard() { AcquireSRWLockExclusive(&g_lock); }
    ~LockGuard() { ReleaseSRWLockExclusive(&g_lock); }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
};

unsigned long long MicrosecondsSinceStart()
{
    LARGE_INTEGER now = {};
    QueryPerformanceCounter(&now);
    const unsigned long long nTicks = static_cast<unsigned long long>(now.QuadPart - g_start.QuadPart);
    const unsigned long long nPerSecond = static_cast<unsigned long long>(g_frequency.QuadPart);
    // Split so that the product cannot overflow however long the program runs.
    return nTicks / nPerSecond * 1000000 + nTicks % nPerSecond * 1000000 / nPerSecond;
}

// Looked up before the lock is taken: under Wine this takes the loader lock, which a thread that exits
// holds while its clean-up frees memory, so taking it under our lock would deadlock.
HMODULE SiteModule(const void* pSite)
{
    HMODULE hModule = NULL;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(pSite), &hModule))
        return NULL;
    return hModule;
}

// The event of a call, while it is in the table.
HeapEvent* EventOf(unsigned long long nSeq)
{
    return nSeq >= 1 && nSeq <= kMaxEvents ? &g_events[nSeq - 1] : NULL;
}

void SetEventLive(unsigned long long nSeq, bool bLive)
{
    if (HeapEvent* pEvent = EventOf(nSeq))
        pEvent->bLive = bLive;
}

size_t HomeSlot(const void* pBlock)
{
    // Blocks are 16-byte aligned; Fibonacci hashing spreads the rest over the table.
    const unsigned long long nKey = reinterpret_cast<ULONG_PTR>(pBlock) >> 4;
    return static_cast<size_t>((nKey * 0x9E3779B97F4A7C15ull) >> (64 - kLiveBits));
}

size_t NextSlot(size_t nSlot)
{
    return (nSlot + 1) & (kLiveSlots - 1);
}

// The slot that holds pBlock, or the free slot where it would go.
size_t FindSlot(const void* pBlock)
{
    size_t nSlot = HomeSlot(pBlock);
    while (g_live[nSlot].pBlock != NULL && g_live[nSlot].pBlock != pBlock)
        nSlot = NextSlot(nSlot);
    return nSlot;
}

void Track(const LiveBlock& block)
{
    const size_t nSlot = FindSlot(block.pBlock);
    LiveBlock& slot = g_live[nSlot];
    if (slot.pBlock != NULL) {
        // Given out again, so freed behind our back (by a module we do not hook): no longer a leak.
        SetEventLive(slot.nSeq, false);
    } else if (g_nLive == kMaxLiveBlocks) {
        ++g_nUntracked;
        SetEventLive(block.nSeq, false);
        return;
    } else {
        ++g_nLive;
    }
    slot = block;
}

// Takes pBlock out of the table; false, leaving *pBlockOut empty, when we do not follow it.
bool Untrack(const void* pBlock, LiveBlock* pBlockOut)
{
    *pBlockOut = LiveBlock{};
    size_t nHole = FindSlot(pBlock);
    if (g_live[nHole].pBlock == NULL)
        return false;
    *pBlockOut = g_live[nHole];
    SetEventLive(pBlockOut->nSeq, false);
    // Moves back each later entry of the run that the hole would cut off from its home slot, so that no
    // lookup stops early and no tombstones pile up.
    for (size_t nSlot = NextSlot(nHole); g_live[nSlot].pBlock != NULL; nSlot = NextSlot(nSlot)) {
        const size_t nHome = HomeSlot(g_live[nSlot].pBlock);
        const bool bHomeAfterHole = nHole <= nSlot ? (nHole < nHome && nHome <= nSlot) : (nHole < nHome || nHome <= nSlot);
        if (bHomeAfterHole)
            continue;
        g_live[nHole] = g_live[nSlot];
        nHole = nSlot;
    }
    g_live[nHole] = LiveBlock{};
    --g_nLive;
    return true;
}

// Numbers the call, records it while the table has room, and follows the block it returned.
HeapEvent* Record(Kind kind, void* pBlock, size_t nBytes, const void* pSite, HMODULE hSiteModule)
{
    LiveBlock block = {pBlock, nBytes, pSite, hSiteModule, ++g_nCalls, MicrosecondsSinceStart()};
    HeapEvent* pEvent = EventOf(block.nSeq);
    if (pEvent != NULL) {
        *pEvent = HeapEvent{};
        pEvent->kind = kind;
        pEvent->bLive = kind != Kind::Free && pBlock != NULL;
        pEvent->pBlock = pBlock;
        pEvent->pSite = pSite;
        pEvent->hSiteModule = hSiteModule;
        pEvent->nTimeUs = block.nTimeUs;
    }
    if (kind != Kind::Free && pBlock != NULL)
        Track(block);
    return pEvent;
}

const char* BaseName(const char* pszPath)
{
    const char* pszBase = pszPath;
    for (const char* p = pszPath; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/')
            pszBase = p + 1;
    }
    return pszBase;
}

ReportLine& AddSite(ReportLine& line, const void* pSite, HMODULE hSiteModule)
{
    char szPath[MAX_PATH] = {};
    line.Text(" site=");
    if (hSiteModule == NULL || GetModuleFileNameA(hSiteModule, szPath, MAX_PATH) == 0)
        return line.Text("unknown+").Address(pSite);
    const ULONG_PTR rva = reinterpret_cast<ULONG_PTR>(pSite) - reinterpret_cast<ULONG_PTR>(hSiteModule);
    return line.Text(BaseName(szPath)).Text("+").Hex(rva);
}

void WriteEvent(ReportSink& sink, size_t nIndex)
{
    const HeapEvent& event = g_events[nIndex];
    const size_t nSeq = nIndex + 1;
    ReportLine line;
    switch (event.kind) {
    case Kind::Malloc:
        line.Text("malloc seq=").Dec(nSeq).Text(" size=").Dec(event.nSize);
        break;
    case Kind::Calloc:
        line.Text("calloc seq=").Dec(nSeq).Text(" count=").Dec(event.nCount).Text(" size=").Dec(event.nSize);
        break;
    case Kind::Realloc:
        line.Text("realloc seq=").Dec(nSeq).Text(" old=").Address(event.pOld).Text(" size=").Dec(event.nSize);
        break;
    case Kind::Free:
        line.Text("free seq=").Dec(nSeq);
        break;
    }
    line.Text(" ptr=").Address(event.pBlock);
    AddSite(line, event.pSite, event.hSiteModule);
    if (event.bUnknown)
        line.Text(" unknown=1");
    line.Text(" time_us=").Dec(event.nTimeUs);
    sink.Write(line);
}

void WriteLeak(ReportSink& sink, const LiveBlock& block)
{
    ReportLine leak;
    leak.Text("leak ptr=").Address(block.pBlock).Text(" size=").Dec(block.nBytes);
    AddSite(leak, block.pSite, block.hSiteModule).Text(" seq=").Dec(block.nSeq).Text(" time_us=").Dec(block.nTimeUs);
    sink.Write(leak);
}

void WriteReport(ReportSink& sink)
{
    char szPath[MAX_PATH] = {};
    GetModuleFileNameA(NULL, szPath, MAX_PATH);
    ReportLine start;
    start.Text("start module=").Text(BaseName(szPath)).Text(" base=").Address(GetModuleHandleW(NULL));
    start.Text(" fail=").Dec(g_bFailAllocations ? 1 : 0);
    sink.Write(start);

    const size_t nEvents = g_nCalls < kMaxEvents ? static_cast<size_t>(g_nCalls) : kMaxEvents;
    for (size_t i = 0; i < nEvents; ++i)
        WriteEvent(sink, i);

    // The leaks in the order of their calls: first those in the event table, then the later ones.
    unsigned long long nLeakedBytes = 0;
    for (size_t i = 0; i < nEvents; ++i) {
        if (!g_events[i].bLive)
            continue;
        const LiveBlock& block = g_live[FindSlot(g_events[i].pBlock)];
        nLeakedBytes += block.nBytes;
        WriteLeak(sink, block);
    }
    for (const LiveBlock& block : g_live) {
        if (block.pBlock == NULL || EventOf(block.nSeq) != NULL)
            continue;
        nLeakedBytes += block.nBytes;
        WriteLeak(sink, block);
    }

    ReportLine summary;
    summary.Text("summary leaks=").Dec(g_nLive).Text(" bytes=").Dec(nLeakedBytes);
    summary.Text(" events=").Dec(nEvents).Text(" dropped=").Dec(g_nCalls - nEvents);
    summary.Text(" untracked=").Dec(g_nUntracked);
    // When the report is made, i.e. when the process exits: the end of the live-heap timeline.
    summary.Text(" time_us=").Dec(MicrosecondsSinceStart());
    sink.Write(summary);
}

} // namespace

void HeapLogStart(bool bFailAllocations)
{
    g_bFailAllocations = bFailAllocations;
    QueryPerformanceFrequency(&g_frequency);
    QueryPerformanceCounter(&g_start);
}

void HeapLogMalloc(size_t nSize, void* pResult, const void* pSite)
{
    const HMODULE hSiteModule = SiteModule(pSite);
    LockGuard lock;
    if (HeapEvent* pEvent = Record(Kind::Malloc, pResult, nSize, pSite, hSiteModule))
        pEvent->nSize = nSize;
}

void HeapLogCalloc(size_t nCount, size_t nSize, void* pResult, const void* pSite)
{
    const HMODULE hSiteModule = SiteModule(pSite);
    LockGuard lock;
    if (HeapEvent* pEvent = Record(Kind::Calloc, pResult, nCount * nSize, pSite, hSiteModule)) {
        pEvent->nCount = nCount;
        pEvent->nSize = nSize;
    }
}

void HeapLogFree(void* pBlock, const void* pSite)
{
    const HMODULE hSiteModule = SiteModule(pSite);
    LockGuard lock;
    LiveBlock freed = {};
    const bool bKnown = pBlock == NULL || Untrack(pBlock, &freed);
    if (HeapEvent* pEvent = Record(Kind::Free, pBlock, 0, pSite, hSiteModule))
        pEvent->bUnknown = !bKnown;
}

LiveBlock HeapLogHold(void* pOld)
{
    LiveBlock held = {};
    if (pOld != NULL) {
        LockGuard lock;
        Untrack(pOld, &held);
    }
    return held;
}

void HeapLogRealloc(void* pOld, const LiveBlock& held, size_t nSize, void* pResult, bool bOldKept,
                    const void* pSite)
{
    const HMODULE hSiteModule = SiteModule(pSite);
    LockGuard lock;
    if (bOldKept && held.pBlock != NULL) {
        SetEventLive(held.nSeq, true);
        Track(held);
    }
    if (HeapEvent* pEvent = Record(Kind::Realloc, pResult, nSize, pSite, hSiteModule)) {
        pEvent->pOld = pOld;
        pEvent->nSize = nSize;
    }
}

void HeapLogReport(const wchar_t* pszPath, bool bProcessExit)
{
    if (!bProcessExit)
        AcquireSRWLockExclusive(&g_lock);
    {
        ReportSink sink(pszPath);
        WriteReport(sink);
    }
    if (!bProcessExit)
        ReleaseSRWLockExclusive(&g_lock);
}
