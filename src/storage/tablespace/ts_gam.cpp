// Allocation-map pages: their format (through the pool and straight to a
// file), their redo appliers and the undo of an extent allocation.
#include <cstring>

#include "src/storage/tablespace/ts_internal.h"

#include "os/kv_assert.h"
#include "src/os/os_file.h"
#include "src/os/os_vmem.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/logrec/lr.h"

void ts_gam_format(PageP_t ppGam)
{
    Uint8_t *s = (Uint8_t *)ppGam;
    memset(s + PAGE_HEADER_SIZE, 0, PAGE_SIZE_DATA - PAGE_HEADER_SIZE);
    ts_gam_set_free(s, TS_GAM_EXTENTS - 1);
    // Extent 0 of the group holds the map page itself (and, in group 0,
    // the header page).
    ts_gam_put_bit(s, 0, true);
}

void ts_init_gam_page(PageP_t ppGam)
{
    ts_gam_format(ppGam);
    ppGam->byPageType = PAGE_TYPE_GAM;
    ppGam->lwPageSequence++;
}

Bool_t ts_init_gam_pages(Id16_t wFileId, Uint32_t dwOldExtents, Uint32_t dwNewExtents, Uint64_t lwFileSeq)
{
    for (Uint32_t k = ts_gam_count(dwOldExtents); k < ts_gam_count(dwNewExtents); k++) {
        PageP_t p = BUFAlloc(wFileId, ts_gam_page_of(k));
        if (p == nullptr)
            return FALSE;
        p->lwPageSequence = lwFileSeq;
        ts_init_gam_page(p);
        Bool_t bOk = BUFMarkDirtyNoLog(p) && BUFFlushPage(p);
        BUFUnlatch(p);
        if (!bOk)
            return FALSE;
    }
    return TRUE;
}

Bool_t ts_init_gam_direct(Handle_t hFile, Uint32_t dwOldExtents, Uint32_t dwNewExtents)
{
    Caddr_t s = OSVirtualAlloc(PAGE_SIZE_DATA);
    if (s == nullptr)
        return FALSE;
    Bool_t bOk = TRUE;
    for (Uint32_t k = ts_gam_count(dwOldExtents); bOk && k < ts_gam_count(dwNewExtents); k++) {
        memset(s, 0, PAGE_SIZE_DATA);
        ((PageP_t)s)->byPageType = PAGE_TYPE_GAM;
        ts_gam_format((PageP_t)s);
        bOk = OSWriteFile(hFile, s, ts_gam_page_of(k), 1, FALSE);
    }
    OSVirtualFree(s);
    return bOk;
}

// ---------------------------------------------------------------- redo

Bool_t ts_gam_init_redo(PageP_t ppGam)
{
    ts_gam_format(ppGam);
    ppGam->byPageType = PAGE_TYPE_GAM;
    return TRUE;
}

// Both appliers change the count only with the bit, so a record applied to
// a page that already shows it leaves the page as it is.
Bool_t ts_gam_alloc_extent_redo(PageP_t ppGam, Uint32_t dwOffset)
{
    KV_ASSERT(dwOffset < TS_GAM_EXTENTS);
    if (dwOffset >= TS_GAM_EXTENTS || ts_gam_bit(ppGam, dwOffset))
        return TRUE;
    ts_gam_put_bit(ppGam, dwOffset, true);
    ts_gam_set_free(ppGam, ts_gam_free(ppGam) - 1);
    return TRUE;
}

Bool_t ts_gam_free_extent_redo(PageP_t ppGam, Uint32_t dwOffset, Uint64_t lwExtentSeq)
{
    KV_ASSERT(dwOffset < TS_GAM_EXTENTS);
    if (ppGam->lwPageSequence < lwExtentSeq)
        ppGam->lwPageSequence = lwExtentSeq;
    // Bit 0 is the map's own extent: never free.
    if (dwOffset == 0 || dwOffset >= TS_GAM_EXTENTS || !ts_gam_bit(ppGam, dwOffset))
        return TRUE;
    ts_gam_put_bit(ppGam, dwOffset, false);
    ts_gam_set_free(ppGam, ts_gam_free(ppGam) + 1);
    return TRUE;
}

// ---------------------------------------------------------------- undo

Bool_t ts_gam_alloc_extent_undo(AcXid_t acXid, PageP_t ppGam, Uint32_t dwOffset)
{
    if (dwOffset == 0 || dwOffset >= TS_GAM_EXTENTS || !ts_gam_bit(ppGam, dwOffset))
        return TRUE; // nothing of the allocation is on the page
    if (!BUFPreUpdate(acXid, ppGam))
        return FALSE;
    const Uint64_t lwSeq = ppGam->lwPageSequence;
    if (!LRWriteRedoLog(acXid, LR_GAM_FREE_EXTENT, ppGam, dwOffset, lwSeq))
        return FALSE;
    ts_gam_free_extent_redo(ppGam, dwOffset, lwSeq);
    ppGam->lwPageSequence++;
    return TRUE;
}
