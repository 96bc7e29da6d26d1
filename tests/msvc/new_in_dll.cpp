// A DLL of new_forms' own, beside it: its operator new is the start-up's too, linked into the DLL, so
// its blocks come from the malloc that the DLL imports, which the detector hooks in the program's own
// DLLs. It leaks one block of 999 bytes.
struct Block999 {
    char bytes[999];
};

void* volatile g_pKept;

extern "C" __declspec(dllexport) void LeakFromDll()
{
    g_pKept = new Block999; // leak: dll new
}
