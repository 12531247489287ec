// Starting, committing, preparing and rolling back transactions, and their
// undo records.
#include <ctime>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/log/log.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/segment/seg.h"
#include "src/storage/sm_threadvar.h"
#include "src/storage/txn/txn_internal.h"

// Detaches a private buffer still attached to a slot that was given back
// (a commit that failed before its record reached the log, whose slot
// recovery's undo gave back) and releases it. A thread still moving the
// old transaction's redo out of it is waited for first; a later mover reads
// the slot's buffer again under the lock and finds none.
static void tm_drop_left_private_log(AcXidSlotP_t pSlot)
{
    OSAcquireMutexX(&pSlot->logSpinLock, "tm_drop_left_private_log");
    while (pSlot->privateLogBuffer != nullptr && pSlot->syncList != nullptr &&
           pSlot->syncList->dwThreadID != 0) {
        OSReleaseMutexX(&pSlot->logSpinLock);
        OSSleepEx(SLEEP_UNKNOWN, 1, 0);
        OSAcquireMutexX(&pSlot->logSpinLock, "tm_drop_left_private_log");
    }
    TMPrivateLogP_t pLeft = pSlot->privateLogBuffer;
    pSlot->privateLogBuffer = nullptr;
    pSlot->firstLSN = pSlot->lastLSN = 0;
    pSlot->lwLogSize = 0;
    OSReleaseMutexX(&pSlot->logSpinLock);
    if (pLeft != nullptr) {
        __atomic_fetch_sub(&TM_g_dwActiveTransNums, 1u, __ATOMIC_SEQ_CST);
        tm_release_private_log_buffer(pLeft);
    }
}

AcXid_t TMStartTransaction(TranDescP_t ptDesc)
{
    AcXid_t aXid = tm_alloc_activeXid(nullptr);
    if (aXid.dwQuadPart == INVALID_ACXID)
        return aXid;
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    OSAcquireMutexX(&pSlot->slotSpinLock, "TMStartTransaction");
    tm_set_slot_xid(pSlot, aXid.dwQuadPart);
    tm_store_u64(&pSlot->snapShot.snapScn.QuadPart, TMGetSysScn().QuadPart);
    tm_store_u64(&pSlot->snapShot.pXid.QuadPart, INVALID_PHYXID);
    tm_store_u64(&pSlot->snapShot.snapUla.QuadPart, 0);
    pSlot->commitScn.QuadPart = 0;
    pSlot->lwCmtTime = 0;
    pSlot->tmStartTime = 0;
    pSlot->lwStartLogIO = pSlot->lwStartPhyIO = 0;
    pSlot->lwSegHolderNum = pSlot->lwRelHolderNum = pSlot->lwObjHolderNum = 0;
    pSlot->bRecovery = FALSE;
    pSlot->logCheckSpace = TRUE;
    __atomic_store_n(&pSlot->dwIsoLevel, tm_t_nDefaultXactIsoLevel, __ATOMIC_RELAXED);
    if (ptDesc != nullptr)
        pSlot->txnPareId = ptDesc->txnPareId;
    LockListP_t pList =
        tm_services()->pfnInitLockList != nullptr ? tm_services()->pfnInitLockList(aXid) : nullptr;
    if (pList == nullptr) {
        OSReleaseMutexX(&pSlot->slotSpinLock);
        tm_add_axid_slot_to_freelist(aXid.wBaseValue);
        aXid.dwQuadPart = INVALID_ACXID;
        return aXid;
    }
    tm_set_slot_locklist(pSlot, pList);
    OSReleaseMutexX(&pSlot->slotSpinLock);
    tm_drop_left_private_log(pSlot);
    return aXid;
}

// Takes the lock list away from the slot (under its lock) and releases it.
static void tm_release_locks(AcXidSlotP_t pSlot)
{
    OSAcquireMutexX(&pSlot->slotSpinLock, "tm_release_locks");
    LockListP_t pList = pSlot->plockList;
    tm_set_slot_locklist(pSlot, nullptr);
    OSReleaseMutexX(&pSlot->slotSpinLock);
    SEGReleasePrivPage();
    if (pList != nullptr && tm_services()->pfnReleaseLockList != nullptr)
        tm_services()->pfnReleaseLockList(pList);
}

// The clean-out of the pages the transaction changed last (its updated-page
// records): each still buffered and free is no longer owned by the
// transaction and keeps the commit's LSN range; heap and leaf index pages
// get the commit number in their transaction slot at once. Pages that fell
// out of the records, or that another thread holds, are cleaned lazily.
static void tm_page_commit_txn(AcXid_t aXid, PhyXid_t pXid, Scn_t commitScn, Lsn_t firstLSN, Lsn_t lastLSN)
{
    Handle_t hFetch = BUFDirtyPagesFetchStart(aXid);
    if (hFetch == nullptr)
        return;
    for (PageP_t pp; (pp = BUFDirtyPagesFetchNext(hFetch)) != nullptr;) {
        BUFCommitTxn(pp, aXid, firstLSN, lastLSN);
        if (pXid.QuadPart != INVALID_PHYXID && (pp->byPageType == 19 || pp->byPageType == 21) &&
            tm_services()->pfnPageFastCleanout != nullptr)
            (void)tm_services()->pfnPageFastCleanout(aXid, pXid, commitScn, pp);
        BUFUnlatch(pp);
    }
    BUFDirtyPagesFetchEnd(hFetch);
    (void)BUFDirtyPagesDrop(aXid);
}

Bool_t TMCommitTransactionFunc(AcXid_t aXid)
{
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot == nullptr)
        return FALSE;
    OSAcquireMutexX(&pSlot->slotSpinLock, "TMCommitTransactionFunc");
    // The owner is the only thread that attaches a buffer: reading its own
    // pointer needs no lock.
    if (pSlot->privateLogBuffer == nullptr && pSlot->snapShot.pXid.QuadPart == INVALID_PHYXID &&
        !pSlot->bRecovery) {
        // A transaction that changed nothing: no record, no change number.
        OSReleaseMutexX(&pSlot->slotSpinLock);
        tm_release_locks(pSlot);
        tm_add_axid_slot_to_freelist(aXid.wBaseValue);
        return TRUE;
    }
    Scn_t scnCommit = tm_advance_scn();
    pSlot->commitScn = scnCommit;
    PhyXid_t pXid = pSlot->snapShot.pXid;
    OSReleaseMutexX(&pSlot->slotSpinLock);

    // A failure from here on: the locks are released and the slot is kept
    // out of the free list with its commit number and its redo buffer.
    if (pXid.QuadPart != INVALID_PHYXID && tm_services()->pfnUSEndTransaction != nullptr &&
        !tm_services()->pfnUSEndTransaction(aXid, pXid, scnCommit)) {
        tm_release_locks(pSlot);
        return FALSE;
    }
    Uint8_t abyTime[8];
    const Time_t tmNow = time(nullptr);
    kv_put_le64(abyTime, (Uint64_t)tmNow);
    PageIdPart_t pipNone;
    pipNone.QuadPart = ~0ull;
    pSlot->logCheckSpace = FALSE;
    Count_t dwOrdinal = TMWriteRedoLog(aXid, pipNone, nullptr, LR_TIMEPOINT_LOG, abyTime, 8);
    pSlot->logCheckSpace = TRUE;
    Lsn_t lsnFirst = 0, lsnLast = 0;
    if (dwOrdinal == 0 || !tm_sync_redo_log(pSlot, (Count_t)-1, &lsnFirst, &lsnLast, TRUE)) {
        tm_release_locks(pSlot);
        return FALSE;
    }

    OSAcquireMutexX(&pSlot->logSpinLock, "TMCommitTransactionFunc");
    TMPrivateLogP_t pBuf = pSlot->privateLogBuffer;
    pSlot->privateLogBuffer = nullptr;
    OSReleaseMutexX(&pSlot->logSpinLock);
    OSAcquireMutexX(&pSlot->slotSpinLock, "TMCommitTransactionFunc");
    pSlot->lwCmtTime = tmNow;
    LockListP_t pList = pSlot->plockList;
    tm_set_slot_locklist(pSlot, nullptr);
    OSReleaseMutexX(&pSlot->slotSpinLock);
    pSlot->bRecovery = FALSE;
    __atomic_fetch_sub(&TM_g_dwActiveTransNums, 1u, __ATOMIC_SEQ_CST);
    tm_page_commit_txn(aXid, pXid, scnCommit, lsnFirst, lsnLast);

    SMThreadVarP_t pVars = SMVars();
    if (pVars == nullptr || pVars->bTmEnableFlushlogAtCommit) {
        // The record starts at lsnLast; a flush past that point covers all
        // of it (a record is reserved in the log buffer at once).
        if (LOGFlush(lsnLast + 1) == 0) {
            SEGReleasePrivPage();
            if (pList != nullptr && tm_services()->pfnReleaseLockList != nullptr)
                tm_services()->pfnReleaseLockList(pList);
            OSFreeHeap(pBuf);
            return FALSE;
        }
    }
    SEGReleasePrivPage();
    if (pList != nullptr && tm_services()->pfnReleaseLockList != nullptr)
        tm_services()->pfnReleaseLockList(pList);
    tm_add_axid_slot_to_freelist(aXid.wBaseValue);
    tm_release_private_log_buffer(pBuf);
    if (pVars != nullptr && pVars->lwLsnLastEndTransOfCurSession < lsnLast)
        pVars->lwLsnLastEndTransOfCurSession = lsnLast;
    return TRUE;
}

Bool_t TMPrepareCommitTransaction(AcXid_t txnId, Uint64_t lwPrepareId)
{
    AcXidSlotP_t pSlot = tm_get_slot(txnId);
    if (pSlot == nullptr)
        return FALSE;
    if (pSlot->privateLogBuffer == nullptr)
        return TRUE;
    Uint8_t abyRecord[9];
    abyRecord[0] = LR_PREPARE_COMMIT;
    kv_put_le64(abyRecord + 1, lwPrepareId);
    (void)TMWriteUndoLog(txnId, sizeof abyRecord, abyRecord);
    Lsn_t lsnFirst = 0, lsnLast = 0;
    if (!tm_sync_redo_log(pSlot, (Count_t)-1, &lsnFirst, &lsnLast, FALSE))
        return FALSE;
    SMThreadVarP_t pVars = SMVars();
    if (pVars == nullptr || pVars->bTmEnableFlushlogAtCommit)
        (void)LOGFlush(lsnLast + 1);
    return TRUE;
}

Bool_t tm_set_privatelog_phyxid(AcXid_t aXid, PhyXid_t pXid)
{
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot == nullptr)
        return FALSE;
    OSAcquireMutexX(&pSlot->logSpinLock, "tm_set_privatelog_phyxid");
    pSlot->logHead.pXid = pXid;
    OSReleaseMutexX(&pSlot->logSpinLock);
    return TRUE;
}

Bool_t tm_set_physical_xid(AcXid_t aXid)
{
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot == nullptr || pSlot->snapShot.pXid.QuadPart != INVALID_PHYXID ||
        tm_services()->pfnUSStartTransaction == nullptr)
        return FALSE;
    PhyXid_t pXid = tm_services()->pfnUSStartTransaction(aXid, 0xFFFFFFFFu);
    if (pXid.QuadPart == INVALID_PHYXID)
        return FALSE;
    OSAcquireMutexX(&pSlot->slotSpinLock, "tm_set_physical_xid");
    tm_store_u64(&pSlot->snapShot.pXid.QuadPart, pXid.QuadPart);
    OSReleaseMutexX(&pSlot->slotSpinLock);
    return TRUE;
}

RowIdPart_t TMWriteUndoLog(AcXid_t aXid, Size_t dwLogSize, const Uint8_t *sLogContent)
{
    RowIdPart_t ula;
    ula.QuadPart = 0;
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot == nullptr || tm_services()->pfnUSWriteUndoLog == nullptr || dwLogSize > 0xFFFFFFFFu)
        return ula;
    if (pSlot->snapShot.pXid.QuadPart == INVALID_PHYXID) {
        if (!tm_set_physical_xid(aXid))
            return ula;
        tm_set_privatelog_phyxid(aXid, pSlot->snapShot.pXid);
    }
    ula = tm_services()->pfnUSWriteUndoLog(aXid, pSlot->snapShot.pXid, (Size32_t)dwLogSize, sLogContent);
    if (ula.QuadPart != 0)
        tm_store_u64(&pSlot->snapShot.snapUla.QuadPart, ula.QuadPart);
    return ula;
}

static RowIdPart_t tm_current_ula(PhyXid_t pXid)
{
    RowIdPart_t ula;
    ula.QuadPart = 0;
    if (tm_services()->pfnUSGetCurrentUla != nullptr)
        ula = tm_services()->pfnUSGetCurrentUla(pXid);
    return ula;
}

static Int_t tm_compare_ula(RowIdPart_t a, RowIdPart_t b)
{
    if (tm_services()->pfnUSCompareUla != nullptr)
        return tm_services()->pfnUSCompareUla(a, b);
    if (a.QuadPart == b.QuadPart)
        return 0;
    return a.QuadPart < b.QuadPart ? -1 : 1;
}

static bool tm_is_skip_code(Uint32_t dwCode)
{
    return dwCode == TMERR_ROLLBACK_SKIP_1 || dwCode == TMERR_ROLLBACK_SKIP_2 ||
           dwCode == TMERR_ROLLBACK_SKIP_3;
}

Bool_t TMRollbackTransactionFunc(AcXid_t aXid, RowIdPart_t rpSvptUla, Bool_t needCommit, Bool_t bBinlogDone)
{
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot == nullptr)
        return FALSE;
    // The thread's direct-path loads end first: their pages are written.
    BUFDPDestory();
    PhyXid_t pXid = pSlot->snapShot.pXid;
    if (pXid.QuadPart == INVALID_PHYXID || bBinlogDone)
        return needCommit ? TMCommitTransactionFunc(aXid) : TRUE;
    if (tm_compare_ula(tm_current_ula(pXid), rpSvptUla) == 0)
        return needCommit ? TMCommitTransactionFunc(aXid) : TRUE;

    const TMServices_t *pSvc = tm_services();
    pSlot->logCheckSpace = FALSE;
    Handle_t hRollback = pSvc->pfnUSBeginRollback != nullptr ? pSvc->pfnUSBeginRollback(aXid, pXid) : nullptr;
    if (hRollback == nullptr) {
        // Undo that cannot be started leaves the transaction as it is: it
        // is not committed.
        tm_store_u64(&pSlot->snapShot.snapUla.QuadPart, tm_current_ula(pXid).QuadPart);
        pSlot->logCheckSpace = TRUE;
        return FALSE;
    }
    for (;;) {
        Size16_t wSize = 0;
        const Uint8_t *pRecord = pSvc->pfnUSRollbackNext(hRollback, &wSize);
        if (pRecord == nullptr)
            break;
        RowIdPart_t ula = pSvc->pfnUSGetRollbackUla(hRollback);
        if (ula.QuadPart == rpSvptUla.QuadPart || ula.QuadPart == 0)
            break;
        // Only a code this undo produces may make the rollback a no-op.
        ELOGClearLastError();
        if (!LRUndo(aXid, pXid, ula, nullptr, wSize, pRecord)) {
            pSvc->pfnUSEndRollback(hRollback);
            SEGReleasePrivPage();
            pSlot->logCheckSpace = TRUE;
            return tm_is_skip_code(ELOGGetLastError()) ? TRUE : FALSE;
        }
    }
    tm_store_u64(&pSlot->snapShot.snapUla.QuadPart, tm_current_ula(pXid).QuadPart);
    pSvc->pfnUSEndRollback(hRollback);
    pSlot->logCheckSpace = TRUE;
    Bool_t bOk = needCommit ? TMCommitTransactionFunc(aXid) : TRUE;
    SEGReleasePrivPage();
    return bOk;
}

Bool_t TMEndNTA(AcXid_t aXid, RowIdPartP_t pripNTAUla)
{
    return LRWriteNTAUndoLog(aXid, pripNTAUla).QuadPart != 0 ? TRUE : FALSE;
}
