// Free frames: thresholds derived from the pool size, touch-count aging by
// replace scheme, page memory from the page initiator, allocations that wait
// for a frame to come back, and a tiny pool under concurrent readers and
// writers that neither loses a frame nor hands one out twice.
#include "tests/storage/buffer/buf_test_pool.h"

#include <chrono>
#include <random>
#include <thread>
#include <vector>

#include "access/acc_services.h"

using namespace buftest;

namespace {

constexpr Mode_t kS = 1;
constexpr Mode_t kX = (Mode_t)-1;

class BufFree : public BufPool {
protected:
    void SetUp() override
    {
        saved_threshold_ = DB_CFG_BUF_SCAN_THRESHOLD;
        saved_incr_ = DB_CFG_BUF_PAGE_INCREMENTS;
    }
    void TearDown() override
    {
        BufPool::TearDown();
        DB_CFG_BUF_SCAN_THRESHOLD = saved_threshold_;
        DB_CFG_BUF_PAGE_INCREMENTS = saved_incr_;
    }
    Count_t saved_threshold_ = 0, saved_incr_ = 0;
};

TEST_F(BufFree, ScanThresholdsFollowThePoolSize)
{
    struct {
        Count_t P, configured, min, max, threshold;
    } cases[] = {
        {1000, 2048, 62, 250, 250},     {100, 2048, 6, 25, 25},     {40000, 2048, 128, 8192, 2048},
        {40000, 9000, 128, 8192, 8192}, {4096, 10, 128, 1024, 128}, {8, 2048, 0, 2, 2},
    };
    Count_t saved = DB_CFG_BUF_DATA_BUFFER_PAGES;
    for (auto &c : cases) {
        DB_CFG_BUF_DATA_BUFFER_PAGES = c.P;
        DB_CFG_BUF_SCAN_THRESHOLD = c.configured;
        buf_free_init_config();
        EXPECT_EQ(BUF_m_nMinScanThreshold, c.min) << c.P;
        EXPECT_EQ(BUF_m_nMaxScanThreshold, c.max) << c.P;
        EXPECT_EQ(DB_CFG_BUF_SCAN_THRESHOLD, c.threshold) << c.P;
        EXPECT_EQ(BUF_m_dwCRScanThreshold, 0u) << "copies are reclaimed by fractions alone";
    }
    DB_CFG_BUF_DATA_BUFFER_PAGES = saved;
}

TEST_F(BufFree, TouchCountsAgeByReplaceScheme)
{
    StartPool(16);
    MakeFile(0, 4);
    SegIdPart_t keep{}, slow{};
    keep.QuadPart = 0x100000009ull;
    slow.QuadPart = 0x10000000Aull;
    SegIdPart_t unknown{};
    unknown.QuadPart = 0x10000000Bull;
    EXPECT_EQ(BUFGetReplaceScheme(unknown), 0);
    ASSERT_TRUE(BUFSetReplaceScheme(keep, 1));
    ASSERT_TRUE(BUFSetReplaceScheme(slow, 2));
    ASSERT_TRUE(BUFSetReplaceScheme(slow, 2)) << "set again: the same entry";
    EXPECT_EQ(BUFGetReplaceScheme(keep), 1);
    EXPECT_EQ(BUFGetReplaceScheme(slow), 2);

    PageP_t p = BUFLatch(0, 1, kX, nullptr);
    ASSERT_NE(p, nullptr);
    BUFFrameP_t f = buf_frame_of(p);
    auto age = [&](Uint16_t from, std::vector<Uint16_t> want, Count_t *pKeep = nullptr) {
        f->wRefCount.store(from);
        Count_t k = 0;
        for (Uint16_t w : want) {
            Bool_t bSkip;
            buf_reduce_refcount(f, pKeep != nullptr ? pKeep : &k, &bSkip);
            EXPECT_EQ(f->wRefCount.load(), w) << "from " << from;
        }
    };
    // The exclusive holder gives the page its segment and publishes it (as
    // its unlatch does): the scanner reads the published id.
    auto give = [&](SegIdPart_t sip) {
        p->sipSeg = sip;
        buf_publish_seg_id(f);
    };
    give(SegIdPart_t{});
    age(5, {2, 1, 0}); // normal: halved
    give(slow);
    age(5, {4, 3, 2, 1, 0}); // slow: one less
    p->sipSeg = unknown;     // not published yet: still aged as slow
    age(5, {4, 3, 2, 1, 0});
    give(keep);
    Count_t dwKeep = 0;
    Bool_t bSkip = FALSE;
    f->wRefCount.store(7);
    buf_reduce_refcount(f, &dwKeep, &bSkip);
    EXPECT_EQ(f->wRefCount.load(), 1);
    EXPECT_TRUE(bSkip) << "keep pages are passed over";
    dwKeep = DB_CFG_BUF_FREESCAN_IGNORE_KEEPS;
    buf_reduce_refcount(f, &dwKeep, &bSkip);
    EXPECT_FALSE(bSkip) << "until the run of passed-over keep pages is full";
    EXPECT_EQ(dwKeep, 0u);
    p->sipSeg.QuadPart = 0;
    BUFUnlatch(p);

    // A consistent-read copy is quartered.
    PageP_t r = BUFLatch(0, 2, kS, nullptr);
    PageP_t x = BUFLatch(0, 2, kX, nullptr);
    ASSERT_NE(x, r);
    f = buf_frame_of(r);
    ASSERT_FALSE(f->bCurrentVersion.load());
    age(5, {1, 0});
    BUFUnlatch(x);
    BUFUnlatch(r);
}

TEST_F(BufFree, PageInitiatorGivesMemoryInChunks)
{
    DB_CFG_BUF_PAGE_INCREMENTS = 16;
    StartPool(100);
    MakeFile(0, 120);
    // The first latches wait for the first chunk.
    for (Id32_t p = 0; p < 120; p++) {
        PageP_t pg = BUFLatch(0, p, kS, nullptr);
        ASSERT_NE(pg, nullptr);
        EXPECT_TRUE(Marked(pg, 0, p));
        BUFUnlatch(pg);
    }
    Count_t dwChunks = 0;
    for (Count_t i = 0; i < 100; i++)
        dwChunks += BUF_m_aBufFrames[i].byVirtual.load();
    EXPECT_EQ(dwChunks, 7u) << "100 pages in chunks of at most 16";
}

TEST_F(BufFree, AllocationWaitsUntilAFrameComesBack)
{
    StartPool(4);
    MakeFile(0, 8);
    PageP_t held[4];
    for (Id32_t p = 0; p < 4; p++) {
        held[p] = BUFLatch(0, p, kS, nullptr);
        ASSERT_NE(held[p], nullptr);
    }
    EXPECT_EQ(BUFGetFreePageCount(), 0u);
    std::atomic<bool> got{false};
    std::thread t([&] {
        PageP_t p = BUFLatch(0, 6, kS, nullptr);
        EXPECT_TRUE(Marked(p, 0, 6));
        got = true;
        BUFUnlatch(p);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(got.load()) << "every frame is latched";
    BUFUnlatch(held[2]);
    t.join();
    EXPECT_TRUE(got.load());
    for (Id32_t p : {0u, 1u, 3u})
        BUFUnlatch(held[p]);
}

// A working set that fills the pool and is latched without pause keeps
// raising its touch counts between the scanner's wakes; a reader of another
// page must still get a frame.
TEST_F(BufFree, AHotPoolStillYieldsAFrameToAWaitingReader)
{
    StartPool(16);
    MakeFile(0, 16);
    MakeFile(1, 4);
    std::atomic<bool> stop{false};
    std::atomic<Count64_t> latches{0};
    std::thread hot([&] {
        for (Id32_t p = 0; !stop.load(); p = (p + 1) % 16) {
            PageP_t pp = BUFLatch(0, p, kS, nullptr);
            if (pp != nullptr)
                BUFUnlatch(pp);
            latches++;
        }
    });
    // Until every frame holds a hot page.
    for (int i = 0; i < 2000; i++) {
        bool bAll = latches.load() > 16 * 20;
        for (Id32_t p = 0; p < 16 && bAll; p++)
            bAll = buf_lookup_current(0, p) != nullptr;
        if (bAll)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // As after a long run: the counts stand at their top.
    for (Id32_t p = 0; p < 16; p++)
        if (BUFFrameP_t f = buf_lookup_current(0, p); f != nullptr)
            f->wRefCount.store(0xFFFF);
    std::atomic<bool> got{false};
    std::thread reader([&] {
        PageP_t pp = BUFLatch(1, 2, kS, nullptr);
        EXPECT_TRUE(Marked(pp, 1, 2));
        BUFUnlatch(pp);
        got = true;
    });
    // A liveness bound, not a speed figure: a frame comes within a few of
    // the scanner's wakes or never.
    for (int i = 0; i < 20000 && !got.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const bool bGot = got.load();
    stop = true;
    hot.join();
    reader.join();
    EXPECT_TRUE(bGot) << "the reader waited while the hot pages kept every frame";
}

TEST_F(BufFree, TinyPoolUnderConcurrentLatchesLosesNoFrame)
{
    StartPool(8);
    MakeFile(0, 48);
    // A replace scheme for the pages' segment: the scanner looks up each
    // frame's segment while readers fill frames.
    ASSERT_TRUE(BUFSetReplaceScheme(SegIdPart_t{}, 2));
    constexpr int kThreads = 8, kOps = 600;
    std::atomic<int> bad{0};
    std::vector<std::thread> vt;
    for (int t = 0; t < kThreads; t++) {
        vt.emplace_back([&, t] {
            std::mt19937 rng(t * 7 + 1);
            for (int i = 0; i < kOps; i++) {
                Id32_t pg = rng() % 48;
                bool bX = rng() % 4 == 0;
                PageP_t p = BUFLatch(0, pg, bX ? kX : kS, nullptr);
                if (p == nullptr || !Marked(p, 0, pg)) {
                    bad++;
                    continue;
                }
                if (bX) {
                    // A frame handed to two pages at once would show
                    // another thread's stamp here.
                    Uint64_t stamp = ((Uint64_t)t << 32) | (Uint64_t)i;
                    kv_put_le64((Caddr_t)p + 300, stamp);
                    std::this_thread::yield();
                    if (kv_get_le64((Caddr_t)p + 300) != stamp || !Marked(p, 0, pg))
                        bad++;
                    BUFMarkDirtyNoLog(p);
                }
                BUFUnlatch(p);
            }
        });
    }
    for (auto &t : vt)
        t.join();
    EXPECT_EQ(bad.load(), 0);
    // Every page dropped: every frame is free again, once.
    // Copies still touched stay a few rounds (each drop halves their count),
    // and a writer may still be busy with a page the last thread let go.
    for (int i = 0; i < 200 && (BUFGetFreePageCount() < 8 || BUF_g_dwDirtyPages.load() != 0); i++) {
        BUFDropDataFile(0);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    Bool_t bBad = TRUE;
    EXPECT_EQ(buf_free_lists_audit(&bBad), 8u);
    EXPECT_FALSE(bBad);
    EXPECT_EQ(BUF_g_dwDirtyPages.load(), 0);

    // Close and open again: the lists hold every frame exactly once.
    ASSERT_TRUE(BUFClose());
    ASSERT_TRUE(BUFOpen());
    EXPECT_EQ(buf_free_lists_audit(&bBad), 8u);
    EXPECT_FALSE(bBad);
}

} // namespace
