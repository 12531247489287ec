// Catalog cache searches (one row, a list) and giving rows and lists back.
#include <cstring>

#include "os/kv_assert.h"
#include "src/access/systable/cache/cache_internal.h"
#include "src/access/systable/common/cat_report.h"
#include "src/os/os_heap.h"
#include "src/storage/sm.h"

namespace {

// Finds catalog rows by key in a hashed cache and falls back to a catalog scan on a miss,
// remembering both the row found and the fact that none exists. Single rows live in hash buckets
// guarded by bucket locks; lists of rows matching a leading part of the key hang off the cache
// under a list lock. A result carries a reference that the matching release function gives back.
// During recovery undo, scan results are private copies with a null my_cache, and release frees
// them instead of counting.
CatCache *cache_by_id(Int_t cacheId)
{
    if (cacheId < 0 || cacheId >= SysCacheSize)
        return nullptr;
    return SysCache[cacheId];
}

// Completes a cache on first use. A non-null cc_tupdesc marks it ready, so it is tested again
// after the set-up call.
bool ensure_setup(CatCache *cache, Xid_t xid)
{
    if (cache->cc_tupdesc != nullptr)
        return true;
    return InitSingleCatCacheInfo(cache, xid) != FALSE && cache->cc_tupdesc != nullptr;
}

// Starts from the cache's key template, which brings the column numbers and comparison functions,
// and then puts in the caller's values. All four values are stored even when fewer keys are in
// use; the key count passed alongside decides how many are looked at.
void fill_keys(CatCache *cache, CCScanKey_t *keys, Datum v1, Datum v2, Datum v3, Datum v4)
{
    std::memcpy(keys, cache->cc_skey, sizeof(cache->cc_skey));
    keys[0].dwScanDataArgument = v1;
    keys[1].dwScanDataArgument = v2;
    keys[2].dwScanDataArgument = v3;
    keys[3].dwScanDataArgument = v4;
}

// Compares just the first nkeys keys, so the same check serves a full-key row search and a
// partial-key list search.
bool entry_matches(CatCache *cache, HeapTupleP_t tuple, Int_t nkeys, const CCScanKey_t *keys)
{
    for (Int_t i = 0; i < nkeys; i++) {
        if (!cc_key_matches(tuple, cache->cc_tupdesc, &keys[i]))
            return false;
    }
    return true;
}

} // namespace

// A null column or a missing comparison function counts as no match, so a null in the catalog
// cannot be found by key.
bool cc_key_matches(HeapTupleP_t tuple, TupleDesc tupdesc, const CCScanKey_t *key)
{
    const AttrNumber attnum = key->wScanAttNum;
    Datum value;
    // Numbers of zero or below are system attributes, which are not read from the row's stored
    // columns.
    if (attnum <= 0) {
        value = heap_getsysattr(tuple, attnum, tupdesc, nullptr);
    } else {
        // A row may store fewer columns than the descriptor has; a key on a column past the stored
        // ones does not match.
        if (tuple->phthData == nullptr || attnum > tuple->phthData->t_natts)
            return false;
        Bool_t bNull = FALSE;
        value = SYSGetTupleAttr(tuple, attnum, tupdesc, &bNull);
        if (bNull)
            return false;
    }
    return key->fnSimpEQ != nullptr && key->fnSimpEQ(value, key->dwScanDataArgument);
}

// Returns a pointer to the tuple embedded in the cache entry, to be given back through
// ReleaseCatCache. Null stands for both "no such row" and a failure.
HeapTupleP_t SearchCatCache(CatCache *cache, Datum v1, Datum v2, Datum v3, Datum v4, Xid_t xid,
                            Mode_t lockmode)
{
    if (g_bCacheNoLock)
        lockmode = CAT_NO_LOCK;
    if (!ensure_setup(cache, xid))
        return nullptr;
    CCScanKey_t keys[CATCACHE_MAXKEYS];
    fill_keys(cache, keys, v1, v2, v3, v4);
    const Int_t nkeys = cache->cc_nkeys;
    const Uint32_t hash = CatalogCacheComputeHashValue(cache, nkeys, keys);
    // The mask picks a bucket correctly only while cc_nbuckets is a power of two: with 256
    // buckets, hash 0x1234 gives 0x34, bucket 52.
    const Uint32_t idx = hash & static_cast<Uint32_t>(cache->cc_nbuckets - 1);

    cc_bucket_lock(cache, idx, false);
    for (Dlelem *e = DLGetHead(&cache->cc_bucket[idx]); e != nullptr; e = DLGetSucc(e)) {
        auto *ct = static_cast<CatCTup *>(DLE_VAL(e));
        // The stored hash is compared first because it is cheap. Equal hashes do not prove equal
        // keys, so entry_matches still has to confirm.
        if (cc_flag_read(&ct->dead) || ct->hash_value != hash)
            continue;
        if (!entry_matches(cache, &ct->tuple, nkeys, keys))
            continue;
        // A remembered miss answers the search without a scan. It yields no handle, so no
        // reference is taken.
        if (ct->negative) {
            cc_bucket_unlock(cache, idx);
            return nullptr;
        }
        // The reference is taken before the bucket lock is dropped; otherwise the entry could be
        // removed between the unlock and the caller's first use.
        if (!g_bCacheNoLock)
            cc_ref_add(&ct->refcount, 1);
        cc_res_note_tuple(&ct->tuple);
        // Threads holding the bucket shared clear it side by side.
        cc_flag_clear(&ct->bCanRepl);
        cc_bucket_unlock(cache, idx);
        return &ct->tuple;
    }
    cc_bucket_unlock(cache, idx);
    if (cache->cc_isreadonly)
        return nullptr;

    CCScanDesc scan = cc_beginscan(cache->cc_reloid, cache->cc_indname, IndexScanOK(cache), nkeys, keys, xid);
    if (scan == nullptr)
        return nullptr; // reported; nothing is remembered of a scan that did not run
    HeapTupleP_t row = cc_getnext(scan, lockmode);
    if (row == nullptr) {
        // A null row means either the end of the scan or an error. Caching an error as a miss
        // would make later searches deny a row that exists.
        const bool bFailed = scan->bFailed != FALSE;
        cc_endscan(scan);
        if (bFailed)
            return nullptr;
        // The dummy row carries the searched key values, so entry_matches can recognise the
        // negative entry in later searches.
        HeapTupleP_t dummy = build_dummy_tuple(cache, nkeys, keys);
        if (dummy != nullptr) {
            cc_bucket_lock(cache, idx, true);
            CatCTup *ct = CatalogCacheCreateEntry(cache, dummy, hash, idx, TRUE, xid);
            // No caller receives a negative entry, so nobody would ever give a reference back.
            if (ct != nullptr)
                ct->refcount = 0;
            cc_bucket_unlock(cache, idx);
            heap_freetuple(dummy);
        }
        return nullptr;
    }
    // In recovery undo the row is copied into an entry that belongs to no cache and is linked into
    // no bucket.
    if (SMIsInRecoveryUndo()) {
        auto *ct = static_cast<CatCTup *>(cat_alloc0(sizeof(CatCTup)));
        HeapTupleP_t handle = nullptr;
        if (ct != nullptr) {
            heap_copytuple_with_tuple(row, &ct->tuple);
            // Without the row copy the entry is useless, so it is freed and the search returns
            // null.
            if (ct->tuple.phthData == nullptr) {
                OSFreeHeap(ct);
            } else {
                ct->ct_magic = CT_MAGIC;
                // The null cache pointer is what makes ReleaseCatCache free this entry.
                ct->my_cache = nullptr;
                ct->refcount = 1;
                ct->hash_value = hash;
                handle = &ct->tuple;
                cc_res_note_tuple(handle);
            }
        }
        cc_endscan(scan);
        return handle;
    }
    // The scan ran without the bucket lock. It is taken exclusively now because the chain is about
    // to change.
    cc_bucket_lock(cache, idx, true);
    CatCTup *ct = CatalogCacheCreateEntry(cache, row, hash, idx, FALSE, xid);
    HeapTupleP_t handle = nullptr;
    if (ct != nullptr) {
        handle = &ct->tuple;
        cc_res_note_tuple(handle);
        cc_flag_clear(&ct->bCanRepl);
    }
    cc_bucket_unlock(cache, idx);
    cc_endscan(scan);
    return handle;
}

HeapTupleP_t CATSearchSysCache(Int_t cacheId, Datum key1, Datum key2, Datum key3, Datum key4, Xid_t xid,
                               Mode_t lockmode)
{
    CatCache *cache = cache_by_id(cacheId);
    if (cache == nullptr)
        return nullptr;
    return SearchCatCache(cache, key1, key2, key3, key4, xid, lockmode);
}

// ---- lists

namespace {

// A list in no cache: zero-filled, from the current memory context.
CatCList *new_standalone_list()
{
    // The zero fill leaves my_cache null and n_members 0, so callers can loop over the list as
    // usual and ReleaseCatCacheList frees it.
    auto *cl = static_cast<CatCList *>(cat_alloc0(sizeof(CatCList)));
    if (cl != nullptr) {
        cl->cl_magic = CL_MAGIC;
        DLInitElem(&cl->cache_elem, cl);
    }
    return cl;
}

// Frees the entries outright, ignoring their counts. This fits a standalone list, whose members
// are private copies shared with no other list.
void free_list_members(CatCList *cl)
{
    for (Int32_t i = 0; i < cl->n_members; i++)
        cc_free_entry(cl->members[i]);
}

} // namespace

// Returns the rows that match the first nkeys keys. A cached list is reused when hash, key count
// and key values agree; otherwise a scan builds a new one. The result is given back through
// ReleaseCatCacheList.
CatCList *SearchCatCacheList(CatCache *cache, Int_t nkeys, Datum v1, Datum v2, Datum v3, Datum v4, Xid_t xid,
                             Mode_t lockmode)
{
    const bool bStandalone = SMIsInRecoveryUndo() && !cache->cc_isreadonly;
    if (g_bCacheNoLock)
        lockmode = CAT_NO_LOCK;
    if (!ensure_setup(cache, xid))
        return nullptr;
    // At least one key is required, and no more than the cache defines; a list over the whole
    // table cannot be asked for.
    if (nkeys < 1 || nkeys > cache->cc_nkeys)
        return nullptr;
    CCScanKey_t keys[CATCACHE_MAXKEYS];
    fill_keys(cache, keys, v1, v2, v3, v4);
    // The hash covers the nkeys given, so it identifies the list and not its rows, which are
    // hashed by their own full key further down.
    const Uint32_t hash = CatalogCacheComputeHashValue(cache, nkeys, keys);

    cc_list_lock(cache, false);
    for (Dlelem *e = DLGetHead(&cache->cc_lists); e != nullptr; e = DLGetSucc(e)) {
        auto *cl = static_cast<CatCList *>(DLE_VAL(e));
        if (cc_flag_read(&cl->dead) || cl->hash_value != hash || cl->nkeys != nkeys)
            continue;
        if (!entry_matches(cache, &cl->tuple, nkeys, keys))
            continue;
        // Each reference to the list holds one reference on every member.
        Int32_t taken = 0;
        // The counter also moves past the member found dead, whose reference was already taken. If
        // member 2 is dead, taken ends at 3 and the references on members 0, 1 and 2 are returned.
        bool bDead = false;
        for (; taken < cl->n_members && !bDead; taken++) {
            CatCTup *ct = cl->members[taken];
            const Uint32_t idx = ct->hash_value & static_cast<Uint32_t>(cache->cc_nbuckets - 1);
            // The bucket lock is taken inside the list lock. Taking the two in the opposite order
            // elsewhere could deadlock.
            cc_bucket_lock(cache, idx, false);
            if (!g_bCacheNoLock)
                cc_ref_add(&ct->refcount, 1);
            bDead = cc_flag_read(&ct->dead);
            cc_bucket_unlock(cache, idx);
        }
        if (bDead) {
            // Marking the list dead makes later searches skip it at once. This search goes on and
            // may end up building a new list.
            cc_flag_set(&cl->dead);
            for (Int32_t i = 0; i < taken && !g_bCacheNoLock; i++)
                cc_ref_add(&cl->members[i]->refcount, -1);
            continue;
        }
        if (!g_bCacheNoLock)
            cc_ref_add(&cl->refcount, 1);
        cc_res_note_list(cl);
        cc_list_unlock(cache);
        return cl;
    }
    cc_list_unlock(cache);
    // A read-only cache is not filled from the table, so a miss gives an empty list rather than
    // null.
    if (cache->cc_isreadonly)
        return new_standalone_list();

    const bool bIndex = IndexScanOK(cache) != FALSE;
    CCScanDesc scan =
        cc_beginscan(cache->cc_reloid, cache->cc_indname, bIndex ? TRUE : FALSE, nkeys, keys, xid);
    if (scan == nullptr)
        return nullptr;
    // A cached list must outlive this call and the calling thread's work, so it goes into the
    // cache's own context; a standalone one stays in the current context.
    const MemoryContext ctx = bStandalone ? cat_current_context() : CacheMemoryContext;
    auto *cl = static_cast<CatCList *>(MemoryContextAllocZero(ctx, sizeof(CatCList)));
    HeapTupleP_t keyTuple = build_dummy_tuple(cache, nkeys, keys);
    if (cl == nullptr || keyTuple == nullptr) {
        cc_endscan(scan);
        if (cl != nullptr)
            OSFreeHeap(cl);
        heap_freetuple(keyTuple);
        return nullptr;
    }
    // The key values are kept with the list because later searches compare their keys against this
    // tuple.
    heap_copytuple_with_tuple_memcontext(keyTuple, &cl->tuple, ctx);
    heap_freetuple(keyTuple);
    // Rows come in key order only when the scan really went through an index.
    cl->ordered = scan->pIdxDesc != nullptr ? TRUE : FALSE;

    Int32_t nMembers = 0;
    Int32_t maxMembers = 0;
    CatCTup **members = nullptr;
    HeapTupleP_t row = nullptr;
    while ((row = cc_getnext(scan, lockmode)) != nullptr) {
        CatCTup *ct = nullptr;
        if (bStandalone) {
            ct = static_cast<CatCTup *>(cat_alloc0(sizeof(CatCTup)));
            if (ct != nullptr) {
                heap_copytuple_with_tuple(row, &ct->tuple);
                ct->ct_magic = CT_MAGIC;
                ct->refcount = 1;
                ct->c_list = cl;
            }
        } else {
            // A member sits in the bucket of its own full key, the same place a single-row search
            // would look for it.
            const Uint32_t rowHash = CatalogCacheComputeTupleHashValue(cache, row);
            const Uint32_t idx = rowHash & static_cast<Uint32_t>(cache->cc_nbuckets - 1);
            cc_bucket_lock(cache, idx, true);
            for (Dlelem *e = DLGetHead(&cache->cc_bucket[idx]); e != nullptr; e = DLGetSucc(e)) {
                auto *cand = static_cast<CatCTup *>(DLE_VAL(e));
                // An entry has one c_list and so belongs to one list at most. A row already held
                // by another list therefore gets a second entry here instead of sharing the first.
                if (cand->dead || cand->negative || cand->hash_value != rowHash || cand->c_list != nullptr ||
                    cand->tuple.tpTid.QuadPart != row->tpTid.QuadPart)
                    continue;
                ct = cand;
                if (!g_bCacheNoLock)
                    cc_ref_add(&ct->refcount, 1);
                break;
            }
            if (ct == nullptr)
                ct = CatalogCacheCreateEntry(cache, row, rowHash, idx, FALSE, xid);
            // Set under the bucket lock. It also stops ReleaseCatCache from removing the entry
            // while the list points to it.
            if (ct != nullptr)
                ct->c_list = cl;
            cc_bucket_unlock(cache, idx);
        }
        if (ct == nullptr)
            continue;
        // The working array doubles when full: 40 rows take it through 16, 32 and 64 slots.
        if (nMembers == maxMembers) {
            maxMembers = maxMembers == 0 ? 16 : maxMembers * 2;
            auto **grown =
                static_cast<CatCTup **>(cat_alloc(sizeof(CatCTup *) * static_cast<Size_t>(maxMembers)));
            if (grown != nullptr && members != nullptr)
                std::memcpy(grown, members, sizeof(CatCTup *) * static_cast<Size_t>(nMembers));
            if (members != nullptr)
                OSFreeHeap(members);
            members = grown;
            if (members == nullptr)
                break;
        }
        members[nMembers++] = ct;
    }
    cc_endscan(scan);

    // The final array is sized to the rows found and lives as long as the list. An empty list
    // still gets one slot, which avoids a zero-byte request.
    cl->members = static_cast<CatCTup **>(
        MemoryContextAlloc(ctx, sizeof(CatCTup *) * static_cast<Size_t>(nMembers > 0 ? nMembers : 1)));
    cl->n_members = cl->members != nullptr && members != nullptr ? nMembers : 0;
    if (cl->n_members > 0)
        std::memcpy(cl->members, members, sizeof(CatCTup *) * static_cast<Size_t>(nMembers));
    if (members != nullptr)
        OSFreeHeap(members);
    cl->cl_magic = CL_MAGIC;
    cl->my_cache = bStandalone ? nullptr : cache;
    DLInitElem(&cl->cache_elem, cl);
    cl->refcount = 1;
    cl->hash_value = hash;
    cl->nkeys = static_cast<Int16_t>(nkeys);
    cl->dead = FALSE;
    // Bucket locks were dropped after each row, so a member may have been invalidated meanwhile.
    // The caller still gets the list, but its dead mark keeps later searches off it.
    for (Int32_t i = 0; i < cl->n_members; i++) {
        if (cc_flag_read(&cl->members[i]->dead)) {
            cl->dead = TRUE;
            cat_report(CAT_WARN_DEAD_MEMBER, "获得记录后,建立catlist时,记录变为dead,失败,加锁是否正确??");
        }
    }
    cc_list_lock(cache, true);
    // Only now, fully built, does the list become visible to other threads.
    if (!bStandalone)
        DLAddHead(&cache->cc_lists, &cl->cache_elem);
    cc_res_note_list(cl);
    cc_list_unlock(cache);
    return cl;
}

CatCList *CATSearchSysCacheList(Int_t cacheId, Int_t nkeys, Datum key1, Datum key2, Datum key3, Datum key4,
                                Xid_t xid, Mode_t lockmode)
{
    CatCache *cache = cache_by_id(cacheId);
    if (cache == nullptr) {
        cat_report(CAT_ERR_UNKNOWN_CACHE, "%s", "");
        return nullptr;
    }
    return SearchCatCacheList(cache, nkeys, key1, key2, key3, key4, xid, lockmode);
}

// Calls pFunc on the rows until it returns 0. The result is that of the last call, or -1 when
// there is no list or it is empty: returns of 5, 0 stop after the second row and give 0. The list
// is not released here but passed on through pHandle.
Int_t CATScanCallback(Int_t cacheId, Int_t nkeys, Datum key1, Datum key2, Datum key3, Datum key4, Xid_t xid,
                      Mode_t lockmode, CATCallbackFunc_t pFunc, Datum lpPara, HandleP_t pHandle)
{
    CatCList *list = CATSearchSysCacheList(cacheId, nkeys, key1, key2, key3, key4, xid, lockmode);
    if (pHandle != nullptr)
        *pHandle = list;
    Int_t result = -1;
    if (list == nullptr)
        return result;
    for (Int32_t i = 0; i < list->n_members; i++) {
        result = pFunc(&list->members[i]->tuple, lpPara);
        if (result == 0)
            break;
    }
    return result;
}

// ---- giving back

void ReleaseCatCache(HeapTupleP_t tuple)
{
    cc_res_forget_tuple(tuple);
    // The handle points into the entry, so the entry is recovered from its address. A tuple that
    // did not come from a search here must not be passed.
    CatCTup *ct = CatCTupFromHandle(tuple);
    KV_ASSERT(ct->ct_magic == CT_MAGIC);
    CatCache *cache = ct->my_cache;
    if (cache == nullptr) {
        cc_free_entry(ct);
        return;
    }
    // Searches in this mode took no reference, so there is none to return. The mode must not
    // change between a search and its release.
    if (g_bCacheNoLock)
        return;
    const Uint32_t idx = ct->hash_value & static_cast<Uint32_t>(cache->cc_nbuckets - 1);
    // A live entry is given back under the shared bucket lock: an
    // invalidation (exclusive) then either sees the lowered count and removes
    // the entry itself, or comes first and leaves it to the exclusive path
    // below. No entry is left dead and unreferenced.
    cc_bucket_lock(cache, idx, false);
    if (!cc_flag_read(&ct->dead)) {
        cc_ref_add(&ct->refcount, -1);
        cc_bucket_unlock(cache, idx);
        return;
    }
    cc_bucket_unlock(cache, idx);
    // The locks are not upgraded in place, but the caller's reference is still counted across the
    // gap, which keeps the entry from being removed.
    cc_bucket_lock(cache, idx, true);
    // A dead entry that still belongs to a list is left alone, since the list's member array
    // points to it.
    if (cc_ref_add(&ct->refcount, -1) == 0 && ct->dead && ct->c_list == nullptr)
        CatCacheRemoveCTup(cache, ct);
    cc_bucket_unlock(cache, idx);
}

void ReleaseCatCacheList(CatCList *list)
{
    cc_res_forget_list(list);
    KV_ASSERT(list->cl_magic == CL_MAGIC);
    CatCache *cache = list->my_cache;
    if (cache == nullptr) {
        // A standalone list owns its members, key tuple and array, so these go before the list
        // itself.
        free_list_members(list);
        if (list->tuple.phthData != nullptr)
            OSFreeHeap(list->tuple.phthData);
        if (list->members != nullptr)
            OSFreeHeap(list->members);
        list->cl_magic = 0;
        OSFreeHeap(list);
        return;
    }
    if (g_bCacheNoLock)
        return;
    // The members' references taken for this list reference go back first.
    for (Int32_t i = 0; i < list->n_members; i++) {
        CatCTup *ct = list->members[i];
        // One dead member makes the whole list out of date, so the list is marked and takes the
        // removal path below.
        if (cc_flag_read(&ct->dead))
            cc_flag_set(&list->dead);
        cc_ref_add(&ct->refcount, -1);
    }
    cc_list_lock(cache, false);
    if (!cc_flag_read(&list->dead)) {
        cc_ref_add(&list->refcount, -1);
        cc_list_unlock(cache);
        return;
    }
    // Same two steps as for a single entry: the list reference is still held between the locks,
    // and the last holder of a dead list removes it.
    cc_list_unlock(cache);
    cc_list_lock(cache, true);
    if (cc_ref_add(&list->refcount, -1) == 0 && list->dead)
        CatCacheRemoveCList(cache, list);
    cc_list_unlock(cache);
}

// Accepts null, so the result of a failed search can be passed without a test.
void CATReleaseHandle(Handle_t handle)
{
    if (handle != nullptr)
        ReleaseCatCache(static_cast<HeapTupleP_t>(handle));
}

// The transaction and lock mode are ignored; null is accepted.
void CATReleaseSysCacheList(CatCList *list, Xid_t, Mode_t)
{
    if (list != nullptr)
        ReleaseCatCacheList(list);
}
