// Allocation stack tables: see os_memstack.h.
//
// Stack tables are changed under their heap's lock when the heap is
// serialised; dwCallCount is always changed by atomic add.  The capture
// buffer is per thread.
#include "src/os/os_memstack.h"

#include <execinfo.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/atomic.h"
#include "src/utils/hash/hashfn.h"

// Counts live allocations and their bytes per call stack in a fixed-size hash table with open
// addressing. An add captures the stack, packs it into 24 bytes, hashes those bytes and probes for
// an equal, unfilled or idle node; the id it returns has to come back, with the same size, in the
// removal. Reports walk the nodes, and then the frames of a node, through cursors the caller
// keeps. Validity rests on comparing sequence numbers, so a table must be initialised before any
// other use.
Count_t g_dwMemStackCount = 0;

static thread_local Uint64_t t_alwStack[OS_STACK_CAPTURE_MAX + 1];

// Sequence 0 is kept for nodes that were never filled, so the table starts at 1. bIsClean is the
// caller's promise that the node memory is already zero, which saves the loop.
void OSStackTableInit(StackTableP_t pStackTable, Count_t dwTableSize, Bool_t bIsClean)
{
    pStackTable->wSeq = 1;
    pStackTable->dwStackTabSize = (Count32_t)dwTableSize;
    if (!bIsClean) {
        for (Count_t i = 0; i < dwTableSize; i++)
            pStackTable->pStackNodes[i].wSeq = 0;
    }
}

Count_t OSStackTableGetSize(StackTableP_t pStackTable)
{
    return pStackTable->dwStackTabSize;
}

void OSStackTableReset(StackTableP_t pStackTable)
{
    if (pStackTable->dwStackTabSize == 0)
        return;
    pStackTable->wSeq = (Count16_t)(pStackTable->wSeq + 1);
    // The 16-bit sequence went from 65535 to 0. Its numbers now repeat, and nodes stamped in an
    // earlier round would match again, so they are wiped before the count restarts at 1.
    if (pStackTable->wSeq == 0) {
        for (Count_t i = 0; i < pStackTable->dwStackTabSize; i++)
            pStackTable->pStackNodes[i].wSeq = 0;
        pStackTable->wSeq = 1;
    }
}

// Must stay out of line: the search for the own frame relies on this function having its own
// return address.
__attribute__((noinline)) Uint64_t *OSStackBackTrace(Count_t dwSkipFrames)
{
    void *apFrames[OS_STACK_CAPTURE_MAX];
    int n = backtrace(apFrames, OS_STACK_CAPTURE_MAX);
    if (n < 0)
        n = 0;
    // The two outermost frames (thread or process start) are dropped.
    int keep = n >= 3 ? n - 2 : n;
    // Entry 0 is normally this function's own frame; an instrumented build
    // may put a frame of the capture library before it, so the own frame is
    // found through the return address into our caller.
    int own = 0;
    void *pRet = __builtin_extract_return_addr(__builtin_return_address(0));
    for (int i = 0; i < keep && i < 4; i++) {
        if (apFrames[i] == pRet) {
            own = i - 1;
            break;
        }
    }
    // own is -1 when the caller's address is entry 0, and the + 1 brings that back to 0. With own
    // 0 and dwSkipFrames 1 the first two entries go: this function and its direct caller.
    Count_t skip = (Count_t)own + dwSkipFrames + 1;
    if ((Count_t)keep < skip) {
        t_alwStack[0] = 0;
        return t_alwStack;
    }
    Count_t j = 0;
    for (Count_t i = skip; i < (Count_t)keep; i++)
        t_alwStack[j++] = (Uint64_t)(uintptr_t)apFrames[i];
    t_alwStack[j] = 0;
    return t_alwStack;
}

// Entry i of a 0-ended list; entries after its end count as 0.
static inline Uint64_t os_stack_entry(const Uint64_t *alw, int i)
{
    // Walks from the start because the capture buffer is reused: behind the 0 there may be
    // addresses of an earlier, deeper stack.
    for (int k = 0; k < i; k++)
        if (alw[k] == 0)
            return 0;
    return alw[i];
}

// Packs a list into one of the three forms; returns the form.
static Mode16_t os_stack_encode(const Uint64_t *alw, StackFrames_t *pFrames)
{
    Uint64_t e[6];
    for (int i = 0; i < 6; i++)
        e[i] = os_stack_entry(alw, i);
    // Unused bytes have to be zero, since the packed form is hashed and compared over its whole
    // size.
    memset(pFrames, 0, sizeof(*pFrames));

    Bool_t bOk = TRUE;
    // The first three addresses must survive exactly in whichever form is chosen; from the fourth
    // on, one that does not fit is stored as 0.
    for (int i = 0; i < 6 && bOk; i++) {
        if ((e[i] >> 32) == 0)
            pFrames->frame32[i] = (Uint32_t)e[i];
        else if (i >= 3)
            pFrames->frame32[i] = 0;
        else
            bOk = FALSE;
    }
    if (bOk)
        return OS_STACK_FRAME32;

    memset(pFrames, 0, sizeof(*pFrames));
    Uint32_t dwHigh = 0;
    for (int i = 0; i < 6; i++) {
        if ((e[i] >> 32) != 0) {
            dwHigh = (Uint32_t)(e[i] >> 32);
            break;
        }
    }
    bOk = TRUE;
    // 0x7f1200401000 and 0x7f1200402000 share the high half 0x7f12 and are kept as 0x00401000 and
    // 0x00402000. A different high half among the first three forces the 64-bit form.
    for (int i = 0; i < 5 && bOk; i++) {
        if (e[i] == 0)
            pFrames->frameComp.frameLow[i] = 0;
        else if ((Uint32_t)(e[i] >> 32) == dwHigh)
            pFrames->frameComp.frameLow[i] = (Uint32_t)e[i];
        else if (i >= 3)
            pFrames->frameComp.frameLow[i] = 0;
        else
            bOk = FALSE;
    }
    if (bOk) {
        pFrames->frameComp.frameHigh = dwHigh;
        return OS_STACK_FRAMECOMP;
    }

    memset(pFrames, 0, sizeof(*pFrames));
    for (int i = 0; i < 3; i++)
        pFrames->frame64[i] = e[i];
    return OS_STACK_FRAME64;
}

static inline Bool_t os_stack_node_valid(StackTableP_t t, StackNodeP_t pn)
{
    return pn->wSeq == t->wSeq ? TRUE : FALSE;
}

static inline void os_stack_claim(StackTableP_t t, StackNodeP_t pn, const StackFrames_t *pFrames,
                                  Mode16_t wType)
{
    pn->frames = *pFrames;
    pn->wFrameType = wType;
    pn->wSeq = t->wSeq;
    __atomic_store_n(&pn->dwCallCount, 0, __ATOMIC_RELAXED);
    pn->lwAllocSize = 0;
}

// Out of line so that the + 1 on dwSkipFrames hides exactly this function's frame. An empty table,
// an empty stack or a full table gives id 0, which the removal ignores.
__attribute__((noinline)) Id_t OSStackTableAddCurrentStack(StackTableP_t pStackTable, Count_t dwSkipFrames,
                                                           Size_t dwAllocSize)
{
    StackTableP_t t = pStackTable;
    if (t->dwStackTabSize == 0)
        return 0;
    Uint64_t *alw = OSStackBackTrace(dwSkipFrames + 1);
    if (alw[0] == 0)
        return 0;
    StackFrames_t frames;
    Mode16_t wType = os_stack_encode(alw, &frames);
    Count_t size = t->dwStackTabSize;
    Id_t h = (tag_hash(&frames, sizeof(frames)) % size) + 1;

    StackNodeP_t pFound = NULL;
    StackNodeP_t pReuse = NULL;
    // Probes from the hash slot to the end, then wraps: with size 8 and h 6 the ids are 6, 7, 8,
    // then 1 to 5. For h 1 the second range is empty.
    Id_t aRanges[2][2] = {{h, size}, {1, h - 1}};
    for (int r = 0; r < 2 && pFound == NULL; r++) {
        for (Id_t id = aRanges[r][0]; id <= aRanges[r][1]; id++) {
            StackNodeP_t pn = &t->pStackNodes[id - 1];
            // A removal leaves its node valid, so between resets no gaps appear in a probe path
            // and an unfilled node proves that the stack is not further along.
            if (!os_stack_node_valid(t, pn)) {
                os_stack_claim(t, pn, &frames, wType);
                pFound = pn;
                break;
            }
            if (pn->wFrameType == wType && memcmp(&pn->frames, &frames, sizeof(frames)) == 0) {
                pFound = pn;
                break;
            }
            // Adding 0 is an atomic read. The first idle node is only remembered, because the same
            // stack may still follow; it is taken over once the whole table has been searched.
            if (pReuse == NULL && OSAtomic32Add(&pn->dwCallCount, 0) == 0)
                pReuse = pn;
        }
    }
    if (pFound == NULL) {
        if (pReuse == NULL) {
            char szStack[256];
            size_t len = 0;
            szStack[0] = '\0';
            // An address takes at most 19 characters, so starting the last one below 200 keeps the
            // text inside the 256 bytes.
            for (int i = 0; alw[i] != 0 && len < 200; i++) {
                int w = snprintf(szStack + len, sizeof(szStack) - len, " 0x%llx", (unsigned long long)alw[i]);
                if (w < 0 || (size_t)w >= sizeof(szStack) - len) {
                    len = sizeof(szStack) - 1;
                    break;
                }
                len += (size_t)w;
            }
            fprintf(stderr, "stack table is full, table size: %u, current stack: %s\n",
                    (unsigned)t->dwStackTabSize, szStack);
            fflush(stderr);
            return 0;
        }
        os_stack_claim(t, pReuse, &frames, wType);
        pFound = pReuse;
    }
    pFound->lwAllocSize += dwAllocSize;
    OSAtomic32Add(&pFound->dwCallCount, 1);
    return (Id_t)(pFound - t->pStackNodes) + 1;
}

void OSStackTableRemoveStack(StackTableP_t pStackTable, Id_t dwNodeId, Size_t dwAllocSize)
{
    StackTableP_t t = pStackTable;
    if (dwNodeId == 0 || dwNodeId > t->dwStackTabSize)
        return;
    StackNodeP_t pn = &t->pStackNodes[dwNodeId - 1];
    // Bytes, count and validity are checked before anything changes, so a mismatched removal
    // cannot take either total below zero.
    if (pn->lwAllocSize < dwAllocSize || OSAtomic32Add(&pn->dwCallCount, 0) == 0 ||
        !os_stack_node_valid(t, pn))
        return;
    pn->lwAllocSize -= dwAllocSize;
    OSAtomic32Add(&pn->dwCallCount, -1);
}

// *pdwNodeId is the last id returned, 0 to start. Id n sits at index n - 1, so the search resumes
// at index n. At the end it becomes the table size and further calls keep giving NULL. A minimum
// of 0 lists idle nodes too.
StackNodeP_t OSStackTableGetNextValidStack(StackTableP_t pStackTable, Count_t dwMinCallCount, Id_t *pdwNodeId)
{
    StackTableP_t t = pStackTable;
    for (Id_t pos = *pdwNodeId; pos < t->dwStackTabSize; pos++) {
        StackNodeP_t pn = &t->pStackNodes[pos];
        if (os_stack_node_valid(t, pn) &&
            (Int_t)OSAtomic32Add(&pn->dwCallCount, 0) >= (Int_t)dwMinCallCount) {
            *pdwNodeId = pos + 1;
            return pn;
        }
    }
    *pdwNodeId = t->dwStackTabSize;
    return NULL;
}

Uint64_t OSStackNodeGetNextFrame(StackNodeP_t pStackNode, Count_t *pdwFrame)
{
    Count_t i = *pdwFrame;
    switch (pStackNode->wFrameType) {
    case OS_STACK_FRAME64:
        if (i >= 3)
            return 0;
        *pdwFrame = i + 1;
        return pStackNode->frames.frame64[i];
    case OS_STACK_FRAME32:
        if (i >= 6)
            return 0;
        *pdwFrame = i + 1;
        return pStackNode->frames.frame32[i];
    case OS_STACK_FRAMECOMP:
        // The low half is tested before the join; otherwise an empty slot would come out as the
        // shared high half alone.
        if (i >= 5 || pStackNode->frames.frameComp.frameLow[i] == 0)
            return 0;
        *pdwFrame = i + 1;
        return ((Uint64_t)pStackNode->frames.frameComp.frameHigh << 32) |
               pStackNode->frames.frameComp.frameLow[i];
    default:
        return 0;
    }
}

void os_memstack_read_env(void)
{
    // A count set before start-up wins over the environment.
    if (g_dwMemStackCount != 0)
        return;
    const char *szValue = getenv(OS_MEM_STACK_ENV);
    if (szValue == NULL)
        return;
    fprintf(stderr, "env %s=%s\n", OS_MEM_STACK_ENV, szValue);
    char *pEnd = NULL;
    // strtoll sets errno only on failure, so an old value must be cleared before ERANGE can be
    // trusted. Text after the digits is ignored: 100x gives 100.
    errno = 0;
    long long v = strtoll(szValue, &pEnd, 10);
    if (pEnd == szValue) {
        g_dwMemStackCount = 0;
        return;
    }
    // Taken as unsigned: a negative number is above the cap too.
    unsigned long long u = (unsigned long long)v;
    if (errno == ERANGE || u > OS_MEM_STACK_COUNT_MAX)
        u = OS_MEM_STACK_COUNT_MAX;
    g_dwMemStackCount = (Count_t)u;
}
