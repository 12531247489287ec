// get_simp_cmp_func: the comparison function for a type id.
//
// Integer types take a cross-type comparison when the subtype names
// another integer type; a subtype equal to the type itself means the same
// type, and any other subtype has no comparison (NULL), since reading the
// second value with the wrong width would read past it.  The two float
// types take their cross-type comparison for any non-zero subtype.
#include "src/utils/util/simp_cmp.h"

enum {
    BOOLOID = 16,
    BYTEAOID = 17,
    CHAROID = 18,
    NAMEOID = 19,
    INT8OID = 20,
    INT2OID = 21,
    INT2VECTOROID = 22,
    INT4OID = 23,
    REGPROCOID = 24,
    TEXTOID = 25,
    OIDOID = 26,
    OIDVECTOROID = 30,
    FLOAT4OID = 700,
    FLOAT8OID = 701,
    ABSTIMEOID = 702,
    INT1OID = 972,
    BPCHAROID = 1042,
    VARCHAROID = 1043,
    DATEOID = 1082,
    TIMEOID = 1083,
    TIMESTAMPOID = 1114,
    TIMESTAMPTZOID = 1184,
    INTERVALYTMOID = 1186,
    INTERVALDTSOID = 1188,
    TIMETZOID = 1266,
    BINCHAROID = 1365,
    BITOID = 1560,
    VARBITOID = 1562,
    NUMERICOID = 1700,
    LPFLOATOID = 2174,
    HPFLOATOID = 2175,
    VARBINARYOID = 3100,
    INT4ALIASOID = 3200,
};

fnSimpCmpByAddr get_simp_cmp_func(Oid typid, Oid subtype)
{
    switch (typid) {
    case BOOLOID:
        return bool_simp_cmp;
    case BYTEAOID:
        return bytea_simp_cmp;
    case CHAROID:
        return char_simp_cmp;
    case NAMEOID:
        return name_simp_cmp;
    case INT8OID:
        if (subtype == 0 || subtype == INT8OID)
            return int8_simp_cmp;
        if (subtype == INT2OID)
            return int82_simp_cmp;
        if (subtype == INT4OID)
            return int84_simp_cmp;
        return nullptr;
    case INT2OID:
        if (subtype == 0 || subtype == INT2OID)
            return int2_simp_cmp;
        if (subtype == INT4OID)
            return int24_simp_cmp;
        if (subtype == INT8OID)
            return int28_simp_cmp;
        return nullptr;
    case INT2VECTOROID:
        return int2vector_simp_cmp;
    case INT4OID:
        if (subtype == 0 || subtype == INT4OID)
            return int4_simp_cmp;
        if (subtype == INT2OID)
            return int42_simp_cmp;
        if (subtype == INT8OID)
            return int48_simp_cmp;
        return nullptr;
    case REGPROCOID:
    case OIDOID:
        return oid_simp_cmp;
    case TEXTOID:
        return text_simp_cmp;
    case OIDVECTOROID:
        return oidvector_simp_cmp;
    case FLOAT4OID:
        return subtype == 0 ? float4_simp_cmp : float48_simp_cmp;
    case FLOAT8OID:
        return subtype == 0 ? float8_simp_cmp : float84_simp_cmp;
    case ABSTIMEOID:
        return abstime_simp_cmp;
    case INT1OID:
        return int1_simp_cmp;
    case BPCHAROID:
        return bpchar_simp_cmp;
    case VARCHAROID:
        return varchar_simp_cmp;
    case DATEOID:
        return date_simp_cmp;
    case TIMEOID:
        return time_simp_cmp;
    case TIMESTAMPOID:
    case TIMESTAMPTZOID:
        return timestamp_simp_cmp;
    case INTERVALYTMOID:
        return intervalytm_simp_cmp;
    case INTERVALDTSOID:
        return intervaldts_simp_cmp;
    case TIMETZOID:
        return timetz_simp_cmp;
    case BINCHAROID:
        return binchar_simp_cmp;
    case BITOID:
    case VARBITOID:
        return bit_simp_cmp;
    case NUMERICOID:
        return numeric_simp_cmp;
    case LPFLOATOID:
        return lpfloat_simp_cmp;
    case HPFLOATOID:
        return hpfloat_simp_cmp;
    case VARBINARYOID:
        return varbinary_simp_cmp;
    case INT4ALIASOID:
        return int4_simp_cmp;
    default:
        return nullptr;
    }
}
