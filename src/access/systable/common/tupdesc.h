// Tuple descriptors of system-table rows: one attribute record per column
// (the fixed part of a SYS_ATTRIBUTE row) and the descriptor that lists them.
//
// Values travel as Datum: a by-value column (attbyval, attlen 1, 2, 4 or 8)
// in the Datum's low bytes, any other column as the address of its value.
#pragma once

#include <cstddef>

#include "os/types.h"
#include "src/utils/util/datum_types.h"

typedef Int16_t AttrNumber;

typedef struct FormData_pg_attribute {
    NameData attname; // column name, NUL-terminated
    Oid attrelid;     // owning relation
    Oid atttypid;     // type
    Int32_t attstattarget;
    Int32_t attndims;
    Int32_t attcacheoff; // cached offset in the data area, -1 when none
    Int32_t atttypmod;
    Int32_t attinhcount;
    Int16_t attlen;    // > 0 fixed length; -1 length-prefixed; -2 NUL-terminated
    AttrNumber attnum; // 1-based
    Bool8_t attbyval;
    Bool8_t attisset;
    Char_t attalign; // 'c' none, 'i' 4 bytes, 'd' 8 bytes, other 2 bytes
    Bool8_t attnotnull;
    Bool8_t atthasdef;
    Bool8_t attisdropped;
    Bool8_t attislocal;
    Int32_t attacl[1]; // access-control data, never copied by descriptor operations
} FormData_pg_attribute, *Form_pg_attribute;

typedef struct AttrDefault {
    AttrNumber adnum;
    char *adbin; // may be NULL
} AttrDefault;

typedef struct ConstrCheck {
    char *ccname;
    char *ccbin;
    Bool_t bEnable;
    Bool_t bValidate;
} ConstrCheck;

typedef struct TupleConstr {
    AttrDefault *defval; // only when num_defval > 0
    ConstrCheck *check;  // only when num_check > 0
    Uint16_t num_defval;
    Uint16_t num_check;
    Bool8_t has_not_null;
} TupleConstr;

typedef struct OrgAttrInfo_t {
    Bool8_t bOrinalColum;
    Bool8_t bNullable;
    Bool8_t bUpdatable;
    NameData *pColName;
    NameData *pRelName;
    char *szSchemaName;
} OrgAttrInfo_t;

typedef struct tupleDesc {
    Int32_t natts;            // number of columns
    Form_pg_attribute *attrs; // natts attribute records
    Oid *baseTypeIds;         // base type of each column, or NULL
    TupleConstr *constr;      // or NULL
    Bool8_t tdhasoid;
    Bool8_t *pbFrees;                 // TRUE where the descriptor owns attrs[i], or NULL
    OrgAttrInfo_t **ppoaOrgAttrInfos; // per-column origin, or NULL
} * TupleDesc, *TupleDescP_t;

static_assert(offsetof(FormData_pg_attribute, attcacheoff) % 4 == 0,
              "attcacheoff is read and written atomically");

// Descriptors; all memory comes from the current memory context and is
// released with OSFreeHeap. More than MaxTupleAttributeNumber (1664) columns
// is refused with a report and NULL.
//
// CreateTemplateTupleDesc: n NULL attribute pointers, each owned once set,
// base types 0 (the three arrays NULL for n = 0), no constraints.
TupleDescP_t CreateTemplateTupleDesc(Count_t n, Bool_t bHasOid);
// Wraps the caller's array of n record pointers, which the descriptor takes
// over (freed with it); the records themselves are not owned.
TupleDescP_t CreateTupleDesc(Count_t n, Bool_t bHasOid, Form_pg_attribute *attrs);
// Owned copies of every record (attname to attislocal); base types copied,
// or each column's atttypid when the source has none; no constraints.
TupleDescP_t CreateTupleDescCopy(TupleDescP_t tupdesc);
// As CreateTupleDescCopy plus a deep copy of the constraints.
TupleDescP_t CreateTupleDescCopyConstr(TupleDescP_t tupdesc);
Bool_t equalTupleDescs(TupleDescP_t tupdesc1, TupleDescP_t tupdesc2);
void FreeTupleDesc(TupleDescP_t tupdesc);
