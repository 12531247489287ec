// The system tables of a new database: which relations exist (the tables
// the 53 caches read and the indexes they name), their columns, and the
// rows a new database starts with (SYS_CLASS, SYS_ATTRIBUTE, SYS_INDEX,
// SYS_SEGMENT, SYS_TYPE, SYS_NAMESPACE, SYS_AM, SYS_OPCLASS). The lay-down
// of a new database writes these rows; a test catalog is filled from them.
#pragma once

#include "os/types.h"
#include "src/access/systable/common/heaptuple.h"
#include "storage/seg_info.h"

// Relation ids the lay-down gives the tables and indexes besides the five
// bootstrap tables; type ids of the default operator classes; the B-tree
// access method.
#define CAT_FIRST_TABLE_OID 2600
#define CAT_FIRST_INDEX_OID 2700
#define CAT_OPCLASS_OID_BASE 10000
#define CAT_BTREE_AM_OID 403
#define CAT_SYS_NAMESPACE_NAME "SYS"

typedef struct CatBootRelation {
    Oid relid;
    const char *relname;
    Char_t relkind; // 'r' table, 'i' index
    Oid indrelid;   // for an index: its table
    Int16_t natts;
} CatBootRelation;

// The relations of a new database, in relation-id order within tables and
// indexes; *pnRels gets their number.
const CatBootRelation *CatBootRelations(Count_t *pnRels);

// Segment of each relation, given by the caller (the lay-down creates
// them; a test catalog invents them); SEG_ID_NONE for a relation without
// one (relsid -1, no SYS_SEGMENT row).
typedef SegId_t (*CatBootSegFn)(void *pArg, const CatBootRelation *pRel);
// Receives one row of a table: the table's relation id and the row (in the
// current memory context, freed after the call). FALSE stops the walk.
typedef Bool_t (*CatBootRowFn)(void *pArg, Oid relid, HeapTupleP_t tuple);

// Forms every starting row and hands it to fnRow, SYS_CLASS first; FALSE
// when a row cannot be formed or fnRow stops the walk.
Bool_t CatBootstrapRows(CatBootSegFn fnSeg, void *pSegArg, CatBootRowFn fnRow, void *pRowArg);

// The tuple descriptor of a relation of a new database, over records of
// this module (not owned by the descriptor); NULL for an unknown id.
TupleDesc CatBootTupleDesc(Oid relid);
