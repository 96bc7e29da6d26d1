// std::vector, std::string and std::wstring in a clang-cl build, from libstdc++'s headers used
// header-only (startup/libstdcxx_support.cpp), bound to the detector as tarrowby is. It leaks one
// buffer of each, from call sites of its own (marked "leak: NAME" for the test): 200 bytes of ints,
// 301 bytes of chars and 202 bytes of wide characters; the container objects themselves leak too.
// With "too-long" it asks a vector for more than it can hold, which libstdc++ answers with
// std::length_error, and this build, without exceptions, by ending the process.
#include <stdio.h>
#include <string>
#include <vector>

class VisualLeakDetector;
extern "C++" __declspec(dllimport) VisualLeakDetector g_vld;
#pragma comment(linker, "/include:__imp_?g_vld@@3VVisualLeakDetector@@A")

std::vector<int>* volatile g_pInts;
std::string* volatile g_pText;
std::wstring* volatile g_pWide;

__declspec(noinline) static void FillInts(std::vector<int>& ints)
{
    ints.reserve(50); // leak: vector
    for (int i = 0; i < 50; ++i)
        ints.push_back(i);
}

__declspec(noinline) static void Leak()
{
    g_pInts = new std::vector<int>;
    FillInts(*g_pInts);
    g_pText = new std::string(300, 'x'); // leak: string
    g_pWide = new std::wstring(100, L'w'); // leak: wstring
    std::string joined = *g_pText; // a copy, freed at the end of the scope
    joined += "and more";
    printf("%zu ints, %zu chars, %zu wide, %zu joined\n", g_pInts->size(), g_pText->size(), g_pWide->size(),
           joined.size());
}

int main(int argc, char**)
{
    if (argc > 1) {
        std::vector<int> ints;
        ints.reserve(ints.max_size() + 1);
        puts("reserved");
        return 1;
    }
    Leak();
    return 0;
}
