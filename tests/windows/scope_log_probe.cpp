// Drives the channel and the scope log through the cases that the demonstration never reaches, so
// that the stand-in monitor can show what they send. One case per run, named by the first argument:
//   empty        SendLogText(L"")
//   text         SendLogText(L"probe")
//   name252      a scope named with 252 characters
//   name300      a scope named with 300 characters, inside a guarded buffer that shows any write
//                past the object and a marker left without its terminator
//   failed       sends "before", then, with the channel put in its failed state, a text and a
//                scope's markers, then "after" with the channel restored
#include <windows.h>

#include <new>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "log_device.h"
#include "scope_log.h"

namespace {

const size_t kGuardBytes = 1024;
const unsigned char kGuardByte = 0xA5;

// a..z over and over, so that a cut shows where it fell.
void FillName(wchar_t* pName, size_t length)
{
    for (size_t i = 0; i < length; ++i)
        pName[i] = static_cast<wchar_t>(L'a' + i % 26);
    pName[length] = L'\0';
}

bool GuardIntact(const unsigned char* pBytes)
{
    for (size_t i = sizeof(ScopeLog); i < sizeof(ScopeLog) + kGuardBytes; ++i) {
        if (pBytes[i] != kGuardByte)
            return false;
    }
    return true;
}

void Report(const char* pWhat, bool bOk)
{
    printf("%s %s\n", pWhat, bOk ? "ok" : "BROKEN");
}

void GuardedScope(size_t nameLength)
{
    static wchar_t name[1024];
    FillName(name, nameLength);
    alignas(ScopeLog) static unsigned char bytes[sizeof(ScopeLog) + kGuardBytes];
    memset(bytes, kGuardByte, sizeof(bytes));

    ScopeLog* pLog = new (bytes) ScopeLog(name);
    Report("entry-guard", GuardIntact(bytes));
    Report("entry-terminator", wmemchr(pLog->text, L'\0', ScopeLog::kTextChars) != NULL);
    printf("entry-length %u\n", static_cast<unsigned>(wcsnlen(pLog->text, ScopeLog::kTextChars)));
    Report("name-kept", pLog->name == name);
    pLog->~ScopeLog();
    Report("exit-guard", GuardIntact(bytes));
    Report("exit-terminator", wmemchr(pLog->text, L'\0', ScopeLog::kTextChars) != NULL);
    printf("exit-length %u\n", static_cast<unsigned>(wcsnlen(pLog->text, ScopeLog::kTextChars)));
}

} // namespace

int main(int argc, char** argv)
{
    const char* pCase = argc > 1 ? argv[1] : "";
    if (strcmp(pCase, "empty") == 0) {
        SendLogText(L"");
    } else if (strcmp(pCase, "text") == 0) {
        SendLogText(L"probe");
    } else if (strcmp(pCase, "failed") == 0) {
        SendLogText(L"before");
        HANDLE hOpened = hLogDevice;
        hLogDevice = INVALID_HANDLE_VALUE;
        SendLogText(L"while failed");
        { ScopeLog __my_log__(L"FailedScope"); }
        hLogDevice = hOpened;
        SendLogText(L"after");
    } else if (strcmp(pCase, "name252") == 0) {
        GuardedScope(252);
    } else if (strcmp(pCase, "name300") == 0) {
        GuardedScope(300);
    } else {
        printf("unknown case '%s'\n", pCase);
        return 2;
    }
    return 0;
}
