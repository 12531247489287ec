// Leaf index page: slot growth, cleanout, the writer's item check, the
// consistent-read callbacks (see plblock.h).
#include <vector>

#include "os/kv_assert.h"
#include "src/access/index/plblock_internal.h"
#include "src/storage/logrec/lr.h"

using namespace plb;

namespace {

// The cleanout entries of a snapshot, from the slot search.
struct Entries {
    Id8_t ids[ITS_MAX];
    Mode8_t states[ITS_MAX];
    Scn_t scns[ITS_MAX];
    Count_t n = 0;
    Bool8_t bCsc = FALSE;
};

// Deleted entries in front of *pItemId that the entries will remove.
void recompute_itemid(PageP_t p, const Entries &e, Count16_t *pItemId)
{
    // Must run before the cleanout, while the deleted entries are still in the directory. With
    // *pItemId at 7 and two such entries before it, the position becomes 5.
    Count16_t wRemoved = 0;
    for (Count16_t i = 0; i < *pItemId && i < count(p); i++) {
        if ((dir_word(p, i) & kDeleted) == 0) {
            continue;
        }
        Id8_t s = dir_its(p, i);
        for (Count_t k = 0; k < e.n; k++) {
            // Upper-bound slots are left out because plblock_cleanout_its removes no entries for
            // them. The break counts an entry once even if its slot is listed twice.
            if (e.ids[k] == s && its_state(txn_its(txn(p), s)) != ITS_STATE_UPPERBOUND) {
                wRemoved++;
                break;
            }
        }
    }
    *pItemId = (Count16_t)(*pItemId - wRemoved);
}

} // namespace

// Opens room for one more slot between the slot array and the leaf header by shifting header and
// directory up. Item bytes do not move, so directory offsets stay valid. The new slot's index is
// the old slot count.
Bool_t plblock_expand_its(PageP_t p, Off8_t *pbyNew)
{
    if (!header_ok(p)) {
        return FALSE;
    }
    Count8_t n = txn_its_num(txn(p));
    if (n >= ITS_MAX) {
        return corrupt("leaf page slot array already full");
    }
    if (get(p, kFree) < ITS_SIZE || get(p, kAvail) < ITS_SIZE) {
        return no_room();
    }
    // kFree also counts scattered bytes, while the shift needs them in one piece. Compression
    // gathers them, and the gap is measured again afterwards.
    if (gap(p) < ITS_SIZE && !plblock_compress(p)) {
        return FALSE;
    }
    if (gap(p) < ITS_SIZE) {
        return no_room();
    }
    // Taken before the slot count changes, because the header's place depends on that count. Once
    // the count is raised, the kFree and kAvail updates below reach the header at its new place.
    Size_t P0 = P(p);
    Uint8_t *b = bytes(p);
    memmove(b + P0 + ITS_SIZE, b + P0, PLBLOCK_HEADER_SIZE + 4 * (Size_t)count(p));
    kv_put_le64(b + P0, INVALID_ID64);
    kv_put_le64(b + P0 + 8, 0);
    kv_put_le64(b + P0 + 16, 0);
    b[64] = (Uint8_t)(n + 1);
    add(p, kFree, -ITS_SIZE);
    add(p, kAvail, -ITS_SIZE);
    PageIdPart_t id = acc_page_id(p);
    ELOGSetLastError_(ACC_LOG_ITS_EXPANDED, (int)id.wFileId, (int)id.dwPageId);
    *pbyNew = n;
    return TRUE;
}

// The record carries no fields, since the result depends on the page alone.
Bool_t plblock_expand_its_redo(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *)
{
    Off8_t by;
    return plblock_expand_its(p, &by);
}

// Tries the cheapest way first: a free slot, then a cleanout and a second search, then a new slot.
// The cleanout may remove directory entries, so the caller must go on with the corrected
// *pwItemId. Returns ITS_NONE when no way works.
Id8_t plblock_find_avail_its(AcXid_t aXid, PageP_t p, Scn_t snapScn, Size16_t wNeedAvail, Bool_t *pbCleanOut,
                             Count16_t *pwItemId, Bool_t bNeedLogging)
{
    Id8_t s = block_find_avail_its(aXid, txn(p), snapScn);
    if (s != ITS_NONE) {
        return s;
    }
    if (!plblock_cleanout(aXid, nullptr, p, bNeedLogging, FALSE, pwItemId)) {
        return ITS_NONE;
    }
    *pbCleanOut = TRUE;
    s = block_find_avail_its(aXid, txn(p), snapScn);
    if (s != ITS_NONE) {
        return s;
    }
    if (txn_its_num(txn(p)) >= ITS_MAX) {
        report_concurrent(p, "并发修改索引页面的事务太多，ITS达到上限");
        return ITS_NONE;
    }
    // From isolation level 2 on, a page cleaned after the snapshot may have given away room that
    // older versions need. The new slot is allowed only if that room remains beside the caller's
    // need.
    if (acc_iso_level(aXid) >= 2 && scn_key(snapScn) < scn_key(PLBlockGetCsc(p)) &&
        !PLBlockCheckSpaceSafe(aXid, p, snapScn, (Size16_t)(wNeedAvail + ITS_SIZE))) {
        report_concurrent(p, "扩展ITS时，叶页面CSC大于事务snapscn，扩展失败");
        return ITS_NONE;
    }
    if ((Size_t)get(p, kAvail) < (Size_t)wNeedAvail + ITS_SIZE) {
        // The chaotic mark makes PLBlockGetNewItem divide the page by space instead of following
        // an insert run, should the caller go on to split it.
        set_tidy_chaotic(p);
        no_room();
        return ITS_NONE;
    }
    bool bUnlogged = !bNeedLogging && g_bNormalNologging;
    if (bUnlogged) {
        if (!acc_mark_dirty_nolog(p)) {
            return ITS_NONE;
        }
    } else if (!acc_pre_update(aXid, p) || !LRWriteRedoLog(aXid, LR_PLBLOCK_EXPAND_ITS, p)) {
        return ITS_NONE;
    }
    Off8_t byNew;
    if (!plblock_expand_its(p, &byNew)) {
        return ITS_NONE;
    }
    if (!bUnlogged) {
        bump_sequence(p);
        if (!acc_update_page_info(aXid, p, 2)) {
            return ITS_NONE;
        }
    }
    return byNew;
}

Bool_t plblock_cleanout_its(PageP_t p, Count8_t byCount, const Id8_t *aItsId, const Mode8_t *aState,
                            const Scn_t *aScn, Bool_t isCscSet, Scn_t snapScn)
{
    if (!header_ok(p)) {
        return FALSE;
    }
    Count8_t n = txn_its_num(txn(p));
    // All slot numbers are checked before the first change, so a bad entry leaves the page as it
    // was.
    for (Count8_t k = 0; k < byCount; k++) {
        if (aItsId[k] >= n) {
            return corrupt("cleanout entry names a slot past the slot array");
        }
    }
    for (Count8_t k = 0; k < byCount; k++) {
        Id8_t s = aItsId[k];
        ItsBytesP_t pIts = txn_its(txn(p), s);
        if (its_state(pIts) != ITS_STATE_UPPERBOUND) {
            // The reservation must be read here, because the wrap field that holds it is
            // overwritten with the commit SCN further down.
            add(p, kAvail, its_reservation(pIts));
            bool bRemoved = false;
            // Items of the slot lose their refresh mark, and deleted ones lose their directory
            // entry. After a removal the next entry has slid into position i, so i advances only
            // when nothing was removed.
            for (Count16_t i = 0; i < count(p);) {
                if (dir_its(p, i) != s) {
                    i++;
                    continue;
                }
                Uint16_t w = (Uint16_t)(dir_word(p, i) & ~kRefresh);
                set_dir_word(p, i, w);
                if (w & kDeleted) {
                    Uint8_t *b = bytes(p);
                    memmove(b + dir_off(p, i), b + dir_off(p, i + 1), 4 * ((Size_t)count(p) - i - 1));
                    put(p, kCount, (Uint16_t)(count(p) - 1));
                    bRemoved = true;
                } else {
                    i++;
                }
            }
            // The positions after a removed entry have shifted, so the recorded insert run no
            // longer holds.
            if (bRemoved) {
                bytes(p)[P(p) + kTidy] = PLB_TIDY_CHAOTIC;
                put(p, kLastPos, PLBLOCK_NO_POS);
            }
        }
        its_set_base(pIts, aScn[k].dwScnBase);
        its_set_wrap(pIts, aScn[k].wScnWrap);
        its_set_state(pIts, aState[k] == TXN_STATE_UPPERBOUND ? ITS_STATE_UPPERBOUND : ITS_STATE_COMMITTED);
    }
    if (isCscSet) {
        txn_set_clean_scn(txn(p), snapScn);
    }
    return TRUE;
}

Bool_t plblock_cleanout_item_redo(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pCount = LRDecodedField(pDec, "byCount"), *pIds = LRDecodedField(pDec, "byIter"),
                    *pStates = LRDecodedField(pDec, "byTxnStatus"), *pScns = LRDecodedField(pDec, "lwSCN"),
                    *pFlag = LRDecodedField(pDec, "isUpperBound"), *pCsc = LRDecodedField(pDec, "cscScn");
    // The cscScn field is not required here, as it is read only when the flag is set.
    if (pCount == nullptr || pIds == nullptr || pStates == nullptr || pScns == nullptr || pFlag == nullptr) {
        return corrupt("leaf cleanout record without a field it needs");
    }
    Count8_t n = (Count8_t)pCount->v;
    if ((n > 0 && (pIds->p == nullptr || pStates->p == nullptr || pScns->p == nullptr)) || pIds->dwLen < n ||
        pStates->dwLen < n || pScns->dwLen < n) {
        return corrupt("leaf cleanout record shorter than its count");
    }
    std::vector<Scn_t> scns(n);
    for (Count8_t k = 0; k < n; k++) {
        scns[k].QuadPart = kv_get_le64(pScns->p + 8 * (Size_t)k);
    }
    Scn_t snap;
    snap.QuadPart = pFlag->v != 0 && pCsc != nullptr && pCsc->bPresent ? pCsc->v : 0;
    return plblock_cleanout_its(p, n, pIds->p, pStates->p, scns.data(), pFlag->v != 0, snap);
}

// Cleans the slots that the snapshot lets it settle. For a current page the change is logged
// before it is made; a consistent-read copy is changed without any log. Finding nothing to clean
// is a success and writes nothing.
Bool_t plblock_cleanout(AcXid_t aXid, SnapshotDescP_t pss, PageP_t p, Bool_t bNeedLogging, Bool_t bCRPage,
                        Count16_t *pItemId)
{
    SnapshotDesc_t own;
    if (pss == nullptr) {
        SnapshotDescP_t pTx = acc_snapshot_desc(aXid);
        if (pTx == nullptr) {
            return FALSE;
        }
        own = *pTx;
        // Below isolation level 2 the current system SCN replaces the snapshot's, so transactions
        // committed since the snapshot can be cleaned too. Higher levels keep their own snapshot.
        if (acc_iso_level(aXid) < 2) {
            own.snapScn = acc_sys_scn();
        }
        pss = &own;
    }
    Entries e;
    if (!block_clean_out_find_its(txn(p), pss, e.ids, e.states, e.scns, &e.n, &e.bCsc)) {
        return FALSE;
    }
    if (e.n == 0) {
        return TRUE;
    }
    // The caller's position is corrected now, because the directory must still show the entries
    // about to go.
    if (pItemId != nullptr) {
        recompute_itemid(p, e, pItemId);
    }
    if (bCRPage) {
        return plblock_cleanout_its(p, (Count8_t)e.n, e.ids, e.states, e.scns, e.bCsc, pss->snapScn);
    }
    bool bUnlogged = !bNeedLogging && g_bNormalNologging;
    if (!acc_pre_update(aXid, p)) {
        return FALSE;
    }
    if (bUnlogged ? LRWriteEmptyRedoLog(aXid, p) == 0
                  : !LRWriteRedoLog(aXid, LR_PLBLOCK_CLEANOUT_ITEM, p, (Uint8_t)e.n, (const void *)e.ids,
                                    (const void *)e.states, (const void *)e.scns, (Uint8_t)(e.bCsc ? 1 : 0),
                                    pss->snapScn)) {
        return FALSE;
    }
    if (!plblock_cleanout_its(p, (Count8_t)e.n, e.ids, e.states, e.scns, e.bCsc, pss->snapScn)) {
        return FALSE;
    }
    if (bUnlogged) {
        return TRUE;
    }
    bump_sequence(p);
    return acc_update_page_info(aXid, p, 2);
}

Bool_t PLBlockCleanout(AcXid_t aXid, SnapshotDescP_t pss, PageP_t p, Bool_t bNeedLogging)
{
    return plblock_cleanout(aXid, pss, p, bNeedLogging, FALSE, nullptr);
}

// Stamps a commit into the slot without touching items or reservations. Only the SCN base fits, as
// the wrap field still holds reserved bytes, so the commit's wrap must equal the one in the page's
// CSC. Returns FALSE if no active slot belongs to the transaction.
Bool_t PLBlockFastCleanout(AcXid_t aXid, PhyXid_t pXid, Scn_t commitScn, PageP_t p)
{
    if (commitScn.wScnWrap != PLBlockGetCsc(p).wScnWrap) {
        return FALSE;
    }
    for (Count8_t i = 0; i < txn_its_num(txn(p)); i++) {
        ItsBytesP_t s = txn_its(txn(p), i);
        if (its_xid(s).QuadPart == pXid.QuadPart && its_state(s) == ITS_STATE_ACTIVE &&
            its_base(s) == aXid.dwQuadPart) {
            its_set_state(s, ITS_STATE_FASTCLEANOUT);
            // The base held the transaction id until now, which is why the id is compared before
            // this line.
            its_set_base(s, commitScn.dwScnBase);
            return TRUE;
        }
    }
    return FALSE;
}

namespace {

struct Asked {
    Mode8_t t;
    Scn_t c;
};

// The slot's base is handed over as a transaction id only with bWithXid. Callers set it for slots
// that still look active, and leave it off for ITS_UNDECIDED.
Asked ask(const Uint8_t *pIts, bool bWithXid, SnapshotDescP_t pss)
{
    Asked a;
    a.t = acc_txn_state(bWithXid ? acxid_of(its_base(pIts)) : acxid_none(), its_xid(pIts), pss, &a.c);
    return a;
}

void fast_clean(PageP_t p, ItsBytesP_t pIts, const Asked &a)
{
    // With another wrap the SCN could not be rebuilt from its base alone, so the slot is left for
    // a full cleanout.
    if (a.c.wScnWrap == PLBlockGetCsc(p).wScnWrap) {
        plblock_fastcleanout(txn(p), pIts, a.c, a.t);
    }
}

BUStatus_t conflict(PageP_t p)
{
    report_concurrent(p, "索引项存在，对应ITS中事务已提交，但是SCN大于事务snapscn");
    return BT_UPDATE_ILLEGAL;
}

// A commit exactly at the snapshot's SCN counts as settled.
bool settled_below(const Asked &a, SnapshotDescP_t pss)
{
    return (a.t == TXN_STATE_COMMITTED || a.t == TXN_STATE_UPPERBOUND) && !scn_above(a.c, pss->snapScn);
}

} // namespace

// Decides whether a writer may go on, must wait for *pHolder, or has lost. An update or delete
// needs a live item, an insert a deleted one. Slots of ended transactions may be stamped on the
// way, so the page can change even when the answer is a refusal.
BUStatus_t PLBlockGetItemVisibility(AcXid_t aXid, SnapshotDescP_t pss, PageP_t p, Count16_t wItemId,
                                    AcXid_t *pHolder, Bool_t isInsertOp, Bool_t bClustered, Bool_t *cscMustDo)
{
    *pHolder = acxid_none();
    ItemHeader_t it;
    if (!plblock_select_item(p, wItemId, &it)) {
        return BT_UPDATE_ILLEGAL;
    }
    Id8_t s = it.byItsId;
    bool bNoSlot = s == ITS_NONE || s >= txn_its_num(txn(p));
    ItsBytesP_t pIts = bNoSlot ? nullptr : txn_its(txn(p), s);
    // An item without a usable slot also gets ITS_OTHER_ACTIVE, so that value proves an active
    // slot only together with a pIts that is not null.
    Mode_t v = bNoSlot ? ITS_OTHER_ACTIVE : block_get_its_visibility(txn(p), s, acxid_none(), pss);
    SnapshotDescP_t pOwn = acc_snapshot_desc(aXid);
    bool bOwn = pIts != nullptr && pOwn != nullptr && its_xid(pIts).QuadPart == pOwn->pXid.QuadPart;
    if (!isInsertOp) {
        // A deleted item can never be updated: the writer waits while the deleter is active and
        // gets a conflict in all other cases.
        if (it.bIsDeleted) {
            if (v == ITS_OTHER_ACTIVE && pIts != nullptr) {
                *pHolder = acxid_of(its_base(pIts));
                Asked a = ask(pIts, true, pss);
                if (a.t == TXN_STATE_ACTIVE) {
                    return BT_UPDATE_HAVE_TO_WAIT;
                }
                fast_clean(p, pIts, a);
            }
            return conflict(p);
        }
        if (bNoSlot) {
            // With the slot gone, the page's CSC is all that is left to compare. If it is newer
            // than the snapshot, the item may have changed since, so a clustered page refuses.
            if (bClustered && scn_key(pss->snapScn) < scn_key(PLBlockGetCsc(p))) {
                report_concurrent(p, "索引项存在,指向的ITS项为无效,页面CSC已大于SnapScn");
                return BT_UPDATE_ILLEGAL;
            }
            return BT_UPDATE_LEGAL;
        }
        switch (v) {
        case ITS_UNDECIDED: {
            Asked a = ask(pIts, false, pss);
            if (!settled_below(a, pss)) {
                return conflict(p);
            }
            break;
        }
        case ITS_OTHER_ACTIVE: {
            *pHolder = acxid_of(its_base(pIts));
            Asked a = ask(pIts, true, pss);
            // The slot still looks active, but its transaction ended within the snapshot. The slot
            // is stamped if possible, and cscMustDo asks the caller for a cleanout.
            if (settled_below(a, pss)) {
                fast_clean(p, pIts, a);
                *cscMustDo = TRUE;
                return BT_UPDATE_LEGAL;
            }
            if (a.t == TXN_STATE_ACTIVE) {
                return BT_UPDATE_HAVE_TO_WAIT;
            }
            fast_clean(p, pIts, a);
            return conflict(p);
        }
        case ITS_VISIBLE:
            if (bOwn) {
                return BT_UPDATE_IS_SELF;
            }
            break;
        default:
            return conflict(p);
        }
        // A slot in a fast state still holds its reservation, which only the full cleanout gives
        // back, hence the request.
        Mode16_t st = its_state(pIts);
        if (st == ITS_STATE_FASTCLEANOUT || st == ITS_STATE_FASTUPPERBOUND) {
            *cscMustDo = TRUE;
        }
        return BT_UPDATE_LEGAL;
    }
    if (!it.bIsDeleted) {
        // A live item with the same key is a duplicate unless another transaction may still be
        // changing it. If that one is active the insert waits; once it has ended, the key is
        // reported as a duplicate.
        if (bNoSlot || v != ITS_OTHER_ACTIVE) {
            ELOGSetLastErrorNoMsg(ACC_ERR_DUP_KEY);
            return BT_UPDATE_ILLEGAL;
        }
        *pHolder = acxid_of(its_base(pIts));
        Asked a = ask(pIts, true, pss);
        if (a.t == TXN_STATE_ACTIVE) {
            return BT_UPDATE_HAVE_TO_WAIT;
        }
        ELOGSetLastErrorNoMsg(ACC_ERR_DUP_KEY);
        fast_clean(p, pIts, a);
        return BT_UPDATE_ILLEGAL;
    }
    if (bNoSlot) {
        // The deleting transaction's slot has passed on: its delete is
        // long settled.
        return BT_UPDATE_LEGAL;
    }
    switch (v) {
    case ITS_UNDECIDED:
        return settled_below(ask(pIts, false, pss), pss) ? BT_UPDATE_LEGAL : conflict(p);
    case ITS_OTHER_ACTIVE: {
        *pHolder = acxid_of(its_base(pIts));
        Asked a = ask(pIts, true, pss);
        if (settled_below(a, pss)) {
            fast_clean(p, pIts, a);
            return BT_UPDATE_LEGAL;
        }
        if (a.t == TXN_STATE_ACTIVE) {
            return BT_UPDATE_HAVE_TO_WAIT;
        }
        fast_clean(p, pIts, a);
        return conflict(p);
    }
    case ITS_VISIBLE:
        // A key the same transaction deleted earlier is reported as its own, so the caller can
        // tell it from one deleted by others.
        return bOwn ? BT_UPDATE_IS_SELF : BT_UPDATE_LEGAL;
    default:
        return conflict(p);
    }
}

// A variant that only reads: it stamps no slots and asks for no cleanout.
BUStatus_t PLBlockGetItemVisibilityForXCheck(AcXid_t, SnapshotDescP_t pss, PageP_t p, Count16_t wItemId,
                                             AcXid_t *pHolder)
{
    *pHolder = acxid_none();
    ItemHeader_t it;
    if (!plblock_select_item(p, wItemId, &it)) {
        return BT_UPDATE_ILLEGAL;
    }
    if (it.byItsId != ITS_NONE && it.byItsId < txn_its_num(txn(p))) {
        ItsBytesP_t pIts = txn_its(txn(p), it.byItsId);
        Mode_t v = block_get_its_visibility(txn(p), it.byItsId, acxid_none(), pss);
        if (v == ITS_OTHER_ACTIVE) {
            *pHolder = acxid_of(its_base(pIts));
            if (ask(pIts, true, pss).t == TXN_STATE_ACTIVE) {
                return BT_UPDATE_HAVE_TO_WAIT;
            }
        } else if (v > ITS_OTHER_ACTIVE) {
            return BT_UPDATE_ILLEGAL;
        }
    }
    return it.bIsDeleted ? BT_UPDATE_ILLEGAL : BT_UPDATE_LEGAL;
}

namespace {

// Reads the undo record of a slot image and steps the image back to the slot
// as it was before that change; FALSE when the record cannot be read or the
// chain does not move.
bool step_back(IntTxnSlot_t *pImg, Size16_t *pwFsc)
{
    const AccServices_t *ps = AccGetServices();
    static thread_local Uint8_t aRec[PAGE_SIZE_DATA];
    Size32_t dw = 0;
    // The old address is kept because LRUndoGetPrevIts overwrites the image. An unchanged address
    // would make the callers' loops run forever.
    RowIdPart_t was = pImg->ripUla;
    if (ps->pfnReadUndoLog == nullptr || !ps->pfnReadUndoLog(pImg->upXid, was, &dw, aRec) ||
        dw > sizeof(aRec) || !LRUndoGetPrevIts(dw, aRec, (Caddr_t)pImg, pwFsc)) {
        return false;
    }
    if (pImg->ripUla.QuadPart == was.QuadPart) {
        return corrupt("undo chain of a slot does not move");
    }
    return true;
}

Scn_t image_scn(PageP_t p, const IntTxnSlot_t &img)
{
    Uint8_t b[ITS_SIZE];
    its_store(b, &img);
    return its_scn(txn(p), b);
}

} // namespace

// Tells whether an item fits while leaving room to rebuild the versions the snapshot still needs.
// With 200 bytes available and an item of 50, the need is 56: 100 bytes of older claims pass
// (156), 160 do not (216).
Bool_t PLBlockCheckSpaceSafe(AcXid_t, PageP_t p, Scn_t snapScn, Size16_t wItemSize)
{
    Size_t need = (Size_t)wItemSize + 6;
    Size_t avail = get(p, kAvail);
    if (avail < need) {
        return FALSE;
    }
    Count8_t n = txn_its_num(txn(p));
    if (n == 0) {
        return TRUE;
    }
    Uint64_t lwClean = scn_key(PLBlockGetCsc(p));
    Size_t sum = 0;
    for (Count8_t i = 0; i < n; i++) {
        const Uint8_t *s = txn_its(txn(p), i);
        // An active slot's reservation is still withheld from kAvail, so it needs no second count.
        if (its_state(s) == ITS_STATE_ACTIVE) {
            continue;
        }
        IntTxnSlot_t img;
        its_load(s, &img);
        Scn_t scn = image_scn(p, img);
        while (scn_above(scn, snapScn)) {
            Uint64_t examined = scn_key(scn);
            IntTxnSlot_t prev = img;
            Size16_t wFsc = 0;
            if (!step_back(&img, &wFsc)) {
                return FALSE;
            }
            // A change no newer than the page's CSC has been cleaned and its reservation returned
            // to kAvail, so the space it freed is counted again here.
            if (lwClean >= examined) {
                sum += wFsc;
                if (avail < sum + need) {
                    return FALSE;
                }
            }
            // Earlier changes of the same transaction add nothing more.
            while (img.upXid.QuadPart == prev.upXid.QuadPart && img.lwScn.QuadPart != 0) {
                if (!step_back(&img, &wFsc)) {
                    return FALSE;
                }
            }
            // The image now shows the slot's previous holder, which may be newer than the snapshot
            // as well.
            scn = image_scn(p, img);
        }
    }
    return avail >= sum + need ? TRUE : FALSE;
}

// Tells whether a reader can use the page as it stands, and stamps committed slots it meets if the
// latch can be upgraded. A failed upgrade does not affect the answer.
Bool_t PLBlockIsBlkConsistent(PageP_t p, Handle_t, SnapshotDescP_t pss)
{
    Count8_t n = txn_its_num(txn(p));
    if (pss == nullptr || n == 0) {
        return TRUE;
    }
    const AccServices_t *ps = AccGetServices();
    bool bUpgraded = false, bTried = false, bChanged = false, bConsistent = true;
    for (Count8_t i = 0; i < n && bConsistent; i++) {
        ItsBytesP_t s = txn_its(txn(p), i);
        Mode_t v = block_get_its_visibility(txn(p), i, acxid_none(), pss);
        if (v == ITS_VISIBLE) {
            continue;
        }
        if (v == ITS_INVISIBLE) {
            bConsistent = false;
        } else if (v == ITS_UNDECIDED) {
            bConsistent = settled_below(ask(s, false, pss), pss);
        } else {
            Asked a = ask(s, true, pss);
            if (a.t != TXN_STATE_COMMITTED && a.t != TXN_STATE_UPPERBOUND) {
                bConsistent = false;
                // Leaves the loop instead of returning, so that the dirty mark and the latch
                // downgrade below still happen.
                break;
            }
            bool bCurrent = ps->pfnIsCurrent == nullptr || ps->pfnIsCurrent(p);
            // A copy may be stamped only with commits its own SCN already covers; a current page
            // has no such limit.
            bool bCovered = bCurrent || (ps->pfnGetCRScn != nullptr && !scn_above(a.c, ps->pfnGetCRScn(p)));
            if (a.c.wScnWrap == PLBlockGetCsc(p).wScnWrap && bCovered) {
                if (!bTried) {
                    // The upgrade is tried once per call, whatever its outcome.
                    bTried = true;
                    bUpgraded = ps->pfnTryUpgrade != nullptr && ps->pfnTryUpgrade(p);
                }
                if (bUpgraded) {
                    plblock_fastcleanout(txn(p), s, a.c, a.t);
                    bChanged = true;
                }
            }
            if (scn_above(a.c, pss->snapScn)) {
                bConsistent = false;
            }
        }
    }
    if (bChanged) {
        acc_mark_dirty_nolog(p);
    }
    if (bUpgraded && ps->pfnDegradeLatch != nullptr) {
        ps->pfnDegradeLatch(p);
    }
    return bConsistent ? TRUE : FALSE;
}

namespace {

// Undoes on the copy the changes of the transaction holding slot i, newest
// first, while the slot still names it (and, for the reader's own, while
// they are newer than the reader's statement). Stops with an error when the
// chain does not move.
bool undo_slot(AcXid_t aXid, PageP_t p, Id8_t i, SnapshotDescP_t pss, bool bOwn)
{
    const AccServices_t *ps = AccGetServices();
    static thread_local Uint8_t aRec[PAGE_SIZE_DATA];
    // Remembered because undo restores the slot's earlier holder; a different id is the sign that
    // this transaction's changes are gone.
    PhyXid_t xid = its_xid(txn_its(txn(p), i));
    for (;;) {
        if (i >= txn_its_num(txn(p))) {
            return corrupt("undo took away the slot it was following");
        }
        // The slot is looked up again in each round, since undo works on the page that holds it.
        const Uint8_t *s = txn_its(txn(p), i);
        if (kv_get_le64(s + 8) == 0 || its_xid(s).QuadPart != xid.QuadPart ||
            (bOwn && acc_compare_ula(its_ula(s), pss->snapUla) <= 0)) {
            return true;
        }
        RowIdPart_t ula = its_ula(s);
        Uint64_t lwWord = kv_get_le64(s + 8);
        Size32_t dw = 0;
        if (ps->pfnReadUndoLog == nullptr || ps->pfnUndo == nullptr ||
            !ps->pfnReadUndoLog(xid, ula, &dw, aRec) || dw > sizeof(aRec) ||
            !ps->pfnUndo(aXid, pss->pXid, ula, p, dw, aRec)) {
            return false;
        }
        s = txn_its(txn(p), i);
        if (its_ula(s).QuadPart == ula.QuadPart && kv_get_le64(s + 8) == lwWord &&
            its_xid(s).QuadPart == xid.QuadPart) {
            return corrupt("undo chain of a slot does not move");
        }
    }
}

} // namespace

// Turns a copy of the page into what the snapshot sees. Unfinished changes of others and the
// reader's own later ones are undone first, then commits above the snapshot. CRScn is lowered
// along the way to tell how far back the copy now stands.
Bool_t PLBlockRollback(AcXid_t aXid, PageP_t p, SnapshotDescP_t pss, CRStatP_t pcr)
{
    Scn_t sys = acc_sys_scn();
    // The first cleanout works as of the copy's own SCN, the second as of the reader's snapshot.
    // Both change only the copy and write no log.
    SnapshotDesc_t atCopy = *pss;
    atCopy.snapScn = pcr->CRScn;
    if (!plblock_cleanout(aXid, &atCopy, p, FALSE, TRUE, nullptr) ||
        !plblock_cleanout(aXid, pss, p, FALSE, TRUE, nullptr)) {
        return FALSE;
    }
    pcr->CRCXid = pss->pXid;
    pcr->CRUla = pss->snapUla;
    for (Id8_t i = 0; i < txn_its_num(txn(p)); i++) {
        const Uint8_t *s = txn_its(txn(p), i);
        if (its_state(s) != ITS_STATE_ACTIVE || kv_get_le64(s + 8) == 0) {
            continue;
        }
        bool bOwn = its_xid(s).QuadPart == pss->pXid.QuadPart;
        // The reader's own changes up to its statement's start stay visible.
        if (bOwn && acc_compare_ula(its_ula(s), pss->snapUla) <= 0) {
            continue;
        }
        PhyXid_t xid = its_xid(s);
        if (!undo_slot(aXid, p, i, pss, bOwn)) {
            return FALSE;
        }
        if (scn_key(sys) < scn_key(pcr->CRScn)) {
            pcr->CRScn = sys;
        }
        pcr->CRRXid = xid;
    }
    // Then the committed changes the snapshot must not see, newest first.
    for (Count_t nRounds = 0;; nRounds++) {
        // Each round should move a slot back; the limit ends the loop if a damaged chain keeps it
        // from settling.
        if (nRounds > (Count_t)ITS_MAX * 65536) {
            return corrupt("consistent-read rollback does not end");
        }
        Int_t nPick = -1;
        Scn_t pick;
        pick.QuadPart = 0;
        for (Id8_t i = 0; i < txn_its_num(txn(p)); i++) {
            const Uint8_t *s = txn_its(txn(p), i);
            Mode16_t st = its_state(s);
            if (st == ITS_STATE_ACTIVE || st > ITS_STATE_FASTUPPERBOUND) {
                continue;
            }
            Scn_t c = its_scn(txn(p), s);
            if (!scn_above(c, pss->snapScn)) {
                continue;
            }
            // The highest SCN goes first. On a tie a slot with an exact commit SCN is preferred to
            // one with only an upper bound.
            bool bReplaces =
                nPick < 0 || scn_above(c, pick) ||
                (scn_key(c) == scn_key(pick) && (st == ITS_STATE_COMMITTED || st == ITS_STATE_FASTCLEANOUT));
            if (bReplaces) {
                nPick = i;
                pick = c;
            }
        }
        if (nPick < 0) {
            return TRUE;
        }
        pcr->CRScn = pick;
        const Uint8_t *s = txn_its(txn(p), (Id8_t)nPick);
        // Without an undo address there is no chain to follow. The page's content is taken back as
        // a bulk load, which ends the work at once.
        if (its_ula(s).QuadPart == 0) {
            if (!plblock_bulk_load_undo(aXid, p, FALSE)) {
                return FALSE;
            }
            pcr->CRScn = scn_minus_one(pcr->CRScn);
            return TRUE;
        }
        if (!undo_slot(aXid, p, (Id8_t)nPick, pss, false)) {
            return FALSE;
        }
        // The copy now stands just before the undone commit: for a pick of 500, CRScn becomes 499.
        // The slots are then searched again, as the restored holder may also be too new.
        pcr->CRScn = scn_minus_one(pcr->CRScn);
    }
}
