// Non-leaf index page (page type 12): separator items of the B-link tree.
//
// Header tagIBlockHeader at page byte 48; every offset kept in it and in the
// directory counts from the header's start (page byte 48), so 8144 is the
// end of the page.
// | Page bytes | Field          | Meaning                                      |
// |------------|----------------|----------------------------------------------|
// | 48-55      | pipPrev        | left neighbour (page u32, file u16), all ones for none |
// | 56-63      | pipNext        | right neighbour                              |
// | 64-67      | axSmoId        | structure modification that last changed it  |
// | 68-69      | wItemCount     | directory entries                            |
// | 70-71      | wTotalFree     | free bytes, holes included; 8112 when empty  |
// | 72-73      | wFreeWatermark | lowest byte used by item data; 8144 when empty |
// | 74-75      | wLowKeyOff     | low key, 65535 for none                      |
// | 76-77      | wHighKeyOff    | high key, 65535 for none; the last directory |
// |            |                | entry when it is the last item's key         |
// | 78-79      | reserved       |                                              |
// | 80 on      | directory      | u16 item offset per item, in key order       |
//
// Item: u16 key size, key bytes, 8-byte child page id (file id in bits
// 32-47, page number in bits 0-31); it costs key size + 12 of wTotalFree
// (with its directory entry). A separate low or high key is u16 size and the
// key, costing size + 2. Item data grows down from the page's end, the
// directory up from byte 80.
//
// Every change runs under the caller's exclusive latch inside a structure
// modification and is logged (records 84-89) in the order: announce to the
// buffer pool, write redo, apply through the function the redo applier
// uses, page sequence + 1, report free space. Readers hold a shared latch.
//
// Stored offsets and sizes are checked before they are followed: a
// directory entry, key size or watermark outside the page is ACC_ERR_CORRUPT.
#pragma once

#include "access/acc_services.h"
#include "src/storage/logrec/lr_schema.h"

#define PAGE_TYPE_IBLOCK 12
#define IBLOCK_PFS_LEVEL 7
#define IBLOCK_HEADER_SIZE 32
#define IBLOCK_END 8144
#define IBLOCK_EMPTY_FREE 8112
#define IBLOCK_ITEM_COST 12
#define IBLOCK_NO_KEY 65535
#define IBLOCK_LOW_KEY_ID 65535
#define IBLOCK_HIGH_KEY_ID 65534

Count16_t IBlockGetItemCount(PageP_t ppPage);
PageIdPart_t IBlockGetNextSibling(PageP_t ppPage);
PageIdPart_t IBlockGetPrevSibling(PageP_t ppPage);
AcXid_t IBlockGetLastSmoXid(PageP_t ppPage);
Mode8_t IBlockGetSpaceUsage(PageP_t ppPage);
// The key of item wItemId (IBLOCK_LOW_KEY_ID, IBLOCK_HIGH_KEY_ID for the
// keys); NULL for an absent key or a damaged entry (then ACC_ERR_CORRUPT).
Caddr_t IBlockSelectItem(PageP_t ppPage, Count16_t wItemId, Size16_t *pwItemSize, PageIdPartP_t ppipId);

Bool_t IBlockInsertItem(AcXid_t aXid, PageP_t ppPage, Count16_t wItemId, Size16_t wItemSize,
                        const Uint8_t *sItem, PageIdPart_t pipId, Bool_t byLogging);
Bool_t IBlockReviseItem(AcXid_t aXid, PageP_t ppPage, Count16_t wItemId, Size16_t wItemSize,
                        const Uint8_t *sItem, PageIdPart_t pipId, PageIdPart_t pipNew, Bool_t byLogging);
Bool_t IBlockDeleteItem(AcXid_t aXid, PageP_t ppPage, Count16_t wItemId, Bool_t byLogging);
Bool_t IBlockSetPrevSibling(AcXid_t aXid, PageP_t ppPage, PageIdPart_t pipPrev, Bool_t byLogging);
// Formats ppNew and, with ppPage, moves the upper part of its items there
// (at least one item stays and, from a page of two or more, one moves).
Bool_t IBlockSplit(AcXid_t aXid, PageP_t ppPage, PageP_t ppNew, Bool_t byLogging);
void IBlockDump(PageP_t ppPage);

// The page changes the public operations and the redo appliers share.
Bool_t iblock_insert_item(PageP_t ppPage, Count16_t wItemId, const Uint8_t *sKey, Size16_t wKeySize,
                          PageIdPart_t pipId);
Bool_t iblock_delete_item(PageP_t ppPage, Count16_t wItemId);
Bool_t iblock_revise_item(PageP_t ppPage, Count16_t wItemId, const Uint8_t *sKey, Size16_t wKeySize,
                          PageIdPart_t pipId, PageIdPart_t pipNew);
Bool_t iblock_compress(PageP_t ppPage);
Bool_t iblock_remove_half(PageP_t ppPage, AcXid_t aXid, Count16_t wMoved, PageIdPart_t pipNew);
void iblock_format(PageP_t ppPage, AcXid_t aXid);

// Redo appliers: the record's transaction, the page latched exclusively and
// the decoded record. FALSE (ACC_ERR_CORRUPT) when the record does not fit
// the page; the page is then unchanged.
Bool_t iblock_init_redo(AcXid_t aXid, PageP_t ppPage, const LRDecoded_t *pDec);
Bool_t iblock_remove_half_redo(AcXid_t aXid, PageP_t ppPage, const LRDecoded_t *pDec);
Bool_t iblock_insert_item_redo(AcXid_t aXid, PageP_t ppPage, const LRDecoded_t *pDec);
Bool_t iblock_delete_item_redo(AcXid_t aXid, PageP_t ppPage, const LRDecoded_t *pDec);
Bool_t iblock_revise_item_redo(AcXid_t aXid, PageP_t ppPage, const LRDecoded_t *pDec);
Bool_t iblock_set_prev_sibling_redo(AcXid_t aXid, PageP_t ppPage, const LRDecoded_t *pDec);
