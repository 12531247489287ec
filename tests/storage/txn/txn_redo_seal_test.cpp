// Full private buffers handed to the redo mover threads: the log gets the
// same bytes as when the transaction's own thread moves each full buffer,
// every vector's ordinal covers the record that carries it (so the
// write-ahead hook moves far enough) even when a buffer is sealed while
// another move is in flight, and a mover thread's failed move reaches the
// transaction's thread and the write-ahead hook without losing a record.
#include <atomic>
#include <chrono>
#include <map>
#include <thread>

#include "src/storage/txn/txn_internal.h"
#include "tests/storage/txn/tm_log_fixture.h"

using namespace tmtest;

namespace {

constexpr size_t kPage = 8000; // 16 such vectors fill a private buffer

// A page-like vector: its key (vector number i), a stretch of varied bytes
// and a run of zeros, so that records compress but not to nothing.
std::vector<uint8_t> PageLike(uint32_t i)
{
    std::vector<uint8_t> v = Content(i, 7, 7, kPage);
    uint64_t x = i * 0x9E3779B97F4A7C15ull + 1;
    for (size_t k = 12; k < 3000; k++) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        v[k] = (uint8_t)(x % 16);
    }
    std::fill(v.begin() + 3000, v.end(), 0);
    return v;
}

uint32_t KeyOf(const Vector &v)
{
    return v.content.size() >= 4 ? kv_get_le32(v.content.data()) : ~0u;
}

// The blocks of the log files from the block of lsnFrom up to where the
// written blocks end, in LSN order.
std::vector<uint8_t> LogBlocks(const std::vector<std::string> &vPaths, uint64_t lsnFrom)
{
    std::map<uint64_t, const uint8_t *> blocks;
    std::vector<LtFile> files(vPaths.size());
    for (size_t i = 0; i < vPaths.size(); i++) {
        std::string why;
        EXPECT_TRUE(lt_read_file(vPaths[i], &files[i], &why)) << why;
        for (const LtSegment &s : files[i].vSegs) {
            if (s.lsnStart == 0 || s.bForBWR)
                continue;
            for (uint64_t k = 0; k < s.lwBlocks; k++) {
                const uint8_t *b = files[i].bytes.data() + (s.lwHeadBlock + 1 + k) * 512;
                if (kv_get_le64(b + 8) != s.lsnStart + k * 512)
                    break;
                blocks[s.lsnStart + k * 512] = b;
            }
        }
    }
    std::vector<uint8_t> out;
    for (uint64_t lsn = lsnFrom & ~511ull; blocks.count(lsn) != 0; lsn += 512)
        out.insert(out.end(), blocks[lsn], blocks[lsn] + 512);
    return out;
}

// The test hook's state: moves of the redo mover threads and of other
// threads may be held (until released or for at most a time) or failed.
struct HookState {
    std::atomic<int> nMoverCalls{0};
    std::atomic<bool> bHoldFirstMover{false}; // the first mover move waits up to 300 ms
    std::atomic<bool> bHoldOthers{false};     // other threads' moves wait for the release
    std::atomic<bool> bOtherHeld{false};
    std::atomic<bool> bFailMover{false};
    std::atomic<bool> bFailAll{false};
};
HookState *g_pHook = nullptr;

Bool_t TestHook(AcXid_t, Bool_t bMoverThread)
{
    HookState &h = *g_pHook;
    if (bMoverThread) {
        const int n = h.nMoverCalls.fetch_add(1);
        if (n == 0 && h.bHoldFirstMover.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } else if (h.bHoldOthers.load()) {
        h.bOtherHeld.store(true);
        while (h.bHoldOthers.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (h.bFailAll.load() || (bMoverThread && h.bFailMover.load())) {
        ELOGSetLastErrorNoMsg(LOGERR_FILE_IO);
        return FALSE;
    }
    return TRUE;
}

// Waits until pred holds (polled under the slot's log lock), at most 10 s.
bool WaitSlot(AcXid_t a, const std::function<bool(const AcXidSlot_t &)> &pred)
{
    AcXidSlotP_t pSlot = tm_get_slot(a);
    for (int i = 0; i < 10000; i++) {
        OSAcquireMutexX(&pSlot->logSpinLock, "WaitSlot");
        const bool b = pred(*pSlot);
        OSReleaseMutexX(&pSlot->logSpinLock);
        if (b)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

unsigned Sealed(const AcXidSlot_t &s)
{
    return s.pRedoPipe != nullptr ? s.pRedoPipe->dwSealed : 0;
}

class RedoSeal : public TxnLog {
protected:
    void SetUp() override
    {
        g_pHook = &m_hook;
        tm_set_redo_mover_hook(TestHook);
        TxnLog::SetUp();
    }
    void TearDown() override
    {
        TxnLog::TearDown();
        tm_set_redo_mover_hook(nullptr);
        g_pHook = nullptr;
        DB_CFG_TM_REDO_MOVERS = 1;
    }

    // Starts fn on an engine thread; Join waits for it.
    struct Async {
        std::function<void()> fn;
        Thread_t t = 0;
        void Start()
        {
            t = OSCreateThread(
                [](void *p) -> void * {
                    static_cast<Async *>(p)->fn();
                    return nullptr;
                },
                this, 0, "seal_test");
            ASSERT_NE(t, 0);
        }
        void Join() { OSWaitThreadToFinish(t); }
    };

    HookState m_hook;
};

// What a lone transaction of n page-like vectors leaves in the log, moved
// whole before its commit: its records and the log's blocks from its first
// record on.
struct LoneRun {
    std::vector<Record> recs;
    std::vector<uint8_t> blocks;
    Count64_t lwSealed = 0, lwSync = 0;
};

LoneRun WriteAlone(const std::vector<std::string> &vPaths, uint32_t n)
{
    LoneRun r;
    Count64_t s0, y0;
    TMRedoSealCounts(&s0, &y0);
    // The same slot (and so id) in both runs: the slot is drawn from the
    // thread's random numbers.
    OSGetCurrentThreadInfo()->dwRandom = 4242;
    AcXid_t a = TMStartTransaction(nullptr);
    EXPECT_NE(a.dwQuadPart, INVALID_ACXID);
    for (uint32_t i = 0; i < n; i++)
        EXPECT_NE(WriteVector(a, PageLike(i), 100 + i), 0u) << i;
    Lsn_t lsnFirst = 0, lsnLast = 0;
    EXPECT_TRUE(TMSyncRedoLog(a, ~0u, &lsnFirst, &lsnLast));
    EXPECT_NE(LOGFlush(0), 0u);
    std::string why;
    r.recs = ReadRecords(vPaths, lsnFirst, &why);
    EXPECT_EQ(why, "");
    r.blocks = LogBlocks(vPaths, lsnFirst);
    EXPECT_TRUE(TMCommitTransactionFunc(a));
    TMRedoSealCounts(&r.lwSealed, &r.lwSync);
    r.lwSealed -= s0;
    r.lwSync -= y0;
    return r;
}

TEST_F(RedoSeal, ALoneTransactionLeavesTheSameLogBytesWithOrWithoutMovers)
{
    // This database with the movers (the first mover move held, so that
    // the owner finds every spare taken and moves buffers itself too), a
    // second one made alike without them.
    m_hook.bHoldFirstMover = true;
    const LoneRun withMovers = WriteAlone(m_vPaths, 130);
    EXPECT_GE(withMovers.lwSealed, 3u);
    EXPECT_GE(withMovers.lwSync, 1u);
    StopEngine();
    m_bStarted = false;

    DB_CFG_TM_REDO_MOVERS = 0;
    TempHome home2{"txn2"};
    DbMakerResult db2;
    std::string strErr;
    ASSERT_TRUE(DbMakeDatabase(DbMakerLogSpec(home2.Path(), "TXNDB"), &db2, &strErr)) << strErr;
    std::vector<std::string> vPaths2;
    for (auto &g : db2.vLogGroups)
        vPaths2.push_back(g.strPath);
    ASSERT_TRUE(StartEngine(db2, Services()));
    m_bStarted = true;
    const LoneRun alone = WriteAlone(vPaths2, 130);
    EXPECT_EQ(alone.lwSealed, 0u);

    // 130 vectors of 8009 bytes: eight full buffers and the rest.
    ASSERT_EQ(alone.recs.size(), 9u);
    ASSERT_EQ(withMovers.recs.size(), alone.recs.size());
    for (size_t i = 0; i < alone.recs.size(); i++) {
        const Record &x = withMovers.recs[i], &y = alone.recs[i];
        EXPECT_EQ(x.lsn, y.lsn) << i;
        EXPECT_EQ(x.byStatus, y.byStatus) << i;
        EXPECT_EQ(x.dwXid, y.dwXid) << i;
        EXPECT_EQ(x.dwSeq, i + 1) << i;
        EXPECT_EQ(y.dwSeq, i + 1) << i;
        ASSERT_EQ(x.vectors.size(), y.vectors.size()) << i;
        for (size_t k = 0; k < x.vectors.size(); k++)
            EXPECT_EQ(x.vectors[k].content, y.vectors[k].content) << i << "/" << k;
    }
    EXPECT_EQ(withMovers.recs[0].byStatus, TM_REC_FIRST);
    ASSERT_FALSE(alone.blocks.empty());
    // From the transaction's first record on (what lies before it in its
    // block, and so that block's check word, the databases' own).
    ASSERT_EQ(withMovers.blocks.size(), alone.blocks.size());
    size_t dwAt = alone.recs[0].lsn % 512;
    while (dwAt < alone.blocks.size() && withMovers.blocks[dwAt] == alone.blocks[dwAt])
        dwAt++;
    EXPECT_EQ(dwAt, alone.blocks.size())
        << "the log's blocks differ at byte " << dwAt % 512 << " of block " << dwAt / 512;
}

TEST_F(RedoSeal, EveryOrdinalCoversItsRecordWhenABufferIsSealedDuringAMove)
{
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_NE(a.dwQuadPart, INVALID_ACXID);
    std::map<uint32_t, Count_t> ords; // vector key -> ordinal
    uint32_t next = 0;
    auto write = [&](uint32_t nVectors) {
        for (uint32_t i = 0; i < nVectors; i++, next++) {
            ords[next] = WriteVector(a, PageLike(next), 100 + next);
            ASSERT_NE(ords[next], 0u);
        }
    };
    write(5);
    // A write-ahead move of those five, held in flight (its record is
    // ordinal 1) while the owner fills the buffer: it is sealed with its
    // move not done, then a second one behind it.
    m_hook.bHoldOthers = true;
    Lsn_t lsnF = 0, lsnInFlight = 0;
    Async x;
    x.fn = [&] { EXPECT_TRUE(TMSyncRedoLog(a, ~0u, &lsnF, &lsnInFlight)); };
    x.Start();
    for (int i = 0; i < 10000 && !m_hook.bOtherHeld.load(); i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(m_hook.bOtherHeld.load());
    write(29);
    ASSERT_TRUE(WaitSlot(a, [](const AcXidSlot_t &s) { return Sealed(s) == 2; }));
    write(2);
    m_hook.bHoldOthers = false;
    x.Join();
    // The movers took both sealed buffers; the last two vectors wait in the
    // current one. Asked for the last vector's ordinal, the write-ahead
    // hook must move it.
    ASSERT_TRUE(WaitSlot(a, [](const AcXidSlot_t &s) { return Sealed(s) == 0; }));
    Lsn_t lsnFirst = 0, lsnLast = 0;
    ASSERT_TRUE(TMSyncRedoLog(a, ords[next - 1], &lsnFirst, &lsnLast));
    const Lsn_t lsnHook = lsnLast;
    ASSERT_TRUE(TMCommitTransactionFunc(a));

    const std::vector<Record> v = records();
    ASSERT_EQ(v.size(), 5u); // in flight, two sealed, the hook's, the commit
    uint32_t want = 0;
    for (size_t i = 0; i < v.size(); i++) {
        EXPECT_EQ(v[i].dwSeq, i + 1);
        for (const Vector &vec : v[i].vectors) {
            if (vec.byType != 66)
                continue;
            const uint32_t k = KeyOf(vec);
            EXPECT_EQ(k, want++) << "vectors out of order";
            EXPECT_GE(ords[k], v[i].dwSeq) << "vector " << k << " in record " << v[i].dwSeq;
            if (k == next - 1) {
                EXPECT_GE(lsnHook, v[i].lsn) << "the hook answered before the vector's record";
            }
        }
    }
    EXPECT_EQ(want, next);
    EXPECT_EQ(v[0].lsn, lsnInFlight);
    EXPECT_EQ(v[0].vectors.size(), 5u);
}

TEST_F(RedoSeal, AMoverThreadsFailureReachesTheOwnerAndTheHookAndLosesNoRecord)
{
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_NE(a.dwQuadPart, INVALID_ACXID);
    m_hook.bFailMover = true;
    uint32_t next = 0;
    for (; next < 17; next++)
        ASSERT_NE(WriteVector(a, PageLike(next), 100 + next), 0u);
    ASSERT_TRUE(
        WaitSlot(a, [](const AcXidSlot_t &s) { return s.pRedoPipe != nullptr && s.pRedoPipe->bMoveFailed; }));
    // The owner's next vector is refused with the mover's error, once.
    ELOGClearLastError();
    EXPECT_EQ(WriteVector(a, PageLike(999), 1), 0u);
    EXPECT_EQ(ELOGGetLastError(), LOGERR_FILE_IO);
    // While the log cannot be written, the write-ahead hook fails too: the
    // sealed buffer is still first in line.
    m_hook.bFailAll = true;
    Lsn_t lsnFirst = 0, lsnLast = 0;
    EXPECT_FALSE(TMSyncRedoLog(a, ~0u, &lsnFirst, &lsnLast));
    EXPECT_EQ(lsnLast, 0u);
    // Once it can, the same records go in, in order, and the transaction
    // commits.
    m_hook.bFailAll = false;
    m_hook.bFailMover = false;
    for (; next < 20; next++)
        ASSERT_NE(WriteVector(a, PageLike(next), 100 + next), 0u);
    ASSERT_TRUE(TMCommitTransactionFunc(a));
    const std::vector<Record> v = records();
    ASSERT_EQ(v.size(), 2u);
    uint32_t want = 0;
    for (size_t i = 0; i < v.size(); i++) {
        EXPECT_EQ(v[i].dwSeq, i + 1);
        for (const Vector &vec : v[i].vectors)
            if (vec.byType == 66) {
                EXPECT_EQ(KeyOf(vec), want++);
            }
    }
    EXPECT_EQ(want, next);
    EXPECT_EQ(v[1].byStatus, TM_REC_COMMIT_LATER);
}

TEST_F(RedoSeal, ACommitAfterAFailedMoverMoveFailsAndItsSealedBufferNeverReachesTheLog)
{
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_NE(a.dwQuadPart, INVALID_ACXID);
    m_hook.bFailMover = true;
    for (uint32_t i = 0; i < 17; i++)
        ASSERT_NE(WriteVector(a, PageLike(i), 100 + i), 0u);
    ASSERT_TRUE(
        WaitSlot(a, [](const AcXidSlot_t &s) { return s.pRedoPipe != nullptr && s.pRedoPipe->bMoveFailed; }));
    EXPECT_FALSE(TMCommitTransactionFunc(a));
    EXPECT_EQ(ELOGGetLastError(), LOGERR_FILE_IO);
    EXPECT_TRUE(records().empty()) << "a record of the failed transaction reached the log";

    // The slot given back and taken by the next transaction (which
    // releases the current buffer left behind): the sealed buffer left
    // behind is dropped, never moved under the new id.
    m_hook.bFailMover = false;
    ASSERT_TRUE(tm_add_axid_slot_to_freelist(a.wBaseValue));
    // The thread's next random number names the slot: x' = x * m + 12345
    // (mod 2^32), so x = (slot - 12345) / m with m's inverse mod 2^32.
    const uint32_t m = 1103515245u;
    uint32_t inv = 1;
    for (int i = 0; i < 5; i++)
        inv *= 2u - m * inv;
    OSGetCurrentThreadInfo()->dwRandom = (uint32_t)(a.wBaseValue - 12345u) * inv;
    AcXid_t b = TMStartTransaction(nullptr);
    ASSERT_EQ(b.wBaseValue, a.wBaseValue);
    ASSERT_NE(b.dwQuadPart, a.dwQuadPart);
    for (uint32_t i = 100; i < 140; i++)
        ASSERT_NE(WriteVector(b, PageLike(i), 100 + i), 0u);
    ASSERT_TRUE(TMCommitTransactionFunc(b));
    uint32_t want = 100;
    for (const Record &r : records()) {
        EXPECT_EQ(r.dwXid, b.dwQuadPart);
        for (const Vector &vec : r.vectors)
            if (vec.byType == 66) {
                EXPECT_EQ(KeyOf(vec), want++);
            }
    }
    EXPECT_EQ(want, 140u);
}

} // namespace
