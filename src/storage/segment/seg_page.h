// Page formats of the segments: the segment header page (type 5), the
// free-space (PFS) page (type 4), the free-space index (PI) page (type 3)
// and the freshly formatted data page (type 30). Every page starts with the
// 48-byte header of include/storage/page.h; the fields below follow it.
// All integers are little-endian and read and written through os/bytes.h.
//
// Segment header page, tagSegComInfo (page header: sipSeg = segment id,
// ripPfsIndex all ones, byPagePfs 7):
// | Offset | Width | Field            | Meaning                                   |
// |--------|-------|------------------|-------------------------------------------|
// | 48     | u64   | lwCreateSequence | page sequence when formatted (incarnation) |
// | 56     | u64   | lwSegSize        | size in bytes, a multiple of 65536        |
// | 64     | 8     | pipPfsTreeRoot   | root of the free-space tree               |
// | 72     | 8     | pipPrivPage      | access method's private page (row id)     |
//
// PFS page, tagPfsHeader (byPagePfs 7):
// | Offset | Width   | Field            | Meaning                                  |
// |--------|---------|------------------|------------------------------------------|
// | 48     | 8       | ripParent        | PI page and item naming this page; the   |
// |        |         |                  | header page (item 0) for the root        |
// | 56     | 8       | pipPrev          | previous PFS page; all ones for the first |
// | 64     | 8       | pipNext          | next PFS page; all ones for the last     |
// | 72     | u16[8]  | wPfsLevelCount   | pages of the used items at each level    |
// | 88     | u16     | wTotalItemCount  | 200                                      |
// | 90     | u16     | wAvailItemCount  | used extent items                        |
// | 92     | u8[10]  | bySentryValue    | per group of 20 items a lower bound of   |
// |        |         |                  | the levels of its used items; 7 if none  |
// | 102    | u16     | wSearchOffset    | not maintained                           |
// | 104    | 200x24  | aExtMap          | extent items                             |
// Extent item (24 bytes): pipFirstPage 8 (all ones = free slot),
// abyPfsValue u8[8] (level of page i of the extent), lwInitScn 8.
// Bytes 4904-8191 are not used.
//
// PI page, tagPiHeader (byPagePfs 7):
// | Offset | Width   | Field           | Meaning                                   |
// |--------|---------|-----------------|-------------------------------------------|
// | 48     | 8       | ripParent       | parent PI page and item; header for root  |
// | 56     | 8       | pipNextPi       | next PI page on the level; all ones none  |
// | 64     | u16     | wTotalItemCount | 200                                       |
// | 66     | u16     | wAvailItemCount | items that name a child                   |
// | 68     | u8[8]   | byPfsLevelCount | items whose byPfsLevels has bit L set     |
// | 76     | u8[4]   | byReserved      | not used                                  |
// | 80     | 200x16  | aIdxMap         | index items                               |
// Index item (16 bytes): pipSon 8 (all ones = empty), dwIntevals u32 (free
// extent slots in the child's subtree), byPfsLevels u8 (bit L: some page of
// the subtree is at level L), 3 bytes not written. Bytes 3280-8191 unused.
//
// Data page fresh from the segment (type 30): sipSeg, ripPfsIndex (PFS page
// and item listing its extent), byPagePfs 1; nothing else is written.
#pragma once

#include "os/bytes.h"
#include "os/types.h"
#include "storage/page.h"
#include "storage/scn.h"
#include "storage/seg_info.h"

// Page kinds.
#define PAGE_TYPE_PI 3
#define PAGE_TYPE_PFS 4
#define PAGE_TYPE_SEG_HEADER 5
#define PAGE_TYPE_SEG_DATA 30

#define SEG_EXTENT_PAGES 8
#define SEG_EXTENT_BYTES 65536ull
#define SEG_PFS_ITEMS 200
#define SEG_PFS_GROUP 20
#define SEG_PFS_GROUPS 10
#define SEG_PI_ITEMS 200
#define SEG_TREE_MAX_GROWTH 7 // new pages that one PFS page's arrival may place
#define SEG_TREE_MAX_DEPTH 8

#define SEG_ID_MASK48 0x0000FFFFFFFFFFFFull
#define SEG_PIP_NONE 0xFFFFFFFFFFFFFFFFull

// Header page offsets.
#define SHDR_CREATE_SEQ 48
#define SHDR_SEG_SIZE 56
#define SHDR_TREE_ROOT 64
#define SHDR_PRIV_PAGE 72

// PFS page offsets.
#define PFS_PARENT 48
#define PFS_PREV 56
#define PFS_NEXT 64
#define PFS_LEVEL_COUNT 72
#define PFS_TOTAL 88
#define PFS_AVAIL 90
#define PFS_SENTRY 92
#define PFS_SEARCH_OFF 102
#define PFS_ITEMS 104
#define PFS_ITEM_SIZE 24
#define PFS_ITEM_LEVELS 8
#define PFS_ITEM_SCN 16
#define PFS_END (PFS_ITEMS + SEG_PFS_ITEMS * PFS_ITEM_SIZE)

// PI page offsets.
#define PI_PARENT 48
#define PI_NEXT 56
#define PI_TOTAL 64
#define PI_AVAIL 66
#define PI_LEVEL_COUNT 68
#define PI_ITEMS 80
#define PI_ITEM_SIZE 16
#define PI_ITEM_INTERVALS 8
#define PI_ITEM_LEVELS 12
#define PI_END (PI_ITEMS + SEG_PI_ITEMS * PI_ITEM_SIZE)

static_assert(PFS_END == 4904 && PI_END == 3280, "segment page layouts end where the format says");
static_assert(PFS_ITEMS + SEG_PFS_ITEMS * PFS_ITEM_SIZE <= PAGE_SIZE_DATA, "PFS items fit a page");

// ------------------------------------------------------------ ids

// A packed page id from a file and page number.
inline PageId_t seg_pip(Id16_t wFileId, Id32_t dwPageId)
{
    return ((Uint64_t)wFileId << 32) | dwPageId;
}
inline Id16_t seg_pip_file(Uint64_t pip)
{
    return (Id16_t)(pip >> 32);
}
inline Id32_t seg_pip_page(Uint64_t pip)
{
    return (Id32_t)pip;
}
inline Uint16_t seg_rip_item(Uint64_t rip)
{
    return (Uint16_t)(rip >> 48);
}
// A row id (page, item) from a page id and an item.
inline Uint64_t seg_rip(Uint64_t pip, Uint16_t wItem)
{
    return (pip & SEG_ID_MASK48) | ((Uint64_t)wItem << 48);
}
// Two ids name the same page (low 48 bits).
inline bool seg_same_page(Uint64_t a, Uint64_t b)
{
    return (a & SEG_ID_MASK48) == (b & SEG_ID_MASK48);
}
// An 8-byte id field is empty: its file id is 0xFFFF.
inline bool seg_pip_none(Uint64_t pip)
{
    return seg_pip_file(pip) == 0xFFFF;
}

// ------------------------------------------------------------ raw fields

inline Caddr_t seg_bytes(PageP_t pp)
{
    return (Caddr_t)pp;
}
inline Uint64_t seg_get64(PageP_t pp, Size_t off)
{
    return kv_get_le64(seg_bytes(pp) + off);
}
inline void seg_put64(PageP_t pp, Size_t off, Uint64_t v)
{
    kv_put_le64(seg_bytes(pp) + off, v);
}
inline Uint16_t seg_get16(PageP_t pp, Size_t off)
{
    return kv_get_le16(seg_bytes(pp) + off);
}
inline void seg_put16(PageP_t pp, Size_t off, Uint16_t v)
{
    kv_put_le16(seg_bytes(pp) + off, v);
}
inline Uint32_t seg_get32(PageP_t pp, Size_t off)
{
    return kv_get_le32(seg_bytes(pp) + off);
}
inline void seg_put32(PageP_t pp, Size_t off, Uint32_t v)
{
    kv_put_le32(seg_bytes(pp) + off, v);
}

// Page header fields used here (the header is the pool's memory image).
inline Uint64_t seg_page_seq(PageP_t pp)
{
    return seg_get64(pp, 8);
}
inline void seg_set_page_seq(PageP_t pp, Uint64_t v)
{
    seg_put64(pp, 8, v);
}
inline void seg_step_seq(PageP_t pp)
{
    seg_set_page_seq(pp, seg_page_seq(pp) + 1);
}
inline SegId_t seg_page_segid(PageP_t pp)
{
    return seg_get64(pp, 16);
}
inline Uint8_t seg_page_type(PageP_t pp)
{
    return seg_bytes(pp)[44];
}

// ------------------------------------------------------------ PFS page

inline Size_t pfs_item_off(Count_t i)
{
    return PFS_ITEMS + i * PFS_ITEM_SIZE;
}
inline Uint64_t pfs_item_first(PageP_t pp, Count_t i)
{
    return seg_get64(pp, pfs_item_off(i));
}
inline bool pfs_item_used(PageP_t pp, Count_t i)
{
    return !seg_pip_none(pfs_item_first(pp, i));
}
inline Uint8_t pfs_item_level(PageP_t pp, Count_t i, Count_t pos)
{
    return seg_bytes(pp)[pfs_item_off(i) + PFS_ITEM_LEVELS + pos];
}
inline Uint64_t pfs_item_scn(PageP_t pp, Count_t i)
{
    return seg_get64(pp, pfs_item_off(i) + PFS_ITEM_SCN);
}
inline Uint16_t pfs_level_count(PageP_t pp, Count_t lv)
{
    return seg_get16(pp, PFS_LEVEL_COUNT + 2 * lv);
}
inline void pfs_set_level_count(PageP_t pp, Count_t lv, Uint16_t v)
{
    seg_put16(pp, PFS_LEVEL_COUNT + 2 * lv, v);
}
inline Uint8_t pfs_sentry(PageP_t pp, Count_t g)
{
    return seg_bytes(pp)[PFS_SENTRY + g];
}
inline Uint16_t pfs_total(PageP_t pp)
{
    return seg_get16(pp, PFS_TOTAL);
}
inline Uint16_t pfs_avail(PageP_t pp)
{
    return seg_get16(pp, PFS_AVAIL);
}
// Free extent slots of a PFS page.
inline Uint32_t pfs_free_slots(PageP_t pp)
{
    Uint32_t n = 0;
    for (Count_t i = 0; i < SEG_PFS_ITEMS; i++) {
        n += pfs_item_used(pp, i) ? 0 : 1;
    }
    return n;
}

// ------------------------------------------------------------ PI page

inline Size_t pi_item_off(Count_t i)
{
    return PI_ITEMS + i * PI_ITEM_SIZE;
}
inline Uint64_t pi_item_son(PageP_t pp, Count_t i)
{
    return seg_get64(pp, pi_item_off(i));
}
inline bool pi_item_used(PageP_t pp, Count_t i)
{
    return !seg_pip_none(pi_item_son(pp, i));
}
inline Uint32_t pi_item_intervals(PageP_t pp, Count_t i)
{
    return seg_get32(pp, pi_item_off(i) + PI_ITEM_INTERVALS);
}
inline Uint8_t pi_item_levels(PageP_t pp, Count_t i)
{
    return seg_bytes(pp)[pi_item_off(i) + PI_ITEM_LEVELS];
}
inline Uint8_t pi_level_count(PageP_t pp, Count_t lv)
{
    return seg_bytes(pp)[PI_LEVEL_COUNT + lv];
}
inline Uint16_t pi_total(PageP_t pp)
{
    return seg_get16(pp, PI_TOTAL);
}
inline Uint16_t pi_avail(PageP_t pp)
{
    return seg_get16(pp, PI_AVAIL);
}

// The parent row id of a PFS or PI page (the same offset on both).
inline Uint64_t seg_page_get_ripParent_internal(PageP_t pp)
{
    return seg_get64(pp, PFS_PARENT);
}
inline void seg_page_set_ripParent_internal(PageP_t pp, Uint64_t rip)
{
    seg_put64(pp, PFS_PARENT, rip);
}
// A PFS or PI page is the root of its tree: its parent is the header page.
inline bool seg_page_is_root(PageP_t pp)
{
    return seg_same_page(seg_page_get_ripParent_internal(pp), seg_page_segid(pp));
}
// The next link of a PFS page (pipNext) or a PI page (pipNextPi).
inline Uint64_t seg_page_next(PageP_t pp)
{
    return seg_get64(pp, seg_page_type(pp) == PAGE_TYPE_PFS ? PFS_NEXT : PI_NEXT);
}

// ------------------------------------------------------------ formatting
// Each writes only what it names; the routines redo and the do-paths share.

void seg_shdr_init(PageP_t ppSh, SegId_t segId);
void pfs_page_init(PageP_t ppPage, SegId_t segId, Uint64_t pipFirstExt, Uint64_t pipPrev, Uint64_t pipNext,
                   Uint64_t ripParent, Uint64_t lwInitScn, Uint8_t byPfsPosInExtent);
void pfs_init_internal(PageP_t ppPage, Uint64_t pipFirstPage, Uint64_t pipPrev, Uint64_t pipNext,
                       Uint64_t ripParent, Uint64_t lwInitScn, Uint8_t byPfsPosInExtent);
void pi_page_init(PageP_t ppPage, SegId_t segId, Uint64_t ripParent);
void pi_init_internal(PageP_t ppPage, Uint64_t ripParent);
void seg_page_init_internal(PageP_t ppPage, SegId_t sipId, Uint64_t ripId);
void pfs_add_item_internal(PageP_t ppPage, Uint64_t pipExt, Uint16_t wItemId, Uint64_t snapSCN);
void pfs_free_item_internal(PageP_t ppPage, Uint16_t wItemId);
void pfs_update_item_pfs(PageP_t ppPage, Uint16_t wItemCount, Uint8_t byPageCount, Uint8_t byNewPfs);
Uint8_t pfs_get_min_pfs(PageP_t ppPage);
void pi_set_item_son_internal(PageP_t ppPage, Uint16_t wItemId, Uint64_t pipSon);
void pi_set_item_levels_internal(PageP_t ppPage, Uint16_t wItem, Uint8_t byMask);
void pi_set_item_intervals_internal(PageP_t ppPage, Uint16_t wItem, Uint32_t dwCount);
void pi_set_level_count_internal(PageP_t ppPage, Uint8_t byLevel, Uint8_t byCount);
void seg_pi_set_pipNextPi_internal(PageP_t ppPage, Id16_t wFileId, Id32_t dwPageId);
// file << 32 | page | item << 48 of a latched page.
Uint64_t make_ripParent_from_page(PageP_t ppPage, Uint16_t wItemId);
