#include "log_device.h"

#include <stdio.h>
#include <wchar.h>

namespace {

const wchar_t kLogDevicePath[] = L"\\\\.\\Global\\ProcmonDebugLogger";

// Device type 0x9535, function 0x81, METHOD_BUFFERED, FILE_WRITE_ACCESS.
const DWORD kLogTextIoctl = 0x95358204;

} // namespace

static_assert(sizeof(wchar_t) == 2, "the device takes UTF-16LE code units");

HANDLE hLogDevice = INVALID_HANDLE_VALUE;

// Constructed during static initialisation, so the handle is ready before main; its destructor runs
// among the exit handlers, after main's last marker.
LogDevice logDevice;

LogDevice::LogDevice()
{
    Open();
}

LogDevice::~LogDevice()
{
    Close();
}

int LogDevice::Open()
{
    hLogDevice = CreateFileW(kLogDevicePath, GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hLogDevice == INVALID_HANDLE_VALUE) {
        printf("Error opening proc mon log.\n");
        // Flushed at once, as the line in main is: see there.
        fflush(stdout);
        return -1;
    }
    return 0;
}

int LogDevice::Close()
{
    // A failed open leaves nothing to close, and under a debugger CloseHandle raises an exception for
    // INVALID_HANDLE_VALUE (the process's pseudo-handle).
    if (hLogDevice != INVALID_HANDLE_VALUE)
        CloseHandle(hLogDevice);
    return 0;
}

int SendLogText(const wchar_t* text)
{
    if (hLogDevice == INVALID_HANDLE_VALUE)
        return 0;

    DWORD dwOut = 0;
    const size_t nInBytes = wcslen(text) * sizeof(wchar_t);
    DWORD dwInBytes = static_cast<DWORD>(nInBytes);
    // METHOD_BUFFERED only reads the input, so the const_cast never leads to a write.
    DeviceIoControl(hLogDevice, kLogTextIoctl, const_cast<wchar_t*>(text), dwInBytes, NULL, 0, &dwOut,
                    NULL);
    return 0;
}
