#include "heap_log.h"

#include <windows.h>
#include <winternl.h>

#include <stddef.h>
#include <x86intrin.h>

#include "record_clock.h"
#include "report_sink.h"
#include "stack_depot.h"

namespace {

// Room for a small program's whole run; later calls are only counted.
const size_t kMaxEvents = 65536;
// Open addressing with linear probing, filled to three quarters at most, so that a probe stays short.
const unsigned kLiveBits = 17;
const size_t kLiveSlots = size_t{1} << kLiveBits;
const size_t kMaxLiveBlocks = kLiveSlots / 4 * 3;

enum class Kind : unsigned char { Malloc, Calloc, Realloc, Free };

struct HeapEvent {
    unsigned long long nFreedAt; // a free of a block already freed: the call that freed it first
    unsigned long long nTimeUs;
    size_t nCount;         // calloc's element count
    size_t nSize;          // bytes asked for (calloc: per element)
    void* pOld;            // realloc's old block
    void* pBlock;          // the block returned, or the block freed
    const void* pSite;
    LONG nWhole;           // set last: a call cut off by the process's exit leaves it 0
    unsigned nStackId;     // an allocation's stack in the depot
    Kind kind;
    bool bLive;            // a block this call returned that is still allocated
    bool bUnknown;         // a free of a block from before the detector attached
    unsigned char nApi;    // HeapApi of an allocation
};

HeapEvent g_events[kMaxEvents];
LiveBlock g_live[kLiveSlots];
size_t g_nLive = 0;
unsigned long long g_nCalls = 0;
unsigned long long g_nUntracked = 0;
volatile LONG g_nUnrecorded = 0;
// Reallocs past the event table between their hold and their end: the exit may cut them off there,
// with the old block out of the table and no event to show it.
volatile LONG g_nHeldUnlisted = 0;
// Our own lock rather than a SRW lock or a critical section: their release wakes waiters through the
// platform's wait queues, and under Wine a thread killed at exit inside those leaves them locked, so a
// release at exit would spin for ever. Releasing this one is a plain store.
volatile LONG g_nLock = 0;
LARGE_INTEGER g_start = {};
LARGE_INTEGER g_frequency = {};
bool g_bFailAllocations = false;

using ShutdownFn = BOOLEAN(NTAPI*)();
ShutdownFn g_pShutdownInProgress = NULL;
// The loader's list of modules, found at the start: the report lists them.
const PEB_LDR_DATA* g_pLoaderData = NULL;

// How long a call made after the process began to exit tries for the lock: the thread that held it
// may have been killed inside a call, and then it is never released.
const int kExitLockTries = 50;
const DWORD kExitLockPauseMs = 2;

bool ShuttingDown()
{
    return g_pShutdownInProgress != NULL && g_pShutdownInProgress() != FALSE;
}

// A store that lands after every store before it, and before every store after it. x86 and x64 keep
// stores in order; the fences keep the compiler from moving them. It is all the tables need: a thread
// killed at exit stops between two stores, and readers hold the lock or come after the kill. (An
// interlocked instruction, as a full barrier, costs some 20 cycles; there are ten in a pair of calls.)
template <typename T>
void StoreInOrder(volatile T* pTarget, T value)
{
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(pTarget, value, __ATOMIC_RELEASE);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

bool TryLock()
{
    return InterlockedCompareExchange(&g_nLock, 1, 0) == 0;
}

void Unlock()
{
    StoreInOrder(&g_nLock, LONG{0});
}

// A bounded wait, for the process's exit.
bool TryLockAtExit()
{
    for (int nTry = 0; nTry < kExitLockTries; ++nTry) {
        if (TryLock())
            return true;
        Sleep(kExitLockPauseMs);
    }
    return false;
}

// Waits as long as it takes while the process runs (a holder is inside a short call); once it exits
// (TLS callbacks and DLLs detaching may still free memory), gives up after a bounded wait.
bool AcquireLock()
{
    for (unsigned nSpin = 0;; ++nSpin) {
        if (TryLock())
            return true;
        if (ShuttingDown())
            return TryLockAtExit();
        if (nSpin < 64)
            YieldProcessor();
        else
            Sleep(nSpin < 1024 ? 0 : 1);
    }
}

class LockGuard {
public:
    LockGuard() : m_bHeld(AcquireLock()) {}
    ~LockGuard()
    {
        if (m_bHeld)
            Unlock();
    }
    LockGuard(const LockGuard&) = delete;
    LockGuard& operator=(const LockGuard&) = delete;
    // False: the call must leave the tables alone; it is only counted.
    bool Held()
    {
        if (!m_bHeld)
            InterlockedIncrement(&g_nUnrecorded);
        return m_bHeld;
    }

private:
    bool m_bHeld;
};

// The counter's time since the start.
unsigned long long CounterNanoseconds(LONGLONG llCounter)
{
    const unsigned long long nTicks = static_cast<unsigned long long>(llCounter - g_start.QuadPart);
    const unsigned long long nPerSecond = static_cast<unsigned long long>(g_frequency.QuadPart);
    // Split so that the product cannot overflow however long the program runs.
    return nTicks / nPerSecond * 1000000000 + nTicks % nPerSecond * 1000000000 / nPerSecond;
}

struct PlatformClock {
    unsigned long long Stamp() { return __rdtsc(); }
    CounterRead Read()
    {
        LARGE_INTEGER now = {};
        CounterRead read = {};
        read.nBefore = __rdtsc();
        QueryPerformanceCounter(&now);
        read.nAfter = __rdtsc();
        read.nNs = CounterNanoseconds(now.QuadPart);
        return read;
    }
};
PlatformClock g_platformClock;
// Read under the record's lock.
RecordClock<PlatformClock> g_clock;

unsigned long long MicrosecondsSinceStart(bool bExact = false)
{
    return g_clock.NowUs(g_platformClock, bExact);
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

// A slot's block is cleared first and set last, so that a thread killed halfway (ExitProcess cuts
// threads off wherever they are) leaves the slot empty or whole, never half written.
void ClearSlot(LiveBlock& slot)
{
    StoreInOrder(&slot.pBlock, static_cast<void*>(NULL));
}

void FillSlot(LiveBlock& slot, const LiveBlock& block)
{
    ClearSlot(slot);
    slot.nBytes = block.nBytes;
    slot.nSeq = block.nSeq;
    slot.nTimeUs = block.nTimeUs;
    slot.nStackId = block.nStackId;
    slot.pHeap = block.pHeap;
    slot.nApi = block.nApi;
    StoreInOrder(&slot.pBlock, block.pBlock);
}

void Track(const LiveBlock& block)
{
    const size_t nSlot = FindSlot(block.pBlock);
    LiveBlock& slot = g_live[nSlot];
    if (slot.pBlock != NULL) {
        // Given out again, so freed behind our back (by a module we do not hook): no longer a leak.
        SetEventLive(slot.nSeq, false);
        FillSlot(slot, block);
    } else if (g_nLive == kMaxLiveBlocks) {
        ++g_nUntracked;
        SetEventLive(block.nSeq, false);
    } else {
        FillSlot(slot, block);
        ++g_nLive;
    }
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
    ClearSlot(g_live[nHole]);
    // Moves back each later entry of the run that the hole would cut off from its home slot, so that no
    // lookup stops early and no tombstones pile up.
    for (size_t nSlot = NextSlot(nHole); g_live[nSlot].pBlock != NULL; nSlot = NextSlot(nSlot)) {
        const size_t nHome = HomeSlot(g_live[nSlot].pBlock);
        const bool bHomeAfterHole = nHole <= nSlot ? (nHole < nHome && nHome <= nSlot) : (nHole < nHome || nHome <= nSlot);
        if (bHomeAfterHole)
            continue;
        // Cut off here, the entry is in both slots for a moment; the report lists it once.
        FillSlot(g_live[nHole], g_live[nSlot]);
        ClearSlot(g_live[nSlot]);
        nHole = nSlot;
    }
    ClearSlot(g_live[nHole]);
    --g_nLive;
    return true;
}

// Records call nSeq while the table has room, and follows the block it returned.
HeapEvent* RecordAs(unsigned long long nSeq, unsigned long long nTimeUs, Kind kind, void* pBlock, size_t nBytes,
                    const void* pSite, unsigned nStackId = 0, const BlockOrigin& origin = BlockOrigin{})
{
    const LiveBlock block = {pBlock, nBytes, nSeq, nTimeUs, origin.pHeap, nStackId, origin.nApi};
    HeapEvent* pEvent = EventOf(block.nSeq);
    if (pEvent != NULL) {
        *pEvent = HeapEvent{};
        pEvent->kind = kind;
        pEvent->bLive = kind != Kind::Free && pBlock != NULL;
        pEvent->pBlock = pBlock;
        pEvent->pSite = pSite;
        pEvent->nTimeUs = block.nTimeUs;
        pEvent->nStackId = nStackId;
        pEvent->nApi = origin.nApi;
    }
    if (kind != Kind::Free && pBlock != NULL)
        Track(block);
    return pEvent;
}

// Numbers the call; until Finish, the report counts it as cut off.
HeapEvent* Record(Kind kind, void* pBlock, size_t nBytes, const void* pSite, unsigned nStackId = 0,
                  const BlockOrigin& origin = BlockOrigin{})
{
    const unsigned long long nSeq = ++g_nCalls;
    // A free past the event table has no time to keep.
    const bool bTimed = EventOf(nSeq) != NULL || (kind != Kind::Free && pBlock != NULL);
    return RecordAs(nSeq, bTimed ? MicrosecondsSinceStart() : 0, kind, pBlock, nBytes, pSite, nStackId, origin);
}

// The last call of a whole event, once its caller has added its own fields.
void Finish(HeapEvent* pEvent)
{
    if (pEvent != NULL)
        StoreInOrder(&pEvent->nWhole, LONG{1});
}

// The call that freed pBlock last, when the event table still holds it and no later call gave the
// address out again; 0 otherwise. Only for frees of blocks we do not follow, which are rare.
unsigned long long FreedAt(const void* pBlock)
{
    const size_t nEvents = g_nCalls < kMaxEvents ? static_cast<size_t>(g_nCalls) : kMaxEvents;
    for (size_t i = nEvents; i-- > 0;) {
        const HeapEvent& event = g_events[i];
        // A realloc between its hold and its end has not given anything back yet.
        if (event.nWhole == 0)
            continue;
        const bool bFreedHere = (event.kind == Kind::Free && event.pBlock == pBlock) ||
                                (event.kind == Kind::Realloc && event.pOld == pBlock && event.pBlock != pBlock &&
                                 (event.pBlock != NULL || event.nSize == 0));
        if (bFreedHere)
            return i + 1;
        if (event.kind != Kind::Free && event.pBlock == pBlock)
            return 0;
    }
    return 0;
}

// Whether the C runtime's heap says pBlock is no allocated block: only then is a second free of it a
// double free. A block the runtime allocated inside itself (_strdup) never passed through our hooks,
// and may sit at an address freed before. At exit a killed thread may hold the heap's lock, so the
// heap is not asked then, and the free counts as one of a block we do not follow.
bool HeapSaysFreed(HANDLE hHeap, const void* pBlock)
{
    return hHeap != NULL && !ShuttingDown() && !HeapValidate(hHeap, 0, pBlock);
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

// A module's file name, as UTF-8. The wide call: under Wine GetModuleFileNameA allocates from the heap,
// which the report may not call at the process's exit.
bool ModuleName(HMODULE hModule, char (&szName)[MAX_PATH * 3])
{
    wchar_t szPath[MAX_PATH] = {};
    const DWORD dwLength = GetModuleFileNameW(hModule, szPath, MAX_PATH);
    if (dwLength == 0 || dwLength >= MAX_PATH)
        return false;
    return WideCharToMultiByte(CP_UTF8, 0, szPath, -1, szName, sizeof(szName), NULL, NULL) != 0;
}

// The loaded module that holds an address, from the loader's list, at the report: the hooks look no
// module up (under Wine that takes the loader lock, and costs more than the rest of a hook). A module
// unloaded before the report names none of its sites, as it names none of its frames.
HMODULE ModuleAt(const void* pAddress)
{
    if (g_pLoaderData == NULL)
        return NULL;
    const ULONG_PTR address = reinterpret_cast<ULONG_PTR>(pAddress);
    const LIST_ENTRY* pHead = &g_pLoaderData->InMemoryOrderModuleList;
    for (const LIST_ENTRY* pLink = pHead->Flink; pLink != pHead && pLink != NULL; pLink = pLink->Flink) {
        const LDR_DATA_TABLE_ENTRY* pEntry = reinterpret_cast<const LDR_DATA_TABLE_ENTRY*>(
            reinterpret_cast<const BYTE*>(pLink) - offsetof(LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks));
        const BYTE* pBase = static_cast<const BYTE*>(pEntry->DllBase);
        if (pBase == NULL)
            continue;
        const IMAGE_DOS_HEADER* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase);
        const IMAGE_NT_HEADERS* pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pBase + pDos->e_lfanew);
        const ULONG_PTR base = reinterpret_cast<ULONG_PTR>(pBase);
        if (address >= base && address - base < pNt->OptionalHeader.SizeOfImage)
            return reinterpret_cast<HMODULE>(const_cast<BYTE*>(pBase));
    }
    return NULL;
}

// The family of a block not from the C runtime, as the report names it.
ReportLine& AddApi(ReportLine& line, unsigned char nApi)
{
    static const char* const kNames[] = {"", "HeapAlloc", "GlobalAlloc", "LocalAlloc", "CoTaskMemAlloc",
                                         "SysAllocString"};
    if (nApi != kApiCrt && nApi < sizeof(kNames) / sizeof(kNames[0]))
        line.Text(" api=").Text(kNames[nApi]);
    return line;
}

ReportLine& AddSite(ReportLine& line, const void* pSite)
{
    const HMODULE hSiteModule = ModuleAt(pSite);
    char szPath[MAX_PATH * 3] = {};
    line.Text(" site=");
    if (hSiteModule == NULL || !ModuleName(hSiteModule, szPath))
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
    AddSite(line, event.pSite);
    if (event.kind != Kind::Free)
        AddApi(line, event.nApi);
    if (event.nStackId != 0)
        line.Text(" stack=").Dec(event.nStackId);
    if (event.nFreedAt != 0)
        line.Text(" double_free=").Dec(event.nFreedAt);
    else if (event.bUnknown)
        line.Text(" unknown=1");
    line.Text(" time_us=").Dec(event.nTimeUs);
    sink.Write(line);
}

void WriteLeak(ReportSink& sink, const LiveBlock& block)
{
    ReportLine leak;
    leak.Text("leak ptr=").Address(block.pBlock).Text(" size=").Dec(block.nBytes);
    const void* pSite = NULL;
    if (block.nStackId != 0)
        pSite = StackDepotSite(block.nStackId);
    else if (const HeapEvent* pEvent = EventOf(block.nSeq))
        pSite = pEvent->pSite;
    AddSite(leak, pSite).Text(" seq=").Dec(block.nSeq).Text(" time_us=").Dec(block.nTimeUs);
    if (block.nStackId != 0)
        leak.Text(" stack=").Dec(block.nStackId);
    AddApi(leak, block.nApi);
    sink.Write(leak);
}

// The slot of the block that call nSeq returned, when it is whole; NULL when the process's exit cut
// the call off before the block was in the table. A run of the table may then be cut short too, so
// a failed lookup looks at every slot; that happens for one call at most.
const LiveBlock* WholeSlotOf(const void* pBlock, unsigned long long nSeq)
{
    const LiveBlock& found = g_live[FindSlot(pBlock)];
    if (found.pBlock == pBlock && found.nSeq == nSeq)
        return &found;
    for (const LiveBlock& slot : g_live) {
        if (slot.pBlock == pBlock && slot.nSeq == nSeq)
            return &slot;
    }
    return NULL;
}

// A thread cut off while moving an entry back leaves it in two slots: the later one is the copy.
bool IsSecondCopy(size_t nSlot)
{
    const size_t nFirst = FindSlot(g_live[nSlot].pBlock);
    return nFirst != nSlot && g_live[nFirst].pBlock == g_live[nSlot].pBlock && g_live[nFirst].nSeq == g_live[nSlot].nSeq;
}

// A name or path as one word of a record line: '%', blanks and control characters as %XX.
ReportLine& Word(ReportLine& line, const char* pszText)
{
    for (const char* p = pszText; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c <= ' ' || c == '%' || c == 0x7f) {
            static const char kDigits[] = "0123456789ABCDEF";
            const char szEscape[] = {'%', kDigits[c >> 4], kDigits[c & 15], '\0'};
            line.Text(szEscape);
        } else {
            const char szChar[] = {*p, '\0'};
            line.Text(szChar);
        }
    }
    return line;
}

// Every module loaded at the report, from the loader's own list (which the exiting thread may read: it
// holds the loader's lock), so that the host can name each frame's module and offset.
void WriteModules(ReportSink& sink)
{
    if (g_pLoaderData == NULL)
        return;
    const LIST_ENTRY* pHead = &g_pLoaderData->InMemoryOrderModuleList;
    for (const LIST_ENTRY* pLink = pHead->Flink; pLink != pHead && pLink != NULL; pLink = pLink->Flink) {
        // CONTAINING_RECORD, without its cast that drops const.
        const LDR_DATA_TABLE_ENTRY* pEntry = reinterpret_cast<const LDR_DATA_TABLE_ENTRY*>(
            reinterpret_cast<const BYTE*>(pLink) - offsetof(LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks));
        const BYTE* pBase = static_cast<const BYTE*>(pEntry->DllBase);
        if (pBase == NULL)
            continue;
        const IMAGE_DOS_HEADER* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(pBase);
        const IMAGE_NT_HEADERS* pNt = reinterpret_cast<const IMAGE_NT_HEADERS*>(pBase + pDos->e_lfanew);
        wchar_t szPath[MAX_PATH] = {};
        const size_t nChars = pEntry->FullDllName.Length / sizeof(wchar_t);
        if (nChars >= MAX_PATH)
            continue;
        CopyMemory(szPath, pEntry->FullDllName.Buffer, nChars * sizeof(wchar_t));
        char szUtf8[MAX_PATH * 3] = {};
        if (WideCharToMultiByte(CP_UTF8, 0, szPath, -1, szUtf8, sizeof(szUtf8), NULL, NULL) == 0)
            continue;
        ReportLine line;
        line.Text("module base=").Address(pBase).Text(" size=").Hex(pNt->OptionalHeader.SizeOfImage);
        Word(line.Text(" name="), BaseName(szUtf8));
        Word(line.Text(" path="), szUtf8);
        sink.Write(line);
    }
}

// The stacks, innermost frame first; a line holds 32 frames of 18 characters at most.
void WriteStacks(ReportSink& sink)
{
    const unsigned nStacks = StackDepotCount();
    for (unsigned nId = 1; nId <= nStacks; ++nId) {
        unsigned nFrames = 0;
        const void* const* pFrames = StackDepotFrames(nId, &nFrames);
        ReportLine line;
        line.Text("stack id=").Dec(nId).Text(" frames=");
        for (unsigned i = 0; i < nFrames; ++i)
            line.Text(i == 0 ? "" : ",").Address(pFrames[i]);
        sink.Write(line);
    }
}

void WriteReport(ReportSink& sink)
{
    char szPath[MAX_PATH * 3] = {};
    ModuleName(NULL, szPath);
    ReportLine start;
    start.Text("start module=").Text(BaseName(szPath)).Text(" base=").Address(GetModuleHandleW(NULL));
    start.Text(" fail=").Dec(g_bFailAllocations ? 1 : 0);
    sink.Write(start);
    WriteModules(sink);

    const size_t nEvents = g_nCalls < kMaxEvents ? static_cast<size_t>(g_nCalls) : kMaxEvents;
    unsigned long long nCut = 0;
    for (size_t i = 0; i < nEvents; ++i) {
        if (g_events[i].nWhole != 0)
            WriteEvent(sink, i);
        else
            ++nCut;
    }

    // The leaks in the order of their calls: first those in the event table, then the later ones.
    // The summary counts what is listed, so that it agrees with the lines even when the process's
    // exit cut a thread off in the middle of a call.
    unsigned long long nLeaks = 0;
    unsigned long long nLeakedBytes = 0;
    for (size_t i = 0; i < nEvents; ++i) {
        if (!g_events[i].bLive)
            continue;
        const LiveBlock* pBlock = WholeSlotOf(g_events[i].pBlock, i + 1);
        if (pBlock == NULL)
            continue;
        ++nLeaks;
        nLeakedBytes += pBlock->nBytes;
        WriteLeak(sink, *pBlock);
    }
    for (size_t nSlot = 0; nSlot < kLiveSlots; ++nSlot) {
        const LiveBlock& block = g_live[nSlot];
        if (block.pBlock == NULL || EventOf(block.nSeq) != NULL || IsSecondCopy(nSlot))
            continue;
        ++nLeaks;
        nLeakedBytes += block.nBytes;
        WriteLeak(sink, block);
    }

    WriteStacks(sink);

    ReportLine summary;
    summary.Text("summary leaks=").Dec(nLeaks).Text(" bytes=").Dec(nLeakedBytes);
    summary.Text(" events=").Dec(nEvents).Text(" dropped=").Dec(g_nCalls - nEvents);
    summary.Text(" untracked=").Dec(g_nUntracked);
    summary.Text(" stacks=").Dec(StackDepotCount()).Text(" stacks_dropped=").Dec(StackDepotDropped());
    // What following blocks costs, for the benchmark: the live-block table's bytes (fixed, whatever
    // is allocated) and how many blocks it can follow at once; the stacks' bytes apart.
    summary.Text(" live_bytes=").Dec(sizeof(g_live)).Text(" live_room=").Dec(kMaxLiveBlocks);
    summary.Text(" stack_bytes=").Dec(StackDepotBytes());
    unsigned long long nChecked = 0;
    unsigned long long nMismatches = 0;
    StackCaptureChecks(&nChecked, &nMismatches);
    if (nChecked != 0)
        summary.Text(" stacks_checked=").Dec(nChecked).Text(" stack_mismatches=").Dec(nMismatches);
    // Calls that the exit cut off before they were recorded (a realloc between its hold and its end
    // among them), and calls made after it while a killed thread held the lock: neither is listed.
    nCut += static_cast<unsigned long>(g_nHeldUnlisted);
    summary.Text(" cut=").Dec(nCut).Text(" unrecorded=").Dec(static_cast<unsigned long>(g_nUnrecorded));
    // When the report is made, i.e. when the process exits: the end of the live-heap timeline.
    summary.Text(" time_us=").Dec(MicrosecondsSinceStart(true));
    sink.Write(summary);
}

} // namespace

void HeapLogStart(bool bFailAllocations)
{
    g_bFailAllocations = bFailAllocations;
    // Tells whether the process has begun to exit; from ntdll, which every process has loaded.
    HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
    if (hNtdll != NULL) {
        g_pShutdownInProgress = reinterpret_cast<ShutdownFn>(
            reinterpret_cast<void*>(GetProcAddress(hNtdll, "RtlDllShutdownInProgress")));
        using QueryFn = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, PVOID, ULONG, PULONG);
        const QueryFn pQuery =
            reinterpret_cast<QueryFn>(reinterpret_cast<void*>(GetProcAddress(hNtdll, "NtQueryInformationProcess")));
        PROCESS_BASIC_INFORMATION info = {};
        if (pQuery != NULL && pQuery(GetCurrentProcess(), ProcessBasicInformation, &info, sizeof(info), NULL) >= 0 &&
            info.PebBaseAddress != NULL)
            g_pLoaderData = info.PebBaseAddress->Ldr;
    }
    QueryPerformanceFrequency(&g_frequency);
    QueryPerformanceCounter(&g_start);
    g_clock.Start(g_platformClock);
}

void HeapLogMalloc(size_t nSize, void* pResult, const void* pSite)
{
    HeapLogAllocOf(BlockOrigin{}, nSize, pResult, pSite);
}

void HeapLogAllocOf(const BlockOrigin& origin, size_t nSize, void* pResult, const void* pSite)
{
    CapturedStack stack;
    CaptureStack(pSite, &stack);
    LockGuard lock;
    if (!lock.Held())
        return;
    HeapEvent* pEvent = Record(Kind::Malloc, pResult, nSize, pSite, StackDepotPut(stack), origin);
    if (pEvent != NULL)
        pEvent->nSize = nSize;
    Finish(pEvent);
}

void HeapLogCalloc(size_t nCount, size_t nSize, void* pResult, const void* pSite)
{
    CapturedStack stack;
    CaptureStack(pSite, &stack);
    LockGuard lock;
    if (!lock.Held())
        return;
    HeapEvent* pEvent =
        Record(Kind::Calloc, pResult, nCount * nSize, pSite, StackDepotPut(stack));
    if (pEvent != NULL) {
        pEvent->nCount = nCount;
        pEvent->nSize = nSize;
    }
    Finish(pEvent);
}

void HeapLogFree(void* pBlock, const void* pSite, HANDLE hHeap)
{
    LockGuard lock;
    if (!lock.Held())
        return;
    LiveBlock freed = {};
    const bool bKnown = pBlock == NULL || Untrack(pBlock, &freed);
    // Looked up before this call's own event is in the table.
    unsigned long long nFreedAt = bKnown ? 0 : FreedAt(pBlock);
    if (nFreedAt != 0 && !HeapSaysFreed(hHeap, pBlock))
        nFreedAt = 0;
    HeapEvent* pEvent = Record(Kind::Free, pBlock, 0, pSite);
    if (pEvent != NULL) {
        pEvent->bUnknown = !bKnown;
        pEvent->nFreedAt = nFreedAt;
    }
    Finish(pEvent);
}

HeldBlock HeapLogHold(void* pOld)
{
    HeldBlock held = {};
    LockGuard lock;
    if (!lock.Held())
        return held;
    if (pOld != NULL)
        Untrack(pOld, &held.old);
    // Numbered here, the call's event stays unfinished, and so counted as cut off, until it ends.
    held.nSeq = ++g_nCalls;
    held.nTimeUs = MicrosecondsSinceStart();
    if (HeapEvent* pEvent = EventOf(held.nSeq))
        *pEvent = HeapEvent{};
    else
        InterlockedIncrement(&g_nHeldUnlisted);
    return held;
}

void HeapLogRealloc(void* pOld, const HeldBlock& held, size_t nSize, void* pResult, bool bOldKept,
                    const void* pSite)
{
    HeapLogReallocOf(BlockOrigin{}, pOld, held, nSize, pResult, bOldKept, pSite);
}

void HeapLogReallocOf(const BlockOrigin& origin, void* pOld, const HeldBlock& held, size_t nSize, void* pResult,
                      bool bOldKept, const void* pSite)
{
    CapturedStack stack;
    CaptureStack(pSite, &stack);
    LockGuard lock;
    if (!lock.Held())
        return;
    if (bOldKept && held.old.pBlock != NULL) {
        SetEventLive(held.old.nSeq, true);
        Track(held.old);
    }
    HeapEvent* pEvent = held.nSeq != 0
                            ? RecordAs(held.nSeq, held.nTimeUs, Kind::Realloc, pResult, nSize, pSite,
                                       StackDepotPut(stack), origin)
                            : Record(Kind::Realloc, pResult, nSize, pSite, StackDepotPut(stack), origin);
    if (pEvent != NULL) {
        pEvent->pOld = pOld;
        pEvent->nSize = nSize;
    } else if (held.nSeq != 0) {
        InterlockedDecrement(&g_nHeldUnlisted);
    }
    Finish(pEvent);
}

void HeapLogForgetHeap(const void* pHeap)
{
    LockGuard lock;
    if (pHeap == NULL || !lock.Held())
        return;
    // Untrack moves later entries back into the slot it empties, never into one already passed.
    for (size_t nSlot = 0; nSlot < kLiveSlots; ++nSlot) {
        LiveBlock gone = {};
        while (g_live[nSlot].pBlock != NULL && g_live[nSlot].pHeap == pHeap)
            Untrack(g_live[nSlot].pBlock, &gone);
    }
}

void HeapLogReport(const wchar_t* pszPath, HANDLE hFile, bool bProcessExit)
{
    // At exit the lock may be held by a thread that was killed inside a call: after a bounded wait the
    // report goes ahead without it, and reads the tables as that thread left them.
    const bool bLocked = bProcessExit ? TryLockAtExit() : AcquireLock();
    {
        ReportSink sink(pszPath, hFile);
        WriteReport(sink);
    }
    if (bLocked)
        Unlock();
}
