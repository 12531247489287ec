// The archive file size that test builds take from KV_TEST_ARCHIVE_BLOCKS at
// the log's start-up: a size in range sets it, anything else leaves the
// current size; the archive thread then makes its files that large.
#include <sys/stat.h>

#include <cstdlib>

#include "os/bytes.h"
#include "src/storage/log/log_internal.h"
#include "tests/storage/log/log_test_util.h"

namespace {

class LogArchiveSize : public LogTest {
protected:
    void TearDown() override
    {
        LogTest::TearDown();
        unsetenv("KV_TEST_ARCHIVE_BLOCKS");
        LOG_m_dwArchiveFileBlocks = 204800;
    }
};

} // namespace

// The setting is read in test builds only (KV_ASSERTS).
#ifdef KV_ASSERTS
TEST_F(LogArchiveSize, StartupTakesAnInRangeSizeAndIgnoresTheRest)
{
    const struct {
        const char *szValue;
        Count32_t dwWant;
    } aCases[] = {
        {"2049", 2049},  {"204800", 204800}, {"2048", 3001}, {"204801", 3001},
        {"4096x", 3001}, {"", 3001},         {"-5", 3001},   {"99999999999999999999", 3001},
    };
    for (const auto &c : aCases) {
        SCOPED_TRACE(c.szValue);
        LOG_m_dwArchiveFileBlocks = 3001;
        setenv("KV_TEST_ARCHIVE_BLOCKS", c.szValue, 1);
        ASSERT_TRUE(LOGStartup());
        EXPECT_EQ(LOG_m_dwArchiveFileBlocks, c.dwWant);
        LOGShutdown();
    }
}

TEST_F(LogArchiveSize, ArchiveFilesAreMadeAtTheSetSize)
{
    make(2, 8193, 4, true);
    setenv("KV_TEST_ARCHIVE_BLOCKS", "2049", 1);
    ASSERT_TRUE(start(true, 0, TRUE));
    DB_CFG_LOG_COMPRESS_ENABLED = 0;
    for (uint64_t i = 0; i < 1500; ++i) {
        std::vector<uint8_t> d = lt_record(i, 900, false);
        LOGWrite(d.data(), (Size32_t)d.size());
    }
    const Lsn_t lsnFlushed = LOGFlush(0);
    ASSERT_TRUE(LOGArchive(lsnFlushed, FALSE));
    // About 1.4 MiB of records: two files, the first full; each head says
    // 2049 blocks and each file is made that long.
    DatabaseDesc_t db;
    ASSERT_TRUE(CRFGetDatabaseDesc(&db));
    const std::string strFirst = m_db.strArchivePath + "/log512_" + std::to_string(db.lwCurrentLVN) + ".arc";
    std::vector<uint8_t> a = lt_raw_file(strFirst);
    ASSERT_EQ(a.size(), 2049u * 512u);
    EXPECT_EQ(kv_get_le64(a.data() + 32), 2049u);
    const Lsn_t lsnSecond = kv_get_le64(a.data() + 56);
    EXPECT_EQ(lsnSecond, 512u + 2048u * 512u);
    std::vector<uint8_t> b = lt_raw_file(m_db.strArchivePath + "/log" + std::to_string(lsnSecond) + "_" +
                                         std::to_string(db.lwCurrentLVN) + ".arc");
    ASSERT_EQ(b.size(), 2049u * 512u);
    EXPECT_EQ(kv_get_le64(b.data() + 32), 2049u);
}
#endif
