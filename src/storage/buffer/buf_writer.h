// The writers' records, shared by the writer and restart-LSN files of the
// buffer pool (not part of its interface).
#pragma once

#include <atomic>

#include "src/os/os_event.h"
#include "src/storage/buffer/buf_internal.h"
#include "src/storage/log/log.h"

#define BUF_MAX_FILES 1024   // file ids the per-file maps cover
#define BUF_BWR_BATCH 30000u // block-written entries a writer batches at most

// A cold dirty page handed to its writer: the frame and the page it held.
typedef struct tagBUFColdEntry {
    Uint32_t dwFrame;
    Id16_t wFileId;
    Id32_t dwPageId;
} BUFColdEntry_t;

// One writer thread's state. The batch, its file map and the snapshot are
// written by that writer only (and by close after it ended); the others read
// the snapshot and the file map.
typedef struct tagBUFWriter {
    Thread_t hThread = 0;
    Id_t dwWriterNo = 0;
    std::atomic<Uint32_t> dwActiveFlushFlag{0};
    std::atomic<Count_t> dwSnapDPCount{0};
    std::atomic<Lsn_t> lsnSnapDPMinLSN{0};
    std::atomic<Lsn_t> lsnSnapDPMaxLSN{0};
    std::atomic<DirtyPageListP_t> pdplSnapMinLSN{nullptr};
    std::atomic<Uint64_t> lsnSnapDPReStartSeq{0};
    std::atomic<Uint64_t> lsnSnapDPReEndSeq{0};
    BWRLogP_t apPendingBWR = nullptr;
    Count_t dwPendingBWRCount = 0;
    std::atomic<Uint8_t> abyPendingBWRFileMap[BUF_MAX_FILES] = {};
    // Cold dirty pages from the free scanner while recovery replays redo: a
    // ring with one producer (the scanner) and one consumer (this writer);
    // head and tail count entries taken and put since open.
    BUFColdEntry_t *aCold = nullptr;
    Count_t dwColdCap = 0;
    std::atomic<Uint32_t> dwColdHead{0};
    std::atomic<Uint32_t> dwColdTail{0};
} BUFWriter_t, *BUFWriterP_t;

extern BUFWriterP_t BUF_m_aWriters;

// Listed dirty pages per file id (the writers' pending work for the file).
extern std::atomic<Uint32_t> BUF_m_adwFileDirty[BUF_MAX_FILES];

// Global snapshot, written by the restart-LSN thread.
extern std::atomic<Lsn_t> BUF_m_lsnGlobalSnapDPMinLSN;
extern std::atomic<Lsn_t> BUF_m_lsnGlobalSnapDPMaxLSN;
extern std::atomic<Count_t> BUF_m_dwGlobalSnapDPCount;

// What a thread waiting in BUFFlushPage is told by the writer: the writer
// sets nResult (1 written, -1 failed), signals, then sets bDone; after bDone
// it never touches the record again.
typedef struct tagBUFFlushWait {
    Sema_t sema;
    std::atomic<int> nResult{0};
    std::atomic<int> bDone{0};
    Uint32_t dwCode = 0;
} BUFFlushWait_t, *BUFFlushWaitP_t;

// The calling thread's wait record (made on first use, gone with the
// thread); NULL when it cannot be made.
BUFFlushWaitP_t buf_my_flush_wait(void);

// FALSE: the owner's redo could not be moved into the log; the page stays
// dirty and exclusive and is not to be written.
Bool_t buf_bid_page_flush(BUFFrameP_t pFrame, Bool_t bHoldLatch);
Bool_t buf_add_bwr_pending(Id16_t wFileId, Id32_t dwFirst, Count_t dwCount, BUFFrameP_t *apFrames, Id_t t);
Bool_t buf_writers_start(void);
void buf_writers_stop(void);
