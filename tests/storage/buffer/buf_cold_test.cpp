// The pool while recovery replays redo: the free target follows the
// read-ahead's batches and the takers' waits instead of the settings of
// normal running, and frames the writers free right after a cold write never
// lose a change nor serve a stale page to a thread that fetches it meanwhile.
#include "tests/storage/buffer/buf_test_pool.h"

#include <random>
#include <thread>
#include <vector>

using namespace buftest;

namespace {

constexpr Mode_t kS = 1;
constexpr Mode_t kX = (Mode_t)-1;

std::atomic<bool> g_replaying{true};
Bool_t Replaying(void)
{
    return g_replaying.load() ? TRUE : FALSE;
}

class BufCold : public BufPool {
protected:
    void SetUp() override { g_replaying = true; }
};

// The pool is started but not opened: no scanner runs, so the test alone
// looks at the demand, as the scanner does at each wake-up.
TEST_F(BufCold, ReplayFreeTargetFollowsTheReadAheadAndTheWaits)
{
    const Count_t dwSavedPages = DB_CFG_BUF_DATA_BUFFER_PAGES, dwSavedThreshold = DB_CFG_BUF_SCAN_THRESHOLD;
    DB_CFG_BUF_DATA_BUFFER_PAGES = 2048;
    BUFHooks_t h = StandInHooks();
    h.fnIsReplayingRedo = Replaying;
    BUFSetHooks(&h);
    ASSERT_TRUE(BUFStartup());
    const Count_t dwNormal = BUF_m_nMinScanThreshold + DB_CFG_BUF_SCAN_THRESHOLD; // 128 + 512
    ASSERT_EQ(dwNormal, 640u);
    const Count_t dwFloor = 16; // room for the appliers' reads

    buf_rec_target_reset();
    EXPECT_LE(buf_free_target(), 2 * dwFloor) << "a replay starts with a small reserve, not 31% of the pool";

    // A batch of 200 pages announced: the next look keeps room for it.
    buf_note_frame_demand(120);
    buf_note_frame_demand(200);
    Count_t t = buf_rec_target_update();
    EXPECT_GE(t, 200u + dwFloor);
    EXPECT_LE(t, 200u + 2 * dwFloor);
    EXPECT_EQ(buf_free_target(), t);

    // No batch and no wait for a while: the reserve wears down to the floor.
    for (int i = 0; i < 100; i++)
        t = buf_rec_target_update();
    EXPECT_EQ(t, dwFloor);

    // A taker waited between two looks: the margin doubles each time, up to
    // the target of normal running and no further.
    Count_t dwLast = t;
    for (int i = 0; i < 12; i++) {
        BUF_g_lwFrameWaits.fetch_add(1);
        t = buf_rec_target_update();
        EXPECT_GE(t, std::min<Count_t>(2 * dwLast, dwNormal)) << i;
        dwLast = t;
    }
    EXPECT_EQ(t, dwNormal);

    // Normal running keeps its settings whatever the replay saw.
    g_replaying = false;
    EXPECT_EQ(buf_free_target(), dwNormal);
    buf_rec_target_reset();
    EXPECT_EQ(buf_free_target(), dwNormal);

    EXPECT_TRUE(BUFShutdown());
    BUFSetHooks(nullptr);
    DB_CFG_BUF_DATA_BUFFER_PAGES = dwSavedPages;
    DB_CFG_BUF_SCAN_THRESHOLD = dwSavedThreshold;
}

// Changers apply redo to pages of their own (one writer of each page's
// count) and readers read any page while a pool of 32 frames makes room by
// cold writes, whose writers free the written frames at once. A page freed
// while it is fetched must come back from the file with every change: a
// changer finds its last value, a reader never less than what was counted
// before it latched, and the files end with every change.
TEST_F(BufCold, PagesFetchedWhileTheWriterFreesThemAreNeverLostOrStale)
{
    BUFHooks_t h = StandInHooks();
    h.fnIsReplayingRedo = Replaying;
    StartPool(32, &h);
    constexpr Id32_t kPages = 256;
    constexpr int kChangers = 3, kReaders = 2, kOps = 1000;
    const std::string strPath = MakeFile(0, kPages);
    std::vector<std::atomic<Uint64_t>> vDone(kPages); // changes made, raised under the page's latch
    std::atomic<Lsn_t> lsn{1000};
    std::atomic<int> nBad{0};
    const Uint64_t lwFrees0 = BUF_g_lwColdFrees.load();

    auto fnPick = [](std::mt19937 &rng, std::vector<Id32_t> &vRecent, Id32_t dwStep, Id32_t dwFirst) {
        // One in four goes back to a page used a little while ago, which
        // has gone cold and is likely being written or freed right now.
        Id32_t p = dwFirst + dwStep * (Id32_t)(rng() % (kPages / dwStep));
        if (rng() % 4 == 0 && !vRecent.empty())
            p = vRecent[rng() % vRecent.size()];
        vRecent.push_back(p);
        if (vRecent.size() > 48)
            vRecent.erase(vRecent.begin());
        return p;
    };
    std::vector<std::thread> vt;
    for (int t = 0; t < kChangers; t++) {
        vt.emplace_back([&, t] {
            std::mt19937 rng(t + 7);
            std::vector<Id32_t> vRecent;
            for (int i = 0; i < kOps; i++) {
                const Id32_t pg = fnPick(rng, vRecent, kChangers, (Id32_t)t);
                PageP_t p = BUFLatch(0, pg, kX, nullptr);
                if (p == nullptr) {
                    nBad++;
                    continue;
                }
                if (!Marked(p, 0, pg) || Counter(p) != vDone[pg].load() || Twin(p) != Counter(p))
                    nBad++;
                EXPECT_TRUE(BUFMarkDirtyRedo(p, lsn++));
                SetCounter(p, Counter(p) + 1);
                p->lwPageSequence++;
                vDone[pg].fetch_add(1);
                BUFUnlatch(p);
            }
        });
    }
    for (int t = 0; t < kReaders; t++) {
        vt.emplace_back([&, t] {
            std::mt19937 rng(t + 101);
            std::vector<Id32_t> vRecent;
            for (int i = 0; i < kOps; i++) {
                const Id32_t pg = fnPick(rng, vRecent, 1, 0);
                const Uint64_t lwBefore = vDone[pg].load();
                PageP_t p = BUFLatch(0, pg, kS, nullptr);
                if (p == nullptr) {
                    nBad++;
                    continue;
                }
                if (!Marked(p, 0, pg) || Counter(p) < lwBefore || Twin(p) != Counter(p))
                    nBad++;
                BUFUnlatch(p);
            }
        });
    }
    for (auto &t : vt)
        t.join();
    EXPECT_EQ(nBad.load(), 0) << "a page came back without its changes or torn";
    EXPECT_GT(BUF_g_lwColdFrees.load() - lwFrees0, 0u) << "the writers freed frames they had just written";

    ASSERT_TRUE(BUFFlushAll());
    EXPECT_EQ(BUF_g_dwDirtyPages.load(), 0);
    for (Id32_t p = 0; p < kPages; p++)
        ASSERT_EQ(OnDisk(strPath, p), vDone[p].load()) << p;
}

} // namespace
