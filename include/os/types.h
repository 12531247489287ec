// Scalar types shared by every layer of kuvat.
//
// The engine runs on 64-bit little-endian Linux only.  Word-sized values are
// 64 bits wide; fixed widths carry their width in the name.  Booleans live in
// a word (Bool_t) or, inside on-disk records, in a field of the stated width.
// Ids and addresses of all ones mean "none".
#pragma once

#include <cstddef>
#include <cstdint>

static_assert(sizeof(void *) == 8, "kuvat needs a 64-bit target");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "kuvat needs a little-endian target");

typedef int64_t Int_t;
typedef uint64_t Uint_t;

typedef Uint_t Count_t;
typedef Uint_t Size_t;
typedef Uint_t Id_t;
typedef Uint_t Mode_t;
typedef Uint_t Off_t;
typedef Uint_t Datum;

typedef int8_t Int8_t;
typedef int16_t Int16_t;
typedef int32_t Int32_t;
typedef int64_t Int64_t;
typedef uint8_t Uint8_t;
typedef uint16_t Uint16_t;
typedef uint32_t Uint32_t;
typedef uint64_t Uint64_t;

typedef uint8_t Count8_t;
typedef uint16_t Count16_t;
typedef uint32_t Count32_t;
typedef uint64_t Count64_t;
typedef uint8_t Size8_t;
typedef uint16_t Size16_t;
typedef uint32_t Size32_t;
typedef uint64_t Size64_t;
typedef uint8_t Id8_t;
typedef uint16_t Id16_t;
typedef uint32_t Id32_t;
typedef uint64_t Id64_t;
typedef uint8_t Mode8_t;
typedef uint16_t Mode16_t;
typedef uint32_t Mode32_t;
typedef uint8_t Off8_t;
typedef uint16_t Off16_t;
typedef uint32_t Off32_t;
typedef uint64_t Off64_t;

typedef Uint_t Bool_t;
typedef uint8_t Bool8_t;
typedef uint16_t Bool16_t;
typedef uint32_t Bool32_t;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

typedef char Char_t;
typedef char *String_t;
typedef unsigned char *Caddr_t;
typedef void *Handle_t;
typedef uint32_t Oid;
typedef int64_t Time_t;
typedef int32_t Thread_t;

// Log sequence number: a byte position in the redo stream.
typedef uint64_t Lsn_t;

#define INVALID_ID8 ((Id8_t)0xFF)
#define INVALID_ID16 ((Id16_t)0xFFFF)
#define INVALID_ID32 ((Id32_t)0xFFFFFFFFu)
#define INVALID_ID64 ((Id64_t)0xFFFFFFFFFFFFFFFFull)
#define INVALID_THREAD ((Thread_t)-1)
