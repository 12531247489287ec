// Change numbers, active-transaction slots and ids, snapshots and the
// questions asked about other transactions (active, state, wait), on the
// transaction manager with stand-ins for the lock list and undo segments.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include "tests/storage/txn/tm_test_util.h"

namespace {

// The undo-segment stand-in: hands out physical ids and answers states of
// ids it no longer finds in the slot table.
std::atomic<uint32_t> g_dwNextUndo{1};
// Each call takes the next item number under the same segment and wrap, so transactions started
// one after another get different physical ids. The counter is not reset between tests; it is cut
// to 16 bits, so ids repeat after 65,536 calls.
PhyXid_t start_undo(AcXid_t, Id32_t)
{
    PhyXid_t p;
    p.dwUndoSegNo = 3;
    p.wItemId = (uint16_t)g_dwNextUndo.fetch_add(1);
    p.wWrapValue = 1;
    return p;
}
constexpr uint64_t kOldScn = 0x1234;
// Gives the same answer for every id. State 4 with 0x1234 therefore shows that a reply came from
// here and not from the slot table, which yields 0 or 1 in these tests.
Mode8_t undo_state(PhyXid_t, SnapshotDescP_t, ScnP_t plwScn)
{
    plwScn->QuadPart = kOldScn;
    return 4;
}

// Starts and closes the transaction manager around every test, while the OS layer lives for the
// whole suite. The free list and slot table are globals that the tests write directly, so a test
// that marks slots taken rebuilds the list itself.
class TxnIdent : public ::testing::Test {
protected:
    static void SetUpTestSuite() { ASSERT_TRUE(OSInitialize()); }
    static void TearDownTestSuite() { OSDestroy(); }
    void SetUp() override
    {
        TMServices_t s = tmtest::StandinServices();
        s.pfnUSStartTransaction = start_undo;
        s.pfnUSGetTxnState = undo_state;
        TMSetServices(&s);
        ASSERT_TRUE(TMStartup());
        ASSERT_TRUE(TMOpen(FALSE, FALSE, FALSE));
        // A known start value: the snapshot test's 100, 102 and 103 all count from here.
        TM_g_sysSCN.QuadPart = 100;
    }
    void TearDown() override
    {
        EXPECT_TRUE(TMClose(0, TRUE));
        TMShutdown();
        TMSetServices(nullptr);
        // Counted only after the shutdown, so a lock list that a test or the manager failed to
        // give back shows up here.
        EXPECT_EQ(tmtest::LiveLists().load(), 0);
    }
    // Marks every slot taken except one.
    static void take_all_but(int nFree)
    {
        // A free-list entry with valid 0 is free and 1 is taken. With nFree -1 no index matches,
        // so the table is full.
        for (Count_t i = 0; i < TM_ACTIVE_SLOTS; i++)
            TM_g_ActiveTxnSlotFreeList[i].valid = (int)i == nFree ? 0 : 1;
    }
    // Ends a transaction the way a commit does, without a log to write to.
    static void end_without_log(AcXid_t a)
    {
        AcXidSlotP_t pSlot = &TM_g_ActiveTxnSlot[a.wBaseValue];
        LockListP_t l = pSlot->plockList;
        // The list is unhooked from the slot before it is released, and the slot is offered for
        // reuse last. In any other order a new transaction could take a slot that still points at
        // the old list.
        pSlot->plockList = nullptr;
        tmtest::ReleaseList(l);
        tm_add_axid_slot_to_freelist(a.wBaseValue);
    }
    // Random probing may miss the one free slot; a few calls find it.
    static AcXid_t alloc_retry()
    {
        for (int i = 0; i < 40; ++i) {
            AcXid_t a = tm_alloc_activeXid(nullptr);
            if (a.dwQuadPart != INVALID_ACXID)
                return a;
        }
        // Both halves are 0xFFFF, so a caller that expects slot 7 fails its check instead of going
        // on with a wrong slot.
        return AcXid_t{{0xFFFF, 0xFFFF}};
    }
};

// Numbers per thread: KV_TM_SCN_COUNT, else 1,000,000, or 200,000 in a
// sanitizer build, where the full count takes several seconds.
uint64_t scn_count()
{
    const char *s = getenv("KV_TM_SCN_COUNT");
    if (s != nullptr)
        return strtoull(s, nullptr, 10);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return 200000;
#else
    return 1000000;
#endif
}

TEST_F(TxnIdent, EightThreadsTakeDistinctIncreasingNumbersAcrossTheWrap)
{
    const uint64_t n = scn_count();
    // With n = 1,000,000 the start is 4,290,967,295. The first 4,000,000 of the 8,000,000 numbers
    // reach 0xFFFFFFFF and the next one carries, so the run ends at wrap 1, base 3,999,999.
    const int kThreads = 8;
    // Start below a wrap so that the carry into the wrap happens mid-run.
    const uint64_t lwStart = 0xFFFFFFFFull - n * kThreads / 2;
    TM_g_sysSCN.QuadPart = lwStart;
    std::vector<std::vector<uint64_t>> got(kThreads);
    std::atomic<int> nNotIncreasing{0};
    // Each thread appends only to its own vector, and the outer vector is sized beforehand, so no
    // lock is needed. Order can be checked only within a thread here; duplicates between threads
    // show after the merge and sort.
    tmtest::RunThreads(kThreads, [&](int t) {
        std::vector<uint64_t> &v = got[t];
        v.reserve(n);
        for (uint64_t i = 0; i < n; ++i) {
            uint64_t x = tm_advance_scn().QuadPart;
            if (!v.empty() && x <= v.back())
                nNotIncreasing++;
            v.push_back(x);
        }
    });
    EXPECT_EQ(nNotIncreasing.load(), 0);
    std::vector<uint64_t> all;
    all.reserve(n * kThreads);
    for (auto &v : got)
        all.insert(all.end(), v.begin(), v.end());
    std::sort(all.begin(), all.end());
    // Distinct and gap-free: exactly the numbers after the start.
    ASSERT_EQ(all.size(), n * kThreads);
    EXPECT_EQ(all.front(), lwStart + 1);
    EXPECT_EQ(all.back(), lwStart + n * kThreads);
    // n * 8 distinct integers between start + 1 and start + n * 8 leave no room for a gap, so this
    // check completes the size, front and back checks.
    EXPECT_TRUE(std::adjacent_find(all.begin(), all.end()) == all.end());
    Scn_t last = TMGetSysScn();
    EXPECT_EQ(last.QuadPart, lwStart + n * kThreads);
    EXPECT_EQ(last.wScnWrap, 1);
}

TEST_F(TxnIdent, AdvanceCarriesIntoTheWrapAndRecordsTheLimit)
{
    // The cases are a carry from the base into the wrap, a plain step, and the step onto the
    // highest number. That last number is still handed out, but the error code is recorded with
    // it.
    const struct {
        uint32_t dwBase;
        uint16_t wWrap;
        uint32_t dwBaseAfter;
        uint16_t wWrapAfter;
        uint32_t dwCode;
    } aCases[] = {
        {0xFFFFFFFFu, 0, 0, 1, 0},
        {5, 7, 6, 7, 0},
        {0xFFFFFFFEu, 0xFFFF, 0xFFFFFFFFu, 0xFFFF, TMERR_SCN_EXHAUSTED},
    };
    for (const auto &c : aCases) {
        Scn_t s;
        s.dwScnBase = c.dwBase;
        s.wScnWrap = c.wWrap;
        // The whole 64-bit value is copied into the system number below, so the reserved bits must
        // be set too.
        s.wReserved = 0;
        TM_g_sysSCN.QuadPart = s.QuadPart;
        ELOGClearLastError();
        Scn_t r = tm_advance_scn();
        EXPECT_EQ(r.dwScnBase, c.dwBaseAfter);
        EXPECT_EQ(r.wScnWrap, c.wWrapAfter);
        EXPECT_EQ(ELOGGetLastError(), c.dwCode);
        EXPECT_EQ(TMGetSysScn().QuadPart, r.QuadPart);
    }
}

TEST_F(TxnIdent, SlotWrapCyclesAndAFullTableGivesNoId)
{
    take_all_but(7);
    AcXid_t a = alloc_retry();
    EXPECT_EQ(a.wBaseValue, 7);
    EXPECT_EQ(a.wWrapValue, 1); // a fresh slot's first id
    tm_add_axid_slot_to_freelist(7);
    // Near the end of the cycle: 65533, then 0, then 1 again.
    AcXid_t w;
    w.wBaseValue = 7;
    w.wWrapValue = 65532;
    // The slot keeps the last id it gave out, and the next one is derived from it: 65532 here
    // makes the next wrap 65533. The cycle then restarts at 0, so 65534 and 65535 are not given
    // out.
    TM_g_ActiveTxnSlot[7].aXid.dwQuadPart = w.dwQuadPart;
    for (uint16_t expect : {65533, 0, 1}) {
        AcXid_t b = alloc_retry();
        EXPECT_EQ(b.wBaseValue, 7);
        EXPECT_EQ(b.wWrapValue, expect);
        // The slot number is the high half and the wrap the low half: slot 7 with wrap 65533 is
        // 458752 + 65533 = 524285.
        EXPECT_EQ(b.dwQuadPart, (7u << 16) | expect);
        tm_add_axid_slot_to_freelist(7);
    }
    take_all_but(-1);
    EXPECT_EQ(tm_alloc_activeXid(nullptr).dwQuadPart, INVALID_ACXID);
    EXPECT_EQ(TMStartTransaction(nullptr).dwQuadPart, INVALID_ACXID);
    // The slots were marked taken with no transactions behind them, so the list is rebuilt before
    // the teardown.
    tm_init_active_axid_slot_freelist();
}

TEST_F(TxnIdent, SnapshotsKeepTheirNumberUntilReset)
{
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_NE(a.dwQuadPart, INVALID_ACXID);
    EXPECT_EQ(TMGetIsoLevel(a), 1u);
    SnapshotDescP_t p = TMGetSnapshotDesc(a);
    ASSERT_NE(p, nullptr);
    const uint64_t lwFirst = p->snapScn.QuadPart;
    EXPECT_EQ(lwFirst, 100u);
    tm_advance_scn();
    EXPECT_EQ(TMGetSnapshotDesc(a)->snapScn.QuadPart, lwFirst);
    // The reset returns the old number but does not pick a new one. The system number is 101 at
    // this point, yet the next read gives 102, the value current when the snapshot is asked for
    // again.
    EXPECT_EQ(TMResetSnapshotScn(a).QuadPart, lwFirst);
    tm_advance_scn();
    EXPECT_EQ(TMGetSnapshotDesc(a)->snapScn.QuadPart, 102u);
    Scn_t s;
    s.QuadPart = 55;
    EXPECT_EQ(TMSetSnapshotScn(a, s).QuadPart, 102u);
    SnapshotDesc_t copy;
    TMGetSnapshotDesc2(a, &copy);
    EXPECT_EQ(copy.snapScn.QuadPart, 55u);

    // No undo yet: a stale undo address is not reported.
    TM_g_ActiveTxnSlot[a.wBaseValue].snapShot.snapUla.QuadPart = 0x99;
    EXPECT_EQ(TMGetCurrentUla(a).QuadPart, 0u);
    EXPECT_EQ(TMGetPhysicalXid(a).QuadPart, INVALID_PHYXID);
    // Taking a number ahead starts the undo transaction.
    Scn_t ahead = TMAcquireScnAhead(a);
    EXPECT_EQ(ahead.QuadPart, 103u);
    PhyXid_t px = TMGetPhysicalXid(a);
    EXPECT_NE(px.QuadPart, INVALID_PHYXID);
    // The same address that was held back above is reported now, because the transaction has a
    // physical id.
    EXPECT_EQ(TMGetCurrentUla(a).QuadPart, 0x99u);

    // The last argument selects the kind of snapshot: 0 is the slot's own, 1 carries the current
    // system number, 2 has number 0 with the transaction's undo address and physical id, and 3 is
    // refused.
    EXPECT_EQ(TMGetSnapshotDesc3(a, 3), nullptr);
    SnapshotDescP_t p2 = TMGetSnapshotDesc3(a, 2);
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(p2->snapScn.QuadPart, 0u);
    EXPECT_EQ(p2->snapUla.QuadPart, 0x99u);
    EXPECT_EQ(p2->pXid.QuadPart, px.QuadPart);
    SnapshotDescP_t p1 = TMGetSnapshotDesc3(a, 1);
    EXPECT_EQ(p1->snapScn.QuadPart, TMGetSysScn().QuadPart);
    EXPECT_EQ(TMGetSnapshotDesc3(a, 0), &TM_g_ActiveTxnSlot[a.wBaseValue].snapShot);
    AcXid_t none;
    none.dwQuadPart = INVALID_ACXID;
    EXPECT_EQ(TMGetSnapshotDesc(none), nullptr);
    EXPECT_EQ(TMGetPhysicalXid(none).QuadPart, INVALID_PHYXID);
    // The transaction already has a physical id, and a second one is not accepted, even when it is
    // the same.
    EXPECT_FALSE(TMSetPhysicalXid(a, px));
    end_without_log(a);
}

TEST_F(TxnIdent, StateOfActiveCommittedAndReusedIds)
{
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_NE(a.dwQuadPart, INVALID_ACXID);
    TMAcquireScnAhead(a);
    PhyXid_t px = TMGetPhysicalXid(a);
    Scn_t scn;
    EXPECT_TRUE(TMIsTxnActive(a));
    EXPECT_EQ(TMGetTxnState(a, px, nullptr, &scn), 1);
    EXPECT_EQ(scn.QuadPart, 0u);

    // The commit writes through the log, which these tests do not start:
    // mark the transaction committed the way commit does.
    AcXidSlotP_t pSlot = &TM_g_ActiveTxnSlot[a.wBaseValue];
    // A nonzero commit number in a slot that still holds the id turns the state from 1 to 0 and is
    // returned as the transaction's number.
    pSlot->commitScn.QuadPart = 777;
    EXPECT_EQ(TMGetTxnState(a, px, nullptr, &scn), 0);
    EXPECT_EQ(scn.QuadPart, 777u);
    end_without_log(a);

    // The slot is reused by a later transaction.
    take_all_but(a.wBaseValue);
    AcXid_t b = {};
    // Only the old slot is free, so any start that succeeds must reuse it; the retries cover
    // probes that miss it.
    for (int i = 0; i < 40 && (b = TMStartTransaction(nullptr)).dwQuadPart == INVALID_ACXID; ++i) {
    }
    tm_init_active_axid_slot_freelist();
    ASSERT_EQ(b.wBaseValue, a.wBaseValue);
    EXPECT_NE(b.wWrapValue, a.wWrapValue);
    EXPECT_FALSE(TMIsTxnActive(a));
    EXPECT_TRUE(TMIsTxnActive(b));
    // The slot now carries a different wrap, so the old id counts as ended and the wait returns
    // success without blocking.
    EXPECT_TRUE(TMWaitOnTxnLevel(b, a, SegIdPart_t{}, RowIdPart_t{}));
    EXPECT_EQ(TMGetTxnState(a, px, nullptr, &scn), 4);
    EXPECT_EQ(scn.QuadPart, kOldScn);
    EXPECT_TRUE(TMCommitTransactionFunc(b));
    EXPECT_FALSE(TMIsTxnActive(b));
}

TEST_F(TxnIdent, AWaiterWakesWhenTheMasterEnds)
{
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_NE(a.dwQuadPart, INVALID_ACXID);
    std::atomic<Thread_t> dwWaiter{0};
    std::atomic<int> nResult{-1};
    // The struct and the atomics it points to live on this test's stack, so the thread must be
    // joined before the test returns.
    struct Arg {
        AcXid_t a;
        std::atomic<Thread_t> *pId;
        std::atomic<int> *pRes;
    } arg{a, &dwWaiter, &nResult};
    Thread_t t = OSCreateThread(
        [](void *p) -> void * {
            Arg *g = static_cast<Arg *>(p);
            g->pId->store(OSGetCurrentThreadId());
            // The waiter has no transaction of its own; the wait accepts the invalid id for it.
            AcXid_t self;
            self.dwQuadPart = INVALID_ACXID;
            g->pRes->store(TMWaitOnTxnLevel(self, g->a, SegIdPart_t{}, RowIdPart_t{}) ? 1 : 0);
            return nullptr;
        },
        &arg, 0, "tm_waiter");
    ASSERT_NE(t, 0);
    // Queued once its wait is in the wait-for chain.
    while (dwWaiter.load() == 0 || OSGetThreadWaiting(dwWaiter.load()) == 0)
        os_sleep(1);
    EXPECT_EQ(nResult.load(), -1);
    end_without_log(a);
    OSWaitThreadToFinish(t);
    EXPECT_EQ(nResult.load(), 1);
    EXPECT_EQ(OSGetThreadWaiting(dwWaiter.load()), 0);
}

TEST_F(TxnIdent, AWaitThatClosesACycleFailsAtOnce)
{
    AcXid_t a = TMStartTransaction(nullptr);
    ASSERT_NE(a.dwQuadPart, INVALID_ACXID);
    std::atomic<Thread_t> dwOther{0};
    std::atomic<Uint32_t> dwB{INVALID_ACXID};
    std::atomic<int> nResult{-1};
    std::atomic<bool> bEnd{false};
    struct Arg {
        AcXid_t a;
        std::atomic<Thread_t> *pId;
        std::atomic<Uint32_t> *pB;
        std::atomic<int> *pRes;
        std::atomic<bool> *pEnd;
    } arg{a, &dwOther, &dwB, &nResult, &bEnd};
    Thread_t t = OSCreateThread(
        [](void *p) -> void * {
            Arg *g = static_cast<Arg *>(p);
            AcXid_t b = TMStartTransaction(nullptr);
            // Stored before the thread id, because the main thread reads it once it has seen a
            // nonzero thread id that is waiting.
            g->pB->store(b.dwQuadPart);
            g->pId->store(OSGetCurrentThreadId());
            g->pRes->store(TMWaitOnTxnLevel(b, g->a, SegIdPart_t{}, RowIdPart_t{}) ? 1 : 0);
            // Keeps b's transaction open until the main thread has seen the result of its wait.
            while (!g->pEnd->load())
                os_sleep(1);
            AcXidSlotP_t pSlot = &TM_g_ActiveTxnSlot[b.wBaseValue];
            LockListP_t l = pSlot->plockList;
            pSlot->plockList = nullptr;
            tmtest::ReleaseList(l);
            tm_add_axid_slot_to_freelist(b.wBaseValue);
            return nullptr;
        },
        &arg, 0, "tm_cycle");
    ASSERT_NE(t, 0);
    while (dwOther.load() == 0 || OSGetThreadWaiting(dwOther.load()) == 0)
        os_sleep(1);
    AcXid_t b;
    b.dwQuadPart = dwB.load();
    ELOGClearLastError();
    // b already waits for a, so a waiting for b would leave both asleep. The call returns FALSE
    // with the deadlock error instead of blocking.
    EXPECT_FALSE(TMWaitOnTxnLevel(a, b, SegIdPart_t{}, RowIdPart_t{}));
    EXPECT_EQ(ELOGGetLastError(), OS_ERR_THREAD_DEADLOCK);
    // The refused wait left a active, so b sleeps on until a is ended here.
    end_without_log(a);
    while (nResult.load() == -1)
        os_sleep(1);
    EXPECT_EQ(nResult.load(), 1);
    bEnd = true;
    OSWaitThreadToFinish(t);
}

} // namespace
