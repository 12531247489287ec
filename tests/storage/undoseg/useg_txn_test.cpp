// Undo segments under the transaction manager: transactions on real data
// pages (a small test page kind: "slot k := v", its undo record carrying the
// old value) commit and roll back at random over the real log, buffer pool,
// tablespaces and undo segments; rollback restores every before-image, and
// the undo tablespace's file, read from the page layouts alone, holds the
// open transactions' records on their chains.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "src/storage/logrec/lr.h"
#include "src/storage/tablespace/ts.h"
#include "src/storage/txn/txn.h"
#include "tests/storage/txn/tm_log_fixture.h"
#include "tests/storage/undoseg/useg_test_env.h"

namespace {

// Random transactions change u16 values on a few data pages, then commit or roll back, and the
// results are checked both on the pages and in the undo file. A change goes through change(),
// which writes the undo record and then calls set_value() to log and apply; a rollback comes back
// through undo_op(), which passes the old value to set_value() again. The test keeps its own
// record beside the engine: a map of committed values and, for each open transaction, the list of
// old values. The fixture must bring up the log, pool, tablespaces and transaction manager before
// the undo layer.
constexpr Id16_t kDataFile = 3; // the maker's user tablespace
constexpr Uint32_t kFirstPage = 2, kPages = 14;
constexpr size_t kArea = 200; // 16 u16 values per page
constexpr LogType_t kType = LR_GAM_ALLOC_EXTENT;

PageIdPart_t page_id(PageP_t pg)
{
    return useg_pid(BUFGetPageId(pg), BUFGetFileId(pg));
}
PageP_t latch_x(Id16_t f, Id32_t p)
{
    return BUFLatch(f, p, (Mode_t)-1, nullptr);
}
Uint16_t value_at(PageP_t pg, Uint32_t k)
{
    return kv_get_le16((Uint8_t *)pg + kArea + 2 * k);
}

// Logs and applies "slot k := v" on a latched page (also the compensation
// of an undo).
bool set_value(AcXid_t a, PageP_t pg, Uint32_t k, Uint16_t v)
{
    // The 14 bytes are the page sequence before the change (8), the slot (4) and the new value
    // (2).
    Uint8_t content[14];
    kv_put_le64(content, pg->lwPageSequence);
    kv_put_le32(content + 8, k);
    kv_put_le16(content + 12, v);
    // Logging comes before the page is touched, so a refused record leaves both the value and the
    // sequence as they were.
    if (TMWriteRedoLog(a, page_id(pg), pg, kType, content, sizeof content) == 0)
        return false;
    kv_put_le16((Uint8_t *)pg + kArea + 2 * k, v);
    // Advanced only after the record has captured the earlier number, so each record names the
    // page state it applies to.
    pg->lwPageSequence++;
    return true;
}

// A change: the undo record (old value) first, then redo and the change.
bool change(AcXid_t a, Id32_t p, Uint32_t k, Uint16_t v)
{
    PageP_t pg = latch_x(kDataFile, p);
    if (pg == nullptr)
        return false;
    // The chain stops at the first failure, so the value changes only once its undo record exists.
    // Slot and old value share one word, read before set_value overwrites the slot: slot 3 holding
    // 0x1234 is stored as 0x00031234.
    const bool b = BUFPreUpdate(a, pg) &&
                   LRWriteUndoRecord(a, kType, pg, (k << 16) | value_at(pg, k)).QuadPart != 0 &&
                   set_value(a, pg, k, v);
    BUFUnlatch(pg);
    return b;
}

// Unpacks the word change() stored: 0x00031234 puts 0x1234 back into slot 3. It takes no latch
// itself and works on the page handed over in the call. Going through set_value logs the restored
// value and advances the page sequence like any other change.
Bool_t undo_op(const LRUndoCall_t *c)
{
    const Uint32_t v = (Uint32_t)c->pDec->aValue[0].v;
    return set_value(c->aXid, c->ppPage, v >> 16, (Uint16_t)(v & 0xFFFF)) ? TRUE : FALSE;
}

class UndoTxn : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(OSInitialize());
        DbMakerSpec s;
        s.strHome = home_.Path();
        s.vDataFiles = DbMakerDefaultDataFiles();
        for (DbMakerDataFile &f : s.vDataFiles)
            if (f.wTableSpaceId == ustest::kUndoTs)
                f.dwPages = 1536;
        s.vLogGroups.resize(2);
        for (int i = 0; i < 2; ++i) {
            s.vLogGroups[i].wGroupId = (uint16_t)i;
            s.vLogGroups[i].lwBlocks = 8193;
        }
        std::string strErr;
        ASSERT_TRUE(DbMakeDatabase(s, &db_, &strErr)) << strErr;
        for (const DbMakerDataFile &f : db_.vDataFiles)
            if (f.wTableSpaceId == ustest::kUndoTs)
                undoPath_ = f.strPath;
        ASSERT_TRUE(tmtest::StartLog(db_));
        log_ = true;
        BUFSetHooks(nullptr);
        savedPages_ = DB_CFG_BUF_DATA_BUFFER_PAGES;
        // The pool is far smaller than the 1536-page undo file, so the pages cannot all stay in
        // memory. The setting is global; the former value is kept for TearDown.
        DB_CFG_BUF_DATA_BUFFER_PAGES = 96;
        TMServices_t svc = tmtest::StandinServices();
        svc.pfnFlushAll = nullptr;
        TMSetServices(&svc);
        USRegisterTMServices();
        ASSERT_TRUE(BUFStartup() && TSStartup() && TMStartup());
        engine_ = true;
        ASSERT_TRUE(BUFMount() && TSMount() && TMMount() && BUFOpen() && TSOpen() &&
                    TMOpen(FALSE, FALSE, FALSE));
        // Edits a copy of the current hooks so that only the three page functions change.
        LRHooks_t lh = *LRGetHooks();
        lh.pfnLatch = latch_x;
        lh.pfnUnlatch = BUFUnlatch;
        lh.pfnPageId = page_id;
        LRSetHooks(&lh);
        LRRegisterUndoOp(kType, undo_op);

        US_Undo_TsId = ustest::kUndoTs;
        ASSERT_TRUE(USStartup());
        us_ = true;
        TranDesc_t td;
        td.txnPareId.dwQuadPart = INVALID_ACXID;
        // Laying out the undo tablespace is itself a transaction, committed before the undo layer
        // is mounted, opened and attached.
        const AcXid_t a = TMStartTransaction(&td);
        ASSERT_NE(a.dwQuadPart, INVALID_ACXID);
        ASSERT_TRUE(USTableSpaceInit(a)) << std::hex << ELOGGetLastError() << " " << ELOGGetLastErrorMsg();
        ASSERT_TRUE(TMCommitTransactionFunc(a));
        ASSERT_TRUE(USMount() && USOpen() && USAttach());
    }

    void TearDown() override
    {
        // Layers come down from the top: undo first, then the transaction manager, tablespaces and
        // pool, and the log last, after everything that was started over it.
        LRRegisterUndoOp(kType, nullptr);
        if (us_) {
            USDetach();
            USClose();
            USDismount();
            USShutdown();
        }
        if (engine_) {
            TMClose(0, TRUE);
            BUFStopWriters(); // no writer writes through a file being closed
            TSClose();
            BUFClose();
            TMDismount();
            TSDismount();
            BUFDismount();
            TMShutdown();
            TSShutdown();
            BUFShutdown();
            TMSetServices(nullptr);
        }
        LRSetHooks(nullptr);
        BUFSetHooks(nullptr);
        DB_CFG_BUF_DATA_BUFFER_PAGES = savedPages_;
        if (log_)
            tmtest::StopLog();
        US_Undo_TsId = 0xFFFF;
        OSDestroy();
    }

    // A failed latch is recorded as a test failure and yields 0, so the caller goes on without
    // touching a null page.
    Uint16_t Value(Uint32_t p, Uint32_t k)
    {
        PageP_t pg = BUFLatch(kDataFile, p, 0, nullptr);
        EXPECT_NE(pg, nullptr);
        const Uint16_t v = pg != nullptr ? value_at(pg, k) : 0;
        if (pg != nullptr)
            BUFUnlatch(pg);
        return v;
    }

    TempHome home_{"usegtx", false};
    DbMakerResult db_;
    std::string undoPath_;
    Count_t savedPages_ = 0;
    // Each flag is set once its stage of SetUp has succeeded, so TearDown after an early assertion
    // skips the stages that were not reached.
    bool log_ = false, engine_ = false, us_ = false;
};

// The test's own copy of what change() recorded, kept in writing order; the file check reads it
// backwards.
struct Open {
    AcXid_t a;
    std::vector<std::pair<Uint32_t, Uint32_t>> undo; // (page, k << 16 | old value), oldest first
};

TEST_F(UndoTxn, CommitsAndRollbacksLeaveValuesAndUndoConsistent)
{
    std::mt19937 rng(171);
    std::map<std::pair<Uint32_t, Uint32_t>, Uint16_t> model; // committed values
    std::vector<Open> open;
    int commits = 0, rollbacks = 0;
    for (int step = 0; step < 600; step++) {
        // One draw decides the step. With nothing open a transaction is started whatever the draw;
        // with one open, 0 to 9 starts a second. Otherwise a draw below 85 changes a value, 85 to
        // 92 rolls back and 93 to 99 commits.
        const int pick = (int)(rng() % 100);
        if (open.size() < 2 && (open.empty() || pick < 10)) {
            TranDesc_t td;
            td.txnPareId.dwQuadPart = INVALID_ACXID;
            Open o;
            o.a = TMStartTransaction(&td);
            ASSERT_NE(o.a.dwQuadPart, INVALID_ACXID);
            open.push_back(o);
            continue;
        }
        const size_t i = rng() % open.size();
        Open &o = open[i];
        if (pick < 85) {
            // Two open transactions never change the same value.
            const Uint32_t p = kFirstPage + (Uint32_t)(rng() % kPages);
            const Uint32_t k = (Uint32_t)(rng() % 8) * 2 + (Uint32_t)i;
            // Read before the change, since this must equal the old value that change() packs into
            // its undo record.
            const Uint16_t old = Value(p, k);
            ASSERT_TRUE(change(o.a, p, k, (Uint16_t)rng())) << step;
            o.undo.push_back({p, k << 16 | old});
            continue;
        }
        if (pick < 93) {
            RowIdPart_t none;
            none.QuadPart = 0;
            ASSERT_TRUE(TMRollbackTransactionFunc(o.a, none, TRUE, FALSE)) << step;
            // A slot with no commit yet has no entry, and the lookup creates one holding 0, so the
            // check expects untouched slots to start as zero.
            for (auto &[p, kv] : o.undo)
                EXPECT_EQ(Value(p, kv >> 16), model[std::make_pair(p, kv >> 16)]) << p << "/" << (kv >> 16);
            rollbacks++;
        } else {
            ASSERT_TRUE(TMCommitTransactionFunc(o.a)) << step;
            // Takes the value from the page, not from the list, so a slot changed several times
            // ends with its last value in the model.
            for (auto &[p, kv] : o.undo)
                model[std::make_pair(p, kv >> 16)] = Value(p, kv >> 16);
            commits++;
        }
        // The reference o must not be used after this, as the erase ends its validity.
        open.erase(open.begin() + (std::ptrdiff_t)i);
    }
    EXPECT_GT(commits, 10);
    EXPECT_GT(rollbacks, 5);
    // At least one transaction stays open with undo for the file check.
    if (open.empty() || open[0].undo.empty()) {
        open.clear();
        TranDesc_t td;
        td.txnPareId.dwQuadPart = INVALID_ACXID;
        Open o;
        o.a = TMStartTransaction(&td);
        ASSERT_NE(o.a.dwQuadPart, INVALID_ACXID);
        for (Uint32_t k = 0; k < 3; k++) {
            // Adding 1 always gives a different value, even when 65535 wraps to 0.
            const Uint16_t old = Value(kFirstPage, k);
            ASSERT_TRUE(change(o.a, kFirstPage, k, (Uint16_t)(old + 1)));
            o.undo.push_back({kFirstPage, k << 16 | old});
        }
        open.push_back(o);
    }

    // The undo file from its layout: the open transactions' chains hold
    // their undo records, newest first, each naming the page and old value.
    for (Uint32_t p = 0; p < TSGetFilePageNum(ustest::kUndoTs); p++) {
        // The check below reads the file from disk, so pages still in the pool must be written
        // first. Each is unlatched before the next, since the file has more pages than the pool.
        PageP_t pg = BUFLatch(ustest::kUndoTs, p, (Mode_t)-1, nullptr);
        ASSERT_NE(pg, nullptr);
        EXPECT_TRUE(BUFFlushPage(pg));
        BUFUnlatch(pg);
    }
    ustest::UndoFile u;
    u.f = tstest::ReadAll(undoPath_);
    std::map<Uint32_t, ustest::SegRead> segs;
    ASSERT_EQ(ustest::CheckUndoFile(u, &segs), "");
    for (const Open &o : open) {
        if (o.undo.empty())
            continue;
        // The physical id leads to the records: its segment number is the key into segs, and its
        // item id is the slot in that segment's transaction table.
        const PhyXid_t px = TMGetPhysicalXid(o.a);
        ASSERT_NE(px.QuadPart, INVALID_ID64);
        const ustest::SegRead &s = segs.at(px.dwUndoSegNo);
        EXPECT_EQ(s.mode[px.wItemId], 1);
        std::vector<std::vector<Uint8_t>> chain;
        ASSERT_EQ(ustest::ReadChain(u, s.header, px.wItemId, &chain), "");
        ASSERT_EQ(chain.size(), o.undo.size());
        for (size_t r = 0; r < chain.size(); r++) {
            // The chain runs newest first and the list oldest first: with three records, chain[0]
            // is compared with undo[2].
            const auto &want = o.undo[o.undo.size() - 1 - r];
            // The fields checked take 11 bytes: type at 0, file at 1, page at 3 and the packed
            // slot and old value at 7.
            ASSERT_GE(chain[r].size(), 11u);
            EXPECT_EQ(chain[r][0], (Uint8_t)kType);
            EXPECT_EQ(kv_get_le16(chain[r].data() + 1), kDataFile);
            EXPECT_EQ(kv_get_le32(chain[r].data() + 3), want.first);
            EXPECT_EQ(kv_get_le32(chain[r].data() + 7), want.second);
        }
    }
    for (Open &o : open)
        ASSERT_TRUE(TMCommitTransactionFunc(o.a));
}

} // namespace
