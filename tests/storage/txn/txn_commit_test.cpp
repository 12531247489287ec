// Transaction redo records on real log files: what a commit, a move of the
// private buffer and a full buffer write, the write-ahead hook's answers,
// read-only commits, the close with an active transaction, and commits that
// race with other threads moving the same transactions' redo.
#include <ctime>
#include <map>
#include <set>

#include "src/storage/ctrlfile/crf_block.h"
#include "src/storage/txn/txn_internal.h"
#include "src/storage/txn/txn_rec.h"
#include "tests/storage/txn/tm_log_fixture.h"

using namespace tmtest;

namespace {

// Transactions are driven through TMStartTransaction, WriteVector and TMCommitTransactionFunc,
// then the log is decoded again with records() and its statuses, ordinals and vector bytes are
// compared with what was written. The numbers put into Content label each vector, so a lost,
// repeated or misplaced one can be told apart. Derived fixtures replace Services() to plug in undo
// callbacks, which share their results with the tests through globals. kTimePoint is the type of
// the vector that closes a commit record.
constexpr uint8_t kTimePoint = 5;

// The record must hold at least one vector, since back() on an empty vector is undefined. The
// reference is good only while the record lives.
const Vector &last_vector(const Record &r)
{
    return r.vectors.back();
}

TEST_F(TxnLog, ACommitOfOneRecordIsStatusFourEndingInItsTime)
{
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_NE(a.dwQuadPart, INVALID_ACXID);
    // With nothing pending, the ordinal returned is that of the record this vector will go into,
    // the same 1 that dwSeq shows below.
    ASSERT_EQ(WriteVector(a, Content(1, 2, 3)), 1u);
    // With a vector pending the ordinal is the next record's: a record being
    // moved at the same moment ends before the new vector.
    ASSERT_EQ(WriteVector(a, Content(1, 2, 4, 300)), 2u);
    // A commit that wrote redo takes exactly one number, so the counter read here must be one
    // higher afterwards. The clock is read before and after the commit to bracket its time point.
    const uint64_t lwScn = TMGetSysScn().QuadPart;
    const time_t tBefore = time(nullptr);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    EXPECT_EQ(TMGetSysScn().QuadPart, lwScn + 1);
    EXPECT_EQ(TM_g_ActiveTxnSlot[a.wBaseValue].commitScn.QuadPart, lwScn + 1);
    EXPECT_EQ(TM_g_dwActiveTransNums, 0u);
    EXPECT_EQ(TM_g_ActiveTxnSlotFreeList[a.wBaseValue].valid, 0u);

    std::vector<Record> v = records();
    ASSERT_EQ(v.size(), 1u);
    const Record &r = v[0];
    // Status 4 marks a commit whose whole redo is in this one record; a commit that follows an
    // earlier record of its transaction has status 2.
    EXPECT_EQ(r.byStatus, 4);
    EXPECT_EQ(r.dwSeq, 1u);
    EXPECT_EQ(r.dwXid, a.dwQuadPart);
    EXPECT_EQ(r.lwPXid, INVALID_PHYXID);
    // Two vectors written by the test plus the time point that the commit adds.
    ASSERT_EQ(r.vectors.size(), 3u);
    EXPECT_EQ(r.vectors[0].content, Content(1, 2, 3));
    EXPECT_EQ(r.vectors[0].dwPage, 9u);
    EXPECT_EQ(r.vectors[0].wFile, 2);
    EXPECT_EQ(r.vectors[0].byType, 66);
    EXPECT_EQ(r.vectors[1].content, Content(1, 2, 4, 300));
    const Vector &t = last_vector(r);
    EXPECT_EQ(t.byType, kTimePoint);
    // The time point belongs to no page, so its page and file numbers are all ones.
    EXPECT_EQ(t.dwPage, 0xFFFFFFFFu);
    EXPECT_EQ(t.wFile, 0xFFFF);
    ASSERT_EQ(t.content.size(), 8u);
    const int64_t tCommit = (int64_t)kv_get_le64(t.content.data());
    EXPECT_GE(tCommit, (int64_t)tBefore);
    EXPECT_LE(tCommit, (int64_t)time(nullptr));
    // The commit waited for its record: it is durable now.
    EXPECT_TRUE(LOGIsFlushed(r.lsn));
}

TEST_F(TxnLog, AReadOnlyCommitWritesNothingAndTakesNoNumber)
{
    const uint64_t lwScn = TMGetSysScn().QuadPart;
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_NE(a.dwQuadPart, INVALID_ACXID);
    // The count rises in InitList and falls in ReleaseList, so 1 then 0 shows that even a commit
    // without redo gives its lock list back.
    EXPECT_EQ(LiveLists().load(), 1);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    EXPECT_EQ(LiveLists().load(), 0);
    EXPECT_EQ(TMGetSysScn().QuadPart, lwScn);
    EXPECT_EQ(TM_g_ActiveTxnSlotFreeList[a.wBaseValue].valid, 0u);
    EXPECT_FALSE(TMIsTxnActive(a));
    EXPECT_TRUE(records().empty());
}

TEST_F(TxnLog, AMovedRecordThenTheCommitAsStatusTwoWithOrdinalTwo)
{
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_EQ(WriteVector(a, Content(7, 0, 0)), 1u);
    Lsn_t f = 0, l = 0;
    // Ordinal 1 is the pending record's own, so the call moves it to the log. It is the
    // transaction's only record, which makes its first and last LSN equal.
    ASSERT_TRUE(TMSyncRedoLog(a, 1, &f, &l));
    EXPECT_NE(l, 0u);
    EXPECT_EQ(f, l);
    const Lsn_t lsnFirst = l;
    // Pending again, but with an ordinal below the next record's: nothing
    // is written and the transaction's LSNs come back.
    ASSERT_EQ(WriteVector(a, Content(7, 1, 0)), 2u);
    Lsn_t f2 = 0, l2 = 0;
    ASSERT_TRUE(TMSyncRedoLog(a, 1, &f2, &l2));
    EXPECT_EQ(f2, lsnFirst);
    EXPECT_EQ(l2, lsnFirst);
    ASSERT_TRUE(TMCommitTransactionFunc(a));

    std::vector<Record> v = records();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].lsn, lsnFirst);
    EXPECT_EQ(v[0].byStatus, 0);
    EXPECT_EQ(v[0].dwSeq, 1u);
    ASSERT_EQ(v[0].vectors.size(), 1u);
    // The first record already holds the earlier vector, so the commit record repeats nothing: it
    // has the second vector and the time point.
    EXPECT_EQ(v[1].byStatus, 2);
    EXPECT_EQ(v[1].dwSeq, 2u);
    ASSERT_EQ(v[1].vectors.size(), 2u);
    EXPECT_EQ(v[1].vectors[0].content, Content(7, 1, 0));
    EXPECT_EQ(last_vector(v[1]).byType, kTimePoint);
}

TEST_F(TxnLog, AVectorThatDoesNotFitMovesThePendingOnesFirst)
{
    AcXid_t a = TMStartTransaction(nullptr);
    // Eight vectors of 16009 bytes fill 128072 of the 131040; the ninth
    // does not fit and starts the data area again.
    for (uint32_t i = 0; i < 9; ++i)
        ASSERT_NE(WriteVector(a, Content(9, i, 0, 16000)), 0u) << i;
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    std::vector<Record> v = records();
    // The first record was forced out by the ninth vector before any commit, hence status 0. The
    // second holds that ninth vector and the time point.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].byStatus, 0);
    ASSERT_EQ(v[0].vectors.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(v[0].vectors[i].content, Content(9, i, 0, 16000));
    EXPECT_EQ(v[1].byStatus, 2);
    EXPECT_EQ(v[1].dwSeq, 2u);
    ASSERT_EQ(v[1].vectors.size(), 2u);
    EXPECT_EQ(v[1].vectors[0].content, Content(9, 8, 0, 16000));
}

TEST_F(TxnLog, TheWriteAheadHookAnswersForIdsThatAreNotTheSlotsAnyMore)
{
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_NE(WriteVector(a, Content(1, 1, 1)), 0u);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    Lsn_t lsnLast = 0;
    LOGGetLastLsn(&lsnLast);
    AcXid_t old = a;
    // This builds the id of the slot's previous transaction. Wrap values run from 0 to 65533, so 7
    // becomes 6 and 0 becomes 65533.
    old.wWrapValue = (uint16_t)(a.wWrapValue == 0 ? 65533 : a.wWrapValue - 1);
    // With the redo end at 0 the hook answers with the log's last LSN; with it 4096 beyond that,
    // the hook answers with the redo end instead.
    const struct {
        Lsn_t lsnRedoEnd;
        Lsn_t lsnExpectLast;
    } aCases[] = {{0, lsnLast}, {lsnLast + 4096, lsnLast + 4096}};
    for (const auto &c : aCases) {
        TM_g_relRedoEndLsn = c.lsnRedoEnd;
        // Both outputs start at 1 so that a call which leaves them unwritten cannot pass the
        // checks.
        Lsn_t f = 1, l = 1;
        EXPECT_TRUE(TMSyncRedoLog(old, 1, &f, &l));
        EXPECT_EQ(f, TM_g_lsnDBRestart);
        EXPECT_EQ(l, c.lsnExpectLast);
    }
    // The redo end is a global that the loop changed, so it is put back before the next call.
    TM_g_relRedoEndLsn = 0;
    AcXid_t none;
    none.dwQuadPart = INVALID_ACXID;
    Lsn_t f = 1, l = 1;
    // An invalid id names no slot: the call fails and still sets both outputs to zero.
    EXPECT_FALSE(TMSyncRedoLog(none, 1, &f, &l));
    EXPECT_EQ(f, 0u);
    EXPECT_EQ(l, 0u);
}

TEST_F(TxnLog, CloseRefusesWhileATransactionIsActive)
{
    AcXid_t a = TMStartTransaction(nullptr);
    // A refused close leaves the manager open, so the transaction can still commit, after which
    // the same call succeeds.
    EXPECT_FALSE(TMClose(0, TRUE));
    EXPECT_TRUE(TM_g_bOpen);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    EXPECT_TRUE(TMClose(0, TRUE));
    EXPECT_FALSE(TM_g_bOpen);
}

// Eight threads commit small transactions while another thread keeps
// moving their redo into the log through the write-ahead hook: every vector
// lands exactly once, in its transaction's order, and every commit record
// ends in its time point.
TEST_F(TxnLog, CommitsRacingWithWriteAheadMovesLoseNoVector)
{
    const int kThreads = 8, kTxns = 60;
    std::atomic<bool> bStop{false};
    std::atomic<uint64_t> lwMoves{0};
    struct Arg {
        std::atomic<bool> *pStop;
        std::atomic<uint64_t> *pMoves;
    } arg{&bStop, &lwMoves};
    // The mover reads arg and both atomics from this stack frame, so it has to be joined before
    // the test ends.
    Thread_t hMover = OSCreateThread(
        [](void *p) -> void * {
            Arg *g = static_cast<Arg *>(p);
            while (!g->pStop->load()) {
                for (Count_t s = 0; s < TM_ACTIVE_SLOTS && !g->pStop->load(); s += 1) {
                    // A nonzero valid marks a slot in use. The slot may be freed or taken again
                    // right after this check, so the id read next can already be out of date.
                    if (__atomic_load_n(&TM_g_ActiveTxnSlotFreeList[s].valid, __ATOMIC_ACQUIRE) == 0)
                        continue;
                    AcXid_t x;
                    // One atomic read of the whole id keeps its slot and wrap halves from coming
                    // from two different transactions.
                    x.dwQuadPart = __atomic_load_n(&TM_g_ActiveTxnSlot[s].aXid.dwQuadPart, __ATOMIC_ACQUIRE);
                    Lsn_t f, l;
                    // The highest ordinal asks for whatever is pending. The result is ignored
                    // because the transaction may have ended meanwhile.
                    TMSyncRedoLog(x, 0xFFFFFFFFu, &f, &l);
                    g->pMoves->fetch_add(1);
                }
            }
            return nullptr;
        },
        &arg, 0, "tm_mover");
    ASSERT_NE(hMover, 0);
    std::atomic<int> nFailed{0};
    RunThreads(kThreads, [&](int t) {
        for (int i = 0; i < kTxns; ++i) {
            AcXid_t a = TMStartTransaction(nullptr);
            if (a.dwQuadPart == INVALID_ACXID) {
                nFailed++;
                continue;
            }
            // Transactions write 1 to 4 vectors of 40, 740 or 1440 bytes. For i = 5 that is two
            // vectors (5 % 4 = 1) of 1440 bytes (5 % 3 = 2).
            for (uint32_t j = 0; j < (uint32_t)(1 + i % 4); ++j)
                if (WriteVector(a, Content((uint32_t)t, (uint32_t)i, j, 40 + 700 * (i % 3))) == 0)
                    nFailed++;
            if (!TMCommitTransactionFunc(a))
                nFailed++;
        }
    });
    // RunThreads has returned, so every worker is done. The mover is stopped and joined as well
    // before the log is read, so nothing is still writing to it.
    bStop = true;
    OSWaitThreadToFinish(hMover);
    EXPECT_EQ(nFailed.load(), 0);
    EXPECT_GT(lwMoves.load(), 0u);

    std::vector<Record> v = records();
    // The key is thread, transaction and vector index, the three numbers at the head of each
    // vector; the value counts how often it was found.
    std::map<std::tuple<uint32_t, uint32_t, uint32_t>, int> seen;
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> nextJ;
    int nCommits = 0;
    for (const Record &r : v) {
        for (size_t k = 0; k < r.vectors.size(); ++k) {
            const Vector &vec = r.vectors[k];
            if (vec.byType == kTimePoint) {
                EXPECT_EQ(k + 1, r.vectors.size()) << "a time point that does not end its record";
                continue;
            }
            uint32_t t = kv_get_le32(vec.content.data()), i = kv_get_le32(vec.content.data() + 4),
                     j = kv_get_le32(vec.content.data() + 8);
            seen[std::make_tuple(t, i, j)]++;
            // A new map entry starts at 0, and the post-increment yields the index expected now
            // and advances it. The vectors of a transaction must thus appear as 0, 1, 2 even when
            // they are spread over several records.
            const uint32_t jExpect = nextJ[std::make_pair(t, i)]++;
            EXPECT_EQ(jExpect, j) << "vectors of one transaction out of order";
        }
        // Both statuses count, since it depends on the race whether the mover took part of the
        // redo out before the commit.
        if (r.byStatus == 2 || r.byStatus == 4) {
            nCommits++;
            EXPECT_EQ(last_vector(r).byType, kTimePoint);
        }
    }
    EXPECT_EQ(nCommits, kThreads * kTxns);
    // In one thread 60 transactions make 15 rounds of 1 + 2 + 3 + 4 vectors, which is 150, so
    // eight threads write 1200.
    size_t nVectors = 0;
    for (int i = 0; i < kTxns; ++i)
        nVectors += (size_t)kThreads * (1 + i % 4);
    // The number of distinct keys shows that none is lost, and the counts of 1 below show that
    // none was written twice.
    EXPECT_EQ(seen.size(), nVectors);
    for (const auto &kv : seen)
        EXPECT_EQ(kv.second, 1);
}

} // namespace

namespace {

// The callbacks leave here what they were given and what they answered, for the test to compare.
RowIdPart_t g_ulaLast;
std::vector<std::vector<uint8_t>> g_undoRecords;
// The id is the same on every call, so a test can call this again to get the value it expects in a
// record.
PhyXid_t prep_start(AcXid_t, Id32_t)
{
    PhyXid_t p;
    p.dwUndoSegNo = 4;
    p.wItemId = 9;
    p.wWrapValue = 2;
    return p;
}
// The bytes are copied, so the record can be checked after the call. The address grows with the
// number of records: the first one gets 0x0001000100000001.
RowIdPart_t prep_write(AcXid_t, PhyXid_t, Size32_t n, const Uint8_t *s)
{
    g_undoRecords.emplace_back(s, s + n);
    g_ulaLast.QuadPart = 0x0001000100000000ull + g_undoRecords.size();
    return g_ulaLast;
}

class TxnLogUndo : public TxnLog {
protected:
    TMServices_t Services() override
    {
        TMServices_t s = StandinServices();
        s.pfnUSStartTransaction = prep_start;
        s.pfnUSWriteUndoLog = prep_write;
        return s;
    }
};

TEST_F(TxnLogUndo, PrepareWritesItsUndoRecordAndMovesTheRedoWithThePhysicalId)
{
    // The list is a global that outlives a test, so it is emptied before its size is checked.
    g_undoRecords.clear();
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_NE(WriteVector(a, Content(3, 3, 3)), 0u);
    ASSERT_TRUE(TMPrepareCommitTransaction(a, 0x1122334455667788ull));
    ASSERT_EQ(g_undoRecords.size(), 1u);
    // Nine bytes: one leading byte and the eight-byte number passed to the prepare, in
    // little-endian order.
    ASSERT_EQ(g_undoRecords[0].size(), 9u);
    EXPECT_EQ(g_undoRecords[0][0], 11);
    EXPECT_EQ(kv_get_le64(g_undoRecords[0].data() + 1), 0x1122334455667788ull);
    // The transaction's current undo address must be the one that the write callback returned for
    // this record.
    EXPECT_EQ(TMGetCurrentUla(a).QuadPart, g_ulaLast.QuadPart);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    std::vector<Record> v = records();
    // The prepare already moved the pending vector, so the commit's own record holds just the time
    // point.
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].byStatus, 0);
    EXPECT_EQ(v[0].lwPXid, prep_start(a, 0).QuadPart);
    EXPECT_EQ(v[1].byStatus, 2);
    EXPECT_EQ(v[1].lwPXid, prep_start(a, 0).QuadPart);
    ASSERT_EQ(v[1].vectors.size(), 1u);
    EXPECT_EQ(v[1].vectors[0].byType, kTimePoint);
}

// An undo end that fails once: the commit that asks it first fails with
// its redo still in the private buffer.
std::atomic<int> g_undoEndFailures{0};
Bool_t end_fails_once(AcXid_t, PhyXid_t, Scn_t)
{
    // fetch_sub returns the value before the subtraction. Set to 1, the first call sees 1 and
    // fails, the second sees 0 and succeeds, and later calls see negative numbers and succeed too.
    return g_undoEndFailures.fetch_sub(1) > 0 ? FALSE : TRUE;
}

class TxnLogFailedCommit : public TxnLogUndo {
protected:
    TMServices_t Services() override
    {
        // Building on the parent's services keeps its undo start and write callbacks in place.
        TMServices_t s = TxnLogUndo::Services();
        s.pfnUSEndTransaction = end_fails_once;
        return s;
    }
};

TEST_F(TxnLogFailedCommit, ABufferLeftByAFailedCommitIsReleasedForTheSlotsNextTransaction)
{
    g_undoEndFailures = 1;
    const Uint32_t dwActive0 = TM_g_dwActiveTransNums;
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_NE(WriteVector(a, Content(5, 5, 5)), 0u);
    // This gives the transaction the undo transaction whose end the commit then asks for, and that
    // end is the step that fails.
    ASSERT_TRUE(tm_set_physical_xid(a));
    ASSERT_FALSE(TMCommitTransactionFunc(a));
    ASSERT_NE(TM_g_ActiveTxnSlot[a.wBaseValue].privateLogBuffer, nullptr);
    // The failed commit leaves the transaction counted as active, along with its buffer.
    EXPECT_EQ(TM_g_dwActiveTransNums, dwActive0 + 1);
    // Recovery's undo gives such a slot back; with every other slot taken
    // the next transaction gets it.
    ASSERT_TRUE(tm_recovery_commit_transaction(a));
    // Just the slots this loop takes itself are remembered, so that the later release does not
    // free a slot held by someone else.
    std::vector<Off16_t> vTaken;
    for (Count_t i = 0; i < TM_ACTIVE_SLOTS; i++) {
        if (i != a.wBaseValue && TM_g_ActiveTxnSlotFreeList[i].valid == 0) {
            TM_g_ActiveTxnSlotFreeList[i].valid = 1;
            vTaken.push_back((Off16_t)i);
        }
    }
    AcXid_t b;
    b.dwQuadPart = INVALID_ACXID;
    // A start can come back with the invalid id, so it is tried up to 64 times.
    for (int i = 0; i < 64 && b.dwQuadPart == INVALID_ACXID; i++)
        b = TMStartTransaction(nullptr);
    // The slots are given back before the assertion, which would otherwise leave them taken on
    // failure.
    for (Off16_t i : vTaken)
        TM_g_ActiveTxnSlotFreeList[i].valid = 0;
    ASSERT_EQ(b.wBaseValue, a.wBaseValue);
    EXPECT_EQ(TM_g_ActiveTxnSlot[b.wBaseValue].privateLogBuffer, nullptr);
    // The count is back at its first value although b has started, since a transaction that has
    // written no redo is not counted.
    EXPECT_EQ(TM_g_dwActiveTransNums, dwActive0) << "the left buffer was not released";

    // The new transaction's record holds its own vector only.
    ASSERT_NE(WriteVector(b, Content(6, 6, 6)), 0u);
    ASSERT_TRUE(TMCommitTransactionFunc(b));
    std::vector<Record> v = records();
    // Redo left over from the failed commit would show up here as a further record or vector.
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].dwXid, b.dwQuadPart);
    ASSERT_EQ(v[0].vectors.size(), 2u);
    EXPECT_EQ(v[0].vectors[0].content, Content(6, 6, 6));
}

TEST_F(TxnLog, RecordsOutsideTransactions)
{
    ASSERT_TRUE(TMWriteEmptyLog());
    RaftDesc_t raft{};
    // Every node gets different values, so an entry stored at the wrong place is noticed. The node
    // at index 3 has id 4, bSync 1 and the base address plus 3.
    for (int i = 0; i < CRF_RAFT_NODES; ++i) {
        raft.nodes[i].wNodeId = (uint8_t)(i + 1);
        raft.nodes[i].bSync = (uint8_t)(i & 1);
        raft.nodes[i].wWeight = 10;
        raft.nodes[i].dwAddress = 0x0A000001u + (uint32_t)i;
    }
    Lsn_t lsnHa = TMWriteHAConfigLog(&raft);
    ASSERT_NE(lsnHa, 0u);
    EXPECT_EQ(lsnHa % 512, 16u); // at the start of a block, after its head
    std::vector<Record> v = records();
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].byStatus, 6);
    EXPECT_EQ(v[0].dwXid, INVALID_ACXID);
    ASSERT_EQ(v[0].vectors.size(), 1u);
    EXPECT_EQ(v[0].vectors[0].byType, 4);
    EXPECT_TRUE(v[0].vectors[0].content.empty());
    EXPECT_EQ(v[0].vectors[0].dwPage, 0xFFFFFFFFu);
    EXPECT_EQ(v[1].lsn, lsnHa);
    EXPECT_EQ(v[1].byStatus, 5);
    ASSERT_EQ(v[1].vectors.size(), 1u);
    EXPECT_EQ(v[1].vectors[0].byType, 10);
    ASSERT_EQ(v[1].vectors[0].content.size(), 72u);
    const uint8_t *n = v[1].vectors[0].content.data();
    // Entries lie 8 bytes apart, so index 3 starts at byte 24, with the id first, bSync at byte 25
    // and the address at byte 28.
    EXPECT_EQ(n[8 * 3], 4);
    EXPECT_EQ(n[8 * 3 + 1], 1);
    EXPECT_EQ(kv_get_le32(n + 8 * 3 + 4), 0x0A000004u);
}

TEST_F(TxnLog, MonitoringReportsTheTransactionsLsnsAndSize)
{
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_NE(WriteVector(a, Content(1, 0, 0, 91)), 0u);
    Lsn_t f = 0, l = 0;
    // The redo is moved first so that the transaction has LSNs to report.
    ASSERT_TRUE(TMSyncRedoLog(a, 1, &f, &l));
    ActiveTransCxt_t c{};
    c.wXid = a.dwQuadPart;
    ASSERT_TRUE(TMFetchTransContext(&c));
    EXPECT_EQ(c.dwTxnStatus, 1u);
    EXPECT_EQ(c.lsnStart, f);
    EXPECT_EQ(c.lsnLast, l);
    // The size counts the vector's 9-byte head and its 91 bytes of content, but not the 24-byte
    // record header.
    EXPECT_EQ(c.lwLogSize, 100u);
    EXPECT_EQ(c.lwRowHolderNum, 0u);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    AcXid_t other = a;
    // The next wrap value in the same slot, with 65533 going to 0, names a transaction that is not
    // the one there, so the fetch must fail.
    other.wWrapValue = (uint16_t)((a.wWrapValue + 1) % 65534);
    c.wXid = other.dwQuadPart;
    EXPECT_FALSE(TMFetchTransContext(&c));
    c.wXid = INVALID_ACXID;
    EXPECT_FALSE(TMFetchTransContext(&c));
}

} // namespace
