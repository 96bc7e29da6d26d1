// Puts the prefix into states that the robustness suite cannot make from the Linux side:
//   link NAME TARGET            a permanent object-manager symbolic link NAME -> TARGET, which
//                               outlives this process (TARGET need not exist)
//   unlink NAME                 removes such a link again
//   open PATH                   prints "opened", or "error N" with the error of opening PATH as the
//                               programs open their files, so that a test can see a fault is in place
//   hold PATH READY RELEASE     opens PATH for reading and writing with no sharing, creates the file
//                               READY, and keeps PATH open until the file RELEASE appears (at most
//                               two minutes)
// Prints one line saying what went wrong and exits with 1 when it could not; exits with 0 otherwise.
#include <windows.h>
#include <winternl.h>

#include <stdio.h>
#include <wchar.h>

extern "C" NTSTATUS NTAPI NtCreateSymbolicLinkObject(PHANDLE pLink, ACCESS_MASK access,
                                                     POBJECT_ATTRIBUTES pAttributes, PUNICODE_STRING pTarget);
extern "C" NTSTATUS NTAPI NtOpenSymbolicLinkObject(PHANDLE pLink, ACCESS_MASK access, POBJECT_ATTRIBUTES pAttributes);
extern "C" NTSTATUS NTAPI NtMakeTemporaryObject(HANDLE hObject);

namespace {

const ACCESS_MASK kLinkAllAccess = 0xF0001;
const DWORD kHoldLimitMs = 120000;
const DWORD kPollMs = 20;

int Fail(const char* pWhat, unsigned long code)
{
    printf("%s failed: 0x%lx\n", pWhat, code);
    return 1;
}

int MakeLink(const wchar_t* pName, const wchar_t* pTarget)
{
    UNICODE_STRING name;
    UNICODE_STRING target;
    RtlInitUnicodeString(&name, pName);
    RtlInitUnicodeString(&target, pTarget);
    OBJECT_ATTRIBUTES attributes;
    // Permanent, so that the name stays after this process has gone.
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE | OBJ_PERMANENT, NULL, NULL);
    HANDLE hLink = NULL;
    NTSTATUS status = NtCreateSymbolicLinkObject(&hLink, kLinkAllAccess, &attributes, &target);
    if (!NT_SUCCESS(status))
        return Fail("NtCreateSymbolicLinkObject", static_cast<unsigned long>(status));
    CloseHandle(hLink);
    return 0;
}

int RemoveLink(const wchar_t* pName)
{
    UNICODE_STRING name;
    RtlInitUnicodeString(&name, pName);
    OBJECT_ATTRIBUTES attributes;
    InitializeObjectAttributes(&attributes, &name, OBJ_CASE_INSENSITIVE, NULL, NULL);
    HANDLE hLink = NULL;
    NTSTATUS status = NtOpenSymbolicLinkObject(&hLink, DELETE, &attributes);
    if (!NT_SUCCESS(status))
        return Fail("NtOpenSymbolicLinkObject", static_cast<unsigned long>(status));
    status = NtMakeTemporaryObject(hLink);
    CloseHandle(hLink);
    if (!NT_SUCCESS(status))
        return Fail("NtMakeTemporaryObject", static_cast<unsigned long>(status));
    return 0;
}

int TryOpen(const wchar_t* pPath)
{
    HANDLE hFile = CreateFileW(pPath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hFile == INVALID_HANDLE_VALUE) {
        printf("error %lu\n", GetLastError());
        return 0;
    }
    CloseHandle(hFile);
    printf("opened\n");
    return 0;
}

int HoldOpen(const wchar_t* pPath, const wchar_t* pReady, const wchar_t* pRelease)
{
    HANDLE hHeld = CreateFileW(pPath, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hHeld == INVALID_HANDLE_VALUE)
        return Fail("CreateFileW of the held file", GetLastError());
    HANDLE hReady = CreateFileW(pReady, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (hReady == INVALID_HANDLE_VALUE) {
        CloseHandle(hHeld);
        return Fail("CreateFileW of the ready file", GetLastError());
    }
    CloseHandle(hReady);
    DWORD dwWaited = 0;
    while (GetFileAttributesW(pRelease) == INVALID_FILE_ATTRIBUTES && dwWaited < kHoldLimitMs) {
        Sleep(kPollMs);
        dwWaited += kPollMs;
    }
    CloseHandle(hHeld);
    return 0;
}

} // namespace

int wmain(int argc, wchar_t** argv)
{
    const wchar_t* pCommand = argc > 1 ? argv[1] : L"";
    if (wcscmp(pCommand, L"link") == 0 && argc == 4)
        return MakeLink(argv[2], argv[3]);
    if (wcscmp(pCommand, L"unlink") == 0 && argc == 3)
        return RemoveLink(argv[2]);
    if (wcscmp(pCommand, L"open") == 0 && argc == 3)
        return TryOpen(argv[2]);
    if (wcscmp(pCommand, L"hold") == 0 && argc == 5)
        return HoldOpen(argv[2], argv[3], argv[4]);
    printf("usage: robustness_helper link NAME TARGET | unlink NAME | open PATH | hold PATH READY RELEASE\n");
    return 2;
}
