// The catalog's row source over heap tables, and the lay-down of the
// system tables in a new database through the same heap layer.
#include "src/access/systable/cache/cat_heapsource.h"

#include <cstring>
#include <mutex>
#include <vector>

#include "access/bt_desc_provider.h"
#include "os/bytes.h"
#include "access/heap.h"
#include "src/access/systable/cache/cache_internal.h"
#include "src/access/systable/cache/cacheinit.h"
#include "src/access/systable/cache/lsyscache.h"
#include "src/access/systable/cache/cachebootstrap.h"
#include "src/access/systable/cache/catrows.h"
#include "src/access/systable/common/cat_report.h"
#include "src/access/systable/common/sys_attr.h"
#include "src/os/os_elog.h"
#include "src/utils/util/simp_cmp.h"
#include "src/os/os_heap.h"
#include "src/storage/txn/txn.h"

namespace {

// Reads catalog tables through heap range scans, creates the system tables of a new database, and
// describes indexes for B-tree undo. A scan goes through kHeapOps: begin allocates a HeapSource,
// next turns the current heap row into a system tuple, and end closes and frees it. The lay-down
// first creates segments and then lets CatBootstrapRows call back with a shared LayDown. Recovery
// start-up installs the row source before it starts the cache, because the cache reads its rows
// through it.
AcXid_t acxid(Xid_t xid)
{
    AcXid_t a;
    a.dwQuadPart = xid;
    return a;
}

// A scan of one heap table and the snapshot it reads with.
struct HeapSource {
    Handle_t hScan;
    // Kept beside the handle because the heap scan is given its address, which has to stay valid
    // until heap_end.
    SnapshotDesc_t snapshot;
};

// The index and key arguments are ignored, so the scan hands out rows unfiltered by key; matching
// them is left to the caller.
Handle_t heap_begin(Xid_t xid, TinyRelationP_t pHeapRel, SegmentInfoP_t pHeapSeg, TinyRelationP_t,
                    SegmentInfoP_t, Int_t, CCScanKeyP_t)
{
    if (pHeapRel->dict_tableinfo == nullptr || pHeapSeg == nullptr || pHeapSeg->wSegNum < 1) {
        ELOGSetLastErrorNoMsg(CAT_ERR_GENERIC);
        return nullptr;
    }
    auto *src = static_cast<HeapSource *>(cat_alloc0(sizeof(HeapSource)));
    if (src == nullptr)
        return nullptr;
    // The transaction's snapshot at the current change number; without a
    // transaction, a snapshot of the current change number.
    SnapshotDescP_t snap = xid != INVALID_ACXID ? TMGetSnapshotDesc3(acxid(xid), 1) : nullptr;
    if (snap != nullptr) {
        src->snapshot = *snap;
    } else {
        src->snapshot.snapScn = TMGetSysScn();
        src->snapshot.snapUla.QuadPart = 0;
        src->snapshot.pXid.QuadPart = INVALID_PHYXID;
    }
    TableInfoP_t info = pHeapRel->dict_tableinfo;
    SegInfoP_t seg = &pHeapSeg->aSegInfo[0];
    src->hScan = HeapBeginRangeScan(acxid(xid), &src->snapshot, seg->segId, seg, info->wAttrNum,
                                    info->aAttrDesc, FALSE);
    // A failed begin leaves no handle to pass to heap_end, so the source is freed here.
    if (src->hScan == nullptr) {
        OSFreeHeap(src);
        return nullptr;
    }
    return src;
}

// Null with *pbEnd TRUE is the normal end; null with *pbEnd FALSE is an error, including a row
// that could not be formed.
HeapTupleP_t heap_next(Handle_t h, TupleDesc tupdesc, Bool_t *pbEnd)
{
    auto *src = static_cast<HeapSource *>(h);
    *pbEnd = FALSE;
    if (!HeapFetchNext(src->hScan, 1)) {
        *pbEnd = ELOGGetLastError() == HEAP_ERR_SCAN_END ? TRUE : FALSE;
        return nullptr;
    }
    return CatFormHeapRow(src->hScan, tupdesc);
}

Bool_t heap_mark(Handle_t h)
{
    return HeapMarkUpdateTuple(static_cast<HeapSource *>(h)->hScan);
}

Bool_t heap_end(Handle_t h)
{
    auto *src = static_cast<HeapSource *>(h);
    // The scan is closed before the source is freed, since it was given the address of the
    // snapshot inside it. The source goes even when closing fails.
    const Bool_t bOk = HeapEndScan(src->hScan);
    OSFreeHeap(src);
    return bOk;
}

const CatRowSourceOps kHeapOps = {heap_begin, heap_next, heap_mark, heap_end};

// ---- lay-down

struct LayDown {
    AcXid_t xid;
    Id16_t wTableSpaceId;
    Count_t nRels;
    const CatBootRelation *rels;
    std::vector<SegInfo_t> segs; // by position in rels
    // Set by the callbacks, because lay_segment has no other way to tell a failure from an index
    // that has no segment.
    bool bFailed = false;
};

// Describes a segment still to be made: segId stays SEG_ID_NONE until HeapCreateHeap gives the
// real one.
SegInfo_t heap_seg_desc(const CatBootRelation &rel, Id16_t wTableSpaceId)
{
    SegInfo_t s;
    std::memset(static_cast<void *>(&s), 0, sizeof(s));
    s.segId = SEG_ID_NONE;
    s.objId = rel.relid;
    s.subsId = SEG_ID_NONE;
    s.wAttrNum = static_cast<Uint16_t>(rel.natts);
    s.lwInitSize = 65536;
    s.lwNextSize = 65536;
    s.wTableSpaceId = wTableSpaceId;
    s.byNeedLogging = TRUE;
    s.byPctFree = 10;
    s.byPctUsed = 40;
    s.byItsNum = 2;
    s.TOASTSID = SEG_ID_NONE;
    return s;
}

SegId_t lay_segment(void *pArg, const CatBootRelation *pRel)
{
    auto *ld = static_cast<LayDown *>(pArg);
    for (Count_t i = 0; i < ld->nRels; i++) {
        // For an index this returns SEG_ID_NONE without setting bFailed, since indexes get no
        // segment. Just an unknown relation id counts as a failure.
        if (ld->rels[i].relid == pRel->relid)
            return ld->segs[i].segId;
    }
    ld->bFailed = true;
    return SEG_ID_NONE;
}

// Takes a built-in row apart into column values and inserts it into the heap segment that was
// created for its table.
Bool_t lay_row(void *pArg, Oid relid, HeapTupleP_t tuple)
{
    auto *ld = static_cast<LayDown *>(pArg);
    size_t i = 0;
    while (i < ld->nRels && ld->rels[i].relid != relid)
        i++;
    TupleDesc d = CatBootTupleDesc(relid);
    if (i == ld->nRels || d == nullptr) {
        ld->bFailed = true;
        return FALSE;
    }
    const Int32_t natts = d->natts;
    std::vector<Datum> values(static_cast<size_t>(natts));
    std::vector<Bool_t> isnull(static_cast<size_t>(natts));
    std::vector<Caddr_t> attrs(static_cast<size_t>(natts));
    std::vector<AttrDesc_t> desc(static_cast<size_t>(natts));
    heap_deform_tuple(tuple, d, values.data(), isnull.data());
    for (Int32_t c = 0; c < natts; c++) {
        desc[c].dwAttrType = d->attrs[c]->atttypid;
        // The heap numbers columns from 0 and the tuple descriptor from 1: the first column is
        // wAttrNo 0 but attribute number 1.
        desc[c].wAttrNo = static_cast<Count16_t>(c);
        attrs[c] = DatumToAttr_inline(&values[c], isnull[c], d, static_cast<AttrNumber>(c + 1));
    }
    // A reference, not a copy, so that anything the insert changes in the descriptor is there for
    // the table's next row.
    SegInfo_t &seg = ld->segs[i];
    const RowId_t rid =
        HeapInsertTuple(ld->xid, seg.segId, static_cast<Count16_t>(natts), desc.data(), attrs.data(), &seg);
    if (rid.QuadPart == HEAP_ROWID_NONE) {
        ld->bFailed = true;
        return FALSE;
    }
    return TRUE;
}

} // namespace

const CatRowSourceOps *CatHeapRowSource(void)
{
    return &kHeapOps;
}

HeapTupleP_t CatFormHeapRow(Handle_t hHeapScan, TupleDesc tupdesc)
{
    const Int32_t natts = tupdesc->natts;
    std::vector<Datum> values(static_cast<size_t>(natts));
    std::vector<Bool_t> isnull(static_cast<size_t>(natts));
    for (Int32_t i = 0; i < natts; i++) {
        Caddr_t attr = HeapGetTupleAttr(hHeapScan, static_cast<Count16_t>(i));
        if (attr == nullptr) {
            // A null pointer has two meanings, and the last error tells them apart: a column that
            // is null, or a read that failed and ends the whole row.
            if (ELOGGetLastError() != HEAP_ERR_ATTR_NULL)
                return nullptr;
            isnull[i] = TRUE;
            values[i] = 0;
            continue;
        }
        isnull[i] = FALSE;
        values[i] = AttrToDatum_inline(attr, tupdesc, static_cast<AttrNumber>(i + 1));
    }
    HeapTupleP_t tuple = heap_form_tuple(tupdesc, values.data(), isnull.data());
    // The row id lets the cache recognise the same stored row again, as the list search does when
    // it compares tpTid.
    if (tuple != nullptr)
        tuple->tpTid.QuadPart = HeapGetTupleId(hHeapScan);
    return tuple;
}

// The cast is not checked, so the handle must come from this row source; a caller has to make sure
// that this source is the one installed.
Handle_t CatHeapSourceScan(Handle_t hSourceScan)
{
    return hSourceScan != nullptr ? static_cast<HeapSource *>(hSourceScan)->hScan : nullptr;
}

Bool_t CatLayDownSystemTables(AcXid_t xid, Id16_t wTableSpaceId)
{
    CatThreadMemoryScope memory;
    if (!memory.ok())
        return FALSE;
    LayDown ld;
    ld.xid = xid;
    ld.wTableSpaceId = wTableSpaceId;
    ld.rels = CatBootRelations(&ld.nRels);
    // SYS_CLASS first: its built-in row names the segment it must get.
    for (Count_t i = 0; i < ld.nRels; i++)
        ld.segs.push_back(heap_seg_desc(ld.rels[i], wTableSpaceId));
    for (Count_t i = 0; i < ld.nRels; i++) {
        // Positions in segs match those in rels, indexes included, which is what lets the
        // callbacks use one position for both.
        SegInfo_t &s = ld.segs[i];
        // The catalog's indexes are described, not built: nothing searches
        // them outside normal processing, so they take no segment.
        if (ld.rels[i].relkind != 'r')
            continue;
        s.segId = HeapCreateHeap(xid, &s);
        if (s.segId == SEG_ID_NONE)
            return FALSE;
        if (ld.rels[i].relid == RelOid_pg_class && s.segId != CAT_CLASS_SEGMENT_ID) {
            cat_report(CAT_ERR_GENERIC, "SYS_CLASS segment at %llu, its built-in row names %d",
                       static_cast<unsigned long long>(s.segId), CAT_CLASS_SEGMENT_ID);
            return FALSE;
        }
    }
    // Rows come after all segments exist, because rows that name a segment ask lay_segment for its
    // id.
    if (!CatBootstrapRows(lay_segment, &ld, lay_row, &ld) || ld.bFailed)
        return FALSE;
    return TRUE;
}

Bool_t CatIndexDescProvider(AcXid_t aXid, SegId_t segIndex, BTIndexDescP_t pDesc)
{
    // Building the description needs catalog lookups, which cannot run before the cache is
    // started.
    if (!CATCacheIsStarted()) {
        cat_report(CAT_ERR_GENERIC, "index description of segment %llu: the catalog cache is not started",
                   static_cast<unsigned long long>(segIndex));
        return FALSE;
    }
    CatThreadMemoryScope memory;
    if (!memory.ok())
        return FALSE;
    const Xid_t xid = aXid.dwQuadPart;
    // The path goes from segment to relation id to relation descriptor; an id of 0 means the
    // segment is unknown.
    const Oid relid = RelSidGetOid(segIndex, xid);
    TinyRelationP_t rel = relid != 0 ? TinyRelationGetById(relid, xid) : nullptr;
    if (rel == nullptr || !CatIsIndexKind(rel->dict_class->relkind) || rel->dict_indexinfo == nullptr) {
        cat_report(CAT_ERR_LOOKUP, "cache lookup failed for segment %llu",
                   static_cast<unsigned long long>(segIndex));
        return FALSE;
    }
    const IndexInfoP_t info = rel->dict_indexinfo;
    // The column array in pDesc has a fixed size, so a wider index is refused before anything is
    // copied.
    if (info->wAttrNum > BT_DESC_MAX_ATTRS) {
        cat_report(CAT_ERR_GENERIC, "index %u of %u columns", static_cast<unsigned>(relid),
                   static_cast<unsigned>(info->wAttrNum));
        return FALSE;
    }
    SegmentInfoP_t segs = CatBuildSegmentInfo(segIndex, cat_current_context(), xid);
    if (segs == nullptr)
        return FALSE;
    std::memset(static_cast<void *>(pDesc), 0, sizeof(*pDesc));
    pDesc->segInfo = segs->aSegInfo[0];
    pDesc->wSegNum = segs->wSegNum;
    OSFreeHeap(segs);
    if (pDesc->wSegNum == 2) {
        // The B-tree part of a two-segment index: the leading columns its
        // segment stores, then the heap part's 8-byte tuple id.
        Count16_t n = static_cast<Count16_t>(pDesc->segInfo.wAttrNum & 0xFF);
        // Keeps one slot free for the tuple id. With 3 index columns of which the segment stores
        // 2, n is 2, the tuple id goes to aAttr[2] and wAttrNum becomes 3.
        if (n > info->wAttrNum || n + 1 > BT_DESC_MAX_ATTRS)
            n = static_cast<Count16_t>(info->wAttrNum < BT_DESC_MAX_ATTRS - 1 ? info->wAttrNum
                                                                              : BT_DESC_MAX_ATTRS - 1);
        std::memcpy(pDesc->aAttr, info->aAttrDesc, sizeof(AttrDesc_t) * n);
        AttrDesc_t &tid = pDesc->aAttr[n];
        tid.dwAttrType = ROWIDOID;
        tid.wAttrNo = n;
        tid.byPartNo = 0;
        tid.byKeyProp = ATTR_KEY_ASC;
        tid.fnKeyCmp = rowid_simp_cmp;
        pDesc->wAttrNum = static_cast<Count16_t>(n + 1);
    } else {
        pDesc->wAttrNum = info->wAttrNum;
        std::memcpy(pDesc->aAttr, info->aAttrDesc, sizeof(AttrDesc_t) * info->wAttrNum);
    }
    // Key counts are capped at the columns described: 5 keys over 3 columns become 3, so a
    // comparison does not run past the array.
    pDesc->wKeyNum = info->byKeyNum < pDesc->wAttrNum ? info->byKeyNum : pDesc->wAttrNum;
    pDesc->wUniqueKeyNum = info->byUniqueKeyNum < pDesc->wAttrNum ? info->byUniqueKeyNum : pDesc->wAttrNum;
    return TRUE;
}

Bool_t CATCacheStartForRecovery(void)
{
    // Serialises callers, so the contexts and the cache are set up by one thread while others
    // wait.
    static std::mutex mu;
    std::lock_guard<std::mutex> guard(mu);
    if (GlobalTopMemoryContext == nullptr)
        GlobalMemoryContextInit();
    if (GlobalTopMemoryContext == nullptr)
        return FALSE;
    // A row source that is already installed is kept. It has to be in place before the start-up
    // below.
    if (CatGetRowSource() == nullptr)
        CatSetRowSource(CatHeapRowSource());
    if (!CATCacheIsStarted()) {
        CatThreadMemoryScope memory;
        if (!memory.ok())
            return FALSE;
        initlockCatCache();
        CATCacheSingleModeInit(INVALID_ACXID);
    }
    // Set on each call that gets this far, also when the cache was already running.
    BTSetDescProvider(CatIndexDescProvider);
    // The answer comes from the cache's state, so a start-up that did not complete is reported as
    // FALSE.
    return CATCacheIsStarted();
}
