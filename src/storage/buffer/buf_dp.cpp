// Direct-path write buffers: private slots of a loading thread, written past
// the page hash by the thread's flush thread with gathered asynchronous
// writes, each group after the loading transaction's redo is durable. The
// flush thread copies the pages it takes into the handle's image area and
// gives their slots back before it waits for the log, so the loader fills
// them again meanwhile: a slot is held for the filling, an image for the
// wait and the write. The pages taken at a time make a batch; batches queue
// while the log writes the first one's redo, so the log's synchronous
// writes and the loader's filling overlap. A written page leaves the pending list for the
// buffer's unsynced floor, which holds back the restart LSN until the flush
// thread has synchronised the data file: once per pass, not once per group.
#include <cstring>
#include <deque>
#include <new>
#include <thread>
#include <vector>

#include "src/storage/buffer/buf_dp.h"

#include "os/kv_assert.h"
#include "src/os/os_aio.h"
#include "src/os/os_elog.h"
#include "src/os/os_event.h"
#include "src/os/os_file.h"
#include "src/os/os_heap.h"
#include "src/os/os_heap_chunk.h"
#include "src/os/os_thread.h"
#include "src/os/os_vmem.h"

Count_t DB_CFG_BUF_DP_PAGES = 256;
Count_t DB_CFG_BUF_DP_IMAGE_PAGES = 0;

DPWriteBufferP_t BUF_m_pDPBuffers = nullptr;
Mutex_t BUF_m_dpSpinLock;

namespace {

constexpr Thread_t BUF_DP_STARTING = -1; // wThreadId while the thread is being made
constexpr Count_t BUF_DP_END_WAIT_MS = 5000;
constexpr Count_t BUF_DP_IDLE_WAIT_MS = 1000;
constexpr Lsn_t BUF_DP_NO_LSN = ~(Lsn_t)0;
// A pass syncs the pages written so far when the last sync is this old: a
// sync waits for the device's cache, so one per pass would cost a device
// flush per few hundred pages, while the written pages hold the restart LSN
// back only about this long.
constexpr Count64_t BUF_DP_SYNC_INTERVAL_US = 500000;

thread_local DPWriteBufferP_t BUF_mt_pDPBuffer = nullptr;

// Image pages of a handle of n slots: room for the pages taken while those
// taken before wait for the log and their writes, so the flush thread can
// give slots back while both are in flight. A load moves at the disk's rate
// only when pages for the log's latency plus the data writes' latency are
// in flight (16 MiB covers 30 ms at 500 MB/s). A group takes a run of up
// to n / 4 of them, so there are never fewer than n.
Count32_t buf_dp_image_pages(Count32_t n)
{
    const Count_t dw = DB_CFG_BUF_DP_IMAGE_PAGES != 0 ? DB_CFG_BUF_DP_IMAGE_PAGES : (Count_t)n * 8;
    return dw > n ? (Count32_t)dw : n;
}
std::once_flag BUF_m_dpLockOnce;

void buf_dp_lock_init(void)
{
    std::call_once(BUF_m_dpLockOnce,
                   [] { OSInitializeMutex(&BUF_m_dpSpinLock, SPIN_DIRECT_PATH_BUFFER_MANAGE, 0, 0); });
}

// A wait for slot events ends at an event or after this long at most (a
// backstop: every release of a slot latch that a loader may wait for counts
// an event).
constexpr auto BUF_DP_SLOT_WAIT = std::chrono::milliseconds(10);

// Counts a slot event and wakes the loader waiting for one. Called with
// mtxSlots held, so that the buffer is not touched after the caller lets
// the lock go (the loader's end takes the lock once before it frees).
void buf_dp_slot_event_locked(DPWriteBufferP_t b)
{
    b->lwSlotEvents.fetch_add(1);
    b->cvSlots.notify_all();
}

void buf_dp_slot_event(DPWriteBufferP_t b)
{
    std::lock_guard<std::mutex> g(b->mtxSlots);
    buf_dp_slot_event_locked(b);
}

// Takes the latch of a slot whose write may be in flight. The completion
// releases it under mtxSlots and signals, so the loader sleeps until then
// (the latch's own wait sleeps 10 ms at a time once its spin is spent).
void buf_dp_wait_slot(DPWriteBufferP_t b, BUFFrameP_t f)
{
    std::unique_lock<std::mutex> lk(b->mtxSlots);
    while (!OSTryAcquireMutexX(&f->spinMutex, __func__))
        b->cvSlots.wait_for(lk, BUF_DP_SLOT_WAIT);
}

// The loader moves off the slot it filled (to dwSlot, or all ones for
// none), waking the flush thread when it waits for that. bCurWait and
// dwCurPage are sequentially consistent: either the flush thread sees the
// new slot before it sleeps or the loader sees it waiting.
void buf_dp_set_cur_page(DPWriteHandleP_t h, Uint32_t dwSlot)
{
    h->dwCurPage.store(dwSlot);
    if (h->pOwner->bCurWait.load())
        buf_dp_slot_event(h->pOwner);
}

// Sleeps until a slot event after the one counted as lwSeen, or the
// backstop.
void buf_dp_wait_slot_event(DPWriteBufferP_t b, Count64_t lwSeen)
{
    std::unique_lock<std::mutex> lk(b->mtxSlots);
    b->cvSlots.wait_for(lk, BUF_DP_SLOT_WAIT, [b, lwSeen] { return b->lwSlotEvents.load() != lwSeen; });
}

void buf_dp_wake(DPWriteBufferP_t b)
{
    {
        std::lock_guard<std::mutex> g(b->mtxWake);
        b->bWake = true;
    }
    b->cvWake.notify_one();
}

// Sleeps up to dwMs or until woken (a wake-up given while it ran counts).
void buf_dp_sleep_us(DPWriteBufferP_t b, Count64_t lwUs)
{
    std::unique_lock<std::mutex> lk(b->mtxWake);
    b->cvWake.wait_for(lk, std::chrono::microseconds(lwUs), [b] { return b->bWake; });
    b->bWake = false;
}

void buf_dp_sleep(DPWriteBufferP_t b, Count_t dwMs)
{
    buf_dp_sleep_us(b, (Count64_t)dwMs * 1000);
}

// Keeps a handle's image area for the buffer's next handle when no other
// is kept, else frees it.
void buf_dp_keep_images(DPWriteBufferP_t b, Caddr_t s, Count32_t n)
{
    if (s == nullptr)
        return;
    if (b != nullptr) {
        OSAcquireMutexX(&b->spinMutex, __func__);
        const bool bKept = b->sSpareImages == nullptr;
        if (bKept) {
            b->sSpareImages = s;
            b->dwSpareImageNums = n;
        }
        OSReleaseMutexX(&b->spinMutex);
        if (bKept)
            return;
    }
    OSVirtualFree(s);
}

// Takes the kept image area when it has n pages (nullptr otherwise).
Caddr_t buf_dp_take_kept_images(DPWriteBufferP_t b, Count32_t n)
{
    OSAcquireMutexX(&b->spinMutex, __func__);
    Caddr_t s = b->dwSpareImageNums == n ? b->sSpareImages : nullptr;
    if (s != nullptr) {
        b->sSpareImages = nullptr;
        b->dwSpareImageNums = 0;
    }
    OSReleaseMutexX(&b->spinMutex);
    return s;
}

// Takes the kept image area out of the buffer for the caller to free
// (spinMutex held).
Caddr_t buf_dp_drop_kept_images_locked(DPWriteBufferP_t b)
{
    Caddr_t s = b->sSpareImages;
    b->sSpareImages = nullptr;
    b->dwSpareImageNums = 0;
    return s;
}

void buf_register_dp_buffer(DPWriteBufferP_t b)
{
    OSAcquireMutexX(&BUF_m_dpSpinLock, __func__);
    b->pdpBufferPre = nullptr;
    b->pdpBufferNext = BUF_m_pDPBuffers;
    if (BUF_m_pDPBuffers != nullptr)
        BUF_m_pDPBuffers->pdpBufferPre = b;
    BUF_m_pDPBuffers = b;
    b->bRegistered = TRUE;
    OSReleaseMutexX(&BUF_m_dpSpinLock);
}

void buf_unregister_dp_buffer(DPWriteBufferP_t b)
{
    OSAcquireMutexX(&BUF_m_dpSpinLock, __func__);
    if (b->bRegistered) {
        if (b->pdpBufferPre != nullptr)
            b->pdpBufferPre->pdpBufferNext = b->pdpBufferNext;
        else
            BUF_m_pDPBuffers = b->pdpBufferNext;
        if (b->pdpBufferNext != nullptr)
            b->pdpBufferNext->pdpBufferPre = b->pdpBufferPre;
        b->pdpBufferPre = b->pdpBufferNext = nullptr;
        b->bRegistered = FALSE;
    }
    OSReleaseMutexX(&BUF_m_dpSpinLock);
}

// Appends a page at the tail of the pending list under the log end of now,
// so the list stays in ascending lsnDPList.
void buf_dp_record_dirtypage(DPWriteBufferP_t b, BUFPageP_t d)
{
    // Only the loader appends: the log end it reads never goes down.
    d->lsnDPList = BUF_m_hooks.fnGetLastLsn();
    OSAcquireMutexX(&b->spinMutex, __func__);
    d->pbpDPNext = nullptr;
    d->pbpDPPrev = b->pbpLastDirtyPage;
    if (b->pbpLastDirtyPage != nullptr)
        b->pbpLastDirtyPage->pbpDPNext = d;
    else
        b->pbpFirstDirtyPage = d;
    b->pbpLastDirtyPage = d;
    OSReleaseMutexX(&b->spinMutex);
}

// Unlinks a page from the pending list (under the buffer's lock).
void buf_dp_unlink_dirtypage(DPWriteBufferP_t b, BUFPageP_t d)
{
    if (d->pbpDPPrev != nullptr)
        d->pbpDPPrev->pbpDPNext = d->pbpDPNext;
    else if (b->pbpFirstDirtyPage == d)
        b->pbpFirstDirtyPage = d->pbpDPNext;
    if (d->pbpDPNext != nullptr)
        d->pbpDPNext->pbpDPPrev = d->pbpDPPrev;
    else if (b->pbpLastDirtyPage == d)
        b->pbpLastDirtyPage = d->pbpDPPrev;
    d->pbpDPNext = d->pbpDPPrev = nullptr;
}

void buf_dp_remove_dirtypage(DPWriteBufferP_t b, BUFPageP_t d)
{
    OSAcquireMutexX(&b->spinMutex, __func__);
    buf_dp_unlink_dirtypage(b, d);
    OSReleaseMutexX(&b->spinMutex);
}

// Synchronises the files of the pages written so far and lifts their floor.
// Writes that complete meanwhile lower the floor anew and wait for the next
// sync; one sync runs at a time, so a caller returning TRUE knows every page
// written before its call is on disk.
Bool_t buf_dp_sync_written(DPWriteBufferP_t b)
{
    std::lock_guard<std::mutex> g(b->mtxSync);
    OSAcquireMutexX(&b->spinMutex, __func__);
    const bool bNone = b->aUnsyncedFiles.empty();
    b->aSyncingFiles.swap(b->aUnsyncedFiles);
    b->aUnsyncedFiles.clear();
    if (b->lsnUnsynced < b->lsnSyncing)
        b->lsnSyncing = b->lsnUnsynced;
    b->lsnUnsynced = BUF_DP_NO_LSN;
    const Bool_t bFailedBefore = b->bSyncFailed;
    OSReleaseMutexX(&b->spinMutex);
    if (bNone)
        return bFailedBefore ? FALSE : TRUE;
    bool bOk = true;
    for (Id16_t w : b->aSyncingFiles) {
        Handle_t fh = BUF_m_hooks.fnGetFileHandle(w);
        if (fh == nullptr || !OSFileSync(fh)) {
            // As for the writers' batches: pages written before a failed
            // sync may be lost, so the restart LSN stays from now on.
            BUF_m_bSyncFailed.store(1);
            buf_note_write_failure(BUFERR_FILE_SYNC_FAILED);
            bOk = false;
        }
    }
    b->aSyncingFiles.clear();
    b->lwLastSyncUs.store(os_monotonic_us());
    OSAcquireMutexX(&b->spinMutex, __func__);
    if (!bOk)
        b->bSyncFailed = TRUE; // what the failed sync covered may be lost: its floor stays
    if (!b->bSyncFailed)
        b->lsnSyncing = BUF_DP_NO_LSN;
    const Bool_t bRet = b->bSyncFailed ? FALSE : TRUE;
    OSReleaseMutexX(&b->spinMutex);
    return bRet;
}

bool buf_dp_has_unsynced(DPWriteBufferP_t b)
{
    OSAcquireMutexX(&b->spinMutex, __func__);
    const bool bSome = !b->aUnsyncedFiles.empty();
    OSReleaseMutexX(&b->spinMutex);
    return bSome;
}

void buf_dp_resume_flush(DPWriteHandleP_t h)
{
    DPWriteBufferP_t b = h->pOwner;
    OSAcquireMutexX(&b->spinMutex, __func__);
    if (b->pFlush != h) {
        if (b->pFlush != nullptr)
            b->bSwitch.store(1);
        b->pFlush = h;
    }
    OSReleaseMutexX(&b->spinMutex);
    buf_dp_wake(b);
}

Count32_t buf_dp_pages_to_flush(DPWriteHandleP_t h)
{
    OSAcquireMutexX(&h->spinMutex, __func__);
    Count32_t n = h->dwPagesToFlush;
    OSReleaseMutexX(&h->spinMutex);
    return n;
}

// The loading transaction's redo moved into the log; *plsnEnd is the log end
// it must be durable up to before the pages taken so far are written (0: no
// log). FALSE when the log refused the move: those pages' redo is not in
// the log and they must not be written.
Bool_t buf_dp_move_redo(DPWriteHandleP_t h, Lsn_t *plsnEnd)
{
    Lsn_t lsnFirst = 0, lsnLast = 0;
    *plsnEnd = 0;
    if (BUF_m_hooks.fnSyncRedoLog != nullptr &&
        !BUF_m_hooks.fnSyncRedoLog(h->aXid, BUF_NONE32, &lsnFirst, &lsnLast))
        return FALSE;
    Lsn_t lsnEnd = BUF_m_hooks.fnGetLastLsn();
    *plsnEnd = lsnLast > lsnEnd ? lsnLast : lsnEnd;
    return TRUE;
}

Bool_t buf_dp_flush_log(Lsn_t lsnEnd)
{
    return lsnEnd == 0 || BUF_m_hooks.fnFlushLog(lsnEnd) ? TRUE : FALSE;
}

// The loading transaction's redo moved into the log and made durable up to
// the log end: the write-ahead rule for every page the handle writes.
Bool_t buf_dp_sync_redo(DPWriteHandleP_t h)
{
    Lsn_t lsnEnd = 0;
    return buf_dp_move_redo(h, &lsnEnd) && buf_dp_flush_log(lsnEnd) ? TRUE : FALSE;
}

// The pool's copy of a page that the direct path has written is out of
// date: it is made clean without a write (so it is never written back over
// the loaded page) and dropped.
void buf_dp_discard_pool_copy(Id16_t wFileId, Id32_t dwPageId)
{
    BUFFrameP_t f = buf_dp_get_page_by_id(wFileId, dwPageId);
    if (f == nullptr)
        return;
    BUFPageP_t d = f->pbpPage.load();
    d->dwLastaXid.dwQuadPart = INVALID_ACXID;
    d->byNoLog = 0;
    d->lsnFirstDirtyLSN = 0;
    d->lsnLastDirtyLSN = 0;
    if (!BUFDropPage(f->ppPage))
        BUFUnlatch(f->ppPage);
}

// Gives slots back to the loader: their latches are released under
// mtxSlots and a slot event wakes a loader waiting for one.
void buf_dp_release_slots(DPWriteBufferP_t b, BUFFrameP_t *apFrames, Count_t n)
{
    std::lock_guard<std::mutex> g(b->mtxSlots);
    for (Count_t i = 0; i < n; i++)
        OSReleaseMutexX(&apFrames[i]->spinMutex);
    buf_dp_slot_event_locked(b);
}

// The completion of a group write: the written pages leave the pending list
// for the buffer's unsynced floor (in one step under the buffer's lock, so
// the restart LSN never sees them in neither) and the image pages go back;
// the data file is synchronised by the flush thread's next sync. A failed
// write fails the handle: its pages leave the pending list (recovery redoes
// them) and its end reports the failure.
Bool_t buf_dp_flush_callback(Handle_t hRequest, Bool_t, Bool_t bSuccess)
{
    BufDpIORequestP_t r = (BufDpIORequestP_t)hRequest;
    DPWriteBufferP_t b = r->pWriteBuffer;
    DPWriteHandleP_t h = r->pHandle;
    for (Count_t i = 0; i < r->dwPageNum; i++) {
        BUFPageP_t d = r->apDescs[i];
        Id32_t dwPage = d->dwPageId.load();
        if (bSuccess) {
            const PageP_t pImage = (PageP_t)(r->sImages + (Size_t)i * PAGE_SIZE_DATA);
            buf_dp_add_to_dirty_cache(r->pDirtyCache, r->wFileId, dwPage, pImage->lwPageSequence,
                                      d->lsnLastDirtyLSN, FALSE);
            BUF_g_lwPageWrites.fetch_add(1);
        }
        buf_dp_discard_pool_copy(r->wFileId, dwPage);
    }
    if (!bSuccess)
        h->bWriteFail.store(1);
    OSAcquireMutexX(&b->spinMutex, __func__);
    if (bSuccess) {
        bool bKnown = false;
        for (Id16_t w : b->aUnsyncedFiles)
            bKnown = bKnown || w == r->wFileId;
        if (!bKnown)
            b->aUnsyncedFiles.push_back(r->wFileId); // room reserved at the buffer's start
    }
    for (Count_t i = 0; i < r->dwPageNum; i++) {
        BUFPageP_t d = r->apDescs[i];
        if (bSuccess && d->lsnDPList < b->lsnUnsynced)
            b->lsnUnsynced = d->lsnDPList;
        buf_dp_unlink_dirtypage(b, d);
    }
    OSReleaseMutexX(&b->spinMutex);
    // The images go back last: once the loader's end sees none in use it
    // may free the handle (the request is not the handle's).
    {
        std::lock_guard<std::mutex> g(b->mtxSlots);
        for (Count_t i = 0; i < r->dwPageNum; i++)
            h->abyImageBusy[r->dwFirstImage + i] = 0;
        h->dwImagesBusy -= r->dwPageNum;
        buf_dp_slot_event_locked(b);
    }
    OSFreeHeap(r);
    return TRUE;
}

// The first of n consecutive free image pages, looked for from where the
// last run ended (runs are given back about in the order they were taken).
// Called with mtxSlots held; all ones when there is no such run.
Uint32_t buf_dp_find_images(DPWriteHandleP_t h, Count_t n)
{
    const Count32_t N = h->dwImageNums;
    Uint32_t s = h->dwImageNext < N ? h->dwImageNext : 0;
    for (Count32_t dwLooked = 0; dwLooked < 2 * N;) {
        if (s + n > N) {
            dwLooked += N - s;
            s = 0;
            continue;
        }
        Count_t k = 0;
        while (k < n && !h->abyImageBusy[s + k])
            k++;
        if (k == n)
            return s;
        dwLooked += (Count32_t)k + 1;
        s += (Uint32_t)k + 1;
        if (s >= N)
            s = 0;
    }
    return BUF_NONE32;
}

// Starts a group's write once the redo is durable; a write that cannot
// start completes at once as failed.
Bool_t buf_dp_write_group(BufDpIORequestP_t r)
{
    Handle_t fh = BUF_m_hooks.fnGetFileHandle(r->wFileId);
    if (fh == nullptr)
        ELOGSetLastError_(BUFERR_FILE_NOT_OPEN, (Uint32_t)r->wFileId);
    if (fh == nullptr ||
        OSWriteFileAsync(fh, r->sImages, r->dwStartPage, r->dwPageNum, buf_dp_flush_callback, r) == nullptr) {
        buf_note_write_failure(ELOGGetLastError());
        buf_dp_flush_callback(r, FALSE, FALSE);
        return FALSE;
    }
    return TRUE;
}

// Marks the n image pages from s in use (mtxSlots held).
void buf_dp_mark_images(DPWriteHandleP_t h, Uint32_t s, Count_t n)
{
    for (Count_t i = 0; i < n; i++)
        h->abyImageBusy[s + i] = 1;
    h->dwImagesBusy += (Count32_t)n;
    h->dwImageNext = s + (Uint32_t)n;
}

// Takes n consecutive image pages (n at most a quarter of the handle's
// slots): at once or not at all (all ones) unless bWait; with bWait it
// sleeps until completions give a run back, so the caller must have started
// the writes of every image it holds (each busy image then comes back).
Uint32_t buf_dp_take_images(DPWriteBufferP_t b, DPWriteHandleP_t h, Count_t n, bool bWait)
{
    std::unique_lock<std::mutex> lk(b->mtxSlots);
    Uint32_t s;
    while ((s = buf_dp_find_images(h, n)) == BUF_NONE32 && bWait)
        b->cvSlots.wait_for(lk, BUF_DP_SLOT_WAIT);
    if (s != BUF_NONE32)
        buf_dp_mark_images(h, s, n);
    return s;
}

// Starts the writes of imaged groups whose redo is durable (bSynced), or
// fails them as failed writes when it could not be made durable. FALSE on
// any failure.
Bool_t buf_dp_start_writes(std::vector<BufDpIORequestP_t> *pRequests, Bool_t bSynced)
{
    Bool_t bOk = bSynced;
    for (BufDpIORequestP_t r : *pRequests) {
        if (!bSynced)
            buf_dp_flush_callback(r, FALSE, FALSE);
        else if (!buf_dp_write_group(r))
            bOk = FALSE;
    }
    pRequests->clear();
    return bOk;
}

enum class DpImaged { Done, NoImages, Failed };

// Copies a group of taken slots (consecutive pages of one file) into a run
// of image pages, puts each image page's descriptor in its slot's place on
// the pending list (same list LSN, so the restart LSN is held back as
// before) and gives the slots back to the loader, which fills them again
// while the group waits for the redo to be durable and for its write; the
// group's write request joins *pRequests. NoImages: no run of image pages
// is free now and bWait is false (nothing done). Failed: no request could
// be had; the group's pages leave the pending list, its slots go back and
// the handle fails.
DpImaged buf_dp_image_group(DPWriteBufferP_t b, DPWriteHandleP_t h, BUFFrameP_t *apFrames, Count_t n,
                            bool bWait, std::vector<BufDpIORequestP_t> *pRequests)
{
    const Uint32_t dwImage = buf_dp_take_images(b, h, n, bWait);
    if (dwImage == BUF_NONE32)
        return DpImaged::NoImages;
    Size_t dwSize = sizeof(BufDpIORequest) + n * (sizeof(Caddr_t) + sizeof(BUFPageP_t));
    BufDpIORequestP_t r = (BufDpIORequestP_t)OSAllocHeap(OS_g_hGlobalHeap, dwSize);
    if (r == nullptr) {
        ELOGSetLastError_(OSERR_MEMORY_ALLOC, "buf_dp_image_group", ENOMEM);
        buf_note_write_failure(ELOGGetLastError());
        h->bWriteFail.store(1);
        for (Count_t i = 0; i < n; i++)
            buf_dp_remove_dirtypage(b, apFrames[i]->pbpAlloc);
        {
            std::lock_guard<std::mutex> g(b->mtxSlots);
            for (Count_t i = 0; i < n; i++)
                h->abyImageBusy[dwImage + i] = 0;
            h->dwImagesBusy -= (Count32_t)n;
        }
        buf_dp_release_slots(b, apFrames, n);
        return DpImaged::Failed;
    }
    r->wFileId = apFrames[0]->pbpAlloc->wFileId.load();
    r->dwStartPage = apFrames[0]->pbpAlloc->dwPageId.load();
    r->dwPageNum = (Count32_t)n;
    r->lwStartTime = 0;
    r->psBuffer = (Caddr_t *)(r + 1);
    r->apDescs = (BUFPageP_t *)(r->psBuffer + n);
    r->pDirtyCache = h->pDirtyCache;
    r->pWriteBuffer = b;
    r->pHandle = h;
    r->dwFirstImage = dwImage;
    r->sImages = h->sImages + (Size_t)dwImage * PAGE_SIZE_DATA;
    for (Count_t i = 0; i < n; i++) {
        BUFPageP_t s = apFrames[i]->pbpAlloc;
        BUFPageP_t d = &h->pImageDesc[dwImage + i];
        r->psBuffer[i] = r->sImages + (Size_t)i * PAGE_SIZE_DATA;
        buf_page_disk_image(r->psBuffer[i], apFrames[i]->ppPage);
        buf_reset_desc(d);
        d->wFileId.store(s->wFileId.load());
        d->dwPageId.store(s->dwPageId.load());
        d->lsnLastDirtyLSN = s->lsnLastDirtyLSN;
        r->apDescs[i] = d;
    }
    OSAcquireMutexX(&b->spinMutex, __func__);
    for (Count_t i = 0; i < n; i++) {
        BUFPageP_t s = apFrames[i]->pbpAlloc, d = r->apDescs[i];
        d->lsnDPList = s->lsnDPList;
        d->pbpDPPrev = s->pbpDPPrev;
        d->pbpDPNext = s->pbpDPNext;
        if (d->pbpDPPrev != nullptr)
            d->pbpDPPrev->pbpDPNext = d;
        else
            b->pbpFirstDirtyPage = d;
        if (d->pbpDPNext != nullptr)
            d->pbpDPNext->pbpDPPrev = d;
        else
            b->pbpLastDirtyPage = d;
        s->pbpDPNext = s->pbpDPPrev = nullptr;
    }
    OSReleaseMutexX(&b->spinMutex);
    buf_dp_release_slots(b, apFrames, n);
    pRequests->push_back(r);
    return DpImaged::Done;
}

bool buf_dp_joins(const std::vector<BUFFrameP_t> &g, BUFFrameP_t f, Count_t dwMax)
{
    if (g.empty())
        return true;
    BUFPageP_t last = g.back()->pbpAlloc, d = f->pbpAlloc;
    return g.size() < dwMax && d->wFileId.load() == last->wFileId.load() &&
           d->dwPageId.load() == last->dwPageId.load() + 1;
}

// Takes the pending slots (visited from dwFlushIndex) into groups of
// consecutive pages of one file, each of at most dwGroupMax pages.
void buf_dp_take_slots(DPWriteBufferP_t b, DPWriteHandleP_t h, Count_t dwGroupMax,
                       std::vector<std::vector<BUFFrameP_t>> *pGroups)
{
    const Count_t n = h->dwPageNums;
    pGroups->assign(1, {});
    pGroups->back().reserve(dwGroupMax);
    for (Count_t k = 0; k < n; k++) {
        if (buf_dp_pages_to_flush(h) == 0 || b->bSwitch.load())
            break;
        Uint32_t i = h->dwFlushIndex;
        h->dwFlushIndex = (i + 1) % n;
        BUFFrameP_t f = &h->pBufDPFrame[i];
        if (f->wRefCount.load() == 0)
            continue;
        std::vector<BUFFrameP_t> &group = pGroups->back();
        if (h->dwCurPage.load() == i) {
            // The loader still fills it: taken only when it continues the
            // group or is all there is, once the loader has left it.
            if (!(buf_dp_joins(group, f, dwGroupMax) && !group.empty()) && buf_dp_pages_to_flush(h) != 1)
                continue;
            {
                b->bCurWait.store(1);
                std::unique_lock<std::mutex> lk(b->mtxSlots);
                while (h->dwCurPage.load() == i && !b->bSwitch.load())
                    b->cvSlots.wait_for(lk, std::chrono::milliseconds(1));
                b->bCurWait.store(0);
            }
            if (b->bSwitch.load())
                continue;
        }
        OSAcquireMutexX(&h->spinMutex, __func__);
        if (f->wRefCount.load() == 0) {
            OSReleaseMutexX(&h->spinMutex); // given back by the loader meanwhile
            continue;
        }
        f->wRefCount.store(0);
        h->dwPagesToFlush--;
        OSReleaseMutexX(&h->spinMutex);
        if (!buf_dp_joins(group, f, dwGroupMax)) {
            pGroups->emplace_back();
            pGroups->back().reserve(dwGroupMax);
        }
        pGroups->back().push_back(f);
    }
}

// Imaged groups waiting for the log: their writes start once the log is
// durable up to lsnEnd.
struct DpBatch {
    std::vector<BufDpIORequestP_t> requests;
    Lsn_t lsnEnd;
};

// Waits for the log to be durable up to the last batch's end (which covers
// every batch before it) and starts every batch's writes, or fails them all
// when it cannot be made durable (*pbSynced FALSE). FALSE on any failure.
Bool_t buf_dp_drain(std::deque<DpBatch> *pQueue, Bool_t *pbSynced = nullptr)
{
    if (pQueue->empty())
        return TRUE;
    const Bool_t bSynced = buf_dp_flush_log(pQueue->back().lsnEnd);
    if (pbSynced != nullptr)
        *pbSynced = bSynced;
    Bool_t bOk = bSynced;
    for (DpBatch &t : *pQueue) {
        if (!buf_dp_start_writes(&t.requests, bSynced))
            bOk = FALSE;
    }
    pQueue->clear();
    return bOk;
}

// A batch's wait for the log is polled at this interval while the loader
// fills slots, and given to the log's own wait after this long.
constexpr Count64_t BUF_DP_LOG_POLL_US = 200;
constexpr Count64_t BUF_DP_LOG_POLL_MAX_US = 20000;

// Flushes the pending slots of a handle. The slots taken at a time are
// imaged and given back to the loader, the transaction's redo is moved into
// the log, and the batch waits for the log's durability up to that point
// while the flush thread goes on taking the slots the loader fills meanwhile
// (at least a group's worth at a time): each batch's move wakes the log's
// flush, so the log writes batch after batch while their pages wait in the
// image area, and each batch's groups are written as soon as the log is
// durable past it. One wait per batch, not per group: each flush of the log
// waits for a synchronous write. Returns once every batch taken has its
// writes started (or failed).
Bool_t buf_dp_flush_buffer(DPWriteBufferP_t b, DPWriteHandleP_t h)
{
    if (buf_dp_pages_to_flush(h) == 0)
        return buf_dp_has_unsynced(b) ? buf_dp_sync_written(b) : TRUE;
    const Count_t n = h->dwPageNums;
    const Count_t dwGroupMax = n / 4 != 0 ? n / 4 : 1;
    if (b->bSwitch.load()) {
        (void)buf_dp_sync_redo(h);
        return TRUE;
    }
    // A log that cannot be asked without waiting has every batch wait for
    // it before the next one is taken.
    const BUFLogFlushedFN_t fnFlushed = BUF_m_hooks.fnLogFlushed;
    const bool bPoll = fnFlushed != nullptr;
    Bool_t bOk = TRUE;
    std::deque<DpBatch> queue;
    std::vector<std::vector<BUFFrameP_t>> groups;
    // Set when the log stayed behind for the poll's time: the slots filled
    // meanwhile are taken whatever their number.
    bool bTakeAny = false;
    for (;;) {
        // Slots are taken whatever their number while no batch waits for
        // the log, else a group's worth at a time.
        const Count32_t dwPending = buf_dp_pages_to_flush(h);
        if (!b->bSwitch.load() && dwPending != 0 && (queue.empty() || dwPending >= dwGroupMax || bTakeAny)) {
            bTakeAny = false;
            buf_dp_take_slots(b, h, dwGroupMax, &groups);
            // The taken pages move into the image area and their slots go
            // back to the loader before the batch waits for the log, as far
            // as image pages are free now. Those held by queued batches come
            // back only once their writes have started and ended, so the
            // rest are imaged after the whole queue has been written.
            DpBatch t;
            std::vector<std::vector<BUFFrameP_t> *> later;
            for (std::vector<BUFFrameP_t> &g : groups) {
                if (g.empty())
                    continue;
                const DpImaged e = later.empty()
                                       ? buf_dp_image_group(b, h, g.data(), g.size(), false, &t.requests)
                                       : DpImaged::NoImages;
                if (e == DpImaged::NoImages)
                    later.push_back(&g);
                else if (e == DpImaged::Failed)
                    bOk = FALSE;
            }
            // A loader that found every slot pending may look again.
            buf_dp_slot_event(b);
            // The write-ahead rule for every page taken above. A move the
            // log refused fails the batch (and with it the load) unwritten.
            const Bool_t bMoved = buf_dp_move_redo(h, &t.lsnEnd);
            if (bMoved) {
                queue.push_back(std::move(t));
                if (bPoll)
                    (void)fnFlushed(queue.back().lsnEnd); // wakes the log's flush
            } else {
                (void)buf_dp_start_writes(&t.requests, FALSE);
                bOk = FALSE;
            }
            if (!later.empty() || !bPoll) {
                // The last batch's end covers these groups too.
                Bool_t bSynced = FALSE;
                if (!buf_dp_drain(&queue, &bSynced))
                    bOk = FALSE;
                if (!bMoved)
                    bSynced = FALSE;
                for (std::vector<BUFFrameP_t> *g : later) {
                    // Every image in use now belongs to a started write.
                    std::vector<BufDpIORequestP_t> requests;
                    if (buf_dp_image_group(b, h, g->data(), g->size(), true, &requests) == DpImaged::Failed)
                        bOk = FALSE;
                    if (!buf_dp_start_writes(&requests, bSynced))
                        bOk = FALSE;
                }
            }
        }
        // Batches whose redo is durable are written, in order.
        while (!queue.empty() && bPoll && fnFlushed(queue.front().lsnEnd)) {
            if (!buf_dp_start_writes(&queue.front().requests, TRUE))
                bOk = FALSE;
            queue.pop_front();
        }
        if (queue.empty()) {
            if (buf_dp_pages_to_flush(h) == 0 || b->bSwitch.load())
                break;
            continue;
        }
        // The first batch waits for the log: until it is durable or the
        // loader has filled a group's worth of slots. A log that stays
        // behind is waited for only once the loader has nothing more for
        // the flush thread: while it still fills slots, they are taken as
        // another batch, so image pages, not the loader's slots, cover the
        // log's latency (a loader stopped behind a flush thread that waits
        // for the log waits for it too). With nothing left to take, the
        // queue is left to the log's own wait, which reports a failure.
        const Count64_t lwStart = os_monotonic_us();
        for (;;) {
            if (fnFlushed(queue.front().lsnEnd))
                break;
            if (!b->bSwitch.load() && buf_dp_pages_to_flush(h) >= dwGroupMax)
                break;
            if (os_monotonic_us() - lwStart >= BUF_DP_LOG_POLL_MAX_US) {
                if (!b->bSwitch.load() && buf_dp_pages_to_flush(h) != 0) {
                    bTakeAny = true;
                } else if (!buf_dp_drain(&queue)) {
                    bOk = FALSE;
                }
                break;
            }
            buf_dp_sleep_us(b, BUF_DP_LOG_POLL_US);
        }
    }
    // The writes of earlier passes (and those of this one already done) are
    // synchronised while this pass's are in flight, when the last sync is
    // old enough (the idle flush thread and the end of the load sync too).
    if (os_monotonic_us() - b->lwLastSyncUs.load() >= BUF_DP_SYNC_INTERVAL_US && !buf_dp_sync_written(b))
        bOk = FALSE;
    return bOk;
}

void *buf_dp_flush_thread(void *pArg)
{
    DPWriteBufferP_t b = (DPWriteBufferP_t)pArg;
    for (;;) {
        if (b->bFlushEnd.load()) {
            buf_dp_sleep(b, BUF_DP_END_WAIT_MS);
            OSAcquireMutexX(&b->spinMutex, __func__);
            if (b->bFlushEnd.load()) {
                // No handle is open: the kept images go with the thread.
                Caddr_t sKept = buf_dp_drop_kept_images_locked(b);
                b->wThreadId.store(0);
                OSReleaseMutexX(&b->spinMutex);
                OSVirtualFree(sKept);
                return nullptr; // the buffer is not touched again
            }
            OSReleaseMutexX(&b->spinMutex);
        }
        buf_dp_sleep(b, BUF_DP_IDLE_WAIT_MS);
        OSAcquireMutexX(&b->spinMutex, __func__);
        DPWriteHandleP_t h = b->pFlush;
        if (h == nullptr) {
            b->bFlush.store(0);
            OSReleaseMutexX(&b->spinMutex);
            // Idle: pages written since the last pass reach the disk, so the
            // restart LSN is not held back by a load that paused.
            if (buf_dp_has_unsynced(b))
                (void)buf_dp_sync_written(b);
            continue;
        }
        b->bFlush.store(1);
        b->bSwitch.store(0);
        b->pFlushing = h;
        OSReleaseMutexX(&b->spinMutex);
        (void)buf_dp_flush_buffer(b, h);
        // Whether h has more to write is read while pFlushing still names
        // it: the loader's end waits for that to clear before it frees h.
        const bool bMore = buf_dp_pages_to_flush(h) != 0;
        OSAcquireMutexX(&b->spinMutex, __func__);
        b->pFlushing = nullptr;
        b->bFlush.store(0);
        const bool bOther = b->pFlush != h;
        OSReleaseMutexX(&b->spinMutex);
        if (bMore || bOther)
            buf_dp_wake(b); // more to do: no sleep
    }
}

Bool_t buf_dp_handle_is_mine(DPWriteHandleP_t h)
{
    DPWriteBufferP_t b = BUF_mt_pDPBuffer;
    if (b == nullptr || h == nullptr)
        return FALSE;
    for (DPWriteHandleP_t p = b->bHanleList; p != nullptr; p = p->next) {
        if (p == h)
            return TRUE;
    }
    return FALSE;
}

void buf_dp_free_handle(DPWriteHandleP_t h)
{
    if (h->pBufDPFrame != nullptr) {
        for (Count32_t i = 0; i < h->dwPageNums; i++)
            OSDestroyMutex(&h->pBufDPFrame[i].spinMutex);
    }
    delete[] h->pBufDPFrame;
    delete[] h->pBufDPPage;
    delete[] h->pImageDesc;
    delete[] h->abyImageBusy;
    if (h->pDirtyCache != nullptr)
        OSDestroyMutex(&h->pDirtyCache->spinMetux);
    delete h->pDirtyCache;
    if (h->sBuffer != nullptr)
        OSFreeChunk(h->sBuffer, h->dwPageNums, FALSE, h->hChunkHandle);
    buf_dp_keep_images(h->pOwner, h->sImages, h->dwImageNums);
    OSDestroyMutex(&h->spinMutex);
    delete h;
}

// The handle of the calling thread whose slots hold frame f.
DPWriteHandleP_t buf_dp_handle_of(BUFFrameP_t f)
{
    DPWriteBufferP_t b = BUF_mt_pDPBuffer;
    for (DPWriteHandleP_t h = b != nullptr ? b->bHanleList : nullptr; h != nullptr; h = h->next) {
        if (f >= h->pBufDPFrame && f < h->pBufDPFrame + h->dwPageNums)
            return h;
    }
    return nullptr;
}

} // namespace

void buf_dp_open(void)
{
    buf_dp_lock_init();
    OSAcquireMutexX(&BUF_m_dpSpinLock, __func__);
    BUF_m_pDPBuffers = nullptr;
    OSReleaseMutexX(&BUF_m_dpSpinLock);
}

DPWriteBufferP_t buf_dp_my_buffer(void)
{
    return BUF_mt_pDPBuffer;
}

BUFFrameP_t buf_dp_get_page_by_id(Id16_t wFileId, Id32_t dwPageId)
{
    for (;;) {
        BUFFrameP_t f = buf_lookup_current(wFileId, dwPageId);
        if (f == nullptr)
            return nullptr;
        Id_t id = buf_frame_index(f);
        OSRscAcquire(id, OS_RSC_X, TRUE, buf_latch_wait_callback, nullptr);
        if (!buf_desc_is(f->pbpPage.load(), wFileId, dwPageId) || !f->bCurrentVersion.load()) {
            OSRscRelease(id);
            continue;
        }
        if (f->byReadError.load()) {
            f->byReadError.store(0);
            f->ppPage->pBufFrame = f;
            memset((Uint8_t *)f->ppPage, 0, 32);
            memset((Uint8_t *)f->ppPage + 40, 0, 8);
        }
        return f;
    }
}

Bool_t buf_dp_add_to_dirty_cache(DPDirtyCacheP_t c, Id16_t wFileId, Id32_t dwPageId, Uint64_t lwSeq,
                                 Lsn_t lsn, Bool_t bFlush)
{
    std::vector<BWRLog_t> batch;
    std::vector<Id16_t> files;
    OSAcquireMutexX(&c->spinMetux, __func__);
    if (wFileId < 0xFFFF && lsn != 0 && c->dwCachePages < BUF_DP_CACHE_ENTRIES) {
        BWRLog_t &e = c->pBWRs[c->dwCachePages++];
        e.lsnFlush = lsn;
        e.pipPage = ((Uint64_t)wFileId << 32) | dwPageId;
        e.lwPageSeq = lwSeq;
        c->bFileId[wFileId % BUF_DP_CACHE_ENTRIES] = TRUE;
    }
    if (c->dwCachePages == BUF_DP_CACHE_ENTRIES || (bFlush && c->dwCachePages != 0)) {
        // Taken out under the lock; the files are synchronised and the
        // entries handed to the log outside it.
        batch.assign(c->pBWRs, c->pBWRs + c->dwCachePages);
        for (const BWRLog_t &e : batch) {
            Id16_t w = (Id16_t)(e.pipPage >> 32);
            if (c->bFileId[w % BUF_DP_CACHE_ENTRIES]) {
                c->bFileId[w % BUF_DP_CACHE_ENTRIES] = FALSE;
                files.push_back(w);
            }
        }
        c->dwCachePages = 0;
    }
    OSReleaseMutexX(&c->spinMetux);
    if (batch.empty())
        return TRUE;
    // The entries go to the log only once their files are synchronised; a
    // failed sync drops the batch (recovery redoes those pages).
    for (Id16_t w : files) {
        Handle_t fh = BUF_m_hooks.fnGetFileHandle(w);
        if (fh == nullptr || !OSFileSync(fh))
            return FALSE;
    }
    BUF_m_hooks.fnWriteBWRLog(batch.data(), (Count_t)batch.size());
    return TRUE;
}

Handle_t BUFDPWriteBegin(AcXid_t aXid)
{
    buf_dp_lock_init();
    DPWriteBufferP_t b = BUF_mt_pDPBuffer;
    if (b == nullptr) {
        b = new (std::nothrow) DPWriteBuffer_t();
        if (b == nullptr) {
            ELOGSetLastError_(OSERR_MEMORY_ALLOC, "BUFDPWriteBegin", ENOMEM);
            return nullptr;
        }
        b->wThreadId.store(0);
        b->bSwitch.store(0);
        b->bFlush.store(0);
        b->bFlushEnd.store(0);
        b->bWake = false;
        b->lwSlotEvents.store(0);
        b->bCurWait.store(0);
        b->sSpareImages = nullptr;
        b->dwSpareImageNums = 0;
        b->lsnUnsynced = b->lsnSyncing = BUF_DP_NO_LSN;
        b->bSyncFailed = FALSE;
        b->lwLastSyncUs.store(os_monotonic_us());
        try {
            // Room for the files of one load, so a completion does not
            // allocate; a load over more files grows them.
            b->aUnsyncedFiles.reserve(8);
            b->aSyncingFiles.reserve(8);
        } catch (const std::bad_alloc &) {
            delete b;
            ELOGSetLastError_(OSERR_MEMORY_ALLOC, "BUFDPWriteBegin", ENOMEM);
            return nullptr;
        }
        OSInitializeMutex(&b->spinMutex, SPIN_DIRECT_PATH_BUFFER, 0, 0);
        BUF_mt_pDPBuffer = b;
    }
    OSAcquireMutexX(&b->spinMutex, __func__);
    b->bFlushEnd.store(0);
    bool bStart = b->wThreadId.load() == 0;
    if (bStart)
        b->wThreadId.store(BUF_DP_STARTING);
    OSReleaseMutexX(&b->spinMutex);
    if (bStart) {
        // Nobody joins it (its end is seen through wThreadId): detached, it
        // gives its thread descriptor back when it ends.
        Thread_t t = OSCreateThread(buf_dp_flush_thread, b, OS_THREAD_DETACHED, "buf_dp_flush_thread");
        if (t == 0) {
            b->wThreadId.store(0);
            return nullptr;
        }
        Thread_t s = BUF_DP_STARTING;
        b->wThreadId.compare_exchange_strong(s, t);
    }

    const Count32_t n = DB_CFG_BUF_DP_PAGES != 0 ? (Count32_t)DB_CFG_BUF_DP_PAGES : 1;
    DPWriteHandleP_t h = new (std::nothrow) DPWriteHandle_t();
    if (h != nullptr) {
        h->dwPageNums = n;
        h->dwImageNums = buf_dp_image_pages(n);
        OSInitializeMutex(&h->spinMutex, SPIN_DIRECT_PATH_FLUSH, 0, 0);
        h->pBufDPFrame = new (std::nothrow) BUFFrame_t[n];
        h->pBufDPPage = new (std::nothrow) BUFPage_t[n];
        h->pImageDesc = new (std::nothrow) BUFPage_t[h->dwImageNums];
        h->abyImageBusy = new (std::nothrow) Uint8_t[h->dwImageNums]();
        h->pDirtyCache = new (std::nothrow) DPDirtyCache_t();
        h->sBuffer = OSAllocChunk(n, FALSE, &h->hChunkHandle);
        h->sImages = buf_dp_take_kept_images(b, h->dwImageNums);
        if (h->sImages == nullptr)
            h->sImages = OSVirtualAlloc((Size_t)h->dwImageNums * PAGE_SIZE_DATA);
    }
    if (h == nullptr || h->pBufDPFrame == nullptr || h->pBufDPPage == nullptr || h->pImageDesc == nullptr ||
        h->abyImageBusy == nullptr || h->pDirtyCache == nullptr || h->sBuffer == nullptr ||
        h->sImages == nullptr) {
        if (h != nullptr) {
            if (h->pDirtyCache != nullptr)
                OSInitializeMutex(&h->pDirtyCache->spinMetux, SPIN_DIRECT_PATH_DIRTY_CACHE, 0, 0);
            for (Count32_t i = 0; h->pBufDPFrame != nullptr && i < n; i++)
                OSInitializeMutex(&h->pBufDPFrame[i].spinMutex, SPIN_DIRECT_PATH_PAGE_WRITE, i, 0);
            buf_dp_free_handle(h);
        }
        ELOGSetLastError_(OSERR_MEMORY_ALLOC, "BUFDPWriteBegin", ENOMEM);
        BUFDPDestory();
        return nullptr;
    }
    memset(h->sBuffer, 0, (Size_t)n * PAGE_SIZE_DATA);
    OSInitializeMutex(&h->pDirtyCache->spinMetux, SPIN_DIRECT_PATH_DIRTY_CACHE, 0, 0);
    h->dwCurPage.store(BUF_NONE32);
    h->aXid = aXid;
    h->pOwner = b;
    h->dwImagesBusy = 0;
    h->dwImageNext = 0;
    h->bWriteFail.store(0);
    for (Count32_t i = 0; i < h->dwImageNums; i++)
        buf_reset_desc(&h->pImageDesc[i]);
    for (Count32_t i = 0; i < n; i++) {
        BUFFrameP_t f = &h->pBufDPFrame[i];
        BUFPageP_t d = &h->pBufDPPage[i];
        buf_reset_desc(d);
        buf_reset_frame(f);
        f->ppPage = (PageP_t)(h->sBuffer + (Size_t)i * PAGE_SIZE_DATA);
        f->ppPage->pBufFrame = f;
        f->pbpPage.store(d);
        f->pbpAlloc = d;
        f->byDpBuffer.store(1);
        OSInitializeMutex(&f->spinMutex, SPIN_DIRECT_PATH_PAGE_WRITE, i, 0);
    }
    OSAcquireMutexX(&b->spinMutex, __func__);
    h->pre = nullptr;
    h->next = b->bHanleList;
    if (b->bHanleList != nullptr)
        b->bHanleList->pre = h;
    b->bHanleList = h;
    bool bRegister = ++b->dwCount == 1;
    if (bRegister && !b->bRegistered) {
        // A fresh registration: a failed sync of an earlier load (whose
        // handles ended with it) no longer holds anything back.
        b->lsnUnsynced = b->lsnSyncing = BUF_DP_NO_LSN;
        b->bSyncFailed = FALSE;
    }
    OSReleaseMutexX(&b->spinMutex);
    if (bRegister && !b->bRegistered)
        buf_register_dp_buffer(b);
    return h;
}

PageP_t BUFDPWriteAlloc(Handle_t hHandle, Id16_t wFileId, Id32_t dwPageId)
{
    DPWriteHandleP_t h = (DPWriteHandleP_t)hHandle;
    if (!buf_dp_handle_is_mine(h)) {
        ELOGSetLastError_(BUFERR_DP_BAD_HANDLE);
        return nullptr;
    }
    DPWriteBufferP_t b = h->pOwner;
    const Count32_t n = h->dwPageNums;
    if (h->bWriteFail.load()) {
        // A page of the load could not be written: the load cannot end well.
        ELOGSetLastError_(BUFERR_DP_WRITE_FAILED, (Uint32_t)wFileId, (Uint32_t)dwPageId);
        return nullptr;
    }
    if (buf_dp_pages_to_flush(h) >= n / 2)
        buf_dp_resume_flush(h);

    // A buffered copy that is dirty is written first, so nothing logged for
    // the page is lost; the copy itself is dropped once the slot is written.
    BUFFrameP_t pf = buf_dp_get_page_by_id(wFileId, dwPageId);
    if (pf != nullptr) {
        if (buf_desc_dirty(pf->pbpPage.load()) && !BUFFlushPage(pf->ppPage)) {
            BUFUnlatch(pf->ppPage);
            return nullptr;
        }
        BUFUnlatch(pf->ppPage);
    }

    Uint32_t dwSlot = BUF_NONE32;
    for (;;) {
        const Count64_t lwEvents = b->lwSlotEvents.load();
        const Uint32_t dwStart = h->dwNextIndex;
        for (Count32_t k = 0; k < BUF_DP_TRY_SLOTS && k < n; k++) {
            Uint32_t i = (dwStart + k) % n;
            if (OSTryAcquireMutexX(&h->pBufDPFrame[i].spinMutex, __func__)) {
                dwSlot = i;
                break;
            }
        }
        if (dwSlot != BUF_NONE32)
            break;
        buf_dp_set_cur_page(h, BUF_NONE32);
        for (Count32_t k = 0; k < n; k++) {
            Uint32_t i = (dwStart + k) % n;
            if (h->pBufDPFrame[i].wRefCount.load() == 0) {
                // Its write may still be in flight: wait for it.
                buf_dp_wait_slot(b, &h->pBufDPFrame[i]);
                dwSlot = i;
                break;
            }
        }
        if (dwSlot != BUF_NONE32)
            break;
        buf_dp_resume_flush(h); // every slot is pending
        buf_dp_wait_slot_event(b, lwEvents);
    }
    BUFFrameP_t f = &h->pBufDPFrame[dwSlot];
    BUFPageP_t d = f->pbpAlloc;
    buf_reset_desc(d);
    d->wFileId.store(wFileId);
    d->dwPageId.store(dwPageId);
    f->ppPage->pBufFrame = f;
    buf_dp_set_cur_page(h, dwSlot);
    OSAcquireMutexX(&h->spinMutex, __func__);
    f->wRefCount.store(1);
    h->dwPagesToFlush++;
    OSReleaseMutexX(&h->spinMutex);
    h->dwNextIndex = (dwSlot + 1) % n;
    buf_dp_record_dirtypage(b, d);
    return f->ppPage;
}

void BUFDPWriteUnlatch(PageP_t ppPage)
{
    BUFFrameP_t f = buf_frame_of(ppPage);
    DPWriteHandleP_t h = buf_dp_handle_of(f);
    if (h == nullptr)
        return;
    Uint32_t dwSlot = (Uint32_t)(f - h->pBufDPFrame);
    // Under the handle lock, so the flush thread never takes a slot that is
    // given back at the same time.
    OSAcquireMutexX(&h->spinMutex, __func__);
    bool bMine = f->wRefCount.load() != 0;
    if (bMine) {
        f->wRefCount.store(0);
        h->dwPagesToFlush--;
    }
    const bool bLeft = h->dwCurPage.load() == dwSlot;
    if (bLeft)
        h->dwCurPage.store(BUF_NONE32);
    OSReleaseMutexX(&h->spinMutex);
    if (bLeft && h->pOwner->bCurWait.load())
        buf_dp_slot_event(h->pOwner);
    if (!bMine)
        return; // already taken for writing: its write releases it
    buf_dp_remove_dirtypage(h->pOwner, f->pbpAlloc);
    buf_reset_desc(f->pbpAlloc);
    OSReleaseMutexX(&f->spinMutex);
}

Bool_t BUFDPWriteEnd(Handle_t hHandle)
{
    DPWriteHandleP_t h = (DPWriteHandleP_t)hHandle;
    if (!buf_dp_handle_is_mine(h)) {
        ELOGSetLastError_(BUFERR_DP_BAD_HANDLE);
        return FALSE;
    }
    DPWriteBufferP_t b = h->pOwner;
    buf_dp_set_cur_page(h, BUF_NONE32);
    for (;;) {
        const Count64_t lwEvents = b->lwSlotEvents.load();
        if (buf_dp_pages_to_flush(h) == 0)
            break;
        buf_dp_resume_flush(h);
        buf_dp_wait_slot_event(b, lwEvents);
    }
    for (Count32_t i = 0; i < h->dwPageNums; i++) {
        BUFFrameP_t f = &h->pBufDPFrame[i];
        buf_dp_wait_slot(b, f); // a slot taken is given back once its page is in an image
        OSReleaseMutexX(&f->spinMutex);
    }
    {
        // Every taken page holds an image page now; each comes back when
        // its write has completed (or failed). The completion that gives
        // back the last one lets go of the slot lock before anything else,
        // so nothing touches the handle once this wait ends.
        std::unique_lock<std::mutex> lk(b->mtxSlots);
        while (h->dwImagesBusy != 0)
            b->cvSlots.wait_for(lk, BUF_DP_SLOT_WAIT);
    }
    bool bFailed = h->bWriteFail.load() != 0;
    // Every page of the handle is written: on disk before the load ends.
    if (!buf_dp_sync_written(b))
        bFailed = true;
    if (!bFailed && !buf_dp_add_to_dirty_cache(h->pDirtyCache, 0xFFFF, 0, 0, 0, TRUE))
        bFailed = true;

    OSAcquireMutexX(&b->spinMutex, __func__);
    if (h->pre != nullptr)
        h->pre->next = h->next;
    else
        b->bHanleList = h->next;
    if (h->next != nullptr)
        h->next->pre = h->pre;
    bool bLast = --b->dwCount == 0;
    if (b->pFlush == h)
        b->pFlush = nullptr;
    OSReleaseMutexX(&b->spinMutex);
    for (;;) {
        OSAcquireMutexX(&b->spinMutex, __func__);
        bool bBusy = b->pFlushing == h;
        OSReleaseMutexX(&b->spinMutex);
        if (!bBusy)
            break;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    KV_ASSERT(b->pbpFirstDirtyPage == nullptr || bLast == false);
    buf_dp_free_handle(h);
    if (bLast) {
        b->bFlushEnd.store(1);
        buf_unregister_dp_buffer(b);
    }
    if (bFailed)
        ELOGSetLastError_(BUFERR_DP_WRITE_FAILED, (Uint32_t)0xFFFF, (Uint32_t)0xFFFFFFFF);
    return bFailed ? FALSE : TRUE;
}

void BUFDPDestory(void)
{
    DPWriteBufferP_t b = BUF_mt_pDPBuffer;
    if (b == nullptr)
        return;
    while (b->bHanleList != nullptr)
        (void)BUFDPWriteEnd(b->bHanleList);
    OSAcquireMutexX(&b->spinMutex, __func__);
    bool bRunning = b->wThreadId.load() != 0;
    b->bFlushEnd.store(1);
    OSReleaseMutexX(&b->spinMutex);
    if (bRunning) {
        while (b->wThreadId.load() != 0) {
            buf_dp_wake(b);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
    }
    // The flush thread let go of the lock before it ended.
    OSAcquireMutexX(&b->spinMutex, __func__);
    Caddr_t sKept = buf_dp_drop_kept_images_locked(b);
    OSReleaseMutexX(&b->spinMutex);
    OSVirtualFree(sKept);
    buf_unregister_dp_buffer(b);
    OSDestroyMutex(&b->spinMutex);
    BUF_mt_pDPBuffer = nullptr;
    delete b;
}

Lsn_t buf_dp_buffer_minlsn(void)
{
    buf_dp_lock_init();
    Lsn_t lsnMin = ~(Lsn_t)0;
    OSAcquireMutexX(&BUF_m_dpSpinLock, __func__);
    for (DPWriteBufferP_t b = BUF_m_pDPBuffers; b != nullptr; b = b->pdpBufferNext) {
        OSAcquireMutexX(&b->spinMutex, __func__);
        if (b->pbpFirstDirtyPage != nullptr && b->pbpFirstDirtyPage->lsnDPList < lsnMin)
            lsnMin = b->pbpFirstDirtyPage->lsnDPList;
        // Written pages not yet synchronised hold it back as pending ones do.
        if (b->lsnUnsynced < lsnMin)
            lsnMin = b->lsnUnsynced;
        if (b->lsnSyncing < lsnMin)
            lsnMin = b->lsnSyncing;
        OSReleaseMutexX(&b->spinMutex);
    }
    OSReleaseMutexX(&BUF_m_dpSpinLock);
    return lsnMin;
}
