#include "src/access/table/hot_scan.h"

#include "src/os/os_heap.h"
#include "src/utils/support/scanlist.h"

// A table scan handle is a block of a heap holding no heap scans or buffer
// pages yet: ending it is freeing the handle.
Bool_t HOTEndScan(Handle_t hTableScan)
{
    if (hTableScan == NULL)
        return FALSE;
    OSFreeHeap(hTableScan);
    return TRUE;
}

void HOTInstallScanEnd(void)
{
    RHSetEndFunction(RH_LIST_HEAP_SCAN, HOTEndScan);
}
