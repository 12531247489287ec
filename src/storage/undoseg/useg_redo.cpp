// Redo entry points of the undo page records (types 150 to 187): each
// decoded record is handed to the page operation that made the change, so
// redo and the first application run the same code.  The dispatcher has
// checked the page's sequence; a record that does not fit the page (a wrong
// page kind, an item or slot beyond it) answers FALSE with the page
// untouched.
#include "src/storage/logrec/lr.h"
#include "src/storage/undoseg/useg_page.h"

namespace {

// Reads value i as a raw 64-bit number. Nothing here checks i against the record, so the indexes
// used below are the record's layout: they follow the order in which the page change passed its
// values to useg_change.
Uint64_t v(const LRDecoded_t *d, int i)
{
    return d->aValue[i].v;
}
// Restores the id through its whole 64-bit QuadPart, not field by field; rid, scn and pxid do the
// same for their types.
PageIdPart_t pid(const LRDecoded_t *d, int i)
{
    PageIdPart_t pip;
    pip.QuadPart = v(d, i);
    return pip;
}
RowIdPart_t rid(const LRDecoded_t *d, int i)
{
    RowIdPart_t rip;
    rip.QuadPart = v(d, i);
    return rip;
}
Scn_t scn(const LRDecoded_t *d, int i)
{
    Scn_t s;
    s.QuadPart = v(d, i);
    return s;
}
PhyXid_t pxid(const LRDecoded_t *d, int i)
{
    PhyXid_t x;
    x.QuadPart = v(d, i);
    return x;
}

Bool_t r_infoctrl_add_extent(PageP_t p, const LRDecoded_t *d)
{
    PageIdPart_t pip = pid(d, 0);
    return useg_uctrl_block_add_extent(p, &pip, (Count32_t)v(d, 1), v(d, 2));
}
// The descriptor travels as bytes behind the value's pointer (p, not v) and is unpacked into a
// local struct first.
Bool_t r_ushdr_init(PageP_t p, const LRDecoded_t *d)
{
    USegDesc_t desc;
    useg_desc_get(d->aValue[0].p, &desc);
    useg_ushdr_block_init(p, &desc);
    return TRUE;
}
// The insert answers an id, not a Bool_t, so INVALID_ID32 is what turns into FALSE here.
Bool_t r_info_insert(PageP_t p, const LRDecoded_t *d)
{
    RowIdPart_t pos = rid(d, 0);
    USegDesc_t desc;
    useg_desc_get(d->aValue[1].p, &desc);
    return useg_info_block_insert(p, &pos, &desc, (Id32_t)v(d, 2), (Mode8_t)v(d, 3)) != INVALID_ID32;
}
Bool_t r_info_init(PageP_t p, const LRDecoded_t *)
{
    useg_info_block_init(p);
    return TRUE;
}
Bool_t r_uctrl_after_insert(PageP_t p, const LRDecoded_t *d)
{
    RowIdPart_t pos = rid(d, 1);
    return useg_uctrl_block_update_after_insert(p, (Mode8_t)v(d, 0), &pos);
}
// Serves two record types, one for the control page and one for extent map pages; the rows of the
// table differ only in type and page kinds.
Bool_t r_set_sequence(PageP_t p, const LRDecoded_t *d)
{
    useg_set_page_sequence(p, v(d, 0));
    return TRUE;
}
Bool_t r_uctrl_scn(PageP_t p, const LRDecoded_t *d)
{
    useg_uctrl_block_update_scn(p, scn(d, 0));
    return TRUE;
}
// The time comes from the record, not from the clock, so redo stamps what was stamped at first.
// The delete answers 0xFFFF on failure.
Bool_t r_info_delete(PageP_t p, const LRDecoded_t *d)
{
    RowIdPart_t pos = rid(d, 0);
    return useg_info_block_delete(p, &pos, scn(d, 1), (Time_t)v(d, 2)) != 0xFFFF;
}
Bool_t r_info_online(PageP_t p, const LRDecoded_t *d)
{
    return useg_info_block_online(p, (Id16_t)v(d, 0));
}
Bool_t r_info_offline(PageP_t p, const LRDecoded_t *d)
{
    return useg_info_block_offline(p, (Id16_t)v(d, 0), (Bool8_t)v(d, 1));
}
// The segment id is read with pid because a segment is named by a page id: the one of its header
// page.
Bool_t r_exmp_init(PageP_t p, const LRDecoded_t *d)
{
    PageIdPart_t start = pid(d, 0);
    SegIdPart_t seg = pid(d, 1);
    RowIdPart_t next = rid(d, 3);
    return useg_exmp_block_init(p, &start, &seg, (Id32_t)v(d, 2), &next);
}
Bool_t r_ushdr_size(PageP_t p, const LRDecoded_t *d)
{
    useg_ushdr_block_update_size(p, v(d, 0));
    return TRUE;
}
// Runs on the header as well as on separate map pages, since K_MAP admits both.
Bool_t r_add_extent(PageP_t p, const LRDecoded_t *d)
{
    PageIdPart_t start = pid(d, 0);
    RowIdPart_t next = rid(d, 1);
    return useg_add_extent_to_map(p, &start, &next, (Count32_t)v(d, 2), v(d, 3));
}
Bool_t r_uctrl_after_delete(PageP_t p, const LRDecoded_t *d)
{
    RowIdPart_t pos = rid(d, 0);
    return useg_uctrl_block_update_after_delete(p, &pos, (Count16_t)v(d, 1));
}
Bool_t r_exmp_next(PageP_t p, const LRDecoded_t *d)
{
    PageIdPart_t pip = pid(d, 0);
    useg_update_next_extent_map_position(p, &pip);
    return TRUE;
}
Bool_t r_exmp_count(PageP_t p, const LRDecoded_t *d)
{
    return useg_update_extent_count(p, (Count16_t)v(d, 0));
}
Bool_t r_last_exmp(PageP_t p, const LRDecoded_t *d)
{
    PageIdPart_t pip = pid(d, 0);
    useg_ushdr_block_set_last_exmp(p, &pip);
    return TRUE;
}
Bool_t r_used_id(PageP_t p, const LRDecoded_t *d)
{
    return useg_exmp_set_used_id(p, (Id16_t)v(d, 0), (Id32_t)v(d, 1));
}
// The seven values come in the order in which useg_ushdr_block_alloc_txn_table_slot passes them:
// transaction, control SCN, undo address, next slot, block, extent position, and last the 32-bit
// aXid. Changing one side alone would make redo fill the slot with shifted values.
Bool_t r_slot_alloc(PageP_t p, const LRDecoded_t *d)
{
    RowIdPart_t ula = rid(d, 2);
    PageIdPart_t rbp = pid(d, 4);
    RowIdPart_t pos = rid(d, 5);
    AcXid_t aXid;
    aXid.dwQuadPart = (Uint32_t)v(d, 6);
    return useg_ushdr_block_slot_alloc(p, pxid(d, 0), scn(d, 1), &ula, (Id16_t)v(d, 3), &rbp, &pos, aXid);
}
// Value 2 is the time that useg_ushdr_block_free_txn_table_slot read once and used for both the
// extent's stamp and the slot, so redo keeps the two equal.
Bool_t r_slot_free(PageP_t p, const LRDecoded_t *d)
{
    return useg_ushdr_block_slot_free(p, pxid(d, 0), scn(d, 1), (Time_t)v(d, 2), (Mode8_t)v(d, 3));
}
Bool_t r_block_enter(PageP_t p, const LRDecoded_t *d)
{
    return useg_undo_block_phyxidInfo_add(p, pxid(d, 0));
}
// Value 3 points at the record's content and value 2 is its size. The insert answers the new
// record's number, and 0 means that nothing was inserted.
Bool_t r_block_insert(PageP_t p, const LRDecoded_t *d)
{
    PageIdPart_t pip = pid(d, 0);
    return useg_undo_block_insert(p, &pip, (Count16_t)v(d, 1), (Size16_t)v(d, 2), d->aValue[3].p) != 0;
}
Bool_t r_block_phyxidinfo(PageP_t p, const LRDecoded_t *d)
{
    return useg_undo_block_update_phyxidinfo(p, pxid(d, 0), (Count16_t)v(d, 1));
}
Bool_t r_ctrl_high_scn(PageP_t p, const LRDecoded_t *d)
{
    useg_uctrl_block_update_high_scn(p, scn(d, 0));
    return TRUE;
}
Bool_t r_pool_get(PageP_t p, const LRDecoded_t *d)
{
    return useg_ushdr_block_get_from_free_pool(p, (Id16_t)v(d, 0));
}
// Value 0 is the pool's index; the undo address, the free size and the extent map position follow,
// as the slot release passes them.
Bool_t r_pool_put(PageP_t p, const LRDecoded_t *d)
{
    RowIdPart_t ula = rid(d, 1);
    RowIdPart_t pos = rid(d, 3);
    return useg_ushdr_block_put_to_free_pool(p, (Id16_t)v(d, 0), &ula, (Size32_t)v(d, 2), &pos);
}
// Takes the block's owner, previous block, extent map position and segment, the same four values
// that new_block logs. The row's kind mask is 0 because a fresh page has no undo page type yet.
Bool_t r_block_init(PageP_t p, const LRDecoded_t *d)
{
    PageIdPart_t prev = pid(d, 1);
    RowIdPart_t pos = rid(d, 2);
    SegIdPart_t seg = pid(d, 3);
    useg_undo_block_init(p, pxid(d, 0), &prev, &pos, &seg);
    return TRUE;
}
Bool_t r_current_extent(PageP_t p, const LRDecoded_t *d)
{
    RowIdPart_t pos = rid(d, 0);
    useg_ushdr_block_set_current_extent(p, &pos);
    return TRUE;
}
Bool_t r_ect(PageP_t p, const LRDecoded_t *d)
{
    return useg_exmp_set_ect(p, (Id16_t)v(d, 0), (Time_t)v(d, 1));
}
// Value 2 tells two callers apart: useg_write_undo_record logs 0 when it moves on to a block, and
// useg_rollback_next logs 1 when it moves back.
Bool_t r_update_rbp(PageP_t p, const LRDecoded_t *d)
{
    PageIdPart_t pip = pid(d, 1);
    return useg_ushdr_block_update_rbp(p, (Id16_t)v(d, 0), &pip, (Bool8_t)v(d, 2));
}
// Carries no values: the new rollback index is worked out from the page alone. The step is
// therefore relative, and repeating it on the same page would move the index again; the
// dispatcher's sequence check is what keeps it to one application.
Bool_t r_rollback_next(PageP_t p, const LRDecoded_t *)
{
    return useg_undo_block_rollback_next(p);
}
// Sets the rollback index to a given record, unlike the relative step above; rollback uses it to
// jump over a nested top action.
Bool_t r_set_rbi(PageP_t p, const LRDecoded_t *d)
{
    return useg_undo_block_set_rbi(p, (Count16_t)v(d, 0));
}
Bool_t r_next_list(PageP_t p, const LRDecoded_t *d)
{
    RowIdPart_t pos = rid(d, 1);
    return useg_exmp_set_next_list(p, (Id16_t)v(d, 0), &pos);
}
Bool_t r_uctrl_init(PageP_t p, const LRDecoded_t *d)
{
    PageIdPart_t start = pid(d, 0);
    return useg_uctrl_block_init(p, &start, (Count32_t)v(d, 1));
}

// Page kinds a record may meet (bit n: page type n); 0 for the records
// that format their page, which meet whatever the page held before.
constexpr Uint32_t K_CTRL = 1u << PAGE_TYPE_UNDO_CTRL;
constexpr Uint32_t K_INFO = 1u << PAGE_TYPE_UNDO_INFO;
constexpr Uint32_t K_HDR = 1u << USEG_PAGE_TYPE_HEADER;
// A segment header carries an extent map of its own, so map records are accepted on header pages
// too.
constexpr Uint32_t K_MAP = (1u << USEG_PAGE_TYPE_EXTENT_MAP) | K_HDR;
constexpr Uint32_t K_BLK = 1u << USEG_PAGE_TYPE_BLOCK;

typedef Bool_t (*ApplyFn)(PageP_t, const LRDecoded_t *);
// One row ties a record type to its page operation and to the kinds of page it may change.
struct Row {
    Uint32_t dwType;
    ApplyFn fn;
    // Bit mask of accepted page types; 0 switches the check off.
    Uint32_t dwKinds;
};

// The single list behind both registration and dispatch: a type added here is registered and
// applied without further code. The order of rows does not matter as long as each type appears
// once, because row_of takes the first match.
constexpr Row ROWS[] = {
    {LR_US_INFOCTRL_ADD_EXTENT, r_infoctrl_add_extent, K_CTRL},
    {LR_US_USHDR_INIT, r_ushdr_init, 0},
    {LR_US_INFO_INSERT, r_info_insert, K_INFO},
    {LR_US_INFO_BLOCK_INIT, r_info_init, 0},
    {LR_US_UCTRL_BLOCK_UPDATE_AFTER_INSERT, r_uctrl_after_insert, K_CTRL},
    {LR_US_UCTRL_BLOCK_UPDATE_INIT_SEQUENCE, r_set_sequence, K_CTRL},
    {LR_US_UCTRL_BLOCK_UPDATE_SCN, r_uctrl_scn, K_CTRL},
    {LR_US_INFO_DELETE, r_info_delete, K_INFO},
    {LR_US_INFO_ONLINE, r_info_online, K_INFO},
    {LR_US_INFO_OFFLINE, r_info_offline, K_INFO},
    {LR_US_EXMP_INIT, r_exmp_init, 0},
    {LR_US_USHDR_SET_SIZE, r_ushdr_size, K_HDR},
    {LR_US_ADD_EXTENT, r_add_extent, K_MAP},
    {LR_US_UCTRL_BLOCK_UPADTE_AFTER_DELETE, r_uctrl_after_delete, K_CTRL},
    {LR_US_EXMP_UPDATE_NEXT, r_exmp_next, K_MAP},
    {LR_US_EXMP_UPDATE_EXTENT_COUNT, r_exmp_count, K_MAP},
    {LR_US_EXMP_UPDATE_LAST_EXMP, r_last_exmp, K_HDR},
    {LR_US_EXMP_UPDATE_EXTENT_USED_ID, r_used_id, K_MAP},
    {LR_US_TXN_TABLE_SLOT_ALLOC, r_slot_alloc, K_HDR},
    {LR_US_TXN_TABLE_SLOT_FREE, r_slot_free, K_HDR},
    {LR_US_UNDO_BLOCK_ENTER, r_block_enter, K_BLK},
    {LR_US_UPDATE_INIT_SEQUENCE, r_set_sequence, K_MAP},
    {LR_US_UNDO_BLOCK_INSERT, r_block_insert, K_BLK},
    {LR_US_UNDO_BLOCK_UPDATE_PHYXIDINFO, r_block_phyxidinfo, K_BLK},
    {LR_US_CTRL_UPDATE_HIGH_SCN, r_ctrl_high_scn, K_CTRL},
    {LR_US_GET_BLOCK_FROM_FREE_POOL, r_pool_get, K_HDR},
    {LR_US_PUT_BLOCK_TO_FREE_POOL, r_pool_put, K_HDR},
    {LR_US_UNDO_BLOCK_INIT, r_block_init, 0},
    {LR_US_UPDATE_CURRENT_EXTENT, r_current_extent, K_HDR},
    {LR_US_UPDATE_ECT, r_ect, K_MAP},
    {LR_US_TXN_TABLE_SLOT_UPDATE_LUB, r_update_rbp, K_HDR},
    {LR_US_UNDO_BLOCK_UPDATE_RBI, r_rollback_next, K_BLK},
    {LR_US_UNDO_BLOCK_SET_RBI, r_set_rbi, K_BLK},
    {LR_US_EXMP_UPDATE_EXTENT_NEXT_LIST, r_next_list, K_MAP},
    {LR_US_INIT, r_uctrl_init, 0},
};

// Plain linear search; a type without a row gives nullptr, which useg_redo_apply turns into FALSE.
const Row *row_of(Uint32_t dwType)
{
    for (const Row &r : ROWS) {
        if (r.dwType == dwType)
            return &r;
    }
    return nullptr;
}

// Common applier for all rows. The two transaction ids are part of the applier signature and are
// not used, since the record's own values hold what the page operations need.
Bool_t useg_redo_apply(AcXid_t, PhyXid_t, PageP_t p, const LRDecoded_t *d)
{
    const Row *r = row_of(d->dwType);
    // Must come before the kind check, which reads both the row and the page.
    if (r == nullptr || p == nullptr)
        return FALSE;
    // The type is compared with 32 first because shifting a 32-bit value by 32 or more is
    // undefined. A page of type 3 is tested against mask bit 8; a page of type 40 is refused
    // before any shift.
    if (r->dwKinds != 0 && (p->byPageType >= 32 || (r->dwKinds & (1u << p->byPageType)) == 0))
        return useg_misfit(p);
    return r->fn(p, d);
}

} // namespace

// Registers the same function for every type; the right page operation is found again from
// d->dwType when a record is applied.
void USRegisterRedoAppliers(void)
{
    for (const Row &r : ROWS)
        LRRegisterRedoApplier(r.dwType, useg_redo_apply);
}
