// Undo segment space and the undo interface at their edges: a segment that
// grows past its header's map into extent map pages, sizes refused by the
// maximum, a segment of one extent, dropping a segment, the slot a busy
// segment refuses, nested top actions skipped by rollback, undo address
// order and the settings the start-up corrects.
#include <gtest/gtest.h>

#include "src/os/os_elog.h"
#include "tests/storage/undoseg/useg_test_env.h"

using namespace ustest;

namespace {

class UndoSpace : public UndoEnv {
protected:
    std::map<Uint32_t, SegRead> Segments()
    {
        FlushUndoFile();
        UndoFile u;
        u.f = ReadAll(undoPath_);
        std::map<Uint32_t, SegRead> segs;
        EXPECT_EQ(CheckUndoFile(u, &segs), "");
        return segs;
    }

    static USegDesc_t Small(const char *szName, Uint64_t lwInit, Uint64_t lwMax = 0)
    {
        USegDesc_t d;
        useg_set_default_useg_desc(&d);
        snprintf(d.segName, sizeof d.segName, "%s", szName);
        d.lwInitSize = lwInit;
        d.lwMaxSize = lwMax;
        d.lwPctIncrease = 65536;
        return d;
    }
};

TEST_F(UndoSpace, GrowthPastTheHeadersMapContinuesOnAnExtentMapPage)
{
    StartUndo(2048, false, 256, {});
    USegDesc_t d = Small("BIG", 214 * 65536ull);
    const Id32_t usn = USCreateUndoSegment(Xid(), &d, FALSE);
    ASSERT_NE(usn, INVALID_ID32);
    EXPECT_EQ(d.lwCurSize, 214 * 65536ull);
    const std::map<Uint32_t, SegRead> segs = Segments();
    const SegRead &s = segs.at(usn);
    EXPECT_EQ(s.extents, 214u); // 212 in the header's map, 2 on map page 1
    UndoFile u;
    u.f = ReadAll(undoPath_);
    const Uint32_t mp = u.u32(s.header, 1392);
    ASSERT_NE(mp, 0xFFFFFFFFu);
    EXPECT_EQ(u.type(mp), 10);
    EXPECT_EQ(u.u32(mp, 56), 1u);          // map number
    EXPECT_EQ(u.u16(mp, 60), 2);           // its own extent and one more
    EXPECT_EQ(u.u32(s.header, 1384), mp);  // the header names it as the last map
    EXPECT_EQ(u.u16(s.header, 1404), 212); // the header's map is full
}

TEST_F(UndoSpace, SizesAndDrop)
{
    StartUndo(512, false, 128, {});
    // Maximum below the initial size.
    USegDesc_t bad = Small("BAD", 4 * 65536ull, 2 * 65536ull);
    ELOGClearLastError();
    EXPECT_EQ(USCreateUndoSegment(Xid(), &bad, FALSE), INVALID_ID32);
    EXPECT_EQ(ELOGGetLastError(), USERR_SEG_MAX_SIZE);
    // Below two extents: the header's extent alone.
    USegDesc_t one = Small("ONE", 65536);
    const Id32_t u1 = USCreateUndoSegment(Xid(), &one, FALSE);
    ASSERT_NE(u1, INVALID_ID32);
    // At its maximum: no growth.
    USegDesc_t full = Small("FULL", 4 * 65536ull, 4 * 65536ull);
    const Id32_t u2 = USCreateUndoSegment(Xid(), &full, FALSE);
    ASSERT_NE(u2, INVALID_ID32);
    std::map<Uint32_t, SegRead> segs = Segments();
    EXPECT_EQ(segs.at(u1).extents, 1u);
    EXPECT_EQ(segs.at(u2).extents, 4u);
    {
        PageP_t h = BUFLatch(kUndoTs, segs.at(u2).header, (Mode_t)-1, nullptr);
        ASSERT_NE(h, nullptr);
        RowIdPart_t next;
        ELOGClearLastError();
        EXPECT_FALSE(useg_seg_extend(Xid(), h, 1, &next, FALSE));
        EXPECT_EQ(ELOGGetLastError(), USERR_SEG_MAX_SIZE);
        BUFUnlatch(h);
    }

    // A segment with a commit is dropped: its extents go back, its item is
    // deleted with its last commit.
    ASSERT_TRUE(USMount());
    const AcXid_t x = Xid(0x30001);
    const PhyXid_t px = USStartTransaction(x, u2);
    ASSERT_NE(px.QuadPart, INVALID_ID64);
    ASSERT_EQ(px.dwUndoSegNo, u2);
    // Busy: neither offline nor dropped.
    ELOGClearLastError();
    EXPECT_FALSE(USDropUndoSegment(x, u2));
    EXPECT_EQ(ELOGGetLastError(), USERR_DROP_ONLINE);
    Scn_t cs;
    cs.QuadPart = 4242;
    ASSERT_TRUE(USEndTransaction(x, px, cs));
    USDetach(); // the thread lets the segment go
    ASSERT_TRUE(USAttach());
    ASSERT_TRUE(USDropUndoSegment(x, u2));
    FlushUndoFile();
    UndoFile u;
    u.f = ReadAll(undoPath_);
    segs.clear();
    ASSERT_EQ(CheckUndoFile(u, &segs), "");
    EXPECT_EQ(segs.count(u2), 0u);
    EXPECT_EQ(u.u32(2, 64), 1u); // one live segment left
    const size_t io = 56 + 32 * (size_t)u2;
    EXPECT_EQ(u.pg(3)[io + 28], 1);      // deleted
    EXPECT_EQ(u.u64(3, io + 16), 4242u); // its last commit SCN
    EXPECT_NE(u.u64(3, io + 8), ~0ull);  // and time
    Scn_t st;
    EXPECT_EQ(USGetTxnState(px, nullptr, &st), 4);
    EXPECT_EQ(st.QuadPart, 4242u);
    std::set<Uint64_t> taken;
    for (Uint32_t e = 1; e < u.pages() / 8; e++)
        if (u.u32(1, 56 + (e / 32) * 4) >> (e % 32) & 1u)
            taken.insert(e);
    EXPECT_EQ(taken, std::set<Uint64_t>{segs.at(u1).header / 8});
}

TEST_F(UndoSpace, BusySegmentRefusesASecondSlotAndRollbackSkipsNestedTopActions)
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

TEST_F(UndoSpace, SegmentsByNameAndTheRatioThatTakesAFreeSegmentOffline)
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

TEST_F(UndoSpace, SegmentWhoseSlotsAreAllRetiredGoesOfflineForGood)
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

TEST_F(UndoSpace, StartupCorrectsTheRatioAndAClosedLayerKnowsNoScn)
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
