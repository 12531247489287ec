// Undo segment header pages (type 29): the segment's description, its free
// block pools, its transaction table of 20 slots and its current extent.
// The header's extent map is handled with the extent map pages (uexmp.cpp).
#include <cstring>

#include "src/storage/undoseg/useg_page.h"
#include "storage/log_type.h"

namespace {

// Formats and edits an undo segment header page in place, reading and writing fields at fixed byte
// offsets. useg_ushdr_block_init lays down the starting state, with the transaction slots chained
// into a free list. useg_ushdr_block_slot_alloc then takes a slot off the list's head and marks it
// active, and useg_ushdr_block_slot_free records the outcome and appends the slot at the tail. A
// slot's UEL field serves both phases: it links to the next free slot while listed and holds an
// undo position while active. useg_ushdr_block_build_slot_undo must run before an allocation,
// since it captures the values that useg_ushdr_block_undo puts back.
Size_t slot_off(Uint32_t s)
{
    return USEG_HDR_OFF_SLOTS + (Size_t)s * USEG_SLOT_SIZE;
}

// The first eight bytes at this offset hold the pool's ULA, and zero there means that the pool is
// empty.
Size_t pool_off(Uint32_t i)
{
    return USEG_HDR_OFF_POOLS + (Size_t)i * USEG_POOL_SIZE;
}

// slot_off does no range check, so slot numbers from callers or from the page pass through here
// first. With 20 slots, 19 is the last index accepted; 20 would address bytes behind the table.
bool slot_ok(Uint16_t w)
{
    return w < USEG_TXN_SLOTS;
}

// For the list's head and tail fields, which hold USEG_NO_SLOT when no slot is free.
bool list_ok(Uint16_t w)
{
    return w < USEG_TXN_SLOTS || w == USEG_NO_SLOT;
}

// Both active counts (the description's and the table's) take the value.
void set_active(PageP_t p, Uint16_t w)
{
    // The two copies are read by different functions: useg_ushdr_block_get_txn_header returns the
    // table's, while the description's goes out with the descriptor. Slot allocation and freeing
    // compute the next count from the table's copy.
    useg_put16(p, USEG_TXN_OFF_ACTIVE, w);
    useg_put16(p, USEG_HDR_OFF_DESC + USEG_DESC_OFF_ACTIVE, w);
}

} // namespace

// The caller must have filled in pDesc->usegId, which supplies the page and file numbers used
// below. The size, counts and SCNs are set in the caller's descriptor as well as on the page.
void useg_ushdr_block_init(PageP_t p, USegDescP_t pDesc)
{
    pDesc->lwCurSize = USEG_EXTENT_BYTES;
    // Drops by one whenever useg_ushdr_block_slot_free retires a slot, so it can fall below the
    // size of the table.
    pDesc->wLiveSlotCount = USEG_TXN_SLOTS;
    pDesc->wActiveTxnCount = 0;
    pDesc->bOnline = 0;
    pDesc->lwHighScn.QuadPart = 0;
    pDesc->lwLowScn.QuadPart = 0;
    useg_desc_put(useg_bytes(p) + USEG_HDR_OFF_DESC, pDesc);

    // The segment is identified by the address of its header page, so this id also gives the
    // page's own location.
    const SegIdPart_t sip = pDesc->usegId;
    p->byPageType = USEG_PAGE_TYPE_HEADER;
    p->sipSeg = useg_pid(sip.dwPageId, sip.wFileId);
    p->byLogicCorrupt = 0;

    // One extent, the header's own, in a circle of itself.
    const RowIdPart_t ripSelf = useg_rid(sip.dwPageId, sip.wFileId, 0);
    useg_put64(p, USEG_HDR_OFF_MAP + USEG_MAP_OFF_NEXT, INVALID_ID64);
    useg_put32(p, USEG_HDR_OFF_MAP + USEG_MAP_OFF_NUM, 0);
    useg_put16(p, USEG_HDR_OFF_MAP + USEG_MAP_OFF_COUNT, 1);
    useg_put16(p, USEG_HDR_OFF_MAP + USEG_MAP_OFF_COUNT + 2, 0);
    const Size_t offItem = USEG_HDR_OFF_MAP_ITEMS;
    // The header occupies the extent's first page, so the pages left for undo start one further on
    // and number one less. A header at page 100 records page 101 as the start.
    useg_put64(p, offItem, useg_pid(sip.dwPageId + 1, sip.wFileId).QuadPart);
    useg_put32(p, offItem + USEG_ITEM_OFF_COUNT, USEG_EXTENT_PAGES - 1);
    useg_put32(p, offItem + USEG_ITEM_OFF_USED_ID, 0);
    useg_put64(p, offItem + USEG_ITEM_OFF_ECT, 0);
    // Item 0 on this page names itself as its successor, so a walk over the extents comes back to
    // its start even with a single extent.
    useg_put64(p, offItem + USEG_ITEM_OFF_NEXT_LIST, ripSelf.QuadPart);
    useg_put64(p, USEG_HDR_OFF_CUR_EXTENT, ripSelf.QuadPart);
    useg_put64(p, USEG_HDR_OFF_LAST_EXMP, useg_pid(sip.dwPageId, sip.wFileId).QuadPart);

    // Zero ULAs mark the pools as empty, which has to agree with the non-empty pool count of 0
    // stored below.
    memset(useg_bytes(p) + USEG_HDR_OFF_POOLS, 0, USEG_FREE_POOLS * USEG_POOL_SIZE);

    useg_put64(p, USEG_TXN_OFF_CONTROL_SCN, 0);
    useg_put64(p, USEG_TXN_OFF_HIGH_SCN, 0);
    useg_put64(p, USEG_TXN_OFF_HIGH_CMT, 0);
    useg_put64(p, USEG_TXN_OFF_CONTROL_ULA, 0);
    useg_put64(p, USEG_TXN_OFF_PHYXID, INVALID_ID64);
    useg_put16(p, USEG_TXN_OFF_ACTIVE, 0);
    // The free list runs from slot 0 to slot 19; the loop below writes the links between them.
    useg_put16(p, USEG_TXN_OFF_CTL_HEAD, 0);
    useg_put16(p, USEG_TXN_OFF_CTL_TAIL, USEG_TXN_SLOTS - 1);
    useg_put16(p, USEG_TXN_OFF_POOL_COUNT, 0);
    useg_put32(p, USEG_TXN_OFF_RESERVED1, INVALID_ID32);
    useg_put32(p, USEG_TXN_OFF_RESERVED1 + 4, 0);

    for (Uint32_t s = 0; s < USEG_TXN_SLOTS; s++) {
        const Size_t off = slot_off(s);
        // Leaves wrap 0 and mode 0. As the mode is not 1, slot_live_for rejects the slot until it
        // is allocated.
        memset(useg_bytes(p) + off, 0, USEG_SLOT_SIZE);
        // Slot 0 stores 1, slot 18 stores 19, and slot 19 stores INVALID_ID64 to end the list.
        useg_put64(p, off + USEG_SLOT_OFF_UEL, s + 1 < USEG_TXN_SLOTS ? (Uint64_t)(s + 1) : INVALID_ID64);
        useg_put64(p, off + USEG_SLOT_OFF_RBP, INVALID_ID64);
        useg_put64(p, off + USEG_SLOT_OFF_LUB, INVALID_ID64);
    }
}

// Replaces the stored size with the new total; nothing is added to the old value.
void useg_ushdr_block_update_size(PageP_t p, Size64_t lwSize)
{
    useg_put64(p, USEG_HDR_OFF_DESC + USEG_DESC_OFF_CUR_SIZE, lwSize);
}

Size64_t useg_ushdr_block_get_size(PageP_t p)
{
    return useg_get64(p, USEG_HDR_OFF_DESC + USEG_DESC_OFF_CUR_SIZE);
}

// Until this is first called the field names the header page itself, as set by
// useg_ushdr_block_init.
void useg_ushdr_block_set_last_exmp(PageP_t p, PageIdPartP_t ppip)
{
    useg_put64(p, USEG_HDR_OFF_LAST_EXMP, ppip->QuadPart);
}

void useg_ushdr_block_get_last_exmp(PageP_t p, PageIdPartP_t ppip)
{
    ppip->QuadPart = useg_get64(p, USEG_HDR_OFF_LAST_EXMP);
}

void useg_ushdr_block_get_usegdesc(PageP_t p, USegDescP_t pDesc)
{
    useg_desc_get(useg_bytes(p) + USEG_HDR_OFF_DESC, pDesc);
}

// Gives the SCN passed to the latest useg_ushdr_block_slot_free, or 0 before the first. Each call
// overwrites the value without comparing, so it is the last one stored and not a computed maximum.
Scn_t useg_ushdr_block_get_hiscn(PageP_t p)
{
    Scn_t scn;
    scn.QuadPart = useg_get64(p, USEG_TXN_OFF_HIGH_SCN);
    return scn;
}

// The low SCN is the table's control SCN, which useg_ushdr_block_slot_alloc replaces and
// useg_ushdr_block_undo can set back.
Scn_t useg_ushdr_block_get_lowscn(PageP_t p)
{
    Scn_t scn;
    scn.QuadPart = useg_get64(p, USEG_TXN_OFF_CONTROL_SCN);
    return scn;
}

Time_t useg_ushdr_block_get_hicmt(PageP_t p)
{
    return (Time_t)useg_get64(p, USEG_TXN_OFF_HIGH_CMT);
}

// The caller chooses the slot and its wrap in pXid and passes the slot that follows it as
// wNextCTLHeader. The page's list head is simply replaced by that value, so pXid must name the
// current head.
Bool_t useg_ushdr_block_slot_alloc(PageP_t p, PhyXid_t pXid, Scn_t lwControlScn, RowIdPartP_t pripControlUla,
                                   Id16_t wNextCTLHeader, PageIdPartP_t ppipRollbackPage,
                                   RowIdPartP_t pripPosition, AcXid_t aXid)
{
    const Uint16_t s = pXid.wItemId;
    const Uint16_t wHead = useg_get16(p, USEG_TXN_OFF_CTL_HEAD);
    const Uint16_t wTail = useg_get16(p, USEG_TXN_OFF_CTL_TAIL);
    const Uint16_t wActive = useg_get16(p, USEG_TXN_OFF_ACTIVE);
    // The checks come before the first field is written. An active count of 20 means that no slot
    // can be free, and counting further would exceed the table.
    if (!slot_ok(s) || !list_ok(wNextCTLHeader) || !list_ok(wHead) || !list_ok(wTail) ||
        wActive >= USEG_TXN_SLOTS)
        return useg_misfit(p);
    // The three old values are lost here, so the undo record has to be built before this call.
    useg_put64(p, USEG_TXN_OFF_PHYXID, pXid.QuadPart);
    useg_put64(p, USEG_TXN_OFF_CONTROL_SCN, lwControlScn.QuadPart);
    useg_put64(p, USEG_TXN_OFF_CONTROL_ULA, pripControlUla->QuadPart);
    // Taking the last free slot must empty both ends. With head and tail at 7 and USEG_NO_SLOT as
    // successor, both become USEG_NO_SLOT. A tail left at 7 would make the next free write its
    // link into the UEL of a slot in use.
    if (wHead == wTail)
        useg_put16(p, USEG_TXN_OFF_CTL_TAIL, wNextCTLHeader);
    useg_put16(p, USEG_TXN_OFF_CTL_HEAD, wNextCTLHeader);

    const Size_t off = slot_off(s);
    // Storing the new wrap is what makes older transaction ids of this slot count as overtaken in
    // the lookups below.
    useg_put16(p, off + USEG_SLOT_OFF_WRAP, pXid.wWrapValue);
    useg_bytes(p)[off + USEG_SLOT_OFF_MODE] = 1;
    // Overwrites the free list link, so the successor must have been read from the slot
    // beforehand.
    useg_put64(p, off + USEG_SLOT_OFF_UEL, pripPosition->QuadPart);
    // The transaction starts with one undo page, which is both the page to roll back from and the
    // last one added; hence the block count of 1.
    useg_put64(p, off + USEG_SLOT_OFF_RBP, ppipRollbackPage->QuadPart);
    useg_put64(p, off + USEG_SLOT_OFF_LUB, ppipRollbackPage->QuadPart);
    useg_put16(p, off + USEG_SLOT_OFF_BLOCKS, 1);
    // While the slot is active this field carries the transaction's aXid;
    // useg_ushdr_block_slot_free replaces it with an SCN.
    useg_put64(p, off + USEG_SLOT_OFF_TXN_SCN, (Uint64_t)aXid.dwQuadPart);

    useg_put64(p, USEG_HDR_OFF_DESC + USEG_DESC_OFF_LOW_SCN, lwControlScn.QuadPart);
    set_active(p, (Uint16_t)(wActive + 1));
    return TRUE;
}

// Ends the transaction in pXid's slot. The slot normally goes to the tail of the free list, so
// slots freed earlier come up for reuse first and a fresh outcome stays readable longer.
Bool_t useg_ushdr_block_slot_free(PageP_t p, PhyXid_t pXid, Scn_t lwScn, Time_t lwEndTime,
                                  Mode8_t byEndStatus)
{
    const Uint16_t s = pXid.wItemId;
    const Uint16_t wTail = useg_get16(p, USEG_TXN_OFF_CTL_TAIL);
    const Uint16_t wActive = useg_get16(p, USEG_TXN_OFF_ACTIVE);
    const Size_t offLive = USEG_HDR_OFF_DESC + USEG_DESC_OFF_LIVE_SLOTS;
    // An active count of 0 would turn into 65535 when lowered.
    if (!slot_ok(s) || !list_ok(wTail) || wActive == 0)
        return useg_misfit(p);
    const Size_t off = slot_off(s);
    // The wrap is 16 bits wide. One more use after 0xFFFF would start at 0 again, and old ids with
    // larger wraps would then look newer than the slot's owner.
    const bool bRetire = useg_get16(p, off + USEG_SLOT_OFF_WRAP) == 0xFFFF;
    if (bRetire && useg_get16(p, offLive) == 0)
        return useg_misfit(p);

    if (bRetire) {
        // Its wraps are used up: the slot never serves again.
        useg_put16(p, offLive, (Uint16_t)(useg_get16(p, offLive) - 1));
    } else {
        // With an empty list the slot becomes head as well as tail; otherwise the old tail is
        // linked to it. Freeing 3 after tail 7 stores 3 in slot 7's UEL.
        if (wTail == USEG_NO_SLOT) {
            useg_put16(p, USEG_TXN_OFF_CTL_HEAD, s);
        } else {
            useg_put64(p, slot_off(wTail) + USEG_SLOT_OFF_UEL, s);
        }
        useg_put16(p, USEG_TXN_OFF_CTL_TAIL, s);
        // Replaces the undo position left from the active phase, which would otherwise be followed
        // as a link.
        useg_put64(p, off + USEG_SLOT_OFF_UEL, INVALID_ID64);
    }
    // From here on a retired slot is treated like a listed one, so its final status and SCN can
    // still be looked up.
    useg_put64(p, USEG_TXN_OFF_PHYXID, pXid.QuadPart);
    useg_put64(p, USEG_TXN_OFF_HIGH_CMT, (Uint64_t)lwEndTime);
    useg_put64(p, USEG_TXN_OFF_HIGH_SCN, lwScn.QuadPart);
    useg_put64(p, off + USEG_SLOT_OFF_CMT_TIME, (Uint64_t)lwEndTime);
    useg_bytes(p)[off + USEG_SLOT_OFF_MODE] = byEndStatus;
    useg_put64(p, off + USEG_SLOT_OFF_TXN_SCN, lwScn.QuadPart);
    useg_put64(p, USEG_HDR_OFF_DESC + USEG_DESC_OFF_HIGH_SCN, lwScn.QuadPart);
    set_active(p, (Uint16_t)(wActive - 1));
    return TRUE;
}

// Moves the slot's rollback page as undo pages are added or rolled back. Just the slot number is
// checked, so the caller must know that the slot belongs to its transaction.
Bool_t useg_ushdr_block_update_rbp(PageP_t p, Id16_t wSlot, PageIdPartP_t ppip, Bool8_t bRollback)
{
    if (!slot_ok(wSlot))
        return useg_misfit(p);
    const Size_t off = slot_off(wSlot);
    const Uint16_t wBlocks = useg_get16(p, off + USEG_SLOT_OFF_BLOCKS);
    // Keeps the 16-bit block count from passing below 0 or above 65535.
    if (bRollback ? wBlocks == 0 : wBlocks == 0xFFFF)
        return useg_misfit(p);
    useg_put64(p, off + USEG_SLOT_OFF_RBP, ppip->QuadPart);
    if (bRollback) {
        useg_put16(p, off + USEG_SLOT_OFF_BLOCKS, (Uint16_t)(wBlocks - 1));
    } else {
        useg_put16(p, off + USEG_SLOT_OFF_BLOCKS, (Uint16_t)(wBlocks + 1));
        // The last undo page moves on growth alone. After adding page B behind A, both fields name
        // B and the count is 2; rolling back to A sets the rollback page to A and the count to 1,
        // but this field still names B.
        useg_put64(p, off + USEG_SLOT_OFF_LUB, ppip->QuadPart);
    }
    return TRUE;
}

namespace {

// The slot of an active transaction that has not been overtaken by a reuse.
bool slot_live_for(PageP_t p, PhyXid_t pXid)
{
    if (!slot_ok(pXid.wItemId))
        return false;
    const Size_t off = slot_off(pXid.wItemId);
    // A slot at wrap 6 refuses an id with wrap 5 and accepts one with wrap 6 or higher.
    return useg_bytes(p)[off + USEG_SLOT_OFF_MODE] == 1 &&
           pXid.wWrapValue >= useg_get16(p, off + USEG_SLOT_OFF_WRAP);
}

} // namespace

// On FALSE *ppip is left as it was, so the caller must test the result before using the page.
Bool_t useg_ushdr_block_get_rbp(PageP_t p, PhyXid_t pXid, PageIdPartP_t ppip)
{
    if (!slot_live_for(p, pXid))
        return FALSE;
    ppip->QuadPart = useg_get64(p, slot_off(pXid.wItemId) + USEG_SLOT_OFF_RBP);
    return TRUE;
}

// Applies the same test as useg_ushdr_block_get_rbp, and likewise leaves *ppip unset on FALSE.
Bool_t useg_ushdr_block_get_lub(PageP_t p, PhyXid_t pXid, PageIdPartP_t ppip)
{
    if (!slot_live_for(p, pXid))
        return FALSE;
    ppip->QuadPart = useg_get64(p, slot_off(pXid.wItemId) + USEG_SLOT_OFF_LUB);
    return TRUE;
}

// The wraps decide the answer. With the slot at wrap 7, an id with wrap 6 gets 4 and the control
// SCN, since its own entry has been overwritten; wrap 7 gets the slot's mode and stored value;
// wrap 8 gets 1, the mode of an active slot.
Mode8_t useg_ushdr_block_get_txn_state(PageP_t p, PhyXid_t pXid, ScnP_t pScn)
{
    if (!slot_ok(pXid.wItemId)) {
        pScn->QuadPart = useg_get64(p, USEG_TXN_OFF_CONTROL_SCN);
        return 4;
    }
    const Size_t off = slot_off(pXid.wItemId);
    const Uint16_t wWrap = useg_get16(p, off + USEG_SLOT_OFF_WRAP);
    if (pXid.wWrapValue < wWrap) {
        pScn->QuadPart = useg_get64(p, USEG_TXN_OFF_CONTROL_SCN);
        return 4;
    }
    // *pScn is not written on this path and keeps the caller's value.
    if (pXid.wWrapValue > wWrap)
        return 1;
    // If the mode returned is 1, this is the aXid stored at allocation and not an SCN.
    pScn->QuadPart = useg_get64(p, off + USEG_SLOT_OFF_TXN_SCN);
    return useg_bytes(p)[off + USEG_SLOT_OFF_MODE];
}

// Equal wraps mean that the slot still describes this transaction, so the comparison is strict.
Bool_t useg_ushdr_block_slot_is_reused(PageP_t p, PhyXid_t pXid)
{
    if (!slot_ok(pXid.wItemId))
        return FALSE;
    return pXid.wWrapValue < useg_get16(p, slot_off(pXid.wItemId) + USEG_SLOT_OFF_WRAP) ? TRUE : FALSE;
}

// Asks whether the table itself must be taken back to an earlier state to serve the snapshot. That
// is so when the slot has been reused, the snapshot is not later than the control SCN, and there
// is undo to start from.
Bool_t useg_ushdr_block_need_rollback(PageP_t p, PhyXid_t pXid, Scn_t snapScn)
{
    if (!useg_ushdr_block_slot_is_reused(p, pXid))
        return FALSE;
    const Scn_t ctl = useg_ushdr_block_get_lowscn(p);
    // useg_ushdr_block_init stores a ULA of 0, so zero means that no earlier table state is
    // recorded.
    return useg_scn_cmp(snapScn, ctl) <= 0 && useg_get64(p, USEG_TXN_OFF_CONTROL_ULA) != 0 ? TRUE : FALSE;
}

// Reverses the table fields and slot contents of one allocation from a record made by
// useg_ushdr_block_build_slot_undo. The length and type are checked before any other byte of the
// record is read.
Bool_t useg_ushdr_block_undo(PageP_t p, Size_t dwSize, const Uint8_t *s)
{
    if (dwSize != USEG_SLOT_UNDO_SIZE || s == nullptr || s[0] != LR_US_TXN_TABLE_SLOT_ALLOC)
        return FALSE;
    const Uint16_t wSlot = kv_get_le16(s + 25);
    if (!slot_ok(wSlot))
        return FALSE;
    useg_put64(p, USEG_TXN_OFF_CONTROL_SCN, kv_get_le64(s + 1));
    useg_put64(p, USEG_TXN_OFF_CONTROL_ULA, kv_get_le64(s + 9));
    useg_put64(p, USEG_TXN_OFF_PHYXID, kv_get_le64(s + 17));
    // The image is the slot's raw bytes, so the wrap, mode and free list link come back together.
    memcpy(useg_bytes(p) + slot_off(wSlot), s + 29, USEG_SLOT_SIZE);
    return TRUE;
}

// Empties the pool by zeroing its ULA, leaving the position and size bytes in place. It does not
// hand out the contents, so the caller reads them with useg_ushdr_block_get_pool first.
Bool_t useg_ushdr_block_get_from_free_pool(PageP_t p, Id16_t wPool)
{
    const Uint16_t wCount = useg_get16(p, USEG_TXN_OFF_POOL_COUNT);
    if (wPool >= USEG_FREE_POOLS || wCount == 0 || useg_get64(p, pool_off(wPool)) == 0)
        return useg_misfit(p);
    useg_put64(p, pool_off(wPool), 0);
    useg_put16(p, USEG_TXN_OFF_POOL_COUNT, (Uint16_t)(wCount - 1));
    return TRUE;
}

Bool_t useg_ushdr_block_put_to_free_pool(PageP_t p, Id16_t wPool, RowIdPartP_t pripUla, Size32_t dwSize,
                                         RowIdPartP_t pripPosition)
{
    const Uint16_t wCount = useg_get16(p, USEG_TXN_OFF_POOL_COUNT);
    // The index is tested before pool_off uses it. A ULA of 0 is refused because the pool would be
    // counted as filled yet still read as empty.
    if (wPool >= USEG_FREE_POOLS || wCount >= USEG_FREE_POOLS || useg_get64(p, pool_off(wPool)) != 0 ||
        pripUla->QuadPart == 0)
        return useg_misfit(p);
    const Size_t off = pool_off(wPool);
    useg_put64(p, off, pripUla->QuadPart);
    useg_put64(p, off + USEG_POOL_OFF_POSITION, pripPosition->QuadPart);
    useg_put32(p, off + USEG_POOL_OFF_SIZE, dwSize);
    // The count must equal the number of pools with a nonzero ULA, so it changes together with the
    // ULA here and in useg_ushdr_block_get_from_free_pool.
    useg_put16(p, USEG_TXN_OFF_POOL_COUNT, (Uint16_t)(wCount + 1));
    return TRUE;
}

void useg_ushdr_block_set_current_extent(PageP_t p, RowIdPartP_t pripPosition)
{
    useg_put64(p, USEG_HDR_OFF_CUR_EXTENT, pripPosition->QuadPart);
}

RowIdPart_t useg_ushdr_block_get_current_extent(PageP_t p)
{
    RowIdPart_t rip;
    rip.QuadPart = useg_get64(p, USEG_HDR_OFF_CUR_EXTENT);
    return rip;
}

void useg_ushdr_block_get_pool(PageP_t p, Id16_t wPool, USegFreePoolP_t pPool)
{
    KV_ASSERT(wPool < USEG_FREE_POOLS);
    // If the assertion does not stop the run, the modulo still keeps the read inside the pool
    // array.
    const Size_t off = pool_off(wPool % USEG_FREE_POOLS);
    pPool->ripULA.QuadPart = useg_get64(p, off);
    pPool->ripExtentMapPosition.QuadPart = useg_get64(p, off + USEG_POOL_OFF_POSITION);
    pPool->dwSize = useg_get32(p, off + USEG_POOL_OFF_SIZE);
    pPool->dwReserved = 0;
}

void useg_ushdr_block_get_slot(PageP_t p, Id16_t wSlot, UTxnTableSlotP_t pSlot)
{
    KV_ASSERT(wSlot < USEG_TXN_SLOTS);
    const Size_t off = slot_off(wSlot % USEG_TXN_SLOTS);
    // The mode tells how to read this field: an undo position while it is 1, a free list link once
    // the slot is back on the list.
    pSlot->ripUEL.QuadPart = useg_get64(p, off + USEG_SLOT_OFF_UEL);
    pSlot->lwTxnScn.QuadPart = useg_get64(p, off + USEG_SLOT_OFF_TXN_SCN);
    pSlot->lwCmtTime = (Time_t)useg_get64(p, off + USEG_SLOT_OFF_CMT_TIME);
    pSlot->pipRollbackPage.QuadPart = useg_get64(p, off + USEG_SLOT_OFF_RBP);
    pSlot->pipLastUndoPage.QuadPart = useg_get64(p, off + USEG_SLOT_OFF_LUB);
    pSlot->wXidWrap = useg_get16(p, off + USEG_SLOT_OFF_WRAP);
    pSlot->wBlockCount = useg_get16(p, off + USEG_SLOT_OFF_BLOCKS);
    pSlot->byTxnMode = useg_bytes(p)[off + USEG_SLOT_OFF_MODE];
    memset(pSlot->abyReserved, 0, sizeof pSlot->abyReserved);
}

void useg_ushdr_block_get_txn_header(PageP_t p, UTxnTableHeaderP_t pHead)
{
    pHead->lwControlScn.QuadPart = useg_get64(p, USEG_TXN_OFF_CONTROL_SCN);
    pHead->lwHighScn.QuadPart = useg_get64(p, USEG_TXN_OFF_HIGH_SCN);
    pHead->lwHighCmtTime = (Time_t)useg_get64(p, USEG_TXN_OFF_HIGH_CMT);
    pHead->ripControlUla.QuadPart = useg_get64(p, USEG_TXN_OFF_CONTROL_ULA);
    pHead->phyXid.QuadPart = useg_get64(p, USEG_TXN_OFF_PHYXID);
    pHead->wActiveTxnCount = useg_get16(p, USEG_TXN_OFF_ACTIVE);
    pHead->wCTLHeader = useg_get16(p, USEG_TXN_OFF_CTL_HEAD);
    pHead->wCTLTail = useg_get16(p, USEG_TXN_OFF_CTL_TAIL);
    pHead->wNonemptyFreePoolCount = useg_get16(p, USEG_TXN_OFF_POOL_COUNT);
    pHead->dwReserved1 = useg_get32(p, USEG_TXN_OFF_RESERVED1);
    // Set here rather than read from the page.
    pHead->dwReserved2 = 0;
}

// Packs the state before an allocation: type at byte 0, control SCN at 1, control ULA at 9, PhyXid
// at 17, slot number at 25, list tail at 27 and slot image from 29. sOut needs room for 29 +
// USEG_SLOT_SIZE bytes, and these offsets must match the ones useg_ushdr_block_undo reads.
void useg_ushdr_block_build_slot_undo(PageP_t p, Id16_t wSlot, Uint8_t *sOut)
{
    KV_ASSERT(wSlot < USEG_TXN_SLOTS);
    sOut[0] = LR_US_TXN_TABLE_SLOT_ALLOC;
    kv_put_le64(sOut + 1, useg_get64(p, USEG_TXN_OFF_CONTROL_SCN));
    kv_put_le64(sOut + 9, useg_get64(p, USEG_TXN_OFF_CONTROL_ULA));
    kv_put_le64(sOut + 17, useg_get64(p, USEG_TXN_OFF_PHYXID));
    kv_put_le16(sOut + 25, wSlot);
    kv_put_le16(sOut + 27, useg_get16(p, USEG_TXN_OFF_CTL_TAIL));
    memcpy(sOut + 29, useg_bytes(p) + slot_off(wSlot % USEG_TXN_SLOTS), USEG_SLOT_SIZE);
}
