#include <windows.h>

#include <stdio.h>

#include "log_device.h"
#include "scope_log.h"

// Each demonstration function writes its own name between its markers, so that the trace shows the
// write inside the function's scope. They stay functions of their own (never inlined into main), so
// that a stack captured at a marker shows them as frames.

__declspec(noinline) int Func1(HANDLE file)
{
    ScopeLog __my_log__(L"Func1");
    DWORD dwWritten = 0;
    WriteFile(file, "Func1", 5, &dwWritten, NULL);
    return 0;
}

__declspec(noinline) int Func2(HANDLE file)
{
    ScopeLog __my_log__(L"Func2");
    DWORD dwWritten = 0;
    WriteFile(file, "Func2", 5, &dwWritten, NULL);
    return 0;
}

__declspec(noinline) int Func3(HANDLE file)
{
    ScopeLog __my_log__(L"Func3");
    DWORD dwWritten = 0;
    WriteFile(file, "Func3", 5, &dwWritten, NULL);
    return 0;
}

int main()
{
    ScopeLog __my_log__(L"main");
    printf("%s\n", "main");
    // The C runtime holds stdout back until exit when it is a pipe or a file; flushed here, the line
    // keeps its place among the markers in the monitor's trace. Unbuffered, it would go out in two
    // writes, the text and then the line end.
    fflush(stdout);

    // Opened only if it exists; the writes simply fail when it does not.
    HANDLE hOutFile = CreateFileW(L"d:\\out_.txt", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                                  OPEN_EXISTING, 0, NULL);
    SendLogText(L"Acesta e logul meu 1");

    Func1(hOutFile);
    Func2(hOutFile);
    Func3(hOutFile);

    // Not for a failed open: under a debugger, closing INVALID_HANDLE_VALUE raises an exception.
    if (hOutFile != INVALID_HANDLE_VALUE)
        CloseHandle(hOutFile);
    SendLogText(L"Acesta e logul meu 2");
    return 0;
}
