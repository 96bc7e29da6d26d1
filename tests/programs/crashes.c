// Sends one text, says so, and then writes to a page it may not touch: an access violation
// (0xC0000005) that nothing handles.
#include <stdio.h>

#include "device_text.h"

int main(void)
{
    HANDLE hDevice = OpenDeviceText();
    SendDeviceText(hDevice, L"before the crash");
    printf("crashing now\n");
    fflush(stdout);
    // A page of its own with no access, since Wine maps the lowest addresses of a 32-bit process.
    int* volatile pPage = (int*)VirtualAlloc(NULL, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_NOACCESS);
    *pPage = 1;
    VirtualFree((void*)pPage, 0, MEM_RELEASE);
    SendDeviceText(hDevice, L"never sent");
    return 0;
}
