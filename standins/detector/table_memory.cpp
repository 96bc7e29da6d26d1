#include "table_memory.h"

#include <windows.h>

#include "record_lock.h"

namespace {

const unsigned kMinClassBits = 6;
const unsigned kMaxClassBits = 16;
const unsigned kClasses = kMaxClassBits - kMinClassBits + 1;
// Taken from the system a piece at a time, each piece carved into tables.
const size_t kPieceBytes = size_t{1} << 20;

volatile LONG g_nLock = 0;
void* g_freeTables[kClasses] = {}; // each free table's first word is the next one
char* g_pPiece = NULL;
size_t g_nPieceLeft = 0;
volatile LONG64 g_nBytes = 0;

unsigned ClassOf(size_t nBytes)
{
    unsigned nClass = 0;
    while ((size_t{1} << (nClass + kMinClassBits)) < nBytes)
        ++nClass;
    return nClass;
}

void* ArenaAlloc(unsigned nClass)
{
    const size_t nBytes = size_t{1} << (nClass + kMinClassBits);
    RecordLockGuard lock(&g_nLock);
    if (!lock.Held())
        return NULL;
    if (void* pFree = g_freeTables[nClass]) {
        g_freeTables[nClass] = *static_cast<void**>(pFree);
        ZeroMemory(pFree, nBytes);
        return pFree;
    }
    if (g_nPieceLeft < nBytes) {
        // The rest of the piece is lost: at most a table's size, once per MiB.
        char* pPiece = static_cast<char*>(VirtualAlloc(NULL, kPieceBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        if (pPiece == NULL)
            return NULL;
        InterlockedExchangeAdd64(&g_nBytes, static_cast<LONG64>(kPieceBytes));
        g_pPiece = pPiece;
        g_nPieceLeft = kPieceBytes;
    }
    // Carved in turn: a table needs no more than a word's alignment.
    void* pTable = g_pPiece;
    g_pPiece += nBytes;
    g_nPieceLeft -= nBytes;
    return pTable;
}

} // namespace

void* TableAlloc(size_t nBytes)
{
    const unsigned nClass = ClassOf(nBytes);
    if (nClass < kClasses)
        return ArenaAlloc(nClass);
    void* pTable = VirtualAlloc(NULL, nBytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
    if (pTable != NULL)
        InterlockedExchangeAdd64(&g_nBytes, static_cast<LONG64>(nBytes));
    return pTable;
}

void TableFree(void* pTable, size_t nBytes)
{
    if (pTable == NULL)
        return;
    const unsigned nClass = ClassOf(nBytes);
    if (nClass >= kClasses) {
        VirtualFree(pTable, 0, MEM_RELEASE);
        InterlockedExchangeAdd64(&g_nBytes, -static_cast<LONG64>(nBytes));
        return;
    }
    RecordLockGuard lock(&g_nLock);
    if (!lock.Held())
        return;
    *static_cast<void**>(pTable) = g_freeTables[nClass];
    g_freeTables[nClass] = pTable;
}

unsigned long long TableBytes()
{
    return static_cast<unsigned long long>(g_nBytes);
}
