#include "iat_patch.h"

#include <string.h>

namespace {

template <typename T>
T* AtRva(HMODULE hModule, ULONG_PTR rva)
{
    return reinterpret_cast<T*>(reinterpret_cast<BYTE*>(hModule) + rva);
}

char AsciiLower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// DLL names in import tables come in any case ("KERNEL32.dll", "msvcrt.dll").
bool SameNameNoCase(const char* pszA, const char* pszB)
{
    for (; *pszA != '\0' && *pszB != '\0'; ++pszA, ++pszB) {
        if (AsciiLower(*pszA) != AsciiLower(*pszB))
            return false;
    }
    return *pszA == *pszB;
}

// The loader leaves the table read-only in images that keep it in .rdata.
void WriteEntry(ULONGLONG* pEntry, ULONG_PTR value)
{
    DWORD dwOldProtect = 0;
    if (!VirtualProtect(pEntry, sizeof(*pEntry), PAGE_READWRITE, &dwOldProtect))
        return;
    *pEntry = value;
    VirtualProtect(pEntry, sizeof(*pEntry), dwOldProtect, &dwOldProtect);
}

} // namespace

bool ReplaceImport(HMODULE hModule, const char* pszDll, const char* pszFunction, ULONG_PTR newAddress,
                   ULONG_PTR* pPrevious)
{
    const IMAGE_DOS_HEADER* pDos = AtRva<const IMAGE_DOS_HEADER>(hModule, 0);
    const IMAGE_NT_HEADERS64* pNt =
        AtRva<const IMAGE_NT_HEADERS64>(hModule, static_cast<ULONG_PTR>(pDos->e_lfanew));
    const IMAGE_DATA_DIRECTORY& imports = pNt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (imports.VirtualAddress == 0)
        return false;

    bool bFound = false;
    const IMAGE_IMPORT_DESCRIPTOR* pDescriptor =
        AtRva<const IMAGE_IMPORT_DESCRIPTOR>(hModule, imports.VirtualAddress);
    for (; pDescriptor->Name != 0; ++pDescriptor) {
        // Names live in the lookup table only: by now the address table holds bound addresses.
        if (pDescriptor->OriginalFirstThunk == 0 ||
            !SameNameNoCase(AtRva<const char>(hModule, pDescriptor->Name), pszDll))
            continue;
        const IMAGE_THUNK_DATA64* pLookup =
            AtRva<const IMAGE_THUNK_DATA64>(hModule, pDescriptor->OriginalFirstThunk);
        IMAGE_THUNK_DATA64* pAddress = AtRva<IMAGE_THUNK_DATA64>(hModule, pDescriptor->FirstThunk);
        for (; pLookup->u1.AddressOfData != 0; ++pLookup, ++pAddress) {
            if (IMAGE_SNAP_BY_ORDINAL64(pLookup->u1.Ordinal))
                continue;
            // IMAGE_IMPORT_BY_NAME: a 16-bit hint, then the name.
            const char* pszName = AtRva<const char>(hModule, pLookup->u1.AddressOfData + sizeof(WORD));
            if (strcmp(pszName, pszFunction) != 0)
                continue;
            if (!bFound)
                *pPrevious = pAddress->u1.Function;
            bFound = true;
            WriteEntry(&pAddress->u1.Function, newAddress);
        }
    }
    return bFound;
}
