// Writing records into the log: what reaches the files (checked by the
// independent walker), piece geometry, LSN ranges of concurrent writers, the
// ring wrapping, compression on and off, and reading records back.
#include <algorithm>
#include <atomic>
#include <mutex>

#include "src/os/os_thread.h"
#include "tests/storage/log/log_test_util.h"

namespace {

struct Written {
    Lsn_t lsn;
    std::vector<uint8_t> data;
};

// Writes records of the given sizes (content from their index).
std::vector<Written> write_records(const std::vector<size_t> &vSizes, bool bCompressible, uint64_t seed0 = 1)
{
    std::vector<Written> v;
    for (size_t i = 0; i < vSizes.size(); ++i) {
        Written w;
        w.data = lt_record(seed0 + i, vSizes[i], bCompressible);
        w.lsn = LOGWrite(w.data.data(), (Size32_t)w.data.size());
        EXPECT_NE(w.lsn, 0u) << "record " << i;
        v.push_back(std::move(w));
    }
    return v;
}

void expect_walk_equals(const LtWalk &w, const std::vector<Written> &v)
{
    ASSERT_EQ(w.strError, "");
    ASSERT_EQ(w.vRecords.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(w.vRecords[i].lsn, v[i].lsn) << i;
        EXPECT_TRUE(w.vRecords[i].data == v[i].data) << i;
    }
}

} // namespace

TEST_F(LogTest, RecordsReachTheFilesAsWrittenWithAndWithoutCompression)
{
    make();
    for (Bool_t bComp : {FALSE, TRUE}) {
        SCOPED_TRACE(bComp);
        DB_CFG_LOG_COMPRESS_ENABLED = bComp;
        ASSERT_TRUE(start());
        std::vector<size_t> vSizes = {1, 2, 3, 100, 492, 493, 494, 495, 988, 989, 5000, 131072, 7, 20000};
        for (size_t i = 0; i < 300; ++i)
            vSizes.push_back(1 + (i * 7919) % 3000);
        std::vector<Written> v = write_records(vSizes, bComp != FALSE, bComp ? 1000 : 1);
        Lsn_t lsnFlushed = LOGFlush(0);
        EXPECT_GT(lsnFlushed, v.back().lsn);
        // Reading back through the module, from the ring and then the files.
        std::vector<uint8_t> buf(LOG_MAX_RECORD_SIZE);
        for (size_t i = 0; i < v.size(); i += 17) {
            Size32_t n = 0;
            ASSERT_TRUE(LOGRead(v[i].lsn, buf.data(), &n)) << i;
            ASSERT_EQ(n, v[i].data.size());
            EXPECT_EQ(memcmp(buf.data(), v[i].data.data(), n), 0);
        }
        stop();
        LtWalk w = lt_walk_logs(m_vLogPaths, v.front().lsn);
        expect_walk_equals(w, v);
        // The first record after a reset at 0 sits behind the head of block 1.
        EXPECT_EQ(v.front().lsn, 512u + 16u);
        // A reopen goes on after the last record.
        if (!bComp) {
            ASSERT_TRUE(reopen_after_last());
            Lsn_t lsn = LOGWrite("x", 1);
            EXPECT_GT(lsn, v.back().lsn);
            EXPECT_EQ(lsn % 512, 16u); // writing goes on in a fresh block
            stop();
        }
    }
}

TEST_F(LogTest, PieceGeometryFollowsTheBlockLayout)
{
    make();
    DB_CFG_LOG_COMPRESS_ENABLED = 0;
    ASSERT_TRUE(start());
    struct Case {
        size_t n;
        bool bFirstOfBlock;
        Lsn_t lsnOffset; // expected offset of the record in its block
        size_t dwPieces; // pieces the record is cut into
    };
    // Each record starts a fresh block (LOGWriteAtFirstOfBlock closes the
    // current one), so the layout of each is known exactly.
    const Case aCases[] = {
        {494, true, 16, 1}, {495, true, 16, 2}, {988, true, 16, 2}, {989, true, 16, 3}, {1, true, 16, 1}};
    std::vector<Lsn_t> vLsn;
    for (const Case &c : aCases) {
        std::vector<uint8_t> d = lt_record(c.n, c.n, false);
        Lsn_t lsn = LOGWriteAtFirstOfBlock(d.data(), (Size32_t)d.size());
        ASSERT_NE(lsn, 0u);
        EXPECT_EQ(lsn % 512, c.lsnOffset) << c.n;
        vLsn.push_back(lsn);
    }
    for (size_t i = 1; i < vLsn.size(); ++i) {
        // A record of n bytes from a block start takes ceil(n / 494) blocks.
        size_t n = aCases[i - 1].n;
        EXPECT_EQ((vLsn[i] - vLsn[i - 1]) / 512, (n + 493) / 494) << n;
    }
    // A record that fits in the rest of a started block stays in it; with
    // fewer than 3 bytes left the next record goes to the next block.
    std::vector<uint8_t> a = lt_record(1, 490, false), b = lt_record(2, 2, false);
    Lsn_t la = LOGWriteAtFirstOfBlock(a.data(), 490); // 16 + 492 = 508: 4 bytes left
    Lsn_t lb = LOGWrite(b.data(), 2);                 // 2 + 2 fits exactly
    Lsn_t lc = LOGWrite(b.data(), 1);                 // nothing left: next block
    EXPECT_EQ(lb, la + 492);
    EXPECT_EQ(lc, (lb & ~511ull) + 512 + 16);
    LOGFlush(0);
    stop();
    LtWalk w = lt_walk_logs(m_vLogPaths);
    EXPECT_EQ(w.strError, "");
    EXPECT_EQ(w.vRecords.size(), std::size(aCases) + 3);
}

TEST_F(LogTest, RecordsNoReaderCanReadAreRefused)
{
    make();
    ASSERT_TRUE(start());
    std::vector<uint8_t> big(LOG_MAX_RECORD_SIZE + 1, 'x');
    ELOGClearLastError();
    EXPECT_EQ(LOGWrite(big.data(), (Size32_t)big.size()), 0u);
    EXPECT_EQ(ELOGGetLastError(), LOGERR_RECORD_SIZE);
    EXPECT_EQ(LOGWrite(big.data(), 0), 0u);
    EXPECT_EQ(LOGWriteAtFirstOfBlock(big.data(), (Size32_t)big.size()), 0u);
    // The limit itself is accepted and reads back.
    Lsn_t lsn = LOGWrite(big.data(), LOG_MAX_RECORD_SIZE);
    ASSERT_NE(lsn, 0u);
    std::vector<uint8_t> out(LOG_MAX_RECORD_SIZE);
    Size32_t n = 0;
    ASSERT_TRUE(LOGRead(lsn, out.data(), &n));
    EXPECT_EQ(n, LOG_MAX_RECORD_SIZE);
}

namespace {

struct WriterArg {
    int nId;
    int nRecords;
    std::mutex *pMutex;
    std::vector<Written> *pOut;
    bool bFlushEach;
};

void *writer_thread(void *p)
{
    WriterArg *a = static_cast<WriterArg *>(p);
    std::vector<Written> mine;
    for (int i = 0; i < a->nRecords; ++i) {
        size_t n = 1 + ((size_t)(a->nId * 7919 + i * 104729) % 3000);
        if (i % 50 == 0)
            n = 6000;
        Written w;
        w.data = lt_record((uint64_t)a->nId << 32 | (uint64_t)i, n, i % 4 == 0);
        w.lsn = LOGWrite(w.data.data(), (Size32_t)n);
        if (a->bFlushEach && i % 25 == 0 && w.lsn != 0 && LOGFlush(w.lsn) < w.lsn)
            w.lsn = 0;
        mine.push_back(std::move(w));
    }
    std::lock_guard<std::mutex> g(*a->pMutex);
    a->pOut->insert(a->pOut->end(), mine.begin(), mine.end());
    return nullptr;
}

} // namespace

TEST_F(LogTest, ConcurrentWritersGetDisjointRangesAndTheRingWraps)
{
    make(2, 8193, 4);
    DB_CFG_LOG_COMPRESS_ENABLED = 0; // compression is covered above; here the ring has to wrap
    ASSERT_TRUE(start());
    std::mutex m;
    std::vector<Written> all;
    const int nThreads = 4;
    WriterArg args[nThreads];
    Thread_t ids[nThreads];
    for (int t = 0; t < nThreads; ++t) {
        args[t] = WriterArg{t, 800, &m, &all, t == 0};
        ids[t] = OSCreateThread(writer_thread, &args[t], 0, "log_test_writer");
        ASSERT_NE(ids[t], 0);
    }
    for (int t = 0; t < nThreads; ++t)
        OSWaitThreadToFinish(ids[t]);
    ASSERT_EQ(all.size(), (size_t)nThreads * 800);
    LOGFlush(0);
    // The ring (4096 blocks, 2 MiB) has gone round more than once.
    EXPECT_GT(log_load64(&LOG_g_lsnWriteBufferBaseLSN), 0u);
    std::sort(all.begin(), all.end(), [](const Written &a, const Written &b) { return a.lsn < b.lsn; });
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_NE(all[i].lsn, 0u);
    for (size_t i = 1; i < all.size(); ++i)
        ASSERT_LT(all[i - 1].lsn, all[i].lsn);
    // The walker rebuilds exactly these records at exactly these LSNs: no
    // two reservations overlapped.
    stop();
    LtWalk w = lt_walk_logs(m_vLogPaths, all.front().lsn);
    expect_walk_equals(w, all);
}

TEST_F(LogTest, ATornLastBlockEndsTheLogButADamagedInnerBlockIsAnError)
{
    make(1, 4097, 1);
    DB_CFG_LOG_COMPRESS_ENABLED = 0;
    ASSERT_TRUE(start());
    std::vector<Written> v = write_records(std::vector<size_t>(40, 700), false);
    LOGFlush(0);
    stop();
    // The first segment's head is block 1; LSN L is at block 1 + L / 512.
    auto flip = [&](Lsn_t lsn) {
        int fd = open(m_vLogPaths[0].c_str(), O_RDWR);
        ASSERT_GE(fd, 0);
        off_t off = (off_t)((1 + lsn / 512) * 512 + 100);
        uint8_t b = 0;
        ASSERT_EQ(pread(fd, &b, 1, off), 1);
        b ^= 0x55;
        ASSERT_EQ(pwrite(fd, &b, 1, off), 1);
        close(fd);
    };
    auto scan = [&](std::vector<Lsn_t> *pv) {
        Handle_t h = LOGOpenScan(v.front().lsn);
        std::vector<uint8_t> buf(LOG_MAX_RECORD_SIZE);
        Size32_t n;
        Lsn_t lsn;
        ELOGClearLastError();
        while (LOGReadNext(h, buf.data(), &n, &lsn))
            pv->push_back(lsn);
        LOGCloseScan(h);
        return ELOGGetLastError();
    };
    // The last block written, torn: the log ends before the record that
    // ends in it.
    Lsn_t lastBlock = lt_walk_logs(m_vLogPaths).lsnEnd - 512;
    ASSERT_GT(lastBlock, v.back().lsn);
    flip(lastBlock);
    ASSERT_TRUE(start(false));
    std::vector<Lsn_t> got;
    EXPECT_NE(scan(&got), LOGERR_FILE_IO);
    ASSERT_FALSE(got.empty());
    EXPECT_LT(got.back(), lastBlock);
    EXPECT_EQ(got.size(), v.size() - 1);
    stop();
    flip(lastBlock); // mend it
    // A damaged block with good blocks after it is an error, not an end.
    flip(v[10].lsn & ~511ull);
    ASSERT_TRUE(start(false));
    got.clear();
    EXPECT_EQ(scan(&got), LOGERR_FILE_IO);
    EXPECT_LT(got.size(), 10u);
}
