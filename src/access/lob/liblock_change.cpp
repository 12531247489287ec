// Large-object index page: the logged changes of a transaction (update,
// delete, the three sibling links) and the formatting and filling of a page
// taken for a new index node.
#include "src/access/lob/liblock_internal.h"

using namespace lib;

namespace {

// The change order shared by every change: cleanout, the undo record
// (written by writeUndo with the reused flag and slot 0), the snapshot's
// physical id, the redo record (writeRedo, given the undo address) or an
// empty one when the change goes unlogged, slot 0, the change, the sequence
// step and the page report. check() refuses a change that does not fit the
// page before anything is written.
template <typename CheckFn, typename UndoFn, typename RedoFn, typename ApplyFn>
Bool_t change(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t p, Bool_t bLogging, CheckFn check,
              UndoFn writeUndo, RedoFn writeRedo, ApplyFn apply)
{
    // A refusal here leaves the page and the log untouched. pssDesc must be non-null because the
    // cleanout reads its snapScn straight away.
    if (pssDesc == NULL || !check())
        return FALSE;
    ItsBytesP_t pIts = slot0(p);
    // The cleanout comes before the undo record, so the slot bytes saved there already carry the
    // former owner's outcome if it could be settled. It may log steps of its own, which stay in
    // place even if the change then fails.
    if (!liblock_cleanout(aXid, pIts, txn(p), p, pssDesc, bLogging, FALSE))
        return FALSE;
    // 1 when the slot is not marked active after the cleanout, so this change takes it over; 0
    // when it is still marked active.
    Bool8_t itsReUsed = its_state(pIts) != ITS_STATE_ACTIVE ? 1 : 0;
    // The undo record is given the slot and the contents as they are now, so it must be written
    // before block_update_its and apply() overwrite them. The address it returns goes into both
    // the redo record and the slot.
    RowIdPart_t ripUla = writeUndo(itsReUsed, (const Uint8_t *)pIts);
    // Filled in before writeRedo because the redo record is built from pssDesc, and take_slot
    // prefers the record's pXid on replay. The caller's descriptor is changed and keeps the id for
    // later calls.
    if (pssDesc->pXid.QuadPart == INVALID_PHYXID) {
        SnapshotDescP_t pOwn = acc_snapshot_desc(aXid);
        if (pOwn != NULL)
            pssDesc->pXid = pOwn->pXid;
    }
    const bool bLogged = logged(bLogging);
    if (bLogged) {
        // Tested left to right, stopping at the first failure: a logged change needs an undo
        // address, then the pre-update, and only then writes its redo record.
        if (ripUla.QuadPart == 0 || !acc_pre_update(aXid, p) || !writeRedo(&ripUla))
            return FALSE;
    } else if (!acc_pre_update(aXid, p) || LRWriteEmptyRedoLog(aXid, p) == 0) {
        return FALSE;
    }
    // From here no step can return FALSE, so the slot and the contents change together, after the
    // log writes.
    block_update_its(txn(p), pIts, aXid, ripUla, 0, FALSE, FALSE);
    apply();
    if (bLogged) {
        step_seq(p);
        acc_update_page_info(aXid, p, 2);
    }
    return TRUE;
}

Bool_t set_link(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t p, PageIdPart_t pipNew, Bool_t bLogging,
                LogType_t byType, Size_t dwOff)
{
    // Read before change() runs: the undo record keeps this old id, the redo record the new one.
    // byType and dwOff must name the same link, since replay finds the offset from the type
    // through link_offset.
    PageIdPart_t pipOld = get_pid(p, dwOff);
    return change(
        aXid, pssDesc, p, bLogging, [] { return true; },
        [&](Bool8_t reused, const Uint8_t *pIts) {
            return LRWriteUndoRecord(aXid, byType, p, reused, pIts, pipOld);
        },
        [&](RowIdPartP_t pUla) { return LRWriteRedoLog(aXid, byType, p, pssDesc, pUla, pipNew) != FALSE; },
        [&] { put_pid(p, dwOff, pipNew); });
}

// The edit would fit: the same checks as liblock_edit_items, made before
// anything is logged.
bool edit_fits(PageP_t p, Size16_t wNewSize, Size_t dwOriSize, Size16_t wOffset, Caddr_t sBuffer)
{
    Size_t dwEnd = (Size_t)item_num(p) * LIB_ITEM_SIZE;
    // The order of the terms matters: wOffset plus dwOriSize is bounded by dwEnd before dwOriSize
    // is subtracted from it. With 5 items of 16 bytes, dwEnd is 80; replacing 16 bytes at offset
    // 16 by 32 passes (32 <= 80, new end 96, difference 16), while offset 80 with 16 old bytes
    // fails (96 > 80).
    bool ok = item_num(p) <= LIB_MAX_ITEMS && dwOriSize <= 0xFFFF && (Size_t)wOffset + dwOriSize <= dwEnd &&
              dwEnd - dwOriSize + wNewSize <= LIB_ITEM_AREA &&
              ((Int_t)wNewSize - (Int_t)dwOriSize) % 16 == 0 && (wNewSize == 0 || sBuffer != NULL);
    if (!ok) {
        ELOGSetLastError_(LIBERR_BAD_CHANGE, acc_page_id(p).dwPageId, (Uint32_t)wOffset, (Uint32_t)dwOriSize,
                          (Uint32_t)wNewSize, (Uint32_t)item_num(p));
    }
    return ok;
}

} // namespace

// Replaces wOriSize bytes of the item area at wOffset by wNewSize bytes of sBuffer. wOriSize 0
// inserts and wNewSize 0 removes; offsets and sizes are in bytes, not items.
Bool_t LIBlockUpdate(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, Size16_t wNewSize,
                     Size_t wOriSize, Size16_t wOffset, Caddr_t sBuffer, Mode8_t byNeedLogging)
{
    // Narrowed for the log records and the edit. edit_fits gets the full wOriSize and refuses
    // anything above 0xFFFF, so a cut-off value is not used.
    const Size16_t wOri = (Size16_t)wOriSize;
    // Points into the page itself, so it shows the old bytes only until the edit runs; the undo
    // record reads them before that.
    const Uint8_t *pOld = bytes(ppPage) + LIB_ITEM_OFF + wOffset;
    return change(
        aXid, pssDesc, ppPage, byNeedLogging,
        [&] { return edit_fits(ppPage, wNewSize, wOriSize, wOffset, sBuffer); },
        [&](Bool8_t reused, const Uint8_t *pIts) {
            return LRWriteUndoRecord(aXid, LR_LIBLOCK_UPDATE, ppPage, reused, pIts, wOffset, wOri, wNewSize,
                                     pOld);
        },
        [&](RowIdPartP_t pUla) {
            return LRWriteRedoLog(aXid, LR_LIBLOCK_UPDATE, ppPage, pssDesc, pUla, wOffset, wOri, wNewSize,
                                  (const Uint8_t *)sBuffer) != FALSE;
        },
        [&] { liblock_edit_items(ppPage, wNewSize, wOri, wOffset, (const Uint8_t *)sBuffer); });
}

// Marks the page and leaves its items, floor and links alone. That is why the undo record carries
// no contents and put_delete_back only has to restore the slot and the two marks.
Bool_t LIBlockDelete(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, Bool_t byNeedLogging)
{
    return change(
        aXid, pssDesc, ppPage, byNeedLogging, [] { return true; },
        [&](Bool8_t reused, const Uint8_t *pIts) {
            return LRWriteUndoRecord(aXid, LR_LIBLOCK_DELETE, ppPage, reused, pIts);
        },
        [&](RowIdPartP_t pUla) {
            return LRWriteRedoLog(aXid, LR_LIBLOCK_DELETE, ppPage, pssDesc, pUla) != FALSE;
        },
        [&] {
            // liblock_page_qualifies looks at the deleted mark only on a page whose level is free,
            // so the two are set together.
            set_level(ppPage, LIB_LEVEL_FREE);
            set_deleted(ppPage, 1);
            // Back to the segment for reuse once the delete is settled.
            acc_update_page_info(aXid, ppPage, 1);
        });
}

Bool_t LIBlockSetParentSibling(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, PageIdPart_t pipNew,
                               Bool_t byLogging)
{
    return set_link(aXid, pssDesc, ppPage, pipNew, byLogging, LR_LIBLOCK_SET_PARENT_SIBLING, LIB_PARENT_OFF);
}

Bool_t LIBlockSetNextSibling(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, PageIdPart_t pipNew,
                             Bool_t byLogging)
{
    return set_link(aXid, pssDesc, ppPage, pipNew, byLogging, LR_LIBLOCK_SET_NEXT_SIBLING, LIB_NEXT_OFF);
}

Bool_t LIBlockSetPrevSibling(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, PageIdPart_t pipNew,
                             Bool_t byLogging)
{
    return set_link(aXid, pssDesc, ppPage, pipNew, byLogging, LR_LIBLOCK_SET_PREV_SIBLING, LIB_PREV_OFF);
}

// The variant that also reports the new level to the segment.
Bool_t liblock_format_fill(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, Scn_t deleteScn,
                           Caddr_t sBuffer, Size16_t wSize, Count16_t wFloor, Bool_t byLogging)
{
    return liblock_format_fill_ex(aXid, pssDesc, ppPage, deleteScn, sBuffer, wSize, wFloor, byLogging, TRUE);
}

// Two changes in a row on one page: a format, then an insert of all the items, each with its own
// redo record. If the fill fails after the format, the page stays formatted, empty and free.
Bool_t liblock_format_fill_ex(AcXid_t aXid, SnapshotDescP_t pssDesc, PageP_t ppPage, Scn_t deleteScn,
                              Caddr_t sBuffer, Size16_t wSize, Count16_t wFloor, Bool_t byLogging,
                              Bool_t bReportLevel)
{
    // wSize must be a whole number of items and fit the area. Zero is allowed, even with a null
    // sBuffer, and gives a node without items.
    if (pssDesc == NULL || wSize > LIB_ITEM_AREA || wSize % LIB_ITEM_SIZE != 0 ||
        (wSize != 0 && sBuffer == NULL)) {
        ELOGSetLastError_(LIBERR_BAD_CHANGE, acc_page_id(ppPage).dwPageId, 0u, 0u, (Uint32_t)wSize, 0u);
        return FALSE;
    }
    const bool bLogged = logged(byLogging);
    // Format.
    if (!acc_pre_update(aXid, ppPage))
        return FALSE;
    // The format has a redo record but no undo record: a rollback of the insert empties the page
    // and does not bring back what it held before.
    if (bLogged ? !LRWriteRedoLog(aXid, LR_LIBLOCK_INIT, ppPage, deleteScn)
                : LRWriteEmptyRedoLog(aXid, ppPage) == 0)
        return FALSE;
    liblock_init(ppPage, deleteScn);
    if (bLogged) {
        // The format steps the sequence by itself, so a logged call that succeeds steps it twice.
        step_seq(ppPage);
        acc_update_page_info(aXid, ppPage, 2);
    }
    // Fill.
    RowIdPart_t ripUla = LRWriteUndoRecord(aXid, LR_LIBLOCK_INSERT, ppPage);
    if (pssDesc->pXid.QuadPart == INVALID_PHYXID) {
        SnapshotDescP_t pOwn = acc_snapshot_desc(aXid);
        if (pOwn != NULL)
            pssDesc->pXid = pOwn->pXid;
    }
    if (!acc_pre_update(aXid, ppPage))
        return FALSE;
    if (bLogged ? (ripUla.QuadPart == 0 || !LRWriteRedoLog(aXid, LR_LIBLOCK_INSERT, ppPage, pssDesc, &ripUla,
                                                           wSize, (const Uint8_t *)sBuffer, wFloor))
                : LRWriteEmptyRedoLog(aXid, ppPage) == 0)
        return FALSE;
    set_level(ppPage, LIB_LEVEL_USED);
    block_update_its(txn(ppPage), slot0(ppPage), aXid, ripUla, 0, FALSE, FALSE);
    // The page has no items yet, so this is an edit from nothing at offset 0. The size was checked
    // on entry, before anything was logged.
    liblock_edit_items(ppPage, wSize, 0, 0, (const Uint8_t *)sBuffer);
    set_floor(ppPage, wFloor);
    // The direct-path load passes FALSE here and so skips the level report.
    if (bReportLevel)
        acc_update_page_info(aXid, ppPage, 1);
    if (bLogged) {
        step_seq(ppPage);
        acc_update_page_info(aXid, ppPage, 2);
    }
    return TRUE;
}
