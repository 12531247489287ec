// Spin-locked hash table (HASH_): only a bucket array of chain heads and an
// array of spin locks, all from the process-wide heap.  Callers link their
// own records into the chains, compute bucket and lock indexes from their own
// hash (modulo the bucket count) and take the lock around each bucket
// operation; nothing here compares an index with the counts.
#pragma once

#include "os/types.h"
#include "src/os/os_mutex.h"

typedef struct tegHashNode {
    void *node; // head of the caller's chain, NULL when empty
} HashNode_t, *HashNodeP_t;

typedef struct tagHashTable {
    Uint32_t bucketNum;
    HashNodeP_t bucketArray;
    Uint32_t spinLockNum;
    SpinLock_t *spinLockArray; // or NULL
} HashTable_t, *HashTableP_t;

HashTableP_t HASH_CreateHashTable(Count32_t bucketnum);
Bool_t HASH_CreateHashSpinLockArray(HashTableP_t hashtable, Count32_t spinlocknum, SpinLockType_t dwSpinType);
HashTableP_t HASH_CreateHashTableWithSpin(Count32_t bucketnum, SpinLockType_t dwSpinType);
HashNodeP_t HASH_GetNthBucket(HashTableP_t hashtable, Count32_t bucketindex);
Count32_t HASH_GetBucketNum(HashTableP_t hashtable);
SpinLock_t *hash_get_nth_spinlock(HashTableP_t hashtable, Count32_t spinlockindex);
void HASH_AcquireSpinLock(HashTableP_t hashtable, Count32_t spinlocknum);
void HASH_ReleaseSpinLock(HashTableP_t hashtable, Count32_t spinlocknum);
// Releases every lock of the table that is held exclusively.
void ReleaseSpinLockAll(HashTableP_t hashtable);
void initial_hash_spinlock(HashTableP_t hashtable, SpinLockType_t dwSpinType);
void destory_hash_spinLock(HashTableP_t hashtable);
void HASH_FreeHashSpinLockArray(HashTableP_t hashtable);
void HASH_FreeHashTable(HashTableP_t hashtable);
