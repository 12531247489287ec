// Depth-first walk of a segment's free-space tree that prunes PI items by
// their free-slot counts (INTERVAL) or their level bits (PFS) and hands out
// the PFS pages it reaches, latched. A page is released before its child is
// latched. A walk that starts below the root covers that subtree and then
// every page to its right on the same level.
#include <cstring>

#include "src/os/os_heap.h"
#include "src/storage/segment/seg_internal.h"

#include "os/threadvar.h"

PtTraverserP_t pfstree_begin_traverse(SegId_t segId, PageId_t pipRoot, Handle_t hHeap,
                                      SegTraveseType_t stType)
{
    Handle_t h = hHeap != nullptr ? hHeap : gt_Vars->hPrivateHeap;
    auto *p = static_cast<PtTraverserP_t>(OSAllocHeap(h, sizeof(PfstreeTraverser_t)));
    if (p == nullptr) {
        return nullptr;
    }
    // The zeroed stack height matters only together with bTraverseStart: the root is pushed by the
    // first fetch, so it can still be changed by a reset.
    memset(p, 0, sizeof(*p));
    p->segid = segId;
    p->pipRoot = pipRoot;
    p->pipNext = SEG_PIP_NONE;
    p->bTraverseStart = TRUE;
    p->stType = stType;
    return p;
}

void pfstree_reset_traverse(PtTraverserP_t hTraverse, PageId_t *pippNewTraverseRoot)
{
    // NULL keeps the present root. No latch is released here; a page handed out earlier remains
    // the caller's to unlatch.
    if (pippNewTraverseRoot != nullptr) {
        hTraverse->pipRoot = *pippNewTraverseRoot;
    }
    hTraverse->bTraverseStart = TRUE;
    hTraverse->pipNext = SEG_PIP_NONE;
    hTraverse->wStackHeight = 0;
    hTraverse->ppPage = nullptr;
}

void pfstree_end_traverse(PtTraverserP_t hTraverse, Bool_t)
{
    if (hTraverse != nullptr) {
        OSFreeHeap(hTraverse);
    }
}

namespace {

bool item_qualifies(PtTraverserP_t t, PageP_t pp, Count_t i, Uint32_t dwBound)
{
    if (!pi_item_used(pp, i)) {
        return false;
    }
    if (t->stType == SEG_PFSTREE_TRAVERSE_INTERVAL) {
        return pi_item_intervals(pp, i) >= dwBound;
    }
    // Bit n stands for level n: a bound of 2 gives mask 7, levels 0 to 2. From PFS_SPECIAL up all
    // eight bits count, which also keeps the shift in range.
    const Uint32_t mask = dwBound >= PFS_SPECIAL ? 0xFFu : ((1u << (dwBound + 1)) - 1);
    return (pi_item_levels(pp, i) & mask) != 0;
}

void pop_and_advance(PtTraverserP_t t)
{
    t->wStackHeight--;
    if (t->wStackHeight > 0) {
        // The parent's cursor still points at the child just finished; without this step the walk
        // would descend into it again.
        t->wItemCursorStack[t->wStackHeight - 1]++;
    }
}

} // namespace

PageP_t pfstree_fetch_next(PtTraverserP_t t, Uint32_t dwBound)
{
    // An INTERVAL walk serves callers that add extents to the page they get, so it latches
    // exclusive.
    const Mode_t mode = t->stType == SEG_PFSTREE_TRAVERSE_PFS ? SEG_LATCH_S : SEG_LATCH_X;
    t->ppPage = nullptr;
    if (t->bTraverseStart) {
        t->bTraverseStart = FALSE;
        t->pipStack[0] = t->pipRoot;
        t->wItemCursorStack[0] = 0;
        t->wStackHeight = 1;
    }
    for (;;) {
        if (t->wStackHeight == 0) {
            // The page popped last was the one the walk started from, so pipNext is its right
            // sibling. A root has none, and the walk ends.
            if (seg_pip_none(t->pipNext)) {
                return nullptr;
            }
            t->pipStack[0] = t->pipNext & SEG_ID_MASK48;
            t->wItemCursorStack[0] = 0;
            t->wStackHeight = 1;
            t->pipNext = SEG_PIP_NONE;
        }
        const Count_t top = t->wStackHeight - 1;
        PageP_t pp = seg_latch(t->pipStack[top], mode);
        // The stack is left as it was, so another call tries the same page again. The caller sees
        // the same NULL as at the end of the walk.
        if (pp == nullptr) {
            return nullptr;
        }
        if (seg_page_type(pp) == PAGE_TYPE_PFS) {
            // The link is read and the stack moved on while the page is latched, as the caller may
            // release it at any time. The page itself is not tested against dwBound; the caller
            // has to check that it really has what is wanted.
            t->pipNext = seg_get64(pp, PFS_NEXT);
            pop_and_advance(t);
            t->ppPage = pp;
            return pp;
        }
        if (seg_page_type(pp) != PAGE_TYPE_PI) {
            ELOGSetLastError_(SEGERR_TREE_BROKEN, (Uint32_t)BUFGetFileId(pp), BUFGetPageId(pp));
            BUFUnlatch(pp);
            return nullptr;
        }
        Count_t i = t->wItemCursorStack[top];
        const Count_t total = pi_total(pp) < SEG_PI_ITEMS ? pi_total(pp) : SEG_PI_ITEMS;
        while (i < total && !item_qualifies(t, pp, i, dwBound)) {
            i++;
        }
        // The depth test keeps top + 1 inside a stack of SEG_TREE_MAX_DEPTH entries. The cursor
        // stays on item i until the child is popped.
        if (i < total && t->wStackHeight < SEG_TREE_MAX_DEPTH) {
            t->wItemCursorStack[top] = (Uint16_t)i;
            t->pipStack[top + 1] = pi_item_son(pp, i) & SEG_ID_MASK48;
            t->wItemCursorStack[top + 1] = 0;
            t->wStackHeight++;
            BUFUnlatch(pp);
            continue;
        }
        t->pipNext = seg_get64(pp, PI_NEXT);
        BUFUnlatch(pp);
        pop_and_advance(t);
    }
}
