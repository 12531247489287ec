// Large-object index page: the redo appliers of records 189 to 203 and the
// undo appliers of 198 to 203, whose compensation records are 192 to 197.
// An undo applier applies exactly what the redo applier of its compensation
// record applies, so a rollback replays byte for byte.
#include <cstring>

#include "src/access/lob/liblock_internal.h"

using namespace lib;

namespace {

// Looks up a field the record must have. The appliers fetch and test all they need before touching
// the page, so a malformed record changes nothing.
const LRValue_t *field(const LRDecoded_t *pDec, const char *szName)
{
    const LRValue_t *pv = LRDecodedField(pDec, szName);
    if (pv == NULL || !pv->bPresent) {
        ELOGSetLastError_(LRERR_MALFORMED, pDec->dwType, (Size_t)0);
        return NULL;
    }
    return pv;
}

Scn_t scn_of(const LRValue_t *pv)
{
    Scn_t s;
    s.QuadPart = pv->v;
    return s;
}

PageIdPart_t pid_of(const LRValue_t *pv)
{
    PageIdPart_t p;
    p.QuadPart = pv->v;
    return p;
}

// Accepts a change type or its compensation type. Every other type falls to the next link, so call
// it for link records only.
Size_t link_offset(Uint32_t dwType)
{
    switch (dwType) {
    case LR_LIBLOCK_SET_PARENT_SIBLING:
    case LR_LIBLOCK_SET_PARENT_SIBLING_UNDO:
        return LIB_PARENT_OFF;
    case LR_LIBLOCK_SET_PREV_SIBLING:
    case LR_LIBLOCK_SET_PREV_SIBLING_UNDO:
        return LIB_PREV_OFF;
    default:
        return LIB_NEXT_OFF;
    }
}

// One field name serves the change, its undo record and its compensation record. The value
// differs: the new id in the change's redo record, the old id in the other two.
const char *link_field(Uint32_t dwType)
{
    Size_t off = link_offset(dwType);
    return off == LIB_PARENT_OFF ? "pipParent" : off == LIB_PREV_OFF ? "pipPrev" : "pipNext";
}

// --- What the compensation records (and the undo appliers) put back.
void put_link_back(PageP_t p, const IntTxnSlot_t &its, Size_t dwOff, PageIdPart_t pip)
{
    slot0_put(p, its);
    put_pid(p, dwOff, pip);
}

// Needs nothing from a record: the slot, floor, count and level return to the values liblock_init
// gives them. The links are not touched, as they have undo records of their own.
void put_insert_back(PageP_t p)
{
    slot0_clear(p);
    set_floor(p, LIB_FLOOR_NONE);
    set_item_num(p, 0);
    set_level(p, LIB_LEVEL_FREE);
}

// The replaced bytes back: the change's wNewSize bytes at wOffset give way
// to its wOriSize old bytes.
Bool_t put_update_back(PageP_t p, const IntTxnSlot_t &its, Size16_t wNewSize, Size16_t wOriSize,
                       Size16_t wOffset, const Uint8_t *sOld)
{
    // The sizes are passed the other way round from the change. If the update put 48 bytes in
    // place of 16 at offset 32, this puts the 16 old bytes in place of those 48. The slot is
    // restored only after the edit succeeded.
    if (!liblock_edit_items(p, wOriSize, wNewSize, wOffset, sOld))
        return FALSE;
    slot0_put(p, its);
    return TRUE;
}

// The items were never removed by the delete, so clearing the marks makes the node whole again.
void put_delete_back(PageP_t p, const IntTxnSlot_t &its)
{
    slot0_put(p, its);
    set_level(p, LIB_LEVEL_USED);
    set_deleted(p, 0);
}

// Slot 0 taken by the record's transaction, as the change did it.
void take_slot(AcXid_t aXid, PhyXid_t pXid, PageP_t p, const LRDecoded_t *pDec, RowIdPart_t ripUla)
{
    // The id in the record wins over the one handed in by the caller, which serves only when the
    // field is absent or holds INVALID_PHYXID.
    const LRValue_t *pSnap = LRDecodedField(pDec, "pXid");
    if (pSnap != NULL && pSnap->bPresent && pSnap->v != INVALID_PHYXID)
        pXid.QuadPart = pSnap->v;
    // The trailing arguments match those change() gives to block_update_its; keep the two calls
    // alike, or a replayed slot will differ from the original.
    block_update_its_redo(txn(p), slot0(p), aXid, pXid, ripUla, 0, FALSE, FALSE);
}

// An absent address is read as 0 and is not an error, unlike the fields fetched through field().
RowIdPart_t ula_of(const LRDecoded_t *pDec)
{
    RowIdPart_t r;
    const LRValue_t *pv = LRDecodedField(pDec, "pripUla");
    r.QuadPart = pv != NULL ? pv->v : 0;
    return r;
}

// --- Redo appliers.
Bool_t init_redo(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pScn = field(pDec, "deleteScn");
    if (pScn == NULL)
        return FALSE;
    liblock_init(p, scn_of(pScn));
    return TRUE;
}

Bool_t cleanout_its_redo(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pState = field(pDec, "byTxnStatus");
    const LRValue_t *pScn = field(pDec, "lwScn");
    if (pState == NULL || pScn == NULL)
        return FALSE;
    // The same settling the live cleanout does, so the state is again chosen from byTxnStatus here
    // and not stored in the record.
    liblock_settle_slot(p, (Mode8_t)pState->v, scn_of(pScn));
    return TRUE;
}

Bool_t set_csc_redo(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pScn = field(pDec, "wCsc");
    if (pScn == NULL)
        return FALSE;
    txn_set_clean_scn(txn(p), scn_of(pScn));
    return TRUE;
}

Bool_t set_link_undo_redo(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pIts = field(pDec, "pIts");
    const LRValue_t *pPid = field(pDec, link_field(pDec->dwType));
    if (pIts == NULL || pPid == NULL)
        return FALSE;
    // liblock_saved_slot may read the page's current slot, so it has to run before put_link_back
    // overwrites that slot; as an argument it does.
    put_link_back(p, liblock_saved_slot(p, pIts), link_offset(pDec->dwType), pid_of(pPid));
    return TRUE;
}

// Ignores the record because the state to return to is fixed.
Bool_t insert_undo_redo(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *)
{
    put_insert_back(p);
    return TRUE;
}

Bool_t update_undo_redo(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    // Fields are found by their text, so keep each record's own spelling: wOffSet here, wOffset in
    // update_redo. sBuffer1 holds the old bytes here and the new ones there.
    const LRValue_t *pIts = field(pDec, "pIts"), *pNew = field(pDec, "wNewSize"),
                    *pOri = field(pDec, "wOriSize"), *pOff = field(pDec, "wOffSet"),
                    *pOld = field(pDec, "sBuffer1");
    if (pIts == NULL || pNew == NULL || pOri == NULL || pOff == NULL || pOld == NULL)
        return FALSE;
    return put_update_back(p, liblock_saved_slot(p, pIts), (Size16_t)pNew->v, (Size16_t)pOri->v,
                           (Size16_t)pOff->v, pOld->p);
}

Bool_t delete_undo_redo(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pIts = field(pDec, "pIts");
    if (pIts == NULL)
        return FALSE;
    put_delete_back(p, liblock_saved_slot(p, pIts));
    return TRUE;
}

// Takes the slot and stores the new id, in the order change() used when the link was first set.
Bool_t set_link_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pPid = field(pDec, link_field(pDec->dwType));
    if (pPid == NULL)
        return FALSE;
    take_slot(aXid, pXid, p, pDec, ula_of(pDec));
    put_pid(p, link_offset(pDec->dwType), pid_of(pPid));
    return TRUE;
}

Bool_t insert_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pSize = field(pDec, "wSize"), *pItems = field(pDec, "sBuffer1"),
                    *pFloor = field(pDec, "wFloor");
    if (pSize == NULL || pItems == NULL || pFloor == NULL)
        return FALSE;
    // The page is formatted and empty: the items are an edit from nothing.
    set_item_num(p, 0);
    // The edit can fail, so it comes before the slot, floor and level are set.
    if (!liblock_edit_items(p, (Size16_t)pSize->v, 0, 0, pItems->p))
        return FALSE;
    take_slot(aXid, pXid, p, pDec, ula_of(pDec));
    set_floor(p, (Count16_t)pFloor->v);
    set_level(p, LIB_LEVEL_USED);
    return TRUE;
}

Bool_t update_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pOff = field(pDec, "wOffset"), *pOri = field(pDec, "wOriSize"),
                    *pNew = field(pDec, "wNewSize"), *pBytes = field(pDec, "sBuffer1");
    if (pOff == NULL || pOri == NULL || pNew == NULL || pBytes == NULL)
        return FALSE;
    // Takes the new size before the old one, although the record lists them the other way round. A
    // failed edit leaves the slot with its former owner.
    if (!liblock_edit_items(p, (Size16_t)pNew->v, (Size16_t)pOri->v, (Size16_t)pOff->v, pBytes->p))
        return FALSE;
    take_slot(aXid, pXid, p, pDec, ula_of(pDec));
    return TRUE;
}

// Sets the same two marks as LIBlockDelete but sends no page report, which belongs to the live
// change alone.
Bool_t delete_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t p, const LRDecoded_t *pDec)
{
    take_slot(aXid, pXid, p, pDec, ula_of(pDec));
    set_level(p, LIB_LEVEL_FREE);
    set_deleted(p, 1);
    return TRUE;
}

// --- Undo appliers: with isRollBack the compensation record first.
template <typename WriteFn, typename ApplyFn>
Bool_t undo_step(AcXid_t aXid, PageP_t p, Bool_t isRollBack, Bool_t bFreed, WriteFn write, ApplyFn apply)
{
    // Without a rollback the page is only edited: no record, no sequence step and no report.
    if (!isRollBack)
        return apply() ? TRUE : FALSE;
    // The compensation record is written before the page is changed, so a failed write leaves the
    // contents as they were.
    if (!acc_pre_update(aXid, p) || !write())
        return FALSE;
    if (!apply())
        return FALSE;
    // TRUE for the undo of an insert and of a delete, the two that change the page's level; a link
    // or update undo leaves the level alone.
    if (bFreed)
        acc_update_page_info(aXid, p, 1);
    // An undo is a logged change too and moves the sequence forward, never back: a change that
    // took it from 7 to 8 is undone at 9.
    step_seq(p);
    acc_update_page_info(aXid, p, 2);
    return TRUE;
}

// Shared by the three links. dwUndoType is the compensation type; it selects both the record
// written and the offset restored, so the two cannot disagree.
Bool_t set_link_undo(Uint32_t dwUndoType, AcXid_t aXid, PageP_t p, Bool8_t itsReUsed, IntTxnSlotP_t pIts,
                     PageIdPart_t pipOld, Bool_t isRollBack)
{
    if (pIts == NULL)
        return FALSE;
    // The slot in its page form: three 8-byte words, upXid, lwScn and ripUla.
    Uint8_t abySlot[24];
    its_store(abySlot, pIts);
    return undo_step(
        aXid, p, isRollBack, FALSE,
        [&] { return LRWriteRedoLog(aXid, (LogType_t)dwUndoType, p, itsReUsed, abySlot, pipOld) != FALSE; },
        [&] {
            put_link_back(p, *pIts, link_offset(dwUndoType), pipOld);
            return true;
        });
}

} // namespace

// Must be called while the page still has its current slot, because two of the three words may
// come from there.
IntTxnSlot_t liblock_saved_slot(PageP_t ppPage, const LRValue_t *pIts)
{
    IntTxnSlot_t its = pIts->its;
    // Only upXid and lwScn are filled from the page. ripUla stays the record's own, so the slot
    // points to the undo that came before the change.
    if (!pIts->bHasXid) {
        its.upXid.QuadPart = kv_get_le64(slot0(ppPage));
        its.lwScn.QuadPart = kv_get_le64(slot0(ppPage) + 8);
    }
    return its;
}

// The three link undos differ only in the compensation type they pass on. A null pIts is refused,
// as there would be no slot to restore.
Bool_t liblock_set_parent_undo(AcXid_t aXid, PageP_t ppPage, Bool8_t itsReUsed, IntTxnSlotP_t pIts,
                               PageIdPart_t pipOld, Bool_t isRollBack)
{
    return set_link_undo(LR_LIBLOCK_SET_PARENT_SIBLING_UNDO, aXid, ppPage, itsReUsed, pIts, pipOld,
                         isRollBack);
}

Bool_t liblock_set_prev_undo(AcXid_t aXid, PageP_t ppPage, Bool8_t itsReUsed, IntTxnSlotP_t pIts,
                             PageIdPart_t pipOld, Bool_t isRollBack)
{
    return set_link_undo(LR_LIBLOCK_SET_PREV_SIBLING_UNDO, aXid, ppPage, itsReUsed, pIts, pipOld, isRollBack);
}

Bool_t liblock_set_next_undo(AcXid_t aXid, PageP_t ppPage, Bool8_t itsReUsed, IntTxnSlotP_t pIts,
                             PageIdPart_t pipOld, Bool_t isRollBack)
{
    return set_link_undo(LR_LIBLOCK_SET_NEXT_SIBLING_UNDO, aXid, ppPage, itsReUsed, pIts, pipOld, isRollBack);
}

// Takes no saved slot, since the page was formatted just before the insert and its slot was
// unused.
Bool_t liblock_insert_undo(AcXid_t aXid, PageP_t ppPage, Bool_t isRollBack)
{
    return undo_step(
        aXid, ppPage, isRollBack, TRUE,
        [&] { return LRWriteRedoLog(aXid, LR_LIBLOCK_INSERT_UNDO, ppPage) != FALSE; },
        [&] {
            put_insert_back(ppPage);
            return true;
        });
}

// The sizes keep the meaning they had in the update: wNewSize is what lies on the page now,
// wOriSize the length of the old bytes in sBuffer.
Bool_t liblock_update_undo(AcXid_t aXid, PageP_t ppPage, Bool8_t itsReUsed, IntTxnSlotP_t pIts,
                           Size16_t wNewSize, Size16_t wOriSize, Size16_t wOffset, Caddr_t sBuffer,
                           Bool_t isRollBack)
{
    if (pIts == NULL)
        return FALSE;
    // Refused before the compensation record when it would not fit.
    Size_t dwEnd = (Size_t)item_num(ppPage) * LIB_ITEM_SIZE;
    // The bytes to give way must lie within the items in use: with 3 items of 16 bytes, offset 32
    // and wNewSize 32 would reach 64, past 48, and is refused.
    if ((Size_t)wOffset + wNewSize > dwEnd) {
        ELOGSetLastError_(LIBERR_BAD_CHANGE, acc_page_id(ppPage).dwPageId, (Uint32_t)wOffset,
                          (Uint32_t)wNewSize, (Uint32_t)wOriSize, (Uint32_t)item_num(ppPage));
        return FALSE;
    }
    Uint8_t abySlot[24];
    its_store(abySlot, pIts);
    return undo_step(
        aXid, ppPage, isRollBack, FALSE,
        [&] {
            // The compensation record takes new size, old size, offset, while the update record
            // takes offset, old size, new size. All three have the same type, so a swap would
            // compile unnoticed.
            return LRWriteRedoLog(aXid, LR_LIBLOCK_UPDATE_UNDO, ppPage, itsReUsed, abySlot, wNewSize,
                                  wOriSize, wOffset, (const Uint8_t *)sBuffer) != FALSE;
        },
        [&] {
            return put_update_back(ppPage, *pIts, wNewSize, wOriSize, wOffset, (const Uint8_t *)sBuffer) !=
                   FALSE;
        });
}

// Reports the level as well, because the page leaves the free state it was given by the delete.
Bool_t liblock_delete_undo(AcXid_t aXid, PageP_t ppPage, Bool8_t itsReUsed, IntTxnSlotP_t pIts,
                           Bool_t isRollBack)
{
    if (pIts == NULL)
        return FALSE;
    Uint8_t abySlot[24];
    its_store(abySlot, pIts);
    return undo_step(
        aXid, ppPage, isRollBack, TRUE,
        [&] { return LRWriteRedoLog(aXid, LR_LIBLOCK_DELETE_UNDO, ppPage, itsReUsed, abySlot) != FALSE; },
        [&] {
            put_delete_back(ppPage, *pIts);
            return true;
        });
}

// The links share one applier per direction, since the type in the record tells them apart. A type
// outside this page's records gives NULL.
LRRedoApplierFn_t liblock_redo_applier(Uint32_t dwType)
{
    switch (dwType) {
    case LR_LIBLOCK_INIT:
        return init_redo;
    case LR_LIBLOCK_CLEANOUT_ITEM:
        return cleanout_its_redo;
    case LR_LIBLOCK_SET_CSC:
        return set_csc_redo;
    case LR_LIBLOCK_SET_PARENT_SIBLING_UNDO:
    case LR_LIBLOCK_SET_PREV_SIBLING_UNDO:
    case LR_LIBLOCK_SET_NEXT_SIBLING_UNDO:
        return set_link_undo_redo;
    case LR_LIBLOCK_INSERT_UNDO:
        return insert_undo_redo;
    case LR_LIBLOCK_UPDATE_UNDO:
        return update_undo_redo;
    case LR_LIBLOCK_DELETE_UNDO:
        return delete_undo_redo;
    case LR_LIBLOCK_SET_PARENT_SIBLING:
    case LR_LIBLOCK_SET_PREV_SIBLING:
    case LR_LIBLOCK_SET_NEXT_SIBLING:
        return set_link_redo;
    case LR_LIBLOCK_INSERT:
        return insert_redo;
    case LR_LIBLOCK_UPDATE:
        return update_redo;
    case LR_LIBLOCK_DELETE:
        return delete_redo;
    default:
        return NULL;
    }
}

void LIBlockRegisterRedoAppliers(void)
{
    // Relies on the record types being consecutive from LR_LIBLOCK_INIT to LR_LIBLOCK_DELETE. A
    // new type inside that range needs a case in liblock_redo_applier, or NULL is registered for
    // it.
    for (Uint32_t t = LR_LIBLOCK_INIT; t <= LR_LIBLOCK_DELETE; t++)
        LRRegisterRedoApplier(t, liblock_redo_applier(t));
}

namespace {

// An absent flag counts as 0 and raises no error.
Bool8_t reused_of(const LRUndoCall_t *c)
{
    const LRValue_t *pv = LRDecodedField(c->pDec, "itsReUsed");
    return pv != NULL && pv->v != 0 ? 1 : 0;
}

Bool_t set_link_undo_op(const LRUndoCall_t *c)
{
    const LRValue_t *pPid = field(c->pDec, link_field(c->pDec->dwType));
    if (pPid == NULL)
        return FALSE;
    // The undo record bears the type of the change, but the rollback must log under the
    // compensation type, so the one is mapped to the other here.
    Uint32_t dwComp = c->pDec->dwType == LR_LIBLOCK_SET_PARENT_SIBLING ? LR_LIBLOCK_SET_PARENT_SIBLING_UNDO
                      : c->pDec->dwType == LR_LIBLOCK_SET_PREV_SIBLING ? LR_LIBLOCK_SET_PREV_SIBLING_UNDO
                                                                       : LR_LIBLOCK_SET_NEXT_SIBLING_UNDO;
    return set_link_undo(dwComp, c->aXid, c->ppPage, reused_of(c), c->pIts, pid_of(pPid), c->bRollback);
}

Bool_t insert_undo_op(const LRUndoCall_t *c)
{
    return liblock_insert_undo(c->aXid, c->ppPage, c->bRollback);
}

Bool_t update_undo_op(const LRUndoCall_t *c)
{
    // Read from the undo record, where the old bytes are under sBuffer; the redo records use
    // sBuffer1.
    const LRValue_t *pOff = field(c->pDec, "wOffset"), *pOri = field(c->pDec, "wOriSize"),
                    *pNew = field(c->pDec, "wNewSize"), *pOld = field(c->pDec, "sBuffer");
    if (pOff == NULL || pOri == NULL || pNew == NULL || pOld == NULL)
        return FALSE;
    // New size before old size, as liblock_update_undo expects; the record's fields are named from
    // the point of view of the update.
    return liblock_update_undo(c->aXid, c->ppPage, reused_of(c), c->pIts, (Size16_t)pNew->v,
                               (Size16_t)pOri->v, (Size16_t)pOff->v, (Caddr_t)pOld->p, c->bRollback);
}

Bool_t delete_undo_op(const LRUndoCall_t *c)
{
    return liblock_delete_undo(c->aXid, c->ppPage, reused_of(c), c->pIts, c->bRollback);
}

} // namespace

// Covers the six changes that write undo records. The format and the cleanout steps have none, so
// a rollback leaves them in place.
void LIBlockRegisterUndoOps(void)
{
    LRRegisterUndoOp(LR_LIBLOCK_SET_PARENT_SIBLING, set_link_undo_op);
    LRRegisterUndoOp(LR_LIBLOCK_SET_PREV_SIBLING, set_link_undo_op);
    LRRegisterUndoOp(LR_LIBLOCK_SET_NEXT_SIBLING, set_link_undo_op);
    LRRegisterUndoOp(LR_LIBLOCK_INSERT, insert_undo_op);
    LRRegisterUndoOp(LR_LIBLOCK_UPDATE, update_undo_op);
    LRRegisterUndoOp(LR_LIBLOCK_DELETE, delete_undo_op);
}
