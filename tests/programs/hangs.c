// Sends one text, says so, and then waits for ever, so that only a time-out ends it.
#include <stdio.h>

#include "device_text.h"

int main(void)
{
    HANDLE hDevice = OpenDeviceText();
    SendDeviceText(hDevice, L"waiting for ever");
    printf("waiting\n");
    fflush(stdout);
    Sleep(INFINITE);
    return 0;
}
