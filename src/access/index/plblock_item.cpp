// Leaf index page: the logged item changes, their redo appliers and the undo
// appliers (see plblock.h).
#include <cstdlib>
#include <vector>

#include "access/ur_update.h"
#include "os/kv_assert.h"
#include "src/access/index/plblock_internal.h"
#include "src/storage/logrec/lr.h"

using namespace plb;

namespace {

// Logging is skipped only when the caller asks for none and g_bNormalNologging permits it. With
// the flag off, a request of 0 is still logged in full.
bool unlogged(Mode8_t byNeedLogging)
{
    return byNeedLogging == 0 && g_bNormalNologging;
}

// A slot in state 0 or 1 that a transaction held before: the items that
// still name it are detached before it is taken over.
bool settled_and_used(PageP_t p, Id8_t bySlot)
{
    // The slot's state and transaction id are read as they stand, so callers have to ask before
    // block_update_its or its redo form writes the new owner over them.
    const Uint8_t *s = txn_its(txn(p), bySlot);
    Mode16_t w = its_state(s);
    return (w == ITS_STATE_COMMITTED || w == ITS_STATE_UPPERBOUND) && its_xid(s).QuadPart != INVALID_ID64;
}

// Takes the slot as a Size_t so that a value from a log record is tested before it is narrowed to
// eight bits. A recorded 256 is refused here, where a cast first would have turned it into slot 0.
bool slot_ok(PageP_t p, Size_t bySlot)
{
    if (bySlot >= txn_its_num(txn(p))) {
        return corrupt("leaf record names a slot past the slot array");
    }
    return true;
}

// The forward changes, shared with redo.

bool apply_insert(PageP_t p, Count16_t wPos, Id8_t bySlot, Size16_t s, const Uint8_t *sItem,
                  bool bSelfDeleted)
{
    // The item header points at the caller's bytes and starts with no refresh size and no deleted
    // flag. Only the self-deleted branch gives it a refresh size.
    ItemHeader_t it = {};
    it.sData = (Caddr_t)sItem;
    it.wItemSize = s;
    it.byItsId = bySlot;
    if (!bSelfDeleted) {
        if (!place(p, wPos, &it, true)) {
            return false;
        }
    } else {
        // A self-deleted insert takes over the directory position of a deleted entry. The old
        // sizes have to be read before the removal, since nothing on the page names that entry
        // afterwards.
        ItemHeader_t old;
        if (!plblock_select_item(p, wPos, &old)) {
            return false;
        }
        // An item that is not larger than the old one keeps the difference as refresh size: with o
        // = 30, s = 20 and r = 0 it becomes 10. A larger one carries r over unchanged.
        Size16_t o = old.wItemSize, r = old.bCanRefresh ? old.wRefreshSize : 0;
        it.wRefreshSize = o < s ? r : (Size16_t)(r + o - s);
        if (!plblock_remove_item_internal(p, wPos) || !place(p, wPos, &it, true)) {
            return false;
        }
        // The bytes just added to the refresh size are held back from kAvail, so 30 down to 20
        // takes off 10. plblock_insert_item_undo adds the same 10 back before it places the old
        // item.
        if (o > s) {
            add(p, kAvail, -(Int_t)(o - s));
        }
    }
    plblock_update_tidy_stat_after_insert(p, wPos);
    return true;
}

// Deletes by flag: the bytes and the directory entry stay where they are, and only the owner slot,
// the flag and two counters change. That lets an undo simply clear the flag while the entry is
// still there.
bool apply_delete(PageP_t p, Count16_t wPos, Id8_t bySlot)
{
    ItemHeader_t it;
    if (!plblock_select_item(p, wPos, &it)) {
        return false;
    }
    // A second delete of the same entry would lower kValid and raise kFree twice for one item.
    if (it.bIsDeleted) {
        return corrupt("leaf delete of an item already deleted");
    }
    set_dir_its(p, wPos, bySlot);
    set_dir_word(p, wPos, (Uint16_t)(dir_word(p, wPos) | kDeleted));
    add(p, kValid, -1);
    // The 6 is the two-byte size prefix plus the four-byte directory entry, so a 20-byte item
    // gives back 26. kAvail is not raised: the room counts as free but cannot be used until a
    // cleanout removes the entry.
    add(p, kFree, it.wItemSize + 6);
    return true;
}

// Rewrites an item in place (it does not grow): its bytes, its refresh size.
bool rewrite_in_place(PageP_t p, Count16_t wPos, const ItemHeader_t &old, const Uint8_t *sNew, Size16_t s,
                      Size16_t r)
{
    // The low 13 bits of a directory word are the item's page offset. The deleted and refresh
    // flags share the same word and have to be masked off.
    Size_t off = dir_word(p, wPos) & kOffMask;
    // The room is measured with the size prefix and the refresh bytes, because a shrinking item
    // can need a longer refresh field. In a room of 23 bytes, s = 19 with r = 128 takes 19 + 2 + 2
    // and just fits.
    if ((Size_t)s + 2 + refresh_bytes(r) > old.wTotalSize) {
        return corrupt("leaf item rewritten in place outgrows its room");
    }
    kv_put_le16(bytes(p) + off, s);
    memmove(bytes(p) + off + 2, sNew, s);
    // The refresh flag is cleared first and set again only when r is not zero. Left set, it would
    // make a reader take the bytes after the item for a refresh size. The deleted flag is kept.
    Uint16_t w = (Uint16_t)(dir_word(p, wPos) & ~kRefresh);
    if (r != 0) {
        Uint8_t *q = bytes(p) + off + 2 + s;
        if (r < 128) {
            q[0] = (Uint8_t)r;
        } else {
            // Sizes from 128 up use two bytes: the low seven bits with the top bit set, then the
            // rest. For r = 300 that is 172 and 2, since 44 + 2 * 128 = 300.
            q[0] = (Uint8_t)((r & 127) | 128);
            q[1] = (Uint8_t)(r >> 7);
        }
        w |= kRefresh;
    }
    set_dir_word(p, wPos, w);
    return true;
}

// Applies an update area to item wPos; the new bytes come through the
// checked applier, so an area that reaches outside the item is refused.
bool apply_update(PageP_t p, Count16_t wPos, Id8_t bySlot, const URUpdateArea_t *pArea)
{
    // The new bytes are built from a copy into a separate buffer, so the page stays untouched
    // until the whole area has been accepted, and neither the removal nor the rewrite can destroy
    // the source.
    ItemCopy c;
    if (!copy_item(p, wPos, &c)) {
        return false;
    }
    Uint8_t aNew[PAGE_SIZE_DATA];
    Size16_t s = 0;
    if (!ur_uarea_apply(c.aData, c.view.wItemSize, pArea, aNew, sizeof(aNew), &s)) {
        return false;
    }
    Size16_t o = c.view.wItemSize;
    Size16_t r = c.view.bCanRefresh ? c.view.wRefreshSize : 0;
    // A grown item no longer fits its room, so it is removed and placed again at the same
    // directory position. The view's other fields and the refresh size are carried over, and place
    // does the counting.
    if (s > o) {
        ItemHeader_t it = c.view;
        it.sData = aNew;
        it.wItemSize = s;
        it.wRefreshSize = r;
        it.byItsId = bySlot;
        return plblock_remove_item_internal(p, wPos) && place(p, wPos, &it, true);
    }
    // An item of equal or smaller size stays where it is. Going from 30 to 24 bytes with r = 0
    // leaves a refresh size of 6 and adds 6 to kFree, while kAvail is left alone until the change
    // is settled or undone.
    set_dir_its(p, wPos, bySlot);
    if (!rewrite_in_place(p, wPos, c.view, aNew, s, (Size16_t)(r + o - s))) {
        return false;
    }
    add(p, kFree, o - s);
    return true;
}

// Puts a slot back from an undo record's image. Rolling back into the
// transaction's own ACTIVE slot keeps its word and corrects the reservation.
bool restore_slot(PageP_t p, Off8_t byOff, const IntTxnSlot_t *pIts, bool isRoll, Int_t nCorrection)
{
    if (!slot_ok(p, byOff)) {
        return false;
    }
    ItsBytesP_t s = txn_its(txn(p), byOff);
    // The slot is three eight-byte words: the transaction id, the state and SCN word at 8, and the
    // undo address at 16. The id and the undo address come back from the image in either case.
    kv_put_le64(s, pIts->upXid.QuadPart);
    kv_put_le64(s + 16, pIts->ripUla.QuadPart);
    // In an ACTIVE slot the wrap field holds the reserved byte count. Later changes of the same
    // transaction may have altered it, so a rollback adjusts the present value. In the other cases
    // the image's whole word, state included, is put back.
    if (isRoll && pIts->lwScn.wReserved == ITS_STATE_ACTIVE) {
        // Corrected within 0..65535: a reservation never wraps.
        Int_t nRes = (Int_t)its_wrap(s) + nCorrection;
        // For example, 40 reserved with a correction of -26 leaves 14, while 20 with -26 stops at
        // 0.
        its_set_wrap(s, (Uint16_t)(nRes < 0 ? 0 : nRes > 0xFFFF ? 0xFFFF : nRes));
    } else {
        kv_put_le64(s + 8, pIts->lwScn.QuadPart);
    }
    return true;
}

// Logging of one item change: undo first (its address), then the buffer
// pool's announcement and the redo record (or an empty one).
template <typename Undo, typename Redo>
bool log_change(AcXid_t aXid, PageP_t p, bool bUnlogged, bool bNoUndo, RowIdPart_t *pUla, Undo undo,
                Redo redo)
{
    // Callers update the slot and the item only after this function returns true, so a failed log
    // write leaves both as they were. With bNoUndo the address stays 0, and that zero is what goes
    // into the slot.
    pUla->QuadPart = 0;
    if (!bNoUndo) {
        *pUla = undo();
        // An undo address of 0 means the undo record could not be written. The change stops before
        // the buffer pool is told anything.
        if (pUla->QuadPart == 0) {
            return false;
        }
    }
    if (!acc_pre_update(aXid, p)) {
        return false;
    }
    // An unlogged change still writes an empty redo record, and a failure to write it stops the
    // change as a failed full record would.
    return bUnlogged ? LRWriteEmptyRedoLog(aXid, p) != 0 : redo() != 0;
}

// Closing step of a change, run once the page has its final content. An unlogged change returns
// early and leaves the page sequence and the page info as they were.
Bool_t finish(AcXid_t aXid, PageP_t p, bool bUnlogged)
{
    if (bUnlogged) {
        return TRUE;
    }
    bump_sequence(p);
    return acc_update_page_info(aXid, p, 2);
}

// Takes the slot's image for the undo record. It has to run after the slot is chosen and before
// block_update_its, or the undo would restore the new owner.
void load_slot(PageP_t p, Id8_t bySlot, IntTxnSlot_t *pOut)
{
    its_load(txn_its(txn(p), bySlot), pOut);
}

} // namespace

// ---- logged changes

Bool_t PLBlockInsertItem(AcXid_t aXid, Scn_t snapScn, PageP_t p, Count16_t wItemId, Size16_t s,
                         const Uint8_t *sItem, Size16_t keySize, const Uint8_t *sKeyItem,
                         Mode8_t byNeedLogging, Bool_t isSelfDeleted, Bool_t bAppendProcess)
{
    // An insert may name the position just past the last entry, which appends. A self-deleted
    // insert replaces an entry, so its position must already exist.
    if (!header_ok(p) || wItemId > count(p) || (isSelfDeleted && wItemId >= count(p))) {
        // header_ok is asked again to tell the two failures apart: a bad header returns plain
        // FALSE, and only a bad position is reported from here.
        return header_ok(p) ? corrupt("leaf insert position past the directory") : FALSE;
    }
    Size16_t o = 0, r = 0, rNew = 0;
    // dwNeedAvail is what kAvail must still offer, and dwTake is what may be drawn from the slot's
    // own reservation. A new 20-byte item needs 26 and takes 0.
    Size_t dwNeedAvail = (Size_t)s + 6, dwTake = 0;
    if (isSelfDeleted) {
        ItemHeader_t old;
        if (!plblock_select_item(p, wItemId, &old)) {
            return FALSE;
        }
        o = old.wItemSize;
        r = old.bCanRefresh ? old.wRefreshSize : 0;
        // Over a deleted 20-byte item, a 30-byte one needs only the extra 10 and takes 26 from the
        // reservation. Over a deleted 30-byte item, a 20-byte one needs nothing, takes 26 and
        // leaves 10 as refresh size.
        if (o < s) {
            rNew = r, dwNeedAvail = (Size_t)(s - o), dwTake = (Size_t)o + 6;
        } else {
            rNew = (Size16_t)(r + o - s), dwNeedAvail = 0, dwTake = (Size_t)s + 6;
        }
    }
    // The total free room is tested before a slot is looked for, so a page that cannot hold the
    // item is left unchanged. With s = 20 and a refresh size of 200 the test asks for 20 + 2 + 2 +
    // 4 = 28 bytes.
    if (get(p, kFree) < (Size_t)s + 2 + refresh_bytes(rNew) + 4) {
        return no_room();
    }
    Bool_t bCleaned = FALSE;
    // The search may clean the page and shift the directory, which is why wItemId goes in by
    // address. bCleaned tells whether that cleanout has already been spent.
    Id8_t bySlot = plblock_find_avail_its(aXid, p, snapScn, (Size16_t)(s + 6), &bCleaned, &wItemId,
                                          byNeedLogging != 0 ? TRUE : FALSE);
    if (bySlot == ITS_NONE) {
        return FALSE;
    }
    // kFree may be large enough while kAvail is not, because deleted items count only in the
    // first. One cleanout is tried to turn that room into available space; if the slot search has
    // already cleaned the page, a second is not attempted.
    if (get(p, kAvail) < dwNeedAvail) {
        // The cleanout keeps the caller's item id on the same item.
        if (bCleaned || !plblock_cleanout(aXid, nullptr, p, byNeedLogging != 0, FALSE, &wItemId) ||
            get(p, kAvail) < dwNeedAvail) {
            return no_room();
        }
    }
    // Both the slot image and the item copy are taken after the last possible cleanout, which can
    // change the page and move the bytes.
    IntTxnSlot_t before;
    load_slot(p, bySlot, &before);
    ItsBytesP_t pIts = txn_its(txn(p), bySlot);
    // Worked out from the slot as it is now, so it has to come before block_update_its changes the
    // reservation. The result travels in the undo record.
    Size16_t wFsc = PageComputeFscSize(pIts, (Size16_t)dwTake, TRUE, TRUE);
    ItemCopy old;
    if (isSelfDeleted && !copy_item(p, wItemId, &old)) {
        return FALSE;
    }
    bool bUnlogged = unlogged(byNeedLogging);
    RowIdPart_t ula;
    // Undo is left out only for an unlogged insert of an append process. Any other unlogged insert
    // still writes it and only swaps the redo record for the empty one.
    if (!log_change(
            aXid, p, bUnlogged, bUnlogged && bAppendProcess, &ula,
            [&] {
                // Undoing a plain insert just removes the entry, so the record carries only the
                // key. Undoing an insert over a deleted item has to put that item back, so it
                // carries the old bytes and refresh size.
                const Uint8_t *sUndo = isSelfDeleted ? old.aData : sKeyItem;
                Size16_t wUndo = isSelfDeleted ? o : keySize;
                return LRWriteUndoRecord(aXid, LR_PLBLOCK_INSERT_ITEM, p, bySlot, (const void *)&before, wFsc,
                                         wUndo, sUndo, (Uint8_t)(isSelfDeleted ? 1 : 0), r);
            },
            [&] {
                return LRWriteRedoLog(aXid, LR_PLBLOCK_INSERT_ITEM, p, (const void *)&ula, bySlot, wItemId, s,
                                      sItem, (Uint8_t)(isSelfDeleted ? 1 : 0));
            })) {
        return FALSE;
    }
    // The order here matters. The slot's past is read before the update overwrites it, and the old
    // items are detached before the new item names the slot; detaching later would strip the new
    // item of its owner too.
    bool bDetach = settled_and_used(p, bySlot);
    block_update_its(txn(p), pIts, aXid, ula, (Size16_t)dwTake, TRUE, TRUE);
    if (bDetach) {
        plblock_clean_its_pointer(p, bySlot);
    }
    if (!apply_insert(p, wItemId, bySlot, s, sItem, isSelfDeleted)) {
        return FALSE;
    }
    return finish(aXid, p, bUnlogged);
}

// Flags an item as deleted under a slot of the transaction. When no slot can be had it returns
// FALSE and may name, through paXidWaiting, a transaction to wait for; the caller then has to try
// again.
Bool_t PLBlockDeleteItem(AcXid_t aXid, Scn_t snapScn, PageP_t p, Count16_t wItemId, Mode8_t byNeedLogging,
                         AcXid_t *paXidWaiting)
{
    // Cleared first, so that a failure of any other kind leaves no transaction to wait for.
    if (paXidWaiting != nullptr) {
        *paXidWaiting = acxid_none();
    }
    if (!header_ok(p) || wItemId >= count(p)) {
        return header_ok(p) ? corrupt("leaf delete position past the directory") : FALSE;
    }
    Bool_t bCleaned = FALSE;
    // A delete frees room and asks for none, hence the size of 0. The item id can still shift if
    // the search cleans the page.
    Id8_t bySlot = plblock_find_avail_its(aXid, p, snapScn, 0, &bCleaned, &wItemId, byNeedLogging != 0);
    if (bySlot == ITS_NONE) {
        // Lack of room for another slot means too many transactions are on the page. Reporting it
        // as a concurrent change lets the waiting branch below serve this case as well.
        if (ELOGGetLastError() == ACC_ERR_NO_ROOM) {
            report_concurrent(p, "并发修改索引页面的事务太多，扩展ITS空间不足");
        }
        Count8_t n = txn_its_num(txn(p));
        // Only an ACTIVE slot names a transaction to wait for; a page without
        // slots names none.
        if (acc_iso_level(aXid) < 2 && ELOGGetLastError() == ACC_ERR_CONCURRENT && paXidWaiting != nullptr &&
            n > 0) {
            // A slot is picked at random, which spreads waiters over the holders instead of lining
            // them all up behind the first. If the pick is not ACTIVE no transaction is named. The
            // test n > 0 keeps the modulo from dividing by zero.
            const Uint8_t *s = txn_its(txn(p), (Id8_t)((Size_t)random() % n));
            if (its_state(s) == ITS_STATE_ACTIVE) {
                *paXidWaiting = acxid_of(its_base(s));
            }
        }
        return FALSE;
    }
    ItemCopy c;
    if (!copy_item(p, wItemId, &c)) {
        return FALSE;
    }
    // apply_delete makes the same test, but by then undo and redo would have been written for a
    // change that cannot be made.
    if (c.view.bIsDeleted) {
        return corrupt("leaf delete of an item already deleted");
    }
    // The reservation gains exactly what apply_delete adds to kFree, 26 for a 20-byte item.
    // plblock_delete_item_undo takes the same amount off both.
    Size16_t own4 = (Size16_t)(c.view.wItemSize + 6);
    IntTxnSlot_t before;
    load_slot(p, bySlot, &before);
    ItsBytesP_t pIts = txn_its(txn(p), bySlot);
    Size16_t wFsc = PageComputeFscSize(pIts, own4, FALSE, FALSE);
    // Records whether the item already belonged to this slot. It has to be read before the old
    // items are detached and the new owner is set. When it is 0, the undo leaves the item with no
    // slot.
    Uint8_t bySame = c.view.byItsId == bySlot ? 1 : 0;
    Size16_t r = c.view.bCanRefresh ? c.view.wRefreshSize : 0;
    bool bUnlogged = unlogged(byNeedLogging);
    RowIdPart_t ula;
    if (!log_change(
            aXid, p, bUnlogged, false, &ula,
            [&] {
                return LRWriteUndoRecord(aXid, LR_PLBLOCK_DELETE_ITEM, p, bySlot, (const void *)&before,
                                         c.view.wItemSize, (const void *)c.aData, r, bySame, wFsc);
            },
            [&] {
                return LRWriteRedoLog(aXid, LR_PLBLOCK_DELETE_ITEM, p, (const void *)&ula, bySlot, wItemId);
            })) {
        return FALSE;
    }
    bool bDetach = settled_and_used(p, bySlot);
    block_update_its(txn(p), pIts, aXid, ula, own4, FALSE, FALSE);
    if (bDetach) {
        plblock_clean_its_pointer(p, bySlot);
    }
    if (!apply_delete(p, wItemId, bySlot)) {
        return FALSE;
    }
    return finish(aXid, p, bUnlogged);
}

// Changes an item through an update area, which may grow it, shrink it or keep its size. Only
// growth needs room, so the space checks and the cleanout apply to that case alone.
Bool_t PLBlockUpdateItem(AcXid_t aXid, Scn_t snapScn, PageP_t p, Count16_t wItemId, URUpdateAreaP_t pUArea,
                         Size16_t keySize, const Uint8_t *sKeyItem, Mode8_t byNeedLogging)
{
    if (!header_ok(p) || wItemId >= count(p)) {
        return header_ok(p) ? corrupt("leaf update position past the directory") : FALSE;
    }
    ItemHeader_t it;
    if (!plblock_select_item(p, wItemId, &it)) {
        return FALSE;
    }
    // The area must fit the item before anything is logged.
    Uint8_t aCheck[PAGE_SIZE_DATA];
    // A trial run on the present bytes that yields the new size. Its output is dropped, and
    // apply_update builds the bytes again once the item's final place is known.
    Size16_t wChecked = 0;
    if (!ur_uarea_apply(it.sData, it.wItemSize, pUArea, aCheck, sizeof(aCheck), &wChecked)) {
        return FALSE;
    }
    Size16_t o = it.wItemSize, s = wChecked;
    bool bGrows = s > o;
    // From 20 to 32 bytes g is 12. For an equal or smaller item it stays 0, and the slot search is
    // asked for no room.
    Size16_t g = bGrows ? (Size16_t)(s - o) : 0;
    if (bGrows) {
        // At isolation level 2 and above, a page whose CSC is newer than the snapshot may take a
        // growing item only if PLBlockCheckSpaceSafe agrees. A refusal is reported as a concurrent
        // change, not as lack of room.
        if (acc_iso_level(aXid) >= 2 && scn_key(snapScn) < scn_key(PLBlockGetCsc(p)) &&
            !PLBlockCheckSpaceSafe(aXid, p, snapScn, g)) {
            report_concurrent(p, "索引更新叶页面CSC大于事务snapscn");
            return FALSE;
        }
        if (get(p, kFree) < g) {
            set_tidy_chaotic(p);
            return no_room();
        }
    }
    Bool_t bCleaned = FALSE;
    Id8_t bySlot = plblock_find_avail_its(aXid, p, snapScn, g, &bCleaned, &wItemId, byNeedLogging != 0);
    if (bySlot == ITS_NONE) {
        return FALSE;
    }
    // As with inserts, at most one cleanout is spent, and kAvail is read again after it because
    // the cleanout is what raises it.
    if (bGrows && get(p, kAvail) < g) {
        if (bCleaned || !plblock_cleanout(aXid, nullptr, p, byNeedLogging != 0, FALSE, &wItemId) ||
            get(p, kAvail) < g) {
            set_tidy_chaotic(p);
            return no_room();
        }
    }
    // The item is read anew, since the slot search or the cleanout may have moved it and the view
    // taken at the top points at its old place.
    ItemCopy c;
    if (!copy_item(p, wItemId, &c)) {
        return FALSE;
    }
    Uint8_t bySame = c.view.byItsId == bySlot ? 1 : 0;
    IntTxnSlot_t before;
    load_slot(p, bySlot, &before);
    ItsBytesP_t pIts = txn_its(txn(p), bySlot);
    // Both directions use the positive difference, and the flag beside it tells which way it goes.
    // 20 to 32 draws 12 from the reservation, while 32 to 20 adds 12 to it.
    Size16_t d = bGrows ? g : (Size16_t)(o - s);
    Size16_t wFsc =
        bGrows ? PageComputeFscSize(pIts, g, TRUE, FALSE) : PageComputeFscSize(pIts, d, FALSE, FALSE);
    Size16_t r = c.view.bCanRefresh ? c.view.wRefreshSize : 0;
    bool bUnlogged = unlogged(byNeedLogging);
    RowIdPart_t ula;
    if (!log_change(
            aXid, p, bUnlogged, false, &ula,
            [&] {
                return LRWriteUndoRecord(aXid, LR_PLBLOCK_UPDATE_ITEM, p, bySlot, (const void *)&before,
                                         keySize, sKeyItem, (const void *)c.aData, (const void *)pUArea, r,
                                         bySame, wFsc);
            },
            [&] {
                // The redo record holds the area and not the finished item, so replay depends on
                // the page having the same old bytes at wItemId.
                return LRWriteRedoLog(aXid, LR_PLBLOCK_UPDATE_ITEM, p, (const void *)&ula, bySlot, wItemId,
                                      (const void *)pUArea);
            })) {
        return FALSE;
    }
    bool bDetach = settled_and_used(p, bySlot);
    block_update_its(txn(p), pIts, aXid, ula, d, bGrows ? TRUE : FALSE, FALSE);
    if (bDetach) {
        plblock_clean_its_pointer(p, bySlot);
    }
    if (!apply_update(p, wItemId, bySlot, pUArea)) {
        return FALSE;
    }
    return finish(aXid, p, bUnlogged);
}

// Makes the transaction the owner of an item without touching its bytes, sizes or counters. It
// still takes a slot and writes undo and redo, so the ownership can be rolled back and replayed
// like the other item changes.
Bool_t PLBlockMarkItem(AcXid_t aXid, Scn_t snapScn, PageP_t p, Count16_t wItemId, Size16_t keySize,
                       const Uint8_t *sKeyItem, Mode8_t byNeedLogging)
{
    if (!header_ok(p) || wItemId >= count(p)) {
        return header_ok(p) ? corrupt("leaf mark position past the directory") : FALSE;
    }
    Bool_t bCleaned = FALSE;
    Id8_t bySlot = plblock_find_avail_its(aXid, p, snapScn, 0, &bCleaned, &wItemId, byNeedLogging != 0);
    if (bySlot == ITS_NONE) {
        return FALSE;
    }
    IntTxnSlot_t before;
    load_slot(p, bySlot, &before);
    ItsBytesP_t pIts = txn_its(txn(p), bySlot);
    // Read straight from the directory, because no copy of the item is needed when its bytes stay
    // as they are.
    Uint8_t bySame = dir_its(p, wItemId) == bySlot ? 1 : 0;
    Size16_t wFsc = PageComputeFscSize(pIts, 0, FALSE, FALSE);
    bool bUnlogged = unlogged(byNeedLogging);
    RowIdPart_t ula;
    if (!log_change(
            aXid, p, bUnlogged, false, &ula,
            [&] {
                return LRWriteUndoRecord(aXid, LR_PLBLOCK_MAKE_UPDATE_ITEM, p, bySlot, (const void *)&before,
                                         keySize, sKeyItem, bySame, wFsc);
            },
            [&] {
                return LRWriteRedoLog(aXid, LR_PLBLOCK_MAKE_UPDATE_ITEM, p, (const void *)&ula, bySlot,
                                      wItemId);
            })) {
        return FALSE;
    }
    bool bDetach = settled_and_used(p, bySlot);
    block_update_its(txn(p), pIts, aXid, ula, 0, FALSE, FALSE);
    if (bDetach) {
        plblock_clean_its_pointer(p, bySlot);
    }
    // Set after the old items are detached. In the reverse order the mark would be wiped when this
    // very slot is taken over from a settled transaction.
    set_dir_its(p, wItemId, bySlot);
    return finish(aXid, p, bUnlogged);
}

// Changes the link to the left neighbour. It is a change of structure and not of a transaction's
// data, so no slot is taken and no undo is written.
Bool_t PLBlockSetPrevSibling(AcXid_t aXid, PageP_t p, PageIdPart_t pipPrev, Bool_t byLogging)
{
    bool bUnlogged = !byLogging && g_bNormalNologging;
    if (!acc_pre_update(aXid, p)) {
        return FALSE;
    }
    // Both arms are true on failure: the empty record reports it by returning 0, the full record
    // by a false result.
    if (bUnlogged ? LRWriteEmptyRedoLog(aXid, p) == 0
                  : !LRWriteRedoLog(aXid, LR_PLBLOCK_SET_PREV_SIBLING, p, pipPrev.QuadPart)) {
        return FALSE;
    }
    put_pid(p, kPrev, pipPrev);
    return finish(aXid, p, bUnlogged);
}

Bool_t PLBlockMerge(AcXid_t, PageP_t)
{
    return FALSE;
}

// ---- bulk load

namespace {

// Logs the used parts of the page in one record after a bulk load: the headers with the directory,
// and the items from the watermark up. The gap between them is left out.
bool log_page_image(AcXid_t aXid, PageP_t p, Bool_t byNeedLogging)
{
    if (!acc_pre_update(aXid, p)) {
        return false;
    }
    if (!byNeedLogging && g_bNormalNologging) {
        return LRWriteEmptyRedoLog(aXid, p) != 0;
    }
    // The header part runs from the transaction header to the end of the directory. With 2 slots
    // and 10 items it is 24 * 3 + 40 bytes plus PLBLOCK_HEADER_SIZE. plblock_bulk_load_redo
    // recomputes this size and refuses a record that differs.
    Size16_t wHdr = (Size16_t)(24 * ((Size_t)txn_its_num(txn(p)) + 1) + PLBLOCK_HEADER_SIZE + 4 * count(p));
    Size16_t wContent = (Size16_t)(PAGE_SIZE_DATA - get(p, kMark));
    if (!LRWriteRedoLog(aXid, LR_PLBLOCK_BULK_LOAD, p, wHdr, (const void *)(bytes(p) + TXN_HEADER_OFF),
                        wContent, (const void *)(bytes(p) + get(p, kMark)))) {
        return false;
    }
    bump_sequence(p);
    return acc_update_page_info(aXid, p, 2) != 0;
}

// Empties the page's items and slots, keeping the neighbour links, the
// structure-modification id and the keys (rewritten below the fresh
// watermark, so their bytes stay counted).
bool bulk_reset(PageP_t p)
{
    if (!header_ok(p)) {
        return false;
    }
    Uint8_t aLow[PAGE_SIZE_DATA], aHigh[PAGE_SIZE_DATA];
    Size16_t wLow = 0, wHigh = 0;
    // The keys live in the item area that is about to be given up, so they are copied out first.
    // An offset of PLBLOCK_NO_KEY means the page has no such key, and it stays without one.
    Uint16_t low = get(p, kLow), high = get(p, kHigh);
    if ((low != PLBLOCK_NO_KEY && !key_at(p, low, &wLow)) ||
        (high != PLBLOCK_NO_KEY && !key_at(p, high, &wHigh))) {
        return false;
    }
    if (low != PLBLOCK_NO_KEY) {
        // The offset points at the two-byte size, and the key bytes follow it.
        memcpy(aLow, bytes(p) + low + 2, wLow);
    }
    if (high != PLBLOCK_NO_KEY) {
        memcpy(aHigh, bytes(p) + high + 2, wHigh);
    }
    // The number of slots is kept, because the leaf header's position depends on it. A different
    // count would move every field written below.
    Count8_t n = txn_its_num(txn(p));
    block_init_txn_header(txn(p), n);
    // With the watermark at the end of the page the whole item area is given up. Free and
    // available room are equal on an empty page, as no deleted item sets them apart.
    put(p, kMark, PAGE_SIZE_DATA);
    put(p, kLastPos, PLBLOCK_NO_POS);
    put(p, kFree, plblock_empty_size(n));
    put(p, kAvail, plblock_empty_size(n));
    put(p, kTidyCnt, 0);
    put(p, kValid, 0);
    put(p, kCount, 0);
    // The tidy field is a single byte, so it is written directly; put would also write the byte
    // after it.
    bytes(p)[P(p) + kTidy] = PLB_TIDY_CHAOTIC;
    // Both offsets are cleared before the keys are written again, so no stale offset into the old
    // item area is left. Low goes before high, and replay runs this same function, so it arrives
    // at the same layout.
    put(p, kLow, PLBLOCK_NO_KEY);
    put(p, kHigh, PLBLOCK_NO_KEY);
    if (low != PLBLOCK_NO_KEY && !plblock_init_low_key(p, aLow, wLow)) {
        return false;
    }
    return high == PLBLOCK_NO_KEY || plblock_init_high_key(p, aHigh, wHigh);
}

} // namespace

// Adds an item during a load without a log record of its own. All loaded items share slot 0, which
// is stamped once as committed, and the page is logged as one image later.
Bool_t PLBlockBulkInsertItem(AcXid_t aXid, SnapshotDescP_t pss, PageP_t p, Count16_t wItemId, Size16_t s,
                             const Uint8_t *sItem, Scn_t commitScn, Bool_t byNeedLogging)
{
    if (!header_ok(p) || txn_its_num(txn(p)) == 0 || wItemId > count(p)) {
        return header_ok(p) ? corrupt("bulk insert into a page without a slot or past its directory") : FALSE;
    }
    // The image is written once an item no longer fits, just before lack of room is reported. A
    // page that ends only partly filled does not get here and needs PLBlockBulkWriteLog.
    if (get(p, kFree) < (Size_t)s + 6) {
        if (!log_page_image(aXid, p, byNeedLogging)) {
            return FALSE;
        }
        return no_room();
    }
    ItsBytesP_t s0 = txn_its(txn(p), 0);
    // Base and wrap both zero mark a slot not yet stamped, so undo and commit SCN are written with
    // the first item only.
    if (its_base(s0) == 0 && its_wrap(s0) == 0) {
        RowIdPart_t ula;
        ula.QuadPart = 0;
        // Without logging the undo address stays 0, which bulk_load_undo_op later takes to mean
        // that there is nothing to take back.
        if (byNeedLogging) {
            ula = LRWriteUndoRecord(aXid, LR_PLBLOCK_BULK_LOAD, p);
            if (ula.QuadPart == 0) {
                return FALSE;
            }
        }
        kv_put_le64(s0 + 16, ula.QuadPart);
        its_set_base(s0, commitScn.dwScnBase);
        its_set_wrap(s0, commitScn.wScnWrap);
        // The items count as committed at commitScn as soon as they are placed, although the load
        // itself may still be running.
        its_set_state(s0, ITS_STATE_COMMITTED);
        kv_put_le64(s0, pss != nullptr ? pss->pXid.QuadPart : INVALID_ID64);
    }
    ItemHeader_t it = {};
    it.sData = (Caddr_t)sItem;
    it.wItemSize = s;
    // Slot 0 must exist for this, which is why a page without slots is refused at the start.
    it.byItsId = 0;
    if (!place(p, wItemId, &it, true)) {
        return FALSE;
    }
    plblock_update_tidy_stat_after_insert(p, wItemId);
    return TRUE;
}

Bool_t PLBlockBulkWriteLog(AcXid_t aXid, PageP_t p, Bool_t byNeedLogging)
{
    return log_page_image(aXid, p, byNeedLogging) ? TRUE : FALSE;
}

// Takes back a whole bulk load by emptying the page. A rollback announces and logs this first and
// closes with finish; otherwise only the page passed in is changed and nothing is logged.
Bool_t plblock_bulk_load_undo(AcXid_t aXid, PageP_t p, Bool_t isRollBack)
{
    if (isRollBack && (!acc_pre_update(aXid, p) || !LRWriteRedoLog(aXid, LR_PLBLOCK_BULK_LOAD_UNDO, p))) {
        return FALSE;
    }
    if (!bulk_reset(p)) {
        return FALSE;
    }
    return isRollBack ? finish(aXid, p, false) : TRUE;
}

// ---- undo appliers

Bool_t plblock_insert_item_undo(PageP_t p, Count16_t wItemId, Off8_t byItsOff, const IntTxnSlot_t *pIts,
                                Bool8_t isSelfDeleted, Size16_t o, const Uint8_t *sItem, Size16_t r,
                                Bool_t isRoll)
{
    if (!header_ok(p) || !slot_ok(p, byItsOff)) {
        return FALSE;
    }
    Int_t nCorrection = 0;
    // A plain insert is undone by removing its entry, and the reservation needs no correction
    // because the insert drew nothing from it.
    if (!isSelfDeleted) {
        if (!plblock_remove_item_internal(p, wItemId)) {
            return FALSE;
        }
    } else {
        ItemHeader_t cur;
        if (!plblock_select_item(p, wItemId, &cur)) {
            return FALSE;
        }
        Size16_t s = cur.wItemSize, rc = cur.bCanRefresh ? cur.wRefreshSize : 0;
        // The deleted item that was overwritten comes back still flagged as deleted, owned by this
        // slot, with its recorded size and refresh size.
        ItemHeader_t it = {};
        it.sData = (Caddr_t)sItem;
        it.wItemSize = o;
        it.wRefreshSize = r;
        it.bIsDeleted = TRUE;
        it.byItsId = byItsOff;
        if (!plblock_remove_item_internal(p, wItemId)) {
            return FALSE;
        }
        // Gives back what apply_insert held out of kAvail. It comes before place, which counts the
        // larger old item against that room.
        if (s < o) {
            add(p, kAvail, o - s);
        }
        if (!place(p, wItemId, &it, true)) {
            return FALSE;
        }
        // Returns to the reservation what the insert drew. For o = 30, s = 20 and r = 0 the
        // present refresh size rc is 10, so 36 - 10 = 26, the s + 6 taken going forward. For o =
        // 20 and s = 30 it is 20 + 6 = 26 again.
        nCorrection = (Int_t)o + 6 + r - rc;
    }
    // The directory has changed under the remembered insert position, so that position is
    // forgotten, and the tidy state is set back with it.
    put(p, kLastPos, PLBLOCK_NO_POS);
    bytes(p)[P(p) + kTidy] = PLB_TIDY_CHAOTIC;
    return restore_slot(p, byItsOff, pIts, isRoll != 0, nCorrection) ? TRUE : FALSE;
}

Bool_t plblock_delete_item_undo(PageP_t p, Count16_t wItemId, Size16_t wItemSize, const Uint8_t *sItem,
                                Size16_t wRefreshSize, Off8_t byItsOff, const IntTxnSlot_t *pIts,
                                Bool_t bEqual, Id8_t byItsId, Bool_t isRoll)
{
    if (!header_ok(p) || !slot_ok(p, byItsOff)) {
        return FALSE;
    }
    // bEqual tells that the deleted entry is still at wItemId, so clearing its flag is enough.
    // Otherwise a cleanout has removed it and the item is rebuilt from the record's bytes.
    if (bEqual) {
        ItemHeader_t it;
        if (!plblock_select_item(p, wItemId, &it)) {
            return FALSE;
        }
        // Clearing a flag that is not set would count the same item as valid twice.
        if (!it.bIsDeleted) {
            return corrupt("leaf delete undone on an item not deleted");
        }
        set_dir_word(p, wItemId, (Uint16_t)(dir_word(p, wItemId) & ~kDeleted));
        // The item did not belong to this slot before the delete, so it goes back with no owner
        // instead of pointing at a slot that is being restored.
        if (byItsId == 0) {
            set_dir_its(p, wItemId, ITS_NONE);
        }
        add(p, kValid, 1);
    } else {
        ItemHeader_t it = {};
        it.sData = (Caddr_t)sItem;
        it.wItemSize = wItemSize;
        it.wRefreshSize = wRefreshSize;
        it.byItsId = byItsId == 0 ? ITS_NONE : byItsOff;
        if (!place(p, wItemId, &it, false)) {
            return FALSE;
        }
        // The entry had been removed by a cleanout, which gave its room to
        // the available space: the item takes it back.
        add(p, kAvail, -(Int_t)(wItemSize + 6));
        put(p, kLastPos, PLBLOCK_NO_POS);
        bytes(p)[P(p) + kTidy] = PLB_TIDY_CHAOTIC;
    }
    // Tested before the subtraction, as the 16-bit counter would wrap to a huge free size.
    if (get(p, kFree) < (Size_t)wItemSize + 6) {
        return corrupt("leaf free count below a restored item");
    }
    add(p, kFree, -(Int_t)(wItemSize + 6));
    // The delete put the item's room into the reservation, so undoing it takes that out again, 26
    // for a 20-byte item.
    return restore_slot(p, byItsOff, pIts, isRoll != 0, -(Int_t)(wItemSize + 6)) ? TRUE : FALSE;
}

Bool_t plblock_update_item_undo(PageP_t p, Count16_t wItemId, const URUpdateArea_t *pUArea, Size16_t rRec,
                                Off8_t byItsOff, const IntTxnSlot_t *pIts, Id8_t byItsId, Bool_t isRoll)
{
    if (!header_ok(p) || !slot_ok(p, byItsOff)) {
        return FALSE;
    }
    ItemCopy c;
    if (!copy_item(p, wItemId, &c)) {
        return FALSE;
    }
    Uint8_t aOld[PAGE_SIZE_DATA];
    Size16_t t = 0;
    // The recorded area is applied to the present bytes and yields the old ones, of size t.
    if (!ur_uarea_apply(c.aData, c.view.wItemSize, pUArea, aOld, sizeof(aOld), &t)) {
        return FALSE;
    }
    Size16_t cs = c.view.wItemSize, rc = c.view.bCanRefresh ? c.view.wRefreshSize : 0;
    // A byItsId of 0 means the item belonged to another slot or none before the update, so it is
    // detached. Otherwise it keeps its present owner.
    Id8_t bySlot = byItsId == 0 ? ITS_NONE : c.view.byItsId;
    if (t >= cs) {
        // The forward shrink left kAvail alone, so the difference is added first to balance what
        // the larger item takes when it is placed. Going back from 24 to 30 bytes adds 6.
        add(p, kAvail, t - cs);
        ItemHeader_t it = c.view;
        it.sData = aOld;
        it.wItemSize = t;
        it.wRefreshSize = rRec;
        it.byItsId = bySlot;
        if (!plblock_remove_item_internal(p, wItemId) || !place(p, wItemId, &it, true)) {
            return FALSE;
        }
    } else {
        // Undoing growth shortens the item in its present room. Going back from 32 to 20 bytes
        // returns 12 to both the free and the available count.
        set_dir_its(p, wItemId, bySlot);
        if (!rewrite_in_place(p, wItemId, c.view, aOld, t, rRec)) {
            return FALSE;
        }
        add(p, kFree, cs - t);
        add(p, kAvail, cs - t);
    }
    // A shrink from 30 to 24 raised the refresh size by 6, so going back gives -6 and releases
    // that reservation. After growth the refresh size is unchanged and the correction is 0.
    return restore_slot(p, byItsOff, pIts, isRoll != 0, (Int_t)rRec - (Int_t)rc) ? TRUE : FALSE;
}

Bool_t plblock_makeupdate_item_undo(PageP_t p, Count16_t wItemId, Off8_t byItsOff, const IntTxnSlot_t *pIts,
                                    Id8_t byItsId, Bool_t isRoll)
{
    if (!header_ok(p) || !slot_ok(p, byItsOff) || wItemId >= count(p)) {
        // The nested test reports only a position past the directory. Header and slot failures
        // return plain FALSE here.
        return header_ok(p) && byItsOff < txn_its_num(txn(p)) ? corrupt("leaf mark undone past the directory")
                                                              : FALSE;
    }
    if (byItsId == 0) {
        set_dir_its(p, wItemId, ITS_NONE);
    }
    // As the other undo appliers: a rollback into the transaction's own
    // ACTIVE slot keeps its word (and its reservation).
    return restore_slot(p, byItsOff, pIts, isRoll != 0, 0) ? TRUE : FALSE;
}

// ---- redo appliers

namespace {

// Finds a field of a decoded record by name, so the strings must match the decoder's names
// exactly. *ppv is set only on success; a missing or absent field fails the whole applier.
bool field(const LRDecoded_t *pDec, const char *szName, const LRValue_t **ppv)
{
    const LRValue_t *pv = LRDecodedField(pDec, szName);
    if (pv == nullptr || !pv->bPresent) {
        return corrupt("leaf redo record without a field it needs");
    }
    *ppv = pv;
    return true;
}

RowIdPart_t ula_of(const LRValue_t *pv)
{
    RowIdPart_t r;
    r.QuadPart = pv->v;
    return r;
}

// The slot image of a record's slot tail; a tail without the transaction id
// takes it from the page's slot.
bool slot_of(PageP_t p, const LRValue_t *pv, Size_t byOff, IntTxnSlot_t *pOut)
{
    if (!slot_ok(p, byOff)) {
        return false;
    }
    *pOut = pv->its;
    // Some records leave out the transaction id. It is then read from the page, so this has to run
    // before the slot is changed.
    if (!pv->bHasXid) {
        pOut->upXid = its_xid(txn_its(txn(p), (Id8_t)byOff));
    }
    return true;
}

// An update area from a decoded record; the parts' bytes stay in the record.
bool area_of(const LRValue_t *pv, std::vector<URUpdatePart_t> &parts, URUpdateArea_t *pArea)
{
    // The area is given a pointer into the caller's vector. That vector must outlive the area and
    // must not be resized while the area is in use.
    parts.resize((size_t)pv->v);
    for (Count_t i = 0; i < pv->v; i++) {
        if (!LRUpdateAreaPart(pv, i, &parts[i])) {
            return corrupt("leaf record update area cut short");
        }
    }
    pArea->pURUpdatePart = parts.data();
    pArea->wPartToUpdate = (Count16_t)parts.size();
    return true;
}

} // namespace

// Replays an insert with the same steps as the forward path: slot, detach, item. Sizes that are
// not in the record are worked out from the page, which therefore has to be in the state it had
// before the original change.
Bool_t plblock_insert_item_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pUla, *pSlot, *pId, *pItem, *pSelf;
    if (!field(pDec, "pripUla", &pUla) || !field(pDec, "byItsOff", &pSlot) || !field(pDec, "wItemId", &pId) ||
        !field(pDec, "sItem", &pItem) || !field(pDec, "isSelfDeleted", &pSelf)) {
        return FALSE;
    }
    if (!header_ok(p) || !slot_ok(p, pSlot->v)) {
        return FALSE;
    }
    Count16_t wPos = (Count16_t)pId->v;
    Size16_t s = (Size16_t)pItem->dwLen;
    bool bSelf = pSelf->v != 0;
    Size_t dwTake = 0;
    if (bSelf) {
        ItemHeader_t old;
        if (!plblock_select_item(p, wPos, &old)) {
            return FALSE;
        }
        // The smaller of the two sizes plus 6, the same amount the forward insert passed as
        // dwTake. Sizes 20 and 30 give 26 in either order.
        dwTake = old.wItemSize < s ? (Size_t)old.wItemSize + 6 : (Size_t)s + 6;
    }
    Id8_t bySlot = (Id8_t)pSlot->v;
    bool bDetach = settled_and_used(p, bySlot);
    // The reservation is taken as the forward change took it: never more
    // than the slot holds.
    block_update_its_redo(txn(p), txn_its(txn(p), bySlot), aXid, pXid, ula_of(pUla), (Size16_t)dwTake, TRUE,
                          TRUE);
    if (bDetach) {
        plblock_clean_its_pointer(p, bySlot);
    }
    return apply_insert(p, wPos, bySlot, s, pItem->p, bSelf) ? TRUE : FALSE;
}

Bool_t plblock_delete_item_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pUla, *pSlot, *pId;
    if (!field(pDec, "pripUla", &pUla) || !field(pDec, "byItsOff", &pSlot) || !field(pDec, "wItemId", &pId)) {
        return FALSE;
    }
    ItemHeader_t it;
    if (!header_ok(p) || !slot_ok(p, pSlot->v) || !plblock_select_item(p, (Count16_t)pId->v, &it)) {
        return FALSE;
    }
    Id8_t bySlot = (Id8_t)pSlot->v;
    bool bDetach = settled_and_used(p, bySlot);
    // The item size comes from the page, since the delete record names only the slot and the
    // position.
    block_update_its_redo(txn(p), txn_its(txn(p), bySlot), aXid, pXid, ula_of(pUla),
                          (Size16_t)(it.wItemSize + 6), FALSE, FALSE);
    if (bDetach) {
        plblock_clean_its_pointer(p, bySlot);
    }
    return apply_delete(p, (Count16_t)pId->v, bySlot) ? TRUE : FALSE;
}

Bool_t plblock_update_item_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pUla, *pSlot, *pId, *pArea;
    if (!field(pDec, "pripUla", &pUla) || !field(pDec, "byItsOff", &pSlot) || !field(pDec, "wItemId", &pId) ||
        !field(pDec, "pUArea", &pArea)) {
        return FALSE;
    }
    std::vector<URUpdatePart_t> parts;
    URUpdateArea_t area;
    ItemHeader_t it;
    if (!area_of(pArea, parts, &area) || !header_ok(p) || !slot_ok(p, pSlot->v) ||
        !plblock_select_item(p, (Count16_t)pId->v, &it)) {
        return FALSE;
    }
    // The new size is predicted from the area, because the slot has to be updated before the item
    // is rewritten. A 20-byte item with a change of -25 is refused here, before anything on the
    // page changes.
    Int_t nNew = (Int_t)it.wItemSize + ur_uarea_size_change(&area);
    if (nNew < 0) {
        return corrupt("leaf update area larger than its item");
    }
    bool bGrows = nNew > it.wItemSize;
    Size16_t d = (Size16_t)(bGrows ? nNew - it.wItemSize : it.wItemSize - nNew);
    Id8_t bySlot = (Id8_t)pSlot->v;
    bool bDetach = settled_and_used(p, bySlot);
    block_update_its_redo(txn(p), txn_its(txn(p), bySlot), aXid, pXid, ula_of(pUla), d, bGrows ? TRUE : FALSE,
                          FALSE);
    if (bDetach) {
        plblock_clean_its_pointer(p, bySlot);
    }
    return apply_update(p, (Count16_t)pId->v, bySlot, &area) ? TRUE : FALSE;
}

Bool_t plblock_mark_item_redo(AcXid_t aXid, PhyXid_t pXid, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pUla, *pSlot, *pId;
    if (!field(pDec, "pripUla", &pUla) || !field(pDec, "byItsOff", &pSlot) || !field(pDec, "wItemId", &pId)) {
        return FALSE;
    }
    // The position is compared at its full recorded width. Cast to 16 bits first, a value of 65536
    // would pass as entry 0.
    if (!header_ok(p) || !slot_ok(p, pSlot->v) || pId->v >= count(p)) {
        return header_ok(p) && pSlot->v < txn_its_num(txn(p)) ? corrupt("leaf mark past the directory")
                                                              : FALSE;
    }
    Id8_t bySlot = (Id8_t)pSlot->v;
    bool bDetach = settled_and_used(p, bySlot);
    block_update_its_redo(txn(p), txn_its(txn(p), bySlot), aXid, pXid, ula_of(pUla), 0, FALSE, FALSE);
    if (bDetach) {
        plblock_clean_its_pointer(p, bySlot);
    }
    set_dir_its(p, (Count16_t)pId->v, bySlot);
    return TRUE;
}

// Replays only the link. The forward change used no slot, so neither the undo address nor a
// transaction id is looked at.
Bool_t plblock_set_prevsibling_redo(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pv;
    if (!field(pDec, "pipPrev", &pv)) {
        return FALSE;
    }
    PageIdPart_t id;
    id.QuadPart = pv->v;
    put_pid(p, kPrev, id);
    return TRUE;
}

Bool_t plblock_bulk_load_redo(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pHdr, *pContent;
    if (!field(pDec, "sHeader", &pHdr) || !field(pDec, "sContent", &pContent)) {
        return FALSE;
    }
    Size_t dwHdr = pHdr->dwLen, dwContent = pContent->dwLen;
    // The header part must at least hold the fixed headers of a page without slots, and both parts
    // together must fit in the page. This comes first because the reads below rely on it.
    if (dwHdr < TXN_HEADER_SIZE + PLBLOCK_HEADER_SIZE ||
        TXN_HEADER_OFF + dwHdr + dwContent > PAGE_SIZE_DATA) {
        return corrupt("leaf page image record larger than a page");
    }
    // Byte 16 of the image is the slot count, the byte that P reads at page offset 64.
    Size_t n = pHdr->p[16];
    Size_t P0 = TXN_HEADER_SIZE + 24 * n;
    // With many slots the leaf header lies further along, so its end is tested again before the
    // count and the watermark are read from it.
    if (P0 + PLBLOCK_HEADER_SIZE > dwHdr) {
        return corrupt("leaf page image record header cut short");
    }
    Size_t dwCount = kv_get_le16(pHdr->p + P0 + kCount);
    Size_t dwMark = kv_get_le16(pHdr->p + P0 + kMark);
    // The sizes must match exactly. A directory longer than the logged part, or a watermark off
    // the start of the content, would leave entries pointing at bytes the record did not bring.
    if (dwHdr != P0 + PLBLOCK_HEADER_SIZE + 4 * dwCount || dwMark != PAGE_SIZE_DATA - dwContent) {
        return corrupt("leaf page image record header disagrees with its sizes");
    }
    // The page is written only after all tests have passed. The gap between the two parts keeps
    // whatever bytes it had.
    memcpy(bytes(p) + TXN_HEADER_OFF, pHdr->p, dwHdr);
    memcpy(bytes(p) + PAGE_SIZE_DATA - dwContent, pContent->p, dwContent);
    return TRUE;
}

// Needs nothing from the record: the page's own slot count and keys determine the emptied page.
Bool_t plblock_bulk_load_undo_redo(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *)
{
    return bulk_reset(p) ? TRUE : FALSE;
}

Bool_t plblock_insert_item_undo_redo(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pId, *pSlot, *pIts, *pSelf;
    if (!field(pDec, "wItemId", &pId) || !field(pDec, "byItsOff", &pSlot) || !field(pDec, "pIts", &pIts) ||
        !field(pDec, "isSelfDeleted", &pSelf)) {
        return FALSE;
    }
    IntTxnSlot_t its;
    if (!slot_of(p, pIts, pSlot->v, &its)) {
        return FALSE;
    }
    Size16_t o = 0, r = 0;
    const Uint8_t *sItem = nullptr;
    // The old item and its refresh size are required only for an insert over a deleted entry.
    // Other records may lack them, so they are not asked for.
    if (pSelf->v != 0) {
        const LRValue_t *pItem, *pRef;
        if (!field(pDec, "sItem", &pItem) || !field(pDec, "wRefreshSize", &pRef)) {
            return FALSE;
        }
        o = (Size16_t)pItem->dwLen, sItem = pItem->p, r = (Size16_t)pRef->v;
    }
    // The final TRUE picks the rollback path, because this record is written by a rollback. An
    // ACTIVE slot then gets its reservation corrected as it was the first time.
    return plblock_insert_item_undo(p, (Count16_t)pId->v, (Off8_t)pSlot->v, &its, pSelf->v != 0, o, sItem, r,
                                    TRUE);
}

Bool_t plblock_delete_item_undo_redo(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pId, *pItem, *pRef, *pSlot, *pIts, *pEq, *pSame;
    if (!field(pDec, "wItemId", &pId) || !field(pDec, "sItem", &pItem) ||
        !field(pDec, "wRefreshSize", &pRef) || !field(pDec, "byItsOff", &pSlot) ||
        !field(pDec, "pIts", &pIts) || !field(pDec, "bEqual", &pEq) || !field(pDec, "byItsId", &pSame)) {
        return FALSE;
    }
    IntTxnSlot_t its;
    if (!slot_of(p, pIts, pSlot->v, &its)) {
        return FALSE;
    }
    // bEqual comes from the record and is not judged again from the page, so replay follows the
    // same branch as the rollback did.
    return plblock_delete_item_undo(p, (Count16_t)pId->v, (Size16_t)pItem->dwLen, pItem->p, (Size16_t)pRef->v,
                                    (Off8_t)pSlot->v, &its, pEq->v != 0, (Id8_t)pSame->v, TRUE);
}

Bool_t plblock_update_item_undo_redo(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pId, *pArea, *pRef, *pSlot, *pIts, *pSame;
    if (!field(pDec, "wItemId", &pId) || !field(pDec, "pUArea", &pArea) ||
        !field(pDec, "wRefreshSize", &pRef) || !field(pDec, "byItsOff", &pSlot) ||
        !field(pDec, "pIts", &pIts) || !field(pDec, "byItsId", &pSame)) {
        return FALSE;
    }
    IntTxnSlot_t its;
    // The parts are declared beside the area so that they stay alive through the undo call below.
    std::vector<URUpdatePart_t> parts;
    URUpdateArea_t area;
    if (!slot_of(p, pIts, pSlot->v, &its) || !area_of(pArea, parts, &area)) {
        return FALSE;
    }
    return plblock_update_item_undo(p, (Count16_t)pId->v, &area, (Size16_t)pRef->v, (Off8_t)pSlot->v, &its,
                                    (Id8_t)pSame->v, TRUE);
}

Bool_t plblock_makeupdate_item_undo_redo(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *pDec)
{
    const LRValue_t *pId, *pSlot, *pIts, *pSame;
    if (!field(pDec, "wItemId", &pId) || !field(pDec, "byItsOff", &pSlot) || !field(pDec, "pIts", &pIts) ||
        !field(pDec, "byItsId", &pSame)) {
        return FALSE;
    }
    IntTxnSlot_t its;
    if (!slot_of(p, pIts, pSlot->v, &its)) {
        return FALSE;
    }
    return plblock_makeupdate_item_undo(p, (Count16_t)pId->v, (Off8_t)pSlot->v, &its, (Id8_t)pSame->v, TRUE);
}

namespace {

// Undo of a bulk load: nothing to take back when the page's first slot has
// no undo address.
Bool_t bulk_load_undo_op(const LRUndoCall_t *pCall)
{
    // The slots start at page offset 72 and the undo address is 16 bytes into a slot, giving 88
    // for the first one.
    if (kv_get_le64(bytes(pCall->ppPage) + 88) == 0) {
        return TRUE;
    }
    return plblock_bulk_load_undo(pCall->aXid, pCall->ppPage, pCall->bRollback);
}

} // namespace

// Has to be called before a bulk load can be undone, since the operation is found through this
// registration.
void PLBlockRegisterUndoOps(void)
{
    LRRegisterUndoOp(LR_PLBLOCK_BULK_LOAD, bulk_load_undo_op);
}

// Maps a redo record type to the function that replays it. A change and its undo have separate
// types, so a rollback is replayed as a change of its own. An unknown type gives nullptr, which
// the caller has to test.
PLBlockRedoFn_t plblock_redo_applier(Uint32_t dwType)
{
    switch (dwType) {
    case LR_PLBLOCK_INIT_IN_SPLIT:
        return plblock_init_in_split_redo;
    case LR_PLBLOCK_REMOVE_HALF_IN_SPLIT:
        return plblock_remove_half_in_split_redo;
    case LR_PLBLOCK_CLEANOUT_ITEM:
        return plblock_cleanout_item_redo;
    case LR_PLBLOCK_EXPAND_ITS:
        return plblock_expand_its_redo;
    case LR_PLBLOCK_INSERT_ITEM:
        return plblock_insert_item_redo;
    case LR_PLBLOCK_INSERT_ITEM_UNDO:
        return plblock_insert_item_undo_redo;
    case LR_PLBLOCK_DELETE_ITEM:
        return plblock_delete_item_redo;
    case LR_PLBLOCK_DELETE_ITEM_UNDO:
        return plblock_delete_item_undo_redo;
    case LR_PLBLOCK_UPDATE_ITEM:
        return plblock_update_item_redo;
    case LR_PLBLOCK_UPDATE_ITEM_UNDO:
        return plblock_update_item_undo_redo;
    case LR_PLBLOCK_MAKE_UPDATE_ITEM:
        return plblock_mark_item_redo;
    case LR_PLBLOCK_MAKE_UPDATE_ITEM_UNDO:
        return plblock_makeupdate_item_undo_redo;
    case LR_PLBLOCK_SET_PREV_SIBLING:
        return plblock_set_prevsibling_redo;
    case LR_PLBLOCK_BULK_LOAD:
        return plblock_bulk_load_redo;
    case LR_PLBLOCK_BULK_LOAD_UNDO:
        return plblock_bulk_load_undo_redo;
    default:
        return nullptr;
    }
}
