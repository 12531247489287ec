// B-tree row changes: insert, delete, mark for update and update of the row
// a scan stands on.
#include "access/ur_update.h"
#include "src/access/index/bt_internal.h"

using namespace bt;

namespace {

// Changes rows of a B-tree leaf under an exclusive latch, retrying a bounded number of times when
// a wait or a split makes the position stale. An insert builds its own scan, forms the row and key
// images, descends to the leaf and settles what an equal key means before placing the item.
// Delete, mark and in-place update start from a caller's scan and share one routine, which finds
// the row again by key, checks its visibility and then runs the specific change as a callback.
// Page position and scan buffer live in the scan handle, so a latch must be dropped before a wait
// and the key searched again after it.
Scn_t snap_scn(SnapshotDescP_t pss)
{
    return pss != nullptr ? pss->snapScn : scn_make(0, 0);
}

// Releases the scan built for one insert on every path.
struct ScanHolder {
    BTreeScanDescP_t s;
    ~ScanHolder() { bt_destroy_scan(s); }
};

// Failure value of BTInsertTuple: callers tell it from a real page id by BT_NO_ROOT in QuadPart.
PageIdPart_t none()
{
    PageIdPart_t p;
    p.QuadPart = BT_NO_ROOT;
    return p;
}

// Waits for the holder's transaction with no leaf latched. The row id must be read before
// drop_position clears the position it comes from. After a true result the caller has no page and
// must search again.
bool wait_for(BTreeScanDescP_t s, AcXid_t holder)
{
    SegIdPart_t seg;
    seg.QuadPart = s->relBtreeId;
    const RowIdPart_t rid = bt_get_cur_rowid(s);
    drop_position(s);
    return hooks().fnWaitOnTxn(s->aXid, holder, seg, rid) != FALSE;
}

// Asks for a split ahead of the insert once the leaf has eaten into its reserved free space. With
// byPctFree 10, a usage of 91 splits and 90 does not; a leaf of four items or fewer is never split
// early.
bool split_first(BTreeScanDescP_t s)
{
    return s->wItemCount > 4 && s->psdDesc != nullptr &&
           (Int_t)PLBlockGetSpaceUsage(s->ppPage) > 100 - (Int_t)s->psdDesc->byPctFree;
}

} // namespace

PageIdPart_t BTInsertTuple(AcXid_t aXid, SegInfoP_t psdDesc, Count16_t wAttrNum, Count16_t wKeyNum,
                           Count16_t wUniqueKeyNum, Mode8_t byStoreType, AttrDescP_t attrDesc, RelId_t crelId,
                           Caddr_t *asAttr)
{
    SnapshotDescP_t pss = acc_snapshot_desc(aXid);
    ScanHolder h{
        bt_create_scan(aXid, pss, crelId, psdDesc, wAttrNum, wKeyNum, wUniqueKeyNum, byStoreType, attrDesc)};
    BTreeScanDescP_t s = h.s;
    if (s == nullptr) {
        return none();
    }
    Size16_t wRow = 0, wKey = 0;
    Caddr_t sRow = ur_subrow_form(s->pSubrow, asAttr, &wRow);
    Caddr_t sKey = sRow != nullptr ? ur_subrow_form(s->pKeySubrow, asAttr, &wKey) : nullptr;
    if (sKey == nullptr) {
        return none();
    }
    HSIScanKey_t key = {};
    key.wKeyNum = wKeyNum;
    key.wUniqueKeyNum = wUniqueKeyNum;
    key.abyKeyValue = asAttr;
    // Taken after the row and key images are formed, so each rewind gives back only what a retry
    // added.
    const URScanHandle_t mark = shb_mark(s->hSIB);
    const Mode8_t byLogging = psdDesc != nullptr ? psdDesc->byNeedLogging : TRUE;
    for (int nTry = 0; nTry < 4 * BT_MAX_RESTARTS; nTry++) {
        shb_rewind(s->hSIB, mark);
        drop_position(s);
        Bool_t eq = FALSE;
        if (!bt_search_path(s, &key, FALSE, TRUE, 0, TRUE, &eq)) {
            return none();
        }
        if (s->wItemId == BT_POS_LOW) {
            // The key at or below the leaf's low key follows only a
            // concurrent change of the tree: search again.
            continue;
        }
        // From isolation level 2 up, a leaf whose CSC is above the snapshot is accepted only if
        // the space check passes; otherwise the insert fails at once instead of retrying.
        if (acc_iso_level(aXid) >= 2 && pss != nullptr && scn_above(PLBlockGetCsc(s->ppPage), pss->snapScn) &&
            !PLBlockCheckSpaceSafe(aXid, s->ppPage, pss->snapScn, wRow)) {
            const PageIdPart_t pip = page_id(s->ppPage);
            ELOGSetLastError_(ACC_ERR_CONCURRENT, "索引插入叶页面CSC大于事务snapscn", (Uint32_t)pip.wFileId,
                              pip.dwPageId, owner_of(s->ppPage));
            return none();
        }
        Bool_t bSelfDeleted = FALSE;
        // An equal key is not yet a duplicate: the item's status decides. The transaction's own
        // deleted item is replaced in place, a pending holder is waited for, and only
        // BT_UPDATE_ILLEGAL reports a duplicate key.
        if (eq) {
            AcXid_t holder = acxid_none();
            Bool_t bCsc = FALSE;
            BUStatus_t st =
                PLBlockGetItemVisibility(aXid, pss, s->ppPage, s->wItemId, &holder, TRUE, FALSE, &bCsc);
            if (st == BT_UPDATE_IS_SELF) {
                bSelfDeleted = TRUE;
            } else if (st == BT_UPDATE_HAVE_TO_WAIT) {
                if (!wait_for(s, holder)) {
                    return none();
                }
                continue;
            } else if (st == BT_UPDATE_LEGAL) {
                const Count16_t wBefore = PLBlockGetItemCount(s->ppPage);
                if (!PLBlockCleanout(aXid, nullptr, s->ppPage, byLogging)) {
                    return none();
                }
                // A changed item count means wItemId may point at another item, so the key is
                // searched again.
                if (PLBlockGetItemCount(s->ppPage) != wBefore) {
                    continue;
                }
            } else if (st == BT_UPDATE_ILLEGAL) {
                ELOGSetLastErrorNoMsg(ACC_ERR_DUP_KEY);
                return none();
            }
        }
        // The checks for ACC_ERR_NO_ROOM below must see the error of this insert, not one left by
        // an earlier step.
        ELOGClearLastError();
        if (!bSelfDeleted && !split_first(s)) {
            if (PLBlockInsertItem(aXid, snap_scn(pss), s->ppPage, s->wItemId, wRow, sRow, wKey, sKey,
                                  byLogging, bSelfDeleted, FALSE)) {
                PageIdPart_t pip = page_id(s->ppPage);
                pip.wReserved = 0xFFFF;
                return pip;
            }
            if (ELOGGetLastError() != ACC_ERR_NO_ROOM) {
                return none();
            }
        } else if (bSelfDeleted) {
            if (PLBlockInsertItem(aXid, snap_scn(pss), s->ppPage, s->wItemId, wRow, sRow, wKey, sKey,
                                  byLogging, TRUE, FALSE)) {
                PageIdPart_t pip = page_id(s->ppPage);
                pip.wReserved = 0xFFFF;
                return pip;
            }
            if (ELOGGetLastError() != ACC_ERR_NO_ROOM) {
                return none();
            }
        }
        // Reached when the leaf had no room or was to be split early. The key may now belong to
        // another leaf, so the loop descends again rather than inserting here.
        if (!bt_smo_split(aXid, &key, s, 0, TRUE, wKey, sKey)) {
            return none();
        }
    }
    refuse("索引插入重试次数超过上限", crelId);
    return none();
}

namespace {

// Outcome of one callback run: Again makes change_current search from the root before the next
// try, while Failed ends it with the callback's error left as it is.
enum class Step { Done, Failed, Again };

// Finds the scan's current row again under an exclusive latch and runs the
// change on it (see README, "Locating the current row").
template <typename Change>
Bool_t change_current(BTreeScanDescP_t s, Bool_t bClustered, Change change)
{
    if (!hooks().fnLockSegment(s->aXid, s->relBtreeId, BT_LOCK_ROW)) {
        return FALSE;
    }
    if (!s->isAttrsLoad) {
        for (Count16_t i = 0; i < s->wKeyNum; i++) {
            if (!ur_subrow_load_attr(s->pSubrow, i)) {
                return FALSE;
            }
        }
        s->isAttrsLoad = TRUE;
    }
    KeyValues kv;
    if (!kv.load(s->pSubrow, s->wKeyNum, s->wUniqueKeyNum)) {
        return FALSE;
    }
    // A scan with fnMoveForward keeps its page, and its position is put back at the end. Any other
    // scan gives up its page here and ends without a position.
    const bool bMoves = s->fnMoveForward != nullptr;
    const PageP_t savedPage = s->ppPage;
    const Count16_t savedItem = s->wItemId, savedCount = s->wItemCount;
    if (!bMoves) {
        drop_position(s);
    }
    const URScanHandle_t mark = shb_mark(s->hSIB);
    // Tries the page the scan last stood on first, which spares a descent when the key is still
    // there. If the page can't be latched, is no leaf or lacks the key, eq stays FALSE and the
    // loop searches the tree.
    s->ppPage = latch(s->pipCurPage, BUF_LATCH_EXCLUSIVE);
    Bool_t eq = FALSE;
    if (s->ppPage != nullptr && is_leaf(s->ppPage)) {
        set_count(s);
        s->wItemId = bt_binary_search_on_page(s, &kv.key, TRUE, &eq);
        if (s->wItemId >= s->wItemCount) {
            eq = FALSE;
        }
    }
    Bool_t result = FALSE;
    for (int nTry = 0; nTry < 4 * BT_MAX_RESTARTS; nTry++) {
        if (!eq) {
            drop_position(s);
            if (!bt_search_path(s, &kv.key, FALSE, TRUE, 0, TRUE, &eq) || !eq) {
                // BT_ERR_NO_MORE is set only when the search reached a page without the key; a
                // search that ended with no page keeps its own error.
                if (s->ppPage != nullptr && !eq) {
                    ELOGSetLastErrorNoMsg(BT_ERR_NO_MORE);
                }
                break;
            }
        }
        AcXid_t holder = acxid_none();
        Bool_t bCsc = FALSE;
        BUStatus_t st = PLBlockGetItemVisibility(s->aXid, s->pssDesc, s->ppPage, s->wItemId, &holder, FALSE,
                                                 bClustered, &bCsc);
        if (st == BT_UPDATE_LEGAL && bCsc) {
            const Count16_t wBefore = PLBlockGetItemCount(s->ppPage);
            if (!PLBlockCleanout(s->aXid, nullptr, s->ppPage,
                                 s->psdDesc != nullptr ? s->psdDesc->byNeedLogging : TRUE)) {
                break;
            }
            // Cleanout can shift items, so the position is found again on the page still latched.
            // If the count falls from 12 to 10 and the search gives 10, that is past the last
            // item, and the next pass descends the tree.
            if (PLBlockGetItemCount(s->ppPage) != wBefore) {
                set_count(s);
                s->wItemId = bt_binary_search_on_page(s, &kv.key, TRUE, &eq);
                if (s->wItemId >= s->wItemCount) {
                    eq = FALSE;
                }
                continue;
            }
        } else if (st == BT_UPDATE_ILLEGAL) {
            break;
        } else if (st == BT_UPDATE_HAVE_TO_WAIT) {
            if (!wait_for(s, holder)) {
                break;
            }
            // wait_for released the page, so the next pass must not trust the old match.
            eq = FALSE;
            continue;
        }
        Step r = change(kv.key);
        if (r == Step::Done) {
            result = TRUE;
            break;
        }
        if (r == Step::Failed) {
            break;
        }
        eq = FALSE;
    }
    // Must come before the saved page is put back, or it would release the scan's own page instead
    // of the one latched here.
    drop_position(s);
    if (bMoves) {
        s->ppPage = savedPage;
        s->wItemId = savedItem;
        s->wItemCount = savedCount;
    }
    shb_rewind(s->hSIB, mark);
    return result;
}

Mode8_t logging_of(BTreeScanDescP_t s)
{
    return s->psdDesc != nullptr ? s->psdDesc->byNeedLogging : TRUE;
}

} // namespace

Bool_t BTDeleteTuple(Handle_t h, Bool_t bClustered)
{
    BTreeScanDescP_t s = (BTreeScanDescP_t)h;
    return change_current(s, bClustered, [&](HSIScanKey_t &) {
        AcXid_t holder = acxid_none();
        if (PLBlockDeleteItem(s->aXid, snap_scn(s->pssDesc), s->ppPage, s->wItemId, logging_of(s), &holder)) {
            return Step::Done;
        }
        // Without a holder the delete failed for good; with one, another transaction has the row,
        // and the delete is tried again after it ends.
        if (holder.dwQuadPart == INVALID_ACXID) {
            return Step::Failed;
        }
        if (!wait_for(s, holder)) {
            return Step::Failed;
        }
        ELOGClearLastError();
        return Step::Again;
    });
}

Bool_t BTMarkUpdateTuple(Handle_t h)
{
    BTreeScanDescP_t s = (BTreeScanDescP_t)h;
    return change_current(s, TRUE, [&](HSIScanKey_t &key) {
        Size16_t wKey = 0;
        // The key image is formed from the values loaded for the search, not from the item on the
        // page.
        Caddr_t sKey = ur_subrow_form(s->pKeySubrow, key.abyKeyValue, &wKey);
        if (sKey == nullptr) {
            return Step::Failed;
        }
        return PLBlockMarkItem(s->aXid, snap_scn(s->pssDesc), s->ppPage, s->wItemId, wKey, sKey,
                               logging_of(s))
                   ? Step::Done
                   : Step::Failed;
    });
}

Bool_t BTUpdateTuple(Handle_t h, Count16_t wAttrNum, Off16_t *adwAttrOff, Caddr_t *asAttr)
{
    BTreeScanDescP_t s = (BTreeScanDescP_t)h;
    for (Count16_t i = 0; i < wAttrNum; i++) {
        // Only non-key attributes may change, since the item keeps its place in key order. With
        // wKeyNum 2 and wAttrNum 5, offsets 2 to 4 pass, while 1 and 5 are refused.
        if (adwAttrOff[i] < s->wKeyNum || adwAttrOff[i] >= s->wAttrNum) {
            refuse("索引原地更新不能修改键属性", s->relBtreeId);
            return FALSE;
        }
    }
    // With nothing to change, only the segment's row lock is taken; the row is neither searched
    // nor checked.
    if (wAttrNum == 0) {
        return hooks().fnLockSegment(s->aXid, s->relBtreeId, BT_LOCK_ROW);
    }
    Count16_t aNo[BT_MAX_ITEM];
    for (Count16_t i = 0; i < wAttrNum && i < BT_MAX_ITEM; i++) {
        aNo[i] = adwAttrOff[i];
    }
    return change_current(s, TRUE, [&](HSIScanKey_t &key) {
        Size16_t w = 0;
        Bool_t bDeleted = FALSE;
        // Read afresh on each run, because a split before a retry may have moved the item to
        // another page.
        Caddr_t sItem = PLBlockSelectItem(s->ppPage, s->wItemId, &w, &bDeleted);
        if (sItem == nullptr || bDeleted || !ur_subrow_attach(s->pTempSubrow, sItem, w)) {
            return Step::Failed;
        }
        URUpdateArea_t area = {};
        if (!ur_subrow_update(s->pTempSubrow, asAttr, aNo, wAttrNum, &area)) {
            return Step::Failed;
        }
        Size16_t wKey = 0;
        Caddr_t sKey = ur_subrow_form(s->pKeySubrow, key.abyKeyValue, &wKey);
        if (sKey == nullptr) {
            return Step::Failed;
        }
        ELOGClearLastError();
        if (PLBlockUpdateItem(s->aXid, snap_scn(s->pssDesc), s->ppPage, s->wItemId, &area, wKey, sKey,
                              logging_of(s))) {
            return Step::Done;
        }
        if (ELOGGetLastError() != ACC_ERR_NO_ROOM) {
            return Step::Failed;
        }
        // The grown row did not fit. The split is told that no new item is coming, hence FALSE and
        // no key image, and the update then starts over on the leaf that holds the row.
        return bt_smo_split(s->aXid, &key, s, 0, FALSE, 0, nullptr) ? Step::Again : Step::Failed;
    });
}
