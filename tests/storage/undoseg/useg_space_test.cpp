// Undo segment space at its edges: a segment that grows past its header's
// map into extent map pages, sizes refused by the maximum, a segment of one
// extent, dropping a segment, and a dropped item reused under its slot once
// every slot has been handed out.
#include <gtest/gtest.h>

#include "src/os/os_elog.h"
#include "tests/storage/undoseg/useg_test_env.h"

using namespace ustest;

namespace {

class UndoSpace : public UndoEnv {};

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

TEST_F(UndoSpace, WithEverySlotHandedOutADroppedItemIsReusedUnderItsSlot)
{
    StartUndo(512, false, 128, {Small("X", 65536), Small("Y", 65536)});
    const AcXid_t x = Xid(0x80001);
    ASSERT_TRUE(USDropUndoSegment(x, 0));
    {
        // Every item slot handed out; an earlier reuse left a higher bound.
        PageP_t c = BUFLatch(kUndoTs, 2, (Mode_t)-1, nullptr);
        ASSERT_NE(c, nullptr);
        kv_put_le32((Uint8_t *)c + 68, 130688);
        kv_put_le64((Uint8_t *)c + 48, 500);
        ASSERT_TRUE(BUFMarkDirtyNoLog(c));
        BUFUnlatch(c);
    }
    USegDesc_t d = Small("Z", 65536);
    EXPECT_EQ(USCreateUndoSegment(x, &d, FALSE), 130688u);
    PageP_t c = BUFLatch(kUndoTs, 2, 0, nullptr);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(kv_get_le64((Uint8_t *)c + 48), 500u); // the bound is not lowered
    EXPECT_EQ(kv_get_le32((Uint8_t *)c + 68), 130688u);
    EXPECT_EQ(kv_get_le32((Uint8_t *)c + 64), 2u);
    BUFUnlatch(c);
    PageP_t i = BUFLatch(kUndoTs, 3, 0, nullptr);
    ASSERT_NE(i, nullptr);
    EXPECT_EQ(kv_get_le32((Uint8_t *)i + 56 + 24), 130688u); // item 0 keeps its slot
    EXPECT_EQ(((Uint8_t *)i)[56 + 28], 0);
    BUFUnlatch(i);
    Bool_t bDel = TRUE;
    ASSERT_TRUE(USGetUndoInfo(130688, &d, &bDel));
    EXPECT_FALSE(bDel);
    EXPECT_STREQ(d.segName, "Z");
}

} // namespace
