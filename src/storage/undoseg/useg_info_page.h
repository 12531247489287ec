// The undo segment information page: pages 3 to 7 of the undo tablespace's
// first data file, then the pages of whole extents the control page lists;
// page type 8.  Behind the 48-byte page header lies tagUSegInfo:
//
// | Offset | Size    | Field           | Meaning                                  |
// |--------|---------|-----------------|------------------------------------------|
// | 48     | 2       | wInfoSlotCount  | items of this page handed out (0 to 128) |
// | 50     | 2       | wUSegInfoCount  | items of this page not deleted           |
// | 52     | 4       | reserved        |                                          |
// | 56     | 32 each | usegInfoItem    | 128 USegInfoItem_t                       |
//
// USegInfoItem_t (32 bytes):
//
// | Offset | Size | Field        | Meaning                                         |
// |--------|------|--------------|-------------------------------------------------|
// | 0      | 8    | segID        | the segment's header page id                    |
// | 8      | 8    | lwHiCmt      | all ones while live; last commit time once deleted |
// | 16     | 8    | lwTxnScn     | 0 while live; last commit SCN once deleted      |
// | 24     | 4    | dwUndoSegNo  | the undo segment number (USN)                   |
// | 28     | 1    | bDeleted     | dropped; the item may be reused                 |
// | 29     | 1    | bCanbeStolen | copied from the description                     |
// | 30     | 1    | bOnline      | the segment is online                           |
// | 31     | 1    | bCantOnline  | offline for good (every slot retired)           |
//
// Only the first 4152 bytes of the page are used.  USN u names item slot
// s = u mod 130688: information page s >> 7, item u & 127.
#pragma once

#include <cstddef>

#include "os/types.h"
#include "storage/page.h"
#include "storage/scn.h"

#define USEG_INFO_ITEMS_PER_PAGE 128
#define USEG_INFO_MAX_SLOTS 130688u // 0x1FE80: every item slot of 1021 information pages
#define USEG_INFO_FIRST_PAGES 5     // information pages 0 to 4 are pages 3 to 7

typedef struct tagUSegInfoItem {
    SegIdPart_t segID;
    Time_t lwHiCmt;
    Scn_t lwTxnScn;
    Uint32_t dwUndoSegNo;
    Bool8_t bDeleted;
    Bool8_t bCanbeStolen;
    Bool8_t bOnline;
    Bool8_t bCantOnline;
} USegInfoItem_t, *USegInfoItemP_t;

static_assert(sizeof(USegInfoItem_t) == 32, "USegInfoItem_t is 32 bytes");
static_assert(offsetof(USegInfoItem_t, lwHiCmt) == 8 && offsetof(USegInfoItem_t, lwTxnScn) == 16 &&
                  offsetof(USegInfoItem_t, dwUndoSegNo) == 24 && offsetof(USegInfoItem_t, bDeleted) == 28 &&
                  offsetof(USegInfoItem_t, bCanbeStolen) == 29 && offsetof(USegInfoItem_t, bOnline) == 30 &&
                  offsetof(USegInfoItem_t, bCantOnline) == 31,
              "USegInfoItem_t field offsets");

typedef struct tagUSegInfo {
    Uint16_t wInfoSlotCount;
    Uint16_t wUSegInfoCount;
    Uint32_t dwReserved;
    USegInfoItem_t usegInfoItem[USEG_INFO_ITEMS_PER_PAGE];
} USegInfo_t, *USegInfoP_t;

// Page offsets (the record starts at PAGE_HEADER_SIZE).
constexpr Size_t USEG_INFO_OFF_SLOT_COUNT = PAGE_HEADER_SIZE + offsetof(USegInfo_t, wInfoSlotCount);
constexpr Size_t USEG_INFO_OFF_LIVE_COUNT = PAGE_HEADER_SIZE + offsetof(USegInfo_t, wUSegInfoCount);
constexpr Size_t USEG_INFO_OFF_ITEMS = PAGE_HEADER_SIZE + offsetof(USegInfo_t, usegInfoItem);
constexpr Size_t USEG_INFO_ITEM_SIZE = sizeof(USegInfoItem_t);

static_assert(USEG_INFO_OFF_SLOT_COUNT == 48 && USEG_INFO_OFF_LIVE_COUNT == 50 && USEG_INFO_OFF_ITEMS == 56,
              "information page field offsets");
static_assert(PAGE_HEADER_SIZE + sizeof(USegInfo_t) == 4152, "an information page uses 4152 bytes");
