// Bitmaps over unsigned 32-bit words: bit n lives in word n / 32 at bit
// position n mod 32, so bit 0 is the least significant bit of the first
// word.  A bitmap does not know its length; callers keep positions within it.
#pragma once

#include "os/types.h"

typedef Count32_t *Count32P_t;

// BMFindFirstOne / BMFindFirstZero when no bit qualifies.
constexpr Count32_t BM_NOT_FOUND = 0xFFFFFFFFu;

void BMSetOne(Count32P_t pdwBitmap, Count32_t dwStart);
void BMSetZero(Count32P_t pdwBitmap, Count32_t dwStart);
Bool_t BMTestOne(const Count32_t *pdwBitmap, Count32_t dwStart);
Bool_t BMTestZero(const Count32_t *pdwBitmap, Count32_t dwStart);
// Bits dwStart to dwEnd - 1; nothing when dwStart is not below dwEnd.
void BMSetRangeOne(Count32P_t pdwBitmap, Count32_t dwStart, Count32_t dwEnd);
void BMSetRangeZero(Count32P_t pdwBitmap, Count32_t dwStart, Count32_t dwEnd);
// dwStart < dwEnd: the lowest set (clear) bit of [dwStart, dwEnd);
// dwStart > dwEnd: the highest set (clear) bit of [dwEnd, dwStart];
// BM_NOT_FOUND when there is none or dwStart == dwEnd.
Count32_t BMFindFirstOne(const Count32_t *pdwBitmap, Count32_t dwStart, Count32_t dwEnd);
Count32_t BMFindFirstZero(const Count32_t *pdwBitmap, Count32_t dwStart, Count32_t dwEnd);
// ORs dwCount words of pdwSrc into pdwDest.
void BMMergeOne(const Count32_t *pdwSrc, Count32P_t pdwDest, Count_t dwCount);
