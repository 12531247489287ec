// B-tree build and bulk load: a new index filled row by row in key order
// (create, append, end) and rows in key order loaded onto the right edge of
// an existing index (begin, next, end). Both keep the right edge as a path
// trace, one entry per level, and grow the tree upward.
#include <new>
#include <vector>

#include "src/access/index/bt_internal.h"
#include "src/access/index/plblock_internal.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/segment/seg.h"

using namespace bt;

namespace {

// The right-edge page of one level. On a leaf wItemId is the position for the next row. On a
// non-leaf page the append build keeps the next free position there, while the bulk load keeps the
// position of the last entry, the one with the all-null key.
struct Trace {
    PageIdPart_t pip;
    Count16_t wItemId;
};

// What the append build and the bulk load share: the scan handle holding the
// row shape, decoders and buffer, and the right-edge trace.
struct Builder {
    BTreeScanDescP_t s = nullptr;
    // A private copy of the caller's segment description; the scan and the page makers are given
    // its address, so it lives as long as the builder.
    SegInfo_t seg{};
    SnapshotDesc_t snap{};
    AcXid_t aXid{};
    Trace trace[BT_MAX_LEVELS + 1] = {};
    // Kept by the bulk load; the append build counts its levels in indexnavail instead.
    Count16_t wTop = 0; // level of the root
    // The heap position right after the scan was made. Each row rewinds to it, so the memory used
    // to form rows does not grow with their number.
    URScanHandle_t mark{};
    Bool_t bLogging = TRUE;
};

struct AppendDesc : Builder {
    Count16_t wBtUniAttrNum = 0;
    Bool_t bCheckUnique = FALSE;
    Count16_t indexnavail = 0; // levels, 0 before the first row
    // Once set, further rows are refused and BTCreateTreeEnd answers FALSE without recording a
    // root.
    Bool_t bTooHigh = FALSE;
};

struct BulkDesc : Builder {
    Scn_t commitScn{};
    // Set by the first row that goes in; without it BTEndBulkLoad has no leaf to log.
    Bool_t bUsed = FALSE;
};

Bool_t too_high()
{
    ELOGSetLastError_(BT_ERR_TOO_HIGH, (Uint32_t)BT_MAX_LEVELS);
    return FALSE;
}

// Applies the free-space share, but not before the leaf holds 5 items. With byPctFree 10 a leaf at
// 90 percent still takes rows and one at 91 is full. A leaf with fewer items, however large they
// are, is found full by the insert itself, through ACC_ERR_NO_ROOM.
bool leaf_full(Builder *b, PageP_t p)
{
    return PLBlockGetItemCount(p) >= 5 && (Int_t)PLBlockGetSpaceUsage(p) > 100 - (Int_t)b->seg.byPctFree;
}

// Copies the key out of the page so that it can be used after the page is unlatched. The caller's
// buffer has to hold any key of a page, hence the PAGE_SIZE_DATA arrays.
Caddr_t copy_key(PageP_t p, Count16_t wId, Size16_t *pw, Uint8_t *aOut)
{
    Caddr_t s = page_key(p, wId, pw);
    if (s == nullptr) {
        return nullptr;
    }
    memcpy(aOut, s, *pw);
    return aOut;
}

// A new empty leaf to the right of the latched right-edge leaf X: X keeps all
// its items, its last item's key becomes the separator (X's high key, the
// new page's low key). Answers the new page latched.
PageP_t new_right_leaf(Builder *b, PageP_t pX)
{
    PageP_t pNew = new_segment_page(b->aXid, &b->seg);
    if (pNew == nullptr) {
        return nullptr;
    }
    PLBlockGetNewItem(b->aXid, nullptr, pNew, b->seg.byItsNum > 0 ? b->seg.byItsNum : 1, PLBLOCK_NO_POS);
    // The new page is linked in between X and X's present right neighbour.
    plb::put_pid(pNew, plb::kPrev, page_id(pX));
    plb::put_pid(pNew, plb::kNext, next_of(pX));
    const Count16_t n = PLBlockGetItemCount(pX);
    Size16_t wSep = 0;
    Caddr_t sSep = nullptr;
    // The separator is formed from the key columns of X's last row, so an empty X has none and the
    // call fails. On failure the new page is unlatched here, while X stays latched for the caller
    // to release.
    if (n > 0 && bt_subrow_set_addr_and_reset(pX, (Count16_t)(n - 1), b->s->pTempSubrow)) {
        KeyValues kv;
        if (kv.load(b->s->pTempSubrow, b->s->wKeyNum, b->s->wUniqueKeyNum)) {
            sSep = ur_subrow_form(b->s->pTempKeySubrow, kv.a, &wSep);
        }
    }
    Uint8_t aSep[PAGE_SIZE_DATA];
    if (sSep == nullptr) {
        unlatch(pNew);
        return nullptr;
    }
    memcpy(aSep, sSep, wSep);
    PLBlockSetNewKey(pX, pNew, wSep, aSep);
    if (!PLBlockSplit(b->aXid, pX, pNew, wSep, aSep, b->bLogging)) {
        unlatch(pNew);
        return nullptr;
    }
    return pNew;
}

// The new right page of a full right-edge page: an empty leaf, or the upper
// half of a non-leaf page.
PageP_t new_right(Builder *b, PageP_t pX)
{
    if (is_leaf(pX)) {
        return new_right_leaf(b, pX);
    }
    return bt_get_new_page(b->aXid, &b->seg, pX, nullptr, PAGE_TYPE_IBLOCK, b->bLogging, PLBLOCK_NO_POS,
                           b->s->wKeyNum, b->s->pTempSubrow, b->s->pTempKeySubrow, 0, nullptr);
}

// With 7 items a leaf gives 7, the place after the last row, and a non-leaf page gives 6, its last
// entry.
Count16_t edge_pos(PageP_t p)
{
    return is_leaf(p) ? PLBlockGetItemCount(p) : (Count16_t)(IBlockGetItemCount(p) - 1);
}

// A new root over (key0, child0) and (the all-null key, child1).
Bool_t new_root(Builder *b, const Uint8_t *sKey0, Size16_t wKey0, PageIdPart_t c0, PageIdPart_t c1)
{
    // Checked before a page is taken, so a refused level leaves no unused page behind.
    if (b->wTop + 1 >= BT_MAX_LEVELS) {
        return too_high();
    }
    PageP_t pRoot = bt_get_new_page(b->aXid, &b->seg, nullptr, nullptr, PAGE_TYPE_IBLOCK, b->bLogging,
                                    PLBLOCK_NO_POS, b->s->wKeyNum, nullptr, nullptr, 0, nullptr);
    if (pRoot == nullptr) {
        return FALSE;
    }
    // The all-null key marks the last entry of a level's right edge: it has no upper bound, so the
    // rightmost child takes all keys above the last separator.
    Size16_t wNull = 0;
    Caddr_t sNull = all_null_key(b->s, &wNull);
    Bool_t ok = sNull != nullptr && IBlockInsertItem(b->aXid, pRoot, 0, wKey0, sKey0, c0, b->bLogging) &&
                IBlockInsertItem(b->aXid, pRoot, 1, wNull, sNull, c1, b->bLogging);
    if (ok) {
        b->wTop++;
        b->trace[b->wTop].pip = page_id(pRoot);
        b->trace[b->wTop].wItemId = 1;
        // The root is recorded together with its level; get_indextrace reads the level back from
        // the top 16 bits.
        RowIdPart_t r;
        r.QuadPart = b->trace[b->wTop].pip.QuadPart;
        r.wItemId = b->wTop;
        ok = SEGSetPrivPageId(b->aXid, b->seg.segId, r);
    }
    unlatch(pRoot);
    return ok;
}

// The right-edge page of level L is full: it gets a new right sibling that
// becomes the level's trace page, and the parent's right-edge entry is
// revised to (separator, old page), (all-null, new page); a full parent is
// split first, the same way.
Bool_t bulk_split(Builder *b, Count16_t L)
{
    PageP_t pX = latch(b->trace[L].pip, BUF_LATCH_EXCLUSIVE);
    if (pX == nullptr) {
        return FALSE;
    }
    // Bulk rows carry no redo of their own, so the leaf is logged whole before it is split and
    // left behind.
    if (is_leaf(pX) && !PLBlockBulkWriteLog(b->aXid, pX, b->bLogging)) {
        unlatch(pX);
        return FALSE;
    }
    PageP_t pR = new_right(b, pX);
    if (pR == nullptr) {
        unlatch(pX);
        return FALSE;
    }
    Uint8_t aSep[PAGE_SIZE_DATA];
    Size16_t wSep = 0;
    // After the split the old page's high key is the separator for the parent. It is copied while
    // the latch is held, because both pages are released before the parent is touched.
    const bool bSep = copy_key(pX, BT_POS_HIGH, &wSep, aSep) != nullptr;
    const PageIdPart_t xId = page_id(pX), rId = page_id(pR);
    b->trace[L].pip = rId;
    b->trace[L].wItemId = edge_pos(pR);
    unlatch(pR);
    unlatch(pX);
    if (!bSep) {
        refuse("分裂后的页面没有上界键", b->seg.segId);
        return FALSE;
    }
    if (L == b->wTop) {
        return new_root(b, aSep, wSep, xId, rId);
    }
    // The first try may find the parent full. Splitting it moves trace[L + 1] to the new right
    // page and its last entry, and the second try revises that one. The recursion climbs as far as
    // the full pages go and may end in a new root.
    for (int nTry = 0; nTry < 2; nTry++) {
        PageP_t pP = latch(b->trace[L + 1].pip, BUF_LATCH_EXCLUSIVE);
        if (pP == nullptr) {
            return FALSE;
        }
        const Count16_t pos = b->trace[L + 1].wItemId;
        // Cleared first, so that the code read after a failure belongs to this call. Errors other
        // than a lack of room end the load.
        ELOGClearLastError();
        if (IBlockReviseItem(b->aXid, pP, pos, wSep, aSep, xId, rId, b->bLogging)) {
            // One entry became two: with the edge at position 6, the old page now stands at 6
            // under the separator and the new page at 7 under the all-null key.
            b->trace[L + 1].wItemId = (Count16_t)(pos + 1);
            unlatch(pP);
            return TRUE;
        }
        unlatch(pP);
        if (ELOGGetLastError() != ACC_ERR_NO_ROOM || !bulk_split(b, (Count16_t)(L + 1))) {
            return FALSE;
        }
    }
    return FALSE;
}

// The right edge of an existing tree, from the root down.
Bool_t get_indextrace(Builder *b)
{
    const Uint64_t root = bt_root(b->seg.segId);
    if (root == BT_NO_ROOT) {
        return FALSE;
    }
    // The root value carries its level in the top 16 bits; a tree with leaves alone has level 0.
    b->wTop = (Count16_t)(root >> 48);
    if (b->wTop >= BT_MAX_LEVELS) {
        return too_high();
    }
    PageIdPart_t pip = pip_of(root);
    for (Int_t L = b->wTop; L >= 0; L--) {
        PageP_t p = latch(pip, BUF_LATCH_EXCLUSIVE);
        // Follows the next links to the last page of the level, so the trace does not rely on the
        // parent's last entry naming the rightmost page. Each page is released before its
        // neighbour is latched.
        for (int hops = 0; p != nullptr && !pip_none(next_of(p)); hops++) {
            PageIdPart_t nxt = next_of(p);
            unlatch(p);
            p = latch(nxt, BUF_LATCH_EXCLUSIVE);
        }
        if (p == nullptr) {
            return FALSE;
        }
        b->trace[L].pip = page_id(p);
        b->trace[L].wItemId = edge_pos(p);
        if (L > 0) {
            Size16_t w;
            PageIdPart_t child;
            // The child of the last entry is where the walk goes on, one level down.
            if (page_key(p, b->trace[L].wItemId, &w, &child) == nullptr) {
                unlatch(p);
                return FALSE;
            }
            pip = pip_of(child.QuadPart);
        }
        unlatch(p);
    }
    return TRUE;
}

Bool_t make_builder(Builder *b, AcXid_t aXid, SegInfoP_t psd, Count16_t wAttrNum, Count16_t wKeyNum,
                    Count16_t wUniqueKeyNum, const AttrDesc_t *attr)
{
    b->aXid = aXid;
    b->seg = *psd;
    SnapshotDescP_t pss = acc_snapshot_desc(aXid);
    // Without a snapshot the builder's copy stays zeroed.
    if (pss != nullptr) {
        b->snap = *pss;
    }
    b->s = bt_create_scan(aXid, pss, psd->segId, &b->seg, wAttrNum, wKeyNum, wUniqueKeyNum, psd->byStoreType,
                          attr);
    // The builder itself stays with the caller, who deletes it on failure.
    if (b->s == nullptr) {
        return FALSE;
    }
    b->mark = shb_mark(b->s->hSIB);
    return TRUE;
}

// The failure answer of BTBulkLoadNext, with the same value as a missing root.
PageIdPart_t none()
{
    PageIdPart_t p;
    p.QuadPart = BT_NO_ROOT;
    return p;
}

// The unique check of the append build against the previous item.
bool duplicate_of_previous(AppendDesc *d, PageP_t pLeaf, Count16_t pos, Caddr_t *asAttr)
{
    // Rows arrive in key order, so an equal key can stand only directly before the new one and a
    // single comparison is enough.
    if (!d->bCheckUnique || pos == 0 ||
        !bt_subrow_set_addr_and_reset(pLeaf, (Count16_t)(pos - 1), d->s->pTempSubrow)) {
        return false;
    }
    // Tells whether any column in [from, to) differs. Two nulls count as equal but leave pbValue
    // alone; it is set when two non-null values match.
    auto differ = [&](Count16_t from, Count16_t to, bool *pbValue) {
        for (Count16_t i = from; i < to; i++) {
            if (!ur_subrow_load_attr(d->s->pTempSubrow, i)) {
                return true;
            }
            const bool bNullOld = ur_subrow_attr_is_null_loaded(d->s->pTempSubrow, i);
            const bool bNullNew = asAttr[i] == nullptr;
            if (bNullOld && bNullNew) {
                continue;
            }
            if (bNullOld != bNullNew ||
                d->s->attr[i].fnKeyCmp(asAttr[i], d->s->pTempSubrow->pAttrs[i].sAttrVal) != 0) {
                return true;
            }
            *pbValue = true;
        }
        return false;
    };
    bool bValue = false;
    if (differ(0, d->wBtUniAttrNum, &bValue)) {
        return false;
    }
    // With one unique column and two key columns, (5, b) after (5, a) is a duplicate, because a
    // real value matched. When all unique columns are null the rest of the key decides: (null, b)
    // after (null, a) is accepted, (null, a) after (null, a) is not.
    if (bValue) {
        return true;
    }
    bool bIgnored = false;
    return !differ(d->wBtUniAttrNum, d->s->wKeyNum, &bIgnored);
}

// Carries (key, child) into the level above the leaf, splitting full
// non-leaf pages and adding roots as the tree grows.
Bool_t append_nonleaf_item(AppendDesc *d, const Uint8_t *sKey, Size16_t wKey, PageIdPart_t child)
{
    // A working copy, since the key is replaced by a page's high key each time the loop climbs a
    // level.
    Uint8_t aKey[PAGE_SIZE_DATA];
    memcpy(aKey, sKey, wKey);
    Size16_t w = wKey;
    PageIdPart_t c = child;
    for (Count16_t L = 1; L < BT_MAX_LEVELS; L++) {
        // The level does not exist yet, so it begins with a page holding just this entry. When the
        // first leaf fills, indexnavail is 1 and level 1 is made with (separator, first leaf) at
        // 0; the second full leaf then goes in at 1. The current right-edge child has no entry
        // until complete_index adds it.
        if (L >= d->indexnavail) {
            PageP_t pRoot = bt_get_new_page(d->aXid, &d->seg, nullptr, nullptr, PAGE_TYPE_IBLOCK, d->bLogging,
                                            PLBLOCK_NO_POS, d->s->wKeyNum, nullptr, nullptr, 0, nullptr);
            if (pRoot == nullptr) {
                return FALSE;
            }
            Bool_t ok = IBlockInsertItem(d->aXid, pRoot, 0, w, aKey, c, d->bLogging);
            d->trace[L].pip = page_id(pRoot);
            d->trace[L].wItemId = 1;
            d->indexnavail = (Count16_t)(L + 1);
            unlatch(pRoot);
            return ok;
        }
        PageP_t p = latch(d->trace[L].pip, BUF_LATCH_EXCLUSIVE);
        if (p == nullptr) {
            return FALSE;
        }
        ELOGClearLastError();
        if (IBlockInsertItem(d->aXid, p, d->trace[L].wItemId, w, aKey, c, d->bLogging)) {
            d->trace[L].wItemId++;
            unlatch(p);
            return TRUE;
        }
        if (ELOGGetLastError() != ACC_ERR_NO_ROOM) {
            unlatch(p);
            return FALSE;
        }
        // The page is full, so the entry opens a new page to its right. The full page then becomes
        // the child to be entered one level up, under its own high key.
        PageP_t pNew = bt_get_new_page(d->aXid, &d->seg, p, nullptr, PAGE_TYPE_IBLOCK, d->bLogging,
                                       PLBLOCK_NO_POS, d->s->wKeyNum, nullptr, nullptr, 0, nullptr);
        if (pNew == nullptr) {
            unlatch(p);
            return FALSE;
        }
        Bool_t ok = IBlockInsertItem(d->aXid, pNew, IBlockGetItemCount(pNew), w, aKey, c, d->bLogging);
        Size16_t wHigh = 0;
        Uint8_t aHigh[PAGE_SIZE_DATA];
        ok = ok && copy_key(p, BT_POS_HIGH, &wHigh, aHigh) != nullptr;
        const PageIdPart_t full = page_id(p);
        // The trace moves to the new page before the loop climbs, so later entries of this level
        // go there.
        d->trace[L].pip = page_id(pNew);
        d->trace[L].wItemId = IBlockGetItemCount(pNew);
        unlatch(pNew);
        unlatch(p);
        if (!ok) {
            return FALSE;
        }
        memcpy(aKey, aHigh, wHigh);
        w = wHigh;
        c = full;
    }
    // Each level up to the limit was full. The flag stops the build, as the entry carried here has
    // no place in the tree.
    d->bTooHigh = TRUE;
    return too_high();
}

// Finishes the right edge: the pending items of each level, starting with
// (the all-null key, the last leaf), a new root when the top level split.
Bool_t complete_index(AppendDesc *d)
{
    struct Item {
        std::vector<Uint8_t> key;
        PageIdPart_t child;
    };
    Size16_t wNull = 0;
    Caddr_t sNull = all_null_key(d->s, &wNull);
    if (sNull == nullptr) {
        return FALSE;
    }
    const std::vector<Uint8_t> nullKey(sNull, sNull + wNull);
    // During the build the last leaf has no entry in its parent. With three leaves, level 1 holds
    // entries for the first two, and the third goes in here at position 2.
    std::vector<Item> pending = {{nullKey, d->trace[0].pip}};
    for (Count16_t L = 1; L < d->indexnavail; L++) {
        bool bCarried = false;
        Item carried;
        // At most two items wait per level: a page that filled up one level below, then that
        // level's edge page.
        for (const Item &it : pending) {
            PageP_t p = latch(d->trace[L].pip, BUF_LATCH_EXCLUSIVE);
            if (p == nullptr) {
                return FALSE;
            }
            if (IBlockInsertItem(d->aXid, p, d->trace[L].wItemId, (Size16_t)it.key.size(), it.key.data(),
                                 it.child, d->bLogging)) {
                d->trace[L].wItemId++;
                unlatch(p);
                continue;
            }
            if (ELOGGetLastError() != ACC_ERR_NO_ROOM) {
                unlatch(p);
                return FALSE;
            }
            PageP_t pNew = bt_get_new_page(d->aXid, &d->seg, p, nullptr, PAGE_TYPE_IBLOCK, d->bLogging,
                                           PLBLOCK_NO_POS, d->s->wKeyNum, nullptr, nullptr, 0, nullptr);
            if (pNew == nullptr) {
                unlatch(p);
                return FALSE;
            }
            Bool_t ok = IBlockInsertItem(d->aXid, pNew, IBlockGetItemCount(pNew), (Size16_t)it.key.size(),
                                         it.key.data(), it.child, d->bLogging);
            Size16_t wHigh = 0;
            Caddr_t sHigh = page_key(p, BT_POS_HIGH, &wHigh);
            ok = ok && sHigh != nullptr;
            if (ok) {
                // The high key is copied into the item because the page is unlatched before the
                // next level uses it.
                carried.key.assign(sHigh, sHigh + wHigh);
                carried.child = page_id(p);
                bCarried = true;
            }
            d->trace[L].pip = page_id(pNew);
            d->trace[L].wItemId = IBlockGetItemCount(pNew);
            unlatch(pNew);
            unlatch(p);
            if (!ok) {
                return FALSE;
            }
        }
        // The order matters, since items are added at increasing positions: the full page with its
        // real key first, then the edge page under the all-null key, which has to be last.
        pending.clear();
        if (bCarried) {
            pending.push_back(carried);
        }
        pending.push_back({nullKey, d->trace[L].pip});
        // When the top level did not split, its edge page is already the root and the pending
        // entry is dropped with the end of the loop. When it did, two pages share the top and need
        // a root above them.
        if (L + 1 == d->indexnavail && bCarried) {
            if (d->indexnavail >= BT_MAX_LEVELS) {
                return too_high();
            }
            PageP_t pRoot = bt_get_new_page(d->aXid, &d->seg, nullptr, nullptr, PAGE_TYPE_IBLOCK, d->bLogging,
                                            PLBLOCK_NO_POS, d->s->wKeyNum, nullptr, nullptr, 0, nullptr);
            if (pRoot == nullptr) {
                return FALSE;
            }
            Bool_t ok = IBlockInsertItem(d->aXid, pRoot, 0, (Size16_t)pending[0].key.size(),
                                         pending[0].key.data(), pending[0].child, d->bLogging) &&
                        IBlockInsertItem(d->aXid, pRoot, 1, (Size16_t)pending[1].key.size(),
                                         pending[1].key.data(), pending[1].child, d->bLogging);
            d->trace[L + 1].pip = page_id(pRoot);
            // Counted so that BTCreateTreeEnd takes the new page as the top level.
            d->indexnavail++;
            unlatch(pRoot);
            return ok;
        }
    }
    return TRUE;
}

} // namespace

Handle_t BTCreateTreeBegin(AcXid_t aXid, Count16_t wAttrNum, Count16_t wKeyNum, Count16_t wUniqueKeyNum,
                           Mode8_t byIndexType, AttrDesc_t *attrDesc, SegInfoP_t psdDesc, RelIdP_t prelBTree)
{
    const SegId_t seg = SEGCreateSegment(aXid, psdDesc);
    if (seg == SEG_ID_NONE) {
        return nullptr;
    }
    // Set before make_builder copies the description, so the builder's copy and the caller's both
    // name the new segment.
    psdDesc->segId = seg;
    AppendDesc *d = new (std::nothrow) AppendDesc;
    // For index type 3 the tree's key is made of the unique columns alone.
    const Count16_t wBtKeyNum = byIndexType == 3 ? wUniqueKeyNum : wKeyNum;
    if (d == nullptr || !make_builder(d, aXid, psdDesc, wAttrNum, wBtKeyNum, wUniqueKeyNum, attrDesc)) {
        if (d != nullptr) {
            bt_destroy_scan(d->s);
            delete d;
        }
        SEGDropSegment(aXid, psdDesc);
        return nullptr;
    }
    d->bLogging = psdDesc->byNeedLogging != 0 ? TRUE : FALSE;
    d->wBtUniAttrNum = wUniqueKeyNum;
    d->bCheckUnique = wUniqueKeyNum != wKeyNum ? TRUE : FALSE;
    RowId_t rid = {};
    PageP_t pLeaf = bt_get_new_page(aXid, &d->seg, nullptr, &rid, PAGE_TYPE_PLBLOCK, d->bLogging,
                                    PLBLOCK_NO_POS, wBtKeyNum, nullptr, nullptr, 0, nullptr);
    if (pLeaf == nullptr) {
        // Takes back all that was made so far: the segment, the scan and the builder.
        bt_create_tree_fail((Handle_t)d);
        return nullptr;
    }
    // The first leaf is the whole right edge so far. The root is not recorded until
    // BTCreateTreeEnd, so the tree cannot be found through its segment before then.
    d->trace[0].pip = page_id(pLeaf);
    d->trace[0].wItemId = 0;
    unlatch(pLeaf);
    *prelBTree = seg;
    return (Handle_t)d;
}

Bool_t BTAppendTree(Handle_t hCreate, Caddr_t *asAttr)
{
    AppendDesc *d = (AppendDesc *)hCreate;
    if (d->bTooHigh) {
        return too_high();
    }
    if (d->indexnavail == 0) {
        d->indexnavail = 1;
    }
    // Declared before the row is formed, so the memory of the row and its key is given back on
    // each way out.
    struct Rewind {
        AppendDesc *d;
        ~Rewind() { shb_rewind(d->s->hSIB, d->mark); }
    } rewind{d};
    Size16_t wRow = 0, wKey = 0;
    Caddr_t sRow = ur_subrow_form(d->s->pSubrow, asAttr, &wRow);
    Caddr_t sKey = sRow != nullptr ? ur_subrow_form(d->s->pKeySubrow, asAttr, &wKey) : nullptr;
    if (sKey == nullptr) {
        return FALSE;
    }
    PageP_t p = latch(d->trace[0].pip, BUF_LATCH_EXCLUSIVE);
    if (p == nullptr) {
        return FALSE;
    }
    // A new leaf gets its first row in the call that makes it, so the previous row is on this leaf
    // and position 0 means the first row of the index.
    if (duplicate_of_previous(d, p, d->trace[0].wItemId, asAttr)) {
        unlatch(p);
        ELOGSetLastErrorNoMsg(ACC_ERR_DUP_KEY);
        return FALSE;
    }
    // A leaf below its fill limit may still lack room for this row; that case goes on to the new
    // leaf as well, while other errors end the call.
    if (!leaf_full(d, p)) {
        ELOGClearLastError();
        if (PLBlockInsertItem(d->aXid, d->snap.snapScn, p, d->trace[0].wItemId, wRow, sRow, wKey, sKey,
                              (Mode8_t)d->bLogging, FALSE, TRUE)) {
            d->trace[0].wItemId++;
            unlatch(p);
            return TRUE;
        }
        if (ELOGGetLastError() != ACC_ERR_NO_ROOM) {
            unlatch(p);
            return FALSE;
        }
    }
    PageP_t pNew = new_right_leaf(d, p);
    if (pNew == nullptr) {
        unlatch(p);
        return FALSE;
    }
    Bool_t ok = PLBlockInsertItem(d->aXid, d->snap.snapScn, pNew, PLBlockGetItemCount(pNew), wRow, sRow, wKey,
                                  sKey, (Mode8_t)d->bLogging, FALSE, TRUE);
    Uint8_t aHigh[PAGE_SIZE_DATA];
    Size16_t wHigh = 0;
    // Read after new_right_leaf has set it and while the old leaf is still latched. It goes up as
    // the key of the old leaf.
    ok = ok && copy_key(p, BT_POS_HIGH, &wHigh, aHigh) != nullptr;
    const PageIdPart_t old = page_id(p);
    d->trace[0].pip = page_id(pNew);
    d->trace[0].wItemId = PLBlockGetItemCount(pNew);
    // Both leaves are released before the levels above are latched, so the climb holds no leaf
    // latch.
    unlatch(pNew);
    unlatch(p);
    return ok && append_nonleaf_item(d, aHigh, wHigh, old);
}

Bool_t BTCreateTreeEnd(Handle_t hCreate)
{
    AppendDesc *d = (AppendDesc *)hCreate;
    Bool_t ok = TRUE;
    // With no row or a single leaf there is no level above to complete.
    if (d->indexnavail >= 2 && !d->bTooHigh) {
        ok = complete_index(d);
    }
    if (ok && !d->bTooHigh) {
        // An index without rows still gets a root: its empty first leaf, at level 0.
        const Count16_t wTop = d->indexnavail == 0 ? 0 : (Count16_t)(d->indexnavail - 1);
        RowIdPart_t r;
        r.QuadPart = d->trace[wTop].pip.QuadPart;
        r.wItemId = wTop;
        ok = SEGSetPrivPageId(d->aXid, d->seg.segId, r);
    } else {
        ok = FALSE;
    }
    // The handle is freed on failure too, so the caller must not use it again or pass it to
    // bt_create_tree_fail.
    bt_destroy_scan(d->s);
    delete d;
    return ok;
}

// Ends a build in place of BTCreateTreeEnd. The segment is dropped first, as the builder that
// holds its description is deleted here.
void bt_create_tree_fail(Handle_t hCreate)
{
    AppendDesc *d = (AppendDesc *)hCreate;
    SEGDropSegment(d->aXid, &d->seg);
    bt_destroy_scan(d->s);
    delete d;
}

Handle_t BTBeginBulkLoad(AcXid_t aXid, SegInfoP_t psdDesc, Count16_t wAttrNum, Count16_t wKeyNum,
                         Count16_t wUniqueKeyNum, Mode8_t, AttrDesc_t *attrDesc, RelId_t relId,
                         Bool_t bNeedLogging, Scn_t commitScn)
{
    BulkDesc *d = new (std::nothrow) BulkDesc;
    if (d == nullptr) {
        return nullptr;
    }
    // The id is changed in a local copy, which leaves the caller's description as it was; the
    // builder then keeps its own.
    SegInfo_t seg = *psdDesc;
    seg.segId = relId;
    if (!make_builder(d, aXid, &seg, wAttrNum, wKeyNum, wUniqueKeyNum, attrDesc)) {
        delete d;
        return nullptr;
    }
    d->commitScn = commitScn;
    d->bLogging = bNeedLogging;
    // Bulk rows start on a fresh right-edge leaf, so that the load's undo
    // (which empties the pages the load filled) never takes an older row.
    bool ok = hooks().fnLockSegment(aXid, relId, BT_LOCK_SMO) && get_indextrace(d);
    // An empty edge leaf is used as it stands: it has no older row to protect, and no last row to
    // make a separator from.
    if (ok && d->trace[0].wItemId > 0) {
        ok = bulk_split(d, 0);
    }
    if (!ok) {
        bt_destroy_scan(d->s);
        delete d;
        return nullptr;
    }
    return (Handle_t)d;
}

PageIdPart_t BTBulkLoadNext(Handle_t hLoad, Caddr_t *asAttr)
{
    BulkDesc *d = (BulkDesc *)hLoad;
    struct Rewind {
        BulkDesc *d;
        ~Rewind() { shb_rewind(d->s->hSIB, d->mark); }
    } rewind{d};
    Size16_t wRow = 0;
    Caddr_t sRow = ur_subrow_form(d->s->pSubrow, asAttr, &wRow);
    if (sRow == nullptr) {
        return none();
    }
    // The first pass tries the current leaf and, if that is full, splits it; the second inserts
    // into the fresh one.
    for (int nTry = 0; nTry < 2; nTry++) {
        PageP_t p = latch(d->trace[0].pip, BUF_LATCH_EXCLUSIVE);
        if (p == nullptr) {
            return none();
        }
        // The second pass skips the fill test. A row that finds no room even there is refused
        // instead of splitting again.
        if (!leaf_full(d, p) || nTry > 0) {
            ELOGClearLastError();
            if (PLBlockBulkInsertItem(d->aXid, &d->snap, p, d->trace[0].wItemId, wRow, sRow, d->commitScn,
                                      d->bLogging)) {
                // The row has no redo of its own until the page is logged
                // whole: the page is dirty as this transaction's from now
                // on, so the pool neither drops it nor writes it before the
                // transaction's redo so far (the load's undo record) is
                // durable.
                (void)BUFMarkDirty(p, d->aXid, (Count_t)-1);
                d->trace[0].wItemId++;
                d->bUsed = TRUE;
                PageIdPart_t pip = page_id(p);
                // Marks the page id handed back for a stored row; a failed call returns none()
                // instead.
                pip.wReserved = 0xFFFF;
                unlatch(p);
                return pip;
            }
            if (ELOGGetLastError() != ACC_ERR_NO_ROOM || nTry > 0) {
                unlatch(p);
                return none();
            }
        }
        unlatch(p);
        if (!bulk_split(d, 0)) {
            return none();
        }
    }
    return none();
}

Bool_t BTEndBulkLoad(Handle_t hLoad)
{
    BulkDesc *d = (BulkDesc *)hLoad;
    Bool_t ok = TRUE;
    // Leaves filled earlier were logged by bulk_split when the load left them, so the last one is
    // all that remains.
    if (d->bUsed) {
        PageP_t p = latch(d->trace[0].pip, BUF_LATCH_EXCLUSIVE);
        ok = p != nullptr && PLBlockBulkWriteLog(d->aXid, p, d->bLogging);
        unlatch(p);
    }
    bt_destroy_scan(d->s);
    delete d;
    return ok;
}
