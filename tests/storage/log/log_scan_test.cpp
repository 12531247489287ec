// Scans: the serial scan and the parallel scan with 1, 2, 4 and 8 readers
// hand the same records in the same order, across chunk borders, compressed
// or not, with their change-vector headers; the parallel scan's memory limit
// makes it ask the consumer to free and then goes on; the block-written scan
// returns the entries written.
#include <atomic>

#include "src/os/os_thread.h"
#include "src/storage/log/log_parallel.h"
#include "tests/storage/log/log_test_util.h"

namespace {

// A transaction record: the 24-byte header (change-vector bytes at 4), then
// vectors of a 9-byte head (page u32, file u16, size u16, type u8) and their
// content, whose first 8 bytes are the page sequence.
std::vector<uint8_t> txn_record(uint64_t seed, int nVectors, size_t dwContent)
{
    std::vector<uint8_t> v(24, 0);
    for (int i = 0; i < nVectors; ++i) {
        uint8_t h[9];
        kv_put_le32(h, (uint32_t)(seed * 31 + (uint64_t)i));
        kv_put_le16(h + 4, (uint16_t)(i % 7));
        kv_put_le16(h + 6, (uint16_t)dwContent);
        h[8] = 69; // a leaf index page record
        v.insert(v.end(), h, h + 9);
        std::vector<uint8_t> c = lt_record(seed + (uint64_t)i, dwContent, seed % 2 == 0);
        kv_put_le64(c.data(), seed * 1000 + (uint64_t)i); // page sequence
        v.insert(v.end(), c.begin(), c.end());
    }
    kv_put_le32(v.data() + 4, (uint32_t)(v.size() - 24));
    return v;
}

struct Rec {
    Lsn_t lsn;
    std::vector<uint8_t> data;
    bool operator==(const Rec &o) const { return lsn == o.lsn && data == o.data; }
};

std::vector<Rec> serial_scan(Lsn_t lsnStart)
{
    std::vector<Rec> v;
    Handle_t h = LOGOpenScan(lsnStart);
    EXPECT_NE(h, nullptr);
    std::vector<uint8_t> buf(LOG_MAX_RECORD_SIZE);
    Size32_t n;
    Lsn_t lsn;
    while (LOGReadNext(h, buf.data(), &n, &lsn))
        v.push_back({lsn, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
    LOGCloseScan(h);
    return v;
}

// The parallel scan; frees as it goes (every dwFreeEvery records) and when
// the readers wait for memory.
std::vector<Rec> parallel_scan(Lsn_t lsnStart, size_t dwFreeEvery, int *pnWaits, std::string *pstrError)
{
    std::vector<Rec> v;
    Handle_t h = LOGOpenParallelScan(lsnStart);
    if (h == nullptr) {
        *pstrError = "open failed";
        return v;
    }
    Caddr_t sLast = nullptr;
    for (;;) {
        Caddr_t s;
        Size32_t n;
        Lsn_t lsn;
        Handle_t hCv;
        Count32_t dwCount;
        if (!LOGParallelScanReadNext(h, &s, &n, &lsn, &hCv, &dwCount)) {
            if (n == 0)
                break;
            if (ELOGGetLastError() == LOGERR_PARALLEL_WAIT && sLast != nullptr) {
                ++*pnWaits;
                LOGParallelScanFreeMem(h, sLast);
                continue;
            }
            *pstrError = "read failed";
            break;
        }
        v.push_back({lsn, std::vector<uint8_t>(s, s + n)});
        // The change-vector headers follow the record's vectors.
        const ChangeVectorHeader_t *cv = static_cast<const ChangeVectorHeader_t *>(hCv);
        size_t off = 24;
        for (Count32_t i = 0; i < dwCount; ++i) {
            if (cv[i].PageId.dwPageId != kv_get_le32(s + off) || cv[i].wLogSize != kv_get_le16(s + off + 6) ||
                cv[i].lwPageSeq != kv_get_le64(s + off + 9)) {
                *pstrError = "change-vector header " + std::to_string(i) + " of " + std::to_string(lsn);
                break;
            }
            off += 9 + cv[i].wLogSize;
        }
        if (off != n)
            *pstrError = "change-vector headers do not cover " + std::to_string(lsn);
        sLast = s;
        if (dwFreeEvery != 0 && v.size() % dwFreeEvery == 0)
            LOGParallelScanFreeMem(h, s);
    }
    LOGCloseParallelScan(h);
    return v;
}

} // namespace

TEST_F(LogTest, SerialAndParallelScansHandTheSameRecords)
{
    make(2, 8193, 4);
    DB_CFG_LOG_SINGLE_READ_BLOCKS = 64; // many chunk borders
    ASSERT_TRUE(start());
    std::vector<Rec> written;
    for (uint64_t i = 0; i < 1500; ++i) {
        std::vector<uint8_t> r = txn_record(i, 1 + (int)(i % 5), 20 + (size_t)(i * 37 % 900));
        Lsn_t lsn = LOGWrite(r.data(), (Size32_t)r.size());
        ASSERT_NE(lsn, 0u);
        written.push_back({lsn, r});
    }
    LOGFlush(0);
    std::vector<Rec> serial = serial_scan(written.front().lsn);
    ASSERT_EQ(serial.size(), written.size());
    EXPECT_TRUE(serial == written);
    for (Count_t nReaders : {1u, 2u, 4u, 8u}) {
        SCOPED_TRACE(nReaders);
        DB_CFG_LOG_PARALLEL_READ_TREAD_NUMBER = nReaders;
        int nWaits = 0;
        std::string strError;
        std::vector<Rec> par = parallel_scan(written.front().lsn, 0, &nWaits, &strError);
        EXPECT_EQ(strError, "");
        ASSERT_EQ(par.size(), serial.size());
        EXPECT_TRUE(par == serial);
    }
    // A scan started in the middle of the log returns nothing before its
    // start, in either form.
    Lsn_t mid = written[700].lsn;
    std::vector<Rec> tailSerial = serial_scan(mid);
    int nWaits = 0;
    std::string strError;
    std::vector<Rec> tailPar = parallel_scan(mid, 0, &nWaits, &strError);
    EXPECT_EQ(strError, "");
    ASSERT_EQ(tailSerial.size(), written.size() - 700);
    EXPECT_TRUE(tailPar == tailSerial);
}

TEST_F(LogTest, ParallelScanWaitsForTheConsumerUnderItsMemoryLimit)
{
    make(1, 8193, 4);
    DB_CFG_LOG_SINGLE_READ_BLOCKS = 32;
    DB_CFG_LOG_PARALLEL_READ_TREAD_NUMBER = 4;
    DB_CFG_LOG_COMPRESS_ENABLED = 0;
    ASSERT_TRUE(start());
    std::vector<Rec> written;
    for (uint64_t i = 0; i < 800; ++i) {
        std::vector<uint8_t> r = txn_record(i * 2 + 1, 2, 400);
        Lsn_t lsn = LOGWrite(r.data(), (Size32_t)r.size());
        written.push_back({lsn, r});
    }
    LOGFlush(0);
    // 64 KiB: four chunks in flight fill it.  1 byte: every reader waits
    // once its result is in, often before the consumer's first chunk is; the
    // scan must wait for that chunk, not fail while it has nothing to free.
    for (Size64_t lwLimit : {Size64_t(64 * 1024), Size64_t(1)}) {
        SCOPED_TRACE(lwLimit);
        DB_CFG_LOG_PARALLEL_MAX_RESULT_BYTES = lwLimit;
        int nWaits = 0;
        std::string strError;
        std::vector<Rec> par = parallel_scan(written.front().lsn, 0, &nWaits, &strError);
        EXPECT_EQ(strError, "");
        EXPECT_GT(nWaits, 0); // 1.4 MB of records through the limit
        ASSERT_EQ(par.size(), written.size());
        EXPECT_TRUE(par == written);
    }
    DB_CFG_LOG_PARALLEL_MAX_RESULT_BYTES = 256ull * 1024 * 1024;
}

namespace {

// Writes n records of 1 to 3 vectors of 300 to 999 bytes and makes them
// durable; what was written, with the LSNs (none from a write that failed).
std::vector<Rec> write_txn_records(uint64_t n)
{
    std::vector<Rec> written;
    for (uint64_t i = 0; i < n; ++i) {
        std::vector<uint8_t> r = txn_record(i, 1 + (int)(i % 3), 300 + (size_t)(i * 53 % 700));
        Lsn_t lsn = LOGWrite(r.data(), (Size32_t)r.size());
        EXPECT_NE(lsn, 0u);
        if (lsn != 0)
            written.push_back({lsn, r});
    }
    LOGFlush(0);
    return written;
}

struct SharedScan {
    Lsn_t lsnStart = 0;
    std::atomic<int> *pnDone = nullptr;
    std::vector<Rec> vGot;
};

void *shared_scan_body(void *pArg)
{
    SharedScan *p = static_cast<SharedScan *>(pArg);
    p->vGot = serial_scan(p->lsnStart);
    ++*p->pnDone;
    return nullptr;
}

} // namespace

// Serial scans on several threads share the read buffer: each loads the
// runs it misses with the buffer lock let go during the file read, while the
// others read what is loaded, take other segments for their own loads, or
// wait when every segment is being filled; the buffer is forgotten again and
// again meanwhile, so loads in flight are thrown away. Every scan still
// hands every record, whole and in order.
TEST_F(LogTest, SerialScansOnSeveralThreadsShareTheReadBuffer)
{
    make(2, 8193, 4);
    DB_CFG_LOG_IO_PAGE_NUM = 1024; // four segments of 512 KiB
    ASSERT_TRUE(start());
    ASSERT_EQ(LOG_g_dwReadBufferSegments, 4u);
    const std::vector<Rec> written = write_txn_records(5000);
    ASSERT_EQ(written.size(), 5000u);
    ASSERT_GT(written.back().lsn - written.front().lsn, (Lsn_t)4 * 1024 * 512)
        << "the log outgrows the buffer";
    constexpr int kScans = 5;
    std::atomic<int> nDone{0};
    SharedScan aScans[kScans];
    Thread_t aThreads[kScans];
    for (int i = 0; i < kScans; ++i) {
        aScans[i].lsnStart = written.front().lsn;
        aScans[i].pnDone = &nDone;
        aThreads[i] = OSCreateThread(shared_scan_body, &aScans[i], 0, "shared scan");
        ASSERT_NE(aThreads[i], 0);
    }
    while (nDone < kScans) {
        log_read_buffer_invalidate();
        os_sleep(1);
    }
    for (int i = 0; i < kScans; ++i)
        OSWaitThreadToFinish(aThreads[i]);
    for (int i = 0; i < kScans; ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(aScans[i].vGot.size(), written.size());
        EXPECT_TRUE(aScans[i].vGot == written);
    }
}

// The read-ahead of a serial scan: its loaders read the runs of the window
// ahead of the position the scan reports and no further, and what they read
// serves the scan without another file read; the scan with the read-ahead
// following it hands every record, whole and in order, to the log's end.
TEST_F(LogTest, ReadAheadLoadsTheWindowAheadOfTheScanAndServesIt)
{
    struct Settings {
        Count_t dwLoads = DB_CFG_LOG_SCAN_AHEAD_LOADS, dwRuns = DB_CFG_LOG_SCAN_AHEAD_RUNS;
        ~Settings()
        {
            DB_CFG_LOG_SCAN_AHEAD_LOADS = dwLoads;
            DB_CFG_LOG_SCAN_AHEAD_RUNS = dwRuns;
        }
    } saved;
    DB_CFG_LOG_SCAN_AHEAD_LOADS = 2;
    DB_CFG_LOG_SCAN_AHEAD_RUNS = 4;
    make(2, 8193, 4);
    ASSERT_TRUE(start());
    ASSERT_EQ(LOG_g_dwReadBufferSegments, 16u);
    const std::vector<Rec> written = write_txn_records(5000);
    ASSERT_EQ(written.size(), 5000u);
    const Size64_t lwRun = (Size64_t)DB_CFG_LOG_IO_PAGE_NUM * LOG_BLOCK_BYTES;
    const Lsn_t lsnFirst = written.front().lsn;
    ASSERT_GT(written.back().lsn - lsnFirst, 16 * lwRun) << "the log outgrows the read buffer";
    log_read_buffer_invalidate();

    Handle_t hAhead = LOGOpenReadAhead(lsnFirst);
    ASSERT_NE(hAhead, nullptr);
    // The scan has not moved: the loaders read the strides that start
    // within four runs of it (five when it starts inside its first block),
    // and no more however long they are left.
    const Lsn_t lsnBase = LOG_BLOCK_LSN(lsnFirst);
    const Uint64_t lwWindowLoads = lsnFirst > lsnBase ? 5 : 4;
    for (int i = 0; i < 10000 && LOGReadAheadLoads(hAhead) < lwWindowLoads; ++i)
        os_sleep(1);
    os_sleep(50);
    const Uint64_t lwLoads = LOGReadAheadLoads(hAhead);
    EXPECT_EQ(lwLoads, lwWindowLoads);
    // What they read is what the scan walks next: no file read for the
    // records of the first four runs (their progress is reported only
    // once the scan is past them, so no loader reads meanwhile either).
    const Uint64_t lwFileReads = logStat.lwLogRead;
    Handle_t hScan = LOGOpenScan(lsnFirst);
    ASSERT_NE(hScan, nullptr);
    std::vector<Rec> got;
    std::vector<uint8_t> buf(LOG_MAX_RECORD_SIZE);
    Size32_t n = 0;
    Lsn_t lsn = 0;
    while (LOGReadNext(hScan, buf.data(), &n, &lsn)) {
        got.push_back({lsn, std::vector<uint8_t>(buf.begin(), buf.begin() + n)});
        if (lsn + n < lsnBase + 4 * lwRun - 8192)
            EXPECT_EQ(logStat.lwLogRead, lwFileReads) << "record at " << lsn;
        else
            LOGReadAheadProgress(hAhead, lsn);
    }
    LOGCloseScan(hScan);
    EXPECT_GT(LOGReadAheadLoads(hAhead), lwLoads);
    LOGCloseReadAhead(hAhead);
    ASSERT_EQ(got.size(), written.size());
    EXPECT_TRUE(got == written);
}

TEST_F(LogTest, BlockWrittenEntriesComeBackInSequenceOrder)
{
    make(2, 4097, 1);
    ASSERT_TRUE(start());
    // Nothing written yet: the scan ends at once.
    Handle_t h = LOGOpenBWRScan(0);
    BWRLog_t e;
    EXPECT_FALSE(LOGReadBWRNext(h, &e));
    LOGCloseBWRScan(h);
    std::vector<BWRLog_t> in;
    for (uint64_t i = 0; i < 95; ++i)
        in.push_back(BWRLog_t{600 + i * 10, (3ull << 32) | i, i + 7});
    // Entries below the restart point are dropped.
    BWRLog_t old{100, 1, 1};
    LogWriteBWR(&old, 1);
    LogWriteBWR(in.data(), in.size());
    // Three full pages (90 entries) reach the file; the page being filled
    // stays in the ring.
    LOGFlush(0);
    LOGActivateLogFlush();
    for (int i = 0; i < 200 && log_load32(&LOG_g_dwBWRFlushNextOffset) < 3 * 512; ++i)
        usleep(5000);
    h = LOGOpenBWRScan(0);
    std::vector<BWRLog_t> out;
    while (LOGReadBWRNext(h, &e))
        out.push_back(e);
    LOGCloseBWRScan(h);
    ASSERT_EQ(out.size(), 90u);
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].pipPage, in[i].pipPage);
        EXPECT_EQ(out[i].lwPageSeq, in[i].lwPageSeq);
        // Every entry carries the highest flush LSN of its page.
        EXPECT_EQ(out[i].lsnFlush, in[i / 30 * 30 + 29].lsnFlush);
    }
}
