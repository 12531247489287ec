/*
 * Reads the current row of a scan, one column at a time or as a whole tuple. The two getattr
 * functions fetch an address from their scan layer and pass it to scan_attr, which makes the Datum
 * and tells a NULL column from a failure. hot_get_heaptuple collects all columns through
 * hot_getattr, and the fetch by row id positions the scan before calling it.
 */
#include "src/access/systable/common/sys_scan.h"

#include "access/heap.h"
#include "access/hot.h"
#include "src/access/index/hsi_facade.h"
#include "src/access/systable/common/cat_report.h"
#include "src/access/systable/common/sys_attr.h"
#include "src/os/os_elog.h"

namespace {

const char *last_text()
{
    const char *s = ELOGGetLastErrorMsg();
    return s != nullptr ? s : "";
}

Datum scan_attr(Caddr_t attr, const char *szWhat, AttrNumber attnum, TupleDesc tupdesc, Bool_t *isnull)
{
    if (attr != nullptr) {
        if (isnull != nullptr)
            *isnull = FALSE;
        return AttrToDatum_inline(attr, tupdesc, attnum);
    }
    if (isnull != nullptr)
        *isnull = TRUE;
    // A missing address alone is ambiguous, so the last error decides. It must still be the one
    // left by the getter, hence no other scan call may come in between.
    if (ELOGGetLastError() != HEAP_ERR_ATTR_NULL)
        cat_report(CAT_ERR_GENERIC, "%s %s", szWhat, last_text());
    return 0;
}

} // namespace

Datum hsi_getattr(Handle_t hscan, AttrNumber attnum, TupleDesc tupdesc, Bool_t *isnull)
{
    // The scan layer counts columns from 0: attnum 3 asks for index 2, while scan_attr still needs
    // the 1-based number for the descriptor.
    return scan_attr(HSIGetTupleAttr(hscan, static_cast<Id16_t>(attnum - 1)), "HSIGetTupleAttr", attnum,
                     tupdesc, isnull);
}

Datum hot_getattr(Handle_t hscan, AttrNumber attnum, TupleDesc tupdesc, Bool_t *isnull)
{
    return scan_attr(HOTGetTupleAttr(hscan, static_cast<Id16_t>(attnum - 1)), "HOTGetTupleAttr", attnum,
                     tupdesc, isnull);
}

HeapTupleP_t hot_get_heaptuple(Handle_t hscan, TupleDesc tupdesc)
{
    // Must precede the loop, which fills fixed stack arrays without a further bound check.
    if (tupdesc->natts > SYS_SCAN_MAX_COLUMNS) {
        cat_report(CAT_ERR_GENERIC, "number of columns (%d) exceeds limit (%d)",
                   static_cast<int>(tupdesc->natts), SYS_SCAN_MAX_COLUMNS);
        return nullptr;
    }
    Datum values[SYS_SCAN_MAX_COLUMNS];
    Bool_t isnull[SYS_SCAN_MAX_COLUMNS];
    for (Int32_t i = 0; i < tupdesc->natts; i++)
        values[i] = hot_getattr(hscan, static_cast<AttrNumber>(i + 1), tupdesc, &isnull[i]);
    HeapTupleP_t tuple = heap_form_tuple(tupdesc, values, isnull);
    if (tuple == nullptr)
        return nullptr;
    tuple->tpTid.QuadPart = HOTGetTupId(hscan);
    if (tuple->tpTid.QuadPart == 0)
        cat_report(CAT_ERR_GENERIC, "%s", last_text());
    return tuple;
}

HeapTupleP_t hot_fetch_heaptuple_byrowid(RowId_t rowid, TupleDesc tupdesc, Handle_t tidscan, Xid_t)
{
    if (!HOTFetchByTupleId(tidscan, rowid.QuadPart)) {
        cat_report(CAT_ERR_FETCH_BY_ROWID, "%s", last_text());
        return nullptr;
    }
    return hot_get_heaptuple(tidscan, tupdesc);
}
