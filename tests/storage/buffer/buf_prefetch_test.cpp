// Prefetch: runs of pages read ahead with one asynchronous read each, only
// the pages not buffered; failed runs and their healthy pages; a run larger
// than the pool; and the frame descriptions of the diagnostics.
#include <chrono>
#include <thread>
#include <vector>

#include "src/os/os_aio.h"
#include "src/os/os_corrupt.h"
#include "src/os/os_elog.h"
#include "src/os/os_file.h"
#include "tests/storage/buffer/buf_test_pool.h"
#include "tests/support/byte_patch.h"

using namespace buftest;

namespace {

constexpr Id16_t kFile = 1;

class BufPrefetch : public BufPool {
protected:
    void Start(Count_t dwFrames)
    {
        StartPool(dwFrames);
        path_ = MakeFile(kFile, 128);
        MakeFile(2, 16);
    }
    // Waits until no frame of the run is being read any more.
    static void WaitRead(Id16_t f, Id32_t p, Count32_t n)
    {
        for (int k = 0; k < 5000; k++) {
            bool bBusy = false;
            for (Count32_t i = 0; i < n && !bBusy; i++) {
                BUFFrameP_t fr = buf_lookup_current(f, p + i);
                bBusy = fr != nullptr && fr->bPrefetching.load();
            }
            if (!bBusy)
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FAIL() << "prefetch never completed";
    }
    static void Touch(Id16_t f, Id32_t p)
    {
        PageP_t pp = BUFLatch(f, p, 1, nullptr);
        ASSERT_NE(pp, nullptr);
        BUFUnlatch(pp);
    }
    std::string path_;
};

TEST_F(BufPrefetch, OnlyPagesNotBufferedAreRead)
{
    Start(64);
    Touch(kFile, 10);
    Touch(kFile, 15);
    const Count_t dwFree = BUFGetFreePageCount();
    const Uint64_t lwReads = BUF_g_lwPageReads.load();
    ASSERT_TRUE(BUFPrefetchRange(kFile, 10, 6));
    EXPECT_TRUE(BUFPrefetchDone(kFile, 12)) << "installed at once";
    EXPECT_FALSE(BUFPrefetchDone(kFile, 16));
    WaitRead(kFile, 10, 6);
    EXPECT_EQ(BUF_g_lwPageReads.load(), lwReads + 4) << "pages 11 to 14 only";
    EXPECT_EQ(BUFGetFreePageCount(), dwFree - 4);
    for (Id32_t p = 10; p <= 15; p++) {
        PageP_t pp = BUFLatch(kFile, p, 1, nullptr);
        ASSERT_NE(pp, nullptr);
        EXPECT_TRUE(Marked(pp, kFile, p));
        BUFUnlatch(pp);
    }
    EXPECT_EQ(BUF_g_lwPageReads.load(), lwReads + 4) << "the latches found them read";
    // Everything buffered: nothing allocated, nothing read.
    ASSERT_TRUE(BUFPrefetchRange(kFile, 10, 6));
    EXPECT_EQ(BUFGetFreePageCount(), dwFree - 4);
    EXPECT_EQ(BUF_g_lwPageReads.load(), lwReads + 4);
}

// The read-ahead's holds count only the frames it read in and nobody has
// latched since: a buffered page is touched, never held; a latch, a release
// and a free each end a hold once.
TEST_F(BufPrefetch, ReadAheadHoldsOnlyTheFramesItReadsUntilTheirLatch)
{
    Start(64);
    for (Id32_t p = 0; p < 4; p++)
        Touch(kFile, p);
    BUFFrameP_t f2 = buf_lookup_current(kFile, 2);
    ASSERT_NE(f2, nullptr);
    f2->wRefCount.store(0);
    ASSERT_EQ(BUFReadAheadHeld(), 0u);
    std::vector<PageIdPart_t> v;
    for (Id32_t p = 0; p < 10; p++) {
        PageIdPart_t pip{};
        pip.wFileId = kFile;
        pip.dwPageId = p;
        v.push_back(pip);
    }
    ASSERT_TRUE(BUFReadAheadPages((Count32_t)v.size(), v.data()));
    WaitRead(kFile, 0, 10);
    EXPECT_EQ(BUFReadAheadHeld(), 6u) << "pages 4 to 9";
    EXPECT_EQ(f2->byReadAhead.load(), 0) << "buffered: not held";
    EXPECT_EQ(f2->wRefCount.load(), 1) << "buffered: touched";
    EXPECT_TRUE(BUFReadAheadTouch(kFile, 2));
    EXPECT_TRUE(BUFReadAheadTouch(kFile, 2));
    EXPECT_EQ(f2->wRefCount.load(), 2) << "a touch raises the count to 2 at most";
    EXPECT_FALSE(BUFReadAheadTouch(kFile, 100));

    Touch(kFile, 4);
    Touch(kFile, 4);
    EXPECT_EQ(BUFReadAheadHeld(), 5u) << "the first latch ends the hold";
    BUFReadAheadRelease(kFile, 5);
    BUFReadAheadRelease(kFile, 5);
    EXPECT_EQ(BUFReadAheadHeld(), 4u);
    // Freed frames lose their holds: a drop of the file's pages frees them.
    ASSERT_TRUE(BUFDropDataFile(kFile));
    EXPECT_EQ(BUFReadAheadHeld(), 0u);
}

TEST_F(BufPrefetch, PageIdsAreSortedAndCutIntoRuns)
{
    Start(64);
    PageIdPart_t ids[6] = {};
    const std::pair<Id16_t, Id32_t> in[6] = {{1, 7}, {1, 5}, {1, 6}, {2, 6}, {1, 6}, {2, 6}};
    for (int i = 0; i < 6; i++) {
        ids[i].wFileId = in[i].first;
        ids[i].dwPageId = in[i].second;
    }
    const Uint64_t lwReads = BUF_g_lwPageReads.load();
    ASSERT_TRUE(BUFPrefetchPages(6, ids));
    WaitRead(1, 5, 3);
    WaitRead(2, 6, 1);
    EXPECT_EQ(BUF_g_lwPageReads.load(), lwReads + 4) << "duplicates read once";
    for (Id32_t p : {5u, 6u, 7u})
        EXPECT_TRUE(BUFPrefetchDone(1, p)) << p;
    EXPECT_TRUE(BUFPrefetchDone(2, 6));
    EXPECT_FALSE(BUFPrefetchDone(1, 8));
    EXPECT_FALSE(BUFPrefetchDone(2, 7));
    EXPECT_EQ(ids[0].wFileId, 2) << "the first slot holds the last run's start";
    EXPECT_EQ(ids[0].dwPageId, 6u);
}

TEST_F(BufPrefetch, AFileNotOpenOrPagesPastTheEndAreLeftToTheLatch)
{
    Start(32);
    // File 9 is not served: nothing is installed, and a latch reads the
    // page itself and reports why it cannot.
    EXPECT_FALSE(BUFPrefetchRange(9, 0, 4));
    EXPECT_FALSE(BUFPrefetchDone(9, 2));
    ELOGClearLastError();
    EXPECT_EQ(BUFLatch(9, 2, 1, nullptr), nullptr);
    EXPECT_EQ(ELOGGetLastError(), BUFERR_FILE_NOT_OPEN);
    // A run across the end of file 1 (128 pages) reads the pages before the
    // end; the ones past it are not installed.
    EXPECT_FALSE(BUFPrefetchRange(kFile, 120, 16));
    WaitRead(kFile, 120, 8);
    for (Id32_t p = 120; p < 128; p++) {
        PageP_t pp = BUFLatch(kFile, p, 1, nullptr);
        ASSERT_NE(pp, nullptr) << "page " << p << " before the end: " << std::hex << ELOGGetLastError();
        EXPECT_TRUE(Marked(pp, kFile, p));
        BUFUnlatch(pp);
    }
    EXPECT_FALSE(BUFPrefetchDone(kFile, 128));
    EXPECT_FALSE(BUFPrefetchDone(kFile, 135));
    ELOGClearLastError();
    EXPECT_EQ(BUFLatch(kFile, 130, 1, nullptr), nullptr);
    EXPECT_EQ(ELOGGetLastError(), OSERR_FILE_PAGE_RANGE);
}

TEST_F(BufPrefetch, AFailedRunMarksOnlyTheDamagedPage)
{
    Start(32);
    ASSERT_TRUE(ApplyPatch(path_, BytePatch::FlipByte(22 * 8192 + 500)));
    BUFPrefetchRange(kFile, 20, 5);
    WaitRead(kFile, 20, 5);
    for (Id32_t p = 20; p < 25; p++) {
        PageP_t pp = BUFLatch(kFile, p, 1, nullptr);
        if (p == 22) {
            EXPECT_EQ(pp, nullptr) << "the damaged page fails";
            continue;
        }
        ASSERT_NE(pp, nullptr) << "healthy page " << p << " marked failed";
        EXPECT_TRUE(Marked(pp, kFile, p));
        BUFUnlatch(pp);
    }
}

std::vector<OSCorruption_t> g_vReports;
void RecordReport(const OSCorruption_t *p)
{
    g_vReports.push_back(*p);
}

TEST_F(BufPrefetch, ADamagedPageIsReportedOnceByTheLatchThatReadsIt)
{
    // Read ahead or not, the latch's read is the one report, with the file
    // I/O's code; a later latch fails at once without another.
    Start(32);
    struct Case {
        bool bAhead;
        Id32_t dwPage;
    };
    for (Case c : {Case{true, 22}, Case{false, 42}}) {
        SCOPED_TRACE(c.bAhead ? "read ahead" : "latch only");
        ASSERT_TRUE(ApplyPatch(path_, BytePatch::FlipByte((Uint64_t)c.dwPage * 8192 + 500)));
        g_vReports.clear();
        OSCorruptObserverFN_t fnOld = os_corrupt_set_observer(RecordReport);
        const Uint64_t lwBefore = os_corrupt_count();
        if (c.bAhead) {
            BUFPrefetchRange(kFile, c.dwPage - 2, 5);
            WaitRead(kFile, c.dwPage - 2, 5);
        }
        ELOGClearLastError();
        EXPECT_EQ(BUFLatch(kFile, c.dwPage, 1, nullptr), nullptr);
        EXPECT_EQ(ELOGGetLastError(), OSERR_FILE_PAGE_CHECK);
        EXPECT_EQ(BUFLatch(kFile, c.dwPage, 1, nullptr), nullptr);
        os_corrupt_set_observer(fnOld);
        EXPECT_EQ(os_corrupt_count() - lwBefore, 1u);
        ASSERT_EQ(g_vReports.size(), 1u);
        EXPECT_EQ(g_vReports[0].dwCode, OSERR_FILE_PAGE_CHECK);
        EXPECT_EQ(g_vReports[0].lwNumber, c.dwPage);
    }
}

TEST_F(BufPrefetch, AFailedReadLeavesThePageToTheNextLatch)
{
    Start(32);
    ASSERT_TRUE(ApplyPatch(path_, BytePatch::FlipByte(22 * 8192 + 500)));
    BUFPrefetchRange(kFile, 20, 5);
    WaitRead(kFile, 20, 5);
    EXPECT_FALSE(BUFPrefetchDone(kFile, 22)) << "the page that failed is not kept";
    // Read again by the latch: once the page is good, it is served.
    ASSERT_TRUE(ApplyPatch(path_, BytePatch::FlipByte(22 * 8192 + 500)));
    for (Id32_t p = 20; p < 25; p++) {
        PageP_t pp = BUFLatch(kFile, p, 1, nullptr);
        ASSERT_NE(pp, nullptr) << "page " << p << ": " << std::hex << ELOGGetLastError();
        EXPECT_TRUE(Marked(pp, kFile, p));
        BUFUnlatch(pp);
    }
}

TEST_F(BufPrefetch, ARunLongerThanOneAsynchronousReadIsReadWhole)
{
    // More consecutive pages than one asynchronous request takes.
    const Count32_t n = (Count32_t)(OS_AIO_MAX_REQUEST_BYTES / PAGE_SIZE_DATA) + 60;
    StartPool(n + 200);
    MakeFile(3, n);
    ASSERT_TRUE(BUFPrefetchRange(3, 0, n));
    WaitRead(3, 0, n);
    for (Id32_t p = 0; p < n; p += 97) {
        PageP_t pp = BUFLatch(3, p, 1, nullptr);
        ASSERT_NE(pp, nullptr) << "page " << p << ": " << std::hex << ELOGGetLastError();
        EXPECT_TRUE(Marked(pp, 3, p));
        BUFUnlatch(pp);
    }
}

TEST_F(BufPrefetch, ARunLargerThanThePoolNeverWaitsHoldingFrames)
{
    Start(16);
    // Other threads keep latching while the run goes through a small pool.
    std::atomic<bool> stop{false};
    std::thread t([&] {
        for (Id32_t p = 0; !stop.load(); p = (p + 1) % 16)
            Touch(2, p);
    });
    ASSERT_TRUE(BUFPrefetchRange(kFile, 0, 100));
    stop.store(true);
    t.join();
    for (Id32_t p = 0; p < 100; p += 7) {
        PageP_t pp = BUFLatch(kFile, p, 1, nullptr);
        ASSERT_NE(pp, nullptr) << p;
        EXPECT_TRUE(Marked(pp, kFile, p));
        BUFUnlatch(pp);
    }
}

TEST_F(BufPrefetch, FrameDescriptionsNameTheirState)
{
    Start(16);
    PageP_t x = BUFLatch(kFile, 3, -1, nullptr);
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(BUFMarkDirtyNoLog(x));
    EXPECT_EQ(BUFGetDirtyPageCount(), 1u);
    EXPECT_NE(BUFLatchXHold(), 0);
    char sz[128];
    BufferDesc_t d{};
    d.szState = sz;
    BufferDescContext_t ctx{buf_frame_index(buf_frame_of(x)), &d};
    sa_fetch_buffer_desc(&ctx);
    EXPECT_STREQ(sz, "XCUR");
    EXPECT_EQ(ctx.lwNextFetchId, buf_frame_index(buf_frame_of(x)) + 1u);
    EXPECT_EQ(d.wFileId, 0xFFFF) << "no tablespace knows the file";
    BUFDegradeLatch(x);
    ctx.lwNextFetchId = buf_frame_index(buf_frame_of(x));
    sa_fetch_buffer_desc(&ctx);
    EXPECT_STREQ(sz, "SCUR");
    EXPECT_TRUE(BUFLatchSHold());
    BUFUnlatch(x);
    EXPECT_EQ(GetBUFMemorySize(),
              DB_CFG_BUF_FREELIST_SEGMENTS * 48 + 16 * 8432 + DB_CFG_BUF_DPLIST_ENTRIES * 72);
}

} // namespace
