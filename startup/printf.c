/* printf for the programs linked on the Universal CRT alone. The UCRT exports none: Microsoft's headers
 * compile it into the caller from __stdio_common_vfprintf, and MinGW-w64's libucrt.a has it as code of
 * its own, which the import libraries of the clang-cl builds leave out (cmake/short-import-libs.cmake).
 * A member of the start-up's library, taken only by a program that calls it. Written from Microsoft's
 * documented options, with Visual C++'s default: a wide %s in a wide format (legacy_stdio.c). */
#include <stdarg.h>
#include <stddef.h>

#define PRINTF_LEGACY_WIDE_SPECIFIERS 0x0004ULL
#define STDOUT_INDEX 1

/* The runtime's names, which are reserved ones.
 * NOLINTBEGIN(bugprone-reserved-identifier) */
typedef struct _iobuf FILE;
__declspec(dllimport) FILE* __cdecl __acrt_iob_func(unsigned index);
__declspec(dllimport) int __cdecl __stdio_common_vfprintf(unsigned long long options, FILE* stream, const char* format,
                                                          void* locale, va_list args);

int __cdecl printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int nWritten = __stdio_common_vfprintf(PRINTF_LEGACY_WIDE_SPECIFIERS, __acrt_iob_func(STDOUT_INDEX), format, NULL,
                                           args);
    va_end(args);
    return nWritten;
}
/* NOLINTEND(bugprone-reserved-identifier) */
