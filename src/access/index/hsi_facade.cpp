// Index facade over the B-tree (see hsi_facade.h).
#include "src/access/index/hsi_facade.h"

#include <cstddef>
#include <cstdio>

#include "os/bytes.h"
#include "src/access/index/bt_internal.h"
#include "src/storage/segment/seg.h"
#include "src/utils/support/scanlist.h"

using namespace bt;

namespace {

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
    Handle_t btreeBulkDesc;
    Handle_t heapBulkDesc;
} IndexBulkDesc_t, *IndexBulkDescP_t;

HSIScanHandleP_t hsi_of(Handle_t h)
{
    return (HSIScanHandleP_t)h;
}

Count16_t key_num(const IndexInfo_t *pi)
{
    return pi->byIndexType == INDEX_TYPE_PRIMARY ? pi->byUniqueKeyNum : pi->byKeyNum;
}

// The heap part of a two-segment index is not reachable from this build.
bool one_segment(const SegmentInfo_t *ps)
{
    if (ps->wSegNum == 1) {
        return true;
    }
    refuse("索引的堆段不可用", ps->aSegInfo[0].segId);
    return false;
}

Size_t index_info_size(Count16_t wAttrNum)
{
    return offsetof(IndexInfo_t, aAttrDesc) + sizeof(AttrDesc_t) * (wAttrNum > 0 ? wAttrNum : 1);
}

HSIScanHandleP_t new_scan(AcXid_t aXid, IndexInfoP_t pi, SegmentInfoP_t ps, Handle_t hCallback,
                          RelMatchCallbackFN_t fn)
{
    if (!one_segment(ps)) {
        return nullptr;
    }
    HSIScanHandleP_t h = (HSIScanHandleP_t)alloc(sizeof(HSIScanHandle_t));
    if (h == nullptr) {
        return nullptr;
    }
    h->aXid = aXid;
    h->hCallback = hCallback;
    h->fnIndexMatch = fn;
    h->bySubPartNum = (Count8_t)ps->wSegNum;
    h->wAttrNum = pi->wAttrNum;
    h->byMainPartAttrNum = (Count8_t)pi->wAttrNum;
    h->bySysAttrNum = pi->bySysAttrNum;
    h->byIndexType = pi->byIndexType;
    return h;
}

Handle_t opened(HSIScanHandleP_t h, Handle_t hBt)
{
    if (hBt == nullptr) {
        release(h);
        return nullptr;
    }
    h->btreeScanHandle = hBt;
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
    return opened(h, BTBeginFullScan(aXid, pssDesc, ps->aSegInfo[0].segId, &ps->aSegInfo[0], pi->wAttrNum,
                                     key_num(pi), pi->byUniqueKeyNum, ps->aSegInfo[0].byStoreType,
                                     pi->aAttrDesc, bAttach));
}

Handle_t HSIBeginUniqueScan(AcXid_t aXid, SnapshotDescP_t pssDesc, IndexInfoP_t pi, SegmentInfoP_t ps)
{
    HSIScanHandleP_t h = new_scan(aXid, pi, ps, nullptr, nullptr);
    if (h == nullptr) {
        return nullptr;
    }
    return opened(h, BTBeginUniqueScan(aXid, pssDesc, ps->aSegInfo[0].segId, &ps->aSegInfo[0], pi->wAttrNum,
                                       key_num(pi), pi->byUniqueKeyNum, ps->aSegInfo[0].byStoreType,
                                       pi->aAttrDesc));
}

Handle_t HSIBeginRangeScan(AcXid_t aXid, SnapshotDescP_t pssDesc, IndexInfoP_t pi, SegmentInfoP_t ps,
                           HSIScanKeyP_t pFirstKey, HSIScanKeyP_t pLastKey, Handle_t hCallback,
                           RelMatchCallbackFN_t fnIndexFilterMatch)
{
    HSIScanHandleP_t h = new_scan(aXid, pi, ps, hCallback, fnIndexFilterMatch);
    if (h == nullptr) {
        return nullptr;
    }
    return opened(h, BTBeginRangeScan(aXid, pssDesc, ps->aSegInfo[0].segId, &ps->aSegInfo[0], pi->wAttrNum,
                                      key_num(pi), pi->byUniqueKeyNum, ps->aSegInfo[0].byStoreType,
                                      pi->aAttrDesc, pFirstKey, pLastKey));
}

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

Bool_t HSIFetchByKey(Handle_t hScan, Caddr_t *asAttr, PageIdPartP_t pPipGuess)
{
    return BTFetchByKey(hsi_of(hScan)->btreeScanHandle, asAttr, pPipGuess);
}

Caddr_t HSIGetTupleAttr(Handle_t hScan, Id16_t wAttrNo)
{
    return BTGetTupleAttr(hsi_of(hScan)->btreeScanHandle, wAttrNo);
}

TupId_t HSIGetTupId(Handle_t hScan)
{
    HSIScanHandleP_t h = hsi_of(hScan);
    Caddr_t p = BTGetTupleAttr(h->btreeScanHandle, (Count16_t)(h->byMainPartAttrNum - h->bySysAttrNum));
    return p != nullptr ? kv_get_le64(p) : 0;
}

SegId_t HSIGetSegmentId(Handle_t hScan)
{
    HSIScanHandleP_t h = hsi_of(hScan);
    Caddr_t p = BTGetTupleAttr(h->btreeScanHandle, (Count16_t)(h->wAttrNum - 1));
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

Bool_t HSIUnLatchScan(Handle_t hScan)
{
    return BTDeActiveScan(hsi_of(hScan)->btreeScanHandle, FALSE);
}

Bool_t HSIDeactivateScan(Handle_t hScan)
{
    return BTDeActiveScan(hsi_of(hScan)->btreeScanHandle, TRUE);
}

Bool_t HSIReactivateScan(Handle_t hScan, AcXid_t aXid, SnapshotDescP_t pssDesc)
{
    HSIScanHandleP_t h = hsi_of(hScan);
    h->aXid = aXid;
    return BTReActiveScan(h->btreeScanHandle, aXid, pssDesc);
}

Bool_t HSIEndScan(Handle_t hIndexScan)
{
    if (hIndexScan == nullptr) {
        return FALSE;
    }
    HSIScanHandleP_t h = hsi_of(hIndexScan);
    if (h->btreeScanHandle != nullptr && !BTEndScan(h->btreeScanHandle)) {
        return FALSE;
    }
    release(h);
    return TRUE;
}

Bool_t HSIMarkUpdate(Handle_t hScan)
{
    return BTMarkUpdateTuple(hsi_of(hScan)->btreeScanHandle);
}

Bool_t HSIUpdateTuple(Handle_t hScan, Count16_t wAttrNum, Off16_t *adwAttrOff, Caddr_t *asAttr)
{
    if (wAttrNum == 0) {
        return TRUE;
    }
    return BTUpdateTuple(hsi_of(hScan)->btreeScanHandle, wAttrNum, adwAttrOff, asAttr);
}

Bool_t HSIDeleteTuple(Handle_t hScan)
{
    HSIScanHandleP_t h = hsi_of(hScan);
    return BTDeleteTuple(h->btreeScanHandle, h->byIndexType == INDEX_TYPE_CLUSTERED ? TRUE : FALSE);
}

PageIdPart_t HSIInsertTuple(AcXid_t aXid, IndexInfoP_t pi, SegmentInfoP_t ps, Caddr_t *asAttr)
{
    PageIdPart_t none;
    none.QuadPart = BT_NO_ROOT;
    if (!one_segment(ps) || !hooks().fnLockSegment(aXid, ps->aSegInfo[0].segId, BT_LOCK_ROW)) {
        return none;
    }
    return BTInsertTuple(aXid, &ps->aSegInfo[0], pi->wAttrNum, key_num(pi), pi->byUniqueKeyNum,
                         ps->aSegInfo[0].byStoreType, pi->aAttrDesc, ps->aSegInfo[0].segId, asAttr);
}

Bool_t HSILockIndex(AcXid_t aXid, RelId_t indexId, Mode8_t byLockMode)
{
    return hooks().fnLockSegment(aXid, indexId, byLockMode);
}

Bool_t HSITruncateIndex(AcXid_t aXid, SegmentInfoP_t ps)
{
    if (!one_segment(ps) || !HSILockIndex(aXid, ps->aSegInfo[0].segId, BT_LOCK_SMO) ||
        !SEGTruncateSegment(aXid, &ps->aSegInfo[0])) {
        return FALSE;
    }
    RowId_t rid = {};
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
    if (!one_segment(ps) || !HSILockIndex(aXid, ps->aSegInfo[0].segId, BT_LOCK_SMO)) {
        return FALSE;
    }
    return SEGDropSegment(aXid, &ps->aSegInfo[0]);
}

Handle_t HSICreateIndexBegin(AcXid_t aXid, IndexInfoP_t pi, SegmentInfoP_t ps, RelIdP_t prelIndex,
                             Mode8_t byIndexType)
{
    if (pi->wAttrNum > INDEX_MAX_COLUMNS) {
        ELOGSetLastError_(HSI_ERR_TOO_MANY_COLUMNS, (Uint32_t)pi->wAttrNum);
        return nullptr;
    }
    const SegInfo_t &s0 = ps->aSegInfo[0];
    if (s0.byPctFree >= 100 || s0.byPctUsed == 0 || s0.byPctUsed >= 100) {
        ELOGSetLastError_(HSI_ERR_PCT);
        return nullptr;
    }
    if (!one_segment(ps)) {
        return nullptr;
    }
    Handle_t hBt = BTCreateTreeBegin(aXid, pi->wAttrNum, pi->byKeyNum, pi->byUniqueKeyNum, byIndexType,
                                     pi->aAttrDesc, &ps->aSegInfo[0], prelIndex);
    if (hBt == nullptr) {
        return nullptr;
    }
    ps->aSegInfo[0].segId = *prelIndex;
    ps->aSegInfo[0].subsId = SEG_ID_NONE;
    IndexAppendDescP_t d = (IndexAppendDescP_t)alloc(sizeof(IndexAppendDesc_t));
    IndexInfoP_t pInfo = (IndexInfoP_t)alloc(index_info_size(pi->wAttrNum));
    SegmentInfoP_t pSeg = (SegmentInfoP_t)alloc(sizeof(SegmentInfo_t));
    if (d == nullptr || pInfo == nullptr || pSeg == nullptr) {
        release(d);
        release(pInfo);
        release(pSeg);
        bt_create_tree_fail(hBt);
        return nullptr;
    }
    memcpy(pInfo, pi, index_info_size(pi->wAttrNum));
    *pSeg = *ps;
    d->aXid = aXid;
    d->idxInfo = pInfo;
    d->segInfo = pSeg;
    d->BTreeAppendDesc = hBt;
    return (Handle_t)d;
}

Bool_t HSIAppendIndex(Handle_t hCreate, Caddr_t *asAttr)
{
    return BTAppendTree(((IndexAppendDescP_t)hCreate)->BTreeAppendDesc, asAttr);
}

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
    if (!one_segment(ps)) {
        return nullptr;
    }
    IndexBulkDescP_t d = (IndexBulkDescP_t)alloc(sizeof(IndexBulkDesc_t));
    if (d == nullptr) {
        return nullptr;
    }
    d->bySubPartNum = (Count8_t)ps->wSegNum;
    d->wAttrNum = pi->wAttrNum;
    d->byMainPartAttrNum = (Count8_t)pi->wAttrNum;
    d->btreeBulkDesc = BTBeginBulkLoad(aXid, &ps->aSegInfo[0], pi->wAttrNum, key_num(pi), pi->byUniqueKeyNum,
                                       ps->aSegInfo[0].byStoreType, pi->aAttrDesc, ps->aSegInfo[0].segId,
                                       bNeedLogging, commitScn);
    if (d->btreeBulkDesc == nullptr) {
        release(d);
        return nullptr;
    }
    return (Handle_t)d;
}

PageIdPart_t HSIBulkLoadNext(Handle_t hLoad, Caddr_t *asAttr)
{
    return BTBulkLoadNext(((IndexBulkDescP_t)hLoad)->btreeBulkDesc, asAttr);
}

Bool_t HSIEndBulkLoad(Handle_t hLoad)
{
    IndexBulkDescP_t d = (IndexBulkDescP_t)hLoad;
    if (d->btreeBulkDesc != nullptr && !BTEndBulkLoad(d->btreeBulkDesc)) {
        return FALSE;
    }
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
    hsi_dump(p, (Count16_t)(root >> 48));
}

void HSIInstallScanEnds(void)
{
    RHSetEndFunction(RH_LIST_INDEX_SCAN, HSIEndScan);
    RHSetEndFunction(RH_LIST_INDEX_CREATE, HSICreateIndexEnd);
}
