// Internals shared by the transaction manager's files.
//
// Private redo buffer (131072 bytes, memory only):
// | Offset | Width  | Field        | Meaning                                       |
// |--------|--------|--------------|-----------------------------------------------|
// | 0      | u32    | dwBasePoint  | start of the vectors not yet moved into the log |
// | 4      | u32    | dwWritePoint | end of the vectors written                    |
// | 8      | 24     | abyHeader    | room for the record header (LogRecordHeaderLog) |
// | 32     | 131040 | abyData      | change vectors                                |
//
// A record handed to the log is the 24-byte header directly followed by its
// vectors: at abyHeader when no vector was moved before (or the pending
// ones were moved down to offset 0), else in the 24 bytes of the data area
// just before the pending vectors.
#pragma once

#include <cstddef>

#include "src/storage/txn/txn.h"

typedef struct tagTMPrivateLog {
    Uint32_t dwBasePoint;
    Uint32_t dwWritePoint;
    Uint8_t abyHeader[TM_REDO_HEADER_SIZE];
    Uint8_t abyData[TM_PRIVATE_LOG_DATA];
} TMPrivateLog_t, *TMPrivateLogP_t;

static_assert(sizeof(TMPrivateLog_t) == TM_PRIVATE_LOG_SIZE, "the private buffer is 128 KiB");
static_assert(offsetof(TMPrivateLog_t, abyData) == 32, "the data area follows the 32-byte head");

// Full private buffers of one transaction waiting for a redo mover thread
// (memory only, guarded by the slot's logSpinLock). A buffer that fills is
// sealed as it is, vectors and points unchanged, and its transaction goes on
// in a fresh one; every mover of the transaction moves the sealed buffers,
// oldest first, before anything newer, so the log gets the same records in
// the same order as if the owner had moved each full buffer itself. A sealed
// buffer leaves the queue only once its record is reserved in the log.
#define TM_REDO_SEALED_MAX 3u
#define TM_REDO_ERROR_TEXT 256u

typedef struct tagTMRedoPipe {
    // The transaction it belongs to: a pipe left on a slot by a transaction
    // whose commit failed is dropped, never moved, when the slot serves
    // another one.
    Uint32_t dwXid;
    TMPrivateLogP_t apSealed[TM_REDO_SEALED_MAX]; // oldest first
    PhyXid_t aPXid[TM_REDO_SEALED_MAX];           // each record's physical id, as of its seal
    Count_t dwSealed;
    TMPrivateLogP_t apFree[TM_REDO_SEALED_MAX]; // moved buffers for the next seals
    Count_t dwFree;
    Bool_t bJobPosted; // a mover thread is asked to move the sealed buffers
    // A mover thread's move failed; the owner's next vector reports it
    // (with the mover's error) and clears it. The buffer stays first in line
    // and the next mover tries it again.
    Bool_t bMoveFailed;
    Uint32_t dwMoveError;
    char szMoveError[TM_REDO_ERROR_TEXT];
} TMRedoPipe_t, *TMRedoPipeP_t;

// Writes the 24-byte record header (all integers little-endian).
void tm_put_record_header(Uint8_t *sOut, Uint8_t byStatus, Uint32_t dwTotalUsed, Uint32_t dwLogSyncSeq,
                          AcXid_t aXid, PhyXid_t pXid);
// Writes one vector head (page number, file id, content size, type).
void tm_put_vector_head(Uint8_t *sOut, PageIdPart_t piPage, Size16_t wLogSize, Uint8_t byLogType);

// Moves the pending vectors of the slot's buffer into the log (one mover at
// a time per transaction), its sealed buffers first; see README.md.
Bool_t tm_sync_redo_log(AcXidSlotP_t pSlot, Count_t dwLogNum, Lsn_t *pfirstLSN, Lsn_t *plastLSN,
                        Bool_t isCommit);
// A redo mover thread's job: the sealed buffers of aXid into the log (the
// current buffer is left to its owner). TRUE when there was nothing to move
// (the transaction ended, or another mover came first).
Bool_t tm_move_sealed_redo(AcXid_t aXid);
// Frees a slot's pipe and its buffers (the slot's transaction is over).
void tm_free_redo_pipe(AcXidSlotP_t pSlot);

// The redo mover threads (txn_redo_mover.cpp): started at the open after
// recovery has replayed the log, stopped first thing at the close. A job
// posted while they stop is dropped: its sealed buffers are moved by the
// transaction's next mover.
Bool_t tm_redo_movers_start(void);
void tm_redo_movers_stop(void);
Bool_t tm_redo_movers_running(void);
void tm_redo_mover_post(AcXid_t aXid);
// Test hook: called before each move of a transaction's redo into the log,
// with whether a redo mover thread moves a sealed buffer; FALSE fails the
// move as a failed log write would (the error the hook sets on the calling
// thread is the one reported).
typedef Bool_t (*TMRedoMoverHookFN_t)(AcXid_t aXid, Bool_t bMoverThread);
void tm_set_redo_mover_hook(TMRedoMoverHookFN_t fn);
TMRedoMoverHookFN_t tm_redo_mover_hook(void);
// Appends one vector (head and content) at the buffer's write point without
// moving it; the header's record ordinal.
Count_t tm_append_redo_log(AcXidSlotP_t pSlot, PageIdPart_t piPage, Uint8_t byLogType,
                           const Uint8_t *sContent, Size16_t wLogSize);
// A buffer for the slot: the thread's spare or a new one, initialised.
TMPrivateLogP_t tm_alloc_private_log_buffer(AcXidSlotP_t pSlot);
void tm_init_private_redo_buffer(AcXidSlotP_t pSlot, TMPrivateLogP_t pBuf);
// Gives a buffer back: the thread's spare when it has none, else freed.
void tm_release_private_log_buffer(TMPrivateLogP_t pBuf);
Bool_t tm_set_physical_xid(AcXid_t aXid);
Bool_t tm_set_privatelog_phyxid(AcXid_t aXid, PhyXid_t pXid);
// The log's last LSN.
Lsn_t tm_log_last_lsn(void);

// The words that other threads read without the slot lock (id, lock list,
// buffer) are read and written atomically, under the lock or not.
inline Uint32_t tm_slot_xid(const AcXidSlot_t *pSlot)
{
    return __atomic_load_n(&pSlot->aXid.dwQuadPart, __ATOMIC_ACQUIRE);
}
inline void tm_set_slot_xid(AcXidSlotP_t pSlot, Uint32_t dwXid)
{
    __atomic_store_n(&pSlot->aXid.dwQuadPart, dwXid, __ATOMIC_RELEASE);
}
inline LockListP_t tm_slot_locklist(const AcXidSlot_t *pSlot)
{
    return __atomic_load_n(&pSlot->plockList, __ATOMIC_ACQUIRE);
}
inline void tm_set_slot_locklist(AcXidSlotP_t pSlot, LockListP_t pList)
{
    __atomic_store_n(&pSlot->plockList, pList, __ATOMIC_RELEASE);
}
inline Uint64_t tm_load_u64(const Uint64_t *p)
{
    return __atomic_load_n(p, __ATOMIC_ACQUIRE);
}
inline void tm_store_u64(Uint64_t *p, Uint64_t v)
{
    __atomic_store_n(p, v, __ATOMIC_RELEASE);
}

// TRUE when the slot still holds aXid (same id and a lock list), tested
// without the slot lock.
inline Bool_t tm_slot_holds(const AcXidSlot_t *pSlot, AcXid_t aXid)
{
    return tm_slot_xid(pSlot) == aXid.dwQuadPart && tm_slot_locklist(pSlot) != nullptr;
}

// The registered services (never NULL).
const TMServices_t *tm_services(void);
