// Held-lock checks of mutexes and latches: what a function that must run
// with a lock held asserts.
#include <gtest/gtest.h>

#include <thread>

#include "os/kv_assert.h"
#include "src/os/os_init.h"
#include "src/os/os_latch.h"
#include "src/os/os_mutex.h"

namespace {

class HeldTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(OSInitialize()); }
    void TearDown() override { EXPECT_TRUE(OSDestroy()); }
};

// The defaults are the opposite of what the tests expect from another thread, so a look that never
// ran fails both checks.
struct Seen {
    Bool_t bByMe = TRUE;
    Bool_t bHeld = FALSE;
};

// What another thread sees of the lock.
template <typename F>
Seen seen_elsewhere(F fnLook)
{
    // The join comes before s is read, so the copy is complete and no lock is needed. The calling
    // thread keeps its hold meanwhile.
    Seen s;
    std::thread t([&] { s = fnLook(); });
    t.join();
    return s;
}

TEST_F(HeldTest, MutexKnowsItsExclusiveHolderAndCountsSharedOnes)
{
    Mutex_t m;
    OSInitializeMutex(&m, MUTEX_DEFAULT, INVALID_ID32, INVALID_ID32);
    // Both questions are asked on whichever thread runs the lambda, so "by me" means that thread
    // and not the one that built it.
    auto look = [&] { return Seen{OSMutexHeldByMe(&m), OSMutexIsHeld(&m)}; };
    EXPECT_FALSE(OSMutexHeldByMe(&m));
    EXPECT_FALSE(OSMutexIsHeld(&m));

    OSAcquireMutexX(&m, "test");
    EXPECT_TRUE(OSMutexHeldByMe(&m));
    Seen other = seen_elsewhere(look);
    EXPECT_FALSE(other.bByMe);
    EXPECT_TRUE(other.bHeld);
    OSReleaseMutexX(&m);

    OSAcquireMutexS(&m, "test");
    EXPECT_FALSE(OSMutexHeldByMe(&m)); // a shared hold names nobody
    EXPECT_TRUE(OSMutexIsHeld(&m));
    // The upgrade can succeed because this thread is the only sharer. The degrade below turns the
    // hold back into a shared one, so it must end with the S release.
    ASSERT_TRUE(OSTryUpgradeMutex(&m, "test"));
    EXPECT_TRUE(OSMutexHeldByMe(&m));
    OSDegradeMutex(&m);
    EXPECT_FALSE(OSMutexHeldByMe(&m));
    OSReleaseMutexS(&m);
    EXPECT_FALSE(OSMutexIsHeld(&m));
    OSDestroyMutex(&m);
}

TEST_F(HeldTest, LatchKnowsItsExclusiveHolderAndCountsSharedOnes)
{
    Latch_t l;
    OSInitializeLatch(&l);
    auto look = [&] { return Seen{OSLatchHeldByMe(&l), OSLatchIsHeld(&l)}; };
    EXPECT_FALSE(OSLatchIsHeld(&l));

    OSAcquireLatch(&l, LATCH_DEFAULT, OS_LATCH_EXCLUSIVE);
    EXPECT_TRUE(OSLatchHeldByMe(&l));
    Seen other = seen_elsewhere(look);
    EXPECT_FALSE(other.bByMe);
    EXPECT_TRUE(other.bHeld);
    OSReleaseLatch(&l);

    OSAcquireLatch(&l, LATCH_DEFAULT, OS_LATCH_SHARED);
    EXPECT_FALSE(OSLatchHeldByMe(&l));
    EXPECT_TRUE(OSLatchIsHeld(&l));
    OSReleaseLatch(&l);
    EXPECT_FALSE(OSLatchIsHeld(&l));
    OSDestroyLatch(&l);
}

#if KV_ASSERTS_ON
// EXPECT_DEATH runs its statement in a child process, so the abort leaves this process and its
// locks untouched. Without the asserts nothing would die, hence the surrounding condition.
TEST_F(HeldTest, ReleasingWhatNobodyHoldsStopsAtTheRelease)
{
    Mutex_t m;
    OSInitializeMutex(&m, MUTEX_DEFAULT, INVALID_ID32, INVALID_ID32);
    EXPECT_DEATH(OSReleaseMutexS(&m), "invariant broken");
    Latch_t l;
    OSInitializeLatch(&l);
    EXPECT_DEATH(OSReleaseLatch(&l), "invariant broken");
}
#endif

} // namespace
