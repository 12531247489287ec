// The table of active transaction slots, its lock-free free list and the
// making of active transaction ids.
#include <cstring>

#include "src/os/os_heap.h"
#include "src/os/os_thread.h"
#include "src/storage/txn/txn_internal.h"

AcXidSlot_t TM_g_ActiveTxnSlot[TM_ACTIVE_SLOTS];
AcXidFreeListNode_t TM_g_ActiveTxnSlotFreeList[TM_ACTIVE_SLOTS];
RWLock_t TM_g_ActiveTxnSlotRWLock;

// The slots have been laid out by an open (tm_init_active_axid_slot) and not
// yet freed: an engine started and shut down without an open never touches
// the table, whose pages then stay unmapped.
static bool TM_m_bSlotsMade = false;

AcXidSlotP_t tm_get_slot(AcXid_t aXid)
{
    if (aXid.dwQuadPart == INVALID_ACXID || aXid.wBaseValue >= TM_ACTIVE_SLOTS)
        return nullptr;
    return &TM_g_ActiveTxnSlot[aXid.wBaseValue];
}

static Bool_t tm_take_entry(Off16_t index)
{
    Uint32_t dwExpected = 0;
    return __atomic_compare_exchange_n(&TM_g_ActiveTxnSlotFreeList[index].valid, &dwExpected, 1u, false,
                                       __ATOMIC_ACQ_REL, __ATOMIC_ACQUIRE)
               ? TRUE
               : FALSE;
}

Off16_t tm_remove_axid_slot_from_freelist(AcXidP_t pAxId)
{
    if (pAxId != nullptr) {
        // Recovery re-creates a transaction under its logged id: the slot is
        // taken over even when it is in use, after its locks are released.
        Off16_t index = pAxId->wBaseValue;
        if (index >= TM_ACTIVE_SLOTS)
            return TM_NO_SLOT;
        if (!tm_take_entry(index)) {
            AcXidSlotP_t pSlot = &TM_g_ActiveTxnSlot[index];
            LockListP_t pList = tm_slot_locklist(pSlot);
            if (pList != nullptr && tm_services()->pfnReleaseLockList != nullptr) {
                tm_set_slot_locklist(pSlot, nullptr);
                tm_services()->pfnReleaseLockList(pList);
            }
        }
        return index;
    }
    for (Count_t i = 0; i < TM_ACTIVE_SLOTS; i++) {
        Off16_t r = (Off16_t)(OSGetThreadRandom() % TM_ACTIVE_SLOTS);
        if (tm_take_entry(r))
            return r;
    }
    return TM_NO_SLOT;
}

Bool_t tm_add_axid_slot_to_freelist(Off16_t index)
{
    KV_ASSERT(index < TM_ACTIVE_SLOTS);
    __atomic_store_n(&TM_g_ActiveTxnSlotFreeList[index].valid, 0u, __ATOMIC_RELEASE);
    return TRUE;
}

Bool_t tm_init_active_axid_slot_freelist(void)
{
    for (Count_t i = 0; i < TM_ACTIVE_SLOTS; i++) {
        TM_g_ActiveTxnSlotFreeList[i].index = (Off16_t)i;
        __atomic_store_n(&TM_g_ActiveTxnSlotFreeList[i].valid, 0u, __ATOMIC_RELEASE);
    }
    return TRUE;
}

AcXid_t tm_alloc_activeXid(AcXidP_t paXid)
{
    AcXid_t aXid;
    aXid.dwQuadPart = INVALID_ACXID;
    Off16_t index = tm_remove_axid_slot_from_freelist(paXid);
    if (index == TM_NO_SLOT)
        return aXid;
    AcXidSlotP_t pSlot = &TM_g_ActiveTxnSlot[index];
    if (paXid != nullptr) {
        tm_set_slot_xid(pSlot, paXid->dwQuadPart);
        return *paXid;
    }
    // Wrap values cycle 1, 2, ..., 65533, 0, 1, ...: an old id of a reused
    // slot matches it again only when the wrap comes round.
    AcXid_t cur;
    cur.dwQuadPart = tm_slot_xid(pSlot);
    Uint32_t dwWrap = (Uint32_t)cur.wWrapValue + 1;
    if (dwWrap >= TM_WRAP_LIMIT)
        dwWrap = 0;
    aXid.wBaseValue = index;
    aXid.wWrapValue = (Uint16_t)dwWrap;
    tm_set_slot_xid(pSlot, aXid.dwQuadPart);
    return aXid;
}

PhyXid_t tm_get_physical_xid(AcXid_t aXid)
{
    PhyXid_t pXid;
    pXid.QuadPart = INVALID_PHYXID;
    AcXidSlotP_t pSlot = tm_get_slot(aXid);
    if (pSlot != nullptr)
        pXid.QuadPart = tm_load_u64(&pSlot->snapShot.pXid.QuadPart);
    return pXid;
}

static void tm_free_slot_nodes(AcXidSlotP_t pSlot)
{
    WaitSyncListP_t p = pSlot->syncList;
    while (p != nullptr) {
        WaitSyncListP_t pNext = p->pNextNode;
        OSFreeHeap(p);
        p = pNext;
    }
    pSlot->syncList = nullptr;
    // Sealed buffers left by a transaction whose commit failed.
    tm_free_redo_pipe(pSlot);
}

Bool_t tm_init_active_axid_slot(void)
{
    OSAcquireMutexX(&TM_g_ActiveTxnSlotRWLock, "tm_init_active_axid_slot");
    for (Count_t i = 0; i < TM_ACTIVE_SLOTS; i++) {
        AcXidSlotP_t pSlot = &TM_g_ActiveTxnSlot[i];
        tm_free_slot_nodes(pSlot); // from an earlier open
        AcXid_t aXid;
        aXid.wWrapValue = 0;
        aXid.wBaseValue = 0xFFFF;
        tm_set_slot_xid(pSlot, aXid.dwQuadPart);
        pSlot->snapShot.snapScn.QuadPart = 0;
        pSlot->snapShot.snapUla.QuadPart = 0;
        tm_store_u64(&pSlot->snapShot.pXid.QuadPart, INVALID_PHYXID);
        pSlot->privateLogBuffer = nullptr;
        tm_set_slot_locklist(pSlot, nullptr);
        pSlot->commitScn.QuadPart = 0;
        pSlot->firstLSN = pSlot->lastLSN = 0;
        pSlot->logHead = TMLogHead_t{};
        // The mover queue's head node is made by the first move of the
        // slot (tm_sync_redo_log): most of the 65534 slots never move redo,
        // and an allocation per slot at every open cost a noticeable part
        // of the open.
        pSlot->logCheckSpace = TRUE;
        pSlot->bRecovery = FALSE;
        OSInitializeMutex(&pSlot->slotSpinLock, SPIN_TM_TXN_SLOT, (Id32_t)i, (Id32_t)-1);
        OSInitializeMutex(&pSlot->logSpinLock, SPIN_TM_TXN_PRIVATE_LOG, (Id32_t)i, (Id32_t)-1);
    }
    TM_m_bSlotsMade = true;
    OSReleaseMutexX(&TM_g_ActiveTxnSlotRWLock);
    return TRUE;
}

void tm_free_active_axid_slot(void)
{
    if (!TM_m_bSlotsMade)
        return;
    for (Count_t i = 0; i < TM_ACTIVE_SLOTS; i++) {
        AcXidSlotP_t pSlot = &TM_g_ActiveTxnSlot[i];
        tm_free_slot_nodes(pSlot);
        // A private buffer still attached by a commit that failed before
        // its record reached the log.
        if (pSlot->privateLogBuffer != nullptr) {
            OSFreeHeap(pSlot->privateLogBuffer);
            pSlot->privateLogBuffer = nullptr;
        }
    }
    TM_m_bSlotsMade = false;
}
