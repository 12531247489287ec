// Shared helpers of the heap's sources (rows, scans, changes, loads).
#pragma once

#include <cstring>

#include "access/acc_services.h"
#include "access/heap.h"
#include "os/bytes.h"
#include "os/kv_assert.h"

namespace heapi {

inline RowIdPart_t rid(Uint64_t v)
{
    RowIdPart_t r;
    r.QuadPart = v;
    return r;
}
inline bool rid_none(RowIdPart_t r)
{
    return r.QuadPart == HEAP_ROWID_NONE;
}
inline bool same_page(RowIdPart_t a, RowIdPart_t b)
{
    return a.dwPageId == b.dwPageId && a.wFileId == b.wFileId;
}

// Pages through the access layer's buffer services, so that a private
// consistent-read copy is released the way it was made.
inline PageP_t latch_x(RowIdPart_t r)
{
    const AccServices_t *ps = AccGetServices();
    return ps->pfnLatch != nullptr ? ps->pfnLatch(r.wFileId, r.dwPageId, BUF_LATCH_EXCLUSIVE, nullptr)
                                   : nullptr;
}
inline void unlatch(PageP_t p)
{
    const AccServices_t *ps = AccGetServices();
    if (p != nullptr && ps->pfnUnlatch != nullptr) {
        ps->pfnUnlatch(p);
    }
}
inline void unlatch_clear(PageP_t *pp)
{
    unlatch(*pp);
    *pp = nullptr;
}
inline Bool_t page_is_current(PageP_t p)
{
    const AccServices_t *ps = AccGetServices();
    return ps->pfnIsCurrent != nullptr ? ps->pfnIsCurrent(p) : TRUE;
}
inline Bool_t try_upgrade(PageP_t p)
{
    const AccServices_t *ps = AccGetServices();
    return ps->pfnTryUpgrade != nullptr ? ps->pfnTryUpgrade(p) : FALSE;
}

inline Scn_t snap_scn(AcXid_t aXid)
{
    SnapshotDescP_t pss = acc_snapshot_desc(aXid);
    if (pss == nullptr) {
        Scn_t s;
        s.QuadPart = 0;
        return s;
    }
    return pss->snapScn;
}

// The item changes of a scan's transaction on its segment's pages, with
// the segment's logging and free-space settings.
inline Bool_t mark_item(HeapScanHandleP_t h, PageP_t pg, Id16_t wItem)
{
    const SegInfoP_t s = h->pSegInfo;
    return PHBlockMarkItem(h->aXid, snap_scn(h->aXid), pg, wItem, s->byNeedLogging, s->byPctFree,
                           s->byPctUsed);
}
inline Bool_t delete_item(HeapScanHandleP_t h, PageP_t pg, Id16_t wItem)
{
    const SegInfoP_t s = h->pSegInfo;
    return PHBlockDeleteItem(h->aXid, snap_scn(h->aXid), pg, wItem, s->byNeedLogging, s->byPctFree,
                             s->byPctUsed);
}
inline Bool_t update_item(HeapScanHandleP_t h, PageP_t pg, Id16_t wItem, URUpdateAreaP_t pua, Mode8_t byType)
{
    const SegInfoP_t s = h->pSegInfo;
    return PHBlockUpdateItem(h->aXid, snap_scn(h->aXid), pg, wItem, pua, byType, s->byNeedLogging,
                             s->byPctFree, s->byPctUsed, TRUE);
}

// The bytes of item wItem on pg, its size in *pw (0 when it has none) and
// its status in *pst.
inline Caddr_t select_item(PageP_t pg, Id16_t wItem, Size16_t *pw, Mode8_t *pst)
{
    *pw = 0;
    return PHBlockSelectItem(pg, wItem, pw, pst);
}

// The stored length of a text value in the caller's form.
inline Uint32_t text_len(const Uint8_t *s)
{
    return kv_get_le32(s) & 0x3FFFFFFFu;
}

// Rewinds a scan heap buffer to a mark taken in it: the chunks taken after
// the chunk holding the mark go back, the next allocation starts at the
// mark.
void shb_rewind(URScanHandleP_t hSHB, Caddr_t sMark);

// An item of the given content built in the scan heap buffer: the prefix
// (count for a row; next row id and count for a chain item) and the image.
Caddr_t make_row_item(URScanHandleP_t hSHB, Count16_t wCount, const Caddr_t sImage, Size16_t wImage,
                      Size16_t *pwItem);
Caddr_t make_chain_item(URScanHandleP_t hSHB, Uint64_t lwNext, Count16_t wCount, const Caddr_t sImage,
                        Size16_t wImage, Size16_t *pwItem);

// Out-of-line text values: the value read back into the scan heap buffer
// (length word and bytes), the large object emptied.
Caddr_t heap_read_lob_text(HeapScanHandleP_t h, const Caddr_t sValue, Uint32_t L);
Bool_t heap_empty_lob_text(HeapScanHandleP_t h, const Caddr_t sValue, Uint32_t L);

// Claiming an item for the scan's transaction (see heap_change.cpp).
enum ClaimKind { CLAIM_FULL, CLAIM_FOLLOWING, CLAIM_PLAIN };
// The page of r latched exclusively with the item claimed, or NULL.
PageP_t claim_item(HeapScanHandleP_t h, RowIdPart_t r, ClaimKind k);

// Text steps of the row changes.
Bool_t heap_deal_texts_before_update(HeapScanHandleP_t h, ChainPieceP_t pPiece, Count16_t n,
                                     const Off16_t *aw, Caddr_t *as);
Bool_t heap_deal_texts_before_delete(HeapScanHandleP_t h, ChainPieceP_t pPiece);
Bool_t heap_deal_texts_before_delete_chain(HeapScanHandleP_t h);

// The last loaded piece of the current chained row (none: NULL).
ChainPieceP_t last_piece(HeapScanHandleP_t h);

// The current row's first item claimed for a change: its page latched
// exclusively, its bytes, size and status (a row, a link or, with bChainOk,
// a chain head); NULL with HEAP_ERR_NOT_A_ROW for any other item.
PageP_t claim_current_row(HeapScanHandleP_t h, bool bChainOk, Caddr_t *ps, Size16_t *pw, Mode8_t *pst);

// Loads the current chained row's pieces again, as the scan's transaction
// now sees them, and gives back the latches the load took.
Bool_t reload_chain(HeapScanHandleP_t h);

// The target of a change of row R: the item T the change goes to (R
// itself, or the moved row of a link), its page tp latched exclusively
// and claimed, its bytes s and size w.
struct RowTarget {
    RowIdPart_t R;
    RowIdPart_t T;
    PageP_t tp;
    Caddr_t s;
    Size16_t w;
};

// The first steps of a change of the current row: its missing columns
// completed and the row claimed. A chain head is marked and its pieces
// loaded again (CT_CHAIN); a row, or the moved row of a link (the link
// marked), is the target, in *pt (CT_ITEM).
enum ChangeTarget { CT_FAILED, CT_CHAIN, CT_ITEM };
ChangeTarget claim_change_target(HeapScanHandleP_t h, RowTarget *pt);

// The item of chain piece p on pg (latched) attached to p's descriptor:
// a chain piece or, with bHeadOk, a chain head, at least the chain prefix
// long and, with bSameCount, holding p's attribute count. Its bytes, its
// size in *pw; NULL when it is no such item or does not attach.
Caddr_t attach_chain_item(PageP_t pg, ChainPieceP_t p, bool bHeadOk, bool bSameCount, Size16_t *pw);

// Attaches a row or moved row item (count, image) to d, whose attribute
// count the item's must be (else HEAP_ERR_NOT_A_ROW); the count in *pwCount.
Bool_t attach_row_image(URSubrowScanDescP_t d, const Caddr_t s, Size16_t w, Count16_t *pwCount);

// The descriptor that holds the current row's image: hSubrow, or the
// single piece's for a row with missing columns.
URSubrowScanDescP_t row_desc(HeapScanHandleP_t h);

// A scan gives up its latches before it changes a row and takes its row's
// page again afterwards (in the version that holds its transaction's
// changes), so that the next fetch goes on from the same item.
void scan_leave(HeapScanHandleP_t h);
void scan_return(HeapScanHandleP_t h);
void scan_see_own_changes(HeapScanHandleP_t h);

// An item's area from an image's: the parts moved past the item's prefix
// (2 for a row, 10 for a chain item), and with bCount a part first that
// sets the 16-bit count at wCountOff to wNewCount. In the scan heap buffer.
Bool_t item_area(URScanHandleP_t hSHB, const URUpdateArea_t *pImage, Size16_t wPrefix, Off16_t wCountOff,
                 bool bCount, Count16_t wNewCount, URUpdateAreaP_t pOut);

// The target of a change of row R claimed on pg (item status st, bytes
// *ps, size *pw): R itself, or for a link R marked and its moved row
// claimed; the target's page (pg, or the moved row's), its id in *pT and
// its item in *ps, *pw. NULL with pg released on failure.
PageP_t claim_row_target(HeapScanHandleP_t h, RowIdPart_t R, PageP_t pg, Mode8_t st, Caddr_t *ps,
                         Size16_t *pw, RowIdPart_t *pT);

// Applies an image area of descriptor d (attached from the target's item)
// to the item, its count made wNewCount; a page without room moves the
// row behind a link at t.R (a former moved row is deleted). Releases t.tp.
Bool_t row_apply_area(HeapScanHandleP_t h, const RowTarget &t, URSubrowScanDescP_t d,
                      const URUpdateArea_t *pImage, Count16_t wOldCount, Count16_t wNewCount);

// After the row codec failed to make a row's area: an image too long for
// one item (ACC_ERR_TOO_LONG) makes the row, when bMaySplit, a chain in
// place (the target marked and released, then split with its head with
// the change given as to heap_split_with_head). Any other failure
// releases t.tp and answers FALSE.
Bool_t row_split_too_long(HeapScanHandleP_t h, const RowTarget &t, bool bMaySplit, Count16_t wAttrCount,
                          Count16_t n, const Off16_t *aw, Caddr_t *as, Id32_t *pdwNewAttrType,
                          Bool_t bAddNewCol);

// Chain pieces and splits. In column-change mode (pdwNewAttrType given)
// exactly one attribute is named: bAddNewCol adds one of that type with
// the value after it, otherwise it is altered to that type and value.
Bool_t heap_update_chain_piece(HeapScanHandleP_t h, ChainPieceP_t p, Count16_t n, Off16_t *aw, Caddr_t *as,
                               Id32_t *pdwNewAttrType, Bool_t bAddNewCol);
Bool_t heap_split_chain_piece(HeapScanHandleP_t h, ChainPieceP_t p, Count16_t n, const Off16_t *aw,
                              Caddr_t *as, Id32_t *pdwNewAttrType, Bool_t bAddNewCol);
Bool_t heap_split_with_head(HeapScanHandleP_t h, ChainPieceP_t pPiece, Count16_t wAttrCount,
                            AttrDesc_t *aDesc, Count16_t n, const Off16_t *aw, Caddr_t *as,
                            Id32_t *pdwNewAttrType, Bool_t bAddNewCol);
Bool_t heap_split_without_head(HeapScanHandleP_t h, ChainPieceP_t P, Count16_t wAttrCount, AttrDesc_t *aDesc,
                               Count16_t n, const Off16_t *aw, Caddr_t *as, Id32_t *pdwNewAttrType,
                               Bool_t bAddNewCol);

// Empties the out-of-line value of text attribute a of descriptor d
// (attribute wAbsAttr of the row) when it has one.
Bool_t heap_empty_old_text(HeapScanHandleP_t h, URSubrowScanDescP_t d, Count16_t a, Count16_t wAbsAttr);

// Missing columns (heap_column.cpp): the current row brought up to the
// scan's attribute count with null values.
Bool_t heap_add_missing_cols(HeapScanHandleP_t h);

// The quick-update template of a scan (heap_qu.cpp). The area of a quick
// update of the row attached to d from the template, when the template
// serves (same attributes, all of fixed width, the same row layout); FALSE
// without an error when it does not.
bool qu_template_area(HeapScanHandleP_t h, URSubrowScanDescP_t d, Count16_t n, const Off16_t *aw, Caddr_t *as,
                      URUpdateAreaP_t pua);
// Keeps the row codec's area of a quick update as the template when it
// can serve later rows; FALSE only when its block cannot be had.
Bool_t qu_template_store(HeapScanHandleP_t h, URSubrowScanDescP_t d, Count16_t n, const Off16_t *aw,
                         const URUpdateArea_t *pua);
void qu_template_release(HeapScanHandleP_t h);

} // namespace heapi
