// The baseline of tarrowby's whole run: the platform work that no version of the program can avoid,
// and nothing else. It is bound to the same vld_x64.dll (so the detector loads, hooks and reports
// as it does for tarrowby) and sleeps as tarrowby does, ten times 100 ms; it allocates nothing.
#include <windows.h>

namespace {

const int kPauseCount = 10;
const DWORD kPauseMs = 100;

} // namespace

int main()
{
    for (int i = 0; i < kPauseCount; ++i)
        Sleep(kPauseMs);
    return 0;
}
