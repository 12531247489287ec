// Dynamic hash table (HTAB): fixed-size entries found by a key at the start
// of each entry, growing one bucket at a time (linear hashing).
//
// Buckets are reached through a directory of segment pointers; each segment
// is an array of ssize bucket heads, so bucket b is slot b & (ssize - 1) of
// segment b >> sshift.  An insertion that pushes nentries / (max_bucket + 1)
// over the fill factor splits exactly one bucket; the directory doubles
// when it is full (unless max_dsize fixes it).  Elements are allocated 32 at
// a time and recycled through a free list; nothing is given back before the
// table's own memory context is deleted by hash_destroy.
//
// A table takes no locks: a table shared between threads is serialised by
// its users.  The saved position of HASH_FIND_SAVE / HASH_REMOVE_SAVED is one
// slot for the whole process (guarded so that concurrent users cannot tear
// it): the two calls must be on the same table with no other HASH_FIND_SAVE
// in between anywhere in the process.
#pragma once

#include "os/types.h"
#include "src/utils/mmgr/mcxt.h"

// Recorded errors (module QRY).
constexpr Uint32_t HASH_ERR_BAD_ACTION = 0x32000005;      // action of 5 or more
constexpr Uint32_t HASH_ERR_MISSING_SEGMENT = 0x42000007; // directory slot empty for a live bucket

// Defaults.
#define DEF_SEGSIZE 256
#define DEF_SEGSIZE_SHIFT 8
#define DEF_DIRSIZE 256
#define DEF_FFACTOR 1
#define HASH_ELEMENTS_PER_ALLOC 32

// hash_create flags: which HASHCTL fields to take.
#define HASH_SEGMENT 0x002
#define HASH_DIRSIZE 0x004
#define HASH_FFACTOR 0x008
#define HASH_FUNCTION 0x010
#define HASH_ELEM 0x020
#define HASH_ALLOC 0x100
#define HASH_CONTEXT 0x200
#define HASH_COMPARE 0x400

#define NO_MAX_DSIZE (-1)

typedef Uint32_t (*HashValueFunc)(const void *key, Size_t keysize);
typedef int (*HashCompareFunc)(const void *key1, const void *key2, Size_t keysize);
typedef void *(*HashAllocFunc)(MemoryContext context, Size_t size);

typedef struct HASHELEMENT {
    struct HASHELEMENT *link; // next in the bucket chain or the free list
} HASHELEMENT;

// The entry follows its element header.
#define ELEMENTKEY(helem) ((void *)(((char *)(helem)) + sizeof(HASHELEMENT)))
#define ELEMENT_FROM_KEY(key) ((HASHELEMENT *)(((char *)(key)) - sizeof(HASHELEMENT)))

typedef HASHELEMENT *HASHBUCKET;
typedef HASHBUCKET *HASHSEGMENT;

typedef struct HASHHDR {
    Int_t dsize;         // directory slots
    Int_t ssize;         // buckets per segment
    Int_t sshift;        // log2(ssize)
    Uint32_t max_bucket; // highest bucket in use
    Uint32_t high_mask;
    Uint32_t low_mask;
    Int_t ffactor; // fill factor
    Int_t nentries;
    Int_t nsegs; // segments allocated
    Size_t keysize;
    Size_t entrysize; // key included
    Int_t max_dsize;  // NO_MAX_DSIZE lets the directory grow
    HASHELEMENT *freeList;
} HASHHDR;

typedef struct HTAB {
    HASHHDR *hctl;
    HASHSEGMENT *dir;
    HashValueFunc hash;
    HashCompareFunc match;
    HashAllocFunc alloc;
    Bool_t bIsGlobalHash; // the table lives in the process-wide tree
    MemoryContext hcxt;   // the table's own context
    String_t tabname;     // stored after the record
    Bool_t isshared;      // always FALSE
} HTAB;

typedef struct HASHCTL {
    Int_t ssize;
    Int_t dsize;
    Int_t ffactor;
    HashValueFunc hash;
    HashCompareFunc match;
    Size_t keysize;
    Size_t entrysize;
    Int_t max_dsize;
    HashAllocFunc alloc;
    HASHSEGMENT *dir;   // not read
    HASHHDR *hctl;      // not read
    MemoryContext hcxt; // parent of the table's context
} HASHCTL;

typedef enum HASHACTION {
    HASH_FIND = 0,
    HASH_ENTER = 1,
    HASH_REMOVE = 2,
    HASH_FIND_SAVE = 3,
    HASH_REMOVE_SAVED = 4,
} HASHACTION;

typedef struct HASH_SEQ_STATUS {
    HTAB *hashp;
    Uint32_t curBucket;
    HASHELEMENT *curEntry; // next element to return, or NULL
} HASH_SEQ_STATUS;

HTAB *hash_create(Bool_t bIsGlobalHash, const char *tabname, Int_t nelem, HASHCTL *info, Int_t flags);
void hash_destroy(HTAB *hashp);
// action is a HASHACTION value; anything else records HASH_ERR_BAD_ACTION.
void *hash_search(HTAB *hashp, const void *keyPtr, Int_t action, Bool_t *foundPtr);
void hash_seq_init(HASH_SEQ_STATUS *status, HTAB *hashp);
void *hash_seq_search(HASH_SEQ_STATUS *status);
Int_t hash_select_dirsize(Int_t num_entries);
Int_t my_log2(Int_t num);
int string_compare(const void *key1, const void *key2, Size_t keysize);
// The default allocator: MemoryContextAlloc in the table's context.
void *DynaHashAlloc(MemoryContext context, Size_t size);
