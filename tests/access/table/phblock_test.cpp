// Heap data page: formatting and space figures, entry and slot choice, slot
// growth and its limit, free-space levels, invalidated pages, the loads, and
// the visibility and consistent-read cases the random test reaches rarely,
// and damaged records and pages against the redo appliers.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "tests/access/table/heap_harness.h"

using namespace heap;

namespace {

struct Heap : ::testing::Test {
    Env env;
    standin::World &w = env.w;
    Page &pg = env.pg;
    PageP_t p = nullptr;
    void SetUp() override
    {
        env.install(1);
        p = pg.p();
    }
    Size_t H() { return 48 + 24 * ((Size_t)pg.b[64] + 1); }
    Uint16_t hdr(Size_t off) { return u16(pg.b, H() + off); }
    Uint16_t freeb() { return hdr(2); }
    Uint16_t avail() { return hdr(0); }
    AcXid_t begin(Uint32_t x, Uint32_t snap = 1000) { return w.begin(x, 0x5000 + x, scn_make(snap, 0)); }
    SnapshotDescP_t snap(AcXid_t a) { return &w.txns[a.dwQuadPart].snap; }
    RowId_t ins(AcXid_t a, Size_t n, Uint8_t fill = 'x')
    {
        Bytes d(n, fill);
        return PHBlockInsertItem(a, snap(a), p, (Size16_t)n, (Caddr_t)d.data(), PHB_INS_ROW, 1, 10, 40,
                                 FALSE);
    }
    void commit(AcXid_t a, Uint32_t c)
    {
        w.commit(a.dwQuadPart, scn_make(c, 0));
        if (w.sysScn.dwScnBase < c) {
            w.sysScn = scn_make(c, 0);
        }
    }
    URUpdateArea_t one_part(URUpdatePart_t &part, Bytes &nv, Size16_t off, Size16_t orig)
    {
        part = {(Caddr_t)nv.data(), off, orig, (Size16_t)nv.size(), TRUE};
        return URUpdateArea_t{&part, 1};
    }
};

TEST_F(Heap, FormattedPageFigures)
{
    struct Case {
        Count8_t n;
        Size_t header, free, ins;
    } cases[] = {{1, 96, 8086, 8096}, {2, 120, 8062, 8072}, {255, 6192, 8134 - 24 * 256, 8144 - 24 * 256}};
    for (const auto &c : cases) {
        memset(pg.b, 0xEE, sizeof(pg.b));
        ASSERT_TRUE(PHBlockInit(acxid_of(1), p, 1, c.n, scn_make(42, 0)));
        EXPECT_EQ(H(), c.header);
        EXPECT_EQ(phblock_get_header_size(p), c.header + 10);
        EXPECT_EQ(freeb(), c.free);
        EXPECT_EQ(avail(), c.free);
        EXPECT_EQ(hdr(4), c.ins);
        EXPECT_EQ(p->byPagePfs, 1);
        EXPECT_EQ(PHBlockGetLastReusedScn(p).dwScnBase, 42u);
        EXPECT_EQ(pg.b[65], 0);
        check(pg.b);
    }
    EXPECT_EQ(w.redo.back().type, LR_PHBLOCK_INIT);
}

TEST_F(Heap, ItemSpaceIsLengthPlusTwoButAtLeastTen)
{
    AcXid_t a = begin(0x10001);
    for (Size_t n = 0; n <= 9; n++) {
        Uint16_t f0 = freeb();
        ASSERT_NE(ins(a, n).QuadPart, INVALID_ID64);
        EXPECT_EQ(f0 - freeb(), (n <= 8 ? 10 : 11) + 4) << n << " content bytes";
    }
    check(pg.b);
}

TEST_F(Heap, EntriesAreReusedWhenEmptyOrVisiblyDeleted)
{
    AcXid_t a = begin(0x10001);
    ASSERT_EQ(ins(a, 20).wItemId, 0);
    // No hole: a new entry.
    ASSERT_EQ(ins(a, 20).wItemId, 1);
    ASSERT_EQ(ins(a, 20).wItemId, 2);
    // The last insert rolled back leaves entry 2 empty; the next insert
    // takes it at no directory cost.
    ASSERT_TRUE(env.undo(3, nullptr));
    EXPECT_EQ(check(pg.b).entries[2].type, PHB_ITEM_EMPTY);
    // An older record of the slot is no longer its newest: skipped.
    Page before = pg;
    EXPECT_TRUE(env.undo(1, nullptr));
    EXPECT_EQ(memcmp(before.b, pg.b, 8192), 0);
    Uint16_t f0 = freeb();
    ASSERT_EQ(ins(a, 20).wItemId, 2);
    EXPECT_EQ(f0 - freeb(), 22);
    EXPECT_EQ(PHBlockGetItemCount(p), 3);
    commit(a, 1010);

    // A delete still active is not visible to another inserter: new entry.
    AcXid_t d = begin(0x20001, 1010);
    ASSERT_TRUE(PHBlockDeleteItem(d, scn_make(1010, 0), p, 1, 1, 10, 40));
    AcXid_t b = begin(0x30001, 1010);
    EXPECT_EQ(ins(b, 5).wItemId, 3);
    commit(d, 1020);
    // Committed after the inserter's snapshot: still not reused.
    EXPECT_EQ(ins(b, 5).wItemId, 4);
    // A snapshot that sees the delete reuses the entry.
    AcXid_t c = begin(0x40001, 1020);
    EXPECT_EQ(ins(c, 5).wItemId, 1);
    check(pg.b);
}

TEST_F(Heap, ShrinkingUpdateKeepsAvailableAndTheWriterTakesItBack)
{
    AcXid_t a = begin(0x10001);
    ASSERT_EQ(ins(a, 100).wItemId, 0);
    commit(a, 1001);
    AcXid_t b = begin(0x20001, 1001);
    Uint16_t f0 = freeb(), a0 = avail();
    URUpdatePart_t part;
    Bytes none;
    URUpdateArea_t cut = one_part(part, none, 10, 40);
    ASSERT_TRUE(PHBlockUpdateItem(b, scn_make(1001, 0), p, 0, &cut, PHB_UPD_KEEP, 1, 10, 40, TRUE));
    EXPECT_EQ(w.redo.back().type, LR_PHBLOCK_DEC_UPDATE_ITEM);
    EXPECT_EQ(freeb(), f0 + 40);
    EXPECT_EQ(avail(), a0);
    Bytes grow(40, 'g');
    URUpdateArea_t add = one_part(part, grow, 10, 0);
    ASSERT_TRUE(PHBlockUpdateItem(b, scn_make(1001, 0), p, 0, &add, PHB_UPD_KEEP, 1, 10, 40, TRUE));
    EXPECT_EQ(w.redo.back().type, LR_PHBLOCK_INC_UPDATE_ITEM);
    EXPECT_EQ(freeb(), f0);
    EXPECT_EQ(avail(), a0);
    check(pg.b);

    // Growing 3 content bytes to 6 stays within the 10-byte minimum: not a
    // growth.
    ASSERT_EQ(ins(b, 3).wItemId, 1);
    Bytes three(3, 't');
    URUpdateArea_t small = one_part(part, three, 3, 0);
    ASSERT_TRUE(PHBlockUpdateItem(b, scn_make(1001, 0), p, 1, &small, PHB_UPD_KEEP, 1, 10, 40, TRUE));
    EXPECT_EQ(w.redo.back().type, LR_PHBLOCK_DEC_UPDATE_ITEM);
    check(pg.b);
}

TEST_F(Heap, SerializableWritersAndTheCleanNumber)
{
    AcXid_t a = begin(0x10001);
    ASSERT_EQ(ins(a, 30).wItemId, 0);
    commit(a, 1005);
    // A serializable writer whose snapshot sees the commit takes the
    // committed slot.
    AcXid_t b = w.begin(0x20001, 0x6000, scn_make(1010, 0), 2);
    ASSERT_TRUE(PHBlockDeleteItem(b, scn_make(1010, 0), p, 0, 1, 10, 40));
    commit(b, 1020);
    SnapshotDesc_t late{scn_make(1030, 0), {}, {}};
    ASSERT_TRUE(phblock_cleanout(acxid_none(), &late, p, 1, FALSE));
    ASSERT_EQ(txn_clean_scn(page_txn_header(p)).dwScnBase, 1030u);
    // One whose snapshot is older than the page's clean number may not take
    // available space.
    AcXid_t c = w.begin(0x30001, 0x7000, scn_make(1025, 0), 2);
    EXPECT_EQ(ins(c, 30).QuadPart, INVALID_ID64);
    EXPECT_EQ(ELOGGetLastError(), HEAP_ERR_SNAPSHOT_TOO_OLD);
    AcXid_t d = w.begin(0x40001, 0x8000, scn_make(1030, 0), 2);
    EXPECT_NE(ins(d, 30).QuadPart, INVALID_ID64);
    check(pg.b);
}

TEST_F(Heap, AGrowingUpdateThatDoesNotFitAsksToMoveTheRow)
{
    AcXid_t a = begin(0x10001);
    ASSERT_EQ(ins(a, 3000).wItemId, 0);
    ASSERT_EQ(ins(a, 5000).wItemId, 1);
    Page before = pg;
    Bytes big(200, 'b');
    URUpdatePart_t part;
    URUpdateArea_t add = one_part(part, big, 0, 0);
    EXPECT_FALSE(PHBlockUpdateItem(a, scn_make(1000, 0), p, 0, &add, PHB_UPD_KEEP, 1, 10, 40, TRUE));
    EXPECT_EQ(ELOGGetLastError(), HEAP_ERR_NO_ROOM_TO_GROW);
    EXPECT_EQ(memcmp(before.b, pg.b, 8192), 0);
}

TEST_F(Heap, AddingASlotMovesItemsAndCompactsFirstWhenTight)
{
    AcXid_t a = begin(0x10001);
    ASSERT_EQ(ins(a, 30).wItemId, 0);
    Uint16_t off0 = u16(pg.b, H() + 10), f0 = freeb(), a0 = avail();
    AcXid_t b = begin(0x20001);
    size_t from = w.redo.size();
    ASSERT_EQ(ins(b, 30).wItemId, 1);
    EXPECT_EQ(pg.b[64], 2);
    EXPECT_EQ(w.redo[from].type, LR_PHBLOCK_EXPAND_ITS);
    EXPECT_EQ(u16(pg.b, H() + 10), off0 - 24) << "offsets count from the moved header";
    EXPECT_EQ(f0 - freeb(), 24 + 36);
    EXPECT_EQ(a0 - avail(), 24 + 36);
    check(pg.b);

    // A page whose gap is under 24 bytes: the growth compacts first.
    Page tight;
    memset(tight.b, 0, sizeof(tight.b));
    PageP_t t = tight.p();
    phblock_init_block(t, 1, scn_make(0, 0));
    Bytes d(8000, 'd');
    auto place = [&](Count16_t id, Size16_t len) {
        ASSERT_TRUE(phblock_insert_item(t, 0, id, len, d.data(), PHB_INS_ROW));
        Uint8_t *h = tight.b + 96;
        kv_put_le16(h + 6, (Uint16_t)(id + 1));
        kv_put_le16(h + 2, (Uint16_t)(kv_get_le16(h + 2) - len - 6));
        kv_put_le16(h, (Uint16_t)(kv_get_le16(h) - len - 6));
    };
    place(0, 8000);
    place(1, 52);
    phblock_delete_item(t, 1);
    kv_put_le16(tight.b + 96 + 2, (Uint16_t)(kv_get_le16(tight.b + 96 + 2) + 54));
    kv_put_le16(tight.b + 96, (Uint16_t)(kv_get_le16(tight.b + 96) + 54));
    check(tight.b);
    ASSERT_LT(kv_get_le16(tight.b + 96 + 4) - 18u, 24u) << "less than a slot between directory and items";
    ASSERT_EQ(phblock_expand_its(t), 1);
    Shape s = check(tight.b);
    EXPECT_EQ(s.n, 2u);
    EXPECT_EQ(s.entries[0].data, Bytes(8000, 'd'));
}

TEST_F(Heap, TheSlotArrayStopsAt255)
{
    phblock_init_block(p, 255, scn_make(0, 0));
    for (Uint32_t i = 0; i < 255; i++) {
        AcXid_t x = begin(0x100001 + (i << 16));
        IntTxnSlot_t s;
        s.upXid = w.txns[x.dwQuadPart].snap.pXid;
        s.lwScn = scn_make(x.dwQuadPart, 0);
        s.lwScn.wReserved = ITS_STATE_ACTIVE;
        s.ripUla.QuadPart = 1;
        its_store(pg.b + 72 + 24 * i, &s);
    }
    ASSERT_TRUE(ELOGRegisterError(KV_BINARY_DIR "/admin/errormessage.txt")) << ELOGGetLastErrorMsg();
    AcXid_t me = begin(0x7FFF0001);
    EXPECT_EQ(ins(me, 10).QuadPart, INVALID_ID64);
    EXPECT_EQ(ELOGGetLastError(), ACC_ERR_CONCURRENT);
    EXPECT_NE(std::string(ELOGGetLastErrorMsg()).find("ITS达到上限"), std::string::npos)
        << ELOGGetLastErrorMsg();
    for (Uint32_t c : {HEAP_ERR_NO_SPACE, HEAP_ERR_SNAPSHOT_TOO_OLD, HEAP_ERR_NO_ROOM_TO_GROW}) {
        EXPECT_NE(ELOGGetRegisteredFormat(c), nullptr) << std::hex << c;
    }
    AcXid_t waiting;
    Bool_t bClean = TRUE;
    EXPECT_FALSE(PHBlockCheckForAvailIts(me, scn_make(1000, 0), p, &bClean, TRUE, &waiting));
    EXPECT_NE(waiting.dwQuadPart, INVALID_ACXID);
    EXPECT_TRUE(w.txns.count(waiting.dwQuadPart)) << "an active writer of the page";
}

TEST_F(Heap, FreeSpaceLevelFullAndBack)
{
    // One slot, 10 % free and 40 % used: full at 808 free bytes or fewer,
    // back from full only above 4851.
    struct Case {
        Mode8_t from;
        Size16_t free;
        bool full;
    } cases[] = {{1, 809, false}, {1, 808, true}, {6, 4851, true}, {6, 4852, false}, {6, 808, true}};
    for (const auto &c : cases) {
        p->byPagePfs = c.from;
        EXPECT_EQ(phblock_calculate_pfs(p, c.free, 10, 40, TRUE) == PHBLOCK_PFS_FULL, c.full)
            << "from " << (int)c.from << " at " << c.free;
    }
    // A page filled past its percent free reports full.
    p->byPagePfs = 1;
    AcXid_t a = begin(0x10001);
    while (freeb() > 900) {
        ASSERT_NE(ins(a, 500).QuadPart, INVALID_ID64);
    }
    ASSERT_NE(ins(a, 100).QuadPart, INVALID_ID64);
    EXPECT_EQ(p->byPagePfs, PHBLOCK_PFS_FULL);
}

TEST_F(Heap, InvalidatedPageWaitsForItsTransactionThenFormatsAgain)
{
    AcXid_t a = begin(0x10001);
    ASSERT_EQ(ins(a, 50).wItemId, 0);
    commit(a, 1005);
    AcXid_t v = begin(0x20001, 1005);
    Page before = pg;
    size_t from = w.redo.size();
    ASSERT_TRUE(PHBlockInvalidItem(v, snap(v), p, 0, 1, 10, 40));
    EXPECT_EQ(pg.b[65], 1);
    EXPECT_EQ(p->byPagePfs, 1);
    check(pg.b);
    // Replay leaves the level alone; the live change set it to 1.
    Page replayed = before;
    replayed.p()->byPagePfs = 3;
    before.p()->byPagePfs = 3;
    replay(w, from, replayed, p);
    EXPECT_EQ(replayed.p()->byPagePfs, 3);
    replayed.p()->byPagePfs = 1;
    EXPECT_EQ(first_difference(replayed, pg), 8192u);

    AcXid_t b = begin(0x30001, 1005);
    EXPECT_EQ(ins(b, 10).QuadPart, INVALID_ID64);
    EXPECT_EQ(ELOGGetLastError(), HEAP_ERR_SNAPSHOT_TOO_OLD);
    // The invalidation undone on a copy and on the page brings the item back.
    Page copy = pg;
    ASSERT_TRUE(env.undo(w.undo.size(), copy.p()));
    EXPECT_EQ(live_items(check(copy.b)), live_items(check(before.b)));

    commit(v, 1010);
    PHBlockFastCleanout(v, w.txns[v.dwQuadPart].snap.pXid, scn_make(1010, 0), p);
    AcXid_t c = begin(0x40001, 1012);
    RowId_t r = ins(c, 10);
    ASSERT_NE(r.QuadPart, INVALID_ID64);
    EXPECT_EQ(r.wItemId, 0);
    EXPECT_EQ(PHBlockGetLastReusedScn(p).dwScnBase, 1010u);
    EXPECT_EQ(pg.b[65], 0);
    // Older snapshots can neither insert nor read the page consistently.
    AcXid_t old = begin(0x50001, 1008);
    EXPECT_EQ(ins(old, 10).QuadPart, INVALID_ID64);
    EXPECT_EQ(ELOGGetLastError(), HEAP_ERR_SNAPSHOT_TOO_OLD);
    Page cr = pg;
    CRStat_t st{};
    st.CRScn = w.sysScn;
    EXPECT_FALSE(PHBlockRollback(acxid_none(), cr.p(), snap(old), &st));
}

TEST_F(Heap, VisibilityCases)
{
    AcXid_t a = begin(0x10001);
    ASSERT_EQ(ins(a, 20).wItemId, 0);
    SnapshotDesc_t ss{};
    ss.pXid.QuadPart = INVALID_ID64;
    ss.snapScn = scn_make(2000, 0);
    Bool_t bDone = TRUE;
    AcXid_t waiting;
    // Past the directory.
    EXPECT_EQ(PHBlockGetItemVisibility(acxid_none(), &ss, p, 5, 0, &bDone, TRUE, &waiting),
              PHB_VIS_INVISIBLE);
    // A writer still active: its id.
    EXPECT_EQ(PHBlockGetItemVisibility(acxid_none(), &ss, p, 0, 0, &bDone, TRUE, &waiting), PHB_VIS_ACTIVE);
    EXPECT_EQ(waiting.dwQuadPart, a.dwQuadPart);
    EXPECT_FALSE(PHBlockIsBlkConsistent(p, nullptr, &ss));

    // A commit of another wrap than the clean number is not fast-cleaned.
    commit(a, 1500);
    Page before = pg;
    EXPECT_FALSE(PHBlockFastCleanout(a, w.txns[a.dwQuadPart].snap.pXid, scn_make(1500, 1), p));
    EXPECT_EQ(memcmp(before.b, pg.b, 8192), 0);
    EXPECT_TRUE(PHBlockFastCleanout(a, w.txns[a.dwQuadPart].snap.pXid, scn_make(1500, 0), p));
    EXPECT_EQ(u16(pg.b, 72 + 14), ITS_STATE_FASTCLEANOUT);
    before = pg;
    EXPECT_TRUE(PHBlockFastCleanout(a, w.txns[a.dwQuadPart].snap.pXid, scn_make(1500, 0), p));
    EXPECT_EQ(memcmp(before.b, pg.b, 8192), 0) << "a slot not ACTIVE is left alone";

    // Settled by a cleanout at 1600, then detached: a snapshot at the clean
    // number sees the item without reading undo; one below does not match.
    ASSERT_TRUE(
        phblock_cleanout(acxid_none(), &(ss = SnapshotDesc_t{scn_make(1600, 0), {}, {}}), p, 1, FALSE));
    EXPECT_EQ(txn_clean_scn(page_txn_header(p)).dwScnBase, 1600u);
    phblock_clean_its_pointer(p, 0);
    AccServices_t s = *AccGetServices();
    s.pfnReadUndoLog = nullptr;
    AccSetServices(&s);
    ss.snapScn = scn_make(1600, 0);
    EXPECT_EQ(PHBlockGetItemVisibility(acxid_none(), &ss, p, 0, 0, &bDone, TRUE, &waiting), PHB_VIS_VISIBLE);
    EXPECT_TRUE(PHBlockIsBlkConsistent(p, nullptr, &ss));
    ss.snapScn = scn_make(1599, 0);
    EXPECT_FALSE(PHBlockIsBlkConsistent(p, nullptr, &ss));
}

TEST_F(Heap, ConsistentReadTakesBackEqualCommitsLaterSlotFirst)
{
    env.install(2);
    AcXid_t a = begin(0x10001), b = begin(0x20001);
    ASSERT_EQ(ins(a, 10, 'a').wItemId, 0);
    ASSERT_EQ(ins(b, 10, 'b').wItemId, 1);
    commit(a, 1100);
    commit(b, 1100);
    std::vector<Uint64_t> order;
    static std::vector<Uint64_t> *s_order = nullptr;
    s_order = &order;
    AccServices_t s = *AccGetServices();
    static auto s_read = s.pfnReadUndoLog;
    s.pfnReadUndoLog = [](PhyXid_t x, RowIdPart_t u, Size32_t *pdw, Caddr_t sBuf) -> Bool_t {
        s_order->push_back(x.QuadPart);
        return s_read(x, u, pdw, sBuf);
    };
    AccSetServices(&s);
    SnapshotDesc_t ss{scn_make(1050, 0), {}, {}};
    ss.pXid.QuadPart = INVALID_ID64;
    Page copy = pg;
    CRStat_t st{};
    st.CRScn = w.sysScn;
    ASSERT_TRUE(PHBlockRollback(acxid_none(), copy.p(), &ss, &st));
    ASSERT_EQ(order.size(), 2u);
    EXPECT_EQ(order[0], w.txns[b.dwQuadPart].snap.pXid.QuadPart) << "the later of two equal slots first";
    EXPECT_TRUE(live_items(check(copy.b)).empty());
    EXPECT_EQ(st.CRScn.dwScnBase, 1099u);
}

TEST_F(Heap, UndoOfAShrinkMakesRoomFromUnusedSlotsOrFails)
{
    AcXid_t a = begin(0x10001);
    ASSERT_EQ(ins(a, 4000).wItemId, 0);
    commit(a, 1001);
    AcXid_t b = begin(0x20001, 1001);
    URUpdatePart_t part;
    Bytes none;
    URUpdateArea_t cut = one_part(part, none, 0, 60);
    ASSERT_TRUE(PHBlockUpdateItem(b, scn_make(1001, 0), p, 0, &cut, PHB_UPD_KEEP, 1, 10, 40, TRUE));
    const Uint64_t shrink = w.undo.size();
    // The page fills up behind the shrink; slots are added.
    for (int i = 0; i < 3; i++) {
        ASSERT_EQ(phblock_expand_its(p), i + 1);
    }
    // As on a consistent-read copy whose writer's reservation was given
    // back: the shrink's bytes are no longer held for it.
    Bytes fill(freeb() - 14, 'f');
    ASSERT_TRUE(phblock_insert_item(p, ITS_NONE, 1, (Size16_t)fill.size(), fill.data(), PHB_INS_ROW));
    kv_put_le16(pg.b + H() + 6, 2);
    kv_put_le16(pg.b + H() + 2, (Uint16_t)(freeb() - fill.size() - 2 - 4));
    kv_put_le16(pg.b + 72 + 12, 0);
    kv_put_le16(pg.b + H(), freeb());
    ASSERT_LT(freeb(), 60);
    check(pg.b);
    Page copy = pg;
    ASSERT_TRUE(env.undo(shrink, copy.p()));
    Shape s = check(copy.b);
    EXPECT_LT(s.n, 4u) << "never-used slots gave their room";
    EXPECT_EQ(s.entries[0].data.size(), 4000u);
    // With the last slot in use nothing can be freed.
    copy = pg;
    kv_put_le64(copy.b + 72 + 24 * 3, 0x999);
    EXPECT_FALSE(env.undo(shrink, copy.p()));
}

TEST_F(Heap, BulkLoadLogsWholePagesAndItsUndoRebuildsOnlyACopy)
{
    AcXid_t a = begin(0x10001);
    Bool_t bFull = FALSE;
    Bytes d(700, 'L');
    Page before = pg;
    size_t from = w.redo.size();
    int n = 0;
    while (!bFull) {
        RowId_t r = PHBlockBulkLoadTuple(a, scn_make(1234, 0), p, (Size16_t)d.size(), (Caddr_t)d.data(),
                                         PHB_INS_ROW, TRUE, &bFull, 800);
        if (r.QuadPart != INVALID_ID64) {
            EXPECT_EQ(r.wItemId, n++);
        }
    }
    EXPECT_GT(n, 5);
    EXPECT_EQ(p->byPagePfs, PHBLOCK_PFS_FULL);
    EXPECT_EQ(u16(pg.b, 72 + 14), ITS_STATE_COMMITTED);
    ASSERT_EQ(w.redo.size(), from + 1);
    EXPECT_EQ(w.redo.back().type, LR_PHBLOCK_BULKLOAD_PAGE);
    check(pg.b);
    expect_redo_rebuilds(w, from, before, pg);

    // The undo on a consistent-read copy formats the copy and logs nothing.
    Page copy = pg;
    size_t nRedo = w.redo.size();
    ASSERT_TRUE(env.undo(w.undo.size(), copy.p()));
    EXPECT_EQ(w.redo.size(), nRedo);
    EXPECT_EQ(check(copy.b).count, 0);
    EXPECT_EQ(PHBlockGetItemCount(p), n) << "the current page is left alone";
    // The rollback formats the page with redo.
    ASSERT_TRUE(env.undo(w.undo.size(), nullptr));
    EXPECT_EQ(w.redo.back().type, LR_PHBLOCK_INIT);
    EXPECT_EQ(check(pg.b).count, 0);
}

TEST_F(Heap, DirectPathPagesAndTheirRollback)
{
    AcXid_t a = begin(0x10001);
    Bool_t bFull = FALSE;
    Bytes d(900, 'P');
    Page before = pg;
    size_t from = w.redo.size();
    while (!bFull) {
        PHBlockDPLoadTuple(a, scn_make(0, 0), p, (Size16_t)d.size(), (Caddr_t)d.data(), TRUE, &bFull, 500,
                           PHB_INS_ROW);
    }
    EXPECT_EQ(u16(pg.b, 72 + 14), ITS_STATE_ACTIVE);
    EXPECT_EQ(w.redo.back().type, LR_PHBLOCK_DPLOAD_PAGE);
    check(pg.b);
    expect_redo_rebuilds(w, from, before, pg);
    SegInfo_t seg{};
    seg.byPctFree = 10;
    seg.byPctUsed = 40;
    EXPECT_EQ(PHBlockDPCalculatePFS(p, &seg, 60000), PHBLOCK_PFS_FULL);

    // Rolled back: the page is formatted empty, and the compensation
    // record leaves it unformatted at level 0 in replay, where a second
    // rollback finds level 0 and does nothing.
    const Uint64_t u = w.undo.size();
    Page pre = pg;
    from = w.redo.size();
    ASSERT_TRUE(env.undo(u, nullptr));
    ASSERT_EQ(w.redo.size(), from + 1);
    EXPECT_EQ(w.redo[from].type, LR_PHBLOCK_DPLOAD_PAGE_CPST);
    EXPECT_EQ(check(pg.b).count, 0);
    Page replayed = pre;
    replay(w, from, replayed, p);
    EXPECT_EQ(replayed.p()->byPageType, PAGE_TYPE_UNFORMATTED);
    EXPECT_EQ(replayed.p()->byPagePfs, 0);
    pg = replayed;
    ASSERT_TRUE(env.undo(u, nullptr));
    EXPECT_EQ(w.redo.size(), from + 1);
    EXPECT_EQ(memcmp(replayed.b, pg.b, 8192), 0);

    // An unlogged load marks its page: replay leaves it logically corrupt.
    memset(pg.b, 0, 8192);
    phblock_init_block(p, 1, scn_make(0, 0));
    before = pg;
    from = w.redo.size();
    bFull = FALSE;
    ASSERT_NE(PHBlockDPLoadTuple(a, scn_make(0, 0), p, 10, (Caddr_t)d.data(), FALSE, &bFull, 0, PHB_INS_ROW)
                  .QuadPart,
              INVALID_ID64);
    ASSERT_EQ(w.redo.back().type, LR_PHBLOCK_DPLOAD_MINI_PAGE);
    replayed = before;
    replay(w, from, replayed, p);
    EXPECT_EQ(replayed.p()->byLogicCorrupt, 1);
}

} // namespace

// A loader's row goes onto the page in two pieces (its count and its
// image): the page must come out as with the item in one piece, for short
// items (padded to ten bytes), an empty piece on either side and long ones.
TEST_F(Heap, ADirectPathItemInTwoPiecesLandsAsInOne)
{
    AcXid_t a = begin(0x10001);
    Bool_t bFull = FALSE;
    Bytes first(40, 'F');
    ASSERT_NE(PHBlockDPLoadTuple(a, scn_make(0, 0), p, (Size16_t)first.size(), (Caddr_t)first.data(), TRUE,
                                 &bFull, 0, PHB_INS_ROW)
                  .QuadPart,
              INVALID_ID64);
    const struct {
        Size16_t wHead, wBody;
    } aCase[] = {{2, 0}, {0, 5}, {2, 1}, {2, 7}, {2, 8}, {2, 117}, {1, 300}, {2, 4000}};
    for (const auto &c : aCase) {
        SCOPED_TRACE(testing::Message() << c.wHead << "+" << c.wBody);
        Bytes item(c.wHead + c.wBody);
        for (size_t i = 0; i < item.size(); i++) {
            item[i] = (Uint8_t)(i * 7 + 1);
        }
        const Page before = pg;
        bFull = FALSE;
        const RowId_t rOne = PHBlockDPLoadTuple(a, scn_make(0, 0), p, (Size16_t)item.size(),
                                                (Caddr_t)item.data(), TRUE, &bFull, 0, PHB_INS_ROW);
        ASSERT_NE(rOne.QuadPart, INVALID_ID64);
        const Page one = pg;
        pg = before;
        const RowId_t rTwo =
            phblock_dp_load_parts(a, scn_make(0, 0), p, acc_page_id(p), item.data(), c.wHead,
                                  item.data() + c.wHead, c.wBody, TRUE, &bFull, 0, PHB_INS_ROW);
        EXPECT_EQ(rTwo.QuadPart, rOne.QuadPart);
        EXPECT_EQ(memcmp(one.b, pg.b, 8192), 0);
        check(pg.b);
    }
    // An item longer than an item length can say is refused, the page left
    // as it was.
    const Page before = pg;
    Bytes big(0x10000);
    EXPECT_EQ(phblock_dp_load_parts(a, scn_make(0, 0), p, acc_page_id(p), big.data(), 0x8000,
                                    big.data() + 0x8000, 0x8000, TRUE, &bFull, 0, PHB_INS_ROW)
                  .QuadPart,
              INVALID_ID64);
    EXPECT_EQ(memcmp(before.b, pg.b, 8192), 0);
}

TEST_F(Heap, DamagedRecordsAndPagesAreRefusedOrLeaveAWholePage)
{
    // Inserts, a slot growth, updates that shrink and grow, a delete and a
    // rollback's compensations give one record of each kind; each is
    // replayed on the page it was written against, first damaged (cut
    // short, or one byte set to 0 or 0xFF), then whole onto a damaged page.
    const Page p0 = pg;
    AcXid_t a = begin(0x10001);
    ASSERT_EQ(ins(a, 30).wItemId, 0);
    ASSERT_EQ(ins(a, 50).wItemId, 1);
    ASSERT_EQ(ins(a, 20).wItemId, 2);
    commit(a, 1001);
    AcXid_t b = begin(0x20001, 1001);
    URUpdatePart_t part;
    Bytes none, grow(40, 'g');
    URUpdateArea_t cut = one_part(part, none, 10, 15);
    ASSERT_TRUE(PHBlockUpdateItem(b, scn_make(1001, 0), p, 0, &cut, PHB_UPD_KEEP, 1, 10, 40, TRUE));
    URUpdateArea_t add = one_part(part, grow, 10, 0);
    ASSERT_TRUE(PHBlockUpdateItem(b, scn_make(1001, 0), p, 1, &add, PHB_UPD_KEEP, 1, 10, 40, TRUE));
    ASSERT_TRUE(PHBlockDeleteItem(b, scn_make(1001, 0), p, 2, TRUE, 10, 40));
    for (Uint64_t u = w.undo.size(); u > 0; --u) {
        if (w.undo[u - 1].aXid.dwQuadPart == b.dwQuadPart) {
            ASSERT_TRUE(env.undo(u, nullptr)) << "rollback of undo " << u;
        }
    }

    struct Rec {
        Page before;
        standin::Redo r;
        PhyXid_t pXid;
    };
    std::vector<Rec> recs;
    Page run = p0;
    for (const standin::Redo &r : w.redo) {
        if (r.page != p)
            continue;
        if (r.type == LR_EMPTY_LOG) {
            run.p()->lwPageSequence++;
            continue;
        }
        auto it = w.txns.find(r.aXid.dwQuadPart);
        PhyXid_t x;
        x.QuadPart = it == w.txns.end() ? INVALID_ID64 : it->second.snap.pXid.QuadPart;
        const Page before = run;
        ASSERT_EQ(LRRedoApplyToPage(r.aXid, x, w.pageId, r.type, (Size16_t)r.content.size(), r.content.data(),
                                    run.p()),
                  LR_APPLY_DONE)
            << "type " << (int)r.type;
        if (r.type > LR_PHBLOCK_INIT && r.type <= LR_PHBLOCK_INVALID_ITEM_CPST &&
            r.type != LR_PHBLOCK_BULKLOAD_PAGE && r.type != LR_PHBLOCK_DPLOAD_PAGE &&
            r.type != LR_PHBLOCK_DPLOAD_PAGE_CPST && r.type != LR_PHBLOCK_DPLOAD_MINI_PAGE)
            recs.push_back({before, r, x});
    }
    std::set<int> setTypes;
    for (const Rec &k : recs)
        setTypes.insert(k.r.type);
    EXPECT_GE(setTypes.size(), 6u) << "kinds of item records written";

    // A damaged record may carry values no applier can tell from good ones
    // (a slot state, a reservation); what it must never do is leave the
    // header pointing outside the page or an item reaching past it.
    auto inside = [](Page &t) {
        const Size_t H = 48 + 24 * ((Size_t)t.b[64] + 1);
        ASSERT_LE(H + kv_get_le16(t.b + H + 4), 8192u) << "lowest item";
        ASSERT_LE(10 + 4 * (Size_t)kv_get_le16(t.b + H + 6), kv_get_le16(t.b + H + 4)) << "directory";
        for (Count16_t i = 0; i < PHBlockGetItemCount(t.p()); ++i) {
            Size16_t wLen = 0;
            Mode8_t byState = 0;
            const Uint8_t *s = (const Uint8_t *)PHBlockSelectItem(t.p(), i, &wLen, &byState);
            if (s != nullptr) {
                EXPECT_GE(s, t.b + H) << "item " << i;
                EXPECT_LE(s + wLen, t.b + 8192) << "item " << i;
            }
        }
    };
    auto apply = [&](const Rec &k, const std::vector<Uint8_t> &c, Size_t n, Page *pp) {
        return LRRedoApplyToPage(k.r.aXid, k.pXid, w.pageId, k.r.type, (Size16_t)n, c.data(), pp->p());
    };
    for (const Rec &k : recs) {
        SCOPED_TRACE("type " + std::to_string((int)k.r.type));
        // Cut short: refused, or what applied stays inside the page (reads
        // or writes outside the record or the page show under the address
        // checker).
        for (Size_t n = 0; n < k.r.content.size(); ++n) {
            Page t = k.before;
            if (apply(k, k.r.content, n, &t) != LR_APPLY_FAIL)
                inside(t);
        }
        for (Size_t i = 0; i < k.r.content.size(); ++i) {
            for (Uint8_t v : {(Uint8_t)0, (Uint8_t)0xFF}) {
                std::vector<Uint8_t> c = k.r.content;
                if (c[i] == v)
                    continue;
                c[i] = v;
                Page t = k.before;
                if (apply(k, c, c.size(), &t) != LR_APPLY_FAIL) {
                    SCOPED_TRACE("byte " + std::to_string(i) + " set to " + std::to_string(v));
                    inside(t);
                }
            }
        }
        // A page whose header does not hold together takes no record.
        const Size_t H = 48 + 24 * ((Size_t)k.before.b[64] + 1);
        struct PageDamage {
            const char *szWhat;
            std::function<void(Uint8_t *)> fn;
        };
        const PageDamage aDamage[] = {
            {"page type", [](Uint8_t *b) { b[44] = 2; }},
            {"lowest item past the page", [&](Uint8_t *b) { kv_put_le16(b + H + 4, (Uint16_t)(8194 - H)); }},
            {"directory into the items",
             [&](Uint8_t *b) { kv_put_le16(b + H + 6, (Uint16_t)(kv_get_le16(b + H + 4) / 4 + 1)); }},
            {"more valid entries than entries",
             [&](Uint8_t *b) { kv_put_le16(b + H + 8, (Uint16_t)(kv_get_le16(b + H + 6) + 1)); }},
            {"free space past the page", [&](Uint8_t *b) { kv_put_le16(b + H + 2, 0xFFFF); }},
        };
        for (const PageDamage &d : aDamage) {
            Page t = k.before;
            d.fn(t.b);
            const Page damaged = t;
            ELOGClearLastError();
            EXPECT_EQ(apply(k, k.r.content, k.r.content.size(), &t), LR_APPLY_FAIL) << d.szWhat;
            EXPECT_EQ(memcmp(t.b + 48, damaged.b + 48, 8192 - 48), 0) << d.szWhat << ": the page was changed";
        }
        // Item offsets that point past the page: whatever is refused or
        // applied stays inside the page.
        Page t = k.before;
        for (Size_t e = 0; e < kv_get_le16(t.b + H + 6); ++e)
            kv_put_le16(t.b + H + 10 + 4 * e, 0xFFF0);
        (void)apply(k, k.r.content, k.r.content.size(), &t);
    }
}

TEST_F(Heap, ChangeNumbersOrderByWrapThenBase)
{
    // A commit at base 100 of wrap 1 is later than base 2000 of wrap 0 and
    // earlier than base 5 of wrap 2, whether read through the transaction
    // table or from the slot a cleanout settled.
    AcXid_t a = begin(0x10001);
    ASSERT_EQ(ins(a, 20).wItemId, 0);
    w.commit(a.dwQuadPart, scn_make(100, 1));
    w.sysScn = scn_make(300, 1);
    struct Case {
        Scn_t snap;
        int nVis;
    };
    const Case aCases[] = {
        {scn_make(2000, 0), PHB_VIS_INVISIBLE},
        {scn_make(99, 1), PHB_VIS_INVISIBLE},
        {scn_make(100, 1), PHB_VIS_VISIBLE},
        {scn_make(5, 2), PHB_VIS_VISIBLE},
    };
    for (int nSettled = 0; nSettled < 2; ++nSettled) {
        if (nSettled == 1) {
            SnapshotDesc_t cs{scn_make(300, 1), {}, {}};
            ASSERT_TRUE(phblock_cleanout(acxid_none(), &cs, p, 1, FALSE));
        }
        for (const Case &c : aCases) {
            SnapshotDesc_t ss{};
            ss.pXid.QuadPart = INVALID_ID64;
            ss.snapScn = c.snap;
            Bool_t bDone = TRUE;
            AcXid_t waiting;
            EXPECT_EQ(PHBlockGetItemVisibility(acxid_none(), &ss, p, 0, 0, &bDone, TRUE, &waiting), c.nVis)
                << "snapshot " << c.snap.dwScnBase << "/" << c.snap.wScnWrap << (nSettled ? " settled" : "");
        }
    }
}
