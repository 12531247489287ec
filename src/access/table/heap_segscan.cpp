// Data pages of a heap segment for range scans (see heap_segscan.h).
#include "src/access/table/heap_segscan.h"

#include <vector>

#include "access/acc_services.h"
#include "src/storage/segment/seg_page.h"

namespace {

// The page list is complete when the scan opens, so the walk itself latches nothing. nPos runs
// from -1, before the first page, to the size of the list, which means the end.
struct SegWalk {
    std::vector<Uint64_t> vPages;
    Int_t nPos = -1; // index of the page handed out last
};

PageP_t latch_s(Uint64_t pip)
{
    const AccServices_t *ps = AccGetServices();
    return ps->pfnLatch != nullptr
               ? ps->pfnLatch(seg_pip_file(pip), seg_pip_page(pip), BUF_LATCH_SHARED, nullptr)
               : nullptr;
}

void unlatch(PageP_t p)
{
    // Null is accepted so that callers can test for a failed latch and a wrong page type together
    // and release in one place.
    const AccServices_t *ps = AccGetServices();
    if (p != nullptr && ps->pfnUnlatch != nullptr) {
        ps->pfnUnlatch(p);
    }
}

// The first PFS page of the segment, all ones when it cannot be found.
Uint64_t first_pfs(SegId_t segId)
{
    // The segment id is itself the address of the segment's header page.
    PageP_t p = latch_s(segId);
    if (p == nullptr) {
        return SEG_PIP_NONE;
    }
    Uint64_t pip = seg_page_type(p) == PAGE_TYPE_SEG_HEADER ? seg_get64(p, SHDR_TREE_ROOT) : SEG_PIP_NONE;
    unlatch(p);
    // The descent follows the first son at each level. The depth limit ends it even if damaged
    // pages point in a circle.
    for (int depth = 0; depth <= SEG_TREE_MAX_DEPTH && !seg_pip_none(pip); depth++) {
        p = latch_s(pip);
        if (p == nullptr) {
            return SEG_PIP_NONE;
        }
        const Uint8_t t = seg_page_type(p);
        if (t == PAGE_TYPE_PFS) {
            // Back to the first page of the chain.
            for (int n = 0; n < 1000000; n++) {
                Uint64_t prev = seg_get64(p, PFS_PREV);
                if (seg_pip_none(prev)) {
                    break;
                }
                // The link was read while the page was latched, so the page can be released before
                // its neighbour is taken, and only one latch is held at a time.
                unlatch(p);
                pip = prev;
                p = latch_s(pip);
                if (p == nullptr || seg_page_type(p) != PAGE_TYPE_PFS) {
                    unlatch(p);
                    return SEG_PIP_NONE;
                }
            }
            unlatch(p);
            return pip;
        }
        Uint64_t son = t == PAGE_TYPE_PI ? seg_get64(p, PI_ITEMS) : SEG_PIP_NONE;
        unlatch(p);
        pip = son;
    }
    return SEG_PIP_NONE;
}

} // namespace

Handle_t heap_seg_scan_open(SegId_t segId, Scn_t, Bool_t)
{
    Uint64_t pip = first_pfs(segId);
    if (seg_pip_none(pip)) {
        return nullptr;
    }
    SegWalk *w = new SegWalk;
    // The bound ends the walk should the chain loop back on itself. If a page cannot be read the
    // list is discarded, so a scan never runs over part of a segment unnoticed.
    for (int n = 0; n < 1000000 && !seg_pip_none(pip); n++) {
        PageP_t p = latch_s(pip);
        if (p == nullptr || seg_page_type(p) != PAGE_TYPE_PFS) {
            unlatch(p);
            delete w;
            return nullptr;
        }
        for (Size_t i = 0; i < SEG_PFS_ITEMS; i++) {
            const Size_t off = PFS_ITEMS + i * PFS_ITEM_SIZE;
            const Uint64_t first = seg_get64(p, off);
            // An item without a first page describes no extent.
            if (seg_pip_none(first)) {
                continue;
            }
            for (Size_t k = 0; k < SEG_EXTENT_PAGES; k++) {
                const Uint8_t lvl = seg_bytes(p)[off + PFS_ITEM_LEVELS + k];
                if (lvl != PFS_UNINIT && lvl != PFS_SPECIAL) {
                    // The pages of an extent are consecutive: with first page 64, the entry for k
                    // = 3 is page 67 of the same file.
                    w->vPages.push_back(seg_pip(seg_pip_file(first), seg_pip_page(first) + (Id32_t)k));
                }
            }
        }
        Uint64_t next = seg_get64(p, PFS_NEXT);
        unlatch(p);
        pip = next;
    }
    // A segment without usable pages still gives a handle, whose first step reports the end.
    return w;
}

Uint64_t heap_seg_scan_next(Handle_t hScan, Bool_t bAhead)
{
    SegWalk *w = (SegWalk *)hScan;
    const Int_t n = (Int_t)w->vPages.size();
    if (bAhead) {
        // With 3 pages, a forward walk from -1 visits 0, 1 and 2, then stays at 3.
        w->nPos = w->nPos < n ? w->nPos + 1 : n;
    } else {
        // A backward walk that has not started begins at the last page: with 3 pages it visits 2,
        // 1 and 0, then moves to 3.
        w->nPos = w->nPos < 0 ? n - 1 : w->nPos - 1;
        if (w->nPos < 0) {
            w->nPos = n; // the end both ways
        }
    }
    return w->nPos >= 0 && w->nPos < n ? w->vPages[(Size_t)w->nPos] : SEG_PIP_NONE;
}

Bool_t heap_seg_scan_skip(Handle_t hScan, Bool_t bAhead, Count_t dwPages)
{
    SegWalk *w = (SegWalk *)hScan;
    const Int_t n = (Int_t)w->vPages.size();
    // The position moves without handing out a page. Skipping 2 ahead from -1 gives 1, so the next
    // forward step returns index 2 and pages 0 and 1 are left out. The result is held between -1
    // and the list size.
    Int_t p = w->nPos + (bAhead ? (Int_t)dwPages : -(Int_t)dwPages);
    w->nPos = p < -1 ? -1 : p > n ? n : p;
    return TRUE;
}

void heap_seg_scan_close(Handle_t hScan)
{
    // No latch is held between calls, so freeing the list is all that is needed.
    delete (SegWalk *)hScan;
}
