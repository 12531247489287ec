// The segment descriptor that the access methods fill and pass to every
// segment operation, and the free-space levels of data pages.
//
// SegId_t is the packed page id of the segment's header page: page number in
// bits 0-31, file id in bits 32-47 (the same eight bytes as a PageIdPart_t
// with its reserved half zero). All ones means no segment.
//
// Free-space levels (byPagePfs in the page header, one byte per page in a
// free-space item); a lower level means more free space:
// | Value | Name          | Meaning                                         |
// |-------|---------------|-------------------------------------------------|
// | 0     | "PFS_UNINIT"  | never formatted since its extent was added      |
// | 1     | "PFS_FREE"    | formatted and empty                             |
// | 2-5   | "PFS_LEVEL1".."PFS_LEVEL4" | most to least free space that counts |
// | 6     | "PFS_OVFL"    | full                                            |
// | 7     | "PFS_SPECIAL" | not a data page (header, free-space, index page) |
#pragma once

#include "os/types.h"

typedef Uint64_t SegId_t;
typedef Uint64_t PageId_t;

#define SEG_ID_NONE 0xFFFFFFFFFFFFFFFFull

#define PFS_UNINIT 0
#define PFS_FREE 1
#define PFS_LEVEL1 2
#define PFS_LEVEL2 3
#define PFS_LEVEL3 4
#define PFS_LEVEL4 5
#define PFS_OVFL 6
#define PFS_SPECIAL 7
#define PFS_LEVELS 8

// Memory only: the access methods fill it; the segment module reads segId,
// lwInitSize, lwNextSize, lwMaxSize, wTableSpaceId, byBufScheme and
// byPctIncrease, and copies it where it keeps it.
typedef struct tagSegInfo {
    SegId_t segId;       // header page id; set by SEGCreateSegment
    Oid objId;           // owning object
    SegId_t subsId;      // sub-segment
    Uint16_t wAttrNum;   // attributes of the rows stored
    Uint64_t lwInitSize; // initial size in bytes
    Uint64_t lwNextSize; // one automatic extension when byPctIncrease is 0
    Uint64_t lwMaxSize;  // 0: unlimited
    Uint16_t wTableSpaceId;
    Bool8_t byNeedLogging;
    Uint8_t byPctFree;
    Uint8_t byPctUsed;
    Uint8_t byItsNum;      // initial page transaction slots of a data page
    Uint8_t byBufScheme;   // buffer replace scheme of the segment's pages
    Uint8_t byPctIncrease; // extension as a percentage of the size; 0 selects lwNextSize
    Uint8_t byStoreType;
    Bool_t bNeedTOAST;
    SegId_t TOASTSID;
    Bool8_t bQUTab; // uncoded row layout
} SegInfo_t, *SegInfoP_t;

// The one or two segments of one table or index.
typedef struct tagSegmentInfo {
    Uint16_t wSegNum;
    SegInfo_t aSegInfo[2];
} SegmentInfo_t, *SegmentInfoP_t;
