// Id hash: 64-bit ids to pointers, no lock (users serialise access).
//
// A key's bucket is (idKey & 0x7FFFFFFF) mod dwCapacity; keys compare on all
// 64 bits.  When a new key arrives with dwCount at dwThreshold the table
// rehashes to 2 x capacity + 1 buckets first.  The record, the bucket array
// and the entries come from the process-wide heap.
#pragma once

#include "os/types.h"

typedef Handle_t IdHashtable_t;
typedef void (*IdHashDicardFN_t)(Handle_t hValue);

typedef struct _tagIdHashEntry {
    Id_t idKey;
    Handle_t hValue;
    struct _tagIdHashEntry *pNext;
} IdHashEntry_t;

typedef struct tagIdHashtable {
    IdHashEntry_t **ppTable;
    Size_t dwCapacity;
    Size_t dwCount;
    Size_t dwThreshold;
    float fLoadFactor;
} IdHashtableData_t;

// A load factor not in (0, 1] is taken as 0.75.
IdHashtable_t UTILIdHashNew(Size_t dwInitCapacity, float fLoadFactor);
Handle_t UTILIdHashGetItem(IdHashtable_t hIdHash, Id_t idKey);
// TRUE when the key is present (its value may be NULL).
Bool_t UTILIdHashContains(IdHashtable_t hIdHash, Id_t idKey);
// The previous value of an existing key; NULL for a new key or when the
// addition fails for want of memory (the table is then unchanged).
Handle_t UTILIdHashPutItem(IdHashtable_t hIdHash, Id_t idKey, Handle_t hValue);
// NULL fnDiscard returns each non-NULL value to its heap.
void UTILIdHashClear(IdHashtable_t hIdHash, IdHashDicardFN_t fnDiscard);
void UTILIdHashFree(IdHashtable_t hIdHash, IdHashDicardFN_t fnDiscard);
