// File watching and the buffer pool: over a database the engine made and
// opened with file watching on, a data file deleted from under the open
// database makes latches and allocations of its pages fail with the
// watcher's error naming the file, while the other files' pages are still
// handed out.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

#include "src/os/os_elog.h"
#include "src/os/os_filewatch.h"
#include "src/os/os_init.h"
#include "src/os/os_rlock.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/sm.h"
#include "tests/support/db_maker.h"
#include "tests/support/temp_home.h"

namespace {

TEST(BufWatch, PagesOfAMissingDataFileAreRefusedWithTheWatchersError)
{
    TempHome home{"bufwatch"};
    DbMakerSpec s;
    s.strHome = home.Path();
    s.strName = "WDB";
    s.bEngine = true;
    DbMakerResult db;
    std::string strErr;
    ASSERT_TRUE(DbMakeDatabase(s, &db, &strErr)) << strErr;
    const DbMakerDataFile *pLost = nullptr, *pKept = nullptr;
    for (const DbMakerDataFile &f : db.vDataFiles) {
        if (f.byType == 0 && f.wFileId != 0)
            pLost = &f;
        else if (f.wFileId == 0)
            pKept = &f;
    }
    ASSERT_NE(pLost, nullptr);
    ASSERT_NE(pKept, nullptr);

    DB_CFG_BUF_DATA_BUFFER_PAGES = 64;
    ASSERT_TRUE(OSInitialize());
    g_bEnableFileInotify = TRUE;
    ASSERT_TRUE(SMStartupInstance());
    ASSERT_TRUE(SMMountDatabase(db.strCtrlFile.c_str()));
    ASSERT_TRUE(SMOpenDatabase(FALSE, FALSE)) << ELOGGetLastErrorMsg();
    // Before the loss both files' pages come.
    PageP_t pg = BUFLatch(pLost->wFileId, 1, 0, nullptr);
    ASSERT_NE(pg, nullptr) << ELOGGetLastErrorMsg();
    BUFUnlatch(pg);

    ASSERT_EQ(unlink(pLost->strPath.c_str()), 0);
    // The watcher thread marks the file missing on the deletion event.
    for (int i = 0; i < 3000 && !InotifyFileIsMissing(pLost->wFileId, INOTIFY_FILE_DATA, TRUE); i++)
        usleep(10000);
    ASSERT_NE(__atomic_load_n(&g_byFileMissing, __ATOMIC_ACQUIRE) & INOTIFY_FILE_DATA, 0);

    ELOGClearLastError();
    EXPECT_EQ(BUFLatch(pLost->wFileId, 2, 0, nullptr), nullptr);
    EXPECT_EQ(ELOGGetLastError(), OSERR_INOTIFY_DATA_MISSING);
    ELOGClearLastError();
    EXPECT_EQ(BUFAlloc(pLost->wFileId, 3), nullptr);
    EXPECT_EQ(ELOGGetLastError(), OSERR_INOTIFY_DATA_MISSING);
    // Another data file is not affected.
    pg = BUFLatch(pKept->wFileId, 1, 0, nullptr);
    EXPECT_NE(pg, nullptr) << ELOGGetLastErrorMsg();
    if (pg != nullptr)
        BUFUnlatch(pg);

    // Without its file the database may not close cleanly; it is taken
    // down as far as it goes.
    if (SMGetDatabaseState() == SM_STATE_OPEN)
        (void)SMCloseDatabase(0, FALSE);
    if (SMGetDatabaseState() == SM_STATE_MOUNTED)
        (void)SMDismountDatabase();
    if (SMGetDatabaseState() == SM_STATE_STARTED)
        (void)SMShutdownInstance();
    g_bEnableFileInotify = FALSE;
    OSDestroy();
}

} // namespace
