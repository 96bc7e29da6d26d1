/* A program's atexit, which the compiler calls to register each static object's destructor: the
 * UCRT's process-wide table (_crt_atexit), run by exit after main returns. A DLL has its own
 * (dll_startup.c), which a DLL's link takes before this library's. */

#include "startup.h"

int __cdecl atexit(Initializer function)
{
    return _crt_atexit(function);
}
