// Element allocator: a fixed pool of equal-sized elements handed out by
// index.
//
// One array holds every element; element i lies at i * (element stride) from
// the array's start and its id is i.  Each element is a 24-byte head followed
// by the body the caller asked for:
//
//   offset  width  field
//   0       8      nextFreeEle   next element of the free list (free only)
//   8       8      lwWrap        1 while allocated, 0 while free
//   16      4      dwEntryId     array number, always 0
//   20      4      (padding)
//   24      n      element body (n = element size rounded up to 8 bytes, so
//                  that every body is 8-byte aligned)
//
// The free list is last in, first out; a fresh pool hands out ids 0, 1, 2,
// ... in order.  The pool never grows: dea_alloc waits in 10 ms sleeps while
// every element is taken.  The free list and counters are guarded by
// spinEntry; lwWrap is read by dea_get without the lock (atomically).
#pragma once

#include "os/types.h"
#include "src/os/os_mutex.h"

#define DEA_MAX_ENTRIES 32

typedef void (*ElementDef)(void *pElement, Handle_t hCallback);

typedef struct tagAbsElement {
    struct tagAbsElement *nextFreeEle;
    Count64_t lwWrap;
    Count32_t dwEntryId;
} AbsElement_t, *AbsElementP_t;

static_assert(sizeof(AbsElement_t) == 24, "element head is 24 bytes");
static_assert(offsetof(AbsElement_t, lwWrap) == 8 && offsetof(AbsElement_t, dwEntryId) == 16);

typedef struct tagDea {
    void *aEleEntry[DEA_MAX_ENTRIES]; // only the first array is used
    Count64_t lwEleCount;
    Count64_t lwFreeEleCount;
    volatile Uint32_t lwStatAllocCount;
    volatile Uint32_t lwStatFreeCount;
    AbsElementP_t pFreeEle;
    Size32_t dwElementSize; // body size as asked
    Count32_t dwInitNum;
    Count32_t dwFirstExtendNum; // recorded only
    ElementDef fnElementCreate;
    Handle_t hCreateCallback;
    ElementDef fnElementDestroy;
    Handle_t hDestroyCallback;
    SpinLock_t spinEntry;
} Dea_t, *DeaP_t;

// Creates the pool from the global heap and runs the create function on
// every element body in index order; NULL (nothing kept) on a failure.
DeaP_t dea_create(Size32_t dwElementSize, Count32_t dwInitNum, Count32_t dwFirstExtendNum,
                  ElementDef fnCreate, Handle_t hCreateCallback, ElementDef fnDestroy,
                  Handle_t hDestroyCallback);
// Takes a free element, waiting while none is free; *plwWrap (when given)
// receives the element's wrap value.
Id_t dea_alloc(DeaP_t pDea, Count64_t *plwWrap);
// Returns an element to the free list.  Freeing an element that is free or
// out of range is ignored.
void dea_free(DeaP_t pDea, Id_t dwId, Thread_t dwThreadId, Handle_t hSpare);
// The body of an allocated element; NULL when the id is out of range or the
// element is free.
void *dea_get(DeaP_t pDea, Id_t dwId, Count64_t lwWrap);
// Frees the array and the head; the destroy function is not called.
void dea_destroy(DeaP_t pDea);

// The body of element dwId, allocated or not (the caller knows the id is in
// range); the hot path of the resource locks.
void *dea_body(DeaP_t pDea, Id_t dwId);
