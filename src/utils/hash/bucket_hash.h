// Bucket-locked hash table (HashTable): a fixed array of buckets, each a
// chain of key/value nodes and a read-write spin lock.
//
// The hash function returns the bucket index itself (no modulo is applied;
// it must be below the bucket count).  No operation takes a bucket lock: the
// caller takes HashTableLockBucket around each lookup, insertion, deletion
// or chain walk of that bucket.  The scan (HashTableStatusInit /
// HashTableSearchAll) takes no lock and has moved past the value it returns,
// so that value may be deleted during the scan.
#pragma once

#include "os/types.h"
#include "src/os/os_mutex.h"
#include "src/utils/mmgr/mcxt.h"

typedef Size_t (*HashCodeFN_t)(Handle_t hKey);
// TRUE when equal; called as (node key, sought key).
typedef Bool_t (*HashCmpFN_t)(Handle_t hNodeKey, Handle_t hKey);

typedef struct tagHashNode {
    Handle_t hKey;
    Handle_t hValue;
    struct tagHashNode *pNext;
} HashSNode_t, *HashSNodeP_t;

typedef struct _tagHashEntry {
    RWLock_t rwlHashBucket;
    HashSNode_t *pHashNode; // first node of the chain
} HashEntry_t, *HashEntryP_t;

typedef struct tagHashtable_t {
    HashEntry_t *pTable;
    Size_t dwBuckets;
    MemoryContext pMctx; // where nodes are allocated
    HashCodeFN_t fnHash;
    HashCmpFN_t fnCmp;
} Hashtable_t;

typedef struct tagHashTableStatus {
    Handle_t hHashTable;
    Size_t dwCurBucket;
    Handle_t hCurNode; // node to return next, NULL at the end
} HashTableStatus_t;

Handle_t HashTableInitTable(Size_t dwBuckets, HashCodeFN_t fnHash, HashCmpFN_t fnCmp, MemoryContext mctx,
                            RWLockType_t dwRWLockType);
void HashTableDestroy(Handle_t hHandle);
void HashTableLockBucket(Handle_t hHandle, Handle_t key, Bool_t bShared);
void HashTableUnLockBucket(Handle_t hHandle, Handle_t key);
Handle_t HashTableSearch(Handle_t hHandle, Handle_t key);
Handle_t HashTableInsert(Handle_t hHandle, Handle_t hValue, Handle_t key, Bool_t *pbInsert);
Bool_t HashTableDelete(Handle_t hHandle, Handle_t key);
void HashTableStatusInit(HashTableStatus_t *pHTStatus, Handle_t hHashTable);
Handle_t HashTableSearchAll(HashTableStatus_t *pHTStatus);
