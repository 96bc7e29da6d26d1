/* The entry point of a window program (/subsystem:windows /entry:WinMainCRTStartup): as
 * mainCRTStartup (startup.c), with the GUI application type, and WinMain given the image's base as its
 * instance, the command line after the program's name, and SW_SHOWDEFAULT, which leaves the window's
 * first state to what the starting process asked (its STARTUPINFO). */

#include "startup.h"

int __stdcall WinMain(void* hInstance, void* hPrevInstance, char* pszCmdLine, int nShowCmd);
extern char __ImageBase; /* NOLINT(bugprone-reserved-identifier): the linker's name for the image's base */

enum {
    kGuiApp = 2,            /* _crt_gui_app */
    kArgvUnexpanded = 1,    /* _crt_argv_unexpanded_arguments */
    kFailedStartExit = 255, /* what a failed start-up returns */
    kShowDefault = 10,      /* SW_SHOWDEFAULT */
};

__attribute__((no_stack_protector)) void __cdecl WinMainCRTStartup(void)
{
    __security_init_cookie();
    _set_app_type(kGuiApp);
    if (_configure_narrow_argv(kArgvUnexpanded) != 0 || _initialize_narrow_environment() != 0)
        _exit(kFailedStartExit);
    _initterm(__xc_a, __xc_z);
    exit(WinMain(&__ImageBase, NULL, _get_narrow_winmain_command_line(), kShowDefault));
}
