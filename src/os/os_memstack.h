// Allocation stack tables: per heap, live blocks and bytes per call stack.
//
// A table of dwStackTabSize nodes follows its heap record.  A node is valid
// while its wSeq equals the table's; OSStackTableReset bumps the table's
// sequence and so invalidates every node at once; a removal for a node
// filled before the reset is ignored, as long as no stack has claimed that
// node since (a block keeps only the id, so callers drop every block at a
// reset, as a heap's reset does).  Node ids run from 1 to
// dwStackTabSize; id 0 means "not traced".  Return addresses are packed into
// 24 bytes: three 64-bit addresses, six 32-bit ones, or five low halves that
// share one high half.
#pragma once

#include "os/types.h"

#define OS_STACK_FRAME64 1
#define OS_STACK_FRAME32 2
#define OS_STACK_FRAMECOMP 3
#define OS_STACK_CAPTURE_MAX 64
#define OS_MEM_STACK_COUNT_MAX 1048576u
#define OS_MEM_STACK_ENV "VJ_FENLO_MEM_STACK_COUNT"

typedef union tagStackFrames_t {
    Uint64_t frame64[3];
    Uint32_t frame32[6];
    struct {
        Uint32_t frameLow[5];
        Uint32_t frameHigh;
    } frameComp;
} StackFrames_t;
static_assert(sizeof(StackFrames_t) == 24);

typedef struct tagStackNode {
    StackFrames_t frames;
    Mode16_t wFrameType;
    Count16_t wSeq;
    Int32_t dwCallCount; // changed only by atomic add
    Size64_t lwAllocSize;
} StackNode_t, *StackNodeP_t;
static_assert(sizeof(StackNode_t) == 40);

typedef struct tagStackTable {
    Count32_t dwStackTabSize;
    Count16_t wSeq;
    StackNodeP_t pStackNodes;
} StackTable_t, *StackTableP_t;

// Node count given to every heap created from now on; 0 = tracing off.
extern Count_t g_dwMemStackCount;

void OSStackTableInit(StackTableP_t pStackTable, Count_t dwTableSize, Bool_t bIsClean);
Count_t OSStackTableGetSize(StackTableP_t pStackTable);
void OSStackTableReset(StackTableP_t pStackTable);
Id_t OSStackTableAddCurrentStack(StackTableP_t pStackTable, Count_t dwSkipFrames, Size_t dwAllocSize);
void OSStackTableRemoveStack(StackTableP_t pStackTable, Id_t dwNodeId, Size_t dwAllocSize);
StackNodeP_t OSStackTableGetNextValidStack(StackTableP_t pStackTable, Count_t dwMinCallCount,
                                           Id_t *pdwNodeId);
Uint64_t OSStackNodeGetNextFrame(StackNodeP_t pStackNode, Count_t *pdwFrame);
// The current call stack, innermost first, ended by 0, in a per-thread
// buffer that the next call overwrites.
Uint64_t *OSStackBackTrace(Count_t dwSkipFrames);

// Start-up step of OSInitialize: while g_dwMemStackCount is 0 and
// VJ_FENLO_MEM_STACK_COUNT is set, print "env %s=%s\n" on standard error and
// take its value (capped at 1048576; not a number gives 0).
void os_memstack_read_env(void);
