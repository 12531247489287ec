// B-tree search: key comparison, the search on one page, and the descent
// from the root with latch coupling and moves to the right.
#include "os/threadvar.h"
#include "src/access/index/bt_internal.h"
#include "src/os/os_heap.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/lock/lm.h"
#include "src/storage/segment/seg.h"
#include "src/storage/txn/txn.h"

namespace bt {

namespace {

BTHooks_t g_hooks = {};

Bool_t tm_wait(AcXid_t aWaiter, AcXid_t aHolder, SegIdPart_t segId, RowIdPart_t rowId)
{
    return TMWaitOnTxnLevel(aWaiter, aHolder, segId, rowId);
}

const BTHooks_t kDefaultHooks = {TMLockSegment, TMTryLockSegment, TMUnlockSegment, tm_wait};

// adwResultGT and adwResultLT, by the attribute's direction.
inline Int_t result_gt(bool bAsc)
{
    // For a key of 7 and a row of 5 this gives 1 ascending, so the search goes right, and -1
    // descending, where larger values stand to the left.
    return bAsc ? 1 : -1;
}
inline Int_t result_lt(bool bAsc)
{
    return bAsc ? -1 : 1;
}
inline Int_t sign(Int_t v)
{
    return v > 0 ? 1 : v < 0 ? -1 : 0;
}

// The row's value of attribute i, NULL for a null (a value that cannot be
// loaded counts as null; the load has recorded the corruption).
Caddr_t row_value(URSubrowScanDescP_t pRow, Count16_t i)
{
    if (i >= pRow->wAttrNum || !ur_subrow_load_attr(pRow, i) || ur_subrow_attr_is_null_loaded(pRow, i)) {
        return nullptr;
    }
    return pRow->pAttrs[i].sAttrVal;
}

} // namespace

// fnLockSegment alone decides between the two tables, and the chosen one is used whole. A table
// passed to BTSetHooks must therefore fill in its other entries too, as no single entry falls back
// to the default.
const BTHooks_t &hooks()
{
    return g_hooks.fnLockSegment != nullptr ? g_hooks : kDefaultHooks;
}

void refuse(const char *szWhat, Uint64_t segId)
{
    ELOGSetLastError_(BT_ERR_REFUSED, szWhat, segId);
}

// BT_POS_LOW and BT_POS_HIGH are accepted as wId and select the page's boundary keys. On a leaf
// the child is left unwritten and on other pages the deleted flag is, so callers set them
// beforehand if they read them.
Caddr_t page_key(PageP_t p, Count16_t wId, Size16_t *pwSize, PageIdPartP_t ppipChild, Bool_t *pbDeleted)
{
    if (is_leaf(p)) {
        return PLBlockSelectItem(p, wId, pwSize, pbDeleted);
    }
    PageIdPart_t child;
    child.QuadPart = BT_NO_ROOT;
    Caddr_t s = IBlockSelectItem(p, wId, pwSize, &child);
    if (ppipChild != nullptr) {
        *ppipChild = child;
    }
    return s;
}

// Compares the stored bytes, not the column values. A missing key equals nothing, not even another
// missing key, so a page without a boundary key does not pass as a neighbour.
bool keys_equal(PageP_t a, Count16_t ia, PageP_t b, Count16_t ib)
{
    Size16_t wa = 0, wb = 0;
    Caddr_t sa = page_key(a, ia, &wa), sb = page_key(b, ib, &wb);
    return sa != nullptr && sb != nullptr && wa == wb && memcmp(sa, sb, wa) == 0;
}

PageIdPart_t page_id(PageP_t p)
{
    if (AccGetServices()->pfnPageId != nullptr) {
        return pip_of(acc_page_id(p).QuadPart);
    }
    PageIdPart_t pip;
    // Cleared first so that bits outside the page and file numbers are zero: callers compare page
    // ids by the whole QuadPart.
    pip.QuadPart = 0;
    pip.dwPageId = BUFGetPageId(p);
    pip.wFileId = BUFGetFileId(p);
    return pip;
}

PageP_t latch(PageIdPart_t pip, Mode_t mode)
{
    return BUFLatch(pip.wFileId, pip.dwPageId, mode, nullptr);
}

// Null is accepted, so failure paths can release a page without knowing whether it was latched.
void unlatch(PageP_t p)
{
    if (p == nullptr) {
        return;
    }
    const AccServices_t *ps = AccGetServices();
    if (ps->pfnUnlatch != nullptr) {
        ps->pfnUnlatch(p);
    } else {
        BUFUnlatch(p);
    }
}

// Memory comes back zeroed, which bt_create_scan relies on. A size of 0 still asks for 8 bytes, so
// null means failure and not an empty request.
void *alloc(Size_t dwSize)
{
    void *p = OSAllocHeap(gt_Vars->hPrivateHeap, dwSize == 0 ? 8 : dwSize);
    if (p != nullptr) {
        memset(p, 0, dwSize);
    }
    return p;
}

void release(void *p)
{
    if (p != nullptr) {
        OSFreeHeap(p);
    }
}

URScanHandle_t shb_mark(URScanHandleP_t h)
{
    return *h;
}

// Newer pages stand at the head of the chain. With pages C, B, A and a mark taken at A with 300
// left, C and B are freed and dwRemain returns to 300. Marks must be rewound innermost first: if
// the marked page is already freed, the loop runs to the end of the chain.
void shb_rewind(URScanHandleP_t h, const URScanHandle_t &mark)
{
    while (h->pspHead != nullptr && h->pspHead != mark.pspHead) {
        URScanPageP_t next = h->pspHead->pspNext;
        scan_pagecache_free(h->pspHead);
        h->pspHead = next;
    }
    h->dwRemain = mark.dwRemain;
}

// The array holds pointers to the subrow's values, not copies, so the key is usable only while
// those values stay in place. Its one extra slot keeps the size above zero without key columns.
// Clearing wbyOpMode selects the exact comparison.
bool KeyValues::load(URSubrowScanDescP_t pSub, Count16_t wKeyNum, Count16_t wUniqueKeyNum)
{
    release(a);
    a = (Caddr_t *)alloc(sizeof(Caddr_t) * (wKeyNum + 1));
    if (a == nullptr) {
        return false;
    }
    n = wKeyNum;
    for (Count16_t i = 0; i < wKeyNum; i++) {
        if (!ur_subrow_load_attr(pSub, i)) {
            return false;
        }
        a[i] = ur_subrow_attr_is_null_loaded(pSub, i) ? nullptr : pSub->pAttrs[i].sAttrVal;
    }
    key.wKeyNum = wKeyNum;
    key.wUniqueKeyNum = wUniqueKeyNum;
    key.abyKeyValue = a;
    key.wbyOpMode = nullptr;
    key.afnSimpCmp = nullptr;
    return true;
}

// Positive means that the key sorts after the row in index order, negative before it. With one
// unique column of two, key (5, 9) equals row (5, 3), because the first column settles it. Key
// (null, 9) against (null, 3) goes on to the second column and gives 1 ascending.
Int_t bt_compare(BTreeScanDescP_t s, HSIScanKeyP_t pKey, URSubrowScanDescP_t pRow)
{
    const Count16_t wUnique = pKey->wUniqueKeyNum < pKey->wKeyNum ? pKey->wUniqueKeyNum : pKey->wKeyNum;
    bool bValue = false;
    for (Count16_t i = 0; i < wUnique; i++) {
        const bool bAsc = s->attr[i].byKeyProp == ATTR_KEY_ASC;
        Caddr_t kv = pKey->abyKeyValue[i];
        Caddr_t rv = row_value(pRow, i);
        if (kv != nullptr && rv == nullptr) {
            return result_lt(bAsc);
        }
        if (kv == nullptr && rv != nullptr) {
            return result_gt(bAsc);
        }
        if (kv == nullptr) {
            continue;
        }
        bValue = true;
        Int_t r = s->attr[i].fnKeyCmp(kv, rv);
        if (r > 0) {
            return result_gt(bAsc);
        }
        if (r < 0) {
            return result_lt(bAsc);
        }
    }
    // Two rows with the same non-null unique prefix are equal whatever
    // follows.
    if (bValue) {
        return 0;
    }
    for (Count16_t i = wUnique; i < pKey->wKeyNum; i++) {
        const bool bAsc = s->attr[i].byKeyProp == ATTR_KEY_ASC;
        Caddr_t kv = pKey->abyKeyValue[i];
        Caddr_t rv = row_value(pRow, i);
        // Past the prefix a null sorts after every value in either direction.
        if (kv != nullptr && rv == nullptr) {
            return -1;
        }
        if (kv == nullptr && rv != nullptr) {
            return 1;
        }
        if (kv == nullptr) {
            continue;
        }
        Int_t r = s->attr[i].fnKeyCmp(kv, rv);
        if (r > 0) {
            return result_gt(bAsc);
        }
        if (r < 0) {
            return result_lt(bAsc);
        }
    }
    return 0;
}

// The null rule is the stored order of bt_compare: inside the unique prefix
// a null sorts high in value order (after values ascending, before them
// descending); past it a null sorts after every value in index order, so a
// descending attribute counts it low in value order.
Int_t bt_compare_with_op(BTreeScanDescP_t s, HSIScanKeyP_t pKey, URSubrowScanDescP_t pRow)
{
    // Zero means that the row meets every condition, otherwise the sign points to where matching
    // rows lie. Modes 1 to 5 ask for a row equal to, above, below, at least and at most the key.
    // In mode 2 with key 10 ascending, row 10 gives 1, so the search goes right, and row 11 gives
    // 0.
    for (Count16_t i = 0; i < pKey->wKeyNum; i++) {
        const Mode8_t mode = pKey->wbyOpMode[i];
        if (mode == 0 || mode > 5) {
            continue;
        }
        const bool bAsc = s->attr[i].byKeyProp == ATTR_KEY_ASC;
        const bool bNullHigh = i < pKey->wUniqueKeyNum || bAsc;
        Caddr_t kv = pKey->abyKeyValue[i];
        Caddr_t rv = row_value(pRow, i);
        Int_t c;
        if (kv != nullptr && rv != nullptr) {
            // The row comes first here, the reverse of the fnKeyCmp calls in bt_compare, so c is
            // positive when the row is the larger.
            c = sign(pKey->afnSimpCmp[i](rv, kv));
        } else if (kv != nullptr) {
            c = bNullHigh ? 1 : -1;
        } else if (rv != nullptr) {
            c = bNullHigh ? -1 : 1;
        } else {
            c = 0;
        }
        switch (mode) {
        case 1:
            if (c != 0) {
                return c > 0 ? result_lt(bAsc) : result_gt(bAsc);
            }
            break;
        case 2:
            if (c <= 0) {
                return result_gt(bAsc);
            }
            break;
        case 3:
            if (c >= 0) {
                return result_lt(bAsc);
            }
            break;
        case 4:
            if (c < 0) {
                return result_gt(bAsc);
            }
            break;
        default:
            if (c > 0) {
                return result_lt(bAsc);
            }
            break;
        }
    }
    return 0;
}

Bool_t bt_subrow_set_addr_and_reset(PageP_t p, Count16_t wItemId, URSubrowScanDescP_t pSub)
{
    Size16_t w = 0;
    Caddr_t sItem = page_key(p, wItemId, &w);
    if (sItem == nullptr) {
        return FALSE;
    }
    return ur_subrow_attach(pSub, sItem, w);
}

namespace {

// One probe: the key against the page's item (or low or high key), the
// buffer rewound to the search's mark first.
Int_t probe(BTreeScanDescP_t s, HSIScanKeyP_t pKey, Count16_t wId, const URScanHandle_t &mark)
{
    shb_rewind(s->hSIB, mark);
    // Boundary keys and the items of upper pages are read with the key shape, leaf rows with the
    // full one. Both subrows are scratch, so pSubrow keeps the scan's current row during a search.
    const bool bKeyImage = !is_leaf(s->ppPage) || wId == BT_POS_LOW || wId == BT_POS_HIGH;
    URSubrowScanDescP_t pSub = bKeyImage ? s->pTempKeySubrow : s->pTempSubrow;
    if (!bt_subrow_set_addr_and_reset(s->ppPage, wId, pSub)) {
        // An item that cannot be read sorts as the key: the search stops on it.
        return 0;
    }
    return pKey->wbyOpMode != nullptr ? bt_compare_with_op(s, pKey, pSub) : bt_compare(s, pKey, pSub);
}

bool has_key(PageP_t p, Count16_t wId)
{
    Size16_t w;
    return page_key(p, wId, &w) != nullptr;
}

} // namespace

// Must follow every change of ppPage before a search, since bt_binary_search_on_page takes the
// item count from the scan.
void set_count(BTreeScanDescP_t s)
{
    s->wItemCount = page_count(s->ppPage);
}

void drop_position(BTreeScanDescP_t s)
{
    if (s->ppPage != nullptr) {
        unlatch(s->ppPage);
    }
    s->ppPage = nullptr;
    s->wItemId = BT_POS_LOW;
}

// Needs a latched ppPage and a current wItemCount. The answer is an item number, the count when
// the place is past the last row of a leaf, or BT_POS_LOW or BT_POS_HIGH when it lies on a page to
// the left or right. pbEqual is set only by the exact search, not with op modes or a null key.
Count16_t bt_binary_search_on_page(BTreeScanDescP_t s, HSIScanKeyP_t pKey, Bool_t bForward, Bool_t *pbEqual)
{
    PageP_t p = s->ppPage;
    const bool bLeaf = is_leaf(p);
    const Count16_t n = s->wItemCount;
    const Count16_t last = (Count16_t)(n - 1);
    *pbEqual = FALSE;
    const bool bLow = has_key(p, BT_POS_LOW), bHigh = has_key(p, BT_POS_HIGH);
    if (pKey == nullptr) {
        if (bForward) {
            return bLow ? BT_POS_LOW : 0;
        }
        return bHigh ? BT_POS_HIGH : bLeaf ? n : last;
    }
    const URScanHandle_t mark = shb_mark(s->hSIB);
    struct Rewind {
        BTreeScanDescP_t s;
        const URScanHandle_t &m;
        ~Rewind() { shb_rewind(s->hSIB, m); }
    } rewind{s, mark};
    if (pKey->wbyOpMode != nullptr) {
        if (bLow) {
            Int_t c = probe(s, pKey, BT_POS_LOW, mark);
            if (c < 0 || (c == 0 && bForward)) {
                return BT_POS_LOW;
            }
        }
        if (bHigh) {
            Int_t c = probe(s, pKey, BT_POS_HIGH, mark);
            if (c > 0 || (c == 0 && !bForward)) {
                return BT_POS_HIGH;
            }
        }
        if (n == 0) {
            return 0;
        }
        Count16_t lo = 0, hi = last;
        // Forward this finds the first matching item, backward the first one after the matches. On
        // a leaf with 10, 20, 30, 40, at least 20 gives item 1 forward, and at most 30 gives item
        // 3 backward, an exclusive end.
        while (lo < hi) {
            Count16_t mid = (Count16_t)(lo + (hi - lo) / 2);
            Int_t c = probe(s, pKey, mid, mark);
            if (c < 0 || (c == 0 && bForward)) {
                hi = mid;
            } else {
                lo = (Count16_t)(mid + 1);
            }
        }
        const Count16_t pos = hi;
        if (bForward) {
            if (pos != last || !bLeaf) {
                return pos;
            }
            return probe(s, pKey, last, mark) <= 0 ? last : n;
        }
        if (pos != last || !bLeaf) {
            return pos;
        }
        return probe(s, pKey, pos, mark) < 0 ? pos : (Count16_t)(pos + 1);
    }
    auto low_or_zero = [&]() -> Count16_t {
        // A page covers keys above its low key up to and including its high key. With limits 10
        // and 20, key 10 belongs to the left page, 20 stays and 21 goes right.
        if (bLow && probe(s, pKey, BT_POS_LOW, mark) <= 0) {
            return BT_POS_LOW;
        }
        return 0;
    };
    if (n == 0) {
        if (bLow && probe(s, pKey, BT_POS_LOW, mark) <= 0) {
            return BT_POS_LOW;
        }
        if (bHigh && probe(s, pKey, BT_POS_HIGH, mark) > 0) {
            return BT_POS_HIGH;
        }
        return 0;
    }
    Count16_t lo = 0, hi = last;
    while (lo < hi) {
        Count16_t mid = (Count16_t)(lo + (hi - lo) / 2);
        Int_t c = probe(s, pKey, mid, mark);
        // The first equal item met ends the search, which need not be the first of several equal
        // ones.
        if (c == 0) {
            *pbEqual = TRUE;
            return mid;
        }
        if (c < 0) {
            hi = mid;
        } else {
            lo = (Count16_t)(mid + 1);
        }
    }
    // The loop can end on the last item without having compared it, so only that case needs
    // another probe.
    const Count16_t pos = hi;
    if (pos != last) {
        return pos != 0 ? pos : low_or_zero();
    }
    // Without a high key this is the rightmost page of its level, so its last child takes every
    // key beyond the items before it.
    if (!bLeaf && !bHigh) {
        return last;
    }
    Int_t c = probe(s, pKey, last, mark);
    if (c == 0) {
        *pbEqual = TRUE;
        return last;
    }
    if (c < 0) {
        return pos != 0 ? pos : low_or_zero();
    }
    if (!bLeaf) {
        return BT_POS_HIGH;
    }
    // A leaf may have a gap between its last row and its high key. With a last row of 17 and a
    // high key of 20, key 18 gives n and key 21 gives BT_POS_HIGH.
    return bHigh && probe(s, pKey, BT_POS_HIGH, mark) > 0 ? BT_POS_HIGH : n;
}

// Updates and upper pages get the page as it stands. Only a leaf that is merely read goes through
// BlockCRLatch with the scan's snapshot.
PageP_t bt_latch_in_binary_search(BTreeScanDescP_t s, PageIdPart_t pip, Bool_t bLeaf, Bool_t bIsForUpdate)
{
    if (bIsForUpdate) {
        return latch(pip, BUF_LATCH_EXCLUSIVE);
    }
    if (!bLeaf) {
        return latch(pip, BUF_LATCH_SHARED);
    }
    BufCRDesc_t cr = {};
    cr.pssDesc = s->pssDesc;
    cr.pcMatch = PLBlockIsBlkConsistent;
    cr.pcRollback = PLBlockRollback;
    cr.hCallback = nullptr;
    cr.aXidScan = s->aXid;
    return BlockCRLatch(pip.wFileId, pip.dwPageId, &cr);
}

Uint64_t bt_root(RelId_t rel)
{
    RowIdPart_t r = SEGGetPrivPage(rel);
    return r.QuadPart;
}

// On TRUE the page at wLevel is latched in ppPage, and wItemId may still be BT_POS_LOW or the
// count, which callers must handle. On FALSE no page is held and pbEqual is not written.
Bool_t bt_search_path(BTreeScanDescP_t s, HSIScanKeyP_t pKey, Bool_t bRightest, Bool_t bIsForUpdate,
                      Count16_t wLevel, Bool_t bForward, Bool_t *pbEqual)
{
    KV_ASSERT(s->ppPage == nullptr);
    Bool_t bEqual = FALSE;
    const URScanHandle_t mark = shb_mark(s->hSIB);
    auto search = [&]() -> Count16_t {
        if (bRightest) {
            bEqual = TRUE;
            Bool_t bIgnored;
            return bt_binary_search_on_page(s, nullptr, !bForward, &bIgnored);
        }
        return bt_binary_search_on_page(s, pKey, bForward, &bEqual);
    };
    for (int nRestart = 0; nRestart <= BT_MAX_RESTARTS; nRestart++) {
        shb_rewind(s->hSIB, mark);
        const Uint64_t root = bt_root(s->relBtreeId);
        if (root == BT_NO_ROOT) {
            s->wItemId = BT_POS_LOW;
            return FALSE;
        }
        // The root's level sits in the top 16 bits: a value of 2 there means two steps down to a
        // leaf. It is read again on each restart, as the root may have changed.
        Count16_t wPageLevel = (Count16_t)(root >> 48);
        if (wPageLevel < wLevel || wPageLevel >= BT_MAX_LEVELS) {
            refuse("索引树没有所需的层", s->relBtreeId);
            s->wItemId = BT_POS_LOW;
            return FALSE;
        }
        s->ppPage =
            bt_latch_in_binary_search(s, pip_of(root), wPageLevel == 0, bIsForUpdate && wPageLevel == wLevel);
        if (s->ppPage == nullptr) {
            s->wItemId = BT_POS_LOW;
            return FALSE;
        }
        bool bRestart = false;
        for (;;) {
            // A page of the wrong kind for its level was reused under a
            // concurrent change: start over.
            if (wPageLevel == 0 ? !is_leaf(s->ppPage) : !is_nonleaf(s->ppPage)) {
                bRestart = true;
                break;
            }
            set_count(s);
            Count16_t pos = search();
            if (pos == BT_POS_HIGH) {
                ELOGSetLastErrorNoMsg(BT_LOG_MOVE_RIGHT);
                PageIdPart_t next = next_of(s->ppPage);
                // The latch is dropped before the right page is taken, so that page may change in
                // between and its kind is checked again. One move right is tried on each level,
                // and a second need for it restarts the descent.
                unlatch(s->ppPage);
                s->ppPage = nullptr;
                if (pip_none(next)) {
                    bRestart = true;
                    break;
                }
                s->ppPage =
                    bt_latch_in_binary_search(s, next, wPageLevel == 0, bIsForUpdate && wPageLevel == wLevel);
                if (s->ppPage == nullptr) {
                    s->wItemId = BT_POS_LOW;
                    return FALSE;
                }
                if (wPageLevel == 0 ? !is_leaf(s->ppPage) : !is_nonleaf(s->ppPage)) {
                    bRestart = true;
                    break;
                }
                set_count(s);
                pos = search();
                if (pos == BT_POS_HIGH) {
                    ELOGSetLastErrorNoMsg(BT_DBG_RESTART);
                    bRestart = true;
                    break;
                }
            }
            s->wItemId = pos;
            if (wPageLevel == wLevel) {
                if (pbEqual != nullptr) {
                    *pbEqual = bEqual;
                }
                return TRUE;
            }
            // A non-leaf search below the page's low key only follows a
            // concurrent change of the tree: start over from the root.
            if (pos == BT_POS_LOW || pos >= s->wItemCount) {
                bRestart = true;
                break;
            }
            Size16_t w;
            PageIdPart_t child;
            child.QuadPart = 0;
            if (page_key(s->ppPage, pos, &w, &child) == nullptr) {
                drop_position(s);
                return FALSE;
            }
            const Count16_t wChildLevel = (Count16_t)(wPageLevel - 1);
            // The child is latched while the parent is still held, so the parent entry that led to
            // it cannot change before the child is reached.
            PageP_t pc = bt_latch_in_binary_search(s, pip_of(child.QuadPart), wChildLevel == 0,
                                                   bIsForUpdate && wChildLevel == wLevel);
            unlatch(s->ppPage);
            s->ppPage = pc;
            if (pc == nullptr) {
                s->wItemId = BT_POS_LOW;
                return FALSE;
            }
            wPageLevel = wChildLevel;
            s->wItemId = BT_POS_LOW;
        }
        if (bRestart) {
            drop_position(s);
        }
    }
    refuse("索引查找重试次数超过上限", s->relBtreeId);
    return FALSE;
}

} // namespace bt

void BTSetHooks(const BTHooks_t *pHooks)
{
    // The table is copied, so the caller need not keep it. Null stores an empty one, which makes
    // hooks() return the defaults.
    bt::g_hooks = pHooks != nullptr ? *pHooks : BTHooks_t{};
}
