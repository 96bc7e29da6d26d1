#pragma once

#include <stddef.h>

// The record of the program's C-heap calls since the detector attached, kept in fixed tables: the
// recorder may not allocate from the heap it watches. Each call gives the block it returned (NULL when
// it failed) and the return address of the program's call.

void HeapLogStart(bool bFailAllocations);
void HeapLogMalloc(size_t nSize, void* pResult, const void* pSite);
void HeapLogCalloc(size_t nCount, size_t nSize, void* pResult, const void* pSite);
// bRefused: the detector answered NULL itself, so the old block is still allocated.
void HeapLogRealloc(void* pOld, size_t nSize, void* pResult, bool bRefused, const void* pSite);
void HeapLogFree(void* pBlock, const void* pSite);

// Writes every event, then every block still allocated, to pszPath, or to the debugger's output when
// pszPath is NULL. At process exit the other threads are already gone, perhaps in the middle of a
// call, so the lock is not taken then.
void HeapLogReport(const wchar_t* pszPath, bool bProcessExit);
