#include "record_lock.h"

namespace {

using ShutdownFn = BOOLEAN(NTAPI*)();
ShutdownFn g_pShutdownInProgress = NULL;

// How long a wait made after the process began to exit tries for a lock.
const int kExitLockTries = 50;
const DWORD kExitLockPauseMs = 2;
// Pauses before the waiter gives its core away: a hook holds a lock for well under a microsecond.
const unsigned kSpins = 64;

} // namespace

void RecordLockStart()
{
    // From ntdll, which every process has loaded.
    HMODULE hNtdll = GetModuleHandleW(L"ntdll.dll");
    if (hNtdll != NULL)
        g_pShutdownInProgress = reinterpret_cast<ShutdownFn>(
            reinterpret_cast<void*>(GetProcAddress(hNtdll, "RtlDllShutdownInProgress")));
}

bool ShuttingDown()
{
    return g_pShutdownInProgress != NULL && g_pShutdownInProgress() != FALSE;
}

bool RecordLockAcquireAtExit(volatile LONG* pLock)
{
    for (int nTry = 0; nTry < kExitLockTries; ++nTry) {
        if (RecordLockTry(pLock))
            return true;
        Sleep(kExitLockPauseMs);
    }
    return false;
}

bool RecordLockWait(volatile LONG* pLock)
{
    for (unsigned nSpin = 0;; ++nSpin) {
        if (nSpin < kSpins) {
            // Read-only while it is held, so that the waiters do not take the line from the holder.
            for (unsigned nPause = 0; nPause < 4 && *pLock != 0; ++nPause)
                YieldProcessor();
        } else {
            if (ShuttingDown())
                return RecordLockAcquireAtExit(pLock);
            SwitchToThread();
        }
        if (RecordLockTry(pLock))
            return true;
    }
}
