// Disposal of frames: resetting frames and descriptors, taking a current
// frame out of its chain, freeing it with its unused consistent-read copies.
#include <thread>

#include "src/storage/buffer/buf_internal.h"

#include "os/kv_assert.h"
#include "src/storage/buffer/buf_stats.h"

// Takes frames out of use in two stages. Under the bucket lock, a current frame's disposable
// consistent-read copies, and the current frame itself if nothing holds it, are moved to a private
// list linked through pBufFrameNext. Once the lock is dropped, that list goes frame by frame to
// the free lists, which reset each frame and release its latch. Frames on the private list must
// therefore still be latched.
void buf_reset_desc(BUFPageP_t d)
{
    d->lsnDPList = 0;
    d->lsnFirstDirtyLSN = 0;
    d->lsnLastDirtyLSN = 0;
    // pbpNext and pbpPrev belong to the free lists.
    d->pbpDPNext = d->pbpDPPrev = nullptr;
    d->pdplEntry.store(nullptr);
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

// Page memory (ppPage, byVirtual) stays with the frame, and pBufFrameNext and pbpAlloc are left to
// the caller. The invalid descriptor and the BUF_NONE32 hash index set here are what
// buf_latch_taken asserts when the frame is next allocated.
void buf_reset_frame(BUFFrameP_t f)
{
    f->pbpPage.store(&BUF_m_invalidPage);
    f->bCurrentVersion.store(0);
    f->byReadError.store(0);
    f->bPrefetching.store(0);
    f->byDpBuffer.store(0);
    buf_readahead_drop(f);
    f->wRefCount.store(0);
    f->wCRCount.store(0);
    f->pCRList.store(nullptr);
    f->CRScn.QuadPart = 0;
    f->dwHashIndex.store(BUF_NONE32);
    f->dwFlushLsn = 0;
}

// Passing pOld's successor as pNew removes pOld; any other pNew takes its place and needs its own
// link set beforehand. pOld must be on the chain.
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

void buf_free_list_of_frames(BUFFrameP_t pList)
{
    while (pList != nullptr) {
        // Read first, because the free list reuses pBufFrameNext.
        BUFFrameP_t pNext = pList->pBufFrameNext.load();
        // A copy points at its page's descriptor, not at the spare it owns.
        BUFPageP_t d = pList->pbpPage.load();
        if (BUF_m_bStats.load() && d != pList->pbpAlloc && d != &BUF_m_invalidPage)
            _nbs_decrease_cr_version(pList->ppPage->sipSeg.QuadPart, d->wFileId.load(), d->dwPageId.load());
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

// TRUE means pCur went onto *ppToFree still latched; on FALSE the caller keeps the latch. If one
// of three copies is kept, two are listed, wCRCount becomes 1 and pCur stays even with bFreeCUR
// set.
Bool_t buf_dispose_cur_bufframe(BUFFrameP_t pCur, BUFFrameP_t *ppToFree, Bool_t bFreeCUR)
{
    Id_t id = buf_frame_index(pCur);
    KV_ASSERT(OSMutexHeldByMe(&BUF_m_aspinBuckets[pCur->dwHashIndex.load()]));
    KV_ASSERT(OSRscGetMode(id) == OS_RSC_X && OSRscCheckIfMine(id));
    Count_t dwKept = 0;
    pCur->pCRList.store(buf_collect_unused_cr_bufframe(pCur->pCRList.load(), ppToFree, &dwKept));
    pCur->wCRCount.store((Uint16_t)dwKept);
    BUFPageP_t d = pCur->pbpPage.load();
    if (bFreeCUR && dwKept == 0 && !buf_desc_dirty(d) && d->pdplEntry.load() == nullptr &&
        d->dwFlush.load() == 0 && pCur->wRefCount.load() == 0 && !OSRscHasWaiter(id)) {
        // Must precede the next store: the unlinking reads pCur's chain successor from
        // pBufFrameNext.
        buf_remove_cur_from_bucket(pCur);
        pCur->pBufFrameNext.store(*ppToFree);
        *ppToFree = pCur;
        return TRUE;
    }
    return FALSE;
}

// Expects f latched exclusive and gives up that latch on every path. TRUE only if f was the
// current frame and was freed; a freed copy still yields FALSE.
Bool_t buf_free_page_with_bufframe(BUFFrameP_t f, Bool_t bCRFree)
{
    Id_t id = buf_frame_index(f);
    Uint32_t dwBucket = f->dwHashIndex.load();
    MutexP_t pLock = &BUF_m_aspinBuckets[dwBucket];
    if (!OSTryAcquireMutexX(pLock, __func__)) {
        OSRscRelease(id);
        return FALSE;
    }
    BUFFrameP_t pToFree = nullptr;
    Bool_t bFreedCur = FALSE;
    if (f->bCurrentVersion.load()) {
        if (bCRFree && f->wCRCount.load() == 0) {
            OSReleaseMutexX(pLock);
            OSRscRelease(id);
            return FALSE;
        }
        bFreedCur = buf_dispose_cur_bufframe(f, &pToFree, !bCRFree);
        if (!bFreedCur)
            OSRscRelease(id);
    } else {
        // A copy shares its page's descriptor, whose dwCURIndex leads to the current frame owning
        // the copy list.
        BUFFrameP_t pCur = &BUF_m_aBufFrames[f->pbpPage.load()->dwCURIndex.load()];
        Id_t idCur = buf_frame_index(pCur);
        if (OSRscTryAcquire(idCur, OS_RSC_X)) {
            OSRscRelease(id);
            if (!buf_dispose_cur_bufframe(pCur, &pToFree, !bCRFree))
                OSRscRelease(idCur);
        } else {
            // The current frame is latched elsewhere, so only f is unlinked, under the bucket
            // lock, and both copy counts are lowered by hand. f keeps its latch until the free
            // list releases it.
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
    return bFreedCur;
}

// Returns only when no copy is left, retrying while some are kept. The caller holds pCur exclusive
// throughout and still does afterwards, since FALSE keeps the current frame from being freed.
void buf_clear_cur_bufframe(BUFFrameP_t pCur)
{
    Uint32_t dwBucket = pCur->dwHashIndex.load();
    while (pCur->wCRCount.load() != 0) {
        BUFFrameP_t pToFree = nullptr;
        OSAcquireMutexX(&BUF_m_aspinBuckets[dwBucket], __func__);
        buf_dispose_cur_bufframe(pCur, &pToFree, FALSE);
        OSReleaseMutexX(&BUF_m_aspinBuckets[dwBucket]);
        buf_free_list_of_frames(pToFree);
        // The bucket lock is free here, so users of the remaining copies can finish.
        if (pCur->wCRCount.load() != 0)
            std::this_thread::yield();
    }
}
