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

// Writes the 24-byte record header (all integers little-endian).
void tm_put_record_header(Uint8_t *sOut, Uint8_t byStatus, Uint32_t dwTotalUsed, Uint32_t dwLogSyncSeq,
                          AcXid_t aXid, PhyXid_t pXid);
// Writes one vector head (page number, file id, content size, type).
void tm_put_vector_head(Uint8_t *sOut, PageIdPart_t piPage, Size16_t wLogSize, Uint8_t byLogType);

// Moves the pending vectors of the slot's buffer into the log (one mover at
// a time per transaction); see README.md.
Bool_t tm_sync_redo_log(AcXidSlotP_t pSlot, Count_t dwLogNum, Lsn_t *pfirstLSN, Lsn_t *plastLSN,
                        Bool_t isCommit);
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
