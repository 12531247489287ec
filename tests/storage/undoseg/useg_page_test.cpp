// Undo page operations on page images: the formats as the layout tables give
// them (read back here with literal offsets, not the module's constants),
// the edge cases of slots, item positions, undo blocks and extent maps,
// refusals that leave the page untouched, and redo of every undo page record
// reproducing what the first application did, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/os/os_init.h"
#include "src/storage/logrec/lr.h"
#include "src/storage/logrec/lr_redo_apply.h"
#include "src/storage/undoseg/useg.h"
#include "src/storage/undoseg/useg_page.h"

namespace {

// The helpers below put their pages into this one file, and the suite's set-up assigns the same
// number to US_Undo_TsId.
constexpr Id16_t kFile = 4;

// An 8-byte aligned page image.
struct Img {
    // Storing the page as 64-bit words gives it the alignment that the cast to PageP_t needs. The
    // vector also makes a copy of an Img a full, independent page, which the tests rely on when
    // they keep a before image and compare it after an operation.
    std::vector<Uint64_t> w = std::vector<Uint64_t>(PAGE_SIZE_DATA / 8, 0);
    PageP_t p() { return reinterpret_cast<PageP_t>(w.data()); }
    Uint8_t *b() { return reinterpret_cast<Uint8_t *>(w.data()); }
    // The readers take plain byte offsets and decode little-endian values, so a field that moves
    // in the page structures makes a check fail instead of moving along with it.
    Uint16_t u16(size_t o) { return kv_get_le16(b() + o); }
    Uint32_t u32(size_t o) { return kv_get_le32(b() + o); }
    Uint64_t u64(size_t o) { return kv_get_le64(b() + o); }
    bool operator==(const Img &o) const { return w == o.w; }
};

// Fills the page with a fixed pattern instead of zeros. An initialiser that forgets a field then
// leaves a wrong value behind, where a zeroed page could hide the omission. The pattern is the
// same on each call, so images built by the same steps are equal.
Img Garbage(Uint64_t seq)
{
    Img img;
    for (size_t i = 0; i < img.w.size(); i++)
        img.w[i] = 0x9E3779B97F4A7C15ull * (i + 1);
    // The sequence is set after the fill because it lies inside the patterned area. Redo records
    // are packed with this value, so each base image needs a known one.
    img.p()->lwPageSequence = seq;
    return img;
}

PageIdPart_t Pid(Uint32_t page, Uint16_t file = kFile)
{
    return useg_pid(page, file);
}
RowIdPart_t Rid(Uint32_t page, Uint16_t item, Uint16_t file = kFile)
{
    return useg_rid(page, file, item);
}
// A transaction is named by segment number, slot in that segment's table and wrap. The wrap tells
// successive users of one slot apart, so (2, 0, 1) and (2, 0, 2) are different transactions in
// slot 0.
PhyXid_t Xid(Uint32_t usn, Uint16_t slot, Uint16_t wrap)
{
    PhyXid_t x;
    x.dwUndoSegNo = usn;
    x.wItemId = slot;
    x.wWrapValue = wrap;
    return x;
}
Scn_t Scn(Uint64_t v)
{
    Scn_t s;
    s.QuadPart = v;
    return s;
}

// Builds a segment description whose header is the given page; the other values are fixed.
USegDesc_t Desc(Uint32_t hdrPage, const char *name = "SYSTEM_MANAGED")
{
    USegDesc_t d;
    // Zeroing first gives the unset fields and any padding a fixed value, so a description copied
    // into a page compares equal byte for byte. It also leaves the last byte of segName zero,
    // which the strncpy below, limited to one byte less than the array, depends on for a
    // terminated name.
    memset(&d, 0, sizeof d);
    strncpy(d.segName, name, sizeof d.segName - 1);
    d.usegId = Pid(hdrPage);
    d.lwInitSize = 0x200000;
    d.lwPctIncrease = 0x80000;
    d.bCanbeStolen = 1;
    return d;
}

// The fixture's builders return fresh images by value, so a test may damage its page without
// touching another's. They check their own steps with EXPECT, so a builder that breaks is reported
// in the test that uses it.
class UsegPage : public testing::Test {
protected:
    // Registration of the redo appliers has to come before the redo tests, which reach the page
    // operations through the dispatcher and also look appliers up by record type.
    static void SetUpTestSuite()
    {
        ASSERT_TRUE(OSInitialize());
        US_Undo_TsId = kFile;
        USRegisterRedoAppliers();
    }
    static void TearDownTestSuite() { OSDestroy(); }

    // A control page listing pages 3 to 7 and one more extent at 64.
    static Img Ctrl()
    {
        // After this the page lists two extents: item 0 with the five pages 3 to 7 and item 1 with
        // the eight pages 64 to 71. The position and refusal tests count on exactly these ranges.
        Img c = Garbage(5000);
        PageIdPart_t start = Pid(3);
        EXPECT_TRUE(useg_uctrl_block_init(c.p(), &start, 5));
        PageIdPart_t ext = Pid(64);
        EXPECT_TRUE(useg_uctrl_block_add_extent(c.p(), &ext, 8, 100));
        return c;
    }
    // A segment header at page 16 with slot 0 active.
    static Img Header()
    {
        // The header starts with its free list running from slot 0, so the allocation below takes
        // the head and passes 1 as the new head. The tests then have one active transaction, (2,
        // 0, 1), with its undo in page 17.
        Img h = Garbage(7000);
        USegDesc_t d = Desc(16);
        useg_ushdr_block_init(h.p(), &d);
        RowIdPart_t ula = Rid(17, 1), pos = Rid(16, 0);
        PageIdPart_t rbp = Pid(17);
        AcXid_t a;
        // The value is kept in the slot and comes back as the change number when the state of the
        // still active transaction is asked for.
        a.dwQuadPart = 0x00030001;
        EXPECT_TRUE(useg_ushdr_block_slot_alloc(h.p(), Xid(2, 0, 1), Scn(0), &ula, 1, &rbp, &pos, a));
        return h;
    }
    // An undo block of transaction (2, 0, 1) with two records.
    static Img Block()
    {
        // The page belongs to slot 0 of the header at page 16, matching what Header builds, and
        // holds record 1 of ten bytes and record 2 of five.
        Img b = Garbage(9000);
        PageIdPart_t prev = Pid(INVALID_ID32, 0xFFFF);
        // With page, file and reserved part all ones, the id equals INVALID_ID64, which stands for
        // no previous block.
        prev.wReserved = 0xFFFF;
        RowIdPart_t pos = Rid(16, 0);
        SegIdPart_t seg = Pid(16);
        useg_undo_block_init(b.p(), Xid(2, 0, 1), &prev, &pos, &seg);
        const Uint8_t rec[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
        EXPECT_EQ(useg_undo_block_insert(b.p(), &prev, USEG_REC_CHAIN_END, 10, rec), 1);
        // The insert does not enter the record in the transaction's own entry, so the start is set
        // separately once the first record exists. Later records need no such step; they are
        // chained to their predecessor, as record 2 is to record 1 here.
        EXPECT_TRUE(useg_undo_block_update_phyxidinfo(b.p(), Xid(2, 0, 1), 1));
        EXPECT_EQ(useg_undo_block_insert(b.p(), &prev, 1, 5, rec), 2);
        return b;
    }
};

// ---------------------------------------------------------------- formats

TEST_F(UsegPage, NewHeaderListsEverySlotFreeAndItsExtentAsACircle)
{
    // The header is built over patterned bytes, so each value checked below must have been written
    // by the initialiser.
    Img h = Garbage(1);
    USegDesc_t d = Desc(16, "SYSTEM_MANAGED_0");
    useg_ushdr_block_init(h.p(), &d);
    EXPECT_EQ(h.b()[44], 29);
    EXPECT_EQ(h.u64(16), Pid(16).QuadPart);
    EXPECT_STREQ(reinterpret_cast<char *>(h.b() + 48), "SYSTEM_MANAGED_0");
    // The current size is one extent of eight pages, 8 * 8192 = 65536, and not the lwInitSize of
    // 0x200000 that the description asks for.
    EXPECT_EQ(h.u64(48 + 160), 65536u);  // lwCurSize
    EXPECT_EQ(h.u16(48 + 184), 20);      // wLiveSlotCount
    EXPECT_EQ(h.u16(48 + 186), 0);       // wActiveTxnCount
    EXPECT_EQ(h.u64(392), INVALID_ID64); // phyXid
    EXPECT_EQ(h.u16(402), 0);            // wCTLHeader
    EXPECT_EQ(h.u16(404), 19);           // wCTLTail
    EXPECT_EQ(h.u32(408), 0xFFFFFFFFu);
    for (int s = 0; s < 20; s++) {
        // The slot table starts at 416 with 48 bytes a slot. Twenty slots end at 416 + 960 = 1376,
        // which is where the extent fields checked further down begin.
        const size_t o = 416 + 48 * s;
        // The link is a full 64-bit value: slot 0 holds 1, slot 18 holds 19, and slot 19 ends the
        // list with all ones.
        EXPECT_EQ(h.u64(o), s < 19 ? (Uint64_t)(s + 1) : INVALID_ID64) << s;
        EXPECT_EQ(h.u64(o + 24), INVALID_ID64) << s;
        EXPECT_EQ(h.b()[o + 44], 0) << s;
    }
    EXPECT_EQ(h.u64(1376), Rid(16, 0).QuadPart); // ripCurrentExtent
    EXPECT_EQ(h.u64(1384), Pid(16).QuadPart);    // pipLastExtentMapPage
    EXPECT_EQ(h.u64(1392), INVALID_ID64);
    EXPECT_EQ(h.u16(1404), 1);
    // The header page is itself the first page of its extent, so the entry starts one page later,
    // at 17, and counts 7 pages instead of 8.
    EXPECT_EQ(h.u64(1408), Pid(17).QuadPart);
    EXPECT_EQ(h.u32(1416), 7u);
    EXPECT_EQ(h.u64(1408 + 24), Rid(16, 0).QuadPart); // next in the circle: itself
}

// Walks the free list through its extremes: emptied, refilled from nothing, appended to, and
// passed by when a slot is retired. Head and tail have to change together at each of them, or a
// later allocation would follow a stale link.
TEST_F(UsegPage, SlotListEdges)
{
    Img h = Garbage(1);
    USegDesc_t d = Desc(16);
    useg_ushdr_block_init(h.p(), &d);
    RowIdPart_t ula = Rid(17, 1), pos = Rid(16, 0);
    PageIdPart_t rbp = Pid(17);
    AcXid_t a;
    a.dwQuadPart = 7;
    // Taking the free slots in list order empties the list on the last one.
    for (Uint16_t s = 0; s < 20; s++) {
        // The successor is read before the allocation, because the caller has to hand in the new
        // list head. For slot 19 the low 16 bits of the end mark give 0xFFFF, which becomes the
        // head of an empty list.
        const Uint16_t next = (Uint16_t)h.u64(416 + 48 * s);
        ASSERT_TRUE(useg_ushdr_block_slot_alloc(h.p(), Xid(1, s, 1), Scn(s), &ula, next, &rbp, &pos, a));
    }
    EXPECT_EQ(h.u16(402), 0xFFFF);
    EXPECT_EQ(h.u16(404), 0xFFFF);
    // The number of active transactions is kept twice, at 400 and in the description at 48 + 186.
    // An allocation has to raise both.
    EXPECT_EQ(h.u16(400), 20);
    EXPECT_EQ(h.u16(48 + 186), 20);
    // A slot released into the empty list is its head and tail.
    ASSERT_TRUE(useg_ushdr_block_slot_free(h.p(), Xid(1, 7, 1), Scn(99), 1234, 0));
    // Slot 7 is alone in the list, so its own link must be the end mark; a leftover link from
    // before the allocation would lead to slots still in use.
    EXPECT_EQ(h.u16(402), 7);
    EXPECT_EQ(h.u16(404), 7);
    EXPECT_EQ(h.u64(416 + 48 * 7), INVALID_ID64);
    EXPECT_EQ(h.u64(416 + 48 * 7 + 8), 99u);
    EXPECT_EQ(h.u64(48 + 168), 99u); // description's lwHighScn
    // A second release goes behind it.
    ASSERT_TRUE(useg_ushdr_block_slot_free(h.p(), Xid(1, 3, 1), Scn(100), 1235, 0));
    // The former tail, slot 7, now points to 3 and the head stays at 7. Released slots are
    // therefore reused in the order of their release.
    EXPECT_EQ(h.u64(416 + 48 * 7), 3u);
    EXPECT_EQ(h.u16(404), 3);
    // A slot whose wraps are used up is retired: the list stays, one live
    // slot fewer.
    kv_put_le16(h.b() + 416 + 48 * 5 + 40, 0xFFFF);
    // The release has to name wrap 0xFFFF, the value just put into the slot. One more use would
    // bring the 16-bit wrap back to 0 and upset the comparison that tells old transactions from
    // new ones, so the slot does not return to the list.
    ASSERT_TRUE(useg_ushdr_block_slot_free(h.p(), Xid(1, 5, 0xFFFF), Scn(101), 1236, 0));
    EXPECT_EQ(h.u16(402), 7);
    EXPECT_EQ(h.u16(404), 3);
    EXPECT_EQ(h.u16(48 + 184), 19);
    // Three of the twenty transactions have ended, the one in the retired slot among them, so 17
    // remain active while the live slots drop only from 20 to 19.
    EXPECT_EQ(h.u16(400), 17);
}

// The state is decided by comparing the asked wrap with the slot's wrap, here 1, before the slot's
// own state counts. The number returned beside it differs by case, so a caller must look at the
// state before using it.
TEST_F(UsegPage, TransactionStateByWrap)
{
    Img h = Header();
    // A marker value: finding 0x55 again after the first call shows that the output is left alone
    // when the asked wrap is above the slot's.
    Scn_t scn = Scn(0x55);
    kv_put_le64(h.b() + 360, 0x4242);                                        // lwControlScn
    EXPECT_EQ(useg_ushdr_block_get_txn_state(h.p(), Xid(2, 0, 2), &scn), 1); // above: active
    EXPECT_EQ(scn.QuadPart, 0x55u);
    EXPECT_EQ(useg_ushdr_block_get_txn_state(h.p(), Xid(2, 0, 0), &scn), 4); // below: reused
    // The slot no longer knows when the older transaction ended, so the header's control number is
    // returned in its place.
    EXPECT_EQ(scn.QuadPart, 0x4242u);
    EXPECT_EQ(useg_ushdr_block_get_txn_state(h.p(), Xid(2, 0, 1), &scn), 1); // equal: the slot
    EXPECT_EQ(scn.QuadPart, 0x00030001u);                                    // the aXid while active
    PageIdPart_t pip;
    EXPECT_TRUE(useg_ushdr_block_get_rbp(h.p(), Xid(2, 0, 1), &pip));
    EXPECT_EQ(pip.QuadPart, Pid(17).QuadPart);
    // Both page lookups refuse when they cannot vouch for the transaction: here the slot has moved
    // on to a later wrap, and in the next check slot 1 has no transaction at all.
    EXPECT_FALSE(useg_ushdr_block_get_lub(h.p(), Xid(2, 0, 0), &pip));
    EXPECT_FALSE(useg_ushdr_block_get_rbp(h.p(), Xid(2, 1, 0), &pip)); // a free slot
    EXPECT_TRUE(useg_ushdr_block_slot_is_reused(h.p(), Xid(2, 0, 0)));
}

TEST_F(UsegPage, SlotUndoRecordTakesTheAllocationBack)
{
    Img h = Garbage(1);
    USegDesc_t d = Desc(16);
    useg_ushdr_block_init(h.p(), &d);
    Img before = h;
    // The list ends sit at bytes 25 and 27, which leaves 77 - 29 = 48 bytes behind them, the size
    // of one slot.
    Uint8_t rec[77];
    // The undo record must be built before the allocation, since it saves the header as it stands;
    // afterwards the old slot contents are gone.
    useg_ushdr_block_build_slot_undo(h.p(), 0, rec);
    EXPECT_EQ(rec[0], 171);
    EXPECT_EQ(kv_get_le16(rec + 25), 0);
    EXPECT_EQ(kv_get_le16(rec + 27), 19);
    RowIdPart_t ula = Rid(17, 1), pos = Rid(16, 0);
    PageIdPart_t rbp = Pid(17);
    AcXid_t a;
    a.dwQuadPart = 9;
    ASSERT_TRUE(useg_ushdr_block_slot_alloc(h.p(), Xid(2, 0, 1), Scn(77), &ula, 1, &rbp, &pos, a));
    Img taken = h;
    // The undo is accepted with the change number given to the allocation, 77, and refused with
    // 76. The wrong number and the wrong record type, made by flipping one bit, are both tried
    // before the valid call, and the comparison with the taken image shows that neither wrote
    // anything.
    EXPECT_FALSE(useg_ushdr_block_undo(h.p(), 76, rec));
    rec[0] ^= 1;
    EXPECT_FALSE(useg_ushdr_block_undo(h.p(), 77, rec));
    rec[0] ^= 1;
    EXPECT_TRUE(h == taken);
    ASSERT_TRUE(useg_ushdr_block_undo(h.p(), 77, rec));
    // Control fields and the slot come back; the list and counts do not.
    EXPECT_EQ(h.u64(360), before.u64(360));
    EXPECT_EQ(h.u64(384), before.u64(384));
    EXPECT_EQ(h.u64(392), before.u64(392));
    EXPECT_EQ(memcmp(h.b() + 416, before.b() + 416, 48), 0);
    // The head stays at 1, as the allocation left it, and the active count stays at 1. Putting
    // those right is not the work of this undo step, so a caller must not take the header for
    // fully restored.
    EXPECT_EQ(h.u16(402), taken.u16(402));
    EXPECT_EQ(h.u16(400), taken.u16(400));
}

// One row gives the number of information slots already handed out and the answer expected for the
// next one. In modes 0 and 3 the position is compared, in mode 2 it must be invalid, and in mode 1
// it is not looked at.
struct PositionCase {
    Uint32_t slots;
    Mode8_t mode;
    Uint32_t page; // expected page of the position (0 for none)
    Uint16_t item;
};

TEST_F(UsegPage, InsertPositionByHandedOutSlots)
{
    // Information pages 0 to 4 are pages 3 to 7; page 5 on lies in the
    // extents the control page lists after item 0 (here item 1 at 64).
    const PositionCase cases[] = {
        {0, 0, 3, 0},        {5, 0, 3, 5},     {128, 0, 4, 0},  {639, 0, 7, 127},
        {640, 2, 0, 0xFFFF}, {700, 0, 64, 60}, {768, 3, 65, 0}, {130688, 1, 0, 0},
    };
    // A page holds 128 items, so 700 handed-out slots mean page index 700 / 128 = 5 and item 60.
    // Index 5 is the first page after the five of item 0, hence page 64. The count 640 = 5 * 128
    // exactly fills item 0, and 130688 = (5 + 127 * 8) * 128 fills all 128 extents a control page
    // can list.
    for (const PositionCase &c : cases) {
        Img ctl = Ctrl();
        kv_put_le32(ctl.b() + 68, c.slots);
        // The start value is a valid-looking position, so the check in mode 2 proves that the
        // invalid mark was really written.
        RowIdPart_t pos = Rid(0, 0);
        EXPECT_EQ(useg_uctrl_block_find_insert_position(ctl.p(), &pos), c.mode) << c.slots;
        if (c.mode == 2) {
            EXPECT_EQ(pos.QuadPart, INVALID_ID64);
        }
        if (c.mode != 1 && c.mode != 2) {
            EXPECT_EQ(pos.dwPageId, c.page) << c.slots;
            EXPECT_EQ(pos.wItemId, c.item) << c.slots;
        }
    }
    // A reused item keeps its slot: USN 5 + 130688 is page 0, item 5.
    Img ctl = Ctrl();
    RowIdPart_t pos;
    // 130693 modulo 130688 is 5, so the number leads back to the first information page. A segment
    // number can thus be turned into its place without storing how often the item was reused.
    useg_uctrl_block_find_info_position(ctl.p(), 130693, &pos);
    EXPECT_EQ(pos.dwPageId, 3u);
    EXPECT_EQ(pos.wItemId, 5);
    Img info = Garbage(1);
    useg_info_block_init(info.p());
    USegDesc_t d = Desc(16);
    for (Uint32_t u = 0; u < 6; u++) {
        RowIdPart_t at = Rid(3, (Uint16_t)u);
        ASSERT_EQ(useg_info_block_insert(info.p(), &at, &d, u, 0), u);
    }
    RowIdPart_t at5 = Rid(3, 5);
    // The 5 returned is the number of items left, not the item deleted: the redo table below
    // deletes item 0 of three and expects 2.
    ASSERT_EQ(useg_info_block_delete(info.p(), &at5, Scn(3), 44), 5);
    EXPECT_EQ(useg_info_block_get_scn(info.p(), 5, 5).QuadPart, 3u);
    // With the reuse flag set, the new number comes from the one already in the item, 5 + 130688,
    // and the 0 passed as number is not used.
    EXPECT_EQ(useg_info_block_insert(info.p(), &at5, &d, 0, 1), 130693u);
    // The item matches only its present number. A caller still holding the old number 5 gets the
    // invalid id instead of the header of the segment that took the item over.
    EXPECT_EQ(useg_info_block_get_seg_id(info.p(), 5, 5).QuadPart, INVALID_ID64);
    EXPECT_EQ(useg_info_block_get_seg_id(info.p(), 130693, 5).QuadPart, Pid(16).QuadPart);
    EXPECT_EQ(info.u16(48), 6);
    EXPECT_EQ(info.u16(50), 6);
}

TEST_F(UsegPage, UndoBlockRoomAndRecordSelection)
{
    Img b = Garbage(1);
    PageIdPart_t none;
    none.QuadPart = INVALID_ID64;
    RowIdPart_t pos = Rid(16, 0);
    SegIdPart_t seg = Pid(16);
    useg_undo_block_init(b.p(), Xid(2, 0, 1), &none, &pos, &seg);
    EXPECT_EQ(b.u16(88), 8192); // wRecordOffset[0] behind one entry
    // With one transaction entry the offset array starts at 88 and its first element ends at 90,
    // so 8192 - 90 = 8102 bytes are free.
    EXPECT_EQ(useg_undo_block_left_space(b.p()), 8102u);
    EXPECT_TRUE(useg_undo_block_has_enough_space(b.p(), 8102, FALSE));
    EXPECT_FALSE(useg_undo_block_has_enough_space(b.p(), 8103, FALSE));
    // With TRUE the check also sets aside four bytes. A record needs as many besides its data: two
    // for the link in front of it and two for its element of the offset array.
    EXPECT_TRUE(useg_undo_block_has_enough_space(b.p(), 8098, TRUE));
    EXPECT_FALSE(useg_undo_block_has_enough_space(b.p(), 8099, TRUE));

    std::vector<Uint8_t> rec(40, 0xAB);
    ASSERT_EQ(useg_undo_block_insert(b.p(), &none, USEG_REC_CHAIN_END, 40, rec.data()), 1);
    // Records grow down from the page end: 8192 - 40 - 2 = 8150, with the link to the previous
    // record in the first two bytes. The offset array grows up from the front, so the two meet
    // when the page is full.
    EXPECT_EQ(b.u16(90), 8192 - 40 - 2);
    EXPECT_EQ(b.u16(8192 - 42), 0xFFFF);
    EXPECT_EQ(b.u16(66), 1); // wRBI
    ASSERT_TRUE(useg_undo_block_update_phyxidinfo(b.p(), Xid(2, 0, 1), 1));
    ASSERT_EQ(useg_undo_block_insert(b.p(), &none, 1, 3, rec.data()), 2);
    // A second transaction enters: the offsets move up one entry.
    ASSERT_TRUE(useg_undo_block_phyxidInfo_add(b.p(), Xid(3, 4, 2)));
    // An entry takes 16 bytes, so the array moves from 88 to 104 and the stored offsets are
    // unchanged, as the records themselves stay where they are. Code must therefore find the array
    // through the entry count and not at a fixed place.
    EXPECT_EQ(b.u16(68), 2);
    EXPECT_EQ(b.u16(104), 8192);
    EXPECT_EQ(b.u16(106), 8192 - 42);
    EXPECT_EQ(b.u16(96), 0xFFFF); // its wRecordStart before its first record
    // Record numbers run on through the page, so the second transaction's first record is 3. Its
    // chain starts afresh, because the previous record belongs to the other transaction.
    ASSERT_EQ(useg_undo_block_insert(b.p(), &none, USEG_REC_CHAIN_END, 7, rec.data()), 3);
    ASSERT_TRUE(useg_undo_block_update_phyxidinfo(b.p(), Xid(3, 4, 2), 3));

    Size16_t w = 0;
    ASSERT_NE(useg_undo_block_select(Xid(2, 0, 1), b.p(), 2, &w), nullptr);
    EXPECT_EQ(w, 3);
    ASSERT_NE(useg_undo_block_select(Xid(3, 4, 2), b.p(), 3, &w), nullptr);
    EXPECT_EQ(w, 7);
    // Cleared so that the code checked after the next call can only come from that call.
    ELOGClearLastError();
    // The first transaction's records reach from its start, 1, to just before the next entry's
    // start, 3. This is why the start has to be set after a first record: the ranges are bounded
    // by it.
    EXPECT_EQ(useg_undo_block_select(Xid(2, 0, 1), b.p(), 3, &w), nullptr); // the other one's range
    EXPECT_EQ(ELOGGetLastError(), USERR_NO_RECORD);
    EXPECT_EQ(useg_undo_block_select(Xid(9, 0, 1), b.p(), 1, &w), nullptr); // no entry
    // Record 2 exists but lies below this transaction's start of 3.
    EXPECT_EQ(useg_undo_block_select(Xid(3, 4, 2), b.p(), 2, &w), nullptr);
    EXPECT_EQ(useg_undo_block_get_pre_recordid(b.p(), 2), 1);
    // The page has three records, so 4 has no predecessor to report and gives 0, a number no
    // record has.
    EXPECT_EQ(useg_undo_block_get_pre_recordid(b.p(), 4), 0);
    ASSERT_TRUE(useg_undo_block_set_rbi(b.p(), 2));
    // The step follows the stored link, and record 2 was chained to record 1.
    ASSERT_TRUE(useg_undo_block_rollback_next(b.p()));
    EXPECT_EQ(useg_undo_block_get_rbi(b.p()), 1);
}

TEST_F(UsegPage, ExtentMapsAndFullness)
{
    Img m = Garbage(1);
    PageIdPart_t start = Pid(41);
    SegIdPart_t seg = Pid(16);
    RowIdPart_t next = Rid(16, 0);
    // The extent is entered from page 41 on, behind its map page, but the lookup of item 0 gives
    // back the whole extent, page 40 and 8 pages. A caller that frees or walks extents thus does
    // not lose the map page.
    ASSERT_TRUE(useg_exmp_block_init(m.p(), &start, &seg, 1, &next));
    PageIdPart_t s;
    Count32_t n = 0;
    ASSERT_TRUE(useg_get_extent_map(m.p(), 0, &s, &n));
    EXPECT_EQ(s.dwPageId, 40u); // the map page itself
    EXPECT_EQ(n, 8u);
    EXPECT_FALSE(useg_get_extent_map(m.p(), 1, &s, &n));
    EXPECT_EQ(m.u32(56), 1u);
    EXPECT_EQ(m.u16(60), 1);

    // Only the count is changed, which is enough because fullness is judged by it. An entry takes
    // 32 bytes: 254 of them fill a map page behind its first 64 bytes, and 212 fill a segment
    // header from 1408 to 8192.
    kv_put_le16(m.b() + 60, 253);
    EXPECT_FALSE(useg_extent_map_is_full(m.p()));
    kv_put_le16(m.b() + 60, 254);
    EXPECT_TRUE(useg_extent_map_is_full(m.p()));
    PageIdPart_t e = Pid(48);
    EXPECT_FALSE(useg_add_extent_to_map(m.p(), &e, &next, 8, 1));

    Img h = Header();
    kv_put_le16(h.b() + 1404, 211);
    EXPECT_FALSE(useg_extent_map_is_full(h.p()));
    kv_put_le16(h.b() + 1404, 212);
    EXPECT_TRUE(useg_extent_map_is_full(h.p()));
    Img c = Ctrl();
    kv_put_le16(c.b() + 72, 128);
    EXPECT_TRUE(useg_extent_map_is_full(c.p()));
    Img other = Garbage(1);
    // A page of a kind without an extent map counts as full, so a caller that asks first will not
    // try to add an entry to it.
    other.b()[44] = 19;
    EXPECT_TRUE(useg_extent_map_is_full(other.p()));
}

// ---------------------------------------------------------------- refusals

TEST_F(UsegPage, OperationsThatDoNotFitLeaveThePageAlone)
{
    // Each case makes its own page and runs one operation that has to fail. The page must come out
    // unchanged, so the operations have to check everything before their first write.
    struct Case {
        const char *name;
        std::function<Img()> base;
        std::function<Bool_t(PageP_t)> op;
    };
    PageIdPart_t none;
    none.QuadPart = INVALID_ID64;
    // Longer than the 8100 bytes asked for below, so the test never offers a length its own buffer
    // could not supply.
    static const std::vector<Uint8_t> big(8200, 1);
    const std::vector<Case> cases = {
        {"record larger than the room", Block,
         [&](PageP_t p) { return useg_undo_block_insert(p, &none, 2, 8100, big.data()) != 0; }},
        {"slot 20", Header, [&](PageP_t p) { return useg_ushdr_block_update_rbp(p, 20, &none, 0); }},
        {"slot release with no active transaction",
         [] {
             // A fresh header has an active count of 0; a release that went through would take it
             // below zero.
             Img h = Garbage(1);
             USegDesc_t d = Desc(16);
             useg_ushdr_block_init(h.p(), &d);
             return h;
         },
         [](PageP_t p) { return useg_ushdr_block_slot_free(p, Xid(2, 0, 1), Scn(1), 1, 0); }},
        {"pool 5", Header, [](PageP_t p) { return useg_ushdr_block_get_from_free_pool(p, 5); }},
        {"empty pool taken", Header, [](PageP_t p) { return useg_ushdr_block_get_from_free_pool(p, 0); }},
        {"item past the map", Header, [](PageP_t p) { return useg_exmp_set_ect(p, 1, 5); }},
        {"rbi past the records", Block, [](PageP_t p) { return useg_undo_block_set_rbi(p, 3); }},
        {"record start of another transaction", Block,
         [](PageP_t p) { return useg_undo_block_update_phyxidinfo(p, Xid(2, 0, 2), 1); }},
        {"record count that passes the page",
         [] {
             // An offset array of 5000 two-byte elements would need 10000 bytes, more than the
             // page has. The count has to be checked before it is used to find the next free
             // element.
             Img b = Block();
             kv_put_le16(b.b() + 64, 5000);
             return b;
         },
         [&](PageP_t p) { return useg_undo_block_insert(p, &none, 2, 1, big.data()) != 0; }},
        {"information item 128",
         [] {
             Img i = Garbage(1);
             useg_info_block_init(i.p());
             return i;
         },
         [](PageP_t p) {
             // Items run from 0 to 127, so 128 is the first one past the page.
             RowIdPart_t at = Rid(3, 128);
             USegDesc_t d = Desc(16);
             return useg_info_block_insert(p, &at, &d, 0, 0) != INVALID_ID32;
         }},
        {"position outside the listed extents", Ctrl,
         [](PageP_t p) {
             // Ctrl lists pages 3 to 7 and 64 to 71, and page 200 is in neither range.
             RowIdPart_t at = Rid(200, 0);
             return useg_uctrl_block_update_after_insert(p, 0, &at);
         }},
    };
    for (const Case &c : cases) {
        Img img = c.base();
        Img before = img;
        // Without this, an error left by the previous case could satisfy the check below although
        // the present operation set none.
        ELOGClearLastError();
        EXPECT_FALSE(c.op(img.p())) << c.name;
        EXPECT_EQ(ELOGGetLastError(), USERR_PAGE_MISFIT) << c.name;
        EXPECT_TRUE(img == before) << c.name;
    }
}

// ---------------------------------------------------------------- redo

// Replays one vector through the redo dispatcher's page step.
bool Replay(PageP_t p, Uint32_t type, const std::vector<Uint8_t> &content)
{
    // The transaction and page ids are fillers; the page is handed over directly. A record that is
    // already on the page also counts as success here, which the second replay in the next test
    // depends on.
    AcXid_t a;
    a.dwQuadPart = 1;
    return LRRedoApplyToPage(a, Xid(0, 0, 0), useg_pid(9, kFile), (LogType_t)type, (Size16_t)content.size(),
                             content.data(), p) != LR_APPLY_FAIL;
}

// For each record type the change is made twice from the same base, once by calling the page
// operation and once by replaying the encoded record. Equal pages show that the arguments carry
// everything the change needs and that encoder and applier agree on their order and widths.
TEST_F(UsegPage, RedoOfEveryRecordReproducesTheChange)
{
    // The arguments and the operation of a case must describe the same change; a value altered in
    // one has to be altered in the other.
    struct Case {
        Uint32_t type;
        std::function<Img()> base;
        std::vector<LRArg_t> args;
        std::function<Bool_t(PageP_t)> op;
    };
    // Argument storage that outlives the table.
    static PageIdPart_t p64 = Pid(72), p17 = Pid(17), p40 = Pid(40), p41 = Pid(41), pNone;
    // All ones, the same mark for no page that Block builds. Note that p64 above holds page 72,
    // the one behind the extent 64 to 71 that Ctrl already lists.
    pNone.QuadPart = INVALID_ID64;
    static SegIdPart_t seg = Pid(16);
    static RowIdPart_t r3 = Rid(3, 0), r33 = Rid(3, 3), r4 = Rid(4, 0), r16 = Rid(16, 0), r16b = Rid(16, 1),
                       ula = Rid(17, 2);
    static PhyXid_t x1 = Xid(2, 0, 1), x2 = Xid(3, 1, 1), x0 = Xid(2, 0, 1);
    // A bit above the low 32 is set, so a record or field that kept just the lower half would show
    // up as a difference.
    static Scn_t s9 = Scn(0x0001000000000009ull);
    static USegDesc_t desc = Desc(16, "SEG_A");
    static const Uint8_t rec[12] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 11, 12};
    // Unlike the static values around it this one is local, so the slot allocation's operation
    // captures it by value.
    AcXid_t ax;
    ax.dwQuadPart = 0x00050002;
    // Items 0 to 2 are filled, which makes item 3 the next to insert and gives the delete, online
    // and offline cases something to work on.
    auto info3 = [] {
        Img i = Garbage(3000);
        useg_info_block_init(i.p());
        USegDesc_t d = Desc(24);
        for (Uint16_t u = 0; u < 3; u++) {
            RowIdPart_t at = Rid(3, u);
            useg_info_block_insert(i.p(), &at, &d, u, 0);
        }
        return i;
    };
    // One information slot is handed out first, so that the update after a delete has one to take
    // back.
    auto ctrlUsed = [] {
        Img c = Ctrl();
        RowIdPart_t at = Rid(3, 0);
        useg_uctrl_block_update_after_insert(c.p(), 0, &at);
        return c;
    };
    // Adds a second extent, so that item 1 exists for the used-id case and the extent count can be
    // lowered from 2 to 1.
    auto hdr2 = [] {
        Img h = Header();
        PageIdPart_t e = Pid(40);
        RowIdPart_t n = Rid(16, 0);
        useg_add_extent_to_map(h.p(), &e, &n, 8, 1);
        return h;
    };
    // Pool 2 is given one block, since taking from an empty pool is refused.
    auto hdrPool = [] {
        Img h = Header();
        RowIdPart_t u = Rid(18, 3), pos = Rid(16, 0);
        useg_ushdr_block_put_to_free_pool(h.p(), 2, &u, 5000, &pos);
        return h;
    };
    auto mapPage = [] {
        Img m = Garbage(11000);
        PageIdPart_t s = Pid(41);
        SegIdPart_t sg = Pid(16);
        RowIdPart_t n = Rid(16, 0);
        useg_exmp_block_init(m.p(), &s, &sg, 1, &n);
        return m;
    };
    auto blank = [] { return Garbage(20000); };

    const std::vector<Case> cases = {
        {LR_US_INFOCTRL_ADD_EXTENT,
         Ctrl,
         {lr_arg(&p64), lr_arg(8u), lr_arg((Uint64_t)9000)},
         [](PageP_t p) { return useg_uctrl_block_add_extent(p, &p64, 8, 9000); }},
        {LR_US_USHDR_INIT,
         blank,
         {lr_arg(&desc)},
         [](PageP_t p) {
             // The call gets its own copy, so the shared description stays as the record's
             // argument has it, whatever is done through the pointer.
             USegDesc_t d = desc;
             useg_ushdr_block_init(p, &d);
             return (Bool_t)TRUE;
         }},
        {LR_US_INFO_INSERT,
         info3,
         {lr_arg(&r33), lr_arg(&desc), lr_arg(3u), lr_arg((Uint8_t)0)},
         [](PageP_t p) { return (Bool_t)(useg_info_block_insert(p, &r33, &desc, 3, 0) == 3); }},
        {LR_US_INFO_BLOCK_INIT,
         blank,
         {},
         [](PageP_t p) {
             useg_info_block_init(p);
             return (Bool_t)TRUE;
         }},
        {LR_US_UCTRL_BLOCK_UPDATE_AFTER_INSERT,
         Ctrl,
         {lr_arg((Uint8_t)0), lr_arg(&r4)},
         [](PageP_t p) { return useg_uctrl_block_update_after_insert(p, 0, &r4); }},
        {LR_US_UCTRL_BLOCK_UPDATE_INIT_SEQUENCE,
         Ctrl,
         {lr_arg((Uint64_t)8888)},
         [](PageP_t p) {
             // This operation sets the sequence itself, and the step below then makes it 8889.
             // That is still above the 5000 packed into the record, so the page stays ahead of it
             // at the second replay.
             useg_set_page_sequence(p, 8888);
             return (Bool_t)TRUE;
         }},
        {LR_US_UCTRL_BLOCK_UPDATE_SCN,
         Ctrl,
         {lr_arg(s9)},
         [](PageP_t p) {
             useg_uctrl_block_update_scn(p, s9);
             return (Bool_t)TRUE;
         }},
        {LR_US_INFO_DELETE,
         info3,
         {lr_arg(&r3), lr_arg(&s9), lr_arg((Uint64_t)777)},
         [](PageP_t p) { return (Bool_t)(useg_info_block_delete(p, &r3, s9, 777) == 2); }},
        {LR_US_INFO_ONLINE,
         info3,
         {lr_arg((Uint16_t)1)},
         [](PageP_t p) { return useg_info_block_online(p, 1); }},
        {LR_US_INFO_OFFLINE,
         info3,
         {lr_arg((Uint16_t)2), lr_arg((Uint8_t)1)},
         [](PageP_t p) { return useg_info_block_offline(p, 2, 1); }},
        {LR_US_EXMP_INIT,
         blank,
         {lr_arg(&p41), lr_arg(&seg), lr_arg(1u), lr_arg(&r16)},
         [](PageP_t p) { return useg_exmp_block_init(p, &p41, &seg, 1, &r16); }},
        {LR_US_USHDR_SET_SIZE,
         Header,
         {lr_arg((Uint64_t)131072)},
         [](PageP_t p) {
             // 131072 is the size of two extents of eight pages.
             useg_ushdr_block_update_size(p, 131072);
             return (Bool_t)TRUE;
         }},
        {LR_US_ADD_EXTENT,
         Header,
         {lr_arg(&p40), lr_arg(&r16), lr_arg(8u), lr_arg((Uint64_t)9999)},
         [](PageP_t p) { return useg_add_extent_to_map(p, &p40, &r16, 8, 9999); }},
        {LR_US_UCTRL_BLOCK_UPADTE_AFTER_DELETE,
         ctrlUsed,
         {lr_arg(&r3), lr_arg((Uint16_t)0)},
         [](PageP_t p) { return useg_uctrl_block_update_after_delete(p, &r3, 0); }},
        {LR_US_EXMP_UPDATE_NEXT,
         mapPage,
         {lr_arg(&p64)},
         [](PageP_t p) {
             useg_update_next_extent_map_position(p, &p64);
             return (Bool_t)TRUE;
         }},
        {LR_US_EXMP_UPDATE_EXTENT_COUNT,
         hdr2,
         {lr_arg((Uint16_t)1)},
         [](PageP_t p) { return useg_update_extent_count(p, 1); }},
        {LR_US_EXMP_UPDATE_LAST_EXMP,
         Header,
         {lr_arg(&p40)},
         [](PageP_t p) {
             useg_ushdr_block_set_last_exmp(p, &p40);
             return (Bool_t)TRUE;
         }},
        {LR_US_EXMP_UPDATE_EXTENT_USED_ID,
         hdr2,
         {lr_arg((Uint16_t)1), lr_arg(6u)},
         [](PageP_t p) { return useg_exmp_set_used_id(p, 1, 6); }},
        {LR_US_TXN_TABLE_SLOT_ALLOC,
         Header,
         {lr_arg(&x2), lr_arg(s9), lr_arg(&ula), lr_arg((Uint16_t)2), lr_arg(&p17), lr_arg(&r16b),
          lr_arg(ax)},
         [ax](PageP_t p) { return useg_ushdr_block_slot_alloc(p, x2, s9, &ula, 2, &p17, &r16b, ax); }},
        {LR_US_TXN_TABLE_SLOT_FREE,
         Header,
         {lr_arg(&x1), lr_arg(s9), lr_arg((Uint64_t)4321), lr_arg((Uint8_t)0)},
         [](PageP_t p) { return useg_ushdr_block_slot_free(p, x1, s9, 4321, 0); }},
        {LR_US_UNDO_BLOCK_ENTER,
         Block,
         {lr_arg(&x2)},
         [](PageP_t p) { return useg_undo_block_phyxidInfo_add(p, x2); }},
        {LR_US_UPDATE_INIT_SEQUENCE,
         mapPage,
         {lr_arg((Uint64_t)12288)},
         [](PageP_t p) {
             useg_set_page_sequence(p, 12288);
             return (Bool_t)TRUE;
         }},
        {LR_US_UNDO_BLOCK_INSERT,
         Block,
         {lr_arg(&p40), lr_arg((Uint16_t)2), lr_arg((Uint16_t)12), lr_arg(rec)},
         [](PageP_t p) { return (Bool_t)(useg_undo_block_insert(p, &p40, 2, 12, rec) == 3); }},
        {LR_US_UNDO_BLOCK_UPDATE_PHYXIDINFO,
         Block,
         {lr_arg(&x0), lr_arg((Uint16_t)2)},
         [](PageP_t p) { return useg_undo_block_update_phyxidinfo(p, x0, 2); }},
        {LR_US_CTRL_UPDATE_HIGH_SCN,
         Ctrl,
         {lr_arg(s9)},
         [](PageP_t p) {
             useg_uctrl_block_update_high_scn(p, s9);
             return (Bool_t)TRUE;
         }},
        {LR_US_GET_BLOCK_FROM_FREE_POOL,
         hdrPool,
         {lr_arg((Uint16_t)2)},
         [](PageP_t p) { return useg_ushdr_block_get_from_free_pool(p, 2); }},
        {LR_US_PUT_BLOCK_TO_FREE_POOL,
         Header,
         {lr_arg((Uint16_t)4), lr_arg(&ula), lr_arg(3000u), lr_arg(&r16)},
         [](PageP_t p) { return useg_ushdr_block_put_to_free_pool(p, 4, &ula, 3000, &r16); }},
        {LR_US_UNDO_BLOCK_INIT,
         blank,
         {lr_arg(&x1), lr_arg(&pNone), lr_arg(&r16b), lr_arg(&seg)},
         [](PageP_t p) {
             useg_undo_block_init(p, x1, &pNone, &r16b, &seg);
             return (Bool_t)TRUE;
         }},
        {LR_US_UPDATE_CURRENT_EXTENT,
         Header,
         {lr_arg(&r16b)},
         [](PageP_t p) {
             useg_ushdr_block_set_current_extent(p, &r16b);
             return (Bool_t)TRUE;
         }},
        {LR_US_UPDATE_ECT,
         Header,
         {lr_arg((Uint16_t)0), lr_arg((Uint64_t)1700000000)},
         [](PageP_t p) { return useg_exmp_set_ect(p, 0, 1700000000); }},
        {LR_US_TXN_TABLE_SLOT_UPDATE_LUB,
         Header,
         {lr_arg((Uint16_t)0), lr_arg(&p40), lr_arg((Uint8_t)0)},
         [](PageP_t p) { return useg_ushdr_block_update_rbp(p, 0, &p40, 0); }},
        {LR_US_UNDO_BLOCK_UPDATE_RBI, Block, {}, [](PageP_t p) { return useg_undo_block_rollback_next(p); }},
        {LR_US_UNDO_BLOCK_SET_RBI,
         Block,
         {lr_arg((Uint16_t)1)},
         [](PageP_t p) { return useg_undo_block_set_rbi(p, 1); }},
        {LR_US_EXMP_UPDATE_EXTENT_NEXT_LIST,
         mapPage,
         {lr_arg((Uint16_t)0), lr_arg(&r16b)},
         [](PageP_t p) { return useg_exmp_set_next_list(p, 0, &r16b); }},
        {LR_US_INIT,
         blank,
         {lr_arg(&p17), lr_arg(5u)},
         [](PageP_t p) { return useg_uctrl_block_init(p, &p17, 5); }},
    };

    // One flag for each record type up to and including LR_LAST, so a type can be used as the
    // index directly.
    std::vector<bool> covered(LR_LAST + 1, false);
    for (const Case &c : cases) {
        SCOPED_TRACE(LRGetPrintName(c.type));
        Img before = c.base();
        // The writer: the content packed with the page's sequence, the
        // change applied, the sequence stepped.
        std::vector<Uint8_t> content(LR_MAX_CONTENT);
        Size16_t wSize = 0;
        // The sequence is taken from the before image, as the record has to carry the state the
        // page had when the change was made.
        ASSERT_TRUE(LREncodeRedo(c.type, before.p()->lwPageSequence, c.args.data(), c.args.size(),
                                 content.data(), content.size(), &wSize));
        content.resize(wSize);
        Img after = before;
        ASSERT_TRUE(c.op(after.p()));
        // The page operations leave this step to their caller, so the test does it as the redo
        // path does. Without it the two images would differ in the page header.
        after.p()->lwPageSequence++;
        // The redo path leaves this value in the page and not the transaction 1 that Replay
        // passes, so the directly changed image has to be given it too.
        after.p()->dwLastaXid = 0xFFFFFFFF;
        ASSERT_FALSE(after == before);

        Img redone = before;
        ASSERT_TRUE(Replay(redone.p(), c.type, content));
        EXPECT_TRUE(redone == after);
        // Twice: the record is already on the page.
        ASSERT_TRUE(Replay(redone.p(), c.type, content));
        EXPECT_TRUE(redone == after);
        covered[c.type] = true;
    }
    // Keeps the table complete. A type in this range without a case fails here, as does one whose
    // applier is missing; the three types named below must have neither.
    for (Uint32_t t = LR_US_INFOCTRL_ADD_EXTENT; t <= LR_US_INIT; t++) {
        const bool bWritten =
            t != LR_US_CREATE_UNDOSEGMENT && t != LR_US_DROP_UNDOSEGMENT && t != LR_US_INFO_SET_NEXT_DELETED;
        EXPECT_EQ(covered[t], bWritten) << t;
        EXPECT_EQ(LRGetRedoApplier(t) != nullptr, bWritten) << t;
    }
}

TEST_F(UsegPage, RedoRefusesARecordForAnotherPageKind)
{
    Img b = Block();
    Img before = b;
    std::vector<Uint8_t> content(64);
    Size16_t w = 0;
    const LRArg_t args[] = {lr_arg((Uint16_t)1)};
    // The record carries the page's own sequence, so it is due and not passed over as already
    // applied. The refusal therefore comes from the page kind: an undo block has no information
    // item to put online.
    ASSERT_TRUE(LREncodeRedo(LR_US_INFO_ONLINE, b.p()->lwPageSequence, args, 1, content.data(), 64, &w));
    content.resize(w);
    EXPECT_FALSE(Replay(b.p(), LR_US_INFO_ONLINE, content));
    EXPECT_EQ(ELOGGetLastError(), USERR_PAGE_MISFIT);
    // The sequence is part of the comparison, so a refused record must not step it either.
    EXPECT_TRUE(b == before);
}

TEST_F(UsegPage, OfflineScnIsTheControlPagesHighScn)
{
    Img c = Ctrl();
    // The number reaches beyond 32 bits, so both the write and the read must handle the full
    // width.
    useg_uctrl_block_update_high_scn(c.p(), Scn(0x0002000012345678ull));
    EXPECT_EQ(c.u64(56), 0x0002000012345678ull);
    EXPECT_EQ(USGetOfflineSysScn(c.p()).QuadPart, 0x0002000012345678ull);
    EXPECT_EQ(USGetOfflineSysScn(nullptr).QuadPart, 0u);
}

} // namespace
