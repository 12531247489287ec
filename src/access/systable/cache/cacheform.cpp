// Relation descriptors: built from the catalog (or the built-in rows of the
// five bootstrap tables), kept by id and by name; table and index layouts;
// segment information; the relation that owns a segment.
#include <cstring>
#include <initializer_list>

#include "os/kv_assert.h"
#include "src/access/systable/cache/cache_internal.h"
#include "src/access/systable/cache/lsyscache.h"
#include "src/access/systable/common/cat_report.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/utils/hash/bucket_hash.h"
#include "src/utils/util/ut_threadvar.h"

// Builds relation descriptors on first use and hands out the same pointer afterwards, so the
// tables here own them and callers do not free them. A lookup probes a hash table under its bucket
// lock, builds outside the lock on a miss, then inserts and gives way to an entry that got there
// first. Building reads the class row, then the index row and the columns, and last derives the
// table or index layout, which for a secondary index looks up the table's own descriptor in turn.
// TinyRelationCacheInit has to run before lookups can succeed. Invalidation unlinks an entry
// before freeing it, because by-name entries keep their key inside the descriptor. Segment
// information is built afresh per call and belongs to the caller.
MemoryContext RelBaseCacheContext = nullptr;

namespace {

// Null until TinyRelationCacheInit and again after TinyRelationCacheShutdown; get_relation answers
// nullptr in that state.
Handle_t g_hRelById = nullptr;
Handle_t g_hRelByName = nullptr;

constexpr Size_t kIdBuckets = 10240;
// Tied to the 0x3ff mask in rel_name_hash, which yields buckets 0 to 1023; changing one means
// changing the other.
constexpr Size_t kNameBuckets = 1024;

Size_t rel_id_hash(Handle_t key)
{
    // The key is the id itself carried in a pointer, so it is narrowed back to Oid before the
    // modulo: id 10250 lands in bucket 10.
    return static_cast<Size_t>(static_cast<Oid>(reinterpret_cast<Uint_t>(key))) % kIdBuckets;
}

Bool_t rel_id_equal(Handle_t a, Handle_t b)
{
    return static_cast<Oid>(reinterpret_cast<Uint_t>(a)) == static_cast<Oid>(reinterpret_cast<Uint_t>(b));
}

Size_t rel_name_hash(Handle_t key)
{
    // Multiply-by-31 hash with unsigned wraparound. The cast through signed char makes bytes above
    // 0x7f count as negative on any platform, whatever the signedness of plain char. For "ab": 97
    // * 31 + 98 = 3105, and 3105 & 0x3ff = 33.
    Uint32_t h = 0;
    for (const char *p = static_cast<const char *>(key); *p != '\0'; p++)
        h = h * 31 + static_cast<Uint32_t>(static_cast<Int32_t>(static_cast<signed char>(*p)));
    return h & 0x3ff;
}

Bool_t rel_name_equal(Handle_t a, Handle_t b)
{
    if (a == b)
        return TRUE;
    return std::strncmp(static_cast<const char *>(a), static_cast<const char *>(b), NAMEDATALEN) == 0 ? TRUE
                                                                                                      : FALSE;
}

// Packs the id into the pointer value, so an id key needs no storage and stays valid after the
// descriptor is freed, unlike a name key.
Handle_t id_key(Oid relid)
{
    return reinterpret_cast<Handle_t>(static_cast<Uint_t>(relid));
}

// Zeroed memory is relied on throughout: TinyRelationDestroy tells unset members by null, and
// catalog rows shorter than their struct leave the remaining fields zero.
void *ctx_alloc0(MemoryContext ctx, Size_t size)
{
    return MemoryContextAllocZero(ctx, size);
}

// The base type of a column type: the type itself unless the catalog
// defines it over another ('d'), followed a bounded number of steps.
Oid base_type_of(Oid typid, Xid_t xid)
{
    // For a type 'd' over another 'd' over a plain type, two passes move typid down and the third
    // returns it. The limit of 32 also ends a circular definition, with whatever type was reached
    // by then. A type without a row is returned as it stands.
    for (int step = 0; step < 32; step++) {
        HeapTupleP_t row = CATGetTypeHandle(typid, 4, xid);
        if (row == nullptr)
            return typid;
        // Has to be the cache the row came from, since its tuple descriptor is what locates the
        // attributes; the choice depends on whether the id is below FirstNormalTypeOid.
        CatCache *cache = SysCache[typid < FirstNormalTypeOid ? 33 : 36];
        Bool_t bNull = FALSE;
        const Char_t typtype =
            static_cast<Char_t>(SYSGetTupleAttr(row, Anum_pg_type_typtype, cache->cc_tupdesc, &bNull));
        const Oid basetype =
            static_cast<Oid>(SYSGetTupleAttr(row, Anum_pg_type_typbasetype, cache->cc_tupdesc, &bNull));
        CATReleaseHandle(row);
        if (typtype != 'd' || basetype == 0 || basetype == typid)
            return typid;
        typid = basetype;
    }
    return typid;
}

// Key property of an index key column: ascending for its type's default
// operator class, descending otherwise.
Mode8_t key_prop_of(Oid opclass, Xid_t xid)
{
    HeapTupleP_t row = CATGetOpclassHandleFromOid(opclass, 4, xid);
    // An unknown operator class is reported, yet the column still gets a usable property:
    // ascending.
    if (row == nullptr) {
        cat_report(CAT_ERR_NO_OPCLASS, "Cache lookup failed for opclass %u", static_cast<unsigned>(opclass));
        return ATTR_KEY_ASC;
    }
    Bool_t bNull = FALSE;
    const Datum def = SYSGetTupleAttr(row, Anum_pg_opclass_opcdefault, SysCache[10]->cc_tupdesc, &bNull);
    CATReleaseHandle(row);
    // A null opcdefault counts as not default and therefore gives descending.
    return !bNull && def != 0 ? ATTR_KEY_ASC : ATTR_KEY_DESC;
}

// Fills a column that takes part in key comparison. The type picks the comparison function, so
// callers pass the resolved base type rather than the declared one; pos is zero-based.
void set_key_column(AttrDesc_t *a, Oid type, Count16_t pos, Oid opclass, Xid_t xid)
{
    a->dwAttrType = type;
    a->wAttrNo = pos;
    a->byPartNo = 0;
    a->byKeyProp = key_prop_of(opclass, xid);
    a->fnKeyCmp = get_simp_cmp_func(type, 0);
}

// Fills a column that is carried but not compared, hence no key property and no comparison
// function. CatBuildIndexInfo also starts from this for the tuple id and then turns it into a key.
void set_plain_column(AttrDesc_t *a, Oid type, Count16_t pos)
{
    a->dwAttrType = type;
    a->wAttrNo = pos;
    a->byPartNo = 0;
    a->byKeyProp = ATTR_KEY_NONE;
    a->fnKeyCmp = nullptr;
}

IndexInfoP_t new_index_info(MemoryContext ctx, Count_t nattrs)
{
    // nattrs includes the system columns the caller adds, so the limit applies to the full layout
    // and not just to the declared index columns.
    if (nattrs > INDEX_MAX_COLUMNS) {
        cat_report(CAT_ERR_GENERIC, "index of %d columns exceeds limit (%d)", static_cast<int>(nattrs),
                   INDEX_MAX_COLUMNS);
        return nullptr;
    }
    // The descriptors trail the struct as a variable-length array, so five columns take the header
    // plus five entries; zero columns still get room for one.
    auto *info = static_cast<IndexInfoP_t>(
        ctx_alloc0(ctx, offsetof(IndexInfo_t, aAttrDesc) + sizeof(AttrDesc_t) * (nattrs > 0 ? nattrs : 1)));
    if (info != nullptr)
        info->wAttrNum = static_cast<Count16_t>(nattrs);
    return info;
}

// The descriptor of a relation, built without any table lock.
TinyRelationP_t build_relation(Oid relid, const char *relname, Xid_t xid)
{
    MemoryContext ctx = RelBaseCacheContext;
    auto *rel = static_cast<TinyRelationP_t>(ctx_alloc0(ctx, sizeof(TinyRelation_t)));
    if (rel == nullptr)
        return nullptr;
    rel->dict_class = static_cast<Form_pg_class>(ctx_alloc0(ctx, sizeof(FormData_pg_class)));
    if (rel->dict_class == nullptr) {
        TinyRelationDestroy(rel);
        return nullptr;
    }
    // The class table's own row is filled from built-in data, because fetching it from the catalog
    // would mean reading the very table being described.
    const bool bClassItself =
        relname != nullptr ? std::strncmp(relname, "SYS_CLASS", NAMEDATALEN) == 0 : relid == RelOid_pg_class;
    if (bClassItself) {
        CatBuiltinClassRow(rel->dict_class);
    } else {
        HeapTupleP_t row = relname != nullptr
                               ? CATGetClassHandleFromName(relname, PG_CATALOG_NAMESPACE, CAT_NO_LOCK, xid)
                               : CATGetClassHandleFromOid(relid, CAT_NO_LOCK, xid);
        if (row == nullptr) {
            if (relname != nullptr)
                cat_report(CAT_ERR_LOOKUP, "cache lookup failed for relation %s", relname);
            else
                cat_report(CAT_ERR_LOOKUP, "catcache lookup failed for relation %u",
                           static_cast<unsigned>(relid));
            TinyRelationDestroy(rel);
            return nullptr;
        }
        // The copy stops before relacl, so only the fixed part is kept. A shorter row copies what
        // it has and leaves the rest zero. The copy is needed because the row is released right
        // after.
        const Size32_t dwData = row->dwLen - row->phthData->t_hoff;
        std::memcpy(rel->dict_class, HeapTupleGetData(row),
                    dwData < offsetof(FormData_pg_class, relacl) ? dwData
                                                                 : offsetof(FormData_pg_class, relacl));
        CATReleaseHandle(row);
    }
    // Read from the row and not from relid, because a lookup by name passes relid as 0.
    const Oid oid = rel->dict_class->oid;
    if (rel->dict_class->relam != 0) {
        HeapTupleP_t row = CATGetIndexHandle(oid, CAT_NO_LOCK, xid);
        if (row == nullptr) {
            cat_report(CAT_ERR_LOOKUP, "cache lookup failed for relation %u", static_cast<unsigned>(oid));
            TinyRelationDestroy(rel);
            return nullptr;
        }
        // A private copy in the cache's context, since the catalog row is released next.
        // dict_index below points into this copy, so the two live and die together and dict_index
        // is never freed on its own.
        rel->indextuple = heap_copytuple_memcontext(row, ctx);
        CATReleaseHandle(row);
        // The row has to reach at least into indtype, which CatBuildIndexInfo later switches on.
        if (rel->indextuple == nullptr || rel->indextuple->dwLen - rel->indextuple->phthData->t_hoff <=
                                              offsetof(FormData_pg_index, indtype)) {
            cat_report(CAT_ERR_LOOKUP, "cache lookup failed for relation %u", static_cast<unsigned>(oid));
            TinyRelationDestroy(rel);
            return nullptr;
        }
        rel->dict_index = reinterpret_cast<Form_pg_index>(HeapTupleGetData(rel->indextuple));
    }

    const Int16_t natts = rel->dict_class->relnatts;
    // CreateTemplateTupleDesc takes no context argument, so the current one is switched for the
    // call to make the result live as long as the cache, and then put back.
    const MemoryContext old = MemoryContextSwitchTo(ctx);
    rel->dict_att = CreateTemplateTupleDesc(natts > 0 ? static_cast<Count_t>(natts) : 0, FALSE);
    MemoryContextSwitchTo(old);
    if (rel->dict_att == nullptr) {
        TinyRelationDestroy(rel);
        return nullptr;
    }
    const CatBuiltinRel *builtin = CatFindBuiltinRel(oid);
    for (Int16_t i = 0; i < natts; i++) {
        // Built-in columns point straight at the static descriptions. pbFrees is FALSE because the
        // descriptor does not own them, and their types are taken as base types without a catalog
        // lookup.
        if (builtin != nullptr && i < builtin->natts) {
            rel->dict_att->attrs[i] = &builtin->desc[i];
            rel->dict_att->pbFrees[i] = FALSE;
            rel->dict_att->baseTypeIds[i] = builtin->desc[i].atttypid;
            continue;
        }
        // Attribute numbers start at 1 while attrs is indexed from 0, so attrs[0] holds attribute
        // 1.
        HeapTupleP_t row =
            CATGetAttributeHandleFromNum(oid, static_cast<AttrNumber>(i + 1), CAT_NO_LOCK, xid);
        if (row == nullptr) {
            cat_report(CAT_ERR_NO_ATTRIBUTE, "Failed to find attribute %d in relation %u", i + 1,
                       static_cast<unsigned>(oid));
            TinyRelationDestroy(rel);
            return nullptr;
        }
        auto *att = static_cast<Form_pg_attribute>(ctx_alloc0(ctx, sizeof(FormData_pg_attribute)));
        if (att != nullptr) {
            const Size32_t dwData = row->dwLen - row->phthData->t_hoff;
            const Size_t n = offsetof(FormData_pg_attribute, attacl);
            std::memcpy(att, HeapTupleGetData(row), dwData < n ? dwData : n);
            // Whatever offset the row carried is dropped; -1 marks it as not yet computed.
            att->attcacheoff = -1;
        }
        // Released before the null check so that the failure path does not leave the handle held.
        CATReleaseHandle(row);
        if (att == nullptr) {
            TinyRelationDestroy(rel);
            return nullptr;
        }
        rel->dict_att->attrs[i] = att;
        rel->dict_att->pbFrees[i] = TRUE;
        rel->dict_att->baseTypeIds[i] = base_type_of(att->atttypid, xid);
    }

    // The two layouts share one pointer through a union, so only one may be built. A relkind in
    // neither group gets none, and a layout that fails to build leaves the pointer null while the
    // descriptor is still returned; users have to test it.
    if (CatIsTableKind(rel->dict_class->relkind)) {
        rel->dict_tableinfo = CatBuildTableInfo(rel->dict_att, ctx, xid);
    } else if (CatIsIndexKind(rel->dict_class->relkind) && rel->dict_index != nullptr) {
        // Stays in force to the end of this block, so it covers CatBuildIndexInfo and the lookups
        // made beneath it.
        CatHeapOnlyScope heapOnly;
        rel->dict_indexinfo = CatBuildIndexInfo(rel->dict_att, rel->dict_class, rel->dict_index, ctx, xid);
    }
    return rel;
}

// Shared by both lookups: relname is null for a lookup by id and decides how the relation is found
// and which key is stored. Returns nullptr when the tables are not set up or the relation cannot
// be built.
TinyRelationP_t get_relation(Handle_t table, Handle_t key, Oid relid, const char *relname, Xid_t xid)
{
    if (table == nullptr)
        return nullptr;
    HashTableLockBucket(table, key, TRUE);
    auto *rel = static_cast<TinyRelationP_t>(HashTableSearch(table, key));
    HashTableUnLockBucket(table, key);
    if (rel != nullptr)
        return rel;
    // No bucket lock is held here, because building runs catalog lookups and, for a secondary
    // index, comes back into this function for the table. The price is that two threads may build
    // the same relation at once.
    TinyRelationP_t built = build_relation(relid, relname, xid);
    if (built == nullptr)
        return nullptr;
    // The stored key lives in the descriptor itself.
    Handle_t storedKey = relname != nullptr ? static_cast<Handle_t>(built->dict_class->relname.data) : key;
    Bool_t bInserted = FALSE;
    HashTableLockBucket(table, key, FALSE);
    rel = static_cast<TinyRelationP_t>(HashTableInsert(table, built, storedKey, &bInserted));
    HashTableUnLockBucket(table, key);
    // Another thread inserted first: its descriptor is the one to share, and the local one, which
    // nobody else has seen, is freed.
    if (!bInserted) {
        TinyRelationDestroy(built);
        return rel;
    }
    return built;
}

} // namespace

// Decides together with CatIsIndexKind which layout build_relation makes. The two sets do not
// overlap, but case matters: 'S' is a table kind and 's' an index kind.
Bool_t CatIsTableKind(Char_t relkind)
{
    return relkind == 'r' || relkind == 'S' || relkind == 'f' || relkind == 'T' || relkind == 't' ? TRUE
                                                                                                  : FALSE;
}

Bool_t CatIsIndexKind(Char_t relkind)
{
    return relkind == 'i' || relkind == 'g' || relkind == 's' || relkind == 'x' || relkind == 'X' ? TRUE
                                                                                                  : FALSE;
}

// Does nothing when the context already exists, so repeated calls are harmless. CacheMemoryContext
// has to exist first, as the new context is created under it.
void TinyRelationCacheInit(void)
{
    if (RelBaseCacheContext != nullptr)
        return;
    RelBaseCacheContext =
        GlobalAllocSetContextCreate(CacheMemoryContext, "RelBaseCacheContext", 8192, 8192, 0x800000);
    TinyRelationCacheContext = RelBaseCacheContext;
    g_hRelById = HashTableInitTable(kIdBuckets, rel_id_hash, rel_id_equal, RelBaseCacheContext,
                                    RWLOCK_CATLOG_TINY_REL_CACHE_ID_HASH);
    g_hRelByName = HashTableInitTable(kNameBuckets, rel_name_hash, rel_name_equal, RelBaseCacheContext,
                                      RWLOCK_CATLOG_TINY_REL_CACHE_NAME_HASH);
}

TinyRelationP_t TinyRelationGetById(Oid relid, Xid_t xid)
{
    return get_relation(g_hRelById, id_key(relid), relid, nullptr, xid);
}

// Searches PG_CATALOG_NAMESPACE only. The two tables are filled independently, so a relation
// fetched both by id and by name has two separate descriptors.
TinyRelationP_t TinyRelationGetByName(const char *relname, Xid_t xid)
{
    return get_relation(g_hRelByName, const_cast<char *>(relname), 0, relname, xid);
}

namespace {

// Drops the descriptor the by-name table keeps under rel's name when it
// describes the same relation: rel itself, or one a lookup by name built
// apart (freed here; rel is the caller's to free).
void forget_by_name(TinyRelationP_t rel)
{
    if (g_hRelByName == nullptr)
        return;
    Handle_t key = rel->dict_class->relname.data;
    HashTableLockBucket(g_hRelByName, key, FALSE);
    auto *kept = static_cast<TinyRelationP_t>(HashTableSearch(g_hRelByName, key));
    // A name match alone is not enough: an entry under the same name with another oid describes a
    // different relation and stays.
    if (kept != nullptr && kept != rel && kept->dict_class->oid != rel->dict_class->oid)
        kept = nullptr;
    // Unlinked while its memory is still valid, because the stored key is the name inside the kept
    // descriptor; the free follows after the lock is released.
    if (kept != nullptr)
        HashTableDelete(g_hRelByName, key);
    HashTableUnLockBucket(g_hRelByName, key);
    if (kept != nullptr && kept != rel)
        TinyRelationDestroy(kept);
}

} // namespace

// Drops the cached descriptor so that the next lookup rebuilds it from the catalog. Pointers
// obtained earlier for this relation are dangling afterwards.
void TinyRelationInvalid(Oid relid, Xid_t)
{
    if (g_hRelById == nullptr)
        return;
    Handle_t key = id_key(relid);
    HashTableLockBucket(g_hRelById, key, FALSE);
    auto *rel = static_cast<TinyRelationP_t>(HashTableSearch(g_hRelById, key));
    if (rel != nullptr)
        HashTableDelete(g_hRelById, key);
    HashTableUnLockBucket(g_hRelById, key);
    if (rel != nullptr) {
        // Has to come before the destroy, as it reads the name and oid out of rel.
        forget_by_name(rel);
        TinyRelationDestroy(rel);
    }
}

void TinyRelationCacheInvalidAll(void)
{
    // Both tables: a descriptor kept by name must not outlive its free.
    for (Handle_t table : {g_hRelById, g_hRelByName}) {
        if (table == nullptr)
            continue;
        HashTableStatus_t st;
        HashTableStatusInit(&st, table);
        for (Handle_t v = HashTableSearchAll(&st); v != nullptr; v = HashTableSearchAll(&st)) {
            auto *rel = static_cast<TinyRelationP_t>(v);
            // The pass over the id table also removes the by-name twins, which leaves the second
            // pass those relations that were looked up by name only.
            if (table == g_hRelById) {
                HashTableDelete(table, id_key(rel->dict_class->oid));
                forget_by_name(rel);
            } else {
                HashTableDelete(table, rel->dict_class->relname.data);
            }
            TinyRelationDestroy(rel);
        }
    }
}

// Frees the parts and then the descriptor, without touching the hash tables, so a cached entry has
// to be unlinked first. It accepts null and half-built descriptors, which is how build_relation
// cleans up after a failure. dict_index is not freed, since it points into indextuple.
void TinyRelationDestroy(TinyRelationP_t rel)
{
    if (rel == nullptr)
        return;
    if (rel->dict_tableinfo != nullptr)
        OSFreeHeap(rel->dict_tableinfo); // either layout: the union holds one pointer
    if (rel->indextuple != nullptr)
        heap_freetuple(rel->indextuple);
    if (rel->dict_att != nullptr)
        FreeTupleDesc(rel->dict_att);
    if (rel->dict_class != nullptr)
        OSFreeHeap(rel->dict_class);
    OSFreeHeap(rel);
}

// Lays out the table's columns in order as plain, uncompared columns numbered from 0, with their
// base types. Returns nullptr when the allocation fails.
TableInfoP_t CatBuildTableInfo(TupleDesc tupdesc, MemoryContext context, Xid_t)
{
    const Count_t n = static_cast<Count_t>(tupdesc->natts);
    auto *info = static_cast<TableInfoP_t>(
        ctx_alloc0(context, offsetof(TableInfo_t, aAttrDesc) + sizeof(AttrDesc_t) * (n > 0 ? n : 1)));
    if (info == nullptr)
        return nullptr;
    info->wAttrNum = static_cast<Count16_t>(n);
    for (Count_t i = 0; i < n; i++)
        set_plain_column(&info->aAttrDesc[i], tupdesc->baseTypeIds != nullptr ? tupdesc->baseTypeIds[i] : 0,
                         static_cast<Count16_t>(i));
    return info;
}

// Turns an index's catalog rows into its stored column layout, chosen by indtype. Types 2 and 3
// share one layout with the tuple id added, 4 keeps just the relation's own columns, and 5 needs
// the table's key as well. Another type gives nullptr.
IndexInfoP_t CatBuildIndexInfo(TupleDesc tupdesc, Form_pg_class classForm, Form_pg_index indexForm,
                               MemoryContext context, Xid_t xid)
{
    const Int32_t natts = classForm->relnatts;
    const Int32_t nkeys = indexForm->indkeynum;
    // Ensures that the key columns are a prefix of the relation's columns, which the loops below
    // rely on when they index by position.
    if (nkeys < 0 || nkeys > natts || natts > INDEX_MAX_KEYS) {
        cat_report(CAT_ERR_GENERIC, "index %u: %d keys over %d columns",
                   static_cast<unsigned>(classForm->oid), static_cast<int>(nkeys), static_cast<int>(natts));
        return nullptr;
    }
    auto base = [&](Int32_t i) { return tupdesc->baseTypeIds != nullptr ? tupdesc->baseTypeIds[i] : 0; };
    switch (indexForm->indtype) {
    case 2:
    case 3: {
        // Number of system columns to add: one for the tuple id, and for relkind 'g' a second for
        // the partition, unless bit 0x2 of the partition row's flag is set. A missing row or a
        // null flag also gives two.
        Count_t extra = 1;
        if (classForm->relkind == 'g') {
            HeapTupleP_t row = CatGetPartObjHandle(classForm->oid, 4, xid);
            bool bOne = false;
            if (row != nullptr) {
                Bool_t bNull = FALSE;
                const Datum flag =
                    SYSGetTupleAttr(row, Anum_pg_partobj_flag, SysCache[45]->cc_tupdesc, &bNull);
                bOne = !bNull && (flag & 0x2) != 0;
                CATReleaseHandle(row);
            }
            extra = bOne ? 1 : 2;
        }
        IndexInfoP_t info = new_index_info(context, static_cast<Count_t>(natts) + extra);
        if (info == nullptr)
            return nullptr;
        // Follows indisprimary, not indtype: a row of type 2 that is marked primary is recorded as
        // 3.
        info->byIndexType = indexForm->indisprimary ? 3 : 2;
        info->byKeyNum = static_cast<Count8_t>(nkeys + 1);
        // The tuple id counts as a key column, but a unique index is already decided by its
        // declared keys. With 2 keys, byKeyNum is 3 and byUniqueKeyNum is 2 when unique, 3
        // otherwise.
        info->byUniqueKeyNum = static_cast<Count8_t>(indexForm->indisunique ? nkeys : nkeys + 1);
        info->bySysAttrNum = static_cast<Count8_t>(extra);
        for (Int32_t i = 0; i < natts; i++)
            info->awAttrMap[i] = static_cast<Off16_t>(indexForm->indkey.values[i]);
        info->awAttrMap[natts] = ATTRMAP_TUPLE_ID;
        if (extra == 2)
            info->awAttrMap[natts + 1] = ATTRMAP_PARTITION;
        // With 2 columns, both keys, and extra = 2 there are four positions: 0 and 1 are the keys,
        // 2 is the tuple id and 3 the partition.
        for (Int32_t pos = 0; pos < info->wAttrNum; pos++) {
            AttrDesc_t *a = &info->aAttrDesc[pos];
            if (pos < nkeys) {
                set_key_column(a, base(pos), static_cast<Count16_t>(pos), indexForm->indclass.values[pos],
                               xid);
            } else if (pos == nkeys) {
                set_plain_column(a, ROWIDOID, static_cast<Count16_t>(pos));
                // Makes the tuple id an ascending key so that entries with equal declared keys
                // still have a definite order.
                a->byKeyProp = ATTR_KEY_ASC;
                a->fnKeyCmp = rowid_simp_cmp;
            } else if (extra == 2 && pos == info->wAttrNum - 1) {
                set_plain_column(a, ROWIDOID, static_cast<Count16_t>(pos));
            } else {
                // The relation's columns after its keys keep their own
                // position's type; the tuple id took the key count's place.
                set_plain_column(a, base(pos < natts ? pos : natts - 1), static_cast<Count16_t>(pos));
            }
        }
        return info;
    }
    case 4: {
        IndexInfoP_t info = new_index_info(context, static_cast<Count_t>(natts));
        if (info == nullptr)
            return nullptr;
        info->byIndexType = 4;
        info->byKeyNum = static_cast<Count8_t>(nkeys);
        info->byUniqueKeyNum = static_cast<Count8_t>(nkeys);
        info->bySysAttrNum = 1;
        for (Int32_t pos = 0; pos < natts; pos++) {
            // Key columns map through indkey; the others map to their own one-based number. With 2
            // keys over 4 columns, positions 2 and 3 map to 3 and 4.
            info->awAttrMap[pos] = pos < nkeys ? static_cast<Off16_t>(indexForm->indkey.values[pos])
                                               : static_cast<Off16_t>(pos + 1);
            if (pos < nkeys)
                set_key_column(&info->aAttrDesc[pos], base(pos), static_cast<Count16_t>(pos),
                               indexForm->indclass.values[pos], xid);
            else
                set_plain_column(&info->aAttrDesc[pos], base(pos), static_cast<Count16_t>(pos));
        }
        return info;
    }
    case 5:
        return CatBuildSecondaryIndexInfo(
            indexForm->indrelid, tupdesc, indexForm->indisunique, indexForm->indclass.values,
            reinterpret_cast<const Off16_t *>(indexForm->indkey.values), context, xid);
    default:
        return nullptr;
    }
}

// Lays out a secondary index as its own columns, then the table's key columns it lacks, then the
// tuple id. Together the first two groups let an index entry be related to the table's key. The
// table needs an index row of its own to supply that key; without one the result is nullptr.
IndexInfoP_t CatBuildSecondaryIndexInfo(Oid relid, TupleDesc tupdesc, Bool_t bUnique, const Oid *indclass,
                                        const Off16_t *awAttrMap, MemoryContext context, Xid_t xid)
{
    TinyRelationP_t table = TinyRelationGetById(relid, xid);
    if (table == nullptr || table->dict_index == nullptr)
        return nullptr;
    const Int32_t nIdx = tupdesc->natts;
    const Int32_t K = table->dict_index->indkeynum;
    if (K < 0 || K > table->dict_att->natts)
        return nullptr;
    Int32_t present[INDEX_MAX_KEYS];
    Int32_t nPresent = 0;
    // Finds which table key columns the index already holds. Names are compared because the index
    // numbers its columns separately. An index on (c, b) over a table keyed on (a, b) gives
    // present = {-1, 1} and nPresent = 1.
    for (Int32_t k = 0; k < K; k++) {
        present[k] = -1;
        const char *tname = table->dict_att->attrs[k]->attname.data;
        for (Int32_t j = 0; j < nIdx; j++) {
            if (std::strncmp(tupdesc->attrs[j]->attname.data, tname, NAMEDATALEN) == 0) {
                present[k] = j;
                nPresent++;
                break;
            }
        }
    }
    const Int32_t M = K - nPresent;
    const Int32_t total = nIdx + M;
    // One more than total for the tuple id, which here is a plain column and not counted in
    // byKeyNum. In the example M = 1 and total = 3, so four columns are allocated.
    IndexInfoP_t info = new_index_info(context, static_cast<Count_t>(total) + 1);
    if (info == nullptr)
        return nullptr;
    info->byIndexType = 5;
    info->byKeyNum = static_cast<Count8_t>(total);
    // A unique index is decided by its own columns; otherwise the appended table keys count too: 2
    // against 3 in the example.
    info->byUniqueKeyNum = static_cast<Count8_t>(bUnique ? nIdx : total);
    info->bySysAttrNum = 1;
    for (Int32_t j = 0; j < nIdx; j++) {
        info->awAttrMap[j] = awAttrMap[j];
        set_key_column(&info->aAttrDesc[j], tupdesc->baseTypeIds != nullptr ? tupdesc->baseTypeIds[j] : 0,
                       static_cast<Count16_t>(j), indclass[j], xid);
    }
    // abyClusKeyItems maps the table's k-th key column to its position in the index. This loop
    // fills in the columns already present, the next one those it appends.
    for (Int32_t k = 0; k < K; k++) {
        if (present[k] >= 0)
            info->abyClusKeyItems[k] = static_cast<Off8_t>(present[k]);
    }
    Int32_t p = nIdx;
    // Appends the missing keys in table key order, with the type, operator class and column number
    // taken from the table. In the example a goes to position 2, so abyClusKeyItems ends up as {2,
    // 1}.
    for (Int32_t k = 0; k < K; k++) {
        if (present[k] >= 0)
            continue;
        set_key_column(&info->aAttrDesc[p], table->dict_att->baseTypeIds[k], static_cast<Count16_t>(p),
                       table->dict_index->indclass.values[k], xid);
        info->abyClusKeyItems[k] = static_cast<Off8_t>(p);
        info->awAttrMap[p] = static_cast<Off16_t>(table->dict_index->indkey.values[k]);
        p++;
    }
    info->awAttrMap[total] = ATTRMAP_TUPLE_ID;
    set_plain_column(&info->aAttrDesc[total], ROWIDOID, static_cast<Count16_t>(total));
    return info;
}

// Converts a segment row to the in-memory form without any lookup, so it serves catalog rows and
// built-in ones alike. The caller supplies pInfo, whose old contents are wiped.
void CatSegHandleGetSeginfo(const FormData_pg_segment *pSeg, SegInfoP_t pInfo)
{
    std::memset(pInfo, 0, sizeof(*pInfo));
    pInfo->segId = static_cast<SegId_t>(pSeg->sid);
    pInfo->objId = pSeg->objid;
    pInfo->subsId = static_cast<SegId_t>(pSeg->subsid);
    pInfo->lwInitSize = static_cast<Uint64_t>(pSeg->initsize);
    pInfo->lwNextSize = static_cast<Uint64_t>(pSeg->nextsize);
    pInfo->lwMaxSize = static_cast<Uint64_t>(pSeg->maxsize);
    pInfo->wAttrNum = static_cast<Uint16_t>(pSeg->attnum);
    pInfo->wTableSpaceId = static_cast<Uint16_t>(pSeg->tsid);
    pInfo->byNeedLogging = pSeg->logging;
    pInfo->byPctFree = static_cast<Uint8_t>(pSeg->pctfree);
    pInfo->byPctUsed = static_cast<Uint8_t>(pSeg->pctused);
    pInfo->byPctIncrease = static_cast<Uint8_t>(pSeg->pctIncrease);
    pInfo->byItsNum = static_cast<Uint8_t>(pSeg->itsnum);
    pInfo->byBufScheme = static_cast<Uint8_t>(pSeg->bufscheme);
    pInfo->byStoreType = static_cast<Uint8_t>(pSeg->stype);
    // A toastsid of -1 means there is none. TOASTSID is filled in either case, so check bNeedTOAST
    // before using it.
    pInfo->bNeedTOAST = pSeg->toastsid != -1 ? TRUE : FALSE;
    pInfo->TOASTSID = static_cast<SegId_t>(pSeg->toastsid);
    pInfo->bQUTab = pSeg->qutab;
}

namespace {

// The fixed part of a segment row, or FALSE when the row is too short.
bool segment_row(HeapTupleP_t row, FormData_pg_segment *pSeg)
{
    const Size32_t dwData = row->dwLen - row->phthData->t_hoff;
    // A row up to seven bytes short of the struct is accepted, and the missing tail reads as zero
    // because pSeg is cleared first.
    if (dwData < sizeof(FormData_pg_segment) - 7)
        return false;
    std::memset(pSeg, 0, sizeof(*pSeg));
    std::memcpy(pSeg, HeapTupleGetData(row), dwData < sizeof(*pSeg) ? dwData : sizeof(*pSeg));
    return true;
}

} // namespace

// Describes a segment and, if it has one, its subsegment. The result is allocated in the given
// context and is the caller's to free; on failure a report is made and nullptr returned.
SegmentInfoP_t CatBuildSegmentInfo(SegId_t sid, MemoryContext context, Xid_t xid)
{
    HeapTupleP_t row = CatGetSegmentHandle(sid, 4, xid, TRUE);
    FormData_pg_segment seg;
    if (row == nullptr || !segment_row(row, &seg)) {
        CATReleaseHandle(row);
        cat_report(CAT_ERR_LOOKUP, "cache lookup failed for segment %u", static_cast<unsigned>(sid));
        return nullptr;
    }
    CATReleaseHandle(row);
    auto *info = static_cast<SegmentInfoP_t>(ctx_alloc0(context, sizeof(SegmentInfo_t)));
    if (info == nullptr)
        return nullptr;
    info->wSegNum = 1;
    CatSegHandleGetSeginfo(&seg, &info->aSegInfo[0]);
    // A subsid of -1 means no subsegment. Only one level is followed: the second segment's own
    // subsid is copied but not looked up, so wSegNum is 1 or 2.
    if (seg.subsid != -1) {
        HeapTupleP_t row2 = CatGetSegmentHandle(static_cast<SegId_t>(seg.subsid), 4, xid, TRUE);
        FormData_pg_segment seg2;
        if (row2 == nullptr || !segment_row(row2, &seg2)) {
            CATReleaseHandle(row2);
            cat_report(CAT_ERR_LOOKUP, "cache lookup failed for segment %u",
                       static_cast<unsigned>(seg.subsid));
            // A segment whose subsegment cannot be read yields nothing at all, not a result with
            // just the first entry.
            OSFreeHeap(info);
            return nullptr;
        }
        CATReleaseHandle(row2);
        info->wSegNum = 2;
        CatSegHandleGetSeginfo(&seg2, &info->aSegInfo[1]);
    }
    return info;
}

// Allocates in the thread's top memory context, so the result outlives the current operation until
// the caller frees it. Returns nullptr when that context or rel is missing.
SegmentInfoP_t CatBuildSegmentInfoByTinyRel(TinyRelationP_t rel, Xid_t xid)
{
    MemoryContext top = UTVars() != nullptr ? UTVars()->pTopMemoryContext : nullptr;
    if (rel == nullptr || top == nullptr)
        return nullptr;
    const CatBuiltinRel *builtin = CatFindBuiltinRel(rel->dict_class->oid);
    if (builtin == nullptr)
        return CatBuildSegmentInfo(static_cast<SegId_t>(rel->dict_class->relsid), top, xid);
    auto *info = static_cast<SegmentInfoP_t>(ctx_alloc0(top, sizeof(SegmentInfo_t)));
    if (info == nullptr)
        return nullptr;
    info->wSegNum = 1;
    // For a built-in relation the segment comes from static data, with no catalog read. Its id is
    // then replaced by the relid's own relsid, which is the value to trust for the relation at
    // hand.
    CatSegHandleGetSeginfo(builtin->segment, &info->aSegInfo[0]);
    info->aSegInfo[0].segId = static_cast<SegId_t>(rel->dict_class->relsid);
    return info;
}

// Returns 0 both when there is no such segment and when its row is too short, and unlike
// CatBuildSegmentInfo reports neither case.
Oid RelSidGetOid(SegId_t sid, Xid_t xid)
{
    HeapTupleP_t row = CatGetSegmentHandle(sid, 4, xid, TRUE);
    if (row == nullptr)
        return 0;
    FormData_pg_segment seg;
    const Oid oid = segment_row(row, &seg) ? seg.objid : 0;
    CATReleaseHandle(row);
    return oid;
}

void TinyRelationCacheShutdown(void)
{
    // The tables and every descriptor live in the context, which goes with
    // the cache's own.
    g_hRelById = nullptr;
    g_hRelByName = nullptr;
    // TinyRelationCacheInit tests this pointer, so clearing it is what allows the cache to be set
    // up again.
    RelBaseCacheContext = nullptr;
    TinyRelationCacheContext = nullptr;
}
