#pragma once

#include <windows.h>

// The record's locks: one for each shard of the live-block table, one for the stack depot, one for the
// clock, one for the tables' memory. Our own rather than SRW locks or critical sections: their release
// wakes waiters through the platform's wait queues, and under Wine a thread killed at exit inside those
// leaves them locked, so a release at exit would spin for ever. Releasing one of ours is a plain store.
//
// A holder is inside a short call: a waiter spins a little, then gives its core to another thread
// (SwitchToThread) and tries again, so that neither a running holder waits on a sleeping waiter nor a
// holder that lost its core waits for a waiter's spin; only after a thousand yields (more threads than
// cores, the holder not run) does it sleep, a millisecond at a time. Once the process has begun to exit (TLS callbacks
// and DLLs detaching may still free memory), the holder may have been killed inside a call and never
// let go: the wait is then bounded.

// Finds whether the process has begun to exit; before any lock is taken.
void RecordLockStart();
bool ShuttingDown();

// A bounded wait, for the process's exit.
bool RecordLockAcquireAtExit(volatile LONG* pLock);
// The wait when the lock is held: spin, then give the core away; at exit bounded.
bool RecordLockWait(volatile LONG* pLock);

// A store that lands after every store before it, and before every store after it. x86 and x64 keep
// stores in order; the fences keep the compiler from moving them. It is all the tables need: a thread
// killed at exit stops between two stores, and readers hold the lock or come after the kill. (An
// interlocked instruction, as a full barrier, costs some 20 cycles.)
template <typename T>
void StoreInOrder(volatile T* pTarget, T value)
{
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
    __atomic_store_n(pTarget, value, __ATOMIC_RELEASE);
    __atomic_signal_fence(__ATOMIC_SEQ_CST);
}

// Inline: a hook takes two or three locks, and a call costs as much as the lock itself.
inline bool RecordLockTry(volatile LONG* pLock)
{
    return *pLock == 0 && InterlockedCompareExchange(pLock, 1, 0) == 0;
}

inline bool RecordLockAcquire(volatile LONG* pLock)
{
    return RecordLockTry(pLock) || RecordLockWait(pLock);
}

inline void RecordLockRelease(volatile LONG* pLock)
{
    StoreInOrder(pLock, LONG{0});
}

// Holds a lock for a scope; Held() false when the wait at exit gave up.
class RecordLockGuard {
public:
    explicit RecordLockGuard(volatile LONG* pLock) : m_pLock(pLock), m_bHeld(RecordLockAcquire(pLock)) {}
    ~RecordLockGuard()
    {
        if (m_bHeld)
            RecordLockRelease(m_pLock);
    }
    RecordLockGuard(const RecordLockGuard&) = delete;
    RecordLockGuard& operator=(const RecordLockGuard&) = delete;
    bool Held() const { return m_bHeld; }

private:
    volatile LONG* m_pLock;
    bool m_bHeld;
};
