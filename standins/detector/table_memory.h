#pragma once

#include <stddef.h>

// Memory for the record's growing tables, never from the heaps the detector watches. A table of up to
// 64 KiB comes from a shared arena in size classes (powers of two from 64 bytes), so that a small
// program's many small tables share pages; a larger one has VirtualAlloc's pages of its own, which
// cost nothing resident until they are touched. Zeroed. NULL when the system has no memory left.
void* TableAlloc(size_t nBytes);
// Back to the arena, or to the system; nBytes as given to TableAlloc.
void TableFree(void* pTable, size_t nBytes);
// Bytes taken from the system, for the report's figures.
unsigned long long TableBytes();
