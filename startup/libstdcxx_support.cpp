// What a clang-cl program that uses MinGW-w64's libstdc++ headers header-only (std::vector,
// std::string; see libstdcxx_headers in CMakeLists.txt) needs from the library those headers belong
// to, which has no build in the MSVC ABI: the instantiations of std::string and std::wstring that the
// headers declare extern (they would come from the library), the functions that throw the library's
// exceptions, and MinGW-w64's ISO printf, which those headers ask for in C++ whatever the command
// line says. Written by us from the C++ standard's and the UCRT's documented behaviour.
//
// The programs are built without exceptions (/EHs-c-): where the library would throw, the process
// ends instead, as a Visual C++ release build ends at an exception that nothing catches (terminate,
// then abort's fast fail, STATUS_STACK_BUFFER_OVERRUN), after one line on stderr that names the
// exception; std::bad_alloc ends with STATUS_NO_MEMORY, as a failed operator new does
// (new_delete.cpp).

#include <stdarg.h>
#include <stdio.h>
#include <string>

// The library's and the runtime's names, reserved for the implementation, which this is.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl58-cpp)

template class std::allocator<char>;
template class std::allocator<wchar_t>;
template class std::__cxx11::basic_string<char>;
template class std::__cxx11::basic_string<wchar_t>;

// <stdio.h> declares the UCRT's __stdio_common_vfprintf and __stdio_common_vsprintf.
extern "C" {
__declspec(dllimport) __declspec(noreturn) void __stdcall RaiseException(unsigned long code, unsigned long flags,
                                                                         unsigned long count, const void* pArgs);
void __fastfail(unsigned int code);
}

namespace {

const unsigned long kStatusNoMemory = 0xC0000017UL; // STATUS_NO_MEMORY
const unsigned long kNonContinuable = 0x1UL;        // EXCEPTION_NONCONTINUABLE
const unsigned int kFastFailFatalAppExit = 7;       // FAST_FAIL_FATAL_APP_EXIT, what abort ends with
// The UCRT's snprintf behaviour: the count is the buffer's size, the result the whole text's length.
const unsigned long long kStandardSnprintf = 0x0002ULL; // _CRT_INTERNAL_PRINTF_STANDARD_SNPRINTF_BEHAVIOR

[[noreturn]] void EndWith(const char* pszException, const char* pszWhat)
{
    fputs(pszException, stderr);
    fputs(": ", stderr);
    fputs(pszWhat, stderr);
    fputs(" (not caught: the program is built without exceptions)\n", stderr);
    fflush(stderr);
    __fastfail(kFastFailFatalAppExit);
    for (;;) {
    }
}

} // namespace

namespace std {

void __throw_bad_alloc()
{
    RaiseException(kStatusNoMemory, kNonContinuable, 0, nullptr);
}

void __throw_bad_array_new_length()
{
    EndWith("std::bad_array_new_length", "an array of a negative or too large size");
}

void __throw_length_error(const char* pszWhat)
{
    EndWith("std::length_error", pszWhat);
}

void __throw_logic_error(const char* pszWhat)
{
    EndWith("std::logic_error", pszWhat);
}

void __throw_out_of_range(const char* pszWhat)
{
    EndWith("std::out_of_range", pszWhat);
}

// The format is the library's own, with %zu and %s only; the first words say enough. Variadic, as the
// headers declare it.
void __throw_out_of_range_fmt(const char* pszFormat, ...) // NOLINT(cert-dcl50-cpp)
{
    EndWith("std::out_of_range", pszFormat);
}

void __throw_invalid_argument(const char* pszWhat)
{
    EndWith("std::invalid_argument", pszWhat);
}

} // namespace std

// MinGW-w64's ISO printf family, which its <stdio.h> calls from the inline printf, fprintf and
// snprintf when libstdc++'s headers are in: the UCRT's narrow printf follows ISO C already.
extern "C" int __cdecl __mingw_vfprintf(FILE* stream, const char* format, va_list args)
{
    return __stdio_common_vfprintf(0, stream, format, nullptr, args);
}

// The parameters have the header's names, which its declaration gives them.
extern "C" int __cdecl __mingw_vsnprintf(char* _DstBuf, size_t _MaxCount, const char* _Format, va_list _ArgList)
{
    return __stdio_common_vsprintf(kStandardSnprintf, _DstBuf, _MaxCount, _Format, nullptr, _ArgList);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl58-cpp)
