// The utils layer's per-thread state: the current and standing memory
// contexts, the open-scan lists, the two encodings and the red-black tree
// sentinel.
//
// The block hangs off the platform's per-thread block (include/os/threadvar.h,
// slot OS_TV_UTILS): it is made, reset by InitThreadVars, switched by
// ThreadVarsSwitchTo and freed together with it. UTVars() is the calling
// thread's block, NULL while the thread has no platform block.
//
// Defaults: both encodings point at entry 0 ("SQL_ASCII") of the encoding
// table; the sentinel is black, iterator state 0, both links to itself, no
// parent; everything else is NULL until the memory contexts and the scan
// lists make it.
#pragma once

#include "os/types.h"
#include "src/utils/mmgr/mcxt.h"
#include "src/utils/support/list.h"
#include "src/utils/support/rbtree.h"

struct pg_enc2name;

typedef struct tagUtilsThreadVar {
    // Encodings (src/utils/mb).
    const struct pg_enc2name *pClientEncoding;
    const struct pg_enc2name *pDatabaseEncoding;
    // Memory contexts (src/utils/mmgr).
    MemoryContext pCurrentMemoryContext;
    Handle_t hThreadTopHeap;
    MemoryContext pTopMemoryContext;
    MemoryContext pErrorContext;
    MemoryContext pQueryContext;
    MemoryContext pTopTransactionContext;
    MemoryContext pConvEncodingMemoryContext;
    MemoryContextHandleCacheData *pchContextCache;
    // Open-scan lists (src/utils/support/scanlist.h).
    Dllist *pPlstHeapScanHandles;
    Dllist *pPlstIndexScanHandles;
    Dllist *pPlstIndexCreateHandles;
    // Red-black tree sentinel (src/utils/support/rbtree.h).
    RBNode_t hRBNIL;
} UtilsThreadVar_t, *UtilsThreadVarP_t;

// The calling thread's block, or NULL.
UtilsThreadVarP_t UTVars(void);
