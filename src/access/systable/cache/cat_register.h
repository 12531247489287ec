// Relations made after the database was made: their catalog rows written
// and removed in the caller's transaction, and the user relations found
// again. Every function needs the started cache over the heap row source
// (cat_heapsource.h).
#pragma once

#include "os/types.h"
#include "src/access/systable/cache/relcache.h"
#include "storage/seg_info.h"
#include "storage/xid.h"

// Relation ids given to registered relations lie above this one.
#define CAT_FIRST_USER_OID FirstNormalTypeOid

// Registers a table the caller has made: its SYS_CLASS row (namespace 11,
// kind 'r'), one SYS_ATTRIBUTE row per column (length, by-value flag and
// alignment from the column type's SYS_TYPE row) and one SYS_SEGMENT row
// per segment. The relation id is above every one in SYS_CLASS and at least
// 30001. The id, or 0 with the last error (a name already in use, an
// unknown column type, a failed insert).
Oid CatRegisterTable(AcXid_t xid, const char *relname, Count16_t natts, const char *const *colnames,
                     const Oid *coltypes, const SegmentInfo_t *segs);

// Registers a B-tree index the caller has made over the table tableRelid:
// its SYS_CLASS row (kind 'i', access method B-tree), one SYS_ATTRIBUTE row
// per key column (name and type of the table column it carries), its
// SYS_INDEX row (ordinary index, the default operator class of each key
// type, unique when bUnique) and its SYS_SEGMENT rows. keycols holds the
// 1-based table column of each key. The id, or 0 with the last error.
Oid CatRegisterIndex(AcXid_t xid, const char *relname, Oid tableRelid, Count16_t nkeys,
                     const Int16_t *keycols, Bool_t bUnique, const SegmentInfo_t *segs);

// Registers the segment of the large-object index pages of column attnum
// of table relid (its SYS_LOB row). FALSE with the last error.
Bool_t CatRegisterLob(AcXid_t xid, Oid relid, Int16_t attnum, SegId_t lobsid);
// That segment, SEG_ID_NONE when the column has none; FALSE when SYS_LOB
// cannot be read.
Bool_t CatGetLobSegment(Xid_t xid, Oid relid, Int16_t attnum, SegId_t *pLobSid);

// Removes every catalog row of a registered relation (SYS_CLASS,
// SYS_ATTRIBUTE, SYS_SEGMENT, SYS_LOB and, for an index, SYS_INDEX) and forgets
// what the cache kept of it. A table's indexes are unregistered apart, each
// before its table. FALSE with the last error when a row cannot be removed
// or the relation is not a registered one.
Bool_t CatUnregisterRelation(AcXid_t xid, Oid relid);

// Calls fn for every registered relation (relation id above
// CAT_FIRST_USER_OID) that the transaction's snapshot sees: its id, name and
// kind. fn returning FALSE stops the walk. FALSE when the walk failed or was
// stopped.
typedef Bool_t (*CatRelationFn_t)(void *pArg, Oid relid, const char *relname, Char_t relkind);
Bool_t CatScanUserRelations(Xid_t xid, CatRelationFn_t fn, void *pArg);

// The first index of a table through SYS_INDEX; 0 when it has none. FALSE
// when SYS_INDEX cannot be read.
Bool_t CatFindIndexOf(Xid_t xid, Oid tableRelid, Oid *pIndexRelid);
