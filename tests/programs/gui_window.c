// A program of the Windows subsystem: no console of its own. It sends one text and exits with 3.
#include "device_text.h"

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevious, LPSTR pszCommandLine, int nShow)
{
    (void)hInstance;
    (void)hPrevious;
    (void)pszCommandLine;
    (void)nShow;
    HANDLE hDevice = OpenDeviceText();
    SendDeviceText(hDevice, L"from a window program");
    CloseHandle(hDevice);
    return 3;
}
