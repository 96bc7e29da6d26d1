/* printf and its narrow kin (fprintf, sprintf, snprintf and their v-forms) for the programs linked on
 * the Universal CRT alone. The UCRT exports none of them: Microsoft's headers compile each into the
 * caller from __stdio_common_vfprintf or __stdio_common_vsprintf, and MinGW-w64's libucrt.a has them as
 * code of its own, which the import libraries of the clang-cl builds leave out
 * (cmake/short-import-libs.cmake). A member of the start-up's library, taken only by a program that
 * calls one. Written from Microsoft's documented options, with Visual C++'s defaults: a wide %s in a
 * wide format (legacy_stdio.c), and snprintf's C99 behaviour (the count is the buffer's size, the
 * result the whole text's length). */
#include <stdarg.h>
#include <stddef.h>

#define PRINTF_LEGACY_WIDE_SPECIFIERS 0x0004ULL
#define PRINTF_STANDARD_SNPRINTF_BEHAVIOR 0x0002ULL
#define STDOUT_INDEX 1

/* The runtime's names, which are reserved ones.
 * NOLINTBEGIN(bugprone-reserved-identifier) */
typedef struct _iobuf FILE;
__declspec(dllimport) FILE* __cdecl __acrt_iob_func(unsigned index);
__declspec(dllimport) int __cdecl __stdio_common_vfprintf(unsigned long long options, FILE* stream, const char* format,
                                                          void* locale, va_list args);
__declspec(dllimport) int __cdecl __stdio_common_vsprintf(unsigned long long options, char* buffer, size_t count,
                                                          const char* format, void* locale, va_list args);

static int FormatCounted(char* buffer, size_t count, const char* format, va_list args)
{
    return __stdio_common_vsprintf(PRINTF_LEGACY_WIDE_SPECIFIERS | PRINTF_STANDARD_SNPRINTF_BEHAVIOR, buffer, count,
                                   format, NULL, args);
}

/* No count: the buffer is taken to be large enough, as sprintf documents. */
static int FormatUncounted(char* buffer, const char* format, va_list args)
{
    return __stdio_common_vsprintf(PRINTF_LEGACY_WIDE_SPECIFIERS, buffer, (size_t)-1, format, NULL, args);
}

int __cdecl vfprintf(FILE* stream, const char* format, va_list args)
{
    return __stdio_common_vfprintf(PRINTF_LEGACY_WIDE_SPECIFIERS, stream, format, NULL, args);
}

int __cdecl vprintf(const char* format, va_list args)
{
    return vfprintf(__acrt_iob_func(STDOUT_INDEX), format, args);
}

int __cdecl vsnprintf(char* buffer, size_t count, const char* format, va_list args)
{
    return FormatCounted(buffer, count, format, args);
}

int __cdecl vsprintf(char* buffer, const char* format, va_list args)
{
    return FormatUncounted(buffer, format, args);
}

int __cdecl printf(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int nWritten = vprintf(format, args);
    va_end(args);
    return nWritten;
}

int __cdecl fprintf(FILE* stream, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int nWritten = vfprintf(stream, format, args);
    va_end(args);
    return nWritten;
}

int __cdecl snprintf(char* buffer, size_t count, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int nWritten = FormatCounted(buffer, count, format, args);
    va_end(args);
    return nWritten;
}

int __cdecl sprintf(char* buffer, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int nWritten = FormatUncounted(buffer, format, args);
    va_end(args);
    return nWritten;
}
/* NOLINTEND(bugprone-reserved-identifier) */
