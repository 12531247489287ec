// Heap data page: the redo appliers of records 130 to 149 and the undo
// operations handed to the log-record codec, and their registration.
#include <vector>

#include "os/kv_assert.h"
#include "src/access/table/phblock_apply.h"

using namespace phb;

namespace {

// The decoded fields of one record, by name; a missing field makes the
// record refused.
struct Fields {
    const LRDecoded_t *pDec;
    bool bOk = true;
    // A failed lookup clears bOk for good, so callers can read all their fields first and test
    // once. They must do so before following a returned pointer, which is null for a missing
    // field.
    const LRValue_t *at(const char *szName)
    {
        const LRValue_t *v = LRDecodedField(pDec, szName);
        if (v == nullptr || !v->bPresent) {
            bOk = false;
            return nullptr;
        }
        return v;
    }
    Uint64_t u(const char *szName)
    {
        const LRValue_t *v = at(szName);
        // The 0 for a missing field cannot be told from a stored 0; only bOk shows the difference.
        return v != nullptr ? v->v : 0;
    }
    const IntTxnSlot_t *its(const char *szName)
    {
        const LRValue_t *v = at(szName);
        return v != nullptr ? &v->its : nullptr;
    }
};

// A decoded update area, its parts pointing into the record.
struct Area {
    // The vector owns the storage that area.pURUpdatePart points to, so an Area must stay alive
    // while its area is in use and must not be copied for later use. The parts in turn need the
    // decoded record to stay alive.
    std::vector<URUpdatePart_t> parts;
    URUpdateArea_t area{};
    bool load(const LRValue_t *v)
    {
        if (v == nullptr) {
            return false;
        }
        // At least one element is kept so that data() gives a usable pointer for an empty update
        // area; the area itself then gets a null part pointer and a count of 0.
        parts.resize(v->v > 0 ? v->v : 1);
        if (!LRUpdateAreaParts(v, parts.data(), v->v)) {
            return false;
        }
        area.pURUpdatePart = v->v > 0 ? parts.data() : nullptr;
        area.wPartToUpdate = (Count16_t)v->v;
        return true;
    }
};

Bool_t refused()
{
    return corrupt("heap record without the fields of its type");
}

// The change to the page is made while the arguments are evaluated, so the new free-space level is
// stored only after it has succeeded.
Bool_t with_pfs(bool bOk, PageP_t p, Uint64_t byNewPfs)
{
    if (!bOk) {
        return FALSE;
    }
    p->byPagePfs = (Uint8_t)byNewPfs;
    return TRUE;
}

Bool_t redo_cleanout(PageP_t p, Fields &f)
{
    Uint64_t n = f.u("wItsCnt");
    const LRValue_t *ids = f.at("pbyItsId");
    const LRValue_t *states = f.at("pdwTxnState");
    const LRValue_t *scns = f.at("plwScn");
    Uint64_t bCsc = f.u("bIsCleanout");
    Scn_t clean;
    clean.QuadPart = f.u("CleanoutScn");
    // All three arrays must hold exactly wItsCnt elements, because the loops below index them with
    // one counter.
    if (!f.bOk || ids->v != n || states->v != n || scns->v != n) {
        return refused();
    }
    // Every slot number is checked before the first slot is changed, so a bad one late in the list
    // does not leave the page half cleaned.
    for (Uint64_t k = 0; k < n; k++) {
        if (ids->p[k] >= nits(p)) {
            return corrupt("heap cleanout names a slot past the slot array");
        }
    }
    for (Uint64_t k = 0; k < n; k++) {
        Scn_t s;
        // SCNs take eight bytes each while ids and states take one: for k = 2 the SCN starts at
        // byte 16.
        s.QuadPart = kv_get_le64(scns->p + 8 * k);
        phblock_cleanout_its(p, ids->p[k], s, states->p[k]);
    }
    if (bCsc) {
        txn_set_clean_scn(txn(p), clean);
    }
    return TRUE;
}

} // namespace

Bool_t phblock_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t p, const LRDecoded_t *pDec)
{
    Fields f{pDec};
    const Uint32_t t = pDec->dwType;
    // The types handled down to the header check replace the page, or set only fields of its
    // common header, so they must work on a page that is not yet, or no longer, a valid heap page.
    if (t == LR_PHBLOCK_INIT) {
        Uint64_t n = f.u("byItsNum");
        Scn_t del;
        del.QuadPart = f.u("wDeleteScn");
        // phblock_init_block asserts at least one slot, so a count of 0 is refused here, as is one
        // above ITS_MAX, before the narrowing cast.
        if (!f.bOk || n == 0 || n > ITS_MAX) {
            return refused();
        }
        phblock_init_block(p, (Count8_t)n, del);
        return TRUE;
    }
    if (t == LR_PHBLOCK_BULKLOAD_PAGE || t == LR_PHBLOCK_DPLOAD_PAGE) {
        const LRValue_t *img = f.at("page");
        if (img == nullptr || img->dwLen != PAGE_SIZE_DATA) {
            return refused();
        }
        // The frame field is the page's own, in memory only.
        Uint8_t aFrame[8];
        memcpy(aFrame, bytes(p) + 32, 8);
        memcpy(bytes(p), img->p, PAGE_SIZE_DATA);
        memcpy(bytes(p) + 32, aFrame, 8);
        return TRUE;
    }
    if (t == LR_PHBLOCK_DPLOAD_PAGE_CPST) {
        // The page is handed back as unformatted, and phblock_header_ok will refuse it until it is
        // formatted again.
        p->byPageType = PAGE_TYPE_UNFORMATTED;
        p->byLogicCorrupt = 0;
        p->byPagePfs = 0;
        return TRUE;
    }
    if (t == LR_PHBLOCK_DPLOAD_MINI_PAGE) {
        p->byLogicCorrupt = 1;
        return TRUE;
    }
    if (!phblock_header_ok(p)) {
        return FALSE;
    }
    const PhbWriter w{aXid, pXid, {}, false};
    // Copies the shared writer and adds the undo address of this record, leaving w itself
    // unchanged.
    auto writer = [&](Uint64_t ula) {
        PhbWriter x = w;
        x.ula.QuadPart = ula;
        return x;
    };
    // Compensation records are applied with the transaction id and undo address found in the
    // page's slot, not with values from the record. A slot number past the array gives false, and
    // the record is refused before the slot is read.
    auto cur = [&](Uint64_t s, PhyXid_t *px, RowIdPart_t *pu) {
        if (s >= nits(p)) {
            return false;
        }
        *px = its_xid(slot(p, (Id8_t)s));
        *pu = its_ula(slot(p, (Id8_t)s));
        return true;
    };
    PhyXid_t cx;
    RowIdPart_t cu;
    switch (t) {
    case LR_PHBLOCK_EXPAND_ITS:
        return phblock_expand_its(p) != ITS_NONE;
    case LR_PHBLOCK_INSERT_ITEM: {
        // The fields are all fetched before the test, and bOk stands first in it so that data is
        // not followed when null. The logged length must agree with the bytes present, as the item
        // is copied by that length.
        const LRValue_t *data = f.at("sData");
        Uint64_t ula = f.u("ripUla"), s = f.u("byItsId"), e = f.u("wItemId"), len = f.u("wItemSize");
        Uint64_t bNew = f.u("bNewDir"), ty = f.u("byInsertItemType"), pfs = f.u("byNewPfs");
        if (!f.bOk || data->dwLen != len) {
            return refused();
        }
        return with_pfs(phb_apply_insert(writer(ula), p, (Id8_t)s, (Count16_t)e, (Size16_t)len, data->p,
                                         bNew ? TRUE : FALSE, (Mode8_t)ty),
                        p, pfs);
    }
    // Both update types carry the same fields; the flag passed on tells the applier which of them
    // it has.
    case LR_PHBLOCK_DEC_UPDATE_ITEM:
    case LR_PHBLOCK_INC_UPDATE_ITEM: {
        Area a;
        Uint64_t ula = f.u("ripUla"), s = f.u("byItsId"), e = f.u("wItemId");
        Uint64_t ty = f.u("byUpLogItemType"), pfs = f.u("byNewPfs");
        // Loading comes after the bOk test, and a missing area arrives in load() as null, so
        // either failure ends in a refusal before the page is touched.
        if (!f.bOk || !a.load(f.at("pUArea"))) {
            return refused();
        }
        return with_pfs(phb_apply_update(writer(ula), p, (Id8_t)s, (Count16_t)e, &a.area,
                                         t == LR_PHBLOCK_DEC_UPDATE_ITEM, (Mode8_t)ty),
                        p, pfs);
    }
    case LR_PHBLOCK_DELETE_ITEM: {
        Uint64_t ula = f.u("ripUla"), s = f.u("byItsId"), e = f.u("wItemId"), pfs = f.u("byNewPfs");
        if (!f.bOk) {
            return refused();
        }
        return with_pfs(phb_apply_delete(writer(ula), p, (Id8_t)s, (Count16_t)e), p, pfs);
    }
    case LR_PHBLOCK_MARKUPDATE_ITEM: {
        Uint64_t ula = f.u("ripUla"), s = f.u("byItsId"), e = f.u("wItemId"), pfs = f.u("byNewPfs");
        if (!f.bOk) {
            return refused();
        }
        return with_pfs(phb_apply_mark(writer(ula), p, (Id8_t)s, (Count16_t)e), p, pfs);
    }
    case LR_PHBLOCK_INVALID_ITEM: {
        Uint64_t ula = f.u("ripUla");
        if (!f.bOk) {
            return refused();
        }
        return phb_apply_invalid(writer(ula), p);
    }
    case LR_PHBLOCK_CLEANOUT:
        return redo_cleanout(p, f);
    case LR_PHBLOCK_INSERT_ITEM_CPST: {
        // The field names are not uniform: insert and delete compensation use byOrigItsId and
        // pOrigItsSlot, update and mark-update use byItsId and pItsSlot. A name has to match the
        // record's own spelling, or the record is refused.
        Uint64_t e = f.u("wItemId"), re = f.u("bIsItsReused"), s = f.u("byOrigItsId");
        const IntTxnSlot_t *pOrig = f.its("pOrigItsSlot");
        Uint64_t pfs = f.u("byNewPfs"), same = f.u("bSameIts");
        if (!f.bOk || !cur(s, &cx, &cu)) {
            return refused();
        }
        // Redo of a compensation record runs the same undo function as undo_op, with
        // PHBLOCK_UNDO_TYPE_CPST_REDO as the mode.
        return phblock_log_insert_undo(aXid, cx, cu, p, (Count16_t)e, (Bool8_t)re, (Id8_t)s, pOrig,
                                       (Mode8_t)pfs, PHBLOCK_UNDO_TYPE_CPST_REDO, (Mode8_t)same);
    }
    case LR_PHBLOCK_DEC_UPDATE_ITEM_CPST:
    case LR_PHBLOCK_INC_UPDATE_ITEM_CPST: {
        Area a;
        Uint64_t re = f.u("bIsItsReused"), s = f.u("byItsId"), e = f.u("wItemId"), pfs = f.u("byNewPfs");
        Uint64_t same = f.u("bSameIts"), ty = f.u("byUpLogItemType");
        const IntTxnSlot_t *pOrig = f.its("pItsSlot");
        if (!f.bOk || !a.load(f.at("pUArea")) || !cur(s, &cx, &cu)) {
            return refused();
        }
        return phblock_log_update_undo(aXid, cx, cu, p, (Id8_t)s, pOrig, (Bool8_t)re, (Count16_t)e, &a.area,
                                       t == LR_PHBLOCK_DEC_UPDATE_ITEM_CPST, (Mode8_t)pfs,
                                       PHBLOCK_UNDO_TYPE_CPST_REDO, (Bool8_t)same, (Mode8_t)ty);
    }
    case LR_PHBLOCK_DELETE_ITEM_CPST: {
        Uint64_t re = f.u("bIsItsReused"), s = f.u("byOrigItsId"), e = f.u("wItemId"), len = f.u("wItemSize");
        Uint64_t pfs = f.u("byNewPfs"), same = f.u("bSameIts"), ty = f.u("byDeleteItemType");
        const IntTxnSlot_t *pOrig = f.its("pOrigItsSlot");
        const LRValue_t *data = f.at("sData");
        if (!f.bOk || data->dwLen != len || !cur(s, &cx, &cu)) {
            return refused();
        }
        return phblock_log_delete_undo(aXid, cx, cu, p, (Id8_t)s, pOrig, (Bool8_t)re, (Count16_t)e,
                                       (Size16_t)len, data->p, (Mode8_t)pfs, PHBLOCK_UNDO_TYPE_CPST_REDO,
                                       (Bool8_t)same, (Mode8_t)ty);
    }
    case LR_PHBLOCK_MARKUPDATE_ITEM_CPST: {
        Uint64_t re = f.u("bIsItsReused"), s = f.u("byItsId"), e = f.u("wItemId"), pfs = f.u("byNewPfs");
        Uint64_t same = f.u("bSameIts");
        const IntTxnSlot_t *pOrig = f.its("pItsSlot");
        if (!f.bOk || !cur(s, &cx, &cu)) {
            return refused();
        }
        return phblock_log_markupdate_undo(aXid, cx, cu, p, (Id8_t)s, pOrig, (Bool8_t)re, (Count16_t)e,
                                           (Mode8_t)pfs, PHBLOCK_UNDO_TYPE_CPST_REDO, (Bool8_t)same);
    }
    case LR_PHBLOCK_INVALID_ITEM_CPST: {
        Uint64_t re = f.u("bIsItsReuse"), pfs = f.u("byPagePfs"), rel = f.u("wReleaseSize");
        const IntTxnSlot_t *pOrig = f.its("pOrigItsSlot");
        // This record names no slot, so the transaction is taken from slot 0.
        if (!f.bOk || !cur(0, &cx, &cu)) {
            return refused();
        }
        return phblock_log_invalid_undo(aXid, cx, cu, p, (Bool8_t)re, pOrig, (Mode8_t)pfs, (Size16_t)rel,
                                        PHBLOCK_UNDO_TYPE_CPST_REDO);
    }
    default:
        return corrupt("heap redo of a type without an applier");
    }
}

namespace {

// The undo operations: the record's fields from the codec's decoding, the
// logged slot rebuilt by it, the mode from how the page came.
Bool_t undo_op(const LRUndoCall_t *c)
{
    Fields f{c->pDec};
    PageP_t p = c->ppPage;
    // Both modes reach the same undo functions; bRollback alone decides between them.
    const Mode8_t mode = c->bRollback ? PHBLOCK_UNDO_TYPE_ROLLBACK : PHBLOCK_UNDO_TYPE_NORMAL;
    const Uint32_t t = c->pDec->dwType;
    // Page loads are undone before the header check and without a rebuilt slot, since pIts is
    // demanded only for the types below.
    if (t == LR_PHBLOCK_BULKLOAD_PAGE) {
        return phblock_log_bulkLoad_undo(c->aXid, p, c->bRollback);
    }
    if (t == LR_PHBLOCK_DPLOAD_PAGE) {
        Uint64_t n = f.u("byItsNum");
        return f.bOk ? phblock_log_dp_undo(c->aXid, p, (Count8_t)n, c->bRollback) : refused();
    }
    if (!phblock_header_ok(p) || c->pIts == nullptr) {
        // A failed header check has already reported its own error, so only the missing slot is
        // reported here.
        return c->pIts == nullptr ? refused() : FALSE;
    }
    // These two are common to all the types below. Each case tests bOk after reading its own
    // fields, which also covers a failure here.
    Uint64_t re = f.u("bIsItsReuse"), pfs = f.u("byPagePfs");
    switch (t) {
    case LR_PHBLOCK_INSERT_ITEM: {
        // This record spells the field bySameIts, while the other undo cases read bSameIts.
        Uint64_t e = f.u("wItemId"), s = f.u("byOrigItsId"), same = f.u("bySameIts");
        if (!f.bOk) {
            return refused();
        }
        return phblock_log_insert_undo(c->aXid, c->pXid, c->ripUla, p, (Count16_t)e, (Bool8_t)re, (Id8_t)s,
                                       c->pIts, (Mode8_t)pfs, mode, (Mode8_t)same);
    }
    case LR_PHBLOCK_DEC_UPDATE_ITEM:
    case LR_PHBLOCK_INC_UPDATE_ITEM: {
        Uint64_t e = f.u("wItemId"), s = f.u("byOrigItsId"), same = f.u("bSameIts"),
                 ty = f.u("byUpLogItemType");
        if (!f.bOk || c->pUArea == nullptr) {
            return refused();
        }
        // The transaction id and undo address come from the call here, not from the page's slot as
        // in redo, and the update area has already been decoded by the codec.
        return phblock_log_update_undo(c->aXid, c->pXid, c->ripUla, p, (Id8_t)s, c->pIts, (Bool8_t)re,
                                       (Count16_t)e, c->pUArea, t == LR_PHBLOCK_DEC_UPDATE_ITEM, (Mode8_t)pfs,
                                       mode, (Bool8_t)same, (Mode8_t)ty);
    }
    case LR_PHBLOCK_DELETE_ITEM: {
        Uint64_t e = f.u("wItemId"), s = f.u("byOrigItsId"), same = f.u("bSameIts"), len = f.u("wItemSize");
        Uint64_t ty = f.u("byDeleteItemType");
        const LRValue_t *data = f.at("sData");
        // As in redo, the length is checked against the bytes present before it is narrowed and
        // passed on with them.
        if (!f.bOk || data->dwLen != len) {
            return refused();
        }
        return phblock_log_delete_undo(c->aXid, c->pXid, c->ripUla, p, (Id8_t)s, c->pIts, (Bool8_t)re,
                                       (Count16_t)e, (Size16_t)len, data->p, (Mode8_t)pfs, mode,
                                       (Bool8_t)same, (Mode8_t)ty);
    }
    case LR_PHBLOCK_MARKUPDATE_ITEM: {
        Uint64_t e = f.u("wItemId"), s = f.u("byOrigItsId"), same = f.u("bSameIts");
        if (!f.bOk) {
            return refused();
        }
        return phblock_log_markupdate_undo(c->aXid, c->pXid, c->ripUla, p, (Id8_t)s, c->pIts, (Bool8_t)re,
                                           (Count16_t)e, (Mode8_t)pfs, mode, (Bool8_t)same);
    }
    case LR_PHBLOCK_INVALID_ITEM: {
        Uint64_t rel = f.u("wReleaseSize");
        if (!f.bOk) {
            return refused();
        }
        return phblock_log_invalid_undo(c->aXid, c->pXid, c->ripUla, p, (Bool8_t)re, c->pIts, (Mode8_t)pfs,
                                        (Size16_t)rel, mode);
    }
    default:
        return corrupt("heap undo of a type without an operation");
    }
}

} // namespace

void PHBlockRegisterLogOps(void)
{
    // Relies on the type numbers being consecutive from LR_PHBLOCK_INIT on. A type added inside
    // the range is registered by itself, but phblock_redo rejects it until it has a branch there.
    // LR_PHBLOCK_SET_CSC is left out because phblock_redo has none.
    for (Uint32_t t = LR_PHBLOCK_INIT; t <= LR_PHBLOCK_INVALID_ITEM_CPST; t++) {
        if (t != LR_PHBLOCK_SET_CSC) {
            LRRegisterRedoApplier(t, phblock_redo);
        }
    }
    // The list must match the types undo_op handles; one registered without a branch there ends in
    // its error.
    for (Uint32_t t : {LR_PHBLOCK_INSERT_ITEM, LR_PHBLOCK_DEC_UPDATE_ITEM, LR_PHBLOCK_INC_UPDATE_ITEM,
                       LR_PHBLOCK_DELETE_ITEM, LR_PHBLOCK_MARKUPDATE_ITEM, LR_PHBLOCK_BULKLOAD_PAGE,
                       LR_PHBLOCK_DPLOAD_PAGE, LR_PHBLOCK_INVALID_ITEM}) {
        LRRegisterUndoOp(t, undo_op);
    }
}
