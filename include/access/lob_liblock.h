// Large-object index page (page type 13): a node of the tree that lists the
// data pages of a class z large object. One transaction slot covers the
// whole page; every change takes slot 0.
//
// | Page bytes | Field           | Meaning                                          |
// |------------|-----------------|--------------------------------------------------|
// | 0-47       | tagPage_t       | page type 13 at 44; level (byPagePfs) at 45:     |
// |            |                 | 1 formatted or freed, 6 in use; sequence at 8    |
// | 48-55      | lwCleanSCN      | transaction header (access/page_txn.h)           |
// | 56-63      | lwLastReusedSCN | the delete change number given at formatting     |
// | 64         | byItsNum        | always 1                                         |
// | 65         | deleted flag    | 1 once the page was deleted                      |
// | 66-71      | reserved        |                                                  |
// | 72-95      | slot 0          | IntTxnSlot_t (storage/its_slot.h)                |
// | 96-103     | pipParent       | parent index page; all ones for none             |
// | 104-111    | pipNext         | next page on the level; all ones for none        |
// | 112-119    | pipPrev         | previous page on the level; all ones for none    |
// | 120-121    | wFloor          | level in the tree, 0 leaf; 65535 when formatted  |
// | 122-123    | itemNum         | number of items, at most 504                     |
// | 124-127    | byReserved      |                                                  |
// | 128-8191   | item            | items of 16 bytes, from index 0 without gaps     |
//
// Item IndexItem_t (16 bytes): pipPage (page number u32, file id u16, 2
// bytes not compared), wSize u64 (bytes of the value beneath the item).
// Item k starts at page byte 128 + 16 k.
//
// Every integer is little-endian and read and written through the byte
// coder; the functions never read an item at or past itemNum except
// LIBlockSelectItem, which only computes an address.
#pragma once

#include <cstddef>

#include "access/page_txn.h"
#include "access/plblock.h"
#include "os/types.h"
#include "src/storage/logrec/lr.h"
#include "storage/page.h"
#include "storage/seg_info.h"
#include "storage/xid.h"

#define PAGE_TYPE_LOB_INDEX 13
#define LIB_LEVEL_FREE 1
#define LIB_LEVEL_USED 6

#define LIB_DELETED_OFF 65
#define LIB_SLOT0_OFF 72
#define LIB_PARENT_OFF 96
#define LIB_NEXT_OFF 104
#define LIB_PREV_OFF 112
#define LIB_FLOOR_OFF 120
#define LIB_ITEMNUM_OFF 122
#define LIB_ITEM_OFF 128
#define LIB_ITEM_SIZE 16
#define LIB_MAX_ITEMS 504
#define LIB_ITEM_AREA 8064
#define LIB_FLOOR_NONE 65535
#define LIB_ITEM_NONE 65535

static_assert(LIB_ITEM_OFF + LIB_ITEM_AREA == PAGE_SIZE_DATA, "the items fill the page");
static_assert(LIB_MAX_ITEMS * LIB_ITEM_SIZE == LIB_ITEM_AREA, "504 items of 16 bytes");
static_assert(LIB_SLOT0_OFF == ITS_SLOT_OFFSET(0) && LIB_PARENT_OFF == LIB_SLOT0_OFF + 24,
              "the page header follows slot 0");

// An item as the callers see it (decoded; the page holds its 16 bytes).
typedef struct tagIndexItem {
    PageIdPart_t pipPage;
    Size64_t wSize;
} IndexItem_t, *IndexItemP_t;

static_assert(sizeof(IndexItem_t) == LIB_ITEM_SIZE && offsetof(IndexItem_t, wSize) == 8, "item layout");

// The page header above, decoded.
typedef struct tagLIBlockHeader {
    PageIdPart_t pipParent;
    PageIdPart_t pipNext;
    PageIdPart_t pipPrev;
    Count16_t wFloor;
    Count16_t itemNum;
} LIBlockHeader_t, *LIBlockHeaderP_t;

// Code of a change that does not fit the page (page, offset, old size, new
// size, item count): refused before anything is written.
constexpr Uint32_t LIBERR_BAD_CHANGE = 0x2BF001D0;

// ---------------------------------------------------------------- reading
PageIdPart_t LIBlockGetParentSibling(PageP_t ppPage);
PageIdPart_t LIBlockGetNextSibling(PageP_t ppPage);
PageIdPart_t LIBlockGetPrevSibling(PageP_t ppPage);
Count16_t LIBlockGetFloor(PageP_t ppPage);
Count16_t LIBlockGetItemNum(PageP_t ppPage);
// The address of item wItemId's 16 bytes, whether or not it is below itemNum
// (NULL past the page).
Caddr_t LIBlockSelectItem(PageP_t ppPage, Count16_t wItemId);
// Item wItemId decoded; FALSE at or past itemNum.
Bool_t LIBlockGetItem(PageP_t ppPage, Count16_t wItemId, IndexItem_t *pItem);
// Sum of wSize of items wStartId to wEndId, both included and clipped to
// itemNum; 0 when wEndId < wStartId.
Size64_t LIBlockGetItemSize(PageP_t ppPage, Count16_t wStartId, Count16_t wEndId);
// The first item whose page id (page number and file id) equals pipPage;
// 65535 when none.
Count16_t LIBlockGetItemId(PageP_t ppPage, PageIdPart_t pipPage);
Bool_t LIBlockIsDeleted(PageP_t ppPage);

// ---------------------------------------------------------------- changing
// A new index page holding the wSize bytes of items at level wFloor, from
// the large-object segment (pSegDesc's TOASTSID): the first empty page the
// segment's search hands out that may be reused for the snapshot, formatted
// and filled; its id (page number, file id, the two trailing bytes all
// ones), all ones when none qualifies or a step failed. The page is
// released on every path.
PageIdPart_t LIBlockInsert(AcXid_t txnId, SnapshotDescP_t pssDes, SegInfoP_t pSegDesc, Caddr_t sBuffer,
                           Size16_t wSize, Count16_t wFloor, Bool_t byLogging);
// The page latched exclusively; each follows the change order of README.md
// (cleanout, undo record, redo record, slot 0, the change, sequence step).
Bool_t LIBlockUpdate(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, Size16_t wNewSize,
                     Size_t wOriSize, Size16_t wOffset, Caddr_t sBuffer, Mode8_t byNeedLogging);
Bool_t LIBlockDelete(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, Bool_t byNeedLogging);
Bool_t LIBlockSetParentSibling(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, PageIdPart_t pipNew,
                               Bool_t byLogging);
Bool_t LIBlockSetNextSibling(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, PageIdPart_t pipNew,
                             Bool_t byLogging);
Bool_t LIBlockSetPrevSibling(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, PageIdPart_t pipNew,
                             Bool_t byLogging);
// ---------------------------------------------------------------- internal
// Whether a page the segment search handed out may become the new node for
// the snapshot: an unformatted page or one not at level 1 (delete change
// number 0); a deleted page once cleaned out with its delete settled at or
// before the snapshot (its number); another page when its lwLastReusedSCN
// is at or below the snapshot (that number). *pbFailed: the cleanout failed.
Bool_t liblock_page_qualifies(AcXid_t aXid, PageP_t ppPage, SnapshotDescP_t pssDesc, Bool_t byLogging,
                              Bool_t *pbFailed, Scn_t *pDeleteScn);
void liblock_init(PageP_t ppPage, Scn_t deleteScn);
// The body of a new index page once its page is chosen and latched:
// formatted with deleteScn (redo 189), then filled with the wSize bytes of
// items at level wFloor (undo 201, redo 201, level 6, slot 0). The choice of
// the page (the segment search of LIBlockInsert) is the caller's.
Bool_t liblock_format_fill(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, Scn_t deleteScn,
                           Caddr_t sBuffer, Size16_t wSize, Count16_t wFloor, Bool_t byLogging);
// The same; without bReportLevel the page's new level is not reported to
// its segment (a direct-path page, whose levels the load settles at its
// end).
Bool_t liblock_format_fill_ex(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, Scn_t deleteScn,
                              Caddr_t sBuffer, Size16_t wSize, Count16_t wFloor, Bool_t byLogging,
                              Bool_t bReportLevel);
// A new index page through a large-object direct-path handle
// (LOBDPHandle_t): a page of the load's segment, formatted with change
// number 0 and filled, everything logged; its id, all ones when the load
// has no page. The page is released at the end.
PageIdPart_t LIBlockDPInsert(Handle_t hLobDPHandle, SnapshotDescP_t pssDes, Caddr_t sBuffer, Size16_t wSize,
                             Count16_t wFloor);
Bool_t liblock_cleanout(AcXid_t aXid, ItsBytesP_t pIts, PageTxnHeaderP_t ptHeader, PageP_t ppPage,
                        SnapshotDescP_t pssDesc, Bool_t bNeedLogging, Bool_t bCRPage);
// The item-area edit of an update: the tail from wOffset + wOriSize moves to
// wOffset + wNewSize, itemNum changes by the difference / 16, the new bytes
// go to wOffset. FALSE (LIBERR_BAD_CHANGE) and nothing written when the
// edit leaves the items, the difference is not whole items, or the result
// would pass 504 items.
Bool_t liblock_edit_items(PageP_t ppPage, Size16_t wNewSize, Size16_t wOriSize, Size16_t wOffset,
                          const Uint8_t *sBuffer);

// Consistent read: the match test (under a shared latch; never writes).
Bool_t LIBlockIsBlkConsistent(PageP_t ppPage, Handle_t hCallback, SnapshotDescP_t pssDesc);
// Consistent read: rolls an exclusively latched private copy back, through
// slot 0's undo records, to what the snapshot may see; CRScn left at the
// change number the copy stands for. FALSE when the page was formatted
// after the snapshot or an undo record cannot be read or applied.
Bool_t LIBlockRollback(AcXid_t aXid, PageP_t ppPage, SnapshotDescP_t pssDesc, CRStatP_t pcrStat);

// ---------------------------------------------------------------- redo and undo
// The redo applier of a type 189 to 203 (NULL for others), in the form the
// replay calls.
LRRedoApplierFn_t liblock_redo_applier(Uint32_t dwType);
// Registers the appliers of 189 to 203 (LRRegisterRedoApplier) and the undo
// operations of 198 to 203 (LRRegisterUndoOp).
void LIBlockRegisterRedoAppliers(void);
void LIBlockRegisterUndoOps(void);

// Undo appliers: with isRollBack the page is the current one (compensation
// record 192 to 197 logged, sequence step); without it a private copy.
Bool_t liblock_set_parent_undo(AcXid_t aXid, PageP_t ppPage, Bool8_t itsReUsed, IntTxnSlotP_t pIts,
                               PageIdPart_t pipOld, Bool_t isRollBack);
Bool_t liblock_set_prev_undo(AcXid_t aXid, PageP_t ppPage, Bool8_t itsReUsed, IntTxnSlotP_t pIts,
                             PageIdPart_t pipOld, Bool_t isRollBack);
Bool_t liblock_set_next_undo(AcXid_t aXid, PageP_t ppPage, Bool8_t itsReUsed, IntTxnSlotP_t pIts,
                             PageIdPart_t pipOld, Bool_t isRollBack);
Bool_t liblock_insert_undo(AcXid_t aXid, PageP_t ppPage, Bool_t isRollBack);
Bool_t liblock_update_undo(AcXid_t aXid, PageP_t ppPage, Bool8_t itsReUsed, IntTxnSlotP_t pIts,
                           Size16_t wNewSize, Size16_t wOriSize, Size16_t wOffset, Caddr_t sBuffer,
                           Bool_t isRollBack);
Bool_t liblock_delete_undo(AcXid_t aXid, PageP_t ppPage, Bool8_t itsReUsed, IntTxnSlotP_t pIts,
                           Bool_t isRollBack);
