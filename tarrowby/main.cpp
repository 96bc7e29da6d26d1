#include <windows.h>

#include <stdlib.h>

#ifdef _MSC_VER
// The leak detector starts when its DLL loads. Nothing here uses its object, so the linker is told
// to keep the import that brings the DLL in before main.
class VisualLeakDetector;
extern "C++" __declspec(dllimport) VisualLeakDetector g_vld;
#pragma comment(linker, "/include:__imp_?g_vld@@3VVisualLeakDetector@@A")

// Never called: it makes the compiler decorate the declaration, so that a declaration that no longer
// matches the import library fails the link. A release link drops the function; the pragma alone
// keeps the import.
VisualLeakDetector* DetectorObject()
{
    return &g_vld;
}
#endif

namespace {

const int kBlockCount = 10;
const size_t kBlockSize = 0x100000;
const DWORD kPauseMs = 100;

} // namespace

int main()
{
    // Never read, by design. volatile keeps every allocation: the optimiser may not drop a store to it.
    [[maybe_unused]] void* volatile pBlock = NULL;

    // One call site for all ten blocks, so the detector reports them as one leak source.
#if defined(__GNUC__) || defined(__clang__)
#pragma GCC unroll 1
#endif
    for (int i = 0; i < kBlockCount; ++i) {
        pBlock = malloc(kBlockSize);
        Sleep(kPauseMs);
    }
    return 0;
}
