// The B-link tree of an index: search and scans, row changes, structure
// modification, index undo, build and bulk load.
//
// One index is one segment. The segment header's private page id holds the
// root: page number in bits 0-31, file id in bits 32-47, the root's level
// in bits 48-63 (0 for a leaf root); all ones means no root. Leaves are
// page type 21 (access/plblock.h), non-leaf pages type 12 (access/iblock.h);
// a tree has at most BT_MAX_LEVELS levels.
//
// Tree conventions:
// - A non-leaf item is (the child's high key, the child's page id). The
//   right-edge child of a level has no high key; its parent item carries the
//   all-null key (every key attribute null), which sorts above every key
//   with a value in its unique prefix.
// - A page holds the keys greater than its low key and not greater than its
//   high key; a page without a low key is the leftmost of its level, one
//   without a high key the rightmost. Pages of a level are chained both ways.
// - Leaf items are row images of wAttrNum attributes (access/ur_subrow.h);
//   low keys, high keys and non-leaf keys are key images of the first
//   wKeyNum attributes.
//
// Positions on a page (16 bits): 0 to n-1 an item; n after the last item
// (leaves only); BT_POS_LOW (before item 0, the low key); BT_POS_HIGH
// (beyond the page: move right).
//
// Latch order: downward the child is latched before the parent is
// released; to the right the page is released before its sibling is
// latched; backward the previous page is latched while the current one is
// still held; a split below the root waits for its structure-modification
// lock only while it holds no latch.
//
// Failures answer FALSE, NULL or all ones with the thread's last error set.
#pragma once

#include "access/acc_errors.h"
#include "access/attr_desc.h"
#include "access/block_cr.h"
#include "access/heap_page.h"
#include "access/plblock.h"
#include "storage/seg_info.h"

typedef Uint64_t RelId_t;
typedef RelId_t *RelIdP_t;
typedef Uint64_t TupId_t;
typedef RowId_t *RowIdP_t;
typedef Bool_t *BoolP_t;

#define BT_MAX_LEVELS 10
#define BT_MAX_ITEM 920
#define BT_POS_LOW 0xFFFF
#define BT_POS_HIGH 0xFFFE
#define BT_NO_ROOT 0xFFFFFFFFFFFFFFFFull
#define BT_PAGE_NONE 0xFFFFFFFFFFFFull
// Restarts of one descent from the root before it gives up.
#define BT_MAX_RESTARTS 64
// Lock modes of the index segment and of a page being split.
#define BT_LOCK_SCAN 1
#define BT_LOCK_ROW 2
#define BT_LOCK_SMO 16

// Engine codes of the B-tree.
#define BT_ERR_NO_MORE ELOG_CODE(ELOG_L_DEBUG, ELOG_M_TRELM, 0x5D)
#define BT_LOG_MOVE_RIGHT ELOG_CODE(ELOG_L_LOG, ELOG_M_TRELM, 0xA0)
#define BT_DBG_RESTART ELOG_CODE(ELOG_L_DEBUG, ELOG_M_TRELM, 0xA1)
#define BT_LOG_PREV_HIGH_KEY ELOG_CODE(ELOG_L_LOG, ELOG_M_TRELM, 0xA2)
#define BT_LOG_PREV_NEXT ELOG_CODE(ELOG_L_LOG, ELOG_M_TRELM, 0xA3)
#define BT_LOG_REPAIR_LEFT ELOG_CODE(ELOG_L_LOG, ELOG_M_TRELM, 0xA4)
#define BT_LOG_COMPLETE_SPLIT ELOG_CODE(ELOG_L_LOG, ELOG_M_TRELM, 0xA5)
#define BT_ERR_NULL_ATTR ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 0x64)
#define BT_ERR_TOO_HIGH ELOG_CODE(ELOG_L_ERROR, ELOG_M_TRELM, 0x66)
// Failures of this module that have no code of the page layer: a search
// that kept meeting concurrent changes past BT_MAX_RESTARTS, a key
// attribute given to an in-place update, an index without a description.
// Arguments: a text naming the case, then the segment id.
#define BT_ERR_REFUSED ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 0x7E)

static_assert(BT_ERR_NO_MORE == 0x03F0005Du && BT_LOG_MOVE_RIGHT == 0x0BF000A0u &&
                  BT_DBG_RESTART == 0x03F000A1u && BT_LOG_COMPLETE_SPLIT == 0x0BF000A5u &&
                  BT_ERR_NULL_ATTR == 0x2BF00064u && BT_ERR_TOO_HIGH == 0x33F00066u,
              "engine codes callers test");

// Key of a search or range scan: one in-memory value address per key
// attribute (NULL for a null), optional operator modes (0 none, 1 equal, 2
// greater, 3 less, 4 greater or equal, 5 less or equal) with their own
// comparisons.
typedef struct tagHSIScanKey {
    Count16_t wKeyNum;
    Count16_t wUniqueKeyNum;
    Caddr_t *abyKeyValue;
    Mode8_t *wbyOpMode;
    fnSimpCmpByAddr *afnSimpCmp;
} HSIScanKey_t, *HSIScanKeyP_t;

struct tagBTreeScanDesc;
typedef Bool_t (*BTScanMoveFn_t)(struct tagBTreeScanDesc *pScan);

typedef struct tagBTreeScanDesc {
    RelId_t relBtreeId;
    AcXid_t aXid;
    Count16_t wAttrNum;
    Count16_t wKeyNum;
    Count16_t wUniqueKeyNum;
    Mode8_t byStoreType;
    AttrDescP_t attr;
    HSIScanKeyP_t firstKey;
    HSIScanKeyP_t lastKey;
    URSubrowScanDescP_t pSubrow;
    URSubrowScanDescP_t pKeySubrow;
    URSubrowScanDescP_t pTempKeySubrow;
    URSubrowScanDescP_t pSmoSubrow;
    URSubrowScanDescP_t pPrefetchSubrow;
    URSubrowScanDescP_t pTempSubrow;
    URScanHandleP_t hSIB;
    URScanHandle_t spop; // the buffer's state right after the decoders were made
    Handle_t hSegScan;
    SnapshotDescP_t pssDesc;
    SegInfoP_t psdDesc;
    BufCRDesc_t crBuf;
    PageP_t ppPage;
    Count16_t wItemId;
    PageIdPart_t pipCurPage;
    Bool_t isAttrsLoad;
    Count16_t wForwardBound;
    Count16_t wBackwardBound;
    Count16_t wItemCount;
    BTScanMoveFn_t fnMoveForward;
    BTScanMoveFn_t fnMoveBackward;
    Int_t dwLastScanDir;
    Bool_t bFullScan;
    // Leaf prefetch of a scan that walks the leaves: the level-1 page where
    // it goes on (all ones for none), the key of the last leaf requested
    // (held in pPrefetchSubrow), whether none was requested yet, the leaves
    // requested and not reached in each direction, the most requested
    // ahead, and the leaf switches so far.
    PageIdPart_t pipPreFetchParent;
    Bool_t wFirstPrefetchTag;
    Count16_t wPrefetchForward;
    Count16_t wPrefetchBackward;
    Count16_t wPrefetchedNum;
    Count_t dwPageSwithes;
} BTreeScanDesc_t, *BTreeScanDescP_t;

// Leaf prefetch: a scan starts requesting leaves ahead once it has switched
// leaves g_dwSwithesBeforePreFetch times, at most g_dwMaxPreFetchPages ahead
// in each direction, a whole batch of page ids at once.
extern Count_t g_dwMaxPreFetchPages;      // 64
extern Count_t g_dwSwithesBeforePreFetch; // 2

// ---- services of the transaction manager's lock table; by default its own
// functions (TMLockSegment, TMTryLockSegment, TMUnlockSegment,
// TMWaitOnTxnLevel). Tests put stand-ins behind the same calls.
typedef struct tagBTHooks {
    Bool_t (*fnLockSegment)(AcXid_t aXid, Uint64_t segId, Mode_t dwMode);
    Bool_t (*fnTryLockSegment)(AcXid_t aXid, Uint64_t segId, Mode_t dwMode);
    Bool_t (*fnUnlockSegment)(AcXid_t aXid, Uint64_t segId);
    Bool_t (*fnWaitOnTxn)(AcXid_t aWaiter, AcXid_t aHolder, SegIdPart_t segId, RowIdPart_t rowId);
} BTHooks_t;
// NULL restores the defaults.
void BTSetHooks(const BTHooks_t *pHooks);

// ---- scans (Handle_t is a BTreeScanDescP_t)
Handle_t BTBeginFullScan(AcXid_t aXid, SnapshotDescP_t pssDesc, RelId_t relBTree, SegInfoP_t psdDesc,
                         Count16_t wAttrNum, Count16_t wKeyNum, Count16_t wUniqueKeyNum, Mode8_t byStoreType,
                         AttrDescP_t attrDesc, Bool_t bAttach);
Handle_t BTBeginUniqueScan(AcXid_t aXid, SnapshotDescP_t pssDesc, RelId_t relBTree, SegInfoP_t psdDesc,
                           Count16_t wAttrNum, Count16_t wKeyNum, Count16_t wUniqueKeyNum,
                           Mode8_t byStoreType, AttrDescP_t attrDesc);
Handle_t BTBeginRangeScan(AcXid_t aXid, SnapshotDescP_t pssDesc, RelId_t relBTree, SegInfoP_t psdDesc,
                          Count16_t wAttrNum, Count16_t wKeyNum, Count16_t wUniqueKeyNum, Mode8_t byStoreType,
                          AttrDescP_t attrDesc, HSIScanKeyP_t pFirstKey, HSIScanKeyP_t pLastKey);
Bool_t BTFetchNext(Handle_t hScan, Int_t dwScanDir);
Bool_t BTFetchByKey(Handle_t hScan, Caddr_t *asAttr, PageIdPartP_t pPipGuess);
Bool_t BTFetchByKey2(Handle_t hScan, Caddr_t *asAttr, PageIdPartP_t pPipGuess);
Caddr_t BTGetTupleAttr(Handle_t hScan, Count16_t wAttrNo);
PageIdPart_t BTGetCurPageId(Handle_t hScan);
void BTSetSnapshotScn(Handle_t hScan, Scn_t snapScn);
Bool_t BTDeActiveScan(Handle_t hScan, Bool_t isXidValid);
Bool_t BTReActiveScan(Handle_t hScan, AcXid_t aXid, SnapshotDescP_t pssDesc);
Bool_t BTXCheckTuple(Handle_t hScan, BoolP_t checkOK, BoolP_t retry);
Bool_t BTEndScan(Handle_t hScan);
// Not supported: FALSE, nothing done.
Bool_t BTPrefetchByKeys(Handle_t hScan, Count16_t wRowsNum, Caddr_t **pasAttr);
Bool_t BTSkipPages(Handle_t hScan, Count_t dwPageNum);
Bool_t BTOptimizeTree(AcXid_t aXid, RelId_t relId);
Bool_t BTDropTree(AcXid_t aXid, RelId_t relId);
Bool_t BTTruncateTree(AcXid_t aXid, RelId_t relId);

// ---- row changes
// The leaf's page id with the item field all ones; all ones on failure.
PageIdPart_t BTInsertTuple(AcXid_t aXid, SegInfoP_t psdDesc, Count16_t wAttrNum, Count16_t wKeyNum,
                           Count16_t wUniqueKeyNum, Mode8_t byStoreType, AttrDescP_t attrDesc, RelId_t crelId,
                           Caddr_t *asAttr);
Bool_t BTDeleteTuple(Handle_t hScan, Bool_t bClustered);
Bool_t BTMarkUpdateTuple(Handle_t hScan);
// Changes non-key attributes of the current row; a key attribute (below
// wKeyNum) is refused with BT_ERR_REFUSED.
Bool_t BTUpdateTuple(Handle_t hScan, Count16_t wAttrNum, Off16_t *adwAttrOff, Caddr_t *asAttr);

// ---- index undo (the log's undo dispatcher calls these through the undo
// operations BTRegisterUndoOps registers for records 73, 75, 77 and 79)
Bool_t bt_undo_insert_item(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, SegId_t segIndex, PageP_t ppPage,
                           Off8_t byItsOff, IntTxnSlotP_t pIts, Size16_t wItemSize, Caddr_t sItem,
                           Bool_t bRollback, Bool8_t isSelfDeleted, Size16_t wRefreshSize);
Bool_t bt_undo_delete_item(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, SegId_t segIndex, PageP_t ppPage,
                           Off8_t byItsOff, IntTxnSlotP_t pIts, Size16_t wItemSize, Caddr_t sItem,
                           Size16_t wRefreshSize, Bool_t bRollback, Id8_t byItsId);
Bool_t bt_undo_update_item(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, SegId_t segIndex, PageP_t ppPage,
                           Off8_t byItsOff, IntTxnSlotP_t pIts, Size16_t wItemSize, Caddr_t sItem,
                           URUpdateAreaP_t pUArea, Size16_t wRefreshSize, Bool_t bRollback, Id8_t byItsId);
Bool_t bt_undo_makeupdate_item(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, SegId_t segIndex,
                               PageP_t ppPage, Off8_t byItsOff, IntTxnSlotP_t pIts, Size16_t wItemSize,
                               Caddr_t sItem, Bool_t bRollback, Id8_t byItsId);
// Registers the undo operations of the leaf item records with the log-record
// codec; once at start-up.
void BTRegisterUndoOps(void);

// ---- build and bulk load
Handle_t BTCreateTreeBegin(AcXid_t aXid, Count16_t wAttrNum, Count16_t wKeyNum, Count16_t wUniqueKeyNum,
                           Mode8_t byIndexType, AttrDesc_t *attrDesc, SegInfoP_t psdDesc, RelIdP_t prelBTree);
Bool_t BTAppendTree(Handle_t hCreate, Caddr_t *asAttr);
Bool_t BTCreateTreeEnd(Handle_t hCreate);
void bt_create_tree_fail(Handle_t hCreate);
Handle_t BTBeginBulkLoad(AcXid_t aXid, SegInfoP_t psdDesc, Count16_t wAttrNum, Count16_t wKeyNum,
                         Count16_t wUniqueKeyNum, Mode8_t byStoreType, AttrDesc_t *attrDesc, RelId_t relId,
                         Bool_t bNeedLogging, Scn_t commitScn);
PageIdPart_t BTBulkLoadNext(Handle_t hLoad, Caddr_t *asAttr);
Bool_t BTEndBulkLoad(Handle_t hLoad);

// A new page of the segment, latched exclusively: a leaf (21) split off
// ppPage (or a fresh one without it) or a non-leaf page (12).
PageP_t bt_get_new_page(AcXid_t aXid, SegInfoP_t psdDesc, PageP_t ppPage, RowIdP_t pRowId, Mode8_t bySegType,
                        Bool_t byLogging, Count16_t wInsertPos, Size16_t wUniqueKeyNum,
                        URSubrowScanDescP_t pLeafSubrow, URSubrowScanDescP_t pNonLeafSubrow, Size16_t keySize,
                        Caddr_t sKeyItem);
PageP_t bt_get_latched_page(RowId_t rid);
RowId_t bt_get_pageid(PageP_t ppPage);

// Diagnostic key comparison of two key images of an index (description from
// the provider): *cmpSame TRUE when every key attribute is equal.
Bool_t bt_test_structure_right(AcXid_t aSmoXid, Bool_t isTestValid, SegId_t segIndex, Caddr_t sKey2,
                               Caddr_t sKey3, Size16_t wKeySize2, Size16_t wKeySize3, BoolP_t cmpSame);
