// Registration of relations made after the database was made: their
// catalog rows inserted and deleted through the heap in the caller's
// transaction, with the cache told of every row it may hold; and the walk
// over the registered relations.
#include "src/access/systable/cache/cat_register.h"

#include <cstring>
#include <utility>
#include <vector>

#include "access/heap.h"
#include "os/bytes.h"
#include "src/access/systable/cache/cache_internal.h"
#include "src/access/systable/cache/cachebootstrap.h"
#include "src/access/systable/cache/cacheinit.h"
#include "src/access/systable/cache/cat_heapsource.h"
#include "src/access/systable/cache/catrows.h"
#include "src/access/systable/cache/lsyscache.h"
#include "src/access/systable/common/cat_report.h"
#include "src/access/systable/common/sys_attr.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"

namespace {

// Relation id of a system table of the catalog by name (no table read).
Oid sys_relid(const char *name)
{
    Count_t n = 0;
    const CatBootRelation *rels = CatBootRelations(&n);
    for (Count_t i = 0; i < n; i++) {
        if (std::strcmp(rels[i].relname, name) == 0)
            return rels[i].relid;
    }
    // No relation has id 0, so callers test for it before they use the result.
    return 0;
}

// Inserts one row into a catalog table of the open database.
bool insert_catalog_row(AcXid_t xid, Oid relid, const std::vector<std::pair<int, Datum>> &cols)
{
    // cols pairs a column number, counted from 1, with its value. The segment comes from the
    // table's descriptor, so the catalog must already be able to describe this table.
    TinyRelationP_t rel = TinyRelationGetById(relid, xid.dwQuadPart);
    SegmentInfoP_t seg = rel != nullptr ? CatBuildSegmentInfoByTinyRel(rel, xid.dwQuadPart) : nullptr;
    if (seg == nullptr)
        return false;
    TupleDesc d = rel->dict_att;
    std::vector<Datum> values(static_cast<size_t>(d->natts), 0);
    // Columns start out null, so one that is missing from cols is stored as null.
    std::vector<Bool_t> isnull(static_cast<size_t>(d->natts), TRUE);
    for (const auto &c : cols) {
        // Column numbers count from 1 and are not checked: {3, x} fills values[2]. A number
        // outside the table's columns would write past the vectors.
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
        // The tuple gets the id of the row just stored, so the cache is told about the same row
        // that is in the heap.
        t->tpTid = rid;
        InvalidateCatCacheByTuple(relid, t, xid.dwQuadPart);
        heap_freetuple(t);
    }
    return true;
}

// Deletes the rows of catalog table relid whose column attnum (of type
// typeoid) equals value; the cache forgets each. Their number, or -1.
int delete_catalog_rows(AcXid_t xid, Oid relid, AttrNumber attnum, Oid typeoid, Datum value)
{
    // The delete needs the heap scan below the catalog scan, and CatHeapSourceScan may only be
    // used on a handle of the heap source.
    if (CatGetRowSource() != CatHeapRowSource()) {
        cat_report(CAT_ERR_GENERIC, "catalog rows of %u can only be removed through the heap",
                   static_cast<unsigned>(relid));
        return -1;
    }
    CCScanKey_t key;
    cc_scankey_init(&key, attnum, value, typeoid);
    // Reads the table itself without an index, so the scan is positioned on the heap row that is
    // to be deleted.
    CCScanDesc scan = cc_beginscan(relid, nullptr, FALSE, 1, &key, xid.dwQuadPart);
    if (scan == nullptr)
        return -1;
    int n = 0;
    bool bFailed = false;
    for (HeapTupleP_t row = cc_getnext(scan, CAT_NO_LOCK); row != nullptr;
         row = cc_getnext(scan, CAT_NO_LOCK)) {
        // Deletes the row the scan stands on, so it has to happen before the next cc_getnext moves
        // it.
        if (!HeapDeleteTuple(CatHeapSourceScan(scan->hScan))) {
            bFailed = true;
            break;
        }
        // The row is still at hand here, and its key values tell the cache which entries to drop.
        InvalidateCatCacheByTuple(relid, row, xid.dwQuadPart);
        n++;
    }
    bFailed = bFailed || scan->bFailed != FALSE;
    // The end of the scan may record its own code; a failure keeps the first.
    const Uint32_t dwCode = ELOGGetLastError();
    cc_endscan(scan);
    if (bFailed) {
        ELOGSetLastErrorNoMsg(dwCode);
        return -1;
    }
    // Zero is a success: the table had no matching row.
    return n;
}

// Takes the highest id in SYS_CLASS plus one, reading the whole table. With no registered relation
// the first id is CAT_FIRST_USER_OID + 1, and 0 stands for failure.
Oid next_relation_id(Xid_t xid)
{
    Oid maxOid = CAT_FIRST_USER_OID;
    CCScanDesc scan = cc_beginscan(RelOid_pg_class, nullptr, FALSE, 0, nullptr, xid);
    if (scan == nullptr)
        return 0;
    for (HeapTupleP_t row = cc_getnext(scan, CAT_NO_LOCK); row != nullptr;
         row = cc_getnext(scan, CAT_NO_LOCK)) {
        // The relation id is the first column of SYS_CLASS, so it is read straight from the first
        // four bytes of the row data.
        const Oid oid = kv_get_le32(HeapTupleGetData(row));
        if (oid > maxOid)
            maxOid = oid;
    }
    const bool bFailed = scan->bFailed != FALSE;
    cc_endscan(scan);
    // A scan that broke off may have missed a higher id, and the result could then repeat one in
    // use.
    return bFailed ? 0 : maxOid + 1;
}

bool name_in_use(const char *relname, Xid_t x)
{
    // The row itself is not needed, so its reference is returned right after the test.
    if (HeapTupleP_t h = CATGetClassHandleFromName(relname, PG_CATALOG_NAMESPACE, CAT_NO_LOCK, x);
        h != nullptr) {
        CATReleaseHandle(h);
        cat_report(CAT_ERR_GENERIC, "relation \"%s\" already exists", relname);
        return true;
    }
    return false;
}

// One SYS_ATTRIBUTE row; storage properties from the type's SYS_TYPE row.
bool insert_attribute(AcXid_t xid, Oid relid, const char *colname, Oid type, Count16_t attnum)
{
    HeapTupleP_t typ = CATGetTypeHandle(type, CAT_NO_LOCK, xid.dwQuadPart);
    if (typ == nullptr) {
        cat_report(CAT_ERR_GENERIC, "Failed to lookup type %u", static_cast<unsigned>(type));
        return false;
    }
    // The type's id decides which of two caches supplies the descriptor. The columns below are
    // read through it, so it must fit the row that typ points to.
    TupleDesc td = SysCache[type < FirstNormalTypeOid ? 33 : 36]->cc_tupdesc;
    // The three values are read before the handle is released, since the row may be gone
    // afterwards.
    const Int16_t len = static_cast<Int16_t>(SYSGetTupleAttr(typ, 12, td, nullptr));
    const Datum byval = SYSGetTupleAttr(typ, 13, td, nullptr);
    const Datum align = SYSGetTupleAttr(typ, 17, td, nullptr);
    CATReleaseHandle(typ);
    // The zeroed buffer and the limit of NAMEDATALEN - 1 keep the name terminated. The row takes a
    // pointer to it, so it must live until the insert is done.
    NameData n{};
    std::strncpy(n.data, colname, NAMEDATALEN - 1);
    // The length is stored in two widths: a len of -1 becomes 0xFFFFFFFF in column 7,
    // sign-extended, and 0xFFFF in column 9.
    return insert_catalog_row(xid, RelOid_pg_attribute,
                              {{1, reinterpret_cast<Datum>(n.data)},
                               {2, relid},
                               {3, type},
                               {4, 0},
                               {5, 0},
                               {6, static_cast<Uint32_t>(-1)},
                               {7, static_cast<Uint32_t>(static_cast<Int32_t>(len))},
                               {8, 0},
                               {9, static_cast<Uint16_t>(len)},
                               {10, attnum},
                               {11, byval},
                               {12, FALSE},
                               {13, align},
                               {14, FALSE},
                               {15, FALSE},
                               {16, FALSE},
                               {17, TRUE}});
}

// Writes one SYS_SEGMENT row per segment of the relation and stops at the first failure.
bool insert_segments(AcXid_t xid, Oid relid, const SegmentInfo_t *segs)
{
    for (Count16_t s = 0; s < segs->wSegNum; s++) {
        const SegInfo_t &g = segs->aSegInfo[s];
        // Only the first of exactly two segments names a partner: with segments A and B, the row
        // of A holds B's id and the row of B holds -1. A single segment also holds -1.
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
            return false;
    }
    return true;
}

// Writes the SYS_CLASS row, which makes the relation findable by name and id. Tables and indexes
// share it; an index also gets the B-tree access method.
bool insert_class(AcXid_t xid, Oid relid, const char *relname, SegId_t segId, Count16_t natts, Char_t relkind)
{
    const bool bIndex = relkind == 'i';
    NameData rn{};
    std::strncpy(rn.data, relname, NAMEDATALEN - 1);
    Uint32_t tuples = 0;
    const float zero = 0.0f;
    // Copies the bits of the float into the integer, because the column value is passed on as a
    // bit pattern and not as a converted number.
    std::memcpy(&tuples, &zero, sizeof(tuples));
    return insert_catalog_row(xid, RelOid_pg_class,
                              {{1, relid},
                               {2, reinterpret_cast<Datum>(rn.data)},
                               {3, segId},
                               {4, PG_CATALOG_NAMESPACE},
                               {5, 0},
                               {6, 10},
                               {7, bIndex ? CAT_BTREE_AM_OID : 0},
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
                               {21, static_cast<Uint8_t>(relkind)},
                               {22, FALSE},
                               {23, FALSE},
                               {24, FALSE},
                               {25, FALSE}});
}

// The name of a new relation fits a name column and is not in use.
bool name_usable(const char *relname, Xid_t x)
{
    // A name of NAMEDATALEN bytes leaves no room for the terminator. Refusing it here means that
    // the copy in insert_class cannot cut a name short.
    if (relname == nullptr || relname[0] == '\0' || std::strlen(relname) >= NAMEDATALEN) {
        cat_report(CAT_ERR_GENERIC, "relation name empty or longer than %d bytes", NAMEDATALEN - 1);
        return false;
    }
    return !name_in_use(relname, x);
}

} // namespace

// Returns the new relation id, or 0. Rows inserted before a failure are not taken back here; they
// belong to the caller's transaction.
Oid CatRegisterTable(AcXid_t xid, const char *relname, Count16_t natts, const char *const *colnames,
                     const Oid *coltypes, const SegmentInfo_t *segs)
{
    CatThreadMemoryScope memory;
    if (!memory.ok() || !CATCacheIsStarted())
        return 0;
    const Xid_t x = xid.dwQuadPart;
    // Checked before anything is written, so a bad or used name leaves no rows behind.
    if (!name_usable(relname, x))
        return 0;
    const Oid relid = next_relation_id(x);
    if (relid == 0)
        return 0;
    for (Count16_t i = 0; i < natts; i++) {
        // Columns are numbered from 1 in the order of colnames; coltypes must have an entry at the
        // same position.
        if (!insert_attribute(xid, relid, colnames[i], coltypes[i], static_cast<Count16_t>(i + 1)))
            return 0;
    }
    // The SYS_CLASS row comes last, so the relation can be found only once its columns and
    // segments are recorded.
    if (!insert_segments(xid, relid, segs) ||
        !insert_class(xid, relid, relname, segs->aSegInfo[0].segId, natts, 'r'))
        return 0;
    return relid;
}

// Registers an index on columns of an existing table, with its own relation id, attribute rows and
// segments. Returns 0 on failure, leaving rows already inserted to the caller's transaction.
Oid CatRegisterIndex(AcXid_t xid, const char *relname, Oid tableRelid, Count16_t nkeys,
                     const Int16_t *keycols, Bool_t bUnique, const SegmentInfo_t *segs)
{
    CatThreadMemoryScope memory;
    if (!memory.ok() || !CATCacheIsStarted())
        return 0;
    const Xid_t x = xid.dwQuadPart;
    const Oid indexRel = sys_relid("SYS_INDEX");
    TinyRelationP_t table = TinyRelationGetById(tableRelid, x);
    // The target must be a table; an index cannot be built on another index.
    if (table == nullptr || indexRel == 0 || !CatIsTableKind(table->dict_class->relkind)) {
        cat_report(CAT_ERR_LOOKUP, "cache lookup failed for relation %u", static_cast<unsigned>(tableRelid));
        return 0;
    }
    // The limit itself is refused too, so the highest accepted count is INDEX_MAX_COLUMNS - 1.
    if (nkeys == 0 || nkeys >= INDEX_MAX_COLUMNS) {
        cat_report(CAT_ERR_GENERIC, "index of %u key columns", static_cast<unsigned>(nkeys));
        return 0;
    }
    if (!name_usable(relname, x))
        return 0;
    const Oid relid = next_relation_id(x);
    if (relid == 0)
        return 0;
    // Unused slots stay zero. The row below holds pointers to both vectors, so they must live
    // until it is inserted.
    oidvector indclass{};
    int2vector indkey{};
    for (Count16_t k = 0; k < nkeys; k++) {
        // Key columns are the table's own columns counted from 1, so system attributes with
        // numbers of zero or below are refused.
        if (keycols[k] < 1 || keycols[k] > table->dict_att->natts) {
            cat_report(CAT_ERR_NO_ATTRIBUTE, "Failed to find attribute %d in relation %u",
                       static_cast<int>(keycols[k]), static_cast<unsigned>(tableRelid));
            return 0;
        }
        const Form_pg_attribute a = table->dict_att->attrs[keycols[k] - 1];
        // The operator class id is derived from the column type: type 23 gives
        // CAT_OPCLASS_OID_BASE + 23.
        indclass.values[k] = CAT_OPCLASS_OID_BASE + a->atttypid;
        indkey.values[k] = keycols[k];
        // The index column takes the table column's name and type but is numbered by its place in
        // the key: keycols {3, 1} makes table column 3 index column 1.
        if (!insert_attribute(xid, relid, a->attname.data, a->atttypid, static_cast<Count16_t>(k + 1)))
            return 0;
    }
    // As for a table, the SYS_CLASS row is written last, after the segments and the SYS_INDEX row
    // that ties the index to its table.
    if (!insert_segments(xid, relid, segs) ||
        !insert_catalog_row(xid, indexRel,
                            {{1, reinterpret_cast<Datum>(&indclass)},
                             {2, reinterpret_cast<Datum>(&indkey)},
                             {3, relid},
                             {4, tableRelid},
                             {5, 0},
                             {6, 0},
                             {7, FALSE},
                             {8, bUnique ? TRUE : FALSE},
                             {9, FALSE},
                             {10, TRUE},
                             {11, TRUE},
                             {12, static_cast<Uint8_t>(nkeys)},
                             {13, INDEX_TYPE_ORDINARY}}) ||
        !insert_class(xid, relid, relname, segs->aSegInfo[0].segId, nkeys, 'i'))
        return 0;
    return relid;
}

// Records which segment holds the large objects of one column. CatGetLobSegment finds the row
// again by relation and column.
Bool_t CatRegisterLob(AcXid_t xid, Oid relid, Int16_t attnum, SegId_t lobsid)
{
    CatThreadMemoryScope memory;
    const Oid lobRel = sys_relid("SYS_LOB");
    if (!memory.ok() || !CATCacheIsStarted() || lobRel == 0)
        return FALSE;
    return insert_catalog_row(xid, lobRel, {{1, relid}, {2, static_cast<Uint16_t>(attnum)}, {3, lobsid}})
               ? TRUE
               : FALSE;
}

// Tells three cases apart: FALSE when the catalog cannot be asked, TRUE with SEG_ID_NONE when the
// column has no recorded segment, and TRUE with the segment id otherwise.
Bool_t CatGetLobSegment(Xid_t xid, Oid relid, Int16_t attnum, SegId_t *pLobSid)
{
    *pLobSid = SEG_ID_NONE;
    CatThreadMemoryScope memory;
    const Oid lobRel = sys_relid("SYS_LOB");
    // The descriptor is needed to read the column out of the row further down.
    TinyRelationP_t rel = memory.ok() && lobRel != 0 ? TinyRelationGetById(lobRel, xid) : nullptr;
    if (rel == nullptr || !CATCacheIsStarted())
        return FALSE;
    HeapTupleP_t row = CATGetLobHandle(relid, attnum, CAT_NO_LOCK, xid);
    if (row == nullptr)
        return TRUE;
    Bool_t bNull = FALSE;
    const Datum sid = SYSGetTupleAttr(row, 3, rel->dict_att, &bNull);
    // A null column leaves the SEG_ID_NONE set at the start.
    if (!bNull)
        *pLobSid = static_cast<SegId_t>(sid);
    CATReleaseHandle(row);
    return TRUE;
}

// Removes a registered relation's rows from the five catalog tables. FALSE also when its SYS_CLASS
// row was not there.
Bool_t CatUnregisterRelation(AcXid_t xid, Oid relid)
{
    CatThreadMemoryScope memory;
    if (!memory.ok() || !CATCacheIsStarted())
        return FALSE;
    // Registered ids start at CAT_FIRST_USER_OID + 1, so this keeps the built-in relations from
    // being removed.
    if (relid <= CAT_FIRST_USER_OID) {
        cat_report(CAT_ERR_GENERIC, "relation %u is not a registered one", static_cast<unsigned>(relid));
        return FALSE;
    }
    // The descriptor by id, built while the rows are there, names the one a
    // lookup by name may keep: both go once the rows are gone.
    (void)TinyRelationGetById(relid, xid.dwQuadPart);
    // SYS_INDEX is matched on column 3, the index's own id, and not on column 4, its table.
    // Removing a table therefore leaves the rows of its indexes, which have to be unregistered
    // themselves.
    const Oid indexRel = sys_relid("SYS_INDEX"), lobRel = sys_relid("SYS_LOB");
    // SYS_CLASS last: while its row is there the relation stays findable,
    // so a failure part way leaves it to be removed again.
    if (indexRel == 0 || lobRel == 0 || delete_catalog_rows(xid, indexRel, 3, OIDOID, relid) < 0 ||
        delete_catalog_rows(xid, lobRel, 1, OIDOID, relid) < 0 ||
        delete_catalog_rows(xid, RelOid_pg_segment, 2, OIDOID, relid) < 0 ||
        delete_catalog_rows(xid, RelOid_pg_attribute, 2, OIDOID, relid) < 0)
        return FALSE;
    // Kept apart from the deletes above because here the count matters: those may find nothing, as
    // a table has no SYS_INDEX row, but a relation must have a SYS_CLASS row.
    const int nClass = delete_catalog_rows(xid, RelOid_pg_class, 1, OIDOID, relid);
    if (nClass < 0)
        return FALSE;
    // The descriptor and every cached row that names the relation go.
    TinyRelationInvalid(relid, xid.dwQuadPart);
    CatalogCacheFlushRelation(relid);
    // Tested after the caches are cleared, so a descriptor left over for a missing relation is
    // dropped as well.
    if (nClass == 0) {
        cat_report(CAT_ERR_LOOKUP, "catcache lookup failed for relation %u", static_cast<unsigned>(relid));
        return FALSE;
    }
    return TRUE;
}

// Calls fn for each relation with an id above CAT_FIRST_USER_OID, tables and indexes alike. FALSE
// means a failure or that fn ended the walk; the return value does not say which.
Bool_t CatScanUserRelations(Xid_t xid, CatRelationFn_t fn, void *pArg)
{
    CatThreadMemoryScope memory;
    if (!memory.ok() || !CATCacheIsStarted())
        return FALSE;
    TinyRelationP_t cls = TinyRelationGetById(RelOid_pg_class, xid);
    CCScanDesc scan =
        cls != nullptr ? cc_beginscan(RelOid_pg_class, nullptr, FALSE, 0, nullptr, xid) : nullptr;
    if (scan == nullptr)
        return FALSE;
    bool bGoOn = true;
    // After fn asks to stop, the loop step still fetches one more row before bGoOn is tested; that
    // row is not passed on.
    for (HeapTupleP_t row = cc_getnext(scan, CAT_NO_LOCK); bGoOn && row != nullptr;
         row = cc_getnext(scan, CAT_NO_LOCK)) {
        Bool_t bNull = FALSE;
        const Oid oid = static_cast<Oid>(SYSGetTupleAttr(row, 1, cls->dict_att, &bNull));
        // Built-in relations are passed over by the same limit that CatUnregisterRelation uses.
        if (bNull || oid <= CAT_FIRST_USER_OID)
            continue;
        const auto *name = reinterpret_cast<const char *>(SYSGetTupleAttr(row, 2, cls->dict_att, &bNull));
        const auto kind = static_cast<Char_t>(SYSGetTupleAttr(row, 21, cls->dict_att, nullptr));
        if (name == nullptr || bNull)
            continue;
        // fn gets a local copy of the name that lasts for the one call, so it must copy what it
        // wants to keep.
        NameData n{};
        std::strncpy(n.data, name, NAMEDATALEN - 1);
        bGoOn = fn(pArg, oid, n.data, kind) != FALSE;
    }
    const bool bFailed = scan->bFailed != FALSE;
    cc_endscan(scan);
    // A scan that broke off is reported even though fn accepted the rows it saw, since the walk
    // was not complete.
    return bGoOn && !bFailed ? TRUE : FALSE;
}

// TRUE with *pIndexRelid 0 means the table has no index; FALSE means the catalog could not be
// read.
Bool_t CatFindIndexOf(Xid_t xid, Oid tableRelid, Oid *pIndexRelid)
{
    *pIndexRelid = 0;
    CatThreadMemoryScope memory;
    const Oid indexRel = sys_relid("SYS_INDEX");
    if (!memory.ok() || !CATCacheIsStarted() || indexRel == 0)
        return FALSE;
    TinyRelationP_t rel = TinyRelationGetById(indexRel, xid);
    CCScanKey_t key;
    // Column 4 of SYS_INDEX holds the table's id and column 3 the index's, as CatRegisterIndex
    // writes them.
    cc_scankey_init(&key, 4, tableRelid, OIDOID);
    CCScanDesc scan = rel != nullptr ? cc_beginscan(indexRel, nullptr, FALSE, 1, &key, xid) : nullptr;
    if (scan == nullptr)
        return FALSE;
    // Takes the first match only. For a table with several indexes, the order of the scan decides
    // which one is returned.
    if (HeapTupleP_t row = cc_getnext(scan, CAT_NO_LOCK); row != nullptr)
        *pIndexRelid = static_cast<Oid>(SYSGetTupleAttr(row, 3, rel->dict_att, nullptr));
    // Needed because a failed scan also gives a null row, which would otherwise pass for a table
    // without an index.
    const bool bFailed = scan->bFailed != FALSE;
    cc_endscan(scan);
    return bFailed ? FALSE : TRUE;
}
