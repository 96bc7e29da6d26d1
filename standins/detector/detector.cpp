// A stand-in for the leak detector: loaded with the program, it records the program's C-heap calls
// and writes them, with the blocks still allocated at exit, to a report.

#include <windows.h>

#include <stddef.h>
#include <stdlib.h>

#include "heap_log.h"
#include "iat_patch.h"
#include "report_sink.h"
#include "stack_depot.h"

// A hook's return address: the program's call site, which the report names.
#if defined(__GNUC__) || defined(__clang__)
#define CALLER_ADDRESS() __builtin_return_address(0)
#elif defined(_MSC_VER)
#include <intrin.h>
#define CALLER_ADDRESS() _ReturnAddress()
#endif

// What the program's import of the detector's object binds to; nothing reads it.
extern "C" {
int g_vldStandIn = 0;
}

namespace {

const char* const kCrtDlls[] = {"msvcrt.dll", "ucrtbase.dll", "api-ms-win-crt-heap-l1-1-0.dll"};
const size_t kCrtDllCount = sizeof(kCrtDlls) / sizeof(kCrtDlls[0]);

const wchar_t kReportVariable[] = L"VLD_STANDIN_REPORT";
const wchar_t kFailVariable[] = L"VLD_STANDIN_FAIL_ALLOCATIONS";
// For the tests only: milliseconds each realloc waits between taking the old block out of the record
// and the C runtime's call, so that the process's exit can be made to come just there.
const wchar_t kReallocPauseVariable[] = L"VLD_STANDIN_REALLOC_PAUSE_MS";
// For the tests only: "1" makes every x64 capture twice, cached and by the platform alone, and the
// report's summary counts the stacks that differ.
const wchar_t kCheckStacksVariable[] = L"VLD_STANDIN_CHECK_STACKS";
// The frames a stack keeps, 1 to 255 (default 64).
const wchar_t kMaxFramesVariable[] = L"VLD_STANDIN_MAX_FRAMES";

using MallocFn = void*(__cdecl*)(size_t);
using CallocFn = void*(__cdecl*)(size_t, size_t);
using ReallocFn = void*(__cdecl*)(void*, size_t);
using FreeFn = void(__cdecl*)(void*);
using StrdupFn = char*(__cdecl*)(const char*);
using WcsdupFn = wchar_t*(__cdecl*)(const wchar_t*);
using AlignedMallocFn = void*(__cdecl*)(size_t, size_t);
using HeapHandleFn = intptr_t(__cdecl*)();

// The functions the program's import table held, one set per C runtime DLL, since a block must go
// back to the heap it came from. Zero where the program does not import the function.
struct CrtHeap {
    ULONG_PTR malloc;
    ULONG_PTR calloc;
    ULONG_PTR realloc;
    ULONG_PTR free;
    ULONG_PTR strdup;
    ULONG_PTR wcsdup;
    ULONG_PTR alignedMalloc;
    ULONG_PTR alignedFree;
};

CrtHeap g_crt[kCrtDllCount] = {};
// Each C runtime DLL's _get_heap_handle, looked up as the hooks go in; NULL when it has none.
HeapHandleFn g_heapHandle[kCrtDllCount] = {};
DWORD g_dwReallocPauseMs = 0;
wchar_t g_szReportPath[MAX_PATH * 4] = {};
bool g_bHaveReportPath = false;
// Opened at attach: at exit CreateFileW would call the heap (its path conversion allocates). NULL
// when none was asked for. (No global here may need code to start it: the DLL has no start-up.)
HANDLE g_hReportFile = NULL;

// VLD_STANDIN_FAIL_ALLOCATIONS: "1" refuses every allocation; MODULE+0xRVA (a site as the report writes
// it) refuses only the allocations made there. A MinGW program cannot outlive the first form: its C
// runtime's startup writes through the copy of argv it allocates.
enum class FailMode { None, All, Site };
FailMode g_failMode = FailMode::None;
const void* g_pFailSite = NULL;

bool Refuse(const void* pSite)
{
    return g_failMode == FailMode::All || (g_failMode == FailMode::Site && pSite == g_pFailSite);
}

template <size_t kCrt>
void* __cdecl HookMalloc(size_t nSize)
{
    const void* pSite = CALLER_ADDRESS();
    void* pBlock = Refuse(pSite) ? NULL : reinterpret_cast<MallocFn>(g_crt[kCrt].malloc)(nSize);
    HeapLogMalloc(nSize, pBlock, pSite);
    return pBlock;
}

template <size_t kCrt>
void* __cdecl HookCalloc(size_t nCount, size_t nSize)
{
    const void* pSite = CALLER_ADDRESS();
    void* pBlock = Refuse(pSite) ? NULL : reinterpret_cast<CallocFn>(g_crt[kCrt].calloc)(nCount, nSize);
    HeapLogCalloc(nCount, nSize, pBlock, pSite);
    return pBlock;
}

template <size_t kCrt>
void* __cdecl HookRealloc(void* pOld, size_t nSize)
{
    const void* pSite = CALLER_ADDRESS();
    const HeldBlock held = HeapLogHold(pOld);
    void* pBlock = NULL;
    bool bOldKept = true;
    if (!Refuse(pSite)) {
        if (g_dwReallocPauseMs != 0)
            Sleep(g_dwReallocPauseMs);
        pBlock = reinterpret_cast<ReallocFn>(g_crt[kCrt].realloc)(pOld, nSize);
        // realloc(p, 0) frees p and answers NULL; any other NULL leaves p allocated.
        bOldKept = pBlock == NULL && nSize != 0;
    }
    HeapLogRealloc(pOld, held, nSize, pBlock, bOldKept, pSite);
    return pBlock;
}

// A text's length with its terminator, without the runtime (the detector links none).
template <typename Char>
size_t TextBytes(const Char* pszText)
{
    size_t nLength = 0;
    while (pszText[nLength] != 0)
        ++nLength;
    return (nLength + 1) * sizeof(Char);
}

// The copies are allocated inside the runtime, out of our sight: recorded as allocations of their size.
template <size_t kCrt>
char* __cdecl HookStrdup(const char* pszText)
{
    const void* pSite = CALLER_ADDRESS();
    char* pszCopy = Refuse(pSite) ? NULL : reinterpret_cast<StrdupFn>(g_crt[kCrt].strdup)(pszText);
    HeapLogMalloc(pszText != NULL ? TextBytes(pszText) : 0, pszCopy, pSite);
    return pszCopy;
}

template <size_t kCrt>
wchar_t* __cdecl HookWcsdup(const wchar_t* pszText)
{
    const void* pSite = CALLER_ADDRESS();
    wchar_t* pszCopy = Refuse(pSite) ? NULL : reinterpret_cast<WcsdupFn>(g_crt[kCrt].wcsdup)(pszText);
    HeapLogMalloc(pszText != NULL ? TextBytes(pszText) : 0, pszCopy, pSite);
    return pszCopy;
}

template <size_t kCrt>
void* __cdecl HookAlignedMalloc(size_t nSize, size_t nAlignment)
{
    const void* pSite = CALLER_ADDRESS();
    void* pBlock = Refuse(pSite) ? NULL : reinterpret_cast<AlignedMallocFn>(g_crt[kCrt].alignedMalloc)(nSize, nAlignment);
    HeapLogMalloc(nSize, pBlock, pSite);
    return pBlock;
}

// An aligned block is no block of the heap's own (it lies inside one): the heap is not asked about it.
template <size_t kCrt>
void __cdecl HookAlignedFree(void* pBlock)
{
    const void* pSite = CALLER_ADDRESS();
    HeapLogFree(pBlock, pSite, NULL);
    reinterpret_cast<FreeFn>(g_crt[kCrt].alignedFree)(pBlock);
}

// The heap the runtime's free gives blocks back to: msvcrt keeps a heap of its own, the Universal CRT
// uses the process's. Asked at each call, since a runtime loaded after us sets it up later.
HANDLE CrtHeapOf(size_t nCrt)
{
    return g_heapHandle[nCrt] != NULL ? reinterpret_cast<HANDLE>(g_heapHandle[nCrt]()) : GetProcessHeap();
}

template <size_t kCrt>
void __cdecl HookFree(void* pBlock)
{
    const void* pSite = CALLER_ADDRESS();
    HeapLogFree(pBlock, pSite, CrtHeapOf(kCrt));
    reinterpret_cast<FreeFn>(g_crt[kCrt].free)(pBlock);
}

template <typename Function>
ULONG_PTR AddressOf(Function pFunction)
{
    return reinterpret_cast<ULONG_PTR>(pFunction);
}

// The _get_heap_handle of the DLL whose free the program imported (an API set's import is bound to
// the DLL behind it).
HeapHandleFn HeapHandleBeside(ULONG_PTR freeAddress)
{
    HMODULE hCrt = NULL;
    if (freeAddress == 0 ||
        !GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(freeAddress), &hCrt))
        return NULL;
    return reinterpret_cast<HeapHandleFn>(reinterpret_cast<void*>(GetProcAddress(hCrt, "_get_heap_handle")));
}

// Puts the hooks into a module's import table, or the originals back. False when the image is not
// one that ReplaceImport can read.
template <size_t kCrt>
bool PatchCrt(HMODULE hModule, bool bInstall)
{
    struct Patch {
        const char* pszFunction;
        ULONG_PTR hook;
        ULONG_PTR* pOriginal;
    };
    CrtHeap& crt = g_crt[kCrt];
    const Patch patches[] = {
        {"malloc", AddressOf(&HookMalloc<kCrt>), &crt.malloc},
        {"calloc", AddressOf(&HookCalloc<kCrt>), &crt.calloc},
        {"realloc", AddressOf(&HookRealloc<kCrt>), &crt.realloc},
        {"free", AddressOf(&HookFree<kCrt>), &crt.free},
        {"_strdup", AddressOf(&HookStrdup<kCrt>), &crt.strdup},
        {"_wcsdup", AddressOf(&HookWcsdup<kCrt>), &crt.wcsdup},
        {"_aligned_malloc", AddressOf(&HookAlignedMalloc<kCrt>), &crt.alignedMalloc},
        {"_aligned_free", AddressOf(&HookAlignedFree<kCrt>), &crt.alignedFree},
    };
    bool bReadable = true;
    for (const Patch& patch : patches) {
        ULONG_PTR previous = 0;
        ImportPatch result = ImportPatch::NotImported;
        if (bInstall)
            result = ReplaceImport(hModule, kCrtDlls[kCrt], patch.pszFunction, patch.hook, patch.pOriginal);
        else if (*patch.pOriginal != 0)
            result = ReplaceImport(hModule, kCrtDlls[kCrt], patch.pszFunction, *patch.pOriginal, &previous);
        bReadable = bReadable && result != ImportPatch::Unsupported;
    }
    if (bInstall)
        g_heapHandle[kCrt] = HeapHandleBeside(crt.free);
    return bReadable;
}

using ExitProcessFn = void(WINAPI*)(UINT);
using LoaderLockFn = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
using PebLockFn = void(NTAPI*)();

// Where the program's and the C runtimes' imports of ExitProcess pointed; the same function in all.
ULONG_PTR g_exitProcess[kCrtDllCount + 1] = {};
ULONG_PTR g_originalExitProcess = 0;
LoaderLockFn g_pLockLoader = NULL;
PebLockFn g_pLockPeb = NULL;
// How long the exit lets threads queued on a heap's lock settle into their waits: a thread preempted
// inside the wait queue must be scheduled again first, which under a heavy load takes tens of
// milliseconds (20 ms left 22 hangs in 1,000 runs at a load of 120 on 15 cores).
const DWORD kExitSettleMs = 100;

// ExitProcess kills the other threads wherever they are. Under Wine a thread killed inside a heap's
// lock, or inside the wait queue behind it, leaves them locked, and the next heap call at exit, a DLL's
// detach or the C runtime's own, then waits or spins for ever. So, as Windows does, the exit first
// takes the locks that ExitProcess takes before it kills (the loader's, then the PEB's), then every
// C runtime's heap's and the process heap's, so that the threads that want a heap are parked in their
// waits when they are killed, and none is left inside the heap or its queue. The locks stay held:
// the process ends.
void WINAPI HookExitProcess(UINT uExitCode)
{
    ULONG_PTR cookie = 0;
    if (g_pLockLoader != NULL)
        g_pLockLoader(0, NULL, &cookie);
    if (g_pLockPeb != NULL)
        g_pLockPeb();
    HANDLE locked[kCrtDllCount + 1] = {};
    size_t nLocked = 0;
    for (size_t i = 0; i <= kCrtDllCount; ++i) {
        HANDLE hHeap = i < kCrtDllCount ? (g_crt[i].free != 0 ? CrtHeapOf(i) : NULL) : GetProcessHeap();
        bool bSeen = hHeap == NULL;
        for (size_t j = 0; j < nLocked && !bSeen; ++j)
            bSeen = locked[j] == hHeap;
        if (!bSeen && HeapLock(hHeap))
            locked[nLocked++] = hHeap;
    }
    // SleepEx: the detector's own wait, which a relay trace of the program's Sleep calls does not list.
    SleepEx(kExitSettleMs, FALSE);
    reinterpret_cast<ExitProcessFn>(g_originalExitProcess)(uExitCode);
}

// The program's import of ExitProcess, and those of the C runtime DLLs it uses, whose exit calls it.
void PatchExitProcess(HMODULE hProgram, bool bInstall)
{
    if (bInstall) {
        HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
        if (hNtdll != NULL) {
            g_pLockLoader = reinterpret_cast<LoaderLockFn>(
                reinterpret_cast<void*>(GetProcAddress(hNtdll, "LdrLockLoaderLock")));
            g_pLockPeb = reinterpret_cast<PebLockFn>(reinterpret_cast<void*>(GetProcAddress(hNtdll, "RtlAcquirePebLock")));
        }
    }
    for (size_t i = 0; i <= kCrtDllCount; ++i) {
        HMODULE hModule = i < kCrtDllCount ? GetModuleHandleA(kCrtDlls[i]) : hProgram;
        // An API set is no image of its own: its handle is the DLL behind it, met in its own turn.
        if (hModule == NULL || (i < kCrtDllCount && i > 0 && hModule == GetModuleHandleA(kCrtDlls[i - 1])))
            continue;
        ULONG_PTR previous = 0;
        if (bInstall) {
            if (ReplaceImport(hModule, "kernel32.dll", "ExitProcess", AddressOf(&HookExitProcess), &g_exitProcess[i]) ==
                    ImportPatch::Replaced && g_originalExitProcess == 0)
                g_originalExitProcess = g_exitProcess[i];
        } else if (g_exitProcess[i] != 0) {
            ReplaceImport(hModule, "kernel32.dll", "ExitProcess", g_exitProcess[i], &previous);
        }
    }
}

// The modules whose imports are hooked: the program and its own DLLs (those in its folder), loaded at
// start or later (OnDllNotification). Each once: a second patch would take our own hook for the original.
const size_t kMaxModules = 64;
HMODULE g_patched[kMaxModules] = {};
size_t g_nPatched = 0;
volatile LONG g_nPatchLock = 0;
wchar_t g_szProgramFolder[MAX_PATH] = {};
size_t g_nProgramFolder = 0;

bool PatchModule(HMODULE hModule, bool bInstall);

HMODULE OwnModule(HMODULE hModule)
{
    if (hModule == NULL || g_nProgramFolder == 0)
        return NULL;
    wchar_t szPath[MAX_PATH] = {};
    const DWORD dwLength = GetModuleFileNameW(hModule, szPath, MAX_PATH);
    if (dwLength <= g_nProgramFolder || dwLength >= MAX_PATH)
        return NULL;
    // In the program's folder itself, not below it.
    for (const wchar_t* p = szPath + g_nProgramFolder; *p != L'\0'; ++p) {
        if (*p == L'\\' || *p == L'/')
            return NULL;
    }
    szPath[g_nProgramFolder] = L'\0';
    if (CompareStringOrdinal(szPath, -1, g_szProgramFolder, -1, TRUE) != CSTR_EQUAL)
        return NULL;
    HMODULE hSelf = NULL;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&OwnModule), &hSelf);
    return hModule == hSelf ? NULL : hModule;
}

// The image's extent, for the x86 walk's frames of code without a frame pointer (StackAddHookedImage).
void AddHookedImage(HMODULE hModule)
{
    const IMAGE_DOS_HEADER* pDos = reinterpret_cast<const IMAGE_DOS_HEADER*>(hModule);
    const IMAGE_NT_HEADERS* pNt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const BYTE*>(hModule) + pDos->e_lfanew);
    if (pDos->e_magic == IMAGE_DOS_SIGNATURE && pNt->Signature == IMAGE_NT_SIGNATURE)
        StackAddHookedImage(hModule, pNt->OptionalHeader.SizeOfImage);
}

// Hooks an own module of the program the first time it is met.
void PatchOnce(HMODULE hModule)
{
    if (OwnModule(hModule) == NULL)
        return;
    while (InterlockedCompareExchange(&g_nPatchLock, 1, 0) != 0)
        SwitchToThread();
    bool bKnown = g_nPatched == kMaxModules;
    for (size_t i = 0; i < g_nPatched && !bKnown; ++i)
        bKnown = g_patched[i] == hModule;
    if (!bKnown) {
        PatchModule(hModule, true);
        AddHookedImage(hModule);
        g_patched[g_nPatched++] = hModule;
    }
    InterlockedExchange(&g_nPatchLock, 0);
}

// A module unloaded: a DLL loaded later at its address is another one, to be hooked afresh.
void ForgetModule(const void* pModule)
{
    while (InterlockedCompareExchange(&g_nPatchLock, 1, 0) != 0)
        SwitchToThread();
    for (size_t i = 0; i < g_nPatched; ++i) {
        if (g_patched[i] == pModule) {
            g_patched[i] = g_patched[--g_nPatched];
            break;
        }
    }
    InterlockedExchange(&g_nPatchLock, 0);
}

// The loader's DLL notification, as documented for LdrRegisterDllNotification (ntdll exports it; no
// header declares it): the loader calls it for every DLL it maps, with the DLL's imports bound and
// before the DLL's entry point runs, so that what an own DLL allocates in its DllMain is seen, whoever
// loads it (the program, another DLL, or the loader for a DLL's own imports).
const ULONG kDllLoaded = 1;
const ULONG kDllUnloaded = 2;
// LDR_DLL_NOTIFICATION_DATA's layout up to the DLL's base: its flags (padded to a pointer) and two
// names come first; the base is all the detector reads.
struct DllNotificationData {
    ULONG_PTR before[3]; // cppcheck-suppress unusedStructMember ; it places pBase
    void* pBase;
};
using DllNotificationFn = VOID(CALLBACK*)(ULONG, const DllNotificationData*, PVOID);
using RegisterDllNotificationFn = LONG(NTAPI*)(ULONG, DllNotificationFn, PVOID, PVOID*);
using UnregisterDllNotificationFn = LONG(NTAPI*)(PVOID);
PVOID g_pDllNotification = NULL;

VOID CALLBACK OnDllNotification(ULONG nReason, const DllNotificationData* pData, PVOID /*pContext*/)
{
    HMODULE hModule = static_cast<HMODULE>(pData->pBase);
    if (nReason == kDllLoaded)
        PatchOnce(hModule);
    else if (nReason == kDllUnloaded)
        ForgetModule(hModule);
}

void RegisterDllNotification()
{
    HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
    const RegisterDllNotificationFn pRegister = hNtdll == NULL ? NULL : reinterpret_cast<RegisterDllNotificationFn>(
        reinterpret_cast<void*>(GetProcAddress(hNtdll, "LdrRegisterDllNotification")));
    if (pRegister == NULL || pRegister(0, &OnDllNotification, NULL, &g_pDllNotification) != 0) {
        g_pDllNotification = NULL;
        ReportLine line;
        line.Text("the loader refused its DLL notification, so no DLL loaded from now on is followed.");
        WarnUser(line);
    }
}

// Called only when the detector is unloaded before the process ends: at the process's end no heap
// call may be made, and the unregistration frees its record.
void UnregisterDllNotification()
{
    HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
    const UnregisterDllNotificationFn pUnregister = hNtdll == NULL ? NULL : reinterpret_cast<UnregisterDllNotificationFn>(
        reinterpret_cast<void*>(GetProcAddress(hNtdll, "LdrUnregisterDllNotification")));
    if (pUnregister != NULL && g_pDllNotification != NULL)
        pUnregister(g_pDllNotification);
    g_pDllNotification = NULL;
}

bool PatchModule(HMODULE hModule, bool bInstall)
{
    static_assert(kCrtDllCount == 3, "one line below per C runtime DLL");
    const bool bFirst = PatchCrt<0>(hModule, bInstall);
    const bool bSecond = PatchCrt<1>(hModule, bInstall);
    const bool bThird = PatchCrt<2>(hModule, bInstall);
    return bFirst && bSecond && bThird;
}

// The program, then its own DLLs already loaded.
bool PatchAll(bool bInstall)
{
    HMODULE hProgram = GetModuleHandleW(NULL);
    if (!bInstall) {
        while (InterlockedCompareExchange(&g_nPatchLock, 1, 0) != 0)
            SwitchToThread();
        for (size_t i = 0; i < g_nPatched; ++i)
            PatchModule(g_patched[i], false);
        PatchExitProcess(hProgram, false);
        InterlockedExchange(&g_nPatchLock, 0);
        return true;
    }
    const DWORD dwLength = GetModuleFileNameW(hProgram, g_szProgramFolder, MAX_PATH);
    if (dwLength != 0 && dwLength < MAX_PATH) {
        for (size_t i = 0; i < dwLength; ++i) {
            if (g_szProgramFolder[i] == L'\\' || g_szProgramFolder[i] == L'/')
                g_nProgramFolder = i + 1;
        }
        g_szProgramFolder[g_nProgramFolder] = L'\0';
    }
    const bool bReadable = PatchModule(hProgram, true);
    AddHookedImage(hProgram);
    g_patched[g_nPatched++] = hProgram;
    using EnumModulesFn = BOOL(WINAPI*)(HANDLE, HMODULE*, DWORD, DWORD*);
    const EnumModulesFn pEnumModules = reinterpret_cast<EnumModulesFn>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "K32EnumProcessModules")));
    HMODULE modules[kMaxModules] = {};
    DWORD dwNeeded = 0;
    if (pEnumModules != NULL && pEnumModules(GetCurrentProcess(), modules, sizeof(modules), &dwNeeded)) {
        const size_t nModules = dwNeeded / sizeof(HMODULE) < kMaxModules ? dwNeeded / sizeof(HMODULE) : kMaxModules;
        // cppcheck-suppress knownConditionTrueFalse ; dwNeeded is the call's answer
        for (size_t i = 0; i < nModules; ++i) {
            if (modules[i] != hProgram)
                PatchOnce(modules[i]);
        }
    }
    PatchExitProcess(hProgram, true);
    return bReadable;
}

int HexDigit(wchar_t c)
{
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    return -1;
}

// Reads MODULE+0xRVA, splitting the text at its last '+'; NULL when it is not such a site or the module
// is not loaded.
const void* ParseSite(wchar_t* pszSite)
{
    wchar_t* pPlus = NULL;
    for (wchar_t* p = pszSite; *p != L'\0'; ++p) {
        if (*p == L'+')
            pPlus = p;
    }
    if (pPlus == NULL || pPlus[1] != L'0' || (pPlus[2] != L'x' && pPlus[2] != L'X') || pPlus[3] == L'\0')
        return NULL;
    ULONG_PTR rva = 0;
    for (const wchar_t* p = pPlus + 3; *p != L'\0'; ++p) {
        const int nDigit = HexDigit(*p);
        if (nDigit < 0)
            return NULL;
        rva = rva * 16 + static_cast<ULONG_PTR>(nDigit);
    }
    *pPlus = L'\0';
    HMODULE hModule = GetModuleHandleW(pszSite);
    *pPlus = L'+';
    if (hModule == NULL)
        return NULL;
    return reinterpret_cast<const BYTE*>(hModule) + rva;
}

void ReadEnvironment()
{
    const DWORD dwCapacity = sizeof(g_szReportPath) / sizeof(g_szReportPath[0]);
    const DWORD dwLength = GetEnvironmentVariableW(kReportVariable, g_szReportPath, dwCapacity);
    g_bHaveReportPath = dwLength != 0 && dwLength < dwCapacity;

    // Any other value, or a site in no loaded module, leaves allocations alone: the report then says
    // fail=0.
    wchar_t szPause[16] = {};
    const DWORD dwPauseLength = GetEnvironmentVariableW(kReallocPauseVariable, szPause, 16);
    if (dwPauseLength != 0 && dwPauseLength < 16)
        g_dwReallocPauseMs = wcstoul(szPause, NULL, 10);

    wchar_t szCheck[4] = {};
    StackCaptureCheck(GetEnvironmentVariableW(kCheckStacksVariable, szCheck, 4) == 1 && szCheck[0] == L'1');

    wchar_t szFrames[16] = {};
    const DWORD dwFramesLength = GetEnvironmentVariableW(kMaxFramesVariable, szFrames, 16);
    if (dwFramesLength != 0) {
        wchar_t* pEnd = NULL;
        const unsigned long nFrames = dwFramesLength < 16 ? wcstoul(szFrames, &pEnd, 10) : 0;
        if (pEnd == NULL || *pEnd != L'\0' || nFrames > kMaxStackFrames || !StackSetFrameLimit(static_cast<unsigned>(nFrames))) {
            ReportLine line;
            line.Text("VLD_STANDIN_MAX_FRAMES takes a number of frames from 1 to ").Dec(kMaxStackFrames - 1);
            line.Text(", not '").Text(szFrames).Text("': stacks keep ").Dec(StackFrameLimit()).Text(" frames.");
            WarnUser(line);
        }
    }

    wchar_t szFail[MAX_PATH] = {};
    const DWORD dwFailLength = GetEnvironmentVariableW(kFailVariable, szFail, MAX_PATH);
    if (dwFailLength == 0 || dwFailLength >= MAX_PATH)
        return;
    if (szFail[0] == L'1' && szFail[1] == L'\0') {
        g_failMode = FailMode::All;
    } else {
        g_pFailSite = ParseSite(szFail);
        if (g_pFailSite != NULL)
            g_failMode = FailMode::Site;
    }
}

} // namespace

// The DLL's entry point itself (linked with -e, without the C runtime's start-up code): the detector
// needs no start-up (no static constructor, atexit or thread-local data), and so has no clean-up
// either. A runtime's clean-up at detach would run the DLL's atexit table and free it, and under Wine
// a heap call while the process ends may wait for ever (HookExitProcess). At that detach
// (pReserved set) the detector only writes its report, with no heap call, as Microsoft's DllMain
// guidance asks of a DLL when the process ends.
// cppcheck-suppress constParameter ; the loader fixes DllMain's signature
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved)
{
    if (dwReason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(hInstance);
        ReadEnvironment();
        if (g_bHaveReportPath)
            g_hReportFile = CreateReportFile(g_szReportPath);
        HeapLogStart(g_failMode != FailMode::None);
        if (!PatchAll(true)) {
            ReportLine line;
            line.Text("the program's image has headers the stand-in cannot read, so none of its heap calls is "
                      "recorded and the report lists no leak.");
            WarnUser(line);
        }
        RegisterDllNotification();
    } else if (dwReason == DLL_PROCESS_DETACH) {
        // The originals go back first, so that nothing is recorded behind the report, and so that an
        // unloaded detector leaves no hook behind.
        if (pReserved == NULL)
            UnregisterDllNotification();
        PatchAll(false);
        HeapLogReport(g_bHaveReportPath ? g_szReportPath : NULL, g_hReportFile, pReserved != NULL);
    }
    return TRUE;
}
