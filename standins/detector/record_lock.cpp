#include "record_lock.h"

namespace {

using ShutdownFn = BOOLEAN(NTAPI*)();
ShutdownFn g_pShutdownInProgress = NULL;

// How long a wait made after the process began to exit tries for a lock.
const int kExitLockTries = 50;
const DWORD kExitLockPauseMs = 2;
// Pauses before the waiter gives its core away: a hook holds a lock for well under a microsecond.
const unsigned kSpins = 64;
// Yields before a waiter sleeps: some milliseconds of a holder that does not run.
const unsigned kYields = 1024;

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
            // A holder that lost its core gets it back from a waiter that yields; with more threads
            // than cores a yield may hand the core to another waiter, and a waiter that has yielded
            // long sleeps a millisecond at a time, so that the holder runs.
            if (nSpin < kSpins + kYields)
                SwitchToThread();
            else
                Sleep(1);
        }
        if (RecordLockTry(pLock))
            return true;
    }
}
