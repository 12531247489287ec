// Undo segment information pages (type 8): one 32-byte item per undo
// segment ever listed, found by its USN.
#include "src/storage/undoseg/useg_page.h"

namespace {

// The index is not checked here, so callers bound it by USEG_INFO_ITEMS_PER_PAGE first. With
// 32-byte items, index 3 lies 96 bytes behind USEG_INFO_OFF_ITEMS.
Size_t item_off(Uint32_t i)
{
    return USEG_INFO_OFF_ITEMS + (Size_t)i * USEG_INFO_ITEM_SIZE;
}

constexpr Size_t OFF_SEG = offsetof(USegInfoItem_t, segID);
constexpr Size_t OFF_HICMT = offsetof(USegInfoItem_t, lwHiCmt);
constexpr Size_t OFF_SCN = offsetof(USegInfoItem_t, lwTxnScn);
constexpr Size_t OFF_USN = offsetof(USegInfoItem_t, dwUndoSegNo);
constexpr Size_t OFF_DELETED = offsetof(USegInfoItem_t, bDeleted);
constexpr Size_t OFF_STOLEN = offsetof(USegInfoItem_t, bCanbeStolen);
constexpr Size_t OFF_ONLINE = offsetof(USegInfoItem_t, bOnline);
constexpr Size_t OFF_CANT_ONLINE = offsetof(USegInfoItem_t, bCantOnline);

Uint8_t *item(PageP_t p, Uint32_t i)
{
    return useg_bytes(p) + item_off(i);
}

} // namespace

// Leaves the item area as it is: an insert that appends writes every field of its item.
void useg_info_block_init(PageP_t p)
{
    p->byPageType = PAGE_TYPE_UNDO_INFO;
    p->sipSeg = useg_pid(0, US_Undo_TsId);
    p->byLogicCorrupt = 0;
    useg_put16(p, USEG_INFO_OFF_SLOT_COUNT, 0);
    useg_put16(p, USEG_INFO_OFF_LIVE_COUNT, 0);
}

// With byMode 1 a deleted item is taken over and dwUsn is ignored; any other mode fills a new item
// under dwUsn. Returns the USN now stored, or INVALID_ID32 before any item or count is written.
Id32_t useg_info_block_insert(PageP_t p, RowIdPartP_t pripPosition, const USegDesc_t *pDesc, Id32_t dwUsn,
                              Mode8_t byMode)
{
    const Uint16_t wItem = pripPosition->wItemId;
    const Uint16_t wSlots = useg_get16(p, USEG_INFO_OFF_SLOT_COUNT);
    const Uint16_t wLive = useg_get16(p, USEG_INFO_OFF_LIVE_COUNT);
    // A new item is the page's next one; a reused item is one handed out.
    const bool bFits = wItem < USEG_INFO_ITEMS_PER_PAGE && wLive < USEG_INFO_ITEMS_PER_PAGE &&
                       (byMode == 1 ? wItem < wSlots && item(p, wItem)[OFF_DELETED] != 0
                                    : wSlots < USEG_INFO_ITEMS_PER_PAGE);
    if (!bFits) {
        useg_misfit(p);
        return INVALID_ID32;
    }
    Uint8_t *s = item(p, wItem);
    kv_put_le64(s + OFF_SEG, pDesc->usegId.QuadPart);
    // No drop has happened yet; useg_info_block_delete later stores the real time and SCN.
    kv_put_le64(s + OFF_HICMT, INVALID_ID64);
    kv_put_le64(s + OFF_SCN, 0);
    s[OFF_DELETED] = 0;
    s[OFF_STOLEN] = pDesc->bCanbeStolen;
    s[OFF_ONLINE] = 0;
    s[OFF_CANT_ONLINE] = 0;
    if (byMode == 1) {
        // Moving the USN on by USEG_INFO_MAX_SLOTS makes lookups with the previous owner's USN
        // miss this item: USN 5 becomes 5 + USEG_INFO_MAX_SLOTS.
        kv_put_le32(s + OFF_USN, kv_get_le32(s + OFF_USN) + USEG_INFO_MAX_SLOTS);
    } else {
        kv_put_le32(s + OFF_USN, dwUsn);
        // Only a new item raises the slot count; a reused one was counted when first handed out.
        useg_put16(p, USEG_INFO_OFF_SLOT_COUNT, (Uint16_t)(wSlots + 1));
    }
    useg_put16(p, USEG_INFO_OFF_LIVE_COUNT, (Uint16_t)(wLive + 1));
    return kv_get_le32(s + OFF_USN);
}

// Only marks the item: its segment id and USN stay, so useg_info_block_get_scn can still match it.
// Returns the live items left (3 become 2), or 0xFFFF on refusal.
Count16_t useg_info_block_delete(PageP_t p, RowIdPartP_t pripPosition, Scn_t lwScn, Time_t lwHiCmt)
{
    const Uint16_t wItem = pripPosition->wItemId;
    const Uint16_t wLive = useg_get16(p, USEG_INFO_OFF_LIVE_COUNT);
    // The bounds come before the read of the deleted flag, which must stay inside the page. The
    // test for wLive 0 keeps the decrement below from wrapping to 65535, the failure value.
    if (wItem >= useg_get16(p, USEG_INFO_OFF_SLOT_COUNT) || wItem >= USEG_INFO_ITEMS_PER_PAGE || wLive == 0 ||
        item(p, wItem)[OFF_DELETED] != 0) {
        useg_misfit(p);
        return 0xFFFF;
    }
    Uint8_t *s = item(p, wItem);
    s[OFF_DELETED] = 1;
    s[OFF_ONLINE] = 0;
    kv_put_le64(s + OFF_SCN, lwScn.QuadPart);
    kv_put_le64(s + OFF_HICMT, (Uint64_t)lwHiCmt);
    useg_put16(p, USEG_INFO_OFF_LIVE_COUNT, (Uint16_t)(wLive - 1));
    return (Count16_t)(wLive - 1);
}

// Tests neither the deleted flag nor the can't-online mark, and leaves both unchanged.
Bool_t useg_info_block_online(PageP_t p, Id16_t wItem)
{
    if (wItem >= USEG_INFO_ITEMS_PER_PAGE)
        return useg_misfit(p);
    item(p, wItem)[OFF_ONLINE] = 1;
    return TRUE;
}

Bool_t useg_info_block_offline(PageP_t p, Id16_t wItem, Bool8_t bCantOnline)
{
    if (wItem >= USEG_INFO_ITEMS_PER_PAGE)
        return useg_misfit(p);
    // Stored even when 0, so going offline can also clear an earlier mark.
    item(p, wItem)[OFF_CANT_ONLINE] = bCantOnline;
    item(p, wItem)[OFF_ONLINE] = 0;
    return TRUE;
}

// All ones unless the item is live and still carries dwUsn; a deleted or since reused item
// therefore yields no segment.
SegIdPart_t useg_info_block_get_seg_id(PageP_t p, Id32_t dwUsn, Id16_t wItem)
{
    SegIdPart_t sip;
    sip.QuadPart = INVALID_ID64;
    if (wItem >= USEG_INFO_ITEMS_PER_PAGE)
        return sip;
    const Uint8_t *s = item(p, wItem);
    if (s[OFF_DELETED] == 0 && kv_get_le32(s + OFF_USN) == dwUsn)
        sip.QuadPart = kv_get_le64(s + OFF_SEG);
    return sip;
}

// Same lookup, but a segment marked as unable to go online also counts as not found.
SegIdPart_t useg_online_info_block_get_seg_id(PageP_t p, Id32_t dwUsn, Id16_t wItem)
{
    SegIdPart_t sip = useg_info_block_get_seg_id(p, dwUsn, wItem);
    if (sip.QuadPart != INVALID_ID64 && item(p, wItem)[OFF_CANT_ONLINE] != 0)
        sip.QuadPart = INVALID_ID64;
    return sip;
}

// Answers only for deleted items, the reverse of the segment id lookup. 0 means out of range,
// still live, or reused under a later USN.
Scn_t useg_info_block_get_scn(PageP_t p, Id32_t dwUsn, Id16_t wItem)
{
    Scn_t scn;
    scn.QuadPart = 0;
    if (wItem >= USEG_INFO_ITEMS_PER_PAGE)
        return scn;
    const Uint8_t *s = item(p, wItem);
    if (s[OFF_DELETED] != 0 && kv_get_le32(s + OFF_USN) == dwUsn)
        scn.QuadPart = kv_get_le64(s + OFF_SCN);
    return scn;
}

// Capped so that a caller looping up to the result stays within the item area.
Count16_t useg_info_block_get_slot_count(PageP_t p)
{
    const Uint16_t w = useg_get16(p, USEG_INFO_OFF_SLOT_COUNT);
    return w <= USEG_INFO_ITEMS_PER_PAGE ? w : (Count16_t)USEG_INFO_ITEMS_PER_PAGE;
}

// Copies deleted items too, so the caller has to look at bDeleted.
void useg_info_block_get_item(PageP_t p, Id16_t wItem, USegInfoItemP_t pItem)
{
    KV_ASSERT(wItem < USEG_INFO_ITEMS_PER_PAGE);
    // The modulo keeps the read inside the item area even if the assertion does not stop a bad
    // index.
    const Uint8_t *s = item(p, wItem % USEG_INFO_ITEMS_PER_PAGE);
    pItem->segID.QuadPart = kv_get_le64(s + OFF_SEG);
    pItem->lwHiCmt = (Time_t)kv_get_le64(s + OFF_HICMT);
    pItem->lwTxnScn.QuadPart = kv_get_le64(s + OFF_SCN);
    pItem->dwUndoSegNo = kv_get_le32(s + OFF_USN);
    pItem->bDeleted = s[OFF_DELETED];
    pItem->bCanbeStolen = s[OFF_STOLEN];
    pItem->bOnline = s[OFF_ONLINE];
    pItem->bCantOnline = s[OFF_CANT_ONLINE];
}
