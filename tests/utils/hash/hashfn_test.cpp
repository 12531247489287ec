// The engine's hashes against known lookup3 values and the properties the
// catalog cache and the dynamic hash table rely on.
#include "src/utils/hash/hashfn.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

const unsigned char *U(const char *s)
{
    return (const unsigned char *)s;
}

// final() of the set-up value of an empty key, written out independently.
Uint32_t empty_key_hash()
{
    auto rot = [](Uint32_t x, int k) { return (x << k) | (x >> (32 - k)); };
    Uint32_t a = 0x9E735650u, b = a, c = a;
    c ^= b;
    c -= rot(b, 14);
    a ^= c;
    a -= rot(c, 11);
    b ^= a;
    b -= rot(a, 25);
    c ^= b;
    c -= rot(b, 16);
    a ^= c;
    a -= rot(c, 4);
    b ^= a;
    b -= rot(a, 14);
    c ^= b;
    c -= rot(b, 24);
    return c;
}

} // namespace

TEST(HashFn, KnownByteStringValues)
{
    EXPECT_EQ(hash_any_string(U("abc"), 3), 0xD12FEB97u);
    EXPECT_EQ(hash_any_string(U(""), 0), empty_key_hash());
    EXPECT_EQ(hash_any_ci(U("ABC"), 3), 0xDA225E69u);
    EXPECT_EQ(hash_any_ci(U("abc"), 3), 0xDA225E69u);
}

TEST(HashFn, Uint32EqualsHashOfItsLittleEndianBytes)
{
    const unsigned char zero[4] = {0, 0, 0, 0};
    EXPECT_EQ(hash_uint32(0), 0xEFBEC0AFu);
    EXPECT_EQ(hash_any_string(zero, 4), 0xEFBEC0AFu);
    const unsigned char k[4] = {0x78, 0x56, 0x34, 0x12};
    EXPECT_EQ(hash_uint32(0x12345678u), hash_any_string(k, 4));
}

TEST(HashFn, CaseInsensitiveHashFoldsOnlyAsciiLettersOverBlocksAndTail)
{
    // 29 bytes: two 12-byte blocks and a 5-byte tail.
    const char *upper = "THE QUICK BROWN FOX JUMPS OVE";
    const char *lower = "the quick brown fox jumps ove";
    EXPECT_EQ(hash_any_ci(U(upper), 29), hash_any_ci(U(lower), 29));
    EXPECT_NE(hash_any_ci(U(upper), 29), hash_any_ci(U("the quick brown fox jumps ovf"), 29));
    // Bytes above 0x7F are not letters.
    EXPECT_NE(hash_any_ci(U("\xC4"), 1), hash_any_ci(U("\xE4"), 1));
}

TEST(HashFn, ByteHashesUseEveryByteOfTheTailAndOfFullBlocks)
{
    // Keys of 12 to 23 bytes: changing any byte changes the hash.
    for (Size_t len = 1; len <= 23; len++) {
        unsigned char a[24] = {0}, b[24] = {0};
        for (Size_t i = 0; i < len; i++)
            a[i] = b[i] = (unsigned char)(i + 1);
        for (Size_t i = 0; i < len; i++) {
            b[i] ^= 0x01;
            EXPECT_NE(hash_any_string(a, len), hash_any_string(b, len)) << "len " << len << " byte " << i;
            b[i] ^= 0x01;
        }
    }
}

TEST(HashFn, ArrayHash32IgnoresPartialTrailingWords)
{
    unsigned char a[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    unsigned char b[9] = {1, 2, 3, 4, 5, 6, 7, 8, 10};
    EXPECT_EQ(hash_array_value32(a, 9), hash_array_value32(b, 9));
    // Whole words count: 8 bytes use both words.
    b[7] = 0;
    EXPECT_NE(hash_array_value32(a, 8), hash_array_value32(b, 8));
    // A 4-byte array hashes like the word itself.
    Uint32_t w = 0xCAFEBABEu;
    EXPECT_EQ(hash_array_value32(&w, 4), hash_uint32(w));
    // tag_hash is the array hash.
    EXPECT_EQ(tag_hash(a, 9), hash_array_value32(a, 9));
}

TEST(HashFn, ArrayHash16UsesWholeUnitsOfTheRemainder)
{
    Int16_t u[5] = {1, 2, 3, 4, 5};
    Int16_t v[5] = {1, 2, 3, 4, 6};
    // Remainder 10: the fifth unit counts.
    EXPECT_NE(hash_array_value16(u, 10), hash_array_value16(v, 10));
    // Remainder 2: the unit goes into a, as the byte hash of its two bytes.
    const unsigned char unit0[2] = {1, 0};
    EXPECT_EQ(hash_array_value16(u, 2), hash_any_string(unit0, 2));
    // Remainder 4: the word of units 0-1.
    EXPECT_EQ(hash_array_value16(u, 4), hash_uint32(0x00020001u));
    // An odd remainder adds nothing.
    unsigned char odd1[3] = {1, 0, 7}, odd2[3] = {9, 9, 9};
    EXPECT_EQ(hash_array_value16(odd1, 3), hash_array_value16(odd2, 3));
}

TEST(HashFn, PerTypeKeyHashes)
{
    EXPECT_EQ(hashint8_simp((Datum)(Int64_t)-1), hash_uint32(0xFFFFFFFFu));
    EXPECT_EQ(hashint8_simp(0), hash_uint32(0));
    EXPECT_EQ(hashint8_simp((Datum)5), hashint4_simp(5));
    EXPECT_NE(hashint8_simp((Datum)0x100000000ull), hashint8_simp(0));

    double pz = 0.0, nz = -0.0, one = 1.0;
    Datum dpz, dnz, done;
    memcpy(&dpz, &pz, 8);
    memcpy(&dnz, &nz, 8);
    memcpy(&done, &one, 8);
    EXPECT_EQ(hashfloat8_simp(dpz), 0u);
    EXPECT_EQ(hashfloat8_simp(dnz), 0u);
    EXPECT_EQ(hashfloat8_simp(done), hash_value64(&one));
    EXPECT_EQ(DatumGetFloat8(done), 1.0);

    // Sign extension of the low byte and the low 16 bits.
    EXPECT_EQ(hashchar_simp(0xFF), hash_uint32(0xFFFFFFFFu));
    EXPECT_EQ(hashint1_simp(0x1FF), hash_uint32(0xFFFFFFFFu));
    EXPECT_EQ(hashint2_simp(0x8000), hash_uint32(0xFFFF8000u));
    EXPECT_EQ(hashoid_simp(0x1234567800000042ull), hash_uint32(0x42));
    EXPECT_EQ(hashint4_simp_agg(0), 0xFFFFFFFFu);

    char name[128] = "pg_class";
    EXPECT_EQ(hashname_simp((Datum)name), hash_any_string(U("pg_class"), 8));
    EXPECT_EQ(string_hash("pg_class", 999), hash_any_string(U("pg_class"), 8));

    Uint32_t oids[64] = {0};
    oids[63] = 7;
    EXPECT_EQ(hashoidvector_simp((Datum)oids), hash_array_value32(oids, 256));
    Int16_t keys[64] = {0};
    keys[0] = 3;
    EXPECT_EQ(hashint2vector_simp((Datum)keys), hash_array_value16(keys, 128));
}

TEST(HashFn, TimetzHashCoversTimeAndZone)
{
    struct {
        Int64_t time;
        Int32_t zone;
    } t = {123456789, -3600};
    FunctionCallInfoData fc{};
    fc.nargs = 1;
    fc.arg[0] = (Datum)&t;
    EXPECT_EQ(timetz_hash(&fc), hash_any_string((const unsigned char *)&t, 12));
}
