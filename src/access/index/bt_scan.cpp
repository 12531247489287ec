// B-tree scans: the scan handle, range and full scans, fetch by key,
// attribute reads, deactivation and reactivation, and the uniqueness check
// of the current row.
#include "src/access/index/bt_internal.h"

using namespace bt;

namespace {

BTreeScanDescP_t scan_of(Handle_t h)
{
    return (BTreeScanDescP_t)h;
}

// The descriptor alone proves nothing, as bt_create_scan allocates one for every scan, so the test
// is whether its scn key is above zero. pass_over hides deleted rows from a range scan only when
// this holds.
bool has_snapshot(BTreeScanDescP_t s)
{
    return s->pssDesc != nullptr && scn_key(s->pssDesc->snapScn) > 0;
}

// The end of a range is reported as a failure with its own error code. BTDeActiveScan and
// BTReActiveScan read that code back to tell the end from a real error.
Bool_t no_more()
{
    ELOGSetLastErrorNoMsg(BT_ERR_NO_MORE);
    return FALSE;
}

// The page-entry routine of a range scan: the bound in the move's direction;
// a leaf requested ahead is now reached (and counts as requested behind);
// past the first switches, while the range goes on beyond this leaf, the
// next batch of leaves is requested.
void per_page(BTreeScanDescP_t s, bool bForward)
{
    Bool_t eq;
    // The counters belong to directions, so a turn of the scan swaps their roles: a leaf walked
    // over forward becomes one already requested for the way back, capped at wPrefetchedNum.
    Count16_t &ahead = bForward ? s->wPrefetchForward : s->wPrefetchBackward;
    Count16_t &behind = bForward ? s->wPrefetchBackward : s->wPrefetchForward;
    if (bForward) {
        s->wForwardBound = bt_binary_search_on_page(s, s->lastKey, FALSE, &eq);
    } else {
        s->wBackwardBound = bt_binary_search_on_page(s, s->firstKey, TRUE, &eq);
    }
    if (ahead > 0) {
        ahead--;
        if (behind < s->wPrefetchedNum) {
            behind++;
        }
    }
    const bool bGoesOn = bForward ? s->wForwardBound == BT_POS_HIGH : s->wBackwardBound == BT_POS_LOW;
    // With full batches and the starting values of 2 and 64, the second switch asks for 64 leaves
    // and leaves ahead at 64. The third lowers it to 63 and asks again, giving 127, and the next
    // request waits for 64 more switches.
    if (s->dwPageSwithes >= g_dwSwithesBeforePreFetch && ahead < s->wPrefetchedNum && bGoesOn) {
        bt_range_scan_prefetch_leaves_vectify(s, bForward);
    }
}

// Switches a range scan to the next (or previous) leaf.
Bool_t switch_page(BTreeScanDescP_t s, bool bForward)
{
    // On success the page, count, item and both bounds describe the new leaf. On failure the old
    // leaf is still latched and the position is unchanged, so the caller can turn round from
    // there.
    PageP_t cur = s->ppPage;
    PageIdPart_t sib = bForward ? next_of(cur) : prev_of(cur);
    if (pip_none(sib)) {
        return no_more();
    }
    PageP_t p = bt_latch_in_binary_search(s, sib, TRUE, FALSE);
    if (p == nullptr) {
        return FALSE;
    }
    // The next leaf is latched before this one is let go. Reading starts at its item 0, and the
    // backward bound is open because the range can be followed back to the leaf just left.
    if (bForward) {
        unlatch(cur);
        s->ppPage = p;
        set_count(s);
        s->wItemId = 0;
        s->wBackwardBound = BT_POS_LOW;
    } else {
        // Neighbours share a boundary key, so the left leaf fits when its high key equals this
        // leaf's low key. If leaf A with high key 10 splits into A up to 5 and B up to 10, A no
        // longer fits, but its next link leads to B, whose own next link leads back to the current
        // leaf.
        bool bOk = is_leaf(p) && keys_equal(p, BT_POS_HIGH, cur, BT_POS_LOW);
        if (!bOk) {
            ELOGSetLastError_(BT_LOG_PREV_HIGH_KEY, (Uint32_t)sib.wFileId, sib.dwPageId);
            PageIdPart_t nxt = next_of(p);
            unlatch(p);
            p = pip_none(nxt) ? nullptr : bt_latch_in_binary_search(s, nxt, TRUE, FALSE);
            const PageIdPart_t curId = page_id(cur);
            if (p != nullptr && is_leaf(p) && next_of(p).QuadPart == curId.QuadPart) {
                bOk = true;
            } else {
                ELOGSetLastError_(BT_LOG_PREV_NEXT, (Uint32_t)nxt.wFileId, nxt.dwPageId);
                unlatch(p);
                // Find the leaf before the current one by the current low key.
                if (!bt_subrow_set_addr_and_reset(cur, BT_POS_LOW, s->pSmoSubrow)) {
                    return FALSE;
                }
                KeyValues kv;
                if (!kv.load(s->pSmoSubrow, s->wKeyNum, s->wUniqueKeyNum)) {
                    return FALSE;
                }
                // cur stays latched through the descent, because kv was read from its low key and
                // a failed descent puts the scan back on it. bt_search_path requires ppPage to be
                // null and overwrites the item and count, hence the copies.
                const Count16_t wOldItem = s->wItemId, wOldCount = s->wItemCount;
                s->ppPage = nullptr;
                Bool_t eq;
                if (!bt_search_path(s, &kv.key, FALSE, FALSE, 0, FALSE, &eq)) {
                    s->ppPage = cur;
                    s->wItemId = wOldItem;
                    s->wItemCount = wOldCount;
                    return FALSE;
                }
                unlatch(cur);
                // Whatever item the search found, reading starts past the last one, since a
                // backward position lies one beyond the row it will return.
                s->wItemId = s->wItemCount;
                s->wForwardBound = BT_POS_HIGH;
            }
        }
        if (bOk) {
            unlatch(cur);
            s->ppPage = p;
            set_count(s);
            s->wItemId = s->wItemCount;
            s->wForwardBound = BT_POS_HIGH;
        }
    }
    s->dwPageSwithes++;
    per_page(s, bForward);
    return TRUE;
}

// Whether the item at pos is passed over: deleted items by a scan with a
// snapshot and always by a full scan; items that cannot be selected always.
bool pass_over(BTreeScanDescP_t s, Count16_t pos, Caddr_t *psItem, Size16_t *pw)
{
    Bool_t bDeleted = FALSE;
    *psItem = PLBlockSelectItem(s->ppPage, pos, pw, &bDeleted);
    if (*psItem == nullptr) {
        return true;
    }
    return bDeleted && (s->bFullScan || has_snapshot(s));
}

Bool_t take_row(BTreeScanDescP_t s, Count16_t pos, bool bChanged, Caddr_t sItem, Size16_t w)
{
    s->wItemId = pos;
    if (bChanged) {
        s->pipCurPage = page_id(s->ppPage);
    }
    return ur_subrow_attach(s->pSubrow, sItem, w);
}

// Going forward, wItemId is the row last returned and wForwardBound the first item past the range.
// With a bound of 5 and the scan on item 4, the next move makes pos 5 and ends. BT_POS_HIGH as the
// bound must lie above every item number, so that the move runs on to the next leaf.
Bool_t range_move_forward(BTreeScanDescP_t s)
{
    // Declared outside the loop, because a leaf change followed by rows that are passed over must
    // still reach take_row, or pipCurPage would go on naming the old leaf.
    bool bChanged = false;
    for (;;) {
        Count16_t pos;
        if (s->wItemId == BT_POS_LOW) {
            drop_position(s);
            Bool_t eq;
            if (!bt_search_path(s, s->firstKey, FALSE, FALSE, 0, TRUE, &eq)) {
                return FALSE;
            }
            // The search can answer BT_POS_LOW when the range starts to the left of this leaf's
            // low key, and reading then begins at the first item. Left as it is, the value would
            // mean that the scan has no position.
            if (s->wItemId == BT_POS_LOW) {
                s->wItemId = 0;
            }
            s->wBackwardBound = s->wItemId;
            per_page(s, true);
            pos = s->wItemId;
            bChanged = true;
        } else {
            pos = (Count16_t)(s->wItemId + 1);
            s->wItemId = pos;
        }
        if (pos >= s->wForwardBound) {
            return no_more();
        }
        // This has to be a loop, since a leaf may hold no items: 0 >= 0 sends the scan on. The
        // bound is tested again after each switch because per_page has just computed it for the
        // new leaf.
        while (pos >= s->wItemCount) {
            if (!switch_page(s, true)) {
                return FALSE;
            }
            bChanged = true;
            pos = s->wItemId;
            if (pos >= s->wForwardBound) {
                return no_more();
            }
        }
        Caddr_t sItem;
        Size16_t w;
        if (pass_over(s, pos, &sItem, &w)) {
            s->wItemId = pos;
            continue;
        }
        return take_row(s, pos, bChanged, sItem, w);
    }
}

// Going backward, the row returned is the one before p, so p is an exclusive end. With a backward
// bound of 3, p 4 returns item 3 and p 3 ends the range. The returned row's number stays in
// wItemId and serves as p on the next call.
Bool_t range_move_backward(BTreeScanDescP_t s)
{
    bool bChanged = false;
    for (;;) {
        Count16_t p;
        if (s->wItemId == BT_POS_LOW) {
            drop_position(s);
            Bool_t eq;
            if (!bt_search_path(s, s->lastKey, FALSE, FALSE, 0, FALSE, &eq)) {
                return FALSE;
            }
            if (s->wItemId == BT_POS_LOW) {
                s->wItemId = 0;
            }
            if (s->wItemId > s->wItemCount) {
                s->wItemId = s->wItemCount;
            }
            s->wForwardBound = s->wItemId;
            per_page(s, false);
            bChanged = true;
        }
        p = s->wItemId;
        // BT_POS_LOW as the bound means that the range goes on to the left. Being larger than any
        // item number, it would satisfy the second comparison for every p, so the first one keeps
        // it out.
        if (s->wBackwardBound < BT_POS_LOW && s->wBackwardBound >= p) {
            return no_more();
        }
        while (p == 0) {
            if (!switch_page(s, false)) {
                return FALSE;
            }
            bChanged = true;
            p = s->wItemId;
            if (s->wBackwardBound < BT_POS_LOW && s->wBackwardBound >= p) {
                return no_more();
            }
        }
        const Count16_t pos = (Count16_t)(p - 1);
        Caddr_t sItem;
        Size16_t w;
        if (pass_over(s, pos, &sItem, &w)) {
            s->wItemId = pos;
            continue;
        }
        return take_row(s, pos, bChanged, sItem, w);
    }
}

// Accepts the result of bt_create_scan unchecked, null included, and takes it over: when the
// segment lock is refused the scan is destroyed, so the caller gets either a locked scan or null.
Handle_t begin_scan(BTreeScanDescP_t s)
{
    if (s == nullptr) {
        return nullptr;
    }
    if (!hooks().fnLockSegment(s->aXid, s->relBtreeId, BT_LOCK_SCAN)) {
        bt_destroy_scan(s);
        return nullptr;
    }
    return (Handle_t)s;
}

} // namespace

namespace bt {

// alloc returns zeroed memory, and the early exits depend on it: bt_destroy_scan can be given a
// scan whose later parts are still null. The move functions and bound keys also stay null until a
// BTBegin function sets them.
BTreeScanDescP_t bt_create_scan(AcXid_t aXid, SnapshotDescP_t pssDesc, RelId_t rel, SegInfoP_t psdDesc,
                                Count16_t wAttrNum, Count16_t wKeyNum, Count16_t wUniqueKeyNum,
                                Mode8_t byStoreType, const AttrDesc_t *attrDesc)
{
    if (wAttrNum == 0 || wKeyNum > wAttrNum || wAttrNum > BT_MAX_ITEM) {
        refuse("索引扫描的属性个数不合法", rel);
        return nullptr;
    }
    BTreeScanDescP_t s = (BTreeScanDescP_t)alloc(sizeof(BTreeScanDesc_t));
    if (s == nullptr) {
        return nullptr;
    }
    s->relBtreeId = rel;
    s->aXid = aXid;
    s->wAttrNum = wAttrNum;
    s->wKeyNum = wKeyNum;
    s->wUniqueKeyNum = wUniqueKeyNum;
    s->byStoreType = byStoreType;
    s->psdDesc = psdDesc;
    s->attr = (AttrDescP_t)alloc(sizeof(AttrDesc_t) * wAttrNum);
    s->pssDesc = (SnapshotDescP_t)alloc(sizeof(SnapshotDesc_t));
    s->hSIB = ur_shb_create();
    if (s->attr == nullptr || s->pssDesc == nullptr || s->hSIB == nullptr) {
        bt_destroy_scan(s);
        return nullptr;
    }
    memcpy(s->attr, attrDesc, sizeof(AttrDesc_t) * wAttrNum);
    if (pssDesc != nullptr) {
        *s->pssDesc = *pssDesc;
    }
    // Key subrows describe the first wKeyNum attributes, so the key columns must lead attrDesc.
    // Without key columns a shape of one attribute is used.
    const Count16_t wKeyShape = wKeyNum == 0 ? 1 : wKeyNum;
    s->pSubrow = ur_subrow_init(s->hSIB, s->attr, wAttrNum, BT_MAX_ITEM);
    s->pTempSubrow = ur_subrow_init(s->hSIB, s->attr, wAttrNum, BT_MAX_ITEM);
    s->pKeySubrow = ur_subrow_init(s->hSIB, s->attr, wKeyShape, BT_MAX_ITEM);
    s->pTempKeySubrow = ur_subrow_init(s->hSIB, s->attr, wKeyShape, BT_MAX_ITEM);
    s->pPrefetchSubrow = ur_subrow_init(s->hSIB, s->attr, wKeyShape, BT_MAX_ITEM);
    s->pSmoSubrow = ur_subrow_init(s->hSIB, s->attr, wKeyShape, BT_MAX_ITEM);
    if (s->pSubrow == nullptr || s->pTempSubrow == nullptr || s->pKeySubrow == nullptr ||
        s->pTempKeySubrow == nullptr || s->pPrefetchSubrow == nullptr || s->pSmoSubrow == nullptr) {
        bt_destroy_scan(s);
        return nullptr;
    }
    // Marked after the six subrows are set up, so a rewind to spop gives back what later reads
    // took and leaves the subrows in place.
    s->spop = shb_mark(s->hSIB);
    s->ppPage = nullptr;
    s->wItemId = BT_POS_LOW;
    s->pipCurPage.QuadPart = BT_NO_ROOT;
    s->isAttrsLoad = FALSE;
    s->dwLastScanDir = 0;
    s->wForwardBound = BT_POS_LOW;
    s->wBackwardBound = BT_POS_LOW;
    s->pipPreFetchParent.QuadPart = BT_NO_ROOT;
    s->wFirstPrefetchTag = TRUE;
    return s;
}

// Accepts null and half-built scans. The keys given to BTBeginRangeScan are not freed, because the
// scan only points at them.
void bt_destroy_scan(BTreeScanDescP_t s)
{
    if (s == nullptr) {
        return;
    }
    if (s->ppPage != nullptr) {
        unlatch(s->ppPage);
    }
    if (s->hSIB != nullptr) {
        ur_shb_drop(s->hSIB);
    }
    release(s->attr);
    release(s->pssDesc);
    release(s);
}

RowIdPart_t bt_get_cur_rowid(BTreeScanDescP_t s)
{
    RowIdPart_t r;
    // The page part must be written first, as assigning QuadPart sets the whole value and would
    // wipe the item number.
    r.QuadPart = s->pipCurPage.QuadPart & BT_PAGE_NONE;
    r.wItemId = s->wItemId;
    return r;
}

} // namespace bt

// Both bound keys stay null, which bt_binary_search_on_page takes as open ends, so the range move
// functions serve a full scan unchanged.
Handle_t BTBeginFullScan(AcXid_t aXid, SnapshotDescP_t pssDesc, RelId_t relBTree, SegInfoP_t psdDesc,
                         Count16_t wAttrNum, Count16_t wKeyNum, Count16_t wUniqueKeyNum, Mode8_t byStoreType,
                         AttrDescP_t attrDesc, Bool_t)
{
    BTreeScanDescP_t s = bt_create_scan(aXid, pssDesc, relBTree, psdDesc, wAttrNum, wKeyNum, wUniqueKeyNum,
                                        byStoreType, attrDesc);
    if (s == nullptr) {
        return nullptr;
    }
    s->crBuf.pssDesc = s->pssDesc;
    s->crBuf.pcMatch = PLBlockIsBlkConsistent;
    s->crBuf.pcRollback = PLBlockRollback;
    s->crBuf.aXidScan = aXid;
    // The leaves in key order, through their sibling links.
    s->bFullScan = TRUE;
    s->wPrefetchedNum = (Count16_t)g_dwMaxPreFetchPages;
    s->fnMoveForward = range_move_forward;
    s->fnMoveBackward = range_move_backward;
    return begin_scan(s);
}

// No move function is set, so rows are reached by key alone and BTFetchNext refuses to move the
// scan.
Handle_t BTBeginUniqueScan(AcXid_t aXid, SnapshotDescP_t pssDesc, RelId_t relBTree, SegInfoP_t psdDesc,
                           Count16_t wAttrNum, Count16_t wKeyNum, Count16_t wUniqueKeyNum,
                           Mode8_t byStoreType, AttrDescP_t attrDesc)
{
    return begin_scan(bt_create_scan(aXid, pssDesc, relBTree, psdDesc, wAttrNum, wKeyNum, wUniqueKeyNum,
                                     byStoreType, attrDesc));
}

Handle_t BTBeginRangeScan(AcXid_t aXid, SnapshotDescP_t pssDesc, RelId_t relBTree, SegInfoP_t psdDesc,
                          Count16_t wAttrNum, Count16_t wKeyNum, Count16_t wUniqueKeyNum, Mode8_t byStoreType,
                          AttrDescP_t attrDesc, HSIScanKeyP_t pFirstKey, HSIScanKeyP_t pLastKey)
{
    BTreeScanDescP_t s = bt_create_scan(aXid, pssDesc, relBTree, psdDesc, wAttrNum, wKeyNum, wUniqueKeyNum,
                                        byStoreType, attrDesc);
    if (s == nullptr) {
        return nullptr;
    }
    // Only the pointers are stored, so both keys and their values must stay valid as long as the
    // scan uses them.
    s->firstKey = pFirstKey;
    s->lastKey = pLastKey;
    s->wPrefetchedNum = (Count16_t)g_dwMaxPreFetchPages;
    s->fnMoveForward = range_move_forward;
    s->fnMoveBackward = range_move_backward;
    return begin_scan(s);
}

Bool_t BTFetchNext(Handle_t h, Int_t dwScanDir)
{
    BTreeScanDescP_t s = scan_of(h);
    // Any other direction is no move: the row and position stay as they are.
    if (dwScanDir != 1 && dwScanDir != -1) {
        s->isAttrsLoad = FALSE;
        return TRUE;
    }
    BTScanMoveFn_t fn = dwScanDir == 1 ? s->fnMoveForward : s->fnMoveBackward;
    if (fn == nullptr) {
        refuse("唯一扫描不能移动", s->relBtreeId);
        return FALSE;
    }
    // A position kept without a latch (after BTFetchByKey2) cannot be moved
    // from: the move starts the range again.
    if (s->ppPage == nullptr) {
        s->wItemId = BT_POS_LOW;
    }
    // The space used to read the previous row's attributes is given back here, so values obtained
    // for that row must not be used after this call.
    shb_rewind(s->hSIB, s->spop);
    Bool_t b = fn(s);
    s->dwLastScanDir = dwScanDir;
    if (b) {
        s->isAttrsLoad = FALSE;
    }
    return b;
}

namespace {

// Tries a leaf before the tree. The candidate is the current leaf when the guess names it or no
// guess is given, otherwise the guessed page. A descent follows when there is no candidate, it is
// not a leaf, or the key lies outside its low and high keys. The key carries no op modes, so the
// comparison is exact.
Bool_t fetch_by_key(BTreeScanDescP_t s, Caddr_t *asAttr, PageIdPartP_t pGuess)
{
    HSIScanKey_t key = {};
    key.wKeyNum = s->wKeyNum;
    key.wUniqueKeyNum = s->wUniqueKeyNum;
    key.abyKeyValue = asAttr;
    bool bLatched = false, bDescend = false;
    shb_rewind(s->hSIB, s->spop);
    if (pGuess != nullptr && s->ppPage != nullptr &&
        (pGuess->QuadPart & BT_PAGE_NONE) == (s->pipCurPage.QuadPart & BT_PAGE_NONE)) {
        // the current page
    } else if (pGuess != nullptr && !pip_none(*pGuess)) {
        drop_position(s);
        s->ppPage = bt_latch_in_binary_search(s, pip_of(pGuess->QuadPart), TRUE, FALSE);
        bDescend = s->ppPage == nullptr;
        bLatched = !bDescend;
    } else if (s->ppPage == nullptr) {
        bDescend = true;
    }
    Bool_t eq = FALSE;
    if (!bDescend) {
        if (!is_leaf(s->ppPage)) {
            drop_position(s);
            bDescend = true;
        } else {
            set_count(s);
            Count16_t pos = bt_binary_search_on_page(s, &key, TRUE, &eq);
            if (pos == BT_POS_HIGH || pos == BT_POS_LOW) {
                drop_position(s);
                bDescend = true;
            } else {
                s->wItemId = pos;
                // The key lies within this leaf's limits and no row equals it, so the lookup ends
                // here without a descent.
                if (!eq) {
                    if (bLatched) {
                        s->pipCurPage = page_id(s->ppPage);
                    }
                    return no_more();
                }
            }
        }
    }
    if (bDescend) {
        shb_rewind(s->hSIB, s->spop);
        if (!bt_search_path(s, &key, FALSE, FALSE, 0, TRUE, &eq)) {
            return FALSE;
        }
        s->pipCurPage = page_id(s->ppPage);
        if (!eq) {
            return no_more();
        }
    }
    Size16_t w = 0;
    Bool_t bDeleted = FALSE;
    Caddr_t sItem = PLBlockSelectItem(s->ppPage, s->wItemId, &w, &bDeleted);
    if (sItem == nullptr) {
        return FALSE;
    }
    if (bDeleted) {
        return no_more();
    }
    if (!ur_subrow_attach(s->pSubrow, sItem, w)) {
        return FALSE;
    }
    if (bLatched || bDescend) {
        s->pipCurPage = page_id(s->ppPage);
    }
    // Only a descent hands the caller a new guess, and only once the row has been read.
    if (bDescend && pGuess != nullptr) {
        *pGuess = s->pipCurPage;
    }
    s->isAttrsLoad = FALSE;
    return TRUE;
}

} // namespace

Bool_t BTFetchByKey(Handle_t h, Caddr_t *asAttr, PageIdPartP_t pPipGuess)
{
    return fetch_by_key(scan_of(h), asAttr, pPipGuess);
}

Bool_t BTFetchByKey2(Handle_t h, Caddr_t *asAttr, PageIdPartP_t pPipGuess)
{
    BTreeScanDescP_t s = scan_of(h);
    s->isAttrsLoad = FALSE;
    if (s->ppPage != nullptr && !is_leaf(s->ppPage)) {
        drop_position(s);
    }
    if (!fetch_by_key(s, asAttr, pPipGuess)) {
        if (s->ppPage != nullptr) {
            unlatch(s->ppPage);
            s->ppPage = nullptr;
        }
        return FALSE;
    }
    // All attributes are loaded while the leaf is still latched, because the caller reads the row
    // after the latch is gone.
    const Bool_t bOk = ur_subrow_load_all_attrs(s->pSubrow);
    unlatch(s->ppPage);
    s->ppPage = nullptr;
    if (!bOk) {
        return FALSE;
    }
    s->isAttrsLoad = TRUE;
    return TRUE;
}

Caddr_t BTGetTupleAttr(Handle_t h, Count16_t wAttrNo)
{
    BTreeScanDescP_t s = scan_of(h);
    if (wAttrNo >= s->wAttrNum) {
        refuse("索引属性号超出范围", s->relBtreeId);
        return nullptr;
    }
    URSubrowScanDescP_t r = s->pSubrow;
    if (!ur_subrow_load_attr(r, wAttrNo)) {
        return nullptr;
    }
    // A null value also answers null, but with BT_ERR_NULL_ATTR as the last error, which lets a
    // caller tell it from a failed load.
    if (ur_subrow_attr_is_null_loaded(r, wAttrNo) || r->pAttrs[wAttrNo].sAttrVal == nullptr) {
        ELOGSetLastError_(BT_ERR_NULL_ATTR, (Uint32_t)wAttrNo);
        return nullptr;
    }
    return r->pAttrs[wAttrNo].sAttrVal;
}

PageIdPart_t BTGetCurPageId(Handle_t h)
{
    return scan_of(h)->pipCurPage;
}

void BTSetSnapshotScn(Handle_t h, Scn_t snapScn)
{
    scan_of(h)->pssDesc->snapScn = snapScn;
}

namespace {

bool nothing_to_keep(BTreeScanDescP_t s)
{
    // These scans have no place to return to: no page was reached yet, no move exists to be
    // continued, or a bound key has no columns.
    return pip_none(s->pipCurPage) || (s->fnMoveForward == nullptr && s->fnMoveBackward == nullptr) ||
           (s->firstKey != nullptr && s->firstKey->wKeyNum == 0) ||
           (s->lastKey != nullptr && s->lastKey->wKeyNum == 0);
}

} // namespace

// isAttrsLoad carries the outcome to BTReActiveScan: set, it says that a row was kept to search
// for; clear, reactivation sets no position and the next move starts the range again.
Bool_t BTDeActiveScan(Handle_t h, Bool_t isXidValid)
{
    BTreeScanDescP_t s = scan_of(h);
    auto finish = [&]() {
        if (isXidValid) {
            s->aXid = acxid_none();
        }
        drop_position(s);
        return TRUE;
    };
    if (nothing_to_keep(s) || s->ppPage == nullptr) {
        return finish();
    }
    // With a bound of 5, a scan that has run out stands at item 5, outside the range, so the step
    // back keeps item 4 instead. If no row precedes it, nothing is kept.
    if (s->wItemId < BT_POS_LOW && s->wItemId >= s->wForwardBound) {
        // Past the last row of the range on this page: step back one row.
        s->wItemId = s->wForwardBound;
        if (!BTFetchNext(h, -1)) {
            if (ELOGGetLastError() == BT_ERR_NO_MORE) {
                s->isAttrsLoad = FALSE;
                return finish();
            }
            drop_position(s);
            return FALSE;
        }
    }
    // The key attributes are enough to find the row again, and they are read now because finish
    // gives up the leaf.
    if (!s->isAttrsLoad && s->wItemId != BT_POS_LOW) {
        for (Count16_t i = 0; i < s->wKeyNum; i++) {
            if (!ur_subrow_load_attr(s->pSubrow, i)) {
                drop_position(s);
                return FALSE;
            }
        }
        s->isAttrsLoad = TRUE;
    }
    return finish();
}

Bool_t BTReActiveScan(Handle_t h, AcXid_t aXid, SnapshotDescP_t pssDesc)
{
    BTreeScanDescP_t s = scan_of(h);
    s->aXid = aXid;
    if (pssDesc != nullptr) {
        *s->pssDesc = *pssDesc;
    }
    if (!hooks().fnLockSegment(aXid, s->relBtreeId, BT_LOCK_SCAN)) {
        drop_position(s);
        return FALSE;
    }
    if (nothing_to_keep(s) || !s->isAttrsLoad) {
        return TRUE;
    }
    // The saved key, copied out of pSubrow before the fetch reuses it.
    Size16_t wSaved = s->pSubrow->wItemSize;
    Caddr_t sSaved = (Caddr_t)alloc(wSaved);
    if (sSaved == nullptr) {
        drop_position(s);
        return FALSE;
    }
    memcpy(sSaved, s->pSubrow->sItemAddr, wSaved);
    struct Free {
        Caddr_t p;
        ~Free() { release(p); }
    } freeSaved{sSaved};
    if (!ur_subrow_attach(s->pTempSubrow, sSaved, wSaved)) {
        drop_position(s);
        return FALSE;
    }
    KeyValues kv;
    if (!kv.load(s->pTempSubrow, s->wKeyNum, s->wUniqueKeyNum)) {
        drop_position(s);
        return FALSE;
    }
    // Keep the key values out of the buffer area the fetch rewinds.
    const URScanHandle_t spop = s->spop;
    s->spop = shb_mark(s->hSIB);
    struct RestoreSpop {
        BTreeScanDescP_t s;
        URScanHandle_t m;
        ~RestoreSpop() { s->spop = m; }
    } restoreSpop{s, spop};
    // Bounds are item numbers of one leaf. They must be computed anew for the leaf found now, and
    // even the same leaf may have gained or lost rows meanwhile.
    auto set_bounds = [&]() {
        Bool_t eq;
        s->wForwardBound = bt_binary_search_on_page(s, s->lastKey, FALSE, &eq);
        s->wBackwardBound = bt_binary_search_on_page(s, s->firstKey, TRUE, &eq);
    };
    PageIdPart_t guess = s->pipCurPage;
    if (BTFetchByKey(h, kv.a, &guess)) {
        set_bounds();
        return TRUE;
    }
    drop_position(s);
    if (s->dwLastScanDir != 1 && s->dwLastScanDir != -1) {
        return FALSE;
    }
    Bool_t eq = FALSE;
    if (!bt_search_path(s, &kv.key, FALSE, FALSE, 0, FALSE, &eq)) {
        drop_position(s);
        return FALSE;
    }
    s->pipCurPage = page_id(s->ppPage);
    if (s->wItemId == BT_POS_LOW) {
        s->wItemId = 0;
    }
    set_bounds();
    if (s->dwLastScanDir == -1 || eq) {
        return TRUE;
    }
    // The kept row is gone and the search stands on the first row after it. A forward move would
    // skip that row, hence one step back. With 20 removed from 10, 20, 30, the search finds 30 at
    // item 1, the step goes to 10 at item 0, and the next forward move returns 30.
    if (!BTFetchNext(h, -1)) {
        if (ELOGGetLastError() == BT_ERR_NO_MORE) {
            // No row of the range precedes the kept key, so starting again from the first key
            // neither skips nor repeats a row.
            drop_position(s);
            return TRUE;
        }
        drop_position(s);
        return FALSE;
    }
    // The step back recorded -1 as the last direction and may have changed leaves, so the
    // direction and the bounds are set again.
    s->dwLastScanDir = 1;
    set_bounds();
    return TRUE;
}

// FALSE reports an error. TRUE with checkOK set lets the caller go on, TRUE with retry set means
// that another transaction was waited for and the check must be repeated, and TRUE with neither
// means that the row is gone or may not be changed.
Bool_t BTXCheckTuple(Handle_t h, BoolP_t checkOK, BoolP_t retry)
{
    BTreeScanDescP_t s = scan_of(h);
    *checkOK = FALSE;
    *retry = FALSE;
    if (!s->isAttrsLoad) {
        for (Count16_t i = 0; i < s->wKeyNum; i++) {
            if (!ur_subrow_load_attr(s->pSubrow, i)) {
                return TRUE;
            }
        }
        s->isAttrsLoad = TRUE;
    }
    KeyValues kv;
    if (!kv.load(s->pSubrow, s->wKeyNum, s->wUniqueKeyNum)) {
        return TRUE;
    }
    const PageP_t savedPage = s->ppPage;
    const Count16_t savedItem = s->wItemId, savedCount = s->wItemCount;
    const URScanHandle_t mark = shb_mark(s->hSIB);
    Bool_t result = FALSE;
    // The page is latched as it stands now, not through BlockCRLatch with the scan's snapshot,
    // because the check concerns the row's present state.
    s->ppPage = latch(s->pipCurPage, BUF_LATCH_EXCLUSIVE);
    if (s->ppPage != nullptr) {
        set_count(s);
        Bool_t eq = FALSE;
        Count16_t pos = is_leaf(s->ppPage) ? bt_binary_search_on_page(s, &kv.key, TRUE, &eq) : BT_POS_LOW;
        bool bFound = eq && pos < s->wItemCount;
        if (!bFound) {
            drop_position(s);
            bFound = bt_search_path(s, &kv.key, FALSE, TRUE, 0, TRUE, &eq) && eq;
            if (s->ppPage != nullptr && !eq) {
                result = TRUE;
            }
        } else {
            s->wItemId = pos;
        }
        if (bFound) {
            s->pipCurPage = page_id(s->ppPage);
            AcXid_t holder = acxid_none();
            BUStatus_t st =
                PLBlockGetItemVisibilityForXCheck(s->aXid, s->pssDesc, s->ppPage, s->wItemId, &holder);
            // The row id must be built before drop_position resets wItemId, and the drop must come
            // before fnWaitOnTxn, so that the wait does not hold this exclusive latch.
            RowIdPart_t rid = bt_get_cur_rowid(s);
            drop_position(s);
            if (st == BT_UPDATE_LEGAL) {
                *checkOK = TRUE;
                result = TRUE;
            } else if (st == BT_UPDATE_ILLEGAL) {
                result = TRUE;
            } else if (st == BT_UPDATE_HAVE_TO_WAIT) {
                SegIdPart_t seg;
                seg.QuadPart = s->relBtreeId;
                if (hooks().fnWaitOnTxn(s->aXid, holder, seg, rid)) {
                    *retry = TRUE;
                    result = TRUE;
                }
            }
        }
        drop_position(s);
    }
    // The scan gets back its own leaf and position, while pipCurPage keeps the page on which the
    // row was found.
    s->ppPage = savedPage;
    s->wItemId = savedItem;
    s->wItemCount = savedCount;
    shb_rewind(s->hSIB, mark);
    return result;
}

Bool_t BTEndScan(Handle_t h)
{
    bt_destroy_scan(scan_of(h));
    return TRUE;
}

Bool_t BTPrefetchByKeys(Handle_t, Count16_t, Caddr_t **)
{
    return FALSE;
}
Bool_t BTSkipPages(Handle_t, Count_t)
{
    return FALSE;
}
Bool_t BTOptimizeTree(AcXid_t, RelId_t)
{
    return FALSE;
}
Bool_t BTDropTree(AcXid_t, RelId_t)
{
    return FALSE;
}
Bool_t BTTruncateTree(AcXid_t, RelId_t)
{
    return FALSE;
}
