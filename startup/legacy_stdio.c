/* _snwprintf for the programs linked on the Universal CRT alone. The UCRT exports no such function:
 * Microsoft's headers compile it into the caller from __stdio_common_vswprintf, and so did MinGW-w64's
 * until version 12, which moved it into libucrt.a as an object with DWARF line tables; lld-link then
 * copies those into the image, and tools that read DWARF before the PDB lose the program's lines.
 * Written from Microsoft's documented options. */
#include <stdarg.h>
#include <stddef.h>

/* The UCRT's option bits: stop at the buffer's end without a terminator (returning -1), and give a
 * wide format's %s the wide meaning. */
#define PRINTF_LEGACY_VSPRINTF_NULL_TERMINATION 0x0001ULL
#define PRINTF_LEGACY_WIDE_SPECIFIERS 0x0004ULL

/* The runtime's names, which are reserved ones.
 * NOLINTBEGIN(bugprone-reserved-identifier) */
int __cdecl __stdio_common_vswprintf(unsigned long long options, wchar_t* buffer, size_t count, const wchar_t* format,
                                     void* locale, va_list args);

int __cdecl _snwprintf(wchar_t* buffer, size_t count, const wchar_t* format, ...)
{
    va_list args;
    va_start(args, format);
    int nWritten = __stdio_common_vswprintf(PRINTF_LEGACY_WIDE_SPECIFIERS | PRINTF_LEGACY_VSPRINTF_NULL_TERMINATION,
                                            buffer, count, format, NULL, args);
    va_end(args);
    return nWritten;
}
/* NOLINTEND(bugprone-reserved-identifier) */
