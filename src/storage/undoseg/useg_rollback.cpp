// Walking a transaction's undo records backwards for rollback, the
// transaction state a snapshot sees in a segment header, and the order of
// undo addresses.
#include <cstring>
#include <vector>

#include "os/threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/storage/undoseg/useg_internal.h"

namespace {

// Drops the item number and keeps the block that holds the record.
PageIdPart_t page_of(RowIdPart_t rip)
{
    return useg_pid(rip.dwPageId, rip.wFileId);
}

// The header of a transaction's segment: the thread's own, else a busy
// online one.
bool find_header(PhyXid_t pXid, PageIdPartP_t ppip)
{
    // The entry is looked up by segment number only; *ppip is written on success alone.
    USegStateInfo_t entry;
    if (!useg_opt_local_find_busy_useg_by_usn(pXid.dwUndoSegNo, &entry) &&
        !useg_opt_global_find_busy_useg_by_usn(pXid.dwUndoSegNo, &entry))
        return false;
    *ppip = entry.usegDesc.usegId;
    return true;
}

} // namespace

// The rollback handle; it and its buffers come from the thread's heap.
typedef struct tagUSegRollbackHandle {
    AcXid_t aXid;
    PhyXid_t phyXid;
    PageIdPart_t pipHeaderPageId;
    // Block of the record handed out last; INVALID_ID64 until the first one, which tells
    // useg_rollback_next that there is no earlier block to leave.
    PageIdPart_t pipCurrentUndoPage;
    // Block of the record waiting in sNextContent.
    PageIdPart_t pipUndoPage;
    RowIdPart_t ripCurrentUla;
    RowIdPart_t ripNextUla;
    // 0 until a record has been handed out; a nonzero size makes the next call step the block's
    // rollback index first.
    Uint16_t wCurrentSize;
    Uint16_t wNextSize;
    Caddr_t sCurrentContent;
    // The walk reads one record ahead: this buffer is filled before the current record is
    // returned.
    Caddr_t sNextContent;
    Bool_t bEnd; // the walk has answered its end; nothing more is handed out
} USegRollbackHandle_t, *USegRollbackHandleP_t;

// Accepts a null or half-built handle: the zeroed allocation leaves unset buffers null, so
// useg_begin_rollback can call this from any of its failure paths.
void useg_end_rollback(Handle_t h)
{
    USegRollbackHandleP_t p = static_cast<USegRollbackHandleP_t>(h);
    if (p == nullptr)
        return;
    if (p->sCurrentContent != nullptr)
        OSFreeHeap(p->sCurrentContent);
    if (p->sNextContent != nullptr)
        OSFreeHeap(p->sNextContent);
    OSFreeHeap(p);
}

// Prepares the walk and reads the newest record ahead, changing no page: every latch here is
// shared. Answers nullptr if the segment, a block or the record can't be had, with the handle
// already freed.
Handle_t useg_begin_rollback(AcXid_t aXid, PhyXid_t pXid)
{
    if (gt_Vars == nullptr)
        return nullptr;
    USegRollbackHandleP_t h =
        static_cast<USegRollbackHandleP_t>(OSCallocHeap(gt_Vars->hPrivateHeap, sizeof(USegRollbackHandle_t)));
    if (h == nullptr)
        return nullptr;
    h->sCurrentContent = static_cast<Caddr_t>(OSAllocHeap(gt_Vars->hPrivateHeap, PAGE_SIZE_DATA));
    h->sNextContent = static_cast<Caddr_t>(OSAllocHeap(gt_Vars->hPrivateHeap, PAGE_SIZE_DATA));
    if (h->sCurrentContent == nullptr || h->sNextContent == nullptr ||
        !find_header(pXid, &h->pipHeaderPageId)) {
        useg_end_rollback(h);
        return nullptr;
    }
    h->aXid = aXid;
    h->phyXid = pXid;
    UsegLatch hdr, blk;
    PageIdPart_t B;
    // The header names the block where rollback stands for this transaction; the block's own index
    // then names the record in it.
    if (!hdr.latch(h->pipHeaderPageId, false) || !useg_ushdr_block_get_rbp(hdr.get(), pXid, &B) ||
        !blk.latch(B, false)) {
        useg_end_rollback(h);
        return nullptr;
    }
    // The newest record: the first block back whose wRBI is set.
    std::vector<Uint64_t> seen;
    while (useg_undo_block_get_rbi(blk.get()) == 0) {
        // Blocks already passed are remembered, so a chain of previous blocks that leads back to
        // one of them ends in nullptr rather than in an endless walk.
        seen.push_back(B.QuadPart);
        useg_undo_block_get_pre_rollback_page(blk.get(), &B);
        B.wReserved = 0;
        bool bLoop = B.QuadPart == INVALID_ID64;
        for (Uint64_t v : seen)
            bLoop = bLoop || v == B.QuadPart;
        if (bLoop || !blk.latch(B, false)) {
            useg_end_rollback(h);
            return nullptr;
        }
    }
    // Differs from every real block, so the first useg_rollback_next adopts pipUndoPage without
    // logging a header change.
    h->pipCurrentUndoPage.QuadPart = INVALID_ID64;
    h->pipUndoPage = B;
    h->ripNextUla = useg_rid(B.dwPageId, B.wFileId, useg_undo_block_get_rbi(blk.get()));
    h->ripCurrentUla.QuadPart = 0;
    h->wCurrentSize = 0;
    Size16_t w = 0;
    const Caddr_t s = useg_undo_block_select(pXid, blk.get(), h->ripNextUla.wItemId, &w);
    if (s == nullptr) {
        useg_end_rollback(h);
        return nullptr;
    }
    // Copied because the content lies in the latched page and must outlive the latch.
    memcpy(h->sNextContent, s, w);
    h->wNextSize = w;
    return h;
}

// Hands out the record read ahead last time and reads the following one. The pointer goes into the
// handle's buffer and holds until the next call or useg_end_rollback. A record without a
// predecessor is not handed out: the walk ends on it.
Caddr_t useg_rollback_next(Handle_t hRollback, Size16_t *pwSize)
{
    USegRollbackHandleP_t h = static_cast<USegRollbackHandleP_t>(hRollback);
    if (h == nullptr || h->bEnd)
        return nullptr;
    const AcXid_t aXid = h->aXid;
    // The index moves on the following call, not when the record is handed out, so a rollback
    // broken off in between still finds that record as the current one.
    if (h->wCurrentSize != 0) {
        // The record handed out last has been undone: the block's rollback
        // index moves to the one before it.
        UsegLatch blk;
        if (!blk.latch(h->pipCurrentUndoPage, true))
            return nullptr;
        PageP_t pb = blk.get();
        if (!useg_change(aXid, pb, LR_US_UNDO_BLOCK_UPDATE_RBI,
                         [&] { return useg_undo_block_rollback_next(pb); }) ||
            !useg_update_exent_sequence_call(aXid, pb, nullptr))
            return nullptr;
    }
    for (;;) {
        if (!useg_same_page(h->pipCurrentUndoPage, h->pipUndoPage)) {
            // Leaving a block: the header's rollback block is moved before any record of the new
            // block is handed out, so header and walk agree on the block.
            if (h->pipCurrentUndoPage.QuadPart != INVALID_ID64) {
                UsegLatch hdr;
                if (!hdr.latch(h->pipHeaderPageId, true))
                    return nullptr;
                PageP_t ph = hdr.get();
                const Id16_t wSlot = h->phyXid.wItemId;
                PageIdPart_t pip = h->pipUndoPage;
                if (!useg_change(
                        aXid, ph, LR_US_TXN_TABLE_SLOT_UPDATE_LUB,
                        [&] { return useg_ushdr_block_update_rbp(ph, wSlot, &pip, 1); }, wSlot, &pip,
                        (Uint8_t)1))
                    return nullptr;
            }
            h->pipCurrentUndoPage = h->pipUndoPage;
        }
        // The record read ahead becomes the current one; address, size and content have to move
        // together.
        h->ripCurrentUla = h->ripNextUla;
        h->wCurrentSize = h->wNextSize;
        memcpy(h->sCurrentContent, h->sNextContent, h->wNextSize);
        *pwSize = h->wCurrentSize;

        RowIdPart_t next;
        // For the record that closes a nested top action, isNTAUndoLog itself supplies the address
        // to go on from, so the block's own back link is not read.
        const bool bNta = isNTAUndoLog(h->wCurrentSize, h->sCurrentContent, &next);
        if (!bNta) {
            UsegLatch cur;
            if (!cur.latch(h->pipCurrentUndoPage, false))
                next.QuadPart = 0;
            else
                next = useg_undo_block_get_pre_ula(cur.get(), h->ripCurrentUla.wItemId);
        }
        if (next.QuadPart == 0) {
            h->bEnd = TRUE;
            return nullptr;
        }
        // Only noted here; the header is changed when this record becomes the current one.
        if (!useg_same_page(page_of(next), h->pipCurrentUndoPage))
            h->pipUndoPage = page_of(next);
        UsegLatch blk;
        // Exclusive only for a nested top action, because only then is the block's rollback index
        // changed below.
        if (!blk.latch(page_of(next), bNta))
            return nullptr;
        Size16_t w = 0;
        const Caddr_t s = useg_undo_block_select(h->phyXid, blk.get(), next.wItemId, &w);
        if (s == nullptr)
            return nullptr;
        memcpy(h->sNextContent, s, w);
        h->wNextSize = w;
        h->ripNextUla = next;
        if (!bNta)
            return h->sCurrentContent;
        // A nested top action: its records are skipped; rollback goes on at
        // the address where it began.
        PageP_t pb = blk.get();
        // Example: a closing record at item 9 that leads to item 4 of the same block sets the
        // index to 4. Items 5 to 8 are never handed out, and the loop goes round once more to make
        // item 4 the current record.
        const Count16_t wRBI = next.wItemId;
        if (!useg_change(
                aXid, pb, LR_US_UNDO_BLOCK_SET_RBI, [&] { return useg_undo_block_set_rbi(pb, wRBI); },
                wRBI) ||
            !useg_update_exent_sequence_call(aXid, pb, nullptr))
            return nullptr;
    }
}

// Address of the current record, 0 before the first call. The handle must not be null.
RowIdPart_t useg_get_rollback_ula(Handle_t h)
{
    return static_cast<USegRollbackHandleP_t>(h)->ripCurrentUla;
}

// Address of the record read ahead, that is, the one the next call takes up.
RowIdPart_t useg_get_next_rollback_ula(Handle_t h)
{
    return static_cast<USegRollbackHandleP_t>(h)->ripNextUla;
}

// Address at which a rollback would stand now, or 0 if the segment is not online or a page can't
// be latched. It takes the index of the header's rollback block as it is, without the walk to
// earlier blocks that useg_begin_rollback makes.
RowIdPart_t useg_get_current_ula(PhyXid_t pXid)
{
    RowIdPart_t none;
    none.QuadPart = 0;
    USegStateInfo_t entry;
    if (!useg_opt_find_online_useg(pXid.dwUndoSegNo, &entry))
        return none;
    UsegLatch hdr, blk;
    PageIdPart_t B;
    if (!hdr.latch(entry.usegDesc.usegId, false) || !useg_ushdr_block_get_rbp(hdr.get(), pXid, &B) ||
        !blk.latch(B, false))
        return none;
    return useg_rid(B.dwPageId, B.wFileId, useg_undo_block_get_rbi(blk.get()));
}

// The header can be read as it stands if the slot still belongs to the transaction, or if the
// snapshot is not older than the header's low SCN. With a low SCN of 500, snapshots 500 and 620
// pass, while 480 needs the header rolled back.
Bool_t useg_is_header_consistent(PageP_t ppHeader, PhyXidP_t pXid, SnapshotDescP_t pSnap)
{
    if (!useg_ushdr_block_slot_is_reused(ppHeader, *pXid))
        return TRUE;
    return useg_scn_cmp(pSnap->snapScn, useg_ushdr_block_get_lowscn(ppHeader)) >= 0 ? TRUE : FALSE;
}

// Changes ppHeader in place, so it has to be a private copy, as in useg_get_txn_state; no step is
// logged.
Bool_t useg_rollback_header(PageP_t ppHeader, SnapshotDescP_t pSnap)
{
    std::vector<Uint8_t> rec(PAGE_SIZE_DATA);
    // Each step takes one slot allocation back; a header has at most as many
    // as its slots have served, and the walk stops on a record met twice.
    std::vector<Uint64_t> seen;
    while (useg_ushdr_block_need_rollback(ppHeader, pSnap->pXid, pSnap->snapScn)) {
        UTxnTableHeader_t head;
        useg_ushdr_block_get_txn_header(ppHeader, &head);
        for (Uint64_t v : seen) {
            if (v == head.ripControlUla.QuadPart) {
                ELOGSetLastError_(USERR_CHAIN_LOOP, (Uint32_t)head.ripControlUla.wFileId,
                                  head.ripControlUla.dwPageId);
                return FALSE;
            }
        }
        seen.push_back(head.ripControlUla.QuadPart);
        Size32_t dwSize = 0;
        // Undoing the record is expected to bring back the control address of the allocation
        // before it, which the next turn reads.
        if (!useg_ushdr_block_read_undo_record(ppHeader, &dwSize, rec.data()) ||
            !useg_ushdr_block_undo(ppHeader, dwSize, rec.data()))
            return FALSE;
    }
    return TRUE;
}

// Answers 4 when no state can be read: the segment is unknown, its header can't be latched, or the
// private copy can't be rolled back far enough.
Mode8_t useg_get_txn_state(PhyXid_t pXid, SnapshotDescP_t pSnap, ScnP_t pScn)
{
    const SegIdPart_t sip = useg_get_segid_and_hiscn_by_usn(pXid.dwUndoSegNo, pScn);
    if (sip.QuadPart == INVALID_ID64)
        return 4;
    SnapshotDesc_t snap;
    if (pSnap != nullptr) {
        snap = *pSnap;
    } else {
        memset(&snap, 0, sizeof snap);
        snap.snapScn.QuadPart = INVALID_ID64;
    }
    // Set on the local copy, so the caller's snapshot keeps its own transaction id while the
    // header is rolled back for the one asked about.
    snap.pXid = pXid;
    UsegLatch hdr;
    if (!hdr.latch(sip, false))
        return 4;
    if (useg_is_header_consistent(hdr.get(), &pXid, &snap))
        return useg_ushdr_block_get_txn_state(hdr.get(), pXid, pScn);
    // The slot was reused after the snapshot: a private version of the
    // header is rolled back until it shows the transaction.
    std::vector<Uint64_t> copy(PAGE_SIZE_DATA / 8);
    // Copied under the latch, which is then given up; the rollback latches undo blocks itself and
    // touches only the copy. The 64-bit elements keep the copy aligned for the header's fields.
    memcpy(copy.data(), hdr.get(), PAGE_SIZE_DATA);
    hdr.reset();
    PageP_t pv = reinterpret_cast<PageP_t>(copy.data());
    if (!useg_rollback_header(pv, &snap))
        return 4;
    return useg_ushdr_block_get_txn_state(pv, pXid, pScn);
}

namespace {

// Orders two extents by used id, which useg_ushdr_block_alloc_extent raises by one from each
// extent of a transaction to the next: ids 12 and 9 give 1. Equal ids and unreadable maps give -1.
Int_t cmp_extent_id(RowIdPart_t a, RowIdPart_t b)
{
    UsegLatch m;
    UExtentMapItem_t ia, ib;
    if (!m.latch(page_of(a), false) || !useg_exmp_get_item(m.get(), a.wItemId, &ia))
        return -1;
    if (!m.latch(page_of(b), false) || !useg_exmp_get_item(m.get(), b.wItemId, &ib))
        return -1;
    return ib.dwExtentUsedId < ia.dwExtentUsedId ? 1 : -1;
}

} // namespace

// Answers 1 if a is later than b, otherwise -1, never 0: equal addresses give -1 too. Within a
// block the item number decides, within an extent the page number, and across extents the used id.
Int_t useg_compare_ula(RowIdPart_t a, RowIdPart_t b)
{
    if (a.dwPageId == b.dwPageId && a.wFileId == b.wFileId)
        return b.wItemId < a.wItemId ? 1 : -1;
    UsegLatch blk;
    if (!blk.latch(page_of(a), false))
        return -1;
    // The extent map position stored in the block when it was formatted; equal positions mean the
    // same extent.
    const RowIdPart_t pa = blk.get()->ripPfsIndex;
    if (!blk.latch(page_of(b), false))
        return -1;
    const RowIdPart_t pb = blk.get()->ripPfsIndex;
    // Released before cmp_extent_id latches the map pages.
    blk.reset();
    if (pa.QuadPart != pb.QuadPart)
        return cmp_extent_id(pa, pb);
    // Blocks of an extent are taken in rising page order, so the lower page is the earlier one.
    return a.dwPageId <= b.dwPageId ? -1 : 1;
}
