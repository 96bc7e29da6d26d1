#pragma once

#include <windows.h>

// Points every entry of hModule's import address table for pszFunction from pszDll (the DLL name
// compared without case) at newAddress. *pPrevious receives what the first such entry held, before
// anything is written, so that a hook is never called without its original. Returns false, writing
// nothing, when hModule does not import the function by name.
bool ReplaceImport(HMODULE hModule, const char* pszDll, const char* pszFunction, ULONG_PTR newAddress,
                   ULONG_PTR* pPrevious);
