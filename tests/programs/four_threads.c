// Texts sent to the device from four threads on one shared handle, one of them also through a handle
// of its own; a request that is no UTF-16 text (three bytes); a file on d: written and closed; console
// lines; and a child process (this program again, with "child") that sends a text of its own.
#include <stdio.h>

#include "device_text.h"

#define THREADS 4
#define TEXTS_PER_THREAD 3

static HANDLE g_hDevice;

static DWORD WINAPI Sender(void* pIndex)
{
    int nThread = (int)(INT_PTR)pIndex;
    wchar_t szText[64];
    for (int i = 1; i <= TEXTS_PER_THREAD; ++i) {
        _snwprintf(szText, 63, L"thread %d text %d", nThread, i);
        szText[63] = L'\0';
        SendDeviceText(g_hDevice, szText);
    }
    if (nThread == THREADS) {
        HANDLE hOwn = OpenDeviceText();
        SendDeviceText(hOwn, L"thread 4 on its own handle");
        CloseHandle(hOwn);
    }
    return 0;
}

static int Child(void)
{
    HANDLE hDevice = OpenDeviceText();
    SendDeviceText(hDevice, L"from the child");
    CloseHandle(hDevice);
    printf("child done\n");
    return 0;
}

int wmain(int argc, wchar_t** argv)
{
    if (argc == 2 && wcscmp(argv[1], L"child") == 0)
        return Child();
    g_hDevice = OpenDeviceText();
    printf("four threads\n");
    fflush(stdout);
    HANDLE hThreads[THREADS];
    for (int i = 0; i < THREADS; ++i)
        hThreads[i] = CreateThread(NULL, 0, Sender, (void*)(INT_PTR)(i + 1), 0, NULL);
    WaitForMultipleObjects(THREADS, hThreads, TRUE, INFINITE);
    const unsigned char bytes[3] = {0x01, 0xff, 0x7f};
    SendDeviceBytes(g_hDevice, bytes, sizeof(bytes));

    HANDLE hFile = CreateFileW(L"d:\\four_threads.txt", GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    DWORD dwWritten = 0;
    WriteFile(hFile, "done\r\n", 6, &dwWritten, NULL);
    CloseHandle(hFile);

    wchar_t szSelf[MAX_PATH];
    GetModuleFileNameW(NULL, szSelf, MAX_PATH);
    wchar_t szCommand[MAX_PATH + 16];
    _snwprintf(szCommand, MAX_PATH + 15, L"\"%ls\" child", szSelf);
    szCommand[MAX_PATH + 15] = L'\0';
    STARTUPINFOW startup;
    ZeroMemory(&startup, sizeof(startup));
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION child;
    if (CreateProcessW(szSelf, szCommand, NULL, NULL, TRUE, 0, NULL, NULL, &startup, &child)) {
        WaitForSingleObject(child.hProcess, INFINITE);
        CloseHandle(child.hThread);
        CloseHandle(child.hProcess);
    }
    CloseHandle(g_hDevice);
    printf("all sent\n");
    return 0;
}
