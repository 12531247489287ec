// Large objects, class z: the index tree's helpers shared by lob_z_tree.cpp
// (size upkeep, growth at the right edge, splits, shrinking) and lob_z.cpp
// (the class operations).
#pragma once

#include "src/access/lob/lob_internal.h"

namespace lobz {

// Header entries: 0 the root (its level in the last 16 bits), 1 the first
// leaf, 2 the last leaf.
inline PageIdPart_t root(const LobIn_t *p)
{
    return lob_pid_of(p->liInfo.u.lobZHeaderIndex[0]);
}
inline Count16_t root_level(const LobIn_t *p)
{
    return p->liInfo.u.lobZHeaderIndex[0].wItemId;
}
inline PageIdPart_t first_leaf(const LobIn_t *p)
{
    return lob_pid_of(p->liInfo.u.lobZHeaderIndex[1]);
}
inline PageIdPart_t last_leaf(const LobIn_t *p)
{
    return lob_pid_of(p->liInfo.u.lobZHeaderIndex[2]);
}
void set_root(LobInP_t p, PageIdPart_t pip, Count16_t wLevel);
// The value becomes class z over a tree of the one leaf (root and both
// ends), its cursor on that leaf.
void become_single_leaf(LobInP_t p, PageIdPart_t leaf);
void set_first_leaf(LobInP_t p, PageIdPart_t pip);
void set_last_leaf(LobInP_t p, PageIdPart_t pip);

// The page id of a latched page (file, page, trailing bytes all ones).
PageIdPart_t page_id(PageP_t pp);
// Item k of a latched index page; FALSE (ACC_ERR_CORRUPT) past the items.
bool item(PageP_t pp, Count16_t k, IndexItem_t *pOut);

// Logged index page changes with the descriptor's transaction, its
// snapshot and the segment descriptor's logging flag.
bool set_item_size(LobInP_t p, PageP_t pp, Count16_t k, Size64_t lwSize);
bool set_item_page(LobInP_t p, PageP_t pp, Count16_t k, PageIdPart_t pip);
bool insert_item(LobInP_t p, PageP_t pp, Count16_t k, PageIdPart_t pip, Size64_t lwSize);
bool remove_items(LobInP_t p, PageP_t pp, Count16_t k, Count16_t m);
bool set_parent(LobInP_t p, PageP_t pp, PageIdPart_t pip);
bool set_next(LobInP_t p, PageP_t pp, PageIdPart_t pip);
bool set_prev(LobInP_t p, PageP_t pp, PageIdPart_t pip);
// A new index page of the large-object segment holding the items.
PageIdPart_t new_index_page(LobInP_t p, const Uint8_t *sItems, Size16_t wSize, Count16_t wFloor);

// Places bytes on a data page of their own (the piece placement).
RowIdPart_t place(LobInP_t p, const Uint8_t *s, Size_t n);
// Invalidates item 0 of a data page (latched exclusively here).
bool delete_data_page(LobInP_t p, PageIdPart_t pip);

} // namespace lobz

// Size upkeep from a latched page at wLevel: each parent's item naming the
// page below grows by lwChange (drops with isDeleted). Releases the page.
Bool_t lob_change_index_size(LobInP_t pLob, PageP_t pp, Size64_t lwChange, Count16_t wLevel,
                             Bool_t isDeleted);
// Hooks right (a new page) in behind left, the old rightmost page of a level.
Bool_t lob_change_size_in_append(LobInP_t pLob, PageIdPart_t left, PageIdPart_t right);
// The same with the new pages made through a direct-path load (hDP) when
// one is given.
Bool_t lob_change_size_in_append_with(LobInP_t pLob, PageIdPart_t left, PageIdPart_t right,
                                      LOBDPHandleP_t hDP);
// The direct-path hook-up: new pages through the load, every change logged.
Bool_t lob_dp_change_size_in_append(LOBDPHandleP_t h, LobInP_t pLob, PageIdPart_t left, PageIdPart_t right);
// A class x value and the first new bytes (up to 8000 in all) as the first
// data page of a new tree, through the load; *pdwTaken new bytes went in,
// *pbFinish when that was all of them.
Bool_t lob_dp_up_x_to_z(LOBDPHandleP_t h, LobInP_t pLob, const Uint8_t *sBuffer, Size_t n, Bool_t *pbFinish,
                        Size_t *pdwTaken);
// Appends through the load: new data pages only, new leaves through it too.
Bool_t lob_z_dp_append(LOBDPHandleP_t h, LobInP_t pLob, const Uint8_t *sSrc, Size_t n);
// Splits the latched index page pp (at wLevel) after item id; pp stays
// latched.
Bool_t lob_smo_split(LobInP_t pLob, PageP_t pp, Count16_t id, Count16_t wLevel, Count16_t wRootLevel);
Bool_t lob_size_vectify_in_smo(LobInP_t pLob, PageIdPart_t left, PageIdPart_t right, Size64_t lwSize,
                               Count16_t wLevel);
// Frees an index page left without items and its item in the parent, up
// the tree as parents empty. *pbRootGone: the root itself went.
Bool_t lob_change_size_in_delete(LobInP_t pLob, PageIdPart_t pip, Count16_t wLevel, bool *pbRootGone);
// Inserts a leaf item for a new data page at *pwPos of the leaf *pLeaf,
// splitting a full leaf first (the item then goes behind the split point,
// or to item 0 of the new next leaf); passes its size up.
Bool_t lob_leaf_insert(LobInP_t pLob, PageIdPart_t *pLeaf, Count16_t *pwPos, PageIdPart_t pipData,
                       Size16_t wSize);
// Latch of a seek: exclusive with isUpdate, else the consistent-read latch
// of an index page (isIndex) or a data page.
PageP_t lob_latch_in_seek(AcXid_t aXid, PageIdPart_t pip, Bool_t isUpdate, Bool_t isIndex,
                          SnapshotDescP_t pssDesc);
// A diagnostic walk of the tree (changes nothing, reports nothing).
void lob_test_right(LobInP_t pLob);
