// Bound to the detector and, at load time, to own_dll_start.dll; loads own_dll_later.dll with
// LoadLibrary. Each DLL leaks a block in its DllMain and one in OwnDllLeak.
#include <stdio.h>
#include <windows.h>

__declspec(dllimport) void* OwnDllLeak(void);

typedef void* (*LeakFn)(void);

int main(void)
{
    OwnDllLeak();
    HMODULE hLater = LoadLibraryW(L"own_dll_later.dll");
    // Through void (*)(void): a conversion between function types that says it is meant.
    LeakFn pLeak = hLater == NULL ? NULL : (LeakFn)(void (*)(void))GetProcAddress(hLater, "OwnDllLeak");
    if (pLeak == NULL) {
        fprintf(stderr, "own_dlls: cannot load own_dll_later.dll (error %lu)\n", GetLastError());
        // cppcheck-suppress resourceLeak ; the process ends
        return 1;
    }
    pLeak();
    printf("both DLLs leaked\n");
    // Kept loaded to the end, so that the report finds its module and names its frames.
    // cppcheck-suppress resourceLeak
    return 0;
}
