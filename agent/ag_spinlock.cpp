// Spin locks, read-write spin locks and atomic counters.
#include "agent/ag_spinlock.h"

#include "agent/ag_thread.h"

// Builds spin locks, shared/exclusive locks and counters from two atomic primitives on a 32-bit
// word: a compare-and-swap and an add. The try functions make one attempt, and the blocking ones
// repeat it, first in a busy loop and then with sleeps. The word is the entire lock state, so it
// must be initialized before use and released only by code that holds it.
Uint32_t os_cas(Uint32_t *pWord, Uint32_t dwOld, Uint32_t dwNew)
{
    Uint32_t expected = dwOld;
    // On a mismatch the builtin stores the value it found in expected; on success expected keeps
    // dwOld. The result thus equals dwOld exactly when the swap took place.
    __atomic_compare_exchange_n(pWord, &expected, dwNew, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
    return expected;
}

Int32_t atomic_add_return(Int32_t dwAmount, Int32_t *pWord)
{
    return __atomic_add_fetch(pWord, dwAmount, __ATOMIC_SEQ_CST);
}

void os_add(Int32_t *pWord, Int32_t dwAmount)
{
    (void)atomic_add_return(dwAmount, pWord);
}

void MyOSInitializeSpinLock(MyOSSpinLock_t *pLock)
{
    __atomic_store_n(pLock, 0u, __ATOMIC_SEQ_CST);
}

void MyOSDestroySpinLock(MyOSSpinLock_t *pLock)
{
    __atomic_store_n(pLock, 0u, __ATOMIC_SEQ_CST);
}

Bool_t MyOSTryAcquireSpinLock(MyOSSpinLock_t *pLock)
{
    return os_cas(pLock, 0, 1) == 0 ? TRUE : FALSE;
}

void MyOSAcquireSpinLock(MyOSSpinLock_t *pLock)
{
    if (os_cas(pLock, 0, 1) == 0) {
        return;
    }
    Uint32_t tries = MYOS_SPIN_TRIES;
    for (;;) {
        while (tries != 0) {
            // The plain load keeps waiters from writing to the cache line while the lock is held.
            // It may be relaxed because the swap that follows provides the ordering.
            if (__atomic_load_n(pLock, __ATOMIC_RELAXED) == 0 && os_cas(pLock, 0, 1) == 0) {
                return;
            }
            tries--;
        }
        MyOSSleep(MYOS_SPIN_SLEEP_MS);
        // After the first round, one attempt follows each sleep.
        tries = 1;
    }
}

void MyOSReleaseSpinLock(MyOSSpinLock_t *pLock)
{
    __atomic_store_n(pLock, 0u, __ATOMIC_RELEASE);
}

void MyOSInitializeRWLock(MyOSRWLock_t *pLock)
{
    __atomic_store_n(pLock, 0u, __ATOMIC_SEQ_CST);
}

void MyOSDestroyRWLock(MyOSRWLock_t *pLock)
{
    __atomic_store_n(pLock, 0u, __ATOMIC_SEQ_CST);
}

Bool_t MyOSTryAcquireRWLock(MyOSRWLock_t *pLock, Int32_t dwAmount)
{
    Uint32_t old = __atomic_load_n(pLock, __ATOMIC_SEQ_CST);
    Uint32_t cand = old + (Uint32_t)dwAmount;
    // A shared hold is refused only while the word is all ones; an exclusive
    // hold (old - 1) only succeeds from 0, which wraps to all ones.
    if (!(cand > old)) {
        return FALSE;
    }
    // With amount 1, a word of 3 becomes 4; with -1, a word of 2 gives 1 and was refused above.
    // The swap also fails if another thread changed the word since the load, so FALSE can come
    // back even though a shared hold was possible.
    return os_cas(pLock, old, cand) == old ? TRUE : FALSE;
}

void MyOSAcquireRWLock(MyOSRWLock_t *pLock, Int32_t dwAmount)
{
    if (MyOSTryAcquireRWLock(pLock, dwAmount)) {
        return;
    }
    for (Uint32_t tries = 0; tries < MYOS_SPIN_TRIES; tries++) {
        if (MyOSTryAcquireRWLock(pLock, dwAmount)) {
            return;
        }
    }
    for (;;) {
        MyOSSleep(MYOS_SPIN_SLEEP_MS);
        if (MyOSTryAcquireRWLock(pLock, dwAmount)) {
            return;
        }
    }
}

void MyOSReleaseRWLock(MyOSRWLock_t *pLock)
{
    // The caller's own hold keeps the mode from changing between this test and the update. Shared
    // holders need an atomic subtraction because others may come and go meanwhile. On a free word
    // the subtraction would wrap to the exclusive value.
    if (__atomic_load_n(pLock, __ATOMIC_SEQ_CST) == MYOS_RWLOCK_EXCLUSIVE) {
        __atomic_store_n(pLock, 0u, __ATOMIC_RELEASE);
    } else {
        __atomic_sub_fetch(pLock, 1u, __ATOMIC_SEQ_CST);
    }
}

Int32_t MyOSAtomicInc(Int32_t *pCounter)
{
    return atomic_add_return(1, pCounter);
}

Int32_t MyOSAtomicDec(Int32_t *pCounter)
{
    return atomic_add_return(-1, pCounter);
}
