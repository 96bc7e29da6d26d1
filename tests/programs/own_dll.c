// A DLL of the program's own that leaks in its DllMain and in an exported function. Built twice:
// own_dll_start.dll, bound to own_dlls.exe at load time, and own_dll_later.dll, which it loads with
// LoadLibrary. DLL_BYTES tells their blocks apart; the lines marked "leak:" are the ones program_test
// expects the report to name.
#include <stdlib.h>
#include <windows.h>

__declspec(dllexport) void* OwnDllLeak(void);

// Kept reachable until the process ends, so that no compiler drops an allocation.
static void* volatile g_pAttachBlock;
static void* volatile g_pExportBlock;

__declspec(dllexport) void* OwnDllLeak(void)
{
    g_pExportBlock = malloc(DLL_BYTES + 2); // leak:export
    return g_pExportBlock;
}

BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved)
{
    (void)hInstance;
    (void)pReserved;
    if (dwReason == DLL_PROCESS_ATTACH)
        g_pAttachBlock = malloc(DLL_BYTES + 1); // leak:DllMain
    return TRUE;
}
