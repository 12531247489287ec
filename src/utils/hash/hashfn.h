// 32-bit hash functions of the storage engine.
//
// Byte strings (exact and case-insensitive), arrays of 32-bit and 16-bit
// units, single 32-bit and 64-bit values, and the per-type key hashes of the
// catalog cache (the *_simp functions, which take one value as a Datum).
// The mixing is Bob Jenkins' lookup3; words are read little-endian.  Every
// function reads its key once, allocates nothing, and returns an unsigned
// 32-bit value.
#pragma once

#include "os/types.h"

// Argument block of the few hashes that are called with call information:
// the arguments as Datums (a by-reference value is its address).
#define HASH_FUNC_MAX_ARGS 8
typedef struct FunctionCallInfoData {
    Count_t nargs;
    Datum arg[HASH_FUNC_MAX_ARGS];
} FunctionCallInfoData;
typedef FunctionCallInfoData *FunctionCallInfo;

Datum hash_any_string(const unsigned char *k, Size_t keylen);
Datum hash_any_ci(const unsigned char *k, Size_t keylen);
Datum hash_array_value32(const void *key, Size_t keylen);
Datum hash_array_value16(const void *key, Size_t keylen);
Datum hash_uint32(Uint32_t k);
Datum hash_value64(const void *key);
Datum timetz_hash(FunctionCallInfo fcinfo);

// tag_hash: hash of a fixed-size binary key (allocation stack records).
Uint32_t tag_hash(const void *key, Size_t keysize);
// string_hash: hash of a zero-terminated text; keysize is not used.
Uint32_t string_hash(const void *key, Size_t keysize);

double DatumGetFloat8(Datum d);

Datum hashchar_simp(Datum d);
Datum hashint1_simp(Datum d);
Datum hashint2_simp(Datum d);
Datum hashint4_simp(Datum d);
Datum hashoid_simp(Datum d);
Datum hashint8_simp(Datum d);
Datum hashfloat8_simp(Datum d);
Datum hashoidvector_simp(Datum d);
Datum hashint2vector_simp(Datum d);
Datum hashname_simp(Datum d);
Datum hashint4_simp_agg(Datum d);
