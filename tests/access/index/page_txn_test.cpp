// Page transaction slots: visibility, slot choice, reservations and the
// cleanout searches, on a page image in memory.
#include <gtest/gtest.h>

#include "access/acc_errors.h"
#include "access/page_txn.h"
#include "os/bytes.h"
#include "tests/access/index/txn_standin.h"

namespace {

struct Slots : ::testing::Test {
    alignas(8) Uint8_t page[8192] = {};
    standin::World w;
    PageTxnHeaderP_t hdr = page + 48;
    void SetUp() override { w.install(); }

    // Slot i in a given state, base, wrap and physical transaction.
    void set(Id8_t i, Mode16_t state, Uint32_t base, Uint16_t wrap, Uint64_t phy = INVALID_ID64,
             Uint64_t ula = 0)
    {
        IntTxnSlot_t s;
        s.upXid.QuadPart = phy;
        s.lwScn = scn_make(base, wrap);
        // The state goes into the reserved half-word of the commit number, so it is assigned after
        // scn_make has produced the whole value. In states 2, 3 and 4 the wrap argument of set()
        // acts as the reservation.
        s.lwScn.wReserved = state;
        s.ripUla.QuadPart = ula;
        its_store(txn_its(hdr, i), &s);
    }
    SnapshotDesc_t snap(Uint32_t base, Uint16_t wrap = 0, Uint64_t phy = INVALID_ID64, Uint64_t ula = 0)
    {
        SnapshotDesc_t s;
        s.snapScn = scn_make(base, wrap);
        s.pXid.QuadPart = phy;
        s.snapUla.QuadPart = ula;
        return s;
    }
};

TEST_F(Slots, AFreshHeaderHoldsNeverTakenSlotsVisibleToEverySnapshot)
{
    // The 0xAB filler shows exactly which bytes the initialization writes: any byte it leaves
    // alone still reads 0xAB afterwards.
    memset(page, 0xAB, sizeof(page));
    block_init_txn_header(hdr, 3);
    EXPECT_EQ(page[64], 3);
    EXPECT_EQ(kv_get_le64(page + 48), 0u);
    EXPECT_EQ(kv_get_le64(page + 56), 0u);
    EXPECT_EQ(page[65], 0xAB); // reserved bytes left alone
    for (Id8_t i = 0; i < 3; i++) {
        EXPECT_EQ(kv_get_le64(page + 72 + 24 * i), INVALID_ID64);
        EXPECT_EQ(kv_get_le64(page + 80 + 24 * i), 0u);
        EXPECT_EQ(kv_get_le64(page + 88 + 24 * i), 0u);
        SnapshotDesc_t s = snap(0);
        EXPECT_EQ(block_get_its_visibility(hdr, i, acxid_none(), &s), (Mode_t)ITS_VISIBLE);
    }
    // Three slots of 24 bytes end at 72 + 72 = 144, so this is the first byte behind them.
    EXPECT_EQ(page[72 + 72], 0xAB); // nothing past the slots
}

TEST_F(Slots, VisibilityByStateAndSnapshot)
{
    block_init_txn_header(hdr, 1);
    // Must follow the initialization, which zeroes this field. Its wrap, 2, is what the
    // fast-cleaned rows are judged with, because their own wrap field holds a reservation.
    txn_set_clean_scn(hdr, scn_make(50, 2));
    struct Case {
        const char *what;
        Mode16_t state;
        Uint32_t base;
        Uint16_t wrap;
        Uint64_t phy, ula;
        SnapshotDesc_t s;
        Mode_t expect;
    };
    // The wraps are chosen so that a wrong source changes the answer. Fast cleanout at 99 with 7
    // in its wrap field would look later than snapshot (100, 2) if the 7 counted, and the upper
    // bound 101 with 0 there would look earlier. With the header's wrap they become (99, 2),
    // visible, and (101, 2), undecided.
    const Case cases[] = {
        {"committed at the snapshot", 0, 100, 2, 9, 0, snap(100, 2), ITS_VISIBLE},
        {"committed after", 0, 101, 2, 9, 0, snap(100, 2), ITS_INVISIBLE},
        {"committed in an earlier wrap", 0, 500, 1, 9, 0, snap(100, 2), ITS_VISIBLE},
        {"bound at the snapshot", 1, 100, 2, 9, 0, snap(100, 2), ITS_VISIBLE},
        {"bound above", 1, 100, 3, 9, 0, snap(100, 2), ITS_UNDECIDED},
        {"fast cleanout above, wrap of the header", 2, 101, 7, 9, 0, snap(100, 2), ITS_INVISIBLE},
        {"fast cleanout below", 2, 99, 7, 9, 0, snap(100, 2), ITS_VISIBLE},
        {"fast upper bound above", 4, 101, 0, 9, 0, snap(100, 2), ITS_UNDECIDED},
        {"own change before the statement", 3, 5, 0, 77, 10, snap(100, 2, 77, 10), ITS_VISIBLE},
        {"own change after the statement", 3, 5, 0, 77, 11, snap(100, 2, 77, 10), ITS_INVISIBLE},
        {"another transaction active", 3, 5, 0, 78, 11, snap(100, 2, 77, 10), ITS_OTHER_ACTIVE},
        {"a state no page holds", 9, 5, 0, 78, 11, snap(100, 2, 77, 10), ITS_OTHER_ACTIVE},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        set(0, c.state, c.base, c.wrap, c.phy, c.ula);
        // The table is const and the call takes a pointer to a modifiable snapshot, so each row
        // hands over a copy.
        SnapshotDesc_t s = c.s;
        EXPECT_EQ(block_get_its_visibility(hdr, 0, acxid_none(), &s), c.expect);
    }
    // The header has one slot, so id 1 is the first invalid one. It is answered like a foreign
    // active transaction, which keeps the item from being taken as visible.
    SnapshotDesc_t s = snap(100);
    EXPECT_EQ(block_get_its_visibility(hdr, 1, acxid_none(), &s), (Mode_t)ITS_OTHER_ACTIVE); // past the table
}

TEST_F(Slots, AWriterGetsItsOwnSlotOrTheOldestSettledOne)
{
    // With no slots there is nothing to reuse, and the search answers ITS_NONE.
    block_init_txn_header(hdr, 0);
    AcXid_t me = w.begin(7, 700, scn_make(100, 0));
    EXPECT_EQ(block_find_avail_its(me, hdr, scn_make(100, 0)), ITS_NONE);

    block_init_txn_header(hdr, 4);
    set(0, 0, 60, 0, 1);
    set(1, 1, 40, 0, 2);
    set(2, 0, 40, 0, 3);
    set(3, 2, 10, 0, 4);
    // Slot 3 has the lowest number, 10, but is only fast-cleaned and so is not a candidate. Among
    // the settled slots, 1 and 2 tie at 40.
    EXPECT_EQ(block_find_avail_its(me, hdr, scn_make(100, 0)), 1); // equal numbers: the lower id
    set(3, 3, 7, 0, 700);
    EXPECT_EQ(block_find_avail_its(me, hdr, scn_make(100, 0)), 3); // already holds one

    // Serializable writers never reuse a slot committed after their snapshot.
    AcXid_t ser = w.begin(8, 800, scn_make(30, 0), 2);
    set(3, 3, 9, 0, 900);
    // The settled slots stand at 60, 40 and 40, all above 30, and slot 3 belongs to transaction
    // 900. The next call passes the same number for a writer that isn't serializable and still
    // gets slot 1.
    EXPECT_EQ(block_find_avail_its(ser, hdr, scn_make(30, 0)), ITS_NONE);
    EXPECT_EQ(block_find_avail_its(me, hdr, scn_make(30, 0)), 1);
}

TEST_F(Slots, ReservationsGrowWrapAndAreConsumedAtMostWholly)
{
    block_init_txn_header(hdr, 1);
    AcXid_t me = w.begin(7, 700, scn_make(100, 0));
    ItsBytesP_t p = txn_its(hdr, 0);
    RowIdPart_t u;
    u.QuadPart = 5;
    EXPECT_EQ(PageComputeFscSize(p, 30, FALSE, FALSE), 30); // not ACTIVE: reservation counts as 0
    // The return value is the number of bytes taken out of the reservation, so growing it gives 0.
    EXPECT_EQ(block_update_its(hdr, p, me, u, 30, FALSE, FALSE), 0);
    EXPECT_EQ(its_state(p), ITS_STATE_ACTIVE);
    EXPECT_EQ(its_base(p), 7u);
    EXPECT_EQ(its_xid(p).QuadPart, 700u);
    EXPECT_EQ(its_ula(p).QuadPart, 5u);
    EXPECT_EQ(its_reservation(p), 30);
    // Taking 50 from a reservation of 30 stops at 0 rather than going negative, and the update
    // below reports the 30 bytes it really took.
    EXPECT_EQ(PageComputeFscSize(p, 50, TRUE, TRUE), 0);
    EXPECT_EQ(block_update_its(hdr, p, me, u, 50, TRUE, TRUE), 30);
    EXPECT_EQ(its_reservation(p), 0);
    block_update_its(hdr, p, me, u, 65530, FALSE, FALSE);
    // The reservation is 16 bits wide and growth wraps: 65530 + 10 = 65540, less 65536, leaves 4.
    EXPECT_EQ(PageComputeFscSize(p, 10, FALSE, FALSE), 4);
    block_update_its(hdr, p, me, u, 10, FALSE, FALSE);
    EXPECT_EQ(its_reservation(p), 4);
    // Bytes are consumed only when both flags are set. With just the first one the reservation
    // neither grows nor shrinks.
    EXPECT_EQ(block_update_its(hdr, p, me, u, 3, TRUE, FALSE), 0);
    EXPECT_EQ(its_reservation(p), 4);
    // Replay takes the physical id from the record.
    set(0, 0, 0, 0);
    PhyXid_t x;
    x.QuadPart = 4242;
    // Transaction 700 is passed as well, so reading back 4242 proves that the explicit id wins.
    // The slot was reset to state 0 just before, so the reservation starts from 0 and becomes 8.
    block_update_its_redo(hdr, p, me, x, u, 8, FALSE, FALSE);
    EXPECT_EQ(its_xid(p).QuadPart, 4242u);
    // A fast cleanout keeps the reservation.
    plblock_fastcleanout(hdr, p, scn_make(555, 0), 0);
    EXPECT_EQ(its_state(p), ITS_STATE_FASTCLEANOUT);
    EXPECT_EQ(its_base(p), 555u);
    EXPECT_EQ(its_reservation(p), 8);
    // The last argument picks the resulting state: 0 gives a fast cleanout, 4 a fast upper bound.
    plblock_fastcleanout(hdr, p, scn_make(556, 0), 4);
    EXPECT_EQ(its_state(p), ITS_STATE_FASTUPPERBOUND);
}

TEST_F(Slots, CleanoutSearchSettlesWhatTheSnapshotMaySee)
{
    block_init_txn_header(hdr, 6);
    txn_set_clean_scn(hdr, scn_make(50, 0));
    w.begin(1, 100, scn_make(10, 0));
    w.begin(2, 200, scn_make(10, 0));
    w.begin(3, 300, scn_make(10, 0));
    w.begin(4, 400, scn_make(10, 0));
    // These commits reach only the transaction table. The slots set below still say active, and
    // the search has to look up the outcome.
    w.commit(1, scn_make(90, 0));
    w.commit(2, scn_make(150, 0));
    w.commit(4, scn_make(80, 0), 4);
    set(0, 3, 1, 0, 100);  // active, committed at 90
    set(1, 3, 2, 0, 200);  // active, committed at 150: after the snapshot
    set(2, 3, 3, 0, 300);  // still active
    set(3, 2, 70, 12, 9);  // fast cleanout at 70
    set(4, 0, 20, 0, 9);   // settled
    set(5, 4, 60, 3, 400); // fast upper bound at 60
    SnapshotDesc_t s = snap(100);
    Id8_t ids[255];
    Mode8_t states[255];
    Scn_t scns[255];
    // Starts at a wrong count so that the search is seen to set it itself.
    Count_t n = 99;
    Bool8_t csc = TRUE;
    ASSERT_TRUE(block_clean_out_find_its(hdr, &s, ids, states, scns, &n, &csc));
    // Results are packed: entry k describes slot ids[k], not slot k. Slot 1 is left out because
    // 150 is after snapshot 100, slot 2 because its transaction is still running, and slot 4
    // because it needs no cleaning.
    ASSERT_EQ(n, 3u);
    EXPECT_TRUE(csc);
    EXPECT_EQ(ids[0], 0);
    EXPECT_EQ(states[0], 0);
    EXPECT_EQ(scns[0].dwScnBase, 90u);
    EXPECT_EQ(ids[1], 3);
    EXPECT_EQ(states[1], 0);
    EXPECT_EQ(scns[1].dwScnBase, 70u);
    EXPECT_EQ(ids[2], 5);
    EXPECT_EQ(states[2], 4);

    // A snapshot equal to the cleanout number takes the upper-bound search.
    SnapshotDesc_t s50 = snap(50);
    // Reset to TRUE so that the FALSE expected below must come from this call.
    csc = TRUE;
    ASSERT_TRUE(block_clean_out_find_its(hdr, &s50, ids, states, scns, &n, &csc));
    EXPECT_EQ(n, 0u);
    EXPECT_FALSE(csc);
    set(4, 1, 95, 0, 400); // an upper bound above 50, known only as a bound above it
    // Clearing first ties the error code read afterwards to this one call.
    ELOGClearLastError();
    EXPECT_FALSE(block_clean_out_find_its(hdr, &s50, ids, states, scns, &n, &csc));
    EXPECT_EQ(ELOGGetLastError(), ACC_ERR_UPPER_BOUND);

    // A state above the table stops the search without a code.
    set(4, 9, 0, 0);
    ELOGClearLastError();
    csc = TRUE;
    EXPECT_FALSE(block_clean_out_find_its(hdr, &s, ids, states, scns, &n, &csc));
    EXPECT_FALSE(csc);
    EXPECT_EQ(ELOGGetLastError(), 0u);

    // Without slots the search succeeds and sets the count to 0.
    block_init_txn_header(hdr, 0);
    ASSERT_TRUE(block_clean_out_find_its(hdr, &s, ids, states, scns, &n, &csc));
    EXPECT_EQ(n, 0u);
}

} // namespace
