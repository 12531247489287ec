// Repair of a half-grown free-space tree (a page on the rightmost path with
// a next link set).
#include "src/storage/segment/seg_internal.h"

PageP_t pfstree_modify_inconsistence(AcXid_t, PageP_t ppPage, SegId_t, PageId_t, PageId_t *)
{
    BUFUnlatch(ppPage);
    return nullptr;
}
