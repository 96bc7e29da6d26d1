// Every form of operator new and delete a program may call, in the builds whose start-up gives them
// (startup/new_delete.cpp), bound to the detector as tarrowby is. It leaks three blocks, each from a
// call site of its own (marked "leak: FORM" for the test, which finds their lines here): new, new[]
// and the aligned new of an over-aligned type; its DLL (new_in_dll.cpp) leaks a fourth. Every other block it gives back, through the sized,
// unsized, array, nothrow and aligned deletes, so none of those is a leak. With "fail" it asks new for
// more than any heap has, which ends the process with STATUS_NO_MEMORY; with "nothrow" it asks the
// nothrow new the same, which returns null.
#include <stddef.h>
#include <stdio.h>

// What Microsoft's <new> declares, which this build has no header for.
namespace std { // NOLINT(cert-dcl58-cpp): the declarations <new> would make, no more
struct nothrow_t {
    explicit nothrow_t() = default;
};
extern const nothrow_t nothrow;
} // namespace std
void* operator new(size_t size, const std::nothrow_t&) noexcept;
void* operator new[](size_t size, const std::nothrow_t&) noexcept;
void operator delete(void* pBlock, const std::nothrow_t&) noexcept;

extern "C" __declspec(dllimport) void LeakFromDll();

class VisualLeakDetector;
extern "C++" __declspec(dllimport) VisualLeakDetector g_vld;
#pragma comment(linker, "/include:__imp_?g_vld@@3VVisualLeakDetector@@A")

struct Block111 {
    char bytes[111];
};
struct alignas(64) Aligned320 {
    char bytes[320];
};
struct Block444 {
    char bytes[444];
};
struct alignas(32) Aligned777 {
    char bytes[777];
};

// The blocks stay reachable, so that no compiler drops a new whose block is never read.
void* volatile g_kept[3];
volatile size_t g_huge = static_cast<size_t>(-1) / 2;

__declspec(noinline) static void LeakThree()
{
    g_kept[0] = new Block111; // leak: new
    g_kept[1] = new char[222]; // leak: new[]
    g_kept[2] = new Aligned320; // leak: aligned new
}

__declspec(noinline) static void FreeTheRest()
{
    Block444* volatile pSized = new Block444;
    delete pSized; // the sized delete
    char* volatile pArray = new char[555];
    delete[] pArray;
    void* volatile pNothrow = operator new(666, std::nothrow);
    operator delete(pNothrow, std::nothrow);
    Aligned777* volatile pAligned = new Aligned777;
    delete pAligned;
    char* volatile pNothrowArray = new (std::nothrow) char[888];
    delete[] pNothrowArray;
}

int main(int argc, char** argv)
{
    if (argc > 1 && argv[1][0] == 'f') {
        puts("asking new for too much");
        fflush(stdout);
        g_kept[0] = new char[g_huge];
        puts("new returned");
        return 1;
    }
    if (argc > 1 && argv[1][0] == 'n') {
        g_kept[0] = new (std::nothrow) char[g_huge];
        puts(g_kept[0] == nullptr ? "nothrow new gave null" : "nothrow new gave a block");
        return 0;
    }
    LeakThree();
    LeakFromDll();
    FreeTheRest();
    // The start-up's printf family (startup/printf.c): snprintf cuts and counts as C99 says.
    char szLine[8];
    // The room is read at run time: clang 19 refuses a cut it can see coming, and the cut is the point.
    volatile size_t nRoom = sizeof(szLine);
    const int nWhole = snprintf(szLine, nRoom, "kept %d blocks", g_kept[2] != nullptr ? 3 : 0);
    fprintf(stdout, "%s|%d\n", szLine, nWhole);
    return 0;
}
