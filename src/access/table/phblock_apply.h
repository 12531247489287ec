// The forward item changes of the heap page, shared by the live operations
// (phblock_item.cpp) and their redo appliers (phblock_redo.cpp): one
// function per change, so that a record replayed on the before-image gives
// the page the live change left.
#pragma once

#include "src/access/table/phblock_internal.h"

// Who applies a change: a live writer (its slot stamped through the
// transaction's snapshot) or a redo record (the record's physical id).
struct PhbWriter {
    AcXid_t aXid;
    PhyXid_t pXid;
    RowIdPart_t ula;
    bool bLive;
};

inline PhyXid_t phyxid_none()
{
    PhyXid_t x;
    x.QuadPart = INVALID_ID64;
    return x;
}

// Each checks the ids, sizes and offsets it is given against the page
// before it changes anything (FALSE with ACC_ERR_CORRUPT).
bool phb_apply_insert(const PhbWriter &w, PageP_t p, Id8_t bySlot, Count16_t wItemId, Size16_t wItemSize,
                      const Uint8_t *sItem, Bool_t bNewDir, Mode8_t byInsertItemType);
bool phb_apply_update(const PhbWriter &w, PageP_t p, Id8_t bySlot, Count16_t wItemId,
                      const URUpdateArea_t *pUArea, bool bDec, Mode8_t byUpLogItemType);
bool phb_apply_delete(const PhbWriter &w, PageP_t p, Id8_t bySlot, Count16_t wItemId);
bool phb_apply_mark(const PhbWriter &w, PageP_t p, Id8_t bySlot, Count16_t wItemId);
bool phb_apply_invalid(const PhbWriter &w, PageP_t p);
