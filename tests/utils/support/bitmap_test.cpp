/*
 * Checks two kinds of bit set that number their bits in opposite directions, a byte array from the
 * top bit down and an array of 32-bit words from the bottom bit up. For the word map it also
 * covers searching, range updates and merging. A start above the end makes a search run backward
 * but makes a range update do nothing. The tests share no state; each builds its own small array.
 */
#include <gtest/gtest.h>

#include "src/utils/support/bitarray.h"
#include "src/utils/support/bitmap.h"

TEST(BitArray, BitZeroIsMostSignificantBitOfFirstByte)
{
    unsigned char a[3] = {0, 0, 0};
    BitArraySetBit(a, 0);
    EXPECT_EQ(a[0], 0x80);
    BitArraySetBit(a, 15);
    EXPECT_EQ(a[1], 0x01);
    // Bit 17 is byte 2, position 1 from the top: 0x80 >> 1 is 0x40.
    BitArraySetBit(a, 17);
    EXPECT_EQ(a[2], 0x40);
    EXPECT_TRUE(BitArrayBitIsSet(a, 17));
    EXPECT_FALSE(BitArrayBitIsSet(a, 16));
    BitArrayClearBit(a, 0);
    EXPECT_EQ(a[0], 0);
    EXPECT_FALSE(BitArrayBitIsSet(a, 0));
}

TEST(Bitmap, BitZeroIsLeastSignificantBitOfFirstWord)
{
    Count32_t m[2] = {0, 0};
    BMSetOne(m, 0);
    EXPECT_EQ(m[0], 1u);
    // 33 is 1 * 32 + 1, so word 1 gets the value 2.
    BMSetOne(m, 33);
    EXPECT_EQ(m[1], 2u);
    EXPECT_TRUE(BMTestOne(m, 33));
    EXPECT_TRUE(BMTestZero(m, 32));
    BMSetZero(m, 0);
    EXPECT_EQ(m[0], 0u);
}

TEST(Bitmap, FindFirstOneCases)
{
    Count32_t m[4] = {0, 0, 0, 0};
    BMSetOne(m, 40);
    // Forward ranges leave out the end: 3 to 40 misses bit 40, while 3 to 41 finds it. Equal
    // bounds are an empty range.
    struct {
        Count32_t start, end, expect;
    } cases[] = {
        {5, 5, BM_NOT_FOUND},    {3, 41, 40},           {3, 40, BM_NOT_FOUND}, {70, 40, 40}, {40, 41, 40},
        {41, 100, BM_NOT_FOUND}, {39, 3, BM_NOT_FOUND}, {127, 0, 40},          {0, 128, 40},
    };
    for (const auto &c : cases)
        EXPECT_EQ(BMFindFirstOne(m, c.start, c.end), c.expect) << c.start << ".." << c.end;

    BMSetOne(m, 3);
    BMSetOne(m, 95);
    EXPECT_EQ(BMFindFirstOne(m, 0, 128), 3u);  // lowest going forward
    EXPECT_EQ(BMFindFirstOne(m, 127, 0), 95u); // highest going backward
    // Bits 95 and 3 lie just outside this range, which leaves 40.
    EXPECT_EQ(BMFindFirstOne(m, 94, 4), 40u);
    EXPECT_EQ(BMFindFirstOne(m, 96, 128), BM_NOT_FOUND);
    EXPECT_EQ(BMFindFirstOne(m, 31, 3), 3u); // both ends included backward
}

TEST(Bitmap, FindFirstZeroSearchesComplement)
{
    Count32_t m[3] = {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu};
    EXPECT_EQ(BMFindFirstZero(m, 0, 96), BM_NOT_FOUND);
    BMSetZero(m, 50);
    BMSetZero(m, 70);
    EXPECT_EQ(BMFindFirstZero(m, 0, 96), 50u);
    EXPECT_EQ(BMFindFirstZero(m, 51, 96), 70u);
    EXPECT_EQ(BMFindFirstZero(m, 95, 0), 70u);
    // Runs backward strictly between the two zeros at 50 and 70.
    EXPECT_EQ(BMFindFirstZero(m, 69, 51), BM_NOT_FOUND);
}

TEST(Bitmap, SetRangeCases)
{
    Count32_t m[3] = {0, 0, 0};
    // The end falls on a word boundary, so word 1 must stay untouched.
    BMSetRangeOne(m, 0, 32);
    EXPECT_EQ(m[0], 0xFFFFFFFFu);
    EXPECT_EQ(m[1], 0u);

    BMSetRangeOne(m, 32, 96);
    // Clears bits 30 to 33: the top two of word 0 and the low two of word 1.
    BMSetRangeZero(m, 30, 34);
    EXPECT_EQ(m[0], 0x3FFFFFFFu);
    EXPECT_EQ(m[1], 0xFFFFFFFCu);

    Count32_t n[3] = {0, 0, 0};
    BMSetRangeOne(n, 4, 8);
    EXPECT_EQ(n[0], 0xF0u);
    BMSetRangeOne(n, 20, 80); // first word from bit 20, a whole word, last to bit 15
    EXPECT_EQ(n[0], 0xFFF000F0u);
    EXPECT_EQ(n[1], 0xFFFFFFFFu);
    EXPECT_EQ(n[2], 0x0000FFFFu);
    BMSetRangeZero(n, 8, 8); // empty range
    BMSetRangeOne(n, 9, 3);  // start above end
    EXPECT_EQ(n[0], 0xFFF000F0u);
}

TEST(Bitmap, MergeOrsWordByWord)
{
    Count32_t src[2] = {0x0F0F0000u, 0x1u};
    Count32_t dest[3] = {0x000000F0u, 0x2u, 0x7u};
    // The length counts words, so dest[2] keeps its value.
    BMMergeOne(src, dest, 2);
    EXPECT_EQ(dest[0], 0x0F0F00F0u);
    EXPECT_EQ(dest[1], 0x3u);
    EXPECT_EQ(dest[2], 0x7u);
}
