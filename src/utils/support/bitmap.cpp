// Bitmaps over 32-bit words, least significant bit first.
#include "src/utils/support/bitmap.h"

namespace {

// Bits b..31 of a word.
inline Count32_t bm_mask_from(Count32_t b)
{
    // b must be below 32, since a wider shift is undefined; callers pass a remainder of 32.
    return 0xFFFFFFFFu << b;
}

// Bits 0..b of a word.
inline Count32_t bm_mask_upto(Count32_t b)
{
    // Bit 31 needs its own case because 1u << 32 is undefined. For b = 3 the result is 0xF.
    return b >= 31 ? 0xFFFFFFFFu : ((1u << (b + 1)) - 1);
}

// Searches [lo, hi] word by word, masking only the two end words; bZero
// searches the complement.  bForward finds the lowest qualifying bit, else
// the highest.
Count32_t bm_find(const Count32_t *pdwBitmap, Count32_t lo, Count32_t hi, bool bZero, bool bForward)
{
    Count32_t wlo = lo / 32, whi = hi / 32;
    auto word = [&](Count32_t k) -> Count32_t {
        // The complement is taken before masking; the other way round, bits outside the range
        // would turn into ones and be found.
        Count32_t w = bZero ? ~pdwBitmap[k] : pdwBitmap[k];
        if (k == wlo)
            w &= bm_mask_from(lo % 32);
        if (k == whi)
            w &= bm_mask_upto(hi % 32);
        return w;
    };
    if (bForward) {
        // The end test sits after the word is examined, so whi itself is searched.
        for (Count32_t k = wlo;; k++) {
            Count32_t w = word(k);
            // The zero test is required: __builtin_ctz and __builtin_clz are undefined for 0.
            if (w != 0)
                return k * 32 + (Count32_t)__builtin_ctz(w);
            if (k == whi)
                break;
        }
    } else {
        // Stopping on equality keeps the unsigned k from wrapping below 0 when wlo is 0. A hit in
        // word 1 with value 0x10 gives 32 + 31 - 27 = 36.
        for (Count32_t k = whi;; k--) {
            Count32_t w = word(k);
            if (w != 0)
                return k * 32 + 31 - (Count32_t)__builtin_clz(w);
            if (k == wlo)
                break;
        }
    }
    return BM_NOT_FOUND;
}

Count32_t bm_find_first(const Count32_t *pdwBitmap, Count32_t dwStart, Count32_t dwEnd, bool bZero)
{
    if (dwStart == dwEnd)
        return BM_NOT_FOUND;
    // Forward, dwEnd is excluded; backward, both ends are searched. From 2 to 5 covers bits 2 to
    // 4, from 5 to 2 covers bits 5 down to 2.
    if (dwStart < dwEnd)
        return bm_find(pdwBitmap, dwStart, dwEnd - 1, bZero, true);
    return bm_find(pdwBitmap, dwEnd, dwStart, bZero, false);
}

void bm_set_range(Count32P_t pdwBitmap, Count32_t dwStart, Count32_t dwEnd, bool bOne)
{
    if (dwStart >= dwEnd)
        return;
    // Using the last bit and not the end keeps a range that stops on a word boundary out of the
    // next word: 0 to 32 touches word 0 only.
    Count32_t last = dwEnd - 1;
    Count32_t wfirst = dwStart / 32, wlast = last / 32;
    auto apply = [&](Count32_t k, Count32_t mask) {
        if (bOne)
            pdwBitmap[k] |= mask;
        else
            pdwBitmap[k] &= ~mask;
    };
    // Within one word both masks must hold together: 4 to 8 gives 0xFFFFFFF0 & 0xFF = 0xF0.
    if (wfirst == wlast) {
        apply(wfirst, bm_mask_from(dwStart % 32) & bm_mask_upto(last % 32));
        return;
    }
    apply(wfirst, bm_mask_from(dwStart % 32));
    for (Count32_t k = wfirst + 1; k < wlast; k++)
        pdwBitmap[k] = bOne ? 0xFFFFFFFFu : 0;
    apply(wlast, bm_mask_upto(last % 32));
}

} // namespace

// A plain read and write of the whole word, so threads that change bits of the same word need a
// lock of their own.
void BMSetOne(Count32P_t pdwBitmap, Count32_t dwStart)
{
    pdwBitmap[dwStart / 32] |= 1u << (dwStart % 32);
}

void BMSetZero(Count32P_t pdwBitmap, Count32_t dwStart)
{
    pdwBitmap[dwStart / 32] &= ~(1u << (dwStart % 32));
}

Bool_t BMTestOne(const Count32_t *pdwBitmap, Count32_t dwStart)
{
    return (pdwBitmap[dwStart / 32] >> (dwStart % 32)) & 1u ? TRUE : FALSE;
}

Bool_t BMTestZero(const Count32_t *pdwBitmap, Count32_t dwStart)
{
    return BMTestOne(pdwBitmap, dwStart) ? FALSE : TRUE;
}

void BMSetRangeOne(Count32P_t pdwBitmap, Count32_t dwStart, Count32_t dwEnd)
{
    bm_set_range(pdwBitmap, dwStart, dwEnd, true);
}

void BMSetRangeZero(Count32P_t pdwBitmap, Count32_t dwStart, Count32_t dwEnd)
{
    bm_set_range(pdwBitmap, dwStart, dwEnd, false);
}

Count32_t BMFindFirstOne(const Count32_t *pdwBitmap, Count32_t dwStart, Count32_t dwEnd)
{
    return bm_find_first(pdwBitmap, dwStart, dwEnd, false);
}

Count32_t BMFindFirstZero(const Count32_t *pdwBitmap, Count32_t dwStart, Count32_t dwEnd)
{
    return bm_find_first(pdwBitmap, dwStart, dwEnd, true);
}

// Bits already set in pdwDest stay set; both bitmaps must have at least dwCount words.
void BMMergeOne(const Count32_t *pdwSrc, Count32P_t pdwDest, Count_t dwCount)
{
    for (Count_t i = 0; i < dwCount; i++)
        pdwDest[i] |= pdwSrc[i];
}
