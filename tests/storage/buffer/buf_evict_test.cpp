// A tiny pool: pages replaced and read back, dirty pages written back only
// after the log is durable through their last change, drops that write
// first, and the pages of a database the engine's own maker laid out.
#include "tests/storage/buffer/buf_test_pool.h"

#include <cerrno>
#include <unistd.h>

#include "access/acc_services.h"
#include "src/os/os_elog.h"
#include "tests/support/db_maker.h"

using namespace buftest;

namespace {

constexpr Mode_t kS = 1;
constexpr Mode_t kX = (Mode_t)-1;
// Where a test keeps the LSN of a page's last change in its body.
constexpr size_t kLsnAt = 200;

std::atomic<int> g_writes{0};
std::atomic<int> g_aheadOfLog{0};

// Every page that reaches the file must carry a change the log already
// holds on stable storage.
ssize_t CheckingPwrite(int fd, const void *pBuffer, size_t dwBytes, off_t lwOffset)
{
    for (size_t off = 0; off + PAGE_SIZE_DATA <= dwBytes; off += PAGE_SIZE_DATA) {
        Lsn_t lsn = kv_get_le64((const Uint8_t *)pBuffer + off + kLsnAt);
        if (lsn > FlushedLsn().load())
            g_aheadOfLog.fetch_add(1);
        g_writes.fetch_add(1);
    }
    return pwrite(fd, pBuffer, dwBytes, lwOffset);
}

// The transaction manager's stand-in: transaction 0x10001's private redo
// for a page lands at LSN 5000..5100.
Bool_t SyncRedo(AcXid_t aXid, Count_t, Lsn_t *plsnFirst, Lsn_t *plsnLast)
{
    if (aXid.dwQuadPart == 0x10001u) {
        *plsnFirst = 5000;
        *plsnLast = 5100;
    }
    return TRUE;
}

std::atomic<int> g_failedWrites{0};

ssize_t FailingPwrite(int, const void *, size_t, off_t)
{
    g_failedWrites.fetch_add(1);
    errno = EIO;
    return -1;
}

class BufEvict : public BufPool {
protected:
    void SetUp() override
    {
        g_writes = 0;
        g_aheadOfLog = 0;
    }
    void TearDown() override
    {
        os_file_set_pwrite_fn(nullptr);
        BufPool::TearDown();
    }
};

TEST_F(BufEvict, TinyPoolReplacesCleanPagesAndReadsThemBack)
{
    StartPool(4);
    MakeFile(0, 32);
    const Uint64_t reads = BUF_g_lwPageReads.load(), writes = BUF_g_lwPageWrites.load();
    for (int pass = 0; pass < 2; pass++) {
        for (Id32_t p = 0; p < 32; p++) {
            PageP_t pg = BUFLatch(0, p, pass == 0 ? kS : kX, nullptr);
            ASSERT_NE(pg, nullptr) << p;
            EXPECT_TRUE(Marked(pg, 0, p)) << p;
            BUFUnlatch(pg);
        }
    }
    EXPECT_EQ(BUF_g_lwPageReads.load() - reads, 64u) << "four frames hold none of 32 pages for a second pass";
    EXPECT_EQ(BUF_g_lwPageWrites.load() - writes, 0u) << "clean pages leave without a write";
}

TEST_F(BufEvict, DirtyPagesReachTheFileOnlyBehindTheLog)
{
    BUFHooks_t h = StandInHooks();
    h.fnSyncRedoLog = SyncRedo;
    StartPool(4, &h);
    MakeFile(0, 16);
    os_file_set_pwrite_fn(CheckingPwrite);
    // Pages changed under redo with rising LSNs, one by a transaction whose
    // redo is still private when the page has to go.
    for (Id32_t p = 0; p < 16; p++) {
        PageP_t pg = BUFLatch(0, p, kX, nullptr);
        ASSERT_NE(pg, nullptr);
        if (p == 5) {
            AcXid_t x = acxid_of(0x10001u);
            ASSERT_TRUE(BUFPreUpdate(x, pg));
            ASSERT_TRUE(BUFMarkDirty(pg, x, 2));
            kv_put_le64((Caddr_t)pg + kLsnAt, 5100);
        } else {
            Lsn_t lsn = 1000 + 10 * p;
            ASSERT_TRUE(BUFMarkDirtyRedo(pg, lsn));
            kv_put_le64((Caddr_t)pg + kLsnAt, lsn);
        }
        pg->lwPageSequence++;
        BUFUnlatch(pg);
    }
    // Reading the rest through four frames pushes every dirty page out.
    for (Id32_t p = 0; p < 16; p++) {
        PageP_t pg = BUFLatch(0, (p + 8) % 16, kS, nullptr);
        ASSERT_NE(pg, nullptr);
        BUFUnlatch(pg);
    }
    EXPECT_GE(g_writes.load(), 12);
    EXPECT_EQ(g_aheadOfLog.load(), 0);
    EXPECT_GE(FlushedLsn().load(), 5100u);
    for (Id32_t p = 0; p < 16; p++) {
        PageP_t pg = BUFLatch(0, p, kS, nullptr);
        ASSERT_NE(pg, nullptr);
        EXPECT_EQ(pg->lwPageSequence, 1u) << "the change of page " << p << " survived its eviction";
        BUFUnlatch(pg);
    }
}

TEST_F(BufEvict, FailedWriteLeavesThePageDirtyAndIsReported)
{
    StartPool(4);
    MakeFile(0, 4);
    PageP_t pg = BUFLatch(0, 2, kX, nullptr);
    ASSERT_NE(pg, nullptr);
    ASSERT_TRUE(BUFMarkDirtyRedo(pg, 300));
    pg->lwPageSequence = 5;
    Int64_t dirty = BUF_g_dwDirtyPages.load();
    os_file_set_pwrite_fn(FailingPwrite);
    ELOGClearLastError();
    EXPECT_FALSE(BUFFlushPage(pg));
    EXPECT_NE(ELOGGetLastError(), 0u);
    EXPECT_GT(g_failedWrites.load(), 1) << "retried";
    EXPECT_LT(g_failedWrites.load(), 100) << "and given up";
    EXPECT_EQ(BUF_g_dwDirtyPages.load(), dirty) << "still dirty";
    EXPECT_FALSE(BUFDropPage(pg)) << "a page that cannot be written is not dropped";
    os_file_set_pwrite_fn(nullptr);
    EXPECT_TRUE(BUFFlushPage(pg));
    EXPECT_EQ(BUF_g_dwDirtyPages.load(), dirty - 1);
    EXPECT_TRUE(BUFDropPage(pg));
    pg = BUFLatch(0, 2, kS, nullptr);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(pg->lwPageSequence, 5u);
    BUFUnlatch(pg);
}

TEST_F(BufEvict, DropsWriteDirtyPagesFirstAndSkipLatchedOnes)
{
    StartPool(8);
    MakeFile(0, 8);
    MakeFile(1, 8);
    PageP_t pg = BUFLatch(0, 3, kX, nullptr);
    ASSERT_NE(pg, nullptr);
    ASSERT_TRUE(BUFMarkDirtyNoLog(pg));
    pg->lwPageSequence = 42;
    Uint64_t writes = BUF_g_lwPageWrites.load();
    ASSERT_TRUE(BUFDropPage(pg));
    EXPECT_EQ(BUF_g_lwPageWrites.load(), writes + 1);

    Uint64_t reads = BUF_g_lwPageReads.load();
    pg = BUFLatch(0, 3, kS, nullptr);
    ASSERT_NE(pg, nullptr);
    EXPECT_EQ(BUF_g_lwPageReads.load(), reads + 1) << "dropped: read again";
    EXPECT_EQ(pg->lwPageSequence, 42u);
    BUFUnlatch(pg);

    // File 1: page 2 latched by us, pages 4 and 5 free to go.
    for (Id32_t p : {2u, 4u, 5u}) {
        PageP_t q = BUFLatch(1, p, kS, nullptr);
        ASSERT_NE(q, nullptr);
        BUFUnlatch(q);
    }
    PageP_t held = BUFLatch(1, 2, kS, nullptr);
    Count_t freeBefore = BUFGetFreePageCount();
    EXPECT_TRUE(BUFDropDataFile(1));
    EXPECT_EQ(BUFGetFreePageCount(), freeBefore + 2);
    EXPECT_EQ(BUFGetPageId(held), 2u) << "the latched page stays";
    BUFUnlatch(held);
    reads = BUF_g_lwPageReads.load();
    pg = BUFLatch(0, 3, kS, nullptr);
    BUFUnlatch(pg);
    EXPECT_EQ(BUF_g_lwPageReads.load(), reads) << "file 0 untouched";
}

TEST_F(BufEvict, ReadsPagesOfADatabaseMadeByTheEngine)
{
    DbMakerSpec plan;
    plan.strHome = home_.Path();
    DbMakerResult r;
    std::string strError;
    ASSERT_TRUE(DbMakeDatabase(plan, &r, &strError)) << strError;
    ASSERT_FALSE(r.vDataFiles.empty());
    // The maker stops the platform it started; ours is still up.
    for (auto &df : r.vDataFiles) {
        Handle_t h = OSOpenFile(df.strPath.c_str(), PAGE_SIZE_DATA, TRUE);
        ASSERT_NE(h, nullptr) << df.strPath;
        Files()[df.wFileId] = h;
    }
    StartPool(4);
    for (int pass = 0; pass < 2; pass++) {
        for (auto &df : r.vDataFiles) {
            struct {
                Id32_t page;
                Uint8_t type;
            } cases[] = {{0, PAGE_TYPE_FILE_HEADER}, {1, PAGE_TYPE_GAM}};
            for (auto &c : cases) {
                PageP_t pg = BUFLatch(df.wFileId, c.page, kS, nullptr);
                ASSERT_NE(pg, nullptr) << df.strPath << " page " << c.page;
                EXPECT_EQ(pg->byPageType, c.type);
                EXPECT_EQ(pg->pBufFrame, (void *)buf_frame_of(pg));
                BUFUnlatch(pg);
            }
        }
    }
}

} // namespace
