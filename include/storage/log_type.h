// Redo record types and the change-vector content frame.
//
// LogType_t numbers every kind of logged change; a record stores it in one
// byte.  Ranges are opened by marker values that are never written:
//   0 LR_AP_START    database-level records, no page (1-11; 31 closes)
//   32 LR_SMO_START  structure records (33-36)
//   64 LR_PAGE_START page records (65-108)
//   128 LR_DATA_START data records (129-203)
//   204 LR_LAST      ends the enumeration
// Values inside a range without a name are never written.
//
// Change-vector content (at most LR_MAX_CONTENT bytes, little-endian, no
// padding).  A type above LR_SMO_START is page-bound and starts with:
// | Offset | Width | Field     | Meaning                                   |
// |--------|-------|-----------|-------------------------------------------|
// | 0      | u64   | lwPageSeq | the page's sequence before the change     |
// and its own fields follow at offset 8; a free type's fields start at 0.
// The per-type fields are in src/storage/logrec/lr_type_table.cpp.
#pragma once

#include "os/types.h"
#include "storage/page.h"

#define LR_MAX_CONTENT 16384
#define LR_PAGE_SEQ_SIZE 8
#define LR_TYPE_COUNT 205

typedef enum tagLogType {
    LR_AP_START = 0,
    LR_CREATE_TABLESPACE = 1,
    LR_SET_DATAFILE_SIZE = 2,
    LR_DROP_DATAFILE = 3,
    LR_EMPTY_LOG = 4,
    LR_TIMEPOINT_LOG = 5,
    LR_FLUSH_DIRTY_PAGES = 6,
    LR_SQL = 7,
    LR_CACHE = 8,
    LR_LOCK = 9,
    LR_HA_CONFIG = 10,
    LR_PREPARE_COMMIT = 11,
    LR_AP_END = 31,
    LR_SMO_START = 32,
    LR_FHDR_INIT = 33,
    LR_GAM_INIT = 34,
    LR_FHDR_SET_DATAFILE_SIZE = 35,
    LR_SET_PAGE_SEQ = 36,
    LR_PAGE_START = 64,
    LR_FHDR_SET_DATAFILE_NEXT_SIZE = 65,
    LR_FHDR_SET_DATAFILE_MAX_SIZE = 66,
    LR_GAM_ALLOC_EXTENT = 67,
    LR_GAM_FREE_EXTENT = 68,
    LR_PLBLOCK_INIT_IN_SPLIT = 69,
    LR_PLBLOCK_REMOVE_HALF_IN_SPLIT = 70,
    LR_PLBLOCK_CLEANOUT_ITEM = 71,
    LR_PLBLOCK_EXPAND_ITS = 72,
    LR_PLBLOCK_INSERT_ITEM = 73,
    LR_PLBLOCK_INSERT_ITEM_UNDO = 74,
    LR_PLBLOCK_DELETE_ITEM = 75,
    LR_PLBLOCK_DELETE_ITEM_UNDO = 76,
    LR_PLBLOCK_UPDATE_ITEM = 77,
    LR_PLBLOCK_UPDATE_ITEM_UNDO = 78,
    LR_PLBLOCK_MAKE_UPDATE_ITEM = 79,
    LR_PLBLOCK_MAKE_UPDATE_ITEM_UNDO = 80,
    LR_PLBLOCK_SET_PREV_SIBLING = 81,
    LR_PLBLOCK_BULK_LOAD = 82,
    LR_PLBLOCK_BULK_LOAD_UNDO = 83,
    LR_IBLOCK_INIT_IN_SPLIT = 84,
    LR_IBLOCK_REMOVE_HALF_IN_SPLIT = 85,
    LR_IBLOCK_INSERT_ITEM = 86,
    LR_IBLOCK_DELETE_ITEM = 87,
    LR_IBLOCK_REVISE_ITEM = 88,
    LR_IBLOCK_SET_PREV_SIBLING = 89,
    LR_SHDR_INIT = 90,
    LR_SHDR_SET_SEGID_SEQ = 91,
    LR_SHDR_SET_ROOT_PFS = 92,
    LR_SHDR_REINIT = 93,
    LR_SHDR_SET_SIZE = 94,
    LR_SHDR_SET_PRIVPAGE = 95,
    LR_PFS_INIT = 96,
    LR_PFS_REINIT = 97,
    LR_PFS_ADD_EXTENT = 98,
    LR_PFS_FREE_EXTENT = 99,
    LR_PFS_UPDATE_PFS = 100,
    LR_PFS_SET_NEXTPFS = 101,
    LR_PI_INIT = 102,
    LR_PI_UPDATE_BYPFSLEVELS = 103,
    LR_PI_UPDATE_INTEVALS = 104,
    LR_PI_ADD_ITEM = 105,
    LR_PAGE_SET_RIPPARENT = 106,
    LR_PI_UPDATE_BYPFSLEVELSCOUNT = 107,
    LR_PI_SET_PIPNEXTPI = 108,
    LR_DATA_START = 128,
    LR_PAGE_INIT = 129,
    LR_PHBLOCK_INIT = 130,
    LR_PHBLOCK_EXPAND_ITS = 131,
    LR_PHBLOCK_INSERT_ITEM = 132,
    LR_PHBLOCK_INSERT_ITEM_CPST = 133,
    LR_PHBLOCK_DEC_UPDATE_ITEM = 134,
    LR_PHBLOCK_DEC_UPDATE_ITEM_CPST = 135,
    LR_PHBLOCK_INC_UPDATE_ITEM = 136,
    LR_PHBLOCK_INC_UPDATE_ITEM_CPST = 137,
    LR_PHBLOCK_DELETE_ITEM = 138,
    LR_PHBLOCK_DELETE_ITEM_CPST = 139,
    LR_PHBLOCK_MARKUPDATE_ITEM = 140,
    LR_PHBLOCK_MARKUPDATE_ITEM_CPST = 141,
    LR_PHBLOCK_CLEANOUT = 142,
    LR_PHBLOCK_SET_CSC = 143,
    LR_PHBLOCK_BULKLOAD_PAGE = 144,
    LR_PHBLOCK_DPLOAD_PAGE = 145,
    LR_PHBLOCK_DPLOAD_PAGE_CPST = 146,
    LR_PHBLOCK_DPLOAD_MINI_PAGE = 147,
    LR_PHBLOCK_INVALID_ITEM = 148,
    LR_PHBLOCK_INVALID_ITEM_CPST = 149,
    LR_US_INFOCTRL_ADD_EXTENT = 150,
    LR_US_USHDR_INIT = 151,
    LR_US_INFO_INSERT = 152,
    LR_US_INFO_BLOCK_INIT = 153,
    LR_US_UCTRL_BLOCK_UPDATE_AFTER_INSERT = 154,
    LR_US_CREATE_UNDOSEGMENT = 155,
    LR_US_UCTRL_BLOCK_UPDATE_INIT_SEQUENCE = 156,
    LR_US_UCTRL_BLOCK_UPDATE_SCN = 157,
    LR_US_DROP_UNDOSEGMENT = 158,
    LR_US_INFO_DELETE = 159,
    LR_US_INFO_ONLINE = 160,
    LR_US_INFO_OFFLINE = 161,
    LR_US_EXMP_INIT = 162,
    LR_US_USHDR_SET_SIZE = 163,
    LR_US_ADD_EXTENT = 164,
    LR_US_UCTRL_BLOCK_UPADTE_AFTER_DELETE = 165,
    LR_US_INFO_SET_NEXT_DELETED = 166,
    LR_US_EXMP_UPDATE_NEXT = 167,
    LR_US_EXMP_UPDATE_EXTENT_COUNT = 168,
    LR_US_EXMP_UPDATE_LAST_EXMP = 169,
    LR_US_EXMP_UPDATE_EXTENT_USED_ID = 170,
    LR_US_TXN_TABLE_SLOT_ALLOC = 171,
    LR_US_TXN_TABLE_SLOT_FREE = 172,
    LR_US_UNDO_BLOCK_ENTER = 173,
    LR_US_UPDATE_INIT_SEQUENCE = 174,
    LR_US_UNDO_BLOCK_INSERT = 175,
    LR_US_UNDO_BLOCK_UPDATE_PHYXIDINFO = 176,
    LR_US_CTRL_UPDATE_HIGH_SCN = 177,
    LR_US_GET_BLOCK_FROM_FREE_POOL = 178,
    LR_US_PUT_BLOCK_TO_FREE_POOL = 179,
    LR_US_UNDO_BLOCK_INIT = 180,
    LR_US_UPDATE_CURRENT_EXTENT = 181,
    LR_US_UPDATE_ECT = 182,
    LR_US_TXN_TABLE_SLOT_UPDATE_LUB = 183,
    LR_US_UNDO_BLOCK_UPDATE_RBI = 184,
    LR_US_UNDO_BLOCK_SET_RBI = 185,
    LR_US_EXMP_UPDATE_EXTENT_NEXT_LIST = 186,
    LR_US_INIT = 187,
    LR_US_NTA = 188,
    LR_LIBLOCK_INIT = 189,
    LR_LIBLOCK_CLEANOUT_ITEM = 190,
    LR_LIBLOCK_SET_CSC = 191,
    LR_LIBLOCK_SET_PARENT_SIBLING_UNDO = 192,
    LR_LIBLOCK_SET_PREV_SIBLING_UNDO = 193,
    LR_LIBLOCK_SET_NEXT_SIBLING_UNDO = 194,
    LR_LIBLOCK_INSERT_UNDO = 195,
    LR_LIBLOCK_UPDATE_UNDO = 196,
    LR_LIBLOCK_DELETE_UNDO = 197,
    LR_LIBLOCK_SET_PARENT_SIBLING = 198,
    LR_LIBLOCK_SET_PREV_SIBLING = 199,
    LR_LIBLOCK_SET_NEXT_SIBLING = 200,
    LR_LIBLOCK_INSERT = 201,
    LR_LIBLOCK_UPDATE = 202,
    LR_LIBLOCK_DELETE = 203,
    LR_LAST = 204
} LogType_t;

// A type above LR_SMO_START describes a change of one page.
#define LR_IS_PAGE_TYPE(t) ((Uint32_t)(t) > (Uint32_t)LR_SMO_START)

// One change vector as the log readers keep it in memory: the page (all ones
// for a free type), the page sequence (LRReadLogSeq), the content length and
// the type.
typedef struct tagChangeVectorHeader {
    PageIdPart_t PageId;
    Uint64_t lwPageSeq;
    Uint16_t wLogSize;
    Uint32_t byLogType;
} ChangeVectorHeader_t, *ChangeVectorHeaderP_t;
