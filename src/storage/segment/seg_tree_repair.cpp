// Repair of a half-grown free-space tree. Growth is a series of logged page
// changes without undo, so a crash (or a failed step) between them can
// leave a page on the rightmost path with a next link that the tree above
// does not know yet: a new right sibling without a parent, a new root that
// the header does not name, or a PFS page in the chain that no PI page
// names. The next growth, holding the header exclusive, finishes the
// interrupted one here before it adds extents.
#include "src/storage/segment/seg_internal.h"

namespace {

bool is_tree_page(PageP_t pp)
{
    return seg_page_type(pp) == PAGE_TYPE_PFS || seg_page_type(pp) == PAGE_TYPE_PI;
}

Bool_t broken(PageP_t pp)
{
    ELOGSetLastError_(SEGERR_TREE_BROKEN, (Uint32_t)BUFGetFileId(pp), BUFGetPageId(pp));
    return FALSE;
}

// A tree page's parent link names a PI page (not the header, not empty).
bool has_pi_parent(PageP_t pp)
{
    const Uint64_t rip = seg_page_get_ripParent_internal(pp);
    return !seg_pip_none(rip) && !seg_page_is_root(pp);
}

// The first empty item of a PI page, SEG_PI_ITEMS when full.
Uint16_t first_free_item(PageP_t pp)
{
    for (Uint16_t i = 0; i < SEG_PI_ITEMS; i++) {
        if (!pi_item_used(pp, i)) {
            return i;
        }
    }
    return SEG_PI_ITEMS;
}

// The highest position in the orphan's extent that a page placed for it
// takes (0 when pip lies outside that extent).
Count_t position_in(PageId_t pipOrphan, PageId_t pip)
{
    if (seg_pip_file(pip) != seg_pip_file(pipOrphan) || seg_pip_page(pip) < seg_pip_page(pipOrphan) ||
        seg_pip_page(pip) >= seg_pip_page(pipOrphan) + SEG_EXTENT_PAGES) {
        return 0;
    }
    return seg_pip_page(pip) - seg_pip_page(pipOrphan);
}

// Links the orphan PFS page that follows the last linked one (ppLast,
// latched exclusive, consumed) into the tree, climbing as growth does and
// taking over what the interrupted growth already placed. Answers the
// orphan's id and the number k of positions of its extent that now hold PI
// pages; all ones on failure, with nothing latched.
PageId_t pfstree_correct_structure(AcXid_t aXid, PageP_t ppLast, SegId_t segId, PageId_t *pippNewRoot,
                                   Count_t *pk)
{
    *pk = 0;
    SegLatch lQ(ppLast);
    const PageId_t pipOrphan = seg_get64(ppLast, PFS_NEXT) & SEG_ID_MASK48;
    SegLatch lV(seg_latch(pipOrphan, SEG_LATCH_X));
    if (!lV) {
        return SEG_PIP_NONE;
    }
    if (seg_page_type(lV.get()) != PAGE_TYPE_PFS) {
        broken(lV.get());
        return SEG_PIP_NONE;
    }
    const Uint64_t lwSeq = seg_page_seq(lV.get()) + 4096;
    for (Count_t depth = 0; depth <= SEG_TREE_MAX_DEPTH; depth++) {
        PageP_t ppV = lV.get();
        *pk = std::max(*pk, position_in(pipOrphan, seg_page_id(ppV)));
        if (*pk >= SEG_TREE_MAX_GROWTH) {
            ELOGSetLastError_(SEGERR_TREE_TOO_HIGH);
            return SEG_PIP_NONE;
        }
        if (seg_page_is_root(lQ.get())) {
            // A new root above the old root Q and V, unless the
            // interrupted growth made one already (then the header is
            // stale and the caller's first steps handled it).
            PageP_t ppQ = lQ.release(), ppR = lV.release();
            const PageId_t pipAt = seg_page_after(seg_page_id(ppR));
            if ((seg_pip_page(pipAt) & 7) == 0) {
                BUFUnlatch(ppQ);
                BUFUnlatch(ppR);
                ELOGSetLastError_(SEGERR_TREE_TOO_HIGH);
                return SEG_PIP_NONE;
            }
            if (!pfstree_alloc_new_root(aXid, segId, ppQ, ppR, SEG_PIP_NONE, pipAt, pippNewRoot, lwSeq)) {
                return SEG_PIP_NONE;
            }
            *pk = std::max(*pk, position_in(pipOrphan, pipAt));
            return pipOrphan;
        }
        SegLatch lX(seg_latch_parent(lQ.get(), SEG_LATCH_X));
        if (!lX) {
            return SEG_PIP_NONE;
        }
        PageP_t ppX = lX.get();
        if (has_pi_parent(ppV)) {
            const Uint64_t rip = seg_page_get_ripParent_internal(ppV);
            const Uint16_t wItem = seg_rip_item(rip);
            if (seg_same_page(rip, seg_page_id(ppX))) {
                // Its parent is the level's parent: only the item may be missing.
                return pi_add_item(aXid, ppX, seg_page_id(ppV), wItem) ? pipOrphan : SEG_PIP_NONE;
            }
            // A PI page the growth placed: name V in it, make it X's right
            // sibling, and go on above it.
            SegLatch lP(seg_latch(rip & SEG_ID_MASK48, SEG_LATCH_X));
            if (!lP) {
                return SEG_PIP_NONE;
            }
            if (seg_page_type(lP.get()) != PAGE_TYPE_PI || wItem >= SEG_PI_ITEMS ||
                (pi_item_used(lP.get(), wItem) &&
                 !seg_same_page(pi_item_son(lP.get(), wItem), seg_page_id(ppV)))) {
                broken(lP.get());
                return SEG_PIP_NONE;
            }
            if (!pi_add_item(aXid, lP.get(), seg_page_id(ppV), wItem)) {
                return SEG_PIP_NONE;
            }
            if (seg_pip_none(seg_get64(ppX, PI_NEXT))) {
                const PageId_t pipP = seg_page_id(lP.get());
                if (!seg_log(aXid, ppX, LR_PI_SET_PIPNEXTPI, seg_pip_file(pipP), seg_pip_page(pipP))) {
                    return SEG_PIP_NONE;
                }
                seg_pi_set_pipNextPi_internal(ppX, seg_pip_file(pipP), seg_pip_page(pipP));
                seg_step_seq(ppX);
            }
            lV.reset(lP.release());
            lQ.reset(lX.release());
            continue;
        }
        if (pi_avail(ppX) < pi_total(ppX)) {
            const Uint16_t wItem = first_free_item(ppX);
            if (wItem == SEG_PI_ITEMS) {
                broken(ppX);
                return SEG_PIP_NONE;
            }
            if (!seg_set_parent(aXid, ppV, make_ripParent_from_page(ppX, wItem)) ||
                !pi_add_item(aXid, ppX, seg_page_id(ppV), wItem)) {
                return SEG_PIP_NONE;
            }
            return pipOrphan;
        }
        // X is full: a new PI page after V becomes V's parent and X's sibling.
        SegLatch lW(seg_new_pi_page(aXid, segId, seg_page_after(seg_page_id(ppV)), SEG_PIP_NONE, lwSeq));
        if (!lW) {
            return SEG_PIP_NONE;
        }
        const PageId_t pipW = seg_page_id(lW.get());
        if (!pi_add_item(aXid, lW.get(), seg_page_id(ppV), 0) ||
            !seg_set_parent(aXid, ppV, seg_rip(pipW, 0)) ||
            !seg_log(aXid, ppX, LR_PI_SET_PIPNEXTPI, seg_pip_file(pipW), seg_pip_page(pipW))) {
            return SEG_PIP_NONE;
        }
        seg_pi_set_pipNextPi_internal(ppX, seg_pip_file(pipW), seg_pip_page(pipW));
        seg_step_seq(ppX);
        lV.reset(lW.release());
        lQ.reset(lX.release());
    }
    ELOGSetLastError_(SEGERR_TREE_TOO_HIGH);
    return SEG_PIP_NONE;
}

// The page a root was placed on is a structure page of the extent it lies
// in: level 7 in item 0 of that extent's PFS page (when the extent's page 0
// is one), carried up the tree.
Bool_t mark_root_page(AcXid_t aXid, PageId_t pipRoot)
{
    const PageId_t pipExt = pipRoot & ~(PageId_t)7;
    SegLatch lPfs(seg_latch(pipExt, SEG_LATCH_X));
    if (!lPfs) {
        return FALSE;
    }
    PageP_t pp = lPfs.get();
    if (seg_page_type(pp) != PAGE_TYPE_PFS || !seg_same_page(pfs_item_first(pp, 0), pipExt)) {
        return TRUE; // the header's extent: no PI page is placed there
    }
    const Uint8_t byPos = (Uint8_t)(seg_pip_page(pipRoot) & 7);
    const Uint8_t byOld = pfs_item_level(pp, 0, byPos);
    if (byOld == PFS_SPECIAL) {
        return TRUE;
    }
    if (!seg_log(aXid, pp, LR_PFS_UPDATE_PFS, (Uint16_t)0, byPos, (Uint8_t)PFS_SPECIAL)) {
        return FALSE;
    }
    pfs_update_item_pfs(pp, 0, byPos, PFS_SPECIAL);
    seg_step_seq(pp);
    return pfstree_update_stat(aXid, pp, byOld, PFS_SPECIAL);
}

// Sets every used item of a root to its child's exact statistics (a root
// made by an interrupted growth may lack them).
Bool_t refresh_root_items(AcXid_t aXid, PageP_t ppRoot)
{
    for (Uint16_t i = 0; i < SEG_PI_ITEMS; i++) {
        if (!pi_item_used(ppRoot, i)) {
            continue;
        }
        SegLatch lC(seg_latch(pi_item_son(ppRoot, i) & SEG_ID_MASK48, SEG_LATCH_S));
        if (!lC || !is_tree_page(lC.get())) {
            return lC ? broken(lC.get()) : FALSE;
        }
        PageP_t ppC = lC.get();
        Uint32_t dwFree = 0;
        Uint8_t byMask = 0;
        if (seg_page_type(ppC) == PAGE_TYPE_PFS) {
            dwFree = pfs_free_slots(ppC);
            for (Count_t lv = 0; lv < PFS_LEVELS; lv++) {
                byMask |= pfs_level_count(ppC, lv) != 0 ? (Uint8_t)(1u << lv) : 0;
            }
        } else {
            for (Count_t j = 0; j < SEG_PI_ITEMS; j++) {
                dwFree += pi_item_used(ppC, j) ? pi_item_intervals(ppC, j) : 0;
            }
            for (Count_t lv = 0; lv < PFS_LEVELS; lv++) {
                byMask |= pi_level_count(ppC, lv) != 0 ? (Uint8_t)(1u << lv) : 0;
            }
        }
        if (pi_item_intervals(ppRoot, i) != dwFree) {
            if (!seg_log(aXid, ppRoot, LR_PI_UPDATE_INTEVALS, i, dwFree)) {
                return FALSE;
            }
            pi_set_item_intervals_internal(ppRoot, i, dwFree);
            seg_step_seq(ppRoot);
        }
        if (pi_item_levels(ppRoot, i) != byMask) {
            if (!seg_log(aXid, ppRoot, LR_PI_UPDATE_BYPFSLEVELS, i, pi_item_levels(ppRoot, i), byMask)) {
                return FALSE;
            }
            pi_set_item_levels_internal(ppRoot, i, byMask);
            seg_step_seq(ppRoot);
        }
    }
    return pi_update_byPfsLevelsCount(aXid, ppRoot);
}

Bool_t refresh_root(AcXid_t aXid, PageId_t pipRoot)
{
    SegLatch lR(seg_latch(pipRoot, SEG_LATCH_X));
    if (!lR) {
        return FALSE;
    }
    return seg_page_type(lR.get()) != PAGE_TYPE_PI || refresh_root_items(aXid, lR.get()) ? TRUE : FALSE;
}

// A root placed above the top level's last page and its unlinked right
// sibling S, on the page after S, with exact statistics.
Bool_t root_above(AcXid_t aXid, SegId_t segId, PageP_t ppTop, PageId_t *pippNewRoot)
{
    SegLatch lTop(ppTop);
    SegLatch lS(seg_latch(seg_page_next(ppTop) & SEG_ID_MASK48, SEG_LATCH_X));
    if (!lS) {
        return FALSE;
    }
    const PageId_t pipAt = seg_page_after(seg_page_id(lS.get()));
    const Uint64_t lwSeq = seg_page_seq(lS.get()) + 4096;
    if ((seg_pip_page(pipAt) & 7) == 0) {
        ELOGSetLastError_(SEGERR_TREE_TOO_HIGH);
        return FALSE;
    }
    const PageId_t pipOld = seg_page_id(ppTop);
    if (!pfstree_alloc_new_root(aXid, segId, lTop.release(), lS.release(), pipOld, pipAt, pippNewRoot,
                                lwSeq)) {
        return FALSE;
    }
    return refresh_root(aXid, pipAt) && mark_root_page(aXid, pipAt) ? TRUE : FALSE;
}

// Step 3: the header names a stale root Q whose parent X is the real root.
// X takes Q's right sibling (or Q) as the child of its next item.
Bool_t adopt_stale_root(AcXid_t aXid, PageP_t ppQ, PageId_t *pippNewRoot)
{
    const PageId_t pipX = seg_page_get_ripParent_internal(ppQ) & SEG_ID_MASK48;
    BUFUnlatch(ppQ);
    SegLatch lX(seg_latch(pipX, SEG_LATCH_X));
    if (!lX) {
        return FALSE;
    }
    PageP_t ppX = lX.get();
    if (seg_page_type(ppX) != PAGE_TYPE_PI || !seg_page_is_root(ppX) || pi_avail(ppX) == 0) {
        return broken(ppX);
    }
    *pippNewRoot = pipX;
    const Uint16_t wLast = (Uint16_t)(pi_avail(ppX) - 1);
    if (!pi_item_used(ppX, wLast)) {
        return broken(ppX);
    }
    SegLatch lV(seg_latch(pi_item_son(ppX, wLast) & SEG_ID_MASK48, SEG_LATCH_X));
    if (!lV || !is_tree_page(lV.get())) {
        return lV ? broken(lV.get()) : FALSE;
    }
    const Uint64_t next = seg_page_next(lV.get());
    if (seg_pip_none(next)) {
        if (!seg_same_page(seg_page_get_ripParent_internal(lV.get()), pipX) ||
            seg_rip_item(seg_page_get_ripParent_internal(lV.get())) != wLast) {
            if (!seg_set_parent(aXid, lV.get(), seg_rip(pipX, wLast))) {
                return FALSE;
            }
        }
    } else {
        lV.reset(seg_latch(next & SEG_ID_MASK48, SEG_LATCH_X));
        if (!lV || !is_tree_page(lV.get())) {
            return lV ? broken(lV.get()) : FALSE;
        }
        PageP_t ppS = lV.get();
        const Uint64_t rip = seg_page_get_ripParent_internal(ppS);
        if (seg_same_page(rip, pipX) && seg_rip_item(rip) < SEG_PI_ITEMS) {
            if (!pi_add_item(aXid, ppX, seg_page_id(ppS), seg_rip_item(rip))) {
                return FALSE;
            }
        } else if (pi_avail(ppX) < pi_total(ppX)) {
            const Uint16_t wItem = first_free_item(ppX);
            if (!seg_set_parent(aXid, ppS, seg_rip(pipX, wItem)) ||
                !pi_add_item(aXid, ppX, seg_page_id(ppS), wItem)) {
                return FALSE;
            }
        }
    }
    lV.reset();
    return refresh_root_items(aXid, ppX);
}

} // namespace

PageP_t pfstree_modify_inconsistence(AcXid_t aXid, PageP_t ppPage, SegId_t segId, PageId_t pipRoot,
                                     PageId_t *pippNewRoot)
{
    *pippNewRoot = pipRoot;
    const bool bFoundIsRoot = seg_same_page(seg_page_id(ppPage), pipRoot);
    BUFUnlatch(ppPage);
    SegLatch lR(seg_latch(pipRoot, SEG_LATCH_X));
    if (!lR) {
        return nullptr;
    }
    if (!is_tree_page(lR.get())) {
        broken(lR.get());
        return nullptr;
    }
    const bool bRootHasNext = !seg_pip_none(seg_page_next(lR.get()));
    if (!bFoundIsRoot && !bRootHasNext && seg_page_is_root(lR.get())) {
        lR.reset(); // only the orphan at the leaf level is left: step 4
    } else if (seg_page_is_root(lR.get())) {
        // Step 2: the root has an unlinked right sibling: a root above both.
        if (!bRootHasNext) {
            lR.reset();
        } else if (!root_above(aXid, segId, lR.release(), pippNewRoot)) {
            return nullptr;
        }
    } else {
        // Step 3: a stale root in the header.
        if (!adopt_stale_root(aXid, lR.release(), pippNewRoot) || !mark_root_page(aXid, *pippNewRoot)) {
            return nullptr;
        }
    }

    // Step 4: link what is still an orphan at the leaf level.
    for (Count_t round = 0; round < SEG_TREE_MAX_DEPTH; round++) {
        Bool_t bConsistent = TRUE;
        PageP_t ppLast = pfstree_get_last_pfspage(*pippNewRoot, SEG_LATCH_X, &bConsistent);
        if (ppLast == nullptr) {
            return nullptr;
        }
        if (bConsistent) {
            return ppLast;
        }
        if (seg_pip_none(seg_get64(ppLast, PFS_NEXT))) {
            // A PI page on the rightmost path still has a sibling: place a
            // root above the top level and look again.
            BUFUnlatch(ppLast);
            PageP_t ppTop = seg_latch(*pippNewRoot, SEG_LATCH_X);
            if (ppTop == nullptr) {
                return nullptr;
            }
            if (seg_pip_none(seg_page_next(ppTop))) {
                broken(ppTop);
                BUFUnlatch(ppTop);
                return nullptr;
            }
            if (!root_above(aXid, segId, ppTop, pippNewRoot)) {
                return nullptr;
            }
            continue;
        }
        Count_t k = 0;
        const PageId_t pipOrphan = pfstree_correct_structure(aXid, ppLast, segId, pippNewRoot, &k);
        if (seg_pip_none(pipOrphan)) {
            return nullptr;
        }
        PageP_t ppOrphan = seg_latch(pipOrphan, SEG_LATCH_X);
        if (ppOrphan == nullptr) {
            return nullptr;
        }
        if (!seg_mark_special(aXid, ppOrphan, k) || !pfstree_update(aXid, ppOrphan)) {
            BUFUnlatch(ppOrphan);
            return nullptr;
        }
        BUFUnlatch(ppOrphan);
    }
    ELOGSetLastError_(SEGERR_TREE_TOO_HIGH);
    return nullptr;
}
