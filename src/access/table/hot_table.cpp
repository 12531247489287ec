// The table layer: segments, rows over one or two segments, the table lock,
// loads and column changes.
#include <algorithm>
#include <cstring>
#include <vector>

#include "src/access/table/hot_internal.h"
#include "os/threadvar.h"
#include "src/os/os_heap.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/lock/lm.h"

using namespace hoti;

// HOTBeginBulkLoad reads this once to choose its table lock mode, so a change affects later loads
// and not those already open.
Bool_t g_bReadableOnDPInsert = FALSE;

namespace {

// The limit counts table columns, without the row id that a two-segment main row carries.
// HOTAddColumn still goes ahead at 1599 columns and fails at 1600.
constexpr Count16_t kMaxColumns = 1600;

AcXid_t X(Xid_t x)
{
    return acxid_of(x);
}

// The table lock on the main segment.
Bool_t lock_table(AcXid_t a, SegmentInfoP_t ps, Mode_t mode)
{
    return TMLockSegment(a, ps->aSegInfo[0].segId, mode);
}

// The state of one load, kept in the scan heap buffer it owns, with the same own layout as a table
// scan. hHeapBulkLoad[1] stays null for a one-segment table.
typedef struct tagHOTBulkLoadHandle {
    AcXid_t aXid;
    SegmentInfoP_t pSegInfo;
    TableInfoP_t pTableInfo;
    Count16_t wMainAttrNum;
    URScanHandleP_t hSHB;
    Handle_t hHeapBulkLoad[2];
    Caddr_t ScanPop;
    // The main segment's row as its loader takes it. With two segments entry 0 points at the
    // second row's id and the main columns follow.
    CaddrP_t asAttrTmp;
    // The second segment's values of a row (its loader packs text values in
    // the array it is given), wAttrNum entries kept for every row.
    CaddrP_t asSecondTmp;
    Id8_t *abyPartNo;
} HOTBulkLoadHandle_t, *HOTBulkLoadHandleP_t;

// The columns in aw must list those of the main segment ahead of those of the second, because only
// the count u of main ones is kept and both arrays are split at that position. With 3 of 5 columns
// in the main segment, aw = {1, 4} shifts to {2, 5}; wMainAttrNum is 4, so u is 1 and the second
// segment updates its attribute 5 - 4 = 1.
Bool_t hot_update_tuple(Handle_t hScan, Count16_t n, Off16_t *aw, Caddr_t *as, Bool_t bQuickUpdate)
{
    if (n == 0) {
        return TRUE;
    }
    HOTScanHandleP_t h = S(hScan);
    if (!lock_table(h->aXid, h->pSegInfo, HOT_LOCK_ROW_CHANGE)) {
        return FALSE;
    }
    if (!two(h->pSegInfo)) {
        return HeapUpdateTuple(h->hHeapScanHandle[0], n, aw, as, bQuickUpdate);
    }
    // The shifted numbers come from the scan's buffer and go with it, so no return path frees
    // them. The caller's aw is left unchanged.
    Off16_t *awShifted = (Off16_t *)ur_shb_alloc(h->hSHB, sizeof(Off16_t) * n);
    if (awShifted == nullptr) {
        return FALSE;
    }
    Count16_t u = 0;
    for (Count16_t k = 0; k < n; k++) {
        awShifted[k] = (Off16_t)(aw[k] + 1);
        if (awShifted[k] < h->wMainAttrNum) {
            u++;
        }
    }
    TupId_t second = HEAP_ROWID_NONE;
    // The second row's id is read before the main update, while the main scan still stands on the
    // row as fetched. It is not needed when only main columns change.
    if (u < n) {
        Caddr_t s = HeapGetTupleAttr(h->hHeapScanHandle[0], 0);
        if (s == nullptr) {
            return FALSE;
        }
        second = kv_get_le64(s);
    }
    if (u > 0 && !HeapUpdateTuple(h->hHeapScanHandle[0], u, awShifted, as, bQuickUpdate)) {
        return FALSE;
    }
    if (u == n) {
        return TRUE;
    }
    if (!HeapFetchByTupleId(h->hHeapScanHandle[1], second)) {
        return FALSE;
    }
    for (Count16_t k = u; k < n; k++) {
        awShifted[k] = (Off16_t)(awShifted[k] - h->wMainAttrNum);
    }
    // A FALSE from here or from the fetch above can follow a main update already made, which this
    // method does not take back.
    return HeapUpdateTuple(h->hHeapScanHandle[1], (Count16_t)(n - u), awShifted + u, as + u, bQuickUpdate);
}

} // namespace

// Fills in only the type of each descriptor and returns how many it wrote. For part 0 of a
// two-segment table the array needs room for the main columns plus one, as the row id comes first.
// With 5 columns, 3 of them main, part 0 returns 4 and part 1 returns 2.
Count16_t hot_part_get_attr(TableInfoP_t pTableInfo, SegmentInfoP_t pSegInfo, AttrDesc_t *aPartAttrDesc,
                            Id8_t byPartNo)
{
    // With one segment m covers the whole table, so part 0 is a plain copy of the types and part 1
    // is empty.
    const Count16_t m = two(pSegInfo) ? main_cols(pSegInfo) : pTableInfo->wAttrNum;
    Count16_t n = 0;
    if (byPartNo == 0) {
        if (two(pSegInfo)) {
            aPartAttrDesc[n++].dwAttrType = HEAP_ROWID_TYPE;
        }
        for (Count16_t i = 0; i < m && i < pTableInfo->wAttrNum; i++) {
            aPartAttrDesc[n++].dwAttrType = pTableInfo->aAttrDesc[i].dwAttrType;
        }
        return n;
    }
    for (Count16_t i = m; i < pTableInfo->wAttrNum; i++) {
        aPartAttrDesc[n++].dwAttrType = pTableInfo->aAttrDesc[i].dwAttrType;
    }
    return n;
}

// The table's id is that of its main segment, and the new ids are also written into the caller's
// pSegInfo. Both checks come before anything is created, so a refused layout leaves no segment
// behind.
RelId_t HOTCreateTable(Xid_t Xid, SegmentInfoP_t pSegInfo)
{
    SegInfoP_t s0 = &pSegInfo->aSegInfo[0];
    // The two percentages may fill the page exactly: 60 and 40 pass, 60 and 41 fail.
    if ((Uint32_t)s0->byPctFree + s0->byPctUsed > 100) {
        ELOGSetLastError_(HOT_ERR_PCT);
        return SEG_ID_NONE;
    }
    if (two(pSegInfo) && pSegInfo->aSegInfo[1].bQUTab) {
        ELOGSetLastError_(HOT_ERR_QU_SECOND);
        return SEG_ID_NONE;
    }
    const SegId_t id = HeapCreateHeap(X(Xid), s0);
    if (id == SEG_ID_NONE) {
        return SEG_ID_NONE;
    }
    // The id must be stored before the second segment is created, because the HeapDrop that
    // removes the main segment after a failure there is told of it only through s0.
    s0->segId = id;
    if (two(pSegInfo)) {
        const SegId_t id1 = HeapCreateHeap(X(Xid), &pSegInfo->aSegInfo[1]);
        if (id1 == SEG_ID_NONE) {
            (void)HeapDrop(X(Xid), s0);
            return SEG_ID_NONE;
        }
        pSegInfo->aSegInfo[1].segId = id1;
        // The main segment's entry also records which second segment belongs to it.
        s0->subsId = id1;
    }
    return id;
}

// The second segment goes first, and if that fails the main one is left alone. HOTTruncateTable
// keeps the same order.
Bool_t HOTDropTable(Xid_t Xid, SegmentInfoP_t pSegInfo)
{
    if (two(pSegInfo) && !HeapDrop(X(Xid), &pSegInfo->aSegInfo[1])) {
        return FALSE;
    }
    return HeapDrop(X(Xid), &pSegInfo->aSegInfo[0]);
}

Bool_t HOTTruncateTable(Xid_t Xid, SegmentInfoP_t pSegInfo)
{
    if (two(pSegInfo) && !HeapTruncate(X(Xid), &pSegInfo->aSegInfo[1])) {
        return FALSE;
    }
    return HeapTruncate(X(Xid), &pSegInfo->aSegInfo[0]);
}

Bool_t DropSegment(Xid_t Xid, SegInfoP_t pSegInfo)
{
    return HeapDrop(X(Xid), pSegInfo);
}

// This layer locks a table through its main segment, so relId must be that segment's id for the
// lock to meet those taken by row changes and loads.
Bool_t HOTLockTable(Xid_t Xid, RelId_t relId, Mode_t dwLockMode)
{
    return TMLockSegment(X(Xid), relId, dwLockMode);
}

Bool_t HOTUnlockTable(Xid_t Xid, RelId_t relId)
{
    return TMUnlockSegment(X(Xid), relId);
}

// The second row is inserted first because the main row has to carry its id. With 5 columns, 3 of
// them main, columns 3 and 4 go to the second segment and the main row has 4 attributes: the id,
// then columns 0 to 2. The main row's id is returned as the id of the whole row.
TupId_t HOTInsertTuple(Xid_t Xid, TableInfoP_t pTbInfo, SegmentInfoP_t pSegInfo, Caddr_t *asAttr)
{
    const AcXid_t a = X(Xid);
    if (!lock_table(a, pSegInfo, HOT_LOCK_ROW_CHANGE)) {
        return HEAP_ROWID_NONE;
    }
    SegInfoP_t s0 = &pSegInfo->aSegInfo[0];
    if (!two(pSegInfo)) {
        return HeapInsertTuple(a, s0->segId, pTbInfo->wAttrNum, pTbInfo->aAttrDesc, asAttr, s0).QuadPart;
    }
    const Count16_t m = main_cols(pSegInfo);
    SegInfoP_t s1 = &pSegInfo->aSegInfo[1];
    const Count16_t r = (Count16_t)(pTbInfo->wAttrNum - m);
    const RowId_t second = HeapInsertTuple(a, s1->segId, r, pTbInfo->aAttrDesc + m, asAttr + m, s1);
    if (second.QuadPart == HEAP_ROWID_NONE) {
        return HEAP_ROWID_NONE;
    }
    std::vector<AttrDesc_t> vDesc((Size_t)m + 1);
    std::vector<Caddr_t> vVal((Size_t)m + 1);
    Uint8_t aSecond[8];
    // The byte order must match kv_get_le64, with which scans, updates and deletes read the id
    // back.
    kv_put_le64(aSecond, second.QuadPart);
    vDesc[0].dwAttrType = HEAP_ROWID_TYPE;
    vVal[0] = (Caddr_t)aSecond;
    for (Count16_t i = 0; i < m; i++) {
        vDesc[i + 1] = pTbInfo->aAttrDesc[i];
        vVal[i + 1] = asAttr[i];
    }
    return HeapInsertTuple(a, s0->segId, (Count16_t)(m + 1), vDesc.data(), vVal.data(), s0).QuadPart;
}

Bool_t HOTUpdateTuple(Handle_t hScan, Count16_t wAttrNum, Off16_t *adwAttrOff, Caddr_t *asAttr)
{
    return hot_update_tuple(hScan, wAttrNum, adwAttrOff, asAttr, FALSE);
}

Bool_t HOTQUUpdateTuple(Handle_t hScan, Count16_t wAttrNum, Off16_t *adwAttrOff, Caddr_t *asAttr)
{
    return hot_update_tuple(hScan, wAttrNum, adwAttrOff, asAttr, TRUE);
}

Bool_t HOTDeleteTuple(Handle_t hScan)
{
    HOTScanHandleP_t h = S(hScan);
    if (!lock_table(h->aXid, h->pSegInfo, HOT_LOCK_ROW_CHANGE)) {
        return FALSE;
    }
    // The second row is deleted first, while the main row can still be read for its id. If it
    // cannot be found or deleted, the main row is left alone.
    if (two(h->pSegInfo)) {
        Caddr_t s = HeapGetTupleAttr(h->hHeapScanHandle[0], 0);
        if (s == nullptr) {
            return FALSE;
        }
        const TupId_t second = kv_get_le64(s);
        if (second == HEAP_ROWID_NONE || !HeapFetchByTupleId(h->hHeapScanHandle[1], second) ||
            !HeapDeleteTuple(h->hHeapScanHandle[1])) {
            return FALSE;
        }
    }
    return HeapDeleteTuple(h->hHeapScanHandle[0]);
}

Bool_t HOTMarkUpdate(Handle_t hScan)
{
    return HeapMarkUpdateTuple(S(hScan)->hHeapScanHandle[0]);
}

// The scan handle is not used; the row ids alone give the pages.
Bool_t HOTPrefetchByTupleIds(Handle_t, Count16_t wTupleNum, TupId_t *tupIds)
{
    // One entry more than needed keeps the request above zero bytes when wTupleNum is 0.
    PageIdPart_t *aPages =
        (PageIdPart_t *)OSAllocHeap(gt_Vars->hPrivateHeap, sizeof(PageIdPart_t) * (wTupleNum + 1u));
    if (aPages == nullptr) {
        return FALSE;
    }
    for (Count16_t i = 0; i < wTupleNum; i++) {
        // The low 32 bits of a row id are the page and the next 16 the file; the top 16 are cut
        // off by the cast. Row id 0x0007000500000123 gives page 0x123 of file 5. Clearing QuadPart
        // first leaves no stray bits in the rest of the page id.
        aPages[i].QuadPart = 0;
        aPages[i].dwPageId = (Id32_t)tupIds[i];
        aPages[i].wFileId = (Id16_t)(tupIds[i] >> 32);
    }
    const Bool_t b = BUFPrefetchPages(wTupleNum, aPages);
    OSFreeHeap(aPages);
    return b;
}

// The table lock taken here is held over the whole load and given back by HOTEndBulkLoad. Both
// loaders get the same transaction, scn and logging choice, so the two halves of a row are loaded
// on the same terms.
Handle_t HOTBeginBulkLoad(Xid_t Xid, Scn_t scn, TableInfoP_t pTbInfo, SegmentInfoP_t pSegInfo,
                          Bool_t NeedLogging)
{
    const AcXid_t a = X(Xid);
    if (!lock_table(a, pSegInfo, g_bReadableOnDPInsert ? HOT_LOCK_READABLE_LOAD : HOT_LOCK_LOAD)) {
        return nullptr;
    }
    URScanHandleP_t hSHB = ur_shb_create();
    if (hSHB == nullptr) {
        return nullptr;
    }
    HOTBulkLoadHandleP_t h = (HOTBulkLoadHandleP_t)ur_shb_alloc(hSHB, sizeof(HOTBulkLoadHandle_t));
    if (h == nullptr) {
        ur_shb_drop(hSHB);
        return nullptr;
    }
    // Zeroing leaves hHeapBulkLoad[1] null for a one-segment table, which HOTEndBulkLoad relies
    // on.
    memset((void *)h, 0, sizeof *h);
    h->aXid = a;
    h->hSHB = hSHB;
    if (!own_layout(hSHB, pTbInfo, pSegInfo, &h->pSegInfo, &h->pTableInfo, &h->wMainAttrNum, &h->abyPartNo)) {
        ur_shb_drop(hSHB);
        return nullptr;
    }
    h->asAttrTmp = (CaddrP_t)ur_shb_alloc(hSHB, sizeof(Caddr_t) * ((Size_t)h->pTableInfo->wAttrNum + 1));
    h->asSecondTmp = (CaddrP_t)ur_shb_alloc(hSHB, sizeof(Caddr_t) * ((Size_t)h->pTableInfo->wAttrNum + 1));
    h->ScanPop = ur_shb_alloc(hSHB, 8);
    if (h->asAttrTmp == nullptr || h->asSecondTmp == nullptr || h->ScanPop == nullptr) {
        ur_shb_drop(hSHB);
        return nullptr;
    }
    SegInfoP_t s0 = &h->pSegInfo->aSegInfo[0];
    h->hHeapBulkLoad[0] = HeapDPLoadBegin(a, scn, h->wMainAttrNum, h->pTableInfo->aAttrDesc, s0, NeedLogging);
    if (h->hHeapBulkLoad[0] == nullptr) {
        ur_shb_drop(hSHB);
        return nullptr;
    }
    if (two(h->pSegInfo)) {
        h->hHeapBulkLoad[1] = HeapDPLoadBegin(a, scn, (Count16_t)(h->pTableInfo->wAttrNum - h->wMainAttrNum),
                                              h->pTableInfo->aAttrDesc + h->wMainAttrNum,
                                              &h->pSegInfo->aSegInfo[1], NeedLogging);
        if (h->hHeapBulkLoad[1] == nullptr) {
            (void)HeapDPLoadEnd(h->hHeapBulkLoad[0]);
            ur_shb_drop(hSHB);
            return nullptr;
        }
    }
    return h;
}

// As in HOTInsertTuple, the second segment's row is loaded first so that its id can lead the main
// row. When that first step fails, *RowId is not written; when the main row fails, it is set to
// HEAP_ROWID_NONE.
Bool_t HOTBulkLoadNext(Handle_t hLoader, Caddr_t *asAttr, TupIdP_t RowId)
{
    HOTBulkLoadHandleP_t h = (HOTBulkLoadHandleP_t)hLoader;
    Uint8_t aSecond[8];
    Count16_t k = 0;
    // The caller's array holds table columns only. With two segments wMainAttrNum also counts the
    // row id, 4 for 3 main columns, so the number to take from asAttr comes from the segment
    // information.
    const Count16_t m = two(h->pSegInfo) ? main_cols(h->pSegInfo) : h->wMainAttrNum;
    if (two(h->pSegInfo)) {
        const Count16_t r = (Count16_t)(h->pTableInfo->wAttrNum - h->wMainAttrNum);
        // The loader packs text values in the array it is given: a copy.
        std::copy(asAttr + m, asAttr + m + r, h->asSecondTmp);
        const RowId_t second = HeapDPLoadNext(h->hHeapBulkLoad[1], h->pTableInfo->aAttrDesc + h->wMainAttrNum,
                                              r, h->asSecondTmp);
        if (second.QuadPart == HEAP_ROWID_NONE) {
            return FALSE;
        }
        kv_put_le64(aSecond, second.QuadPart);
        // The entry points at a local array, so it is good only for this call and is set again for
        // each row.
        h->asAttrTmp[k++] = (Caddr_t)aSecond;
    }
    // The values are copied even with one segment, which keeps the loader's packing out of the
    // caller's array.
    for (Count16_t i = 0; i < m; i++) {
        h->asAttrTmp[k++] = asAttr[i];
    }
    const RowId_t r =
        HeapDPLoadNext(h->hHeapBulkLoad[0], h->pTableInfo->aAttrDesc, h->wMainAttrNum, h->asAttrTmp);
    *RowId = r.QuadPart;
    return r.QuadPart != HEAP_ROWID_NONE ? TRUE : FALSE;
}

// The table lock is given back here only after every open loader has ended successfully; a
// loader's failure returns FALSE before that step. The buffer is dropped last because it holds the
// handle and the segment id the unlock needs.
Bool_t HOTEndBulkLoad(Handle_t hLoader)
{
    HOTBulkLoadHandleP_t h = (HOTBulkLoadHandleP_t)hLoader;
    URScanHandleP_t hSHB = h->hSHB;
    for (Handle_t hl : h->hHeapBulkLoad) {
        if (hl != nullptr && !HeapDPLoadEnd(hl)) {
            ur_shb_drop(hSHB);
            return FALSE;
        }
    }
    (void)HOTUnlockTable(h->aXid.dwQuadPart, h->pSegInfo->aSegInfo[0].segId);
    ur_shb_drop(hSHB);
    return TRUE;
}

// Columns are numbered from 0 here. With 3 of 5 columns in the main segment, a wRefAttrNo of 3 is
// reference 0 of the second segment, while 2 is reference 3 of the main one, whose rows begin with
// the second row's id.
Bool_t HOTAddColumn(Xid_t Xid, TableInfoP_t pTbInfo, SegmentInfoP_t pSegInfo, Off16_t wRefAttrNo,
                    Id32_t dwAttrType, Bool_t bNeedInsert)
{
    if (pTbInfo->wAttrNum >= kMaxColumns) {
        ELOGSetLastError_(HOT_ERR_TOO_MANY_COLS);
        return FALSE;
    }
    const AcXid_t a = X(Xid);
    if (!two(pSegInfo)) {
        return HeapAddColumn(a, &pSegInfo->aSegInfo[0], pTbInfo->aAttrDesc, pTbInfo->wAttrNum, wRefAttrNo,
                             dwAttrType, bNeedInsert);
    }
    const Count16_t m = main_cols(pSegInfo);
    if (wRefAttrNo >= m) {
        return HeapAddColumn(a, &pSegInfo->aSegInfo[1], pTbInfo->aAttrDesc + m,
                             (Count16_t)(pTbInfo->wAttrNum - m), (Off16_t)(wRefAttrNo - m), dwAttrType,
                             bNeedInsert);
    }
    std::vector<AttrDesc_t> v((Size_t)m + 1);
    hot_part_get_attr(pTbInfo, pSegInfo, v.data(), 0);
    return HeapAddColumn(a, &pSegInfo->aSegInfo[0], v.data(), (Count16_t)(m + 1), (Off16_t)(wRefAttrNo + 1),
                         dwAttrType, bNeedInsert);
}

Bool_t HOTDropColumn(Xid_t Xid, TableInfoP_t pTbInfo, SegmentInfoP_t pSegInfo, Id16_t wAttrNo)
{
    if (pTbInfo->wAttrNum >= kMaxColumns) {
        ELOGSetLastError_(HOT_ERR_TOO_MANY_COLS);
        return FALSE;
    }
    const AcXid_t a = X(Xid);
    if (!lock_table(a, pSegInfo, HOT_LOCK_COLUMN)) {
        return FALSE;
    }
    if (!two(pSegInfo)) {
        return HeapDropColumn(a, &pSegInfo->aSegInfo[0], pTbInfo->aAttrDesc, pTbInfo->wAttrNum, wAttrNo);
    }
    const Count16_t m = main_cols(pSegInfo);
    // Columns count from 0, so with m = 3 column 3 is the second segment's first. A main column
    // moves up by one instead, past the row id.
    if (wAttrNo >= m) {
        return HeapDropColumn(a, &pSegInfo->aSegInfo[1], pTbInfo->aAttrDesc + m,
                              (Count16_t)(pTbInfo->wAttrNum - m), (Id16_t)(wAttrNo - m));
    }
    std::vector<AttrDesc_t> v((Size_t)m + 1);
    hot_part_get_attr(pTbInfo, pSegInfo, v.data(), 0);
    return HeapDropColumn(a, &pSegInfo->aSegInfo[0], v.data(), (Count16_t)(m + 1), (Id16_t)(wAttrNo + 1));
}

Bool_t HOTAlterColumn(Xid_t Xid, TableInfoP_t pTbInfo, SegmentInfoP_t pSegInfo, Id16_t wAttrNo,
                      Id32_t dwAttrType, Caddr_t sDefault)
{
    const AcXid_t a = X(Xid);
    // Columns are numbered from 1 here, unlike in HOTAddColumn and HOTDropColumn, so 0 is refused
    // and the table's own count is allowed. The test comes before the lock, so a bad number takes
    // none.
    if (wAttrNo == 0 || wAttrNo > pTbInfo->wAttrNum) {
        ELOGSetLastError_(HEAP_ERR_BAD_COLUMN, (Int_t)wAttrNo, (Int_t)pTbInfo->wAttrNum);
        return FALSE;
    }
    if (!lock_table(a, pSegInfo, HOT_LOCK_COLUMN)) {
        return FALSE;
    }
    if (!two(pSegInfo)) {
        return heap_alter_column_in(a, &pSegInfo->aSegInfo[0], pTbInfo->aAttrDesc, pTbInfo->wAttrNum,
                                    (Id16_t)(wAttrNo - 1), dwAttrType, sDefault);
    }
    const Count16_t m = main_cols(pSegInfo);
    // With m = 3, column 4 is the second segment's attribute 4 - 3 - 1 = 0, and column 3 still
    // belongs to the main segment.
    if (wAttrNo > m) {
        return heap_alter_column_in(a, &pSegInfo->aSegInfo[1], pTbInfo->aAttrDesc + m,
                                    (Count16_t)(pTbInfo->wAttrNum - m), (Id16_t)(wAttrNo - m - 1), dwAttrType,
                                    sDefault);
    }
    // A column of the main segment: its rows carry the second row's id
    // first, so the column is their attribute wAttrNo, read with the
    // part-0 descriptors and their full count m + 1.
    std::vector<AttrDesc_t> v((Size_t)m + 1);
    hot_part_get_attr(pTbInfo, pSegInfo, v.data(), 0);
    return heap_alter_column_in(a, &pSegInfo->aSegInfo[0], v.data(), (Count16_t)(m + 1), wAttrNo, dwAttrType,
                                sDefault);
}
