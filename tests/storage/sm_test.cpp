// The storage manager over a database the test maker laid down: the
// lifecycle through its states, lifecycle calls out of order refused, a
// failed mount or open that undoes its steps, a fault injected at each
// lifecycle step, the other calls refused outside their states, the crash mark kept by a
// failed open or close, the raw log write's checks, the file scans by
// state, the online-backup lock against tablespace changes, a new log
// version, and the argument checks of the archive-file check.
#include "src/storage/sm.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <vector>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/os/os_xor.h"
#include "src/storage/log/log.h"
#include "src/storage/log/log_block.h"
#include "src/storage/txn/txn.h"
#include "src/storage/txn/txn_rec.h"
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

    // The crash mark the control file holds, read while mounted.
    int crash_mark()
    {
        DatabaseDesc_t db;
        return SMGetDatabaseDesc(&db) ? db.byIsActive : -1;
    }

    // Log blocks in page-aligned memory.
    struct AlignedBlocks {
        explicit AlignedBlocks(size_t n)
            : m_n(n), m_p(static_cast<uint8_t *>(aligned_alloc(4096, (n / 4096 + 1) * 4096)), &free)
        {
            memset(m_p.get(), 0, n);
        }
        AlignedBlocks(const AlignedBlocks &o) : AlignedBlocks(o.m_n) { memcpy(m_p.get(), o.m_p.get(), m_n); }
        AlignedBlocks &operator=(const AlignedBlocks &o)
        {
            AlignedBlocks t(o);
            std::swap(m_n, t.m_n);
            std::swap(m_p, t.m_p);
            return *this;
        }
        uint8_t *data() { return m_p.get(); }
        uint8_t &operator[](size_t i) { return m_p.get()[i]; }
        size_t m_n;
        std::unique_ptr<uint8_t, decltype(&free)> m_p;
    };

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

TEST_F(SmTest, LifecycleCallsOutOfOrderAreRefusedAndChangeNothing)
{
    const std::string strCtrl = m_db.strCtrlFile;
    struct Call {
        const char *szName;
        Mode_t dwFrom; // the one state the call runs from
        Bool_t (*fn)(const std::string &);
    };
    const Call aCalls[] = {
        {"startup", SM_STATE_NOT_STARTED, [](const std::string &) { return SMStartupInstance(); }},
        {"mount", SM_STATE_STARTED, [](const std::string &c) { return SMMountDatabase(c.c_str()); }},
        {"open", SM_STATE_MOUNTED, [](const std::string &) { return SMOpenDatabase(FALSE, FALSE); }},
        {"close", SM_STATE_OPEN, [](const std::string &) { return SMCloseDatabase(0, FALSE); }},
        {"dismount", SM_STATE_MOUNTED, [](const std::string &) { return SMDismountDatabase(); }},
        {"shutdown", SM_STATE_STARTED, [](const std::string &) { return SMShutdownInstance(); }},
    };
    // Up through the states; in each, every call that does not run from it
    // is refused and leaves the state where it was.
    for (Mode_t dwState = SM_STATE_NOT_STARTED; dwState <= SM_STATE_OPEN; ++dwState) {
        if (dwState > SM_STATE_NOT_STARTED) {
            ASSERT_TRUE(aCalls[dwState - 1].fn(strCtrl)) << ELOGGetLastErrorMsg();
        }
        ASSERT_EQ(SMGetDatabaseState(), dwState);
        for (const Call &c : aCalls) {
            if (c.dwFrom == dwState)
                continue;
            ELOGSetLastErrorNoMsg(0);
            EXPECT_FALSE(c.fn(strCtrl)) << c.szName << " in state " << dwState;
            EXPECT_EQ(ELOGGetLastError(), SMERR_GENERIC) << c.szName << " in state " << dwState;
            EXPECT_EQ(SMGetDatabaseState(), dwState) << c.szName << " in state " << dwState;
        }
    }
    // The refusals left the engine whole: it closes and opens again.
    EXPECT_TRUE(SMCloseDatabase(0, FALSE));
    EXPECT_EQ(crash_mark(), 0);
    ASSERT_TRUE(SMOpenDatabase(FALSE, FALSE)) << ELOGGetLastErrorMsg();
}

TEST_F(SmTest, AFailedOpenOrCloseLeavesTheDatabaseMarkedAsCrashed)
{
    ASSERT_TRUE(SMStartupInstance());
    ASSERT_TRUE(SMMountDatabase(m_db.strCtrlFile.c_str()));
    ASSERT_EQ(crash_mark(), 0);
    // An instance recovery that fails (an unknown redo mode fails it after
    // the log analysis) closes what the open opened, but the database stays
    // known as crashed; the next open recovers it and its clean close
    // clears the mark.
    DB_CFG_TM_REDO_MODE = 3;
    const Bool_t bOpened = SMOpenDatabase(TRUE, FALSE);
    DB_CFG_TM_REDO_MODE = 0;
    ASSERT_FALSE(bOpened);
    EXPECT_EQ(SMGetDatabaseState(), SM_STATE_MOUNTED);
    EXPECT_EQ(crash_mark(), 1);
    ASSERT_TRUE(SMOpenDatabase(TRUE, FALSE)) << ELOGGetLastErrorMsg();
    EXPECT_TRUE(SMCloseDatabase(0, FALSE));
    EXPECT_EQ(crash_mark(), 0);
    // A close that cannot end cleanly (a transaction still active) closes
    // the modules but answers FALSE and keeps the mark.
    ASSERT_TRUE(SMOpenDatabase(FALSE, FALSE)) << ELOGGetLastErrorMsg();
    ASSERT_NE(TMStartTransaction(nullptr).dwQuadPart, INVALID_ACXID);
    EXPECT_FALSE(SMCloseDatabase(0, FALSE));
    EXPECT_EQ(SMGetDatabaseState(), SM_STATE_MOUNTED);
    EXPECT_EQ(crash_mark(), 1);
}

TEST_F(SmTest, AFailedMountOrOpenUndoesItsStepsAndRunsAgain)
{
    // A file the step needs is moved away: the step fails and leaves the
    // state as it was, with what it had done undone (the same step then
    // runs once the file is back; leaks show at the program's end).
    struct Case {
        const char *szWhat;
        std::string strPath;
        Mode_t dwFailsIn; // the state whose step fails
    };
    const Case aCases[] = {
        {"control file", m_db.strCtrlFile, SM_STATE_STARTED},
        {"log file", m_db.vLogGroups.back().strPath, SM_STATE_MOUNTED},
        {"data file", m_db.vDataFiles.back().strPath, SM_STATE_MOUNTED},
    };
    ASSERT_TRUE(SMStartupInstance());
    for (const Case &c : aCases) {
        SCOPED_TRACE(c.szWhat);
        const std::string strAway = c.strPath + ".away";
        ASSERT_EQ(rename(c.strPath.c_str(), strAway.c_str()), 0);
        Bool_t bOk = SMMountDatabase(m_db.strCtrlFile.c_str());
        if (bOk && c.dwFailsIn == SM_STATE_MOUNTED)
            bOk = SMOpenDatabase(FALSE, FALSE);
        EXPECT_FALSE(bOk);
        EXPECT_EQ(SMGetDatabaseState(), c.dwFailsIn);
        ASSERT_EQ(rename(strAway.c_str(), c.strPath.c_str()), 0);
        if (c.dwFailsIn == SM_STATE_STARTED) {
            ASSERT_TRUE(SMMountDatabase(m_db.strCtrlFile.c_str())) << ELOGGetLastErrorMsg();
        }
        ASSERT_TRUE(SMOpenDatabase(FALSE, FALSE)) << ELOGGetLastErrorMsg();
        EXPECT_TRUE(SMCloseDatabase(0, FALSE));
        EXPECT_EQ(crash_mark(), 0);
        EXPECT_TRUE(SMDismountDatabase());
    }
}

TEST_F(SmTest, RawLogWriteTakesOnlyWholeBlocksThatContinueTheLog)
{
    ASSERT_TRUE(SMStartupInstance());
    ASSERT_TRUE(SMMountDatabase(m_db.strCtrlFile.c_str()));
    ASSERT_TRUE(SMOpenDatabase(FALSE, FALSE)) << ELOGGetLastErrorMsg();
    const Lsn_t L = 1 << 20;
    ASSERT_TRUE(LOGReset(L, TRUE)) << ELOGGetLastErrorMsg();
    // Blocks as a restore hands them over: LSN at 8, check word at 0 over
    // the bytes after it.
    // The page I/O writes from page-aligned memory, as a restore's buffer is.
    auto blocks = [](Lsn_t lsnFirst, size_t n) {
        AlignedBlocks v(n * 512);
        for (size_t i = 0; i < n; ++i) {
            uint8_t *b = v.data() + i * 512;
            for (size_t k = 16; k < 512; ++k)
                b[k] = (uint8_t)(k * 7 + i);
            kv_put_le64(b + 8, lsnFirst + i * 512);
            kv_put_le64(b, os_generate_xor(b + 8, 504));
        }
        return v;
    };
    auto restamp = [](AlignedBlocks *pv, size_t i) {
        kv_put_le64(pv->data() + i * 512, os_generate_xor(pv->data() + i * 512 + 8, 504));
    };
    struct Case {
        const char *szWhat;
        std::function<void(AlignedBlocks *)> fnDamage;
    };
    const Case aCases[] = {
        {"a byte changed after the check word", [](AlignedBlocks *pv) { (*pv)[512 + 100] ^= 1; }},
        {"a gap between blocks",
         [&](AlignedBlocks *pv) {
             kv_put_le64(pv->data() + 2 * 512 + 8, L + 3 * 512);
             restamp(pv, 2);
         }},
        {"not where the log ends", [&](AlignedBlocks *pv) { *pv = blocks(L + 512, 3); }},
    };
    for (const Case &c : aCases) {
        AlignedBlocks v = blocks(L, 3);
        c.fnDamage(&v);
        ELOGSetLastErrorNoMsg(0);
        EXPECT_FALSE(SMLogWrite(v.data(), 3)) << c.szWhat;
        EXPECT_EQ(ELOGGetLastError(), SMERR_GENERIC) << c.szWhat;
    }
    // Nothing of them was written: the log still ends at L.
    AlignedBlocks v = blocks(L, 3);
    ASSERT_TRUE(SMLogWrite(v.data(), 3)) << ELOGGetLastErrorMsg();
    EXPECT_FALSE(SMLogWrite(v.data(), 3)) << "the same blocks no longer continue the log";
    // A block stored without a check word passes, as for the page I/O.
    v = blocks(L + 3 * 512, 1);
    kv_put_le64(v.data(), 0);
    EXPECT_TRUE(SMLogWrite(v.data(), 1)) << ELOGGetLastErrorMsg();
}

namespace {

// The threads of this process, once the count is down to nWant or below
// (a stopped thread may take a moment to leave /proc), else the last
// count; nWant -1 counts once.
int settled_threads(int nWant)
{
    int n = -1;
    for (int i = 0; i < 200; ++i) {
        n = 0;
        DIR *d = opendir("/proc/self/task");
        if (d == nullptr)
            return -1;
        while (dirent *e = readdir(d))
            n += e->d_name[0] != '.' ? 1 : 0;
        closedir(d);
        if (n <= nWant || nWant < 0)
            break;
        usleep(10000);
    }
    return n;
}

} // namespace

TEST_F(SmTest, AFaultAtEachLifecycleStepUndoesTheStepsBeforeIt)
{
    // Start-up, mount and open each fail at each of their steps in turn:
    // the state stays, the threads the earlier steps started are gone, and
    // the same call then succeeds (memory the undo missed shows as a leak
    // at the program's end).
    const std::string strCtrl = m_db.strCtrlFile;
    struct Call {
        Mode_t dwTarget;
        int nSteps;
        std::function<Bool_t()> fnUp, fnDown;
    };
    const Call aCalls[] = {
        {SM_STATE_STARTED, 7, [] { return SMStartupInstance(); }, [] { return SMShutdownInstance(); }},
        {SM_STATE_MOUNTED, 7, [&] { return SMMountDatabase(strCtrl.c_str()); },
         [] { return SMDismountDatabase(); }},
        {SM_STATE_OPEN, 6, [] { return SMOpenDatabase(TRUE, FALSE); },
         [] { return SMCloseDatabase(0, FALSE); }},
    };
    for (const Call &c : aCalls) {
        for (int k = 0; k < c.nSteps; ++k) {
            SCOPED_TRACE("state " + std::to_string(c.dwTarget) + " step " + std::to_string(k));
            const int nThreads = settled_threads(-1);
            SMInjectStepFault(c.dwTarget, k);
            ELOGSetLastErrorNoMsg(0);
            EXPECT_FALSE(c.fnUp());
            EXPECT_EQ(ELOGGetLastError(), SMERR_GENERIC);
            EXPECT_EQ(SMGetDatabaseState(), c.dwTarget - 1);
            EXPECT_LE(settled_threads(nThreads), nThreads) << "a thread an earlier step started is left";
            ASSERT_TRUE(c.fnUp()) << ELOGGetLastErrorMsg();
            ASSERT_TRUE(c.fnDown()) << ELOGGetLastErrorMsg();
            ASSERT_EQ(SMGetDatabaseState(), c.dwTarget - 1);
        }
        ASSERT_TRUE(c.fnUp()) << ELOGGetLastErrorMsg();
    }
    // The recovering opens left a clean database behind.
    EXPECT_TRUE(SMCloseDatabase(0, FALSE));
    EXPECT_EQ(crash_mark(), 0);
}

TEST_F(SmTest, ForwardsOutsideTheirStatesAreRefused)
{
    constexpr Uint32_t N = 1u << SM_STATE_NOT_STARTED, S = 1u << SM_STATE_STARTED, M = 1u << SM_STATE_MOUNTED,
                       O = 1u << SM_STATE_OPEN;
    const std::string strOther = m_home.Join("other.ctl");
    struct Call {
        const char *szName;
        Uint32_t dwRuns; // the states the call runs in
        std::function<bool()> fnFails;
    };
    const AcXid_t xid{};
    static Uint8_t aBlock[512];
    const Call aCalls[] = {
        {"create database", N | S,
         [&] {
             DatabaseDesc_t db{};
             return !SMCreateDatabase(strOther.c_str(), &db);
         }},
        {"drop database", N | S, [&] { return !SMDropDatabase(strOther.c_str()); }},
        {"database desc", M | O,
         [] {
             DatabaseDesc_t db;
             return !SMGetDatabaseDesc(&db);
         }},
        {"database name", M | O, [] { return !SMSetDatabaseName("SMDB"); }},
        {"file path", M | O, [] { return !SMSetFilePath("/no/such", "/no/other"); }},
        {"archive status", M | O, [] { return !SMSetDatabaseArchiveStatus(0, ""); }},
        {"log version", M | O, [] { return !SMSetDatabaseLVN(); }},
        {"create tablespace", O,
         [&] {
             DataFileDesc_t df{};
             return !SMCreateTableSpace(xid, &df);
         }},
        {"add data file", O,
         [&] {
             DataFileDesc_t df{};
             return !SMAddDataFile(xid, &df);
         }},
        {"drop tablespace", O, [&] { return !SMDropTableSpace(xid, 999); }},
        {"reset tablespace", O, [&] { return !SMResetTableSpace(xid, 999); }},
        {"file size", O, [&] { return !SMSetDataFileSize(xid, 999, 1); }},
        {"file next", O, [&] { return !SMSetDataFileNext(xid, 999, 1); }},
        {"file max size", O, [&] { return !SMSetDataFileMaxSize(xid, 999, 1); }},
        {"file valid", O, [] { return !SMDataFileIsValid(0); }},
        {"data file desc", M | O,
         [] {
             DataFileDesc_t df;
             return !SMGetDataFileDesc(0, &df);
         }},
        {"log group desc", M | O,
         [] {
             LogFileDesc_t lg;
             return !SMGetLogGroupDesc(0, &lg);
         }},
        {"create log group", M | O,
         [] {
             LogFileDesc_t lg{};
             return !SMCreateLogGroup(&lg);
         }},
        {"drop log group", M | O, [] { return !SMDropLogGroup(999); }},
        {"log file valid", M | O, [] { return !SMLogFileIsValid(0); }},
        {"log size", M | O, [] { return SMGetLogTotalSize() == 0; }},
        {"log write", M | O, [] { return !SMLogWrite(aBlock, 0); }},
        {"begin backup", O, [] { return SMBeginBackup() == 0; }},
        {"end backup", O, [] { return SMEndBackup() == 0; }},
        {"force archive", O, [] { return !SMLogForceArchive(); }},
        {"checkpoint", O, [] { return !SMForceCheckpoint(); }},
        {"undo step", O, [] { return !SMRecoveryDatabaseUndo(); }},
        {"begin recovery", M | O,
         [] {
             RecoveryMethod m{};
             return SMBeginRecovery(LOG_FIRST_LSN, 0, &m) == nullptr;
         }},
        {"recovery step", M | O, [] { return SMRecoveryNext(nullptr, nullptr) == RECOVERY_FAILED; }},
    };
    const std::function<Bool_t()> aUp[] = {
        [] { return SMStartupInstance(); },
        [&] { return SMMountDatabase(m_db.strCtrlFile.c_str()); },
        [] { return SMOpenDatabase(FALSE, FALSE); },
    };
    for (Mode_t dwState = SM_STATE_NOT_STARTED; dwState <= SM_STATE_OPEN; ++dwState) {
        if (dwState > SM_STATE_NOT_STARTED) {
            ASSERT_TRUE(aUp[dwState - 1]()) << ELOGGetLastErrorMsg();
        }
        for (const Call &c : aCalls) {
            if ((c.dwRuns & (1u << dwState)) != 0)
                continue;
            ELOGSetLastErrorNoMsg(0);
            EXPECT_TRUE(c.fnFails()) << c.szName << " in state " << dwState;
            EXPECT_EQ(ELOGGetLastError(), SMERR_GENERIC) << c.szName << " in state " << dwState;
            EXPECT_EQ(SMGetDatabaseState(), dwState) << c.szName << " in state " << dwState;
        }
    }
    // Nothing was done by the refusals: the database closes cleanly, and
    // the backup lock's release after shut-down touches no lock.
    EXPECT_TRUE(SMCloseDatabase(0, FALSE));
    EXPECT_EQ(crash_mark(), 0);
    EXPECT_TRUE(SMDismountDatabase());
    EXPECT_TRUE(SMShutdownInstance());
    SMReleaseOnlineBackupLock();
    EXPECT_TRUE(SMTryOnlineBackupShared());
    SMReleaseOnlineBackupShared();
}
