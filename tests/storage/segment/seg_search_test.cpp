// Searching the free-space tree: pages at or below a level inside one PFS
// page, the batch search over its cursors with automatic extension, the
// extension rule, and wholly unused extents.
#include <set>

#include "src/storage/segment/seg_dp_search.h"
#include "tests/storage/segment/seg_walker.h"

using namespace segtest;

namespace {

constexpr AcXid_t kXid = {{5, 0}};

TEST(SegSearchRules, CursorsAndExtensionCounts)
{
    // The expected counts fit the number of extents less one, held between 1 and 4: 3 extents give
    // 2 cursors, 4 give 3, and 100 still give 4.
    const std::pair<Uint64_t, Count_t> cursors[] = {{1, 1}, {2, 1}, {3, 2}, {4, 3}, {5, 4}, {100, 4}};
    for (auto [ext, c] : cursors) {
        EXPECT_EQ(pfs_tree_cursor_count(ext), c) << ext << " extents";
    }
    // Sizes are in extents. A row with a nonzero dwCode must fail with that code, and its dwCount
    // is not looked at.
    struct Row {
        Uint8_t byPct;
        Uint64_t lwNextExt, lwMaxExt, lwSizeExt;
        Uint32_t dwCode; // 0: succeeds with dwCount
        Count32_t dwCount;
    };
    // A percentage of the current size gives the count (10% of 100 is 10), otherwise the next size
    // does. Small results come out as 4 (10% of 30 is 3, and a next size of 2), while 200% of
    // 10000 stops at 16384. The room left below a nonzero maximum cuts the count last, so 102 less
    // 100 leaves 2 of the 10. With neither percentage nor next size there is no extension, and a
    // size at or above the maximum is refused.
    const Row rows[] = {
        {10, 0, 0, 100, 0, 10},
        {10, 0, 0, 30, 0, 4},
        {200, 0, 0, 10000, 0, 16384},
        {0, 6, 0, 3, 0, 6},
        {0, 2, 0, 3, 0, 4},
        {10, 0, 102, 100, 0, 2},
        {0, 0, 0, 5, SEGERR_NO_EXTENSION, 0},
        {0, 8, 7, 7, SEGERR_AT_MAX_SIZE, 0},
        {0, 8, 5, 7, SEGERR_AT_MAX_SIZE, 0},
    };
    for (const Row &r : rows) {
        SegInfo_t si = SegInfoOf(0, 1, r.lwNextExt, r.lwMaxExt);
        si.byPctIncrease = r.byPct;
        Count32_t n = 0;
        // Cleared for each row, so that a code left by an earlier failing row cannot pass for this
        // one's.
        ELOGClearLastError();
        const Bool_t bOk = seg_extension_extents(&si, r.lwSizeExt * 65536, &n);
        EXPECT_EQ(bOk != 0, r.dwCode == 0) << "pct " << (int)r.byPct << " size " << r.lwSizeExt;
        if (r.dwCode == 0) {
            EXPECT_EQ(n, r.dwCount) << "pct " << (int)r.byPct << " size " << r.lwSizeExt;
        } else {
            EXPECT_EQ(ELOGGetLastError(), r.dwCode);
        }
    }
}

class SegSearch : public SegEnv {
protected:
    // A pool of 256 frames over a file of 400 extents, which is 3200 pages.
    void SetUp() override { StartSeg(256, 400); }

    // Formats page of the segment at position pos of the extent listed by
    // (pfs, item) and gives it a level, as an access method would.
    void Format(SegId_t id, Uint64_t pfs, int item, Uint64_t page, Uint8_t lv)
    {
        PageP_t pp = BUFAlloc(kFile, seg_pip_page(page));
        ASSERT_NE(pp, nullptr);
        ASSERT_TRUE(seg_page_init(kXid, pp, id, seg_rip(pfs, (Uint16_t)item), FALSE));
        ASSERT_TRUE(BUFPreUpdate(kXid, pp));
        // The level goes into the page first, and SEGUpdatePageInfo then carries it to the PFS
        // page named by the page's own rip. The byte is set without a redo record, so the page no
        // longer matches the replay of its formatting record; the tests that use this helper do
        // not call CheckRedo.
        pp->byPagePfs = lv;
        ASSERT_TRUE(BUFMarkDirty(pp, kXid, 1));
        ASSERT_TRUE(SEGUpdatePageInfo(kXid, pp, 1));
        BUFUnlatch(pp);
    }
};

TEST_F(SegSearch, InsideOnePfsPage)
{
    SegInfo_t si = Info(1);
    const SegId_t id = SEGCreateSegment(kXid, &si);
    ASSERT_NE(id, SEG_ID_NONE);
    // Positions 2-7: levels 5, 3, 6, 2, 5, 4.
    const Uint8_t levels[6] = {5, 3, 6, 2, 5, 4};
    // In a segment of one extent, page 0 is the header and page 1 the PFS page, which lists the
    // extent as item 0. That leaves pages 2 to 7 for data.
    for (int pos = 2; pos < 8; pos++) {
        Format(id, id + 1, 0, id + pos, levels[pos - 2]);
    }
    PageP_t pfs = BUFLatch(kFile, seg_pip_page(id) + 1, kS, nullptr);
    ASSERT_NE(pfs, nullptr);
    PfsSearchP_t h = pfs_begin_search(pfs, 0);
    ASSERT_NE(h, nullptr);
    std::vector<std::pair<Uint64_t, int>> hits;
    for (;;) {
        // The level is the bound on the way in and the page's level on the way out, so it is set
        // again for each call; otherwise the hit at level 2 would lower the bound for the rest.
        Uint8_t lv = 3;
        Uint64_t rip = 0;
        const PageId_t pip = pfs_search_next(h, &lv, &rip);
        if (seg_pip_none(pip)) {
            break;
        }
        // The low 48 bits of a rip are the PFS page, and the position inside it lies above them.
        EXPECT_EQ(rip & kMask48, id + 1);
        EXPECT_EQ(seg_rip_item(rip), pip - id) << "position = item x 8 + page";
        hits.emplace_back(pip - id, lv);
    }
    // With bound 3, only positions 3 (level 3) and 5 (level 2) qualify, in page order.
    EXPECT_EQ(hits, (std::vector<std::pair<Uint64_t, int>>{{3, 3}, {5, 2}}));
    Uint8_t lv = 1;
    Uint64_t rip = 0;
    EXPECT_TRUE(seg_pip_none(pfs_search_next(h, &lv, &rip))) << "a bound below every level: none";
    h->wSearchCursor = 1600;
    // Bound 6 admits all six pages, so the empty answer comes from the cursor alone, and the
    // following call finds a page once the cursor is back at 0.
    lv = 6;
    EXPECT_TRUE(seg_pip_none(pfs_search_next(h, &lv, &rip)));
    EXPECT_EQ(h->wSearchCursor, 0) << "a cursor past the end starts again";
    EXPECT_FALSE(seg_pip_none(pfs_search_next(h, &lv, &rip)));
    EXPECT_EQ(pfs_get_unint_extent(pfs, 0), 0xFFFF) << "no extent is wholly unused";
    pfs_end_search(h);
    BUFUnlatch(pfs);
}

TEST_F(SegSearch, BatchSearchCoversTheSegmentThenExtends)
{
    SegInfo_t si = Info(3, 2, 9);
    const SegId_t id = SEGCreateSegment(kXid, &si);
    ASSERT_NE(id, SEG_ID_NONE);
    // Checks and drains the records of the creation, leaving those of the search and its
    // extensions for the second call.
    CheckRedo();
    PfsTreeSearchHandleP_t h = pfs_tree_begin_search(&si, nullptr);
    ASSERT_NE(h, nullptr);
    // Never-formatted pages of the segment, not handed out again once
    // formatted (as the search cache's user does); when the
    // walk comes round the segment grows by its next size (2 extents) until
    // its maximum of 9 extents stops the search with the code.
    std::set<Uint64_t> seen;
    PageId_t pip[8];
    Uint8_t lv[8];
    Uint64_t rip[8];
    Count_t n = 0;
    // Nine extents hold 72 pages, so 40 rounds are ample; the limit turns a search that never runs
    // dry into a failure instead of a hang.
    for (int round = 0; round < 40; round++) {
        ELOGClearLastError();
        n = pfs_tree_search_avail_pages(kXid, SnapshotScn(kXid), h, 5, 0, pip, lv, rip);
        // Walked again after each search, since the search itself may have added extents.
        const WalkedSeg now = Walker::Walk(id);
        std::set<Uint64_t> batch; // two cursors may meet on one page: the cache keeps a page once
        for (Count_t i = 0; i < n; i++) {
            if (!batch.insert(pip[i]).second) {
                continue;
            }
            EXPECT_EQ(lv[i], 0);
            ASSERT_EQ(now.where.count(pip[i]), 1u) << "a never-formatted page of the segment";
            EXPECT_EQ(rip[i] & kMask48, now.where.at(pip[i]).first);
            EXPECT_EQ(seg_rip_item(rip[i]), now.where.at(pip[i]).second);
            EXPECT_TRUE(seen.insert(pip[i]).second) << "not handed out again once formatted";
            // Taken into use as a search hands it out: formatted, level 1.
            PageP_t pp = BUFAlloc(kFile, seg_pip_page(pip[i]));
            // Formatting takes the page off level 0, which keeps later rounds from returning it.
            ASSERT_TRUE(seg_page_init(kXid, pp, id, rip[i], FALSE));
            BUFUnlatch(pp);
        }
        if (n < 5) {
            break;
        }
    }
    EXPECT_LT(n, 5u);
    EXPECT_EQ(ELOGGetLastError(), SEGERR_AT_MAX_SIZE);
    WalkedSeg w = Walker::Walk(id);
    EXPECT_EQ(w.extents.size(), 9u);
    CheckRedo();
    pfs_tree_end_search(h);
}

TEST_F(SegSearch, UnusedExtentsOfAPfsPage)
{
    SegInfo_t si = Info(1);
    const SegId_t id = SEGCreateSegment(kXid, &si);
    // seg_seg_extend expects the header latched exclusive by its caller.
    PageP_t sh = BUFLatch(kFile, seg_pip_page(id), kX, nullptr);
    PageId_t resume = SEG_PIP_NONE;
    ASSERT_TRUE(seg_seg_extend(kXid, sh, &si, SnapshotScn(kXid), 3, &resume, TRUE));
    BUFUnlatch(sh);
    WalkedSeg w = Walker::Walk(id);
    // One PFS page in the chain means that all four extents are items 0 to 3 of page id + 1.
    ASSERT_EQ(w.chain.size(), 1u);
    // Item 2 gets a formatted page: items 1 and 3 stay wholly unused.
    const Uint64_t ext2 = w.extents[2];
    Format(id, id + 1, 2, ext2 + 4, 3);
    PageP_t pfs = BUFLatch(kFile, seg_pip_page(id) + 1, kS, nullptr);
    // Item 0 holds the header and the PFS page, so the first wholly unused extent is item 1. From
    // item 2, which has a formatted page, the search moves on to 3, and from 4 on nothing is
    // listed.
    EXPECT_EQ(pfs_get_unint_extent(pfs, 0), 1);
    EXPECT_EQ(pfs_get_unint_extent(pfs, 2), 3);
    EXPECT_EQ(pfs_get_unint_extent(pfs, 4), 0xFFFF);
    EXPECT_EQ(pfs_get_unint_extent(pfs, 200), 0xFFFF);
    BUFUnlatch(pfs);
}

} // namespace

namespace {

TEST_F(SegSearch, DirectPathLoadsShareOneSearchForUnusedExtents)
{
    SegInfo_t si = Info(1, 2, 12);
    const SegId_t id = SEGCreateSegment(kXid, &si);
    ASSERT_NE(id, SEG_ID_NONE);
    PfsTreeDPSearchHandleP_t a = pfs_tree_dp_attach(&si);
    PfsTreeDPSearchHandleP_t b = pfs_tree_dp_attach(&si);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a, b) << "one handle per segment";
    std::set<Uint64_t> seen;
    bool bMax = false;
    for (int i = 0; i < 40; i++) {
        ELOGClearLastError();
        // Alternating the two attachments shows that they advance one shared search: an extent
        // given to one must not come back through the other.
        const Uint64_t rip = pfs_tree_dp_search_uinit_extent(i % 2 == 0 ? a : b, kXid);
        // Gathered before the break, so the code set by the last, empty answer counts too.
        bMax |= ELOGGetLastError() == SEGERR_AT_MAX_SIZE;
        if (seg_pip_none(rip)) {
            break;
        }
        EXPECT_TRUE(seen.insert(rip).second) << "each extent handed out once";
        PageP_t pfs = BUFLatch(kFile, seg_pip_page(rip), kS, nullptr);
        ASSERT_NE(pfs, nullptr);
        const Uint16_t item = seg_rip_item(rip);
        const Uint64_t first = pfs_item_first(pfs, item) & kMask48;
        for (Uint8_t pos = 0; pos < 8; pos++) {
            EXPECT_EQ(pfs_item_level(pfs, item, pos), PFS_UNINIT);
        }
        BUFUnlatch(pfs);
        // The load takes the extent into use: its first page formatted.
        PageP_t pp = BUFAlloc(kFile, seg_pip_page(first));
        ASSERT_NE(pp, nullptr);
        // One formatted page is enough to make the extent no longer wholly unused.
        ASSERT_TRUE(seg_page_init(kXid, pp, id, rip, FALSE));
        BUFUnlatch(pp);
    }
    EXPECT_TRUE(bMax) << "the segment stopped at its maximum";
    // The maximum is 12 extents, and the first holds the header and the PFS page, which leaves 11.
    EXPECT_EQ(seen.size(), 11u) << "every extent but the first";
    // Each attach is paired with its own detach, although both returned the same handle.
    pfs_tree_dp_deattach(a);
    pfs_tree_dp_deattach(b);
    CheckRedo();
    EXPECT_EQ(Walker::Walk(id).extents.size(), 12u);
}

} // namespace
