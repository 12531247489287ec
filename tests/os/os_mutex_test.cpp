// Spin mutexes, latches and their statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "os/threadvar.h"
#include "src/os/os_event.h"
#include "src/os/os_init.h"
#include "src/os/os_latch.h"
#include "src/os/os_mutex.h"
#include "src/os/os_park.h"
#include "src/os/os_thread.h"
#include "src/os/os_waitstat.h"

namespace {

// Exercises mutexes and latches on one thread and under contention, and checks the counters and
// reports they feed. Single-threaded tests follow the lock word through its states: 0 when free,
// the number of holders when shared, and OS_MUTEX_EXCLUSIVE plus the owner's thread number when
// exclusive. The contended tests hand a scenario struct to thread bodies, wait with a deadline
// until a waiter is seen parked or queued, then release and check that it gets in. Such a struct
// lives on the test's stack or in its vector, so the threads are joined before it goes away.
class LockTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(OSInitialize()); }
    void TearDown() override { EXPECT_TRUE(OSDestroy()); }
};

TEST_F(LockTest, LockWordFollowsSharedAndExclusiveHolds)
{
    // The word goes 2, 1, exclusive, 1, exclusive, 0: an upgrade turns the sole shared hold into
    // the exclusive one, and a degrade turns it back into a count of 1.
    Mutex_t m;
    OSInitializeMutex(&m, MUTEX_DEFAULT, INVALID_ID32, INVALID_ID32);
    OSAcquireMutexS(&m, "test");
    OSAcquireMutexS(&m, "test");
    EXPECT_EQ(m.dwLockWord, 2);
    EXPECT_FALSE(OSTryAcquireMutexX(&m, "test"));
    EXPECT_FALSE(OSTryUpgradeMutex(&m, "test")); // not the only shared holder
    OSReleaseMutex(&m);
    EXPECT_EQ(m.dwLockWord, 1);
    EXPECT_TRUE(OSTryUpgradeMutex(&m, "test"));
    EXPECT_EQ(m.dwLockWord, OS_MUTEX_EXCLUSIVE + 1); // thread 1 holds it
    EXPECT_FALSE(OSTryCheckMutexS(&m));
    EXPECT_FALSE(OSTryAcquireMutexS(&m, "test"));
    OSDegradeMutex(&m);
    EXPECT_EQ(m.dwLockWord, 1);
    EXPECT_TRUE(OSTryCheckMutexS(&m));
    EXPECT_TRUE(OSUpgradeMutex(&m, "test"));
    // OSReleaseMutex takes no mode: here it drops an exclusive hold, further up it dropped one of
    // two shared ones.
    OSReleaseMutex(&m);
    EXPECT_EQ(m.dwLockWord, 0);
    EXPECT_TRUE(OSTryAcquireMutexX(&m, "test"));
    OSReleaseMutexX(&m);
    EXPECT_EQ(m.dwLockWord, 0);
    OSDestroyMutex(&m);
}

struct SharedHold {
    Mutex_t m;
    std::atomic<int> nHolding{0};
    std::atomic<bool> bRelease{false};
};

// Counts itself in after the acquire, so nHolding == 2 proves that both threads hold the mutex,
// and keeps the hold until bRelease is set.
void *hold_shared_body(void *pArg)
{
    SharedHold *h = static_cast<SharedHold *>(pArg);
    OSAcquireMutexS(&h->m, "hold_shared_body");
    h->nHolding++;
    while (!h->bRelease)
        os_sleep(2);
    OSReleaseMutex(&h->m);
    return nullptr;
}

TEST_F(LockTest, ExclusiveAcquireSleepsUntilTheSharedHoldersLeaveAndCountsTheWait)
{
    SharedHold h;
    // The type picks the entry of amMutexStat that the waits are charged to, so it must match the
    // one read before and after.
    OSInitializeMutex(&h.m, SPIN_BUFFER_FREE_LIST, INVALID_ID32, INVALID_ID32);
    Thread_t a = OSCreateThread(hold_shared_body, &h, 0, "s1");
    Thread_t b = OSCreateThread(hold_shared_body, &h, 0, "s2");
    while (h.nHolding < 2)
        os_sleep(1);
    // A shared acquire still succeeds while others hold it shared.
    EXPECT_TRUE(OSTryAcquireMutexS(&h.m, "test"));
    // The test must give back its own shared hold, or its exclusive acquire would wait for itself.
    OSReleaseMutexS(&h.m);

    ThreadInfoP_t pSelf = OSGetCurrentThreadInfo();
    // The counters add up over the thread's life, so a copy is taken here and the checks look at
    // differences.
    MutexStats_t before = pSelf->amMutexStat[SPIN_BUFFER_FREE_LIST];
    // The releaser waits until the acquirer is seen sleeping on the lock
    // (with a deadline), then holds on for 100 ms: the acquirer's wait spans
    // at least that window, however loaded the machine is.
    std::atomic<Count64_t> lwWindowUs{0};
    std::atomic<bool> bSeenWaiting{false};
    // The helper watches the test thread's status through pSelf, because the test thread itself is
    // blocked inside the acquire.
    std::thread releaser([&] {
        const Count64_t lwDeadline = os_monotonic_us() + 10000000;
        while (os_thread_status(pSelf) != TS_WAITING_MUTEX && os_monotonic_us() < lwDeadline)
            os_sleep(1);
        // Noted before the window starts. If the deadline passed first, this is false and fails
        // the test, but the holders are still released, so the acquire does not hang.
        bSeenWaiting = os_thread_status(pSelf) == TS_WAITING_MUTEX;
        const Count64_t t0 = os_monotonic_us();
        os_sleep(100);
        // The measured time is used instead of a flat 100 ms. The check below divides microseconds
        // by 2000, which is half the window in milliseconds: 100000 us asks for at least 50 ms of
        // counted wait.
        lwWindowUs = os_monotonic_us() - t0;
        h.bRelease = true;
    });
    OSAcquireMutexX(&h.m, "test");
    releaser.join();
    MutexStats_t after = pSelf->amMutexStat[SPIN_BUFFER_FREE_LIST];
    EXPECT_TRUE(bSeenWaiting.load());
    EXPECT_EQ(after.lwAcquireCnt - before.lwAcquireCnt, 1u);
    EXPECT_GE(after.lwWaitCnt - before.lwWaitCnt, 1u);
    // The acquirer spins through at least one full round before it sleeps.
    EXPECT_GE(after.lwSpinCnt - before.lwSpinCnt, (Count64_t)g_dwMutexExclusiveSpinCnt);
    // Most of the window was spent sleeping (the spins between the sleeps
    // are not counted).
    EXPECT_GE(after.fWaitTime - before.fWaitTime, (double)lwWindowUs.load() / 2000.0);
    EXPECT_EQ(h.m.dwLockWord, OS_MUTEX_EXCLUSIVE + 1);
    OSReleaseMutex(&h.m);
    OSWaitThreadToFinish(a);
    OSWaitThreadToFinish(b);
}

// Raises the mutex sleep step for one scope: a waiter that is not woken by
// the release sleeps far past the test's deadline.
struct LongSleepStep {
    // Member initialisers run before the constructor's body, so this captures the old step before
    // the body overwrites it.
    Count32_t dwSaved = g_dwMutexSleepTimeout;
    explicit LongSleepStep(Count32_t dwMs) { g_dwMutexSleepTimeout = dwMs; }
    ~LongSleepStep() { g_dwMutexSleepTimeout = dwSaved; }
};

struct WakeCase {
    const char *szName;
    int nHolders; // 0: one exclusive holder, else that many shared holders
    bool bWaiterExclusive;
    int dwHow; // 0 OSReleaseMutexX/S, 1 OSReleaseMutex, 2 OSDegradeMutex then release
};

struct WakeScenario {
    Mutex_t m;
    bool bExclusive = true;
    std::atomic<bool> bHas{false};
};

// Sets bHas while it still holds the mutex, so a true flag means the acquire has returned.
// bExclusive is read without a lock and must be set before the thread starts.
void *wake_waiter_body(void *pArg)
{
    WakeScenario *s = static_cast<WakeScenario *>(pArg);
    if (s->bExclusive)
        OSAcquireMutexX(&s->m, "wake_waiter");
    else
        OSAcquireMutexS(&s->m, "wake_waiter");
    s->bHas = true;
    OSReleaseMutex(&s->m);
    return nullptr;
}

// A waiter parked on a mutex gets it as soon as a release lets it in, not at
// the end of its sleep step (set to 30 s here, the deadline is 10 s).
TEST_F(LockTest, ReleaseWakesTheParkedWaiter)
{
    // The cases pair a way of letting go with the kind of waiter it has to wake. The two-holder
    // case matters because the first release leaves the word at 1 and the exclusive waiter must
    // still get in on the second.
    const WakeCase aCases[] = {
        {"exclusive release, exclusive waiter", 0, true, 0},
        {"exclusive release, shared waiter", 0, false, 1},
        {"degrade, shared waiter", 0, false, 2},
        {"last of two shared releases, exclusive waiter", 2, true, 0},
        {"last shared release by OSReleaseMutex, exclusive waiter", 1, true, 1},
    };
    LongSleepStep step(30000);
    for (const WakeCase &c : aCases) {
        SCOPED_TRACE(c.szName);
        WakeScenario s;
        s.bExclusive = c.bWaiterExclusive;
        OSInitializeMutex(&s.m, MUTEX_DEFAULT, INVALID_ID32, INVALID_ID32);
        if (c.nHolders == 0)
            OSAcquireMutexX(&s.m, "test");
        // The test thread takes all the shared holds itself; they are plain counts in the word, so
        // it can release them one by one later.
        for (int i = 0; i < c.nHolders; i++)
            OSAcquireMutexS(&s.m, "test");
        // Waiters are counted per parking slot, which other words may share, so the count before
        // the thread starts serves as the baseline.
        const Count32_t dwBefore = os_park_waiters(&s.m.dwLockWord);
        Thread_t t = OSCreateThread(wake_waiter_body, &s, 0, "wake waiter");
        ASSERT_NE(t, 0);
        Count64_t lwDeadline = os_monotonic_us() + 10000000;
        while (os_park_waiters(&s.m.dwLockWord) == dwBefore && os_monotonic_us() < lwDeadline)
            os_sleep(1);
        // Letting go before the waiter is parked would prove nothing about waking, as it could
        // then get the mutex by spinning.
        ASSERT_GT(os_park_waiters(&s.m.dwLockWord), dwBefore) << "the waiter parked";
        EXPECT_FALSE(s.bHas.load());
        if (c.dwHow == 2) {
            OSDegradeMutex(&s.m); // the shared waiter comes in beside the holder
        } else {
            // An exclusive holder has nHolders 0 but still needs one release, hence the max. With
            // two shared holders the loop runs twice and takes the word from 2 to 1 to 0.
            for (int i = 0; i < std::max(c.nHolders, 1); i++) {
                if (c.dwHow == 1)
                    OSReleaseMutex(&s.m);
                else if (c.nHolders == 0)
                    OSReleaseMutexX(&s.m);
                else
                    OSReleaseMutexS(&s.m);
            }
        }
        lwDeadline = os_monotonic_us() + 10000000;
        while (!s.bHas && os_monotonic_us() < lwDeadline)
            os_sleep(1);
        EXPECT_TRUE(s.bHas.load()) << "woken by the release";
        // A degrade leaves the test with a shared hold, which has to go before the word can reach
        // 0.
        if (c.dwHow == 2)
            OSReleaseMutex(&s.m);
        // The thread works on s, which ends with this pass of the loop, so it is joined first.
        OSWaitThreadToFinish(t);
        EXPECT_EQ(s.m.dwLockWord, 0);
        EXPECT_EQ(os_park_waiters(&s.m.dwLockWord), dwBefore);
    }
}

// Words that share a parking slot wake each other's waiters. A waiter woken
// by the other word's release sleeps again, and the release of its own word
// must still wake it (sleep step 30 s, deadline 10 s).
TEST_F(LockTest, ReleaseWakesItsWaiterAfterAnotherWordOfTheSlotWokeIt)
{
    LongSleepStep step(30000);
    // The slot follows from the address of the word, so a large array is searched for a second
    // word that falls into the slot of the first.
    std::vector<WakeScenario> aScenarios(4096);
    WakeScenario *pA = &aScenarios[0];
    WakeScenario *pB = nullptr;
    for (size_t i = 1; i < aScenarios.size() && pB == nullptr; i++)
        if (os_park_slot(&aScenarios[i].m.dwLockWord) == os_park_slot(&pA->m.dwLockWord))
            pB = &aScenarios[i];
    ASSERT_NE(pB, nullptr) << "two words of one slot";
    // Since both words share the slot, asking through A's word counts the waiters of B as well.
    const Count32_t dwBefore = os_park_waiters(&pA->m.dwLockWord);
    auto wait_until = [](const std::function<bool()> &fnDone) {
        const Count64_t lwDeadline = os_monotonic_us() + 10000000;
        while (!fnDone() && os_monotonic_us() < lwDeadline)
            os_sleep(1);
        return fnDone();
    };
    Thread_t aThreads[2];
    WakeScenario *aBoth[2] = {pA, pB};
    for (int i = 0; i < 2; i++) {
        OSInitializeMutex(&aBoth[i]->m, MUTEX_DEFAULT, INVALID_ID32, INVALID_ID32);
        OSAcquireMutexX(&aBoth[i]->m, "test");
        aThreads[i] = OSCreateThread(wake_waiter_body, aBoth[i], 0, "wake waiter");
        ASSERT_NE(aThreads[i], 0);
        // The count goes to one above the baseline for the first waiter and two for the second.
        // Waiting for each in turn makes sure both are asleep before B is released.
        ASSERT_TRUE(wait_until([&] { return os_park_waiters(&pA->m.dwLockWord) == dwBefore + 1 + i; }))
            << "waiter " << i << " parked";
    }
    OSReleaseMutexX(&pB->m); // wakes both; A's waiter finds A held and sleeps again
    ASSERT_TRUE(wait_until([&] { return pB->bHas.load(); }));
    // B's thread is joined first, so the one waiter left over the baseline can only be A's.
    OSWaitThreadToFinish(aThreads[1]);
    ASSERT_TRUE(wait_until([&] { return os_park_waiters(&pA->m.dwLockWord) == dwBefore + 1; }))
        << "A's waiter parked again";
    EXPECT_FALSE(pA->bHas.load());
    OSReleaseMutexX(&pA->m);
    EXPECT_TRUE(wait_until([&] { return pA->bHas.load(); })) << "woken by its own word's release";
    OSWaitThreadToFinish(aThreads[0]);
    EXPECT_EQ(os_park_waiters(&pA->m.dwLockWord), dwBefore);
}

// The two counters are plain integers on purpose of the check: the lock alone orders access to
// them, so a hole in mutual exclusion shows up as a lost increment or an unequal pair.
struct Stress {
    Mutex_t m;
    Latch_t l;
    Int64_t lwCounter = 0;
    Int64_t lwMirror = 0; // always equal to lwCounter outside the lock
    std::atomic<int> nTornReads{0};
    bool bUseLatch = false;
};

constexpr int kStressThreads = 8;
constexpr int kStressRounds = 3000;

// Each round does one exclusive update and one shared read, so writers and readers keep meeting.
// bUseLatch selects the lock and stays the same for the whole run.
void *stress_body(void *pArg)
{
    Stress *s = static_cast<Stress *>(pArg);
    for (int i = 0; i < kStressRounds; i++) {
        if (s->bUseLatch)
            OSAcquireLatch(&s->l, LATCH_DEFAULT, OS_LATCH_EXCLUSIVE);
        else
            OSAcquireMutexX(&s->m, "stress");
        // The read and the two writes are separate steps: two threads inside at once could store
        // the same v + 1 and lose a count.
        Int64_t v = s->lwCounter;
        s->lwCounter = v + 1;
        s->lwMirror = v + 1;
        if (s->bUseLatch)
            OSReleaseLatch(&s->l);
        else
            OSReleaseMutex(&s->m);

        if (s->bUseLatch)
            OSAcquireLatch(&s->l, LATCH_DEFAULT, OS_LATCH_SHARED);
        else
            OSAcquireMutexS(&s->m, "stress");
        // A reader let in between the two writes would see the counter one ahead of its mirror.
        if (s->lwCounter != s->lwMirror)
            s->nTornReads++;
        if (s->bUseLatch)
            OSReleaseLatch(&s->l);
        else
            OSReleaseMutex(&s->m);
    }
    return nullptr;
}

void run_stress(Stress *s)
{
    std::vector<Thread_t> threads;
    for (int i = 0; i < kStressThreads; i++) {
        Thread_t t = OSCreateThread(stress_body, s, 0, "stress");
        ASSERT_NE(t, 0);
        threads.push_back(t);
    }
    for (Thread_t t : threads)
        OSWaitThreadToFinish(t);
    // 8 threads times 3000 rounds gives 24000, and one lost increment is enough to miss it.
    EXPECT_EQ(s->lwCounter, (Int64_t)kStressThreads * kStressRounds);
    EXPECT_EQ(s->nTornReads.load(), 0);
}

TEST_F(LockTest, EightThreadsIncrementUnderExclusiveAndReadUnderSharedMutex)
{
    Stress s;
    OSInitializeMutex(&s.m, MUTEX_DEFAULT, INVALID_ID32, INVALID_ID32);
    run_stress(&s);
    EXPECT_EQ(s.m.dwLockWord, 0);
}

// With a sleep step far longer than the run, every sleeper must be woken by
// a release: a lost wake-up leaves a thread asleep past the deadline.
TEST_F(LockTest, ContendedMutexLosesNoWakeUp)
{
    // The step of 60 s is twice the 30 s bound below, so a waiter that sleeps out its full step
    // must fail the test.
    LongSleepStep step(60000);
    Stress s;
    OSInitializeMutex(&s.m, MUTEX_DEFAULT, INVALID_ID32, INVALID_ID32);
    const Count64_t lwStart = os_monotonic_us();
    run_stress(&s);
    EXPECT_LT(os_monotonic_us() - lwStart, (Count64_t)30000000) << "a waiter slept through its release";
    EXPECT_EQ(s.m.dwLockWord, 0);
}

TEST_F(LockTest, EightThreadsIncrementUnderExclusiveAndReadUnderSharedLatch)
{
    Stress s;
    s.bUseLatch = true;
    OSInitializeLatch(&s.l);
    run_stress(&s);
    EXPECT_EQ(s.l.dwLockWord, 0);
    // Besides the free word, the wait list has to be empty, or a waiter's entry would have
    // outlived its thread.
    EXPECT_EQ(s.l.pWaitList, nullptr);
}

TEST_F(LockTest, LatchSyncIndexNeverLeavesTheTable)
{
    Latch_t l;
    for (int i = 0; i < 3; i++) {
        OSInitializeLatch(&l);
        EXPECT_LT(l.dwSyncIndex, (Id32_t)OS_MAX_THREADS);
    }
}

// The lock word as another thread sees it: always through an atomic read.
Int32_t lock_word(const Latch_t *pLatch)
{
    return __atomic_load_n(&pLatch->dwLockWord, __ATOMIC_SEQ_CST);
}

struct StripeScenario {
    Latch_t l;
    std::atomic<bool> bHas{false};
};

// Takes the latch exclusively, so it has to queue while the test holds it, and raises bHas before
// letting go.
void *stripe_waiter_body(void *pArg)
{
    StripeScenario *s = static_cast<StripeScenario *>(pArg);
    OSAcquireLatch(&s->l, LATCH_DEFAULT, OS_LATCH_EXCLUSIVE);
    s->bHas = true;
    OSReleaseLatch(&s->l);
    return nullptr;
}

// Latches take their sync index from a counter that runs past the number of
// wait-list guards: a latch whose index lies beyond them still queues a
// waiter under its guard and wakes it.
TEST_F(LockTest, LatchesBeyondTheGuardCountQueueAndWake)
{
    StripeScenario s;
    // Initialising the same latch again draws another index, which is harmless while nobody holds
    // it or waits on it. The loop stops at the first index past the guards.
    for (int i = 0; i < 3 * OS_LATCH_WAIT_STRIPES; i++) {
        OSInitializeLatch(&s.l);
        if (s.l.dwSyncIndex >= (Id32_t)OS_LATCH_WAIT_STRIPES)
            break;
    }
    ASSERT_GE(s.l.dwSyncIndex, (Id32_t)OS_LATCH_WAIT_STRIPES);
    OSAcquireLatch(&s.l, LATCH_DEFAULT, OS_LATCH_EXCLUSIVE);
    Thread_t w = OSCreateThread(stripe_waiter_body, &s, 0, "stripe waiter");
    // The list head is written by the waiter's thread, hence the atomic read. The wait is bounded
    // at 5000 sleeps of 1 ms, about 5 s.
    for (int i = 0; i < 5000 && __atomic_load_n(&s.l.pWaitList, __ATOMIC_SEQ_CST) == nullptr; i++)
        os_sleep(1);
    EXPECT_NE(__atomic_load_n(&s.l.pWaitList, __ATOMIC_SEQ_CST), nullptr) << "the waiter queued";
    EXPECT_FALSE(s.bHas.load());
    OSReleaseLatch(&s.l);
    OSWaitThreadToFinish(w);
    EXPECT_TRUE(s.bHas.load());
    EXPECT_EQ(lock_word(&s.l), 0);
}

struct LatchScenario {
    Latch_t l;
    std::atomic<int> nStep{0};
    std::atomic<bool> bWriterHas{false};
    std::atomic<bool> bLateReaderHas{false};
};

// Holds the latch until nStep reaches 2, which gives the test time to see that the writer is in
// while the late reader is still out.
void *latch_writer_body(void *pArg)
{
    LatchScenario *s = static_cast<LatchScenario *>(pArg);
    OSAcquireLatch(&s->l, LATCH_DEFAULT, OS_LATCH_EXCLUSIVE);
    s->bWriterHas = true;
    while (s->nStep < 2)
        os_sleep(1);
    OSReleaseLatch(&s->l);
    return nullptr;
}

void *latch_late_reader_body(void *pArg)
{
    LatchScenario *s = static_cast<LatchScenario *>(pArg);
    OSAcquireLatch(&s->l, LATCH_DEFAULT, OS_LATCH_SHARED);
    s->bLateReaderHas = true;
    OSReleaseLatch(&s->l);
    return nullptr;
}

TEST_F(LockTest, WaitingWriterHoldsBackNewReadersUntilTheLastReaderLeaves)
{
    LatchScenario s;
    OSInitializeLatch(&s.l);
    OSAcquireLatch(&s.l, LATCH_DEFAULT, OS_LATCH_SHARED);
    Thread_t w = OSCreateThread(latch_writer_body, &s, 0, "writer");
    // The writer sets the waiting-writer bit and queues.
    for (int i = 0; i < 2000 && (lock_word(&s.l) & OS_LATCH_WAITING_WRITER) == 0; i++)
        os_sleep(1);
    // The word carries both facts at once: the bit of the waiting writer and the count of 1 for
    // the reader still inside.
    EXPECT_EQ(lock_word(&s.l), OS_LATCH_WAITING_WRITER | 1);
    // A shared request would fit beside the present reader, but the waiting bit turns it away.
    // Without this, a stream of readers could keep the writer out forever.
    EXPECT_FALSE(OSTryAcquireLatch(&s.l, OS_LATCH_SHARED));
    Thread_t r = OSCreateThread(latch_late_reader_body, &s, 0, "late reader");
    // Gives the late reader time to run and try, so that one let in too early would show in its
    // flag.
    os_sleep(30);
    EXPECT_FALSE(s.bLateReaderHas.load());
    EXPECT_FALSE(s.bWriterHas.load());
    // The last reader leaves: the writer takes it, then the late reader.
    OSReleaseLatch(&s.l);
    for (int i = 0; i < 2000 && !s.bWriterHas; i++)
        os_sleep(1);
    EXPECT_TRUE(s.bWriterHas.load());
    // This cannot race with the writer leaving, as the writer stays inside until nStep is set on
    // the next line.
    EXPECT_FALSE(s.bLateReaderHas.load());
    s.nStep = 2;
    OSWaitThreadToFinish(w);
    OSWaitThreadToFinish(r);
    EXPECT_TRUE(s.bLateReaderHas.load());
    EXPECT_EQ(lock_word(&s.l), 0);
}

TEST_F(LockTest, LatchUpgradeAndDegrade)
{
    Latch_t l;
    OSInitializeLatch(&l);
    OSAcquireLatch(&l, LATCH_DEFAULT, OS_LATCH_SHARED);
    EXPECT_TRUE(OSTryUpgradeLatch(&l));
    // An exclusively held latch has the same word as a mutex: the exclusive constant plus the
    // thread number.
    EXPECT_EQ(l.dwLockWord, OS_MUTEX_EXCLUSIVE + 1);
    OSDegradeLatch(&l);
    EXPECT_EQ(l.dwLockWord, 1);
    EXPECT_TRUE(OSTryAcquireLatch(&l, OS_LATCH_SHARED));
    // The word is at 2 now, and the upgrade needs a sole holder even though both holds belong to
    // this thread.
    EXPECT_FALSE(OSTryUpgradeLatch(&l));
    OSReleaseLatch(&l);
    EXPECT_TRUE(OSUpgradeLatch(&l, LATCH_DEFAULT));
    OSReleaseLatch(&l);
    EXPECT_EQ(l.dwLockWord, 0);
}

TEST_F(LockTest, ReportsFollowTheirModes)
{
    char *szBuf = nullptr;
    size_t nLen = 0;
    // A memory stream brings szBuf and nLen up to date only on a flush or close, so each report is
    // flushed before they are read. The buffer may move as it grows, so no earlier pointer is
    // kept.
    FILE *fp = open_memstream(&szBuf, &nLen);
    // Mode 3 selects no report, so nothing at all may be written.
    OSDumpStat(fp, 3);
    fflush(fp);
    EXPECT_EQ(nLen, 0u);
    OSRecordUserEvent(USERDEFINED_LATCHHEAD);
    OSDumpStat(fp, OS_DUMP_CURRENT_THREAD);
    fflush(fp);
    std::string strOut(szBuf, nLen);
    // A search from the end limited to position 0 is a test for a prefix: the report must open
    // with this heading.
    EXPECT_EQ(strOut.rfind("--------------------------------------------\nMain\n", 0), 0u);
    EXPECT_NE(strOut.find("\t第1个，发生1次\n"), std::string::npos);
    EXPECT_NE(strOut.find("-----The End-----"), std::string::npos);
    OSDumpStat(fp, OS_DUMP_SUMMARY);
    fflush(fp);
    EXPECT_NE(std::string(szBuf, nLen).find("Summary"), std::string::npos);
    fclose(fp);
    // The stream allocates the buffer but leaves it to the caller to free, after the close.
    free(szBuf);

    MutexStats_t r{};
    // MUTEX_MAX_TYPES is one past the last type, so the zeroed result has to stay untouched.
    os_collect_mutex_stat_new(&r, MUTEX_MAX_TYPES); // out of range: nothing
    EXPECT_EQ(r.lwAcquireCnt, 0u);
}

TEST_F(LockTest, PerLockWaitTableCountsWaitsOfRegisteredLocks)
{
    Mutex_t m, other;
    OSInitializeMutex(&m, MUTEX_DEFAULT, INVALID_ID32, INVALID_ID32);
    OSInitializeMutex(&other, MUTEX_DEFAULT, INVALID_ID32, INVALID_ID32);
    // Returns true although nothing is recorded: the dump below shows a single lock, under its
    // later name.
    EXPECT_TRUE(os_stats_spinlock_new_spinlock(&m, "before start")); // does nothing yet
    ASSERT_TRUE(os_stats_initialize());
    EXPECT_TRUE(os_stats_spinlock_new_spinlock(&m, "test lock"));
    EXPECT_TRUE(os_stats_spinlock_wait(&m));
    EXPECT_TRUE(os_stats_spinlock_wait(&m));
    // A wait on a lock that was not registered is refused and adds no entry, which is why the dump
    // still counts one lock.
    EXPECT_FALSE(os_stats_spinlock_wait(&other));
    char *szBuf = nullptr;
    size_t nLen = 0;
    FILE *fp = open_memstream(&szBuf, &nLen);
    os_stat_dump_spinlock_stats(fp);
    // Closing the stream completes szBuf and nLen, so the text is copied after it.
    fclose(fp);
    std::string strOut(szBuf, nLen);
    free(szBuf);
    EXPECT_NE(strOut.find("SpinLockNum：1\n"), std::string::npos);
    EXPECT_NE(strOut.find("SpinLockName: test lock. SpinLockWaitNum: 2. "), std::string::npos);
    EXPECT_TRUE(os_stats_spinlock_reset(&m));
    os_stats_destroy();
}

} // namespace
