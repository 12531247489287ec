// Byte access to a large-object index page for the page's own files (the
// layout is in include/access/lob_liblock.h).
#pragma once

#include "access/lob_liblock.h"
#include "os/bytes.h"
#include "src/os/os_elog.h"

namespace lib {

inline Uint8_t *bytes(PageP_t p)
{
    return (Uint8_t *)p;
}
inline PageTxnHeaderP_t txn(PageP_t p)
{
    return bytes(p) + TXN_HEADER_OFF;
}
inline ItsBytesP_t slot0(PageP_t p)
{
    return bytes(p) + LIB_SLOT0_OFF;
}
inline PageIdPart_t get_pid(PageP_t p, Size_t off)
{
    PageIdPart_t v;
    v.QuadPart = kv_get_le64(bytes(p) + off);
    return v;
}
inline void put_pid(PageP_t p, Size_t off, PageIdPart_t v)
{
    kv_put_le64(bytes(p) + off, v.QuadPart);
}
inline Count16_t item_num(PageP_t p)
{
    return kv_get_le16(bytes(p) + LIB_ITEMNUM_OFF);
}
inline void set_item_num(PageP_t p, Count16_t n)
{
    kv_put_le16(bytes(p) + LIB_ITEMNUM_OFF, n);
}
inline void set_floor(PageP_t p, Count16_t w)
{
    kv_put_le16(bytes(p) + LIB_FLOOR_OFF, w);
}
inline void set_level(PageP_t p, Uint8_t by)
{
    bytes(p)[45] = by;
}
inline Uint8_t level(PageP_t p)
{
    return bytes(p)[45];
}
inline void set_deleted(PageP_t p, Uint8_t by)
{
    bytes(p)[LIB_DELETED_OFF] = by;
}
inline Uint64_t page_seq(PageP_t p)
{
    return kv_get_le64(bytes(p) + 8);
}
inline void step_seq(PageP_t p)
{
    kv_put_le64(bytes(p) + 8, page_seq(p) + 1);
}
inline PageIdPart_t pid_none()
{
    PageIdPart_t v;
    v.QuadPart = ~0ull;
    return v;
}
// Slot 0 never used: upXid all ones, lwScn 0, ripUla 0.
inline void slot0_clear(PageP_t p)
{
    kv_put_le64(slot0(p), ~0ull);
    kv_put_le64(slot0(p) + 8, 0);
    kv_put_le64(slot0(p) + 16, 0);
}
// Slot 0 := a saved slot.
inline void slot0_put(PageP_t p, const IntTxnSlot_t &its)
{
    its_store(slot0(p), &its);
}
// A change whose caller asked for no logging goes unlogged only while
// g_bNormalNologging is set.
inline bool logged(Bool_t bLogging)
{
    return bLogging || !g_bNormalNologging;
}

} // namespace lib

// Slot 0 settled by a cleanout (redo 190 and the cleanout itself).
void liblock_settle_slot(PageP_t ppPage, Mode8_t byTxnStatus, Scn_t scn);
// Slot 0 as an undo or compensation record gives it: the whole slot when the
// record carried it, else the record's undo address with the page's current
// upXid and lwScn.
IntTxnSlot_t liblock_saved_slot(PageP_t ppPage, const LRValue_t *pIts);
