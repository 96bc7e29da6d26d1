// Leaks through new, new[], a std::vector and a std::string, each three calls of its own below main,
// so that a report must name each at its line here and not inside the C++ runtime's allocation path.
// The lines marked "leak:" and "calls:" are the ones program_test expects in the stacks.
#include <new>
#include <stdio.h>
#include <string>
#include <vector>

#define NOINLINE __attribute__((noinline))

namespace {

struct Node {
    Node* pNext;
    long nValue;
};

const size_t kArrayInts = 25;
const size_t kVectorInts = 40;
// Longer than any small-string buffer, so that the text lives on the heap.
const char kLongText[] = "a text long enough to leave the small-string buffer";

// Kept reachable until the process ends, so that no compiler drops an allocation. The vector and the
// string live in static room never destroyed: only their buffers are on the heap, and leak.
Node* volatile g_pNode;
int* volatile g_pArray;
alignas(std::vector<int>) unsigned char g_vectorRoom[sizeof(std::vector<int>)];
alignas(std::string) unsigned char g_stringRoom[sizeof(std::string)];
volatile int g_nDepth;

enum class Kind { New, NewArray, Vector, String };

NOINLINE void Allocate(Kind kind)
{
    switch (kind) {
    case Kind::New:
        g_pNode = new Node{nullptr, 7}; // leak:new
        break;
    case Kind::NewArray:
        g_pArray = new int[kArrayInts]; // leak:new[]
        break;
    case Kind::Vector:
        static_cast<std::vector<int>*>(static_cast<void*>(g_vectorRoom))->reserve(kVectorInts); // leak:vector
        break;
    case Kind::String:
        new (g_stringRoom) std::string(kLongText); // leak:string
        break;
    }
    g_nDepth = g_nDepth + 1; // after the call, so that it stays a call and not a jump
}

NOINLINE void Middle(Kind kind)
{
    Allocate(kind); // calls:Middle
    g_nDepth = g_nDepth + 1;
}

NOINLINE void Outer(Kind kind)
{
    Middle(kind); // calls:Outer
    g_nDepth = g_nDepth + 1;
}

} // namespace

int main()
{
    new (g_vectorRoom) std::vector<int>();
    Outer(Kind::New);      // main:new
    Outer(Kind::NewArray); // main:new[]
    Outer(Kind::Vector);   // main:vector
    Outer(Kind::String);   // main:string
    printf("four leaks, the first of value %ld%s\n", g_pNode->nValue, g_pNode->pNext == nullptr ? "" : " and more");
    return 0;
}
