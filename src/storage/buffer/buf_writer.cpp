// The database writers ("buf_db_writer"): each takes the lowest-LSN page of
// its dirty lists it can latch, gathers the dirty pages beside it in the same
// run of G pages into one vectored write, makes the log durable up to the
// group's last change, writes, and reports the written pages to the log as
// block-written entries once their files are synchronised. Also the
// write of one page for a thread that waits in BUFFlushPage.
//
// A page stays on its dirty list while it is written and leaves it only when
// the write succeeded, so the restart LSN never passes a page whose write is
// in flight or failed.
#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <new>

#include "src/storage/buffer/buf_internal.h"

#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_event.h"
#include "src/os/os_file.h"
#include "src/os/os_heap.h"
#include "src/os/os_thread.h"
#include "src/os/os_vmem.h"
#include "src/storage/buffer/buf_writer.h"
#include "src/storage/log/log.h"
#include "src/storage/tablespace/ts.h"

Count_t DB_CFG_BUF_DBWRITER_MIN_FLUSH = 32;
Count_t DB_CFG_BUF_DP_COUNT_UPPERBOUND = 200000;
double DB_CFG_BUF_LSN_SPAN_UPPERBOUND = 1e9;
Count_t g_dwBufFlushGivePrecedenceMaxSeconds = 0;

BUFWriterP_t BUF_m_aWriters = nullptr;
std::atomic<Uint32_t> BUF_m_bDBWriterFlag{0};
std::atomic<Uint32_t> BUF_m_dwFlushRequests{0};
std::atomic<Uint64_t> BUF_m_lwWriteFailures{0};
std::atomic<Uint32_t> BUF_m_dwLastWriteError{0};
std::atomic<Uint32_t> BUF_m_bSyncFailed{0};
std::atomic<Uint64_t> BUF_g_lwColdFrees{0};

namespace {

// Writes of one page retried in the calling thread before it gives up.
constexpr int BUF_WRITE_TRIES = 3;

// Pages of a gathered write, sorted by file and page.
struct BufGroup {
    Id16_t wFileId = 0;
    Count_t n = 0;
    BUFFrameP_t af[1]; // G entries (allocated with the group)
};

bool buf_frame_compare(BUFFrameP_t a, BUFFrameP_t b)
{
    BUFPageP_t x = a->pbpPage.load(), y = b->pbpPage.load();
    if (x->wFileId.load() != y->wFileId.load())
        return x->wFileId.load() < y->wFileId.load();
    return x->dwPageId.load() < y->dwPageId.load();
}

} // namespace

void buf_page_disk_image(Caddr_t sOut, const void *pPage)
{
    memcpy(sOut, pPage, PAGE_SIZE_DATA);
    memset(sOut + offsetof(Page_t, pBufFrame), 0, sizeof(((PageP_t) nullptr)->pBufFrame));
}

Bool_t buf_write_page_images(Handle_t hFile, PageP_t const *apPages, Id32_t dwFirst, Count_t n)
{
    Caddr_t s = OSVirtualAllocFast((Size_t)n * PAGE_SIZE_DATA);
    if (s == nullptr) {
        ELOGSetLastError_(OSERR_MEMORY_ALLOC, "buf_write_page_images", ENOMEM);
        return FALSE;
    }
    for (Count_t i = 0; i < n; i++)
        buf_page_disk_image(s + (Size_t)i * PAGE_SIZE_DATA, apPages[i]);
    Bool_t bOk = OSWriteFile(hFile, s, dwFirst, (Count32_t)n, FALSE);
    OSVirtualFree(s);
    return bOk;
}

namespace {

// Pages of temporary files are never reported to the log.
Bool_t buf_is_temp_file(Id16_t wFileId)
{
    Bool_t bTemp = FALSE;
    return TSIsTempTablespaceByFileId(wFileId, &bTemp) && bTemp;
}

// Write-ahead: the log is durable up to a page's last change before the
// page is written. While recovery replays redo every change in the pool
// comes from a record read back from a stored log or archive file, so the
// rule holds already; the log itself is not positioned for writing until
// the replay ends (its flush answers no), and asking it would leave every
// dirty page unwritable and the pool without free frames.
Bool_t buf_log_durable_upto(Lsn_t lsnLast)
{
    if (lsnLast == 0 || BUF_m_hooks.fnIsReplayingRedo())
        return TRUE;
    return BUF_m_hooks.fnFlushLog(lsnLast);
}

// The log may hold the pages back a while when its buffer is overstocked.
void buf_give_precedence_to_log_flush(void)
{
    Count_t n = g_dwBufFlushGivePrecedenceMaxSeconds * 10;
    if (n == 0)
        return;
    Lsn_t lsnEnd = 0;
    LOGGetLastLsn(&lsnEnd);
    if (lsnEnd == 0)
        return; // no log running
    for (Count_t i = 0; i < n && LOGIsOverStock(); i++) {
        LOGActivateLogFlush();
        os_sleep(100);
    }
}

// The page went to its file: it leaves its dirty list (it was marked clean
// when the write was prepared and nobody could change it since).
void buf_unlist_written(BUFPageP_t d)
{
    DirtyPageListP_t l = d->pdplEntry.load();
    if (l == nullptr)
        return;
    OSAcquireMutexX(&l->spinMutex, __func__);
    if (d->pdplEntry.load() == l && !buf_desc_dirty(d))
        buf_remove_dp_from_entry(d, l, FALSE);
    OSReleaseMutexX(&l->spinMutex);
}

// A failed write: the page is dirty again under its old list place (it never
// left its list), so the restart LSN stays below it.
void buf_redirty(BUFFrameP_t f)
{
    BUFPageP_t d = f->pbpPage.load();
    if (!buf_desc_dirty(d))
        d->byNoLog = 1;
    if (d->pdplEntry.load() == nullptr)
        buf_insert_dirty_page(d, TRUE, f->dwFlushLsn);
}

Handle_t buf_file_handle(Id16_t wFileId)
{
    Handle_t h = BUF_m_hooks.fnGetFileHandle(wFileId);
    if (h == nullptr)
        ELOGSetLastError_(BUFERR_FILE_NOT_OPEN, (Uint32_t)wFileId);
    return h;
}

// The calling thread's wait record for BUFFlushPage.
struct BufFlushWaitHolder {
    BUFFlushWait_t w;
    bool bReady = false;
    BufFlushWaitHolder() { bReady = OSInitializeSema(&w.sema) != 0; }
    ~BufFlushWaitHolder()
    {
        if (bReady)
            OSDestroySema(&w.sema);
    }
};

} // namespace

BUFFlushWaitP_t buf_my_flush_wait(void)
{
    thread_local BufFlushWaitHolder h;
    return h.bReady ? &h.w : nullptr;
}

void buf_note_write_failure(Uint32_t dwCode)
{
    BUF_m_lwWriteFailures.fetch_add(1);
    BUF_m_dwLastWriteError.store(dwCode != 0 ? dwCode : BUFERR_FLUSH_GAVE_UP);
}

// Prepares a latched dirty page for its write: the owner's private redo goes
// into the log, the page is marked clean and in flight, and unless bHoldLatch
// the exclusive latch becomes shared (readers may read during the write;
// changers wait, see buf_find_best_candidate_page). FALSE when the log
// refused the move: the page is left dirty, as it was, still exclusive, and
// must not be written.
Bool_t buf_bid_page_flush(BUFFrameP_t f, Bool_t bHoldLatch)
{
    BUFPageP_t d = f->pbpPage.load();
    if (d->byNoLog == 0 && d->dwLastaXid.dwQuadPart != INVALID_ACXID && !buf_sync_redo_log(f))
        return FALSE;
    d->lsnFirstDirtyLSN = 0;
    d->byNoLog = 0;
    f->dwFlushLsn = d->lsnDPList;
    d->dwFlush.store(1);
    if (!bHoldLatch)
        OSRscDegrade(buf_frame_index(f));
    return TRUE;
}

namespace {

// A page whose owner's redo the log refused stays dirty and unwritten: the
// attempt counts as a failed write.
void buf_note_unmoved_redo(BUFFrameP_t f)
{
    BUFPageP_t d = f->pbpPage.load();
    if (ELOGGetLastError() == 0)
        ELOGSetLastError_(BUFERR_FLUSH_GAVE_UP, (Uint32_t)d->wFileId.load(), (Uint32_t)d->dwPageId.load());
    buf_note_write_failure(ELOGGetLastError());
}

} // namespace

// Adds written pages to writer t's block-written batch, writing the batch
// first when it would grow past its bound.
Bool_t buf_add_bwr_pending(Id16_t wFileId, Id32_t dwFirst, Count_t dwCount, BUFFrameP_t *af, Id_t t)
{
    if (buf_is_temp_file(wFileId))
        return TRUE;
    BUFWriterP_t w = &BUF_m_aWriters[t];
    if (wFileId < BUF_MAX_FILES)
        w->abyPendingBWRFileMap[wFileId].store(1);
    if (BUF_m_hooks.fnIsReplayingRedo())
        return TRUE;
    Count_t dwLimit = std::min<Count_t>(std::max<Count_t>(1024, w->dwSnapDPCount.load() / 7), BUF_BWR_BATCH);
    Bool_t bOk = TRUE;
    if (w->dwPendingBWRCount != 0 && w->dwPendingBWRCount + dwCount >= dwLimit)
        bOk = buf_write_bwr_log(t);
    for (Count_t i = 0; i < dwCount && w->dwPendingBWRCount < BUF_BWR_BATCH; i++) {
        BUFPageP_t d = af[i]->pbpPage.load();
        if (d->lsnLastDirtyLSN == 0)
            continue;
        BWRLog_t &e = w->apPendingBWR[w->dwPendingBWRCount++];
        e.lsnFlush = d->lsnLastDirtyLSN;
        e.pipPage = ((Uint64_t)wFileId << 32) | (Uint64_t)(dwFirst + i);
        e.lwPageSeq = af[i]->ppPage->lwPageSequence;
    }
    return bOk;
}

// Syncs the files writer t wrote since its last batch, then hands the batch
// to the log: an entry reaches the log only when its page is durable. A
// failed sync drops the batch and freezes the restart LSN.
Bool_t buf_write_bwr_log(Id_t t)
{
    BUFWriterP_t w = &BUF_m_aWriters[t];
    if (w->dwPendingBWRCount == 0)
        return TRUE;
    Bool_t bOk = TRUE;
    for (Id16_t f = 0; f < BUF_MAX_FILES; f++) {
        if (!w->abyPendingBWRFileMap[f].load())
            continue;
        Handle_t h = BUF_m_hooks.fnGetFileHandle(f);
        if (h != nullptr && !OSFileSync(h)) {
            BUF_m_bSyncFailed.store(1);
            buf_note_write_failure(BUFERR_FILE_SYNC_FAILED);
            ELOGSetLastError_(BUFERR_FILE_SYNC_FAILED, (Uint32_t)f);
            bOk = FALSE;
        }
        w->abyPendingBWRFileMap[f].store(0);
    }
    if (bOk)
        BUF_m_hooks.fnWriteBWRLog(w->apPendingBWR, w->dwPendingBWRCount);
    w->dwPendingBWRCount = 0;
    return bOk;
}

// The writer's exclusive latch on the current frame of a descriptor's page:
// tried only. When readers hold it shared and frames are plentiful, the
// writer makes a clone its new current frame instead of waiting. (bForce
// is accepted for the interface; the writers never wait for a latch.)
BUFFrameP_t buf_xlatch_cur_via_bufpage(BUFPageP_t d, Bool_t, Bool_t bEnableClone)
{
    for (int nTry = 0; nTry < 4; nTry++) {
        Uint32_t idx = d->dwCURIndex.load();
        Id16_t wFile = d->wFileId.load();
        Id32_t dwPage = d->dwPageId.load();
        if (idx == BUF_NONE32 || wFile == BUF_NO_FILE || dwPage == BUF_NONE32)
            return nullptr;
        BUFFrameP_t f = &BUF_m_aBufFrames[idx];
        auto fnHolds = [&]() {
            return f->bCurrentVersion.load() && f->pbpPage.load() == d && buf_desc_is(d, wFile, dwPage);
        };
        if (OSRscTryAcquire(idx, OS_RSC_X)) {
            if (fnHolds())
                return f;
            OSRscRelease(idx);
            continue;
        }
        if (!bEnableClone)
            return nullptr;
        Count_t dwLow = std::max<Count_t>(1, DB_CFG_BUF_SCAN_THRESHOLD / 16);
        if (BUFGetFreePageCount() < dwLow)
            return nullptr;
        if (!OSRscTryAcquire(idx, OS_RSC_S))
            return nullptr;
        if (!fnHolds() || d->dwFlush.load() != 0) {
            OSRscRelease(idx);
            return nullptr;
        }
        BUFFrameP_t pSpare = buf_try_alloc_free_page(OS_RSC_X);
        if (pSpare == nullptr) {
            OSRscRelease(idx);
            return nullptr;
        }
        return buf_clone_bufframe_and_page(f, pSpare, f->dwHashIndex.load(), FALSE);
    }
    return nullptr;
}

namespace {

// Writes one prepared page. latchedCur is the waiting thread's frame when
// the writer works under that thread's exclusive latch; else the writer's
// own shared latch is released at the end.
Bool_t buf_single_flush(BUFFrameP_t f, Bool_t bLatchedByWaiter, Id_t t)
{
    BUFPageP_t d = f->pbpPage.load();
    Id16_t wFile = d->wFileId.load();
    Id32_t dwPage = d->dwPageId.load();
    Bool_t bOk = TRUE;
    if (!buf_log_durable_upto(d->lsnLastDirtyLSN)) {
        bOk = FALSE;
        if (ELOGGetLastError() == 0)
            ELOGSetLastError_(BUFERR_FLUSH_GAVE_UP, (Uint32_t)wFile, (Uint32_t)dwPage);
    }
    if (bOk) {
        buf_give_precedence_to_log_flush();
        Handle_t h = buf_file_handle(wFile);
        bOk = h != nullptr && buf_write_page_images(h, &f->ppPage, dwPage, 1);
    }
    if (bOk) {
        BUF_g_lwPageWrites.fetch_add(1);
        buf_add_bwr_pending(wFile, dwPage, 1, &f, t);
        buf_unlist_written(d);
    } else {
        buf_note_write_failure(ELOGGetLastError());
        buf_redirty(f);
    }
    d->dwFlush.store(0);
    if (!bLatchedByWaiter)
        OSRscRelease(buf_frame_index(f));
    return bOk;
}

// Gathers the dirty pages beside the root inside its run of G pages (tries
// only: a writer never waits while it holds a group's latches); with
// bColdOnly only cold ones (buf_frame_cold), never by a clone.
BufGroup *buf_extend_flush_group(BUFFrameP_t pRoot, Lsn_t *plsnMax, bool bColdOnly = false)
{
    Count_t G = DB_CFG_BUF_GROUP_WRITE_SIZE;
    void *s = operator new(sizeof(BufGroup) + sizeof(BUFFrameP_t) * G, std::nothrow);
    if (s == nullptr)
        return nullptr;
    BufGroup *g = new (s) BufGroup();
    BUFPageP_t d0 = pRoot->pbpPage.load();
    g->wFileId = d0->wFileId.load();
    Id32_t p0 = d0->dwPageId.load();
    Id32_t dwStart = p0 - (Id32_t)((p0 % (G * BUF_m_dwWriters)) % G);
    Lsn_t lsnMax = d0->lsnLastDirtyLSN;
    g->af[g->n++] = pRoot;
    auto fnTake = [&](Id32_t p) -> bool {
        BUFFrameP_t fr = buf_lookup_current(g->wFileId, p);
        if (fr == nullptr)
            return false;
        BUFPageP_t d = fr->pbpPage.load();
        if (d == &BUF_m_invalidPage || !buf_desc_is(d, g->wFileId, p))
            return false;
        BUFFrameP_t fx = buf_xlatch_cur_via_bufpage(d, FALSE, bColdOnly ? FALSE : TRUE);
        if (fx == nullptr)
            return false;
        d = fx->pbpPage.load();
        if (!buf_desc_is(d, g->wFileId, p) || !buf_desc_dirty(d) || d->dwFlush.load() != 0 ||
            (bColdOnly && !buf_frame_cold(fx)) || d->ppLatchedPage != nullptr ||
            buf_reserve_dp(d, g->wFileId, p, FALSE) == nullptr) {
            OSRscRelease(buf_frame_index(fx));
            return false;
        }
        if (!buf_bid_page_flush(fx, FALSE)) {
            OSRscRelease(buf_frame_index(fx)); // left for a later pass
            return false;
        }
        lsnMax = std::max(lsnMax, d->lsnLastDirtyLSN);
        g->af[g->n++] = fx;
        return true;
    };
    for (Id32_t p = p0; p > dwStart && fnTake(p - 1); p--) {
    }
    for (Id32_t p = p0 + 1; p < dwStart + G && fnTake(p); p++) {
    }
    std::sort(g->af, g->af + g->n, buf_frame_compare);
    *plsnMax = lsnMax;
    return g;
}

// A cold page the writer has just written, still latched shared by it: while
// recovery replays and frames are short of the free target, its frame is
// freed at once if the page is still clean, cold, current and nobody else
// holds or waits for it (the writer's latch upgraded in place). Otherwise
// the scanner frees it when its clock comes round, a full turn later, and
// in that turn a page the replay is about to change again would be aged,
// written and changed once more. FALSE when the caller still holds the
// latch.
bool buf_cold_free_written(BUFFrameP_t f)
{
    const Id_t id = buf_frame_index(f);
    if (!buf_frame_cold(f) || BUFGetFreePageCount() >= buf_free_target() || !OSRscTryUpgrade(id))
        return false;
    BUFPageP_t d = f->pbpPage.load();
    if (d == &BUF_m_invalidPage || !f->bCurrentVersion.load() || buf_desc_dirty(d) ||
        d->pdplEntry.load() != nullptr || d->dwFlush.load() != 0 || !buf_frame_cold(f) ||
        OSRscHasWaiter(id)) {
        OSRscRelease(id);
        return true;
    }
    if (buf_free_page_with_bufframe(f, FALSE)) // releases the latch, freed or not
        BUF_g_lwColdFrees.fetch_add(1, std::memory_order_relaxed);
    return true;
}

// Writes a prepared group with one gathered write; the latches go back.
// With bFreeCold (a cold group) the written frames may be freed at once.
Count_t buf_group_flush(BufGroup *g, Lsn_t lsnMax, Id_t t, bool bFreeCold = false)
{
    Id32_t dwFirst = g->af[0]->pbpPage.load()->dwPageId.load();
    PageP_t as[256];
    PageP_t *asBuf = g->n <= 256 ? as : (PageP_t *)operator new(sizeof(PageP_t) * g->n, std::nothrow);
    Bool_t bOk = asBuf != nullptr;
    // Write-ahead: the log is durable up to the highest last change of the
    // group before any of its pages is written.
    if (bOk && !buf_log_durable_upto(lsnMax)) {
        bOk = FALSE;
        if (ELOGGetLastError() == 0)
            ELOGSetLastError_(BUFERR_FLUSH_GAVE_UP, (Uint32_t)g->wFileId, dwFirst);
    }
    if (bOk) {
        for (Count_t i = 0; i < g->n; i++)
            asBuf[i] = g->af[i]->ppPage;
        buf_give_precedence_to_log_flush();
        Handle_t h = buf_file_handle(g->wFileId);
        bOk = h != nullptr && buf_write_page_images(h, asBuf, dwFirst, g->n);
    }
    if (asBuf != as && asBuf != nullptr)
        operator delete(asBuf);
    if (bOk) {
        BUF_g_lwPageWrites.fetch_add(g->n);
        buf_add_bwr_pending(g->wFileId, dwFirst, g->n, g->af, t);
    } else {
        buf_note_write_failure(ELOGGetLastError());
    }
    for (Count_t i = 0; i < g->n; i++) {
        BUFFrameP_t f = g->af[i];
        BUFPageP_t d = f->pbpPage.load();
        if (bOk)
            buf_unlist_written(d);
        else
            buf_redirty(f);
        d->dwFlush.store(0);
        if (bOk && bFreeCold && buf_cold_free_written(f))
            continue;
        OSRscRelease(buf_frame_index(f));
    }
    return bOk ? g->n : 0;
}

// Writes a latched dirty page with the dirty pages beside it (cold ones
// only with bColdOnly); the latches go back. Pages written.
Count_t buf_flush_from_root(BUFFrameP_t fx, Id_t t, bool bColdOnly)
{
    if (!buf_bid_page_flush(fx, FALSE)) {
        buf_note_unmoved_redo(fx);
        OSRscRelease(buf_frame_index(fx));
        return 0;
    }
    Lsn_t lsnMax = 0;
    BufGroup *g = buf_extend_flush_group(fx, &lsnMax, bColdOnly);
    if (g == nullptr)
        return buf_single_flush(fx, FALSE, t) ? 1 : 0;
    Count_t dwWritten = buf_group_flush(g, lsnMax, t, bColdOnly && buf_cold_writes_on());
    g->~BufGroup();
    operator delete(g);
    return dwWritten;
}

// The writer's exclusive latch on a queued cold page that is still the
// same page, dirty, listed, not being written and cold; NULL otherwise
// (changed again since the scanner queued it, it waits for the scanner's
// next turn).
BUFFrameP_t buf_cold_latch(const BUFColdEntry_t &e)
{
    BUFFrameP_t f = &BUF_m_aBufFrames[e.dwFrame];
    f->byColdQueued.store(0);
    BUFPageP_t d = f->pbpPage.load();
    if (!f->bCurrentVersion.load() || !buf_desc_is(d, e.wFileId, e.dwPageId) || !buf_frame_cold(f))
        return nullptr;
    BUFFrameP_t fx = buf_xlatch_cur_via_bufpage(d, FALSE, FALSE);
    if (fx == nullptr)
        return nullptr;
    d = fx->pbpPage.load();
    if (!buf_desc_is(d, e.wFileId, e.dwPageId) || !buf_desc_dirty(d) || d->dwFlush.load() != 0 ||
        d->ppLatchedPage != nullptr || !buf_frame_cold(fx) ||
        buf_reserve_dp(d, e.wFileId, e.dwPageId, FALSE) == nullptr) {
        OSRscRelease(buf_frame_index(fx));
        return nullptr;
    }
    return fx;
}

// Pages just written can leave at once when frames are short.
void buf_wake_scanner_if_short(void)
{
    if (buf_frames_short())
        buf_resume_free_scanner();
}

// Writes the cold pages queued for writer t; pages written.
Count_t buf_cold_flush(Id_t t)
{
    BUFWriterP_t w = &BUF_m_aWriters[t];
    Count_t dwWritten = 0;
    while (BUF_m_bDBWriterFlag.load()) {
        const Uint32_t dwHead = w->dwColdHead.load(std::memory_order_relaxed);
        if (dwHead == w->dwColdTail.load(std::memory_order_acquire))
            break;
        const BUFColdEntry_t e = w->aCold[dwHead % w->dwColdCap];
        w->dwColdHead.store(dwHead + 1, std::memory_order_release);
        BUFFrameP_t fx = buf_cold_latch(e);
        if (fx != nullptr)
            dwWritten += buf_flush_from_root(fx, t, true);
        // No longer a frame to come: written (and freed), or dropped.
        BUF_m_dwColdPending.fetch_sub(1, std::memory_order_relaxed);
        buf_wake_scanner_if_short();
    }
    return dwWritten;
}

// A thread waits in BUFFlushPage for this page, holding it exclusive: write
// it under that latch and tell the thread how it went. The list is locked on
// entry and released here.
Count_t buf_flush_for_waiter(BUFPageP_t d, DirtyPageListP_t l, Id_t t)
{
    PageP_t ppPage = d->ppLatchedPage;
    BUFFlushWaitP_t w = (BUFFlushWaitP_t)d->pThread;
    d->ppLatchedPage = nullptr;
    d->pThread = nullptr;
    OSReleaseMutexX(&l->spinMutex);
    BUFFrameP_t f = buf_frame_of(ppPage);
    Bool_t bOk = buf_bid_page_flush(f, TRUE);
    if (bOk)
        bOk = buf_single_flush(f, TRUE, t);
    else
        buf_note_unmoved_redo(f);
    w->dwCode = bOk ? 0 : BUF_m_dwLastWriteError.load();
    w->nResult.store(bOk ? 1 : -1);
    OSSignalSema(&w->sema, FALSE);
    // The waiter may leave (and its record go) once this is set.
    w->bDone.store(1);
    return bOk ? 1 : 0;
}

} // namespace

Count_t buf_try_minlsn_flush(DirtyPageListP_t pStart, Id_t t)
{
    Count_t L = BUF_m_dwListsPerWriter;
    Id_t base = t * L;
    Id_t start = pStart != nullptr ? (Id_t)(pStart - BUF_m_aDPLists) : base;
    for (Count_t i = 0; i < L; i++) {
        DirtyPageListP_t l = &BUF_m_aDPLists[base + (start - base + i) % L];
        if (l->dwLength.load() == 0 || !OSTryAcquireMutexX(&l->spinMutex, __func__))
            continue;
        BUFFrameP_t fx = nullptr;
        BUFPageP_t p = l->pbpDPLHead;
        Count_t n = l->dwLength.load();
        while (p != nullptr && n-- > 0) {
            BUFPageP_t pNext = p->pbpDPNext == l->pbpDPLHead ? nullptr : p->pbpDPNext;
            if (p->ppLatchedPage != nullptr)
                return buf_flush_for_waiter(p, l, t);
            if (p->dwFlush.load() == 0)
                fx = buf_xlatch_cur_via_bufpage(p, FALSE, TRUE);
            if (fx != nullptr) {
                BUFPageP_t d = fx->pbpPage.load();
                if (d == p && buf_desc_dirty(d))
                    break;
                // Clean but listed (a commit without redo): it leaves.
                if (d == p)
                    buf_remove_dp_from_entry(d, l, FALSE);
                OSRscRelease(buf_frame_index(fx));
                fx = nullptr;
            }
            p = pNext;
        }
        OSReleaseMutexX(&l->spinMutex);
        if (fx == nullptr)
            continue;
        return buf_flush_from_root(fx, t, false);
    }
    return 0;
}

bool buf_cold_writes_on(void)
{
    return BUF_m_hooks.fnIsReplayingRedo() != FALSE;
}

namespace {

// Threads inside a call that reaches the writers' records from outside the
// writers (the scanner's cold-queue push, a wake-up of the writers): the
// records are freed only once they have left, since the writers stop while
// the scanner and flush requests still run.
std::atomic<Uint32_t> BUF_m_dwWriterCallers{0};

bool buf_cold_queue_put(BUFFrameP_t f, BUFPageP_t d)
{
    BUFWriterP_t w = &BUF_m_aWriters[buf_writer_of(d->dwPageId.load())];
    if (f->byColdQueued.load() != 0)
        return true; // its entry is still in the queue
    const Uint32_t dwTail = w->dwColdTail.load(std::memory_order_relaxed);
    if (dwTail - w->dwColdHead.load(std::memory_order_acquire) >= w->dwColdCap)
        return false;
    BUFColdEntry_t &e = w->aCold[dwTail % w->dwColdCap];
    e.dwFrame = buf_frame_index(f);
    e.wFileId = d->wFileId.load();
    e.dwPageId = d->dwPageId.load();
    f->byColdQueued.store(1);
    BUF_m_dwColdPending.fetch_add(1, std::memory_order_relaxed);
    w->dwColdTail.store(dwTail + 1, std::memory_order_release);
    if (w->hThread != 0) // (started after the flag was set)
        OSResumeTask(w->hThread);
    return true;
}

} // namespace

bool buf_cold_queue_push(BUFFrameP_t f, BUFPageP_t d)
{
    KV_ASSERT(OSRscGetMode(buf_frame_index(f)) == OS_RSC_X);
    // Entered before the writers' flag is read: a close that cleared the
    // flag and then found nobody inside frees the records safely.
    BUF_m_dwWriterCallers.fetch_add(1);
    const bool bOk = BUF_m_bDBWriterFlag.load() != 0 && BUF_m_aWriters != nullptr && buf_cold_queue_put(f, d);
    BUF_m_dwWriterCallers.fetch_sub(1);
    return bOk;
}

Bool_t buf_write_page_here(BUFFrameP_t f)
{
    BUFPageP_t d = f->pbpPage.load();
    if (!buf_desc_dirty(d))
        return TRUE;
    Id16_t wFile = d->wFileId.load();
    Id32_t dwPage = d->dwPageId.load();
    if (!buf_bid_page_flush(f, TRUE)) {
        buf_note_unmoved_redo(f);
        return FALSE;
    }
    Bool_t bOk = buf_log_durable_upto(d->lsnLastDirtyLSN);
    Handle_t h = bOk ? buf_file_handle(wFile) : nullptr;
    bOk = FALSE;
    for (int i = 0; h != nullptr && i < BUF_WRITE_TRIES && !bOk; i++)
        bOk = buf_write_page_images(h, &f->ppPage, dwPage, 1);
    if (bOk && !OSFileSync(h)) {
        BUF_m_bSyncFailed.store(1);
        ELOGSetLastError_(BUFERR_FILE_SYNC_FAILED, (Uint32_t)wFile);
        bOk = FALSE;
    }
    if (bOk) {
        BUF_g_lwPageWrites.fetch_add(1);
        if (d->lsnLastDirtyLSN != 0 && !buf_is_temp_file(wFile) && !BUF_m_hooks.fnIsReplayingRedo()) {
            BWRLog_t e{d->lsnLastDirtyLSN, ((Uint64_t)wFile << 32) | dwPage, f->ppPage->lwPageSequence};
            BUF_m_hooks.fnWriteBWRLog(&e, 1);
        }
        buf_unlist_written(d);
    } else {
        buf_note_write_failure(ELOGGetLastError());
        buf_redirty(f);
    }
    d->dwFlush.store(0);
    return bOk;
}

Bool_t buf_activate_dbwriter(Bool_t bActive)
{
    // Entered before the writers' flag is read, as the cold-queue push is:
    // once the writers are stopped there is nobody to wake, and a close that
    // found nobody inside frees the records safely.
    BUF_m_dwWriterCallers.fetch_add(1);
    if (BUF_m_bDBWriterFlag.load() != 0 && BUF_m_aWriters != nullptr) {
        for (Count_t t = 0; t < BUF_m_dwWriters; t++) {
            BUFWriterP_t w = &BUF_m_aWriters[t];
            if (bActive) {
                Uint32_t z = 0;
                w->dwActiveFlushFlag.compare_exchange_strong(z, 1);
            }
            if (w->hThread != 0)
                OSResumeTask(w->hThread);
        }
    }
    BUF_m_dwWriterCallers.fetch_sub(1);
    return TRUE;
}

void buf_refresh_dplist_status(Id_t t)
{
    BUFWriterP_t w = &BUF_m_aWriters[t];
    w->lsnSnapDPReStartSeq.fetch_add(1);
    Count_t L = BUF_m_dwListsPerWriter, dwCount = 0;
    Lsn_t lsnMin = 0, lsnMax = 0;
    DirtyPageListP_t pMin = &BUF_m_aDPLists[t * L];
    for (Count_t i = 0; i < L; i++) {
        DirtyPageListP_t l = &BUF_m_aDPLists[t * L + i];
        Uint32_t n = l->dwLength.load();
        Lsn_t a = l->lsnMinLSN.load(), b = l->lsnMaxLSN.load();
        l->dwSnapLength.store(n);
        l->lsnSnapMinLSN.store(a);
        l->lsnSnapMaxLSN.store(b);
        if (n == 0)
            continue;
        dwCount += n;
        if (lsnMin == 0 || a < lsnMin) {
            lsnMin = a;
            pMin = l;
        }
        lsnMax = std::max(lsnMax, std::max(a, b));
    }
    w->dwSnapDPCount.store(dwCount);
    w->lsnSnapDPMinLSN.store(lsnMin);
    w->lsnSnapDPMaxLSN.store(lsnMax);
    w->pdplSnapMinLSN.store(pMin);
    w->lsnSnapDPReEndSeq.fetch_add(1);
}

namespace {

bool buf_writer_must_flush(Id_t t)
{
    BUFWriterP_t w = &BUF_m_aWriters[t];
    if (BUF_m_dwFlushRequests.load() != 0 && w->dwSnapDPCount.load() != 0)
        return true;
    if (w->dwSnapDPCount.load() > DB_CFG_BUF_DP_COUNT_UPPERBOUND)
        return true;
    Lsn_t a = w->lsnSnapDPMinLSN.load(), b = w->lsnSnapDPMaxLSN.load();
    if (w->dwSnapDPCount.load() != 0 && b > a &&
        (Uint64_t)(b - a) > (Uint64_t)(DB_CFG_BUF_LSN_SPAN_UPPERBOUND / (double)BUF_m_dwWriters))
        return true;
    Lsn_t ga = BUF_m_lsnGlobalSnapDPMinLSN.load(), gb = BUF_m_lsnGlobalSnapDPMaxLSN.load();
    return gb > ga && (double)(gb - ga) > DB_CFG_BUF_LSN_SPAN_UPPERBOUND;
}

void *buf_db_writer(void *pArg)
{
    Id_t t = *(Id_t *)pArg;
    BUFAttach();
    while (BUF_m_bDBWriterFlag.load()) {
        OSSuspendTask(SEMA_BUF_DBWRITER, BUF_m_dwFlushRequests.load() != 0 ? 10 : 1000);
        if (!BUF_m_bDBWriterFlag.load())
            break;
        buf_refresh_dplist_status(t);
        BUFWriterP_t w = &BUF_m_aWriters[t];
        while (BUF_m_bDBWriterFlag.load() && buf_writer_must_flush(t)) {
            Count_t n = buf_try_minlsn_flush(w->pdplSnapMinLSN.load(), t);
            buf_refresh_dplist_status(t);
            buf_wake_scanner_if_short();
            if (n == 0)
                break; // nothing could be latched now: after a pause
        }
        buf_cold_flush(t);
        if (w->dwActiveFlushFlag.load()) {
            buf_refresh_dplist_status(t);
            for (Count_t i = 0; i < DB_CFG_BUF_DBWRITER_MIN_FLUSH && BUF_m_bDBWriterFlag.load(); i++) {
                if (buf_try_minlsn_flush(w->pdplSnapMinLSN.load(), t) == 0 && w->dwSnapDPCount.load() == 0)
                    break;
                buf_refresh_dplist_status(t);
                buf_wake_scanner_if_short();
            }
            w->dwActiveFlushFlag.store(0);
        }
    }
    BUFDetach();
    return nullptr;
}

} // namespace

Bool_t buf_bwr_open(void)
{
    Count_t N = BUF_m_dwWriters;
    BUF_m_aWriters = new (std::nothrow) BUFWriter_t[N];
    if (BUF_m_aWriters == nullptr)
        return FALSE;
    for (Count_t t = 0; t < N; t++) {
        BUF_m_aWriters[t].apPendingBWR = (BWRLogP_t)OSVirtualAlloc(sizeof(BWRLog_t) * BUF_BWR_BATCH);
        if (BUF_m_aWriters[t].apPendingBWR == nullptr) {
            buf_bwr_close();
            return FALSE;
        }
        BUF_m_aWriters[t].dwWriterNo = t;
        BUF_m_aWriters[t].pdplSnapMinLSN.store(&BUF_m_aDPLists[t * BUF_m_dwListsPerWriter]);
        // Room for every frame of the writer's share of the pool.
        Count_t dwCap = std::max<Count_t>(64, BUF_m_dwPages / N + 1);
        BUF_m_aWriters[t].aCold = new (std::nothrow) BUFColdEntry_t[dwCap];
        if (BUF_m_aWriters[t].aCold == nullptr) {
            buf_bwr_close();
            return FALSE;
        }
        BUF_m_aWriters[t].dwColdCap = dwCap;
    }
    // Entries of queues an earlier open left are gone with them.
    for (Count_t i = 0; i < BUF_m_dwPages; i++)
        BUF_m_aBufFrames[i].byColdQueued.store(0);
    BUF_m_dwColdPending.store(0);
    BUF_m_lwWriteFailures.store(0);
    BUF_m_dwLastWriteError.store(0);
    BUF_m_bSyncFailed.store(0);
    BUF_m_dwFlushRequests.store(0);
    return TRUE;
}

Bool_t buf_writers_start(void)
{
    BUF_m_bDBWriterFlag.store(1);
    for (Count_t t = 0; t < BUF_m_dwWriters; t++) {
        BUFWriterP_t w = &BUF_m_aWriters[t];
        w->hThread = OSCreateThread(buf_db_writer, &w->dwWriterNo, 0, "buf_db_writer");
        if (w->hThread == 0) {
            buf_writers_stop();
            return FALSE;
        }
    }
    return TRUE;
}

void buf_writers_stop(void)
{
    BUF_m_bDBWriterFlag.store(0);
    if (BUF_m_aWriters == nullptr)
        return;
    for (Count_t t = 0; t < BUF_m_dwWriters; t++) {
        BUFWriterP_t w = &BUF_m_aWriters[t];
        if (w->hThread == 0)
            continue;
        OSResumeTask(w->hThread);
        OSWaitThreadToFinish(w->hThread);
        w->hThread = 0;
    }
    // What is left in the queues is written by nobody now.
    BUF_m_dwColdPending.store(0);
}

void buf_bwr_close(void)
{
    if (BUF_m_aWriters == nullptr)
        return;
    KV_ASSERT(BUF_m_bDBWriterFlag.load() == 0);
    while (BUF_m_dwWriterCallers.load() != 0)
        os_sleep(1);
    for (Count_t t = 0; t < BUF_m_dwWriters; t++) {
        if (BUF_m_aWriters[t].apPendingBWR != nullptr) {
            buf_write_bwr_log((Id_t)t);
            OSVirtualFree(BUF_m_aWriters[t].apPendingBWR);
        }
        delete[] BUF_m_aWriters[t].aCold;
    }
    delete[] BUF_m_aWriters;
    BUF_m_aWriters = nullptr;
}

Bool_t BUFFlushPage(PageP_t ppPage)
{
    BUFFrameP_t f = buf_frame_of(ppPage);
    Id_t id = buf_frame_index(f);
    (void)id;
    KV_ASSERT((OSRscGetMode(id) == OS_RSC_X || OSRscGetMode(id) == OS_RSC_Z) && OSRscCheckIfMine(id));
    BUFPageP_t d = f->pbpPage.load();
    if (!buf_desc_dirty(d))
        return TRUE;
    Id16_t wFile = d->wFileId.load();
    Id32_t dwPage = d->dwPageId.load();
    BUFFlushWaitP_t w = buf_my_flush_wait();
    Uint32_t dwCode = 0;
    for (int nTry = 0; nTry < BUF_WRITE_TRIES; nTry++) {
        if (!BUF_m_bDBWriterFlag.load() || w == nullptr) {
            if (buf_write_page_here(f))
                return TRUE;
            dwCode = ELOGGetLastError();
            continue;
        }
        Count64_t c = OSResetSema(&w->sema);
        w->nResult.store(0);
        w->bDone.store(0);
        if (buf_reserve_dp(d, wFile, dwPage, TRUE) == nullptr) {
            // Dirty but on no list cannot be: write it here.
            if (buf_write_page_here(f))
                return TRUE;
            dwCode = ELOGGetLastError();
            continue;
        }
        DirtyPageListP_t l = d->pdplEntry.load();
        d->pThread = w;
        d->ppLatchedPage = ppPage;
        OSReleaseMutexX(&l->spinMutex);
        BUF_m_dwFlushRequests.fetch_add(1);
        buf_activate_dbwriter(FALSE);
        Thread_t hWriter = BUF_m_aWriters[buf_writer_of(dwPage)].hThread;
        while (!w->bDone.load()) {
            OSTimedWaitSemaEx(&w->sema, SEMA_ON_BUF_FLUSH_REQUEST, 100, hWriter, c);
            c = OSResetSema(&w->sema);
            if (w->bDone.load() || BUF_m_bDBWriterFlag.load())
                continue;
            // The writers stopped before taking the page: take it back.
            OSAcquireMutexX(&l->spinMutex, __func__);
            bool bMine = d->pThread == w;
            if (bMine) {
                d->pThread = nullptr;
                d->ppLatchedPage = nullptr;
            }
            OSReleaseMutexX(&l->spinMutex);
            if (bMine) {
                w->nResult.store(buf_write_page_here(f) ? 1 : -1);
                w->dwCode = ELOGGetLastError();
                break;
            }
        }
        BUF_m_dwFlushRequests.fetch_sub(1);
        if (w->nResult.load() == 1)
            return TRUE;
        dwCode = w->dwCode;
    }
    // The cause (the file layer's code) was recorded by the failed writes.
    (void)dwCode;
    ELOGSetLastError_(BUFERR_FLUSH_GAVE_UP, (Uint32_t)wFile, (Uint32_t)dwPage);
    return FALSE;
}

Bool_t BUFPageIsFlush(Id_t dwFrame)
{
    if (dwFrame >= BUF_m_dwPages)
        return FALSE;
    return BUF_m_aBufFrames[dwFrame].pbpPage.load()->dwFlush.load() != 0 ? TRUE : FALSE;
}

Thread_t BUFGetFlushThreadIdByRscId(Id_t dwFrame)
{
    if (dwFrame >= BUF_m_dwPages || BUF_m_aWriters == nullptr)
        return 0;
    BUFPageP_t d = BUF_m_aBufFrames[dwFrame].pbpPage.load();
    if (d == &BUF_m_invalidPage)
        return 0;
    return BUF_m_aWriters[buf_writer_of(d->dwPageId.load())].hThread;
}
