// Searching the free-space tree for space: pages at or below a level inside
// one PFS page, the batch search that feeds a segment's search cache over
// up to four cursors and extends the segment when the tree is exhausted,
// and the wholly unused extents of a PFS page.
#include <cstring>

#include "src/os/os_heap.h"
#include "src/storage/segment/seg_internal.h"

#include "os/threadvar.h"

// ------------------------------------------------------------ one PFS page

PfsSearchP_t pfs_begin_search(PageP_t ppPfs, Uint16_t wSearchCursor)
{
    // The handle keeps the page pointer, so the caller's latch on ppPfs has to last until the
    // search ends; pfs_end_search frees the handle only and leaves the page latched. On NULL (no
    // memory) the latch is still the caller's to release.
    auto *p = static_cast<PfsSearchP_t>(OSAllocHeap(gt_Vars->hPrivateHeap, sizeof(PfsSearch_t)));
    if (p == nullptr) {
        return nullptr;
    }
    p->ppPfs = ppPfs;
    p->dwPageId = BUFGetPageId(ppPfs);
    p->wFileId = BUFGetFileId(ppPfs);
    p->wSearchCursor = wSearchCursor;
    return p;
}

void pfs_end_search(PfsSearchP_t hPfsSearch)
{
    if (hPfsSearch != nullptr) {
        OSFreeHeap(hPfsSearch);
    }
}

PageId_t pfs_search_next(PfsSearchP_t h, Uint8_t *pbyRefPfs, Uint64_t *rippCurSearchPos)
{
    PageP_t pp = h->ppPfs;
    // A position numbers the pages across the whole PFS page: item x 8 + page within the extent,
    // so item 3, page 5 is position 29. *pbyRefPfs brings in the highest acceptable level and
    // takes out the level found, so a caller has to set it again before each call.
    const Uint8_t r = *pbyRefPfs;
    if (r < pfs_get_min_pfs(pp) || pfs_avail(pp) == 0) {
        return SEG_PIP_NONE;
    }
    if (h->wSearchCursor >= SEG_PFS_ITEMS * SEG_EXTENT_PAGES) {
        // The cursor stands here once the very last position was handed out. It goes back to 0, so
        // a further call after this answer starts over instead of reporting the end again.
        h->wSearchCursor = 0;
        return SEG_PIP_NONE;
    }
    constexpr Count_t kGroupPositions = SEG_PFS_GROUP * SEG_EXTENT_PAGES;
    for (Count_t g = h->wSearchCursor / kGroupPositions; g < SEG_PFS_GROUPS; g++) {
        // The group's sentry serves as a lower bound of the levels in the group: above r, none of
        // its items is looked at.
        if (pfs_sentry(pp, g) > r) {
            continue;
        }
        // Only the group the cursor stands in is entered midway; the groups after it begin at
        // their first position.
        Count_t pos = h->wSearchCursor > g * kGroupPositions ? h->wSearchCursor : g * kGroupPositions;
        while (pos < (g + 1) * kGroupPositions) {
            const Count_t item = pos / SEG_EXTENT_PAGES;
            if (!pfs_item_used(pp, item)) {
                // Nothing in an unused item can match, so the search moves to the next item: from
                // position 29 to 32.
                pos = (item + 1) * SEG_EXTENT_PAGES;
                continue;
            }
            const Uint8_t lv = pfs_item_level(pp, item, pos % SEG_EXTENT_PAGES);
            if (lv <= r) {
                *pbyRefPfs = lv;
                *rippCurSearchPos = seg_pip(h->wFileId, h->dwPageId) | ((Uint64_t)pos << 48);
                // With position 29 found, 29 went into the bits above the 48-bit page id, the next
                // call begins at 30, and the page returned is the extent's first page + 5.
                h->wSearchCursor = (Uint16_t)(pos + 1);
                return (pfs_item_first(pp, item) & SEG_ID_MASK48) + pos % SEG_EXTENT_PAGES;
            }
            pos++;
        }
    }
    return SEG_PIP_NONE;
}

Uint16_t pfs_get_unint_extent(PageP_t ppPage, Count_t dwStartPos)
{
    // Answers found without reading an item: fewer than eight unformatted pages cannot make up a
    // whole extent. 0xFFFF stands for "none" here and at the end.
    if (pfs_level_count(ppPage, PFS_UNINIT) < SEG_EXTENT_PAGES || dwStartPos >= SEG_PFS_ITEMS ||
        pfs_sentry(ppPage, dwStartPos / SEG_PFS_GROUP) != PFS_UNINIT) {
        return 0xFFFF;
    }
    for (Count_t i = dwStartPos; i < pfs_avail(ppPage) && i < SEG_PFS_ITEMS; i++) {
        if (!pfs_item_used(ppPage, i)) {
            continue;
        }
        bool bAllZero = true;
        for (Count_t pos = 0; pos < SEG_EXTENT_PAGES && bAllZero; pos++) {
            bAllZero = pfs_item_level(ppPage, i, pos) == PFS_UNINIT;
        }
        if (bAllZero) {
            return (Uint16_t)i;
        }
    }
    return 0xFFFF;
}

// ------------------------------------------------------------ the batch search

Count_t pfs_tree_cursor_count(Uint64_t lwExtents)
{
    // 0 to 2 extents give one cursor, 3 give two, 4 give three, and 5 or more give
    // PFS_TREE_CURSORS. The result is never 0, which the batch search relies on when it takes a
    // cursor number modulo this count.
    if (lwExtents <= 1) {
        return 1;
    }
    return lwExtents <= 4 ? (Count_t)(lwExtents - 1) : PFS_TREE_CURSORS;
}

Bool_t seg_extension_extents(const SegInfo_t *pSegInfo, Uint64_t lwSize, Count32_t *pdwCount)
{
    const Uint64_t lwExtents = lwSize / SEG_EXTENT_BYTES;
    Uint64_t n;
    if (pSegInfo->byPctIncrease != 0) {
        // 1000 extents at 10 percent ask for 100 more; 20 extents ask for 2, raised to 4 below.
        // The cap of 16384 applies to percentage growth only, not to a fixed next size.
        n = lwExtents * pSegInfo->byPctIncrease / 100;
        n = n > 16384 ? 16384 : n;
    } else {
        if (pSegInfo->lwNextSize == 0) {
            ELOGSetLastError_(SEGERR_NO_EXTENSION);
            return FALSE;
        }
        n = pSegInfo->lwNextSize / SEG_EXTENT_BYTES;
    }
    n = n < 4 ? 4 : n;
    if (pSegInfo->lwMaxSize != 0) {
        // Never below 0 when the segment already passed its maximum.
        const Uint64_t lwRoom =
            pSegInfo->lwMaxSize > lwSize ? (pSegInfo->lwMaxSize - lwSize) / SEG_EXTENT_BYTES : 0;
        if (lwRoom == 0) {
            ELOGSetLastError_(SEGERR_AT_MAX_SIZE);
            return FALSE;
        }
        // The room left is applied after the minimum of 4, so near the maximum size the result can
        // be 1 to 3 extents and does not carry the segment past lwMaxSize.
        n = n > lwRoom ? lwRoom : n;
    }
    *pdwCount = (Count32_t)n;
    return TRUE;
}

namespace {

// The segment's size and root from its header (latched shared).
Bool_t read_header(SegId_t segId, Uint64_t *plwSize, PageId_t *ppipRoot)
{
    // Both values are read under one latch, so they belong together, but the latch is gone on
    // return and an extension may have outdated them by then.
    SegLatch lSh(seg_latch(segId, SEG_LATCH_S));
    if (!lSh) {
        return FALSE;
    }
    *plwSize = seg_get64(lSh.get(), SHDR_SEG_SIZE);
    *ppipRoot = seg_get64(lSh.get(), SHDR_TREE_ROOT) & SEG_ID_MASK48;
    return TRUE;
}

} // namespace

PfsTreeSearchHandleP_t pfs_tree_begin_search(SegInfoP_t pSegInfo, Handle_t hHeap)
{
    Handle_t h = hHeap != nullptr ? hHeap : gt_Vars->hPrivateHeap;
    Uint64_t lwSize = 0;
    PageId_t pipRoot = SEG_PIP_NONE;
    if (!read_header(pSegInfo->segId, &lwSize, &pipRoot)) {
        return nullptr;
    }
    auto *p = static_cast<PfsTreeSearchHandleP_t>(OSAllocHeap(h, sizeof(PfsTreeSearchHandle_t)));
    if (p == nullptr) {
        return nullptr;
    }
    p->pipRoot = pipRoot;
    // Only the pointer is kept, so the caller's SegInfo has to outlive the handle.
    p->pSegInfo = pSegInfo;
    for (Count_t k = 0; k < PFS_TREE_CURSORS; k++) {
        // No cursor has a page yet. Positions stored later stay in the handle between batches, and
        // the next batch resumes from them.
        p->ripSearchPos[k] = SEG_PIP_NONE;
    }
    p->hPfsTreeTraverse = pfstree_begin_traverse(pSegInfo->segId, pipRoot, h, SEG_PFSTREE_TRAVERSE_PFS);
    if (p->hPfsTreeTraverse == nullptr) {
        OSFreeHeap(p);
        return nullptr;
    }
    return p;
}

void pfs_tree_end_search(PfsTreeSearchHandleP_t hSearch)
{
    if (hSearch != nullptr) {
        // The traverser goes first because its pointer is read from the handle freed next.
        pfstree_end_traverse(hSearch->hPfsTreeTraverse, TRUE);
        OSFreeHeap(hSearch);
    }
}

Bool_t pfs_tree_search_test_first_start(const Uint64_t *ripSearchEnds)
{
    for (Count_t k = 0; k < PFS_TREE_CURSORS; k++) {
        if (!seg_pip_none(ripSearchEnds[k])) {
            return FALSE;
        }
    }
    return TRUE;
}

Bool_t pfs_tree_search_avail_pages_reach_bound(PageP_t ppPage, const Uint64_t *ripSearchEnds, Count_t n)
{
    const PageId_t pip = seg_page_id(ppPage);
    for (Count_t k = 0; k < n && k < PFS_TREE_CURSORS; k++) {
        if (!seg_pip_none(ripSearchEnds[k]) && seg_same_page(ripSearchEnds[k], pip)) {
            return TRUE;
        }
    }
    return FALSE;
}

Bool_t pfs_tree_search_test_pfs_avail(PageP_t ppPfs, PfsSearchP_t const *hPfsSearchs, Count_t n)
{
    for (Count_t k = 0; k < n && k < PFS_TREE_CURSORS; k++) {
        if (hPfsSearchs[k] != nullptr && hPfsSearchs[k]->ppPfs == ppPfs) {
            return FALSE;
        }
    }
    return TRUE;
}

namespace {

// The open page searches of one batch, released on every way out.
struct OpenSearches {
    PfsSearchP_t a[PFS_TREE_CURSORS] = {};
    void close(Count_t k)
    {
        if (a[k] != nullptr) {
            // The page pointer is read out of the search, so the unlatch has to come before
            // pfs_end_search frees it.
            BUFUnlatch(a[k]->ppPfs);
            pfs_end_search(a[k]);
            a[k] = nullptr;
        }
    }
    void close_all()
    {
        for (Count_t k = 0; k < PFS_TREE_CURSORS; k++) {
            close(k);
        }
    }
    ~OpenSearches() { close_all(); }
};

// Whether another open search is on the page with the same id.
bool searched_elsewhere(const OpenSearches &o, PageId_t pip, Count_t self)
{
    for (Count_t k = 0; k < PFS_TREE_CURSORS; k++) {
        if (k != self && o.a[k] != nullptr && seg_pip(o.a[k]->wFileId, o.a[k]->dwPageId) == pip) {
            return true;
        }
    }
    return false;
}

} // namespace

Count_t pfs_tree_search_avail_pages(AcXid_t aXid, Scn_t snapSCN, PfsTreeSearchHandleP_t h,
                                    Count_t dwPageCount, Uint8_t byPfsNeed, PageId_t *apipRet,
                                    Uint8_t *abyPfsRet, Uint64_t *aripRet)
{
    SegInfoP_t pSegInfo = h->pSegInfo;
    Uint64_t lwSize = 0;
    PageId_t pipRoot = SEG_PIP_NONE;
    if (!read_header(pSegInfo->segId, &lwSize, &pipRoot)) {
        return 0;
    }
    Count_t c = pfs_tree_cursor_count(lwSize / SEG_EXTENT_BYTES);
    Uint64_t aStart[PFS_TREE_CURSORS];
    // The positions left by the previous batch are copied because the loop overwrites them; a walk
    // that meets one of these pages again has come full circle.
    memcpy(aStart, h->ripSearchPos, sizeof aStart);
    const bool bFirstStart = pfs_tree_search_test_first_start(aStart) != 0;
    bool bWrapped = false, bExtended = false;
    OpenSearches o;
    Count_t found = 0, k = 0;

    // Extends the segment (no PFS page latched meanwhile) and restarts the
    // walk where the new extents are.
    auto extend = [&]() -> bool {
        // Growth latches PFS pages exclusive, so the shared latches of this batch have to go
        // first. The cursors' saved positions stay, and each search is reopened from its own when
        // its turn comes.
        o.close_all();
        Count32_t dwCount = 0;
        if (!seg_extension_extents(pSegInfo, lwSize, &dwCount)) {
            return false;
        }
        SegLatch lSh(seg_latch(pSegInfo->segId, SEG_LATCH_X));
        if (!lSh) {
            return false;
        }
        PageId_t pipResume = SEG_PIP_NONE;
        if (!seg_seg_extend(aXid, lSh.get(), pSegInfo, snapSCN, dwCount, &pipResume, FALSE)) {
            return false;
        }
        // Growth may have put a new root on the tree and made room for more cursors, so size, root
        // and cursor count are renewed, the first two while the header is still latched.
        lwSize = seg_get64(lSh.get(), SHDR_SEG_SIZE);
        h->pipRoot = seg_get64(lSh.get(), SHDR_TREE_ROOT) & SEG_ID_MASK48;
        pipRoot = h->pipRoot;
        lSh.reset();
        c = pfs_tree_cursor_count(lwSize / SEG_EXTENT_BYTES);
        pfstree_reset_traverse(h->hPfsTreeTraverse, seg_pip_none(pipResume) ? &h->pipRoot : &pipResume);
        // From here on the old start pages no longer end the walk, and running out of pages again
        // leads to another extension instead of a restart at the root.
        bExtended = bWrapped = true;
        return true;
    };

    while (found < dwPageCount) {
        if (o.a[k] == nullptr) {
            if (!seg_pip_none(h->ripSearchPos[k])) {
                PageP_t pp = seg_latch(h->ripSearchPos[k] & SEG_ID_MASK48, SEG_LATCH_S);
                if (pp == nullptr) {
                    break;
                }
                const Uint16_t wPos = seg_rip_item(h->ripSearchPos[k]);
                // The saved position is that of the last page handed out, so the search resumes
                // one behind it. If the page is no longer a PFS page, or no search can be opened,
                // the position is dropped and this cursor takes its next page from the walk.
                if (seg_page_type(pp) != PAGE_TYPE_PFS ||
                    (o.a[k] = pfs_begin_search(pp, wPos + 1)) == nullptr) {
                    BUFUnlatch(pp);
                    h->ripSearchPos[k] = SEG_PIP_NONE;
                    continue;
                }
            } else {
                PageP_t pp = pfstree_fetch_next(h->hPfsTreeTraverse, byPfsNeed);
                if (pp == nullptr) {
                    // A walk that runs out is restarted once from the root, to cover what lies
                    // before the point it resumed from. With no saved positions, or after that
                    // restart, the segment is extended instead.
                    if (bFirstStart || bWrapped) {
                        if (!extend()) {
                            break;
                        }
                    } else {
                        pfstree_reset_traverse(h->hPfsTreeTraverse, &pipRoot);
                        bWrapped = true;
                    }
                    continue;
                }
                if (!bExtended && pfs_tree_search_avail_pages_reach_bound(pp, aStart, c)) {
                    BUFUnlatch(pp); // a full circle
                    if (!extend()) {
                        break;
                    }
                    continue;
                }
                // Two cursors on one PFS page would hand out the same pages twice, so the walk
                // moves on.
                if (searched_elsewhere(o, seg_page_id(pp), k)) {
                    BUFUnlatch(pp);
                    continue;
                }
                if ((o.a[k] = pfs_begin_search(pp, 0)) == nullptr) {
                    BUFUnlatch(pp);
                    break;
                }
            }
        }
        // Set afresh each time round, because pfs_search_next replaces it with the level found;
        // reusing it would tighten the bound from page to page.
        Uint8_t byLevel = byPfsNeed;
        Uint64_t ripPos = SEG_PIP_NONE;
        const PageId_t pip = pfs_search_next(o.a[k], &byLevel, &ripPos);
        if (seg_pip_none(pip)) {
            // The PFS page has nothing more to offer. k stays as it is, so the same cursor looks
            // for another page.
            h->ripSearchPos[k] = SEG_PIP_NONE;
            o.close(k);
            continue;
        }
        apipRet[found] = pip;
        abyPfsRet[found] = byLevel;
        // The caller gets the PFS page with the item number, not the position: position 29 becomes
        // item 3.
        aripRet[found] = seg_rip(ripPos, (Uint16_t)(seg_rip_item(ripPos) / SEG_EXTENT_PAGES));
        found++;
        h->ripSearchPos[k] = ripPos;
        // Taking turns spreads neighbouring results over different PFS pages: with four cursors
        // the order is 0, 1, 2, 3, 0.
        k = (k + 1) % c;
    }
    return found;
}
