// Segment scans: a pass over a segment's extents through two sort buffers
// of PFS-page extents (see seg_scan.h).
#include "src/storage/segment/seg_scan.h"

#include <algorithm>
#include <new>
#include <vector>

#include "src/os/os_rlock.h"
#include "src/os/os_thread.h"
#include "src/storage/segment/seg_internal.h"

Count_t DB_CFG_SEG_SCAN_PREFETCH_MOST_EXTENTS = 16;
Count_t DB_CFG_SEG_SCAN_PREFETCH_LEAST_EXTENTS = 4;
Count_t DB_CFG_SEG_SCAN_GROUP_WINDOW_SIZE = 1024;
Count_t DB_CFG_SEG_SCAN_UPDATE_LOCATION_INTERVAL = 8;
Count_t DB_CFG_SEG_SYNC_SCAN_GROUP_MAX_ITEMCOUNT = 50;
Count_t DB_CFG_SEG_SYNC_SCAN_GROUP_LIST_INIT_SIZE = 50;
Count_t DB_CFG_SEG_SYNC_SCAN_GROUP_BUFFER_EXTENT_COUNT = 200;

namespace {

constexpr Count_t SCAN_MIN_BUFFER_EXTENTS = 200;
constexpr Count_t SCAN_MAX_GROUP_ITEMS = 100;
constexpr Uint8_t SCAN_NOT_STARTED = 8;
// A pass that loads more parts than this without meeting its end extent
// (the segment changed under it) ends.
constexpr Count_t SCAN_MAX_PARTS = 1u << 20;

// One extent as copied from a PFS page.
struct ScanExtent {
    Uint64_t pipFirst;
    Uint8_t abyLevel[SEG_EXTENT_PAGES];
    Uint64_t lwInitScn;
    Uint64_t ripPfs; // PFS page and item: the extent's identity in the pass
};

// The extents of one PFS page in physical order.
struct SortBuffer {
    Uint64_t pipPfs = SEG_PIP_NONE;
    Uint64_t pipNext = SEG_PIP_NONE; // the page's next, wrapping to the first
    Uint64_t pipPrev = SEG_PIP_NONE; // the page's previous, wrapping to the last
    std::vector<ScanExtent> v;
};

struct ScanNode {
    SegId_t segId;
    Scn_t snapScn;
    Bool_t bSync;
    Uint64_t pipFirstPfs;
    Uint64_t pipLastPfs = SEG_PIP_NONE;
    Uint64_t ripStartPfsId = SEG_PIP_NONE;
    Uint64_t ripEndPfsId = SEG_PIP_NONE;
    SortBuffer aBuf[2];
    int nLead = 0;      // the buffer the scan is on
    Int_t nCursor = -1; // its extent in that buffer
    Uint8_t byExtentIndex = SCAN_NOT_STARTED;
    bool bStarted = false;
    bool bEnded = false;
    bool bForward = true;
    Count_t dwParts = 0;
    Thread_t dwThreadId;
};

bool scn_newer(Uint64_t a, Uint64_t b)
{
    const Uint64_t wa = a >> 32 & 0xFFFF, wb = b >> 32 & 0xFFFF;
    return wa != wb ? wa > wb : (Uint32_t)a > (Uint32_t)b;
}

// The first page of the segment's chain of PFS pages.
Uint64_t first_pfs(SegId_t segId)
{
    return seg_pip(seg_pip_file(segId), seg_pip_page(segId) + 1);
}

// Copies a PFS page's used extent items into b, sorted by file, then page.
bool fill(ScanNode *s, SortBuffer &b, Uint64_t pipPfs)
{
    SegLatch l(seg_latch(pipPfs & SEG_ID_MASK48, SEG_LATCH_S));
    if (!l)
        return false;
    PageP_t pp = l.get();
    if (seg_page_type(pp) != PAGE_TYPE_PFS || !seg_same_page(seg_page_segid(pp), s->segId)) {
        ELOGSetLastError_(SEGERR_TREE_BROKEN, seg_pip_file(pipPfs), seg_pip_page(pipPfs));
        return false;
    }
    b.v.clear();
    for (Count_t i = 0, nSeen = 0; i < SEG_PFS_ITEMS && nSeen < pfs_avail(pp); i++) {
        if (!pfs_item_used(pp, i))
            continue;
        nSeen++;
        ScanExtent e;
        e.pipFirst = pfs_item_first(pp, i) & SEG_ID_MASK48;
        for (Count_t k = 0; k < SEG_EXTENT_PAGES; k++)
            e.abyLevel[k] = pfs_item_level(pp, i, k);
        e.lwInitScn = pfs_item_scn(pp, i);
        e.ripPfs = seg_rip(pipPfs, (Uint16_t)i);
        b.v.push_back(e);
    }
    const Uint64_t next = seg_get64(pp, PFS_NEXT), prev = seg_get64(pp, PFS_PREV);
    l.reset();
    std::sort(b.v.begin(), b.v.end(),
              [](const ScanExtent &x, const ScanExtent &y) { return x.pipFirst < y.pipFirst; });
    b.pipPfs = pipPfs & SEG_ID_MASK48;
    b.pipNext = seg_pip_none(next) ? s->pipFirstPfs : next & SEG_ID_MASK48;
    b.pipPrev = seg_pip_none(prev) ? SEG_PIP_NONE : prev & SEG_ID_MASK48; // none: the last page
    return true;
}

// The last PFS page of the chain, walked with shared latches one at a time.
bool find_last_pfs(ScanNode *s)
{
    Uint64_t pip = s->pipFirstPfs;
    for (Count_t n = 0; n < SCAN_MAX_PARTS; n++) {
        SegLatch l(seg_latch(pip, SEG_LATCH_S));
        if (!l)
            return false;
        if (seg_page_type(l.get()) != PAGE_TYPE_PFS) {
            ELOGSetLastError_(SEGERR_TREE_BROKEN, seg_pip_file(pip), seg_pip_page(pip));
            return false;
        }
        const Uint64_t next = seg_get64(l.get(), PFS_NEXT);
        if (seg_pip_none(next)) {
            s->pipLastPfs = pip;
            return true;
        }
        pip = next & SEG_ID_MASK48;
    }
    ELOGSetLastError_(SEGERR_TREE_BROKEN, seg_pip_file(pip), seg_pip_page(pip));
    return false;
}

// Makes the buffer holding PFS page pip the scan's one: the other buffer
// when it already holds the page, else the other buffer filled.
bool take_part(ScanNode *s, Uint64_t pip)
{
    const int nOther = 1 - s->nLead;
    if (s->aBuf[nOther].pipPfs != pip && !fill(s, s->aBuf[nOther], pip))
        return false;
    s->nLead = nOther;
    s->dwParts++;
    return true;
}

// Sets the pass up in the scan's direction: the start extent and the end
// extent after which the pass is over.
bool start_pass(ScanNode *s)
{
    if (!find_last_pfs(s))
        return false;
    const bool bOnePage = s->pipLastPfs == s->pipFirstPfs;
    if (s->bForward) {
        // From the first extent of the first PFS page to the last extent of
        // the last PFS page.
        if (!fill(s, s->aBuf[0], s->pipFirstPfs))
            return false;
        if (!bOnePage && !fill(s, s->aBuf[1], s->pipLastPfs))
            return false;
        const SortBuffer &last = s->aBuf[bOnePage ? 0 : 1];
        s->nLead = 0;
        s->nCursor = 0;
        s->ripStartPfsId = s->aBuf[0].v.front().ripPfs;
        s->ripEndPfsId = last.v.empty() ? SEG_PIP_NONE : last.v.back().ripPfs;
    } else {
        // From the last extent of the last PFS page back to the lowest
        // extent of the first (none when that is the start itself).
        if (!fill(s, s->aBuf[1], s->pipFirstPfs))
            return false;
        if (!bOnePage && !fill(s, s->aBuf[0], s->pipLastPfs))
            return false;
        s->nLead = bOnePage ? 1 : 0;
        SortBuffer &cur = s->aBuf[s->nLead];
        s->nCursor = (Int_t)cur.v.size() - 1;
        s->ripStartPfsId = cur.v.back().ripPfs;
        const SortBuffer &first = s->aBuf[1];
        s->ripEndPfsId = bOnePage && first.v.size() == 1 ? SEG_PIP_NONE : first.v.front().ripPfs;
    }
    s->byExtentIndex = s->bForward ? 0 : SEG_EXTENT_PAGES - 1;
    s->bStarted = true;
    return !s->aBuf[s->nLead].v.empty();
}

// Moves to the next extent in the pass's direction; false with the pass
// over (bEnd) or on a failure.
bool next_extent(ScanNode *s, bool bSkipMode, bool *pbEnd)
{
    for (;;) {
        SortBuffer *b = &s->aBuf[s->nLead];
        s->nCursor += s->bForward ? 1 : -1;
        if (s->nCursor < 0 || s->nCursor >= (Int_t)b->v.size()) {
            if (s->dwParts >= SCAN_MAX_PARTS) {
                *pbEnd = true;
                return false;
            }
            const Uint64_t pip =
                s->bForward ? b->pipNext : (seg_pip_none(b->pipPrev) ? s->pipLastPfs : b->pipPrev);
            if (!take_part(s, pip))
                return false;
            b = &s->aBuf[s->nLead];
            s->nCursor = s->bForward ? 0 : (Int_t)b->v.size() - 1;
            if (b->v.empty())
                continue;
        }
        const ScanExtent &e = b->v[s->nCursor];
        if (e.ripPfs == s->ripStartPfsId) {
            // Round to the start without meeting the end: the end extent
            // left the segment.
            *pbEnd = true;
            return false;
        }
        // Extents added after the scan's snapshot are passed, but never the
        // end extent.
        if (!bSkipMode && s->snapScn.QuadPart != 0 && scn_newer(e.lwInitScn, s->snapScn.QuadPart) &&
            e.ripPfs != s->ripEndPfsId)
            continue;
        s->byExtentIndex = s->bForward ? 0 : SEG_EXTENT_PAGES - 1;
        return true;
    }
}

// The next page at a level the caller takes; SEG_PIP_NONE at the end
// (SEGERR_SCAN_END) or on a failure.
PageId_t next_page(ScanNode *s, bool bMetaData, bool bSkipMode)
{
    if (s->bEnded) {
        ELOGSetLastError_(SEGERR_SCAN_END);
        return SEG_PIP_NONE;
    }
    if (!s->bStarted && !start_pass(s))
        return SEG_PIP_NONE;
    for (;;) {
        const ScanExtent &e = s->aBuf[s->nLead].v[s->nCursor];
        while (s->byExtentIndex < SEG_EXTENT_PAGES) {
            const Uint8_t p = s->byExtentIndex;
            s->byExtentIndex =
                s->bForward ? (Uint8_t)(p + 1) : (p == 0 ? SEG_EXTENT_PAGES : (Uint8_t)(p - 1));
            const Uint8_t lv = e.abyLevel[p];
            if ((lv >= 1 && lv <= 6) || (bMetaData && lv == 7))
                return e.pipFirst + p;
        }
        // The extent is finished: the pass is over after its end extent.
        bool bEnd = seg_pip_none(s->ripEndPfsId) || e.ripPfs == s->ripEndPfsId;
        if (!bEnd && next_extent(s, bSkipMode, &bEnd))
            continue;
        if (bEnd) {
            s->bEnded = true;
            ELOGSetLastError_(SEGERR_SCAN_END);
        }
        return SEG_PIP_NONE;
    }
}

} // namespace

Bool_t seg_scan_startup(void)
{
    Count_t &cap = DB_CFG_SEG_SYNC_SCAN_GROUP_BUFFER_EXTENT_COUNT;
    Count_t &win = DB_CFG_SEG_SCAN_GROUP_WINDOW_SIZE;
    Count_t &interval = DB_CFG_SEG_SCAN_UPDATE_LOCATION_INTERVAL;
    if (cap < SCAN_MIN_BUFFER_EXTENTS)
        cap = SCAN_MIN_BUFFER_EXTENTS;
    if (cap < 2 * interval + win / 8)
        win = cap / 8 * 8;
    if (DB_CFG_BUF_DATA_BUFFER_PAGES / 8 < win)
        win = DB_CFG_BUF_DATA_BUFFER_PAGES / 8;
    if (win / 128 < interval)
        interval = win / 128;
    win = win / 8 * 8;
    if (DB_CFG_SEG_SYNC_SCAN_GROUP_MAX_ITEMCOUNT > SCAN_MAX_GROUP_ITEMS)
        DB_CFG_SEG_SYNC_SCAN_GROUP_MAX_ITEMCOUNT = SCAN_MAX_GROUP_ITEMS;
    if (DB_CFG_SEG_SYNC_SCAN_GROUP_LIST_INIT_SIZE > SCAN_MAX_GROUP_ITEMS)
        DB_CFG_SEG_SYNC_SCAN_GROUP_LIST_INIT_SIZE = SCAN_MAX_GROUP_ITEMS;
    return TRUE;
}

void seg_scan_shutdown(void) {}

Handle_t SEGOpenSegmentScan(SegId_t segId, Scn_t snapScn, Bool_t bSync)
{
    ScanNode *s = new (std::nothrow) ScanNode();
    if (s == nullptr)
        return nullptr;
    s->segId = segId & SEG_ID_MASK48;
    s->snapScn = snapScn;
    s->bSync = bSync;
    s->pipFirstPfs = first_pfs(s->segId);
    s->dwThreadId = OSGetCurrentThreadId();
    return s;
}

PageId_t SEGNextDataPage(Handle_t hScan, Bool_t bAhead, Bool_t bMetaData)
{
    ScanNode *s = static_cast<ScanNode *>(hScan);
    if (!s->bStarted)
        s->bForward = bAhead != FALSE;
    // A pass keeps the direction it started in.
    KV_ASSERT(s->bForward == (bAhead != FALSE));
    return next_page(s, bMetaData != FALSE, false);
}

Bool_t SEGSkipDataPages(Handle_t hScan, Bool_t bAhead, Count_t dwPageNum)
{
    ScanNode *s = static_cast<ScanNode *>(hScan);
    if (!s->bStarted)
        s->bForward = bAhead != FALSE;
    KV_ASSERT(s->bForward == (bAhead != FALSE));
    for (Count_t n = 0; n < dwPageNum; n++) {
        if (next_page(s, false, true) == SEG_PIP_NONE)
            return s->bEnded ? TRUE : FALSE;
    }
    return TRUE;
}

Bool_t SEGCloseSegmentScan(Handle_t hScan)
{
    ScanNode *s = static_cast<ScanNode *>(hScan);
    if (s == nullptr)
        return FALSE;
    delete s;
    return TRUE;
}
