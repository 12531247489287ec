// Heap data page: the undo appliers, for a transaction's rollback (mode 1,
// logged with a compensation record), a compensation record's replay (mode
// 2) and a consistent-read copy (mode 0, unlogged).
#include "os/kv_assert.h"
#include "src/access/table/phblock_apply.h"

using namespace phb;

namespace {

// Callers turn Skip into TRUE, as there is nothing left to undo, and Fail into FALSE.
enum class Check { Skip, Apply, Fail };

// An undo record applies only while it is its slot's newest change.
Check newest(PageP_t p, Id8_t s, PhyXid_t pXid, RowIdPart_t ripUla)
{
    // Owner and undo address must both match. Undoing a change moves the slot back to its previous
    // address or owner, so the same record met again, for instance in a repeated replay, is
    // skipped instead of being applied twice.
    if (s >= nits(p)) {
        corrupt("heap undo names a slot past the slot array");
        return Check::Fail;
    }
    const Uint8_t *q = slot(p, s);
    if (its_xid(q).QuadPart != pXid.QuadPart || acc_compare_ula(ripUla, its_ula(q)) != 0) {
        return Check::Skip;
    }
    return Check::Apply;
}

// Mode 1 announces the change and writes the compensation record first.
template <typename Redo>
bool compensate(AcXid_t aXid, PageP_t p, Mode8_t byUndoType, Redo redo)
{
    // In modes 0 and 2 redo is not called at all. In mode 1 a false result stops the caller before
    // it goes on to take back the item and the slot.
    if (byUndoType != PHBLOCK_UNDO_TYPE_ROLLBACK) {
        return true;
    }
    return acc_pre_update(aXid, p) && redo();
}

// Level and page sequence by mode.
Bool_t end_undo(AcXid_t aXid, PageP_t p, Mode8_t byPfs, Mode8_t byUndoType)
{
    // Replay and consistent read just store the level in the page header. A real rollback goes
    // through set_pfs, and finish runs even when that failed, because the page has already changed
    // by then.
    if (byUndoType != PHBLOCK_UNDO_TYPE_ROLLBACK) {
        p->byPagePfs = byPfs;
        return TRUE;
    }
    Bool_t bOk = set_pfs(aXid, p, byPfs);
    return finish(aXid, p, false) && bOk;
}

// Room for a restored item of wSpace bytes in entry wKeep. When the page
// lacks it, trailing empty entries past wKeep go first: entries emptied by
// rolled-back inserts that came after the image being rebuilt (a
// consistent-read rollback takes transactions back in commit order, and the
// page it rebuilds had none of them); then never-used trailing slots.
bool make_room(PageP_t p, Size16_t wSpace, Count16_t wKeep)
{
    // Each dropped entry returns its 4 bytes to both counters. With 92 bytes free, 100 wanted,
    // wKeep 5 and entries 6 and 7 empty, dropping both gives exactly 100. Entry wKeep itself is
    // out of reach of the loop.
    while (get(p, kFree) < wSpace && count(p) > (Size_t)wKeep + 1 && dir_is_empty(p, count(p) - 1u)) {
        add(p, kCount, -1);
        add(p, kFree, 4);
        add(p, kAvail, 4);
    }
    if (get(p, kFree) >= wSpace) {
        return true;
    }
    // Just the shortfall is requested from the slot array.
    if (!phblock_shrink_its_for_size(p, (Size16_t)(wSpace - get(p, kFree)))) {
        ELOGSetLastErrorNoMsg(HEAP_ERR_NO_SPACE);
        return false;
    }
    return true;
}

} // namespace

// Takes an inserted item off the page and puts the slot's former content pOrig back. The item's
// space is measured while it is still in place, since S is needed after it has gone.
Bool_t phblock_log_insert_undo(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, PageP_t p, Count16_t wItemId,
                               Bool8_t bIsItsReuse, Id8_t byOrigItsId, const IntTxnSlot_t *pOrig,
                               Mode8_t byPagePfs, Mode8_t byUndoType, Mode8_t bySameIts)
{
    Check c = newest(p, byOrigItsId, pXid, ripUla);
    if (c != Check::Apply) {
        return c == Check::Skip;
    }
    Size_t off;
    Size16_t L;
    if (pOrig == nullptr || !live_item(p, wItemId, &off, &L)) {
        return FALSE;
    }
    const Size16_t S = item_space(L);
    if (!compensate(aXid, p, byUndoType, [&] {
            return LRWriteRedoLog(aXid, LR_PHBLOCK_INSERT_ITEM_CPST, p, wItemId, bIsItsReuse, byOrigItsId,
                                  (const void *)pOrig, byPagePfs, bySameIts);
        })) {
        return FALSE;
    }
    // A consistent-read copy also has its directory tidied by phblock_cleanout_item. This is why
    // phblock_log_delete_undo must be ready to find its entry missing.
    if (byUndoType == PHBLOCK_UNDO_TYPE_NORMAL) {
        phblock_empty_item(p, wItemId);
        phblock_cleanout_item(p);
        phblock_log_rollback_space_and_its(p, byOrigItsId, pOrig, S, 0, bIsItsReuse);
        p->byPagePfs = byPagePfs;
        return TRUE;
    }
    // The entry is emptied outright when the slot goes back to another user or the item did not
    // belong to this slot before. Otherwise it takes the phblock_delete_item path.
    if (bIsItsReuse || !bySameIts) {
        phblock_empty_item(p, wItemId);
    } else {
        phblock_delete_item(p, wItemId);
    }
    // The two sizes are the space the change holds now and the space held after the undo: S and 0
    // here, E and E0 for an update, 0 and S for a delete.
    phblock_log_rollback_space_and_its(p, byOrigItsId, pOrig, S, 0, bIsItsReuse);
    return end_undo(aXid, p, byPagePfs, byUndoType);
}

// Rebuilds the old item image from the current one and the saved update area, then puts it back in
// place if the update had grown the item, or by a fresh insertion if it had shrunk it.
Bool_t phblock_log_update_undo(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, PageP_t p, Id8_t byOrigItsId,
                               const IntTxnSlot_t *pOrig, Bool8_t bIsItsReuse, Count16_t wItemId,
                               const URUpdateArea_t *pUArea, Bool_t bIsDecUpdate, Mode8_t byPagePfs,
                               Mode8_t byUndoType, Bool8_t bSameIts, Mode8_t byUpLogItemType)
{
    Check c = newest(p, byOrigItsId, pXid, ripUla);
    if (c != Check::Apply) {
        return c == Check::Skip;
    }
    Size_t off;
    Size16_t L;
    if (pOrig == nullptr || pUArea == nullptr || byUpLogItemType > 3 || !live_item(p, wItemId, &off, &L)) {
        return pOrig == nullptr || pUArea == nullptr || byUpLogItemType > 3
                   ? corrupt("heap update undo with a bad slot, area or item type")
                   : FALSE;
    }
    // The old image is formed in a separate buffer because the current item is its source and is
    // overwritten or emptied below. The item's bytes start after its 2-byte length.
    Uint8_t aOld[PAGE_SIZE_DATA];
    Size16_t L0 = 0;
    if (!phblock_update_form_item(aOld, pUArea, bytes(p) + off + 2, L, &L0)) {
        return FALSE;
    }
    const Size16_t E = item_space(L), E0 = item_space(L0);
    // The in-place branch writes over the current item, so an old image needing more space would
    // run into its neighbour.
    if (!bIsDecUpdate && E0 > E) {
        return corrupt("heap undo of a growth that grows the item");
    }
    const LogType_t cpst = bIsDecUpdate ? LR_PHBLOCK_DEC_UPDATE_ITEM_CPST : LR_PHBLOCK_INC_UPDATE_ITEM_CPST;
    if (!compensate(aXid, p, byUndoType, [&] {
            return LRWriteRedoLog(aXid, cpst, p, bIsItsReuse, byOrigItsId, (const void *)pOrig, wItemId,
                                  (const void *)pUArea, byPagePfs, bSameIts, byUpLogItemType);
        })) {
        return FALSE;
    }
    // The old item fits where the new one lies. The rest of its own space is zeroed: an L0 of 13
    // with an E0 of 16 leaves one byte after the length and data.
    if (!bIsDecUpdate) {
        Uint8_t *q = bytes(p) + off;
        kv_put_le16(q, L0);
        memcpy(q + 2, aOld, L0);
        if ((Size_t)L0 + 2 < E0) {
            memset(q + 2 + L0, 0, E0 - 2 - L0);
        }
    } else {
        // The type is read before the entry is emptied, as it decides how the item is inserted
        // again.
        const Mode8_t t = dir_type(p, wItemId);
        const Mode8_t byIns = byUpLogItemType == 0 ? insert_type_of(t) : PHB_INS_ROW;
        phblock_empty_item(p, wItemId);
        // The space being vacated is lent to the free counter so that make_room sees it, and taken
        // back after the insertion because the final accounting settles E against E0. With 10
        // bytes free, E 20 and E0 28, the item fits without dropping any entries; 10 alone would
        // not do.
        add(p, kFree, E);
        if (!make_room(p, E0, wItemId) || !phblock_insert_item(p, byOrigItsId, wItemId, L0, aOld, byIns)) {
            return FALSE;
        }
        add(p, kFree, -(Int_t)E);
        // The insertion type does not carry the link mark, so it is set again here.
        if (byUpLogItemType == 0 && t == PHB_ITEM_LINK) {
            set_dir_type(p, wItemId, PHB_ITEM_LINK);
        }
    }
    // A recorded type of 1 or 2 makes the entry a plain row and 3 a link; 0 leaves the type it
    // had.
    if (byUpLogItemType == 1 || byUpLogItemType == 2) {
        set_dir_type(p, wItemId, PHB_ITEM_ROW);
    } else if (byUpLogItemType == 3) {
        set_dir_type(p, wItemId, PHB_ITEM_LINK);
    }
    // Before this change the item did not belong to the slot's present user, so it must not go on
    // naming the slot once that slot is handed back.
    if (bIsItsReuse || !bSameIts) {
        set_dir_its(p, wItemId, ITS_NONE);
    }
    phblock_log_rollback_space_and_its(p, byOrigItsId, pOrig, E, E0, bIsItsReuse);
    return end_undo(aXid, p, byPagePfs, byUndoType);
}

// Puts a deleted item back into its old entry from the image in the undo record. The entry and the
// room for it are prepared first, then the compensation record is written, then the item goes in.
Bool_t phblock_log_delete_undo(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, PageP_t p, Id8_t byOrigItsId,
                               const IntTxnSlot_t *pOrig, Bool8_t bIsItsReuse, Count16_t wItemId,
                               Size16_t wItemSize, const Uint8_t *sData, Mode8_t byPagePfs,
                               Mode8_t byUndoType, Bool8_t bSameIts, Mode8_t byDeleteItemType)
{
    Check c = newest(p, byOrigItsId, pXid, ripUla);
    if (c != Check::Apply) {
        return c == Check::Skip;
    }
    if (pOrig == nullptr || byDeleteItemType > 4 || (wItemSize > 0 && sData == nullptr)) {
        return corrupt("heap delete undo with a bad slot, item type or item");
    }
    // A consistent-read copy may have dropped trailing entries: they come
    // back empty.
    while (count(p) <= wItemId) {
        // The directory grows towards the item bytes starting at kInsPos. With 3 entries, a fourth
        // needs the directory to end at kDir + 16. If items are in the way the page is compressed
        // once, and the test is repeated.
        Size_t dirEnd = kDir + 4 * ((Size_t)count(p) + 1);
        if (get(p, kInsPos) < dirEnd && !phblock_compress(p)) {
            return FALSE;
        }
        if (get(p, kInsPos) < dirEnd || get(p, kFree) < 4 || get(p, kAvail) < 4) {
            ELOGSetLastErrorNoMsg(HEAP_ERR_NO_SPACE);
            return FALSE;
        }
        // The new entry is filled in before the count includes it. Its 4 bytes leave both
        // counters, the reverse of what make_room does.
        Count16_t n = count(p);
        set_dir_off(p, n, 0);
        set_dir_its(p, n, ITS_NONE);
        set_dir_type(p, n, PHB_ITEM_EMPTY);
        add(p, kCount, 1);
        add(p, kFree, -4);
        add(p, kAvail, -4);
    }
    // Writing over an entry that holds a live item would lose that item.
    if (!dir_is_empty(p, wItemId) && dir_type(p, wItemId) != PHB_ITEM_DELETED) {
        return corrupt("heap delete undo into an entry holding an item");
    }
    const Size16_t S = item_space(wItemSize);
    // An item that with its 4-byte entry exceeds the page less its header could not fit even on an
    // empty page.
    if ((Size_t)S + 4 > (Size_t)(PAGE_SIZE_DATA - phblock_get_header_size(p)) || !make_room(p, S, wItemId)) {
        return FALSE;
    }
    if (!compensate(aXid, p, byUndoType, [&] {
            return LRWriteRedoLog(aXid, LR_PHBLOCK_DELETE_ITEM_CPST, p, bIsItsReuse, byOrigItsId,
                                  (const void *)pOrig, wItemId, wItemSize, (const void *)sData, byPagePfs,
                                  bSameIts, byDeleteItemType);
        })) {
        return FALSE;
    }
    // Indexed by the recorded item type, which was limited to 4 above. Types 0 and 1 both go in as
    // rows, and type 1 is turned into a link afterwards.
    static const Mode8_t kIns[] = {PHB_INS_ROW, PHB_INS_ROW, PHB_INS_CHAIN_HEAD, PHB_INS_MOVED,
                                   PHB_INS_CHAIN_PIECE};
    if (!phblock_insert_item(p, byOrigItsId, wItemId, wItemSize, sData, kIns[byDeleteItemType])) {
        return FALSE;
    }
    if (byDeleteItemType == 1) {
        set_dir_type(p, wItemId, PHB_ITEM_LINK);
    }
    if (bIsItsReuse || !bSameIts) {
        set_dir_its(p, wItemId, ITS_NONE);
    }
    phblock_log_rollback_space_and_its(p, byOrigItsId, pOrig, 0, S, bIsItsReuse);
    return end_undo(aXid, p, byPagePfs, byUndoType);
}

// A mark changes no item bytes, just the slot and the item's slot number, so both sizes in the
// accounting are zero.
Bool_t phblock_log_markupdate_undo(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, PageP_t p,
                                   Id8_t byOrigItsId, const IntTxnSlot_t *pOrig, Bool8_t bIsItsReuse,
                                   Count16_t wItemId, Mode8_t byPagePfs, Mode8_t byUndoType, Bool8_t bSameIts)
{
    Check c = newest(p, byOrigItsId, pXid, ripUla);
    if (c != Check::Apply) {
        return c == Check::Skip;
    }
    if (pOrig == nullptr || wItemId >= count(p)) {
        return corrupt("heap mark undo with a bad slot or item number");
    }
    if (!compensate(aXid, p, byUndoType, [&] {
            return LRWriteRedoLog(aXid, LR_PHBLOCK_MARKUPDATE_ITEM_CPST, p, bIsItsReuse, byOrigItsId,
                                  (const void *)pOrig, wItemId, byPagePfs, bSameIts);
        })) {
        return FALSE;
    }
    if (bIsItsReuse || !bSameIts) {
        set_dir_its(p, wItemId, ITS_NONE);
    }
    phblock_log_rollback_space_and_its(p, byOrigItsId, pOrig, 0, 0, bIsItsReuse);
    return end_undo(aXid, p, byPagePfs, byUndoType);
}

// Works on fixed places, slot 0 and entry 0, and brings the invalidated item back to life where it
// still lies.
Bool_t phblock_log_invalid_undo(AcXid_t aXid, PhyXid_t pXid, RowIdPart_t ripUla, PageP_t p,
                                Bool8_t bIsItsReuse, const IntTxnSlot_t *pOrig, Mode8_t byPagePfs,
                                Size16_t wReleaseSize, Mode8_t byUndoType)
{
    Check c = newest(p, 0, pXid, ripUla);
    if (c != Check::Apply) {
        return c == Check::Skip;
    }
    // The released bytes must still be free, since the item takes them back.
    if (pOrig == nullptr || count(p) == 0 || dir_type(p, 0) != PHB_ITEM_DELETED ||
        get(p, kFree) < wReleaseSize) {
        return corrupt("heap invalidation undo of a page without its deleted item");
    }
    // The entry is shown as a row for a moment so that item_at reads it and its length can be
    // compared with the released size. The deleted mark returns whatever the outcome, so a refusal
    // leaves the page unchanged.
    set_dir_type(p, 0, PHB_ITEM_ROW);
    Size_t off;
    Size16_t L;
    bool bOk = item_at(p, 0, &off, &L) && item_space(L) == wReleaseSize;
    set_dir_type(p, 0, PHB_ITEM_DELETED);
    if (!bOk) {
        return corrupt("heap invalidated item no longer on its page");
    }
    if (!compensate(aXid, p, byUndoType, [&] {
            return LRWriteRedoLog(aXid, LR_PHBLOCK_INVALID_ITEM_CPST, p, bIsItsReuse, (const void *)pOrig,
                                  byPagePfs, wReleaseSize);
        })) {
        return FALSE;
    }
    // From here the change is permanent: the item is a row without a slot and counts as valid
    // again.
    set_dir_type(p, 0, PHB_ITEM_ROW);
    set_dir_its(p, 0, ITS_NONE);
    add(p, kValid, 1);
    phblock_log_rollback_space_and_its(p, 0, pOrig, 0, wReleaseSize, bIsItsReuse);
    return end_undo(aXid, p, byPagePfs, byUndoType);
}

Bool_t phblock_log_bulkLoad_undo(AcXid_t aXid, PageP_t p, Bool_t bRollBack)
{
    // A consistent-read copy is only rebuilt: nothing is logged and the
    // current page is left alone.
    if (!bRollBack) {
        phblock_init_block(p, 1, scn_make(0, 0));
        return TRUE;
    }
    // A bulk-loaded page is undone as a whole, back to an empty block with one slot, without going
    // through its items.
    return PHBlockInit(aXid, p, 0, 1, scn_make(0, 0));
}

Bool_t phblock_log_dp_undo(AcXid_t aXid, PageP_t p, Count8_t byItsNum, Bool_t bRollBack)
{
    if (byItsNum == 0) {
        return corrupt("direct-path undo without a slot count");
    }
    if (!bRollBack) {
        phblock_init_block(p, byItsNum, scn_make(0, 0));
        return TRUE;
    }
    // Level 0 serves as the sign that the page was already taken back, so a second undo writes no
    // record.
    if (p->byPagePfs == 0) {
        return TRUE;
    }
    if (!acc_pre_update(aXid, p) || !LRWriteRedoLog(aXid, LR_PHBLOCK_DPLOAD_PAGE_CPST, p)) {
        return FALSE;
    }
    p->byPagePfs = 0;
    // A failure here does not stop the reset, because the redo record is already written; it is
    // reported through the result.
    Bool_t bOk = acc_update_page_info(aXid, p, 1);
    phblock_init_block(p, byItsNum, scn_make(0, 0));
    return finish(aXid, p, false) && bOk;
}
