// The undo layer's query that needs no running undo manager: the offline
// system change number of a stopped database.
#include "src/storage/undoseg/useg.h"

#include "src/storage/undoseg/useg_page.h"

Scn_t USGetOfflineSysScn(PageP_t ppPage)
{
    Scn_t scn;
    scn.QuadPart = 0;
    if (ppPage == nullptr)
        return scn;
    return useg_uctrl_block_get_high_scn(ppPage);
}
