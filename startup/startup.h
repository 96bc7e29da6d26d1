/* What the start-up's parts share: the UCRT's start-up interface, as Microsoft documents it (the
 * MinGW-w64 headers do not declare all of it), and what image_start.c defines. The functions are
 * declared dllimport, as ucrt.lib's users see them: a call goes through the import table at once, with
 * no jump thunk of the linker's in between. */
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef void(__cdecl* Initializer)(void);

/* The names below are the UCRT's and the compiler's, reserved for the implementation, which this is.
 * NOLINTBEGIN(bugprone-reserved-identifier) */

/* api-ms-win-crt-runtime */
__declspec(dllimport) void __cdecl _set_app_type(int appType);
__declspec(dllimport) int __cdecl _configure_narrow_argv(int mode);
__declspec(dllimport) int __cdecl _configure_wide_argv(int mode);
__declspec(dllimport) int __cdecl _initialize_narrow_environment(void);
__declspec(dllimport) int __cdecl _initialize_wide_environment(void);
__declspec(dllimport) char** __cdecl _get_initial_narrow_environment(void);
__declspec(dllimport) wchar_t** __cdecl _get_initial_wide_environment(void);
__declspec(dllimport) char* __cdecl _get_narrow_winmain_command_line(void);
__declspec(dllimport) int* __cdecl __p___argc(void);
__declspec(dllimport) char*** __cdecl __p___argv(void);
__declspec(dllimport) wchar_t*** __cdecl __p___wargv(void);
__declspec(dllimport) void __cdecl _initterm(Initializer* pFirst, Initializer* pLast);
__declspec(dllimport) int __cdecl _crt_atexit(Initializer function);
__declspec(dllimport) __declspec(noreturn) void __cdecl exit(int status);
__declspec(dllimport) __declspec(noreturn) void __cdecl _exit(int status);

/* A module's own table of functions to run at its end (a DLL's atexit). */
typedef struct {
    Initializer* first;
    Initializer* last;
    Initializer* end;
} OnExitTable; /* _onexit_table_t */
__declspec(dllimport) int __cdecl _initialize_onexit_table(OnExitTable* pTable);
__declspec(dllimport) int __cdecl _register_onexit_function(OnExitTable* pTable, Initializer function);
__declspec(dllimport) int __cdecl _execute_onexit_table(OnExitTable* pTable);

/* image_start.c: the C++ initialisers' bounds, and the cookie, made before any code keeps one. */
extern Initializer __xc_a[];
extern Initializer __xc_z[];
void __cdecl __security_init_cookie(void);

/* NOLINTEND(bugprone-reserved-identifier) */
