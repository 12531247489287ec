// Internals of the B-tree shared by its files (see include/access/btree.h
// and README.md).
#pragma once

#include <algorithm>
#include <cstring>

#include "access/btree.h"
#include "access/iblock.h"
#include "os/kv_assert.h"
#include "src/os/os_elog.h"

namespace bt {

inline bool is_leaf(PageP_t p)
{
    return p->byPageType == PAGE_TYPE_PLBLOCK;
}
inline bool is_nonleaf(PageP_t p)
{
    return p->byPageType == PAGE_TYPE_IBLOCK;
}
inline Count16_t page_count(PageP_t p)
{
    return is_leaf(p) ? PLBlockGetItemCount(p) : IBlockGetItemCount(p);
}
inline PageIdPart_t pip_of(Uint64_t v)
{
    PageIdPart_t p;
    p.QuadPart = v & BT_PAGE_NONE;
    return p;
}
inline bool pip_none(PageIdPart_t p)
{
    return (p.QuadPart & BT_PAGE_NONE) == BT_PAGE_NONE;
}
inline PageIdPart_t next_of(PageP_t p)
{
    return pip_of((is_leaf(p) ? PLBlockGetNextSibling(p) : IBlockGetNextSibling(p)).QuadPart);
}
inline PageIdPart_t prev_of(PageP_t p)
{
    return pip_of((is_leaf(p) ? PLBlockGetPrevSibling(p) : IBlockGetPrevSibling(p)).QuadPart);
}
inline Uint64_t owner_of(PageP_t p)
{
    return p->sipSeg.QuadPart & BT_PAGE_NONE;
}

// Low (BT_POS_LOW) or high (BT_POS_HIGH) key of a page, or an item's key
// bytes; NULL when absent. *ppipChild gets a non-leaf item's child.
Caddr_t page_key(PageP_t p, Count16_t wId, Size16_t *pwSize, PageIdPartP_t ppipChild = nullptr,
                 Bool_t *pbDeleted = nullptr);

// The page's id as the buffer pool knows it.
PageIdPart_t page_id(PageP_t p);
// Latches through the buffer pool (-1 exclusive, 1 shared) and releases
// through the access services (a consistent-read copy is released there).
PageP_t latch(PageIdPart_t pip, Mode_t mode);
void unlatch(PageP_t p);

// Memory of the thread's private heap, zero-filled.
void *alloc(Size_t dwSize);
void release(void *p);

// The scan buffer's state, and the rewind to a state taken earlier (the
// chunks added since are given back).
URScanHandle_t shb_mark(URScanHandleP_t h);
void shb_rewind(URScanHandleP_t h, const URScanHandle_t &mark);

// The lock services (btree.h's hooks).
const BTHooks_t &hooks();

// Records a refusal of this module: the case and the segment id.
void refuse(const char *szWhat, Uint64_t segId);

// A key's values loaded from a decoder (the first n attributes), on the
// thread's private heap; NULL slots for nulls. FALSE when a load fails.
struct KeyValues {
    Caddr_t *a = nullptr;
    Count16_t n = 0;
    HSIScanKey_t key{};
    ~KeyValues() { release(a); }
    bool load(URSubrowScanDescP_t pSub, Count16_t wKeyNum, Count16_t wUniqueKeyNum);
};

// ---- search (bt_search.cpp)
Int_t bt_compare(BTreeScanDescP_t s, HSIScanKeyP_t pKey, URSubrowScanDescP_t pRow);
Int_t bt_compare_with_op(BTreeScanDescP_t s, HSIScanKeyP_t pKey, URSubrowScanDescP_t pRow);
Bool_t bt_subrow_set_addr_and_reset(PageP_t p, Count16_t wItemId, URSubrowScanDescP_t pSub);
Count16_t bt_binary_search_on_page(BTreeScanDescP_t s, HSIScanKeyP_t pKey, Bool_t bForward, Bool_t *pbEqual);
PageP_t bt_latch_in_binary_search(BTreeScanDescP_t s, PageIdPart_t pip, Bool_t bLeaf, Bool_t bIsForUpdate);
Bool_t bt_search_path(BTreeScanDescP_t s, HSIScanKeyP_t pKey, Bool_t bRightest, Bool_t bIsForUpdate,
                      Count16_t wLevel, Bool_t bForward, Bool_t *pbEqual);
Uint64_t bt_root(RelId_t rel);
// Sets wItemCount from the latched page.
void set_count(BTreeScanDescP_t s);
// Releases the scan's page and clears its position.
void drop_position(BTreeScanDescP_t s);

// Whether key ia of page a and key ib of page b are the same bytes (low
// and high keys by BT_POS_LOW and BT_POS_HIGH); FALSE when either is absent.
bool keys_equal(PageP_t a, Count16_t ia, PageP_t b, Count16_t ib);

// ---- leaf prefetch (bt_prefetch.cpp)
// Requests the next batch of leaves of a range scan in its direction from
// the buffer pool, through the level-1 pages; the scan's leaf stays latched
// and its page, position and count are as they were afterwards.
void bt_range_scan_prefetch_leaves_vectify(BTreeScanDescP_t s, bool bForward);

// ---- scan handle (bt_scan.cpp)
BTreeScanDescP_t bt_create_scan(AcXid_t aXid, SnapshotDescP_t pssDesc, RelId_t rel, SegInfoP_t psdDesc,
                                Count16_t wAttrNum, Count16_t wKeyNum, Count16_t wUniqueKeyNum,
                                Mode8_t byStoreType, const AttrDesc_t *attrDesc);
void bt_destroy_scan(BTreeScanDescP_t s);
RowIdPart_t bt_get_cur_rowid(BTreeScanDescP_t s);

// ---- structure modification (bt_smo.cpp)
Bool_t bt_smo_split(AcXid_t aSmoXid, HSIScanKeyP_t pKey, BTreeScanDescP_t s, Count16_t wLevel,
                    Bool_t isInsert, Size16_t keySize, Caddr_t sKeyItem);
// A page of the segment with room for a whole page of items (from the
// segment's space search), latched exclusively; NULL when none.
PageP_t new_segment_page(AcXid_t aXid, SegInfoP_t psdDesc);
// The all-null key image of the scan's key shape, formed in pKeySubrow.
Caddr_t all_null_key(BTreeScanDescP_t s, Size16_t *pwSize);

} // namespace bt
