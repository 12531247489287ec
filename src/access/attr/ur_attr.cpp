// Storage kinds, the kind table and the value codecs (see ur_attr.h).
#include "access/ur_attr.h"

#include <cstring>

#include "access/acc_errors.h"
#include "os/bytes.h"

namespace {

// memcpy that accepts an empty copy from a null address.
inline void copy_bytes(void *d, const void *s, size_t n)
{
    if (n != 0) {
        memcpy(d, s, n);
    }
}

// Wrapping the array in a struct lets a constexpr function return it by value, which a bare array
// does not allow.
struct KindTable {
    Mode8_t a[UR_ATTR_TYPE_COUNT];
};
struct CodeMap {
    Uint8_t a[256];
};

// Built by the compiler: the whole table is first set to unsupported, then the listed type ids are
// overwritten with their kinds. An id at or past UR_ATTR_TYPE_COUNT in a list would be an
// out-of-bounds write during constant evaluation and so stop the build.
constexpr KindTable make_kind_table()
{
    KindTable t{};
    Mode8_t *a = t.a;
    // The value-initialised table holds zeros, and zero is the var_normal kind, so without this
    // loop an unlisted type would be stored as a plain variable value instead of being refused.
    for (auto &k : t.a) {
        k = UR_KIND_UNSUPPORTED;
    }
    const int kVarNormal[] = {17, 25, 32, 705, 1009, 1014, 1015, 1043, 1790};
    // Type id 0 belongs in this list because ur_attr_kind uses entry 0 as the answer for ids
    // outside the table.
    const int kVarPacking[] = {0,    1000, 1001, 1002, 1003, 1005, 1006, 1007, 1008, 1013, 1016, 1021,
                               1022, 1023, 1024, 1025, 1028, 1034, 1115, 1182, 1183, 1185, 1187, 1200,
                               1231, 1270, 1365, 1560, 1561, 1562, 1563, 1700, 2097, 2176, 2177, 2201,
                               2207, 2208, 2209, 2210, 2211, 2315, 2505, 3100, 3101};
    const int kFix4[] = {23, 24, 26, 700, 702, 703, 2174, 2202, 2203, 2204, 2205, 2206, 3200};
    const int kFix8[] = {8, 20, 701, 1082, 1083, 1114, 1184, 1186, 1188, 2175};
    for (int t : kVarNormal) {
        a[t] = UR_KIND_VAR_NORMAL;
    }
    for (int t : kVarPacking) {
        a[t] = UR_KIND_VAR_PACKING;
    }
    a[1042] = UR_KIND_VAR_TRAILING;
    a[3000] = a[3001] = a[3002] = UR_KIND_LOB;
    a[19] = a[22] = UR_KIND_FIX_128;
    a[30] = UR_KIND_FIX_256;
    a[704] = a[1033] = a[1266] = UR_KIND_FIX_12;
    a[16] = a[18] = a[972] = UR_KIND_FIX_1;
    a[21] = UR_KIND_FIX_2;
    for (int t : kFix4) {
        a[t] = UR_KIND_FIX_4;
    }
    for (int t : kFix8) {
        a[t] = UR_KIND_FIX_8;
    }
    return t;
}

constexpr KindTable kKindTable = make_kind_table();

// Number of set bits for each byte value, for example 3 for 0xB0. A bitmap byte has one set bit
// per stored source byte, so this is also how far the decoder moves in its source.
constexpr CodeMap make_code_map()
{
    CodeMap m{};
    for (int i = 0; i < 256; i++) {
        m.a[i] = (Uint8_t)__builtin_popcount((unsigned)i);
    }
    return m;
}

constexpr CodeMap kCodeMap = make_code_map();

// Both stay null until ur_attr_set_lob_codec runs; until then large-object loads and stores fail.
URLoadAttrFN_t g_fnLobLoad = nullptr;
URStoreAttrFN_t g_fnLobStore = nullptr;

// Records the report and returns the failure size, so a loader can leave with a single return
// statement.
Size16_t corrupt(const char *szWhat)
{
    acc_report_corrupt(szWhat);
    return UR_ATTR_FAILED;
}

// Decodes nBitmap bitmap bytes from sSource, which holds dwAvail bytes;
// FALSE (nothing written) when the bitmap announces more non-zero bytes.
bool decode_checked(const Uint8_t *sBitmap, Count_t nBitmap, const Uint8_t *sSource, Count_t dwAvail,
                    Uint8_t *sDest)
{
    // The count comes first because ur_attr_decode takes no source limit. With a bitmap byte of
    // 0x07 and dwAvail 2, three bytes are announced and the value is refused.
    if (ur_attr_code_count(sBitmap, nBitmap) > dwAvail) {
        return false;
    }
    ur_attr_decode(sBitmap, (Size16_t)nBitmap, sSource, sDest);
    return true;
}

// Stores a wide fixed value without its trailing zero 32-bit words. If the last non-zero byte of a
// 64-byte value is at offset 9, wLast becomes 12 and 12 bytes are stored. An all-zero value stores
// nothing, so its stored size equals that of a null and the row's null bit has to tell them apart.
Size16_t store_fix_n(const Uint8_t *sSource, Caddr_t sDest, Size16_t wWidth)
{
    Size16_t wLast = 0;
    for (Size16_t w = 0; w < wWidth; w += 4) {
        if (kv_get_le32(sSource + w) != 0) {
            wLast = (Size16_t)(w + 4);
        }
    }
    copy_bytes(sDest, sSource, wLast);
    return wLast;
}

// Reverses store_fix_n by zero-filling what was cut off. The size test must come first: a stored
// size above wWidth would overrun the destination and turn the memset length negative.
Size16_t load_fix_n(const Uint8_t *sSource, Size16_t wStored, Caddr_t sDest, Size16_t wWidth)
{
    if (wStored > wWidth) {
        return corrupt("fixed-width value longer than its kind");
    }
    copy_bytes(sDest, sSource, wStored);
    memset(sDest + wStored, 0, (size_t)(wWidth - wStored));
    return wWidth;
}

// The same address, including two nulls, counts as equal; a null against a value does not.
Bool_t equal_fix(const Uint8_t *a, const Uint8_t *b, size_t n)
{
    if (a == b) {
        return TRUE;
    }
    if (a == nullptr || b == nullptr) {
        return FALSE;
    }
    return memcmp(a, b, n) == 0 ? TRUE : FALSE;
}

// Length word of an in-memory variable value; UR_ATTR_FAILED (with the
// too-long code) when it is 8192 or more.
bool var_length(const Uint8_t *sSource, Uint32_t *pL)
{
    // The length word counts its own four bytes. On success L lies between 4 and UR_VALUE_LIMIT -
    // 1, so callers can subtract 4 without wrapping and hold the result in 16 bits.
    Uint32_t L = kv_get_le32(sSource);
    if (L >= UR_VALUE_LIMIT) {
        ELOGSetLastError_(ACC_ERR_TOO_LONG, UR_VALUE_LIMIT);
        return false;
    }
    if (L < 4) {
        // A length word below its own size names no value at all.
        acc_report_corrupt("length word below 4");
        return false;
    }
    *pL = L;
    return true;
}

} // namespace

const Mode8_t (&UR_g_abyAttrIdx)[UR_ATTR_TYPE_COUNT] = kKindTable.a;
const Uint8_t (&UR_g_abyCodeMap)[256] = kCodeMap.a;
// Value bitmaps number their bits from the lowest up: byte j of a group has mask 1 << j. The null
// bitmap of a row runs the other way, from 0x80 down.
const Uint8_t UR_g_abyByteMap[8] = {1, 2, 4, 8, 16, 32, 64, 128};

// An id outside the table gets the kind of type 0, which is var_packing, rather than an error.
Mode8_t ur_attr_kind(Id32_t dwAttrType)
{
    return UR_g_abyAttrIdx[dwAttrType < UR_ATTR_TYPE_COUNT ? dwAttrType : 0];
}

// Width in bytes of the plainly stored fixed kinds. The 0 for other kinds is relied on by
// ur_subrow_init_by_kind to reject a kind it cannot place.
Size16_t ur_attr_fixed_size(Mode8_t byKind)
{
    switch (byKind) {
    case UR_KIND_FIX_1:
        return 1;
    case UR_KIND_FIX_2:
        return 2;
    case UR_KIND_FIX_4:
        return 4;
    case UR_KIND_FIX_8:
        return 8;
    default:
        return 0;
    }
}

// Drops zero bytes and notes in the bitmap where the others stood. The nine bytes 05 00 00 07 00
// 00 00 00 09 give the bitmap 09 01, the output 05 07 09 and the result 3. sBitmap needs (wSize +
// 7) / 8 bytes and sDest up to wSize.
Size16_t ur_attr_code(const Uint8_t *sSource, Size16_t wSize, Uint8_t *sBitmap, Uint8_t *sDest)
{
    Size16_t wCount = 0;
    for (Size16_t wGroup = 0; wGroup * 8 < wSize; wGroup++) {
        Uint8_t byBits = 0;
        // The second condition keeps a short last group from reading past the source; its unused
        // bits stay clear and decode to zeros.
        for (int j = 0; j < 8 && wGroup * 8 + j < wSize; j++) {
            Uint8_t b = sSource[wGroup * 8 + j];
            if (b != 0) {
                byBits |= UR_g_abyByteMap[j];
                sDest[wCount++] = b;
            }
        }
        sBitmap[wGroup] = byBits;
    }
    return wCount;
}

// Writes the layout of ur_attr_code with every bit set, so ur_attr_decode reads both forms. wSize
// must be a multiple of 8 for the bitmap to announce exactly the bytes stored; the row former
// passes whole groups.
Size16_t qu_ur_attr_code(const Uint8_t *sSource, Size16_t wSize, Uint8_t *sBitmap, Uint8_t *sDest)
{
    memset(sBitmap, 0xFF, (size_t)(wSize + 7) / 8);
    copy_bytes(sDest, sSource, wSize);
    return wSize;
}

// Gives the number of coded bytes that belong to wSize bitmap bytes.
Count_t ur_attr_code_count(const Uint8_t *sBitmap, Count_t wSize)
{
    Count_t n = 0;
    for (Count_t i = 0; i < wSize; i++) {
        n += UR_g_abyCodeMap[sBitmap[i]];
    }
    return n;
}

// wSize counts bitmap bytes, not output bytes. Eight bytes are written for each, so sDest needs
// room up to the next multiple of 8: a 3-byte value still writes 8.
void ur_attr_decode(const Uint8_t *sBitmap, Size16_t wSize, const Uint8_t *sSource, Uint8_t *sDest)
{
    for (Size16_t k = 0; k < wSize; k++) {
        Uint8_t b = sBitmap[k];
        if (b == 0xFF) {
            copy_bytes(sDest, sSource, 8);
        } else {
            memset(sDest, 0, 8);
            // One pass over the set bits of this byte only.
            const Uint8_t *s = sSource;
            // bits & (bits - 1) clears the lowest set bit and ctz gives its position. For 0x09 the
            // next two source bytes land at positions 0 and 3.
            for (unsigned bits = b; bits != 0; bits &= bits - 1) {
                sDest[__builtin_ctz(bits)] = *s++;
            }
        }
        sSource += UR_g_abyCodeMap[b];
        sDest += 8;
    }
}

// ---- kind 0: var_normal

Size16_t attr_store_var_normal(const Uint8_t *sSource, Caddr_t sDest)
{
    // Only the payload is stored, because the row's directory already yields its size. A length
    // word of 4 is an empty value and stores 0 bytes.
    Uint32_t L;
    if (!var_length(sSource, &L)) {
        return UR_ATTR_FAILED;
    }
    copy_bytes(sDest, sSource + 4, L - 4);
    return (Size16_t)(L - 4);
}

Size16_t attr_load_var_normal(const Uint8_t *sSource, Size16_t wStoredSize, Caddr_t sDest)
{
    // Checked before anything is written, so the rebuilt length word stays below UR_VALUE_LIMIT,
    // as var_length demands when the value is stored again.
    if ((Uint32_t)wStoredSize + 4 >= UR_VALUE_LIMIT) {
        return corrupt("stored value longer than a value may be");
    }
    kv_put_le32(sDest, (Uint32_t)wStoredSize + 4);
    copy_bytes(sDest + 4, sSource, wStoredSize);
    return (Size16_t)(wStoredSize + 4);
}

// ---- kind 1: var_packing

Size16_t attr_store_var_packing(const Uint8_t *sSource, Caddr_t sDest)
{
    // The payload of D bytes is zero-suppressed behind a one- or two-byte header. The coded form
    // is written before its size is judged, so sDest needs up to 2 + B + D bytes even when the
    // result is shorter.
    Uint32_t L;
    if (!var_length(sSource, &L)) {
        return UR_ATTR_FAILED;
    }
    Size16_t D = (Size16_t)(L - 4);
    Size16_t B = (Size16_t)((D + 7) / 8);
    // A first byte below 0x80 is the payload size itself. Five non-zero bytes store as 1 header, 1
    // bitmap and 5 data bytes, 7 in all.
    if (D < 128) {
        sDest[0] = (Uint8_t)D;
        Size16_t n = ur_attr_code(sSource + 4, D, sDest + 1, sDest + 1 + B);
        return (Size16_t)(1 + B + n);
    }
    // D is at most 8187, so its high part fits in five bits and leaves 0x40 free as the plain
    // flag. D = 300 gives 0x81 0x2C.
    sDest[0] = (Uint8_t)(0x80 | (D >> 8));
    sDest[1] = (Uint8_t)(D & 0xFF);
    Size16_t n = ur_attr_code(sSource + 4, D, sDest + 2, sDest + 2 + B);
    // When coding does not pay, the payload is copied plainly over the coded bytes. With D = 300,
    // B = 38 and n = 270, the coded 310 bytes lose to the plain 302.
    if (2 + B + n > D + 2) {
        sDest[0] |= 0x40;
        copy_bytes(sDest + 2, sSource + 4, D);
        return (Size16_t)(D + 2);
    }
    return (Size16_t)(2 + B + n);
}

Size16_t attr_load_var_packing(const Uint8_t *sSource, Size16_t wStoredSize, Caddr_t sDest)
{
    if (wStoredSize < 1) {
        return corrupt("packed value without header");
    }
    Uint32_t D;
    Uint32_t dwHead;
    bool bPlain = false;
    if (sSource[0] < 0x80) {
        D = sSource[0];
        dwHead = 1;
    } else {
        if (wStoredSize < 2) {
            return corrupt("packed value header cut short");
        }
        // The mask removes both flag bits: 0x81 0x2C gives 256 + 44 = 300. Fourteen bits can hold
        // up to 16383, hence the limit test before sDest is written.
        D = ((Uint32_t)(sSource[0] & 0x3F) << 8) | sSource[1];
        dwHead = 2;
        bPlain = (sSource[0] & 0x40) != 0;
    }
    if (D + 4 >= UR_VALUE_LIMIT) {
        return corrupt("packed value longer than a value may be");
    }
    Uint32_t dwAvail = wStoredSize - dwHead;
    kv_put_le32(sDest, D + 4);
    if (bPlain) {
        if (D > dwAvail) {
            return corrupt("plain packed value past its stored size");
        }
        copy_bytes(sDest + 4, sSource + dwHead, D);
    } else {
        Uint32_t B = (D + 7) / 8;
        // B must be compared first, since dwAvail - B is unsigned and would wrap to a huge
        // allowance.
        if (B > dwAvail ||
            !decode_checked(sSource + dwHead, B, sSource + dwHead + B, dwAvail - B, sDest + 4)) {
            return corrupt("packed value bitmap past its stored size");
        }
    }
    return (Size16_t)(D + 4);
}

// ---- kind 2: var_trailing

Size16_t attr_store_var_trailing(const Uint8_t *sSource, Caddr_t sDest)
{
    // Trailing blanks (0x20) are replaced by their count T. Two letters followed by 300 blanks
    // have D = 302 and T = 300 and store as 0x81 0x2C plus the two letters, 4 bytes. A value of 10
    // blanks stores as the single byte 10.
    Uint32_t L;
    if (!var_length(sSource, &L)) {
        return UR_ATTR_FAILED;
    }
    Uint32_t D = L - 4;
    Uint32_t T = 0;
    while (T < D && sSource[4 + D - 1 - T] == 0x20) {
        T++;
    }
    Uint32_t K = D - T;
    Uint32_t dwHead;
    if (T < 128) {
        sDest[0] = (Uint8_t)T;
        dwHead = 1;
    } else {
        sDest[0] = (Uint8_t)(0x80 + (T >> 8));
        sDest[1] = (Uint8_t)(T & 0xFF);
        dwHead = 2;
    }
    copy_bytes(sDest + dwHead, sSource + 4, K);
    return (Size16_t)(K + dwHead);
}

Size16_t attr_load_var_trailing(const Uint8_t *sSource, Size16_t wStoredSize, Caddr_t sDest)
{
    if (wStoredSize < 1) {
        return corrupt("blank-padded value without header");
    }
    Uint32_t T, K, dwHead;
    if (sSource[0] < 0x80) {
        T = sSource[0];
        dwHead = 1;
    } else {
        if (wStoredSize < 2) {
            return corrupt("blank-padded value header cut short");
        }
        T = ((Uint32_t)(sSource[0] - 0x80) << 8) + sSource[1];
        dwHead = 2;
    }
    // The kept part has no length of its own: it is all that follows the header. The header tests
    // above keep this subtraction from wrapping.
    K = wStoredSize - dwHead;
    // The sum is taken in 32 bits, so a large T cannot wrap past the limit before the blanks are
    // filled in.
    if (K + T + 4 >= UR_VALUE_LIMIT) {
        return corrupt("blank-padded value longer than a value may be");
    }
    kv_put_le32(sDest, K + T + 4);
    copy_bytes(sDest + 4, sSource + dwHead, K);
    memset(sDest + 4 + K, 0x20, T);
    return (Size16_t)(K + T + 4);
}

// ---- kinds 4 to 7

Size16_t attr_store_fix_64(const Uint8_t *sSource, Caddr_t sDest)
{
    return store_fix_n(sSource, sDest, 64);
}
Size16_t attr_store_fix_128(const Uint8_t *sSource, Caddr_t sDest)
{
    return store_fix_n(sSource, sDest, 128);
}
Size16_t attr_store_fix_256(const Uint8_t *sSource, Caddr_t sDest)
{
    return store_fix_n(sSource, sDest, 256);
}

// Unlike the wider fixed kinds this one is not trimmed, which is why its loader accepts exactly 12
// stored bytes.
Size16_t attr_store_fix_12(const Uint8_t *sSource, Caddr_t sDest)
{
    copy_bytes(sDest, sSource, 12);
    return 12;
}

Size16_t attr_load_fix_64(const Uint8_t *sSource, Size16_t wStoredSize, Caddr_t sDest)
{
    return load_fix_n(sSource, wStoredSize, sDest, 64);
}

Size16_t attr_load_fix_128(const Uint8_t *sSource, Size16_t wStoredSize, Caddr_t sDest)
{
    return load_fix_n(sSource, wStoredSize, sDest, 128);
}

Size16_t attr_load_fix_256(const Uint8_t *sSource, Size16_t wStoredSize, Caddr_t sDest)
{
    return load_fix_n(sSource, wStoredSize, sDest, 256);
}

Size16_t attr_load_fix_12(const Uint8_t *sSource, Size16_t wStoredSize, Caddr_t sDest)
{
    if (wStoredSize != 12) {
        return corrupt("12-byte value of another stored size");
    }
    copy_bytes(sDest, sSource, 12);
    return 12;
}

// ---- kind 3: large objects, installed by their module

void ur_attr_set_lob_codec(URLoadAttrFN_t fnLoad, URStoreAttrFN_t fnStore)
{
    // These are plain variables shared by the process, so install the codec before threads form or
    // load rows with large objects.
    g_fnLobLoad = fnLoad;
    g_fnLobStore = fnStore;
}

Size16_t ur_load_lob(const Uint8_t *sSource, Size16_t wStoredSize, Caddr_t sDest)
{
    return g_fnLobLoad != nullptr ? g_fnLobLoad(sSource, wStoredSize, sDest) : (Size16_t)UR_ATTR_FAILED;
}

Size16_t ur_store_lob(const Uint8_t *sSource, Caddr_t sDest)
{
    return g_fnLobStore != nullptr ? g_fnLobStore(sSource, sDest) : (Size16_t)UR_ATTR_FAILED;
}

// ---- equality

Bool_t attr_equal_var_normal(const Uint8_t *a, const Uint8_t *b)
{
    // Serves the first three kinds, comparing in-memory values with their length words. Trailing
    // blanks therefore count: two values that differ by one blank have different lengths and are
    // unequal.
    if (a == b) {
        return TRUE;
    }
    if (a == nullptr || b == nullptr) {
        return FALSE;
    }
    Uint32_t L = kv_get_le32(a);
    if (L != kv_get_le32(b)) {
        return FALSE;
    }
    return memcmp(a, b, L) == 0 ? TRUE : FALSE;
}

// Large objects are never reported equal, not even for the same address or two nulls, so a caller
// has to treat them as different.
Bool_t attr_equal_lob(const Uint8_t *, const Uint8_t *)
{
    return FALSE;
}
Bool_t attr_equal_fix_64(const Uint8_t *a, const Uint8_t *b)
{
    return equal_fix(a, b, 64);
}
Bool_t attr_equal_fix_128(const Uint8_t *a, const Uint8_t *b)
{
    return equal_fix(a, b, 128);
}
Bool_t attr_equal_fix_256(const Uint8_t *a, const Uint8_t *b)
{
    return equal_fix(a, b, 256);
}
Bool_t attr_equal_fix_12(const Uint8_t *a, const Uint8_t *b)
{
    return equal_fix(a, b, 12);
}
Bool_t attr_equal_fix_1(const Uint8_t *a, const Uint8_t *b)
{
    return equal_fix(a, b, 1);
}
Bool_t attr_equal_fix_2(const Uint8_t *a, const Uint8_t *b)
{
    return equal_fix(a, b, 2);
}
Bool_t attr_equal_fix_4(const Uint8_t *a, const Uint8_t *b)
{
    return equal_fix(a, b, 4);
}
Bool_t attr_equal_fix_8(const Uint8_t *a, const Uint8_t *b)
{
    return equal_fix(a, b, 8);
}

// Indexed by kind, so the order of entries in these tables must follow the kind numbers. Load and
// store cover just the variable kinds; the plain fixed widths are copied inside the row's fixed
// region.
const URLoadAttrFN_t UR_g_fnLoadAttr[UR_VAR_KIND_COUNT] = {
    attr_load_var_normal, attr_load_var_packing, attr_load_var_trailing, ur_load_lob,
    attr_load_fix_64,     attr_load_fix_128,     attr_load_fix_256,      attr_load_fix_12};
const URStoreAttrFN_t UR_g_fnStoreAttr[UR_VAR_KIND_COUNT] = {
    attr_store_var_normal, attr_store_var_packing, attr_store_var_trailing, ur_store_lob,
    attr_store_fix_64,     attr_store_fix_128,     attr_store_fix_256,      attr_store_fix_12};
const UREqualAttrFN_t UR_g_fnEqualAttr[UR_KIND_COUNT] = {
    attr_equal_var_normal, attr_equal_var_normal, attr_equal_var_normal, attr_equal_lob,
    attr_equal_fix_64,     attr_equal_fix_128,    attr_equal_fix_256,    attr_equal_fix_12,
    attr_equal_fix_1,      attr_equal_fix_2,      attr_equal_fix_4,      attr_equal_fix_8};

// Both arguments are values in memory form, not stored bytes. A kind without a comparison yields
// FALSE, the same answer as a difference.
Bool_t ur_subrow_equal_attr(Id32_t dwAttrType, const Uint8_t *pAttr1, const Uint8_t *pAttr2)
{
    Mode8_t byKind = ur_attr_kind(dwAttrType);
    if (byKind >= UR_KIND_COUNT || UR_g_fnEqualAttr[byKind] == nullptr) {
        return FALSE;
    }
    return UR_g_fnEqualAttr[byKind](pAttr1, pAttr2);
}
