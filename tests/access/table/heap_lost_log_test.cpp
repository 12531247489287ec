// A log file that goes missing under a running engine: the transactions'
// redo can no longer be moved into the log, so no page they changed may
// reach its data file. A flush of the pool fails and leaves the changed
// rows off the disk, a direct-path load fails and writes none of its pages,
// and once the engine is gone and the log is back, recovery gives the
// committed rows, and the table takes new ones.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "src/os/os_filewatch.h"
#include "src/storage/buffer/buf.h"
#include "tests/access/table/heap_env.h"
#include "tests/support/crash_run.h"

using namespace heaptest;

namespace {

// Child exit codes: where the child's work went wrong.
enum : int {
    kChildOk = 0,
    kChildOpen = 10,
    kChildInsert,
    kChildRename,
    kChildNotMissing,
    kChildFlushSucceeded,
    kChildRowsOnDisk,
    kChildLoadSucceeded,
    kChildLoadOnDisk,
};

const char *const kRowMark = "row-whose-redo-is-private-";
const char *const kLoadMark = "row-of-a-load-without-log-";

class HeapLostLog : public testing::Test {
protected:
    void SetUp() override
    {
        std::string e;
        ASSERT_TRUE(DbMakeDatabase(Spec(home_.Path(), "LOSTLOG"), &db_, &e)) << e;
        memset((void *)&seg_, 0, sizeof seg_);
        seg_.wSegNum = 1;
        seg_.aSegInfo[0] = HeapDesc(2);
        // The table and its committed rows, made before the child forks:
        // the parent has no engine thread left when it forks.
        ASSERT_TRUE(OSInitialize());
        ASSERT_TRUE(kvl::Open(db_.strCtrlFile, &e)) << e;
        AcXid_t a = Begin();
        ASSERT_NE(HOTCreateTable(a.dwQuadPart, &seg_), SEG_ID_NONE) << ELOGGetLastErrorMsg();
        for (int i = 0; i < 20; i++)
            ASSERT_TRUE(Insert(a, i, "kept-" + std::to_string(i)));
        ASSERT_TRUE(TMCommitTransactionFunc(a));
        kvl::Close();
        OSDestroy();
    }

    bool Insert(AcXid_t a, int i, const std::string &s)
    {
        Row r{Int8(i), Text(s)};
        Values v(r);
        const TupId_t id = HOTInsertTuple(a.dwQuadPart, lay_.p, &seg_, v.ptrs.data());
        if (id == HEAP_ROWID_NONE)
            return false;
        model_[id] = r;
        return true;
    }

    bool AnyDataFileHolds(const std::string &strMark)
    {
        for (const DbMakerDataFile &f : db_.vDataFiles) {
            std::ifstream in(f.strPath, std::ios::binary);
            const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (s.find(strMark) != std::string::npos)
                return true;
        }
        return false;
    }

    bool RenameLogs(const char *szFrom, const char *szTo)
    {
        for (const DbMakerLogGroup &g : db_.vLogGroups) {
            if (rename((g.strPath + szFrom).c_str(), (g.strPath + szTo).c_str()) != 0)
                return false;
        }
        return true;
    }

    static bool LoadRows(Handle_t hl, int nFrom, int nTo, const std::string &strMark)
    {
        for (int i = nFrom; i < nTo; i++) {
            Row r{Int8(i), Text(strMark + std::to_string(i) + std::string(300, 'l'))};
            Values v(r);
            TupId_t id = HEAP_ROWID_NONE;
            if (!HOTBulkLoadNext(hl, v.ptrs.data(), &id))
                return false;
        }
        return true;
    }

    // The engine opened with its files watched; once a transaction has
    // changed rows and a load has begun, the log files go away under them.
    int Child()
    {
        if (!OSInitialize())
            return kChildOpen;
        g_bEnableFileInotify = TRUE;
        std::string e;
        if (!kvl::Open(db_.strCtrlFile, &e))
            return kChildOpen;
        const AcXid_t b = Begin();
        for (int i = 100; i < 130; i++) {
            if (!Insert(b, i, kRowMark + std::to_string(i)))
                return kChildInsert;
        }
        const AcXid_t c = Begin();
        Handle_t hl = HOTBeginBulkLoad(c.dwQuadPart, TMGetSysScn(), lay_.p, &seg_, TRUE);
        if (hl == nullptr || !LoadRows(hl, 1000, 1040, "loaded-while-the-log-was-there-"))
            return kChildInsert;
        if (!RenameLogs("", ".away"))
            return kChildRename;
        for (int i = 0;
             i < 3000 && (__atomic_load_n(&g_byFileMissing, __ATOMIC_ACQUIRE) & INOTIFY_FILE_LOG) == 0; i++)
            usleep(10000);
        if ((__atomic_load_n(&g_byFileMissing, __ATOMIC_ACQUIRE) & INOTIFY_FILE_LOG) == 0)
            return kChildNotMissing;
        if (BUFFlushAll())
            return kChildFlushSucceeded;
        if (AnyDataFileHolds(kRowMark))
            return kChildRowsOnDisk;

        bool bLoaded = LoadRows(hl, 1040, 1400, kLoadMark);
        if (!HOTEndBulkLoad(hl))
            bLoaded = false;
        if (bLoaded)
            return kChildLoadSucceeded;
        if (AnyDataFileHolds(kLoadMark))
            return kChildLoadOnDisk;
        return kChildOk; // ends without a close, as a crash would
    }

    // The log back in place: recovery opens the database with the
    // committed rows only, and the table takes new ones.
    std::string Verify(const CrashRound &r)
    {
        if (r.bKilled || r.nExitStatus != kChildOk)
            return "the child ended with " + std::to_string(r.nExitStatus);
        if (!RenameLogs(".away", ""))
            return "the logs could not be put back";
        if (!OSInitialize())
            return "platform start";
        std::string e, strFail;
        if (!kvl::Open(db_.strCtrlFile, &e)) {
            strFail = "recovery: " + e;
        } else {
            AcXid_t a = Begin();
            if (ScanTable(a, lay_.p, &seg_) != model_)
                strFail = "the rows after recovery are not the committed ones";
            else if (!Insert(a, 2000, "after") || !TMCommitTransactionFunc(a))
                strFail = "no row could be added after recovery";
            a = Begin();
            if (strFail.empty() && ScanTable(a, lay_.p, &seg_) != model_)
                strFail = "the row added after recovery is not there";
            (void)TMCommitTransactionFunc(a);
            kvl::Close();
        }
        OSDestroy();
        return strFail;
    }

    TempHome home_{"lostlog"};
    DbMakerResult db_;
    Layout lay_{{kTypeInt8, kTypeText}};
    SegmentInfo_t seg_;
    std::map<TupId_t, Row> model_;
};

TEST_F(HeapLostLog, NoPageReachesItsFileAheadOfItsRedoAndRecoveryKeepsTheCommittedRows)
{
    // The child's rows stay in its own model; each round's verify adds its
    // row to the parent's.
    CrashRunOptions o;
    o.nRounds = 1;
    o.nMinDelayMs = o.nMaxDelayMs = 120000; // the child ends by itself
    EXPECT_EQ(CrashRun([&](const CrashRound &) { return Child(); },
                       [&](const CrashRound &r) { return Verify(r); }, o),
              "");
}

} // namespace
