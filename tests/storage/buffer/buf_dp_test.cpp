// Direct-path buffers: pages written around the pool reach the data file
// after the loader's redo is durable, hold the restart LSN back while they
// are pending, and leave no stale copy in the pool; and the updated-page
// records of a transaction against a model of their ring.
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "src/os/os_elog.h"
#include "src/os/os_thread.h"
#include "src/storage/buffer/buf_dp.h"
#include "tests/storage/buffer/buf_test_pool.h"
#include "tests/support/fault_fs.h"

using namespace buftest;

namespace {

constexpr Id16_t kFile = 3;
constexpr size_t kLoadMark = 200; // u32 load mark in the body of a loaded page

AcXid_t Xid(Uint32_t v)
{
    AcXid_t a;
    a.dwQuadPart = v;
    return a;
}

// The write-ahead stand-in: moving a transaction's redo takes the log end a
// step further and is remembered, so the test can check the log was
// durable past it before any page was written.
std::atomic<Lsn_t> g_lsnSyncedTo{0};
std::atomic<Uint32_t> g_dwSyncs{0};
Bool_t SyncRedo(AcXid_t, Count_t, Lsn_t *pFirst, Lsn_t *pLast)
{
    Lsn_t lsn = LogEnd().fetch_add(100) + 100;
    g_lsnSyncedTo.store(lsn);
    g_dwSyncs.fetch_add(1);
    *pFirst = 512;
    *pLast = lsn;
    return TRUE;
}

// The loader's redo move as a log that refuses it while g_refuseMove is set.
std::atomic<bool> g_refuseMove{false};
std::atomic<int> g_movesRefused{0};
Bool_t SyncRedoOrRefuse(AcXid_t aXid, Count_t dwLogNum, Lsn_t *pFirst, Lsn_t *pLast)
{
    if (g_refuseMove.load()) {
        g_movesRefused.fetch_add(1);
        return FALSE;
    }
    return SyncRedo(aXid, dwLogNum, pFirst, pLast);
}

// The log's durability as the stand-in gives it, held back while the gate
// is closed: a flush waits at the gate, so nothing may be written until it
// opens.
std::mutex g_gateMtx;
std::condition_variable g_gateCv;
bool g_gateOpen = true;
Bool_t GatedFlushLog(Lsn_t lsnLast)
{
    {
        std::unique_lock<std::mutex> lk(g_gateMtx);
        g_gateCv.wait(lk, [] { return g_gateOpen; });
    }
    return FlushLog(lsnLast);
}
void SetGate(bool bOpen)
{
    {
        std::lock_guard<std::mutex> g(g_gateMtx);
        g_gateOpen = bOpen;
    }
    g_gateCv.notify_all();
}

// The same durability asked without waiting: made durable at once while
// the gate is open, refused while it is closed.
Bool_t GatedLogFlushed(Lsn_t lsnLast)
{
    {
        std::lock_guard<std::mutex> g(g_gateMtx);
        if (!g_gateOpen)
            return FALSE;
    }
    return FlushLog(lsnLast);
}

std::atomic<bool> g_failSync{false};
std::atomic<int> g_failedSyncs{0};
int FailingFsync(int fd)
{
    if (g_failSync.load()) {
        g_failedSyncs.fetch_add(1);
        errno = EIO;
        return -1;
    }
    return fsync(fd);
}

// Page n of a data file, read with plain file I/O from its offset.
std::vector<Uint8_t> DiskPage(const std::string &path, Id32_t n)
{
    std::vector<Uint8_t> v(PAGE_SIZE_DATA);
    std::ifstream in(path, std::ios::binary);
    in.seekg((std::streamoff)n * PAGE_SIZE_DATA);
    in.read((char *)v.data(), PAGE_SIZE_DATA);
    EXPECT_TRUE(in.good()) << "page " << n;
    return v;
}

class BufDP : public BufPool {
protected:
    void SetUp() override
    {
        BUFHooks_t h = StandInHooks();
        h.fnSyncRedoLog = SyncRedo;
        h.fnFlushLog = GatedFlushLog;
        SetGate(true);
        StartPool(64, &h);
        path_ = MakeFile(kFile, 1200);
        g_dwSyncs.store(0);
        g_lsnSyncedTo.store(0);
    }
    void TearDown() override
    {
        SetGate(true);
        DB_CFG_BUF_DP_PAGES = dwSlots_;
        DB_CFG_BUF_DP_IMAGE_PAGES = dwImages_;
        BUFDPDestory();
        g_failSync.store(false);
        g_refuseMove.store(false);
        os_file_set_fsync_fn(nullptr);
        BufPool::TearDown();
    }
    // The pool started again with other hooks: hooks are set before the
    // pool's threads start, never on a running pool (the thread's direct
    // path ends first).
    void RestartPoolWith(const BUFHooks_t &h)
    {
        BUFDPDestory();
        EXPECT_TRUE(BUFClose());
        EXPECT_TRUE(BUFDismount());
        EXPECT_TRUE(BUFShutdown());
        DB_CFG_BUF_DATA_BUFFER_PAGES = saved_pages_;
        StartPool(64, &h);
    }
    // The data file opened again as the engine opens its data files (no
    // synchronous writes), so a written page is durable only once synced.
    void ReopenPlain()
    {
        OSCloseFile(Files()[kFile]);
        Files()[kFile] = OSOpenFile(path_.c_str(), PAGE_SIZE_DATA, FALSE);
        ASSERT_NE(Files()[kFile], nullptr);
    }
    // Loads page 10 while the log ends at 1000, then pages 11 to 160 at
    // 90000 and later (161 is given back), and waits (up to 10 s) until at least dwWrites pages
    // were written; the handle stays open.
    Handle_t LoadAndWaitForWrites(Uint64_t dwWrites)
    {
        const Uint64_t w0 = BUF_g_lwPageWrites.load();
        LogEnd().store(1000);
        Handle_t h = BUFDPWriteBegin(Xid(0x10001));
        EXPECT_NE(h, nullptr);
        for (Id32_t p = 10; p <= 160 && h != nullptr; p++) {
            PageP_t pp = BUFDPWriteAlloc(h, kFile, p);
            EXPECT_NE(pp, nullptr) << p;
            if (pp == nullptr)
                break;
            Fill(pp, 0xE0000000u + p);
            if (p == 10)
                LogEnd().store(90000);
        }
        // A page given back: the loader has left its last slot, which the
        // flush thread would otherwise wait for to end its group.
        PageP_t pp = h != nullptr ? BUFDPWriteAlloc(h, kFile, 161) : nullptr;
        EXPECT_NE(pp, nullptr);
        if (pp != nullptr)
            BUFDPWriteUnlatch(pp);
        for (int i = 0; i < 1000 && BUF_g_lwPageWrites.load() - w0 < dwWrites; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_GE(BUF_g_lwPageWrites.load() - w0, dwWrites);
        return h;
    }
    // A load of the slots' count and 40 pages more from page 100 that
    // cannot end well: it ends with FALSE, and not one page is written.
    void ExpectLoadFailsWritingNothing()
    {
        const Count_t nPages = DB_CFG_BUF_DP_PAGES + 40;
        const Uint64_t w0 = BUF_g_lwPageWrites.load();
        std::vector<Uint32_t> aBefore;
        for (Id32_t p = 100; p < 100 + nPages; p++)
            aBefore.push_back(kv_get_le32(DiskPage(path_, p).data() + kLoadMark));
        Handle_t hd = BUFDPWriteBegin(Xid(0x10001));
        ASSERT_NE(hd, nullptr);
        Count_t nLoaded = 0;
        for (Id32_t p = 100; p < 100 + nPages; p++) {
            PageP_t pp = BUFDPWriteAlloc(hd, kFile, p);
            if (pp == nullptr)
                break; // a failed batch is known: the handle hands out no more
            Fill(pp, 0xF0000000u + p);
            nLoaded++;
        }
        EXPECT_GT(nLoaded, 0u);
        EXPECT_FALSE(BUFDPWriteEnd(hd));
        EXPECT_EQ(BUF_g_lwPageWrites.load(), w0);
        EXPECT_EQ(buf_dp_buffer_minlsn(), ~(Lsn_t)0) << "the failed pages leave the pending list";
        for (Id32_t p = 100; p < 100 + nPages; p++)
            ASSERT_EQ(kv_get_le32(DiskPage(path_, p).data() + kLoadMark), aBefore[p - 100]) << p;
    }
    static void Fill(PageP_t p, Uint32_t dwMark)
    {
        memset((Caddr_t)p + 48, 0, PAGE_SIZE_DATA - 48);
        ((Caddr_t)p)[44] = 19;
        kv_put_le32((Caddr_t)p + kLoadMark, dwMark);
    }
    std::string path_;
    const Count_t dwSlots_ = DB_CFG_BUF_DP_PAGES;
    const Count_t dwImages_ = DB_CFG_BUF_DP_IMAGE_PAGES;
};

TEST_F(BufDP, LoadedPagesReachTheFileAfterTheRedoIsDurable)
{
    // More pages than slots, in two runs, so slots are reused and groups
    // are cut at the gap.
    Handle_t h = BUFDPWriteBegin(Xid(0x10001));
    ASSERT_NE(h, nullptr);
    std::vector<Id32_t> pages;
    for (Id32_t p = 100; p < 400; p++)
        pages.push_back(p);
    for (Id32_t p = 600; p < 700; p++)
        pages.push_back(p);
    for (Id32_t p : pages) {
        PageP_t pp = BUFDPWriteAlloc(h, kFile, p);
        ASSERT_NE(pp, nullptr) << p;
        EXPECT_TRUE(BUFFromDPBuffer(pp));
        EXPECT_EQ(BUFGetFileId(pp), kFile);
        EXPECT_EQ(BUFGetPageId(pp), p);
        Fill(pp, 0xD0000000u + p);
        BUFUnlatch(pp); // the slot stays latched by its buffer
    }
    ASSERT_TRUE(BUFDPWriteEnd(h));
    EXPECT_GT(g_dwSyncs.load(), 0u);
    EXPECT_GE(FlushedLsn().load(), g_lsnSyncedTo.load()) << "the log was durable past the loader's redo";
    EXPECT_EQ(buf_dp_buffer_minlsn(), ~(Lsn_t)0) << "nothing pending";
    for (Id32_t p : pages) {
        std::vector<Uint8_t> v = DiskPage(path_, p);
        ASSERT_EQ(kv_get_le32(v.data() + kLoadMark), 0xD0000000u + p) << p;
    }
    // Pages around the load are untouched.
    std::vector<Uint8_t> v = DiskPage(path_, 400);
    EXPECT_EQ(kv_get_le32(v.data() + kMark + 4), 400u);
    EXPECT_EQ(kv_get_le32(v.data() + kLoadMark), 0u);
}

TEST_F(BufDP, WhileTheLogIsNotDurableTheLoaderRefillsSlotsAndNothingIsWritten)
{
    // The log cannot become durable: the flush thread copies the pages it
    // took into its images (twice as many as slots) and gives the slots
    // back, so the loader gets more pages than there are slots, while no
    // page reaches the file and the first page's LSN still holds the
    // restart LSN back. A log that waits in its flush alone lets one batch
    // wait at a time (more than the slots); a log that can be asked without
    // waiting lets batches queue in the images while the first waits (more
    // than the slots and one set of images).
    const Count_t n = DB_CFG_BUF_DP_PAGES;
    const Count_t nPages = 3 * n + 100;
    ASSERT_LE(100 + nPages, 1200u);
    const BUFHooks_t hooks = BUF_m_hooks;
    for (const bool bAsk : {false, true}) {
        SCOPED_TRACE(bAsk ? "log asked without waiting" : "log waited for");
        BUFHooks_t h = hooks;
        h.fnLogFlushed = bAsk ? GatedLogFlushed : nullptr;
        RestartPoolWith(h);
        SetGate(false);
        const Uint64_t w0 = BUF_g_lwPageWrites.load();
        std::atomic<Count_t> nAlloc{0};
        const Count_t nWant = bAsk ? 2 * n : n;
        Count_t nSeen = 0;
        Uint64_t dwWritesSeen = 0;
        Lsn_t lsnSeen = 0;
        std::thread watcher([&] {
            // Until the loader is past nWant or has stood still for a second
            // (20 s at most).
            Count_t nLast = 0;
            int nStill = 0;
            for (int i = 0; i < 2000 && nAlloc.load() <= nWant && nStill < 100; i++) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                const Count_t nNow = nAlloc.load();
                nStill = nNow == nLast ? nStill + 1 : 0;
                nLast = nNow;
            }
            nSeen = nAlloc.load();
            dwWritesSeen = BUF_g_lwPageWrites.load() - w0;
            lsnSeen = buf_dp_buffer_minlsn();
            SetGate(true);
        });
        LogEnd().store(1000);
        Handle_t hd = BUFDPWriteBegin(Xid(0x10001));
        ASSERT_NE(hd, nullptr);
        const Uint32_t dwTag = bAsk ? 0xA1000000u : 0xA0000000u;
        for (Id32_t p = 100; p < 100 + nPages; p++) {
            PageP_t pp = BUFDPWriteAlloc(hd, kFile, p);
            ASSERT_NE(pp, nullptr) << p;
            Fill(pp, dwTag + p);
            nAlloc.fetch_add(1);
            if (p == 100)
                LogEnd().store(90000);
        }
        ASSERT_TRUE(BUFDPWriteEnd(hd));
        watcher.join();
        EXPECT_GT(nSeen, nWant) << "slots came back before the log was durable";
        EXPECT_EQ(dwWritesSeen, 0u) << "no page before its redo is durable";
        EXPECT_EQ(lsnSeen, 1000u) << "the copied pages still hold the restart LSN back";
        EXPECT_EQ(buf_dp_buffer_minlsn(), ~(Lsn_t)0);
        for (Id32_t p = 100; p < 100 + nPages; p++)
            ASSERT_EQ(kv_get_le32(DiskPage(path_, p).data() + kLoadMark), dwTag + p) << p;
    }
}

// A log that fails: never durable when asked, and its flush reports the
// failure.
Bool_t NeverFlushed(Lsn_t)
{
    return FALSE;
}

TEST_F(BufDP, ALogThatCannotBeMadeDurableFailsTheLoadAndWritesNothing)
{
    // The flush thread goes on taking the slots the loader fills while the
    // log stays behind; once the loader stops, the batches are left to the
    // log's own wait, which fails: the load ends with FALSE (it does not
    // wait for a log that never comes) and not one page is written.
    BUFHooks_t h = BUF_m_hooks;
    h.fnLogFlushed = NeverFlushed;
    h.fnFlushLog = NeverFlushed;
    RestartPoolWith(h);
    ExpectLoadFailsWritingNothing();
}

TEST_F(BufDP, ARedoMoveTheLogRefusesFailsTheLoadAndWritesNothing)
{
    // Whether the flush thread polls the log or waits for it, a batch whose
    // redo did not reach the log is failed, not written once the log is
    // durable up to its end; the load ends with FALSE. Once the log takes
    // the moves again, a new load of the same pages writes them.
    const struct {
        const char *szName;
        BUFLogFlushedFN_t fnLogFlushed;
    } aCases[] = {{"polled log", GatedLogFlushed}, {"waited-for log", nullptr}};
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szName);
        BUFHooks_t h = BUF_m_hooks;
        h.fnSyncRedoLog = SyncRedoOrRefuse;
        h.fnLogFlushed = c.fnLogFlushed;
        RestartPoolWith(h);
        g_refuseMove = true;
        g_movesRefused = 0;
        ExpectLoadFailsWritingNothing();
        EXPECT_GT(g_movesRefused.load(), 0);

        g_refuseMove = false;
        const Count_t nPages = DB_CFG_BUF_DP_PAGES + 40;
        Handle_t hd = BUFDPWriteBegin(Xid(0x10002));
        ASSERT_NE(hd, nullptr);
        for (Id32_t p = 100; p < 100 + nPages; p++) {
            PageP_t pp = BUFDPWriteAlloc(hd, kFile, p);
            ASSERT_NE(pp, nullptr) << p;
            Fill(pp, 0xA0000000u + p);
        }
        ASSERT_TRUE(BUFDPWriteEnd(hd));
        for (Id32_t p = 100; p < 100 + nPages; p++)
            ASSERT_EQ(kv_get_le32(DiskPage(path_, p).data() + kLoadMark), 0xA0000000u + p) << p;
    }
}

TEST_F(BufDP, ConsecutiveLoadsOfOneThreadWriteTheirOwnPagesWhateverTheImageArea)
{
    // A thread's ended handle leaves its image area for the next one of
    // the same size; a handle of another size gets its own. Each load
    // overwrites the same pages with its own mark, and runs past its image
    // pages while the log is held back (so every image page is used), then
    // the file holds the last load's pages.
    DB_CFG_BUF_DP_PAGES = 16;
    const BUFHooks_t hooks = BUF_m_hooks;
    BUFHooks_t h = hooks;
    h.fnLogFlushed = GatedLogFlushed;
    RestartPoolWith(h);
    const Count_t aImages[] = {32, 32, 128, 32};
    for (size_t k = 0; k < sizeof aImages / sizeof aImages[0]; k++) {
        SCOPED_TRACE(k);
        DB_CFG_BUF_DP_IMAGE_PAGES = aImages[k];
        SetGate(false);
        std::thread opener([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            SetGate(true);
        });
        Handle_t hd = BUFDPWriteBegin(Xid(0x10001));
        EXPECT_NE(hd, nullptr);
        for (Id32_t p = 200; p < 400 && hd != nullptr; p++) {
            PageP_t pp = BUFDPWriteAlloc(hd, kFile, p);
            if (pp == nullptr) {
                ADD_FAILURE() << p;
                break;
            }
            Fill(pp, ((Uint32_t)k << 24) + p);
        }
        opener.join();
        ASSERT_TRUE(hd != nullptr && BUFDPWriteEnd(hd));
        for (Id32_t p = 200; p < 400; p++)
            ASSERT_EQ(kv_get_le32(DiskPage(path_, p).data() + kLoadMark), ((Uint32_t)k << 24) + p) << p;
    }
}

TEST_F(BufDP, FewSlotsAndShortScatteredRunsAllReachTheFile)
{
    // Eight slots: groups of at most two pages; runs of one to three pages
    // with gaps cut them further, so the image pages are taken in short
    // runs all around their ring.
    DB_CFG_BUF_DP_PAGES = 8;
    std::vector<Id32_t> pages;
    for (Id32_t p = 20, k = 0; p < 1150; k++) {
        for (Id32_t i = 0; i < 1 + k % 3 && p < 1150; i++)
            pages.push_back(p++);
        p += 1 + k % 2;
    }
    Handle_t h = BUFDPWriteBegin(Xid(0x10001));
    ASSERT_NE(h, nullptr);
    for (Id32_t p : pages) {
        PageP_t pp = BUFDPWriteAlloc(h, kFile, p);
        ASSERT_NE(pp, nullptr) << p;
        Fill(pp, 0xB0000000u + p);
    }
    ASSERT_TRUE(BUFDPWriteEnd(h));
    EXPECT_EQ(buf_dp_buffer_minlsn(), ~(Lsn_t)0);
    for (Id32_t p : pages)
        ASSERT_EQ(kv_get_le32(DiskPage(path_, p).data() + kLoadMark), 0xB0000000u + p) << p;
}

TEST_F(BufDP, PendingPagesHoldTheRestartLsnBack)
{
    LogEnd().store(1000);
    Handle_t h = BUFDPWriteBegin(Xid(0x10001));
    ASSERT_NE(h, nullptr);
    PageP_t pp = BUFDPWriteAlloc(h, kFile, 10);
    ASSERT_NE(pp, nullptr);
    Fill(pp, 1);
    LogEnd().store(90000);
    EXPECT_EQ(buf_dp_buffer_minlsn(), 1000u);
    // A dirty pool page listed later does not lift the bound.
    PageP_t q = BUFLatch(kFile, 500, -1, nullptr);
    ASSERT_NE(q, nullptr);
    ASSERT_TRUE(BUFMarkDirtyNoLog(q));
    BUFUnlatch(q);
    EXPECT_EQ(buf_dirty_min_lsn(~(Lsn_t)0), 1000u);
    ASSERT_TRUE(BUFDPWriteEnd(h));
    EXPECT_EQ(buf_dp_buffer_minlsn(), ~(Lsn_t)0);
    EXPECT_GT(buf_dirty_min_lsn(~(Lsn_t)0), 1000u);
}

TEST_F(BufDP, WrittenPagesHoldTheRestartLsnBackUntilTheirFileIsSynced)
{
    // Syncs work: the flush thread's syncs lift the floor of the written
    // pages while the load goes on (not only at its end).
    Handle_t h = LoadAndWaitForWrites(100);
    Lsn_t lsnMin = buf_dp_buffer_minlsn();
    for (int i = 0; i < 500 && lsnMin < 90000; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lsnMin = buf_dp_buffer_minlsn();
    }
    EXPECT_GE(lsnMin, 90000u) << "page 10 written and synced: the bound moves on";
    ASSERT_TRUE(BUFDPWriteEnd(h));
    BUFDPDestory();

    // Syncs fail: page 10 reached the file but not the disk, so the bound
    // stays at its LSN though it left the pending list, and the load fails.
    os_file_set_fsync_fn(FailingFsync);
    g_failSync.store(true);
    h = LoadAndWaitForWrites(100);
    for (int i = 0; i < 1000 && g_failedSyncs.load() == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(g_failedSyncs.load(), 0) << "the flush thread syncs while the load is open";
    EXPECT_EQ(buf_dp_buffer_minlsn(), 1000u);
    g_failSync.store(false);
    std::this_thread::sleep_for(std::chrono::milliseconds(1200)); // an idle sync that works
    EXPECT_EQ(buf_dp_buffer_minlsn(), 1000u) << "a later sync does not vouch for what a failed one lost";
    ELOGClearLastError();
    EXPECT_FALSE(BUFDPWriteEnd(h));
    EXPECT_EQ(ELOGGetLastError(), BUFERR_DP_WRITE_FAILED);
}

TEST_F(BufDP, EndedLoadSurvivesAPowerLoss)
{
    ReopenPlain();
    FaultFs fs(home_.Path());
    Handle_t h = BUFDPWriteBegin(Xid(0x10001));
    ASSERT_NE(h, nullptr);
    for (Id32_t p = 100; p < 400; p++) {
        PageP_t pp = BUFDPWriteAlloc(h, kFile, p);
        ASSERT_NE(pp, nullptr) << p;
        Fill(pp, 0xF0000000u + p);
    }
    ASSERT_TRUE(BUFDPWriteEnd(h));
    EXPECT_GT(fs.Calls(FaultOp::Sync), 0);
    OSCloseFile(Files()[kFile]);
    Files().erase(kFile);
    fs.PowerLoss(); // what was not synced is gone
    for (Id32_t p = 100; p < 400; p++)
        ASSERT_EQ(kv_get_le32(DiskPage(path_, p).data() + kLoadMark), 0xF0000000u + p) << p;
}

TEST_F(BufDP, DirtyPoolCopyIsWrittenFirstAndDroppedAfterTheLoad)
{
    PageP_t q = BUFLatch(kFile, 20, -1, nullptr);
    ASSERT_NE(q, nullptr);
    kv_put_le32((Caddr_t)q + kLoadMark, 0xAAAA);
    ASSERT_TRUE(BUFMarkDirtyNoLog(q));
    BUFUnlatch(q);

    Handle_t h = BUFDPWriteBegin(Xid(0x10001));
    ASSERT_NE(h, nullptr);
    PageP_t pp = BUFDPWriteAlloc(h, kFile, 20);
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(kv_get_le32(DiskPage(path_, 20).data() + kLoadMark), 0xAAAAu) << "the pool's change came first";
    Fill(pp, 0xBBBB);
    ASSERT_TRUE(BUFDPWriteEnd(h));
    EXPECT_EQ(buf_lookup_current(kFile, 20), nullptr) << "no stale copy stays in the pool";
    EXPECT_EQ(kv_get_le32(DiskPage(path_, 20).data() + kLoadMark), 0xBBBBu);
    // Read again, the page is the loaded one, and a flush of everything
    // writes nothing stale over it.
    q = BUFLatch(kFile, 20, 1, nullptr);
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(kv_get_le32((Caddr_t)q + kLoadMark), 0xBBBBu);
    BUFUnlatch(q);
    ASSERT_TRUE(BUFFlushAll());
    EXPECT_EQ(kv_get_le32(DiskPage(path_, 20).data() + kLoadMark), 0xBBBBu);
}

TEST_F(BufDP, PageGivenBackIsNeverWritten)
{
    Handle_t h = BUFDPWriteBegin(Xid(0x10001));
    ASSERT_NE(h, nullptr);
    PageP_t pp = BUFDPWriteAlloc(h, kFile, 30);
    ASSERT_NE(pp, nullptr);
    Fill(pp, 0xCCCC);
    BUFDPWriteUnlatch(pp);
    PageP_t p2 = BUFDPWriteAlloc(h, kFile, 31);
    ASSERT_NE(p2, nullptr);
    Fill(p2, 0xDDDD);
    ASSERT_TRUE(BUFDPWriteEnd(h));
    EXPECT_EQ(kv_get_le32(DiskPage(path_, 30).data() + kLoadMark), 0u);
    EXPECT_EQ(kv_get_le32(DiskPage(path_, 31).data() + kLoadMark), 0xDDDDu);
}

TEST_F(BufDP, FailedWriteFailsTheEndAndTheSlot)
{
    // File 7 is not served: its writes cannot start.
    Handle_t h = BUFDPWriteBegin(Xid(0x10001));
    ASSERT_NE(h, nullptr);
    PageP_t pp = BUFDPWriteAlloc(h, 7, 5);
    ASSERT_NE(pp, nullptr);
    Fill(pp, 1);
    // The load goes on until the failed write is known: from then on the
    // handle hands out no page.
    PageP_t pLast = pp;
    for (Id32_t p = 100; p < 1100 && pLast != nullptr; p++) {
        pLast = BUFDPWriteAlloc(h, kFile, p);
        if (pLast != nullptr)
            Fill(pLast, p);
    }
    EXPECT_EQ(pLast, nullptr);
    EXPECT_EQ(ELOGGetLastError(), BUFERR_DP_WRITE_FAILED);
    ELOGClearLastError();
    EXPECT_FALSE(BUFDPWriteEnd(h));
    EXPECT_EQ(ELOGGetLastError(), BUFERR_DP_WRITE_FAILED);
    EXPECT_EQ(buf_dp_buffer_minlsn(), ~(Lsn_t)0) << "a failed page leaves the pending list too";
    // A handle ended is not the thread's any more.
    EXPECT_EQ(BUFDPWriteAlloc(h, kFile, 1), nullptr);
    EXPECT_EQ(ELOGGetLastError(), BUFERR_DP_BAD_HANDLE);
}

TEST_F(BufDP, TwoHandlesOfOneThreadAndDestroyEndsThem)
{
    Handle_t a = BUFDPWriteBegin(Xid(0x10001));
    Handle_t b = BUFDPWriteBegin(Xid(0x10001));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (Id32_t p = 0; p < 40; p++) {
        PageP_t pa = BUFDPWriteAlloc(a, kFile, 800 + p);
        PageP_t pb = BUFDPWriteAlloc(b, kFile, 900 + p);
        ASSERT_NE(pa, nullptr);
        ASSERT_NE(pb, nullptr);
        Fill(pa, 800 + p);
        Fill(pb, 900 + p);
    }
    BUFDPDestory(); // as a rollback does: both handles end, their pages written
    EXPECT_EQ(buf_dp_my_buffer(), nullptr);
    for (Id32_t p = 0; p < 40; p++) {
        EXPECT_EQ(kv_get_le32(DiskPage(path_, 800 + p).data() + kLoadMark), 800 + p);
        EXPECT_EQ(kv_get_le32(DiskPage(path_, 900 + p).data() + kLoadMark), 900 + p);
    }
    EXPECT_EQ(buf_dp_buffer_minlsn(), ~(Lsn_t)0);
}

TEST_F(BufDP, FlushThreadGivesItsThreadIdBackAtItsEnd)
{
    // Each load of a thread that has no flush thread starts one: its id must
    // come free again, or loads use the thread table up.
    for (int nLoad = 0; nLoad < 2; nLoad++) {
        Handle_t h = BUFDPWriteBegin(Xid(0x10001));
        ASSERT_NE(h, nullptr);
        const Thread_t t = buf_dp_my_buffer()->wThreadId.load();
        ASSERT_GT(t, 0);
        BUFDPDestory();
        ThreadInfoP_t p = os_thread_info(t);
        ASSERT_NE(p, nullptr);
        for (int i = 0; i < 1000 && os_thread_status(p) != TS_INACTIVE; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(os_thread_status(p), TS_INACTIVE) << "load " << nLoad;
    }
}

// ------------------------------------------------------------ updated pages

class BufUpd : public BufPool {
protected:
    void SetUp() override
    {
        StartPool(256);
        MakeFile(1, 200);
    }
    // The transaction changes the pages in this order.
    static void Change(AcXid_t x, const std::vector<Id32_t> &pages)
    {
        for (Id32_t p : pages) {
            PageP_t pp = BUFLatch(1, p, -1, nullptr);
            ASSERT_NE(pp, nullptr);
            ASSERT_TRUE(BUFPreUpdate(x, pp));
            ASSERT_TRUE(BUFMarkDirty(pp, x, 1));
            BUFUnlatch(pp);
        }
    }
    static std::vector<Id32_t> Fetch(AcXid_t x)
    {
        std::vector<Id32_t> out;
        Handle_t h = BUFDirtyPagesFetchStart(x);
        EXPECT_NE(h, nullptr);
        for (PageP_t pp; (pp = BUFDirtyPagesFetchNext(h)) != nullptr;) {
            out.push_back(BUFGetPageId(pp));
            BUFCommitTxn(pp, x, 600, 700);
            BUFUnlatch(pp);
        }
        BUFDirtyPagesFetchEnd(h);
        EXPECT_TRUE(BUFDirtyPagesDrop(x));
        return out;
    }
};

TEST_F(BufUpd, RingKeepsTheLastPagesOldestFirst)
{
    struct Case {
        const char *name;
        std::vector<Id32_t> changes;
        std::vector<Id32_t> fetched;
    };
    std::vector<Id32_t> hundred, last64;
    for (Id32_t p = 0; p < 100; p++)
        hundred.push_back(p);
    for (Id32_t p = 36; p < 100; p++)
        last64.push_back(p);
    const Case cases[] = {
        {"empty", {}, {}},
        {"same page twice", {5, 5}, {5}},
        {"A B A: A becomes the newest", {5, 6, 5}, {6, 5}},
        {"A B C A: the newest takes A's place", {5, 6, 7, 5}, {7, 6, 5}},
        {"100 distinct pages keep the last 64", hundred, last64},
    };
    Uint32_t x = 0x30001;
    for (const Case &c : cases) {
        AcXid_t a = Xid(x);
        x += 0x10000;
        Change(a, c.changes);
        EXPECT_EQ(Fetch(a), c.fetched) << c.name;
        EXPECT_EQ(Fetch(a), std::vector<Id32_t>{}) << c.name << ": dropped";
    }
}

TEST_F(BufUpd, FetchPassesOverHeldAndDepartedPagesAndCommitStampsTheRest)
{
    AcXid_t a = Xid(0x50001);
    Change(a, {10, 11, 12});
    // Page 11 is held by another thread for the whole fetch; page 12 leaves
    // the pool.
    std::atomic<int> state{0};
    std::thread t([&] {
        PageP_t pp = BUFLatch(1, 11, 1, nullptr);
        state.store(1);
        while (state.load() != 2)
            std::this_thread::yield();
        BUFUnlatch(pp);
    });
    while (state.load() != 1)
        std::this_thread::yield();
    PageP_t p12 = BUFLatch(1, 12, -1, nullptr);
    ASSERT_NE(p12, nullptr);
    BUFCommitTxn(p12, a, 500, 510); // clean, so it can go
    ASSERT_TRUE(BUFDropPage(p12));
    EXPECT_EQ(Fetch(a), std::vector<Id32_t>{10});
    state.store(2);
    t.join();
    // (The writers may have written it since: only the owner is checked.)
    BUFFrameP_t f = buf_lookup_current(1, 10);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->pbpPage.load()->dwLastaXid.dwQuadPart, INVALID_ACXID) << "committed: no owner";
}

TEST_F(BufUpd, AnOpenFetchRefusesInsertsASecondFetchAndADrop)
{
    AcXid_t a = Xid(0x60001);
    Change(a, {1});
    Handle_t h = BUFDirtyPagesFetchStart(a);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(BUFDirtyPagesFetchStart(a), nullptr);
    EXPECT_EQ(ELOGGetLastError(), BUFERR_UPD_FETCH_OPEN);
    EXPECT_FALSE(buf_upd_insert_record(a, buf_lookup_current(1, 1), 1, 2));
    EXPECT_EQ(ELOGGetLastError(), BUFERR_UPD_FETCH_OPEN);
    EXPECT_FALSE(BUFDirtyPagesDrop(a));
    BUFDirtyPagesFetchEnd(h);
    EXPECT_EQ(Fetch(a), std::vector<Id32_t>{1});
}

} // namespace
