// Leaf index page: the split and its two redo records, and the row id of an
// item (see plblock.h).
#include "os/kv_assert.h"
#include "src/access/index/plblock_internal.h"
#include "src/storage/logrec/lr.h"

using namespace plb;

namespace {

// The part of the slots' reservations an item carries: its refresh size and,
// when it is deleted, its own size + 4.
Size_t item_share(const ItemHeader_t &it)
{
    // For a deleted item of 50 bytes with a refresh size of 10 the share is 10 + 56 = 66; the same
    // item undeleted gives 10.
    return (it.bCanRefresh ? it.wRefreshSize : 0) + (it.bIsDeleted ? (Size_t)it.wItemSize + 6 : 0);
}

// The wrap field counts reserved bytes only in the active and fast states; after a full cleanout
// it is part of an SCN, so other states are left alone. Taking 66 from 30 stops at 0.
void take_from_slot(PageP_t p, Id8_t bySlot, Size_t dwAmount)
{
    if (bySlot >= txn_its_num(txn(p)) || dwAmount == 0) {
        return;
    }
    ItsBytesP_t s = txn_its(txn(p), bySlot);
    Mode16_t st = its_state(s);
    if (st != ITS_STATE_FASTCLEANOUT && st != ITS_STATE_ACTIVE && st != ITS_STATE_FASTUPPERBOUND) {
        return;
    }
    Size_t r = its_wrap(s);
    its_set_wrap(s, (Uint16_t)(r > dwAmount ? r - dwAmount : 0));
}

// The old page's side of a split, shared with redo.
bool remove_half(PageP_t p, AcXid_t aXid, Count16_t wMoved, PageIdPart_t pipNew, const Uint8_t *sLow,
                 Size16_t wLow)
{
    if (!header_ok(p)) {
        return false;
    }
    Count16_t n = count(p);
    if (wMoved >= n && n > 0) {
        return corrupt("leaf split would leave the old page empty");
    }
    Uint8_t aLow[PAGE_SIZE_DATA];
    // Copied before the page first changes, so the key stays intact even if sLow points into this
    // page.
    memcpy(aLow, sLow, wLow);
    put_pid(p, kNext, pipNew);
    kv_put_le32(bytes(p) + P(p) + kSmo, aXid.dwQuadPart);
    if (!plblock_remove_high_key(p)) {
        return false;
    }
    // The shares are settled in a pass of their own, while the item headers can still be read.
    // With 8 items and 3 moved this visits positions 5 to 7.
    for (Count16_t i = (Count16_t)(n - wMoved); i < n; i++) {
        ItemHeader_t it;
        if (!plblock_select_item(p, i, &it)) {
            return false;
        }
        take_from_slot(p, it.byItsId, item_share(it));
        if (it.bCanRefresh) {
            add(p, kAvail, it.wRefreshSize);
        }
    }
    // Taking items off the tail keeps the positions of the staying items unchanged.
    for (Count16_t i = 0; i < wMoved; i++) {
        if (!plblock_remove_item_internal(p, (Count16_t)(count(p) - 1))) {
            return false;
        }
    }
    Count16_t nLeft = count(p);
    // The tidy fields stay only if the last position still exists and no more than nLeft items
    // were counted. With 6 items left and a last position of 7, the page turns chaotic and the
    // position becomes 5.
    if (!(get(p, kLastPos) < nLeft && nLeft >= get(p, kTidyCnt))) {
        set_tidy_chaotic(p);
        put(p, kLastPos, (Uint16_t)(nLeft - 1));
    }
    return plblock_init_high_key(p, aLow, wLow) != FALSE;
}

} // namespace

void plblock_change_its_fcs(PageP_t pSrc, PageP_t pDst, Count16_t wFirst, Count16_t wLast)
{
    // The wide counter cannot wrap when wLast is 65535. Items come from pSrc but the slots charged
    // are pDst's, so both pages need the same slot numbering.
    for (Size_t i = wFirst; i <= wLast && i < count(pSrc); i++) {
        ItemHeader_t it;
        if (plblock_select_item(pSrc, (Count16_t)i, &it)) {
            take_from_slot(pDst, it.byItsId, item_share(it));
        }
    }
}

// Builds the new page from the tail of pSrc and leaves pSrc as it is; PLBlockSplit removes the
// moved items later. Without a pSrc the result is an empty page with byItsNum slots.
Count16_t PLBlockGetNewItem(AcXid_t aXid, PageP_t pSrc, PageP_t pDst, Mode8_t byItsNum, Count16_t wInsertPos)
{
    Count8_t n = pSrc != nullptr ? txn_its_num(txn(pSrc)) : byItsNum;
    plblock_format(pDst, aXid, n);
    if (pSrc == nullptr || !header_ok(pSrc)) {
        return 0;
    }
    // The slots arrive with their whole reservations, including the shares of items that stay
    // behind; PLBlockSetNewKey takes those off.
    memcpy(bytes(pDst) + TXN_HEADER_OFF, bytes(pSrc) + TXN_HEADER_OFF,
           TXN_HEADER_SIZE + ITS_SIZE * (Size_t)n);
    put_pid(pDst, kPrev, acc_page_id(pSrc));
    put_pid(pDst, kNext, get_pid(pSrc, kNext));
    Count16_t N = count(pSrc);
    if (N == 0) {
        return 0;
    }
    Uint32_t last = get(pSrc, kLastPos);
    Mode8_t st = plblock_tidy_stat(pSrc);
    Count16_t m = 0;
    Mode8_t stNew = PLB_TIDY_CHAOTIC;
    auto own = [&](Count16_t i) {
        ItemHeader_t it;
        return plblock_select_item(pSrc, i, &it) ? (Size_t)it.wItemSize + 2 : 0;
    };
    bool bRun = false;
    // An ascending run: with N = 10 and last = 4, positions 6 to 9 move. For last = 8 one item
    // moves, and for last = 9 none, so the new page starts empty.
    if (wInsertPos != PLBLOCK_NO_POS && st == PLB_TIDY_FORWARD && (Uint32_t)wInsertPos == last + 1) {
        m = last >= (Uint32_t)N - 1 ? 0 : last == (Uint32_t)N - 2 ? 1 : (Count16_t)(N - 2 - last);
        stNew = PLB_TIDY_FORWARD;
        bRun = true;
    } else if (wInsertPos != PLBLOCK_NO_POS && st == PLB_TIDY_BACKWARD && wInsertPos == last &&
               0.75 * N < (double)get(pSrc, kTidyCnt)) {
        // A descending run, taken only if over three quarters of the items were counted in it (8
        // of 10, not 7). With N = 10 and last = 3, positions 3 to 9 move.
        m = last == 0 ? (N >= 2 ? (Count16_t)(N - 1) : 0) : (Count16_t)(N - last);
        stNew = PLB_TIDY_BACKWARD;
        bRun = true;
    }
    // At least one item always stays on the old page.
    if (m >= N) {
        m = (Count16_t)(N - 1);
    }
    if (bRun) {
        Size_t sum = 0;
        for (Count16_t i = 0; i < m; i++) {
            sum += own((Count16_t)(N - 1 - i)) + 4;
        }
        Uint16_t high = get(pSrc, kHigh);
        Size16_t wHigh = 0;
        if (high != PLBLOCK_NO_KEY && key_at(pSrc, high, &wHigh)) {
            sum += wHigh;
        }
        // The old page must still take a new high key. More items move until its room could hold
        // an entry as large as its last staying item, but one item is kept.
        while (N - m >= 2 && sum + get(pSrc, kAvail) < own((Count16_t)(N - 1 - m))) {
            sum += own((Count16_t)(N - 1 - m)) + 4;
            m++;
        }
    }
    Size_t dwMovedCost = 0;
    for (Count16_t i = 0;; i++) {
        // Without a run, items move until the old page's free bytes plus the moved cost reach the
        // new page's free bytes. The first item moves regardless, provided N is at least 2.
        if (bRun ? i >= m : (N - i < 2 || (i > 0 && get(pSrc, kFree) + dwMovedCost >= get(pDst, kFree)))) {
            break;
        }
        ItemHeader_t it;
        if (!plblock_select_item(pSrc, (Count16_t)(N - 1 - i), &it)) {
            return count(pDst);
        }
        if (!it.bCanRefresh) {
            it.wRefreshSize = 0;
        }
        // Items are read from the tail backwards, so inserting each at position 0 keeps their
        // order.
        if (!place(pDst, 0, &it, true)) {
            return count(pDst);
        }
        dwMovedCost += (Size_t)it.wItemSize + 6;
    }
    Count16_t k = count(pDst);
    bytes(pDst)[P(pDst) + kTidy] = stNew;
    if (stNew == PLB_TIDY_FORWARD) {
        put(pDst, kLastPos, (Uint16_t)(k - 1));
        put(pDst, kTidyCnt, k);
    } else if (stNew == PLB_TIDY_BACKWARD) {
        put(pDst, kTidyCnt, k);
        put(pDst, kLastPos, 0);
    } else {
        put(pDst, kTidyCnt, 0);
        put(pDst, kLastPos, (Uint16_t)(k - 1));
    }
    return k;
}

// Call this after PLBlockGetNewItem and before PLBlockSplit: it needs the old high key and the
// full item count of pOld. With 10 items there and 4 copied, positions 0 to 5 are the ones
// staying.
void PLBlockSetNewKey(PageP_t pOld, PageP_t pNew, Size16_t lowKeySize, const Uint8_t *lowKeyItem)
{
    Uint16_t high = get(pOld, kHigh);
    Size16_t w;
    if (high != PLBLOCK_NO_KEY && key_at(pOld, high, &w)) {
        plblock_init_high_key(pNew, bytes(pOld) + high + 2, w);
    }
    plblock_init_low_key(pNew, lowKeyItem, lowKeySize);
    Count16_t nStay = (Count16_t)(count(pOld) - count(pNew));
    if (nStay > 0) {
        plblock_change_its_fcs(pOld, pNew, 0, (Count16_t)(nStay - 1));
    }
    add(pNew, kAvail, -(Int_t)plblock_compute_totalrefsize(pNew));
}

// The new page is logged as a finished image, the old page as a removal whose record is written
// before the change. Logging is skipped only if the caller declines it and g_bNormalNologging is
// set; each page then gets an empty record.
Bool_t PLBlockSplit(AcXid_t aXid, PageP_t pOld, PageP_t pNew, Size16_t lowKeySize, const Uint8_t *lowKeyItem,
                    Bool_t byLogging)
{
    bool bUnlogged = !byLogging && g_bNormalNologging;
    if (!acc_pre_update(aXid, pNew)) {
        return FALSE;
    }
    if (bUnlogged) {
        if (!LRWriteEmptyRedoLog(aXid, pNew)) {
            return FALSE;
        }
    } else {
        // Slots, header and directory grow from the front and item bytes lie from kMark to the
        // end. The gap between them is not logged, and redo checks these same sizes.
        Size16_t wHdr = (Size16_t)(TXN_HEADER_SIZE + ITS_SIZE * (Size_t)txn_its_num(txn(pNew)) +
                                   PLBLOCK_HEADER_SIZE + 4 * count(pNew));
        Size16_t wContent = (Size16_t)(PAGE_SIZE_DATA - get(pNew, kMark));
        if (!LRWriteRedoLog(aXid, LR_PLBLOCK_INIT_IN_SPLIT, pNew, wHdr,
                            (const void *)(bytes(pNew) + TXN_HEADER_OFF), wContent,
                            (const void *)(bytes(pNew) + get(pNew, kMark)))) {
            return FALSE;
        }
        bump_sequence(pNew);
        if (!acc_update_page_info(aXid, pNew, 2)) {
            return FALSE;
        }
    }
    if (!acc_update_page_info(aXid, pNew, 1)) {
        return FALSE;
    }
    if (pOld == nullptr) {
        return TRUE;
    }
    PageIdPart_t pipNew = acc_page_id(pNew);
    Count16_t wMoved = count(pNew);
    if (!acc_pre_update(aXid, pOld)) {
        return FALSE;
    }
    if (bUnlogged ? LRWriteEmptyRedoLog(aXid, pOld) == 0
                  : !LRWriteRedoLog(aXid, LR_PLBLOCK_REMOVE_HALF_IN_SPLIT, pOld, wMoved, pipNew.QuadPart,
                                    lowKeySize, (const void *)lowKeyItem)) {
        return FALSE;
    }
    if (!remove_half(pOld, aXid, wMoved, pipNew, lowKeyItem, lowKeySize)) {
        return FALSE;
    }
    if (bUnlogged) {
        return TRUE;
    }
    bump_sequence(pOld);
    return acc_update_page_info(aXid, pOld, 2);
}

Bool_t plblock_init_in_split_redo(AcXid_t aXid, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pHdr = LRDecodedField(pDec, "sHeader"), *pContent = LRDecodedField(pDec, "sContent");
    if (pHdr == nullptr || pContent == nullptr) {
        return corrupt("leaf split record without a field it needs");
    }
    Size_t dwHdr = pHdr->dwLen, dwContent = pContent->dwLen;
    if (dwHdr < TXN_HEADER_SIZE + PLBLOCK_HEADER_SIZE ||
        TXN_HEADER_OFF + dwHdr + dwContent > PAGE_SIZE_DATA) {
        return corrupt("leaf split record larger than a page");
    }
    Size_t P0 = TXN_HEADER_SIZE + ITS_SIZE * (Size_t)pHdr->p[16];
    // The first test keeps the reads of kCount and kMark inside the record. Nothing is written to
    // the page until all sizes agree.
    if (P0 + PLBLOCK_HEADER_SIZE > dwHdr ||
        dwHdr != P0 + PLBLOCK_HEADER_SIZE + 4 * (Size_t)kv_get_le16(pHdr->p + P0 + kCount) ||
        kv_get_le16(pHdr->p + P0 + kMark) != PAGE_SIZE_DATA - dwContent) {
        return corrupt("leaf split record header disagrees with its sizes");
    }
    Uint8_t *b = bytes(p);
    // These page header fields are not in the logged image, so redo sets them itself.
    b[44] = PAGE_TYPE_PLBLOCK;
    kv_put_le32(b + 40, aXid.dwQuadPart);
    b[45] = PLBLOCK_PFS_LEVEL;
    memcpy(b + TXN_HEADER_OFF, pHdr->p, dwHdr);
    memcpy(b + PAGE_SIZE_DATA - dwContent, pContent->p, dwContent);
    return TRUE;
}

// The record holds no items: remove_half finds them again by count, so the page must be in the
// state it had before the split.
Bool_t plblock_remove_half_in_split_redo(AcXid_t aXid, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pMoved = LRDecodedField(pDec, "wMovedCount"), *pNext = LRDecodedField(pDec, "pipNext"),
                    *pLow = LRDecodedField(pDec, "lowKeyItem");
    if (pMoved == nullptr || pNext == nullptr || pLow == nullptr) {
        return corrupt("leaf split record without a field it needs");
    }
    PageIdPart_t pip;
    pip.QuadPart = pNext->v;
    return remove_half(p, aXid, (Count16_t)pMoved->v, pip, pLow->p, (Size16_t)pLow->dwLen) ? TRUE : FALSE;
}

// Returns 0 for an item that cannot be read, a null or a value under 8 bytes. A deleted item still
// yields its row id.
Uint64_t PLBlockGetItemRowId(PageP_t p, Off16_t wItemId, Count16_t rowidAttrNum, Count16_t,
                             URSubrowScanDescP_t pSub)
{
    Size16_t w = 0;
    Bool_t bDeleted = FALSE;
    Caddr_t s = PLBlockSelectItem(p, wItemId, &w, &bDeleted);
    if (s == nullptr || rowidAttrNum >= pSub->wAttrNum || !ur_subrow_attach(pSub, s, w) ||
        !ur_subrow_load_attr(pSub, rowidAttrNum) || ur_subrow_attr_is_null_loaded(pSub, rowidAttrNum)) {
        return 0;
    }
    const URAttrScanDesc_t &a = pSub->pAttrs[rowidAttrNum];
    // An attribute that is not fixed has 4 bytes in front of its value.
    return a.wSize >= 8 ? kv_get_le64(a.sAttrVal + (a.bIsFixed ? 0 : 4)) : 0;
}
