// Segment scans against a model of the segment read from the page layouts
// alone: the PFS chain, each PFS page's used extent items in physical order
// and every page's level; forward, backward, with the segment's own pages,
// skipping, and passing extents added after the scan's snapshot.
#include "src/storage/segment/seg_scan.h"

#include <algorithm>
#include <atomic>
#include <set>
#include <vector>

#include "src/os/os_rlock.h"
#include "src/os/os_thread.h"
#include "tests/storage/segment/seg_scan_env.h"

using namespace segtest;

namespace {

class SegScan : public SegScanEnv {};

} // namespace

TEST_F(SegScan, OneExtentSegment)
{
    SegInfo_t si = Info(1);
    Create(si);
    // Two data pages formatted on the segment's only extent.
    for (Uint32_t k : {3u, 6u}) {
        PageP_t pp = BUFAlloc(seg_pip_file(si.segId), seg_pip_page(si.segId) + k);
        ASSERT_NE(pp, nullptr);
        ASSERT_TRUE(seg_page_init(kXid, pp, si.segId, seg_rip((si.segId & kMask48) + 1, 0), FALSE));
        BUFUnlatch(pp);
    }
    const std::vector<ModelExtent> m = Model(si.segId);
    ASSERT_EQ(m.size(), 1u);
    const Uint64_t first = si.segId & kMask48;
    EXPECT_EQ(Scan(si.segId, true, false), (std::vector<Uint64_t>{first + 3, first + 6}));
    EXPECT_EQ(Scan(si.segId, true, true), (std::vector<Uint64_t>{first, first + 1, first + 3, first + 6}));
    EXPECT_EQ(Scan(si.segId, false, false), (std::vector<Uint64_t>{first + 6, first + 3}));
}

TEST_F(SegScan, PassesFollowTheModelForwardBackwardAndSkipping)
{
    SegInfo_t si = Info(3);
    Create(si);
    Extend(si, 230); // a second PFS page and a PI root
    Fill(si, 150);
    const std::vector<ModelExtent> m = Model(si.segId);
    ASSERT_GT(m.size(), 200u);
    for (bool bMeta : {false, true}) {
        SCOPED_TRACE(bMeta);
        const std::vector<Uint64_t> fwd = Expected(m, bMeta);
        EXPECT_EQ(Scan(si.segId, true, bMeta), fwd);
        EXPECT_EQ(Scan(si.segId, false, bMeta), std::vector<Uint64_t>(fwd.rbegin(), fwd.rend()));
    }
    // Skipping k pages at levels 1 to 6 lands on the k-th of them.
    const std::vector<Uint64_t> fwd = Expected(m, false);
    for (size_t k : {size_t(0), size_t(1), size_t(37), fwd.size() - 1}) {
        Handle_t h = SEGOpenSegmentScan(si.segId, Scn_t{}, FALSE);
        ASSERT_TRUE(SEGSkipDataPages(h, TRUE, (Count_t)k));
        EXPECT_EQ(SEGNextDataPage(h, TRUE, FALSE) & kMask48, fwd[k]) << k;
        EXPECT_TRUE(SEGCloseSegmentScan(h));
    }
    Handle_t h = SEGOpenSegmentScan(si.segId, Scn_t{}, FALSE);
    EXPECT_TRUE(SEGSkipDataPages(h, TRUE, (Count_t)fwd.size() + 10)) << "the pass ends first";
    EXPECT_EQ(SEGNextDataPage(h, TRUE, FALSE), SEG_PIP_NONE);
    EXPECT_TRUE(SEGCloseSegmentScan(h));
}

TEST_F(SegScan, ExtentsNewerThanTheSnapshotArePassed)
{
    SegInfo_t si = Info(2);
    Create(si);
    Fill(si, 10);
    // Extents added at SCN 0x9000, after a snapshot at 0x6000; the pages in
    // them formatted by the search.
    PageP_t sh = BUFLatch(seg_pip_file(si.segId), seg_pip_page(si.segId), kX, nullptr);
    ASSERT_NE(sh, nullptr);
    Scn_t late;
    late.QuadPart = 0x9000;
    PageId_t resume = SEG_PIP_NONE;
    ASSERT_TRUE(seg_seg_extend(kXid, sh, &si, late, 4, &resume, FALSE));
    BUFUnlatch(sh);
    Fill(si, 40);
    const std::vector<ModelExtent> m = Model(si.segId);
    size_t nLate = 0;
    for (const ModelExtent &e : m)
        nLate += e.scn == 0x9000 ? 1 : 0;
    ASSERT_EQ(nLate, 4u);
    const std::vector<Uint64_t> all = Expected(m, false), early = Expected(m, false, 0x6000);
    ASSERT_LT(early.size(), all.size());
    EXPECT_EQ(Scan(si.segId, true, false, 0x6000), early);
    EXPECT_EQ(Scan(si.segId, true, false, 0), all);
    EXPECT_EQ(Scan(si.segId, true, false, 0x9000), all);
}

TEST(SegScanStartup, SettingsAreAdjusted)
{
    struct Case {
        Count_t cap, win, interval, pool, items;
        Count_t wantCap, wantWin, wantInterval, wantItems;
    } aCases[] = {
        {200, 1024, 8, 8192, 50, 200, 1024, 8, 50},  // defaults stay
        {200, 1024, 8, 2048, 50, 200, 256, 2, 50},   // a small pool
        {10, 1024, 8, 8192, 150, 200, 1024, 8, 100}, // capacity and item count bounded
        {200, 1700, 8, 65536, 50, 200, 200, 1, 50},  // a window the buffer cannot hold
        {300, 1001, 4, 65536, 50, 300, 1000, 4, 50}, // rounded to whole extents
    };
    for (const Case &c : aCases) {
        DB_CFG_SEG_SYNC_SCAN_GROUP_BUFFER_EXTENT_COUNT = c.cap;
        DB_CFG_SEG_SCAN_GROUP_WINDOW_SIZE = c.win;
        DB_CFG_SEG_SCAN_UPDATE_LOCATION_INTERVAL = c.interval;
        DB_CFG_SEG_SYNC_SCAN_GROUP_MAX_ITEMCOUNT = c.items;
        const Count_t saved = DB_CFG_BUF_DATA_BUFFER_PAGES;
        DB_CFG_BUF_DATA_BUFFER_PAGES = c.pool;
        EXPECT_TRUE(seg_scan_startup());
        DB_CFG_BUF_DATA_BUFFER_PAGES = saved;
        EXPECT_EQ(DB_CFG_SEG_SYNC_SCAN_GROUP_BUFFER_EXTENT_COUNT, c.wantCap) << c.win;
        EXPECT_EQ(DB_CFG_SEG_SCAN_GROUP_WINDOW_SIZE, c.wantWin) << c.win;
        EXPECT_EQ(DB_CFG_SEG_SCAN_UPDATE_LOCATION_INTERVAL, c.wantInterval) << c.win;
        EXPECT_EQ(DB_CFG_SEG_SYNC_SCAN_GROUP_MAX_ITEMCOUNT, c.wantItems) << c.win;
    }
    DB_CFG_SEG_SYNC_SCAN_GROUP_BUFFER_EXTENT_COUNT = 200;
    DB_CFG_SEG_SCAN_GROUP_WINDOW_SIZE = 1024;
    DB_CFG_SEG_SCAN_UPDATE_LOCATION_INTERVAL = 8;
    DB_CFG_SEG_SYNC_SCAN_GROUP_MAX_ITEMCOUNT = 50;
}

// Scans run while two threads take pages through the space search, which
// formats pages and extends the segment: no pass hands a page out twice,
// and every page in use before a pass opened comes in it.
TEST_F(SegScan, PassesWhileOtherThreadsAllocate)
{
    SegInfo_t si = Info(2, 2, 0);
    Create(si);
    Fill(si, 20);
    Allocators alloc(si, 2, 400);
    for (int nPass = 0; nPass < 12; nPass++) {
        const std::vector<Uint64_t> before = Expected(Model(si.segId), false);
        const bool bAhead = nPass % 2 == 0;
        const std::vector<Uint64_t> got = Scan(si.segId, bAhead, false);
        const std::set<Uint64_t> seen(got.begin(), got.end());
        EXPECT_EQ(seen.size(), got.size()) << "a page handed out twice in pass " << nPass;
        for (Uint64_t p : before)
            EXPECT_EQ(seen.count(p), 1u) << "page " << seg_pip_page(p) << " missing from pass " << nPass;
    }
    EXPECT_EQ(alloc.Stop(), 0);
    EXPECT_EQ(Scan(si.segId, true, false), Expected(Model(si.segId), false));
}
