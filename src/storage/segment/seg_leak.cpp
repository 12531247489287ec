// Leak search: segment headers and the extents their trees list, cleared
// from a copy of the allocation maps (see seg_leak.h).
#include "src/storage/segment/seg_leak.h"

#include "src/storage/segment/seg_internal.h"
#include "src/storage/tablespace/ts.h"

namespace {

// Clears the used extent items of a latched PFS page. With bStrict a bit
// that was already clear fails the walk.
bool clear_pfs_items(PageP_t ppPfs, Handle_t hBM, bool bStrict)
{
    bool bOk = true;
    for (Count_t i = 0, nSeen = 0; i < SEG_PFS_ITEMS && nSeen < pfs_avail(ppPfs); i++) {
        if (!pfs_item_used(ppPfs, i))
            continue;
        nSeen++;
        if (!TSSetExtentZero(hBM, pfs_item_first(ppPfs, i) & SEG_ID_MASK48) && bStrict)
            bOk = false;
    }
    return bOk;
}

// Clears every extent listed below a PI page (latched by the caller): its
// children are PFS pages while the segment has at most 200 of them, PI
// pages of the next level down once the tree is higher.
bool clear_below_pi(PageP_t ppPi, Handle_t hBM, Count_t dwDepth)
{
    if (dwDepth > SEG_TREE_MAX_DEPTH) {
        ELOGSetLastError_(SEGERR_TREE_BROKEN, (Uint32_t)BUFGetFileId(ppPi), BUFGetPageId(ppPi));
        return false;
    }
    for (Count_t i = 0; i < SEG_PI_ITEMS; i++) {
        if (!pi_item_used(ppPi, i))
            continue;
        SegLatch child(seg_latch(pi_item_son(ppPi, i) & SEG_ID_MASK48, SEG_LATCH_S));
        if (!child)
            return false;
        bool bOk;
        if (seg_page_type(child.get()) == PAGE_TYPE_PFS) {
            bOk = clear_pfs_items(child.get(), hBM, true);
        } else if (seg_page_type(child.get()) == PAGE_TYPE_PI) {
            bOk = clear_below_pi(child.get(), hBM, dwDepth + 1);
        } else {
            ELOGSetLastError_(SEGERR_TREE_BROKEN, (Uint32_t)BUFGetFileId(child.get()),
                              BUFGetPageId(child.get()));
            bOk = false;
        }
        if (!bOk)
            return false;
    }
    return true;
}

// SEGSetExtentsZero on the segment's header page, latched by the caller.
Bool_t set_extents_zero(PageP_t ppHdr, PageId_t pipHdr, Handle_t hLeakExtentBM)
{
    if (seg_get64(ppHdr, SHDR_SEG_SIZE) <= SEG_EXTENT_BYTES)
        return TSSetExtentZero(hLeakExtentBM, pipHdr);
    Uint64_t pip = seg_get64(ppHdr, SHDR_TREE_ROOT) & SEG_ID_MASK48;
    SegLatch root(seg_latch(pip, SEG_LATCH_S));
    if (!root)
        return FALSE;
    if (seg_page_type(root.get()) == PAGE_TYPE_PFS) {
        (void)clear_pfs_items(root.get(), hLeakExtentBM, false);
        return TRUE;
    }
    // A PI root, then the PI pages chained beside it.
    for (Count_t nHops = 0;; nHops++) {
        if (seg_page_type(root.get()) != PAGE_TYPE_PI || nHops > SEG_PI_ITEMS) {
            ELOGSetLastError_(SEGERR_TREE_BROKEN, seg_pip_file(pip), seg_pip_page(pip));
            return FALSE;
        }
        if (!clear_below_pi(root.get(), hLeakExtentBM, 1))
            return FALSE;
        const Uint64_t next = seg_get64(root.get(), PI_NEXT);
        if (seg_pip_none(next))
            return TRUE;
        pip = next & SEG_ID_MASK48;
        root.reset(seg_latch(pip, SEG_LATCH_S));
        if (!root)
            return FALSE;
    }
}

} // namespace

Bool_t SEGSetExtentsZero(SegId_t segId, Handle_t hLeakExtentBM)
{
    const PageId_t pipHdr = segId & SEG_ID_MASK48;
    SegLatch hdr(seg_latch(pipHdr, SEG_LATCH_S));
    if (!hdr)
        return FALSE;
    return set_extents_zero(hdr.get(), pipHdr, hLeakExtentBM);
}

Bool_t SEGGenLeakSegmentBM(Handle_t hLeakExtentBM, Handle_t hLeakSegmentBM)
{
    for (PageId_t pip = TSSearchExtentBM(hLeakExtentBM, 0); pip != TS_INVALID_PAGE_ID;
         pip = TSSearchExtentBM(hLeakExtentBM, pip)) {
        SegLatch first(seg_latch(pip, SEG_LATCH_S));
        if (!first) {
            ELOGSetLastError_(SEGERR_LEAK_LATCH, seg_pip_page(pip));
            return FALSE;
        }
        PageP_t pp = first.get();
        const SegId_t segId = seg_page_segid(pp);
        if (seg_page_type(pp) != PAGE_TYPE_SEG_HEADER || seg_get64(pp, SHDR_SEG_SIZE) < SEG_EXTENT_BYTES ||
            segId == SEG_ID_NONE)
            continue;
        // The header stays latched while its tree is walked (header before
        // tree pages); a segment's id is its header's page.
        if (!TSSetExtentOne(hLeakSegmentBM, pip) || !set_extents_zero(pp, pip, hLeakExtentBM)) {
            ELOGSetLastError_(SEGERR_LEAK_MARK);
            return FALSE;
        }
    }
    return TRUE;
}
