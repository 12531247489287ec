// The undo interface at its edges: the slot a busy segment refuses, nested
// top actions skipped by rollback, writes after a partial rollback, the scan
// of unfinished transactions and of listed segments, lookups by name, the
// ratio that takes a given-up segment offline, a segment whose slots are all
// retired, undo address order and the settings the start-up corrects.
#include <gtest/gtest.h>

#include "src/os/os_elog.h"
#include "tests/storage/undoseg/useg_test_env.h"

using namespace ustest;

namespace {

class UndoOnline : public UndoEnv {};

TEST_F(UndoOnline, BusySegmentRefusesASecondSlotAndRollbackSkipsNestedTopActions)
{
    StartUndo(512, false, 128, {Small("A", 2 * 65536ull), Small("B", 2 * 65536ull)});
    const AcXid_t x1 = Xid(0x40001), x2 = Xid(0x40002);
    const PhyXid_t p1 = USStartTransaction(x1, INVALID_ID32);
    ASSERT_NE(p1.QuadPart, INVALID_ID64);
    {
        // One active transaction is the default threshold.
        USegStateInfo_t e;
        ASSERT_TRUE(useg_opt_find_online_useg(p1.dwUndoSegNo, &e));
        PageP_t h = BUFLatch(kUndoTs, e.usegDesc.usegId.dwPageId, (Mode_t)-1, nullptr);
        ASSERT_NE(h, nullptr);
        PhyXid_t px;
        px.dwUndoSegNo = p1.dwUndoSegNo;
        EXPECT_EQ(useg_ushdr_block_alloc_txn_table_slot(x2, &px, h), REBINDING);
        BUFUnlatch(h);
    }
    const PhyXid_t p2 = USStartTransaction(x2, INVALID_ID32);
    ASSERT_NE(p2.QuadPart, INVALID_ID64);
    EXPECT_NE(p2.dwUndoSegNo, p1.dwUndoSegNo);

    // A, B, C, then a nested top action closed back to A, then D.
    std::vector<RowIdPart_t> u;
    for (Uint8_t c : {'A', 'B', 'C'}) {
        const Uint8_t rec[3] = {132, c, c};
        u.push_back(USWriteUndoLog(x1, p1, 3, rec));
        ASSERT_NE(u.back().QuadPart, 0u);
    }
    Uint8_t nta[9] = {LR_US_NTA};
    kv_put_le64(nta + 1, u[0].QuadPart);
    ASSERT_NE(USWriteUndoLog(x1, p1, 9, nta).QuadPart, 0u);
    const Uint8_t recD[3] = {132, 'D', 'D'};
    ASSERT_NE(USWriteUndoLog(x1, p1, 3, recD).QuadPart, 0u);
    Handle_t h = USBeginRollback(x1, p1);
    ASSERT_NE(h, nullptr);
    std::string seen;
    Size16_t w = 0;
    for (Caddr_t s; (s = USRollbackNext(h, &w)) != nullptr;)
        seen.push_back((char)s[1]);
    USEndRollback(h);
    EXPECT_EQ(seen, "DA");

    // The scan of unfinished transactions finds both, with their newest
    // records.
    std::map<Uint32_t, RowIdPart_t> found;
    Handle_t hs = USBeginScanUncommittedTxn();
    ASSERT_NE(hs, nullptr);
    PhyXid_t sx;
    AcXid_t sa;
    RowIdPart_t su;
    while (USScanNext(hs, &sx, &sa, &su))
        found[sa.dwQuadPart] = su;
    USEndScan(hs);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found.count(x1.dwQuadPart), 1u);
    EXPECT_EQ(found.at(x1.dwQuadPart).QuadPart, USGetCurrentUla(p1).QuadPart);

    // Order of undo addresses: none first, equal, then by record.
    EXPECT_EQ(USCompareUla(RowIdPart_t{}, u[0]), -1);
    EXPECT_EQ(USCompareUla(u[0], RowIdPart_t{}), 1);
    EXPECT_EQ(USCompareUla(u[1], u[1]), 0);
    EXPECT_EQ(USCompareUla(u[0], u[2]), -1);
    EXPECT_EQ(USCompareUla(u[2], u[0]), 1);
    Scn_t s1, s2;
    s1.QuadPart = 10;
    s2.QuadPart = 11;
    ASSERT_TRUE(USEndTransaction(x1, p1, s1));
    ASSERT_TRUE(USEndTransaction(x2, p2, s2));
    EXPECT_EQ(USGetSysScn().QuadPart, 11u);
}

TEST_F(UndoOnline, SegmentsByNameAndTheRatioThatTakesAFreeSegmentOffline)
{
    std::vector<USegDesc_t> descs;
    for (int i = 0; i < 12; i++)
        descs.push_back(Small(i < 2 ? "SYSTEM_MANAGED" : ("S" + std::to_string(i)).c_str(), 65536));
    StartUndo(512, false, 128, descs);
    // Two of one name: the first in information-page order.
    USegDesc_t d;
    Id32_t usn = INVALID_ID32;
    Bool_t bFound = FALSE;
    ASSERT_TRUE(USGetUndoDescByName("system_managed", &d, &usn, &bFound));
    EXPECT_TRUE(bFound);
    EXPECT_EQ(usn, 0u);
    EXPECT_EQ(d.bOnline, 0);
    bFound = FALSE;
    ASSERT_TRUE(USGetUndoDescByName("NONE", &d, &usn, &bFound));
    EXPECT_FALSE(bFound);

    const AcXid_t x = Xid(0x50001);
    for (Id32_t u = 0; u < 12; u++)
        ASSERT_TRUE(USSetUSegStatus(x, u, 1));
    // The thread holds one segment: 11 unreferenced, 1 referenced.
    const PhyXid_t px = USStartTransaction(x, INVALID_ID32);
    ASSERT_NE(px.QuadPart, INVALID_ID64);
    Scn_t cs;
    cs.QuadPart = 5;
    ASSERT_TRUE(USEndTransaction(x, px, cs));
    std::vector<Id32_t> freeOnes;
    for (Id32_t u = 0; u < 12; u++)
        if (u != px.dwUndoSegNo)
            freeOnes.push_back(u);
    USegStateInfo_t e;
    // 11 and 1, then 10 and 1: given up segments go offline; 9 and 1: stays.
    ASSERT_TRUE(useg_opt_global_check_offline_undo_seg(x, freeOnes[0], FALSE));
    EXPECT_FALSE(useg_opt_find_online_useg(freeOnes[0], &e));
    ASSERT_TRUE(useg_opt_global_check_offline_undo_seg(x, freeOnes[1], FALSE));
    EXPECT_FALSE(useg_opt_find_online_useg(freeOnes[1], &e));
    ASSERT_TRUE(useg_opt_global_check_offline_undo_seg(x, freeOnes[2], FALSE));
    EXPECT_TRUE(useg_opt_find_online_useg(freeOnes[2], &e));
    // The scan sees every listed segment, online ones from the online list.
    Handle_t h = USBeginScanUndoSeg();
    ASSERT_NE(h, nullptr);
    int n = 0, online = 0;
    while (USFetchNext(h)) {
        USGetUsegDesc(h, &d);
        n++;
        online += d.bOnline;
    }
    USEndScanUndoSeg(h);
    EXPECT_EQ(n, 12);
    EXPECT_EQ(online, 10);
}

TEST_F(UndoOnline, SegmentWhoseSlotsAreAllRetiredGoesOfflineForGood)
{
    StartUndo(512, false, 128, {Small("OLD", 65536), Small("NEW", 65536)});
    const AcXid_t x = Xid(0x60001);
    ASSERT_TRUE(USSetUSegStatus(x, 0, 1));
    {
        // Every slot one transaction short of its last wrap.
        USegStateInfo_t e;
        ASSERT_TRUE(useg_opt_find_online_useg(0, &e));
        PageP_t hp = BUFLatch(kUndoTs, e.usegDesc.usegId.dwPageId, (Mode_t)-1, nullptr);
        ASSERT_NE(hp, nullptr);
        for (int s = 0; s < 20; s++)
            kv_put_le16((Uint8_t *)hp + 416 + 48 * s + 40, 0xFFFE);
        ASSERT_TRUE(BUFMarkDirtyNoLog(hp));
        BUFUnlatch(hp);
    }
    for (int t = 0; t < 20; t++) {
        const PhyXid_t px = USStartTransaction(x, INVALID_ID32);
        ASSERT_NE(px.QuadPart, INVALID_ID64) << t;
        ASSERT_EQ(px.dwUndoSegNo, 0u) << t;
        EXPECT_EQ(px.wWrapValue, 0xFFFF);
        Scn_t cs;
        cs.QuadPart = 100 + t;
        ASSERT_TRUE(USEndTransaction(x, px, cs));
    }
    USegStateInfo_t e;
    EXPECT_FALSE(useg_opt_find_online_useg(0, &e));
    USegDesc_t d;
    Bool_t bDel = TRUE;
    ASSERT_TRUE(USGetUndoInfo(0, &d, &bDel));
    EXPECT_EQ(d.wLiveSlotCount, 0);
    EXPECT_EQ(d.bOnline, 0);
    EXPECT_FALSE(USSetUSegStatus(x, 0, 1)); // never online again
    // A new transaction is served by the other segment.
    const PhyXid_t px = USStartTransaction(x, INVALID_ID32);
    ASSERT_NE(px.QuadPart, INVALID_ID64);
    EXPECT_EQ(px.dwUndoSegNo, 1u);
    PageP_t ctl = BUFLatch(kUndoTs, 2, 0, nullptr);
    ASSERT_NE(ctl, nullptr);
    EXPECT_EQ(USGetOfflineSysScn(ctl).QuadPart, 119u);
    BUFUnlatch(ctl);
}

TEST_F(UndoOnline, WritesAfterAPartialRollbackChainToWhereItStopped)
{
    StartUndo(512, false, 128, {Small("P", 2 * 65536ull)});
    const AcXid_t x = Xid(0x70001);
    const PhyXid_t px = USStartTransaction(x, INVALID_ID32);
    ASSERT_NE(px.QuadPart, INVALID_ID64);
    // A and B fill most of the first block; C opens the next one.
    std::vector<Uint8_t> big(3000, 0);
    big[0] = 132;
    for (Uint8_t c : {'A', 'B', 'C'}) {
        big[1] = c;
        ASSERT_NE(USWriteUndoLog(x, px, (Size32_t)big.size(), big.data()).QuadPart, 0u);
    }
    // Undo C and B, stop at A (as a rollback to a savepoint does).
    Handle_t h = USBeginRollback(x, px);
    ASSERT_NE(h, nullptr);
    Size16_t w = 0;
    std::string seen;
    for (int i = 0; i < 3; i++) {
        const Caddr_t s = USRollbackNext(h, &w);
        ASSERT_NE(s, nullptr);
        seen.push_back((char)s[1]);
    }
    USEndRollback(h);
    EXPECT_EQ(seen, "CBA");
    big[1] = 'D';
    ASSERT_NE(USWriteUndoLog(x, px, (Size32_t)big.size(), big.data()).QuadPart, 0u);
    h = USBeginRollback(x, px);
    ASSERT_NE(h, nullptr);
    seen.clear();
    for (Caddr_t s; (s = USRollbackNext(h, &w)) != nullptr;)
        seen.push_back((char)s[1]);
    USEndRollback(h);
    EXPECT_EQ(seen, "DA");
    Scn_t cs;
    cs.QuadPart = 9;
    ASSERT_TRUE(USEndTransaction(x, px, cs));
}

TEST_F(UndoOnline, StartupCorrectsTheRatioAndAClosedLayerKnowsNoScn)
{
    const Count16_t saved = DB_CFG_US_FREE_TO_BUSY_MIN_RATIO;
    DB_CFG_US_FREE_TO_BUSY_MIN_RATIO = 3;
    StartUndo(512, false, 64, {});
    EXPECT_EQ(DB_CFG_US_FREE_TO_BUSY_MIN_RATIO, 5);
    DB_CFG_US_FREE_TO_BUSY_MIN_RATIO = saved;
    ASSERT_TRUE(USClose());
    EXPECT_EQ(USGetSysScn().QuadPart, 0u);
    ASSERT_TRUE(USOpen());
    ELOGClearLastError();
    const Uint8_t rec[1] = {132};
    PhyXid_t none;
    none.QuadPart = 0;
    EXPECT_EQ(USWriteUndoLog(Xid(), none, 70000, rec).QuadPart, 0u);
    EXPECT_EQ(ELOGGetLastError(), USERR_RECORD_SIZE);
}

} // namespace
