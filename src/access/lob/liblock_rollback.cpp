// Large-object index page: the consistent-read rollback of a private copy
// (the rollback callback of the consistent-read latch). Slot 0 covers the
// whole page, so the copy goes back one transaction at a time: first an
// active one the reader must not see, then each settled one newer than the
// reader's snapshot.
#include <memory>

#include "access/acc_errors.h"
#include "src/access/lob/liblock_internal.h"

using namespace lib;

namespace {

// Bound on the undo records of one chain: a page has at most so many
// changes between two settled states before the chain must have ended.
constexpr Count_t kMaxChain = 1u << 20;

Uint64_t slot_scn_word(PageP_t p)
{
    return kv_get_le64(slot0(p) + 8);
}

// Applies the undo records of slot 0's transaction newest first while slot 0
// still belongs to it and its lwScn is non-zero, stopping at stopUla (0: no
// stop).
bool undo_chain(AcXid_t aXid, PageP_t p, RowIdPart_t stopUla)
{
    const AccServices_t *ps = AccGetServices();
    std::unique_ptr<Uint8_t[]> rec(new Uint8_t[PAGE_SIZE_DATA]);
    const PhyXid_t x = its_xid(slot0(p));
    for (Count_t steps = 0; its_xid(slot0(p)).QuadPart == x.QuadPart && slot_scn_word(p) != 0; steps++) {
        const RowIdPart_t ula = its_ula(slot0(p));
        if (ula.QuadPart == 0 || (stopUla.QuadPart != 0 && acc_compare_ula(ula, stopUla) <= 0))
            break;
        Size32_t dw = 0;
        if (steps > kMaxChain || ps->pfnReadUndoLog == NULL || !ps->pfnReadUndoLog(x, ula, &dw, rec.get()) ||
            dw > PAGE_SIZE_DATA || !LRUndo(aXid, x, ula, p, dw, rec.get()))
            return false;
        if (its_ula(slot0(p)).QuadPart == ula.QuadPart && its_xid(slot0(p)).QuadPart == x.QuadPart) {
            // The record left slot 0 as it was: the chain cannot advance.
            acc_report_corrupt("large-object index undo record that does not take its change back");
            return false;
        }
    }
    return true;
}

} // namespace

Bool_t LIBlockRollback(AcXid_t aXid, PageP_t ppPage, SnapshotDescP_t pssDesc, CRStatP_t pcrStat)
{
    if (pssDesc == NULL || pcrStat == NULL)
        return FALSE;
    // 1. The number just below the system change number.
    const Scn_t s = scn_minus_one(acc_sys_scn());
    // 2. A page formatted after the snapshot has nothing to roll back to.
    Scn_t last;
    last.QuadPart = kv_get_le64(bytes(ppPage) + 56);
    last = scn_make(last.dwScnBase, last.wScnWrap);
    if (scn_above(last, pssDesc->snapScn))
        return FALSE;
    // 3. Cleaned out for the copy's change number, as the reader.
    SnapshotDesc_t cr = *pssDesc;
    cr.snapScn = pcrStat->CRScn;
    if (!liblock_cleanout(aXid, slot0(ppPage), txn(ppPage), ppPage, &cr, FALSE, TRUE))
        return FALSE;
    pcrStat->CRCXid = pssDesc->pXid;
    pcrStat->CRUla = pssDesc->snapUla;
    // 4. An active transaction on slot 0.
    if (its_state(slot0(ppPage)) == ITS_STATE_ACTIVE && slot_scn_word(ppPage) != 0) {
        const PhyXid_t x = its_xid(slot0(ppPage));
        const bool bOwn = x.QuadPart == pssDesc->pXid.QuadPart;
        if (!(bOwn && acc_compare_ula(its_ula(slot0(ppPage)), pssDesc->snapUla) <= 0)) {
            RowIdPart_t stop;
            stop.QuadPart = bOwn ? pssDesc->snapUla.QuadPart : 0;
            if (!undo_chain(aXid, ppPage, stop))
                return FALSE;
            if (scn_above(pcrStat->CRScn, s))
                pcrStat->CRScn = s;
            const bool bHadRXid = pcrStat->CRRXid.QuadPart != INVALID_PHYXID;
            pcrStat->CRRXid = x;
            if (pcrStat->byCRFlg == 0 && bHadRXid)
                pcrStat->byCRFlg = 1;
        }
    }
    // 5. Settled transactions newer than the snapshot, newest first.
    for (Count_t round = 0; its_state(slot0(ppPage)) != ITS_STATE_ACTIVE; round++) {
        const Scn_t n = its_scn(txn(ppPage), slot0(ppPage));
        if (!scn_above(n, pssDesc->snapScn))
            return TRUE;
        if (round > kMaxChain)
            return FALSE;
        pcrStat->CRScn = n;
        RowIdPart_t none;
        none.QuadPart = 0;
        const Uint64_t lwBefore = kv_get_le64(slot0(ppPage) + 16);
        if (!undo_chain(aXid, ppPage, none))
            return FALSE;
        pcrStat->CRScn = scn_minus_one(n);
        if (kv_get_le64(slot0(ppPage) + 16) == lwBefore &&
            its_scn(txn(ppPage), slot0(ppPage)).QuadPart == n.QuadPart)
            return FALSE; // nothing left to take back, yet still too new
    }
    // 6. Slot 0 ends active: what the undo could take back is taken back.
    return TRUE;
}
