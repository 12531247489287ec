// B-tree index undo: the undo of leaf item changes, found again by key, for
// a transaction's rollback (logged with compensation records) and for the
// consistent-read rollback of a private page copy (unlogged); and the index
// description provider they take the index's shape from.
#include <atomic>

#include "access/bt_desc_provider.h"
#include "src/access/index/bt_internal.h"
#include "src/storage/logrec/lr.h"

using namespace bt;

namespace {

// Atomic, so a provider can be set while other threads look up descriptions. It starts out null,
// and BTGetIndexDesc refuses every lookup until BTSetDescProvider has stored a function.
std::atomic<BTDescProviderFn_t> g_provider{nullptr};

// The kind picks the log record type and the page call in apply, and helps undo_item choose the
// row layout sItem is decoded with.
enum class Kind { Insert, Delete, Update, MakeUpdate };

// One argument set for all four kinds. Values a kind has no use for are filled with neutral ones
// by the bt_undo_* functions: pUArea is null except for Update, and byItsId is ITS_NONE for
// Insert. The pointers are borrowed from the caller for the length of the call.
struct UndoArgs {
    Kind kind;
    AcXid_t aXid;
    SegId_t segIndex;
    PageP_t ppPage;
    Off8_t byItsOff;
    IntTxnSlotP_t pIts;
    Size16_t wItemSize;
    Caddr_t sItem;
    // TRUE is a transaction's rollback: ppPage is handed over latched and the change is logged.
    // FALSE is a private page copy, which stays with the caller and is changed without log
    // records.
    Bool_t bRollback;
    Bool8_t isSelfDeleted;
    Size16_t wRefreshSize;
    Id8_t byItsId;
    URUpdateAreaP_t pUArea;
};

// The leaf's undo change at wPos, with the compensation record first when
// logged.
Bool_t apply(const UndoArgs &u, PageP_t p, Count16_t wPos, Bool_t bEqual, bool bLogged)
{
    const Bool_t isRoll = bLogged ? TRUE : FALSE;
    // The slot is copied so that the log record and the page change work from the same value, and
    // neither gets a pointer to the caller's own slot.
    IntTxnSlot_t its = *u.pIts;
    if (bLogged) {
        Bool_t b = acc_pre_update(u.aXid, p);
        if (b) {
            switch (u.kind) {
            // The two sizes count only for a self-deleted insert. With wItemSize 40, wRefreshSize
            // 12 and isSelfDeleted 0 the record carries 0 and 0, and the page call below passes
            // the same zeros, so the record describes exactly the change made here.
            case Kind::Insert: {
                const Size16_t o = u.isSelfDeleted ? u.wItemSize : 0;
                const Size16_t r = u.isSelfDeleted ? u.wRefreshSize : 0;
                b = LRWriteRedoLog(u.aXid, LR_PLBLOCK_INSERT_ITEM_UNDO, p, wPos, u.byItsOff,
                                   (const void *)&its, (Uint8_t)u.isSelfDeleted, o, (const void *)u.sItem, r);
                break;
            }
            case Kind::Delete:
                b = LRWriteRedoLog(u.aXid, LR_PLBLOCK_DELETE_ITEM_UNDO, p, wPos, u.wItemSize,
                                   (const void *)u.sItem, u.wRefreshSize, u.byItsOff, (const void *)&its,
                                   (Uint8_t)bEqual, u.byItsId);
                break;
            case Kind::Update:
                b = LRWriteRedoLog(u.aXid, LR_PLBLOCK_UPDATE_ITEM_UNDO, p, wPos, (const void *)u.pUArea,
                                   u.wRefreshSize, u.byItsOff, (const void *)&its, u.byItsId);
                break;
            case Kind::MakeUpdate:
                b = LRWriteRedoLog(u.aXid, LR_PLBLOCK_MAKE_UPDATE_ITEM_UNDO, p, wPos, u.byItsOff,
                                   (const void *)&its, u.byItsId);
                break;
            }
        }
        // The item change has not been made yet, so a failed pre-update or log write ends here
        // without a change that has no compensation record.
        if (!b) {
            return FALSE;
        }
    }
    Bool_t b = FALSE;
    switch (u.kind) {
    case Kind::Insert:
        b = plblock_insert_item_undo(p, wPos, u.byItsOff, &its, u.isSelfDeleted,
                                     u.isSelfDeleted ? u.wItemSize : 0, u.sItem,
                                     u.isSelfDeleted ? u.wRefreshSize : 0, isRoll);
        break;
    case Kind::Delete:
        b = plblock_delete_item_undo(p, wPos, u.wItemSize, u.sItem, u.wRefreshSize, u.byItsOff, &its, bEqual,
                                     u.byItsId, isRoll);
        break;
    case Kind::Update:
        b = plblock_update_item_undo(p, wPos, u.pUArea, u.wRefreshSize, u.byItsOff, &its, u.byItsId, isRoll);
        break;
    case Kind::MakeUpdate:
        b = plblock_makeupdate_item_undo(p, wPos, u.byItsOff, &its, u.byItsId, isRoll);
        break;
    }
    if (!b || !bLogged) {
        return b;
    }
    // Reached only by a logged change that succeeded. An unlogged copy has returned above and
    // keeps its page sequence.
    p->lwPageSequence++;
    return acc_update_page_info(u.aXid, p, 2);
}

// The shared frame of the four appliers (see README, "Index undo").
Bool_t undo_item(const UndoArgs &u)
{
    PageP_t given = u.ppPage;
    // With bRollback the page came latched for this call and is released
    // here on every path.
    struct GivenPage {
        PageP_t p;
        bool own;
        ~GivenPage()
        {
            if (own && p != nullptr) {
                unlatch(p);
            }
        }
    } gp{given, u.bRollback != FALSE};
    BTIndexDesc_t desc;
    if (!BTGetIndexDesc(u.aXid, u.segIndex, &desc)) {
        return FALSE;
    }
    BTreeScanDescP_t s = bt_create_scan(u.aXid, acc_snapshot_desc(u.aXid), u.segIndex, &desc.segInfo,
                                        desc.wAttrNum, desc.wKeyNum, desc.wUniqueKeyNum, 0, desc.aAttr);
    if (s == nullptr) {
        return FALSE;
    }
    // Declared after gp, so on every return the scan is destroyed first and the given page is
    // unlatched after it.
    struct ScanGuard {
        BTreeScanDescP_t s;
        ~ScanGuard() { bt_destroy_scan(s); }
    } sg{s};
    // A delete and a self-deleted insert bring the whole leaf item; the other cases bring just the
    // key. The scan has a row descriptor for each layout, and decoding with the wrong one would
    // give a wrong search key.
    const bool bWhole = u.kind == Kind::Delete || (u.kind == Kind::Insert && u.isSelfDeleted);
    URSubrowScanDescP_t dec = bWhole ? s->pSubrow : s->pKeySubrow;
    KeyValues kv;
    if (!ur_subrow_attach(dec, u.sItem, u.wItemSize) || !kv.load(dec, s->wKeyNum, s->wUniqueKeyNum)) {
        return FALSE;
    }
    // The scan borrows the page for one binary search. ppPage is cleared afterwards so that the
    // scan is not left holding a page that belongs to the caller or is unlatched elsewhere.
    auto search_here = [&](PageP_t p, Bool_t *pbEq) -> Count16_t {
        s->ppPage = p;
        set_count(s);
        Count16_t pos = bt_binary_search_on_page(s, &kv.key, TRUE, pbEq);
        s->ppPage = nullptr;
        return pos;
    };
    // For a delete, an equal key counts only if the item found is no longer valid, meaning the
    // deleted item is still in place. If a valid item with that key is there, bEqual is FALSE. The
    // other kinds take the search result as it is.
    auto eq_of = [&](PageP_t p, Count16_t pos, Bool_t bFound) -> Bool_t {
        return u.kind == Kind::Delete ? (bFound && !PLBlockItemIsValid(p, pos)) : bFound;
    };
    PageIdPart_t rightOfGiven;
    rightOfGiven.QuadPart = BT_PAGE_NONE;
    // The given page is just a hint: it may have been reused since the change was logged, so it
    // must still be a leaf of this index. BT_PAGE_NONE serves as a bit mask here, cutting segIndex
    // down to the bits compared with the page's owner.
    if (given != nullptr && is_leaf(given) && owner_of(given) == (u.segIndex & BT_PAGE_NONE)) {
        Bool_t bEq = FALSE;
        const Count16_t pos = search_here(given, &bEq);
        // BT_POS_LOW and BT_POS_HIGH mean the key lies outside this page's range, so the item must
        // be looked for elsewhere. Any other position is good enough to apply the undo here,
        // without a descent from the root.
        if (pos != BT_POS_LOW && pos != BT_POS_HIGH) {
            if (!u.bRollback) {
                return apply(u, given, pos, eq_of(given, pos, bEq), false);
            }
            return apply(u, given, pos, eq_of(given, pos, bEq), true);
        }
        if (!u.bRollback) {
            // The item lives on another page now: only the copy's slot.
            plblock_change_its(given, u.byItsOff, u.pIts);
            return TRUE;
        }
        // Read while the page is still latched, since the latch is given up before the tree
        // search. It stays BT_PAGE_NONE if the given page was null or not a leaf of this index.
        rightOfGiven = next_of(given);
    } else if (!u.bRollback) {
        return FALSE;
    }
    // The latch goes before the descent, which may need to latch this same page. Clearing gp.p
    // keeps the guard from unlatching it a second time.
    if (gp.own && gp.p != nullptr) {
        unlatch(gp.p);
        gp.p = nullptr;
    }
    Bool_t bEq = FALSE;
    if (!bt_search_path(s, &kv.key, FALSE, TRUE, 0, TRUE, &bEq)) {
        // Update, delete and make-update have no fallback once the tree search fails. An insert
        // has one if a right sibling was noted above.
        if (u.kind != Kind::Insert || pip_none(rightOfGiven)) {
            return FALSE;
        }
        // The insert's second chance: the right sibling of the given page.
        PageP_t pr = latch(rightOfGiven, BUF_LATCH_EXCLUSIVE);
        if (pr == nullptr) {
            return FALSE;
        }
        Bool_t b = FALSE;
        if (is_leaf(pr)) {
            const Count16_t pos = search_here(pr, &bEq);
            if (pos != BT_POS_LOW && pos != BT_POS_HIGH) {
                b = apply(u, pr, pos, eq_of(pr, pos, bEq), true);
            }
        }
        unlatch(pr);
        return b;
    }
    PageP_t p = s->ppPage;
    // Unlike on the given page, BT_POS_LOW is a usable answer here: the search has already settled
    // on the leaf, so a key below its first item maps to position 0. The page is not unlatched
    // here but remains in s->ppPage when the scan is destroyed.
    const Count16_t pos = s->wItemId == BT_POS_LOW ? 0 : s->wItemId;
    return apply(u, p, pos, eq_of(p, pos, bEq), true);
}

// A field that the record type lacks and one that is not present in this record both give dflt, so
// a record without wRefreshSize, for example, reads as 0.
Uint64_t field(const LRDecoded_t *d, const char *sz, Uint64_t dflt = 0)
{
    const LRValue_t *v = LRDecodedField(d, sz);
    return v != nullptr && v->bPresent ? v->v : dflt;
}

// Turns a decoded log record back into the arguments of the matching bt_undo_* function. sItem
// points into the decoded record, which therefore has to outlive the call.
Bool_t undo_op(const LRUndoCall_t *c)
{
    const LRDecoded_t *d = c->pDec;
    const LRValue_t *pItem = LRDecodedField(d, "sItem");
    if (c->pIts == nullptr || pItem == nullptr) {
        // undo_item's guard is not reached on this path, so the page latched for a rollback has to
        // be released here.
        if (c->bRollback) {
            unlatch(c->ppPage);
        }
        acc_report_corrupt("leaf undo record without its slot or item");
        return FALSE;
    }
    const Size16_t wItemSize = (Size16_t)pItem->dwLen;
    const Caddr_t sItem = (Caddr_t)pItem->p;
    const SegId_t seg = field(d, "segIndex");
    const Off8_t off = (Off8_t)field(d, "byItsOff");
    switch (d->dwType) {
    case LR_PLBLOCK_INSERT_ITEM:
        return bt_undo_insert_item(c->aXid, c->pXid, c->ripUla, seg, c->ppPage, off, c->pIts, wItemSize,
                                   sItem, c->bRollback, (Bool8_t)field(d, "isSelfDeleted"),
                                   (Size16_t)field(d, "wRefreshSize"));
    case LR_PLBLOCK_DELETE_ITEM:
        return bt_undo_delete_item(c->aXid, c->pXid, c->ripUla, seg, c->ppPage, off, c->pIts, wItemSize,
                                   sItem, (Size16_t)field(d, "wRefreshSize"), c->bRollback,
                                   (Id8_t)field(d, "byItsId"));
    case LR_PLBLOCK_UPDATE_ITEM:
        return bt_undo_update_item(c->aXid, c->pXid, c->ripUla, seg, c->ppPage, off, c->pIts, wItemSize,
                                   sItem, c->pUArea, (Size16_t)field(d, "wRefreshSize"), c->bRollback,
                                   (Id8_t)field(d, "byItsId"));
    // BTRegisterUndoOps registers this function for four record types, so what arrives here is the
    // make-update record. A type added there needs its own case, or it would be undone as a
    // make-update.
    default:
        return bt_undo_makeupdate_item(c->aXid, c->pXid, c->ripUla, seg, c->ppPage, off, c->pIts, wItemSize,
                                       sItem, c->bRollback, (Id8_t)field(d, "byItsId"));
    }
}

} // namespace

// The last function stored wins, and passing null makes later lookups fail again. Lookups that
// have already loaded the old function still run it.
void BTSetDescProvider(BTDescProviderFn_t fnProvider)
{
    g_provider.store(fnProvider);
}

// The description is zeroed first, so a provider need not set fields that are zero. On FALSE its
// contents must not be used, because a refused description is left in place.
Bool_t BTGetIndexDesc(AcXid_t aXid, SegId_t segIndex, BTIndexDescP_t pDesc)
{
    *pDesc = {};
    BTDescProviderFn_t fn = g_provider.load();
    if (fn == nullptr) {
        refuse("没有索引描述", segIndex);
        return FALSE;
    }
    if (!fn(aXid, segIndex, pDesc)) {
        return FALSE;
    }
    // Bounds the column count by the limit for attributes and the key count by the column count.
    // With 3 columns, a wKeyNum of 3 passes and 4 is refused.
    if (pDesc->wAttrNum == 0 || pDesc->wAttrNum > BT_DESC_MAX_ATTRS || pDesc->wKeyNum > pDesc->wAttrNum) {
        refuse("索引描述不合法", segIndex);
        return FALSE;
    }
    return TRUE;
}

// The transaction's physical id and the undo address are accepted for the common signature but not
// used: the item is found by its key. The same holds for the three functions below.
Bool_t bt_undo_insert_item(AcXid_t aXid, PhyXid_t, RowIdPart_t, SegId_t segIndex, PageP_t ppPage,
                           Off8_t byItsOff, IntTxnSlotP_t pIts, Size16_t wItemSize, Caddr_t sItem,
                           Bool_t bRollback, Bool8_t isSelfDeleted, Size16_t wRefreshSize)
{
    return undo_item(UndoArgs{Kind::Insert, aXid, segIndex, ppPage, byItsOff, pIts, wItemSize, sItem,
                              bRollback, isSelfDeleted, wRefreshSize, ITS_NONE, nullptr});
}

Bool_t bt_undo_delete_item(AcXid_t aXid, PhyXid_t, RowIdPart_t, SegId_t segIndex, PageP_t ppPage,
                           Off8_t byItsOff, IntTxnSlotP_t pIts, Size16_t wItemSize, Caddr_t sItem,
                           Size16_t wRefreshSize, Bool_t bRollback, Id8_t byItsId)
{
    return undo_item(UndoArgs{Kind::Delete, aXid, segIndex, ppPage, byItsOff, pIts, wItemSize, sItem,
                              bRollback, 0, wRefreshSize, byItsId, nullptr});
}

Bool_t bt_undo_update_item(AcXid_t aXid, PhyXid_t, RowIdPart_t, SegId_t segIndex, PageP_t ppPage,
                           Off8_t byItsOff, IntTxnSlotP_t pIts, Size16_t wItemSize, Caddr_t sItem,
                           URUpdateAreaP_t pUArea, Size16_t wRefreshSize, Bool_t bRollback, Id8_t byItsId)
{
    return undo_item(UndoArgs{Kind::Update, aXid, segIndex, ppPage, byItsOff, pIts, wItemSize, sItem,
                              bRollback, 0, wRefreshSize, byItsId, pUArea});
}

Bool_t bt_undo_makeupdate_item(AcXid_t aXid, PhyXid_t, RowIdPart_t, SegId_t segIndex, PageP_t ppPage,
                               Off8_t byItsOff, IntTxnSlotP_t pIts, Size16_t wItemSize, Caddr_t sItem,
                               Bool_t bRollback, Id8_t byItsId)
{
    return undo_item(UndoArgs{Kind::MakeUpdate, aXid, segIndex, ppPage, byItsOff, pIts, wItemSize, sItem,
                              bRollback, 0, 0, byItsId, nullptr});
}

void BTRegisterUndoOps(void)
{
    LRRegisterUndoOp(LR_PLBLOCK_INSERT_ITEM, undo_op);
    LRRegisterUndoOp(LR_PLBLOCK_DELETE_ITEM, undo_op);
    LRRegisterUndoOp(LR_PLBLOCK_UPDATE_ITEM, undo_op);
    LRRegisterUndoOp(LR_PLBLOCK_MAKE_UPDATE_ITEM, undo_op);
}

// Compares two keys column by column. The return value says whether the comparison could be run,
// and *cmpSame holds its outcome; it is also TRUE when isTestValid is off and nothing was
// compared.
Bool_t bt_test_structure_right(AcXid_t aSmoXid, Bool_t isTestValid, SegId_t segIndex, Caddr_t sKey2,
                               Caddr_t sKey3, Size16_t wKeySize2, Size16_t wKeySize3, BoolP_t cmpSame)
{
    *cmpSame = TRUE;
    if (!isTestValid) {
        return TRUE;
    }
    BTIndexDesc_t desc;
    if (!BTGetIndexDesc(aSmoXid, segIndex, &desc)) {
        return FALSE;
    }
    BTreeScanDescP_t s = bt_create_scan(aSmoXid, nullptr, segIndex, &desc.segInfo, desc.wAttrNum,
                                        desc.wKeyNum, desc.wUniqueKeyNum, 0, desc.aAttr);
    if (s == nullptr) {
        return FALSE;
    }
    // A key that is null or cannot be attached is treated as null in all its columns, so two such
    // keys count as the same.
    const bool b2 = sKey2 != nullptr && ur_subrow_attach(s->pKeySubrow, sKey2, wKeySize2);
    const bool b3 = sKey3 != nullptr && ur_subrow_attach(s->pTempKeySubrow, sKey3, wKeySize3);
    for (Count16_t i = 0; i < s->wKeyNum && *cmpSame; i++) {
        Caddr_t a = nullptr, c = nullptr;
        if (b2 && ur_subrow_load_attr(s->pKeySubrow, i) && !ur_subrow_attr_is_null_loaded(s->pKeySubrow, i)) {
            a = s->pKeySubrow->pAttrs[i].sAttrVal;
        }
        if (b3 && ur_subrow_load_attr(s->pTempKeySubrow, i) &&
            !ur_subrow_attr_is_null_loaded(s->pTempKeySubrow, i)) {
            c = s->pTempKeySubrow->pAttrs[i].sAttrVal;
        }
        // Two nulls are equal and a null differs from any value; fnKeyCmp runs only when both
        // values exist. (5, null) against (5, 7) agrees on column 0 and differs on column 1, which
        // ends the loop.
        if ((a == nullptr) != (c == nullptr) || (a != nullptr && s->attr[i].fnKeyCmp(a, c) != 0)) {
            *cmpSame = FALSE;
        }
    }
    bt_destroy_scan(s);
    return TRUE;
}
