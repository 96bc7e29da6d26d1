// The baseline of quenlith's whole run: the platform work that no version of the program can avoid,
// and nothing else. It opens the monitor's device as quenlith does, sends the same ten texts as raw
// requests and closes it; what quenlith costs beyond this is its own.
#include <wchar.h>
#include <windows.h>

namespace {

const wchar_t kLogDevicePath[] = L"\\\\.\\Global\\ProcmonDebugLogger";
const DWORD kLogTextIoctl = 0x95358204;

// quenlith's texts, in its order and of its lengths.
const wchar_t* const kTexts[] = {L"==>main",  L"Acesta e logul meu 1", L"==>Func1", L"<==Func1", L"==>Func2",
                                 L"<==Func2", L"==>Func3", L"<==Func3", L"Acesta e logul meu 2", L"<==main"};

} // namespace

int main()
{
    HANDLE hDevice = CreateFileW(kLogDevicePath, GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING,
                                 FILE_ATTRIBUTE_NORMAL, NULL);
    if (hDevice == INVALID_HANDLE_VALUE)
        return 1;
    int nFailed = 0;
    for (const wchar_t* pText : kTexts) {
        DWORD dwOut = 0;
        DWORD dwInBytes = static_cast<DWORD>(wcslen(pText)) * sizeof(wchar_t);
        if (!DeviceIoControl(hDevice, kLogTextIoctl, const_cast<wchar_t*>(pText), dwInBytes, NULL, 0, &dwOut, NULL))
            ++nFailed;
    }
    CloseHandle(hDevice);
    return nFailed == 0 ? 0 : 2;
}
