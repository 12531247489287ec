// Replay of one transaction redo record with transaction tracking: the
// transactions the log names are re-created in their own slots while their
// records are replayed and ended again at their commit records, so that
// after the replay the slots still holding a lock list are the transactions
// left unfinished.
#include <cstring>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_timeconv.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/logrec/lr_redo_apply.h"
#include "src/storage/txn/txn_internal.h"
#include "src/storage/txn/txn_rec.h"

// Claims the id's slot through tm_alloc_activeXid, then fills it under slotSpinLock and attaches a
// lock list, which is what marks the slot as held by an unfinished transaction for the rest of
// recovery. Returns rec_aXid, or INVALID_ACXID when no slot, id or lock list could be had.
AcXid_t tm_recovery_start_transaction(AcXid_t rec_aXid, PhyXid_t pXid)
{
    AcXid_t aNone;
    aNone.dwQuadPart = INVALID_ACXID;
    AcXidSlotP_t pSlot = tm_get_slot(rec_aXid);
    if (pSlot == nullptr)
        return aNone;
    AcXid_t aXid = tm_alloc_activeXid(&rec_aXid);
    if (aXid.dwQuadPart == INVALID_ACXID)
        return aNone;
    LockListP_t pList =
        tm_services()->pfnInitLockList != nullptr ? tm_services()->pfnInitLockList(rec_aXid) : nullptr;
    OSAcquireMutexX(&pSlot->slotSpinLock, "tm_recovery_start_transaction");
    pSlot->snapShot.snapScn = TMGetSysScn();
    pSlot->snapShot.pXid = pXid;
    pSlot->bRecovery = TRUE;
    // Zero means no record replayed yet; tm_recovery_redo_record_block sets firstLSN only while it
    // is 0.
    pSlot->firstLSN = pSlot->lastLSN = 0;
    pSlot->privateLogBuffer = nullptr;
    tm_set_slot_xid(pSlot, rec_aXid.dwQuadPart);
    tm_set_slot_locklist(pSlot, pList);
    OSReleaseMutexX(&pSlot->slotSpinLock);
    // Without a lock list the slot would look free to the checks here while its id stayed claimed,
    // so the claim is undone. A missing pfnInitLockList service ends here too.
    if (pList == nullptr) {
        pSlot->bRecovery = FALSE;
        (void)tm_add_axid_slot_to_freelist(rec_aXid.wBaseValue);
        return aNone;
    }
    return rec_aXid;
}

// Ends the transaction in its slot without writing any log. The undo step also calls it to give
// back the slot of a transaction whose rollback failed, so a call does not prove a commit.
Bool_t tm_recovery_commit_transaction(AcXid_t aXid)
{
    if (aXid.dwQuadPart == INVALID_ACXID)
        return FALSE;
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot == nullptr)
        return FALSE;
    OSAcquireMutexX(&pSlot->slotSpinLock, "tm_recovery_commit_transaction");
    pSlot->snapShot.pXid.QuadPart = INVALID_PHYXID;
    pSlot->lwCmtTime = (Time_t)(OSGetInstanceCurrentTime() / 1000000);
    // The list is detached under the lock but released after it, and the slot joins the free list
    // last, when nothing of the old transaction is left in it.
    LockListP_t pList = tm_slot_locklist(pSlot);
    pSlot->bRecovery = FALSE;
    tm_set_slot_locklist(pSlot, nullptr);
    OSReleaseMutexX(&pSlot->slotSpinLock);
    if (pList != nullptr && tm_services()->pfnReleaseLockList != nullptr)
        (void)tm_services()->pfnReleaseLockList(pList);
    (void)tm_add_axid_slot_to_freelist(aXid.wBaseValue);
    return TRUE;
}

Bool_t tm_check_txn_table_for_close(void)
{
    for (Count_t i = 0; i < TM_ACTIVE_SLOTS; i++) {
        if (tm_slot_locklist(&TM_g_ActiveTxnSlot[i]) != nullptr)
            return FALSE;
    }
    return TRUE;
}

// Checks the record's lengths, makes sure its transaction has a slot, replays its vectors, and
// only then moves the slot's LSNs on and ends the transaction at a commit record.
Bool_t tm_recovery_redo_record_block(const Uint8_t *pLogRecordLog, Size32_t dwDataSize, Lsn_t lsnCur,
                                     Bool_t isArchive)
{
    if (dwDataSize < LR_RECORD_HEADER_SIZE) {
        ELOGSetLastError_(LRERR_MALFORMED, (Uint32_t)0, (Uint32_t)dwDataSize);
        return FALSE;
    }
    const Uint8_t byStatus = pLogRecordLog[0];
    AcXid_t aXid;
    // The offsets are those tm_put_record_header writes: status at 0, used bytes at 4, transaction
    // id at 12, physical id at 16.
    aXid.dwQuadPart = kv_get_le32(pLogRecordLog + 12);
    PhyXid_t pXid;
    pXid.QuadPart = kv_get_le64(pLogRecordLog + 16);
    const bool bTxn = aXid.dwQuadPart != INVALID_ACXID;
    if (byStatus == TM_REC_EMPTY || (byStatus == TM_REC_COMMIT_LATER && !bTxn))
        return TRUE;
    const Size32_t dwUsed = kv_get_le32(pLogRecordLog + 4);
    // The size check above keeps this subtraction from wrapping below zero.
    if (dwUsed > dwDataSize - LR_RECORD_HEADER_SIZE) {
        ELOGSetLastError_(LRERR_MALFORMED, (Uint32_t)byStatus, (Uint32_t)dwDataSize);
        return FALSE;
    }
    if (byStatus == TM_REC_HA_CONFIG) {
        // The single vector's head starts at 24, so its size is at 24 + 6 = 30, its type at 32 and
        // its content at 33. A 72-byte node table gives dwUsed 81, and 72 > 81 - 9 is false, so it
        // passes.
        if (dwUsed < LR_VECTOR_HEAD_SIZE || kv_get_le16(pLogRecordLog + 30) > dwUsed - LR_VECTOR_HEAD_SIZE) {
            ELOGSetLastError_(LRERR_MALFORMED, (Uint32_t)byStatus, (Uint32_t)dwDataSize);
            return FALSE;
        }
        return LRRedoLogStruc(aXid, (LogType_t)pLogRecordLog[32], kv_get_le16(pLogRecordLog + 30),
                              pLogRecordLog + 33, lsnCur);
    }
    AcXidSlotP_t pSlot = bTxn ? tm_get_slot(aXid) : nullptr;
    if (bTxn) {
        if (pSlot == nullptr)
            return FALSE;
        const bool bFirst = byStatus == TM_REC_FIRST || byStatus == TM_REC_COMMIT_ONLY;
        // A later record also starts its transaction when the slot has no lock list, as when
        // replay begins past the first record.
        if ((bFirst || tm_slot_locklist(pSlot) == nullptr) &&
            tm_recovery_start_transaction(aXid, pXid).dwQuadPart == INVALID_ACXID)
            return FALSE;
    }
    if (isArchive) {
        if (!LRRedoRecord(pLogRecordLog, dwDataSize, lsnCur, nullptr, nullptr))
            return FALSE;
    } else {
        struct Ctx {
            Lsn_t lsn;
        } ctx{lsnCur};
        // The lambda captures nothing so that it can be passed as a plain callback; the LSN
        // reaches it through ctx.
        if (!LRRedoRecord(
                pLogRecordLog, dwDataSize, lsnCur,
                [](void *p, PageIdPart_t pip, LogType_t, Uint64_t) -> Bool_t {
                    return tm_page_should_redo(pip, static_cast<Ctx *>(p)->lsn);
                },
                &ctx))
            return FALSE;
    }
    if (bTxn) {
        OSAcquireMutexX(&pSlot->slotSpinLock, "tm_recovery_redo_record_block");
        if (pSlot->firstLSN == 0)
            pSlot->firstLSN = lsnCur;
        pSlot->lastLSN = lsnCur;
        OSReleaseMutexX(&pSlot->slotSpinLock);
        // Runs after the unlock because the commit takes slotSpinLock itself.
        if (byStatus == TM_REC_COMMIT_LATER || byStatus == TM_REC_COMMIT_ONLY)
            (void)tm_recovery_commit_transaction(aXid);
    }
    return TRUE;
}
