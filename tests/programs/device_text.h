// What the fixture programs share: the debug-logger device's name and text code, our own copies as
// in the stand-in, and a text sent the way a logging library sends one (UTF-16, no terminator).
#pragma once

#include <windows.h>

#include <wchar.h>

static HANDLE OpenDeviceText(void)
{
    return CreateFileW(L"\\\\.\\Global\\ProcmonDebugLogger", GENERIC_READ | GENERIC_WRITE,
                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                       FILE_ATTRIBUTE_NORMAL, NULL);
}

static BOOL SendDeviceBytes(HANDLE hDevice, const void* pBytes, DWORD dwBytes)
{
    DWORD dwReturned = 0;
    // The input is only read; the prototype takes it as LPVOID.
    return DeviceIoControl(hDevice, 0x95358204u, (LPVOID)(UINT_PTR)pBytes, dwBytes, NULL, 0, &dwReturned, NULL);
}

static BOOL SendDeviceText(HANDLE hDevice, const wchar_t* pszText)
{
    return SendDeviceBytes(hDevice, pszText, (DWORD)wcslen(pszText) * (DWORD)sizeof(wchar_t));
}
