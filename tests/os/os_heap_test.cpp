// Heaps and chunk maps: block sizes at the boundaries, the bins and the
// cached tail, reset and drop, pages going back to the system, frees from
// other threads, and the page-aligned buffers.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "os/threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/os/os_heap_impl.h"
#include "src/os/os_init.h"
#include "src/os/os_quota.h"
#include "src/os/os_vmem.h"

// A refused allocation must come back as NULL under the address sanitizer
// too, as it does from the system allocator.
extern "C" const char *__asan_default_options()
{
    return "allocator_may_return_null=1";
}

namespace {

struct Heap : ::testing::Test {
    Handle_t h = nullptr;
    void SetUp() override
    {
        ASSERT_TRUE(OSInitialize());
        h = OSCreateHeap("TestHeap", OS_HEAP_TYPE_PRIVATE);
        ASSERT_NE(h, nullptr);
    }
    void TearDown() override
    {
        OSDropHeap(h);
        OSDestroy();
    }
    HeapP_t heap() const { return static_cast<HeapP_t>(h); }
    HeapStat_t stat() const
    {
        HeapStat_t st;
        EXPECT_TRUE(OSGetHeapStat(h, &st));
        return st;
    }
    static BlockP_t header(void *p) { return reinterpret_cast<BlockP_t>(static_cast<char *>(p) - 16); }
};

TEST_F(Heap, BlockSizesAtTheBoundaries)
{
    struct {
        Size_t dwAsk;
        Size_t dwSize; // OSSizeHeap
        bool bBig;
    } cases[] = {
        {0, 16, false}, // a header only
        {1, 32, false},
        {8128, 509 * 16, false}, // the whole block area of a page
        {8129, 2 * 8192, true},  // smallest big block
        {253888, 31 * 8192, true},
    };
    for (auto &c : cases) {
        void *p = OSAllocHeap(h, c.dwAsk);
        ASSERT_NE(p, nullptr) << c.dwAsk;
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 16, 0u);
        EXPECT_EQ(OSSizeHeap(p), c.dwSize) << c.dwAsk;
        EXPECT_EQ(header(p)->wOff == 0, c.bBig) << c.dwAsk;
        EXPECT_TRUE(OSContainHeap(h, p));
        memset(p, 0xAB, c.dwAsk);
        OSFreeHeap(p);
    }
    EXPECT_EQ(OSGetPageUsableSize(), 8128u);
}

TEST_F(Heap, RunsOfThirtyTwoPagesComeFromTheSystemAndAreChargedToTheQuota)
{
    Size64_t q0 = mqu_current_quota();
    void *p = OSAllocHeap(h, 253889); // 32 pages
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(OSSizeHeap(p), 32u * 8192);
    EXPECT_EQ(mqu_current_quota(), q0 + 32);
    HeapStat_t st = stat();
    EXPECT_EQ(st.lwBigBlockSize, 32u * 8192);
    EXPECT_EQ(st.lwBigblockAllocs, 1u);
    OSFreeHeap(p);
    EXPECT_EQ(mqu_current_quota(), q0);
    EXPECT_EQ(stat().lwBigBlockSize, 0u);
}

TEST_F(Heap, SizesWhosePageCountWouldOverflowAreRefused)
{
    for (Size_t s : {SIZE_MAX, SIZE_MAX - 64, SIZE_MAX - 8254, (Size_t)1 << 62})
        EXPECT_EQ(OSAllocHeap(h, s), nullptr) << s;
    HeapStat_t st = stat();
    EXPECT_EQ(st.lwTotalAllocs, 4u);
    EXPECT_EQ(st.lwMaxAllocedSize, SIZE_MAX);
    EXPECT_EQ(st.lwTotalSize, 0u);
}

TEST_F(Heap, FreedNeighboursStayInTheirBinAndAreNotMergedForALargerRequest)
{
    void *a = OSAllocHeap(h, 0);
    void *b = OSAllocHeap(h, 0);
    EXPECT_EQ(static_cast<char *>(b) - static_cast<char *>(a), 16);
    OSFreeHeap(a);
    OSFreeHeap(b);
    BlockP_t head = heap()->apbBins[1];
    ASSERT_NE(head, nullptr);
    ASSERT_NE(head->pNextFreeBlock, nullptr);
    EXPECT_EQ(head->pNextFreeBlock->pNextFreeBlock, nullptr);
    Uint64_t cache0 = stat().lwCacheAllocs;
    void *c = OSAllocHeap(h, 1); // 2 units
    EXPECT_NE(c, a);
    EXPECT_NE(c, b);
    EXPECT_EQ(stat().lwCacheAllocs, cache0 + 1);
    EXPECT_EQ(heap()->apbBins[1], head);
    // The same size comes back from the bin, last freed first.
    EXPECT_EQ(OSAllocHeap(h, 0), b);
    EXPECT_EQ(stat().lwMatchAllocs, 1u);
}

TEST_F(Heap, LargerBinIsSplitAndItsRestBecomesTheCachedTail)
{
    void *a = OSAllocHeap(h, 10 * 16 - 31);  // 10 units
    void *f = OSAllocHeap(h, 497 * 16 - 31); // 497 units: 2 left in the tail
    ASSERT_NE(a, nullptr);
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(heap()->wCachedBlockNum, 2);
    OSFreeHeap(a);
    ASSERT_NE(heap()->apbBins[10], nullptr);
    BlockP_t tail = heap()->pCachedBlockAddr;
    Uint16_t off = header(a)->wOff;

    void *p = OSAllocHeap(h, 17); // 3 units; bins 3 to 9 empty
    EXPECT_EQ(p, a);
    EXPECT_EQ(header(p)->wBlockNum, 3);
    EXPECT_EQ(heap()->apbBins[2], tail); // the old tail went to bin 2
    EXPECT_EQ(heap()->apbBins[10], nullptr);
    EXPECT_EQ(heap()->wCachedBlockNum, 7);
    EXPECT_EQ(heap()->wCachedBlockOff, off + 3);
    EXPECT_EQ(reinterpret_cast<char *>(heap()->pCachedBlockAddr), static_cast<char *>(a) - 16 + 3 * 16);
    HeapStat_t st = stat();
    EXPECT_EQ(st.lwSearchAllocs, 1u);
    EXPECT_EQ(st.lwExtentAllocs, 1u);
    EXPECT_EQ(st.lwBlockSize, (497u + 3) * 16);
}

TEST_F(Heap, ResetKeepsTheOldestPageAndCarvesFromItAgain)
{
    std::vector<void *> v;
    for (int i = 0; i < 40; i++)
        v.push_back(OSAllocHeap(h, 1000));
    void *big = OSAllocHeap(h, 20000);
    ASSERT_NE(big, nullptr);
    PageHeadP_t oldest = heap()->pHeadPage;
    while (oldest->ppNext != nullptr)
        oldest = oldest->ppNext;
    ASSERT_TRUE(OSResetHeap(h));
    HeapStat_t st = stat();
    EXPECT_EQ(st.lwTotalSize, 8192u);
    EXPECT_EQ(st.lwTotalAllocs + st.lwTotalFrees + st.lwBlockSize + st.lwBigBlockSize + st.lwMaxAllocedSize,
              0u);
    EXPECT_EQ(heap()->pHeadPage, oldest);
    EXPECT_EQ(oldest->ppNext, nullptr);
    EXPECT_EQ(heap()->pHeadBigBlock, nullptr);
    EXPECT_EQ(heap()->dwIndirectBinMap, 0u);
    void *p = OSAllocHeap(h, 8128);
    EXPECT_EQ(static_cast<char *>(p), reinterpret_cast<char *>(oldest) + 32 + 16);
    EXPECT_EQ(stat().lwCacheAllocs, 1u);
}

TEST_F(Heap, ReallocAlwaysMovesAndKeepsTheContents)
{
    char *p = static_cast<char *>(OSCallocHeap(h, 100));
    for (int i = 0; i < 100; i++)
        EXPECT_EQ(p[i], 0);
    memcpy(p, "heap-data", 10);
    char *q = static_cast<char *>(OSReallocHeap(p, 20));
    EXPECT_NE(q, p);
    EXPECT_STREQ(q, "heap-data");
    char *r = static_cast<char *>(OSReallocHeap(q, 50000));
    EXPECT_STREQ(r, "heap-data");
    EXPECT_EQ(stat().lwTotalFrees, 2u);
    OSFreeHeap(r);
    HeapStat_t st;
    EXPECT_FALSE(OSGetHeapStat(nullptr, &st));
}

TEST_F(Heap, FreesFromOtherThreadsReachTheOwnerSafely)
{
    constexpr int kThreads = 8, kPer = 500;
    std::vector<void *> blocks;
    for (int i = 0; i < kThreads * kPer; i++)
        blocks.push_back(OSAllocHeap(h, (i % 7 == 0) ? 9000 + i : 24 + (i % 300)));
    Uint64_t used = stat().lwBlockSize;
    ASSERT_GT(used, 0u);
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; t++)
        ts.emplace_back([&, t] {
            for (int i = t * kPer; i < (t + 1) * kPer; i++)
                OSFreeHeap(blocks[i]);
        });
    for (auto &t : ts)
        t.join();
    HeapStat_t st = stat(); // the owner takes the blocks in
    EXPECT_EQ(st.lwTotalFrees, (Uint64_t)kThreads * kPer);
    EXPECT_EQ(st.lwBlockSize, 0u);
    EXPECT_EQ(st.lwBigBlockSize, 0u);
    EXPECT_EQ(heap()->pRemoteFree, nullptr);
    // A freed size is served from its bin again.
    Uint64_t match0 = st.lwMatchAllocs;
    void *p = OSAllocHeap(h, 24);
    EXPECT_EQ(header(p)->wBlockNum, 3);
    EXPECT_EQ(stat().lwMatchAllocs, match0 + 1);
}

TEST_F(Heap, AnotherThreadCannotMoveABlockOfAPrivateHeap)
{
    // Moving allocates in the block's heap, which only its creator may do:
    // the move is refused and the block stays as it was.
    for (Size_t dwSize : {(Size_t)40, (Size_t)20000}) {
        char *p = static_cast<char *>(OSAllocHeap(h, 30));
        memcpy(p, "owned", 6);
        HeapStat_t before = stat();
        void *q = reinterpret_cast<void *>(1);
        std::thread([&] { q = OSReallocHeap(p, dwSize); }).join();
        EXPECT_EQ(q, nullptr) << dwSize;
        HeapStat_t after = stat();
        EXPECT_EQ(after.lwTotalAllocs, before.lwTotalAllocs) << dwSize;
        EXPECT_EQ(after.lwTotalFrees, before.lwTotalFrees) << dwSize;
        EXPECT_EQ(after.lwBlockSize, before.lwBlockSize) << dwSize;
        EXPECT_STREQ(p, "owned");
        // The owner still moves it.
        char *r = static_cast<char *>(OSReallocHeap(p, dwSize));
        ASSERT_NE(r, nullptr);
        EXPECT_STREQ(r, "owned");
        OSFreeHeap(r);
    }
}

TEST_F(Heap, SharedHeapServesManyThreadsAndGivesItsChunksBack)
{
    ChunkMapP_t map = OSGetGlobalChunkMap();
    Count_t kb0 = OSGetChunkMapTotalSize(map, FALSE);
    Size64_t q0 = mqu_current_quota();
    Handle_t shared = OSCreateHeap("SharedTest", 0);
    ASSERT_NE(shared, nullptr);
    std::vector<std::thread> ts;
    std::atomic<int> nBad{0};
    for (int t = 0; t < 8; t++)
        ts.emplace_back([&, t] {
            std::vector<void *> mine;
            for (int i = 0; i < 400; i++) {
                void *p = OSAllocHeap(shared, 100 + (i * 37 + t) % 3000);
                if (p == nullptr) {
                    nBad++;
                    continue;
                }
                memset(p, t, 100);
                mine.push_back(p);
            }
            for (size_t i = 0; i < mine.size(); i += 2)
                OSFreeHeap(mine[i]);
        });
    for (auto &t : ts)
        t.join();
    EXPECT_EQ(nBad.load(), 0);
    HeapStat_t st;
    ASSERT_TRUE(OSGetHeapStat(shared, &st));
    EXPECT_EQ(st.lwTotalAllocs, 3200u);
    EXPECT_EQ(st.lwTotalFrees, 1600u);
    Count_t kbPeak = OSGetChunkMapTotalSize(map, FALSE);
    EXPECT_GT(kbPeak, kb0 + 2 * 256);
    ASSERT_TRUE(OSDropHeap(shared));
    // The map keeps fewer than 48 free pages beyond one wholly free chunk.
    Count_t kbAfter = OSGetChunkMapTotalSize(map, FALSE);
    EXPECT_LE(kbAfter, kb0 + 2 * 256);
    EXPECT_LT(map->dwTotalFree, 48u + 32u);
    EXPECT_EQ(mqu_current_quota() - q0, (kbAfter - kb0) / 256 * 32);
}

TEST(PageBuffer, IsAlignedZeroFilledAndAFailureIsPrinted)
{
    Caddr_t p = OSVirtualAllocFast(100);
    ASSERT_NE(p, nullptr);
    memset(p, 0xFF, 100);
    OSVirtualFree(p);
    for (Size_t s : {Size_t(1), Size_t(8192), Size_t(3 * 8192 + 5)}) {
        Caddr_t q = OSVirtualAlloc(s);
        ASSERT_NE(q, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(q) % 8192, 0u);
        for (Size_t i = 0; i < s; i++)
            ASSERT_EQ(q[i], 0) << i;
        OSVirtualFree(q);
    }
    testing::internal::CaptureStdout();
    EXPECT_EQ(OSVirtualAlloc((Size_t)1 << 62), nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("VirtualAlloc"), std::string::npos) << out;
}

// Chunk maps, on the calling thread's private map.
struct ChunkMap : ::testing::Test {
    ChunkMapP_t map = nullptr;
    std::vector<std::pair<Caddr_t, Handle_t>> fill;
    void SetUp() override
    {
        ASSERT_TRUE(OSInitialize());
        map = OSGetLocalChunkMap();
        ASSERT_NE(map, nullptr);
        // Use up every free page of the chunks that exist, so the next run
        // makes a chunk of its own.
        while (map->dwTotalFree > 0) {
            Handle_t cb = nullptr;
            Caddr_t s = OSAllocChunk(1, TRUE, &cb);
            ASSERT_NE(s, nullptr);
            fill.push_back({s, cb});
        }
    }
    void TearDown() override
    {
        for (auto &f : fill)
            OSFreeChunk(f.first, 1, TRUE, f.second);
        OSDestroy();
    }
    Count_t chunks() const { return OSGetChunkMapTotalSize(map, TRUE) / 256; }
};

TEST_F(ChunkMap, FreeingTheMiddleRunMergesAllThreeIntoOneInterval)
{
    Handle_t ca, cb, cc;
    Caddr_t a = OSAllocChunk(2, TRUE, &ca);
    Caddr_t b = OSAllocChunk(2, TRUE, &cb);
    Caddr_t c = OSAllocChunk(2, TRUE, &cc);
    ASSERT_EQ(ca, cb);
    ASSERT_EQ(cb, cc);
    ChunkP_t pc = static_cast<ChunkP_t>(ca);
    EXPECT_EQ(a, pc->sChunk);
    EXPECT_EQ(b, a + 2 * 8192);
    EXPECT_EQ(c, a + 4 * 8192);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8192, 0u);
    OSFreeChunk(a, 2, TRUE, ca);
    OSFreeChunk(c, 2, TRUE, cc);
    EXPECT_EQ(pc->dwIntervals, 2u);
    OSFreeChunk(b, 2, TRUE, cb);
    EXPECT_EQ(pc->dwIntervals, 1u);
    EXPECT_EQ(pc->aiIntervals[0].dwStart, 0u);
    EXPECT_EQ(pc->aiIntervals[0].dwLength, 32u);
    EXPECT_EQ(pc->dwTotalFree, 32u);
    EXPECT_EQ(map->apiIntervals[31], &pc->aiIntervals[0]);
}

TEST_F(ChunkMap, WhollyFreeChunkGoesBackFromFortyEightFreePagesWhileASpareStays)
{
    Count_t n0 = chunks();
    Handle_t hx, hz;
    Caddr_t x = OSAllocChunk(31, TRUE, &hx); // new chunk X, 1 page free
    Caddr_t z = OSAllocChunk(17, TRUE, &hz); // new chunk Z, 15 pages free
    ASSERT_NE(hx, hz);
    EXPECT_EQ(chunks(), n0 + 2);
    EXPECT_EQ(map->dwTotalFree, 16u);
    Size64_t q = mqu_current_quota();
    Uint64_t lwUnmaps = map->lwChunkUnmaps;

    OSFreeChunk(x, 31, TRUE, hx); // X wholly free, map at 47: kept
    EXPECT_EQ(map->dwTotalFree, 47u);
    EXPECT_EQ(chunks(), n0 + 2);

    auto one = fill.back();
    fill.pop_back();
    OSFreeChunk(one.first, 1, TRUE, one.second); // 48, but X is the only spare
    EXPECT_EQ(map->dwTotalFree, 48u);
    EXPECT_EQ(chunks(), n0 + 2);
    EXPECT_EQ(mqu_current_quota(), q);

    OSFreeChunk(z, 17, TRUE, hz); // Z wholly free too: one of the two goes back
    EXPECT_EQ(chunks(), n0 + 1);
    EXPECT_EQ(map->dwTotalFree, 65u - 32u);
    EXPECT_EQ(mqu_current_quota(), q - 32);
    EXPECT_EQ(map->lwChunkUnmaps, lwUnmaps + 1);
    ASSERT_NE(map->apiIntervals[31], nullptr); // the spare
}

// A map whose free pages lie in single-page holes cannot serve a big block
// from them, so each big block needs a chunk of its own; freeing it must not
// hand that chunk back only to map a new one for the next block.
TEST_F(ChunkMap, BigBlockAllocFreeLoopReusesTheSpareChunk)
{
    Handle_t h = OSCreateHeap("SpareTest", OS_HEAP_TYPE_PRIVATE);
    ASSERT_NE(h, nullptr);
    while (map->dwTotalFree > 0) {
        Handle_t cb = nullptr;
        Caddr_t s = OSAllocChunk(1, TRUE, &cb);
        ASSERT_NE(s, nullptr);
        fill.push_back({s, cb});
    }
    // A fresh chunk, then every other page of it free again: 16 holes.
    std::vector<std::pair<Caddr_t, Handle_t>> pages;
    for (int i = 0; i < 32; i++) {
        Handle_t cb = nullptr;
        Caddr_t s = OSAllocChunk(1, TRUE, &cb);
        ASSERT_NE(s, nullptr);
        pages.push_back({s, cb});
    }
    for (int i = 0; i < 32; i++) {
        if (i % 2 == 0)
            OSFreeChunk(pages[i].first, 1, TRUE, pages[i].second);
        else
            fill.push_back(pages[i]);
    }
    ASSERT_EQ(map->dwTotalFree, 16u);

    for (Size_t size : {Size_t(16384), Size_t(65536)}) {
        Uint64_t lwMaps = map->lwChunkMaps, lwUnmaps = map->lwChunkUnmaps;
        for (int i = 0; i < 100; i++) {
            void *p = OSAllocHeap(h, size);
            ASSERT_NE(p, nullptr);
            memset(p, i, size);
            OSFreeHeap(p);
        }
        EXPECT_LE(map->lwChunkMaps - lwMaps, 1u) << size;
        EXPECT_EQ(map->lwChunkUnmaps, lwUnmaps) << size;
    }
    EXPECT_TRUE(OSDropHeap(h));
}

} // namespace
