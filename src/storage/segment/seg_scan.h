// Segment scans: a segment's pages handed out one at a time for a full scan
// of a table or index (the caller latches and reads each page itself).
//
// Order: extent by extent, each PFS page's extents in physical order (file
// id, then page number), the PFS pages in chain order, pages 0 to 7 of an
// extent (backward: the reverse of all of it). Pages at levels 1 to 6 are
// returned; with bMetaData also level 7 (header, PFS and PI pages); pages
// never formatted (level 0) never. A scan with a non-zero SCN skips
// extents added after it (their lwInitScn newer), except its end extent.
//
// A PFS page's extents are copied, with their levels, into one of the
// scan's two sort buffers when the scan reaches that page (the PFS page
// latched shared for the copy only), so pages are never latched by the scan
// and extents a concurrent extension adds to a page already copied are not
// seen; the pass ends at the end extent fixed when it started, so every
// page is handed out at most once.
#pragma once

#include "os/types.h"
#include "storage/page.h"
#include "storage/scn.h"
#include "storage/seg_info.h"

// The end of a pass (DEBUG, no message).
constexpr Uint32_t SEGERR_SCAN_END = 0x03F0005D;

// Settings of the scans (see seg_scan_startup for how start-up adjusts them).
extern Count_t DB_CFG_SEG_SCAN_PREFETCH_MOST_EXTENTS;
extern Count_t DB_CFG_SEG_SCAN_PREFETCH_LEAST_EXTENTS;
extern Count_t DB_CFG_SEG_SCAN_GROUP_WINDOW_SIZE;
extern Count_t DB_CFG_SEG_SCAN_UPDATE_LOCATION_INTERVAL;
extern Count_t DB_CFG_SEG_SYNC_SCAN_GROUP_MAX_ITEMCOUNT;
extern Count_t DB_CFG_SEG_SYNC_SCAN_GROUP_LIST_INIT_SIZE;
extern Count_t DB_CFG_SEG_SYNC_SCAN_GROUP_BUFFER_EXTENT_COUNT;

// Adjusts the settings, in this order: a buffer capacity below 200 becomes
// 200; a capacity below 2 x interval + window / 8 makes the window the
// capacity rounded down to a multiple of 8; a pool of
// DB_CFG_BUF_DATA_BUFFER_PAGES / 8 below the window makes the window that;
// window / 128 below the interval makes the interval window / 128; the
// window is rounded down to a multiple of 8; the item count and the group
// pool size are capped at 100.
Bool_t seg_scan_startup(void);
void seg_scan_shutdown(void);

// The pool's read-ahead services the scans use; tests put recorders in
// their place (NULL: the pool's own).
typedef struct tagSEGScanPrefetchHooks {
    Bool_t (*fnPrefetchRange)(Id16_t wFileId, Id32_t dwPageId, Count32_t dwPageNum);
    Bool_t (*fnPrefetchPages)(Count32_t dwPageNum, PageIdPart_t *pipPageIds);
} SEGScanPrefetchHooks_t;
void SEGScanSetPrefetchHooks(const SEGScanPrefetchHooks_t *pHooks);

// bSync TRUE asks for a synchronized scan: it joins the group of scans of
// the segment and starts where the group is, going once round the segment
// (see README.md). NULL when memory runs out.
Handle_t SEGOpenSegmentScan(SegId_t segId, Scn_t snapScn, Bool_t bSync);
// The next page forward (bAhead) or backward; all ones at the end of the
// pass (SEGERR_SCAN_END, also on every later call) or on a failure (the
// failing step's code; 0x2BF00051 when a synchronized scan would wait for
// a scan of its own thread). A synchronized scan whose first call goes
// backward leaves its group and runs alone.
PageId_t SEGNextDataPage(Handle_t hScan, Bool_t bAhead, Bool_t bMetaData);
// Passes dwPageNum pages at levels 1 to 6 without handing them out (levels
// 0 and 7 are passed without being counted) and without the SCN test;
// TRUE also when the pass ends first.
Bool_t SEGSkipDataPages(Handle_t hScan, Bool_t bAhead, Count_t dwPageNum);
Bool_t SEGCloseSegmentScan(Handle_t hScan);
