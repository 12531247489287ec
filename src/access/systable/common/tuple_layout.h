// Column placement shared by the system-tuple readers and writers:
// alignment, value sizes, fetches and the descriptor's offset cache.
#pragma once

#include <atomic>
#include <cstring>

#include "os/bytes.h"
#include "os/types.h"
#include "src/access/systable/common/tupdesc.h"
#include "src/utils/util/datum_types.h"

// Offset rounded up to the column's alignment: 'c' none, 'i' 4, 'd' 8,
// anything else 2 bytes.
inline Size_t tl_align(Size_t off, Char_t align)
{
    switch (align) {
    case 'c':
        return off;
    case 'i':
        return (off + 3) & ~static_cast<Size_t>(3);
    case 'd':
        return (off + 7) & ~static_cast<Size_t>(7);
    default:
        return (off + 1) & ~static_cast<Size_t>(1);
    }
}

// Whole size of a length-prefixed value: the low 30 bits of its first four
// bytes, never less than the four bytes themselves.
inline Size_t tl_varlena_size(const void *p)
{
    const Size_t dwLen = kv_get_le32(p) & VARLENA_LEN_MASK;
    return dwLen < VARHDRSZ ? VARHDRSZ : dwLen;
}

// Bytes a column's value takes, given as a Datum (by value, or the address).
inline Size_t tl_datum_size(Form_pg_attribute att, Datum value)
{
    if (att->attlen > 0)
        return static_cast<Size_t>(att->attlen);
    if (att->attlen == -1)
        return tl_varlena_size(reinterpret_cast<const void *>(value));
    if (att->attlen == -2)
        return std::strlen(reinterpret_cast<const char *>(value)) + 1;
    return 0;
}

// Bytes a stored value takes at p, with dwRoom bytes left in the data area;
// 0 when the value would not fit there.
inline Size_t tl_stored_size(Form_pg_attribute att, const Uint8_t *p, Size_t dwRoom)
{
    Size_t dwSize = 0;
    if (att->attlen > 0) {
        dwSize = static_cast<Size_t>(att->attlen);
    } else if (att->attlen == -1) {
        if (dwRoom < VARHDRSZ)
            return 0;
        dwSize = tl_varlena_size(p);
    } else if (att->attlen == -2) {
        const void *end = std::memchr(p, 0, dwRoom);
        if (end == nullptr)
            return 0;
        dwSize = static_cast<Size_t>(static_cast<const Uint8_t *>(end) - p) + 1;
    }
    return dwSize <= dwRoom ? dwSize : 0;
}

// A stored value as a Datum: by value zero-extended (8 bytes for attlen 8, 4
// for 4, 2 for 2, one byte otherwise), else its address.
inline Datum tl_fetch(Form_pg_attribute att, const Uint8_t *p)
{
    if (!att->attbyval)
        return reinterpret_cast<Datum>(p);
    switch (att->attlen) {
    case 8:
        return kv_get_le64(p);
    case 4:
        return kv_get_le32(p);
    case 2:
        return kv_get_le16(p);
    default:
        return p[0];
    }
}

// Column i (0-based) is NULL in a null bitmap.
inline bool tl_bit_is_null(const Uint8_t *bits, Int32_t i)
{
    return (bits[i >> 3] & (1u << (i & 7))) == 0;
}

// The offset cache: written by every reader without a lock, each writer
// storing the same offset for a column, so the word is accessed atomically.
inline Int32_t tl_cacheoff_get(Form_pg_attribute att)
{
    return std::atomic_ref<Int32_t>(att->attcacheoff).load(std::memory_order_relaxed);
}

inline void tl_cacheoff_set(Form_pg_attribute att, Int32_t off)
{
    std::atomic_ref<Int32_t>(att->attcacheoff).store(off, std::memory_order_relaxed);
}
