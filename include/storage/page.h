// Page identities and the 48-byte header of every 8192-byte data page.
//
// Packed ids (8 bytes each, little-endian):
//   PageIdPart_t / SegIdPart_t  page number u32 at 0, file id u16 at 4,
//                               2 reserved bytes (a segment id is the page
//                               id of the segment's header page)
//   RowIdPart_t                 page number u32 at 0, file id u16 at 4,
//                               item (record) number u16 at 6
//
// Page header tagPage_t:
// | Offset | Width | Field          | Meaning                                   |
// |--------|-------|----------------|-------------------------------------------|
// | 0      | u64   | lwCRC          | page check word (platform page I/O only)  |
// | 8      | u64   | lwPageSequence | incremented by every logged change        |
// | 16     | 8     | sipSeg         | owning segment                            |
// | 24     | 8     | ripPfsIndex    | entry in the segment's free-space index   |
// | 32     | 8     | pBufFrame      | buffer frame holding the page (memory)    |
// | 40     | 4     | dwLastaXid     | last active transaction that changed it   |
// | 44     | u8    | byPageType     | page kind                                 |
// | 45     | u8    | byPagePfs      | free-space level last reported            |
// | 46     | u8    | byLogicCorrupt | content not rebuildable from the log      |
// | 47     | u8    | byReserved2    | in memory: low byte of the last redo type |
#pragma once

#include <cstddef>

#include "os/types.h"

#define PAGE_SIZE_DATA 8192
#define PAGE_HEADER_SIZE 48

// Page kinds (byPageType) used outside the buffer pool so far.
#define PAGE_TYPE_FILE_HEADER 1
#define PAGE_TYPE_GAM 2
#define PAGE_TYPE_UNDO_CTRL 7
#define PAGE_TYPE_UNDO_INFO 8

typedef union tagPageIdPart {
    struct {
        Uint32_t dwPageId;
        Uint16_t wFileId;
        Uint16_t wReserved;
    };
    Uint64_t QuadPart;
} PageIdPart_t, *PageIdPartP_t, SegIdPart_t, *SegIdPartP_t;

typedef union tagRowIdPart {
    struct {
        Uint32_t dwPageId;
        Uint16_t wFileId;
        Uint16_t wItemId;
    };
    Uint64_t QuadPart;
} RowIdPart_t, *RowIdPartP_t;

static_assert(sizeof(PageIdPart_t) == 8 && sizeof(RowIdPart_t) == 8, "packed ids are 8 bytes");
static_assert(offsetof(PageIdPart_t, wFileId) == 4 && offsetof(RowIdPart_t, wItemId) == 6,
              "packed id layout");

typedef struct tagPage_t {
    Uint64_t lwCRC;
    Uint64_t lwPageSequence;
    SegIdPart_t sipSeg;
    RowIdPart_t ripPfsIndex;
    void *pBufFrame;
    Uint32_t dwLastaXid;
    Uint8_t byPageType;
    Uint8_t byPagePfs;
    Uint8_t byLogicCorrupt;
    Uint8_t byReserved2;
} Page_t, *PageP_t;

static_assert(sizeof(Page_t) == PAGE_HEADER_SIZE, "page header is 48 bytes");
static_assert(offsetof(Page_t, lwPageSequence) == 8 && offsetof(Page_t, sipSeg) == 16 &&
                  offsetof(Page_t, ripPfsIndex) == 24 && offsetof(Page_t, pBufFrame) == 32 &&
                  offsetof(Page_t, dwLastaXid) == 40 && offsetof(Page_t, byPageType) == 44 &&
                  offsetof(Page_t, byPagePfs) == 45 && offsetof(Page_t, byLogicCorrupt) == 46 &&
                  offsetof(Page_t, byReserved2) == 47,
              "page header field offsets");
