// Byte access to a leaf index page, shared by the leaf page's sources.
#pragma once

#include <cstring>

#include "access/acc_errors.h"
#include "access/plblock.h"
#include "os/bytes.h"

namespace plb {

// Leaf header fields, as offsets from P.
constexpr Size_t kPrev = 0, kNext = 8, kSmo = 16, kCount = 20, kValid = 22, kFree = 24, kAvail = 26,
                 kMark = 28, kLastPos = 30, kTidyCnt = 32, kLow = 34, kHigh = 36, kTidy = 38, kDir = 40;
constexpr Uint16_t kOffMask = 0x1FFF, kDeleted = 0x2000, kRefresh = 0x4000;

inline Uint8_t *bytes(PageP_t p)
{
    return (Uint8_t *)p;
}
inline Size_t P(PageP_t p)
{
    return 72 + 24 * (Size_t)bytes(p)[64];
}
inline Uint16_t get(PageP_t p, Size_t off)
{
    return kv_get_le16(bytes(p) + P(p) + off);
}
inline void put(PageP_t p, Size_t off, Uint16_t v)
{
    kv_put_le16(bytes(p) + P(p) + off, v);
}
inline Uint16_t count(PageP_t p)
{
    return get(p, kCount);
}
inline Size_t dir_off(PageP_t p, Size_t i)
{
    return P(p) + kDir + 4 * i;
}
inline Size_t dir_end(PageP_t p)
{
    return dir_off(p, count(p));
}
inline Uint16_t dir_word(PageP_t p, Size_t i)
{
    return kv_get_le16(bytes(p) + dir_off(p, i));
}
inline void set_dir_word(PageP_t p, Size_t i, Uint16_t w)
{
    kv_put_le16(bytes(p) + dir_off(p, i), w);
}
inline Id8_t dir_its(PageP_t p, Size_t i)
{
    return bytes(p)[dir_off(p, i) + 2];
}
inline void set_dir_its(PageP_t p, Size_t i, Id8_t b)
{
    bytes(p)[dir_off(p, i) + 2] = b;
}
inline Size_t gap(PageP_t p)
{
    return get(p, kMark) >= dir_end(p) ? get(p, kMark) - dir_end(p) : 0;
}
inline void add(PageP_t p, Size_t off, Int_t n)
{
    put(p, off, (Uint16_t)((Int_t)get(p, off) + n));
}

inline PageIdPart_t get_pid(PageP_t p, Size_t off)
{
    PageIdPart_t id;
    id.QuadPart = kv_get_le64(bytes(p) + P(p) + off);
    return id;
}
inline void put_pid(PageP_t p, Size_t off, PageIdPart_t id)
{
    kv_put_le64(bytes(p) + P(p) + off, id.QuadPart);
}
inline void bump_sequence(PageP_t p)
{
    kv_put_le64(bytes(p) + 8, kv_get_le64(bytes(p) + 8) + 1);
}
inline PageTxnHeaderP_t txn(PageP_t p)
{
    return page_txn_header(p);
}

inline bool corrupt(const char *szWhat)
{
    acc_report_corrupt(szWhat);
    return false;
}
inline bool no_room()
{
    ELOGSetLastErrorNoMsg(ACC_ERR_NO_ROOM);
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

// Bytes of a refresh size on the page.
inline Size16_t refresh_bytes(Size16_t w)
{
    return w == 0 ? 0 : w < 128 ? 1 : 2;
}

// The page header lies inside the page: the directory below the watermark
// and no counter above the empty page's room.
bool header_ok(PageP_t p);
// Places an item; with bAccount FALSE the counters are left as they were.
bool place(PageP_t p, Count16_t wPos, const ItemHeader_t *pItem, bool bAccount);
// Copies an item's bytes aside (they may move in a compaction).
struct ItemCopy {
    Uint8_t aData[PAGE_SIZE_DATA];
    ItemHeader_t view;
};
bool copy_item(PageP_t p, Count16_t wPos, ItemCopy *pCopy);
// Reads a u16-sized key at a page offset.
bool key_at(PageP_t p, Size_t off, Size16_t *pwSize);
void set_tidy_chaotic(PageP_t p);

} // namespace plb
