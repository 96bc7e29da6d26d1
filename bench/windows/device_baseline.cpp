// The baseline of quenlith's run: the platform work that no version of the program can avoid, and
// nothing else. It makes quenlith's platform calls in quenlith's order: the device's open, the ten
// texts as raw requests, the console line, the demonstration file's open, three writes and close, and
// the device's close. What quenlith costs beyond this is its own: the markers' formatting, the C
// runtime's printf and its start-up and exit handlers.
#include <wchar.h>
#include <windows.h>

namespace {

const wchar_t kLogDevicePath[] = L"\\\\.\\Global\\ProcmonDebugLogger";
const DWORD kLogTextIoctl = 0x95358204;
const DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

int g_nFailed = 0;

void SendText(HANDLE hDevice, const wchar_t* pText)
{
    DWORD dwOut = 0;
    DWORD dwInBytes = static_cast<DWORD>(wcslen(pText)) * sizeof(wchar_t);
    if (!DeviceIoControl(hDevice, kLogTextIoctl, const_cast<wchar_t*>(pText), dwInBytes, NULL, 0, &dwOut, NULL))
        ++g_nFailed;
}

// One function's markers around its five bytes, as quenlith's Func1 to Func3 write them.
void WriteBetweenMarkers(HANDLE hDevice, HANDLE hFile, const wchar_t* pEnter, const wchar_t* pLeave, const char* pName)
{
    DWORD dwWritten = 0;
    SendText(hDevice, pEnter);
    WriteFile(hFile, pName, 5, &dwWritten, NULL);
    SendText(hDevice, pLeave);
}

} // namespace

int main()
{
    HANDLE hDevice = CreateFileW(kLogDevicePath, GENERIC_READ | GENERIC_WRITE, kShareAll, NULL, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, NULL);
    if (hDevice == INVALID_HANDLE_VALUE)
        return 1;
    SendText(hDevice, L"==>main");
    // quenlith's console line, "main" and the text mode's CR LF, in one write.
    DWORD dwWritten = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "main\r\n", 6, &dwWritten, NULL);
    HANDLE hFile = CreateFileW(L"d:\\out_.txt", GENERIC_READ | GENERIC_WRITE, kShareAll, NULL, OPEN_EXISTING, 0, NULL);
    SendText(hDevice, L"Acesta e logul meu 1");
    WriteBetweenMarkers(hDevice, hFile, L"==>Func1", L"<==Func1", "Func1");
    WriteBetweenMarkers(hDevice, hFile, L"==>Func2", L"<==Func2", "Func2");
    WriteBetweenMarkers(hDevice, hFile, L"==>Func3", L"<==Func3", "Func3");
    if (hFile != INVALID_HANDLE_VALUE)
        CloseHandle(hFile);
    SendText(hDevice, L"Acesta e logul meu 2");
    SendText(hDevice, L"<==main");
    CloseHandle(hDevice);
    return g_nFailed == 0 ? 0 : 2;
}
