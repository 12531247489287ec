// The links a holder lives in: its lock's holder chain and grant counts, a
// lock list's holder table and chain, and a thread pool's buckets.
#include "src/storage/lock/lm_internal.h"

// Recounts the grants from the holder chain itself, so aGranted and maskGrant agree with it
// whatever they held before. Holders with masks 1 and 5 give counts 2, 0, 1, 0, 0, 0 and maskGrant
// 5.
void lm_rebuild_grant(LockP_t pLock)
{
    KV_ASSERT(OSMutexHeldByMe(&Lock_g_pHashTable[pLock->dwHashIndex].spinLock));
    Mode8_t mask = 0;
    Count32_t aCount[LM_MODE_BITS] = {0, 0, 0, 0, 0, 0};
    for (LockListHolderP_t h = pLock->pHolder; h != NULL; h = h->pLockHolderNext) {
        Mode8_t m = lm_h_mask(h);
        // A pooled holder that still has a mask is counted, since its grant stands until it is
        // dropped or taken back.
        if (lm_h_status(h) != ACTIVE_HOLDER && m == 0)
            continue;
        mask |= m;
        for (int k = 0; k < LM_MODE_BITS; k++) {
            if (m & BITS_ON[k])
                aCount[k]++;
        }
    }
    for (int k = 0; k < LM_MODE_BITS; k++)
        pLock->aGranted[k] = aCount[k];
    pLock->maskGrant = mask;
}

// Takes one holder's modes off the counts. A mode's bit in maskGrant goes only with its last
// holder: with aGranted[0] at 2, ungranting mask 1 leaves 1 and the bit set, and a second call
// clears it.
void lm_ungrant_bits(LockP_t pLock, Mode8_t mask)
{
    KV_ASSERT(OSMutexHeldByMe(&Lock_g_pHashTable[pLock->dwHashIndex].spinLock));
    for (int k = 0; k < LM_MODE_BITS; k++) {
        if ((mask & BITS_ON[k]) == 0)
            continue;
        if (pLock->aGranted[k] > 0)
            pLock->aGranted[k]--;
        if (pLock->aGranted[k] == 0)
            pLock->maskGrant &= BITS_OFF[k];
    }
}

// Leaves the grant counts alone, so lm_pool_trim calls lm_ungrant_bits first, while the holder's
// lock is still known.
void lm_unlink_from_lock(LockP_t pLock, LockListHolderP_t pHolder)
{
    KV_ASSERT(OSMutexHeldByMe(&Lock_g_pHashTable[pLock->dwHashIndex].spinLock));
    // Walking the address of each link lets the head be removed like any other holder.
    LockListHolderP_t *pp = &pLock->pHolder;
    while (*pp != NULL && *pp != pHolder)
        pp = &(*pp)->pLockHolderNext;
    if (*pp == pHolder)
        *pp = pHolder->pLockHolderNext;
    pHolder->pLockHolderNext = NULL;
    pHolder->pLock = NULL;
}

// Uses the same hash links as lm_table_link, so a push overwrites the holder's place in its list's
// table chain; lm_release_lock_holder_do therefore unlinks it there first.
void lm_pool_push(LockHolderFreePoolP_t pPool, Id32_t b, LockListHolderP_t pHolder)
{
    KV_ASSERT(OSMutexHeldByMe(&pPool->spinLock));
    LockListHolderP_t pFirst = pPool->lhhFreePoolHash.pTable[b];
    pHolder->pHashHolderPrev = NULL;
    pHolder->pHashHolderNext = pFirst;
    if (pFirst != NULL)
        pFirst->pHashHolderPrev = pHolder;
    pPool->lhhFreePoolHash.pTable[b] = pHolder;
    pPool->dwHolderCount++;
}

// The bucket b must be the one the holder was pushed into: a holder without a predecessor is taken
// for the head, and slot b is overwritten.
void lm_pool_unlink(LockHolderFreePoolP_t pPool, Id32_t b, LockListHolderP_t pHolder)
{
    KV_ASSERT(OSMutexHeldByMe(&pPool->spinLock));
    if (pHolder->pHashHolderPrev != NULL)
        pHolder->pHashHolderPrev->pHashHolderNext = pHolder->pHashHolderNext;
    else
        pPool->lhhFreePoolHash.pTable[b] = pHolder->pHashHolderNext;
    if (pHolder->pHashHolderNext != NULL)
        pHolder->pHashHolderNext->pHashHolderPrev = pHolder->pHashHolderPrev;
    pHolder->pHashHolderNext = NULL;
    pHolder->pHashHolderPrev = NULL;
    KV_ASSERT(pPool->dwHolderCount > 0);
    pPool->dwHolderCount--;
}

// Enters the holder in two chains: its bucket, for lookup by tag, and the list-wide pLLHeader
// chain, which lm_release_locklist walks without visiting buckets.
void lm_table_link(LockListP_t pList, Id32_t b, LockListHolderP_t pHolder)
{
    LockHolderHashP_t pTable = pList->htSegHolderTable;
    LockListHolderP_t pFirst = pTable->pTable[b];
    pHolder->pHashHolderPrev = NULL;
    pHolder->pHashHolderNext = pFirst;
    if (pFirst != NULL)
        pFirst->pHashHolderPrev = pHolder;
    pTable->pTable[b] = pHolder;
    pHolder->pLLHolderNext = pTable->pLLHeader;
    pTable->pLLHeader = pHolder;
}

void lm_table_unlink(LockListP_t pList, Id32_t b, LockListHolderP_t pHolder)
{
    LockHolderHashP_t pTable = pList->htSegHolderTable;
    if (pHolder->pHashHolderPrev != NULL)
        pHolder->pHashHolderPrev->pHashHolderNext = pHolder->pHashHolderNext;
    else
        pTable->pTable[b] = pHolder->pHashHolderNext;
    if (pHolder->pHashHolderNext != NULL)
        pHolder->pHashHolderNext->pHashHolderPrev = pHolder->pHashHolderPrev;
    pHolder->pHashHolderNext = NULL;
    pHolder->pHashHolderPrev = NULL;
    // The list-wide chain has no back links, so the predecessor has to be searched from the
    // header.
    LockListHolderP_t *pp = &pTable->pLLHeader;
    while (*pp != NULL && *pp != pHolder)
        pp = &(*pp)->pLLHolderNext;
    if (*pp == pHolder)
        *pp = pHolder->pLLHolderNext;
    pHolder->pLLHolderNext = NULL;
}

LockListHolderP_t lm_table_find(LockListP_t pList, const LockTag_t *pTag)
{
    if (pList == NULL || pList->htSegHolderTable == NULL)
        return NULL;
    for (LockListHolderP_t h = pList->htSegHolderTable->pTable[lm_tag_bucket(pTag)]; h != NULL;
         h = h->pHashHolderNext) {
        // Different tags can share a bucket: relation 5 and segment 5 have equal fields and differ
        // only in type.
        if (h->pLock != NULL && lm_tag_equal(&h->pLock->lockTag, pTag))
            return h;
    }
    return NULL;
}

// The result is guarded by the entry's spin lock; lm_wait_for_holder looks the lock up again after
// letting go of it.
LockP_t lm_bucket_find_lock(LockHashEntryP_t pEntry, const LockTag_t *pTag)
{
    KV_ASSERT(OSMutexHeldByMe(&pEntry->spinLock));
    for (LockP_t p = pEntry->pLock; p != NULL; p = p->pNext) {
        if (lm_tag_equal(&p->lockTag, pTag))
            return p;
    }
    return NULL;
}
