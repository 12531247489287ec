// Transaction identities shared by the log records, the undo segments and the
// page transaction slots.
//
// AcXid_t (4 bytes): active transaction id, wrap u16 in the low half, slot
// u16 in the high half; as one 32-bit value slot << 16 | wrap.  All ones
// means no transaction.
//
// PhyXid_t (8 bytes, little-endian):
// | Offset | Width | Field       | Meaning                                  |
// |--------|-------|-------------|------------------------------------------|
// | 0      | u32   | dwUndoSegNo | undo segment number                      |
// | 4      | u16   | wItemId     | slot in that segment's transaction table |
// | 6      | u16   | wWrapValue  | reuse count of that slot                 |
// All ones: the transaction has written no undo yet.
//
// SnapshotDesc_t (memory only): snapScn, snapUla (latest undo record of the
// transaction, 0 before the first), pXid.
#pragma once

#include <cstddef>

#include "os/types.h"
#include "storage/page.h"
#include "storage/scn.h"

typedef union tagAcXid {
    struct {
        Uint16_t wWrapValue;
        Uint16_t wBaseValue;
    };
    Uint32_t dwQuadPart;
} AcXid_t, *AcXidP_t;

typedef union tagPhyXid {
    struct {
        Uint32_t dwUndoSegNo;
        Uint16_t wItemId;
        Uint16_t wWrapValue;
    };
    Uint64_t QuadPart;
} PhyXid_t, *PhyXidP_t;

static_assert(sizeof(AcXid_t) == 4 && sizeof(PhyXid_t) == 8, "transaction id sizes");
static_assert(offsetof(PhyXid_t, wItemId) == 4 && offsetof(PhyXid_t, wWrapValue) == 6, "PhyXid_t layout");

typedef struct tagSnapshotDesc {
    Scn_t snapScn;
    RowIdPart_t snapUla;
    PhyXid_t pXid;
} SnapshotDesc_t, *SnapshotDescP_t;

#define INVALID_ACXID 0xFFFFFFFFu
// The plain 32-bit form of an active transaction id.
typedef Uint32_t Xid_t;
// A physical id of all ones: no undo transaction started yet.
#define INVALID_PHYXID 0xFFFFFFFFFFFFFFFFull
