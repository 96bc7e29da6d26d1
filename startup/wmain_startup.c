/* The entry point of a console program whose main is wmain (/entry:wmainCRTStartup): as
 * mainCRTStartup (startup.c), with the wide arguments and environment. */

#include "startup.h"

int __cdecl wmain(int argc, wchar_t** argv, wchar_t** envp);

enum {
    kConsoleApp = 1,        /* _crt_console_app */
    kArgvUnexpanded = 1,    /* _crt_argv_unexpanded_arguments */
    kFailedStartExit = 255, /* what a failed start-up returns */
};

__attribute__((no_stack_protector)) void __cdecl wmainCRTStartup(void)
{
    __security_init_cookie();
    _set_app_type(kConsoleApp);
    if (_configure_wide_argv(kArgvUnexpanded) != 0 || _initialize_wide_environment() != 0)
        _exit(kFailedStartExit);
    _initterm(__xc_a, __xc_z);
    exit(wmain(*__p___argc(), *__p___wargv(), _get_initial_wide_environment()));
}
