// Catalog cache start-up: the cache table, creation and set-up of the
// caches, the read-only set and preloading.
#pragma once

#include "os/types.h"
#include "src/access/systable/cache/catcache.h"
#include "storage/xid.h"

// One row of the cache table: system table, index, relation-id column,
// key count and key columns.
typedef struct cachedesc {
    const char *name;
    const char *indname;
    Int_t reloidattr;
    Int_t nkeys;
    Int_t key[CATCACHE_MAXKEYS];
    Bool_t breadonly;
} cachedesc;

extern const cachedesc cacheinfo[SysCacheSize];

// Normal start-up: creates and sets up every cache, preloads the catalog,
// the read-only caches and the operator lists, then marks the read-only set.
void CATCacheNormalInit(Xid_t xid, Bool_t bIgnoreSystemIndexes);
// Start-up that only creates the memory context, the caches and the
// relation-descriptor tables: every cache is set up and filled on first use.
void CATCacheSingleModeInit(Xid_t xid);
// TRUE once the caches exist (either start-up ran).
Bool_t CATCacheIsStarted(void);
// Drops every cache, entry and relation descriptor with their memory, so
// that a later start-up (after the platform layer was taken down and up
// again) begins from nothing. No thread may hold a reference.
void CATCacheShutdown(void);

void CreateCacheMemoryContext(void);
void InitCatCaches(void);
CatCache *InitSingleCatCache(Int_t id, const char *relname, const char *indname, Int_t reloidattr,
                             Int_t nkeys, const Int_t *key);
void InitCatCachesInfo(Xid_t xid);
Bool_t checkCacheReadonly(Int_t id);
void set_CatCacheReadOnly(void);

void load_all_systable_catalog(Xid_t xid);
void load_systable_catalog(const char *relname, Xid_t xid);
void load_all_catcache(Xid_t xid, Bool_t bReadOnly);
void load_one_catcache(CatCache *cache, Xid_t xid);
void load_one_catcache_by_key(CatCache *cache, Datum v1, Datum v2, Datum v3, Datum v4, Xid_t xid);
void load_catlist(Xid_t xid);
