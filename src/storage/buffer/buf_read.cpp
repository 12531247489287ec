// Bringing a page into the pool: the synchronous read of a missed page and
// BUFAlloc, which installs a page for a caller that formats it.
#include <cstring>

#include "src/storage/buffer/buf_internal.h"

#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/storage/buffer/buf_stats.h"

// Any frame of (file, page) on the chain; the bucket lock is held.
BUFFrameP_t buf_chain_find_locked(Uint32_t dwBucket, Id16_t wFileId, Id32_t dwPageId)
{
    KV_ASSERT(OSMutexHeldByMe(&BUF_m_aspinBuckets[dwBucket]));
    for (BUFFrameP_t f = BUF_m_aFrameBuckets[dwBucket].pBufFrameList.load(); f != nullptr;
         f = f->pBufFrameNext.load())
        if (buf_desc_is(f->pbpPage.load(), wFileId, dwPageId))
            return f;
    return nullptr;
}

// Puts a latched spare frame at the head of its chain as the current frame
// of (file, page); the bucket lock is held.
void buf_chain_install_locked(BUFFrameP_t f, Uint32_t dwBucket, Id16_t wFileId, Id32_t dwPageId)
{
    KV_ASSERT(OSMutexHeldByMe(&BUF_m_aspinBuckets[dwBucket]));
    FrameBucketP_t b = &BUF_m_aFrameBuckets[dwBucket];
    BUFPageP_t d = f->pbpAlloc;
    d->wFileId.store(wFileId);
    d->dwPageId.store(dwPageId);
    d->dwCURIndex.store(buf_frame_index(f));
    f->pbpPage.store(d);
    f->pBufFrameNext.store(b->pBufFrameList.load());
    b->pBufFrameList.store(f);
    b->dwBufFrameCount.fetch_add(1);
}

namespace {

// Zeroes the header fields a freshly installed page must not inherit: bytes
// 0-31 and 40-47; pBufFrame points at the frame.
void buf_reset_header(BUFFrameP_t f)
{
    Caddr_t s = (Caddr_t)f->ppPage;
    memset(s, 0, 32);
    memset(s + 40, 0, 8);
    f->ppPage->pBufFrame = f;
}

} // namespace

Bool_t buf_read_page(Id16_t wFileId, Id32_t dwPageId)
{
    Uint32_t dwBucket = buf_bucket_of(wFileId, dwPageId);
    BUFFrameP_t f = buf_alloc_free_page(OS_RSC_Z);
    f->bCurrentVersion.store(1);
    f->wRefCount.store(1);
    f->dwHashIndex.store(dwBucket);

    OSAcquireMutexX(&BUF_m_aspinBuckets[dwBucket], __func__);
    if (buf_chain_find_locked(dwBucket, wFileId, dwPageId) != nullptr) {
        // Another thread got there first: its frame serves the caller.
        OSReleaseMutexX(&BUF_m_aspinBuckets[dwBucket]);
        buf_reset_and_add_bufframe_to_freelist(f);
        return TRUE;
    }
    buf_chain_install_locked(f, dwBucket, wFileId, dwPageId);
    OSReleaseMutexX(&BUF_m_aspinBuckets[dwBucket]);

    // From here searchers find the frame and wait on its reading latch.
    Handle_t h = BUF_m_hooks.fnGetFileHandle != nullptr ? BUF_m_hooks.fnGetFileHandle(wFileId) : nullptr;
    Bool_t bOk = FALSE;
    if (h == nullptr) {
        ELOGSetLastError_(BUFERR_FILE_NOT_OPEN, (Uint32_t)wFileId);
    } else {
        bOk = OSReadFile(h, (Caddr_t)f->ppPage, dwPageId, 1);
        BUF_g_lwPageReads.fetch_add(1);
    }
    if (bOk) {
        f->ppPage->pBufFrame = f;
        buf_publish_seg_id(f);
        f->wRefCount.store(2);
        if (BUF_m_bStats.load())
            _nbs_add_io_action(f->ppPage->sipSeg.QuadPart, wFileId, dwPageId, 1, IO_ACTION_ASYNC_READ);
    }
    f->byReadError.store(bOk ? 0 : 1);
    OSRscRelease(buf_frame_index(f));
    return bOk;
}

PageP_t BUFAlloc(Id16_t wFileId, Id32_t dwPageId)
{
    if (buf_file_is_missing(wFileId))
        return nullptr;
    Uint32_t dwBucket = buf_bucket_of(wFileId, dwPageId);
    MutexP_t pLock = &BUF_m_aspinBuckets[dwBucket];
    BUFFrameP_t pSpare = buf_alloc_free_page(OS_RSC_X);
    for (;;) {
        BUFFrameP_t f = nullptr;
        for (BUFFrameP_t p = BUF_m_aFrameBuckets[dwBucket].pBufFrameList.load(); p != nullptr;
             p = p->pBufFrameNext.load()) {
            BUFPageP_t d = p->pbpPage.load();
            if (d == &BUF_m_invalidPage || !p->bCurrentVersion.load())
                break;
            if (buf_desc_is(d, wFileId, dwPageId)) {
                f = p;
                break;
            }
        }
        if (f != nullptr) {
            Id_t id = buf_frame_index(f);
            OSRscAcquire(id, OS_RSC_X, TRUE, buf_latch_wait_callback, nullptr);
            if (!buf_desc_is(f->pbpPage.load(), wFileId, dwPageId) || !f->bCurrentVersion.load()) {
                OSRscRelease(id);
                continue;
            }
            buf_reset_and_add_bufframe_to_freelist(pSpare);
            if (f->wCRCount.load() != 0)
                buf_clear_cur_bufframe(f);
            if (f->byReadError.load()) {
                f->byReadError.store(0);
                buf_reset_header(f);
            }
            return f->ppPage;
        }
        pSpare->bCurrentVersion.store(1);
        pSpare->wRefCount.store(1);
        pSpare->dwHashIndex.store(dwBucket);
        OSAcquireMutexX(pLock, __func__);
        BUFFrameP_t pThere = buf_chain_find_locked(dwBucket, wFileId, dwPageId);
        if (pThere != nullptr) {
            Uint16_t w = pThere->wRefCount.load();
            if (w != 0xFFFF)
                pThere->wRefCount.store((Uint16_t)(w + 1));
            OSReleaseMutexX(pLock);
            pSpare->bCurrentVersion.store(0);
            continue;
        }
        buf_reset_header(pSpare);
        buf_chain_install_locked(pSpare, dwBucket, wFileId, dwPageId);
        OSReleaseMutexX(pLock);
        if (BUF_m_bStats.load())
            _nbs_add_buf_action(pSpare->ppPage->sipSeg.QuadPart, wFileId, dwPageId, BUF_ACTION_ALLOC);
        return pSpare->ppPage;
    }
}
