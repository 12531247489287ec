// The storage manager over a database the test maker laid down: the
// lifecycle through its states, the file scans by state, the online-backup
// lock against tablespace changes, a new log version, and the argument
// checks of the archive-file check.
#include "src/storage/sm.h"

#include <gtest/gtest.h>

#include <set>

#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/storage/log/log.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"

namespace {

class SmTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        DbMakerSpec s;
        s.strHome = m_home.Path();
        s.strName = "SMDB";
        std::string strErr;
        ASSERT_TRUE(DbMakeDatabase(s, &m_db, &strErr)) << strErr;
        ASSERT_TRUE(OSInitialize());
    }
    void TearDown() override
    {
        if (SMGetDatabaseState() == SM_STATE_OPEN)
            SMCloseDatabase(0, FALSE);
        if (SMGetDatabaseState() == SM_STATE_MOUNTED)
            SMDismountDatabase();
        if (SMGetDatabaseState() == SM_STATE_STARTED)
            SMShutdownInstance();
        OSDestroy();
    }

    std::set<uint16_t> scan_ids()
    {
        std::set<uint16_t> s;
        Handle_t h = SMFindDataFileBegin();
        if (h == nullptr)
            return s;
        DataFileDesc_t df;
        while (SMFindDataFileNext(h, &df))
            s.insert(df.wFileId);
        SMFindDataFileClose(h);
        return s;
    }

    TempHome m_home{"sm"};
    DbMakerResult m_db;
};

} // namespace

TEST_F(SmTest, LifecycleMovesThroughTheStatesAndScansFollowThem)
{
    std::set<uint16_t> setExpected;
    for (const DbMakerDataFile &f : m_db.vDataFiles)
        setExpected.insert(f.wFileId);
    EXPECT_EQ(SMGetDatabaseState(), SM_STATE_NOT_STARTED);
    // No scan before the database is mounted.
    EXPECT_EQ(SMFindDataFileBegin(), nullptr);
    EXPECT_EQ(ELOGGetLastError(), SMERR_GENERIC);
    ASSERT_TRUE(SMStartupInstance());
    EXPECT_EQ(SMGetDatabaseState(), SM_STATE_STARTED);
    EXPECT_EQ(SMFindDataFileBegin(), nullptr);
    ASSERT_TRUE(SMMountDatabase(m_db.strCtrlFile.c_str())) << ELOGGetLastErrorMsg();
    EXPECT_EQ(SMGetDatabaseState(), SM_STATE_MOUNTED);
    EXPECT_EQ(scan_ids(), setExpected);
    ASSERT_TRUE(SMOpenDatabase(FALSE, FALSE)) << ELOGGetLastErrorMsg();
    EXPECT_EQ(SMGetDatabaseState(), SM_STATE_OPEN);
    EXPECT_EQ(scan_ids(), setExpected);
    EXPECT_TRUE(SMCloseDatabase(0, FALSE));
    EXPECT_EQ(SMGetDatabaseState(), SM_STATE_MOUNTED);
    // A mounted database may be dismounted and mounted again.
    EXPECT_TRUE(SMDismountDatabase());
    ASSERT_TRUE(SMMountDatabase(m_db.strCtrlFile.c_str()));
    EXPECT_TRUE(SMDismountDatabase());
    EXPECT_EQ(SMGetDatabaseState(), SM_STATE_STARTED);
    EXPECT_TRUE(SMShutdownInstance());
    EXPECT_EQ(SMGetDatabaseState(), SM_STATE_NOT_STARTED);
}

TEST_F(SmTest, OnlineBackupLockRefusesTablespaceChangesAndASecondBackup)
{
    ASSERT_TRUE(SMStartupInstance());
    ASSERT_TRUE(SMMountDatabase(m_db.strCtrlFile.c_str()));
    ASSERT_TRUE(SMOpenDatabase(FALSE, FALSE)) << ELOGGetLastErrorMsg();
    // Positioned after its last record, as a recovery leaves it, the log
    // takes the begin-backup's checkpoint.
    ASSERT_TRUE(LOGReset(LOGGetRestartLsn(), FALSE));
    // A tablespace change holds the lock shared: a backup cannot begin.
    ASSERT_TRUE(SMTryOnlineBackupShared());
    EXPECT_EQ(SMBeginBackup(), 0u);
    EXPECT_EQ(ELOGGetLastError(), SMERR_ONLINE_BACKUP);
    SMReleaseOnlineBackupShared();
    // A backup holds it exclusively: a tablespace change is refused.
    EXPECT_NE(SMBeginBackup(), 0u) << ELOGGetLastErrorMsg();
    EXPECT_FALSE(SMTryOnlineBackupShared());
    EXPECT_EQ(ELOGGetLastError(), SMERR_ONLINE_BACKUP);
    SMReleaseOnlineBackupLock();
    EXPECT_TRUE(SMTryOnlineBackupShared());
    SMReleaseOnlineBackupShared();
}

TEST_F(SmTest, NewLogVersionKeepsTheOldOneAsParent)
{
    ASSERT_TRUE(SMStartupInstance());
    ASSERT_TRUE(SMMountDatabase(m_db.strCtrlFile.c_str()));
    DatabaseDesc_t a, b, c;
    ASSERT_TRUE(SMGetDatabaseDesc(&a));
    ASSERT_TRUE(SMSetDatabaseLVN());
    ASSERT_TRUE(SMGetDatabaseDesc(&b));
    EXPECT_EQ(b.lwParentLVN, a.lwCurrentLVN);
    EXPECT_GE(b.lwCurrentLVN, (uint64_t)time(nullptr) - 5);
    ASSERT_TRUE(SMSetDatabaseLVN());
    ASSERT_TRUE(SMGetDatabaseDesc(&c));
    EXPECT_EQ(c.lwParentLVN, b.lwCurrentLVN);
}

TEST_F(SmTest, ArchiveCheckRefusesBadArgumentsWithoutLookingAtTheFile)
{
    Lsn_t s = 1, e = 1;
    struct Case {
        const char *szFile;
        Lsn_t lsnStart, lsnEnd;
        bool bOut;
    };
    const Case aCases[] = {
        {nullptr, 512, 1024, true}, {"x", 0, 1024, true},    {"x", 512, 0, true},
        {"x", 1024, 512, true},     {"x", 512, 1024, false},
    };
    for (const Case &c : aCases) {
        EXPECT_FALSE(SMIsArchiveFileInRange(c.szFile, c.lsnStart, c.lsnEnd, c.bOut ? &s : nullptr, &e));
        EXPECT_EQ(ELOGGetLastError(), SMERR_ARCHIVE_ARGS);
    }
}
