// Heap data page (page type 19): the slotted page on which tables keep their
// rows, moved rows and their links, and the pieces of chained rows.
//
// With n = byItsNum (1 to 255) and H = 48 + 24 (n + 1):
// | Page bytes | Content                                                    |
// |------------|------------------------------------------------------------|
// | 0-47       | tagPage_t; type 19; byPagePfs the free-space level         |
// | 48-71      | transaction header (access/page_txn.h); lwLastReusedSCN    |
// |            | (56-63) the delete change number; byte 65 invalidated flag |
// | 72 to H-1  | n transaction slots of 24 bytes                            |
// | H to H+9   | page header                                                |
// | H+10 on    | item directory, 4 bytes per entry                          |
// | down from  | items, placed from the end of the page toward the          |
// | 8191       | directory                                                  |
//
// Page header (offsets from H):
// | Off | Field           | Meaning                                          |
// |-----|-----------------|--------------------------------------------------|
// | 0   | wTotalAvail     | free bytes any transaction may take: wTotalFree  |
// |     |                 | less the slots' reservations                     |
// | 2   | wTotalFree      | free bytes, reserved ones included               |
// | 4   | wInsertPos      | offset from H of the lowest item byte            |
// | 6   | wItemCount      | directory entries                                |
// | 8   | wValidItemCount | entries holding a live item                      |
//
// Directory entry: u16 wOff (offset of the item from H, 0 for none), u8
// byItsId (slot of the last changer, 255 none), u8 byItemType (0 empty,
// 1 row, 2 deleted, 3 link, 4 moved row, 5 chain head, 6 chain piece).
// Item: u16 length L, then L bytes; it occupies max(L + 2, 10) bytes.
//
// Space: wTotalFree = 8192 - H - 10 - 4 wItemCount - the spaces of the live
// items; wTotalAvail = wTotalFree - the reservations of the slots in states
// 2, 3 and 4. Deleted bytes return to wTotalFree at once and to wTotalAvail
// only at cleanout; compaction reclaims their bytes lazily.
//
// Every change runs under the caller's exclusive latch; readers need a
// shared one. Offsets and lengths read from a page are checked against it
// before they are followed (ACC_ERR_CORRUPT).
#pragma once

#include "access/acc_errors.h"
#include "access/plblock.h"
#include "src/storage/logrec/lr.h"
#include "storage/seg_info.h"

#define PAGE_TYPE_PHBLOCK 19
#define PAGE_TYPE_UNFORMATTED 30
#define PHBLOCK_HEADER_SIZE 10
#define PHBLOCK_DIR_SIZE 4
#define PHBLOCK_MIN_ITEM_SPACE 10
#define PHBLOCK_PFS_FULL 6
#define PHBLOCK_INVALID_FLAG_OFF 65
#define PHBLOCK_REUSED_SCN_OFF 56

// Item types of the directory.
#define PHB_ITEM_EMPTY 0
#define PHB_ITEM_ROW 1
#define PHB_ITEM_DELETED 2
#define PHB_ITEM_LINK 3
#define PHB_ITEM_MOVED 4
#define PHB_ITEM_CHAIN_HEAD 5
#define PHB_ITEM_CHAIN_PIECE 6

// Statuses reported by PHBlockSelectItem.
#define PHB_STAT_NONE 0
#define PHB_STAT_DELETED 1
#define PHB_STAT_LINK 2
#define PHB_STAT_MOVED 4
#define PHB_STAT_ROW 8
#define PHB_STAT_NO_ITEM 16
#define PHB_STAT_CHAIN_HEAD 32
#define PHB_STAT_CHAIN_PIECE 64

// Insert item types (byInsertItemType).
#define PHB_INS_ROW 0
#define PHB_INS_MOVED 1
#define PHB_INS_CHAIN_HEAD 2
#define PHB_INS_CHAIN_PIECE 3

// Update item types (byUpdateItemType): keep, to a link, to a chain head.
#define PHB_UPD_KEEP 0
#define PHB_UPD_TO_LINK 1
#define PHB_UPD_TO_CHAIN_HEAD 2

// Undo modes (byUndoType).
#define PHBLOCK_UNDO_TYPE_NORMAL 0
#define PHBLOCK_UNDO_TYPE_ROLLBACK 1
#define PHBLOCK_UNDO_TYPE_CPST_REDO 2

// Visibility answers.
#define PHB_VIS_FAILED 0
#define PHB_VIS_VISIBLE 1
#define PHB_VIS_INVISIBLE 2
#define PHB_VIS_ACTIVE 4

// Engine codes of the heap page (module TRELM).
// | Code       | Level | Meaning                                              |
// |------------|-------|------------------------------------------------------|
// | 0x0BF00093 | LOG   | the page lacks the space for the change, also after  |
// |            |       | a cleanout (no message)                              |
// | 0x0BF00094 | LOG   | the page was cleaned out or re-formatted after the   |
// |            |       | caller's snapshot, or is invalidated by a live       |
// |            |       | transaction (no message)                             |
// | 0x03F00059 | DEBUG | a growing update does not fit on the page (no       |
// |            |       | message): the heap moves the row                     |
// The slot shortages report ACC_ERR_CONCURRENT (0x2BF0007F).
#define HEAP_ERR_NO_SPACE ELOG_CODE(ELOG_L_LOG, ELOG_M_TRELM, 0x93)
#define HEAP_ERR_SNAPSHOT_TOO_OLD ELOG_CODE(ELOG_L_LOG, ELOG_M_TRELM, 0x94)
#define HEAP_ERR_NO_ROOM_TO_GROW ELOG_CODE(ELOG_L_DEBUG, ELOG_M_TRELM, 0x59)
static_assert(HEAP_ERR_NO_SPACE == 0x0BF00093u && HEAP_ERR_SNAPSHOT_TOO_OLD == 0x0BF00094u &&
                  HEAP_ERR_NO_ROOM_TO_GROW == 0x03F00059u,
              "engine codes callers test");

// A table row is named by the row id of its first item.
typedef RowIdPart_t RowId_t;

// The page header's bytes at H, and a slot's bytes.
typedef Uint8_t *PHBlockHeaderP_t;

// ---- reading (page latched shared or exclusively)
Count16_t PHBlockGetItemCount(PageP_t ppPage);
Size16_t PHBlockGetAvailSpace(AcXid_t aXid, PageP_t ppPage);
// The item's content, its length through pItemSize (may be null) and its
// status; null for the statuses 0, 1 and 16 (pItemSize then unwritten), and
// null with status 0 and ACC_ERR_CORRUPT for an item outside the page.
Caddr_t PHBlockSelectItem(PageP_t ppPage, Count16_t ItemId, Size16_t *pItemSize, Mode8_t *pStatus);
Size16_t phblock_get_header_size(PageP_t ppPage);
Bool_t phblock_verify_space(PageP_t ppPage);
// The header, directory and counters lie inside the page; FALSE with
// ACC_ERR_CORRUPT otherwise.
Bool_t phblock_header_ok(PageP_t ppPage);
Scn_t PHBlockGetLastReusedScn(PageP_t ppPage);
Bool_t PHBlockIsInvalidated(PageP_t ppPage);

// ---- logged changes (page latched exclusively)
Bool_t PHBlockInit(AcXid_t aXid, PageP_t ppPage, Mode8_t byNeedLogging, Count8_t byItsNum, Scn_t DeleteScn);
Bool_t PHBlockDPInit(AcXid_t aXid, PageP_t ppPage, Count8_t byItsNum, Scn_t DeleteScn);
RowId_t PHBlockInsertItem(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, Size16_t ItemSize,
                          Caddr_t sItem, Mode8_t byInsertItemType, Mode8_t byNeedLogging, Mode8_t byPctFree,
                          Mode8_t byPctUsed, Bool_t PFSIsOFVL);
Bool_t PHBlockUpdateItem(AcXid_t aXid, Scn_t snapScn, PageP_t ppPage, Count16_t ItemId,
                         URUpdateAreaP_t pUArea, Mode8_t byUpdateItemType, Mode8_t byNeedLogging,
                         Mode8_t byPctFree, Mode8_t byPctUsed, Bool_t NeedReCalPFS);
Bool_t PHBlockDeleteItem(AcXid_t aXid, Scn_t snapScn, PageP_t ppPage, Count16_t ItemId, Mode8_t byNeedLogging,
                         Mode8_t byPctFree, Mode8_t byPctUsed);
Bool_t PHBlockMarkItem(AcXid_t aXid, Scn_t snapScn, PageP_t ppPage, Count16_t ItemId, Mode8_t byNeedLogging,
                       Mode8_t byPctFree, Mode8_t byPctUsed);
Bool_t PHBlockInvalidItem(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, Count16_t ItemId,
                          Mode8_t byNeedLogging, Mode8_t byPctFree, Mode8_t byPctUsed);
Bool_t PHBlockIsFreePageReused(PageP_t ppPage, AcXid_t aXid, SnapshotDescP_t pssDesc, Mode8_t byNeedLogging);
Bool_t PHBlockCheckForAvailIts(AcXid_t aXid, Scn_t snapScn, PageP_t ppPage, Bool_t *pbIsCleanout,
                               Bool_t byNeedLogging, AcXid_t *paXidWaiting);
RowId_t PHBlockBulkLoadTuple(AcXid_t aXid, Scn_t scn, PageP_t ppPage, Size16_t ItemSize, Caddr_t sItem,
                             Mode8_t byInsertItemType, Bool_t NeedLogging, Bool_t *IsFull,
                             Count16_t PctFreeSize);
RowId_t PHBlockDPLoadTuple(AcXid_t aXid, Scn_t scn, PageP_t ppPage, Size16_t ItemSize, Caddr_t sItem,
                           Bool_t bLogging, Bool_t *pbFull, Count16_t dwPctFreeSize,
                           Mode8_t byInsertItemType);
// PHBlockDPLoadTuple with the item given in two pieces, sHead then sBody,
// which go straight into the page (a loader's row needs no item copy), and
// the page's id (pipPage, the buffer's id of ppPage) known to the caller,
// which looks it up once per page rather than once per row.
RowId_t phblock_dp_load_parts(AcXid_t aXid, Scn_t scn, PageP_t ppPage, PageIdPart_t pipPage,
                              const Uint8_t *sHead, Size16_t wHead, const Uint8_t *sBody, Size16_t wBody,
                              Bool_t bLogging, Bool_t *pbFull, Count16_t dwPctFreeSize,
                              Mode8_t byInsertItemType);
// The level of a direct-path page: 6 when wTotalAvail is below wPctFreeSize,
// else the level from wTotalFree and the segment's percentages.
Mode8_t PHBlockDPCalculatePFS(PageP_t ppPage, SegInfoP_t pSegInfo, Count16_t wPctFreeSize);

// ---- page changes shared with redo and undo (no logging)
void phblock_init_block(PageP_t ppPage, Count8_t byItsNum, Scn_t wDeleteScn);
Bool_t phblock_compress(PageP_t ppPage);
Bool_t phblock_insert_item(PageP_t ppPage, Id8_t byItsSlot, Count16_t wItemId, Size16_t wItemSize,
                           const Uint8_t *sItem, Mode8_t byInsertItemType);
// The same with the item given in two pieces, sHead then sBody (a loader's
// row: its attribute count and the image the row codec formed), copied
// straight into the page.
Bool_t phblock_insert_item_parts(PageP_t ppPage, Id8_t byItsSlot, Count16_t wItemId, const Uint8_t *sHead,
                                 Size16_t wHead, const Uint8_t *sBody, Size16_t wBody,
                                 Mode8_t byInsertItemType);
void phblock_delete_item(PageP_t ppPage, Count16_t wItemId);
void phblock_empty_item(PageP_t ppPage, Count16_t wItemId);
void phblock_cleanout_item(PageP_t ppPage);
void phblock_clean_its_pointer(PageP_t ppPage, Id8_t byItsId);
Count16_t phblock_insert_find_item_dir(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage,
                                       Bool_t *pbNewDir);
Bool_t phblock_is_space_enough(AcXid_t aXid, Scn_t snapScn, PageP_t ppPage, Size16_t wNeedSize,
                               Size16_t wNeedAvailSize, Mode8_t byNeedLogging, Bool_t *pbIsCleanout);
Id8_t phblock_find_avail_its(AcXid_t aXid, Scn_t snapScn, PageP_t ppPage, Size16_t wNeedSize,
                             Size16_t wNeedAvailSize, Bool_t *pbIsCleanout, Mode8_t byNeedLogging,
                             Bool_t *pbReused);
Id8_t phblock_expand_its(PageP_t ppPage);
void phblock_shrink_its_multi(PageP_t ppPage, Count8_t byShrinkCnt);
Bool_t phblock_shrink_its_for_size(PageP_t ppPage, Size16_t wExtraSize);
Mode8_t phblock_calculate_pfs(PageP_t ppPage, Size16_t wTotalFree, Count8_t byPctFree, Count8_t byPctUsed,
                              Bool_t bSizeIncr);
void phblock_update_get_updatearea_size(const URUpdateArea_t *pUArea, Size16_t *pwOrigSize,
                                        Size16_t *pwNewSize);
// Builds the changed content into szTmp (room for a page); FALSE with
// ACC_ERR_CORRUPT when a part lies outside the item or the result would
// not fit.
Bool_t phblock_update_form_item(Uint8_t *szTmp, const URUpdateArea_t *pUArea, const Uint8_t *sItem,
                                Size16_t wItemSize, Size16_t *pwNewSize);
Bool_t ur_updatearea_verify(const URUpdateArea_t *pUArea, Count16_t totalSize);
// Puts back space and slot after an undo: wItemFact bytes freed, wOrigItemFact
// taken back.
void phblock_log_rollback_space_and_its(PageP_t ppPage, Id8_t byItsId, const IntTxnSlot_t *pOrigItsSlot,
                                        Size16_t wItemFact, Size16_t wOrigItemFact, Bool8_t bIsItsReuse);

// ---- redo appliers: (record's transaction, its physical transaction id,
// the page latched exclusively, the decoded record); FALSE with
// ACC_ERR_CORRUPT when the record does not fit the page.
Bool_t phblock_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t ppPage, const LRDecoded_t *pDec);

// ---- undo appliers
Bool_t phblock_log_insert_undo(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, PageP_t ppPage,
                               Count16_t wItemId, Bool8_t bIsItsReuse, Id8_t byOrigItsId,
                               const IntTxnSlot_t *pOrigItsSlot, Mode8_t byPagePfs, Mode8_t byUndoType,
                               Mode8_t bySameIts);
Bool_t phblock_log_update_undo(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, PageP_t ppPage,
                               Id8_t byOrigItsId, const IntTxnSlot_t *pOrigItsSlot, Bool8_t bIsItsReuse,
                               Count16_t wItemId, const URUpdateArea_t *pUArea, Bool_t bIsDecUpdate,
                               Mode8_t byPagePfs, Mode8_t byUndoType, Bool8_t bSameIts,
                               Mode8_t byUpLogItemType);
Bool_t phblock_log_delete_undo(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, PageP_t ppPage,
                               Id8_t byOrigItsId, const IntTxnSlot_t *pOrigItsSlot, Bool8_t bIsItsReuse,
                               Count16_t wItemId, Size16_t wItemSize, const Uint8_t *sData, Mode8_t byPagePfs,
                               Mode8_t byUndoType, Bool8_t bSameIts, Mode8_t byDeleteItemType);
Bool_t phblock_log_markupdate_undo(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, PageP_t ppPage,
                                   Id8_t byOrigItsId, const IntTxnSlot_t *pOrigItsSlot, Bool8_t bIsItsReuse,
                                   Count16_t wItemId, Mode8_t byPagePfs, Mode8_t byUndoType,
                                   Bool8_t bSameIts);
Bool_t phblock_log_invalid_undo(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, PageP_t ppPage,
                                Bool8_t bIsItsReuse, const IntTxnSlot_t *pOrigItsSlot, Mode8_t byPagePfs,
                                Size16_t wReleaseSize, Mode8_t byUndoType);
Bool_t phblock_log_bulkLoad_undo(AcXid_t aXid, PageP_t ppPage, Bool_t bRollBack);
Bool_t phblock_log_dp_undo(AcXid_t aXid, PageP_t ppPage, Count8_t byItsNum, Bool_t bRollBack);

// Registers the heap page's redo appliers (types 130 to 149 but 143) and
// undo operations (132, 134, 136, 138, 140, 144, 145, 148) with the
// log-record codec; called once at engine start-up.
void PHBlockRegisterLogOps(void);

// ---- visibility, cleanout, consistent read
Mode_t PHBlockGetItemVisibility(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, Id16_t wItemId,
                                Mode8_t byNeedLogging, Bool_t *pbIsCleanout, Bool_t bXlatch,
                                AcXid_t *paXidWaiting);
Mode_t phblock_get_item_visibility(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, Id16_t wItemId,
                                   Mode8_t byNeedLogging, Bool_t *pbIsCleanout, Bool_t bXlatch,
                                   AcXid_t *paXidWaiting);
Bool_t PHBlockIsItemConsistent(PageP_t ppPage, Handle_t hCallback, SnapshotDescP_t ssDesc);
Bool_t PHBlockIsBlkConsistent(PageP_t ppPage, Handle_t hCallback, SnapshotDescP_t pssDesc);
Bool_t PHBlockRollback(AcXid_t aXid, PageP_t ppPage, SnapshotDescP_t ssDesc, CRStatP_t pcrStat);
Bool_t PHBlockFastCleanout(AcXid_t aXid, PhyXid_t pXid, Scn_t CommitScn, PageP_t ppPage);
Bool_t phblock_cleanout(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, Mode8_t byNeedLogging,
                        Bool_t bCRPage);
void phblock_cleanout_its(PageP_t ppPage, Id8_t itsOff, Scn_t scnCommit, Mode8_t txnState);
Bool_t phblock_fastcleanout(ItsBytesP_t pItsSlot, Scn_t lwCommitScn, Scn_t lwCleanoutScn,
                            Bool_t bIsUpperBound);
Bool_t phblock_is_item_visiable_without_its(SnapshotDescP_t pssDesc, PageP_t ppPage, Id16_t wItemId);
Bool_t phblock_rollback_one_its(AcXid_t aXid, PageP_t ppPage, Id8_t byItsId, RowIdPart_t rowIdUla);
