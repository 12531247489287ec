// The space search of the access methods through the free-space search
// cache: the level bound by page type and size and how it is lowered, the
// thread's own page, a dropped cache node, and the segment as the walker
// reads it afterwards.
#include <atomic>

#include "src/os/os_thread.h"
#include "src/storage/segment/seg_cache.h"
#include "tests/storage/segment/seg_walker.h"

using namespace segtest;

namespace {

constexpr AcXid_t kXid = {{5, 0}};

class SegCache : public SegEnv {
protected:
    void SetUp() override
    {
        StartSeg(256, 400);
        bSkipDataPages_ = true;
    }
    void TearDown() override
    {
        SEGDetatch();
        SegEnv::TearDown();
    }

    // The access method's side: the page gets a level and reports it.
    static void SetLevel(PageP_t pp, Uint8_t lv)
    {
        ASSERT_TRUE(BUFPreUpdate(kXid, pp));
        pp->byPagePfs = lv;
        ASSERT_TRUE(BUFMarkDirty(pp, kXid, 1));
        ASSERT_TRUE(SEGUpdatePageInfo(kXid, pp, 1));
    }
};

TEST_F(SegCache, HeapPagesForThreeThousandBytesLowerTheBoundAsTheSearchGoesOn)
{
    SegInfo_t si = Info(3);
    const SegId_t id = SEGCreateSegment(kXid, &si);
    ASSERT_NE(id, SEG_ID_NONE);
    SegSearchHandleP_t h = SEGBeginSearch(kXid, id, &si, 3000, 19);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->bySearchPfs, 3);
    std::vector<int> bounds;
    for (int i = 0; i < 11; i++) {
        PageP_t pp = SEGSearchNext(h);
        ASSERT_NE(pp, nullptr) << "call " << i;
        bounds.push_back(h->bySearchPfs);
        EXPECT_LE(pp->byPagePfs, std::max<int>(h->bySearchPfs, PFS_FREE)) << "bound 0: formatted just now";
        EXPECT_EQ(pp->byPageType, 30) << "a page the search formatted";
        // The page fills up: level 4, above every bound from now on.
        SetLevel(pp, 4);
        BUFUnlatch(pp);
    }
    EXPECT_EQ(bounds, (std::vector<int>{3, 3, 2, 2, 1, 1, 1, 1, 1, 0, 0}));
    SEGEndSearch(h);
    CheckRedo();
    WalkedSeg w = Walker::Walk(id);
    EXPECT_EQ(w.data.size(), 11u);
    for (auto &kv : w.data) {
        EXPECT_EQ(kv.second, 4);
    }

    // A small row: any page not full qualifies, the thread's own page first.
    h = SEGBeginSearch(kXid, id, &si, 100, 19);
    EXPECT_EQ(h->bySearchPfs, 5);
    PageP_t pp = SEGSearchNext(h);
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(pp->byPagePfs, 4) << "the last page the thread used";
    BUFUnlatch(pp);
    SEGEndSearch(h);
}

TEST_F(SegCache, OtherPageKindsAskForEmptyPagesOnly)
{
    SegInfo_t si = Info(2);
    const SegId_t id = SEGCreateSegment(kXid, &si);
    SegSearchHandleP_t h = SEGBeginSearch(kXid, id, &si, 100, 12);
    EXPECT_EQ(h->bySearchPfs, 1);
    PageP_t pp = SEGSearchNext(h);
    ASSERT_NE(pp, nullptr);
    SetLevel(pp, 2);
    const PageId_t first = seg_page_id(pp);
    BUFUnlatch(pp);
    pp = SEGSearchNext(h);
    ASSERT_NE(pp, nullptr);
    EXPECT_NE(seg_page_id(pp), first) << "a page at level 2 is not empty";
    EXPECT_LE(pp->byPagePfs, 1);
    BUFUnlatch(pp);
    SEGEndSearch(h);
    CheckRedo();
    Walker::Walk(id);
}

TEST_F(SegCache, ADroppedNodeIsNotUsedAgainByAThreadThatHeldOne)
{
    SegInfo_t si = Info(2);
    const SegId_t id = SEGCreateSegment(kXid, &si);
    SegSearchHandleP_t h = SEGBeginSearch(kXid, id, &si, 100, 19);
    PageP_t pp = SEGSearchNext(h);
    ASSERT_NE(pp, nullptr);
    BUFUnlatch(pp);
    SegSearchCacheP_t pNode = h->pCacheNode;
    const Uint64_t seq = pNode->sequence;
    SEGEndSearch(h);
    ASSERT_TRUE(SEGDropCacheNode(id));
    EXPECT_EQ(pNode->sequence, seq + 1);
    EXPECT_EQ(pNode->segId, SEG_ID_NONE);
    for (Uint8_t lv = 0; lv < PFS_LEVELS; lv++) {
        EXPECT_EQ(seg_cache_item_count(pNode, lv), 0u);
    }
    // The node is reused for the segment, without the thread's old item.
    h = SEGBeginSearch(kXid, id, &si, 100, 19);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->pCacheNode, pNode);
    EXPECT_EQ(pNode->dwLeaveCount, 0);
    pp = SEGSearchNext(h);
    ASSERT_NE(pp, nullptr);
    BUFUnlatch(pp);
    SEGEndSearch(h);
    ASSERT_TRUE(SEGTruncateSegment(kXid, &si));
    CheckRedo();
    Walker::Walk(id);
}

TEST_F(SegCache, TheSearchGrowsTheSegmentUpToItsMaximum)
{
    SegInfo_t si = Info(1, 1, 6);
    const SegId_t id = SEGCreateSegment(kXid, &si);
    SegSearchHandleP_t h = SEGBeginSearch(kXid, id, &si, 100, 12);
    int pages = 0;
    for (PageP_t pp; (pp = SEGSearchNext(h)) != nullptr; pages++) {
        SetLevel(pp, 6);
        BUFUnlatch(pp);
        ASSERT_LT(pages, 100);
    }
    EXPECT_EQ(ELOGGetLastError(), SEGERR_AT_MAX_SIZE);
    SEGEndSearch(h);
    WalkedSeg w = Walker::Walk(id);
    EXPECT_EQ(w.extents.size(), 6u);
    EXPECT_EQ(pages, (int)w.data.size()) << "every data page of the segment was handed out once";
    EXPECT_TRUE(w.where.empty());
    CheckRedo();
}

} // namespace

namespace {

struct SearchArg {
    SegInfo_t si;
    int nPages;
    std::atomic<int> *pFailures;
    std::atomic<Uint16_t> *pSlots;
};

// Four threads search one segment at once and take every page they get
// into use; each page is formatted exactly once (no page handed out at
// level 0 is formatted over), and the walker finds the segment whole.
TEST_F(SegCache, ThreadsSearchingOneSegmentNeverFormatAPageTwice)
{
    SegInfo_t si = Info(2, 2, 0);
    const SegId_t id = SEGCreateSegment(kXid, &si);
    ASSERT_NE(id, SEG_ID_NONE);
    CheckRedo();
    std::atomic<int> failures{0};
    std::atomic<Uint16_t> slots{0};
    SearchArg arg{si, 60, &failures, &slots};
    Thread_t aThreads[4];
    for (Thread_t &t : aThreads) {
        t = OSCreateThread(
            [](void *p) -> void * {
                SearchArg *a = static_cast<SearchArg *>(p);
                SegInfo_t si = a->si;
                unsigned seed = (unsigned)(uintptr_t)&si;
                // A transaction (and transaction slot) of its own per thread.
                const AcXid_t x = {{kXid.wWrapValue, (Uint16_t)(1 + a->pSlots->fetch_add(1))}};
                for (int i = 0; i < a->nPages; i++) {
                    SegSearchHandleP_t h =
                        SEGBeginSearch(x, si.segId, &si, (Uint16_t)(rand_r(&seed) % 4000), 19);
                    PageP_t pp = h != nullptr ? SEGSearchNext(h) : nullptr;
                    if (pp == nullptr) {
                        (*a->pFailures)++;
                    } else {
                        BUFPreUpdate(x, pp);
                        pp->byPagePfs = (Uint8_t)(2 + rand_r(&seed) % 5);
                        BUFMarkDirty(pp, x, 1);
                        if (!SEGUpdatePageInfo(x, pp, 1)) {
                            (*a->pFailures)++;
                        }
                        BUFUnlatch(pp);
                    }
                    SEGEndSearch(h);
                }
                SEGDetatch();
                return nullptr;
            },
            &arg, 0, "seg_search");
        ASSERT_NE(t, 0);
    }
    for (Thread_t t : aThreads) {
        OSWaitThreadToFinish(t);
    }
    EXPECT_EQ(failures.load(), 0);
    std::map<Uint64_t, int> formats;
    for (const Rec &r : Recs()) {
        if (r.dwType == LR_PAGE_INIT) {
            formats[r.pip]++;
        }
    }
    for (auto &kv : formats) {
        EXPECT_EQ(kv.second, 1) << "page " << seg_pip_page(kv.first) << " formatted more than once";
    }
    CheckRedo();
    const WalkedSeg w = Walker::Walk(id);
    EXPECT_EQ(w.data.size(), formats.size());
}

} // namespace

namespace {

TEST_F(SegCache, AThreadsPageFromBeforeACloseIsForgotten)
{
    SegInfo_t si = Info(2);
    const SegId_t id = SEGCreateSegment(kXid, &si);
    SegSearchHandleP_t h = SEGBeginSearch(kXid, id, &si, 100, 19);
    PageP_t pp = SEGSearchNext(h);
    ASSERT_NE(pp, nullptr);
    BUFUnlatch(pp);
    SEGEndSearch(h);
    // The cache goes and comes back; the thread's entry names freed memory.
    ASSERT_TRUE(SEGClose());
    ASSERT_TRUE(SEGOpen());
    h = SEGBeginSearch(kXid, id, &si, 100, 19);
    ASSERT_NE(h, nullptr);
    pp = SEGSearchNext(h);
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(seg_page_segid(pp), id);
    BUFUnlatch(pp);
    SEGEndSearch(h);
    SEGDetatch();
    ASSERT_TRUE(SEGClose());
    SEGDetatch(); // after a close: the entries are forgotten, nothing followed
    ASSERT_TRUE(SEGOpen());
}

} // namespace
