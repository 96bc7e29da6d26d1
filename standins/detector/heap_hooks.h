#pragma once

#include <windows.h>

#include <stddef.h>

// The hooks that the detector puts into the import tables of the program and its own DLLs: the C
// runtimes' allocation functions, the Win32 heaps, Global and Local memory, COM's task allocator and
// BSTRs, and GetProcAddress, so that a function looked up there is hooked too.

const size_t kCrtDllCount = 3;
extern const char* const kCrtDlls[kCrtDllCount];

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
    ULONG_PTR recalloc;
    ULONG_PTR expand;
    ULONG_PTR alignedRealloc;
    ULONG_PTR alignedRecalloc;
    ULONG_PTR alignedOffsetMalloc;
    ULONG_PTR alignedOffsetRealloc;
    ULONG_PTR alignedOffsetRecalloc;
    ULONG_PTR getcwd;
    ULONG_PTR wgetcwd;
    ULONG_PTR getdcwd;
    ULONG_PTR fullpath;
    ULONG_PTR wfullpath;
    ULONG_PTR tempnam;
    ULONG_PTR wtempnam;
    ULONG_PTR dupenv;
    ULONG_PTR wdupenv;
};
extern CrtHeap g_crt[kCrtDllCount];

// The heap the runtime's free gives blocks back to.
HANDLE CrtHeapOf(size_t nCrt);

template <typename Function>
ULONG_PTR AddressOf(Function pFunction)
{
    return reinterpret_cast<ULONG_PTR>(pFunction);
}

// VLD_STANDIN_FAIL_ALLOCATIONS: "1" refuses every allocation; MODULE+0xRVA (a site as the report writes
// it) refuses only the allocations made there. A MinGW program cannot outlive the first form: its C
// runtime's startup writes through the copy of argv it allocates.
enum class FailMode { None, All, Site };
extern FailMode g_failMode;
extern const void* g_pFailSite;
// For the tests only: milliseconds each realloc waits between taking the old block out of the record
// and the C runtime's call, so that the process's exit can be made to come just there.
extern DWORD g_dwReallocPauseMs;

// Puts the hooks into a module's import table, or the originals back. False when the image is not
// one that ReplaceImport can read.
bool PatchHeapCalls(HMODULE hModule, bool bInstall);
