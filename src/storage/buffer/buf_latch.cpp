// Latching a page: the candidate search over the page hash, the writer and
// consistent-read clones, BUFLatch and BUFUnlatch.
#include <cstring>

#include "src/storage/buffer/buf_internal.h"

#include "access/acc_services.h"
#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_filewatch.h"
#include "src/storage/buffer/buf_stats.h"

void buf_latch_wait_callback(Handle_t) {}

std::atomic<void (*)(void)> BUF_g_pfnBeforeUpgrade{nullptr};

namespace {

void buf_before_upgrade(void)
{
    if (void (*pfn)(void) = BUF_g_pfnBeforeUpgrade.load(std::memory_order_relaxed); pfn != nullptr)
        pfn();
}

} // namespace

BUFFrameP_t buf_frame_of(PageP_t ppPage)
{
    BUFFrameP_t f = (BUFFrameP_t)ppPage->pBufFrame;
    // A direct-path slot's frame lives in its handle, outside the pool.
    KV_ASSERT(f->byDpBuffer.load() || (f >= BUF_m_aBufFrames && f < BUF_m_aBufFrames + BUF_m_dwPages));
    KV_ASSERT(f->ppPage == ppPage);
    return f;
}

namespace {

// The frame of (file, page) on its chain, walked without the bucket lock:
// NULL when the chain ends, meets a frame that holds no current page, or is
// longer than its count (it changed under the walk).
BUFFrameP_t buf_walk_chain(Uint32_t dwBucket, Id16_t wFileId, Id32_t dwPageId)
{
    FrameBucketP_t b = &BUF_m_aFrameBuckets[dwBucket];
    Uint32_t dwCount = b->dwBufFrameCount.load();
    Uint32_t n = 0;
    for (BUFFrameP_t f = b->pBufFrameList.load(); f != nullptr; f = f->pBufFrameNext.load()) {
        if (++n > dwCount)
            return nullptr;
        BUFPageP_t d = f->pbpPage.load();
        if (d == &BUF_m_invalidPage || !f->bCurrentVersion.load())
            return nullptr;
        if (buf_desc_is(d, wFileId, dwPageId))
            return f;
    }
    return nullptr;
}

} // namespace

BUFFrameP_t buf_lookup_current(Id16_t wFileId, Id32_t dwPageId)
{
    return buf_walk_chain(buf_bucket_of(wFileId, dwPageId), wFileId, dwPageId);
}

namespace {

bool buf_version_ok(BUFFrameP_t f, ScnP_t pCRScn)
{
    if (f->bCurrentVersion.load())
        return true;
    return pCRScn != nullptr && scn_above(f->CRScn, *pCRScn);
}

void buf_give_back(BUFFrameP_t *ppSpare)
{
    if (*ppSpare != nullptr) {
        buf_reset_and_add_bufframe_to_freelist(*ppSpare);
        *ppSpare = nullptr;
    }
}

} // namespace

BUFFrameP_t buf_find_best_candidate_page(Id16_t wFileId, Id32_t dwPageId, OSRscMode_t dwMode, ScnP_t pCRScn,
                                         Bool_t *pbFailed)
{
    Uint32_t dwBucket = buf_bucket_of(wFileId, dwPageId);
    BUFFrameP_t pSpare = nullptr;
    *pbFailed = FALSE;
    for (;;) {
        BUFFrameP_t f = buf_walk_chain(dwBucket, wFileId, dwPageId);
        if (f == nullptr) {
            buf_give_back(&pSpare);
            return nullptr;
        }
        if (f->byReadError.load()) {
            buf_give_back(&pSpare);
            *pbFailed = TRUE;
            return nullptr;
        }
        if (pCRScn != nullptr)
            f = buf_find_best_cr_page(f, *pCRScn);
        if (!buf_desc_is(f->pbpPage.load(), wFileId, dwPageId) || !buf_version_ok(f, pCRScn))
            continue;
        Id_t id = buf_frame_index(f);
        OSRscMode_t got = OSRscAcquire(id, dwMode, FALSE, buf_latch_wait_callback, nullptr);
        if (!buf_desc_is(f->pbpPage.load(), wFileId, dwPageId)) {
            OSRscRelease(id);
            continue;
        }
        if (f->byReadError.load()) {
            bool bCurrent = f->bCurrentVersion.load();
            OSRscRelease(id);
            if (bCurrent) {
                buf_give_back(&pSpare);
                *pbFailed = TRUE;
                return nullptr;
            }
            continue;
        }
        if (!buf_version_ok(f, pCRScn)) {
            OSRscRelease(id);
            continue;
        }
        if (got != OS_RSC_S || dwMode == OS_RSC_S) {
            buf_give_back(&pSpare);
            return f;
        }
        // Exclusive asked, others hold it shared. One of them may have made
        // a clone the page's current frame since the version was checked
        // (a changer, or a writer that clones rather than wait): the frame
        // is checked again once the upgrade leaves nobody else on it.
        buf_before_upgrade();
        if (OSRscTryUpgrade(id)) {
            if (!buf_version_ok(f, pCRScn)) {
                OSRscRelease(id);
                continue;
            }
            buf_give_back(&pSpare);
            return f;
        }
        if (f->pbpPage.load()->dwFlush.load() != 0) {
            // A writer holds it shared while it writes it: a changer waits
            // for the write rather than clone a page whose dirty state the
            // writer still settles.
            OSRscRelease(id);
            got = OSRscAcquire(id, OS_RSC_X, TRUE, buf_latch_wait_callback, nullptr);
            if (!buf_desc_is(f->pbpPage.load(), wFileId, dwPageId) || f->byReadError.load() ||
                !buf_version_ok(f, pCRScn)) {
                OSRscRelease(id);
                continue;
            }
            buf_give_back(&pSpare);
            return f;
        }
        if (pSpare == nullptr)
            pSpare = buf_alloc_free_page(OS_RSC_X);
        BUFFrameP_t r = buf_clone_bufframe_and_page(f, pSpare, dwBucket, pCRScn != nullptr);
        if (r != nullptr)
            return r; // the spare went into the clone or back to the free list
    }
}

BUFFrameP_t buf_collect_unused_cr_bufframe(BUFFrameP_t pList, BUFFrameP_t *ppToFree, Count_t *pdwKept)
{
    BUFFrameP_t pKept = nullptr;
    Count_t dwKept = 0;
    BUFFrameP_t f = pList;
    while (f != nullptr) {
        BUFFrameP_t pNext = f->pBufFrameNext.load();
        Id_t id = buf_frame_index(f);
        bool bFree = false;
        if (OSRscTryAcquire(id, OS_RSC_X)) {
            Uint16_t w = f->wRefCount.load();
            if (w != 0) {
                f->wRefCount.store(w / 2);
                OSRscRelease(id);
            } else {
                bFree = true;
            }
        }
        if (bFree) {
            f->pBufFrameNext.store(*ppToFree);
            *ppToFree = f;
            BUF_m_dwEvalCRCount.fetch_sub(1);
        } else {
            f->pBufFrameNext.store(pKept);
            pKept = f;
            dwKept++;
        }
        f = pNext;
    }
    *pdwKept = dwKept;
    return pKept;
}

BUFFrameP_t buf_clone_bufframe_and_page(BUFFrameP_t pOld, BUFFrameP_t pNew, Uint32_t dwBucket,
                                        Bool_t bCRClone)
{
    KV_ASSERT(OSRscGetRscWord(buf_frame_index(pOld)) != 0);
    KV_ASSERT(OSRscGetMode(buf_frame_index(pNew)) == OS_RSC_X && OSRscCheckIfMine(buf_frame_index(pNew)));
    MutexP_t pLock = &BUF_m_aspinBuckets[dwBucket];
    FrameBucketP_t b = &BUF_m_aFrameBuckets[dwBucket];
    BUFPageP_t d = pOld->pbpPage.load();
    BUFFrameP_t pCur;

    if (g_latchDistribSwitch.load(std::memory_order_relaxed))
        buf_latch_count_clone();
    OSAcquireMutexX(pLock, __func__);
    if (bCRClone) {
        memcpy(pNew->ppPage, pOld->ppPage, PAGE_SIZE_DATA);
        pNew->ppPage->pBufFrame = pNew;
        pNew->dwHashIndex.store(pOld->dwHashIndex.load());
        if (pOld->bCurrentVersion.load()) {
            pNew->CRScn = acc_sys_scn();
            pCur = pOld;
        } else {
            pNew->CRScn = pOld->CRScn;
            pCur = &BUF_m_aBufFrames[d->dwCURIndex.load()];
        }
        pNew->pBufFrameNext.store(pCur->pCRList.load());
        pCur->pCRList.store(pNew);
        if (pCur->wCRCount.load() < BUF_CR_COUNT_MAX)
            pCur->wCRCount.fetch_add(1);
    } else {
        if (!pOld->bCurrentVersion.load()) {
            OSReleaseMutexX(pLock);
            OSRscRelease(buf_frame_index(pOld));
            return nullptr;
        }
        if (OSRscTryUpgrade(buf_frame_index(pOld))) {
            OSReleaseMutexX(pLock);
            buf_reset_and_add_bufframe_to_freelist(pNew);
            return pOld;
        }
        // The readers still hold the old image; copy it only now, under the
        // bucket lock: nobody can change it while they hold it shared.
        memcpy(pNew->ppPage, pOld->ppPage, PAGE_SIZE_DATA);
        pNew->ppPage->pBufFrame = pNew;
        pNew->dwHashIndex.store(dwBucket);
        pNew->bCurrentVersion.store(1);
        pNew->wRefCount.store(pOld->wRefCount.load());
        pNew->pBufFrameNext.store(pOld->pBufFrameNext.load());
        pNew->pbpPage.store(d);
        pNew->pCRList.store(pOld);
        pNew->wCRCount.store((Uint16_t)std::min<Uint32_t>(pOld->wCRCount.load() + 1u, BUF_CR_COUNT_MAX));
        // Same position in the chain.
        buf_chain_relink(b, pOld, pNew);
        pOld->bCurrentVersion.store(0);
        pOld->pBufFrameNext.store(pOld->pCRList.load());
        pOld->pCRList.store(nullptr);
        pOld->CRScn = acc_sys_scn();
        pOld->wCRCount.store(0);
        BUFPageP_t pSwap = pOld->pbpAlloc;
        pOld->pbpAlloc = pNew->pbpAlloc;
        pNew->pbpAlloc = pSwap;
        pCur = pNew;
    }
    if (pNew->bCurrentVersion.load())
        d->dwCURIndex.store(buf_frame_index(pNew));
    pNew->pbpPage.store(d);
    OSRscRelease(buf_frame_index(pOld));
    BUF_m_dwEvalCRCount.fetch_add(1);

    BUFFrameP_t pToFree = nullptr;
    if (pCur->wCRCount.load() > DB_CFG_NBBUF_HEALTH_CR_MAX_LENGTH) {
        Count_t dwKept = 0;
        pCur->pCRList.store(buf_collect_unused_cr_bufframe(pCur->pCRList.load(), &pToFree, &dwKept));
        pCur->wCRCount.store((Uint16_t)dwKept);
    }
    OSReleaseMutexX(pLock);
    buf_free_list_of_frames(pToFree);
    if (BUF_m_bStats.load()) {
        BUFPageP_t pd = pNew->pbpPage.load();
        _nbs_increase_cr_version(pNew->ppPage->sipSeg.QuadPart, pd->wFileId.load(), pd->dwPageId.load());
    }
    return pNew;
}

Bool_t buf_file_is_missing(Id16_t wFileId)
{
    if (!g_bEnableFileInotify)
        return FALSE;
    const Uint8_t byMissing = __atomic_load_n(&g_byFileMissing, __ATOMIC_ACQUIRE);
    if ((byMissing & INOTIFY_FILE_CONTROL) != 0)
        return InotifyFileIsMissing(0, INOTIFY_FILE_CONTROL, FALSE);
    if ((byMissing & INOTIFY_FILE_DATA) != 0)
        return InotifyFileIsMissing(wFileId, INOTIFY_FILE_DATA, TRUE);
    return FALSE;
}

PageP_t BUFLatch(Id16_t wFileId, Id32_t dwPageId, Mode_t latchMode, ScnP_t pCRScn)
{
    // A page of a file the watcher found missing is not handed out (the
    // watcher recorded the error naming the file).
    if (buf_file_is_missing(wFileId))
        return nullptr;
    OSRscMode_t dwMode = latchMode == (Mode_t)-1 ? OS_RSC_X : OS_RSC_S;
    BUFFrameP_t f;
    for (;;) {
        Bool_t bFailed = FALSE;
        f = buf_find_best_candidate_page(wFileId, dwPageId, dwMode, pCRScn, &bFailed);
        if (bFailed) {
            ELOGSetLastError_(BUFERR_PAGE_READ_FAILED, (Uint32_t)wFileId, (Uint32_t)dwPageId);
            return nullptr;
        }
        if (f != nullptr)
            break;
        if (!buf_read_page(wFileId, dwPageId))
            return nullptr;
    }
    Uint16_t w = f->wRefCount.load();
    while (w != 0xFFFF && !f->wRefCount.compare_exchange_weak(w, (Uint16_t)(w + 1))) {
    }
    if (g_latchDistribSwitch.load(std::memory_order_relaxed))
        buf_latch_count(f->ppPage->byPageType, dwMode != OS_RSC_S ? TRUE : FALSE);
    buf_readahead_drop(f);
    if (f->ppPage->byLogicCorrupt != 0) {
        OSRscRelease(buf_frame_index(f));
        ELOGSetLastError_(BUFERR_PAGE_LOGIC_CORRUPT, (Uint32_t)wFileId, (Uint32_t)dwPageId);
        return nullptr;
    }
    return f->ppPage;
}

void BUFUnlatch(PageP_t ppPage)
{
    if (ppPage == nullptr)
        return;
    BUFFrameP_t f = buf_frame_of(ppPage);
    // A direct-path slot stays latched by its buffer until it is written.
    if (f->byDpBuffer.load())
        return;
    Id_t id = buf_frame_index(f);
    KV_ASSERT(OSRscGetRscWord(id) != 0);
    KV_ASSERT(OSRscGetMode(id) != OS_RSC_X || OSRscCheckIfMine(id));
    // Only an exclusive holder writes the byte (the redo writer), so under
    // a shared latch it is 0 already and the readers leave the page alone.
    // The exclusive holder may have given the page its segment (a format):
    // it publishes the id for the free scanner.
    if (OSRscGetMode(id) != OS_RSC_S) {
        ppPage->byReserved2 = 0;
        buf_publish_seg_id(f);
    }
    OSRscRelease(id);
}

Id16_t BUFGetFileId(PageP_t ppPage)
{
    return buf_frame_of(ppPage)->pbpPage.load()->wFileId.load();
}

Id32_t BUFGetPageId(PageP_t ppPage)
{
    return buf_frame_of(ppPage)->pbpPage.load()->dwPageId.load();
}

Bool_t BUFFromDPBuffer(PageP_t ppPage)
{
    return buf_frame_of(ppPage)->byDpBuffer.load() ? TRUE : FALSE;
}

Bool_t BUFIsCurrent(PageP_t ppPage)
{
    return buf_frame_of(ppPage)->bCurrentVersion.load() ? TRUE : FALSE;
}

// Turns the caller's shared latch into an exclusive one when it is the only
// holder of a current page.
Bool_t BUFTryUpgrade(PageP_t ppPage)
{
    BUFFrameP_t f = buf_frame_of(ppPage);
    if (!f->bCurrentVersion.load())
        return FALSE;
    buf_before_upgrade();
    const Id_t id = buf_frame_index(f);
    if (!OSRscTryUpgrade(id))
        return FALSE;
    // Another holder may have cloned the page between the check and the
    // upgrade: the frame is then a copy and stays shared.
    if (!f->bCurrentVersion.load()) {
        OSRscDegrade(id);
        return FALSE;
    }
    return TRUE;
}

void BUFDegradeLatch(PageP_t ppPage)
{
    Id_t id = buf_frame_index(buf_frame_of(ppPage));
    KV_ASSERT(OSRscGetMode(id) == OS_RSC_X && OSRscCheckIfMine(id));
    OSRscDegrade(id);
}
