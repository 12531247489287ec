// Direct-path page allocation: a load takes wholly unused extents from the
// segment's shared direct-path search, hands their pages out one by one
// formatted as fresh data pages, remembers each extent in a bitmap over the
// PFS pages that list them, and settles their levels when it ends.
#include <algorithm>
#include <new>
#include <vector>

#include "src/storage/segment/seg_dp_search.h"

namespace {

constexpr Uint64_t SEG_DP_LEVEL_SHIFT = 48;
constexpr Count_t SEG_DP_BM_WORDS = 16; // bitmap words a load starts with

// Extents a load filled: bit (index of the PFS page in ppipPFSPage) x 200 +
// item. The page array grows with the bitmap to its bits / 200 + 1 entries.
typedef struct tagSEGBMExtent {
    std::vector<Uint32_t> pdwBMExtent;
    std::vector<PageId_t> ppipPFSPage;
    Count_t dwPfsCurPages = 0;
} SEGBMExtent_t, *SEGBMExtentP_t;

void seg_bm_grow(SEGBMExtentP_t bm, Count_t dwWords)
{
    bm->pdwBMExtent.resize(dwWords, 0);
    bm->ppipPFSPage.resize(dwWords * 32 / SEG_PFS_ITEMS + 1, SEG_PIP_NONE);
}

void seg_bm_set(SEGBMExtentP_t bm, Uint64_t ripExtent)
{
    const PageId_t pipPfs = ripExtent & SEG_ID_MASK48;
    Count_t idx = 0;
    while (idx < bm->dwPfsCurPages && !seg_same_page(bm->ppipPFSPage[idx], pipPfs)) {
        idx++;
    }
    const Count_t dwBit = idx * SEG_PFS_ITEMS + seg_rip_item(ripExtent);
    // Doubled until the bit and the PFS page's slot both fit the sizes
    // seg_bm_grow gives (the slots follow the words).
    Count_t dwWords = bm->pdwBMExtent.size();
    while (dwBit >= dwWords * 32 || idx >= dwWords * 32 / SEG_PFS_ITEMS + 1) {
        dwWords *= 2;
    }
    if (dwWords != bm->pdwBMExtent.size()) {
        seg_bm_grow(bm, dwWords);
    }
    if (idx == bm->dwPfsCurPages) {
        bm->ppipPFSPage[idx] = pipPfs;
        bm->dwPfsCurPages++;
    }
    bm->pdwBMExtent[dwBit / 32] |= 1u << (dwBit % 32);
}

} // namespace

typedef struct tagSEGDPHandle {
    AcXid_t aXid;
    SegId_t sipSegId;
    Lsn_t lsnCreateLsn;
    Uint64_t ripCurExtent;    // PFS page and item of the extent being filled
    Uint32_t dwCurPageCursor; // pages of it handed out, 0-8
    Uint64_t pipCurPageId;    // the page handed out last, its level in bits 48-55
    Handle_t hBUFDPHandle;
    SEGBMExtent_t bmExtent;
    PfsTreeDPSearchHandleP_t hPfsTreeHandle;
} SEGDPHandle_t;

SEGDPHandleP_t SEGDPBegin(AcXid_t aXid, SegInfoP_t pSegInfo)
{
    // A load does not use the search cache, and its pages must not be
    // handed out by it from what it read before.
    (void)SEGDropCacheNode(pSegInfo->segId);
    SEGDPHandleP_t h = new (std::nothrow) SEGDPHandle_t();
    if (h == nullptr) {
        return nullptr;
    }
    h->aXid = aXid;
    h->sipSegId = pSegInfo->segId;
    h->lsnCreateLsn = 0;
    h->ripCurExtent = SEG_PIP_NONE;
    h->dwCurPageCursor = 0;
    h->pipCurPageId = SEG_PIP_NONE;
    seg_bm_grow(&h->bmExtent, SEG_DP_BM_WORDS);
    h->hPfsTreeHandle = pfs_tree_dp_attach(pSegInfo);
    if (h->hPfsTreeHandle == nullptr) {
        delete h;
        return nullptr;
    }
    h->hBUFDPHandle = BUFDPWriteBegin(aXid);
    if (h->hBUFDPHandle == nullptr) {
        pfs_tree_dp_deattach(h->hPfsTreeHandle);
        delete h;
        return nullptr;
    }
    return h;
}

PageP_t SEGDPGetPage(SEGDPHandleP_t h, Bool_t bDPBuffer)
{
    if (seg_pip_none(h->ripCurExtent) || h->dwCurPageCursor >= SEG_EXTENT_PAGES) {
        const Uint64_t rip = pfs_tree_dp_search_uinit_extent(h->hPfsTreeHandle, h->aXid);
        if (seg_pip_none(rip)) {
            return nullptr;
        }
        h->ripCurExtent = rip;
        h->dwCurPageCursor = 0;
        seg_bm_set(&h->bmExtent, rip);
    }
    PageId_t pipFirst;
    {
        SegLatch lPfs(seg_latch(h->ripCurExtent & SEG_ID_MASK48, SEG_LATCH_X));
        if (!lPfs) {
            return nullptr;
        }
        pipFirst = pfs_item_first(lPfs.get(), seg_rip_item(h->ripCurExtent));
    }
    const Id16_t wFileId = seg_pip_file(pipFirst);
    const Id32_t dwPageId = seg_pip_page(pipFirst) + h->dwCurPageCursor;
    h->pipCurPageId = seg_pip(wFileId, dwPageId);
    h->dwCurPageCursor++;
    PageP_t pp =
        bDPBuffer ? BUFDPWriteAlloc(h->hBUFDPHandle, wFileId, dwPageId) : BUFAlloc(wFileId, dwPageId);
    if (pp == nullptr) {
        return nullptr;
    }
    if (!seg_page_init(h->aXid, pp, h->sipSegId, h->ripCurExtent, TRUE)) {
        if (bDPBuffer) {
            BUFDPWriteUnlatch(pp);
        } else {
            BUFUnlatch(pp);
        }
        return nullptr;
    }
    return pp;
}

void SEGDPRecordLastPfs(SEGDPHandleP_t h, Uint8_t byPfs)
{
    h->pipCurPageId =
        (h->pipCurPageId & ~(0xFFull << SEG_DP_LEVEL_SHIFT)) | ((Uint64_t)byPfs << SEG_DP_LEVEL_SHIFT);
}

Bool_t SEGDPUpdatePfs(AcXid_t aXid, PageP_t ppPage, Uint32_t dwItem, Uint64_t pipLastPos)
{
    if (dwItem >= SEG_PFS_ITEMS || !pfs_item_used(ppPage, dwItem)) {
        ELOGSetLastError_(SEGERR_TREE_BROKEN, (Uint32_t)BUFGetFileId(ppPage), BUFGetPageId(ppPage));
        return FALSE;
    }
    const PageId_t pipFirst = pfs_item_first(ppPage, dwItem);
    const PageId_t pipLast = pipLastPos & SEG_ID_MASK48;
    const bool bHoldsLast = !seg_pip_none(pipLastPos) && seg_pip_file(pipLast) == seg_pip_file(pipFirst) &&
                            (seg_pip_page(pipLast) & ~(Id32_t)7) == seg_pip_page(pipFirst);
    const Count_t dwLastPos = bHoldsLast ? (seg_pip_page(pipLast) & 7) : SEG_EXTENT_PAGES - 1;
    const Uint8_t byRecorded = (Uint8_t)(pipLastPos >> SEG_DP_LEVEL_SHIFT);
    for (Count_t pos = 0; pos <= dwLastPos; pos++) {
        Uint8_t byNew = PFS_OVFL;
        if (bHoldsLast && pos == dwLastPos) {
            // The recorded level; below 2 the page keeps its level, but a
            // loaded page never stays at 0, where a search would format it
            // over.
            byNew = byRecorded;
            if (byRecorded < 2 || byRecorded >= PFS_SPECIAL) {
                const Uint8_t byOld = pfs_item_level(ppPage, dwItem, pos);
                byNew = byOld == PFS_UNINIT ? PFS_FREE : byOld;
            }
        }
        if (!seg_set_page_level(aXid, ppPage, (Uint16_t)dwItem, (Uint8_t)pos, byNew)) {
            return FALSE;
        }
    }
    return TRUE;
}

Bool_t SEGDPEnd(SEGDPHandleP_t h)
{
    Bool_t bOk = BUFDPWriteEnd(h->hBUFDPHandle);
    pfs_tree_dp_deattach(h->hPfsTreeHandle);
    if (bOk) {
        const SEGBMExtent_t &bm = h->bmExtent;
        const Count_t dwBits =
            std::min<Count_t>(bm.ppipPFSPage.size() * SEG_PFS_ITEMS, bm.pdwBMExtent.size() * 32);
        for (Count_t bit = 0; bit < dwBits && bOk; bit++) {
            if ((bm.pdwBMExtent[bit / 32] & (1u << (bit % 32))) == 0) {
                continue;
            }
            SegLatch lPfs(seg_latch(bm.ppipPFSPage[bit / SEG_PFS_ITEMS], SEG_LATCH_X));
            bOk = lPfs && SEGDPUpdatePfs(h->aXid, lPfs.get(), bit % SEG_PFS_ITEMS, h->pipCurPageId) ? TRUE
                                                                                                    : FALSE;
        }
    }
    delete h;
    return bOk;
}
