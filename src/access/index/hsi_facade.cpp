// Index facade over the B-tree (see hsi_facade.h).
#include "src/access/index/hsi_facade.h"

#include <cstddef>
#include <cstdio>

#include "os/bytes.h"
#include "access/heap.h"
#include "src/access/index/bt_internal.h"
#include "src/storage/segment/seg.h"
#include "src/utils/support/scanlist.h"
#include "src/utils/util/simp_cmp.h"

using namespace bt;

namespace {

// State of an index build between HSICreateIndexBegin and HSICreateIndexEnd. idxInfo and segInfo
// are private copies owned by this descriptor, so the caller's structures may go away while rows
// are appended.
typedef struct tagIndexAppendDesc {
    AcXid_t aXid;
    IndexInfoP_t idxInfo;
    SegmentInfoP_t segInfo;
    Handle_t BTreeAppendDesc;
} IndexAppendDesc_t, *IndexAppendDescP_t;

typedef struct tagIndexBulkDesc {
    Count8_t bySubPartNum;
    Count16_t wAttrNum;
    Count8_t byMainPartAttrNum;
    // heapBulkDesc is null for a one-segment index, and HSIBulkLoadNext tells the two layouts
    // apart by that. A one-segment load does not assign it, so alloc has to hand out zeroed
    // memory.
    Handle_t btreeBulkDesc;
    Handle_t heapBulkDesc;
    AttrDescP_t aHeapAttr; // the heap part's descriptors (two segments)
} IndexBulkDesc_t, *IndexBulkDescP_t;

HSIScanHandleP_t hsi_of(Handle_t h)
{
    return (HSIScanHandleP_t)h;
}

// A primary index is searched by its unique columns alone. With byUniqueKeyNum 2 and byKeyNum 3, a
// primary index gives 2 and any other type gives 3.
Count16_t key_num(const IndexInfo_t *pi)
{
    return pi->byIndexType == INDEX_TYPE_PRIMARY ? pi->byUniqueKeyNum : pi->byKeyNum;
}

// n: the columns the B-tree holds ahead of the tuple id (all of them with
// one segment).
Count16_t main_part(const IndexInfo_t *pi, const SegmentInfo_t *ps)
{
    // With two segments the split point is kept in the low byte of the first segment's wAttrNum:
    // 0x0103 gives 3 main columns. The rest of the index's columns go to the heap part.
    return ps->wSegNum == 2 ? (Count16_t)(ps->aSegInfo[0].wAttrNum & 0xFF) : pi->wAttrNum;
}

// The B-tree's descriptors of a two-segment index: the layout's first n,
// then the 8-byte tuple id.
struct BtAttrs {
    // One entry more than the column limit, so the tuple id fits behind a full set of columns. For
    // n = 3, a[0] to a[2] are the layout's columns and a[3] is the tuple id. It is filled in for
    // one segment too, but count() then leaves it out.
    AttrDesc_t a[INDEX_MAX_COLUMNS + 1];
    Count16_t n;
    BtAttrs(const IndexInfo_t *pi, const SegmentInfo_t *ps)
    {
        n = main_part(pi, ps);
        // The cap keeps both the copy and the write to a[n] inside the array.
        if (n > INDEX_MAX_COLUMNS) {
            n = INDEX_MAX_COLUMNS;
        }
        memcpy(a, pi->aAttrDesc, sizeof(AttrDesc_t) * n);
        a[n] = AttrDesc_t{};
        a[n].dwAttrType = 8;
        a[n].wAttrNo = n;
        a[n].byPartNo = 0;
        a[n].byKeyProp = ATTR_KEY_ASC;
        a[n].fnKeyCmp = rowid_simp_cmp;
    }
    Count16_t count(const SegmentInfo_t *ps) const { return ps->wSegNum == 2 ? (Count16_t)(n + 1) : n; }
};

bool two(const SegmentInfo_t *ps)
{
    return ps->wSegNum == 2;
}

// Runs the B-tree call with the heap row's id in value slot n; the caller's
// slot is given back afterwards.
template <typename Call>
auto with_tuple_id(Caddr_t *asAttr, Count16_t n, RowId_t rid, Call call)
{
    Uint8_t aTup[8];
    kv_put_le64(aTup, rid.QuadPart);
    const Caddr_t saved = asAttr[n];
    asAttr[n] = aTup;
    auto r = call();
    asAttr[n] = saved;
    return r;
}

// The tuple id of the current row (B-tree column n); 0 when it cannot be
// read.
TupId_t tuple_id(HSIScanHandleP_t h)
{
    Caddr_t p = BTGetTupleAttr(h->btreeScanHandle, h->byMainPartAttrNum);
    return p != nullptr ? kv_get_le64(p) : 0;
}

// Fetches the heap row of the current index row.
bool fetch_heap(HSIScanHandleP_t h)
{
    const TupId_t t = tuple_id(h);
    return t != 0 && t != INVALID_ID64 && HeapFetchByTupleId(h->heapScanHandle, t);
}

// IndexInfo_t ends in a column array of varying length, so sizeof would not give its real size.
// Three columns need the header plus three descriptors; zero columns still get room for one.
Size_t index_info_size(Count16_t wAttrNum)
{
    return offsetof(IndexInfo_t, aAttrDesc) + sizeof(AttrDesc_t) * (wAttrNum > 0 ? wAttrNum : 1);
}

// heapScanHandle and btreeScanHandle are not set here. opened() fills them in, and the code that
// ends, unlatches or reactivates a scan takes a null heap handle to mean one segment, so the
// memory must come zeroed.
HSIScanHandleP_t new_scan(AcXid_t aXid, IndexInfoP_t pi, SegmentInfoP_t ps, Handle_t hCallback,
                          RelMatchCallbackFN_t fn)
{
    HSIScanHandleP_t h = (HSIScanHandleP_t)alloc(sizeof(HSIScanHandle_t));
    if (h == nullptr) {
        return nullptr;
    }
    h->aXid = aXid;
    h->hCallback = hCallback;
    h->fnIndexMatch = fn;
    h->bySubPartNum = (Count8_t)ps->wSegNum;
    h->wAttrNum = pi->wAttrNum;
    h->byMainPartAttrNum = (Count8_t)main_part(pi, ps);
    h->bySysAttrNum = pi->bySysAttrNum;
    h->byIndexType = pi->byIndexType;
    return h;
}

// The B-tree scan opened: with two segments the heap part's tuple-id scan
// too; a scan that cannot be opened whole is closed again.
Handle_t opened(HSIScanHandleP_t h, Handle_t hBt, AcXid_t aXid, SnapshotDescP_t pss, IndexInfoP_t pi,
                SegmentInfoP_t ps)
{
    if (hBt == nullptr) {
        release(h);
        return nullptr;
    }
    h->btreeScanHandle = hBt;
    if (two(ps)) {
        const Count16_t n = h->byMainPartAttrNum;
        // The heap part holds the columns from n on: with 5 columns and n = 3 it gets 2
        // descriptors, starting at aAttrDesc[3]. subsId of the first segment is the heap segment's
        // id, stored there by HSICreateIndexBegin.
        h->heapScanHandle = HeapBeginTupleIdScan(aXid, pss, ps->aSegInfo[0].subsId, &ps->aSegInfo[1],
                                                 (Count16_t)(pi->wAttrNum - n), pi->aAttrDesc + n);
        if (h->heapScanHandle == nullptr) {
            BTEndScan(hBt);
            release(h);
            return nullptr;
        }
    }
    return (Handle_t)h;
}

} // namespace

Handle_t HSIBeginFullScan(AcXid_t aXid, SnapshotDescP_t pssDesc, IndexInfoP_t pi, SegmentInfoP_t ps,
                          Handle_t hCallback, RelMatchCallbackFN_t fnIndexFilterMatch, Bool_t bAttach)
{
    HSIScanHandleP_t h = new_scan(aXid, pi, ps, hCallback, fnIndexFilterMatch);
    if (h == nullptr) {
        return nullptr;
    }
    BtAttrs bt(pi, ps);
    return opened(h,
                  BTBeginFullScan(aXid, pssDesc, ps->aSegInfo[0].segId, &ps->aSegInfo[0], bt.count(ps),
                                  key_num(pi), pi->byUniqueKeyNum, ps->aSegInfo[0].byStoreType, bt.a,
                                  bAttach),
                  aXid, pssDesc, pi, ps);
}

// No filter is installed, so HSIFetchNext on such a scan returns the B-tree's rows unfiltered.
Handle_t HSIBeginUniqueScan(AcXid_t aXid, SnapshotDescP_t pssDesc, IndexInfoP_t pi, SegmentInfoP_t ps)
{
    HSIScanHandleP_t h = new_scan(aXid, pi, ps, nullptr, nullptr);
    if (h == nullptr) {
        return nullptr;
    }
    BtAttrs bt(pi, ps);
    return opened(h,
                  BTBeginUniqueScan(aXid, pssDesc, ps->aSegInfo[0].segId, &ps->aSegInfo[0], bt.count(ps),
                                    key_num(pi), pi->byUniqueKeyNum, ps->aSegInfo[0].byStoreType, bt.a),
                  aXid, pssDesc, pi, ps);
}

Handle_t HSIBeginRangeScan(AcXid_t aXid, SnapshotDescP_t pssDesc, IndexInfoP_t pi, SegmentInfoP_t ps,
                           HSIScanKeyP_t pFirstKey, HSIScanKeyP_t pLastKey, Handle_t hCallback,
                           RelMatchCallbackFN_t fnIndexFilterMatch)
{
    HSIScanHandleP_t h = new_scan(aXid, pi, ps, hCallback, fnIndexFilterMatch);
    if (h == nullptr) {
        return nullptr;
    }
    BtAttrs bt(pi, ps);
    return opened(h,
                  BTBeginRangeScan(aXid, pssDesc, ps->aSegInfo[0].segId, &ps->aSegInfo[0], bt.count(ps),
                                   key_num(pi), pi->byUniqueKeyNum, ps->aSegInfo[0].byStoreType, bt.a,
                                   pFirstKey, pLastKey),
                  aXid, pssDesc, pi, ps);
}

// Rows the filter turns down are skipped in the same direction until one passes or the B-tree has
// no more. The filter gets the facade's handle, so it can read columns through HSIGetTupleAttr,
// heap columns included. FALSE stands for the end of the scan and for an error alike.
Bool_t HSIFetchNext(Handle_t hScan, Int_t dwScanDir)
{
    HSIScanHandleP_t h = hsi_of(hScan);
    for (;;) {
        if (!BTFetchNext(h->btreeScanHandle, dwScanDir)) {
            return FALSE;
        }
        if (h->fnIndexMatch == nullptr || h->fnIndexMatch(hScan, h->hCallback)) {
            return TRUE;
        }
    }
}

// The filter given when the scan was opened is not applied here, unlike in HSIFetchNext.
Bool_t HSIFetchByKey(Handle_t hScan, Caddr_t *asAttr, PageIdPartP_t pPipGuess)
{
    return BTFetchByKey(hsi_of(hScan)->btreeScanHandle, asAttr, pPipGuess);
}

// Callers number the columns as in the index's layout, whatever the number of segments. With a
// main part of 3, columns 0 to 2 come from the B-tree and column 4 is heap column 1.
Caddr_t HSIGetTupleAttr(Handle_t hScan, Id16_t wAttrNo)
{
    HSIScanHandleP_t h = hsi_of(hScan);
    if (h->bySubPartNum != 2 || wAttrNo < h->byMainPartAttrNum) {
        return BTGetTupleAttr(h->btreeScanHandle, wAttrNo);
    }
    // The heap row is fetched again for every column it gives.
    if (!fetch_heap(h)) {
        return nullptr;
    }
    return HeapGetTupleAttr(h->heapScanHandle, (Count16_t)(wAttrNo - h->byMainPartAttrNum));
}

TupId_t HSIGetTupId(Handle_t hScan)
{
    HSIScanHandleP_t h = hsi_of(hScan);
    // The system columns close the main part, and the first of them is the one read: with 5 main
    // columns and 2 system columns that is column 3. This is not the link to the index's own heap
    // part, which tuple_id reads.
    Caddr_t p = BTGetTupleAttr(h->btreeScanHandle, (Count16_t)(h->byMainPartAttrNum - h->bySysAttrNum));
    return p != nullptr ? kv_get_le64(p) : 0;
}

SegId_t HSIGetSegmentId(Handle_t hScan)
{
    HSIScanHandleP_t h = hsi_of(hScan);
    Caddr_t p = BTGetTupleAttr(h->btreeScanHandle, (Count16_t)(h->wAttrNum - 1));
    // The value is taken from the last column of the layout. SEG_ID_NONE marks an unreadable one,
    // where the tuple id getters return 0.
    return p != nullptr ? kv_get_le64(p) : SEG_ID_NONE;
}

PageIdPart_t HSIGetCurPageId(Handle_t hScan)
{
    return BTGetCurPageId(hsi_of(hScan)->btreeScanHandle);
}

Bool_t HSIXcheckTuple(Handle_t hScan, BoolP_t checkOK, BoolP_t retry)
{
    return BTXCheckTuple(hsi_of(hScan)->btreeScanHandle, checkOK, retry);
}

void HSISetSnapshotScn(Handle_t hScan, Scn_t scn)
{
    BTSetSnapshotScn(hsi_of(hScan)->btreeScanHandle, scn);
}

// Differs from HSIDeactivateScan only in the flag handed to both parts. In either function the
// heap scan is left alone if the B-tree call fails.
Bool_t HSIUnLatchScan(Handle_t hScan)
{
    HSIScanHandleP_t h = hsi_of(hScan);
    return BTDeActiveScan(h->btreeScanHandle, FALSE) &&
           (h->heapScanHandle == nullptr || HeapDeactivateScan(h->heapScanHandle, FALSE));
}

Bool_t HSIDeactivateScan(Handle_t hScan)
{
    HSIScanHandleP_t h = hsi_of(hScan);
    return BTDeActiveScan(h->btreeScanHandle, TRUE) &&
           (h->heapScanHandle == nullptr || HeapDeactivateScan(h->heapScanHandle, TRUE));
}

Bool_t HSIReactivateScan(Handle_t hScan, AcXid_t aXid, SnapshotDescP_t pssDesc)
{
    HSIScanHandleP_t h = hsi_of(hScan);
    // Stored before the two scans are reactivated, so it stays changed even if one of them fails.
    h->aXid = aXid;
    return BTReActiveScan(h->btreeScanHandle, aXid, pssDesc) &&
           (h->heapScanHandle == nullptr || HeapReactivateScan(h->heapScanHandle, aXid, pssDesc));
}

// The heap scan ends before the B-tree scan. On failure the handle is kept rather than released,
// and a heap scan already ended is set to null, so a second call picks up where the first stopped.
// After TRUE the handle is gone.
Bool_t HSIEndScan(Handle_t hIndexScan)
{
    if (hIndexScan == nullptr) {
        return FALSE;
    }
    HSIScanHandleP_t h = hsi_of(hIndexScan);
    if (h->heapScanHandle != nullptr) {
        if (!HeapEndScan(h->heapScanHandle)) {
            return FALSE;
        }
        h->heapScanHandle = nullptr;
    }
    if (h->btreeScanHandle != nullptr && !BTEndScan(h->btreeScanHandle)) {
        return FALSE;
    }
    release(h);
    return TRUE;
}

Bool_t HSIMarkUpdate(Handle_t hScan)
{
    HSIScanHandleP_t h = hsi_of(hScan);
    if (h->bySubPartNum == 2 && tuple_id(h) == 0) {
        return FALSE;
    }
    // The id is taken before the B-tree row is marked, so finding the heap row does not depend on
    // what the scan's current row reads like afterwards.
    const TupId_t t = h->bySubPartNum == 2 ? tuple_id(h) : 0;
    if (!BTMarkUpdateTuple(h->btreeScanHandle)) {
        return FALSE;
    }
    return h->bySubPartNum != 2 ||
           (HeapFetchByTupleId(h->heapScanHandle, t) && HeapMarkUpdateTuple(h->heapScanHandle));
}

// Columns are split between the two parts at n. adwAttrOff must list the main part's columns ahead
// of the heap's, because the split is found by counting from the front and everything after it
// goes to the heap.
Bool_t HSIUpdateTuple(Handle_t hScan, Count16_t wAttrNum, Off16_t *adwAttrOff, Caddr_t *asAttr)
{
    if (wAttrNum == 0) {
        return TRUE;
    }
    HSIScanHandleP_t h = hsi_of(hScan);
    if (h->bySubPartNum != 2) {
        return BTUpdateTuple(h->btreeScanHandle, wAttrNum, adwAttrOff, asAttr);
    }
    const Count16_t n = h->byMainPartAttrNum;
    Count16_t k = 0;
    // With n = 3 and offsets {1, 4, 5} this stops at k = 1: column 1 goes to the B-tree, and the
    // heap gets offsets {1, 2} with the values from asAttr + 1.
    while (k < wAttrNum && adwAttrOff[k] < n) {
        k++;
    }
    // Read before the B-tree update, which may change the current row; the heap row is fetched by
    // this saved id later.
    const TupId_t t = tuple_id(h);
    if (t == 0) {
        return FALSE;
    }
    // Called even when k is 0, that is, when only heap columns change.
    if (!BTUpdateTuple(h->btreeScanHandle, k, adwAttrOff, asAttr)) {
        return FALSE;
    }
    if (k == wAttrNum) {
        return TRUE;
    }
    Off16_t *aHeapCols = (Off16_t *)alloc(sizeof(Off16_t) * (wAttrNum - k));
    if (aHeapCols == nullptr) {
        return FALSE;
    }
    for (Count16_t i = k; i < wAttrNum; i++) {
        aHeapCols[i - k] = (Off16_t)(adwAttrOff[i] - n);
    }
    const Bool_t b =
        HeapFetchByTupleId(h->heapScanHandle, t) &&
        HeapUpdateTuple(h->heapScanHandle, (Count16_t)(wAttrNum - k), aHeapCols, asAttr + k, FALSE);
    release(aHeapCols);
    return b;
}

Bool_t HSIDeleteTuple(Handle_t hScan)
{
    HSIScanHandleP_t h = hsi_of(hScan);
    const bool bTwo = h->bySubPartNum == 2;
    // The heap row is fetched while the index row can still give its tuple id. HeapDeleteTuple
    // then works on the row fetched here, after the B-tree row is gone.
    if (bTwo && !fetch_heap(h)) {
        return FALSE;
    }
    return BTDeleteTuple(h->btreeScanHandle, h->byIndexType == INDEX_TYPE_CLUSTERED ? TRUE : FALSE) &&
           (!bTwo || HeapDeleteTuple(h->heapScanHandle));
}

// The heap row goes in first because its row id becomes the tuple id stored in the B-tree.
// Failures found here are reported as BT_NO_ROOT, whereas HSIBulkLoadNext uses INVALID_ID64.
PageIdPart_t HSIInsertTuple(AcXid_t aXid, IndexInfoP_t pi, SegmentInfoP_t ps, Caddr_t *asAttr)
{
    PageIdPart_t none;
    none.QuadPart = BT_NO_ROOT;
    // The row lock on the index's segment comes before either part is written, for both layouts.
    if (!hooks().fnLockSegment(aXid, ps->aSegInfo[0].segId, BT_LOCK_ROW)) {
        return none;
    }
    if (!two(ps)) {
        return BTInsertTuple(aXid, &ps->aSegInfo[0], pi->wAttrNum, key_num(pi), pi->byUniqueKeyNum,
                             ps->aSegInfo[0].byStoreType, pi->aAttrDesc, ps->aSegInfo[0].segId, asAttr);
    }
    BtAttrs bt(pi, ps);
    const Count16_t n = bt.n;
    const RowId_t rid = HeapInsertTuple(aXid, ps->aSegInfo[0].subsId, (Count16_t)(pi->wAttrNum - n),
                                        pi->aAttrDesc + n, asAttr + n, &ps->aSegInfo[1]);
    if (rid.QuadPart == INVALID_ID64) {
        return none;
    }
    return with_tuple_id(asAttr, n, rid, [&] {
        return BTInsertTuple(aXid, &ps->aSegInfo[0], (Count16_t)(n + 1), key_num(pi), pi->byUniqueKeyNum,
                             ps->aSegInfo[0].byStoreType, bt.a, ps->aSegInfo[0].segId, asAttr);
    });
}

Bool_t HSILockIndex(AcXid_t aXid, RelId_t indexId, Mode8_t byLockMode)
{
    return hooks().fnLockSegment(aXid, indexId, byLockMode);
}

Bool_t HSITruncateIndex(AcXid_t aXid, SegmentInfoP_t ps)
{
    // The lock must be held before anything is emptied, and the short-circuit keeps that order:
    // lock, heap part, B-tree segment. A failed step stops the ones after it.
    if (!HSILockIndex(aXid, ps->aSegInfo[0].segId, BT_LOCK_SMO) ||
        (two(ps) && !HeapTruncate(aXid, &ps->aSegInfo[1])) || !SEGTruncateSegment(aXid, &ps->aSegInfo[0])) {
        return FALSE;
    }
    RowId_t rid = {};
    // The truncated segment has no pages for the tree, so a fresh empty leaf is made and recorded
    // as the segment's private page. Without it the next access would find no tree to start from.
    // The page comes back latched and is let go before the segment is updated.
    PageP_t p = bt_get_new_page(aXid, &ps->aSegInfo[0], nullptr, &rid, PAGE_TYPE_PLBLOCK, TRUE,
                                PLBLOCK_NO_POS, 0, nullptr, nullptr, 0, nullptr);
    if (p == nullptr) {
        return FALSE;
    }
    unlatch(p);
    return SEGSetPrivPageId(aXid, ps->aSegInfo[0].segId, rid);
}

Bool_t HSIDropIndex(AcXid_t aXid, SegmentInfoP_t ps)
{
    if (!HSILockIndex(aXid, ps->aSegInfo[0].segId, BT_LOCK_SMO)) {
        return FALSE;
    }
    if (two(ps)) {
        HeapDrop(aXid, &ps->aSegInfo[1]);
    }
    return SEGDropSegment(aXid, &ps->aSegInfo[0]);
}

// ps is both input and output: the new B-tree's segment id, the heap's id and the link between
// them (subsId) are written into it. Later calls need these values, so the caller has to keep
// them.
Handle_t HSICreateIndexBegin(AcXid_t aXid, IndexInfoP_t pi, SegmentInfoP_t ps, RelIdP_t prelIndex,
                             Mode8_t byIndexType)
{
    if (pi->wAttrNum > INDEX_MAX_COLUMNS) {
        ELOGSetLastError_(HSI_ERR_TOO_MANY_COLUMNS, (Uint32_t)pi->wAttrNum);
        return nullptr;
    }
    const SegInfo_t &s0 = ps->aSegInfo[0];
    // The accepted ranges are 0 to 99 for byPctFree and 1 to 99 for byPctUsed. Both checks, and
    // the one on the column count, come before anything is created, so there is nothing to undo.
    if (s0.byPctFree >= 100 || s0.byPctUsed == 0 || s0.byPctUsed >= 100) {
        ELOGSetLastError_(HSI_ERR_PCT);
        return nullptr;
    }
    BtAttrs bt(pi, ps);
    // The heap part's column count is computed as wAttrNum - n in an unsigned type; fewer columns
    // than n would wrap to a huge count.
    if (pi->wAttrNum < bt.n) {
        return nullptr;
    }
    SegId_t heapId = SEG_ID_NONE;
    // The heap is created ahead of the tree, and each later failure in this function drops it
    // again.
    if (two(ps)) {
        heapId = HeapCreateHeap(aXid, &ps->aSegInfo[1]);
        if (heapId == SEG_ID_NONE) {
            return nullptr;
        }
        ps->aSegInfo[1].segId = heapId;
    }
    Handle_t hBt = BTCreateTreeBegin(aXid, bt.count(ps), pi->byKeyNum, pi->byUniqueKeyNum, byIndexType, bt.a,
                                     &ps->aSegInfo[0], prelIndex);
    if (hBt == nullptr) {
        if (two(ps)) {
            HeapDrop(aXid, &ps->aSegInfo[1]);
        }
        return nullptr;
    }
    ps->aSegInfo[0].segId = *prelIndex;
    ps->aSegInfo[0].subsId = heapId;
    IndexAppendDescP_t d = (IndexAppendDescP_t)alloc(sizeof(IndexAppendDesc_t));
    IndexInfoP_t pInfo = (IndexInfoP_t)alloc(index_info_size(pi->wAttrNum));
    SegmentInfoP_t pSeg = (SegmentInfoP_t)alloc(sizeof(SegmentInfo_t));
    // Checked together, so release has to accept null for those that were not allocated. The
    // half-built tree is given up as well as the heap.
    if (d == nullptr || pInfo == nullptr || pSeg == nullptr) {
        release(d);
        release(pInfo);
        release(pSeg);
        bt_create_tree_fail(hBt);
        if (two(ps)) {
            HeapDrop(aXid, &ps->aSegInfo[1]);
        }
        return nullptr;
    }
    // The copies are made after the new segment ids have been written to ps, because
    // HSIAppendIndex takes the heap's id from the copy.
    memcpy(pInfo, pi, index_info_size(pi->wAttrNum));
    *pSeg = *ps;
    d->aXid = aXid;
    d->idxInfo = pInfo;
    d->segInfo = pSeg;
    d->BTreeAppendDesc = hBt;
    return (Handle_t)d;
}

// As in HSIInsertTuple, the heap row comes first to supply the tuple id, but no lock is taken per
// row. With 5 columns and n = 3, values 3 and 4 go to the heap and the B-tree gets values 0 to 2
// plus the id.
Bool_t HSIAppendIndex(Handle_t hCreate, Caddr_t *asAttr)
{
    IndexAppendDescP_t d = (IndexAppendDescP_t)hCreate;
    if (!two(d->segInfo)) {
        return BTAppendTree(d->BTreeAppendDesc, asAttr);
    }
    const Count16_t n = main_part(d->idxInfo, d->segInfo);
    const RowId_t rid =
        HeapInsertTuple(d->aXid, d->segInfo->aSegInfo[0].subsId, (Count16_t)(d->idxInfo->wAttrNum - n),
                        d->idxInfo->aAttrDesc + n, asAttr + n, &d->segInfo->aSegInfo[1]);
    if (rid.QuadPart == INVALID_ID64) {
        return FALSE;
    }
    return with_tuple_id(asAttr, n, rid, [&] { return BTAppendTree(d->BTreeAppendDesc, asAttr); });
}

// The descriptor and its copies are released whether or not the tree could be finished, so the
// handle is dead even after FALSE. HSIEndScan and HSIEndBulkLoad keep theirs in that case.
Bool_t HSICreateIndexEnd(Handle_t hIndexCreate)
{
    if (hIndexCreate == nullptr) {
        return FALSE;
    }
    IndexAppendDescP_t d = (IndexAppendDescP_t)hIndexCreate;
    const Bool_t b = BTCreateTreeEnd(d->BTreeAppendDesc);
    release(d->idxInfo);
    release(d->segInfo);
    release(d);
    return b;
}

Handle_t HSIBeginBulkLoad(AcXid_t aXid, IndexInfoP_t pi, SegmentInfoP_t ps, Scn_t commitScn,
                          Bool_t bNeedLogging)
{
    IndexBulkDescP_t d = (IndexBulkDescP_t)alloc(sizeof(IndexBulkDesc_t));
    if (d == nullptr) {
        return nullptr;
    }
    BtAttrs bt(pi, ps);
    d->bySubPartNum = (Count8_t)ps->wSegNum;
    d->wAttrNum = pi->wAttrNum;
    d->byMainPartAttrNum = (Count8_t)bt.n;
    d->btreeBulkDesc =
        BTBeginBulkLoad(aXid, &ps->aSegInfo[0], bt.count(ps), key_num(pi), pi->byUniqueKeyNum,
                        ps->aSegInfo[0].byStoreType, bt.a, ps->aSegInfo[0].segId, bNeedLogging, commitScn);
    if (d->btreeBulkDesc == nullptr) {
        release(d);
        return nullptr;
    }
    if (two(ps)) {
        const Count16_t r = (Count16_t)(pi->wAttrNum - bt.n);
        // At least one entry is asked for, so a null result means a failed allocation even when
        // the heap part has no columns.
        d->aHeapAttr = (AttrDescP_t)alloc(sizeof(AttrDesc_t) * (r > 0 ? r : 1));
        d->heapBulkDesc = d->aHeapAttr == nullptr ? nullptr
                                                  : HeapDPLoadBegin(aXid, commitScn, r, pi->aAttrDesc + bt.n,
                                                                    &ps->aSegInfo[1], bNeedLogging);
        if (d->heapBulkDesc == nullptr) {
            // The B-tree load is already running at this point and has to be ended before its
            // descriptor is released.
            BTEndBulkLoad(d->btreeBulkDesc);
            release(d->aHeapAttr);
            release(d);
            return nullptr;
        }
        // HeapDPLoadNext wants the column descriptors again for each row, so the load keeps its
        // own copy instead of relying on the caller's IndexInfo_t.
        memcpy(d->aHeapAttr, pi->aAttrDesc + bt.n, sizeof(AttrDesc_t) * r);
    }
    return (Handle_t)d;
}

// A failed heap row is reported as INVALID_ID64 and no B-tree entry is made for it, so the index
// does not get an entry without a heap row.
PageIdPart_t HSIBulkLoadNext(Handle_t hLoad, Caddr_t *asAttr)
{
    IndexBulkDescP_t d = (IndexBulkDescP_t)hLoad;
    if (d->heapBulkDesc == nullptr) {
        return BTBulkLoadNext(d->btreeBulkDesc, asAttr);
    }
    const Count16_t n = d->byMainPartAttrNum;
    const RowId_t rid =
        HeapDPLoadNext(d->heapBulkDesc, d->aHeapAttr, (Count16_t)(d->wAttrNum - n), asAttr + n);
    if (rid.QuadPart == INVALID_ID64) {
        PageIdPart_t none;
        none.QuadPart = INVALID_ID64;
        return none;
    }
    return with_tuple_id(asAttr, n, rid, [&] { return BTBulkLoadNext(d->btreeBulkDesc, asAttr); });
}

// The heap load ends first, and each part's handle is cleared once it has ended, so after a
// failure a repeated call goes on with what is left. No rows may be loaded in between: with
// heapBulkDesc cleared, HSIBulkLoadNext would treat the index as one with a single segment.
Bool_t HSIEndBulkLoad(Handle_t hLoad)
{
    IndexBulkDescP_t d = (IndexBulkDescP_t)hLoad;
    if (d->heapBulkDesc != nullptr) {
        if (!HeapDPLoadEnd(d->heapBulkDesc)) {
            return FALSE;
        }
        d->heapBulkDesc = nullptr;
    }
    if (d->btreeBulkDesc != nullptr) {
        if (!BTEndBulkLoad(d->btreeBulkDesc)) {
            return FALSE;
        }
        d->btreeBulkDesc = nullptr;
    }
    release(d->aHeapAttr);
    release(d);
    return TRUE;
}

Bool_t HSIPrefetchByKeys(Handle_t, Count16_t, CaddrP_t *)
{
    return FALSE;
}

Bool_t HSISkipPages(Handle_t, Count_t)
{
    return FALSE;
}

Bool_t HSIOptimizeIndex(Xid_t, RelId_t, IndexInfoP_t, SegmentInfoP_t)
{
    return FALSE;
}

namespace {

// Takes a latched page and unlatches it before returning. The page's own type decides whether to
// go down; wLevel is merely counted down and passed on.
void hsi_dump(PageP_t p, Count16_t wLevel)
{
    const PageIdPart_t pip = page_id(p);
    if (is_nonleaf(p)) {
        printf("**********************************************************************\n");
        printf("non leaf page fileId: %d, pageId: %d\n", pip.wFileId, (int)pip.dwPageId);
        const Count16_t n = IBlockGetItemCount(p);
        printf("the count of page is %d\n", n);
        for (Count16_t i = 0; i < n; i++) {
            Size16_t w;
            PageIdPart_t child;
            // An entry without a key or child is reported and skipped, and so, silently, is a
            // child that cannot be latched. One such entry does not end the dump.
            if (page_key(p, i, &w, &child) == nullptr || pip_none(child)) {
                printf("the %d th son is NULL", i);
                continue;
            }
            PageP_t pc = latch(pip_of(child.QuadPart), BUF_LATCH_SHARED);
            if (pc == nullptr) {
                continue;
            }
            printf("----------------------------------------------------------------------\n");
            printf("fileId: %d, pageId: %d's child %d is fileId: %d, pageId: %d\n", pip.wFileId,
                   (int)pip.dwPageId, i, child.wFileId, (int)child.dwPageId);
            // The parent keeps its shared latch during the recursion, so one latch per level is
            // held on the way down. The child's latch is released by the call itself.
            hsi_dump(pc, (Count16_t)(wLevel - 1));
        }
    } else if (is_leaf(p)) {
        printf("leaf page fileId: %d, pageId: %d\n", pip.wFileId, (int)pip.dwPageId);
        printf("the count of page is %d\n", PLBlockGetItemCount(p));
    }
    unlatch(p);
}

} // namespace

void HSIDump(RelId_t indexId)
{
    // The root word carries the level in its top 16 bits and the page address below them: a root
    // of 0x0002000000010005 gives level 2.
    const Uint64_t root = bt_root(indexId);
    if (root == BT_NO_ROOT) {
        return;
    }
    const PageIdPart_t pip = pip_of(root);
    PageP_t p = latch(pip, BUF_LATCH_SHARED);
    if (p == nullptr) {
        return;
    }
    printf("\n\n----------------------------------------------------------------------\nroot level :%d "
           "fileId:%d "
           "pageId:%d\n",
           (int)(root >> 48), pip.wFileId, (int)pip.dwPageId);
    // The latch on the root passes to hsi_dump, so it must not be unlatched here.
    hsi_dump(p, (Count16_t)(root >> 48));
}

// Tells the two handle lists how to end entries of their kind, so scans and index builds can be
// ended through the list without knowing the facade. Both functions fit because they take a bare
// handle and return FALSE for null.
void HSIInstallScanEnds(void)
{
    RHSetEndFunction(RH_LIST_INDEX_SCAN, HSIEndScan);
    RHSetEndFunction(RH_LIST_INDEX_CREATE, HSICreateIndexEnd);
}
