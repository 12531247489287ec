// The undo segment control page (type 7): page 2 of the undo tablespace's
// first data file, which lists the extents of information pages, counts the
// segments and keeps the offline change number.
#include "src/storage/undoseg/useg_page.h"

namespace {

Size_t item_off(Uint32_t i)
{
    return USEG_CTRL_OFF_ITEMS + (Size_t)i * USEG_ITEM_SIZE;
}

Uint16_t extent_count(PageP_t p)
{
    const Uint16_t w = useg_get16(p, USEG_CTRL_OFF_EXTENT_COUNT);
    // Readers get a capped count, so a damaged one cannot lead a loop past the item array.
    return w <= USEG_CTRL_MAX_EXTENTS ? w : (Uint16_t)USEG_CTRL_MAX_EXTENTS;
}

PageIdPart_t item_start(PageP_t p, Uint32_t i)
{
    PageIdPart_t pip;
    pip.QuadPart = useg_get64(p, item_off(i));
    return pip;
}

// Overwrites the whole item, so the used bits start at 0 and are set one by one as segments are
// inserted.
void put_item(PageP_t p, Uint32_t i, PageIdPartP_t ppipStart, Count32_t dwPages)
{
    const Size_t off = item_off(i);
    useg_put64(p, off, ppipStart->QuadPart);
    useg_put32(p, off + USEG_ITEM_OFF_COUNT, dwPages);
    useg_put32(p, off + USEG_ITEM_OFF_USED_ID, 0);
    useg_put64(p, off + USEG_ITEM_OFF_ECT, 0);
    useg_put64(p, off + USEG_ITEM_OFF_NEXT_LIST, 0);
}

// The item holding the position's page and the page's bit in it; FALSE
// when no listed item holds it within its 32 bits.
Bool_t find_bit(PageP_t p, RowIdPartP_t pripPosition, Uint32_t *pdwItem, Uint32_t *pdwBit)
{
    const Id16_t wItem =
        useg_uctrl_block_find_extent_number(p, pripPosition->wFileId, pripPosition->dwPageId);
    if (wItem == 0xFFFF)
        return FALSE;
    // Bit 0 is the item's first page: with an item starting at page 40, page 43 has bit 3.
    const Uint32_t dwBit = pripPosition->dwPageId - item_start(p, wItem).dwPageId;
    // The callers shift 1u by this number, which is undefined from 32 upwards.
    if (dwBit >= 32)
        return FALSE;
    *pdwItem = wItem;
    *pdwBit = dwBit;
    return TRUE;
}

} // namespace

Bool_t useg_uctrl_block_init(PageP_t p, PageIdPartP_t ppipStart, Count32_t dwPageCount)
{
    // Each page needs its own bit in the item's 32-bit used mask, which limits an extent to 32
    // pages.
    if (dwPageCount == 0 || dwPageCount > 32)
        return useg_misfit(p);
    p->byPageType = PAGE_TYPE_UNDO_CTRL;
    p->sipSeg = useg_pid(0, US_Undo_TsId);
    p->byLogicCorrupt = 0;
    useg_put64(p, USEG_CTRL_OFF_SCN, 0);
    useg_put64(p, USEG_CTRL_OFF_HIGH_SCN, 0);
    useg_put32(p, USEG_CTRL_OFF_LIVE_COUNT, 0);
    useg_put32(p, USEG_CTRL_OFF_SLOT_COUNT, 0);
    useg_put16(p, USEG_CTRL_OFF_EXTENT_COUNT, 1);
    put_item(p, 0, ppipStart, dwPageCount);
    return TRUE;
}

Bool_t useg_uctrl_block_add_extent(PageP_t p, PageIdPartP_t ppipStart, Count32_t dwPageCount,
                                   Count64_t lwInitSeq)
{
    // Taken uncapped, so that a count beyond the maximum is refused and not overwritten.
    const Uint16_t wCount = useg_get16(p, USEG_CTRL_OFF_EXTENT_COUNT);
    if (wCount >= USEG_CTRL_MAX_EXTENTS || dwPageCount == 0 || dwPageCount > 32)
        return useg_misfit(p);
    put_item(p, wCount, ppipStart, dwPageCount);
    // The sequence only rises: at 10, an lwInitSeq of 7 changes nothing, while 12 replaces it.
    if (p->lwPageSequence < lwInitSeq)
        p->lwPageSequence = lwInitSeq;
    // The old count is the new item's index, so it is raised only after the item is written: at
    // count 3, item 3 is filled and the count becomes 4.
    useg_put16(p, USEG_CTRL_OFF_EXTENT_COUNT, (Uint16_t)(wCount + 1));
    return TRUE;
}

// Records a segment placed at the position. Mode 1 is what useg_uctrl_block_find_insert_position
// returns once all slots have been handed out; such an insert reuses a slot, so it raises the live
// count but not the slot count.
Bool_t useg_uctrl_block_update_after_insert(PageP_t p, Mode8_t byMode, RowIdPartP_t pripPosition)
{
    Uint32_t dwItem = 0, dwBit = 0;
    const Uint32_t dwSlots = useg_get32(p, USEG_CTRL_OFF_SLOT_COUNT);
    if (!find_bit(p, pripPosition, &dwItem, &dwBit) || (byMode != 1 && dwSlots >= USEG_INFO_MAX_SLOTS))
        return useg_misfit(p);
    const Size_t offBits = item_off(dwItem) + USEG_ITEM_OFF_USED_ID;
    // The bit may be set already, because one information page holds up to 128 slots.
    useg_put32(p, offBits, useg_get32(p, offBits) | (1u << dwBit));
    useg_put32(p, USEG_CTRL_OFF_LIVE_COUNT, useg_get32(p, USEG_CTRL_OFF_LIVE_COUNT) + 1);
    if (byMode != 1)
        useg_put32(p, USEG_CTRL_OFF_SLOT_COUNT, dwSlots + 1);
    return TRUE;
}

// The slot count stays as it is, so the number of a deleted segment is not handed out again as a
// new one.
Bool_t useg_uctrl_block_update_after_delete(PageP_t p, RowIdPartP_t pripPosition, Count16_t wUndeleted)
{
    Uint32_t dwItem = 0, dwBit = 0;
    const Uint32_t dwLive = useg_get32(p, USEG_CTRL_OFF_LIVE_COUNT);
    if (!find_bit(p, pripPosition, &dwItem, &dwBit) || dwLive == 0)
        return useg_misfit(p);
    useg_put32(p, USEG_CTRL_OFF_LIVE_COUNT, dwLive - 1);
    // The page's bit is shared by its slots and may go only when no undeleted one is left on it.
    if (wUndeleted == 0) {
        const Size_t offBits = item_off(dwItem) + USEG_ITEM_OFF_USED_ID;
        useg_put32(p, offBits, useg_get32(p, offBits) & ~(1u << dwBit));
    }
    return TRUE;
}

void useg_uctrl_block_update_scn(PageP_t p, Scn_t lwScn)
{
    useg_put64(p, USEG_CTRL_OFF_SCN, lwScn.QuadPart);
}

Scn_t useg_uctrl_block_get_scn(PageP_t p)
{
    Scn_t scn;
    scn.QuadPart = useg_get64(p, USEG_CTRL_OFF_SCN);
    return scn;
}

// Stored as given, without comparison: a lower number replaces a higher one.
void useg_uctrl_block_update_high_scn(PageP_t p, Scn_t lwScn)
{
    useg_put64(p, USEG_CTRL_OFF_HIGH_SCN, lwScn.QuadPart);
}

Scn_t useg_uctrl_block_get_high_scn(PageP_t p)
{
    Scn_t scn;
    scn.QuadPart = useg_get64(p, USEG_CTRL_OFF_HIGH_SCN);
    return scn;
}

// The next number is the count of slots used so far. Reading it reserves nothing; calls return the
// same number until useg_uctrl_block_update_after_insert raises the count.
Id32_t useg_uctrl_block_generate_usn(PageP_t p)
{
    return useg_get32(p, USEG_CTRL_OFF_SLOT_COUNT);
}

Count16_t useg_uctrl_block_get_extent_count(PageP_t p)
{
    return extent_count(p);
}

void useg_uctrl_block_get_item(PageP_t p, Id16_t wItem, PageIdPartP_t ppipStart, Count32_t *pdwPages,
                               Uint32_t *pdwUsedBits)
{
    KV_ASSERT(wItem < USEG_CTRL_MAX_EXTENTS);
    // The remainder keeps the offset inside the item array even where the assertion is not
    // compiled in. The extent count is not consulted, so the caller must stay below it.
    const Size_t off = item_off(wItem % USEG_CTRL_MAX_EXTENTS);
    ppipStart->QuadPart = useg_get64(p, off);
    *pdwPages = useg_get32(p, off + USEG_ITEM_OFF_COUNT);
    *pdwUsedBits = useg_get32(p, off + USEG_ITEM_OFF_USED_ID);
}

PageIdPart_t useg_uctrl_block_info_page(PageP_t p, Uint32_t k)
{
    KV_ASSERT(k < USEG_INFO_MAX_SLOTS / USEG_INFO_ITEMS_PER_PAGE);
    PageIdPart_t pip;
    if (k < USEG_INFO_FIRST_PAGES) {
        pip = item_start(p, 0);
        pip.dwPageId += k;
    } else {
        // Item 0 covers the first USEG_INFO_FIRST_PAGES pages and each later item 8. Ten pages
        // past the first group means item (10 >> 3) + 1 = 2, page 10 & 7 = 2 in it.
        pip = item_start(p, (((k - USEG_INFO_FIRST_PAGES) >> 3) + 1) % USEG_CTRL_MAX_EXTENTS);
        pip.dwPageId += (k - USEG_INFO_FIRST_PAGES) & 7;
    }
    pip.wReserved = 0;
    return pip;
}

// Returns 0 for a slot in item 0's pages or on a page already begun, 3 for the first slot of a
// further page in a later extent, 2 when a new extent must be added first, and 1 when the slots
// are used up. With 1 the position is not written.
Mode8_t useg_uctrl_block_find_insert_position(PageP_t p, RowIdPartP_t pripPosition)
{
    const Uint32_t s = useg_get32(p, USEG_CTRL_OFF_SLOT_COUNT);
    if (s >= USEG_INFO_MAX_SLOTS)
        return 1;
    // 128 slots go on a page: slot 300 is on page 2 as item 44.
    const Uint32_t k = s >> 7;
    const Uint16_t wItem = (Uint16_t)(s & 127);
    // What fails this test is slot 0 on the first page of a later extent. That extent need not be
    // listed yet, so no address may be computed from its item.
    if (wItem != 0 || k < USEG_INFO_FIRST_PAGES || ((k - USEG_INFO_FIRST_PAGES) & 7) != 0) {
        const PageIdPart_t pip = useg_uctrl_block_info_page(p, k);
        *pripPosition = useg_rid(pip.dwPageId, pip.wFileId, wItem);
        return (wItem != 0 || k < USEG_INFO_FIRST_PAGES) ? 0 : 3;
    }
    pripPosition->QuadPart = INVALID_ID64;
    return 2;
}

void useg_uctrl_block_find_info_position(PageP_t p, Id32_t dwUsn, RowIdPartP_t pripPosition)
{
    pripPosition->QuadPart = INVALID_ID64;
    const Uint32_t s = dwUsn % USEG_INFO_MAX_SLOTS;
    // The same split as for an insert, so number 300 leads back to page 2, item 44.
    const PageIdPart_t pip = useg_uctrl_block_info_page(p, s >> 7);
    *pripPosition = useg_rid(pip.dwPageId, pip.wFileId, (Uint16_t)(dwUsn & 127));
}

Id16_t useg_uctrl_block_find_extent_number(PageP_t p, Id16_t wFileId, Id32_t dwPageId)
{
    const Uint16_t wCount = extent_count(p);
    for (Uint16_t i = 0; i < wCount; i++) {
        const PageIdPart_t pip = item_start(p, i);
        const Uint32_t dwPages = useg_get32(p, item_off(i) + USEG_ITEM_OFF_COUNT);
        // The lower bound is tested first, or the unsigned difference would wrap. Comparing the
        // difference also avoids an overflow of start plus length: 8 pages from 40 include 47 but
        // not 48.
        if (pip.wFileId == wFileId && dwPageId >= pip.dwPageId && dwPageId - pip.dwPageId < dwPages)
            return i;
    }
    return 0xFFFF;
}
