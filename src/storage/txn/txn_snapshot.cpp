// Snapshots, isolation levels, physical ids and undo addresses of the
// active transactions, and the questions other transactions ask about
// them: still active, committed with which number, wait until it ends.
#include "src/os/os_elog.h"
#include "src/os/os_thread.h"
#include "src/os/os_waitstat.h"
#include "src/storage/txn/txn_internal.h"

thread_local Mode_t tm_t_nDefaultXactIsoLevel = 1;
// The copy TMGetSnapshotDesc3 hands out for types 1 and 2; valid until the
// thread's next call.
static thread_local SnapshotDesc_t tm_t_ssDesc;

// Sets a zero snapshot number to the current system change number. Only the
// owner asks for its own snapshot, so no lock is taken.
static void tm_fill_snap_scn(AcXidSlotP_t pSlot)
{
    if (tm_load_u64(&pSlot->snapShot.snapScn.QuadPart) == 0)
        tm_store_u64(&pSlot->snapShot.snapScn.QuadPart, TMGetSysScn().QuadPart);
}

static SnapshotDesc_t tm_copy_snapshot(const AcXidSlot_t *pSlot)
{
    SnapshotDesc_t s;
    s.snapScn.QuadPart = tm_load_u64(&pSlot->snapShot.snapScn.QuadPart);
    s.snapUla.QuadPart = tm_load_u64(&pSlot->snapShot.snapUla.QuadPart);
    s.pXid.QuadPart = tm_load_u64(&pSlot->snapShot.pXid.QuadPart);
    return s;
}

SnapshotDescP_t TMGetSnapshotDesc(AcXid_t aXid)
{
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot == nullptr)
        return nullptr;
    tm_fill_snap_scn(pSlot);
    return &pSlot->snapShot;
}

void TMGetSnapshotDesc2(AcXid_t aXid, SnapshotDescP_t pssDesc)
{
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot == nullptr || pssDesc == nullptr)
        return;
    tm_fill_snap_scn(pSlot);
    *pssDesc = tm_copy_snapshot(pSlot);
}

SnapshotDescP_t TMGetSnapshotDesc3(AcXid_t aXid, Mode_t snapshotType)
{
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot == nullptr)
        return nullptr;
    switch (snapshotType) {
    case 0:
        return TMGetSnapshotDesc(aXid);
    case 1:
        tm_t_ssDesc = tm_copy_snapshot(pSlot);
        tm_t_ssDesc.snapScn = TMGetSysScn();
        return &tm_t_ssDesc;
    case 2:
        tm_t_ssDesc = tm_copy_snapshot(pSlot);
        tm_t_ssDesc.snapScn.QuadPart = 0;
        return &tm_t_ssDesc;
    default:
        return nullptr;
    }
}

Scn_t TMSetSnapshotScn(AcXid_t aXid, Scn_t scnNew)
{
    Scn_t scnOld;
    scnOld.QuadPart = 0;
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot == nullptr)
        return scnOld;
    OSAcquireMutexX(&pSlot->slotSpinLock, "TMSetSnapshotScn");
    scnOld.QuadPart = pSlot->snapShot.snapScn.QuadPart;
    tm_store_u64(&pSlot->snapShot.snapScn.QuadPart, scnNew.QuadPart);
    OSReleaseMutexX(&pSlot->slotSpinLock);
    return scnOld;
}

Scn_t TMResetSnapshotScn(AcXid_t aXid)
{
    Scn_t scnZero;
    scnZero.QuadPart = 0;
    return TMSetSnapshotScn(aXid, scnZero);
}

Bool_t TMSetIsoLevel(AcXid_t aXid, Mode_t dwIsoLevel)
{
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot == nullptr)
        return FALSE;
    __atomic_store_n(&pSlot->dwIsoLevel, dwIsoLevel, __ATOMIC_RELAXED);
    return TRUE;
}

Mode_t TMGetIsoLevel(AcXid_t aXid)
{
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    return pSlot == nullptr ? 0 : __atomic_load_n(&pSlot->dwIsoLevel, __ATOMIC_RELAXED);
}

PhyXid_t TMGetPhysicalXid(AcXid_t aXid)
{
    return tm_get_physical_xid(aXid);
}

Bool_t TMSetPhysicalXid(AcXid_t, PhyXid_t)
{
    return FALSE;
}

RowIdPart_t TMGetCurrentUla(AcXid_t aXid)
{
    RowIdPart_t ula;
    ula.QuadPart = 0;
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    // A transaction without undo has no undo address, whatever snapUla
    // still holds from an earlier one.
    if (pSlot == nullptr || tm_load_u64(&pSlot->snapShot.pXid.QuadPart) == INVALID_PHYXID)
        return ula;
    ula.QuadPart = tm_load_u64(&pSlot->snapShot.snapUla.QuadPart);
    return ula;
}

Mode8_t TMGetTxnState(AcXid_t aXid, PhyXid_t pXid, SnapshotDescP_t pssDesc, ScnP_t lwScn)
{
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot != nullptr && tm_load_u64(&pSlot->snapShot.pXid.QuadPart) == pXid.QuadPart) {
        lwScn->QuadPart = 0;
        OSAcquireMutexX(&pSlot->slotSpinLock, "TMGetTxnState");
        if (pSlot->snapShot.pXid.QuadPart == pXid.QuadPart) {
            lwScn->QuadPart = pSlot->commitScn.QuadPart;
            OSReleaseMutexX(&pSlot->slotSpinLock);
            return lwScn->QuadPart == 0 ? 1 : 0;
        }
        OSReleaseMutexX(&pSlot->slotSpinLock);
    }
    if (tm_services()->pfnUSGetTxnState != nullptr)
        return tm_services()->pfnUSGetTxnState(pXid, pssDesc, lwScn);
    // Without the undo segments nothing older is known: ended long ago.
    lwScn->QuadPart = 0;
    return 4;
}

Bool_t TMIsTxnActive(AcXid_t aXid)
{
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot == nullptr || !tm_slot_holds(pSlot, aXid))
        return FALSE;
    OSAcquireMutexX(&pSlot->slotSpinLock, "TMIsTxnActive");
    Bool_t b = tm_slot_holds(pSlot, aXid);
    OSReleaseMutexX(&pSlot->slotSpinLock);
    return b;
}

Bool_t TMWaitOnTxnLevel(AcXid_t, AcXid_t txnMasterId, SegIdPart_t, RowIdPart_t)
{
    AcXidSlotP_t pSlot = tm_get_slot(txnMasterId);
    if (pSlot == nullptr || !tm_slot_holds(pSlot, txnMasterId))
        return TRUE;
    OSAcquireMutexX(&pSlot->slotSpinLock, "TMWaitOnTxnLevel");
    if (!tm_slot_holds(pSlot, txnMasterId)) {
        OSReleaseMutexX(&pSlot->slotSpinLock);
        return TRUE;
    }
    const TMServices_t *pSvc = tm_services();
    ThreadInfoP_t pSelf = OSGetCurrentThreadInfo();
    KV_ASSERT(pSelf != nullptr);
    KV_ASSERT(pSvc->pfnRowLockWaiting != nullptr && pSvc->pfnLockWaitSema != nullptr);
    Count64_t lwCount = OSResetSema(&pSelf->sSema);
    LockListWaiter_t waiter = {nullptr, &pSelf->sSema, pSelf->dwThreadId};
    LockListP_t pList = pSlot->plockList;
    if (!pSvc->pfnRowLockWaiting(pList, &waiter)) {
        // A wait that would close a cycle: the platform's code stays.
        OSReleaseMutexX(&pSlot->slotSpinLock);
        return FALSE;
    }
    // The master's thread: the one that started it (the lock list knows);
    // the wait-for chain already names it.
    Thread_t dwMaster = OSGetThreadWaiting(pSelf->dwThreadId);
    OSReleaseMutexX(&pSlot->slotSpinLock);
    if (pSvc->pfnLockWaitSema(&pSelf->sSema, dwMaster, lwCount))
        return TRUE;
    // Given up: take the waiter out if the master still runs.
    OSAcquireMutexX(&pSlot->slotSpinLock, "TMWaitOnTxnLevel");
    if (tm_slot_holds(pSlot, txnMasterId) && pSvc->pfnRemoveRowWaiter != nullptr)
        pSvc->pfnRemoveRowWaiter(pSlot->plockList, &waiter);
    OSReleaseMutexX(&pSlot->slotSpinLock);
    return FALSE;
}

Bool_t TMFetchTransContext(ActiveTransCxtP_t pHandle)
{
    if (pHandle == nullptr || pHandle->wXid == INVALID_ACXID)
        return FALSE;
    AcXid_t aXid;
    aXid.dwQuadPart = pHandle->wXid;
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot == nullptr)
        return FALSE;
    OSAcquireMutexX(&pSlot->slotSpinLock, "TMFetchTransContext");
    if (tm_slot_xid(pSlot) != pHandle->wXid) {
        OSReleaseMutexX(&pSlot->slotSpinLock);
        return FALSE;
    }
    pHandle->dwTxnStatus = pSlot->commitScn.QuadPart == 0 ? 1 : 0;
    pHandle->tmStartTime = pSlot->tmStartTime;
    pHandle->lwLogIO -= pSlot->lwStartLogIO;
    pHandle->lwPhyIO -= pSlot->lwStartPhyIO;
    pHandle->lwSegHolderNum = pSlot->lwSegHolderNum;
    pHandle->lwRelHolderNum = pSlot->lwRelHolderNum;
    pHandle->lwObjHolderNum = pSlot->lwObjHolderNum;
    pHandle->lwRowHolderNum = 0;
    OSReleaseMutexX(&pSlot->slotSpinLock);
    // The LSNs and the size are the redo buffer's, under its own lock.
    OSAcquireMutexX(&pSlot->logSpinLock, "TMFetchTransContext");
    pHandle->lsnStart = pSlot->firstLSN;
    pHandle->lsnLast = pSlot->lastLSN;
    pHandle->lwLogSize = pSlot->lwLogSize;
    OSReleaseMutexX(&pSlot->logSpinLock);
    return TRUE;
}

Bool_t TMIsInRecoveryUndo(void)
{
    return __atomic_load_n(&TM_g_bUndo, __ATOMIC_ACQUIRE);
}

void TMRelay(void) {}
