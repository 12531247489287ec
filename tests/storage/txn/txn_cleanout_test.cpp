// The commit's clean-out of the pages a transaction changed: over real log
// files and a buffer pool, every page the transaction changed last is no
// longer owned by it after the commit, and its heap and leaf index pages
// are handed to the page formats' fast clean-out with the commit number.
#include <map>
#include <mutex>

#include "access/acc_services.h"
#include "src/os/os_file.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/buffer/buf_internal.h"
#include "tests/storage/txn/tm_log_fixture.h"

using namespace tmtest;

namespace {

constexpr Id16_t kFile = 4;

Handle_t g_hData = nullptr;
Handle_t DataFile(Id16_t w)
{
    return w == kFile ? g_hData : nullptr;
}

// What the fast clean-out was given: page number -> commit number.
std::mutex g_mtx;
std::map<Id32_t, Uint64_t> g_cleaned;
Bool_t Cleanout(AcXid_t, PhyXid_t pXid, Scn_t commitScn, PageP_t pp)
{
    EXPECT_NE(pXid.QuadPart, INVALID_PHYXID);
    std::lock_guard<std::mutex> g(g_mtx);
    g_cleaned[BUFGetPageId(pp)] = commitScn.QuadPart;
    return TRUE;
}

// An undo transaction that starts and takes records, so the transaction
// has a physical id.
PhyXid_t StartUndo(AcXid_t, Id32_t)
{
    PhyXid_t p;
    p.QuadPart = 0x0003000200000001ull;
    return p;
}
RowIdPart_t WriteUndo(AcXid_t, PhyXid_t, Size32_t, const Uint8_t *)
{
    RowIdPart_t r;
    r.QuadPart = 0x100;
    return r;
}

class TxnCleanout : public ::testing::Test {
protected:
    void SetUp() override
    {
        elog_registry_reset();
        ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
        ASSERT_TRUE(OSInitialize());
        DbMakerSpec s;
        s.strHome = home_.Path();
        s.strName = "CLNDB";
        std::string strErr;
        ASSERT_TRUE(DbMakeDatabase(s, &db_, &strErr)) << strErr;
        ASSERT_TRUE(StartLog(db_));
        // The pool before the transaction manager, which registers its
        // write-ahead entries with it.
        g_hData = OSCreateFile(home_.Join("clean.dbf").c_str(), PAGE_SIZE_DATA, 64, FALSE);
        ASSERT_NE(g_hData, nullptr);
        saved_ = DB_CFG_BUF_DATA_BUFFER_PAGES;
        DB_CFG_BUF_DATA_BUFFER_PAGES = 64;
        BUFHooks_t h{};
        h.fnGetFileHandle = DataFile;
        BUFSetHooks(&h);
        ASSERT_TRUE(BUFStartup() && BUFMount());
        TMServices_t svc = StandinServices();
        svc.pfnFlushAll = BUFFlushAll;
        svc.pfnPageFastCleanout = Cleanout;
        svc.pfnUSStartTransaction = StartUndo;
        svc.pfnUSWriteUndoLog = WriteUndo;
        ASSERT_TRUE(StartTM(svc));
        // The pool's threads start once the manager's hooks are in, as the
        // engine orders it; they are stopped before the hooks go.
        ASSERT_TRUE(BUFOpen());
        up_ = true;
        g_cleaned.clear();
    }
    void TearDown() override
    {
        if (up_) {
            BUFClose();
            StopTM();
            BUFDismount();
            BUFShutdown();
            BUFSetHooks(nullptr);
            StopLog();
            DB_CFG_BUF_DATA_BUFFER_PAGES = saved_;
        }
        if (g_hData != nullptr)
            OSCloseFile(g_hData);
        g_hData = nullptr;
        OSDestroy();
    }

    // One logged change of page p (of kind byType) by the transaction.
    static void Change(AcXid_t a, Id32_t p, Uint8_t byType)
    {
        PageP_t pp = BUFAlloc(kFile, p);
        ASSERT_NE(pp, nullptr);
        pp->byPageType = byType;
        ASSERT_TRUE(BUFPreUpdate(a, pp));
        PageIdPart_t pip;
        pip.QuadPart = 0;
        pip.dwPageId = p;
        pip.wFileId = kFile;
        std::vector<uint8_t> v = Content(p, 1, 2);
        ASSERT_NE(TMWriteRedoLog(a, pip, pp, (LogType_t)66, v.data(), (Size16_t)v.size()), 0u);
        pp->lwPageSequence++;
        BUFUnlatch(pp);
    }
    static AcXid_t Owner(Id32_t p)
    {
        BUFFrameP_t f = buf_lookup_current(kFile, p);
        EXPECT_NE(f, nullptr);
        return f != nullptr ? f->pbpPage.load()->dwLastaXid : acxid_none();
    }

    TempHome home_{"txnclean"};
    DbMakerResult db_;
    Count_t saved_ = 0;
    bool up_ = false;
};

TEST_F(TxnCleanout, CommitReleasesItsPagesAndCleansHeapAndLeafPagesOut)
{
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_NE(a.dwQuadPart, INVALID_ACXID);
    const Uint8_t abyUndo[4] = {1, 2, 3, 4};
    ASSERT_NE(TMWriteUndoLog(a, sizeof abyUndo, abyUndo).QuadPart, 0u);
    Change(a, 1, 19); // heap data page
    Change(a, 2, 21); // leaf index page
    Change(a, 3, 30); // a page of no transaction slots
    Change(a, 1, 19); // changed again: one record
    for (Id32_t p = 1; p <= 3; p++)
        EXPECT_EQ(Owner(p).dwQuadPart, a.dwQuadPart) << p;
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    const Uint64_t lwCommit = TM_g_ActiveTxnSlot[a.wBaseValue].commitScn.QuadPart;
    for (Id32_t p = 1; p <= 3; p++)
        EXPECT_EQ(Owner(p).dwQuadPart, INVALID_ACXID) << "page " << p << " still owned after the commit";
    const std::map<Id32_t, Uint64_t> want = {{1, lwCommit}, {2, lwCommit}};
    EXPECT_EQ(g_cleaned, want);
    // The records were dropped: the slot's next transaction starts empty.
    Handle_t h = BUFDirtyPagesFetchStart(a);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(BUFDirtyPagesFetchNext(h), nullptr);
    BUFDirtyPagesFetchEnd(h);
}

TEST_F(TxnCleanout, WithoutUndoOnlyOwnershipEnds)
{
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_NE(a.dwQuadPart, INVALID_ACXID);
    Change(a, 5, 19);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    EXPECT_EQ(Owner(5).dwQuadPart, INVALID_ACXID);
    EXPECT_TRUE(g_cleaned.empty()) << "no undo transaction: nothing to stamp";
}

} // namespace
