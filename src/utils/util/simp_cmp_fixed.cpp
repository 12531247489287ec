// Comparisons of fixed-size values: booleans, characters, integers of all
// widths, object ids, the 64-element vectors, floating point, date and time
// values and row ids.
#include <cmath>

#include "src/utils/util/simp_cmp.h"
#include "src/utils/util/simp_cmp_load.h"

Int_t bool_simp_cmp(Caddr_t a, Caddr_t b)
{
    return (Int_t)(Int8_t)a[0] - (Int_t)(Int8_t)b[0];
}

// The difference reduced to a signed byte: stored indexes are ordered by it.
Int_t char_simp_cmp(Caddr_t a, Caddr_t b)
{
    return (Int_t)(Int8_t)(Uint8_t)(a[0] - b[0]);
}

Int_t int1_simp_cmp(Caddr_t a, Caddr_t b)
{
    return (Int_t)(Int8_t)a[0] - (Int_t)(Int8_t)b[0];
}

Int_t int2_simp_cmp(Caddr_t a, Caddr_t b)
{
    return (Int_t)simp_load<Int16_t>(a) - (Int_t)simp_load<Int16_t>(b);
}

Int_t int24_simp_cmp(Caddr_t a, Caddr_t b)
{
    return simp_order<Int_t>(simp_load<Int16_t>(a), simp_load<Int32_t>(b));
}

Int_t int28_simp_cmp(Caddr_t a, Caddr_t b)
{
    return simp_order<Int_t>(simp_load<Int16_t>(a), simp_load<Int64_t>(b));
}

Int_t int4_simp_cmp(Caddr_t a, Caddr_t b)
{
    return simp_order(simp_load<Int32_t>(a), simp_load<Int32_t>(b));
}

Int_t int42_simp_cmp(Caddr_t a, Caddr_t b)
{
    return simp_order<Int_t>(simp_load<Int32_t>(a), simp_load<Int16_t>(b));
}

Int_t int48_simp_cmp(Caddr_t a, Caddr_t b)
{
    return simp_order<Int_t>(simp_load<Int32_t>(a), simp_load<Int64_t>(b));
}

Int_t int8_simp_cmp(Caddr_t a, Caddr_t b)
{
    return simp_order(simp_load<Int64_t>(a), simp_load<Int64_t>(b));
}

Int_t int82_simp_cmp(Caddr_t a, Caddr_t b)
{
    return simp_order<Int_t>(simp_load<Int64_t>(a), simp_load<Int16_t>(b));
}

Int_t int84_simp_cmp(Caddr_t a, Caddr_t b)
{
    return simp_order<Int_t>(simp_load<Int64_t>(a), simp_load<Int32_t>(b));
}

Int_t oid_simp_cmp(Caddr_t a, Caddr_t b)
{
    return simp_order(simp_load<Oid>(a), simp_load<Oid>(b));
}

Int_t int2vector_simp_cmp(Caddr_t a, Caddr_t b)
{
    for (int i = 0; i < INDEX_MAX_KEYS; i++) {
        Int_t r = simp_order(simp_load<Int16_t>(a + i * 2), simp_load<Int16_t>(b + i * 2));
        if (r != 0)
            return r;
    }
    return 0;
}

Int_t oidvector_simp_cmp(Caddr_t a, Caddr_t b)
{
    for (int i = 0; i < INDEX_MAX_KEYS; i++) {
        Int_t r = simp_order(simp_load<Oid>(a + i * 4), simp_load<Oid>(b + i * 4));
        if (r != 0)
            return r;
    }
    return 0;
}

/* ------------------------------------------------------------------------
 * Floating point.  NaN sorts after every number and equals NaN; values
 * within a relative 1e-7 and an absolute 1e-5 of each other are equal
 * (when the second is not itself within 1e-7 of zero).
 * ---------------------------------------------------------------------- */

Int_t double_cmp_internal(double a, double b)
{
    if (std::isnan(a))
        return std::isnan(b) ? 0 : 1;
    if (std::isnan(b))
        return -1;
    if (std::fabs(b) > 1e-7 && std::fabs(a / b - 1.0) < 1e-7 && std::fabs(a - b) < 1e-5)
        return 0;
    if (b < a)
        return 1;
    if (a < b)
        return -1;
    return 0;
}

// The same in single precision: the quotient, its distance from 1 and the
// difference are single-precision results, widened only for the tests.
Int_t float_cmp_internal(float a, float b)
{
    if (std::isnan(a))
        return std::isnan(b) ? 0 : 1;
    if (std::isnan(b))
        return -1;
    if (std::fabs((double)b) > 1e-7) {
        float quotient = a / b;
        float rel = quotient - 1.0f;
        float diff = a - b;
        if (std::fabs((double)rel) < 1e-7 && std::fabs((double)diff) < 1e-5)
            return 0;
    }
    if (b < a)
        return 1;
    if (a < b)
        return -1;
    return 0;
}

Int_t float4_simp_cmp(Caddr_t a, Caddr_t b)
{
    return float_cmp_internal(simp_load<float>(a), simp_load<float>(b));
}

Int_t lpfloat_simp_cmp(Caddr_t a, Caddr_t b)
{
    return float_cmp_internal(simp_load<float>(a), simp_load<float>(b));
}

Int_t float48_simp_cmp(Caddr_t a, Caddr_t b)
{
    return double_cmp_internal((double)simp_load<float>(a), simp_load<double>(b));
}

Int_t float8_simp_cmp(Caddr_t a, Caddr_t b)
{
    return double_cmp_internal(simp_load<double>(a), simp_load<double>(b));
}

Int_t hpfloat_simp_cmp(Caddr_t a, Caddr_t b)
{
    return double_cmp_internal(simp_load<double>(a), simp_load<double>(b));
}

Int_t float84_simp_cmp(Caddr_t a, Caddr_t b)
{
    return double_cmp_internal(simp_load<double>(a), (double)simp_load<float>(b));
}

/* ------------------------------------------------------------------------
 * Date and time
 * ---------------------------------------------------------------------- */

Int_t abstime_cmp_internal(AbsoluteTime a, AbsoluteTime b)
{
    if (a == ABSTIME_SORTS_LAST)
        return b == ABSTIME_SORTS_LAST ? 0 : 1;
    if (b == ABSTIME_SORTS_LAST)
        return -1;
    return simp_order(a, b);
}

Int_t abstime_simp_cmp(Caddr_t a, Caddr_t b)
{
    return abstime_cmp_internal(simp_load<AbsoluteTime>(a), simp_load<AbsoluteTime>(b));
}

Int_t timestamp_cmp_internal(Timestamp a, Timestamp b)
{
    return simp_order(a, b);
}

Int_t date_simp_cmp(Caddr_t a, Caddr_t b)
{
    return simp_order(simp_load<DateADT>(a), simp_load<DateADT>(b));
}

Int_t time_simp_cmp(Caddr_t a, Caddr_t b)
{
    return simp_order(simp_load<TimeADT>(a), simp_load<TimeADT>(b));
}

Int_t timestamp_simp_cmp(Caddr_t a, Caddr_t b)
{
    return timestamp_cmp_internal(simp_load<Timestamp>(a), simp_load<Timestamp>(b));
}

Int_t intervalytm_simp_cmp(Caddr_t a, Caddr_t b)
{
    return simp_order(simp_load<Int64_t>(a), simp_load<Int64_t>(b));
}

Int_t intervaldts_simp_cmp(Caddr_t a, Caddr_t b)
{
    return simp_order(simp_load<Int64_t>(a), simp_load<Int64_t>(b));
}

// Ordered by the UTC instant (time + zone), then by zone.
Int_t timetz_cmp_internal(const TimeTzADT *a, const TimeTzADT *b)
{
    Int64_t ta = a->time + (Int64_t)a->zone * 1000000;
    Int64_t tb = b->time + (Int64_t)b->zone * 1000000;

    if (ta != tb)
        return simp_order(ta, tb);
    return simp_order(a->zone, b->zone);
}

Int_t timetz_simp_cmp(Caddr_t a, Caddr_t b)
{
    TimeTzADT ta = simp_load<TimeTzADT>(a);
    TimeTzADT tb = simp_load<TimeTzADT>(b);
    return timetz_cmp_internal(&ta, &tb);
}

/* ------------------------------------------------------------------------
 * Row ids: page number, then file id, then item number.  Each difference is
 * taken at the width the stored catalog indexes were ordered with.
 * ---------------------------------------------------------------------- */

Int_t rowid_simp_cmp(Caddr_t a, Caddr_t b)
{
    Uint64_t ra = simp_load<Uint64_t>(a);
    Uint64_t rb = simp_load<Uint64_t>(b);
    Uint32_t pa = (Uint32_t)ra, pb = (Uint32_t)rb;
    Uint16_t fa = (Uint16_t)(ra >> 32), fb = (Uint16_t)(rb >> 32);
    Uint16_t ia = (Uint16_t)(ra >> 48), ib = (Uint16_t)(rb >> 48);

    if (pa != pb)
        return (Int32_t)(pa - pb);
    if (fa != fb)
        return (Int16_t)(Uint16_t)(fa - fb);
    return (Int16_t)(Uint16_t)(ia - ib);
}
