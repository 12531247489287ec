// Large-object index page: formatting, the header and item readers, and the
// item-area edit shared by the update, its redo and its undo.
#include <cstring>

#include "src/access/lob/liblock_internal.h"
#include "src/os/os_elog.h"

using namespace lib;

// Replay of the format record calls this same function, so the result may depend only on
// deleteScn. Old item bytes are not wiped; the zero count is what hides them.
void liblock_init(PageP_t ppPage, Scn_t deleteScn)
{
    Uint8_t *b = bytes(ppPage);
    b[44] = PAGE_TYPE_LOB_INDEX;
    set_level(ppPage, LIB_LEVEL_FREE);
    block_init_txn_header(txn(ppPage), 1);
    txn_set_clean_scn(txn(ppPage), scn_make(0, 0));
    // liblock_page_qualifies reads this number back on a free page that is not deleted and refuses
    // the page to snapshots below it.
    kv_put_le64(b + 56, deleteScn.QuadPart);
    set_deleted(ppPage, 0);
    slot0_clear(ppPage);
    put_pid(ppPage, LIB_PARENT_OFF, pid_none());
    put_pid(ppPage, LIB_NEXT_OFF, pid_none());
    put_pid(ppPage, LIB_PREV_OFF, pid_none());
    set_floor(ppPage, LIB_FLOOR_NONE);
    set_item_num(ppPage, 0);
}

// All ones when no link has been set since the format; the other two links read the same way.
PageIdPart_t LIBlockGetParentSibling(PageP_t ppPage)
{
    return get_pid(ppPage, LIB_PARENT_OFF);
}

PageIdPart_t LIBlockGetNextSibling(PageP_t ppPage)
{
    return get_pid(ppPage, LIB_NEXT_OFF);
}

PageIdPart_t LIBlockGetPrevSibling(PageP_t ppPage)
{
    return get_pid(ppPage, LIB_PREV_OFF);
}

Count16_t LIBlockGetFloor(PageP_t ppPage)
{
    return kv_get_le16(bytes(ppPage) + LIB_FLOOR_OFF);
}

Count16_t LIBlockGetItemNum(PageP_t ppPage)
{
    return item_num(ppPage);
}

Bool_t LIBlockIsDeleted(PageP_t ppPage)
{
    return bytes(ppPage)[LIB_DELETED_OFF] != 0;
}

// Bounded by the capacity, not by the stored count, so the address may lie past the last item in
// use.
Caddr_t LIBlockSelectItem(PageP_t ppPage, Count16_t wItemId)
{
    if (wItemId >= LIB_MAX_ITEMS)
        return NULL;
    return (Caddr_t)(bytes(ppPage) + LIB_ITEM_OFF + (Size_t)wItemId * LIB_ITEM_SIZE);
}

// The stored count, never more than the area holds.
static Count16_t items_in_use(PageP_t ppPage)
{
    Count16_t n = item_num(ppPage);
    return n > LIB_MAX_ITEMS ? (Count16_t)LIB_MAX_ITEMS : n;
}

// Copies the item out. An id at or past the count returns FALSE and leaves pItem as it was.
Bool_t LIBlockGetItem(PageP_t ppPage, Count16_t wItemId, IndexItem_t *pItem)
{
    if (wItemId >= items_in_use(ppPage))
        return FALSE;
    const Uint8_t *p = bytes(ppPage) + LIB_ITEM_OFF + (Size_t)wItemId * LIB_ITEM_SIZE;
    pItem->pipPage.QuadPart = kv_get_le64(p);
    pItem->wSize = kv_get_le64(p + 8);
    return TRUE;
}

// Sums the sizes of items wStartId to wEndId, both included and cut at the count: 1 to 3 adds
// items 1, 2 and 3, but only 1 and 2 when the page holds three. A start past the end gives 0.
Size64_t LIBlockGetItemSize(PageP_t ppPage, Count16_t wStartId, Count16_t wEndId)
{
    Size64_t lwSum = 0;
    Count16_t n = items_in_use(ppPage);
    for (Count_t i = wStartId; i <= wEndId && i < n; i++)
        lwSum += kv_get_le64(bytes(ppPage) + LIB_ITEM_OFF + i * LIB_ITEM_SIZE + 8);
    return lwSum;
}

Count16_t LIBlockGetItemId(PageP_t ppPage, PageIdPart_t pipPage)
{
    Count16_t n = items_in_use(ppPage);
    for (Count16_t i = 0; i < n; i++) {
        // The last 2 bytes are left out because the insert paths return ids with wReserved set to
        // 0xFFFF, which need not match the stored value. The first match wins.
        const Uint8_t *p = bytes(ppPage) + LIB_ITEM_OFF + (Size_t)i * LIB_ITEM_SIZE;
        // Page ids compare on their first 6 bytes.
        if (kv_get_le32(p) == pipPage.dwPageId && kv_get_le16(p + 4) == pipPage.wFileId)
            return i;
    }
    return LIB_ITEM_NONE;
}

// Checks everything before the first write, so FALSE means an unchanged page. sBuffer must not
// point into this page's item area, since the tail is moved before sBuffer is read.
Bool_t liblock_edit_items(PageP_t ppPage, Size16_t wNewSize, Size16_t wOriSize, Size16_t wOffset,
                          const Uint8_t *sBuffer)
{
    Count16_t n = item_num(ppPage);
    Size_t dwEnd = (Size_t)n * LIB_ITEM_SIZE;
    Size_t dwNewEnd = dwEnd - wOriSize + wNewSize;
    Int_t nDiff = (Int_t)wNewSize - (Int_t)wOriSize;
    if (n > LIB_MAX_ITEMS || (Size_t)wOffset + wOriSize > dwEnd || dwEnd < wOriSize ||
        dwNewEnd > LIB_ITEM_AREA || nDiff % LIB_ITEM_SIZE != 0 || (wNewSize != 0 && sBuffer == NULL)) {
        ELOGSetLastError_(LIBERR_BAD_CHANGE, acc_page_id(ppPage).dwPageId, (Uint32_t)wOffset,
                          (Uint32_t)wOriSize, (Uint32_t)wNewSize, (Uint32_t)n);
        return FALSE;
    }
    Uint8_t *pItems = bytes(ppPage) + LIB_ITEM_OFF;
    // The tail moves first, or a growing edit would overwrite its start; the ranges can overlap,
    // hence memmove. With 5 items of 16 bytes, replacing 16 bytes at offset 16 by 32 moves 48
    // bytes from 32 to 48, copies 32 bytes to 16 and sets the count to 96 / 16 = 6.
    memmove(pItems + wOffset + wNewSize, pItems + wOffset + wOriSize, dwEnd - wOffset - wOriSize);
    if (wNewSize != 0)
        memcpy(pItems + wOffset, sBuffer, wNewSize);
    set_item_num(ppPage, (Count16_t)(dwNewEnd / LIB_ITEM_SIZE));
    return TRUE;
}
