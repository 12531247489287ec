// Growth of the free-space tree: extents added to PFS pages with free slots,
// new PFS pages appended to the leaf chain, PI pages and new roots placed on
// the right edge in the extent of the PFS page whose arrival needed them.
// The caller holds the segment header latched exclusive, so one growth runs
// per segment.
#include "src/storage/segment/seg_internal.h"

Bool_t seg_set_parent(AcXid_t aXid, PageP_t pp, Uint64_t ripParent)
{
    RowIdPart_t rip;
    rip.QuadPart = ripParent;
    // The order used throughout this code: write the log record, change the page, step its
    // sequence. When logging fails the page is unchanged.
    if (!seg_log(aXid, pp, LR_PAGE_SET_RIPPARENT, &rip)) {
        return FALSE;
    }
    seg_page_set_ripParent_internal(pp, ripParent);
    seg_step_seq(pp);
    return TRUE;
}

// A new PI page on pip, formatted with the given parent and sequence; NULL
// when the page cannot be had or logged (nothing is left latched).
PageP_t seg_new_pi_page(AcXid_t aXid, SegId_t segId, PageId_t pip, Uint64_t ripParent, Uint64_t lwSeq)
{
    PageP_t pp = BUFAlloc(seg_pip_file(pip), seg_pip_page(pip));
    if (pp == nullptr) {
        return nullptr;
    }
    seg_set_page_seq(pp, lwSeq);
    RowIdPart_t rip;
    rip.QuadPart = ripParent;
    if (!seg_log(aXid, pp, LR_PI_INIT, (Uint64_t)segId, &rip)) {
        // Either the drop or, if that is refused, the unlatch gives up the page.
        if (!BUFDropPage(pp)) {
            BUFUnlatch(pp);
        }
        return nullptr;
    }
    pi_page_init(pp, segId, ripParent);
    seg_step_seq(pp);
    return pp;
}

// The page after pip in its file.
PageId_t seg_page_after(PageId_t pip)
{
    return seg_pip(seg_pip_file(pip), seg_pip_page(pip) + 1);
}

static Bool_t set_next_pfs(AcXid_t aXid, PageP_t pp, PageId_t pipNext)
{
    PageIdPart_t pid;
    pid.QuadPart = pipNext;
    if (!seg_log(aXid, pp, LR_PFS_SET_NEXTPFS, &pid)) {
        return FALSE;
    }
    seg_put64(pp, PFS_NEXT, pipNext);
    seg_step_seq(pp);
    return TRUE;
}

Bool_t seg_mark_special(AcXid_t aXid, PageP_t ppPfs, Count_t k)
{
    // Position 0 of item 0 is the PFS page itself, so marking begins at 1. Positions already
    // marked are passed over: a call with k = 2 after one with k = 1 logs position 2 only.
    for (Uint8_t pos = 1; pos <= k; pos++) {
        if (pfs_item_level(ppPfs, 0, pos) == PFS_SPECIAL) {
            continue;
        }
        if (!seg_log(aXid, ppPfs, LR_PFS_UPDATE_PFS, (Uint16_t)0, pos, (Uint8_t)PFS_SPECIAL)) {
            return FALSE;
        }
        pfs_update_item_pfs(ppPfs, 0, pos, PFS_SPECIAL);
        seg_step_seq(ppPfs);
    }
    return TRUE;
}

namespace {

// Walks down the rightmost (or leftmost) path of the tree.
PageP_t tree_edge_page(PageId_t pipRoot, Mode_t mode, Bool_t *isPConsistent, bool bLast)
{
    PageId_t pip = pipRoot;
    for (Count_t depth = 0; depth <= SEG_TREE_MAX_DEPTH; depth++) {
        PageP_t pp = seg_latch(pip, mode);
        if (pp == nullptr) {
            return nullptr;
        }
        const Uint8_t byType = seg_page_type(pp);
        if (byType != PAGE_TYPE_PFS && byType != PAGE_TYPE_PI) {
            break;
        }
        // The rightmost page of a level should have no right sibling. One that has was linked by a
        // growth that did not get as far as the parent; the walk still goes on, and the caller
        // learns of it through isPConsistent.
        if (bLast && !seg_pip_none(seg_page_next(pp))) {
            const Uint64_t next = seg_page_next(pp);
            ELOGSetLastError_(SEGERR_TREE_NEXT_LINK, (Uint32_t)BUFGetFileId(pp), BUFGetPageId(pp),
                              (Uint32_t)seg_pip_file(next), seg_pip_page(next));
            if (isPConsistent != nullptr) {
                *isPConsistent = FALSE;
            }
        }
        if (byType == PAGE_TYPE_PFS) {
            return pp;
        }
        PageId_t son = SEG_PIP_NONE;
        const Count_t total = pi_total(pp) < SEG_PI_ITEMS ? pi_total(pp) : SEG_PI_ITEMS;
        for (Count_t n = 0; n < total; n++) {
            // Backward for the last page, forward for the first: with 5 items the order is 4, 3,
            // 2, 1, 0 or the reverse, and the first used item is taken.
            const Count_t i = bLast ? total - 1 - n : n;
            if (pi_item_used(pp, i)) {
                son = pi_item_son(pp, i) & SEG_ID_MASK48;
                break;
            }
        }
        BUFUnlatch(pp);
        // A PI page without a used item leads nowhere, so the tree is reported as broken.
        if (seg_pip_none(son)) {
            ELOGSetLastError_(SEGERR_TREE_BROKEN, (Uint32_t)seg_pip_file(pip), seg_pip_page(pip));
            return nullptr;
        }
        pip = son;
        continue;
    }
    ELOGSetLastError_(SEGERR_TREE_BROKEN, (Uint32_t)seg_pip_file(pip), seg_pip_page(pip));
    return nullptr;
}

} // namespace

PageP_t pfstree_get_first_pfspage(PageId_t pipRoot, Mode_t latchMode)
{
    return tree_edge_page(pipRoot, latchMode, nullptr, false);
}

PageP_t pfstree_get_last_pfspage(PageId_t pipRoot, Mode_t latchMode, Bool_t *isPConsistent)
{
    if (isPConsistent != nullptr) {
        *isPConsistent = TRUE;
    }
    return tree_edge_page(pipRoot, latchMode, isPConsistent, true);
}

Bool_t pfs_add_item(AcXid_t aXid, PageP_t pp, Handle_t hTsAlloc, Scn_t snapSCN)
{
    if (pfs_avail(pp) >= pfs_total(pp)) {
        return FALSE;
    }
    Uint16_t wItem = SEG_PFS_ITEMS;
    for (Uint16_t i = 0; i < SEG_PFS_ITEMS; i++) {
        if (!pfs_item_used(pp, i)) {
            wItem = i;
            break;
        }
    }
    if (wItem == SEG_PFS_ITEMS) {
        return FALSE;
    }
    // Taken before the allocation, so that the nested top action closed below spans both the
    // allocation and the item: a later rollback of the transaction does not take the extent away
    // from the PFS page.
    const RowIdPart_t ula = seg_tm_ula(aXid);
    Uint64_t lwExtSeq = 0;
    const PageId_t pip = seg_ts_alloc(hTsAlloc, &lwExtSeq);
    if (seg_pip_none(pip)) {
        return FALSE;
    }
    PageIdPart_t ext;
    ext.QuadPart = pip & SEG_ID_MASK48;
    if (!seg_log(aXid, pp, LR_PFS_ADD_EXTENT, wItem, &ext, &snapSCN, lwExtSeq)) {
        // Without the log record the page was not changed, so nothing refers to the extent and it
        // goes back.
        seg_ts_free(hTsAlloc, pip, lwExtSeq);
        return FALSE;
    }
    // The record is in the log: the change is made whatever the nested top
    // action answers.
    seg_tm_end_nta(aXid, ula);
    pfs_add_item_internal(pp, ext.QuadPart, wItem, snapSCN.QuadPart);
    // The new sequence passes both the page's and the extent's: 10 and 40 give 41. The items above
    // are not touched here; callers follow up with pfstree_update.
    const Uint64_t lwSeq = seg_page_seq(pp) > lwExtSeq ? seg_page_seq(pp) : lwExtSeq;
    seg_set_page_seq(pp, lwSeq + 1);
    return TRUE;
}

Bool_t pfstree_expand_a_pfs(AcXid_t aXid, SegId_t segId, PageId_t pipRoot, Scn_t snapSCN, Handle_t hTsAlloc,
                            PageId_t *pippNewRoot, PageId_t *pippNewPfs)
{
    *pippNewRoot = pipRoot;
    PageP_t ppLast = pfstree_get_last_pfspage(pipRoot, SEG_LATCH_S, nullptr);
    if (ppLast == nullptr) {
        return FALSE;
    }
    // Only the id is kept. The exclusive header latch held by the caller keeps another growth from
    // appending a page before pfstree_add_a_pfs latches this one again.
    const PageId_t pipPrev = seg_page_id(ppLast);
    BUFUnlatch(ppLast);

    const RowIdPart_t ula = seg_tm_ula(aXid);
    Uint64_t lwExtSeq = 0;
    const PageId_t pip = seg_ts_alloc(hTsAlloc, &lwExtSeq);
    if (seg_pip_none(pip)) {
        return FALSE;
    }
    PageP_t pp = BUFAlloc(seg_pip_file(pip), seg_pip_page(pip));
    if (pp == nullptr) {
        seg_ts_free(hTsAlloc, pip, lwExtSeq + 4096);
        return FALSE;
    }
    seg_set_page_seq(pp, lwExtSeq + 4096);
    PageIdPart_t first, prev, next;
    // The extent's first page becomes the PFS page, and the extent is the page's own item 0. One
    // call therefore adds an extent as well as a PFS page.
    first.QuadPart = pip & SEG_ID_MASK48;
    prev.QuadPart = pipPrev;
    next.QuadPart = SEG_PIP_NONE;
    RowIdPart_t parent;
    parent.QuadPart = SEG_PIP_NONE;
    if (!seg_log(aXid, pp, LR_PFS_INIT, (Uint64_t)segId, &first, &prev, &next, &parent, &snapSCN,
                 (Uint8_t)0)) {
        if (!BUFDropPage(pp)) {
            BUFUnlatch(pp);
        }
        seg_ts_free(hTsAlloc, pip, lwExtSeq + 4096);
        return FALSE;
    }
    seg_tm_end_nta(aXid, ula);
    pfs_page_init(pp, segId, first.QuadPart, pipPrev, SEG_PIP_NONE, SEG_PIP_NONE, snapSCN.QuadPart, 0);
    seg_step_seq(pp);
    // Read now because pfstree_add_a_pfs takes over the latch; pp must not be used after that
    // call.
    const Uint64_t lwSeqN = seg_page_seq(pp);
    Bool_t bLinked = FALSE;
    const Bool_t bOk = pfstree_add_a_pfs(aXid, pp, segId, pipPrev, pipRoot, pippNewRoot, &bLinked);
    if (bLinked) {
        // In the chain: the segment lists the extent, even when the tree
        // above it is left half-grown (the next growth repairs it).
        *pippNewPfs = first.QuadPart;
    } else {
        // Never linked, so no page leads to the extent and it is given back. *pippNewPfs is left
        // unwritten in this case, so callers set it to SEG_PIP_NONE beforehand and test it before
        // the return value.
        seg_ts_free(hTsAlloc, pip, lwSeqN + 4096);
    }
    return bOk;
}

Bool_t pfstree_alloc_new_root(AcXid_t aXid, SegId_t segId, PageP_t ppRoot, PageP_t ppPage, PageId_t,
                              PageId_t iterPipId, PageId_t *pippNewRoot, Uint64_t lwInitSeq)
{
    // Both latches are taken over and released on every way out, so the caller must have given up
    // its own ownership.
    SegLatch lOld(ppRoot), lSib(ppPage);
    // The root's parent is item 0 of the segment header's page, whose id is segId.
    SegLatch lNew(seg_new_pi_page(aXid, segId, iterPipId, seg_rip(segId, 0), lwInitSeq));
    if (!lNew) {
        return FALSE;
    }
    const PageId_t pipNew = seg_page_id(lNew.get());
    // The old root becomes item 0 and its right sibling item 1, so the items run in the same order
    // as the chain. *pippNewRoot is set only after all steps succeeded.
    if (!pi_add_item(aXid, lNew.get(), seg_page_id(ppRoot), 0)) {
        return FALSE;
    }
    if (!pfstree_root_stat_adjust(aXid, lNew.get(), ppRoot, 0) ||
        !pi_add_item(aXid, lNew.get(), seg_page_id(ppPage), 1) ||
        !seg_set_parent(aXid, ppRoot, seg_rip(pipNew, 0)) ||
        !seg_set_parent(aXid, ppPage, seg_rip(pipNew, 1))) {
        return FALSE;
    }
    *pippNewRoot = pipNew;
    return TRUE;
}

Bool_t pfstree_add_a_pfs(AcXid_t aXid, PageP_t ppPfsNew, SegId_t segId, PageId_t pipPrev, PageId_t pipRoot,
                         PageId_t *pippNewRoot, Bool_t *pbLinked)
{
    *pippNewRoot = pipRoot;
    *pbLinked = FALSE;
    const Uint64_t lwSeqN = seg_page_seq(ppPfsNew);
    const PageId_t pipN = seg_page_id(ppPfsNew);
    SegLatch lN(ppPfsNew);
    // The chain link comes before any work on the tree. A FALSE with *pbLinked still FALSE means
    // the page is not in the segment; a FALSE after that means it is in the chain and its extent
    // must not be freed.
    SegLatch lQ(seg_latch(pipPrev, SEG_LATCH_X));
    if (!lQ || !set_next_pfs(aXid, lQ.get(), pipN)) {
        return FALSE;
    }
    *pbLinked = TRUE;

    // V is the page to attach: N first, then each PI page placed for it
    // (owned by lV). A page placed at position k of N's extent is marked
    // level 7 in N's item 0 before it is formatted, so no cut-short growth
    // leaves a structure page at level 0.
    PageP_t ppV = lN.get();
    SegLatch lV;
    Count_t k = 0;
    // When the previous PFS page is itself the root there is no PI page to search for a free item,
    // and the loop is skipped.
    bool bNewRoot = seg_same_page(pipPrev, pipRoot);
    while (!bNewRoot) {
        // On each round Q is the left neighbour of V on the same level, so the parent of Q is
        // where V belongs.
        SegLatch lX(seg_latch_parent(lQ.get(), SEG_LATCH_X));
        if (!lX) {
            return FALSE;
        }
        PageP_t ppX = lX.get();
        if (pi_avail(ppX) < pi_total(ppX)) {
            Uint16_t wItem = SEG_PI_ITEMS;
            // The scan stops at the first unused item. Finding none contradicts the page's own
            // counts and is reported as a broken tree.
            for (Uint16_t i = 0; i < SEG_PI_ITEMS && wItem == SEG_PI_ITEMS; i++) {
                wItem = pi_item_used(ppX, i) ? wItem : i;
            }
            if (wItem == SEG_PI_ITEMS) {
                ELOGSetLastError_(SEGERR_TREE_BROKEN, (Uint32_t)BUFGetFileId(ppX), BUFGetPageId(ppX));
                return FALSE;
            }
            if (!seg_set_parent(aXid, ppV, make_ripParent_from_page(ppX, wItem)) ||
                !pi_add_item(aXid, ppX, seg_page_id(ppV), wItem)) {
                return FALSE;
            }
            // V is attached and the pages above are complete. They are released so that only N is
            // held when pfstree_update carries its figures upward.
            lX.reset();
            lQ.reset();
            lV.reset();
            return pfstree_update(aXid, lN.get());
        }
        // The parent is full: a new PI page on the next position becomes
        // V's parent and X's right sibling.
        k++;
        if (!seg_mark_special(aXid, lN.get(), k)) {
            return FALSE;
        }
        // The new page has no parent yet; it gets one in the next round, when it is V itself, or
        // from the new root.
        SegLatch lW(seg_new_pi_page(aXid, segId, pipN + k, SEG_PIP_NONE, lwSeqN));
        if (!lW) {
            return FALSE;
        }
        const PageId_t pipW = seg_page_id(lW.get());
        if (!pi_add_item(aXid, lW.get(), seg_page_id(ppV), 0) ||
            !seg_set_parent(aXid, ppV, seg_rip(pipW, 0)) ||
            !seg_log(aXid, ppX, LR_PI_SET_PIPNEXTPI, seg_pip_file(pipW), seg_pip_page(pipW))) {
            return FALSE;
        }
        seg_pi_set_pipNextPi_internal(ppX, seg_pip_file(pipW), seg_pip_page(pipW));
        seg_step_seq(ppX);
        // One level up: the new PI page becomes V and X becomes Q. The resets release the previous
        // V and Q, while N stays latched in lN.
        lV.reset(lW.release());
        ppV = lV.get();
        lQ.reset(lX.release());
        if (k >= SEG_TREE_MAX_GROWTH) {
            ELOGSetLastError_(SEGERR_TREE_TOO_HIGH);
            return FALSE;
        }
        bNewRoot = seg_page_is_root(lQ.get());
    }
    // A new root above the old root Q and its new right sibling V.
    k++;
    // Example: N's grandparent level does not exist and the one PI page above the PFS pages is
    // full. Then N is at pipN, the new sibling of the old root at pipN + 1 (k = 1) and the new
    // root at pipN + 2 (k = 2).
    if (!seg_mark_special(aXid, lN.get(), k)) {
        return FALSE;
    }
    const bool bVIsN = ppV == lN.get();
    // pfstree_alloc_new_root releases both pages, so ownership is given up first; otherwise they
    // would be unlatched twice.
    PageP_t ppQ = lQ.release();
    ppV = bVIsN ? lN.release() : lV.release();
    if (!pfstree_alloc_new_root(aXid, segId, ppQ, ppV, pipRoot, pipN + k, pippNewRoot, lwSeqN)) {
        return FALSE;
    }
    // If V was N, its latch went with that call and has to be taken again for the update.
    // Otherwise lN has held it all along.
    if (bVIsN) {
        lN.reset(seg_latch(pipN, SEG_LATCH_X));
        if (!lN) {
            return FALSE;
        }
    }
    return pfstree_update(aXid, lN.get());
}

namespace {

// Climbs from a PFS page to the page whose parent is the root (the page
// itself when it is the root), with shared latches.
PageId_t resume_position(PageId_t pipFirst, PageId_t pipRoot)
{
    PageId_t pip = pipFirst;
    for (Count_t depth = 0; depth <= SEG_TREE_MAX_DEPTH && !seg_pip_none(pip); depth++) {
        PageP_t pp = seg_latch(pip, SEG_LATCH_S);
        if (pp == nullptr) {
            return SEG_PIP_NONE;
        }
        // The parent is read before the latch goes. Stopping just below the root gives a subtree
        // from which a walk covers the first changed page and all that lies to its right.
        const Uint64_t rip = seg_page_get_ripParent_internal(pp);
        const bool bStop = seg_page_is_root(pp) || seg_same_page(rip, pipRoot);
        BUFUnlatch(pp);
        if (bStop) {
            return pip;
        }
        pip = rip & SEG_ID_MASK48;
    }
    return SEG_PIP_NONE;
}

bool pfs_full(PageP_t pp)
{
    return pfs_avail(pp) >= pfs_total(pp);
}

} // namespace

Bool_t pfstree_add_items(AcXid_t aXid, SegId_t segId, PageId_t pipRoot, Scn_t snapSCN, Handle_t hTsAlloc,
                         Count32_t dwExtNum, PageId_t *pippNewRoot, PageId_t *ppipNewTraverseRoot,
                         Count32_t *pdwAdded)
{
    *pippNewRoot = pipRoot;
    *ppipNewTraverseRoot = SEG_PIP_NONE;
    *pdwAdded = 0;
    if (dwExtNum == 0) {
        return TRUE;
    }
    Bool_t bConsistent = TRUE;
    // The walk reports a growth left unfinished, which is repaired before anything is added. The
    // repair may change the root, so *pippNewRoot is used from there on.
    PageP_t ppLast = pfstree_get_last_pfspage(pipRoot, SEG_LATCH_X, &bConsistent);
    if (ppLast == nullptr) {
        return FALSE;
    }
    if (!bConsistent) {
        ppLast = pfstree_modify_inconsistence(aXid, ppLast, segId, pipRoot, pippNewRoot);
        if (ppLast == nullptr) {
            return FALSE;
        }
    }
    // A growth cut short after linking its last PFS page may have left that
    // page's statistics out of the items above it: carry them up again.
    const Bool_t bHealed = seg_refresh_path(aXid, ppLast);
    BUFUnlatch(ppLast);
    if (!bHealed) {
        return FALSE;
    }

    // Up to four PFS pages are filled in turn. The slots hold page ids, not latches, and each page
    // is latched again when its turn comes.
    const Count_t dwSlots = dwExtNum < 4 ? dwExtNum : 4;
    PageId_t aSlot[4] = {SEG_PIP_NONE, SEG_PIP_NONE, SEG_PIP_NONE, SEG_PIP_NONE};
    PtTraverserP_t hTrav =
        pfstree_begin_traverse(segId, *pippNewRoot, nullptr, SEG_PFSTREE_TRAVERSE_INTERVAL);
    if (hTrav == nullptr) {
        return FALSE;
    }
    bool bExhausted = false, bOk = true;
    PageId_t pipFirst = SEG_PIP_NONE;
    Count_t s = 0;
    while (*pdwAdded < dwExtNum) {
        PageP_t pp = nullptr;
        if (seg_pip_none(aSlot[s])) {
            if (!bExhausted) {
                // A bound of 1 asks for PI items with at least one free slot below them. Once the
                // walk has ended, empty slots are filled with new PFS pages.
                pp = pfstree_fetch_next(hTrav, 1);
                bExhausted = pp == nullptr;
            }
            if (pp == nullptr) {
                PageId_t pipNew = SEG_PIP_NONE;
                // No PFS page is latched at this point, which matters because the growth latches
                // the last one itself.
                const Bool_t bGrown =
                    pfstree_expand_a_pfs(aXid, segId, *pippNewRoot, snapSCN, hTsAlloc, pippNewRoot, &pipNew);
                // Tested before bGrown: a page that made it into the chain counts as one extent
                // added even if the tree above it could not be finished.
                if (!seg_pip_none(pipNew)) {
                    aSlot[s] = pipNew;
                    pipFirst = seg_pip_none(pipFirst) ? pipNew : pipFirst;
                    (*pdwAdded)++;
                }
                if (!bGrown) {
                    bOk = false;
                    break;
                }
                s = (s + 1) % dwSlots;
                continue;
            }
            aSlot[s] = seg_page_id(pp);
        } else if ((pp = seg_latch(aSlot[s], SEG_LATCH_X)) == nullptr) {
            bOk = false;
            break;
        }
        // s stays the same, so the emptied slot is refilled at once from the walk or by growth.
        if (pfs_full(pp)) {
            BUFUnlatch(pp);
            aSlot[s] = SEG_PIP_NONE;
            continue;
        }
        if (!pfs_add_item(aXid, pp, hTsAlloc, snapSCN)) {
            BUFUnlatch(pp);
            bOk = false;
            break;
        }
        pipFirst = seg_pip_none(pipFirst) ? seg_page_id(pp) : pipFirst;
        (*pdwAdded)++;
        // The items above are brought up to date after each extent, while the page is still
        // latched.
        const Bool_t bUpdated = pfstree_update(aXid, pp);
        BUFUnlatch(pp);
        if (!bUpdated) {
            bOk = false;
            break;
        }
        // With room in all four pages, 10 extents are shared out as 3, 3, 2 and 2.
        s = (s + 1) % dwSlots;
    }
    pfstree_end_traverse(hTrav, FALSE);
    // Done after a failure too, so the extents already placed can be found from here; *pdwAdded
    // tells how many there are.
    if (!seg_pip_none(pipFirst)) {
        *ppipNewTraverseRoot = resume_position(pipFirst, *pippNewRoot);
    }
    return bOk ? TRUE : FALSE;
}

Bool_t pfstree_dp_add_items(AcXid_t aXid, SegId_t segId, PageId_t pipRoot, Scn_t snapSCN, Handle_t hTsAlloc,
                            Count32_t dwExtNum, PageId_t *pippNewRoot, PageId_t *ppipNewTraverseRoot,
                            Count32_t *pdwAdded)
{
    *pippNewRoot = pipRoot;
    *ppipNewTraverseRoot = SEG_PIP_NONE;
    *pdwAdded = 0;
    if (dwExtNum == 0) {
        return TRUE;
    }
    // Extents go to the last PFS page only, then to new pages behind it, so they all lie at the
    // end of the chain. Free slots in earlier pages are left alone.
    SegLatch lCur(pfstree_get_last_pfspage(pipRoot, SEG_LATCH_X, nullptr));
    if (!lCur || !seg_refresh_path(aXid, lCur.get())) {
        return FALSE;
    }
    while (*pdwAdded < dwExtNum) {
        if (pfs_full(lCur.get())) {
            // Released first, because pfstree_expand_a_pfs latches this same page, shared and then
            // exclusive.
            lCur.reset();
            PageId_t pipNew = SEG_PIP_NONE;
            const Bool_t bGrown =
                pfstree_expand_a_pfs(aXid, segId, *pippNewRoot, snapSCN, hTsAlloc, pippNewRoot, &pipNew);
            if (seg_pip_none(pipNew)) {
                return FALSE;
            }
            *ppipNewTraverseRoot = seg_pip_none(*ppipNewTraverseRoot) ? pipNew : *ppipNewTraverseRoot;
            (*pdwAdded)++;
            if (!bGrown) {
                return FALSE;
            }
            // The new page already brought one extent. With 2 free slots and 4 extents wanted, two
            // items are added, the new page counts as the third, and it is latched here to take
            // the fourth.
            if (*pdwAdded < dwExtNum) {
                lCur.reset(seg_latch(pipNew, SEG_LATCH_X));
                if (!lCur) {
                    return FALSE;
                }
            }
            continue;
        }
        if (!pfs_add_item(aXid, lCur.get(), hTsAlloc, snapSCN)) {
            return FALSE;
        }
        // Set once, to the first PFS page that received an extent. Unlike pfstree_add_items, this
        // does not climb toward the root.
        if (seg_pip_none(*ppipNewTraverseRoot)) {
            *ppipNewTraverseRoot = seg_page_id(lCur.get());
        }
        (*pdwAdded)++;
        if (!pfstree_update(aXid, lCur.get())) {
            return FALSE;
        }
    }
    return TRUE;
}
