// Large objects, class z: data pages (item 0 of a heap data page, at most
// 8000 bytes) listed in position order by the leaves of a tree of
// large-object index pages; each index item carries the bytes beneath it.
#include <algorithm>
#include <cstring>
#include <vector>

#include "os/bytes.h"
#include "src/access/lob/lob_z_internal.h"

using namespace lobz;

namespace {

// The cursor on item k of a leaf, naming its data page.
void cursor_on(LobInP_t p, PageIdPart_t leaf, Count16_t k, const IndexItem_t &it, Size_t wOffset)
{
    p->wLeafIndexPageId = leaf;
    p->wItemNum = k;
    p->wCurDataPageId = lob_pid_of(RowIdPart_t{.QuadPart = it.pipPage.QuadPart});
    p->wCurSize = (Size16_t)it.wSize;
    p->wOffset = (Off16_t)wOffset;
}

// The row id is cut down to its page id, since a data page keeps its bytes in item 0 and the index
// has no need of an item number.
IndexItem_t data_item(RowIdPart_t rid, Size_t n)
{
    IndexItem_t it;
    it.pipPage = lob_pid_of(rid);
    it.wSize = n;
    return it;
}

// Walks to the item after the cursor's (the next leaf's item 0 past the
// leaf's last), latching leaves as isUpdate says; the leaf and item found
// through *pLeaf and *pk. FALSE at the end of the chain.
bool next_item(LobInP_t p, PageIdPart_t *pLeaf, Count16_t *pk, Bool_t isUpdate, IndexItem_t *pIt)
{
    PageIdPart_t leaf = *pLeaf;
    // Callers may pass k - 1 with k at 0: the sum is cast back to 16 bits, so the walk then starts
    // at item 0 of *pLeaf.
    Count16_t k = (Count16_t)(*pk + 1);
    // The bound of 1048576 hops ends the walk with false should the sibling links form a ring.
    for (int hops = 0; hops < 1 << 20; hops++) {
        PageP_t pl = lob_latch_in_seek(p->xid, leaf, isUpdate, TRUE, &p->pssDesc);
        if (pl == NULL)
            return false;
        if (k < LIBlockGetItemNum(pl)) {
            bool ok = item(pl, k, pIt);
            lob_unlatch(pl);
            *pLeaf = leaf;
            *pk = k;
            return ok;
        }
        const PageIdPart_t nx = LIBlockGetNextSibling(pl);
        // The leaf is released before its sibling is latched, so the walk holds one latch at a
        // time. *pLeaf and *pk change only when an item has been reached.
        lob_unlatch(pl);
        if (lob_pid_is_none(nx))
            return false;
        leaf = nx;
        k = 0;
    }
    return false;
}

// A new single-page tree holding the item: the value becomes class z.
bool become_z(LobInP_t p, const IndexItem_t *aItems, Count16_t n)
{
    std::vector<Uint8_t> b(LIB_ITEM_SIZE * (size_t)n);
    for (Count16_t i = 0; i < n; i++) {
        // An item is stored little-endian, page id in the first 8 bytes and size in the 8 after
        // it, so these offsets must agree with what item() reads back.
        kv_put_le64(b.data() + LIB_ITEM_SIZE * i, aItems[i].pipPage.QuadPart);
        kv_put_le64(b.data() + LIB_ITEM_SIZE * i + 8, aItems[i].wSize);
    }
    const PageIdPart_t leaf = new_index_page(p, b.data(), (Size16_t)b.size(), 0);
    if (lob_pid_is_none(leaf))
        return false;
    become_single_leaf(p, leaf);
    return true;
}

// Bytes of a value in classes x or y1 as the first data page of a new tree.
bool bytes_to_z(LobInP_t p, const Uint8_t *s, Size_t n, Off64_t lwPos)
{
    // The data page comes first because the index item needs its page id. A row id of all ones
    // means that no page could be filled, and the value's fields are then still untouched.
    RowIdPart_t rid = place(p, s, n);
    if (rid.QuadPart == ~0ull)
        return false;
    const IndexItem_t it = data_item(rid, n);
    if (!become_z(p, &it, 1))
        return false;
    // One page at the front of the value is a regular layout, so lob_z_seek may find positions by
    // division.
    p->byMidFlag = 0;
    p->byYtwoNum = 0;
    p->liInfo.wTotalSize = n;
    p->lwTotalOffset = lwPos;
    // With a single data page the offset in the value and the offset in the page are the same
    // number, so lwPos serves for both. The leaf is taken from wLeafIndexPageId, so this must
    // follow become_z.
    cursor_on(p, p->wLeafIndexPageId, 0, it, (Size_t)lwPos);
    return true;
}

// Latches the cursor's leaf exclusively and passes a size change up from it.
bool pass_up(LobInP_t p, PageIdPart_t leaf, Size64_t lwChange, bool bDeleted)
{
    if (lwChange == 0)
        return true;
    PageP_t pl = lob_latch_x(leaf);
    // The latch on pl goes over to lob_change_index_size; no caller unlatches the page after that
    // call, whether it succeeds or fails.
    return pl != NULL && lob_change_index_size(p, pl, lwChange, 0, bDeleted ? TRUE : FALSE);
}

// Leaf item k's size := w; the sizes above change with it.
bool set_leaf_size(LobInP_t p, PageIdPart_t leaf, Count16_t k, Size64_t w)
{
    PageP_t pl = lob_latch_x(leaf);
    if (pl == NULL)
        return false;
    IndexItem_t it;
    // The copy in it is taken before set_item_size writes, because the old size is needed below
    // for the difference.
    if (!item(pl, k, &it) || !set_item_size(p, pl, k, w)) {
        lob_unlatch(pl);
        return false;
    }
    // Sizes are unsigned, so the difference is passed as a positive number with a flag for its
    // direction: 8000 to 3000 goes up as 5000 with TRUE, 3000 to 8000 as 5000 with FALSE.
    if (w >= it.wSize)
        return lob_change_index_size(p, pl, w - it.wSize, 0, FALSE);
    return lob_change_index_size(p, pl, it.wSize - w, 0, TRUE);
}

// Replaces wOld bytes at wOff of a data page by the wNew bytes of s.
bool change_data(LobInP_t p, PageIdPart_t pip, Size_t wOld, Size_t wNew, Size_t wOff, const Uint8_t *s)
{
    PageP_t pp = lob_latch_x(pip);
    if (pp == NULL)
        return false;
    // Equal lengths overwrite, wOld 0 inserts, and wNew 0 with s NULL removes. The leaf item is
    // not touched here, so a caller that changes the length must set the item's size as well.
    bool ok = lob_update_item(p, pp, (Size16_t)wOld, (Size16_t)wNew, (Off16_t)wOff, s);
    lob_unlatch(pp);
    return ok;
}

// The rightmost leaf of the chain from leaf on.
PageIdPart_t rightmost(PageIdPart_t leaf)
{
    for (int hops = 0; hops < 1 << 20; hops++) {
        PageP_t pl = lob_latch_x(leaf);
        if (pl == NULL)
            return leaf;
        const PageIdPart_t nx = LIBlockGetNextSibling(pl);
        lob_unlatch(pl);
        if (lob_pid_is_none(nx))
            return leaf;
        leaf = nx;
    }
    return leaf;
}

// Places the bytes as new data pages behind the cursor's item, the cursor
// ending on the last of them (offset and size = its bytes).
bool place_behind(LobInP_t p, const Uint8_t *s, Size_t n)
{
    PageIdPart_t leaf = p->wLeafIndexPageId;
    // Inserting starts one past the cursor's item, and pos rises with each piece, so the pieces
    // stay in the order of their bytes.
    Count16_t pos = (Count16_t)(p->wItemNum + 1);
    while (n > 0) {
        const Size_t w = std::min<Size_t>(n, LOB_PIECE_MAX);
        RowIdPart_t rid = place(p, s, w);
        if (rid.QuadPart == ~0ull)
            return false;
        const IndexItem_t it = data_item(rid, w);
        // leaf and pos are passed by address because a split can move the new item to another
        // leaf; the cursor and the next piece use the values that come back. For 17000 bytes the
        // pieces are 8000, 8000 and 1000, and the cursor ends at offset 1000 of the third.
        if (!lob_leaf_insert(p, &leaf, &pos, it.pipPage, (Size16_t)w))
            return false;
        cursor_on(p, leaf, pos, it, w);
        pos++;
        s += w;
        n -= w;
    }
    return true;
}

} // namespace

// Puts the cursor on the data page holding lwOffset. With byMidFlag set, pages may be of any size,
// and the tree is descended by adding up item sizes. Without it, all data pages but the last are
// full and so are all leaves but the last, so the place is computed by division. lwOffset may
// equal the total size, which gives the end of the last page. lwTotalOffset is left to the caller.
Bool_t lob_z_seek(LobInP_t pLob, Off64_t lwOffset, Bool_t isUpdate)
{
    const Size64_t total = pLob->liInfo.wTotalSize;
    PageIdPart_t pip;
    Count16_t k = 0;
    Size64_t before = 0;
    PageP_t pp = NULL;
    if (pLob->byMidFlag) {
        pip = root(pLob);
        for (int lvl = root_level(pLob);; lvl--) {
            pp = lob_latch_in_seek(pLob->xid, pip, isUpdate, TRUE, &pLob->pssDesc);
            if (pp == NULL)
                return FALSE;
            const Count16_t n = LIBlockGetItemNum(pp);
            Size64_t run = before;
            bool found = false;
            IndexItem_t it;
            for (k = 0; k < n; k++) {
                if (!item(pp, k, &it)) {
                    lob_unlatch(pp);
                    return FALSE;
                }
                // The comparison is strict, so an offset on a page boundary belongs to the page
                // behind it; only the end of the value stays on the page before. With sizes 8000,
                // 3000 and 8000, offset 9000 passes item 0 and stops at item 1 (11000 > 9000),
                // offset 1000 in that page.
                if (run + it.wSize > lwOffset || (run + it.wSize == lwOffset && lwOffset == total)) {
                    found = true;
                    break;
                }
                run += it.wSize;
            }
            if (!found) {
                acc_report_corrupt("large-object index sizes short of the value");
                lob_unlatch(pp);
                return FALSE;
            }
            // The bytes left of the chosen item carry over to the next level, where run continues
            // from them; offsets are thus compared against the whole value at each level.
            before = run;
            // At the leaf the loop ends with pp still latched; the unlatch at the end of the
            // method releases it for both ways of seeking.
            if (lvl == 0) {
                cursor_on(pLob, pip, k, it, (Size_t)(lwOffset - before));
                break;
            }
            lob_unlatch(pp);
            pip = it.pipPage;
        }
    } else {
        // With 8000 bytes a page, offset 20000 is page 2, offset 4000.
        Size64_t page = lwOffset / LOB_PIECE_MAX;
        Size_t off = (Size_t)(lwOffset % LOB_PIECE_MAX);
        // The end of a value whose last page is full would name a page that does not exist. For a
        // total of 16000, page 2 offset 0 becomes page 1 offset 8000.
        if (lwOffset == total && off == 0 && page > 0) {
            page--;
            off = LOB_PIECE_MAX;
        }
        // The first leaf lists the first LIB_MAX_ITEMS pages, so a page number below that needs no
        // descent from the root.
        if (page < LIB_MAX_ITEMS) {
            pip = first_leaf(pLob);
            k = (Count16_t)page;
        } else {
            pip = root(pLob);
            for (int lvl = root_level(pLob); lvl > 0; lvl--) {
                Size64_t div = 1;
                for (int i = 0; i < lvl; i++)
                    div *= LIB_MAX_ITEMS;
                // The page number is read as digits in base LIB_MAX_ITEMS, the highest one
                // choosing the item in the root. If a page held 500 items, page 1203 under a level
                // 1 root would take root item 2 and then leaf item 203.
                const Count16_t digit = (Count16_t)((page / div) % LIB_MAX_ITEMS);
                pp = lob_latch_in_seek(pLob->xid, pip, isUpdate, TRUE, &pLob->pssDesc);
                if (pp == NULL)
                    return FALSE;
                IndexItem_t it;
                const bool ok = item(pp, digit, &it);
                lob_unlatch(pp);
                if (!ok)
                    return FALSE;
                pip = it.pipPage;
            }
            k = (Count16_t)(page % LIB_MAX_ITEMS);
        }
        pp = lob_latch_in_seek(pLob->xid, pip, isUpdate, TRUE, &pLob->pssDesc);
        if (pp == NULL)
            return FALSE;
        IndexItem_t it;
        if (!item(pp, k, &it)) {
            lob_unlatch(pp);
            return FALSE;
        }
        cursor_on(pLob, pip, k, it, off);
    }
    lob_unlatch(pp);
    return TRUE;
}

// Copies n bytes from the cursor on, which must already be placed, for instance by lob_z_seek. The
// range must lie within the value: running out of leaves is reported as corruption, with part of
// sDest already filled. lwTotalOffset advances only once all bytes are read.
Bool_t lob_z_read(LobInP_t pLob, Uint8_t *sDest, Size_t n)
{
    const Size_t total = n;
    PageP_t pd = lob_latch_in_seek(pLob->xid, pLob->wCurDataPageId, FALSE, FALSE, &pLob->pssDesc);
    if (pd == NULL)
        return FALSE;
    // This is 0 when the cursor stands at the end of its page; the bytes then come from the
    // following items alone.
    const Size_t rest = std::min<Size_t>(n, (Size_t)(pLob->wCurSize - pLob->wOffset));
    bool ok = lob_read_item(pd, pLob->wOffset, rest, sDest);
    lob_unlatch(pd);
    if (!ok)
        return FALSE;
    pLob->wOffset = (Off16_t)(pLob->wOffset + rest);
    sDest += rest;
    n -= rest;
    PageIdPart_t leaf = pLob->wLeafIndexPageId;
    Count16_t k = pLob->wItemNum;
    while (n > 0) {
        IndexItem_t it;
        if (!next_item(pLob, &leaf, &k, FALSE, &it)) {
            acc_report_corrupt("large-object index shorter than the value");
            return FALSE;
        }
        const Size_t take = std::min<Size_t>(n, (Size_t)it.wSize);
        pd = lob_latch_in_seek(pLob->xid, it.pipPage, FALSE, FALSE, &pLob->pssDesc);
        if (pd == NULL)
            return FALSE;
        ok = lob_read_item(pd, 0, take, sDest);
        lob_unlatch(pd);
        if (!ok)
            return FALSE;
        // A read that ends on a page boundary leaves the cursor at the end of that page, not at
        // the start of the next; the other methods take such a cursor as it is.
        cursor_on(pLob, leaf, k, it, take);
        sDest += take;
        n -= take;
    }
    pLob->lwTotalOffset += total;
    return TRUE;
}

// Overwrites n bytes from the cursor on. No data page changes its size, so no sizes are passed up
// the tree and byMidFlag stays as it was. With the cursor at 7000 of an 8000-byte page and n =
// 10000, 1000 bytes go into that page, the next full page is replaced, and the last 1000 bytes go
// to the start of the page after it.
Bool_t lob_z_write(LobInP_t pLob, const Uint8_t *sSrc, Size_t n)
{
    const Size_t total = n;
    const Size_t rest = std::min<Size_t>(n, (Size_t)(pLob->wCurSize - pLob->wOffset));
    if (rest > 0) {
        if (!change_data(pLob, pLob->wCurDataPageId, rest, rest, pLob->wOffset, sSrc))
            return FALSE;
        pLob->wOffset = (Off16_t)(pLob->wOffset + rest);
        sSrc += rest;
        n -= rest;
    }
    PageIdPart_t leaf = pLob->wLeafIndexPageId;
    Count16_t k = pLob->wItemNum;
    while (n > 0) {
        IndexItem_t it;
        if (!next_item(pLob, &leaf, &k, TRUE, &it)) {
            acc_report_corrupt("large-object index shorter than the value");
            return FALSE;
        }
        // A page of exactly n bytes is not replaced but changed in place. The loop therefore
        // always finishes in the branch below, which is where the cursor is set.
        if (it.wSize < n) {
            // A page wholly overwritten gets a new data page.
            RowIdPart_t rid = place(pLob, sSrc, (Size_t)it.wSize);
            if (rid.QuadPart == ~0ull || !delete_data_page(pLob, it.pipPage))
                return FALSE;
            // next_item released the leaf, so it is latched again to point item k at the new page.
            // The item's size stays right because the new page takes exactly it.wSize bytes.
            PageP_t pl = lob_latch_x(leaf);
            if (pl == NULL)
                return FALSE;
            const bool ok = set_item_page(pLob, pl, k, lob_pid_of(rid));
            lob_unlatch(pl);
            if (!ok)
                return FALSE;
            sSrc += it.wSize;
            n -= (Size_t)it.wSize;
            continue;
        }
        if (!change_data(pLob, it.pipPage, n, n, 0, sSrc))
            return FALSE;
        cursor_on(pLob, leaf, k, it, n);
        n = 0;
    }
    pLob->lwTotalOffset += total;
    return TRUE;
}

// Fills up the last data page, then adds new pages at the end of the last leaf, whatever the
// cursor was before. Filling first keeps a regular layout regular, so byMidFlag need not change. A
// last page of 6000 bytes and n = 11000 give 2000 bytes into that page, then new pages of 8000 and
// 1000.
Bool_t lob_z_append(LobInP_t pLob, const Uint8_t *sSrc, Size_t n)
{
    PageIdPart_t leaf = last_leaf(pLob);
    PageP_t pl = lob_latch_x(leaf);
    if (pl == NULL)
        return FALSE;
    // The last leaf must hold at least one item, as leaves that lose their last item are taken out
    // of the tree by lob_z_delete.
    Count16_t k = (Count16_t)(LIBlockGetItemNum(pl) - 1);
    IndexItem_t it;
    if (!item(pl, k, &it)) {
        lob_unlatch(pl);
        return FALSE;
    }
    lob_unlatch(pl);
    cursor_on(pLob, leaf, k, it, (Size_t)it.wSize);
    const Size_t room = LOB_PIECE_MAX - (Size_t)it.wSize;
    Size64_t added = 0; // bytes added beneath the current leaf, not yet passed up
    const Size_t fill = std::min(room, n);
    if (fill > 0) {
        if (!change_data(pLob, pLob->wCurDataPageId, 0, fill, (Size_t)it.wSize, sSrc))
            return FALSE;
        // The item's size is set directly and the growth only noted in added, so the levels above
        // are updated once per leaf and not once per page.
        pl = lob_latch_x(leaf);
        if (pl == NULL || !set_item_size(pLob, pl, k, it.wSize + fill)) {
            if (pl != NULL)
                lob_unlatch(pl);
            return FALSE;
        }
        lob_unlatch(pl);
        added += fill;
        pLob->wCurSize = (Size16_t)(it.wSize + fill);
        pLob->wOffset = pLob->wCurSize;
        pLob->liInfo.wTotalSize += fill;
        sSrc += fill;
        n -= fill;
    }
    while (n > 0) {
        const Size_t w = std::min<Size_t>(n, LOB_PIECE_MAX);
        pl = lob_latch_x(leaf);
        if (pl == NULL)
            return FALSE;
        if (LIBlockGetItemNum(pl) >= LIB_MAX_ITEMS) {
            // The old leaf's growth goes up before the new leaf is linked, as it is passed up from
            // the leaf where the bytes were added. The call also takes over the latch, hence the
            // new latch further down.
            if (!lob_change_index_size(pLob, pl, added, 0, FALSE))
                return FALSE;
            added = 0;
            const PageIdPart_t nl = new_index_page(pLob, NULL, 0, 0);
            if (lob_pid_is_none(nl) || !lob_change_size_in_append(pLob, leaf, nl))
                return FALSE;
            leaf = nl;
            set_last_leaf(pLob, leaf);
            pl = lob_latch_x(leaf);
            if (pl == NULL)
                return FALSE;
        }
        // The leaf is not kept latched while place() fills a data page; its item count is read
        // afresh afterwards.
        lob_unlatch(pl);
        RowIdPart_t rid = place(pLob, sSrc, w);
        if (rid.QuadPart == ~0ull)
            return FALSE;
        pl = lob_latch_x(leaf);
        if (pl == NULL)
            return FALSE;
        const Count16_t pos = LIBlockGetItemNum(pl);
        const IndexItem_t nit = data_item(rid, w);
        const bool ok = insert_item(pLob, pl, pos, nit.pipPage, w);
        lob_unlatch(pl);
        if (!ok)
            return FALSE;
        added += w;
        cursor_on(pLob, leaf, pos, nit, w);
        pLob->liInfo.wTotalSize += w;
        sSrc += w;
        n -= w;
    }
    set_last_leaf(pLob, leaf);
    pLob->lwTotalOffset = pLob->liInfo.wTotalSize;
    // Passes up what was added beneath the current leaf; earlier leaves had theirs passed up when
    // they filled.
    return pass_up(pLob, leaf, added, false) ? TRUE : FALSE;
}

// Inserts n bytes at the cursor and leaves the cursor behind them, in front of the old tail. Take
// a page of 5000 bytes, offset 2000 and n = 4000: the 3000-byte tail is saved and replaced by the
// new bytes, making 6000. Then 2000 tail bytes fill the page to 8000, the other 1000 go to a new
// page behind it, and the cursor stays at offset 6000.
Bool_t lob_z_insert(LobInP_t pLob, const Uint8_t *sSrc, Size_t n)
{
    const PageIdPart_t L = pLob->wLeafIndexPageId;
    // This must be settled before any insertion, because a split can put new leaves behind L.
    const bool bLast = lob_same_page(L, last_leaf(pLob));
    const Count16_t i = pLob->wItemNum;
    const Size_t s = pLob->wCurSize, o = pLob->wOffset;
    Uint8_t tail[LOB_PIECE_MAX];
    Size_t t = 0;
    if (s + n <= LOB_PIECE_MAX) {
        // 2. The bytes fit into the data page.
        if (!change_data(pLob, pLob->wCurDataPageId, 0, n, o, sSrc) || !set_leaf_size(pLob, L, i, s + n))
            return FALSE;
        pLob->wOffset = (Off16_t)(o + n);
        pLob->wCurSize = (Size16_t)(s + n);
    } else {
        // 3. The page's tail is saved; the new bytes take its place and
        // spill into new data pages behind it.
        t = s - o;
        if (t > 0 && !lob_read_current(pLob->wCurDataPageId, o, t, tail))
            return FALSE;
        // The new bytes end within this page once the tail is out; only the tail can still need
        // another page.
        if (o + n <= LOB_PIECE_MAX) {
            if (!change_data(pLob, pLob->wCurDataPageId, t, n, o, sSrc) || !set_leaf_size(pLob, L, i, o + n))
                return FALSE;
            pLob->wOffset = (Off16_t)(o + n);
            pLob->wCurSize = (Size16_t)(o + n);
        } else {
            // The page is filled to its limit and the remainder, at least one byte here, goes
            // behind it. With the cursor at the end of a full page both first and t are 0, and the
            // page is left alone.
            const Size_t first = LOB_PIECE_MAX - o;
            if ((first > 0 || t > 0) && !change_data(pLob, pLob->wCurDataPageId, t, first, o, sSrc))
                return FALSE;
            if (s != LOB_PIECE_MAX && !set_leaf_size(pLob, L, i, LOB_PIECE_MAX))
                return FALSE;
            pLob->wOffset = LOB_PIECE_MAX;
            pLob->wCurSize = LOB_PIECE_MAX;
            if (!place_behind(pLob, sSrc + first, n - first))
                return FALSE;
        }
    }
    // 4. The saved tail goes back behind the cursor.
    if (t > 0) {
        // The cursor now stands at the end of its page's bytes in each case that saved a tail, so
        // the tail is added at that offset with nothing to move.
        const Off16_t o2 = pLob->wOffset;
        if (o2 + t <= LOB_PIECE_MAX) {
            if (!change_data(pLob, pLob->wCurDataPageId, 0, t, o2, tail) ||
                !set_leaf_size(pLob, pLob->wLeafIndexPageId, pLob->wItemNum, pLob->wCurSize + t))
                return FALSE;
            pLob->wCurSize = (Size16_t)(pLob->wCurSize + t);
        } else {
            const Size_t head = LOB_PIECE_MAX - o2;
            if (head > 0 && (!change_data(pLob, pLob->wCurDataPageId, 0, head, o2, tail) ||
                             !set_leaf_size(pLob, pLob->wLeafIndexPageId, pLob->wItemNum, LOB_PIECE_MAX)))
                return FALSE;
            pLob->wCurSize = LOB_PIECE_MAX;
            // The rest becomes a data page right behind the cursor's; the
            // cursor stays in front of the tail.
            LobIn_t keep = *pLob;
            if (!place_behind(pLob, tail + head, t - head))
                return FALSE;
            // A split behind the cursor's item leaves that item where it is.
            pLob->wLeafIndexPageId = keep.wLeafIndexPageId;
            pLob->wItemNum = keep.wItemNum;
            pLob->wCurDataPageId = keep.wCurDataPageId;
            pLob->wCurSize = keep.wCurSize;
            pLob->wOffset = keep.wOffset;
        }
    }
    // 5. The last leaf after splits; the layout is irregular from now on.
    if (bLast)
        set_last_leaf(pLob, rightmost(last_leaf(pLob)));
    pLob->byMidFlag = 1;
    pLob->liInfo.wTotalSize += n;
    pLob->lwTotalOffset += n;
    return TRUE;
}

// Removes n bytes from the cursor on; the range must lie within the value. With three pages of
// 8000, the cursor at offset 6000 of the first and n = 13000, the first page loses 2000 bytes, the
// second goes whole and the third loses its first 3000. The cursor stays at offset 6000, and
// lwTotalOffset is unchanged because the range began there.
Bool_t lob_z_delete(LobInP_t pLob, Size_t n)
{
    const Size_t s = pLob->wCurSize, o = pLob->wOffset;
    PageIdPart_t leaf = pLob->wLeafIndexPageId;
    Count16_t k = pLob->wItemNum;
    Size_t rem = n;
    bool bCursorSet = false;
    // Set before the first change, since shortened or missing pages rule out finding positions by
    // division.
    pLob->byMidFlag = 1;
    // 1. Bytes of the current page.
    if (o > 0 || n < s) {
        // Only the part of the range inside this page: size 8000, offset 6000 and n = 5000 give
        // 2000, with 3000 left for the walk. At the end of the page it is 0.
        const Size_t take = std::min(o + n, s) - o;
        if (take > 0) {
            if (!change_data(pLob, pLob->wCurDataPageId, take, 0, o, NULL) ||
                !set_leaf_size(pLob, leaf, k, s - take))
                return FALSE;
            pLob->wCurSize = (Size16_t)(s - take);
            pLob->liInfo.wTotalSize -= take;
            rem -= take;
        }
        // s is still the size before the removal. A cursor inside the page stays put even if its
        // offset is now the page's end; one that stood at the old end has to move on to the next
        // page.
        bCursorSet = o > 0 && o < s;
        if (o == 0)
            bCursorSet = true; // the page keeps the bytes behind the range, from offset 0
    } else {
        k = (Count16_t)(k - 1); // the walk starts with item i itself
    }
    // 2. Whole pages, then the start of the last page of the range.
    while (rem > 0) {
        IndexItem_t it;
        if (!next_item(pLob, &leaf, &k, TRUE, &it)) {
            acc_report_corrupt("large-object index shorter than the value");
            return FALSE;
        }
        // A page of exactly rem bytes is not shortened to nothing but removed whole below, so no
        // empty data page stays listed.
        if (it.wSize > rem) {
            if (!change_data(pLob, it.pipPage, rem, 0, 0, NULL) ||
                !set_leaf_size(pLob, leaf, k, it.wSize - rem))
                return FALSE;
            pLob->liInfo.wTotalSize -= rem;
            if (!bCursorSet) {
                it.wSize -= rem;
                cursor_on(pLob, leaf, k, it, 0);
                bCursorSet = true;
            }
            rem = 0;
            break;
        }
        if (!delete_data_page(pLob, it.pipPage))
            return FALSE;
        PageP_t pl = lob_latch_x(leaf);
        if (pl == NULL || !remove_items(pLob, pl, k, 1)) {
            if (pl != NULL)
                lob_unlatch(pl);
            return FALSE;
        }
        // The item count and the sibling are read now because lob_change_index_size takes over the
        // latch on this leaf.
        const bool bEmpty = LIBlockGetItemNum(pl) == 0;
        const PageIdPart_t nx = LIBlockGetNextSibling(pl);
        if (!lob_change_index_size(pLob, pl, it.wSize, 0, TRUE))
            return FALSE;
        pLob->liInfo.wTotalSize -= it.wSize;
        rem -= (Size_t)it.wSize;
        // 3. A leaf left without items goes, up the tree as parents empty.
        if (bEmpty) {
            bool bRootGone = false;
            if (!lob_change_size_in_delete(pLob, leaf, 0, &bRootGone))
                return FALSE;
            // With the root gone no tree is left to walk, so the value is reset to empty. The mid
            // flag is carried across the reset.
            if (bRootGone) {
                const Id8_t mid = pLob->byMidFlag;
                lob_reset_empty(pLob, false);
                pLob->byMidFlag = mid;
                pLob->isModify = 1;
                return TRUE;
            }
            // The leaf removed was the last one. Standing on the final item of the leaf that is
            // now last makes the next next_item call report the end of the chain.
            if (lob_pid_is_none(nx)) {
                leaf = last_leaf(pLob);
                PageP_t q = lob_latch_x(leaf);
                if (q == NULL)
                    return FALSE;
                k = (Count16_t)(LIBlockGetItemNum(q) - 1);
                lob_unlatch(q);
            } else {
                leaf = nx;
                k = LIB_ITEM_NONE; // next_item starts at item 0
            }
        } else {
            k = (Count16_t)(k - 1); // the next item moved into k
        }
    }
    // 5. The cursor: kept inside the page where the range began inside it;
    // else the page holding the first byte behind the range; at the end of
    // the value, the end of the last data page.
    if (!bCursorSet) {
        IndexItem_t it;
        if (next_item(pLob, &leaf, &k, TRUE, &it)) {
            cursor_on(pLob, leaf, k, it, 0);
        } else {
            pLob->byMidFlag = 1;
            if (!lob_z_seek(pLob, pLob->liInfo.wTotalSize, TRUE))
                return FALSE;
        }
    }
    return TRUE;
}

// Deletes the whole tree and its data pages, then resets the value. When the root is itself a
// leaf, the first loop does nothing and the second one deletes it. On a failure the reset is not
// reached.
Bool_t lob_z_empty(LobInP_t pLob)
{
    // Index levels from the root down to level 1, each chain page by page.
    PageIdPart_t start = root(pLob);
    for (int lvl = root_level(pLob); lvl > 0; lvl--) {
        PageIdPart_t child = lob_pid_none();
        for (PageIdPart_t pip = start; !lob_pid_is_none(pip);) {
            PageP_t pp = lob_latch_x(pip);
            if (pp == NULL)
                return FALSE;
            IndexItem_t it;
            // The way down to the next level is taken from the first item found on this one,
            // before its page is deleted.
            if (lob_pid_is_none(child) && LIBlockGetItem(pp, 0, &it))
                child = it.pipPage;
            const PageIdPart_t nx = LIBlockGetNextSibling(pp);
            const bool ok = LIBlockDelete(pLob->xid, lob_txn_snapshot(pLob), pp, pLob->psdDesc.byNeedLogging);
            lob_unlatch(pp);
            if (!ok)
                return FALSE;
            pip = nx;
        }
        start = child;
    }
    // The leaves with their data pages.
    for (PageIdPart_t pip = first_leaf(pLob); !lob_pid_is_none(pip);) {
        PageP_t pp = lob_latch_x(pip);
        if (pp == NULL)
            return FALSE;
        const Count16_t n = LIBlockGetItemNum(pp);
        for (Count16_t k = 0; k < n; k++) {
            IndexItem_t it;
            // Data pages go before their leaf, as the leaf holds the list of them.
            if (!item(pp, k, &it) || !delete_data_page(pLob, it.pipPage)) {
                lob_unlatch(pp);
                return FALSE;
            }
        }
        const PageIdPart_t nx = LIBlockGetNextSibling(pp);
        const bool ok = LIBlockDelete(pLob->xid, lob_txn_snapshot(pLob), pp, pLob->psdDesc.byNeedLogging);
        lob_unlatch(pp);
        if (!ok)
            return FALSE;
        pip = nx;
    }
    lob_reset_empty(pLob, false);
    return TRUE;
}

// lob_move_up calls bytes_to_z with the value's bytes, so the result is a one-page tree with the
// cursor at the same position in the value.
Bool_t lob_x_to_z(LobInP_t pLob)
{
    return lob_move_up(pLob, bytes_to_z);
}

// Shares the callback with lob_x_to_z, as bytes_to_z needs just the bytes and the position, not
// where they were kept.
Bool_t lob_y1_to_z(LobInP_t pLob)
{
    return lob_move_up(pLob, bytes_to_z);
}

// The data pages stay where they are; only a leaf listing them is built, so no bytes are copied.
// The cursor is not set here.
Bool_t lob_y2_to_z(LobInP_t pLob)
{
    IndexItem_t items[LOB_Y2_MAX_PIECES];
    const Count16_t n = pLob->byYtwoNum;
    // In these header entries wItemId carries the piece's size, not an item number. The entries
    // are copied out before become_z turns the value into class z.
    for (Count16_t i = 0; i < n; i++)
        items[i] = data_item(pLob->liInfo.u.lobYtwoHeader[i], pLob->liInfo.u.lobYtwoHeader[i].wItemId);
    if (!become_z(pLob, items, n))
        return FALSE;
    pLob->byYtwoNum = 0;
    return TRUE;
}

// Starts a tree with the first LOB_PIECE_MAX bytes of sBuffer, which must hold at least that many,
// and puts the cursor at their end. FALSE in *pbFinish leaves the rest of the buffer to the
// caller; on failure it is not written.
Bool_t lob_initx_to_z(LobInP_t pLob, const Uint8_t *sBuffer, Bool_t *pbFinish)
{
    if (!bytes_to_z(pLob, sBuffer, LOB_PIECE_MAX, LOB_PIECE_MAX))
        return FALSE;
    *pbFinish = FALSE;
    return TRUE;
}
