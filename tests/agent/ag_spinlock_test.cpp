// Spin locks, read-write locks, atomics and detached threads.
#include "agent/ag_spinlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "agent/ag_thread.h"

namespace {

// Checks the lock words, the atomic counters and detached threads, both from one thread and under
// real contention. A spin lock is 0 when free and 1 when held, with no record of its owner. A
// read-write lock counts its shared holders and is all ones under an exclusive hold. The tests
// read these words directly, so they depend on that representation.
TEST(AgSpinLock, TryReleaseAndContention)
{
    MyOSSpinLock_t lock;
    MyOSInitializeSpinLock(&lock);
    EXPECT_TRUE(MyOSTryAcquireSpinLock(&lock));
    EXPECT_FALSE(MyOSTryAcquireSpinLock(&lock));
    EXPECT_EQ(lock, 1u);
    std::thread([&] { MyOSReleaseSpinLock(&lock); }).join(); // any thread may release
    EXPECT_EQ(lock, 0u);
    // Releasing a free lock has to leave it at 0 and not wrap it to a value that looks held.
    MyOSReleaseSpinLock(&lock);
    EXPECT_EQ(lock, 0u);

    // Four threads incrementing a plain counter under the lock lose nothing.
    long counter = 0;
    std::vector<std::thread> ts;
    for (int t = 0; t < 4; t++) {
        ts.emplace_back([&] {
            for (int i = 0; i < 20000; i++) {
                // Releases the lock when the scope ends, once per round.
                MyOSSpinLockHolder hold(&lock);
                counter++;
            }
        });
    }
    for (auto &t : ts) {
        t.join();
    }
    EXPECT_EQ(counter, 80000);
    EXPECT_EQ(lock, 0u);
}

TEST(AgSpinLock, AWaiterGetsTheLockAfterARelease)
{
    MyOSSpinLock_t lock = 0;
    MyOSAcquireSpinLock(&lock);
    std::atomic<bool> got{false};
    std::thread waiter([&] {
        MyOSAcquireSpinLock(&lock); // spins, then sleeps in 10 ms steps
        got = true;
        MyOSReleaseSpinLock(&lock);
    });
    // Gives the waiter time to reach the lock. The check below holds even if it has not started
    // yet.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    EXPECT_FALSE(got);
    MyOSReleaseSpinLock(&lock);
    waiter.join();
    EXPECT_TRUE(got);
}

TEST(AgRWLock, SharedAndExclusiveHolds)
{
    MyOSRWLock_t rw;
    MyOSInitializeRWLock(&rw);
    EXPECT_TRUE(MyOSTryAcquireRWLock(&rw, 1));
    EXPECT_TRUE(MyOSTryAcquireRWLock(&rw, 1));
    // 1 asks for a shared hold and -1 for the exclusive one. Two readers make the word 2, and the
    // writer must wait until both have released.
    EXPECT_EQ(rw, 2u);
    EXPECT_FALSE(MyOSTryAcquireRWLock(&rw, -1));
    MyOSReleaseRWLock(&rw);
    MyOSReleaseRWLock(&rw);
    EXPECT_EQ(rw, 0u);
    EXPECT_TRUE(MyOSTryAcquireRWLock(&rw, -1));
    EXPECT_EQ(rw, 0xFFFFFFFFu);
    EXPECT_FALSE(MyOSTryAcquireRWLock(&rw, 1));
    EXPECT_FALSE(MyOSTryAcquireRWLock(&rw, -1));
    MyOSReleaseRWLock(&rw);
    EXPECT_EQ(rw, 0u);
    MyOSAcquireRWLock(&rw, 1);
    EXPECT_EQ(rw, 1u);
    MyOSDestroyRWLock(&rw);
    EXPECT_EQ(rw, 0u);
}

TEST(AgAtomic, IncrementAndDecrementReturnTheNewValue)
{
    Int32_t c = 1;
    EXPECT_EQ(MyOSAtomicInc(&c), 2);
    c = 0;
    EXPECT_EQ(MyOSAtomicDec(&c), -1);
}

void *SetFlag(void *p)
{
    static_cast<std::atomic<int> *>(p)->store(1);
    return nullptr;
}

TEST(AgThread, DetachedThreadRunsAndNullEntryIsRefused)
{
    EXPECT_FALSE(MyOSCreateThread(nullptr, nullptr, 0));
    // A detached thread cannot be joined, so the flag is static and stays valid even if the thread
    // runs after the test has ended. The loop waits about one second at most.
    static std::atomic<int> flag{0};
    ASSERT_TRUE(MyOSCreateThread(SetFlag, &flag, 0));
    for (int i = 0; i < 500 && flag.load() == 0; i++) {
        MyOSSleep(2);
    }
    EXPECT_EQ(flag.load(), 1);
    auto t0 = std::chrono::steady_clock::now();
    MyOSSleep(0);
    MyOSSleep(20);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(20));
}

} // namespace
