// Questions about a lock without acquiring it: wait until no active holder
// of another transaction holds a conflicting mode (segment checks), and
// whether a transaction holds a relation lock strongly enough.
#include "src/os/os_thread.h"
#include "src/storage/lock/lm_internal.h"

namespace {

// Answers questions about a tag's lock without granting anything. The waiting check tries the
// cheapest proof first, the transaction's own holder and then the calling thread's pool. Failing
// both, it walks the lock's holders under the bucket lock, sleeps on an active conflicting one and
// starts the walk afresh. The relation check reads the transaction's own holder table alone and
// does not wait.
enum CheckAnswer { kCovered, kNotCovered, kUnknown };

// A pooled holder of the tag: does its standing grant cover the mode? Dead
// holders met on the way are freed.
CheckAnswer lm_check_pool(LockHolderFreePoolP_t pPool, Id32_t b, const LockTag_t *pTag, Mode8_t mode)
{
    OSMutexHolder hold(&pPool->spinLock, TRUE, "lm_lock_check_and_wait");
    LockListHolderP_t p = pPool->lhhFreePoolHash.pTable[b];
    while (p != NULL) {
        LockListHolderP_t pNext = p->pHashHolderNext;
        if (lm_h_status(p) == DEAD_HOLDER) {
            lm_pool_unlink(pPool, b, p);
            lm_holder_freed(p);
        } else if (p->pLock != NULL && lm_tag_equal(&p->pLock->lockTag, pTag)) {
            if (lm_one_way_granted(p->pLock))
                return kNotCovered; // its grant proves nothing
            // A standing grant is still counted in the lock, so a conflicting requester must first
            // mark this holder dead. With mask 5, mode 4 gives 4 and is covered; with mask 1 it
            // gives 0 and is not.
            return (mode & lm_h_mask(p)) == mode ? kCovered : kNotCovered;
        }
        p = pNext;
    }
    return kUnknown;
}

} // namespace

Bool_t lm_lock_check_and_wait(LockListP_t pLockList, const LockTag_t *pLockTag, Mode_t dwLockMode)
{
    LockHolderFreePoolP_t pPool = lm_my_pool();
    ThreadInfoP_t pSelf = OSGetCurrentThreadInfo();
    if (pLockList == NULL || pLockTag == NULL || pPool == NULL || pSelf == NULL || Lock_g_pHashTable == NULL)
        return FALSE;
    const Mode8_t mode = (Mode8_t)dwLockMode;
    const Mode8_t K = lm_conflict_mask(dwLockMode);
    const Id32_t b = lm_tag_bucket(pLockTag);
    LockHashEntryP_t pEntry = &Lock_g_pHashTable[b];

    LockListHolderP_t h = lm_table_find(pLockList, pLockTag);
    if (h != NULL && (mode & lm_h_mask(h)) == mode)
        return TRUE;
    if (h == NULL && lm_check_pool(pPool, b, pLockTag, mode) == kCovered)
        return TRUE;

    for (;;) {
        OSAcquireMutexX(&pEntry->spinLock, "lm_lock_check_and_wait");
        LockP_t pLock = lm_bucket_find_lock(pEntry, pLockTag);
        // maskGrant may keep bits nobody holds any more but misses none, so no overlap with K
        // settles the answer, while an overlap still needs the walk.
        if (pLock == NULL || (K & pLock->maskGrant) == 0 || pLock->pHolder == NULL) {
            OSReleaseMutexX(&pEntry->spinLock);
            return TRUE;
        }
        LockListHolderP_t G = NULL;
        for (LockListHolderP_t p = pLock->pHolder; p != NULL; p = p->pLockHolderNext) {
            if (lm_h_list(p) == pLockList || (K & lm_h_mask(p)) == 0)
                continue;
            // The owner may change the status under the pool lock alone, so the deciding read is
            // made with it held. An inactive holder keeps its grant, since nothing is granted
            // here.
            OSAcquireMutexX(&p->pFreePool->spinLock, "lm_lock_check_and_wait");
            if (lm_h_status(p) == ACTIVE_HOLDER) {
                G = p; // its pool lock stays held
                break;
            }
            OSReleaseMutexX(&p->pFreePool->spinLock);
        }
        if (G == NULL) {
            OSReleaseMutexX(&pEntry->spinLock);
            return TRUE;
        }
        Thread_t dwMaster = lm_h_list(G)->dwThreadId;
        if (!OSWaitOnThread(pSelf->dwThreadId, dwMaster, 0)) {
            OSReleaseMutexX(&G->pFreePool->spinLock);
            OSReleaseMutexX(&pEntry->spinLock);
            return FALSE;
        }
        // TRUE says only that G let go. Both locks were released for the sleep, so the tag's lock
        // is looked up again.
        if (lm_wait_for_holder(pEntry, pLockTag, G, pSelf, dwMaster))
            continue;
        return FALSE;
    }
}

Bool_t lm_check_relation_lock_holder(LockListP_t pLockList, const LockTag_t *pLockTag, Mode_t dwLockMode)
{
    LockListHolderP_t h = lm_table_find(pLockList, pLockTag);
    if (h == NULL)
        return FALSE;
    Mode8_t held = lm_h_mask(h);
    // With mask 5, S tests 5 & 20 = 4 and passes, while X tests 5 & 16 = 0 and fails.
    if (dwLockMode == LM_MODE_S)
        return (held & (LM_MODE_S | LM_MODE_X)) != 0;
    return (held & LM_MODE_X) != 0;
}
