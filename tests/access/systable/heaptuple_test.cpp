// System tuples: the header and data layout read back with a small reader
// written from the layout alone, forming and taking apart against a model,
// the offset cache under mixed reads, copies, modifications and
// descriptors.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "os/bytes.h"
#include "src/access/systable/common/heaptuple.h"
#include "src/access/systable/common/sys_attr.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "tests/utils/mmgr/mcxt_test_env.h"

namespace {

// A column kind: length, by-value flag and alignment.
struct Kind {
    // A positive length is a fixed width in bytes. -1 marks a value that starts with its own
    // length word, and -2 a string that ends at its zero byte.
    Int16_t len;
    bool byval;
    char align;
};
const Kind kChar{1, true, 'c'};
const Kind kInt2{2, true, 's'};
const Kind kInt4{4, true, 'i'};
const Kind kInt8{8, true, 'd'};
// A fixed width does not make a column by-value: all 128 bytes lie in the data area, and a Datum
// for it holds an address.
const Kind kName{128, false, 'i'};
const Kind kText{-1, false, 'i'};
const Kind kCstr{-2, false, 'c'};

// A descriptor over caller-kept attribute records.
class Desc {
public:
    // The vectors get their final size here and must not grow later, because ptrs holds addresses
    // into atts and desc.attrs points at the buffer of ptrs. For the same reason a copied Desc
    // would still refer to the records of the one it was copied from.
    explicit Desc(const std::vector<Kind> &kinds) : atts(kinds.size()), ptrs(kinds.size())
    {
        for (size_t i = 0; i < kinds.size(); i++) {
            std::memset(&atts[i], 0, sizeof(atts[i]));
            std::snprintf(atts[i].attname.data, NAMEDATALEN, "C%zu", i + 1);
            atts[i].attlen = kinds[i].len;
            atts[i].attbyval = kinds[i].byval ? TRUE : FALSE;
            atts[i].attalign = kinds[i].align;
            atts[i].attnum = static_cast<AttrNumber>(i + 1);
            // -1 means no offset is recorded yet. Zero cannot serve for that, since it is the real
            // offset of the first column.
            atts[i].attcacheoff = -1;
            // Each column gets the same type id whatever its kind, so descriptors of equal length
            // differ only in what a test changes afterwards.
            atts[i].atttypid = 23;
            ptrs[i] = &atts[i];
        }
        desc.natts = static_cast<Int32_t>(kinds.size());
        desc.attrs = ptrs.data();
    }
    TupleDesc get() { return &desc; }
    // Resets only the recorded offsets, so the next reads have to work them out again from a
    // tuple. The rest of the descriptor stays as it was.
    void ForgetOffsets()
    {
        for (auto &a : atts)
            a.attcacheoff = -1;
    }
    std::vector<FormData_pg_attribute> atts;
    std::vector<Form_pg_attribute> ptrs;
    tupleDesc desc{};
};

// A length-prefixed value built in a std::string.
std::string Varlena(const std::string &payload, Uint32_t flags = 0)
{
    std::string v(4 + payload.size(), '\0');
    // The length word counts itself, so "abc" gives 7. The flags are or-ed in above the low 30
    // bits and leave the size readable.
    kv_put_le32(v.data(), static_cast<Uint32_t>(v.size()) | flags);
    std::memcpy(v.data() + 4, payload.data(), payload.size());
    return v;
}

// Reader from the layout alone: the header fields of a tuple.
struct RawHeader {
    int natts;
    unsigned infomask;
    unsigned hoff;
};
// Reads bytes 0-1 as the signed column count, 2-3 as the flag word and 4 as the offset of the data
// area. It goes through bytes and not the tuple structure, so a wrong structure layout cannot hide
// itself from the tests.
RawHeader ReadHeader(HeapTuple t)
{
    const auto *p = reinterpret_cast<const Uint8_t *>(t->phthData);
    return RawHeader{static_cast<Int16_t>(kv_get_le16(p)), kv_get_le16(p + 2), p[4]};
}

class HeapTupleTest : public ThreadTreeTest {};

TEST_F(HeapTupleTest, HeaderOffsetFollowsTheBitmapSize)
{
    // With a NULL present the offset is 5 fixed bytes plus one bitmap bit per column, rounded up
    // to 8. 12 columns need 5 + 2 = 7, giving 8; 25 need 5 + 4 = 9, giving 16; 100 need 5 + 13 =
    // 18, giving 24.
    struct Case {
        int natts;
        bool oneNull;
        unsigned hoff;
    } cases[] = {{0, false, 8}, {3, false, 8}, {9, true, 8}, {12, true, 8}, {25, true, 16}, {100, true, 24}};
    for (const Case &c : cases) {
        Desc d(std::vector<Kind>(c.natts, kInt4));
        // The spare element keeps data() pointing at real storage in the case with no columns.
        std::vector<Datum> v(c.natts + 1, 7);
        std::vector<Bool_t> n(c.natts + 1, FALSE);
        if (c.oneNull)
            n[c.natts - 1] = TRUE;
        HeapTuple t = heap_form_tuple(d.get(), v.data(), n.data());
        ASSERT_NE(t, nullptr);
        const RawHeader h = ReadHeader(t);
        EXPECT_EQ(h.hoff, c.hoff) << c.natts;
        EXPECT_EQ(h.natts, c.natts);
        EXPECT_EQ(h.infomask & HEAP_HASNULL, c.oneNull ? HEAP_HASNULL : 0u);
        // A NULL column takes no room in the data area. Nine int4 columns with one NULL therefore
        // give 8 + 4 * 8 = 40 bytes.
        const unsigned present = c.natts - (c.oneNull ? 1 : 0);
        EXPECT_EQ(t->dwLen, c.hoff + 4 * present) << c.natts;
        EXPECT_EQ(t->tpTid.QuadPart, 0u);
        if (c.oneNull) {
            // The bitmap begins at byte 5, right after the offset byte, with the lowest bit first.
            // A set bit means the value is present, so for 9 columns only bit 0 of the second byte
            // is clear.
            const auto *bits = reinterpret_cast<const Uint8_t *>(t->phthData) + 5;
            for (int i = 0; i < c.natts; i++)
                EXPECT_EQ((bits[i / 8] >> (i % 8)) & 1, i == c.natts - 1 ? 0 : 1) << i;
        }
        heap_freetuple(t);
    }
}

TEST_F(HeapTupleTest, DataAreaAlignsEachColumnFromTheAreaStart)
{
    // char at 0, int4 at 4, int2 at 8, int8 at 16, text at 24, cstring after.
    Desc d({kChar, kInt4, kInt2, kInt8, kText, kCstr});
    // The two top bits are set on purpose: forming must mask them off to find the size of 7, yet
    // store the word as given.
    const std::string text = Varlena("abc", 0xC0000000u);
    const char *cstr = "hi";
    Datum v[] = {0x41,
                 0x11223344,
                 0xBEEF,
                 0x0102030405060708ull,
                 reinterpret_cast<Datum>(text.data()),
                 reinterpret_cast<Datum>(cstr)};
    HeapTuple t = heap_form_tuple(d.get(), v, nullptr);
    ASSERT_NE(t, nullptr);
    const RawHeader h = ReadHeader(t);
    EXPECT_EQ(h.hoff, 8u);
    // The comparison covers the whole flag word, so it also shows that passing no null array
    // leaves HEAP_HASNULL clear.
    EXPECT_EQ(h.infomask, static_cast<unsigned>(HEAP_HASVARWIDTH));
    const auto *data = reinterpret_cast<const Uint8_t *>(t->phthData) + h.hoff;
    EXPECT_EQ(data[0], 0x41);
    EXPECT_EQ(kv_get_le32(data + 4), 0x11223344u);
    EXPECT_EQ(kv_get_le16(data + 8), 0xBEEF);
    EXPECT_EQ(kv_get_le64(data + 16), 0x0102030405060708ull);
    // The length word is copied unchanged, flags and all; its low 30 bits
    // give the size.
    EXPECT_EQ(kv_get_le32(data + 24), 7u | 0xC0000000u);
    EXPECT_EQ(std::memcmp(data + 28, "abc", 3), 0);
    // The string has alignment 'c' and so follows the text directly: 24 + 7 = 31, with no padding
    // between them.
    EXPECT_STREQ(reinterpret_cast<const char *>(data + 31), "hi");
    // The string ends at 31 + 3 = 34, its zero byte included. The total is not rounded up to an
    // alignment.
    EXPECT_EQ(t->dwLen, 8u + 34u);
    // These are the gaps before the int4 and the int8. They must be zero for tuples with equal
    // values to be equal byte for byte, which the copy tests compare with memcmp.
    for (int i : {1, 2, 3, 10, 11, 12, 13, 14, 15})
        EXPECT_EQ(data[i], 0) << "padding byte " << i;
    heap_freetuple(t);
}

TEST_F(HeapTupleTest, ZeroColumnsAndFixedStructures)
{
    Desc d0({});
    HeapTuple t0 = heap_form_tuple(d0.get(), nullptr, nullptr);
    ASSERT_NE(t0, nullptr);
    EXPECT_EQ(ReadHeader(t0).hoff, 8u);
    EXPECT_EQ(t0->dwLen, 8u);
    heap_freetuple(t0);

    // Three consecutive 32-bit words have the same layout as three int4 columns, which is why the
    // structure can be read below through an ordinary descriptor.
    const Uint32_t s[3] = {1, 2, 3};
    HeapTuple a = heap_addheader(3, TRUE, sizeof(s), s);
    ASSERT_NE(a, nullptr);
    // Passing TRUE adds eight bytes to the header, so the data starts at 16 and not at 8. The
    // added bytes begin at offset 8 and start out as zero.
    EXPECT_EQ(ReadHeader(a).hoff, 16u);
    EXPECT_EQ(ReadHeader(a).infomask, static_cast<unsigned>(HEAP_HASOID));
    EXPECT_EQ(a->dwLen, 16u + sizeof(s));
    EXPECT_EQ(kv_get_le64(reinterpret_cast<const Uint8_t *>(a->phthData) + 8), 0u);
    Desc d({kInt4, kInt4, kInt4});
    for (int i = 1; i <= 3; i++)
        EXPECT_EQ(SYSGetTupleAttr(a, i, d.get(), nullptr), static_cast<Datum>(i));
    heap_freetuple(a);
}

// Random tuples over one shared descriptor, read back through every path in
// random order: the offsets the readers record must hold for every tuple.
TEST_F(HeapTupleTest, EveryReadPathAgreesWithTheModelAcrossTuplesSharingADescriptor)
{
    const std::vector<Kind> kinds = {kInt4, kChar, kInt8, kInt2, kName, kText,
                                     kInt4, kCstr, kInt8, kInt2, kText};
    Desc d(kinds);
    // The fixed seed makes each run produce the same tuples and read orders, so a failing round
    // can be repeated.
    std::mt19937 rng(12345);
    for (int round = 0; round < 300; round++) {
        // Offsets recorded in one round are used in the next 49, on tuples with other NULLs and
        // lengths. Clearing them now and then makes different read orders do the first recording.
        if (round % 50 == 0)
            d.ForgetOffsets();
        const size_t n = kinds.size();
        // The by-reference Datums point into these strings, so the vector is sized once and each
        // string is left alone after its address is taken.
        std::vector<std::string> store(n);
        std::vector<Datum> v(n);
        std::vector<Bool_t> isnull(n);
        // Every third round has no NULLs at all, which exercises tuples without a bitmap. In the
        // others each column is NULL with a chance of one in four.
        const int nullPct = round % 3 == 0 ? 0 : 25;
        for (size_t i = 0; i < n; i++) {
            isnull[i] = static_cast<int>(rng() % 100) < nullPct ? TRUE : FALSE;
            switch (kinds[i].len) {
            case 128:
                // Filling all 128 bytes first matters because the whole width is stored and
                // compared, not just the text up to its zero byte.
                store[i].assign(128, '\0');
                std::snprintf(store[i].data(), 128, "name%u", static_cast<unsigned>(rng() % 1000));
                v[i] = reinterpret_cast<Datum>(store[i].data());
                break;
            case -1:
                store[i] = Varlena(std::string(rng() % 40, static_cast<char>('a' + i)));
                v[i] = reinterpret_cast<Datum>(store[i].data());
                break;
            case -2:
                store[i] = std::string(rng() % 20, 'z');
                v[i] = reinterpret_cast<Datum>(store[i].c_str());
                break;
            case 8:
                // The generator yields 32 bits per call, so two draws fill the eight bytes.
                v[i] = (static_cast<Datum>(rng()) << 32) | rng();
                break;
            default:
                // Masks the draw to the column width, for example 0xFFFF for two bytes, because
                // the readers return by-value columns zero-extended. Width 8 has its own case
                // since a shift by 64 is undefined.
                v[i] = rng() & ((Datum(1) << (8 * kinds[i].len)) - 1);
                break;
            }
        }
        HeapTuple t = heap_form_tuple(d.get(), v.data(), isnull.data());
        ASSERT_NE(t, nullptr);

        // Compares one column with the model. A failed ASSERT in here leaves only the lambda, so
        // the round goes on with the next column.
        auto same = [&](size_t i, Datum got, bool gotNull) {
            ASSERT_EQ(gotNull, isnull[i] != FALSE) << "round " << round << " col " << i + 1;
            if (isnull[i])
                return;
            if (kinds[i].byval) {
                ASSERT_EQ(got, v[i]) << "round " << round << " col " << i + 1;
            } else {
                // The compared length covers everything stored: the fixed width, the text with its
                // length word, or the string with its zero byte.
                const size_t len = kinds[i].len > 0     ? kinds[i].len
                                   : kinds[i].len == -1 ? store[i].size()
                                                        : store[i].size() + 1;
                ASSERT_EQ(std::memcmp(reinterpret_cast<const void *>(got), store[i].c_str(), len), 0)
                    << "round " << round << " col " << i + 1;
            }
        };
        std::vector<size_t> order(n);
        for (size_t i = 0; i < n; i++)
            order[i] = i;
        std::shuffle(order.begin(), order.end(), rng);
        // Single reads come first, in shuffled order, so that offsets get recorded from varying
        // starting columns before the two whole-tuple readers use them.
        for (size_t i : order) {
            Bool_t bNull = FALSE;
            const Datum got = SYSGetTupleAttr(t, static_cast<AttrNumber>(i + 1), d.get(), &bNull);
            same(i, got, bNull != FALSE);
            EXPECT_EQ(heap_attisnull(t, static_cast<AttrNumber>(i + 1)), isnull[i]);
        }
        std::vector<Datum> dv(n);
        std::vector<Bool_t> dn(n);
        heap_deform_tuple(t, d.get(), dv.data(), dn.data());
        for (size_t i = 0; i < n; i++)
            same(i, dv[i], dn[i] != FALSE);
        std::vector<Char_t> cn(n);
        // This variant reports NULL as the character 'n' in a Char_t array, where
        // heap_deform_tuple fills Bool_t flags.
        heap_deformtuple(t, d.get(), dv.data(), cn.data());
        for (size_t i = 0; i < n; i++)
            same(i, dv[i], cn[i] == 'n');
        heap_freetuple(t);
    }
}

TEST_F(HeapTupleTest, ColumnsBeyondTheTupleReadAsNullInEveryPath)
{
    Desc narrow({kInt4, kInt2});
    Datum v[] = {5, 6};
    HeapTuple t = heap_form_tuple(narrow.get(), v, nullptr);
    // The wide descriptor begins with the same two columns but expects two more. The tuple's own
    // count of 2 decides what is stored, so columns 3 and 4 must come back NULL and not be read
    // past its end.
    Desc wide({kInt4, kInt2, kInt8, kText});
    Datum dv[4];
    Bool_t dn[4];
    heap_deform_tuple(t, wide.get(), dv, dn);
    EXPECT_EQ(dv[0], 5u);
    EXPECT_EQ(dv[1], 6u);
    Caddr_t pv[4];
    Bool_t pn[4];
    // This reader returns the address of each column instead of its value, so a missing column is
    // a null pointer.
    heap_deform_tuple_pval(t, wide.get(), pv, pn);
    for (int i = 2; i < 4; i++) {
        EXPECT_TRUE(dn[i]);
        EXPECT_EQ(dv[i], 0u);
        EXPECT_TRUE(pn[i]);
        EXPECT_EQ(pv[i], nullptr);
        Bool_t bNull = FALSE;
        EXPECT_EQ(SYSGetTupleAttr(t, static_cast<AttrNumber>(i + 1), wide.get(), &bNull), 0u);
        EXPECT_TRUE(bNull);
        EXPECT_TRUE(heap_attisnull(t, static_cast<AttrNumber>(i + 1)));
    }
    heap_freetuple(t);
}

TEST_F(HeapTupleTest, ByValueWidthsAreZeroExtendedHereAndSignExtendedByTheScanConversion)
{
    Desc d({kInt2, kChar, kInt4});
    // Every value has all bits of its width set, which makes the two kinds of widening easy to
    // tell apart: 65535 against all 64 bits set for the int2.
    Datum v[] = {0xFFFF, 0xFF, 0xFFFFFFFF};
    HeapTuple t = heap_form_tuple(d.get(), v, nullptr);
    Datum dv[3];
    Bool_t dn[3];
    heap_deform_tuple(t, d.get(), dv, dn);
    EXPECT_EQ(dv[0], 65535u);
    EXPECT_EQ(dv[1], 255u);
    EXPECT_EQ(dv[2], 0xFFFFFFFFu);
    Caddr_t pv[3];
    heap_deform_tuple_pval(t, d.get(), pv, dn);
    // The conversion takes the width from the descriptor and extends the sign. The address must
    // come from the pointer reader, since dv holds values already widened with zeros.
    EXPECT_EQ(AttrToDatum_inline(pv[0], d.get(), 1), ~Datum(0));
    EXPECT_EQ(AttrToDatum_inline(pv[1], d.get(), 2), ~Datum(0));
    EXPECT_EQ(AttrToDatum_inline(pv[2], d.get(), 3), ~Datum(0));
    // For negative attribute numbers the width does not come from the descriptor, and the result
    // is zero-extended. -4 reads two bytes here: the 0xFF in the next column does not show up in
    // the result.
    EXPECT_EQ(AttrToDatum_inline(pv[0], d.get(), -4), 65535u);
    EXPECT_EQ(AttrToDatum_inline(pv[2], d.get(), -3), 0xFFFFFFFFu);
    EXPECT_EQ(AttrToDatum_inline(nullptr, d.get(), 1), 0u);
    heap_freetuple(t);

    // A by-value column of another width is refused by the conversion.
    Desc odd({Kind{3, true, 'c'}});
    Uint8_t bytes[3] = {1, 2, 3};
    ELOGClearLastError();
    // The result 0 is also a valid value, so the error code is what tells a refusal from a column
    // holding zero.
    EXPECT_EQ(AttrToDatum_inline(bytes, odd.get(), 1), 0u);
    EXPECT_EQ(ELOGGetLastError(), CAT_ERR_BYVAL_LEN);
}

TEST_F(HeapTupleTest, DatumToAttributeAddresses)
{
    Desc d({kInt4, kName});
    char name[128] = "x";
    Datum byval = 77;
    Datum byref = reinterpret_cast<Datum>(name);
    EXPECT_EQ(DatumToAttr_inline(&byval, TRUE, d.get(), 1), nullptr);
    // A by-value attribute is returned as the address of the Datum itself, so the result is usable
    // only while that Datum exists. A by-reference one is returned as the address the Datum holds.
    EXPECT_EQ(DatumToAttr_inline(&byval, FALSE, d.get(), 1), reinterpret_cast<Attribute_t>(&byval));
    EXPECT_EQ(DatumToAttr_inline(&byref, FALSE, d.get(), 2), reinterpret_cast<Attribute_t>(name));
    EXPECT_EQ(DatumToAttr_inline(&byval, FALSE, d.get(), -3), reinterpret_cast<Attribute_t>(&byval));
    EXPECT_EQ(DatumToAttr_inline(&byref, FALSE, d.get(), -1), reinterpret_cast<Attribute_t>(name));
    // Column 3 lies past the two in the descriptor and gives a null pointer, the same result as a
    // NULL value.
    EXPECT_EQ(DatumToAttr_inline(&byval, FALSE, d.get(), 3), nullptr);
    // Reading four bytes at the Datum's address yields the int4 because the low bytes are stored
    // first.
    EXPECT_EQ(kv_get_le32(DatumToAttr_inline(&byval, FALSE, d.get(), 1)), 77u);
}

TEST_F(HeapTupleTest, OffsetsAreRecordedOnlyWhereTheyCannotVary)
{
    // Taking apart with the second column NULL records the first only.
    Desc d({kInt4, kInt4, kInt4});
    Datum v[] = {1, 2, 3};
    Bool_t n[] = {FALSE, TRUE, FALSE};
    HeapTuple t = heap_form_tuple(d.get(), v, n);
    Datum dv[3];
    Bool_t dn[3];
    heap_deform_tuple(t, d.get(), dv, dn);
    EXPECT_EQ(d.atts[0].attcacheoff, 0);
    EXPECT_EQ(d.atts[1].attcacheoff, -1);
    // The third column sits at offset 4 in this tuple but at 8 in one without the NULL. Recording
    // either would misread the other.
    EXPECT_EQ(d.atts[2].attcacheoff, -1);
    EXPECT_EQ(dv[2], 3u);
    heap_freetuple(t);

    // Reading the column after a variable-width one records nothing for it,
    // and a tuple with a longer value still reads it from its own place.
    Desc dv2({kInt4, kText, kInt4});
    const std::string s1 = Varlena("ab");
    const std::string s2 = Varlena(std::string(50, 'q'));
    Datum v1[] = {10, reinterpret_cast<Datum>(s1.data()), 11};
    Datum v2[] = {20, reinterpret_cast<Datum>(s2.data()), 21};
    HeapTuple t1 = heap_form_tuple(dv2.get(), v1, nullptr);
    HeapTuple t2 = heap_form_tuple(dv2.get(), v2, nullptr);
    EXPECT_EQ(SYSGetTupleAttr(t1, 3, dv2.get(), nullptr), 11u);
    EXPECT_EQ(dv2.atts[0].attcacheoff, 0);
    EXPECT_EQ(dv2.atts[1].attcacheoff, 4);
    // With the short text the third column is at 4 + 6 = 10, aligned to 12; with the long one at 4
    // + 54 = 58, aligned to 60. The text's own offset of 4 is the same in both and can be kept.
    EXPECT_EQ(dv2.atts[2].attcacheoff, -1);
    EXPECT_EQ(SYSGetTupleAttr(t2, 3, dv2.get(), nullptr), 21u);
    heap_freetuple(t1);
    heap_freetuple(t2);

    // Reading a fixed column goes on recording the fixed columns after it.
    Desc df({kInt4, kInt8, kInt2, kText, kInt4});
    const std::string s3 = Varlena("z");
    Datum v3[] = {1, 2, 3, reinterpret_cast<Datum>(s3.data()), 5};
    HeapTuple t3 = heap_form_tuple(df.get(), v3, nullptr);
    EXPECT_EQ(SYSGetTupleAttr(t3, 2, df.get(), nullptr), 2u);
    EXPECT_EQ(df.atts[1].attcacheoff, 8);
    // Column 3 was not asked for, yet its offset follows from fixed widths: 8 + 8 = 16. The walk
    // stops at the text column and leaves that one unrecorded.
    EXPECT_EQ(df.atts[2].attcacheoff, 16);
    EXPECT_EQ(df.atts[3].attcacheoff, -1);
    // The text starts at 20 and takes 5 bytes, so this column is found at 25 rounded up to 28,
    // worked out from the tuple itself.
    EXPECT_EQ(SYSGetTupleAttr(t3, 5, df.get(), nullptr), 5u);
    heap_freetuple(t3);
}

TEST_F(HeapTupleTest, SystemAttributesAndInvalidNumbers)
{
    Desc d({kInt4});
    Datum v[] = {9};
    HeapTuple t = heap_form_tuple(d.get(), v, nullptr);
    t->tpTid.QuadPart = 0x0001000200000003ull;
    // Starts as TRUE so that the check below proves the reader clears the flag.
    Bool_t bNull = TRUE;
    // Attribute -1 comes back as an address inside the tuple, not a copy, and must not be used
    // once the tuple is freed.
    EXPECT_EQ(SYSGetTupleAttr(t, -1, d.get(), &bNull), reinterpret_cast<Datum>(&t->tpTid));
    EXPECT_FALSE(bNull);
    EXPECT_EQ(heap_getsysattr(t, -2, d.get(), nullptr), 0u);
    ELOGClearLastError();
    EXPECT_EQ(heap_getsysattr(t, -3, d.get(), nullptr), 0u);
    EXPECT_EQ(ELOGGetLastError(), CAT_ERR_GENERIC);
    ELOGClearLastError();
    // -7 is the lowest system attribute number accepted. 0 and -8 are refused but also return
    // FALSE, so callers can tell them apart only by the last error, which is why it is cleared
    // before each check.
    EXPECT_FALSE(heap_attisnull(t, -7));
    EXPECT_EQ(ELOGGetLastError(), 0u);
    EXPECT_FALSE(heap_attisnull(t, 0));
    EXPECT_EQ(ELOGGetLastError(), CAT_ERR_GENERIC);
    ELOGClearLastError();
    EXPECT_FALSE(heap_attisnull(t, -8));
    EXPECT_EQ(ELOGGetLastError(), CAT_ERR_GENERIC);
    heap_freetuple(t);
}

TEST_F(HeapTupleTest, TooManyColumnsAreRefused)
{
    Desc d(std::vector<Kind>(MaxTupleAttributeNumber + 1, kChar));
    std::vector<Datum> v(MaxTupleAttributeNumber + 1, 1);
    ELOGClearLastError();
    EXPECT_EQ(heap_form_tuple(d.get(), v.data(), nullptr), nullptr);
    EXPECT_EQ(ELOGGetLastError(), CAT_ERR_GENERIC);
    EXPECT_EQ(CreateTemplateTupleDesc(MaxTupleAttributeNumber + 1, FALSE), nullptr);
    // The limit itself is allowed; only one column more is refused.
    TupleDescP_t ok = CreateTemplateTupleDesc(MaxTupleAttributeNumber, FALSE);
    ASSERT_NE(ok, nullptr);
    FreeTupleDesc(ok);
    // The largest tuple with a bitmap still fits its one-byte header offset.
    Desc full(std::vector<Kind>(MaxTupleAttributeNumber, kChar));
    std::vector<Bool_t> n(MaxTupleAttributeNumber, FALSE);
    // One NULL is enough to bring in the full bitmap, which is what pushes the header to its
    // greatest size.
    n[0] = TRUE;
    HeapTuple t = heap_form_tuple(full.get(), v.data(), n.data());
    ASSERT_NE(t, nullptr);
    // 216 is below 255, the most the single offset byte can hold. A higher column limit would have
    // to keep the rounded header within that range.
    EXPECT_EQ(ReadHeader(t).hoff, 216u);
    EXPECT_EQ(SYSGetTupleAttr(t, MaxTupleAttributeNumber, full.get(), nullptr), 1u);
    heap_freetuple(t);
}

TEST_F(HeapTupleTest, CopiesKeepBytesAndRowIdInTheirContext)
{
    Desc d({kInt4, kText});
    const std::string s = Varlena("copy");
    Datum v[] = {3, reinterpret_cast<Datum>(s.data())};
    HeapTuple t = heap_form_tuple(d.get(), v, nullptr);
    t->tpTid.QuadPart = 42;
    MemoryContext other = AllocSetContextCreate(Top(), "other", 0, 0, 0);
    // The copy goes into a context named by the caller, and the current context must be the same
    // afterwards, or the caller's later allocations would land in the wrong place.
    const MemoryContext before = UTVars()->pCurrentMemoryContext;

    HeapTuple c = heap_copytuple_memcontext(t, other);
    ASSERT_NE(c, nullptr);
    EXPECT_TRUE(MemoryContextContains(other, c));
    EXPECT_EQ(c->dwLen, t->dwLen);
    EXPECT_EQ(c->tpTid.QuadPart, 42u);
    EXPECT_EQ(std::memcmp(c->phthData, t->phthData, t->dwLen), 0);
    EXPECT_EQ(heap_copytuple_memcontext(nullptr, other), nullptr);
    EXPECT_EQ(UTVars()->pCurrentMemoryContext, before);

    // Here the caller owns the HeapTupleData and only the header and data bytes are allocated.
    // They are therefore released through phthData and not with heap_freetuple.
    HeapTupleData dest{};
    heap_copytuple_with_tuple_memcontext(t, &dest, other);
    ASSERT_NE(dest.phthData, nullptr);
    EXPECT_NE(dest.phthData, t->phthData);
    EXPECT_EQ(std::memcmp(dest.phthData, t->phthData, t->dwLen), 0);
    EXPECT_EQ(dest.tpTid.QuadPart, 42u);
    // Must come before dest is filled again, because the next copy overwrites phthData and the
    // block could no longer be reached.
    OSFreeHeap(dest.phthData);
    HeapTupleData empty{};
    // A source without data is a legal input and leaves the destination's data pointer null.
    heap_copytuple_with_tuple(&empty, &dest);
    EXPECT_EQ(dest.phthData, nullptr);

    HeapTuple c2 = heap_copytuple(t);
    ASSERT_NE(c2, nullptr);
    EXPECT_EQ(std::memcmp(c2->phthData, t->phthData, t->dwLen), 0);
    heap_freetuple(c2);
    heap_freetuple(c);
    heap_freetuple(t);
    heap_freetuple(nullptr);
    // The context goes last, since c was allocated in it and is freed on its own first.
    MemoryContextDelete(other);
}

TEST_F(HeapTupleTest, ModifyReplacesMarkedColumnsAndKeepsTheRowId)
{
    Desc d({kInt4, kInt4, kInt4});
    Datum v[] = {1, 2, 3};
    HeapTuple t = heap_form_tuple(d.get(), v, nullptr);
    t->tpTid.QuadPart = 99;

    Datum r[] = {10, 20, 30};
    Char_t rn[] = {' ', 'n', ' '};
    // 'r' takes the new value and other characters keep the old one. The 'x' raises an error but
    // does not stop the call: a tuple is still returned and column 3 keeps its 3.
    Char_t act[] = {'r', 'r', 'x'};
    ELOGClearLastError();
    HeapTuple m = heap_modifytuple(t, d.get(), r, rn, act);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(ELOGGetLastError(), CAT_ERR_GENERIC);
    EXPECT_EQ(m->tpTid.QuadPart, 99u);
    EXPECT_EQ(SYSGetTupleAttr(m, 1, d.get(), nullptr), 10u);
    // The null mark wins over the replacement value, so the 20 given for column 2 is ignored.
    EXPECT_TRUE(heap_attisnull(m, 2));
    EXPECT_EQ(SYSGetTupleAttr(m, 3, d.get(), nullptr), 3u);
    EXPECT_EQ(SYSGetTupleAttr(t, 2, d.get(), nullptr), 2u) << "the old tuple is untouched";

    Bool_t rnull[] = {FALSE, FALSE, FALSE};
    Bool_t repl[] = {FALSE, TRUE, FALSE};
    HeapTuple m2 = heap_modify_tuple(m, d.get(), r, rnull, repl);
    ASSERT_NE(m2, nullptr);
    EXPECT_EQ(SYSGetTupleAttr(m2, 2, d.get(), nullptr), 20u);
    // The only NULL has been replaced, so the new tuple is formed without the flag instead of
    // inheriting it from m.
    EXPECT_EQ(ReadHeader(m2).infomask & HEAP_HASNULL, 0u);
    EXPECT_EQ(m2->tpTid.QuadPart, 99u);
    heap_freetuple(m2);
    heap_freetuple(m);
    heap_freetuple(t);

    // Null marks may be only ' ' or 'n'. Forming refuses the 'y' and returns no tuple, unlike the
    // unknown action above.
    Char_t bad[] = {' ', 'y', ' '};
    EXPECT_EQ(heap_formtuple(d.get(), v, bad), nullptr);
}

class TupleDescTest : public ThreadTreeTest {};

TEST_F(TupleDescTest, TemplateAndWrappedDescriptors)
{
    TupleDescP_t t = CreateTemplateTupleDesc(3, TRUE);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->natts, 3);
    EXPECT_FALSE(t->tdhasoid);
    EXPECT_EQ(t->constr, nullptr);
    for (int i = 0; i < 3; i++) {
        EXPECT_EQ(t->attrs[i], nullptr);
        // TRUE means the descriptor owns the record in that slot. The slots start empty, so
        // freeing also has to cope with null records.
        EXPECT_TRUE(t->pbFrees[i]);
        EXPECT_EQ(t->baseTypeIds[i], 0u);
    }
    // An owned record set later is freed with the descriptor (checked by
    // the leak checker of the sanitizer build).
    t->attrs[0] =
        static_cast<Form_pg_attribute>(MemoryContextAllocZero(Top(), sizeof(FormData_pg_attribute)));
    FreeTupleDesc(t);

    // Without columns none of the three arrays is allocated, so code that walks them must go by
    // natts.
    TupleDescP_t e = CreateTemplateTupleDesc(0, FALSE);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->attrs, nullptr);
    EXPECT_EQ(e->pbFrees, nullptr);
    EXPECT_EQ(e->baseTypeIds, nullptr);
    FreeTupleDesc(e);

    Desc d({kInt4, kInt2});
    // The array has to come from a memory context because FreeTupleDesc releases it. The buffer of
    // d.ptrs belongs to a vector and could not be handed over.
    auto **arr = static_cast<Form_pg_attribute *>(MemoryContextAlloc(Top(), 2 * sizeof(Form_pg_attribute)));
    arr[0] = d.ptrs[0];
    arr[1] = d.ptrs[1];
    TupleDescP_t w = CreateTupleDesc(2, TRUE, arr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->attrs, arr);
    // A null pbFrees marks the records as not owned, in contrast to the template descriptor.
    EXPECT_EQ(w->pbFrees, nullptr);
    EXPECT_EQ(w->baseTypeIds, nullptr);
    FreeTupleDesc(w); // frees the array, not the caller's records
    EXPECT_EQ(d.atts[0].attlen, 4);
}

TEST_F(TupleDescTest, CopiesOwnTheirRecordsAndConstraints)
{
    Desc d({kInt4, kText});
    d.atts[0].atttypid = 23;
    d.atts[1].atttypid = 25;
    d.atts[1].attacl[0] = 77;
    TupleDescP_t c = CreateTupleDescCopy(d.get());
    ASSERT_NE(c, nullptr);
    // The source has no base type array, so the copy fills its own from atttypid.
    EXPECT_EQ(c->baseTypeIds[0], 23u);
    EXPECT_EQ(c->baseTypeIds[1], 25u);
    EXPECT_NE(c->attrs[1], d.ptrs[1]);
    EXPECT_EQ(c->attrs[1]->attlen, -1);
    EXPECT_EQ(c->attrs[1]->attacl[0], 0) << "access-control data is never copied";
    EXPECT_TRUE(c->pbFrees[0]);
    // The two differ in attacl, 0 against 77, and still count as equal: access-control data takes
    // no part in the comparison.
    EXPECT_TRUE(equalTupleDescs(c, d.get()));

    char adbin[] = "1+1";
    char ccname[] = "chk";
    char ccbin[] = "c1 > 0";
    // The second default has no text, so the copy must carry over a null pointer and not try to
    // duplicate a string.
    AttrDefault defs[] = {{1, adbin}, {2, nullptr}};
    ConstrCheck checks[] = {{ccname, ccbin, TRUE, FALSE}};
    TupleConstr constr{defs, checks, 2, 1, TRUE};
    d.desc.constr = &constr;
    TupleDescP_t cc = CreateTupleDescCopyConstr(d.get());
    ASSERT_NE(cc, nullptr);
    ASSERT_NE(cc->constr, nullptr);
    // The text must be a separate block, since the original is a local array that the copy may
    // outlive and must not free.
    EXPECT_NE(cc->constr->defval[0].adbin, adbin);
    EXPECT_STREQ(cc->constr->defval[0].adbin, "1+1");
    EXPECT_EQ(cc->constr->defval[1].adbin, nullptr);
    EXPECT_STREQ(cc->constr->check[0].ccbin, "c1 > 0");
    EXPECT_TRUE(equalTupleDescs(cc, d.get()));
    // c was made before the constraints were attached to d, and a descriptor with constraints
    // never equals one without, even when all columns match.
    EXPECT_FALSE(equalTupleDescs(c, d.get())) << "one side without constraints";
    // A copy of a descriptor whose base types are set keeps them.
    cc->baseTypeIds[1] = 1043;
    TupleDescP_t c3 = CreateTupleDescCopy(cc);
    EXPECT_EQ(c3->baseTypeIds[1], 1043u);
    FreeTupleDesc(c3);
    d.desc.constr = nullptr;
    FreeTupleDesc(cc);
    FreeTupleDesc(c);
}

TEST_F(TupleDescTest, EqualityComparesTheCatalogFieldsOnly)
{
    // Each case changes one field and says whether the descriptors still count as equal. Length,
    // number and recorded offset are ignored, so reading a tuple, which records offsets, cannot
    // make equal descriptors differ.
    struct Case {
        const char *what;
        void (*change)(FormData_pg_attribute &);
        bool equal;
    } cases[] = {
        {"attlen", [](FormData_pg_attribute &a) { a.attlen = 8; }, true},
        {"attnum", [](FormData_pg_attribute &a) { a.attnum = 9; }, true},
        {"attcacheoff", [](FormData_pg_attribute &a) { a.attcacheoff = 12; }, true},
        {"attname", [](FormData_pg_attribute &a) { a.attname.data[0] = 'X'; }, false},
        {"atttypid", [](FormData_pg_attribute &a) { a.atttypid = 1; }, false},
        {"atttypmod", [](FormData_pg_attribute &a) { a.atttypmod = 5; }, false},
        {"attnotnull", [](FormData_pg_attribute &a) { a.attnotnull = TRUE; }, false},
        {"attisdropped", [](FormData_pg_attribute &a) { a.attisdropped = TRUE; }, false},
        {"attinhcount", [](FormData_pg_attribute &a) { a.attinhcount = 1; }, false},
    };
    for (const Case &c : cases) {
        Desc a({kInt4, kInt4});
        Desc b({kInt4, kInt4});
        // The change goes into the second column, so a comparison that stopped after the first
        // would fail the test.
        c.change(b.atts[1]);
        EXPECT_EQ(equalTupleDescs(a.get(), b.get()) != FALSE, c.equal) << c.what;
    }
    Desc a({kInt4});
    Desc b({kInt4, kInt4});
    EXPECT_FALSE(equalTupleDescs(a.get(), b.get()));

    // Defaults match by column and text; checks by all four fields.
    Desc x({kInt4});
    Desc y({kInt4});
    char t1[] = "1";
    // Holds the same text as t1 at another address, so equality here proves that the contents are
    // compared and not the pointers.
    char t2[] = "1";
    char t3[] = "2";
    AttrDefault dx[] = {{1, t1}};
    AttrDefault dy[] = {{1, t2}};
    TupleConstr cx{dx, nullptr, 1, 0, FALSE};
    TupleConstr cy{dy, nullptr, 1, 0, FALSE};
    x.desc.constr = &cx;
    y.desc.constr = &cy;
    EXPECT_TRUE(equalTupleDescs(x.get(), y.get()));
    dy[0].adbin = t3;
    EXPECT_FALSE(equalTupleDescs(x.get(), y.get()));
    // Puts the matching default back, so that the next mismatch can come only from the checks.
    dy[0].adbin = t2;
    char n1[] = "k";
    char b1[] = "c";
    ConstrCheck kx[] = {{n1, b1, TRUE, TRUE}};
    // Name, text and the third field agree with kx; only bValidate differs, and that alone must
    // make the descriptors unequal.
    ConstrCheck ky[] = {{n1, b1, TRUE, FALSE}};
    cx.check = kx;
    cx.num_check = 1;
    cy.check = ky;
    cy.num_check = 1;
    EXPECT_FALSE(equalTupleDescs(x.get(), y.get()));
    ky[0].bValidate = TRUE;
    EXPECT_TRUE(equalTupleDescs(x.get(), y.get()));
}

} // namespace
