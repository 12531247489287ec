// Segments: the storage of one table, index or large-object store, a list of
// 64 KiB extents of one tablespace indexed by a free-space tree of PFS and
// PI pages under a segment header page (formats in seg_page.h).
//
// Operations answer FALSE, NULL or all ones on failure with the failing
// step's code as the thread's last error.
#pragma once

#include "os/types.h"
#include "storage/page.h"
#include "storage/scn.h"
#include "storage/seg_info.h"
#include "storage/xid.h"

// Engine codes.
constexpr Uint32_t SEGERR_MAX_BELOW_INIT = 0x2BF00049; // lwMaxSize below lwInitSize at creation
constexpr Uint32_t SEGERR_AT_MAX_SIZE = 0x2BF0004A;    // the segment reached lwMaxSize
constexpr Uint32_t SEGERR_NO_EXTENSION = 0x2BF0004B;   // extension needed, no extension rule
constexpr Uint32_t SEGERR_TREE_NEXT_LINK = 0x2BF00031; // (file, page, next file, next page)
constexpr Uint32_t SEGERR_TREE_TOO_HIGH = 0x33F0009D;  // growth needs more than 7 new pages
constexpr Uint32_t SEGERR_LEAK_LATCH = 0x33B00021;     // (page): leak search cannot latch a page
constexpr Uint32_t SEGERR_LEAK_MARK = 0x33B00022;      // leak search cannot mark or clear extents
constexpr Uint32_t SEGERR_REDO_MISFIT = 0x33B00023;    // (type, page type): a record does not fit the page
constexpr Uint32_t SEGERR_NO_SERVICE = 0x33B00024;     // (service): a service nobody registered
constexpr Uint32_t SEGERR_NO_PRIV_PAGE = 0x0BB00026;   // (segment file, page): no private page recorded (LOG)
constexpr Uint32_t SEGERR_TREE_BROKEN = 0x33B00025;    // (file, page): a tree page of the wrong kind

// Services of the tablespaces (extent update handle) and of the
// transaction manager: by default the owners' own functions (TSBeginUpdate,
// TSAllocExtent, TSFreeExtent, TSEndUpdate, TMGetCurrentUla, TMEndNTA,
// TMGetSnapshotDesc, TSIsTempTablespaceByFileId); tests put stand-ins
// behind the same calls.
typedef struct tagSEGHooks {
    // An extent update handle of a tablespace; NULL on failure.
    Handle_t (*fnBeginUpdate)(AcXid_t aXid, Id16_t wTableSpaceId, Bool_t bAlloc, Count32_t dwExtentNum);
    // One extent: the packed id of its first page and, through plwInitSeq,
    // the extent's sequence; all ones on failure.
    PageId_t (*fnAllocExtent)(Handle_t hAlloc, Uint64_t *plwInitSeq, Bool_t bExtended, Bool_t bNeedUndo);
    // Frees the extent holding piPage; lwExtentSeq is above every page
    // sequence its pages reached.
    Bool_t (*fnFreeExtent)(Handle_t hAlloc, PageId_t piPage, Uint64_t lwExtentSeq);
    void (*fnEndUpdate)(Handle_t hAlloc);
    // The transaction's current undo address (start of a nested top action).
    RowIdPart_t (*fnGetCurrentUla)(AcXid_t aXid);
    // Closes the nested top action begun at *pripUla.
    Bool_t (*fnEndNTA)(AcXid_t aXid, RowIdPartP_t pripUla);
    // The SCN of the transaction's snapshot.
    Scn_t (*fnGetSnapshotScn)(AcXid_t aXid);
    // FALSE for a file id not in use; else TRUE with *pbIsTemp set.
    Bool_t (*fnIsTempFile)(Id16_t wFileId, Bool_t *pbIsTemp);
} SEGHooks_t;

// Replaces the services (NULL restores the owners' own).
void SEGSetHooks(const SEGHooks_t *pHooks);
const SEGHooks_t *SEGGetHooks(void);

// Lifecycle.
Bool_t SEGStartup(void);
Bool_t SEGShutdown(void);
Bool_t SEGMount(void);
Bool_t SEGDismount(void);
Bool_t SEGOpen(void);
Bool_t SEGClose(void);
Bool_t SEGAttach(void);
void SEGDetatch(void);
// Registers the redo appliers of the segment pages and the undo of a
// segment's creation with the log-record codec.
void SEGRegisterAppliers(void);

// Segment lifecycle.
SegId_t SEGCreateSegment(AcXid_t aXid, SegInfoP_t pSegInfo);
Bool_t SEGTruncateSegment(AcXid_t aXid, SegInfoP_t pSegInfo);
Bool_t SEGDropSegment(AcXid_t aXid, SegInfoP_t pSegInfo);
Bool_t SEGSetSegmentSize(AcXid_t aXid, SegInfoP_t pSegInfo, Uint64_t lwSegSize);
Bool_t SEGGetSegmentSize(SegId_t segId, Uint64_t *plwSize, Uint64_t *plwUsedSize);
// All ones both when the header records no private page (then with
// SEGERR_NO_PRIV_PAGE) and when the header cannot be latched (then with
// the buffer pool's code), so a caller can tell the two apart.
RowIdPart_t SEGGetPrivPage(SegId_t segId);
Bool_t SEGSetPrivPageId(AcXid_t aXid, SegId_t segId, RowIdPart_t ripPage);
void SEGReleasePrivPage(void);

// Page change reports of the access methods (the data page latched
// exclusive): mode 1 after the page's level changed, mode 2 after every
// logged change once the sequence was stepped.
Bool_t SEGUpdatePageInfo(AcXid_t aXid, PageP_t ppPage, Mode_t dwMode);
Bool_t SEGSyncPageInfo(AcXid_t aXid, PageP_t ppPage, Mode_t dwMode);
Bool_t SEGLocalUpdate(PageP_t ppPage);
// The free-space level of wTotalFree free bytes; bSizeInsr: the page's
// content has just grown.
Uint8_t SEGCalcPfsLevel(Uint16_t wTotalFree, Bool_t bSizeInsr);
// Space search: pages with room, handed out latched exclusive. wNeedSize
// (below 8192) and the segment's page type (19 and 20 keep free-space
// levels by size) choose the first level bound. NULL when no page can be
// found or made (the segment cannot grow, or a step failed).
typedef struct tagSegSearchHandle *SegSearchHandleP_t;
SegSearchHandleP_t SEGBeginSearch(AcXid_t aXid, SegId_t segId, SegInfoP_t pSegInfo, Uint16_t wNeedSize,
                                  Uint8_t bySegType);
PageP_t SEGSearchNext(SegSearchHandleP_t hSearch);
void SEGEndSearch(SegSearchHandleP_t hSearch);
// Discards the segment's free-space search cache.
Bool_t SEGDropCacheNode(SegId_t segId);

// Direct-path loads take wholly unused extents and settle the levels of
// their pages when they end. SEGDPGetPage hands out the next page of the
// load formatted as a fresh data page: with bDPBuffer in the calling
// thread's direct-path buffer, where the buffer keeps its latch until the
// page is written (the caller never unlatches it), else latched exclusive
// in the pool, where the caller unlatches it when done. SEGDPRecordLastPfs
// records the level of the load's last page; SEGDPEnd writes and reports
// the pages, settles the extents' levels (every page handed out but the last
// at 6, the last at the recorded level and never left at 0) and frees the
// handle in every case.
typedef struct tagSEGDPHandle *SEGDPHandleP_t;
SEGDPHandleP_t SEGDPBegin(AcXid_t aXid, SegInfoP_t pSegInfo);
PageP_t SEGDPGetPage(SEGDPHandleP_t hSEGDPHandle, Bool_t bDPBuffer);
void SEGDPRecordLastPfs(SEGDPHandleP_t hSEGDPHandle, Uint8_t byPfs);
Bool_t SEGDPEnd(SEGDPHandleP_t hSEGDPHandle);
// Settles the levels of one extent item of a PFS page latched exclusive
// (pipLastPos: the load's last page, its level in bits 48-55).
Bool_t SEGDPUpdatePfs(AcXid_t aXid, PageP_t ppPage, Uint32_t dwItem, Uint64_t pipLastPos);

// Formats a latched page of the segment as a fresh data page of the extent
// listed at ripId (PFS page and item). See README.
Bool_t seg_page_init(AcXid_t aXid, PageP_t ppPage, SegId_t sipId, Uint64_t ripId, Bool_t bDpPage);
// Adds dwExtNum extents; the caller holds the header latched exclusive.
Bool_t seg_seg_extend(AcXid_t aXid, PageP_t ppSh, SegInfoP_t pSegInfo, Scn_t snapSCN, Count32_t dwExtNum,
                      PageId_t *pippNewTraverseRoot, Bool_t bDPExtend);
// The last PFS page of the chain, latched in byLatchMode (-1 exclusive).
PageP_t seg_find_last_pfs_page(PageP_t ppSh, Mode_t byLatchMode);
Bool_t seg_get_size(SegId_t segId, Uint64_t *plwSize, Uint64_t *plwUsedSize);
// The page latched in the given mode (-1 exclusive, 1 shared).
PageP_t seg_latch(PageId_t pip, Mode_t mode);
PageId_t seg_page_id(PageP_t ppPage);

// The names of the free-space levels, "INVALID" for any other value.
const char *SEGPfsLevelName(Uint8_t byLevel);
