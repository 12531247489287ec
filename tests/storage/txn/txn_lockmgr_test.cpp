// The transaction manager over the engine's own lock manager (the services
// table's default): every engine thread gets its holder pool through the
// storage manager's attach, a commit releases the transaction's locks and
// wakes a thread blocked on one of them, a row waiter wakes when the
// transaction it waits for ends, and a wait that would close a cycle fails.
#include <atomic>

#include "src/storage/lock/lm.h"
#include "src/storage/sm_attach.h"
#include "tests/storage/txn/tm_test_util.h"

namespace {

constexpr Id32_t kRel = 4711;

class TxnLockMgr : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        SMResetAttachTable();
        SMInstallThreadHooks();
        TMSetServices(nullptr); // the lock manager's own entries
        ASSERT_TRUE(OSInitialize());
    }
    static void TearDownTestSuite() { OSDestroy(); }
    void SetUp() override
    {
        ASSERT_NE(TMGetServices()->pfnInitLockList, nullptr);
        // No buffer pool runs here: a checkpoint has nothing to write.
        TMServices_t s = *TMGetServices();
        s.pfnFlushAll = [](void) -> Bool_t { return TRUE; };
        TMSetServices(&s);
        ASSERT_TRUE(TMStartup());
        ASSERT_TRUE(TMOpen(FALSE, FALSE, FALSE));
    }
    void TearDown() override
    {
        EXPECT_TRUE(TMClose(0, TRUE));
        TMShutdown();
    }
};

// Waits until an engine thread sleeps in a wait.
void wait_until_waiting(const std::atomic<Thread_t> &id)
{
    while (id.load() == 0 || OSGetThreadWaiting(id.load()) == 0)
        os_sleep(1);
}

TEST_F(TxnLockMgr, ACommitReleasesTheLocksAndWakesTheirWaiter)
{
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_NE(a.dwQuadPart, INVALID_ACXID);
    ASSERT_TRUE(TMLockRelation(a, kRel, LM_MODE_X));
    EXPECT_TRUE(TMIsHoldLock(a));
    std::atomic<Thread_t> dwOther{0};
    std::atomic<int> nGranted{-1};
    tmtest::RunThreads(2, [&](int i) {
        if (i == 0) {
            dwOther = OSGetCurrentThreadId();
            AcXid_t b = TMStartTransaction(nullptr);
            EXPECT_FALSE(TMTryLockRelation(b, kRel, LM_MODE_S));
            nGranted = TMLockRelation(b, kRel, LM_MODE_S) ? 1 : 0;
            EXPECT_TRUE(TMCommitTransactionFunc(b));
        } else {
            wait_until_waiting(dwOther);
            EXPECT_EQ(nGranted.load(), -1);
            EXPECT_TRUE(TMCommitTransactionFunc(a));
        }
    });
    EXPECT_EQ(nGranted.load(), 1);
    EXPECT_FALSE(TMIsTxnActive(a));
}

TEST_F(TxnLockMgr, RowWaitersWakeAtTheEndAndACycleIsRefused)
{
    std::atomic<Uint32_t> dwA{INVALID_ACXID}, dwB{INVALID_ACXID};
    std::atomic<Thread_t> dwThreadB{0};
    std::atomic<int> nBWait{-1}, nStep{0};
    tmtest::RunThreads(2, [&](int i) {
        if (i == 0) {
            AcXid_t a = TMStartTransaction(nullptr);
            dwA = a.dwQuadPart;
            while (nStep.load() < 1)
                os_sleep(1);
            wait_until_waiting(dwThreadB);
            // B waits for A: A waiting for B would close the cycle.
            AcXid_t b;
            b.dwQuadPart = dwB.load();
            ELOGClearLastError();
            EXPECT_FALSE(TMWaitOnTxnLevel(a, b, SegIdPart_t{}, RowIdPart_t{}));
            EXPECT_EQ(ELOGGetLastError(), OS_ERR_THREAD_DEADLOCK);
            EXPECT_TRUE(TMCommitTransactionFunc(a));
        } else {
            AcXid_t b = TMStartTransaction(nullptr);
            dwB = b.dwQuadPart;
            dwThreadB = OSGetCurrentThreadId();
            while (dwA.load() == INVALID_ACXID)
                os_sleep(1);
            AcXid_t a;
            a.dwQuadPart = dwA.load();
            nStep = 1;
            nBWait = TMWaitOnTxnLevel(b, a, SegIdPart_t{}, RowIdPart_t{}) ? 1 : 0;
            EXPECT_TRUE(TMCommitTransactionFunc(b));
        }
    });
    EXPECT_EQ(nBWait.load(), 1);
}

} // namespace
