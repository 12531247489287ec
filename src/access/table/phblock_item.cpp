// Heap data page: the logged changes (format, insert, update, delete, mark,
// invalidation, loads). Each applies its change through the same steps as
// its redo applier (phblock_apply.cpp).
#include <cstdlib>

#include "os/kv_assert.h"
#include "src/access/table/phblock_apply.h"

using namespace phb;

namespace {

RowId_t no_row()
{
    RowId_t r;
    r.QuadPart = INVALID_ID64;
    return r;
}

RowId_t row_of(PageIdPart_t id, Count16_t wItemId)
{
    RowId_t r;
    r.dwPageId = id.dwPageId;
    r.wFileId = id.wFileId;
    r.wItemId = wItemId;
    return r;
}

RowId_t row_of(PageP_t p, Count16_t wItemId)
{
    return row_of(acc_page_id(p), wItemId);
}

// The slot lacking for update, delete and mark is reported as a slot
// shortage of the page.
void report_no_slot(PageP_t p)
{
    Uint32_t e = ELOGGetLastError();
    if (e == HEAP_ERR_NO_SPACE || e == HEAP_ERR_SNAPSHOT_TOO_OLD) {
        report_concurrent(p, "并发修改堆页面的事务太多，扩展ITS空间不足");
    }
}

// The caller's snapshot refreshed after its first write (its physical id is
// known from then on).
void refresh_snapshot(AcXid_t aXid, SnapshotDescP_t pss)
{
    if (pss != nullptr && pss->pXid.QuadPart == INVALID_ID64) {
        SnapshotDescP_t pNow = acc_snapshot_desc(aXid);
        if (pNow != nullptr && pNow != pss) {
            *pss = *pNow;
        }
    }
}

// Steps 5 to 8 of a logged item change: the redo record (or the page marked
// dirty without one), the change applied as its redo applier applies it, the
// level and the page sequence.
// With bReportAlways the level is reported even when it did not change.
template <typename Redo, typename Apply>
bool complete(AcXid_t aXid, PageP_t p, Mode8_t byNeedLogging, RowIdPart_t ula, Mode8_t byPfs, Redo redo,
              Apply apply, bool bReportAlways = false)
{
    const bool bUnlogged = unlogged(byNeedLogging);
    if (bUnlogged ? !acc_mark_dirty_nolog(p) : !redo()) {
        return false;
    }
    const PhbWriter w{aXid, phyxid_none(), ula, true};
    if (!apply(w)) {
        return false;
    }
    bool bOk = true;
    if (bReportAlways) {
        p->byPagePfs = byPfs;
        bOk = acc_update_page_info(aXid, p, 1) != FALSE;
    } else {
        bOk = set_pfs(aXid, p, byPfs) != FALSE;
    }
    return finish(aXid, p, bUnlogged) && bOk;
}

// Steps before a change of an existing item: the page checked, cleaned out
// once (its result does not matter) and a slot found.
Id8_t begin_change(AcXid_t aXid, Scn_t snapScn, PageP_t p, Mode8_t byNeedLogging, Bool_t *pbReused)
{
    if (!phblock_header_ok(p)) {
        return ITS_NONE;
    }
    phblock_cleanout(aXid, nullptr, p, byNeedLogging, FALSE);
    Bool_t bClean = TRUE;
    Id8_t s = phblock_find_avail_its(aXid, snapScn, p, 0, 0, &bClean, byNeedLogging, pbReused);
    if (s == ITS_NONE) {
        report_no_slot(p);
    }
    return s;
}

} // namespace

// ---- formatting

Bool_t PHBlockInit(AcXid_t aXid, PageP_t p, Mode8_t byNeedLogging, Count8_t byItsNum, Scn_t DeleteScn)
{
    if (byItsNum == 0) {
        return corrupt("heap page formatted without a slot");
    }
    if (!acc_pre_update(aXid, p)) {
        return FALSE;
    }
    if (unlogged(byNeedLogging)) {
        acc_mark_dirty_nolog(p);
        phblock_init_block(p, byItsNum, DeleteScn);
        return TRUE;
    }
    if (!LRWriteRedoLog(aXid, LR_PHBLOCK_INIT, p, byItsNum, DeleteScn)) {
        return FALSE;
    }
    phblock_init_block(p, byItsNum, DeleteScn);
    return finish(aXid, p, false);
}

Bool_t PHBlockDPInit(AcXid_t aXid, PageP_t p, Count8_t byItsNum, Scn_t DeleteScn)
{
    if (byItsNum == 0) {
        return corrupt("heap page formatted without a slot");
    }
    if (!LRWriteRedoLog(aXid, LR_PHBLOCK_INIT, p, byItsNum, DeleteScn)) {
        return FALSE;
    }
    phblock_init_block(p, byItsNum, DeleteScn);
    return finish(aXid, p, false);
}

// ---- insert

RowId_t PHBlockInsertItem(AcXid_t aXid, SnapshotDescP_t pss, PageP_t p, Size16_t ItemSize, Caddr_t sItem,
                          Mode8_t byInsertItemType, Mode8_t byNeedLogging, Mode8_t byPctFree,
                          Mode8_t byPctUsed, Bool_t PFSIsOFVL)
{
    KV_ASSERT(pss != nullptr && byInsertItemType <= PHB_INS_CHAIN_PIECE);
    if (pss == nullptr || byInsertItemType > PHB_INS_CHAIN_PIECE || !phblock_header_ok(p)) {
        return no_row();
    }
    if (PHBlockIsInvalidated(p)) {
        if (nits(p) > 0 && its_state(slot(p, 0)) == ITS_STATE_ACTIVE) {
            ELOGSetLastErrorNoMsg(HEAP_ERR_SNAPSHOT_TOO_OLD);
            return no_row();
        }
        Scn_t del = nits(p) > 0 ? its_scn(txn(p), slot(p, 0)) : scn_make(0, 0);
        PHBlockInit(aXid, p, byNeedLogging, 1, del);
    }
    if (scn_key(pss->snapScn) < scn_key(PHBlockGetLastReusedScn(p))) {
        ELOGSetLastErrorNoMsg(HEAP_ERR_SNAPSHOT_TOO_OLD);
        return no_row();
    }
    Bool_t bNewDir = TRUE;
    Count16_t e = phblock_insert_find_item_dir(aXid, pss, p, &bNewDir);
    const Size16_t S = item_space(ItemSize);
    const Size16_t need = (Size16_t)(S + (bNewDir ? 4 : 0)), needAvail = bNewDir ? 4 : 0;
    if ((Size_t)S + 4 > (Size_t)(PAGE_SIZE_DATA - phblock_get_header_size(p))) {
        ELOGSetLastErrorNoMsg(HEAP_ERR_NO_SPACE);
        return no_row();
    }
    Bool_t bClean = FALSE, bReused = TRUE;
    if (!phblock_is_space_enough(aXid, pss->snapScn, p, need, needAvail, byNeedLogging, &bClean)) {
        return no_row();
    }
    Id8_t s =
        phblock_find_avail_its(aXid, pss->snapScn, p, need, needAvail, &bClean, byNeedLogging, &bReused);
    if (s == ITS_NONE) {
        return no_row();
    }
    // A slot growth may have moved the directory; the entry number stays.
    if (!acc_pre_update(aXid, p)) {
        return no_row();
    }
    Mode8_t byPfs =
        PFSIsOFVL ? PHBLOCK_PFS_FULL
                  : phblock_calculate_pfs(p, (Size16_t)(get(p, kFree) - need), byPctFree, byPctUsed, TRUE);
    IntTxnSlot_t before;
    its_load(slot(p, s), &before);
    Uint8_t bySame = (!bNewDir && dir_its(p, e) == s) ? 1 : 0;
    RowIdPart_t ula = LRWriteUndoRecord(aXid, LR_PHBLOCK_INSERT_ITEM, p, e, (Uint8_t)bReused, s,
                                        (const void *)&before, p->byPagePfs, bySame, byInsertItemType);
    if (ula.QuadPart == 0) {
        return no_row();
    }
    refresh_snapshot(aXid, pss);
    if (!complete(
            aXid, p, byNeedLogging, ula, byPfs,
            [&] {
                return LRWriteRedoLog(aXid, LR_PHBLOCK_INSERT_ITEM, p, (const void *)pss, ula, s, e, ItemSize,
                                      (const void *)sItem, (Uint8_t)bNewDir, byInsertItemType, byPfs);
            },
            [&](const PhbWriter &w) {
                return phb_apply_insert(w, p, s, e, ItemSize, (const Uint8_t *)sItem, bNewDir,
                                        byInsertItemType);
            })) {
        return no_row();
    }
    return row_of(p, e);
}

// ---- update

Bool_t PHBlockUpdateItem(AcXid_t aXid, Scn_t snapScn, PageP_t p, Count16_t ItemId, URUpdateAreaP_t pUArea,
                         Mode8_t byUpdateItemType, Mode8_t byNeedLogging, Mode8_t byPctFree,
                         Mode8_t byPctUsed, Bool_t NeedReCalPFS)
{
    if (!phblock_header_ok(p) || pUArea == nullptr) {
        return FALSE;
    }
    Size_t off;
    Size16_t L;
    if (!live_item(p, ItemId, &off, &L)) {
        return FALSE;
    }
    // The new content must be formable before anything is logged.
    Uint8_t aNew[PAGE_SIZE_DATA];
    Size16_t L1 = 0;
    if (!phblock_update_form_item(aNew, pUArea, bytes(p) + off + 2, L, &L1)) {
        return FALSE;
    }
    const Size16_t S = item_space(L), S1 = item_space(L1);
    if ((Size_t)S1 + 4 > (Size_t)(PAGE_SIZE_DATA - phblock_get_header_size(p))) {
        ELOGSetLastErrorNoMsg(HEAP_ERR_NO_ROOM_TO_GROW);
        return FALSE;
    }
    Bool_t bReused = TRUE;
    Id8_t s = begin_change(aXid, snapScn, p, byNeedLogging, &bReused);
    if (s == ITS_NONE) {
        return FALSE;
    }
    const Size16_t grow = S1 > S ? (Size16_t)(S1 - S) : 0;
    Bool_t bClean = TRUE;
    if (!phblock_is_space_enough(aXid, snapScn, p, grow, 0, byNeedLogging, &bClean)) {
        ELOGSetLastErrorNoMsg(HEAP_ERR_NO_ROOM_TO_GROW);
        return FALSE;
    }
    if (!acc_pre_update(aXid, p)) {
        return FALSE;
    }
    // The item may have moved in a slot growth.
    if (!live_item(p, ItemId, &off, &L)) {
        return FALSE;
    }
    Mode8_t t = dir_type(p, ItemId);
    Mode8_t byLogType = 0;
    if (t == PHB_ITEM_ROW && byUpdateItemType == PHB_UPD_TO_LINK) {
        byLogType = 1;
    } else if (t == PHB_ITEM_ROW && byUpdateItemType == PHB_UPD_TO_CHAIN_HEAD) {
        byLogType = 2;
    } else if (t == PHB_ITEM_LINK && byUpdateItemType == PHB_UPD_TO_CHAIN_HEAD) {
        byLogType = 3;
    }
    Uint8_t bySame = dir_its(p, ItemId) == s ? 1 : 0;
    const bool bDec = grow == 0;
    Mode8_t byPfs = p->byPagePfs;
    if (NeedReCalPFS) {
        byPfs =
            bDec ? phblock_calculate_pfs(p, (Size16_t)(get(p, kFree) + S - S1), byPctFree, byPctUsed, FALSE)
                 : phblock_calculate_pfs(p, (Size16_t)(get(p, kFree) - grow), byPctFree, byPctUsed, TRUE);
    }
    const LogType_t type = bDec ? LR_PHBLOCK_DEC_UPDATE_ITEM : LR_PHBLOCK_INC_UPDATE_ITEM;
    IntTxnSlot_t before;
    its_load(slot(p, s), &before);
    // The item's current bytes, copied aside: the undo writer reads them.
    Uint8_t aOld[PAGE_SIZE_DATA];
    memcpy(aOld, bytes(p) + off + 2, L);
    RowIdPart_t ula =
        LRWriteUndoRecord(aXid, type, p, (Uint8_t)bReused, s, (const void *)&before, ItemId,
                          (const void *)aOld, (const void *)pUArea, p->byPagePfs, bySame, byLogType);
    if (ula.QuadPart == 0) {
        return FALSE;
    }
    return complete(
        aXid, p, byNeedLogging, ula, byPfs,
        [&] {
            return LRWriteRedoLog(aXid, type, p, ula, s, ItemId, (const void *)aOld, (const void *)pUArea,
                                  byLogType, byPfs);
        },
        [&](const PhbWriter &w) { return phb_apply_update(w, p, s, ItemId, pUArea, bDec, byLogType); });
}

// ---- delete, mark

Bool_t PHBlockDeleteItem(AcXid_t aXid, Scn_t snapScn, PageP_t p, Count16_t ItemId, Mode8_t byNeedLogging,
                         Mode8_t byPctFree, Mode8_t byPctUsed)
{
    Bool_t bReused = TRUE;
    Id8_t s = begin_change(aXid, snapScn, p, byNeedLogging, &bReused);
    if (s == ITS_NONE) {
        return FALSE;
    }
    Size_t off;
    Size16_t L;
    if (!live_item(p, ItemId, &off, &L)) {
        return FALSE;
    }
    static const Mode8_t kDelType[] = {0, 0, 0, 1, 3, 2, 4};
    Mode8_t byDelType = kDelType[dir_type(p, ItemId)];
    if (!acc_pre_update(aXid, p)) {
        return FALSE;
    }
    const Size16_t S = item_space(L);
    Mode8_t byPfs = phblock_calculate_pfs(p, (Size16_t)(get(p, kFree) + S), byPctFree, byPctUsed, FALSE);
    IntTxnSlot_t before;
    its_load(slot(p, s), &before);
    Uint8_t bySame = dir_its(p, ItemId) == s ? 1 : 0;
    RowIdPart_t ula =
        LRWriteUndoRecord(aXid, LR_PHBLOCK_DELETE_ITEM, p, (Uint8_t)bReused, s, (const void *)&before, ItemId,
                          L, (const void *)(bytes(p) + off + 2), p->byPagePfs, bySame, byDelType);
    if (ula.QuadPart == 0) {
        return FALSE;
    }
    return complete(
        aXid, p, byNeedLogging, ula, byPfs,
        [&] { return LRWriteRedoLog(aXid, LR_PHBLOCK_DELETE_ITEM, p, ula, s, ItemId, byPfs, byDelType); },
        [&](const PhbWriter &w) { return phb_apply_delete(w, p, s, ItemId); });
}

Bool_t PHBlockMarkItem(AcXid_t aXid, Scn_t snapScn, PageP_t p, Count16_t ItemId, Mode8_t byNeedLogging,
                       Mode8_t byPctFree, Mode8_t byPctUsed)
{
    if (!phblock_header_ok(p) || ItemId >= count(p) || !type_is_item(dir_type(p, ItemId))) {
        return FALSE;
    }
    Bool_t bReused = TRUE;
    Id8_t s = begin_change(aXid, snapScn, p, byNeedLogging, &bReused);
    if (s == ITS_NONE) {
        return FALSE;
    }
    if (!acc_pre_update(aXid, p)) {
        return FALSE;
    }
    Mode8_t byPfs = phblock_calculate_pfs(p, get(p, kFree), byPctFree, byPctUsed, TRUE);
    IntTxnSlot_t before;
    its_load(slot(p, s), &before);
    Uint8_t bySame = dir_its(p, ItemId) == s ? 1 : 0;
    RowIdPart_t ula = LRWriteUndoRecord(aXid, LR_PHBLOCK_MARKUPDATE_ITEM, p, (Uint8_t)bReused, s,
                                        (const void *)&before, ItemId, p->byPagePfs, bySame);
    if (ula.QuadPart == 0) {
        return FALSE;
    }
    return complete(
        aXid, p, byNeedLogging, ula, byPfs,
        [&] { return LRWriteRedoLog(aXid, LR_PHBLOCK_MARKUPDATE_ITEM, p, ula, s, ItemId, byPfs); },
        [&](const PhbWriter &w) { return phb_apply_mark(w, p, s, ItemId); });
}

// ---- invalidation of a one-item page

Bool_t PHBlockInvalidItem(AcXid_t aXid, SnapshotDescP_t pss, PageP_t p, Count16_t ItemId,
                          Mode8_t byNeedLogging, Mode8_t, Mode8_t)
{
    KV_ASSERT(ItemId == 0);
    if (pss == nullptr || ItemId != 0 || !phblock_header_ok(p) || nits(p) == 0) {
        return FALSE;
    }
    phblock_cleanout(aXid, nullptr, p, byNeedLogging, FALSE);
    Bool_t bDone = TRUE;
    if (phblock_get_item_visibility(aXid, pss, p, 0, byNeedLogging, &bDone, TRUE, nullptr) !=
        PHB_VIS_VISIBLE) {
        return FALSE;
    }
    Size_t off;
    Size16_t L;
    if (!live_item(p, 0, &off, &L)) {
        return FALSE;
    }
    const Size16_t S = item_space(L);
    ItsBytesP_t s0 = slot(p, 0);
    Uint8_t bReused = never_used(s0) || its_xid(s0).QuadPart != pss->pXid.QuadPart ? 1 : 0;
    if (!acc_pre_update(aXid, p)) {
        return FALSE;
    }
    IntTxnSlot_t before;
    its_load(s0, &before);
    RowIdPart_t ula =
        LRWriteUndoRecord(aXid, LR_PHBLOCK_INVALID_ITEM, p, bReused, (const void *)&before, p->byPagePfs, S);
    if (ula.QuadPart == 0) {
        return FALSE;
    }
    refresh_snapshot(aXid, pss);
    // The level goes to 1, reported whether or not it changed.
    return complete(
        aXid, p, byNeedLogging, ula, 1,
        [&] { return LRWriteRedoLog(aXid, LR_PHBLOCK_INVALID_ITEM, p, (const void *)pss, ula); },
        [&](const PhbWriter &w) { return phb_apply_invalid(w, p); }, true);
}

Bool_t PHBlockIsFreePageReused(PageP_t p, AcXid_t aXid, SnapshotDescP_t pss, Mode8_t byNeedLogging)
{
    if (pss == nullptr || !phblock_header_ok(p) || count(p) >= 2) {
        return FALSE;
    }
    Bool_t bNew = TRUE;
    if (phblock_insert_find_item_dir(aXid, pss, p, &bNew) != 0) {
        return FALSE;
    }
    Scn_t ref = PHBlockGetLastReusedScn(p);
    if (PHBlockIsInvalidated(p) && nits(p) > 0) {
        phblock_cleanout(aXid, nullptr, p, byNeedLogging, FALSE);
        if (its_state(slot(p, 0)) >= ITS_STATE_FASTCLEANOUT) {
            return FALSE;
        }
        if (acc_txn_state(acxid_none(), its_xid(slot(p, 0)), pss, &ref) == TXN_STATE_ACTIVE) {
            return FALSE;
        }
    }
    return scn_key(pss->snapScn) >= scn_key(ref) ? TRUE : FALSE;
}

Bool_t PHBlockCheckForAvailIts(AcXid_t aXid, Scn_t snapScn, PageP_t p, Bool_t *pbIsCleanout,
                               Bool_t byNeedLogging, AcXid_t *paXidWaiting)
{
    if (paXidWaiting != nullptr) {
        *paXidWaiting = acxid_none();
    }
    if (!phblock_header_ok(p)) {
        return FALSE;
    }
    Bool_t bLocal = FALSE, bReused = TRUE;
    Bool_t *pb = pbIsCleanout != nullptr ? pbIsCleanout : &bLocal;
    if (phblock_find_avail_its(aXid, snapScn, p, 0, 0, pb, (Mode8_t)byNeedLogging, &bReused) != ITS_NONE) {
        return TRUE;
    }
    Uint32_t e = ELOGGetLastError();
    if ((e == HEAP_ERR_NO_SPACE || e == HEAP_ERR_SNAPSHOT_TOO_OLD || e == ACC_ERR_CONCURRENT) &&
        paXidWaiting != nullptr && nits(p) > 0) {
        *paXidWaiting = acxid_of(its_base(slot(p, (Id8_t)((Size_t)random() % nits(p)))));
    }
    return FALSE;
}

// ---- loads

namespace {

// Places a loaded item as a new entry on slot 0.
RowId_t load_place(PageP_t p, PageIdPart_t id, const Uint8_t *sHead, Size16_t wHead, const Uint8_t *sBody,
                   Size16_t wBody, Mode8_t byInsertItemType, Size_t need)
{
    Count16_t e = count(p);
    if (!phblock_insert_item_parts(p, 0, e, sHead, wHead, sBody, wBody, byInsertItemType)) {
        return no_row();
    }
    add(p, kFree, -(Int_t)need);
    add(p, kAvail, -(Int_t)need);
    add(p, kCount, 1);
    return row_of(id, e);
}

} // namespace

RowId_t PHBlockBulkLoadTuple(AcXid_t aXid, Scn_t scn, PageP_t p, Size16_t ItemSize, Caddr_t sItem,
                             Mode8_t byInsertItemType, Bool_t NeedLogging, Bool_t *IsFull,
                             Count16_t PctFreeSize)
{
    if (!phblock_header_ok(p) || nits(p) == 0 || byInsertItemType > PHB_INS_CHAIN_PIECE) {
        return no_row();
    }
    const Size_t need = (Size_t)item_space(ItemSize) + 4;
    if (get(p, kAvail) >= need && (count(p) == 0 || get(p, kAvail) >= PctFreeSize)) {
        ItsBytesP_t s0 = slot(p, 0);
        if (get(p, kInsPos) + H(p) == PAGE_SIZE_DATA) {
            RowIdPart_t ula;
            ula.QuadPart = 0;
            if (NeedLogging) {
                ula = LRWriteUndoRecord(aXid, LR_PHBLOCK_BULKLOAD_PAGE, p);
                if (ula.QuadPart == 0) {
                    return no_row();
                }
            }
            SnapshotDescP_t pss = acc_snapshot_desc(aXid);
            kv_put_le64(s0, pss != nullptr ? pss->pXid.QuadPart : INVALID_ID64);
            its_set_base(s0, scn.dwScnBase);
            its_set_wrap(s0, scn.wScnWrap);
            its_set_state(s0, ITS_STATE_COMMITTED);
            kv_put_le64(s0 + 16, ula.QuadPart);
            p->dwLastaXid = aXid.dwQuadPart;
        }
        return load_place(p, acc_page_id(p), (const Uint8_t *)sItem, ItemSize, nullptr, 0, byInsertItemType,
                          need);
    }
    *IsFull = TRUE;
    if (!acc_pre_update(aXid, p)) {
        return no_row();
    }
    p->byPagePfs = PHBLOCK_PFS_FULL;
    if (NeedLogging ? !LRWriteRedoLog(aXid, LR_PHBLOCK_BULKLOAD_PAGE, p, (const void *)p)
                    : LRWriteEmptyRedoLog(aXid, p) == 0) {
        return no_row();
    }
    acc_update_page_info(aXid, p, 1);
    bump_sequence(p);
    acc_update_page_info(aXid, p, 2);
    return no_row();
}

RowId_t PHBlockDPLoadTuple(AcXid_t aXid, Scn_t scn, PageP_t p, Size16_t ItemSize, Caddr_t sItem,
                           Bool_t bLogging, Bool_t *pbFull, Count16_t dwPctFreeSize, Mode8_t byInsertItemType)
{
    return phblock_dp_load_parts(aXid, scn, p, acc_page_id(p), (const Uint8_t *)sItem, ItemSize, nullptr, 0,
                                 bLogging, pbFull, dwPctFreeSize, byInsertItemType);
}

RowId_t phblock_dp_load_parts(AcXid_t aXid, Scn_t, PageP_t p, PageIdPart_t id, const Uint8_t *sHead,
                              Size16_t wHead, const Uint8_t *sBody, Size16_t wBody, Bool_t bLogging,
                              Bool_t *pbFull, Count16_t dwPctFreeSize, Mode8_t byInsertItemType)
{
    if (!phblock_header_ok(p) || nits(p) == 0 || byInsertItemType > PHB_INS_CHAIN_PIECE ||
        (Size_t)wHead + wBody > 0xFFFF) {
        return no_row();
    }
    const Size16_t ItemSize = (Size16_t)(wHead + wBody);
    const Size_t need = (Size_t)item_space(ItemSize) + 4;
    if (get(p, kAvail) >= need && (count(p) == 0 || get(p, kAvail) >= dwPctFreeSize)) {
        const bool bEmpty = get(p, kInsPos) + H(p) == PAGE_SIZE_DATA;
        if (bEmpty) {
            RowIdPart_t ula = LRWriteUndoRecord(aXid, LR_PHBLOCK_DPLOAD_PAGE, p, nits(p));
            if (ula.QuadPart == 0) {
                return no_row();
            }
            SnapshotDescP_t pss = acc_snapshot_desc(aXid);
            ItsBytesP_t s0 = slot(p, 0);
            kv_put_le64(s0, pss != nullptr ? pss->pXid.QuadPart : INVALID_ID64);
            its_set_base(s0, aXid.dwQuadPart);
            its_set_wrap(s0, 0);
            its_set_state(s0, ITS_STATE_ACTIVE);
            kv_put_le64(s0 + 16, ula.QuadPart);
            p->dwLastaXid = aXid.dwQuadPart;
            if (!bLogging && !LRWriteRedoLog(aXid, LR_PHBLOCK_DPLOAD_MINI_PAGE, p)) {
                return no_row();
            }
        }
        RowId_t r = load_place(p, id, sHead, wHead, sBody, wBody, byInsertItemType, need);
        if (r.QuadPart != INVALID_ID64 && bEmpty && !bLogging && !finish(aXid, p, false)) {
            return no_row();
        }
        return r;
    }
    p->byPagePfs = PHBLOCK_PFS_FULL;
    if (bLogging) {
        if (!LRWriteRedoLog(aXid, LR_PHBLOCK_DPLOAD_PAGE, p, (const void *)p)) {
            return no_row();
        }
        finish(aXid, p, false);
    }
    *pbFull = TRUE;
    return no_row();
}
