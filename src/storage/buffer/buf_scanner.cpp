// The free scanner ("buf_free_scanner"): a clock over the frames that ages
// touch counts by the replace scheme of each page's segment, reclaims
// consistent-read copies when they grow too many beside the current pages,
// frees clean idle pages when free frames run short, and wakes the writers
// when it meets dirty ones. Also the replace schemes of segments.
#include <new>

#include "src/storage/buffer/buf_internal.h"

#include "os/kv_assert.h"
#include "src/os/os_event.h"
#include "src/os/os_thread.h"

Count_t DB_CFG_BUF_FREESCAN_IGNORE_KEEPS = 128;

namespace {

#define BUF_SCHEME_BUCKETS 1024u

typedef struct tagReplaceScheme {
    std::atomic<struct tagReplaceScheme *> prsNext;
    Uint64_t segId;
    std::atomic<Uint8_t> byScheme;
} ReplaceScheme_t, *ReplaceSchemeP_t;

std::atomic<ReplaceSchemeP_t> *BUF_m_prsSegIdSchemeMap = nullptr;
Mutex_t BUF_m_spinSegIdSchemeMap;
// Entries in the map: while it is 0 the scanner never reads a page header
// for its segment.
std::atomic<Count_t> BUF_m_dwSchemeEntries{0};

std::atomic<Uint32_t> BUF_m_bFreeScannerFlag{0};
Thread_t BUF_m_hFreeScanner = 0;
Id_t BUF_m_dwClockHand = 0;

// Visits of one refill before the scanner sleeps again (every frame is
// latched, dirty or busy): four turns of the clock. While a taker waits for
// a frame, one more turn frees clean idle pages whatever their touch count:
// pages latched without pause raise their counts between wakes faster than
// four halvings bring them down, and would keep the taker waiting for good.
constexpr Count_t BUF_REFILL_TURNS = 4;

Uint8_t buf_scheme_of_frame(BUFFrameP_t f)
{
    if (BUF_m_dwSchemeEntries.load() == 0)
        return 0;
    // The id the page's last reader or exclusive holder published: the page
    // memory itself is written under its latch (reads, formats), which the
    // scanner does not take.
    SegIdPart_t sip;
    sip.QuadPart = f->lwSegId.load(std::memory_order_relaxed);
    return BUFGetReplaceScheme(sip);
}

Id_t buf_clock_next(void)
{
    Id_t id = BUF_m_dwClockHand;
    BUF_m_dwClockHand = (id + 1 >= BUF_m_dwPages) ? 0 : id + 1;
    return id;
}

double buf_cur_count(Int64_t CR, Count_t F)
{
    return (double)((Int64_t)BUF_m_dwPages - (Int64_t)F - CR);
}

// Phase A: copies are reclaimed while they are too many.
void buf_scan_reclaim_copies(Int64_t CR, Count_t F)
{
    double CUR = buf_cur_count(CR, F);
    double GOOD = DB_CFG_BUF_CR_CUR_GOOD_FRACTION, BAD = DB_CFG_BUF_CR_CUR_BAD_FRACTION;
    if (!((double)CR > (double)BUF_m_dwCRScanThreshold && CUR * BAD < (double)CR && CUR * GOOD < (double)CR))
        return;
    Count_t dwIgnoreKeep = 0;
    for (Count_t n = 0; n < BUF_m_dwPages && BUF_m_bFreeScannerFlag.load(); n++) {
        if (!((double)CR > (double)BUF_m_dwCRScanThreshold && CUR * GOOD < (double)CR))
            break;
        BUFFrameP_t f = &BUF_m_aBufFrames[buf_clock_next()];
        Id_t id = buf_frame_index(f);
        if (f->pbpPage.load() == &BUF_m_invalidPage)
            continue;
        Bool_t bSkip = FALSE;
        buf_reduce_refcount(f, &dwIgnoreKeep, &bSkip);
        BUFPageP_t d = f->pbpPage.load();
        if (bSkip || d == &BUF_m_invalidPage || d->dwFlush.load() != 0)
            continue;
        if (f->bCurrentVersion.load() && f->wCRCount.load() == 0)
            continue;
        if (!OSRscTryAcquire(id, OS_RSC_X))
            continue;
        d = f->pbpPage.load();
        if (d == &BUF_m_invalidPage || d->dwFlush.load() != 0 ||
            (f->bCurrentVersion.load() && f->wCRCount.load() == 0)) {
            OSRscRelease(id);
            continue;
        }
        buf_free_page_with_bufframe(f, TRUE);
        CR = BUF_m_dwEvalCRCount.load();
        F = BUFGetFreePageCount();
        CUR = buf_cur_count(CR, F);
    }
}

// Cold pages handed to the writers and not yet written: free frames to come
// (the writers free them, or wake the scanner, once written).
Count_t buf_cold_pending(void)
{
    const Int64_t n = BUF_m_dwColdPending.load(std::memory_order_relaxed);
    return n > 0 ? (Count_t)n : 0;
}

// Phase B: clean idle pages leave until enough frames are free.
void buf_scan_refill(void)
{
    const Count_t dwTarget = buf_free_target();
    Count_t dwIgnoreKeep = 0;
    bool bWoke = false;
    // The queued cold pages count as free, so the pass ends once they make
    // up the target, rather than turning the clock again and ageing the
    // pages in use to nothing meanwhile.
    const Count_t dwAged = BUF_REFILL_TURNS * BUF_m_dwPages;
    const Count_t dwVisits = dwAged + (BUF_m_dwFrameWaiters.load() != 0 ? BUF_m_dwPages : 0);
    for (Count_t n = 0; n < dwVisits && BUF_m_bFreeScannerFlag.load(); n++) {
        if (BUFGetFreePageCount() + buf_cold_pending() >= dwTarget)
            break;
        // The last turn, for a waiting taker: touch counts no longer keep
        // a page.
        const bool bHotToo = n >= dwAged;
        BUFFrameP_t f = &BUF_m_aBufFrames[buf_clock_next()];
        Id_t id = buf_frame_index(f);
        if (f->pbpPage.load() == &BUF_m_invalidPage)
            continue;
        Bool_t bSkip = FALSE;
        buf_reduce_refcount(f, &dwIgnoreKeep, &bSkip);
        if (bHotToo)
            bSkip = FALSE;
        BUFPageP_t d = f->pbpPage.load();
        if (bSkip || d == &BUF_m_invalidPage || d->dwFlush.load() != 0 ||
            (f->wRefCount.load() != 0 && !bHotToo) || f->byReadAhead.load() != 0 || OSRscGetRscWord(id) != 0)
            continue;
        if (!OSRscTryAcquire(id, OS_RSC_X))
            continue;
        d = f->pbpPage.load();
        if (d == &BUF_m_invalidPage) {
            OSRscRelease(id);
            continue;
        }
        // Dirty (a copy of a dirty page too): the writers take it. A dirty
        // page is always listed; a copy's descriptor belongs to the current
        // frame's latch holder, so only the list link is read for it.
        bool bCur = f->bCurrentVersion.load() != 0;
        if (d->pdplEntry.load() != nullptr || (bCur && buf_desc_dirty(d))) {
            // While recovery replays redo this cold page itself is written
            // (it reached here untouched since the last turn). A full queue
            // means its writer has its whole share to write.
            const bool bCold = bCur && buf_cold_writes_on();
            if (bCold)
                (void)buf_cold_queue_push(f, d);
            OSRscRelease(id);
            if (bCold)
                continue;
            if (!bWoke) {
                buf_activate_dbwriter(TRUE);
                bWoke = true;
            }
            continue;
        }
        if (d->dwFlush.load() != 0 || (f->wRefCount.load() != 0 && !bHotToo) || OSRscHasWaiter(id)) {
            OSRscRelease(id);
            continue;
        }
        if (bHotToo)
            f->wRefCount.store(0); // held exclusive: nobody raises it now
        buf_free_page_with_bufframe(f, FALSE);
    }
}

void *buf_free_scanner(void *)
{
    BUFAttach();
    while (BUF_m_bFreeScannerFlag.load()) {
        Int64_t CR = BUF_m_dwEvalCRCount.load();
        Count_t F = BUFGetFreePageCount();
        OSSuspendTask(SEMA_BUF_FREESCANNER, 1000);
        if (!BUF_m_bFreeScannerFlag.load())
            break;
        buf_scan_reclaim_copies(CR, F);
        if (buf_cold_writes_on())
            (void)buf_rec_target_update();
        if (buf_frames_short())
            buf_scan_refill();
    }
    BUFDetach();
    return nullptr;
}

void buf_replace_scheme_destroy(void)
{
    if (BUF_m_prsSegIdSchemeMap == nullptr)
        return;
    for (Count_t b = 0; b < BUF_SCHEME_BUCKETS; b++) {
        ReplaceSchemeP_t e = BUF_m_prsSegIdSchemeMap[b].load();
        while (e != nullptr) {
            ReplaceSchemeP_t n = e->prsNext.load();
            delete e;
            e = n;
        }
    }
    delete[] BUF_m_prsSegIdSchemeMap;
    BUF_m_prsSegIdSchemeMap = nullptr;
    BUF_m_dwSchemeEntries.store(0);
    OSDestroyMutex(&BUF_m_spinSegIdSchemeMap);
}

} // namespace

void buf_reduce_refcount(BUFFrameP_t f, Count_t *pdwIgnoreKeep, Bool_t *pbSkip)
{
    *pbSkip = FALSE;
    bool bCur = f->bCurrentVersion.load() != 0;
    Uint8_t byScheme = bCur ? buf_scheme_of_frame(f) : 0;
    Uint16_t w = f->wRefCount.load(), v;
    if (bCur && byScheme == 2) {
        v = w >= 2 ? (Uint16_t)(w - 1) : 0;
    } else if (bCur && byScheme == 1) {
        v = w < 2 ? 0 : 1;
        Count_t c = (*pdwIgnoreKeep)++;
        if (c >= DB_CFG_BUF_FREESCAN_IGNORE_KEEPS)
            *pdwIgnoreKeep = 0;
        else
            *pbSkip = TRUE;
    } else {
        v = w >= 2 ? (Uint16_t)(w >> (bCur ? 1 : 2)) : 0;
    }
    // A latch raising the count meanwhile wins.
    f->wRefCount.compare_exchange_strong(w, v);
}

void buf_resume_free_scanner(void)
{
    if (BUF_m_hFreeScanner != 0)
        OSResumeTask(BUF_m_hFreeScanner);
}

Bool_t buf_scanner_open(void)
{
    BUF_m_prsSegIdSchemeMap = new (std::nothrow) std::atomic<ReplaceSchemeP_t>[BUF_SCHEME_BUCKETS];
    if (BUF_m_prsSegIdSchemeMap == nullptr)
        return FALSE;
    for (Count_t b = 0; b < BUF_SCHEME_BUCKETS; b++)
        BUF_m_prsSegIdSchemeMap[b].store(nullptr);
    OSInitializeMutex(&BUF_m_spinSegIdSchemeMap, SPIN_BUFFER_SEG_SCHEME_ENTRY, (Id32_t)-1, (Id32_t)-1);
    BUF_m_dwClockHand = 0;
    buf_rec_target_reset();
    BUF_m_bFreeScannerFlag.store(1);
    BUF_m_hFreeScanner = OSCreateThread(buf_free_scanner, nullptr, 0, "buf_free_scanner");
    if (BUF_m_hFreeScanner == 0) {
        BUF_m_bFreeScannerFlag.store(0);
        buf_replace_scheme_destroy();
        return FALSE;
    }
    return TRUE;
}

void buf_scanner_close(void)
{
    BUF_m_bFreeScannerFlag.store(0);
    if (BUF_m_hFreeScanner != 0) {
        Thread_t h = BUF_m_hFreeScanner;
        OSResumeTask(h);
        OSWaitThreadToFinish(h);
        BUF_m_hFreeScanner = 0;
    }
    buf_replace_scheme_destroy();
}

Bool_t BUFSetReplaceScheme(SegIdPart_t sipSeg, Mode8_t byScheme)
{
    if (BUF_m_prsSegIdSchemeMap == nullptr)
        return FALSE;
    Uint32_t b = (Uint32_t)(sipSeg.QuadPart & (BUF_SCHEME_BUCKETS - 1));
    OSAcquireMutexX(&BUF_m_spinSegIdSchemeMap, __func__);
    for (ReplaceSchemeP_t e = BUF_m_prsSegIdSchemeMap[b].load(); e != nullptr; e = e->prsNext.load()) {
        if (e->segId == sipSeg.QuadPart) {
            e->byScheme.store(byScheme);
            OSReleaseMutexX(&BUF_m_spinSegIdSchemeMap);
            return TRUE;
        }
    }
    ReplaceSchemeP_t e = new (std::nothrow) ReplaceScheme_t;
    if (e == nullptr) {
        OSReleaseMutexX(&BUF_m_spinSegIdSchemeMap);
        return FALSE;
    }
    e->segId = sipSeg.QuadPart;
    e->byScheme.store(byScheme);
    e->prsNext.store(BUF_m_prsSegIdSchemeMap[b].load());
    BUF_m_prsSegIdSchemeMap[b].store(e);
    BUF_m_dwSchemeEntries.fetch_add(1);
    OSReleaseMutexX(&BUF_m_spinSegIdSchemeMap);
    return TRUE;
}

Mode8_t BUFGetReplaceScheme(SegIdPart_t sipSeg)
{
    if (BUF_m_prsSegIdSchemeMap == nullptr)
        return 0;
    Uint32_t b = (Uint32_t)(sipSeg.QuadPart & (BUF_SCHEME_BUCKETS - 1));
    for (ReplaceSchemeP_t e = BUF_m_prsSegIdSchemeMap[b].load(); e != nullptr; e = e->prsNext.load())
        if (e->segId == sipSeg.QuadPart)
            return e->byScheme.load();
    return 0;
}
