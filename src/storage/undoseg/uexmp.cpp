// Extent maps: the one in a segment header (page offset 1392) and the ones
// on extent map pages (type 10, page offset 48).  The operations pick the
// map by the page type.
#include "src/storage/undoseg/useg_page.h"

namespace {

// A page of another type is treated as a segment header throughout, so the operations without a
// type check of their own must be given only headers and map pages.
bool is_map_page(PageP_t p)
{
    return p->byPageType == USEG_PAGE_TYPE_EXTENT_MAP;
}

Size_t head_off(PageP_t p)
{
    return is_map_page(p) ? USEG_EXMP_OFF_MAP : USEG_HDR_OFF_MAP;
}

Size_t item_off(PageP_t p, Uint32_t i)
{
    return (is_map_page(p) ? USEG_EXMP_OFF_MAP_ITEMS : USEG_HDR_OFF_MAP_ITEMS) + (Size_t)i * USEG_ITEM_SIZE;
}

Uint16_t raw_count(PageP_t p)
{
    // The stored value, uncapped. Appending and the full test use it, so a count beyond the
    // capacity reads as full and is not quietly reduced.
    return useg_get16(p, head_off(p) + USEG_MAP_OFF_COUNT);
}

// The map's item count, never past what the page can hold.
Uint16_t count_of(PageP_t p)
{
    const Uint16_t w = raw_count(p);
    const Uint16_t wMax = is_map_page(p) ? USEG_EXMP_MAX_EXTENTS : USEG_HDR_MAX_EXTENTS;
    // Lookups and item updates check their index against this, which keeps them inside the page
    // even with a damaged count.
    return w <= wMax ? w : wMax;
}

void put_item(PageP_t p, Uint32_t i, PageIdPartP_t ppipStart, Count32_t dwPages, RowIdPartP_t pripNext)
{
    const Size_t off = item_off(p, i);
    useg_put64(p, off, ppipStart->QuadPart);
    useg_put32(p, off + USEG_ITEM_OFF_COUNT, dwPages);
    useg_put32(p, off + USEG_ITEM_OFF_USED_ID, 0);
    useg_put64(p, off + USEG_ITEM_OFF_ECT, 0);
    useg_put64(p, off + USEG_ITEM_OFF_NEXT_LIST, pripNext->QuadPart);
}

} // namespace

Count16_t useg_extent_map_capacity(PageP_t p)
{
    switch (p->byPageType) {
    case PAGE_TYPE_UNDO_CTRL:
        return USEG_CTRL_MAX_EXTENTS;
    case USEG_PAGE_TYPE_HEADER:
        return USEG_HDR_MAX_EXTENTS;
    case USEG_PAGE_TYPE_EXTENT_MAP:
        return USEG_EXMP_MAX_EXTENTS;
    default:
        // Capacity 0 makes a page without a map count as full, so an append to it is refused.
        return 0;
    }
}

Bool8_t useg_extent_map_is_full(PageP_t p)
{
    const Count16_t wMax = useg_extent_map_capacity(p);
    if (wMax == 0)
        return 1;
    // The control page keeps its count at another offset than the two kinds of map.
    const Uint16_t wCount =
        p->byPageType == PAGE_TYPE_UNDO_CTRL ? useg_get16(p, USEG_CTRL_OFF_EXTENT_COUNT) : raw_count(p);
    return wCount >= wMax ? 1 : 0;
}

Bool_t useg_exmp_block_init(PageP_t p, PageIdPartP_t ppipStart, SegIdPartP_t psipSeg, Id32_t dwMapNum,
                            RowIdPartP_t pripNextList)
{
    p->byPageType = USEG_PAGE_TYPE_EXTENT_MAP;
    p->sipSeg = *psipSeg;
    p->byLogicCorrupt = 0;
    // No further map page follows yet; useg_update_next_extent_map_position links one in later.
    useg_put64(p, USEG_EXMP_OFF_MAP + USEG_MAP_OFF_NEXT, INVALID_ID64);
    useg_put32(p, USEG_EXMP_OFF_MAP + USEG_MAP_OFF_NUM, dwMapNum);
    useg_put16(p, USEG_EXMP_OFF_MAP + USEG_MAP_OFF_COUNT, 1);
    useg_put16(p, USEG_EXMP_OFF_MAP + USEG_MAP_OFF_COUNT + 2, 0);
    // The map page takes the first page of its own extent, so item 0 starts one page later and is
    // one page shorter. ppipStart must already be the page after the map page.
    put_item(p, 0, ppipStart, USEG_EXTENT_PAGES - 1, pripNextList);
    return TRUE;
}

// Appends an extent behind the existing ones. An empty map is refused because item 0 has a special
// form, without the map's own page, and must be there already. The control page has its own
// function for this.
Bool_t useg_add_extent_to_map(PageP_t p, PageIdPartP_t ppipStart, RowIdPartP_t pripNextList,
                              Count32_t dwPageCount, Count64_t lwInitSeq)
{
    const Uint16_t wCount = raw_count(p);
    const Count16_t wMax = useg_extent_map_capacity(p);
    if (p->byPageType == PAGE_TYPE_UNDO_CTRL || wCount >= wMax || wCount == 0)
        return useg_misfit(p);
    // Raised if needed but never lowered.
    if (p->lwPageSequence < lwInitSeq)
        p->lwPageSequence = lwInitSeq;
    put_item(p, wCount, ppipStart, dwPageCount, pripNextList);
    // Written after the item, whose index was the old count.
    useg_put16(p, head_off(p) + USEG_MAP_OFF_COUNT, (Uint16_t)(wCount + 1));
    return TRUE;
}

void useg_update_next_extent_map_position(PageP_t p, PageIdPartP_t ppip)
{
    useg_put64(p, head_off(p) + USEG_MAP_OFF_NEXT, ppip->QuadPart);
}

void useg_get_next_extent_map_position(PageP_t p, PageIdPartP_t ppip)
{
    ppip->QuadPart = useg_get64(p, head_off(p) + USEG_MAP_OFF_NEXT);
}

// Changes the count alone. A smaller one hides the items at the end without clearing them, and a
// larger one brings back whatever is stored there. 0 is refused, as item 0 describes the extent
// the map itself lies in.
Bool_t useg_update_extent_count(PageP_t p, Count16_t wCount)
{
    const Count16_t wMax = is_map_page(p) ? USEG_EXMP_MAX_EXTENTS : USEG_HDR_MAX_EXTENTS;
    if (wCount == 0 || wCount > wMax)
        return useg_misfit(p);
    useg_put16(p, head_off(p) + USEG_MAP_OFF_COUNT, wCount);
    return TRUE;
}

Count16_t useg_get_extent_count(PageP_t p)
{
    return count_of(p);
}

Id32_t useg_get_extent_map_num(PageP_t p)
{
    return useg_get32(p, head_off(p) + USEG_MAP_OFF_NUM);
}

// Gives the extent's full range. For the stored values use useg_exmp_get_item, whose item 0 lacks
// the map page.
Bool_t useg_get_extent_map(PageP_t p, Id16_t wItem, PageIdPartP_t ppipStart, Count32_t *pdwCount)
{
    if (wItem >= count_of(p))
        return FALSE;
    const Size_t off = item_off(p, wItem);
    ppipStart->QuadPart = useg_get64(p, off);
    *pdwCount = useg_get32(p, off + USEG_ITEM_OFF_COUNT);
    // A stored start of 65 with 7 pages comes back as page 64 with 8 pages.
    if (wItem == 0) {
        // Item 0 leaves out the map page itself; the extent includes it.
        ppipStart->dwPageId -= 1;
        *pdwCount += 1;
    }
    return TRUE;
}

// Replaces the whole word; unlike on the control page, no single bits are merged in, so the caller
// passes the complete new value.
Bool_t useg_exmp_set_used_id(PageP_t p, Id16_t wItem, Id32_t dwUsedId)
{
    if (wItem >= count_of(p))
        return useg_misfit(p);
    useg_put32(p, item_off(p, wItem) + USEG_ITEM_OFF_USED_ID, dwUsedId);
    return TRUE;
}

Bool_t useg_exmp_set_ect(PageP_t p, Id16_t wItem, Time_t lwECT)
{
    if (wItem >= count_of(p))
        return useg_misfit(p);
    // The cast only changes the type for storing; useg_exmp_get_item casts back to Time_t.
    useg_put64(p, item_off(p, wItem) + USEG_ITEM_OFF_ECT, (Uint64_t)lwECT);
    return TRUE;
}

// Changes only the link of this item; its start, length and time stay.
Bool_t useg_exmp_set_next_list(PageP_t p, Id16_t wItem, RowIdPartP_t pripNextList)
{
    if (wItem >= count_of(p))
        return useg_misfit(p);
    useg_put64(p, item_off(p, wItem) + USEG_ITEM_OFF_NEXT_LIST, pripNextList->QuadPart);
    return TRUE;
}

// Copies out the item's fields exactly as stored. An index at or past the count leaves pItem
// untouched and returns FALSE, so a caller can step through the items until that happens.
Bool_t useg_exmp_get_item(PageP_t p, Id16_t wItem, UExtentMapItemP_t pItem)
{
    if (wItem >= count_of(p))
        return FALSE;
    const Size_t off = item_off(p, wItem);
    pItem->pipStartPage.QuadPart = useg_get64(p, off);
    pItem->dwPageCount = useg_get32(p, off + USEG_ITEM_OFF_COUNT);
    pItem->dwExtentUsedId = useg_get32(p, off + USEG_ITEM_OFF_USED_ID);
    pItem->lwECT = (Time_t)useg_get64(p, off + USEG_ITEM_OFF_ECT);
    pItem->ripNextListExtent.QuadPart = useg_get64(p, off + USEG_ITEM_OFF_NEXT_LIST);
    return TRUE;
}
