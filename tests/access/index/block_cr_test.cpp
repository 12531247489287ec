// Consistent-read latch: when the current page is served, when a copy is
// rolled back, and what happens to a copy whose rollback fails; driven
// through a stand-in buffer pool.
#include <gtest/gtest.h>

#include "access/acc_errors.h"
#include "access/block_cr.h"
#include "tests/access/index/leaf_harness.h"

using namespace leaf;

namespace {

struct Pool {
    Page current;
    std::deque<Page> copies;
    int latches = 0, unlatches = 0, upgrades = 0, degrades = 0, readErrors = 0, matches = 0, rollbacks = 0;
    bool hinted = false;
    Scn_t hint{};
    std::map<PageP_t, Scn_t> crScn;
    bool rollbackOk = true;
    bool match = true;
    // The service hooks are plain function pointers and cannot capture, so they reach the pool of
    // the running test through this static pointer.
    static Pool *&cur()
    {
        static Pool *s = nullptr;
        return s;
    }
    void install()
    {
        cur() = this;
        // Starts from the table in force and replaces only the buffer entries, so the other
        // services stay as they were installed.
        AccServices_t s = *AccGetServices();
        s.pfnLatch = [](Id16_t, Id32_t, Int_t, ScnP_t pHint) -> PageP_t {
            cur()->latches++;
            // Overwritten at each latch, so a test sees whether the latest call passed a hint; the
            // hint value itself is kept from the last call that did.
            cur()->hinted = pHint != nullptr;
            if (pHint != nullptr) {
                cur()->hint = *pHint;
            }
            return cur()->current.p();
        };
        s.pfnUnlatch = [](PageP_t) { cur()->unlatches++; };
        s.pfnUpgradeLatch = [](PageP_t p) -> PageP_t {
            cur()->upgrades++;
            cur()->unlatches++; // the shared latch on the source goes
            cur()->copies.push_back(*(Page *)p);
            PageP_t c = cur()->copies.back().p();
            // 777 marks a fresh copy. The rollback callback expects to receive this number, which
            // shows that it was read from the copy.
            cur()->crScn[c] = scn_make(777, 0);
            return c;
        };
        s.pfnDegradeLatch = [](PageP_t) { cur()->degrades++; };
        s.pfnGetCRScn = [](PageP_t p) { return cur()->crScn[p]; };
        s.pfnSetCRScn = [](PageP_t p, Scn_t scn) { cur()->crScn[p] = scn; };
        s.pfnSetReadError = [](PageP_t) { cur()->readErrors++; };
        AccSetServices(&s);
    }
};

Bool_t match_cb(PageP_t, Handle_t, SnapshotDescP_t)
{
    Pool::cur()->matches++;
    return Pool::cur()->match ? TRUE : FALSE;
}

// Changes the number from 777 to 500 even when it reports failure; on success the test looks for
// 500 on the copy, proving that the callback's result was stored back.
Bool_t rollback_cb(AcXid_t, PageP_t, SnapshotDescP_t, CRStatP_t st)
{
    Pool::cur()->rollbacks++;
    EXPECT_EQ(st->byCRFlg, 1);
    EXPECT_EQ(st->CRScn.dwScnBase, 777u);
    st->CRScn = scn_make(500, 0);
    return Pool::cur()->rollbackOk ? TRUE : FALSE;
}

struct CRLatch : ::testing::Test {
    standin::World w;
    Pool pool;
    SnapshotDesc_t snap{};
    BufCRDesc_t req{};
    void SetUp() override
    {
        // The order matters: the pool builds on the service table it finds, so the world's
        // services must be in place first.
        w.install();
        pool.install();
        memset(pool.current.b, 0, 8192);
        // The segment id at byte 16 of the page, which the checking form compares with the one its
        // caller passes.
        kv_put_le64(pool.current.b + 16, 0x1234);
        snap.snapScn = scn_make(100, 0);
        // No writing transaction by default, so the snapshot number is passed as a hint; a test
        // that sets a transaction here expects none.
        snap.pXid.QuadPart = INVALID_ID64;
        req = {&snap, match_cb, rollback_cb, nullptr, acxid_of(9)};
    }
};

TEST_F(CRLatch, WithoutASnapshotTheCurrentPageIsServedUntested)
{
    req.pssDesc = nullptr;
    EXPECT_EQ(BlockCRLatch(1, 2, &req), pool.current.p());
    snap.snapScn.QuadPart = 0;
    req.pssDesc = &snap;
    EXPECT_EQ(BlockCRLatch(1, 2, &req), pool.current.p());
    EXPECT_EQ(pool.matches, 0);
    EXPECT_FALSE(pool.hinted);
}

TEST_F(CRLatch, AcceptedPagesNeedNoCopyAndOnlyUnwrittenSnapshotsHint)
{
    EXPECT_EQ(BlockCRLatch(1, 2, &req), pool.current.p());
    EXPECT_TRUE(pool.hinted);
    EXPECT_EQ(pool.hint.dwScnBase, 100u);
    EXPECT_EQ(pool.upgrades, 0);
    snap.pXid.QuadPart = 42;
    EXPECT_EQ(BlockCRLatch(1, 2, &req), pool.current.p());
    EXPECT_FALSE(pool.hinted);
    EXPECT_EQ(pool.rollbacks, 0);
}

TEST_F(CRLatch, ARolledBackCopyKeepsItsNumberAndAFailedOneIsNeverServed)
{
    pool.match = false;
    PageP_t c = BlockCRLatch(1, 2, &req);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, pool.current.p());
    EXPECT_EQ(pool.crScn[c].dwScnBase, 500u);
    EXPECT_EQ(pool.degrades, 1);
    pool.rollbackOk = false;
    // Counted from here because the first call's upgrade has already released one source latch.
    int unl = pool.unlatches;
    EXPECT_EQ(BlockCRLatch(1, 2, &req), nullptr);
    EXPECT_EQ(pool.readErrors, 1);
    EXPECT_EQ(pool.unlatches, unl + 2); // the source by the upgrade, the copy by the latch
}

TEST_F(CRLatch, TheCheckingFormRefusesAPageOfAnotherSegmentQuietly)
{
    ELOGClearLastError();
    // The mismatch is found only after latching, so the one latch taken must be given back, and no
    // error may be left behind.
    EXPECT_EQ(BlockCRLatchWithCheck(1, 2, &req, 0x9999), nullptr);
    EXPECT_EQ(ELOGGetLastError(), 0u);
    EXPECT_EQ(pool.unlatches, 1);
    EXPECT_EQ(pool.readErrors, 0);
    EXPECT_EQ(BlockCRLatchWithCheck(1, 2, &req, 0x1234), pool.current.p());
    // A snapshot of change number 0 is still tested here.
    snap.snapScn.QuadPart = 0;
    int m = pool.matches;
    EXPECT_EQ(BlockCRLatchWithCheck(1, 2, &req, 0x1234), pool.current.p());
    EXPECT_EQ(pool.matches, m + 1);
}

// Runs the real leaf callbacks instead of the fakes, so pool.match and pool.rollbackOk play no
// part. An insert committed at 150 must be missing for a snapshot at 120 and present for one at
// 160.
TEST_F(CRLatch, ALeafPageIsServedAsOfTheSnapshot)
{
    AccServices_t s = *AccGetServices();
    s.pfnUndo = [](AcXid_t aXid, PhyXid_t, RowIdPart_t, PageP_t p, Size32_t dw, Caddr_t rec) -> Bool_t {
        return apply_undo(aXid, p, rec, dw, FALSE, false);
    };
    // Tells a copy from the current page by address.
    s.pfnIsCurrent = [](PageP_t p) -> Bool_t { return p == Pool::cur()->current.p() ? TRUE : FALSE; };
    AccSetServices(&s);
    PLBlockGetNewItem(acxid_of(1), nullptr, pool.current.p(), 1, PLBLOCK_NO_POS);
    AcXid_t x = w.begin(0x20001, 70, scn_make(100, 0));
    Bytes a = {0, 0, 0, 1, 'a'};
    ASSERT_TRUE(PLBlockInsertItem(x, scn_make(100, 0), pool.current.p(), 0, 5, a.data(), 4, a.data(), 1,
                                  FALSE, FALSE));
    w.commit(0x20001, scn_make(150, 0));
    pool.crScn.clear();
    req.pcMatch = PLBlockIsBlkConsistent;
    req.pcRollback = PLBlockRollback;
    SnapshotDesc_t before = snap;
    before.snapScn = scn_make(120, 0);
    req.pssDesc = &before;
    PageP_t c = BlockCRLatch(1, 2, &req);
    ASSERT_NE(c, nullptr);
    EXPECT_NE(c, pool.current.p());
    EXPECT_EQ(PLBlockGetItemCount(c), 0);
    // Undoing the commit at 150 leaves a page that holds up to 150 - 1 = 149, which still covers
    // the snapshot at 120.
    EXPECT_EQ(pool.crScn[c].dwScnBase, 149u);
    SnapshotDesc_t after = snap;
    after.snapScn = scn_make(160, 0);
    req.pssDesc = &after;
    // 160 lies after the commit at 150, so nothing needs undoing and the current page itself is
    // returned.
    EXPECT_EQ(BlockCRLatch(1, 2, &req), pool.current.p());
}

} // namespace
