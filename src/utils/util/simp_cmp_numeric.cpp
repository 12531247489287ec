// Comparison of NumericData values.
//
// Sign classes (sign_scale & 0xC000) sort 0x8000 < 0x4000 < 0xC000 < 0x0000;
// two values of class 0x8000, or of class 0xC000, are equal; class 0x0000
// compares magnitudes and class 0x4000 the reverse.  A magnitude is
// compared by its integer digit count, its integer words, then its fraction
// words; when all shared fraction words agree, the value written with more
// fraction words is the larger.
#include "src/utils/util/simp_cmp.h"
#include "src/utils/util/simp_cmp_load.h"

static Int_t numeric_words(Int16_t digits)
{
    return digits <= 0 ? 0 : (digits + DEC_DIGITS_PER_WORD - 1) / DEC_DIGITS_PER_WORD;
}

static int numeric_class_rank(Uint16_t sign_scale)
{
    switch (sign_scale & NUMERIC_SIGN_MASK) {
    case 0x8000:
        return 0;
    case 0x4000:
        return 1;
    case 0xC000:
        return 2;
    default:
        return 3;
    }
}

static decimal_digit_t numeric_word(const NumericData *n, Int_t i)
{
    return simp_load<decimal_digit_t>((const char *)n + offsetof(NumericData, buf) +
                                      i * sizeof(decimal_digit_t));
}

Int_t do_cmp(const NumericData *a, const NumericData *b)
{
    Int16_t intg_a = simp_load<Int16_t>((const char *)a + offsetof(NumericData, intg));
    Int16_t intg_b = simp_load<Int16_t>((const char *)b + offsetof(NumericData, intg));
    Int16_t frac_a = simp_load<Int16_t>((const char *)a + offsetof(NumericData, frac));
    Int16_t frac_b = simp_load<Int16_t>((const char *)b + offsetof(NumericData, frac));
    Int_t n;
    Int_t fwa, fwb, fw;

    if (intg_a != intg_b)
        return intg_a > intg_b ? 1 : -1;

    n = numeric_words(intg_a);
    for (Int_t i = 0; i < n; i++) {
        decimal_digit_t wa = numeric_word(a, i);
        decimal_digit_t wb = numeric_word(b, i);
        if (wa != wb)
            return wa > wb ? 1 : -1;
    }

    if (frac_a <= 0 && frac_b <= 0)
        return 0;
    if (frac_a <= 0)
        return -1;
    if (frac_b <= 0)
        return 1;

    fwa = numeric_words(frac_a);
    fwb = numeric_words(frac_b);
    fw = fwa < fwb ? fwa : fwb;
    for (Int_t i = 0; i < fw; i++) {
        decimal_digit_t wa = numeric_word(a, n + i);
        decimal_digit_t wb = numeric_word(b, n + i);
        if (wa != wb)
            return wa > wb ? 1 : -1;
    }
    return simp_order(fwa, fwb);
}

Int_t do_numeric_cmp(const NumericData *a, const NumericData *b)
{
    Uint16_t sa = simp_load<Uint16_t>((const char *)a + offsetof(NumericData, sign_scale));
    Uint16_t sb = simp_load<Uint16_t>((const char *)b + offsetof(NumericData, sign_scale));
    int ra = numeric_class_rank(sa);
    int rb = numeric_class_rank(sb);

    if (ra != rb)
        return ra < rb ? -1 : 1;
    switch (sa & NUMERIC_SIGN_MASK) {
    case 0x8000:
    case 0xC000:
        return 0;
    case 0x4000:
        return -do_cmp(a, b);
    default:
        return do_cmp(a, b);
    }
}

Int_t numeric_simp_cmp(Caddr_t a, Caddr_t b)
{
    return do_numeric_cmp((const NumericData *)a, (const NumericData *)b);
}
