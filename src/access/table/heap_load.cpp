// Heap segments (create, truncate, drop) and the loaders.
#include <algorithm>

#include "src/access/table/heap_internal.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/segment/seg.h"

using namespace heapi;

namespace {

// The direct-path loader: pages of wholly unused extents filled in the
// thread's direct-path buffer, each logged whole when full or when the load
// ends, their levels settled by the segment at the end.
typedef struct tagHeapDPLoadHandle {
    AcXid_t aXid;
    Scn_t scn;
    SegInfoP_t pSegInfo;
    URScanHandleP_t hSHB;
    URSubrowScanDescP_t hSubrow;
    Caddr_t ScanPop;
    Count16_t PctFreeSize;
    Bool_t NeedLogging;
    Bool_t IsFull;
    Handle_t hSegBulkLoad;
    PageP_t ppPage;
    // The id of ppPage, looked up once when the page is taken.
    PageIdPart_t pidPage;
} HeapDPLoadHandle_t, *HeapDPLoadHandleP_t;

// The bulk loader: rows appended to empty pages through the buffer pool,
// each page logged whole once it is full or the load ends.
typedef struct tagHeapBulkLoadHandle {
    AcXid_t aXid;
    Scn_t scn;
    SegId_t heapId;
    SegInfoP_t pSegInfo;
    URScanHandleP_t hSHB;
    URSubrowScanDescP_t hSubrow;
    Caddr_t ScanPop;
    Count16_t PctFreeSize;
    Bool_t NeedLogging;
    Bool_t IsFull;
    Handle_t hSegBulkLoad;
    PageP_t ppPage;
    // The caller's descriptors: the text columns to pack.
    AttrDesc_t *aAttrDesc;
} HeapBulkLoadHandle_t, *HeapBulkLoadHandleP_t;

// A loader's handle in a scan heap buffer of its own, with its row
// descriptor, the fields both loaders share and the buffer mark every row
// rewinds to; NULL (the buffer dropped) on failure.
template <typename H>
H *loader_begin(AcXid_t aXid, Scn_t scn, Count16_t wAttrNum, AttrDesc_t *attDesc, SegInfoP_t pSegInfo,
                Bool_t NeedLogging)
{
    URScanHandleP_t hSHB = ur_shb_create();
    if (hSHB == nullptr) {
        return nullptr;
    }
    H *h = (H *)ur_shb_alloc(hSHB, sizeof(H));
    URSubrowScanDescP_t d = ur_subrow_init(hSHB, attDesc, wAttrNum, HEAP_MAX_IMAGE);
    if (h == nullptr || d == nullptr) {
        ur_shb_drop(hSHB);
        return nullptr;
    }
    memset((void *)h, 0, sizeof *h);
    h->aXid = aXid;
    h->scn = scn;
    h->pSegInfo = pSegInfo;
    h->hSHB = hSHB;
    h->hSubrow = d;
    h->PctFreeSize = (Count16_t)(pSegInfo->byPctFree * 8192u / 100u);
    h->NeedLogging = NeedLogging;
    h->ScanPop = ur_shb_alloc(hSHB, 8);
    if (h->ScanPop == nullptr) {
        ur_shb_drop(hSHB);
        return nullptr;
    }
    return h;
}

// A fresh page from the segment is formatted with one slot first.
bool bulk_format(HeapBulkLoadHandleP_t h, PageP_t p)
{
    if (p->byPageType == PAGE_TYPE_UNFORMATTED && p->byPagePfs == PFS_FREE) {
        Scn_t s0;
        s0.QuadPart = 0;
        return PHBlockInit(h->aXid, p, h->NeedLogging ? 1 : 0, 1, s0) != FALSE;
    }
    return p->byPageType == PAGE_TYPE_PHBLOCK;
}

// Loads the item on the current page: its row id, or all ones with IsFull
// set when the page has no room left for it.
RowId_t bulk_place(HeapBulkLoadHandleP_t h, Caddr_t sItem, Size16_t wItem)
{
    h->IsFull = FALSE;
    RowId_t r = PHBlockBulkLoadTuple(h->aXid, h->scn, h->ppPage, wItem, sItem, PHB_INS_ROW, h->NeedLogging,
                                     &h->IsFull, h->PctFreeSize);
    if (rid_none(r)) {
        unlatch_clear(&h->ppPage);
    }
    return r;
}

// The out-of-line value segment's descriptor made from a table's.
SegInfo_t toast_desc(const SegInfo_t &s)
{
    SegInfo_t t = s;
    t.segId = SEG_ID_NONE;
    t.objId = 0;
    t.subsId = SEG_ID_NONE;
    t.wAttrNum = 1;
    t.bNeedTOAST = FALSE;
    t.TOASTSID = SEG_ID_NONE;
    return t;
}

// The descriptor of an existing out-of-line segment for truncate and drop.
SegInfo_t toast_id_desc(const SegInfo_t &s)
{
    SegInfo_t t;
    memset((void *)&t, 0, sizeof t);
    t.segId = s.TOASTSID;
    t.wTableSpaceId = s.wTableSpaceId;
    return t;
}

} // namespace

SegId_t HeapCreateHeap(AcXid_t aXid, SegInfoP_t psegInfo)
{
    SegId_t id = SEGCreateSegment(aXid, psegInfo);
    if (id == SEG_ID_NONE || !psegInfo->bNeedTOAST) {
        return id;
    }
    psegInfo->segId = id;
    SegInfo_t t = toast_desc(*psegInfo);
    SegId_t tid = SEGCreateSegment(aXid, &t);
    psegInfo->TOASTSID = tid;
    if (tid == SEG_ID_NONE) {
        (void)SEGDropSegment(aXid, psegInfo);
        return SEG_ID_NONE;
    }
    return id;
}

Bool_t HeapTruncate(AcXid_t aXid, SegInfoP_t pSegInfo)
{
    if (pSegInfo->TOASTSID != SEG_ID_NONE) {
        SegInfo_t t = toast_id_desc(*pSegInfo);
        if (!SEGTruncateSegment(aXid, &t)) {
            return FALSE;
        }
    }
    return SEGTruncateSegment(aXid, pSegInfo);
}

Bool_t HeapDrop(AcXid_t aXid, SegInfoP_t pSegInfo)
{
    if (pSegInfo->TOASTSID != SEG_ID_NONE) {
        SegInfo_t t = toast_id_desc(*pSegInfo);
        if (!SEGDropSegment(aXid, &t)) {
            return FALSE;
        }
    }
    return SEGDropSegment(aXid, pSegInfo);
}

Handle_t HeapBeginBulkLoad(AcXid_t aXid, Scn_t scn, SegId_t heapId, Count16_t wAttrNum, AttrDesc_t *attDesc,
                           SegInfoP_t pSegInfo, Bool_t NeedLogging)
{
    HeapBulkLoadHandleP_t h =
        loader_begin<HeapBulkLoadHandle_t>(aXid, scn, wAttrNum, attDesc, pSegInfo, NeedLogging);
    if (h != nullptr) {
        h->heapId = heapId;
        h->aAttrDesc = attDesc;
    }
    return h;
}

RowId_t HeapBulkLoadNext(Handle_t hBulkLoader, Caddr_t *asAttr)
{
    HeapBulkLoadHandleP_t h = (HeapBulkLoadHandleP_t)hBulkLoader;
    const Count16_t n = h->hSubrow->wAttrNum;
    RowId_t r = rid(HEAP_ROWID_NONE);
    Caddr_t *asCopy = (Caddr_t *)ur_shb_alloc(h->hSHB, sizeof(Caddr_t) * ((Size_t)n + 1));
    Size16_t wImage = 0, wItem = 0;
    Caddr_t sImage = nullptr, sItem = nullptr;
    if (asCopy != nullptr) {
        std::copy(asAttr, asAttr + n, asCopy);
        // The bulk loader makes no chains: a row too long fails.
        if (heap_deal_texts_before_insert(h->aXid, h->pSegInfo, n, h->aAttrDesc, asCopy, h->hSHB)) {
            sImage = ur_subrow_form(h->hSubrow, asCopy, &wImage);
        }
        if (sImage != nullptr) {
            sItem = make_row_item(h->hSHB, n, sImage, wImage, &wItem);
        }
    }
    if (sItem == nullptr) {
        unlatch_clear(&h->ppPage);
        shb_rewind(h->hSHB, h->ScanPop);
        return r;
    }
    if (h->ppPage != nullptr) {
        r = bulk_place(h, sItem, wItem);
        if (rid_none(r) && !h->IsFull) {
            shb_rewind(h->hSHB, h->ScanPop);
            return r;
        }
    }
    // A new empty page for the row.
    for (int nPages = 0; rid_none(r) && h->ppPage == nullptr && nPages < 2; nPages++) {
        SegSearchHandleP_t hs = SEGBeginSearch(h->aXid, h->heapId, h->pSegInfo, 8191, PAGE_TYPE_PHBLOCK);
        if (hs == nullptr) {
            break;
        }
        h->ppPage = SEGSearchNext(hs);
        SEGEndSearch(hs);
        if (h->ppPage == nullptr) {
            break;
        }
        if (!bulk_format(h, h->ppPage)) {
            unlatch_clear(&h->ppPage);
            break;
        }
        r = bulk_place(h, sItem, wItem);
        if (rid_none(r) && !h->IsFull) {
            break;
        }
    }
    shb_rewind(h->hSHB, h->ScanPop);
    return r;
}

Bool_t HeapEndBulkLoad(Handle_t hBulkLoader)
{
    HeapBulkLoadHandleP_t h = (HeapBulkLoadHandleP_t)hBulkLoader;
    Bool_t b = TRUE;
    PageP_t p = h->ppPage;
    if (p != nullptr && p->byPagePfs != PHBLOCK_PFS_FULL) {
        b = acc_pre_update(h->aXid, p);
        p->byPagePfs = PHBLOCK_PFS_FULL;
        b = b && (h->NeedLogging ? LRWriteRedoLog(h->aXid, LR_PHBLOCK_BULKLOAD_PAGE, p, (const void *)p)
                                 : LRWriteEmptyRedoLog(h->aXid, p) != 0);
        b = b && acc_update_page_info(h->aXid, p, 1);
        p->lwPageSequence++;
        b = b && acc_update_page_info(h->aXid, p, 2);
    }
    unlatch(p);
    ur_shb_drop(h->hSHB);
    return b;
}

Handle_t HeapDPLoadBegin(AcXid_t aXid, Scn_t scn, Count16_t wAttrNum, AttrDesc_t *attDesc,
                         SegInfoP_t pSegInfo, Bool_t NeedLogging)
{
    HeapDPLoadHandleP_t h =
        loader_begin<HeapDPLoadHandle_t>(aXid, scn, wAttrNum, attDesc, pSegInfo, NeedLogging);
    if (h == nullptr) {
        return nullptr;
    }
    h->hSegBulkLoad = SEGDPBegin(aXid, pSegInfo);
    if (h->hSegBulkLoad == nullptr) {
        ur_shb_drop(h->hSHB);
        return nullptr;
    }
    return h;
}

namespace {

// Places one item, given as sHead then sBody, on the loader's current
// direct-path page, taking the next page while the current one is full.
RowId_t dp_place(HeapDPLoadHandleP_t h, const Uint8_t *sHead, Size16_t wHead, const Uint8_t *sBody,
                 Size16_t wBody, Mode8_t byInsertItemType)
{
    for (int nPages = 0; nPages < 3; nPages++) {
        if (h->ppPage == nullptr || h->ppPage->byPagePfs == PHBLOCK_PFS_FULL) {
            // The direct-path buffer keeps the page it hands out: no unlatch.
            h->ppPage = SEGDPGetPage((SEGDPHandleP_t)h->hSegBulkLoad, TRUE);
            if (h->ppPage == nullptr) {
                return rid(HEAP_ROWID_NONE);
            }
            h->pidPage = acc_page_id(h->ppPage);
            if (h->ppPage->byPageType == PAGE_TYPE_UNFORMATTED && h->ppPage->byPagePfs == PFS_FREE) {
                Scn_t s0;
                s0.QuadPart = 0;
                if (!PHBlockDPInit(h->aXid, h->ppPage, h->pSegInfo->byItsNum, s0)) {
                    h->ppPage = nullptr;
                    return rid(HEAP_ROWID_NONE);
                }
            }
        }
        h->IsFull = FALSE;
        RowId_t r = phblock_dp_load_parts(h->aXid, h->scn, h->ppPage, h->pidPage, sHead, wHead, sBody, wBody,
                                          h->NeedLogging, &h->IsFull, h->PctFreeSize, byInsertItemType);
        if (!rid_none(r) || !h->IsFull) {
            return r;
        }
        h->IsFull = FALSE;
    }
    return rid(HEAP_ROWID_NONE);
}

} // namespace

RowId_t heap_direct_path_load_next(Handle_t hDPLoader, Caddr_t sItemAddr, Size16_t wItemSize,
                                   Mode8_t byInsertItemType)
{
    return dp_place((HeapDPLoadHandleP_t)hDPLoader, (const Uint8_t *)sItemAddr, wItemSize, nullptr, 0,
                    byInsertItemType);
}

RowId_t HeapDPLoadNext(Handle_t hDPLoader, AttrDesc_t *attDesc, Count16_t wAttrCount, Caddr_t *asAttr)
{
    HeapDPLoadHandleP_t h = (HeapDPLoadHandleP_t)hDPLoader;
    RowId_t r = rid(HEAP_ROWID_NONE);
    do {
        if (!heap_deal_texts_before_insert(h->aXid, h->pSegInfo, wAttrCount, attDesc, asAttr, h->hSHB)) {
            break;
        }
        Size16_t wImage = 0;
        Caddr_t sImage = ur_subrow_form(h->hSubrow, asAttr, &wImage);
        if (sImage != nullptr) {
            // The row item is the attribute count and the image; both go
            // straight from here into the page.
            Uint8_t aCount[HEAP_ROW_PREFIX];
            kv_put_le16(aCount, h->hSubrow->wAttrNum);
            r = dp_place(h, aCount, HEAP_ROW_PREFIX, (const Uint8_t *)sImage, wImage, PHB_INS_ROW);
            break;
        }
        if (ELOGGetLastError() == ACC_ERR_TOO_LONG) {
            r = heap_insert_chain(h->aXid, h->pSegInfo->segId, h->pSegInfo, h->hSHB, attDesc, wAttrCount,
                                  asAttr, h);
        }
    } while (false);
    shb_rewind(h->hSHB, h->ScanPop);
    return r;
}

Bool_t HeapDPLoadEnd(Handle_t hDPLoader)
{
    HeapDPLoadHandleP_t h = (HeapDPLoadHandleP_t)hDPLoader;
    Bool_t b = TRUE;
    SEGDPHandleP_t hSeg = (SEGDPHandleP_t)h->hSegBulkLoad;
    PageP_t p = h->ppPage;
    if (p != nullptr) {
        const Mode8_t byPfs = PHBlockDPCalculatePFS(p, h->pSegInfo, h->PctFreeSize);
        p->byPagePfs = byPfs;
        if (h->NeedLogging) {
            b = LRWriteRedoLog(h->aXid, LR_PHBLOCK_DPLOAD_PAGE, p, (const void *)p);
            p->lwPageSequence++;
            b = b && acc_update_page_info(h->aXid, p, 2);
        }
        SEGDPRecordLastPfs(hSeg, byPfs);
    }
    b = SEGDPEnd(hSeg) && b;
    ur_shb_drop(h->hSHB);
    return b;
}
