// Latch modes: shared holders together, an exclusive holder alone, the
// writer clone that lets a writer go on while readers keep the old image,
// and a counter on pages changed by many threads with no update lost.
#include "tests/storage/buffer/buf_test_pool.h"

#include <chrono>
#include <cstdio>
#include <thread>

#include "access/acc_services.h"
#include "src/os/os_thread.h"

using namespace buftest;

namespace {

constexpr Mode_t kS = 1;
constexpr Mode_t kX = (Mode_t)-1;

class BufLatchModes : public BufPool {};

TEST_F(BufLatchModes, WriterAgainstAReaderGetsACloneAndTheReaderKeepsItsImage)
{
    StartPool(16);
    MakeFile(0, 4);
    PageP_t r = BUFLatch(0, 1, kS, nullptr);
    ASSERT_NE(r, nullptr);
    PageP_t r2 = BUFLatch(0, 1, kS, nullptr);
    EXPECT_EQ(r2, r) << "shared holders share the frame";

    PageP_t w = BUFLatch(0, 1, kX, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_NE(w, r) << "the writer works on a new current frame";
    EXPECT_TRUE(BUFIsCurrent(w));
    EXPECT_FALSE(BUFIsCurrent(r));
    EXPECT_EQ(memcmp((Caddr_t)w + 40, (Caddr_t)r + 40, PAGE_SIZE_DATA - 40), 0) << "same image";
    EXPECT_EQ(BUFGetPageId(r), 1u) << "the copy keeps its identity";
    SetCounter(w, 5);
    BUFUnlatch(w);
    EXPECT_EQ(Counter(r), 0u) << "the reader's image is untouched";
    BUFUnlatch(r2);
    BUFUnlatch(r);

    PageP_t again = BUFLatch(0, 1, kS, nullptr);
    EXPECT_EQ(again, w);
    EXPECT_EQ(Counter(again), 5u);
    BUFUnlatch(again);

    // With no other holder the exclusive latch is taken in place.
    PageP_t x = BUFLatch(0, 1, kX, nullptr);
    EXPECT_EQ(x, w);
    BUFUnlatch(x);
}

TEST_F(BufLatchModes, ConsistentReadRequestBesideAReaderGetsAPrivateCopy)
{
    StartPool(16);
    MakeFile(0, 4);
    AccServices_t svc{};
    svc.pfnGetSysScn = []() { return scn_make(77, 0); };
    AccSetServices(&svc);
    PageP_t r = BUFLatch(0, 1, kS, nullptr);
    ASSERT_NE(r, nullptr);
    Scn_t snap = scn_make(50, 0);
    PageP_t c = BUFLatch(0, 1, kX, &snap);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, r);
    EXPECT_FALSE(BUFIsCurrent(c));
    EXPECT_TRUE(BUFIsCurrent(r)) << "the current frame stays where it is";
    EXPECT_EQ(buf_frame_of(c)->CRScn.dwScnBase, 77u);
    EXPECT_EQ(buf_frame_of(r)->wCRCount.load(), 1);
    EXPECT_EQ(BUFGetPageId(c), 1u);
    EXPECT_EQ(memcmp((Caddr_t)c + 40, (Caddr_t)r + 40, PAGE_SIZE_DATA - 40), 0);
    SetCounter(c, 99); // rolled back privately
    BUFUnlatch(c);
    BUFUnlatch(r);
    PageP_t again = BUFLatch(0, 1, kS, nullptr);
    EXPECT_EQ(again, r);
    EXPECT_EQ(Counter(again), 0u);
    BUFUnlatch(again);
    AccSetServices(nullptr);
}

TEST_F(BufLatchModes, AccessLayerServicesReachThePool)
{
    StartPool(16);
    MakeFile(3, 4);
    AccServices_t svc{};
    BUFFillAccServices(&svc);
    PageP_t p = svc.pfnLatch(3, 2, BUF_LATCH_SHARED, nullptr);
    ASSERT_NE(p, nullptr);
    PageIdPart_t pip = svc.pfnPageId(p);
    EXPECT_EQ(pip.wFileId, 3);
    EXPECT_EQ(pip.dwPageId, 2u);
    EXPECT_TRUE(svc.pfnIsCurrent(p));
    EXPECT_TRUE(svc.pfnTryUpgrade(p)) << "the only holder upgrades";
    EXPECT_TRUE(svc.pfnMarkDirtyNoLog(p));
    svc.pfnDegradeLatch(p);
    PageP_t q = svc.pfnLatch(3, 2, BUF_LATCH_SHARED, nullptr);
    EXPECT_EQ(q, p) << "a second reader after the degrade";
    EXPECT_FALSE(svc.pfnTryUpgrade(p)) << "two holders cannot upgrade";
    svc.pfnUnlatch(q);
    svc.pfnUnlatch(p);
}

struct WaitArg {
    Mode_t mode;
    std::atomic<bool> got{false};
    Uint64_t seen = 0;
};

void *LatchAndRead(void *sArg)
{
    auto *a = (WaitArg *)sArg;
    PageP_t p = BUFLatch(0, 2, a->mode, nullptr);
    a->seen = BufPool::Counter(p);
    a->got.store(true);
    BUFUnlatch(p);
    return nullptr;
}

TEST_F(BufLatchModes, ExclusiveHolderExcludesEveryOtherLatch)
{
    StartPool(16);
    MakeFile(0, 4);
    for (Mode_t m : {kS, kX}) {
        PageP_t x = BUFLatch(0, 2, kX, nullptr);
        ASSERT_NE(x, nullptr);
        WaitArg a;
        a.mode = m;
        Thread_t t = OSCreateThread(LatchAndRead, &a, 0, "buf_waiter");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_FALSE(a.got.load()) << "mode " << m << " entered beside an exclusive holder";
        Uint64_t v = Counter(x) + 1;
        SetCounter(x, v);
        BUFUnlatch(x);
        OSWaitThreadToFinish(t);
        EXPECT_TRUE(a.got.load());
        EXPECT_EQ(a.seen, v) << "the waiter sees the change made before the release";
    }
}

// The stress: writers add 1 to the counter of a random page under the
// exclusive latch (the twin copy at the other end of the page goes with
// it); readers check that counter and twin agree under a shared latch. The
// pool is smaller than the data, so pages are written and read back.
struct StressArg {
    Count32_t dwPages;
    int nIters;
    bool bWriter;
    Uint32_t seed;
    std::atomic<int> *pTorn;
    std::atomic<bool> *pStop;
};

void *StressBody(void *sArg)
{
    auto *a = (StressArg *)sArg;
    Uint32_t x = a->seed;
    auto next = [&x]() {
        x = x * 1103515245u + 12345u;
        return x >> 8;
    };
    for (int i = 0; a->bWriter ? i < a->nIters : !a->pStop->load(); i++) {
        Id32_t page = next() % a->dwPages;
        if (a->bWriter) {
            PageP_t p = BUFLatch(0, page, kX, nullptr);
            if (p == nullptr) {
                a->pTorn->fetch_add(1);
                continue;
            }
            BUFMarkDirtyNoLog(p);
            Uint64_t v = BufPool::Counter(p);
            BufPool::SetCounter(p, v + 1);
            BUFUnlatch(p);
        } else {
            PageP_t p = BUFLatch(0, page, kS, nullptr);
            if (p == nullptr || BufPool::Counter(p) != BufPool::Twin(p))
                a->pTorn->fetch_add(1);
            BUFUnlatch(p);
        }
    }
    return nullptr;
}

TEST_F(BufLatchModes, NoUpdateIsLostAcrossThreadsClonesAndEviction)
{
    constexpr Count32_t kPages = 48;
    constexpr int kWriters = 8, kReaders = 3, kIters = 400;
    StartPool(28);
    MakeFile(0, kPages);
    const Uint64_t lwWritesBefore = BUF_g_lwPageWrites.load();
    std::atomic<int> torn{0};
    std::atomic<bool> stop{false};
    StressArg args[kWriters + kReaders];
    Thread_t t[kWriters + kReaders];
    for (int i = 0; i < kWriters + kReaders; i++) {
        args[i] = {kPages, kIters, i < kWriters, 7u + 31u * (Uint32_t)i, &torn, &stop};
        t[i] = OSCreateThread(StressBody, &args[i], 0, "buf_stress");
        ASSERT_NE(t[i], 0u);
    }
    for (int i = 0; i < kWriters; i++)
        OSWaitThreadToFinish(t[i]);
    stop.store(true);
    for (int i = kWriters; i < kWriters + kReaders; i++)
        OSWaitThreadToFinish(t[i]);
    EXPECT_EQ(torn.load(), 0);

    Uint64_t total = 0;
    for (Id32_t p = 0; p < kPages; p++) {
        PageP_t pg = BUFLatch(0, p, kS, nullptr);
        ASSERT_NE(pg, nullptr);
        EXPECT_TRUE(Marked(pg, 0, p));
        total += Counter(pg);
        BUFUnlatch(pg);
    }
    EXPECT_EQ(total, (Uint64_t)kWriters * kIters);
    EXPECT_GT(BUF_g_lwPageWrites.load() - lwWritesBefore, 0u)
        << "the pool was small enough to write pages back";
}

} // namespace

namespace {

// The first thread to reach the upgrade of a shared latch pauses there until
// the test lets it go; every later one passes.
struct UpgradeGate {
    std::atomic<bool> bArmed{true};
    std::atomic<bool> bPaused{false};
    std::atomic<bool> bGo{false};
};
UpgradeGate *g_pGate = nullptr;

void PauseFirstUpgrade(void)
{
    bool bArmed = true;
    if (!g_pGate->bArmed.compare_exchange_strong(bArmed, false))
        return;
    g_pGate->bPaused.store(true);
    while (!g_pGate->bGo.load())
        std::this_thread::yield();
}

// The paused thread: an exclusive BUFLatch, or a shared latch and
// BUFTryUpgrade; what it got.
struct LateUpgrade {
    bool bTryUpgrade;
    bool bExclusive = false;
    bool bCurrent = false;
    Uint64_t lwCounter = 0;
};

void *LateUpgradeBody(void *sArg)
{
    auto *a = (LateUpgrade *)sArg;
    PageP_t p = BUFLatch(0, 1, a->bTryUpgrade ? kS : kX, nullptr);
    if (p == nullptr)
        return nullptr;
    a->bExclusive = a->bTryUpgrade ? BUFTryUpgrade(p) != FALSE : true;
    a->bCurrent = BUFIsCurrent(p) != FALSE;
    a->lwCounter = BufPool::Counter(p);
    if (a->bExclusive && a->bCurrent) {
        BUFMarkDirtyNoLog(p);
        BufPool::SetCounter(p, a->lwCounter + 1);
    }
    BUFUnlatch(p);
    return nullptr;
}

// A changer that clones the page past its readers.
void *CloningChanger(void *)
{
    PageP_t p = BUFLatch(0, 1, kX, nullptr);
    if (p == nullptr)
        return nullptr;
    BUFMarkDirtyNoLog(p);
    BufPool::SetCounter(p, BufPool::Counter(p) + 1);
    BUFUnlatch(p);
    return nullptr;
}

} // namespace

// A thread holds the page shared on its way to exclusive (BUFLatch asked
// exclusive beside a reader, or BUFTryUpgrade) when another changer clones
// the page and the reader leaves: the upgrade then succeeds on the old
// image, now a copy. It must not be handed out as exclusive: a change made
// on it would be lost (redo meets a page without it).
TEST_F(BufLatchModes, UpgradeAfterAnotherThreadClonedThePageNeverLandsOnTheOldImage)
{
    for (bool bTryUpgrade : {false, true}) {
        SCOPED_TRACE(bTryUpgrade ? "BUFTryUpgrade" : "BUFLatch exclusive");
        StartPool(16);
        const std::string strFile = MakeFile(0, 4);
        PageP_t r = BUFLatch(0, 1, kS, nullptr);
        ASSERT_NE(r, nullptr);
        UpgradeGate gate;
        g_pGate = &gate;
        BUF_g_pfnBeforeUpgrade.store(PauseFirstUpgrade);
        LateUpgrade late{bTryUpgrade};
        Thread_t tLate = OSCreateThread(LateUpgradeBody, &late, 0, "buf_late");
        ASSERT_NE(tLate, 0u);
        while (!gate.bPaused.load())
            std::this_thread::yield();
        Thread_t tClone = OSCreateThread(CloningChanger, nullptr, 0, "buf_cloner");
        ASSERT_NE(tClone, 0u);
        OSWaitThreadToFinish(tClone);
        BUFUnlatch(r);
        gate.bGo.store(true);
        OSWaitThreadToFinish(tLate);
        BUF_g_pfnBeforeUpgrade.store(nullptr);
        g_pGate = nullptr;

        if (bTryUpgrade) {
            EXPECT_FALSE(late.bExclusive && !late.bCurrent) << "upgraded on a copy";
        } else {
            EXPECT_TRUE(late.bCurrent) << "exclusive latch on a copy";
            EXPECT_EQ(late.lwCounter, 1u) << "the cloner's change is not seen";
        }
        PageP_t p = BUFLatch(0, 1, kS, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Counter(p), bTryUpgrade && !late.bExclusive ? 1u : 2u);
        BUFUnlatch(p);
        TearDown();
        started_ = false;
        std::remove(strFile.c_str());
    }
}
