// Row codec: value codecs and row images held against a reference encoder
// and decoder written from the layout alone.
#include <gtest/gtest.h>

#include <random>

#include "access/acc_errors.h"
#include "access/ur_subrow.h"
#include "os/threadvar.h"
#include "src/storage/sm_threadvar.h"
#include "tests/access/attr/attr_fixture.h"
#include "tests/access/attr/row_ref.h"

using attrtest::type_of;
using rowref::Bytes;

namespace {

// Parsing stops at the first thing that is not a hex digit, or at the end of the string, so a
// typing slip shortens the result instead of failing. %n is not counted in the return value of
// sscanf, hence the test against 1, and n is how far s moves on, blanks included.
Bytes hex(const char *s)
{
    Bytes out;
    unsigned v;
    int n;
    while (sscanf(s, " %2x%n", &v, &n) == 1) {
        out.push_back((uint8_t)v);
        s += n;
    }
    return out;
}

Bytes data(size_t n, uint8_t b)
{
    return Bytes(n, b);
}

// Fixture that drives the codec through plain byte vectors. A null attribute is an empty optional
// here and a null pointer in the calls, and psh from the base supplies the heap for the
// descriptors.
struct Codec : attrtest::BufferTest {

    // Position i of kinds becomes attribute i of the descriptor, so rows passed to form and load
    // must keep the same order. wMax is the largest image the descriptor accepts; a larger one
    // makes forming fail with ACC_ERR_TOO_LONG.
    URSubrowScanDescP_t shape(const std::vector<int> &kinds, Size16_t wMax = 8000)
    {
        std::vector<AttrDesc_t> attrs;
        for (int k : kinds) {
            attrs.push_back({type_of(k)});
        }
        return ur_subrow_init(psh, attrs.data(), (Count16_t)attrs.size(), wMax);
    }

    // Forms through the codec; empty optional on failure.
    std::optional<Bytes> form(URSubrowScanDescP_t d, std::vector<rowref::Attr> &row, bool quick = false)
    {
        std::vector<Caddr_t> ptrs;
        for (auto &a : row) {
            // A null attribute goes in as a null pointer; a value of no bytes still has a non-null
            // pointer to its length header.
            ptrs.push_back(a.value ? a.value->data() : nullptr);
        }
        Size16_t w = 0;
        Caddr_t s = quick ? qu_ur_subrow_form(d, ptrs.data(), &w) : ur_subrow_form(d, ptrs.data(), &w);
        if (s == nullptr) {
            return std::nullopt;
        }
        // Only a null pointer means failure. A row without attributes forms an image of zero
        // bytes, which comes back as an engaged optional holding an empty vector.
        return Bytes(s, s + w);
    }

    // Every attribute of an attached image as the codec loads it.
    std::vector<std::optional<Bytes>> load(URSubrowScanDescP_t d, const std::vector<int> &kinds,
                                           bool quick = false)
    {
        std::vector<std::optional<Bytes>> out;
        for (Count16_t i = 0; i < kinds.size(); i++) {
            // EXPECT is used because ASSERT returns without a value and so cannot stand in a
            // function that returns one. A failed load is reported, but the loop goes on.
            EXPECT_TRUE(ur_subrow_load_attr_in(d, i, quick ? TRUE : FALSE));
            URAttrScanDescP_t pa = &d->pAttrs[i];
            // Nullness is asked of the descriptor before the value is touched, since a size of
            // zero does not mean null.
            if (ur_subrow_attr_is_null_loaded(d, i)) {
                out.push_back(std::nullopt);
            } else {
                out.push_back(Bytes(pa->sAttrVal, pa->sAttrVal + pa->wSize));
            }
        }
        return out;
    }
};

// ---- value codecs

struct CodecCase {
    int kind;
    // The value as callers hold it, for kinds 0 to 2 built by var_value; stored is what the image
    // carries for it.
    Bytes mem;
    Bytes stored;
};

TEST_F(Codec, ValueCodecsStoreTheDocumentedBytesAndLoadBack)
{
    Bytes d200(200, 0x41), z200(200, 0), blanks300(300, ' '), f128(128, 0);
    f128[5] = 9;
    Bytes ab300 = {0x61, 0x62};
    ab300.insert(ab300.end(), blanks300.begin(), blanks300.end());
    // A set top bit makes the header two bytes long, and 0x40 marks plain data; the low 14 bits
    // are the length. 200 is 0xC8, giving C0 C8. With no zero byte to drop, a 25-byte bitmap would
    // only add to the size.
    Bytes stored200 = {0xC0, 0xC8};
    stored200.insert(stored200.end(), d200.begin(), d200.end());
    // 200 zero bytes need the two header bytes and a bitmap of 200 / 8 = 25 bytes with no bit set,
    // 27 in all, and no data after them.
    Bytes storedZ200 = {0x80, 0xC8};
    storedZ200.resize(27, 0);
    // 127 is the last length with a one-byte header, 128 the first with two. The 127 bytes keep
    // their bitmap although none is zero: 1 + 16 + 127 = 144 stored bytes. 127 is 15 * 8 + 7, so
    // the last bitmap byte has seven bits set, 0x7F.
    Bytes p127(127, 1), p128(128, 0);
    Bytes s127 = {127};
    s127.insert(s127.end(), 16, 0xFF);
    s127.back() = 0x7F;
    s127.insert(s127.end(), 127, 1);
    Bytes s128 = {0x80, 0x80};
    s128.insert(s128.end(), 16, 0);
    // Kind 2 stores the count of trailing blanks and then the rest: 300 is 0x012C, which with the
    // top bit set gives 81 2C before "ab". Kind 5 drops trailing zeros but keeps a multiple of
    // four: the 9 at index 5 makes six bytes count, stored as eight. Kind 6 stores nothing for 256
    // zeros, and kind 7 copies its 12 bytes.
    const CodecCase cases[] = {
        {0, rowref::var_value({}), {}},
        {0, rowref::var_value({1, 2, 3}), {1, 2, 3}},
        {1, rowref::var_value(p127), s127},
        {1, rowref::var_value(p128), s128},
        {1, rowref::var_value(d200), stored200},
        {1, rowref::var_value(z200), storedZ200},
        {1, rowref::var_value({0, 7, 0}), {3, 0x02, 7}},
        {2, rowref::var_value(data(5, ' ')), {5}},
        {2, rowref::var_value(ab300), {0x81, 0x2C, 0x61, 0x62}},
        {2, rowref::var_value({}), {0}},
        {5, f128, {0, 0, 0, 0, 0, 9, 0, 0}},
        {6, Bytes(256, 0), {}},
        {7, hex("01 02 03 04 05 06 07 08 09 0a 0b 0c"), hex("01 02 03 04 05 06 07 08 09 0a 0b 0c")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.kind);
        // The spare room matters because a packed value can be longer than its source, and the
        // 0xEE fill keeps bytes that were not written from passing as zeros.
        Bytes out(c.mem.size() + 2048, 0xEE);
        Size16_t w = UR_g_fnStoreAttr[c.kind](c.mem.data(), out.data());
        ASSERT_EQ(Bytes(out.begin(), out.begin() + w), c.stored);
        // Checking the reference encoder against the same handwritten bytes is what lets the
        // random tests below rely on it.
        EXPECT_EQ(Bytes(out.begin(), out.begin() + w), rowref::store(c.kind, c.mem));
        Bytes back(UR_LOAD_ROOM, 0xEE);
        Size16_t m = UR_g_fnLoadAttr[c.kind](c.stored.data(), (Size16_t)c.stored.size(), back.data());
        ASSERT_EQ(m, c.mem.size());
        EXPECT_EQ(Bytes(back.begin(), back.begin() + m), c.mem);
    }
}

TEST_F(Codec, ZeroSuppressionOfAShortRun)
{
    const Uint8_t src[3] = {0, 7, 0};
    // Bit i of the bitmap, lowest bit first, stands for source byte i. Only the 7 at index 1 is
    // non-zero, so the bitmap is 0x02 and one byte is copied out.
    Uint8_t bm[1] = {0xEE}, nz[3] = {0};
    EXPECT_EQ(ur_attr_code(src, 3, bm, nz), 1);
    EXPECT_EQ(bm[0], 0x02);
    EXPECT_EQ(nz[0], 7);
    // Decoding works by whole bitmap bytes and so writes eight bytes even for a source of three. A
    // destination must have room up to the next multiple of eight.
    Uint8_t out[8];
    memset(out, 0xEE, 8);
    ur_attr_decode(bm, 1, nz, out);
    EXPECT_EQ(Bytes(out, out + 8), Bytes({0, 7, 0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(ur_attr_code(src, 0, bm, nz), 0);
}

TEST_F(Codec, ValuesOf8192BytesAreRefusedWithTheTooLongCode)
{
    for (int kind : {0, 1, 2}) {
        // The limit lies between these two: 8187 data bytes are still stored, one more is refused.
        // Kind 1 meets the same limit even though its stored form differs from the plain bytes.
        Bytes ok = rowref::var_value(Bytes(8187, 'x'));
        Bytes bad = rowref::var_value(Bytes(8188, 'x'));
        Bytes out(UR_LOAD_ROOM + 2048);
        EXPECT_NE(UR_g_fnStoreAttr[kind](ok.data(), out.data()), UR_ATTR_FAILED);
        ELOGClearLastError();
        EXPECT_EQ(UR_g_fnStoreAttr[kind](bad.data(), out.data()), UR_ATTR_FAILED);
        EXPECT_EQ(ELOGGetLastError(), ACC_ERR_TOO_LONG);
    }
}

TEST_F(Codec, LoadsRefuseStoredBytesThatPointOutsideTheirSize)
{
    struct Bad {
        int kind;
        Bytes stored;
    };
    // The sizes in a header have to be checked against the bytes present and against the largest
    // value allowed. For example, 9F FF announces 8191 blanks, which with the one text byte makes
    // 8192, above the 8187 that can be stored.
    const Bad cases[] = {
        {1, {}},                    // no header
        {1, {0x85}},                // two-byte header cut short
        {1, {16, 0xFF}},            // bitmap of 2 bytes, one present
        {1, {8, 0xFF, 1, 2}},       // bitmap announces 8 bytes, 2 present
        {1, {0xC0, 0x10, 1, 2, 3}}, // plain value of 16 bytes, 3 present
        {1, {0xBF, 0xFF}},          // 16383 data bytes
        {2, {}},                    // no header
        {2, {0x9F, 0xFF, 'a'}},     // 8191 blanks
        {5, Bytes(132, 1)},         // longer than 128
        {7, Bytes(11, 1)},          // 12-byte value of 11
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.stored));
        Bytes out(UR_LOAD_ROOM, 0);
        // Without clearing, the code left by the case before would satisfy the check below.
        ELOGClearLastError();
        Bytes src = c.stored;
        EXPECT_EQ(UR_g_fnLoadAttr[c.kind](src.data(), (Size16_t)src.size(), out.data()), UR_ATTR_FAILED);
        EXPECT_EQ(ELOGGetLastError(), ACC_ERR_CORRUPT);
    }
}

TEST_F(Codec, EqualityByType)
{
    Bytes a = rowref::var_value({1, 2}), b = rowref::var_value({1, 2}), c = rowref::var_value({1, 3});
    // The first argument is a type number, not a storage kind as in the codec tables above.
    // ur_attr_kind maps one to the other.
    EXPECT_TRUE(ur_subrow_equal_attr(25, a.data(), b.data()));
    EXPECT_FALSE(ur_subrow_equal_attr(25, a.data(), c.data()));
    // A null on one side makes the pair unequal.
    EXPECT_FALSE(ur_subrow_equal_attr(25, a.data(), nullptr));
    EXPECT_TRUE(ur_subrow_equal_attr(5000, a.data(), b.data()));  // compares as kind 1
    EXPECT_FALSE(ur_subrow_equal_attr(3000, a.data(), a.data())); // large objects never equal
    EXPECT_FALSE(ur_subrow_equal_attr(1, a.data(), a.data()));    // unsupported type
    Uint8_t x[4] = {1, 0, 0, 0}, y[4] = {1, 0, 0, 0};
    EXPECT_TRUE(ur_subrow_equal_attr(23, x, y));
    // Changing only the highest of the four bytes shows that the full width is compared.
    y[3] = 1;
    EXPECT_FALSE(ur_subrow_equal_attr(23, x, y));
    EXPECT_EQ(ur_attr_kind(3201), UR_KIND_VAR_PACKING);
    EXPECT_EQ(ur_attr_kind(1), UR_KIND_UNSUPPORTED);
}

// ---- row images

TEST_F(Codec, TheDocumentedEightAttributeImage)
{
    // The values are given in attribute order, while the image groups the fixed-width ones apart
    // from the variable ones, so the descriptor has to map between the two orders.
    std::vector<int> kinds = {10, 0, 11, 2, 1, 8, 9, 5};
    Bytes name = {0x6E, 0x6D};
    name.resize(128, 0);
    std::vector<rowref::Attr> row = {
        {10, hex("07 00 00 00")},
        {0, rowref::var_value(hex("68 65 6C 6C 6F"))},
        {11, hex("22 11 00 00 00 00 00 00")},
        {2, rowref::var_value(hex("61 62 20 20 20"))},
        {1, rowref::var_value(hex("01 00 00 02 01 00 00 02 01 00 00 02"))},
        {8, hex("01")},
        {9, std::nullopt},
        {5, name},
    };
    // 15 10 0D 04 are distances from the image end to the four variable values (21, 16, 13, 4),
    // closed by 00. Bitmap 03 C1 covers 16 bytes: the fixed values by falling width, 8 + 4 + 2 +
    // 1, then one null byte. Their non-zero bytes follow: 22 11, 07, 01, and null byte 02, which
    // marks attribute 6 counted from the highest bit. The variable values then come in attribute
    // order.
    Bytes expect = hex(
        "15 10 0D 04 00 03 C1 22 11 07 01 02 68 65 6C 6C 6F 03 61 62 0C 99 09 01 02 01 02 01 02 6E 6D 00 00");
    EXPECT_EQ(rowref::encode(row), expect);
    URSubrowScanDescP_t d = shape(kinds);
    ASSERT_NE(d, nullptr);
    auto img = form(d, row);
    ASSERT_TRUE(img);
    EXPECT_EQ(*img, expect);
    ASSERT_TRUE(ur_subrow_attach(d, img->data(), (Size16_t)img->size()));
    auto vals = load(d, kinds);
    for (size_t i = 0; i < row.size(); i++) {
        EXPECT_EQ(vals[i], row[i].value) << i;
    }
}

TEST_F(Codec, DocumentedImageShapes)
{
    struct Case {
        std::vector<rowref::Attr> row;
        Bytes expect;
    };
    // Without variable attributes there is no distance table. Widths 4 and 8 plus a null byte make
    // 13 bytes, so two bitmap bytes. With both attributes null only byte 12 is non-zero: bit 4 of
    // the second bitmap byte, 0x10, and then C0 for attributes 0 and 1.
    std::vector<Case> cases = {
        {{}, {}},
        {{{10, hex("00 00 00 00")}, {11, Bytes(8, 0)}}, {0x00, 0x00}},
        {{{10, std::nullopt}, {11, std::nullopt}}, {0x00, 0x10, 0xC0}},
    };
    // One value of n bytes gives the distance n, the closing zero and one empty bitmap byte. At
    // 252 the image has 3 + 252 = 255 bytes. At 253 it would reach 256, so a two-byte count of
    // wide distances goes in front; it is zero, as 253 still fits one byte, and the image has 258.
    for (size_t n = 248; n <= 253; n++) {
        Bytes img = {(uint8_t)n, 0, 0};
        if (n == 253) {
            img.insert(img.begin(), {0, 0});
        }
        img.insert(img.end(), n, 'a');
        cases.push_back({{{0, rowref::var_value(Bytes(n, 'a'))}}, img});
    }
    for (auto &c : cases) {
        std::vector<int> kinds;
        for (auto &a : c.row) {
            kinds.push_back(a.kind);
        }
        SCOPED_TRACE(c.expect.size());
        URSubrowScanDescP_t d = shape(kinds);
        ASSERT_NE(d, nullptr);
        auto img = form(d, c.row);
        ASSERT_TRUE(img);
        EXPECT_EQ(*img, c.expect);
        EXPECT_EQ(rowref::encode(c.row), c.expect);
    }
}

// Random rows of every supported kind, in both layouts.
std::vector<rowref::Attr> random_row(std::mt19937 &rng, size_t n)
{
    static const int kinds[] = {0, 1, 2, 5, 6, 7, 8, 9, 10, 11};
    std::vector<rowref::Attr> row;
    for (size_t i = 0; i < n; i++) {
        int k = kinds[rng() % 10];
        if (rng() % 5 == 0) {
            row.push_back({k, std::nullopt});
            continue;
        }
        Bytes v;
        // Zeros and blanks are made frequent on purpose, since they are what the packing and
        // trimming kinds act on; evenly spread bytes would seldom contain runs of them.
        auto byte = [&] { return rng() % 3 == 0 ? (uint8_t)0 : (uint8_t)(rng() % 3 == 0 ? ' ' : rng()); };
        if (k < 3) {
            // Most lengths stay below 40, and a quarter range up to 599, so that both header sizes
            // and both widths of distance come up.
            size_t len = rng() % 4 == 0 ? rng() % 600 : rng() % 40;
            for (size_t j = 0; j < len; j++) {
                v.push_back(byte());
            }
            v = rowref::var_value(v);
        } else {
            size_t w = k == 5 ? 128 : k == 6 ? 256 : k == 7 ? 12 : rowref::fixed_width(k);
            // Bytes from used onwards stay zero, which gives the trimmed kinds tails of different
            // lengths, up to a value that is zero throughout.
            size_t used = rng() % (w + 1);
            v.assign(w, 0);
            for (size_t j = 0; j < used; j++) {
                v[j] = byte();
            }
        }
        row.push_back({k, v});
    }
    return row;
}

TEST_F(Codec, RandomRowsAgreeWithTheReferenceBothWays)
{
    // The fixed seed makes a failing round repeatable, and SCOPED_TRACE prints its number.
    std::mt19937 rng(7);
    for (int round = 0; round < 300; round++) {
        bool quick = round % 3 == 0;
        auto row = random_row(rng, 1 + rng() % 14);
        std::vector<int> kinds;
        for (auto &a : row) {
            kinds.push_back(a.kind);
        }
        SCOPED_TRACE(round);
        URSubrowScanDescP_t d = shape(kinds, 8000);
        ASSERT_NE(d, nullptr);
        Bytes ref = rowref::encode(row, quick);
        auto img = form(d, row, quick);
        // A row too large for the descriptor must be refused by size, not cut short. The reference
        // encoder has no such limit and tells which outcome is due.
        if (ref.size() > 8000) {
            EXPECT_FALSE(img);
            EXPECT_EQ(ELOGGetLastError(), ACC_ERR_TOO_LONG);
            continue;
        }
        ASSERT_TRUE(img);
        ASSERT_EQ(*img, ref);
        auto back = rowref::decode(kinds, *img);
        ASSERT_TRUE(ur_subrow_attach(d, img->data(), (Size16_t)img->size()));
        auto vals = load(d, kinds, quick);
        for (size_t i = 0; i < row.size(); i++) {
            EXPECT_EQ(vals[i], row[i].value) << i;
            EXPECT_EQ(back[i].value, row[i].value) << i;
        }
        // The fetch plan and load-all see the same values.
        ASSERT_TRUE(ur_subrow_attach(d, img->data(), (Size16_t)img->size()));
        std::vector<Count16_t> want;
        for (Count16_t i = 0; i < kinds.size(); i++) {
            if (rng() % 2) {
                want.push_back(i);
            }
        }
        // Attaching again has dropped what was loaded above, so these values must come from the
        // plan. The list ascends, may be empty, and names the only attributes checked afterwards.
        ASSERT_TRUE(ur_subrow_preloadattrs(d, want.data(), (Count16_t)want.size()));
        ASSERT_TRUE(ur_subrow_load_attrs(d));
        for (Count16_t i : want) {
            URAttrScanDescP_t pa = &d->pAttrs[i];
            if (!row[i].value) {
                EXPECT_TRUE(ur_subrow_attr_is_null_loaded(d, i)) << i;
            } else {
                EXPECT_FALSE(ur_subrow_attr_is_null_loaded(d, i)) << i;
                EXPECT_EQ(Bytes(pa->sAttrVal, pa->sAttrVal + (pa->bIsFixed ? pa->wSize : pa->wSize)),
                          *row[i].value);
            }
            EXPECT_EQ(ur_subrow_is_attr_null(d, i), row[i].value ? FALSE : TRUE);
        }
        ASSERT_TRUE(ur_subrow_attach(d, img->data(), (Size16_t)img->size()));
        // Quick rounds reach this point too, and the call takes no layout flag, so it has to read
        // both layouts.
        ASSERT_TRUE(ur_subrow_load_all_attrs(d));
        for (Count16_t i = 0; i < kinds.size(); i++) {
            URAttrScanDescP_t pa = &d->pAttrs[i];
            EXPECT_EQ(ur_subrow_attr_is_null_loaded(d, i), row[i].value ? FALSE : TRUE) << i;
            if (row[i].value) {
                EXPECT_EQ(Bytes(pa->sAttrVal, pa->sAttrVal + pa->wSize), *row[i].value) << i;
            }
        }
    }
}

TEST_F(Codec, EmptyStoredValuesLoadAsValuesNotNull)
{
    std::vector<int> kinds = {0, 6};
    // Both values are stored in zero bytes, so their size cannot tell them from null; only the
    // null bits can.
    std::vector<rowref::Attr> row = {{0, rowref::var_value({})}, {6, Bytes(256, 0)}};
    URSubrowScanDescP_t d = shape(kinds);
    auto img = form(d, row);
    ASSERT_TRUE(img);
    ASSERT_TRUE(ur_subrow_attach(d, img->data(), (Size16_t)img->size()));
    auto vals = load(d, kinds);
    EXPECT_EQ(vals[0], row[0].value);
    EXPECT_EQ(vals[1], row[1].value);
}

TEST_F(Codec, LoadVersionsDecodeOncePerAttachAndWrap)
{
    std::vector<int> kinds = {0};
    std::vector<rowref::Attr> row = {{0, rowref::var_value({9, 9})}};
    URSubrowScanDescP_t d = shape(kinds);
    auto img = form(d, row);
    ASSERT_TRUE(img);
    ASSERT_TRUE(ur_subrow_attach(d, img->data(), (Size16_t)img->size()));
    ASSERT_TRUE(ur_subrow_load_attr(d, 0));
    Caddr_t first = d->pAttrs[0].sAttrVal;
    ASSERT_TRUE(ur_subrow_load_attr(d, 0));
    // An unchanged pointer shows that the second load reused the first result. After a new attach
    // the value is decoded again to another address, so pointers from before must not be taken as
    // current.
    EXPECT_EQ(d->pAttrs[0].sAttrVal, first);
    ASSERT_TRUE(ur_subrow_attach(d, img->data(), (Size16_t)img->size()));
    ASSERT_TRUE(ur_subrow_load_attr(d, 0));
    EXPECT_NE(d->pAttrs[0].sAttrVal, first);
    // Attaching is what advances the version, and the loop ends only because of that.
    while (d->sLoadVersion != 65535) {
        ASSERT_TRUE(ur_subrow_attach(d, img->data(), (Size16_t)img->size()));
    }
    ASSERT_TRUE(ur_subrow_load_attr(d, 0));
    ASSERT_TRUE(ur_subrow_attach(d, img->data(), (Size16_t)img->size()));
    // The version wraps to 1 and skips 0, which is left to mean not loaded. The attribute's own
    // version is reset as well; otherwise one loaded long ago under a low number would look
    // current once the count came round to it again.
    EXPECT_EQ(d->sLoadVersion, 1);
    EXPECT_EQ(d->pAttrs[0].attrLoadVersion, 0);
}

TEST_F(Codec, ShapesWithUnsupportedTypesAndOversizedImagesAreRefused)
{
    // One unsupported type is enough to refuse the shape, even next to a supported one.
    AttrDesc_t bad[] = {{23}, {1}};
    EXPECT_EQ(ur_subrow_init(psh, bad, 2, 100), nullptr);
    std::vector<int> kinds = {0};
    URSubrowScanDescP_t d = shape(kinds, 40);
    std::vector<rowref::Attr> row = {{0, rowref::var_value(Bytes(60, 'q'))}};
    ELOGClearLastError();
    EXPECT_FALSE(form(d, row));
    EXPECT_EQ(ELOGGetLastError(), ACC_ERR_TOO_LONG);
}

TEST_F(Codec, DamagedImagesAreRefusedWhenAttached)
{
    std::vector<int> kinds = {0, 10, 1};
    std::vector<rowref::Attr> row = {
        {0, rowref::var_value(Bytes(300, 'a'))}, {10, hex("01 02 03 04")}, {1, rowref::var_value({5, 0, 6})}};
    URSubrowScanDescP_t d = shape(kinds);
    auto img = form(d, row);
    ASSERT_TRUE(img);
    ASSERT_EQ((*img)[0], 1); // one wide entry
    struct Damage {
        const char *what;
        size_t at;
        uint8_t value;
    };
    // The first distance is 300 + 4 = 304, stored as 30 01 at offsets 2 and 3. FF in the low byte
    // makes it 511, beyond the 315-byte image, and 0 in the high byte makes it 48, too short. The
    // bitmap at 6 is 0F for four non-zero bytes, and FF would claim eight.
    const Damage cases[] = {
        {"wide count above the value count", 0, 9},       {"first distance past the image", 2, 0xFF},
        {"first distance short of the value area", 3, 0}, {"terminator not zero", 5, 1},
        {"bitmap announcing more bytes", 6, 0xFF},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        Bytes bad = *img;
        bad[c.at] = c.value;
        ELOGClearLastError();
        EXPECT_FALSE(ur_subrow_attach(d, bad.data(), (Size16_t)bad.size()));
        EXPECT_EQ(ELOGGetLastError(), ACC_ERR_CORRUPT);
        // Nothing outside the refused image is read afterwards.
        EXPECT_FALSE(ur_subrow_load_attr(d, 0));
    }
    // A descriptor that has refused images must still take a good one.
    ASSERT_TRUE(ur_subrow_attach(d, img->data(), (Size16_t)img->size()));
    Bytes shortImg(img->begin(), img->begin() + 3);
    EXPECT_FALSE(ur_subrow_attach(d, shortImg.data(), 3));
}

// ---- scan heap buffer

TEST_F(Codec, ScanHeapBufferLimitsAndReservations)
{
    // Sizes are rounded up to a multiple of eight, so 131041 and 131048 ask for the same space,
    // the most a 16-page chunk can give.
    for (Size_t n : {131041ul, 131048ul}) {
        URScanPageP_t before = psh->pspHead;
        Caddr_t s = ur_shb_alloc(psh, n);
        ASSERT_NE(s, nullptr);
        EXPECT_NE(psh->pspHead, before);
        EXPECT_EQ(psh->pspHead->dwPageCount, 16);
    }
    URScanPageP_t head = psh->pspHead;
    Size_t remain = psh->dwRemain;
    EXPECT_EQ(ur_shb_alloc(psh, 131049), nullptr);
    EXPECT_EQ(ur_shb_reserve(psh, 131049), nullptr);
    // A refused request must leave the heap as it was, with no chunk linked and no space used.
    EXPECT_EQ(psh->pspHead, head);
    EXPECT_EQ(psh->dwRemain, remain);
    Caddr_t r1 = ur_shb_reserve(psh, 100);
    // A reservation does not move the fill point, so a second one returns the same address. Only
    // the commit takes space, here 3 bytes rounded up to 8, and the next allocation starts right
    // behind.
    Caddr_t r2 = ur_shb_reserve(psh, 100);
    EXPECT_EQ(r1, r2);
    ur_shb_commit(psh, 3);
    EXPECT_EQ(ur_shb_alloc(psh, 1), r1 + 8);
}

TEST_F(Codec, ScanPageCacheKeepsAtMost32SmallChunks)
{
    ScanPageCacheInit();
    ASSERT_NE(SMVars()->pScanPageCache, nullptr);
    std::vector<URScanHandleP_t> bufs;
    for (int i = 0; i < 34; i++) {
        bufs.push_back(ur_shb_create());
        ASSERT_NE(bufs.back(), nullptr);
    }
    // This heap now owns a small and a large chunk. Dropping the 34 heaps offers 34 small chunks,
    // of which 32 are kept; the large one is not counted among them.
    ASSERT_NE(ur_shb_alloc(bufs[0], 70000), nullptr); // a 16-page chunk
    for (auto *b : bufs) {
        ur_shb_drop(b);
    }
    EXPECT_EQ(SMVars()->pScanPageCache->dwSize, 32u);
    // Creating a heap takes its first chunk from the cache, hence one fewer.
    URScanHandleP_t again = ur_shb_create();
    EXPECT_EQ(SMVars()->pScanPageCache->dwSize, 31u);
    ur_shb_drop(again);
    ScanPageCacheFinal();
    EXPECT_EQ(SMVars()->pScanPageCache, nullptr);
}

} // namespace
