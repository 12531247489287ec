// In-memory layouts of the key values that the catalog cache and the index
// code compare and hash (all little-endian, as stored in memory).
//
// Variable-length values (varlena: bytea, text, varchar, bpchar, binchar,
// varbinary):
//   offset 0  u32  vl_len: low 30 bits = total length including this
//                  4-byte header; the top two bits are flags
//   offset 4  ...  data, (vl_len & 0x3FFFFFFF) - 4 bytes
//
// VarBit (bit, varbit):
//   offset 0  u32  vl_len as above (header of 8 bytes)
//   offset 4  i32  bit_len: number of bits
//   offset 8  ...  bit bytes, (vl_len & 0x3FFFFFFF) - 8 of them
//
// NumericData:
//   offset 0  i32  varlen
//   offset 4  i16  intg: number of integer digits
//   offset 6  i16  frac: number of fraction digits
//   offset 8  u16  sign_scale: bits 14-15 the sign class, the rest the scale
//   offset 10 u16  notused
//   offset 12 i32[] buf: ceil(intg/9) integer words, most significant first,
//                  then ceil(frac/9) fraction words, nine digits each
//
// TimeTzADT:
//   offset 0  i64  time (microseconds)
//   offset 8  i32  zone (seconds)
//
// NameData: 128 bytes of zero-terminated text.  int2vector: 64 i16.
// oidvector: 64 u32.  AbsoluteTime: i32 seconds, 0x7FFFFFFE sorts last.
#pragma once

#include <cstddef>

#include "os/types.h"

#define VARLENA_LEN_MASK 0x3FFFFFFFu
#define VARHDRSZ 4
#define VARBITHDRSZ 8
#define NAMEDATALEN 128
#define INDEX_MAX_KEYS 64
#define DEC_DIGITS_PER_WORD 9

typedef struct varlena {
    Uint32_t vl_len;
    char vl_dat[1];
} varlena;
typedef varlena bytea;
typedef varlena text;
typedef varlena VarChar;
typedef varlena BpChar;

typedef struct NameData {
    char data[NAMEDATALEN];
} NameData;

typedef struct int2vector {
    Int16_t values[INDEX_MAX_KEYS];
} int2vector;

typedef struct oidvector {
    Oid values[INDEX_MAX_KEYS];
} oidvector;

typedef Int32_t AbsoluteTime;
#define ABSTIME_SORTS_LAST ((AbsoluteTime)0x7FFFFFFE)

typedef Int64_t DateADT;
typedef Int64_t TimeADT;
typedef Int64_t Timestamp;

typedef struct TimeTzADT {
    Int64_t time;
    Int32_t zone;
} TimeTzADT;

typedef struct VarBit {
    Uint32_t vl_len;
    Int32_t bit_len;
    Uint8_t bit_dat[1];
} VarBit;

typedef Int32_t decimal_digit_t;

#define NUMERIC_SIGN_MASK 0xC000
typedef struct NumericData {
    Int32_t varlen;
    Int16_t intg;
    Int16_t frac;
    Uint16_t sign_scale;
    Uint16_t notused;
    decimal_digit_t buf[1];
} NumericData;

static_assert(sizeof(NameData) == 128);
static_assert(sizeof(int2vector) == 128);
static_assert(sizeof(oidvector) == 256);
static_assert(sizeof(TimeTzADT) == 16 && offsetof(TimeTzADT, zone) == 8);
static_assert(offsetof(varlena, vl_dat) == VARHDRSZ);
static_assert(offsetof(VarBit, bit_len) == 4 && offsetof(VarBit, bit_dat) == VARBITHDRSZ);
static_assert(offsetof(NumericData, intg) == 4 && offsetof(NumericData, frac) == 6);
static_assert(offsetof(NumericData, sign_scale) == 8 && offsetof(NumericData, buf) == 12);
