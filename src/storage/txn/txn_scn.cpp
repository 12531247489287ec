// The system change number: one process-wide 64-bit counter, read and
// advanced only by atomic operations with a full barrier.
#include "src/os/os_elog.h"
#include "src/os/os_mutex.h"
#include "src/storage/txn/txn_internal.h"

volatile Scn_t TM_g_sysSCN;

Scn_t TMGetSysScn(void)
{
    Scn_t scn;
    scn.QuadPart = __atomic_fetch_add(&TM_g_sysSCN.QuadPart, 0, __ATOMIC_SEQ_CST);
    return scn;
}

Scn_t tm_advance_scn(void)
{
    Scn_t scn;
    // A carry out of the base runs into the wrap: one 64-bit add.
    scn.QuadPart = __atomic_add_fetch(&TM_g_sysSCN.QuadPart, 1, __ATOMIC_SEQ_CST);
    if ((scn.QuadPart & 0xFFFFFFFFFFFFull) == 0xFFFFFFFFFFFFull)
        ELOGSetLastError_(TMERR_SCN_EXHAUSTED);
    return scn;
}

Scn_t TMAcquireScnAhead(AcXid_t aXid)
{
    Scn_t scnNone;
    scnNone.QuadPart = ~0ull;
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot == nullptr)
        return scnNone;
    // Starting the undo transaction is the one call into the undo segments
    // made under the slot lock.
    OSAcquireMutexX(&pSlot->slotSpinLock, "TMAcquireScnAhead");
    if (pSlot->snapShot.pXid.QuadPart == INVALID_PHYXID && tm_services()->pfnUSStartTransaction != nullptr) {
        PhyXid_t pXid = tm_services()->pfnUSStartTransaction(aXid, 0xFFFFFFFFu);
        tm_store_u64(&pSlot->snapShot.pXid.QuadPart, pXid.QuadPart);
    }
    Uint64_t lwPXid = pSlot->snapShot.pXid.QuadPart;
    OSReleaseMutexX(&pSlot->slotSpinLock);
    if (lwPXid == INVALID_PHYXID)
        return scnNone;
    return tm_advance_scn();
}
