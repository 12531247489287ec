// The undo segment header page (page type 29, the first page of a segment's
// first extent) and the extent map page (page type 10, the first page of an
// extent that starts a further extent map of the segment).
//
// Segment header, tagUSegHeader at page offset 48:
//
// | Offset | Size    | Field                | Meaning                                   |
// |--------|---------|----------------------|-------------------------------------------|
// | 48     | 192     | usegDesc             | USegDesc_t, below                         |
// | 240    | 24 each | freePool             | 5 USegFreePool_t                          |
// | 360    | 56      | txnTableHeader       | UTxnTableHeader_t, below                  |
// | 416    | 48 each | sTxnTableSlot        | 20 UTxnTableSlot_t                        |
// | 1376   | 8       | ripCurrentExtent     | extent map position receiving new blocks  |
// | 1384   | 8       | pipLastExtentMapPage | last page of the chain of extent maps     |
// | 1392   | 16      | extent map head      | UExtentMapHead_t                          |
// | 1408   | 32 each | sExtentMapItem       | at most 212 UExtentMapItem_t              |
//
// USegDesc_t (192 bytes): segName[128] NUL-terminated; usegId (8) at 128;
// lwInitSize u64 at 136; lwMaxSize u64 at 144 (0 unlimited); lwPctIncrease
// u64 at 152; lwCurSize u64 at 160 (65536 per extent-map item); lwHighScn at
// 168 (most recent commit); lwLowScn at 176 (control SCN of the most recent
// slot allocation); wLiveSlotCount u16 at 184; wActiveTxnCount u16 at 186;
// bCanbeStolen u8 at 188; bOnline u8 at 189 (0 on the page); 2 reserved.
//
// USegFreePool_t (24 bytes): ripULA (8; a block with room and its record
// count as item; 0 empty), ripExtentMapPosition (8), dwSize u32 (free bytes
// plus 8192 per page left after the block in its extent), 4 reserved.
//
// UTxnTableHeader_t (56 bytes, page offset 360): lwControlScn at 360,
// lwHighScn at 368, lwHighCmtTime at 376, ripControlUla at 384 (newest
// transaction-slot undo record, 0 none), phyXid at 392 (most recently
// allocated or freed), wActiveTxnCount u16 at 400, wCTLHeader u16 at 402 and
// wCTLTail u16 at 404 (free-slot list, 0xFFFF empty),
// wNonemptyFreePoolCount u16 at 406, 4 reserved at 408 (all ones when
// formatted), 4 reserved at 412.
//
// UTxnTableSlot_t (48 bytes, slot i at 416 + 48 i): ripUEL (8; free: next
// free slot as a 64-bit number, all ones at the end; active or retired:
// extent map position of the first undo block), lwTxnScn (8; active: the
// aXid in the low 32 bits; ended: commit SCN), lwCmtTime (8),
// pipRollbackPage (8; block of the newest record), pipLastUndoPage (8; block
// receiving the next record), wXidWrap u16 at 40, wBlockCount u16 at 42,
// byTxnMode u8 at 44 (1 active, 0 ended or free), 3 reserved.
//
// Extent map page, tagUExtentMap at page offset 48: pipNextExtentMapPage (8,
// all ones none), dwExtentMapNum u32 at 56, wExtentCount u16 at 60, 2
// reserved, items from 64, at most 254.  The header's map has the same head
// at 1392 with its items from 1408.  Item 0 of either map covers the 7 pages
// after the map page; every other item is a whole 8-page extent.
// UExtentMapItem_t is the 32-byte item of useg_ctrl_page.h.
#pragma once

#include <cstddef>

#include "os/types.h"
#include "src/storage/undoseg/useg_ctrl_page.h"
#include "storage/page.h"
#include "storage/scn.h"
#include "storage/xid.h"

#define USEG_PAGE_TYPE_HEADER 29
#define USEG_PAGE_TYPE_EXTENT_MAP 10
#define USEG_PAGE_TYPE_BLOCK 11

#define USEG_TXN_SLOTS 20
#define USEG_FREE_POOLS 5
#define USEG_HDR_MAX_EXTENTS 212
#define USEG_EXMP_MAX_EXTENTS 254
#define USEG_EXTENT_PAGES 8
#define USEG_EXTENT_BYTES 65536
#define USEG_NAME_LEN 128
#define USEG_NO_SLOT 0xFFFF

typedef struct tagUndoSegmentDesc {
    Char_t segName[USEG_NAME_LEN];
    SegIdPart_t usegId;
    Uint64_t lwInitSize;
    Uint64_t lwMaxSize;
    Uint64_t lwPctIncrease;
    Uint64_t lwCurSize;
    Scn_t lwHighScn;
    Scn_t lwLowScn;
    Uint16_t wLiveSlotCount;
    Uint16_t wActiveTxnCount;
    Bool8_t bCanbeStolen;
    Bool8_t bOnline;
    Uint16_t wReserved;
} USegDesc_t, *USegDescP_t;

static_assert(sizeof(USegDesc_t) == 192, "USegDesc_t is 192 bytes");
static_assert(offsetof(USegDesc_t, usegId) == 128 && offsetof(USegDesc_t, lwInitSize) == 136 &&
                  offsetof(USegDesc_t, lwMaxSize) == 144 && offsetof(USegDesc_t, lwPctIncrease) == 152 &&
                  offsetof(USegDesc_t, lwCurSize) == 160 && offsetof(USegDesc_t, lwHighScn) == 168 &&
                  offsetof(USegDesc_t, lwLowScn) == 176 && offsetof(USegDesc_t, wLiveSlotCount) == 184 &&
                  offsetof(USegDesc_t, wActiveTxnCount) == 186 && offsetof(USegDesc_t, bCanbeStolen) == 188 &&
                  offsetof(USegDesc_t, bOnline) == 189,
              "USegDesc_t field offsets");

typedef struct tagUSegFreePool {
    RowIdPart_t ripULA;
    RowIdPart_t ripExtentMapPosition;
    Uint32_t dwSize;
    Uint32_t dwReserved;
} USegFreePool_t, *USegFreePoolP_t;

static_assert(sizeof(USegFreePool_t) == 24 && offsetof(USegFreePool_t, ripExtentMapPosition) == 8 &&
                  offsetof(USegFreePool_t, dwSize) == 16,
              "USegFreePool_t layout");

typedef struct tagUTxnTableHeader {
    Scn_t lwControlScn;
    Scn_t lwHighScn;
    Time_t lwHighCmtTime;
    RowIdPart_t ripControlUla;
    PhyXid_t phyXid;
    Uint16_t wActiveTxnCount;
    Uint16_t wCTLHeader;
    Uint16_t wCTLTail;
    Uint16_t wNonemptyFreePoolCount;
    Uint32_t dwReserved1;
    Uint32_t dwReserved2;
} UTxnTableHeader_t, *UTxnTableHeaderP_t;

static_assert(sizeof(UTxnTableHeader_t) == 56, "UTxnTableHeader_t is 56 bytes");

typedef struct tagUTxnTableSlot {
    RowIdPart_t ripUEL;
    Scn_t lwTxnScn;
    Time_t lwCmtTime;
    PageIdPart_t pipRollbackPage;
    PageIdPart_t pipLastUndoPage;
    Uint16_t wXidWrap;
    Uint16_t wBlockCount;
    Uint8_t byTxnMode;
    Uint8_t abyReserved[3];
} UTxnTableSlot_t, *UTxnTableSlotP_t;

static_assert(sizeof(UTxnTableSlot_t) == 48 && offsetof(UTxnTableSlot_t, wXidWrap) == 40 &&
                  offsetof(UTxnTableSlot_t, wBlockCount) == 42 && offsetof(UTxnTableSlot_t, byTxnMode) == 44,
              "UTxnTableSlot_t layout");

typedef struct tagUExtentMapHead {
    PageIdPart_t pipNextExtentMapPage;
    Uint32_t dwExtentMapNum;
    Uint16_t wExtentCount;
    Uint16_t wReserved;
} UExtentMapHead_t;

static_assert(sizeof(UExtentMapHead_t) == 16 && offsetof(UExtentMapHead_t, dwExtentMapNum) == 8 &&
                  offsetof(UExtentMapHead_t, wExtentCount) == 12,
              "UExtentMapHead_t layout");

typedef struct tagUSegHeader {
    USegDesc_t usegDesc;
    USegFreePool_t freePool[USEG_FREE_POOLS];
    UTxnTableHeader_t txnTableHeader;
    UTxnTableSlot_t sTxnTableSlot[USEG_TXN_SLOTS];
    RowIdPart_t ripCurrentExtent;
    PageIdPart_t pipLastExtentMapPage;
    UExtentMapHead_t extentMap;
    UExtentMapItem_t sExtentMapItem[USEG_HDR_MAX_EXTENTS];
} USegHeader_t;

// Page offsets of the header page.
constexpr Size_t USEG_HDR_OFF_DESC = PAGE_HEADER_SIZE + offsetof(USegHeader_t, usegDesc);
constexpr Size_t USEG_HDR_OFF_POOLS = PAGE_HEADER_SIZE + offsetof(USegHeader_t, freePool);
constexpr Size_t USEG_HDR_OFF_TXN = PAGE_HEADER_SIZE + offsetof(USegHeader_t, txnTableHeader);
constexpr Size_t USEG_HDR_OFF_SLOTS = PAGE_HEADER_SIZE + offsetof(USegHeader_t, sTxnTableSlot);
constexpr Size_t USEG_HDR_OFF_CUR_EXTENT = PAGE_HEADER_SIZE + offsetof(USegHeader_t, ripCurrentExtent);
constexpr Size_t USEG_HDR_OFF_LAST_EXMP = PAGE_HEADER_SIZE + offsetof(USegHeader_t, pipLastExtentMapPage);
constexpr Size_t USEG_HDR_OFF_MAP = PAGE_HEADER_SIZE + offsetof(USegHeader_t, extentMap);
constexpr Size_t USEG_HDR_OFF_MAP_ITEMS = PAGE_HEADER_SIZE + offsetof(USegHeader_t, sExtentMapItem);

// The description's fields, relative to the description.
constexpr Size_t USEG_DESC_OFF_ID = offsetof(USegDesc_t, usegId);
constexpr Size_t USEG_DESC_OFF_CUR_SIZE = offsetof(USegDesc_t, lwCurSize);
constexpr Size_t USEG_DESC_OFF_HIGH_SCN = offsetof(USegDesc_t, lwHighScn);
constexpr Size_t USEG_DESC_OFF_LOW_SCN = offsetof(USegDesc_t, lwLowScn);
constexpr Size_t USEG_DESC_OFF_LIVE_SLOTS = offsetof(USegDesc_t, wLiveSlotCount);
constexpr Size_t USEG_DESC_OFF_ACTIVE = offsetof(USegDesc_t, wActiveTxnCount);

// The transaction table header's fields, as page offsets.
constexpr Size_t USEG_TXN_OFF_CONTROL_SCN = USEG_HDR_OFF_TXN + offsetof(UTxnTableHeader_t, lwControlScn);
constexpr Size_t USEG_TXN_OFF_HIGH_SCN = USEG_HDR_OFF_TXN + offsetof(UTxnTableHeader_t, lwHighScn);
constexpr Size_t USEG_TXN_OFF_HIGH_CMT = USEG_HDR_OFF_TXN + offsetof(UTxnTableHeader_t, lwHighCmtTime);
constexpr Size_t USEG_TXN_OFF_CONTROL_ULA = USEG_HDR_OFF_TXN + offsetof(UTxnTableHeader_t, ripControlUla);
constexpr Size_t USEG_TXN_OFF_PHYXID = USEG_HDR_OFF_TXN + offsetof(UTxnTableHeader_t, phyXid);
constexpr Size_t USEG_TXN_OFF_ACTIVE = USEG_HDR_OFF_TXN + offsetof(UTxnTableHeader_t, wActiveTxnCount);
constexpr Size_t USEG_TXN_OFF_CTL_HEAD = USEG_HDR_OFF_TXN + offsetof(UTxnTableHeader_t, wCTLHeader);
constexpr Size_t USEG_TXN_OFF_CTL_TAIL = USEG_HDR_OFF_TXN + offsetof(UTxnTableHeader_t, wCTLTail);
constexpr Size_t USEG_TXN_OFF_POOL_COUNT =
    USEG_HDR_OFF_TXN + offsetof(UTxnTableHeader_t, wNonemptyFreePoolCount);
constexpr Size_t USEG_TXN_OFF_RESERVED1 = USEG_HDR_OFF_TXN + offsetof(UTxnTableHeader_t, dwReserved1);

// Slot fields, relative to the slot.
constexpr Size_t USEG_SLOT_SIZE = sizeof(UTxnTableSlot_t);
constexpr Size_t USEG_SLOT_OFF_UEL = offsetof(UTxnTableSlot_t, ripUEL);
constexpr Size_t USEG_SLOT_OFF_TXN_SCN = offsetof(UTxnTableSlot_t, lwTxnScn);
constexpr Size_t USEG_SLOT_OFF_CMT_TIME = offsetof(UTxnTableSlot_t, lwCmtTime);
constexpr Size_t USEG_SLOT_OFF_RBP = offsetof(UTxnTableSlot_t, pipRollbackPage);
constexpr Size_t USEG_SLOT_OFF_LUB = offsetof(UTxnTableSlot_t, pipLastUndoPage);
constexpr Size_t USEG_SLOT_OFF_WRAP = offsetof(UTxnTableSlot_t, wXidWrap);
constexpr Size_t USEG_SLOT_OFF_BLOCKS = offsetof(UTxnTableSlot_t, wBlockCount);
constexpr Size_t USEG_SLOT_OFF_MODE = offsetof(UTxnTableSlot_t, byTxnMode);

// Free pool fields, relative to the pool.
constexpr Size_t USEG_POOL_SIZE = sizeof(USegFreePool_t);
constexpr Size_t USEG_POOL_OFF_POSITION = offsetof(USegFreePool_t, ripExtentMapPosition);
constexpr Size_t USEG_POOL_OFF_SIZE = offsetof(USegFreePool_t, dwSize);

// Extent map head fields, relative to the head; items.
constexpr Size_t USEG_MAP_OFF_NEXT = offsetof(UExtentMapHead_t, pipNextExtentMapPage);
constexpr Size_t USEG_MAP_OFF_NUM = offsetof(UExtentMapHead_t, dwExtentMapNum);
constexpr Size_t USEG_MAP_OFF_COUNT = offsetof(UExtentMapHead_t, wExtentCount);
constexpr Size_t USEG_EXMP_OFF_MAP = PAGE_HEADER_SIZE;
constexpr Size_t USEG_EXMP_OFF_MAP_ITEMS = PAGE_HEADER_SIZE + sizeof(UExtentMapHead_t);
constexpr Size_t USEG_ITEM_SIZE = sizeof(UExtentMapItem_t);
constexpr Size_t USEG_ITEM_OFF_COUNT = offsetof(UExtentMapItem_t, dwPageCount);
constexpr Size_t USEG_ITEM_OFF_USED_ID = offsetof(UExtentMapItem_t, dwExtentUsedId);
constexpr Size_t USEG_ITEM_OFF_ECT = offsetof(UExtentMapItem_t, lwECT);
constexpr Size_t USEG_ITEM_OFF_NEXT_LIST = offsetof(UExtentMapItem_t, ripNextListExtent);

static_assert(USEG_HDR_OFF_DESC == 48 && USEG_HDR_OFF_POOLS == 240 && USEG_HDR_OFF_TXN == 360 &&
                  USEG_HDR_OFF_SLOTS == 416 && USEG_HDR_OFF_CUR_EXTENT == 1376 &&
                  USEG_HDR_OFF_LAST_EXMP == 1384 && USEG_HDR_OFF_MAP == 1392 &&
                  USEG_HDR_OFF_MAP_ITEMS == 1408,
              "segment header field offsets");
static_assert(USEG_TXN_OFF_ACTIVE == 400 && USEG_TXN_OFF_CTL_HEAD == 402 && USEG_TXN_OFF_CTL_TAIL == 404 &&
                  USEG_TXN_OFF_POOL_COUNT == 406 && USEG_TXN_OFF_RESERVED1 == 408,
              "transaction table header offsets");
static_assert(PAGE_HEADER_SIZE + sizeof(USegHeader_t) == PAGE_SIZE_DATA,
              "the header's map ends at the page end");
static_assert(USEG_EXMP_OFF_MAP_ITEMS + USEG_EXMP_MAX_EXTENTS * USEG_ITEM_SIZE == PAGE_SIZE_DATA,
              "an extent map page's items end at the page end");
