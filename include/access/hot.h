// The table layer: a table stored in one heap segment, or split over a main
// segment (the first m columns) and a second one (the other r columns), each
// main row then starting with the row id of its second-segment row (type
// id 8). It creates, drops and truncates both segments, inserts, updates
// and deletes both rows of a table row together, routes column reads, loads
// tables and takes the table lock (a segment lock on the main segment).
//
// Column i < m is the main row's attribute i + 1 with two segments (i with
// one); column i >= m is the second row's attribute i - m.
#pragma once

#include "access/heap.h"
#include "src/access/systable/cache/relcache.h"
#include "storage/xid.h"

typedef SegId_t RelId_t;

// A table's columns (TableInfo_t, the catalog's: wAttrNum descriptors kept
// in the record) are the catalog's relation descriptors'.

typedef Bool_t (*RelMatchCallbackFN_t)(Handle_t hTableScan, Handle_t hCallback);

typedef enum tagScanResultMode { HOT_SR_HEAD = 0, HOT_SR_NORMAL = 1, HOT_SR_TAIL = 2 } ScanResultMode_t;

// Table lock modes.
#define HOT_LOCK_ROW_CHANGE 2
#define HOT_LOCK_READABLE_LOAD 4
#define HOT_LOCK_COLUMN 16
#define HOT_LOCK_LOAD 32

// Engine codes of the table layer.
// | Code       | Meaning                                                 |
// |------------|---------------------------------------------------------|
// | 0x2BF00061 | percent free plus percent used above 100                |
// | 0x33F000AB | the second segment of a table of the quick-update kind  |
// | 0x2BF00062 | a table of 1600 or more columns (add and drop column)   |
#define HOT_ERR_PCT ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 0x61)
#define HOT_ERR_QU_SECOND ELOG_CODE(ELOG_L_ERROR, ELOG_M_TRELM, 0xAB)
#define HOT_ERR_TOO_MANY_COLS ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 0x62)
static_assert(HOT_ERR_PCT == 0x2BF00061u && HOT_ERR_QU_SECOND == 0x33F000ABu &&
                  HOT_ERR_TOO_MANY_COLS == 0x2BF00062u,
              "engine codes callers test");

// Loaded rows stay readable during a load (lock mode 4 instead of 32).
extern Bool_t g_bReadableOnDPInsert;

// ---- tables and segments
RelId_t HOTCreateTable(Xid_t Xid, SegmentInfoP_t pSegInfo);
Bool_t HOTDropTable(Xid_t Xid, SegmentInfoP_t pSegInfo);
Bool_t HOTTruncateTable(Xid_t Xid, SegmentInfoP_t pSegInfo);
Bool_t DropSegment(Xid_t Xid, SegInfoP_t pSegInfo);
Bool_t HOTLockTable(Xid_t Xid, RelId_t relId, Mode_t dwLockMode);
Bool_t HOTUnlockTable(Xid_t Xid, RelId_t relId);
// The descriptors one segment's rows are read and written with; their
// number.
Count16_t hot_part_get_attr(TableInfoP_t pTableInfo, SegmentInfoP_t pSegInfo, AttrDesc_t *aPartAttrDesc,
                            Id8_t byPartNo);

// ---- rows
TupId_t HOTInsertTuple(Xid_t Xid, TableInfoP_t pTbInfo, SegmentInfoP_t pSegInfo, Caddr_t *asAttr);
Bool_t HOTUpdateTuple(Handle_t hScan, Count16_t wAttrNum, Off16_t *adwAttrOff, Caddr_t *asAttr);
Bool_t HOTQUUpdateTuple(Handle_t hScan, Count16_t wAttrNum, Off16_t *adwAttrOff, Caddr_t *asAttr);
Bool_t HOTDeleteTuple(Handle_t hScan);
Bool_t HOTMarkUpdate(Handle_t hScan);

// ---- scans
Handle_t HOTBeginTableScan(Xid_t Xid, SnapshotDescP_t pssDesc, TableInfoP_t pTbInfo, SegmentInfoP_t pSegInfo,
                           Handle_t hCallback, RelMatchCallbackFN_t fnTableMatch, Bool_t bAttach);
Handle_t HOTBeginTupIdScan(Xid_t Xid, SnapshotDescP_t pssDesc, TableInfoP_t pTbInfo, SegmentInfoP_t pSegInfo,
                           Handle_t hCallback, RelMatchCallbackFN_t fnTableMatch);
Bool_t HOTFetchNext(Handle_t hScan, Int_t dwScanDir);
Bool_t HOTFetchByTupleId(Handle_t hScan, TupId_t tupId);
Caddr_t HOTGetTupleAttr(Handle_t hScan, Id16_t wAttrNo);
Bool_t HOTIsTupleAttrNull(Handle_t hScan, Id16_t wAttrNo);
Bool_t HOTEqualTupleAttr(Handle_t hScan, Id16_t wAttrNo, Caddr_t pAttr);
TupId_t HOTGetTupId(Handle_t hScan);
TupVer_t HOTGetTupVer(Handle_t hScan);
SnapshotDescP_t HOTGetSnapshot(Handle_t hScan);
void HOTSetSnapshotScn(Handle_t hScan, Scn_t scn);
Bool_t HOTGetScanStatus(Handle_t hScan, ScanStatusP_t pssStatus);
Count32_t HOTGetSeqScanPages(Handle_t hScan);
Count32_t HOTGetRandScanPages(Handle_t hScan);
Bool_t HOTSkipPages(Handle_t hScan, Count_t dwPageNum);
Bool_t HOTPrefetchByTupleIds(Handle_t hScan, Count16_t wTupleNum, TupId_t *tupIds);
Bool_t HOTEndScan(Handle_t hScan);
Bool_t HOTDeactivateScan(Handle_t hScan);
Bool_t HOTUnlatchPage(Handle_t hScan);
Bool_t HOTReactivateScan(Handle_t hScan, Xid_t Xid, SnapshotDescP_t pssDesc);

// ---- loads
Handle_t HOTBeginBulkLoad(Xid_t Xid, Scn_t scn, TableInfoP_t pTbInfo, SegmentInfoP_t pSegInfo,
                          Bool_t NeedLogging);
Bool_t HOTBulkLoadNext(Handle_t hLoader, Caddr_t *asAttr, TupIdP_t RowId);
Bool_t HOTEndBulkLoad(Handle_t hLoader);

// ---- columns
// Column numbers count from 0, except HOTAlterColumn's, which counts from
// 1. Drop and alter take the table lock in mode 16. On success the
// segment descriptor of the segment changed takes the new count.
Bool_t HOTAddColumn(Xid_t Xid, TableInfoP_t pTbInfo, SegmentInfoP_t pSegInfo, Off16_t wRefAttrNo,
                    Id32_t dwAttrType, Bool_t bNeedInsert);
Bool_t HOTDropColumn(Xid_t Xid, TableInfoP_t pTbInfo, SegmentInfoP_t pSegInfo, Id16_t wAttrNo);
Bool_t HOTAlterColumn(Xid_t Xid, TableInfoP_t pTbInfo, SegmentInfoP_t pSegInfo, Id16_t wAttrNo,
                      Id32_t dwAttrType, Caddr_t sDefault);
