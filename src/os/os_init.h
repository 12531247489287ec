// Start-up and shut-down of the platform layer, and the attach and detach of
// each engine thread.
//
// OSInitialize prepares the process and attaches the calling (main) thread
// as thread 1; OSDestroy undoes it. They run in pairs on the main thread
// while no other engine thread exists, and may run more than once per
// process (once for each engine use).
//
// Attach order of a thread (os_attach), undone in reverse by os_detach and
// by a failed attach:
//   1. private memory layer (chunk map, local heap-list lock)
//   2. host hook EXTInitializeThread
//   3. private heap "OSLocalHeap" -> gt_Vars->hPrivateHeap
//   4. the descriptor's local event (auto-reset)
//   5. the descriptor's statistics record
//   6. per-lock wait table, when DB_CFG_OS_STAT_ENABLED
//   7. the upper layer's thread attach (the storage manager's SMAttach),
//      when one is registered
#pragma once

#include "os/types.h"

// The per-thread attach and detach of the layer above (the storage manager),
// registered at start-up, before the first OSInitialize, with
// OSSetThreadAttachHooks; NULL functions register none. The platform never
// names the storage manager itself: a program without the engine attaches
// its threads to the platform alone.
typedef Bool_t (*OSThreadAttachFN_t)(Handle_t pArg);
typedef void (*OSThreadDetachFN_t)(Handle_t pArg);
void OSSetThreadAttachHooks(OSThreadAttachFN_t fnAttach, OSThreadDetachFN_t fnDetach);

// Direct-I/O alignment, 8192 after OSInitialize.
extern Size32_t OS_sm_osAlignSize;
// TRUE between OSInitialize and OSDestroy.
Bool_t OSIsInitialized(void);

Bool_t OSInitialize(void);
Bool_t OSDestroy(void);

// The calling thread's per-thread state; its block must exist and hold its
// thread id in dwCurThread.
Bool_t os_attach(void);
Bool_t os_detach(void);
