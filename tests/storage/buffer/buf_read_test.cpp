// Page hash, lookups and page reads: frames found again without a second
// read, colliding buckets, one read for two threads that miss together, a
// failed read reported once and not cached as a good page, BUFAlloc.
#include "tests/storage/buffer/buf_test_pool.h"

#include "src/os/os_elog.h"
#include "src/os/os_thread.h"
#include "tests/support/byte_patch.h"

using namespace buftest;

namespace {

class BufRead : public BufPool {};

TEST_F(BufRead, LookupsFindTheSameFrameAcrossCollidingBuckets)
{
    StartPool(16);
    MakeFile(0, 40);
    MakeFile(1, 8);
    // With 16 buckets, (0,0), (0,16), (0,32) share bucket 0, and file 1 page
    // 0 lands on (1 << 10) % 16 = 0 as well.
    struct {
        Id16_t f;
        Id32_t p;
    } cases[] = {{0, 0}, {0, 16}, {0, 32}, {1, 0}, {0, 5}, {1, 7}};
    std::map<std::pair<Id16_t, Id32_t>, PageP_t> seen;
    for (auto &c : cases) {
        PageP_t p = BUFLatch(c.f, c.p, (Mode_t)1, nullptr);
        ASSERT_NE(p, nullptr) << c.f << "," << c.p;
        EXPECT_TRUE(Marked(p, c.f, c.p));
        EXPECT_EQ(BUFGetFileId(p), c.f);
        EXPECT_EQ(BUFGetPageId(p), c.p);
        EXPECT_TRUE(BUFIsCurrent(p));
        seen[{c.f, c.p}] = p;
        BUFUnlatch(p);
    }
    EXPECT_EQ(BUF_m_aFrameBuckets[0].dwBufFrameCount.load(), 4u);
    Uint64_t reads = BUF_g_lwPageReads.load();
    for (auto &c : cases) {
        PageP_t p = BUFLatch(c.f, c.p, (Mode_t)-1, nullptr);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p, (seen[{c.f, c.p}])) << "found again in its frame";
        BUFUnlatch(p);
    }
    EXPECT_EQ(BUF_g_lwPageReads.load(), reads) << "hits read nothing";
}

struct MissArg {
    PageP_t page = nullptr;
};

void *LatchPage7(void *sArg)
{
    auto *a = (MissArg *)sArg;
    a->page = BUFLatch(0, 7, 1, nullptr);
    return nullptr;
}

TEST_F(BufRead, TwoThreadsMissingTogetherReadOnce)
{
    StartPool(16);
    MakeFile(0, 8);
    Uint64_t base = BUF_g_lwPageReads.load();
    for (int round = 0; round < 20; round++) {
        MissArg a[4];
        Thread_t t[4];
        for (int i = 0; i < 4; i++)
            t[i] = OSCreateThread(LatchPage7, &a[i], 0, "buf_miss");
        for (int i = 0; i < 4; i++)
            OSWaitThreadToFinish(t[i]);
        for (int i = 0; i < 4; i++) {
            ASSERT_NE(a[i].page, nullptr);
            EXPECT_EQ(a[i].page, a[0].page);
            BUFUnlatch(a[i].page);
        }
        EXPECT_EQ(BUF_g_lwPageReads.load() - base, (Uint64_t)round + 1);
        // Drop the page so the next round misses again.
        ASSERT_TRUE(BUFDropDataFile(0));
    }
    EXPECT_EQ(BUF_g_lwPageReads.load() - base, 20u) << "one read per round";
}

TEST_F(BufRead, FailedReadIsReportedOnceAndNotCached)
{
    StartPool(16);
    std::string path = MakeFile(0, 8);
    ASSERT_TRUE(ApplyPatch(path, BytePatch::FlipByte(3 * 8192 + 500)));

    ELOGClearLastError();
    Uint64_t reads = BUF_g_lwPageReads.load();
    EXPECT_EQ(BUFLatch(0, 3, 1, nullptr), nullptr);
    EXPECT_EQ(ELOGGetLastError(), OSERR_FILE_PAGE_CHECK);
    EXPECT_EQ(BUF_g_lwPageReads.load(), reads + 1);

    // Later latches fail at once, in both modes, without reading again.
    for (Mode_t m : {(Mode_t)1, (Mode_t)-1}) {
        ELOGClearLastError();
        EXPECT_EQ(BUFLatch(0, 3, m, nullptr), nullptr);
        EXPECT_EQ(ELOGGetLastError(), BUFERR_PAGE_READ_FAILED);
    }
    EXPECT_EQ(BUF_g_lwPageReads.load(), reads + 1);

    // Neighbours are healthy.
    PageP_t p = BUFLatch(0, 2, 1, nullptr);
    ASSERT_NE(p, nullptr);
    BUFUnlatch(p);

    // BUFAlloc takes the page over for formatting: the failure is gone and
    // the header is cleared; the frame serves latches again.
    p = BUFAlloc(0, 3);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->lwCRC, 0u);
    EXPECT_EQ(p->lwPageSequence, 0u);
    EXPECT_EQ(p->byPageType, 0);
    EXPECT_EQ(p->pBufFrame, (void *)buf_frame_of(p));
    p->byPageType = 30;
    BUFUnlatch(p);
    p = BUFLatch(0, 3, 1, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->byPageType, 30);
    BUFUnlatch(p);
}

TEST_F(BufRead, UnknownFileAndUnrebuildablePageFail)
{
    StartPool(16);
    std::string path = MakeFile(0, 4);
    ELOGClearLastError();
    EXPECT_EQ(BUFLatch(9, 0, 1, nullptr), nullptr);
    EXPECT_EQ(ELOGGetLastError(), BUFERR_FILE_NOT_OPEN);

    // Page 1 carries the flag of content that the log cannot rebuild.
    ASSERT_TRUE(ApplyPatch(path, BytePatch::SetByte(8192 + 46, 1).Restamped(8192)));
    for (Mode_t m : {(Mode_t)1, (Mode_t)-1}) {
        ELOGClearLastError();
        EXPECT_EQ(BUFLatch(0, 1, m, nullptr), nullptr);
        EXPECT_EQ(ELOGGetLastError(), BUFERR_PAGE_LOGIC_CORRUPT);
    }
    // The refused page is not left latched: a formatter can take it.
    PageP_t p = BUFAlloc(0, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->byLogicCorrupt, 1) << "an installed page keeps its body";
    BUFUnlatch(p);
}

TEST_F(BufRead, AllocInstallsWithoutReading)
{
    StartPool(16);
    MakeFile(0, 4);
    Uint64_t reads = BUF_g_lwPageReads.load();
    PageP_t p = BUFAlloc(0, 2);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(BUF_g_lwPageReads.load(), reads);
    EXPECT_EQ(BUFGetPageId(p), 2u);
    EXPECT_EQ(p->lwPageSequence, 0u);
    p->lwPageSequence = 7;
    BUFUnlatch(p);
    // Buffered already: the same page, exclusive, content kept.
    PageP_t q = BUFAlloc(0, 2);
    EXPECT_EQ(q, p);
    EXPECT_EQ(q->lwPageSequence, 7u);
    BUFUnlatch(q);
    EXPECT_EQ(BUF_g_lwPageReads.load(), reads);
}

} // namespace
