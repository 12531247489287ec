// Heap data page: cleanout, fast cleanout, item visibility and the
// consistent-read callbacks (see heap_page.h).
#include <memory>

#include "os/kv_assert.h"
#include "src/access/table/phblock_internal.h"

using namespace phb;

namespace {

// Bounds the walks over undo chains: a chain that does not end within them
// is taken as damaged.
constexpr Count_t kMaxChain = 1u << 20;

// The caller's snapshot, for operations given none; read-committed callers
// see the current change number.
SnapshotDesc_t own_snapshot(AcXid_t aXid)
{
    // The invalid transaction id stays in place when the caller has no snapshot of its own, so no
    // slot owner is mistaken for the caller.
    SnapshotDesc_t ss = {};
    ss.pXid.QuadPart = INVALID_ID64;
    SnapshotDescP_t pss = aXid.dwQuadPart != INVALID_ACXID ? acc_snapshot_desc(aXid) : nullptr;
    if (pss != nullptr) {
        ss = *pss;
    }
    // Below level 2 the SCN alone is replaced; the transaction id and undo position taken from the
    // descriptor stay as they were.
    if (acc_iso_level(aXid) < 2) {
        ss.snapScn = acc_sys_scn();
    }
    return ss;
}

// Fast-cleans an ACTIVE slot whose transaction committed at c, upgrading a
// shared latch for it when it can without waiting. *pbUpgraded says whether
// this call holds an upgraded latch.
void fast_clean_in_place(PageP_t p, Id8_t s, Scn_t c, Mode8_t t, Bool_t bXlatch, bool *pbUpgraded)
{
    // A page copy that is not current and whose consistent-read SCN lies below c stands for a
    // moment before this commit, so the commit must not be written into it. With no pfnIsCurrent
    // service the page counts as current.
    const AccServices_t *ps = AccGetServices();
    auto copy_too_old = [&] {
        bool bCurrent = ps->pfnIsCurrent == nullptr || ps->pfnIsCurrent(p);
        return !bCurrent && ps->pfnGetCRScn != nullptr && scn_key(ps->pfnGetCRScn(p)) < scn_key(c);
    };
    if (copy_too_old()) {
        return;
    }
    // *pbUpgraded lives in the caller, so a walk over several slots upgrades once and gives the
    // latch back once. When the upgrade is refused the slot simply stays active: the cleaning
    // saves later readers work, and the caller's answer does not depend on it.
    if (!bXlatch && !*pbUpgraded) {
        if (ps->pfnTryUpgrade == nullptr || !ps->pfnTryUpgrade(p)) {
            return;
        }
        *pbUpgraded = true;
        // Asked again because the first answer was taken under the weaker latch. *pbUpgraded is
        // already true here, so the caller still degrades after this early return.
        if (copy_too_old()) {
            return;
        }
    }
    phblock_fastcleanout(slot(p, s), c, txn_clean_scn(txn(p)), t == TXN_STATE_UPPERBOUND ? TRUE : FALSE);
    acc_mark_dirty_nolog(p);
}

// Takes back an upgrade made by fast_clean_in_place. A latch the caller already held exclusively
// leaves bUpgraded false and is not touched.
void degrade(PageP_t p, bool bUpgraded)
{
    const AccServices_t *ps = AccGetServices();
    if (bUpgraded && ps->pfnDegradeLatch != nullptr) {
        ps->pfnDegradeLatch(p);
    }
}

} // namespace

// ---- cleanout

void phblock_cleanout_its(PageP_t p, Id8_t i, Scn_t scnCommit, Mode8_t txnState)
{
    // In these three states the wrap field holds a count of bytes to give back to the page's
    // available space, not the high part of an SCN. It has to be added before its_set_wrap below
    // overwrites it. A slot already in a final state is not credited, so cleaning it twice does
    // not count the space twice.
    ItsBytesP_t s = slot(p, i);
    Mode16_t w = its_state(s);
    if (w == ITS_STATE_FASTCLEANOUT || w == ITS_STATE_ACTIVE || w == ITS_STATE_FASTUPPERBOUND) {
        add(p, kAvail, its_wrap(s));
    }
    // This range test depends on the numeric order of the state constants. A nonzero txnState
    // records the SCN as an upper bound, zero as the exact commit SCN.
    if (w >= ITS_STATE_UPPERBOUND && w <= ITS_STATE_FASTUPPERBOUND) {
        its_set_base(s, scnCommit.dwScnBase);
        its_set_wrap(s, scnCommit.wScnWrap);
        its_set_state(s, txnState != 0 ? ITS_STATE_UPPERBOUND : ITS_STATE_COMMITTED);
    }
}

// Asks block_clean_out_find_its which slots can be closed, logs that decision if required, then
// applies it slot by slot through phblock_cleanout_its. FALSE from any step before the loop leaves
// the slots as they were.
Bool_t phblock_cleanout(AcXid_t aXid, SnapshotDescP_t pss, PageP_t p, Mode8_t byNeedLogging, Bool_t bCRPage)
{
    SnapshotDesc_t local;
    if (pss == nullptr) {
        local = own_snapshot(aXid);
        pss = &local;
    }
    Id8_t ids[ITS_MAX];
    Mode8_t states[ITS_MAX];
    Scn_t scns[ITS_MAX];
    Count_t n = 0;
    Bool8_t bCsc = FALSE;
    if (!block_clean_out_find_its(txn(p), pss, ids, states, scns, &n, &bCsc)) {
        return FALSE;
    }
    // With no slot to close, neither the page nor the log is touched, and the clean SCN stays too.
    if (n == 0) {
        return TRUE;
    }
    // There are three ways on: a consistent-read copy is changed privately, an unlogged page is
    // announced and marked dirty, and any other page gets a redo record. That record carries the
    // same ids, states and SCNs that the loop below applies, and it is written before the page
    // changes.
    bool bSilent = false;
    if (byNeedLogging == 0 && bCRPage) {
        bSilent = true;
    } else if (unlogged(byNeedLogging)) {
        bSilent = true;
        if (!acc_pre_update(aXid, p)) {
            return FALSE;
        }
        acc_mark_dirty_nolog(p);
    } else if (!acc_pre_update(aXid, p) ||
               !LRWriteRedoLog(aXid, LR_PHBLOCK_CLEANOUT, p, (Uint8_t)bCsc, pss->snapScn, (Uint8_t)n,
                               (const void *)ids, (const void *)states, (const void *)scns)) {
        return FALSE;
    }
    for (Count_t k = 0; k < n; k++) {
        phblock_cleanout_its(p, ids[k], scns[k], states[k]);
    }
    // The page's clean SCN moves up to the snapshot when the search allowed it. Readers compare
    // against this SCN first, so raising it without bCsc could make them trust or reject the page
    // wrongly.
    if (bCsc) {
        txn_set_clean_scn(txn(p), pss->snapScn);
    }
    return bSilent ? TRUE : finish(aXid, p, false);
}

// Stores just the low part of the commit SCN, since the wrap field still holds the space credit
// that phblock_cleanout_its will need. The high part is later borrowed from the page's clean SCN,
// hence the demand that both wraps agree: commit 3/500 on a page cleaned at 3/400 is stored as
// 500, while on one cleaned at 4/10 it is refused.
Bool_t phblock_fastcleanout(ItsBytesP_t s, Scn_t lwCommitScn, Scn_t lwCleanoutScn, Bool_t bIsUpperBound)
{
    if (lwCommitScn.wScnWrap != lwCleanoutScn.wScnWrap) {
        return FALSE;
    }
    // A slot that has already left the active state counts as success, so a repeated call is
    // harmless. In an active slot the base field holds the owner's transaction id, which the next
    // line replaces.
    if (its_state(s) != ITS_STATE_ACTIVE) {
        return TRUE;
    }
    its_set_base(s, lwCommitScn.dwScnBase);
    its_set_state(s, bIsUpperBound ? ITS_STATE_FASTUPPERBOUND : ITS_STATE_FASTCLEANOUT);
    return TRUE;
}

// Finds the slot by its owner and closes it in memory; marking the page dirty is left to the
// caller. FALSE means that the SCN wraps differ or that no slot belongs to pXid.
Bool_t PHBlockFastCleanout(AcXid_t, PhyXid_t pXid, Scn_t CommitScn, PageP_t p)
{
    const Scn_t clean = txn_clean_scn(txn(p));
    if (CommitScn.wScnWrap != clean.wScnWrap || nits(p) == 0) {
        return FALSE;
    }
    for (Count8_t i = 0; i < nits(p); i++) {
        if (its_xid(slot(p, i)).QuadPart == pXid.QuadPart) {
            return phblock_fastcleanout(slot(p, i), CommitScn, clean, FALSE);
        }
    }
    return FALSE;
}

// ---- visibility

Bool_t phblock_is_item_visiable_without_its(SnapshotDescP_t pss, PageP_t p, Id16_t wItemId)
{
    // The item names no slot, so any slot may have changed it after the snapshot. Each slot's undo
    // chain is walked backwards on a private copy of the slot until it reaches a state the
    // snapshot may see. Meeting a record for this item on the way means its present form is too
    // new. A chain that cannot be read also gives FALSE.
    const AccServices_t *ps = AccGetServices();
    std::unique_ptr<Uint8_t[]> rec(new Uint8_t[PAGE_SIZE_DATA]);
    for (Count8_t i = 0; i < nits(p); i++) {
        Uint8_t img[ITS_SIZE];
        memcpy(img, slot(p, i), ITS_SIZE);
        Count_t steps = 0;
        for (;;) {
            if (its_state(img) != ITS_STATE_ACTIVE && !scn_above(its_scn(txn(p), img), pss->snapScn)) {
                break;
            }
            const PhyXid_t x = its_xid(img);
            const RowIdPart_t ula = its_ula(img);
            if (ula.QuadPart == 0) {
                break;
            }
            Size32_t dw = 0;
            Id16_t wChanged = 0xFFFF;
            if (++steps > kMaxChain || ps->pfnReadUndoLog == nullptr ||
                !ps->pfnReadUndoLog(x, ula, &dw, rec.get()) || dw > PAGE_SIZE_DATA ||
                !LRUndoForVisiable(dw, rec.get(), (Caddr_t)img, &wChanged)) {
                return FALSE;
            }
            // An invalidation record concerns entry 0, the one phblock_log_invalid_undo restores,
            // so its item number is set here.
            if (rec[0] == LR_PHBLOCK_INVALID_ITEM) {
                wChanged = 0;
            }
            if (wChanged == wItemId) {
                return FALSE;
            }
            // The record handed the slot back to an earlier transaction. The top of the loop must
            // judge that one's commit SCN before its chain is followed.
            if (its_xid(img).QuadPart != x.QuadPart) {
                continue;
            }
            if (its_state(img) == ITS_STATE_ACTIVE) {
                continue;
            }
            if (!scn_above(its_scn(txn(p), img), pss->snapScn)) {
                break;
            }
        }
    }
    return TRUE;
}

// Tries the cheap answers first: item number, clean SCN, slot state, then a page cleanout, and
// last the transaction's own state. Slot answers are returned unconverted, so ITS_VISIBLE and
// ITS_INVISIBLE must keep the same values as their PHB_VIS counterparts.
Mode_t phblock_get_item_visibility(AcXid_t aXid, SnapshotDescP_t pss, PageP_t p, Id16_t wItemId,
                                   Mode8_t byNeedLogging, Bool_t *pbIsCleanout, Bool_t bXlatch,
                                   AcXid_t *paXidWaiting)
{
    if (paXidWaiting != nullptr) {
        *paXidWaiting = acxid_none();
    }
    if (pss == nullptr || !phblock_header_ok(p)) {
        return PHB_VIS_FAILED;
    }
    if (wItemId >= count(p)) {
        return PHB_VIS_INVISIBLE;
    }
    Id8_t s = dir_its(p, wItemId);
    // Without a slot, a clean SCN at or below the snapshot proves the item old enough. Otherwise
    // the undo chains have to be searched.
    if (s == ITS_NONE) {
        if (!scn_above(txn_clean_scn(txn(p)), pss->snapScn)) {
            return PHB_VIS_VISIBLE;
        }
        return phblock_is_item_visiable_without_its(pss, p, wItemId) ? PHB_VIS_VISIBLE : PHB_VIS_INVISIBLE;
    }
    if (s >= nits(p)) {
        corrupt("heap item names a slot past the slot array");
        return PHB_VIS_FAILED;
    }
    Mode_t a = block_get_its_visibility(txn(p), s, aXid, pss);
    if (a == ITS_VISIBLE || a == ITS_INVISIBLE) {
        return a;
    }
    Bool_t bLocal = FALSE;
    // The flag works both ways: TRUE on entry suppresses the cleanout, and TRUE on return lets a
    // caller scanning the page skip it for the next items.
    Bool_t *pbClean = pbIsCleanout != nullptr ? pbIsCleanout : &bLocal;
    // A cleanout changes the page: it is tried only under an exclusive latch.
    if (!*pbClean && bXlatch) {
        // A null snapshot makes the cleanout use the caller's own one, not pss, which may be
        // older.
        if (!phblock_cleanout(aXid, nullptr, p, byNeedLogging, FALSE)) {
            return PHB_VIS_FAILED;
        }
        *pbClean = TRUE;
        s = dir_its(p, wItemId);
        if (s == ITS_NONE || s >= nits(p)) {
            return PHB_VIS_FAILED;
        }
        a = block_get_its_visibility(txn(p), s, aXid, pss);
        if (a == ITS_VISIBLE || a == ITS_INVISIBLE) {
            return a;
        }
    }
    const Uint8_t *q = slot(p, s);
    const bool bActiveSlot = its_state(q) == ITS_STATE_ACTIVE;
    Scn_t c;
    // The base field is a transaction id in an active slot and part of an SCN in other states, so
    // it is passed on in the first case alone.
    Mode8_t t = acc_txn_state(a == ITS_OTHER_ACTIVE && bActiveSlot ? acxid_of(its_base(q)) : acxid_none(),
                              its_xid(q), pss, &c);
    if (t == TXN_STATE_ACTIVE) {
        if (paXidWaiting != nullptr && bActiveSlot) {
            *paXidWaiting = acxid_of(its_base(q));
        }
        return PHB_VIS_ACTIVE;
    }
    if (t != TXN_STATE_COMMITTED && t != TXN_STATE_UPPERBOUND) {
        return PHB_VIS_FAILED;
    }
    // Equal wraps are the condition under which phblock_fastcleanout can store c. The slot is
    // closed for later readers; the answer below rests on c itself.
    if (a == ITS_OTHER_ACTIVE && bActiveSlot && c.wScnWrap == txn_clean_scn(txn(p)).wScnWrap) {
        bool bUpgraded = false;
        fast_clean_in_place(p, s, c, t, bXlatch, &bUpgraded);
        degrade(p, bUpgraded);
    }
    // With a snapshot at 500, a commit at 500 is visible and one at 501 is not.
    return scn_above(c, pss->snapScn) ? PHB_VIS_INVISIBLE : PHB_VIS_VISIBLE;
}

Mode_t PHBlockGetItemVisibility(AcXid_t aXid, SnapshotDescP_t pss, PageP_t p, Id16_t wItemId,
                                Mode8_t byNeedLogging, Bool_t *pbIsCleanout, Bool_t bXlatch,
                                AcXid_t *paXidWaiting)
{
    return phblock_get_item_visibility(aXid, pss, p, wItemId, byNeedLogging, pbIsCleanout, bXlatch,
                                       paXidWaiting);
}

// ---- consistent read

Bool_t PHBlockIsItemConsistent(PageP_t p, Handle_t hCallback, SnapshotDescP_t pss)
{
    // No snapshot means that any version will do. The handle points to a 16-bit item number.
    if (pss == nullptr) {
        return TRUE;
    }
    if (hCallback == nullptr) {
        return FALSE;
    }
    Id16_t wItemId = *(const Uint16_t *)hCallback;
    // Set to TRUE beforehand so that no full cleanout is tried. A fast cleanout through a latch
    // upgrade remains possible. Failure and an active writer both come out as FALSE.
    Bool_t bDone = TRUE;
    return phblock_get_item_visibility(acxid_none(), pss, p, wItemId, 0, &bDone, FALSE, nullptr) ==
                   PHB_VIS_VISIBLE
               ? TRUE
               : FALSE;
}

// The block fits the snapshot when its clean SCN is not above it and no slot shows a later or
// unfinished change. Negative answers inside the loop leave it by break or by the loop condition,
// not by return, so that the latch is degraded at the end.
Bool_t PHBlockIsBlkConsistent(PageP_t p, Handle_t, SnapshotDescP_t pss)
{
    if (pss == nullptr) {
        return TRUE;
    }
    const Scn_t clean = txn_clean_scn(txn(p));
    if (scn_above(clean, pss->snapScn)) {
        return FALSE;
    }
    bool bUpgraded = false, bAnswer = true;
    for (Count8_t i = 0; i < nits(p) && bAnswer; i++) {
        const Uint8_t *q = slot(p, i);
        // A slot with no owner, SCN or undo address has no change to judge.
        if (never_used(q) && kv_get_le64(q + 8) == 0 && its_ula(q).QuadPart == 0) {
            continue;
        }
        Mode_t a = block_get_its_visibility(txn(p), i, acxid_none(), pss);
        if (a == ITS_VISIBLE) {
            continue;
        }
        if (a == ITS_INVISIBLE) {
            bAnswer = false;
            break;
        }
        Scn_t c;
        const bool bActive = its_state(q) == ITS_STATE_ACTIVE;
        Mode8_t t = acc_txn_state(a == ITS_OTHER_ACTIVE && bActive ? acxid_of(its_base(q)) : acxid_none(),
                                  its_xid(q), pss, &c);
        if (a == ITS_OTHER_ACTIVE && t == TXN_STATE_ACTIVE) {
            bAnswer = false;
            break;
        }
        if (t != TXN_STATE_COMMITTED && t != TXN_STATE_UPPERBOUND) {
            continue;
        }
        if (a == ITS_OTHER_ACTIVE && bActive && c.wScnWrap == clean.wScnWrap) {
            fast_clean_in_place(p, i, c, t, FALSE, &bUpgraded);
        }
        if (scn_above(c, pss->snapScn)) {
            bAnswer = false;
        }
    }
    degrade(p, bUpgraded);
    return bAnswer ? TRUE : FALSE;
}

// Undoes one transaction's changes on the page, newest first, by applying the record the slot
// points to until the slot passes to another owner, the chain ends or the limit is reached. On
// FALSE the page may be partly undone.
Bool_t phblock_rollback_one_its(AcXid_t aXid, PageP_t p, Id8_t i, RowIdPart_t rowIdUla)
{
    // This resets the entire page to one slot, so callers looping over slots must read nits(p)
    // afresh.
    if (never_used(slot(p, i))) {
        phblock_init_block(p, 1, scn_make(0, 0));
        return TRUE;
    }
    const AccServices_t *ps = AccGetServices();
    std::unique_ptr<Uint8_t[]> rec(new Uint8_t[PAGE_SIZE_DATA]);
    const PhyXid_t x = its_xid(slot(p, i));
    for (Count_t steps = 0; its_xid(slot(p, i)).QuadPart == x.QuadPart; steps++) {
        const RowIdPart_t ula = its_ula(slot(p, i));
        // Changes at or before rowIdUla are kept. With changes at 10, 20 and 30 and a limit of 20,
        // the one at 30 is undone and the walk stops at 20. A zero limit undoes all.
        if (ula.QuadPart == 0 || (rowIdUla.QuadPart != 0 && acc_compare_ula(rowIdUla, ula) >= 0)) {
            break;
        }
        Size32_t dw = 0;
        if (steps > kMaxChain || ps->pfnReadUndoLog == nullptr ||
            !ps->pfnReadUndoLog(x, ula, &dw, rec.get()) || dw > PAGE_SIZE_DATA ||
            !LRUndo(aXid, x, ula, p, dw, rec.get())) {
            return FALSE;
        }
        // An applied record can rebuild the page with fewer slots, so the index is checked before
        // the slot is read again.
        if (i >= nits(p)) {
            return corrupt("heap rollback lost the slot it was undoing");
        }
        if (its_ula(slot(p, i)).QuadPart == ula.QuadPart && its_xid(slot(p, i)).QuadPart == x.QuadPart) {
            // The record left its slot as it was: the chain cannot advance.
            return corrupt("heap undo record that does not take its change back");
        }
    }
    return TRUE;
}

// Turns p into the version pss should see: first unfinished changes are taken back, then commits
// later than the snapshot, latest first. pcrStat->CRScn is lowered along the way to the SCN the
// copy stands for. After FALSE the copy is unusable, since part of the work may be done.
Bool_t PHBlockRollback(AcXid_t aXid, PageP_t p, SnapshotDescP_t pss, CRStatP_t pcrStat)
{
    if (pss == nullptr || pcrStat == nullptr || !phblock_header_ok(p)) {
        return FALSE;
    }
    const Scn_t sys = acc_sys_scn();
    SnapshotDesc_t cr = *pss;
    cr.snapScn = pcrStat->CRScn;
    if (!phblock_cleanout(aXid, &cr, p, 0, TRUE) || !phblock_cleanout(aXid, pss, p, 0, TRUE)) {
        return FALSE;
    }
    // Once a slot was reused after the snapshot, the page can no longer be led back to it.
    if (scn_key(pss->snapScn) < scn_key(PHBlockGetLastReusedScn(p))) {
        return FALSE;
    }
    for (Count8_t i = 0; i < nits(p); i++) {
        const Uint8_t *q = slot(p, i);
        if (its_state(q) != ITS_STATE_ACTIVE) {
            continue;
        }
        // The snapshot's own transaction keeps its changes up to snapUla and loses later ones.
        // Other active transactions are undone completely.
        if (its_xid(q).QuadPart == pss->pXid.QuadPart) {
            if (acc_compare_ula(its_ula(q), pss->snapUla) > 0) {
                if (!phblock_rollback_one_its(aXid, p, i, pss->snapUla)) {
                    return FALSE;
                }
                if (scn_key(sys) < scn_key(pcrStat->CRScn)) {
                    pcrStat->CRScn = sys;
                }
            }
        } else {
            RowIdPart_t none;
            none.QuadPart = 0;
            if (!phblock_rollback_one_its(aXid, p, i, none)) {
                return FALSE;
            }
        }
        if (!phblock_header_ok(p)) {
            return FALSE;
        }
    }
    for (Count_t round = 0; round < kMaxChain; round++) {
        Id8_t best = ITS_NONE;
        Uint64_t lwBest = 0;
        for (Count8_t i = 0; i < nits(p); i++) {
            const Uint8_t *q = slot(p, i);
            Mode16_t w = its_state(q);
            if (w == ITS_STATE_ACTIVE) {
                continue;
            }
            Uint64_t k = scn_key(its_scn(txn(p), q));
            // An upper bound above the snapshot does not tell on which side the real commit fell,
            // so the rebuild gives up.
            if ((w == ITS_STATE_UPPERBOUND || w == ITS_STATE_FASTUPPERBOUND) && k > scn_key(pss->snapScn)) {
                return FALSE;
            }
            // The highest SCN goes first because later changes may lie on top of earlier ones. On
            // a tie an exact SCN replaces the earlier choice.
            if (best == ITS_NONE || k > lwBest ||
                (k == lwBest && (w == ITS_STATE_COMMITTED || w == ITS_STATE_FASTCLEANOUT))) {
                best = i;
                lwBest = k;
            }
        }
        if (best == ITS_NONE || lwBest <= scn_key(pss->snapScn)) {
            return TRUE;
        }
        // Taken before the rollback, which overwrites the slot. With a snapshot at 100 and commits
        // at 120 and 110, CRScn becomes 119, then 109, and the loop ends when the highest
        // remaining SCN is 100 or less.
        pcrStat->CRScn = scn_minus_one(its_scn(txn(p), slot(p, best)));
        RowIdPart_t none;
        none.QuadPart = 0;
        if (!phblock_rollback_one_its(aXid, p, best, none) || !phblock_header_ok(p)) {
            return FALSE;
        }
    }
    return FALSE;
}
