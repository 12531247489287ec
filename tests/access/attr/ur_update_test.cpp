// Update areas: applied to the old image they give exactly the image of the
// new row, for value updates and column changes over every storage kind.
#include <gtest/gtest.h>

#include <random>

#include "access/acc_errors.h"
#include "access/ur_update.h"
#include "tests/access/attr/attr_fixture.h"
#include "tests/access/attr/row_ref.h"

using attrtest::type_of;
using rowref::Bytes;

namespace {

// A copy of one update part that owns its bytes, so that parts compare by content and not by
// pointer. orig bytes at off in the old image give way to bytes: orig 0 is an insertion, empty
// bytes a deletion.
struct Part {
    Off16_t off;
    Size16_t orig;
    Bytes bytes;
    bool replace;
    bool operator==(const Part &o) const
    {
        return off == o.off && orig == o.orig && bytes == o.bytes && replace == o.replace;
    }
};

// Lets gtest print the parts in readable form when a comparison fails.
std::ostream &operator<<(std::ostream &os, const Part &p)
{
    return os << "{" << p.off << "," << p.orig << "," << ::testing::PrintToString(p.bytes) << "," << p.replace
              << "}";
}

struct Update : attrtest::BufferTest {
    static std::vector<int> kinds_of(const std::vector<rowref::Attr> &row)
    {
        std::vector<int> k;
        for (auto &a : row) {
            k.push_back(a.kind);
        }
        return k;
    }
    // A descriptor with the row's image attached.
    URSubrowScanDescP_t attached(const std::vector<rowref::Attr> &row, bool quick = false,
                                 Size16_t wMax = 8000)
    {
        std::vector<AttrDesc_t> attrs;
        for (auto &a : row) {
            attrs.push_back({type_of(a.kind)});
        }
        URSubrowScanDescP_t d = ur_subrow_init(psh, attrs.data(), (Count16_t)attrs.size(), wMax);
        EXPECT_NE(d, nullptr);
        // The image comes from the reference encoder, not from the codec, so a fault in forming
        // cannot hide one in updating.
        Bytes img = rowref::encode(row, quick);
        EXPECT_TRUE(ur_subrow_attach(d, img.data(), (Size16_t)img.size()));
        return d;
    }
    static std::vector<Part> parts(const URUpdateArea_t &a)
    {
        std::vector<Part> out;
        for (Count16_t i = 0; i < a.wPartToUpdate; i++) {
            const URUpdatePart_t &p = a.pURUpdatePart[i];
            out.push_back(
                {p.wValOff, p.wOrigSize, Bytes(p.sNewVal, p.sNewVal + p.wNewSize), p.bReplace != 0});
        }
        return out;
    }
    static Bytes apply(const Bytes &old, const URUpdateArea_t &a)
    {
        // Larger than any size a 16-bit count can report, so the output room is not what limits
        // the result.
        Bytes out(70000);
        Size16_t w = 0;
        EXPECT_TRUE(ur_uarea_apply(old.data(), (Size16_t)old.size(), &a, out.data(), out.size(), &w));
        out.resize(w);
        return out;
    }
    static void expect_normalised(const URUpdateArea_t &a)
    {
        for (Count16_t i = 1; i < a.wPartToUpdate; i++) {
            const URUpdatePart_t &p = a.pURUpdatePart[i - 1], &q = a.pURUpdatePart[i];
            // Parts must ascend without overlap and leave at least UR_MERGE_GAP old bytes between
            // them. The casts keep the difference signed, so an overlap shows as a negative
            // number. An area of one part or none passes.
            EXPECT_GE((int)q.wValOff - (int)(p.wValOff + p.wOrigSize), UR_MERGE_GAP);
        }
    }
};

std::vector<rowref::Attr> example_row()
{
    Bytes name = {0x6E, 0x6D};
    name.resize(128, 0);
    return {
        {10, Bytes{7, 0, 0, 0}},
        {0, rowref::var_value({0x68, 0x65, 0x6C, 0x6C, 0x6F})},
        {11, Bytes{0x22, 0x11, 0, 0, 0, 0, 0, 0}},
        {2, rowref::var_value({0x61, 0x62, 0x20, 0x20, 0x20})},
        {1, rowref::var_value({1, 0, 0, 2, 1, 0, 0, 2, 1, 0, 0, 2})},
        {8, Bytes{1}},
        {9, std::nullopt},
        {5, name},
    };
}

TEST_F(Update, TheDocumentedValueUpdatesGiveTheirParts)
{
    auto row = example_row();
    URSubrowScanDescP_t d = attached(row);
    Bytes v0 = {3, 2, 1, 0};
    Caddr_t vals[] = {v0.data()};
    Count16_t no0[] = {0};
    URUpdateArea_t a;
    ASSERT_TRUE(ur_subrow_update(d, vals, no0, 1, &a));
    // The value 7 becomes 3 2 1 0, so its bitmap byte goes from C1 to C7 and one non-zero byte
    // becomes three. The changes at offsets 6 and 9 lie close enough to merge, which carries the
    // unchanged 22 11 along. No distance changes, because they count from the image end.
    EXPECT_EQ(parts(a), (std::vector<Part>{{6, 4, {0xC7, 0x22, 0x11, 3, 2, 1}, true}}));

    d = attached(row);
    Bytes text = rowref::var_value({0x77, 0x6F, 0x72, 0x6C, 0x64, 0x77, 0x69, 0x64, 0x65});
    Caddr_t vals1[] = {text.data()};
    Count16_t no1[] = {1};
    ASSERT_TRUE(ur_subrow_update(d, vals1, no1, 1, &a));
    // Nine bytes replace five, so the first distance grows from 21 to 25, 0x19. The other
    // distances stay, since their values lie behind the changed one. Eleven old bytes separate the
    // two parts, so they are not merged.
    EXPECT_EQ(parts(a), (std::vector<Part>{{0, 1, {0x19}, false}, {12, 5, rowref::data_of(text), false}}));
}

TEST_F(Update, SameValueStillGivesAPartAndWideCountComesAndGoes)
{
    auto row = example_row();
    URSubrowScanDescP_t d = attached(row);
    Bytes same = {7, 0, 0, 0};
    Caddr_t vals[] = {same.data()};
    Count16_t no0[] = {0};
    URUpdateArea_t a;
    ASSERT_TRUE(ur_subrow_update(d, vals, no0, 1, &a));
    ASSERT_EQ(a.wPartToUpdate, 1);
    // The update does not compare old and new values; it writes the part anyway, with equal sizes.
    EXPECT_EQ(parts(a)[0].orig, parts(a)[0].bytes.size());

    Bytes old = rowref::encode(row);
    Bytes big = rowref::var_value(Bytes(300, 'w'));
    Caddr_t vals1[] = {big.data()};
    Count16_t no1[] = {1};
    d = attached(row);
    ASSERT_TRUE(ur_subrow_update(d, vals1, no1, 1, &a));
    ASSERT_GE(a.wPartToUpdate, 1);
    // The first distance becomes 300 + 16 = 316 and no longer fits one byte. The image therefore
    // gains the two-byte count of wide distances, which is inserted at its very start.
    EXPECT_EQ(a.pURUpdatePart[0].wValOff, 0);
    auto grown = row;
    grown[1].value = big;
    Bytes grownImg = rowref::encode(grown);
    ASSERT_EQ(grownImg[0], 1); // now with the wide count
    EXPECT_EQ(apply(old, a), grownImg);

    // And back below 256 bytes: the count goes again.
    d = attached(grown);
    // The stored text shrinks from 300 bytes to 1, so the update has to remove the count in front
    // and turn the first distance back into a single byte.
    Bytes smallText = rowref::var_value({1});
    Caddr_t vals2[] = {smallText.data()};
    ASSERT_TRUE(ur_subrow_update(d, vals2, no1, 1, &a));
    auto shrunk = row;
    shrunk[1].value = smallText;
    EXPECT_EQ(apply(grownImg, a), rowref::encode(shrunk));
}

TEST_F(Update, PartsFourBytesApartMergeAndFiveStaySeparate)
{
    auto row = example_row();
    URSubrowScanDescP_t d = attached(row);
    static Uint8_t x[] = {1}, y[] = {2}, z[] = {3};
    for (int gap : {4, 5}) {
        // The parts are passed in the wrong order, and merging has to sort them first. With a gap
        // of 4 the merged part also has to take in the four unchanged old bytes at offsets 11 to
        // 14.
        URUpdatePart_t p[2] = {{x, (Off16_t)(10 + 1 + gap), 1, 1, FALSE}, {y, 10, 1, 1, TRUE}};
        URUpdateArea_t a = {p, 2};
        ASSERT_TRUE(ur_subrow_merge_part(d, &a));
        EXPECT_EQ(a.wPartToUpdate, gap == 4 ? 1 : 2) << gap;
        EXPECT_EQ(a.pURUpdatePart[0].wValOff, 10);
        EXPECT_TRUE(a.pURUpdatePart[1].bReplace); // flags stay in their slots
    }
    // At one offset an insertion comes before a replacement.
    URUpdatePart_t p[2] = {{x, 20, 2, 1, FALSE}, {z, 20, 0, 1, FALSE}};
    URUpdateArea_t a = {p, 2};
    ASSERT_TRUE(ur_subrow_merge_part(d, &a));
    ASSERT_EQ(a.wPartToUpdate, 1);
    EXPECT_EQ(Bytes(a.pURUpdatePart[0].sNewVal, a.pURUpdatePart[0].sNewVal + 2), Bytes({3, 1}));
}

std::vector<rowref::Attr> random_row(std::mt19937 &rng, size_t n);

Bytes random_value(std::mt19937 &rng, int k)
{
    // Zeros and blanks are frequent so that packing and trimming have work to do.
    auto byte = [&] { return rng() % 3 == 0 ? (uint8_t)0 : (uint8_t)(rng() % 4 == 0 ? ' ' : rng()); };
    Bytes v;
    if (k < 3) {
        size_t len = rng() % 5 == 0 ? rng() % 500 : rng() % 30;
        for (size_t j = 0; j < len; j++) {
            v.push_back(byte());
        }
        return rowref::var_value(v);
    }
    size_t w = k == 5 ? 128 : k == 6 ? 256 : k == 7 ? 12 : rowref::fixed_width(k);
    v.assign(w, 0);
    // The tail past used stays zero, down to a value with no byte set, which covers the trimming
    // of trailing zeros.
    size_t used = rng() % (w + 1);
    for (size_t j = 0; j < used; j++) {
        v[j] = byte();
    }
    return v;
}

// Internal linkage from the unnamed namespace keeps this apart from the function of the same name
// in the row tests.
std::vector<rowref::Attr> random_row(std::mt19937 &rng, size_t n)
{
    static const int kinds[] = {0, 1, 2, 5, 6, 7, 8, 9, 10, 11};
    std::vector<rowref::Attr> row;
    for (size_t i = 0; i < n; i++) {
        int k = kinds[rng() % 10];
        row.push_back({k, rng() % 5 == 0 ? std::nullopt : std::optional<Bytes>(random_value(rng, k))});
    }
    return row;
}

TEST_F(Update, ValueUpdatesOverEveryKindGiveTheNewImage)
{
    std::mt19937 rng(11);
    int checked = 0;
    for (int round = 0; round < 400; round++) {
        bool quick = round % 4 == 0;
        auto row = random_row(rng, 1 + rng() % 12);
        // Skipping large rows leaves the new values room to grow below the descriptor's limit of
        // 8000.
        if (rowref::encode(row, quick).size() > 6000) {
            continue;
        }
        auto after = row;
        std::vector<Count16_t> nos;
        std::vector<Caddr_t> vals;
        std::vector<Bytes> keep;
        // vals collects pointers into the elements of keep, and reserving up front keeps those
        // elements in place while it fills.
        keep.reserve(row.size());
        for (Count16_t i = 0; i < row.size(); i++) {
            if (rng() % 2 == 0) {
                continue;
            }
            // The quick update is exercised only on the fixed-width kinds, 8 and up.
            if (quick && row[i].kind < 8) {
                continue;
            }
            // The numbers are collected in ascending order, and there may be none; the update must
            // then succeed and leave the image as it is.
            nos.push_back(i);
            if (rng() % 5 == 0) {
                after[i].value.reset();
                vals.push_back(nullptr);
            } else {
                keep.push_back(random_value(rng, row[i].kind));
                after[i].value = keep.back();
                vals.push_back(keep.back().data());
            }
        }
        SCOPED_TRACE(round);
        URSubrowScanDescP_t d = attached(row, quick);
        URUpdateArea_t a;
        ASSERT_TRUE((quick ? qu_ur_subrow_update : ur_subrow_update)(d, vals.data(), nos.data(),
                                                                     (Count16_t)nos.size(), &a));
        if (!quick) {
            expect_normalised(a);
        }
        Bytes expect = rowref::encode(after, quick);
        ASSERT_EQ(apply(rowref::encode(row, quick), a), expect);
        Size16_t w = 0;
        // Reforming from the attached image is a second way to use the same area, and it must give
        // the same bytes as applying it to a copy.
        Caddr_t s = ur_subrow_reform(d, &a, &w);
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(Bytes(s, s + w), expect);
        checked++;
    }
    // Guards against the size check above skipping so much that little is tested: at most 99 of
    // the 400 rounds may be left out.
    EXPECT_GT(checked, 300);
}

TEST_F(Update, ColumnChangesGiveTheImageOfTheNewShape)
{
    std::mt19937 rng(5);
    static const int kinds[] = {0, 1, 2, 5, 6, 7, 8, 9, 10, 11};
    for (int round = 0; round < 300; round++) {
        bool quick = round % 5 == 0;
        auto row = random_row(rng, 1 + rng() % 10);
        auto after = row;
        // 0 adds a column, 1 changes the type and value of one, 2 drops one.
        int op = (int)(rng() % 3);
        Count16_t no = (Count16_t)(rng() % row.size());
        int k = kinds[rng() % 10];
        std::optional<Bytes> v = rng() % 4 == 0 ? std::nullopt : std::optional<Bytes>(random_value(rng, k));
        Caddr_t sv = v ? v->data() : nullptr;
        if (op == 0) {
            // 0xFFFF means at the end. Any other number names the column the new one follows: with
            // three columns, 0 inserts at index 1 and 2 appends.
            Count16_t after_no = rng() % 4 == 0 ? (Count16_t)0xFFFF : no;
            size_t p = after_no == 0xFFFF || after_no + 1u >= row.size() ? row.size() : after_no + 1u;
            after.insert(after.begin() + (long)p, {k, v});
            no = after_no;
        } else if (op == 1) {
            after[no] = {k, v};
        } else {
            // A row may have a single column, so the result can be a row without any.
            after.erase(after.begin() + no);
        }
        SCOPED_TRACE(round);
        URSubrowScanDescP_t d = attached(row, quick);
        URUpdateArea_t a;
        Bool_t ok =
            op == 0 ? (quick ? qu_ur_subrow_add_column : ur_subrow_add_column)(d, type_of(k), no, sv, &a)
            : op == 1
                ? (quick ? qu_ur_subrow_alter_column : ur_subrow_alter_column)(d, type_of(k), no, sv, &a)
                : (quick ? qu_ur_subrow_drop_column : ur_subrow_drop_column)(d, no, &a);
        ASSERT_TRUE(ok);
        expect_normalised(a);
        EXPECT_EQ(apply(rowref::encode(row, quick), a), rowref::encode(after, quick));
    }
}

TEST_F(Update, UnsupportedTypeAndOversizedResultsAreRefused)
{
    auto row = example_row();
    URSubrowScanDescP_t d = attached(row);
    URUpdateArea_t a;
    ELOGClearLastError();
    EXPECT_FALSE(ur_subrow_alter_column(d, 1, 0, nullptr, &a));
    // An unsupported type is refused without setting an error code, so callers have to look at the
    // return value. An oversized result does set one, as checked below.
    EXPECT_EQ(ELOGGetLastError(), 0u);
    // The old image has 33 bytes and fits the limit of 40. Growing the text from 5 to 30 bytes
    // would give 58.
    d = attached(row, false, 40);
    Bytes big = rowref::var_value(Bytes(30, 'x'));
    Caddr_t vals[] = {big.data()};
    Count16_t no[] = {1};
    EXPECT_FALSE(ur_subrow_update(d, vals, no, 1, &a));
    EXPECT_EQ(ELOGGetLastError(), ACC_ERR_TOO_LONG);
}

TEST_F(Update, AreasFromOutsideAreCheckedAgainstTheOldImage)
{
    Bytes old = {1, 2, 3, 4, 5, 6};
    static Uint8_t nb[] = {9, 9};
    struct Case {
        const char *what;
        std::vector<URUpdatePart_t> parts;
        bool ok;
    };
    // The fields after the pointer are offset, old size, new size and the replace flag. The first
    // case puts 9 9 in place of 2 3 and deletes the 6. In the others 5 + 2 and offset 7 pass the
    // end of six bytes, and the last two step back behind the end of the part before.
    const Case cases[] = {
        {"inside", {{nb, 1, 2, 2, 0}, {nb, 5, 1, 0, 0}}, true},
        {"reaching past the end", {{nb, 5, 2, 1, 0}}, false},
        {"starting past the end", {{nb, 7, 0, 1, 0}}, false},
        {"out of order", {{nb, 4, 1, 1, 0}, {nb, 1, 1, 1, 0}}, false},
        {"overlapping", {{nb, 1, 3, 1, 0}, {nb, 2, 1, 1, 0}}, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<URUpdatePart_t> p = c.parts;
        URUpdateArea_t a = {p.data(), (Count16_t)p.size()};
        Uint8_t out[16];
        Size16_t w = 0;
        ELOGClearLastError();
        EXPECT_EQ(ur_uarea_apply(old.data(), (Size16_t)old.size(), &a, out, sizeof(out), &w),
                  c.ok ? TRUE : FALSE);
        if (!c.ok) {
            EXPECT_EQ(ELOGGetLastError(), ACC_ERR_CORRUPT);
        } else {
            EXPECT_EQ(Bytes(out, out + w), Bytes({1, 9, 9, 4, 5}));
        }
    }
    // Inserting two bytes makes 6 + 2 = 8, one more than the buffer holds. The area itself is
    // valid, so it is the output size that must be checked here.
    URUpdatePart_t grow = {nb, 0, 0, 2, 0};
    URUpdateArea_t a = {&grow, 1};
    Uint8_t small[7];
    Size16_t w = 0;
    EXPECT_FALSE(ur_uarea_apply(old.data(), (Size16_t)old.size(), &a, small, sizeof(small), &w));
}

} // namespace
