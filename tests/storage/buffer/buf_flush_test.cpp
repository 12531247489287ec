// Dirty pages on their way to disk: the writers write a page only after the
// log is durable up to its last change, gather neighbours of one run into one
// write, a flush-all leaves nothing dirty, the restart LSN follows the lowest
// dirty page, and failed writes or syncs hold everything back and are
// reported.
#include "tests/storage/buffer/buf_test_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "access/acc_services.h"
#include "src/os/os_elog.h"
#include "src/os/os_xor.h"

using namespace buftest;

namespace {

constexpr Mode_t kX = (Mode_t)-1;
// Where a change keeps the LSN of its log record in the page body.
constexpr size_t kLsnAt = 200;
// A second copy of the counter in the page's second half: a torn image
// shows as two different values.
constexpr size_t kTail = 8000;

struct WriteLog {
    std::mutex m;
    std::vector<std::pair<off_t, size_t>> writes; // (offset, bytes)
};
WriteLog &Writes()
{
    static WriteLog w;
    return w;
}
std::atomic<int> g_aheadOfLog{0};
std::atomic<int> g_torn{0};
std::atomic<int> g_memoryOnDisk{0}; // pages written with a frame address or a wrong check word
std::atomic<Uint64_t> g_pagesWritten{0};
std::atomic<bool> g_failWrites{false};
std::atomic<bool> g_failSync{false};

ssize_t CheckingPwrite(int fd, const void *pBuffer, size_t dwBytes, off_t lwOffset)
{
    if (g_failWrites.load()) {
        errno = EIO;
        return -1;
    }
    for (size_t off = 0; off + PAGE_SIZE_DATA <= dwBytes; off += PAGE_SIZE_DATA) {
        const Uint8_t *p = (const Uint8_t *)pBuffer + off;
        if (kv_get_le64(p + kLsnAt) > FlushedLsn().load())
            g_aheadOfLog.fetch_add(1);
        if (kv_get_le64(p + kCounter) != kv_get_le64(p + kTail))
            g_torn.fetch_add(1);
        if (kv_get_le64(p + 32) != 0 || !os_verify_xor(p + 8, PAGE_SIZE_DATA - 8, kv_get_le64(p)))
            g_memoryOnDisk.fetch_add(1);
        g_pagesWritten.fetch_add(1);
    }
    {
        std::lock_guard<std::mutex> g(Writes().m);
        Writes().writes.push_back({lwOffset, dwBytes});
    }
    return pwrite(fd, pBuffer, dwBytes, lwOffset);
}

int FailingFsync(int fd)
{
    if (g_failSync.load()) {
        errno = EIO;
        return -1;
    }
    return fsync(fd);
}

// The transaction manager's move of a page owner's redo, as the log takes
// it (the record lands at kMovedLsn) or refuses it (the redo stays private).
constexpr Lsn_t kMovedLsn = 6000000;
std::atomic<bool> g_refuseMove{false};
std::atomic<int> g_movesRefused{0};

Bool_t MoveOrRefuse(AcXid_t, Count_t, Lsn_t *plsnFirst, Lsn_t *plsnLast)
{
    if (g_refuseMove.load()) {
        g_movesRefused.fetch_add(1);
        return FALSE;
    }
    *plsnFirst = *plsnLast = kMovedLsn;
    return TRUE;
}

class BufFlush : public BufPool {
protected:
    void SetUp() override
    {
        g_aheadOfLog = 0;
        g_torn = 0;
        g_memoryOnDisk = 0;
        g_pagesWritten = 0;
        g_failWrites = false;
        g_failSync = false;
        g_refuseMove = false;
        g_movesRefused = 0;
        Writes().writes.clear();
        saved_group_ = DB_CFG_BUF_GROUP_WRITE_SIZE;
        os_file_set_pwrite_fn(CheckingPwrite);
        os_file_set_fsync_fn(FailingFsync);
    }
    void TearDown() override
    {
        g_failWrites = false;
        g_failSync = false;
        BufPool::TearDown();
        os_file_set_pwrite_fn(nullptr);
        os_file_set_fsync_fn(nullptr);
        DB_CFG_BUF_GROUP_WRITE_SIZE = saved_group_;
    }

    // One logged change the way a transaction makes it: announce, mark
    // dirty under the log end, write the record (the stand-in log grows by
    // 100 bytes), change the page, commit the page's redo range.
    static Lsn_t Change(PageP_t p, Uint32_t dwXid)
    {
        AcXid_t x = acxid_of(dwXid);
        EXPECT_TRUE(BUFPreUpdate(x, p));
        EXPECT_TRUE(BUFMarkDirty(p, x, 1));
        Lsn_t lsn = LogEnd().fetch_add(100);
        Uint64_t c = Counter(p) + 1;
        SetCounter(p, c);
        kv_put_le64((Caddr_t)p + kTail, c);
        kv_put_le64((Caddr_t)p + kLsnAt, lsn);
        p->lwPageSequence++;
        BUFCommitTxn(p, x, lsn, lsn);
        return lsn;
    }

    // A change whose redo stays in the transaction's private buffer: the
    // page is owned by the transaction, and its record will be at
    // kMovedLsn once moved.
    static void PrivateChange(PageP_t p, AcXid_t x, Uint64_t lwCounter)
    {
        ASSERT_TRUE(BUFPreUpdate(x, p));
        ASSERT_TRUE(BUFMarkDirty(p, x, 1));
        SetCounter(p, lwCounter);
        kv_put_le64((Caddr_t)p + kTail, lwCounter);
        kv_put_le64((Caddr_t)p + kLsnAt, kMovedLsn);
        p->lwPageSequence++;
    }

    static bool WaitFor(const std::function<bool()> &fn, int nMs = 8000)
    {
        for (int i = 0; i < nMs / 5; i++) {
            if (fn())
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return fn();
    }

    Count_t saved_group_ = 0;
};

TEST_F(BufFlush, WritesOnlyBehindTheLogUnderLoadAndLosesNoUpdate)
{
    DB_CFG_BUF_GROUP_WRITE_SIZE = 8;
    StartPool(16);
    std::string strPath = MakeFile(0, 64);
    g_pagesWritten = 0;
    // The pool's count lives for the process: this test's writes are what
    // it gains from here.
    const Uint64_t lwPoolWritesBefore = BUF_g_lwPageWrites.load();
    constexpr int kThreads = 4, kOps = 500;
    std::vector<std::atomic<Uint64_t>> expected(64);
    std::vector<std::thread> vt;
    for (int t = 0; t < kThreads; t++) {
        vt.emplace_back([&, t] {
            std::mt19937 rng(t + 1);
            for (int i = 0; i < kOps; i++) {
                Id32_t pg = rng() % 64;
                PageP_t p = BUFLatch(0, pg, kX, nullptr);
                ASSERT_NE(p, nullptr);
                ASSERT_TRUE(Marked(p, 0, pg));
                // One transaction per thread, each in a slot of its own
                // (the slot is the id's upper half).
                Change(p, 0x10000u * (Uint32_t)(t + 1));
                expected[pg].fetch_add(1);
                if (i % 97 == 0) {
                    EXPECT_TRUE(BUFFlushPage(p));
                }
                BUFUnlatch(p);
            }
        });
    }
    for (auto &t : vt)
        t.join();
    Lsn_t lsnEnd = LogEnd().load();
    ASSERT_TRUE(BUFFlushAll());
    EXPECT_EQ(BUF_g_dwDirtyPages.load(), 0) << "a checkpoint leaves no dirty page";
    EXPECT_GE(RestartLsn().load(), lsnEnd) << "and moves the restart LSN to the log end of the call";
    EXPECT_EQ(g_aheadOfLog.load(), 0) << "a page reached the file before its log record";
    EXPECT_EQ(g_torn.load(), 0);
    EXPECT_EQ(g_memoryOnDisk.load(), 0)
        << "a page reached the file with its frame address or a bad check word";
    EXPECT_EQ(g_pagesWritten.load(), BUF_g_lwPageWrites.load() - lwPoolWritesBefore)
        << "the pool counts the pages it wrote";
    for (Id32_t p = 0; p < 64; p++)
        EXPECT_EQ(OnDisk(strPath, p), expected[p].load()) << "page " << p;
}

TEST_F(BufFlush, GroupsStayInsideTheirRunAndTheirFile)
{
    DB_CFG_BUF_GROUP_WRITE_SIZE = 8;
    StartPool(64);
    MakeFile(0, 32);
    MakeFile(1, 32);
    // Pages 2..13 of file 0 (runs 0-7 and 8-15), page 3 of file 1.
    std::vector<std::pair<Id16_t, Id32_t>> dirty;
    for (Id32_t p = 2; p <= 13; p++)
        dirty.push_back({0, p});
    dirty.push_back({1, 3});
    for (auto [f, p] : dirty) {
        PageP_t pg = BUFLatch(f, p, kX, nullptr);
        ASSERT_NE(pg, nullptr);
        Change(pg, 0x10001u);
        BUFUnlatch(pg);
    }
    Writes().writes.clear();
    ASSERT_TRUE(BUFFlushAll());
    std::vector<std::pair<off_t, size_t>> w = Writes().writes;
    size_t dwPages = 0;
    for (auto [off, len] : w) {
        Id32_t first = (Id32_t)(off / PAGE_SIZE_DATA), n = (Id32_t)(len / PAGE_SIZE_DATA);
        EXPECT_EQ(first / 8, (first + n - 1) / 8) << "a write crossed a run of 8 pages at " << first;
        dwPages += n;
    }
    EXPECT_EQ(dwPages, dirty.size());
    EXPECT_EQ(w.size(), 3u) << "pages 2-7 and 8-13 of file 0 in one write each, page 3 of file 1 alone";
    // The block-written entries go to the log with the writers' batches.
    BUFClose();
    EXPECT_EQ(BwrEntries().load(), dirty.size());
    ASSERT_TRUE(BUFOpen());
}

TEST_F(BufFlush, RestartLsnFollowsTheLowestDirtyPage)
{
    StartPool(32);
    MakeFile(0, 16);
    const Lsn_t kStep = 1000000;
    for (Id32_t pg : {3u, 5u, 7u}) {
        LogEnd().store(kStep * (pg / 2)); // 1M, 2M, 3M
        PageP_t p = BUFLatch(0, pg, kX, nullptr);
        ASSERT_NE(p, nullptr);
        Change(p, 0x10002u);
        BUFUnlatch(p);
    }
    ASSERT_TRUE(WaitFor([] { return RestartLsn().load() != 0; })) << "the restart-LSN thread moved nothing";
    EXPECT_EQ(RestartLsn().load(), kStep) << "the lowest list LSN, that of page 3";
    EXPECT_EQ(BUFGetLastRestartLsn(), kStep);

    PageP_t p = BUFLatch(0, 3, kX, nullptr);
    ASSERT_TRUE(BUFFlushPage(p));
    BUFUnlatch(p);
    // The flush request may have made the writers take pages 5 and 7 as
    // well; with nothing dirty the restart LSN waits for a flush-all.
    WaitFor([&] { return RestartLsn().load() > kStep; }, 3000);
    if (BUF_g_dwDirtyPages.load() != 0) {
        EXPECT_GE(RestartLsn().load(), 2 * kStep);
        EXPECT_LE(RestartLsn().load(), buf_dirty_min_lsn(LogEnd().load())) << "never above a dirty page";
    }

    Lsn_t lsnEnd = LogEnd().load();
    ASSERT_TRUE(BUFFlushAll());
    EXPECT_EQ(BUF_g_dwDirtyPages.load(), 0);
    EXPECT_GE(RestartLsn().load(), lsnEnd);
    EXPECT_LE(RestartLsn().load(), LogEnd().load());
}

TEST_F(BufFlush, FailedWritesHoldTheRestartLsnAndFlushAllGivesUp)
{
    StartPool(32);
    MakeFile(0, 16);
    LogEnd().store(5000000);
    PageP_t p = BUFLatch(0, 4, kX, nullptr);
    ASSERT_NE(p, nullptr);
    Change(p, 0x10003u);
    BUFUnlatch(p);
    g_failWrites = true;
    ELOGClearLastError();
    EXPECT_FALSE(BUFFlushAll());
    EXPECT_EQ(ELOGGetLastError(), BUFERR_FLUSH_GAVE_UP);
    EXPECT_EQ(BUF_g_dwDirtyPages.load(), 1) << "the page stays dirty";
    EXPECT_LE(RestartLsn().load(), 5000000u) << "and the restart LSN does not pass it";

    g_failWrites = false;
    ASSERT_TRUE(BUFFlushAll()) << "a disk that works again";
    EXPECT_EQ(BUF_g_dwDirtyPages.load(), 0);
    EXPECT_GT(RestartLsn().load(), 5000000u);
}

TEST_F(BufFlush, FailedSyncFreezesTheRestartLsn)
{
    StartPool(32);
    MakeFile(0, 16);
    LogEnd().store(7000000);
    PageP_t p = BUFLatch(0, 6, kX, nullptr);
    ASSERT_NE(p, nullptr);
    Change(p, 0x10004u);
    BUFUnlatch(p);
    g_failSync = true;
    ELOGClearLastError();
    EXPECT_FALSE(BUFFlushAll());
    EXPECT_EQ(ELOGGetLastError(), BUFERR_FILE_SYNC_FAILED);
    Lsn_t lsnHeld = RestartLsn().load();
    EXPECT_LE(lsnHeld, 7000000u) << "not past the page whose sync failed";
    g_failSync = false;
    // Pages written before the failed sync may be lost: the restart LSN
    // stays until the pool is opened again.
    LogEnd().store(9000000);
    p = BUFLatch(0, 7, kX, nullptr);
    Change(p, 0x10004u);
    BUFUnlatch(p);
    EXPECT_FALSE(BUFFlushAll());
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    EXPECT_EQ(RestartLsn().load(), lsnHeld);
}

TEST_F(BufFlush, FlushOfOneDataFile)
{
    StartPool(32);
    std::string f0 = MakeFile(0, 8);
    std::string f1 = MakeFile(1, 8);
    EXPECT_TRUE(BUFFlushDataFile(1)) << "nothing dirty";
    for (Id16_t f : {0, 1}) {
        PageP_t p = BUFLatch(f, 2, kX, nullptr);
        Change(p, 0x10005u);
        BUFUnlatch(p);
    }
    ASSERT_TRUE(BUFFlushDataFile(1));
    EXPECT_EQ(OnDisk(f1, 2), 1u);
    EXPECT_GE(BUF_g_dwDirtyPages.load(), 0);
    EXPECT_LE(BUF_g_dwDirtyPages.load(), 1);
    ASSERT_TRUE(BUFFlushDataFile(0));
    EXPECT_EQ(OnDisk(f0, 2), 1u);
    EXPECT_EQ(BUF_g_dwDirtyPages.load(), 0);
}

TEST_F(BufFlush, AfterTheWritersStopAPageIsWrittenByItsCaller)
{
    StartPool(16);
    std::string strPath = MakeFile(0, 4);
    PageP_t p = BUFLatch(0, 2, kX, nullptr);
    Change(p, 0x10007u);
    BUFUnlatch(p);
    BUFStopWriters();
    BUFStopWriters(); // twice is harmless
    p = BUFLatch(0, 2, kX, nullptr);
    ASSERT_TRUE(BUFFlushPage(p));
    BUFUnlatch(p);
    EXPECT_EQ(OnDisk(strPath, 2), 1u);
    EXPECT_EQ(BUF_g_dwDirtyPages.load(), 0);
    EXPECT_EQ(g_aheadOfLog.load(), 0);
}

TEST_F(BufFlush, PageChangedWhileOthersReadIsWrittenWhole)
{
    // Readers keep the page shared while writers flush it and a changer
    // waits: every image that reaches the file is one whole version.
    StartPool(16);
    std::string strPath = MakeFile(0, 4);
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        while (!stop.load()) {
            PageP_t p = BUFLatch(0, 1, 1, nullptr);
            EXPECT_EQ(Counter(p), kv_get_le64((Caddr_t)p + kTail));
            BUFUnlatch(p);
        }
    });
    for (int i = 0; i < 120; i++) {
        PageP_t p = BUFLatch(0, 1, kX, nullptr);
        ASSERT_NE(p, nullptr);
        Change(p, 0x10006u);
        if (i % 10 == 0) {
            EXPECT_TRUE(BUFFlushPage(p));
        }
        BUFUnlatch(p);
        if (i % 25 == 0)
            buf_activate_dbwriter(TRUE);
    }
    stop = true;
    reader.join();
    ASSERT_TRUE(BUFFlushAll());
    EXPECT_EQ(g_torn.load(), 0);
    EXPECT_EQ(g_aheadOfLog.load(), 0);
    PageP_t p = BUFLatch(0, 1, 1, nullptr);
    EXPECT_EQ(OnDisk(strPath, 1), Counter(p));
    BUFUnlatch(p);
}

// While recovery replays redo the pool needs free frames: the writers
// write the pages that went cold, not the oldest dirty one first, so a page
// the replay changes all along is not written again and again (writers
// that take the lowest LSN first write it at every turn). Nothing is lost
// and a flush-all still leaves nothing dirty.
TEST_F(BufFlush, WhileRedoReplaysColdPagesAreWrittenAndTheHotPageIsNot)
{
    BUFHooks_t h = StandInHooks();
    h.fnIsReplayingRedo = []() -> Bool_t { return TRUE; };
    StartPool(64, &h);
    constexpr Id32_t kPages = 512, kHot = 0;
    const std::string strPath = MakeFile(0, kPages);
    Writes().writes.clear();
    Lsn_t lsn = 1000;
    auto fnRedo = [&](Id32_t dwPage) {
        PageP_t p = BUFLatch(0, dwPage, kX, nullptr);
        ASSERT_NE(p, nullptr) << dwPage;
        EXPECT_TRUE(BUFMarkDirtyRedo(p, lsn++));
        SetCounter(p, Counter(p) + 1);
        kv_put_le64((Caddr_t)p + kTail, Counter(p));
        p->lwPageSequence++;
        BUFUnlatch(p);
    };
    for (Id32_t p = 1; p < kPages; p++) {
        fnRedo(p);
        fnRedo(kHot);
        // The hot page is read often besides: it stays hot through the
        // turns the clock makes while the replay waits for a frame.
        for (int i = 0; i < 32; i++) {
            PageP_t pg = BUFLatch(0, kHot, 1, nullptr);
            ASSERT_NE(pg, nullptr);
            BUFUnlatch(pg);
        }
    }
    Uint64_t lwHot = 0, lwAll = 0;
    {
        std::lock_guard<std::mutex> g(Writes().m);
        for (auto [off, len] : Writes().writes) {
            const Id32_t first = (Id32_t)(off / PAGE_SIZE_DATA), n = (Id32_t)(len / PAGE_SIZE_DATA);
            lwAll += n;
            lwHot += first <= kHot && kHot < first + n ? 1 : 0;
        }
    }
    EXPECT_LE(lwHot, 3u) << "the page changed all along";
    EXPECT_GE(lwAll, kPages - 64u) << "the pool of 64 frames made room by writing";
    EXPECT_LE(lwAll, kPages + 16u) << "each cold page about once";
    EXPECT_EQ(g_torn.load(), 0);
    EXPECT_EQ(g_memoryOnDisk.load(), 0);

    ASSERT_TRUE(BUFFlushAll());
    EXPECT_EQ(BUF_g_dwDirtyPages.load(), 0);
    EXPECT_EQ(OnDisk(strPath, kHot), (Uint64_t)kPages - 1);
    for (Id32_t p = 1; p < kPages; p++)
        ASSERT_EQ(OnDisk(strPath, p), 1u) << p;
}

// A page whose owner's redo the log refuses to take is written by none of
// the pool's paths (a writer's group or its root, a flush that waits for a
// writer, a write in the calling thread once the writers stopped), and no
// other transaction may take it over; it stays dirty and is written, behind
// its redo, once the move goes through.
TEST_F(BufFlush, PageWhoseRedoTheLogRefusesStaysDirtyUntilTheRedoMoves)
{
    BUFHooks_t h = StandInHooks();
    h.fnSyncRedoLog = MoveOrRefuse;
    StartPool(32, &h);
    const std::string strPath = MakeFile(0, 8);
    LogEnd().store(5000000);
    // Page 2 committed beside page 3, whose change is still private.
    PageP_t p = BUFLatch(0, 2, kX, nullptr);
    ASSERT_NE(p, nullptr);
    Change(p, 0x10001u);
    BUFUnlatch(p);
    const AcXid_t a = acxid_of(0x10002u);
    p = BUFLatch(0, 3, kX, nullptr);
    ASSERT_NE(p, nullptr);
    PrivateChange(p, a, 7);
    BUFUnlatch(p);

    g_refuseMove = true;
    ELOGClearLastError();
    EXPECT_FALSE(BUFFlushAll());
    EXPECT_EQ(ELOGGetLastError(), BUFERR_FLUSH_GAVE_UP);
    EXPECT_GT(g_movesRefused.load(), 0);
    p = BUFLatch(0, 3, kX, nullptr);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(BUFPreUpdate(acxid_of(0x10003u), p));
    EXPECT_FALSE(BUFMarkDirty(p, acxid_of(0x10003u), 1));
    EXPECT_EQ(buf_frame_of(p)->pbpPage.load()->dwLastaXid.dwQuadPart, a.dwQuadPart) << "the owner stays";
    EXPECT_FALSE(BUFFlushPage(p));
    BUFUnlatch(p);
    EXPECT_EQ(OnDisk(strPath, 3), 0u);
    EXPECT_EQ(g_aheadOfLog.load(), 0) << "a page went to disk ahead of its redo";

    g_refuseMove = false;
    ASSERT_TRUE(BUFFlushAll());
    EXPECT_EQ(BUF_g_dwDirtyPages.load(), 0);
    EXPECT_EQ(OnDisk(strPath, 3), 7u);
    EXPECT_GE(FlushedLsn().load(), kMovedLsn);

    // The same in the calling thread, the writers stopped.
    p = BUFLatch(0, 5, kX, nullptr);
    ASSERT_NE(p, nullptr);
    PrivateChange(p, acxid_of(0x10004u), 9);
    BUFStopWriters();
    g_refuseMove = true;
    EXPECT_FALSE(BUFFlushPage(p));
    EXPECT_EQ(OnDisk(strPath, 5), 0u);
    g_refuseMove = false;
    EXPECT_TRUE(BUFFlushPage(p));
    BUFUnlatch(p);
    EXPECT_EQ(OnDisk(strPath, 5), 9u);
    EXPECT_EQ(g_aheadOfLog.load(), 0);
    EXPECT_EQ(g_torn.load(), 0);
}

} // namespace
