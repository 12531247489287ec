// Start-up and shut-down of the platform layer, the thread table and
// thread creation.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <vector>

#include "os/threadvar.h"
#include "src/storage/sm_threadvar.h"
#include "src/utils/util/ut_threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_event.h"
#include "src/os/os_heap.h"
#include "src/os/os_init.h"
#include "src/os/os_park.h"
#include "src/os/os_thread.h"
#include "src/os/os_waitstat.h"

namespace {

// Each test runs inside one initialize/destroy pair, with the main thread attached as thread 1.
// Whatever a test creates or claims must be finished or given back before TearDown, which also
// checks that OSDestroy succeeds.
class PlatformTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(OSInitialize()); }
    void TearDown() override { EXPECT_TRUE(OSDestroy()); }
};

TEST(PlatformCycle, TwoInitializeDestroyCyclesAttachTheMainThreadAsThreadOne)
{
    // The second round shows whether the first destroy left anything behind, such as a set gt_Vars
    // or a thread id still in use.
    for (int nCycle = 0; nCycle < 2; nCycle++) {
        SCOPED_TRACE(nCycle);
        ASSERT_EQ(gt_Vars, nullptr);
        ASSERT_TRUE(OSInitialize());
        // The refused second call must leave the first one in force: the checks below still find a
        // working platform, and a single OSDestroy ends it.
        EXPECT_FALSE(OSInitialize()); // runs in pairs only
        ASSERT_NE(gt_Vars, nullptr);
        EXPECT_EQ(gt_Vars->dwCurThread, 1);
        // Pool id 0 means no pool slot; threads made by OSCreateThread without the session flag
        // get ids from 1.
        EXPECT_EQ(gt_Vars->nThreadPoolId, 0u);
        EXPECT_EQ(OS_sm_osAlignSize, 8192u);
        EXPECT_NE(gt_Vars->hPrivateHeap, nullptr);
        EXPECT_NE(OS_g_hGlobalHeap, nullptr);
        EXPECT_STREQ(OSGetCurrentThreadInfo()->szName, "Main");
        EXPECT_NE(OSGetCurrentThreadInfo()->osStat, nullptr);
        // The block carries its defaults.
        EXPECT_EQ(SMVars()->CfgDbBufmentCacheSize, 524288u);
        EXPECT_EQ(SMVars()->bTmEnableFlushlogAtCommit, 1u);
        // The sentinel points at itself, so its value depends on the address of the block and has
        // to be set for each block separately.
        EXPECT_EQ(UTVars()->hRBNIL.pLeftNode, &UTVars()->hRBNIL);
        EXPECT_NE(UTVars()->pDatabaseEncoding, nullptr);
        void *p = OSAllocHeap(gt_Vars->hPrivateHeap, 100);
        ASSERT_NE(p, nullptr);
        OSFreeHeap(p);
        EXPECT_TRUE(OSDestroy());
        EXPECT_EQ(gt_Vars, nullptr);
        EXPECT_EQ(OSGetCurrentThreadInfo(), nullptr);
    }
}

TEST(PlatformCycle, InitThreadVarsForSessionLeavesTheCallersBlockAlone)
{
    ASSERT_TRUE(OSInitialize());
    ThreadVarP_t pMine = gt_Vars;
    // Both blocks get values unlike the defaults, 77 and 3 against 100, then 8 and 9 against 5. A
    // reset that hits the wrong block, or only the platform's part of the right one, is therefore
    // seen.
    pMine->spinsPerDelay = 77;
    ThreadVarP_t pOther = os_new_thread_vars();
    ASSERT_NE(pOther, nullptr);
    pOther->spinsPerDelay = 3;
    // The layers' blocks go with the platform's: reset with it, switched
    // with it.
    auto engine = [](ThreadVarP_t p) { return (SMThreadVarP_t)p->apLayerVars[OS_TV_ENGINE]; };
    ASSERT_NE(engine(pOther), nullptr);
    engine(pMine)->CfgDbBufmentCompLevel = 8;
    engine(pOther)->CfgDbBufmentCompLevel = 9;
    InitThreadVarsForSession(pOther);
    EXPECT_EQ(gt_Vars, pMine);
    EXPECT_EQ(pMine->spinsPerDelay, 77);
    EXPECT_EQ(pOther->spinsPerDelay, 100);
    EXPECT_EQ(engine(pMine)->CfgDbBufmentCompLevel, 8);
    EXPECT_EQ(engine(pOther)->CfgDbBufmentCompLevel, 5);
    EXPECT_EQ(ThreadVarsSwitchTo(pOther), pMine);
    EXPECT_EQ(SMVars(), engine(pOther));
    // The switch back must come before pOther is freed, or gt_Vars would be left pointing at a
    // freed block when OSDestroy runs.
    EXPECT_EQ(ThreadVarsSwitchTo(pMine), pOther);
    os_free_thread_vars(pOther);
    EXPECT_TRUE(OSDestroy());
}

// Shared by a creator and its threads, usually on the creator's stack. The creator has to set bGo
// and wait for the threads before the gate goes out of scope.
struct Gate {
    std::atomic<int> nStarted{0};
    std::atomic<bool> bGo{false};
    std::atomic<Thread_t> dwSeenId{-1};
    std::atomic<bool> bHadHeap{false};
};

// Records what the new thread sees of itself, then stays alive until the gate opens, so the
// creator can examine a thread that is certainly still running.
void *gate_body(void *pArg)
{
    Gate *g = static_cast<Gate *>(pArg);
    g->dwSeenId = gt_Vars->dwCurThread;
    g->bHadHeap = gt_Vars->hPrivateHeap != nullptr && OSGetCurrentThreadInfo()->osStat != nullptr;
    g->nStarted++;
    while (!g->bGo)
        os_sleep(5);
    return nullptr;
}

TEST_F(PlatformTest, CreatedThreadsGetIdsFromTwoAndFreedIdsAreReusedFirst)
{
    Gate g;
    Thread_t a = OSCreateThread(gate_body, &g, 0, "a");
    Thread_t b = OSCreateThread(gate_body, &g, 0, "b");
    Thread_t c = OSCreateThread(gate_body, &g, 0, "c");
    EXPECT_EQ(a, 2);
    EXPECT_EQ(b, 3);
    EXPECT_EQ(c, 4);
    EXPECT_GE(OSGetPoolIdByThreadId(a), 1u);
    g.bGo = true;
    // b is freed first and a second, so a's id 2 is the last one freed. The next thread gets 2,
    // not 3, while c still holds 4.
    OSWaitThreadToFinish(b);
    OSWaitThreadToFinish(a);
    // Last freed, first reused.
    Gate g2;
    g2.bGo = true;
    Thread_t d = OSCreateThread(gate_body, &g2, 0, "d");
    EXPECT_EQ(d, a);
    OSWaitThreadToFinish(d);
    OSWaitThreadToFinish(c);
    EXPECT_EQ(OSGetMaxThreadPoolId(), 0u);
    // The count is kept in the creator's record: a, b, c and d make 4.
    EXPECT_EQ(OSGetCurrentThreadInfo()->tThreadStat.lwCreateCnt, 4u);
}

TEST_F(PlatformTest, CreatorReturnsOnlyAfterTheNewThreadHasAttached)
{
    Gate g;
    for (int i = 0; i < 5; i++) {
        g.dwSeenId = -1;
        Thread_t t = OSCreateThread(gate_body, &g, 0, "attach");
        ASSERT_NE(t, 0);
        // The thread's block, id, heap and statistics exist by now.
        ThreadInfoP_t p = os_thread_info(t);
        ASSERT_NE(p, nullptr);
        // The new thread may have written this field, so it is read with acquire order. The gate
        // is still closed, so the thread cannot have ended and cleared its descriptor.
        EXPECT_NE(__atomic_load_n(&p->osStat, __ATOMIC_ACQUIRE), nullptr);
        EXPECT_STREQ(p->szName, "attach");
        EXPECT_EQ(p->dwParentThreadId, 1);
        g.bGo = true;
        OSWaitThreadToFinish(t);
        // The gate is closed again only after the wait. Closed earlier, the thread could miss the
        // short opening between two of its 5 ms looks and never end.
        g.bGo = false;
        EXPECT_EQ(g.dwSeenId.load(), t);
        EXPECT_TRUE(g.bHadHeap.load());
    }
}

// A thread-local object whose destructor, run as its thread ends after the
// body has returned, takes a while and then writes into its creator's record.
struct ExitMark {
    std::atomic<bool> *pbDone = nullptr;
    ~ExitMark()
    {
        if (pbDone != nullptr) {
            os_sleep(50);
            pbDone->store(true);
        }
    }
};

void *exit_mark_body(void *pArg)
{
    // The object is built when the thread reaches this line, which also arranges for its
    // destructor to run after the body returns.
    thread_local ExitMark mark;
    mark.pbDone = static_cast<std::atomic<bool> *>(pArg);
    return nullptr;
}

TEST_F(PlatformTest, WaitReturnsOnlyOnceTheThreadHasWhollyEnded)
{
    // The record is the waiter's own: once the wait returns, it may be gone,
    // so the thread must not reach it after that; its id is free again too.
    for (int i = 0; i < 2; i++) {
        std::atomic<bool> bDone{false};
        Thread_t t = OSCreateThread(exit_mark_body, &bDone, 0, "exit_mark");
        ASSERT_NE(t, 0);
        OSWaitThreadToFinish(t);
        // The destructor sleeps 50 ms before its store, so a wait that ended with the body alone
        // would find false here.
        EXPECT_TRUE(bDone.load());
        EXPECT_EQ(os_thread_status(os_thread_info(t)), TS_INACTIVE);
    }
}

// Ends once a waiter has parked on its descriptor's slot (nothing else
// parks in this test), or after 10 s.
void *end_after_waiter_body(void *)
{
    const Count64_t lwDeadline = os_monotonic_us() + 10000000;
    // Staying until the waiter is parked makes sure the wait really sleeps. A thread that ended
    // sooner would let the test pass without any wake-up. The deadline keeps a waiter that never
    // parks from hanging the test.
    while (os_park_waiters(&OS_mt_pSelfInfo->dwStatus) == 0 && os_monotonic_us() < lwDeadline)
        os_sleep(1);
    return nullptr;
}

// The end of the thread wakes its waiter at once, not at the end of its
// sleep step (30 s here; the deadline is 10 s).
TEST_F(PlatformTest, WaitIsWokenByTheThreadsEnd)
{
    // The sleep step is a global in milliseconds, so the old value is kept and put back for the
    // tests that follow.
    const Count32_t dwSaved = g_dwThreadJoinSleepTimeout;
    g_dwThreadJoinSleepTimeout = 30000;
    for (int i = 0; i < 3; i++) {
        Thread_t t = OSCreateThread(end_after_waiter_body, nullptr, 0, "end_after_waiter");
        ASSERT_NE(t, 0);
        const Count64_t lwStart = os_monotonic_us();
        OSWaitThreadToFinish(t);
        EXPECT_LT(os_monotonic_us() - lwStart, (Count64_t)10000000) << "the waiter slept through the end";
        EXPECT_EQ(os_thread_status(os_thread_info(t)), TS_INACTIVE);
    }
    g_dwThreadJoinSleepTimeout = dwSaved;
}

void *quick_body(void *pArg)
{
    static_cast<std::atomic<int> *>(pArg)->fetch_add(1);
    return nullptr;
}

TEST_F(PlatformTest, DetachedThreadGivesItsDescriptorBackAtItsEnd)
{
    std::atomic<int> nRuns{0};
    Thread_t t = OSCreateThread(quick_body, &nRuns, OS_THREAD_DETACHED, "detached");
    ASSERT_NE(t, 0);
    ThreadInfoP_t p = os_thread_info(t);
    // A detached thread cannot be waited for, so its status is polled, up to 2000 times with 1 ms
    // sleeps. This also keeps nRuns alive until the thread is done with it.
    for (int i = 0; i < 2000 && os_thread_status(p) != TS_INACTIVE; i++)
        os_sleep(1);
    EXPECT_EQ(os_thread_status(p), TS_INACTIVE);
    EXPECT_EQ(nRuns.load(), 1);
    testing::internal::CaptureStderr();
    OSWaitThreadToFinish(t);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("waiting a detached thread"), std::string::npos);
}

TEST_F(PlatformTest, TheTableGrowsByABatchWhenTheFirstIsUsedUp)
{
    // Descriptors 0 and 1 are taken; take the other 1022 of the first batch.
    std::vector<ThreadInfoP_t> taken;
    // Claims descriptors directly, with no threads behind them. They come in rising order, ids 2
    // to 1023, and the test has to give each one back itself.
    for (int i = 2; i < OS_THREAD_BATCH; i++) {
        ThreadInfoP_t p = OSGetThreadInfo();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->dwThreadId, i);
        taken.push_back(p);
    }
    EXPECT_EQ(OS_g_dwCurThreadMaxCount, (Count_t)OS_THREAD_BATCH);
    // With ids 0 to 1023 in use, this claim needs a second batch: it gets id 1024 and the maximum
    // goes from 1024 to 2048.
    ThreadInfoP_t pNext = OSGetThreadInfo();
    ASSERT_NE(pNext, nullptr);
    EXPECT_EQ(pNext->dwThreadId, OS_THREAD_BATCH);
    EXPECT_EQ(OS_g_dwCurThreadMaxCount, (Count_t)(2 * OS_THREAD_BATCH));
    OSFreeThreadInfo(pNext, TRUE);
    for (ThreadInfoP_t p : taken)
        OSFreeThreadInfo(p, TRUE);
}

TEST_F(PlatformTest, WaitForChainRefusesACycle)
{
    ThreadInfoP_t a = OSGetThreadInfo();
    ThreadInfoP_t b = OSGetThreadInfo();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // Waiting on oneself is the shortest cycle and is refused like a longer one.
    EXPECT_FALSE(OSWaitOnThread(a->dwThreadId, a->dwThreadId, 0));
    EXPECT_EQ(ELOGGetLastError(), OS_ERR_THREAD_DEADLOCK);
    EXPECT_TRUE(OSWaitOnThread(a->dwThreadId, b->dwThreadId, 0));
    EXPECT_EQ(OSGetThreadWaiting(a->dwThreadId), b->dwThreadId);
    // a already waits for b, so this would close the ring a, b, a. The refusal must also leave b
    // with no wait recorded, which the next check reads as 0.
    EXPECT_FALSE(OSWaitOnThread(b->dwThreadId, a->dwThreadId, 0));
    EXPECT_EQ(OSGetThreadWaiting(b->dwThreadId), 0);
    // A target without a descriptor clears the waiter's record.
    EXPECT_TRUE(OSWaitOnThread(a->dwThreadId, OS_MAX_THREADS - 1, 0));
    EXPECT_EQ(OSGetThreadWaiting(a->dwThreadId), 0);
    OSWaitOffThread(a->dwThreadId);
    OSFreeThreadInfo(a, TRUE);
    OSFreeThreadInfo(b, TRUE);
}

TEST_F(PlatformTest, RegisteringAForeignThreadIsRefused)
{
    errno = EINVAL;
    // The refusal is told by thread id 0 and the platform's own last error, which is not the errno
    // value set above.
    EXPECT_EQ(OSRegisterThread(nullptr, 0, "foreign"), 0);
    EXPECT_EQ(ELOGGetLastError(), OS_ERR_THREAD_CREATE);
}

TEST_F(PlatformTest, ThreadRandomFollowsTheLinearCongruentialGenerator)
{
    // The main thread's generator starts at its id, 1.
    EXPECT_EQ(OSGetThreadRandom(), 1u * 1103515245u + 12345u);
    Uint32_t x = 1u * 1103515245u + 12345u;
    // The arithmetic is unsigned 32-bit and wraps. The first number is 1103527590; feeding it back
    // in gives 2524885223 after the wrap.
    EXPECT_EQ(OSGetThreadRandom(), x * 1103515245u + 12345u);
}

void *pool_hold_body(void *pArg)
{
    Gate *g = static_cast<Gate *>(pArg);
    g->nStarted++;
    while (!g->bGo)
        os_sleep(5);
    return nullptr;
}

TEST_F(PlatformTest, PoolOf220SlotsRefusesFurtherNonSessionThreads)
{
    Gate g;
    std::vector<Thread_t> threads;
    // All the threads wait at one gate, so none gives its slot back and all 220 are taken at the
    // same time.
    for (int i = 0; i < OS_THREAD_POOL_MAX; i++) {
        Thread_t t = OSCreateThread(pool_hold_body, &g, 0, "pool");
        ASSERT_NE(t, 0) << i;
        threads.push_back(t);
    }
    EXPECT_EQ(OSGetMaxThreadPoolId(), (Id_t)OS_THREAD_POOL_MAX);
    EXPECT_TRUE(OSThreadIsRuning(1));
    EXPECT_EQ(OSGetThreadIdByPoolId(1), threads[0]);
    EXPECT_EQ(OSGetThreadByPoolId(OS_THREAD_POOL_MAX + 1), nullptr);
    EXPECT_EQ(OSCreateThread(pool_hold_body, &g, 0, "one too many"), 0);
    EXPECT_EQ(ELOGGetLastError(), OS_ERR_THREAD_CREATE);
    EXPECT_TRUE(OS_m_bThreadPoolLimitError);
    // Session threads do not need a pool slot, so this one is created although the pool is full.
    Thread_t tSession = OSCreateThread(pool_hold_body, &g, OS_THREAD_SESSION, "session");
    EXPECT_NE(tSession, 0);
    // The gate must open before the first wait, since every thread is still looping on it.
    g.bGo = true;
    for (Thread_t t : threads)
        OSWaitThreadToFinish(t);
    OSWaitThreadToFinish(tSession);
    EXPECT_EQ(OSGetMaxThreadPoolId(), 0u);
}

} // namespace

namespace {

// Enters the creator's mutex in the wait table from a second thread, so the entry's maker is gone
// by the time the main thread looks it up.
void *stat_body(void *pArg)
{
    Mutex_t *m = static_cast<Mutex_t *>(pArg);
    return os_stats_spinlock_new_spinlock(m, "shared") ? m : nullptr;
}

TEST(PlatformCycle, PerLockWaitTableLivesWhileAnyAttachedThreadUsesIt)
{
    // Set before OSInitialize so that the main thread counts as a user of the table from its own
    // attach, before the other thread comes and goes.
    DB_CFG_OS_STAT_ENABLED = TRUE;
    ASSERT_TRUE(OSInitialize());
    Mutex_t m;
    OSInitializeMutex(&m, MUTEX_DEFAULT, INVALID_ID32, INVALID_ID32);
    // A created thread starts and stops the table too; the main thread's
    // use keeps it alive after that thread has detached.
    Thread_t t = OSCreateThread(stat_body, &m, 0, "stat");
    ASSERT_NE(t, 0);
    OSWaitThreadToFinish(t);
    // The entry is still found after the thread that made it has ended, because the main thread's
    // use keeps the table alive.
    EXPECT_TRUE(os_stats_spinlock_wait(&m));
    EXPECT_TRUE(OSDestroy());
    DB_CFG_OS_STAT_ENABLED = FALSE;
    EXPECT_FALSE(os_stats_spinlock_wait(&m));
}

} // namespace
