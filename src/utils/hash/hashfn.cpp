// Jenkins lookup3 mixing over three 32-bit lanes, and the engine's hashes
// built on it.  hash_any_string and the array hashes seed all three lanes
// with 0x9E3779B9 + length + 3923095 and end with final(); the
// case-insensitive hash keeps the older set-up (a = b = 0x9E3779B9,
// c = 3923095, length added to c before the tail) and ends with one mix.
#include "src/utils/hash/hashfn.h"

#include <cstring>

#include "os/bytes.h"

namespace {

constexpr Uint32_t HASH_GOLDEN = 0x9E3779B9u;
constexpr Uint32_t HASH_INITVAL = 3923095u;

inline Uint32_t rot(Uint32_t x, int k)
{
    return (x << k) | (x >> (32 - k));
}

inline void mix(Uint32_t &a, Uint32_t &b, Uint32_t &c)
{
    a -= c;
    a ^= rot(c, 4);
    c += b;
    b -= a;
    b ^= rot(a, 6);
    a += c;
    c -= b;
    c ^= rot(b, 8);
    b += a;
    a -= c;
    a ^= rot(c, 16);
    c += b;
    b -= a;
    b ^= rot(a, 19);
    a += c;
    c -= b;
    c ^= rot(b, 4);
    b += a;
}

inline void final_mix(Uint32_t &a, Uint32_t &b, Uint32_t &c)
{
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
}

// Little-endian word assembled byte by byte, so any alignment works.
inline Uint32_t word_le(const unsigned char *k)
{
    return kv_get_le32(k);
}

// Adds the 0-11 remaining bytes: 0-3 into a, 4-7 into b, 8-10 into c one
// byte higher (the low byte of c receives nothing).
inline void add_tail(const unsigned char *k, Size_t len, Uint32_t &a, Uint32_t &b, Uint32_t &c)
{
    switch (len) {
    case 11:
        c += (Uint32_t)k[10] << 24;
        [[fallthrough]];
    case 10:
        c += (Uint32_t)k[9] << 16;
        [[fallthrough]];
    case 9:
        c += (Uint32_t)k[8] << 8;
        [[fallthrough]];
    case 8:
        b += (Uint32_t)k[7] << 24;
        [[fallthrough]];
    case 7:
        b += (Uint32_t)k[6] << 16;
        [[fallthrough]];
    case 6:
        b += (Uint32_t)k[5] << 8;
        [[fallthrough]];
    case 5:
        b += k[4];
        [[fallthrough]];
    case 4:
        a += (Uint32_t)k[3] << 24;
        [[fallthrough]];
    case 3:
        a += (Uint32_t)k[2] << 16;
        [[fallthrough]];
    case 2:
        a += (Uint32_t)k[1] << 8;
        [[fallthrough]];
    case 1:
        a += k[0];
        break;
    default:
        break;
    }
}

// The common set-up and 12-byte block loop; leaves fewer than 12 bytes.
inline const unsigned char *hash_blocks(const unsigned char *k, Size_t &len, Uint32_t &a, Uint32_t &b,
                                        Uint32_t &c)
{
    a = b = c = HASH_GOLDEN + (Uint32_t)len + HASH_INITVAL;
    while (len >= 12) {
        a += word_le(k);
        b += word_le(k + 4);
        c += word_le(k + 8);
        mix(a, b, c);
        k += 12;
        len -= 12;
    }
    return k;
}

inline Uint32_t unit16_le(const unsigned char *k)
{
    return kv_get_le16(k);
}

// Lower-case ASCII letters, every other byte unchanged.
struct LowerTable {
    unsigned char map[256];
    constexpr LowerTable() : map()
    {
        for (int i = 0; i < 256; i++)
            map[i] = (unsigned char)((i >= 'A' && i <= 'Z') ? i + ('a' - 'A') : i);
    }
};
constexpr LowerTable lowerTable;

} // namespace

Datum hash_any_string(const unsigned char *k, Size_t keylen)
{
    Uint32_t a, b, c;
    Size_t len = keylen;

    k = hash_blocks(k, len, a, b, c);
    add_tail(k, len, a, b, c);
    final_mix(a, b, c);
    return c;
}

Datum hash_any_ci(const unsigned char *k, Size_t keylen)
{
    const unsigned char *low = lowerTable.map;
    Uint32_t a = HASH_GOLDEN, b = HASH_GOLDEN, c = HASH_INITVAL;
    Size_t len = keylen;
    unsigned char tail[12];

    while (len >= 12) {
        a += low[k[0]] | ((Uint32_t)low[k[1]] << 8) | ((Uint32_t)low[k[2]] << 16) |
             ((Uint32_t)low[k[3]] << 24);
        b += low[k[4]] | ((Uint32_t)low[k[5]] << 8) | ((Uint32_t)low[k[6]] << 16) |
             ((Uint32_t)low[k[7]] << 24);
        c += low[k[8]] | ((Uint32_t)low[k[9]] << 8) | ((Uint32_t)low[k[10]] << 16) |
             ((Uint32_t)low[k[11]] << 24);
        mix(a, b, c);
        k += 12;
        len -= 12;
    }
    c += (Uint32_t)keylen;
    for (Size_t i = 0; i < len; i++)
        tail[i] = low[k[i]];
    add_tail(tail, len, a, b, c);
    mix(a, b, c);
    return c;
}

Datum hash_array_value32(const void *key, Size_t keylen)
{
    const unsigned char *k = (const unsigned char *)key;
    Uint32_t a, b, c;
    Size_t len = keylen;

    k = hash_blocks(k, len, a, b, c);
    if (len == 8) {
        a += word_le(k);
        b += word_le(k + 4);
    } else if (len == 4) {
        a += word_le(k);
    }
    final_mix(a, b, c);
    return c;
}

Datum hash_array_value16(const void *key, Size_t keylen)
{
    const unsigned char *k = (const unsigned char *)key;
    Uint32_t a, b, c;
    Size_t len = keylen;

    k = hash_blocks(k, len, a, b, c);
    switch (len) {
    case 10:
        c += unit16_le(k + 8) << 8;
        b += word_le(k + 4);
        a += word_le(k);
        break;
    case 8:
        b += word_le(k + 4);
        a += word_le(k);
        break;
    case 6:
        b += unit16_le(k + 4);
        a += word_le(k);
        break;
    case 4:
        a += word_le(k);
        break;
    case 2:
        a += unit16_le(k);
        break;
    default:
        break;
    }
    final_mix(a, b, c);
    return c;
}

Datum hash_uint32(Uint32_t k)
{
    Uint32_t a, b, c;

    a = b = c = HASH_GOLDEN + 4u + HASH_INITVAL;
    a += k;
    final_mix(a, b, c);
    return c;
}

Datum hash_value64(const void *key)
{
    return hash_any_string((const unsigned char *)key, 8);
}

// The first argument points to a TimeTzADT: its 64-bit time and 32-bit zone.
Datum timetz_hash(FunctionCallInfo fcinfo)
{
    return hash_any_string((const unsigned char *)fcinfo->arg[0], 12);
}

Uint32_t tag_hash(const void *key, Size_t keysize)
{
    return (Uint32_t)hash_array_value32(key, keysize);
}

Uint32_t string_hash(const void *key, Size_t)
{
    const char *s = (const char *)key;
    return (Uint32_t)hash_any_string((const unsigned char *)s, strlen(s));
}

double DatumGetFloat8(Datum d)
{
    double v;
    memcpy(&v, &d, sizeof v);
    return v;
}

Datum hashchar_simp(Datum d)
{
    return hash_uint32((Uint32_t)(Int32_t)(Int8_t)(Uint8_t)d);
}

Datum hashint1_simp(Datum d)
{
    return hashchar_simp(d);
}

Datum hashint2_simp(Datum d)
{
    return hash_uint32((Uint32_t)(Int32_t)(Int16_t)(Uint16_t)d);
}

Datum hashint4_simp(Datum d)
{
    return hash_uint32((Uint32_t)d);
}

Datum hashoid_simp(Datum d)
{
    return hash_uint32((Uint32_t)d);
}

// Folds the high half into the low one so that a value that fits in 32 bits
// hashes as the 32-bit integer of the same value (-1 included).
Datum hashint8_simp(Datum d)
{
    Int64_t v = (Int64_t)d;
    Uint32_t lo = (Uint32_t)d;
    Uint32_t hi = (Uint32_t)(d >> 32);

    lo ^= (v >= 0) ? hi : ~hi;
    return hash_uint32(lo);
}

Datum hashfloat8_simp(Datum d)
{
    double v = DatumGetFloat8(d);

    // 0.0 and -0.0 are equal but differ in their bits.
    if (v == 0.0)
        return 0;
    return hash_value64(&v);
}

Datum hashoidvector_simp(Datum d)
{
    return hash_array_value32((const void *)d, 64 * sizeof(Uint32_t));
}

Datum hashint2vector_simp(Datum d)
{
    return hash_array_value16((const void *)d, 64 * sizeof(Int16_t));
}

// A name is 128 bytes of zero-terminated text; a name that fills all 128
// bytes is hashed whole rather than read past its end.
Datum hashname_simp(Datum d)
{
    const char *s = (const char *)d;
    return hash_any_string((const unsigned char *)s, strnlen(s, 128));
}

Datum hashint4_simp_agg(Datum d)
{
    return (Datum)(Uint32_t) ~(Uint32_t)d;
}
