// The page transaction slot and the update area, as the log records carry
// them.
//
// IntTxnSlot_t (24 bytes, little-endian):
// | Offset | Width | Field  | Meaning                                        |
// |--------|-------|--------|------------------------------------------------|
// | 0      | 8     | upXid  | PhyXid_t of the transaction that took the slot |
// | 8      | 4     | lwScn base                                              |
// | 12     | 2     | lwScn wrap                                              |
// | 14     | 2     | lwScn reserved word: the slot state (ITS_STATE_*)       |
// | 16     | 8     | ripUla | newest undo record of that transaction        |
//
// URUpdateArea_t / URUpdatePart_t live in memory only: a row change as byte
// ranges (new bytes, offset, old size, new size, replace flag).  The log
// carries every member but bReplace.
#pragma once

#include <cstddef>

#include "os/types.h"
#include "storage/page.h"
#include "storage/scn.h"
#include "storage/xid.h"

#define ITS_STATE_COMMITTED 0
#define ITS_STATE_UPPERBOUND 1
#define ITS_STATE_FASTCLEANOUT 2
#define ITS_STATE_ACTIVE 3
#define ITS_STATE_FASTUPPERBOUND 4

// Page offset of slot i of a page with a transaction header.
#define ITS_SLOT_OFFSET(i) (72 + 24 * (Size_t)(i))

typedef struct tagIntTxnSlot {
    PhyXid_t upXid;
    Scn_t lwScn;
    RowIdPart_t ripUla;
} IntTxnSlot_t, *IntTxnSlotP_t;

static_assert(sizeof(IntTxnSlot_t) == 24, "a page transaction slot is 24 bytes");
static_assert(offsetof(IntTxnSlot_t, lwScn) == 8 && offsetof(IntTxnSlot_t, ripUla) == 16, "slot layout");

typedef struct tagURUpdatePart {
    Caddr_t sNewVal;
    Off16_t wValOff;
    Size16_t wOrigSize;
    Size16_t wNewSize;
    Bool16_t bReplace;
} URUpdatePart_t, *URUpdatePartP_t;

typedef struct tagURUpdateArea {
    URUpdatePartP_t pURUpdatePart;
    Count16_t wPartToUpdate;
} URUpdateArea_t, *URUpdateAreaP_t;

static_assert(sizeof(URUpdatePart_t) == 16 && sizeof(URUpdateArea_t) == 16,
              "update area records are 16 bytes");
