// Bucket-locked hash table.
#include "src/utils/hash/bucket_hash.h"

#include <cstring>

#include "src/os/os_heap.h"

namespace {

// Keeps key and value handles in singly linked chains under a bucket array whose size is fixed at
// creation. Lookup, insertion and deletion hash the key to its bucket and walk that chain with the
// caller's comparison function. The nodes belong to the table, while keys and values are stored as
// plain handles and are not freed here. A scan keeps its position in the caller's
// HashTableStatus_t, which is set up by HashTableStatusInit and advanced by HashTableSearchAll.
inline Hashtable_t *bh_table(Handle_t hHandle)
{
    return (Hashtable_t *)hHandle;
}

// The hash is computed anew on each call, so a key must hash the same when its bucket is locked,
// used and unlocked.
inline HashEntry_t *bh_entry(Hashtable_t *table, Handle_t key)
{
    return &table->pTable[table->fnHash(key)];
}

// Position the scan at the head of the first non-empty bucket from dwFrom.
void bh_seek(HashTableStatus_t *status, Hashtable_t *table, Size_t dwFrom)
{
    for (Size_t i = dwFrom; i < table->dwBuckets; i++) {
        if (table->pTable[i].pHashNode != NULL) {
            status->dwCurBucket = i;
            status->hCurNode = table->pTable[i].pHashNode;
            return;
        }
    }
    // Also reached when dwFrom is already past the last bucket; the NULL node is what ends the
    // scan.
    status->dwCurBucket = table->dwBuckets;
    status->hCurNode = NULL;
}

} // namespace

Handle_t HashTableInitTable(Size_t dwBuckets, HashCodeFN_t fnHash, HashCmpFN_t fnCmp, MemoryContext mctx,
                            RWLockType_t dwRWLockType)
{
    Hashtable_t *table = (Hashtable_t *)MemoryContextAlloc(mctx, sizeof(Hashtable_t));
    if (table == NULL)
        return NULL;
    // The zeroed memory gives every bucket an empty chain.
    HashEntry_t *entries = (HashEntry_t *)MemoryContextAllocZero(mctx, sizeof(HashEntry_t) * dwBuckets);
    if (entries == NULL) {
        OSFreeHeap(table);
        return NULL;
    }
    for (Size_t i = 0; i < dwBuckets; i++)
        OSInitializeMutex(&entries[i].rwlHashBucket, dwRWLockType, (Id32_t)i, (Id32_t)-1);
    table->pTable = entries;
    table->dwBuckets = dwBuckets;
    table->pMctx = mctx;
    table->fnHash = fnHash;
    table->fnCmp = fnCmp;
    return table;
}

void HashTableDestroy(Handle_t hHandle)
{
    Hashtable_t *table = bh_table(hHandle);
    if (table == NULL)
        return;
    // The locks live inside the bucket array, so they are destroyed before it is freed.
    for (Size_t i = 0; i < table->dwBuckets; i++)
        OSDestroyMutex(&table->pTable[i].rwlHashBucket);
    OSFreeHeap(table->pTable);
    OSFreeHeap(table);
}

void HashTableLockBucket(Handle_t hHandle, Handle_t key, Bool_t bShared)
{
    HashEntry_t *entry = bh_entry(bh_table(hHandle), key);
    if (bShared)
        OSAcquireMutexS(&entry->rwlHashBucket, "HashTableLockBucket");
    else
        OSAcquireMutexX(&entry->rwlHashBucket, "HashTableLockBucket");
}

void HashTableUnLockBucket(Handle_t hHandle, Handle_t key)
{
    OSReleaseMutex(&bh_entry(bh_table(hHandle), key)->rwlHashBucket);
}

// NULL means not found, so a value stored as NULL looks the same as a missing key.
Handle_t HashTableSearch(Handle_t hHandle, Handle_t key)
{
    Hashtable_t *table = bh_table(hHandle);
    for (HashSNode_t *node = bh_entry(table, key)->pHashNode; node != NULL; node = node->pNext) {
        if (table->fnCmp(node->hKey, key))
            return node->hValue;
    }
    return NULL;
}

// A key already present keeps its old value, which is returned with *pbInsert FALSE. If no node
// can be allocated the result is NULL, also with FALSE, so the two cases differ in the returned
// handle.
Handle_t HashTableInsert(Handle_t hHandle, Handle_t hValue, Handle_t key, Bool_t *pbInsert)
{
    Hashtable_t *table = bh_table(hHandle);
    HashEntry_t *entry = bh_entry(table, key);
    for (HashSNode_t *node = entry->pHashNode; node != NULL; node = node->pNext) {
        if (table->fnCmp(node->hKey, key)) {
            *pbInsert = FALSE;
            return node->hValue;
        }
    }
    HashSNode_t *node = (HashSNode_t *)MemoryContextAlloc(table->pMctx, sizeof(HashSNode_t));
    if (node == NULL) {
        *pbInsert = FALSE;
        return NULL;
    }
    node->hKey = key;
    node->hValue = hValue;
    // New nodes go to the front, and the rest of the chain is attached before the head changes.
    node->pNext = entry->pHashNode;
    entry->pHashNode = node;
    *pbInsert = TRUE;
    return hValue;
}

Bool_t HashTableDelete(Handle_t hHandle, Handle_t key)
{
    Hashtable_t *table = bh_table(hHandle);
    // link is the address of the pointer leading to the current node, first the bucket head and
    // then a pNext, so the first node is unlinked like the others.
    HashSNode_t **link = &bh_entry(table, key)->pHashNode;
    for (HashSNode_t *node = *link; node != NULL; link = &node->pNext, node = *link) {
        if (table->fnCmp(node->hKey, key)) {
            *link = node->pNext;
            OSFreeHeap(node);
            return TRUE;
        }
    }
    return FALSE;
}

void HashTableStatusInit(HashTableStatus_t *pHTStatus, Handle_t hHashTable)
{
    pHTStatus->hHashTable = hHashTable;
    bh_seek(pHTStatus, bh_table(hHashTable), 0);
}

// Steps the cursor before returning: with A and B in bucket 0 and C in bucket 3, it returns A,
// then B, then seeks from bucket 1 to C. After A is returned the cursor stands on B, so deleting B
// at that point would leave it on a freed node.
Handle_t HashTableSearchAll(HashTableStatus_t *pHTStatus)
{
    HashSNode_t *node = (HashSNode_t *)pHTStatus->hCurNode;
    if (node == NULL)
        return NULL;
    Handle_t hValue = node->hValue;
    if (node->pNext != NULL)
        pHTStatus->hCurNode = node->pNext;
    else
        bh_seek(pHTStatus, bh_table(pHTStatus->hHashTable), pHTStatus->dwCurBucket + 1);
    return hValue;
}
