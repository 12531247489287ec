// The change protocol: dirty state by owner transaction, by redo LSN and
// without log; a second owner's private redo moved into the log first; a
// commit by a transaction that no longer owns the page; the touch count
// cap; a pool closed and opened again.
#include "tests/storage/buffer/buf_test_pool.h"

#include <vector>

#include "access/acc_services.h"

using namespace buftest;

namespace {

constexpr Mode_t kX = (Mode_t)-1;

std::vector<Uint32_t> &Synced()
{
    static std::vector<Uint32_t> v;
    return v;
}

// Transaction n's private redo lands at 100n .. 100n + 50.
Bool_t SyncRedo(AcXid_t aXid, Count_t, Lsn_t *plsnFirst, Lsn_t *plsnLast)
{
    Synced().push_back(aXid.dwQuadPart);
    *plsnFirst = 100 * aXid.dwQuadPart;
    *plsnLast = 100 * aXid.dwQuadPart + 50;
    return TRUE;
}

class BufChange : public BufPool {
protected:
    void StartWithSync()
    {
        BUFHooks_t h = StandInHooks();
        h.fnSyncRedoLog = SyncRedo;
        StartPool(8, &h);
        MakeFile(0, 4);
        Synced().clear();
    }
    static BUFPageP_t Desc(PageP_t p) { return buf_frame_of(p)->pbpPage.load(); }
};

TEST_F(BufChange, OwnersAndRedoLsns)
{
    StartWithSync();
    PageP_t p = BUFLatch(0, 1, kX, nullptr);
    ASSERT_NE(p, nullptr);
    Int64_t dirty0 = BUF_g_dwDirtyPages.load();

    // The same transaction twice: dirty once, nothing moved to the log.
    ASSERT_TRUE(BUFPreUpdate(acxid_of(3), p));
    ASSERT_TRUE(BUFMarkDirty(p, acxid_of(3), 1));
    ASSERT_TRUE(BUFPreUpdate(acxid_of(3), p));
    ASSERT_TRUE(BUFMarkDirty(p, acxid_of(3), 2));
    EXPECT_EQ(BUF_g_dwDirtyPages.load(), dirty0 + 1);
    EXPECT_TRUE(Synced().empty());
    EXPECT_EQ(Desc(p)->dwLogNumToSync, 2u);

    // Another transaction: transaction 3's redo for the page goes first.
    ASSERT_TRUE(BUFPreUpdate(acxid_of(4), p));
    EXPECT_EQ(Synced(), std::vector<Uint32_t>{3});
    EXPECT_EQ(Desc(p)->lsnFirstDirtyLSN, 300u);
    EXPECT_EQ(Desc(p)->lsnLastDirtyLSN, 350u);
    ASSERT_TRUE(BUFMarkDirty(p, acxid_of(4), 1));
    EXPECT_EQ(Desc(p)->dwLastaXid.dwQuadPart, 4u);

    // A commit by a transaction that does not own the page changes nothing.
    BUFCommitTxn(p, acxid_of(3), 1, 2);
    EXPECT_EQ(Desc(p)->dwLastaXid.dwQuadPart, 4u);
    EXPECT_EQ(Desc(p)->lsnLastDirtyLSN, 350u);
    // The owner's commit hands the page to the log's LSNs.
    BUFCommitTxn(p, acxid_of(4), 400, 450);
    EXPECT_EQ(Desc(p)->dwLastaXid.dwQuadPart, INVALID_ACXID);
    EXPECT_EQ(Desc(p)->lsnFirstDirtyLSN, 300u) << "the first dirty LSN is kept";
    EXPECT_EQ(Desc(p)->lsnLastDirtyLSN, 450u);
    EXPECT_EQ(BUF_g_dwDirtyPages.load(), dirty0 + 1);

    // Written: clean, after the log reached the last change.
    ASSERT_TRUE(BUFFlushPage(p));
    EXPECT_GE(FlushedLsn().load(), 450u);
    EXPECT_EQ(BUF_g_dwDirtyPages.load(), dirty0);
    BUFUnlatch(p);
}

TEST_F(BufChange, RedoMarksNeverLowerTheLastLsn)
{
    StartWithSync();
    PageP_t p = BUFLatch(0, 2, kX, nullptr);
    ASSERT_NE(p, nullptr);
    struct {
        Lsn_t mark, first, last;
    } steps[] = {{700, 700, 700}, {900, 700, 900}, {800, 700, 900}, {950, 700, 950}};
    for (auto &s : steps) {
        ASSERT_TRUE(BUFMarkDirtyRedo(p, s.mark));
        EXPECT_EQ(Desc(p)->lsnFirstDirtyLSN, s.first) << s.mark;
        EXPECT_EQ(Desc(p)->lsnLastDirtyLSN, s.last) << s.mark;
    }
    BUFUnlatch(p);

    // Without log: marked once, and a copy cannot be marked.
    p = BUFLatch(0, 3, kX, nullptr);
    Int64_t dirty0 = BUF_g_dwDirtyPages.load();
    EXPECT_TRUE(BUFMarkDirtyNoLog(p));
    EXPECT_TRUE(BUFMarkDirtyNoLog(p));
    EXPECT_EQ(BUF_g_dwDirtyPages.load(), dirty0 + 1);
    EXPECT_EQ(Desc(p)->byNoLog, 1);
    // A later logged change takes the page over.
    ASSERT_TRUE(BUFMarkDirty(p, acxid_of(9), 1));
    EXPECT_EQ(Desc(p)->byNoLog, 0);
    EXPECT_EQ(Desc(p)->dwLastaXid.dwQuadPart, 9u);
    BUFUnlatch(p);
}

TEST_F(BufChange, TouchCountStopsAtItsTopAndUnlatchClearsTheRedoTypeByte)
{
    StartPool(8);
    MakeFile(0, 2);
    PageP_t p = BUFLatch(0, 0, 1, nullptr);
    ASSERT_NE(p, nullptr);
    BUFFrameP_t f = buf_frame_of(p);
    f->wRefCount.store(65534);
    BUFUnlatch(p);
    for (int i = 0; i < 3; i++) {
        p = BUFLatch(0, 0, kX, nullptr);
        p->byReserved2 = 0x5A;
        BUFUnlatch(p);
        EXPECT_EQ(p->byReserved2, 0);
    }
    EXPECT_EQ(f->wRefCount.load(), 65535);
}

TEST_F(BufChange, PoolClosesAndOpensAgainEmpty)
{
    StartPool(8);
    MakeFile(0, 4);
    PageP_t p = BUFLatch(0, 1, kX, nullptr);
    SetCounter(p, 11);
    BUFUnlatch(p);
    for (int round = 0; round < 2; round++) {
        ASSERT_TRUE(BUFClose());
        ASSERT_TRUE(BUFOpen());
        EXPECT_EQ(BUFGetFreePageCount(), 8u);
        p = BUFLatch(0, 1, kX, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(Counter(p), 0u) << "an unwritten change does not survive the close";
        BUFUnlatch(p);
    }
}

} // namespace
