// Waits between engine threads: a request really sleeps while an active
// holder conflicts and wakes when it lets go; a two-thread deadlock is
// refused with the wait-for cycle code; a wait given up leaves no waiter
// record and gives its holder back; row waiters wake when the transaction's
// lock list is released; a detach after shut-down touches no lock.
#include "tests/storage/lock/lm_fixture.h"

#include <mutex>

#include "src/os/os_exthook.h"

using namespace lmtest;

namespace {

class LockWaits : public LockWorld {};

// Polls rather than blocks, and accepts any value at or past the wanted one, so a counter that has
// already moved on still ends the loop. There is no deadline: the caller relies on another thread
// reaching the step.
void SpinUntil(const std::atomic<int> &v, int want)
{
    while (v.load() < want)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The waiters queued on the holders of a lock, counted under its locks.
int QueuedWaiters(const LockTag_t &tag)
{
    LockP_t pLock = FindLock(tag);
    // A tag nobody has locked yet counts as zero waiters, so callers can poll this before the
    // first request arrives.
    if (pLock == nullptr)
        return 0;
    LockHashEntryP_t e = &Lock_g_pHashTable[pLock->dwHashIndex];
    // The bucket lock is held for the whole walk along the holders. Each holder's pool lock is
    // nested inside it and dropped before the next one is taken, so two pool locks are never held
    // together here.
    OSMutexHolder hold(&e->spinLock, TRUE, "test");
    int n = 0;
    for (LockListHolderP_t h = pLock->pHolder; h != nullptr; h = h->pLockHolderNext) {
        OSMutexHolder holdPool(&h->pFreePool->spinLock, TRUE, "test");
        for (LockListWaiterP_t w = h->pWaiterHead; w != nullptr; w = w->pNext)
            n++;
    }
    return n;
}

TEST_F(LockWaits, AnExclusiveRequestSleepsUntilBothSharersHaveReleased)
{
    const Uint64_t seg = 0x300000040ull;
    LockTag_t tag = lm_segment_tag(seg);
    std::atomic<int> held{0}, release1{0}, release2{0};
    std::atomic<int> granted{0};
    // Each sharer has its own release flag, so the two locks can be let go one at a time; the lock
    // goes when the transaction leaves scope.
    auto sharer = [&](Uint16_t slot, std::atomic<int> &release) {
        Txn t(slot);
        EXPECT_TRUE(TMLockSegment(t.Id(), seg, LM_MODE_S));
        held++;
        SpinUntil(release, 1);
    };
    EngineThread s1([&] { sharer(1, release1); });
    EngineThread s2([&] { sharer(2, release2); });
    // Both shared locks must be in place before the exclusive request starts, or it could be
    // granted early or meet a single holder.
    SpinUntil(held, 2);
    EngineThread x([&] {
        Txn t(3);
        EXPECT_TRUE(TMLockSegment(t.Id(), seg, LM_MODE_X));
        granted = 1;
        EXPECT_EQ(t.Count(LM_TAG_SEGMENT), 1);
    });
    // Two holders conflict but only one waiter record is expected: the request queues on one
    // conflicting holder at a time. Checking both conditions ensures the thread is in the wait-for
    // chain as well as queued.
    ASSERT_TRUE(WaitFor([&] { return IsWaiting(x.Id()) && QueuedWaiters(tag) == 1; }));
    // Either sharer may be the one waited on, so the test accepts both ids.
    Thread_t waitsOn = OSGetThreadWaiting(x.Id());
    EXPECT_TRUE(waitsOn == s1.Id() || waitsOn == s2.Id()) << "entered in the wait-for chain: " << waitsOn;

    // The waited-for holder is listed as a blocker.
    LockStatusP_t list = nullptr;
    Bool_t bFinished = FALSE;
    ASSERT_TRUE(lm_get_lock_status(lm_tag_bucket(&tag), &list, &bFinished));
    int blockers = 0;
    for (LockStatusP_t s = list; s != nullptr; s = s->pNext)
        blockers += s->bBlocker ? 1 : 0;
    lm_free_lock_status(list);
    // Only the holder that carries the waiter record is reported, although the other sharer
    // conflicts just as much.
    EXPECT_EQ(blockers, 1);

    release1 = 1;
    s1.Join();
    // If the request was queued on the first sharer, it wakes, finds the second and must sleep
    // again; if it was queued on the second, it stays asleep. The pause gives a wrong grant time
    // to show before the check.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_EQ(granted.load(), 0) << "the second sharer still holds";
    ASSERT_TRUE(WaitFor([&] { return IsWaiting(x.Id()) && QueuedWaiters(tag) == 1; }));

    release2 = 1;
    s2.Join();
    x.Join();
    EXPECT_EQ(granted.load(), 1);
    EXPECT_EQ(lm_live_holders(), holders_before_) << "every thread's holders left with it";
}

TEST_F(LockWaits, ATwoThreadDeadlockIsRefusedAtOnce)
{
    LockTag_t r1 = Rel(11), r2 = Rel(12);
    std::atomic<int> step{0};
    std::atomic<Thread_t> aId{0};
    // Both start at the opposite of the expected result, so a request that never ran fails the
    // checks at the end.
    Bool_t bAGot = FALSE, bBGot = TRUE;
    Uint32_t dwBCode = 0;
    EngineThread a([&] {
        aId = OSGetCurrentThreadId();
        Txn t(1);
        ASSERT_TRUE(t.Lock(r1, LM_MODE_X));
        step = 1;
        // Each thread must own its first relation before either asks for the other's; steps 1 and
        // 2 enforce that order.
        SpinUntil(step, 2);
        bAGot = t.Lock(r2, LM_MODE_X); // sleeps until B gives up
    });
    EngineThread b([&] {
        Txn t(2);
        SpinUntil(step, 1);
        ASSERT_TRUE(t.Lock(r2, LM_MODE_X));
        step = 2;
        // B asks only once A is in the wait-for chain. Asking earlier could let B go to sleep
        // first, and the refusal would then fall on A.
        while (!IsWaiting(aId.load()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ELOGClearLastError();
        bBGot = t.Lock(r1, LM_MODE_X);
        dwBCode = ELOGGetLastError();
        EXPECT_EQ(QueuedWaiters(r1), 0) << "the refused request queued nothing";
        EXPECT_EQ(OSGetThreadWaiting(OSGetCurrentThreadId()), 0);
        EXPECT_EQ(t.Count(LM_TAG_RELATION), 1) << "what it held is untouched";
        // Rolling back lets A go on.
    });
    b.Join();
    a.Join();
    EXPECT_FALSE(bBGot);
    EXPECT_EQ(dwBCode, OS_ERR_THREAD_DEADLOCK);
    EXPECT_TRUE(bAGot);
    EXPECT_EQ(lm_live_holders(), holders_before_);
}

// One thread runs both transactions, so sleeping would mean waiting for itself: the cycle needs no
// second thread.
TEST_F(LockWaits, AWaitOnTheSameThreadsOtherTransactionIsADeadlock)
{
    Txn a(1), b(2);
    LockTag_t tag = Rel(13);
    ASSERT_TRUE(a.Lock(tag, LM_MODE_X));
    ELOGClearLastError();
    EXPECT_FALSE(b.Lock(tag, LM_MODE_S));
    EXPECT_EQ(ELOGGetLastError(), OS_ERR_THREAD_DEADLOCK);
    // The extra holder is the one behind the first transaction's exclusive lock; the refused
    // request leaves none behind.
    EXPECT_EQ(lm_live_holders(), holders_before_ + 1);
}

// Read by sleeping requests through the hook installed with the wait slice; a nonzero value makes
// them give up with the early-exit code.
std::atomic<int> g_earlyExit{0};
Int_t EarlyExitWhenAsked()
{
    return g_earlyExit.load();
}

// How the waiting request's holder came to it, and what it must keep.
enum class Origin { kNew, kPool, kUpgrade };

TEST_F(LockWaits, AWaitGivenUpLeavesNoWaiterAndGivesItsHolderBack)
{
    lm_set_wait_slice(10, EarlyExitWhenAsked);
    Id32_t oid = 20;
    for (Origin origin : {Origin::kNew, Origin::kPool, Origin::kUpgrade}) {
        SCOPED_TRACE((int)origin);
        g_earlyExit = 0;
        // Each round takes a fresh tag (20, 21, 22), so holders left by one case cannot influence
        // the next.
        LockTag_t tag = Rel(oid++);
        std::atomic<int> step{0};
        EngineThread w([&] {
            // The earlier transaction ends with this block and leaves its released holder in this
            // thread's pool, where the waiting request can pick it up again.
            if (origin == Origin::kPool) {
                Txn pre(4);
                EXPECT_TRUE(pre.Lock(tag, LM_MODE_IS));
            }
            Txn t(2);
            if (origin == Origin::kUpgrade) {
                ASSERT_TRUE(t.Lock(tag, LM_MODE_IS));
            }
            step = 1;
            SpinUntil(step, 2);
            // Sampled after step 2, when the main thread's holder already exists, so any
            // difference later comes from this request alone.
            Count64_t live = lm_live_holders();
            ELOGClearLastError();
            EXPECT_FALSE(t.Lock(tag, LM_MODE_S));
            EXPECT_EQ(ELOGGetLastError(), OS_ERR_EARLY_EXIT);
            EXPECT_EQ(OSGetThreadWaiting(OSGetCurrentThreadId()), 0);
            LockHolderFreePoolP_t pool = MyPool();
            Id32_t b = lm_tag_bucket(&tag);
            switch (origin) {
            case Origin::kNew:
                EXPECT_EQ(lm_live_holders(), live) << "the new holder was freed";
                break;
            case Origin::kPool:
                EXPECT_EQ(lm_live_holders(), live);
                ASSERT_NE(pool->lhhFreePoolHash.pTable[b], nullptr) << "back in the pool";
                // A pooled holder belongs to no transaction, hence the null list.
                EXPECT_EQ(lm_h_list(pool->lhhFreePoolHash.pTable[b]), nullptr);
                EXPECT_EQ(pool->dwHolderCount, 1u);
                break;
            case Origin::kUpgrade:
                EXPECT_EQ(lm_live_holders(), live);
                // Asked as a try, so it cannot sleep on the other holder. Repeating a mode already
                // held leaves the count at one.
                EXPECT_TRUE(t.Lock(tag, LM_MODE_IS, FALSE)) << "still holds what it had";
                EXPECT_EQ(t.Count(LM_TAG_RELATION), 1);
                break;
            }
        });
        SpinUntil(step, 1);
        Txn h(1);
        ASSERT_TRUE(h.Lock(tag, LM_MODE_IX)); // compatible with IS, conflicts with S
        step = 2;
        // The flag is raised only after the request is seen in the queue; otherwise it could give
        // up before the test had observed a real wait.
        ASSERT_TRUE(WaitFor([&] { return QueuedWaiters(tag) == 1; }));
        g_earlyExit = 1;
        w.Join();
        EXPECT_EQ(QueuedWaiters(tag), 0) << "no waiter record outlives its wait";
    }
    // A check-and-wait gives up the same way.
    g_earlyExit = 0;
    Txn h(1);
    const Uint64_t seg = 77;
    ASSERT_TRUE(TMLockSegment(h.Id(), seg, LM_MODE_X));
    std::atomic<int> done{0};
    EngineThread w([&] {
        Txn t(2);
        ELOGClearLastError();
        EXPECT_FALSE(TMCheckAndWaitSegment(t.Id(), seg, LM_MODE_S));
        EXPECT_EQ(ELOGGetLastError(), OS_ERR_EARLY_EXIT);
        done = 1;
    });
    ASSERT_TRUE(WaitFor([&] { return QueuedWaiters(lm_segment_tag(seg)) == 1; }));
    g_earlyExit = 1;
    w.Join();
    EXPECT_EQ(done.load(), 1);
    EXPECT_EQ(QueuedWaiters(lm_segment_tag(seg)), 0);
}

TEST_F(LockWaits, CheckAndWaitSleepsUntilTheActiveHolderEndsAndGrantsNothing)
{
    const Uint64_t seg = 0x100000002ull;
    std::atomic<int> step{0};
    Bool_t bAnswer = FALSE;
    EngineThread holder([&] {
        Txn t(1);
        ASSERT_TRUE(TMLockSegment(t.Id(), seg, LM_MODE_S));
        step = 1;
        SpinUntil(step, 2);
    });
    SpinUntil(step, 1);
    EngineThread checker([&] {
        Txn t(2);
        bAnswer = TMCheckAndWaitSegment(t.Id(), seg, LM_MODE_X);
        // No holder table was even created for the transaction, which shows that the answer came
        // without taking a lock.
        EXPECT_EQ(t.List()->htSegHolderTable, nullptr);
        EXPECT_EQ(t.Count(LM_TAG_SEGMENT), 0);
    });
    ASSERT_TRUE(WaitFor([&] { return IsWaiting(checker.Id()); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(checker.Done());
    step = 2;
    holder.Join();
    checker.Join();
    EXPECT_TRUE(bAnswer);
}

TEST_F(LockWaits, RowWaitersWakeWhenTheLockListIsReleased)
{
    std::mutex slotLock; // stands in for the owning slot's spin lock
    std::atomic<LockListP_t> masterList{nullptr};
    std::atomic<int> step{0};
    Bool_t bWoken = FALSE, bQueued = FALSE;
    EngineThread master([&] {
        Txn t(1);
        masterList = t.List();
        step = 1;
        SpinUntil(step, 2);
        std::lock_guard<std::mutex> hold(slotLock);
        // Slot 1 is the one this transaction uses. Clearing its pointer and releasing the list
        // both happen under the mutex the waiter queues under, so queueing falls wholly before or
        // after the release.
        Slots()[1].pList.store(nullptr); // off its slot, then released
        EXPECT_TRUE(lm_release_locklist(masterList.load()));
        masterList = nullptr;
    });
    SpinUntil(step, 1);
    EngineThread waiter([&] {
        ThreadInfoP_t self = OSGetCurrentThreadInfo();
        LockListWaiter_t w{};
        Count64_t cnt;
        {
            std::lock_guard<std::mutex> hold(slotLock);
            // The count is taken before the record is queued, so a wake-up that arrives between
            // unlocking and sleeping is measured against it and not lost.
            cnt = OSResetSema(&self->sSema);
            bQueued = lm_row_lock_waiting(masterList.load(), &w);
        }
        // Without a queued record nobody would wake this thread, so it sleeps only if queueing
        // succeeded.
        if (bQueued)
            bWoken = lm_lock_wait_sema(&self->sSema, master.Id(), cnt);
        EXPECT_EQ(OSGetThreadWaiting(self->dwThreadId), 0);
    });
    ASSERT_TRUE(WaitFor([&] { return IsWaiting(waiter.Id()); }));
    step = 2;
    master.Join();
    waiter.Join();
    EXPECT_TRUE(bQueued);
    EXPECT_TRUE(bWoken);
}

TEST_F(LockWaits, RowWaitsInACycleAreRefused)
{
    std::atomic<LockListP_t> listA{nullptr}, listB{nullptr};
    std::atomic<int> step{0};
    Bool_t bSecond = TRUE;
    Uint32_t dwCode = 0;
    std::mutex queueLock;
    EngineThread a([&] {
        Txn t(1);
        listA = t.List();
        SpinUntil(step, 1);
        ThreadInfoP_t self = OSGetCurrentThreadInfo();
        LockListWaiter_t w{};
        Count64_t cnt = OSResetSema(&self->sSema);
        {
            std::lock_guard<std::mutex> hold(queueLock);
            ASSERT_TRUE(lm_row_lock_waiting(listB.load(), &w));
        }
        EXPECT_TRUE(lm_lock_wait_sema(&self->sSema, 0, cnt)); // B's end wakes it
    });
    EngineThread b([&] {
        Txn t(2);
        listB = t.List();
        // Both lists must be published before step 1 lets A queue on B's.
        while (listA.load() == nullptr)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        step = 1;
        // A's wait must already be in the chain, or B's request would find no cycle to refuse.
        while (!IsWaiting(a.Id()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        LockListWaiter_t w{};
        ELOGClearLastError();
        {
            std::lock_guard<std::mutex> hold(queueLock);
            // The refusal comes from the queueing call itself, so B never reaches a semaphore
            // wait.
            bSecond = lm_row_lock_waiting(listA.load(), &w);
        }
        dwCode = ELOGGetLastError();
        std::lock_guard<std::mutex> hold(queueLock);
        t.End(); // wakes A
    });
    b.Join();
    a.Join();
    EXPECT_FALSE(bSecond);
    EXPECT_EQ(dwCode, OS_ERR_THREAD_DEADLOCK);
}

TEST_F(LockWaits, ADetachAfterShutDownTouchesNoLock)
{
    std::atomic<int> step{0};
    EngineThread t([&] {
        {
            Txn a(1);
            for (Id32_t i = 0; i < 10; i++)
                ASSERT_TRUE(a.Lock(Rel(900 + i), LM_MODE_X));
        }
        EXPECT_EQ(MyPool()->dwHolderCount, 10u);
        step = 1;
        SpinUntil(step, 2);
        // Ends (and detaches) after the lock manager is gone.
    });
    SpinUntil(step, 1);
    lm_lock_shutdown();
    step = 2;
    t.Join();
    // The ten pooled holders are gone once the thread has ended, even though their lock table was
    // shut down first.
    EXPECT_EQ(lm_live_holders(), holders_before_);
    // A new start-up serves the next users; the main thread's stale pool is
    // emptied on its next use.
    ASSERT_TRUE(lm_lock_startup());
    Txn a(1);
    EXPECT_TRUE(a.Lock(Rel(900), LM_MODE_X));
}

} // namespace
