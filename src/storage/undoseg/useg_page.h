// Operations on one undo page: the control page, information pages, segment
// headers, extent maps and undo blocks (layouts in useg_ctrl_page.h,
// useg_info_page.h, useg_hdr_page.h and useg_block_page.h).
//
// Every operation works on a page the caller has latched (exclusively for a
// change), changes or reads only that page and takes no lock.  None of them
// logs, steps lwPageSequence or marks the page dirty: the caller announces
// the change, writes the redo record, calls the operation and steps the
// sequence; redo application calls the same operations.
//
// A change checks every count, offset, slot and item it is given, and the
// counts the page itself holds, against the page before it writes anything:
// one that does not fit answers FALSE (or the failure value named) with
// USERR_PAGE_MISFIT and leaves the page as it was.
#pragma once

#include "os/bytes.h"
#include "os/kv_assert.h"
#include "os/types.h"
#include "src/storage/undoseg/useg_block_page.h"
#include "src/storage/undoseg/useg_ctrl_page.h"
#include "src/storage/undoseg/useg_hdr_page.h"
#include "src/storage/undoseg/useg_info_page.h"
#include "storage/page.h"
#include "storage/scn.h"
#include "storage/xid.h"

// Engine codes of the undo layer (module TRELM, level WARNING).
constexpr Uint32_t USERR_NO_RECORD = 0x2BF00081;       // the block holds no such record of the transaction
constexpr Uint32_t USERR_TS_MAX_SIZE = 0x2BF00097;     // undo tablespace maximum size below its size
constexpr Uint32_t USERR_SEG_MAX_SIZE = 0x2BF00098;    // a segment would pass its maximum size
constexpr Uint32_t USERR_NO_EXTENT = 0x2BF00099;       // no extent could be had while adding extents
constexpr Uint32_t USERR_NO_SEGMENT = 0x2BF0009A;      // no undo segment could be created or found
constexpr Uint32_t USERR_NOT_OFFLINEABLE = 0x2BF0009B; // (usn) not online, busy or referenced
constexpr Uint32_t USERR_DROP_ONLINE = 0x2BF0009C;     // (usn) the segment to drop is still online
constexpr Uint32_t USERR_PAGE_MISFIT = 0x2BF001C0;     // (page type, segment file, segment page) does not fit
constexpr Uint32_t USERR_CHAIN_LOOP = 0x2BF001C1;      // (file, page) the walk over rollback pages loops
constexpr Uint32_t USERR_RECORD_SIZE = 0x2BF001C2;     // (size) an undo record longer than 16 bits allow

// The undo tablespace's id, which is also its first data file's id; the
// tablespace module sets it at mount, 0xFFFF until then.
extern Id16_t US_Undo_TsId;

// ---------------------------------------------------------------- bytes

inline Uint8_t *useg_bytes(PageP_t ppPage)
{
    return reinterpret_cast<Uint8_t *>(ppPage);
}
inline Uint16_t useg_get16(PageP_t p, Size_t off)
{
    return kv_get_le16(useg_bytes(p) + off);
}
inline Uint32_t useg_get32(PageP_t p, Size_t off)
{
    return kv_get_le32(useg_bytes(p) + off);
}
inline Uint64_t useg_get64(PageP_t p, Size_t off)
{
    return kv_get_le64(useg_bytes(p) + off);
}
inline void useg_put16(PageP_t p, Size_t off, Uint16_t v)
{
    kv_put_le16(useg_bytes(p) + off, v);
}
inline void useg_put32(PageP_t p, Size_t off, Uint32_t v)
{
    kv_put_le32(useg_bytes(p) + off, v);
}
inline void useg_put64(PageP_t p, Size_t off, Uint64_t v)
{
    kv_put_le64(useg_bytes(p) + off, v);
}
inline PageIdPart_t useg_pid(Uint32_t dwPage, Uint16_t wFile)
{
    PageIdPart_t pip;
    pip.dwPageId = dwPage;
    pip.wFileId = wFile;
    pip.wReserved = 0;
    return pip;
}
inline RowIdPart_t useg_rid(Uint32_t dwPage, Uint16_t wFile, Uint16_t wItem)
{
    RowIdPart_t rip;
    rip.dwPageId = dwPage;
    rip.wFileId = wFile;
    rip.wItemId = wItem;
    return rip;
}
// Scn order: wrap, then base.
inline Int_t useg_scn_cmp(Scn_t a, Scn_t b)
{
    if (a.wScnWrap != b.wScnWrap)
        return a.wScnWrap < b.wScnWrap ? -1 : 1;
    if (a.dwScnBase != b.dwScnBase)
        return a.dwScnBase < b.dwScnBase ? -1 : 1;
    return 0;
}

// Records USERR_PAGE_MISFIT for the page and answers FALSE.
Bool_t useg_misfit(PageP_t ppPage);

// The 192-byte description image of the page and the logs, to and from the
// in-memory record.
void useg_desc_put(Uint8_t *sOut, const USegDesc_t *pDesc);
void useg_desc_get(const Uint8_t *sIn, USegDescP_t pDesc);
// Copies a description (192 bytes).
void useg_opt_desc_copy(USegDescP_t pDest, const USegDesc_t *pSrc);

// ---------------------------------------------------------------- control page (type 7)

Bool_t useg_uctrl_block_init(PageP_t ppPage, PageIdPartP_t ppipStart, Count32_t dwPageCount);
Bool_t useg_uctrl_block_add_extent(PageP_t ppPage, PageIdPartP_t ppipStart, Count32_t dwPageCount,
                                   Count64_t lwInitSeq);
Bool_t useg_uctrl_block_update_after_insert(PageP_t ppPage, Mode8_t byMode, RowIdPartP_t pripPosition);
Bool_t useg_uctrl_block_update_after_delete(PageP_t ppPage, RowIdPartP_t pripPosition, Count16_t wUndeleted);
void useg_uctrl_block_update_scn(PageP_t ppPage, Scn_t lwScn);
Scn_t useg_uctrl_block_get_scn(PageP_t ppPage);
void useg_uctrl_block_update_high_scn(PageP_t ppPage, Scn_t lwScn);
Scn_t useg_uctrl_block_get_high_scn(PageP_t ppPage);
Id32_t useg_uctrl_block_generate_usn(PageP_t ppPage);
Count16_t useg_uctrl_block_get_extent_count(PageP_t ppPage);
// Item i of the control page's extent map (i below its count): start and
// pages, the used bits.
void useg_uctrl_block_get_item(PageP_t ppPage, Id16_t wItem, PageIdPartP_t ppipStart, Count32_t *pdwPages,
                               Uint32_t *pdwUsedBits);
// 0: the item goes into an existing page; 1: every slot is out, reuse a
// deleted item; 2: a new extent is needed (position all ones); 3: a new
// page inside a listed extent.
Mode8_t useg_uctrl_block_find_insert_position(PageP_t ppPage, RowIdPartP_t pripPosition);
void useg_uctrl_block_find_info_position(PageP_t ppPage, Id32_t dwUsn, RowIdPartP_t pripPosition);
// The page of information page k (k below 1021).
PageIdPart_t useg_uctrl_block_info_page(PageP_t ppPage, Uint32_t k);
Id16_t useg_uctrl_block_find_extent_number(PageP_t ppPage, Id16_t wFileId, Id32_t dwPageId);

// ---------------------------------------------------------------- information page (type 8)

void useg_info_block_init(PageP_t ppPage);
// The item's USN, all ones when the item does not fit.
Id32_t useg_info_block_insert(PageP_t ppPage, RowIdPartP_t pripPosition, const USegDesc_t *pDesc,
                              Id32_t dwUsn, Mode8_t byMode);
// The page's new count of items not deleted; 0xFFFF when the item does not fit.
Count16_t useg_info_block_delete(PageP_t ppPage, RowIdPartP_t pripPosition, Scn_t lwScn, Time_t lwHiCmt);
Bool_t useg_info_block_online(PageP_t ppPage, Id16_t wItem);
Bool_t useg_info_block_offline(PageP_t ppPage, Id16_t wItem, Bool8_t bCantOnline);
SegIdPart_t useg_info_block_get_seg_id(PageP_t ppPage, Id32_t dwUsn, Id16_t wItem);
SegIdPart_t useg_online_info_block_get_seg_id(PageP_t ppPage, Id32_t dwUsn, Id16_t wItem);
Scn_t useg_info_block_get_scn(PageP_t ppPage, Id32_t dwUsn, Id16_t wItem);
Count16_t useg_info_block_get_slot_count(PageP_t ppPage);
// A copy of item i (below 128).
void useg_info_block_get_item(PageP_t ppPage, Id16_t wItem, USegInfoItemP_t pItem);

// ---------------------------------------------------------------- segment header (type 29)

// Formats a header; pDesc is completed as the page takes it.
void useg_ushdr_block_init(PageP_t ppPage, USegDescP_t pDesc);
void useg_ushdr_block_update_size(PageP_t ppPage, Size64_t lwSize);
Size64_t useg_ushdr_block_get_size(PageP_t ppPage);
void useg_ushdr_block_set_last_exmp(PageP_t ppPage, PageIdPartP_t ppip);
void useg_ushdr_block_get_last_exmp(PageP_t ppPage, PageIdPartP_t ppip);
void useg_ushdr_block_get_usegdesc(PageP_t ppPage, USegDescP_t pDesc);
Scn_t useg_ushdr_block_get_hiscn(PageP_t ppPage);
Scn_t useg_ushdr_block_get_lowscn(PageP_t ppPage);
Time_t useg_ushdr_block_get_hicmt(PageP_t ppPage);
Bool_t useg_ushdr_block_slot_alloc(PageP_t ppPage, PhyXid_t pXid, Scn_t lwControlScn,
                                   RowIdPartP_t pripControlUla, Id16_t wNextCTLHeader,
                                   PageIdPartP_t ppipRollbackPage, RowIdPartP_t pripPosition, AcXid_t aXid);
Bool_t useg_ushdr_block_slot_free(PageP_t ppPage, PhyXid_t pXid, Scn_t lwScn, Time_t lwEndTime,
                                  Mode8_t byEndStatus);
Bool_t useg_ushdr_block_update_rbp(PageP_t ppPage, Id16_t wSlot, PageIdPartP_t ppip, Bool8_t bRollback);
Bool_t useg_ushdr_block_get_rbp(PageP_t ppPage, PhyXid_t pXid, PageIdPartP_t ppip);
Bool_t useg_ushdr_block_get_lub(PageP_t ppPage, PhyXid_t pXid, PageIdPartP_t ppip);
Mode8_t useg_ushdr_block_get_txn_state(PageP_t ppPage, PhyXid_t pXid, ScnP_t pScn);
Bool_t useg_ushdr_block_slot_is_reused(PageP_t ppPage, PhyXid_t pXid);
Bool_t useg_ushdr_block_need_rollback(PageP_t ppPage, PhyXid_t pXid, Scn_t snapScn);
// Undoes one slot allocation from a 77-byte transaction-slot undo record.
Bool_t useg_ushdr_block_undo(PageP_t ppPage, Size_t dwSize, const Uint8_t *sContent);
Bool_t useg_ushdr_block_get_from_free_pool(PageP_t ppPage, Id16_t wPool);
Bool_t useg_ushdr_block_put_to_free_pool(PageP_t ppPage, Id16_t wPool, RowIdPartP_t pripUla, Size32_t dwSize,
                                         RowIdPartP_t pripPosition);
void useg_ushdr_block_set_current_extent(PageP_t ppPage, RowIdPartP_t pripPosition);
RowIdPart_t useg_ushdr_block_get_current_extent(PageP_t ppPage);
// A copy of one pool / one slot (below 5 / 20).
void useg_ushdr_block_get_pool(PageP_t ppPage, Id16_t wPool, USegFreePoolP_t pPool);
void useg_ushdr_block_get_slot(PageP_t ppPage, Id16_t wSlot, UTxnTableSlotP_t pSlot);
void useg_ushdr_block_get_txn_header(PageP_t ppPage, UTxnTableHeaderP_t pHead);

// The transaction-slot undo record.
#define USEG_SLOT_UNDO_SIZE 77

// ---------------------------------------------------------------- extent maps (types 29 and 10)

Bool_t useg_exmp_block_init(PageP_t ppPage, PageIdPartP_t ppipStart, SegIdPartP_t psipSeg, Id32_t dwMapNum,
                            RowIdPartP_t pripNextList);
Bool_t useg_add_extent_to_map(PageP_t ppPage, PageIdPartP_t ppipStart, RowIdPartP_t pripNextList,
                              Count32_t dwPageCount, Count64_t lwInitSeq);
void useg_update_next_extent_map_position(PageP_t ppPage, PageIdPartP_t ppip);
void useg_get_next_extent_map_position(PageP_t ppPage, PageIdPartP_t ppip);
Bool_t useg_update_extent_count(PageP_t ppPage, Count16_t wCount);
Count16_t useg_get_extent_count(PageP_t ppPage);
Id32_t useg_get_extent_map_num(PageP_t ppPage);
// The item's whole extent: item 0 from the map page itself, 8 pages.
Bool_t useg_get_extent_map(PageP_t ppPage, Id16_t wItem, PageIdPartP_t ppipStart, Count32_t *pdwCount);
Bool8_t useg_extent_map_is_full(PageP_t ppPage);
Bool_t useg_exmp_set_used_id(PageP_t ppPage, Id16_t wItem, Id32_t dwUsedId);
Bool_t useg_exmp_set_ect(PageP_t ppPage, Id16_t wItem, Time_t lwECT);
Bool_t useg_exmp_set_next_list(PageP_t ppPage, Id16_t wItem, RowIdPartP_t pripNextList);
// A copy of item i (below the map's count): FALSE beyond it.
Bool_t useg_exmp_get_item(PageP_t ppPage, Id16_t wItem, UExtentMapItemP_t pItem);
// The largest number of items the map of this page kind holds.
Count16_t useg_extent_map_capacity(PageP_t ppPage);

// ---------------------------------------------------------------- undo block (type 11)

void useg_undo_block_init(PageP_t ppPage, PhyXid_t phyXid, PageIdPartP_t ppipPrev, RowIdPartP_t pripPosition,
                          SegIdPartP_t psipSeg);
Bool_t useg_undo_block_phyxidInfo_add(PageP_t ppPage, PhyXid_t phyXid);
Bool_t useg_undo_block_update_phyxidinfo(PageP_t ppPage, PhyXid_t phyXid, Count16_t wRecord);
// The new record's number; 0 when it does not fit.
Count16_t useg_undo_block_insert(PageP_t ppPage, PageIdPartP_t ppipPreRollBack, Count16_t wPrevRecord,
                                 Size16_t wSize, const Uint8_t *sContent);
Bool_t useg_undo_block_rollback_next(PageP_t ppPage);
Bool_t useg_undo_block_set_rbi(PageP_t ppPage, Count16_t wRBI);
Count16_t useg_undo_block_get_rbi(PageP_t ppPage);
Bool_t useg_undo_block_set_recordoffset(PageP_t ppPage, Count16_t wRecord, Off16_t wOffset);
Off16_t useg_undo_block_get_recordoffset(PageP_t ppPage, Count16_t wRecord);
Count16_t useg_undo_block_get_record_count(PageP_t ppPage);
Count16_t useg_undo_block_get_phyxid_count(PageP_t ppPage);
void useg_undo_block_get_pre_rollback_page(PageP_t ppPage, PageIdPartP_t ppip);
Bool_t useg_undo_block_has_enough_space(PageP_t ppPage, Size_t dwSize, Bool_t bWriteUndoLog);
Size_t useg_undo_block_left_space(PageP_t ppPage);
// The content of record r of the transaction, its size in *pwSize; NULL
// with USERR_NO_RECORD when the block holds no such record.
Caddr_t useg_undo_block_select(PhyXid_t phyXid, PageP_t ppPage, Count16_t wRecord, Size16_t *pwSize);
Count16_t useg_undo_block_get_pre_recordid(PageP_t ppPage, Count16_t wRecord);
// The undo address of the record before record r of the chain: follows
// pipPreRollBackPageId into earlier blocks (shared latches); 0 when the
// chain ends, a block cannot be latched or the walk comes back to a block.
RowIdPart_t useg_undo_block_get_pre_ula(PageP_t ppPage, Count16_t wRecord);

// ---------------------------------------------------------------- page sequences

// Sets the page's sequence (the writer of LR_US_UCTRL_BLOCK_UPDATE_INIT_SEQUENCE
// and LR_US_UPDATE_INIT_SEQUENCE then steps it once more).
void useg_set_page_sequence(PageP_t ppPage, Count64_t lwSeq);

// Registers the redo appliers of the undo page records with the log-record
// codec (types 150 to 187).
void USRegisterRedoAppliers(void);

// The 77-byte transaction-slot undo record of slot wSlot as the header
// holds it now (written before the slot is taken).
void useg_ushdr_block_build_slot_undo(PageP_t ppPage, Id16_t wSlot, Uint8_t *sOut);
