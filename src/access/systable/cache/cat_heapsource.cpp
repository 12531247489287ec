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

AcXid_t acxid(Xid_t xid)
{
    AcXid_t a;
    a.dwQuadPart = xid;
    return a;
}

// A scan of one heap table and the snapshot it reads with.
struct HeapSource {
    Handle_t hScan;
    SnapshotDesc_t snapshot;
};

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
    if (src->hScan == nullptr) {
        OSFreeHeap(src);
        return nullptr;
    }
    return src;
}

HeapTupleP_t heap_next(Handle_t h, TupleDesc tupdesc, Bool_t *pbEnd)
{
    auto *src = static_cast<HeapSource *>(h);
    *pbEnd = FALSE;
    if (!HeapFetchNext(src->hScan, 1)) {
        *pbEnd = ELOGGetLastError() == HEAP_ERR_SCAN_END ? TRUE : FALSE;
        return nullptr;
    }
    const Int32_t natts = tupdesc->natts;
    std::vector<Datum> values(static_cast<size_t>(natts));
    std::vector<Bool_t> isnull(static_cast<size_t>(natts));
    for (Int32_t i = 0; i < natts; i++) {
        Caddr_t attr = HeapGetTupleAttr(src->hScan, static_cast<Count16_t>(i));
        if (attr == nullptr) {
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
    if (tuple != nullptr)
        tuple->tpTid.QuadPart = HeapGetTupleId(src->hScan);
    return tuple;
}

Bool_t heap_mark(Handle_t h)
{
    return HeapMarkUpdateTuple(static_cast<HeapSource *>(h)->hScan);
}

Bool_t heap_end(Handle_t h)
{
    auto *src = static_cast<HeapSource *>(h);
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
    bool bFailed = false;
};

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
        if (ld->rels[i].relid == pRel->relid)
            return ld->segs[i].segId;
    }
    ld->bFailed = true;
    return SEG_ID_NONE;
}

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
        desc[c].wAttrNo = static_cast<Count16_t>(c);
        attrs[c] = DatumToAttr_inline(&values[c], isnull[c], d, static_cast<AttrNumber>(c + 1));
    }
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
    if (!CatBootstrapRows(lay_segment, &ld, lay_row, &ld) || ld.bFailed)
        return FALSE;
    return TRUE;
}

Bool_t CatIndexDescProvider(AcXid_t aXid, SegId_t segIndex, BTIndexDescP_t pDesc)
{
    if (!CATCacheIsStarted()) {
        cat_report(CAT_ERR_GENERIC, "index description of segment %llu: the catalog cache is not started",
                   static_cast<unsigned long long>(segIndex));
        return FALSE;
    }
    CatThreadMemoryScope memory;
    if (!memory.ok())
        return FALSE;
    const Xid_t xid = aXid.dwQuadPart;
    const Oid relid = RelSidGetOid(segIndex, xid);
    TinyRelationP_t rel = relid != 0 ? TinyRelationGetById(relid, xid) : nullptr;
    if (rel == nullptr || !CatIsIndexKind(rel->dict_class->relkind) || rel->dict_indexinfo == nullptr) {
        cat_report(CAT_ERR_LOOKUP, "cache lookup failed for segment %llu",
                   static_cast<unsigned long long>(segIndex));
        return FALSE;
    }
    const IndexInfoP_t info = rel->dict_indexinfo;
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
    pDesc->wKeyNum = info->byKeyNum < pDesc->wAttrNum ? info->byKeyNum : pDesc->wAttrNum;
    pDesc->wUniqueKeyNum = info->byUniqueKeyNum < pDesc->wAttrNum ? info->byUniqueKeyNum : pDesc->wAttrNum;
    return TRUE;
}

Bool_t CATCacheStartForRecovery(void)
{
    static std::mutex mu;
    std::lock_guard<std::mutex> guard(mu);
    if (GlobalTopMemoryContext == nullptr)
        GlobalMemoryContextInit();
    if (GlobalTopMemoryContext == nullptr)
        return FALSE;
    if (CatGetRowSource() == nullptr)
        CatSetRowSource(CatHeapRowSource());
    if (!CATCacheIsStarted()) {
        CatThreadMemoryScope memory;
        if (!memory.ok())
            return FALSE;
        initlockCatCache();
        CATCacheSingleModeInit(INVALID_ACXID);
    }
    BTSetDescProvider(CatIndexDescProvider);
    return CATCacheIsStarted();
}

namespace {

// Inserts one row into a catalog table of the open database.
bool insert_catalog_row(AcXid_t xid, Oid relid, const std::vector<std::pair<int, Datum>> &cols)
{
    TinyRelationP_t rel = TinyRelationGetById(relid, xid.dwQuadPart);
    SegmentInfoP_t seg = rel != nullptr ? CatBuildSegmentInfoByTinyRel(rel, xid.dwQuadPart) : nullptr;
    if (seg == nullptr)
        return false;
    TupleDesc d = rel->dict_att;
    std::vector<Datum> values(static_cast<size_t>(d->natts), 0);
    std::vector<Bool_t> isnull(static_cast<size_t>(d->natts), TRUE);
    for (const auto &c : cols) {
        values[c.first - 1] = c.second;
        isnull[c.first - 1] = FALSE;
    }
    std::vector<Caddr_t> attrs(static_cast<size_t>(d->natts));
    for (Int32_t i = 0; i < d->natts; i++)
        attrs[i] = DatumToAttr_inline(&values[i], isnull[i], d, static_cast<AttrNumber>(i + 1));
    SegInfo_t &s = seg->aSegInfo[0];
    const RowId_t rid = HeapInsertTuple(xid, s.segId, rel->dict_tableinfo->wAttrNum,
                                        rel->dict_tableinfo->aAttrDesc, attrs.data(), &s);
    OSFreeHeap(seg);
    if (rid.QuadPart == HEAP_ROWID_NONE)
        return false;
    // A search that missed this row before remembers the miss: forget it.
    HeapTupleP_t t = heap_form_tuple(d, values.data(), isnull.data());
    if (t != nullptr) {
        t->tpTid = rid;
        InvalidateCatCacheByTuple(relid, t, xid.dwQuadPart);
        heap_freetuple(t);
    }
    return true;
}

Oid next_relation_id(Xid_t xid)
{
    Oid maxOid = FirstNormalTypeOid;
    CCScanDesc scan = cc_beginscan(RelOid_pg_class, nullptr, FALSE, 0, nullptr, xid);
    if (scan == nullptr)
        return 0;
    for (HeapTupleP_t row = cc_getnext(scan, CAT_NO_LOCK); row != nullptr;
         row = cc_getnext(scan, CAT_NO_LOCK)) {
        const Oid oid = kv_get_le32(HeapTupleGetData(row));
        if (oid > maxOid)
            maxOid = oid;
    }
    const bool bFailed = scan->bFailed != FALSE;
    cc_endscan(scan);
    return bFailed ? 0 : maxOid + 1;
}

} // namespace

Oid CatRegisterTable(AcXid_t xid, const char *relname, Count16_t natts, const char *const *colnames,
                     const Oid *coltypes, const SegmentInfo_t *segs)
{
    CatThreadMemoryScope memory;
    if (!memory.ok() || !CATCacheIsStarted())
        return 0;
    const Xid_t x = xid.dwQuadPart;
    if (HeapTupleP_t h = CATGetClassHandleFromName(relname, PG_CATALOG_NAMESPACE, CAT_NO_LOCK, x);
        h != nullptr) {
        CATReleaseHandle(h);
        cat_report(CAT_ERR_GENERIC, "relation \"%s\" already exists", relname);
        return 0;
    }
    const Oid relid = next_relation_id(x);
    if (relid == 0)
        return 0;
    for (Count16_t i = 0; i < natts; i++) {
        HeapTupleP_t typ = CATGetTypeHandle(coltypes[i], CAT_NO_LOCK, x);
        if (typ == nullptr) {
            cat_report(CAT_ERR_GENERIC, "Failed to lookup type %u", static_cast<unsigned>(coltypes[i]));
            return 0;
        }
        TupleDesc td = SysCache[coltypes[i] < FirstNormalTypeOid ? 33 : 36]->cc_tupdesc;
        const Int16_t len = static_cast<Int16_t>(SYSGetTupleAttr(typ, 12, td, nullptr));
        const Datum byval = SYSGetTupleAttr(typ, 13, td, nullptr);
        const Datum align = SYSGetTupleAttr(typ, 17, td, nullptr);
        CATReleaseHandle(typ);
        NameData n{};
        std::strncpy(n.data, colnames[i], NAMEDATALEN - 1);
        if (!insert_catalog_row(xid, RelOid_pg_attribute,
                                {{1, reinterpret_cast<Datum>(n.data)},
                                 {2, relid},
                                 {3, coltypes[i]},
                                 {4, 0},
                                 {5, 0},
                                 {6, static_cast<Uint32_t>(-1)},
                                 {7, static_cast<Uint32_t>(static_cast<Int32_t>(len))},
                                 {8, 0},
                                 {9, static_cast<Uint16_t>(len)},
                                 {10, static_cast<Uint16_t>(i + 1)},
                                 {11, byval},
                                 {12, FALSE},
                                 {13, align},
                                 {14, FALSE},
                                 {15, FALSE},
                                 {16, FALSE},
                                 {17, TRUE}}))
            return 0;
    }
    for (Count16_t s = 0; s < segs->wSegNum; s++) {
        const SegInfo_t &g = segs->aSegInfo[s];
        const Datum subsid = s == 0 && segs->wSegNum == 2 ? segs->aSegInfo[1].segId : static_cast<Datum>(-1);
        if (!insert_catalog_row(xid, RelOid_pg_segment,
                                {{1, g.segId},
                                 {2, relid},
                                 {3, subsid},
                                 {4, g.wAttrNum},
                                 {5, g.lwInitSize},
                                 {6, g.lwNextSize},
                                 {7, g.lwMaxSize},
                                 {8, g.wTableSpaceId},
                                 {9, g.byNeedLogging},
                                 {10, g.byPctFree},
                                 {11, g.byPctUsed},
                                 {12, g.byItsNum},
                                 {13, g.byBufScheme},
                                 {14, g.byPctIncrease},
                                 {15, g.byStoreType},
                                 {16, g.bNeedTOAST ? g.TOASTSID : static_cast<Datum>(-1)},
                                 {17, g.bQUTab}}))
            return 0;
    }
    NameData rn{};
    std::strncpy(rn.data, relname, NAMEDATALEN - 1);
    Uint32_t tuples = 0;
    const float zero = 0.0f;
    std::memcpy(&tuples, &zero, sizeof(tuples));
    if (!insert_catalog_row(xid, RelOid_pg_class,
                            {{1, relid},
                             {2, reinterpret_cast<Datum>(rn.data)},
                             {3, segs->aSegInfo[0].segId},
                             {4, PG_CATALOG_NAMESPACE},
                             {5, 0},
                             {6, 10},
                             {7, 0},
                             {8, 0},
                             {9, tuples},
                             {10, 0},
                             {11, 0},
                             {12, 0xFFFFFFFFu},
                             {13, natts},
                             {14, 0},
                             {15, 0},
                             {16, 0},
                             {17, 0xFFFF},
                             {18, 0xFFFF},
                             {19, FALSE},
                             {20, 0},
                             {21, 'r'},
                             {22, FALSE},
                             {23, FALSE},
                             {24, FALSE},
                             {25, FALSE}}))
        return 0;
    return relid;
}
