// A DLL that heap_calls.exe loads from a folder below its own (plug\): it allocates a block that it
// keeps, and frees one of the program's.
#include <stdlib.h>
#include <windows.h>

__declspec(dllexport) void* PlugAlloc(size_t nBytes);
__declspec(dllexport) void PlugFree(void* pBlock);

__declspec(dllexport) void* PlugAlloc(size_t nBytes)
{
    return malloc(nBytes);
}

__declspec(dllexport) void PlugFree(void* pBlock)
{
    free(pBlock);
}
