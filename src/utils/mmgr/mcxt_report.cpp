// Size reports of memory contexts: the summed heap sizes of a subtree and
// a text report of the tree and of the engine's fixed heaps.
#include <cstdio>
#include <cstring>

#include "os/threadvar.h"
#include "src/utils/util/ut_threadvar.h"
#include "src/os/os_elog.h"
#include "src/os/os_heap.h"
#include "src/utils/mmgr/mcxt.h"

// The fixed heaps of the report belong to modules that a program may not
// link (lock manager, asynchronous I/O, buffer pool, segments); a heap whose
// module is absent, or not yet started, is reported with size 0.
extern Handle_t Lock_g_hGlobalHeap __attribute__((weak));
extern Handle_t m_hAIOGlobalHeap __attribute__((weak));
extern Handle_t BUF_m_hUpdateHeap __attribute__((weak));
extern Handle_t SEG_m_SearchCacheHeap __attribute__((weak));
extern Handle_t SEG_m_DPSearchCacheHeap __attribute__((weak));

namespace {

// Stands in for a parent, child or sibling name that does not exist, so the %s fields of the
// report get a real string.
const char m_szNull[] = "Null";

// Yields bytes. A missing heap and a failed statistics call both count as 0, so one unreadable
// heap does not stop a sum or a report.
Size64_t mcxt_heap_total(Handle_t hHeap)
{
    HeapStat_t stat;
    if (hHeap == NULL || !OSGetHeapStat(hHeap, &stat))
        return 0;
    return stat.lwTotalSize;
}

// Takes the address of the handle because an unresolved weak symbol has a null address; reading
// the variable before this test would dereference null.
Handle_t mcxt_weak_heap(Handle_t *phHeap)
{
    return phHeap != NULL ? *phHeap : NULL;
}

// Report records, stack chunks and the report text come from the thread's current context, so they
// go at the latest when that context is reset or deleted.
void *mcxt_current_alloc(Size_t size)
{
    return MemoryContextAlloc(UTVars()->pCurrentMemoryContext, size);
}

void mcxt_stack_report_empty(const char *szFunc)
{
    elog_start(__FILE__, __LINE__, szFunc);
    elog_finish(MMGR_ERR_GLOBAL_NO_HEAP, "%s", szFunc);
}

} // namespace

// Adds bytes depth first, while the text report works in KiB. No lock is taken here, so the
// subtree must not change during the walk, and context must not be NULL.
Int_t GetMemoryContextSize(MemoryContext context)
{
    Int_t nSize = (Int_t)mcxt_heap_total(context->ContextHandle);
    for (MemoryContext child = context->firstchild; child != NULL; child = child->nextchild)
        nSize += GetMemoryContextSize(child);
    return nSize;
}

void ContextInfo_Stack_Init(ContextInfo_Stack *stack)
{
    memset(stack, 0, sizeof(*stack));
    // Entries fill downwards, so a top one past the last index marks an empty chunk; the zeroing
    // above would otherwise leave 0, which means full.
    stack->top = CONTEXT_INFO_STACK_CHUNK;
    stack->next = NULL;
}

// An empty chunk with an older one behind it does not count as an empty stack, because the older
// chunk still holds entries.
Bool_t ContextInfo_Stack_Empty(ContextInfo_Stack *stack)
{
    return stack->top >= CONTEXT_INFO_STACK_CHUNK && stack->next == NULL;
}

// Puts an empty chunk in front of stack. On failure the old chain is untouched and stays usable,
// which Push relies on.
ContextInfo_Stack *ContextInfo_Stack_Insert(ContextInfo_Stack *stack)
{
    ContextInfo_Stack *chunk = (ContextInfo_Stack *)mcxt_current_alloc(sizeof(ContextInfo_Stack));
    if (chunk == NULL)
        return NULL;
    ContextInfo_Stack_Init(chunk);
    chunk->next = stack;
    return chunk;
}

// Copies the record but not its strings, so the names pointed to must outlive the stack. Entry 1
// goes to index 19 and entry 20 to index 0; entry 21 finds top at 0 and makes a new chunk, which
// *stack then points to.
void ContextInfo_Stack_Push(ContextInfo_Stack **stack, const MemoryContextInfo *info)
{
    ContextInfo_Stack *chunk = *stack;
    if (chunk->top <= 0) {
        ContextInfo_Stack *fresh = ContextInfo_Stack_Insert(chunk);
        if (fresh == NULL)
            return; // the allocation has recorded its error
        chunk = fresh;
        *stack = chunk;
    }
    chunk->top--;
    chunk->contextinfo[chunk->top] = *info;
}

Bool_t ContextInfo_Stack_Top(ContextInfo_Stack *stack, MemoryContextInfo *info)
{
    // The second test also rejects an empty newest chunk that has an older one behind it. Pop does
    // not leave that state, but a bare ContextInfo_Stack_Insert does.
    if (ContextInfo_Stack_Empty(stack) || stack->top >= CONTEXT_INFO_STACK_CHUNK) {
        mcxt_stack_report_empty("ContextInfo_Stack_Top");
        return FALSE;
    }
    *info = stack->contextinfo[stack->top];
    return TRUE;
}

void ContextInfo_Stack_Pop(ContextInfo_Stack **stack)
{
    ContextInfo_Stack *chunk = *stack;
    if (ContextInfo_Stack_Empty(chunk) || chunk->top >= CONTEXT_INFO_STACK_CHUNK) {
        mcxt_stack_report_empty("ContextInfo_Stack_Pop");
        return;
    }
    chunk->top++;
    // A drained chunk is freed once the stack has moved to the older, full one. The oldest chunk
    // is kept even when empty, so *stack stays valid and its owner must free it.
    if (chunk->top >= CONTEXT_INFO_STACK_CHUNK && chunk->next != NULL) {
        *stack = chunk->next;
        OSFreeHeap(chunk);
    }
}

namespace {

// Pushes the context after all its descendants, so that popping lists a
// context before its descendants; returns the context's total in KiB.
Size64_t mcxt_collect(MemoryContext context, ContextInfo_Stack **stack)
{
    MemoryContextInfo *info = (MemoryContextInfo *)mcxt_current_alloc(sizeof(MemoryContextInfo));
    // The division drops the remainder per context, and totals add the rounded values: a parent
    // and a child of 1536 bytes each report 1 KiB apiece and a total of 2, not 3.
    Size64_t lwSingle = mcxt_heap_total(context->ContextHandle) / 1024;
    Size64_t lwTotal = lwSingle;
    // Children are visited newest first, so popping reverses them. With an older child B and a
    // newer child C under A, the pushes run C, B, A and the report lists A, B, C.
    for (MemoryContext child = context->firstchild; child != NULL; child = child->nextchild)
        lwTotal += mcxt_collect(child, stack);
    // Tested only after the recursion, so a failed record loses this context's own line but
    // neither its descendants' lines nor their share of the totals.
    if (info == NULL)
        return lwTotal; // the allocation has recorded its error
    info->singlesize = lwSingle;
    info->totalsize = lwTotal;
    info->name = context->name;
    info->parent = context->parent != NULL ? context->parent->name : (String_t)m_szNull;
    info->firstchild = context->firstchild != NULL ? context->firstchild->name : (String_t)m_szNull;
    info->nextchild = context->nextchild != NULL ? context->nextchild->name : (String_t)m_szNull;
    ContextInfo_Stack_Push(stack, info);
    return lwTotal;
}

} // namespace

// May replace *stack by a newer chunk, so the caller must go on with the updated pointer.
void GetSubMemoryContextInfo(MemoryContext context, ContextInfo_Stack **stack)
{
    (void)mcxt_collect(context, stack);
}

// Pushed after the context tree, these entries pop before it and in reverse: GlobalChunkMap comes
// first, GlobalLockHeap last, then the context itself.
void GetAddedMemoryInfo(ContextInfo_Stack **stack)
{
    // The first six names pair by index with ahHeaps; the seventh has no heap handle and is filled
    // from the chunk map. Both arrays must be changed together.
    static const char *const aszNames[7] = {"GlobalLockHeap", "GlobalMallocHeap",   "AIOGlobalHeap",
                                            "BUFUpdateHeap",  "SEGSearchCacheHeap", "SEGDPSearchCacheHeap",
                                            "GlobalChunkMap"};
    const Handle_t ahHeaps[6] = {
        mcxt_weak_heap(&Lock_g_hGlobalHeap),    OS_g_hGlobalHeap,
        mcxt_weak_heap(&m_hAIOGlobalHeap),      mcxt_weak_heap(&BUF_m_hUpdateHeap),
        mcxt_weak_heap(&SEG_m_SearchCacheHeap), mcxt_weak_heap(&SEG_m_DPSearchCacheHeap),
    };
    MemoryContextInfo *aInfo = (MemoryContextInfo *)mcxt_current_alloc(7 * sizeof(MemoryContextInfo));
    if (aInfo == NULL)
        return;
    for (int i = 0; i < 7; i++) {
        MemoryContextInfo *info = &aInfo[i];
        info->name = (String_t)aszNames[i];
        info->parent = info->firstchild = info->nextchild = (String_t)m_szNull;
        if (i < 6) {
            info->singlesize = info->totalsize = mcxt_heap_total(ahHeaps[i]) / 1024;
        } else {
            // OSGetChunkMapTotalSize takes the map's lock; it answers in KiB.
            ChunkMapP_t map = OSGetGlobalChunkMap();
            info->singlesize = info->totalsize = map != NULL ? OSGetChunkMapTotalSize(map, FALSE) : 0;
        }
        ContextInfo_Stack_Push(stack, info);
    }
}

// Returns a terminated text in the current context, which the caller owns, or NULL if even the
// first buffer fails. With bFormat a record is one line of fields split by '#'; otherwise it is
// three labelled lines.
String_t GetMemoryContextInfo(MemoryContext context, Bool_t bFormat)
{
    Size_t dwSize = 1024;
    char *result = (char *)MemoryContextAllocZero(UTVars()->pCurrentMemoryContext, dwSize);
    if (result == NULL)
        return NULL;
    ContextInfo_Stack *stack = (ContextInfo_Stack *)mcxt_current_alloc(sizeof(ContextInfo_Stack));
    // The buffer is zeroed, so the caller gets an empty string here and not NULL.
    if (stack == NULL)
        return result;
    ContextInfo_Stack_Init(stack);

    GetSubMemoryContextInfo(context, &stack);
    GetAddedMemoryInfo(&stack);

    Size_t dwLen = 0;
    while (!ContextInfo_Stack_Empty(stack)) {
        MemoryContextInfo info;
        if (!ContextInfo_Stack_Top(stack, &info))
            break;
        ContextInfo_Stack_Pop(&stack);
        const char *szFormat = bFormat ? "%s#%s#%s#%s#%llu#%llu\n"
                                       : "%s:\n\t(parent):%s  (firstchild):%s  (nextchild):%s\n"
                                         "\t(TotalSize)%llu  (SingleSize)%llu\n";
        // The first call only measures the line, so the buffer can grow before anything is written
        // and no line is cut.
        int nLine = snprintf(NULL, 0, szFormat, info.name, info.parent, info.firstchild, info.nextchild,
                             (unsigned long long)info.totalsize, (unsigned long long)info.singlesize);
        if (nLine < 0)
            continue;
        // The extra byte is for the terminator. With 1000 bytes used and a line of 100, the need
        // is 1101, so a buffer of 1024 grows to 2048.
        Size_t dwNeed = dwLen + (Size_t)nLine + 1;
        if (dwNeed > dwSize) {
            Size_t dwNew = dwSize;
            while (dwNew < dwNeed)
                dwNew += 1024;
            char *grown = (char *)repalloc(result, dwNew);
            if (grown == NULL)
                break; // keep what the report holds so far
            memset(grown + dwSize, 0, dwNew - dwSize);
            result = grown;
            dwSize = dwNew;
        }
        snprintf(result + dwLen, dwSize - dwLen, szFormat, info.name, info.parent, info.firstchild,
                 info.nextchild, (unsigned long long)info.totalsize, (unsigned long long)info.singlesize);
        // Leaves the terminator out of the length, so the next line overwrites it and the text
        // stays one string.
        dwLen += (Size_t)nLine;
    }
    // After a full drain, stack points to the first chunk again, because Pop keeps the last one.
    OSFreeHeap(stack);
    return result;
}
