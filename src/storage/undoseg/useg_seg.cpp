// Inside one undo segment: taking a transaction slot and its first undo
// block, finding room for further records (free pools, the next page of the
// current extent, the next extent of the circular list, growth), writing
// and reading undo records, releasing the slot with its pool and extent
// bookkeeping.  The header's exclusive latch serialises every change of the
// segment's table, pools, current extent and maps.
#include <cstring>
#include <ctime>

#include "src/os/os_elog.h"
#include "src/storage/undoseg/useg_internal.h"

// Seconds, since it is added to an extent's time stamp and compared with time().
Int_t DB_CFG_US_RETENTION = 15;
// At 1, a segment with one active transaction already refuses a second slot.
Count_t DB_CFG_USEG_ACTIVE_TXN_COUNT_THRESHOLD = 1;
// Decides what happens if growth fails while the next extent is still within its retention: TRUE
// makes the allocation fail, FALSE reuses the extent.
Bool_t US_RETENTION_GUARANTEE = FALSE;

namespace {

// The id that stands for no block: as a previous block it ends the chain, and given to
// useg_ushdr_block_alloc it asks for a transaction's first block.
PageIdPart_t none_page()
{
    PageIdPart_t pip;
    pip.QuadPart = INVALID_ID64;
    return pip;
}

PageIdPart_t page_of(RowIdPart_t rip)
{
    return useg_pid(rip.dwPageId, rip.wFileId);
}

// The page holding the map of an extent map position: the header or a page
// latched exclusively into own.
PageP_t map_of(RowIdPart_t pos, PageP_t ppHeader, UsegLatch &own)
{
    // The caller already holds the header exclusively, so it must be recognised here rather than
    // latched a second time.
    if (useg_same_page(useg_page_id(ppHeader), page_of(pos)))
        return ppHeader;
    if (own && useg_same_page(useg_page_id(own.get()), page_of(pos)))
        return own.get();
    // Moves own to another page; a map pointer got from own earlier must not be used after this.
    return own.latch(page_of(pos), true) ? own.get() : nullptr;
}

// Formats the fresh undo block pipNew of the extent at pos (its map on
// ppMap): sequence above the map's, the map raised above it, block init.
Bool_t new_block(AcXid_t aXid, PhyXid_t phyXid, PageP_t ppHeader, PageP_t ppMap, RowIdPart_t pos,
                 PageIdPart_t pipNew, PageIdPart_t pipPrev)
{
    UsegLatch blk;
    if (!blk.alloc(pipNew))
        return FALSE;
    PageP_t pb = blk.get();
    // A map at sequence 10000 gives the new block 14096. The map's raise is logged before the
    // block is initialised, so the next block formatted from this map starts higher still.
    const Count64_t lwSeq = ppMap->lwPageSequence + 4096;
    pb->lwPageSequence = lwSeq;
    if (!useg_log_page_seq(aXid, ppMap, LR_SET_PAGE_SEQ, lwSeq))
        return FALSE;
    SegIdPart_t seg = useg_page_id(ppHeader);
    return useg_change(
        aXid, pb, LR_US_UNDO_BLOCK_INIT,
        [&] {
            useg_undo_block_init(pb, phyXid, &pipPrev, &pos, &seg);
            return (Bool_t)TRUE;
        },
        &phyXid, &pipPrev, &pos, &seg);
}

// A pool with undo address 0 is empty, and its extent position is then ignored.
bool extent_in_pool(PageP_t ppHeader, RowIdPart_t pos)
{
    for (Id16_t i = 0; i < USEG_FREE_POOLS; i++) {
        USegFreePool_t pool;
        useg_ushdr_block_get_pool(ppHeader, i, &pool);
        if (pool.ripULA.QuadPart != 0 && pool.ripExtentMapPosition.QuadPart == pos.QuadPart)
            return true;
    }
    return false;
}

// Tells whether a transaction in mode 1 began in this extent: ripUEL keeps the extent of its first
// undo block. Such an extent must not be reused, since rollback and readers still need its
// records.
bool extent_holds_active_start(PageP_t ppHeader, RowIdPart_t pos)
{
    for (Id16_t s = 0; s < USEG_TXN_SLOTS; s++) {
        UTxnTableSlot_t slot;
        useg_ushdr_block_get_slot(ppHeader, s, &slot);
        if (slot.byTxnMode == 1 && slot.ripUEL.QuadPart == pos.QuadPart)
            return true;
    }
    return false;
}

// Logs and sets the header's current extent, the point from which the next search of the circular
// list starts.
Bool_t set_current(AcXid_t aXid, PageP_t ppHeader, RowIdPart_t pos)
{
    return useg_change(
        aXid, ppHeader, LR_US_UPDATE_CURRENT_EXTENT,
        [&] {
            useg_ushdr_block_set_current_extent(ppHeader, &pos);
            return (Bool_t)TRUE;
        },
        &pos);
}

} // namespace

// Takes the extent after the current one, or grows the segment when that extent can't be reused,
// and formats its first page. On entry *ppipPage is the transaction's last block, stored as the
// new block's back link; on SUCCESS it is the new block. dwUsedId is the used id of the extent
// being left. After FAIL the current extent may already have moved.
ReturnMode_t useg_ushdr_block_alloc_extent(AcXid_t aXid, PhyXid_t phyXid, PageP_t ppHeader, Id32_t dwUsedId,
                                           PageIdPartP_t ppipPage)
{
    const RowIdPart_t K = useg_ushdr_block_get_current_extent(ppHeader);
    UsegLatch own;
    PageP_t ppMap = map_of(K, ppHeader, own);
    UExtentMapItem_t item;
    if (ppMap == nullptr || !useg_exmp_get_item(ppMap, K.wItemId, &item))
        return FAIL;
    RowIdPart_t N = item.ripNextListExtent;
    bool bExhausted = false;
    // Extents whose block waits in a free pool are passed over.
    while (extent_in_pool(ppHeader, N)) {
        // The current extent follows the search, so extents added by growth are linked after the
        // last one passed over.
        if (!set_current(aXid, ppHeader, N))
            return FAIL;
        if (N.QuadPart == K.QuadPart) {
            bExhausted = true;
            break;
        }
        if ((ppMap = map_of(N, ppHeader, own)) == nullptr || !useg_exmp_get_item(ppMap, N.wItemId, &item))
            return FAIL;
        N = item.ripNextListExtent;
        // Back at the start. In a ring K, A, B with A and B both pooled, the walk passes A, then
        // B, and stops on K with nothing reusable.
        if (N.QuadPart == K.QuadPart) {
            bExhausted = true;
            break;
        }
    }
    if ((ppMap = map_of(N, ppHeader, own)) == nullptr || !useg_exmp_get_item(ppMap, N.wItemId, &item))
        return FAIL;
    // Skipped when the ring is exhausted, as the answer can't change the outcome then.
    const bool bActive = !bExhausted && extent_holds_active_start(ppHeader, N);
    // With a stamp of 1000 and a retention of 15 the extent is held through second 1015 and may be
    // reused from 1016.
    const bool bRetained = !bExhausted && item.lwECT + DB_CFG_US_RETENTION >= (Int_t)time(nullptr);
    if (bExhausted || bActive || bRetained) {
        USegDesc_t desc;
        useg_ushdr_block_get_usegdesc(ppHeader, &desc);
        bool bGrown = false;
        // An increase of 0 forbids growth and a maximum of 0 means no limit. With a maximum of
        // 1048576 and a step of 65536, a segment of size 983040 may grow once more, one of 1048576
        // may not.
        if (desc.lwPctIncrease != 0 &&
            (desc.lwMaxSize == 0 || desc.lwMaxSize >= desc.lwPctIncrease + desc.lwCurSize)) {
            // The map page is given up first, since growth works on the segment's maps itself;
            // ppMap and item are stale from here on and are read again below.
            own.reset();
            RowIdPart_t next;
            next.QuadPart = INVALID_ID64;
            (void)useg_seg_extend(aXid, ppHeader, (Count32_t)(desc.lwPctIncrease >> 16), &next, TRUE);
            // Growth is judged by whether next was filled in, not by the return value, which is
            // dropped on purpose.
            if (next.QuadPart != INVALID_ID64) {
                // The new extents sit right after the current one.
                const RowIdPart_t cur = useg_ushdr_block_get_current_extent(ppHeader);
                PageP_t ppCur = map_of(cur, ppHeader, own);
                if (ppCur == nullptr || !useg_exmp_get_item(ppCur, cur.wItemId, &item))
                    return FAIL;
                N = item.ripNextListExtent;
                if ((ppMap = map_of(N, ppHeader, own)) == nullptr ||
                    !useg_exmp_get_item(ppMap, N.wItemId, &item))
                    return FAIL;
                bGrown = true;
            }
        }
        // Without growth, an exhausted ring or an extent where an active transaction began always
        // fails; an extent that is merely retained is reused unless the retention is guaranteed.
        if (!bGrown && (bExhausted || bActive || US_RETENTION_GUARANTEE))
            return FAIL;
    }
    if (!set_current(aXid, ppHeader, N))
        return FAIL;
    // item describes N on every path to this point: it was read again whenever N changed.
    const PageIdPart_t pipNew = item.pipStartPage;
    if (!new_block(aXid, phyXid, ppHeader, ppMap, N, pipNew, *ppipPage))
        return FAIL;
    // Rising ids record the order in which a transaction took its extents, also after the ring has
    // wrapped; cmp_extent_id relies on it. Leaving an extent with id 7 gives the new one 8.
    const Id32_t dwNewId = dwUsedId + 1;
    if (!useg_change(
            aXid, ppMap, LR_US_EXMP_UPDATE_EXTENT_USED_ID,
            [&] { return useg_exmp_set_used_id(ppMap, N.wItemId, dwNewId); }, N.wItemId, dwNewId))
        return FAIL;
    *ppipPage = pipNew;
    return SUCCESS;
}

// Finds the next undo block for a transaction. With INVALID_ID64 in *ppipPage it wants the first
// block and tries the free pools; otherwise it goes on from the block named there. The caller must
// hold the header exclusively and no latch on that block, which is latched again here.
ReturnMode_t useg_ushdr_block_alloc(AcXid_t aXid, PhyXid_t phyXid, PageP_t ppHeader, PageIdPartP_t ppipPage)
{
    if (ppipPage->QuadPart == INVALID_ID64) {
        Id16_t wPool = USEG_FREE_POOLS;
        USegFreePool_t pool;
        UTxnTableHeader_t head;
        useg_ushdr_block_get_txn_header(ppHeader, &head);
        for (Id16_t i = 0;
             head.wNonemptyFreePoolCount != 0 && i < USEG_FREE_POOLS && wPool == USEG_FREE_POOLS; i++) {
            useg_ushdr_block_get_pool(ppHeader, i, &pool);
            if (pool.ripULA.QuadPart != 0)
                wPool = i;
        }
        // No pooled block: the transaction starts on a fresh extent, and the used id 0 passed here
        // makes that extent number 1.
        if (wPool == USEG_FREE_POOLS)
            return useg_ushdr_block_alloc_extent(aXid, phyXid, ppHeader, 0, ppipPage);
        const PageIdPart_t pipPooled = page_of(pool.ripULA);
        // The pool is emptied before the block is looked at, so no other transaction can be given
        // the same block.
        if (!useg_change(
                aXid, ppHeader, LR_US_GET_BLOCK_FROM_FREE_POOL,
                [&] { return useg_ushdr_block_get_from_free_pool(ppHeader, wPool); }, wPool))
            return FAIL;
        UsegLatch blk;
        if (!blk.latch(pipPooled, true))
            return FAIL;
        PageP_t pb = blk.get();
        // Only the room for a transaction entry is tested, so the caller checks for its record
        // itself. A block too full even for the entry still serves: it becomes the last block, and
        // the search below goes on behind it in the same extent.
        if (useg_undo_block_has_enough_space(pb, USEG_BLK_ENTRY_SIZE, FALSE)) {
            if (!useg_change(
                    aXid, pb, LR_US_UNDO_BLOCK_ENTER,
                    [&] { return useg_undo_block_phyxidInfo_add(pb, phyXid); }, &phyXid) ||
                !useg_update_exent_sequence_call(aXid, pb, ppHeader))
                return FAIL;
            *ppipPage = pipPooled;
            return SUCCESS;
        }
        *ppipPage = pipPooled;
    }

    // The next page of the last block's extent, else the next extent.
    RowIdPart_t pos;
    {
        UsegLatch last;
        if (!last.latch(*ppipPage, false))
            return FAIL;
        pos = last.get()->ripPfsIndex;
    }
    UsegLatch own;
    PageP_t ppMap = map_of(pos, ppHeader, own);
    UExtentMapItem_t item;
    if (ppMap == nullptr || !useg_exmp_get_item(ppMap, pos.wItemId, &item))
        return FAIL;
    // For an extent of 8 pages from page 100, block 106 leads to 107, while after 107 the sum 108
    // is no longer below 108 and the next extent is taken. The 64-bit sums keep the highest page
    // numbers from wrapping.
    if (ppipPage->wFileId == item.pipStartPage.wFileId &&
        (Uint64_t)ppipPage->dwPageId + 1 < (Uint64_t)item.pipStartPage.dwPageId + item.dwPageCount) {
        const PageIdPart_t pipNew = useg_pid(ppipPage->dwPageId + 1, ppipPage->wFileId);
        if (!new_block(aXid, phyXid, ppHeader, ppMap, pos, pipNew, *ppipPage))
            return FAIL;
        *ppipPage = pipNew;
        return SUCCESS;
    }
    // useg_ushdr_block_alloc_extent latches map pages through its own holder and may need this
    // very page.
    own.reset();
    return useg_ushdr_block_alloc_extent(aXid, phyXid, ppHeader, item.dwExtentUsedId, ppipPage);
}

// Gives the transaction a slot and its first undo block. The slot's old content is first written
// as an undo record, and only then is the slot overwritten; useg_rollback_header uses these
// records to show older states of the header. REBINDING means that this segment has no slot to
// offer.
ReturnMode_t useg_ushdr_block_alloc_txn_table_slot(AcXid_t aXid, PhyXidP_t pPhyXid, PageP_t ppHeader)
{
    UTxnTableHeader_t head;
    useg_ushdr_block_get_txn_header(ppHeader, &head);
    if (head.wActiveTxnCount >= DB_CFG_USEG_ACTIVE_TXN_COUNT_THRESHOLD || head.wCTLHeader == USEG_NO_SLOT ||
        head.wCTLHeader >= USEG_TXN_SLOTS)
        return REBINDING;
    const Id16_t s = head.wCTLHeader;
    UTxnTableSlot_t slot;
    useg_ushdr_block_get_slot(ppHeader, s, &slot);
    pPhyXid->wItemId = s;
    // Each use of a slot raises its wrap value, which tells the new transaction from earlier ones
    // in the same slot; after 65535 it returns to 0.
    pPhyXid->wWrapValue = (Uint16_t)(slot.wXidWrap + 1);

    PageIdPart_t pipBlock = none_page();
    ReturnMode_t rm = useg_ushdr_block_alloc(aXid, *pPhyXid, ppHeader, &pipBlock);
    if (rm != SUCCESS)
        return rm == FAIL ? FAIL : REBINDING;
    Uint8_t rec[USEG_SLOT_UNDO_SIZE];
    // Must be built before the slot is allocated, while the header still holds the old content.
    useg_ushdr_block_build_slot_undo(ppHeader, s, rec);
    UsegLatch blk;
    if (!blk.latch(pipBlock, true))
        return FAIL;
    // A pooled block may have room for the entry but not for this record. The latch is dropped
    // first because useg_ushdr_block_alloc latches the same block to go on from it.
    if (!useg_undo_block_has_enough_space(blk.get(), USEG_SLOT_UNDO_SIZE, TRUE)) {
        blk.reset();
        rm = useg_ushdr_block_alloc(aXid, *pPhyXid, ppHeader, &pipBlock);
        if (rm != SUCCESS)
            return rm == FAIL ? FAIL : REBINDING;
        if (!blk.latch(pipBlock, true))
            return FAIL;
    }
    PageP_t pb = blk.get();
    PageIdPart_t none = none_page();
    Count16_t r = 0;
    const PhyXid_t pXid = *pPhyXid;
    // The transaction's first record, so it has neither a previous block nor a previous record.
    // The lambda passes the record number out through r.
    if (!useg_change(
            aXid, pb, LR_US_UNDO_BLOCK_INSERT,
            [&] {
                r = useg_undo_block_insert(pb, &none, USEG_REC_CHAIN_END, USEG_SLOT_UNDO_SIZE, rec);
                return (Bool_t)(r != 0);
            },
            &none, (Uint16_t)USEG_REC_CHAIN_END, (Uint16_t)USEG_SLOT_UNDO_SIZE, (const void *)rec) ||
        !useg_update_exent_sequence_call(aXid, pb, ppHeader))
        return FAIL;
    RowIdPart_t ula = useg_rid(pipBlock.dwPageId, pipBlock.wFileId, r);
    // A change of its own because r is known only after the insert.
    if (!useg_change(
            aXid, pb, LR_US_UNDO_BLOCK_UPDATE_PHYXIDINFO,
            [&] { return useg_undo_block_update_phyxidinfo(pb, pXid, r); }, &pXid, r) ||
        !useg_update_exent_sequence_call(aXid, pb, ppHeader))
        return FAIL;
    // Read while the block is still latched; it marks the extent where the transaction began.
    RowIdPart_t uel = pb->ripPfsIndex;
    blk.reset();
    const Scn_t ctlScn = slot.lwTxnScn;
    // In a slot on the free list the low 16 bits of ripUEL name the next free slot: a value ending
    // in 0x0005 makes slot 5 the new head. It comes from the copy read at the start, because the
    // allocation overwrites ripUEL.
    const Id16_t wNext = (Id16_t)(slot.ripUEL.QuadPart & 0xFFFF);
    if (!useg_change(
            aXid, ppHeader, LR_US_TXN_TABLE_SLOT_ALLOC,
            [&] {
                return useg_ushdr_block_slot_alloc(ppHeader, pXid, ctlScn, &ula, wNext, &pipBlock, &uel,
                                                   aXid);
            },
            &pXid, ctlScn, &ula, wNext, &pipBlock, &uel, aXid))
        return FAIL;
    return SUCCESS;
}

// Appends a record to the transaction's undo and answers its address, or 0 on failure. Only a
// segment busy in this thread is accepted. In the usual case, with room in the last block, the
// header is latched shared and only briefly; it is latched exclusively when a block has to be
// added or the header's block ids have to change.
RowIdPart_t useg_write_undo_record(AcXid_t aXid, PhyXid_t pXid, Size16_t wSize, const Uint8_t *sContent)
{
    RowIdPart_t ripNone;
    ripNone.QuadPart = 0;
    USegStateInfo_t entry;
    if (!useg_opt_local_find_busy_useg_by_usn(pXid.dwUndoSegNo, &entry))
        return ripNone;
    const PageIdPart_t pipHdr = entry.usegDesc.usegId;
    PageIdPart_t R, L;
    UsegLatch hdr;
    if (!hdr.latch(pipHdr, false) || !useg_ushdr_block_get_rbp(hdr.get(), pXid, &R) ||
        !useg_ushdr_block_get_lub(hdr.get(), pXid, &L))
        return ripNone;
    hdr.reset();
    // R is where rollback stands and L is the last block taken. They differ after a partial
    // rollback has moved back to an earlier block; the new record still goes into L but has to be
    // chained to R.
    const bool bDiff = !useg_same_page(R, L);
    PageIdPart_t preRB = bDiff ? R : none_page();

    UsegLatch blk;
    if (!blk.latch(L, true))
        return ripNone;
    bool bNew = false;
    if (!useg_undo_block_has_enough_space(blk.get(), wSize, TRUE)) {
        // The block is released before the header is latched: the order is header first, then
        // block, and useg_ushdr_block_alloc latches the block again itself.
        blk.reset();
        if (!hdr.latch(pipHdr, true))
            return ripNone;
        if (useg_ushdr_block_alloc(aXid, pXid, hdr.get(), &L) != SUCCESS) {
            // The allocation may have changed the segment's size before it failed, so the cached
            // descriptor is refreshed here too.
            useg_ushdr_block_get_usegdesc(hdr.get(), &entry.usegDesc);
            (void)useg_opt_update_online_useg(&entry);
            return ripNone;
        }
        if (!blk.latch(L, true))
            return ripNone;
        bNew = true;
        // A record that does not fit even the newly taken block can't be written at all.
        if (!useg_undo_block_has_enough_space(blk.get(), wSize, TRUE)) {
            useg_misfit(blk.get());
            return ripNone;
        }
    }
    PageP_t pb = blk.get();
    // If the predecessor is in another block, the record number is 0 and preRB names that block;
    // otherwise preRB is none and the block's rollback index is the predecessor.
    const Uint16_t wPrev = bDiff ? 0 : useg_undo_block_get_rbi(pb);
    Count16_t r = 0;
    if (!useg_change(
            aXid, pb, LR_US_UNDO_BLOCK_INSERT,
            [&] {
                r = useg_undo_block_insert(pb, &preRB, wPrev, wSize, sContent);
                return (Bool_t)(r != 0);
            },
            &preRB, wPrev, wSize, (const void *)sContent) ||
        !useg_update_exent_sequence_call(aXid, pb, hdr.get()))
        return ripNone;
    const RowIdPart_t ula = useg_rid(L.dwPageId, L.wFileId, r);
    // Only a block new to the transaction needs its first record entered there.
    if (bNew && (!useg_change(
                     aXid, pb, LR_US_UNDO_BLOCK_UPDATE_PHYXIDINFO,
                     [&] { return useg_undo_block_update_phyxidinfo(pb, pXid, r); }, &pXid, r) ||
                 !useg_update_exent_sequence_call(aXid, pb, hdr.get())))
        return ripNone;
    // Released before the header may be latched, again to keep the order header, then block.
    blk.reset();
    if (bNew || bDiff) {
        // After an allocation the header is still held exclusively; if only R and L differed it
        // was released and is latched now.
        if (!hdr && !hdr.latch(pipHdr, true))
            return ripNone;
        PageP_t ph = hdr.get();
        const Id16_t wSlot = pXid.wItemId;
        if (!useg_change(
                aXid, ph, LR_US_TXN_TABLE_SLOT_UPDATE_LUB,
                [&] { return useg_ushdr_block_update_rbp(ph, wSlot, &L, 0); }, wSlot, &L, (Uint8_t)0))
            return ripNone;
        USegDesc_t desc;
        useg_ushdr_block_get_usegdesc(ph, &desc);
        // The shared entry is touched only if the segment changed size, which spares the update
        // for most records.
        if (desc.lwCurSize != entry.usegDesc.lwCurSize) {
            entry.usegDesc = desc;
            (void)useg_opt_update_online_useg(&entry);
        }
    }
    return ula;
}

// Copies one record out under a shared latch. sBuffer must have room for the largest record; the
// callers here pass PAGE_SIZE_DATA bytes. On FALSE neither the buffer nor *pdwSize is written.
Bool_t useg_read_undo_record(PhyXid_t pXid, RowIdPartP_t pripUla, Size32_t *pdwSize, Caddr_t sBuffer)
{
    UsegLatch blk;
    if (!blk.latch(page_of(*pripUla), false))
        return FALSE;
    Size16_t w = 0;
    const Caddr_t s = useg_undo_block_select(pXid, blk.get(), pripUla->wItemId, &w);
    if (s == nullptr)
        return FALSE;
    memcpy(sBuffer, s, w);
    *pdwSize = w;
    return TRUE;
}

// Reads the record written by the latest slot allocation, found through the header's control
// address and transaction id. An address of 0 or an invalid id means that there is no earlier
// state to go back to.
Bool_t useg_ushdr_block_read_undo_record(PageP_t ppHeader, Size32_t *pdwSize, Caddr_t sBuffer)
{
    UTxnTableHeader_t head;
    useg_ushdr_block_get_txn_header(ppHeader, &head);
    if (head.ripControlUla.QuadPart == 0 || head.phyXid.QuadPart == INVALID_ID64)
        return FALSE;
    return useg_read_undo_record(head.phyXid, &head.ripControlUla, pdwSize, sBuffer);
}

// Ends a transaction's use of its slot: the rest of its last block goes to a free pool if one is
// empty, its first extent gets the time stamp, and the slot is freed last. A FAIL in an earlier
// step therefore leaves the slot taken. The caller holds the header exclusively.
ReturnMode_t useg_ushdr_block_free_txn_table_slot(AcXid_t aXid, PhyXid_t phyXid, PageP_t ppHeader,
                                                  Scn_t lwScn, Mode8_t byEndStatus)
{
    if (phyXid.wItemId >= USEG_TXN_SLOTS)
        return FAIL;
    UTxnTableSlot_t slot;
    useg_ushdr_block_get_slot(ppHeader, phyXid.wItemId, &slot);
    UsegLatch last;
    if (!last.latch(slot.pipLastUndoPage, true))
        return FAIL;
    PageP_t pl = last.get();
    const RowIdPart_t P = pl->ripPfsIndex;
    UsegLatch ownM;
    PageP_t ppM = map_of(P, ppHeader, ownM);
    UExtentMapItem_t item;
    if (ppM == nullptr || !useg_exmp_get_item(ppM, P.wItemId, &item))
        return FAIL;
    // First page behind the extent.
    const Uint64_t E = (Uint64_t)item.pipStartPage.dwPageId + item.dwPageCount;
    const PageIdPart_t pipL = slot.pipLastUndoPage;
    bool bPooled = false;
    // The block is worth pooling unless it is the extent's last page and has no room for 400
    // bytes. In an extent of pages 100 to 107, block 105 always qualifies, block 107 only with
    // enough room.
    if (!((Uint64_t)pipL.dwPageId + 1 == E && !useg_undo_block_has_enough_space(pl, 400, FALSE))) {
        for (Id16_t i = 0; i < USEG_FREE_POOLS && !bPooled; i++) {
            USegFreePool_t pool;
            useg_ushdr_block_get_pool(ppHeader, i, &pool);
            // The first empty pool is taken; with all pools filled the block is simply not pooled.
            if (pool.ripULA.QuadPart != 0)
                continue;
            RowIdPart_t ula = useg_rid(pipL.dwPageId, pipL.wFileId, useg_undo_block_get_record_count(pl));
            // Free space of the block plus the untouched pages behind it: block 105 of pages 100
            // to 107 adds 108 - 105 - 1 = 2 pages.
            const Size32_t dwSize =
                (Size32_t)(useg_undo_block_left_space(pl) + (Size_t)PAGE_SIZE_DATA * (E - pipL.dwPageId - 1));
            RowIdPart_t pos = P;
            if (!useg_change(
                    aXid, ppHeader, LR_US_PUT_BLOCK_TO_FREE_POOL,
                    [&] { return useg_ushdr_block_put_to_free_pool(ppHeader, i, &ula, dwSize, &pos); }, i,
                    &ula, dwSize, &pos))
                return FAIL;
            bPooled = true;
        }
    }
    const Time_t now = time(nullptr);
    // No stamp is needed when the pooled block lies in the transaction's first extent, because
    // useg_ushdr_block_alloc_extent passes over pooled extents anyway.
    if (!(bPooled && slot.ripUEL.QuadPart == P.QuadPart)) {
        // The transaction's first extent is kept for the retention.
        const RowIdPart_t uel = slot.ripUEL;
        UsegLatch ownU;
        PageP_t ppU = ppHeader;
        if (!useg_same_page(page_of(uel), useg_page_id(ppHeader))) {
            // The map page may be latched already as the last block's map; latching it again would
            // wait on ourselves.
            if (ppM != ppHeader && useg_same_page(page_of(uel), useg_page_id(ppM))) {
                ppU = ppM;
            } else {
                // Another map page is needed, so the first is released before it is latched, and
                // ppM goes with it.
                ownM.reset();
                ppM = nullptr;
                if (!ownU.latch(page_of(uel), true))
                    return FAIL;
                ppU = ownU.get();
            }
        }
        if (!useg_change(
                aXid, ppU, LR_US_UPDATE_ECT, [&] { return useg_exmp_set_ect(ppU, uel.wItemId, now); },
                uel.wItemId, (Uint64_t)now))
            return FAIL;
    }
    ownM.reset();
    last.reset();
    if (!useg_change(
            aXid, ppHeader, LR_US_TXN_TABLE_SLOT_FREE,
            [&] { return useg_ushdr_block_slot_free(ppHeader, phyXid, lwScn, now, byEndStatus); }, &phyXid,
            lwScn, (Uint64_t)now, byEndStatus))
        return FAIL;
    return SUCCESS;
}

// Commits by freeing the slot with lwScn and end status 0. The segment is sought among the
// thread's own first, then among all.
Bool_t useg_txn_commit(AcXid_t aXid, PhyXid_t pXid, Scn_t lwScn)
{
    USegStateInfo_t entry;
    if (!useg_opt_local_find_busy_useg_by_usn(pXid.dwUndoSegNo, &entry) &&
        !useg_opt_global_find_busy_useg_by_usn(pXid.dwUndoSegNo, &entry))
        return FALSE;
    {
        UsegLatch hdr;
        if (!hdr.latch(entry.usegDesc.usegId, true))
            return FALSE;
        const ReturnMode_t rm = useg_ushdr_block_free_txn_table_slot(aXid, pXid, hdr.get(), lwScn, 0);
        // Refreshed whether or not the slot was freed, and before the header is released, so the
        // cached descriptor matches the page.
        useg_ushdr_block_get_usegdesc(hdr.get(), &entry.usegDesc);
        (void)useg_opt_update_online_useg(&entry);
        if (rm != SUCCESS)
            return FALSE;
    }
    // Given up with the header released: taking a segment offline latches
    // the control and information pages, which come before headers.
    (void)useg_opt_check_cur_undo_segment(aXid, &entry);
    // The segment check has no say in the result: the slot is already freed and the commit stands.
    return TRUE;
}
