// Extents: the update handle, the choice of the file to allocate from, and
// the allocation and release of one extent through the allocation maps.
#include "src/storage/tablespace/ts_internal.h"

#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/logrec/lr.h"

Handle_t TSBeginUpdate(AcXid_t aXid, Id16_t wTableSpaceId, Bool_t bAlloc, Uint32_t dwExtentNum)
{
    if (aXid.dwQuadPart == (Uint32_t)-1)
        return nullptr;
    TsUpdateHandleP_t h = (TsUpdateHandleP_t)OSAllocHeap(ts_local_heap(), sizeof(TsUpdateHandle_t));
    if (h == nullptr)
        return nullptr;
    h->aXid = aXid;
    h->wTableSpaceId = wTableSpaceId;
    h->bAlloc = bAlloc;
    h->dwExtentNum = dwExtentNum;
    return h;
}

void TSEndUpdate(Handle_t hAlloc)
{
    if (hAlloc != nullptr)
        OSFreeHeap(hAlloc);
}

Bool_t ts_resort_tablespace(DataFileIndexP_t pFirst)
{
    KV_ASSERT(OSMutexHeldByMe(&pFirst->spinAlloc));
    DataFileIndexP_t pBest = nullptr;
    Uint32_t dwBestFree = 0, dwBestPct = 0;
    for (DataFileIndexP_t f = pFirst; f != nullptr; f = f->pdfiNext) {
        Bool_t bOk = TRUE;
        const Uint32_t dwFree = ts_get_free_extents(f->wFileId, f->dwTotalExtents, &bOk);
        if (!bOk)
            return FALSE;
        const Uint32_t dwPct = f->dwTotalExtents == 0 ? 0 : (Uint32_t)(dwFree * 100.0 / f->dwTotalExtents);
        if (pBest == nullptr || dwPct > dwBestPct || (dwPct == dwBestPct && dwFree > dwBestFree)) {
            pBest = f;
            dwBestFree = dwFree;
            dwBestPct = dwPct;
            // File 0 with nothing but its first extent in use ends the
            // choice.
            if (f->wFileId == 0 && f->dwTotalExtents - dwFree == 1)
                break;
        }
    }
    if (pBest == nullptr || dwBestFree == 0)
        return TRUE;
    pFirst->pdfiCurAlloc = pBest;
    const Uint32_t dwCap = pBest->dwTotalExtents < 6500 ? 64 : pBest->dwTotalExtents / 100;
    pFirst->dwRemainAlloc = dwBestFree < dwCap ? dwBestFree : dwCap;
    return TRUE;
}

namespace {

// Called with the allocation lock: a quota on some file, growing the
// tablespace when allowed. FALSE with a code when none can be had.
Bool_t ts_ensure_quota(AcXid_t aXid, DataFileIndexP_t pFirst, Bool_t bExtended)
{
    if (pFirst->dwRemainAlloc != 0 && pFirst->pdfiCurAlloc != nullptr)
        return TRUE;
    if (!ts_resort_tablespace(pFirst))
        return FALSE;
    while (pFirst->dwRemainAlloc == 0) {
        if (!bExtended) {
            ELOGSetLastError_(TSERR_NO_FREE_EXTENT);
            return FALSE;
        }
        if (!ts_extend_tablespace(aXid, pFirst) || !ts_resort_tablespace(pFirst))
            return FALSE;
    }
    return TRUE;
}

// Searches the cursor's map page of f for a free extent inside the file;
// its bit, or all ones. The page stays latched when a bit is found.
Uint32_t ts_search_gam(DataFileIndexP_t f, PageP_t p)
{
    if (ts_gam_free(p) == 0)
        return (Uint32_t)-1;
    const Uint64_t lwFirstExtent = f->pipCurGam.dwPageId / TS_EXTENT_PAGES;
    for (; f->dwCurAlloc < TS_GAM_EXTENTS; f->dwCurAlloc++) {
        if (ts_gam_bit(p, f->dwCurAlloc))
            continue;
        if (lwFirstExtent + f->dwCurAlloc < f->dwTotalExtents)
            return f->dwCurAlloc;
        break; // past the end of the file
    }
    return (Uint32_t)-1;
}

// Moves the cursor of f to its next map page, wrapping to page 1; TRUE on a
// wrap.
bool ts_next_gam(DataFileIndexP_t f)
{
    f->dwCurAlloc = 1;
    const Uint64_t lwNext = (Uint64_t)f->pipCurGam.dwPageId + TS_GAM_PAGE_SPAN;
    if (lwNext >= (Uint64_t)f->dwTotalExtents * TS_EXTENT_PAGES) {
        f->pipCurGam.dwPageId = 1;
        return true;
    }
    f->pipCurGam.dwPageId = (Id32_t)lwNext;
    return false;
}

// Takes bit dwBit of the latched map page p: undo, redo, the change, the
// page sequence step.
Bool_t ts_take_extent(AcXid_t aXid, DataFileIndexP_t f, PageP_t p, Uint32_t dwBit, Uint64_t *plwInitSeq,
                      Bool_t bNeedUndo)
{
    if (!BUFPreUpdate(aXid, p))
        return FALSE;
    // The undo record first: a redo in the log is never without the means
    // to take it back.
    if (bNeedUndo) {
        RowIdPart_t ula = LRWriteUndoRecord(aXid, LR_GAM_ALLOC_EXTENT, p, dwBit);
        if (ula.QuadPart == 0)
            return FALSE;
    }
    if (!LRWriteRedoLog(aXid, LR_GAM_ALLOC_EXTENT, p, dwBit))
        return FALSE;
    f->dwCurAlloc = dwBit + 1;
    ts_gam_alloc_extent_redo(p, dwBit);
    p->lwPageSequence++;
    if (plwInitSeq != nullptr)
        *plwInitSeq = p->lwPageSequence;
    return TRUE;
}

PageId_t ts_alloc_locked(AcXid_t aXid, DataFileIndexP_t pFirst, Uint64_t *plwInitSeq, Bool_t bExtended,
                         Bool_t bNeedUndo)
{
    if (!ts_ensure_quota(aXid, pFirst, bExtended))
        return TS_INVALID_PAGE_ID;
    DataFileIndexP_t f = pFirst->pdfiCurAlloc;
    int nWraps = 0;
    for (;;) {
        PageP_t p = BUFLatch(f->wFileId, f->pipCurGam.dwPageId, (Mode_t)-1, nullptr);
        if (p == nullptr)
            return TS_INVALID_PAGE_ID;
        const Uint32_t dwBit = ts_search_gam(f, p);
        if (dwBit != (Uint32_t)-1) {
            const Id32_t dwGamPage = f->pipCurGam.dwPageId;
            Bool_t bOk = ts_take_extent(aXid, f, p, dwBit, plwInitSeq, bNeedUndo);
            BUFUnlatch(p);
            if (!bOk)
                return TS_INVALID_PAGE_ID;
            if (pFirst->dwRemainAlloc > 0)
                pFirst->dwRemainAlloc--;
            const Uint64_t lwExtent = dwGamPage / TS_EXTENT_PAGES + dwBit;
            return (Uint64_t)f->wFileId << 32 | (Uint32_t)(lwExtent * TS_EXTENT_PAGES);
        }
        BUFUnlatch(p);
        if (ts_next_gam(f) && ++nWraps == 2) {
            // Full: choose again, growing the tablespace when allowed.
            f->dwCurAlloc = 1;
            pFirst->dwRemainAlloc = 0;
            if (!bExtended) {
                ELOGSetLastError_(TSERR_NO_FREE_EXTENT);
                return TS_INVALID_PAGE_ID;
            }
            if (!ts_extend_tablespace(aXid, pFirst) || !ts_ensure_quota(aXid, pFirst, bExtended))
                return TS_INVALID_PAGE_ID;
            f = pFirst->pdfiCurAlloc;
            nWraps = 0;
        }
    }
}

} // namespace

PageId_t TSAllocExtent(Handle_t hAlloc, Uint64_t *plwInitSeq, Bool_t bExtended, Bool_t bNeedUndo)
{
    TsUpdateHandleP_t h = (TsUpdateHandleP_t)hAlloc;
    KV_ASSERT(h != nullptr);
    if (h == nullptr)
        return TS_INVALID_PAGE_ID;
    DataFileIndexP_t pFirst = ts_first_entry(h->wTableSpaceId);
    if (pFirst == nullptr)
        return TS_INVALID_PAGE_ID;
    OSMutexHolder lock(&pFirst->rwlAccess, FALSE, __func__);
    if (!ts_is_first_file(pFirst)) {
        ELOGSetLastError_(TSERR_TS_NOT_IN_USE, (Uint32_t)h->wTableSpaceId);
        return TS_INVALID_PAGE_ID;
    }
    OSMutexHolder alloc(&pFirst->spinAlloc, TRUE, __func__);
    return ts_alloc_locked(h->aXid, pFirst, plwInitSeq, bExtended, bNeedUndo);
}

Bool_t TSFreeExtent(Handle_t hAlloc, PageId_t piPage, Uint64_t lwExtentSeq)
{
    TsUpdateHandleP_t h = (TsUpdateHandleP_t)hAlloc;
    KV_ASSERT(h != nullptr);
    if (h == nullptr)
        return FALSE;
    const Id16_t wFileId = (Id16_t)(piPage >> 32);
    const Uint32_t dwPage = (Uint32_t)piPage;
    const Uint32_t k = dwPage / TS_GAM_PAGE_SPAN;
    const Uint32_t dwBit = dwPage / TS_EXTENT_PAGES - k * TS_GAM_EXTENTS;
    PageP_t p = BUFLatch(wFileId, ts_gam_page_of(k), (Mode_t)-1, nullptr);
    if (p == nullptr)
        return FALSE;
    Bool_t bOk = TRUE;
    if (dwBit != 0 && ts_gam_bit(p, dwBit)) {
        bOk = BUFPreUpdate(h->aXid, p) && LRWriteRedoLog(h->aXid, LR_GAM_FREE_EXTENT, p, dwBit, lwExtentSeq);
        if (bOk) {
            ts_gam_free_extent_redo(p, dwBit, lwExtentSeq);
            p->lwPageSequence++;
        }
    }
    BUFUnlatch(p);
    return bOk;
}
