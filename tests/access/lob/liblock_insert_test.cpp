// A new large-object index node from a real segment over a buffer pool: the
// segment's search hands out empty pages, the first one that may be reused
// for the inserter's snapshot is formatted and filled, and a deleted page
// whose delete settled after the snapshot is passed over.
#include "tests/storage/segment/seg_test_env.h"

#include <map>

#include "access/lob_liblock.h"

using namespace segtest;

namespace {

constexpr AcXid_t kXid = {{5, 0}};

// The transactions the pages' slot 0 names: state and commit number by
// physical id.
struct TxnState {
    Mode8_t state;
    Scn_t scn;
};
std::map<Uint64_t, TxnState> g_txns;
std::map<Uint32_t, SnapshotDesc_t> g_snaps;

class LobIndexInsert : public SegEnv {
protected:
    void SetUp() override
    {
        StartSeg(64, 64);
        bSkipDataPages_ = true;
        g_txns.clear();
        g_snaps.clear();
        AccServices_t s{};
        s.pfnGetSnapshotDesc = [](AcXid_t a) -> SnapshotDescP_t {
            auto it = g_snaps.find(a.dwQuadPart);
            return it == g_snaps.end() ? nullptr : &it->second;
        };
        s.pfnGetTxnState = [](AcXid_t, PhyXid_t p, SnapshotDescP_t, ScnP_t pScn) -> Mode8_t {
            auto it = g_txns.find(p.QuadPart);
            *pScn = it == g_txns.end() ? scn_make(0, 0) : it->second.scn;
            return it == g_txns.end() ? TXN_STATE_COMMITTED : it->second.state;
        };
        s.pfnPreUpdate = BUFPreUpdate;
        s.pfnPageId = PageIdOf;
        s.pfnUnlatch = BUFUnlatch;
        s.pfnUpdatePageInfo = SEGUpdatePageInfo;
        AccSetServices(&s);
    }
    void TearDown() override
    {
        AccSetServices(nullptr);
        SEGDetatch();
        SegEnv::TearDown();
    }
    SnapshotDescP_t Begin(Uint32_t dwXid, Uint64_t lwPhy, Uint32_t dwScn)
    {
        SnapshotDesc_t &s = g_snaps[dwXid];
        s.snapScn = scn_make(dwScn, 0);
        s.snapUla.QuadPart = 0;
        s.pXid.QuadPart = lwPhy;
        g_txns[lwPhy] = {TXN_STATE_ACTIVE, scn_make(0, 0)};
        return &s;
    }
    PageP_t Latch(PageIdPart_t pip) { return BUFLatch(pip.wFileId, pip.dwPageId, kX, nullptr); }
};

TEST_F(LobIndexInsert, ANewNodeIsAFormattedAndFilledPageOfTheLargeObjectSegment)
{
    SegInfo_t si = Info(2);
    const SegId_t lobSeg = SEGCreateSegment(kXid, &si);
    ASSERT_NE(lobSeg, SEG_ID_NONE);
    SegInfo_t table = Info(1);
    table.segId = 0x1234; // the table's own segment is not searched
    table.bNeedTOAST = TRUE;
    table.TOASTSID = lobSeg;

    Uint8_t items[48];
    for (int i = 0; i < 3; i++) {
        kv_put_le64(items + 16 * i, seg_pip(0, 900 + i));
        kv_put_le64(items + 16 * i + 8, 8000);
    }
    AcXid_t a = {{1, 1}};
    SnapshotDescP_t sa = Begin(a.dwQuadPart, 0x501, 100);
    PageIdPart_t p1 = LIBlockInsert(a, sa, &table, (Caddr_t)items, 48, 1, TRUE);
    ASSERT_NE(p1.QuadPart, ~0ull) << std::hex << ELOGGetLastError();
    EXPECT_EQ(p1.wReserved, 0xFFFF);
    PageP_t pp = Latch(p1);
    ASSERT_NE(pp, nullptr);
    EXPECT_EQ(pp->byPageType, PAGE_TYPE_LOB_INDEX);
    EXPECT_EQ(pp->byPagePfs, LIB_LEVEL_USED);
    EXPECT_EQ(LIBlockGetItemNum(pp), 3);
    EXPECT_EQ(LIBlockGetFloor(pp), 1);
    EXPECT_EQ(LIBlockGetItemSize(pp, 0, 2), 24000u);
    EXPECT_EQ(kv_get_le64((Uint8_t *)pp + 72), 0x501u) << "slot 0 is the inserter's";
    BUFUnlatch(pp);

    PageIdPart_t p2 = LIBlockInsert(a, sa, &table, (Caddr_t)items, 16, 0, TRUE);
    ASSERT_NE(p2.QuadPart, ~0ull);
    EXPECT_NE(p2.dwPageId, p1.dwPageId) << "a page in use is not handed out again";
    g_txns[0x501] = {TXN_STATE_COMMITTED, scn_make(110, 0)};

    // p1 deleted by a transaction that commits at 300.
    AcXid_t d = {{2, 1}};
    SnapshotDescP_t sd = Begin(d.dwQuadPart, 0x502, 200);
    pp = Latch(p1);
    ASSERT_TRUE(LIBlockDelete(d, sd, pp, TRUE));
    BUFUnlatch(pp);
    g_txns[0x502] = {TXN_STATE_COMMITTED, scn_make(300, 0)};

    // An inserter whose snapshot (250) is older than the delete's commit
    // passes p1 over; the page keeps its delete.
    AcXid_t b = {{3, 1}};
    SnapshotDescP_t sb = Begin(b.dwQuadPart, 0x503, 250);
    pp = Latch(p1);
    Bool_t bFailed = TRUE;
    Scn_t del;
    EXPECT_FALSE(liblock_page_qualifies(b, pp, sb, TRUE, &bFailed, &del));
    EXPECT_FALSE(bFailed);
    BUFUnlatch(pp);
    PageIdPart_t p3 = LIBlockInsert(b, sb, &table, (Caddr_t)items, 16, 0, TRUE);
    ASSERT_NE(p3.QuadPart, ~0ull);
    EXPECT_NE(p3.dwPageId, p1.dwPageId);
    pp = Latch(p1);
    EXPECT_TRUE(LIBlockIsDeleted(pp));
    // One whose snapshot is past it may take it, with the delete's number
    // as the page's reuse number.
    SnapshotDescP_t sc = Begin(0x40001, 0x504, 400);
    EXPECT_TRUE(liblock_page_qualifies(acxid_of(0x40001), pp, sc, TRUE, &bFailed, &del));
    EXPECT_EQ(del.QuadPart, scn_make(300, 0).QuadPart);
    BUFUnlatch(pp);

    // A page formatted with a reuse number above the snapshot is passed over.
    pp = Latch(p3);
    SnapshotDescP_t se = Begin(0x50001, 0x505, 150);
    ASSERT_TRUE(BUFPreUpdate(kXid, pp));
    liblock_init(pp, scn_make(200, 0));
    EXPECT_FALSE(liblock_page_qualifies(acxid_of(0x50001), pp, se, TRUE, &bFailed, &del));
    se->snapScn = scn_make(200, 0);
    EXPECT_TRUE(liblock_page_qualifies(acxid_of(0x50001), pp, se, TRUE, &bFailed, &del));
    EXPECT_EQ(del.QuadPart, scn_make(200, 0).QuadPart);
    BUFUnlatch(pp);
}

} // namespace
