#include "heap_log.h"

#include <windows.h>

#include "report_sink.h"

namespace {

// Room for a small program's whole run; later calls are only counted.
const size_t kMaxEvents = 65536;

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
size_t g_nEvents = 0;
unsigned long long g_nDropped = 0;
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

size_t BlockBytes(const HeapEvent& event)
{
    return event.kind == Kind::Calloc ? event.nCount * event.nSize : event.nSize;
}

// Marks the newest live block at pBlock as freed; false when the block is not one we saw allocated.
// It works even when the table is full, so that a dropped free never shows up as a leak.
bool Release(const void* pBlock)
{
    for (size_t i = g_nEvents; i-- > 0;) {
        HeapEvent& event = g_events[i];
        if (event.bLive && event.pBlock == pBlock) {
            event.bLive = false;
            return true;
        }
    }
    return false;
}

// The next event with the fields every kind has; NULL once the table is full.
HeapEvent* Append(Kind kind, void* pBlock, const void* pSite)
{
    if (g_nEvents == kMaxEvents) {
        ++g_nDropped;
        return NULL;
    }
    HeapEvent& event = g_events[g_nEvents++];
    event = HeapEvent{};
    event.kind = kind;
    event.bLive = kind != Kind::Free && pBlock != NULL;
    event.pBlock = pBlock;
    event.pSite = pSite;
    HMODULE hModule = NULL;
    if (GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(pSite), &hModule))
        event.hSiteModule = hModule;
    event.nTimeUs = MicrosecondsSinceStart();
    return &event;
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

ReportLine& AddSite(ReportLine& line, const HeapEvent& event)
{
    char szPath[MAX_PATH] = {};
    line.Text(" site=");
    if (event.hSiteModule == NULL || GetModuleFileNameA(event.hSiteModule, szPath, MAX_PATH) == 0)
        return line.Text("unknown+").Address(event.pSite);
    const ULONG_PTR rva =
        reinterpret_cast<ULONG_PTR>(event.pSite) - reinterpret_cast<ULONG_PTR>(event.hSiteModule);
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
    AddSite(line, event);
    if (event.bUnknown)
        line.Text(" unknown=1");
    line.Text(" time_us=").Dec(event.nTimeUs);
    sink.Write(line);
}

void WriteReport(ReportSink& sink)
{
    char szPath[MAX_PATH] = {};
    GetModuleFileNameA(NULL, szPath, MAX_PATH);
    ReportLine start;
    start.Text("start module=").Text(BaseName(szPath)).Text(" base=").Address(GetModuleHandleW(NULL));
    start.Text(" fail=").Dec(g_bFailAllocations ? 1 : 0);
    sink.Write(start);

    for (size_t i = 0; i < g_nEvents; ++i)
        WriteEvent(sink, i);

    unsigned long long nLeaks = 0;
    unsigned long long nLeakedBytes = 0;
    for (size_t i = 0; i < g_nEvents; ++i) {
        const HeapEvent& event = g_events[i];
        if (!event.bLive)
            continue;
        ++nLeaks;
        nLeakedBytes += BlockBytes(event);
        ReportLine leak;
        leak.Text("leak ptr=").Address(event.pBlock).Text(" size=").Dec(BlockBytes(event));
        AddSite(leak, event).Text(" seq=").Dec(i + 1).Text(" time_us=").Dec(event.nTimeUs);
        sink.Write(leak);
    }

    ReportLine summary;
    summary.Text("summary leaks=").Dec(nLeaks).Text(" bytes=").Dec(nLeakedBytes);
    summary.Text(" events=").Dec(g_nEvents).Text(" dropped=").Dec(g_nDropped);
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
    LockGuard lock;
    if (HeapEvent* pEvent = Append(Kind::Malloc, pResult, pSite))
        pEvent->nSize = nSize;
}

void HeapLogCalloc(size_t nCount, size_t nSize, void* pResult, const void* pSite)
{
    LockGuard lock;
    if (HeapEvent* pEvent = Append(Kind::Calloc, pResult, pSite)) {
        pEvent->nCount = nCount;
        pEvent->nSize = nSize;
    }
}

void HeapLogRealloc(void* pOld, size_t nSize, void* pResult, bool bRefused, const void* pSite)
{
    LockGuard lock;
    // The old block is gone when the call succeeded, or when it asked the C runtime for no bytes
    // (which frees it); a failed or refused call leaves it allocated.
    const bool bOldFreed = pResult != NULL || (nSize == 0 && !bRefused);
    if (pOld != NULL && bOldFreed)
        Release(pOld);
    if (HeapEvent* pEvent = Append(Kind::Realloc, pResult, pSite)) {
        pEvent->pOld = pOld;
        pEvent->nSize = nSize;
    }
}

void HeapLogFree(void* pBlock, const void* pSite)
{
    LockGuard lock;
    const bool bKnown = pBlock == NULL || Release(pBlock);
    if (HeapEvent* pEvent = Append(Kind::Free, pBlock, pSite))
        pEvent->bUnknown = !bKnown;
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
