// Undo records: the head and every type's fields written from the record
// format, the logged slot in its three forms, the reverse update area, the
// nested-top-action record, and the two readers that give a slot's earlier
// content back.
#include <gtest/gtest.h>

#include "tests/storage/logrec/lr_test_util.h"

namespace {

// Gives the encoder a fixed page address and segment and compares its output with bytes put
// together by hand. The six address bytes all differ, so a wrong byte order or swapped fields show
// up in the comparison.
struct UndoRecord : ::testing::Test {
    std::vector<uint8_t> buf = std::vector<uint8_t>(PAGE_SIZE_DATA, 0);
    PageP_t page = reinterpret_cast<PageP_t>(buf.data());
    PageIdPart_t pip = {};
    void SetUp() override
    {
        pip.dwPageId = 0x01020304;
        pip.wFileId = 0x0506;
        // Leaf records take their segment id from the page and not from an argument, so this value
        // has to reappear right after their head.
        page->sipSeg.QuadPart = 0x0000000700000100ull;
    }
    // Seven bytes: type, file number, then page number. The nested-top-action record is the one
    // tested here that does not begin this way.
    LRBytes head(int type) const { return LRBytes().u8(type).u16(0x0506).u32(0x01020304); }
    // Returns the encoded bytes, or an empty vector when the encoder refuses, so a refusal shows
    // as a mismatch even if the caller passes no pbOk. The limit given to the encoder is 16 bytes
    // less than the buffer holds.
    std::vector<uint8_t> encode(int type, const std::vector<LRArg_t> &args, bool *pbOk = nullptr) const
    {
        std::vector<uint8_t> out(LR_UNDO_MAX_RECORD + 16);
        Size_t dwSize = 0;
        const Bool_t bOk =
            LREncodeUndo(type, pip, page, args.data(), args.size(), out.data(), LR_UNDO_MAX_RECORD, &dwSize);
        if (pbOk != nullptr) {
            *pbOk = bOk;
        }
        out.resize(bOk ? dwSize : 0);
        return out;
    }
    // Encodes, compares with the expected bytes, decodes and refuses every
    // shorter copy.
    void round_trip(int type, const std::vector<LRArg_t> &args, const LRBytes &want, size_t wantSize) const
    {
        SCOPED_TRACE("type " + std::to_string(type));
        // wantSize is summed from the field widths at the call, which tests the expected bytes
        // themselves before they judge the encoder. A failed ASSERT leaves only this helper; the
        // calling test goes on.
        ASSERT_EQ(want.v.size(), wantSize);
        bool bOk = false;
        const std::vector<uint8_t> got = encode(type, args, &bOk);
        ASSERT_TRUE(bOk);
        EXPECT_EQ(got, want.v);
        LRDecoded_t dec;
        ASSERT_TRUE(LRDecodeUndo(got.size(), got.data(), &dec));
        EXPECT_EQ(dec.dwType, (Uint32_t)type);
        EXPECT_EQ(dec.pipPage.dwPageId, pip.dwPageId);
        EXPECT_EQ(dec.pipPage.wFileId, pip.wFileId);
        // Covers lengths 0 to size - 1. The copy holds exactly n bytes, so a decoder that reads
        // too far cannot quietly find the rest of the record there.
        for (size_t n = 0; n < got.size(); n++) {
            std::vector<uint8_t> cut(got.begin(), got.begin() + n);
            EXPECT_FALSE(LRDecodeUndo(n, cut.data(), &dec)) << "length " << n;
        }
    }
};

TEST_F(UndoRecord, HeadOnlyAndFixedRecords)
{
    round_trip(LR_GAM_ALLOC_EXTENT, lr_args((Uint32_t)0xA1B2C3D4), head(67).u32(0xA1B2C3D4), 11);
    round_trip(LR_PLBLOCK_BULK_LOAD, {}, head(82), 7);
    round_trip(LR_LIBLOCK_INSERT, {}, head(201), 7);
    round_trip(LR_SHDR_INIT, lr_args((Uint64_t)0x700000100ull, (Uint16_t)12, (Uint64_t)99),
               head(90).u64(0x700000100ull).u16(12).u64(99), 25);
    // No argument is passed, yet a zero byte is expected after the head, in the place where type
    // 145 has the number it was given.
    round_trip(LR_PHBLOCK_BULKLOAD_PAGE, {}, head(144).u8(0), 8);
    round_trip(LR_PHBLOCK_DPLOAD_PAGE, lr_args((Uint8_t)6), head(145).u8(6), 8);
    // The direct-path record ignores what follows byItsNum.
    EXPECT_EQ(encode(LR_PHBLOCK_DPLOAD_PAGE, lr_args((Uint8_t)6, 1, 2)), head(145).u8(6).v);
    // A type without undo fields is the head alone, whatever is passed.
    EXPECT_EQ(encode(LR_PFS_INIT, lr_args(1, 2)), head(96).v);
}

TEST_F(UndoRecord, LeafRecordsCarrySegmentSlotTailAndCredit)
{
    const uint8_t item[4] = {1, 2, 3, 4};
    // The two slots differ only in state, the fourth argument. With 0 a leaf record logs 24 bytes
    // (SCN, undo address, transaction id); with 2 it logs 16 and leaves the transaction id out.
    IntTxnSlot_t s0 = lr_slot(0x0009000200000001ull, 0x500, 1, 0, 0x0003000700000010ull);
    IntTxnSlot_t s2 = lr_slot(0x0009000200000001ull, 0x500, 1, 2, 0x0003000700000010ull);
    const uint64_t seg = 0x0000000700000100ull;
    // 73: credit before the item; the refresh size only when self-deleted.
    round_trip(73,
               lr_args((Uint8_t)3, (const void *)&s0, (Uint16_t)40, (Uint16_t)4, (const void *)item,
                       (Uint8_t)0, (Uint16_t)9),
               head(73)
                   .u64(seg)
                   .u8(3)
                   .u64(s0.lwScn.QuadPart)
                   .u64(s0.ripUla.QuadPart)
                   .u64(s0.upXid.QuadPart)
                   .u16(40)
                   .u16(4)
                   .raw(item, 4)
                   .u8(0),
               7 + 8 + 1 + 24 + 2 + 2 + 4 + 1);
    // State 2 saves eight bytes, and flag 1 adds the two bytes of the size 9. The call above
    // passed that size too, but its flag was 0. The result is 43 bytes against 49.
    round_trip(73,
               lr_args((Uint8_t)3, (const void *)&s2, (Uint16_t)40, (Uint16_t)4, (const void *)item,
                       (Uint8_t)1, (Uint16_t)9),
               head(73)
                   .u64(seg)
                   .u8(3)
                   .u64(s2.lwScn.QuadPart)
                   .u64(s2.ripUla.QuadPart)
                   .u16(40)
                   .u16(4)
                   .raw(item, 4)
                   .u8(1)
                   .u16(9),
               7 + 8 + 1 + 16 + 2 + 2 + 4 + 1 + 2);
    // The credit, 41, comes last here, behind an item of variable length, while type 73 has it in
    // front of the item. A reader has to use the item length to find it.
    round_trip(75,
               lr_args((Uint8_t)3, (const void *)&s2, (Uint16_t)4, (const void *)item, (Uint16_t)9,
                       (Uint8_t)5, (Uint16_t)41),
               head(75)
                   .u64(seg)
                   .u8(3)
                   .u64(s2.lwScn.QuadPart)
                   .u64(s2.ripUla.QuadPart)
                   .u16(4)
                   .raw(item, 4)
                   .u16(9)
                   .u8(5)
                   .u16(41),
               7 + 8 + 1 + 16 + 2 + 4 + 2 + 1 + 2);
    // Ends with the credit like type 75, but has no two-byte field between the item and the single
    // byte before the credit.
    round_trip(
        79, lr_args((Uint8_t)3, (const void *)&s0, (Uint16_t)4, (const void *)item, (Uint8_t)5, (Uint16_t)42),
        head(79)
            .u64(seg)
            .u8(3)
            .u64(s0.lwScn.QuadPart)
            .u64(s0.ripUla.QuadPart)
            .u64(s0.upXid.QuadPart)
            .u16(4)
            .raw(item, 4)
            .u8(5)
            .u16(42),
        7 + 8 + 1 + 24 + 2 + 4 + 1 + 2);
}

TEST_F(UndoRecord, ReverseUpdateAreaTurnsTheNewImageBackIntoTheOld)
{
    uint8_t old[30];
    for (int i = 0; i < 30; i++) {
        old[i] = (uint8_t)(0x40 + i);
    }
    uint8_t n0[3] = {0xE0, 0xE1, 0xE2};
    uint8_t n1[1] = {0xF0};
    // Each part gives the new bytes, the offset, the old size and the new size: two bytes at 4
    // become three, three bytes at 20 become one. These offsets count in the old image, the
    // reverse ones in the new. The reverse area takes 2 bytes for the count, 6 + 2 for the first
    // part and 6 + 3 for the second, 19 in all.
    URUpdatePart_t parts[2] = {{n0, 4, 2, 3, FALSE}, {n1, 20, 3, 1, FALSE}};
    URUpdateArea_t area = {parts, 2};
    // Part 0 stays at 4 and swaps its sizes; part 1 moves by the first
    // part's growth of one byte.  Each carries the old bytes.
    const LRBytes rev =
        LRBytes().u16(2).u16(4).u16(3).u16(2).raw(old + 4, 2).u16(21).u16(1).u16(3).raw(old + 20, 3);
    // State 3 drops the transaction id from a leaf record just as state 2 does. The wrap, 7,
    // matters for the compact heap slot further down.
    IntTxnSlot_t s3 = lr_slot(0x1, 0x2, 7, 3, 0x0001000100000001ull);
    const uint8_t item[2] = {9, 9};
    const uint64_t seg = 0x0000000700000100ull;
    round_trip(77,
               lr_args((Uint8_t)1, (const void *)&s3, (Uint16_t)2, (const void *)item, (const void *)old,
                       (const void *)&area, (Uint16_t)6, (Uint8_t)1, (Uint16_t)33),
               head(77)
                   .u64(seg)
                   .u8(1)
                   .u64(s3.lwScn.QuadPart)
                   .u64(s3.ripUla.QuadPart)
                   .u16(2)
                   .raw(item, 2)
                   .raw(rev.v.data(), rev.v.size())
                   .u16(6)
                   .u8(1)
                   .u16(33),
               7 + 8 + 1 + 16 + 2 + 2 + rev.v.size() + 2 + 1 + 2);
    // Heap update (134, 136): compact slot when not reused.
    for (int t : {134, 136}) {
        // The compact slot is two bytes of wrap and eight of undo address, 10 instead of 24. SCN
        // base and transaction id are not in the record, so no reader can get them from it.
        round_trip(t,
                   lr_args((Uint8_t)0, (Uint8_t)2, (const void *)&s3, (Uint16_t)11, (const void *)old,
                           (const void *)&area, (Uint8_t)1, (Uint8_t)1, (Uint8_t)4),
                   head(t)
                       .u8(0)
                       .u8(2)
                       .u16(7)
                       .u64(s3.ripUla.QuadPart)
                       .u16(11)
                       .raw(rev.v.data(), rev.v.size())
                       .u8(1)
                       .u8(1)
                       .u8(4),
                   7 + 1 + 1 + 10 + 2 + rev.v.size() + 3);
    }
    // An empty forward area gives an empty reverse one.
    URUpdateArea_t empty = {nullptr, 0};
    // With no parts nothing is copied from the old image, so none is passed, and the reverse area
    // is just its two-byte count of 0. The slot is logged whole although its state is 3: in heap
    // records the reuse flag picks the form, not the state.
    round_trip(134,
               lr_args((Uint8_t)1, (Uint8_t)2, (const void *)&s3, (Uint16_t)11, nullptr, (const void *)&empty,
                       (Uint8_t)1, (Uint8_t)1, (Uint8_t)4),
               head(134).u8(1).u8(2).slot(s3).u16(11).u16(0).u8(1).u8(1).u8(4), 7 + 2 + 24 + 2 + 2 + 3);
}

// The reuse flag is the second argument in type 132, after the item id, but the first in 138, 140
// and 148. The two slot forms differ by 24 - 10 = 14 bytes, which is why the same insert takes 24
// bytes in one form and 38 in the other.
TEST_F(UndoRecord, HeapRecordsLogTheWholeSlotOnlyWhenReused)
{
    IntTxnSlot_t s = lr_slot(0x0004000300000002ull, 0x900, 5, 0, 0x0002000600000020ull);
    round_trip(
        132,
        lr_args((Uint16_t)8, (Uint8_t)0, (Uint8_t)1, (const void *)&s, (Uint8_t)2, (Uint8_t)1, (Uint8_t)3),
        head(132).u16(8).u8(0).u8(1).u16(5).u64(s.ripUla.QuadPart).u8(2).u8(1).u8(3), 24);
    round_trip(
        132,
        lr_args((Uint16_t)8, (Uint8_t)1, (Uint8_t)1, (const void *)&s, (Uint8_t)2, (Uint8_t)1, (Uint8_t)3),
        head(132).u16(8).u8(1).u8(1).slot(s).u8(2).u8(1).u8(3), 38);
    const uint8_t data[3] = {3, 2, 1};
    round_trip(138,
               lr_args((Uint8_t)1, (Uint8_t)0, (const void *)&s, (Uint16_t)8, (Uint16_t)3, (const void *)data,
                       (Uint8_t)2, (Uint8_t)0, (Uint8_t)1),
               head(138).u8(1).u8(0).slot(s).u16(8).u16(3).raw(data, 3).u8(2).u8(0).u8(1),
               7 + 2 + 24 + 4 + 3 + 3);
    round_trip(140, lr_args((Uint8_t)0, (Uint8_t)0, (const void *)&s, (Uint16_t)8, (Uint8_t)2, (Uint8_t)0),
               head(140).u8(0).u8(0).u16(5).u64(s.ripUla.QuadPart).u16(8).u8(2).u8(0), 7 + 2 + 10 + 2 + 2);
    // This record has no item id, so the visibility reader leaves the caller's item number alone
    // for it.
    round_trip(148, lr_args((Uint8_t)0, (const void *)&s, (Uint8_t)4, (Uint16_t)300),
               head(148).u8(0).u16(5).u64(s.ripUla.QuadPart).u8(4).u16(300), 7 + 1 + 10 + 3);
}

// The slot is laid out differently from the leaf form: the undo address comes first, then
// transaction id and SCN, these two only with flag 1. Without reuse even the wrap is left out,
// unlike in the compact heap slot. Types 198 to 200 thus take 7 + 1 + 8 + 8 = 24 bytes, or 40 with
// reuse.
TEST_F(UndoRecord, LargeObjectRecordsLogTheSlotOnlyWhenReused)
{
    IntTxnSlot_t s = lr_slot(0xAA, 0xBB, 1, 0, 0xCC);
    PageIdPart_t sib;
    sib.QuadPart = 0x0000000200000030ull;
    for (int t : {198, 199, 200}) {
        round_trip(t, lr_args((Uint8_t)0, (const void *)&s, sib), head(t).u8(0).u64(0xCC).u64(sib.QuadPart),
                   24);
        round_trip(t, lr_args((Uint8_t)1, (const void *)&s, sib),
                   head(t).u8(1).u64(0xCC).u64(0xAA).u64(s.lwScn.QuadPart).u64(sib.QuadPart), 40);
    }
    const uint8_t old[2] = {0x10, 0x20};
    // Of the three 16-bit values, the middle one, 2, is the number of old bytes that follow.
    round_trip(
        202, lr_args((Uint8_t)0, (const void *)&s, (Uint16_t)16, (Uint16_t)2, (Uint16_t)5, (const void *)old),
        head(202).u8(0).u64(0xCC).u16(16).u16(2).u16(5).raw(old, 2), 7 + 1 + 8 + 6 + 2);
    round_trip(203, lr_args((Uint8_t)0, (const void *)&s), head(203).u8(0).u64(0xCC), 16);
    round_trip(203, lr_args((Uint8_t)1, (const void *)&s),
               head(203).u8(1).u64(0xCC).u64(0xAA).u64(s.lwScn.QuadPart), 32);
}

// Tests both sides of the limit: a record of exactly LR_UNDO_MAX_RECORD bytes is accepted, and one
// more item byte makes the encoder fail with LRERR_TOO_LONG.
TEST_F(UndoRecord, RecordLargerThanAnUndoBlockIsRefused)
{
    // Longer than both item sizes used below, so the encoder has real bytes to read in the refused
    // call too.
    std::vector<uint8_t> item(LR_UNDO_MAX_RECORD);
    IntTxnSlot_t s = lr_slot(1, 1, 1, 3, 1);
    // 7 + 8 + 1 + 16 + 2 + 2 + n + 1 bytes.
    const Uint16_t wMax = (Uint16_t)(LR_UNDO_MAX_RECORD - 37);
    bool bOk = false;
    EXPECT_EQ(
        encode(73, lr_args((Uint8_t)0, (const void *)&s, 0, wMax, (const void *)item.data(), 0, 0), &bOk)
            .size(),
        (size_t)LR_UNDO_MAX_RECORD);
    EXPECT_TRUE(bOk);
    encode(73,
           lr_args((Uint8_t)0, (const void *)&s, 0, (Uint16_t)(wMax + 1), (const void *)item.data(), 0, 0),
           &bOk);
    EXPECT_FALSE(bOk);
    EXPECT_EQ(ELOGGetLastError(), LRERR_TOO_LONG);
}

// This record carries no page address: the type byte 188 is followed at once by the eight-byte
// undo address, nine bytes in all. out is set to 1 before the calls so that a refusal can be seen
// to leave it untouched.
TEST_F(UndoRecord, NestedTopActionRecordIsRecognisedByItsFirstByte)
{
    RowIdPart_t ula;
    ula.QuadPart = 0x0005000300000077ull;
    const std::vector<uint8_t> rec = LRBytes().u8(188).u64(ula.QuadPart).v;
    RowIdPart_t out;
    out.QuadPart = 1;
    ASSERT_TRUE(isNTAUndoLog(9, rec.data(), &out));
    EXPECT_EQ(out.QuadPart, ula.QuadPart);
    LRDecoded_t dec;
    ASSERT_TRUE(LRDecodeUndo(rec.size(), rec.data(), &dec));
    EXPECT_EQ(dec.aValue[0].v, ula.QuadPart);
    out.QuadPart = 1;
    const std::vector<uint8_t> other = head(67).u32(1).v;
    EXPECT_FALSE(isNTAUndoLog((Size32_t)other.size(), other.data(), &out));
    EXPECT_EQ(out.QuadPart, 1u);
    // Too short to hold the address.
    EXPECT_FALSE(isNTAUndoLog(5, rec.data(), &out));
    EXPECT_FALSE(LRDecodeUndo(5, rec.data(), &dec));
}

// ------------------------------------------------------------ readers

TEST_F(UndoRecord, VisibilityReaderGivesTheSlotBeforeTheChange)
{
    IntTxnSlot_t s = lr_slot(0x0004000300000002ull, 0x900, 5, 0, 0x0002000600000020ull);
    struct Case {
        const char *what;
        std::vector<uint8_t> rec;
        bool ok;
        IntTxnSlot_t want;
        Id16_t wantItem;
    };
    // What the caller's slot holds before the read. Its fields differ from those of s, so the
    // checks show which ones the reader wrote. A refused record must leave all of them as they
    // are.
    IntTxnSlot_t caller = lr_slot(0x7777, 0x1, 0x1, 0, 0x1);
    // A compact record supplies wrap 5 and the undo address. The transaction id stays the caller's
    // 0x7777, the SCN base becomes 0 and the state becomes active.
    IntTxnSlot_t compact = lr_slot(0x7777, 0, 5, ITS_STATE_ACTIVE, s.ripUla.QuadPart);
    // In the delete without its item id the ten bytes of the compact slot are complete and only
    // the id after them is missing, yet neither slot nor item may change. The reader must
    // therefore check all it needs before its first store. The direct-path record differs from a
    // refusal: it succeeds and writes nothing.
    const std::vector<Case> cases = {
        {"insert, compact",
         encode(132, lr_args((Uint16_t)8, (Uint8_t)0, (Uint8_t)1, (const void *)&s, 2, 1, 3)), true, compact,
         8},
        {"insert, image",
         encode(132, lr_args((Uint16_t)8, (Uint8_t)1, (Uint8_t)1, (const void *)&s, 2, 1, 3)), true, s, 8},
        {"delete, image",
         encode(138, lr_args((Uint8_t)1, (Uint8_t)0, (const void *)&s, (Uint16_t)9, (Uint16_t)0, nullptr, 2,
                             0, 1)),
         true, s, 9},
        {"mark, compact", encode(140, lr_args((Uint8_t)0, (Uint8_t)0, (const void *)&s, (Uint16_t)10, 2, 0)),
         true, compact, 10},
        {"invalid: no item id", encode(148, lr_args((Uint8_t)1, (const void *)&s, 4, 300)), true, s, 0xFFFF},
        {"direct path: nothing written", encode(145, lr_args((Uint8_t)2)), true, caller, 0xFFFF},
        {"compensation type", head(133).u16(1).v, false, caller, 0xFFFF},
        {"leaf type", head(73).v, false, caller, 0xFFFF},
        {"insert cut inside the slot", head(132).u16(8).u8(1).u8(0).u64(1).v, false, caller, 0xFFFF},
        {"delete without its item id", head(138).u8(0).u8(0).u16(1).u64(2).v, false, caller, 0xFFFF},
        {"head only", head(132).v, false, caller, 0xFFFF},
        {"empty", {}, false, caller, 0xFFFF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        IntTxnSlot_t its = caller;
        // Shows an item number that was not written, as no case logs this value.
        Id16_t wItem = 0xFFFF;
        std::vector<uint8_t> rec(c.rec);
        EXPECT_EQ(LRUndoForVisiable((Size32_t)rec.size(), rec.data(), (Caddr_t)&its, &wItem) != 0, c.ok);
        EXPECT_EQ(its.upXid.QuadPart, c.want.upXid.QuadPart);
        EXPECT_EQ(its.lwScn.QuadPart, c.want.lwScn.QuadPart);
        EXPECT_EQ(its.ripUla.QuadPart, c.want.ripUla.QuadPart);
        EXPECT_EQ(wItem, c.wantItem);
    }
}

TEST_F(UndoRecord, LeafSlotReaderGivesTheSlotAndTheFreeSpaceCredit)
{
    IntTxnSlot_t s0 = lr_slot(0x0009000200000001ull, 0x500, 1, 0, 0x0003000700000010ull);
    IntTxnSlot_t s2 = lr_slot(0x0009000200000001ull, 0x500, 1, 2, 0x0003000700000010ull);
    IntTxnSlot_t caller = lr_slot(0x4242, 0x1, 0x1, 0, 0x1);
    // Expected result for records logged with state 2: everything from s2 except the transaction
    // id, which stays the caller's.
    IntTxnSlot_t keptXid = s2;
    keptXid.upXid.QuadPart = 0x4242;
    const uint8_t item[3] = {1, 2, 3};
    URUpdateArea_t empty = {nullptr, 0};
    uint8_t old[8] = {};
    uint8_t nv[2] = {7, 7};
    // Three old bytes at offset 1 become two, so the reverse area in the record takes 2 + 6 + 3 =
    // 11 bytes, against 2 with no parts. The credit lies behind it, so the reader has to go
    // through the part sizes to reach it.
    URUpdatePart_t part = {nv, 1, 3, 2, FALSE};
    URUpdateArea_t one = {&part, 1};
    struct Case {
        const char *what;
        std::vector<uint8_t> rec;
        bool ok;
        IntTxnSlot_t want;
        Size16_t wantFsc;
    };
    // The credits 40 to 46 are all different, so a value taken from a wrong place or left from
    // another case is noticed. The last two records hold a complete slot, but one has a single
    // byte where the two-byte credit belongs and the other claims an item of 500 bytes with one
    // byte left. Both must leave slot and credit unwritten.
    const std::vector<Case> cases = {
        {"insert",
         encode(73, lr_args((Uint8_t)1, (const void *)&s0, (Uint16_t)40, (Uint16_t)3, (const void *)item,
                            (Uint8_t)0, 0)),
         true, s0, 40},
        {"insert, self-deleted",
         encode(73, lr_args((Uint8_t)1, (const void *)&s0, (Uint16_t)41, (Uint16_t)3, (const void *)item,
                            (Uint8_t)1, (Uint16_t)5)),
         true, s0, 41},
        {"insert, state 2 keeps the caller's id",
         encode(73, lr_args((Uint8_t)1, (const void *)&s2, (Uint16_t)42, (Uint16_t)3, (const void *)item,
                            (Uint8_t)0, 0)),
         true, keptXid, 42},
        {"delete",
         encode(75, lr_args((Uint8_t)1, (const void *)&s0, (Uint16_t)3, (const void *)item, (Uint16_t)9,
                            (Uint8_t)5, (Uint16_t)43)),
         true, s0, 43},
        {"update, no parts",
         encode(77, lr_args((Uint8_t)1, (const void *)&s0, (Uint16_t)3, (const void *)item, (const void *)old,
                            (const void *)&empty, (Uint16_t)9, (Uint8_t)5, (Uint16_t)44)),
         true, s0, 44},
        {"update, one part",
         encode(77, lr_args((Uint8_t)1, (const void *)&s2, (Uint16_t)3, (const void *)item, (const void *)old,
                            (const void *)&one, (Uint16_t)9, (Uint8_t)5, (Uint16_t)45)),
         true, keptXid, 45},
        {"mark",
         encode(79, lr_args((Uint8_t)1, (const void *)&s0, (Uint16_t)3, (const void *)item, (Uint8_t)5,
                            (Uint16_t)46)),
         true, s0, 46},
        {"heap type", encode(132, lr_args((Uint16_t)8, (Uint8_t)1, (Uint8_t)1, (const void *)&s0, 2, 1, 3)),
         false, caller, 0xBEEF},
        {"cut before the credit", head(73).u64(0).u8(1).u64(s2.lwScn.QuadPart).u64(1).u8(0).v, false, caller,
         0xBEEF},
        {"item longer than the record", head(75).u64(0).u8(1).u64(s2.lwScn.QuadPart).u64(1).u16(500).u8(1).v,
         false, caller, 0xBEEF},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        IntTxnSlot_t its = caller;
        Size16_t wFsc = 0xBEEF;
        std::vector<uint8_t> rec(c.rec);
        // encode returns an empty vector when it fails. Without this check the heap type case,
        // which expects a refusal, could pass on an empty record without testing the type at all.
        ASSERT_FALSE(rec.empty());
        EXPECT_EQ(LRUndoGetPrevIts((Size32_t)rec.size(), rec.data(), (Caddr_t)&its, &wFsc) != 0, c.ok);
        EXPECT_EQ(its.upXid.QuadPart, c.want.upXid.QuadPart);
        EXPECT_EQ(its.lwScn.QuadPart, c.want.lwScn.QuadPart);
        EXPECT_EQ(its.ripUla.QuadPart, c.want.ripUla.QuadPart);
        EXPECT_EQ(wFsc, c.wantFsc);
    }
}

} // namespace
