// The buffer pool's records and module state, shared by the files of this
// folder and by its tests.
//
// Fields that threads read without the lock that guards their change (bucket
// chains, frame flags, counts, a descriptor's identity) are atomics; each
// flag is its own field so that two threads changing different flags never
// touch the same word.
#pragma once

#include <atomic>

#include "os/types.h"
#include "src/os/os_mutex.h"
#include "src/os/os_rlock.h"
#include "src/storage/buffer/buf.h"

#define BUF_NONE32 0xFFFFFFFFu
#define BUF_NO_FILE 0xFFFFu
#define BUF_CR_COUNT_MAX 1023

// Page descriptor: the identity and dirty state of one buffered page. It
// belongs to the page's current frame (pbpAlloc); copies point at it too.
typedef struct tagBUFPage {
    Lsn_t lsnDPList;        // LSN under which the page sits in its dirty list
    Lsn_t lsnFirstDirtyLSN; // 0 clean, else first LSN not yet written
    Lsn_t lsnLastDirtyLSN;  // last logged change: the log is flushed to it first
    struct tagBUFPage *pbpPrev;
    struct tagBUFPage *pbpNext;
    struct tagBUFPage *pbpDPNext; // circular dirty-list links, under the list lock
    struct tagBUFPage *pbpDPPrev;
    std::atomic<struct tagDirtyPageList *> pdplEntry; // the dirty list the page is on
    std::atomic<Uint32_t> dwCURIndex;                 // current frame, all ones for none
    AcXid_t dwLastaXid;                               // owner of redo not yet in the log
    Count_t dwLogNumToSync;
    std::atomic<Uint32_t> dwFlush; // 1 while a write is in progress
    std::atomic<Uint32_t> dwPageId;
    std::atomic<Uint16_t> wFileId;
    Uint8_t byNoLog;
    PageP_t ppLatchedPage; // set while a thread waits in BUFFlushPage (list lock)
    void *pThread;         // that thread's wait record (buf_writer.cpp)
} BUFPage_t, *BUFPageP_t;

// A dirty-page list: descriptors in ascending lsnDPList from the head, linked
// circularly. Its length and LSN bounds are read without the lock by the
// writers' snapshots and the restart-LSN thread; an emptied list keeps its
// last bounds.
typedef struct tagDirtyPageList {
    BUFPageP_t pbpDPLHead;
    std::atomic<Uint32_t> dwLength;
    std::atomic<Lsn_t> lsnMinLSN;
    std::atomic<Lsn_t> lsnMaxLSN;
    std::atomic<Uint32_t> dwSnapLength;
    std::atomic<Lsn_t> lsnSnapMinLSN;
    std::atomic<Lsn_t> lsnSnapMaxLSN;
    Mutex_t spinMutex;
} DirtyPageList_t, *DirtyPageListP_t;

typedef struct tagBUFFrame {
    Scn_t CRScn;                                     // change number of a copy
    std::atomic<struct tagBUFFrame *> pCRList;       // current frame: its copies
    std::atomic<struct tagBUFFrame *> pBufFrameNext; // chain, copy list or free list
    PageP_t ppPage;
    std::atomic<Uint32_t> dwHashIndex; // all ones when in no bucket
    Mutex_t spinMutex;                 // direct-path buffers only
    std::atomic<BUFPageP_t> pbpPage;   // page held, or &BUF_m_invalidPage
    BUFPageP_t pbpAlloc;               // descriptor the frame owns
    std::atomic<Uint16_t> wRefCount;
    std::atomic<Uint16_t> wCRCount;
    std::atomic<Uint8_t> bPrefetching;
    std::atomic<Uint8_t> bCurrentVersion;
    std::atomic<Uint8_t> byVirtual;
    std::atomic<Uint8_t> byReadError;
    std::atomic<Uint8_t> byDpBuffer;
    // Read ahead for a caller that latches it soon (BUFReadAheadPages): the
    // free scanner passes over it until its first latch or its release.
    std::atomic<Uint8_t> byReadAhead;
    // Handed to its writer as a cold dirty page (buf_cold_queue_push); the
    // writer clears it when it takes the entry.
    std::atomic<Uint8_t> byColdQueued;
    Lsn_t dwFlushLsn;
    // The page's segment id as the thread that last read the page in or
    // held it exclusive left it (buf_publish_seg_id): the free scanner reads
    // this, never the page memory, which it holds no latch on.
    std::atomic<Uint64_t> lwSegId;
} BUFFrame_t, *BUFFrameP_t;

// Publishes the segment id of frame f's page for the free scanner; called
// by the thread that filled the page or holds it exclusive. A stale value
// only changes how fast the one frame ages.
inline void buf_publish_seg_id(BUFFrameP_t f)
{
    f->lwSegId.store(f->ppPage->sipSeg.QuadPart, std::memory_order_relaxed);
}

typedef struct tagFrameBucket {
    std::atomic<BUFFrameP_t> pBufFrameList;
    Mutex_t spinMutex; // unused: the bucket's lock is BUF_m_aspinBuckets[i]
    std::atomic<Uint32_t> dwBufFrameCount;
} FrameBucket_t, *FrameBucketP_t;

// Module state.
extern Count_t BUF_m_dwPages; // P, fixed at start-up
extern MutexP_t BUF_m_aspinBuckets;
extern FrameBucketP_t BUF_m_aFrameBuckets;
extern BUFFrameP_t BUF_m_aBufFrames;
extern BUFPageP_t BUF_m_aBufPages;
extern BUFPage_t BUF_m_invalidPage;
extern std::atomic<Int64_t> BUF_m_dwEvalCRCount;
extern BUFHooks_t BUF_m_hooks;

// Free-frame settings and the values derived from them at start-up.
extern Count_t BUF_m_nMinScanThreshold;
// Takers that found every free list empty and wait for a frame.
extern std::atomic<Uint32_t> BUF_m_dwFrameWaiters;
extern Count_t BUF_m_nMaxScanThreshold;
extern Count_t BUF_m_dwCRScanThreshold;

// Dirty-page lists and writers (fixed at open): N writers, L lists each.
extern Count_t BUF_m_dwWriters;
extern Count_t BUF_m_dwListsPerWriter;
extern DirtyPageListP_t BUF_m_aDPLists;
extern std::atomic<Uint32_t> BUF_m_bDBWriterFlag;

// The pool has been opened and not closed.
bool buf_pool_is_open(void);

// Statistics are kept while the pool is open with them switched on.
extern std::atomic<Uint32_t> BUF_m_bStats;

// Figures the tests and the statistics read.
extern std::atomic<Uint64_t> BUF_g_lwPageReads;
extern std::atomic<Uint64_t> BUF_g_lwPageWrites;
extern std::atomic<Int64_t> BUF_g_dwDirtyPages;
// Test-only: called, when set, by a thread that holds a page shared and is
// about to try the upgrade to exclusive (BUFLatch asked exclusive, and
// BUFTryUpgrade), so a test can let another thread clone the page there.
extern std::atomic<void (*)(void)> BUF_g_pfnBeforeUpgrade;

// Frames held for the read-ahead (byReadAhead set): set and cleared only
// through these two, so the count is exact.
extern std::atomic<Int64_t> BUF_g_dwReadAheadHeld;
inline void buf_readahead_hold(BUFFrameP_t f)
{
    if (f->byReadAhead.exchange(1) == 0)
        BUF_g_dwReadAheadHeld.fetch_add(1, std::memory_order_relaxed);
}
inline void buf_readahead_drop(BUFFrameP_t f)
{
    if (f->byReadAhead.load(std::memory_order_relaxed) != 0 && f->byReadAhead.exchange(0) != 0)
        BUF_g_dwReadAheadHeld.fetch_sub(1, std::memory_order_relaxed);
}

inline Id_t buf_frame_index(const BUFFrame_t *f)
{
    return (Id_t)(f - BUF_m_aBufFrames);
}
inline Uint32_t buf_bucket_of(Id16_t wFileId, Id32_t dwPageId)
{
    return (((Uint32_t)wFileId << 10) + dwPageId) % (Uint32_t)BUF_m_dwPages;
}
inline bool buf_desc_is(const BUFPage_t *d, Id16_t wFileId, Id32_t dwPageId)
{
    return d->wFileId.load() == wFileId && d->dwPageId.load() == dwPageId;
}
// Writer t of a page: runs of G pages, G x N pages per round.
extern Count_t DB_CFG_BUF_GROUP_WRITE_SIZE;
inline Id_t buf_writer_of(Id32_t dwPageId)
{
    Count_t G = DB_CFG_BUF_GROUP_WRITE_SIZE;
    return (Id_t)((dwPageId % (G * BUF_m_dwWriters)) / G);
}
inline bool buf_desc_dirty(const BUFPage_t *d)
{
    return d->byNoLog != 0 || d->dwLastaXid.dwQuadPart != INVALID_ACXID || d->lsnFirstDirtyLSN != 0;
}
// The frame of a page handed out by the pool.
BUFFrameP_t buf_frame_of(PageP_t ppPage);

// Latching.
BUFFrameP_t buf_find_best_candidate_page(Id16_t wFileId, Id32_t dwPageId, OSRscMode_t dwMode, ScnP_t pCRScn,
                                         Bool_t *pbFailed);
BUFFrameP_t buf_clone_bufframe_and_page(BUFFrameP_t pOld, BUFFrameP_t pNew, Uint32_t dwBucket,
                                        Bool_t bCRClone);
void buf_latch_wait_callback(Handle_t hCallback);
// Consistent-read versions (buf_cr.cpp): the copy of cur that suits a
// reader at crScn best, or cur; read without the bucket lock, validated by
// the caller after latching. The version test: a current frame, or with
// pCRScn a copy whose change number is above *pCRScn.
BUFFrameP_t buf_find_best_cr_page(BUFFrameP_t pCur, Scn_t crScn);
Bool_t buf_page_version_can_be_used(BUFFrameP_t pFrame, ScnP_t pCRScn);

// Copies and drops (the bucket lock held where said).
BUFFrameP_t buf_collect_unused_cr_bufframe(BUFFrameP_t pList, BUFFrameP_t *ppToFree, Count_t *pdwKept);
Bool_t buf_dispose_cur_bufframe(BUFFrameP_t pCur, BUFFrameP_t *ppToFree, Bool_t bFreeCUR);
void buf_free_list_of_frames(BUFFrameP_t pList);
// Frees a frame latched exclusive (its copies, or the current frame with its
// unused copies when it is clean, idle and unwanted); the latch is released
// whatever happens. TRUE when pFrame, a current frame, left the pool.
Bool_t buf_free_page_with_bufframe(BUFFrameP_t pFrame, Bool_t bCRFree);
void buf_clear_cur_bufframe(BUFFrameP_t pCur);
void buf_remove_cur_from_bucket(BUFFrameP_t pCur);

// The current frame of (file, page) found on its chain without the bucket
// lock (NULL when not there); the caller validates after latching.
BUFFrameP_t buf_lookup_current(Id16_t wFileId, Id32_t dwPageId);

// Latch-distribution counters (buf_latchstat.cpp), counted while the
// switch is on.
extern std::atomic<Uint32_t> g_latchDistribSwitch;
void buf_latch_count(Uint8_t byPageType, Bool_t bExclusive);
void buf_latch_count_clone(void);
void buf_latch_count_clone_alloc(void);

// Reads.
Bool_t buf_read_page(Id16_t wFileId, Id32_t dwPageId);
// TRUE when file watching found the control file or data file wFileId
// missing; the watcher then recorded the error naming it.
Bool_t buf_file_is_missing(Id16_t wFileId);
// Any frame of (file, page) on chain dwBucket, and a latched spare made the
// chain's current frame of (file, page); the bucket lock is held.
BUFFrameP_t buf_chain_find_locked(Uint32_t dwBucket, Id16_t wFileId, Id32_t dwPageId);
void buf_chain_install_locked(BUFFrameP_t pFrame, Uint32_t dwBucket, Id16_t wFileId, Id32_t dwPageId);
Bool_t buf_sync_redo_log(BUFFrameP_t pFrame); // FALSE: the log refused the move

// Dirty-page lists (buf_dirty.cpp).
void buf_insert_dirty_page(BUFPageP_t pDesc, Bool_t bHasLsn, Lsn_t lsn);
void buf_remove_dp_from_entry(BUFPageP_t pDesc, DirtyPageListP_t pList, Bool_t bForce);
BUFPageP_t buf_reserve_dp(BUFPageP_t pDesc, Id16_t wFileId, Id32_t dwPageId, Bool_t bForce);
// The lowest list LSN of a dirty page, or lsnCeiling when lower or no page
// is dirty (read without locks; see buf_restart.cpp).
Lsn_t buf_dirty_min_lsn(Lsn_t lsnCeiling);
Count_t buf_dirty_list_pages(void);
Bool_t buf_flush_startup(void);
void buf_flush_shutdown(void);
Bool_t buf_flush_init_dplistId(void);
void buf_flush_free_dplistId(void);

// Writers and the restart LSN (buf_writer.cpp, buf_restart.cpp).
Bool_t buf_flush_open(void);
void buf_flush_close(void);
void buf_refresh_dplist_status(Id_t t);
Count_t buf_try_minlsn_flush(DirtyPageListP_t pStart, Id_t t);
Bool_t buf_activate_dbwriter(Bool_t bActive);
Bool_t buf_bwr_open(void);
void buf_bwr_close(void);
Bool_t buf_write_bwr_log(Id_t t);
Bool_t buf_sync_file(void);
// A write that failed or a sync that failed (engine code), and the count of
// failed page writes since open.
void buf_note_write_failure(Uint32_t dwCode);
extern std::atomic<Uint64_t> BUF_m_lwWriteFailures;
extern std::atomic<Uint32_t> BUF_m_dwLastWriteError;
extern std::atomic<Uint32_t> BUF_m_bSyncFailed;
extern std::atomic<Uint32_t> BUF_m_dwFlushRequests;
// Writes an exclusively latched dirty page in the calling thread (the
// writers are not running); FALSE with the code recorded when it fails.
Bool_t buf_write_page_here(BUFFrameP_t pFrame);
// What goes to disk is a copy of each page with its frame address (header
// bytes 32-39, memory only) zeroed, so files written from the same changes
// are equal byte for byte; the file I/O stamps the check word on the copy.
// The pages (n of them from dwFirst on) stay latched by the caller.
void buf_page_disk_image(Caddr_t sOut, const void *pPage);
Bool_t buf_write_page_images(Handle_t hFile, PageP_t const *apPages, Id32_t dwFirst, Count_t n);
BUFFrameP_t buf_xlatch_cur_via_bufpage(BUFPageP_t pDesc, Bool_t bForce, Bool_t bEnableClone);
// While recovery replays redo the pool needs free frames, not a moving
// restart LSN: the free scanner hands the dirty pages it finds at the cold
// end of its clock (untouched since its last pass, not held for the
// read-ahead, not latched) to their writer, which writes them (with their
// cold dirty neighbours) instead of the oldest dirty pages, so a page
// changed again and again is written once, when it has gone cold. The
// scanner is the only producer; FALSE when the writer's queue is full.
// Called with pFrame latched exclusive by the scanner.
bool buf_cold_writes_on(void);
bool buf_cold_queue_push(BUFFrameP_t pFrame, BUFPageP_t pDesc);
inline bool buf_frame_cold(const BUFFrame_t *f)
{
    return f->wRefCount.load(std::memory_order_relaxed) == 0 &&
           f->byReadAhead.load(std::memory_order_relaxed) == 0;
}

// The free target (buf_scanner_rec.cpp): frames the scanner keeps free or
// queued as cold writes. Normal running: the minimum plus
// DB_CFG_BUF_SCAN_THRESHOLD, a refill started below the threshold. While
// recovery replays redo: the read-ahead's largest recent batch plus a
// margin that doubles when a taker waited for a frame and wears down
// otherwise, a refill started a quarter below it. buf_frames_short tells
// whether the scanner should run now (counting cold entries not yet written
// as coming free); buf_rec_target_update is the scanner's look at the
// demand at each wake-up during the replay.
extern std::atomic<Uint64_t> BUF_g_lwFrameWaits; // takers that found no free frame
extern std::atomic<Int64_t> BUF_m_dwColdPending; // cold entries queued or being written
extern std::atomic<Uint64_t> BUF_g_lwColdFrees;  // frames the writers freed right after a cold write
void buf_note_frame_demand(Count_t dwFrames);
void buf_rec_target_reset(void);
Count_t buf_rec_target_update(void);
Count_t buf_free_target(void);
bool buf_frames_short(void);

// Free frames (buf_freelist.cpp) and the free scanner (buf_scanner.cpp).
void buf_free_init_config(void);
Bool_t buf_free_startup(void);
void buf_free_shutdown(void);
Bool_t buf_free_open(void);
void buf_free_close(void);
void buf_free_lists_rebuild(void);
BUFFrameP_t buf_alloc_free_page(OSRscMode_t dwMode);
// A free frame at once, or NULL when every list is empty or busy.
BUFFrameP_t buf_try_alloc_free_page(OSRscMode_t dwMode);
void buf_reset_and_add_bufframe_to_freelist(BUFFrameP_t pFrame);
void buf_free_chunks(void); // page memory, at shut-down
// Walks every free list (for checks): the frames on them; *pbBad when a
// frame or descriptor is on a list twice, holds a page, or a length is off.
Count_t buf_free_lists_audit(Bool_t *pbBad);
Bool_t buf_scanner_open(void);
void buf_scanner_close(void);
void buf_resume_free_scanner(void);
void buf_reduce_refcount(BUFFrameP_t pFrame, Count_t *pdwIgnoreKeep, Bool_t *pbSkip);
void buf_reset_desc(BUFPageP_t pDesc);
void buf_reset_frame(BUFFrameP_t pFrame); // a frame that holds no page
// Points the chain link that leads to pOld at pNew; the bucket lock is held.
void buf_chain_relink(FrameBucketP_t b, BUFFrameP_t pOld, BUFFrameP_t pNew);
