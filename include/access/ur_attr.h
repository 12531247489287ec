// Attribute storage kinds and their value codecs.
//
// Every attribute type id maps to a storage kind (UR_g_abyAttrIdx):
//
// | Kind | Name         | Area     | In memory              | Stored                           |
// |------|--------------|----------|------------------------|----------------------------------|
// | 0    | var_normal   | variable | length word + bytes    | the bytes only                   |
// | 1    | var_packing  | variable | length word + bytes    | 1/2-byte length header, then     |
// |      |              |          |                        | zero-suppressed or plain bytes   |
// | 2    | var_trailing | variable | length word + bytes    | 1/2-byte trailing-blank count,   |
// |      |              |          |                        | then the bytes before the blanks |
// | 3    | lob          | variable | large-object value     | large-object locator             |
// | 4-6  | fix_64/128/256 | variable | 64/128/256 bytes     | bytes up to the last non-zero    |
// |      |              |          |                        | 4-byte word                      |
// | 7    | fix_12       | variable | 12 bytes               | the same 12 bytes                |
// | 8-11 | fix_1/2/4/8  | fixed    | 1/2/4/8 bytes          | inside the row's fixed area      |
// | 255  | unsupported  |          |                        |                                  |
//
// Length word: a little-endian u32 that counts its own 4 bytes, followed by
// the value; stores accept 4 to 8191.
//
// var_packing stored form, D data bytes, B = ceil(D/8):
//   D < 128:  [D] [B bitmap bytes] [non-zero bytes]
//   D >= 128: [0x80 | D>>8] [D & 0xFF] [bitmap] [non-zero bytes], or, when
//             that is longer than D + 2: [0xC0 | D>>8] [D & 0xFF] [D plain bytes]
// var_trailing stored form, T trailing blanks, K bytes before them:
//   T < 128: [T] [K bytes];  else [0x80 + (T>>8)] [T & 0xFF] [K bytes]
//
// Zero-byte suppression: a run of n bytes is a bitmap of ceil(n/8) bytes
// (bit j of byte k, least significant first, set when byte 8k+j is not
// zero) followed by the non-zero bytes in order.
//
// Loads check the stored bytes against the stored size they are given and
// against the room of a loaded value (UR_LOAD_ROOM): a header, bitmap or
// count that points outside is reported as ACC_ERR_CORRUPT and the load
// answers UR_ATTR_FAILED without reading or writing past either buffer.
#pragma once

#include "os/types.h"

#define UR_KIND_VAR_NORMAL 0
#define UR_KIND_VAR_PACKING 1
#define UR_KIND_VAR_TRAILING 2
#define UR_KIND_LOB 3
#define UR_KIND_FIX_64 4
#define UR_KIND_FIX_128 5
#define UR_KIND_FIX_256 6
#define UR_KIND_FIX_12 7
#define UR_KIND_FIX_1 8
#define UR_KIND_FIX_2 9
#define UR_KIND_FIX_4 10
#define UR_KIND_FIX_8 11
#define UR_KIND_UNSUPPORTED 255
#define UR_VAR_KIND_COUNT 8
#define UR_KIND_COUNT 12

#define UR_ATTR_TYPE_COUNT 3201
// A variable value's length word must stay below this.
#define UR_VALUE_LIMIT 8192
// Failure answer of the load and store functions.
#define UR_ATTR_FAILED 65535
// Room a loaded value may need: the value plus up to 7 bytes written past
// it by a whole last group of 8 decoded bytes.
#define UR_LOAD_ROOM (UR_VALUE_LIMIT + 8)

typedef Size16_t (*URLoadAttrFN_t)(const Uint8_t *sSource, Size16_t wStoredSize, Caddr_t sDest);
typedef Size16_t (*URStoreAttrFN_t)(const Uint8_t *sSource, Caddr_t sDest);
typedef Bool_t (*UREqualAttrFN_t)(const Uint8_t *pAttr1, const Uint8_t *pAttr2);

extern const Mode8_t (&UR_g_abyAttrIdx)[UR_ATTR_TYPE_COUNT];
extern const URLoadAttrFN_t UR_g_fnLoadAttr[UR_VAR_KIND_COUNT];
extern const URStoreAttrFN_t UR_g_fnStoreAttr[UR_VAR_KIND_COUNT];
extern const UREqualAttrFN_t UR_g_fnEqualAttr[UR_KIND_COUNT];
extern const Uint8_t (&UR_g_abyCodeMap)[256];
extern const Uint8_t UR_g_abyByteMap[8];

// The storage kind of a type id (entry 0 for ids of 3201 or more).
Mode8_t ur_attr_kind(Id32_t dwAttrType);
// In-memory width of a fixed kind (8-11), 0 for any other.
Size16_t ur_attr_fixed_size(Mode8_t byKind);

// Zero-byte suppression. ur_attr_code writes ceil(wSize/8) bitmap bytes and
// answers the number of non-zero bytes written to sDest.
Size16_t ur_attr_code(const Uint8_t *sSource, Size16_t wSize, Uint8_t *sBitmap, Uint8_t *sDest);
// The quick-update twin: every bitmap byte 0xFF, all bytes copied.
Size16_t qu_ur_attr_code(const Uint8_t *sSource, Size16_t wSize, Uint8_t *sBitmap, Uint8_t *sDest);
// wSize bitmap bytes decoded into 8 x wSize bytes at sDest.
void ur_attr_decode(const Uint8_t *sBitmap, Size16_t wSize, const Uint8_t *sSource, Uint8_t *sDest);
// Number of non-zero bytes that wSize bitmap bytes announce.
Count_t ur_attr_code_count(const Uint8_t *sBitmap, Count_t wSize);

Size16_t attr_load_var_normal(const Uint8_t *sSource, Size16_t wStoredSize, Caddr_t sDest);
Size16_t attr_load_var_packing(const Uint8_t *sSource, Size16_t wStoredSize, Caddr_t sDest);
Size16_t attr_load_var_trailing(const Uint8_t *sSource, Size16_t wStoredSize, Caddr_t sDest);
Size16_t attr_load_fix_64(const Uint8_t *sSource, Size16_t wStoredSize, Caddr_t sDest);
Size16_t attr_load_fix_128(const Uint8_t *sSource, Size16_t wStoredSize, Caddr_t sDest);
Size16_t attr_load_fix_256(const Uint8_t *sSource, Size16_t wStoredSize, Caddr_t sDest);
Size16_t attr_load_fix_12(const Uint8_t *sSource, Size16_t wStoredSize, Caddr_t sDest);

Size16_t attr_store_var_normal(const Uint8_t *sSource, Caddr_t sDest);
Size16_t attr_store_var_packing(const Uint8_t *sSource, Caddr_t sDest);
Size16_t attr_store_var_trailing(const Uint8_t *sSource, Caddr_t sDest);
Size16_t attr_store_fix_64(const Uint8_t *sSource, Caddr_t sDest);
Size16_t attr_store_fix_128(const Uint8_t *sSource, Caddr_t sDest);
Size16_t attr_store_fix_256(const Uint8_t *sSource, Caddr_t sDest);
Size16_t attr_store_fix_12(const Uint8_t *sSource, Caddr_t sDest);

// The large-object kind's codec belongs to the large-object module, which
// installs it at start-up; until then a large-object value can be neither
// stored nor loaded: the table's slots answer UR_ATTR_FAILED.
void ur_attr_set_lob_codec(URLoadAttrFN_t fnLoad, URStoreAttrFN_t fnStore);
Size16_t ur_load_lob(const Uint8_t *sSource, Size16_t wStoredSize, Caddr_t sDest);
Size16_t ur_store_lob(const Uint8_t *sSource, Caddr_t sDest);

Bool_t attr_equal_var_normal(const Uint8_t *pAttr1, const Uint8_t *pAttr2);
Bool_t attr_equal_lob(const Uint8_t *pAttr1, const Uint8_t *pAttr2);
Bool_t attr_equal_fix_64(const Uint8_t *pAttr1, const Uint8_t *pAttr2);
Bool_t attr_equal_fix_128(const Uint8_t *pAttr1, const Uint8_t *pAttr2);
Bool_t attr_equal_fix_256(const Uint8_t *pAttr1, const Uint8_t *pAttr2);
Bool_t attr_equal_fix_12(const Uint8_t *pAttr1, const Uint8_t *pAttr2);
Bool_t attr_equal_fix_1(const Uint8_t *pAttr1, const Uint8_t *pAttr2);
Bool_t attr_equal_fix_2(const Uint8_t *pAttr1, const Uint8_t *pAttr2);
Bool_t attr_equal_fix_4(const Uint8_t *pAttr1, const Uint8_t *pAttr2);
Bool_t attr_equal_fix_8(const Uint8_t *pAttr1, const Uint8_t *pAttr2);

// Two in-memory values of one type: FALSE for kind 255 and large objects.
Bool_t ur_subrow_equal_attr(Id32_t dwAttrType, const Uint8_t *pAttr1, const Uint8_t *pAttr2);
