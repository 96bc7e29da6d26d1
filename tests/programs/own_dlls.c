// Bound to the detector and, at load time, to own_dll_start.dll; loads own_dll_later.dll with
// LoadLibrary. Each DLL leaks a block in its DllMain and one in OwnDllLeak.
#include <stdio.h>
#include <string.h>
#include <windows.h>

__declspec(dllimport) void* OwnDllLeak(void);

typedef void* (*LeakFn)(void);

int main(void)
{
    OwnDllLeak();
    HMODULE hLater = LoadLibraryW(L"own_dll_later.dll");
    LeakFn pLeak = NULL;
    if (hLater != NULL) {
        FARPROC pProc = GetProcAddress(hLater, "OwnDllLeak");
        memcpy(&pLeak, &pProc, sizeof(pLeak)); /* ISO C converts no FARPROC to another function type */
    }
    if (pLeak == NULL) {
        fprintf(stderr, "own_dlls: cannot load own_dll_later.dll (error %lu)\n", GetLastError());
        return 1;
    }
    pLeak();
    printf("both DLLs leaked\n");
    return 0;
}
