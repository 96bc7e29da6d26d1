// A parent and the child it starts (itself, with the argument "child"), both bound to the detector:
// each keeps a block of a size of its own and writes a line of its own, and the child exits with 7.
// The lines go out in one write each, whatever a C runtime's buffering of its streams (the UCRT's
// stderr writes a character at a time).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

#define PARENT_BYTES 1111
#define CHILD_BYTES 2222

static void* volatile g_pKept;

static void WriteLine(DWORD dwStream, const char* pszLine)
{
    DWORD dwWritten = 0;
    WriteFile(GetStdHandle(dwStream), pszLine, (DWORD)strlen(pszLine), &dwWritten, NULL);
}

int main(int argc, char** argv)
{
    if (argc == 2 && strcmp(argv[1], "child") == 0) {
        g_pKept = malloc(CHILD_BYTES);
        WriteLine(STD_ERROR_HANDLE, "the child's line on stderr\r\n");
        return 7;
    }
    g_pKept = malloc(PARENT_BYTES);
    WriteLine(STD_OUTPUT_HANDLE, "the parent's line\r\n");
    wchar_t szSelf[MAX_PATH] = {0};
    GetModuleFileNameW(NULL, szSelf, MAX_PATH);
    wchar_t szCommand[MAX_PATH + 16];
    _snwprintf(szCommand, MAX_PATH + 15, L"\"%ls\" child", szSelf);
    szCommand[MAX_PATH + 15] = L'\0';
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child;
    DWORD dwCode = 0;
    if (CreateProcessW(szSelf, szCommand, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &child)) {
        WaitForSingleObject(child.hProcess, INFINITE);
        GetExitCodeProcess(child.hProcess, &dwCode);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    WriteLine(STD_OUTPUT_HANDLE, dwCode == 7 ? "the child exited with 7\r\n" : "the child exited otherwise\r\n");
    return 0;
}
