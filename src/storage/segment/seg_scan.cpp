// Segment scans: a pass over a segment's extents through two sort buffers
// of PFS-page extents, alone or in a synchronized group (see seg_scan.h and
// README.md).
#include "src/storage/segment/seg_scan.h"

#include <algorithm>
#include <atomic>
#include <new>
#include <vector>

#include "os/kv_assert.h"
#include "src/os/os_event.h"
#include "src/os/os_mutex.h"
#include "src/os/os_rlock.h"
#include "src/os/os_thread.h"
#include "src/os/os_waitstat.h"
#include "src/storage/buffer/buf.h"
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
constexpr Count_t SCAN_MAX_PREFETCH_EXTENTS = 64;
constexpr Uint8_t SCAN_NOT_STARTED = 8;
constexpr Int_t SCAN_NO_PREFETCH = -2;
// A pass that loads more parts than this without meeting its end extent
// (the segment changed under it) ends.
constexpr Count_t SCAN_MAX_PARTS = 1u << 20;

SEGScanPrefetchHooks_t m_prefetch = {BUFPrefetchRange, BUFPrefetchPages};

// One extent as copied from a PFS page.
struct ScanExtent {
    Uint64_t pipFirst;
    Uint8_t abyLevel[SEG_EXTENT_PAGES];
    Uint64_t lwInitScn;
    Uint64_t ripPfs; // PFS page and item: the extent's identity in the pass
};

// The extents of one PFS page in physical order. lwPart numbers the parts
// in the order a pass meets them, so a prefetch position can be compared
// with a scan's across the two buffers.
struct SortBuffer {
    Uint64_t pipPfs = SEG_PIP_NONE;
    Uint64_t pipNext = SEG_PIP_NONE; // the page's next, wrapping to the first
    Uint64_t pipPrev = SEG_PIP_NONE; // the page's previous; none on the first
    std::vector<ScanExtent> v;
    Uint64_t lwPart = 0;
    // Synchronized groups only (under the group lock): being filled, by
    // whom, and how many scans stand on it.
    bool bIsInReading = false;
    Thread_t loadThread = 0;
    Count_t wScanCount = 0;
};

struct ScanGroup;

struct ScanNode {
    SegId_t segId;
    Scn_t snapScn;
    Uint64_t pipFirstPfs;
    Uint64_t pipLastPfs = SEG_PIP_NONE;
    Uint64_t ripStartPfsId = SEG_PIP_NONE;
    Uint64_t ripEndPfsId = SEG_PIP_NONE;
    // A scan of its own keeps its buffers here; a synchronized scan uses its
    // group's.
    SortBuffer aOwn[2];
    ScanGroup *pGroup = nullptr;
    int nBuf = 0;       // the buffer the scan is on
    Int_t nCursor = -1; // its extent in that buffer
    Uint8_t byExtentIndex = SCAN_NOT_STARTED;
    Count_t byCounter = 0; // extents finished since the last location update
    bool bStarted = false;
    bool bEnded = false;
    bool bForward = true;
    bool bCounted = false; // counted on its buffer (synchronized)
    bool bIsWaiting = false;
    Count_t dwParts = 0;
    Thread_t dwThreadId;
    // Prefetch position of a scan of its own (a group keeps its own).
    int nPrefetchBuf = 0;
    Int_t dwPrefetchCursor = SCAN_NO_PREFETCH;
    Uint64_t lwPrefetchPart = 0;
    ScanNode *pNext = nullptr, *pPrev = nullptr;
};

// A synchronized scan group: the shared buffers, the scans, the prefetch
// position. The spin lock guards all of it; a waiting scan sleeps on the
// wake condition until the wake sequence moves, then checks its reason to
// wait again under the spin lock, so no wake-up is lost.
struct ScanGroup {
    Mutex_t spin;
    SegId_t segId = SEG_ID_NONE;
    bool bValid = false;
    bool bSync = false;
    SortBuffer aBuf[2];
    int nLead = 0;
    ScanNode *pHead = nullptr, *pTail = nullptr;
    Count_t scansCount = 0;
    Count_t dwBufferExtent = 0;
    Count_t dwWindowSize = 0;
    Uint64_t lwParts = 0; // parts loaded so far
    int nPrefetchBuf = 0;
    Int_t dwPrefetchCursor = SCAN_NO_PREFETCH;
    Uint64_t lwPrefetchPart = 0;
    Thread_t deleteThread = 0;
    os_mutex_t wakeMutex;
    os_cond_t wakeCond;
    std::atomic<Uint64_t> lwWakeSeq{0};
    Count_t dwWaiters = 0;
    ScanGroup *pNext = nullptr, *pPrev = nullptr;
};

struct ScanGroupList {
    Mutex_t spin;
    ScanGroup *pHead = nullptr, *pTail = nullptr;
    Count_t scanGroupsCount = 0;
};

ScanGroupList *m_pList = nullptr;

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

SortBuffer *bufs_of(ScanNode *s)
{
    return s->pGroup != nullptr ? s->pGroup->aBuf : s->aOwn;
}

// Copies a PFS page's used extent items into b, sorted by file, then page.
bool fill(const ScanNode *s, SortBuffer &b, Uint64_t pipPfs)
{
    SegLatch l(seg_latch(pipPfs & SEG_ID_MASK48, SEG_LATCH_S));
    if (!l)
        return false;
    PageP_t pp = l.get();
    if (seg_page_type(pp) != PAGE_TYPE_PFS || !seg_same_page(seg_page_segid(pp), s->segId)) {
        ELOGSetLastError_(SEGERR_TREE_BROKEN, seg_pip_file(pipPfs), seg_pip_page(pipPfs));
        return false;
    }
    std::vector<ScanExtent> v;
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
        v.push_back(e);
    }
    const Uint64_t next = seg_get64(pp, PFS_NEXT), prev = seg_get64(pp, PFS_PREV);
    l.reset();
    std::sort(v.begin(), v.end(),
              [](const ScanExtent &x, const ScanExtent &y) { return x.pipFirst < y.pipFirst; });
    b.v.swap(v);
    b.pipPfs = pipPfs & SEG_ID_MASK48;
    b.pipNext = seg_pip_none(next) ? s->pipFirstPfs : next & SEG_ID_MASK48;
    b.pipPrev = seg_pip_none(prev) ? SEG_PIP_NONE : prev & SEG_ID_MASK48;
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

// ---------------------------------------------------------------- prefetch

// One run of physically contiguous extents, issued as a range when none of
// its pages is unformatted or a structure page, else as a list of its pages
// at levels 1 to 6.
struct PrefetchRun {
    std::vector<const ScanExtent *> v;
    bool bWhole = true;
};

struct PrefetchRequest {
    Id16_t wFile = 0;
    Id32_t dwFirst = 0;
    Count32_t dwPages = 0;          // a range when not 0
    std::vector<PageIdPart_t> list; // else a list
};

void close_run(PrefetchRun &r, std::vector<PrefetchRequest> &out)
{
    if (r.v.empty())
        return;
    PrefetchRequest q;
    if (r.bWhole) {
        Uint64_t lo = r.v.front()->pipFirst;
        for (const ScanExtent *e : r.v)
            lo = std::min(lo, e->pipFirst);
        q.wFile = (Id16_t)seg_pip_file(lo);
        q.dwFirst = (Id32_t)seg_pip_page(lo);
        q.dwPages = (Count32_t)(SEG_EXTENT_PAGES * r.v.size());
    } else {
        for (const ScanExtent *e : r.v) {
            for (Count_t k = 0; k < SEG_EXTENT_PAGES; k++) {
                if (e->abyLevel[k] >= 1 && e->abyLevel[k] <= 6) {
                    PageIdPart_t p;
                    p.QuadPart = 0;
                    p.wFileId = (Id16_t)seg_pip_file(e->pipFirst);
                    p.dwPageId = (Id32_t)(seg_pip_page(e->pipFirst) + k);
                    q.list.push_back(p);
                }
            }
        }
    }
    if (q.dwPages != 0 || !q.list.empty())
        out.push_back(std::move(q));
    r.v.clear();
    r.bWhole = true;
}

void issue(std::vector<PrefetchRequest> &reqs)
{
    for (PrefetchRequest &q : reqs) {
        if (q.dwPages != 0)
            (void)m_prefetch.fnPrefetchRange(q.wFile, q.dwFirst, q.dwPages);
        else
            (void)m_prefetch.fnPrefetchPages((Count32_t)q.list.size(), q.list.data());
    }
}

// Where a prefetch stands and may go: the two buffers, the scan's buffer
// and extent, the prefetch position (buffer, extent, the part it held).
struct PrefetchState {
    SortBuffer *aBuf;
    int nScanBuf;
    Int_t nScanCursor;
    bool bForward;
    int *pnBuf;
    Int_t *pnCursor;
    Uint64_t *plwPart;
};

// The extents from the scan's to the prefetch position, both counted
// (negative once the scan has passed it); INT32_MIN when the position lies
// in no buffer the scan can reach.
Int_t prefetch_distance(const PrefetchState &st)
{
    const SortBuffer &sb = st.aBuf[st.nScanBuf];
    const SortBuffer &pb = st.aBuf[*st.pnBuf];
    if (*st.pnCursor == SCAN_NO_PREFETCH || pb.lwPart != *st.plwPart)
        return INT32_MIN;
    const Int_t c = st.nScanCursor, pc = *st.pnCursor;
    if (*st.pnBuf == st.nScanBuf)
        return (st.bForward ? pc - c : c - pc) + 1;
    if (pb.lwPart == sb.lwPart + 1)
        return st.bForward ? (Int_t)sb.v.size() - c + pc + 1 : c + (Int_t)pb.v.size() - pc;
    return INT32_MIN;
}

// Chooses the extents to read ahead (see README.md) and collects them as
// runs. fnCross loads the part after a buffer's end into the other buffer
// (or finds it there) and answers its index, or -1 to stop.
template <typename Cross>
void prefetch_collect(PrefetchState st, Cross fnCross, std::vector<PrefetchRequest> &out)
{
    Count_t most = std::min(DB_CFG_SEG_SCAN_PREFETCH_MOST_EXTENTS, SCAN_MAX_PREFETCH_EXTENTS);
    Count_t least = DB_CFG_SEG_SCAN_PREFETCH_LEAST_EXTENTS;
    Count_t dwSmallest = ~(Count_t)0;
    for (int i = 0; i < 2; i++) {
        if (!st.aBuf[i].v.empty())
            dwSmallest = std::min(dwSmallest, (Count_t)st.aBuf[i].v.size());
    }
    if (dwSmallest != ~(Count_t)0 && most >= dwSmallest) {
        most = dwSmallest / 2;
        least = most / 2;
    }
    most = std::max<Count_t>(most, 1);
    least = std::max<Count_t>(least, 1);
    const Int_t d = prefetch_distance(st);
    int nBuf;
    Int_t nCursor;
    Count_t target;
    if (d == INT32_MIN || d <= 0) {
        nBuf = st.nScanBuf;
        nCursor = st.nScanCursor;
        target = std::min(2 * least, most);
    } else if ((Count_t)d <= least) {
        nBuf = *st.pnBuf;
        nCursor = *st.pnCursor + (st.bForward ? 1 : -1);
        target = least;
    } else {
        return;
    }
    PrefetchRun run;
    const ScanExtent *pLast = nullptr;
    int nLastBuf = nBuf;
    Int_t nLastCursor = -1;
    Count_t taken = 0;
    bool bCrossed = false;
    while (taken < most) {
        SortBuffer *b = &st.aBuf[nBuf];
        if (nCursor < 0 || nCursor >= (Int_t)b->v.size()) {
            if (bCrossed)
                break;
            const int nNext = fnCross(nBuf);
            if (nNext < 0)
                break;
            bCrossed = true;
            nBuf = nNext;
            b = &st.aBuf[nBuf];
            nCursor = st.bForward ? 0 : (Int_t)b->v.size() - 1;
            most = std::min(most, taken + (Count_t)b->v.size());
            continue;
        }
        const ScanExtent &e = b->v[nCursor];
        const bool bJoins = pLast != nullptr && seg_pip_file(e.pipFirst) == seg_pip_file(pLast->pipFirst) &&
                            (st.bForward ? e.pipFirst == pLast->pipFirst + SEG_EXTENT_PAGES
                                         : e.pipFirst + SEG_EXTENT_PAGES == pLast->pipFirst);
        if (!bJoins) {
            if (taken >= target)
                break;
            close_run(run, out);
        }
        run.v.push_back(&e);
        for (Count_t k = 0; k < SEG_EXTENT_PAGES; k++) {
            if (e.abyLevel[k] == 0 || e.abyLevel[k] == 7)
                run.bWhole = false;
        }
        pLast = &e;
        nLastBuf = nBuf;
        nLastCursor = nCursor;
        taken++;
        nCursor += st.bForward ? 1 : -1;
    }
    close_run(run, out);
    if (pLast != nullptr) {
        *st.pnBuf = nLastBuf;
        *st.pnCursor = nLastCursor;
        *st.plwPart = st.aBuf[nLastBuf].lwPart;
    }
}

// ---------------------------------------------------------------- groups

// Wakes every waiting scan of the group; each checks its reason to wait
// again. Called with the group lock held, so the group outlives the call.
void group_wake(ScanGroup *g)
{
    KV_ASSERT(OSMutexHeldByMe(&g->spin));
    if (g->dwWaiters == 0)
        return;
    // The woken leave the wait-for chain now, as a resumed thread does, so
    // a thread slow to run again is not taken for one still waiting.
    for (ScanNode *n = g->pHead; n != nullptr; n = n->pNext) {
        if (n->bIsWaiting) {
            OSWaitOffThread(n->dwThreadId);
            n->bIsWaiting = false;
        }
    }
    g->lwWakeSeq.fetch_add(1);
    os_mutex_lock(&g->wakeMutex);
    os_cond_broadcast(&g->wakeCond);
    os_mutex_unlock(&g->wakeMutex);
}

// Waits, called with the group lock held and returning with it held, until
// the group's state moves; the caller checks its reason again. The wait is
// entered in the wait-for chain with the thread it waits for; a refused
// wait (a cycle) answers false with the platform's code.
bool group_wait(ScanGroup *g, ScanNode *s, Thread_t master)
{
    KV_ASSERT(OSMutexHeldByMe(&g->spin));
    if (!OSWaitOnThread(s->dwThreadId, master, master))
        return false;
    const Uint64_t snap = g->lwWakeSeq.load();
    g->dwWaiters++;
    s->bIsWaiting = true;
    OSReleaseMutexX(&g->spin);
    os_mutex_lock(&g->wakeMutex);
    while (g->lwWakeSeq.load() == snap)
        os_cond_wait(&g->wakeCond, &g->wakeMutex);
    os_mutex_unlock(&g->wakeMutex);
    OSAcquireMutexX(&g->spin, "seg_scan_wait");
    g->dwWaiters--;
    KV_ASSERT(!s->bIsWaiting);
    return true;
}

// A scan's position in pages from the start of the tail buffer (the lead
// buffer holds the part after the tail's), counted in whole extents: the
// extent a scan stands on is set under the group lock, the page within it
// is the scan's own.
Int64_t group_pos(const ScanGroup *g, const ScanNode *s)
{
    const Int64_t ext = (s->nBuf == g->nLead ? (Int64_t)g->aBuf[1 - g->nLead].v.size() : 0) + s->nCursor;
    return ext * SEG_EXTENT_PAGES;
}

// The slowest and the most advanced of the scans counted on a buffer.
ScanNode *group_slowest(ScanGroup *g)
{
    ScanNode *best = nullptr;
    for (ScanNode *n = g->pHead; n != nullptr; n = n->pNext) {
        if (n->bCounted && (best == nullptr || group_pos(g, n) < group_pos(g, best)))
            best = n;
    }
    return best;
}

bool group_is_head(ScanGroup *g, const ScanNode *s)
{
    const Int64_t pos = group_pos(g, s);
    for (ScanNode *n = g->pHead; n != nullptr; n = n->pNext) {
        if (n != s && n->bCounted && group_pos(g, n) > pos)
            return false;
    }
    return true;
}

// A counted scan standing on buffer i, other than s (the one to wait for).
ScanNode *group_scan_on(ScanGroup *g, int i, const ScanNode *s)
{
    for (ScanNode *n = g->pHead; n != nullptr; n = n->pNext) {
        if (n != s && n->bCounted && n->nBuf == i && !n->bIsWaiting)
            return n;
    }
    for (ScanNode *n = g->pHead; n != nullptr; n = n->pNext) {
        if (n != s && n->bCounted && n->nBuf == i)
            return n;
    }
    return nullptr;
}

void group_uncount(ScanGroup *g, ScanNode *s)
{
    if (!s->bCounted)
        return;
    KV_ASSERT(g->aBuf[s->nBuf].wScanCount > 0);
    g->aBuf[s->nBuf].wScanCount--;
    s->bCounted = false;
    group_wake(g);
}

void group_move(ScanGroup *g, ScanNode *s, int nTo)
{
    if (s->bCounted) {
        g->aBuf[s->nBuf].wScanCount--;
        g->aBuf[nTo].wScanCount++;
    }
    s->nBuf = nTo;
    group_wake(g);
}

// Fills buffer i with PFS page pip for the group, the group lock let go
// meanwhile (the buffer marked as being read); wakes the scans waiting for
// it whether the fill worked or not, so none waits for ever.
bool group_fill(ScanGroup *g, ScanNode *s, int i, Uint64_t pip, Uint64_t lwPart)
{
    SortBuffer &b = g->aBuf[i];
    b.bIsInReading = true;
    b.loadThread = s->dwThreadId;
    OSReleaseMutexX(&g->spin);
    SortBuffer tmp;
    const bool bOk = fill(s, tmp, pip);
    OSAcquireMutexX(&g->spin, "seg_scan_fill");
    if (bOk) {
        b.v.swap(tmp.v);
        b.pipPfs = tmp.pipPfs;
        b.pipNext = tmp.pipNext;
        b.pipPrev = tmp.pipPrev;
        b.lwPart = lwPart;
        g->lwParts = std::max(g->lwParts, lwPart);
    } else {
        b.v.clear();
        b.pipPfs = SEG_PIP_NONE;
    }
    b.bIsInReading = false;
    b.loadThread = 0;
    group_wake(g);
    return bOk;
}

// Waits while buffer i is being filled by another scan.
bool group_wait_filled(ScanGroup *g, ScanNode *s, int i)
{
    while (g->aBuf[i].bIsInReading) {
        if (!group_wait(g, s, g->aBuf[i].loadThread))
            return false;
    }
    return true;
}

// Moves a synchronized scan to the first extent of the part after its
// buffer's (group lock held). On the lead buffer it waits until no scan
// stands on the tail, which then becomes the lead holding the next part;
// on the tail it goes over to the lead once that is filled.
bool group_next_part(ScanGroup *g, ScanNode *s)
{
    for (;;) {
        if (s->nBuf != g->nLead) {
            if (!group_wait_filled(g, s, g->nLead))
                return false;
            if (s->nBuf == g->nLead)
                continue;
            if (g->aBuf[g->nLead].pipPfs == SEG_PIP_NONE) {
                // The lead's fill failed: this scan loads it again.
                const SortBuffer &t = g->aBuf[s->nBuf];
                if (!group_fill(g, s, g->nLead, t.pipNext, t.lwPart + 1))
                    return false;
                continue;
            }
            group_move(g, s, g->nLead);
            s->nCursor = 0;
            return true;
        }
        const int nTail = 1 - g->nLead;
        if (g->aBuf[nTail].wScanCount > 0 || g->aBuf[nTail].bIsInReading) {
            ScanNode *m = group_scan_on(g, nTail, s);
            const Thread_t master = m != nullptr ? m->dwThreadId : g->aBuf[nTail].loadThread;
            if (!group_wait(g, s, master))
                return false;
            continue;
        }
        // The buffers swap roles: the empty tail becomes the lead and takes
        // the part after the old lead's.
        const SortBuffer &old = g->aBuf[s->nBuf];
        const Uint64_t pipWanted = old.pipNext, lwPart = old.lwPart + 1;
        g->nLead = nTail;
        group_move(g, s, nTail);
        s->nCursor = 0;
        if (g->aBuf[nTail].pipPfs != pipWanted || g->aBuf[nTail].lwPart != lwPart) {
            if (!group_fill(g, s, nTail, pipWanted, lwPart))
                return false;
        }
        return true;
    }
}

// Location update of a synchronized scan (group lock held): a scan more
// than the window ahead of the slowest waits until it is within 0.8 of the
// window (or is itself the slowest).
bool group_update_location(ScanGroup *g, ScanNode *s)
{
    const Int64_t win = g->dwWindowSize;
    bool bWaited = false;
    for (;;) {
        ScanNode *slow = group_slowest(g);
        if (slow == nullptr || slow == s)
            break;
        const Int64_t dist = group_pos(g, s) - group_pos(g, slow);
        if (bWaited ? dist * 10 < win * 8 : dist <= win)
            break;
        if (!group_wait(g, s, slow->dwThreadId))
            return false;
        bWaited = true;
    }
    group_wake(g); // the slowest moving may let others go on
    return true;
}

ScanGroup *group_new(void)
{
    ScanGroup *g = new (std::nothrow) ScanGroup();
    if (g == nullptr)
        return nullptr;
    OSInitializeMutex(&g->spin, SPIN_SEG_COOP_SCAN, 0, 0);
    if (!os_mutex_init(&g->wakeMutex)) {
        OSDestroyMutex(&g->spin);
        delete g;
        return nullptr;
    }
    if (!os_cond_init(&g->wakeCond)) {
        os_mutex_destroy(&g->wakeMutex);
        OSDestroyMutex(&g->spin);
        delete g;
        return nullptr;
    }
    return g;
}

void group_free(ScanGroup *g)
{
    os_cond_destroy(&g->wakeCond);
    os_mutex_destroy(&g->wakeMutex);
    OSDestroyMutex(&g->spin);
    delete g;
}

void list_append(ScanGroup *g)
{
    g->pPrev = m_pList->pTail;
    g->pNext = nullptr;
    if (m_pList->pTail != nullptr)
        m_pList->pTail->pNext = g;
    else
        m_pList->pHead = g;
    m_pList->pTail = g;
    m_pList->scanGroupsCount++;
}

void list_unlink(ScanGroup *g)
{
    (g->pPrev != nullptr ? g->pPrev->pNext : m_pList->pHead) = g->pNext;
    (g->pNext != nullptr ? g->pNext->pPrev : m_pList->pTail) = g->pPrev;
    g->pNext = g->pPrev = nullptr;
    m_pList->scanGroupsCount--;
}

// Sets an unused group up for a segment (group lock held).
void group_init(ScanGroup *g, SegId_t segId)
{
    g->segId = segId;
    g->bValid = true;
    g->bSync = true;
    g->dwBufferExtent = DB_CFG_SEG_SYNC_SCAN_GROUP_BUFFER_EXTENT_COUNT;
    g->dwWindowSize = DB_CFG_SEG_SCAN_GROUP_WINDOW_SIZE;
    g->dwPrefetchCursor = SCAN_NO_PREFETCH;
    g->deleteThread = 0;
    g->scansCount = 0;
    g->pHead = g->pTail = nullptr;
}

// With no scan standing on a buffer, the buffers are emptied so a scan that
// comes now copies the PFS pages afresh.
void group_reset_buffers(ScanGroup *g)
{
    for (SortBuffer &b : g->aBuf) {
        b.v.clear();
        b.pipPfs = b.pipNext = b.pipPrev = SEG_PIP_NONE;
        b.lwPart = 0;
        b.wScanCount = 0;
    }
    g->nLead = 0;
    g->lwParts = 0;
    g->dwPrefetchCursor = SCAN_NO_PREFETCH;
}

// Registers a synchronized scan in its group (group lock held) and chooses
// its start: alone, before the lead buffer's first extent; else on the
// extent of the scan half-way down the list from the most advanced.
void group_register(ScanGroup *g, ScanNode *s)
{
    KV_ASSERT(OSMutexHeldByMe(&g->spin));
    std::vector<ScanNode *> active;
    for (ScanNode *n = g->pHead; n != nullptr; n = n->pNext) {
        if (n->bCounted)
            active.push_back(n);
    }
    s->pPrev = g->pTail;
    s->pNext = nullptr;
    (g->pTail != nullptr ? g->pTail->pNext : g->pHead) = s;
    g->pTail = s;
    g->scansCount++;
    s->pGroup = g;
    if (active.empty()) {
        if (!g->aBuf[0].bIsInReading && !g->aBuf[1].bIsInReading)
            group_reset_buffers(g);
        s->nBuf = g->nLead;
        s->nCursor = -1;
    } else {
        std::sort(active.begin(), active.end(),
                  [g](ScanNode *a, ScanNode *b) { return group_pos(g, a) > group_pos(g, b); });
        ScanNode *m = active[std::min(active.size() - 1, (size_t)(g->scansCount / 2))];
        s->nBuf = m->nBuf;
        s->nCursor = std::max<Int_t>(m->nCursor - 1, -1);
    }
    s->bCounted = true;
    g->aBuf[s->nBuf].wScanCount++;
}

// Takes the scan out of its group's list (group lock held).
void group_unlink(ScanGroup *g, ScanNode *s)
{
    group_uncount(g, s);
    (s->pPrev != nullptr ? s->pPrev->pNext : g->pHead) = s->pNext;
    (s->pNext != nullptr ? s->pNext->pPrev : g->pTail) = s->pPrev;
    s->pNext = s->pPrev = nullptr;
    g->scansCount--;
}

bool group_has(ScanGroup *g, const ScanNode *s)
{
    for (ScanNode *n = g->pHead; n != nullptr; n = n->pNext) {
        if (n == s)
            return true;
    }
    return false;
}

// Leaves the group; the group goes back to the pool, or is freed when the
// pool is full, once its last scan left. FALSE when the scan is not in its
// group's list.
bool group_leave(ScanNode *s)
{
    ScanGroup *g = s->pGroup;
    OSAcquireMutexX(&m_pList->spin, "seg_scan_close");
    OSAcquireMutexX(&g->spin, "seg_scan_close");
    if (!group_has(g, s)) {
        OSReleaseMutexX(&g->spin);
        OSReleaseMutexX(&m_pList->spin);
        return false;
    }
    group_unlink(g, s);
    s->pGroup = nullptr;
    bool bFree = false;
    if (g->scansCount == 0) {
        g->deleteThread = s->dwThreadId;
        group_reset_buffers(g);
        g->bValid = false;
        if (m_pList->scanGroupsCount > DB_CFG_SEG_SYNC_SCAN_GROUP_LIST_INIT_SIZE) {
            list_unlink(g);
            bFree = true;
        }
    }
    OSReleaseMutexX(&g->spin);
    OSReleaseMutexX(&m_pList->spin);
    if (bFree)
        group_free(g);
    return true;
}

// Finds or makes the group of a synchronized scan and registers it; false
// when no group can be had.
bool group_join(ScanNode *s)
{
    if (m_pList == nullptr)
        return false;
    OSAcquireMutexX(&m_pList->spin, "seg_scan_open");
    ScanGroup *pUnused = nullptr;
    for (ScanGroup *g = m_pList->pHead; g != nullptr; g = g->pNext) {
        OSAcquireMutexX(&g->spin, "seg_scan_open");
        if (g->bValid && g->bSync && g->segId == s->segId &&
            g->scansCount < DB_CFG_SEG_SYNC_SCAN_GROUP_MAX_ITEMCOUNT) {
            group_register(g, s);
            OSReleaseMutexX(&g->spin);
            OSReleaseMutexX(&m_pList->spin);
            return true;
        }
        if (!g->bValid && pUnused == nullptr)
            pUnused = g;
        OSReleaseMutexX(&g->spin);
    }
    ScanGroup *g = pUnused;
    if (g == nullptr) {
        g = group_new();
        if (g == nullptr) {
            OSReleaseMutexX(&m_pList->spin);
            return false;
        }
        list_append(g);
    }
    OSAcquireMutexX(&g->spin, "seg_scan_open");
    group_reset_buffers(g);
    group_init(g, s->segId);
    group_register(g, s);
    OSReleaseMutexX(&g->spin);
    OSReleaseMutexX(&m_pList->spin);
    return true;
}

// ---------------------------------------------------------------- passes

// The highest extent of PFS page pip (its first page and row id).
bool last_extent_of(ScanNode *s, Uint64_t pip, Uint64_t *pRip)
{
    SortBuffer tmp;
    if (!fill(s, tmp, pip))
        return false;
    *pRip = tmp.v.empty() ? SEG_PIP_NONE : tmp.v.back().ripPfs;
    return true;
}

// Makes the buffer holding PFS page pip the scan's one (a scan of its own):
// the other buffer when it already holds the page, else the other buffer
// filled.
bool take_part(ScanNode *s, Uint64_t pip)
{
    SortBuffer *b = s->aOwn;
    const int nOther = 1 - s->nBuf;
    if (b[nOther].pipPfs != pip && !fill(s, b[nOther], pip))
        return false;
    b[nOther].lwPart = b[s->nBuf].lwPart + 1;
    s->nBuf = nOther;
    s->dwParts++;
    return true;
}

// Sets up the pass of a scan of its own in its direction: the start extent
// and the end extent after which the pass is over.
bool start_pass(ScanNode *s)
{
    if (!find_last_pfs(s))
        return false;
    SortBuffer *b = s->aOwn;
    const bool bOnePage = s->pipLastPfs == s->pipFirstPfs;
    if (s->bForward) {
        // From the first extent of the first PFS page to the last extent of
        // the last PFS page.
        if (!fill(s, b[0], s->pipFirstPfs))
            return false;
        if (!bOnePage && !fill(s, b[1], s->pipLastPfs))
            return false;
        const SortBuffer &last = b[bOnePage ? 0 : 1];
        s->nBuf = 0;
        s->nCursor = 0;
        s->ripStartPfsId = b[0].v.front().ripPfs;
        s->ripEndPfsId = last.v.empty() ? SEG_PIP_NONE : last.v.back().ripPfs;
    } else {
        // From the last extent of the last PFS page back to the lowest
        // extent of the first (none when that is the start itself).
        if (!fill(s, b[1], s->pipFirstPfs))
            return false;
        if (!bOnePage && !fill(s, b[0], s->pipLastPfs))
            return false;
        s->nBuf = bOnePage ? 1 : 0;
        SortBuffer &cur = b[s->nBuf];
        s->nCursor = (Int_t)cur.v.size() - 1;
        s->ripStartPfsId = cur.v.back().ripPfs;
        const SortBuffer &first = b[1];
        s->ripEndPfsId = bOnePage && first.v.size() == 1 ? SEG_PIP_NONE : first.v.front().ripPfs;
    }
    b[0].lwPart = b[1].lwPart = 0;
    b[s->nBuf].lwPart = 1;
    s->byExtentIndex = s->bForward ? 0 : SEG_EXTENT_PAGES - 1;
    s->bStarted = true;
    return !b[s->nBuf].v.empty();
}

// Sets up the pass of a synchronized scan: the lead buffer loaded when the
// group has none yet, the next extent after the place chosen at
// registration as the start, and the extent before it (across the previous
// PFS page, wrapping round the chain) as the end.
bool start_pass_sync(ScanNode *s)
{
    ScanGroup *g = s->pGroup;
    OSAcquireMutexX(&g->spin, "seg_scan_start");
    bool bOk = group_wait_filled(g, s, s->nBuf);
    if (bOk && g->aBuf[s->nBuf].pipPfs == SEG_PIP_NONE) {
        bOk = group_fill(g, s, s->nBuf, s->pipFirstPfs, g->lwParts + 1);
        s->nCursor = -1;
    }
    if (bOk && s->nCursor + 1 < (Int_t)g->aBuf[s->nBuf].v.size()) {
        s->nCursor++;
    } else if (bOk) {
        bOk = group_next_part(g, s);
    }
    // The start and the extent before it are taken under the group lock;
    // a previous PFS page is read after it is let go.
    const SortBuffer &b = g->aBuf[s->nBuf];
    bOk = bOk && !b.v.empty();
    const Int_t c = s->nCursor;
    const Uint64_t pipPfs = b.pipPfs, pipPrev = b.pipPrev;
    if (bOk) {
        s->ripStartPfsId = b.v[c].ripPfs;
        if (c > 0)
            s->ripEndPfsId = b.v[c - 1].ripPfs;
    }
    const bool bNeedPrev = bOk && c == 0;
    const Uint64_t ripOwnLast = bOk ? b.v.back().ripPfs : SEG_PIP_NONE;
    OSReleaseMutexX(&g->spin);
    if (bNeedPrev) {
        Uint64_t pip = pipPrev;
        if (seg_pip_none(pip)) {
            bOk = find_last_pfs(s);
            pip = s->pipLastPfs;
        }
        if (bOk && pip == pipPfs)
            s->ripEndPfsId = ripOwnLast; // one PFS page: its own last extent
        else if (bOk)
            bOk = last_extent_of(s, pip, &s->ripEndPfsId);
    }
    if (!bOk)
        return false;
    s->byExtentIndex = 0;
    s->bStarted = true;
    return true;
}

// Moves a scan of its own to its next extent; false with the pass over
// (bEnd) or on a failure.
bool next_extent(ScanNode *s, bool bSkipMode, bool *pbEnd)
{
    for (;;) {
        SortBuffer *b = &s->aOwn[s->nBuf];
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
            b = &s->aOwn[s->nBuf];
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

// Moves a synchronized scan to its next extent (forward, no SCN test),
// updating its location every interval and at a buffer's last extent.
bool next_extent_sync(ScanNode *s, bool *pbEnd)
{
    ScanGroup *g = s->pGroup;
    OSAcquireMutexX(&g->spin, "seg_scan_next");
    bool bOk = true;
    const bool bLast = s->nCursor + 1 >= (Int_t)g->aBuf[s->nBuf].v.size();
    if (s->byCounter >= DB_CFG_SEG_SCAN_UPDATE_LOCATION_INTERVAL || bLast) {
        s->byCounter = 0;
        bOk = group_update_location(g, s);
    }
    for (; bOk;) {
        if (s->nCursor + 1 < (Int_t)g->aBuf[s->nBuf].v.size()) {
            s->nCursor++;
        } else {
            if (s->dwParts++ >= SCAN_MAX_PARTS) {
                *pbEnd = true;
                bOk = false;
                break;
            }
            bOk = group_next_part(g, s);
            if (!bOk || g->aBuf[s->nBuf].v.empty())
                continue;
        }
        if (g->aBuf[s->nBuf].v[s->nCursor].ripPfs == s->ripStartPfsId) {
            *pbEnd = true;
            bOk = false;
        }
        break;
    }
    s->byExtentIndex = 0;
    OSReleaseMutexX(&g->spin);
    return bOk;
}

// Reads extents ahead for a scan of its own; crossing a buffer's end loads
// the next part into the other buffer, which the scan takes when it gets
// there.
void prefetch_own(ScanNode *s)
{
    PrefetchState st{s->aOwn,           s->nBuf,          s->nCursor,
                     s->bForward,       &s->nPrefetchBuf, &s->dwPrefetchCursor,
                     &s->lwPrefetchPart};
    std::vector<PrefetchRequest> reqs;
    prefetch_collect(
        st,
        [s](int nBuf) -> int {
            if (nBuf != s->nBuf)
                return -1;
            const SortBuffer &b = s->aOwn[nBuf];
            const Uint64_t pip =
                s->bForward ? b.pipNext : (seg_pip_none(b.pipPrev) ? s->pipLastPfs : b.pipPrev);
            SortBuffer &o = s->aOwn[1 - nBuf];
            if (o.pipPfs != pip && !fill(s, o, pip))
                return -1;
            o.lwPart = b.lwPart + 1;
            return 1 - nBuf;
        },
        reqs);
    issue(reqs);
}

// Reads extents ahead for a synchronized group, run by its most advanced
// scan: from the tail the walk may go on into the lead. The requests are
// issued under the group lock, so no scan of the group passes the extents
// before they are asked for; the pool only installs frames and queues the
// reads there, never waiting for a free frame.
void prefetch_sync(ScanNode *s)
{
    ScanGroup *g = s->pGroup;
    std::vector<PrefetchRequest> reqs;
    OSAcquireMutexX(&g->spin, "seg_scan_prefetch");
    if (group_is_head(g, s)) {
        PrefetchState st{g->aBuf,           s->nBuf, s->nCursor, true, &g->nPrefetchBuf, &g->dwPrefetchCursor,
                         &g->lwPrefetchPart};
        prefetch_collect(
            st,
            [g](int nBuf) -> int {
                const SortBuffer &lead = g->aBuf[g->nLead];
                if (nBuf == g->nLead || lead.bIsInReading || lead.lwPart != g->aBuf[nBuf].lwPart + 1)
                    return -1;
                return g->nLead;
            },
            reqs);
        issue(reqs);
    }
    OSReleaseMutexX(&g->spin);
}

void end_pass(ScanNode *s)
{
    s->bEnded = true;
    if (s->pGroup != nullptr) {
        ScanGroup *g = s->pGroup;
        OSAcquireMutexX(&g->spin, "seg_scan_end");
        group_uncount(g, s);
        OSReleaseMutexX(&g->spin);
    }
    ELOGSetLastError_(SEGERR_SCAN_END);
}

// The next page at a level the caller takes; SEG_PIP_NONE at the end
// (SEGERR_SCAN_END) or on a failure.
PageId_t next_page(ScanNode *s, bool bMetaData, bool bSkipMode)
{
    if (s->bEnded) {
        ELOGSetLastError_(SEGERR_SCAN_END);
        return SEG_PIP_NONE;
    }
    if (!s->bStarted) {
        if (!(s->pGroup != nullptr ? start_pass_sync(s) : start_pass(s)))
            return SEG_PIP_NONE;
        if (!bSkipMode)
            s->pGroup != nullptr ? prefetch_sync(s) : prefetch_own(s);
    }
    for (;;) {
        // The scan's buffer keeps its extents while the scan stands on it.
        const ScanExtent &e = bufs_of(s)[s->nBuf].v[s->nCursor];
        while (s->byExtentIndex < SEG_EXTENT_PAGES) {
            const Uint8_t p = s->byExtentIndex;
            s->byExtentIndex =
                s->bForward ? (Uint8_t)(p + 1) : (p == 0 ? SEG_EXTENT_PAGES : (Uint8_t)(p - 1));
            const Uint8_t lv = e.abyLevel[p];
            if ((lv >= 1 && lv <= 6) || (bMetaData && lv == 7))
                return e.pipFirst + p;
        }
        // The extent is finished: the pass is over after its end extent.
        s->byCounter++;
        bool bEnd = seg_pip_none(s->ripEndPfsId) || e.ripPfs == s->ripEndPfsId;
        if (!bEnd && (s->pGroup != nullptr ? next_extent_sync(s, &bEnd) : next_extent(s, bSkipMode, &bEnd))) {
            if (!bSkipMode)
                s->pGroup != nullptr ? prefetch_sync(s) : prefetch_own(s);
            continue;
        }
        if (bEnd)
            end_pass(s);
        return SEG_PIP_NONE;
    }
}

// A synchronized scan whose first call goes backward leaves its group and
// runs as a scan of its own.
void begin_direction(ScanNode *s, Bool_t bAhead)
{
    if (s->bStarted) {
        // A pass keeps the direction it started in.
        KV_ASSERT(s->bForward == (bAhead != FALSE));
        return;
    }
    s->bForward = bAhead != FALSE;
    if (!s->bForward && s->pGroup != nullptr) {
        (void)group_leave(s);
        s->nBuf = 0;
        s->nCursor = -1;
    }
}

} // namespace

void SEGScanSetPrefetchHooks(const SEGScanPrefetchHooks_t *pHooks)
{
    m_prefetch = pHooks != nullptr ? *pHooks : SEGScanPrefetchHooks_t{BUFPrefetchRange, BUFPrefetchPages};
}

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
    if (m_pList != nullptr)
        return TRUE;
    m_pList = new (std::nothrow) ScanGroupList();
    if (m_pList == nullptr)
        return FALSE;
    OSInitializeMutex(&m_pList->spin, SPIN_SEG_GROUP_SCAN_LIST, 0, 0);
    for (Count_t i = 0; i < DB_CFG_SEG_SYNC_SCAN_GROUP_LIST_INIT_SIZE; i++) {
        ScanGroup *g = group_new();
        if (g == nullptr) {
            seg_scan_shutdown();
            return FALSE;
        }
        list_append(g);
    }
    return TRUE;
}

void seg_scan_shutdown(void)
{
    if (m_pList == nullptr)
        return;
    while (ScanGroup *g = m_pList->pHead) {
        list_unlink(g);
        group_free(g);
    }
    OSDestroyMutex(&m_pList->spin);
    delete m_pList;
    m_pList = nullptr;
}

Handle_t SEGOpenSegmentScan(SegId_t segId, Scn_t snapScn, Bool_t bSync)
{
    ScanNode *s = new (std::nothrow) ScanNode();
    if (s == nullptr)
        return nullptr;
    s->segId = segId & SEG_ID_MASK48;
    s->snapScn = snapScn;
    s->pipFirstPfs = first_pfs(s->segId);
    s->dwThreadId = OSGetCurrentThreadId();
    if (bSync == TRUE && !group_join(s)) {
        delete s;
        return nullptr;
    }
    return s;
}

PageId_t SEGNextDataPage(Handle_t hScan, Bool_t bAhead, Bool_t bMetaData)
{
    ScanNode *s = static_cast<ScanNode *>(hScan);
    begin_direction(s, bAhead);
    return next_page(s, bMetaData != FALSE, false);
}

Bool_t SEGSkipDataPages(Handle_t hScan, Bool_t bAhead, Count_t dwPageNum)
{
    ScanNode *s = static_cast<ScanNode *>(hScan);
    begin_direction(s, bAhead);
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
    if (s->pGroup != nullptr && !group_leave(s))
        return FALSE;
    delete s;
    return TRUE;
}
