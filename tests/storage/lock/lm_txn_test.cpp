// The lock manager behind the real transaction manager: transactions
// started and committed by it lock through the wrappers, count their locks
// in their slots, wait for each other's commits, and a lock wait and a row
// wait that close a cycle are refused.
#include "tests/storage/lock/lm_fixture.h"

#include "src/storage/txn/txn.h"

using namespace lmtest;

namespace {

class LockWithTxn : public LockPlatform {
protected:
    void SetUp() override
    {
        lm_set_txn_hooks(nullptr); // the transaction manager's slots
        ASSERT_TRUE(TMStartup());  // starts the lock manager
        ASSERT_TRUE(TMOpen(FALSE, FALSE, FALSE));
        ASSERT_NE(Lock_g_pHashTable, nullptr);
    }
    void TearDown() override
    {
        EXPECT_TRUE(TMClose(0, TRUE));
        TMShutdown();
        EXPECT_EQ(Lock_g_pHashTable, nullptr) << "shut down with the transaction manager";
    }
};

Count64_t SegLocks(AcXid_t a)
{
    AcXidSlotP_t p = tm_get_slot(a);
    OSMutexHolder hold(&p->slotSpinLock, TRUE, "test");
    return p->lwSegHolderNum;
}

// Waits until an engine thread sleeps in the wait-for chain.
void WaitUntilWaiting(const EngineThread &t)
{
    ASSERT_TRUE(WaitFor([&] { return OSGetThreadWaiting(t.Id()) != 0 && IsWaiting(t.Id()); }));
}

TEST_F(LockWithTxn, ACommitReleasesTheLocksAndWakesTheWaiter)
{
    const Uint64_t seg = 0x200000010ull;
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_NE(a.dwQuadPart, INVALID_ACXID);
    ASSERT_TRUE(TMLockSegment(a, seg, LM_MODE_X));
    EXPECT_EQ(SegLocks(a), 1u);
    EXPECT_TRUE(TMIsHoldLock(a));

    std::atomic<int> granted{-1};
    std::atomic<Count64_t> counted{0};
    EngineThread t([&] {
        AcXid_t b = TMStartTransaction(nullptr);
        granted = TMLockSegment(b, seg, LM_MODE_S) ? 1 : 0;
        counted = SegLocks(b);
        EXPECT_TRUE(TMCommitTransactionFunc(b));
    });
    WaitUntilWaiting(t);
    EXPECT_EQ(granted.load(), -1);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    t.Join();
    EXPECT_EQ(granted.load(), 1);
    EXPECT_EQ(counted.load(), 1u);
    EXPECT_FALSE(TMIsHoldLock(a)) << "the id no longer owns its slot";
    EXPECT_EQ(lm_live_holders(), 1u) << "this thread's released holder, kept in its pool";
}

TEST_F(LockWithTxn, ARowWaiterWakesAtTheMastersCommit)
{
    AcXid_t a = TMStartTransaction(nullptr);
    std::atomic<int> result{-1};
    EngineThread t([&] {
        AcXid_t b = TMStartTransaction(nullptr);
        result = TMWaitOnTxnLevel(b, a, SegIdPart_t{}, RowIdPart_t{}) ? 1 : 0;
        EXPECT_TRUE(TMCommitTransactionFunc(b));
    });
    WaitUntilWaiting(t);
    EXPECT_EQ(OSGetThreadWaiting(t.Id()), OSGetCurrentThreadId());
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    t.Join();
    EXPECT_EQ(result.load(), 1);
}

TEST_F(LockWithTxn, ALockWaitClosingACycleWithARowWaitIsRefused)
{
    // A holds a relation; B takes another and row-waits for A's end; A then
    // asks for B's relation: the wait would close the cycle.
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_TRUE(TMLockRelation(a, 1, LM_MODE_X));
    std::atomic<int> result{-1};
    EngineThread t([&] {
        AcXid_t b = TMStartTransaction(nullptr);
        EXPECT_TRUE(TMLockRelation(b, 2, LM_MODE_X));
        result = TMWaitOnTxnLevel(b, a, SegIdPart_t{}, RowIdPart_t{}) ? 1 : 0;
        EXPECT_TRUE(TMCommitTransactionFunc(b));
    });
    WaitUntilWaiting(t);
    ELOGClearLastError();
    EXPECT_FALSE(TMLockRelation(a, 2, LM_MODE_S));
    EXPECT_EQ(ELOGGetLastError(), OS_ERR_THREAD_DEADLOCK);
    EXPECT_FALSE(TMTryLockRelation(a, 2, LM_MODE_S)) << "a try never waits";
    EXPECT_TRUE(TMCheckRelationLock(a, 1, LM_MODE_S));
    ASSERT_TRUE(TMCommitTransactionFunc(a)); // wakes B
    t.Join();
    EXPECT_EQ(result.load(), 1);
}

} // namespace
