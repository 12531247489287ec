// The transaction manager's lock calls: each builds the tag of what it
// locks and hands it to the lock manager with the transaction's id.
#include "src/storage/lock/lm_internal.h"
#include "src/storage/txn/txn_internal.h"

// Refuses the invalid transaction id before the lock manager sees it. The TMLock calls pass
// bMustWait as TRUE, the TMTryLock calls as FALSE.
static Bool_t lm_wrap_acquire(AcXid_t aXid, const LockTag_t &tag, Mode_t dwLockMode, Bool_t bMustWait)
{
    if (aXid.dwQuadPart == INVALID_ACXID)
        return FALSE;
    return lm_lock_acquire(aXid, &tag, dwLockMode, bMustWait);
}

// FALSE comes back only for an invalid id: releasing a lock the transaction does not hold also
// returns TRUE.
static Bool_t lm_wrap_release(AcXid_t aXid, const LockTag_t &tag)
{
    if (aXid.dwQuadPart == INVALID_ACXID)
        return FALSE;
    return lm_release_lock_holder(aXid, &tag);
}

Bool_t TMLockRelation(AcXid_t aXid, Id32_t relOid, Mode_t dwLockMode)
{
    return lm_wrap_acquire(aXid, lm_relation_tag(relOid), dwLockMode, TRUE);
}

Bool_t TMTryLockRelation(AcXid_t aXid, Id32_t relOid, Mode_t dwLockMode)
{
    return lm_wrap_acquire(aXid, lm_relation_tag(relOid), dwLockMode, FALSE);
}

// The tag stores objectSubId first, then classId and objectId. As the bucket is computed from the
// first two, objects of one class with equal sub-ids share a bucket and are told apart by the tag
// comparison.
Bool_t TMLockObject(AcXid_t aXid, Id32_t classId, Id32_t objectId, Id32_t objectSubId, Mode_t dwLockMode)
{
    return lm_wrap_acquire(aXid, lm_object_tag(classId, objectId, objectSubId), dwLockMode, TRUE);
}

Bool_t TMTryLockObject(AcXid_t aXid, Id32_t classId, Id32_t objectId, Id32_t objectSubId, Mode_t dwLockMode)
{
    return lm_wrap_acquire(aXid, lm_object_tag(classId, objectId, objectSubId), dwLockMode, FALSE);
}

// The tag keeps the low 48 bits of segId: 0x200000005 becomes fields 5 and 2. Ids that differ only
// above bit 47 name the same lock.
Bool_t TMLockSegment(AcXid_t aXid, Uint64_t segId, Mode_t dwLockMode)
{
    return lm_wrap_acquire(aXid, lm_segment_tag(segId), dwLockMode, TRUE);
}

Bool_t TMTryLockSegment(AcXid_t aXid, Uint64_t segId, Mode_t dwLockMode)
{
    return lm_wrap_acquire(aXid, lm_segment_tag(segId), dwLockMode, FALSE);
}

// Takes no mode, because the transaction's holder for this tag is released as a whole, with every
// mode in its mask.
Bool_t TMUnlockRelation(AcXid_t aXid, Id32_t relOid)
{
    return lm_wrap_release(aXid, lm_relation_tag(relOid));
}

Bool_t TMUnlockObject(AcXid_t aXid, Id32_t classId, Id32_t objectId, Id32_t objectSubId)
{
    return lm_wrap_release(aXid, lm_object_tag(classId, objectId, objectSubId));
}

Bool_t TMUnlockSegment(AcXid_t aXid, Uint64_t segId)
{
    return lm_wrap_release(aXid, lm_segment_tag(segId));
}

// A transaction without a lock list gets FALSE at once; otherwise the answer comes from the
// holders of that list.
Bool_t TMCheckRelationLock(AcXid_t aXid, Id32_t relOid, Mode_t dwLockMode)
{
    LockListP_t pList = lm_lock_list_of(aXid);
    if (pList == NULL)
        return FALSE;
    LockTag_t tag = lm_relation_tag(relOid);
    return lm_check_relation_lock_holder(pList, &tag, dwLockMode);
}

Bool_t TMCheckAndWaitSegment(AcXid_t aXid, Uint64_t segId, Mode_t dwLockMode)
{
    LockListP_t pList = lm_lock_list_of(aXid);
    if (pList == NULL)
        return FALSE;
    LockTag_t tag = lm_segment_tag(segId);
    return lm_lock_check_and_wait(pList, &tag, dwLockMode);
}

// One look at the list-wide chain covers all buckets. Released holders are unlinked from it, so
// grants kept in a thread's pool do not count.
Bool_t TMIsHoldLock(AcXid_t aXid)
{
    LockListP_t pList = lm_lock_list_of(aXid);
    return pList != NULL && pList->htSegHolderTable != NULL && pList->htSegHolderTable->pLLHeader != NULL;
}

Bool_t TMGetLockStatus(Id_t dwBucketId, LockStatusP_t *pList, Bool_t *bFinished)
{
    return lm_get_lock_status(dwBucketId, pList, bFinished);
}

LockListP_t lm_txn_lock_list(AcXid_t aXid)
{
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    // Finding a slot is not enough: tm_slot_holds must also accept this id before the slot's list
    // is handed out.
    if (pSlot == NULL || !tm_slot_holds(pSlot, aXid))
        return NULL;
    return tm_slot_locklist(pSlot);
}

// Returns the counter's address inside the slot, so the caller must hold slotSpinLock when it
// reads or changes the value.
static Count64_t *lm_slot_counter(AcXidSlotP_t pSlot, Mode32_t dwType)
{
    switch (dwType) {
    case LM_TAG_RELATION:
        return &pSlot->lwRelHolderNum;
    case LM_TAG_OBJECT:
        return &pSlot->lwObjHolderNum;
    case LM_TAG_SEGMENT:
        return &pSlot->lwSegHolderNum;
    default:
        return NULL;
    }
}

void TMIncreaseLockNum(AcXid_t aXid, Mode32_t dwType)
{
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    // A missing slot and an unknown tag type both end as a NULL pCount, so past the check below
    // pSlot is known to be set.
    Count64_t *pCount = pSlot != NULL ? lm_slot_counter(pSlot, dwType) : NULL;
    if (pCount == NULL)
        return;
    OSMutexHolder hold(&pSlot->slotSpinLock, TRUE, "TMIncreaseLockNum");
    (*pCount)++;
}

void TMDecreaseLockNum(AcXid_t aXid, Mode32_t dwType)
{
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    Count64_t *pCount = pSlot != NULL ? lm_slot_counter(pSlot, dwType) : NULL;
    if (pCount == NULL)
        return;
    OSMutexHolder hold(&pSlot->slotSpinLock, TRUE, "TMDecreaseLockNum");
    // The counter stops at zero, so a surplus decrease has no effect.
    if (*pCount > 0)
        (*pCount)--;
}
