// Paged byte streams over a database the engine made, opened through the
// storage manager: streams written and read back across page and extent
// boundaries, positioned and sought, deactivated, lengthened, compressed
// with LZMA and LZO and walked backwards over frames, dropped with their
// extents given back; the pages checked with a reader written from the page
// layout alone.
#include "src/access/bufment/bufment.h"
#include "src/access/bufment/bufment_internal.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/os/os_rlock.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/log/log.h"
#include "src/storage/log/log_internal.h"
#include "src/storage/sm.h"
#include "src/storage/sm_threadvar.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/txn/txn.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"

namespace {

constexpr Id16_t kUserTs = 3;
constexpr Id16_t kSystemTs = 0;
constexpr size_t kPage = 8140, kExtent = 8 * kPage;

TempHome *g_pHome = nullptr;
DbMakerResult g_db;

std::vector<uint8_t> Bytes(size_t n, uint32_t seed)
{
    std::vector<uint8_t> v(n);
    std::mt19937 rng(seed);
    for (auto &b : v)
        b = (uint8_t)rng();
    return v;
}

// Text-like bytes that compress.
std::vector<uint8_t> Words(size_t n, uint32_t seed)
{
    static const char *const aWords[] = {"alpha ", "beta ", "gamma ", "delta ", "stream ", "page "};
    std::vector<uint8_t> v;
    std::mt19937 rng(seed);
    while (v.size() < n) {
        const char *w = aWords[rng() % 6];
        v.insert(v.end(), w, w + strlen(w));
    }
    v.resize(n);
    return v;
}

uint64_t FreeBytes(Id16_t wFile)
{
    DataFileDesc_t df;
    return TSGetDataFileDesc(wFile, &df) ? df.lwFreeSize : ~0ull;
}

class Bufment : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        elog_registry_reset();
        ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
        g_pHome = new TempHome("bufment");
        DbMakerSpec s;
        s.strHome = g_pHome->Path();
        s.strName = "BMDB";
        s.bEngine = true;
        s.dwDataMb = 8;
        std::string strErr;
        ASSERT_TRUE(DbMakeDatabase(s, &g_db, &strErr)) << strErr;
        DB_CFG_BUF_DATA_BUFFER_PAGES = 1024;
        LOG_m_dwMinBufferPages = 4096;
        DB_CFG_LOG_WRITE_BUFFER_PAGES = 4096;
        DB_CFG_LOG_READ_BUFFER_PAGES = 4096;
        ASSERT_TRUE(OSInitialize());
        ASSERT_TRUE(SMStartupInstance());
        ASSERT_TRUE(SMMountDatabase(g_db.strCtrlFile.c_str()));
        ASSERT_TRUE(SMOpenDatabase(TRUE, FALSE)) << ELOGGetLastErrorMsg();
    }
    static void TearDownTestSuite()
    {
        SMCloseDatabase(0, FALSE);
        SMDismountDatabase();
        SMShutdownInstance();
        OSDestroy();
        delete g_pHome;
    }
    void SetUp() override
    {
        TranDesc_t td;
        td.txnPareId.dwQuadPart = INVALID_ACXID;
        m_xid = TMStartTransaction(&td);
        ASSERT_NE(m_xid.dwQuadPart, INVALID_ACXID);
        SMThreadVarP_t v = SMVars();
        v->bCfgDbBufmentUseSize = FALSE;
        v->bCfgDbBufmentLzopCompress = FALSE;
        v->CfgDbBufmentCacheSize = 524288;
        v->CfgDbBufmentCompLevel = 5;
    }
    void TearDown() override { EXPECT_TRUE(TMCommitTransactionFunc(m_xid)); }

    // Reads n bytes from the position; the bytes the read copied.
    std::vector<uint8_t> Read(Handle_t h, size_t n, bool bComp = false)
    {
        std::vector<uint8_t> v(n);
        const uint64_t before = BMGetBufmentCurPos(h);
        if (bComp)
            EXPECT_TRUE(BMReadBufmentCompression(h, v.data(), n));
        else if (!BMReadBufment(h, v.data(), n))
            return {};
        if (!bComp)
            v.resize(BMGetBufmentCurPos(h) - before);
        return v;
    }

    AcXid_t m_xid;
};

} // namespace

TEST_F(Bufment, StreamsReadBackAcrossPagesAndExtentBatches)
{
    // Lengths at the page, extent and batch edges (the first batch is 8
    // extents, the next 16), written as items of varying size.
    const size_t aLens[] = {1, kPage - 1, kPage, kPage + 1, kExtent, kExtent + 1, 8 * kExtent + 1};
    for (size_t n : aLens) {
        SCOPED_TRACE(n);
        Handle_t h = BMCreateBufment(kUserTs, m_xid);
        ASSERT_NE(h, nullptr) << std::hex << ELOGGetLastError();
        const std::vector<uint8_t> v = Bytes(n, (uint32_t)n);
        size_t nItems = 0, nMax = 0;
        for (size_t o = 0, k = 1; o < n; o += k, k = k * 3 + 7) {
            const size_t m = std::min(k, n - o);
            ASSERT_TRUE(BMWriteBufment(h, v.data() + o, m, m_xid));
            nItems++;
            nMax = std::max(nMax, m);
        }
        EXPECT_EQ(BMGetBufmentSize(h), n);
        EXPECT_EQ(BMGetBufmentItemCount(h), nItems);
        EXPECT_EQ(BMGetBufmentMaxItemSize(h), nMax);
        EXPECT_EQ(BMGetBufmentCurPos(h), n);
        uint8_t b;
        EXPECT_FALSE(BMReadBufment(h, &b, 1)) << "a read at the end";
        ASSERT_TRUE(BMResetBufment(h, TRUE, m_xid));
        EXPECT_EQ(Read(h, n), v);
        // A read of 100 bytes with fewer left copies what is left.
        ASSERT_TRUE(BMBufmentSet(h, n - std::min<size_t>(n, 10), m_xid));
        EXPECT_EQ(Read(h, 100).size(), std::min<size_t>(n, 10));
        BMDropBufment(h, m_xid);
    }
}

TEST_F(Bufment, PositioningSeekingAndOverwriting)
{
    Handle_t h = BMCreateBufment(kUserTs, m_xid);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> v = Bytes(3 * kExtent + 500, 11);
    ASSERT_TRUE(BMWriteBufment(h, v.data(), v.size(), m_xid));
    // Set to an exact page end, to the head, past the end.
    ASSERT_TRUE(BMBufmentSet(h, kPage, m_xid));
    EXPECT_EQ(BMGetBufmentCurPos(h), kPage);
    EXPECT_EQ(Read(h, 5), std::vector<uint8_t>(v.begin() + kPage, v.begin() + kPage + 5));
    ASSERT_TRUE(BMBufmentSet(h, 0, m_xid));
    EXPECT_EQ(Read(h, 3), std::vector<uint8_t>(v.begin(), v.begin() + 3));
    EXPECT_FALSE(BMBufmentSet(h, v.size() + 1, m_xid));
    // Seeking: by exactly a page from a page's start, forward across
    // extents, backward across extents, past the ends (cut).
    ASSERT_TRUE(BMBufmentSet(h, 2 * kPage, m_xid));
    ASSERT_TRUE(BMBufmentSeek(h, kPage, TRUE));
    EXPECT_EQ(BMGetBufmentCurPos(h), 3 * kPage);
    EXPECT_EQ(Read(h, 2), std::vector<uint8_t>(v.begin() + 3 * kPage, v.begin() + 3 * kPage + 2));
    ASSERT_TRUE(BMBufmentSeek(h, kExtent + 17, TRUE));
    const size_t at = 3 * kPage + 2 + kExtent + 17;
    EXPECT_EQ(Read(h, 4), std::vector<uint8_t>(v.begin() + at, v.begin() + at + 4));
    ASSERT_TRUE(BMBufmentSeek(h, kExtent + 1000, FALSE));
    const size_t back = at + 4 - kExtent - 1000;
    EXPECT_EQ(Read(h, 4), std::vector<uint8_t>(v.begin() + back, v.begin() + back + 4));
    ASSERT_TRUE(BMBufmentSeek(h, 1ull << 40, TRUE));
    EXPECT_EQ(BMGetBufmentCurPos(h), v.size());
    EXPECT_FALSE(BMBufmentSeek(h, 1, TRUE));
    ASSERT_TRUE(BMBufmentSeek(h, 1ull << 40, FALSE));
    EXPECT_EQ(BMGetBufmentCurPos(h), 0u);
    EXPECT_FALSE(BMBufmentSeek(h, 1, FALSE));
    // An item written inside the stream overwrites in place and runs on
    // past the end.
    const std::vector<uint8_t> patch = Bytes(2 * kPage, 12);
    ASSERT_TRUE(BMBufmentSet(h, v.size() - kPage, m_xid));
    ASSERT_TRUE(BMWriteBufment(h, patch.data(), patch.size(), m_xid));
    std::copy(patch.begin(), patch.begin() + kPage, v.end() - kPage);
    v.insert(v.end(), patch.begin() + kPage, patch.end());
    EXPECT_EQ(BMGetBufmentSize(h), v.size());
    // Deactivated and reactivated, the position holds; unlatched, the
    // stream reads again from a reset.
    ASSERT_TRUE(BMBufmentSet(h, 5 * kPage + 3, m_xid));
    BMDeactiveBufment(h);
    ASSERT_TRUE(BMReactiveBufment(h));
    EXPECT_EQ(Read(h, 3), std::vector<uint8_t>(v.begin() + 5 * kPage + 3, v.begin() + 5 * kPage + 6));
    BMUnlatchBufment(h);
    uint8_t b;
    EXPECT_FALSE(BMReadBufment(h, &b, 1));
    ASSERT_TRUE(BMResetBufment(h, TRUE, m_xid));
    EXPECT_EQ(Read(h, v.size()), v);
    // Lengthened without bytes: the size grows by zeros, the position stays.
    ASSERT_TRUE(BMBufmentSet(h, 100, m_xid));
    ASSERT_TRUE(BMWriteBufment(h, nullptr, kPage + 5, m_xid));
    EXPECT_EQ(BMGetBufmentCurPos(h), 100u);
    EXPECT_EQ(BMGetBufmentSize(h), v.size() + kPage + 5);
    ASSERT_TRUE(BMResetBufment(h, FALSE, m_xid));
    ASSERT_TRUE(BMBufmentSeek(h, kPage + 5, FALSE));
    EXPECT_EQ(Read(h, kPage + 5), std::vector<uint8_t>(kPage + 5, 0));
    BMDropBufment(h, m_xid);
}

TEST_F(Bufment, DropGivesTheExtentsBack)
{
    const uint64_t lwFree = FreeBytes(kUserTs);
    Handle_t h = BMCreateBufment(kUserTs, m_xid);
    ASSERT_NE(h, nullptr);
    const std::vector<uint8_t> v = Bytes(9 * kExtent, 3);
    ASSERT_TRUE(BMWriteBufment(h, v.data(), v.size(), m_xid));
    // Batches of 8, then 16 extents.
    EXPECT_EQ(FreeBytes(kUserTs), lwFree - 24 * 65536);
    BMDropBufment(h, m_xid);
    EXPECT_EQ(FreeBytes(kUserTs), lwFree);
}

TEST_F(Bufment, PagesFollowTheirLayout)
{
    // In the system tablespace, which nothing else here uses: the stream's
    // pages are its extents' pages in allocation (ascending) order.
    Handle_t h = BMCreateBufment(kSystemTs, m_xid);
    ASSERT_NE(h, nullptr);
    const std::vector<uint8_t> v = Bytes(2 * kExtent + 333, 21);
    ASSERT_TRUE(BMWriteBufment(h, v.data(), v.size(), m_xid));
    BMDeactiveBufment(h);
    ASSERT_TRUE(BUFFlushAll());
    const std::string f = TempReadFile(g_db.vDataFiles[0].strPath);
    std::map<uint64_t, std::string> streams; // first page -> bytes in page order
    for (size_t p = 0; (p + 1) * 8192 <= f.size(); ++p) {
        const uint8_t *pg = (const uint8_t *)f.data() + p * 8192;
        if (pg[44] != 14)
            continue;
        const uint64_t seg = kv_get_le32(pg + 16) | (uint64_t)kv_get_le16(pg + 20) << 32;
        const uint16_t used = kv_get_le16(pg + 48);
        ASSERT_LE(used, kPage) << "page " << p;
        EXPECT_EQ(kv_get_le16(pg + 50), 0) << "page " << p;
        streams[seg].append((const char *)pg + 52, used);
    }
    ASSERT_EQ(streams.size(), 1u);
    EXPECT_TRUE(streams.begin()->second == std::string(v.begin(), v.end()));
    ASSERT_TRUE(BMReactiveBufment(h));
    BMDropBufment(h, m_xid);
}

TEST_F(Bufment, CompressedStreamsReadBackAndWalkBackOverFrames)
{
    for (bool bLzo : {false, true}) {
        SCOPED_TRACE(bLzo ? "LZO" : "LZMA");
        SMThreadVarP_t vars = SMVars();
        vars->bCfgDbBufmentUseSize = TRUE;
        vars->bCfgDbBufmentLzopCompress = bLzo;
        vars->CfgDbBufmentCacheSize = 16384;
        Handle_t h = BMCreateBufment(kUserTs, m_xid);
        ASSERT_NE(h, nullptr);
        std::vector<uint8_t> all;
        // A 10-byte item after 16376 gathered bytes: the block goes first.
        const std::vector<uint8_t> a = Words(16376, 1), b = Words(10, 2);
        ASSERT_TRUE(BMWriteBufmentCompression(h, a.data(), a.size(), m_xid));
        EXPECT_EQ(BMGetBufmentCurPos(h), 0u) << "still gathered";
        ASSERT_TRUE(BMWriteBufmentCompression(h, b.data(), b.size(), m_xid));
        EXPECT_GT(BMGetBufmentCurPos(h), 8u) << "one frame written";
        all.insert(all.end(), a.begin(), a.end());
        all.insert(all.end(), b.begin(), b.end());
        for (uint32_t i = 0; i < 40; ++i) {
            const std::vector<uint8_t> it = i % 7 == 0 ? Bytes(5000 + i, i) : Words(100 + i * 97, i);
            ASSERT_TRUE(BMWriteBufmentCompression(h, it.data(), it.size(), m_xid));
            all.insert(all.end(), it.begin(), it.end());
        }
        EXPECT_EQ(BMGetBufmentSize(h), all.size());
        EXPECT_EQ(BMGetBufmentItemCount(h), 42u);
        ASSERT_TRUE(BMResetBufmentCompression(h, TRUE, m_xid));
        EXPECT_EQ(Read(h, all.size(), true), all);
        // The stored bytes are frames: length, block, the same length.
        ASSERT_TRUE(BMResetBufment(h, FALSE, m_xid));
        const uint64_t lwStored = BMGetBufmentCurPos(h);
        ASSERT_TRUE(BMResetBufment(h, TRUE, m_xid));
        size_t nFrames = 0;
        for (uint64_t o = 0; o < lwStored; ++nFrames) {
            uint8_t len[4], tail[4];
            ASSERT_TRUE(BMReadBufment(h, len, 4));
            const uint32_t n = kv_get_le32(len);
            ASSERT_LE(o + 8 + n, lwStored);
            ASSERT_TRUE(BMBufmentSeek(h, n, TRUE));
            ASSERT_TRUE(BMReadBufment(h, tail, 4));
            EXPECT_EQ(kv_get_le32(tail), n);
            o += 8 + n;
        }
        EXPECT_GE(nFrames, 3u);
        EXPECT_LT(lwStored, all.size() / 2) << "words compress";
        // Backwards from the end across frame boundaries, then forwards.
        ASSERT_TRUE(BMResetBufment(h, TRUE, m_xid));
        ASSERT_TRUE(BMBufmentCompressionSeek(h, all.size() - 10, TRUE));
        EXPECT_EQ(Read(h, 10, true), std::vector<uint8_t>(all.end() - 10, all.end()));
        ASSERT_TRUE(BMBufmentCompressionSeek(h, 40000, FALSE));
        const size_t at = all.size() - 40000;
        EXPECT_EQ(Read(h, 20000, true), std::vector<uint8_t>(all.begin() + at, all.begin() + at + 20000));
        ASSERT_TRUE(BMBufmentCompressionSeek(h, at + 20000, FALSE));
        EXPECT_EQ(Read(h, 50, true), std::vector<uint8_t>(all.begin(), all.begin() + 50));
        EXPECT_FALSE(BMBufmentCompressionSeek(h, 51, FALSE)) << "before the start";
        BMDropBufment(h, m_xid);
    }
}

TEST_F(Bufment, AFrameLengthPastTheStreamIsRefused)
{
    SMVars()->bCfgDbBufmentUseSize = TRUE;
    SMVars()->CfgDbBufmentCacheSize = 8192;
    Handle_t h = BMCreateBufment(kUserTs, m_xid);
    ASSERT_NE(h, nullptr);
    const std::vector<uint8_t> v = Words(20000, 5);
    ASSERT_TRUE(BMWriteBufmentCompression(h, v.data(), v.size(), m_xid));
    ASSERT_TRUE(BMResetBufmentCompression(h, TRUE, m_xid));
    const uint64_t lwStored = BMGetBufmentSize(h);
    ASSERT_GT(lwStored, 0u);
    // The first frame's length made to reach past the stored bytes.
    uint8_t len[4];
    kv_put_le32(len, 0x7FFFFFF0u);
    ASSERT_TRUE(BMWriteBufment(h, len, 4, m_xid));
    ASSERT_TRUE(BMResetBufment(h, TRUE, m_xid));
    std::vector<uint8_t> out(100);
    EXPECT_FALSE(BMReadBufmentCompression(h, out.data(), out.size()));
    BMDropBufment(h, m_xid);
}

// With the asynchronous workers the stored frames are those the caller's
// own thread makes, byte for byte; reads through the read-ahead worker give
// the items back, also after a walk backwards.
TEST_F(Bufment, AsynchronousWorkersStoreTheSameFramesAndReadThemBack)
{
    std::vector<uint8_t> all;
    for (uint32_t i = 0; i < 16; ++i) {
        const std::vector<uint8_t> it = i % 5 == 0 ? Bytes(3000 + i, i) : Words(700 + i * 311, i);
        all.insert(all.end(), it.begin(), it.end());
    }
    for (bool bLzo : {false, true}) {
        SCOPED_TRACE(bLzo ? "LZO" : "LZMA");
        std::string aStored[2];
        for (int nAsync = 0; nAsync < 2; ++nAsync) {
            SMThreadVarP_t vars = SMVars();
            vars->bCfgDbBufmentUseSize = TRUE;
            vars->bCfgDbBufmentLzopCompress = bLzo;
            vars->CfgDbBufmentCacheSize = 8192;
            vars->CfgDbBufmentCompLevel = 1;
            vars->bCfgDbBufmentAsyncWrite = nAsync;
            vars->bCfgDbBufmentAsycnRead = nAsync;
            Handle_t h = BMCreateBufment(kUserTs, m_xid);
            ASSERT_NE(h, nullptr);
            for (size_t o = 0, k = 700; o < all.size(); o += k, k = k * 5 / 3 + 1)
                ASSERT_TRUE(BMWriteBufmentCompression(h, all.data() + o, std::min(k, all.size() - o), m_xid));
            ASSERT_TRUE(BMResetBufmentCompression(h, FALSE, m_xid));
            const uint64_t lwStored = BMGetBufmentCurPos(h);
            ASSERT_TRUE(BMResetBufment(h, TRUE, m_xid));
            aStored[nAsync] = std::string(lwStored, '\0');
            ASSERT_TRUE(BMReadBufment(h, aStored[nAsync].data(), lwStored));
            ASSERT_TRUE(BMResetBufment(h, TRUE, m_xid));
            EXPECT_EQ(Read(h, all.size(), true), all) << "async " << nAsync;
            ASSERT_TRUE(BMBufmentCompressionSeek(h, 30000, FALSE));
            const size_t at = all.size() - 30000;
            EXPECT_EQ(Read(h, 20000, true), std::vector<uint8_t>(all.begin() + at, all.begin() + at + 20000));
            EXPECT_EQ(Read(h, 10000, true), std::vector<uint8_t>(all.begin() + at + 20000, all.end()));
            uint8_t b;
            EXPECT_FALSE(BMReadBufmentCompression(h, &b, 1)) << "at the end";
            BMDropBufment(h, m_xid);
        }
        EXPECT_TRUE(aStored[0] == aStored[1]) << "the workers store what the caller would";
    }
    SMVars()->bCfgDbBufmentAsyncWrite = FALSE;
    SMVars()->bCfgDbBufmentAsycnRead = FALSE;
}

// Reading ahead: with the stream's pages written out and dropped from the
// pool, a reset to the head reads the first 2N extents ahead and entering
// extent e (a multiple of N) reads extents e + N to e + 2N - 1; with N 0
// nothing but the pages read is buffered.
TEST_F(Bufment, ReadsAheadByWholeExtents)
{
    const std::vector<uint8_t> v = Bytes(10 * kExtent, 9);
    for (Int_t n : {2, 0}) {
        SCOPED_TRACE(n);
        CFG_DB_BUFMENT_PREFETCH_EXTENTS = n;
        Handle_t h = BMCreateBufment(kUserTs, m_xid);
        ASSERT_NE(h, nullptr);
        ASSERT_TRUE(BMWriteBufment(h, v.data(), v.size(), m_xid));
        BufmentHandleP_t bh = static_cast<BufmentHandleP_t>(h);
        ASSERT_GE(bh->dwUsedExtentCnt, 10u);
        std::vector<PageIdPart_t> ext(bh->pArrExtent, bh->pArrExtent + bh->dwUsedExtentCnt);
        BMDeactiveBufment(h);
        ASSERT_TRUE(BUFFlushAll());
        ASSERT_TRUE(BUFDropSegment(bh->sipSeg));
        auto buffered = [&](size_t e, Id32_t p) {
            return BUFPrefetchDone(ext[e].wFileId, ext[e].dwPageId + p) != 0;
        };
        ASSERT_FALSE(buffered(1, 0));
        ASSERT_TRUE(BMReactiveBufment(h));
        ASSERT_TRUE(BMResetBufment(h, TRUE, m_xid));
        for (size_t e = 1; e < 4; e++)
            EXPECT_EQ(buffered(e, 7), n != 0) << "extent " << e;
        EXPECT_FALSE(buffered(4, 0));
        // Into extent 2: extents 4 and 5 are read ahead, 6 not yet.
        EXPECT_EQ(Read(h, 2 * kExtent + 10), std::vector<uint8_t>(v.begin(), v.begin() + 2 * kExtent + 10));
        EXPECT_EQ(buffered(4, 0), n != 0);
        EXPECT_EQ(buffered(5, 7), n != 0);
        EXPECT_FALSE(buffered(6, 0));
        ASSERT_TRUE(BMResetBufment(h, TRUE, m_xid));
        EXPECT_EQ(Read(h, v.size()), v);
        BMDropBufment(h, m_xid);
    }
    CFG_DB_BUFMENT_PREFETCH_EXTENTS = 4;
}

// A read-ahead reader that takes the last block hands the worker record to
// a worker with nothing to expand, which only gives it back: reads at the
// end then answer FALSE again and again without waiting for ever, and the
// stream can still be walked back and dropped. One frame, two, and many.
TEST_F(Bufment, AsynchronousReadsPastTheLastFrame)
{
    SMThreadVarP_t vars = SMVars();
    vars->bCfgDbBufmentUseSize = TRUE;
    vars->bCfgDbBufmentLzopCompress = TRUE;
    vars->CfgDbBufmentCacheSize = 4096;
    vars->bCfgDbBufmentAsycnRead = TRUE;
    for (size_t n : {size_t(1000), size_t(6000), size_t(40000)}) {
        SCOPED_TRACE(n);
        const std::vector<uint8_t> v = Words(n, (uint32_t)n);
        Handle_t h = BMCreateBufment(kUserTs, m_xid);
        ASSERT_NE(h, nullptr);
        for (size_t o = 0; o < n; o += 1000)
            ASSERT_TRUE(BMWriteBufmentCompression(h, v.data() + o, std::min<size_t>(1000, n - o), m_xid));
        ASSERT_TRUE(BMResetBufmentCompression(h, TRUE, m_xid));
        EXPECT_EQ(Read(h, n, true), v);
        uint8_t b = 0;
        for (int i = 0; i < 3; i++)
            EXPECT_FALSE(BMReadBufmentCompression(h, &b, 1)) << "at the end, read " << i;
        ASSERT_TRUE(BMBufmentCompressionSeek(h, 700, FALSE));
        EXPECT_EQ(Read(h, 700, true), std::vector<uint8_t>(v.end() - 700, v.end()));
        EXPECT_FALSE(BMReadBufmentCompression(h, &b, 1));
        BMDropBufment(h, m_xid);
    }
    vars->bCfgDbBufmentAsycnRead = FALSE;
}
