// Catalog cache start-up: the table of the 53 caches, their creation and
// set-up, the read-only set, and the two start-ups (normal, with preloading;
// single mode, everything loaded on first use).
#include "src/access/systable/cache/cacheinit.h"

#include <cstring>

#include "os/kv_assert.h"
#include "src/access/systable/cache/cache_internal.h"
#include "src/access/systable/cache/lsyscache.h"
#include "src/access/systable/common/cat_report.h"
#include "src/os/os_heap.h"
#include "src/storage/sm.h"

// Builds the catalog caches from a fixed table, ties them to the tables they read and fills part
// of them ahead of use. A new cache is empty and has a null cc_tupdesc; InitSingleCatCacheInfo
// completes it, in bulk at normal start-up or when a load first touches it. The load functions
// scan a system table and pass its rows to load_rows, which inserts them under the bucket lock.
// SysCache finds a cache by id, while the CacheHdr chain serves the walks over them. A row's
// position in this table is its cache id, which later code uses as a literal, so rows cannot be
// moved alone.
const cachedesc cacheinfo[SysCacheSize] = {
    {"SYS_AGGREGATE", "SYS_AGGREGATE_FNOID_INDEX", 0, 1, {1, 0, 0, 0}, FALSE},                 // 0
    {"SYS_AM", "SYS_AM_NAME_INDEX", 0, 1, {2, 0, 0, 0}, FALSE},                                // 1
    {"SYS_AM", "SYS_AM_OID_INDEX", 0, 1, {1, 0, 0, 0}, FALSE},                                 // 2
    {"SYS_AMOP", "SYS_AMOP_OPC_OPR_INDEX", 0, 2, {1, 2, 0, 0}, FALSE},                         // 3
    {"SYS_AMOP", "SYS_AMOP_OPC_STRATEGY_INDEX", 0, 3, {1, 3, 4, 0}, FALSE},                    // 4
    {"SYS_AMPROC", "SYS_AMPROC_OPC_PROCNUM_INDEX", 0, 3, {1, 2, 4, 0}, FALSE},                 // 5
    {"SYS_ATTRIBUTE", "SYS_ATTRIBUTE_RELID_ATTNAM_INDEX", 2, 2, {2, 1, 0, 0}, FALSE},          // 6
    {"SYS_ATTRIBUTE", "SYS_ATTRIBUTE_RELID_ATTNUM_INDEX", 2, 2, {2, 10, 0, 0}, FALSE},         // 7
    {"SYS_CAST", "SYS_CAST_SOURCE_TARGET_INDEX", 0, 2, {2, 3, 0, 0}, FALSE},                   // 8
    {"SYS_OPCLASS", "SYS_OPCLASS_AM_NAME_NSP_INDEX", 0, 3, {3, 2, 4, 0}, FALSE},               // 9
    {"SYS_OPCLASS", "SYS_OPCLASS_OID_INDEX", 0, 1, {1, 0, 0, 0}, FALSE},                       // 10
    {"SYS_CONVERSION", "SYS_CONVERSION_DEFAULT_INDEX", 0, 4, {3, 5, 6, 1}, FALSE},             // 11
    {"SYS_CONVERSION", "SYS_CONVERSION_NAME_NSP_INDEX", 0, 2, {2, 3, 0, 0}, FALSE},            // 12
    {"SYS_CONVERSION", "SYS_CONVERSION_OID_INDEX", 0, 1, {1, 0, 0, 0}, FALSE},                 // 13
    {"SYS_GROUP", "SYS_GROUP_NAME_INDEX", 0, 1, {1, 0, 0, 0}, FALSE},                          // 14
    {"SYS_GROUP", "SYS_GROUP_SYSID_INDEX", 0, 1, {2, 0, 0, 0}, FALSE},                         // 15
    {"SYS_INDEX", "SYS_INDEX_INDEXRELID_INDEX", 4, 1, {3, 0, 0, 0}, FALSE},                    // 16
    {"SYS_INHERITS", "SYS_INHERITS_RELID_SEQNO_INDEX", 1, 2, {1, 3, 0, 0}, FALSE},             // 17
    {"SYS_LANGUAGE", "SYS_LANGUAGE_NAME_INDEX", 0, 1, {2, 0, 0, 0}, FALSE},                    // 18
    {"SYS_LANGUAGE", "SYS_LANGUAGE_OID_INDEX", 0, 1, {1, 0, 0, 0}, FALSE},                     // 19
    {"SYS_NAMESPACE", "SYS_NAMESPACE_NSPNAME_INDEX", 0, 2, {2, 4, 0, 0}, FALSE},               // 20
    {"SYS_NAMESPACE", "SYS_NAMESPACE_OID_INDEX", 0, 1, {1, 0, 0, 0}, FALSE},                   // 21
    {"SYS_OPERATOR", "SYS_OPERATOR_OPRNAME_L_R_N_INDEX", 0, 4, {2, 5, 6, 3}, FALSE},           // 22
    {"SYS_OPERATOR", "SYS_OPERATOR_OID_INDEX", 0, 1, {1, 0, 0, 0}, FALSE},                     // 23
    {"SYS_PROC", "SYS_PROC_PRONAME_ARGS_NSP_INDEX", 0, 4, {4, 10, 2, 5}, FALSE},               // 24
    {"SYS_PROC", "SYS_PROC_OID_INDEX", 0, 1, {1, 0, 0, 0}, FALSE},                             // 25
    {"SYS_CLASS", "SYS_CLASS_RELNAME_NSP_INDEX", 1, 2, {2, 4, 0, 0}, FALSE},                   // 26
    {"SYS_CLASS", "SYS_CLASS_OID_INDEX", 1, 1, {1, 0, 0, 0}, FALSE},                           // 27
    {"SYS_REWRITE", "SYS_REWRITE_REL_RULENAME_INDEX", 3, 2, {3, 2, 0, 0}, FALSE},              // 28
    {"SYS_SHADOW", "SYS_SHADOW_USENAME_INDEX", 0, 1, {1, 0, 0, 0}, FALSE},                     // 29
    {"SYS_SHADOW", "SYS_SHADOW_USESYSID_INDEX", 0, 1, {3, 0, 0, 0}, FALSE},                    // 30
    {"SYS_STATISTICS", "SYS_STATISTICS_RELID_ATT_INDEX", 4, 2, {4, 13, 0, 0}, FALSE},          // 31
    {"SYS_TYPE", "SYS_TYPE_TYPNAME_NSP_INDEX", 4, 2, {2, 3, 0, 0}, FALSE},                     // 32
    {"SYS_TYPE", "SYS_TYPE_OID_INDEX", 4, 1, {1, 0, 0, 0}, FALSE},                             // 33
    {"SYS_PROC_PARAMS", "SYS_PROC_PARAMS_INDEX", 0, 2, {2, 5, 0, 0}, FALSE},                   // 34
    {"SYS_TYPE", "SYS_TYPE_TYPNAME_NSP_INDEX", 4, 2, {2, 3, 0, 0}, FALSE},                     // 35
    {"SYS_TYPE", "SYS_TYPE_OID_INDEX", 4, 1, {1, 0, 0, 0}, FALSE},                             // 36
    {"SYS_LOB", "SYS_LOB_RELID_ATTNUM_INDEX", 1, 2, {1, 2, 0, 0}, FALSE},                      // 37
    {"SYS_TABPART", "SYS_TABPART_OID_INDEX", 4, 1, {1, 0, 0, 0}, FALSE},                       // 38
    {"SYS_TABCOMPART", "SYS_TABCOMPART_OID_INDEX", 4, 1, {1, 0, 0, 0}, FALSE},                 // 39
    {"SYS_TABSUBPART", "SYS_TABSUBPART_OID_INDEX", 0, 1, {1, 0, 0, 0}, FALSE},                 // 40
    {"SYS_INDPART", "SYS_INDPART_OID_INDEX", 4, 1, {1, 0, 0, 0}, FALSE},                       // 41
    {"SYS_INDCOMPART", "SYS_INDCOMPART_OID_INDEX", 4, 1, {1, 0, 0, 0}, FALSE},                 // 42
    {"SYS_INDSUBPART", "SYS_INDSUBPART_OID_INDEX", 0, 1, {1, 0, 0, 0}, FALSE},                 // 43
    {"SYS_SEGMENT", "SYS_SEGMENT_SID_INDEX", 0, 1, {1, 0, 0, 0}, FALSE},                       // 44
    {"SYS_PARTOBJ", "SYS_PARTOBJ_OID_INDEX", 1, 1, {1, 0, 0, 0}, FALSE},                       // 45
    {"SYS_PACKAGE_SUBPROGRAM", "SYS_PACKAGE_SUBPROGRAM_OID_INDEX", 0, 1, {1, 0, 0, 0}, FALSE}, // 46
    {"SYS_POLICY", "SYS_POLICY_OBJ_NAME_INDEX", 3, 2, {3, 2, 0, 0}, FALSE},                    // 47
    {"SYS_SYSTEM_PRIVS", "SYS_GRANTEE_PRIVS_INDEX", 0, 2, {1, 3, 0, 0}, FALSE},                // 48
    {"SYS_PL_OBJ", "SYS_PL_OBJ_OID_INDEX", 0, 1, {1, 0, 0, 0}, FALSE},                         // 49
    {"SYS_PL_OBJ", "SYS_PL_OBJ_NAMESPACE_NAME_INDEX", 0, 2, {3, 4, 0, 0}, FALSE},              // 50
    {"SYS_DEPEND_INVALID", "SYS_DEPEND_INVALID_NAME", 0, 4, {1, 2, 5, 6}, FALSE},              // 51
    {"SYS_DEPEND_INVALID", "SYS_DEPEND_INVALID_DEPEND_NAME", 0, 2, {5, 6, 0, 0}, FALSE},       // 52
};

namespace {

// Ids of the caches that are read-only after a normal start-up.
bool in_readonly_set(Int_t id)
{
    // load_all_catcache uses this set to choose what to preload and checkCacheReadonly uses it to
    // choose what to mark, so an id added here gets both. Ids 32 and 33 belong to the set, but 35
    // and 36, which describe the same table and indexes, do not.
    return (id >= 0 && id <= 5) || (id >= 8 && id <= 13) || id == 18 || id == 19 || id == 32 || id == 33;
}

// Tables come first, then indexes; each name is looked up in PG_CATALOG_NAMESPACE by
// load_systable_catalog. The list is kept by hand and is not derived from cacheinfo: SYS_DATABASE
// is here without having a cache, and SYS_LOB has a cache without being here. A new row in
// cacheinfo therefore does not preload the description of its table.
const char *const kPreloadRelations[] = {
    "SYS_AGGREGATE",
    "SYS_AM",
    "SYS_AMOP",
    "SYS_AMPROC",
    "SYS_ATTRIBUTE",
    "SYS_CAST",
    "SYS_CONVERSION",
    "SYS_DATABASE",
    "SYS_GROUP",
    "SYS_INDEX",
    "SYS_LANGUAGE",
    "SYS_NAMESPACE",
    "SYS_OPCLASS",
    "SYS_OPERATOR",
    "SYS_PROC",
    "SYS_PROC_PARAMS",
    "SYS_CLASS",
    "SYS_REWRITE",
    "SYS_SHADOW",
    "SYS_TYPE",
    "SYS_SEGMENT",
    "SYS_AM_NAME_INDEX",
    "SYS_AM_OID_INDEX",
    "SYS_AMOP_OPC_OPR_INDEX",
    "SYS_AMOP_OPC_STRATEGY_INDEX",
    "SYS_AMPROC_OPC_PROCNUM_INDEX",
    "SYS_AGGREGATE_FNOID_INDEX",
    "SYS_ATTRDEF_ADRELID_ADNUM_INDEX",
    "SYS_ATTRDEF_OID_INDEX",
    "SYS_ATTRIBUTE_RELID_ATTNAM_INDEX",
    "SYS_ATTRIBUTE_RELID_ATTNUM_INDEX",
    "SYS_CAST_OID_INDEX",
    "SYS_CAST_SOURCE_TARGET_INDEX",
    "SYS_CLASS_RELNAME_NSP_INDEX",
    "SYS_CLASS_OID_INDEX",
    "SYS_CONVERSION_DEFAULT_INDEX",
    "SYS_CONVERSION_NAME_NSP_INDEX",
    "SYS_CONVERSION_OID_INDEX",
    "SYS_GROUP_NAME_INDEX",
    "SYS_GROUP_SYSID_INDEX",
    "SYS_INDEX_INDRELID_INDEX",
    "SYS_INDEX_INDEXRELID_INDEX",
    "SYS_NAMESPACE_NSPNAME_INDEX",
    "SYS_NAMESPACE_OID_INDEX",
    "SYS_OPCLASS_AM_NAME_NSP_INDEX",
    "SYS_OPCLASS_OID_INDEX",
    "SYS_OPERATOR_OPRNAME_L_R_N_INDEX",
    "SYS_OPERATOR_OID_INDEX",
    "SYS_PROC_PRONAME_ARGS_NSP_INDEX",
    "SYS_PROC_OID_INDEX",
    "SYS_SHADOW_USENAME_INDEX",
    "SYS_SHADOW_USESYSID_INDEX",
    "SYS_TYPE_TYPNAME_NSP_INDEX",
    "SYS_TYPE_OID_INDEX",
    "SYS_SEGMENT_SID_INDEX",
};

} // namespace

// Does nothing when the context exists, so repeated calls are harmless. It has to run before
// InitSingleCatCache, which refuses to work without the context.
void CreateCacheMemoryContext(void)
{
    if (CacheMemoryContext == nullptr)
        CacheMemoryContext =
            GlobalAllocSetContextCreate(GlobalTopMemoryContext, "CacheMemoryContext", 8192, 8192, 0x800000);
}

// Allocates one empty cache and links it into the chain. The result is null for a missing context,
// a key count outside 1 to CATCACHE_MAXKEYS, or failed memory. The two names are kept as pointers,
// so they must live as long as the cache; the literals in cacheinfo do.
CatCache *InitSingleCatCache(Int_t id, const char *relname, const char *indname, Int_t reloidattr,
                             Int_t nkeys, const Int_t *key)
{
    if (CacheMemoryContext == nullptr || nkeys < 1 || nkeys > CATCACHE_MAXKEYS)
        return nullptr;
    // The shared header is made by the first call and reused by the later ones. CATCacheShutdown
    // resets the pointer so that the next start-up builds a new one.
    if (CacheHdr == nullptr) {
        CacheHdr =
            static_cast<CatCacheHeader *>(MemoryContextAllocZero(CacheMemoryContext, sizeof(CatCacheHeader)));
        if (CacheHdr == nullptr)
            return nullptr;
        CacheHdr->ch_maxtup = MaxCatCacheTuples;
        OSInitializeMutex(&CacheHdr->ch_lrulock, RWLOCK_CATLOG_CAT_CACHE_HEADER, static_cast<Id32_t>(-1),
                          static_cast<Id32_t>(-1));
        DLInitList(&CacheHdr->ch_lrulist);
    }
    // Zeroed memory matters here: a null cc_tupdesc is what marks the cache as not yet set up, and
    // cc_isreadonly stays FALSE until set_CatCacheReadOnly runs.
    auto *cache = static_cast<CatCache *>(MemoryContextAllocZero(CacheMemoryContext, sizeof(CatCache)));
    if (cache == nullptr)
        return nullptr;
    cache->id = static_cast<Int32_t>(id);
    cache->cc_relname = relname;
    cache->cc_indname = indname;
    cache->cc_reloidattr = static_cast<Int32_t>(reloidattr);
    cache->cc_nkeys = static_cast<Count16_t>(nkeys);
    // Only the used key columns are copied; the remaining places keep the zero from the
    // allocation.
    for (Int_t i = 0; i < nkeys; i++)
        cache->cc_key[i] = static_cast<Int32_t>(key[i]);
    cache->cc_nbuckets = CATCACHE_NBUCKETS;
    DLInitList(&cache->cc_lists);
    OSInitializeMutex(&cache->cc_listLock, RWLOCK_CATLOG_CAT_LIST, static_cast<Id32_t>(id),
                      static_cast<Id32_t>(-1));
    // Each bucket has its own lock, identified by cache id and bucket number, so work on one
    // bucket does not hold up another.
    for (Id32_t b = 0; b < CATCACHE_NBUCKETS; b++) {
        OSInitializeMutex(&cache->cc_buckLock[b], RWLOCK_CATLOG_CAT_BUCKET, static_cast<Id32_t>(id), b);
        DLInitList(&cache->cc_bucket[b]);
    }
    // New caches go to the front of the chain. After ids 0 to 52 are created in order, a walk from
    // ch_caches meets 52 first and 0 last.
    cache->cc_next = CacheHdr->ch_caches;
    CacheHdr->ch_caches = cache;
    return cache;
}

// Creates the caches in id order and files each under its own id in SysCache. It reads no system
// table, so it can run before relation descriptors are available.
void InitCatCaches(void)
{
    std::memset(SysCache, 0, sizeof(SysCache));
    for (Int_t id = 0; id < SysCacheSize; id++) {
        const cachedesc &d = cacheinfo[id];
        Int_t keys[CATCACHE_MAXKEYS] = {d.key[0], d.key[1], d.key[2], d.key[3]};
        SysCache[id] = InitSingleCatCache(id, d.name, d.indname, d.reloidattr, d.nkeys, keys);
        // A failed cache is reported and leaves a null slot, and the loop goes on with the next
        // id. Code that indexes SysCache can therefore meet a null pointer after a failed start.
        if (SysCache[id] == nullptr)
            cat_report(CAT_ERR_INIT, "CatalogCacheInit : 初始化cache %s (%d)时失败", d.name,
                       static_cast<int>(id));
    }
}

// Completes a cache with what only its table's descriptor can tell: relation id, flags, key types
// and hash functions. It returns TRUE at once for a cache that is already complete. On FALSE
// cc_tupdesc is still null, so a later call tries again.
Bool_t InitSingleCatCacheInfo(CatCache *cache, Xid_t xid)
{
    if (cache->cc_tupdesc != nullptr)
        return TRUE;
    TinyRelationP_t rel = TinyRelationGetByName(cache->cc_relname, xid);
    if (rel == nullptr)
        return FALSE;
    // The descriptor is copied into the cache's own memory context, so it does not depend on the
    // lifetime of the relation descriptor. The previous context is restored before the result is
    // tested, so the failure return leaves it restored too.
    const MemoryContext old = MemoryContextSwitchTo(CacheMemoryContext);
    TupleDescP_t desc = CreateTupleDescCopyConstr(rel->dict_att);
    MemoryContextSwitchTo(old);
    if (desc == nullptr)
        return FALSE;
    cache->cc_reloid = rel->dict_class->oid;
    cache->cc_relflags = rel->dict_class->relflags;
    cache->cc_relsid = static_cast<SegId_t>(rel->dict_class->relsid);
    for (Int_t i = 0; i < cache->cc_nkeys; i++) {
        const Int32_t attnum = cache->cc_key[i];
        // Column numbers start at 1 and the attrs array at 0. Cache 7 has key columns 2 and 10, so
        // their types come from attrs[1] and attrs[9]. A number outside 1 to natts has no entry in
        // the array and is treated as an OID.
        const Oid type = attnum >= 1 && attnum <= desc->natts ? desc->attrs[attnum - 1]->atttypid : OIDOID;
        cache->cc_hashfunc[i] = GetCCHashFunc(type);
        cache->cc_isname[i] = type == NAMEOID ? TRUE : FALSE;
        // The scan key is a template with argument 0. load_one_catcache_by_key copies it and puts
        // the real values into the copy.
        cc_scankey_init(&cache->cc_skey[i], static_cast<AttrNumber>(attnum), 0, type);
    }
    // Publishing the descriptor makes the cache count as set up.
    __atomic_store_n(&cache->cc_tupdesc, desc, __ATOMIC_RELEASE);
    // This has to follow the store above. load_one_catcache calls back into this function while
    // cc_tupdesc is null, so loading earlier would recurse without end. Of the four SYS_TYPE
    // caches, 32 and 33 are filled here; 35 and 36 return from the load without rows.
    if (Mode == BootstrapProcessing && std::strcmp(cache->cc_relname, "SYS_TYPE") == 0)
        load_one_catcache(cache, xid);
    return TRUE;
}

// Failures are not passed on: a cache whose table cannot be described stays incomplete, and the
// load functions try the set-up again when they reach it.
void InitCatCachesInfo(Xid_t xid)
{
    for (CatCache *cache = CacheHdr != nullptr ? CacheHdr->ch_caches : nullptr; cache != nullptr;
         cache = cache->cc_next) {
        if (cache->cc_tupdesc == nullptr)
            InitSingleCatCacheInfo(cache, xid);
    }
}

// In single mode no cache counts as read-only, whatever its id. In the other modes the fixed set
// decides.
Bool_t checkCacheReadonly(Int_t id)
{
    if (Mode == SingleProcessing)
        return FALSE;
    return in_readonly_set(id) ? TRUE : FALSE;
}

// Runs as the last step of the normal start-up, so the flag is still FALSE while the caches are
// being preloaded. The flag is rewritten for each cache on the chain, so a repeated call follows
// the current Mode.
void set_CatCacheReadOnly(void)
{
    for (CatCache *cache = CacheHdr != nullptr ? CacheHdr->ch_caches : nullptr; cache != nullptr;
         cache = cache->cc_next)
        cache->cc_isreadonly = checkCacheReadonly(cache->id) ? TRUE : FALSE;
}

// Tells whether a lookup in this cache may go through its index. The answer depends on the id and,
// for the second group, on how far start-up has come.
Bool_t IndexScanOK(CatCache *cache)
{
    switch (cache->id) {
    case 1:
    case 2:
        return FALSE;
    case 6:
    case 7:
    case 16:
    case 23:
    case 32:
    case 33:
    case 35:
    case 36:
    case 44:
        // These caches cover SYS_ATTRIBUTE, SYS_INDEX, SYS_OPERATOR by id, SYS_TYPE and
        // SYS_SEGMENT. They give up index scans until load_all_systable_catalog has loaded the
        // catalog's own descriptions and set the flag. CATCacheSingleModeInit does not set it.
        return bSysTableIndexBuild;
    default:
        return cache->cc_indname != nullptr ? TRUE : FALSE;
    }
}

namespace {

// Adds every row of a scan to the cache as an unreferenced entry.
void load_rows(CatCache *cache, CCScanDesc scan, bool bSkipUserIndexes)
{
    // A row belongs to the scan and is freed by the next cc_getnext, so it may be used only within
    // its own pass. A null row means the end or a failed read; in both cases the rows added so far
    // stay in the cache.
    for (HeapTupleP_t row = cc_getnext(scan, CAT_NO_LOCK); row != nullptr;
         row = cc_getnext(scan, CAT_NO_LOCK)) {
        if (bSkipUserIndexes) {
            const auto *idx = reinterpret_cast<const FormData_pg_index *>(HeapTupleGetData(row));
            // The data part of the row, its length minus t_hoff, must reach past indrelid before
            // that field is read. With the field present, an index on a table with id 30000 is
            // loaded and one on 30001 is skipped. A row too short for the test is loaded.
            if (row->dwLen - row->phthData->t_hoff >= offsetof(FormData_pg_index, indrelid) + sizeof(Oid) &&
                idx->indrelid >= 30001)
                continue;
        }
        const Uint32_t hash = CatalogCacheComputeTupleHashValue(cache, row);
        // The mask picks the low bits of the hash, which works only while the bucket count is a
        // power of two. With 8 buckets, for example, hash 0x2D gives 0x2D & 7 = 5.
        const Uint32_t idx = hash & static_cast<Uint32_t>(cache->cc_nbuckets - 1);
        cc_bucket_lock(cache, idx, true);
        CatCTup *ct = CatalogCacheCreateEntry(cache, row, hash, idx, FALSE, scan->xid);
        // Preloading has no caller that would release the entry later. A count left above zero
        // would keep the invalidation code from removing it. The reset is done while the bucket
        // lock is still held.
        if (ct != nullptr)
            ct->refcount = 0;
        cc_bucket_unlock(cache, idx);
    }
}

} // namespace

// Loads the rows that match given key values, one value per key column in the order of cacheinfo.
// Values beyond cc_nkeys are ignored, so callers pass 0 for them. Finding no row is not an error;
// nothing is added then.
void load_one_catcache_by_key(CatCache *cache, Datum v1, Datum v2, Datum v3, Datum v4, Xid_t xid)
{
    if (cache->cc_tupdesc == nullptr && !InitSingleCatCacheInfo(cache, xid))
        return;
    CCScanKey_t keys[CATCACHE_MAXKEYS];
    // The copy keeps the shared templates in the cache unchanged while the arguments are filled
    // in.
    std::memcpy(keys, cache->cc_skey, sizeof(keys));
    keys[0].dwScanDataArgument = v1;
    keys[1].dwScanDataArgument = v2;
    keys[2].dwScanDataArgument = v3;
    keys[3].dwScanDataArgument = v4;
    // No index is named and indexOK is FALSE, so this reads the table itself, as is needed while
    // the index descriptions are still being loaded. The keys are applied to each row by
    // cc_getnext.
    CCScanDesc scan = cc_beginscan(cache->cc_reloid, nullptr, FALSE, cache->cc_nkeys, keys, xid);
    if (scan == nullptr)
        return;
    load_rows(cache, scan, false);
    cc_endscan(scan);
}

// Loads a whole table, or only its system-namespace part for types, relations and procedures. Rows
// of those three in other namespaces are left out of the preload.
void load_one_catcache(CatCache *cache, Xid_t xid)
{
    if (cache->cc_tupdesc == nullptr && !InitSingleCatCacheInfo(cache, xid))
        return;
    CCScanKey_t key;
    Int_t nkeys = 1;
    switch (cache->id) {
    case 32:
    case 33:
        // The column number is the namespace column of the table, which differs: 3 for SYS_TYPE, 4
        // for SYS_CLASS and 5 for SYS_PROC. The same numbers appear as namespace keys in cacheinfo
        // rows 32, 26 and 24.
        cc_scankey_init(&key, 3, PG_CATALOG_NAMESPACE, OIDOID);
        break;
    case 26:
    case 27:
        cc_scankey_init(&key, 4, PG_CATALOG_NAMESPACE, OIDOID);
        break;
    case 24:
    case 25:
        cc_scankey_init(&key, 5, PG_CATALOG_NAMESPACE, OIDOID);
        break;
    case 35:
    case 36:
        // These two ids describe the same table as 32 and 33 and are not filled by a bulk load.
        return;
    default:
        // The key stays unset in this case. That is allowed because cc_beginscan reads the key
        // array only when the count is above zero.
        nkeys = 0;
        break;
    }
    CCScanDesc scan = cc_beginscan(cache->cc_reloid, cache->cc_indname, FALSE, nkeys, &key, xid);
    if (scan == nullptr)
        return;
    // Only cache 16 holds SYS_INDEX rows, whose layout the user-index test relies on, so the
    // filter is switched on for that id alone.
    load_rows(cache, scan, cache->id == 16);
    cc_endscan(scan);
}

// Loads the description of one catalog table or index: its class row by name and by id, its index
// row, its columns and its segment. The class row comes first because it supplies the ids and the
// column count for the rest.
void load_systable_catalog(const char *relname, Xid_t xid)
{
    load_one_catcache_by_key(SysCache[26], reinterpret_cast<Datum>(relname), PG_CATALOG_NAMESPACE, 0, 0, xid);
    HeapTupleP_t row = CATGetClassHandleFromName(relname, PG_CATALOG_NAMESPACE, CAT_NO_LOCK, xid);
    if (row == nullptr) {
        cat_report(CAT_ERR_LOOKUP, "cache lookup failed for relation %s", relname);
        return;
    }
    FormData_pg_class cls;
    std::memset(&cls, 0, sizeof(cls));
    const Size32_t dwData = row->dwLen - row->phthData->t_hoff;
    // The fixed part of the row ends where relacl begins, so no more than that is copied. A
    // shorter row copies only its own length and leaves the other fields zero from the memset.
    // Working on a copy allows the handle to be released before the further loads.
    std::memcpy(&cls, HeapTupleGetData(row),
                dwData < offsetof(FormData_pg_class, relacl) ? dwData : offsetof(FormData_pg_class, relacl));
    CATReleaseHandle(row);
    const Oid relid = cls.oid;
    load_one_catcache_by_key(SysCache[27], relid, 0, 0, 0, xid);
    // A non-zero relam is taken as the sign that the relation has a row in SYS_INDEX; for others
    // this scan is left out.
    if (cls.relam != 0)
        load_one_catcache_by_key(SysCache[16], relid, 0, 0, 0, xid);
    // Columns are numbered from 1, so a relation with 3 columns loads 1, 2 and 3. A missing column
    // is reported and the remaining ones are still loaded.
    for (Int16_t n = 1; n <= cls.relnatts; n++) {
        load_one_catcache_by_key(SysCache[7], relid, static_cast<Uint16_t>(n), 0, 0, xid);
        HeapTupleP_t att = CATGetAttributeHandleFromNum(relid, n, CAT_NO_LOCK, xid);
        if (att == nullptr) {
            cat_report(CAT_ERR_NO_ATTRIBUTE, "Failed to find attribute %d in relation %u", n,
                       static_cast<unsigned>(relid));
            continue;
        }
        // Cache 6 is keyed by relation id and column name. The name is column 1 and starts the row
        // data, so the data pointer itself serves as the name argument. It points into the held
        // row, which is why the handle is released only after this load.
        load_one_catcache_by_key(SysCache[6], relid, reinterpret_cast<Datum>(HeapTupleGetData(att)), 0, 0,
                                 xid);
        CATReleaseHandle(att);
    }
    // A segment id of -1 means there is no segment row to look for.
    if (cls.relsid != -1)
        load_one_catcache_by_key(SysCache[44], static_cast<Datum>(cls.relsid), 0, 0, 0, xid);
}

void load_all_systable_catalog(Xid_t xid)
{
    for (const char *name : kPreloadRelations)
        load_systable_catalog(name, xid);
    // Set only after the whole list was processed, because it lets IndexScanOK allow index scans
    // on the caches that describe the catalog itself.
    bSysTableIndexBuild = TRUE;
}

// Loads either the read-only caches or all the others, depending on bReadOnly. The set is tested
// directly, without checkCacheReadonly, so Mode has no influence on the choice.
void load_all_catcache(Xid_t xid, Bool_t bReadOnly)
{
    for (CatCache *cache = CacheHdr != nullptr ? CacheHdr->ch_caches : nullptr; cache != nullptr;
         cache = cache->cc_next) {
        // Ids 38 to 43 are left out of bulk loading, as are the caches on the attribute table.
        // Column rows of the preloaded relations come from load_systable_catalog instead.
        if ((cache->id >= 38 && cache->id <= 43) || cache->cc_reloid == RelOid_pg_attribute)
            continue;
        // Both sides are plain bools here. With bReadOnly TRUE, id 18 is loaded and id 26 is not;
        // with FALSE it is the other way round.
        if (in_readonly_set(cache->id) == (bReadOnly != FALSE))
            load_one_catcache(cache, xid);
    }
}

// Builds lists of entries that share their first key, for operators and operator classes. It scans
// the table for key values and asks for the list of each value found, so a value that occurs in
// several rows is asked for several times.
void load_catlist(Xid_t xid)
{
    struct ListLoad {
        Int_t listCache;
        AttrNumber column;
    } loads[] = {{22, Anum_pg_operator_oprname}, {9, Anum_pg_opclass_opcamid}};
    // The column must be the first key column of its cache, because the list search below passes
    // one key value.
    for (const ListLoad &l : loads) {
        CatCache *cache = SysCache[l.listCache];
        if (cache == nullptr || (cache->cc_tupdesc == nullptr && !InitSingleCatCacheInfo(cache, xid)))
            continue;
        CCScanDesc scan = cc_beginscan(cache->cc_reloid, nullptr, FALSE, 0, nullptr, xid);
        if (scan == nullptr)
            continue;
        for (HeapTupleP_t row = cc_getnext(scan, CAT_NO_LOCK); row != nullptr;
             row = cc_getnext(scan, CAT_NO_LOCK)) {
            Bool_t bNull = FALSE;
            const Datum key = SYSGetTupleAttr(row, l.column, cache->cc_tupdesc, &bNull);
            if (bNull)
                continue;
            CatCList *list = SearchCatCacheList(cache, 1, key, 0, 0, 0, xid, 4);
            // The list stays in the cache; this thread does not keep it.
            if (list != nullptr)
                cc_res_forget_list(list);
        }
        cc_endscan(scan);
    }
}

// The order is binding: caches need the memory context, their set-up needs relation descriptors,
// and the loads need caches that are set up. The ignore-indexes switch is stored first because
// cc_beginscan reads it.
void CATCacheNormalInit(Xid_t xid, Bool_t bIgnoreSystemIndexes)
{
    g_bDictIgnoreSystemIndexes = bIgnoreSystemIndexes;
    CreateCacheMemoryContext();
    InitCatCaches();
    TinyRelationCacheInit();
    InitCatCachesInfo(xid);
    load_all_systable_catalog(xid);
    load_all_catcache(xid, TRUE);
    load_catlist(xid);
    set_CatCacheReadOnly();
}

// Stops before set-up, so each cache still has a null cc_tupdesc. The transaction id is not needed
// because no table is read here.
void CATCacheSingleModeInit(Xid_t)
{
    CreateCacheMemoryContext();
    InitCatCaches();
    TinyRelationCacheInit();
}

// Slot 0 is the first one InitCatCaches fills, so this turns TRUE before set-up and preloading
// have finished.
Bool_t CATCacheIsStarted(void)
{
    return SysCache[0] != nullptr ? TRUE : FALSE;
}

void CATCacheShutdown(void)
{
    TinyRelationCacheShutdown();
    if (CacheMemoryContext != nullptr)
        GlobalMemoryContextDelete(CacheMemoryContext);
    // The create functions test these pointers for null to decide whether to build anything. Left
    // as they were, the next start-up would use freed memory.
    CacheMemoryContext = nullptr;
    CacheHdr = nullptr;
    std::memset(SysCache, 0, sizeof(SysCache));
    // Puts the index ban in IndexScanOK back in force for the next start-up.
    bSysTableIndexBuild = FALSE;
}
