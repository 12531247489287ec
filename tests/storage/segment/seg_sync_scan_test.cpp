// Synchronized segment scans and the scans' read-ahead, against the model
// of the segment read from the page layouts: a scan joining a running group
// starts on the extent the group stands on and goes once round the
// segment; threads scanning in one group each see every page once, also
// while other threads allocate; a scan too far ahead of the slowest waits
// for it; a wait on a scan of the same thread is refused instead of hanging;
// the pages read ahead are those about to be handed out.
#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "src/os/os_elog.h"
#include "src/os/os_thread.h"
#include "tests/storage/segment/seg_scan_env.h"

using namespace segtest;

namespace {

// The read-ahead requests, as pages (ranges expanded).
struct Requests {
    std::mutex m;
    std::set<Uint64_t> pages;
    size_t nRanges = 0, nLists = 0;
};
Requests *g_pReq = nullptr;

Bool_t RecordRange(Id16_t f, Id32_t p, Count32_t n)
{
    std::lock_guard<std::mutex> g(g_pReq->m);
    g_pReq->nRanges++;
    for (Count32_t i = 0; i < n; i++)
        g_pReq->pages.insert(seg_pip(f, p + i));
    return TRUE;
}
Bool_t RecordList(Count32_t n, PageIdPart_t *a)
{
    std::lock_guard<std::mutex> g(g_pReq->m);
    g_pReq->nLists++;
    for (Count32_t i = 0; i < n; i++)
        g_pReq->pages.insert(seg_pip(a[i].wFileId, a[i].dwPageId));
    return TRUE;
}
bool Requested(Uint64_t pip)
{
    std::lock_guard<std::mutex> g(g_pReq->m);
    return g_pReq->pages.count(pip & kMask48) != 0;
}

class SegSyncScan : public SegScanEnv {
protected:
    void SetUp() override
    {
        // A pool of 512 frames makes the window 64 pages (8 extents) and
        // the location interval 0 (every extent).
        StartSeg(512, 700);
        g_pReq = &req_;
        SEGScanPrefetchHooks_t h{RecordRange, RecordList};
        SEGScanSetPrefetchHooks(&h);
    }
    void TearDown() override
    {
        SEGScanSetPrefetchHooks(nullptr);
        g_pReq = nullptr;
        SegScanEnv::TearDown();
    }

    // A segment of three PFS pages with pages at every level here and there.
    SegInfo_t Segment(int nPages)
    {
        SegInfo_t si = Info(3);
        Create(si);
        Extend(si, 450);
        Fill(si, nPages);
        return si;
    }

    Requests req_;
};

// The model's pages from the first page of the extent holding pip onwards,
// then from the start up to before that extent.
std::vector<Uint64_t> Rotated(const std::vector<Uint64_t> &v, Uint64_t pip)
{
    size_t k = 0;
    while (k < v.size() && (v[k] & ~7ull) != (pip & ~7ull))
        k++;
    std::vector<Uint64_t> out(v.begin() + k, v.end());
    out.insert(out.end(), v.begin(), v.begin() + k);
    return out;
}

// A synchronized scan driven by a thread of its own, which opens it (the
// wait-for chain names the scan's thread), takes nFirst pages, says so
// (phase 1), waits until the test lets it go on (go), and runs to the end.
struct Scanner {
    explicit Scanner(SegId_t id) : segId(id) {}
    SegId_t segId;
    size_t nFirst = 0;
    std::vector<Uint64_t> got;
    Uint32_t dwEnd = 0;
    bool bAllRequested = true;
    Uint64_t dwFirstMissing = 0;
    size_t nMissingAt = 0;
    std::atomic<int> phase{0}; // 1 opened and nFirst taken, 2 done
    std::atomic<bool> go{false};
    std::atomic<size_t> n{0};
    Thread_t tid = 0;
};

void *RunScanner(void *p)
{
    Scanner *sc = static_cast<Scanner *>(p);
    Handle_t h = SEGOpenSegmentScan(sc->segId, Scn_t{}, TRUE);
    PageId_t pip = 0;
    for (size_t i = 0;
         h != nullptr && i < sc->nFirst && (pip = SEGNextDataPage(h, TRUE, FALSE)) != SEG_PIP_NONE; i++) {
        sc->got.push_back(pip & kMask48);
        sc->n++;
    }
    sc->phase = 1;
    while (!sc->go.load())
        os_sleep(1);
    while (h != nullptr && (pip = SEGNextDataPage(h, TRUE, FALSE)) != SEG_PIP_NONE) {
        if (sc->bAllRequested && !Requested(pip)) {
            sc->bAllRequested = false;
            sc->dwFirstMissing = seg_pip_page(pip);
            sc->nMissingAt = sc->got.size();
        }
        sc->got.push_back(pip & kMask48);
        sc->n++;
    }
    sc->dwEnd = ELOGGetLastError();
    if (h == nullptr || !SEGCloseSegmentScan(h))
        sc->dwEnd = 0;
    sc->phase = 2;
    SEGDetatch();
    return nullptr;
}

void Start(Scanner &sc)
{
    sc.tid = OSCreateThread(RunScanner, &sc, 0, "sync_scanner");
    ASSERT_NE(sc.tid, 0);
    while (sc.phase.load() < 1)
        os_sleep(1);
}

} // namespace

// A scans part of the way; B joins and starts on the extent A stands on:
// each goes once round the segment in the model's order, B's rotated to its
// start, every page read ahead before it is handed out. A scan of its own
// over the same segment is read ahead in runs, never a page that was never
// formatted or is the segment's own.
TEST_F(SegSyncScan, ALateScanStartsWhereTheGroupIsAndGoesOnceRound)
{
    SegInfo_t si = Segment(380);
    const std::vector<ModelExtent> m = Model(si.segId);
    const std::vector<Uint64_t> all = Expected(m, false);
    ASSERT_GT(m.size(), 400u);

    Scanner a{si.segId}, b{si.segId};
    const size_t k = all.size() * 2 / 3; // into the second PFS page
    a.nFirst = k;
    Start(a);
    ASSERT_EQ(a.got.size(), k);
    Start(b); // joins while A stands still
    a.go = b.go = true;
    OSWaitThreadToFinish(a.tid);
    OSWaitThreadToFinish(b.tid);
    EXPECT_EQ(a.dwEnd, SEGERR_SCAN_END);
    EXPECT_EQ(b.dwEnd, SEGERR_SCAN_END);
    EXPECT_EQ(a.got, all);
    EXPECT_EQ(b.got, Rotated(all, a.got[k - 1]));
    EXPECT_NE(b.got.front() & ~7ull, all.front() & ~7ull) << "B started in the middle";
    EXPECT_TRUE(a.bAllRequested && b.bAllRequested)
        << "a page handed out before it was read ahead: " << a.dwFirstMissing << " at " << a.nMissingAt
        << ", " << b.dwFirstMissing << " at " << b.nMissingAt;

    // Read-ahead of a scan of its own, forward and backward.
    std::map<Uint64_t, Uint8_t> level;
    for (const ModelExtent &e : m)
        for (int i = 0; i < 8; i++)
            level[e.first + i] = e.lv[i];
    for (bool bAhead : {true, false}) {
        req_.pages.clear();
        Handle_t h = SEGOpenSegmentScan(si.segId, Scn_t{}, FALSE);
        size_t n = 0;
        std::set<Uint64_t> reached;
        for (PageId_t pip; (pip = SEGNextDataPage(h, bAhead ? TRUE : FALSE, FALSE)) != SEG_PIP_NONE; n++) {
            ASSERT_TRUE(Requested(pip)) << "page " << seg_pip_page(pip) << " not read ahead";
            reached.insert(pip & kMask48 & ~7ull);
            // Never more than 64 extents ahead.
            std::lock_guard<std::mutex> g(req_.m);
            ASSERT_LE(req_.pages.size(), (reached.size() + 64) * 8);
        }
        EXPECT_EQ(n, all.size());
        EXPECT_TRUE(SEGCloseSegmentScan(h));
        for (Uint64_t p : req_.pages)
            EXPECT_TRUE(level[p] >= 1 && level[p] <= 6)
                << "read ahead page " << seg_pip_page(p) << " at level " << (int)level[p];
    }
    EXPECT_GT(req_.nRanges, 0u);
    EXPECT_GT(req_.nLists, 0u);
}

// Four threads scan the segment in one group, three passes each, while two
// threads take pages through the space search (formatting pages and
// extending the segment): no pass hands a page out twice and every page in
// use before the scans began comes in every pass.
TEST_F(SegSyncScan, ThreadsInAGroupSeeEveryPageOnceWhileOthersAllocate)
{
    SegInfo_t si = Segment(200);
    const std::vector<Uint64_t> before = Expected(Model(si.segId), false);
    Allocators alloc(si, 2, 300);
    std::atomic<int> failures{0};
    // Each scanning thread starts once the one before it has handed out
    // 60 pages, so it joins a running group.
    struct Passes {
        SegId_t segId;
        const std::vector<Uint64_t> *pBefore;
        std::atomic<int> *pFailures;
        const std::atomic<size_t> *pPrevProgress;
        std::atomic<size_t> progress{0};
        int nStartedMidway = 0;
    };
    std::vector<Passes> aScan(4);
    for (size_t i = 0; i < aScan.size(); i++) {
        aScan[i].segId = si.segId;
        aScan[i].pBefore = &before;
        aScan[i].pFailures = &failures;
        aScan[i].pPrevProgress = i == 0 ? nullptr : &aScan[i - 1].progress;
    }
    std::vector<Thread_t> aThreads;
    for (Passes &ps : aScan) {
        aThreads.push_back(OSCreateThread(
            [](void *p) -> void * {
                Passes *ps = static_cast<Passes *>(p);
                while (ps->pPrevProgress != nullptr && ps->pPrevProgress->load() < 60)
                    os_sleep(1);
                for (int nPass = 0; nPass < 3; nPass++) {
                    Handle_t h = SEGOpenSegmentScan(ps->segId, Scn_t{}, TRUE);
                    std::vector<Uint64_t> got;
                    for (PageId_t pip;
                         h != nullptr && (pip = SEGNextDataPage(h, TRUE, FALSE)) != SEG_PIP_NONE;) {
                        got.push_back(pip & kMask48);
                        ps->progress++;
                    }
                    const std::set<Uint64_t> seen(got.begin(), got.end());
                    bool bOk =
                        h != nullptr && ELOGGetLastError() == SEGERR_SCAN_END && seen.size() == got.size();
                    for (Uint64_t pip : *ps->pBefore)
                        bOk = bOk && seen.count(pip) == 1;
                    if (!got.empty() && (got.front() & ~7ull) != (ps->pBefore->front() & ~7ull))
                        ps->nStartedMidway++;
                    if (!bOk || !SEGCloseSegmentScan(h))
                        (*ps->pFailures)++;
                }
                SEGDetatch();
                return nullptr;
            },
            &ps, 0, "seg_sync_scan"));
        ASSERT_NE(aThreads.back(), 0);
    }
    for (Thread_t t : aThreads)
        OSWaitThreadToFinish(t);
    EXPECT_EQ(alloc.Stop(), 0);
    EXPECT_EQ(failures.load(), 0);
    int nMidway = 0;
    for (const Passes &ps : aScan)
        nMidway += ps.nStartedMidway;
    EXPECT_GT(nMidway, 0) << "no pass joined a running group";
    EXPECT_EQ(Scan(si.segId, true, false, 0, true), Expected(Model(si.segId), false));
}

// B joins A's group and runs while A stands still: B stops at a location
// update once it is more than the window (64 pages) ahead, waiting for A's
// thread; A moving on lets it go, and both end with every page once.
TEST_F(SegSyncScan, AScanTooFarAheadWaitsForTheSlowest)
{
    ASSERT_EQ(DB_CFG_SEG_SCAN_GROUP_WINDOW_SIZE, 64u);
    SegInfo_t si = Segment(380);
    const std::vector<Uint64_t> all = Expected(Model(si.segId), false);
    // A opens on this thread; B opens in its own and joins before A's
    // first page, then runs while A stands on its first extent.
    Handle_t a = SEGOpenSegmentScan(si.segId, Scn_t{}, TRUE);
    ASSERT_NE(a, nullptr);
    Scanner b{si.segId};
    Start(b);
    std::vector<Uint64_t> got;
    const PageId_t first = SEGNextDataPage(a, TRUE, FALSE);
    ASSERT_NE(first, SEG_PIP_NONE);
    got.push_back(first & kMask48);
    b.go = true;
    const Thread_t self = OSGetCurrentThreadId();
    for (int i = 0; i < 1000 && OSGetThreadWaiting(b.tid) != self && b.phase.load() < 2; i++)
        os_sleep(5);
    EXPECT_EQ(OSGetThreadWaiting(b.tid), self) << "B waits for A's thread";
    EXPECT_LT(b.phase.load(), 2);
    // B got at most the window and the extents at either end of it.
    EXPECT_LE(b.n.load(), (size_t)(64 + 8 + 8));
    EXPECT_GT(b.n.load(), 0u);
    for (PageId_t pip; (pip = SEGNextDataPage(a, TRUE, FALSE)) != SEG_PIP_NONE;)
        got.push_back(pip & kMask48);
    EXPECT_EQ(ELOGGetLastError(), SEGERR_SCAN_END);
    OSWaitThreadToFinish(b.tid);
    EXPECT_EQ(got, all);
    EXPECT_EQ(b.got, all) << "B joined A before A's first extent";
    EXPECT_EQ(b.dwEnd, SEGERR_SCAN_END);
    EXPECT_TRUE(SEGCloseSegmentScan(a));
}

// Two synchronized scans of one segment on one thread: the one that runs
// ahead would wait for the other, which this thread drives; the wait is
// refused with the deadlock code instead of hanging. Closing the other lets
// a new pass run to its end; a synchronized scan that starts backward runs
// alone.
TEST_F(SegSyncScan, AWaitOnTheSameThreadIsRefused)
{
    SegInfo_t si = Segment(380);
    const std::vector<Uint64_t> all = Expected(Model(si.segId), false);
    Handle_t x = SEGOpenSegmentScan(si.segId, Scn_t{}, TRUE);
    Handle_t y = SEGOpenSegmentScan(si.segId, Scn_t{}, TRUE);
    size_t n = 0;
    PageId_t pip;
    while ((pip = SEGNextDataPage(x, TRUE, FALSE)) != SEG_PIP_NONE)
        n++;
    EXPECT_EQ(ELOGGetLastError(), OS_ERR_THREAD_DEADLOCK);
    EXPECT_LT(n, all.size());
    EXPECT_TRUE(SEGCloseSegmentScan(x));
    EXPECT_TRUE(SEGCloseSegmentScan(y));
    EXPECT_EQ(Scan(si.segId, true, false, 0, true), all);
    EXPECT_EQ(Scan(si.segId, false, false, 0, true), std::vector<Uint64_t>(all.rbegin(), all.rend()));
}
