// Leaf prefetch of scans that walk the leaves: the next batch of leaf ids is
// read off the level-1 pages and handed to the buffer pool at once, so the
// leaves are on their way before the scan reaches them. A request is only a
// hint: any failure on the way ends it, and the scan's own latched leaf,
// position and count are never touched.
#include "src/access/index/bt_internal.h"
#include "src/storage/buffer/buf.h"

Count_t g_dwMaxPreFetchPages = 64;
Count_t g_dwSwithesBeforePreFetch = 2;

namespace bt {

namespace {

bool has_key(PageP_t p, Count16_t wId)
{
    Size16_t w;
    return page_key(p, wId, &w) != nullptr;
}

// The level-1 page after (or before) cur, latched shared; cur is released.
// Backward the previous page is latched while cur is still held and taken
// when its high key is cur's low key, or when the page after it leads back
// to cur; otherwise (it split meanwhile, further than one step) the
// request ends: NULL.
PageP_t switch_parent(PageP_t cur, bool bForward)
{
    if (bForward) {
        const PageIdPart_t next = next_of(cur);
        unlatch(cur);
        return pip_none(next) ? nullptr : latch(next, BUF_LATCH_SHARED);
    }
    const PageIdPart_t prev = prev_of(cur);
    PageP_t p = pip_none(prev) ? nullptr : latch(prev, BUF_LATCH_SHARED);
    if (p != nullptr && is_nonleaf(p) && keys_equal(p, BT_POS_HIGH, cur, BT_POS_LOW)) {
        unlatch(cur);
        return p;
    }
    const PageIdPart_t after = p != nullptr && is_nonleaf(p) ? next_of(p) : pip_of(BT_PAGE_NONE);
    unlatch(p);
    PageP_t q = pip_none(after) ? nullptr : latch(after, BUF_LATCH_SHARED);
    const PageIdPart_t curId = page_id(cur);
    unlatch(cur);
    if (q != nullptr && is_nonleaf(q) && next_of(q).QuadPart == curId.QuadPart) {
        return q;
    }
    unlatch(q);
    return nullptr;
}

// Searches the latched page p through the scan (its page slot borrowed).
Count16_t search(BTreeScanDescP_t s, PageP_t p, HSIScanKeyP_t pKey, bool bForward)
{
    s->ppPage = p;
    set_count(s);
    Bool_t eq;
    const Count16_t pos = bt_binary_search_on_page(s, pKey, bForward ? TRUE : FALSE, &eq);
    s->ppPage = nullptr;
    return pos;
}

// A position found at level 1, as an item of page p.
Count16_t item_of(PageP_t p, Count16_t pos)
{
    const Count16_t n = IBlockGetItemCount(p);
    if (pos == BT_POS_LOW || n == 0) {
        return 0;
    }
    return pos >= n ? (Count16_t)(n - 1) : pos;
}

// Descends to level 1 with the key; the page latched, *pwStart its item.
PageP_t descend(BTreeScanDescP_t s, HSIScanKeyP_t pKey, bool bForward, Count16_t *pwStart)
{
    Bool_t eq;
    if (!bt_search_path(s, pKey, FALSE, FALSE, 1, bForward ? TRUE : FALSE, &eq)) {
        return nullptr;
    }
    PageP_t p = s->ppPage;
    *pwStart = item_of(p, s->wItemId);
    s->ppPage = nullptr;
    return p;
}

// The level-1 page and item the request starts from: on the first request
// the entry of the range's first leaf in the scan's direction, later the
// entry of the last leaf requested, found again from the page it was on.
PageP_t find_parent(BTreeScanDescP_t s, bool bForward, Count16_t *pwStart)
{
    if (s->wFirstPrefetchTag) {
        PageP_t p = descend(s, bForward ? s->firstKey : s->lastKey, bForward, pwStart);
        if (p == nullptr || !bt_subrow_set_addr_and_reset(p, *pwStart, s->pPrefetchSubrow)) {
            unlatch(p);
            return nullptr;
        }
        s->wFirstPrefetchTag = FALSE;
        return p;
    }
    if (pip_none(s->pipPreFetchParent)) {
        return nullptr;
    }
    KeyValues kv;
    if (!kv.load(s->pPrefetchSubrow, s->wKeyNum, s->wUniqueKeyNum)) {
        return nullptr;
    }
    PageP_t p = latch(s->pipPreFetchParent, BUF_LATCH_SHARED);
    for (int nStep = 0; nStep < BT_MAX_RESTARTS; nStep++) {
        if (p == nullptr) {
            return descend(s, &kv.key, false, pwStart);
        }
        if (!is_nonleaf(p) || owner_of(p) != (s->relBtreeId & BT_PAGE_NONE)) {
            // The page went to another use meanwhile.
            unlatch(p);
            return descend(s, &kv.key, true, pwStart);
        }
        const Count16_t pos = search(s, p, &kv.key, false);
        if (pos == BT_POS_HIGH || pos == BT_POS_LOW) {
            const bool bRight = pos == BT_POS_HIGH;
            if (!has_key(p, bRight ? BT_POS_HIGH : BT_POS_LOW)) {
                unlatch(p);
                return nullptr;
            }
            p = switch_parent(p, bRight);
            continue;
        }
        *pwStart = item_of(p, pos);
        return p;
    }
    unlatch(p);
    return nullptr;
}

// Collects the child ids after (before) item wStart into ids, up to *pdwCount
// and never past the range's end, moving along level 1 as needed; the key
// of the last child taken goes into pPrefetchSubrow and its page into
// pipPreFetchParent. Releases p. Answers the number collected.
Count_t collect(BTreeScanDescP_t s, PageP_t p, Count16_t wStart, bool bForward, Count_t dwCount,
                PageIdPart_t *ids)
{
    Count_t n = 0;
    Int_t i = bForward ? (Int_t)wStart + 1 : (Int_t)wStart - 1;
    while (p != nullptr && n < dwCount) {
        const Int_t cnt = IBlockGetItemCount(p);
        if (i < 0 || i >= cnt) {
            if (!has_key(p, bForward ? BT_POS_HIGH : BT_POS_LOW)) {
                break;
            }
            p = switch_parent(p, bForward);
            if (p == nullptr || IBlockGetItemCount(p) == 0) {
                break;
            }
            const Int_t c = IBlockGetItemCount(p);
            const Count16_t q = search(s, p, bForward ? s->lastKey : s->firstKey, !bForward);
            if (bForward && q != BT_POS_HIGH) {
                dwCount = std::min<Count_t>(dwCount, n + (q == BT_POS_LOW ? 0 : q));
            } else if (!bForward && q < BT_POS_HIGH) {
                dwCount = std::min<Count_t>(dwCount, n + (Count_t)(c - q));
            }
            i = bForward ? 0 : c - 1;
            continue;
        }
        Size16_t w;
        PageIdPart_t child;
        if (page_key(p, (Count16_t)i, &w, &child) == nullptr ||
            !bt_subrow_set_addr_and_reset(p, (Count16_t)i, s->pPrefetchSubrow)) {
            break;
        }
        ids[n++] = pip_of(child.QuadPart);
        s->pipPreFetchParent = page_id(p);
        i += bForward ? 1 : -1;
    }
    unlatch(p);
    return n;
}

} // namespace

void bt_range_scan_prefetch_leaves_vectify(BTreeScanDescP_t s, bool bForward)
{
    PageP_t const savedPage = s->ppPage;
    const Count16_t savedItem = s->wItemId, savedCount = s->wItemCount;
    const URScanHandle_t mark = shb_mark(s->hSIB);
    s->ppPage = nullptr;
    Count16_t wStart = 0;
    PageP_t p = find_parent(s, bForward, &wStart);
    if (p != nullptr) {
        s->pipPreFetchParent = page_id(p);
        // The range's end on this page bounds the batch.
        Count_t dwLimit = s->wPrefetchedNum;
        if (bForward) {
            const Count16_t q = search(s, p, s->lastKey, false);
            if (q != BT_POS_HIGH) {
                dwLimit = q != BT_POS_LOW && q > wStart ? (Count_t)(q - wStart) : 0;
            }
        } else {
            const Count16_t q = search(s, p, s->firstKey, true);
            if (q < BT_POS_HIGH) {
                dwLimit = wStart > q ? (Count_t)(wStart - q) : 0;
            }
        }
        const Count_t dwCount = std::min<Count_t>(dwLimit, s->wPrefetchedNum);
        PageIdPart_t *ids = dwCount == 0 ? nullptr : (PageIdPart_t *)alloc(sizeof(PageIdPart_t) * dwCount);
        if (ids == nullptr) {
            unlatch(p);
        } else {
            const Count_t n = collect(s, p, wStart, bForward, dwCount, ids);
            Count16_t &ahead = bForward ? s->wPrefetchForward : s->wPrefetchBackward;
            ahead = (Count16_t)(ahead + n);
            if (n > 0) {
                (void)BUFPrefetchPages((Count32_t)n, ids);
            }
            release(ids);
        }
    }
    s->ppPage = savedPage;
    s->wItemId = savedItem;
    s->wItemCount = savedCount;
    shb_rewind(s->hSIB, mark);
}

} // namespace bt
