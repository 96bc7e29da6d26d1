// Drives the channel and the scope log through the cases that the demonstration never reaches, so
// that the stand-in monitor can show what they send. One case per run, named by the first argument:
//   empty        SendLogText(L"")
//   text         SendLogText(L"probe")
//   name252      a scope named with 252 characters
//   name300      a scope named with 300 characters, with guard bytes before and after the object and
//                its name pointer checked after each marker, which shows any write past the text and
//                a marker left without its terminator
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

// The object sits between two guards of kGuardBytes.
const size_t kStorageBytes = kGuardBytes + sizeof(ScopeLog) + kGuardBytes;

bool GuardIntact(const unsigned char* pStorage)
{
    for (size_t i = 0; i < kStorageBytes; ++i) {
        const bool bGuard = i < kGuardBytes || i >= kGuardBytes + sizeof(ScopeLog);
        if (bGuard && pStorage[i] != kGuardByte)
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
    static_assert(kGuardBytes % alignof(ScopeLog) == 0, "the object stays aligned after the front guard");
    alignas(ScopeLog) static unsigned char storage[kStorageBytes];
    memset(storage, kGuardByte, sizeof(storage));

    // name lies right after text, inside the object where no guard can go: an overrun of text shows
    // as a changed name. The constructor sets name after its marker, so only the exit marker can show it.
    ScopeLog* pLog = new (storage + kGuardBytes) ScopeLog(name);
    Report("entry-guard", GuardIntact(storage));
    Report("entry-terminator", wmemchr(pLog->text, L'\0', ScopeLog::kTextChars) != NULL);
    printf("entry-length %u\n", static_cast<unsigned>(wcsnlen(pLog->text, ScopeLog::kTextChars)));
    Report("entry-name", pLog->name == name);
    pLog->~ScopeLog();
    Report("exit-guard", GuardIntact(storage));
    Report("exit-terminator", wmemchr(pLog->text, L'\0', ScopeLog::kTextChars) != NULL);
    printf("exit-length %u\n", static_cast<unsigned>(wcsnlen(pLog->text, ScopeLog::kTextChars)));
    Report("exit-name", pLog->name == name);
}

} // namespace

int main(int argc, char** argv)
{
    const char* pCase = argc > 1 ? argv[1] : "";
    if (strcmp(pCase, "empty") == 0) {
        SendLogText(L"");
    } else if (strcmp(pCase, "text") == 0) {
        SendLogText(L"probe");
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
