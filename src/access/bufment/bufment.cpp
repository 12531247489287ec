// Paged byte streams: the handle, extents in doubling batches, pages, and
// the uncompressed write, read, seek and positioning (see bufment.h).
#include <cstring>

#include "os/bytes.h"
#include "os/kv_assert.h"
#include "os/threadvar.h"
#include "src/access/bufment/bufment_internal.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/sm_threadvar.h"
#include "src/storage/tablespace/ts.h"

// Keeps a byte stream on extents of tablespace pages; the handle holds the extent list, the one
// latched page and the position. Writes fill the current page and cross to the next existing page,
// or to a new one at the end, with extents drawn from batches. Reads walk the same pages, bounded
// by the total size. The position is held three ways, as dwCurTotaloff, dwCurExtent and wCurOff on
// the latched page, and these must agree. Once the page has been let go, a reset, set or
// reactivation must latch one again before uncompressed reads or writes work.
Int_t CFG_DB_BUFMENT_PREFETCH_EXTENTS = 4;
Bool_t CFG_DB_DROP_BUFMENT_SEGMENT = 0;

namespace {

// Batches stop doubling at this many units of 8 extents.
constexpr Count_t BUFMENT_MAX_BATCH_UNITS = 1024;
// Added to the sequence recorded for an extent, both when one of its pages is formatted and when
// the extent is freed, so the two places use the same value.
constexpr Uint64_t BUFMENT_SEQ_STEP = 4096;

BufmentHandleP_t handle_of(Handle_t h)
{
    return static_cast<BufmentHandleP_t>(h);
}

Uint16_t size_used(PageP_t pp)
{
    return kv_get_le16((const Uint8_t *)pp + BUFMENT_OFF_SIZE_USED);
}

void set_size_used(PageP_t pp, Uint16_t w)
{
    kv_put_le16((Uint8_t *)pp + BUFMENT_OFF_SIZE_USED, w);
}

Uint8_t *data_of(PageP_t pp)
{
    return (Uint8_t *)pp + BUFMENT_OFF_DATA;
}

PageIdPart_t pid(Id16_t wFileId, Id32_t dwPageId)
{
    PageIdPart_t p;
    // Clears any bits the two parts don't cover, because an id is also tested as a whole through
    // QuadPart, where all ones means no page.
    p.QuadPart = 0;
    p.dwPageId = dwPageId;
    p.wFileId = wFileId;
    return p;
}

bool same_page(PageIdPart_t a, PageIdPart_t b)
{
    return a.dwPageId == b.dwPageId && a.wFileId == b.wFileId;
}

PageIdPart_t cur_page_id(BufmentHandleP_t h)
{
    return pid(BUFGetFileId(h->pbpBufPage), BUFGetPageId(h->pbpBufPage));
}

// Page p (0 to 7) of the stream's extent e.
PageIdPart_t page_of(BufmentHandleP_t h, Count_t e, Count_t p)
{
    return pid(h->pArrExtent[e].wFileId, h->pArrExtent[e].dwPageId + (Id32_t)p);
}

// Formats a page got without reading: type 14, the stream's first page as
// its segment, no data; marked dirty without redo.
Bool_t format_page(BufmentHandleP_t h, PageP_t pp, Uint64_t lwSeq)
{
    pp->lwPageSequence = lwSeq;
    pp->sipSeg = h->sipSeg;
    pp->ripPfsIndex.QuadPart = ~0ull;
    pp->byPageType = PAGE_TYPE_BUFMENT;
    pp->byPagePfs = 0;
    pp->byLogicCorrupt = 0;
    // Clears the used size, the reserved bytes and the data in one go (bytes 48 to 8191), so the
    // page starts with no stream bytes and nothing stale from the buffer stays on it.
    memset((Uint8_t *)pp + BUFMENT_OFF_SIZE_USED, 0, PAGE_SIZE_DATA - BUFMENT_OFF_SIZE_USED);
    return BUFMarkDirtyNoLog(pp);
}

// A list grown to n bytes in the handle's heap (the old one freed).
void *grow(BufmentHandleP_t h, void *p, Size_t n)
{
    return p == nullptr ? OSAllocHeap(h->hHeap, n) : OSReallocHeap(p, n);
}

// The next unused extent's first page, taking a batch when every extent
// taken is in use; its index is dwUsedExtentCnt - 1 afterwards. All ones
// when none can be had.
PageIdPart_t bufment_new_extent(BufmentHandleP_t h, AcXid_t xid)
{
    PageIdPart_t none;
    none.QuadPart = ~0ull;
    // Extents below dwUsedExtentCnt carry stream pages and those from there to dwTotalExtentCnt
    // are in reserve, so the tablespace is asked only when the reserve is empty. With
    // dwNewExtentCnt starting at 1, successive batches ask for 8, 16, 32 extents and so on, up to
    // 1024 * 8 = 8192.
    if (h->dwUsedExtentCnt == h->dwTotalExtentCnt) {
        const Count_t dwWant = h->dwNewExtentCnt * BUFMENT_EXTENT_PAGES;
        // Both lists get room for the whole batch before any extent is taken, so the loop below
        // can't run past them and no extent is taken that couldn't be recorded.
        const Count_t dwCap = h->dwTotalExtentCnt + dwWant;
        void *pArr = grow(h, h->pArrExtent, dwCap * sizeof(PageIdPart_t));
        // The new pointer is stored at once, since growing may have freed the old list. If the
        // second list then fails to grow, both still cover dwTotalExtentCnt entries and the handle
        // stays usable.
        if (pArr != nullptr)
            h->pArrExtent = static_cast<PageIdPartP_t>(pArr);
        void *pSeq = pArr != nullptr ? grow(h, h->plwExtentSeq, dwCap * sizeof(Uint64_t)) : nullptr;
        if (pSeq != nullptr)
            h->plwExtentSeq = static_cast<Uint64_t *>(pSeq);
        if (pArr == nullptr || pSeq == nullptr) {
            ELOGSetLastError_(BMERR_NO_MEMORY);
            return none;
        }
        Handle_t hUpd = TSBeginUpdate(xid, h->wTableSpaceId, TRUE, 1);
        if (hUpd == nullptr)
            return none;
        for (Count_t i = 0; i < dwWant; i++) {
            Uint64_t lwSeq = 0;
            const PageId_t pi = TSAllocExtent(hUpd, &lwSeq, TRUE, FALSE);
            // A batch cut short is kept: the extents obtained so far are already counted, and the
            // call fails only if there was not even one.
            if (pi == TS_INVALID_PAGE_ID)
                break;
            h->pArrExtent[h->dwTotalExtentCnt] = pid((Id16_t)(pi >> 32), (Id32_t)pi);
            h->plwExtentSeq[h->dwTotalExtentCnt] = lwSeq;
            h->dwTotalExtentCnt++;
        }
        TSEndUpdate(hUpd);
        if (h->dwNewExtentCnt < BUFMENT_MAX_BATCH_UNITS)
            h->dwNewExtentCnt *= 2;
        if (h->dwUsedExtentCnt == h->dwTotalExtentCnt)
            return none;
    }
    return h->pArrExtent[h->dwUsedExtentCnt++];
}

// Latches a page of the stream as the current one.
Bool_t take_page(BufmentHandleP_t h, PageIdPart_t p)
{
    // Overwrites pbpBufPage without releasing what was there, so callers let go of the old page
    // first. The offsets and dwCurExtent are left alone: moving callers set them afterwards, and
    // BMReactiveBufment relies on them being unchanged.
    PageP_t pp = BUFLatch(p.wFileId, p.dwPageId, (Mode_t)-1, nullptr);
    if (pp == nullptr)
        return FALSE;
    h->pbpBufPage = pp;
    h->bIsDirty = FALSE;
    h->bIsEndPage = same_page(p, h->pipEndPage) ? TRUE : FALSE;
    return TRUE;
}

// The page after the current one inside its extent; FALSE after the
// extent's last page (page number & 7 is 7).
bool next_in_extent(BufmentHandleP_t h, PageIdPart_t *pNext)
{
    const PageIdPart_t cur = cur_page_id(h);
    // Works because an extent starts at a page number divisible by 8: from page 22 the next is 23,
    // but 23 & 7 is 7, so the caller has to go to the extent list for the page after it.
    if ((cur.dwPageId & (BUFMENT_EXTENT_PAGES - 1)) == BUFMENT_EXTENT_PAGES - 1)
        return false;
    *pNext = pid(cur.wFileId, cur.dwPageId + 1);
    return true;
}

// Moves to the page after the end page, a new one, for writing.
Bool_t bufment_new_page(BufmentHandleP_t h, AcXid_t xid)
{
    PageIdPart_t next;
    Count_t dwExtent = h->dwCurExtent;
    if (!next_in_extent(h, &next)) {
        next = bufment_new_extent(h, xid);
        if (next.QuadPart == ~0ull)
            return FALSE;
        // Read after bufment_new_extent, which has just raised the count; the new extent is the
        // last one in use.
        dwExtent = h->dwUsedExtentCnt - 1;
    }
    if (h->wCurOff != BUFMENT_PAGE_DATA)
        h->dwCurTotaloff += BUFMENT_PAGE_DATA - h->wCurOff;
    // The old page is marked dirty and unlatched before the new one is requested. The end page and
    // current extent change only once the new page is formatted, so a failure leaves the recorded
    // end of the stream as it was, with no page latched.
    bm_let_go(h);
    PageP_t pp = BUFAlloc(next.wFileId, next.dwPageId);
    if (pp == nullptr) {
        ELOGSetLastError_(BMERR_NO_PAGE);
        return FALSE;
    }
    if (!format_page(h, pp, h->plwExtentSeq[dwExtent] + BUFMENT_SEQ_STEP)) {
        BUFUnlatch(pp);
        return FALSE;
    }
    h->dwCurExtent = dwExtent;
    h->pipEndPage = next;
    h->pbpBufPage = pp;
    h->bIsDirty = FALSE;
    h->bIsEndPage = TRUE;
    h->wCurOff = 0;
    return TRUE;
}

// Reads extents [from, to) of the stream ahead, 8 pages each; in the end
// page's extent only up to the end page, as the pages after it were never
// written.
void read_ahead(BufmentHandleP_t h, Count_t from, Count_t to)
{
    if (to > h->dwUsedExtentCnt)
        to = h->dwUsedExtentCnt;
    for (Count_t e = from; e < to; e++) {
        const PageIdPart_t first = page_of(h, e, 0);
        Count32_t n = BUFMENT_EXTENT_PAGES;
        // Only the last extent in use can be partly written. If the end page is the third page of
        // it, n becomes 3.
        if (e + 1 == h->dwUsedExtentCnt && h->pipEndPage.wFileId == first.wFileId &&
            h->pipEndPage.dwPageId >= first.dwPageId && h->pipEndPage.dwPageId < first.dwPageId + n)
            n = h->pipEndPage.dwPageId - first.dwPageId + 1;
        (void)BUFPrefetchRange(first.wFileId, first.dwPageId, n);
    }
}

Count_t read_ahead_extents(void)
{
    return CFG_DB_BUFMENT_PREFETCH_EXTENTS > 0 ? (Count_t)CFG_DB_BUFMENT_PREFETCH_EXTENTS : 0;
}

// Moves to the following page for reading; FALSE on the end page.
Bool_t bufment_next_page(BufmentHandleP_t h)
{
    if (h->bIsEndPage)
        return FALSE;
    PageIdPart_t next;
    Count_t dwExtent = h->dwCurExtent;
    if (!next_in_extent(h, &next)) {
        // The extents held in reserve contain no stream data, so the walk is bounded by the used
        // count and not by the total.
        if (dwExtent + 1 >= h->dwUsedExtentCnt)
            return FALSE;
        next = page_of(h, ++dwExtent, 0);
        // Every N extents the N after the next N are read ahead.
        const Count_t n = read_ahead_extents();
        // With N = 4 a reset to the head has read extents 0 to 7; entering 4 then reads 8 to 11
        // and entering 8 reads 12 to 15, so a scan from the head stays ahead without asking for an
        // extent twice.
        if (n != 0 && dwExtent % n == 0)
            read_ahead(h, dwExtent + n, dwExtent + 2 * n);
    }
    h->dwCurTotaloff += BUFMENT_PAGE_DATA - h->wCurOff;
    bm_let_go(h);
    if (!take_page(h, next))
        return FALSE;
    h->dwCurExtent = dwExtent;
    h->wCurOff = 0;
    return TRUE;
}

// Places dwSize bytes (sBuffer NULL: zeros) at the position, moving on as
// pages fill.
Bool_t place_bytes(BufmentHandleP_t h, const Uint8_t *s, Size_t dwSize, AcXid_t xid)
{
    for (Size_t done = 0; done < dwSize;) {
        // A full page is left only when there are more bytes to place, so a new end page is not
        // added until it will receive data. Writing 10000 bytes to an empty stream puts 8140 on
        // the first page and 1860 on the second. Off the end page the next page already exists and
        // is overwritten in place.
        if (h->wCurOff == BUFMENT_PAGE_DATA &&
            !(h->bIsEndPage ? bufment_new_page(h, xid) : bufment_next_page(h)))
            return FALSE;
        const Size_t n = dwSize - done < (Size_t)(BUFMENT_PAGE_DATA - h->wCurOff)
                             ? dwSize - done
                             : BUFMENT_PAGE_DATA - h->wCurOff;
        if (s != nullptr)
            memcpy(data_of(h->pbpBufPage) + h->wCurOff, s + done, n);
        else
            memset(data_of(h->pbpBufPage) + h->wCurOff, 0, n);
        h->wCurOff = (Off16_t)(h->wCurOff + n);
        h->dwCurTotaloff += n;
        // Only the flag is set here; bm_let_go marks the page dirty once when it is released,
        // however many writes it took.
        h->bIsDirty = TRUE;
        // The used size only grows: overwriting bytes in the middle must not cut off the data
        // behind them.
        if (size_used(h->pbpBufPage) < h->wCurOff)
            set_size_used(h->pbpBufPage, h->wCurOff);
        done += n;
    }
    // An overwrite that stays inside the stream leaves the total as it is; only passing the old
    // end raises it.
    if (h->dwTotalSize < h->dwCurTotaloff)
        h->dwTotalSize = h->dwCurTotaloff;
    return TRUE;
}

// The page holding the byte before position off (> 0): the stream page
// index, so that an exact page end is that page at offset 8140.
Count_t page_index_before(Size64_t off)
{
    // Offsets 1 and 8140 both give page 0, and 8141 gives page 1. This matters at the end of a
    // stream whose last page is full, where no following page exists. Offset 0 would wrap around,
    // so it must be handled before calling.
    return (Count_t)((off + BUFMENT_PAGE_DATA - 1) / BUFMENT_PAGE_DATA) - 1;
}

} // namespace

// Ends the visit to the current page. The dirty mark has to come before the unlatch, while the
// page is still held. Without a current page it does nothing, so it can be called repeatedly; the
// position fields are kept.
void bm_let_go(BufmentHandleP_t h)
{
    if (h->pbpBufPage == nullptr)
        return;
    if (h->bIsDirty)
        (void)BUFMarkDirtyNoLog(h->pbpBufPage);
    BUFUnlatch(h->pbpBufPage);
    h->pbpBufPage = nullptr;
    h->bIsDirty = FALSE;
}

Handle_t BMCreateBufment(Id16_t wTableSpaceId, AcXid_t xid)
{
    Handle_t hHeap = gt_Vars != nullptr ? gt_Vars->hPrivateHeap : nullptr;
    BufmentHandleP_t h = static_cast<BufmentHandleP_t>(OSAllocHeap(hHeap, sizeof(BufmentHandle_t)));
    if (h == nullptr) {
        ELOGSetLastError_(BMERR_NO_MEMORY);
        return nullptr;
    }
    memset(h, 0, sizeof *h);
    h->hHeap = hHeap;
    h->wTableSpaceId = wTableSpaceId;
    h->dwNewExtentCnt = 1;
    h->bIsEndPage = TRUE;
    // All ones says that no page is remembered for BMReactiveBufment.
    h->pipCurPage.QuadPart = ~0ull;
    SMThreadVarP_t pVars = SMVars();
    // The compression and I/O settings are copied once, so later changes to the thread's settings
    // don't alter a stream already created. Without thread variables they stay zero from the
    // memset.
    if (pVars != nullptr) {
        h->bUseLZCompress = pVars->bCfgDbBufmentUseSize;
        h->bLZOPCompress = pVars->bCfgDbBufmentLzopCompress;
        h->bAsyncWrite = pVars->bCfgDbBufmentAsyncWrite;
        h->bAsyncRead = pVars->bCfgDbBufmentAsycnRead;
        h->dwCompLevel = pVars->CfgDbBufmentCompLevel;
    }
    const PageIdPart_t first = bufment_new_extent(h, xid);
    PageP_t pp = nullptr;
    if (first.QuadPart != ~0ull) {
        h->sipSeg = first;
        h->pipEndPage = first;
        pp = BUFAlloc(first.wFileId, first.dwPageId);
        if (pp == nullptr)
            ELOGSetLastError_(BMERR_NO_PAGE);
    }
    if (pp != nullptr && !format_page(h, pp, h->plwExtentSeq[0] + BUFMENT_SEQ_STEP)) {
        BUFUnlatch(pp);
        // Cleared because the page is already unlatched, which sends the code into the failure
        // path. The handle doesn't hold the page yet, so dropping it can't unlatch the page again.
        pp = nullptr;
    }
    if (pp == nullptr) {
        // The error code is saved around the drop, whose own calls could replace the reason for
        // the failure.
        const Uint32_t dwCode = ELOGGetLastError();
        BMDropBufment(h, xid);
        ELOGSetLastErrorNoMsg(dwCode);
        return nullptr;
    }
    h->pbpBufPage = pp;
    return h;
}

// Also used by BMCreateBufment on a half-built handle, so each part is released only as far as it
// exists. The latch and the compression state go first, while the handle and its extents are still
// there.
void BMDropBufment(Handle_t hHandle, AcXid_t xid)
{
    BufmentHandleP_t h = handle_of(hHandle);
    if (h == nullptr)
        return;
    bm_let_go(h);
    bm_comp_free(h);
    if (h->dwTotalExtentCnt != 0) {
        Handle_t hUpd = TSBeginUpdate(xid, h->wTableSpaceId, FALSE, 0);
        // Runs over all extents taken, not just those in use, because the reserve of the last
        // batch must be given back too.
        for (Count_t i = 0; hUpd != nullptr && i < h->dwTotalExtentCnt; i++) {
            // Puts the id back into the form TSAllocExtent returned, file above bit 32 and page
            // below: file 3, page 16 becomes 0x300000010.
            const PageId_t pi = (PageId_t)h->pArrExtent[i].wFileId << 32 | h->pArrExtent[i].dwPageId;
            (void)TSFreeExtent(hUpd, pi, h->plwExtentSeq[i] + BUFMENT_SEQ_STEP);
        }
        if (hUpd != nullptr)
            TSEndUpdate(hUpd);
        if (CFG_DB_DROP_BUFMENT_SEGMENT)
            (void)BUFDropSegment(h->sipSeg);
    }
    OSFreeHeap(h->pArrExtent);
    OSFreeHeap(h->plwExtentSeq);
    OSFreeHeap(h);
}

Bool_t bm_write_bufment(BufmentHandleP_t h, const void *sBuffer, Size_t dwSize, AcXid_t xid)
{
    if (dwSize == 0)
        return TRUE;
    if (h->pbpBufPage == nullptr)
        return FALSE;
    if (sBuffer != nullptr) {
        // Counts write calls, so overwriting existing bytes counts as an item as well. Lengthening
        // with a null buffer doesn't.
        h->dwItemCount++;
        if (h->dwMaxItemSize < dwSize)
            h->dwMaxItemSize = dwSize;
        return place_bytes(h, static_cast<const Uint8_t *>(sBuffer), dwSize, xid);
    }
    // Lengthened at the end by dwSize bytes (zeros), then back where it was.
    const PageIdPart_t back = cur_page_id(h);
    // Saved before the reset to the end, which replaces all of the position fields.
    const Off16_t wOff = h->wCurOff;
    const Size64_t lwPos = h->dwCurTotaloff;
    const Count_t dwExtent = h->dwCurExtent;
    if (!bm_reset_bufment(h, FALSE) || !place_bytes(h, nullptr, dwSize, xid))
        return FALSE;
    bm_let_go(h);
    // Latching again also recomputes bIsEndPage: the page returned to may have been the end page
    // before and no longer be it after the lengthening.
    if (!take_page(h, back))
        return FALSE;
    h->wCurOff = wOff;
    h->dwCurTotaloff = lwPos;
    h->dwCurExtent = dwExtent;
    return TRUE;
}

Bool_t bm_read_bufment(BufmentHandleP_t h, void *sBuffer, Size_t dwSize)
{
    if (h->pbpBufPage == nullptr || h->dwTotalSize <= h->dwCurTotaloff)
        return FALSE;
    // The request is cut to what is left: with 100 bytes remaining, a read of 300 copies 100 and
    // succeeds, and the next one fails.
    const Size64_t lwLeft = h->dwTotalSize - h->dwCurTotaloff;
    const Size_t n = dwSize < lwLeft ? dwSize : (Size_t)lwLeft;
    Uint8_t *d = static_cast<Uint8_t *>(sBuffer);
    for (Size_t done = 0; done < n;) {
        if (h->wCurOff >= size_used(h->pbpBufPage) && !bufment_next_page(h))
            return FALSE;
        const Size_t k = n - done < (Size_t)(size_used(h->pbpBufPage) - h->wCurOff)
                             ? n - done
                             : (Size_t)(size_used(h->pbpBufPage) - h->wCurOff);
        // With a null buffer the bytes are passed over and the position still advances.
        if (d != nullptr)
            memcpy(d + done, data_of(h->pbpBufPage) + h->wCurOff, k);
        h->wCurOff = (Off16_t)(h->wCurOff + k);
        h->dwCurTotaloff += k;
        done += k;
    }
    return TRUE;
}

Bool_t bm_bufment_set(BufmentHandleP_t h, Size64_t off)
{
    // The page test matters: after the page has been let go the offsets can already match, for
    // example both 0, and the page still has to be latched.
    if (off == h->dwCurTotaloff && h->pbpBufPage != nullptr)
        return TRUE;
    if (off > h->dwTotalSize)
        return FALSE;
    if (off == 0)
        return bm_reset_bufment(h, TRUE);
    // For offset 70000, p is 8, so e is 1 and the target is the first page of that extent; wCurOff
    // becomes 70000 - 65120 = 4880.
    const Count_t p = page_index_before(off);
    const Count_t e = p / BUFMENT_EXTENT_PAGES;
    if (e >= h->dwUsedExtentCnt)
        return FALSE;
    const PageIdPart_t target = page_of(h, e, p % BUFMENT_EXTENT_PAGES);
    // If the target is already latched it is kept, which avoids releasing and latching the same
    // page again.
    if (h->pbpBufPage == nullptr || !same_page(target, cur_page_id(h))) {
        bm_let_go(h);
        if (!take_page(h, target))
            return FALSE;
    }
    h->wCurOff = (Off16_t)(off - (Size64_t)p * BUFMENT_PAGE_DATA);
    h->dwCurTotaloff = off;
    h->dwCurExtent = e;
    return TRUE;
}

Bool_t bm_bufment_seek(BufmentHandleP_t h, Size64_t d, Bool_t bForward)
{
    if (d == 0)
        return TRUE;
    if (h->pbpBufPage == nullptr)
        return FALSE;
    if (bForward) {
        const Size64_t lwLeft = h->dwTotalSize - h->dwCurTotaloff;
        if (lwLeft == 0)
            return FALSE;
        // Clamping before the addition stops the seek at the end and keeps a huge distance from
        // overflowing the offset.
        if (d > lwLeft)
            d = lwLeft;
        // Within the current page only the offsets move.
        if (d <= (Size64_t)(size_used(h->pbpBufPage) - h->wCurOff)) {
            h->wCurOff = (Off16_t)(h->wCurOff + d);
            h->dwCurTotaloff += d;
            return TRUE;
        }
        // From position 8000 in a longer stream, 100 bytes forward stays on the page, which has
        // 140 left. 200 bytes forward goes through here to 8200, offset 60 of the second page.
        return bm_bufment_set(h, h->dwCurTotaloff + d);
    }
    if (h->dwCurTotaloff == 0)
        return FALSE;
    if (d > h->dwCurTotaloff)
        d = h->dwCurTotaloff;
    // Going back from 8200 by 60 stops at offset 0 of the second page, while setting position 8140
    // directly gives offset 8140 of the first. Both stand for the same byte, since reads and
    // writes move on from a full page. Reaching position 0 is left to bm_bufment_set, which resets
    // to the head.
    if (d <= h->wCurOff && h->dwCurTotaloff - d != 0) {
        h->wCurOff = (Off16_t)(h->wCurOff - d);
        h->dwCurTotaloff -= d;
        return TRUE;
    }
    return bm_bufment_set(h, h->dwCurTotaloff - d);
}

Bool_t bm_reset_bufment(BufmentHandleP_t h, Bool_t bHead)
{
    // Released first because the page to be latched can be the very one held now.
    bm_let_go(h);
    if (h->dwUsedExtentCnt == 0)
        return FALSE;
    if (bHead) {
        if (const Count_t n = read_ahead_extents(); n != 0)
            read_ahead(h, 0, 2 * n);
        if (!take_page(h, h->pArrExtent[0]))
            return FALSE;
        h->dwCurTotaloff = 0;
        h->dwCurExtent = 0;
        h->wCurOff = 0;
        return TRUE;
    }
    if (!take_page(h, h->pipEndPage))
        return FALSE;
    h->dwCurTotaloff = h->dwTotalSize;
    // Extents are used in list order, so the end page always lies in the last one in use.
    h->dwCurExtent = h->dwUsedExtentCnt - 1;
    h->wCurOff = size_used(h->pbpBufPage);
    return TRUE;
}

// ---------------------------------------------------------------- public

Bool_t BMWriteBufmentIn(Handle_t hHandle, const void *sBuffer, Size_t dwSize, AcXid_t xid, Bool_t bCompress)
{
    BufmentHandleP_t h = handle_of(hHandle);
    if (h == nullptr)
        return FALSE;
    // bCompress is only a request: it takes effect if the handle was created with compression
    // switched on, and otherwise the bytes are stored plainly. Reads, seeks and resets make the
    // same test, so a stream written with the flag should be handled with the flag throughout.
    if (bCompress && h->bUseLZCompress)
        return bm_comp_write(h, static_cast<const Uint8_t *>(sBuffer), dwSize, xid);
    return bm_write_bufment(h, sBuffer, dwSize, xid);
}

Bool_t BMWriteBufment(Handle_t hHandle, const void *sBuffer, Size_t dwSize, AcXid_t xid)
{
    return BMWriteBufmentIn(hHandle, sBuffer, dwSize, xid, FALSE);
}

Bool_t BMWriteBufmentCompression(Handle_t hHandle, const void *sBuffer, Size_t dwSize, AcXid_t xid)
{
    return BMWriteBufmentIn(hHandle, sBuffer, dwSize, xid, TRUE);
}

Bool_t BMReadBufmentIn(Handle_t hHandle, void *sBuffer, Size_t dwSize, Bool_t bCompress)
{
    BufmentHandleP_t h = handle_of(hHandle);
    if (h == nullptr)
        return FALSE;
    if (bCompress && h->bUseLZCompress)
        return bm_comp_read(h, static_cast<Uint8_t *>(sBuffer), dwSize, true);
    return bm_read_bufment(h, sBuffer, dwSize);
}

Bool_t BMReadBufment(Handle_t hHandle, void *sBuffer, Size_t dwSize)
{
    return BMReadBufmentIn(hHandle, sBuffer, dwSize, FALSE);
}

Bool_t BMReadBufmentCompression(Handle_t hHandle, void *sBuffer, Size_t dwSize)
{
    return BMReadBufmentIn(hHandle, sBuffer, dwSize, TRUE);
}

Bool_t BMBufmentSeekIn(Handle_t hHandle, Size64_t dwOffset, Bool_t bForward, Bool_t bCompress)
{
    BufmentHandleP_t h = handle_of(hHandle);
    if (h == nullptr)
        return FALSE;
    if (bCompress && h->bUseLZCompress) {
        if (dwOffset == 0)
            return TRUE;
        // Going forward runs the compressed reader without a destination, because a distance in
        // uncompressed bytes can't be turned directly into a stored offset.
        return bForward ? bm_comp_read(h, nullptr, (Size_t)dwOffset, false) : bm_comp_seek_back(h, dwOffset);
    }
    return bm_bufment_seek(h, dwOffset, bForward);
}

Bool_t BMBufmentSeek(Handle_t hHandle, Size64_t dwOffset, Bool_t bForward)
{
    return BMBufmentSeekIn(hHandle, dwOffset, bForward, FALSE);
}

Bool_t BMBufmentCompressionSeek(Handle_t hHandle, Size64_t dwOffset, Bool_t bForward)
{
    return BMBufmentSeekIn(hHandle, dwOffset, bForward, TRUE);
}

Bool_t BMBufmentSet(Handle_t hHandle, Size64_t dwOffset, AcXid_t)
{
    BufmentHandleP_t h = handle_of(hHandle);
    return h != nullptr ? bm_bufment_set(h, dwOffset) : FALSE;
}

Bool_t BMResetBufmentIn(Handle_t hHandle, Bool_t bHead, AcXid_t xid, Bool_t bCompress)
{
    BufmentHandleP_t h = handle_of(hHandle);
    if (h == nullptr)
        return FALSE;
    // The gathered block is finished before the position moves; if that fails, the stream is not
    // reset.
    if (bCompress && h->bUseLZCompress && !bm_comp_finish(h, xid))
        return FALSE;
    return bm_reset_bufment(h, bHead);
}

Bool_t BMResetBufment(Handle_t hHandle, Bool_t bHead, AcXid_t xid)
{
    return BMResetBufmentIn(hHandle, bHead, xid, FALSE);
}

Bool_t BMResetBufmentCompression(Handle_t hHandle, Bool_t bHead, AcXid_t xid)
{
    return BMResetBufmentIn(hHandle, bHead, xid, TRUE);
}

void BMDeactiveBufment(Handle_t hHandle)
{
    BufmentHandleP_t h = handle_of(hHandle);
    if (h == nullptr)
        return;
    if (h->pbpBufPage == nullptr) {
        h->pipCurPage.QuadPart = ~0ull;
        return;
    }
    // The page id is taken before the latch is dropped, as it is read from the page buffer. The
    // offsets stay in the handle, so reactivation resumes at the same byte.
    h->pipCurPage = cur_page_id(h);
    bm_let_go(h);
}

Bool_t BMReactiveBufment(Handle_t hHandle)
{
    BufmentHandleP_t h = handle_of(hHandle);
    if (h == nullptr)
        return FALSE;
    // Nothing was remembered, so there is nothing to latch, and this counts as success.
    if (h->pipCurPage.QuadPart == ~0ull)
        return TRUE;
    if (!take_page(h, h->pipCurPage))
        return FALSE;
    h->pipCurPage.QuadPart = ~0ull;
    return TRUE;
}

// Releases the page and puts the position at 0 without latching the first page. A following
// BMBufmentSet to 0 or a reset to the head latches it.
void BMUnlatchBufment(Handle_t hHandle)
{
    BufmentHandleP_t h = handle_of(hHandle);
    if (h == nullptr)
        return;
    bm_let_go(h);
    h->wCurOff = 0;
    h->dwCurTotaloff = 0;
    h->dwCurExtent = 0;
}

Size64_t BMGetBufmentSize(Handle_t hHandle)
{
    BufmentHandleP_t h = handle_of(hHandle);
    return h->pBufmentCache != nullptr ? h->pBufmentCache->dwTotalSize : h->dwTotalSize;
}

Count64_t BMGetBufmentItemCount(Handle_t hHandle)
{
    BufmentHandleP_t h = handle_of(hHandle);
    return h->pBufmentCache != nullptr ? h->pBufmentCache->dwItemCount : h->dwItemCount;
}

Size_t BMGetBufmentMaxItemSize(Handle_t hHandle)
{
    BufmentHandleP_t h = handle_of(hHandle);
    return h->pBufmentCache != nullptr ? h->pBufmentCache->dwMaxItemSize : h->dwMaxItemSize;
}

Size64_t BMGetBufmentCurPos(Handle_t hHandle)
{
    // Not comparable with BMGetBufmentSize once there is a compression cache, as that then counts
    // uncompressed bytes.
    return handle_of(hHandle)->dwCurTotaloff;
}
