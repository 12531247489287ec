// Module lifecycle of the segments and the per-thread attach.
#include "src/storage/segment/seg_internal.h"
#include "src/storage/sm_threadvar.h"

Bool_t SEGStartup(void)
{
    SEGRegisterAppliers();
    return TRUE;
}

Bool_t SEGShutdown(void)
{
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
    return TRUE;
}

Bool_t SEGClose(void)
{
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
    SMThreadVarP_t pVars = SMVars();
    if (pVars != nullptr) {
        pVars->wSEGLocalCacheAvailLength = 0;
    }
}

// No search cache node is kept yet, so there is nothing to discard.
Bool_t SEGDropCacheNode(SegId_t)
{
    return TRUE;
}

// The thread holds no search item while the search cache is not kept.
Bool_t SEGLocalUpdate(PageP_t)
{
    return TRUE;
}
