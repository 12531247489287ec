#include "src/access/index/hsi_facade.h"

#include "src/os/os_heap.h"
#include "src/utils/support/scanlist.h"

// An index scan handle is a block of a heap; the scan holds no table or
// B-tree scan of its own yet, so ending it is freeing the handle.
Bool_t HSIEndScan(Handle_t hIndexScan)
{
    if (hIndexScan == NULL)
        return FALSE;
    OSFreeHeap(hIndexScan);
    return TRUE;
}

// An index build handle is a block of a heap holding no pages, latches or
// work buffers yet: completing it is freeing the handle.
Bool_t HSICreateIndexEnd(Handle_t hIndexCreate)
{
    if (hIndexCreate == NULL)
        return FALSE;
    OSFreeHeap(hIndexCreate);
    return TRUE;
}

void HSIInstallScanEnds(void)
{
    RHSetEndFunction(RH_LIST_INDEX_SCAN, HSIEndScan);
    RHSetEndFunction(RH_LIST_INDEX_CREATE, HSICreateIndexEnd);
}
