// Row locking, update and delete through a scan positioned on the row.
#include <vector>

#include "src/access/table/heap_internal.h"
#include "src/storage/txn/txn.h"

using namespace heapi;

namespace {

// Waits on a transaction the page names that has already ended and is
// still named afterwards (a transaction of a crashed run whose undo has
// not been applied) would repeat for ever: a claim gives up after this
// many waits in a row.
constexpr int kMaxWaits = 1000;

HeapScanHandleP_t H(Handle_t h)
{
    return (HeapScanHandleP_t)h;
}

SegInfoP_t seg(HeapScanHandleP_t h)
{
    return h->pSegInfo;
}

SegIdPart_t seg_part(SegId_t s)
{
    SegIdPart_t p;
    p.QuadPart = s;
    return p;
}

// Replaces a whole item of wOld bytes by wNew new bytes.
Bool_t replace_item(HeapScanHandleP_t h, PageP_t pg, Id16_t wItem, Size16_t wOld, Caddr_t sNew, Size16_t wNew,
                    Mode8_t byType)
{
    // The single part starts at offset 0 and spans wOld bytes, so wOld has to be the item's whole
    // current length. Turning an 8-byte link into a chain head, for instance, passes wOld 8 and
    // the head's length as wNew.
    URUpdatePart_t part = {sNew, 0, wOld, wNew, TRUE};
    URUpdateArea_t area = {&part, 1};
    return update_item(h, pg, wItem, &area, byType);
}

// Decodes every attribute of d into a full value array (NULL for null).
Caddr_t *all_values(HeapScanHandleP_t h, URSubrowScanDescP_t d)
{
    if (!ur_subrow_load_all_attrs(d)) {
        return nullptr;
    }
    // The two spare entries leave room for change_values to insert a column into this same array;
    // heap_split_without_head hands it over directly.
    Caddr_t *as = (Caddr_t *)ur_shb_alloc(h->hSHB, sizeof(Caddr_t) * ((Size_t)d->wAttrNum + 2));
    if (as == nullptr) {
        return nullptr;
    }
    for (Count16_t i = 0; i < d->wAttrNum; i++) {
        // The entries are the pointers held in the descriptor's attribute table; the values behind
        // them are not copied here.
        as[i] = ur_subrow_attr_is_null_loaded(d, i) ? nullptr : d->pAttrs[i].sAttrVal;
    }
    return as;
}

// Places pieces [1, count) of a plan (or all of them from iFirst), last
// first; answers the row id of the lowest placed piece, the next row id of
// the last one being lwLastNext.
Uint64_t place_pieces(HeapScanHandleP_t h, ChainSplitInfoP_t plan, Count16_t iFirst, AttrDesc_t *aDesc,
                      Caddr_t *as, Uint64_t lwLastNext, Uint64_t *pFirstPlaced)
{
    // Pieces go in from the back because each one stores the row id of its successor, which exists
    // only once that successor has been inserted. With three pieces and iFirst 1, piece 2 is
    // placed with lwLastNext as its next, then piece 1 with piece 2's id. The return value is
    // piece 1's id, and *pFirstPlaced is piece 2's id, the end of the run.
    Uint64_t lwNext = lwLastNext;
    *pFirstPlaced = HEAP_ROWID_NONE;
    // The test decrements i before the body runs, so a count of 3 with iFirst 1 visits 2 and then
    // 1. When there is nothing to place, lwLastNext is returned unchanged.
    for (Count16_t i = plan->dwPieceCount; i-- > iFirst;) {
        const Off16_t s = plan->awPieceStartAttrId[i];
        const Count16_t c = plan->awPieceAttrCount[i];
        // A piece covers c consecutive attributes from s, so its descriptors and its values are
        // slices of the two full arrays that start at the same index.
        URSubrowScanDescP_t d = ur_subrow_init(h->hSHB, aDesc + s, c, HEAP_MAX_IMAGE);
        if (d == nullptr) {
            return HEAP_ROWID_NONE;
        }
        Size16_t wImage = 0;
        Caddr_t sImage = ur_subrow_form(d, as + s, &wImage);
        Size16_t wItem = 0;
        Caddr_t sItem =
            sImage == nullptr ? nullptr : make_chain_item(h->hSHB, lwNext, c, sImage, wImage, &wItem);
        if (sItem == nullptr) {
            return HEAP_ROWID_NONE;
        }
        const Uint64_t r =
            heap_insert_tuple_direct(h->aXid, h->segId, seg(h), sItem, wItem, PHB_INS_CHAIN_PIECE).QuadPart;
        if (r == HEAP_ROWID_NONE) {
            return HEAP_ROWID_NONE;
        }
        // Set once, by the first insert of the loop, and so names the piece nearest the end of the
        // chain. The split functions store it as the loaded piece's row id, because that item
        // holds the link to whatever follows.
        if (*pFirstPlaced == HEAP_ROWID_NONE) {
            *pFirstPlaced = r;
        }
        lwNext = r;
    }
    return lwNext;
}

// Sets the named attributes (numbers relative to the array) in a full
// value array.
void apply_values(Caddr_t *asAll, Count16_t n, const Off16_t *aw, Caddr_t *as)
{
    for (Count16_t k = 0; k < n; k++) {
        asAll[aw[k]] = as[k];
    }
}

// The change a split carries, on a full value array of *pwCount
// attributes described by *paDesc: the named values set or, in
// column-change mode (pdwNewAttrType given), one attribute added after
// aw[0] (the ones behind it move up) or altered to the new type. The
// array has room for one more entry; the descriptors of a column change
// are copied into the scan heap buffer.
bool change_values(HeapScanHandleP_t h, Caddr_t *asAll, AttrDesc_t **paDesc, Count16_t *pwCount, Count16_t n,
                   const Off16_t *aw, Caddr_t *as, const Id32_t *pdwNewAttrType, Bool_t bAdd)
{
    // A plain update leaves the descriptors and the count as they were; the two column modes below
    // replace *paDesc by a changed copy.
    if (pdwNewAttrType == nullptr) {
        apply_values(asAll, n, aw, as);
        return true;
    }
    const Count16_t c = *pwCount;
    // An added column may name a position at or past the end, which means appending. An altered
    // one has to exist already, so aw[0] must be below c.
    if (n != 1 || (!bAdd && aw[0] >= c)) {
        acc_report_corrupt("column change names an attribute outside the row");
        return false;
    }
    // The incoming descriptors can be a slice of the scan's own aAttrDesc, so the change is made
    // on a copy with one more entry and the scan's shape stays as it is.
    AttrDesc_t *aNew = (AttrDesc_t *)ur_shb_alloc(h->hSHB, sizeof(AttrDesc_t) * ((Size_t)c + 1));
    if (aNew == nullptr) {
        return false;
    }
    memcpy((void *)aNew, (const void *)*paDesc, sizeof(AttrDesc_t) * c);
    if (bAdd) {
        // Like the row codec: after aw[0], or at the end past the last.
        const Count16_t p = (Size_t)aw[0] + 1 >= c ? c : (Count16_t)(aw[0] + 1);
        // Shifting runs from the end downwards so that no entry is overwritten before it has
        // moved. With c 4 and aw[0] 1, p is 2: entry 3 goes to 4, entry 2 goes to 3, and the new
        // column takes slot 2. With aw[0] 3, p is 4 and nothing moves.
        for (Count16_t i = c; i > p; i--) {
            asAll[i] = asAll[i - 1];
            aNew[i] = aNew[i - 1];
        }
        asAll[p] = as[0];
        // The slot still holds the bytes of the column that moved up, or unset memory at the end,
        // so it is cleared before the type is filled in.
        memset((void *)&aNew[p], 0, sizeof(AttrDesc_t));
        aNew[p].dwAttrType = *pdwNewAttrType;
        *pwCount = (Count16_t)(c + 1);
    } else {
        asAll[aw[0]] = as[0];
        // An altered column keeps the other descriptor fields it had; just the type changes.
        aNew[aw[0]].dwAttrType = *pdwNewAttrType;
    }
    *paDesc = aNew;
    return true;
}

} // namespace

namespace heapi {

// Brings the scan's snapshot up to the transaction's present pXid and snapUla, so that pages read
// through it afterwards show the changes this transaction has just made. Without a transaction id,
// a CR snapshot or a valid pXid the snapshot stays as it is.
void scan_see_own_changes(HeapScanHandleP_t h)
{
    if (h->aXid.dwQuadPart == INVALID_ACXID || h->crDesc.pssDesc == nullptr) {
        return;
    }
    SnapshotDescP_t pss = acc_snapshot_desc(h->aXid);
    if (pss != nullptr && pss->pXid.QuadPart != INVALID_PHYXID) {
        h->ssSnapshot.pXid = pss->pXid;
        h->ssSnapshot.snapUla = pss->snapUla;
    }
}

// Drops both page latches kept by the scan. The public entry points call it before touching the
// row, because claim_item latches the row's page itself, and that can be the very page the scan is
// holding.
void scan_leave(HeapScanHandleP_t h)
{
    unlatch_clear(&h->ppCurLinkPage);
    unlatch_clear(&h->ppCurLatchedPage);
}

// Counterpart of scan_leave: latches the current row's page for the scan again once a change has
// ended, whether or not it succeeded. It does nothing for a bTupScan scan, without a current row,
// or when the scan already holds a page.
void scan_return(HeapScanHandleP_t h)
{
    if (h->bTupScan || rid_none(h->lwCurRowId) || h->ppCurLatchedPage != nullptr) {
        return;
    }
    // The page comes back in the version that holds the change just made.
    scan_see_own_changes(h);
    // The call gets the address of a local copy, so anything it writes into the descriptor's own
    // fields does not reach h->crDesc.
    BufCRDesc_t cr = h->crDesc;
    h->ppCurLatchedPage = BlockCRLatch(h->lwCurRowId.wFileId, h->lwCurRowId.dwPageId, &cr);
}

// Converts a list of changes whose offsets count from the start of the row image into one whose
// offsets count from the start of the item, by adding the prefix length. With bCount set, a first
// part also rewrites the two-byte attribute count in the prefix: at offset 0 for a row item, at
// offset 8 for a chain item, behind its next row id.
Bool_t item_area(URScanHandleP_t hSHB, const URUpdateArea_t *pImage, Size16_t wPrefix, Off16_t wCountOff,
                 bool bCount, Count16_t wNewCount, URUpdateAreaP_t pOut)
{
    const Count16_t n = (Count16_t)(pImage->wPartToUpdate + (bCount ? 1 : 0));
    // One entry more than needed keeps the request above zero bytes when there is no part at all.
    URUpdatePartP_t parts = (URUpdatePartP_t)ur_shb_alloc(hSHB, sizeof(URUpdatePart_t) * ((Size_t)n + 1));
    // The part keeps a pointer to these two bytes and is used after this function returns, so they
    // come from the scan heap buffer and not from the stack.
    Caddr_t sCount = bCount ? ur_shb_alloc(hSHB, 2) : nullptr;
    if (parts == nullptr || (bCount && sCount == nullptr)) {
        return FALSE;
    }
    Count16_t k = 0;
    if (bCount) {
        kv_put_le16(sCount, wNewCount);
        parts[k++] = {sCount, wCountOff, 2, 2, TRUE};
    }
    for (Count16_t i = 0; i < pImage->wPartToUpdate; i++) {
        // The parts are copied before they are shifted because callers still need pImage with its
        // image-relative offsets: when the item cannot grow, they pass it to ur_subrow_reform.
        parts[k] = pImage->pURUpdatePart[i];
        parts[k].wValOff = (Off16_t)(parts[k].wValOff + wPrefix);
        k++;
    }
    pOut->pURUpdatePart = parts;
    pOut->wPartToUpdate = k;
    return TRUE;
}

// Spreads a record that is too long over a chain whose head stays at the current row id, so the
// row keeps its identity. pPiece is NULL for a plain or moved row, otherwise the loaded first
// piece of an existing chain. The order is: read and change the values, rewrite the head in place,
// insert the further pieces, point the head at them, and last delete a former moved row.
Bool_t heap_split_with_head(HeapScanHandleP_t h, ChainPieceP_t pPiece, Count16_t wAttrCount,
                            AttrDesc_t *aDesc, Count16_t n, const Off16_t *aw, Caddr_t *as,
                            Id32_t *pdwNewAttrType, Bool_t bAddNewCol)
{
    const RowIdPart_t R = h->lwCurRowId;
    PageP_t pg = claim_item(h, R, CLAIM_PLAIN);
    if (pg == nullptr) {
        return FALSE;
    }
    Size16_t w = 0;
    Mode8_t st = PHB_STAT_NONE;
    Caddr_t s = select_item(pg, R.wItemId, &w, &st);
    // An existing chain has to show a chain head here; without pPiece the item must be a whole row
    // or a link to a moved one.
    const bool bOk =
        pPiece != nullptr ? st == PHB_STAT_CHAIN_HEAD : (st == PHB_STAT_ROW || st == PHB_STAT_LINK);
    if (!bOk) {
        unlatch(pg);
        ELOGSetLastError_(HEAP_ERR_NOT_A_ROW);
        return FALSE;
    }
    // Row id of the moved row, left at none unless R turns out to be a link. Later steps test it
    // to learn whether R has to be claimed again and whether an old copy must be deleted.
    RowIdPart_t M = rid(HEAP_ROWID_NONE);
    PageP_t src = pg;
    if (st == PHB_STAT_LINK) {
        M = rid(kv_get_le64(s));
        // R's page is let go before M is claimed, so this function holds one page latch at a time;
        // R is claimed anew once the values have been read.
        unlatch(pg);
        pg = nullptr;
        src = claim_item(h, M, CLAIM_PLAIN);
        if (src == nullptr) {
            return FALSE;
        }
        s = select_item(src, M.wItemId, &w, &st);
        if (st != PHB_STAT_MOVED) {
            unlatch(src);
            ELOGSetLastError_(HEAP_ERR_NOT_A_ROW);
            return FALSE;
        }
    }
    URSubrowScanDescP_t d = pPiece != nullptr ? pPiece->hSubrow : row_desc(h);
    const Size16_t wPrefix = pPiece != nullptr ? HEAP_CHAIN_PREFIX : HEAP_ROW_PREFIX;
    // The part of an old chain behind this piece is kept, and the last new piece will point to it.
    // This relies on the loaded lwNextRowId being current, which the functions that move pieces
    // see to.
    const Uint64_t lwKeepNext = pPiece != nullptr ? pPiece->lwNextRowId.QuadPart : HEAP_ROWID_NONE;
    if (w < wPrefix || !ur_subrow_attach(d, (const Uint8_t *)s + wPrefix, (Size16_t)(w - wPrefix))) {
        unlatch(src);
        return FALSE;
    }
    Caddr_t *asAll = all_values(h, d);
    if (asAll == nullptr) {
        unlatch(src);
        return FALSE;
    }
    // A row with fewer attributes than the shape reads the rest as null;
    // one more entry for a column added.
    Caddr_t *asFull = (Caddr_t *)ur_shb_alloc(h->hSHB, sizeof(Caddr_t) * ((Size_t)wAttrCount + 2));
    if (asFull == nullptr) {
        unlatch(src);
        return FALSE;
    }
    for (Count16_t i = 0; i < wAttrCount; i++) {
        asFull[i] = i < d->wAttrNum ? asAll[i] : nullptr;
    }
    if (!change_values(h, asFull, &aDesc, &wAttrCount, n, aw, as, pdwNewAttrType, bAddNewCol)) {
        unlatch(src);
        return FALSE;
    }
    // Length of the item at R that the head will replace: the whole row or old head, or 8 when R
    // holds just a link.
    Size16_t wOld = w;
    if (!rid_none(M)) {
        unlatch(src);
        pg = claim_item(h, R, CLAIM_PLAIN);
        if (pg == nullptr) {
            return FALSE;
        }
        wOld = 8;
    }
    // The head may use the page's free space plus the bytes of the item it replaces. With 100
    // bytes free and an old item of 300, the first piece gets a budget of 400; with a link in
    // place it gets 108.
    Size_t dwBudget = (Size_t)PHBlockGetAvailSpace(h->aXid, pg) + (wOld > 8 ? wOld : 8);
    if (dwBudget > HEAP_MAX_IMAGE) {
        dwBudget = HEAP_MAX_IMAGE;
    }
    // The first limit applies to the head, which must fit into R's page; the further pieces can go
    // to other pages and may be as large as HEAP_MAX_IMAGE.
    ChainSplitInfoP_t plan =
        heap_split_long_record(h->hSHB, wAttrCount, aDesc, asFull, (Size16_t)dwBudget, HEAP_MAX_IMAGE);
    if (plan == nullptr) {
        unlatch(pg);
        return FALSE;
    }
    // The head in place.
    Caddr_t sImage = nullptr;
    Size16_t wImage = 0;
    // The plan may leave no attribute for the head. The head then consists of its prefix alone,
    // with no image, and the loops over loaded pieces skip it because its wAttrCount is 0.
    const Count16_t c0 = plan->awPieceAttrCount[0];
    if (c0 > 0) {
        URSubrowScanDescP_t d0 = ur_subrow_init(h->hSHB, aDesc, c0, HEAP_MAX_IMAGE);
        sImage = d0 == nullptr ? nullptr : ur_subrow_form(d0, asFull, &wImage);
        if (sImage == nullptr) {
            unlatch(pg);
            return FALSE;
        }
    }
    Size16_t wHead = 0;
    // The second piece has no row id yet, so the head first points to the old continuation. That
    // is final when the plan has one piece; otherwise the link is rewritten below.
    Caddr_t sHead = make_chain_item(h->hSHB, lwKeepNext, c0, sImage, wImage, &wHead);
    if (sHead == nullptr || !replace_item(h, pg, R.wItemId, wOld, sHead, wHead, PHB_UPD_TO_CHAIN_HEAD)) {
        unlatch(pg);
        return FALSE;
    }
    // The latch is released before the inserts, which find a page of their own for each piece.
    unlatch(pg);
    Uint64_t rFirstPlaced = HEAP_ROWID_NONE;
    Uint64_t lwSecond = lwKeepNext;
    if (plan->dwPieceCount > 1) {
        lwSecond = place_pieces(h, plan, 1, aDesc, asFull, lwKeepNext, &rFirstPlaced);
        if (lwSecond == HEAP_ROWID_NONE) {
            return FALSE;
        }
        if (pPiece != nullptr) {
            // The loaded piece now stands for the last item of its run, since that item links to
            // the next loaded piece. If the next piece is moved later in the same update, its
            // pPrev->lwRowId then names the item whose link must change.
            pPiece->lwRowId = rid(rFirstPlaced);
        }
        if (!heap_update_chain_piece_rowid(h, R, rid(lwSecond))) {
            return FALSE;
        }
    }
    // The old moved row goes last, when its values are already stored in the chain and R no longer
    // links to it.
    if (!rid_none(M)) {
        PageP_t pm = nullptr;
        // Verdicts are handled much as in claim_item: the latch is dropped, the other transaction
        // awaited, and the page latched and judged again. Waits are made for nWaits 0 to 999; a
        // verdict still active after those 1000 waits is reported as a conflict.
        for (int nWaits = 0;; nWaits++) {
            pm = latch_x(M);
            if (pm == nullptr) {
                return FALSE;
            }
            Bool_t bClean = FALSE;
            AcXid_t aWait = acxid_none();
            Mode_t a = PHBlockGetItemVisibility(h->aXid, acc_snapshot_desc(h->aXid), pm, M.wItemId,
                                                seg(h)->byNeedLogging, &bClean, TRUE, &aWait);
            if (a == PHB_VIS_ACTIVE && nWaits < kMaxWaits) {
                unlatch(pm);
                if (!TMWaitOnTxnLevel(h->aXid, aWait, seg_part(h->segId), M)) {
                    return FALSE;
                }
                continue;
            }
            if (a == PHB_VIS_INVISIBLE || a == PHB_VIS_FAILED || a == PHB_VIS_ACTIVE) {
                if (a != PHB_VIS_FAILED) {
                    ELOGSetLastError_(ACC_ERR_CONCURRENT, "更新项不可见", (Int_t)M.wFileId, (Int_t)M.dwPageId,
                                      (Int64_t)h->segId);
                }
                unlatch(pm);
                return FALSE;
            }
            break;
        }
        const Bool_t b = delete_item(h, pm, M.wItemId);
        unlatch(pm);
        if (!b) {
            return FALSE;
        }
    }
    // A row that has just become a chain has no loaded pieces yet. Resetting the list and the
    // highest loaded column makes the next access load the chain from its head, and the new chain
    // was built with the full attribute count, so no column is missing.
    if (pPiece == nullptr) {
        h->bChain = TRUE;
        h->bMissingCol = FALSE;
        h->wPieceMaxColIdx = -1;
        h->pChainPieces = nullptr;
    }
    return TRUE;
}

// Splits a piece that is not the head. Just the link in its predecessor refers to such a piece, so
// it can be deleted and replaced by a run of new items, after which pPrev is pointed at the first
// of them. P must have a predecessor and an allocated subrow descriptor.
Bool_t heap_split_without_head(HeapScanHandleP_t h, ChainPieceP_t P, Count16_t wAttrCount, AttrDesc_t *aDesc,
                               Count16_t n, const Off16_t *aw, Caddr_t *as, Id32_t *pdwNewAttrType,
                               Bool_t bAddNewCol)
{
    PageP_t pg = claim_item(h, P->lwRowId, CLAIM_FULL);
    if (pg == nullptr) {
        return FALSE;
    }
    Size16_t w = 0;
    if (attach_chain_item(pg, P, false, false, &w) == nullptr) {
        unlatch(pg);
        return FALSE;
    }
    Caddr_t *asAll = all_values(h, P->hSubrow);
    if (asAll == nullptr ||
        !change_values(h, asAll, &aDesc, &wAttrCount, n, aw, as, pdwNewAttrType, bAddNewCol)) {
        unlatch(pg);
        return FALSE;
    }
    ChainSplitInfoP_t plan =
        heap_split_long_record(h->hSHB, wAttrCount, aDesc, asAll, HEAP_MAX_IMAGE, HEAP_MAX_IMAGE);
    // The plan is made before the delete, so a plan that fails leaves the old piece in place.
    if (plan == nullptr || !delete_item(h, pg, P->lwRowId.wItemId)) {
        unlatch(pg);
        return FALSE;
    }
    unlatch(pg);
    Uint64_t rFirstPlaced = HEAP_ROWID_NONE;
    // All pieces of the plan are inserted, from index 0, and the last one links to what followed
    // the old piece.
    Uint64_t rRun = place_pieces(h, plan, 0, aDesc, asAll, P->lwNextRowId.QuadPart, &rFirstPlaced);
    if (rRun == HEAP_ROWID_NONE) {
        return FALSE;
    }
    // For a run A, B placed between pPrev and the old successor, P takes B's row id, since B holds
    // the link onwards, while pPrev links to A (rRun).
    P->lwRowId = rid(rFirstPlaced);
    if (!heap_update_chain_piece_rowid(h, P->pPrev->lwRowId, rid(rRun))) {
        return FALSE;
    }
    P->pPrev->lwNextRowId = rid(rRun);
    return TRUE;
}

// aw counts from the piece's first attribute, so the matching descriptors start at wStartAttrId. A
// piece without predecessor is the head and must keep its row id; any other may be replaced
// entirely.
Bool_t heap_split_chain_piece(HeapScanHandleP_t h, ChainPieceP_t p, Count16_t n, const Off16_t *aw,
                              Caddr_t *as, Id32_t *pdwNewAttrType, Bool_t bAddNewCol)
{
    AttrDesc_t *aDesc = h->aAttrDesc + p->wStartAttrId;
    return p->pPrev == nullptr
               ? heap_split_with_head(h, p, p->wAttrCount, aDesc, n, aw, as, pdwNewAttrType, bAddNewCol)
               : heap_split_without_head(h, p, p->wAttrCount, aDesc, n, aw, as, pdwNewAttrType, bAddNewCol);
}

// Used before a column's type is altered: if the old value is a text whose last byte marks content
// kept elsewhere, that content is emptied. The number a counts within the descriptor d, wAbsAttr
// within the whole row. An attribute past the end of a short image has no old value and counts as
// done.
Bool_t heap_empty_old_text(HeapScanHandleP_t h, URSubrowScanDescP_t d, Count16_t a, Count16_t wAbsAttr)
{
    if (seg(h)->TOASTSID == SEG_ID_NONE || seg(h)->bQUTab ||
        h->aAttrDesc[wAbsAttr].dwAttrType != HEAP_TEXT_TYPE || a >= d->wAttrNum) {
        return TRUE;
    }
    if (!ur_subrow_load_attr(d, a)) {
        return FALSE;
    }
    const URAttrScanDesc_t *pa = &d->pAttrs[a];
    // An attribute is null in the image now attached when its nullVersion equals the descriptor's
    // sLoadVersion.
    if (pa->nullVersion == d->sLoadVersion || pa->sAttrVal == nullptr) {
        return TRUE;
    }
    const Uint32_t L = text_len((const Uint8_t *)pa->sAttrVal);
    // The last byte of a stored text is its marker. A text shorter than 5 bytes, or one ending in
    // anything but '1', needs no emptying.
    if (L >= 5 && pa->sAttrVal[L - 1] == '1') {
        return heap_empty_lob_text(h, pa->sAttrVal, L);
    }
    return TRUE;
}

// Changes attributes of one loaded piece, numbered from the piece's start. The change is tried in
// place first. An image too long for one item is split; one that merely does not fit the page
// makes the head split, while any other piece moves elsewhere and its predecessor is re-pointed.
// The piece's entry in the loaded list is adjusted to match.
Bool_t heap_update_chain_piece(HeapScanHandleP_t h, ChainPieceP_t p, Count16_t n, Off16_t *aw, Caddr_t *as,
                               Id32_t *pdwNewAttrType, Bool_t bAddNewCol)
{
    if (!heap_piece_alloc_subrow(h, p) || p->hSubrow == nullptr) {
        return FALSE;
    }
    PageP_t pg = claim_item(h, p->lwRowId, CLAIM_FULL);
    if (pg == nullptr) {
        return FALSE;
    }
    Size16_t w = 0;
    const Caddr_t s = attach_chain_item(pg, p, true, false, &w);
    if (s == nullptr) {
        unlatch(pg);
        return FALSE;
    }
    // The link is read from the page while it is latched, so that a moved copy can carry it on.
    const Uint64_t lwOldNext = kv_get_le64(s);
    const bool bColumn = pdwNewAttrType != nullptr;
    const bool bAdd = bColumn && bAddNewCol;
    URUpdateArea_t area = {nullptr, 0};
    Bool_t bArea = FALSE;
    if (!bColumn) {
        // This must come before the area is built, because it replaces entries of as by packed
        // texts and the area has to be made from those.
        if (!heap_deal_texts_before_update(h, p, n, aw, as)) {
            unlatch(pg);
            return FALSE;
        }
        bArea = ur_subrow_update(p->hSubrow, as, (const Count16_t *)aw, n, &area);
    } else if (n != 1) {
        acc_report_corrupt("column change of a chain piece names more than one attribute");
        unlatch(pg);
        return FALSE;
    } else if (bAdd) {
        bArea = ur_subrow_add_column(p->hSubrow, *pdwNewAttrType, aw[0], as[0], &area);
    } else {
        if (!heap_empty_old_text(h, p->hSubrow, aw[0], (Count16_t)(p->wStartAttrId + aw[0]))) {
            unlatch(pg);
            return FALSE;
        }
        bArea = ur_subrow_alter_column(p->hSubrow, *pdwNewAttrType, aw[0], as[0], &area);
    }
    if (!bArea) {
        unlatch(pg);
        // The latch is already gone because the split claims the item again. Texts in as are
        // packed by now, and the split functions store them as they are given.
        return ELOGGetLastError() == ACC_ERR_TOO_LONG
                   ? heap_split_chain_piece(h, p, n, aw, as, pdwNewAttrType, bAddNewCol)
                   : FALSE;
    }
    const Count16_t wNewCount = (Count16_t)(p->wAttrCount + (bAdd ? 1 : 0));
    URUpdateArea_t ia = {nullptr, 0};
    // The attribute count is rewritten only when a column was added; it sits at offset 8, behind
    // the 8-byte next row id.
    if (!item_area(h->hSHB, &area, HEAP_CHAIN_PREFIX, 8, bAdd, wNewCount, &ia)) {
        unlatch(pg);
        return FALSE;
    }
    if (update_item(h, pg, p->lwRowId.wItemId, &ia, PHB_UPD_KEEP)) {
        unlatch(pg);
        return TRUE;
    }
    // Lack of room in the page is the one failure that has a way out; after any other error the
    // update ends.
    if (ELOGGetLastError() != HEAP_ERR_NO_ROOM_TO_GROW) {
        unlatch(pg);
        return FALSE;
    }
    // The head cannot move, because its row id is that of the row, so it is split and the surplus
    // goes into new pieces.
    if (p->pPrev == nullptr) {
        unlatch(pg);
        return heap_split_chain_piece(h, p, n, aw, as, pdwNewAttrType, bAddNewCol);
    }
    // Move the piece and re-point its predecessor.
    Size16_t wImage = 0;
    // The complete new image is built from the area with image-relative offsets, not from ia,
    // whose offsets include the chain prefix.
    Caddr_t sImage = ur_subrow_reform(p->hSubrow, &area, &wImage);
    Size16_t wItem = 0;
    Caddr_t sItem =
        sImage == nullptr ? nullptr : make_chain_item(h->hSHB, lwOldNext, wNewCount, sImage, wImage, &wItem);
    // The new item is ready before the old one is deleted, so failing to build it leaves the piece
    // as it was.
    if (sItem == nullptr || !delete_item(h, pg, p->lwRowId.wItemId)) {
        unlatch(pg);
        return FALSE;
    }
    unlatch(pg);
    RowId_t r = heap_insert_tuple_direct(h->aXid, h->segId, seg(h), sItem, wItem, PHB_INS_CHAIN_PIECE);
    if (rid_none(r) || !heap_update_chain_piece_rowid(h, p->pPrev->lwRowId, r)) {
        return FALSE;
    }
    // Later pieces of the same update reach this one through pPrev, so the loaded list has to
    // follow the move.
    p->lwRowId = r;
    p->pPrev->lwNextRowId = r;
    return TRUE;
}

// Writes a prepared change to a row item, in place if the page has room. Otherwise the row is
// inserted elsewhere as a moved row and the item at R becomes an 8-byte link to it. The caller
// hands over t.tp latched, and it is released on each path.
Bool_t row_apply_area(HeapScanHandleP_t h, const RowTarget &t, URSubrowScanDescP_t d,
                      const URUpdateArea_t *pImage, Count16_t wOldCount, Count16_t wNewCount)
{
    const RowIdPart_t R = t.R;
    const RowIdPart_t T = t.T;
    PageP_t tp = t.tp;
    URUpdateArea_t ia = {nullptr, 0};
    // Equal counts mean the count field in the item's prefix is not touched.
    if (!item_area(h->hSHB, pImage, HEAP_ROW_PREFIX, 0, wOldCount != wNewCount, wNewCount, &ia)) {
        unlatch(tp);
        return FALSE;
    }
    if (update_item(h, tp, T.wItemId, &ia, PHB_UPD_KEEP)) {
        unlatch(tp);
        return TRUE;
    }
    if (ELOGGetLastError() != HEAP_ERR_NO_ROOM_TO_GROW) {
        unlatch(tp);
        return FALSE;
    }
    // The row no longer fits its page: move it behind a link.
    if (!mark_item(h, tp, T.wItemId)) {
        unlatch(tp);
        return FALSE;
    }
    // The row was marked just before, while still latched, so it stays locked by this transaction
    // while its new copy is being inserted.
    unlatch(tp);
    Size16_t wImage = 0;
    Caddr_t sImage = ur_subrow_reform(d, pImage, &wImage);
    Size16_t wItem = 0;
    Caddr_t sItem = sImage == nullptr ? nullptr : make_row_item(h->hSHB, wNewCount, sImage, wImage, &wItem);
    if (sItem == nullptr) {
        return FALSE;
    }
    RowId_t rNew = heap_insert_tuple_direct(h->aXid, h->segId, seg(h), sItem, wItem, PHB_INS_MOVED);
    if (rid_none(rNew)) {
        return FALSE;
    }
    // A plain latch is enough: R was marked earlier, either above as the row itself or in
    // claim_row_target as a link.
    PageP_t pg = latch_x(R);
    if (pg == nullptr) {
        return FALSE;
    }
    Size16_t w = 0;
    Mode8_t st = PHB_STAT_NONE;
    // The item is looked up again for its present length, which replace_item needs: the whole row
    // if it has never moved, 8 bytes if it is already a link.
    select_item(pg, R.wItemId, &w, &st);
    Uint8_t aLink[8];
    kv_put_le64(aLink, rNew.QuadPart);
    if ((st != PHB_STAT_ROW && st != PHB_STAT_LINK) ||
        !replace_item(h, pg, R.wItemId, w, (Caddr_t)aLink, 8, PHB_UPD_TO_LINK)) {
        unlatch(pg);
        return FALSE;
    }
    unlatch(pg);
    h->lwRowLink = rNew;
    // When the row had moved before, R now links straight to the newest copy, and the copy at T is
    // deleted after that. A row is therefore never more than one link away from R.
    if (T.QuadPart != R.QuadPart) {
        // The former moved row goes.
        PageP_t pm = latch_x(T);
        if (pm == nullptr) {
            return FALSE;
        }
        const Bool_t b = delete_item(h, pm, T.wItemId);
        unlatch(pm);
        return b;
    }
    return TRUE;
}

// Follows a failed attempt to build a row's new image. If that failed because the image is too
// long and splitting is allowed, the row is marked, released and turned into a chain; any other
// failure returns FALSE. The page in t.tp is released either way.
Bool_t row_split_too_long(HeapScanHandleP_t h, const RowTarget &t, bool bMaySplit, Count16_t wAttrCount,
                          Count16_t n, const Off16_t *aw, Caddr_t *as, Id32_t *pdwNewAttrType,
                          Bool_t bAddNewCol)
{
    if (ELOGGetLastError() != ACC_ERR_TOO_LONG || !bMaySplit || !mark_item(h, t.tp, t.T.wItemId)) {
        unlatch(t.tp);
        return FALSE;
    }
    unlatch(t.tp);
    return heap_split_with_head(h, nullptr, wAttrCount, h->aAttrDesc, n, aw, as, pdwNewAttrType, bAddNewCol);
}

// Finds the item that holds the row's data. For a row that is pg itself; for a link it is the
// moved row, whose page comes back latched in place of pg, with *ps, *pw and *pT describing the
// item there. On failure NULL is returned and neither page stays latched.
PageP_t claim_row_target(HeapScanHandleP_t h, RowIdPart_t R, PageP_t pg, Mode8_t st, Caddr_t *ps,
                         Size16_t *pw, RowIdPart_t *pT)
{
    *pT = R;
    if (st != PHB_STAT_LINK) {
        return pg;
    }
    // A link is exactly one 8-byte row id. It is marked before its page is released so that the
    // row stays locked while the moved copy is being claimed.
    if (*pw != 8 || !mark_item(h, pg, R.wItemId)) {
        unlatch(pg);
        return nullptr;
    }
    const RowIdPart_t M = rid(kv_get_le64(*ps));
    unlatch(pg);
    // R is already claimed and marked, and the moved row is reached through it, so an active
    // verdict on the moved row is not waited for.
    PageP_t tp = claim_item(h, M, CLAIM_FOLLOWING);
    if (tp == nullptr) {
        return nullptr;
    }
    Mode8_t st2 = PHB_STAT_NONE;
    *ps = select_item(tp, M.wItemId, pw, &st2);
    if (st2 != PHB_STAT_MOVED) {
        ELOGSetLastError_(HEAP_ERR_NOT_A_ROW);
        unlatch(tp);
        return nullptr;
    }
    *pT = M;
    return tp;
}

// Claims the scan's current row and checks its kind: a row or a link is accepted, a chain head
// only with bChainOk. The page is returned latched, or NULL with nothing latched here.
PageP_t claim_current_row(HeapScanHandleP_t h, bool bChainOk, Caddr_t *ps, Size16_t *pw, Mode8_t *pst)
{
    const RowIdPart_t R = h->lwCurRowId;
    PageP_t pg = claim_item(h, R, CLAIM_FULL);
    if (pg == nullptr) {
        return nullptr;
    }
    *ps = select_item(pg, R.wItemId, pw, pst);
    if (*pst != PHB_STAT_ROW && *pst != PHB_STAT_LINK && (!bChainOk || *pst != PHB_STAT_CHAIN_HEAD)) {
        ELOGSetLastError_(HEAP_ERR_NOT_A_ROW);
        unlatch(pg);
        return nullptr;
    }
    return pg;
}

// Loads the chain afresh under a snapshot that includes this transaction's changes, since the
// pieces loaded earlier may have moved. The latches left by the load are dropped because the
// pieces are claimed one by one afterwards.
Bool_t reload_chain(HeapScanHandleP_t h)
{
    h->pChainPieces = nullptr;
    h->wPieceMaxColIdx = -1;
    scan_see_own_changes(h);
    const Bool_t b = heap_load_chain(h);
    scan_leave(h);
    return b;
}

// Prepares the current row for a change. CT_ITEM leaves pt->tp latched for the caller to release;
// CT_CHAIN means the chain is loaded and no page is latched; CT_FAILED also leaves nothing
// latched.
ChangeTarget claim_change_target(HeapScanHandleP_t h, RowTarget *pt)
{
    const RowIdPart_t R = h->lwCurRowId;
    *pt = RowTarget{R, R, nullptr, nullptr, 0};
    // Missing columns are added before the claim, so the item status read below already reflects
    // the completed row.
    if (h->bMissingCol && !heap_add_missing_cols(h)) {
        return CT_FAILED;
    }
    Mode8_t st = PHB_STAT_NONE;
    PageP_t pg = claim_current_row(h, true, &pt->s, &pt->w, &st);
    if (pg == nullptr) {
        return CT_FAILED;
    }
    if (st == PHB_STAT_CHAIN_HEAD) {
        // Marking the head locks the row; the latch can then go while the chain is being loaded.
        const Bool_t b = mark_item(h, pg, R.wItemId);
        unlatch(pg);
        return b && reload_chain(h) ? CT_CHAIN : CT_FAILED;
    }
    pt->tp = claim_row_target(h, R, pg, st, &pt->s, &pt->w, &pt->T);
    return pt->tp != nullptr ? CT_ITEM : CT_FAILED;
}

// Attaches a piece's descriptor to its item in a page the caller has latched, and returns the
// item's start: 8 bytes of next row id, the attribute count at offset 8, and the image behind
// HEAP_CHAIN_PREFIX. A head is accepted only with bHeadOk, and bSameCount also demands the count
// the loaded piece expects.
Caddr_t attach_chain_item(PageP_t pg, ChainPieceP_t p, bool bHeadOk, bool bSameCount, Size16_t *pw)
{
    Mode8_t st = PHB_STAT_NONE;
    const Caddr_t s = select_item(pg, p->lwRowId.wItemId, pw, &st);
    const Size16_t w = *pw;
    const bool bKind = st == PHB_STAT_CHAIN_PIECE || (bHeadOk && st == PHB_STAT_CHAIN_HEAD);
    // The tests run left to right, so the length is known to cover the prefix before the count is
    // read and before the prefix is subtracted from w.
    if (!bKind || w < HEAP_CHAIN_PREFIX || (bSameCount && kv_get_le16(s + 8) != p->wAttrCount) ||
        !ur_subrow_attach(p->hSubrow, (const Uint8_t *)s + HEAP_CHAIN_PREFIX,
                          (Size16_t)(w - HEAP_CHAIN_PREFIX))) {
        return nullptr;
    }
    return s;
}

Bool_t attach_row_image(URSubrowScanDescP_t d, const Caddr_t s, Size16_t w, Count16_t *pwCount)
{
    *pwCount = w >= HEAP_ROW_PREFIX ? kv_get_le16(s) : 0;
    // The row must hold exactly as many attributes as the descriptor; an item shorter than the
    // prefix is refused before its length is used in a subtraction.
    if (w < HEAP_ROW_PREFIX || *pwCount != d->wAttrNum) {
        ELOGSetLastError_(HEAP_ERR_NOT_A_ROW);
        return FALSE;
    }
    return ur_subrow_attach(d, (const Uint8_t *)s + HEAP_ROW_PREFIX, (Size16_t)(w - HEAP_ROW_PREFIX));
}

// Latches the page of r exclusively once this transaction may change the item, and returns it; on
// NULL no latch is held. CLAIM_FULL waits for an active transaction and also runs the
// PHBlockCheckForAvailIts check. CLAIM_PLAIN skips that check, and CLAIM_FOLLOWING keeps it but
// accepts an active verdict without waiting.
PageP_t claim_item(HeapScanHandleP_t h, RowIdPart_t r, ClaimKind k)
{
    // Both kinds of wait below share this counter, so together they cannot exceed kMaxWaits.
    for (int nWaits = 0;; nWaits++) {
        PageP_t pg = latch_x(r);
        if (pg == nullptr) {
            return nullptr;
        }
        Mode8_t st = PHB_STAT_NONE;
        (void)PHBlockSelectItem(pg, r.wItemId, nullptr, &st);
        if (st == PHB_STAT_NO_ITEM || st == PHB_STAT_NONE) {
            unlatch(pg);
            return nullptr;
        }
        Bool_t bClean = FALSE;
        AcXid_t aWait = acxid_none();
        SnapshotDescP_t pss = acc_snapshot_desc(h->aXid);
        const Mode_t a = PHBlockGetItemVisibility(h->aXid, pss, pg, r.wItemId, seg(h)->byNeedLogging, &bClean,
                                                  TRUE, &aWait);
        if (a == PHB_VIS_INVISIBLE) {
            ELOGSetLastError_(ACC_ERR_CONCURRENT, "更新项不可见", (Int_t)r.wFileId, (Int_t)r.dwPageId,
                              (Int64_t)pg->sipSeg.QuadPart);
            unlatch(pg);
            return nullptr;
        }
        if (a == PHB_VIS_ACTIVE && k != CLAIM_FOLLOWING) {
            // The latch is dropped before the wait, so the page is not blocked for as long as the
            // other transaction runs.
            unlatch(pg);
            if (nWaits >= kMaxWaits) {
                ELOGSetLastError_(ACC_ERR_CONCURRENT, "更新项不可见", (Int_t)r.wFileId, (Int_t)r.dwPageId,
                                  (Int64_t)h->segId);
                return nullptr;
            }
            if (!TMWaitOnTxnLevel(h->aXid, aWait, seg_part(h->segId), r)) {
                return nullptr;
            }
            // The item may have changed during the wait, so the page is latched and judged again
            // from the start.
            continue;
        }
        if (a != PHB_VIS_VISIBLE && a != PHB_VIS_ACTIVE) {
            unlatch(pg);
            return nullptr;
        }
        // From isolation level 2 on, the check below is left out for the other claim kinds as
        // well.
        if (k == CLAIM_PLAIN || TMGetIsoLevel(h->aXid) >= 2) {
            return pg;
        }
        AcXid_t aWait2 = acxid_none();
        if (PHBlockCheckForAvailIts(h->aXid, pss != nullptr ? pss->snapScn : snap_scn(h->aXid), pg, &bClean,
                                    seg(h)->byNeedLogging, &aWait2)) {
            return pg;
        }
        unlatch(pg);
        // Without a transaction to wait for, trying again would give the same answer, so the claim
        // ends.
        if (aWait2.dwQuadPart == INVALID_ACXID || nWaits >= kMaxWaits) {
            return nullptr;
        }
        if (!TMWaitOnTxnLevel(h->aXid, aWait2, seg_part(h->segId), r)) {
            return nullptr;
        }
        // The error left by the failed check is cleared before the retry, because callers choose
        // between splitting, moving and failing by the last error.
        ELOGClearLastError();
    }
}

// Prepares the text columns among the named ones: content kept outside the row for the old value
// is emptied, and the new value is packed. Packed values replace entries of as, so the caller must
// pass an array it can let change. The descriptor must already be attached to the current image,
// and the numbers in aw count from the piece's start.
Bool_t heap_deal_texts_before_update(HeapScanHandleP_t h, ChainPieceP_t pPiece, Count16_t n,
                                     const Off16_t *aw, Caddr_t *as)
{
    URSubrowScanDescP_t d = pPiece != nullptr ? pPiece->hSubrow : row_desc(h);
    const Off16_t wBase = pPiece != nullptr ? pPiece->wStartAttrId : 0;
    for (Count16_t k = 0; k < n; k++) {
        const Count16_t a = aw[k];
        if (h->aAttrDesc[wBase + a].dwAttrType != HEAP_TEXT_TYPE) {
            continue;
        }
        // A row stored with fewer attributes has no old value for the later ones.
        if (seg(h)->TOASTSID != SEG_ID_NONE && a < d->wAttrNum) {
            if (!ur_subrow_load_attr(d, a)) {
                return FALSE;
            }
            const URAttrScanDesc_t *pa = &d->pAttrs[a];
            if (pa->nullVersion != d->sLoadVersion && pa->sAttrVal != nullptr) {
                const Uint32_t L = text_len((const Uint8_t *)pa->sAttrVal);
                if (L >= 5 && pa->sAttrVal[L - 1] == '1' && !heap_empty_lob_text(h, pa->sAttrVal, L)) {
                    return FALSE;
                }
            }
        }
        // A new value of NULL stays NULL; others are packed even when the segment has no TOASTSID.
        if (as[k] != nullptr) {
            Caddr_t s = heap_pack_text(h->aXid, seg(h), as[k], h->hSHB);
            if (s == nullptr) {
                return FALSE;
            }
            as[k] = s;
        }
    }
    return TRUE;
}

// Runs the update preparation with every text attribute of the attached image named and each new
// value NULL, so the old contents are emptied and nothing is packed.
Bool_t heap_deal_texts_before_delete(HeapScanHandleP_t h, ChainPieceP_t pPiece)
{
    if (seg(h)->TOASTSID == SEG_ID_NONE || seg(h)->bQUTab) {
        return TRUE;
    }
    URSubrowScanDescP_t d = pPiece != nullptr ? pPiece->hSubrow : row_desc(h);
    const Off16_t wBase = pPiece != nullptr ? pPiece->wStartAttrId : 0;
    std::vector<Off16_t> v;
    for (Count16_t a = 0; a < d->wAttrNum; a++) {
        if (h->aAttrDesc[wBase + a].dwAttrType == HEAP_TEXT_TYPE) {
            v.push_back(a);
        }
    }
    // Only the check of the old values: no new value is given.
    Caddr_t *asNone = (Caddr_t *)ur_shb_alloc(h->hSHB, sizeof(Caddr_t) * (v.size() + 1));
    // The extra entry keeps the request above zero bytes for a row without text columns; the call
    // below then has n 0 and reads neither array.
    if (asNone == nullptr) {
        return FALSE;
    }
    for (Size_t i = 0; i < v.size(); i++) {
        asNone[i] = nullptr;
    }
    return heap_deal_texts_before_update(h, pPiece, (Count16_t)v.size(), v.data(), asNone);
}

// Empties the outside texts of a whole chain, piece by piece, before any piece is deleted.
// delete_tuple has marked the head by then, so the pieces are just latched and not claimed.
Bool_t heap_deal_texts_before_delete_chain(HeapScanHandleP_t h)
{
    if (seg(h)->TOASTSID == SEG_ID_NONE) {
        return TRUE;
    }
    if (!heap_load_chain(h)) {
        return FALSE;
    }
    for (ChainPieceP_t p = h->pChainPieces; p != nullptr; p = p->pNext) {
        // A head without attributes has no image and so no texts.
        if (p->wAttrCount == 0) {
            continue;
        }
        if (!heap_piece_alloc_subrow(h, p)) {
            return FALSE;
        }
        PageP_t pg = latch_x(p->lwRowId);
        if (pg == nullptr) {
            return FALSE;
        }
        Size16_t w = 0;
        const Bool_t b =
            attach_chain_item(pg, p, true, false, &w) != nullptr && heap_deal_texts_before_delete(h, p);
        unlatch(pg);
        if (!b) {
            return FALSE;
        }
    }
    return TRUE;
}

} // namespace heapi

// Locks the current row for a later change without altering its values. For a link or a chain only
// the item at the row's own id is marked, as the other functions also start from there.
Bool_t HeapMarkUpdateTuple(Handle_t hScan)
{
    HeapScanHandleP_t h = H(hScan);
    scan_leave(h);
    PageP_t pg = claim_item(h, h->lwCurRowId, CLAIM_FULL);
    Bool_t b = FALSE;
    if (pg != nullptr) {
        Mode8_t st = PHB_STAT_NONE;
        (void)PHBlockSelectItem(pg, h->lwCurRowId.wItemId, nullptr, &st);
        b = (st == PHB_STAT_ROW || st == PHB_STAT_LINK || st == PHB_STAT_CHAIN_HEAD) &&
            mark_item(h, pg, h->lwCurRowId.wItemId);
        unlatch(pg);
    }
    scan_return(h);
    return b;
}

namespace {

Bool_t update_tuple(HeapScanHandleP_t h, Count16_t n, Off16_t *aw, Caddr_t *asIn, Bool_t bQuickUpdate)
{
    // The values in a copy: text packing replaces entries of the copy.
    Caddr_t *as = (Caddr_t *)ur_shb_alloc(h->hSHB, sizeof(Caddr_t) * ((Size_t)n + 1));
    if (as == nullptr) {
        return FALSE;
    }
    // Entries are copied one by one; the values they point to stay the caller's.
    for (Count16_t k = 0; k < n; k++) {
        as[k] = asIn[k];
    }
    RowTarget t;
    const ChangeTarget ct = claim_change_target(h, &t);
    // A chain is changed piece by piece and needs nothing more from here; in the failed case no
    // page is left latched.
    if (ct != CT_ITEM) {
        return ct == CT_CHAIN ? heap_update_chain(h, n, aw, as, nullptr, FALSE) : FALSE;
    }
    PageP_t tp = t.tp;
    if (t.w < HEAP_ROW_PREFIX || !ur_subrow_attach(h->hSubrow, (const Uint8_t *)t.s + HEAP_ROW_PREFIX,
                                                   (Size16_t)(t.w - HEAP_ROW_PREFIX))) {
        unlatch(tp);
        return FALSE;
    }
    URUpdateArea_t area = {nullptr, 0};
    const Count16_t *awc = (const Count16_t *)aw;
    if (!seg(h)->bQUTab) {
        // Old texts are emptied and new ones packed before the area is built, so that
        // ur_subrow_update sees the packed values.
        if (!heap_deal_texts_before_update(h, nullptr, n, aw, as)) {
            unlatch(tp);
            return FALSE;
        }
        if (!ur_subrow_update(h->hSubrow, as, awc, n, &area)) {
            // The full attribute count h->wAttrNum is passed on, although the stored row may hold
            // fewer; the split fills the rest with nulls.
            return row_split_too_long(h, t, true, h->wAttrNum, n, aw, as, nullptr, FALSE);
        }
    } else {
        // The scan's template serves when it fits this row; otherwise the
        // row codec makes the area, and a quick update keeps it as the
        // template when it can serve later rows.
        if (!qu_template_area(h, h->hSubrow, n, aw, as, &area)) {
            // A template that did not fit this row is given up before a new one is stored.
            if (bQuickUpdate) {
                qu_template_release(h);
            }
            if (!qu_ur_subrow_update(h->hSubrow, as, awc, n, &area) ||
                (bQuickUpdate && !qu_template_store(h, h->hSubrow, n, aw, &area))) {
                unlatch(tp);
                return FALSE;
            }
        }
        if (!ur_subrow_merge_part(h->hSubrow, &area)) {
            unlatch(tp);
            return FALSE;
        }
    }
    // The row keeps the count of the attributes its image holds.
    const Count16_t c = h->hSubrow->wAttrNum;
    return row_apply_area(h, t, h->hSubrow, &area, c, c);
}

} // namespace

Bool_t HeapUpdateTuple(Handle_t hScan, Count16_t wAttrNo, Off16_t *adwAttrOff, Caddr_t *asAttr,
                       Bool_t bQuickUpdate)
{
    // With no attribute named there is nothing to do, and the scan keeps its latches untouched.
    if (wAttrNo == 0) {
        return TRUE;
    }
    HeapScanHandleP_t h = H(hScan);
    scan_leave(h);
    const Bool_t b = update_tuple(h, wAttrNo, adwAttrOff, asAttr, bQuickUpdate);
    scan_return(h);
    return b;
}

// Hands out the named attributes to the loaded pieces that hold them. aw must ascend, because both
// the pieces and k only move forward. A column change names one attribute and goes to the piece
// containing it. The chain must be loaded beforehand.
Bool_t heap_update_chain(HeapScanHandleP_t h, Count16_t n, Off16_t *aw, Caddr_t *as, Id32_t *pdwNewAttrType,
                         Bool_t bAddNewCol)
{
    if (pdwNewAttrType != nullptr && n != 1) {
        acc_report_corrupt("column change of a chain names more than one attribute");
        return FALSE;
    }
    Count16_t k = 0;
    for (ChainPieceP_t p = h->pChainPieces; p != nullptr && k < n; p = p->pNext) {
        if (p->wAttrCount == 0) {
            continue;
        }
        std::vector<Off16_t> vRel;
        std::vector<Caddr_t> vVal;
        // With pieces covering attributes 0 to 9 and 10 to 19, aw {3, 12} gives number 3 to the
        // first piece and 2 to the second. Given as {12, 3}, the second piece takes 12, then meets
        // 3, which lies before its start, and the update is refused.
        while (k < n && aw[k] < p->wStartAttrId + p->wAttrCount) {
            if (aw[k] < p->wStartAttrId) {
                acc_report_corrupt("update names an attribute before its chain piece");
                return FALSE;
            }
            vRel.push_back((Off16_t)(aw[k] - p->wStartAttrId));
            vVal.push_back(as[k]);
            k++;
        }
        if (!vRel.empty() && !heap_update_chain_piece(h, p, (Count16_t)vRel.size(), vRel.data(), vVal.data(),
                                                      pdwNewAttrType, bAddNewCol)) {
            return FALSE;
        }
    }
    // Names left over lie beyond the last loaded piece; the pieces handled before them have
    // already been changed at this point.
    if (k < n) {
        acc_report_corrupt("update names an attribute past the loaded chain");
        return FALSE;
    }
    return TRUE;
}

// Overwrites the first 8 bytes of a chain head or piece, its next row id, and leaves the count and
// image alone. As the length stays at 8, the item does not grow.
Bool_t heap_update_chain_piece_rowid(HeapScanHandleP_t h, RowIdPart_t lwCurRowId, RowId_t lwNextRowId)
{
    PageP_t pg = claim_item(h, lwCurRowId, CLAIM_PLAIN);
    if (pg == nullptr) {
        return FALSE;
    }
    Size16_t w = 0;
    Mode8_t st = PHB_STAT_NONE;
    (void)select_item(pg, lwCurRowId.wItemId, &w, &st);
    Bool_t b = FALSE;
    if ((st == PHB_STAT_CHAIN_HEAD || st == PHB_STAT_CHAIN_PIECE) && w >= 8) {
        Uint8_t a[8];
        kv_put_le64(a, lwNextRowId.QuadPart);
        URUpdatePart_t part = {(Caddr_t)a, 0, 8, 8, TRUE};
        URUpdateArea_t area = {&part, 1};
        b = update_item(h, pg, lwCurRowId.wItemId, &area, PHB_UPD_KEEP);
    }
    unlatch(pg);
    return b;
}

namespace {

// Deletes the current row in any of its three forms: a row in place, a link with its moved row, or
// a chain. Texts kept outside the row are emptied before the item that refers to them is deleted.
Bool_t delete_tuple(HeapScanHandleP_t h)
{
    const RowIdPart_t R = h->lwCurRowId;
    PageP_t pg = claim_item(h, R, CLAIM_FULL);
    if (pg == nullptr) {
        return FALSE;
    }
    Size16_t w = 0;
    Mode8_t st = PHB_STAT_NONE;
    Caddr_t s = select_item(pg, R.wItemId, &w, &st);
    if (st == PHB_STAT_ROW) {
        // The steps depend on each other in this order: the length check precedes the subtraction,
        // the texts are found through the attached image, and the item goes last. A step that
        // fails stops those after it.
        const Bool_t b = w >= HEAP_ROW_PREFIX &&
                         ur_subrow_attach(row_desc(h), (const Uint8_t *)s + HEAP_ROW_PREFIX,
                                          (Size16_t)(w - HEAP_ROW_PREFIX)) &&
                         heap_deal_texts_before_delete(h, nullptr) && delete_item(h, pg, R.wItemId);
        unlatch(pg);
        return b;
    }
    if (st == PHB_STAT_LINK) {
        if (w != 8) {
            unlatch(pg);
            return FALSE;
        }
        // The target's row id is taken from the link before the link is deleted and its page
        // released.
        const RowIdPart_t M = rid(kv_get_le64(s));
        const Bool_t b = delete_item(h, pg, R.wItemId);
        unlatch(pg);
        if (!b) {
            return FALSE;
        }
        PageP_t pm = claim_item(h, M, CLAIM_FOLLOWING);
        if (pm == nullptr) {
            return FALSE;
        }
        s = select_item(pm, M.wItemId, &w, &st);
        const Bool_t b2 = st == PHB_STAT_MOVED && w >= HEAP_ROW_PREFIX &&
                          ur_subrow_attach(row_desc(h), (const Uint8_t *)s + HEAP_ROW_PREFIX,
                                           (Size16_t)(w - HEAP_ROW_PREFIX)) &&
                          heap_deal_texts_before_delete(h, nullptr) && delete_item(h, pm, M.wItemId);
        unlatch(pm);
        return b2;
    }
    if (st != PHB_STAT_CHAIN_HEAD) {
        ELOGSetLastError_(HEAP_ERR_NOT_A_ROW);
        unlatch(pg);
        return FALSE;
    }
    // The mark keeps the row locked while the latch is off and the texts of the pieces are being
    // emptied.
    if (!mark_item(h, pg, R.wItemId)) {
        unlatch(pg);
        return FALSE;
    }
    unlatch(pg);
    if (!heap_deal_texts_before_delete_chain(h)) {
        return FALSE;
    }
    // Loading the chain can leave pages latched by the scan, so these are released before R is
    // latched again.
    scan_leave(h);
    pg = latch_x(R);
    if (pg == nullptr) {
        return FALSE;
    }
    // The earlier item pointer belongs to a latch period that has ended, so the head is looked up
    // and checked anew.
    s = select_item(pg, R.wItemId, &w, &st);
    if (st != PHB_STAT_CHAIN_HEAD || w < 8) {
        unlatch(pg);
        return FALSE;
    }
    RowIdPart_t next = rid(kv_get_le64(s));
    const Bool_t b = delete_item(h, pg, R.wItemId);
    unlatch(pg);
    if (!b) {
        return FALSE;
    }
    // The walk follows the row ids stored in the items, not the loaded list. The limit stops a
    // chain that loops back on itself: 65537 pieces behind the head are accepted, and one more is
    // reported as corrupt.
    for (Count_t n = 0; !rid_none(next); n++) {
        if (n > 65536) {
            acc_report_corrupt("heap chain does not end");
            return FALSE;
        }
        PageP_t pp = claim_item(h, next, CLAIM_FOLLOWING);
        if (pp == nullptr) {
            return FALSE;
        }
        s = select_item(pp, next.wItemId, &w, &st);
        if (st != PHB_STAT_CHAIN_PIECE || w < 8) {
            ELOGSetLastError_(HEAP_ERR_CHAIN_BROKEN, (Int64_t)next.QuadPart);
            unlatch(pp);
            return FALSE;
        }
        // The next row id is saved before the piece holding it is deleted.
        const RowIdPart_t after = rid(kv_get_le64(s));
        const Bool_t b2 = delete_item(h, pp, next.wItemId);
        unlatch(pp);
        if (!b2) {
            return FALSE;
        }
        next = after;
    }
    return TRUE;
}

} // namespace

Bool_t HeapDeleteTuple(Handle_t hScan)
{
    HeapScanHandleP_t h = H(hScan);
    // The scan gives up its latches for the delete and takes the page back afterwards, also when
    // the delete has failed.
    scan_leave(h);
    const Bool_t b = delete_tuple(h);
    scan_return(h);
    return b;
}
