// Consistent-read page versions: the choice of a copy for a reader's change
// number on real frames, the private copy of a reader, and readers that
// roll copies back against a model while writers go on.
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "access/acc_services.h"
#include "src/os/os_thread.h"
#include "tests/storage/buffer/buf_test_pool.h"

using namespace buftest;

namespace {

constexpr Mode_t kS = 1, kX = -1;
constexpr Id16_t kFile = 2;
constexpr Id32_t kPage = 1;

std::atomic<Uint64_t> g_lwSysScn{100};
Scn_t SysScn(void)
{
    Scn_t s;
    s.QuadPart = 0;
    s.dwScnBase = (Uint32_t)g_lwSysScn.load();
    return s;
}

Scn_t S(Uint32_t base, Uint16_t wrap = 0)
{
    return scn_make(base, wrap);
}

class BufCR : public BufPool {
protected:
    void SetUp() override
    {
        saved_cr_ = DB_CFG_NBBUF_HEALTH_CR_MAX_LENGTH;
        DB_CFG_NBBUF_HEALTH_CR_MAX_LENGTH = 16; // copies stay until the test frees them
        StartPool(64);
        MakeFile(kFile, 8);
        AccServices_t svc{};
        BUFFillAccServices(&svc);
        svc.pfnGetSysScn = SysScn;
        AccSetServices(&svc);
        g_lwSysScn.store(100);
    }
    void TearDown() override
    {
        AccSetServices(nullptr);
        BufPool::TearDown();
        DB_CFG_NBBUF_HEALTH_CR_MAX_LENGTH = saved_cr_;
    }
    // A new copy of the current page at the head of its list, standing for
    // change number scn.
    static BUFFrameP_t NewCopy(Uint32_t scn)
    {
        PageP_t p = BUFLatch(kFile, kPage, kS, nullptr);
        EXPECT_NE(p, nullptr);
        PageP_t c = BUFUpgradeLatch(p);
        EXPECT_NE(c, p);
        BUFSetCRScn(c, S(scn));
        BUFDegradeLatch(c);
        BUFUnlatch(c);
        return buf_frame_of(c);
    }
    static BUFFrameP_t Cur() { return buf_lookup_current(kFile, kPage); }
    Count_t saved_cr_ = 0;
};

TEST_F(BufCR, UsableCopiesAreThoseAboveTheRequest)
{
    BUFFrameP_t c = NewCopy(0);
    c->CRScn = S(5, 1);
    struct {
        Scn_t req;
        bool usable;
    } cases[] = {{S(4, 1), true}, {S(9, 0), true}, {S(5, 1), false}, {S(0, 2), false}};
    for (auto &k : cases) {
        EXPECT_EQ(buf_page_version_can_be_used(c, &k.req) != 0, k.usable)
            << k.req.wScnWrap << "/" << k.req.dwScnBase;
    }
    EXPECT_FALSE(buf_page_version_can_be_used(c, nullptr)) << "no change number: current only";
    EXPECT_TRUE(buf_page_version_can_be_used(Cur(), nullptr));
}

TEST_F(BufCR, BestCopyIsTheLowestUsableThatIsNotBusy)
{
    // Built oldest first: the list reads newest first.
    struct Case {
        const char *name;
        std::vector<Uint32_t> build; // CR SCNs in the order the copies are made
        Uint32_t req;                // the reader's change number
        int busy;                    // index into build of a copy held exclusive, -1 none
        bool curBusy;
        int want; // index into build, -1 the current frame
    };
    const Case cases[] = {
        {"10 then 20 listed: 10", {20, 10}, 5, -1, false, 1},
        {"10 busy, 20 free: 20", {20, 10}, 5, 1, false, 0},
        {"20 then 10 listed: 10 whatever its latch", {10, 20}, 5, -1, false, 0},
        {"20 then 10, 10 busy: the current frame", {10, 20}, 5, 0, false, -1},
        {"20 then 10, 10 busy, current busy too: 10", {10, 20}, 5, 0, true, 0},
        {"no usable copy: the current frame", {3, 4}, 9, -1, false, -1},
        {"only the sixth copy usable: not considered", {50, 1, 2, 3, 4, 5}, 10, -1, false, -1},
        {"the fifth is: found", {1, 50, 2, 3, 4, 5}, 10, -1, false, 1},
    };
    for (const Case &c : cases) {
        std::vector<BUFFrameP_t> frames;
        for (Uint32_t s : c.build)
            frames.push_back(NewCopy(s));
        if (c.busy >= 0) {
            ASSERT_TRUE(OSRscTryAcquire(buf_frame_index(frames[c.busy]), OS_RSC_X));
        }
        BUFFrameP_t cur = Cur();
        if (c.curBusy) {
            ASSERT_TRUE(OSRscTryAcquire(buf_frame_index(cur), OS_RSC_X));
        }
        BUFFrameP_t got = buf_find_best_cr_page(cur, S(c.req));
        EXPECT_EQ(got, c.want < 0 ? cur : frames[c.want]) << c.name;
        if (c.curBusy)
            OSRscRelease(buf_frame_index(cur));
        if (c.busy >= 0)
            OSRscRelease(buf_frame_index(frames[c.busy]));
        // The next case starts without copies.
        PageP_t p = BUFLatch(kFile, kPage, kX, nullptr);
        ASSERT_NE(p, nullptr);
        buf_clear_cur_bufframe(buf_frame_of(p));
        EXPECT_EQ(buf_frame_of(p)->wCRCount.load(), 0) << c.name;
        BUFUnlatch(p);
    }
}

TEST_F(BufCR, LatchWithAChangeNumberServesACopyAndSkipsFailedOnes)
{
    BUFFrameP_t c20 = NewCopy(20);
    BUFFrameP_t c10 = NewCopy(10);
    Scn_t r = S(5);
    PageP_t p = BUFLatch(kFile, kPage, kS, &r);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(buf_frame_of(p), c10);
    EXPECT_FALSE(PageIsCurrent(p));
    EXPECT_EQ(BUFGetCRScn(p).dwScnBase, 10u);
    BUFSetReadError(p); // its rollback failed: never served again
    BUFUnlatch(p);
    p = BUFLatch(kFile, kPage, kS, &r);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(buf_frame_of(p), c20);
    BUFUnlatch(p);
    Scn_t high = S(30);
    p = BUFLatch(kFile, kPage, kS, &high);
    EXPECT_TRUE(PageIsCurrent(p));
    BUFUnlatch(p);
}

TEST_F(BufCR, UpgradeMakesACopyOfTheCurrentPageAndUpgradesAnOwnCopyInPlace)
{
    g_lwSysScn.store(777);
    PageP_t p = BUFLatch(kFile, kPage, kS, nullptr);
    PageP_t c = BUFUpgradeLatch(p);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, p) << "the current page is never upgraded by it";
    EXPECT_FALSE(PageIsCurrent(c));
    EXPECT_EQ(BUFGetCRScn(c).dwScnBase, 777u) << "from the current page: the system change number";
    EXPECT_EQ(OSRscGetMode(buf_frame_index(buf_frame_of(c))), OS_RSC_X);
    EXPECT_TRUE(Marked(c, kFile, kPage));
    BUFSetCRScn(c, S(300));
    BUFDegradeLatch(c);
    // The caller alone holds the copy: upgraded in place.
    EXPECT_EQ(BUFUpgradeLatch(c), c);
    BUFDegradeLatch(c);
    // Another reader holds it too: a copy of the copy, with its number.
    Scn_t r = S(200);
    PageP_t c2 = BUFLatch(kFile, kPage, kS, &r);
    ASSERT_EQ(c2, c);
    PageP_t cc = BUFUpgradeLatch(c2);
    EXPECT_NE(cc, c);
    EXPECT_EQ(BUFGetCRScn(cc).dwScnBase, 300u) << "a copy of a copy inherits its number";
    BUFUnlatch(cc);
    BUFUnlatch(c);
}

TEST_F(BufCR, LatchDistributionIsCountedOnlyWhileSwitchedOn)
{
    const Thread_t t = OSGetCurrentThreadId();
    PageP_t p = BUFLatch(kFile, kPage, kS, nullptr);
    BUFUnlatch(p);
    ASSERT_TRUE(BUFSetLatchDistrib(TRUE));
    const Uint64_t lwTotal = BUFGetLatchTotalCount(t), lwS = BUFGetLatchDistrib(t, 19, FALSE),
                   lwX = BUFGetLatchDistrib(t, 19, TRUE), lwClones = BUFGetLatchClones(t),
                   lwAllocs = BUFGetLatchCloneAllocs(t);
    p = BUFLatch(kFile, kPage, kS, nullptr);
    PageP_t x = BUFLatch(kFile, kPage + 1, kX, nullptr);
    PageP_t c = BUFUpgradeLatch(p); // one frame taken, one clone
    BUFUnlatch(c);
    BUFUnlatch(x);
    EXPECT_EQ(BUFGetLatchTotalCount(t), lwTotal + 2);
    EXPECT_EQ(BUFGetLatchDistrib(t, 19, FALSE), lwS + 1) << "heap pages of the file, shared";
    EXPECT_EQ(BUFGetLatchDistrib(t, 19, TRUE), lwX + 1);
    EXPECT_EQ(BUFGetLatchClones(t), lwClones + 1);
    EXPECT_EQ(BUFGetLatchCloneAllocs(t), lwAllocs + 1);
    ASSERT_TRUE(BUFSetLatchDistrib(FALSE));
    p = BUFLatch(kFile, kPage, kS, nullptr);
    BUFUnlatch(p);
    EXPECT_EQ(BUFGetLatchTotalCount(t), lwTotal + 2) << "switched off: not counted";
}

// Readers against writers: the page holds a counter (with its twin) and the
// change number of its last change; a writer's change takes a new number and
// is kept in a history (the undo a reader rolls back with). A reader at
// snapshot R gets the page as it was at R.
TEST_F(BufCR, ReadersSeeThePageAtTheirSnapshotWhileWritersGoOn)
{
    DB_CFG_NBBUF_HEALTH_CR_MAX_LENGTH = 1; // copies collected as in production
    constexpr size_t kLast = 120;
    std::mutex mtx;
    std::map<Uint64_t, Uint64_t> history = {{0, 0}}; // change number -> counter from then on
    std::atomic<bool> stop{false};
    std::atomic<Uint64_t> reads{0}, rolled{0};
    auto valueAt = [&](Uint64_t scn) {
        std::lock_guard<std::mutex> g(mtx);
        return std::prev(history.upper_bound(scn))->second;
    };
    auto writer = [&] {
        for (int i = 0; i < 400; i++) {
            PageP_t p = BUFLatch(kFile, kPage, kX, nullptr);
            ASSERT_NE(p, nullptr);
            std::lock_guard<std::mutex> g(mtx);
            const Uint64_t scn = g_lwSysScn.fetch_add(1) + 1;
            const Uint64_t v = Counter(p) + 1;
            SetCounter(p, v);
            kv_put_le64((Caddr_t)p + kLast, scn);
            history[scn] = v;
            BUFUnlatch(p);
        }
    };
    auto reader = [&](unsigned seed) {
        std::mt19937 rng(seed);
        while (!stop.load()) {
            const Uint64_t now = g_lwSysScn.load();
            const Uint64_t R = now - std::uniform_int_distribution<Uint64_t>(0, 30)(rng) % (now - 99);
            Scn_t r = S((Uint32_t)R);
            PageP_t p = BUFLatch(kFile, kPage, kS, &r);
            ASSERT_NE(p, nullptr);
            if (kv_get_le64((Caddr_t)p + kLast) > R) {
                // The version does not suit: a private copy rolled back.
                p = BUFUpgradeLatch(p);
                ASSERT_NE(p, nullptr);
                const Uint64_t v = valueAt(R);
                SetCounter(p, v);
                kv_put_le64((Caddr_t)p + kLast, R);
                BUFSetCRScn(p, S((Uint32_t)R + 1));
                BUFDegradeLatch(p);
                rolled.fetch_add(1);
            }
            EXPECT_EQ(Counter(p), Twin(p)) << "torn page";
            EXPECT_EQ(Counter(p), valueAt(R)) << "snapshot " << R;
            BUFUnlatch(p);
            reads.fetch_add(1);
        }
    };
    std::vector<std::thread> ts;
    for (unsigned i = 0; i < 3; i++)
        ts.emplace_back(reader, i + 1);
    std::thread w1(writer), w2(writer);
    w1.join();
    w2.join();
    stop.store(true);
    for (auto &t : ts)
        t.join();
    EXPECT_GT(rolled.load(), 0u);
    PageP_t p = BUFLatch(kFile, kPage, kS, nullptr);
    EXPECT_EQ(Counter(p), 800u) << "no writer's change lost";
    BUFUnlatch(p);
}

} // namespace
