// Columns and rows of the current row of an index-facade or table-layer
// scan as Datums and system tuples.
#pragma once

#include "os/types.h"
#include "src/access/systable/common/heaptuple.h"
#include "storage/xid.h"

// Most columns hot_get_heaptuple reads (its arrays of values and flags);
// a wider descriptor is refused with a report and NULL.
#define SYS_SCAN_MAX_COLUMNS 64

// Column attnum of the current row: the address the facade hands out
// turned into a Datum; no address gives NULL and 0, reported (0x32200008)
// unless the last error is the scan layers' NULL-column code.
Datum hsi_getattr(Handle_t hscan, AttrNumber attnum, TupleDesc tupdesc, Bool_t *isnull);
Datum hot_getattr(Handle_t hscan, AttrNumber attnum, TupleDesc tupdesc, Bool_t *isnull);
// The current row of a table-layer scan as a system tuple with its row id.
HeapTupleP_t hot_get_heaptuple(Handle_t hscan, TupleDesc tupdesc);
// Positions a tuple-id scan on a row id and returns that row; NULL (reported,
// 0x3220008f) when the fetch fails.
HeapTupleP_t hot_fetch_heaptuple_byrowid(RowId_t rowid, TupleDesc tupdesc, Handle_t tidscan, Xid_t xid);
