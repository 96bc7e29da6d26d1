/* The console start-up that Visual C++'s vcruntime gives an exe (mainCRTStartup), for the builds that
 * link clang-cl's objects on the Universal CRT with lld-link, where no vcruntime exists; it ships in
 * both programs, and keeps to what they need. It does what Microsoft documents of the CRT's
 * initialisation: the C++ static constructors in .CRT$XC*, then main's arguments and environment from
 * the UCRT, exit(main(...)), and atexit through the UCRT's _crt_atexit, which is how static
 * destructors run after main.
 *
 * Left out, since the programs built on it need none of them: the /GS security cookie (they build
 * with /GS-), the structured-exception filter around main (an unhandled exception ends the process
 * the system's way), TLS callbacks and thread_local initialisation, the C initialisers (.CRT$XI*,
 * which no C code of theirs has) and the pre-terminators (.CRT$XP*, .CRT$XT*), _fltused (they use no
 * floating point), wide entry points, and the Debug CRT's checks. */

#include <stdlib.h>

typedef void(__cdecl* Initializer)(void);

/* The names below are the UCRT's and the compiler's, reserved for the implementation, which this is.
 * NOLINTBEGIN(bugprone-reserved-identifier) */

/* The UCRT's start-up interface (api-ms-win-crt-runtime), as documented; the MinGW-w64 headers do not
 * declare all of it. */
void __cdecl _set_app_type(int appType);
int __cdecl _configure_narrow_argv(int mode);
int __cdecl _initialize_narrow_environment(void);
char** __cdecl _get_initial_narrow_environment(void);
int* __cdecl __p___argc(void);
char*** __cdecl __p___argv(void);
void __cdecl _initterm(Initializer* pFirst, Initializer* pLast);
int __cdecl _crt_atexit(Initializer function);

int __cdecl main(int argc, char** argv, char** envp);

enum {
    kConsoleApp = 1,        /* _crt_console_app */
    kArgvUnexpanded = 1,    /* _crt_argv_unexpanded_arguments: no wildcard expansion, as by default */
    kFailedStartExit = 255, /* what a failed start-up returns */
};

/* The linker sorts the .CRT$ parts by the text after '$' and merges them, so the compiler's
 * entries (.CRT$XCU and the like) fall between these bounds. Null entries are skipped. */
#pragma section(".CRT$XCA", long, read)
#pragma section(".CRT$XCZ", long, read)
__declspec(allocate(".CRT$XCA")) Initializer __xc_a[] = {0};
__declspec(allocate(".CRT$XCZ")) Initializer __xc_z[] = {0};
/* NOLINTEND(bugprone-reserved-identifier) */

/* The compiler registers each static object's destructor here. */
int __cdecl atexit(Initializer function)
{
    return _crt_atexit(function);
}

void __cdecl mainCRTStartup(void)
{
    _set_app_type(kConsoleApp);
    if (_configure_narrow_argv(kArgvUnexpanded) != 0 || _initialize_narrow_environment() != 0)
        _exit(kFailedStartExit);
    _initterm(__xc_a, __xc_z);
    exit(main(*__p___argc(), *__p___argv(), _get_initial_narrow_environment()));
}
