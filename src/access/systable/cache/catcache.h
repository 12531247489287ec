// The catalog cache: rows of system tables kept in memory, 53 caches each
// over one system table and keyed by one to four of its columns.
//
// A search by the full key returns one row as a system tuple holding a
// reference (or NULL, remembered as a negative entry); a search by a
// leading part of the key returns a list. Every row or list handed out is
// also noted in the calling thread's reference list; the caller gives it
// back (CATReleaseHandle / CATReleaseSysCacheList). Rows that change in the
// catalog are marked dead and dropped once nobody holds them. A miss reads
// the system table through the catalog row source (cat_rowsource.h).
#pragma once

#include "os/types.h"
#include "src/access/systable/common/heaptuple.h"
#include "src/access/systable/common/tupdesc.h"
#include "src/os/os_heap.h"
#include "src/os/os_mutex.h"
#include "src/utils/support/list.h"
#include "src/utils/util/simp_cmp.h"
#include "storage/seg_info.h"
#include "storage/xid.h"

#define SysCacheSize 53
#define MaxCatCacheTuples 50000
#define CATCACHE_NBUCKETS 256
#define CATCACHE_MAXKEYS 4
#define CT_MAGIC 0x57261502
#define CL_MAGIC 0x52765103
// Lock mode that takes no lock.
#define CAT_NO_LOCK 255

// Report codes of the cache.
constexpr Uint32_t CAT_ERR_UNKNOWN_CACHE = 0x32200000;
constexpr Uint32_t CAT_ERR_INIT = 0x32200001;
constexpr Uint32_t CAT_ERR_HASH_TYPE = 0x3a200003;
constexpr Uint32_t CAT_ERR_HASH_NKEYS = 0x3a200004;
constexpr Uint32_t CAT_WARN_DEAD_MEMBER = 0x2a200006;

typedef Datum (*HashSimpleFunc)(Datum);
typedef Bool_t (*fnKeySimpCmp)(Datum, Datum);

typedef struct tagCCScanKey_t {
    AttrNumber wScanAttNum;
    fnKeySimpCmp fnSimpEQ;
    fnSimpCmpByAddr fnSimpCmp;
    Datum dwScanDataArgument;
    Uint16_t skStrategy;
} CCScanKey_t, *CCScanKeyP_t;

typedef struct catcache {
    Int32_t id;
    struct catcache *cc_next;
    const char *cc_relname;
    const char *cc_indname;
    SegId_t cc_relsid;
    Oid cc_reloid;
    Int8_t cc_relflags;
    Bool8_t cc_isreadonly;
    TupleDesc cc_tupdesc; // NULL until set up
    Int32_t cc_reloidattr;
    Int32_t cc_ntup;
    Int32_t cc_nbuckets;
    Count16_t cc_nkeys;
    Int32_t cc_key[CATCACHE_MAXKEYS];
    HashSimpleFunc cc_hashfunc[CATCACHE_MAXKEYS];
    CCScanKey_t cc_skey[CATCACHE_MAXKEYS];
    Bool8_t cc_isname[CATCACHE_MAXKEYS];
    Dllist cc_lists;
    RWLock_t cc_listLock;
    RWLock_t cc_buckLock[CATCACHE_NBUCKETS];
    Dllist cc_bucket[CATCACHE_NBUCKETS];
} CatCache;

typedef struct catcacheheader {
    CatCache *ch_caches;
    Int32_t ch_ntup;
    Int32_t ch_maxtup;
    RWLock_t ch_lrulock;
    Dllist ch_lrulist;
} CatCacheHeader;

struct catclist;

typedef struct catctup {
    Int32_t ct_magic;
    CatCache *my_cache; // NULL for a standalone entry
    Dlelem lrulist_elem;
    Dlelem cache_elem;
    struct catclist *c_list;
    Int32_t refcount; // changed atomically
    Bool8_t dead;
    Bool8_t negative;
    Bool8_t bNeedlock;
    Bool8_t bCanRepl;
    Uint32_t hash_value;
    HeapTupleData tuple; // the handle callers get is its address
} CatCTup;

typedef struct catclist {
    Int32_t cl_magic;
    CatCache *my_cache; // NULL for a list that belongs to no cache
    Dlelem cache_elem;
    Int32_t refcount; // changed atomically
    Bool8_t dead;
    Bool8_t ordered;
    Int16_t nkeys;
    Uint32_t hash_value;
    HeapTupleData tuple; // key tuple
    Int32_t n_members;
    CatCTup **members;
} CatCList;

// A thread's references: rows and lists handed out and not yet given back.
typedef struct CatCacheRes {
    Int32_t ncatrefs;
    HeapTupleP_t *catrefs;
    Int32_t maxcatrefs;
    Int32_t ncatlistrefs;
    CatCList **catlistrefs;
    Int32_t maxcatlistrefs;
} CatCacheRes, *CatCacheResP_t;

typedef Int_t (*CATCallbackFunc_t)(Handle_t hMember, Datum lpPara);
typedef void (*CatInvalFunc_t)(Int_t cacheId, Uint32_t hashValue, RowId_t rowid);

extern CatCache *SysCache[SysCacheSize];
extern CatCacheHeader *CacheHdr;
// Process-wide settings: no row locks, no reference counts, nothing removed.
extern Bool_t g_bCacheNoLock;
// Searches never use an index.
extern Bool_t g_bDictIgnoreSystemIndexes;
// The system catalog has been loaded (normal start-up).
extern Bool_t bSysTableIndexBuild;

// Searches.
HeapTupleP_t CATSearchSysCache(Int_t cacheId, Datum key1, Datum key2, Datum key3, Datum key4, Xid_t xid,
                               Mode_t lockmode);
CatCList *CATSearchSysCacheList(Int_t cacheId, Int_t nkeys, Datum key1, Datum key2, Datum key3, Datum key4,
                                Xid_t xid, Mode_t lockmode);
Int_t CATScanCallback(Int_t cacheId, Int_t nkeys, Datum key1, Datum key2, Datum key3, Datum key4, Xid_t xid,
                      Mode_t lockmode, CATCallbackFunc_t pFunc, Datum lpPara, HandleP_t pHandle);
HeapTupleP_t SearchCatCache(CatCache *cache, Datum v1, Datum v2, Datum v3, Datum v4, Xid_t xid,
                            Mode_t lockmode);
CatCList *SearchCatCacheList(CatCache *cache, Int_t nkeys, Datum v1, Datum v2, Datum v3, Datum v4, Xid_t xid,
                             Mode_t lockmode);

// Giving back.
void CATReleaseHandle(Handle_t handle);
void CATReleaseSysCacheList(CatCList *list, Xid_t xid, Mode_t lockmode);
void ReleaseCatCache(HeapTupleP_t tuple);
void ReleaseCatCacheList(CatCList *list);
void CatCacheResInit(void);
void CatCacheResRelease(Xid_t xid);
// The calling thread's reference list (NULL before CatCacheResInit).
CatCacheResP_t CatCacheResGet(void);

// Invalidation.
void CatalogCacheIdInvalidate(Int_t cacheId, Uint_t hashValue, RowId_t rowid);
void catalog_cache_id_invalidate(Int_t cacheId, Uint32_t hashValue, RowId_t rowid);
void InvalidateCatCacheByTuple(Oid reloid, HeapTupleP_t tuple, Xid_t xid);
void PrepareToInvalidateCacheTuple(Oid reloid, HeapTupleP_t tuple, CatInvalFunc_t function);
void CatalogCacheFlushRelation(Oid relId);

// Keys and hashes.
HashSimpleFunc GetCCHashFunc(Oid keytype);
fnKeySimpCmp GetCCEqualFunc(Oid keytype);
void cc_scankey_init(CCScanKeyP_t key, AttrNumber attnum, Datum value, Oid typeoid);
Uint32_t CatalogCacheComputeHashValue(CatCache *cache, Int_t nkeys, const CCScanKey_t *keys);
Uint32_t CatalogCacheComputeTupleHashValue(CatCache *cache, HeapTupleP_t tuple);

// Entries (called by the loaders of start-up).
CatCTup *CatalogCacheCreateEntry(CatCache *cache, HeapTupleP_t tuple, Uint32_t hashValue, Uint32_t hashIndex,
                                 Bool_t negative, Xid_t xid);
void initlockCatCache(void);

// The entry behind a handle.
inline CatCTup *CatCTupFromHandle(HeapTupleP_t handle)
{
    return reinterpret_cast<CatCTup *>(reinterpret_cast<Caddr_t>(handle) - offsetof(CatCTup, tuple));
}
