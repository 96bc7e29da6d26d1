// Ends the way its argument says, after one text and one line: "exit N" returns N from main,
// "exitprocess N" calls ExitProcess(N) (N in hex when it starts with 0x), "access", "overflow",
// "fastfail" and "abort" end by the fault of that name, "hang" waits for the time-out, "loadmissing"
// asks for a DLL that is nowhere, and exits with 0; "ntterminate" ends as a process killed from outside.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device_text.h"

// Far deeper than any thread's stack goes: read at run time, so that no compiler sees an end.
static volatile unsigned long g_nDepth = 0xffffffffu;

// Each call takes a new frame; the sum keeps the compiler from turning the recursion into a loop.
static int Recurse(volatile char* pBelow)
{
    volatile char buffer[64] = {0};
    buffer[0] = (char)(pBelow != NULL ? pBelow[0] : 1);
    if (--g_nDepth == 0)
        return buffer[0];
    return Recurse(buffer) + buffer[1];
}

int main(int argc, char** argv)
{
    HANDLE hDevice = OpenDeviceText();
    const char* pszHow = argc > 1 ? argv[1] : "exit";
    const unsigned long nCode = argc > 2 ? strtoul(argv[2], NULL, 0) : 0;
    SendDeviceText(hDevice, L"ending");
    printf("ending by %s\n", pszHow);
    fflush(stdout);
    if (strcmp(pszHow, "exitprocess") == 0)
        ExitProcess((UINT)nCode);
    if (strcmp(pszHow, "access") == 0) {
        int* volatile pPage = (int*)VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
        *pPage = 1;
        VirtualFree((void*)pPage, 0, MEM_RELEASE);
    }
    if (strcmp(pszHow, "overflow") == 0)
        return Recurse(NULL);
    if (strcmp(pszHow, "fastfail") == 0) {
#if defined(_MSC_VER)
        __fastfail(2);
#else
        // What __fastfail(2) compiles to: the cookie check's failure code in ECX.
        __asm__ volatile("movl $2, %%ecx\n\tint $0x29" ::: "ecx");
#endif
    }
    if (strcmp(pszHow, "abort") == 0)
        abort();
    if (strcmp(pszHow, "loadmissing") == 0) {
        HMODULE hMissing = LoadLibraryA("missing_at_run_time.dll");
        if (hMissing != NULL) {
            FreeLibrary(hMissing);
            return 1;
        }
    }
    // As a process killed from outside ends: without ExitProcess or TerminateProcess.
    if (strcmp(pszHow, "ntterminate") == 0) {
        typedef LONG(NTAPI * TerminateFn)(HANDLE, LONG);
        TerminateFn pTerminate = (TerminateFn)(void (*)(void))GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtTerminateProcess");
        if (pTerminate != NULL)
            pTerminate(GetCurrentProcess(), 0);
    }
    if (strcmp(pszHow, "hang") == 0)
        Sleep(INFINITE);
    return (int)nCode;
}
