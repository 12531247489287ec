// The data pages of a heap segment in segment order, for range scans.
//
// The walk reads the segment's free-space pages (src/storage/segment/
// seg_page.h): from the header's tree root down the first index items to a
// PFS page, back along the PFS chain to its first page, then forward; every
// used extent item gives its 8 pages, and the page levels kept there leave
// out pages never formatted (level 0) and the segment's own pages (level
// 7). The page list is taken once, when the scan opens.
#pragma once

#include "os/types.h"
#include "storage/scn.h"
#include "storage/seg_info.h"

// A walk over the data pages of the segment; NULL when its pages cannot be
// read.
Handle_t heap_seg_scan_open(SegId_t segId, Scn_t scn, Bool_t bSync);
// The packed id of the next (bAhead) or previous data page, all ones at the
// end.
Uint64_t heap_seg_scan_next(Handle_t hScan, Bool_t bAhead);
Bool_t heap_seg_scan_skip(Handle_t hScan, Bool_t bAhead, Count_t dwPages);
void heap_seg_scan_close(Handle_t hScan);
