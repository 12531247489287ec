// The comparison look-up and the comparisons' edge cases, in the "C"
// collation (the process never sets a locale).  simp_cmp_locale_test.cpp
// covers the strcoll path.
#include "src/utils/util/simp_cmp.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace {

// A variable-length value: 4-byte header (optionally with flag bits) and data.
std::vector<unsigned char> varlena_of(const std::string &data, Uint32_t flags = 0)
{
    // The header holds the total size, its own 4 bytes included, so "abc" gets 7. The data carries
    // no terminating zero, and a comparison has to stop by the length.
    std::vector<unsigned char> v(4 + data.size());
    Uint32_t hdr = (Uint32_t)(4 + data.size()) | flags;
    memcpy(v.data(), &hdr, 4);
    memcpy(v.data() + 4, data.data(), data.size());
    return v;
}

// The header counts the 8 fixed bytes plus the data, while the bit count is stored apart. "\xA0"
// with 3 bits becomes a 9-byte value with the number 3 at offset 4.
std::vector<unsigned char> varbit_of(const std::string &bytes, Int32_t bits)
{
    std::vector<unsigned char> v(8 + bytes.size());
    Uint32_t hdr = (Uint32_t)(8 + bytes.size());
    memcpy(v.data(), &hdr, 4);
    memcpy(v.data() + 4, &bits, 4);
    memcpy(v.data() + 8, bytes.data(), bytes.size());
    return v;
}

// A numeric value: sign class, integer words, fraction words with their
// digit counts.
std::vector<unsigned char> numeric_of(Uint16_t sign, Int16_t intg, Int16_t frac, std::vector<Int32_t> words)
{
    // The fixed part is 12 bytes: total length, integer digits at offset 4, fraction digits at 6,
    // sign at 8 and two zero bytes at 10. The words start at offset 12, integer part first.
    std::vector<unsigned char> v(12 + 4 * words.size());
    Int32_t varlen = (Int32_t)v.size();
    Uint16_t notused = 0;
    memcpy(v.data(), &varlen, 4);
    memcpy(v.data() + 4, &intg, 2);
    memcpy(v.data() + 6, &frac, 2);
    memcpy(v.data() + 8, &sign, 2);
    memcpy(v.data() + 10, &notused, 2);
    if (!words.empty())
        memcpy(v.data() + 12, words.data(), 4 * words.size());
    return v;
}

// Callers name T explicitly, since its width must be the one the comparison reads through the
// address. The parameters are copies that live until the call returns.
template <typename T>
Int_t cmp(fnSimpCmpByAddr fn, T a, T b)
{
    return fn((Caddr_t)&a, (Caddr_t)&b);
}

Int_t cmpv(fnSimpCmpByAddr fn, std::vector<unsigned char> a, std::vector<unsigned char> b)
{
    return fn(a.data(), b.data());
}

int sign(Int_t v)
{
    return v < 0 ? -1 : v > 0 ? 1 : 0;
}

} // namespace

TEST(SimpCmpLookup, TypeAndSubtypeTable)
{
    // Subtype 0 and a subtype equal to the type give the same function for the integers. The rows
    // 17/9 and 26/5 show types whose result is the plain comparison although a subtype is given.
    struct {
        Oid typid, subtype;
        fnSimpCmpByAddr fn;
    } cases[] = {
        {16, 0, bool_simp_cmp},
        {17, 9, bytea_simp_cmp},
        {18, 0, char_simp_cmp},
        {19, 0, name_simp_cmp},
        {20, 0, int8_simp_cmp},
        {20, 21, int82_simp_cmp},
        {20, 23, int84_simp_cmp},
        {21, 0, int2_simp_cmp},
        {21, 23, int24_simp_cmp},
        {21, 20, int28_simp_cmp},
        {22, 0, int2vector_simp_cmp},
        {23, 0, int4_simp_cmp},
        {23, 21, int42_simp_cmp},
        {23, 20, int48_simp_cmp},
        {24, 0, oid_simp_cmp},
        {26, 5, oid_simp_cmp},
        {25, 0, text_simp_cmp},
        {30, 0, oidvector_simp_cmp},
        {700, 0, float4_simp_cmp},
        {700, 701, float48_simp_cmp},
        {701, 0, float8_simp_cmp},
        {701, 700, float84_simp_cmp},
        {702, 0, abstime_simp_cmp},
        {972, 0, int1_simp_cmp},
        {1042, 0, bpchar_simp_cmp},
        {1043, 0, varchar_simp_cmp},
        {1082, 0, date_simp_cmp},
        {1083, 0, time_simp_cmp},
        {1114, 0, timestamp_simp_cmp},
        {1184, 0, timestamp_simp_cmp},
        {1186, 0, intervalytm_simp_cmp},
        {1188, 0, intervaldts_simp_cmp},
        {1266, 0, timetz_simp_cmp},
        {1365, 0, binchar_simp_cmp},
        {1560, 0, bit_simp_cmp},
        {1562, 0, bit_simp_cmp},
        {1700, 0, numeric_simp_cmp},
        {2174, 0, lpfloat_simp_cmp},
        {2175, 0, hpfloat_simp_cmp},
        {3100, 0, varbinary_simp_cmp},
        {3200, 0, int4_simp_cmp},
        {20, 20, int8_simp_cmp},
        {21, 21, int2_simp_cmp},
        {23, 23, int4_simp_cmp},
        // No comparison: unknown types, and integers against a non-integer.
        {27, 0, nullptr},
        {1187, 0, nullptr},
        {0, 0, nullptr},
        {21, 700, nullptr},
        {23, 25, nullptr},
        {20, 1700, nullptr},
    };
    // The pair is added to the message because a bare function address would not tell which row
    // failed.
    for (const auto &c : cases)
        EXPECT_EQ(get_simp_cmp_func(c.typid, c.subtype), c.fn) << c.typid << "/" << c.subtype;
}

TEST(SimpCmp, TextInCCollation)
{
    // An assertion that stops the test, as the exact results below hold for the byte-wise path and
    // not for strcoll.
    ASSERT_TRUE(lc_collate_is_c());
    // With an equal common part the lengths decide, and the result is exactly 1 or -1. For a
    // differing byte only the sign is checked.
    EXPECT_EQ(cmpv(text_simp_cmp, varlena_of("abc"), varlena_of("ab")), 1);
    EXPECT_EQ(cmpv(text_simp_cmp, varlena_of("ab"), varlena_of("abc")), -1);
    EXPECT_LT(cmpv(text_simp_cmp, varlena_of("abc"), varlena_of("abd")), 0);
    // Comparison ends at the zero byte, so x and y are not looked at, and both lengths are 4. The
    // bytea test below expects the opposite for bytes after a zero.
    EXPECT_EQ(cmpv(text_simp_cmp, varlena_of(std::string("ab\0x", 4)), varlena_of(std::string("ab\0y", 4))),
              0);
    EXPECT_EQ(cmpv(text_simp_cmp, varlena_of(""), varlena_of("")), 0);
    // Flag bits of the header are not part of the length.
    EXPECT_EQ(cmpv(varchar_simp_cmp, varlena_of("abc", 0xC0000000u), varlena_of("abc")), 0);
    // bpchar leaves out trailing blanks.
    EXPECT_EQ(cmpv(bpchar_simp_cmp, varlena_of("ab "), varlena_of("ab")), 0);
    // A tab is not a blank and stays. The left side shrinks to 2 characters against 3, so the
    // length gives -1; without the trimming, blank (32) against tab (9) would give a positive
    // result.
    EXPECT_EQ(cmpv(bpchar_simp_cmp, varlena_of("ab   "), varlena_of("ab\t")), -1);
    // The same pair that is equal as bpchar differs as text, where the trailing blank counts: 3
    // characters against 2.
    EXPECT_EQ(cmpv(text_simp_cmp, varlena_of("ab "), varlena_of("ab")), 1);
    // Texts longer than the stack copy take the same path in "C".
    std::string longa(3000, 'q'), longb = longa;
    // Only the last byte differs, so a comparison that stopped at a shortened copy would report
    // equality.
    longb[2999] = 'r';
    EXPECT_LT(cmpv(text_simp_cmp, varlena_of(longa), varlena_of(longb)), 0);
}

TEST(SimpCmp, NamesAndBytea)
{
    // The name takes indexes 0 to 7 and its terminator index 8, which is why the filling starts at
    // 9.
    char a[128] = "pg_class", b[128] = "pg_class";
    memset(a + 9, 'x', 10); // bytes after the terminator do not count
    EXPECT_EQ(name_simp_cmp((Caddr_t)a, (Caddr_t)b), 0);
    strcpy(b, "pg_type");
    EXPECT_LT(name_simp_cmp((Caddr_t)a, (Caddr_t)b), 0);

    // The explicit length of 3 keeps the zero byte and what follows; built from the bare literal
    // the string would end after "a".
    EXPECT_EQ(cmpv(bytea_simp_cmp, varlena_of(std::string("a\0b", 3)), varlena_of(std::string("a\0b", 3))),
              0);
    EXPECT_GT(cmpv(bytea_simp_cmp, varlena_of(std::string("a\0c", 3)), varlena_of(std::string("a\0b", 3))),
              0);
    EXPECT_EQ(cmpv(bytea_simp_cmp, varlena_of("ab"), varlena_of("abc")), -1);
    EXPECT_EQ(cmpv(bytea_simp_cmp, varlena_of("abc"), varlena_of("ab")), 1);
    // Bytes count as unsigned. Read as signed, 0xFF would be -1 and sort below 1.
    EXPECT_GT(cmpv(bytea_simp_cmp, varlena_of("\xFF"), varlena_of("\x01")), 0);
}

TEST(SimpCmp, BinaryCharactersAndBinaryNumbers)
{
    // Here the last byte weighs most: 00 01 is 256 and beats 1, while 01 00 00 is still 1, so
    // trailing zero bytes change nothing.
    EXPECT_EQ(cmpv(binchar_simp_cmp, varlena_of(std::string("\0\1", 2)), varlena_of("\1")), 1);
    EXPECT_EQ(cmpv(binchar_simp_cmp, varlena_of(std::string("\1\0\0", 3)), varlena_of("\1")), 0);
    EXPECT_EQ(cmpv(binchar_simp_cmp, varlena_of("\1\2"), varlena_of("\3\2")), -1); // from the last byte back
    EXPECT_EQ(cmpv(binchar_simp_cmp, varlena_of("\1\x81"), varlena_of("\1\x7F")), 1);
    // Bytes one side lacks count as zero, which makes the empty value equal to a single zero byte.
    EXPECT_EQ(cmpv(binchar_simp_cmp, varlena_of(""), varlena_of(std::string("\0", 1))), 0);

    // Here the first byte weighs most, the reverse of binchar. Leading zeros drop out, so 00 01
    // equals 01, but a trailing zero counts: 01 02 00 is greater than 01 02.
    EXPECT_EQ(cmpv(varbinary_simp_cmp, varlena_of(std::string("\0\1", 2)), varlena_of("\1")), 0);
    EXPECT_EQ(cmpv(varbinary_simp_cmp, varlena_of(std::string("\1\2\0", 3)), varlena_of("\1\2")), 1);
    EXPECT_EQ(cmpv(varbinary_simp_cmp, varlena_of("\1\2"), varlena_of("\1\3")), -1);
    // 255 against 256: the number of significant bytes outweighs the larger first byte.
    EXPECT_EQ(cmpv(varbinary_simp_cmp, varlena_of("\xFF"), varlena_of(std::string("\1\0", 2))), -1);
    EXPECT_EQ(cmpv(varbinary_simp_cmp, varlena_of(std::string("\0\0", 2)), varlena_of("")), 0);
}

TEST(SimpCmp, BitStrings)
{
    EXPECT_EQ(cmpv(bit_simp_cmp, varbit_of("\xA0", 3), varbit_of("\xA0", 3)), 0);
    // The data bytes are the same, so the bit counts decide, 3 against 4.
    EXPECT_EQ(cmpv(bit_simp_cmp, varbit_of("\xA0", 3), varbit_of("\xA0", 4)), -1);
    EXPECT_EQ(cmpv(bit_simp_cmp, varbit_of("\xA0\x80", 9), varbit_of("\xA0", 8)), 1);
    // The differing first byte, 0xB0 against 0xA0, outweighs the larger bit count on the other
    // side.
    EXPECT_GT(cmpv(bit_simp_cmp, varbit_of("\xB0", 4), varbit_of("\xA0\x00", 12)), 0);
}

TEST(SimpCmp, CharactersAndIntegers)
{
    // The expected values are the byte difference narrowed to a signed byte: 0xFF - 0x01 is 254,
    // which becomes -2, while 0x80 - 0x7F stays 1.
    EXPECT_EQ(cmp<Uint8_t>(char_simp_cmp, 0xFF, 0x01), -2);
    EXPECT_EQ(cmp<Uint8_t>(char_simp_cmp, 0x80, 0x7F), 1);
    EXPECT_EQ(cmp<Uint8_t>(char_simp_cmp, 'a', 'a'), 0);
    // The result is the full difference, not narrowed to the operand's width; int2 below does the
    // same with -32768 - 32767 = -65535.
    EXPECT_EQ(cmp<Int8_t>(int1_simp_cmp, -128, 127), -255);
    EXPECT_EQ(cmp<Int8_t>(bool_simp_cmp, 1, 0), 1);
    EXPECT_EQ(cmp<Int16_t>(int2_simp_cmp, -32768, 32767), -65535);
    // From four bytes on the result is just -1, 0 or 1. The difference of these two extremes would
    // not fit into 32 bits.
    EXPECT_EQ(cmp<Int32_t>(int4_simp_cmp, INT32_MIN, INT32_MAX), -1);
    EXPECT_EQ(cmp<Int64_t>(int8_simp_cmp, INT64_MAX, INT64_MIN), 1);
    // Oids are unsigned; as a signed number the left side would be -1 and the smaller one.
    EXPECT_EQ(cmp<Oid>(oid_simp_cmp, 0xFFFFFFFFu, 1), 1);

    // Cross-type: each side is read at its own width.
    struct {
        Int64_t a;
        Int16_t b;
    } i82 = {-70000, -5};
    EXPECT_EQ(int82_simp_cmp((Caddr_t)&i82.a, (Caddr_t)&i82.b), -1);
    Int16_t s = 5;
    // Too large for 16 bits on purpose: its low half read as Int16_t is -31072, which would turn
    // the int24 and int42 answers around.
    Int32_t l = 100000;
    Int64_t q = -1;
    EXPECT_EQ(int24_simp_cmp((Caddr_t)&s, (Caddr_t)&l), -1);
    EXPECT_EQ(int28_simp_cmp((Caddr_t)&s, (Caddr_t)&q), 1);
    EXPECT_EQ(int42_simp_cmp((Caddr_t)&l, (Caddr_t)&s), 1);
    EXPECT_EQ(int48_simp_cmp((Caddr_t)&l, (Caddr_t)&q), 1);
    EXPECT_EQ(int84_simp_cmp((Caddr_t)&q, (Caddr_t)&l), -1);

    // Unaligned values read correctly.
    unsigned char buf[24] = {0};
    Int64_t v1 = 7, v2 = 9;
    // The offsets are 10 apart, so wherever the buffer starts, at least one value is off an 8-byte
    // boundary. Bytes 1 to 8 and 11 to 18 do not overlap.
    memcpy(buf + 1, &v1, 8);
    memcpy(buf + 11, &v2, 8);
    EXPECT_EQ(int8_simp_cmp(buf + 1, buf + 11), -1);
}

TEST(SimpCmp, Vectors)
{
    Int16_t a[64] = {0}, b[64] = {0};
    EXPECT_EQ(int2vector_simp_cmp((Caddr_t)a, (Caddr_t)b), 0);
    // Only the last of the 64 elements differs, so the whole vector has to be read.
    a[63] = -1;
    EXPECT_EQ(int2vector_simp_cmp((Caddr_t)a, (Caddr_t)b), -1);
    // The first difference wins: at index 10, 0 is above -3, and the smaller last element of a no
    // longer matters.
    b[10] = -3;
    EXPECT_EQ(int2vector_simp_cmp((Caddr_t)a, (Caddr_t)b), 1);

    Oid x[64] = {0}, y[64] = {0};
    // Elements are unsigned, so the top bit makes this one large, not negative.
    x[63] = 0x80000000u;
    EXPECT_EQ(oidvector_simp_cmp((Caddr_t)x, (Caddr_t)y), 1);
    y[0] = 1;
    EXPECT_EQ(oidvector_simp_cmp((Caddr_t)x, (Caddr_t)y), -1);
}

TEST(SimpCmp, FloatingPoint)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(cmp<double>(float8_simp_cmp, 1.0, 1.0 + 1e-9), 0);
    // The values are only 1e-8 apart, yet their quotient is 0.5, so a small absolute difference
    // alone does not make them equal.
    EXPECT_EQ(cmp<double>(float8_simp_cmp, 1e-8, 2e-8), -1);
    // NaN equals itself and ranks above infinity, which gives every pair a definite order.
    EXPECT_EQ(cmp<double>(float8_simp_cmp, nan, nan), 0);
    EXPECT_EQ(cmp<double>(float8_simp_cmp, nan, inf), 1);
    EXPECT_EQ(cmp<double>(float8_simp_cmp, inf, nan), -1);
    // Both the difference and the quotient of two infinities are NaN, so this equality cannot come
    // from the tolerance arithmetic.
    EXPECT_EQ(cmp<double>(float8_simp_cmp, inf, inf), 0);
    EXPECT_EQ(cmp<double>(float8_simp_cmp, -inf, inf), -1);
    EXPECT_EQ(cmp<double>(float8_simp_cmp, 2.0, 1.0), 1);
    // Relatively close but more than 1e-5 apart: ordered.
    EXPECT_EQ(cmp<double>(hpfloat_simp_cmp, 1e9, 1e9 + 1), -1);
    EXPECT_EQ(cmp<double>(float8_simp_cmp, -0.0, 0.0), 0);

    const float fnan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ(cmp<float>(float4_simp_cmp, 1.0f, std::nextafter(1.0f, 2.0f)), -1);
    // Two neighbours just below 1: their quotient is 1 + 5.96e-8 in double
    // (equal), but rounds to 1 + 1.19e-7 in single precision (ordered).
    const float below1 = std::nextafter(1.0f, 0.0f);
    const float below2 = std::nextafter(below1, 0.0f);
    EXPECT_EQ(double_cmp_internal(below1, below2), 0);
    EXPECT_EQ(cmp<float>(float4_simp_cmp, below1, below2), 1);
    EXPECT_EQ(cmp<float>(float4_simp_cmp, 1.0f, 1.0f), 0);
    EXPECT_EQ(cmp<float>(lpfloat_simp_cmp, 1.0f, 1.5f), -1);
    EXPECT_EQ(cmp<float>(float4_simp_cmp, fnan, 1.0f), 1);
    EXPECT_EQ(cmp<float>(float4_simp_cmp, 1.0f, fnan), -1);

    struct {
        float f;
        double d;
    } mixed = {0.1f, 0.1};
    // 0.1f widened differs from 0.1 by 1.5e-9: equal under the tolerance.
    EXPECT_EQ(float48_simp_cmp((Caddr_t)&mixed.f, (Caddr_t)&mixed.d), 0);
    EXPECT_EQ(float84_simp_cmp((Caddr_t)&mixed.d, (Caddr_t)&mixed.f), 0);
    mixed.d = 0.2;
    EXPECT_EQ(float48_simp_cmp((Caddr_t)&mixed.f, (Caddr_t)&mixed.d), -1);
    EXPECT_EQ(float84_simp_cmp((Caddr_t)&mixed.d, (Caddr_t)&mixed.f), 1);
}

TEST(SimpCmp, Numeric)
{
    // A fraction word holds nine digits, filled from the left, so .5 is stored as 500000000
    // whether frac is 1 or 2. Twelve digits need a second word.
    auto pos15_1 = numeric_of(0x0000, 1, 1, {1, 500000000});
    auto pos15_2 = numeric_of(0x0000, 1, 2, {1, 500000000});
    auto pos15_12 = numeric_of(0x0000, 1, 12, {1, 500000000, 0});
    auto pos2 = numeric_of(0x0000, 1, 0, {2});
    auto pos10 = numeric_of(0x0000, 2, 0, {10});
    auto neg15 = numeric_of(0x4000, 1, 1, {1, 500000000});
    auto neg2 = numeric_of(0x4000, 1, 0, {2});
    auto cls8 = numeric_of(0x8000, 0, 0, {});
    auto clsC = numeric_of(0xC000, 0, 0, {});

    EXPECT_EQ(cmpv(numeric_simp_cmp, pos15_1, pos15_2), 0);
    // The words in common are equal, and the side with the extra fraction word ranks higher even
    // though that word is zero.
    EXPECT_EQ(cmpv(numeric_simp_cmp, pos15_12, pos15_1), 1);
    EXPECT_EQ(cmpv(numeric_simp_cmp, pos15_1, pos2), -1);
    EXPECT_EQ(cmpv(numeric_simp_cmp, pos10, pos2), 1);
    EXPECT_EQ(cmpv(numeric_simp_cmp, pos2, pos15_1), 1); // only the second has fraction digits, 2 > 1
    EXPECT_EQ(cmpv(numeric_simp_cmp, numeric_of(0, 1, 0, {1}), pos15_1), -1);
    EXPECT_EQ(cmpv(numeric_simp_cmp, neg15, neg2), 1); // -1.5 > -2
    EXPECT_EQ(cmpv(numeric_simp_cmp, neg2, pos2), -1);
    EXPECT_EQ(cmpv(numeric_simp_cmp, cls8, neg2), -1); // below every negative value
    // The class 0xC000 lies between the negative and the positive values, as this line and the
    // next show.
    EXPECT_EQ(cmpv(numeric_simp_cmp, clsC, neg2), 1);
    EXPECT_EQ(cmpv(numeric_simp_cmp, clsC, pos2), -1);
    // Within this class the digits are not compared: a value without words equals one holding 5.
    // The next line expects the same of 0xC000.
    EXPECT_EQ(cmpv(numeric_simp_cmp, cls8, numeric_of(0x8000, 1, 0, {5})), 0);
    EXPECT_EQ(cmpv(numeric_simp_cmp, clsC, numeric_of(0xC000, 1, 0, {5})), 0);
    // The scale bits of sign_scale do not matter.
    EXPECT_EQ(cmpv(numeric_simp_cmp, numeric_of(0x0003, 1, 0, {2}), pos2), 0);
    // Multi-word integer parts: the first differing word decides.
    EXPECT_EQ(cmpv(numeric_simp_cmp, numeric_of(0, 10, 0, {1, 0}), numeric_of(0, 10, 0, {0, 999999999})), 1);
}

TEST(SimpCmp, DateAndTime)
{
    // 2147483647 does not follow numeric order: it ranks below 2147483646, which itself compares
    // normally with 5.
    EXPECT_EQ(cmp<Int32_t>(abstime_simp_cmp, 2147483647, 2147483646), -1);
    EXPECT_EQ(cmp<Int32_t>(abstime_simp_cmp, 2147483646, 2147483646), 0);
    EXPECT_EQ(cmp<Int32_t>(abstime_simp_cmp, 2147483646, 5), 1);
    EXPECT_EQ(cmp<Int32_t>(abstime_simp_cmp, -5, 5), -1);
    EXPECT_EQ(cmp<Int64_t>(date_simp_cmp, -1, 1), -1);
    EXPECT_EQ(cmp<Int64_t>(time_simp_cmp, 5, 5), 0);
    EXPECT_EQ(cmp<Int64_t>(timestamp_simp_cmp, INT64_MAX, 0), 1);
    EXPECT_EQ(cmp<Int64_t>(intervalytm_simp_cmp, 3, 4), -1);
    EXPECT_EQ(cmp<Int64_t>(intervaldts_simp_cmp, 4, 3), 1);

    // The time is in microseconds and the zone in seconds, and their sum is compared first: 3600 s
    // + 0 against 0 + 3600 s, a tie that the zone breaks.
    TimeTzADT a{3600000000LL, 0}, b{0, 3600};
    EXPECT_EQ(timetz_simp_cmp((Caddr_t)&a, (Caddr_t)&b), -1); // same instant: larger zone is larger
    EXPECT_EQ(timetz_simp_cmp((Caddr_t)&b, (Caddr_t)&a), 1);
    // One microsecond later than b in the same zone, so the sum alone decides.
    TimeTzADT c{1, 3600};
    EXPECT_EQ(timetz_simp_cmp((Caddr_t)&c, (Caddr_t)&b), 1);
    EXPECT_EQ(timetz_simp_cmp((Caddr_t)&b, (Caddr_t)&b), 0);
}

TEST(SimpCmp, RowIds)
{
    // Packs the page into the low 32 bits, the file into the next 16 and the item into the top 16.
    auto rid = [](Uint32_t page, Uint16_t file, Uint16_t item) {
        return (Uint64_t)page | ((Uint64_t)file << 32) | ((Uint64_t)item << 48);
    };
    // The page decides first, 10 against 9. Compared as plain 64-bit numbers b would be larger,
    // because its item 9 sits in the top bits.
    Uint64_t a = rid(10, 5, 1), b = rid(9, 7, 9);
    EXPECT_EQ(rowid_simp_cmp((Caddr_t)&a, (Caddr_t)&b), 1);
    // With equal pages the result is the file difference, 5 - 7 = -2, and the larger item of a has
    // no say. Equal files below leave the item difference, 1 - 4 = -3.
    b = rid(10, 7, 0);
    EXPECT_EQ(rowid_simp_cmp((Caddr_t)&a, (Caddr_t)&b), -2);
    b = rid(10, 5, 4);
    EXPECT_EQ(rowid_simp_cmp((Caddr_t)&a, (Caddr_t)&b), -3);
    b = a;
    EXPECT_EQ(rowid_simp_cmp((Caddr_t)&a, (Caddr_t)&b), 0);
    EXPECT_EQ(sign(rowid_simp_cmp((Caddr_t)&b, (Caddr_t)&a)), 0);
}
