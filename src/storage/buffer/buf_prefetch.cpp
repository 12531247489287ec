// Prefetch (runs of consecutive pages read ahead with one scattered
// asynchronous read each), the warm-up, and the diagnostic walks over the
// frames.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "src/storage/buffer/buf_internal.h"

#include "os/kv_assert.h"
#include "src/os/os_aio.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "src/os/os_heap.h"
#include "src/os/os_thread.h"
#include "src/storage/tablespace/ts.h"

Count_t DB_CFG_BUF_WARMUP_MAX_PREFETCH_PAGES = 8;

namespace {

enum VectoredIORequestType_t { REQUEST_TYPE_NUL = 0, REQUEST_TYPE_PREFETCH = 1, REQUEST_TYPE_GROUPFLUSH = 2 };

// One run: the fields, then one frame per page (NULL for a page that needs
// no read), in one heap block.
typedef struct tagVectoredIORequest {
    VectoredIORequestType_t dwReqestType;
    Id16_t wFileId;
    Id32_t dwStartPage;
    Count32_t dwPageNum;
    Caddr_t *psBuffer;
    Id_t dwThreadId; // the caller, then the asynchronous request's handle
    Uint64_t lwStartTime;
    BUFFrameP_t apBufFrames[1];
} VectoredIORequest_t, *VectoredIORequestP_t;

VectoredIORequestP_t buf_init_prefetch_request(Id16_t wFileId, Id32_t dwPageId, Count32_t n)
{
    Size_t dwSize = offsetof(VectoredIORequest_t, apBufFrames) + sizeof(BUFFrameP_t) * n;
    VectoredIORequestP_t r = (VectoredIORequestP_t)OSAllocHeap(OS_g_hGlobalHeap, dwSize);
    if (r == nullptr)
        return nullptr;
    r->dwReqestType = REQUEST_TYPE_PREFETCH;
    r->wFileId = wFileId;
    r->dwStartPage = dwPageId;
    r->dwPageNum = n;
    r->psBuffer = nullptr;
    r->dwThreadId = (Id_t)OSGetCurrentThreadId();
    r->lwStartTime = 0;
    for (Count32_t i = 0; i < n; i++)
        r->apBufFrames[i] = nullptr;
    return r;
}

void buf_free_prefetch_request(VectoredIORequestP_t r)
{
    if (r->psBuffer != nullptr)
        OSFreeHeap(r->psBuffer);
    OSFreeHeap(r);
}

// One touch more for a page a read-ahead caller latches soon: the clock
// passes it over once more, without a hold (a buffered page is not counted
// against the caller's bound, so it must stay freeable).
void buf_readahead_touch(BUFFrameP_t f)
{
    Uint16_t w = f->wRefCount.load();
    while (w < 2 && !f->wRefCount.compare_exchange_weak(w, (Uint16_t)(w + 1))) {
    }
}

// Any frame of (file, page) on its chain, walked without the lock; with
// bTouch the frames found get a touch (buf_readahead_touch). A frame met
// while it changes pages gains at most a touch.
bool buf_prefetch_buffered(Id16_t wFileId, Id32_t dwPageId, bool bTouch = false)
{
    FrameBucketP_t b = &BUF_m_aFrameBuckets[buf_bucket_of(wFileId, dwPageId)];
    Uint32_t n = b->dwBufFrameCount.load();
    bool bFound = false;
    for (BUFFrameP_t f = b->pBufFrameList.load(); f != nullptr && n-- > 0; f = f->pBufFrameNext.load()) {
        if (buf_desc_is(f->pbpPage.load(), wFileId, dwPageId)) {
            if (!bTouch)
                return true;
            buf_readahead_touch(f);
            bFound = true;
        }
    }
    return bFound;
}

// An installed frame whose page was not read: out of the hash again and
// back on the free lists, its reading latch released. A prefetch only reads
// ahead, so its failure decides nothing: whoever latches the page next
// reads it again, and only a failure of that read is reported. Searchers
// waiting on the reading latch find the frame no longer holds the page and
// search again.
void buf_prefetch_drop_frame(BUFFrameP_t f)
{
    const Uint32_t dwBucket = f->dwHashIndex.load();
    OSAcquireMutexX(&BUF_m_aspinBuckets[dwBucket], __func__);
    buf_remove_cur_from_bucket(f);
    OSReleaseMutexX(&BUF_m_aspinBuckets[dwBucket]);
    f->bPrefetching.store(0);
    // The free list wants it exclusive; the reading hold becomes one.
    buf_reset_and_add_bufframe_to_freelist(f);
}

// The installed frames of a run that will not be read: out of the hash
// again and back on the free lists (nothing became of them).
void buf_prefetch_uninstall(VectoredIORequestP_t r)
{
    for (Count32_t i = 0; i < r->dwPageNum; i++) {
        BUFFrameP_t f = r->apBufFrames[i];
        if (f != nullptr)
            buf_prefetch_drop_frame(f);
    }
}

Bool_t buf_group_read_callback(Handle_t hRequest, Bool_t, Bool_t bSuccess)
{
    VectoredIORequestP_t r = (VectoredIORequestP_t)hRequest;
    Handle_t fh = nullptr;
    if (!bSuccess)
        fh = BUF_m_hooks.fnGetFileHandle(r->wFileId);
    for (Count32_t i = 0; i < r->dwPageNum; i++) {
        BUFFrameP_t f = r->apBufFrames[i];
        if (f == nullptr)
            continue;
        f->ppPage->pBufFrame = f;
        bool bOk = bSuccess != 0;
        if (!bOk) {
            // The run failed as a whole: each page is read again alone, so
            // a healthy page stays read. A damaged one is dropped unreported:
            // the latch that wants it reads it and reports it, once.
            bOk = fh != nullptr && OSReadFileUnreported(fh, (Caddr_t)f->ppPage, r->dwStartPage + i, 1);
            f->ppPage->pBufFrame = f;
        }
        if (!bOk) {
            buf_prefetch_drop_frame(f);
            continue;
        }
        buf_publish_seg_id(f);
        BUF_g_lwPageReads.fetch_add(1);
        f->bPrefetching.store(0);
        OSRscRelease(buf_frame_index(f));
    }
    buf_free_prefetch_request(r);
    return TRUE;
}

// Installs frames for the pages of [dwPageId, dwPageId + n) that are not
// buffered; stops early (answering the pages it covered) when a free frame
// is not to be had at once while it holds installed frames, so it never
// waits for one while it holds any. *ppReq gets the run's request, NULL
// when nothing needs a read; FALSE when the request could not be made.
Bool_t buf_prefetch_range_collect(Id16_t wFileId, Id32_t dwPageId, Count32_t n, bool bHold,
                                  VectoredIORequestP_t *ppReq, Count32_t *pdwCovered)
{
    VectoredIORequestP_t r = nullptr;
    BUFFrameP_t pSpare = nullptr;
    Count32_t i = 0;
    Bool_t bOk = TRUE;
    for (; i < n; i++) {
        const Id32_t p = dwPageId + i;
        if (buf_prefetch_buffered(wFileId, p, bHold))
            continue;
        if (pSpare == nullptr) {
            pSpare = r == nullptr ? buf_alloc_free_page(OS_RSC_Z) : buf_try_alloc_free_page(OS_RSC_Z);
            if (pSpare == nullptr)
                break; // what is collected is read now
        }
        const Uint32_t dwBucket = buf_bucket_of(wFileId, p);
        OSAcquireMutexX(&BUF_m_aspinBuckets[dwBucket], __func__);
        if (BUFFrameP_t pThere = buf_chain_find_locked(dwBucket, wFileId, p); pThere != nullptr) {
            if (bHold)
                buf_readahead_touch(pThere);
            OSReleaseMutexX(&BUF_m_aspinBuckets[dwBucket]);
            continue; // the spare serves the next page
        }
        if (r == nullptr) {
            r = buf_init_prefetch_request(wFileId, dwPageId, n);
            if (r == nullptr) {
                OSReleaseMutexX(&BUF_m_aspinBuckets[dwBucket]);
                bOk = FALSE;
                break;
            }
        }
        pSpare->wRefCount.store(1);
        if (bHold)
            buf_readahead_hold(pSpare);
        pSpare->bPrefetching.store(1);
        pSpare->bCurrentVersion.store(1);
        pSpare->dwHashIndex.store(dwBucket);
        buf_chain_install_locked(pSpare, dwBucket, wFileId, p);
        OSReleaseMutexX(&BUF_m_aspinBuckets[dwBucket]);
        r->apBufFrames[i] = pSpare;
        pSpare = nullptr;
    }
    if (pSpare != nullptr)
        buf_reset_and_add_bufframe_to_freelist(pSpare);
    if (bOk && r != nullptr) {
        r->dwPageNum = i; // the run read: up to where the collect stopped
        r->psBuffer = (Caddr_t *)OSAllocHeap(OS_g_hGlobalHeap, sizeof(Caddr_t) * (i != 0 ? i : 1));
        if (r->psBuffer == nullptr) {
            bOk = FALSE;
        } else {
            for (Count32_t k = 0; k < i; k++)
                r->psBuffer[k] = r->apBufFrames[k] != nullptr ? (Caddr_t)r->apBufFrames[k]->ppPage : nullptr;
        }
    }
    if (!bOk) {
        ELOGSetLastError_(OSERR_MEMORY_ALLOC, "buf_prefetch_range_collect", ENOMEM);
        if (r != nullptr) {
            r->dwPageNum = i;
            buf_prefetch_uninstall(r);
            buf_free_prefetch_request(r);
        }
        return FALSE;
    }
    *ppReq = r;
    *pdwCovered = i;
    return TRUE;
}

// Starts the run's read; on any failure the installed frames are taken out
// of the hash again, their pages left to whoever latches them.
Bool_t buf_group_read_async(VectoredIORequestP_t r, Handle_t fh)
{
    Handle_t hTicket = nullptr;
    Handle_t hAio = OSRegisterReadFileScatterAsync(fh, r->psBuffer, r->dwStartPage, r->dwPageNum,
                                                   buf_group_read_callback, r, &hTicket);
    if (hAio != nullptr) {
        const Id_t dwSelf = (Id_t)OSGetCurrentThreadId();
        r->dwThreadId = (Id_t)(intptr_t)hAio;
        // The completion releases the latches: they are handed over first.
        for (Count32_t i = 0; i < r->dwPageNum; i++) {
            if (r->apBufFrames[i] != nullptr)
                (void)OSRscTransmitOwner(buf_frame_index(r->apBufFrames[i]), dwSelf, r->dwThreadId);
        }
        if (OSSubmitAsyncIO(hTicket) != nullptr)
            return TRUE;
        (void)OSUnsubmitAsyncIO(hTicket);
        for (Count32_t i = 0; i < r->dwPageNum; i++) {
            if (r->apBufFrames[i] != nullptr)
                (void)OSRscTransmitOwner(buf_frame_index(r->apBufFrames[i]), r->dwThreadId, dwSelf);
        }
    }
    buf_prefetch_uninstall(r);
    buf_free_prefetch_request(r);
    return FALSE;
}

bool buf_pageid_less(const PageIdPart_t &a, const PageIdPart_t &b)
{
    return a.wFileId != b.wFileId ? a.wFileId < b.wFileId : a.dwPageId < b.dwPageId;
}

bool buf_frame_dirty(BUFFrameP_t f, BUFPageP_t d)
{
    (void)f;
    return d != &BUF_m_invalidPage && buf_desc_dirty(d);
}

} // namespace

namespace {

Bool_t buf_prefetch_range(Id16_t wFileId, Id32_t dwPageId, Count32_t dwPageNum, bool bHold)
{
    // Only pages of an open file, before its end, are read ahead, in runs
    // one asynchronous request takes: a run the I/O refuses would read none
    // of its pages. A page left out is read by whoever latches it.
    Handle_t fh = BUF_m_hooks.fnGetFileHandle != nullptr ? BUF_m_hooks.fnGetFileHandle(wFileId) : nullptr;
    if (fh == nullptr) {
        ELOGSetLastError_(BUFERR_FILE_NOT_OPEN, (Uint32_t)wFileId);
        return FALSE;
    }
    Bool_t bOk = TRUE;
    const Count32_t dwFilePages = OSGetFileSize(fh);
    if (dwPageId >= dwFilePages || dwFilePages - dwPageId < dwPageNum) {
        ELOGSetLastError_(OSERR_FILE_PAGE_RANGE,
                          static_cast<const char *>(static_cast<FileHandleP_t>(fh)->szPath), dwPageId,
                          dwPageNum, 1, 1, 0);
        bOk = FALSE;
        dwPageNum = dwPageId >= dwFilePages ? 0 : dwFilePages - dwPageId;
    }
    constexpr Count32_t kMaxRunPages = (Count32_t)(OS_AIO_MAX_REQUEST_BYTES / PAGE_SIZE_DATA);
    Count32_t dwDone = 0;
    while (dwDone < dwPageNum) {
        VectoredIORequestP_t r = nullptr;
        Count32_t dwCovered = 0;
        if (!buf_prefetch_range_collect(wFileId, dwPageId + dwDone,
                                        std::min(dwPageNum - dwDone, kMaxRunPages), bHold, &r, &dwCovered))
            return FALSE;
        if (r != nullptr && !buf_group_read_async(r, fh))
            bOk = FALSE;
        dwDone += dwCovered;
        if (dwCovered == 0)
            break; // not even one frame to be had
    }
    return bOk;
}

Bool_t buf_prefetch_pages(Count32_t dwPageNum, PageIdPart_t *pipPageIds, bool bHold)
{
    if (dwPageNum == 0)
        return TRUE;
    std::sort(pipPageIds, pipPageIds + dwPageNum, buf_pageid_less);
    PageIdPart_t start = pipPageIds[0];
    Count32_t dwLen = 1;
    for (Count32_t i = 1; i < dwPageNum; i++) {
        const PageIdPart_t id = pipPageIds[i];
        if (id.wFileId == start.wFileId && id.dwPageId == start.dwPageId)
            continue;
        if (id.wFileId == start.wFileId && id.dwPageId == start.dwPageId + dwLen) {
            dwLen++;
            continue;
        }
        (void)buf_prefetch_range(start.wFileId, start.dwPageId, dwLen, bHold);
        start = id;
        pipPageIds[0] = id; // the first slot holds the current run's start
        dwLen = 1;
    }
    (void)buf_prefetch_range(start.wFileId, start.dwPageId, dwLen, bHold);
    return TRUE;
}

} // namespace

Bool_t BUFPrefetchRange(Id16_t wFileId, Id32_t dwPageId, Count32_t dwPageNum)
{
    return buf_prefetch_range(wFileId, dwPageId, dwPageNum, false);
}

Bool_t BUFPrefetchPages(Count32_t dwPageNum, PageIdPart_t *pipPageIds)
{
    return buf_prefetch_pages(dwPageNum, pipPageIds, false);
}

Bool_t BUFReadAheadPages(Count32_t dwPageNum, PageIdPart_t *pipPageIds)
{
    // The batch is the replay's next demand for frames: the free scanner
    // sizes its target by it.
    buf_note_frame_demand(dwPageNum);
    return buf_prefetch_pages(dwPageNum, pipPageIds, true);
}

void BUFReadAheadRelease(Id16_t wFileId, Id32_t dwPageId)
{
    // Walked without the lock, as the collect looks pages up: a frame met
    // while it changes pages loses at most its hold early.
    FrameBucketP_t b = &BUF_m_aFrameBuckets[buf_bucket_of(wFileId, dwPageId)];
    Uint32_t n = b->dwBufFrameCount.load();
    for (BUFFrameP_t f = b->pBufFrameList.load(); f != nullptr && n-- > 0; f = f->pBufFrameNext.load()) {
        if (buf_desc_is(f->pbpPage.load(), wFileId, dwPageId))
            buf_readahead_drop(f);
    }
}

Bool_t BUFReadAheadTouch(Id16_t wFileId, Id32_t dwPageId)
{
    return buf_prefetch_buffered(wFileId, dwPageId, true) ? TRUE : FALSE;
}

Count_t BUFReadAheadHeld(void)
{
    const Int64_t n = BUF_g_dwReadAheadHeld.load(std::memory_order_relaxed);
    return n > 0 ? (Count_t)n : 0;
}

Bool_t BUFPageLatched(Id16_t wFileId, Id32_t dwPageId)
{
    // The chain is walked without the bucket lock, as a latch's search
    // does; a frame being read is latched in the reading mode until its
    // read ends.
    BUFFrameP_t f = buf_lookup_current(wFileId, dwPageId);
    return f != nullptr && !f->byReadError.load() && OSRscGetRscWord(buf_frame_index(f)) != 0 ? TRUE : FALSE;
}

Bool_t BUFPrefetchDone(Id16_t wFileId, Id32_t dwPageId)
{
    const Uint32_t dwBucket = buf_bucket_of(wFileId, dwPageId);
    OSAcquireMutexX(&BUF_m_aspinBuckets[dwBucket], __func__);
    Bool_t b = buf_chain_find_locked(dwBucket, wFileId, dwPageId) != nullptr ? TRUE : FALSE;
    OSReleaseMutexX(&BUF_m_aspinBuckets[dwBucket]);
    return b;
}

void BUFWarmup(Bool_t bIgnoreUSeg)
{
    printf("Begin Warmup the Buffer ...\n");
    printf("1. Evaluate Data Page Number ...\n");
    std::vector<DataFileDesc_t> files;
    Uint64_t lwTotal = 0;
    Handle_t h = TSFindDataFileBegin();
    if (h != nullptr) {
        DataFileDesc_t d;
        while (TSFindDataFileNext(h, &d)) {
            if (bIgnoreUSeg && strstr(d.szPath, "ubs") != nullptr)
                continue;
            printf("\t%s: %d PAGES\n", d.szPath, (int)(d.lwSize / PAGE_SIZE_DATA));
            lwTotal += d.lwSize;
            files.push_back(d);
        }
        TSFindDataFileClose(h);
    }
    const Uint64_t lwPages = lwTotal / PAGE_SIZE_DATA;
    printf("\tTotal Pages: %d\n", (int)lwPages);
    if (lwPages > DB_CFG_BUF_DATA_BUFFER_PAGES) {
        printf("Buffer is INADEQUATE to load all data files, quit!\n");
        return;
    }
    printf("2. Load Data Pages From Disk ...\n");
    for (const DataFileDesc_t &d : files) {
        if (d.lwSize < PAGE_SIZE_DATA)
            continue;
        for (Uint64_t p = 0; p < d.lwSize / PAGE_SIZE_DATA; p++) {
            PageP_t pp = BUFLatch(d.wFileId, (Id32_t)p, 1, nullptr);
            if (pp != nullptr)
                BUFUnlatch(pp);
        }
    }
    const Count_t dwFree = BUFGetFreePageCount();
    printf("Buffer Warmup complete!\n");
    printf("\tBuffer Used Pages: %d\n", (int)(DB_CFG_BUF_DATA_BUFFER_PAGES - dwFree));
    printf("\tBuffer Free Pages: %d\n", (int)dwFree);
}

Size_t GetBUFMemorySize(void)
{
    return (Size_t)DB_CFG_BUF_FREELIST_SEGMENTS * 48 + (Size_t)DB_CFG_BUF_DATA_BUFFER_PAGES * 8432 +
           (Size_t)DB_CFG_BUF_DPLIST_ENTRIES * 72;
}

Size_t GetBUFDirtyPageListSize(void)
{
    return 72;
}

Count_t BUFGetDirtyPageCount(void)
{
    Count_t n = 0;
    for (Count_t i = 0; i < BUF_m_dwPages; i++) {
        BUFFrameP_t f = &BUF_m_aBufFrames[i];
        if (buf_frame_dirty(f, f->pbpPage.load()))
            n++;
    }
    return n;
}

Bool_t BUFLatchSHold(void)
{
    for (Count_t i = 0; i < BUF_m_dwPages; i++) {
        if (OSRscGetMode((Id_t)i) == OS_RSC_S)
            return TRUE;
    }
    return FALSE;
}

Thread_t BUFLatchXHold(void)
{
    for (Count_t i = 0; i < BUF_m_dwPages; i++) {
        OSRscMode_t m = OSRscGetMode((Id_t)i);
        if (m == OS_RSC_X || m == OS_RSC_Z)
            return (Thread_t)OSRscGetOwner((Id_t)i);
    }
    return 0;
}

namespace {

Count_t buf_exist_unlatch(bool bTask, Count16_t wTask)
{
    char szName[64];
    snprintf(szName, sizeof szName, "E:\\%lld", (long long)OSGetCurrentThreadId());
    FILE *fp = nullptr;
    Count_t n = 0;
    for (Count_t i = 0; i < BUF_m_dwPages; i++) {
        if (OSRscGetRscWord((Id_t)i) == 0 || !OSRscCheckIfMine((Id_t)i))
            continue;
        n++;
        if (fp == nullptr)
            fp = fopen(szName, "a+");
        if (fp == nullptr)
            continue; // counted without its line
        BUFPageP_t d = BUF_m_aBufFrames[i].pbpPage.load();
        if (bTask)
            fprintf(fp, "%d %d %d %d\n", (int)wTask, (int)OSRscGetMode((Id_t)i), (int)d->wFileId.load(),
                    (int)d->dwPageId.load());
        else
            fprintf(fp, "%d %d %d\n", (int)OSRscGetMode((Id_t)i), (int)d->wFileId.load(),
                    (int)d->dwPageId.load());
    }
    if (fp != nullptr)
        fclose(fp);
    return n;
}

} // namespace

Count_t BUF_EXIST_UNLATCH_BD(void)
{
    return buf_exist_unlatch(false, 0);
}

Count_t BUF_EXIST_UNLATCH_BD_AFTER(Count16_t wTask)
{
    return buf_exist_unlatch(true, wTask);
}

void sa_fetch_buffer_desc(BufferDescContextP_t pCtx)
{
    BufferDescP_t r = (BufferDescP_t)pCtx->pBufferDescCxt;
    const Count_t i = (Count_t)pCtx->lwNextFetchId++;
    if (r == nullptr || i >= BUF_m_dwPages)
        return;
    BUFFrameP_t f = &BUF_m_aBufFrames[i];
    BUFPageP_t d = f->pbpPage.load();
    if (r->szState != nullptr)
        memset(r->szState, 0, 127);
    r->byReadError = f->byReadError.load();
    r->byPageType = f->ppPage != nullptr ? f->ppPage->byPageType : 0;
    r->wRefCount = f->wRefCount.load();
    r->dwRscWord = OSRscGetRscWord((Id_t)i);
    r->dwHashIndex = f->dwHashIndex.load();
    r->wSpare = 0;
    Bool_t bTemp = FALSE;
    if (d != &BUF_m_invalidPage && TSIsTempTablespaceByFileId(d->wFileId.load(), &bTemp)) {
        r->byDirty = buf_desc_dirty(d) ? 1 : 0;
        r->byTempFile = bTemp ? 1 : 0;
        r->wFileId = d->wFileId.load();
        r->wTableSpaceId = TSGetTableSpaceIdByFileId(d->wFileId.load());
        r->dwPageId = d->dwPageId.load();
    } else {
        r->byDirty = 0;
        r->byTempFile = 0;
        r->wFileId = 0xFFFF;
        r->wTableSpaceId = 0xFFFF;
        r->dwPageId = 0xFFFF;
    }
    if (r->szState == nullptr)
        return;
    const OSRscMode_t m = OSRscGetMode((Id_t)i);
    const char *s;
    if (d == &BUF_m_invalidPage)
        s = "FREE";
    else if (d->dwFlush.load() != 0)
        s = "WRITE";
    else if (m == OS_RSC_Z)
        s = "READ";
    else if (!f->bCurrentVersion.load())
        s = m == OS_RSC_X ? "XCR" : "CR";
    else
        s = m == OS_RSC_X ? "XCUR" : "SCUR";
    snprintf(r->szState, 127, "%s", s);
}
