// Index facade: the interface through which the catalog reads and maintains
// indexes. An index is one B-tree segment (wSegNum 1), or a B-tree holding
// the leading n columns and an 8-byte tuple id plus a heap segment holding
// the other columns (wSegNum 2, n = aSegInfo[0].wAttrNum).
//
// With two segments the facade hides the split: it creates, fills, scans,
// updates, truncates and drops both parts together (the heap part through
// access/heap.h; its bulk load is the heap's direct-path load) and reads a
// column from whichever part holds it.
//
// Every operation gives FALSE, NULL or all ones on failure and leaves the
// last engine error of the part that failed. Handles belong to the thread
// that made them (its private heap).
#pragma once

#include "access/btree.h"
#include "access/index_info.h"
#include "os/types.h"
#include "storage/seg_info.h"

// The facade's own codes.
#define HSI_ERR_TOO_MANY_COLUMNS ELOG_CODE(ELOG_L_ERROR, ELOG_M_TRELM, 0x9F)
#define HSI_ERR_PCT ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 0x61)
static_assert(HSI_ERR_TOO_MANY_COLUMNS == 0x33F0009Fu && HSI_ERR_PCT == 0x2BF00061u, "facade codes");

// A row filter: TRUE keeps the row (called with the facade's scan handle).
typedef Bool_t (*RelMatchCallbackFN_t)(Handle_t hScan, Handle_t hCallback);

typedef struct tagHSIScanHandle {
    AcXid_t aXid;
    Handle_t hCallback;
    RelMatchCallbackFN_t fnIndexMatch;
    Count8_t bySubPartNum;
    Count16_t wAttrNum;
    Count8_t byMainPartAttrNum;
    Count8_t bySysAttrNum;
    Handle_t heapScanHandle;
    Handle_t btreeScanHandle;
    Mode8_t byIndexType;
} HSIScanHandle_t, *HSIScanHandleP_t;

// ---- scans
Handle_t HSIBeginFullScan(AcXid_t aXid, SnapshotDescP_t pssDesc, IndexInfoP_t pIndexInfo,
                          SegmentInfoP_t pSegInfo, Handle_t hCallback,
                          RelMatchCallbackFN_t fnIndexFilterMatch, Bool_t bAttach);
Handle_t HSIBeginUniqueScan(AcXid_t aXid, SnapshotDescP_t pssDesc, IndexInfoP_t pIndexInfo,
                            SegmentInfoP_t pSegInfo);
Handle_t HSIBeginRangeScan(AcXid_t aXid, SnapshotDescP_t pssDesc, IndexInfoP_t pIndexInfo,
                           SegmentInfoP_t pSegInfo, HSIScanKeyP_t pFirstKey, HSIScanKeyP_t pLastKey,
                           Handle_t hCallback, RelMatchCallbackFN_t fnIndexFilterMatch);
Bool_t HSIFetchNext(Handle_t hScan, Int_t dwScanDir);
Bool_t HSIFetchByKey(Handle_t hScan, Caddr_t *asAttr, PageIdPartP_t pPipGuess);
Caddr_t HSIGetTupleAttr(Handle_t hScan, Id16_t wAttrNo);
TupId_t HSIGetTupId(Handle_t hScan);
SegId_t HSIGetSegmentId(Handle_t hScan);
PageIdPart_t HSIGetCurPageId(Handle_t hScan);
Bool_t HSIXcheckTuple(Handle_t hScan, BoolP_t checkOK, BoolP_t retry);
void HSISetSnapshotScn(Handle_t hScan, Scn_t scn);
Bool_t HSIUnLatchScan(Handle_t hScan);
Bool_t HSIDeactivateScan(Handle_t hScan);
Bool_t HSIReactivateScan(Handle_t hScan, AcXid_t aXid, SnapshotDescP_t pssDesc);
// Ends an index scan and frees its handle; FALSE (handle kept) when an
// underlying end fails.
Bool_t HSIEndScan(Handle_t hIndexScan);

// ---- changes through a scan positioned on a row
Bool_t HSIMarkUpdate(Handle_t hScan);
Bool_t HSIUpdateTuple(Handle_t hScan, Count16_t wAttrNum, Off16_t *adwAttrOff, Caddr_t *asAttr);
Bool_t HSIDeleteTuple(Handle_t hScan);

// ---- changes without a scan
PageIdPart_t HSIInsertTuple(AcXid_t aXid, IndexInfoP_t pIndexInfo, SegmentInfoP_t pSegInfo, Caddr_t *asAttr);
Bool_t HSILockIndex(AcXid_t aXid, RelId_t indexId, Mode8_t byLockMode);
Bool_t HSITruncateIndex(AcXid_t aXid, SegmentInfoP_t pSegInfo);
Bool_t HSIDropIndex(AcXid_t aXid, SegmentInfoP_t pSegInfo);

// ---- building
Handle_t HSICreateIndexBegin(AcXid_t aXid, IndexInfoP_t pIndexInfo, SegmentInfoP_t pSegInfo,
                             RelIdP_t prelIndex, Mode8_t byIndexType);
Bool_t HSIAppendIndex(Handle_t hCreate, Caddr_t *asAttr);
// Completes an index build, releases what the build holds and frees its
// handle in every case; TRUE when the index was completed.
Bool_t HSICreateIndexEnd(Handle_t hIndexCreate);
Handle_t HSIBeginBulkLoad(AcXid_t aXid, IndexInfoP_t pIndexInfo, SegmentInfoP_t pSegInfo, Scn_t commitScn,
                          Bool_t bNeedLogging);
PageIdPart_t HSIBulkLoadNext(Handle_t hLoad, Caddr_t *asAttr);
Bool_t HSIEndBulkLoad(Handle_t hLoad);

// ---- not supported: FALSE, nothing done
Bool_t HSIPrefetchByKeys(Handle_t hScan, Count16_t wRowsNum, CaddrP_t *pasAttr);
Bool_t HSISkipPages(Handle_t hScan, Count_t dwPageNum);
Bool_t HSIOptimizeIndex(Xid_t xid, RelId_t relId, IndexInfoP_t pIndexInfo, SegmentInfoP_t pSegInfo);

// ---- diagnostics (standard output)
void HSIDump(RelId_t indexId);

// Registers HSIEndScan and HSICreateIndexEnd as the ends of the per-thread
// index-scan and index-build lists (src/utils/support/scanlist.h); once, at
// start-up.
void HSIInstallScanEnds(void);
