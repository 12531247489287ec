// Large objects, class z: the index tree's upkeep. Every non-leaf item
// carries the bytes beneath it; these functions keep that true as the tree
// grows at its right edge, splits inside and sheds empty pages.
#include <cstring>
#include <vector>

#include "access/block_cr.h"
#include "access/heap_page.h"
#include "os/bytes.h"
#include "src/access/lob/lob_z_internal.h"
#include "src/storage/buffer/buf.h"

namespace lobz {

// Maintains the index tree of a class z large object, where a leaf item names a data page with its
// size and a higher item names an index page with the bytes beneath it. Growth hooks a new page in
// at the right edge with size 0, and lob_change_index_size carries byte changes from a page up to
// the root. A full page met in the middle is split by lob_smo_split, which may split its parent
// first, and an emptied page is unlinked and freed with its parents as they empty. The root, its
// level and the two end leaves live in the descriptor's header entries. The helpers in lobz turn
// item numbers into byte offsets and pass the edits on with the descriptor's transaction, snapshot
// and logging flag.
void set_root(LobInP_t p, PageIdPart_t pip, Count16_t wLevel)
{
    RowIdPart_t r;
    r.QuadPart = pip.QuadPart;
    // Set after the page id, because wItemId overlays the last 16 bits of QuadPart and copying the
    // id afterwards would overwrite the level.
    r.wItemId = wLevel;
    p->liInfo.u.lobZHeaderIndex[0] = r;
}
void become_single_leaf(LobInP_t p, PageIdPart_t leaf)
{
    // The header entries share this union with the data of the value's earlier class, so anything
    // still needed from it must be copied out before the call.
    memset(&p->liInfo.u, 0, sizeof(p->liInfo.u));
    lob_set_class(p, LOB_CLASS_Z);
    set_root(p, leaf, 0);
    set_first_leaf(p, leaf);
    set_last_leaf(p, leaf);
    p->wLeafIndexPageId = leaf;
}
void set_first_leaf(LobInP_t p, PageIdPart_t pip)
{
    // Passed through lob_pid_of just as first_leaf() does when reading, so the entry keeps a plain
    // page id without an item number.
    p->liInfo.u.lobZHeaderIndex[1].QuadPart = lob_pid_of(RowIdPart_t{.QuadPart = pip.QuadPart}).QuadPart;
}
void set_last_leaf(LobInP_t p, PageIdPart_t pip)
{
    p->liInfo.u.lobZHeaderIndex[2].QuadPart = lob_pid_of(RowIdPart_t{.QuadPart = pip.QuadPart}).QuadPart;
}

// Builds the id that callers look up among a parent's items. QuadPart is cleared first so that no
// byte of the result is left undefined.
PageIdPart_t page_id(PageP_t pp)
{
    PageIdPart_t v;
    v.QuadPart = 0;
    v.dwPageId = BUFGetPageId(pp);
    v.wFileId = BUFGetFileId(pp);
    v.wReserved = 0xFFFF;
    return v;
}

// On FALSE the corruption has already been reported and the latch is still held; the caller only
// has to release the page and give up.
bool item(PageP_t pp, Count16_t k, IndexItem_t *pOut)
{
    if (!LIBlockGetItem(pp, k, pOut)) {
        acc_report_corrupt("large-object index item");
        return false;
    }
    return true;
}

namespace {

// Replaces wOld bytes at offset wOff of the item area with wNew bytes from s. Equal lengths
// overwrite in place, wOld 0 inserts and wNew 0 removes, so the items behind the spot shift in the
// last two cases. The page must be latched exclusively by the caller.
bool edit(LobInP_t p, PageP_t pp, Size16_t wNew, Size16_t wOld, Size16_t wOff, const Uint8_t *s)
{
    return LIBlockUpdate(p->xid, lob_txn_snapshot(p), pp, wNew, wOld, wOff, (Caddr_t)s,
                         p->psdDesc.byNeedLogging) != FALSE;
}

} // namespace

bool set_item_size(LobInP_t p, PageP_t pp, Count16_t k, Size64_t lwSize)
{
    Uint8_t b[8];
    kv_put_le64(b, lwSize);
    // An item is 16 bytes, the page id in the first 8 and the size in the last 8. The size of item
    // 3 therefore starts at 16 * 3 + 8 = 56.
    return edit(p, pp, 8, 8, (Size16_t)(LIB_ITEM_SIZE * k + 8), b);
}
bool set_item_page(LobInP_t p, PageP_t pp, Count16_t k, PageIdPart_t pip)
{
    Uint8_t b[8];
    kv_put_le64(b, pip.QuadPart);
    return edit(p, pp, 8, 8, (Size16_t)(LIB_ITEM_SIZE * k), b);
}
// The items from k on move up by one, so item numbers the caller read earlier at or behind k are
// stale afterwards. The caller must have made sure there is room.
bool insert_item(LobInP_t p, PageP_t pp, Count16_t k, PageIdPart_t pip, Size64_t lwSize)
{
    Uint8_t b[LIB_ITEM_SIZE];
    kv_put_le64(b, pip.QuadPart);
    kv_put_le64(b + 8, lwSize);
    return edit(p, pp, LIB_ITEM_SIZE, 0, (Size16_t)(LIB_ITEM_SIZE * k), b);
}
bool remove_items(LobInP_t p, PageP_t pp, Count16_t k, Count16_t m)
{
    // Removing nothing succeeds without an edit. lob_smo_split relies on this when it splits
    // behind the last item and no items move.
    return m == 0 || edit(p, pp, 0, (Size16_t)(LIB_ITEM_SIZE * m), (Size16_t)(LIB_ITEM_SIZE * k), NULL);
}
bool set_parent(LobInP_t p, PageP_t pp, PageIdPart_t pip)
{
    return LIBlockSetParentSibling(p->xid, lob_txn_snapshot(p), pp, pip, p->psdDesc.byNeedLogging) != FALSE;
}
bool set_next(LobInP_t p, PageP_t pp, PageIdPart_t pip)
{
    return LIBlockSetNextSibling(p->xid, lob_txn_snapshot(p), pp, pip, p->psdDesc.byNeedLogging) != FALSE;
}
bool set_prev(LobInP_t p, PageP_t pp, PageIdPart_t pip)
{
    return LIBlockSetPrevSibling(p->xid, lob_txn_snapshot(p), pp, pip, p->psdDesc.byNeedLogging) != FALSE;
}
// Returns the none id on failure, which callers test with lob_pid_is_none. The parent and sibling
// links are set afterwards by the caller.
PageIdPart_t new_index_page(LobInP_t p, const Uint8_t *sItems, Size16_t wSize, Count16_t wFloor)
{
    return LIBlockInsert(p->xid, lob_txn_snapshot(p), &p->psdDesc, (Caddr_t)sItems, wSize, wFloor,
                         p->psdDesc.byNeedLogging);
}

RowIdPart_t place(LobInP_t p, const Uint8_t *s, Size_t n)
{
    return lob_insert_OnePage_y2orz(p, (Size16_t)n, s);
}

// Takes and releases the latch itself, so the caller must not hold the page. The index item naming
// the page is left alone and has to be removed separately.
bool delete_data_page(LobInP_t p, PageIdPart_t pip)
{
    PageP_t pp = lob_latch_x(pip);
    if (pp == NULL)
        return false;
    Bool_t bOk = PHBlockInvalidItem(p->xid, lob_txn_snapshot(p), pp, 0, p->psdDesc.byNeedLogging,
                                    p->psdDesc.byPctFree, p->psdDesc.byPctUsed);
    lob_unlatch(pp);
    return bOk != FALSE;
}

} // namespace lobz

using namespace lobz;

namespace {

// Latches a page exclusively; NULL on failure.
PageP_t lx(PageIdPart_t pip)
{
    return lob_latch_x(pip);
}

// Two items (page, size) as the bytes of a new page.
void two_items(Uint8_t *b, PageIdPart_t a, Size64_t sa, PageIdPart_t c, Size64_t sc)
{
    kv_put_le64(b, a.QuadPart);
    kv_put_le64(b + 8, sa);
    kv_put_le64(b + 16, c.QuadPart);
    kv_put_le64(b + 24, sc);
}

} // namespace

PageP_t lob_latch_in_seek(AcXid_t aXid, PageIdPart_t pip, Bool_t isUpdate, Bool_t isIndex,
                          SnapshotDescP_t pssDesc)
{
    // A writer needs the page's current state under an exclusive latch. A reader gets a version
    // matching its snapshot instead, so pssDesc matters only on the read path.
    if (isUpdate)
        return lob_latch_x(pip);
    BufCRDesc_t cr;
    cr.pssDesc = pssDesc;
    // Index and data pages have different layouts, so the consistency test and the rollback must
    // both be the ones for the page's kind.
    cr.pcMatch = isIndex ? LIBlockIsBlkConsistent : PHBlockIsBlkConsistent;
    cr.pcRollback = isIndex ? LIBlockRollback : PHBlockRollback;
    cr.hCallback = NULL;
    cr.aXidScan = aXid;
    return BlockCRLatch(pip.wFileId, pip.dwPageId, &cr);
}

// Climbs one level a round and changes the item in the parent, not the page passed in, whose own
// items the caller has already changed. With the root at level 2 and a start at level 0, two items
// change: one on level 1 and one in the root. A change of 0 or a start at the root only releases
// the page. The latch is given up on failure too, so the caller must not touch pp afterwards.
Bool_t lob_change_index_size(LobInP_t pLob, PageP_t pp, Size64_t lwChange, Count16_t wLevel, Bool_t isDeleted)
{
    const Count16_t top = root_level(pLob);
    while (lwChange != 0 && wLevel < top) {
        const PageIdPart_t self = page_id(pp);
        const PageIdPart_t parent = LIBlockGetParentSibling(pp);
        // The parent id and the page's own id were read before this release. Only one page is
        // latched at a time during the climb.
        lob_unlatch(pp);
        pp = lx(parent);
        if (pp == NULL)
            return FALSE;
        const Count16_t k = LIBlockGetItemId(pp, self);
        IndexItem_t it;
        if (k == LIB_ITEM_NONE || !item(pp, k, &it)) {
            if (k == LIB_ITEM_NONE)
                acc_report_corrupt("large-object index parent without the child's item");
            lob_unlatch(pp);
            return FALSE;
        }
        const Size64_t lwNew = isDeleted ? it.wSize - lwChange : it.wSize + lwChange;
        // The underflow test comes before the write, so removing 50 bytes from an item of 30 is
        // reported as corruption and never stored as a huge wrapped size.
        if ((isDeleted && it.wSize < lwChange) || !set_item_size(pLob, pp, k, lwNew)) {
            if (isDeleted && it.wSize < lwChange)
                acc_report_corrupt("large-object index size below the bytes removed");
            lob_unlatch(pp);
            return FALSE;
        }
        wLevel++;
    }
    lob_unlatch(pp);
    return TRUE;
}

Bool_t lob_change_size_in_append(LobInP_t pLob, PageIdPart_t left, PageIdPart_t right)
{
    return lob_change_size_in_append_with(pLob, left, right, NULL);
}

// Works upward from the level of left. Each round ends in one of three ways: left is the root and
// a new root goes above both pages, the parent has room and takes an item for right, or the parent
// is full and a new page beside it becomes the next round's right. The new item starts with size
// 0, so the bytes under right must be passed up separately. The last-leaf header entry is not
// touched here.
Bool_t lob_change_size_in_append_with(LobInP_t pLob, PageIdPart_t left, PageIdPart_t right,
                                      LOBDPHandleP_t hDP)
{
    auto make = [&](const Uint8_t *b, Size16_t w, Count16_t lvl) {
        return hDP != NULL ? LIBlockDPInsert(hDP, lob_txn_snapshot(pLob), (Caddr_t)b, w, lvl)
                           : new_index_page(pLob, b, w, lvl);
    };
    Count16_t wLevel = 0;
    for (;;) {
        PageP_t pl = lx(left);
        if (pl == NULL)
            return FALSE;
        PageP_t pr = lx(right);
        if (pr == NULL) {
            lob_unlatch(pl);
            return FALSE;
        }
        wLevel = LIBlockGetFloor(pl);
        bool ok = true;
        // A root has no parent to take the new item, so the tree gains a level. The left item gets
        // the sum of left's items, the right one 0. With 700 bytes under left the new root holds
        // 700 and 0.
        if (wLevel == root_level(pLob)) {
            Uint8_t b[2 * LIB_ITEM_SIZE];
            two_items(b, left, LIBlockGetItemSize(pl, 0, (Count16_t)(LIBlockGetItemNum(pl) - 1)), right, 0);
            const PageIdPart_t nr = make(b, sizeof(b), (Count16_t)(wLevel + 1));
            ok = !lob_pid_is_none(nr) && set_parent(pLob, pl, nr) && set_parent(pLob, pr, nr) &&
                 set_next(pLob, pl, right) && set_prev(pLob, pr, left);
            // The header changes only once both pages name the new root and each other, so a
            // failed step leaves the descriptor on the old root.
            if (ok)
                set_root(pLob, nr, (Count16_t)(wLevel + 1));
            lob_unlatch(pr);
            lob_unlatch(pl);
            return ok ? TRUE : FALSE;
        }
        const PageIdPart_t parent = LIBlockGetParentSibling(pl);
        PageP_t pp = lx(parent);
        if (pp == NULL) {
            lob_unlatch(pr);
            lob_unlatch(pl);
            return FALSE;
        }
        const Count16_t k = LIBlockGetItemId(pp, left);
        if (k == LIB_ITEM_NONE) {
            acc_report_corrupt("large-object index parent without the child's item");
            // Left is the last page of its level, so its item is the last one in the parent, and
            // its position alone tells whether the parent is full.
            ok = false;
        } else if (k != LIB_MAX_ITEMS - 1) {
            ok = insert_item(pLob, pp, (Count16_t)(k + 1), right, 0) && set_next(pLob, pl, right) &&
                 set_parent(pLob, pr, parent) && set_prev(pLob, pr, left);
            lob_unlatch(pp);
            lob_unlatch(pr);
            lob_unlatch(pl);
            return ok ? TRUE : FALSE;
        }
        // The parent is full: a new page one level up takes the new page,
        // and the step repeats one level up.
        PageIdPart_t np = lob_pid_none();
        if (ok) {
            Uint8_t b[LIB_ITEM_SIZE];
            kv_put_le64(b, right.QuadPart);
            kv_put_le64(b + 8, 0);
            np = make(b, sizeof(b), (Count16_t)(wLevel + 1));
            // The new page's own parent is still unset here. The next round sets it, when the page
            // is that round's right and is hooked in behind the old parent.
            ok = !lob_pid_is_none(np) && set_next(pLob, pl, right) && set_parent(pLob, pr, np) &&
                 set_prev(pLob, pr, left);
        }
        lob_unlatch(pp);
        lob_unlatch(pr);
        lob_unlatch(pl);
        if (!ok)
            return FALSE;
        // For example, with leaf and level-1 parent both at the right edge and the parent full,
        // the next round hooks the new level-1 page in behind that parent, in level 2 or under a
        // new root.
        left = parent;
        right = np;
    }
}

// Items 0 to id stay and the rest move to a new right neighbour; with 10 items and id 6, items 7,
// 8 and 9 move. The caller keeps pp latched throughout and releases it on failure as well.
// Splitting behind the last item is allowed and gives an empty new page, which the caller then
// fills. The total under both pages is unchanged, so ancestors need changes only when the two
// halves end up under different parents.
Bool_t lob_smo_split(LobInP_t pLob, PageP_t pp, Count16_t id, Count16_t wLevel, Count16_t wRootLevel)
{
    const PageIdPart_t self = page_id(pp);
    const Count16_t n = LIBlockGetItemNum(pp);
    KV_ASSERT(id < n);
    const Count16_t m = (Count16_t)(n - 1 - id);
    // Copied before the items leave the page, and read again further down to find the children
    // whose parent link must change.
    std::vector<Uint8_t> moved(LIB_ITEM_SIZE * (size_t)m);
    for (Count16_t i = 0; i < m; i++) {
        IndexItem_t it;
        if (!item(pp, (Count16_t)(id + 1 + i), &it))
            return FALSE;
        kv_put_le64(moved.data() + LIB_ITEM_SIZE * i, it.pipPage.QuadPart);
        kv_put_le64(moved.data() + LIB_ITEM_SIZE * i + 8, it.wSize);
    }
    // Both sums must be taken now, because the removal below takes the right half's items off this
    // page.
    const Size64_t leftSize = LIBlockGetItemSize(pp, 0, id);
    const Size64_t rightSize = m == 0 ? 0 : LIBlockGetItemSize(pp, (Count16_t)(id + 1), (Count16_t)(n - 1));
    // 1. The items after id move to a new page at the same level.
    const PageIdPart_t np = new_index_page(pLob, moved.data(), (Size16_t)moved.size(), wLevel);
    if (lob_pid_is_none(np) || !remove_items(pLob, pp, (Count16_t)(id + 1), m))
        return FALSE;
    // 2. Linked in behind the page; moved children name their new parent.
    const PageIdPart_t oldNext = LIBlockGetNextSibling(pp);
    const PageIdPart_t oldParent = LIBlockGetParentSibling(pp);
    if (!set_next(pLob, pp, np))
        return FALSE;
    PageP_t pn = lx(np);
    if (pn == NULL)
        return FALSE;
    bool ok = set_prev(pLob, pn, self) && set_next(pLob, pn, oldNext);
    lob_unlatch(pn);
    if (!ok)
        return FALSE;
    // Without this back link the old neighbour would still name the split page as its predecessor,
    // and a later unlinking would skip the new page.
    if (!lob_pid_is_none(oldNext)) {
        PageP_t po = lx(oldNext);
        if (po == NULL)
            return FALSE;
        ok = set_prev(pLob, po, np);
        lob_unlatch(po);
        if (!ok)
            return FALSE;
    }
    // Leaf items name data pages, which carry no index parent link, so only splits above level 0
    // have children to redirect.
    if (wLevel > 0) {
        for (Count16_t i = 0; i < m; i++) {
            PageIdPart_t c;
            c.QuadPart = kv_get_le64(moved.data() + LIB_ITEM_SIZE * i);
            PageP_t pc = lx(c);
            if (pc == NULL)
                return FALSE;
            ok = set_parent(pLob, pc, np);
            lob_unlatch(pc);
            if (!ok)
                return FALSE;
        }
    }
    // 3. The root split: a new root above both.
    if (wLevel == wRootLevel) {
        Uint8_t b[2 * LIB_ITEM_SIZE];
        two_items(b, self, leftSize, np, rightSize);
        const PageIdPart_t nr = new_index_page(pLob, b, sizeof(b), (Count16_t)(wLevel + 1));
        if (lob_pid_is_none(nr) || !set_parent(pLob, pp, nr))
            return FALSE;
        pn = lx(np);
        if (pn == NULL)
            return FALSE;
        ok = set_parent(pLob, pn, nr);
        lob_unlatch(pn);
        if (ok)
            set_root(pLob, nr, (Count16_t)(wLevel + 1));
        return ok ? TRUE : FALSE;
    }
    PageP_t pa = lx(oldParent);
    if (pa == NULL)
        return FALSE;
    Count16_t k = LIBlockGetItemId(pa, self);
    if (k == LIB_ITEM_NONE) {
        acc_report_corrupt("large-object index parent without the child's item");
        lob_unlatch(pa);
        return FALSE;
    }
    PageIdPart_t newParent = oldParent;
    if (LIBlockGetItemNum(pa) < LIB_MAX_ITEMS) {
        // 4. Room in the parent.
        ok = insert_item(pLob, pa, (Count16_t)(k + 1), np, rightSize) && set_item_size(pLob, pa, k, leftSize);
        lob_unlatch(pa);
    } else {
        // 5. A full parent is split first, after the page's item.
        ok = lob_smo_split(pLob, pa, k, (Count16_t)(wLevel + 1), root_level(pLob)) &&
             set_item_size(pLob, pa, k, leftSize);
        // Items behind k moved away, which frees room on pa. The new item joins its left half
        // there, and the sum already recorded for pa stays right.
        if (ok && k != LIB_MAX_ITEMS - 1) {
            ok = insert_item(pLob, pa, (Count16_t)(k + 1), np, rightSize);
            lob_unlatch(pa);
        } else if (ok) {
            // Item k was the last one, so the split left pa full and made an empty neighbour. The
            // new item goes there as item 0. The neighbour's id must be read while pa is still
            // latched.
            newParent = LIBlockGetNextSibling(pa);
            lob_unlatch(pa);
            PageP_t pq = lx(newParent);
            ok = pq != NULL && insert_item(pLob, pq, 0, np, rightSize);
            if (pq != NULL)
                lob_unlatch(pq);
            // The levels above still count rightSize under the old parent. Moving it across makes
            // their items agree with where the new page now hangs.
            ok =
                ok && lob_size_vectify_in_smo(pLob, oldParent, newParent, rightSize, (Count16_t)(wLevel + 1));
        } else {
            lob_unlatch(pa);
        }
    }
    if (!ok)
        return FALSE;
    pn = lx(np);
    if (pn == NULL)
        return FALSE;
    // Done last, since only the steps above decide whether the new page belongs to the old parent
    // or to its new neighbour.
    ok = set_parent(pLob, pn, newParent);
    lob_unlatch(pn);
    return ok ? TRUE : FALSE;
}

// Moves lwSize from the items naming left to those naming right, level by level, until one parent
// holds both. With lwSize 200 and a shared parent, items of 500 and 0 become 300 and 200, and the
// climb stops because that parent's total has not changed. Different parents each change by 200,
// so the same shift is repeated for them one level up.
Bool_t lob_size_vectify_in_smo(LobInP_t pLob, PageIdPart_t left, PageIdPart_t right, Size64_t lwSize,
                               Count16_t wLevel)
{
    while (wLevel < root_level(pLob)) {
        PageP_t p = lx(left);
        if (p == NULL)
            return FALSE;
        const PageIdPart_t lp = LIBlockGetParentSibling(p);
        lob_unlatch(p);
        p = lx(right);
        if (p == NULL)
            return FALSE;
        const PageIdPart_t rp = LIBlockGetParentSibling(p);
        lob_unlatch(p);
        // A shared parent is latched once and both its items are changed in one pass. Otherwise
        // side 0 changes only left's item and side 1 only right's.
        const bool bSame = lob_same_page(lp, rp);
        // The item naming left loses the bytes, the one naming right gains them.
        for (int side = 0; side < (bSame ? 1 : 2); side++) {
            const PageIdPart_t par = side == 0 ? lp : rp;
            PageP_t pa = lx(par);
            if (pa == NULL)
                return FALSE;
            bool ok = true;
            for (int who = 0; who < 2 && ok; who++) {
                if (!bSame && who != side)
                    continue;
                const Count16_t k = LIBlockGetItemId(pa, who == 0 ? left : right);
                IndexItem_t it;
                ok = k != LIB_ITEM_NONE && item(pa, k, &it) &&
                     set_item_size(pLob, pa, k, who == 0 ? it.wSize - lwSize : it.wSize + lwSize);
            }
            lob_unlatch(pa);
            if (!ok)
                return FALSE;
        }
        if (bSame)
            return TRUE;
        left = lp;
        right = rp;
        wLevel++;
    }
    return TRUE;
}

// The page must already be without items. Each round unlinks and frees one page and takes its item
// out of the parent; if that leaves the parent empty, it is the next round's page. When the root
// goes, the header's root entry is left as it was and *pbRootGone tells the caller that no tree
// remains.
Bool_t lob_change_size_in_delete(LobInP_t pLob, PageIdPart_t pip, Count16_t wLevel, bool *pbRootGone)
{
    *pbRootGone = false;
    for (;;) {
        PageP_t pp = lx(pip);
        if (pp == NULL)
            return FALSE;
        // All three links are read before the page is freed, since the rest of the round depends
        // on them.
        const PageIdPart_t prev = LIBlockGetPrevSibling(pp), next = LIBlockGetNextSibling(pp);
        const PageIdPart_t parent = LIBlockGetParentSibling(pp);
        bool ok = true;
        if (!lob_pid_is_none(prev)) {
            PageP_t q = lx(prev);
            ok = q != NULL && set_next(pLob, q, next);
            if (q != NULL)
                lob_unlatch(q);
        }
        if (ok && !lob_pid_is_none(next)) {
            PageP_t q = lx(next);
            ok = q != NULL && set_prev(pLob, q, prev);
            if (q != NULL)
                lob_unlatch(q);
        }
        ok = ok && LIBlockDelete(pLob->xid, lob_txn_snapshot(pLob), pp, pLob->psdDesc.byNeedLogging);
        lob_unlatch(pp);
        if (!ok)
            return FALSE;
        // Only leaves are named by the header's end entries. A sole leaf is both ends and has no
        // neighbours, so both entries become the none id.
        if (wLevel == 0) {
            if (lob_same_page(first_leaf(pLob), pip))
                set_first_leaf(pLob, next);
            if (lob_same_page(last_leaf(pLob), pip))
                set_last_leaf(pLob, prev);
        }
        if (wLevel >= root_level(pLob)) {
            *pbRootGone = true;
            return TRUE;
        }
        PageP_t pa = lx(parent);
        if (pa == NULL)
            return FALSE;
        const Count16_t k = LIBlockGetItemId(pa, pip);
        IndexItem_t it;
        if (k == LIB_ITEM_NONE || !item(pa, k, &it)) {
            if (k == LIB_ITEM_NONE)
                acc_report_corrupt("large-object index parent without the child's item");
            lob_unlatch(pa);
            return FALSE;
        }
        if (!remove_items(pLob, pa, k, 1)) {
            lob_unlatch(pa);
            return FALSE;
        }
        // Noted now because the next call releases the parent, after which its item count may no
        // longer be read.
        const bool bEmpty = LIBlockGetItemNum(pa) == 0;
        // An item that still carried bytes takes them out of the sizes above.
        if (!lob_change_index_size(pLob, pa, it.wSize, (Count16_t)(wLevel + 1), TRUE))
            return FALSE;
        if (!bEmpty)
            return TRUE;
        pip = parent;
        wLevel++;
    }
}

// On return *pLeaf and *pwPos tell where the item really went, which differs from what was passed
// in when the split moved the insert position to a new leaf. On a full leaf *pwPos must be at
// least 1, because the split is made after the item before it.
Bool_t lob_leaf_insert(LobInP_t pLob, PageIdPart_t *pLeaf, Count16_t *pwPos, PageIdPart_t pipData,
                       Size16_t wSize)
{
    PageP_t pl = lx(*pLeaf);
    if (pl == NULL)
        return FALSE;
    if (LIBlockGetItemNum(pl) >= LIB_MAX_ITEMS) {
        // Position 10 splits after item 9, and the new item fits behind it on this leaf. A
        // position just past the last item moves nothing and leaves an empty next leaf, which
        // takes the item at 0.
        const Count16_t after = (Count16_t)(*pwPos - 1);
        if (!lob_smo_split(pLob, pl, after, 0, root_level(pLob))) {
            lob_unlatch(pl);
            return FALSE;
        }
        if (after == LIB_MAX_ITEMS - 1) {
            const PageIdPart_t nx = LIBlockGetNextSibling(pl);
            lob_unlatch(pl);
            *pLeaf = nx;
            *pwPos = 0;
            pl = lx(nx);
            if (pl == NULL)
                return FALSE;
        }
    }
    if (!insert_item(pLob, pl, *pwPos, pipData, wSize)) {
        lob_unlatch(pl);
        return FALSE;
    }
    // Also releases the leaf, on success and on failure.
    return lob_change_index_size(pLob, pl, wSize, 0, FALSE);
}

// Visits the pages level by level from the root down, following the next links, and latches each
// child named by an item. What it reads is discarded, and it gives up quietly on a failed latch.
// The latches are exclusive, so it waits for other users of the pages.
void lob_test_right(LobInP_t pLob)
{
    if (pLob->liInfo.byTypeId < 192)
        return;
    PageIdPart_t levelStart = root(pLob);
    // A signed counter, so that stepping below level 0 ends the loop instead of wrapping round.
    for (int lvl = root_level(pLob); lvl >= 0 && !lob_pid_is_none(levelStart); lvl--) {
        PageIdPart_t nextStart = lob_pid_none();
        for (PageIdPart_t pip = levelStart; !lob_pid_is_none(pip);) {
            PageP_t pp = lx(pip);
            if (pp == NULL)
                return;
            const Count16_t n = LIBlockGetItemNum(pp);
            IndexItem_t it;
            // The next level starts at the first child of the first page that has items, so empty
            // pages at the left do not end the walk.
            if (lvl > 0 && lob_pid_is_none(nextStart) && n > 0 && LIBlockGetItem(pp, 0, &it))
                nextStart = it.pipPage;
            for (Count16_t k = 0; lvl > 0 && k < n; k++) {
                if (!LIBlockGetItem(pp, k, &it))
                    break;
                PageP_t pc = lx(it.pipPage);
                if (pc == NULL)
                    break;
                (void)LIBlockGetNextSibling(pc);
                (void)LIBlockGetPrevSibling(pc);
                (void)LIBlockGetItemSize(pc, 0, (Count16_t)(LIBlockGetItemNum(pc) - 1));
                lob_unlatch(pc);
            }
            pip = LIBlockGetNextSibling(pp);
            lob_unlatch(pp);
        }
        levelStart = nextStart;
    }
}
