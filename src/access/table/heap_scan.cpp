// Heap scans: range and row-id scans, fetches, chains, attribute access,
// deactivation and reactivation.
#include <vector>

#include "src/access/table/heap_internal.h"
#include "src/storage/segment/seg_scan.h"

using namespace heapi;

namespace {

// Handles travel through the public API untyped. This cast checks nothing, so a null or foreign
// handle fails only when it is used.
HeapScanHandleP_t H(Handle_t h)
{
    return (HeapScanHandleP_t)h;
}

// The scan's item test designates the item number of r.
void designate(HeapScanHandleP_t h, BufCRDesc_t *pcr, RowIdPart_t *pr)
{
    // Only row-id scans match single items. For a range scan hCallback stays null, because its
    // match function judges the whole block. The item number is passed by address, so the row id
    // behind pr has to outlive the latch call that uses pcr. Callers pass a local copy of crDesc,
    // which keeps that address out of the scan handle.
    if (h->bTupScan) {
        pcr->hCallback = (Handle_t)&pr->wItemId;
    }
}

PageP_t cr_latch(RowIdPart_t r, BufCRDesc_t *pcr)
{
    return BlockCRLatch(r.wFileId, r.dwPageId, pcr);
}

void release_pages(HeapScanHandleP_t h)
{
    // The link page goes first, then the row's own page. Both pointers become null, so a repeated
    // release does no harm and later code can test them for "not latched".
    unlatch_clear(&h->ppCurLinkPage);
    unlatch_clear(&h->ppCurLatchedPage);
}

// Attaches a row or moved row item (count, image) to the scan: hSubrow, or
// the single piece of a row with missing columns.
Bool_t attach_row_item(HeapScanHandleP_t h, const Caddr_t sItem, Size16_t wItem)
{
    // The item begins with its attribute count. A shorter item has no count to read, so it is
    // rejected before kv_get_le16 touches it.
    if (wItem < HEAP_ROW_PREFIX) {
        acc_report_corrupt("heap row item shorter than its count");
        return FALSE;
    }
    // State of the previous row is dropped here. Its pieces lived in scan memory that the fetch
    // has already rewound, so the old pChainPieces must not be followed.
    h->bChain = FALSE;
    h->pChainPieces = nullptr;
    h->wPieceMaxColIdx = -1;
    h->wCurCols = kv_get_le16(sItem);
    const Caddr_t sImage = sItem + HEAP_ROW_PREFIX;
    const Size16_t wImage = (Size16_t)(wItem - HEAP_ROW_PREFIX);
    // The row's shape is judged against the scan's: the main segment of a
    // two-segment table holds one attribute more than its descriptor counts.
    if (h->wCurCols >= h->wAttrNum) {
        // With 5 attributes in the scan, a row that stores 5 or 6 is read through hSubrow, while a
        // row that stores 3 gets a piece of 3 attributes and reports attributes 3 and 4 as null.
        h->bMissingCol = FALSE;
        return ur_subrow_attach(h->hSubrow, (const Uint8_t *)sImage, wImage);
    }
    h->bMissingCol = TRUE;
    // The piece descriptor has to exist before the image is attached, and its size comes from
    // wCurCols, which was set above.
    if (!heap_reinit_subrow(h)) {
        return FALSE;
    }
    return ur_subrow_attach(h->pChainPieces->hSubrow, (const Uint8_t *)sImage, wImage);
}

void start_chain(HeapScanHandleP_t h)
{
    // An index of -1 means that no attribute is covered yet, so the first piece read starts at
    // attribute 0. bMissingCol is set later if the chain ends before a requested attribute.
    h->bChain = TRUE;
    h->wPieceMaxColIdx = -1;
    h->pChainPieces = nullptr;
    h->bMissingCol = FALSE;
}

// Steps 5-7 of a fetch on the row item just selected (status st) on the
// row's latched page.
Bool_t take_row(HeapScanHandleP_t h, Mode8_t st, Caddr_t sItem, Size16_t wItem)
{
    // On success the row's page stays latched, and the link page too if there is one, because the
    // attached image lies in the latched page. On failure both are released, so the caller has
    // nothing to clean up.
    if (st == PHB_STAT_CHAIN_HEAD) {
        start_chain(h);
        if (!heap_load_chain(h)) {
            release_pages(h);
            return FALSE;
        }
        return TRUE;
    }
    if (st == PHB_STAT_LINK) {
        if (wItem != 8) {
            acc_report_corrupt("heap link item not 8 bytes");
            release_pages(h);
            return FALSE;
        }
        // A link item is just the 8-byte row id of the place the row moved to. lwCurRowId keeps
        // the original id, which is the one callers see, and lwRowLink holds the new place.
        h->lwRowLink = rid(kv_get_le64(sItem));
        BufCRDesc_t cr = h->crDesc;
        designate(h, &cr, &h->lwRowLink);
        h->ppCurLinkPage = cr_latch(h->lwRowLink, &cr);
        if (h->ppCurLinkPage == nullptr) {
            release_pages(h);
            return FALSE;
        }
        Mode8_t st2 = PHB_STAT_NONE;
        sItem = PHBlockSelectItem(h->ppCurLinkPage, h->lwRowLink.wItemId, &wItem, &st2);
        // The target of a link has to be a moved row. Any other status means the link does not
        // lead to this row's image, so the fetch fails.
        if (st2 != PHB_STAT_MOVED) {
            release_pages(h);
            return FALSE;
        }
    }
    if (!attach_row_item(h, sItem, wItem)) {
        release_pages(h);
        return FALSE;
    }
    return TRUE;
}

// Reads chain item r: latches its page (or uses the row's), hands the
// item to fn while latched, releases what it latched and keeps the row's
// page latched (unless in missing-column mode).
template <typename F>
Bool_t with_chain_item(HeapScanHandleP_t h, RowIdPart_t r, Bool_t bMissCols, F fn)
{
    PageP_t pg = nullptr;
    bool bOwn = false;
    RowIdPart_t rr = r;
    // Missing-column mode takes the page through latch_x instead of a consistent-read latch. It
    // neither uses nor restores the scan's own latched page.
    if (bMissCols) {
        pg = latch_x(r);
        bOwn = true;
    } else if (h->ppCurLatchedPage != nullptr && same_page(r, h->lwCurRowId) &&
               (!h->bTupScan || PHBlockIsItemConsistent(h->ppCurLatchedPage, &rr.wItemId, &h->ssSnapshot))) {
        // The row's page is already held, so latching it again is avoided. A row-id scan may do
        // this only if the held version also suits this item, since that version was matched for
        // the row's item alone.
        pg = h->ppCurLatchedPage;
    } else {
        // A row-id scan gives up the row's page before latching the piece's page, and the block
        // below takes it back. A range scan keeps the row's page when the piece lies on another
        // one.
        if (h->bTupScan || same_page(r, h->lwCurRowId)) {
            unlatch_clear(&h->ppCurLatchedPage);
        }
        BufCRDesc_t cr = h->crDesc;
        // rr is a copy, so the item number handed to the match function is neither r nor the
        // scan's current row id.
        designate(h, &cr, &rr);
        pg = cr_latch(r, &cr);
        bOwn = true;
    }
    Bool_t b = FALSE;
    if (pg != nullptr) {
        Size16_t w = 0;
        Mode8_t st = PHB_STAT_NONE;
        Caddr_t s = PHBlockSelectItem(pg, r.wItemId, &w, &st);
        // Both the head and the later pieces are legal here, since the walk starts at the row's
        // own item.
        if (st != PHB_STAT_CHAIN_HEAD && st != PHB_STAT_CHAIN_PIECE) {
            // An item of exactly 8 bytes is legal: it holds only the next row id and no
            // attributes. Anything longer must contain the full prefix, or the count behind the
            // row id would be read past the item's end.
            ELOGSetLastError_(HEAP_ERR_CHAIN_BROKEN, (Int64_t)r.QuadPart);
        } else if (w < 8 || (w > 8 && w < HEAP_CHAIN_PREFIX)) {
            acc_report_corrupt("heap chain item shorter than its prefix");
        } else {
            // fn runs while the page is latched. Whatever it needs from the item must be decoded
            // or copied before it returns, as a page latched just for this call is released right
            // after.
            b = fn(s, w);
        }
        if (bOwn) {
            unlatch(pg);
        }
    }
    // The row's page is latched again if it was given up above. If that fails the whole call
    // fails, even when fn succeeded, because callers count on the row's page being held.
    if (!bMissCols && h->ppCurLatchedPage == nullptr) {
        RowIdPart_t rc = h->lwCurRowId;
        BufCRDesc_t cr = h->crDesc;
        designate(h, &cr, &rc);
        h->ppCurLatchedPage = cr_latch(rc, &cr);
        if (h->ppCurLatchedPage == nullptr) {
            return FALSE;
        }
    }
    return b;
}

Bool_t attach_piece(ChainPieceP_t pc, const Caddr_t s, Size16_t w)
{
    // A piece without attributes has no descriptor and may be only 8 bytes long, so the
    // subtraction below would wrap around.
    if (pc->wAttrCount == 0) {
        return TRUE;
    }
    return ur_subrow_attach(pc->hSubrow, (const Uint8_t *)s + HEAP_CHAIN_PREFIX,
                            (Size16_t)(w - HEAP_CHAIN_PREFIX));
}

// The piece covering a among the loaded ones (none: NULL).
ChainPieceP_t covering_piece(HeapScanHandleP_t h, Count16_t a)
{
    // Pieces cover consecutive ranges. With pieces of 4 and 3 attributes the ranges are 0 to 3 and
    // 4 to 6, so attribute 5 falls in the second. Empty pieces are passed over.
    for (ChainPieceP_t p = h->pChainPieces; p != nullptr; p = p->pNext) {
        if (p->wAttrCount > 0 && a >= p->wStartAttrId && a < p->wStartAttrId + p->wAttrCount) {
            return p;
        }
    }
    return nullptr;
}

// The loaded value of attribute a of descriptor d (loading it when needed),
// text unpacked; NULL with HEAP_ERR_ATTR_NULL for null.
Caddr_t value_of(HeapScanHandleP_t h, URSubrowScanDescP_t d, Count16_t a, Id32_t dwType)
{
    // Loaded and null states are version stamps compared with the descriptor's sLoadVersion. A
    // stamp that differs from it says nothing about the current row, and the attribute is then
    // loaded.
    URAttrScanDescP_t pa = &d->pAttrs[a];
    if (pa->attrLoadVersion != d->sLoadVersion && pa->nullVersion != d->sLoadVersion) {
        const Bool_t bOk = h->pSegInfo->bQUTab ? qu_ur_subrow_load_attr(d, a) : ur_subrow_load_attr(d, a);
        if (!bOk) {
            return nullptr;
        }
    }
    if (pa->nullVersion == d->sLoadVersion || pa->sAttrVal == nullptr) {
        ELOGSetLastError_(HEAP_ERR_ATTR_NULL);
        return nullptr;
    }
    // A quick-update table stores text unpacked: nothing to unpack.
    if (dwType == HEAP_TEXT_TYPE && !pa->bTextChecked && !h->pSegInfo->bQUTab) {
        return heap_unpack_text(h, pa->sAttrVal, d, a);
    }
    return pa->sAttrVal;
}

} // namespace

namespace heapi {

ChainPieceP_t last_piece(HeapScanHandleP_t h)
{
    // The list has no tail pointer, so the walk starts at the head each time. An empty list gives
    // null.
    ChainPieceP_t p = h->pChainPieces;
    while (p != nullptr && p->pNext != nullptr) {
        p = p->pNext;
    }
    return p;
}

URSubrowScanDescP_t row_desc(HeapScanHandleP_t h)
{
    // A row with missing columns is described by its single piece, any other unchained row by
    // hSubrow. For a chained row the result is hSubrow as well, which does not hold the row: its
    // values are in the pieces.
    return h->bMissingCol && !h->bChain && h->pChainPieces != nullptr ? h->pChainPieces->hSubrow : h->hSubrow;
}

} // namespace heapi

Handle_t heap_scan_handle_init(AcXid_t aXid, SnapshotDescP_t pssDesc, SegId_t heapId, SegInfoP_t pSegInfo,
                               Count16_t wAttrNum, AttrDesc_t *attrDesc, Bool_t bTupScan, Bool_t bSyncScan)
{
    if (pSegInfo == nullptr) {
        return nullptr;
    }
    URScanHandleP_t hSHB = ur_shb_create();
    if (hSHB == nullptr) {
        return nullptr;
    }
    // The handle is allocated from the memory it owns, so dropping hSHB frees the handle too. That
    // is why each failure below needs just one drop.
    HeapScanHandleP_t h = (HeapScanHandleP_t)ur_shb_alloc(hSHB, sizeof(HeapScanHandle_t));
    if (h == nullptr) {
        ur_shb_drop(hSHB);
        return nullptr;
    }
    // Zeroing makes the latch pointers, the segment scan and the quick-update area null, and the
    // release code relies on that.
    memset((void *)h, 0, sizeof *h);
    h->segId = heapId;
    h->aXid = aXid;
    // Adding 1 to 0xFFFF wraps to 0, so a first forward step lands on item 0.
    h->wItemId = 0xFFFF;
    h->wAttrNum = wAttrNum;
    h->hSHB = hSHB;
    // The segment info and attribute descriptors are kept by pointer, not copied. They must stay
    // valid until the scan ends.
    h->pSegInfo = pSegInfo;
    h->aAttrDesc = attrDesc;
    h->lwCurRowId = rid(HEAP_ROWID_NONE);
    h->lwRowLink = rid(HEAP_ROWID_NONE);
    h->wPieceMaxColIdx = -1;
    h->bTupScan = bTupScan;
    h->hSubrow = ur_subrow_init(hSHB, attrDesc, wAttrNum, HEAP_MAX_IMAGE);
    if (h->hSubrow == nullptr) {
        ur_shb_drop(hSHB);
        return nullptr;
    }
    if (pssDesc != nullptr) {
        // The snapshot is copied and crDesc points at the copy, so a later change through
        // HeapSetSnapshotScn reaches subsequent consistent reads without touching crDesc.
        h->ssSnapshot = *pssDesc;
        h->crDesc.pssDesc = &h->ssSnapshot;
    }
    // A row-id scan needs a page version that suits one item, a range scan one that suits the
    // whole block, since it goes on to read every item.
    h->crDesc.pcMatch = bTupScan ? PHBlockIsItemConsistent : PHBlockIsBlkConsistent;
    h->crDesc.pcRollback = PHBlockRollback;
    h->crDesc.hCallback = nullptr;
    h->crDesc.aXidScan = aXid;
    // Only range scans own a segment scan. A null hSegScan therefore marks a row-id scan, for
    // which HeapSkipPages returns FALSE.
    if (!bTupScan) {
        h->hSegScan = SEGOpenSegmentScan(heapId, h->ssSnapshot.snapScn, bSyncScan);
        if (h->hSegScan == nullptr) {
            ur_shb_drop(hSHB);
            return nullptr;
        }
    }
    // This is the last lasting allocation and serves as a mark. Each fetch rewinds the memory to
    // it, which frees the previous row's pieces and values but keeps the handle and hSubrow,
    // allocated earlier.
    h->sScanPop = ur_shb_alloc(hSHB, 8);
    if (h->sScanPop == nullptr) {
        (void)SEGCloseSegmentScan(h->hSegScan);
        ur_shb_drop(hSHB);
        return nullptr;
    }
    return h;
}

Handle_t HeapBeginRangeScan(AcXid_t aXid, SnapshotDescP_t pssDesc, SegId_t heapId, SegInfoP_t pSegInfo,
                            Count16_t wAttrNum, AttrDesc_t *attDesc, Bool_t bSync)
{
    return heap_scan_handle_init(aXid, pssDesc, heapId, pSegInfo, wAttrNum, attDesc, FALSE, bSync);
}

Handle_t HeapBeginTupleIdScan(AcXid_t aXid, SnapshotDescP_t pssDesc, SegId_t heapId, SegInfoP_t pSegInfo,
                              Count16_t wAttrNum, AttrDesc_t *attDesc)
{
    return heap_scan_handle_init(aXid, pssDesc, heapId, pSegInfo, wAttrNum, attDesc, TRUE, FALSE);
}

Bool_t HeapFetchNext(Handle_t hScan, Int_t dwScanDir)
{
    HeapScanHandleP_t h = H(hScan);
    KV_ASSERT(h->hSegScan != nullptr && (dwScanDir == 1 || dwScanDir == -1));
    scan_see_own_changes(h);
    // Memory taken for the previous row is given back here, so values a caller got from that row
    // must not be used after this call.
    shb_rewind(h->hSHB, h->sScanPop);
    // The step is taken before the item is read, so wItemId always names the item last looked at.
    // It wraps: stepping back from item 0 gives 0xFFFF.
    h->wItemId = (Id16_t)(h->wItemId + dwScanDir);
    Mode8_t st = PHB_STAT_NO_ITEM;
    Caddr_t sItem = nullptr;
    Size16_t wItem = 0;
    for (;;) {
        unlatch_clear(&h->ppCurLinkPage);
        st = PHB_STAT_NO_ITEM;
        if (h->ppCurLatchedPage != nullptr) {
            sItem = PHBlockSelectItem(h->ppCurLatchedPage, h->wItemId, &wItem, &st);
        }
        // Running off either end of the page, or having no page latched, leads to the next data
        // page in the scan direction.
        if (st == PHB_STAT_NO_ITEM) {
            unlatch_clear(&h->ppCurLatchedPage);
            for (;;) {
                // The count goes up for every request to the segment scan, including the one that
                // meets the end and those whose page is skipped for its type. The direction
                // argument below is true for 1 (1 + 1 = 2) and false for -1 (-1 + 1 = 0).
                h->ssStat.lwTotalPages++;
                // The end of the segment leaves the segment scan's code.
                const Uint64_t pip = SEGNextDataPage(h->hSegScan, dwScanDir + 1 != 0, FALSE);
                if (pip == HEAP_ROWID_NONE) {
                    // With no current row, HeapGetTupVer returns the none value and
                    // HeapReactivateScan has nothing to latch again.
                    h->lwCurRowId = rid(HEAP_ROWID_NONE);
                    return FALSE;
                }
                RowIdPart_t r = rid(pip);
                r.wItemId = 0;
                BufCRDesc_t cr = h->crDesc;
                PageP_t pg = cr_latch(r, &cr);
                if (pg == nullptr) {
                    return FALSE;
                }
                if (pg->byPageType != PAGE_TYPE_PHBLOCK) {
                    unlatch(pg);
                    continue;
                }
                h->ppCurLatchedPage = pg;
                // The position is set one step outside the page, and the step after this loop
                // enters it. Forward, 0xFFFF + 1 gives item 0; backward on a page of 5 items, 5 -
                // 1 gives item 4.
                h->wItemId = dwScanDir > 0 ? 0xFFFF : PHBlockGetItemCount(pg);
                h->lwCurRowId = r;
                break;
            }
            h->wItemId = (Id16_t)(h->wItemId + dwScanDir);
            continue;
        }
        // Moved rows and later chain pieces are passed over here. They are reached through their
        // link or chain head, so a row is returned once, under its original row id.
        if (st == PHB_STAT_ROW || st == PHB_STAT_LINK || st == PHB_STAT_CHAIN_HEAD) {
            break;
        }
        h->wItemId = (Id16_t)(h->wItemId + dwScanDir);
    }
    // The row is counted before it is attached, so a row whose image proves unusable is included.
    h->ssStat.lwTotalTuples++;
    h->lwCurRowId.wItemId = h->wItemId;
    return take_row(h, st, sItem, wItem);
}

Bool_t HeapFetchByTupleId(Handle_t hScan, TupId_t tupId)
{
    HeapScanHandleP_t h = H(hScan);
    scan_see_own_changes(h);
    RowIdPart_t R = rid(tupId);
    bool bUseLatched = false;
    if (h->ppCurLatchedPage != nullptr && same_page(R, h->lwCurRowId)) {
        // The latched version was built for another item perhaps, so it is tested for this one
        // before it is reused.
        if (PHBlockIsItemConsistent(h->ppCurLatchedPage, &R.wItemId, h->crDesc.pssDesc)) {
            // The same row is still latched and attached. Returning before the rewind keeps its
            // loaded values and pieces valid.
            if (R.QuadPart == h->lwCurRowId.QuadPart) {
                return TRUE;
            }
            bUseLatched = true;
        }
    }
    if (!bUseLatched) {
        // The old page is released before another is latched, as the field can hold only one
        // latch.
        unlatch_clear(&h->ppCurLatchedPage);
    }
    h->lwCurRowId = R;
    if (!bUseLatched) {
        BufCRDesc_t cr = h->crDesc;
        designate(h, &cr, &h->lwCurRowId);
        // The row id comes from the caller, so the segment id goes along with the request, unlike
        // the plain consistent-read latches elsewhere in this scan.
        h->ppCurLatchedPage = BlockCRLatchWithCheck(R.wFileId, R.dwPageId, &cr, h->segId);
        if (h->ppCurLatchedPage == nullptr) {
            unlatch_clear(&h->ppCurLinkPage);
            return FALSE;
        }
    }
    // The rewind waits until the early return above is ruled out. From here on the previous row's
    // values are gone.
    shb_rewind(h->hSHB, h->sScanPop);
    unlatch_clear(&h->ppCurLinkPage);
    Size16_t wItem = 0;
    Mode8_t st = PHB_STAT_NONE;
    Caddr_t sItem = PHBlockSelectItem(h->ppCurLatchedPage, R.wItemId, &wItem, &st);
    // A row id that names a moved row or a later chain piece is refused: such items are not rows
    // in their own right.
    if (st != PHB_STAT_ROW && st != PHB_STAT_LINK && st != PHB_STAT_CHAIN_HEAD) {
        release_pages(h);
        return FALSE;
    }
    h->wItemId = R.wItemId;
    return take_row(h, st, sItem, wItem);
}

Bool_t HeapSkipPages(Handle_t hScan, Count_t dwPageNum)
{
    HeapScanHandleP_t h = H(hScan);
    if (h->hSegScan == nullptr) {
        return FALSE;
    }
    return SEGSkipDataPages(h->hSegScan, TRUE, dwPageNum);
}

Bool_t HeapEndScan(Handle_t hScan)
{
    HeapScanHandleP_t h = H(hScan);
    if (h->hSegScan != nullptr) {
        (void)SEGCloseSegmentScan(h->hSegScan);
    }
    // Latches and the template go before the memory, because the handle lies in hSHB and cannot be
    // read after the drop. The template needs its own release since it is in the private heap.
    release_pages(h);
    qu_template_release(h);
    ur_shb_drop(h->hSHB);
    return TRUE;
}

Bool_t HeapDeactivateScan(Handle_t hScan, Bool_t bInvalidXid)
{
    HeapScanHandleP_t h = H(hScan);
    // Only the latches are given up. lwCurRowId and wItemId keep the position, from which
    // HeapReactivateScan latches the page again.
    release_pages(h);
    if (bInvalidXid) {
        h->aXid = acxid_none();
    }
    return TRUE;
}

Bool_t HeapReactivateScan(Handle_t hScan, AcXid_t aXid, SnapshotDescP_t pssDesc)
{
    HeapScanHandleP_t h = H(hScan);
    h->aXid = aXid;
    // The transaction id is held in two places, the handle and the consistent-read descriptor, and
    // both have to change together.
    h->crDesc.aXidScan = aXid;
    if (pssDesc != nullptr) {
        h->ssSnapshot = *pssDesc;
        h->crDesc.pssDesc = &h->ssSnapshot;
    }
    // A row-id scan latches its page at the next fetch, and a range scan without a current row has
    // no page to return to.
    if (h->bTupScan || rid_none(h->lwCurRowId)) {
        return TRUE;
    }
    BufCRDesc_t cr = h->crDesc;
    h->ppCurLatchedPage = cr_latch(h->lwCurRowId, &cr);
    if (h->ppCurLatchedPage != nullptr && !rid_none(h->lwRowLink)) {
        h->ppCurLinkPage = cr_latch(h->lwRowLink, &cr);
    }
    // The scan comes back with all the pages it asked for or with none. On failure the transaction
    // id is cleared as well, as for a deactivation with bInvalidXid.
    if (h->ppCurLatchedPage == nullptr || (!rid_none(h->lwRowLink) && h->ppCurLinkPage == nullptr)) {
        release_pages(h);
        h->aXid = acxid_none();
        return FALSE;
    }
    return TRUE;
}

Bool_t heap_reinit_subrow(Handle_t hScan)
{
    HeapScanHandleP_t h = H(hScan);
    // A short row is presented as a one-piece chain that starts at attribute 0 and has no
    // successor, so the same descriptor setup serves both cases.
    ChainPieceP_t p = (ChainPieceP_t)ur_shb_alloc(h->hSHB, sizeof(ChainPiece_t));
    if (p == nullptr) {
        return FALSE;
    }
    memset((void *)p, 0, sizeof *p);
    p->wStartAttrId = 0;
    p->wAttrCount = h->wCurCols;
    p->lwRowId = h->lwCurRowId;
    p->lwNextRowId = rid(HEAP_ROWID_NONE);
    h->pChainPieces = p;
    if (!heap_piece_alloc_subrow(h, p)) {
        return FALSE;
    }
    h->wPieceMaxColIdx = (Int16_t)h->wCurCols;
    return TRUE;
}

Bool_t heap_piece_alloc_subrow(HeapScanHandleP_t hScan, ChainPieceP_t pPiece)
{
    // wStatus 1 means the descriptor question is settled, even for a piece with no attributes,
    // whose hSubrow stays null. Repeated calls are therefore cheap.
    if (pPiece->wStatus == 1) {
        return TRUE;
    }
    if (pPiece->wAttrCount > 0) {
        // The count comes from the page, so it is checked before the attribute descriptors are
        // indexed. In a scan of 10 attributes, a piece that starts at 7 with 4 attributes reaches
        // 11 and is refused. The sum is formed in Size_t so that it cannot wrap in 16 bits.
        if ((Size_t)pPiece->wStartAttrId + pPiece->wAttrCount > hScan->wAttrNum) {
            acc_report_corrupt("heap chain piece past the table's attributes");
            return FALSE;
        }
        pPiece->hSubrow = ur_subrow_init(hScan->hSHB, hScan->aAttrDesc + pPiece->wStartAttrId,
                                         pPiece->wAttrCount, HEAP_MAX_IMAGE);
        if (pPiece->hSubrow == nullptr) {
            return FALSE;
        }
    }
    pPiece->wStatus = 1;
    return TRUE;
}

Bool_t heap_load_chain_piece(Handle_t hScan, Count16_t a, Bool_t bLoad, Bool_t bLoadForMissCols)
{
    HeapScanHandleP_t h = H(hScan);
    // The row's page may have been given up by a deactivation. It is latched again first, since
    // callers expect it to be held afterwards.
    if (h->ppCurLatchedPage == nullptr && !bLoadForMissCols) {
        RowIdPart_t rc = h->lwCurRowId;
        BufCRDesc_t cr = h->crDesc;
        designate(h, &cr, &rc);
        h->ppCurLatchedPage = cr_latch(rc, &cr);
        if (h->ppCurLatchedPage == nullptr) {
            return FALSE;
        }
    }
    // Attributes up to wPieceMaxColIdx belong to pieces already listed, so the chain need not be
    // followed further.
    if ((Int_t)a <= h->wPieceMaxColIdx) {
        ChainPieceP_t pc = covering_piece(h, a);
        if (pc == nullptr) {
            return TRUE;
        }
        // Pieces that were only passed on the way to a later attribute have no descriptor yet. It
        // is made on first use.
        if (!heap_piece_alloc_subrow(h, pc)) {
            return FALSE;
        }
        if (!bLoad) {
            return TRUE;
        }
        URSubrowScanDescP_t d = pc->hSubrow;
        const Count16_t k = (Count16_t)(a - pc->wStartAttrId);
        // A value already loaded, or known to be null, needs no page access. The size test comes
        // first because a descriptor with no image attached has no meaningful stamps.
        if (d->wItemSize != 0 && (d->pAttrs[k].attrLoadVersion == d->sLoadVersion ||
                                  d->pAttrs[k].nullVersion == d->sLoadVersion)) {
            return TRUE;
        }
        // The piece's page is not kept latched between calls, so its image is attached afresh and
        // the attribute decoded within the same latch.
        return with_chain_item(h, pc->lwRowId, bLoadForMissCols, [&](Caddr_t s, Size16_t w) -> Bool_t {
            return attach_piece(pc, s, w) && ur_subrow_load_attr(d, k) ? TRUE : FALSE;
        });
    }
    for (;;) {
        ChainPieceP_t pl = last_piece(h);
        // The chain head is the row's own item, so an empty list starts at lwCurRowId; otherwise
        // the last piece tells where to go on.
        RowIdPart_t next = pl != nullptr ? pl->lwNextRowId : h->lwCurRowId;
        // The chain ended before attribute a. That is a success: the callers find no covering
        // piece and treat the attribute as null.
        if (rid_none(next)) {
            h->bMissingCol = TRUE;
            return TRUE;
        }
        ChainPieceP_t pc = (ChainPieceP_t)ur_shb_alloc(h->hSHB, sizeof(ChainPiece_t));
        if (pc == nullptr) {
            return FALSE;
        }
        memset((void *)pc, 0, sizeof *pc);
        bool bCovers = false;
        Bool_t b = with_chain_item(h, next, bLoadForMissCols, [&](Caddr_t s, Size16_t w) -> Bool_t {
            pc->lwNextRowId = rid(kv_get_le64(s));
            pc->wAttrCount = w > 8 ? kv_get_le16(s + 8) : 0;
            pc->lwRowId = next;
            // A piece stores its count but not its start, so the start follows from the pieces
            // before it. After pieces of 4 and 3 attributes the highest index is 6 and the next
            // piece starts at 7.
            pc->wStartAttrId = (Id16_t)(h->wPieceMaxColIdx + 1);
            bCovers = pc->wAttrCount > 0 && (Int_t)a < pc->wStartAttrId + pc->wAttrCount;
            if (!bCovers) {
                return TRUE;
            }
            if (!heap_piece_alloc_subrow(h, pc)) {
                return FALSE;
            }
            if (!bLoad) {
                return TRUE;
            }
            return attach_piece(pc, s, w) &&
                           ur_subrow_load_attr(pc->hSubrow, (Count16_t)(a - pc->wStartAttrId))
                       ? TRUE
                       : FALSE;
        });
        // The piece is linked and the highest index raised only after a successful read, so a
        // failure leaves the list as it was and the call can be repeated.
        if (!b) {
            return FALSE;
        }
        pc->pPrev = pl;
        if (pl != nullptr) {
            pl->pNext = pc;
        } else {
            h->pChainPieces = pc;
        }
        h->wPieceMaxColIdx = (Int16_t)(h->wPieceMaxColIdx + pc->wAttrCount);
        if (bCovers) {
            return TRUE;
        }
    }
}

Bool_t heap_load_chain(HeapScanHandleP_t h)
{
    if (h->wAttrNum == 0) {
        return TRUE;
    }
    // Asking for the last attribute walks the whole chain as far as needed. Nothing is decoded,
    // and only the piece holding that attribute gets a descriptor now.
    return heap_load_chain_piece(h, (Count16_t)(h->wAttrNum - 1), FALSE, FALSE);
}

Caddr_t HeapGetTupleAttr(Handle_t hScan, Count16_t a)
{
    HeapScanHandleP_t h = H(hScan);
    // A null return stands for both a null value and a failure. HEAP_ERR_ATTR_NULL as the last
    // error tells the two apart, so each null case sets it.
    if (a >= h->wAttrNum) {
        ELOGSetLastError_(HEAP_ERR_ATTR_NULL);
        return nullptr;
    }
    const Id32_t dwType = h->aAttrDesc[a].dwAttrType;
    if (h->bChain) {
        if (!heap_load_chain_piece(h, a, TRUE, FALSE)) {
            return nullptr;
        }
        ChainPieceP_t pc = covering_piece(h, a);
        if (pc == nullptr || pc->hSubrow == nullptr) {
            ELOGSetLastError_(HEAP_ERR_ATTR_NULL);
            return nullptr;
        }
        // Piece descriptors number their attributes from 0: attribute 5 of the scan is number 1 in
        // a piece that starts at 4.
        return value_of(h, pc->hSubrow, (Count16_t)(a - pc->wStartAttrId), dwType);
    }
    if (h->bMissingCol) {
        // The row was written with fewer attributes than the scan has, and those behind its count
        // read as null.
        if (a >= h->wCurCols) {
            ELOGSetLastError_(HEAP_ERR_ATTR_NULL);
            return nullptr;
        }
        return value_of(h, h->pChainPieces->hSubrow, a, dwType);
    }
    return value_of(h, h->hSubrow, a, dwType);
}

Bool_t HeapIsTupleAttrNull(Handle_t hScan, Count16_t a)
{
    HeapScanHandleP_t h = H(hScan);
    if (a >= h->wAttrNum) {
        return TRUE;
    }
    URSubrowScanDescP_t d = h->hSubrow;
    Count16_t k = a;
    if (h->bChain) {
        // The attribute is loaded, not just located, because the piece's page may be released by
        // the time the stamps are tested below. FALSE is also returned when the chain cannot be
        // read.
        if (!heap_load_chain_piece(h, a, TRUE, FALSE)) {
            return FALSE;
        }
        ChainPieceP_t pc = covering_piece(h, a);
        if (pc == nullptr || pc->hSubrow == nullptr) {
            return TRUE;
        }
        d = pc->hSubrow;
        k = (Count16_t)(a - pc->wStartAttrId);
    } else if (h->bMissingCol) {
        if (a >= h->wCurCols) {
            return TRUE;
        }
        d = h->pChainPieces->hSubrow;
    }
    // Neither stamp belongs to the current row, so the answer comes from the descriptor without
    // loading the value.
    if (d->pAttrs[k].attrLoadVersion != d->sLoadVersion && d->pAttrs[k].nullVersion != d->sLoadVersion) {
        return ur_subrow_is_attr_null(d, k);
    }
    return d->pAttrs[k].nullVersion == d->sLoadVersion ? TRUE : FALSE;
}

Bool_t HeapEqualTupleAttr(Handle_t hScan, Count16_t a, Caddr_t attr)
{
    HeapScanHandleP_t h = H(hScan);
    Caddr_t v = HeapGetTupleAttr(hScan, a);
    // Null equals nothing, not even another null. This test also stops an attribute number past
    // the end before aAttrDesc is indexed with it.
    if (v == nullptr || attr == nullptr) {
        return FALSE;
    }
    return ur_subrow_equal_attr(h->aAttrDesc[a].dwAttrType, (const Uint8_t *)attr, (const Uint8_t *)v);
}

Id64_t HeapGetTupleId(Handle_t hScan)
{
    return H(hScan)->lwCurRowId.QuadPart;
}

TupVer_t HeapGetTupVer(Handle_t hScan)
{
    HeapScanHandleP_t h = H(hScan);
    if (rid_none(h->lwCurRowId)) {
        return (TupVer_t)HEAP_ROWID_NONE;
    }
    // For a moved row the version is that of the page holding its image, so the link page takes
    // precedence over the row's own.
    if (h->ppCurLinkPage != nullptr) {
        return h->ppCurLinkPage->lwPageSequence;
    }
    if (h->ppCurLatchedPage != nullptr) {
        return h->ppCurLatchedPage->lwPageSequence;
    }
    // Nothing is latched, for example after a deactivation. The page is latched just for this call
    // and the scan's own latch fields stay untouched.
    BufCRDesc_t cr = h->crDesc;
    RowIdPart_t rc = h->lwCurRowId;
    designate(h, &cr, &rc);
    PageP_t pg = cr_latch(rc, &cr);
    if (pg == nullptr) {
        return (TupVer_t)HEAP_ROWID_NONE;
    }
    Size16_t w = 0;
    Mode8_t st = PHB_STAT_NONE;
    Caddr_t s = PHBlockSelectItem(pg, rc.wItemId, &w, &st);
    TupVer_t v = (TupVer_t)HEAP_ROWID_NONE;
    if (st == PHB_STAT_ROW) {
        v = pg->lwPageSequence;
    } else if (st == PHB_STAT_LINK && w == 8) {
        RowIdPart_t m = rid(kv_get_le64(s));
        // The first page is released before the moved row's page is latched, so this path holds
        // one latch at a time.
        unlatch(pg);
        designate(h, &cr, &m);
        pg = cr_latch(m, &cr);
        if (pg != nullptr) {
            v = pg->lwPageSequence;
        }
    }
    unlatch(pg);
    return v;
}

SnapshotDescP_t HeapGetSnapshot(Handle_t hScan)
{
    // This is the scan's own copy, not the caller's. The pointer is valid until HeapEndScan frees
    // the handle.
    return &H(hScan)->ssSnapshot;
}

void HeapSetSnapshotScn(Handle_t hScan, Scn_t scn)
{
    // Pages already latched keep the version they were built for, and the segment scan keeps the
    // number it was opened with. Later consistent reads use the new one.
    H(hScan)->ssSnapshot.snapScn = scn;
}

ScanStatus_t HeapGetScanStatus(Handle_t hScan)
{
    return H(hScan)->ssStat;
}

Count32_t HeapGetSeqScanPages(Handle_t hScan)
{
    return H(hScan)->sisScanIOStat.dwSeqPages;
}

Count32_t HeapGetRandScanPages(Handle_t hScan)
{
    return H(hScan)->sisScanIOStat.dwRandPages;
}
