// The undo record page, or undo block (page type 11).  Behind the 48-byte
// page header lies USegUndoBlockHeader, then the physical-transaction
// entries, then the record offset array:
//
// | Offset       | Size    | Field                | Meaning                                   |
// |--------------|---------|----------------------|-------------------------------------------|
// | 48           | 8       | pipPrePageId         | the block before this one for the         |
// |              |         |                      | transaction that formatted it             |
// | 56           | 8       | pipPreRollBackPageId | where the rollback chain continues when   |
// |              |         |                      | it leaves this block                      |
// | 64           | 2       | wRecordCount         | records, numbered 1 to wRecordCount       |
// | 66           | 2       | wRBI                 | record where rollback starts; 0 none      |
// | 68           | 2       | wPhyXidCount         | physical-transaction entries              |
// | 70           | 2       | reserved             |                                           |
// | 72           | 16 each | entries              | phyXid (8), wRecordStart u16 (0xFFFF      |
// |              |         |                      | before the first record), 6 reserved      |
// | 72 + 16 n    | 2 each  | wRecordOffset[0..c]  | [0] = 8192; [r] = page offset of record r |
//
// Records grow down from the page end: record r spans wRecordOffset[r] up to
// wRecordOffset[r - 1] and starts with its previous record number (u16; 0:
// the chain continues in pipPreRollBackPageId; 0xFFFF: the chain ends), then
// the undo record.  Free room lies between the end of the offset array and
// wRecordOffset[wRecordCount].  The records of entry i run from its
// wRecordStart to the next entry's wRecordStart - 1 (the last entry's to
// wRecordCount).
#pragma once

#include <cstddef>

#include "os/types.h"
#include "storage/page.h"
#include "storage/xid.h"

typedef struct tagUSegUndoBlockHeader {
    PageIdPart_t pipPrePageId;
    PageIdPart_t pipPreRollBackPageId;
    Uint16_t wRecordCount;
    Uint16_t wRBI;
    Uint16_t wPhyXidCount;
    Uint16_t wReserved;
} USegUndoBlockHeader;

typedef struct tagUsegUndoBlockPhyXidInfo {
    PhyXid_t phyXid;
    Uint16_t wRecordStart;
    Uint16_t awReserved[3];
} UsegUndoBlockPhyXidInfo_t;

constexpr Size_t USEG_BLK_OFF_PRE_PAGE = PAGE_HEADER_SIZE + offsetof(USegUndoBlockHeader, pipPrePageId);
constexpr Size_t USEG_BLK_OFF_PRE_RB_PAGE =
    PAGE_HEADER_SIZE + offsetof(USegUndoBlockHeader, pipPreRollBackPageId);
constexpr Size_t USEG_BLK_OFF_COUNT = PAGE_HEADER_SIZE + offsetof(USegUndoBlockHeader, wRecordCount);
constexpr Size_t USEG_BLK_OFF_RBI = PAGE_HEADER_SIZE + offsetof(USegUndoBlockHeader, wRBI);
constexpr Size_t USEG_BLK_OFF_NXID = PAGE_HEADER_SIZE + offsetof(USegUndoBlockHeader, wPhyXidCount);
constexpr Size_t USEG_BLK_OFF_ENTRIES = PAGE_HEADER_SIZE + sizeof(USegUndoBlockHeader);
constexpr Size_t USEG_BLK_ENTRY_SIZE = sizeof(UsegUndoBlockPhyXidInfo_t);
constexpr Size_t USEG_BLK_ENTRY_OFF_START = offsetof(UsegUndoBlockPhyXidInfo_t, wRecordStart);

static_assert(USEG_BLK_OFF_PRE_RB_PAGE == 56 && USEG_BLK_OFF_COUNT == 64 && USEG_BLK_OFF_RBI == 66 &&
                  USEG_BLK_OFF_NXID == 68 && USEG_BLK_OFF_ENTRIES == 72,
              "undo block header offsets");
static_assert(USEG_BLK_ENTRY_SIZE == 16 && USEG_BLK_ENTRY_OFF_START == 8, "undo block entry layout");

#define USEG_REC_CHAIN_END 0xFFFF // previous record number: the chain ends here
#define USEG_REC_NO_START 0xFFFF  // wRecordStart before the entry's first record
