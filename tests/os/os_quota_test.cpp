// Memory quota: the right to grow between the soft and the hard limit, the
// wait for it, and thread groups that hit the hard limit.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "os/threadvar.h"
#include "src/os/os_heap.h"
#include "src/os/os_init.h"
#include "src/os/os_quota.h"
#include "src/os/os_thread.h"

namespace {

struct Quota : ::testing::Test {
    // The limits are copied when the fixture is constructed, before SetUp and the test body run,
    // so TearDown can put them back even after a failed ASSERT.
    Size64_t soft0 = DB_CFG_MEMQUOTA_SOFTLIMIT, hard0 = DB_CFG_MEMQUOTA_HARDLIMIT;
    void SetUp() override { ASSERT_TRUE(OSInitialize()); }
    void TearDown() override
    {
        DB_CFG_MEMQUOTA_SOFTLIMIT = soft0;
        DB_CFG_MEMQUOTA_HARDLIMIT = hard0;
        // The group test leaves this thread registered in the group it was given, and the same
        // thread may run the next test.
        mqu_register_group(0);
        OSDestroy();
    }
};

TEST_F(Quota, DefaultLimitsGrantEveryRequestAtOnce)
{
    Size64_t q0 = mqu_current_quota();
    EXPECT_TRUE(mqu_acquire_memquota(1000000));
    EXPECT_EQ(mqu_current_quota(), q0 + 1000000);
    EXPECT_EQ(mqu_current_holder(), 0u);
    mqu_release_memquota(1000000);
    EXPECT_EQ(mqu_current_quota(), q0);
}

// One engine thread that runs quota requests on demand.
struct Worker {
    std::atomic<int> nAsk{0};     // pages to acquire (>0) or release (<0)
    std::atomic<int> nResult{-1}; // 1 granted, 0 refused, -1 pending
    std::atomic<bool> bStop{false};
    std::atomic<Thread_t> dwId{0};

    static void *main(void *arg)
    {
        Worker *w = static_cast<Worker *>(arg);
        w->dwId = gt_Vars->dwCurThread;
        while (!w->bStop) {
            // Taking and clearing the request in one step runs it once and cannot wipe out a
            // request posted in between.
            int n = w->nAsk.exchange(0);
            if (n > 0)
                w->nResult = mqu_acquire_memquota((Size_t)n) ? 1 : 0;
            else if (n < 0) {
                mqu_release_memquota((Size_t)-n);
                w->nResult = 1;
            } else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return nullptr;
    }
    void ask(int n)
    {
        // The result is reset before the request is posted. The other way round a fast worker
        // could answer first, the -1 would overwrite its answer and wait_result would never
        // return.
        nResult = -1;
        nAsk = n;
    }
    int wait_result()
    {
        while (nResult.load() < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return nResult.load();
    }
};

TEST_F(Quota, AboveTheSoftLimitOnlyTheHolderGrowsAndOthersWaitForTheRight)
{
    Worker a, b;
    Thread_t ta = OSCreateThread(Worker::main, &a, 0, "quota_a");
    Thread_t tb = OSCreateThread(Worker::main, &b, 0, "quota_b");
    ASSERT_NE(ta, 0);
    ASSERT_NE(tb, 0);
    while (a.dwId == 0 || b.dwId == 0)
        std::this_thread::yield();

    // Total 10 above what start-up took, soft limit 16, hard limit 32.
    Size64_t base = mqu_current_quota();
    // Above base, 10 are taken here; a's 8 make 18, over 16 but under 32, so a becomes the holder.
    // b's 4 would make 22, so b waits. Once a gives back 8, b reaches only 14, which needs no
    // holder.
    ASSERT_TRUE(mqu_acquire_memquota(10));
    DB_CFG_MEMQUOTA_SOFTLIMIT = base + 16;
    DB_CFG_MEMQUOTA_HARDLIMIT = base + 32;

    a.ask(8);
    ASSERT_EQ(a.wait_result(), 1);
    EXPECT_EQ(mqu_current_quota(), base + 18);
    EXPECT_EQ(mqu_current_holder(), (Id_t)a.dwId.load());

    b.ask(4);
    // The waits allowed to b must last longer than this pause, or its result would already be 0.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(b.nResult.load(), -1); // waiting for the right to grow
    a.ask(-8);
    ASSERT_EQ(a.wait_result(), 1);
    EXPECT_EQ(mqu_current_holder(), 0u);
    ASSERT_EQ(b.wait_result(), 1);
    EXPECT_EQ(mqu_current_quota(), base + 14);
    EXPECT_EQ(mqu_current_holder(), 0u); // granted below the soft limit

    // This thread returns its own 10 and the 4 granted to b, which b does not release itself.
    mqu_release_memquota(14);
    DB_CFG_MEMQUOTA_SOFTLIMIT = soft0;
    DB_CFG_MEMQUOTA_HARDLIMIT = hard0;
    a.bStop = b.bStop = true;
    OSWaitThreadToFinish(ta);
    OSWaitThreadToFinish(tb);
}

TEST_F(Quota, WaiterGivesUpAfterTheTimeoutNumberOfWaits)
{
    Worker b;
    Thread_t tb = OSCreateThread(Worker::main, &b, 0, "quota_b");
    ASSERT_NE(tb, 0);
    Size64_t base = mqu_current_quota();
    DB_CFG_MEMQUOTA_SOFTLIMIT = base + 4;
    DB_CFG_MEMQUOTA_HARDLIMIT = base + 100;
    Count_t timeout0 = DB_CFG_MEMQUOTA_TIMEOUT;
    DB_CFG_MEMQUOTA_TIMEOUT = 1;
    // These 8 pass the soft limit of 4 but stay under 100. b's 1 would make 9, so its refusal
    // comes from the wait running out and not from the hard limit.
    ASSERT_TRUE(mqu_acquire_memquota(8)); // the main thread holds the right
    b.ask(1);
    EXPECT_EQ(b.wait_result(), 0);
    DB_CFG_MEMQUOTA_TIMEOUT = timeout0;
    mqu_release_memquota(8);
    b.bStop = true;
    OSWaitThreadToFinish(tb);
}

TEST_F(Quota, GroupThatHitTheHardLimitFailsUntilAssignedAgain)
{
    Id_t g = mqu_assign_group();
    ASSERT_GE(g, 1u);
    ASSERT_LT(g, 1024u);
    mqu_register_group(g);
    Size64_t base = mqu_current_quota();
    DB_CFG_MEMQUOTA_SOFTLIMIT = base + 4;
    DB_CFG_MEMQUOTA_HARDLIMIT = base + 16;

    // The total would be exactly the hard limit, and reaching it is enough to be refused.
    EXPECT_FALSE(mqu_acquire_memquota(16));
    EXPECT_TRUE(mqu_group_failed(g));
    EXPECT_FALSE(mqu_acquire_memquota(1)); // any size, even below the limits
    DB_CFG_MEMQUOTA_SOFTLIMIT = soft0;
    DB_CFG_MEMQUOTA_HARDLIMIT = hard0;
    // With the original limits back, the group's failed flag is what still refuses the request.
    EXPECT_FALSE(mqu_acquire_memquota(1));
    // A heap of this thread can no longer take pages from the system.
    Handle_t h = gt_Vars->hPrivateHeap;
    HeapStat_t st0;
    OSGetHeapStat(h, &st0);
    EXPECT_EQ(OSAllocHeap(h, 300000), nullptr);
    HeapStat_t st1;
    OSGetHeapStat(h, &st1);
    // The failed request still counts as an allocation and sets the largest size, while the heap's
    // total size stays as it was.
    EXPECT_EQ(st1.lwTotalAllocs, st0.lwTotalAllocs + 1);
    EXPECT_EQ(st1.lwMaxAllocedSize, 300000u);
    EXPECT_EQ(st1.lwTotalSize, st0.lwTotalSize);

    mqu_deassign_group(g);
    EXPECT_TRUE(mqu_group_failed(g)); // the flag stays until reassigned
    EXPECT_EQ(mqu_assign_group(), g);
    EXPECT_FALSE(mqu_group_failed(g));
    // The thread is still registered in g, so clearing the flag is enough for it to get quota
    // again.
    EXPECT_TRUE(mqu_acquire_memquota(1));
    mqu_release_memquota(1);
    mqu_deassign_group(g);
}

} // namespace
