// Start-up and shut-down of the platform layer and the attach and detach of
// each engine thread. See os_init.h.
#include "src/os/os_init.h"

#include <pthread.h>

#include "os/threadvar.h"
#include "src/os/os_event.h"
#include "src/os/os_exthook.h"
#include "src/os/os_heap.h"
#include "src/os/os_memstack.h"
#include "src/os/os_thread.h"
#include "src/os/os_waitstat.h"

// Brings the platform up in layers and takes it down in reverse, for the process in OSInitialize
// and OSDestroy and for a thread in os_attach and os_detach. OSInitialize switches to a fresh
// variable block first, because os_attach, its last step, works through gt_Vars. A failure undoes
// just the finished steps: os_attach_undo does so for a thread, the falling goto labels for the
// process.
Size32_t OS_sm_osAlignSize = 0;

// Written with release and read with acquire, so a thread that sees TRUE also sees what
// OSInitialize stored before it.
static Bool_t os_m_bInitialized = FALSE;
// Kept so that OSDestroy can free the block OSInitialize made, whatever gt_Vars points to by then.
static ThreadVarP_t os_m_pMainVars = NULL;
// Serialises the additions into OS_g_historicalStat of detaching threads.
static pthread_mutex_t os_m_mtxHistorical = PTHREAD_MUTEX_INITIALIZER;
// The calling thread started the per-lock wait table in its attach.
static __thread Bool_t os_mt_bStatsStarted = FALSE;
// The upper layer's thread attach and detach (OSSetThreadAttachHooks).
static OSThreadAttachFN_t os_m_fnAttach = NULL;
static OSThreadDetachFN_t os_m_fnDetach = NULL;

void OSSetThreadAttachHooks(OSThreadAttachFN_t fnAttach, OSThreadDetachFN_t fnDetach)
{
    // The detach hook is stored first: a thread that loads the new attach hook then also finds its
    // partner.
    __atomic_store_n(&os_m_fnDetach, fnDetach, __ATOMIC_RELEASE);
    __atomic_store_n(&os_m_fnAttach, fnAttach, __ATOMIC_RELEASE);
}

Bool_t OSIsInitialized(void)
{
    return __atomic_load_n(&os_m_bInitialized, __ATOMIC_ACQUIRE);
}

// Undoes attach steps 6 down to 1; bSteps says how far the attach got.
static void os_attach_undo(ThreadInfoP_t pSelf, int nStepsDone)
{
    // A failing step k passes k - 1. With 3, for example, the heap, the host hook and the memory
    // layer are undone, while the event and statistics record are left alone.
    if (nStepsDone >= 6 && os_mt_bStatsStarted) {
        os_stats_destroy();
        os_mt_bStatsStarted = FALSE;
    }
    if (nStepsDone >= 5) {
        // The pointer is cleared before the record is destroyed, so a later load from the
        // descriptor yields NULL instead of a dead record.
        OSStatP_t pStat = pSelf->osStat;
        __atomic_store_n(&pSelf->osStat, (OSStatP_t)NULL, __ATOMIC_RELEASE);
        os_stat_destroy(pStat);
    }
    if (nStepsDone >= 4)
        OSDestroyEvent(&pSelf->localEvent);
    if (nStepsDone >= 3) {
        OSDropHeap(gt_Vars->hPrivateHeap);
        gt_Vars->hPrivateHeap = NULL;
    }
    if (nStepsDone >= 2)
        EXTDestroyThread();
    if (nStepsDone >= 1)
        os_mm_destroy(TRUE);
}

Bool_t os_attach(void)
{
    ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
    if (pSelf == NULL || gt_Vars == NULL)
        return FALSE;
    if (!os_mm_initialize(TRUE))
        return FALSE;
    if (!EXTInitializeThread()) {
        os_attach_undo(pSelf, 1);
        return FALSE;
    }
    gt_Vars->hPrivateHeap = OSCreateHeap("OSLocalHeap", OS_HEAP_TYPE_PRIVATE);
    if (gt_Vars->hPrivateHeap == NULL) {
        os_attach_undo(pSelf, 2);
        return FALSE;
    }
    if (!OSInitializeEvent(&pSelf->localEvent, FALSE)) {
        os_attach_undo(pSelf, 3);
        return FALSE;
    }
    OSStatP_t pStat = os_stat_init();
    if (pStat == NULL) {
        os_attach_undo(pSelf, 4);
        return FALSE;
    }
    __atomic_store_n(&pSelf->osStat, pStat, __ATOMIC_RELEASE);
    // Reset on each attach, since os_attach_undo trusts this flag to tell whether the wait table
    // exists.
    os_mt_bStatsStarted = FALSE;
    if (DB_CFG_OS_STAT_ENABLED) {
        if (!os_stats_initialize()) {
            os_attach_undo(pSelf, 5);
            return FALSE;
        }
        os_mt_bStatsStarted = TRUE;
    }
    OSThreadAttachFN_t fnAttach = __atomic_load_n(&os_m_fnAttach, __ATOMIC_ACQUIRE);
    // The hook runs last and so finds the thread's heap, event and statistics ready. If it
    // refuses, the detach hook is not called.
    if (fnAttach != NULL && !fnAttach(NULL)) {
        os_attach_undo(pSelf, 6);
        return FALSE;
    }
    return TRUE;
}

Bool_t os_detach(void)
{
    ThreadInfoP_t pSelf = OS_mt_pSelfInfo;
    if (pSelf == NULL || gt_Vars == NULL)
        return TRUE;
    // The counters must be added to the process totals before os_attach_undo destroys the record.
    if (pSelf->osStat != NULL) {
        pthread_mutex_lock(&os_m_mtxHistorical);
        os_combine_stat(&OS_g_historicalStat, pSelf->osStat);
        pthread_mutex_unlock(&os_m_mtxHistorical);
    }
    // The upper layer detaches while the thread's private heap and event still exist.
    OSThreadDetachFN_t fnDetach = __atomic_load_n(&os_m_fnDetach, __ATOMIC_ACQUIRE);
    if (fnDetach != NULL)
        fnDetach(NULL);
    os_attach_undo(pSelf, 6);
    return TRUE;
}

Bool_t OSInitialize(void)
{
    if (OSIsInitialized())
        return FALSE;
    os_memstack_read_env();

    ThreadVarP_t pVars = os_new_thread_vars();
    if (pVars == NULL)
        return FALSE;
    ThreadVarP_t pPrevVars = ThreadVarsSwitchTo(pVars);

    // Neither undo label fits here, as os_thr_destroy belongs to a completed os_thr_init; the
    // block is released directly.
    if (!os_cond_module_init() || !os_thr_init()) {
        ThreadVarsSwitchTo(pPrevVars);
        os_free_thread_vars(pVars);
        return FALSE;
    }
    if (!os_mm_initialize(FALSE))
        goto undo_threads;
    OS_g_hGlobalHeap = OSCreateHeap("OSGlobalHeap", 0);
    if (OS_g_hGlobalHeap == NULL)
        goto undo_memory;
    if (!os_threadpool_initialize())
        goto undo_heap;
    if (!os_attach())
        goto undo_pool;

    os_m_pMainVars = pVars;
    OS_sm_osAlignSize = 8192;
    // Set last, once the main thread is attached and the alignment is in place.
    __atomic_store_n(&os_m_bInitialized, TRUE, __ATOMIC_RELEASE);
    return TRUE;

// Each label falls into the next: a failed thread pool enters at undo_heap and goes on through
// memory and threads, then restores the caller's previous block.
undo_pool:
    os_threadpool_destroy();
undo_heap:
    OSDropHeap(OS_g_hGlobalHeap);
    OS_g_hGlobalHeap = NULL;
undo_memory:
    os_mm_destroy(FALSE);
undo_threads:
    os_thr_destroy();
    ThreadVarsSwitchTo(pPrevVars);
    os_free_thread_vars(pVars);
    return FALSE;
}

Bool_t OSDestroy(void)
{
    if (!OSIsInitialized())
        return TRUE;
    // The main thread detaches first, while the global heap and process memory layer beneath it
    // still stand.
    os_detach();
    os_threadpool_destroy();
    OSDropHeap(OS_g_hGlobalHeap);
    OS_g_hGlobalHeap = NULL;
    os_mm_destroy(FALSE);
    os_thr_destroy();
    // Cleared before the block is freed, so gt_Vars is not left pointing at released memory.
    if (gt_Vars == os_m_pMainVars)
        gt_Vars = NULL;
    os_free_thread_vars(os_m_pMainVars);
    os_m_pMainVars = NULL;
    OS_sm_osAlignSize = 0;
    __atomic_store_n(&os_m_bInitialized, FALSE, __ATOMIC_RELEASE);
    return TRUE;
}
