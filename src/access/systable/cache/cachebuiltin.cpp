// Built-in descriptions and segment rows of the five bootstrap tables
// (SYS_CLASS, SYS_ATTRIBUTE, SYS_PROC, SYS_TYPE, SYS_SEGMENT): they must be
// readable before any catalog row is known.
#include <cstring>

#include "src/access/systable/cache/catrows.h"

namespace {

// One attribute record; the fields not given are those of every built-in
// column: no cached offset, no dimensions but for "ATTACL", local, nothing
// inherited, dropped or defaulted.
constexpr FormData_pg_attribute att(Oid relid, AttrNumber num, const char *name, Oid typid, Int16_t len,
                                    Bool8_t byval, Char_t align, Bool8_t notnull, Int32_t typmod,
                                    Int32_t stattarget)
{
    // The function is constexpr, so with constant arguments the Desc_ arrays can be filled at
    // compile time and are ready before any dynamic initialiser runs. This is why it uses plain
    // loops and comparisons where strncpy or strcmp would not be allowed. The record starts out
    // zeroed.
    FormData_pg_attribute a{};
    // Copies at most NAMEDATALEN - 1 characters, so the last byte stays zero and ends the name.
    for (int i = 0; name[i] != '\0' && i < NAMEDATALEN - 1; i++)
        a.attname.data[i] = name[i];
    a.attrelid = relid;
    a.atttypid = typid;
    a.attstattarget = stattarget;
    // Compares letter by letter and stops at the first mismatch, so a short name is not read past
    // its end: "OID" fails at the first letter, "ATTNUM" at the fourth. The test for '\0' rules
    // out longer names that begin the same way.
    bool bAcl = name[0] == 'A' && name[1] == 'T' && name[2] == 'T' && name[3] == 'A' && name[4] == 'C' &&
                name[5] == 'L' && name[6] == '\0';
    a.attndims = bAcl ? -1 : 0;
    a.attcacheoff = -1;
    a.atttypmod = typmod;
    a.attinhcount = 0;
    a.attlen = len;
    a.attnum = num;
    a.attbyval = byval;
    a.attisset = FALSE;
    a.attalign = align;
    a.attnotnull = notnull;
    a.atthasdef = FALSE;
    a.attisdropped = FALSE;
    a.attislocal = TRUE;
    a.attacl[0] = 0;
    return a;
}

constexpr FormData_pg_segment builtin_segment(Oid relid, Int16_t natts)
{
    // Describes a bootstrap table's segment without reading SYS_SEGMENT, which is itself one of
    // these tables.
    FormData_pg_segment s{};
    // The segment id is the relation id itself, so no lookup is needed to get from one to the
    // other.
    s.sid = relid;
    s.objid = relid;
    s.subsid = -1;
    // Must equal the number of columns in the matching Desc_ array; the callers pass it by hand.
    s.attnum = natts;
    // These settings repeat the ones CatBootstrapRows writes to SYS_SEGMENT; keep both in step.
    s.initsize = 65536;
    s.nextsize = 65536;
    s.maxsize = 0;
    s.tsid = 0;
    s.logging = TRUE;
    s.pctfree = 10;
    s.pctused = 40;
    s.itsnum = 2;
    s.bufscheme = 0;
    s.pctIncrease = 0;
    s.stype = 0;
    s.toastsid = -1;
    s.qutab = FALSE;
    return s;
}

} // namespace

// The numbers after each name are type id, length, by value, alignment, NOT NULL, type modifier
// and statistics target. CatBootstrapRows sets SYS_CLASS columns by these positions, so a column
// moved or inserted here needs its set() calls changed. The count 26 is repeated in
// Segment_pg_class, kBuiltins and CatBuiltinClassRow. RELACL alone has variable length and may be
// NULL.
FormData_pg_attribute Desc_pg_class[26] = {
    att(1259, 1, "OID", 26, 4, TRUE, 'i', TRUE, 4, 0),
    att(1259, 2, "RELNAME", 19, 128, FALSE, 'i', TRUE, 128, -1),
    att(1259, 3, "RELSID", 20, 8, TRUE, 'd', TRUE, 8, 0),
    att(1259, 4, "RELNAMESPACE", 26, 4, TRUE, 'i', TRUE, 4, -1),
    att(1259, 5, "RELTYPE", 26, 4, TRUE, 'i', TRUE, 4, 0),
    att(1259, 6, "RELOWNER", 23, 4, TRUE, 'i', TRUE, 4, 0),
    att(1259, 7, "RELAM", 26, 4, TRUE, 'i', TRUE, 4, 0),
    att(1259, 8, "RELPAGES", 23, 4, TRUE, 'i', TRUE, 4, 0),
    att(1259, 9, "RELTUPLES", 700, 4, TRUE, 'i', TRUE, 4, 0),
    att(1259, 10, "RELTOASTRELID", 26, 4, TRUE, 'i', TRUE, 4, 0),
    att(1259, 11, "RELTOASTIDXID", 26, 4, TRUE, 'i', TRUE, 4, 0),
    att(1259, 12, "RELVBASE", 23, 4, TRUE, 'i', TRUE, 4, 0),
    att(1259, 13, "RELNATTS", 21, 2, TRUE, 's', TRUE, 2, 0),
    att(1259, 14, "RELCHECKS", 21, 2, TRUE, 's', TRUE, 2, 0),
    att(1259, 15, "RELTRIGGERS", 21, 2, TRUE, 's', TRUE, 2, 0),
    att(1259, 16, "RELUKEYS", 21, 2, TRUE, 's', TRUE, 2, 0),
    att(1259, 17, "RELVITEM", 21, 2, TRUE, 's', TRUE, 2, 0),
    att(1259, 18, "RELVWRAP", 21, 2, TRUE, 's', TRUE, 2, 0),
    att(1259, 19, "RELHASINDEX", 16, 1, TRUE, 'c', TRUE, 1, 0),
    att(1259, 20, "RELFLAGS", 972, 1, TRUE, 'c', TRUE, 1, 0),
    att(1259, 21, "RELKIND", 18, 1, TRUE, 'c', TRUE, 1, -1),
    att(1259, 22, "RELHASOIDS", 16, 1, TRUE, 'c', TRUE, 1, 0),
    att(1259, 23, "RELHASPKEY", 16, 1, TRUE, 'c', TRUE, 1, 0),
    att(1259, 24, "RELHASRULES", 16, 1, TRUE, 'c', TRUE, 1, 0),
    att(1259, 25, "RELHASSUBCLASS", 16, 1, TRUE, 'c', TRUE, 1, 0),
    att(1259, 26, "RELACL", 1034, -1, FALSE, 'i', FALSE, -1, 0),
};

// Describes the table that holds the column descriptions, its own included: catalog() copies these
// 18 records, and CatBootstrapRows writes each as a SYS_ATTRIBUTE row. Columns 1 to 17 are fixed
// in length and NOT NULL, and that function sets them by number; ATTACL comes last and is left
// NULL.
FormData_pg_attribute Desc_pg_attribute[18] = {
    att(1249, 1, "ATTNAME", 19, 128, FALSE, 'i', TRUE, 128, -1),
    att(1249, 2, "ATTRELID", 26, 4, TRUE, 'i', TRUE, 4, -1),
    att(1249, 3, "ATTTYPID", 26, 4, TRUE, 'i', TRUE, 4, 0),
    att(1249, 4, "ATTSTATTARGET", 23, 4, TRUE, 'i', TRUE, 4, 0),
    att(1249, 5, "ATTNDIMS", 23, 4, TRUE, 'i', TRUE, 4, 0),
    att(1249, 6, "ATTCACHEOFF", 23, 4, TRUE, 'i', TRUE, 4, 0),
    att(1249, 7, "ATTTYPMOD", 23, 4, TRUE, 'i', TRUE, 4, 0),
    att(1249, 8, "ATTINHCOUNT", 23, 4, TRUE, 'i', TRUE, 4, 0),
    att(1249, 9, "ATTLEN", 21, 2, TRUE, 's', TRUE, 2, 0),
    att(1249, 10, "ATTNUM", 21, 2, TRUE, 's', TRUE, 2, 0),
    att(1249, 11, "ATTBYVAL", 16, 1, TRUE, 'c', TRUE, 1, 0),
    att(1249, 12, "ATTISSET", 16, 1, TRUE, 'c', TRUE, 1, 0),
    att(1249, 13, "ATTALIGN", 18, 1, TRUE, 'c', TRUE, 1, 0),
    att(1249, 14, "ATTNOTNULL", 16, 1, TRUE, 'c', TRUE, 1, 0),
    att(1249, 15, "ATTHASDEF", 16, 1, TRUE, 'c', TRUE, 1, 0),
    att(1249, 16, "ATTISDROPPED", 16, 1, TRUE, 'c', TRUE, 1, 0),
    att(1249, 17, "ATTISLOCAL", 16, 1, TRUE, 'c', TRUE, 1, 0),
    att(1249, 18, "ATTACL", 1034, -1, FALSE, 'i', FALSE, -1, 0),
};

// The two vector columns are stored at a fixed length, 256 and 128 bytes, with a type modifier of
// half that. Columns 16 to 19 may be NULL. CatBootstrapRows describes this table in SYS_CLASS and
// SYS_ATTRIBUTE but forms no SYS_PROC rows.
FormData_pg_attribute Desc_pg_proc[19] = {
    att(1255, 1, "OID", 26, 4, TRUE, 'i', TRUE, 4, -1),
    att(1255, 2, "PROARGTYPES", 30, 256, FALSE, 'i', TRUE, 128, 0),
    att(1255, 3, "PROARGINOUT", 22, 128, FALSE, 'i', TRUE, 64, 0),
    att(1255, 4, "PRONAME", 19, 128, FALSE, 'i', TRUE, 128, -1),
    att(1255, 5, "PRONAMESPACE", 26, 4, TRUE, 'i', TRUE, 4, -1),
    att(1255, 6, "PROOWNER", 23, 4, TRUE, 'i', TRUE, 4, 0),
    att(1255, 7, "PROISFUNC", 23, 4, TRUE, 'i', TRUE, 4, 0),
    att(1255, 8, "PROLANG", 26, 4, TRUE, 'i', TRUE, 4, 0),
    att(1255, 9, "PRORETTYPE", 26, 4, TRUE, 'i', TRUE, 4, 0),
    att(1255, 10, "PRONARGS", 21, 2, TRUE, 's', TRUE, 2, 0),
    att(1255, 11, "PROISAGG", 16, 1, TRUE, 'c', TRUE, 1, -1),
    att(1255, 12, "PROSECDEF", 16, 1, TRUE, 'c', TRUE, 1, 0),
    att(1255, 13, "PROISSTRICT", 16, 1, TRUE, 'c', TRUE, 1, 0),
    att(1255, 14, "PRORETSET", 16, 1, TRUE, 'c', TRUE, 1, 0),
    att(1255, 15, "PROVOLATILE", 18, 1, TRUE, 'c', TRUE, 1, 0),
    att(1255, 16, "PROPERTIES", 20, 8, TRUE, 'd', FALSE, 8, 0),
    att(1255, 17, "PROSRC", 25, -1, FALSE, 'i', FALSE, -1, 0),
    att(1255, 18, "PROBIN", 17, -1, FALSE, 'i', FALSE, -1, 0),
    att(1255, 19, "PROACL", 1034, -1, FALSE, 'i', FALSE, -1, 0),
};

// Columns 1 to 19 are NOT NULL, and CatBootstrapRows sets each of them for a type. Columns 20 to
// 30 may be NULL and are left so there. A new NOT NULL column would need a value in that function
// as well.
FormData_pg_attribute Desc_pg_type[30] = {
    att(1247, 1, "OID", 26, 4, TRUE, 'i', TRUE, 4, 0),
    att(1247, 2, "TYPNAME", 19, 128, FALSE, 'i', TRUE, 128, -1),
    att(1247, 3, "TYPNAMESPACE", 26, 4, TRUE, 'i', TRUE, 4, -1),
    att(1247, 4, "TYPRELID", 26, 4, TRUE, 'i', TRUE, 4, 0),
    att(1247, 5, "TYPELEM", 26, 4, TRUE, 'i', TRUE, 4, 0),
    att(1247, 6, "TYPBASETYPE", 26, 4, TRUE, 'i', TRUE, 4, 0),
    att(1247, 7, "TYPINPUT", 24, 4, TRUE, 'i', TRUE, 4, 0),
    att(1247, 8, "TYPOUTPUT", 24, 4, TRUE, 'i', TRUE, 4, 0),
    att(1247, 9, "TYPOWNER", 23, 4, TRUE, 'i', TRUE, 4, 0),
    att(1247, 10, "TYPTYPMOD", 23, 4, TRUE, 'i', TRUE, 4, 0),
    att(1247, 11, "TYPNDIMS", 23, 4, TRUE, 'i', TRUE, 4, 0),
    att(1247, 12, "TYPLEN", 21, 2, TRUE, 's', TRUE, 2, 0),
    att(1247, 13, "TYPBYVAL", 16, 1, TRUE, 'c', TRUE, 1, 0),
    att(1247, 14, "TYPTYPE", 18, 1, TRUE, 'c', TRUE, 1, -1),
    att(1247, 15, "TYPISDEFINED", 16, 1, TRUE, 'c', TRUE, 1, -1),
    att(1247, 16, "TYPDELIM", 18, 1, TRUE, 'c', TRUE, 1, 0),
    att(1247, 17, "TYPALIGN", 18, 1, TRUE, 'c', TRUE, 1, 0),
    att(1247, 18, "TYPSTORAGE", 18, 1, TRUE, 'c', TRUE, 1, 0),
    att(1247, 19, "TYPNOTNULL", 16, 1, TRUE, 'c', TRUE, 1, 0),
    att(1247, 20, "TYPECODE", 26, 4, TRUE, 'i', FALSE, 4, 0),
    att(1247, 21, "PROPERTIES", 20, 8, TRUE, 'd', FALSE, 8, 0),
    att(1247, 22, "ATTRIBUTES", 23, 4, TRUE, 'i', FALSE, 4, 0),
    att(1247, 23, "METHODS", 23, 4, TRUE, 'i', FALSE, 4, 0),
    att(1247, 24, "LOCAL_ATTRS", 23, 4, TRUE, 'i', FALSE, 4, 0),
    att(1247, 25, "LOCAL_METHODS", 23, 4, TRUE, 'i', FALSE, 4, 0),
    att(1247, 26, "ROOTOID", 26, 4, TRUE, 'i', FALSE, 4, 0),
    att(1247, 27, "SUPEROID", 26, 4, TRUE, 'i', FALSE, 4, 0),
    att(1247, 28, "TYPEID", 23, 4, TRUE, 'i', FALSE, 4, 0),
    att(1247, 29, "TYPDEFAULTBIN", 25, -1, FALSE, 'i', FALSE, -1, 0),
    att(1247, 30, "TYPDEFAULT", 25, -1, FALSE, 'i', FALSE, -1, 0),
};

// The 17 columns are fixed in length and NOT NULL, so a SYS_SEGMENT row has to give a value for
// each, as CatBootstrapRows does. Their order is the one in which that function numbers them.
FormData_pg_attribute Desc_pg_segment[17] = {
    att(8190, 1, "SID", 20, 8, TRUE, 'd', TRUE, 4, 0),
    att(8190, 2, "OBJID", 26, 4, TRUE, 'i', TRUE, 4, 0),
    att(8190, 3, "SUBSID", 20, 8, TRUE, 'd', TRUE, 4, 0),
    att(8190, 4, "ATTNUM", 21, 2, TRUE, 's', TRUE, 2, 0),
    att(8190, 5, "INITSIZE", 20, 8, TRUE, 'd', TRUE, 4, 0),
    att(8190, 6, "NEXTSIZE", 20, 8, TRUE, 'd', TRUE, 4, 0),
    att(8190, 7, "MAXSIZE", 20, 8, TRUE, 'd', TRUE, 4, 0),
    att(8190, 8, "TSID", 21, 2, TRUE, 's', TRUE, 2, 0),
    att(8190, 9, "LOGGING", 16, 1, TRUE, 'c', TRUE, 1, 0),
    att(8190, 10, "PCTFREE", 972, 1, TRUE, 'c', TRUE, 1, 0),
    att(8190, 11, "PCTUSED", 972, 1, TRUE, 'c', TRUE, 1, 0),
    att(8190, 12, "ITSNUM", 972, 1, TRUE, 'c', TRUE, 1, 0),
    att(8190, 13, "BUFSCHEME", 972, 1, TRUE, 'c', TRUE, 1, 0),
    att(8190, 14, "PCTINCREASE", 972, 1, TRUE, 'c', TRUE, 1, 0),
    att(8190, 15, "STYPE", 972, 1, TRUE, 'c', TRUE, 1, 0),
    att(8190, 16, "TOASTSID", 20, 8, TRUE, 'd', TRUE, 4, 0),
    att(8190, 17, "QUTAB", 16, 1, TRUE, 'c', TRUE, 1, 0),
};
// The second argument in these five lines is the column count of the table's Desc_ array and must
// change with it.
const FormData_pg_segment Segment_pg_class = builtin_segment(RelOid_pg_class, 26);
const FormData_pg_segment Segment_pg_attribute = builtin_segment(RelOid_pg_attribute, 18);
const FormData_pg_segment Segment_pg_proc = builtin_segment(RelOid_pg_proc, 19);
const FormData_pg_segment Segment_pg_type = builtin_segment(RelOid_pg_type, 30);
const FormData_pg_segment Segment_pg_segment = builtin_segment(RelOid_pg_segment, 17);

namespace {

// Ties id, name, columns, column count and segment of each bootstrap table together. The count is
// what catalog() uses to copy the records, so one larger than the array would read past its end.
// The entries point to the arrays and segment rows above and do not copy them.
const CatBuiltinRel kBuiltins[] = {
    {RelOid_pg_class, "SYS_CLASS", Desc_pg_class, 26, &Segment_pg_class},
    {RelOid_pg_attribute, "SYS_ATTRIBUTE", Desc_pg_attribute, 18, &Segment_pg_attribute},
    {RelOid_pg_proc, "SYS_PROC", Desc_pg_proc, 19, &Segment_pg_proc},
    {RelOid_pg_type, "SYS_TYPE", Desc_pg_type, 30, &Segment_pg_type},
    {RelOid_pg_segment, "SYS_SEGMENT", Desc_pg_segment, 17, &Segment_pg_segment},
};

} // namespace

// Searches static data only, so it works before any catalog row can be read. Returns NULL for an
// id that is not one of the five; the record belongs to this module and must not be freed.
const CatBuiltinRel *CatFindBuiltinRel(Oid relid)
{
    for (const CatBuiltinRel &b : kBuiltins) {
        if (b.relid == relid)
            return &b;
    }
    return nullptr;
}

const CatBuiltinRel *CatFindBuiltinRelByName(const char *relname)
{
    for (const CatBuiltinRel &b : kBuiltins) {
        // The comparison is exact and minds case, so "sys_class" finds nothing. The bound lets
        // relname be a name field of NAMEDATALEN bytes that has no terminator.
        if (std::strncmp(b.relname, relname, NAMEDATALEN) == 0)
            return &b;
    }
    return nullptr;
}

// Writes the SYS_CLASS row that describes SYS_CLASS itself into the caller's record, so the table
// can be opened before its own row has been read.
void CatBuiltinClassRow(Form_pg_class pClass)
{
    // Fields not assigned below, such as the row's flags, stay zero. The clearing also leaves a
    // zero in the last byte of relname, which strncpy does not write.
    std::memset(pClass, 0, sizeof(*pClass));
    pClass->oid = RelOid_pg_class;
    std::strncpy(pClass->relname.data, "SYS_CLASS", NAMEDATALEN - 1);
    pClass->relsid = CAT_CLASS_SEGMENT_ID;
    pClass->relnamespace = PG_CATALOG_NAMESPACE;
    // Page and tuple counts are 1 here, whereas the row CatBootstrapRows forms for SYS_CLASS
    // starts with 0 in both.
    pClass->relpages = 1;
    pClass->reltuples = 1.0f;
    // relvbase, relvitem and relvwrap have all bits set, the same values CatBootstrapRows gives
    // columns 12, 17 and 18.
    pClass->relvbase = 0xFFFFFFFFu;
    // Has to match the size of Desc_pg_class.
    pClass->relnatts = 26;
    pClass->relvitem = 0xFFFF;
    pClass->relvwrap = 0xFFFF;
    pClass->relkind = 'r';
}
