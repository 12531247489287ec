// Copies of a tablespace's extent bitmaps: per file, the bodies of its map
// pages (free count, reserved word, bitmap), made zeroed or loaded from the
// maps; the segment leak check marks the extents it finds in segments and
// looks for the ones left over.
#include <cstring>

#include "src/storage/tablespace/ts_internal.h"

#include "os/kv_assert.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/storage/buffer/buf.h"

namespace {

typedef struct tagGAMArray {
    Uint8_t *pghGamArray[TS_MAX_FILES]; // per file id: its map bodies, TS_GAM_BODY_SIZE each
    Uint32_t dwGamCount[TS_MAX_FILES];  // map bodies held per file id
} GAMArray_t, *GAMArrayP_t;

// The bitmap of body k of a file's copy.
Uint8_t *ts_bm_bits(GAMArrayP_t a, Id16_t f, Uint32_t k)
{
    return a->pghGamArray[f] + (Size_t)k * TS_GAM_BODY_SIZE + 8;
}

// Copies the file's map bodies (called with the allocation lock held).
Bool_t ts_bm_file(GAMArrayP_t a, DataFileIndexP_t f, Bool_t bLoad)
{
    const Uint32_t n = ts_gam_count(f->dwTotalExtents);
    if (n == 0)
        return TRUE;
    a->pghGamArray[f->wFileId] = (Uint8_t *)OSCallocHeap(ts_local_heap(), (Size_t)n * TS_GAM_BODY_SIZE);
    if (a->pghGamArray[f->wFileId] == nullptr)
        return FALSE;
    a->dwGamCount[f->wFileId] = n;
    for (Uint32_t k = 0; bLoad && k < n; k++) {
        PageP_t p = BUFLatch(f->wFileId, ts_gam_page_of(k), 1, nullptr);
        if (p == nullptr)
            return FALSE;
        memcpy(a->pghGamArray[f->wFileId] + (Size_t)k * TS_GAM_BODY_SIZE, (Uint8_t *)p + TS_GAM_HEADER_AT,
               TS_GAM_BODY_SIZE);
        BUFUnlatch(p);
    }
    return TRUE;
}

// The copy's bit for a page: its bitmap and bit index, or NULL when the
// copy has none for it.
Uint8_t *ts_bm_locate(GAMArrayP_t a, PageId_t pi, Uint32_t *pdwBit)
{
    const Uint64_t f = pi >> 32 & 0xFFFF;
    if (f >= TS_MAX_FILES || a->pghGamArray[f] == nullptr)
        return nullptr;
    const Uint32_t dwExtent = (Uint32_t)pi / TS_EXTENT_PAGES;
    const Uint32_t k = dwExtent / TS_GAM_EXTENTS;
    if (k >= a->dwGamCount[f])
        return nullptr;
    *pdwBit = dwExtent % TS_GAM_EXTENTS;
    return ts_bm_bits(a, (Id16_t)f, k);
}

Bool_t ts_bm_put(Handle_t hExtentBM, PageId_t pi, bool bSet)
{
    Uint32_t dwBit = 0;
    Uint8_t *pBits = ts_bm_locate((GAMArrayP_t)hExtentBM, pi, &dwBit);
    if (pBits == nullptr || ts_bit_get(pBits, dwBit) == bSet)
        return FALSE;
    ts_bit_put(pBits, dwBit, bSet);
    return TRUE;
}

} // namespace

void TSDestroyExtentBM(Handle_t hExtentBM)
{
    GAMArrayP_t a = (GAMArrayP_t)hExtentBM;
    if (a == nullptr)
        return;
    for (Id16_t f = 0; f < TS_MAX_FILES; f++)
        if (a->pghGamArray[f] != nullptr)
            OSFreeHeap(a->pghGamArray[f]);
    OSFreeHeap(a);
}

Handle_t TSInitExtentBM(Id16_t wTableSpaceId, Bool_t bLoad)
{
    DataFileIndexP_t pFirst = ts_first_entry(wTableSpaceId);
    if (pFirst == nullptr)
        return nullptr;
    GAMArrayP_t a = (GAMArrayP_t)OSCallocHeap(ts_local_heap(), sizeof(GAMArray_t));
    if (a == nullptr)
        return nullptr;
    Bool_t bOk = FALSE;
    {
        OSMutexHolder lock(&pFirst->rwlAccess, FALSE, __func__);
        if (!ts_is_first_file(pFirst)) {
            ELOGSetLastError_(TSERR_TS_NOT_IN_USE, (Uint32_t)wTableSpaceId);
        } else {
            OSMutexHolder alloc(&pFirst->spinAlloc, TRUE, __func__);
            bOk = TRUE;
            for (DataFileIndexP_t f = pFirst; bOk && f != nullptr; f = f->pdfiNext)
                bOk = ts_bm_file(a, f, bLoad);
        }
    }
    if (!bOk) {
        TSDestroyExtentBM(a);
        return nullptr;
    }
    return a;
}

PageId_t TSSearchExtentBM(Handle_t hExtentBM, PageId_t startPageId)
{
    GAMArrayP_t a = (GAMArrayP_t)hExtentBM;
    // From the extent after the one holding the start page (a page number
    // that runs over carries into the next file).
    const Uint64_t lwFrom = (startPageId & 0xFFFFFFFFFFFFull) + TS_EXTENT_PAGES;
    Uint64_t f = lwFrom >> 32;
    Uint32_t dwExtent = (Uint32_t)lwFrom / TS_EXTENT_PAGES;
    for (; f < TS_MAX_FILES; f++, dwExtent = 0) {
        for (Uint32_t k = dwExtent / TS_GAM_EXTENTS; k < a->dwGamCount[f]; k++) {
            const Uint8_t *pBits = ts_bm_bits(a, (Id16_t)f, k);
            const Uint32_t dwFirst = k == dwExtent / TS_GAM_EXTENTS ? dwExtent % TS_GAM_EXTENTS : 0;
            for (Uint32_t i = dwFirst == 0 ? 1 : dwFirst; i < TS_GAM_EXTENTS; i++)
                if (ts_bit_get(pBits, i))
                    return f << 32 | ((Uint64_t)k * TS_GAM_EXTENTS + i) * TS_EXTENT_PAGES;
        }
    }
    return TS_INVALID_PAGE_ID;
}

Bool_t TSSetExtentZero(Handle_t hExtentBM, PageId_t piPageId)
{
    return ts_bm_put(hExtentBM, piPageId, false);
}

Bool_t TSSetExtentOne(Handle_t hExtentBM, PageId_t piPageId)
{
    return ts_bm_put(hExtentBM, piPageId, true);
}
