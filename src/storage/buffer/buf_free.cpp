// Free frames: the page memory, the free list, taking a frame (replacing a
// clean unused page when the list is empty) and giving frames back; the
// disposal of current frames and their unused copies.
#include <thread>

#include "src/storage/buffer/buf_internal.h"

#include "os/kv_assert.h"
#include "src/os/os_vmem.h"

namespace {

Mutex_t BUF_m_spinFree;
BUFFrameP_t BUF_m_pFreeList;
std::atomic<Count_t> BUF_m_dwFreeCount{0};
std::atomic<Uint64_t> BUF_m_lwClockHand{0};

void buf_free_push(BUFFrameP_t f)
{
    OSAcquireMutexX(&BUF_m_spinFree, __func__);
    f->pBufFrameNext.store(BUF_m_pFreeList);
    BUF_m_pFreeList = f;
    BUF_m_dwFreeCount.fetch_add(1);
    OSReleaseMutexX(&BUF_m_spinFree);
}

BUFFrameP_t buf_free_pop(void)
{
    OSAcquireMutexX(&BUF_m_spinFree, __func__);
    BUFFrameP_t f = BUF_m_pFreeList;
    if (f != nullptr) {
        BUF_m_pFreeList = f->pBufFrameNext.load();
        BUF_m_dwFreeCount.fetch_sub(1);
    }
    OSReleaseMutexX(&BUF_m_spinFree);
    return f;
}

// One sweep of the clock over the current frames: a page untouched since
// the last sweep, latched by nobody and clean (or written now, under the
// write-ahead rule) leaves the pool with its unused copies. TRUE when a
// frame went to the free list.
bool buf_replace_some(void)
{
    Count_t P = BUF_m_dwPages;
    for (Count_t n = 0; n < 2 * P; n++) {
        Id_t id = (Id_t)(BUF_m_lwClockHand.fetch_add(1) % P);
        BUFFrameP_t f = &BUF_m_aBufFrames[id];
        if (!f->bCurrentVersion.load() || f->pbpPage.load() == &BUF_m_invalidPage)
            continue;
        Uint16_t w = f->wRefCount.load();
        if (w != 0) {
            f->wRefCount.compare_exchange_strong(w, (Uint16_t)(w - 1));
            continue;
        }
        if (!OSRscTryAcquire(id, OS_RSC_X))
            continue;
        BUFPageP_t d = f->pbpPage.load();
        if (!f->bCurrentVersion.load() || d == &BUF_m_invalidPage || f->bPrefetching.load()) {
            OSRscRelease(id);
            continue;
        }
        if (buf_desc_dirty(d) && !buf_write_page(f)) {
            OSRscRelease(id);
            continue;
        }
        Uint32_t dwBucket = f->dwHashIndex.load();
        BUFFrameP_t pToFree = nullptr;
        OSAcquireMutexX(&BUF_m_aspinBuckets[dwBucket], __func__);
        Bool_t bGone = buf_dispose_cur_bufframe(f, &pToFree, TRUE);
        OSReleaseMutexX(&BUF_m_aspinBuckets[dwBucket]);
        if (!bGone)
            OSRscRelease(id);
        if (pToFree != nullptr) {
            buf_free_list_of_frames(pToFree);
            return true;
        }
    }
    return false;
}

} // namespace

Bool_t buf_free_startup(void)
{
    Count_t P = BUF_m_dwPages;
    Caddr_t s = OSVirtualAlloc((Size_t)P * PAGE_SIZE_DATA);
    if (s == nullptr)
        return FALSE;
    for (Count_t i = 0; i < P; i++)
        BUF_m_aBufFrames[i].ppPage = (PageP_t)(s + (Size_t)i * PAGE_SIZE_DATA);
    BUF_m_aBufFrames[0].byVirtual.store(1);
    OSInitializeMutex(&BUF_m_spinFree, SPIN_BUFFER_FREE_LIST, 0, 0);
    BUF_m_pFreeList = nullptr;
    BUF_m_dwFreeCount.store(0);
    return TRUE;
}

void buf_free_shutdown(void)
{
    OSDestroyMutex(&BUF_m_spinFree);
}

// Every frame onto the free list, in index order (frames are reset by the
// open).
void buf_free_open(void)
{
    BUF_m_pFreeList = nullptr;
    BUF_m_dwFreeCount.store(0);
    for (Count_t i = BUF_m_dwPages; i-- > 0;) {
        BUF_m_aBufFrames[i].pBufFrameNext.store(BUF_m_pFreeList);
        BUF_m_pFreeList = &BUF_m_aBufFrames[i];
    }
    BUF_m_dwFreeCount.store(BUF_m_dwPages);
}

Count_t BUFGetFreePageCount(void)
{
    return BUF_m_dwFreeCount.load();
}

BUFFrameP_t buf_alloc_free_page(OSRscMode_t dwMode)
{
    KV_ASSERT(dwMode == OS_RSC_X || dwMode == OS_RSC_Z);
    for (Count_t dwRound = 0;; dwRound++) {
        BUFFrameP_t f = buf_free_pop();
        if (f != nullptr) {
            f->pBufFrameNext.store(nullptr);
            // A searcher that read the frame off a chain before it left may
            // still latch it briefly to find it changed.
            OSRscAcquire(buf_frame_index(f), dwMode, TRUE, buf_latch_wait_callback, nullptr);
            KV_ASSERT(f->pbpPage.load() == &BUF_m_invalidPage && f->dwHashIndex.load() == BUF_NONE32);
            return f;
        }
        if (buf_replace_some())
            continue;
        // Every page is latched or busy: wait for one to be let go.
        if (dwRound < 16)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void buf_reset_desc(BUFPageP_t d)
{
    d->lsnDPList = 0;
    d->lsnFirstDirtyLSN = 0;
    d->lsnLastDirtyLSN = 0;
    d->pbpPrev = d->pbpNext = d->pbpDPNext = d->pbpDPPrev = nullptr;
    d->pdplEntry = nullptr;
    d->dwCURIndex.store(BUF_NONE32);
    d->dwLastaXid.dwQuadPart = INVALID_ACXID;
    d->dwLogNumToSync = BUF_NONE32;
    d->dwFlush.store(0);
    d->dwPageId.store(BUF_NONE32);
    d->wFileId.store(BUF_NO_FILE);
    d->byNoLog = 0;
    d->ppLatchedPage = nullptr;
    d->pThread = nullptr;
}

void buf_reset_frame(BUFFrameP_t f)
{
    f->pbpPage.store(&BUF_m_invalidPage);
    f->bCurrentVersion.store(0);
    f->byReadError.store(0);
    f->bPrefetching.store(0);
    f->byDpBuffer.store(0);
    f->wRefCount.store(0);
    f->wCRCount.store(0);
    f->pCRList.store(nullptr);
    f->CRScn.QuadPart = 0;
    f->dwHashIndex.store(BUF_NONE32);
    f->dwFlushLsn = 0;
}

void buf_chain_relink(FrameBucketP_t b, BUFFrameP_t pOld, BUFFrameP_t pNew)
{
    if (b->pBufFrameList.load() == pOld) {
        b->pBufFrameList.store(pNew);
        return;
    }
    BUFFrameP_t p = b->pBufFrameList.load();
    while (p != nullptr && p->pBufFrameNext.load() != pOld)
        p = p->pBufFrameNext.load();
    KV_ASSERT(p != nullptr);
    p->pBufFrameNext.store(pNew);
}

void buf_reset_and_add_bufframe_to_freelist(BUFFrameP_t f)
{
    Id_t id = buf_frame_index(f);
    KV_ASSERT(OSRscGetMode(id) == OS_RSC_X || OSRscGetMode(id) == OS_RSC_Z);
    if (f->pbpPage.load() == f->pbpAlloc)
        buf_reset_desc(f->pbpAlloc);
    // A copy's own descriptor is a clean spare already.
    KV_ASSERT(f->pbpAlloc->wFileId.load() == BUF_NO_FILE);
    buf_reset_frame(f);
    OSRscRelease(id);
    buf_free_push(f);
}

void buf_free_list_of_frames(BUFFrameP_t pList)
{
    while (pList != nullptr) {
        BUFFrameP_t pNext = pList->pBufFrameNext.load();
        buf_reset_and_add_bufframe_to_freelist(pList);
        pList = pNext;
    }
}

// Takes a current frame out of its chain; its bucket lock is held.
void buf_remove_cur_from_bucket(BUFFrameP_t pCur)
{
    Uint32_t dwBucket = pCur->dwHashIndex.load();
    KV_ASSERT(OSMutexHeldByMe(&BUF_m_aspinBuckets[dwBucket]));
    FrameBucketP_t b = &BUF_m_aFrameBuckets[dwBucket];
    buf_chain_relink(b, pCur, pCur->pBufFrameNext.load());
    b->dwBufFrameCount.fetch_sub(1);
    // Walkers already on the frame see it is no longer current.
    pCur->bCurrentVersion.store(0);
}

Bool_t buf_dispose_cur_bufframe(BUFFrameP_t pCur, BUFFrameP_t *ppToFree, Bool_t bFreeCUR)
{
    Id_t id = buf_frame_index(pCur);
    KV_ASSERT(OSMutexHeldByMe(&BUF_m_aspinBuckets[pCur->dwHashIndex.load()]));
    KV_ASSERT(OSRscGetMode(id) == OS_RSC_X && OSRscCheckIfMine(id));
    Count_t dwKept = 0;
    pCur->pCRList.store(buf_collect_unused_cr_bufframe(pCur->pCRList.load(), ppToFree, &dwKept));
    pCur->wCRCount.store((Uint16_t)dwKept);
    BUFPageP_t d = pCur->pbpPage.load();
    if (bFreeCUR && dwKept == 0 && !buf_desc_dirty(d) && d->dwFlush.load() == 0 &&
        pCur->wRefCount.load() == 0 && !OSRscHasWaiter(id)) {
        buf_remove_cur_from_bucket(pCur);
        pCur->pBufFrameNext.store(*ppToFree);
        *ppToFree = pCur;
        return TRUE;
    }
    return FALSE;
}

void buf_free_page_with_bufframe(BUFFrameP_t f, Bool_t bCRFree)
{
    Id_t id = buf_frame_index(f);
    Uint32_t dwBucket = f->dwHashIndex.load();
    MutexP_t pLock = &BUF_m_aspinBuckets[dwBucket];
    if (!OSTryAcquireMutexX(pLock, __func__)) {
        OSRscRelease(id);
        return;
    }
    BUFFrameP_t pToFree = nullptr;
    if (f->bCurrentVersion.load()) {
        if (bCRFree && f->wCRCount.load() == 0) {
            OSReleaseMutexX(pLock);
            OSRscRelease(id);
            return;
        }
        if (!buf_dispose_cur_bufframe(f, &pToFree, !bCRFree))
            OSRscRelease(id);
    } else {
        BUFFrameP_t pCur = &BUF_m_aBufFrames[f->pbpPage.load()->dwCURIndex.load()];
        Id_t idCur = buf_frame_index(pCur);
        if (OSRscTryAcquire(idCur, OS_RSC_X)) {
            OSRscRelease(id);
            if (!buf_dispose_cur_bufframe(pCur, &pToFree, !bCRFree))
                OSRscRelease(idCur);
        } else {
            BUFFrameP_t p = pCur->pCRList.load();
            if (p == f) {
                pCur->pCRList.store(f->pBufFrameNext.load());
            } else {
                while (p != nullptr && p->pBufFrameNext.load() != f)
                    p = p->pBufFrameNext.load();
                if (p != nullptr)
                    p->pBufFrameNext.store(f->pBufFrameNext.load());
            }
            pCur->wCRCount.fetch_sub(1);
            BUF_m_dwEvalCRCount.fetch_sub(1);
            f->pBufFrameNext.store(pToFree);
            pToFree = f;
        }
    }
    OSReleaseMutexX(pLock);
    buf_free_list_of_frames(pToFree);
}

void buf_clear_cur_bufframe(BUFFrameP_t pCur)
{
    Uint32_t dwBucket = pCur->dwHashIndex.load();
    while (pCur->wCRCount.load() != 0) {
        BUFFrameP_t pToFree = nullptr;
        OSAcquireMutexX(&BUF_m_aspinBuckets[dwBucket], __func__);
        buf_dispose_cur_bufframe(pCur, &pToFree, FALSE);
        OSReleaseMutexX(&BUF_m_aspinBuckets[dwBucket]);
        buf_free_list_of_frames(pToFree);
        if (pCur->wCRCount.load() != 0)
            std::this_thread::yield();
    }
}
