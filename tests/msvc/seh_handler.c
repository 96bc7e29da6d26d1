/* Raises a structured exception inside __try: the handler must run (prints "handled", exits with 3).
 * On x86 the compiler registers the frame's handler through fs:[0], and Windows calls it only when
 * the image's SafeSEH table (the load configuration's) lists it. The exception comes from a call:
 * clang catches, as Visual C++ does with /EHsc, exceptions raised by calls inside __try. */
#include <windows.h>

#include <stdio.h>

enum { kHandledExit = 3 };

static const DWORD kFixtureException = 0xE0535348; /* a customer code ("SEH") */

int main(void)
{
    __try {
        RaiseException(kFixtureException, 0, 0, NULL);
        puts("not handled");
    } __except (GetExceptionCode() == kFixtureException ? EXCEPTION_EXECUTE_HANDLER : EXCEPTION_CONTINUE_SEARCH) {
        puts("handled");
        fflush(stdout);
        return kHandledExit;
    }
    return 0;
}
