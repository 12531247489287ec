// Unaligned loads of stored values for the comparison functions.
#pragma once

#include <cstring>

#include "os/types.h"
#include "src/utils/util/datum_types.h"

template <typename T>
inline T simp_load(const void *p)
{
    T v;
    memcpy(&v, p, sizeof v);
    return v;
}

// -1, 0 or 1 by the natural order of two values.
template <typename T>
inline Int_t simp_order(T a, T b)
{
    return (a < b) ? -1 : (a > b) ? 1 : 0;
}

// Data length of a variable-length value (never negative).
inline Int_t simp_varlena_len(const void *p, Uint32_t header)
{
    Int_t len = (Int_t)(simp_load<Uint32_t>(p) & VARLENA_LEN_MASK) - (Int_t)header;
    return len < 0 ? 0 : len;
}
