// The catalog's row source over the heap tables of the database, and the
// lay-down of the system tables in a new database as the server makes
// them.
#pragma once

#include "os/types.h"
#include "src/access/systable/cache/cat_rowsource.h"
#include "storage/xid.h"

// The row source that reads system tables through heap range scans with
// the transaction's snapshot (the current change number without one).
const CatRowSourceOps *CatHeapRowSource(void);

// Creates a heap segment for every system table of a new database in the
// tablespace (the catalog's indexes are described without a segment) and
// inserts the starting rows, in the caller's transaction. SYS_CLASS is created first and must get the segment
// its built-in row names (CAT_CLASS_SEGMENT_ID); FALSE with the last error
// otherwise, or when a segment or row cannot be made.
Bool_t CatLayDownSystemTables(AcXid_t xid, Id16_t wTableSpaceId);

// Starts the catalog cache for the undo of recovery: the process-wide and
// the calling thread's memory contexts when missing, the heap row source,
// the single-mode start-up (once per process), the index-description
// provider of the B-tree's undo. TRUE when the cache can answer.
Bool_t CATCacheStartForRecovery(void);

// The index description of the B-tree's undo for the index whose B-tree
// segment is segIndex: its relation through SYS_SEGMENT, its layout from its
// relation descriptor, its segment from SYS_SEGMENT. FALSE with the last
// error when the catalog does not know it.
Bool_t CatIndexDescProvider(AcXid_t aXid, SegId_t segIndex, struct tagBTIndexDesc *pDesc);

// Registers a table the caller has made in the catalog, in the caller's
// transaction: its SYS_CLASS row (namespace 11, kind 'r'), one SYS_ATTRIBUTE
// row per column (length, by-value flag and alignment from the column
// type's SYS_TYPE row) and one SYS_SEGMENT row per segment. The relation id
// is above every one in SYS_CLASS and at least 30001. Needs the started
// cache over the heap row source. The id, or 0 with the last error (a name
// already in use, an unknown column type, a failed insert).
Oid CatRegisterTable(AcXid_t xid, const char *relname, Count16_t natts, const char *const *colnames,
                     const Oid *coltypes, const SegmentInfo_t *segs);
