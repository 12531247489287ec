// Leaf index page (page type 21): versioned index entries of the B-link tree.
//
// With n = byItsNum and P = 72 + 24 n:
// | Page bytes  | Content                                                  |
// |-------------|----------------------------------------------------------|
// | 0-47        | tagPage_t; type 21; a fresh page has free-space level 6  |
// | 48 to P-1   | transaction header and n slots (access/page_txn.h)       |
// | P to P+39   | leaf header                                              |
// | P+40 on     | item directory, 4 bytes per item, in key order           |
// | up to 8191  | items, low key and high key, growing down from the end   |
//
// Leaf header (offsets from P):
// | Off | Field           | Meaning                                          |
// |-----|-----------------|--------------------------------------------------|
// | 0   | pipPrev         | left neighbour, all ones for none                |
// | 8   | pipNext         | right neighbour                                  |
// | 16  | axSmoId         | structure modification that formatted/split it   |
// | 20  | wItemCount      | directory entries, deleted ones included         |
// | 22  | wValidItemCount | entries not marked deleted                       |
// | 24  | wTotalFree      | free bytes, deleted items counted as free        |
// | 26  | wTotalAvail     | bytes a change may take now                      |
// | 28  | wFreeWatermark  | page offset of the lowest item byte; 8192 empty  |
// | 30  | wLastInsertPos  | position of the last insert, 65535 for none      |
// | 32  | wTidyInsCount   | length of the current run of ordered inserts     |
// | 34  | wLowKeyOff      | page offset of the low key, 65535 for none       |
// | 36  | wHighKeyOff     | page offset of the high key, 65535 for none      |
// | 38  | byTidyStat      | 0 CHAOTIC, 1 FORWARD, 2 BACKWARD                 |
// | 39  | reserved        |                                                  |
//
// Directory entry (4 bytes): u16 with bits 0-12 the item's page offset, bit
// 13 deleted, bit 14 refresh size present, bit 15 left alone; the slot id of
// the item's last changer (255 none); a reserved byte.
// Item: u16 size, the bytes, then, with the refresh bit, the refresh size in
// one byte (below 128) or two ((v & 127) | 128, v >> 7).
//
// Space: with own = size + 2 and E = 8104 - 24 (n + 1), an empty page has
// wTotalFree = wTotalAvail = E; an item takes own + 4 of wTotalAvail and, when
// not deleted, of wTotalFree; each key takes size + 2 of both; a delete adds
// own + 4 to wTotalFree and to its slot's reservation, which reaches
// wTotalAvail at cleanout.
//
// Every change runs under the caller's exclusive latch; selections need a
// shared one. Item changes write their undo record (the codec's layout), then
// announce the change, write redo, stamp the slot and change the page.
// Stored offsets and sizes are checked before they are followed
// (ACC_ERR_CORRUPT).
#pragma once

#include "access/page_txn.h"
#include "access/ur_subrow.h"
#include "src/storage/logrec/lr_schema.h"

#define PAGE_TYPE_PLBLOCK 21
#define PLBLOCK_PFS_LEVEL 6
#define PLBLOCK_HEADER_SIZE 40
#define PLBLOCK_DIR_SIZE 4
#define PLBLOCK_NO_POS 65535
#define PLBLOCK_NO_KEY 65535
#define PLBLOCK_LOW_KEY_ID 65535
#define PLBLOCK_HIGH_KEY_ID 65534

#define PLB_TIDY_CHAOTIC 0
#define PLB_TIDY_FORWARD 1
#define PLB_TIDY_BACKWARD 2

// Writer's answers of the item check.
#define BT_UPDATE_HAVE_TO_WAIT 0
#define BT_UPDATE_IS_SELF 1
#define BT_UPDATE_LEGAL 2
#define BT_UPDATE_ILLEGAL 3
typedef Mode_t BUStatus_t;

// The in-memory view of an item.
typedef struct tagItemHeader {
    Caddr_t sData;
    Size16_t wItemSize;
    Size16_t wTotalSize;
    Size16_t wRefreshSize;
    Size16_t wTotalOwnSize;
    Bool8_t bIsDeleted;
    Bool8_t bCanRefresh;
    Id8_t byItsId;
} ItemHeader_t, *ItemHeaderP_t;

typedef struct tagCRStat {
    Scn_t CRScn;
    PhyXid_t CRCXid;
    PhyXid_t CRRXid;
    RowIdPart_t CRUla;
    Mode8_t byCRFlg;
} CRStat_t, *CRStatP_t;

// ---- layout access
Size_t plblock_header_off(PageP_t ppPage);
Size16_t plblock_empty_size(Count8_t byItsNum);
Count16_t PLBlockGetItemCount(PageP_t ppPage);
Size16_t plblock_total_free(PageP_t ppPage);
Size16_t plblock_total_avail(PageP_t ppPage);
PageIdPart_t PLBlockGetNextSibling(PageP_t ppPage);
PageIdPart_t PLBlockGetPrevSibling(PageP_t ppPage);
Mode8_t plblock_tidy_stat(PageP_t ppPage);
// Fills the view of item wItemId; FALSE (ACC_ERR_CORRUPT) for an id past
// the directory or an item that reaches outside the page.
Bool_t plblock_select_item(PageP_t ppPage, Count16_t wItemId, ItemHeaderP_t pItem);

Caddr_t PLBlockSelectItem(PageP_t ppPage, Count16_t wItemId, Size16_t *pwItemSize, Bool_t *pbIsDeleted);
Bool_t PLBlockItemIsValid(PageP_t ppPage, Count16_t wItemId);
Mode8_t PLBlockGetSpaceUsage(PageP_t ppPage);
Scn_t PLBlockGetCsc(PageP_t ppPage);

// ---- page changes shared with redo and undo
void plblock_format(PageP_t ppPage, AcXid_t aXid, Count8_t byItsNum);
Bool_t plblock_insert_item(PageP_t ppPage, Count16_t wPos, const ItemHeader_t *pItem);
Bool_t plblock_remove_item_internal(PageP_t ppPage, Count16_t wPos);
Bool_t plblock_compress(PageP_t ppPage);
Bool_t plblock_init_low_key(PageP_t ppPage, const Uint8_t *sKey, Size16_t wSize);
Bool_t plblock_init_high_key(PageP_t ppPage, const Uint8_t *sKey, Size16_t wSize);
Bool_t plblock_remove_high_key(PageP_t ppPage);
void plblock_clean_its_pointer(PageP_t ppPage, Id8_t byItsId);
void plblock_change_its(PageP_t ppPage, Off8_t byItsOff, const IntTxnSlot_t *pIts);
void plblock_update_tidy_stat_after_insert(PageP_t ppPage, Count16_t wPos);
Size16_t plblock_compute_totalrefsize(PageP_t ppPage);

// ---- logged item changes
Bool_t PLBlockInsertItem(AcXid_t aXid, Scn_t snapScn, PageP_t ppPage, Count16_t wItemId, Size16_t wItemSize,
                         const Uint8_t *sItem, Size16_t keySize, const Uint8_t *sKeyItem,
                         Mode8_t byNeedLogging, Bool_t isSelfDeleted, Bool_t bAppendProcess);
Bool_t PLBlockDeleteItem(AcXid_t aXid, Scn_t snapScn, PageP_t ppPage, Count16_t wItemId,
                         Mode8_t byNeedLogging, AcXid_t *paXidWaiting);
Bool_t PLBlockUpdateItem(AcXid_t aXid, Scn_t snapScn, PageP_t ppPage, Count16_t wItemId,
                         URUpdateAreaP_t pUArea, Size16_t keySize, const Uint8_t *sKeyItem,
                         Mode8_t byNeedLogging);
Bool_t PLBlockMarkItem(AcXid_t aXid, Scn_t snapScn, PageP_t ppPage, Count16_t wItemId, Size16_t keySize,
                       const Uint8_t *sKeyItem, Mode8_t byNeedLogging);
Bool_t PLBlockSetPrevSibling(AcXid_t aXid, PageP_t ppPage, PageIdPart_t pipPrev, Bool_t byLogging);
Bool_t PLBlockBulkInsertItem(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, Count16_t wItemId,
                             Size16_t wItemSize, const Uint8_t *sItem, Scn_t commitScn, Bool_t byNeedLogging);
Bool_t PLBlockBulkWriteLog(AcXid_t aXid, PageP_t ppPage, Bool_t byNeedLogging);
Bool_t PLBlockMerge(AcXid_t aXid, PageP_t ppPage);
void PLBlockDump(PageP_t ppPage);

// ---- undo appliers (isRoll TRUE on the current page in a rollback, FALSE
// on a consistent-read copy)
Bool_t plblock_insert_item_undo(PageP_t ppPage, Count16_t wItemId, Off8_t byItsOff, const IntTxnSlot_t *pIts,
                                Bool8_t isSelfDeleted, Size16_t wItemSize, const Uint8_t *sItem,
                                Size16_t wRefreshSize, Bool_t isRoll);
Bool_t plblock_delete_item_undo(PageP_t ppPage, Count16_t wItemId, Size16_t wItemSize, const Uint8_t *sItem,
                                Size16_t wRefreshSize, Off8_t byItsOff, const IntTxnSlot_t *pIts,
                                Bool_t bEqual, Id8_t byItsId, Bool_t isRoll);
Bool_t plblock_update_item_undo(PageP_t ppPage, Count16_t wItemId, const URUpdateArea_t *pUArea,
                                Size16_t wRefreshSize, Off8_t byItsOff, const IntTxnSlot_t *pIts,
                                Id8_t byItsId, Bool_t isRoll);
Bool_t plblock_makeupdate_item_undo(PageP_t ppPage, Count16_t wItemId, Off8_t byItsOff,
                                    const IntTxnSlot_t *pIts, Id8_t byItsId, Bool_t isRoll);
Bool_t plblock_bulk_load_undo(AcXid_t aXid, PageP_t ppPage, Bool_t isRollBack);

// ---- redo appliers: (record's transaction, its physical transaction id,
// the page latched exclusively, the decoded record). FALSE with
// ACC_ERR_CORRUPT when the record does not fit the page.
typedef Bool_t (*PLBlockRedoFn_t)(AcXid_t aXid, PhyXid_t pXid, PageP_t ppPage, const LRDecoded_t *pDec);
Bool_t plblock_init_in_split_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t ppPage, const LRDecoded_t *pDec);
Bool_t plblock_remove_half_in_split_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t ppPage,
                                         const LRDecoded_t *pDec);
Bool_t plblock_cleanout_item_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t ppPage, const LRDecoded_t *pDec);
Bool_t plblock_expand_its_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t ppPage, const LRDecoded_t *pDec);
Bool_t plblock_insert_item_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t ppPage, const LRDecoded_t *pDec);
Bool_t plblock_insert_item_undo_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t ppPage, const LRDecoded_t *pDec);
Bool_t plblock_delete_item_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t ppPage, const LRDecoded_t *pDec);
Bool_t plblock_delete_item_undo_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t ppPage, const LRDecoded_t *pDec);
Bool_t plblock_update_item_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t ppPage, const LRDecoded_t *pDec);
Bool_t plblock_update_item_undo_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t ppPage, const LRDecoded_t *pDec);
Bool_t plblock_mark_item_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t ppPage, const LRDecoded_t *pDec);
Bool_t plblock_makeupdate_item_undo_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t ppPage,
                                         const LRDecoded_t *pDec);
Bool_t plblock_set_prevsibling_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t ppPage, const LRDecoded_t *pDec);
Bool_t plblock_bulk_load_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t ppPage, const LRDecoded_t *pDec);
Bool_t plblock_bulk_load_undo_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t ppPage, const LRDecoded_t *pDec);
// Registers the leaf page's undo operation of the log-record codec's undo
// application (type 82, a bulk-loaded page emptied again); called once at
// engine start-up. The item undo records (73, 75, 77, 79) go to the
// B-tree's undo, which finds the item by key and calls the undo appliers.
void PLBlockRegisterUndoOps(void);
// The applier of a leaf record type (69-83), NULL for another type.
PLBlockRedoFn_t plblock_redo_applier(Uint32_t dwType);

// ---- slots, cleanout, visibility, consistent read, split (transactional
// behaviour of the page)
Id8_t plblock_find_avail_its(AcXid_t aXid, PageP_t ppPage, Scn_t snapScn, Size16_t wNeedAvail,
                             Bool_t *pbCleanOut, Count16_t *pwItemId, Bool_t bNeedLogging);
Bool_t plblock_expand_its(PageP_t ppPage, Off8_t *pbyNew);
Bool_t plblock_cleanout(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, Bool_t bNeedLogging,
                        Bool_t bCRPage, Count16_t *pItemId);
Bool_t PLBlockCleanout(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, Bool_t bNeedLogging);
Bool_t plblock_cleanout_its(PageP_t ppPage, Count8_t byCount, const Id8_t *aItsId, const Mode8_t *aState,
                            const Scn_t *aScn, Bool_t isCscSet, Scn_t snapScn);
Bool_t PLBlockFastCleanout(AcXid_t aXid, PhyXid_t pXid, Scn_t commitScn, PageP_t ppPage);
BUStatus_t PLBlockGetItemVisibility(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, Count16_t wItemId,
                                    AcXid_t *pHolder, Bool_t isInsertOp, Bool_t bClustered,
                                    Bool_t *cscMustDo);
BUStatus_t PLBlockGetItemVisibilityForXCheck(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage,
                                             Count16_t wItemId, AcXid_t *pHolder);
Bool_t PLBlockCheckSpaceSafe(AcXid_t aXid, PageP_t ppPage, Scn_t snapScn, Size16_t wItemSize);
Bool_t PLBlockIsBlkConsistent(PageP_t ppPage, Handle_t hCallback, SnapshotDescP_t pssDesc);
Bool_t PLBlockRollback(AcXid_t aXid, PageP_t ppPage, SnapshotDescP_t pssDesc, CRStatP_t pcrStat);
Count16_t PLBlockGetNewItem(AcXid_t aXid, PageP_t ppSource, PageP_t ppDest, Mode8_t byItsNum,
                            Count16_t wInsertPos);
void PLBlockSetNewKey(PageP_t ppOld, PageP_t ppNew, Size16_t lowKeySize, const Uint8_t *lowKeyItem);
Bool_t PLBlockSplit(AcXid_t aXid, PageP_t ppOld, PageP_t ppNew, Size16_t lowKeySize,
                    const Uint8_t *lowKeyItem, Bool_t byLogging);
void plblock_change_its_fcs(PageP_t ppSource, PageP_t ppDest, Count16_t wFirst, Count16_t wLast);
Uint64_t PLBlockGetItemRowId(PageP_t ppPage, Off16_t wItemId, Count16_t rowidAttrNum, Count16_t wItemCount,
                             URSubrowScanDescP_t pSubrow);
