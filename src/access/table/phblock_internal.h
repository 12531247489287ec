// Byte access to a heap data page, shared by the heap page's sources.
#pragma once

#include <cstring>

#include "access/heap_page.h"
#include "os/bytes.h"

namespace phb {

// Page header fields, as offsets from H.
constexpr Size_t kAvail = 0, kFree = 2, kInsPos = 4, kCount = 6, kValid = 8, kDir = 10;

inline Uint8_t *bytes(PageP_t p)
{
    return (Uint8_t *)p;
}
inline Count8_t nits(PageP_t p)
{
    return bytes(p)[64];
}
// Offset of the page header.
inline Size_t H(PageP_t p)
{
    return 48 + 24 * ((Size_t)nits(p) + 1);
}
inline Uint16_t get(PageP_t p, Size_t off)
{
    return kv_get_le16(bytes(p) + H(p) + off);
}
inline void put(PageP_t p, Size_t off, Uint16_t v)
{
    kv_put_le16(bytes(p) + H(p) + off, v);
}
inline void add(PageP_t p, Size_t off, Int_t n)
{
    put(p, off, (Uint16_t)((Int_t)get(p, off) + n));
}
inline Uint16_t count(PageP_t p)
{
    return get(p, kCount);
}
// Page offset of directory entry i.
inline Size_t dir_at(PageP_t p, Size_t i)
{
    return H(p) + kDir + 4 * i;
}
inline Uint16_t dir_off(PageP_t p, Size_t i)
{
    return kv_get_le16(bytes(p) + dir_at(p, i));
}
inline void set_dir_off(PageP_t p, Size_t i, Uint16_t w)
{
    kv_put_le16(bytes(p) + dir_at(p, i), w);
}
inline Id8_t dir_its(PageP_t p, Size_t i)
{
    return bytes(p)[dir_at(p, i) + 2];
}
inline void set_dir_its(PageP_t p, Size_t i, Id8_t b)
{
    bytes(p)[dir_at(p, i) + 2] = b;
}
inline Mode8_t dir_type(PageP_t p, Size_t i)
{
    return bytes(p)[dir_at(p, i) + 3];
}
inline void set_dir_type(PageP_t p, Size_t i, Mode8_t b)
{
    bytes(p)[dir_at(p, i) + 3] = b;
}
inline bool type_is_item(Mode8_t t)
{
    return t >= PHB_ITEM_ROW && t <= PHB_ITEM_CHAIN_PIECE && t != PHB_ITEM_DELETED;
}
// An entry without item: a type other than 2 to 6, offset 0, slot 255.
inline bool dir_is_empty(PageP_t p, Size_t i)
{
    Mode8_t t = dir_type(p, i);
    return (t < PHB_ITEM_DELETED || t > PHB_ITEM_CHAIN_PIECE) && dir_off(p, i) == 0 &&
           dir_its(p, i) == ITS_NONE;
}
// An entry whose offset names item bytes: any entry but an empty one.
inline bool dir_holds_bytes(PageP_t p, Size_t i)
{
    return !dir_is_empty(p, i);
}
inline Size16_t item_space(Size_t wLen)
{
    return (Size16_t)(wLen + 2 < PHBLOCK_MIN_ITEM_SPACE ? PHBLOCK_MIN_ITEM_SPACE : wLen + 2);
}
inline PageTxnHeaderP_t txn(PageP_t p)
{
    return page_txn_header(p);
}
inline ItsBytesP_t slot(PageP_t p, Id8_t i)
{
    return txn_its(txn(p), i);
}
inline void bump_sequence(PageP_t p)
{
    kv_put_le64(bytes(p) + 8, kv_get_le64(bytes(p) + 8) + 1);
}
inline bool never_used(const Uint8_t *s)
{
    return kv_get_le64(s) == INVALID_ID64;
}

inline bool corrupt(const char *szWhat)
{
    acc_report_corrupt(szWhat);
    return false;
}

// A concurrent change forbids the operation: the case, the page and its
// segment.
inline void report_concurrent(PageP_t p, const char *szText)
{
    PageIdPart_t id = acc_page_id(p);
    ELOGSetLastError_(ACC_ERR_CONCURRENT, szText, (int)id.wFileId, (int)id.dwPageId,
                      (long long)kv_get_le64(bytes(p) + 16));
}

inline bool unlogged(Mode8_t byNeedLogging)
{
    return byNeedLogging == 0 && g_bNormalNologging;
}

// The content of the live item i: its page offset and length; FALSE with
// ACC_ERR_CORRUPT when the item reaches outside the page or below the
// lowest item.
bool item_at(PageP_t p, Count16_t i, Size_t *pOff, Size16_t *pLen);

// The live item i (a type of 1, 3, 4, 5 or 6): its page offset and length;
// FALSE with ACC_ERR_CORRUPT otherwise.
bool live_item(PageP_t p, Count16_t i, Size_t *pOff, Size16_t *pLen);

// The insert type that places an item of directory type t again (a link
// is placed as a row).
inline Mode8_t insert_type_of(Mode8_t t)
{
    return t == PHB_ITEM_MOVED         ? PHB_INS_MOVED
           : t == PHB_ITEM_CHAIN_HEAD  ? PHB_INS_CHAIN_HEAD
           : t == PHB_ITEM_CHAIN_PIECE ? PHB_INS_CHAIN_PIECE
                                       : PHB_INS_ROW;
}

// Ends a logged change: page sequence + 1 and the segment report, unless
// the change went unlogged.
Bool_t finish(AcXid_t aXid, PageP_t p, bool bUnlogged);

// Stores a level and reports it in mode 1 when it changed.
Bool_t set_pfs(AcXid_t aXid, PageP_t p, Mode8_t byPfs);

} // namespace phb
