// The forward item changes of the heap page (see phblock_apply.h).
#include "src/access/table/phblock_apply.h"

#include "os/kv_assert.h"

using namespace phb;

namespace {

PhyXid_t writer_xid(const PhbWriter &w)
{
    if (!w.bLive) {
        return w.pXid;
    }
    SnapshotDescP_t pss = acc_snapshot_desc(w.aXid);
    return pss != nullptr ? pss->pXid : phyxid_none();
}

// Whether the items that name slot s are to be detached: the slot belongs
// to another transaction (or to none) before the change.
bool must_detach(const PhbWriter &w, PageP_t p, Id8_t s)
{
    return its_xid(slot(p, s)).QuadPart != writer_xid(w).QuadPart;
}

Size16_t stamp(const PhbWriter &w, PageP_t p, Id8_t s, Size16_t wSize, Bool_t bConsume, Bool_t bUseRes)
{
    if (w.bLive) {
        return block_update_its(txn(p), slot(p, s), w.aXid, w.ula, wSize, bConsume, bUseRes);
    }
    return block_update_its_redo(txn(p), slot(p, s), w.aXid, w.pXid, w.ula, wSize, bConsume, bUseRes);
}

// The bytes a consuming stamp will take from the slot's reservation.
Size_t reservation_taken(PageP_t p, Id8_t s, Size_t wSize)
{
    const Uint8_t *q = slot(p, s);
    if (its_state(q) != ITS_STATE_ACTIVE) {
        return 0;
    }
    return its_wrap(q) < wSize ? its_wrap(q) : wSize;
}

bool slot_ok(PageP_t p, Id8_t s)
{
    return s < nits(p) || corrupt("heap change names a slot past the slot array");
}

void change_type(PageP_t p, Count16_t i, Mode8_t byUpLogItemType)
{
    if (byUpLogItemType == 1) {
        set_dir_type(p, i, PHB_ITEM_LINK);
    } else if (byUpLogItemType == 2 || byUpLogItemType == 3) {
        set_dir_type(p, i, PHB_ITEM_CHAIN_HEAD);
    }
}

} // namespace

bool phb_apply_insert(const PhbWriter &w, PageP_t p, Id8_t s, Count16_t e, Size16_t wLen,
                      const Uint8_t *sItem, Bool_t bNewDir, Mode8_t byType)
{
    if (!slot_ok(p, s) || byType > PHB_INS_CHAIN_PIECE || (wLen > 0 && sItem == nullptr)) {
        return corrupt("heap insert with a bad slot, type or item");
    }
    if (bNewDir ? e != count(p)
                : (e >= count(p) || (!dir_is_empty(p, e) && dir_type(p, e) != PHB_ITEM_DELETED))) {
        return corrupt("heap insert into an entry that is not free");
    }
    const Size16_t S = item_space(wLen);
    const Size_t need = (Size_t)S + (bNewDir ? 4 : 0);
    if (get(p, kFree) < need || get(p, kAvail) + reservation_taken(p, s, S) < need) {
        return corrupt("heap insert larger than the page's free space");
    }
    bool bDetach = must_detach(w, p, s);
    Size16_t taken = stamp(w, p, s, S, TRUE, TRUE);
    if (bDetach) {
        phblock_clean_its_pointer(p, s);
    }
    if (!phblock_insert_item(p, s, e, wLen, sItem, byType)) {
        return false;
    }
    add(p, kFree, -(Int_t)need);
    add(p, kAvail, -(Int_t)need + taken);
    if (bNewDir) {
        add(p, kCount, 1);
    }
    return true;
}

bool phb_apply_update(const PhbWriter &w, PageP_t p, Id8_t s, Count16_t i, const URUpdateArea_t *pUArea,
                      bool bDec, Mode8_t byLogType)
{
    Size_t off;
    Size16_t L;
    if (!slot_ok(p, s) || pUArea == nullptr || byLogType > 3 || !live_item(p, i, &off, &L)) {
        return false;
    }
    Uint8_t aNew[PAGE_SIZE_DATA];
    Size16_t L1 = 0;
    if (!phblock_update_form_item(aNew, pUArea, bytes(p) + off + 2, L, &L1)) {
        return false;
    }
    const Size16_t S = item_space(L), S1 = item_space(L1);
    if (bDec != (S1 <= S)) {
        return corrupt("heap update record of the wrong direction for its item");
    }
    bool bDetach = must_detach(w, p, s);
    if (bDec) {
        stamp(w, p, s, (Size16_t)(S - S1), FALSE, FALSE);
        if (bDetach) {
            phblock_clean_its_pointer(p, s);
        }
        set_dir_its(p, i, s);
        change_type(p, i, byLogType);
        Uint8_t *q = bytes(p) + off;
        kv_put_le16(q, L1);
        memcpy(q + 2, aNew, L1);
        if ((Size_t)L1 + 2 < S1) {
            memset(q + 2 + L1, 0, S1 - 2 - L1);
        }
        add(p, kFree, S - S1);
        return true;
    }
    const Size16_t grow = (Size16_t)(S1 - S);
    if (get(p, kFree) < grow || get(p, kAvail) + reservation_taken(p, s, grow) < grow) {
        return corrupt("heap update grows past the page's free space");
    }
    const Mode8_t byOldType = dir_type(p, i);
    Mode8_t byIns = insert_type_of(byOldType);
    Size16_t taken = stamp(w, p, s, grow, TRUE, TRUE);
    if (bDetach) {
        phblock_clean_its_pointer(p, s);
    }
    phblock_empty_item(p, i);
    add(p, kFree, S);
    if (!phblock_insert_item(p, s, i, L1, aNew, byIns)) {
        return false;
    }
    // A link is placed as a row (there is no insert type for it) and stays
    // a link unless the update turns it into something else.
    if (byOldType == PHB_ITEM_LINK && byLogType == 0) {
        set_dir_type(p, i, PHB_ITEM_LINK);
    }
    change_type(p, i, byLogType);
    add(p, kFree, -(Int_t)S - grow);
    add(p, kAvail, -(Int_t)grow + taken);
    return true;
}

bool phb_apply_delete(const PhbWriter &w, PageP_t p, Id8_t s, Count16_t i)
{
    Size_t off;
    Size16_t L;
    if (!slot_ok(p, s) || !live_item(p, i, &off, &L)) {
        return false;
    }
    const Size16_t S = item_space(L);
    bool bDetach = must_detach(w, p, s);
    if (bDetach) {
        phblock_clean_its_pointer(p, s);
    }
    stamp(w, p, s, S, FALSE, TRUE);
    add(p, kFree, S);
    phblock_delete_item(p, i);
    set_dir_its(p, i, s);
    return true;
}

bool phb_apply_mark(const PhbWriter &w, PageP_t p, Id8_t s, Count16_t i)
{
    Size_t off;
    Size16_t L;
    if (!slot_ok(p, s) || !live_item(p, i, &off, &L)) {
        return false;
    }
    bool bDetach = must_detach(w, p, s);
    if (bDetach) {
        phblock_clean_its_pointer(p, s);
    }
    stamp(w, p, s, 0, FALSE, FALSE);
    set_dir_its(p, i, s);
    return true;
}

bool phb_apply_invalid(const PhbWriter &w, PageP_t p)
{
    Size_t off;
    Size16_t L;
    if (nits(p) == 0 || !live_item(p, 0, &off, &L)) {
        return corrupt("heap invalidation of a page without slot or item");
    }
    const Size16_t S = item_space(L);
    stamp(w, p, 0, S, FALSE, TRUE);
    bytes(p)[PHBLOCK_INVALID_FLAG_OFF] = 1;
    add(p, kFree, S);
    phblock_delete_item(p, 0);
    set_dir_its(p, 0, 0);
    return true;
}
