// Heap rows: text packing, the split plan of long rows, chains, and insert.
#include <algorithm>

#include "access/lob.h"
#include "access/ur_attr.h"
#include "src/access/table/heap_internal.h"
#include "src/storage/segment/seg.h"

using namespace heapi;

namespace {

RowId_t no_row()
{
    // The id that the insert functions below return on failure; callers test for it with rid_none
    // and find the reason in the last error.
    return heapi::rid(HEAP_ROWID_NONE);
}

// Upper estimate of one attribute's stored size, by kind.
Size_t attr_estimate(Mode8_t byKind, const Caddr_t sValue, bool *pbFixed)
{
    static const Size_t aBounded[] = {600, 64, 128, 256, 12}; // kinds 3 to 7
    *pbFixed = byKind >= UR_KIND_FIX_1 && byKind <= UR_KIND_FIX_8;
    // A fixed kind returns its full size even for a null value, so the split plan's F counts it
    // either way; the plan leaves null values out of D itself.
    if (*pbFixed) {
        return ur_attr_fixed_size(byKind);
    }
    if (sValue == nullptr) {
        return 0;
    }
    if (byKind >= UR_KIND_LOB && byKind <= UR_KIND_FIX_12) {
        return aBounded[byKind - UR_KIND_LOB];
    }
    // The length word counts its own 4 bytes, so it is already the whole size of the value as
    // stored.
    return kv_get_le32(sValue);
}

} // namespace

namespace heapi {

// Gives back everything allocated from the buffer since sMark was taken. Chunks newer than the one
// holding the mark are freed from the head of the list, and that chunk becomes the head again with
// the space behind the mark free. Pointers obtained after the mark are dead once this returns.
void shb_rewind(URScanHandleP_t hSHB, Caddr_t sMark)
{
    URScanPageP_t psp = hSHB->pspHead;
    while (psp != nullptr) {
        Caddr_t sStart = (Caddr_t)psp;
        Caddr_t sEnd = sStart + (Size_t)psp->dwPageCount * UR_SHB_PAGE_SIZE;
        // The end is included because a mark taken when a chunk was exactly used up equals sEnd;
        // dwRemain then becomes 0.
        if (sMark >= sStart && sMark <= sEnd) {
            hSHB->pspHead = psp;
            hSHB->dwRemain = (Size_t)(sEnd - sMark);
            return;
        }
        // The link lives inside the chunk itself, so it must be read before the chunk is freed.
        URScanPageP_t pspNext = psp->pspNext;
        scan_pagecache_free(psp);
        psp = pspNext;
    }
    KV_ASSERT(!"scan heap buffer mark outside its chunks");
}

// An unchained row is stored as its attribute count followed by the image. The count is what later
// tells a row with missing columns from a full one.
Caddr_t make_row_item(URScanHandleP_t hSHB, Count16_t wCount, const Caddr_t sImage, Size16_t wImage,
                      Size16_t *pwItem)
{
    Caddr_t s = ur_shb_alloc(hSHB, (Size_t)wImage + HEAP_ROW_PREFIX);
    if (s == nullptr) {
        return nullptr;
    }
    kv_put_le16(s, wCount);
    memcpy(s + HEAP_ROW_PREFIX, sImage, wImage);
    *pwItem = (Size16_t)(wImage + HEAP_ROW_PREFIX);
    return s;
}

// A chain piece is the id of the next piece (8 bytes), the attribute count at offset 8, then the
// image. With wCount 0 neither count nor image is written, so sImage may be null, and the piece is
// recognised by its 8-byte length.
Caddr_t make_chain_item(URScanHandleP_t hSHB, Uint64_t lwNext, Count16_t wCount, const Caddr_t sImage,
                        Size16_t wImage, Size16_t *pwItem)
{
    // A piece without attributes is the 8-byte head.
    const Size16_t wSize = wCount == 0 ? 8 : (Size16_t)(wImage + HEAP_CHAIN_PREFIX);
    Caddr_t s = ur_shb_alloc(hSHB, wSize);
    if (s == nullptr) {
        return nullptr;
    }
    kv_put_le64(s, lwNext);
    if (wCount != 0) {
        kv_put_le16(s + 8, wCount);
        memcpy(s + HEAP_CHAIN_PREFIX, sImage, wImage);
    }
    *pwItem = wSize;
    return s;
}

} // namespace heapi

// Describes the out-of-line segment as a one-column segment derived from the table's own
// descriptor. Clearing bNeedTOAST and TOASTSID means the result names no further out-of-line
// segment; whatever is not overwritten here, such as the logging setting, carries over from the
// table.
SegInfo_t HeapOutOfLineLobDesc(const SegInfo_t *pTable)
{
    SegInfo_t t = *pTable;
    t.segId = pTable->TOASTSID;
    t.objId = 0;
    t.subsId = SEG_ID_NONE;
    t.wAttrNum = 1;
    t.byStoreType = 0;
    t.bNeedTOAST = FALSE;
    t.TOASTSID = SEG_ID_NONE;
    return t;
}

namespace heapi {

Lob_t bind_lob_text(HeapScanHandleP_t h, const Caddr_t sValue, Uint32_t L, SegInfo_t *pt, SegId_t *pSeg)
{
    // An out-of-line value has one fixed size: length word, descriptor image, marker byte. Another
    // length means the bytes behind the word are not a descriptor, so they are not loaded.
    if (L != HEAP_LOB_VALUE_SIZE) {
        acc_report_corrupt("out-of-line text value of the wrong size");
        return nullptr;
    }
    Lob_t l = (Lob_t)ur_shb_alloc(h->hSHB, sizeof(LobIn_t));
    if (l == nullptr) {
        return nullptr;
    }
    memset((void *)l, 0, sizeof(LobIn_t));
    if (!LOBLoadImage(l, (const Uint8_t *)sValue + 4, HEAP_LOB_DESC_SIZE)) {
        return nullptr;
    }
    *pt = HeapOutOfLineLobDesc(h->pSegInfo);
    *pSeg = h->pSegInfo->TOASTSID;
    AcXid_t x = h->aXid;
    // The object is bound to the scan's transaction and snapshot, unlike in heap_pack_text, which
    // writes a new object and passes no snapshot.
    LOBSetLocatorInfo(l, &x, &h->ssSnapshot, pSeg, pt, nullptr, nullptr);
    return l;
}

// Returns the text in its plain form, with a length word and no marker, in the scan's buffer. A
// failed bind, seek or allocation, an oversized object and a short read all end in the same error
// below.
Caddr_t heap_read_lob_text(HeapScanHandleP_t h, const Caddr_t sValue, Uint32_t L)
{
    SegInfo_t t;
    SegId_t seg;
    Lob_t l = bind_lob_text(h, sValue, L, &t, &seg);
    Caddr_t v = nullptr;
    if (l != nullptr && LOBSeek(l, 0, FALSE)) {
        const Size64_t n = LOBGetSize(l);
        Size_t got = 0;
        // The limit is tested on the 64-bit size, before it is narrowed for the allocation and the
        // read.
        v = n <= HEAP_TEXT_MAX ? ur_shb_alloc(h->hSHB, (Size_t)n + 4) : nullptr;
        if (v != nullptr && LOBRead(l, v + 4, (Size_t)n, &got) && got == n) {
            kv_put_le32(v, (Uint32_t)(got + 4));
            return v;
        }
    }
    ELOGSetLastError_(HEAP_ERR_TEXT_LOB, (Int_t)L);
    return nullptr;
}

// Empties the large object behind a stored value; the value in the row is not touched, so the
// caller must still replace or remove it.
Bool_t heap_empty_lob_text(HeapScanHandleP_t h, const Caddr_t sValue, Uint32_t L)
{
    SegInfo_t t;
    SegId_t seg;
    Lob_t l = bind_lob_text(h, sValue, L, &t, &seg);
    if (l == nullptr || !LOBEmpty(l)) {
        ELOGSetLastError_(HEAP_ERR_TEXT_LOB, (Int_t)L);
        return FALSE;
    }
    return TRUE;
}

} // namespace heapi

// Turns a plain text into its stored form, a new value in hSHB that ends in a marker byte: '0'
// when the bytes follow in the row, '1' when a large object descriptor does. The input is left
// alone. heap_unpack_text reverses this, so the two must agree on the marker and its place.
Caddr_t heap_pack_text(AcXid_t aXid, SegInfoP_t pSegInfo, Caddr_t sTextData, Handle_t hSHB)
{
    const Uint32_t L = text_len((const Uint8_t *)sTextData);
    // Without this test the unsigned subtraction below would wrap to a huge length.
    if (L < 4) {
        acc_report_corrupt("text value shorter than its length word");
        return nullptr;
    }
    const Uint32_t D = L - 4;
    if (D > HEAP_TEXT_MAX) {
        ELOGSetLastError_(HEAP_ERR_TEXT_TOO_LONG, (Int_t)D);
        return nullptr;
    }
    // The marker adds one to the length word. A text of 10 bytes comes in with L = 14 and is
    // stored with length 15, its marker at s[14]; an empty text is stored with length 5.
    if (D <= HEAP_TEXT_IN_ROW_MAX) {
        Caddr_t s = ur_shb_alloc((URScanHandleP_t)hSHB, L + 1);
        if (s == nullptr) {
            return nullptr;
        }
        kv_put_le32(s, L + 1);
        memcpy(s + 4, sTextData + 4, D);
        s[L] = '0';
        return s;
    }
    if (pSegInfo->TOASTSID == SEG_ID_NONE) {
        ELOGSetLastError_(HEAP_ERR_TEXT_NO_TOAST, (Int_t)D);
        return nullptr;
    }
    // Out of line: a large object in the table's out-of-line value segment;
    // the row keeps its descriptor image. The descriptor itself stays in the
    // thread's memory context.
    Lob_t l = LOBInit(FALSE);
    if (l == nullptr) {
        ELOGSetLastError_(HEAP_ERR_TEXT_LOB, (Int_t)D);
        return nullptr;
    }
    SegInfo_t t = HeapOutOfLineLobDesc(pSegInfo);
    AcXid_t x = aXid;
    SegId_t segToast = pSegInfo->TOASTSID;
    LOBSetLocatorInfo(l, &x, nullptr, &segToast, &t, nullptr, nullptr);
    // The data must be appended and synced before the descriptor is copied below, so that the row
    // keeps the descriptor as it stands after the write.
    if (!LOBAppend(l, sTextData + 4, D) || !LOBSync(l)) {
        ELOGSetLastError_(HEAP_ERR_TEXT_LOB, (Int_t)D);
        return nullptr;
    }
    Caddr_t s = ur_shb_alloc((URScanHandleP_t)hSHB, HEAP_LOB_VALUE_SIZE);
    if (s == nullptr) {
        return nullptr;
    }
    kv_put_le32(s, HEAP_LOB_VALUE_SIZE);
    memcpy(s + 4, (const void *)l, HEAP_LOB_DESC_SIZE);
    s[HEAP_LOB_VALUE_SIZE - 1] = '1';
    return s;
}

// Replaces attribute wAttrNo of hSubrow with its plain text and sets bTextChecked. An in-row value
// is shortened in place, from 15 to 14 for example, keeping the top two bits of its length word.
// It must run once per loaded value: a second pass would take a real text byte for the marker.
Caddr_t heap_unpack_text(HeapScanHandleP_t hScan, Caddr_t sValue, URSubrowScanDescP_t hSubrow,
                         Count16_t wAttrNo)
{
    (void)hScan;
    const Uint32_t L = text_len((const Uint8_t *)sValue);
    // The shortest stored value is an empty text: 4 bytes of length and the marker.
    if (L < 5) {
        acc_report_corrupt("packed text value without its marker");
        return nullptr;
    }
    if (sValue[L - 1] == '1') {
        Caddr_t v = heap_read_lob_text(hScan, sValue, L);
        if (v == nullptr) {
            return nullptr;
        }
        hSubrow->pAttrs[wAttrNo].bTextChecked = TRUE;
        hSubrow->pAttrs[wAttrNo].sAttrVal = v;
        return v;
    }
    // In the row: the marker drops out. The value is the scan's own copy.
    kv_put_le32(sValue, (kv_get_le32(sValue) & 0xC0000000u) | (L - 1));
    hSubrow->pAttrs[wAttrNo].bTextChecked = TRUE;
    hSubrow->pAttrs[wAttrNo].sAttrVal = sValue;
    return sValue;
}

// Packs each non-null text by replacing its pointer in asAttrAddr, so the caller must pass an
// array it may change. On failure the entries before the failing one are already replaced.
Bool_t heap_deal_texts_before_insert(AcXid_t aXid, SegInfoP_t pSegInfo, Count16_t wAttrNum,
                                     AttrDesc_t *aAttrDesc, Caddr_t *asAttrAddr, Handle_t hSHB)
{
    for (Count16_t i = 0; i < wAttrNum; i++) {
        if (aAttrDesc[i].dwAttrType != HEAP_TEXT_TYPE || asAttrAddr[i] == nullptr) {
            continue;
        }
        Caddr_t s = heap_pack_text(aXid, pSegInfo, asAttrAddr[i], hSHB);
        if (s == nullptr) {
            return FALSE;
        }
        asAttrAddr[i] = s;
    }
    return TRUE;
}

// Plans the pieces greedily, in attribute order: each attribute joins the current piece while the
// estimated image fits, otherwise it opens the next one. The result is only a list of start and
// count per piece; no image is formed here. The values should already be in stored form, since
// their present sizes are what is measured.
ChainSplitInfoP_t heap_split_long_record(Handle_t hSHB, Count16_t wAttrCount, AttrDesc_t *attDesc,
                                         Caddr_t *asAttr, Size16_t wFirstPieceMaxSize,
                                         Size16_t wPiecesMaxSize)
{
    ChainSplitInfoP_t p = (ChainSplitInfoP_t)ur_shb_alloc((URScanHandleP_t)hSHB, sizeof(ChainSplitInfo_t));
    if (p == nullptr) {
        return nullptr;
    }
    // A limit of 0 is never met, because an estimate is at least 5 bytes; it also avoids a wrapped
    // subtraction for sizes smaller than the prefix.
    const Size_t dwFirstLimit = wFirstPieceMaxSize < 11 ? 0 : wFirstPieceMaxSize - HEAP_CHAIN_PREFIX;
    const Size_t dwLimit = wPiecesMaxSize < 11 ? 0 : wPiecesMaxSize - HEAP_CHAIN_PREFIX;
    const bool bFirstSmaller = wFirstPieceMaxSize < wPiecesMaxSize;
    p->dwPieceCount = 1;
    p->awPieceStartAttrId[0] = 0;
    p->awPieceAttrCount[0] = 0;
    Size_t n = 0, F = 0, V = 0, D = 0;
    for (Count16_t a = 0; a < wAttrCount; a++) {
        bool bFixed = false;
        const Size_t dwSize = attr_estimate(ur_attr_kind(attDesc[a].dwAttrType), asAttr[a], &bFixed);
        const bool bNull = asAttr[a] == nullptr;
        n++;
        F += bFixed ? dwSize : 0;
        V += (!bFixed && !bNull) ? 2 : 0;
        D += bNull ? 0 : dwSize;
        // Nulls count in n but not in D. For a fixed attribute of 4 bytes, a variable value of
        // length 15 and a variable null: n = 3, F = 4, V = 2, D = 19, so B = 1, K = 1, S = 0 and
        // the estimate is 26.
        const Size_t B = (n + 7) / 8;
        const Size_t K = (B + F + 7) / 8;
        const Size_t S = 2 * (K / 4);
        const Size_t dwEstimate = 3 + B + K + S + V + D;
        const Count16_t c = (Count16_t)(p->dwPieceCount - 1);
        const Size_t dwCurLimit = c == 0 ? dwFirstLimit : dwLimit;
        // With equal limits an oversized first attribute stays in piece 0. When the first piece is
        // the smaller one, the attribute opens piece 1 instead and piece 0 keeps a count of 0,
        // which make_chain_item writes as the bare head.
        if (dwEstimate <= dwCurLimit || (p->awPieceAttrCount[c] == 0 && !bFirstSmaller && c == 0)) {
            p->awPieceAttrCount[c]++;
            continue;
        }
        if (p->awPieceAttrCount[c] == 0 && c > 0) {
            // A later piece never stays empty: it takes the attribute.
            p->awPieceAttrCount[c]++;
            continue;
        }
        if (p->dwPieceCount >= HEAP_SPLIT_MAX_PIECES) {
            ELOGSetLastError_(ACC_ERR_TOO_LONG, (Int_t)HEAP_MAX_IMAGE);
            return nullptr;
        }
        const Count16_t c2 = p->dwPieceCount++;
        p->awPieceStartAttrId[c2] = a;
        p->awPieceAttrCount[c2] = 1;
        // The totals restart with this attribute alone, as the new piece already holds it. It was
        // not tested against dwLimit, so an attribute too big for any piece still gets one, and
        // forming the image decides whether it can be stored.
        n = 1;
        F = bFixed ? dwSize : 0;
        D = bNull ? 0 : dwSize;
        V = (!bFixed && !bNull) ? 2 : 0;
    }
    return p;
}

// Tries the pages offered by the segment search until one takes the item. Each page is unlatched
// before the next is asked for, and the search is ended however the loop stops.
RowId_t heap_insert_tuple_direct(AcXid_t aXid, SegId_t heapId, SegInfoP_t pSegInfo, Caddr_t sItemAddr,
                                 Size16_t wItemSize, Mode8_t byInsertItemType)
{
    SegSearchHandleP_t hSearch = SEGBeginSearch(aXid, heapId, pSegInfo, wItemSize, PAGE_TYPE_PHBLOCK);
    if (hSearch == nullptr) {
        return no_row();
    }
    RowId_t r = no_row();
    for (;;) {
        PageP_t p = SEGSearchNext(hSearch);
        if (p == nullptr) {
            break;
        }
        // A free page that was never formatted is made a heap page first, so the insert below
        // finds a valid block.
        if (p->byPageType == PAGE_TYPE_UNFORMATTED && p->byPagePfs == PFS_FREE) {
            Scn_t s0;
            s0.QuadPart = 0;
            if (!PHBlockInit(aXid, p, pSegInfo->byNeedLogging, pSegInfo->byItsNum, s0)) {
                unlatch(p);
                break;
            }
        } else if (p->byPageType != PAGE_TYPE_PHBLOCK) {
            unlatch(p);
            continue;
        }
        r = PHBlockInsertItem(aXid, acc_snapshot_desc(aXid), p, wItemSize, sItemAddr, byInsertItemType,
                              pSegInfo->byNeedLogging, pSegInfo->byPctFree, pSegInfo->byPctUsed, FALSE);
        unlatch(p);
        if (!rid_none(r)) {
            break;
        }
        // These two errors concern this page only, so the search goes on; any other would end the
        // insert.
        const Uint32_t dwErr = ELOGGetLastError();
        if (dwErr != HEAP_ERR_NO_SPACE && dwErr != HEAP_ERR_SNAPSHOT_TOO_OLD) {
            break;
        }
    }
    SEGEndSearch(hSearch);
    return r;
}

// Stores a row as a chain and returns the id of its head, which is the row's id. Texts must be
// packed already. Pieces inserted before a failure are not taken back here.
RowId_t heap_insert_chain(AcXid_t aXid, SegId_t heapId, SegInfoP_t pSegInfo, URScanHandleP_t hSHB,
                          AttrDesc_t *attDesc, Count16_t wAttrCount, Caddr_t *asAttr, Handle_t hDPLoader)
{
    ChainSplitInfoP_t plan =
        heap_split_long_record(hSHB, wAttrCount, attDesc, asAttr, HEAP_MAX_IMAGE, HEAP_MAX_IMAGE);
    if (plan == nullptr) {
        return no_row();
    }
    Uint64_t lwNext = HEAP_ROWID_NONE;
    // Runs from the last piece to the first because each piece stores the id of its successor.
    // With three pieces, piece 2 goes in with no next id, piece 1 with the id of 2, and the head
    // last with the id of 1.
    for (Count16_t i = plan->dwPieceCount; i-- > 0;) {
        const Off16_t wStart = plan->awPieceStartAttrId[i];
        const Count16_t wCount = plan->awPieceAttrCount[i];
        Caddr_t sImage = nullptr;
        Size16_t wImage = 0;
        if (wCount > 0) {
            // The descriptor covers only this piece's slice of the columns, so attributes inside
            // its image are numbered from 0.
            URSubrowScanDescP_t d = ur_subrow_init(hSHB, attDesc + wStart, wCount, HEAP_MAX_IMAGE);
            if (d == nullptr) {
                return no_row();
            }
            sImage = ur_subrow_form(d, asAttr + wStart, &wImage);
            if (sImage == nullptr) {
                return no_row();
            }
        }
        Size16_t wItem = 0;
        Caddr_t sItem = make_chain_item(hSHB, lwNext, wCount, sImage, wImage, &wItem);
        if (sItem == nullptr) {
            return no_row();
        }
        const Mode8_t byType = i == 0 ? PHB_INS_CHAIN_HEAD : PHB_INS_CHAIN_PIECE;
        RowId_t r = hDPLoader != nullptr
                        ? heap_direct_path_load_next(hDPLoader, sItem, wItem, byType)
                        : heap_insert_tuple_direct(aXid, heapId, pSegInfo, sItem, wItem, byType);
        if (rid_none(r)) {
            return no_row();
        }
        lwNext = r.QuadPart;
    }
    return rid(lwNext);
}

// Forms the row as one image and falls back to a chain when that is too long. All working memory
// comes from one buffer, and the loop that runs once lets each failure break out to the single
// place that drops it.
RowId_t HeapInsertTuple(AcXid_t aXid, SegId_t heapId, Count16_t wAttrNum, AttrDesc_t *attDesc,
                        Caddr_t *asAttr, SegInfoP_t pSegInfo)
{
    URScanHandleP_t hSHB = ur_shb_create();
    if (hSHB == nullptr) {
        return no_row();
    }
    RowId_t r = no_row();
    do {
        URSubrowScanDescP_t d = ur_subrow_init(hSHB, attDesc, wAttrNum, HEAP_MAX_IMAGE);
        Caddr_t *asCopy = (Caddr_t *)ur_shb_alloc(hSHB, sizeof(Caddr_t) * (wAttrNum + 1));
        if (d == nullptr || asCopy == nullptr) {
            break;
        }
        // Packing replaces pointers, so it works on a copy and the caller's array stays as it was.
        std::copy(asAttr, asAttr + wAttrNum, asCopy);
        const bool bQU = pSegInfo->bQUTab != 0;
        if (!bQU && !heap_deal_texts_before_insert(aXid, pSegInfo, wAttrNum, attDesc, asCopy, hSHB)) {
            break;
        }
        Size16_t wImage = 0;
        Caddr_t sImage = bQU ? qu_ur_subrow_form(d, asCopy, &wImage) : ur_subrow_form(d, asCopy, &wImage);
        if (sImage != nullptr) {
            Size16_t wItem = 0;
            Caddr_t sItem = make_row_item(hSHB, wAttrNum, sImage, wImage, &wItem);
            if (sItem != nullptr) {
                r = heap_insert_tuple_direct(aXid, heapId, pSegInfo, sItem, wItem, PHB_INS_ROW);
            }
            break;
        }
        // Only a too-long image leads to a chain, and not in a quick-update table, where the
        // insert then fails with that error. asCopy already holds packed texts, so they are not
        // packed, or written out of line, a second time.
        if (ELOGGetLastError() == ACC_ERR_TOO_LONG && !bQU) {
            r = heap_insert_chain(aXid, heapId, pSegInfo, hSHB, attDesc, wAttrNum, asCopy, nullptr);
        }
    } while (false);
    ur_shb_drop(hSHB);
    return r;
}
