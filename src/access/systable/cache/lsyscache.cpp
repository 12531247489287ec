// Typed catalog lookups over the catalog cache, with their lock patterns.
#include "src/access/systable/cache/lsyscache.h"

#include "src/access/systable/cache/cache_internal.h"
#include "src/access/systable/common/cat_report.h"
#include "src/os/os_elog.h"
#include "src/storage/lock/lm.h"

namespace {

// Cache keys travel as Datum whatever their type; D, S and I2 convert an object id, a text and a
// 16-bit number.
Datum D(Oid v)
{
    return static_cast<Datum>(v);
}
// The text goes in as its address, so it has to stay readable for the whole search, including the
// repeated searches of by_name.
Datum S(const char *s)
{
    return reinterpret_cast<Datum>(s);
}
// Going through the unsigned type first keeps the upper bits zero: -1 becomes 65535 and not a
// value with its high bits set. Negative attribute numbers thus give the same key on each lookup.
Datum I2(Int16_t v)
{
    return static_cast<Datum>(static_cast<Uint16_t>(v));
}

// The lock manager takes the transaction id in its wrapped form, while the lookups carry it as a
// plain number.
AcXid_t acxid(Xid_t xid)
{
    AcXid_t a;
    a.dwQuadPart = xid;
    return a;
}

// The result goes to a "%s" format, so a missing message becomes an empty text and never NULL.
const char *last_text()
{
    const char *s = ELOGGetLastErrorMsg();
    return s != nullptr ? s : "";
}

// The relation id of a cache's table (the lock class of its objects); the
// cache is set up first when needed.
Oid cache_class(Int_t cacheId, Xid_t xid)
{
    // The range check comes before the array is indexed, so a negative or too large cache id gives
    // class 0, as does a slot with no cache in it.
    CatCache *cache = cacheId >= 0 && cacheId < SysCacheSize ? SysCache[cacheId] : nullptr;
    if (cache == nullptr)
        return 0;
    // A cache without a tuple descriptor has not been set up yet, and its relation id is read only
    // after the setup. The name lookups that call this for their lock class therefore trigger the
    // setup before they search.
    if (cache->cc_tupdesc == nullptr)
        InitSingleCatCacheInfo(cache, xid);
    return cache->cc_reloid;
}

// Returns FALSE without asking the lock manager when there is no valid transaction. subId is 0 for
// a lock on a whole object; CATGetStatHandle passes a column number there.
Bool_t lock_object(Xid_t xid, Oid classId, Oid objectId, Oid subId, Mode_t lockmode)
{
    if (xid == INVALID_ACXID)
        return FALSE;
    return TMLockObject(acxid(xid), classId, objectId, subId, lockmode);
}

// Locks the relation itself, where lock_object locks a row's object under the class of its catalog
// table. The same rule for an invalid transaction applies.
Bool_t lock_relation(Xid_t xid, Oid relId, Mode_t lockmode)
{
    if (xid == INVALID_ACXID)
        return FALSE;
    return TMLockRelation(acxid(xid), relId, lockmode);
}

// Reports a failed lock with the text the last error left. Control returns to the caller, so a
// lookup goes on to its search or returns its row even after the report.
void report_lock_failure(bool bOk)
{
    if (!bOk)
        cat_report(CAT_ERR_GENERIC, "%s", last_text());
}

// While g_bCacheNoLock is set, each requested mode turns into CAT_NO_LOCK. Otherwise the mode
// comes back unchanged, which is why callers that have tested the result may pass their own
// lockmode on to the lock call.
Mode_t effective_mode(Mode_t lockmode)
{
    return g_bCacheNoLock ? CAT_NO_LOCK : lockmode;
}

// Lock before the search: an object of a class (or the relation itself).
HeapTupleP_t locked_before(Int_t cacheId, Datum key, Oid classId, Oid objectId, bool bRelation,
                           Mode_t lockmode, Xid_t xid)
{
    // The id is known from the caller, so the lock can come first and the row is then read under
    // it. The lock is requested even when the search later finds no row. With bRelation set,
    // classId is not used.
    if (effective_mode(lockmode) != CAT_NO_LOCK)
        report_lock_failure(bRelation ? lock_relation(xid, objectId, lockmode)
                                      : lock_object(xid, classId, objectId, 0, lockmode));
    return CATSearchSysCache(cacheId, key, 0, 0, 0, xid, lockmode);
}

// A lookup by name that re-checks the row by its object id once the object
// is locked: a row that changed meanwhile is invalidated and the name
// searched again, a bounded number of times.
template <typename ById>
HeapTupleP_t by_name(Int_t nameCache, Datum k1, Datum k2, Datum k3, Datum k4, AttrNumber oidColumn,
                     Oid lockClass, bool bRelationLock, bool bQuiet, Mode_t lockmode, Xid_t xid, ById byId)
{
    // Each round searches by name, locks the id found and reads the row again by that id. The lock
    // can only come after the first search because the name alone does not tell the id, and the
    // row may change or go between the two.
    for (int round = 0; round < CAT_REVALIDATE_MAX; round++) {
        HeapTupleP_t nameRow = CATSearchSysCache(nameCache, k1, k2, k3, k4, xid, lockmode);
        // An unknown name ends the lookup at once with no report and no lock.
        if (nameRow == nullptr)
            return nullptr;
        CatCache *cache = SysCache[nameCache];
        Bool_t bNull = FALSE;
        // The id column differs by catalog: most callers pass column 1, while the group and shadow
        // lookups pass their own column constant.
        const Oid objectId = static_cast<Oid>(SYSGetTupleAttr(nameRow, oidColumn, cache->cc_tupdesc, &bNull));
        // Without an id there is nothing to lock or to look up again, so the name row is given
        // back and the lookup ends; bQuiet only decides whether this is reported.
        if (bNull || objectId == 0) {
            if (!bQuiet)
                cat_report(CAT_ERR_GENERIC, "object id 0 in cache %d: %s", static_cast<int>(nameCache),
                           last_text());
            CATReleaseHandle(nameRow);
            return nullptr;
        }
        const Mode_t mode = effective_mode(lockmode);
        if (mode != CAT_NO_LOCK) {
            // Relations are locked by id alone, other objects by catalog class and id, so
            // lockClass has no effect when bRelationLock is set.
            const Bool_t bLocked = bRelationLock ? lock_relation(xid, objectId, mode)
                                                 : lock_object(xid, lockClass, objectId, 0, mode);
            if (!bLocked) {
                // A quiet lookup treats a refused lock as not found and gives its reference back;
                // the others report it and carry on to the search by id.
                if (bQuiet) {
                    CATReleaseHandle(nameRow);
                    return nullptr;
                }
                report_lock_failure(false);
            }
        }
        // byId searches with CAT_NO_LOCK because the lock was already requested above; passing the
        // caller's mode would request it a second time.
        HeapTupleP_t row = byId(objectId);
        if (row != nullptr) {
            // The caller gets the row found by id, so the reference on the name row is dropped
            // here. Returning without this would leave it held.
            CATReleaseHandle(nameRow);
            return row;
        }
        // No row has this id any more, so the cached name row is stale. It must be invalidated
        // before the next round, which could otherwise find the same row again, and before its
        // reference is released, since the call still reads it.
        InvalidateCatCacheByTuple(cache->cc_reloid, nameRow, xid);
        CATReleaseHandle(nameRow);
    }
    // Reached after CAT_REVALIDATE_MAX rounds that each found a name row but no row by its id.
    // This is reported for quiet lookups too.
    cat_report(CAT_ERR_GENERIC, "lookup in cache %d kept changing after %d tries",
               static_cast<int>(nameCache), CAT_REVALIDATE_MAX);
    return nullptr;
}

} // namespace

// Locks after the search, so an id with no aggregate row takes no lock. The row returned is the
// one found before the lock.
HeapTupleP_t CATGetAggregateHandle(Oid aggFnId, Mode_t lockmode, Xid_t xid)
{
    HeapTupleP_t row = CATSearchSysCache(0, D(aggFnId), 0, 0, 0, xid, lockmode);
    if (row != nullptr && effective_mode(lockmode) != CAT_NO_LOCK)
        report_lock_failure(lock_object(xid, cache_class(0, xid), aggFnId, 0, lockmode));
    return row;
}

// Takes no lock of its own; lockmode only goes along to the cache search.
HeapTupleP_t CATGetAmHandleFromOID(Oid amOid, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(2, D(amOid), 0, 0, 0, xid, lockmode);
}

// The one name lookup here that runs quietly: an id of 0 or a refused lock gives NULL without a
// report, so callers can treat both as an unknown access method.
HeapTupleP_t CATGetAmHandleFromName(const char *amName, Mode_t lockmode, Xid_t xid)
{
    return by_name(1, S(amName), 0, 0, 0, 1, cache_class(1, xid), false, true, lockmode, xid,
                   [&](Oid id) { return CATGetAmHandleFromOID(id, CAT_NO_LOCK, xid); });
}

HeapTupleP_t CATGetAmopHandleFromOpr(Oid opclass, Oid opno, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(3, D(opclass), D(opno), 0, 0, xid, lockmode);
}

// The name and number lookups use two caches, 6 and 7, with the relation id as the first key in
// both.
HeapTupleP_t CATGetAttributeHandleFromName(Oid relid, const char *attName, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(6, D(relid), S(attName), 0, 0, xid, lockmode);
}

HeapTupleP_t CATGetAttributeHandleFromNum(Oid relid, AttrNumber attNum, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(7, D(relid), I2(attNum), 0, 0, xid, lockmode);
}

HeapTupleP_t CATGetCastHandle(Oid sourceOid, Oid targetOid, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(8, D(sourceOid), D(targetOid), 0, 0, xid, lockmode);
}

// An operator class name is searched within an access method and a namespace, so the three keys
// must come in this order.
HeapTupleP_t CATGetOpclassHandleFromName(Oid amid, const char *name, Oid namespaceId, Mode_t lockmode,
                                         Xid_t xid)
{
    return CATSearchSysCache(9, D(amid), S(name), D(namespaceId), 0, xid, lockmode);
}

HeapTupleP_t CATGetOpclassHandleFromOid(Oid opclass, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(10, D(opclass), 0, 0, 0, xid, lockmode);
}

// The encodings are widened through the unsigned 32-bit type, so -1 would become 4294967295 with
// the upper half of the key zero.
HeapTupleP_t CATGetConversionHandleFromDefault(Oid connamespace, Int32_t forencoding, Int32_t toencoding,
                                               Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(11, D(connamespace), static_cast<Datum>(static_cast<Uint32_t>(forencoding)),
                             static_cast<Datum>(static_cast<Uint32_t>(toencoding)), 0, xid, lockmode);
}

HeapTupleP_t CATGetConversionHandleFromOid(Oid conoid, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(13, D(conoid), 0, 0, 0, xid, lockmode);
}

// Cache 12 finds the row by name and namespace and cache 13 confirms it by id; both rows hold a
// reference for a moment, and by_name gives the first one back.
HeapTupleP_t CATGetConversionHandleFromName(const char *name, Oid connamespace, Mode_t lockmode, Xid_t xid)
{
    return by_name(12, S(name), D(connamespace), 0, 0, 1, cache_class(12, xid), false, false, lockmode, xid,
                   [&](Oid id) { return CATGetConversionHandleFromOid(id, CAT_NO_LOCK, xid); });
}

HeapTupleP_t CATGetGroupHandleFromOid(Oid sysid, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(15, D(sysid), 0, 0, 0, xid, lockmode);
}

// The group id is not taken from column 1 but from the grosysid column, and that same value is
// both the lock's object id and the key for cache 15.
HeapTupleP_t CATGetGroupHandleFromName(const char *name, Mode_t lockmode, Xid_t xid)
{
    return by_name(14, S(name), 0, 0, 0, Anum_pg_group_grosysid, cache_class(14, xid), false, false, lockmode,
                   xid, [&](Oid id) { return CATGetGroupHandleFromOid(id, CAT_NO_LOCK, xid); });
}

HeapTupleP_t CATGetIndexHandle(Oid idxOid, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(16, D(idxOid), 0, 0, 0, xid, lockmode);
}

// The key is the relation with the position in its list of parents, widened without sign extension
// like the encodings above.
HeapTupleP_t CATGetInheritsHandle(Oid relid, Int32_t seqno, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(17, D(relid), static_cast<Datum>(static_cast<Uint32_t>(seqno)), 0, 0, xid,
                             lockmode);
}

HeapTupleP_t CATGetLangHandleFromOID(Oid langOid, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(19, D(langOid), 0, 0, 0, xid, lockmode);
}

HeapTupleP_t CATGetLangHandleFromName(const char *languagename, Mode_t lockmode, Xid_t xid)
{
    return by_name(18, S(languagename), 0, 0, 0, 1, cache_class(18, xid), false, false, lockmode, xid,
                   [&](Oid id) { return CATGetLangHandleFromOID(id, CAT_NO_LOCK, xid); });
}

// Locks before the search. CATGetNamespaceHandleFromName also uses it for its second search, then
// with CAT_NO_LOCK, so that locked_before goes straight to the cache.
HeapTupleP_t CATGetNamespaceHandle(Oid nspid, Mode_t lockmode, Xid_t xid)
{
    return locked_before(21, D(nspid), cache_class(21, xid), nspid, false, lockmode, xid);
}

HeapTupleP_t CATGetNamespaceHandleFromName(const char *nspname, Oid nspdbid, Mode_t lockmode, Xid_t xid)
{
    return by_name(20, S(nspname), D(nspdbid), 0, 0, 1, cache_class(20, xid), false, false, lockmode, xid,
                   [&](Oid id) { return CATGetNamespaceHandle(id, CAT_NO_LOCK, xid); });
}

// All four key places are in use here: name, left type, right type and namespace. No lock is taken
// beyond what the search does with lockmode.
HeapTupleP_t CATGetOperHandleFromName(const char *opname, Oid oprleft, Oid oprright, Oid oprnamespace,
                                      Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(22, S(opname), D(oprleft), D(oprright), D(oprnamespace), xid, lockmode);
}

HeapTupleP_t CATGetOperHandle(Oid operId, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(23, D(operId), 0, 0, 0, xid, lockmode);
}

// The lock class is a constant, so cache 25 need not be set up just to learn it, unlike the
// lookups that call cache_class.
HeapTupleP_t CATGetProcHandle(Oid procId, Mode_t lockmode, Xid_t xid)
{
    return locked_before(25, D(procId), RelOid_pg_proc, procId, false, lockmode, xid);
}

// Overloaded procedures share a name, so the argument count and the argument types are part of the
// key. The type array is passed by address, like the name, and has to stay unchanged until the
// lookup returns.
HeapTupleP_t CATGetProcHandleFromName(const char *proname, Int16_t pronargs, const Oid *protypes,
                                      Oid pronamespace, Mode_t lockmode, Xid_t xid)
{
    return by_name(24, S(proname), I2(pronargs), reinterpret_cast<Datum>(protypes), D(pronamespace), 1,
                   RelOid_pg_proc, false, false, lockmode, xid,
                   [&](Oid id) { return CATGetProcHandle(id, CAT_NO_LOCK, xid); });
}

// Locks the relation itself, so the class argument is 0 and goes unused.
HeapTupleP_t CATGetClassHandleFromOid(Oid relId, Mode_t lockmode, Xid_t xid)
{
    return locked_before(27, D(relId), 0, relId, true, lockmode, xid);
}

// The relation lock makes RelOid_pg_class irrelevant in by_name; relId read from column 1 is what
// gets locked.
HeapTupleP_t CATGetClassHandleFromName(const char *relname, Oid relnamespace, Mode_t lockmode, Xid_t xid)
{
    return by_name(26, S(relname), D(relnamespace), 0, 0, 1, RelOid_pg_class, true, false, lockmode, xid,
                   [&](Oid id) { return CATGetClassHandleFromOid(id, CAT_NO_LOCK, xid); });
}

// The caller knows the rule by table and name but not its object id, which is needed for the lock.
// The row is thus searched first and its id read from column 1.
HeapTupleP_t CATGetWriteHandle(Oid ev_class, const char *rulename, Mode_t lockmode, Xid_t xid)
{
    HeapTupleP_t row = CATSearchSysCache(28, D(ev_class), S(rulename), 0, 0, xid, lockmode);
    if (row != nullptr && effective_mode(lockmode) != CAT_NO_LOCK) {
        // Passing no null flag is allowed; SYSGetTupleAttr then just leaves out that answer.
        const Oid oid = static_cast<Oid>(SYSGetTupleAttr(row, 1, SysCache[28]->cc_tupdesc, nullptr));
        report_lock_failure(lock_object(xid, cache_class(28, xid), oid, 0, lockmode));
    }
    return row;
}

HeapTupleP_t CATGetShadowHandleFromID(Oid userid, Mode_t lockmode, Xid_t xid)
{
    return locked_before(30, D(userid), cache_class(30, xid), userid, false, lockmode, xid);
}

// As with groups, the id comes from a named column, usesysid, and serves as lock id and as key of
// cache 30.
HeapTupleP_t CATGetShadowHandleFromName(const char *username, Mode_t lockmode, Xid_t xid)
{
    return by_name(29, S(username), 0, 0, 0, Anum_pg_shadow_usesysid, cache_class(29, xid), false, false,
                   lockmode, xid, [&](Oid id) { return CATGetShadowHandleFromID(id, CAT_NO_LOCK, xid); });
}

HeapTupleP_t CATGetStatHandle(Oid relid, AttrNumber attnum, Mode_t lockmode, Xid_t xid)
{
    HeapTupleP_t row = CATSearchSysCache(31, D(relid), I2(attnum), 0, 0, xid, lockmode);
    // The lock is on one column's statistics: the relation is the object and the attribute number
    // the sub-object. Column 3 of relation 20000 is locked as object 20000, sub-id 3; a negative
    // number is first cut to 16 unsigned bits.
    if (row != nullptr && effective_mode(lockmode) != CAT_NO_LOCK)
        report_lock_failure(lock_object(xid, cache_class(31, xid), relid,
                                        static_cast<Oid>(static_cast<Uint16_t>(attnum)), lockmode));
    return row;
}

HeapTupleP_t CATGetTypeHandle(Oid typId, Mode_t lockmode, Xid_t xid)
{
    // Types with ids below FirstNormalTypeOid have a cache of their own, 33, and are read without
    // a lock request here. Ids from that bound on are locked first and read from cache 36.
    if (typId < FirstNormalTypeOid)
        return CATSearchSysCache(33, D(typId), 0, 0, 0, xid, lockmode);
    return locked_before(36, D(typId), RelOid_pg_type, typId, false, lockmode, xid);
}

HeapTupleP_t CATGetTypeHandleFromName(const char *typname, Oid typnsp, Mode_t lockmode, Xid_t xid)
{
    // The namespace decides here as the id does in CATGetTypeHandle: names in the system catalog
    // namespace go to cache 32 with a single search, and the others get the lock and the second
    // search by id.
    if (typnsp == PG_CATALOG_NAMESPACE)
        return CATSearchSysCache(32, S(typname), D(typnsp), 0, 0, xid, lockmode);
    return by_name(35, S(typname), D(typnsp), 0, 0, 1, RelOid_pg_type, false, false, lockmode, xid,
                   [&](Oid id) { return CATGetTypeHandle(id, CAT_NO_LOCK, xid); });
}

// Shares cache 34 with CATProcParamsScanCallback: this reads one parameter by number, the scan can
// visit several rows.
HeapTupleP_t CATGetProcparamsHandle(Oid procoid, Int32_t paramnum, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(34, D(procoid), static_cast<Datum>(static_cast<Uint32_t>(paramnum)), 0, 0, xid,
                             lockmode);
}

HeapTupleP_t CATGetLobHandle(Oid relOid, AttrNumber attNum, Mode_t lockMode, Xid_t xid)
{
    return CATSearchSysCache(37, D(relOid), I2(attNum), 0, 0, xid, lockMode);
}

HeapTupleP_t CATGetTabpartHandle(Oid tabpartoid, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(38, D(tabpartoid), 0, 0, 0, xid, lockmode);
}

HeapTupleP_t CATGetTabcompartHandle(Oid tabcompartoid, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(39, D(tabcompartoid), 0, 0, 0, xid, lockmode);
}

HeapTupleP_t CATGetTabsubpartHandle(Oid tabsubpartoid, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(40, D(tabsubpartoid), 0, 0, 0, xid, lockmode);
}

HeapTupleP_t CATGetIndpartIndexHandle(Oid idxOid, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(41, D(idxOid), 0, 0, 0, xid, lockmode);
}

HeapTupleP_t CATGetIndcompartIndexHandle(Oid idxOid, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(42, D(idxOid), 0, 0, 0, xid, lockmode);
}

HeapTupleP_t CATGetIndsubpartIndexHandle(Oid idxOid, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(43, D(idxOid), 0, 0, 0, xid, lockmode);
}

// With bNeedValid set, a segment row marked invalid is treated as missing.
HeapTupleP_t CatGetSegmentHandle(SegId_t sid, Mode_t lockmod, Xid_t xid, Bool_t bNeedValid)
{
    HeapTupleP_t row = CATSearchSysCache(44, static_cast<Datum>(sid), 0, 0, 0, xid, lockmod);
    if (row != nullptr && bNeedValid) {
        // The type is read by laying the row structure over the tuple data, without going through
        // the descriptor.
        const auto *seg = reinterpret_cast<const FormData_pg_segment *>(HeapTupleGetData(row));
        if (seg->stype == SEG_STYPE_INVALID) {
            // The search took a reference, and the caller gets NULL and cannot give it back, so it
            // has to go here.
            CATReleaseHandle(row);
            return nullptr;
        }
    }
    return row;
}

HeapTupleP_t CatGetPartObjHandle(Oid indexOid, Mode_t lockmode, Xid_t xid)
{
    return CATSearchSysCache(45, D(indexOid), 0, 0, 0, xid, lockmode);
}

// The lock is not on the subprogram but on the relation its row names, so it can be requested only
// after the row is found.
HeapTupleP_t CATGetPackageSubprogramHandle(Oid subpid, Mode_t lockmode, Xid_t xid)
{
    HeapTupleP_t row = CATSearchSysCache(46, D(subpid), 0, 0, 0, xid, lockmode);
    if (row != nullptr && effective_mode(lockmode) != CAT_NO_LOCK) {
        Bool_t bNull = FALSE;
        const Oid relid = static_cast<Oid>(
            SYSGetTupleAttr(row, Anum_pg_package_subprogram_relid, SysCache[46]->cc_tupdesc, &bNull));
        report_lock_failure(lock_relation(xid, relid, lockmode));
    }
    return row;
}

// Passes everything through unchanged and only fixes the cache to 34; the result is that of
// CATScanCallback.
Int_t CATProcParamsScanCallback(Int_t nkeys, Datum key1, Datum key2, Datum key3, Datum key4, Xid_t xid,
                                Mode_t lockmode, CATCallbackFunc_t pFunc, Datum lpPara, HandleP_t phSearch)
{
    return CATScanCallback(34, nkeys, key1, key2, key3, key4, xid, lockmode, pFunc, lpPara, phSearch);
}

// Scans cache 11, the one CATGetConversionHandleFromDefault reads, so the keys follow its order:
// namespace, source encoding, target encoding.
Int_t CATConvScanCallback(Int_t nkeys, Datum key1, Datum key2, Datum key3, Datum key4, Xid_t xid,
                          Mode_t lockmode, CATCallbackFunc_t pFunc, Datum lpPara, HandleP_t phSearch)
{
    return CATScanCallback(11, nkeys, key1, key2, key3, key4, xid, lockmode, pFunc, lpPara, phSearch);
}

// Frees the tuple's block outright. A row from the lookups above is shared through the cache and
// must go to CATReleaseHandle instead.
void CATCloseHandle(Handle_t handle)
{
    heap_freetuple(static_cast<HeapTuple>(handle));
}
