// The undo segment control page: page 2 of the undo tablespace's first data
// file, page type 7.  Behind the 48-byte page header lies tagUSegInfoCtrl:
//
// | Offset | Size    | Field           | Meaning                                  |
// |--------|---------|-----------------|------------------------------------------|
// | 48     | 8       | lwScn           | drop SCN of the last reused info item    |
// | 56     | 8       | lwHighScn       | offline system change number: highest    |
// |        |         |                 | lwHighScn of any segment taken offline   |
// | 64     | 4       | dwUSegInfoCount | live undo segments                       |
// | 68     | 4       | dwInfoSlotCount | information items ever handed out        |
// | 72     | 2       | wExtentCount    | extents of information pages (<= 128)    |
// | 74     | 2       | reserved        |                                          |
// | 76     | 4       | reserved        |                                          |
// | 80     | 32 each | infoExtentMap   | UExtentMapItem_t, in order               |
//
// UExtentMapItem_t (32 bytes): pipStartPage (8) at 0, dwPageCount u32 at 8,
// dwExtentUsedId u32 at 12 (control page: bit i set when page i of the item
// is an information page in use), lwECT i64 at 16, ripNextListExtent (8) at
// 24.  The control page's first item always covers pages 3 to 7.
#pragma once

#include <cstddef>

#include "os/types.h"
#include "storage/page.h"
#include "storage/scn.h"

#define USEG_CTRL_PAGE_NO 2
#define USEG_CTRL_MAX_EXTENTS 128
#define USEG_FIRST_INFO_PAGE 3
#define USEG_FIRST_INFO_PAGES 5

typedef struct tagUExtentMapItem {
    PageIdPart_t pipStartPage;
    Uint32_t dwPageCount;
    Uint32_t dwExtentUsedId;
    Time_t lwECT;
    RowIdPart_t ripNextListExtent;
} UExtentMapItem_t, *UExtentMapItemP_t;

static_assert(sizeof(UExtentMapItem_t) == 32, "UExtentMapItem_t is 32 bytes");
static_assert(offsetof(UExtentMapItem_t, dwPageCount) == 8 &&
                  offsetof(UExtentMapItem_t, dwExtentUsedId) == 12 &&
                  offsetof(UExtentMapItem_t, lwECT) == 16 &&
                  offsetof(UExtentMapItem_t, ripNextListExtent) == 24,
              "UExtentMapItem_t field offsets");

typedef struct tagUSegInfoCtrl {
    Scn_t lwScn;
    Scn_t lwHighScn;
    Uint32_t dwUSegInfoCount;
    Uint32_t dwInfoSlotCount;
    Uint16_t wExtentCount;
    Uint16_t wReserved;
    Uint32_t dwReserved;
    UExtentMapItem_t infoExtentMap[USEG_CTRL_MAX_EXTENTS];
} USegInfoCtrl_t, *USegInfoCtrlP_t;

// Offsets relative to the page (the record starts at PAGE_HEADER_SIZE).
static_assert(PAGE_HEADER_SIZE + offsetof(USegInfoCtrl_t, lwHighScn) == 56,
              "lwHighScn lies at page offset 56");
static_assert(PAGE_HEADER_SIZE + offsetof(USegInfoCtrl_t, dwUSegInfoCount) == 64 &&
                  PAGE_HEADER_SIZE + offsetof(USegInfoCtrl_t, wExtentCount) == 72 &&
                  PAGE_HEADER_SIZE + offsetof(USegInfoCtrl_t, infoExtentMap) == 80,
              "control page field offsets");
static_assert(PAGE_HEADER_SIZE + sizeof(USegInfoCtrl_t) <= PAGE_SIZE_DATA, "control page fits a page");

constexpr Size_t USEG_CTRL_OFF_SCN = PAGE_HEADER_SIZE + offsetof(USegInfoCtrl_t, lwScn);
constexpr Size_t USEG_CTRL_OFF_HIGH_SCN = PAGE_HEADER_SIZE + offsetof(USegInfoCtrl_t, lwHighScn);
constexpr Size_t USEG_CTRL_OFF_LIVE_COUNT = PAGE_HEADER_SIZE + offsetof(USegInfoCtrl_t, dwUSegInfoCount);
constexpr Size_t USEG_CTRL_OFF_SLOT_COUNT = PAGE_HEADER_SIZE + offsetof(USegInfoCtrl_t, dwInfoSlotCount);
constexpr Size_t USEG_CTRL_OFF_EXTENT_COUNT = PAGE_HEADER_SIZE + offsetof(USegInfoCtrl_t, wExtentCount);
constexpr Size_t USEG_CTRL_OFF_ITEMS = PAGE_HEADER_SIZE + offsetof(USegInfoCtrl_t, infoExtentMap);
