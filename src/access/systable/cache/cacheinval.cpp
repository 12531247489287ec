// Catalog cache invalidation: rows of a changed table, one cache by hash,
// and the rows that belong to a relation.
#include "os/bytes.h"
#include "os/kv_assert.h"
#include "src/access/systable/cache/cache_internal.h"

namespace {

// Marks every list of the cache dead, removing the unreferenced ones.
void kill_lists(CatCache *cache)
{
    // A changed row can enter or leave a list whatever its members are now, so the lists are not
    // compared with the row. The lock is taken exclusively because lists may be unlinked.
    cc_list_lock(cache, true);
    Dlelem *next = nullptr;
    for (Dlelem *e = DLGetHead(&cache->cc_lists); e != nullptr; e = next) {
        // The successor is read first because removing the list takes its element out of the
        // chain.
        next = DLGetSucc(e);
        auto *cl = static_cast<CatCList *>(DLE_VAL(e));
        cc_flag_set(&cl->dead);
        // A list still in use stays linked with its dead flag set. In no-lock mode nothing is
        // removed, whatever the count says.
        if (!g_bCacheNoLock && cc_ref_read(&cl->refcount) == 0)
            CatCacheRemoveCList(cache, cl);
    }
    cc_list_unlock(cache);
}

// Marks dead the entries of one hash that are negative or hold the row id,
// removing the unreferenced ones when bRemove.
void kill_entries(CatCache *cache, Uint32_t hash, RowId_t rowid, bool bRemove)
{
    const Uint32_t idx = hash & static_cast<Uint32_t>(cache->cc_nbuckets - 1);
    cc_bucket_lock(cache, idx, true);
    Dlelem *next = nullptr;
    for (Dlelem *e = DLGetHead(&cache->cc_bucket[idx]); e != nullptr; e = next) {
        next = DLGetSucc(e);
        auto *ct = static_cast<CatCTup *>(DLE_VAL(e));
        // Different hashes can share a bucket, so the full hash is compared before anything else.
        if (ct->hash_value != hash)
            continue;
        // A negative entry records that no row was found, which the changed row may now
        // contradict, so it dies on the hash alone. A positive entry with the same hash but
        // another row id describes a different row and survives.
        if (!ct->negative && ct->tuple.tpTid.QuadPart != rowid.QuadPart)
            continue;
        cc_flag_set(&ct->dead);
        if (bRemove && !g_bCacheNoLock && cc_ref_read(&ct->refcount) == 0)
            CatCacheRemoveCTup(cache, ct);
    }
    cc_bucket_unlock(cache, idx);
}

} // namespace

// One table can feed several caches, each with its own keys, so the hash is computed afresh per
// cache. Only the hash of the row version passed in is handled. Caches not set up yet are skipped,
// as they have no key functions to hash with.
void InvalidateCatCacheByTuple(Oid reloid, HeapTupleP_t tuple, Xid_t)
{
    for (CatCache *cache = CacheHdr != nullptr ? CacheHdr->ch_caches : nullptr; cache != nullptr;
         cache = cache->cc_next) {
        if (cache->cc_tupdesc == nullptr || cache->cc_reloid != reloid)
            continue;
        kill_lists(cache);
        kill_entries(cache, CatalogCacheComputeTupleHashValue(cache, tuple), tuple->tpTid, true);
    }
}

// Works from a hash and row id alone, without the row. Ids out of range, empty slots and caches
// not set up are ignored. Matching entries are only marked dead and stay in their bucket, while
// unreferenced lists are removed.
void catalog_cache_id_invalidate(Int_t cacheId, Uint32_t hashValue, RowId_t rowid)
{
    if (cacheId < 0 || cacheId >= SysCacheSize || SysCache[cacheId] == nullptr)
        return;
    CatCache *cache = SysCache[cacheId];
    if (cache->cc_tupdesc == nullptr)
        return;
    kill_lists(cache);
    kill_entries(cache, hashValue, rowid, false);
}

void CatalogCacheIdInvalidate(Int_t cacheId, Uint_t hashValue, RowId_t rowid)
{
    catalog_cache_id_invalidate(cacheId, static_cast<Uint32_t>(hashValue), rowid);
}

// Changes no cache itself; it hands the callback the id, hash and row id that
// CatalogCacheIdInvalidate takes. For a SYS_CLASS row with both caches set up there are two calls,
// id 27 before 26, because the chain runs from high to low ids.
void PrepareToInvalidateCacheTuple(Oid reloid, HeapTupleP_t tuple, CatInvalFunc_t function)
{
    for (CatCache *cache = CacheHdr != nullptr ? CacheHdr->ch_caches : nullptr; cache != nullptr;
         cache = cache->cc_next) {
        if (cache->cc_tupdesc == nullptr || cache->cc_reloid != reloid)
            continue;
        function(cache->id, CatalogCacheComputeTupleHashValue(cache, tuple), tuple->tpTid);
    }
}

void CatalogCacheFlushRelation(Oid relId)
{
    for (CatCache *cache = CacheHdr != nullptr ? CacheHdr->ch_caches : nullptr; cache != nullptr;
         cache = cache->cc_next) {
        if (cache->cc_tupdesc == nullptr || cache->cc_reloidattr == 0 || cache->cc_reloid == relId)
            continue;
        // The relation id gives no hash to look up, so all buckets are walked, with only one
        // bucket locked at a time.
        for (Int32_t idx = 0; idx < cache->cc_nbuckets; idx++) {
            cc_bucket_lock(cache, static_cast<Uint32_t>(idx), true);
            Dlelem *next = nullptr;
            for (Dlelem *e = DLGetHead(&cache->cc_bucket[idx]); e != nullptr; e = next) {
                next = DLGetSucc(e);
                auto *ct = static_cast<CatCTup *>(DLE_VAL(e));
                // A negative entry has no row that could name its relation, so it is treated as a
                // match.
                bool bMatch = ct->negative != FALSE;
                if (!bMatch) {
                    Oid owner;
                    if (cache->cc_reloidattr == 1) {
                        // Column 1 is the first field of the row data, so its four bytes are read
                        // directly. Other positions, such as 2 for SYS_ATTRIBUTE, have to be found
                        // through the descriptor.
                        owner = kv_get_le32(HeapTupleGetData(&ct->tuple));
                    } else {
                        Bool_t bNull = FALSE;
                        owner = static_cast<Oid>(
                            SYSGetTupleAttr(&ct->tuple, static_cast<AttrNumber>(cache->cc_reloidattr),
                                            cache->cc_tupdesc, &bNull));
                        // A null owner becomes 0 and so does not match a real relation id.
                        if (bNull)
                            owner = 0;
                    }
                    bMatch = owner == relId;
                }
                if (!bMatch)
                    continue;
                cc_flag_set(&ct->dead);
                if (!g_bCacheNoLock && cc_ref_read(&ct->refcount) == 0)
                    CatCacheRemoveCTup(cache, ct);
            }
            cc_bucket_unlock(cache, static_cast<Uint32_t>(idx));
        }
    }
}
