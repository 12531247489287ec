// Column changes over a heap: adding, altering and dropping a column in
// the rows already stored, and bringing a row with missing columns up to
// the table's count.
//
// Each change walks the whole heap with a range scan in the caller's
// transaction and changes one row at a time through the scan, with the
// page changes of the row updates (in place through an area, behind a
// link when the page has no room, a chain when the image outgrows 8020
// bytes; a chain changes the piece holding the column). Everything is
// logged and undone by the transaction's rollback.
#include "src/access/table/heap_internal.h"
#include "src/storage/txn/txn.h"

using namespace heapi;

namespace {

enum ColumnOp { COL_ADD, COL_ALTER, COL_DROP };

// One column change: the attribute (for an add: the one it goes after),
// the new type and value (add and alter).
struct ColumnChange {
    ColumnOp op;
    Off16_t a;
    Id32_t dwType;
    Caddr_t sValue;
};

HeapScanHandleP_t H(Handle_t h)
{
    return (HeapScanHandleP_t)h;
}

void forget_chain(HeapScanHandleP_t h)
{
    h->pChainPieces = nullptr;
    h->wPieceMaxColIdx = -1;
}

// A chained row whose pieces end before the scan's count: each missing
// column goes, null, after the last attribute of the last piece.
Bool_t add_missing_chain(HeapScanHandleP_t h)
{
    const Count16_t N = h->wAttrNum;
    for (Count16_t nRound = 0; nRound <= N; nRound++) {
        if (!reload_chain(h)) {
            return FALSE;
        }
        const Count16_t c = (Count16_t)(h->wPieceMaxColIdx + 1);
        if (c >= N) {
            h->bMissingCol = FALSE;
            return TRUE;
        }
        ChainPieceP_t p = last_piece(h);
        if (p == nullptr || p->wAttrCount == 0) {
            ELOGSetLastError_(HEAP_ERR_NOT_A_ROW);
            return FALSE;
        }
        Off16_t wRel = (Off16_t)(p->wAttrCount - 1);
        Caddr_t sNull = nullptr;
        Id32_t dwType = h->aAttrDesc[c].dwAttrType;
        if (!heap_update_chain_piece(h, p, 1, &wRel, &sNull, &dwType, TRUE)) {
            return FALSE;
        }
    }
    acc_report_corrupt("heap chain does not take its missing columns");
    return FALSE;
}

// A chained row: the piece holding attribute a loses it.
Bool_t drop_column_chain(HeapScanHandleP_t h, Off16_t a)
{
    ChainPieceP_t P = h->pChainPieces;
    while (P != nullptr &&
           (P->wAttrCount == 0 || a < P->wStartAttrId || a >= P->wStartAttrId + P->wAttrCount)) {
        P = P->pNext;
    }
    if (P == nullptr || !heap_piece_alloc_subrow(h, P)) {
        ELOGSetLastError_(HEAP_ERR_NOT_A_ROW);
        return FALSE;
    }
    const Count16_t k = (Count16_t)(a - P->wStartAttrId);
    PageP_t pg = claim_item(h, P->lwRowId, CLAIM_FOLLOWING);
    if (pg == nullptr) {
        return FALSE;
    }
    Size16_t w = 0;
    const Caddr_t s = attach_chain_item(pg, P, true, true, &w);
    if (s == nullptr || !heap_empty_old_text(h, P->hSubrow, k, a)) {
        unlatch(pg);
        return FALSE;
    }
    Bool_t b = FALSE;
    if (P->wAttrCount > 1) {
        URUpdateArea_t area = {nullptr, 0}, ia = {nullptr, 0};
        b = ur_subrow_drop_column(P->hSubrow, k, &area) &&
            item_area(h->hSHB, &area, HEAP_CHAIN_PREFIX, 8, true, (Count16_t)(P->wAttrCount - 1), &ia) &&
            update_item(h, pg, P->lwRowId.wItemId, &ia, PHB_UPD_KEEP);
        unlatch(pg);
        return b;
    }
    if (P->pPrev == nullptr) {
        // The head keeps its next-row id alone.
        Caddr_t sNone = ur_shb_alloc(h->hSHB, 1);
        URUpdatePart_t part = {sNone, 8, (Size16_t)(w - 8), 0, TRUE};
        URUpdateArea_t area = {&part, 1};
        b = sNone != nullptr && update_item(h, pg, P->lwRowId.wItemId, &area, PHB_UPD_KEEP);
        unlatch(pg);
        return b;
    }
    // A piece of that attribute alone goes; its predecessor points past it.
    const RowIdPart_t next = rid(kv_get_le64(s));
    b = delete_item(h, pg, P->lwRowId.wItemId);
    unlatch(pg);
    return b && heap_update_chain_piece_rowid(h, P->pPrev->lwRowId, next);
}

// The row codec's area for the change of the image attached to d.
Bool_t column_area(HeapScanHandleP_t h, URSubrowScanDescP_t d, const ColumnChange &c, Caddr_t sValue,
                   URUpdateAreaP_t pua)
{
    const bool bQU = h->pSegInfo->bQUTab != 0;
    switch (c.op) {
    case COL_ADD:
        return bQU ? qu_ur_subrow_add_column(d, c.dwType, c.a, sValue, pua)
                   : ur_subrow_add_column(d, c.dwType, c.a, sValue, pua);
    case COL_ALTER:
        return bQU ? qu_ur_subrow_alter_column(d, c.dwType, c.a, sValue, pua)
                   : ur_subrow_alter_column(d, c.dwType, c.a, sValue, pua);
    case COL_DROP:
        return bQU ? qu_ur_subrow_drop_column(d, c.a, pua) : ur_subrow_drop_column(d, c.a, pua);
    }
    return FALSE;
}

// The change of the scan's current row, the scan's latches given up.
Bool_t change_row(HeapScanHandleP_t h, const ColumnChange &c)
{
    SegInfoP_t si = h->pSegInfo;
    // A text value is stored packed (in the row or out of line, each row
    // its own large object); a quick-update table keeps it as given.
    Caddr_t sValue = c.sValue;
    if (c.op != COL_DROP && c.dwType == HEAP_TEXT_TYPE && sValue != nullptr && !si->bQUTab) {
        sValue = heap_pack_text(h->aXid, si, sValue, h->hSHB);
        if (sValue == nullptr) {
            return FALSE;
        }
    }
    Id32_t dwType = c.dwType;
    Off16_t a = c.a;
    RowTarget t;
    const ChangeTarget ct = claim_change_target(h, &t);
    if (ct != CT_ITEM) {
        if (ct == CT_FAILED) {
            return FALSE;
        }
        return c.op == COL_DROP ? drop_column_chain(h, a)
                                : heap_update_chain(h, 1, &a, &sValue, &dwType, c.op == COL_ADD);
    }
    URSubrowScanDescP_t d = h->hSubrow;
    Count16_t wCount = 0;
    if (!attach_row_image(d, t.s, t.w, &wCount) || (c.op != COL_ADD && !heap_empty_old_text(h, d, a, a))) {
        unlatch(t.tp);
        return FALSE;
    }
    URUpdateArea_t area = {nullptr, 0};
    if (!column_area(h, d, c, sValue, &area)) {
        // Too long for one image: the row becomes a chain in place.
        return row_split_too_long(h, t, !si->bQUTab && c.op != COL_DROP, d->wAttrNum, 1, &a, &sValue, &dwType,
                                  c.op == COL_ADD);
    }
    const Count16_t wNew = (Count16_t)(c.op == COL_ADD ? wCount + 1 : c.op == COL_DROP ? wCount - 1 : wCount);
    return row_apply_area(h, t, d, &area, wCount, wNew);
}

Bool_t change_current_row(HeapScanHandleP_t h, const ColumnChange &c)
{
    scan_leave(h);
    const Bool_t b = change_row(h, c);
    scan_return(h);
    return b;
}

// The whole heap, row after row, in the caller's transaction; the rows
// have wAttrNum attributes described by attDesc.
Bool_t change_heap(AcXid_t aXid, SegInfoP_t pSegInfo, AttrDesc_t *attDesc, Count16_t wAttrNum, ColumnChange c)
{
    if ((c.op != COL_ADD && c.a >= wAttrNum) || wAttrNum == 0) {
        ELOGSetLastError_(HEAP_ERR_BAD_COLUMN, (Int_t)c.a, (Int_t)wAttrNum);
        return FALSE;
    }
    if (c.op == COL_ADD && c.a >= wAttrNum) {
        c.a = (Off16_t)(wAttrNum - 1); // after the last: at the end
    }
    SnapshotDescP_t pss = TMGetSnapshotDesc3(aXid, 1);
    if (pss == nullptr) {
        return FALSE;
    }
    Handle_t hScan = HeapBeginRangeScan(aXid, pss, pSegInfo->segId, pSegInfo, wAttrNum, attDesc, FALSE);
    if (hScan == nullptr) {
        return FALSE;
    }
    Bool_t b = TRUE;
    for (;;) {
        if (!HeapFetchNext(hScan, 1)) {
            b = ELOGGetLastError() == HEAP_ERR_SCAN_END ? TRUE : FALSE;
            break;
        }
        if (!change_current_row(H(hScan), c)) {
            b = FALSE;
            break;
        }
    }
    (void)HeapEndScan(hScan);
    return b;
}

} // namespace

namespace heapi {

Bool_t heap_add_missing_cols(HeapScanHandleP_t h)
{
    if (h->bChain) {
        return add_missing_chain(h);
    }
    const Count16_t N = h->wAttrNum;
    ChainPieceP_t pc = h->pChainPieces;
    if (pc == nullptr || pc->hSubrow == nullptr || h->wCurCols >= N) {
        ELOGSetLastError_(HEAP_ERR_NOT_A_ROW);
        return FALSE;
    }
    RowTarget t{h->lwCurRowId, h->lwCurRowId, nullptr, nullptr, 0};
    Mode8_t st = PHB_STAT_NONE;
    PageP_t pg = claim_current_row(h, false, &t.s, &t.w, &st);
    if (pg == nullptr) {
        return FALSE;
    }
    t.tp = claim_row_target(h, t.R, pg, st, &t.s, &t.w, &t.T);
    if (t.tp == nullptr) {
        return FALSE;
    }
    URSubrowScanDescP_t d = pc->hSubrow;
    Count16_t wCount = 0;
    Caddr_t *asAll = nullptr;
    if (attach_row_image(d, t.s, t.w, &wCount) && ur_subrow_load_all_attrs(d)) {
        asAll = (Caddr_t *)ur_shb_alloc(h->hSHB, sizeof(Caddr_t) * ((Size_t)N + 1));
    }
    if (asAll == nullptr) {
        unlatch(t.tp);
        return FALSE;
    }
    // The stored values as they are (text stays packed), null after them.
    for (Count16_t i = 0; i < N; i++) {
        asAll[i] = i < d->wAttrNum && !ur_subrow_attr_is_null_loaded(d, i) ? d->pAttrs[i].sAttrVal : nullptr;
    }
    SegInfoP_t si = h->pSegInfo;
    Size16_t wImage = 0;
    Caddr_t sImage = si->bQUTab ? qu_ur_subrow_form(h->hSubrow, asAll, &wImage)
                                : ur_subrow_form(h->hSubrow, asAll, &wImage);
    if (sImage == nullptr) {
        return row_split_too_long(h, t, !si->bQUTab, N, 0, nullptr, nullptr, nullptr, FALSE);
    }
    URUpdatePart_t part = {sImage, 0, (Size16_t)(t.w - HEAP_ROW_PREFIX), wImage, TRUE};
    URUpdateArea_t area = {&part, 1};
    if (!row_apply_area(h, t, d, &area, wCount, N)) {
        return FALSE;
    }
    h->bMissingCol = FALSE;
    h->wCurCols = N;
    forget_chain(h);
    return TRUE;
}

} // namespace heapi

Bool_t heap_update_column(Handle_t hScan, Id16_t wRefAttrNo, Id32_t dwAttrType, Caddr_t sDefault,
                          Bool_t bColAdd)
{
    const ColumnChange c{bColAdd ? COL_ADD : COL_ALTER, wRefAttrNo, dwAttrType, sDefault};
    return change_current_row(H(hScan), c);
}

Bool_t heap_drop_column(Handle_t hScan, Count16_t wAttrNo)
{
    const ColumnChange c{COL_DROP, wAttrNo, 0, nullptr};
    return change_current_row(H(hScan), c);
}

Bool_t heap_drop_column_chain(HeapScanHandleP_t hScan, Off16_t wAttrNo)
{
    return drop_column_chain(hScan, wAttrNo);
}

Bool_t HeapAddColumn(AcXid_t aXid, SegInfoP_t pSegInfo, AttrDesc_t *attDesc, Count16_t wAttrNum,
                     Off16_t wRefAttrNo, Id32_t dwAttrType, Bool_t bNeedInsert)
{
    // An ordinary table leaves its rows as they are: they read the new
    // column as null (rows with missing columns).
    if (pSegInfo->bQUTab || bNeedInsert) {
        const ColumnChange c{COL_ADD, wRefAttrNo, dwAttrType, nullptr};
        if (!change_heap(aXid, pSegInfo, attDesc, wAttrNum, c)) {
            return FALSE;
        }
    }
    pSegInfo->wAttrNum++;
    return TRUE;
}

Bool_t heap_alter_column_in(AcXid_t aXid, SegInfoP_t pSegInfo, AttrDesc_t *attDesc, Count16_t wAttrNum,
                            Id16_t wAttrNo, Id32_t dwAttrType, Caddr_t sDefault)
{
    const ColumnChange c{COL_ALTER, wAttrNo, dwAttrType, sDefault};
    return change_heap(aXid, pSegInfo, attDesc, wAttrNum, c);
}

Bool_t HeapAlterColumn(AcXid_t aXid, SegInfoP_t pSegInfo, AttrDesc_t *attDesc, Id16_t wAttrNo,
                       Id32_t dwAttrType, Caddr_t sDefault)
{
    return heap_alter_column_in(aXid, pSegInfo, attDesc, pSegInfo->wAttrNum, wAttrNo, dwAttrType, sDefault);
}

Bool_t HeapDropColumn(AcXid_t aXid, SegInfoP_t pSegInfo, AttrDesc_t *attDesc, Count16_t wAttrNum,
                      Id16_t wAttrNo)
{
    const ColumnChange c{COL_DROP, wAttrNo, 0, nullptr};
    if (!change_heap(aXid, pSegInfo, attDesc, wAttrNum, c)) {
        return FALSE;
    }
    pSegInfo->wAttrNum--;
    return TRUE;
}
