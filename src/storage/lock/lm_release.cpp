// Releasing: one holder of a transaction, or a whole lock list at commit
// and rollback. A released holder goes to its thread's pool still linked to
// its lock with its mask: its grant stands until a conflicting requester
// kills it, a pool trim drops it, or the thread takes it back.
#include "src/os/os_heap.h"
#include "src/storage/lock/lm_internal.h"

namespace {

// Moves an active holder of a lock list into its thread's pool and wakes
// its waiters. Called with the pool's spin lock held.
void lm_holder_to_pool(LockListHolderP_t h)
{
    LockHolderFreePoolP_t pPool = h->pFreePool;
    KV_ASSERT(OSMutexHeldByMe(&pPool->spinLock));
    KV_ASSERT(lm_h_status(h) == ACTIVE_HOLDER && h->pLock != NULL);
    lm_pool_push(pPool, h->pLock->dwHashIndex, h);
    lm_h_set_list(h, NULL);
    lm_wake_queue(&h->pWaiterHead, &h->pWaiterRear);
    lm_h_set_status(h, INACTIVEE_HOLDER);
}

} // namespace

Bool_t lm_release_lock_holder(AcXid_t aXid, const LockTag_t *pLockTag)
{
    return lm_release_lock_holder_do(aXid, pLockTag);
}

Bool_t lm_release_lock_holder_do(AcXid_t aXid, const LockTag_t *pLockTag)
{
    LockListP_t pList = lm_lock_list_of(aXid);
    LockListHolderP_t h = lm_table_find(pList, pLockTag);
    if (h == NULL)
        return TRUE;
    {
        OSMutexHolder hold(&h->pFreePool->spinLock, TRUE, "lm_release_lock_holder_do");
        lm_table_unlink(pList, h->pLock->dwHashIndex, h);
        lm_holder_to_pool(h);
    }
    lm_count_down(aXid, pLockTag->locktag_type);
    return TRUE;
}

Bool_t lm_release_locklist(LockListP_t pLockList)
{
    if (pLockList == NULL)
        return TRUE;
    // The holder counters are lowered after the pool lock is let go: the
    // transaction manager takes its slot lock for them.
    Count32_t aReleased[3] = {0, 0, 0};
    LockHolderHashP_t pTable = pLockList->htSegHolderTable;
    if (pTable != NULL) {
        LockListHolderP_t h = pTable->pLLHeader;
        while (h != NULL) {
            LockListHolderP_t pNext = h->pLLHolderNext;
            h->pLLHolderNext = NULL;
            Mode32_t dwType = h->pLock->lockTag.locktag_type;
            {
                OSMutexHolder hold(&h->pFreePool->spinLock, TRUE, "lm_release_locklist");
                lm_holder_to_pool(h);
            }
            if (dwType < 3)
                aReleased[dwType]++;
            h = pNext;
        }
        pLockList->htSegHolderTable = NULL;
        OSFreeHeap(pTable);
    }
    for (Mode32_t t = 0; t < 3; t++) {
        for (Count32_t i = 0; i < aReleased[t]; i++)
            lm_count_down(pLockList->aXid, t);
    }
    // The list is off its slot: no row waiter can queue any more.
    lm_wake_queue(&pLockList->pRowWaiterFirst, &pLockList->pRowWaiterRear);
    OSFreeHeap(pLockList);

    LockHolderFreePoolP_t pPool = lm_my_pool();
    if (pPool != NULL)
        lm_pool_trim(pPool);
    return TRUE;
}

void lm_pool_trim(LockHolderFreePoolP_t pPool)
{
    if (Lock_g_pHashTable == NULL)
        return;
    auto count = [pPool]() {
        OSMutexHolder hold(&pPool->spinLock, TRUE, "lm_pool_trim");
        return pPool->dwHolderCount;
    };
    while (count() >= LM_POOL_TRIM_AT) {
        for (Id32_t b = 0; b < LM_HASH_SIZE; b++) {
            LockHashEntryP_t pEntry = &Lock_g_pHashTable[b];
            OSAcquireMutexX(&pEntry->spinLock, "lm_pool_trim");
            OSAcquireMutexX(&pPool->spinLock, "lm_pool_trim");
            if (pPool->dwHitCount[b] != 0) {
                // An often re-used bucket stays; its count decays.
                pPool->dwHitCount[b] >>= 2;
            } else {
                LockListHolderP_t h = pPool->lhhFreePoolHash.pTable[b];
                while (h != NULL) {
                    LockListHolderP_t pNext = h->pHashHolderNext;
                    LockP_t pLock = h->pLock;
                    if (lm_h_status(h) == INACTIVEE_HOLDER && pLock != NULL) {
                        lm_ungrant_bits(pLock, lm_h_mask(h));
                        lm_unlink_from_lock(pLock, h);
                    }
                    lm_pool_unlink(pPool, b, h);
                    lm_holder_freed(h);
                    h = pNext;
                }
            }
            Count32_t dwLeft = pPool->dwHolderCount;
            OSReleaseMutexX(&pPool->spinLock);
            OSReleaseMutexX(&pEntry->spinLock);
            if (dwLeft <= LM_POOL_TRIM_TO)
                return;
        }
    }
}
