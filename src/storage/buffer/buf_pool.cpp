// The pool's state and lifecycle, the drops and the per-thread attach.
#include <thread>

#include "src/storage/buffer/buf_internal.h"

#include "access/acc_services.h"
#include "os/kv_assert.h"
#include "src/os/os_aio.h"
#include "src/os/os_vmem.h"
#include "src/storage/buffer/buf_dp.h"
#include "src/storage/buffer/buf_stats.h"
#include "src/storage/buffer/buf_writer.h"
#include "src/storage/log/log.h"
#include "src/storage/tablespace/ts.h"

// Takes the pool through its states: BUFStartup allocates the arrays and starts the subsystems,
// BUFOpen resets the frames and starts the background work, and BUFClose and BUFShutdown undo
// these in turn. Frame, descriptor and resource lock share an index, and the latching and drops
// here rely on it. The drops write a dirty page, take it off its dirty list and then dispose of
// its frame under the bucket lock. Log and file access goes through a hook table filled with
// defaults. Threads attach and detach separately to get their own lists.
Count_t DB_CFG_NBBUF_HEALTH_CR_MAX_LENGTH = 1;

Count_t BUF_m_dwPages = 0;
// There are as many hash buckets as pages, each with its own lock under the same index.
MutexP_t BUF_m_aspinBuckets = nullptr;
FrameBucketP_t BUF_m_aFrameBuckets = nullptr;
BUFFrameP_t BUF_m_aBufFrames = nullptr;
BUFPageP_t BUF_m_aBufPages = nullptr;
// Stands for "no page" and is recognised by its address, so a frame pointing here must be tested
// for before its file or page id is used.
BUFPage_t BUF_m_invalidPage;
std::atomic<Int64_t> BUF_m_dwEvalCRCount{0};
// A null fnFlushLog means the table was never filled: BUFSetHooks always leaves it set, and
// BUFStartup and BUFSetTxnHooks test it for that.
BUFHooks_t BUF_m_hooks;
std::atomic<Uint64_t> BUF_g_lwPageReads{0};
std::atomic<Uint64_t> BUF_g_lwPageWrites{0};
// Signed, so a value below zero can be told apart; BUFReadAheadHeld answers 0 for it.
std::atomic<Int64_t> BUF_g_dwReadAheadHeld{0};
std::atomic<Int64_t> BUF_g_dwDirtyPages{0};
std::atomic<Uint32_t> BUF_m_bStats{0};

namespace {

enum BufState { BUF_DOWN, BUF_STARTED, BUF_OPEN };
// The calling thread has attached to the pool.
thread_local Bool_t BUF_mt_bHasAttached = FALSE;
BufState BUF_m_state = BUF_DOWN;

Bool_t buf_default_flush_log(Lsn_t lsnLast)
{
    // LOGFlush waits for the records below its target: one past the last
    // change covers the record that starts there.
    return LOGFlush(lsnLast + 1) != 0 ? TRUE : FALSE;
}

Bool_t buf_default_log_flushed(Lsn_t lsnLast)
{
    // What buf_default_flush_log waits for, asked without waiting (the
    // log's flush is woken when it is not there yet).
    return LOGIsFlushed(lsnLast);
}

Lsn_t buf_default_last_lsn(void)
{
    // Zero beforehand, so a log that yields no LSN falls through to the restart point.
    Lsn_t lsn = 0;
    LOGGetLastLsn(&lsn);
    // Before the log is reset (recovery) pages are listed at the restart
    // point the log reads from.
    return lsn != 0 ? lsn : LOGGetRestartLsn();
}

void buf_default_write_bwr(const BWRLog_t *pEntries, Count_t dwCount)
{
    LogWriteBWR(pEntries, dwCount);
}

Bool_t buf_default_no_redo(void)
{
    return FALSE;
}

// Only null entries are filled. fnSyncRedoLog gets no default and may stay null.
void buf_fill_txn_defaults(BUFHooks_t *h)
{
    if (h->fnSetRestartLsn == nullptr)
        h->fnSetRestartLsn = LOGSetRestartLsn;
    if (h->fnWriteBWRLog == nullptr)
        h->fnWriteBWRLog = buf_default_write_bwr;
    if (h->fnIsReplayingRedo == nullptr)
        h->fnIsReplayingRedo = buf_default_no_redo;
}

void buf_free_arrays(void)
{
    // The chunks go while the frame array still exists. After a failed startup some of the
    // pointers below may be null.
    if (BUF_m_aBufFrames != nullptr)
        buf_free_chunks();
    OSVirtualFree(BUF_m_aBufPages);
    OSVirtualFree(BUF_m_aBufFrames);
    OSVirtualFree(BUF_m_aFrameBuckets);
    OSVirtualFree(BUF_m_aspinBuckets);
    BUF_m_aBufPages = nullptr;
    BUF_m_aBufFrames = nullptr;
    BUF_m_aFrameBuckets = nullptr;
    BUF_m_aspinBuckets = nullptr;
}

// Freed from the top: the lock pool hands freed locks out last-in first-out,
// so the next open gets lock i for frame i again.
void buf_free_rsc_locks(void)
{
    // The test comes before the decrement takes effect in the body, so the loop ends properly at
    // zero even for an unsigned count: 3 pages free locks 2, 1, 0.
    for (Count_t i = BUF_m_dwPages; i-- > 0;)
        OSRscFree((Id_t)i);
}

enum BufLevel { LEVEL_PAGE = 0, LEVEL_DATAFILE = 1, LEVEL_SEGMENT = 2 };

Uint64_t buf_get_level_info(BUFFrameP_t f, BUFPageP_t d, int nLevel)
{
    switch (nLevel) {
    case LEVEL_PAGE:
        // File 2, page 5 gives 0x200000005: the file id sits above the 32 bits of the page id, so
        // the two cannot mix.
        return ((Uint64_t)d->wFileId.load() << 32) | d->dwPageId.load();
    case LEVEL_DATAFILE:
        return d->wFileId.load();
    case LEVEL_SEGMENT:
        // Read from the page itself, not the descriptor, so the frame must hold a page;
        // buf_cond_drop rules out the invalid descriptor first.
        return f->ppPage->sipSeg.QuadPart;
    default:
        return 0;
    }
}

// Makes a latched page clean and drops it; the bucket lock is waited for.
// FALSE (the latch still held) when the page cannot leave now.
Bool_t buf_drop_latched(BUFFrameP_t f)
{
    BUFPageP_t d = f->pbpPage.load();
    if (buf_desc_dirty(d)) {
        // Written first, so nothing logged is lost when the page goes.
        if (!BUFFlushPage(f->ppPage))
            return FALSE;
    }
    DirtyPageListP_t l = d->pdplEntry.load();
    if (l != nullptr) {
        // Clean but still listed (its owner committed no redo): it leaves
        // its list before the frame goes.
        OSAcquireMutexX(&l->spinMutex, __func__);
        // Looked at again under the list's lock, because the page may have left the list or been
        // dirtied since the entry was read.
        if (d->pdplEntry.load() == l && !buf_desc_dirty(d))
            buf_remove_dp_from_entry(d, l, FALSE);
        OSReleaseMutexX(&l->spinMutex);
    }
    f->wRefCount.store(0);
    Uint32_t dwBucket = f->dwHashIndex.load();
    // Frames given up by the disposal are gathered here and freed after the bucket lock is
    // released, which keeps that lock short.
    BUFFrameP_t pToFree = nullptr;
    OSAcquireMutexX(&BUF_m_aspinBuckets[dwBucket], __func__);
    Bool_t bGone = buf_dispose_cur_bufframe(f, &pToFree, TRUE);
    OSReleaseMutexX(&BUF_m_aspinBuckets[dwBucket]);
    buf_free_list_of_frames(pToFree);
    return bGone;
}

// Works in two passes per frame: a cheap test without the latch, then the same test under it.
// FALSE means a page was latched here but could not leave; pages skipped because others hold them
// do not change the answer.
Bool_t buf_cond_drop(int nLevel, Uint64_t lwValue)
{
    Bool_t bAll = TRUE;
    for (Count_t i = 0; i < BUF_m_dwPages; i++) {
        BUFFrameP_t f = &BUF_m_aBufFrames[i];
        BUFPageP_t d = f->pbpPage.load();
        if (d == &BUF_m_invalidPage || !f->bCurrentVersion.load() ||
            buf_get_level_info(f, d, nLevel) != lwValue)
            continue;
        if (!OSRscTryAcquire((Id_t)i, OS_RSC_X))
            continue; // latched by someone now: skipped
        // Between the first test and the latch the frame may have taken another page, so
        // everything is read again before anything is dropped.
        d = f->pbpPage.load();
        if (d == &BUF_m_invalidPage || !f->bCurrentVersion.load() ||
            buf_get_level_info(f, d, nLevel) != lwValue) {
            OSRscRelease((Id_t)i);
            continue;
        }
        // Only a refused drop leaves the latch to release here; after a successful one it must not
        // be released again.
        if (!buf_drop_latched(f)) {
            OSRscRelease((Id_t)i);
            bAll = FALSE;
        }
    }
    return bAll;
}

} // namespace

bool buf_pool_is_open(void)
{
    return BUF_m_state == BUF_OPEN;
}

void BUFSetHooks(const BUFHooks_t *pHooks)
{
    BUF_m_hooks = pHooks != nullptr ? *pHooks : BUFHooks_t{};
    if (BUF_m_hooks.fnGetFileHandle == nullptr)
        BUF_m_hooks.fnGetFileHandle = TSGetFileHandle;
    if (BUF_m_hooks.fnFlushLog == nullptr)
        BUF_m_hooks.fnFlushLog = buf_default_flush_log;
    if (BUF_m_hooks.fnGetLastLsn == nullptr)
        BUF_m_hooks.fnGetLastLsn = buf_default_last_lsn;
    // The default asks the built-in log, so it is paired only with the built-in flush. With a
    // caller's own flush and no fnLogFlushed the entry stays null.
    if (BUF_m_hooks.fnLogFlushed == nullptr && BUF_m_hooks.fnFlushLog == buf_default_flush_log)
        BUF_m_hooks.fnLogFlushed = buf_default_log_flushed;
    buf_fill_txn_defaults(&BUF_m_hooks);
}

// Replaces just the four transaction hooks and keeps the file and log ones. Passing null puts the
// defaults back and clears fnSyncRedoLog.
void BUFSetTxnHooks(const BUFHooks_t *pHooks)
{
    BUFHooks_t h{};
    if (pHooks != nullptr)
        h = *pHooks;
    buf_fill_txn_defaults(&h);
    // Must come before the assignments below, since BUFSetHooks overwrites the whole table.
    if (BUF_m_hooks.fnFlushLog == nullptr)
        BUFSetHooks(nullptr);
    BUF_m_hooks.fnSyncRedoLog = h.fnSyncRedoLog;
    BUF_m_hooks.fnSetRestartLsn = h.fnSetRestartLsn;
    BUF_m_hooks.fnWriteBWRLog = h.fnWriteBWRLog;
    BUF_m_hooks.fnIsReplayingRedo = h.fnIsReplayingRedo;
}

Bool_t BUFStartup(void)
{
    KV_ASSERT(BUF_m_state == BUF_DOWN);
    if (BUF_m_hooks.fnFlushLog == nullptr)
        BUFSetHooks(&BUF_m_hooks);
    buf_free_init_config();
    Count_t P = DB_CFG_BUF_DATA_BUFFER_PAGES;
    if (P == 0)
        return FALSE;
    BUF_m_dwPages = P;
    BUF_m_aspinBuckets = (MutexP_t)OSVirtualAlloc(sizeof(Mutex_t) * P);
    BUF_m_aFrameBuckets = (FrameBucketP_t)OSVirtualAlloc(sizeof(FrameBucket_t) * P);
    BUF_m_aBufFrames = (BUFFrameP_t)OSVirtualAlloc(sizeof(BUFFrame_t) * P);
    BUF_m_aBufPages = (BUFPageP_t)OSVirtualAlloc(sizeof(BUFPage_t) * P);
    // One test covers all four; buf_free_arrays nulls the pointers again, and the state stays
    // BUF_DOWN.
    if (BUF_m_aspinBuckets == nullptr || BUF_m_aFrameBuckets == nullptr || BUF_m_aBufFrames == nullptr ||
        BUF_m_aBufPages == nullptr) {
        buf_free_arrays();
        return FALSE;
    }
    for (Count_t i = 0; i < P; i++) {
        OSInitializeMutex(&BUF_m_aspinBuckets[i], SPIN_BUFFER_HASH_BUCKET, (Id32_t)i, 0);
        // The memory is raw, so the objects are constructed in place before their atomics are
        // used.
        new (&BUF_m_aFrameBuckets[i]) FrameBucket_t();
        new (&BUF_m_aBufFrames[i]) BUFFrame_t();
        new (&BUF_m_aBufPages[i]) BUFPage_t();
    }
    buf_reset_desc(&BUF_m_invalidPage);
    bool bRsc = false, bUpd = false, bFree = false, bFlush = false;
    // The chain stops at the first failure and the flags record what had started. If
    // buf_free_startup fails, bFree and bFlush are false and only the update part and the resource
    // locks are undone, in reverse order. OSAIOInit comes last and needs no flag.
    if (!(bRsc = OSRscInitialize()) || !(bUpd = buf_upd_startup()) || !(bFree = buf_free_startup()) ||
        !(bFlush = buf_flush_startup()) || !OSAIOInit()) {
        if (bFlush)
            buf_flush_shutdown();
        if (bFree) {
            buf_free_shutdown();
            buf_free_chunks();
        }
        if (bUpd)
            buf_upd_shutdown();
        if (bRsc)
            OSRscDestroy();
        for (Count_t i = 0; i < P; i++)
            OSDestroyMutex(&BUF_m_aspinBuckets[i]);
        buf_free_arrays();
        return FALSE;
    }
    BUF_m_state = BUF_STARTED;
    return TRUE;
}

Bool_t BUFMount(void)
{
    return TRUE;
}

Bool_t BUFDismount(void)
{
    return TRUE;
}

// May run again after BUFClose: the arrays stay allocated, and buckets, frames and descriptors are
// reset here each time.
Bool_t BUFOpen(void)
{
    KV_ASSERT(BUF_m_state == BUF_STARTED);
    for (Count_t i = 0; i < BUF_m_dwPages; i++) {
        FrameBucketP_t b = &BUF_m_aFrameBuckets[i];
        b->pBufFrameList.store(nullptr);
        b->dwBufFrameCount.store(0);
        BUFFrameP_t f = &BUF_m_aBufFrames[i];
        buf_reset_frame(f);
        f->pbpAlloc = &BUF_m_invalidPage;
        buf_reset_desc(&BUF_m_aBufPages[i]);
        // Frame i latches with resource lock i: any other id leaves the
        // pool unusable.
        Id_t id = OSRscAlloc();
        if (id != (Id_t)i) {
            // An id of -1 means no lock was handed out, so there is nothing to give back; any
            // other wrong id is returned before the locks 0 to i - 1.
            if (id != (Id_t)-1)
                OSRscFree(id);
            for (Count_t j = i; j-- > 0;)
                OSRscFree((Id_t)j);
            return FALSE;
        }
    }
    BUF_m_dwEvalCRCount.store(0);
    BUF_g_dwDirtyPages.store(0);
    BUF_g_dwReadAheadHeld.store(0);
    buf_dp_open();
    for (Count_t i = 0; i < BUF_MAX_FILES; i++)
        BUF_m_adwFileDirty[i].store(0);
    if (DB_CFG_NBBUF_STAT_COLLECTION_ENABLED) {
        if (!nbs_open()) {
            buf_free_rsc_locks();
            return FALSE;
        }
        // Set only once nbs_open has succeeded, as BUFAttach takes it as leave to make action
        // lists.
        BUF_m_bStats.store(1);
    }
    // The free scanner first, then the writers and the restart-LSN thread.
    bool bScanner = buf_scanner_open();
    // The flush side is tried only if the scanner opened, so on failure just the scanner may need
    // closing.
    if (!bScanner || !buf_flush_open()) {
        if (bScanner)
            buf_scanner_close();
        // The exchange clears the flag and tells whether statistics were open, so nbs_close runs
        // only after a matching nbs_open.
        if (BUF_m_bStats.exchange(0))
            nbs_close();
        buf_free_rsc_locks();
        return FALSE;
    }
    BUF_m_state = BUF_OPEN;
    return TRUE;
}

Bool_t BUFClose(void)
{
    KV_ASSERT(BUF_m_state == BUF_OPEN);
    // The writers are quiet before any data file closes (the storage
    // manager closes the tablespaces after the pool).
    buf_flush_close();
    buf_scanner_close();
    buf_free_lists_rebuild();
    if (BUF_m_bStats.exchange(0))
        nbs_close();
    buf_free_rsc_locks();
    BUF_m_state = BUF_STARTED;
    return TRUE;
}

Bool_t BUFShutdown(void)
{
    KV_ASSERT(BUF_m_state == BUF_STARTED);
    // Undoes BUFStartup in reverse. The mutexes are destroyed while their array and the page count
    // are still valid, so both go last.
    OSAIODestroy();
    buf_flush_shutdown();
    buf_free_shutdown();
    buf_upd_shutdown();
    OSRscDestroy();
    for (Count_t i = 0; i < BUF_m_dwPages; i++)
        OSDestroyMutex(&BUF_m_aspinBuckets[i]);
    buf_free_arrays();
    BUF_m_dwPages = 0;
    BUF_m_state = BUF_DOWN;
    return TRUE;
}

// Repeated calls cost nothing once attached. The flag is set after both steps succeed, so a failed
// attach is tried again in full by the next call.
Bool_t BUFAttach(void)
{
    if (BUF_mt_bHasAttached)
        return TRUE;
    if (BUF_m_aDPLists != nullptr && !buf_flush_init_dplistId())
        return FALSE;
    if (BUF_m_bStats.load() && !init_buf_action_list())
        return FALSE;
    BUF_mt_bHasAttached = TRUE;
    return TRUE;
}

void BUFDetach(void)
{
    if (!BUF_mt_bHasAttached)
        return;
    BUF_mt_bHasAttached = FALSE;
    // Pending actions are flushed before the list that holds them is freed.
    _nbs_flush_buf_action_force();
    free_buf_action_list();
    buf_flush_free_dplistId();
    BUFDPDestory();
}

// The caller must hold the exclusive latch itself, on the current version. After TRUE the page is
// gone and the latch must not be released; after FALSE it is still held.
Bool_t BUFDropPage(PageP_t ppPage)
{
    BUFFrameP_t f = buf_frame_of(ppPage);
    Id_t id = buf_frame_index(f);
    KV_ASSERT(OSRscGetMode(id) == OS_RSC_X && OSRscCheckIfMine(id));
    KV_ASSERT(f->bCurrentVersion.load());
    // Readers of old copies let go soon; the drop waits for them rather
    // than report a page it did not drop.
    for (int nRound = 0;; nRound++) {
        if (buf_drop_latched(f))
            return TRUE;
        // A page still dirty could not be written, and waiting for readers would not help, so that
        // ends at once. Otherwise the drop is tried up to 100002 times, rounds 0 to 100001.
        if (buf_desc_dirty(f->pbpPage.load()) || nRound > 100000)
            return FALSE;
        std::this_thread::yield();
    }
}

Bool_t BUFDropSegment(SegIdPart_t sipSeg)
{
    return buf_cond_drop(LEVEL_SEGMENT, sipSeg.QuadPart);
}

Bool_t BUFDropDataFile(Id16_t wFileId)
{
    return buf_cond_drop(LEVEL_DATAFILE, wFileId);
}

Bool_t BUFDropAll(void)
{
    return buf_cond_drop(LEVEL_PAGE, 0);
}

namespace {

PageIdPart_t buf_acc_page_id(PageP_t ppPage)
{
    PageIdPart_t pip;
    // Clears the whole value first, so bits that neither field covers are zero and ids can be
    // compared as one number.
    pip.QuadPart = 0;
    pip.dwPageId = BUFGetPageId(ppPage);
    pip.wFileId = BUFGetFileId(ppPage);
    return pip;
}

PageP_t buf_acc_latch(Id16_t wFileId, Id32_t dwPageId, Int_t nMode, ScnP_t pCRScn)
{
    return BUFLatch(wFileId, dwPageId, (Mode_t)nMode, pCRScn);
}

} // namespace

// Only the page id and latch entries need the adapters above, to build the combined id and to
// convert the integer mode; the others point straight at pool functions.
void BUFFillAccServices(AccServices_t *ps)
{
    ps->pfnPreUpdate = BUFPreUpdate;
    ps->pfnMarkDirtyNoLog = BUFMarkDirtyNoLog;
    ps->pfnPageId = buf_acc_page_id;
    ps->pfnLatch = buf_acc_latch;
    ps->pfnUnlatch = BUFUnlatch;
    ps->pfnTryUpgrade = BUFTryUpgrade;
    ps->pfnDegradeLatch = BUFDegradeLatch;
    ps->pfnIsCurrent = BUFIsCurrent;
    ps->pfnUpgradeLatch = BUFUpgradeLatch;
    ps->pfnGetCRScn = BUFGetCRScn;
    ps->pfnSetCRScn = BUFSetCRScn;
    ps->pfnSetReadError = BUFSetReadError;
}
