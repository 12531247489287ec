// Attribute addresses made from Datums: system numbers, by-value copies in
// the current memory context, by-reference addresses, refused numbers.
#include <cstring>

#include <gtest/gtest.h>

#include "src/os/os_heap.h"
#include "src/utils/support/attribute.h"
#include "tests/utils/mmgr/mcxt_test_env.h"

namespace {

// The fixture owns both arrays because desc.attrs points at ptrs and ptrs points into atts. The
// descriptor is rebuilt before each test, so a test may change a column freely.
class DatumToAttrTest : public ThreadTreeTest {
protected:
    void SetUp() override
    {
        // The base set-up runs first: it creates the memory context tree that by-value copies are
        // allocated from.
        ThreadTreeTest::SetUp();
        std::memset(atts, 0, sizeof(atts));
        // Column 1 int4 by value, 2 int8 by value, 3 text by reference,
        // 4 a 3-byte by-value column, 5 int2 by value.
        Fill(0, 4, TRUE);
        Fill(1, 8, TRUE);
        Fill(2, -1, FALSE);
        Fill(3, 3, TRUE);
        Fill(4, 2, TRUE);
        desc.natts = 5;
        desc.attrs = ptrs;
    }
    // Takes a zero-based index and stores attnum as i + 1, so Fill(2, ...) describes column 3.
    void Fill(int i, Int16_t len, Bool8_t byval)
    {
        atts[i].attlen = len;
        atts[i].attbyval = byval;
        atts[i].attnum = (AttrNumber)(i + 1);
        ptrs[i] = &atts[i];
    }
    FormData_pg_attribute atts[5];
    Form_pg_attribute ptrs[5];
    tupleDesc desc{};
};

TEST_F(DatumToAttrTest, NullGivesNoAddressAndNothingToFree)
{
    // Starts with the opposite of the expected value, so the check fails if the call leaves the
    // flag unwritten.
    Bool_t bFree = TRUE;
    EXPECT_EQ(DatumToAttr(42, TRUE, &desc, 2, &bFree), nullptr);
    EXPECT_FALSE(bFree);
}

TEST_F(DatumToAttrTest, AddressNumbersAndByReferenceColumnsHandBackTheDatum)
{
    char text[] = "value";
    const Datum dt = reinterpret_cast<Datum>(text);
    for (Int16_t n : {Int16_t(-5), Int16_t(-1), Int16_t(3)}) {
        Bool_t bFree = TRUE;
        EXPECT_EQ(DatumToAttr(dt, FALSE, &desc, n, &bFree), reinterpret_cast<Attribute_t>(text)) << n;
        EXPECT_FALSE(bFree) << n;
    }
}

TEST_F(DatumToAttrTest, ByValueNumbersAreCopiedWithTheirWidth)
{
    const Datum dt = 0x1122334455667788ull;
    // For system numbers -4 and -3 the width is fixed; for positive numbers it is the column's
    // attlen.
    struct Case {
        Int16_t n;
        Size_t len;
    } cases[] = {{-4, 2}, {-3, 4}, {1, 4}, {2, 8}, {5, 2}};
    for (const Case &c : cases) {
        Bool_t bFree = FALSE;
        Attribute_t p = DatumToAttr(dt, FALSE, &desc, c.n, &bFree);
        ASSERT_NE(p, nullptr) << c.n;
        EXPECT_TRUE(bFree) << c.n;
        EXPECT_EQ(std::memcmp(p, &dt, c.len), 0) << c.n; // the low bytes, in memory order
        // TRUE in bFree makes the caller the owner of the copy.
        OSFreeHeap(p);
    }
}

TEST_F(DatumToAttrTest, AttributeOneIsAlwaysAFourByteCopy)
{
    // Column 1 now claims 8 bytes, yet only four are expected, so no more are read back.
    Fill(0, 8, TRUE);
    Bool_t bFree = FALSE;
    const Datum dt = 0xAABBCCDD00112233ull;
    Attribute_t p = DatumToAttr(dt, FALSE, &desc, 1, &bFree);
    ASSERT_NE(p, nullptr);
    Uint32_t v = 0;
    std::memcpy(&v, p, 4);
    EXPECT_EQ(v, 0x00112233u);
    OSFreeHeap(p);
}

TEST_F(DatumToAttrTest, NumbersWithoutMeaningAreRefused)
{
    // 6 is just past natts, which is 5; 0 lies between system and user columns.
    for (Int16_t n : {Int16_t(-6), Int16_t(-2), Int16_t(0), Int16_t(6)}) {
        Bool_t bFree = TRUE;
        EXPECT_EQ(DatumToAttr(7, FALSE, &desc, n, &bFree), nullptr) << n;
        EXPECT_FALSE(bFree) << n;
    }
}

} // namespace
