// A DLL of the program's own, found beside it as on Windows; it sends a text from its own code.
#include "device_text.h"

__declspec(dllexport) int HelperAnswer(void);

__declspec(dllexport) int HelperAnswer(void)
{
    HANDLE hDevice = OpenDeviceText();
    SendDeviceText(hDevice, L"from helper_dll.dll");
    CloseHandle(hDevice);
    return 42;
}
