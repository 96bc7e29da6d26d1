// One call of each heap function the detector follows, each row printed as "row NAME 0xADDRESS" with
// the block it gave (a handle for GMEM_MOVEABLE): program_test reads in the detector's report what
// became of each. The blocks a row leaks are kept on purpose, and allocated before any block is freed,
// so that none of them takes the address of a freed row's block.
// windows.h brings COM's and the BSTRs' headers, and stdlib.h.
#include <windows.h>

#include <direct.h>
#include <malloc.h>
#include <stdio.h>

typedef void(__cdecl* FreeFn)(void*);
typedef void*(__cdecl* RecallocFn)(void*, size_t, size_t);
typedef int(__cdecl* DupenvFn)(char**, size_t*, const char*);
typedef void*(__cdecl* PlugAllocFn)(size_t);
typedef void(__cdecl* PlugFreeFn)(void*);
typedef LPVOID(WINAPI* CoTaskMemAllocFn)(SIZE_T);
typedef LPVOID(WINAPI* CoTaskMemReallocFn)(LPVOID, SIZE_T);
typedef void(WINAPI* CoTaskMemFreeFn)(LPVOID);
typedef BSTR(WINAPI* SysAllocStringFn)(const OLECHAR*);
typedef BSTR(WINAPI* SysAllocStringLenFn)(const OLECHAR*, UINT);
typedef BSTR(WINAPI* SysAllocStringByteLenFn)(LPCSTR, UINT);
typedef INT(WINAPI* SysReAllocStringFn)(BSTR*, const OLECHAR*);
typedef void(WINAPI* SysFreeStringFn)(BSTR);

// The clang-cl builds link only the Universal CRT's and KERNEL32's import libraries, so they look
// COM's functions up; the MinGW builds import them, but look up what MinGW-w64's msvcrt.dll import
// library lacks in 32 bits (and Wine's msvcrt.dll too: the fixture then says it is absent).
#ifdef _MSC_VER
#define CRT_DLL "ucrtbase.dll"
#define COM_FUNCTION(target, dll, name) Bind(&(target), GetProcAddress(LoadLibraryA(dll), #name))
#define CRT_FUNCTION(target, name) ((target) = (name))
#else
#define CRT_DLL "msvcrt.dll"
#define COM_FUNCTION(target, dll, name) ((target) = (name))
#define CRT_FUNCTION(target, name) Bind(&(target), GetProcAddress(GetModuleHandleA(CRT_DLL), #name))
#endif

// A function looked up, as the pointer type it has.
static void Bind(void* pTarget, FARPROC pFunction)
{
    *(FARPROC*)pTarget = pFunction;
}

static const size_t kMoved = 1 << 20; // a size that no block grows into where it lies
// Each row ends with an allocation of kMarkBytes + its number, freed at once: a mark in the report's
// calls, after the row's own and before the next row's.
static const size_t kMarkBytes = 700000;
static size_t g_nRows = 0;

// Not const: GCC takes a const pointer for one that reads the block.
static void Row(const char* pszName, void* pBlock)
{
    char szHex[2 + 2 * sizeof(void*) + 1];
    size_t nAt = sizeof(szHex) - 1;
    ULONG_PTR value = (ULONG_PTR)pBlock;
    szHex[nAt] = '\0';
    do {
        szHex[--nAt] = "0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value != 0);
    szHex[--nAt] = 'x';
    szHex[--nAt] = '0';
    printf("row %s %s\n", pszName, szHex + nAt);
    // volatile: a compiler drops a malloc that is freed unused.
    // cppcheck-suppress unusedAllocatedMemory ; the allocation is the mark
    void* volatile pMark = malloc(kMarkBytes + g_nRows++);
    free(pMark);
}

// plug\heap_calls_plug.dll, copied there from the program's folder when it is not there yet.
static HMODULE LoadPlug(void)
{
    wchar_t szFolder[MAX_PATH] = {0};
    wchar_t szFrom[MAX_PATH] = {0};
    wchar_t szTo[MAX_PATH] = {0};
    DWORD dwLength = GetModuleFileNameW(NULL, szFolder, MAX_PATH);
    while (dwLength > 0 && szFolder[dwLength - 1] != L'\\')
        --dwLength;
    szFolder[dwLength] = L'\0';
    if (_snwprintf(szFrom, MAX_PATH, L"%lsheap_calls_plug.dll", szFolder) < 0 ||
        _snwprintf(szTo, MAX_PATH, L"%lsplug\\heap_calls_plug.dll", szFolder) < 0)
        return NULL;
    if (GetFileAttributesW(szTo) == INVALID_FILE_ATTRIBUTES) {
        wchar_t szPlug[MAX_PATH];
        _snwprintf(szPlug, MAX_PATH, L"%lsplug", szFolder);
        CreateDirectoryW(szPlug, NULL);
        CopyFileW(szFrom, szTo, TRUE);
    }
    return LoadLibraryW(szTo);
}

static RecallocFn g_pRecalloc;
static DupenvFn g_pDupenv;
static CoTaskMemAllocFn g_pCoTaskMemAlloc;
static CoTaskMemReallocFn g_pCoTaskMemRealloc;
static CoTaskMemFreeFn g_pCoTaskMemFree;
static SysAllocStringFn g_pSysAllocString;
static SysAllocStringLenFn g_pSysAllocStringLen;
static SysAllocStringByteLenFn g_pSysAllocStringByteLen;
static SysReAllocStringFn g_pSysReAllocString;
static SysFreeStringFn g_pSysFreeString;
static PlugAllocFn g_pPlugAlloc;
static PlugFreeFn g_pPlugFree;

static int BindFunctions(void)
{
    CRT_FUNCTION(g_pRecalloc, _recalloc);
    CRT_FUNCTION(g_pDupenv, _dupenv_s);
    if (g_pRecalloc == NULL)
        printf("absent _recalloc\n");
    if (g_pDupenv == NULL)
        printf("absent _dupenv_s\n");
    COM_FUNCTION(g_pCoTaskMemAlloc, "ole32.dll", CoTaskMemAlloc);
    COM_FUNCTION(g_pCoTaskMemRealloc, "ole32.dll", CoTaskMemRealloc);
    COM_FUNCTION(g_pCoTaskMemFree, "ole32.dll", CoTaskMemFree);
    COM_FUNCTION(g_pSysAllocString, "oleaut32.dll", SysAllocString);
    COM_FUNCTION(g_pSysAllocStringLen, "oleaut32.dll", SysAllocStringLen);
    COM_FUNCTION(g_pSysAllocStringByteLen, "oleaut32.dll", SysAllocStringByteLen);
    COM_FUNCTION(g_pSysReAllocString, "oleaut32.dll", SysReAllocString);
    COM_FUNCTION(g_pSysFreeString, "oleaut32.dll", SysFreeString);
    const HMODULE hPlug = LoadPlug();
    if (hPlug == NULL) {
        printf("cannot load plug\\heap_calls_plug.dll (error %lu)\n", GetLastError());
        return 0;
    }
    Bind(&g_pPlugAlloc, GetProcAddress(hPlug, "PlugAlloc"));
    Bind(&g_pPlugFree, GetProcAddress(hPlug, "PlugFree"));
    return g_pPlugAlloc != NULL && g_pPlugFree != NULL;
}

static void LeakRows(HANDLE hPrivate)
{
    Row("malloc", malloc(101));
    if (g_pRecalloc != NULL)
        Row("_recalloc(NULL)", g_pRecalloc(NULL, 10, 10));
    Row("_strdup", _strdup("a copy made inside the C runtime"));
    Row("_getcwd(NULL)", _getcwd(NULL, 0));
    Row("_tempnam", _tempnam(NULL, "hc"));
    Row("HeapAlloc-process", HeapAlloc(GetProcessHeap(), 0, 111));
    Row("HeapAlloc-private", HeapAlloc(hPrivate, 0, 113));
    Row("GlobalAlloc", GlobalAlloc(GMEM_FIXED, 121));
    // cppcheck-suppress LocalAllocCalled ; Local memory is the row
    Row("LocalAlloc", LocalAlloc(LMEM_FIXED, 131));
    Row("CoTaskMemAlloc", g_pCoTaskMemAlloc(141));
    Row("SysAllocString", g_pSysAllocString(L"a BSTR that is kept"));
    Row("malloc-in-plug", g_pPlugAlloc(151));
}

static void CRuntimeRows(void)
{
    void* pBlock = _aligned_malloc(64, 16);
    Row("_aligned_realloc-old", pBlock);
    pBlock = _aligned_realloc(pBlock, kMoved, 16);
    Row("_aligned_realloc-new", pBlock);
    _aligned_free(pBlock);
    if (g_pRecalloc != NULL) {
        pBlock = malloc(24);
        Row("_recalloc-old", pBlock);
        pBlock = g_pRecalloc(pBlock, kMoved, 1);
        Row("_recalloc-new", pBlock);
        free(pBlock);
    }
    pBlock = _aligned_offset_malloc(100, 16, 8);
    Row("_aligned_offset_malloc", pBlock);
    _aligned_free(pBlock);
    char* pszPath = _fullpath(NULL, "heap_calls.txt", 0);
    Row("_fullpath(NULL)", pszPath);
    free(pszPath);
    char* pszValue = NULL;
    size_t nValue = 0;
    if (g_pDupenv != NULL && g_pDupenv(&pszValue, &nValue, "PATH") == 0) {
        Row("_dupenv_s", pszValue);
        free(pszValue);
    }
    FreeFn pFree;
    Bind(&pFree, GetProcAddress(GetModuleHandleA(CRT_DLL), "free"));
    pBlock = malloc(33);
    Row("free-by-GetProcAddress", pBlock);
    pFree(pBlock);
    pBlock = malloc(152);
    Row("free-in-plug", pBlock);
    g_pPlugFree(pBlock);
}

static void Win32Rows(HANDLE hPrivate)
{
    const HANDLE hProcess = GetProcessHeap();
    void* pBlock = HeapAlloc(hProcess, 0, 112);
    Row("HeapFree", pBlock);
    HeapFree(hProcess, 0, pBlock);
    pBlock = HeapAlloc(hProcess, 0, 16);
    Row("HeapReAlloc-old", pBlock);
    pBlock = HeapReAlloc(hProcess, 0, pBlock, kMoved);
    Row("HeapReAlloc-new", pBlock);
    HeapFree(hProcess, 0, pBlock);
    pBlock = HeapAlloc(hPrivate, 0, 115);
    HeapFree(hPrivate, 0, pBlock);
    Row("HeapFree-twice", pBlock);
    // cppcheck-suppress doubleFree ; the double free is the row
    HeapFree(hPrivate, 0, pBlock);

    HGLOBAL hGlobal = GlobalAlloc(GMEM_MOVEABLE, 122);
    *(char*)GlobalLock(hGlobal) = 0;
    GlobalUnlock(hGlobal);
    Row("GlobalAlloc-moveable", hGlobal);
    GlobalFree(hGlobal);
    hGlobal = GlobalAlloc(GMEM_FIXED, 16);
    Row("GlobalReAlloc-old", hGlobal);
    hGlobal = GlobalReAlloc(hGlobal, kMoved, GMEM_MOVEABLE);
    Row("GlobalReAlloc-new", hGlobal);
    GlobalFree(hGlobal);
    // cppcheck-suppress LocalAllocCalled ; Local memory is the row
    HLOCAL hLocal = LocalAlloc(LMEM_MOVEABLE, 16);
    Row("LocalReAlloc-old", hLocal);
    hLocal = LocalReAlloc(hLocal, kMoved, LMEM_MOVEABLE);
    Row("LocalReAlloc-new", hLocal);
    LocalFree(hLocal);
    // A block the system allocates for the program, inside a DLL of its own: its free is of a block
    // the detector did not see.
    wchar_t* pszMessage = NULL;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, NULL,
                   ERROR_FILE_NOT_FOUND, 0, (LPWSTR)(void*)&pszMessage, 0, NULL);
    Row("LocalFree-of-FormatMessage", pszMessage);
    LocalFree(pszMessage);
}

static void ComRows(void)
{
    void* pBlock = g_pCoTaskMemAlloc(16);
    Row("CoTaskMemRealloc-old", pBlock);
    pBlock = g_pCoTaskMemRealloc(pBlock, kMoved);
    Row("CoTaskMemRealloc-new", pBlock);
    g_pCoTaskMemFree(pBlock);
    BSTR bstr = g_pSysAllocStringLen(L"freed", 5);
    Row("SysAllocStringLen", bstr);
    g_pSysFreeString(bstr);
    bstr = g_pSysAllocStringByteLen("ab", 2);
    Row("SysReAllocString-old", bstr);
    g_pSysReAllocString(&bstr, L"a string much longer than the one before it");
    Row("SysReAllocString-new", bstr);
    g_pSysFreeString(bstr);
}

int main(void)
{
    if (!BindFunctions())
        return 1;
    const HANDLE hPrivate = HeapCreate(0, 0, 0);
    LeakRows(hPrivate);
    CRuntimeRows();
    Win32Rows(hPrivate);
    ComRows();
    // Last, so that no later block is given its address: the heap's blocks go with it.
    const HANDLE hGone = HeapCreate(0, 0, 0);
    Row("HeapAlloc-destroyed-heap", HeapAlloc(hGone, 0, 114));
    HeapDestroy(hGone);
    fflush(stdout);
    return 0;
}
