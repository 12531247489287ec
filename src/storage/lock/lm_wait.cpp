// Waiter queues and the wait itself: a waiter sleeps on its own thread's
// semaphore in slices, and is entered in the platform's wait-for chain
// before it queues, so that a wait that would close a cycle is refused.
#include "src/os/os_elog.h"
#include "src/os/os_exthook.h"
#include "src/os/os_thread.h"
#include "src/storage/lock/lm_internal.h"

void lm_queue_waiter(LockListWaiterP_t *ppHead, LockListWaiterP_t *ppRear, LockListWaiterP_t pWaiter)
{
    pWaiter->pNext = NULL;
    if (*ppRear == NULL) {
        *ppHead = pWaiter;
    } else {
        (*ppRear)->pNext = pWaiter;
    }
    *ppRear = pWaiter;
}

void lm_wake_queue(LockListWaiterP_t *ppHead, LockListWaiterP_t *ppRear)
{
    LockListWaiterP_t w = *ppHead;
    *ppHead = NULL;
    *ppRear = NULL;
    while (w != NULL) {
        // The record lives on the waiter's stack: everything is read from
        // it before the signal lets the waiter return.
        LockListWaiterP_t pNext = w->pNext;
        Thread_t dwThread = w->dwThreadId;
        SemaP_t pSema = w->pSema;
        OSWaitOffThread(dwThread);
        OSSignalSema(pSema, TRUE);
        w = pNext;
    }
}

void lm_lock_remove_waiter(LockListWaiterP_t *pWaiterHead, LockListWaiterP_t *pWaiterRear,
                           LockListWaiterP_t pRemoveWaiter)
{
    LockListWaiterP_t pPrev = NULL;
    for (LockListWaiterP_t w = *pWaiterHead; w != NULL; pPrev = w, w = w->pNext) {
        if (w->dwThreadId != pRemoveWaiter->dwThreadId)
            continue;
        OSWaitOffThread(w->dwThreadId);
        if (pPrev == NULL)
            *pWaiterHead = w->pNext;
        else
            pPrev->pNext = w->pNext;
        if (*pWaiterRear == w)
            *pWaiterRear = pPrev;
        w->pNext = NULL;
        return;
    }
}

void lm_remove_row_waiter(LockListP_t pLockList, LockListWaiterP_t pWaiter)
{
    if (pLockList != NULL && pWaiter != NULL)
        lm_lock_remove_waiter(&pLockList->pRowWaiterFirst, &pLockList->pRowWaiterRear, pWaiter);
}

Bool_t lm_row_lock_waiting(LockListP_t pLockHolderList, LockListWaiterP_t pWaiter)
{
    ThreadInfoP_t pSelf = OSGetCurrentThreadInfo();
    if (pSelf == NULL || pLockHolderList == NULL || pWaiter == NULL)
        return FALSE;
    pWaiter->pNext = NULL;
    pWaiter->pSema = &pSelf->sSema;
    pWaiter->dwThreadId = pSelf->dwThreadId;
    if (!OSWaitOnThread(pSelf->dwThreadId, pLockHolderList->dwThreadId, 0))
        return FALSE;
    lm_queue_waiter(&pLockHolderList->pRowWaiterFirst, &pLockHolderList->pRowWaiterRear, pWaiter);
    return TRUE;
}

Bool_t lm_wait_for_holder(LockHashEntryP_t pEntry, const LockTag_t *pTag, LockListHolderP_t G,
                          ThreadInfoP_t pSelf, Thread_t dwMaster)
{
    KV_ASSERT(OSMutexHeldByMe(&pEntry->spinLock) && OSMutexHeldByMe(&G->pFreePool->spinLock));
    KV_ASSERT(lm_h_status(G) == ACTIVE_HOLDER);
    LockListWaiter_t waiter{NULL, &pSelf->sSema, pSelf->dwThreadId};
    Count64_t lwCount = OSResetSema(&pSelf->sSema);
    lm_queue_waiter(&G->pWaiterHead, &G->pWaiterRear, &waiter);
    OSReleaseMutexX(&G->pFreePool->spinLock);
    OSReleaseMutexX(&pEntry->spinLock);
    if (lm_lock_wait_sema(&pSelf->sSema, dwMaster, lwCount))
        return TRUE;

    // Given up. G is touched only while it is still a holder of the lock,
    // which is looked up again: the waiter keeps no hold on either.
    {
        OSMutexHolder hold(&pEntry->spinLock, TRUE, "lm_wait_for_holder");
        LockP_t pNow = lm_bucket_find_lock(pEntry, pTag);
        for (LockListHolderP_t p = pNow != NULL ? pNow->pHolder : NULL; p != NULL; p = p->pLockHolderNext) {
            if (p == G) {
                OSMutexHolder holdG(&G->pFreePool->spinLock, TRUE, "lm_wait_for_holder");
                lm_lock_remove_waiter(&G->pWaiterHead, &G->pWaiterRear, &waiter);
                break;
            }
        }
    }
    // A releaser that took the waiter off already cleared the record.
    OSWaitOffThread(pSelf->dwThreadId);
    return FALSE;
}

static Count_t LM_m_dwWaitSliceMs = LM_WAIT_SLICE_MS;
static LMEarlyExitFN_t LM_m_fnEarlyExit = EXTEarlyExit;

void lm_set_wait_slice(Count_t dwMilliseconds, LMEarlyExitFN_t fnEarlyExit)
{
    LM_m_dwWaitSliceMs = dwMilliseconds != 0 ? dwMilliseconds : LM_WAIT_SLICE_MS;
    LM_m_fnEarlyExit = fnEarlyExit != NULL ? fnEarlyExit : EXTEarlyExit;
}

Bool_t lm_lock_wait_sema(SemaP_t pSema, Thread_t dwWaitingFor, Count64_t lwSignalCnt)
{
    for (;;) {
        if (OSTimedWaitSemaEx(pSema, SEMA_LM_SUSPEND_ON_LOCK, LM_m_dwWaitSliceMs, dwWaitingFor, lwSignalCnt))
            return TRUE;
        if (LM_m_fnEarlyExit() != 0) {
            ELOGSetLastError_(OS_ERR_EARLY_EXIT);
            return FALSE;
        }
    }
}
