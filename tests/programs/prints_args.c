// Prints its arguments as it got them, each as the hex of its UTF-16 units (so that no console code
// page stands between), sends each to the device as a text, and exits with 40 plus their count.
#include <stdio.h>

#include "device_text.h"

int wmain(int argc, wchar_t** argv)
{
    HANDLE hDevice = OpenDeviceText();
    printf("argc=%d\n", argc - 1);
    for (int i = 1; i < argc; ++i) {
        printf("arg%d=", i);
        for (const wchar_t* p = argv[i]; *p; ++p)
            printf("%04x", (unsigned)*p);
        printf("\n");
        SendDeviceText(hDevice, argv[i]);
    }
    CloseHandle(hDevice);
    return 40 + argc - 1;
}
