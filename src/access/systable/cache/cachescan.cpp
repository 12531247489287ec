// Scans of system tables for the catalog cache, through the bound row
// source, with the key filter applied to every row.
#include <atomic>
#include <cstring>

#include "src/access/systable/cache/cache_internal.h"
#include "src/access/systable/common/cat_report.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/storage/sm.h"

namespace {

// The bound source of rows, shared by all threads. The scan functions fetch it anew on each call
// and do not store it in the scan, so it must stay bound from cc_beginscan to cc_endscan: the
// handle in hScan belongs to the source that opened it.
std::atomic<const CatRowSourceOps *> g_rowSource{nullptr};

// Replaces a missing message with empty text, because the result goes straight into a %s argument.
const char *last_text()
{
    const char *s = ELOGGetLastErrorMsg();
    return s != nullptr ? s : "";
}

} // namespace

// Swaps in one atomic step and returns the previous source, so the caller can put it back. Passing
// null unbinds: new scans then fail and open ones return no more rows.
const CatRowSourceOps *CatSetRowSource(const CatRowSourceOps *ops)
{
    return g_rowSource.exchange(ops);
}

const CatRowSourceOps *CatGetRowSource(void)
{
    return g_rowSource.load();
}

// All keys must match, and the first mismatch ends the test. With no keys each row passes, which
// is how full loads work.
Bool_t cc_tuple_matches(HeapTupleP_t tuple, TupleDesc tupdesc, Int_t nkeys, const CCScanKey_t *keys)
{
    for (Int_t i = 0; i < nkeys; i++) {
        if (!cc_key_matches(tuple, tupdesc, &keys[i]))
            return FALSE;
    }
    return TRUE;
}

// Counted per thread. While it is above zero, scans started by this thread read the table and not
// the index.
thread_local int cc_nHeapOnlyDepth = 0;

// Returns an open scan, which the caller must close with cc_endscan, or null after cleaning up
// and, past the first allocation, reporting. The relation descriptors are borrowed and are not
// freed with the scan.
CCScanDesc cc_beginscan(Oid heapOid, const Char_t *indexRelname, Bool_t indexOK, Int_t nkeys,
                        CCScanKeyP_t key, Xid_t xid)
{
    const CatRowSourceOps *ops = CatGetRowSource();
    auto *scan = static_cast<CCScanDesc>(cat_alloc0(sizeof(CCScanDescData)));
    if (scan == nullptr)
        return nullptr;
    scan->xid = xid;
    scan->pHeapDesc = TinyRelationGetById(heapOid, xid);
    if (scan->pHeapDesc == nullptr || ops == nullptr) {
        if (ops == nullptr)
            ELOGSetLastErrorNoMsg(CAT_ERR_GENERIC);
        cat_report(CAT_ERR_GENERIC, "(cc_beginscan)顺序扫描初始化出错:%s", last_text());
        // Nothing but the scan block has been allocated at this point, so it is freed directly.
        OSFreeHeap(scan);
        return nullptr;
    }
    scan->pHeapSegInfo = CatBuildSegmentInfoByTinyRel(scan->pHeapDesc, xid);
    scan->wNumberOfKeys = static_cast<Int32_t>(nkeys);
    if (nkeys > 0) {
        scan->pskKeyData =
            static_cast<CCScanKeyP_t>(cat_alloc(sizeof(CCScanKey_t) * static_cast<Size_t>(nkeys)));
        // The copy lets callers pass keys from their own stack. It is shallow: a name an argument
        // points to must stay valid until the scan ends.
        if (scan->pskKeyData != nullptr)
            std::memcpy(scan->pskKeyData, key, sizeof(CCScanKey_t) * static_cast<Size_t>(nkeys));
    }
    // One failed condition is enough to choose a table scan. If the index descriptor is then not
    // found, pIdxDesc stays null and the scan also reads the table.
    const bool bIndex = Mode == NormalProcessing && indexOK && indexRelname != nullptr &&
                        scan->pHeapDesc->dict_class->relhasindex && !g_bDictIgnoreSystemIndexes &&
                        cc_nHeapOnlyDepth == 0;
    if (bIndex) {
        scan->pIdxDesc = TinyRelationGetByName(indexRelname, xid);
        if (scan->pIdxDesc != nullptr)
            scan->pIdxSegInfo = CatBuildSegmentInfoByTinyRel(scan->pIdxDesc, xid);
    }
    scan->hScan = scan->pHeapSegInfo == nullptr
                      ? nullptr
                      : ops->fnBegin(xid, scan->pHeapDesc, scan->pHeapSegInfo, scan->pIdxDesc,
                                     scan->pIdxSegInfo, nkeys, scan->pskKeyData);
    if (scan->hScan == nullptr) {
        cat_report(CAT_ERR_GENERIC,
                   scan->pIdxDesc != nullptr ? "(cc_beginscan)索引扫描初始化出错:%s"
                                             : "(cc_beginscan)顺序扫描初始化出错:%s",
                   last_text());
        // cc_endscan accepts a half-built scan because it checks each part for null, so it serves
        // as the clean-up here too.
        cc_endscan(scan);
        return nullptr;
    }
    return scan;
}

// The scan owns the returned row and frees it at the next call or in cc_endscan, so callers must
// not free it or keep the pointer.
HeapTupleP_t cc_getnext(CCScanDesc scan, Mode_t lockmode)
{
    const CatRowSourceOps *ops = CatGetRowSource();
    if (scan->htCurTup != nullptr) {
        heap_freetuple(scan->htCurTup);
        scan->htCurTup = nullptr;
    }
    if (ops == nullptr || scan->hScan == nullptr)
        return nullptr;
    TupleDesc tupdesc = scan->pHeapDesc->dict_att;
    for (;;) {
        Bool_t bEnd = FALSE;
        HeapTupleP_t row = ops->fnNext(scan->hScan, tupdesc, &bEnd);
        if (row == nullptr) {
            // The source returns null both at the end and on failure; only bEnd tells them apart.
            // A failure is kept in bFailed, since the caller sees null either way.
            if (!bEnd) {
                scan->bFailed = TRUE;
                cat_report(CAT_ERR_GENERIC,
                           scan->pIdxDesc != nullptr ? "(cc_getnext)索引扫描没有取出相应的行:%s"
                                                     : "(cc_getnext)顺序扫描没有取出相应的行:%s",
                           last_text());
            }
            return nullptr;
        }
        // The keys are checked here for index scans as well, so the result does not depend on how
        // strictly the source filters.
        if (!cc_tuple_matches(row, tupdesc, scan->wNumberOfKeys, scan->pskKeyData)) {
            heap_freetuple(row);
            continue;
        }
        scan->htCurTup = row;
        // The request comes after the filter, so rows that do not match are not marked.
        if (lockmode == 16 && ops->fnMarkUpdate != nullptr && !ops->fnMarkUpdate(scan->hScan))
            cat_report(CAT_ERR_GENERIC, "(cc_getnext)顺序扫描对当前行加X锁失败:%s", last_text());
        return row;
    }
}

// Frees everything the scan owns, even if closing the handle fails; the result only reports that
// failure. The pointer is invalid afterwards in both cases.
Bool_t cc_endscan(CCScanDesc scan)
{
    Bool_t bOk = TRUE;
    const CatRowSourceOps *ops = CatGetRowSource();
    if (scan->htCurTup != nullptr)
        heap_freetuple(scan->htCurTup);
    // The handle is closed before the keys and segment data are freed, because fnBegin was given
    // pointers to them.
    if (scan->hScan != nullptr && ops != nullptr && !ops->fnEnd(scan->hScan)) {
        cat_report(CAT_ERR_GENERIC,
                   scan->pIdxDesc != nullptr ? "(cc_endscan)索引扫描句柄关闭出错:%s"
                                             : "(cc_endscan)顺序扫描句柄关闭出错:%s",
                   last_text());
        bOk = FALSE;
    }
    if (scan->pskKeyData != nullptr)
        OSFreeHeap(scan->pskKeyData);
    if (scan->pIdxSegInfo != nullptr)
        OSFreeHeap(scan->pIdxSegInfo);
    if (scan->pHeapSegInfo != nullptr)
        OSFreeHeap(scan->pHeapSegInfo);
    OSFreeHeap(scan);
    return bOk;
}
