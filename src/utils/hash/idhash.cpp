// Id hash: 64-bit ids to pointers, growing to 2 x capacity + 1 buckets.
#include "src/utils/hash/idhash.h"

#include <cstring>

#include "src/os/os_heap.h"

namespace {

// Each bucket holds a singly linked chain, and lookup, presence test and insertion share one chain
// walk. Creation makes a record with no bucket array and lets the rehash step allocate the first
// one, so the capacity in use is always odd and never zero. Insertion grows the table before it
// links a new entry at the head of its chain. Clearing disposes of values and entries but keeps
// the bucket array, which freeing then releases together with the record.
constexpr float IDHASH_DEFAULT_LOAD_FACTOR = 0.75f;

inline IdHashtableData_t *ih_table(IdHashtable_t h)
{
    return (IdHashtableData_t *)h;
}

inline Size_t ih_bucket(const IdHashtableData_t *table, Id_t idKey)
{
    // The mask drops bit 31 and everything above it, so ids that differ only there share a bucket:
    // with 33 buckets, 5 and 0x80000005 both land in bucket 5.
    return (Size_t)(idKey & 0x7FFFFFFF) % table->dwCapacity;
}

IdHashEntry_t *ih_find(const IdHashtableData_t *table, Id_t idKey)
{
    for (IdHashEntry_t *entry = table->ppTable[ih_bucket(table, idKey)]; entry != NULL;
         entry = entry->pNext) {
        if (entry->idKey == idKey)
            return entry;
    }
    return NULL;
}

bool ih_rehash(IdHashtableData_t *table)
{
    // A capacity of 16 becomes 33 and, at load factor 0.75, the threshold 24. A capacity of 0
    // becomes 1 with threshold 0, so the first insertion grows the table again, to 3.
    Size_t dwNewCapacity = table->dwCapacity * 2 + 1;
    IdHashEntry_t **ppNew =
        (IdHashEntry_t **)OSCallocHeap(OS_g_hGlobalHeap, sizeof(IdHashEntry_t *) * dwNewCapacity);
    // No field has changed yet, so a failed allocation leaves the old table usable.
    if (ppNew == NULL)
        return false;
    IdHashEntry_t **ppOld = table->ppTable;
    Size_t dwOldCapacity = table->dwCapacity;
    table->ppTable = ppNew;
    table->dwCapacity = dwNewCapacity;
    table->dwThreshold = (Size_t)((float)dwNewCapacity * table->fLoadFactor);
    if (ppOld != NULL) {
        for (Size_t i = dwOldCapacity; i-- > 0;) {
            IdHashEntry_t *entry = ppOld[i];
            while (entry != NULL) {
                // The link is saved first because the entry itself is moved, not copied, and its
                // pNext is overwritten.
                IdHashEntry_t *next = entry->pNext;
                Size_t b = ih_bucket(table, entry->idKey);
                entry->pNext = ppNew[b];
                ppNew[b] = entry;
                entry = next;
            }
        }
        OSFreeHeap(ppOld);
    }
    return true;
}

} // namespace

IdHashtable_t UTILIdHashNew(Size_t dwInitCapacity, float fLoadFactor)
{
    // Written as a negated test so that NaN also falls back to the default.
    if (!(fLoadFactor > 0.0f) || fLoadFactor > 1.0f)
        fLoadFactor = IDHASH_DEFAULT_LOAD_FACTOR;
    IdHashtableData_t *table = (IdHashtableData_t *)OSCallocHeap(OS_g_hGlobalHeap, sizeof(IdHashtableData_t));
    if (table == NULL)
        return NULL;
    table->ppTable = NULL;
    table->dwCapacity = dwInitCapacity;
    table->fLoadFactor = fLoadFactor;
    table->dwThreshold = (Size_t)((float)dwInitCapacity * fLoadFactor);
    table->dwCount = 0;
    // This allocates the first array, so a request for 100 gives 201 buckets.
    if (!ih_rehash(table)) {
        OSFreeHeap(table);
        return NULL;
    }
    return table;
}

Handle_t UTILIdHashGetItem(IdHashtable_t hIdHash, Id_t idKey)
{
    IdHashEntry_t *entry = ih_find(ih_table(hIdHash), idKey);
    // NULL also comes back for a key stored with a NULL value; UTILIdHashContains tells the two
    // apart.
    return entry != NULL ? entry->hValue : NULL;
}

Bool_t UTILIdHashContains(IdHashtable_t hIdHash, Id_t idKey)
{
    return ih_find(ih_table(hIdHash), idKey) != NULL ? TRUE : FALSE;
}

Handle_t UTILIdHashPutItem(IdHashtable_t hIdHash, Id_t idKey, Handle_t hValue)
{
    IdHashtableData_t *table = ih_table(hIdHash);
    IdHashEntry_t *entry = ih_find(table, idKey);
    if (entry != NULL) {
        Handle_t hOld = entry->hValue;
        entry->hValue = hValue;
        return hOld;
    }
    if (table->dwCount >= table->dwThreshold && !ih_rehash(table))
        return NULL;
    entry = (IdHashEntry_t *)OSAllocHeap(OS_g_hGlobalHeap, sizeof(IdHashEntry_t));
    if (entry == NULL)
        return NULL;
    // The bucket is computed after any rehash, since growth changes the modulus.
    Size_t b = ih_bucket(table, idKey);
    entry->idKey = idKey;
    entry->hValue = hValue;
    entry->pNext = table->ppTable[b];
    table->ppTable[b] = entry;
    table->dwCount++;
    return NULL;
}

void UTILIdHashClear(IdHashtable_t hIdHash, IdHashDicardFN_t fnDiscard)
{
    IdHashtableData_t *table = ih_table(hIdHash);
    for (Size_t i = 0; i < table->dwCapacity; i++) {
        IdHashEntry_t *entry = table->ppTable[i];
        while (entry != NULL) {
            IdHashEntry_t *next = entry->pNext;
            if (entry->hValue != NULL) {
                if (fnDiscard != NULL)
                    fnDiscard(entry->hValue);
                else
                    OSFreeHeap(entry->hValue);
            }
            OSFreeHeap(entry);
            entry = next;
        }
        table->ppTable[i] = NULL;
    }
    table->dwCount = 0;
}

void UTILIdHashFree(IdHashtable_t hIdHash, IdHashDicardFN_t fnDiscard)
{
    if (hIdHash == NULL)
        return;
    // Clearing walks the bucket array, so it must come before that array is freed.
    UTILIdHashClear(hIdHash, fnDiscard);
    IdHashtableData_t *table = ih_table(hIdHash);
    OSFreeHeap(table->ppTable);
    OSFreeHeap(table);
}
