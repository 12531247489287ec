// Events, semaphores, task suspend and resume, sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/os/os_event.h"
#include "src/os/os_init.h"
#include "src/os/os_thread.h"

namespace {

// Each test runs between its own OSInitialize and OSDestroy. Tests that expect exact wait counts,
// such as 3 or 1, depend on the thread's statistics starting from zero each time.
class WaitTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(OSInitialize()); }
    void TearDown() override { EXPECT_TRUE(OSDestroy()); }
};

TEST_F(WaitTest, AutoResetEventSetTwicePassesOneWaitOnly)
{
    Event_t e;
    ASSERT_TRUE(OSInitializeEvent(&e, FALSE));
    // An event holds a flag and not a count, so the second set adds nothing and the first wait
    // takes it all.
    OSSetEvent(&e);
    OSSetEvent(&e);
    EXPECT_TRUE(os_wait_event(&e, 0));
    Count64_t t0 = os_monotonic_us();
    EXPECT_FALSE(os_wait_event(&e, 30));
    // The limit is 5 ms below the 30 ms asked for, leaving room for coarse timers.
    EXPECT_GE(os_monotonic_us() - t0, 25000u);
    OSDestroyEvent(&e);
}

TEST_F(WaitTest, ManualResetEventPassesEveryWaitUntilReset)
{
    Event_t e;
    ASSERT_TRUE(OSInitializeEvent(&e, TRUE));
    OSSetEvent(&e);
    EXPECT_TRUE(OSWaitEvent(&e, EVENT_AIO_ARRAY, 0));
    EXPECT_TRUE(OSWaitEvent(&e, EVENT_AIO_ARRAY, 0));
    OSResetEvent(&e);
    EXPECT_FALSE(OSWaitEvent(&e, EVENT_AIO_ARRAY, 5));
    // All three waits count, the one that timed out included.
    EXPECT_EQ(OSGetCurrentThreadInfo()->osStat->synchStat.alwEventWaits[EVENT_AIO_ARRAY], 3u);
    OSDestroyEvent(&e);
}

TEST_F(WaitTest, EventWakesAWaitingThread)
{
    Event_t e;
    ASSERT_TRUE(OSInitializeEvent(&e, FALSE));
    std::atomic<bool> bWoken{false};
    // The wait has no time limit, so a lost wake-up would show as a join that never returns.
    std::thread t([&] { bWoken = os_wait_event(&e, OS_WAIT_INFINITE); });
    os_sleep(20);
    OSSignalEvent(&e);
    t.join();
    EXPECT_TRUE(bWoken.load());
    OSDestroyEvent(&e);
}

// Wake-ups that nobody signalled (here: the condition woken without the
// flag) never end a wait as if the event were set.
TEST_F(WaitTest, AWakeUpWithoutTheFlagSetKeepsWaiting)
{
    // A timed wait and an endless one are both tried, as each has to go back to waiting after a
    // false wake-up.
    for (Count_t dwMs : {(Count_t)300, (Count_t)OS_WAIT_INFINITE}) {
        Event_t e;
        ASSERT_TRUE(OSInitializeEvent(&e, FALSE));
        // -1 means still waiting, 0 timed out and 1 passed.
        std::atomic<int> nResult{-1};
        std::thread t([&] { nResult = os_wait_event(&e, dwMs) ? 1 : 0; });
        // Spurious wake-ups for 200 ms, while the waiter waits.
        for (int i = 0; i < 40 && nResult.load() < 0; i++) {
            os_mutex_lock(&e.mutex);
            os_cond_broadcast(&e.cond);
            os_mutex_unlock(&e.mutex);
            os_sleep(5);
        }
        // Only a 1 is wrong here. On a slow machine the timed wait may already have ended with 0,
        // which is allowed.
        EXPECT_EQ(nResult.load() == 1, false) << dwMs;
        if (dwMs == OS_WAIT_INFINITE)
            OSSetEvent(&e); // only now may the wait end, with TRUE
        // The endless wait ends only through the set above; without it this join would hang.
        t.join();
        EXPECT_EQ(nResult.load(), dwMs == OS_WAIT_INFINITE ? 1 : 0) << dwMs;
        EXPECT_FALSE(e.bSet); // taken by the wait (auto-reset) or never set
        OSDestroyEvent(&e);
    }
}

TEST_F(WaitTest, SecondSignalBeforeAnyWaitDoesNothing)
{
    Sema_t s;
    ASSERT_TRUE(OSInitializeSema(&s));
    EXPECT_EQ(s.lwSignalCnt, 1u);
    // The value returned here marks a point in the signal history. A wait given it ends as soon as
    // a signal has come since, so one sent before the wait begins is not lost.
    Count64_t c = OSResetSema(&s);
    OSSignalSema(&s, FALSE);
    OSSignalSema(&s, FALSE);
    // Two signals moved the count only from 1 to 2: the second found the semaphore already
    // signalled.
    EXPECT_EQ(s.lwSignalCnt, 2u);
    // The signal came between the reset and the wait: the wait returns at once.
    EXPECT_TRUE(OSWaitSemaEx(&s, SEMA_DEFAULT, 0, c));
    OSDestroySema(&s);
}

TEST_F(WaitTest, TimedWaitOfZeroOnAnUnsignalledSemaphoreFailsAndCountsAWait)
{
    Sema_t s;
    ASSERT_TRUE(OSInitializeSema(&s));
    ThreadInfoP_t pSelf = OSGetCurrentThreadInfo();
    // The count is read first and compared as a difference. A wait that fails at once must still
    // add 1, and must put the thread's status back to running.
    Count64_t before = pSelf->asSemaStat[SEMA_TXN_CHECKPOINT].lwWaitCnt;
    Count64_t c = OSResetSema(&s);
    EXPECT_FALSE(OSTimedWaitSemaEx(&s, SEMA_TXN_CHECKPOINT, 0, 0, c));
    EXPECT_EQ(pSelf->asSemaStat[SEMA_TXN_CHECKPOINT].lwWaitCnt, before + 1);
    EXPECT_EQ(os_thread_status(pSelf), TS_RUNNING);
    OSDestroySema(&s);
}

TEST_F(WaitTest, SemaphoreWakesAThreadWaitingPastItsCount)
{
    Sema_t s;
    ASSERT_TRUE(OSInitializeSema(&s));
    // Taken before the thread starts, so the signal is noticed even if the thread has not reached
    // its wait by then.
    Count64_t c = OSResetSema(&s);
    std::atomic<bool> bDone{false};
    std::thread t([&] {
        os_wait_sema(&s, c);
        bDone = true;
    });
    os_sleep(20);
    EXPECT_FALSE(bDone.load());
    OSSignalSema(&s, TRUE);
    t.join();
    EXPECT_TRUE(bDone.load());
    OSDestroySema(&s);
}

struct Task {
    std::atomic<Thread_t> dwId{0};
    // The two threads take turns through this: the task sets 1 just before its first suspend and 2
    // after it, and the main thread sets 3 to allow the second.
    std::atomic<int> nPhase{0};
    std::atomic<Count64_t> lwSecondSuspendUs{0};
};

void *task_body(void *pArg)
{
    Task *t = static_cast<Task *>(pArg);
    // First suspend: resumed by the main thread.
    t->nPhase = 1;
    // The 5000 ms limit keeps a lost resume from hanging the test. The main thread expects phase 2
    // within 4 seconds, so running into the limit fails there.
    OSSuspendTask(SEMA_LOG_FLUSH, 5000);
    t->nPhase = 2;
    // The resume given while this task ran is not remembered: the second
    // suspend lasts its whole time.
    while (t->nPhase != 3)
        os_sleep(1);
    Count64_t t0 = os_monotonic_us();
    OSSuspendTask(SEMA_LOG_FLUSH, 50);
    t->lwSecondSuspendUs = os_monotonic_us() - t0;
    return nullptr;
}

TEST_F(WaitTest, ResumeWakesASuspendedTaskAndIsNotRememberedForARunningOne)
{
    Task task;
    Thread_t id = OSCreateThread(task_body, &task, 0, "task");
    ASSERT_NE(id, 0);
    ThreadInfoP_t p = os_thread_info(id);
    // Wait until the task is suspended (active flag 0), then resume it.
    for (int i = 0;
         i < 5000 && !(task.nPhase == 1 && __atomic_load_n(&p->dwActiveFlag, __ATOMIC_ACQUIRE) == 0); i++)
        os_sleep(1);
    Count64_t t0 = os_monotonic_us();
    OSResumeTask(id);
    while (task.nPhase != 2)
        os_sleep(1);
    EXPECT_LT(os_monotonic_us() - t0, 4000000u);
    // This has to come before phase 3. Until then the task loops in phase 2 and is certainly not
    // suspended.
    OSResumeTask(id); // while running: dropped
    task.nPhase = 3;
    OSWaitThreadToFinish(id);
    // Had the earlier resume been remembered, the second suspend would have ended at once instead
    // of lasting about 50 ms.
    EXPECT_GE(task.lwSecondSuspendUs.load(), 45000u);
}

void *suspend_thread_body(void *pArg)
{
    std::atomic<int> *pn = static_cast<std::atomic<int> *>(pArg);
    pn->store(1);
    Bool_t bWoken = OSSuspendThreadFunc(OS_WAIT_INFINITE, SUSPEND_ON_SEG_SCAN, __FILE__, __LINE__);
    // 2 stands for woken by a resume, 3 for a suspension that ended without one.
    pn->store(bWoken ? 2 : 3);
    return nullptr;
}

TEST_F(WaitTest, ResumeThreadEndsASuspension)
{
    std::atomic<int> n{0};
    Thread_t id = OSCreateThread(suspend_thread_body, &n, 0, "suspended");
    ASSERT_NE(id, 0);
    while (n == 0)
        os_sleep(1);
    // The thread stores 1 before it suspends, so this gives it time to get there.
    os_sleep(10);
    OSResumeThread(id, FALSE);
    OSWaitThreadToFinish(id);
    EXPECT_EQ(n.load(), 2);
}

TEST_F(WaitTest, SleepIsCountedUnderItsClass)
{
    ThreadInfoP_t pSelf = OSGetCurrentThreadInfo();
    OSSleepEx(SLEEP_UNKNOWN, 20, 0);
    EXPECT_EQ(pSelf->asSemaStat[SLEEP_UNKNOWN].lwWaitCnt, 1u);
    // The time is kept in milliseconds: a sleep of 20 must show at least 15.
    EXPECT_GE(pSelf->asSemaStat[SLEEP_UNKNOWN].fWaitTime, 15.0);
    OSYieldCurrentThread(SLEEP_YIELD_THREAD);
    // A yield is looked up in the sleep counters of synchStat, while the sleep above is read from
    // asSemaStat.
    EXPECT_EQ(pSelf->osStat->synchStat.alwSleepWaits[SLEEP_YIELD_THREAD], 1u);
}

} // namespace
