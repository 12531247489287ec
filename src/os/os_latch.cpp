// Latches: spin, then queue on the latch's wait list and sleep on the
// thread's own latch semaphore. See os_latch.h.
#include "src/os/os_latch.h"

#include <sys/time.h>

#include "os/atomic.h"
#include "os/kv_assert.h"
#include "src/os/os_event.h"
#include "src/os/os_thread.h"

const LatchClass_t OS_g_lcLatchInfo[LATCH_MAX_TYPES] = {
    {"LATCH_DEFAULT", 100, 4000},
};

// Counter from which each latch takes its sync index.
static volatile Uint32_t OS_m_dwLatchWaitPos = 0;

// Guards of the wait lists: latch l uses stripe l.dwSyncIndex mod
// OS_LATCH_WAIT_STRIPES. The array exists for the whole process, so a latch
// made before or used after the thread table still finds its guard.
static SpinLock_t OS_m_aLatchWaitSpin[OS_LATCH_WAIT_STRIPES];

namespace {
struct LatchStripeInit {
    LatchStripeInit()
    {
        for (Id_t i = 0; i < OS_LATCH_WAIT_STRIPES; i++)
            OSInitializeMutex(&OS_m_aLatchWaitSpin[i], SPIN_LATCH_INTERNAL_WAIT, (Id32_t)i, INVALID_ID32);
    }
};
LatchStripeInit latch_m_init;
} // namespace

static inline SpinLockP_t os_latch_guard(const Latch_t *pLatch)
{
    return &OS_m_aLatchWaitSpin[pLatch->dwSyncIndex % OS_LATCH_WAIT_STRIPES];
}

#define OS_LATCH_MODE_EXCLUSIVE ((Mode_t)-1)

void OSInitializeLatch(LatchP_t pLatch)
{
    Uint32_t dwPos = OSAtomicU32Add(&OS_m_dwLatchWaitPos, 1);
    pLatch->dwSyncIndex = dwPos % OS_MAX_THREADS;
    pLatch->pWaitList = NULL;
    OSAtomic32Set(&pLatch->dwLockWord, 0);
}

void OSDestroyLatch(LatchP_t) {}

static inline Int32_t os_latch_word(LatchP_t pLatch)
{
    return __atomic_load_n(&pLatch->dwLockWord, __ATOMIC_SEQ_CST);
}

// One attempt of the spin. bSetBit says whether this thread set the
// waiting-writer bit; an exclusive attempt may set it and still fail.
static Bool_t os_latch_attempt(LatchP_t pLatch, Bool_t bShared, Int32_t dwOwn, Bool_t *pbSetBit,
                               Bool_t bMaySetBit)
{
    Int32_t w = os_latch_word(pLatch);
    if (bShared)
        return w < OS_LATCH_WAITING_WRITER && OSAtomic32Cas(&pLatch->dwLockWord, w, w + 1) == w;
    if (w == 0)
        return OSAtomic32Cas(&pLatch->dwLockWord, 0, dwOwn) == 0;
    if (w == OS_LATCH_WAITING_WRITER && *pbSetBit) {
        if (OSAtomic32Cas(&pLatch->dwLockWord, w, dwOwn) == w) {
            *pbSetBit = FALSE;
            return TRUE;
        }
        return FALSE;
    }
    if (bMaySetBit && w > 0 && w < OS_LATCH_WAITING_WRITER) {
        if (OSAtomic32Cas(&pLatch->dwLockWord, w, w | OS_LATCH_WAITING_WRITER) == w)
            *pbSetBit = TRUE;
    }
    return FALSE;
}

// The wait-list head is also read without the guard by a releaser deciding
// whether to wake anybody. A queuing waiter stores the head and then reads
// the lock word; a releaser changes the lock word and then reads the head:
// both sides use sequentially consistent accesses so at least one of them
// sees the other's change and no wake-up is lost.
static inline void os_latch_set_head(LatchP_t pLatch, ThreadInfoP_t p)
{
    __atomic_store_n(&pLatch->pWaitList, p, __ATOMIC_SEQ_CST);
}

// Circular wait list, under the latch's guard.
static void os_latch_link_tail(LatchP_t pLatch, ThreadInfoP_t p)
{
    ThreadInfoP_t pHead = pLatch->pWaitList;
    if (pHead == NULL) {
        p->pPrev = p->pNext = p;
        os_latch_set_head(pLatch, p);
        return;
    }
    p->pNext = pHead;
    p->pPrev = pHead->pPrev;
    pHead->pPrev->pNext = p;
    pHead->pPrev = p;
}

static void os_latch_unlink(LatchP_t pLatch, ThreadInfoP_t p)
{
    if (p->pNext == p) {
        os_latch_set_head(pLatch, NULL);
    } else {
        p->pPrev->pNext = p->pNext;
        p->pNext->pPrev = p->pPrev;
        if (pLatch->pWaitList == p)
            os_latch_set_head(pLatch, p->pNext);
    }
    p->pPrev = p->pNext = NULL;
}

// Wakes the head waiter and the shared waiters directly behind it (or, with
// bSharedOnly, only shared waiters at the head).
static void os_latch_wake(LatchP_t pLatch, Bool_t bSharedOnly)
{
    if (__atomic_load_n(&pLatch->pWaitList, __ATOMIC_SEQ_CST) == NULL)
        return;
    SpinLockP_t pGuard = os_latch_guard(pLatch);
    ThreadInfoP_t pWake = NULL, pWakeTail = NULL;
    OSAcquireMutexX(pGuard, "os_latch_wake");
    Bool_t bFirst = !bSharedOnly;
    while (pLatch->pWaitList != NULL) {
        ThreadInfoP_t p = pLatch->pWaitList;
        if (!bFirst && p->ex.dwMode != OS_LATCH_SHARED)
            break;
        bFirst = FALSE;
        os_latch_unlink(pLatch, p);
        // Chain the taken waiters through pNext until they are signalled.
        if (pWakeTail == NULL)
            pWake = p;
        else
            pWakeTail->pNext = p;
        pWakeTail = p;
    }
    OSReleaseMutexX(pGuard);
    while (pWake != NULL) {
        ThreadInfoP_t pNext = (pWake == pWakeTail) ? NULL : pWake->pNext;
        pWake->pNext = NULL;
        OSSignalSema(&pWake->sLatchSema, FALSE);
        pWake = pNext;
    }
}

void OSAcquireLatch(LatchP_t pLatch, Id_t dwClass, Mode_t dwMode)
{
    ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
    if (dwClass >= LATCH_MAX_TYPES)
        dwClass = LATCH_DEFAULT;
    const Bool_t bShared = (dwMode == OS_LATCH_SHARED);
    const Int32_t dwOwn = os_mutex_own_word();
    LatchStats_t *pStat = (pSelf != NULL) ? &pSelf->alLatchStat[dwClass] : NULL;
    if (pStat != NULL)
        OSStatAdd<Count64_t>(&pStat->lwAcquireCnt, 1);
    const Count32_t dwBudget =
        bShared ? OS_g_lcLatchInfo[dwClass].dwSharedSpinCnt : OS_g_lcLatchInfo[dwClass].dwExclusiveSpinCnt;
    Bool_t bSetBit = FALSE;
    for (;;) {
        Count32_t dwSpins = 0;
        for (Count32_t i = 0; i < dwBudget; i++) {
            dwSpins++;
            if (os_latch_attempt(pLatch, bShared, dwOwn, &bSetBit, TRUE)) {
                if (pStat != NULL)
                    OSStatAdd<Count64_t>(&pStat->lwSpinCnt, dwSpins);
                return;
            }
        }
        if (pStat != NULL)
            OSStatAdd<Count64_t>(&pStat->lwSpinCnt, dwSpins);

        if (pSelf == NULL) {
            // No descriptor to queue: poll.
            os_sleep(1);
            continue;
        }
        Count64_t lwCount = OSResetSema(&pSelf->sLatchSema);
        pSelf->ex.dwMode = bShared ? (Mode_t)OS_LATCH_SHARED : OS_LATCH_MODE_EXCLUSIVE;
        SpinLockP_t pGuard = os_latch_guard(pLatch);
        OSAcquireMutexX(pGuard, "OSAcquireLatch");
        os_latch_link_tail(pLatch, pSelf);
        if (bSetBit)
            os_latch_set_head(pLatch, pSelf); // a circular list: the new tail becomes the head
        if (os_latch_attempt(pLatch, bShared, dwOwn, &bSetBit, FALSE)) {
            os_latch_unlink(pLatch, pSelf);
            OSReleaseMutexX(pGuard);
            return;
        }
        OSReleaseMutexX(pGuard);

        struct timeval tBegin, tEnd;
        pSelf->u.pLatch = pLatch;
        pSelf->u2.dwLatchType = (Id32_t)dwClass;
        gettimeofday(&tBegin, NULL);
        pSelf->tStart = tBegin;
        os_thread_set_status(pSelf, TS_WAITING_LATCH);
        os_wait_sema(&pSelf->sLatchSema, lwCount);
        gettimeofday(&tEnd, NULL);
        if (pStat != NULL) {
            OSStatAdd<Count64_t>(&pStat->lwWaitCnt, 1);
            OSStatAddDouble(&pStat->fWaitTime, os_timeval_ms(&tBegin, &tEnd));
        }
        os_thread_set_status(pSelf, TS_RUNNING);
    }
}

Bool_t OSTryAcquireLatch(LatchP_t pLatch, Mode_t dwMode)
{
    Int32_t w = OSAtomic32Read(&pLatch->dwLockWord);
    if (dwMode == OS_LATCH_SHARED)
        return w < OS_LATCH_WAITING_WRITER && OSAtomic32Cas(&pLatch->dwLockWord, w, w + 1) == w;
    return w == 0 && OSAtomic32Cas(&pLatch->dwLockWord, 0, os_mutex_own_word()) == 0;
}

Bool_t OSTryUpgradeLatch(LatchP_t pLatch)
{
    return OSAtomic32Read(&pLatch->dwLockWord) == 1 &&
           OSAtomic32Cas(&pLatch->dwLockWord, 1, os_mutex_own_word()) == 1;
}

Bool_t OSUpgradeLatch(LatchP_t pLatch, Id_t dwClass)
{
    if (OSTryUpgradeLatch(pLatch))
        return TRUE;
    OSReleaseLatch(pLatch);
    OSAcquireLatch(pLatch, dwClass, OS_LATCH_EXCLUSIVE);
    return FALSE;
}

void OSDegradeLatch(LatchP_t pLatch)
{
    OSAtomic32Set(&pLatch->dwLockWord, 1);
    os_latch_wake(pLatch, TRUE);
}

// Both read the word atomically: other threads change it with CAS while a
// holder asks.
Bool_t OSLatchHeldByMe(const Latch_t *pLatch)
{
    return OSAtomic32Read(&pLatch->dwLockWord) == os_mutex_own_word() ? TRUE : FALSE;
}

Bool_t OSLatchIsHeld(const Latch_t *pLatch)
{
    return (OSAtomic32Read(&pLatch->dwLockWord) & ~OS_LATCH_WAITING_WRITER) != 0 ? TRUE : FALSE;
}

void OSReleaseLatch(LatchP_t pLatch)
{
    Int32_t w = OSAtomic32Read(&pLatch->dwLockWord);
    KV_ASSERT(OSLatchIsHeld(pLatch)); // nothing to release on a free latch
    // An exclusive word is 0x40000000 plus the holder's id, which is 0 for a
    // thread without a descriptor, so 0x40000000 itself is exclusive too.
    if (w >= OS_MUTEX_EXCLUSIVE) {
        OSAtomic32Set(&pLatch->dwLockWord, 0);
        os_latch_wake(pLatch, FALSE);
        return;
    }
    for (;;) {
        Int32_t dwFound = OSAtomic32Cas(&pLatch->dwLockWord, w, w - 1);
        if (dwFound == w)
            break;
        w = dwFound;
    }
    if (w == 1 || w == (OS_LATCH_WAITING_WRITER | 1))
        os_latch_wake(pLatch, FALSE);
}
