// Buffer statistics: optional counters of buffer-pool activity per segment
// (page reads and writes by kind, allocations and latches, consistent-read
// copies made and freed) and a table of copies made per statement of five
// transaction kinds, keyed by the thread's label. Everything runs only while
// DB_CFG_NBBUF_STAT_COLLECTION_ENABLED is set (off by default; nothing in
// this program sets it).
#pragma once

#include <cstdio>

#include "os/types.h"
#include "src/os/os_mutex.h"

extern Bool_t DB_CFG_NBBUF_STAT_COLLECTION_ENABLED; // 0

typedef enum tagNBSIOAction {
    IO_ACTION_SYNC_READ = 0,
    IO_ACTION_SYNC_WRITE = 1,
    IO_ACTION_ASYNC_READ = 2,
    IO_ACTION_ASYNC_WRITE = 3,
    IO_ACTION_SYNC_READ_SCATTER = 4,
    IO_ACTION_SYNC_WRITE_GATHER = 5,
    IO_ACTION_ASYNC_READ_SCATTER = 6,
    IO_ACTION_ASYNC_WRITE_GATHER = 7
} NBSIOAction_t;

typedef enum tagNBSBufAction { BUF_ACTION_LATCH = 0, BUF_ACTION_ALLOC = 1 } NBSBufAction_t;

// One segment's counters (the segment's 48-bit id: file id and page number
// of its header page).
typedef struct tagStat_Info_t {
    Uint64_t objId;
    Uint32_t readSeqCnt, writeSeqCnt, readRandCnt, writeRandCnt;
    Uint32_t readAsyncCnt, writeAsyncCnt, readSyncCnt, writeSyncCnt;
    Uint64_t usegReadSize, usegWriteSize, readSize, writeSize; // kept at 0
    Uint32_t incCrCnt, decCrcnt, allocCnt, latchCnt;
    Mutex_t spinMutex;
    struct tagStat_Info_t *PNext;
} Stat_Info_t, *Stat_InfoP_t;

// Lifecycle (from BUFOpen, BUFClose) and reset.
Bool_t nbs_open(void);
Bool_t nbs_close(void);
Bool_t nbs_reset(void);

// Counting.
void _nbs_add_io_action(Id64_t segId, Id16_t wFileId, Id32_t dwPageId, Count32_t dwPageNum,
                        NBSIOAction_t dwAction);
void _nbs_add_buf_action(Id64_t segId, Id16_t wFileId, Id32_t dwPageId, NBSBufAction_t dwAction);
void _nbs_increase_cr_version(Id64_t segId, Id16_t wFileId, Id32_t dwPageId);
void _nbs_decrease_cr_version(Id64_t segId, Id16_t wFileId, Id32_t dwPageId);

// A thread's batch of buffer actions (from BUFAttach, BUFDetach).
Bool_t init_buf_action_list(void);
void _nbs_flush_buf_action_force(void);
void free_buf_action_list(void);
void reset_buf_action_list(void);

// Dumps and queries (no caller in this program).
void nbs_dump_buf_action_stat(FILE *pStream);
void nbs_dump_cr_version_stat(FILE *pStream);
void nbs_dump_io_action_stat2(FILE *pStream);
void nbs_get_cr_page_num(Count_t *pdwCreated, Count_t *pdwFreed, Count_t *pdwUnused);
// A segment's entry (created when missing), NULL when none can be made.
Stat_InfoP_t nbs_find_entry(Uint64_t lwObjId);
// The copies counted for transaction kind 1-5, statement 1-10.
Count_t nbs_tran_cr_count(Count_t dwKind, Count_t dwStatement);
char *_itoa(Int64_t lwValue, char *szBuffer, int nRadix);
