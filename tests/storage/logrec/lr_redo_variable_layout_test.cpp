// Redo record types whose layout depends on their values: byte strings with
// their lengths, counted arrays, optional fields, slot tails and update
// areas.  Each expected content is written field by field from the format
// tables; the decoder must give the fields back and refuse the content cut
// short.
#include <gtest/gtest.h>

#include <functional>

#include "tests/storage/logrec/lr_test_util.h"

namespace {

// Eight different bytes, so that a sequence stored in the wrong byte order or shifted by a byte
// does not compare equal.
constexpr uint64_t SEQ = 0x1122334455667788ull;

// Encodes the arguments, compares the bytes with the hand-built content, then decodes them and
// tries each shorter length. The sizes callers pass are added up by hand from the field widths, as
// a second check on the content they build.
void expect_round_trip(int type, const std::vector<LRArg_t> &args, const LRBytes &want, size_t wantSize)
{
    SCOPED_TRACE("type " + std::to_string(type));
    // Checked before the writer is called, so a slip in the hand-built content is reported as such
    // and not as a writer failure.
    ASSERT_EQ(want.v.size(), wantSize);
    bool bOk = false;
    const std::vector<uint8_t> got = lr_encode(type, SEQ, args, &bOk);
    ASSERT_TRUE(bOk);
    EXPECT_EQ(got, want.v);
    LRDecoded_t dec;
    ASSERT_TRUE(LRDecodeRedo(type, (Size16_t)got.size(), got.data(), &dec));
    // A type that is not page-bound must decode with sequence 0, although SEQ was passed to the
    // writer.
    EXPECT_EQ(dec.lwPageSeq, LR_IS_PAGE_TYPE(type) ? SEQ : 0);
    for (size_t n = 0; n < got.size(); n++) {
        // Each prefix gets a buffer of exactly n bytes, so a memory checker can notice a decoder
        // that reads on to a length or flag that was cut off.
        std::vector<uint8_t> cut(got.begin(), got.begin() + n);
        EXPECT_FALSE(LRDecodeRedo(type, (Size16_t)n, cut.data(), &dec)) << "length " << n;
    }
}

// The first eight bytes of each page-bound content; the sizes in the tests below count them. It
// returns a new builder on each call, so callers can append to it freely.
LRBytes seq()
{
    return LRBytes().u64(SEQ);
}

// The length 9 is the eight characters of the text plus its zero byte. The record is not
// page-bound, so the content is 4 + 9 = 13 bytes with no sequence in front.
TEST(LRRedoVariableLayout, SqlTextCarriesItsTerminator)
{
    const char szSql[] = "select 1";
    expect_round_trip(LR_SQL, lr_args((Uint32_t)9, (const void *)szSql), LRBytes().u32(9).raw(szSql, 9), 13);
    LRDecoded_t dec;
    const std::vector<uint8_t> got = lr_encode(LR_SQL, 0, lr_args((Uint32_t)9, (const void *)szSql));
    ASSERT_TRUE(LRDecodeRedo(LR_SQL, (Size16_t)got.size(), got.data(), &dec));
    // Comparing as a C string works only because the terminator is part of the stored bytes.
    EXPECT_STREQ((const char *)LRDecodedField(&dec, "strSQL")->p, "select 1");
    // A text without its terminator, or of no length, is refused.
    for (const std::vector<uint8_t> &bad : {LRBytes().u32(3).raw("abc", 3).v, LRBytes().u32(0).v}) {
        std::vector<uint8_t> copy(bad);
        EXPECT_FALSE(LRDecodeRedo(LR_SQL, (Size16_t)copy.size(), copy.data(), &dec));
    }
}

TEST(LRRedoVariableLayout, SplitAndBulkLoadCarryHeaderThenContent)
{
    const uint8_t hdr[3] = {1, 2, 3};
    const uint8_t body[5] = {9, 8, 7, 6, 5};
    // The three types share one layout: 8 + 2 + 3 + 2 + 5 = 20 bytes. The two strings differ in
    // length and content, so swapping them would show.
    for (int t : {69, 82, 84}) {
        expect_round_trip(t, lr_args((Uint16_t)3, (const void *)hdr, (Uint16_t)5, (const void *)body),
                          seq().u16(3).raw(hdr, 3).u16(5).raw(body, 5), 20);
    }
    // Empty strings: lengths only.
    expect_round_trip(69, lr_args(0, nullptr, 0, nullptr), seq().u16(0).u16(0), 12);
}

// The size is 8 + 2 + 8 + 2 + 3 = 23. The page id starts at offset 10, which is not a multiple of
// eight, so it has to be copied and not accessed as an aligned number.
TEST(LRRedoVariableLayout, LeafSplitRemovalCarriesNextPageAndLowKey)
{
    const uint8_t key[3] = {0xAA, 0xBB, 0xCC};
    const uint64_t pipNext = 0x0000000300000022ull; // file 3, page 0x22
    expect_round_trip(70, lr_args((Uint16_t)7, (Uint64_t)pipNext, (Uint16_t)3, (const void *)key),
                      seq().u16(7).u64(pipNext).u16(3).raw(key, 3), 23);
}

// One count governs three arrays, which are stored one after the other and not interleaved. The
// flag behind them says whether csc follows.
TEST(LRRedoVariableLayout, LeafCleanoutListsOffsetsStatesThenNumbers)
{
    const uint8_t iter[3] = {0, 2, 5};
    const uint8_t state[3] = {0, 1, 0};
    const uint64_t scn[3] = {0x100, 0x200, 0x300};
    Scn_t csc;
    csc.QuadPart = 0xABCDEF;
    // Three entries take 3 + 3 + 24 = 30 bytes. Both expectations below use this block, so they
    // differ only in what comes after it.
    const LRBytes arrays = LRBytes().raw(iter, 3).raw(state, 3).u64(scn[0]).u64(scn[1]).u64(scn[2]);
    // With the flag at 0 csc is still passed but must not be logged: 8 + 1 + 30 + 1 = 40 bytes.
    expect_round_trip(
        71, lr_args((Uint8_t)3, (const void *)iter, (const void *)state, (const void *)scn, (Uint8_t)0, csc),
        LRBytes(seq()).u8(3).raw(arrays.v.data(), arrays.v.size()).u8(0), 40);
    // With the flag at 1 the eight bytes of csc are added, giving 48.
    expect_round_trip(
        71, lr_args((Uint8_t)3, (const void *)iter, (const void *)state, (const void *)scn, (Uint8_t)1, csc),
        LRBytes(seq()).u8(3).raw(arrays.v.data(), arrays.v.size()).u8(1).u64(0xABCDEF), 48);
}

// Of the two 16-bit numbers only the second, 4, is the length of the item; they differ so that
// mixing them up changes the content. In all 8 + 8 + 1 + 2 + 2 + 4 + 1 = 26 bytes.
TEST(LRRedoVariableLayout, LeafInsertCarriesItemAfterItsSize)
{
    RowIdPart_t ula;
    ula.QuadPart = 0x0002000400000010ull;
    const uint8_t item[4] = {1, 2, 3, 4};
    expect_round_trip(
        73, lr_args((const void *)&ula, (Uint8_t)2, (Uint16_t)6, (Uint16_t)4, (const void *)item, (Uint8_t)1),
        seq().u64(ula.QuadPart).u8(2).u16(6).u16(4).raw(item, 4).u8(1), 26);
}

TEST(LRRedoVariableLayout, LeafUndoRecordsCarryTheSlotTailByState)
{
    const uint8_t item[5] = {5, 4, 3, 2, 1};
    // State 0: the slot tail carries the transaction id (24 bytes).
    IntTxnSlot_t s0 = lr_slot(0x0007000300000009ull, 0x1234, 2, 0, 0x0001000200000040ull);
    // The flag after the slot is 0, so the item, its length and the refresh size are passed but
    // left out: 8 + 2 + 1 + 24 + 1 = 36.
    expect_round_trip(
        74,
        lr_args((Uint16_t)3, (Uint8_t)1, (const void *)&s0, (Uint8_t)0, (Uint16_t)5, (const void *)item,
                (Uint16_t)40),
        seq().u16(3).u8(1).u64(s0.lwScn.QuadPart).u64(s0.ripUla.QuadPart).u64(s0.upXid.QuadPart).u8(0), 36);
    // State 3: no transaction id (16 bytes).
    IntTxnSlot_t s3 = lr_slot(0x0007000300000009ull, 0x1234, 2, 3, 0x0001000200000040ull);
    // The other arguments are those of the state 0 case, and no field is added to say that the
    // transaction id is missing. The content is just eight bytes shorter, 28.
    expect_round_trip(74,
                      lr_args((Uint16_t)3, (Uint8_t)1, (const void *)&s3, (Uint8_t)0, (Uint16_t)5,
                              (const void *)item, (Uint16_t)40),
                      seq().u16(3).u8(1).u64(s3.lwScn.QuadPart).u64(s3.ripUla.QuadPart).u8(0), 28);
    // Self-deleted: the item and the refresh size follow.
    expect_round_trip(74,
                      lr_args((Uint16_t)3, (Uint8_t)1, (const void *)&s0, (Uint8_t)1, (Uint16_t)5,
                              (const void *)item, (Uint16_t)40),
                      seq()
                          .u16(3)
                          .u8(1)
                          .u64(s0.lwScn.QuadPart)
                          .u64(s0.ripUla.QuadPart)
                          .u64(s0.upXid.QuadPart)
                          .u8(1)
                          .u16(5)
                          .raw(item, 5)
                          .u16(40),
                      45);
    // 76: item first, then the slot tail (state 1 carries the id).
    IntTxnSlot_t s1 = lr_slot(0x55, 0x99, 1, 1, 0x66);
    // Here the item is always part of the record, with no flag to leave it out: 8 + 2 + 2 + 3 + 2
    // + 1 + 24 + 1 + 1 = 44.
    expect_round_trip(
        76,
        lr_args((Uint16_t)2, (Uint16_t)3, (const void *)item, (Uint16_t)12, (Uint8_t)4, (const void *)&s1,
                (Uint8_t)1, (Uint8_t)4),
        seq().u16(2).u16(3).raw(item, 3).u16(12).u8(4).u64(s1.lwScn.QuadPart).u64(0x66).u64(0x55).u8(1).u8(4),
        44);
    // 80: state 0, whole tail.
    expect_round_trip(
        80, lr_args((Uint16_t)2, (Uint8_t)4, (const void *)&s0, (Uint8_t)4),
        seq().u16(2).u8(4).u64(s0.lwScn.QuadPart).u64(s0.ripUla.QuadPart).u64(s0.upXid.QuadPart).u8(4), 36);
}

// State 2 is the first without a transaction id, so the tail is 16 bytes and the content 8 + 2 + 1
// + 16 + 1 = 28.
TEST(LRRedoVariableLayout, DecodedSlotTailTakesNoTransactionIdForLaterStates)
{
    IntTxnSlot_t s2 = lr_slot(0x77, 0x10, 4, 2, 0x88);
    const std::vector<uint8_t> got =
        lr_encode(80, SEQ, lr_args((Uint16_t)2, (Uint8_t)4, (const void *)&s2, (Uint8_t)4));
    ASSERT_EQ(got.size(), 28u);
    LRDecoded_t dec;
    ASSERT_TRUE(LRDecodeRedo(80, (Size16_t)got.size(), got.data(), &dec));
    const LRValue_t *pIts = LRDecodedField(&dec, "pIts");
    // A user of the decoded slot has to look at this flag before taking its transaction id,
    // because the content holds none for this state.
    EXPECT_FALSE(pIts->bHasXid);
    EXPECT_EQ(pIts->its.lwScn.QuadPart, s2.lwScn.QuadPart);
    EXPECT_EQ(pIts->its.ripUla.QuadPart, 0x88u);
    // The slot number lies behind the tail, so reading 4 here shows that the decoder took the tail
    // as 16 bytes and not as 24.
    EXPECT_EQ(LRDecodedField(&dec, "byItsId")->v, 4u);
}

TEST(LRRedoVariableLayout, UpdateAreasCarryEveryPartButTheReplaceFlag)
{
    RowIdPart_t ula;
    ula.QuadPart = 0x0003000100000200ull;
    // An empty area needs no part array. It is stored as a part count of 0, two bytes, for a total
    // of 8 + 8 + 1 + 2 + 2 = 21.
    URUpdateArea_t empty = {nullptr, 0};
    expect_round_trip(77, lr_args((const void *)&ula, (Uint8_t)1, (Uint16_t)9, (const void *)&empty),
                      seq().u64(ula.QuadPart).u8(1).u16(9).u16(0), 21);
    uint8_t a[3] = {0xA1, 0xA2, 0xA3};
    uint8_t b[1] = {0xB1};
    // The last member differs between the parts and appears nowhere in the expected content. A
    // part is stored as three 16-bit numbers and its new bytes: 6 + 3 = 9 and 6 + 1 = 7, so the
    // content grows from 21 to 37.
    URUpdatePart_t parts[2] = {{a, 4, 2, 3, TRUE}, {b, 20, 0, 1, FALSE}};
    URUpdateArea_t area = {parts, 2};
    expect_round_trip(77, lr_args((const void *)&ula, (Uint8_t)1, (Uint16_t)9, (const void *)&area),
                      seq()
                          .u64(ula.QuadPart)
                          .u8(1)
                          .u16(9)
                          .u16(2)
                          .u16(4)
                          .u16(2)
                          .u16(3)
                          .raw(a, 3)
                          .u16(20)
                          .u16(0)
                          .u16(1)
                          .raw(b, 1),
                      37);
    const std::vector<uint8_t> got =
        lr_encode(77, SEQ, lr_args((const void *)&ula, (Uint8_t)1, (Uint16_t)9, (const void *)&area));
    LRDecoded_t dec;
    ASSERT_TRUE(LRDecodeRedo(77, (Size16_t)got.size(), got.data(), &dec));
    const LRValue_t *pArea = LRDecodedField(&dec, "pUArea");
    EXPECT_EQ(pArea->v, 2u);
    URUpdatePart_t part;
    // Parts vary in length, so the second one can only be found by way of the first: it starts at
    // 21 + 9 = 30.
    ASSERT_TRUE(LRUpdateAreaPart(pArea, 1, &part));
    EXPECT_EQ(part.wValOff, 20);
    EXPECT_EQ(part.wOrigSize, 0);
    EXPECT_EQ(part.wNewSize, 1);
    EXPECT_EQ(part.sNewVal[0], 0xB1);
    // Indexes run from 0, so with two parts index 2 is already past the end.
    EXPECT_FALSE(LRUpdateAreaPart(pArea, 2, &part));
    URUpdatePart_t all[2];
    ASSERT_TRUE(LRUpdateAreaParts(pArea, all, 2));
    EXPECT_EQ(all[0].wValOff, 4);
    EXPECT_EQ(all[0].wOrigSize, 2);
    EXPECT_EQ(all[0].wNewSize, 3);
    EXPECT_EQ(memcmp(all[0].sNewVal, a, 3), 0);
    // Equal pointers show that both calls hand out the same stored bytes and not copies of them.
    EXPECT_EQ(all[1].sNewVal, part.sNewVal);
    EXPECT_FALSE(LRUpdateAreaParts(pArea, all, 1)); // no room for both

    // 78: the area, then refresh size, slot offset, tail (state 2), slot id.
    IntTxnSlot_t s2 = lr_slot(0x1, 0x2, 3, 2, 0x4);
    // The area has no total length, only its part count, so the fields behind it are found by
    // going through the parts: 8 + 2 + 2 + 9 + 7 + 2 + 1 + 16 + 1 = 48.
    expect_round_trip(
        78, lr_args((Uint16_t)5, (const void *)&area, (Uint16_t)8, (Uint8_t)2, (const void *)&s2, (Uint8_t)7),
        seq()
            .u16(5)
            .u16(2)
            .u16(4)
            .u16(2)
            .u16(3)
            .raw(a, 3)
            .u16(20)
            .u16(0)
            .u16(1)
            .raw(b, 1)
            .u16(8)
            .u8(2)
            .u64(s2.lwScn.QuadPart)
            .u64(4)
            .u8(7),
        48);
}

// Type 88 is type 86 with a second page id at the end, so the sizes are 8 + 2 + 2 + 4 + 8 = 24 and
// 32. The two ids differ in one digit, which is enough to show them swapped.
TEST(LRRedoVariableLayout, NonLeafItemsCarryChildPageIds)
{
    const uint8_t key[4] = {1, 2, 3, 4};
    expect_round_trip(86, lr_args((Uint16_t)3, (Uint16_t)4, (const void *)key, (Uint64_t)0x500000007ull),
                      seq().u16(3).u16(4).raw(key, 4).u64(0x500000007ull), 24);
    expect_round_trip(88,
                      lr_args((Uint16_t)3, (Uint16_t)4, (const void *)key, (Uint64_t)0x500000007ull,
                              (Uint64_t)0x500000009ull),
                      seq().u16(3).u16(4).raw(key, 4).u64(0x500000007ull).u64(0x500000009ull), 32);
}

TEST(LRRedoVariableLayout, HeapRecordsLeaveOutThePassedButUnloggedArguments)
{
    SnapshotDesc_t snap = {};
    // A value that occurs nowhere else in the arguments, so a snapshot logged by mistake would
    // break the comparison.
    snap.pXid.QuadPart = 0xDEAD;
    RowIdPart_t ula;
    ula.QuadPart = 0x0001000200000003ull;
    const uint8_t data[3] = {7, 7, 7};
    expect_round_trip(132,
                      lr_args((const void *)&snap, ula, (Uint8_t)1, (Uint16_t)4, (Uint16_t)3,
                              (const void *)data, (Uint8_t)1, (Uint8_t)2, (Uint8_t)3),
                      seq().u64(ula.QuadPart).u8(1).u16(4).u16(3).raw(data, 3).u8(1).u8(2).u8(3), 27);
    URUpdateArea_t empty = {nullptr, 0};
    for (int t : {134, 136}) {
        // Here it is the data pointer that is passed but not logged, and the empty area takes two
        // bytes: 8 + 8 + 1 + 2 + 2 + 1 + 1 = 23.
        expect_round_trip(t,
                          lr_args(ula, (Uint8_t)1, (Uint16_t)4, (const void *)data, (const void *)&empty,
                                  (Uint8_t)5, (Uint8_t)6),
                          seq().u64(ula.QuadPart).u8(1).u16(4).u16(0).u8(5).u8(6), 23);
    }
}

// Unlike the index leaf records, which drop the transaction id from state 2 on, these store all 24
// bytes of the slot in any state tested here; state 3 is used because it is where the two forms
// would differ.
TEST(LRRedoVariableLayout, HeapCompensationRecordsCarryTheWholeSlot)
{
    IntTxnSlot_t s = lr_slot(0x11, 0x22, 3, 3, 0x44); // state active: still 24 bytes
    uint8_t nv[3] = {0xC1, 0xC2, 0xC3};
    URUpdatePart_t part = {nv, 6, 2, 3, FALSE};
    URUpdateArea_t area = {&part, 1};
    for (int t : {135, 137}) {
        // One part of 3 new bytes: 50 bytes in all.
        expect_round_trip(
            t,
            lr_args((Uint8_t)1, (Uint8_t)2, (const void *)&s, (Uint16_t)8, (const void *)&area, (Uint8_t)3,
                    (Uint8_t)1, (Uint8_t)2),
            seq().u8(1).u8(2).slot(s).u16(8).u16(1).u16(6).u16(2).u16(3).raw(nv, 3).u8(3).u8(1).u8(2), 50);
    }
    const uint8_t data[2] = {0xD1, 0xD2};
    // The same frame as above with a plain byte string in place of the area: 8 + 2 + 24 + 2 + 2 +
    // 2 + 3 = 43.
    expect_round_trip(139,
                      lr_args((Uint8_t)0, (Uint8_t)2, (const void *)&s, (Uint16_t)8, (Uint16_t)2,
                              (const void *)data, (Uint8_t)3, (Uint8_t)1, (Uint8_t)2),
                      seq().u8(0).u8(2).slot(s).u16(8).u16(2).raw(data, 2).u8(3).u8(1).u8(2), 43);
}

// csc comes before the count and the arrays here, while type 71 has it at the end. The size is 8 +
// 1 + 8 + 1 + 2 + 2 + 16 = 38.
TEST(LRRedoVariableLayout, HeapCleanoutCopiesTheNumbersAsOneBlock)
{
    const uint8_t ids[2] = {0, 1};
    const uint8_t states[2] = {0, 1};
    const uint64_t scns[2] = {0x1000, 0x2000};
    Scn_t csc;
    csc.QuadPart = 0x77;
    expect_round_trip(
        142,
        lr_args((Uint8_t)1, csc, (Uint8_t)2, (const void *)ids, (const void *)states, (const void *)scns),
        seq().u8(1).u64(0x77).u8(2).raw(ids, 2).raw(states, 2).u64(0x1000).u64(0x2000), 38);
}

TEST(LRRedoVariableLayout, UndoBlockInsertCarriesTheWholeUndoRecord)
{
    PageIdPart_t prev;
    // Clearing the whole identifier first gives the bytes not covered by the two members set below
    // a known value; the expected content takes all eight.
    prev.QuadPart = 0;
    prev.dwPageId = 77;
    prev.wFileId = 2;
    const uint8_t rec[9] = {188, 1, 2, 3, 4, 5, 6, 7, 8};
    expect_round_trip(175, lr_args((const void *)&prev, (Uint16_t)3, (Uint16_t)9, (const void *)rec),
                      seq().u64(prev.QuadPart).u16(3).u16(9).raw(rec, 9), 29);
}

// The row address is logged in either case; the flag adds the transaction id and the number, 16
// bytes, so 25 becomes 41 and 17 becomes 33. The order is address, transaction id, number, not the
// number first as in the slot tails of types 74, 76, 78 and 80.
TEST(LRRedoVariableLayout, LargeObjectUndoRecordsCarryTheSlotOnlyWhenReused)
{
    IntTxnSlot_t s = lr_slot(0xA0, 0xB0, 1, 0, 0xC0);
    PageIdPart_t pip;
    pip.QuadPart = 0x0000000400000050ull;
    for (int t : {192, 193, 194}) {
        expect_round_trip(t, lr_args((Uint8_t)0, (const void *)&s, pip),
                          seq().u8(0).u64(0xC0).u64(pip.QuadPart), 25);
        expect_round_trip(t, lr_args((Uint8_t)1, (const void *)&s, pip),
                          seq().u8(1).u64(0xC0).u64(0xA0).u64(s.lwScn.QuadPart).u64(pip.QuadPart), 41);
    }
    expect_round_trip(197, lr_args((Uint8_t)0, (const void *)&s), seq().u8(0).u64(0xC0), 17);
    expect_round_trip(197, lr_args((Uint8_t)1, (const void *)&s),
                      seq().u8(1).u64(0xC0).u64(0xA0).u64(s.lwScn.QuadPart), 33);
    // 196 carries the wOriSize old bytes, the second of its three sizes.
    const uint8_t old[3] = {1, 2, 3};
    // The three sizes 5, 3 and 12 are all different, so taking the wrong one as the length of the
    // old bytes would change the content: 8 + 1 + 24 + 6 + 3 = 42.
    expect_round_trip(
        196, lr_args((Uint8_t)1, (const void *)&s, (Uint16_t)5, (Uint16_t)3, (Uint16_t)12, (const void *)old),
        seq().u8(1).u64(0xC0).u64(0xA0).u64(s.lwScn.QuadPart).u16(5).u16(3).u16(12).raw(old, 3), 42);
}

TEST(LRRedoVariableLayout, LargeObjectRecordsLogTheSnapshotsTransaction)
{
    SnapshotDesc_t snap = {};
    // Of the snapshot only this one member is logged, as eight bytes right after the sequence.
    // Type 132 takes a snapshot as well but logs nothing of it.
    snap.pXid.QuadPart = 0x0009000100000005ull;
    RowIdPart_t ula;
    ula.QuadPart = 0x0004000300000002ull;
    uint8_t items[32];
    for (int i = 0; i < 32; i++) {
        items[i] = (uint8_t)i;
    }
    expect_round_trip(
        201, lr_args((const void *)&snap, (const void *)&ula, (Uint16_t)32, (const void *)items, (Uint16_t)2),
        seq().u64(snap.pXid.QuadPart).u64(ula.QuadPart).u16(32).raw(items, 32).u16(2), 60);
    // The third size, 4, is the length of the bytes, so just the first four of the 32 are stored:
    // 8 + 8 + 8 + 6 + 4 = 34. Type 201 above stores all 32 and comes to 60.
    expect_round_trip(202,
                      lr_args((const void *)&snap, (const void *)&ula, (Uint16_t)10, (Uint16_t)2, (Uint16_t)4,
                              (const void *)items),
                      seq().u64(snap.pXid.QuadPart).u64(ula.QuadPart).u16(10).u16(2).u16(4).raw(items, 4),
                      34);
}

// The largest content each byte-string type allows is the limit itself;
// one byte more is refused before anything is handed on.
TEST(LRRedoVariableLayout, ContentUpToTheLimitIsWrittenAndOneByteMoreIsRefused)
{
    std::vector<uint8_t> big(LR_MAX_CONTENT, 0x5C);
    struct Case {
        int type;
        size_t fixed; // bytes besides the string
        // Builds the argument list for a string of the given length, so that one loop can try both
        // the limit and one byte more.
        std::function<std::vector<LRArg_t>(Uint16_t)> args;
    };
    const std::vector<Case> cases = {
        {69, 12, [&](Uint16_t n) { return lr_args((Uint16_t)n, (const void *)big.data(), 0, nullptr); }},
        {175, 20,
         [&](Uint16_t n) {
             // Only the address goes into the argument list, which is used after the lambda has
             // returned, so a plain local would be gone by then.
             static PageIdPart_t prev = {};
             return lr_args((const void *)&prev, (Uint16_t)1, n, (const void *)big.data());
         }},
        {201, 28,
         [&](Uint16_t n) {
             // Static for the same reason as prev above.
             static SnapshotDesc_t snap = {};
             static RowIdPart_t ula = {};
             return lr_args((const void *)&snap, (const void *)&ula, n, (const void *)big.data(),
                            (Uint16_t)0);
         }},
        {7, 4,
         [&](Uint16_t n) {
             // A text ends with its terminator.
             static std::vector<uint8_t> text;
             // Refills the one shared buffer, so the arguments of an earlier call are no longer
             // good after the next. The loop below uses up each list before it asks for another.
             text.assign(n, 'x');
             if (n != 0) {
                 text[n - 1] = 0;
             }
             return lr_args((Uint32_t)n, (const void *)text.data());
         }},
        {86, 20, [&](Uint16_t n) { return lr_args((Uint16_t)0, n, (const void *)big.data(), (Uint64_t)0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        // For type 69 the fixed part is 8 + 2 + 2 = 12 bytes, for type 201 it is 8 + 8 + 8 + 2 + 2
        // = 28. A wrong fixed size shows up below as a content that misses the limit.
        const Uint16_t wMax = (Uint16_t)(LR_MAX_CONTENT - c.fixed);
        bool bOk = false;
        const std::vector<uint8_t> got = lr_encode(c.type, SEQ, c.args(wMax), &bOk);
        ASSERT_TRUE(bOk);
        EXPECT_EQ(got.size(), (size_t)LR_MAX_CONTENT);
        LRDecoded_t dec;
        EXPECT_TRUE(LRDecodeRedo(c.type, (Size16_t)got.size(), got.data(), &dec));
        // Even with the extra byte the string is shorter than the big buffer, because each type
        // that uses it has at least 12 fixed bytes; no argument claims more memory than it has.
        lr_encode(c.type, SEQ, c.args((Uint16_t)(wMax + 1)), &bOk);
        EXPECT_FALSE(bOk);
        EXPECT_EQ(ELOGGetLastError(), LRERR_TOO_LONG);
    }
}

TEST(LRRedoVariableLayout, StoredLengthPastTheRecordIsRefused)
{
    const uint8_t hdr[3] = {1, 2, 3};
    std::vector<uint8_t> got = lr_encode(69, SEQ, lr_args((Uint16_t)3, (const void *)hdr, 0, nullptr));
    // 8 + 2 + 3 + 2, with the length of the first string at offset 8 and that of the empty second
    // one at offset 13.
    ASSERT_EQ(got.size(), 15u);
    LRDecoded_t dec;
    // A claim of 4 is the closest miss: the string would end at 10 + 4 = 14 and leave one byte for
    // the second length, which needs two. 0xFFFF would wrap around if the end were computed in 16
    // bits.
    for (uint16_t wClaim : {4, 100, 0xFFFF}) {
        kv_put_le16(got.data() + 8, wClaim);
        EXPECT_FALSE(LRDecodeRedo(69, (Size16_t)got.size(), got.data(), &dec)) << wClaim;
    }
    // An update area whose part claims more new bytes than there are.
    RowIdPart_t ula = {};
    uint8_t nv[2] = {1, 2};
    URUpdatePart_t part = {nv, 0, 0, 2, FALSE};
    URUpdateArea_t area = {&part, 1};
    got = lr_encode(77, SEQ, lr_args((const void *)&ula, (Uint8_t)0, (Uint16_t)0, (const void *)&area));
    ASSERT_EQ(got.size(), 29u);
    // The part count is at 8 + 8 + 1 + 2 = 19 and the part starts at 21 with its three numbers, so
    // its new size is at offset 25. It now claims 3 bytes where 2 are left.
    kv_put_le16(got.data() + 25, 3);
    EXPECT_FALSE(LRDecodeRedo(77, (Size16_t)got.size(), got.data(), &dec));
    // The size is put right again first, so that only the part count is wrong in the last check.
    kv_put_le16(got.data() + 25, 2);
    kv_put_le16(got.data() + 19, 2); // two parts claimed, one there
    EXPECT_FALSE(LRDecodeRedo(77, (Size16_t)got.size(), got.data(), &dec));
}

} // namespace

namespace {

// Every type with a byte string, its string grown until the content is the
// limit: written and read back whole; one byte more is refused.
TEST(LRRedoVariableLayout, EveryByteStringTypeReachesTheLimitAndNoFurther)
{
    // Zeros read as an empty update area, a committed slot, a snapshot.
    std::vector<uint8_t> zeros(LR_MAX_CONTENT + 16, 0);
    // Counts the types tried, so the test cannot pass by skipping them all. A new type with a byte
    // string has to raise the number expected at the end.
    int checked = 0;
    for (Uint32_t t = 0; t <= LR_LAST; t++) {
        const LRTypeInfo_t *pInfo = LRGetTypeInfo(t);
        if ((pInfo->dwFlags & LR_TF_WRITE) == 0) {
            continue;
        }
        // Stays at -1 for a type without a byte string. Otherwise it becomes the index of the
        // argument that holds the length.
        int nLenField = -1;
        for (Count_t i = 0; i < pInfo->byRedoFields && nLenField < 0; i++) {
            // byRef counts the fields from 1, hence the subtraction. The search stops at the first
            // byte string, so for type 69, which has two, the first one grows and the second keeps
            // length 1.
            if (pInfo->aRedo[i].byEnc == LR_ENC_BYTES) {
                nLenField = pInfo->aRedo[i].byRef - 1;
            }
        }
        if (nLenField < 0) {
            continue;
        }
        SCOPED_TRACE("type " + std::to_string(t));
        // The default of 1 matters as well as the pointer: type 74 logs its item only when its
        // flag is 1, and with 0 there the content would not grow with the length.
        std::vector<LRArg_t> args(pInfo->byRedoFields, LRArg_t{1, zeros.data(), 0});
        args[nLenField].v = 0;
        bool bOk = false;
        // The size with an empty string is measured and not listed by hand. For type 69 it is 8 +
        // 2 + 2 + 1 = 13, the last byte being the second string.
        const size_t dwBase = lr_encode(t, SEQ, args, &bOk).size();
        ASSERT_TRUE(bOk);
        // Each byte of the string adds one byte of content, so this length lands exactly on the
        // limit.
        args[nLenField].v = LR_MAX_CONTENT - dwBase;
        const std::vector<uint8_t> got = lr_encode(t, SEQ, args, &bOk);
        ASSERT_TRUE(bOk);
        EXPECT_EQ(got.size(), (size_t)LR_MAX_CONTENT);
        LRDecoded_t dec;
        EXPECT_TRUE(LRDecodeRedo(t, (Size16_t)got.size(), got.data(), &dec));
        // One byte over the limit in total. The zeros buffer is longer than any length asked for,
        // so the arguments themselves are valid and only the size can be the reason for the
        // refusal.
        args[nLenField].v = LR_MAX_CONTENT - dwBase + 1;
        lr_encode(t, SEQ, args, &bOk);
        EXPECT_FALSE(bOk);
        checked++;
    }
    EXPECT_EQ(checked, 16); // 7, 69, 70, 73, 74, 76, 82, 84, 86, 88, 132, 139, 175, 196, 201, 202
}

} // namespace
