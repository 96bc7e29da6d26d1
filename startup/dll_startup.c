/* The entry point that vcruntime gives a DLL (_DllMainCRTStartup), for the clang-cl builds' DLLs. On
 * attach it makes the /GS cookie (image_start.c), runs the DLL's C++ static constructors and then its
 * DllMain; on detach DllMain first, then the functions the DLL gave atexit (its static destructors),
 * from a table of the DLL's own: the process's table runs at exit, after a DLL unloaded with
 * FreeLibrary is gone. A DllMain that fails the attach gets its detach call, as documented. A DLL
 * that defines no DllMain gets dll_main.c's, which accepts every call. */

#include "startup.h"

int __stdcall DllMain(void* hModule, unsigned long reason, void* pReserved);

enum {
    kProcessDetach = 0, /* DLL_PROCESS_DETACH */
    kProcessAttach = 1, /* DLL_PROCESS_ATTACH */
};

static OnExitTable g_atExit;

/* The compiler registers each static object's destructor here. */
int __cdecl atexit(Initializer function)
{
    return _register_onexit_function(&g_atExit, function);
}

__attribute__((no_stack_protector)) int __stdcall _DllMainCRTStartup(void* hModule, unsigned long reason, /* NOLINT(bugprone-reserved-identifier) */
                                                                     void* pReserved)
{
    if (reason == kProcessAttach) {
        __security_init_cookie();
        if (_initialize_onexit_table(&g_atExit) != 0)
            return 0;
        _initterm(__xc_a, __xc_z);
        if (!DllMain(hModule, reason, pReserved)) {
            DllMain(hModule, kProcessDetach, pReserved);
            _execute_onexit_table(&g_atExit);
            return 0;
        }
        return 1;
    }
    const int bResult = DllMain(hModule, reason, pReserved);
    if (reason == kProcessDetach)
        _execute_onexit_table(&g_atExit);
    return bResult;
}
