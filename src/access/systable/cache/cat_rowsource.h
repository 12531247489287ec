// The catalog row source: how the cache reads the rows of a system table
// on a miss. The table layer binds the real source at start-up; until one
// is bound every scan fails to open (reported, the search gives NULL and
// remembers nothing).
//
// A scan hands out the table's rows as system tuples over the table's
// descriptor, in the current memory context, with their row id set; the
// cache applies the key filter to every row it gets.
#pragma once

#include "os/types.h"
#include "src/access/systable/cache/catcache.h"
#include "src/access/systable/cache/relcache.h"

typedef struct CatRowSourceOps {
    // Opens a scan of the table (its descriptor and segments); pIdxRel is
    // the index to search by the keys (index column i is key i), or NULL for
    // a full scan. NULL with the thread's last error set when it cannot.
    Handle_t (*fnBegin)(Xid_t xid, TinyRelationP_t pHeapRel, SegmentInfoP_t pHeapSeg, TinyRelationP_t pIdxRel,
                        SegmentInfoP_t pIdxSeg, Int_t nkeys, CCScanKeyP_t keys);
    // The next row, or NULL: *pbEnd TRUE at the end, FALSE on a failure
    // (last error set).
    HeapTupleP_t (*fnNext)(Handle_t hScan, TupleDesc tupdesc, Bool_t *pbEnd);
    // Locks the current row for update; FALSE with the last error set.
    Bool_t (*fnMarkUpdate)(Handle_t hScan);
    // Ends the scan and frees it in every case; FALSE when an underlying end
    // failed.
    Bool_t (*fnEnd)(Handle_t hScan);
} CatRowSourceOps;

// Binds the row source (NULL unbinds); returns the previous one.
const CatRowSourceOps *CatSetRowSource(const CatRowSourceOps *ops);
const CatRowSourceOps *CatGetRowSource(void);

// A scan of a system table by the cache.
typedef struct CCScanDescData {
    Xid_t xid;
    TinyRelationP_t pHeapDesc;
    SegmentInfoP_t pHeapSegInfo;
    TinyRelationP_t pIdxDesc;
    SegmentInfoP_t pIdxSegInfo;
    Handle_t hScan;
    Int32_t wNumberOfKeys;
    CCScanKeyP_t pskKeyData;
    HeapTupleP_t htCurTup;
    Bool_t bFailed; // a fetch failed (other than the end)
} CCScanDescData, *CCScanDesc;

CCScanDesc cc_beginscan(Oid heapOid, const Char_t *indexRelname, Bool_t indexOK, Int_t nkeys,
                        CCScanKeyP_t key, Xid_t xid);
HeapTupleP_t cc_getnext(CCScanDesc scan, Mode_t lockmode);
Bool_t cc_endscan(CCScanDesc scan);
// TRUE when every key column of the row is present and equal to its key.
Bool_t cc_tuple_matches(HeapTupleP_t tuple, TupleDesc tupdesc, Int_t nkeys, const CCScanKey_t *keys);
