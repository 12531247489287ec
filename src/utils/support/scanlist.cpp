// Per-thread lists of open scans and index builds.
#include "src/utils/support/scanlist.h"

#include "os/threadvar.h"
#include "src/access/index/hsi_facade.h"
#include "src/access/table/hot_scan.h"

namespace {

void rh_add(Dllist **ppList, Handle_t handle)
{
    if (*ppList == NULL) {
        *ppList = DLNewList(TRUE);
        if (*ppList == NULL)
            return;
    }
    Dlelem *elem = DLNewElem(handle, TRUE);
    if (elem != NULL)
        DLAddHead(*ppList, elem);
}

void rh_remove(Dllist *list, Handle_t handle)
{
    if (list == NULL)
        return;
    Dlelem *elem = DLRemoveVal(list, handle);
    if (elem != NULL)
        DLFreeElem(elem);
}

// Ends every handle of the list, newest first, then frees the list.  Each
// element leaves the list before its handle is ended, so an end function
// that unregisters its own handle finds nothing to do.
void rh_close_list(Dllist **ppList, Bool_t (*fnEnd)(Handle_t))
{
    Dllist *list = *ppList;
    if (list == NULL)
        return;
    Dlelem *elem;
    while ((elem = DLRemHead(list)) != NULL) {
        (void)fnEnd(elem->dle_val);
        DLFreeElem(elem);
    }
    DLFreeList(list);
    *ppList = NULL;
}

} // namespace

void RHAddHeapScanHandle(Handle_t hshHandle)
{
    rh_add(&gt_Vars->pPlstHeapScanHandles, hshHandle);
}

void RHAddIndexScanHandle(Handle_t pisdHandle)
{
    rh_add(&gt_Vars->pPlstIndexScanHandles, pisdHandle);
}

void RHAddIndexCreateHandle(Handle_t picHandle)
{
    rh_add(&gt_Vars->pPlstIndexCreateHandles, picHandle);
}

void RHRemoveHeapScanHandle(Handle_t hshHandle)
{
    rh_remove(gt_Vars->pPlstHeapScanHandles, hshHandle);
}

void RHRemoveIndexScanHandle(Handle_t pisdHandle)
{
    rh_remove(gt_Vars->pPlstIndexScanHandles, pisdHandle);
}

void RHRemoveIndexCreateHandle(Handle_t picHandle)
{
    rh_remove(gt_Vars->pPlstIndexCreateHandles, picHandle);
}

void RHCloseAllHandles(void)
{
    rh_close_list(&gt_Vars->pPlstHeapScanHandles, HOTEndScan);
    rh_close_list(&gt_Vars->pPlstIndexScanHandles, HSIEndScan);
    rh_close_list(&gt_Vars->pPlstIndexCreateHandles, HSICreateIndexEnd);
}

RHHandleRes RHHandlePrePushXRes(MemoryContext context)
{
    return (RHHandleRes)MemoryContextAlloc(context, sizeof(RHHandleResData));
}

void RHHandlePushXRes(RHHandleRes hRes)
{
    tagThreadVar_t *vars = gt_Vars;
    hRes->pHeapScanHandles = vars->pPlstHeapScanHandles;
    hRes->pIndexScanHandles = vars->pPlstIndexScanHandles;
    hRes->pIndexCreateHandles = vars->pPlstIndexCreateHandles;
    vars->pPlstHeapScanHandles = NULL;
    vars->pPlstIndexScanHandles = NULL;
    vars->pPlstIndexCreateHandles = NULL;
}

void RHHandlePopXRes(RHHandleRes hRes)
{
    tagThreadVar_t *vars = gt_Vars;
    vars->pPlstHeapScanHandles = hRes->pHeapScanHandles;
    vars->pPlstIndexScanHandles = hRes->pIndexScanHandles;
    vars->pPlstIndexCreateHandles = hRes->pIndexCreateHandles;
}
