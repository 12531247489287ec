// Start-up and shut-down of the lock manager, the per-thread attach and
// detach of a thread's holder pool, new lock lists, and the hooks through
// which the transaction manager lends its slots.
#include <atomic>
#include <cstring>

#include "os/threadvar.h"
#include "src/os/os_heap.h"
#include "src/os/os_thread.h"
#include "src/storage/lock/lm_internal.h"
#include "src/storage/sm_threadvar.h"

// Sets up and tears down the process-wide lock hash and each thread's pool of released holders,
// and routes lock-list and counter calls through replaceable hooks. Start-up must come before any
// lock is taken: it creates the heap, then the bucket table inside it. Holders live in thread
// heaps but point to locks in the global heap, so a pool can outlive the locks it refers to. An
// epoch number, stamped into each pool and compared at its next use or at detach, tells whether
// those pointers may still be followed.
LockHashEntryP_t Lock_g_pHashTable = NULL;
Handle_t Lock_g_hGlobalHeap = NULL;

// Start-up and shut-down each add 1: the first start-up gives 1, its shut-down 2, the next
// start-up 3. A pool stamped 1 is therefore recognised as stale from the shut-down on.
static std::atomic<Count32_t> LM_m_dwEpoch{0};
static std::atomic<Count64_t> LM_m_lwLiveHolders{0};

static LMTxnHooks_t LM_m_hooks = {lm_txn_lock_list, TMIncreaseLockNum, TMDecreaseLockNum};

void lm_set_txn_hooks(const LMTxnHooks_t *pHooks)
{
    if (pHooks == NULL)
        LM_m_hooks = LMTxnHooks_t{lm_txn_lock_list, TMIncreaseLockNum, TMDecreaseLockNum};
    else
        LM_m_hooks = *pHooks;
}

void lm_fill_tm_services(TMServices_t *pServices)
{
    pServices->pfnLockStartup = lm_lock_startup;
    pServices->pfnLockShutdown = lm_lock_shutdown;
    pServices->pfnLockAttach = lm_lock_attach;
    pServices->pfnLockDetach = lm_lock_detach;
    pServices->pfnInitLockList = lm_txn_init_locklist;
    pServices->pfnReleaseLockList = lm_release_locklist;
    pServices->pfnRowLockWaiting = lm_row_lock_waiting;
    pServices->pfnRemoveRowWaiter = lm_remove_row_waiter;
    pServices->pfnLockWaitSema = lm_lock_wait_sema;
}

LockListP_t lm_lock_list_of(AcXid_t aXid)
{
    // Filtering the all-ones id here means that no hook has to expect it.
    if (aXid.dwQuadPart == INVALID_ACXID || LM_m_hooks.fnLockListOf == NULL)
        return NULL;
    return LM_m_hooks.fnLockListOf(aXid);
}

void lm_count_up(AcXid_t aXid, Mode32_t dwType)
{
    if (LM_m_hooks.fnIncreaseLockNum != NULL)
        LM_m_hooks.fnIncreaseLockNum(aXid, dwType);
}

void lm_count_down(AcXid_t aXid, Mode32_t dwType)
{
    if (LM_m_hooks.fnDecreaseLockNum != NULL)
        LM_m_hooks.fnDecreaseLockNum(aXid, dwType);
}

Count32_t lm_epoch(void)
{
    return LM_m_dwEpoch.load(std::memory_order_acquire);
}

void lm_holder_made(void)
{
    // Relaxed order is enough, because the number is only a tally and no other data is published
    // through it.
    LM_m_lwLiveHolders.fetch_add(1, std::memory_order_relaxed);
}

void lm_holder_freed(LockListHolderP_t pHolder)
{
    // Holders have to be freed through this function, not by OSFreeHeap directly, or the live
    // count stays too high.
    LM_m_lwLiveHolders.fetch_sub(1, std::memory_order_relaxed);
    OSFreeHeap(pHolder);
}

Count64_t lm_live_holders(void)
{
    return LM_m_lwLiveHolders.load(std::memory_order_relaxed);
}

Count64_t lm_count_locks(void)
{
    if (Lock_g_pHashTable == NULL)
        return 0;
    Count64_t n = 0;
    for (Id32_t b = 0; b < LM_HASH_SIZE; b++) {
        // One bucket is locked at a time, so the total is exact only while no other thread adds or
        // removes locks.
        OSMutexHolder hold(&Lock_g_pHashTable[b].spinLock, TRUE, "lm_count_locks");
        for (LockP_t p = Lock_g_pHashTable[b].pLock; p != NULL; p = p->pNext)
            n++;
    }
    return n;
}

// Lock_g_hGlobalHeap must be set before the call, since the table is allocated from it. Each
// bucket is initialised by hand, its mutex carrying the bucket number.
LockHashEntryP_t lm_hash_create(Count_t dwHashSize)
{
    LockHashEntryP_t pTable =
        (LockHashEntryP_t)OSAllocHeap(Lock_g_hGlobalHeap, sizeof(LockHashEntry_t) * (Size_t)dwHashSize);
    if (pTable == NULL)
        return NULL;
    for (Count_t i = 0; i < dwHashSize; i++) {
        OSInitializeMutex(&pTable[i].spinLock, SPIN_LM_HASH_ENTRY, (Id32_t)i, (Id32_t)-1);
        pTable[i].pLock = NULL;
    }
    return pTable;
}

Bool_t lm_lock_startup(void)
{
    KV_ASSERT(Lock_g_pHashTable == NULL);
    Lock_g_hGlobalHeap = OSCreateHeap("Lock_Heap", 0);
    if (Lock_g_hGlobalHeap == NULL)
        return FALSE;
    Lock_g_pHashTable = lm_hash_create(LM_HASH_SIZE);
    if (Lock_g_pHashTable == NULL) {
        OSDropHeap(Lock_g_hGlobalHeap);
        Lock_g_hGlobalHeap = NULL;
        return FALSE;
    }
    // The epoch moves on only after the table is in place, so a thread that reads the new number
    // also sees the table pointer. A failed start-up leaves it unchanged.
    LM_m_dwEpoch.fetch_add(1, std::memory_order_acq_rel);
    return TRUE;
}

void lm_lock_shutdown(void)
{
    if (Lock_g_pHashTable == NULL)
        return;
    // From here on every pool's holders belong to a finished start-up: a
    // later detach or acquire drops them without touching a lock.
    LM_m_dwEpoch.fetch_add(1, std::memory_order_acq_rel);
    // The bucket mutexes lie inside the heap, so they are destroyed before it is dropped. The
    // locks are not freed one by one; they go with the heap.
    for (Id32_t b = 0; b < LM_HASH_SIZE; b++)
        OSDestroyMutex(&Lock_g_pHashTable[b].spinLock);
    OSDropHeap(Lock_g_hGlobalHeap);
    Lock_g_pHashTable = NULL;
    Lock_g_hGlobalHeap = NULL;
}

Bool_t lm_lock_attach(void)
{
    SMThreadVarP_t pVars = SMVars();
    if (pVars == NULL || gt_Vars == NULL)
        return FALSE;
    // A repeated attach keeps the existing pool, and with it the holders already in it.
    if (pVars->pLockFreePool != NULL)
        return TRUE;
    LockHolderFreePoolP_t pPool =
        (LockHolderFreePoolP_t)OSCallocHeap(gt_Vars->hPrivateHeap, sizeof(LockHolderFreePool_t));
    if (pPool == NULL)
        return FALSE;
    // The zeroed allocation already gives empty buckets and zero counts, so only the mutex and the
    // epoch need setting.
    OSInitializeMutex(&pPool->spinLock, SPIN_LM_FREE_POOL, (Id32_t)-1, (Id32_t)-1);
    pPool->dwEpoch = lm_epoch();
    pVars->pLockFreePool = pPool;
    return TRUE;
}

// Frees every holder of the pool without touching a lock: their locks went
// with an earlier "Lock_Heap". Only the owning thread calls it.
static void lm_pool_drop_stale(LockHolderFreePoolP_t pPool)
{
    OSMutexHolder hold(&pPool->spinLock, TRUE, "lm_pool_drop_stale");
    for (Id32_t b = 0; b < LM_HASH_SIZE; b++) {
        LockListHolderP_t h = pPool->lhhFreePoolHash.pTable[b];
        while (h != NULL) {
            LockListHolderP_t pNext = h->pHashHolderNext;
            lm_holder_freed(h);
            h = pNext;
        }
        pPool->lhhFreePoolHash.pTable[b] = NULL;
        pPool->dwHitCount[b] = 0;
    }
    pPool->dwHolderCount = 0;
}

LockHolderFreePoolP_t lm_my_pool(void)
{
    SMThreadVarP_t pVars = SMVars();
    if (pVars == NULL)
        return NULL;
    LockHolderFreePoolP_t pPool = (LockHolderFreePoolP_t)pVars->pLockFreePool;
    if (pPool == NULL)
        return NULL;
    Count32_t dwEpoch = lm_epoch();
    // Dropping the stale holders before the new stamp matters: stamped first, the pool would pass
    // as current while its holders still point into a dropped heap.
    if (pPool->dwEpoch != dwEpoch) {
        lm_pool_drop_stale(pPool);
        pPool->dwEpoch = dwEpoch;
    }
    return pPool;
}

void lm_lock_detach(void)
{
    SMThreadVarP_t pVars = SMVars();
    if (pVars == NULL || pVars->pLockFreePool == NULL)
        return;
    LockHolderFreePoolP_t pPool = (LockHolderFreePoolP_t)pVars->pLockFreePool;
    if (pPool->dwEpoch != lm_epoch() || Lock_g_pHashTable == NULL) {
        // Detach after shut-down (or after a new start-up): the locks are
        // gone, only the holders are freed.
        lm_pool_drop_stale(pPool);
    } else {
        for (Id32_t b = 0; b < LM_HASH_SIZE; b++) {
            LockHashEntryP_t pEntry = &Lock_g_pHashTable[b];
            // The bucket lock is taken before the pool lock, the same order as in
            // lm_lock_acquire_do; the reverse could deadlock with a thread acquiring there. A tag
            // has the same bucket number in the hash and the pool, so this one bucket lock guards
            // the locks of all holders in the chain.
            OSAcquireMutexX(&pEntry->spinLock, "lm_lock_detach");
            OSAcquireMutexX(&pPool->spinLock, "lm_lock_detach");
            LockListHolderP_t h = pPool->lhhFreePoolHash.pTable[b];
            while (h != NULL) {
                LockListHolderP_t pNext = h->pHashHolderNext;
                LockP_t pLock = h->pLock;
                // A requester that marks a holder dead has already unlinked it from its lock and
                // taken its bits out. Its pLock may point to a lock freed since, so it is not
                // followed.
                if (lm_h_status(h) != DEAD_HOLDER && pLock != NULL) {
                    lm_unlink_from_lock(pLock, h);
                    // While other holders remain, this holder's bits must leave the counts, or its
                    // modes would go on looking granted. With no holder left the counts vanish
                    // with the lock.
                    if (pLock->pHolder != NULL) {
                        lm_ungrant_bits(pLock, lm_h_mask(h));
                    } else {
                        // Its last holder: the lock leaves its bucket.
                        LockP_t *pp = &pEntry->pLock;
                        // pp points at the link rather than the lock, so removing the first lock
                        // of the bucket needs no special case.
                        while (*pp != NULL && *pp != pLock)
                            pp = &(*pp)->pNext;
                        if (*pp == pLock)
                            *pp = pLock->pNext;
                        OSFreeHeap(pLock);
                    }
                }
                lm_holder_freed(h);
                h = pNext;
            }
            pPool->lhhFreePoolHash.pTable[b] = NULL;
            OSReleaseMutexX(&pPool->spinLock);
            OSReleaseMutexX(&pEntry->spinLock);
        }
    }
    OSDestroyMutex(&pPool->spinLock);
    OSFreeHeap(pPool);
    pVars->pLockFreePool = NULL;
}

LockListP_t lm_txn_init_locklist(AcXid_t aXid)
{
    if (gt_Vars == NULL)
        return NULL;
    LockListP_t pList = (LockListP_t)OSAllocHeap(gt_Vars->hPrivateHeap, sizeof(LockList_t));
    if (pList == NULL)
        return NULL;
    // The holder table, an array of 1024 bucket pointers and a list head, is left to the first
    // lock, so a transaction that locks nothing does not pay for it.
    pList->htSegHolderTable = NULL;
    pList->pRowWaiterFirst = NULL;
    pList->pRowWaiterRear = NULL;
    // Threads that wait for one of this transaction's locks name this thread as the one they wait
    // for in the cycle test, so the list must be made by the thread that runs the transaction.
    pList->dwThreadId = OSGetCurrentThreadId();
    pList->aXid = aXid;
    return pList;
}
