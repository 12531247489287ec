// Leaf index pages: the writer's item check, the space test of old
// snapshots, slot growth into a tight page, the split rules of the insert
// pattern and the row id of an item.
#include <gtest/gtest.h>

#include "access/acc_errors.h"
#include "access/iblock.h"
#include "src/os/os_init.h"
#include "tests/access/index/leaf_harness.h"

using namespace leaf;

namespace {

// Starts each test from an empty leaf with one transaction slot. Tests either run real inserts,
// deletes and commits through the page functions, or use put_item and set_slot to build
// combinations of item and slot directly. The world supplies the snapshots and commit outcomes
// that the page functions ask for.
struct Check : ::testing::Test {
    standin::World w;
    Page pg;
    void SetUp() override
    {
        w.install();
        memset(pg.b, 0, 8192);
        // Without a source page this lays out an empty leaf, which the inserts of the tests need;
        // the zeroed bytes alone are not a valid leaf.
        PLBlockGetNewItem(acxid_of(1), nullptr, pg.p(), 1, PLBLOCK_NO_POS);
    }
    // Stores an item of 8 bytes at position 0 without a transaction, so it can be born deleted or
    // name slot 255, meaning none. Slot 0 is not filled in here; set_slot does that.
    void put_item(bool bDeleted, Id8_t bySlot)
    {
        Uint8_t b[8] = {0, 0, 0, 1, 2, 3, 4, 5};
        ItemHeader_t it = {};
        it.sData = b;
        it.wItemSize = 8;
        it.bIsDeleted = bDeleted;
        it.byItsId = bySlot;
        ASSERT_TRUE(plblock_insert_item(pg.p(), 0, &it));
    }
    // Overwrites slot 0 completely. The wrap is 0, which in the active state means an empty
    // reservation.
    void set_slot(Mode16_t state, Uint32_t base, Uint64_t phy)
    {
        IntTxnSlot_t s;
        s.upXid.QuadPart = phy;
        s.lwScn = scn_make(base, 0);
        s.lwScn.wReserved = state;
        s.ripUla.QuadPart = 1;
        its_store(pg.b + 72, &s);
    }
};

TEST_F(Check, TheWritersItemCheckByCase)
{
    // The snapshot is taken at 100, so the commit at 90 lies before it and the one at 120 after
    // it. The rows that name these writers keep the slot active, which forces the check to look up
    // the outcome by transaction id.
    AcXid_t me = w.begin(0x50001, 500, scn_make(100, 0));
    w.begin(0x60001, 600, scn_make(10, 0)); // still active
    w.begin(0x70001, 700, scn_make(10, 0)); // committed before the snapshot
    w.commit(0x70001, scn_make(90, 0));
    w.begin(0x80001, 800, scn_make(10, 0)); // committed after it
    w.commit(0x80001, scn_make(120, 0));
    struct Case {
        const char *what;
        bool deleted, insert, clustered;
        Id8_t slot;
        Mode16_t state;
        Uint32_t base;
        Uint64_t phy;
        BUStatus_t expect;
        Uint32_t code;
        bool csc;
    };
    // Each answer depends on the item, the slot and the purpose together. The same settled,
    // deleted item is illegal to update but legal to insert over, and the same live item is legal
    // to update but a duplicate key for an insert. An active writer makes both wait, since its
    // outcome could still go either way.
    const Case cases[] = {
        {"settled before the snapshot", false, false, false, 0, 0, 50, 9, BT_UPDATE_LEGAL, 0, false},
        {"another writer still active", false, false, false, 0, 3, 0x60001, 600, BT_UPDATE_HAVE_TO_WAIT, 0,
         false},
        {"committed before, not cleaned", false, false, false, 0, 3, 0x70001, 700, BT_UPDATE_LEGAL, 0, true},
        {"committed after the snapshot", false, false, false, 0, 3, 0x80001, 800, BT_UPDATE_ILLEGAL,
         ACC_ERR_CONCURRENT, false},
        {"settled after the snapshot", false, false, false, 0, 0, 150, 9, BT_UPDATE_ILLEGAL,
         ACC_ERR_CONCURRENT, false},
        {"no slot", false, false, false, 255, 0, 0, 9, BT_UPDATE_LEGAL, 0, false},
        {"deleted by an active writer", true, false, false, 0, 3, 0x60001, 600, BT_UPDATE_HAVE_TO_WAIT, 0,
         false},
        {"deleted and settled", true, false, false, 0, 0, 50, 9, BT_UPDATE_ILLEGAL, ACC_ERR_CONCURRENT,
         false},
        {"insert over a live key", false, true, false, 0, 0, 50, 9, BT_UPDATE_ILLEGAL, ACC_ERR_DUP_KEY,
         false},
        {"insert over a key an active writer holds", false, true, false, 0, 3, 0x60001, 600,
         BT_UPDATE_HAVE_TO_WAIT, 0, false},
        {"insert over a key deleted and settled", true, true, false, 0, 0, 50, 9, BT_UPDATE_LEGAL, 0, false},
        {"insert over a key deleted before, not cleaned", true, true, false, 0, 3, 0x70001, 700,
         BT_UPDATE_LEGAL, 0, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Rebuilds the page for every row. A check may fast-clean the slot it looks at, and the
        // item of the previous row would otherwise still be there.
        SetUp();
        me = w.begin(0x50001, 500, scn_make(100, 0));
        put_item(c.deleted, c.slot);
        set_slot(c.state, c.base, c.phy);
        SnapshotDesc_t s = w.txns[me.dwQuadPart].snap;
        AcXid_t holder;
        // Both the flag and the last error start clear, so what is read after the call was set by
        // it.
        Bool_t csc = FALSE;
        ELOGClearLastError();
        EXPECT_EQ(PLBlockGetItemVisibility(me, &s, pg.p(), 0, &holder, c.insert, c.clustered, &csc),
                  c.expect);
        EXPECT_EQ(ELOGGetLastError(), c.code);
        EXPECT_EQ(csc != 0, c.csc);
        if (c.expect == BT_UPDATE_HAVE_TO_WAIT) {
            // An active slot keeps the low half of the transaction id in its base field, so the
            // holder to wait for must equal the base of the row. The holder is looked at only for
            // this answer.
            EXPECT_EQ(holder.dwQuadPart, c.base);
        }
        if (c.csc) {
            // The flag goes with a change of the page: the slot that said active now carries the
            // commit found for it.
            EXPECT_EQ(its_state(pg.b + 72), ITS_STATE_FASTCLEANOUT); // fast-cleaned on the way
        }
    }
}

TEST_F(Check, ASlotAddedToATightPageCompactsItFirst)
{
    AcXid_t x = w.begin(0x50001, 500, scn_make(100, 0));
    // Fill the page, leave holes, then an exact 23-byte gap.
    Count16_t n = 0;
    Bytes b(60, 7);
    // Inserts items until one is refused. The keys are big-endian and rising, so appending at
    // position n keeps the items in byte order.
    while (true) {
        kv_put_be32(b.data(), n + 1);
        if (!PLBlockInsertItem(x, scn_make(100, 0), pg.p(), n, (Size16_t)b.size(), b.data(), 4, b.data(), 1,
                               FALSE, FALSE)) {
            break;
        }
        n++;
    }
    ASSERT_GT(n, 10);
    size_t P = plblock_header_off(pg.p());
    ASSERT_TRUE(plblock_remove_item_internal(pg.p(), 0)); // a hole
    Uint16_t mark = kv_get_le16(pg.b + P + 28);
    size_t dirEnd = P + 40 + 4 * PLBlockGetItemCount(pg.p());
    // A new slot pushes the header and the directory up by 24 bytes. With a smaller gap before the
    // lowest stored item, the directory would run over that item unless the page is compacted; the
    // removed item left the room for that.
    ASSERT_LT(mark - dirEnd, 24u);
    Shape before = check(pg.b);
    Off8_t by;
    ASSERT_TRUE(plblock_expand_its(pg.p(), &by));
    // The page had only slot 0, so the added one gets number 1.
    EXPECT_EQ(by, 1);
    Shape after = check(pg.b);
    EXPECT_EQ(plblock_header_off(pg.p()), P + 24);
    // The slot costs its 24 bytes in both counters, so the reserved amount between them stays the
    // same. Item bytes, order and deletion marks must survive the move.
    EXPECT_EQ(after.freeSz, before.freeSz - 24);
    EXPECT_EQ(after.avail, before.avail - 24);
    EXPECT_TRUE(after.items == before.items);
}

TEST_F(Check, OldSnapshotsMayOnlyTakeSpaceNoLaterCommitFreed)
{
    // A deleter freed 60 + 6 bytes and committed at 200; the page was then
    // cleaned out at 250. A serializable writer of snapshot 150 must not
    // count those bytes.
    w.sysScn = scn_make(150, 0);
    AcXid_t d = w.begin(0x50001, 500, scn_make(150, 0));
    Bytes b(60, 1);
    ASSERT_TRUE(
        PLBlockInsertItem(d, scn_make(150, 0), pg.p(), 0, 60, b.data(), 4, b.data(), 1, FALSE, FALSE));
    w.commit(0x50001, scn_make(160, 0));
    // The system number is moved on before each step, so that the insert, the delete and the
    // cleanout happen at 160, 200 and 250 in that order.
    w.sysScn = scn_make(170, 0);
    AcXid_t e = w.begin(0x60001, 600, scn_make(170, 0));
    ASSERT_TRUE(PLBlockDeleteItem(e, scn_make(170, 0), pg.p(), 0, 1, nullptr));
    w.commit(0x60001, scn_make(200, 0));
    w.sysScn = scn_make(250, 0);
    AcXid_t c = w.begin(0x70001, 700, scn_make(250, 0));
    ASSERT_TRUE(PLBlockCleanout(c, nullptr, pg.p(), TRUE));
    // Read after the cleanout, because a slot's reservation is kept out of the available count
    // until the slot is settled.
    Size16_t avail = plblock_total_avail(pg.p());
    // Everything but the freed bytes: safe; with them: not.
    EXPECT_TRUE(PLBlockCheckSpaceSafe(c, pg.p(), scn_make(150, 0), (Size16_t)(avail - 66 - 6)));
    // An item needs 6 bytes beyond its data, so a size of avail - 6 would use up every available
    // byte, including the 66 freed at 200, after snapshot 150. The call before asks for 66 less
    // and gets by without them.
    EXPECT_FALSE(PLBlockCheckSpaceSafe(c, pg.p(), scn_make(150, 0), (Size16_t)(avail - 6)));
    // A snapshot after the commit may take all.
    EXPECT_TRUE(PLBlockCheckSpaceSafe(c, pg.p(), scn_make(210, 0), (Size16_t)(avail - 6)));
}

TEST_F(Check, SplitRulesOfTheInsertPattern)
{
    AcXid_t x = w.begin(0x50001, 500, scn_make(100, 0));
    for (Count16_t i = 0; i < 20; i++) {
        Bytes b(40, 3);
        kv_put_be32(b.data(), i + 1);
        ASSERT_TRUE(
            PLBlockInsertItem(x, scn_make(100, 0), pg.p(), i, 40, b.data(), 4, b.data(), 1, FALSE, FALSE));
    }
    // Twenty inserts, each at the end, are recognized as a forward run. The first split below
    // depends on it.
    ASSERT_EQ(plblock_tidy_stat(pg.p()), PLB_TIDY_FORWARD);
    Page nw;
    // Appending at the end: the run rule moves nothing, room is plenty.
    EXPECT_EQ(PLBlockGetNewItem(x, pg.p(), nw.p(), 0, 20), 0);
    EXPECT_EQ(plblock_tidy_stat(nw.p()), PLB_TIDY_FORWARD);
    // Elsewhere: by bytes, at least one item moves, at least one stays.
    Count16_t m = PLBlockGetNewItem(x, pg.p(), nw.p(), 0, 5);
    EXPECT_GT(m, 0);
    EXPECT_LT(m, 20);
    EXPECT_EQ(plblock_tidy_stat(nw.p()), PLB_TIDY_CHAOTIC);
    // A backward run with exactly 0.75 of the items is split by bytes.
    Page back;
    memset(back.b, 0, 8192);
    PLBlockGetNewItem(x, nullptr, back.p(), 1, PLBLOCK_NO_POS);
    for (Count16_t i = 0; i < 8; i++) {
        Bytes b(40, 3);
        // Keys fall from 100 to 93 and each goes in at position 0, which keeps the page sorted
        // while making the run backward.
        kv_put_be32(b.data(), 100 - i);
        ASSERT_TRUE(
            PLBlockInsertItem(x, scn_make(100, 0), back.p(), 0, 40, b.data(), 4, b.data(), 1, FALSE, FALSE));
    }
    ASSERT_EQ(plblock_tidy_stat(back.p()), PLB_TIDY_BACKWARD);
    size_t P = plblock_header_off(back.p());
    // Sets the length of the run by hand to hit the limit exactly. 6 of 8 is 0.75 and not enough,
    // while 7 of 8 is 0.875 and lets the new page keep the backward direction, so the comparison
    // is strict.
    kv_put_le16(back.b + P + 32, 6); // 6 = 0.75 x 8
    PLBlockGetNewItem(x, back.p(), nw.p(), 0, 0);
    EXPECT_EQ(plblock_tidy_stat(nw.p()), PLB_TIDY_CHAOTIC);
    kv_put_le16(back.b + P + 32, 7);
    PLBlockGetNewItem(x, back.p(), nw.p(), 0, 0);
    EXPECT_EQ(plblock_tidy_stat(nw.p()), PLB_TIDY_BACKWARD);
}

TEST_F(Check, TheRowIdOfAnItem)
{
    // Comes before the scan handle is created; at the end the handle is dropped before OSDestroy,
    // in reverse order.
    ASSERT_TRUE(OSInitialize());
    URScanHandleP_t psh = ur_shb_create();
    AttrDesc_t attrs[2] = {{23}, {20}};
    URSubrowScanDescP_t d = ur_subrow_init(psh, attrs, 2, 200);
    Uint32_t key = 5;
    Uint64_t rid = 0x0003000400000009ull;
    // These are pointers to the local values, not the values themselves, so key and rid must stay
    // alive while the images are formed.
    Caddr_t vals[2] = {(Caddr_t)&key, (Caddr_t)&rid};
    Size16_t w0;
    Caddr_t img = ur_subrow_form(d, vals, &w0);
    // The image is copied out before the same descriptor forms the second one.
    Bytes item(img, img + w0);
    AcXid_t x = w.begin(0x50001, 500, scn_make(100, 0));
    ASSERT_TRUE(
        PLBlockInsertItem(x, scn_make(100, 0), pg.p(), 0, w0, item.data(), w0, item.data(), 1, FALSE, FALSE));
    EXPECT_EQ(PLBlockGetItemRowId(pg.p(), 0, 1, 1, d), rid);
    vals[1] = nullptr;
    img = ur_subrow_form(d, vals, &w0);
    Bytes nullItem(img, img + w0);
    ASSERT_TRUE(PLBlockInsertItem(x, scn_make(100, 0), pg.p(), 1, w0, nullItem.data(), w0, nullItem.data(), 1,
                                  FALSE, FALSE));
    // The second attribute is the row id. When it is null there is nothing to read, and the answer
    // is 0.
    EXPECT_EQ(PLBlockGetItemRowId(pg.p(), 1, 1, 1, d), 0u);
    ur_shb_drop(psh);
    OSDestroy();
}

TEST_F(Check, PageDumpsNameTheirFields)
{
    AcXid_t x = w.begin(0x50001, 500, scn_make(100, 0));
    Bytes b(8, 1);
    ASSERT_TRUE(PLBlockInsertItem(x, scn_make(100, 0), pg.p(), 0, 8, b.data(), 4, b.data(), 1, FALSE, FALSE));
    ::testing::internal::CaptureStdout();
    // The transaction is left uncommitted, so its slot is printed as ACTIVE. A single insert
    // doesn't make a run yet, hence CHAOTIC.
    PLBlockDump(pg.p());
    // Ends the first capture, which has to happen before another can begin, as gtest allows one
    // stdout capture at a time.
    std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Dump Plblock Info:\n"), std::string::npos);
    EXPECT_NE(out.find("Status: ACTIVE"), std::string::npos);
    EXPECT_NE(out.find("\tItem Count: 1\n"), std::string::npos);
    EXPECT_NE(out.find("\tTidy Status: CHAOTIC\n"), std::string::npos);
    Page ib;
    memset(ib.b, 0, 8192);
    iblock_format(ib.p(), x);
    ::testing::internal::CaptureStdout();
    IBlockDump(ib.p());
    out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Dump IBlock Info:\n"), std::string::npos);
    EXPECT_NE(out.find("\tTotal Free Size: 8112\n"), std::string::npos);
    EXPECT_NE(out.find("\tFree watermark: 8144\n"), std::string::npos);
}

TEST_F(Check, ARollbackNeverWrapsAReservation)
{
    put_item(true, 0);
    set_slot(ITS_STATE_ACTIVE, 0x50001, 500); // its reservation is 0
    IntTxnSlot_t before;
    // The slot's present content is handed back as its earlier one, so the undo has nothing else
    // to change there than the reservation.
    its_load(pg.b + 72, &before);
    Bytes b = {0, 0, 0, 1, 2, 3, 4, 5};
    ASSERT_TRUE(plblock_delete_item_undo(pg.p(), 0, 8, b.data(), 0, 0, &before, TRUE, 1, TRUE));
    // Undoing the delete takes 8 + 6 = 14 bytes from a reservation of 0. It must stop at 0,
    // because a wrapped 65522 would count as reserved space and upset the page's available count.
    EXPECT_EQ(its_wrap(pg.b + 72), 0); // not 65536 - 14
    EXPECT_TRUE(PLBlockItemIsValid(pg.p(), 0));
}

} // namespace
