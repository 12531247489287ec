// Memory contexts: creation, allocation, reset and deletion.
#include "src/utils/mmgr/mcxt.h"

#include <atomic>
#include <cstring>

#include "os/threadvar.h"
#include "src/utils/util/ut_threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/os/os_mutex.h"

MemoryContext GlobalTopMemoryContext = NULL;
MemoryContext CacheMemoryContext = NULL;
MemoryContext TinyRelationCacheContext = NULL;

// The process top heap: records of the process-wide tree and the
// allocations of GlobalTopMemoryContext itself.
static Handle_t g_hProcessTopHeap = NULL;
// Guards the links of the process-wide tree.
SpinLock_t g_spinProcMemoryContext;

namespace {

// isReset of a process-wide context is written by every thread that
// allocates in it, so it is only ever touched atomically.
inline bool mcxt_is_reset(MemoryContext context)
{
    return std::atomic_ref<Bool8_t>(context->isReset).load(std::memory_order_relaxed) != FALSE;
}

inline void mcxt_set_reset(MemoryContext context, Bool8_t bReset)
{
    std::atomic_ref<Bool8_t>(context->isReset).store(bReset, std::memory_order_relaxed);
}

inline bool mcxt_size_valid(Size_t size)
{
    return size != 0 && size < MMGR_MAX_ALLOC_SIZE;
}

// Records a code the way code of this lineage does: elog_start and
// elog_finish keep only the code.  With bAfterHeapText the heap's own
// failure text is formed first, so that it stays the thread's error text.
void mcxt_report(Uint32_t dwCode, bool bAfterHeapText, const char *szFunc)
{
    if (bAfterHeapText)
        (void)ELOGGetLastErrorMsg();
    elog_start(__FILE__, __LINE__, szFunc);
    elog_finish(dwCode, "%s", szFunc);
}

MemoryContextHandleCache mcxt_cache(void)
{
    return UTVars()->pchContextCache;
}

// Record with room for the name, cleared, name copied after it.
MemoryContext mcxt_new_record(Handle_t hHeap, const char *name)
{
    if (hHeap == NULL)
        return NULL;
    Size_t dwNameLen = strlen(name);
    MemoryContext context = (MemoryContext)OSAllocHeap(hHeap, sizeof(MemoryContextData) + dwNameLen + 1);
    if (context == NULL)
        return NULL;
    memset(context, 0, sizeof(MemoryContextData));
    context->name = (char *)(context + 1);
    memcpy(context->name, name, dwNameLen + 1);
    return context;
}

// Takes a spare heap from the thread's cache (reset), or NULL when empty.
Handle_t mcxt_take_cached_heap(void)
{
    MemoryContextHandleCache cache = mcxt_cache();
    if (cache == NULL || cache->dwSize == 0)
        return NULL;
    cache->dwSize--;
    Handle_t hHeap = cache->ahContext[cache->dwSize];
    cache->ahContext[cache->dwSize] = NULL;
    OSResetHeap(hHeap);
    return hHeap;
}

void mcxt_link_child(MemoryContext parent, MemoryContext context)
{
    context->parent = parent;
    context->nextchild = parent->firstchild;
    parent->firstchild = context;
}

void mcxt_unlink(MemoryContext context)
{
    MemoryContext parent = context->parent;
    if (parent == NULL)
        return;
    if (parent->firstchild == context) {
        parent->firstchild = context->nextchild;
    } else {
        for (MemoryContext sibling = parent->firstchild; sibling != NULL; sibling = sibling->nextchild) {
            if (sibling->nextchild == context) {
                sibling->nextchild = context->nextchild;
                break;
            }
        }
    }
    context->nextchild = NULL;
}

// Empties one context's heap.  A context without a parent shares its heap
// with the records of its whole tree (the thread's or the process top heap),
// so its heap is never reset: its own allocations live until the tree ends.
void mcxt_reset_one(MemoryContext context)
{
    if (!mcxt_is_reset(context)) {
        if (context->parent != NULL && context->ContextHandle != NULL)
            OSResetHeap(context->ContextHandle);
    }
    mcxt_set_reset(context, TRUE);
}

// Deletes one context that has no children left.
void mcxt_delete_one(MemoryContext context)
{
    if (context->parent == NULL) {
        // A top context: its heap holds its own record.
        if (context->ContextHandle != NULL)
            OSDropHeap(context->ContextHandle);
        return;
    }
    Handle_t hHeap = context->ContextHandle;
    MemoryContextHandleCache cache = context->globalcontext ? NULL : mcxt_cache();
    if (cache != NULL && hHeap != NULL && cache->dwSize < MMGR_HEAP_CACHE_SIZE) {
        cache->ahContext[cache->dwSize++] = hHeap;
        OSResetHeap(hHeap);
    } else if (hHeap != NULL) {
        OSDropHeap(hHeap);
    }
    context->ContextHandle = NULL;
    OSFreeHeap(context);
}

// Post-order deletion of the subtree below context and of context itself;
// the caller has unlinked context from its parent.
void mcxt_delete_subtree(MemoryContext context)
{
    MemoryContext node = context;
    for (;;) {
        while (node->firstchild != NULL)
            node = node->firstchild;
        if (node == context)
            break;
        MemoryContext parent = node->parent;
        parent->firstchild = node->nextchild;
        MemoryContext next = node->nextchild != NULL ? node->nextchild : parent;
        mcxt_delete_one(node);
        node = next;
    }
    mcxt_delete_one(context);
}

void mcxt_delete_children(MemoryContext context)
{
    while (context->firstchild != NULL) {
        MemoryContext child = context->firstchild;
        mcxt_unlink(child);
        mcxt_delete_subtree(child);
    }
}

} // namespace

void GlobalMemoryContextInit(void)
{
    OSInitializeMutex(&g_spinProcMemoryContext, SPIN_MMGR_PROC_MEM, (Id32_t)-1, (Id32_t)-1);
    g_hProcessTopHeap = OSCreateHeap("OSGlobalProcessHeap", 0);
    if (g_hProcessTopHeap == NULL)
        mcxt_report(MMGR_ERR_NO_HEAP, true, "GlobalMemoryContextInit");
    GlobalTopMemoryContext = GlobalAllocSetContextCreate(NULL, "GlobalTopMemoryContext", 0, 0, 0);
}

Bool_t MemoryContextInit(void)
{
    UtilsThreadVarP_t vars = UTVars();

    vars->hThreadTopHeap = OSCreateHeap("ThreadTopHeap", OS_HEAP_TYPE_PRIVATE);
    if (vars->hThreadTopHeap == NULL) {
        mcxt_report(MMGR_ERR_NO_HEAP, true, "MemoryContextInit");
        return FALSE;
    }
    vars->pchContextCache = NULL;

    vars->pTopMemoryContext = AllocSetContextCreate(NULL, "gt_pTopMemoryContext", 0, 0, 0);
    if (vars->pTopMemoryContext == NULL) {
        // Nothing can live without a top context: give the tree up.
        OSDropHeap(vars->hThreadTopHeap);
        vars->hThreadTopHeap = NULL;
        return FALSE;
    }
    vars->pCurrentMemoryContext = vars->pTopMemoryContext;

    MemoryContextHandleCache cache =
        (MemoryContextHandleCache)OSAllocHeap(vars->hThreadTopHeap, sizeof(MemoryContextHandleCacheData));
    if (cache == NULL) {
        // Without a cache every deleted context drops its heap.
        mcxt_report(MMGR_ERR_NO_RECORD, true, "MemoryContextInit");
    } else {
        memset(cache, 0, sizeof(*cache));
        vars->pchContextCache = cache;
    }

    vars->pErrorContext = AllocSetContextCreate(vars->pTopMemoryContext, "gt_pErrorContext", 0, 0, 0);
    vars->pConvEncodingMemoryContext =
        AllocSetContextCreate(vars->pTopMemoryContext, "gt_pConvEncodingMemoryContext", 0, 0, 0);
    if (vars->pConvEncodingMemoryContext == NULL) {
        // Give the tree up: the top heap holds the records made so far.
        // The error context's own heap is not in the top heap.
        if (vars->pErrorContext != NULL && vars->pErrorContext->ContextHandle != NULL)
            OSDropHeap(vars->pErrorContext->ContextHandle);
        OSDropHeap(vars->hThreadTopHeap);
        vars->hThreadTopHeap = NULL;
        vars->pchContextCache = NULL;
        vars->pTopMemoryContext = NULL;
        vars->pCurrentMemoryContext = NULL;
        vars->pErrorContext = NULL;
        return FALSE;
    }

    if (vars->pErrorContext != NULL) {
        // Makes the error context's heap take its first page now, so that
        // reporting an error later does not start by needing memory.
        void *probe = MemoryContextAlloc(vars->pErrorContext, 8);
        if (probe != NULL)
            OSFreeHeap(probe);
    }
    return vars->pErrorContext != NULL && vars->pchContextCache != NULL;
}

void MemoryContextFinal(void)
{
    UtilsThreadVarP_t vars = UTVars();
    MemoryContext top = vars->pTopMemoryContext;
    if (top != NULL)
        mcxt_delete_children(top);

    MemoryContextHandleCache cache = vars->pchContextCache;
    if (cache != NULL) {
        for (Size_t i = 0; i < cache->dwSize; i++) {
            OSDropHeap(cache->ahContext[i]);
            cache->ahContext[i] = NULL;
        }
        cache->dwSize = 0;
        OSFreeHeap(cache);
        vars->pchContextCache = NULL;
    }

    if (vars->hThreadTopHeap != NULL)
        OSDropHeap(vars->hThreadTopHeap);
    vars->hThreadTopHeap = NULL;
    vars->pTopMemoryContext = NULL;
}

MemoryContext AllocSetContextCreate(MemoryContext parent, const char *name, Size_t, Size_t, Size_t)
{
    Handle_t hTopHeap = UTVars()->hThreadTopHeap;
    MemoryContext context = mcxt_new_record(hTopHeap, name);
    if (context == NULL) {
        mcxt_report(MMGR_ERR_NO_RECORD, true, "AllocSetContextCreate");
        return NULL;
    }
    if (parent != NULL) {
        Handle_t hHeap = mcxt_take_cached_heap();
        if (hHeap == NULL)
            hHeap = OSCreateHeap(name, OS_HEAP_TYPE_PRIVATE);
        if (hHeap == NULL) {
            mcxt_report(MMGR_ERR_NO_HEAP, true, "AllocSetContextCreate");
            OSFreeHeap(context);
            return NULL;
        }
        context->ContextHandle = hHeap;
        mcxt_link_child(parent, context);
    } else {
        context->ContextHandle = hTopHeap;
    }
    context->isReset = TRUE;
    return context;
}

MemoryContext GlobalAllocSetContextCreate(MemoryContext parent, const char *name, Size_t, Size_t, Size_t)
{
    MemoryContext context = mcxt_new_record(g_hProcessTopHeap, name);
    if (context == NULL) {
        mcxt_report(MMGR_ERR_GLOBAL_NO_RECORD, true, "GlobalAllocSetContextCreate");
        return NULL;
    }
    context->globalcontext = TRUE;
    if (parent != NULL) {
        Handle_t hHeap = OSCreateHeap(name, 0);
        if (hHeap == NULL) {
            mcxt_report(MMGR_ERR_GLOBAL_NO_HEAP, true, "GlobalAllocSetContextCreate");
            OSFreeHeap(context);
            return NULL;
        }
        context->ContextHandle = hHeap;
        context->isReset = TRUE;
        OSAcquireMutexX(&g_spinProcMemoryContext, "GlobalAllocSetContextCreate");
        mcxt_link_child(parent, context);
        OSReleaseMutexX(&g_spinProcMemoryContext);
    } else {
        context->ContextHandle = g_hProcessTopHeap;
        context->isReset = TRUE;
    }
    return context;
}

MemoryContext MemoryContextCreateFromParent(MemoryContext parent, const char *name, Size_t minContextSize,
                                            Size_t initBlockSize, Size_t maxBlockSize)
{
    if (parent->globalcontext)
        return GlobalAllocSetContextCreate(parent, name, minContextSize, initBlockSize, maxBlockSize);
    return AllocSetContextCreate(parent, name, minContextSize, initBlockSize, maxBlockSize);
}

void *MemoryContextAlloc(MemoryContext context, Size_t size)
{
    bool bGlobal = context->globalcontext != FALSE;
    if (!mcxt_size_valid(size)) {
        if (bGlobal) {
            mcxt_report(MMGR_ERR_GLOBAL_BAD_SIZE, false, "MemoryContextAlloc");
            return NULL;
        }
        mcxt_report(MMGR_ERR_BAD_SIZE, false, "MemoryContextAlloc");
    }
    void *p = OSAllocHeap(context->ContextHandle, size);
    if (p == NULL) {
        mcxt_report(bGlobal ? MMGR_ERR_GLOBAL_OUT_OF_MEMORY : MMGR_ERR_OUT_OF_MEMORY, true,
                    "MemoryContextAlloc");
        return NULL;
    }
    if (mcxt_is_reset(context))
        mcxt_set_reset(context, FALSE);
    return p;
}

void *MemoryContextAllocSafe(MemoryContext context, Size_t size)
{
    if (!mcxt_size_valid(size)) {
        mcxt_report(MMGR_ERR_GLOBAL_BAD_SIZE, false, "MemoryContextAllocSafe");
        return NULL;
    }
    void *p = OSAllocHeap(context->ContextHandle, size);
    if (p == NULL) {
        mcxt_report(MMGR_ERR_GLOBAL_OUT_OF_MEMORY, true, "MemoryContextAllocSafe");
        return NULL;
    }
    if (mcxt_is_reset(context))
        mcxt_set_reset(context, FALSE);
    return p;
}

void *MemoryContextAllocZero(MemoryContext context, Size_t size)
{
    void *p = MemoryContextAlloc(context, size);
    if (p != NULL)
        memset(p, 0, size);
    return p;
}

void *MemoryContextAllocZeroAligned(MemoryContext context, Size_t size)
{
    void *p = MemoryContextAlloc(context, size);
    if (p != NULL) {
        // Heap blocks are 16-byte aligned and hold at least size rounded up
        // to 8, so the word-wise clear stays inside the block.
        Uint64_t *pw = (Uint64_t *)p;
        for (Size_t i = 0; i < (size + 7) / 8; i++)
            pw[i] = 0;
    }
    return p;
}

char *MemoryContextStrdup(MemoryContext context, const char *string)
{
    Size_t dwLen = strlen(string) + 1;
    char *p = (char *)MemoryContextAlloc(context, dwLen);
    if (p != NULL)
        memcpy(p, string, dwLen);
    return p;
}

void *repalloc(void *pointer, Size_t size)
{
    if (!mcxt_size_valid(size))
        mcxt_report(MMGR_ERR_BAD_SIZE, false, "repalloc");
    void *p = OSReallocHeap(pointer, size);
    if (p == NULL)
        mcxt_report(MMGR_ERR_OUT_OF_MEMORY, true, "repalloc");
    return p;
}

MemoryContext MemoryContextSwitchTo(MemoryContext context)
{
    MemoryContext old = UTVars()->pCurrentMemoryContext;
    UTVars()->pCurrentMemoryContext = context;
    return old;
}

Bool_t MemoryContextContains(MemoryContext context, void *pointer)
{
    if (pointer == NULL || ((Uint_t)pointer & 7) != 0)
        return FALSE;
    return OSContainHeap(context->ContextHandle, pointer) ? TRUE : FALSE;
}

Size_t GetMemoryChunkSpace(void *pointer)
{
    return OSSizeHeap(pointer);
}

void MemoryContextReset(MemoryContext context)
{
    if (context->firstchild == NULL) {
        mcxt_reset_one(context);
        return;
    }
    // Post-order walk: each context after all its descendants.
    MemoryContext node = context;
    for (;;) {
        while (node->firstchild != NULL)
            node = node->firstchild;
        // node is a leaf, or a context whose children are all done.
        for (;;) {
            mcxt_reset_one(node);
            if (node == context)
                return;
            if (node->nextchild != NULL) {
                node = node->nextchild;
                break;
            }
            node = node->parent;
        }
    }
}

void MemoryContextResetAndDeleteChildren(MemoryContext context)
{
    mcxt_delete_children(context);
    if (context->ContextHandle == NULL) {
        mcxt_report(MMGR_ERR_NO_HEAP, true, "MemoryContextResetAndDeleteChildren");
        return;
    }
    mcxt_reset_one(context);
}

void MemoryContextDelete(MemoryContext context)
{
    mcxt_unlink(context);
    mcxt_delete_subtree(context);
}

void GlobalMemoryContextDelete(MemoryContext context)
{
    OSAcquireMutexX(&g_spinProcMemoryContext, "SubMemoryContextDelete");
    mcxt_unlink(context);
    mcxt_delete_subtree(context);
    OSReleaseMutexX(&g_spinProcMemoryContext);
}

void GlobalMemoryContextResetAndDeleteChildren(MemoryContext context)
{
    OSAcquireMutexX(&g_spinProcMemoryContext, "GlobalMemoryContextResetAndDeleteChildren");
    mcxt_delete_children(context);
    if (context->ContextHandle == NULL) {
        mcxt_report(MMGR_ERR_GLOBAL_NO_HEAP, true, "GlobalMemoryContextResetAndDeleteChildren");
    } else if (context->parent != NULL) {
        // The heap is reset whatever isReset says.  A top context keeps its
        // heap, which holds the records of the whole tree.
        OSResetHeap(context->ContextHandle);
        mcxt_set_reset(context, TRUE);
    }
    OSReleaseMutexX(&g_spinProcMemoryContext);
}

UtilsRes UtilsPrePushXRes(MemoryContext context)
{
    return (UtilsRes)MemoryContextAlloc(context, sizeof(UtilsResData));
}

void UtilsPushXRes(UtilsRes save)
{
    UtilsThreadVarP_t vars = UTVars();
    save->TopTransactionContext = vars->pTopTransactionContext;
    save->QueryContext = vars->pQueryContext;
    vars->pTopTransactionContext = NULL;
    vars->pQueryContext = NULL;
}

void UtilsPopXRes(UtilsRes save)
{
    UtilsThreadVarP_t vars = UTVars();
    if (vars->pTopTransactionContext != NULL)
        MemoryContextDelete(vars->pTopTransactionContext);
    vars->pTopTransactionContext = save->TopTransactionContext;
    vars->pQueryContext = save->QueryContext;
}
