// Table scans: the main segment's heap scan, the second segment's row
// fetched by row id when one of its columns is asked for, the row filter.
#include "src/access/table/hot_scan.h"

#include <cstddef>
#include <cstring>

#include "src/access/table/hot_internal.h"
#include "src/utils/support/scanlist.h"

using namespace hoti;

namespace hoti {

// Each segment's rows end up described by one unbroken run of descriptors. For a 5-column table
// with 3 columns in the main segment, n is 6: part 0 gets the row id and columns 0 to 2, part 1
// gets columns 3 and 4. On false nothing is freed here; the callers drop the whole buffer.
bool own_layout(URScanHandleP_t hSHB, TableInfoP_t pTb, SegmentInfoP_t pSeg, SegmentInfoP_t *ppSegOut,
                TableInfoP_t *ppTbOut, Count16_t *pwMain, Id8_t **ppbyPart)
{
    SegmentInfoP_t ps = (SegmentInfoP_t)ur_shb_alloc(hSHB, sizeof(SegmentInfo_t));
    const Count16_t n = (Count16_t)(pTb->wAttrNum + (two(pSeg) ? 1 : 0));
    TableInfoP_t pt = (TableInfoP_t)ur_shb_alloc(hSHB, offsetof(TableInfo_t, aAttrDesc) +
                                                           sizeof(AttrDesc_t) * ((Size_t)n + 1));
    Id8_t *parts = (Id8_t *)ur_shb_alloc(hSHB, (Size_t)n + 1);
    if (ps == nullptr || pt == nullptr || parts == nullptr) {
        return false;
    }
    AttrDesc_t *ad = pt->aAttrDesc;
    memcpy((void *)ps, (const void *)pSeg, sizeof *ps);
    pt->wAttrNum = n;
    // Part 1 is written straight after part 0, so k0 is both the length of the main run and the
    // index where the second begins.
    const Count16_t k0 = hot_part_get_attr(pTb, pSeg, ad, 0);
    Count16_t k1 = 0;
    if (two(pSeg)) {
        k1 = hot_part_get_attr(pTb, pSeg, ad + k0, 1);
    }
    if ((Count16_t)(k0 + k1) != n) {
        return false;
    }
    for (Count16_t i = 0; i < n; i++) {
        parts[i] = i < k0 ? 0 : 1;
    }
    *ppSegOut = ps;
    *ppTbOut = pt;
    *pwMain = k0;
    *ppbyPart = parts;
    return true;
}

} // namespace hoti

namespace {

// The handle is allocated in the buffer it owns, so dropping that buffer after a failure releases
// handle and layout together. The second segment gets a row id scan even when the main one gets a
// range scan, because its rows are reached through the ids stored in main rows. bAttach matters to
// a range scan alone.
Handle_t hot_scan_handle_init(AcXid_t aXid, SnapshotDescP_t pssDesc, TableInfoP_t pTbInfo,
                              SegmentInfoP_t pSegInfo, Handle_t hCallback, RelMatchCallbackFN_t fnTableMatch,
                              Bool_t bTupScan, Bool_t bAttach)
{
    URScanHandleP_t hSHB = ur_shb_create();
    if (hSHB == nullptr) {
        return nullptr;
    }
    HOTScanHandleP_t h = (HOTScanHandleP_t)ur_shb_alloc(hSHB, sizeof(HOTScanHandle_t));
    if (h == nullptr) {
        ur_shb_drop(hSHB);
        return nullptr;
    }
    // The zero fill leaves hHeapScanHandle[1] null for a one-segment table, which the later loops
    // over both handles test for.
    memset((void *)h, 0, sizeof *h);
    h->hSHB = hSHB;
    h->aXid = aXid;
    h->hCallback = hCallback;
    h->fnTableMatch = fnTableMatch;
    h->relId = pSegInfo->aSegInfo[0].segId;
    h->dwScanResult = HOT_SR_HEAD;
    if (!own_layout(hSHB, pTbInfo, pSegInfo, &h->pSegInfo, &h->pTableInfo, &h->wMainAttrNum, &h->abyPartNo)) {
        ur_shb_drop(hSHB);
        return nullptr;
    }
    h->sScanPop = ur_shb_alloc(hSHB, 8);
    // The heap scans are given the handle's own segment entries and descriptors, which last as
    // long as the handle, not the caller's.
    SegInfoP_t s0 = &h->pSegInfo->aSegInfo[0];
    h->hHeapScanHandle[0] = bTupScan ? HeapBeginTupleIdScan(aXid, pssDesc, s0->segId, s0, h->wMainAttrNum,
                                                            h->pTableInfo->aAttrDesc)
                                     : HeapBeginRangeScan(aXid, pssDesc, s0->segId, s0, h->wMainAttrNum,
                                                          h->pTableInfo->aAttrDesc, bAttach);
    if (h->sScanPop == nullptr || h->hHeapScanHandle[0] == nullptr) {
        ur_shb_drop(hSHB);
        return nullptr;
    }
    if (two(h->pSegInfo)) {
        SegInfoP_t s1 = &h->pSegInfo->aSegInfo[1];
        h->hHeapScanHandle[1] = HeapBeginTupleIdScan(aXid, pssDesc, s1->segId, s1,
                                                     (Count16_t)(h->pTableInfo->wAttrNum - h->wMainAttrNum),
                                                     h->pTableInfo->aAttrDesc + h->wMainAttrNum);
        if (h->hHeapScanHandle[1] == nullptr) {
            HeapEndScan(h->hHeapScanHandle[0]);
            ur_shb_drop(hSHB);
            return nullptr;
        }
    }
    return h;
}

// The own layout's attribute of table column i, and its part.
Count16_t layout_attr(HOTScanHandleP_t h, Id16_t i)
{
    // With two segments attribute 0 is the second row's id, so table column 3 is attribute 4; with
    // one segment the numbers agree.
    return (Count16_t)(two(h->pSegInfo) ? i + 1 : i);
}

// Positions the second scan on the current main row's second row.
bool position_second(HOTScanHandleP_t h, bool bAlways)
{
    // The second row's id is kept as 8 little-endian bytes. A missing value or HEAP_ROWID_NONE
    // leaves no row to stand on.
    Caddr_t s = HeapGetTupleAttr(h->hHeapScanHandle[0], 0);
    if (s == nullptr) {
        return false;
    }
    const TupId_t id = kv_get_le64(s);
    if (id == HEAP_ROWID_NONE) {
        return false;
    }
    // Reading several columns of one row needs a single fetch, as the second scan already stands
    // on the wanted id.
    if (!bAlways && HeapGetTupleId(h->hHeapScanHandle[1]) == id) {
        return true;
    }
    return HeapFetchByTupleId(h->hHeapScanHandle[1], id) != FALSE;
}

} // namespace

Handle_t HOTBeginTableScan(Xid_t Xid, SnapshotDescP_t pssDesc, TableInfoP_t pTbInfo, SegmentInfoP_t pSegInfo,
                           Handle_t hCallback, RelMatchCallbackFN_t fnTableMatch, Bool_t bAttach)
{
    return hot_scan_handle_init(acxid_of(Xid), pssDesc, pTbInfo, pSegInfo, hCallback, fnTableMatch, FALSE,
                                bAttach);
}

Handle_t HOTBeginTupIdScan(Xid_t Xid, SnapshotDescP_t pssDesc, TableInfoP_t pTbInfo, SegmentInfoP_t pSegInfo,
                           Handle_t hCallback, RelMatchCallbackFN_t fnTableMatch)
{
    return hot_scan_handle_init(acxid_of(Xid), pssDesc, pTbInfo, pSegInfo, hCallback, fnTableMatch, TRUE,
                                FALSE);
}

// The row filter is given the table scan's handle, so it can read the current row's columns
// through it. Rows it turns down are passed over in the same direction. The second scan is not
// moved here; the first read of one of its columns does that.
Bool_t HOTFetchNext(Handle_t hScan, Int_t dwScanDir)
{
    HOTScanHandleP_t h = S(hScan);
    for (;;) {
        if (!HeapFetchNext(h->hHeapScanHandle[0], dwScanDir)) {
            return FALSE;
        }
        if (h->fnTableMatch == nullptr || h->fnTableMatch(hScan, h->hCallback)) {
            return TRUE;
        }
    }
}

Bool_t HOTFetchByTupleId(Handle_t hScan, TupId_t tupId)
{
    return HeapFetchByTupleId(S(hScan)->hHeapScanHandle[0], tupId);
}

// With 3 of 5 columns in the main segment wMainAttrNum is 4, so column 4 is attribute 5 of the
// layout and attribute 5 - 4 = 1 of the second row. A null result can mean a column past the
// layout, which sets HEAP_ERR_ATTR_NULL, or a second row that could not be reached.
Caddr_t HOTGetTupleAttr(Handle_t hScan, Id16_t wAttrNo)
{
    HOTScanHandleP_t h = S(hScan);
    const Count16_t k = layout_attr(h, wAttrNo);
    if (k >= h->pTableInfo->wAttrNum) {
        ELOGSetLastError_(HEAP_ERR_ATTR_NULL);
        return nullptr;
    }
    if (h->abyPartNo[k] == 0) {
        return HeapGetTupleAttr(h->hHeapScanHandle[0], k);
    }
    if (!position_second(h, false)) {
        return nullptr;
    }
    return HeapGetTupleAttr(h->hHeapScanHandle[1], (Count16_t)(k - h->wMainAttrNum));
}

Bool_t HOTIsTupleAttrNull(Handle_t hScan, Id16_t wAttrNo)
{
    HOTScanHandleP_t h = S(hScan);
    const Count16_t k = layout_attr(h, wAttrNo);
    if (k >= h->pTableInfo->wAttrNum) {
        return TRUE;
    }
    if (h->abyPartNo[k] == 0) {
        return HeapIsTupleAttrNull(h->hHeapScanHandle[0], k);
    }
    if (!position_second(h, false)) {
        return FALSE;
    }
    return HeapIsTupleAttrNull(h->hHeapScanHandle[1], (Count16_t)(k - h->wMainAttrNum));
}

Bool_t HOTEqualTupleAttr(Handle_t hScan, Id16_t wAttrNo, Caddr_t pAttr)
{
    HOTScanHandleP_t h = S(hScan);
    const Count16_t k = layout_attr(h, wAttrNo);
    if (k >= h->pTableInfo->wAttrNum) {
        return FALSE;
    }
    if (h->abyPartNo[k] == 0) {
        return HeapEqualTupleAttr(h->hHeapScanHandle[0], k, pAttr);
    }
    // The comparison fetches the second row afresh, even when the scan already stands on its id.
    if (!position_second(h, true)) {
        return FALSE;
    }
    return HeapEqualTupleAttr(h->hHeapScanHandle[1], (Count16_t)(k - h->wMainAttrNum), pAttr);
}

TupId_t HOTGetTupId(Handle_t hScan)
{
    return HeapGetTupleId(S(hScan)->hHeapScanHandle[0]);
}

TupVer_t HOTGetTupVer(Handle_t hScan)
{
    return HeapGetTupVer(S(hScan)->hHeapScanHandle[0]);
}

SnapshotDescP_t HOTGetSnapshot(Handle_t hScan)
{
    return HeapGetSnapshot(S(hScan)->hHeapScanHandle[0]);
}

// Both heap scans must take the same number, or the two halves of a row would be read as of
// different moments.
void HOTSetSnapshotScn(Handle_t hScan, Scn_t scn)
{
    HOTScanHandleP_t h = S(hScan);
    for (Handle_t hs : h->hHeapScanHandle) {
        if (hs != nullptr) {
            HeapSetSnapshotScn(hs, scn);
        }
    }
}

Bool_t HOTGetScanStatus(Handle_t hScan, ScanStatusP_t pssStatus)
{
    *pssStatus = HeapGetScanStatus(S(hScan)->hHeapScanHandle[0]);
    return TRUE;
}

Count32_t HOTGetSeqScanPages(Handle_t hScan)
{
    Count32_t n = 0;
    for (Handle_t hs : S(hScan)->hHeapScanHandle) {
        n += hs != nullptr ? HeapGetSeqScanPages(hs) : 0;
    }
    return n;
}

Count32_t HOTGetRandScanPages(Handle_t hScan)
{
    Count32_t n = 0;
    for (Handle_t hs : S(hScan)->hHeapScanHandle) {
        n += hs != nullptr ? HeapGetRandScanPages(hs) : 0;
    }
    return n;
}

// Only the main scan skips, since the second segment is reached by row id. Zero pages succeeds
// without a call to the heap.
Bool_t HOTSkipPages(Handle_t hScan, Count_t dwPageNum)
{
    HOTScanHandleP_t h = S(hScan);
    if (h->hHeapScanHandle[0] == nullptr) {
        return FALSE;
    }
    return dwPageNum == 0 ? TRUE : HeapSkipPages(h->hHeapScanHandle[0], dwPageNum);
}

// A table scan handle is the block of its own scan heap buffer: ending it
// ends its heap scans and drops the buffer.
Bool_t HOTEndScan(Handle_t hScan)
{
    if (hScan == nullptr) {
        return FALSE;
    }
    HOTScanHandleP_t h = S(hScan);
    for (Handle_t hs : h->hHeapScanHandle) {
        if (hs != nullptr) {
            HeapEndScan(hs);
        }
    }
    // The handle lies inside this buffer, so the heap scans are ended first and h must not be
    // touched after the drop.
    ur_shb_drop(h->hSHB);
    return TRUE;
}

// The transaction is cleared first, so HOTReactivateScan must supply one before the handle serves
// an update or delete, which lock the table under h->aXid. On a failure the second scan may
// already be deactivated while the main one is not.
Bool_t HOTDeactivateScan(Handle_t hScan)
{
    HOTScanHandleP_t h = S(hScan);
    h->aXid = acxid_none();
    for (int i = 1; i >= 0; i--) {
        if (h->hHeapScanHandle[i] != nullptr && !HeapDeactivateScan(h->hHeapScanHandle[i], TRUE)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Unlike HOTDeactivateScan this keeps the handle's transaction and passes FALSE to the heap.
Bool_t HOTUnlatchPage(Handle_t hScan)
{
    HOTScanHandleP_t h = S(hScan);
    for (int i = 1; i >= 0; i--) {
        if (h->hHeapScanHandle[i] != nullptr && !HeapDeactivateScan(h->hHeapScanHandle[i], FALSE)) {
            return FALSE;
        }
    }
    return TRUE;
}

Bool_t HOTReactivateScan(Handle_t hScan, Xid_t Xid, SnapshotDescP_t pssDesc)
{
    HOTScanHandleP_t h = S(hScan);
    h->aXid = acxid_of(Xid);
    for (int i = 1; i >= 0; i--) {
        if (h->hHeapScanHandle[i] != nullptr &&
            !HeapReactivateScan(h->hHeapScanHandle[i], h->aXid, pssDesc)) {
            return FALSE;
        }
    }
    return TRUE;
}

void HOTInstallScanEnd(void)
{
    RHSetEndFunction(RH_LIST_HEAP_SCAN, HOTEndScan);
}
