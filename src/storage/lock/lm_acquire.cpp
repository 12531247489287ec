// Acquiring a lock: the transaction's own holder, a holder kept in the
// thread's pool, or a new one; the grant when no holder conflicts, the
// killing of inactive holders that do, and the wait on an active one.
#include "os/threadvar.h"
#include "src/os/os_heap.h"
#include "src/os/os_thread.h"
#include "src/storage/lock/lm_internal.h"

namespace {

// Where the requester's holder came from, for the give-up path.
enum HolderOrigin { kFromList, kFromPool, kNew };

// Gives a request up: a new holder is freed, one taken from the pool goes
// back to it (still linked to its lock, with no mask), and a holder the
// transaction already had keeps what it held.
void lm_give_up(LockHolderFreePoolP_t pPool, Id32_t b, LockListHolderP_t h, HolderOrigin eOrigin)
{
    if (eOrigin == kNew) {
        lm_holder_freed(h);
    } else if (eOrigin == kFromPool) {
        OSMutexHolder hold(&pPool->spinLock, TRUE, "lm_give_up");
        lm_h_set_list(h, NULL);
        lm_pool_push(pPool, b, h);
    }
}

// Grants the requested mode. Called with the bucket lock held; releases it.
void lm_grant(LockHashEntryP_t pEntry, LockP_t pLock, LockListP_t pList, Id32_t b, LockListHolderP_t h,
              Mode8_t mode)
{
    KV_ASSERT(OSMutexHeldByMe(&pEntry->spinLock));
    lm_mark_one_way(pLock, mode);
    Bool_t bNewlyActive = lm_h_status(h) != ACTIVE_HOLDER;
    if (bNewlyActive) {
        if (h->pLock == NULL) {
            h->pLockHolderNext = pLock->pHolder;
            pLock->pHolder = h;
            h->pLock = pLock;
        }
        lm_table_link(pList, b, h);
        lm_h_set_status(h, ACTIVE_HOLDER);
    }
    Mode8_t held = lm_h_mask(h);
    for (int k = 0; k < LM_MODE_BITS; k++) {
        if ((mode & BITS_ON[k]) && !(held & BITS_ON[k]))
            pLock->aGranted[k]++;
    }
    lm_h_set_mask(h, held | mode);
    pLock->maskGrant |= mode;
    h->tmGrantTime = 0;
    OSReleaseMutexX(&pEntry->spinLock);
    // An upgrade of a holder the transaction already had is no new lock.
    if (bNewlyActive)
        lm_count_up(pList->aXid, pLock->lockTag.locktag_type);
}

} // namespace

Bool_t lm_lock_acquire(AcXid_t aXid, const LockTag_t *pLockTag, Mode_t dwLockMode, Bool_t bMustWait)
{
    if (dwLockMode == LM_MODE_NONE)
        return TRUE;
    return lm_lock_acquire_do(aXid, pLockTag, dwLockMode, bMustWait);
}

Bool_t lm_lock_acquire_do(AcXid_t aXid, const LockTag_t *pLockTag, Mode_t dwLockMode, Bool_t bMustWait)
{
    LockListP_t pList = lm_lock_list_of(aXid);
    LockHolderFreePoolP_t pPool = lm_my_pool();
    ThreadInfoP_t pSelf = OSGetCurrentThreadInfo();
    if (pList == NULL || pPool == NULL || pSelf == NULL || Lock_g_pHashTable == NULL || pLockTag == NULL)
        return FALSE;
    const Mode8_t mode = (Mode8_t)dwLockMode;
    const Mode8_t K = lm_conflict_mask(dwLockMode);
    const Id32_t b = lm_tag_bucket(pLockTag);
    LockHashEntryP_t pEntry = &Lock_g_pHashTable[b];

    // 1. The holder table, at the first lock.
    if (pList->htSegHolderTable == NULL) {
        pList->htSegHolderTable =
            (LockHolderHashP_t)OSCallocHeap(gt_Vars->hPrivateHeap, sizeof(LockHolderHash_t));
        if (pList->htSegHolderTable == NULL)
            return FALSE;
    }

    // 2. The transaction's own holder.
    HolderOrigin eOrigin = kFromList;
    LockListHolderP_t h = lm_table_find(pList, pLockTag);
    if (h != NULL && (mode & lm_h_mask(h)) == mode)
        return TRUE;

    // 3. A holder kept in the thread's pool.
    if (h == NULL) {
        OSAcquireMutexX(&pPool->spinLock, "lm_lock_acquire_do");
        LockListHolderP_t p = pPool->lhhFreePoolHash.pTable[b];
        while (p != NULL) {
            LockListHolderP_t pNext = p->pHashHolderNext;
            if (lm_h_status(p) == DEAD_HOLDER) {
                lm_pool_unlink(pPool, b, p);
                lm_holder_freed(p);
            } else if (p->pLock != NULL && lm_tag_equal(&p->pLock->lockTag, pLockTag)) {
                lm_pool_unlink(pPool, b, p);
                pPool->dwHitCount[b]++;
                lm_h_set_list(p, pList);
                p->pWaiterHead = p->pWaiterRear = NULL;
                if ((mode & lm_h_mask(p)) == mode && !lm_one_way_granted(p->pLock)) {
                    // Its grant still stands.
                    lm_h_set_mask(p, mode);
                    lm_h_set_status(p, ACTIVE_HOLDER);
                    p->tmGrantTime = 0;
                    lm_table_link(pList, b, p);
                    OSReleaseMutexX(&pPool->spinLock);
                    lm_count_up(aXid, pLockTag->locktag_type);
                    return TRUE;
                }
                lm_h_set_status(p, INACTIVEE_HOLDER);
                lm_h_set_mask(p, 0);
                h = p;
                eOrigin = kFromPool;
                break;
            }
            p = pNext;
        }
        OSReleaseMutexX(&pPool->spinLock);
    }

    // 4. A new holder.
    if (h == NULL) {
        h = (LockListHolderP_t)OSCallocHeap(gt_Vars->hPrivateHeap, sizeof(LockListHolder_t));
        if (h == NULL)
            return FALSE;
        lm_holder_made();
        h->holderStatus = NEW_HOLDER;
        h->pLockList = pList;
        h->pFreePool = pPool;
        eOrigin = kNew;
    }

    for (;;) {
        // 5. The lock of the tag.
        OSAcquireMutexX(&pEntry->spinLock, "lm_lock_acquire_do");
        LockP_t pLock = h->pLock != NULL ? h->pLock : lm_bucket_find_lock(pEntry, pLockTag);
        if (pLock == NULL) {
            KV_ASSERT(eOrigin == kNew);
            pLock = (LockP_t)OSAllocHeap(Lock_g_hGlobalHeap, sizeof(Lock_t));
            if (pLock == NULL) {
                OSReleaseMutexX(&pEntry->spinLock);
                lm_give_up(pPool, b, h, eOrigin);
                return FALSE;
            }
            pLock->lockTag = *pLockTag;
            pLock->dwHashIndex = b;
            for (int k = 0; k < LM_MODE_BITS; k++)
                pLock->aGranted[k] = (mode & BITS_ON[k]) ? 1 : 0;
            pLock->maskGrant = mode;
            pLock->bOneWayGranted = 0;
            lm_mark_one_way(pLock, mode);
            pLock->pNext = pEntry->pLock;
            pEntry->pLock = pLock;
            pLock->pHolder = h;
            h->pLockHolderNext = NULL;
            h->pLock = pLock;
            lm_table_link(pList, b, h);
            lm_h_set_status(h, ACTIVE_HOLDER);
            lm_h_set_mask(h, mode);
            h->tmGrantTime = 0;
            OSReleaseMutexX(&pEntry->spinLock);
            lm_count_up(aXid, pLockTag->locktag_type);
            return TRUE;
        }

        // 6. Nobody holds a conflicting mode: grant.
        LockListHolderP_t G = NULL;
        if ((K & pLock->maskGrant) != 0) {
            for (LockListHolderP_t p = pLock->pHolder; p != NULL; p = p->pLockHolderNext) {
                if (lm_h_list(p) == pList || (K & lm_h_mask(p)) == 0)
                    continue;
                G = p;
                break;
            }
            if (G == NULL)
                lm_rebuild_grant(pLock);
        }
        if (G == NULL) {
            lm_grant(pEntry, pLock, pList, b, h, mode);
            return TRUE;
        }

        // 7. A conflicting holder: an inactive one loses its grant.
        SpinLockP_t pGLock = &G->pFreePool->spinLock;
        OSAcquireMutexX(pGLock, "lm_lock_acquire_do");
        if (lm_h_status(G) != ACTIVE_HOLDER) {
            Mode8_t gmask = lm_h_mask(G);
            if (gmask == 0) {
                OSReleaseMutexX(pGLock);
                lm_rebuild_grant(pLock);
            } else {
                lm_ungrant_bits(pLock, gmask);
                lm_unlink_from_lock(pLock, G);
                lm_h_set_status(G, DEAD_HOLDER);
                lm_h_set_mask(G, 0);
                OSReleaseMutexX(pGLock);
            }
            OSReleaseMutexX(&pEntry->spinLock);
            continue;
        }

        // 9. An active one: wait for it, unless told not to or the wait
        // would close a wait-for cycle.
        Thread_t dwMaster = lm_h_list(G)->dwThreadId;
        if (!bMustWait || !OSWaitOnThread(pSelf->dwThreadId, dwMaster, 0)) {
            OSReleaseMutexX(pGLock);
            OSReleaseMutexX(&pEntry->spinLock);
            lm_give_up(pPool, b, h, eOrigin);
            return FALSE;
        }
        if (lm_wait_for_holder(pEntry, pLockTag, G, pSelf, dwMaster))
            continue;
        lm_give_up(pPool, b, h, eOrigin);
        return FALSE;
    }
}
