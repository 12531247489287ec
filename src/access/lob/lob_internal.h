// Large objects: the class operations the dispatch of lob_api.cpp calls, and
// helpers shared by this folder's files (the layout is in include/access/lob.h).
#pragma once

#include "access/lob.h"
#include "access/lob_liblock.h"
#include "os/kv_assert.h"

// ---- helpers
inline Uint8_t lob_class(const LobIn_t *p)
{
    return (Uint8_t)(p->liInfo.byTypeId & LOB_CLASS_MASK);
}
inline void lob_set_class(LobInP_t p, Uint8_t byClass)
{
    p->liInfo.byTypeId = (Uint8_t)((p->liInfo.byTypeId & ~LOB_CLASS_MASK) | byClass);
}
inline PageIdPart_t lob_pid_none()
{
    PageIdPart_t v;
    v.QuadPart = ~0ull;
    return v;
}
inline bool lob_pid_is_none(PageIdPart_t v)
{
    return v.QuadPart == ~0ull;
}
// The page id of a row id or piece entry (page number and file id).
inline PageIdPart_t lob_pid_of(RowIdPart_t r)
{
    PageIdPart_t v;
    v.QuadPart = 0;
    v.dwPageId = r.dwPageId;
    v.wFileId = r.wFileId;
    v.wReserved = 0xFFFF;
    return v;
}
inline bool lob_same_page(PageIdPart_t a, PageIdPart_t b)
{
    return a.dwPageId == b.dwPageId && a.wFileId == b.wFileId;
}
// The descriptor as an empty class x value (LOBEmpty's reset); the mid flag
// only when bClearMid.
void lob_reset_empty(LobInP_t pLob, bool bClearMid);
// The thread's private heap (work buffers, update areas, handles).
void *lob_heap_alloc(Size_t dwSize);
void lob_heap_free(void *p);
// The descriptor's snapshot for page changes: the transaction's current one.
SnapshotDescP_t lob_txn_snapshot(LobInP_t pLob);
// The page latched exclusively (NULL on failure) and released.
PageP_t lob_latch_x(PageIdPart_t pip);
void lob_unlatch(PageP_t pp);

// ---- class x
Bool_t lob_x_append(LobInP_t pLob, const Uint8_t *sBuffer, Size_t n);
Bool_t lob_x_insert(LobInP_t pLob, const Uint8_t *sBuffer, Size_t n);
Bool_t lob_x_write(LobInP_t pLob, const Uint8_t *sBuffer, Size_t n);
Bool_t lob_x_read(LobInP_t pLob, Uint8_t *sBuffer, Size_t n);
Bool_t lob_x_delete(LobInP_t pLob, Size_t n);

// ---- class y1
Bool_t lob_y1_append(LobInP_t pLob, const Uint8_t *sBuffer, Size_t n);
Bool_t lob_y1_insert(LobInP_t pLob, const Uint8_t *sBuffer, Size_t n);
Bool_t lob_y1_write(LobInP_t pLob, const Uint8_t *sBuffer, Size_t n);
Bool_t lob_y1_read(LobInP_t pLob, Uint8_t *sBuffer, Size_t n);
Bool_t lob_y1_delete(LobInP_t pLob, Size_t n);
Bool_t lob_y1_empty(LobInP_t pLob);
Bool_t lob_y1_sync(LobInP_t pLob);
Bool_t lob_x_to_y1(LobInP_t pLob);
Bool_t lob_initx_to_y1(LobInP_t pLob, const Uint8_t *sBuffer, Size_t n, Bool_t *pbFinish);
// Without bDrop: the bytes of a class y1 value (work buffer, else the stored
// row) copied to sOut (room for 8000), their count through *pdwSize. With
// bDrop: the old storage let go (the work buffer released, else the stored
// row deleted), once the bytes are placed in their new class.
Bool_t lob_y1_take_bytes(LobInP_t pLob, Uint8_t *sOut, Size_t *pdwSize, bool bDrop);

// A class x or y1 value moved up: its bytes handed to become (which places
// them in the new class), then the y1 storage let go.
Bool_t lob_move_up(LobInP_t pLob, bool (*become)(LobInP_t, const Uint8_t *, Size_t, Off64_t));

// ---- class y2 and the piece primitives
RowIdPart_t lob_insert_OnePage_y2orz(LobInP_t pLob, Size16_t wSize, const Uint8_t *sBuffer);
Bool_t lob_update_OnePage_y2orz(LobInP_t pLob, Size16_t wOrigSize, Size16_t wNewSize, const Uint8_t *sBuffer);
Bool_t lob_delete_OnePage_y2orz(LobInP_t pLob);
Bool_t lob_read_OnePage_y2orz(LobInP_t pLob, Size_t n, Uint8_t *sDest);
// n bytes at wOffset of item 0 of a latched data page (ACC_ERR_CORRUPT when
// the page has no such bytes).
Bool_t lob_read_item(PageP_t pp, Size_t wOffset, Size_t n, Uint8_t *sDest);
// The same from the current page, latched exclusively for the call: the
// bytes a change is about to move (the caller's own changes included).
Bool_t lob_read_current(PageIdPart_t pip, Size_t wOffset, Size_t n, Uint8_t *sDest);
// Replaces wOrigSize bytes at wOffset of item 0 of a latched data page.
Bool_t lob_update_item(LobInP_t pLob, PageP_t pp, Size16_t wOrigSize, Size16_t wNewSize, Off16_t wOffset,
                       const Uint8_t *sBuffer);
Bool_t lob_y2_seek(LobInP_t pLob, Off64_t lwOffset, Bool_t isUpdate);
Bool_t lob_y2_read(LobInP_t pLob, Uint8_t *sDest, Size_t n);
Bool_t lob_y2_write(LobInP_t pLob, const Uint8_t *sSrc, Size_t n);
Bool_t lob_y2_append(LobInP_t pLob, const Uint8_t *sSrc, Size_t n);
Bool_t lob_y2_insert(LobInP_t pLob, const Uint8_t *sSrc, Size_t n);
Bool_t lob_y2_delete(LobInP_t pLob, Size_t n);
Bool_t lob_y2_empty(LobInP_t pLob);
Bool_t lob_x_to_y2(LobInP_t pLob);
Bool_t lob_y1_to_y2(LobInP_t pLob);
Bool_t lob_initx_to_y2(LobInP_t pLob, const Uint8_t *sBuffer, Bool_t *pbFinish);
Bool_t lob_insert_ytwo_write_tail(LobInP_t pLob, const Uint8_t *sTail, Size_t t, Count16_t j);

// ---- class z
Bool_t lob_z_seek(LobInP_t pLob, Off64_t lwOffset, Bool_t isUpdate);
Bool_t lob_z_read(LobInP_t pLob, Uint8_t *sDest, Size_t n);
Bool_t lob_z_write(LobInP_t pLob, const Uint8_t *sSrc, Size_t n);
Bool_t lob_z_append(LobInP_t pLob, const Uint8_t *sSrc, Size_t n);
Bool_t lob_z_insert(LobInP_t pLob, const Uint8_t *sSrc, Size_t n);
Bool_t lob_z_delete(LobInP_t pLob, Size_t n);
Bool_t lob_z_empty(LobInP_t pLob);
Bool_t lob_x_to_z(LobInP_t pLob);
Bool_t lob_y1_to_z(LobInP_t pLob);
Bool_t lob_y2_to_z(LobInP_t pLob);
Bool_t lob_initx_to_z(LobInP_t pLob, const Uint8_t *sBuffer, Bool_t *pbFinish);

// ---- class choice
Bool_t lob_up(LobInP_t pLob, Size_t len, Mode_t mode);
Bool_t lob_up_for_initx(LobInP_t pLob, Size_t len, const Uint8_t *sBuffer, Bool_t *pbFinish);

// The class y1 row services: those a test registered, else the heap's.
const LobRowOps_t *lob_row_ops(void);
const LobRowOps_t *lob_heap_row_ops(void);
