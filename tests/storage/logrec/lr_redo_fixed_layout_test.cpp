// Every redo record type of fixed length, against a layout table written
// from the record format: for each field its offset and width.  The writer
// is given a distinct byte per field, so every byte of the content shows
// which field put it there; the decoder must give each field back from the
// same place, and refuse the record cut short or grown by a byte.
#include <gtest/gtest.h>

#include <set>

#include "tests/storage/logrec/lr_test_util.h"

namespace {

// Repeated over the eight sequence bytes. It is no multiple of 0x11 that pattern() gives to the
// fields in the table, so a field written over the page sequence, or the sequence written into a
// field, shows up in the comparison.
constexpr uint8_t SEQ_BYTE = 0xA5;

// One run of bytes that a single argument fills. An argument that is passed but not logged has no
// Spot, as field 0 of type 148.
struct Spot {
    int field; // index in the type's argument list
    int off;
    int width;
    // A value is needed where the pattern would break a range the writer checks: two pattern bytes
    // of field 0 make 0x1111 = 4369, but type 160 takes indexes below 128, so its case uses 127.
    // As 0 means "use the pattern", a field cannot be pinned to 0 here.
    uint64_t val = 0; // 0: every byte is the field's pattern byte; else this value, little-endian
};

// The size is that of the whole content, including the eight sequence bytes of a page-bound type.
// The spots, with those eight bytes, must leave no gap, or LayoutTablesCoverEveryByteTheyClaim
// fails.
struct FixedCase {
    int type;
    int size;
    std::vector<Spot> spots;
};

// Counting from field + 1 keeps field 0 away from zero bytes. The highest field in the table is 6,
// which gives 0x77. Field 13 would give 0xEE, the filler that expected() uses for unclaimed bytes,
// so a type with that many fields needs another filler.
uint8_t pattern(int field)
{
    return (uint8_t)(0x11 * (field + 1));
}

// Offsets and widths as the format tables give them (page-bound types have
// the page sequence in bytes 0-7, not listed).
const std::vector<FixedCase> &cases()
{
    // The explicit values sit just inside or well within the checked ranges. For type 171,
    // 0x0003001300000005 stored little-endian has 0x0013 = 19 in its bytes 4-5, where the limit is
    // 20; for type 154 bytes 6-7 hold 0x007F = 127, where it is 128. The table is static, so the
    // pointers to its entries that later tests keep stay valid.
    static const std::vector<FixedCase> v = {
        {1, 328, {{0, 0, 8}, {1, 8, 320}}},
        {2, 336, {{0, 0, 320}, {1, 320, 8}, {2, 328, 8}}},
        {3, 10, {{0, 0, 2}, {1, 2, 8}}},
        {8, 0, {}},
        {9, 0, {}},
        {31, 0, {}},
        {33, 328, {{0, 8, 320}}},
        {34, 8, {}},
        {35, 16, {{0, 8, 8}}},
        {36, 16, {{0, 8, 8}}},
        {65, 16, {{0, 8, 8}}},
        {66, 16, {{0, 8, 8}}},
        {67, 12, {{0, 8, 4}}},
        {68, 20, {{0, 8, 4}, {1, 12, 8}}},
        {72, 8, {}},
        {75, 19, {{0, 8, 8}, {1, 16, 1}, {2, 17, 2}}},
        {79, 19, {{0, 8, 8}, {1, 16, 1}, {2, 17, 2}}},
        {81, 16, {{0, 8, 8}}},
        {83, 8, {}},
        {85, 16, {{0, 8, 2}, {1, 10, 2}, {2, 12, 4}}},
        {87, 10, {{0, 8, 2}}},
        {89, 16, {{0, 8, 8}}},
        {90, 16, {{0, 8, 8}}},
        {91, 24, {{0, 8, 8}, {1, 16, 8}}},
        {92, 16, {{0, 8, 8}}},
        {93, 16, {{0, 8, 8}}},
        {94, 16, {{0, 8, 8}}},
        {95, 16, {{0, 8, 8}}},
        {96, 57, {{0, 8, 8}, {1, 16, 8}, {2, 24, 8}, {3, 32, 8}, {4, 40, 8}, {5, 48, 8}, {6, 56, 1}}},
        {97, 49, {{0, 8, 8}, {1, 16, 8}, {2, 24, 8}, {3, 32, 8}, {4, 40, 8}, {5, 48, 1}}},
        {98, 34, {{0, 8, 2}, {1, 10, 8}, {2, 18, 8}, {3, 26, 8}}},
        {99, 18, {{0, 8, 2}, {1, 10, 8}}},
        {100, 12, {{0, 8, 2}, {1, 10, 1}, {2, 11, 1}}},
        {101, 16, {{0, 8, 8}}},
        {102, 24, {{0, 8, 8}, {1, 16, 8}}},
        {103, 12, {{0, 8, 2}, {1, 10, 1}, {2, 11, 1}}},
        {104, 14, {{0, 8, 2}, {1, 10, 4}}},
        {105, 18, {{0, 8, 2}, {1, 10, 8}}},
        {106, 16, {{0, 8, 8}}},
        {107, 11, {{0, 8, 2}, {1, 10, 1}}},
        {108, 14, {{0, 8, 2}, {1, 10, 4}}},
        {129, 24, {{0, 8, 8}, {1, 16, 8}}},
        {130, 17, {{0, 8, 1}, {1, 9, 8}}},
        {131, 8, {}},
        {133, 38, {{0, 8, 2}, {1, 10, 1}, {2, 11, 1}, {3, 12, 24}, {4, 36, 1}, {5, 37, 1}}},
        {138, 21, {{0, 8, 8}, {1, 16, 1}, {2, 17, 2}, {3, 19, 1}, {4, 20, 1}}},
        {140, 20, {{0, 8, 8}, {1, 16, 1}, {2, 17, 2}, {3, 19, 1}}},
        {141, 38, {{0, 8, 1}, {1, 9, 1}, {2, 10, 24}, {3, 34, 2}, {4, 36, 1}, {5, 37, 1}}},
        {144, 8200, {{0, 8, 8192}}},
        {145, 8200, {{0, 8, 8192}}},
        {146, 8, {}},
        {147, 8, {}},
        {148, 16, {{1, 8, 8}}}, // the snapshot (field 0) is passed and not logged
        {149, 36, {{0, 8, 1}, {1, 9, 24}, {2, 33, 1}, {3, 34, 2}}},
        {150, 28, {{0, 8, 8}, {1, 16, 4}, {2, 20, 8}}},
        {151, 200, {{0, 8, 192}}},
        {152, 213, {{0, 8, 8, 0x0005000700000009ull}, {1, 16, 192}, {2, 208, 4}, {3, 212, 1}}},
        {153, 8, {}},
        {154, 17, {{0, 8, 1}, {1, 9, 8, 0x007F000700000009ull}}},
        {156, 16, {{0, 8, 8}}},
        {157, 16, {{0, 8, 8}}},
        {159, 32, {{0, 8, 8, 0x0001000700000009ull}, {1, 16, 8}, {2, 24, 8}}},
        {160, 10, {{0, 8, 2, 127}}},
        {161, 11, {{0, 8, 2, 5}, {1, 10, 1}}},
        {162, 36, {{0, 8, 8}, {1, 16, 8}, {2, 24, 4}, {3, 28, 8}}},
        {163, 16, {{0, 8, 8}}},
        {164, 36, {{0, 8, 8}, {1, 16, 8}, {2, 24, 4}, {3, 28, 8}}},
        {165, 18, {{0, 8, 8, 0x0002000700000009ull}, {1, 16, 2}}},
        {167, 16, {{0, 8, 8}}},
        {168, 10, {{0, 8, 2}}},
        {169, 16, {{0, 8, 8}}},
        {170, 14, {{0, 8, 2, 253}, {1, 10, 4}}},
        {171,
         54,
         {{0, 8, 8, 0x0003001300000005ull},
          {1, 16, 8},
          {2, 24, 8},
          {3, 32, 2},
          {4, 34, 8},
          {5, 42, 8},
          {6, 50, 4}}},
        {172, 33, {{0, 8, 8, 0x0003000000000005ull}, {1, 16, 8}, {2, 24, 8}, {3, 32, 1}}},
        {173, 16, {{0, 8, 8}}},
        {174, 16, {{0, 8, 8}}},
        {176, 18, {{0, 8, 8}, {1, 16, 2}}},
        {177, 16, {{0, 8, 8}}},
        {178, 10, {{0, 8, 2, 4}}},
        {179, 30, {{0, 8, 2, 1}, {1, 10, 8}, {2, 18, 4}, {3, 22, 8}}},
        {180, 40, {{0, 8, 8}, {1, 16, 8}, {2, 24, 8}, {3, 32, 8}}},
        {181, 16, {{0, 8, 8}}},
        {182, 18, {{0, 8, 2, 200}, {1, 10, 8}}},
        {183, 19, {{0, 8, 2, 19}, {1, 10, 8}, {2, 18, 1}}},
        {184, 8, {}},
        {185, 10, {{0, 8, 2}}},
        {186, 18, {{0, 8, 2, 1}, {1, 10, 8}}},
        {187, 20, {{0, 8, 8}, {1, 16, 4}}},
        {189, 16, {{0, 8, 8}}},
        {190, 17, {{0, 8, 1}, {1, 9, 8}}},
        {191, 16, {{0, 8, 8}}},
        {195, 8, {}},
        {198, 32, {{0, 8, 8}, {1, 16, 8}, {2, 24, 8}}},
        {199, 32, {{0, 8, 8}, {1, 16, 8}, {2, 24, 8}}},
        {200, 32, {{0, 8, 8}, {1, 16, 8}, {2, 24, 8}}},
        {203, 24, {{0, 8, 8}, {1, 16, 8}}},
    };
    return v;
}

// The types whose layout depends on their values; each has its own test in
// lr_redo_variable_layout_test.cpp.
const std::set<int> &variable_types()
{
    // A writable type belongs either here or in cases(); EveryTypeWithAContentRuleIsCoveredOnce
    // fails for one that is in both or in neither.
    static const std::set<int> s = {7,   69,  70,  71,  73,  74,  76,  77,  78,  80,  82,  84,  86,  88, 132,
                                    134, 135, 136, 137, 139, 142, 175, 192, 193, 194, 196, 197, 201, 202};
    return s;
}

// Arguments for a case: every field gets its pattern as a value and, for
// the fields passed by pointer, a buffer full of its pattern byte.
struct CaseArgs {
    // Owns the memory the pointers in args lead to. When the outer vector grows, the inner vectors
    // are moved and keep their heap blocks, so pointers taken earlier stay good. A copy of a
    // CaseArgs would still point into the buffers of the original.
    std::vector<std::vector<uint8_t>> bufs;
    std::vector<LRArg_t> args;
    explicit CaseArgs(const FixedCase &c)
    {
        // The count comes from the type's own description and not from the spots, because an
        // argument that is not logged must still be passed: type 148 has one spot but its logged
        // field is number 1.
        const Count_t n = LRGetTypeInfo(c.type)->byRedoFields;
        for (Count_t k = 0; k < n; k++) {
            // The multiplication copies the pattern into all eight bytes: 0x22 becomes
            // 0x2222222222222222. Cut to any narrower width, the value still consists of pattern
            // bytes.
            uint64_t v = 0x0101010101010101ull * pattern((int)k);
            for (const Spot &s : c.spots) {
                if (s.field == (int)k && s.val != 0) {
                    v = s.val;
                }
            }
            bufs.emplace_back(PAGE_SIZE_DATA, pattern((int)k));
            // The front of the buffer gets the same number as the value, so a pinned value also
            // arrives when the field is passed by pointer. Bytes from 8 on keep the pattern, for
            // the fields wider than eight bytes.
            kv_put_le64(bufs.back().data(), v);
            // Both forms are filled in, so the tests need not know which one the type takes for
            // this field.
            args.push_back(LRArg_t{v, bufs.back().data(), 0});
        }
    }
};

std::vector<uint8_t> expected(const FixedCase &c)
{
    // The filler marks bytes no field claims. It must differ from each byte that a field or the
    // sequence can put there.
    std::vector<uint8_t> e(c.size, 0xEE);
    if (LR_IS_PAGE_TYPE(c.type)) {
        memset(e.data(), SEQ_BYTE, 8);
    }
    for (const Spot &s : c.spots) {
        for (int i = 0; i < s.width; i++) {
            // The value goes out lowest byte first: 127 at width 2 gives 7F 00. Taking i modulo 8
            // keeps the shift below 64, beyond which it would be undefined.
            e[s.off + i] = s.val != 0 ? (uint8_t)(s.val >> (8 * (i % 8))) : pattern(s.field);
        }
    }
    return e;
}

// Tests the table itself and calls neither writer nor decoder, so a failure here means a wrong
// offset, width or size in cases().
TEST(LRRedoFixedLayout, LayoutTablesCoverEveryByteTheyClaim)
{
    for (const FixedCase &c : cases()) {
        const std::vector<uint8_t> e = expected(c);
        for (int i = 0; i < c.size; i++) {
            ASSERT_NE(e[i], 0xEE) << "type " << c.type << " byte " << i << " belongs to no field";
        }
    }
}

TEST(LRRedoFixedLayout, EveryTypeWithAContentRuleIsCoveredOnce)
{
    // Types without a content rule: the markers, the unnamed values and the
    // ones written by other means.
    std::set<int> none = {0, 4, 5, 6, 10, 11, 32, 143, 155, 158, 166, 188, 204};
    for (int t = 12; t <= 30; t++) {
        none.insert(t);
    }
    for (int t = 37; t <= 64; t++) {
        none.insert(t);
    }
    for (int t = 109; t <= 128; t++) {
        none.insert(t);
    }
    std::set<int> fixed;
    for (const FixedCase &c : cases()) {
        // insert() reports false for a number already in the set, which is how a type listed twice
        // is found.
        EXPECT_TRUE(fixed.insert(c.type).second) << "type " << c.type << " listed twice";
    }
    for (int t = 0; t <= 204; t++) {
        // The flag is compared in both directions: a type in the exception set that becomes
        // writable fails, and so does one outside it that cannot be written.
        const bool bWritable = (LRGetTypeInfo(t)->dwFlags & LR_TF_WRITE) != 0;
        EXPECT_EQ(bWritable, none.count(t) == 0) << "type " << t;
        if (bWritable) {
            // The two counts are 0 or 1 each, so a sum of 0 means the type has no layout test and
            // 2 means it is claimed by both lists.
            EXPECT_EQ(fixed.count(t) + variable_types().count(t), 1u) << "type " << t;
        }
    }
}

TEST(LRRedoFixedLayout, WriterPutsEachFieldAtItsOffset)
{
    for (const FixedCase &c : cases()) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        CaseArgs a(c);
        bool bOk = false;
        // The sequence is handed over for every type. For one that is not page-bound it must leave
        // no trace, since expected() puts no sequence bytes there.
        const std::vector<uint8_t> got = lr_encode(c.type, 0x0101010101010101ull * SEQ_BYTE, a.args, &bOk);
        ASSERT_TRUE(bOk);
        EXPECT_EQ(got, expected(c));
    }
}

// Decodes the content built from the table and not the writer's output, so a mistake that writer
// and decoder share cannot cancel out.
TEST(LRRedoFixedLayout, DecoderGivesEachFieldBackFromItsOffset)
{
    for (const FixedCase &c : cases()) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        const std::vector<uint8_t> e = expected(c);
        LRDecoded_t dec;
        ASSERT_TRUE(LRDecodeRedo(c.type, (Size16_t)e.size(), e.data(), &dec));
        if (LR_IS_PAGE_TYPE(c.type)) {
            EXPECT_EQ(dec.lwPageSeq, 0x0101010101010101ull * SEQ_BYTE);
        }
        for (const Spot &s : c.spots) {
            const LRValue_t &v = dec.aValue[s.field];
            ASSERT_TRUE(v.bPresent) << "field " << s.field;
            // The decoded pointer leads into the content itself and not to a copy, so the content
            // has to stay alive as long as the decoded fields are used.
            EXPECT_EQ(v.p, e.data() + s.off) << "field " << s.field;
            EXPECT_EQ(v.dwLen, (Uint32_t)s.width) << "field " << s.field;
            // Only fields of up to eight bytes also have a number; wider ones are checked by place
            // and length alone.
            if (s.width <= 8) {
                // Starting at zero matters for narrow fields: memcpy fills just the low bytes on a
                // little-endian machine, and the decoder must widen with zeros.
                uint64_t want = 0;
                memcpy(&want, e.data() + s.off, s.width);
                EXPECT_EQ(v.v, want) << "field " << s.field;
            }
        }
    }
}

// Contents over 400 bytes, here the two of 8200, are cut in steps of 97, which gives 85 lengths
// instead of 8200. Types with no content skip the loop and are only tried with a byte too many.
TEST(LRRedoFixedLayout, DecoderRefusesEveryShorterAndALongerContent)
{
    for (const FixedCase &c : cases()) {
        SCOPED_TRACE("type " + std::to_string(c.type));
        std::vector<uint8_t> e = expected(c);
        LRDecoded_t dec;
        // A heap copy of exactly the given length, so that the sanitizer
        // sees any read past it.
        for (int n = 0; n < c.size; n += (c.size > 400 ? 97 : 1)) {
            std::vector<uint8_t> cut(e.begin(), e.begin() + n);
            EXPECT_FALSE(LRDecodeRedo(c.type, (Size16_t)n, cut.data(), &dec)) << "length " << n;
        }
        e.push_back(0);
        EXPECT_FALSE(LRDecodeRedo(c.type, (Size16_t)e.size(), e.data(), &dec));
        EXPECT_EQ(ELOGGetLastError(), LRERR_MALFORMED);
    }
}

TEST(LRRedoFixedLayout, WrongArgumentCountIsRefused)
{
    for (const FixedCase &c : cases()) {
        CaseArgs a(c);
        a.args.push_back(LRArg_t{0, nullptr, 0});
        // Starts as the opposite of the wanted result, so a value left unset would fail the check.
        bool bOk = true;
        lr_encode(c.type, 1, a.args, &bOk);
        EXPECT_FALSE(bOk) << "type " << c.type;
        EXPECT_EQ(ELOGGetLastError(), LRERR_BAD_ARGS);
    }
}

TEST(LRRedoFixedLayout, IndexFieldsOutOfTheirRangeAreRefusedBothWays)
{
    struct Bound {
        int type;
        // The first index refused; limit - 1 is the highest one accepted.
        uint64_t limit;
    };
    // Information items, free pools, extent-map items, transaction slots.
    for (const Bound &b : {Bound{160, 128}, Bound{161, 128}, Bound{170, 254}, Bound{178, 5}, Bound{179, 5},
                           Bound{182, 254}, Bound{183, 20}, Bound{186, 254}}) {
        SCOPED_TRACE("type " + std::to_string(b.type));
        const FixedCase *pc = nullptr;
        for (const FixedCase &c : cases()) {
            if (c.type == b.type) {
                pc = &c;
            }
        }
        ASSERT_NE(pc, nullptr);
        CaseArgs a(*pc);
        a.args[0].v = b.limit;
        bool bOk = true;
        lr_encode(b.type, 1, a.args, &bOk);
        EXPECT_FALSE(bOk);
        a.args[0].v = b.limit - 1;
        const std::vector<uint8_t> good = lr_encode(b.type, 1, a.args, &bOk);
        ASSERT_TRUE(bOk);
        std::vector<uint8_t> bad = good;
        // The writer will not produce such a record, so the bad index is patched into a good one.
        // Each type in the list has its index as two bytes at offset 8, right behind the page
        // sequence.
        kv_put_le16(bad.data() + 8, (Uint16_t)b.limit);
        LRDecoded_t dec;
        EXPECT_TRUE(LRDecodeRedo(b.type, (Size16_t)good.size(), good.data(), &dec));
        EXPECT_FALSE(LRDecodeRedo(b.type, (Size16_t)bad.size(), bad.data(), &dec));
    }
}

TEST(LRRedoFixedLayout, IndexesInsideIdentifiersAreBoundedBothWays)
{
    struct Bound {
        int type;
        int field;
        int off; // the identifier's offset in the content
        int at;  // the index's byte inside it
        uint16_t limit;
    };
    // Information items named by a row id's item number; transaction-table
    // slots named by a physical transaction id.
    for (const Bound &b : {Bound{152, 0, 8, 6, 128}, Bound{154, 1, 9, 6, 128}, Bound{159, 0, 8, 6, 128},
                           Bound{165, 0, 8, 6, 128}, Bound{171, 0, 8, 4, 20}, Bound{172, 0, 8, 4, 20}}) {
        SCOPED_TRACE("type " + std::to_string(b.type));
        const FixedCase *pc = nullptr;
        for (const FixedCase &c : cases()) {
            if (c.type == b.type) {
                pc = &c;
            }
        }
        ASSERT_NE(pc, nullptr);
        CaseArgs a(*pc);
        // The rest of the identifier is zero, so nothing but the index decides the outcome.
        std::vector<uint8_t> id(8, 0);
        // Only the pointer is redirected. The later change to id therefore reaches the writer
        // without setting the argument again.
        a.args[b.field].p = id.data();
        kv_put_le16(id.data() + b.at, b.limit);
        bool bOk = true;
        lr_encode(b.type, 1, a.args, &bOk);
        EXPECT_FALSE(bOk);
        kv_put_le16(id.data() + b.at, (Uint16_t)(b.limit - 1));
        const std::vector<uint8_t> good = lr_encode(b.type, 1, a.args, &bOk);
        ASSERT_TRUE(bOk);
        std::vector<uint8_t> bad = good;
        // The index's place in the content is the identifier's offset plus its place inside it: 9
        // + 6 = 15 for type 154, 8 + 4 = 12 for type 171.
        kv_put_le16(bad.data() + b.off + b.at, b.limit);
        LRDecoded_t dec;
        EXPECT_TRUE(LRDecodeRedo(b.type, (Size16_t)good.size(), good.data(), &dec));
        EXPECT_FALSE(LRDecodeRedo(b.type, (Size16_t)bad.size(), bad.data(), &dec));
    }
}

TEST(LRRedoFixedLayout, NullPointerArgumentIsRefused)
{
    // 96 takes five identifiers by pointer.
    const FixedCase *pc = nullptr;
    for (const FixedCase &c : cases()) {
        if (c.type == 96) {
            pc = &c;
        }
    }
    ASSERT_NE(pc, nullptr);
    CaseArgs a(*pc);
    // The argument's number stays set, so the refusal must come from the missing pointer.
    a.args[3].p = nullptr;
    bool bOk = true;
    lr_encode(96, 1, a.args, &bOk);
    EXPECT_FALSE(bOk);
    EXPECT_EQ(ELOGGetLastError(), LRERR_BAD_ARGS);
}

} // namespace
