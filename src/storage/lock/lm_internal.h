// The lock manager's own records and helpers, shared by its files and its
// tests. See README.md in this folder for the states and the lock order.
#pragma once

#include "os/kv_assert.h"
#include "src/os/os_mutex.h"
#include "src/os/os_thread.h"
#include "src/storage/lock/lm.h"

// One per locked tag, from "Lock_Heap", chained in its bucket.
struct tagLock {
    LockTag_t lockTag;
    struct tagLock *pNext;
    LockListHolderP_t pHolder; // first holder
    Count32_t aGranted[LM_MODE_BITS];
    Mode8_t maskGrant; // bits with a non-zero count (never fewer than held)
    Id32_t dwHashIndex;
    // Set (for the lock's life) at the first grant of a one-way mode: a
    // pooled holder's standing grant is then no proof that nobody holds a
    // mode the re-requested one conflicts with (lm_one_way_mode).
    Bool8_t bOneWayGranted;
};

typedef struct tagLockHashEntry {
    SpinLock_t spinLock;
    LockP_t pLock;
} LockHashEntry_t, *LockHashEntryP_t;

typedef enum HolderStatusType {
    NEW_HOLDER = 0,
    ACTIVE_HOLDER = 1,
    INACTIVEE_HOLDER = 2,
    DEAD_HOLDER = 3
} HolderStatusType;

struct tagLockHolderFreePool;

// One per (transaction or thread, lock), from the acquiring thread's private
// heap. pLock, pLockList, maskHold and holderStatus are read by other
// threads under the lock's bucket lock while the owner changes some of them
// under the pool lock alone: they are read and written through the lm_h_*
// accessors (relaxed atomics); the decision that matters is always made
// again under the pool lock.
struct tagLockListHolder {
    struct tagLockListHolder *pLLHolderNext;
    struct tagLockListHolder *pLockHolderNext;
    struct tagLockListHolder *pHashHolderNext;
    struct tagLockListHolder *pHashHolderPrev;
    LockListWaiterP_t pWaiterHead;
    LockListWaiterP_t pWaiterRear;
    LockP_t pLock;
    LockListP_t pLockList;
    Mode8_t maskHold;
    Mode8_t holderStatus;
    struct tagLockHolderFreePool *pFreePool;
    Time_t tmGrantTime;
};

struct tagLockHolderHash {
    LockListHolderP_t pLLHeader;
    LockListHolderP_t pTable[LM_HASH_SIZE];
};

typedef struct tagLockHolderFreePool {
    Count32_t dwHolderCount;
    Count32_t dwHitCount[LM_HASH_SIZE];
    LockHolderHash_t lhhFreePoolHash;
    SpinLock_t spinLock;
    // The lock manager's start-up its holders belong to; a pool of an
    // earlier start-up has its holders dropped without touching the locks
    // (freed with the earlier "Lock_Heap").
    Count32_t dwEpoch;
} LockHolderFreePool_t, *LockHolderFreePoolP_t;

extern LockHashEntryP_t Lock_g_pHashTable;
extern Handle_t Lock_g_hGlobalHeap;

// Trim bounds of a thread's pool.
#define LM_POOL_TRIM_AT 256
#define LM_POOL_TRIM_TO 128

// A one-way mode conflicts with held modes that do not conflict with it
// when it is held (32, and combinations such as 3, whose conflict mask is 0
// while single modes conflict with their bits).
Bool_t lm_one_way_mode(Mode_t dwLockMode);
inline void lm_mark_one_way(LockP_t pLock, Mode_t dwLockMode)
{
    if (lm_one_way_mode(dwLockMode))
        __atomic_store_n(&pLock->bOneWayGranted, (Bool8_t)1, __ATOMIC_SEQ_CST);
}
inline Bool_t lm_one_way_granted(const Lock_t *pLock)
{
    return __atomic_load_n(&pLock->bOneWayGranted, __ATOMIC_SEQ_CST) != 0;
}

// --- Accessors of the fields read across threads.
inline Mode8_t lm_h_status(const LockListHolder_t *h)
{
    return __atomic_load_n(&h->holderStatus, __ATOMIC_RELAXED);
}
inline void lm_h_set_status(LockListHolder_t *h, Mode8_t s)
{
    __atomic_store_n(&h->holderStatus, s, __ATOMIC_RELAXED);
}
inline Mode8_t lm_h_mask(const LockListHolder_t *h)
{
    return __atomic_load_n(&h->maskHold, __ATOMIC_RELAXED);
}
inline void lm_h_set_mask(LockListHolder_t *h, Mode8_t m)
{
    __atomic_store_n(&h->maskHold, m, __ATOMIC_RELAXED);
}
inline LockListP_t lm_h_list(const LockListHolder_t *h)
{
    return __atomic_load_n(&h->pLockList, __ATOMIC_RELAXED);
}
inline void lm_h_set_list(LockListHolder_t *h, LockListP_t l)
{
    __atomic_store_n(&h->pLockList, l, __ATOMIC_RELAXED);
}

// --- Shared steps (lm_grant.cpp, lm_pool.cpp)
// The calling thread's pool (NULL when the thread is not attached); a pool
// of an earlier start-up is emptied first.
LockHolderFreePoolP_t lm_my_pool(void);
// Counts of the lock rebuilt from its holders that are ACTIVE or hold a
// mask. Called with the lock's bucket lock held.
void lm_rebuild_grant(LockP_t pLock);
// Takes a holder's bits out of its lock's counts. Called with the lock's
// bucket lock held.
void lm_ungrant_bits(LockP_t pLock, Mode8_t mask);
// Unlinks a holder from its lock's holder chain. Called with the bucket lock.
void lm_unlink_from_lock(LockP_t pLock, LockListHolderP_t pHolder);
// Pool bucket links; called with the pool's spin lock held.
void lm_pool_push(LockHolderFreePoolP_t pPool, Id32_t b, LockListHolderP_t pHolder);
void lm_pool_unlink(LockHolderFreePoolP_t pPool, Id32_t b, LockListHolderP_t pHolder);
// Holder-table links of a lock list (bucket and chain).
void lm_table_link(LockListP_t pList, Id32_t b, LockListHolderP_t pHolder);
void lm_table_unlink(LockListP_t pList, Id32_t b, LockListHolderP_t pHolder);
LockListHolderP_t lm_table_find(LockListP_t pList, const LockTag_t *pTag);
// The lock of a tag in its bucket, or NULL. Called with the bucket lock.
LockP_t lm_bucket_find_lock(LockHashEntryP_t pEntry, const LockTag_t *pTag);
// Queues the calling thread on the active holder G (its wait-for record
// already made) and sleeps until G lets go: TRUE. When the wait is given up,
// the waiter leaves G's queue (if G is still a holder of the tag's lock) and
// its wait-for record, and the answer is FALSE. Called with the tag's bucket
// lock and G's pool lock held; returns with neither.
Bool_t lm_wait_for_holder(LockHashEntryP_t pEntry, const LockTag_t *pTag, LockListHolderP_t G,
                          ThreadInfoP_t pSelf, Thread_t dwMaster);
// Wakes every waiter of a queue (wait-for record cleared, semaphore
// signalled) and empties it. Called with the guarding lock held.
void lm_wake_queue(LockListWaiterP_t *ppHead, LockListWaiterP_t *ppRear);
// Appends a waiter at the tail of a queue.
void lm_queue_waiter(LockListWaiterP_t *ppHead, LockListWaiterP_t *ppRear, LockListWaiterP_t pWaiter);
// Trims the calling thread's pool (after a lock list's release).
void lm_pool_trim(LockHolderFreePoolP_t pPool);
// The hooks in force.
LockListP_t lm_lock_list_of(AcXid_t aXid);
void lm_count_up(AcXid_t aXid, Mode32_t dwType);
void lm_count_down(AcXid_t aXid, Mode32_t dwType);
// The start-up the lock manager is in (0 before the first, changes at each
// start-up and shut-down).
Count32_t lm_epoch(void);

// --- Test seams: the length of one wait slice and the early-exit test
// (EXTEarlyExit, which answers no in this program). Only while no thread
// waits.
typedef Int_t (*LMEarlyExitFN_t)(void);
void lm_set_wait_slice(Count_t dwMilliseconds, LMEarlyExitFN_t fnEarlyExit);

// Holder and lock counts for the tests' leak checks: holders alive (made
// and not yet freed) in the whole process, locks in the hash.
Count64_t lm_live_holders(void);
Count64_t lm_count_locks(void);
void lm_holder_made(void);
void lm_holder_freed(LockListHolderP_t pHolder);
