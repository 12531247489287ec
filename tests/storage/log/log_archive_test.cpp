// Archiving: archive files hold the online blocks byte for byte under their
// pattern's names, roll over into the next file when full, answer range
// questions from their heads; archive mode and the archive point survive a
// restart; waiting for archiving in archive mode off is refused.
#include <dirent.h>

#include <algorithm>

#include "tests/storage/log/log_test_util.h"

namespace {

std::vector<std::string> files_in(const std::string &strDir)
{
    std::vector<std::string> v;
    DIR *d = opendir(strDir.c_str());
    if (d == nullptr)
        return v;
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            v.push_back(e->d_name);
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
}

// Block LSN -> the 512 bytes of that block in the online files.
std::map<uint64_t, std::vector<uint8_t>> online_blocks(const std::vector<std::string> &vPaths)
{
    std::map<uint64_t, std::vector<uint8_t>> m;
    for (const std::string &p : vPaths) {
        LtFile f;
        std::string strWhy;
        if (!lt_read_file(p, &f, &strWhy))
            continue;
        for (const LtSegment &s : f.vSegs) {
            if (s.lsnStart == 0 || s.bForBWR)
                continue;
            for (uint64_t k = 0; k < s.lwBlocks; ++k) {
                const uint8_t *b = f.bytes.data() + (s.lwHeadBlock + 1 + k) * 512;
                if (kv_get_le64(b + 8) == s.lsnStart + k * 512)
                    m[s.lsnStart + k * 512].assign(b, b + 512);
            }
        }
    }
    return m;
}

} // namespace

TEST_F(LogTest, ArchiveFilesEqualTheOnlineBlocks)
{
    make(2, 8193, 4, true);
    LOG_m_dwArchiveFileBlocks = 3001; // small files: the archive rolls over
    ASSERT_TRUE(start(true, 0, TRUE));
    EXPECT_TRUE(LOGGetDatabaseArchiveStatus());
    DB_CFG_LOG_COMPRESS_ENABLED = 0;
    Lsn_t last = 0;
    for (uint64_t i = 0; i < 2500; ++i) {
        std::vector<uint8_t> d = lt_record(i, 900 + (size_t)(i % 300), false);
        last = LOGWrite(d.data(), (Size32_t)d.size());
    }
    Lsn_t lsnFlushed = LOGFlush(0);
    ASSERT_GT(lsnFlushed, last);
    ASSERT_TRUE(LOGArchive(lsnFlushed, FALSE));
    DatabaseDesc_t db;
    ASSERT_TRUE(CRFGetDatabaseDesc(&db));
    EXPECT_GE(db.lsnArchiveLSN, lsnFlushed);
    std::map<uint64_t, std::vector<uint8_t>> online = online_blocks(m_vLogPaths);
    std::vector<std::string> vNames = files_in(m_db.strArchivePath);
    ASSERT_GE(vNames.size(), 2u); // about 5000 blocks in files of 3000
    Lsn_t lsnExpect = 512;
    std::vector<std::pair<Lsn_t, std::string>> vByStart;
    for (const std::string &n : vNames) {
        std::vector<uint8_t> a = lt_raw_file(m_db.strArchivePath + "/" + n);
        ASSERT_GE(a.size(), 512u);
        uint64_t start = kv_get_le64(a.data() + 48), end = kv_get_le64(a.data() + 56);
        vByStart.push_back({start, n});
        // "log%s_%v.arc": the start LSN and the current log version.
        EXPECT_EQ(n, "log" + std::to_string(start) + "_" + std::to_string(db.lwCurrentLVN) + ".arc");
        EXPECT_EQ(kv_get_le64(a.data() + 8), db.lwVerifyCode);
        EXPECT_EQ(kv_get_le64(a.data() + 32) * 512, a.size());
        for (uint64_t lsn = start; lsn < end; lsn += 512) {
            size_t k = (lsn - start) / 512 + 1;
            ASSERT_TRUE(online.count(lsn)) << lsn;
            ASSERT_EQ(memcmp(a.data() + k * 512, online[lsn].data(), 512), 0) << n << " block " << k;
        }
        Lsn_t s0, e0;
        EXPECT_TRUE(
            LOGIsArchiveFileInRange((m_db.strArchivePath + "/" + n).c_str(), start, start + 1, &s0, &e0));
        EXPECT_EQ(s0, start);
        EXPECT_EQ(e0, end);
        EXPECT_FALSE(
            LOGIsArchiveFileInRange((m_db.strArchivePath + "/" + n).c_str(), end, end + 512, &s0, &e0));
        EXPECT_EQ(s0, 0u);
    }
    // The files follow each other without a gap from the log's start.
    std::sort(vByStart.begin(), vByStart.end());
    for (auto &p : vByStart) {
        EXPECT_EQ(p.first, lsnExpect) << p.second;
        std::vector<uint8_t> a = lt_raw_file(m_db.strArchivePath + "/" + p.second);
        lsnExpect = kv_get_le64(a.data() + 56);
    }
    EXPECT_GE(lsnExpect, lsnFlushed);
    LOG_m_dwArchiveFileBlocks = 204800;
}

TEST_F(LogTest, ArchiveModeAndPointSurviveARestart)
{
    make(1, 4097, 1, true);
    ASSERT_TRUE(start(true, 0, TRUE));
    std::string strArch = m_db.strArchivePath;
    ASSERT_TRUE(LOGSetDatabaseArchiveStatus(0, ""));
    EXPECT_FALSE(LOGGetDatabaseArchiveStatus());
    ELOGClearLastError();
    EXPECT_FALSE(LOGArchive(600, FALSE));
    EXPECT_EQ(ELOGGetLastError(), LOGERR_NOT_ARCHIVING);
    Lsn_t lsn = LOGWrite("one record", 10);
    LOGFlush(0);
    stop();
    ASSERT_TRUE(start(true, lsn, TRUE));
    EXPECT_FALSE(LOGGetDatabaseArchiveStatus());
    ASSERT_TRUE(LOGSetRestartLsn(lsn));
    // On again: the archive point starts at the restart point's block and
    // the control file keeps it.
    ASSERT_TRUE(LOGSetDatabaseArchiveStatus(1, strArch.c_str()));
    DatabaseDesc_t db;
    ASSERT_TRUE(CRFGetDatabaseDesc(&db));
    EXPECT_EQ(db.byNeedArchiving, 1u);
    EXPECT_EQ(db.lsnArchiveLSN, lsn & ~511ull);
    stop();
    ASSERT_TRUE(start(true, lsn, TRUE));
    EXPECT_TRUE(LOGGetDatabaseArchiveStatus());
    // Archiving goes on from the kept point: the block of the record is
    // archived in a file that starts there.
    ASSERT_TRUE(LOGArchive(lsn + 1, FALSE));
    ASSERT_TRUE(CRFGetDatabaseDesc(&db));
    EXPECT_GT(db.lsnArchiveLSN, lsn);
    std::vector<std::string> v = files_in(strArch);
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].substr(0, 7), "log512_");
}

TEST_F(LogTest, ReadsFallBackToTheArchiveFileOpenedForReading)
{
    make(1, 8193, 4, true);
    LOG_m_dwArchiveFileBlocks = 204800;
    DB_CFG_LOG_COMPRESS_ENABLED = 0;
    ASSERT_TRUE(start(true, 0, TRUE));
    std::vector<std::pair<Lsn_t, std::vector<uint8_t>>> written;
    for (uint64_t i = 0; i < 300; ++i) {
        std::vector<uint8_t> d = lt_record(i + 5, 300 + (size_t)(i * 53 % 1200), false);
        written.push_back({LOGWrite(d.data(), (Size32_t)d.size()), d});
    }
    ASSERT_TRUE(LOGArchive(LOGFlush(0), FALSE));
    stop();
    std::vector<std::string> vNames;
    {
        DIR *d = opendir(m_db.strArchivePath.c_str());
        ASSERT_NE(d, nullptr);
        while (struct dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                vNames.push_back(m_db.strArchivePath + "/" + e->d_name);
        closedir(d);
    }
    ASSERT_EQ(vNames.size(), 1u);
    // The online blocks are gone (the segment heads stay).
    LtFile f;
    std::string strWhy;
    ASSERT_TRUE(lt_read_file(m_vLogPaths[0], &f, &strWhy)) << strWhy;
    {
        int fd = open(m_vLogPaths[0].c_str(), O_RDWR);
        std::vector<uint8_t> zero(f.vSegs[0].lwBlocks * 512, 0);
        ASSERT_EQ(pwrite(fd, zero.data(), zero.size(), (off_t)((f.vSegs[0].lwHeadBlock + 1) * 512)),
                  (ssize_t)zero.size());
        close(fd);
    }
    ASSERT_TRUE(start(false, 0, FALSE));
    Handle_t h = LOGOpenScan(written.front().first);
    std::vector<uint8_t> buf(LOG_MAX_RECORD_SIZE);
    Size32_t n;
    Lsn_t lsn;
    EXPECT_FALSE(LOGReadNext(h, buf.data(), &n, &lsn));
    // An archive file of another database is refused; this one is taken and
    // the reads come from it.
    LogScanHandleP_t sh = static_cast<LogScanHandleP_t>(h);
    Uint64_t lwRight = sh->lwVerifyCode;
    sh->lwVerifyCode = lwRight + 1;
    ELOGClearLastError();
    EXPECT_FALSE(LOGSetArchiveLogGroup(h, vNames[0].c_str()));
    EXPECT_EQ(ELOGGetLastError(), LOGERR_ARCHIVE_MISMATCH);
    sh->lwVerifyCode = lwRight;
    ASSERT_TRUE(LOGSetArchiveLogGroup(h, vNames[0].c_str()));
    for (auto &w : written) {
        ASSERT_TRUE(LOGReadNext(h, buf.data(), &n, &lsn)) << w.first;
        ASSERT_EQ(lsn, w.first);
        ASSERT_EQ(n, w.second.size());
        ASSERT_EQ(memcmp(buf.data(), w.second.data(), n), 0);
    }
    LOGCloseScan(h);
    LOGClearArchiveLogGroup();
}
