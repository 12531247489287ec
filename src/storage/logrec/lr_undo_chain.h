// Reading undo records out of undo blocks and walking their chains.
//
// Undo block (page type 11), as the undo segments lay it out:
// | Offset          | Width | Field                | Meaning                               |
// |-----------------|-------|----------------------|---------------------------------------|
// | 0               | 48    | page header          | byPageType 11 at 44, sipSeg at 16     |
// | 48              | 8     | pipPrePageId         | block before this one                 |
// | 56              | 8     | pipPreRollBackPageId | where the rollback chain continues    |
// | 64              | u16   | wRecordCount         | records 1..wRecordCount               |
// | 66              | u16   | wRBI                 | record where rollback starts; 0 none  |
// | 68              | u16   | wPhyXidCount         | transaction entries                   |
// | 70              | 2     | reserved             |                                       |
// | 72              | 16 n  | entries              | phyXid (8), wRecordStart (u16), 6 res |
// | 72 + 16 n       | 2 (c+1) | wRecordOffset[0..c] | [0] = 8192; [r] = start of record r  |
// Record r lies from wRecordOffset[r] up to wRecordOffset[r - 1]: its
// previous record number (u16: 0 continue in pipPreRollBackPageId, 0xFFFF
// end of the chain), then the undo record.
//
// The walkers read page images through a source the caller provides (the
// buffer pool in the engine, byte images in the tests), check every offset
// of a block against the page before using it, and stop with an error on an
// address outside an undo block's records, a block of another segment, or a
// chain that comes back to a record it has visited.
#pragma once

#include "os/types.h"
#include "src/storage/logrec/lr.h"

#define LR_UNDO_BLOCK_PAGE_TYPE 11
#define LR_UNDO_PREV_END 0xFFFF

// Copies the 8192-byte image of a page into pOut; FALSE when the page cannot
// be had (the source records its own error).
typedef struct tagLRUndoPageSource {
    Bool_t (*pfnReadPage)(void *pCtx, PageIdPart_t pipPage, Uint8_t *pOut);
    void *pCtx;
} LRUndoPageSource_t;

// One undo record inside a block image.
typedef struct tagLRUndoRecordRef {
    RowIdPart_t ripUla;     // its address
    Uint16_t wPrevRecord;   // previous record number stored with it
    const Uint8_t *sRecord; // the undo record, inside the caller's page image
    Size_t dwSize;
} LRUndoRecordRef_t;

// The record numbered wRecord of a block image.  FALSE with
// LRERR_CHAIN_OUTSIDE when the page is not an undo block (or, sipSeg not all
// ones, not one of that segment) or the number is not one of its records;
// LRERR_UNDO_PAGE when the block's offsets contradict each other.
Bool_t LRUndoBlockRecord(const Uint8_t *pPage, PageIdPart_t pipPage, SegIdPart_t sipSeg, Uint16_t wRecord,
                         LRUndoRecordRef_t *pRef);

// Called for each record of a walk; FALSE ends the walk (with TRUE).
typedef Bool_t (*LRUndoVisitFn_t)(void *pCtx, const LRUndoRecordRef_t *pRef);

// A transaction's undo, newest first: from ripStart back along the previous
// record numbers, across blocks through pipPreRollBackPageId (skipping
// blocks whose wRBI is 0), until a chain end.  Every block must belong to
// sipSeg.  TRUE at the end of the chain or when the visitor stops it.
Bool_t LRUndoWalkRollback(const LRUndoPageSource_t *pSource, RowIdPart_t ripStart, SegIdPart_t sipSeg,
                          LRUndoVisitFn_t pfnVisit, void *pCtx);

// What a slot-history walk reads.
typedef enum tagLRSlotHistoryKind {
    LR_HISTORY_HEAP = 1, // heap data page records (LRUndoForVisiable)
    LR_HISTORY_LEAF = 2, // leaf index page records (LRUndoGetPrevIts)
} LRSlotHistoryKind_t;

// One step of a slot's history: the record read and the slot before its
// change (with the item id or free-space credit the reader returned).
typedef struct tagLRSlotStep {
    LRUndoRecordRef_t ref;
    IntTxnSlot_t itsBefore;
    Id16_t wItemId;    // heap: 0xFFFF when the record names none
    Size16_t wFscSize; // leaf: the free-space credit
} LRSlotStep_t;

typedef Bool_t (*LRSlotStepFn_t)(void *pCtx, const LRSlotStep_t *pStep);

// A page transaction slot's history: from the slot's ripUla, each record
// gives the slot before its change, whose ripUla leads on, until an address
// of 0 or the visitor stops.  Records may lie in any undo segment.  FALSE
// when a record is not of the kind's types (LRERR_MALFORMED), or as for the
// other walk.  *pIts ends as the oldest slot reached.
Bool_t LRUndoWalkSlotHistory(const LRUndoPageSource_t *pSource, LRSlotHistoryKind_t eKind, IntTxnSlot_t *pIts,
                             LRSlotStepFn_t pfnStep, void *pCtx);
