#pragma once

#include <windows.h>

// The process's one connection to the monitor's debug-logger device. It is opened by the static
// object logDevice before main runs and closed by that object at exit.
extern HANDLE hLogDevice;

class LogDevice {
public:
    LogDevice();
    ~LogDevice();

    int Open();
    int Close();
};

// Sends one NUL-terminated wide text as one device request; does nothing when the open failed.
int SendLogText(const wchar_t* text);
