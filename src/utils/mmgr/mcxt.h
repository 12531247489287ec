// Memory contexts: named nodes of a tree of allocation arenas.
//
// Every context below a top context owns one heap (src/os/os_heap.h);
// everything allocated in a context lives in that heap and goes when the
// context is reset or deleted.  Two kinds of tree exist:
//   - a per-thread tree, rooted at the thread's top context
//     (MemoryContextInit / MemoryContextFinal), whose records, heap cache and
//     top-context allocations live in the thread's top heap "ThreadTopHeap";
//     its contexts use private heaps and are touched by that thread only;
//   - the process-wide tree rooted at GlobalTopMemoryContext
//     (GlobalMemoryContextInit), whose records live in the process top heap
//     "OSGlobalProcessHeap" and whose contexts use shared, serialised heaps;
//     changes to its links are made under g_spinProcMemoryContext.
// A thread keeps up to 16 emptied heaps of deleted contexts for reuse.
// The three size arguments of the creation functions have no effect.
#pragma once

#include "os/types.h"

// Error codes recorded (elog_finish) by the memory contexts, module MMGR.
constexpr Uint32_t MMGR_ERR_NO_HEAP = 0x33600004;              // heap cannot be created / missing
constexpr Uint32_t MMGR_ERR_NO_RECORD = 0x33600005;            // context record or cache cannot be allocated
constexpr Uint32_t MMGR_ERR_BAD_SIZE = 0x33600006;             // size 0 or 2^40 and more (thread context)
constexpr Uint32_t MMGR_ERR_OUT_OF_MEMORY = 0x3360000A;        // allocation failed (thread context)
constexpr Uint32_t MMGR_ERR_GLOBAL_OUT_OF_MEMORY = 0x0B60000F; // allocation failed (process-wide)
constexpr Uint32_t MMGR_ERR_GLOBAL_BAD_SIZE = 0x0B600012;      // invalid size (process-wide)
constexpr Uint32_t MMGR_ERR_GLOBAL_NO_HEAP = 0x0B600013;   // process-wide heap missing; empty report stack
constexpr Uint32_t MMGR_ERR_GLOBAL_NO_RECORD = 0x0B600014; // process-wide record cannot be allocated

// Largest valid allocation is MMGR_MAX_ALLOC_SIZE - 1 bytes.
constexpr Size_t MMGR_MAX_ALLOC_SIZE = (Size_t)1 << 40;
// Spare heaps a thread keeps from deleted contexts.
constexpr Size_t MMGR_HEAP_CACHE_SIZE = 16;

typedef struct MemoryContextData *MemoryContext;

typedef struct MemoryContextData {
    Bool8_t globalcontext;  // TRUE: a context of the process-wide tree
    Bool8_t isReset;        // TRUE: nothing allocated since creation or the last reset
    Handle_t ContextHandle; // the heap serving the context's allocations
    MemoryContext parent;
    MemoryContext firstchild; // newest child first
    MemoryContext nextchild;  // next older sibling
    char *name;               // stored directly after the record
} MemoryContextData;

// The thread's heap cache: spare heaps pushed and popped at dwSize (LIFO).
typedef struct MemoryContextHandleCacheData {
    Size_t dwSize;
    Handle_t ahContext[MMGR_HEAP_CACHE_SIZE];
} MemoryContextHandleCacheData, *MemoryContextHandleCache;

// Saved pair of the thread's transaction and query contexts.
typedef struct UtilsResData {
    MemoryContext TopTransactionContext;
    MemoryContext QueryContext;
} UtilsResData, *UtilsRes;

// One line of the size report.
typedef struct MemoryContextInfo {
    String_t name;
    String_t parent; // "Null" where there is none
    String_t firstchild;
    String_t nextchild;
    Size64_t totalsize;  // KiB, with all descendants
    Size64_t singlesize; // KiB, the context alone
} MemoryContextInfo;

#define CONTEXT_INFO_STACK_CHUNK 20

// A chunk of the report stack; entries fill from index 19 down to 0.
typedef struct ContextInfo_Stack {
    Int_t top; // 20: empty chunk
    MemoryContextInfo contextinfo[CONTEXT_INFO_STACK_CHUNK];
    struct ContextInfo_Stack *next; // older, full chunk
} ContextInfo_Stack;

extern MemoryContext GlobalTopMemoryContext;
extern MemoryContext CacheMemoryContext;
extern MemoryContext TinyRelationCacheContext;

// Set-up and tear-down.
void GlobalMemoryContextInit(void);
// TRUE when the whole thread tree (top, error and conversion contexts) exists.
Bool_t MemoryContextInit(void);
void MemoryContextFinal(void);

// Creation; NULL on failure.
MemoryContext AllocSetContextCreate(MemoryContext parent, const char *name, Size_t minContextSize,
                                    Size_t initBlockSize, Size_t maxBlockSize);
MemoryContext GlobalAllocSetContextCreate(MemoryContext parent, const char *name, Size_t minContextSize,
                                          Size_t initBlockSize, Size_t maxBlockSize);
MemoryContext MemoryContextCreateFromParent(MemoryContext parent, const char *name, Size_t minContextSize,
                                            Size_t initBlockSize, Size_t maxBlockSize);

// Allocation.
void *MemoryContextAlloc(MemoryContext context, Size_t size);
void *MemoryContextAllocSafe(MemoryContext context, Size_t size);
void *MemoryContextAllocZero(MemoryContext context, Size_t size);
void *MemoryContextAllocZeroAligned(MemoryContext context, Size_t size);
char *MemoryContextStrdup(MemoryContext context, const char *string);
void *repalloc(void *pointer, Size_t size);
MemoryContext MemoryContextSwitchTo(MemoryContext context);
Bool_t MemoryContextContains(MemoryContext context, void *pointer);
Size_t GetMemoryChunkSpace(void *pointer);

// Reset and delete.
void MemoryContextReset(MemoryContext context);
void MemoryContextResetAndDeleteChildren(MemoryContext context);
void MemoryContextDelete(MemoryContext context);
void GlobalMemoryContextDelete(MemoryContext context);
void GlobalMemoryContextResetAndDeleteChildren(MemoryContext context);

// Save and restore of the thread's transaction and query contexts.
UtilsRes UtilsPrePushXRes(MemoryContext context);
void UtilsPushXRes(UtilsRes save);
void UtilsPopXRes(UtilsRes save);

// Size reports.
Int_t GetMemoryContextSize(MemoryContext context);
String_t GetMemoryContextInfo(MemoryContext context, Bool_t bFormat);
void ContextInfo_Stack_Init(ContextInfo_Stack *stack);
Bool_t ContextInfo_Stack_Empty(ContextInfo_Stack *stack);
// Push and pop work on the current chunk, which they may replace.
void ContextInfo_Stack_Push(ContextInfo_Stack **stack, const MemoryContextInfo *info);
Bool_t ContextInfo_Stack_Top(ContextInfo_Stack *stack, MemoryContextInfo *info);
void ContextInfo_Stack_Pop(ContextInfo_Stack **stack);
ContextInfo_Stack *ContextInfo_Stack_Insert(ContextInfo_Stack *stack);
void GetSubMemoryContextInfo(MemoryContext context, ContextInfo_Stack **stack);
void GetAddedMemoryInfo(ContextInfo_Stack **stack);
