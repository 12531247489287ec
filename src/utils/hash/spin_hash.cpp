// Spin-locked hash table: bucket heads and spin locks on the global heap.
#include "src/utils/hash/spin_hash.h"

#include <cstring>

#include "src/os/os_heap.h"

// Allocates an array of chain heads, zeroed so that the chains start empty, and optionally an
// array of spin locks beside it. The combined constructor makes one lock per bucket, so a bucket
// index can serve as its lock index; creating the lock array separately allows another count.
// Locks are initialised before anyone can take them through the table's accessors and are
// destroyed before their memory goes back to the heap. Freeing the table covers the locks, but the
// records that callers linked into the chains stay theirs to release.
HashTableP_t HASH_CreateHashTable(Count32_t bucketnum)
{
    HashTableP_t table = (HashTableP_t)OSCallocHeap(OS_g_hGlobalHeap, sizeof(HashTable_t));
    if (table == NULL)
        return NULL;
    table->bucketArray = (HashNodeP_t)OSCallocHeap(OS_g_hGlobalHeap, sizeof(HashNode_t) * (Size_t)bucketnum);
    if (table->bucketArray == NULL) {
        OSFreeHeap(table);
        return NULL;
    }
    table->bucketNum = bucketnum;
    // With no locks the loops over the lock array do nothing, and HASH_FreeHashSpinLockArray
    // returns at once.
    table->spinLockNum = 0;
    table->spinLockArray = NULL;
    return table;
}

void initial_hash_spinlock(HashTableP_t hashtable, SpinLockType_t dwSpinType)
{
    for (Count32_t i = 0; i < hashtable->spinLockNum; i++)
        OSInitializeMutex(&hashtable->spinLockArray[i], dwSpinType, (Id32_t)i, (Id32_t)-1);
}

Bool_t HASH_CreateHashSpinLockArray(HashTableP_t hashtable, Count32_t spinlocknum, SpinLockType_t dwSpinType)
{
    SpinLock_t *locks =
        (SpinLock_t *)OSCallocHeap(OS_g_hGlobalHeap, sizeof(SpinLock_t) * (Size_t)spinlocknum);
    if (locks == NULL)
        return FALSE;
    // The table is touched only after the allocation succeeded. Both fields must be set before
    // initial_hash_spinlock, which reads them for its loop.
    hashtable->spinLockArray = locks;
    hashtable->spinLockNum = spinlocknum;
    initial_hash_spinlock(hashtable, dwSpinType);
    return TRUE;
}

HashTableP_t HASH_CreateHashTableWithSpin(Count32_t bucketnum, SpinLockType_t dwSpinType)
{
    HashTableP_t table = HASH_CreateHashTable(bucketnum);
    if (table == NULL)
        return NULL;
    if (!HASH_CreateHashSpinLockArray(table, bucketnum, dwSpinType)) {
        // The lock array is still NULL here, so this releases just the buckets and the record.
        HASH_FreeHashTable(table);
        return NULL;
    }
    return table;
}

HashNodeP_t HASH_GetNthBucket(HashTableP_t hashtable, Count32_t bucketindex)
{
    return &hashtable->bucketArray[bucketindex];
}

Count32_t HASH_GetBucketNum(HashTableP_t hashtable)
{
    return hashtable->bucketNum;
}

SpinLock_t *hash_get_nth_spinlock(HashTableP_t hashtable, Count32_t spinlockindex)
{
    return &hashtable->spinLockArray[spinlockindex];
}

void HASH_AcquireSpinLock(HashTableP_t hashtable, Count32_t spinlocknum)
{
    OSAcquireMutexX(hash_get_nth_spinlock(hashtable, spinlocknum), "HASH_AcquireSpinLock");
}

void HASH_ReleaseSpinLock(HashTableP_t hashtable, Count32_t spinlocknum)
{
    OSReleaseMutexX(hash_get_nth_spinlock(hashtable, spinlocknum));
}

void ReleaseSpinLockAll(HashTableP_t hashtable)
{
    for (Count32_t i = 0; i < hashtable->spinLockNum; i++) {
        SpinLock_t *lock = &hashtable->spinLockArray[i];
        // Adding 0 reads the lock word atomically without changing it; words below
        // OS_MUTEX_EXCLUSIVE are left alone.
        if (OSAtomic32Add(&lock->dwLockWord, 0) >= OS_MUTEX_EXCLUSIVE)
            OSReleaseMutexX(lock);
    }
}

void destory_hash_spinLock(HashTableP_t hashtable)
{
    for (Count32_t i = 0; i < hashtable->spinLockNum; i++)
        OSDestroyMutex(&hashtable->spinLockArray[i]);
}

void HASH_FreeHashSpinLockArray(HashTableP_t hashtable)
{
    if (hashtable->spinLockArray == NULL)
        return;
    destory_hash_spinLock(hashtable);
    OSFreeHeap(hashtable->spinLockArray);
    // Resetting both fields makes a second call harmless and lets a new lock array be attached.
    hashtable->spinLockArray = NULL;
    hashtable->spinLockNum = 0;
}

void HASH_FreeHashTable(HashTableP_t hashtable)
{
    if (hashtable == NULL)
        return;
    HASH_FreeHashSpinLockArray(hashtable);
    OSFreeHeap(hashtable->bucketArray);
    OSFreeHeap(hashtable);
}
