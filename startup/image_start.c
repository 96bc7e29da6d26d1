/* What every image of the clang-cl builds needs from vcruntime, program or DLL (startup.c and
 * dll_startup.c start them): the /GS security cookie, made before any code that keeps one, and its
 * check; the bounds of the C++ initialiser table; and the image's load configuration, which tells the
 * loader where the cookie is and, on x86, which exception handlers the image may register (SafeSEH). */

#include "startup.h"

/* The names below are the UCRT's and the compiler's, reserved for the implementation, which this is.
 * NOLINTBEGIN(bugprone-reserved-identifier) */

/* What the cookie is made from, read without a call and so without an import (each import costs its
 * name, its lookup and its address slots in the image): the process and thread ids from the thread's
 * TEB (its CLIENT_ID, after the NT_TIB and one pointer: FS:[0x20]/[0x24] on x86, GS:[0x40]/[0x48]
 * on x64), the system time from KUSER_SHARED_DATA, which Windows maps read-only into every process
 * at 0x7FFE0000 (SystemTime, a 100 ns count since 1601, at 0x14), and the time-stamp counter. They
 * are what GetCurrentProcessId, GetCurrentThreadId and GetSystemTimeAsFileTime read, and what
 * QueryPerformanceCounter counts from on current systems; Wine keeps the same three in place.
 * clang-cl's intrinsics, declared here with the types of Microsoft's <intrin.h>, which clashes with
 * the MinGW-w64 headers. */
unsigned long long __rdtsc(void);
#ifdef _WIN64
unsigned long long __readgsqword(unsigned long offset);
#define TEB_PROCESS_ID() ((uintptr_t)__readgsqword(0x40))
#define TEB_THREAD_ID() ((uintptr_t)__readgsqword(0x48))
#else
unsigned long __readfsdword(unsigned long offset);
#define TEB_PROCESS_ID() ((uintptr_t)__readfsdword(0x20))
#define TEB_THREAD_ID() ((uintptr_t)__readfsdword(0x24))
#endif
#define USER_SHARED_SYSTEM_TIME ((const volatile uint32_t*)0x7FFE0014) /* low half, then high half */

/* clang-cl's intrinsic: int 0x29 with the code, which ends the process at once. */
void __fastfail(unsigned int code);

enum {
    kFastFailStackCookieCheckFailure = 2, /* FAST_FAIL_STACK_COOKIE_CHECK_FAILURE */
};

/* The linker sorts the .CRT$ parts by the text after '$' and merges them, so the compiler's
 * entries (.CRT$XCU and the like) fall between these bounds. Null entries are skipped. */
#pragma section(".CRT$XCA", long, read)
#pragma section(".CRT$XCZ", long, read)
__declspec(allocate(".CRT$XCA")) Initializer __xc_a[] = {0};
__declspec(allocate(".CRT$XCZ")) Initializer __xc_z[] = {0};

/* The /GS cookie. The image carries Microsoft's default value, which the loader (Windows 8 and later)
 * replaces with a random one before any code runs, because the load configuration points here;
 * __security_init_cookie makes one where it did not. A function with a stack buffer keeps the cookie
 * (mixed with its frame) beside its return address and calls __security_check_cookie before it
 * returns. */
#ifdef _WIN64
#define DEFAULT_SECURITY_COOKIE 0x00002B992DDFA232ULL
#else
#define DEFAULT_SECURITY_COOKIE 0xBB40E64EUL
#endif
uintptr_t __security_cookie = DEFAULT_SECURITY_COOKIE;

/* Documented behaviour: keep a cookie that the loader has set already; otherwise mix the time, the
 * process and thread ids and a counter, and never leave the default value (nor, on x86, a value with
 * its upper half clear, which a string overrun could forge more easily). A 64-bit cookie keeps its top
 * 16 bits clear, as vcruntime's does. It changes the cookie, so it keeps none in its own frame
 * (clang-cl has no __declspec(safebuffers); this is its attribute). */
__attribute__((no_stack_protector)) __declspec(noinline) void __cdecl __security_init_cookie(void)
{
    if (__security_cookie != DEFAULT_SECURITY_COOKIE)
        return;
    const uint32_t timeLow = USER_SHARED_SYSTEM_TIME[0];
    const uint32_t timeHigh = USER_SHARED_SYSTEM_TIME[1];
    const unsigned long long counter = __rdtsc();
    uintptr_t cookie = TEB_THREAD_ID() ^ TEB_PROCESS_ID() ^ timeLow;
#ifdef _WIN64
    cookie ^= (uintptr_t)timeHigh << 32;
    cookie ^= (counter << 32) ^ counter;
    cookie &= 0x0000FFFFFFFFFFFFULL;
#else
    cookie ^= timeHigh ^ (uint32_t)counter ^ (uint32_t)(counter >> 32);
    if ((cookie & 0xFFFF0000UL) == 0)
        cookie |= (cookie | 0x4711UL) << 16;
#endif
    if (cookie == DEFAULT_SECURITY_COOKIE)
        cookie = DEFAULT_SECURITY_COOKIE + 1;
    __security_cookie = cookie;
}

/* A changed cookie means the stack was overrun: the process ends at once, as Visual C++'s does, with
 * no handler of its own run (Windows reports STATUS_STACK_BUFFER_OVERRUN). On x86 the compiler passes
 * the cookie in ECX (@__security_check_cookie@4). */
void __fastcall __security_check_cookie(uintptr_t cookie)
{
    if (cookie != __security_cookie)
        __fastfail(kFastFailStackCookieCheckFailure);
}

/* The load configuration that the linker points the image's directory at. On x86 the linker makes
 * the table of the image's registered exception handlers (/SAFESEH) and defines its bounds as
 * __safe_se_handler_table and the absolute __safe_se_handler_count; naming them here puts them in the
 * image, where the loader checks every handler an exception reaches against them. The layout is
 * Microsoft's IMAGE_LOAD_CONFIG_DIRECTORY32/64 up to the SEH fields, all that the loader needs of an
 * image without Control Flow Guard; the MinGW-w64 headers' struct grows with their version, so the
 * layout is fixed here. */
typedef struct {
    uint32_t Size;
    uint32_t TimeDateStamp;
    uint16_t MajorVersion;
    uint16_t MinorVersion;
    uint32_t GlobalFlagsClear;
    uint32_t GlobalFlagsSet;
    uint32_t CriticalSectionDefaultTimeout;
    uintptr_t DeCommitFreeBlockThreshold;
    uintptr_t DeCommitTotalFreeThreshold;
    uintptr_t LockPrefixTable;
    uintptr_t MaximumAllocationSize;
    uintptr_t VirtualMemoryThreshold;
#ifdef _WIN64
    uintptr_t ProcessAffinityMask;
    uint32_t ProcessHeapFlags;
#else
    uint32_t ProcessHeapFlags;
    uintptr_t ProcessAffinityMask;
#endif
    uint16_t CSDVersion;
    uint16_t DependentLoadFlags;
    uintptr_t EditList;
    uintptr_t SecurityCookie;
    uintptr_t SEHandlerTable;
    uintptr_t SEHandlerCount;
} LoadConfig;

#ifndef _WIN64
extern void* __safe_se_handler_table[];
extern unsigned char __safe_se_handler_count;
#endif

const LoadConfig _load_config_used = {
    .Size = sizeof(LoadConfig),
    .SecurityCookie = (uintptr_t)&__security_cookie,
#ifndef _WIN64
    .SEHandlerTable = (uintptr_t)__safe_se_handler_table,
    .SEHandlerCount = (uintptr_t)&__safe_se_handler_count,
#endif
};
/* NOLINTEND(bugprone-reserved-identifier) */
