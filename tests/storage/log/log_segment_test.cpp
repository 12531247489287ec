// Log files and segments: creation geometry, the restart point freeing
// segments only after the control file holds it, and split, extension,
// shrink and merge leaving files whose segments tile them after a reopen.
#include <algorithm>

#include "tests/storage/log/log_test_util.h"

namespace {

// The segment heads of a file as the walker reads them.
std::vector<LtSegment> segments_of(const std::string &strPath)
{
    LtFile f;
    std::string strWhy;
    EXPECT_TRUE(lt_read_file(strPath, &f, &strWhy)) << strWhy;
    return f.vSegs;
}

struct Written_t {
    Lsn_t lsn;
    std::vector<uint8_t> data;
};

std::vector<Written_t> write_n(int n, size_t dwSize, uint64_t seed)
{
    std::vector<Written_t> v;
    for (int i = 0; i < n; ++i) {
        Written_t w;
        w.data = lt_record(seed + (uint64_t)i, dwSize, false);
        w.lsn = LOGWrite(w.data.data(), (Size32_t)w.data.size());
        EXPECT_NE(w.lsn, 0u);
        v.push_back(std::move(w));
    }
    return v;
}

// Every record is read back by a serial scan from the restart point.
void expect_scan_has(const std::vector<Written_t> &v)
{
    Handle_t h = LOGOpenScan(v.front().lsn);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> buf(LOG_MAX_RECORD_SIZE);
    Size32_t n;
    Lsn_t lsn;
    for (const Written_t &w : v) {
        ASSERT_TRUE(LOGReadNext(h, buf.data(), &n, &lsn)) << w.lsn;
        ASSERT_EQ(lsn, w.lsn);
        ASSERT_EQ(n, w.data.size());
        ASSERT_EQ(memcmp(buf.data(), w.data.data(), n), 0);
    }
    EXPECT_FALSE(LOGReadNext(h, buf.data(), &n, &lsn));
    LOGCloseScan(h);
}

} // namespace

TEST_F(LogTest, CreationGeometry)
{
    make(1);
    ASSERT_TRUE(start(false));
    struct Case {
        uint64_t lwInit;
        uint64_t dwSegInit;
        uint64_t lwReal;
        std::vector<uint64_t> vHeads;
        std::vector<uint64_t> vBlocks;
    };
    const Case aCases[] = {
        {0, 1, 4097, {1, 2049}, {2047, 2047}},
        {0, 4, 8193, {1, 2049, 4097, 6145}, {2047, 2047, 2047, 2047}},
        {10000, 4, 10000, {1, 2501, 5001, 7501}, {2499, 2499, 2499, 2498}},
        {100, 1, 4097, {1, 2049}, {2047, 2047}},
    };
    int i = 0;
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.lwInit);
        LogFileDesc_t d{};
        std::string strPath = m_home.Join("new" + std::to_string(i++) + ".log");
        strcpy(d.szPath, strPath.c_str());
        d.lwInitBlocks = c.lwInit;
        d.dwSegInitNum = c.dwSegInit;
        d.lwNextBlocks = 2048;
        ASSERT_TRUE(LOGCreateLogFile(&d));
        EXPECT_EQ(d.lwRealBlocks, c.lwReal);
        std::vector<uint8_t> raw = lt_raw_file(strPath);
        EXPECT_EQ(raw.size(), c.lwReal * 512);
        std::vector<LtSegment> v = segments_of(strPath);
        ASSERT_EQ(v.size(), c.vHeads.size());
        for (size_t k = 0; k < v.size(); ++k) {
            EXPECT_EQ(v[k].lwHeadBlock, c.vHeads[k]);
            EXPECT_EQ(v[k].lwBlocks, c.vBlocks[k]);
            EXPECT_EQ(v[k].lsnStart, 0u);
        }
        // The file head carries the descriptor; the control file lists it.
        EXPECT_EQ(kv_get_le64(raw.data() + 40), c.lwReal);
        EXPECT_EQ(kv_get_le64(raw.data() + 8), m_db.dbDesc.lwVerifyCode);
        LogFileDesc_t back;
        EXPECT_TRUE(CRFGetLogGroupDesc(d.wFileId, &back));
        EXPECT_STREQ(back.szPath, strPath.c_str());
    }
    // 10000 blocks of 512 bytes.
    EXPECT_EQ(lt_raw_file(m_home.Join("new2.log")).size(), 5120000u);
    // Bad sizes are refused before anything is made.
    LogFileDesc_t bad{};
    strcpy(bad.szPath, m_home.Join("bad.log").c_str());
    bad.lwInitBlocks = 1ull << 32;
    ELOGClearLastError();
    EXPECT_FALSE(LOGCreateLogFile(&bad));
    EXPECT_EQ(ELOGGetLastError(), LOGERR_BAD_SIZES);
    EXPECT_NE(access(bad.szPath, F_OK), 0);
}

TEST_F(LogTest, RestartPointFreesOnlyWhollyPassedSegmentsOnceTheControlFileHasIt)
{
    make(1, 8193, 4); // 4 segments of 2047 blocks
    DB_CFG_LOG_COMPRESS_ENABLED = 0;
    ASSERT_TRUE(start());
    // About 2.5 segments of records.
    std::vector<Written_t> v = write_n(2600, 1000, 1);
    LOGFlush(0);
    const Lsn_t segEnd0 = 512 + 2047 * 512; // the first segment starts at 512
    ASSERT_GT(v.back().lsn, 2 * segEnd0);
    // A restart point (a record's LSN) inside segment 1 frees segment 0 only.
    auto itR =
        std::find_if(v.begin(), v.end(), [&](const Written_t &w) { return w.lsn >= segEnd0 + 100 * 512; });
    ASSERT_NE(itR, v.end());
    Lsn_t R = itR->lsn;
    // With the control file gone the move is refused and nothing changes.
    CRFDismount();
    EXPECT_FALSE(LOGSetRestartLsn(R));
    EXPECT_EQ(LOGGetRestartLsn(), 512u);
    ASSERT_TRUE(CRFMount(m_db.strCtrlFile.c_str()));
    EXPECT_TRUE(LOGIsLogFileActive(0));
    LogSegContextP_t c = LOGFindLogSegBegin();
    ASSERT_NE(c, nullptr);
    ASSERT_TRUE(LOGFindLogSegNext(c));
    EXPECT_STREQ(c->sSegStatus, "inuse");
    LOGFindLogSegEnd(c);

    ASSERT_TRUE(LOGSetRestartLsn(R));
    DatabaseDesc_t db;
    ASSERT_TRUE(CRFGetDatabaseDesc(&db));
    EXPECT_EQ(db.lsnRestartLSN, R);
    std::vector<std::string> vStatus;
    std::vector<Lsn_t> vStart;
    c = LOGFindLogSegBegin();
    while (LOGFindLogSegNext(c)) {
        vStatus.push_back(c->sSegStatus);
        vStart.push_back(c->lsnStartLSN);
    }
    LOGFindLogSegEnd(c);
    ASSERT_EQ(vStatus.size(), 4u);
    EXPECT_EQ(vStatus[0], "reuse");
    EXPECT_EQ(vStatus[1], "inuse");
    EXPECT_EQ(vStatus[2], "inuse");
    EXPECT_EQ(vStart[1], segEnd0);

    // After a reopen reading starts at the restart point and finds every
    // record from it on.
    Lsn_t last = v.back().lsn;
    stop();
    ASSERT_TRUE(start(true, last));
    Handle_t h = LOGOpenScan(0);
    std::vector<uint8_t> buf(LOG_MAX_RECORD_SIZE);
    Size32_t n;
    Lsn_t lsn;
    ASSERT_TRUE(LOGReadNext(h, buf.data(), &n, &lsn));
    auto it = std::find_if(v.begin(), v.end(), [&](const Written_t &w) { return w.lsn >= R; });
    ASSERT_NE(it, v.end());
    EXPECT_EQ(lsn, it->lsn);
    LOGCloseScan(h);
    std::vector<Written_t> rest(it, v.end());
    expect_scan_has(rest);
}

TEST_F(LogTest, SplitExtendMergeAndShrinkKeepTheFileTiled)
{
    // One file of 2 segments, growing by 2048 blocks up to 16384.
    make(1, 4097, 1);
    {
        // Allow the file to grow (the maker fixes its maximum at its size).
        ASSERT_TRUE(CRFStartup() && CRFMount(m_db.strCtrlFile.c_str()));
        LogFileDesc_t d;
        ASSERT_TRUE(CRFGetLogGroupDesc(0, &d));
        ASSERT_TRUE(CRFDropLogGroup(0, TRUE));
        d.lwMaxBlocks = 16384;
        d.lwNextBlocks = 2048;
        ASSERT_TRUE(CRFCreateLogGroup(&d));
        CRFDismount();
        CRFShutdown();
    }
    DB_CFG_LOG_COMPRESS_ENABLED = 0;
    ASSERT_TRUE(start());
    // Fill both segments and more: the log grows by extension segments.
    std::vector<Written_t> v = write_n(5000, 1000, 7);
    LOGFlush(0);
    std::vector<LtSegment> segs = segments_of(m_vLogPaths[0]);
    ASSERT_GE(segs.size(), 3u);
    EXPECT_EQ(segs[2].dwType, (uint32_t)LST_EXTEND_ORIGIN);
    expect_scan_has(v);
    // A restart point near the end of the first segment splits it when no
    // free segment is left: move it, write on, and check after a reopen.
    Lsn_t R = v[v.size() - 10].lsn;
    ASSERT_TRUE(LOGSetRestartLsn(R));
    std::vector<Written_t> v2 = write_n(3000, 1000, 9000);
    LOGFlush(0);
    Lsn_t last = v2.back().lsn;
    stop();
    std::vector<LtSegment> after = segments_of(m_vLogPaths[0]); // tiles the file, or fails
    EXPECT_GE(after.size(), segs.size());
    ASSERT_TRUE(start(true, last));
    std::vector<Written_t> tail(v.end() - 10, v.end());
    tail.insert(tail.end(), v2.begin(), v2.end());
    expect_scan_has(tail);
    // Free the old segments (restart point at the end), then shrink: only
    // free extension segments at the end of the file go.
    ASSERT_TRUE(LOGSetRestartLsn(last));
    Size64_t lwBefore = LOGGetLogTotalSize();
    LOGForceShrink(0);
    EXPECT_LE(LOGGetLogTotalSize(), lwBefore);
    stop();
    std::vector<LtSegment> shrunk = segments_of(m_vLogPaths[0]);
    EXPECT_FALSE(shrunk.empty());
    ASSERT_TRUE(start(true, last));
    Lsn_t lsnNew = LOGWrite("after shrink", 12);
    EXPECT_GT(lsnNew, last);
    LOGFlush(0);
}

// A reset at an earlier LSN clears the rest of the segment, the blocks far
// past the first request of zero blocks too: no block of the abandoned
// records is left to be read as part of the new log.
TEST_F(LogTest, ResetClearsEveryLaterBlockOfItsSegment)
{
    make(1, 4097); // one segment of 4096 blocks
    DB_CFG_LOG_COMPRESS_ENABLED = 0;
    ASSERT_TRUE(start());
    std::vector<Written_t> v = write_n(600, 1500, 7); // about 1800 blocks
    LOGFlush(0);
    const Lsn_t P = v[20].lsn;
    ASSERT_GT(v.back().lsn, P + 4 * DB_CFG_LOG_IO_PAGE_NUM * 512) << "records far past the first request";
    stop();
    ASSERT_TRUE(start(true, P)) << ELOGGetLastErrorMsg();
    stop();

    LtWalk w = lt_walk_logs(m_vLogPaths);
    EXPECT_EQ(w.strError, "");
    ASSERT_FALSE(w.vRecords.empty());
    EXPECT_EQ(w.vRecords.back().lsn, P);
    // Every redo block past the one where record P ends (where the next
    // record began) is empty now, in the segment that holds it and in any
    // later one the reset freed.
    const Lsn_t lsnAfterP = v[21].lsn;
    LtFile f;
    std::string strWhy;
    ASSERT_TRUE(lt_read_file(m_vLogPaths[0], &f, &strWhy)) << strWhy;
    size_t nLater = 0;
    for (const LtSegment &seg : f.vSegs) {
        if (seg.bForBWR)
            continue;
        for (uint64_t k = 0; k < seg.lwBlocks; ++k) {
            if (seg.lsnStart != 0 && seg.lsnStart + k * 512 <= (lsnAfterP & ~(Lsn_t)511))
                continue;
            const uint8_t *blk = f.bytes.data() + (seg.lwHeadBlock + 1 + k) * 512;
            nLater++;
            ASSERT_TRUE(std::all_of(blk + 8, blk + 512, [](uint8_t c) { return c == 0; }))
                << "segment at " << seg.lwHeadBlock << ", block " << k;
        }
    }
    EXPECT_GT(nLater, 4 * (size_t)DB_CFG_LOG_IO_PAGE_NUM);
}
