// Rollback on real data pages through the buffer pool: a test page kind
// whose changes are logged (undo record, redo vector, change, sequence
// step) and whose undo operation puts the old value back, over the
// tests' undo-segment stand-in. A rollback restores every before-image,
// stops at a savepoint, and one that fails midway reports the failure and
// does not commit.
#include <map>
#include <random>

#include "src/os/os_file.h"
#include "src/os/os_vmem.h"
#include "src/storage/buffer/buf.h"
#include "src/storage/buffer/buf_internal.h"
#include "src/storage/logrec/lr.h"
#include "tests/storage/txn/tm_log_fixture.h"

using namespace tmtest;

namespace {

constexpr Id16_t kFile = 5;
constexpr Count32_t kPages = 16;
constexpr size_t kArea = 200; // 16 u16 values per page
constexpr LogType_t kType = LR_GAM_ALLOC_EXTENT;

// ---- the undo-segment stand-in: one list of records per transaction

struct UndoTxn {
    std::vector<std::vector<uint8_t>> records; // undo address = index + 1
};
struct UndoStandin {
    std::map<uint64_t, UndoTxn> txns;
    uint32_t dwNext = 1;
    struct Walk {
        uint64_t lwPXid;
        size_t cursor;
    };
} *g_pUndo = nullptr;

RowIdPart_t ula_of(size_t i)
{
    RowIdPart_t r;
    r.QuadPart = 0;
    r.dwPageId = (uint32_t)(i + 1);
    r.wFileId = 1;
    return r;
}
PhyXid_t us_start(AcXid_t, Id32_t)
{
    PhyXid_t p;
    p.dwUndoSegNo = 2;
    p.wItemId = (uint16_t)g_pUndo->dwNext++;
    p.wWrapValue = 1;
    g_pUndo->txns[p.QuadPart];
    return p;
}
Bool_t us_end(AcXid_t, PhyXid_t pXid, Scn_t)
{
    g_pUndo->txns.erase(pXid.QuadPart);
    return TRUE;
}
RowIdPart_t us_write(AcXid_t, PhyXid_t pXid, Size32_t n, const Uint8_t *s)
{
    auto &v = g_pUndo->txns[pXid.QuadPart].records;
    v.emplace_back(s, s + n);
    return ula_of(v.size() - 1);
}
RowIdPart_t us_current(PhyXid_t pXid)
{
    auto &v = g_pUndo->txns[pXid.QuadPart].records;
    RowIdPart_t r;
    r.QuadPart = 0;
    return v.empty() ? r : ula_of(v.size() - 1);
}
Int_t us_compare(RowIdPart_t a, RowIdPart_t b)
{
    return a.QuadPart == b.QuadPart ? 0 : (a.QuadPart < b.QuadPart ? -1 : 1);
}
Handle_t us_begin(AcXid_t, PhyXid_t pXid)
{
    auto *w = new UndoStandin::Walk{pXid.QuadPart, g_pUndo->txns[pXid.QuadPart].records.size()};
    return w;
}
const Uint8_t *us_next(Handle_t h, Size16_t *pw)
{
    auto *w = static_cast<UndoStandin::Walk *>(h);
    if (w->cursor == 0)
        return nullptr;
    w->cursor--;
    const auto &r = g_pUndo->txns[w->lwPXid].records[w->cursor];
    *pw = (Size16_t)r.size();
    return r.data();
}
RowIdPart_t us_ula(Handle_t h)
{
    return ula_of(static_cast<UndoStandin::Walk *>(h)->cursor);
}
void us_end_rollback(Handle_t h)
{
    delete static_cast<UndoStandin::Walk *>(h);
}

// ---- the test page kind

std::map<Id16_t, Handle_t> g_files;
Handle_t file_handle(Id16_t w)
{
    auto it = g_files.find(w);
    return it == g_files.end() ? nullptr : it->second;
}
PageP_t lr_latch(Id16_t f, Id32_t p)
{
    return BUFLatch(f, p, -1, nullptr);
}
PageIdPart_t lr_page_id(PageP_t pg)
{
    PageIdPart_t pip;
    pip.QuadPart = 0;
    pip.dwPageId = BUFGetPageId(pg);
    pip.wFileId = BUFGetFileId(pg);
    return pip;
}

uint16_t slot_value(PageP_t pg, uint32_t k)
{
    return kv_get_le16((Caddr_t)pg + kArea + 2 * k);
}

// Logs and applies "slot k := v" on a latched page (also the compensation
// of an undo).
bool set_slot(AcXid_t a, PageP_t pg, uint32_t k, uint16_t v)
{
    Uint8_t content[14];
    kv_put_le64(content, pg->lwPageSequence);
    kv_put_le32(content + 8, k);
    kv_put_le16(content + 12, v);
    if (TMWriteRedoLog(a, lr_page_id(pg), pg, kType, content, sizeof content) == 0)
        return false;
    kv_put_le16((Caddr_t)pg + kArea + 2 * k, v);
    pg->lwPageSequence++;
    return true;
}

// A change by a transaction: undo record first, then the redo and the change.
bool change(AcXid_t a, Id32_t p, uint32_t k, uint16_t v)
{
    PageP_t pg = BUFLatch(kFile, p, -1, nullptr);
    if (pg == nullptr)
        return false;
    BUFPreUpdate(a, pg);
    const uint32_t dwUndo = (k << 16) | slot_value(pg, k);
    bool b = LRWriteUndoRecord(a, kType, pg, dwUndo).QuadPart != 0 && set_slot(a, pg, k, v);
    BUFUnlatch(pg);
    return b;
}

// The undo operation: the old value back, logged. Fails on request.
std::atomic<int> g_nFailAt{-1};
std::atomic<Uint32_t> g_dwFailCode{0};
std::atomic<int> g_nUndone{0};
Bool_t undo_op(const LRUndoCall_t *c)
{
    if (g_nUndone.load() == g_nFailAt.load()) {
        ELOGSetLastError_(g_dwFailCode.load());
        return FALSE;
    }
    const uint32_t v = (uint32_t)c->pDec->aValue[0].v;
    if (!set_slot(c->aXid, c->ppPage, v >> 16, (uint16_t)(v & 0xFFFF)))
        return FALSE;
    g_nUndone++;
    return TRUE;
}

class TxnRollback : public ::testing::Test {
protected:
    void SetUp() override
    {
        elog_registry_reset();
        ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt"));
        ASSERT_TRUE(OSInitialize());
        g_pUndo = &m_undo;
        g_nFailAt = -1;
        g_nUndone = 0;
        std::string strErr;
        ASSERT_TRUE(DbMakeDatabase(DbMakerLogSpec(m_home.Path(), "TXNRB"), &m_db, &strErr)) << strErr;
        ASSERT_TRUE(StartLog(m_db));
        m_bLog = true;

        m_strFile = m_home.Join("rb.dbf");
        Handle_t h = OSCreateFile(m_strFile.c_str(), PAGE_SIZE_DATA, kPages, FALSE);
        ASSERT_NE(h, nullptr);
        Caddr_t pg = OSVirtualAlloc(PAGE_SIZE_DATA);
        for (Count32_t p = 0; p < kPages; p++) {
            memset(pg, 0, PAGE_SIZE_DATA);
            pg[44] = 19;
            ASSERT_TRUE(OSWriteFile(h, pg, p, 1, FALSE));
        }
        OSVirtualFree(pg);
        g_files[kFile] = h;
        BUFHooks_t bh = {};
        bh.fnGetFileHandle = file_handle;
        BUFSetHooks(&bh);
        m_dwSavedPages = DB_CFG_BUF_DATA_BUFFER_PAGES;
        DB_CFG_BUF_DATA_BUFFER_PAGES = 8; // fewer than the pages: pages are written and read back

        TMServices_t svc = StandinServices();
        svc.pfnUSStartTransaction = us_start;
        svc.pfnUSEndTransaction = us_end;
        svc.pfnUSWriteUndoLog = us_write;
        svc.pfnUSGetCurrentUla = us_current;
        svc.pfnUSCompareUla = us_compare;
        svc.pfnUSBeginRollback = us_begin;
        svc.pfnUSRollbackNext = us_next;
        svc.pfnUSGetRollbackUla = us_ula;
        svc.pfnUSEndRollback = us_end_rollback;
        svc.pfnFlushAll = nullptr; // checkpoints through the pool's flush-all
        // The storage manager's order: every start-up, every mount, every
        // open (the pool's threads see the transaction manager's hooks).
        TMSetServices(&svc);
        ASSERT_TRUE(BUFStartup());
        m_bPool = true;
        ASSERT_TRUE(TMStartup());
        m_bTM = true;
        ASSERT_TRUE(BUFMount() && TMMount() && BUFOpen() && TMOpen(FALSE, FALSE, FALSE));
        LRHooks_t lh = *LRGetHooks();
        lh.pfnLatch = lr_latch;
        lh.pfnUnlatch = BUFUnlatch;
        lh.pfnPageId = lr_page_id;
        LRSetHooks(&lh);
        LRRegisterUndoOp(kType, undo_op);
    }
    void TearDown() override
    {
        LRRegisterUndoOp(kType, nullptr);
        if (m_bTM)
            StopTM();
        LRSetHooks(nullptr);
        if (m_bPool) {
            EXPECT_TRUE(BUFClose());
            BUFDismount();
            BUFShutdown();
        }
        DB_CFG_BUF_DATA_BUFFER_PAGES = m_dwSavedPages;
        BUFSetHooks(nullptr);
        for (auto &kv : g_files)
            OSCloseFile(kv.second);
        g_files.clear();
        if (m_bLog)
            StopLog();
        g_pUndo = nullptr;
        OSDestroy();
        EXPECT_EQ(LiveLists().load(), 0);
    }

    // Every slot of every page as the pool has it.
    std::vector<uint16_t> image()
    {
        std::vector<uint16_t> v;
        for (Id32_t p = 0; p < kPages; p++) {
            PageP_t pg = BUFLatch(kFile, p, 0, nullptr);
            EXPECT_NE(pg, nullptr);
            for (uint32_t k = 0; k < 16; k++)
                v.push_back(slot_value(pg, k));
            BUFUnlatch(pg);
        }
        return v;
    }

    // A committed random base, then nChanges random changes by one
    // transaction; the transaction is returned active.
    AcXid_t changes(std::mt19937 &rng, int nChanges)
    {
        AcXid_t a = TMStartTransaction(nullptr);
        EXPECT_NE(a.dwQuadPart, INVALID_ACXID);
        for (int i = 0; i < nChanges; ++i)
            EXPECT_TRUE(change(a, rng() % kPages, rng() % 16, (uint16_t)(rng() % 60000 + 1)));
        return a;
    }

    TempHome m_home{"txnrb"};
    DbMakerResult m_db;
    UndoStandin m_undo;
    std::string m_strFile;
    Count_t m_dwSavedPages = 0;
    bool m_bLog = false, m_bPool = false, m_bTM = false;
};

TEST_F(TxnRollback, ARollbackRestoresEveryBeforeImage)
{
    std::mt19937 rng(7);
    AcXid_t base = changes(rng, 40);
    ASSERT_TRUE(TMCommitTransactionFunc(base));
    const std::vector<uint16_t> before = image();
    AcXid_t a = changes(rng, 120); // pages leave the 8-frame pool and come back
    EXPECT_NE(image(), before);
    RowIdPart_t none;
    none.QuadPart = 0;
    ASSERT_TRUE(TMRollbackTransactionFunc(a, none, TRUE, FALSE));
    EXPECT_EQ(g_nUndone.load(), 120);
    EXPECT_EQ(image(), before);
    EXPECT_FALSE(TMIsTxnActive(a));
    // The undone changes were logged as changes of their own, and the
    // rolled-back transaction ended with a commit record.
    std::string why;
    LOGFlush(0);
    std::vector<std::string> vPaths;
    for (const auto &g : m_db.vLogGroups)
        vPaths.push_back(g.strPath);
    std::vector<Record> v = ReadRecords(vPaths, 0, &why);
    ASSERT_EQ(why, "");
    size_t nVectors = 0;
    bool bCommitted = false;
    for (const Record &r : v) {
        if (r.dwXid != a.dwQuadPart)
            continue;
        for (const Vector &vec : r.vectors)
            nVectors += vec.byType == kType;
        bCommitted |= r.byStatus == 2 || r.byStatus == 4;
    }
    EXPECT_EQ(nVectors, 240u);
    EXPECT_TRUE(bCommitted);
}

TEST_F(TxnRollback, ARollbackToASavepointKeepsWhatCameBefore)
{
    std::mt19937 rng(11);
    AcXid_t a = changes(rng, 10);
    const std::vector<uint16_t> atSavepoint = image();
    RowIdPart_t svpt = TMGetCurrentUla(a);
    ASSERT_NE(svpt.QuadPart, 0u);
    for (int i = 0; i < 15; ++i)
        ASSERT_TRUE(change(a, rng() % kPages, rng() % 16, (uint16_t)(i + 1)));
    ASSERT_TRUE(TMRollbackTransactionFunc(a, svpt, FALSE, FALSE));
    EXPECT_EQ(g_nUndone.load(), 15);
    EXPECT_EQ(image(), atSavepoint);
    EXPECT_TRUE(TMIsTxnActive(a)); // no commit was asked for
    ASSERT_TRUE(TMCommitTransactionFunc(a));
}

TEST_F(TxnRollback, ARollbackThatFailsMidwayReportsItAndDoesNotCommit)
{
    std::mt19937 rng(3);
    AcXid_t a = changes(rng, 20);
    const uint64_t lwScn = TMGetSysScn().QuadPart;
    RowIdPart_t none;
    none.QuadPart = 0;
    // An error left from earlier work does not make the rollback a no-op.
    ELOGSetLastError_(TMERR_ROLLBACK_SKIP_3);
    g_nFailAt = 8;
    g_dwFailCode = 0x2BF001A6; // the undo block cannot be read
    EXPECT_FALSE(TMRollbackTransactionFunc(a, none, TRUE, FALSE));
    EXPECT_EQ(ELOGGetLastError(), 0x2BF001A6u);
    EXPECT_EQ(g_nUndone.load(), 8);
    EXPECT_TRUE(TMIsTxnActive(a));
    EXPECT_EQ(TM_g_ActiveTxnSlot[a.wBaseValue].commitScn.QuadPart, 0u);
    EXPECT_EQ(TMGetSysScn().QuadPart, lwScn);

    // A code the failing undo itself records (a file gone) ends it as a
    // success without undo, still without a commit.
    g_nUndone = 0;
    g_nFailAt = 0;
    g_dwFailCode = TMERR_ROLLBACK_SKIP_2;
    EXPECT_TRUE(TMRollbackTransactionFunc(a, none, TRUE, FALSE));
    EXPECT_TRUE(TMIsTxnActive(a));

    // Once the undo works the whole rollback goes through and commits.
    g_nFailAt = -1;
    ASSERT_TRUE(TMRollbackTransactionFunc(a, none, TRUE, FALSE));
    EXPECT_FALSE(TMIsTxnActive(a));
    std::vector<uint16_t> zero(kPages * 16, 0);
    EXPECT_EQ(image(), zero);
}

TEST_F(TxnRollback, ACheckpointWritesCommittedPagesBeforeTheRestartPointMoves)
{
    std::mt19937 rng(5);
    AcXid_t a = changes(rng, 30);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    const std::vector<uint16_t> committed = image();
    Lsn_t lsnEnd = 0;
    LOGGetLastLsn(&lsnEnd);
    ASSERT_TRUE(TMForceCheckpoint());
    EXPECT_GE(LOGGetRestartLsn(), lsnEnd);
    EXPECT_EQ(TM_g_lsnDBRestart, LOGGetRestartLsn());
    // The pages are on the file as the pool had them.
    Caddr_t pg = OSVirtualAlloc(PAGE_SIZE_DATA);
    std::vector<uint16_t> onDisk;
    for (Count32_t p = 0; p < kPages; p++) {
        ASSERT_TRUE(OSReadFile(g_files[kFile], pg, p, 1));
        for (uint32_t k = 0; k < 16; k++)
            onDisk.push_back(kv_get_le16(pg + kArea + 2 * k));
    }
    OSVirtualFree(pg);
    EXPECT_EQ(onDisk, committed);
}

} // namespace
