/*
 * Exercises shared and exclusive locks that live in a pool of numbered elements, and the pool
 * itself. A lock's state is one word, which counts shared holders or carries an exclusive mode,
 * plus an owner id that is 0 while the lock is free or shared. The lock tests build the global
 * pool OS_m_deaResources first, take ids from it and then check word, mode and owner after each
 * step. Blocking calls run on a second thread that reports through atomics, while the test thread
 * polls them or joins the thread. The last test uses a private pool and leaves the global one
 * alone.
 */
#include "src/os/os_rlock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "src/os/os_init.h"
#include "src/os/os_thread.h"

namespace {

class RscLock : public testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(OSInitialize()); }
    static void TearDownTestSuite() { OSDestroy(); }

    void SetUp() override
    {
        // OSRscInitialize writes the sizes it settles on back into these settings, so they are
        // restored after each test; otherwise the next one would start from changed values.
        saved_pages_ = DB_CFG_BUF_DATA_BUFFER_PAGES;
        saved_init_ = DB_CFG_RESOURCE_INIT_SIZE;
        saved_ext_ = DB_CFG_RESOURCE_FIRST_EXTEND_LENGTH;
        saved_spin_ = g_dwResourceSpinCnt;
    }
    void TearDown() override
    {
        if (OS_m_deaResources != nullptr)
            OSRscDestroy();
        DB_CFG_BUF_DATA_BUFFER_PAGES = saved_pages_;
        DB_CFG_RESOURCE_INIT_SIZE = saved_init_;
        DB_CFG_RESOURCE_FIRST_EXTEND_LENGTH = saved_ext_;
        g_dwResourceSpinCnt = saved_spin_;
    }
    void MakeSmallPool(Count_t n)
    {
        // The pool is enlarged unless it has at least one lock more than there are buffer pages.
        // With n - 1 pages it keeps exactly n, which the test that uses up the pool relies on.
        DB_CFG_BUF_DATA_BUFFER_PAGES = n - 1;
        DB_CFG_RESOURCE_INIT_SIZE = n;
        ASSERT_TRUE(OSRscInitialize());
    }

    Count_t saved_pages_, saved_init_, saved_ext_;
    Int_t saved_spin_;
};

TEST_F(RscLock, PoolIsSizedToTheBufferPool)
{
    // 100000 pages need 100001 locks, more than the 65536 configured, so the size is raised and
    // the extension becomes a sixteenth of it, 6250. 65535 pages need exactly 65536, so both
    // settings stay, 777 included.
    struct Case {
        Count_t pages, init, ext, want_init, want_ext;
    } cases[] = {
        {8192, 65536, 65536, 65536, 65536},
        {100000, 65536, 65536, 100001, 6250},
        {65535, 65536, 777, 65536, 777},
        {65536, 65536, 65536, 65537, 4096},
    };
    for (const auto &c : cases) {
        DB_CFG_BUF_DATA_BUFFER_PAGES = c.pages;
        DB_CFG_RESOURCE_INIT_SIZE = c.init;
        DB_CFG_RESOURCE_FIRST_EXTEND_LENGTH = c.ext;
        ASSERT_TRUE(OSRscInitialize());
        EXPECT_EQ(DB_CFG_RESOURCE_INIT_SIZE, c.want_init) << c.pages;
        EXPECT_EQ(DB_CFG_RESOURCE_FIRST_EXTEND_LENGTH, c.want_ext) << c.pages;
        EXPECT_EQ(OS_m_deaResources->lwEleCount, c.want_init);
        EXPECT_EQ(OS_m_deaResources->dwFirstExtendNum, c.want_ext);
        // A fresh pool hands out ids in order: frame i owns lock i.
        for (Id_t i = 0; i < 3; i++)
            EXPECT_EQ(OSRscAlloc(), i);
        EXPECT_EQ(OSRscGetRscWord(0), 0u);
        OSRscDestroy();
    }
}

TEST_F(RscLock, ModesWordsAndUpgrades)
{
    MakeSmallPool(8);
    Id_t id = OSRscAlloc();
    ASSERT_EQ(OSRscAcquire(id, OS_RSC_S, TRUE, nullptr, nullptr), OS_RSC_S);
    ASSERT_EQ(OSRscAcquire(id, OS_RSC_S, TRUE, nullptr, nullptr), OS_RSC_S);
    EXPECT_FALSE(OSRscTryUpgrade(id)) << "word 2 cannot be upgraded";
    ASSERT_TRUE(OSRscTryAcquire(id, OS_RSC_S));
    EXPECT_EQ(OSRscGetRscWord(id), 3u);
    EXPECT_EQ(OSRscGetMode(id), OS_RSC_S);
    OSRscRelease(id);
    OSRscRelease(id);
    ASSERT_TRUE(OSRscTryUpgrade(id));
    // Under an exclusive hold the word is the mode value itself, not a count of holders.
    EXPECT_EQ(OSRscGetRscWord(id), (Uint32_t)OS_RSC_X);
    EXPECT_TRUE(OSRscCheckIfMine(id));
    EXPECT_EQ(OSRscGetOwner(id), (Id_t)OSGetCurrentThreadId());
    OSRscDegrade(id);
    EXPECT_EQ(OSRscGetRscWord(id), 1u);
    EXPECT_EQ(OSRscGetOwner(id), 0u);
    OSRscRelease(id);
    EXPECT_EQ(OSRscGetRscWord(id), 0u);

    ASSERT_TRUE(OSRscTryAcquire(id, OS_RSC_Z));
    EXPECT_EQ(OSRscGetMode(id), OS_RSC_Z);
    EXPECT_FALSE(OSRscTryAcquire(id, OS_RSC_S)) << "Z refuses everything";
    EXPECT_FALSE(OSRscTryAcquire(id, OS_RSC_X));
    // An asynchronous read hands its hold to the request that completes it.
    EXPECT_TRUE(OSRscTransmitOwner(id, OSGetCurrentThreadId(), 0xABCDEF));
    EXPECT_EQ(OSRscGetOwner(id), 0xABCDEFu);
    EXPECT_FALSE(OSRscCheckIfMine(id));
    // The hold now carries another owner id, yet this thread can release it: a release does not
    // depend on being the owner.
    OSRscRelease(id);
    EXPECT_EQ(OSRscGetMode(id), (OSRscMode_t)0);
    EXPECT_EQ(OSRscGetOwner(id), 0u);
}

// Carries a request into the thread and its progress back. The plain fields must be set before the
// thread starts; the atomics are shared while it runs. A zero in got means not granted yet.
struct Waiter {
    Id_t id;
    OSRscMode_t mode;
    Bool_t restrict_;
    std::atomic<Uint32_t> got{0};
    std::atomic<Id_t> self{0};
    std::atomic<int> callbacks{0};
    std::atomic<bool> release{false};
};

void CountCallback(Handle_t h)
{
    static_cast<Waiter *>(h)->callbacks++;
}

void *AcquireBody(void *arg)
{
    auto *w = static_cast<Waiter *>(arg);
    // Stored before the request, so self is valid once got is non-zero.
    w->self = (Id_t)OSGetCurrentThreadId();
    w->got = OSRscAcquire(w->id, w->mode, w->restrict_, CountCallback, w);
    while (!w->release)
        OSSleepEx(SLEEP_UNKNOWN, 1, 0);
    OSRscRelease(w->id);
    return nullptr;
}

bool WaitFor(const std::function<bool()> &cond)
{
    // The bounded number of tries turns a missed wake-up into a failed assertion instead of a
    // hang.
    for (int i = 0; i < 4000; i++) {
        if (cond())
            return true;
        OSSleepEx(SLEEP_UNKNOWN, 1, 0);
    }
    return false;
}

TEST_F(RscLock, ExclusiveAgainstTwoSharedHolders)
{
    MakeSmallPool(8);
    g_dwResourceSpinCnt = 20; // reach the sleeping stage quickly
    Id_t id = OSRscAlloc();
    ASSERT_EQ(OSRscAcquire(id, OS_RSC_S, TRUE, nullptr, nullptr), OS_RSC_S);
    ASSERT_EQ(OSRscAcquire(id, OS_RSC_S, TRUE, nullptr, nullptr), OS_RSC_S);

    // Without restrict the X request is granted as a third shared hold.
    EXPECT_EQ(OSRscAcquire(id, OS_RSC_X, FALSE, nullptr, nullptr), OS_RSC_S);
    EXPECT_EQ(OSRscGetRscWord(id), 3u);
    EXPECT_EQ(OSRscGetOwner(id), 0u);
    OSRscRelease(id);
    EXPECT_FALSE(OSRscTryAcquire(id, OS_RSC_X));

    // With restrict it waits for both holders; the last release wakes it
    // well before its 5-second sleep would end.
    Waiter w;
    w.id = id;
    w.mode = OS_RSC_X;
    w.restrict_ = TRUE;
    Thread_t t = OSCreateThread(AcquireBody, &w, 0, "rsc_x_waiter");
    ASSERT_NE(t, 0);
    // Releasing before the waiter is registered could let it take the lock without sleeping, and
    // the wake-up would go untested.
    ASSERT_TRUE(WaitFor([&] { return OSRscHasWaiter(id) == TRUE; }));
    OSRscRelease(id);
    OSSleepEx(SLEEP_UNKNOWN, 20, 0);
    EXPECT_EQ(w.got.load(), 0u) << "one shared holder is still there";
    EXPECT_EQ(OSRscGetRscWord(id), 1u);
    auto before = std::chrono::steady_clock::now();
    OSRscRelease(id);
    ASSERT_TRUE(WaitFor([&] { return w.got.load() != 0; }));
    auto waited = std::chrono::steady_clock::now() - before;
    EXPECT_LT(waited, std::chrono::seconds(3)) << "the release must wake the sleeper";
    EXPECT_EQ(w.got.load(), (Uint32_t)OS_RSC_X);
    EXPECT_EQ(OSRscGetOwner(id), w.self.load());
    EXPECT_FALSE(OSRscCheckIfMine(id));
    EXPECT_GE(w.callbacks.load(), 1) << "the wait callback runs before each sleep";
    RscDescP_t d = (RscDescP_t)dea_get(OS_m_deaResources, id, 1);
    ASSERT_NE(d, nullptr);
    EXPECT_GE(d->dwWaitCount, 1u);
    EXPECT_GE(d->dwSpinCount, 11u);
    w.release = true;
    // The join makes sure the thread's own release has happened before the word is read, and that
    // w outlives its last use there.
    OSWaitThreadToFinish(t);
    EXPECT_EQ(OSRscGetRscWord(id), 0u);
    EXPECT_EQ(OSRscGetOwner(id), 0u);
    EXPECT_FALSE(OSRscHasWaiter(id));
}

TEST_F(RscLock, DumpShowsAllocatedAndInvalidIds)
{
    MakeSmallPool(4);
    Id_t a = OSRscAlloc();
    Id_t b = OSRscAlloc();
    OSRscFree(b);
    ASSERT_TRUE(OSRscTryAcquire(a, OS_RSC_X));
    char buf[512] = {0};
    FILE *fp = fmemopen(buf, sizeof(buf), "w");
    OSRscDumpOne(b, fp);
    OSRscDumpOne(a, fp);
    // Closing flushes the stream into buf, so it must come before buf is read.
    fclose(fp);
    std::string want =
        "rsc 1 is invalid\nrsc info: id 0, cw: 0, onr: " + std::to_string(OSGetCurrentThreadId()) +
        ", lwd: " + std::to_string(OS_RSC_X) + ", spincnt: 0, waitcnt: 0\n";
    EXPECT_EQ(std::string(buf), want);
    OSRscRelease(a);
}

struct Allocator {
    // Id 0 is a valid result, so all bits set stands for nothing received yet.
    std::atomic<Id_t> got{~(Id_t)0};
};

void *AllocBody(void *arg)
{
    static_cast<Allocator *>(arg)->got = OSRscAlloc();
    return nullptr;
}

TEST_F(RscLock, AllocWaitsUntilAnElementIsFreed)
{
    MakeSmallPool(3);
    for (Id_t i = 0; i < 3; i++)
        ASSERT_EQ(OSRscAlloc(), i);
    Allocator a;
    Thread_t t = OSCreateThread(AllocBody, &a, 0, "rsc_alloc_waiter");
    ASSERT_NE(t, 0);
    OSSleepEx(SLEEP_UNKNOWN, 50, 0);
    EXPECT_EQ(a.got.load(), ~(Id_t)0) << "every element is taken";
    OSRscFree(1);
    OSWaitThreadToFinish(t);
    EXPECT_EQ(a.got.load(), 1u);
}

TEST_F(RscLock, ElementPoolHandsOutIdsAndIgnoresDoubleFree)
{
    int created = 0;
    DeaP_t p = dea_create(
        12, 4, 2,
        [](void *e, Handle_t h) {
            memset(e, 0x5A, 12);
            ++*static_cast<int *>(h);
        },
        &created, nullptr, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(created, 4);
    EXPECT_EQ(dea_get(p, 0, 0), nullptr) << "not allocated yet";
    Count64_t wrap = 0;
    EXPECT_EQ(dea_alloc(p, &wrap), 0u);
    EXPECT_EQ(wrap, 1u);
    EXPECT_EQ(dea_alloc(p, nullptr), 1u);
    auto *body = (unsigned char *)dea_get(p, 1, 1);
    ASSERT_NE(body, nullptr);
    // Id 1 is the telling case: 12-byte bodies packed end to end would put the second one off an
    // 8-byte boundary.
    EXPECT_EQ((uintptr_t)body % 8, 0u) << "bodies stay aligned";
    EXPECT_EQ(body[11], 0x5A);
    dea_free(p, 1, 0, nullptr);
    dea_free(p, 1, 0, nullptr);
    // Two of the four were taken, so the first free gives 3. A second free that counted would give
    // 4 and could let id 1 be handed out twice.
    EXPECT_EQ(p->lwFreeEleCount, 3u);
    EXPECT_EQ(dea_get(p, 1, 1), nullptr);
    EXPECT_EQ(dea_get(p, 99, 1), nullptr);
    EXPECT_EQ(dea_alloc(p, nullptr), 1u) << "last freed first";
    EXPECT_EQ(dea_alloc(p, nullptr), 2u);
    // Ids 0, 1, 1 and 2 were handed out; frees do not lower this count.
    EXPECT_EQ(p->lwStatAllocCount, 4u);
    dea_destroy(p);
}

} // namespace
