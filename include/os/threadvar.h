// The per-thread variable block of the engine: the platform layer's part.
//
// One record per engine thread, reached through the thread-local pointer
// gt_Vars (NULL before the block exists). It is allocated from the C heap
// when the thread starts (os_init.cpp for the main thread, os_thread.cpp for
// created threads), filled with zeros and the defaults of InitThreadVars,
// and freed when the thread ends. It holds only what the platform layer
// owns: the platform group (tmBuf .. dwCurGroupId) and ElogHeap (tested by
// events and page buffers; never set here).
//
// A layer above the platform keeps its per-thread state in a block of its
// own, declared in its own header, which hangs off this one:
//   apLayerVars[OS_TV_UTILS]   src/utils/util/ut_threadvar.h: memory
//                              contexts, open-scan lists, encodings,
//                              red-black tree sentinel
//   apLayerVars[OS_TV_ENGINE]  src/storage/sm_threadvar.h: scan page cache
//                              settings, the attached managers' state
// The layer registers its block's size and defaults once
// (OSRegisterThreadVarLayer, from a static registrar in the file that owns
// the block, so before any thread-var block exists), and from then on every
// thread-var block carries one, zero-filled and given the layer's defaults by
// InitThreadVars, switched with it by ThreadVarsSwitchTo and freed with it.
// The per-thread state of the database server's query layers has no user in
// this program and is not carried. The engine's last error, the agent-side
// last error, the current try frame and the lock-file path are thread-local
// variables of their own; the wait statistics live in the thread descriptor.
#pragma once

#include "os/types.h"
#include "src/os/os_heap_chunk.h"
#include "src/os/os_mutex.h"
#include "src/os/os_timeconv.h"

#define TV_XRES_FILE_LEN 64

// The layers above the platform that keep a per-thread block.
typedef enum tagOSThreadVarLayerId {
    OS_TV_UTILS = 0,  // src/utils/util/ut_threadvar.h
    OS_TV_ENGINE = 1, // src/storage/sm_threadvar.h
    OS_TV_LAYERS = 2
} OSThreadVarLayerId_t;

// A layer's block: its size and the function that sets its defaults in a
// zero-filled block.
typedef struct tagOSThreadVarLayer {
    Size_t dwSize;
    void (*fnDefaults)(void *pBlock);
} OSThreadVarLayer_t;

typedef struct tagThreadVar {
    // --- Platform
    TmData tmBuf;
    Handle_t hPrivateHeap; // the thread's heap "OSLocalHeap"
    Int_t spinsPerDelay;
    Int_t rwlocksPerDelay;
    Int_t rwlocksUpgradePerDelay;
    Id_t nThreadPoolId;         // 0: not in the thread pool
    Thread_t dwCurThread;       // the thread's id in the thread table
    ChunkMap_t cmPrivateChunks; // the thread's private page allocator
    void *hLocalHeapList;
    RWLock_t rwlLocalHeapList;
    char szXResFile[TV_XRES_FILE_LEN];
    Uint32_t dwXResLine;
    Id_t dwCurGroupId; // memory-quota thread group, 0 = none
    Handle_t ElogHeap; // never set in this program: failures are printed

    // --- The blocks of the layers above (NULL for a layer not registered)
    void *apLayerVars[OS_TV_LAYERS];
} tagThreadVar_t, ThreadVar_t, *ThreadVarP_t;

// Registers a layer's block (pLayer must live for the process). Only before
// the first thread-var block is made; FALSE for an unknown layer or one
// registered already with another description.
Bool_t OSRegisterThreadVarLayer(OSThreadVarLayerId_t eLayer, const OSThreadVarLayer_t *pLayer);

// The calling thread's block; NULL before it exists.
extern __thread ThreadVarP_t gt_Vars;

// Zero-fills the calling thread's block and sets the defaults, and does the
// same to each of its layer blocks.
void InitThreadVars(void);
// Makes pVars the calling thread's block and returns the one it replaces.
ThreadVarP_t ThreadVarsSwitchTo(ThreadVarP_t pVars);
// Applies InitThreadVars to pVars, leaving the caller's own block in place.
void InitThreadVarsForSession(ThreadVarP_t pVars);

// A new block from the C heap, zeroed and filled with the defaults (without
// touching gt_Vars), or NULL when memory is short; freed with
// os_free_thread_vars.
ThreadVarP_t os_new_thread_vars(void);
void os_free_thread_vars(ThreadVarP_t pVars);
