// Page transaction slots (see page_txn.h).
#include "access/page_txn.h"

#include <cstring>

#include "access/acc_errors.h"
#include "os/bytes.h"
#include "os/kv_assert.h"

Count8_t txn_its_num(const Uint8_t *ptHeader)
{
    return ptHeader[16];
}

// Answers a pointer into the page, so writes through it change the page. The slot number is only
// asserted; callers with a number from elsewhere must check it first, as
// block_get_its_visibility() does.
ItsBytesP_t txn_its(PageTxnHeaderP_t ptHeader, Id8_t byItsId)
{
    KV_ASSERT(byItsId < txn_its_num(ptHeader));
    return ptHeader + TXN_HEADER_SIZE + (Size_t)ITS_SIZE * byItsId;
}

Scn_t txn_clean_scn(const Uint8_t *ptHeader)
{
    Scn_t s;
    s.QuadPart = kv_get_le64(ptHeader);
    return s;
}

void txn_set_clean_scn(PageTxnHeaderP_t ptHeader, Scn_t scn)
{
    kv_put_le64(ptHeader, scn.QuadPart);
}

// A slot holds the transaction id at byte 0, the SCN base at 8, a 16-bit wrap field at 12, the
// state at 14 and the undo address at 16. What the base and wrap fields mean depends on the state.
Mode16_t its_state(const Uint8_t *p)
{
    return kv_get_le16(p + 14);
}
void its_set_state(ItsBytesP_t p, Mode16_t w)
{
    kv_put_le16(p + 14, w);
}
Uint32_t its_base(const Uint8_t *p)
{
    return kv_get_le32(p + 8);
}
void its_set_base(ItsBytesP_t p, Uint32_t dw)
{
    kv_put_le32(p + 8, dw);
}
Uint16_t its_wrap(const Uint8_t *p)
{
    return kv_get_le16(p + 12);
}
void its_set_wrap(ItsBytesP_t p, Uint16_t w)
{
    kv_put_le16(p + 12, w);
}

PhyXid_t its_xid(const Uint8_t *p)
{
    PhyXid_t x;
    x.QuadPart = kv_get_le64(p);
    return x;
}

RowIdPart_t its_ula(const Uint8_t *p)
{
    RowIdPart_t r;
    r.QuadPart = kv_get_le64(p + 16);
    return r;
}

// The middle 8 bytes hold base, wrap and state together, so lwScn carries the slot's state as
// well, and its_store() writes it back unchanged.
void its_load(const Uint8_t *p, IntTxnSlot_t *pOut)
{
    pOut->upXid.QuadPart = kv_get_le64(p);
    pOut->lwScn.QuadPart = kv_get_le64(p + 8);
    pOut->ripUla.QuadPart = kv_get_le64(p + 16);
}

void its_store(ItsBytesP_t p, const IntTxnSlot_t *pIn)
{
    kv_put_le64(p, pIn->upXid.QuadPart);
    kv_put_le64(p + 8, pIn->lwScn.QuadPart);
    kv_put_le64(p + 16, pIn->ripUla.QuadPart);
}

// In the fast states the slot's wrap field holds reserved bytes, so the SCN's wrap comes from the
// page's clean SCN. With base 500, wrap field 40 and a clean SCN wrap of 3, the result is base
// 500, wrap 3. For an ACTIVE slot the base is an AcXid, and the result is not a commit SCN.
Scn_t its_scn(const Uint8_t *ptHeader, const Uint8_t *pIts)
{
    Mode16_t w = its_state(pIts);
    Uint16_t wWrap = (w == ITS_STATE_FASTCLEANOUT || w == ITS_STATE_FASTUPPERBOUND)
                         ? txn_clean_scn(ptHeader).wScnWrap
                         : its_wrap(pIts);
    return scn_make(its_base(pIts), wWrap);
}

// The counterpart of its_scn(): in these three states the wrap field counts reserved bytes. In the
// others it is part of an SCN, so the reservation is 0.
Size16_t its_reservation(const Uint8_t *pIts)
{
    Mode16_t w = its_state(pIts);
    return (w == ITS_STATE_FASTCLEANOUT || w == ITS_STATE_ACTIVE || w == ITS_STATE_FASTUPPERBOUND)
               ? its_wrap(pIts)
               : 0;
}

const char *its_state_name(Mode16_t w)
{
    static const char *const kNames[] = {"COMMITTED", "UPPERBOUND", "FASTCLEANOUT", "ACTIVE",
                                         "FASTUPPERBOUND"};
    // The table is indexed by the state value, so its order must follow the ITS_STATE_ constants.
    return w < 5 ? kNames[w] : "UNKNOWN";
}

void block_init_txn_header(PageTxnHeaderP_t ptHeader, Count8_t byItsNum)
{
    // Set before the loop, because txn_its() asserts each slot number against this count.
    ptHeader[16] = byItsNum;
    kv_put_le64(ptHeader, 0);
    kv_put_le64(ptHeader + 8, 0);
    for (Count8_t i = 0; i < byItsNum; i++) {
        ItsBytesP_t p = txn_its(ptHeader, i);
        kv_put_le64(p, INVALID_ID64);
        kv_put_le64(p + 8, 0);
        kv_put_le64(p + 16, 0);
    }
}

namespace {

// Claims the slot if it is not active yet, then books wSize bytes. Answers how many of the
// consumed bytes came out of the slot's reservation.
Size16_t update_its(ItsBytesP_t pIts, AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, Size16_t wSize,
                    Bool_t bConsume, Bool_t bUseRes)
{
    if (its_state(pIts) != ITS_STATE_ACTIVE) {
        its_set_state(pIts, ITS_STATE_ACTIVE);
        its_set_base(pIts, aXid.dwQuadPart);
        // Until now the field may have held part of an SCN; without the reset it would be read as
        // reserved bytes.
        its_set_wrap(pIts, 0);
        kv_put_le64(pIts, pXid.QuadPart);
    }
    kv_put_le64(pIts + 16, ripUla.QuadPart);
    Uint16_t wRes = its_wrap(pIts);
    // Space given up is added to the reservation, where later changes in this slot can draw on it.
    if (!bConsume) {
        its_set_wrap(pIts, (Uint16_t)(wRes + wSize));
        return 0;
    }
    if (!bUseRes) {
        return 0;
    }
    // With 40 bytes reserved, a need of 30 leaves 10 and answers 30. A need of 50 empties the
    // reservation and answers 40, so 10 bytes remain uncovered.
    if (wRes >= wSize) {
        its_set_wrap(pIts, (Uint16_t)(wRes - wSize));
        return wSize;
    }
    its_set_wrap(pIts, 0);
    return wRes;
}

} // namespace

Size16_t block_update_its(PageTxnHeaderP_t, ItsBytesP_t pIts, AcXid_t aXid, RowIdPart_t ripUla,
                          Size16_t wSize, Bool_t bConsume, Bool_t bUseRes)
{
    PhyXid_t pXid;
    // Without a snapshot descriptor for aXid the slot is stamped with the invalid transaction id.
    pXid.QuadPart = INVALID_ID64;
    SnapshotDescP_t pss = acc_snapshot_desc(aXid);
    if (pss != nullptr) {
        pXid = pss->pXid;
    }
    return update_its(pIts, aXid, pXid, ripUla, wSize, bConsume, bUseRes);
}

// Redo hands in the transaction id instead of looking it up through the snapshot descriptor.
Size16_t block_update_its_redo(PageTxnHeaderP_t, ItsBytesP_t pIts, AcXid_t aXid, PhyXid_t pXid,
                               RowIdPart_t ripUla, Size16_t wSize, Bool_t bConsume, Bool_t bUseRes)
{
    return update_its(pIts, aXid, pXid, ripUla, wSize, bConsume, bUseRes);
}

// Works out what the reservation would be after update_its() without changing the slot. It answers
// the remaining bytes, not the bytes taken: 40 reserved and 30 consumed gives 10.
Size16_t PageComputeFscSize(const Uint8_t *pIts, Size16_t wSize, Bool_t bConsume, Bool_t bUseRes)
{
    Uint16_t r = its_state(pIts) == ITS_STATE_ACTIVE ? its_wrap(pIts) : 0;
    if (!bConsume) {
        return (Size16_t)(r + wSize);
    }
    if (!bUseRes) {
        return r;
    }
    return r >= wSize ? (Size16_t)(r - wSize) : 0;
}

Mode_t block_get_its_visibility(PageTxnHeaderP_t ptHeader, Id8_t byItsId, AcXid_t aXid, SnapshotDescP_t pss)
{
    // A slot number out of range or a missing snapshot is answered as another transaction's active
    // change, so the row is never reported visible.
    if (byItsId >= txn_its_num(ptHeader) || pss == nullptr) {
        return ITS_OTHER_ACTIVE;
    }
    const Uint8_t *p = txn_its(ptHeader, byItsId);
    Scn_t scn = its_scn(ptHeader, p);
    bool bAbove = scn_above(scn, pss->snapScn);
    switch (its_state(p)) {
    case ITS_STATE_ACTIVE: {
        SnapshotDescP_t pD = aXid.dwQuadPart != INVALID_ACXID ? acc_snapshot_desc(aXid) : pss;
        if (pD == nullptr) {
            pD = pss;
        }
        // The slot belongs to the reader's own transaction, so the undo address decides: changes
        // up to the snapshot's address are visible, later ones are not.
        if (its_xid(p).QuadPart == pD->pXid.QuadPart) {
            return acc_compare_ula(its_ula(p), pD->snapUla) <= 0 ? ITS_VISIBLE : ITS_INVISIBLE;
        }
        return ITS_OTHER_ACTIVE;
    }
    case ITS_STATE_COMMITTED:
    case ITS_STATE_FASTCLEANOUT:
        return bAbove ? ITS_INVISIBLE : ITS_VISIBLE;
    case ITS_STATE_UPPERBOUND:
    case ITS_STATE_FASTUPPERBOUND:
        // The SCN is only an upper limit for the commit. With a limit of 100 and a snapshot at 120
        // the commit is surely covered; at 80 it could lie on either side, hence undecided.
        return bAbove ? ITS_UNDECIDED : ITS_VISIBLE;
    default:
        return ITS_OTHER_ACTIVE;
    }
}

Id8_t block_find_avail_its(AcXid_t aXid, PageTxnHeaderP_t ptHeader, Scn_t snapScn)
{
    SnapshotDescP_t pss = acc_snapshot_desc(aXid);
    Id8_t byBest = ITS_NONE;
    Uint64_t lwBest = INVALID_ID64;
    for (Count8_t i = 0; i < txn_its_num(ptHeader); i++) {
        const Uint8_t *p = txn_its(ptHeader, i);
        Mode16_t w = its_state(p);
        // A slot the transaction already holds wins at once, so one transaction does not spread
        // over several slots.
        if (w == ITS_STATE_ACTIVE && pss != nullptr && its_xid(p).QuadPart == pss->pXid.QuadPart) {
            return i;
        }
        // Slots in the fast states are passed over too; they must be settled to COMMITTED or
        // UPPERBOUND before they can be reused.
        if (w != ITS_STATE_COMMITTED && w != ITS_STATE_UPPERBOUND) {
            continue;
        }
        Uint64_t k = scn_key(its_scn(ptHeader, p));
        if (byBest == ITS_NONE || k < lwBest) {
            byBest = i;
            lwBest = k;
        }
    }
    // lwBest is the lowest SCN among the reusable slots, so if it lies above the snapshot they all
    // do, and from isolation level 2 on none is offered.
    if (byBest != ITS_NONE && acc_iso_level(aXid) >= 2 && lwBest > scn_key(snapScn)) {
        return ITS_NONE;
    }
    return byBest;
}

Bool_t block_clean_out_find_uppperbound_its(PageTxnHeaderP_t ptHeader, SnapshotDescP_t pss, Id8_t *aItsId,
                                            Mode8_t *aItsState, Scn_t *aScnCommit, Count_t *pnItsCnt)
{
    Count_t n = 0;
    for (Count8_t i = 0; i < txn_its_num(ptHeader); i++) {
        const Uint8_t *p = txn_its(ptHeader, i);
        if (its_state(p) != ITS_STATE_UPPERBOUND || !scn_above(its_scn(ptHeader, p), pss->snapScn)) {
            continue;
        }
        Scn_t scn;
        // No AcXid is passed because the base field of such a slot holds an SCN. The commit is
        // asked for by transaction id, in the hope of a lower limit.
        Mode8_t t = acc_txn_state(acxid_none(), its_xid(p), pss, &scn);
        // A limit still above the snapshot leaves visibility open, so the whole call fails. The
        // count is then not written and the arrays must not be used.
        if (t == TXN_STATE_UPPERBOUND && scn_above(scn, pss->snapScn)) {
            ELOGSetLastError_(ACC_ERR_UPPER_BOUND);
            return FALSE;
        }
        aItsId[n] = i;
        aItsState[n] = t;
        aScnCommit[n] = scn;
        n++;
    }
    *pnItsCnt = n;
    return TRUE;
}

// Only lists the slots that can be settled, with their new states and SCNs; the page is not
// changed. The arrays need room for every slot of the page.
Bool_t block_clean_out_find_its(PageTxnHeaderP_t ptHeader, SnapshotDescP_t pss, Id8_t *aItsId,
                                Mode8_t *aItsState, Scn_t *aScnCommit, Count_t *pnItsCnt, Bool8_t *pCscSet)
{
    *pCscSet = FALSE;
    // If the snapshot is not newer than the last cleaning, only the upper-bound slots are looked
    // at and *pCscSet stays FALSE.
    if (!scn_above(pss->snapScn, txn_clean_scn(ptHeader))) {
        return block_clean_out_find_uppperbound_its(ptHeader, pss, aItsId, aItsState, aScnCommit, pnItsCnt);
    }
    Count_t n = 0;
    for (Count8_t i = 0; i < txn_its_num(ptHeader); i++) {
        const Uint8_t *p = txn_its(ptHeader, i);
        Mode16_t w = its_state(p);
        Scn_t scn = its_scn(ptHeader, p);
        bool bAsk = false;
        AcXid_t aAsk = acxid_none();
        if (w > ITS_STATE_FASTUPPERBOUND) {
            // A state this page cannot hold: nothing on it is settled.
            return FALSE;
        }
        if (w == ITS_STATE_COMMITTED || w == ITS_STATE_UPPERBOUND) {
            continue;
        }
        if (w == ITS_STATE_FASTCLEANOUT) {
            if (!scn_above(scn, pss->snapScn)) {
                // The commit SCN is already known, so no lookup is needed. The full SCN is handed
                // back, wrap included.
                aItsId[n] = i, aItsState[n] = ITS_STATE_COMMITTED, aScnCommit[n] = scn, n++;
            }
            continue;
        }
        if (w == ITS_STATE_FASTUPPERBOUND) {
            if (!scn_above(scn, pss->snapScn)) {
                aItsId[n] = i, aItsState[n] = TXN_STATE_UPPERBOUND, aScnCommit[n] = scn, n++;
                continue;
            }
            // aAsk stays empty, because in this state the base field holds an SCN and not an
            // AcXid.
            bAsk = true;
        } else {
            bAsk = true;
            // Only ACTIVE slots get here, and update_its() stored the AcXid in their base field.
            aAsk = acxid_of(its_base(p));
        }
        if (bAsk) {
            Scn_t c;
            Mode8_t t = acc_txn_state(aAsk, its_xid(p), pss, &c);
            if (t == TXN_STATE_ACTIVE) {
                continue;
            }
            if (t == TXN_STATE_COMMITTED) {
                // A commit later than the snapshot is left for a later call.
                if (!scn_above(c, pss->snapScn)) {
                    aItsId[n] = i, aItsState[n] = TXN_STATE_COMMITTED, aScnCommit[n] = c, n++;
                }
                continue;
            }
            if (t == TXN_STATE_UPPERBOUND) {
                if (scn_above(c, pss->snapScn)) {
                    ELOGSetLastError_(ACC_ERR_UPPER_BOUND);
                    return FALSE;
                }
                aItsId[n] = i, aItsState[n] = TXN_STATE_UPPERBOUND, aScnCommit[n] = c, n++;
                continue;
            }
            aItsId[n] = i, aItsState[n] = t, aScnCommit[n] = c, n++;
        }
    }
    *pnItsCnt = n;
    *pCscSet = n > 0 ? TRUE : FALSE;
    return TRUE;
}

void plblock_fastcleanout(PageTxnHeaderP_t, ItsBytesP_t pIts, Scn_t lwSCN, Mode8_t byTxnStatus)
{
    // Stores only the SCN base and leaves the wrap field alone, since it still holds the
    // reservation. its_scn() then takes the wrap from the page's clean SCN, so that must match the
    // wrap of lwSCN.
    its_set_base(pIts, lwSCN.dwScnBase);
    // Any status other than TXN_STATE_COMMITTED is recorded as an upper bound.
    its_set_state(pIts,
                  byTxnStatus == TXN_STATE_COMMITTED ? ITS_STATE_FASTCLEANOUT : ITS_STATE_FASTUPPERBOUND);
}
