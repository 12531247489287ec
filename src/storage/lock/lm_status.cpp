// The lock status listing: one record per active holder with a mode, bucket
// by bucket.
#include "os/threadvar.h"
#include "src/os/os_heap.h"
#include "src/storage/lock/lm_internal.h"

void lm_free_lock_status(LockStatusP_t pList)
{
    while (pList != NULL) {
        LockStatusP_t pNext = pList->pNext;
        OSFreeHeap(pList);
        pList = pNext;
    }
}

// Takes each holder's pool lock inside the bucket lock, the same order as lm_pool_trim.
Bool_t lm_get_lockstatus_from_lock(LockP_t pLock, LockStatusP_t *ppLockStatusList)
{
    KV_ASSERT(OSMutexHeldByMe(&Lock_g_pHashTable[pLock->dwHashIndex].spinLock));
    for (LockListHolderP_t h = pLock->pHolder; h != NULL; h = h->pLockHolderNext) {
        // Releasing a holder clears its list and status under this lock, so an active holder seen
        // here still has the list that wXid is read from.
        OSMutexHolder hold(&h->pFreePool->spinLock, TRUE, "lm_get_lockstatus_from_lock");
        Mode8_t mask = lm_h_mask(h);
        if (lm_h_status(h) != ACTIVE_HOLDER || mask == 0)
            continue;
        LockStatusP_t s = (LockStatusP_t)OSCallocHeap(gt_Vars->hPrivateHeap, sizeof(LockStatus_t));
        // Records already linked stay in the caller's list, which lm_get_lock_status then frees.
        if (s == NULL)
            return FALSE;
        s->hLockHandle = (Handle_t)h;
        s->wXid = lm_h_list(h)->aXid.dwQuadPart;
        s->wLockType = (Mode8_t)pLock->lockTag.locktag_type;
        s->dwField1 = pLock->lockTag.locktag_field1;
        s->dwField2 = pLock->lockTag.locktag_field2;
        s->dwField3 = pLock->lockTag.locktag_field3;
        s->byLockMode = mask;
        s->lwLockTime = h->tmGrantTime;
        s->bBlocker = h->pWaiterHead != NULL;
        s->pNext = *ppLockStatusList;
        *ppLockStatusList = s;
    }
    return TRUE;
}

// Adds one bucket's records to the front of *pList, which must be NULL or a valid list on entry.
// *bFinished is written only for a bucket number past the table, so the caller sets it to FALSE
// beforehand and counts buckets upwards.
Bool_t lm_get_lock_status(Id_t dwBucketId, LockStatusP_t *pList, Bool_t *bFinished)
{
    if (dwBucketId >= LM_HASH_SIZE) {
        *bFinished = TRUE;
        return TRUE;
    }
    if (Lock_g_pHashTable == NULL || gt_Vars == NULL)
        return FALSE;
    LockHashEntryP_t pEntry = &Lock_g_pHashTable[dwBucketId];
    Bool_t bOk = TRUE;
    {
        OSMutexHolder hold(&pEntry->spinLock, TRUE, "lm_get_lock_status");
        for (LockP_t p = pEntry->pLock; p != NULL && bOk; p = p->pNext)
            bOk = lm_get_lockstatus_from_lock(p, pList);
    }
    // A failure drops the whole list, including records gathered from earlier buckets.
    if (!bOk) {
        lm_free_lock_status(*pList);
        *pList = NULL;
    }
    return bOk;
}
