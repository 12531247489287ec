// The buffer pool: 8192-byte data pages of every data file, held in frames
// and reached through a page hash, each frame guarded by the platform's
// resource lock of the same index (its latch).
//
// A caller latches page (file id, page number) shared or exclusive with
// BUFLatch and gets the page memory; it gives the latch back with
// BUFUnlatch. A miss reads the page synchronously through the paged file
// I/O, which checks the page check word. An exclusive request against
// shared holders does not wait for them: the requester gets a private
// current copy of the page and the readers keep the old image as a
// consistent-read copy.
//
// Writers announce a change (BUFPreUpdate) and record it as dirty
// (BUFMarkDirty and its variants) under the exclusive latch. A dirty page
// sits on a dirty-page list and is written back by the writer threads
// ("buf_db_writer") only after the log is durable up to its last change; the
// restart-LSN thread ("buf_db_lsn_seter") moves the restart LSN up to the
// lowest dirty LSN; the free scanner ("buf_free_scanner") keeps frames free.
#pragma once

#include <cstdio>

#include "os/types.h"
#include "storage/page.h"
#include "storage/scn.h"
#include "storage/xid.h"

struct tagAccServices;

// Engine codes of the buffer pool (level WARNING, module TRELM).
constexpr Uint32_t BUFERR_PAGE_LOGIC_CORRUPT = 0x2BF000A9; // (file id, page number)
constexpr Uint32_t BUFERR_FILE_NOT_OPEN = 0x2BF000AB;      // (file id)
constexpr Uint32_t BUFERR_PAGE_READ_FAILED = 0x2BF000AC;   // (file id, page number)
// A data file could not be synchronised: pages written to it may be lost, so
// the restart LSN stays where it is until the pool is opened again.
constexpr Uint32_t BUFERR_FILE_SYNC_FAILED = 0x43F000AD; // (file id)
// A flush gave up after page writes that kept failing (the pages stay dirty).
constexpr Uint32_t BUFERR_FLUSH_GAVE_UP = 0x43F000AE; // (file id, page number)
// A direct-path write of a page failed (0xFFFF, all ones: one of a handle's).
constexpr Uint32_t BUFERR_DP_WRITE_FAILED = 0x43F000AF; // (file id, page number)
// A direct-path handle that is not open in the calling thread.
constexpr Uint32_t BUFERR_DP_BAD_HANDLE = 0x2BF000B0;
// An updated-page record operation refused while a fetch of its entry is
// open, or a second fetch (level LOG).
constexpr Uint32_t BUFERR_UPD_FETCH_OPEN = 0x0BF00091; // (operation)

// Settings.
extern Count_t DB_CFG_NBBUF_HEALTH_CR_MAX_LENGTH; // default 1
// Dirty-page lists and writers.
extern Count_t DB_CFG_BUF_FLUSH_THREAD_NUM;          // 4 writers (N)
extern Count_t DB_CFG_BUF_FLUSH_THREAD_DPLIST_NUM;   // 4 lists per writer (L)
extern Count_t DB_CFG_BUF_DPLIST_ENTRIES;            // set to N x L at start-up
extern Count_t DB_CFG_BUF_GROUP_WRITE_SIZE;          // 128 pages per write group (G)
extern Count_t DB_CFG_BUF_DBWRITER_MIN_FLUSH;        // 32 passes when asked to be active
extern Count_t DB_CFG_BUF_DP_COUNT_UPPERBOUND;       // 200000 dirty pages per writer
extern double DB_CFG_BUF_LSN_SPAN_UPPERBOUND;        // 1e9
extern Count_t g_dwBufFlushGivePrecedenceMaxSeconds; // 0
// Free lists and the free scanner.
extern Count_t DB_CFG_BUF_FREELIST_SEGMENTS;           // 16
extern Count_t DB_CFG_BUF_PAGE_INCREMENTS;             // 8192 pages of page memory per chunk
extern Count_t DB_CFG_BUF_SCAN_THRESHOLD;              // 2048, clamped at start-up
extern Count_t DB_CFG_BUF_FREESCAN_IGNORE_KEEPS;       // 128
extern double DB_CFG_BUF_CR_CUR_GOOD_FRACTION;         // 0.03
extern double DB_CFG_BUF_CR_CUR_BAD_FRACTION;          // 0.1
extern double DB_CFG_BUF_CR_FRACTION_THRESHOLD;        // 0.0
extern Count_t BUF_ALLOC_FREE_PAGE_TIME_OUT_THRESHOLD; // 10000, read by nothing

// Services the pool takes from the modules around it. The data files and
// the log sit below the pool; the transaction manager sits above it and
// registers its entries at its start-up (BUFSetTxnHooks), so the pool never
// calls upward. Unset entries take these defaults:
//   fnGetFileHandle   TSGetFileHandle
//   fnFlushLog        LOGFlush up to the record that starts at lsnLast
//   fnGetLastLsn      LOGGetLastLsn, or LOGGetRestartLsn while that is 0
//                     (called only when a page becomes dirty: a pool run
//                     without a started log, as in tests, installs its own)
//   fnSyncRedoLog     nothing to move (no transaction keeps private redo);
//                     FALSE when the redo could not be moved into the log:
//                     the pages that depend on it are then not written
//   fnSetRestartLsn   LOGSetRestartLsn (the transaction manager's
//                     TMSetRestartLSN also keeps its own restart state)
//   fnWriteBWRLog     LogWriteBWR (what TMWriteBWRLog does)
//   fnIsReplayingRedo FALSE (no recovery runs without the transaction manager)
//   fnLogFlushed      LOGIsFlushed when fnFlushLog is the default too; else
//                     none (a direct-path batch then waits in fnFlushLog)
typedef Handle_t (*BUFFileHandleFN_t)(Id16_t wFileId);
// Moves the private redo of aXid (up to its dwLogNum-th move) into the log
// and gives the log range that now covers the transaction's changes. TRUE
// when it moved or had nothing to move; FALSE when the log refused it.
typedef Bool_t (*BUFSyncRedoFN_t)(AcXid_t aXid, Count_t dwLogNum, Lsn_t *plsnFirst, Lsn_t *plsnLast);
// TRUE once every record up to and including lsnLast is on stable storage.
typedef Bool_t (*BUFFlushLogFN_t)(Lsn_t lsnLast);
typedef Lsn_t (*BUFLastLsnFN_t)(void);
typedef Bool_t (*BUFSetRestartLsnFN_t)(Lsn_t lsnRestart);
struct tagBWRLog;
typedef void (*BUFWriteBWRFN_t)(const struct tagBWRLog *pEntries, Count_t dwCount);
typedef Bool_t (*BUFIsRedoFN_t)(void);
// TRUE when every record up to and including lsnLast is on stable storage
// now; otherwise wakes the log's flush and returns FALSE without waiting.
typedef Bool_t (*BUFLogFlushedFN_t)(Lsn_t lsnLast);

typedef struct tagBUFHooks {
    BUFFileHandleFN_t fnGetFileHandle;
    BUFSyncRedoFN_t fnSyncRedoLog;
    BUFFlushLogFN_t fnFlushLog;
    BUFLastLsnFN_t fnGetLastLsn;
    BUFSetRestartLsnFN_t fnSetRestartLsn;
    BUFWriteBWRFN_t fnWriteBWRLog;
    BUFIsRedoFN_t fnIsReplayingRedo;
    BUFLogFlushedFN_t fnLogFlushed;
} BUFHooks_t;

void BUFSetHooks(const BUFHooks_t *pHooks); // NULL restores the defaults
// The transaction manager's entries only (fnSyncRedoLog, fnSetRestartLsn,
// fnWriteBWRLog, fnIsReplayingRedo); NULL entries take the defaults.
void BUFSetTxnHooks(const BUFHooks_t *pHooks);

// Page access. BUFLatch mode -1 asks for an exclusive latch, any other value
// for a shared one; pCRScn NULL asks for the current version.
PageP_t BUFLatch(Id16_t wFileId, Id32_t dwPageId, Mode_t latchMode, ScnP_t pCRScn);
void BUFUnlatch(PageP_t ppPage);
PageP_t BUFAlloc(Id16_t wFileId, Id32_t dwPageId);
Id16_t BUFGetFileId(PageP_t ppPage);
Id32_t BUFGetPageId(PageP_t ppPage);
Bool_t BUFFromDPBuffer(PageP_t ppPage);
Bool_t BUFIsCurrent(PageP_t ppPage);
Bool_t BUFTryUpgrade(PageP_t ppPage);
void BUFDegradeLatch(PageP_t ppPage);

// Consistent-read versions. A reader whose latched version does not suit
// its snapshot takes a private copy (BUFUpgradeLatch: the caller holds the
// page shared and gets a copy latched exclusive, the page itself when it is
// a copy the caller alone holds), rolls it back, stores the change number
// it now stands for (BUFSetCRScn; later readers below it may use it) or
// marks it failed (BUFSetReadError: never served again), and degrades its
// latch. BUFGetCRScn has a meaning on copies only.
Bool_t PageIsCurrent(PageP_t ppPage);
PageP_t BUFUpgradeLatch(PageP_t ppPage);
Scn_t BUFGetCRScn(PageP_t ppPage);
void BUFSetCRScn(PageP_t ppPage, Scn_t scn);
void BUFSetReadError(PageP_t ppPage);

// Change protocol (the caller holds the page exclusive).
Bool_t BUFPreUpdate(AcXid_t aXid, PageP_t ppPage);
Bool_t BUFMarkDirty(PageP_t ppPage, AcXid_t aXid, Count_t dwLogNum);
Bool_t BUFMarkDirtyNoLog(PageP_t ppPage);
Bool_t BUFMarkDirtyRedo(PageP_t ppPage, Lsn_t lsnDirtyLSN);
void BUFCommitTxn(PageP_t ppPage, AcXid_t aXid, Lsn_t firstLSN, Lsn_t lastLSN);

// Writes an exclusively latched dirty page through its writer and waits for
// it (TRUE at once for a clean one); FALSE after bounded retries of a write
// that keeps failing, the page left dirty.
Bool_t BUFFlushPage(PageP_t ppPage);
// Writes every page dirtied before the call, syncs the data files and waits
// until the restart LSN has reached the log end of the call (a checkpoint).
// FALSE when writes keep failing or a data file cannot be synchronised.
// TRUE at once when the pool is not open.
Bool_t BUFFlushAll(void);
Bool_t BUFFlushSegment(SegIdPart_t sipSeg); // the whole pool, as BUFFlushAll
Bool_t BUFFlushDataFile(Id16_t wFileId);
// Stops the restart-LSN thread and the writers and hands their pending
// block-written entries to the log; the storage manager's close calls it
// before the data files close, so no writer writes through a closed file.
// From then on BUFFlushPage writes in the calling thread and BUFFlushAll
// fails; BUFClose does the rest.
void BUFStopWriters(void);
// Diagnostics: a write of frame i's page is in progress; the writer thread
// of frame i's page (0 for a frame without page).
Bool_t BUFPageIsFlush(Id_t dwFrame);
Thread_t BUFGetFlushThreadIdByRscId(Id_t dwFrame);
// The restart LSN the pool set last (0 before the first since open).
Lsn_t BUFGetLastRestartLsn(void);

// Direct-path buffers of the calling thread (bulk loads). A page from
// BUFDPWriteAlloc is latched by its slot until the thread's flush thread has
// written it: the caller formats and fills it and never unlatches it (it
// gives back a page it could not use with BUFDPWriteUnlatch). BUFDPWriteEnd
// is TRUE when every page was written, synchronised and reported.
extern Count_t DB_CFG_BUF_DP_PAGES; // 256 slots per handle
// Image pages per direct-path handle, where taken pages wait for the log and
// their write; 0 (the default) means eight times DB_CFG_BUF_DP_PAGES (16 MiB
// with the default slots: what the log's and the data file's write latency
// needs in flight to keep the load moving at the disk's rate).
extern Count_t DB_CFG_BUF_DP_IMAGE_PAGES;
Handle_t BUFDPWriteBegin(AcXid_t aXid);
PageP_t BUFDPWriteAlloc(Handle_t hHandle, Id16_t wFileId, Id32_t dwPageId);
void BUFDPWriteUnlatch(PageP_t ppPage);
Bool_t BUFDPWriteEnd(Handle_t hHandle);
// Ends every handle of the calling thread and stops its flush thread.
void BUFDPDestory(void);
// The lowest list LSN of a page still pending in a direct-path buffer, all
// ones when none is.
Lsn_t buf_dp_buffer_minlsn(void);

// Updated-page records: the last DB_CFG_BUF_TXN_MAX_UPDATES pages each active
// transaction slot changed, fetched at commit.
extern Count_t DB_CFG_BUF_TXN_MAX_UPDATES; // 64
Bool_t buf_upd_startup(void);
Bool_t buf_upd_shutdown(void);
Bool_t buf_upd_insert_record(AcXid_t aXid, void *pFrame, Id16_t wFileId, Id32_t dwPageId);
Handle_t BUFDirtyPagesFetchStart(AcXid_t aXid);
// The next recorded page still buffered as that page's current version,
// latched exclusive (pages another thread holds are passed over); NULL at
// the end.
PageP_t BUFDirtyPagesFetchNext(Handle_t hFetch);
void BUFDirtyPagesFetchEnd(Handle_t hFetch);
Bool_t BUFDirtyPagesDrop(AcXid_t aXid);

// Prefetch: pages of a run that are not buffered get frames in the page
// hash at once, in the reading state, and one scattered asynchronous read;
// a latch of such a page waits for its read. A page whose prefetch fails
// leaves the hash again: the next latch reads it itself. Pages of a file
// not open or past its end are left out (FALSE, the code recorded).
// BUFPrefetchRange is TRUE when a read was started for every page that
// needed one, or none did; BUFPrefetchPages sorts the ids
// in place, prefetches each run of consecutive pages once and overwrites
// the array's first slot; BUFPrefetchDone: a frame of the page is in the
// hash (read or not yet).
Bool_t BUFPrefetchRange(Id16_t wFileId, Id32_t dwPageId, Count32_t dwPageNum);
Bool_t BUFPrefetchPages(Count32_t dwPageNum, PageIdPart_t *pipPageIds);
// BUFPrefetchPages for a caller that latches every page soon (recovery's
// read-ahead): the frames it installs are held, not freed by the free
// scanner until their next latch or BUFReadAheadRelease, so the caller must
// bound how many it holds (BUFReadAheadHeld); the pages buffered already
// are not held, only touched (BUFReadAheadTouch). TRUE whatever the
// prefetches returned.
Bool_t BUFReadAheadPages(Count32_t dwPageNum, PageIdPart_t *pipPageIds);
// Lets the free scanner free the page's frame again (it was not latched).
void BUFReadAheadRelease(Id16_t wFileId, Id32_t dwPageId);
// TRUE when a frame of the page is in the pool; it then gets one touch more
// (up to 2), so the free scanner's clock passes it over once more.
Bool_t BUFReadAheadTouch(Id16_t wFileId, Id32_t dwPageId);
// Frames held for the read-ahead now: installed by BUFReadAheadPages and
// neither latched nor released since.
Count_t BUFReadAheadHeld(void);
// TRUE when the page's current frame is in the pool and latched (or being
// read), so a latch now would wait for its holder; a page not buffered
// answers FALSE (a hint: it can change at once).
Bool_t BUFPageLatched(Id16_t wFileId, Id32_t dwPageId);
Bool_t BUFPrefetchDone(Id16_t wFileId, Id32_t dwPageId);
// Reads every data file into the pool once, when it fits (printed).
extern Count_t DB_CFG_BUF_WARMUP_MAX_PREFETCH_PAGES; // 8, read by nothing
void BUFWarmup(Bool_t bIgnoreUSeg);

// Diagnostics: walks over the frames without locks (snapshots).
typedef struct tagBufferDesc {
    Uint8_t byDirty;
    Uint8_t byReadError;
    Uint8_t byTempFile;
    Uint8_t byPageType;
    Uint16_t wRefCount;
    Uint16_t wFileId;
    Uint16_t wTableSpaceId;
    Uint16_t wSpare;
    Uint32_t dwRscWord;
    Uint32_t dwPageId;
    Uint32_t dwHashIndex;
    char *szState; // the caller's buffer of at least 127 bytes
} BufferDesc_t, *BufferDescP_t;
typedef struct tagBufferDescContext {
    Uint64_t lwNextFetchId;
    void *pBufferDescCxt; // a BufferDesc_t
} BufferDescContext_t, *BufferDescContextP_t;
Size_t GetBUFMemorySize(void);
Size_t GetBUFDirtyPageListSize(void);
Count_t BUFGetDirtyPageCount(void);
Bool_t BUFLatchSHold(void);
Thread_t BUFLatchXHold(void);
Count_t BUF_EXIST_UNLATCH_BD(void);
Count_t BUF_EXIST_UNLATCH_BD_AFTER(Count16_t wTask);
void sa_fetch_buffer_desc(BufferDescContextP_t pCtx);

// Latch-distribution counters per thread number (latches by page type and
// mode, clones, frames taken for private copies): counted only while
// switched on; the counters are made the first time (FALSE without memory).
Bool_t BUFSetLatchDistrib(Bool_t bOn);
Uint64_t BUFGetLatchTotalCount(Thread_t t);
Uint64_t BUFGetLatchDistrib(Thread_t t, Uint8_t byPageType, Bool_t bExclusive);
Uint64_t BUFGetLatchClones(Thread_t t);
Uint64_t BUFGetLatchCloneAllocs(Thread_t t);

// Free frames and replacement.
Count_t BUFGetFreePageCount(void);
Bool_t BUFSetReplaceScheme(SegIdPart_t sipSeg, Mode8_t byScheme); // 0 normal, 1 keep, 2 slow aging
Mode8_t BUFGetReplaceScheme(SegIdPart_t sipSeg);
void BUFPrintFrameDistrib(FILE *pStream);

// Drops. BUFDropPage's caller holds the page exclusive; the latch is
// consumed when the page is dropped. FALSE when a dirty page could not be
// written (the page stays, latched).
Bool_t BUFDropPage(PageP_t ppPage);
Bool_t BUFDropSegment(SegIdPart_t sipSeg);
Bool_t BUFDropDataFile(Id16_t wFileId);
Bool_t BUFDropAll(void);

// Lifecycle, in the storage manager's order.
Bool_t BUFStartup(void);
Bool_t BUFMount(void);
Bool_t BUFOpen(void);
Bool_t BUFClose(void);
Bool_t BUFDismount(void);
Bool_t BUFShutdown(void);
Bool_t BUFAttach(void);
void BUFDetach(void);

// Fills the buffer-pool entries of the access layer's services.
void BUFFillAccServices(struct tagAccServices *pServices);
