// B-tree structure modification: page splits, root splits, the parent
// revision and the completion of splits an earlier transaction left half
// done (see README.md, "Structure modification").
#include "src/access/index/bt_internal.h"
#include "src/storage/segment/seg.h"

using namespace bt;

namespace {

// Held structure-modification lock on a page id, released on every path.
struct SmoLock {
    AcXid_t aXid;
    Uint64_t id = 0;
    bool held = false;
    bool take(AcXid_t a, PageIdPart_t pip)
    {
        aXid = a;
        id = pip.QuadPart & BT_PAGE_NONE;
        held = hooks().fnLockSegment(a, id, BT_LOCK_SMO) != FALSE;
        return held;
    }
    bool try_take(AcXid_t a, PageIdPart_t pip)
    {
        aXid = a;
        id = pip.QuadPart & BT_PAGE_NONE;
        held = hooks().fnTryLockSegment(a, id, BT_LOCK_SMO) != FALSE;
        return held;
    }
    void drop()
    {
        if (held) {
            hooks().fnUnlockSegment(aXid, id);
        }
        held = false;
    }
    ~SmoLock() { drop(); }
};

Bool_t set_prev(AcXid_t aXid, PageP_t p, PageIdPart_t pipPrev)
{
    return is_leaf(p) ? PLBlockSetPrevSibling(aXid, p, pipPrev, TRUE)
                      : IBlockSetPrevSibling(aXid, p, pipPrev, TRUE);
}

// Left-pointer repair: the page pipRight should point back at pipMid.
Bool_t judge_incomplete_modify_right(AcXid_t aXid, PageIdPart_t pipRight, PageIdPart_t pipMid)
{
    if (pip_none(pipRight)) {
        return TRUE;
    }
    PageP_t p = latch(pipRight, BUF_LATCH_EXCLUSIVE);
    if (p == nullptr) {
        return FALSE;
    }
    if ((!is_leaf(p) && !is_nonleaf(p)) || prev_of(p).QuadPart == pipMid.QuadPart) {
        unlatch(p);
        return TRUE;
    }
    ELOGSetLastError_(BT_LOG_REPAIR_LEFT, (Uint32_t)pipRight.wFileId, pipRight.dwPageId);
    Bool_t b = set_prev(aXid, p, pipMid);
    unlatch(p);
    return b;
}

// The parent entry at wPos, which leads to the left child, is made to lead
// to the child's right sibling, with (the child's high key, the child)
// inserted before it.
Bool_t modify_subtree_by_left_child(AcXid_t aXid, Count16_t wPos, PageP_t pParent, PageP_t pLeft)
{
    // A failure without a code of its own must not read as a full parent.
    ELOGClearLastError();
    Size16_t w = 0;
    Caddr_t sHigh = page_key(pLeft, BT_POS_HIGH, &w);
    if (sHigh == nullptr) {
        refuse("分裂后的页面没有上界键", owner_of(pLeft));
        return FALSE;
    }
    Uint8_t aKey[PAGE_SIZE_DATA];
    memcpy(aKey, sHigh, w);
    return IBlockReviseItem(aXid, pParent, wPos, w, aKey, page_id(pLeft), next_of(pLeft), TRUE);
}

// Splits the latched page: the upper items go to a new right sibling.
Bool_t split_left_and_modify_right(AcXid_t aXid, BTreeScanDescP_t s, PageP_t pLeft, Count16_t wInsertPos,
                                   Size16_t keySize, Caddr_t sKeyItem)
{
    const PageIdPart_t right = next_of(pLeft);
    RowId_t rid = {};
    PageP_t pNew = bt_get_new_page(aXid, s->psdDesc, pLeft, &rid, pLeft->byPageType, TRUE, wInsertPos,
                                   s->wKeyNum, s->pTempSubrow, s->pKeySubrow, keySize, sKeyItem);
    if (pNew == nullptr) {
        return FALSE;
    }
    const PageIdPart_t pipNew = page_id(pNew);
    unlatch(pNew);
    if (!pip_none(right)) {
        PageP_t pr = latch(right, BUF_LATCH_EXCLUSIVE);
        if (pr == nullptr) {
            return FALSE;
        }
        Bool_t b = set_prev(aXid, pr, pipNew);
        unlatch(pr);
        return b;
    }
    return TRUE;
}

// The page of a new root with (key0, child0) and (the all-null key, child1).
Bool_t make_root(AcXid_t aXid, BTreeScanDescP_t s, Count16_t wLevel, const Uint8_t *sKey0, Size16_t wKey0,
                 PageIdPart_t child0, PageIdPart_t child1)
{
    Uint8_t aKey0[PAGE_SIZE_DATA];
    memcpy(aKey0, sKey0, wKey0);
    PageP_t pRoot = bt_get_new_page(aXid, s->psdDesc, nullptr, nullptr, PAGE_TYPE_IBLOCK, TRUE,
                                    PLBLOCK_NO_POS, s->wKeyNum, s->pTempSubrow, s->pKeySubrow, 0, nullptr);
    if (pRoot == nullptr) {
        return FALSE;
    }
    Size16_t wNull = 0;
    Caddr_t sNull = all_null_key(s, &wNull);
    Bool_t b = sNull != nullptr && IBlockInsertItem(aXid, pRoot, 0, wKey0, aKey0, child0, TRUE) &&
               IBlockInsertItem(aXid, pRoot, 1, wNull, sNull, child1, TRUE);
    if (b) {
        RowIdPart_t r;
        r.QuadPart = page_id(pRoot).QuadPart;
        r.wItemId = (Uint16_t)(wLevel + 1);
        b = SEGSetPrivPageId(aXid, s->relBtreeId, r);
    }
    unlatch(pRoot);
    return b;
}

// Root split; the root (or the right half of an unfinished root split) is
// latched exclusively in the scan.
Bool_t split_root(AcXid_t aXid, BTreeScanDescP_t s, Count16_t wLevel, Bool_t *pbVerified,
                  Count16_t wInsertPos, Size16_t keySize, Caddr_t sKeyItem)
{
    *pbVerified = FALSE;
    PageP_t pRoot = s->ppPage;
    const PageIdPart_t rootId = page_id(pRoot);
    SmoLock lock;
    if (!lock.take(aXid, rootId)) {
        return FALSE;
    }
    Size16_t wHigh = 0, wLow = 0;
    Caddr_t sHigh = page_key(pRoot, BT_POS_HIGH, &wHigh);
    Caddr_t sLow = page_key(pRoot, BT_POS_LOW, &wLow);
    if (sHigh != nullptr || sLow != nullptr) {
        *pbVerified = TRUE;
        if ((bt_root(s->relBtreeId) >> 48) != wLevel) {
            return TRUE;
        }
        ELOGSetLastError_(BT_LOG_COMPLETE_SPLIT, (Uint32_t)rootId.wFileId, rootId.dwPageId, (Uint32_t)0xFFFF,
                          (Uint32_t)0xFFFFFFFF);
        return sHigh != nullptr ? make_root(aXid, s, wLevel, sHigh, wHigh, rootId, next_of(pRoot))
                                : make_root(aXid, s, wLevel, sLow, wLow, prev_of(pRoot), rootId);
    }
    lock.drop();
    RowId_t rid = {};
    PageP_t pNew = bt_get_new_page(aXid, s->psdDesc, pRoot, &rid, pRoot->byPageType, TRUE, wInsertPos,
                                   s->wKeyNum, s->pTempSubrow, s->pKeySubrow, keySize, sKeyItem);
    if (pNew == nullptr) {
        return FALSE;
    }
    Size16_t wNewLow = 0;
    Caddr_t sNewLow = page_key(pNew, BT_POS_LOW, &wNewLow);
    Bool_t b = sNewLow != nullptr && make_root(aXid, s, wLevel, sNewLow, wNewLow, rootId, page_id(pNew));
    unlatch(pNew);
    return b;
}

} // namespace

namespace bt {

PageP_t new_segment_page(AcXid_t aXid, SegInfoP_t psdDesc)
{
    SegSearchHandleP_t h = SEGBeginSearch(aXid, psdDesc->segId, psdDesc, 8191, PAGE_TYPE_PLBLOCK);
    if (h == nullptr) {
        return nullptr;
    }
    PageP_t pNew = SEGSearchNext(h);
    SEGEndSearch(h);
    return pNew;
}

Caddr_t all_null_key(BTreeScanDescP_t s, Size16_t *pwSize)
{
    Caddr_t aNull[BT_MAX_ITEM] = {};
    return ur_subrow_form(s->pKeySubrow, aNull, pwSize);
}

Bool_t bt_smo_split(AcXid_t aSmoXid, HSIScanKeyP_t pKey, BTreeScanDescP_t s, Count16_t wLevel,
                    Bool_t isInsert, Size16_t keySize, Caddr_t sKeyItem)
{
    KV_ASSERT(s->ppPage != nullptr);
    const Count16_t wInsertPos = isInsert ? s->wItemId : PLBLOCK_NO_POS;
    const PageIdPart_t pageId = page_id(s->ppPage);
    const Uint64_t lwSeq = s->ppPage->lwPageSequence;
    const URScanHandle_t mark = shb_mark(s->hSIB);
    struct Rewind {
        BTreeScanDescP_t s;
        URScanHandle_t m;
        ~Rewind() { shb_rewind(s->hSIB, m); }
    } rewind{s, mark};
    auto fail = [&]() {
        drop_position(s);
        return FALSE;
    };
    auto relatch = [&]() {
        drop_position(s);
        s->ppPage = latch(pageId, BUF_LATCH_EXCLUSIVE);
        return s->ppPage != nullptr && (is_leaf(s->ppPage) || is_nonleaf(s->ppPage));
    };
    bool bSplitDone = false;
    for (int nRound = 0; nRound < BT_MAX_RESTARTS; nRound++) {
        shb_rewind(s->hSIB, mark);
        // Step 1: a split at the root's level is a root split.
        if (!bSplitDone && (bt_root(s->relBtreeId) >> 48) == wLevel) {
            Bool_t bVerified = FALSE;
            if (!split_root(aSmoXid, s, wLevel, &bVerified, wInsertPos, keySize, sKeyItem)) {
                return fail();
            }
            if (!bVerified) {
                drop_position(s);
                return TRUE;
            }
            continue;
        }
        // Step 2: the page's high key leads to its parent entry.
        Size16_t wHigh = 0;
        Caddr_t sHigh = page_key(s->ppPage, BT_POS_HIGH, &wHigh);
        const bool bRightmost = sHigh == nullptr;
        KeyValues kv;
        if (!bRightmost) {
            if (!ur_subrow_attach(s->pSmoSubrow, sHigh, wHigh) ||
                !kv.load(s->pSmoSubrow, s->wKeyNum, s->wUniqueKeyNum)) {
                return fail();
            }
        }
        const PageIdPart_t left = prev_of(s->ppPage);
        const PageIdPart_t right = next_of(s->ppPage);
        auto find_parent = [&](Bool_t *pbEq, PageIdPart_t *pChild) -> bool {
            drop_position(s);
            if (!bt_search_path(s, bRightmost ? pKey : &kv.key, bRightmost ? TRUE : FALSE, TRUE,
                                (Count16_t)(wLevel + 1), TRUE, pbEq)) {
                return false;
            }
            Size16_t w;
            PageIdPart_t child;
            if (s->wItemId >= s->wItemCount || page_key(s->ppPage, s->wItemId, &w, &child) == nullptr) {
                return false;
            }
            *pChild = pip_of(child.QuadPart);
            return true;
        };
        // Revises the parent entry at wPos (parent latched exclusively) with
        // the split of the page in pPage (latched exclusively): 1 revised,
        // 0 failed (both released either way); -1 the parent was full and
        // has been split first (the caller starts over).
        auto revise = [&](PageP_t pParent, Count16_t wPos, PageP_t pPage) -> int {
            if (modify_subtree_by_left_child(aSmoXid, wPos, pParent, pPage)) {
                unlatch(pPage);
                unlatch(pParent);
                return 1;
            }
            unlatch(pPage);
            if (ELOGGetLastError() != ACC_ERR_NO_ROOM) {
                unlatch(pParent);
                return 0;
            }
            s->ppPage = pParent;
            s->wItemId = wPos;
            set_count(s);
            return bt_smo_split(aSmoXid, pKey, s, (Count16_t)(wLevel + 1), isInsert, keySize, sKeyItem) ? -1
                                                                                                        : 0;
        };
        // An unfinished split of `unfinished` (this page, or its left
        // sibling): under its structure-modification lock (a transaction
        // that cannot get it waits for its holder, who is completing it, and
        // starts over) the parent entry is found again; when it still leads
        // to that page for the keys of its right half, the right half's right
        // neighbour gets its left link back and the entry is revised, a full
        // parent split first. false: failed; true: start over.
        auto complete = [&](PageIdPart_t unfinished) -> bool {
            const bool bSelf = unfinished.QuadPart == pageId.QuadPart;
            SmoLock lock;
            if (!lock.try_take(aSmoXid, unfinished)) {
                if (lock.take(aSmoXid, unfinished)) {
                    lock.drop();
                }
                return relatch();
            }
            Bool_t eqAgain = FALSE;
            PageIdPart_t childAgain;
            if (!find_parent(&eqAgain, &childAgain)) {
                return false;
            }
            PageP_t pParent = s->ppPage;
            const Count16_t wPos = s->wItemId;
            s->ppPage = nullptr;
            if (childAgain.QuadPart != unfinished.QuadPart || (bSelf && eqAgain)) {
                unlatch(pParent);
                lock.drop();
                return relatch();
            }
            const PageIdPart_t half = bSelf ? right : pageId;
            PageP_t ph = latch(half, BUF_LATCH_EXCLUSIVE);
            if (ph == nullptr) {
                unlatch(pParent);
                return false;
            }
            const PageIdPart_t after = next_of(ph);
            unlatch(ph);
            if (!judge_incomplete_modify_right(aSmoXid, after, half)) {
                unlatch(pParent);
                return false;
            }
            const PageIdPart_t parentId = page_id(pParent);
            ELOGSetLastError_(BT_LOG_COMPLETE_SPLIT, (Uint32_t)unfinished.wFileId, unfinished.dwPageId,
                              (Uint32_t)parentId.wFileId, parentId.dwPageId);
            PageP_t pu = latch(unfinished, BUF_LATCH_EXCLUSIVE);
            if (pu == nullptr) {
                unlatch(pParent);
                return false;
            }
            const int r = revise(pParent, wPos, pu);
            lock.drop();
            return r != 0 && relatch();
        };
        // Step 3.
        Bool_t eq = FALSE;
        PageIdPart_t child;
        if (!find_parent(&eq, &child)) {
            return fail();
        }
        PageP_t pParent = s->ppPage;
        const Count16_t wParentPos = s->wItemId;
        s->ppPage = nullptr;
        if (!bSplitDone) {
            // Step 5: this page's own earlier split, or its left sibling's,
            // is unfinished.
            const bool bOwn = child.QuadPart == pageId.QuadPart && !eq;
            if (bOwn || (child.QuadPart == left.QuadPart && !pip_none(left))) {
                unlatch(pParent);
                if (!complete(bOwn ? pageId : left)) {
                    return fail();
                }
                continue;
            }
            if (child.QuadPart != pageId.QuadPart) {
                unlatch(pParent);
                if (!relatch()) {
                    return fail();
                }
                continue;
            }
            // Step 7: split the page under its structure-modification lock.
            unlatch(pParent);
            SmoLock lock;
            if (!lock.take(aSmoXid, pageId)) {
                return fail();
            }
            s->ppPage = latch(pageId, BUF_LATCH_EXCLUSIVE);
            if (s->ppPage == nullptr) {
                return fail();
            }
            if (s->ppPage->lwPageSequence != lwSeq) {
                // Changed while no latch was held: the caller searches again.
                drop_position(s);
                return TRUE;
            }
            if (!split_left_and_modify_right(aSmoXid, s, s->ppPage, wInsertPos, keySize, sKeyItem)) {
                return fail();
            }
            drop_position(s);
            bSplitDone = true;
            if (!find_parent(&eq, &child)) {
                return fail();
            }
            pParent = s->ppPage;
            s->ppPage = nullptr;
            // Step 8 with the lock held.
            PageP_t pPage = latch(pageId, BUF_LATCH_EXCLUSIVE);
            if (pPage == nullptr) {
                unlatch(pParent);
                return fail();
            }
            const int r = revise(pParent, s->wItemId, pPage);
            if (r == 1) {
                return TRUE;
            }
            if (r == 0 || !relatch()) {
                return fail();
            }
            continue;
        }
        // Step 4 and 8 after a split whose parent revision was cut short by
        // a full parent.
        SmoLock lock;
        if (!lock.take(aSmoXid, pageId)) {
            unlatch(pParent);
            return fail();
        }
        PageP_t pPage = latch(pageId, BUF_LATCH_EXCLUSIVE);
        if (pPage == nullptr) {
            unlatch(pParent);
            return fail();
        }
        if (child.QuadPart != pageId.QuadPart) {
            // Another transaction finished the revision meanwhile.
            unlatch(pPage);
            unlatch(pParent);
            return TRUE;
        }
        const int r = revise(pParent, wParentPos, pPage);
        if (r == 1) {
            return TRUE;
        }
        if (r == 0 || !relatch()) {
            return fail();
        }
    }
    refuse("索引分裂重试次数超过上限", s->relBtreeId);
    return fail();
}

} // namespace bt

PageP_t bt_get_new_page(AcXid_t aXid, SegInfoP_t psdDesc, PageP_t ppPage, RowIdP_t pRowId, Mode8_t bySegType,
                        Bool_t byLogging, Count16_t wInsertPos, Size16_t wUniqueKeyNum,
                        URSubrowScanDescP_t pLeafSubrow, URSubrowScanDescP_t pNonLeafSubrow, Size16_t keySize,
                        Caddr_t sKeyItem)
{
    PageP_t pNew = bt::new_segment_page(aXid, psdDesc);
    if (pNew == nullptr) {
        return nullptr;
    }
    Bool_t b;
    if (bySegType == PAGE_TYPE_PLBLOCK) {
        const Count16_t n = PLBlockGetNewItem(aXid, ppPage, pNew, psdDesc->byItsNum, wInsertPos);
        if (ppPage == nullptr) {
            b = PLBlockSplit(aXid, nullptr, pNew, 0, nullptr, byLogging);
        } else {
            Size16_t wSep = keySize;
            Caddr_t sSep = sKeyItem;
            const Count16_t N = PLBlockGetItemCount(ppPage);
            if (n != N) {
                // The last item that stays on the old page gives the separator.
                sSep = nullptr;
                if (bt_subrow_set_addr_and_reset(ppPage, (Count16_t)(N - 1 - n), pLeafSubrow)) {
                    Caddr_t aVal[BT_MAX_ITEM] = {};
                    bool bOk = true;
                    for (Count16_t i = 0; i < wUniqueKeyNum && i < pNonLeafSubrow->wAttrNum; i++) {
                        if (!ur_subrow_load_attr(pLeafSubrow, i)) {
                            bOk = false;
                            break;
                        }
                        aVal[i] = ur_subrow_attr_is_null_loaded(pLeafSubrow, i)
                                      ? nullptr
                                      : pLeafSubrow->pAttrs[i].sAttrVal;
                    }
                    if (bOk) {
                        sSep = ur_subrow_form(pNonLeafSubrow, aVal, &wSep);
                    }
                }
            }
            if (sSep == nullptr) {
                unlatch(pNew);
                return nullptr;
            }
            Uint8_t aSep[PAGE_SIZE_DATA];
            memcpy(aSep, sSep, wSep);
            PLBlockSetNewKey(ppPage, pNew, wSep, aSep);
            b = PLBlockSplit(aXid, ppPage, pNew, wSep, aSep, byLogging);
        }
    } else {
        b = IBlockSplit(aXid, ppPage, pNew, byLogging);
    }
    if (!b) {
        unlatch(pNew);
        return nullptr;
    }
    pNew->byPageType = bySegType;
    if (pRowId != nullptr) {
        const PageIdPart_t pip = page_id(pNew);
        pRowId->QuadPart = ((Uint64_t)pip.wFileId << 32) | pip.dwPageId;
    }
    return pNew;
}

PageP_t bt_get_latched_page(RowId_t rid)
{
    return latch(pip_of(rid.QuadPart), BUF_LATCH_EXCLUSIVE);
}

RowId_t bt_get_pageid(PageP_t p)
{
    const PageIdPart_t pip = page_id(p);
    RowId_t r;
    r.QuadPart = ((Uint64_t)pip.wFileId << 32) | pip.dwPageId;
    return r;
}
