// Module lifecycle of the segments and the per-thread attach.
#include "src/storage/segment/seg_cache.h"
#include "src/storage/segment/seg_dp_search.h"
#include "src/storage/segment/seg_scan.h"
#include "src/storage/sm_threadvar.h"

// Ties the segment layer into the engine's lifecycle: redo appliers are registered before the scan
// part starts, and opening pairs the free-space tree with the search cache. Mounting and
// dismounting just report success.
Bool_t SEGStartup(void)
{
    SEGRegisterAppliers();
    return seg_scan_startup();
}

Bool_t SEGShutdown(void)
{
    seg_scan_shutdown();
    return TRUE;
}

Bool_t SEGMount(void)
{
    return TRUE;
}

Bool_t SEGDismount(void)
{
    return TRUE;
}

Bool_t SEGOpen(void)
{
    if (!pfs_tree_dp_init()) {
        return FALSE;
    }
    if (!seg_search_cache_Open()) {
        // The tree was already initialised, so a failed cache open undoes it before returning.
        pfs_tree_dp_destroy();
        return FALSE;
    }
    return TRUE;
}

Bool_t SEGClose(void)
{
    seg_search_cache_Close();
    pfs_tree_dp_destroy();
    return TRUE;
}

Bool_t SEGAttach(void)
{
    SMThreadVarP_t pVars = SMVars();
    if (pVars != nullptr) {
        pVars->wSEGLocalCacheAvailLength = 0;
    }
    return TRUE;
}

void SEGDetatch(void)
{
    seg_local_release_all();
}
