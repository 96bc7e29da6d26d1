// A program of the Windows subsystem: no console of its own. It sends one text and exits with 3.
#include "device_text.h"

int WINAPI WinMain(HINSTANCE hInstance, HINSTANCE hPrevInstance, LPSTR lpCmdLine, int nShowCmd)
{
    (void)hInstance;
    (void)hPrevInstance;
    (void)lpCmdLine;
    (void)nShowCmd;
    HANDLE hDevice = OpenDeviceText();
    SendDeviceText(hDevice, L"from a window program");
    CloseHandle(hDevice);
    return 3;
}
