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

// The current row of a heap scan as a system tuple over tupdesc, its row
// id set; NULL with the last error when a column cannot be read.
HeapTupleP_t CatFormHeapRow(Handle_t hHeapScan, TupleDesc tupdesc);

// The heap scan under a scan of the heap row source (the handle its begin
// gave), positioned on the row the source handed out last.
Handle_t CatHeapSourceScan(Handle_t hSourceScan);
