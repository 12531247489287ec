// Heap tables: rows on heap data pages (access/heap_page.h), read through
// scans, changed through a scan positioned on them, filled row by row or by
// the loaders, and stored in a segment with an optional out-of-line value
// segment.
//
// Row ids (RowId_t, 8 bytes little-endian in items): page number in bits
// 0-31, file id in bits 32-47, item number in bits 48-63; all ones: none.
//
// Item contents (the data after the page's 2-byte item length):
// | Item        | Dir type | Layout                                              |
// |-------------|----------|-----------------------------------------------------|
// | row         | 1        | u16 attribute count, then the row image            |
// | moved row   | 4        | as a row; reached only through a link              |
// | link        | 3        | u64 row id of the moved row                         |
// | chain head  | 5        | u64 next piece (all ones: none), u16 count, image  |
// |             |          | (an 8-byte head holds no attribute)                |
// | chain piece | 6        | as a chain head                                     |
// A row image is at most HEAP_MAX_IMAGE bytes; a row longer than that is a
// chain whose pieces hold consecutive runs of its attributes, head first.
//
// Text values (type id 25): the caller's form is a u32 length word counting
// itself (top two bits ignored) and the bytes. Stored packed: D data bytes
// up to 8000 stay in the row as length word L + 1, the bytes and the marker
// '0'; 8000 < D <= 64000 go to the out-of-line value segment and the row
// keeps length word 821, the 816-byte large-object descriptor and '1'.
// Quick-update tables store text unpacked.
#pragma once

#include "access/attr_desc.h"
#include "access/block_cr.h"
#include "access/heap_page.h"
#include "access/ur_shb.h"
#include "access/ur_subrow.h"
#include "access/ur_update.h"
#include "storage/seg_info.h"

#define HEAP_MAX_IMAGE 8020
#define HEAP_ROW_PREFIX 2
#define HEAP_CHAIN_PREFIX 10
#define HEAP_TEXT_IN_ROW_MAX 8000
#define HEAP_TEXT_MAX 64000
#define HEAP_LOB_DESC_SIZE 816
#define HEAP_LOB_VALUE_SIZE 821
#define HEAP_SPLIT_MAX_PIECES 1601
#define HEAP_TEXT_TYPE 25
#define HEAP_ROWID_TYPE 8
#define HEAP_ROWID_NONE 0xFFFFFFFFFFFFFFFFull

// Engine codes of the heap (module TRELM).
// | Code       | Meaning                                                       |
// |------------|---------------------------------------------------------------|
// | 0x2BF000D7 | text value of more than 64000 data bytes                      |
// | 0x2BF000D8 | the large-object step of a text value failed                  |
// | 0x2BF000D9 | text value above 8000 bytes, table without out-of-line segment |
// | 0x2BF00064 | attribute null or absent (no message)                         |
// | 0x2BF000DA | a column change names an attribute the rows do not have      |
// | 0x2BF00057 | the current item is not a row, link or chain head             |
// | 0x33F0007A | a chain's next row id names no chain item (row id)            |
// | 0x03F0005D | end of a range scan (the segment scan's, no message)          |
#define HEAP_ERR_TEXT_TOO_LONG ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 0xD7)
#define HEAP_ERR_TEXT_LOB ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 0xD8)
#define HEAP_ERR_TEXT_NO_TOAST ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 0xD9)
#define HEAP_ERR_ATTR_NULL ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 0x64)
#define HEAP_ERR_NOT_A_ROW ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 0x57)
#define HEAP_ERR_CHAIN_BROKEN ELOG_CODE(ELOG_L_ERROR, ELOG_M_TRELM, 0x7A)
#define HEAP_ERR_SCAN_END ELOG_CODE(ELOG_L_DEBUG, ELOG_M_TRELM, 0x5D)
#define HEAP_ERR_BAD_COLUMN ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 0xDA)
static_assert(HEAP_ERR_TEXT_TOO_LONG == 0x2BF000D7u && HEAP_ERR_TEXT_LOB == 0x2BF000D8u &&
                  HEAP_ERR_TEXT_NO_TOAST == 0x2BF000D9u && HEAP_ERR_ATTR_NULL == 0x2BF00064u &&
                  HEAP_ERR_NOT_A_ROW == 0x2BF00057u && HEAP_ERR_CHAIN_BROKEN == 0x33F0007Au &&
                  HEAP_ERR_SCAN_END == 0x03F0005Du && HEAP_ERR_BAD_COLUMN == 0x2BF000DAu,
              "engine codes callers test");

typedef Uint64_t TupId_t;
typedef TupId_t *TupIdP_t;
typedef Lsn_t TupVer_t;

typedef struct tagScanIOStat {
    union {
        struct {
            Count32_t dwSeqPages;
            Count32_t dwRandPages;
        };
        Uint64_t QuadPart;
    };
} ScanIOStat_t;

typedef struct tagScanStatus {
    Count64_t lwTotalPages;
    Count64_t lwTotalTuples;
} ScanStatus_t, *ScanStatusP_t;

// Split plan of a long row.
typedef struct tagChainSplitInfo {
    Count16_t dwPieceCount;
    Off16_t awPieceStartAttrId[HEAP_SPLIT_MAX_PIECES];
    Count16_t awPieceAttrCount[HEAP_SPLIT_MAX_PIECES];
} ChainSplitInfo_t, *ChainSplitInfoP_t;

// One loaded piece of the current chained row of a scan.
typedef struct tagChainPiece {
    Id16_t wStartAttrId;
    Count16_t wAttrCount;
    URSubrowScanDescP_t hSubrow;
    RowIdPart_t lwRowId;
    RowIdPart_t lwNextRowId;
    Size16_t wStatus;
    struct tagChainPiece *pPrev;
    struct tagChainPiece *pNext;
} ChainPiece_t, *ChainPieceP_t;

// Scan handle; lives in its own scan heap buffer.
typedef struct tagHeapScanHandle {
    SegId_t segId;
    AcXid_t aXid;
    Id16_t wItemId;
    Count16_t wAttrNum;
    URScanHandleP_t hSHB;
    Caddr_t sScanPop;
    URSubrowScanDescP_t hSubrow;
    PageP_t ppCurLatchedPage;
    PageP_t ppCurLinkPage;
    SegInfoP_t pSegInfo;
    AttrDescP_t aAttrDesc;
    Handle_t hSegScan;
    RowIdPart_t lwCurRowId;
    RowIdPart_t lwRowLink;
    ScanIOStat_t sisScanIOStat;
    ScanStatus_t ssStat;
    BufCRDesc_t crDesc;
    URUpdateArea_t quUpdateArea;
    Size_t bufSize;
    Bool_t bChain;
    Int16_t wPieceMaxColIdx;
    ChainPieceP_t pChainPieces;
    Bool_t bMissingCol;
    Count16_t wCurCols;
    // Not in the handle's published order: the scan's own snapshot copy
    // and whether it is a row-id scan.
    SnapshotDesc_t ssSnapshot;
    Bool_t bTupScan;
} HeapScanHandle_t, *HeapScanHandleP_t;

// ---- rows (insert)
RowId_t HeapInsertTuple(AcXid_t aXid, SegId_t heapId, Count16_t wAttrNum, AttrDesc_t *attDesc,
                        Caddr_t *asAttr, SegInfoP_t pSegInfo);
RowId_t heap_insert_tuple_direct(AcXid_t aXid, SegId_t heapId, SegInfoP_t pSegInfo, Caddr_t sItemAddr,
                                 Size16_t wItemSize, Mode8_t byInsertItemType);
RowId_t heap_insert_chain(AcXid_t aXid, SegId_t heapId, SegInfoP_t pSegInfo, URScanHandleP_t hSHB,
                          AttrDesc_t *attDesc, Count16_t wAttrCount, Caddr_t *asAttr, Handle_t hDPLoader);
ChainSplitInfoP_t heap_split_long_record(Handle_t hSHB, Count16_t wAttrCount, AttrDesc_t *attDesc,
                                         Caddr_t *asAttr, Size16_t wFirstPieceMaxSize,
                                         Size16_t wPiecesMaxSize);
Bool_t heap_piece_alloc_subrow(HeapScanHandleP_t hScan, ChainPieceP_t pPiece);
Caddr_t heap_pack_text(AcXid_t aXid, SegInfoP_t pSegInfo, Caddr_t sTextData, Handle_t hSHB);
// The segment descriptor of the large objects in the out-of-line value
// segment of the table pTable describes: one attribute, with neither an
// out-of-line segment nor a segment of index pages of their own.
SegInfo_t HeapOutOfLineLobDesc(const SegInfo_t *pTable);
Caddr_t heap_unpack_text(HeapScanHandleP_t hScan, Caddr_t sValue, URSubrowScanDescP_t hSubrow,
                         Count16_t wAttrNo);
Bool_t heap_deal_texts_before_insert(AcXid_t aXid, SegInfoP_t pSegInfo, Count16_t wAttrNum,
                                     AttrDesc_t *aAttrDesc, Caddr_t *asAttrAddr, Handle_t hSHB);

// ---- scans
Handle_t HeapBeginRangeScan(AcXid_t aXid, SnapshotDescP_t pssDesc, SegId_t heapId, SegInfoP_t pSegInfo,
                            Count16_t wAttrNum, AttrDesc_t *attDesc, Bool_t bSync);
Handle_t HeapBeginTupleIdScan(AcXid_t aXid, SnapshotDescP_t pssDesc, SegId_t heapId, SegInfoP_t pSegInfo,
                              Count16_t wAttrNum, AttrDesc_t *attDesc);
Handle_t heap_scan_handle_init(AcXid_t aXid, SnapshotDescP_t pssDesc, SegId_t heapId, SegInfoP_t pSegInfo,
                               Count16_t wAttrNum, AttrDesc_t *attrDesc, Bool_t bTupScan, Bool_t bSyncScan);
Bool_t HeapFetchNext(Handle_t hScan, Int_t dwScanDir);
Bool_t HeapFetchByTupleId(Handle_t hScan, TupId_t tupId);
Bool_t HeapSkipPages(Handle_t hScan, Count_t dwPageNum);
Bool_t HeapEndScan(Handle_t hScan);
Bool_t HeapDeactivateScan(Handle_t hScan, Bool_t bInvalidXid);
Bool_t HeapReactivateScan(Handle_t hScan, AcXid_t aXid, SnapshotDescP_t pssDesc);
Caddr_t HeapGetTupleAttr(Handle_t hScan, Count16_t wAttrNo);
Bool_t HeapIsTupleAttrNull(Handle_t hScan, Count16_t wAttrNo);
Bool_t HeapEqualTupleAttr(Handle_t hScan, Count16_t wAttrNo, Caddr_t attr);
Id64_t HeapGetTupleId(Handle_t hScan);
TupVer_t HeapGetTupVer(Handle_t hScan);
SnapshotDescP_t HeapGetSnapshot(Handle_t hScan);
void HeapSetSnapshotScn(Handle_t hScan, Scn_t scn);
ScanStatus_t HeapGetScanStatus(Handle_t hScan);
Count32_t HeapGetSeqScanPages(Handle_t hScan);
Count32_t HeapGetRandScanPages(Handle_t hScan);
Bool_t heap_load_chain_piece(Handle_t hScan, Count16_t wAttrNo, Bool_t bLoad, Bool_t bLoadForMissCols);
Bool_t heap_load_chain(HeapScanHandleP_t hScan);
Bool_t heap_reinit_subrow(Handle_t hScan);

// ---- row changes (through a scan positioned on the row)
Bool_t HeapMarkUpdateTuple(Handle_t hScan);
Bool_t HeapUpdateTuple(Handle_t hScan, Count16_t wAttrNo, Off16_t *adwAttrOff, Caddr_t *asAttr,
                       Bool_t bQuickUpdate);
Bool_t HeapDeleteTuple(Handle_t hScan);
Bool_t heap_update_chain(HeapScanHandleP_t hScan, Count16_t wAttrNo, Off16_t *awAttrOff, Caddr_t *asAttr,
                         Id32_t *pdwNewAttrType, Bool_t bAddNewCol);
Bool_t heap_update_chain_piece_rowid(HeapScanHandleP_t hScan, RowIdPart_t lwCurRowId, RowId_t lwNextRowId);

// ---- loads, segments, column changes
Handle_t HeapBeginBulkLoad(AcXid_t aXid, Scn_t scn, SegId_t heapId, Count16_t wAttrNum, AttrDesc_t *attDesc,
                           SegInfoP_t pSegInfo, Bool_t NeedLogging);
RowId_t HeapBulkLoadNext(Handle_t hBulkLoader, Caddr_t *asAttr);
Bool_t HeapEndBulkLoad(Handle_t hBulkLoader);
Handle_t HeapDPLoadBegin(AcXid_t aXid, Scn_t scn, Count16_t wAttrNum, AttrDesc_t *attDesc,
                         SegInfoP_t pSegInfo, Bool_t NeedLogging);
RowId_t HeapDPLoadNext(Handle_t hDPLoader, AttrDesc_t *attDesc, Count16_t wAttrCount, Caddr_t *asAttr);
RowId_t heap_direct_path_load_next(Handle_t hDPLoader, Caddr_t sItemAddr, Size16_t wItemSize,
                                   Mode8_t byInsertItemType);
Bool_t HeapDPLoadEnd(Handle_t hDPLoader);
SegId_t HeapCreateHeap(AcXid_t aXid, SegInfoP_t psegInfo);
Bool_t HeapTruncate(AcXid_t aXid, SegInfoP_t pSegInfo);
Bool_t HeapDrop(AcXid_t aXid, SegInfoP_t pSegInfo);
// Column changes walk the whole heap in the caller's transaction; attDesc
// and wAttrNum describe the rows as they are. An added column goes after
// attribute wRefAttrNo (at the end when that is the last or beyond);
// without bNeedInsert an ordinary table's rows are left as they are and
// read it as null. An altered column takes the new type and value sDefault
// in every row. On success the caller's segment descriptor takes the new
// attribute count (one more after an add, one less after a drop), so that
// rows written later carry the count the stored ones have.
Bool_t HeapAddColumn(AcXid_t aXid, SegInfoP_t pSegInfo, AttrDesc_t *attDesc, Count16_t wAttrNum,
                     Off16_t wRefAttrNo, Id32_t dwAttrType, Bool_t bNeedInsert);
Bool_t HeapAlterColumn(AcXid_t aXid, SegInfoP_t pSegInfo, AttrDesc_t *attDesc, Id16_t wAttrNo,
                       Id32_t dwAttrType, Caddr_t sDefault);
// The same over rows of wAttrNum attributes (the main segment of a
// two-segment table holds one more than its descriptor counts).
Bool_t heap_alter_column_in(AcXid_t aXid, SegInfoP_t pSegInfo, AttrDesc_t *attDesc, Count16_t wAttrNum,
                            Id16_t wAttrNo, Id32_t dwAttrType, Caddr_t sDefault);
Bool_t HeapDropColumn(AcXid_t aXid, SegInfoP_t pSegInfo, AttrDesc_t *attDesc, Count16_t wAttrNum,
                      Id16_t wAttrNo);
// One row, on a scan positioned on it.
Bool_t heap_update_column(Handle_t hScan, Id16_t wRefAttrNo, Id32_t dwAttrType, Caddr_t sDefault,
                          Bool_t bColAdd);
Bool_t heap_drop_column(Handle_t hScan, Count16_t wAttrNo);
Bool_t heap_drop_column_chain(HeapScanHandleP_t hScan, Off16_t wAttrNo);

// Registers the engine's transaction manager, undo segments, buffer pool
// and segments as the access layer's services (access/acc_services.h);
// called once by the storage manager at start-up.
void HeapInstallAccServices(void);
