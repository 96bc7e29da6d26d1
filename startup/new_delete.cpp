// The global operator new and delete that vcruntime gives a Visual C++ program, for the builds that
// link clang-cl's objects on the Universal CRT alone (the rest of startup/ does vcruntime's other part).
// Written from Microsoft's documentation of the operators: each form takes its memory from the UCRT's
// malloc (the aligned forms from _aligned_malloc) and gives it back with free (_aligned_free), so a
// leak detector that hooks the program's heap imports sees every block; a failed allocation calls the
// new handler (_set_new_handler, through the UCRT's _callnewh) and tries again while the handler says
// so. Without one, Visual C++'s operator new throws std::bad_alloc; these programs are built without
// exceptions (/EHs-c-), and code that does not check the result must never get null, so the process
// ends instead with STATUS_NO_MEMORY, raised as an exception that cannot be continued: the exit code
// names the failure, and a debugger stops at the call. The nothrow forms return null, as documented.
//
// These live in a static library of their own (startup/CMakeLists.txt): a program that uses no new
// takes none of them. Each operator keeps its own frame and calls malloc itself (the helpers below are
// always inlined), so a call stack shows malloc, then the operator, named, then the program's call
// site, which a leak report names.

#include <stddef.h>

// The names below are the runtime's, reserved for the implementation, which this is.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl58-cpp,misc-new-delete-overloads)

extern "C" {
__declspec(dllimport) void* __cdecl malloc(size_t size);
__declspec(dllimport) void __cdecl free(void* pBlock);
__declspec(dllimport) void* __cdecl _aligned_malloc(size_t size, size_t alignment);
__declspec(dllimport) void __cdecl _aligned_free(void* pBlock);
__declspec(dllimport) int __cdecl _callnewh(size_t size);
__declspec(dllimport) __declspec(noreturn) void __stdcall RaiseException(unsigned long code, unsigned long flags,
                                                                         unsigned long count, const void* pArgs);
}

// What Microsoft's <new> declares; no C++ library defines them here. The program's own <new>, where it
// has one, declares the same types, so the names link alike.
namespace std {
struct nothrow_t {
    explicit nothrow_t() = default;
};
extern const nothrow_t nothrow;
const nothrow_t nothrow{};
enum class align_val_t : size_t {};
} // namespace std

namespace {

const unsigned long kStatusNoMemory = 0xC0000017UL; // STATUS_NO_MEMORY
const unsigned long kNonContinuable = 0x1UL;        // EXCEPTION_NONCONTINUABLE

// The new handler's loop; null once there is no handler or it gives up. A request of 0 bytes still
// gets a block of its own, as the standard asks.
__forceinline void* TryAllocate(size_t size, size_t alignment)
{
    if (size == 0)
        size = 1;
    for (;;) {
        void* pBlock = alignment == 0 ? malloc(size) : _aligned_malloc(size, alignment);
        if (pBlock != nullptr || _callnewh(size) == 0)
            return pBlock;
    }
}

__forceinline void* AllocateOrEnd(size_t size, size_t alignment)
{
    void* pBlock = TryAllocate(size, alignment);
    if (pBlock == nullptr)
        RaiseException(kStatusNoMemory, kNonContinuable, 0, nullptr);
    return pBlock;
}

} // namespace

__declspec(noinline) void* __cdecl operator new(size_t size)
{
    return AllocateOrEnd(size, 0);
}

// The array forms are the single ones, as documented; the call is a jump, so a stack shows one
// operator's frame.
__declspec(noinline) void* __cdecl operator new[](size_t size)
{
    return operator new(size);
}

__declspec(noinline) void* __cdecl operator new(size_t size, const std::nothrow_t&) noexcept
{
    return TryAllocate(size, 0);
}

__declspec(noinline) void* __cdecl operator new[](size_t size, const std::nothrow_t& tag) noexcept
{
    return operator new(size, tag);
}

__declspec(noinline) void* __cdecl operator new(size_t size, std::align_val_t alignment)
{
    return AllocateOrEnd(size, static_cast<size_t>(alignment));
}

__declspec(noinline) void* __cdecl operator new[](size_t size, std::align_val_t alignment)
{
    return operator new(size, alignment);
}

__declspec(noinline) void* __cdecl operator new(size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept
{
    return TryAllocate(size, static_cast<size_t>(alignment));
}

__declspec(noinline) void* __cdecl operator new[](size_t size, std::align_val_t alignment,
                                                  const std::nothrow_t& tag) noexcept
{
    return operator new(size, alignment, tag);
}

// The sized forms (C++14) are what the compiler calls where it knows the size; the size is not needed
// to give the block back.
void __cdecl operator delete(void* pBlock) noexcept
{
    free(pBlock);
}

void __cdecl operator delete[](void* pBlock) noexcept
{
    free(pBlock);
}

void __cdecl operator delete(void* pBlock, size_t) noexcept
{
    free(pBlock);
}

void __cdecl operator delete[](void* pBlock, size_t) noexcept
{
    free(pBlock);
}

void __cdecl operator delete(void* pBlock, const std::nothrow_t&) noexcept
{
    free(pBlock);
}

void __cdecl operator delete[](void* pBlock, const std::nothrow_t&) noexcept
{
    free(pBlock);
}

void __cdecl operator delete(void* pBlock, std::align_val_t) noexcept
{
    _aligned_free(pBlock);
}

void __cdecl operator delete[](void* pBlock, std::align_val_t) noexcept
{
    _aligned_free(pBlock);
}

void __cdecl operator delete(void* pBlock, size_t, std::align_val_t) noexcept
{
    _aligned_free(pBlock);
}

void __cdecl operator delete[](void* pBlock, size_t, std::align_val_t) noexcept
{
    _aligned_free(pBlock);
}

void __cdecl operator delete(void* pBlock, std::align_val_t, const std::nothrow_t&) noexcept
{
    _aligned_free(pBlock);
}

void __cdecl operator delete[](void* pBlock, std::align_val_t, const std::nothrow_t&) noexcept
{
    _aligned_free(pBlock);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl58-cpp,misc-new-delete-overloads)
