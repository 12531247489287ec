// Free lists and page memory: free frames, each paired with a spare page
// descriptor, sit on a few segmented lists; page memory comes in chunks at
// start-up, or from the page initiator thread ("buf_page_initiator") when the
// pool is larger than one chunk.
#include <algorithm>
#include <mutex>
#include <vector>

#include "src/storage/buffer/buf_internal.h"

#include "os/kv_assert.h"
#include "src/os/os_event.h"
#include "src/os/os_thread.h"
#include "src/os/os_vmem.h"

Count_t DB_CFG_BUF_FREELIST_SEGMENTS = 16;
Count_t DB_CFG_BUF_PAGE_INCREMENTS = 8192;
Count_t DB_CFG_BUF_SCAN_THRESHOLD = 2048;
double DB_CFG_BUF_CR_CUR_GOOD_FRACTION = 0.03;
double DB_CFG_BUF_CR_CUR_BAD_FRACTION = 0.1;
double DB_CFG_BUF_CR_FRACTION_THRESHOLD = 0.0;
Count_t BUF_ALLOC_FREE_PAGE_TIME_OUT_THRESHOLD = 10000;

Count_t BUF_m_nMinScanThreshold = 0;
std::atomic<Uint32_t> BUF_m_dwFrameWaiters{0};
Count_t BUF_m_nMaxScanThreshold = 0;
Count_t BUF_m_dwCRScanThreshold = 0;

namespace {

typedef struct tagFreeListDesc {
    BUFFrameP_t pbfHead; // linked through the frames' pBufFrameNext
    BUFPageP_t pbpHead;  // linked through the descriptors' pbpNext
    std::atomic<Count_t> dwLength;
    Id_t dwIdx;
    Mutex_t spinLock;
} FreeListDesc_t, *FreeListDescP_t;

FreeListDescP_t BUF_m_pFreeLists = nullptr;
Count_t BUF_m_dwFreeLists = 0;

// Page initiation: frames below dwPagesLeft have no page memory yet; the
// initiator gives it from the top down. The mutex keeps a rebuild of the
// lists from meeting a step half done.
struct BufPageInit {
    std::atomic<Count_t> dwPagesLeft{0};
    Count_t dwNextList = 0;
    Count_t dwStepPages = 0;
};
BufPageInit BUF_m_pageInit;
std::mutex BUF_m_mtxPageInit;
Thread_t BUF_m_hPageInitiator = 0;

void buf_push_locked(FreeListDescP_t l, BUFFrameP_t f, BUFPageP_t d)
{
    f->pBufFrameNext.store(l->pbfHead);
    l->pbfHead = f;
    d->pbpNext = l->pbpHead;
    l->pbpHead = d;
    l->dwLength.fetch_add(1);
}

// Gives page memory to the next frames below dwPagesLeft: a chunk of up to
// DB_CFG_BUF_PAGE_INCREMENTS pages, one page smaller after each failed
// allocation. FALSE when not even one page could be had.
Bool_t buf_increment_pages(BufPageInit *h)
{
    h->dwStepPages = 0;
    Count_t n = std::min<Count_t>(h->dwPagesLeft.load(), DB_CFG_BUF_PAGE_INCREMENTS);
    while (n != 0) {
        Count_t k = n;
        Caddr_t s = nullptr;
        while (k != 0 && (s = OSVirtualAlloc((Size_t)k * PAGE_SIZE_DATA)) == nullptr)
            k--;
        if (k == 0)
            return FALSE;
        Count_t lo = h->dwPagesLeft.load() - k;
        for (Count_t i = 0; i < k; i++)
            BUF_m_aBufFrames[lo + i].ppPage = (PageP_t)(s + (Size_t)i * PAGE_SIZE_DATA);
        BUF_m_aBufFrames[lo].byVirtual.store(1);
        h->dwPagesLeft.store(lo);
        h->dwStepPages += k;
        n -= k;
    }
    return TRUE;
}

// Puts the step's frames, with the descriptors of the same index, on the
// free lists: the initiator hands the whole step to one list (the lists in
// turn), start-up spreads them one by one.
void buf_fix_freelist(BufPageInit *h, Bool_t bForInitiator)
{
    Count_t lo = h->dwPagesLeft.load(), hi = lo + h->dwStepPages;
    if (!bForInitiator) {
        for (Count_t i = lo; i < hi; i++) {
            FreeListDescP_t l = &BUF_m_pFreeLists[h->dwNextList++ % BUF_m_dwFreeLists];
            buf_push_locked(l, &BUF_m_aBufFrames[i], &BUF_m_aBufPages[i]);
        }
        return;
    }
    FreeListDescP_t l = &BUF_m_pFreeLists[h->dwNextList++ % BUF_m_dwFreeLists];
    OSAcquireMutexX(&l->spinLock, __func__);
    for (Count_t i = lo; i < hi; i++)
        buf_push_locked(l, &BUF_m_aBufFrames[i], &BUF_m_aBufPages[i]);
    OSReleaseMutexX(&l->spinLock);
}

void *buf_page_initiator(void *)
{
    while (BUF_m_pageInit.dwPagesLeft.load() != 0) {
        std::lock_guard<std::mutex> g(BUF_m_mtxPageInit);
        if (!buf_increment_pages(&BUF_m_pageInit))
            break; // the frames left never get memory
        buf_fix_freelist(&BUF_m_pageInit, TRUE);
    }
    return nullptr;
}

FreeListDescP_t buf_pop_locked(FreeListDescP_t l, BUFFrameP_t *pf)
{
    BUFFrameP_t f = l->pbfHead;
    BUFPageP_t d = l->pbpHead;
    l->pbfHead = f->pBufFrameNext.load();
    l->pbpHead = d->pbpNext;
    d->pbpNext = nullptr;
    f->pBufFrameNext.store(nullptr);
    f->pbpAlloc = d;
    l->dwLength.fetch_sub(1);
    *pf = f;
    return l;
}

Count_t buf_thread_list_start(void)
{
    Thread_t t = OSGetCurrentThreadId();
    thread_local Count_t s_dwSeed = (Count_t)(uintptr_t)&s_dwSeed >> 12;
    return (t != 0 ? (Count_t)t : s_dwSeed) % BUF_m_dwFreeLists;
}

// One pass over the lists from the thread's own: tried only, or waited for.
BUFFrameP_t buf_take_free(bool bWait)
{
    Count_t s = buf_thread_list_start();
    for (Count_t i = 0; i < BUF_m_dwFreeLists; i++) {
        FreeListDescP_t l = &BUF_m_pFreeLists[(s + i) % BUF_m_dwFreeLists];
        if (l->dwLength.load() == 0)
            continue;
        if (bWait)
            OSAcquireMutexX(&l->spinLock, __func__);
        else if (!OSTryAcquireMutexX(&l->spinLock, __func__))
            continue;
        BUFFrameP_t f = nullptr;
        if (l->pbfHead != nullptr && l->pbpHead != nullptr)
            buf_pop_locked(l, &f);
        OSReleaseMutexX(&l->spinLock);
        if (f != nullptr)
            return f;
    }
    return nullptr;
}

BUFFrameP_t buf_latch_taken(BUFFrameP_t f, OSRscMode_t dwMode)
{
    // A searcher that read the frame off a chain before it left may still
    // latch it briefly to find it changed.
    OSRscAcquire(buf_frame_index(f), dwMode, TRUE, buf_latch_wait_callback, nullptr);
    KV_ASSERT(f->pbpPage.load() == &BUF_m_invalidPage && f->dwHashIndex.load() == BUF_NONE32);
    return f;
}

} // namespace

void buf_free_init_config(void)
{
    Count_t P = DB_CFG_BUF_DATA_BUFFER_PAGES;
    if (P < 2048) {
        BUF_m_nMinScanThreshold = P / 16;
        BUF_m_nMaxScanThreshold = P / 4;
    } else {
        BUF_m_nMinScanThreshold = 128;
        BUF_m_nMaxScanThreshold = P < 32768 ? P / 4 : 8192;
    }
    if (DB_CFG_BUF_SCAN_THRESHOLD < BUF_m_nMinScanThreshold)
        DB_CFG_BUF_SCAN_THRESHOLD = BUF_m_nMinScanThreshold;
    if (DB_CFG_BUF_SCAN_THRESHOLD > BUF_m_nMaxScanThreshold)
        DB_CFG_BUF_SCAN_THRESHOLD = BUF_m_nMaxScanThreshold;
    // A pool of fewer than 4 frames would never be refilled at 0.
    if (DB_CFG_BUF_SCAN_THRESHOLD == 0)
        DB_CFG_BUF_SCAN_THRESHOLD = 1;
    double G = DB_CFG_BUF_CR_CUR_GOOD_FRACTION;
    Count_t a = (Count_t)((double)P * DB_CFG_BUF_CR_FRACTION_THRESHOLD);
    Count_t b = (Count_t)((double)P * G / (G + 1.0));
    BUF_m_dwCRScanThreshold = std::min(a, b);
}

Bool_t buf_free_startup(void)
{
    Count_t dwLists = DB_CFG_BUF_FREELIST_SEGMENTS == 0 ? 1 : DB_CFG_BUF_FREELIST_SEGMENTS;
    BUF_m_pFreeLists = (FreeListDescP_t)OSVirtualAlloc(sizeof(FreeListDesc_t) * dwLists);
    if (BUF_m_pFreeLists == nullptr)
        return FALSE;
    BUF_m_dwFreeLists = dwLists;
    for (Count_t i = 0; i < dwLists; i++) {
        FreeListDescP_t l = new (&BUF_m_pFreeLists[i]) FreeListDesc_t();
        l->dwIdx = i;
        OSInitializeMutex(&l->spinLock, SPIN_BUFFER_FREE_LIST, (Id32_t)i, 0);
    }
    for (Count_t i = 0; i < BUF_m_dwPages; i++) {
        BUF_m_aBufFrames[i].ppPage = nullptr;
        BUF_m_aBufFrames[i].byVirtual.store(0);
        BUF_m_aBufFrames[i].pbpAlloc = &BUF_m_invalidPage;
        BUF_m_aBufFrames[i].pbpPage.store(&BUF_m_invalidPage);
        buf_reset_desc(&BUF_m_aBufPages[i]);
    }
    BUF_m_pageInit.dwPagesLeft.store(BUF_m_dwPages);
    BUF_m_pageInit.dwNextList = 0;
    BUF_m_hPageInitiator = 0;
    if (BUF_m_dwPages > DB_CFG_BUF_PAGE_INCREMENTS) {
        // The pool starts with no free frame; allocations wait for the
        // first chunk.
        BUF_m_hPageInitiator = OSCreateThread(buf_page_initiator, nullptr, 0, "buf_page_initiator");
        if (BUF_m_hPageInitiator != 0)
            return TRUE;
    } else if (buf_increment_pages(&BUF_m_pageInit)) {
        buf_fix_freelist(&BUF_m_pageInit, FALSE);
        return TRUE;
    }
    buf_free_chunks();
    buf_free_shutdown();
    return FALSE;
}

void buf_free_chunks(void)
{
    for (Count_t i = 0; i < BUF_m_dwPages; i++) {
        BUFFrameP_t f = &BUF_m_aBufFrames[i];
        if (f->byVirtual.load() && f->ppPage != nullptr)
            OSVirtualFree(f->ppPage);
        f->byVirtual.store(0);
        f->ppPage = nullptr;
    }
}

void buf_free_shutdown(void)
{
    if (BUF_m_hPageInitiator != 0) {
        OSWaitThreadToFinish(BUF_m_hPageInitiator);
        BUF_m_hPageInitiator = 0;
    }
    if (BUF_m_pFreeLists == nullptr)
        return;
    for (Count_t i = 0; i < BUF_m_dwFreeLists; i++)
        OSDestroyMutex(&BUF_m_pFreeLists[i].spinLock);
    OSVirtualFree(BUF_m_pFreeLists);
    BUF_m_pFreeLists = nullptr;
    BUF_m_dwFreeLists = 0;
}

// Every frame that has page memory onto list (i mod lists) with descriptor
// i, for the next open; the lists are emptied first.
void buf_free_lists_rebuild(void)
{
    std::lock_guard<std::mutex> g(BUF_m_mtxPageInit);
    for (Count_t i = 0; i < BUF_m_dwFreeLists; i++) {
        FreeListDescP_t l = &BUF_m_pFreeLists[i];
        l->pbfHead = nullptr;
        l->pbpHead = nullptr;
        l->dwLength.store(0);
    }
    for (Count_t i = BUF_m_dwPages; i-- > BUF_m_pageInit.dwPagesLeft.load();) {
        BUF_m_aBufPages[i].pbpNext = nullptr;
        buf_push_locked(&BUF_m_pFreeLists[i % BUF_m_dwFreeLists], &BUF_m_aBufFrames[i], &BUF_m_aBufPages[i]);
    }
}

Count_t buf_free_lists_audit(Bool_t *pbBad)
{
    std::vector<Uint8_t> vFrame(BUF_m_dwPages, 0), vDesc(BUF_m_dwPages, 0);
    Count_t n = 0;
    *pbBad = FALSE;
    for (Count_t i = 0; i < BUF_m_dwFreeLists; i++) {
        FreeListDescP_t l = &BUF_m_pFreeLists[i];
        OSAcquireMutexX(&l->spinLock, __func__);
        Count_t k = 0;
        BUFPageP_t d = l->pbpHead;
        for (BUFFrameP_t f = l->pbfHead; f != nullptr; f = f->pBufFrameNext.load(), k++) {
            Id_t fi = buf_frame_index(f);
            if (d == nullptr || vFrame[fi]++ != 0 || vDesc[d - BUF_m_aBufPages]++ != 0 ||
                f->pbpPage.load() != &BUF_m_invalidPage || d->wFileId.load() != BUF_NO_FILE)
                *pbBad = TRUE;
            d = d != nullptr ? d->pbpNext : nullptr;
        }
        if (k != l->dwLength.load() || d != nullptr)
            *pbBad = TRUE;
        n += k;
        OSReleaseMutexX(&l->spinLock);
    }
    return n;
}

Count_t BUFGetFreePageCount(void)
{
    Count_t n = 0;
    for (Count_t i = 0; i < BUF_m_dwFreeLists; i++)
        n += BUF_m_pFreeLists[i].dwLength.load();
    return n;
}

BUFFrameP_t buf_try_alloc_free_page(OSRscMode_t dwMode)
{
    BUFFrameP_t f = buf_take_free(false);
    return f != nullptr ? buf_latch_taken(f, dwMode) : nullptr;
}

BUFFrameP_t buf_alloc_free_page(OSRscMode_t dwMode)
{
    KV_ASSERT(dwMode == OS_RSC_X || dwMode == OS_RSC_Z);
    bool bCounted = false;
    for (;;) {
        if (buf_frames_short())
            buf_resume_free_scanner();
        BUFFrameP_t f = buf_take_free(false);
        if (f == nullptr)
            f = buf_take_free(true);
        if (f != nullptr) {
            if (bCounted)
                BUF_m_dwFrameWaiters.fetch_sub(1);
            return buf_latch_taken(f, dwMode);
        }
        // Every list is empty: counted as waiting (the scanner then frees
        // a hot page rather than none), wait up to 10 ms, less when a frame
        // comes back, and wake the scanner again.
        if (!bCounted) {
            BUF_m_dwFrameWaiters.fetch_add(1);
            BUF_g_lwFrameWaits.fetch_add(1, std::memory_order_relaxed);
            bCounted = true;
        }
        for (int i = 0; i < 10 && BUFGetFreePageCount() == 0; i++)
            OSSleepEx(SLEEP_BUFFER_ALLOC_FREE_FRAME, 1, 0);
        buf_resume_free_scanner();
    }
}

void buf_reset_and_add_bufframe_to_freelist(BUFFrameP_t f)
{
    Id_t id = buf_frame_index(f);
    KV_ASSERT(OSRscGetMode(id) == OS_RSC_X || OSRscGetMode(id) == OS_RSC_Z);
    BUFPageP_t d = f->pbpAlloc;
    if (f->pbpPage.load() == d)
        buf_reset_desc(d);
    // A copy's own descriptor is a clean spare already.
    KV_ASSERT(d->wFileId.load() == BUF_NO_FILE && d->pdplEntry.load() == nullptr);
    buf_reset_frame(f);
    f->pbpAlloc = &BUF_m_invalidPage;
    OSRscRelease(id);
    // The shortest list: tried first, then the following ones, then waited.
    Count_t s = 0;
    for (Count_t i = 1; i < BUF_m_dwFreeLists; i++)
        if (BUF_m_pFreeLists[i].dwLength.load() < BUF_m_pFreeLists[s].dwLength.load())
            s = i;
    FreeListDescP_t l = nullptr;
    for (Count_t i = 0; i < BUF_m_dwFreeLists && l == nullptr; i++) {
        FreeListDescP_t c = &BUF_m_pFreeLists[(s + i) % BUF_m_dwFreeLists];
        if (OSTryAcquireMutexX(&c->spinLock, __func__))
            l = c;
    }
    if (l == nullptr) {
        l = &BUF_m_pFreeLists[s];
        OSAcquireMutexX(&l->spinLock, __func__);
    }
    buf_push_locked(l, f, d);
    OSReleaseMutexX(&l->spinLock);
}

void BUFPrintFrameDistrib(FILE *)
{
    Count_t F = BUFGetFreePageCount();
    Int64_t CR = BUF_m_dwEvalCRCount.load();
    printf("CUR: %d, CR: %d, Free %d\n", (int)((Int64_t)BUF_m_dwPages - (Int64_t)F - CR), (int)CR, (int)F);
    for (Count_t i = 0; i < BUF_m_dwFreeLists; i++)
        printf("#FreeList%lld: %lld\n", (long long)i, (long long)BUF_m_pFreeLists[i].dwLength.load());
}
