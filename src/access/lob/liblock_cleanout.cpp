// Large-object index page: the page-level cleanout of slot 0 and the
// consistent-read match test.
#include "src/access/lob/liblock_internal.h"

using namespace lib;

namespace {

// Slot 0 settled: an UPPERBOUND when the transaction manager only knows a
// bound (state 4), else COMMITTED, with the number's base and wrap.
void settle(ItsBytesP_t pIts, Mode8_t byTxnStatus, Scn_t scn)
{
    its_set_state(pIts, byTxnStatus == TXN_STATE_UPPERBOUND ? ITS_STATE_UPPERBOUND : ITS_STATE_COMMITTED);
    its_set_base(pIts, scn.dwScnBase);
    its_set_wrap(pIts, scn.wScnWrap);
}

// One cleanout step: logged (pre-update, redo, apply, sequence step, page
// report) with bNeedLogging or when neither a copy nor the no-logging
// switch says otherwise; on a copy without logging only applied; under the
// no-logging switch marked dirty without redo.
template <typename WriteFn, typename ApplyFn>
bool cleanout_step(AcXid_t aXid, PageP_t p, Bool_t bNeedLogging, Bool_t bCRPage, WriteFn write, ApplyFn apply)
{
    if (bNeedLogging || (!bCRPage && !g_bNormalNologging)) {
        if (!acc_pre_update(aXid, p) || !write())
            return false;
        apply();
        step_seq(p);
        acc_update_page_info(aXid, p, 2);
        return true;
    }
    if (bCRPage) {
        apply();
        return true;
    }
    if (!acc_pre_update(aXid, p) || !acc_mark_dirty_nolog(p))
        return false;
    apply();
    return true;
}

bool log_settle(AcXid_t aXid, PageP_t p, ItsBytesP_t pIts, Mode8_t t, Scn_t n, Bool_t bNeedLogging,
                Bool_t bCRPage)
{
    return cleanout_step(
        aXid, p, bNeedLogging, bCRPage,
        [&] { return LRWriteRedoLog(aXid, LR_LIBLOCK_CLEANOUT_ITEM, p, t, n) != FALSE; },
        [&] { settle(pIts, t, n); });
}

} // namespace

void liblock_settle_slot(PageP_t ppPage, Mode8_t byTxnStatus, Scn_t scn)
{
    settle(slot0(ppPage), byTxnStatus, scn);
}

Bool_t liblock_cleanout(AcXid_t aXid, ItsBytesP_t pIts, PageTxnHeaderP_t ptHeader, PageP_t ppPage,
                        SnapshotDescP_t pssDesc, Bool_t bNeedLogging, Bool_t bCRPage)
{
    const Scn_t snap = pssDesc->snapScn;
    // 1. An upper bound above the snapshot is asked again.
    if (its_state(pIts) == ITS_STATE_UPPERBOUND && scn_above(its_scn(ptHeader, pIts), snap)) {
        Scn_t n = scn_make(0, 0);
        Mode8_t t = acc_txn_state(acxid_none(), its_xid(pIts), pssDesc, &n);
        if (!log_settle(aXid, ppPage, pIts, t, n, bNeedLogging, bCRPage))
            return FALSE;
    }
    // 2. Cleaned out for this snapshot already.
    if (!scn_above(snap, txn_clean_scn(ptHeader)))
        return TRUE;
    // 3. Settle slot 0 when its transaction ended at or before the snapshot.
    switch (its_state(pIts)) {
    case ITS_STATE_ACTIVE: {
        Scn_t n = scn_make(0, 0);
        Mode8_t t = acc_txn_state(acxid_of(its_base(pIts)), its_xid(pIts), pssDesc, &n);
        if ((t != TXN_STATE_COMMITTED && t != TXN_STATE_UPPERBOUND) || scn_above(n, snap))
            return TRUE;
        if (!log_settle(aXid, ppPage, pIts, t, n, bNeedLogging, bCRPage))
            return FALSE;
        break;
    }
    case ITS_STATE_FASTCLEANOUT:
    case ITS_STATE_FASTUPPERBOUND: {
        Scn_t n = its_scn(ptHeader, pIts);
        if (scn_above(n, snap))
            return TRUE;
        if (!log_settle(aXid, ppPage, pIts, TXN_STATE_COMMITTED, n, bNeedLogging, bCRPage))
            return FALSE;
        break;
    }
    default:
        return TRUE;
    }
    // 4. The page is clean up to the snapshot.
    bool ok = cleanout_step(
        aXid, ppPage, bNeedLogging, bCRPage,
        [&] { return LRWriteRedoLog(aXid, LR_LIBLOCK_SET_CSC, ppPage, snap) != FALSE; },
        [&] { txn_set_clean_scn(ptHeader, snap); });
    return ok ? TRUE : FALSE;
}

Bool_t LIBlockIsBlkConsistent(PageP_t ppPage, Handle_t, SnapshotDescP_t pssDesc)
{
    ItsBytesP_t pIts = slot0(ppPage);
    Mode_t a = block_get_its_visibility(txn(ppPage), 0, acxid_none(), pssDesc);
    if (a != ITS_UNDECIDED && a != ITS_OTHER_ACTIVE)
        return a == ITS_VISIBLE ? TRUE : FALSE;
    Scn_t n = scn_make(0, 0);
    AcXid_t owner = a == ITS_UNDECIDED ? acxid_none() : acxid_of(its_base(pIts));
    Mode8_t t = acc_txn_state(owner, its_xid(pIts), pssDesc, &n);
    if (t != TXN_STATE_COMMITTED && t != TXN_STATE_UPPERBOUND)
        return FALSE;
    return scn_above(n, pssDesc->snapScn) ? FALSE : TRUE;
}
