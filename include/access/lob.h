// Large objects: byte values of a table column that may grow from nothing to
// any length, in four storage classes chosen by size and changed only
// upwards as the value grows:
//   x  (0x00) the bytes inside the locator, in the row (0 to 600 bytes);
//   y1 (0x40) one heap row of the value's segment (up to 8000 bytes);
//   y2 (0x80) up to 8 pieces of at most 8000 bytes, each item 0 alone on a
//             heap data page of the segment (up to 64000 bytes);
//   z  (0xC0) data pages like the y2 pieces, listed by a tree of
//             large-object index pages (access/lob_liblock.h); any size.
//
// Stored locator (the column's bytes in the row; little-endian, unaligned):
// | Off | Width | Field                                                      |
// |-----|-------|------------------------------------------------------------|
// | 0   | 1     | class byte: bits 6-7 class, bit 4 in-row flag, bit 5 mid   |
// |     |       | flag (y2, z), bits 0-3 number of pieces (y2)               |
// | 1   | 8     | size of the value in bytes                                 |
// | 9   | size  | x: the bytes                                               |
// | 9   | 8     | y1: row id of the value's row (all ones: unsynced changes) |
// | 9   | 8 n   | y2: n piece entries (page u32, file u16, piece bytes u16)  |
// | 9   | 24    | z: root (page u32, file u16, root level u16), first leaf,  |
// |     |       | last leaf (page u32, file u16, 2 bytes padding each)       |
// Stored lengths: 9 + size (x), 17 (y1), 9 + 8 n (y2), 33 (z).
//
// The descriptor LobIn_t is the in-memory value (816 bytes, the image the
// heap layer keeps of a long text value); its layout is fixed by the
// static_asserts below. A descriptor belongs to one thread.
#pragma once

#include <cstddef>

#include "access/acc_errors.h"
#include "os/types.h"
#include "storage/page.h"
#include "storage/seg_info.h"
#include "storage/xid.h"

#define LOB_CLASS_MASK 0xC0
#define LOB_CLASS_X 0x00
#define LOB_CLASS_Y1 0x40
#define LOB_CLASS_Y2 0x80
#define LOB_CLASS_Z 0xC0
#define LOB_INROW_BIT 0x10
#define LOB_MID_BIT 0x20
#define LOB_PIECES_MASK 0x0F

#define LOB_X_MAX 600
#define LOB_PIECE_MAX 8000
#define LOB_Y2_MAX_PIECES 8
#define LOB_Y2_MAX (LOB_PIECE_MAX * LOB_Y2_MAX_PIECES)
#define LOB_DESC_SIZE 816
#define LOB_LOCATOR_HEAD 9
#define LOB_LOCATOR_Y1 17
#define LOB_LOCATOR_Z 33
// The class y1 work buffer: a u32 length that counts itself, then the bytes.
#define LOB_Y1_BUF_SIZE (LOB_PIECE_MAX + 4)
// The type id of the one attribute of a class y1 row.
#define LOB_Y1_ATTR_TYPE 1043

// A read, delete or overwrite with no bytes after the position, or a seek
// beyond the size.
#define LOB_ERR_OUT_OF_RANGE ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 0x5B)
static_assert(LOB_ERR_OUT_OF_RANGE == 0x2BF0005Bu, "engine code callers test");

typedef struct tagLobHeader {
    Uint32_t dwTotalSize; // always LOB_DESC_SIZE
    Uint8_t lobFlags;
    Uint8_t byPad[3];
} LobHeader_t;

typedef struct tagLobInfo {
    Size64_t wTotalSize; // the value's size
    Uint8_t byTypeId;    // the class byte; only bits 6-7 count in memory
    union {
        Uint8_t xdata[LOB_X_MAX];
        RowIdPart_t lobYoneHeader;
        RowIdPart_t lobYtwoHeader[LOB_Y2_MAX_PIECES];
        RowIdPart_t lobZHeaderIndex[3];
    } u;
} LobInfo_t;

typedef struct tagLobIn {
    LobHeader_t lhHeader;
    LobInfo_t liInfo;
    Off64_t lwTotalOffset; // the position, 0 to the size
    SegId_t segId;         // the segment of the pieces
    AcXid_t xid;
    SnapshotDesc_t pssDesc;
    SegInfo_t psdDesc;
    PageIdPart_t wLeafIndexPageId; // z cursor: the current leaf
    Count16_t wItemNum;            // cursor: piece (y2) or leaf item (z)
    PageIdPart_t wCurDataPageId;   // cursor: page of the piece or data page
    Size16_t wCurSize;             // cursor: bytes in it
    Off16_t wOffset;               // cursor: offset of the position in it
    Id8_t byYtwoNum;
    Id8_t byMidFlag;
    Id8_t isModify;
    Id8_t bEnableInRow;
    Int16_t wAttNum;
    Int32_t dwLobIndex;
    Caddr_t sBufferForY1;
} LobIn_t, *LobInP_t, *Lob_t;

static_assert(sizeof(SegInfo_t) == 96, "segment descriptor size the image assumes");
static_assert(offsetof(LobIn_t, liInfo) == 8 && offsetof(LobIn_t, liInfo.u) == 24 &&
                  offsetof(LobIn_t, lwTotalOffset) == 624 && offsetof(LobIn_t, pssDesc) == 648 &&
                  offsetof(LobIn_t, psdDesc) == 672 && offsetof(LobIn_t, wLeafIndexPageId) == 768 &&
                  offsetof(LobIn_t, wCurDataPageId) == 784 && offsetof(LobIn_t, byYtwoNum) == 796 &&
                  offsetof(LobIn_t, wAttNum) == 800 && offsetof(LobIn_t, sBufferForY1) == 808,
              "descriptor image layout");
static_assert(sizeof(LobIn_t) == LOB_DESC_SIZE, "the descriptor image is 816 bytes");

typedef enum { LOB_OPE_INSERT = 0, LOB_OPE_DELETE = 1, LOB_OPE_WRITE = 2 } LOBOpeType_t;

// Direct-path append handle.
typedef struct tagLOBDPHandle {
    AcXid_t aXid;
    Bool_t bLogging;
    Handle_t hSEGDPHandle;
} LOBDPHandle_t, *LOBDPHandleP_t;

// ---------------------------------------------------------------- interface
// A new empty class x descriptor from the thread's current memory context;
// NULL when there is none or memory is short.
Lob_t LOBInit(Bool_t bEnableInRow);
void LOBSetLocator(Lob_t hLob, AcXid_t txnId, SegId_t relLobSeg);
void LOBSetLocatorInfo(Lob_t hLob, AcXidP_t pTxnId, SnapshotDescP_t pssDesc, SegId_t *pRelLobSeg,
                       SegInfoP_t pPsdDesc, Int16_t *pwAttNumber, Int32_t *pdwLobIndex);
void LOBGetLocatorInfo(Lob_t hLob, AcXidP_t pTxnId, SegId_t *pRelLobSeg, Int16_t *pwAttNumber,
                       Int32_t *pdwLobIndex);
Bool_t LOBIsLocatorDirty(Lob_t hLob);
void LOBSetLocatorNoDirty(Lob_t hLob);
Size64_t LOBGetSize(Lob_t hLob);
Bool_t LOBSeek(Lob_t hLob, Off64_t lwOffset, Bool_t isUpdate);
Bool_t LOBRead(Lob_t hLob, Caddr_t sBuffer, Size_t dwSize, Size_t *pRealReSize);
Bool_t LOBWrite(Lob_t hLob, Caddr_t sBuffer, Size_t dwSize, LOBOpeType_t wLobOpeType, Size_t *pRealOpeSize);
Bool_t LOBAppend(Lob_t hLob, Caddr_t sBuffer, Size_t dwSize);
Bool_t LOBSync(Lob_t hLob);
Bool_t LOBEmpty(Lob_t hLob);
// Copies hLob2 over hLob1. A pending class y1 work buffer is duplicated,
// never shared; FALSE when the duplicate cannot be had.
Bool_t LOBCopy(Lob_t hLob1, Lob_t hLob2, Bool_t bKeepModify);
Bool_t LOBEqual(Lob_t hLob1, Lob_t hLob2);
Bool_t LOBDisableInRow(Lob_t hLob);
// Direct-path append: a load of the segment pSegInfo names (data pages and
// the index pages made while it runs); NULL when the handle or the load
// cannot be had. Next appends through it (class x, growing into class z,
// and class z values; FALSE for classes y1 and y2); End finishes the load
// and frees the handle, FALSE when finishing failed.
Handle_t LOBDPAppendBegin(AcXid_t aXid, SegInfoP_t pSegInfo, Bool_t bLogging);
Bool_t LOBDPAppendNext(Handle_t hDP, Lob_t hLob, Caddr_t sBuffer, Size_t dwSize);
Bool_t LOBDPAppendEnd(Handle_t hDP);

// ---------------------------------------------------------------- locator codec
// The row codec's large-object kind (its slots ur_store_lob and ur_load_lob,
// access/ur_attr.h) runs these once LOBRegisterCodec has installed them.
// The stored locator of the descriptor at sSource written to sDest (room for
// 9 + 600 bytes); its length.
Size16_t lob_store_locator(const Uint8_t *sSource, Caddr_t sDest);
// The descriptor at sDest filled from the stored locator of wSource bytes at
// sSource; LOB_DESC_SIZE, or UR_ATTR_FAILED (65535) with ACC_ERR_CORRUPT and
// the descriptor untouched when the stored length, the size or the piece
// count do not fit the class.
Size16_t lob_load_locator(const Uint8_t *sSource, Size16_t wSource, Caddr_t sDest);
// Installs the codec into the row codec's large-object slots (engine
// start-up).
void LOBRegisterCodec(void);
// A descriptor image kept in a row, copied back into hLob: the image's size
// field, class, size and piece count are checked (ACC_ERR_CORRUPT), the
// work-buffer pointer it carried is cleared and the dirty flag reset.
Bool_t LOBLoadImage(Lob_t hLob, const Uint8_t *sImage, Size_t dwSize);

// ---------------------------------------------------------------- class y1 rows
// The row services class y1 stores its value through: the heap's rows
// (HeapInsertTuple, a row-id scan, HeapDeleteTuple) unless others are
// registered. Each works in the descriptor's segment with its transaction,
// snapshot and segment descriptor; the row holds one attribute of type 1043
// whose value is the length word and the bytes.
typedef struct tagLobRowOps {
    // Inserts a row of the dwSize bytes (length word included); its row id,
    // all ones on failure.
    RowIdPart_t (*pfnInsert)(LobInP_t pLob, const Uint8_t *sValue, Size_t dwSize);
    // Copies the row's attribute value (length word included, at most dwCap
    // bytes) to sOut and its length to *pdwSize.
    Bool_t (*pfnFetch)(LobInP_t pLob, RowIdPart_t rid, Uint8_t *sOut, Size_t dwCap, Size_t *pdwSize);
    Bool_t (*pfnDelete)(LobInP_t pLob, RowIdPart_t rid);
} LobRowOps_t;
// Replaces the row services (NULL restores the heap's); a registered set
// with a missing entry makes class y1 fail with LOB_ERR_NO_ROW_SERVICE.
void LOBSetRowOps(const LobRowOps_t *pOps);
#define LOB_ERR_NO_ROW_SERVICE ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 0x1D8)
// A class y1 value with changes not yet stored (LOBSync) cannot be read,
// shortened or emptied.
#define LOB_ERR_UNSYNCED ELOG_CODE(ELOG_L_WARNING, ELOG_M_TRELM, 0x1D9)
