// Internal calls shared by the files of the catalog cache.
#pragma once

#include "src/access/systable/cache/cat_rowsource.h"
#include "src/access/systable/cache/catcache.h"
#include "src/access/systable/cache/relcache.h"

// Bucket and list locks; a read-only cache takes none.
void cc_bucket_lock(CatCache *cache, Uint32_t idx, bool bExclusive);
void cc_bucket_unlock(CatCache *cache, Uint32_t idx);
void cc_list_lock(CatCache *cache, bool bExclusive);
void cc_list_unlock(CatCache *cache);
// Atomic reference counts and flags: returns the new count.
Int32_t cc_ref_add(Int32_t *pCount, Int32_t delta);
Int32_t cc_ref_read(Int32_t *pCount);
bool cc_flag_read(Bool8_t *pFlag);
void cc_flag_set(Bool8_t *pFlag);
void cc_flag_clear(Bool8_t *pFlag);

// Entries and lists. Called with the entry's bucket (the cache's list lock)
// held exclusively.
void CatCacheRemoveCTup(CatCache *cache, CatCTup *ct);
void CatCacheRemoveCList(CatCache *cache, CatCList *cl);
void cc_free_entry(CatCTup *ct);
HeapTupleP_t build_dummy_tuple(CatCache *cache, Int_t nkeys, const CCScanKey_t *skeys);

// The thread's reference list.
void cc_res_note_tuple(HeapTupleP_t handle);
void cc_res_forget_tuple(HeapTupleP_t handle);
void cc_res_note_list(CatCList *list);
void cc_res_forget_list(CatCList *list);

// Set-up of a cache on first use (cacheinit).
Bool_t InitSingleCatCacheInfo(CatCache *cache, Xid_t xid);
Bool_t IndexScanOK(CatCache *cache);
// A row's key column i (0-based) equals the key; NULL or missing columns
// never match.
bool cc_key_matches(HeapTupleP_t tuple, TupleDesc tupdesc, const CCScanKey_t *key);

// Searches made while an index's descriptor is built read the table, not an
// index: the index a search would open may be the one being built, or need
// the same rows, and would recurse without end.
extern thread_local int cc_nHeapOnlyDepth;
struct CatHeapOnlyScope {
    CatHeapOnlyScope() { ++cc_nHeapOnlyDepth; }
    ~CatHeapOnlyScope() { --cc_nHeapOnlyDepth; }
    CatHeapOnlyScope(const CatHeapOnlyScope &) = delete;
    CatHeapOnlyScope &operator=(const CatHeapOnlyScope &) = delete;
};
