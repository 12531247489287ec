// Fixed parts of the system-table rows the relation descriptors read, as
// they lie in a system tuple's data area (columns aligned from the area's
// start: 'c' 1, 's' 2, 'i' 4, 'd' 8 bytes; the natural C layout gives the
// same offsets, checked below).
//
// SYS_CLASS (relation 1259), columns 1-26:
// | Offset | Column | Type | Offset | Column | Type |
// |---|---|---|---|---|---|
// | 0 | OID | oid | 180 | RELNATTS | int2 |
// | 4 | RELNAME | name(128) | 182 | RELCHECKS | int2 |
// | 136 | RELSID | int8 | 184 | RELTRIGGERS | int2 |
// | 144 | RELNAMESPACE | oid | 186 | RELUKEYS | int2 |
// | 148 | RELTYPE | oid | 188 | RELVITEM | int2 |
// | 152 | RELOWNER | int4 | 190 | RELVWRAP | int2 |
// | 156 | RELAM | oid | 192 | RELHASINDEX | bool |
// | 160 | RELPAGES | int4 | 193 | RELFLAGS | int1 |
// | 164 | RELTUPLES | float4 | 194 | RELKIND | char |
// | 168 | RELTOASTRELID | oid | 195-198 | RELHASOIDS, RELHASPKEY, RELHASRULES, RELHASSUBCLASS | bool |
// | 172 | RELTOASTIDXID | oid | 200 | RELACL | varlena |
// | 176 | RELVBASE | int4 | | | |
//
// SYS_INDEX, columns 1-15: INDCLASS oidvector at 0 (256 bytes), INDKEY
// int2vector at 256 (128), INDEXRELID 384, INDRELID 388, INDPROC 392,
// INDREFERENCE 396 (oid each), INDISCLUSTERED 400, INDISUNIQUE 401,
// INDISPRIMARY 402, INDUSABLE 403, INDVISIBLE 404 (bool), INDKEYNUM 405,
// INDTYPE 406 (int1), INDEXPRS, INDPRED (text) from 408.
//
// SYS_SEGMENT (relation 8190), columns 1-17: SID int8 0, OBJID oid 8,
// SUBSID int8 16, ATTNUM int2 24, INITSIZE 32, NEXTSIZE 40, MAXSIZE 48
// (int8), TSID int2 56, LOGGING bool 58, PCTFREE 59, PCTUSED 60, ITSNUM 61,
// BUFSCHEME 62, PCTINCREASE 63, STYPE 64 (int1), TOASTSID int8 72, QUTAB
// bool 80.
#pragma once

#include <cstddef>

#include "os/types.h"
#include "src/access/systable/common/tupdesc.h"
#include "src/utils/util/datum_types.h"

// Relation ids and the system namespace.
#define RelOid_pg_type 1247
#define RelOid_pg_attribute 1249
#define RelOid_pg_proc 1255
#define RelOid_pg_class 1259
#define RelOid_pg_segment 8190
#define PG_CATALOG_NAMESPACE 11
// Segment of SYS_CLASS named by its built-in row.
#define CAT_CLASS_SEGMENT_ID 8
// Type ids of system types lie below this.
#define FirstNormalTypeOid 30000

// Type ids the catalog's own columns use.
#define BOOLOID 16
#define BYTEAOID 17
#define CHAROID 18
#define NAMEOID 19
#define INT8OID 20
#define INT2OID 21
#define INT2VECTOROID 22
#define INT4OID 23
#define REGPROCOID 24
#define TEXTOID 25
#define OIDOID 26
#define OIDVECTOROID 30
#define FLOAT4OID 700
#define INT1OID 972
#define ACLITEMARRAYOID 1034
#define ROWIDOID 8
// A large-object column (the row keeps its locator).
#define BLOBOID 3000

typedef struct FormData_pg_class {
    Oid oid;
    NameData relname;
    Int64_t relsid; // segment id of the relation
    Oid relnamespace;
    Oid reltype;
    Int32_t relowner;
    Oid relam; // non-zero for an index
    Int32_t relpages;
    float reltuples;
    Oid reltoastrelid;
    Oid reltoastidxid;
    Id32_t relvbase;
    Int16_t relnatts;
    Int16_t relchecks;
    Int16_t reltriggers;
    Int16_t relukeys;
    Id16_t relvitem;
    Id16_t relvwrap;
    Bool8_t relhasindex;
    Int8_t relflags;
    Char_t relkind;
    Bool8_t relhasoids;
    Bool8_t relhaspkey;
    Bool8_t relhasrules;
    Bool8_t relhassubclass;
    Int32_t relacl[1];
} FormData_pg_class, *Form_pg_class;

static_assert(offsetof(FormData_pg_class, relsid) == 136 && offsetof(FormData_pg_class, reltuples) == 164 &&
                  offsetof(FormData_pg_class, relnatts) == 180 &&
                  offsetof(FormData_pg_class, relhasindex) == 192 &&
                  offsetof(FormData_pg_class, relkind) == 194 && offsetof(FormData_pg_class, relacl) == 200,
              "SYS_CLASS row layout");

typedef struct FormData_pg_index {
    oidvector indclass; // operator class of each key
    int2vector indkey;  // table column of each index column
    Oid indexrelid;
    Oid indrelid;
    Oid indproc;
    Oid indreference;
    Bool8_t indisclustered;
    Bool8_t indisunique;
    Bool8_t indisprimary;
    Bool8_t indusable;
    Bool8_t indvisible;
    Int8_t indkeynum;
    Int8_t indtype; // 2, 3 ordinary; 4 clustered; 5 secondary of a clustered table
    Int32_t indexprs[1];
} FormData_pg_index, *Form_pg_index;

static_assert(offsetof(FormData_pg_index, indkey) == 256 && offsetof(FormData_pg_index, indexrelid) == 384 &&
                  offsetof(FormData_pg_index, indisclustered) == 400 &&
                  offsetof(FormData_pg_index, indtype) == 406 && offsetof(FormData_pg_index, indexprs) == 408,
              "SYS_INDEX row layout");

typedef struct FormData_pg_segment {
    Int64_t sid;
    Oid objid;
    Int64_t subsid; // second segment, -1 none
    Int16_t attnum;
    Int64_t initsize;
    Int64_t nextsize;
    Int64_t maxsize;
    Int16_t tsid;
    Bool8_t logging;
    Int8_t pctfree;
    Int8_t pctused;
    Int8_t itsnum;
    Int8_t bufscheme;
    Int8_t pctIncrease;
    Int8_t stype; // 10: not valid
    Int64_t toastsid;
    Bool8_t qutab;
} FormData_pg_segment, *Form_pg_segment;

static_assert(offsetof(FormData_pg_segment, subsid) == 16 && offsetof(FormData_pg_segment, initsize) == 32 &&
                  offsetof(FormData_pg_segment, tsid) == 56 && offsetof(FormData_pg_segment, stype) == 64 &&
                  offsetof(FormData_pg_segment, toastsid) == 72 && offsetof(FormData_pg_segment, qutab) == 80,
              "SYS_SEGMENT row layout");

// A SYS_SEGMENT row whose storage type marks it not valid.
#define SEG_STYPE_INVALID 10

// Column numbers read by name in rows of tables without a fixed structure
// here (the tables' columns are those the lay-down writes, cachebootstrap).
#define Anum_pg_type_typbasetype 6
#define Anum_pg_type_typtype 14
#define Anum_pg_opclass_opcdefault 7
#define Anum_pg_partobj_flag 2
#define Anum_pg_operator_oprname 2
#define Anum_pg_opclass_opcamid 3
#define Anum_pg_shadow_usesysid 3
#define Anum_pg_group_grosysid 2
#define Anum_pg_package_subprogram_relid 20

// Built-in descriptions and segment rows of the five bootstrap tables.
extern FormData_pg_attribute Desc_pg_class[26];
extern FormData_pg_attribute Desc_pg_attribute[18];
extern FormData_pg_attribute Desc_pg_proc[19];
extern FormData_pg_attribute Desc_pg_type[30];
extern FormData_pg_attribute Desc_pg_segment[17];
extern const FormData_pg_segment Segment_pg_class;
extern const FormData_pg_segment Segment_pg_attribute;
extern const FormData_pg_segment Segment_pg_proc;
extern const FormData_pg_segment Segment_pg_type;
extern const FormData_pg_segment Segment_pg_segment;

// The built-in description of a bootstrap relation (NULL for another
// relation) with its column count and segment row.
typedef struct CatBuiltinRel {
    Oid relid;
    const char *relname;
    FormData_pg_attribute *desc;
    Int16_t natts;
    const FormData_pg_segment *segment;
} CatBuiltinRel;
const CatBuiltinRel *CatFindBuiltinRel(Oid relid);
const CatBuiltinRel *CatFindBuiltinRelByName(const char *relname);
// The built-in SYS_CLASS row of SYS_CLASS itself.
void CatBuiltinClassRow(Form_pg_class pClass);
