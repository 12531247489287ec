// Catalog cache basics: the caches and settings, key functions and hashes,
// entries and their removal, key tuples, the thread's reference list.
#include <atomic>
#include <cstring>

#include "os/kv_assert.h"
#include "src/access/systable/cache/cache_internal.h"
#include "os/bytes.h"
#include "src/access/systable/common/cat_report.h"
#include "src/storage/sm_threadvar.h"
#include "src/utils/hash/hashfn.h"
#include "src/utils/util/ut_threadvar.h"

// Compares and hashes catalog keys by their type, keeps copied rows as counted entries in hash
// buckets, and remembers which rows and lists the thread holds. A search key and a stored row go
// through the same hash_keys, so a row is found in the bucket its keys select. Bucket and list
// locks guard the chains, while reference counts and flags are atomic. A row belonging to a list
// cannot be removed until CatCacheRemoveCList detaches it. The thread's list lets
// CatCacheResRelease give back whatever is still held.
CatCache *SysCache[SysCacheSize];
CatCacheHeader *CacheHdr = nullptr;
// While set, CatCacheRemoveCList only detaches a list's members and leaves dead ones in their
// buckets.
Bool_t g_bCacheNoLock = FALSE;
Bool_t g_bDictIgnoreSystemIndexes = FALSE;
Bool_t bSysTableIndexBuild = FALSE;

namespace {

SpinLock_t CatInfoLock;

// Compares truth, not bits: 1 and 2 are equal, 0 and 1 are not.
Bool_t cc_booleq_simp(Datum a, Datum b)
{
    return (a != 0) == (b != 0) ? TRUE : FALSE;
}
// Only the low byte counts, so leftover or sign-extended upper bits of the Datum do not matter:
// 0x141 equals 0x41.
Bool_t cc_chareq_simp(Datum a, Datum b)
{
    return (a & 0xFF) == (b & 0xFF) ? TRUE : FALSE;
}
Bool_t cc_int1eq_simp(Datum a, Datum b)
{
    return (a & 0xFF) == (b & 0xFF) ? TRUE : FALSE;
}
// Both Datums are pointers to characters. The comparison stops at the terminator or after
// NAMEDATALEN bytes, so padding behind a shorter name has no effect.
Bool_t cc_nameeq_simp(Datum a, Datum b)
{
    return std::strncmp(reinterpret_cast<const char *>(a), reinterpret_cast<const char *>(b), NAMEDATALEN) ==
                   0
               ? TRUE
               : FALSE;
}
Bool_t cc_int8eq_simp(Datum a, Datum b)
{
    return a == b ? TRUE : FALSE;
}
Bool_t cc_int2eq_simp(Datum a, Datum b)
{
    return (a & 0xFFFF) == (b & 0xFFFF) ? TRUE : FALSE;
}
// Both Datums point to a full int2vector and every byte of it is compared, unused elements
// included. A key must therefore be filled out the same way as the stored value.
Bool_t cc_int2vectoreq_simp(Datum a, Datum b)
{
    return std::memcmp(reinterpret_cast<const void *>(a), reinterpret_cast<const void *>(b),
                       sizeof(int2vector)) == 0
               ? TRUE
               : FALSE;
}
// Cut to 32 bits first, so a value of -1 matches whether its Datum was sign-extended or
// zero-extended.
Bool_t cc_int4eq_simp(Datum a, Datum b)
{
    return static_cast<Uint32_t>(a) == static_cast<Uint32_t>(b) ? TRUE : FALSE;
}
Bool_t cc_oideq_simp(Datum a, Datum b)
{
    return static_cast<Uint32_t>(a) == static_cast<Uint32_t>(b) ? TRUE : FALSE;
}
Bool_t cc_oidvectoreq_simp(Datum a, Datum b)
{
    return std::memcmp(reinterpret_cast<const void *>(a), reinterpret_cast<const void *>(b),
                       sizeof(oidvector)) == 0
               ? TRUE
               : FALSE;
}

// Both lookups below ask here, so a type accepted for hashing as an oid is also compared as one.
bool is_oid_type(Oid t)
{
    return t == 24 || t == 26 || (t >= 2202 && t <= 2206);
}

} // namespace

void initlockCatCache(void)
{
    OSInitializeMutex(&CatInfoLock, SPIN_CATLOG_CATINFO, 0, 0);
}

// An unsupported type is reported and gives null. A type added here needs its case in
// GetCCEqualFunc too, or its keys would hash but have no comparison.
HashSimpleFunc GetCCHashFunc(Oid keytype)
{
    switch (keytype) {
    case BOOLOID:
    case CHAROID:
    case INT1OID:
        return hashchar_simp;
    case NAMEOID:
        return hashname_simp;
    case INT8OID:
        return hashint8_simp;
    case INT2OID:
        return hashint2_simp;
    case INT2VECTOROID:
        return hashint2vector_simp;
    case INT4OID:
        return hashint4_simp;
    case OIDVECTOROID:
        return hashoidvector_simp;
    default:
        if (is_oid_type(keytype))
            return hashoid_simp;
        cat_report(CAT_ERR_HASH_TYPE, "GetCCHashFunc: type %u unsupported as catcache key",
                   static_cast<unsigned>(keytype));
        return nullptr;
    }
}

// Unlike the hash lookup, an unsupported type gives null without a report, so callers have to test
// the result.
fnKeySimpCmp GetCCEqualFunc(Oid keytype)
{
    switch (keytype) {
    case BOOLOID:
        return cc_booleq_simp;
    case CHAROID:
        return cc_chareq_simp;
    case INT1OID:
        return cc_int1eq_simp;
    case NAMEOID:
        return cc_nameeq_simp;
    case INT8OID:
        return cc_int8eq_simp;
    case INT2OID:
        return cc_int2eq_simp;
    case INT2VECTOROID:
        return cc_int2vectoreq_simp;
    case INT4OID:
        return cc_int4eq_simp;
    case OIDVECTOROID:
        return cc_oidvectoreq_simp;
    default:
        return is_oid_type(keytype) ? cc_oideq_simp : nullptr;
    }
}

// Clears the whole key first, so members not set here are zero. fnSimpEQ is null when the type has
// no comparison.
void cc_scankey_init(CCScanKeyP_t key, AttrNumber attnum, Datum value, Oid typeoid)
{
    std::memset(key, 0, sizeof(*key));
    key->wScanAttNum = attnum;
    key->dwScanDataArgument = value;
    key->fnSimpEQ = GetCCEqualFunc(typeoid);
    key->fnSimpCmp = get_simp_cmp_func(typeoid, 0);
}

namespace {

// XORs the key hashes together, each shifted left by three bits per position so that swapped keys
// give different results. Terms 5 and 3 give 5 ^ 24 = 29, while 3 and 5 give 3 ^ 40 = 43. A key
// without a hash function adds nothing. A key count out of range is reported and hashes to 0.
Uint32_t hash_keys(CatCache *cache, Int_t nkeys, const Datum *values, const char *szWhat)
{
    if (nkeys < 1 || nkeys > CATCACHE_MAXKEYS) {
        cat_report(CAT_ERR_HASH_NKEYS, "%s: %d %s", szWhat, static_cast<int>(nkeys),
                   std::strcmp(szWhat, "CCComputeHashValue") == 0 ? "nkeys" : "cc_nkeys");
        return 0;
    }
    Uint32_t h = 0;
    for (Int_t i = nkeys - 1; i >= 0; i--) {
        HashSimpleFunc fn = cache->cc_hashfunc[i];
        const Uint32_t term = fn != nullptr ? static_cast<Uint32_t>(fn(values[i])) : 0;
        h ^= static_cast<Uint32_t>(term << (3 * i));
    }
    return h;
}

} // namespace

Uint32_t CatalogCacheComputeHashValue(CatCache *cache, Int_t nkeys, const CCScanKey_t *keys)
{
    Datum values[CATCACHE_MAXKEYS] = {};
    // The copy stops at the array's end, but the caller's nkeys is passed on unchanged, so
    // hash_keys still reports a count that is too large.
    for (Int_t i = 0; i < nkeys && i < CATCACHE_MAXKEYS; i++)
        values[i] = keys[i].dwScanDataArgument;
    return hash_keys(cache, nkeys, values, "CCComputeHashValue");
}

Uint32_t CatalogCacheComputeTupleHashValue(CatCache *cache, HeapTupleP_t tuple)
{
    Datum values[CATCACHE_MAXKEYS] = {};
    for (Int_t i = 0; i < cache->cc_nkeys && i < CATCACHE_MAXKEYS; i++) {
        Bool_t bNull = FALSE;
        values[i] =
            SYSGetTupleAttr(tuple, static_cast<AttrNumber>(cache->cc_key[i]), cache->cc_tupdesc, &bNull);
        // A null column is hashed as value 0, whatever the attribute call returned.
        if (bNull)
            values[i] = 0;
    }
    return hash_keys(cache, cache->cc_nkeys, values, "CCComputeTupleHashValue");
}

// ---- locks

void cc_bucket_lock(CatCache *cache, Uint32_t idx, bool bExclusive)
{
    // The unlock tests the same flag, so cc_isreadonly must not change between the two calls, or a
    // lock would be left held or released without being taken.
    if (cache->cc_isreadonly)
        return;
    if (bExclusive)
        OSAcquireMutexX(&cache->cc_buckLock[idx], "catcache bucket");
    else
        OSAcquireMutexS(&cache->cc_buckLock[idx], "catcache bucket");
}

void cc_bucket_unlock(CatCache *cache, Uint32_t idx)
{
    if (!cache->cc_isreadonly)
        OSReleaseMutex(&cache->cc_buckLock[idx]);
}

void cc_list_lock(CatCache *cache, bool bExclusive)
{
    if (cache->cc_isreadonly)
        return;
    if (bExclusive)
        OSAcquireMutexX(&cache->cc_listLock, "catcache list");
    else
        OSAcquireMutexS(&cache->cc_listLock, "catcache list");
}

void cc_list_unlock(CatCache *cache)
{
    if (!cache->cc_isreadonly)
        OSReleaseMutex(&cache->cc_listLock);
}

// fetch_add returns the count before the change, so delta is added again: a count of 3 with delta
// -1 returns 2. Callers can thus tell from the result alone whether theirs was the last reference.
Int32_t cc_ref_add(Int32_t *pCount, Int32_t delta)
{
    return std::atomic_ref<Int32_t>(*pCount).fetch_add(delta, std::memory_order_acq_rel) + delta;
}

Int32_t cc_ref_read(Int32_t *pCount)
{
    return std::atomic_ref<Int32_t>(*pCount).load(std::memory_order_acquire);
}

bool cc_flag_read(Bool8_t *pFlag)
{
    return std::atomic_ref<Bool8_t>(*pFlag).load(std::memory_order_acquire) != 0;
}

// The release store pairs with the acquire load in cc_flag_read: a thread that sees the flag set
// also sees what was written before it.
void cc_flag_set(Bool8_t *pFlag)
{
    std::atomic_ref<Bool8_t>(*pFlag).store(TRUE, std::memory_order_release);
}

void cc_flag_clear(Bool8_t *pFlag)
{
    std::atomic_ref<Bool8_t>(*pFlag).store(FALSE, std::memory_order_release);
}

// ---- entries

CatCTup *CatalogCacheCreateEntry(CatCache *cache, HeapTupleP_t tuple, Uint32_t hashValue, Uint32_t hashIndex,
                                 Bool_t negative, Xid_t)
{
    auto *ct = static_cast<CatCTup *>(MemoryContextAllocZero(CacheMemoryContext, sizeof(CatCTup)));
    if (ct == nullptr)
        return nullptr;
    heap_copytuple_with_tuple_memcontext(tuple, &ct->tuple, CacheMemoryContext);
    if (ct->tuple.phthData == nullptr) {
        OSFreeHeap(ct);
        return nullptr;
    }
    ct->ct_magic = CT_MAGIC;
    ct->my_cache = cache;
    DLInitElem(&ct->lrulist_elem, ct);
    DLInitElem(&ct->cache_elem, ct);
    ct->c_list = nullptr;
    ct->refcount = 1;
    ct->negative = negative ? TRUE : FALSE;
    ct->hash_value = hashValue;
    DLAddHead(&cache->cc_bucket[hashIndex], &ct->cache_elem);
    cc_ref_add(&cache->cc_ntup, 1);
    return ct;
}

// The entry must already be off its bucket chain. The magic is wiped before the free so that a
// stale pointer is more likely to trip the assert in CatCacheRemoveCTup.
void cc_free_entry(CatCTup *ct)
{
    if (ct->tuple.phthData != nullptr)
        OSFreeHeap(ct->tuple.phthData);
    ct->ct_magic = 0;
    OSFreeHeap(ct);
}

void CatCacheRemoveCTup(CatCache *cache, CatCTup *ct)
{
    // A list's member array points at its entries, so an entry still in a list is kept. The
    // reference count is not looked at here; the caller must have found it to be zero.
    if (cache->cc_isreadonly || ct->c_list != nullptr)
        return;
    KV_ASSERT(ct->ct_magic == CT_MAGIC && ct->my_cache == cache);
    DLRemove(&ct->cache_elem);
    cc_ref_add(&cache->cc_ntup, -1);
    cc_free_entry(ct);
}

void CatCacheRemoveCList(CatCache *cache, CatCList *cl)
{
    KV_ASSERT(cl->cl_magic == CL_MAGIC);
    for (Int32_t i = cl->n_members - 1; i >= 0; i--) {
        CatCTup *ct = cl->members[i];
        // The mask picks a bucket correctly only when cc_nbuckets is a power of two: with 256
        // buckets, hash 0x1234 falls in bucket 0x34.
        const Uint32_t idx = ct->hash_value & static_cast<Uint32_t>(cache->cc_nbuckets - 1);
        cc_bucket_lock(cache, idx, true);
        // Cleared before the removal below, which refuses an entry that still names a list.
        // Members still referenced or not dead stay in their bucket as ordinary entries.
        ct->c_list = nullptr;
        if (!g_bCacheNoLock && cc_ref_read(&ct->refcount) == 0 && ct->dead)
            CatCacheRemoveCTup(cache, ct);
        cc_bucket_unlock(cache, idx);
    }
    DLRemove(&cl->cache_elem);
    if (cl->tuple.phthData != nullptr)
        OSFreeHeap(cl->tuple.phthData);
    if (cl->members != nullptr)
        OSFreeHeap(cl->members);
    cl->cl_magic = 0;
    OSFreeHeap(cl);
}

// Forms a row holding just the search keys, with the other columns null. nkeys must not exceed
// CATCACHE_MAXKEYS. Returns null when memory runs out, and the work arrays are freed either way.
HeapTupleP_t build_dummy_tuple(CatCache *cache, Int_t nkeys, const CCScanKey_t *skeys)
{
    TupleDesc tupdesc = cache->cc_tupdesc;
    const Int32_t natts = tupdesc->natts;
    auto *values = static_cast<Datum *>(cat_alloc0(sizeof(Datum) * static_cast<Size_t>(natts)));
    auto *nulls = static_cast<Char_t *>(cat_alloc(static_cast<Size_t>(natts) + 1));
    // Must live until heap_formtuple has run, because values points into it for name keys.
    NameData names[CATCACHE_MAXKEYS];
    HeapTupleP_t tuple = nullptr;
    if (values != nullptr && nulls != nullptr) {
        std::memset(nulls, 'n', static_cast<Size_t>(natts));
        Datum oidKey = 0;
        bool bOidKey = false;
        for (Int_t i = 0; i < nkeys; i++) {
            const Int32_t attnum = cache->cc_key[i];
            Datum v = skeys[i].dwScanDataArgument;
            // A key that is not an ordinary column has no slot in values, whose index is attnum -
            // 1, so it is kept aside until the row exists.
            if (attnum <= 0) {
                oidKey = v;
                bOidKey = true;
                continue;
            }
            if (attnum > natts)
                continue;
            if (cache->cc_isname[i]) {
                // Zeroed first so that the name is padded to its full width and ends in a
                // terminator even when the key is cut at NAMEDATALEN - 1 characters.
                std::memset(&names[i], 0, sizeof(NameData));
                std::strncpy(names[i].data, reinterpret_cast<const char *>(v), NAMEDATALEN - 1);
                v = reinterpret_cast<Datum>(names[i].data);
            }
            values[attnum - 1] = v;
            nulls[attnum - 1] = ' ';
        }
        tuple = heap_formtuple(tupdesc, values, nulls);
        if (tuple != nullptr && bOidKey && tuple->dwLen >= tuple->phthData->t_hoff + sizeof(Uint32_t))
            kv_put_le32(HeapTupleGetData(tuple), static_cast<Uint32_t>(oidKey));
    }
    if (values != nullptr)
        OSFreeHeap(values);
    if (nulls != nullptr)
        OSFreeHeap(nulls);
    return tuple;
}

// ---- the thread's reference list

CatCacheResP_t CatCacheResGet(void)
{
    SMThreadVarP_t pVars = SMVars();
    return pVars != nullptr ? static_cast<CatCacheResP_t>(pVars->pCatCacheRes) : nullptr;
}

// Does nothing when the list exists or the thread has no top memory context yet. The list is
// allocated in that context so that it outlasts shorter-lived ones.
void CatCacheResInit(void)
{
    SMThreadVarP_t pVars = SMVars();
    if (pVars == nullptr || pVars->pCatCacheRes != nullptr)
        return;
    UtilsThreadVarP_t pUt = UTVars();
    if (pUt == nullptr || pUt->pTopMemoryContext == nullptr)
        return;
    pVars->pCatCacheRes = MemoryContextAllocZero(pUt->pTopMemoryContext, sizeof(CatCacheRes));
}

namespace {

template <typename T>
bool res_push(T **pArr, Int32_t *pN, Int32_t *pMax, T value)
{
    if (*pN >= *pMax) {
        // Room grows 16, 32, 64 and so on. The array pointer and the limit change only after the
        // allocation succeeded, so a failure leaves the recorded references intact.
        const Int32_t newMax = *pMax == 0 ? 16 : *pMax * 2;
        T *arr = *pArr == nullptr
                     ? static_cast<T *>(MemoryContextAlloc(UTVars()->pTopMemoryContext, sizeof(T) * newMax))
                     : static_cast<T *>(repalloc(*pArr, sizeof(T) * newMax));
        if (arr == nullptr)
            return false;
        *pArr = arr;
        *pMax = newMax;
    }
    (*pArr)[(*pN)++] = value;
    return true;
}

template <typename T>
bool res_forget(T *arr, Int32_t *pN, T value)
{
    // Searched from the end, since recent references tend to go first. Only one match is removed,
    // so a handle noted twice must be forgotten twice: A, B, A becomes A, B.
    for (Int32_t i = *pN - 1; i >= 0; i--) {
        if (arr[i] == value) {
            std::memmove(&arr[i], &arr[i + 1], sizeof(T) * static_cast<Size_t>(*pN - i - 1));
            (*pN)--;
            return true;
        }
    }
    return false;
}

// Used when noting a reference; the forget calls use CatCacheResGet alone, because without a list
// there is nothing to forget. The result can still be null when the thread is not set up.
CatCacheResP_t res_get_or_init()
{
    CatCacheResP_t res = CatCacheResGet();
    if (res == nullptr) {
        CatCacheResInit();
        res = CatCacheResGet();
    }
    return res;
}

} // namespace

void cc_res_note_tuple(HeapTupleP_t handle)
{
    if (CatCacheResP_t res = res_get_or_init(); res != nullptr)
        res_push(&res->catrefs, &res->ncatrefs, &res->maxcatrefs, handle);
}

void cc_res_forget_tuple(HeapTupleP_t handle)
{
    if (CatCacheResP_t res = CatCacheResGet(); res != nullptr)
        res_forget(res->catrefs, &res->ncatrefs, handle);
}

void cc_res_note_list(CatCList *list)
{
    if (CatCacheResP_t res = res_get_or_init(); res != nullptr)
        res_push(&res->catlistrefs, &res->ncatlistrefs, &res->maxcatlistrefs, list);
}

void cc_res_forget_list(CatCList *list)
{
    if (CatCacheResP_t res = CatCacheResGet(); res != nullptr)
        res_forget(res->catlistrefs, &res->ncatlistrefs, list);
}

void CatCacheResRelease(Xid_t xid)
{
    CatCacheResP_t res = CatCacheResGet();
    if (res == nullptr)
        return;
    // Nothing here lowers the count, so the loop ends only because releasing a handle must take it
    // off this list, as cc_res_forget_tuple does. Working from the end, the backward search finds
    // it at once and has nothing to shift.
    while (res->ncatrefs > 0)
        ReleaseCatCache(res->catrefs[res->ncatrefs - 1]);
    while (res->ncatlistrefs > 0)
        CATReleaseSysCacheList(res->catlistrefs[res->ncatlistrefs - 1], xid, CAT_NO_LOCK);
}
