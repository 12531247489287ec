// The bytes of a control file, read back by a reader written from the
// format: offsets, creation defaults, the verify code and the check word of
// every block.
#include <ctime>

#include "tests/storage/ctrlfile/crf_test_util.h"

TEST_F(CrfTest, CreatedFileMatchesTheLayout)
{
    DatabaseDesc_t db;
    memset(&db, 0xEE, sizeof db); // fields the create sets must not keep this
    strcpy(db.szName, "ABCDxyz");
    strcpy(db.szArchivePath, "/arch/x");
    db.byNeedArchiving = 1;
    db.lsnRaftCommit = 0x1122334455667788ull;
    const Time_t tmBefore = time(nullptr);
    ASSERT_TRUE(CRFCreateCtrlFile(m_strCtrl.c_str(), &db));
    const Time_t tmAfter = time(nullptr);

    const std::vector<uint8_t> v = crf_raw_file(m_strCtrl);
    ASSERT_EQ(v.size(), 1024u);
    for (size_t b = 0; b < 2; ++b)
        EXPECT_EQ(crf_get<uint64_t>(v, b * 512), crf_expected_check_word(v, b * 512, 512)) << "block " << b;

    // Block 0: type 0, reserved bytes zero, the descriptor at 16.
    EXPECT_EQ(v[8], 0);
    for (size_t i = 9; i < 16; ++i)
        EXPECT_EQ(v[i], 0) << i;
    const size_t D = 16;
    const int64_t tm = crf_get<int64_t>(v, D + 48);
    EXPECT_GE(tm, tmBefore);
    EXPECT_LE(tm, tmAfter);
    EXPECT_EQ(crf_get<uint64_t>(v, D + 0), 0u); // restart LSN
    EXPECT_EQ(crf_get<uint64_t>(v, D + 8), 0u); // archive LSN
    const uint32_t dwNameWord = 'A' | ('B' << 8) | ('C' << 16) | ((uint32_t)'D' << 24);
    EXPECT_EQ(crf_get<uint64_t>(v, D + 16), ((uint64_t)tm << 32) + dwNameWord);
    EXPECT_EQ(crf_get<uint64_t>(v, D + 24), 1u); // current LVN
    EXPECT_EQ(crf_get<uint64_t>(v, D + 32), 0u); // parent LVN
    EXPECT_EQ(crf_get<uint64_t>(v, D + 40), 0u); // database sequence
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&v[D + 56])), "ABCDxyz");
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&v[D + 184])), "/arch/x");
    EXPECT_EQ(v[D + 440], 1);                          // archive mode as given
    EXPECT_EQ(v[D + 441], 0);                          // not active
    EXPECT_EQ(crf_get<uint16_t>(v, D + 442), 0xFFFFu); // no undo tablespace
    EXPECT_EQ(crf_get<uint64_t>(v, D + 448), 0x1122334455667788ull);
    EXPECT_EQ(crf_get<uint16_t>(v, D + 456), 88u); // branch
    EXPECT_EQ(v[D + 458], 8);                      // major
    EXPECT_EQ(v[D + 459], 1);                      // minor
    EXPECT_EQ(crf_get<uint16_t>(v, D + 460), 2u);  // upgrade
    EXPECT_EQ(crf_get<uint16_t>(v, D + 462), 2u);  // update

    // The caller's descriptor carries the same defaults.
    EXPECT_EQ(db.tmCreationTime, tm);
    EXPECT_EQ(db.lwVerifyCode, crf_get<uint64_t>(v, D + 16));
    EXPECT_EQ(db.wUndoTsId, 0xFFFF);
    EXPECT_EQ(db.byIsActive, 0);

    // Block 1: the replication descriptor, everything else zero.
    const size_t R = 512;
    EXPECT_EQ(v[R + 8], 3);
    EXPECT_EQ(crf_get<uint64_t>(v, R + 16 + 0), 1u);     // current term
    EXPECT_EQ(crf_get<uint64_t>(v, R + 16 + 8), 1u);     // first term
    EXPECT_EQ(crf_get<uint64_t>(v, R + 16 + 16), 0u);    // second term
    EXPECT_EQ(crf_get<uint64_t>(v, R + 16 + 168), 512u); // first LSN
    EXPECT_EQ(crf_get<uint64_t>(v, R + 16 + 336), 0u);   // config LSN
    size_t dwNonZero = 0;
    for (size_t i = R + 9; i < R + 512; ++i)
        dwNonZero += v[i] != 0;
    EXPECT_EQ(dwNonZero, 3u); // the three fields above, one byte each
}

TEST_F(CrfTest, CreateRefusesAnExistingFile)
{
    DatabaseDesc_t db{};
    strcpy(db.szName, "X");
    ASSERT_TRUE(CRFCreateCtrlFile(m_strCtrl.c_str(), &db));
    const std::vector<uint8_t> before = crf_raw_file(m_strCtrl);
    EXPECT_FALSE(CRFCreateCtrlFile(m_strCtrl.c_str(), &db));
    EXPECT_EQ(crf_raw_file(m_strCtrl), before);
}

TEST_F(CrfTest, EntryBlocksMatchTheLayout)
{
    create_and_mount();
    DataFileDesc_t d = data_file(7, 5, "/data/seven.dbf");
    d.bUndoTsRg = 1;
    d.byType = 2;
    d.lwSize = 0x30000;
    ASSERT_TRUE(CRFCreateDataFile(&d));
    LogFileDesc_t l = log_group(3, "/log/three.log");
    l.lwInitBlocks = 4096;
    ASSERT_TRUE(CRFCreateLogGroup(&l));
    ASSERT_TRUE(CRFSetDatabaseArchiveStatus(1, "/arch"));
    ASSERT_TRUE(CRFSetDatabaseRestartLSN(0x12345));

    const std::vector<uint8_t> v = crf_raw_file(m_strCtrl);
    ASSERT_EQ(v.size(), 4u * 512);
    for (size_t b = 0; b < 4; ++b)
        EXPECT_EQ(crf_get<uint64_t>(v, b * 512), crf_expected_check_word(v, b * 512, 512)) << "block " << b;

    const size_t B2 = 2 * 512 + 16, B3 = 3 * 512 + 16;
    EXPECT_EQ(v[2 * 512 + 8], 1);
    EXPECT_EQ(crf_get<uint64_t>(v, B2 + 16), 0x30000u);
    EXPECT_EQ(crf_get<uint16_t>(v, B2 + 56), 7u);
    EXPECT_EQ(crf_get<uint16_t>(v, B2 + 58), 5u);
    EXPECT_EQ(v[B2 + 60], 1);
    EXPECT_EQ(v[B2 + 61], 2);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&v[B2 + 62])), "/data/seven.dbf");
    EXPECT_EQ(v[3 * 512 + 8], 2);
    EXPECT_EQ(crf_get<uint64_t>(v, B3 + 40), 4096u);
    EXPECT_EQ(crf_get<uint16_t>(v, B3 + 66), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&v[B3 + 81])), "/log/three.log");
    EXPECT_EQ(v[16 + 440], 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(&v[16 + 184])), "/arch");
    EXPECT_EQ(crf_get<uint64_t>(v, 16 + 0), 0x12345u);
}
