// Instance recovery over a database the test maker laid down: a child
// changes pages of a data file inside a committed transaction (the redo
// written through the transaction manager, the pages dirty in a tiny pool)
// and is killed with SIGKILL; the parent opens the database with recovery
// and reads the changes back through the buffer pool.  Also the dirty-page
// table's rules over the open database's file sizes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/os/os_rlock.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/log/log.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/logrec/lr_schema.h"
#include "src/storage/sm.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/txn/txn.h"
#include "src/storage/txn/txn_rec.h"
#include "tests/support/crash_run.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"

namespace {

constexpr LogType_t kType = LR_GAM_ALLOC_EXTENT; // content: page sequence, u32 value
constexpr size_t kArea = 300;                    // where the test's value sits on a page
constexpr Id32_t kPages = 6;

// The test's applier for its type: the value goes to the page at kArea.
Bool_t test_apply(AcXid_t, PhyXid_t, PageP_t pg, const LRDecoded_t *pDec)
{
    kv_put_le32((Caddr_t)pg + kArea, (Uint32_t)pDec->aValue[0].v);
    return TRUE;
}

// An applier that fails as a failed page read does, naming a page.
Bool_t failing_apply(AcXid_t, PhyXid_t, PageP_t, const LRDecoded_t *)
{
    ELOGSetLastError_(BUFERR_PAGE_READ_FAILED, (Uint32_t)4242, (Uint32_t)77);
    return FALSE;
}

uint32_t value_of(uint64_t lwSeed, Id32_t p)
{
    return (uint32_t)(lwSeed * 2654435761u) ^ (p * 7919u) ^ 0x5a5a0000u;
}

class TxnRec : public ::testing::Test {
protected:
    void SetUp() override
    {
        DbMakerSpec s;
        s.strHome = m_home.Path();
        s.strName = "RECDB";
        std::string strErr;
        ASSERT_TRUE(DbMakeDatabase(s, &m_db, &strErr)) << strErr;
        for (const DbMakerDataFile &f : m_db.vDataFiles) {
            if (f.byType == 0 && f.dwPages > kPages + 1 && m_wFile == 0)
                m_wFile = f.wFileId;
        }
        ASSERT_NE(m_wFile, 0);
        // Pages the maker laid down carry sequences at or below the data
        // file's incarnation, which replay treats as older than the file:
        // move the test's pages past it first, as pages the engine has
        // changed before.
        std::string strOpen;
        ASSERT_TRUE(open(FALSE, &strOpen)) << strOpen;
        const Uint64_t lwFileSeq = TSGetDataFileSeq(m_wFile);
        for (Id32_t p = 1; p <= kPages; p++) {
            PageP_t pg = BUFLatch(m_wFile, p, -1, nullptr);
            ASSERT_NE(pg, nullptr);
            if (pg->lwPageSequence <= lwFileSeq)
                pg->lwPageSequence = lwFileSeq + 1;
            ASSERT_TRUE(BUFMarkDirtyNoLog(pg));
            BUFUnlatch(pg);
        }
        close();
    }

    // Starts the engine and opens the database; FALSE with the text in *ps.
    bool open(Bool_t bRecover, std::string *ps)
    {
        DB_CFG_BUF_DATA_BUFFER_PAGES = 64;
        if (!OSInitialize() || !SMStartupInstance()) {
            *ps = "start";
            return false;
        }
        LRRegisterRedoApplier(kType, m_pfnApply);
        if (!SMMountDatabase(m_db.strCtrlFile.c_str()) || !SMOpenDatabase(bRecover, FALSE)) {
            *ps = std::string("open: ") + ELOGGetLastErrorMsg();
            return false;
        }
        return true;
    }

    void close()
    {
        if (SMGetDatabaseState() == SM_STATE_OPEN)
            SMCloseDatabase(0, FALSE);
        if (SMGetDatabaseState() == SM_STATE_MOUNTED)
            SMDismountDatabase();
        if (SMGetDatabaseState() == SM_STATE_STARTED)
            SMShutdownInstance();
        OSDestroy();
    }

    // The child: one transaction sets the value of pages 1..kPages, commits,
    // and waits for the kill with the pages still dirty.
    int child(uint64_t lwSeed)
    {
        std::string s;
        if (!open(FALSE, &s) || !LOGReset(LOGGetRestartLsn(), FALSE))
            return 2;
        AcXid_t a = TMStartTransaction(nullptr);
        if (a.dwQuadPart == INVALID_ACXID)
            return 3;
        for (Id32_t p = 1; p <= kPages; p++) {
            PageP_t pg = BUFLatch(m_wFile, p, -1, nullptr);
            if (pg == nullptr)
                return 4;
            const uint32_t v = value_of(lwSeed, p);
            Uint8_t content[12];
            kv_put_le64(content, pg->lwPageSequence);
            kv_put_le32(content + 8, v);
            PageIdPart_t pip;
            pip.QuadPart = 0;
            pip.dwPageId = p;
            pip.wFileId = m_wFile;
            if (TMWriteRedoLog(a, pip, pg, kType, content, sizeof content) == 0)
                return 5;
            kv_put_le32((Caddr_t)pg + kArea, v);
            pg->lwPageSequence++;
            BUFUnlatch(pg);
        }
        if (!TMCommitTransactionFunc(a))
            return 6;
        CrashChildStarted();
        sleep(30);
        return 0;
    }

    std::string verify(uint64_t lwSeed)
    {
        std::string s;
        fflush(stdout);
        if (!open(TRUE, &s)) {
            close();
            return s;
        }
        for (Id32_t p = 1; p <= kPages && s.empty(); p++) {
            PageP_t pg = BUFLatch(m_wFile, p, 0, nullptr);
            if (pg == nullptr) {
                s = "latch";
                break;
            }
            uint32_t v = kv_get_le32((Caddr_t)pg + kArea);
            if (v != value_of(lwSeed, p))
                s = "page " + std::to_string(p) + " lacks its committed change";
            BUFUnlatch(pg);
        }
        close();
        return s;
    }

    LRRedoApplierFn_t m_pfnApply = test_apply;
    TempHome m_home{"txnrec"};
    DbMakerResult m_db;
    Id16_t m_wFile = 0;
};

} // namespace

TEST_F(TxnRec, KilledAfterCommitRecoveryReplaysThePages)
{
    // Round r recovers in redo mode r % 3: 0 (serial for now), 1 with
    // transaction tracking, 2 without it.
    CrashRunOptions o;
    o.bWaitStarted = true;
    o.nMinDelayMs = 0;
    o.nMaxDelayMs = 5;
    o.nRounds = 3;
    testing::internal::CaptureStdout();
    std::string strFail = CrashRun([&](const CrashRound &r) { return child(r.lwSeed); },
                                   [&](const CrashRound &r) {
                                       if (!r.bKilled)
                                           return "child ended with " + std::to_string(r.nExitStatus);
                                       DB_CFG_TM_REDO_MODE = (Count_t)(r.nRound % 3);
                                       std::string s = verify(r.lwSeed);
                                       DB_CFG_TM_REDO_MODE = 0;
                                       return s;
                                   },
                                   o);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strFail, "") << strOut;
    // The phase lines of each recovery.
    EXPECT_NE(strOut.find("instance recovery... 1: start log analyze RestartLSN: "), std::string::npos)
        << strOut;
    EXPECT_NE(strOut.find("instance recovery... 2: prefetch dirty page count: 6"), std::string::npos);
    EXPECT_NE(strOut.find("instance recovery... 3: finish redo, waste "), std::string::npos);
}

TEST_F(TxnRec, UnknownRedoModeFailsTheOpenAfterTheAnalysis)
{
    CrashRunOptions o;
    o.bWaitStarted = true;
    o.nMaxDelayMs = 5;
    o.nRounds = 1;
    testing::internal::CaptureStdout();
    std::string strFail =
        CrashRun([&](const CrashRound &r) { return child(r.lwSeed); },
                 [&](const CrashRound &) {
                     DB_CFG_TM_REDO_MODE = 3;
                     std::string s;
                     bool bOpened = open(TRUE, &s);
                     DB_CFG_TM_REDO_MODE = 0;
                     close();
                     return bOpened ? std::string("opened with redo mode 3") : std::string();
                 },
                 o);
    std::string strOut = testing::internal::GetCapturedStdout();
    EXPECT_EQ(strFail, "") << strOut;
    EXPECT_NE(strOut.find("1: finish log analyze"), std::string::npos);
    EXPECT_EQ(strOut.find("3: finish redo"), std::string::npos);
}

TEST_F(TxnRec, FailedApplyGivesTheOpenTheApplierErrorWithItsArguments)
{
    // Round r recovers in redo mode r % 3; in mode 0 the apply fails on a
    // worker thread, and its text must reach the opening thread whole.
    elog_registry_reset();
    ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
    CrashRunOptions o;
    o.bWaitStarted = true;
    o.nMaxDelayMs = 5;
    o.nRounds = 3;
    testing::internal::CaptureStdout();
    std::string strFail = CrashRun([&](const CrashRound &r) { return child(r.lwSeed); },
                                   [&](const CrashRound &r) {
                                       DB_CFG_TM_REDO_MODE = (Count_t)(r.nRound % 3);
                                       m_pfnApply = failing_apply;
                                       std::string s;
                                       bool bOpened = open(TRUE, &s);
                                       const Uint32_t dwCode = ELOGGetLastError();
                                       m_pfnApply = test_apply;
                                       DB_CFG_TM_REDO_MODE = 0;
                                       close();
                                       if (bOpened)
                                           return std::string("opened though the apply failed");
                                       if (dwCode != BUFERR_PAGE_READ_FAILED)
                                           return "code " + std::to_string(dwCode) + ": " + s;
                                       if (s.find("(4242, 77)") == std::string::npos)
                                           return "text without the page: " + s;
                                       return std::string();
                                   },
                                   o);
    std::string strOut = testing::internal::GetCapturedStdout();
    elog_registry_reset();
    EXPECT_EQ(strFail, "") << strOut;
}

TEST_F(TxnRec, DirtyPageTableTracksPagesAndBlockWrittenEntries)
{
    std::string s;
    ASSERT_TRUE(open(FALSE, &s)) << s;
    const Count32_t dwSize = TSGetFilePageNum(m_wFile);
    ASSERT_GT(dwSize, kPages);
    ASSERT_TRUE(tm_init_dirtypage_tab());
    TM_g_relRedoEndLsn = 1000;
    // A page seen twice keeps its first LSN and takes the last sequence.
    EXPECT_TRUE(tm_add_dirty_page(m_wFile, 3, 100, 7));
    EXPECT_TRUE(tm_add_dirty_page(m_wFile, 3, 150, 8));
    Off_t off = tm_get_dpt_node(m_wFile, 3);
    ASSERT_NE(off, 0u);
    EXPECT_EQ(TM_g_aDirtyPageTable[off].lsnFirstDirtyLSN, 100u);
    EXPECT_EQ(TM_g_aDirtyPageTable[off].lwPageSequence, 8u);
    EXPECT_EQ(tm_get_dpt_minlsn(), 100u);
    PageIdPart_t pip;
    pip.QuadPart = 0;
    pip.wFileId = m_wFile;
    pip.dwPageId = 3;
    EXPECT_TRUE(tm_page_should_redo(pip, 120));
    pip.dwPageId = 4;
    EXPECT_FALSE(tm_page_should_redo(pip, 120));
    // A write older than the last change, or of an older sequence, leaves it.
    EXPECT_TRUE(tm_delete_dirty_page(m_wFile, 3, 140, 9));
    EXPECT_TRUE(tm_delete_dirty_page(m_wFile, 3, 160, 8));
    EXPECT_NE(tm_get_dpt_node(m_wFile, 3), 0u);
    // A write two sequences ahead shows lost redo.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(tm_delete_dirty_page(m_wFile, 3, 160, 10));
    EXPECT_NE(testing::internal::GetCapturedStdout().find("Missed Before BWR"), std::string::npos);
    // One ahead covers every change: the page leaves the table.
    EXPECT_TRUE(tm_delete_dirty_page(m_wFile, 3, 160, 9));
    EXPECT_EQ(tm_get_dpt_node(m_wFile, 3), 0u);
    EXPECT_EQ(TM_g_dwUsedDirtyPages, 0u);
    // A page at the file's size cannot be tracked: from its LSN on every
    // page change is redone.
    EXPECT_TRUE(tm_add_dirty_page(m_wFile, dwSize, 300, 1));
    EXPECT_EQ(TM_g_lsnMinLsnNotInDPT, 300u);
    EXPECT_FALSE(tm_page_should_redo(pip, 299));
    EXPECT_TRUE(tm_page_should_redo(pip, 300));
    EXPECT_EQ(tm_get_dpt_minlsn(), 300u);
    // The table grows past the pool's size, and a drop forgets the file.
    for (Id32_t p = 0; p < dwSize && p < 200; p++)
        ASSERT_TRUE(tm_add_dirty_page(m_wFile, p, 400 + p, 1));
    EXPECT_GE(TM_g_dwDirtyPageCapacity, TM_g_dwUsedDirtyPages);
    EXPECT_NE(tm_get_dpt_node(m_wFile, 0), 0u);
    tm_drop_dirty_pages_by_file(m_wFile);
    EXPECT_EQ(TM_g_dwUsedDirtyPages, 0u);
    tm_destroy_dirtypage_tab();
    close();
}
