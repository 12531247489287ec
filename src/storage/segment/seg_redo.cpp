// Redo appliers of the segment pages (types 36, 90-108 and 129). The redo
// dispatcher calls each with the page latched exclusive and already checked
// against the record's sequence; it sets the sequence first for the
// formatting types and steps it after every applier. An applier refuses a
// record whose item, position or level lies outside the page's arrays, or
// that names a page of another kind, with SEGERR_REDO_MISFIT.
#include "src/os/os_elog.h"
#include "src/storage/segment/seg_internal.h"

namespace {

// Replays logged changes of segment pages. SEGRegisterAppliers binds each record type to one
// applier, which reads its operands by position from the decoded record, checks what it must, and
// then writes raw fields or calls the internal routines of the page layer. Operand order is
// therefore a contract with the code that writes the log. Refusals go through misfit before
// anything is written, so a rejected record leaves the page as it was.
Uint64_t arg(const LRDecoded_t *pDec, Count_t i)
{
    return pDec->aValue[i].v;
}

// Reports the record type and the kind the page really has, and returns FALSE so that an applier
// can refuse in one statement.
Bool_t misfit(const LRDecoded_t *pDec, PageP_t pp)
{
    ELOGSetLastError_(SEGERR_REDO_MISFIT, pDec->dwType, (Uint32_t)seg_page_type(pp));
    return FALSE;
}

bool is_kind(PageP_t pp, Uint8_t byType)
{
    return seg_page_type(pp) == byType;
}

Bool_t ts_set_page_seq_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    // The record holds the sequence before the step. SEGSyncPageInfo logs 0x5000 and stores
    // 0x5001; here 0x5000 is stored and the dispatcher's step makes it 0x5001.
    seg_set_page_seq(pp, arg(pDec, 0));
    return TRUE;
}

Bool_t ts_shdr_init_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    // No kind check, because the page becomes a header page only through this call.
    seg_shdr_init(pp, arg(pDec, 0));
    return TRUE;
}

Bool_t ts_shdr_set_redo(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    if (!is_kind(pp, PAGE_TYPE_SEG_HEADER)) {
        return misfit(pDec, pp);
    }
    // Offset 16 is the segment id in the common page header, the field seg_page_segid reads.
    seg_put64(pp, 16, arg(pDec, 0));
    seg_put64(pp, SHDR_CREATE_SEQ, arg(pDec, 1));
    return TRUE;
}

Bool_t ts_shdr_set_root_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    if (!is_kind(pp, PAGE_TYPE_SEG_HEADER)) {
        return misfit(pDec, pp);
    }
    seg_put64(pp, SHDR_TREE_ROOT, arg(pDec, 0));
    return TRUE;
}

Bool_t ts_shdr_reinit_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    if (!is_kind(pp, PAGE_TYPE_SEG_HEADER)) {
        return misfit(pDec, pp);
    }
    // The size is not in the record: a reinitialised segment is one extent, 65536 bytes. The
    // creation sequence and private page stay untouched.
    seg_put64(pp, SHDR_SEG_SIZE, SEG_EXTENT_BYTES);
    seg_put64(pp, SHDR_TREE_ROOT, arg(pDec, 0));
    return TRUE;
}

Bool_t ts_shdr_set_size_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    if (!is_kind(pp, PAGE_TYPE_SEG_HEADER)) {
        return misfit(pDec, pp);
    }
    // An absolute size, not a growth amount, so the result does not depend on the old value.
    seg_put64(pp, SHDR_SEG_SIZE, arg(pDec, 0));
    return TRUE;
}

Bool_t ts_shdr_set_privpage_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    if (!is_kind(pp, PAGE_TYPE_SEG_HEADER)) {
        return misfit(pDec, pp);
    }
    seg_put64(pp, SHDR_PRIV_PAGE, arg(pDec, 0));
    return TRUE;
}

Bool_t ts_pfs_init_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    // Tested at full width before the cast: 256 would narrow to 0 and pass as a valid position.
    if (arg(pDec, 6) >= SEG_EXTENT_PAGES) {
        return misfit(pDec, pp);
    }
    pfs_page_init(pp, arg(pDec, 0), arg(pDec, 1), arg(pDec, 2), arg(pDec, 3), arg(pDec, 4), arg(pDec, 5),
                  (Uint8_t)arg(pDec, 6));
    return TRUE;
}

Bool_t ts_pfs_reinit_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    // This record carries no segment id, so every operand sits one place earlier than in the PFS
    // init record and the position is value 5.
    if (arg(pDec, 5) >= SEG_EXTENT_PAGES) {
        return misfit(pDec, pp);
    }
    pfs_init_internal(pp, arg(pDec, 0), arg(pDec, 1), arg(pDec, 2), arg(pDec, 3), arg(pDec, 4),
                      (Uint8_t)arg(pDec, 5));
    return TRUE;
}

Bool_t ts_pfs_add_extent_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    // The item is compared before narrowing; 65541 cut to 16 bits would be 5 and hit another
    // extent's slot.
    if (!is_kind(pp, PAGE_TYPE_PFS) || arg(pDec, 0) >= SEG_PFS_ITEMS) {
        return misfit(pDec, pp);
    }
    pfs_add_item_internal(pp, arg(pDec, 1), (Uint16_t)arg(pDec, 0), arg(pDec, 2));
    // Raises the sequence but does not lower it. With 57 in the record, a page at 40 goes to 57,
    // while a page at 60 stays at 60; the dispatcher's step follows.
    if (seg_page_seq(pp) < arg(pDec, 3)) {
        seg_set_page_seq(pp, arg(pDec, 3));
    }
    return TRUE;
}

Bool_t ts_pfs_free_extent_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    if (!is_kind(pp, PAGE_TYPE_PFS) || arg(pDec, 0) >= SEG_PFS_ITEMS) {
        return misfit(pDec, pp);
    }
    pfs_free_item_internal(pp, (Uint16_t)arg(pDec, 0));
    return TRUE;
}

Bool_t ts_pfs_update_pfs_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    // All three operands are bounded because item and position locate the level byte and the level
    // selects a counter.
    if (!is_kind(pp, PAGE_TYPE_PFS) || arg(pDec, 0) >= SEG_PFS_ITEMS || arg(pDec, 1) >= SEG_EXTENT_PAGES ||
        arg(pDec, 2) >= PFS_LEVELS) {
        return misfit(pDec, pp);
    }
    // The same routine seg_set_page_level uses. Only the PFS page changes here:
    // pfstree_update_stat is not run, and PI pages have record types of their own.
    pfs_update_item_pfs(pp, (Uint16_t)arg(pDec, 0), (Uint8_t)arg(pDec, 1), (Uint8_t)arg(pDec, 2));
    return TRUE;
}

Bool_t ts_pfs_set_nextpfs_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    if (!is_kind(pp, PAGE_TYPE_PFS)) {
        return misfit(pDec, pp);
    }
    seg_put64(pp, PFS_NEXT, arg(pDec, 0));
    return TRUE;
}

Bool_t ts_pi_init_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    pi_page_init(pp, arg(pDec, 0), arg(pDec, 1));
    return TRUE;
}

Bool_t ts_pi_update_bypfslevels_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    if (!is_kind(pp, PAGE_TYPE_PI) || arg(pDec, 0) >= SEG_PI_ITEMS) {
        return misfit(pDec, pp);
    }
    // The level mask is value 2; value 1 is not read here.
    pi_set_item_levels_internal(pp, (Uint16_t)arg(pDec, 0), (Uint8_t)arg(pDec, 2));
    return TRUE;
}

Bool_t ts_pi_update_intervals_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    if (!is_kind(pp, PAGE_TYPE_PI) || arg(pDec, 0) >= SEG_PI_ITEMS) {
        return misfit(pDec, pp);
    }
    // Stores the free-slot count as an absolute number for the child's subtree.
    pi_set_item_intervals_internal(pp, (Uint16_t)arg(pDec, 0), (Uint32_t)arg(pDec, 1));
    return TRUE;
}

Bool_t ts_pi_add_item_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    if (!is_kind(pp, PAGE_TYPE_PI) || arg(pDec, 0) >= SEG_PI_ITEMS) {
        return misfit(pDec, pp);
    }
    // Sets only the child link; the item's interval count and level mask are replayed from
    // separate records.
    pi_set_item_son_internal(pp, (Uint16_t)arg(pDec, 0), arg(pDec, 1));
    return TRUE;
}

Bool_t ts_page_set_ripparent_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    // Both kinds are accepted since the parent row id lies at offset 48 on PI and PFS pages alike.
    if (!is_kind(pp, PAGE_TYPE_PI) && !is_kind(pp, PAGE_TYPE_PFS)) {
        return misfit(pDec, pp);
    }
    seg_page_set_ripParent_internal(pp, arg(pDec, 0));
    return TRUE;
}

Bool_t ts_pi_update_bypfslevelscount_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    if (!is_kind(pp, PAGE_TYPE_PI) || arg(pDec, 0) >= PFS_LEVELS) {
        return misfit(pDec, pp);
    }
    // The count fits a byte, as a PI page has at most 200 items.
    pi_set_level_count_internal(pp, (Uint8_t)arg(pDec, 0), (Uint8_t)arg(pDec, 1));
    return TRUE;
}

Bool_t ts_pi_set_pipnextpi_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    if (!is_kind(pp, PAGE_TYPE_PI)) {
        return misfit(pDec, pp);
    }
    // The link arrives as separate file and page numbers, unlike the PFS next link, which is one
    // packed value.
    seg_pi_set_pipNextPi_internal(pp, (Id16_t)arg(pDec, 0), (Id32_t)arg(pDec, 1));
    return TRUE;
}

Bool_t ts_seg_page_init_redo2(AcXid_t, PhyXid_t, PageP_t pp, const LRDecoded_t *pDec)
{
    // Formats whatever the page held before, so its kind is not checked. The move out of level 0
    // that seg_page_init makes is logged against the PFS page and replayed by
    // ts_pfs_update_pfs_redo2.
    seg_page_init_internal(pp, arg(pDec, 0), arg(pDec, 1));
    return TRUE;
}

Bool_t seg_shdr_init_undo_op(const LRUndoCall_t *pCall)
{
    return ts_shdr_init_undo(pCall);
}

} // namespace

// SEGStartup calls this before starting the scan part. A new record type needs its applier added
// here, and a wrong pairing would read the operands in another record's order.
void SEGRegisterAppliers(void)
{
    LRRegisterRedoApplier(LR_SET_PAGE_SEQ, ts_set_page_seq_redo2);
    LRRegisterRedoApplier(LR_SHDR_INIT, ts_shdr_init_redo2);
    LRRegisterRedoApplier(LR_SHDR_SET_SEGID_SEQ, ts_shdr_set_redo);
    LRRegisterRedoApplier(LR_SHDR_SET_ROOT_PFS, ts_shdr_set_root_redo2);
    LRRegisterRedoApplier(LR_SHDR_REINIT, ts_shdr_reinit_redo2);
    LRRegisterRedoApplier(LR_SHDR_SET_SIZE, ts_shdr_set_size_redo2);
    LRRegisterRedoApplier(LR_SHDR_SET_PRIVPAGE, ts_shdr_set_privpage_redo2);
    LRRegisterRedoApplier(LR_PFS_INIT, ts_pfs_init_redo2);
    LRRegisterRedoApplier(LR_PFS_REINIT, ts_pfs_reinit_redo2);
    LRRegisterRedoApplier(LR_PFS_ADD_EXTENT, ts_pfs_add_extent_redo2);
    LRRegisterRedoApplier(LR_PFS_FREE_EXTENT, ts_pfs_free_extent_redo2);
    LRRegisterRedoApplier(LR_PFS_UPDATE_PFS, ts_pfs_update_pfs_redo2);
    LRRegisterRedoApplier(LR_PFS_SET_NEXTPFS, ts_pfs_set_nextpfs_redo2);
    LRRegisterRedoApplier(LR_PI_INIT, ts_pi_init_redo2);
    LRRegisterRedoApplier(LR_PI_UPDATE_BYPFSLEVELS, ts_pi_update_bypfslevels_redo2);
    LRRegisterRedoApplier(LR_PI_UPDATE_INTEVALS, ts_pi_update_intervals_redo2);
    LRRegisterRedoApplier(LR_PI_ADD_ITEM, ts_pi_add_item_redo2);
    LRRegisterRedoApplier(LR_PAGE_SET_RIPPARENT, ts_page_set_ripparent_redo2);
    LRRegisterRedoApplier(LR_PI_UPDATE_BYPFSLEVELSCOUNT, ts_pi_update_bypfslevelscount_redo2);
    LRRegisterRedoApplier(LR_PI_SET_PIPNEXTPI, ts_pi_set_pipnextpi_redo2);
    LRRegisterRedoApplier(LR_PAGE_INIT, ts_seg_page_init_redo2);
    // Header initialisation is the one type here that also gets an undo operation, which forwards
    // to ts_shdr_init_undo.
    LRRegisterUndoOp(LR_SHDR_INIT, seg_shdr_init_undo_op);
}
