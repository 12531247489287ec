// Simple comparison functions for key values.
//
// The catalog cache and the index code compare stored values without a
// function manager: for each key column they ask get_simp_cmp_func for the
// comparison of the column's type and keep it in the key description.  A
// comparison takes the addresses of two values (layouts in datum_types.h)
// and returns a negative number, zero or a positive number as the first
// sorts before, with or after the second.  Several return a difference
// rather than -1 or 1; callers use only the sign.  Values are read with
// byte copies, so they need no alignment.
#pragma once

#include "os/types.h"
#include "src/utils/util/datum_types.h"

typedef Int_t (*fnSimpCmpByAddr)(Caddr_t a, Caddr_t b);

// The comparison for a type id; `subtype` names the type of the second
// value for the cross-type integer and float cases (0: the same type).
// NULL when the type has none.
fnSimpCmpByAddr get_simp_cmp_func(Oid typid, Oid subtype);

Int_t bool_simp_cmp(Caddr_t a, Caddr_t b);
Int_t bytea_simp_cmp(Caddr_t a, Caddr_t b);
Int_t char_simp_cmp(Caddr_t a, Caddr_t b);
Int_t name_simp_cmp(Caddr_t a, Caddr_t b);
Int_t int8_simp_cmp(Caddr_t a, Caddr_t b);
Int_t int82_simp_cmp(Caddr_t a, Caddr_t b);
Int_t int84_simp_cmp(Caddr_t a, Caddr_t b);
Int_t int2_simp_cmp(Caddr_t a, Caddr_t b);
Int_t int24_simp_cmp(Caddr_t a, Caddr_t b);
Int_t int28_simp_cmp(Caddr_t a, Caddr_t b);
Int_t int2vector_simp_cmp(Caddr_t a, Caddr_t b);
Int_t int4_simp_cmp(Caddr_t a, Caddr_t b);
Int_t int42_simp_cmp(Caddr_t a, Caddr_t b);
Int_t int48_simp_cmp(Caddr_t a, Caddr_t b);
Int_t oid_simp_cmp(Caddr_t a, Caddr_t b);
Int_t text_simp_cmp(Caddr_t a, Caddr_t b);
Int_t oidvector_simp_cmp(Caddr_t a, Caddr_t b);
Int_t float4_simp_cmp(Caddr_t a, Caddr_t b);
Int_t float48_simp_cmp(Caddr_t a, Caddr_t b);
Int_t float8_simp_cmp(Caddr_t a, Caddr_t b);
Int_t float84_simp_cmp(Caddr_t a, Caddr_t b);
Int_t abstime_simp_cmp(Caddr_t a, Caddr_t b);
Int_t int1_simp_cmp(Caddr_t a, Caddr_t b);
Int_t bpchar_simp_cmp(Caddr_t a, Caddr_t b);
Int_t varchar_simp_cmp(Caddr_t a, Caddr_t b);
Int_t date_simp_cmp(Caddr_t a, Caddr_t b);
Int_t time_simp_cmp(Caddr_t a, Caddr_t b);
Int_t timestamp_simp_cmp(Caddr_t a, Caddr_t b);
Int_t intervalytm_simp_cmp(Caddr_t a, Caddr_t b);
Int_t intervaldts_simp_cmp(Caddr_t a, Caddr_t b);
Int_t timetz_simp_cmp(Caddr_t a, Caddr_t b);
Int_t binchar_simp_cmp(Caddr_t a, Caddr_t b);
Int_t bit_simp_cmp(Caddr_t a, Caddr_t b);
Int_t numeric_simp_cmp(Caddr_t a, Caddr_t b);
Int_t lpfloat_simp_cmp(Caddr_t a, Caddr_t b);
Int_t hpfloat_simp_cmp(Caddr_t a, Caddr_t b);
Int_t varbinary_simp_cmp(Caddr_t a, Caddr_t b);

// Row ids (packed 64 bits: page number 0-31, file id 32-47, item 48-63):
// not returned by the look-up; the catalog code calls it directly.
Int_t rowid_simp_cmp(Caddr_t a, Caddr_t b);

// Comparisons of values rather than addresses.
Int_t abstime_cmp_internal(AbsoluteTime a, AbsoluteTime b);
Int_t timestamp_cmp_internal(Timestamp a, Timestamp b);
Int_t timetz_cmp_internal(const TimeTzADT *a, const TimeTzADT *b);
Int_t binchar_cmp(const unsigned char *a, Int_t la, const unsigned char *b, Int_t lb);
Int_t bit_cmp(const VarBit *a, const VarBit *b);
Int_t varstr_cmp(const char *a, Int_t la, const char *b, Int_t lb);
Int_t do_numeric_cmp(const NumericData *a, const NumericData *b);
Int_t do_cmp(const NumericData *a, const NumericData *b);
Int_t double_cmp_internal(double a, double b);
Int_t float_cmp_internal(float a, float b);

// Length of a text without its trailing blanks.
Int_t Truelen(const char *s, Int_t len);
// Length of a binary value without its trailing zero bytes.
Int_t Binary_Truelen(const unsigned char *s, Int_t len);
// Number of leading zero bytes of a binary value.
Int_t valid_len(const unsigned char *s, Int_t len);

// Whether the collation locale is "C" or "POSIX"; asked once per process.
Bool_t lc_collate_is_c(void);
