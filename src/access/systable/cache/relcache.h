// Relation descriptors: what the access methods need of a table or index
// the catalog describes (its SYS_CLASS row, tuple descriptor, SYS_INDEX row
// and access layout), kept in two process-wide tables by relation id and by
// name; segment information of a relation; and the owner of a segment id.
#pragma once

#include "access/attr_desc.h"
#include "access/index_info.h"
#include "os/types.h"
#include "src/access/systable/cache/catrows.h"
#include "src/access/systable/common/heaptuple.h"
#include "storage/seg_info.h"
#include "storage/xid.h"

// Report codes of the descriptors and lookups.
constexpr Uint32_t CAT_ERR_LOOKUP = 0x3220001c;
constexpr Uint32_t CAT_ERR_NO_ATTRIBUTE = 0x32200047;
constexpr Uint32_t CAT_ERR_NO_OPCLASS = 0x3220000f;

typedef struct TableInfo_t {
    Count16_t wAttrNum;
    AttrDesc_t aAttrDesc[1]; // wAttrNum of them
} TableInfo_t, *TableInfoP_t;

typedef struct TinyRelation_t {
    Form_pg_class dict_class;
    TupleDesc dict_att;
    HeapTuple indextuple;
    Form_pg_index dict_index;
    union {
        TableInfoP_t dict_tableinfo;
        IndexInfoP_t dict_indexinfo;
    };
} TinyRelation_t, *TinyRelationP_t;

extern MemoryContext RelBaseCacheContext;

// Relation kinds.
Bool_t CatIsTableKind(Char_t relkind);
Bool_t CatIsIndexKind(Char_t relkind);

void TinyRelationCacheInit(void);
// Forgets the tables; their memory goes with the cache's context.
void TinyRelationCacheShutdown(void);
TinyRelationP_t TinyRelationGetById(Oid relid, Xid_t xid);
TinyRelationP_t TinyRelationGetByName(const char *relname, Xid_t xid);
void TinyRelationInvalid(Oid relid, Xid_t xid);
void TinyRelationCacheInvalidAll(void);
void TinyRelationDestroy(TinyRelationP_t rel);

TableInfoP_t CatBuildTableInfo(TupleDesc tupdesc, MemoryContext context, Xid_t xid);
IndexInfoP_t CatBuildIndexInfo(TupleDesc tupdesc, Form_pg_class classForm, Form_pg_index indexForm,
                               MemoryContext context, Xid_t xid);
IndexInfoP_t CatBuildSecondaryIndexInfo(Oid relid, TupleDesc tupdesc, Bool_t bUnique, const Oid *indclass,
                                        const Off16_t *awAttrMap, MemoryContext context, Xid_t xid);

SegmentInfoP_t CatBuildSegmentInfo(SegId_t sid, MemoryContext context, Xid_t xid);
SegmentInfoP_t CatBuildSegmentInfoByTinyRel(TinyRelationP_t rel, Xid_t xid);
void CatSegHandleGetSeginfo(const FormData_pg_segment *pSeg, SegInfoP_t pInfo);
Oid RelSidGetOid(SegId_t sid, Xid_t xid);
