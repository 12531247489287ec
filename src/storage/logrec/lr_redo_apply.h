// Redo replay: the change vectors of the log applied to the pages they name.
//
// Recovery hands every change vector to LRRedoLogStruc (free types, below
// 32) or to LRRedoLogPage (page-bound types).  A page vector applies exactly
// when the page's lwPageSequence equals the vector's lwPageSeq (the page's
// sequence before the change); a page already further on is left alone, so
// replaying a log twice changes nothing the second time.  The change itself
// is made by the applier its page kind registered (LRRegisterRedoApplier in
// lr.h), except for the whole-page images (144 and 145), which the
// dispatcher copies over the page itself, keeping the page's pBufFrame.
// After an undo record insert (175) a transaction still active from before
// the crash (same wrap in its active slot, holding locks) takes the new
// record as its snapshot's undo address.
//
// After a successful apply the page is marked dirty for the record's LSN
// (BUFMarkDirtyRedo), its dwLastaXid becomes all ones and its sequence one
// more than it was after the change.
#pragma once

#include "os/types.h"
#include "src/storage/logrec/lr.h"
#include "storage/log_type.h"
#include "storage/page.h"
#include "storage/xid.h"

// Engine codes of redo replay (module TRELM).
constexpr Uint32_t LRERR_REDO_GAP = 0x43F0007C; // PANIC: changes are missing before this one

// Replays one page-bound change vector.  aXid and pXid are the record's,
// dwlogNum its dwLogSyncSeq (not used), lsnRedo its LSN.  TRUE when applied
// or not needed (the data file's incarnation is newer than the change, the
// file id is free, or the page already holds the change); FALSE stops the
// replay:
// - the page cannot be latched (the buffer pool's code stays);
// - LRERR_REDO_GAP: the page lacks earlier changes and the type does not
//   format its page;
// - no code: a type outside 33 to 203 or without a redo case;
// - LRERR_MALFORMED: the content does not decode as its type (also a
//   content shorter than its page sequence, before anything is latched);
// - LRERR_NO_SERVICE: no applier is registered for the type;
// - the applier's code when it refused the record.
// In every failing case the page is unlatched and keeps what an applier
// already did to it, without the stamps of a successful apply.
Bool_t LRRedoLogPage(AcXid_t aXid, PhyXid_t pXid, PageIdPart_t pipPage, LogType_t byLogType,
                     Size16_t wLogSize, const Uint8_t *sLogContent, Count_t dwlogNum, Lsn_t lsnRedo);

// Replays one free change vector (types below 32): 1 and 3 through the
// applier the tablespaces registered for them (called with no page), 4 to
// 10 answer TRUE with nothing applied, 0, 2 and 11 and above FALSE without a
// code.  A content of 1 or 3 that does not decode answers LRERR_MALFORMED.
Bool_t LRRedoLogStruc(AcXid_t aXid, LogType_t byLogType, Size16_t wLogSize, const Uint8_t *sLogContent,
                      Lsn_t lsnCur);

// The transaction redo record as the log stores it: a 24-byte header, then
// change vectors, each a 9-byte head and its content.
//
// | Offset | Width | Field        | Meaning                                  |
// |--------|-------|--------------|------------------------------------------|
// | 0      | u8    | dwCurStatus  | record kind                              |
// | 4      | u32   | dwTotalUsed  | bytes of change vectors after the header |
// | 8      | u32   | dwLogSyncSeq | ordinal of the record in its transaction |
// | 12     | 4     | aXid         | AcXid_t                                  |
// | 16     | 8     | pXid         | PhyXid_t                                 |
// Vector head: page number u32, file id u16, content size u16, type u8.
#define LR_RECORD_HEADER_SIZE 24
#define LR_VECTOR_HEAD_SIZE 9

// Asked before each page-bound vector of LRRedoRecord: FALSE leaves the
// vector out (the page is known to hold it).
typedef Bool_t (*LRRedoFilterFn_t)(void *pCtx, PageIdPart_t pipPage, LogType_t byLogType, Uint64_t lwPageSeq);

// Replays every vector of one record in order: free types through
// LRRedoLogStruc, the others through LRRedoLogPage when fnFilter (NULL:
// every vector) lets them.  A record of size 0 or with no vectors answers
// TRUE.  The vectors are checked against the record's size before the first
// one is applied (LRERR_MALFORMED, nothing applied); the first vector that
// fails stops the replay with FALSE.
Bool_t LRRedoRecord(const Uint8_t *sRecord, Size32_t dwSize, Lsn_t lsnRecord, LRRedoFilterFn_t fnFilter,
                    void *pCtx);

// Registers the redo appliers of every page kind built into the engine;
// the storage manager calls it once at start-up, before any replay.
void LRRegisterAllRedoAppliers(void);

// ---- the steps after the latch, for the dispatcher and the fuzz target

typedef enum tagLRApply {
    LR_APPLY_DONE = 0, // applied and stamped (dwLastaXid, sequence + 1); mark the page dirty
    LR_APPLY_SKIP = 1, // the page already holds the change; nothing touched
    LR_APPLY_FAIL = 2, // refused; the thread's last error says why (none for a type without a case)
} LRApply_t;

// Steps 4 to 8 of a page vector on a page the caller holds exclusively:
// the sequence tests, decoding, the applier and the stamps.
LRApply_t LRRedoApplyToPage(AcXid_t aXid, PhyXid_t pXid, PageIdPart_t pipPage, LogType_t byLogType,
                            Size16_t wLogSize, const Uint8_t *sLogContent, PageP_t ppPage);
