// Large objects: the piece primitives shared by classes y2 and z. A piece
// (a class z data page alike) is item 0, alone on a heap data page of the
// value's segment, holding 1 to 8000 bytes of the value.
#include <cstring>

#include "access/block_cr.h"
#include "access/heap_page.h"
#include "src/access/lob/lob_internal.h"
#include "src/os/os_elog.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/segment/seg.h"

// Adds, changes, deletes and reads one piece at a time. Each call latches the page, works on item
// 0 and unlatches before it returns. Item changes run under the transaction's own snapshot, or
// under pssDesc when it has none. Reads either go through a consistent-read page or take the page
// as it stands. Update, delete and consistent read find their page through the cursor field
// wCurDataPageId, so the caller must set the cursor first.
SnapshotDescP_t lob_txn_snapshot(LobInP_t pLob)
{
    SnapshotDescP_t s = acc_snapshot_desc(pLob->xid);
    return s != NULL ? s : &pLob->pssDesc;
}

PageP_t lob_latch_x(PageIdPart_t pip)
{
    return BUFLatch(pip.wFileId, pip.dwPageId, (Mode_t)BUF_LATCH_EXCLUSIVE, NULL);
}

void lob_unlatch(PageP_t pp)
{
    BUFUnlatch(pp);
}

// Returns the new piece's row id, or all ones when the search cannot start or offers no usable
// page. The locator and the cursor are left for the caller to update.
RowIdPart_t lob_insert_OnePage_y2orz(LobInP_t pLob, Size16_t wSize, const Uint8_t *sBuffer)
{
    RowIdPart_t none;
    none.QuadPart = ~0ull;
    KV_ASSERT(wSize >= 1 && wSize <= LOB_PIECE_MAX);
    const Mode8_t byLog = pLob->psdDesc.byNeedLogging;
    SegSearchHandleP_t h = SEGBeginSearch(pLob->xid, pLob->segId, &pLob->psdDesc, 8191, PAGE_TYPE_PHBLOCK);
    if (h == NULL)
        return none;
    RowIdPart_t rid = none;
    for (PageP_t pp = SEGSearchNext(h); pp != NULL; pp = SEGSearchNext(h)) {
        if (pp->byPageType == PAGE_TYPE_UNFORMATTED) {
            // A page never formatted needs its block header before an item can go in. A failed
            // format ends the search rather than trying the next page.
            if (!PHBlockInit(pLob->xid, pp, 1, 1, scn_make(0, 0))) {
                BUFUnlatch(pp);
                break;
            }
        } else if (!PHBlockIsFreePageReused(pp, pLob->xid, &pLob->pssDesc, byLog)) {
            // The rejected page must be unlatched before the search moves on, or its latch would
            // stay held.
            BUFUnlatch(pp);
            continue;
        }
        rid = PHBlockInsertItem(pLob->xid, lob_txn_snapshot(pLob), pp, wSize, (Caddr_t)sBuffer, PHB_INS_ROW,
                                byLog, pLob->psdDesc.byPctFree, pLob->psdDesc.byPctUsed, TRUE);
        BUFUnlatch(pp);
        break;
    }
    SEGEndSearch(h);
    // A page shared with another item would break the one-piece-per-page
    // rule the cursor arithmetic relies on.
    KV_ASSERT(rid.QuadPart == ~0ull || rid.wItemId == 0);
    return rid;
}

// Replaces wOrigSize bytes at wOffset with wNewSize bytes of sBuffer. Equal sizes overwrite, 0 to
// 500 adds 500 bytes, and 500 to 0 cuts them out, with sBuffer then NULL. The caller holds the
// exclusive latch and keeps it.
Bool_t lob_update_item(LobInP_t pLob, PageP_t pp, Size16_t wOrigSize, Size16_t wNewSize, Off16_t wOffset,
                       const Uint8_t *sBuffer)
{
    const Mode8_t byLog = pLob->psdDesc.byNeedLogging;
    SnapshotDescP_t ss = lob_txn_snapshot(pLob);
    Bool_t bClean = FALSE;
    AcXid_t waiting = acxid_none();
    // An item not visible to this snapshot is refused at once; the transaction returned in waiting
    // is not waited for here.
    if (PHBlockGetItemVisibility(pLob->xid, ss, pp, 0, byLog, &bClean, TRUE, &waiting) != PHB_VIS_VISIBLE)
        return FALSE;
    URUpdatePart_t *pPart = (URUpdatePart_t *)lob_heap_alloc(sizeof(URUpdatePart_t));
    URUpdateArea_t *pArea = (URUpdateArea_t *)lob_heap_alloc(sizeof(URUpdateArea_t));
    Bool_t bOk = FALSE;
    if (pPart != NULL && pArea != NULL) {
        pPart->sNewVal = (Caddr_t)sBuffer;
        pPart->wValOff = wOffset;
        pPart->wOrigSize = wOrigSize;
        pPart->wNewSize = wNewSize;
        pPart->bReplace = 0;
        pArea->pURUpdatePart = pPart;
        pArea->wPartToUpdate = 1;
        bOk = PHBlockUpdateItem(pLob->xid, ss->snapScn, pp, 0, pArea, PHB_UPD_KEEP, byLog,
                                pLob->psdDesc.byPctFree, pLob->psdDesc.byPctUsed, FALSE);
    }
    lob_heap_free(pArea);
    lob_heap_free(pPart);
    return bOk;
}

Bool_t lob_update_OnePage_y2orz(LobInP_t pLob, Size16_t wOrigSize, Size16_t wNewSize, const Uint8_t *sBuffer)
{
    PageP_t pp = lob_latch_x(pLob->wCurDataPageId);
    if (pp == NULL)
        return FALSE;
    Bool_t bOk = lob_update_item(pLob, pp, wOrigSize, wNewSize, pLob->wOffset, sBuffer);
    BUFUnlatch(pp);
    return bOk;
}

Bool_t lob_delete_OnePage_y2orz(LobInP_t pLob)
{
    PageP_t pp = lob_latch_x(pLob->wCurDataPageId);
    if (pp == NULL)
        return FALSE;
    Bool_t bOk = PHBlockInvalidItem(pLob->xid, lob_txn_snapshot(pLob), pp, 0, pLob->psdDesc.byNeedLogging,
                                    pLob->psdDesc.byPctFree, pLob->psdDesc.byPctUsed);
    BUFUnlatch(pp);
    return bOk;
}

Bool_t lob_read_OnePage_y2orz(LobInP_t pLob, Size_t n, Uint8_t *sDest)
{
    BufCRDesc_t cr;
    cr.pssDesc = &pLob->pssDesc;
    cr.pcMatch = PHBlockIsBlkConsistent;
    cr.pcRollback = PHBlockRollback;
    cr.hCallback = NULL;
    cr.aXidScan = pLob->xid;
    PageP_t pp = BlockCRLatch(pLob->wCurDataPageId.wFileId, pLob->wCurDataPageId.dwPageId, &cr);
    if (pp == NULL)
        return FALSE;
    Bool_t bOk = lob_read_item(pp, pLob->wOffset, n, sDest);
    BUFUnlatch(pp);
    return bOk;
}

Bool_t lob_read_item(PageP_t pp, Size_t wOffset, Size_t n, Uint8_t *sDest)
{
    Size16_t wSize = 0;
    Mode8_t byStat = 0;
    Caddr_t s = PHBlockSelectItem(pp, 0, &wSize, &byStat);
    // The bound is the stored item size, not the size the locator claims: offset 4000 plus 2000
    // bytes fails on a 5000-byte item.
    if (s == NULL || wOffset + n > wSize) {
        acc_report_corrupt("large-object piece");
        return FALSE;
    }
    memcpy(sDest, s + wOffset, n);
    return TRUE;
}

// Reads the page as it stands, without consistent read. lob_y2_insert saves a tail this way
// because the update that follows works on these same bytes, not on an older version.
Bool_t lob_read_current(PageIdPart_t pip, Size_t wOffset, Size_t n, Uint8_t *sDest)
{
    PageP_t pp = lob_latch_x(pip);
    if (pp == NULL)
        return FALSE;
    Bool_t bOk = lob_read_item(pp, wOffset, n, sDest);
    BUFUnlatch(pp);
    return bOk;
}
