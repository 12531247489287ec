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

// Out-of-line text values: the large-object descriptor of the out-of-line
// segment made from a table's, the value read back into the scan heap
// buffer (length word and bytes), the large object emptied.
SegInfo_t toast_lob_desc(const SegInfo_t &s);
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

// The descriptor that holds the current row's image: hSubrow, or the
// single piece's for a row with missing columns.
URSubrowScanDescP_t row_desc(HeapScanHandleP_t h);

// Missing columns (heap_load.cpp).
Bool_t heap_add_missing_cols(HeapScanHandleP_t h);

} // namespace heapi
