// The field schema of the log records: one list of fields per record type,
// for the redo change-vector content and for the undo record, that the
// writers, the decoders, the printer and the redo and undo dispatch all read
// (the lists themselves are in lr_type_table.cpp).
//
// A field names its encoding, the printer's value kind and, for the fields
// whose length or presence depends on an earlier one, the index of that
// field.  Writers take one argument (LRArg_t) per field in list order,
// except that LR_ENC_PAGE_SEG and LR_ENC_ZERO8 take none and
// LR_ENC_REV_UAREA takes two (the old row image, then the forward area).
#pragma once

#include "os/types.h"
#include "storage/its_slot.h"
#include "storage/log_type.h"
#include "storage/page.h"

// Encodings.
enum : Uint8_t {
    LR_ENC_U8 = 1,    // by value, low 8 bits
    LR_ENC_U16,       // by value, low 16 bits
    LR_ENC_U32,       // by value, low 32 bits
    LR_ENC_U64,       // by value
    LR_ENC_ID,        // 8-byte identifier (Scn_t, PageIdPart_t, RowIdPart_t, ...) by value
    LR_ENC_IDP,       // 8-byte identifier by pointer
    LR_ENC_BLOB,      // wSize bytes by pointer (descriptor image, page image)
    LR_ENC_BYTES,     // byte string by pointer; its length is the value of field byRef
    LR_ENC_ARR8,      // byRef-counted array of 1-byte values by pointer
    LR_ENC_ARR64,     // byRef-counted array of 8-byte values by pointer
    LR_ENC_SLOT,      // slot image: the whole IntTxnSlot_t (24) by pointer
    LR_ENC_SLOT_TAIL, // lwScn, ripUla, then upXid only for a slot state below 2
    LR_ENC_LOB_TAIL,  // ripUla, then upXid and lwScn only when field byRef is not 0
    LR_ENC_HEAP_SLOT, // undo: slot image when field byRef is not 0, else wrap u16 + ripUla
    LR_ENC_UAREA,     // update area from a URUpdateArea_t by pointer
    LR_ENC_REV_UAREA, // undo: reverse update area from the old image and the forward area
    LR_ENC_SNAP_PXID, // the pXid (8) of a SnapshotDesc_t by pointer
    LR_ENC_SKIP,      // an argument that is passed and not logged
    LR_ENC_PAGE_SEG,  // undo: the page header's sipSeg (8), no argument
    LR_ENC_ZERO8,     // undo: one byte 0, no argument
};

// Value kinds of the printer.
enum : Uint8_t {
    LR_PK_NONE = 0,
    LR_PK_U32 = 1,
    LR_PK_U64 = 2,
    LR_PK_BYTES = 3,
    LR_PK_ACXID = 4,
    LR_PK_ROWID = 5,
    LR_PK_PHYXID = 6,
    LR_PK_TEXT = 7,
    LR_PK_PAGEID = 8,
    LR_PK_SCN = 9,
    LR_PK_ULA = 10,
    LR_PK_U8 = 11,
    LR_PK_U16 = 13,
    LR_PK_DESC = 100,  // data-file descriptor, printed member by member
    LR_PK_UDESC = 101, // undo-segment descriptor, printed member by member
    LR_PK_SLOT = 102,  // slot forms, printed member by member
    LR_PK_UAREA = 103, // update areas, printed part by part
};

#define LR_MAX_FIELDS 16

typedef struct tagLRField {
    const char *szName;   // the field's name in the layout tables
    Uint8_t byEnc;        // LR_ENC_*
    Uint8_t byPrint;      // LR_PK_*
    Uint8_t byRef;        // 1 + index of the length, count or flag field; 0 none
    Uint8_t byCond;       // 1 + index of the field that must be non-zero for this one to be there; 0 always
    Uint16_t wSize;       // LR_ENC_BLOB: its size
    Uint16_t wLimit;      // index fields: values must be below it; 0 no bound
    const char *szLabel;  // the printer's label where it differs: NULL same name, "" not printed
    Uint8_t byLimitShift; // identifiers: wLimit bounds the 16 bits at this bit (48 a row id's item, 32 a
                          // PhyXid's slot)
} LRField_t;

typedef const LRField_t *LRFieldP_t;

// One writer argument: an integer or identifier by value (v), or a pointer.
// byKind says which one the caller meant (lr_arg sets it): a value given for
// a field passed by pointer, or a pointer for a field passed by value, is
// refused rather than written as something else.  0 leaves it open.
#define LR_ARG_ANY 0
#define LR_ARG_VALUE 1
#define LR_ARG_POINTER 2
typedef struct tagLRArg {
    Uint64_t v;
    const void *p;
    Uint8_t byKind;
} LRArg_t;

// One decoded field.  p points at the field's bytes inside the record the
// decoder was given (NULL for a field that is not there); v holds integers,
// identifiers, the part count of an update area and the length of byte
// strings and arrays; the slot forms are rebuilt into its.
typedef struct tagLRValue {
    Uint64_t v;
    const Uint8_t *p;
    Uint32_t dwLen;
    Bool8_t bPresent;
    Bool8_t bHasXid; // slot forms: the record carried the slot's upXid
    Bool8_t bHasScn; // slot forms: the record carried the slot's lwScn
    IntTxnSlot_t its;
} LRValue_t;

typedef struct tagLRDecoded {
    Uint32_t dwType;
    Uint64_t lwPageSeq;   // redo of a page-bound type
    PageIdPart_t pipPage; // undo: the record's page (dwPageId, wFileId)
    Count_t dwFields;
    LRFieldP_t aFields;
    LRValue_t aValue[LR_MAX_FIELDS];
} LRDecoded_t, *LRDecodedP_t;

// The value of the field called szName, NULL when the record has no such
// field.  For tests, the printer and appliers that prefer names to indexes.
const LRValue_t *LRDecodedField(const LRDecoded_t *pDec, const char *szName);

// Walks the parts of a decoded update area: the part at index i (0-based),
// its sNewVal pointing into the record.  FALSE past the last part.
Bool_t LRUpdateAreaPart(const LRValue_t *pArea, Count_t i, URUpdatePartP_t pPart);

// All parts of a decoded update area in one pass, into aParts (room for
// pArea->v parts); FALSE for a value that is not a decoded area.
Bool_t LRUpdateAreaParts(const LRValue_t *pArea, URUpdatePartP_t aParts, Count_t dwRoom);

// Number of writer arguments a field list takes.
Count_t lr_fields_arg_count(LRFieldP_t aFields, Count_t dwFields);

// Shared by the redo and undo codecs.  lr_encode_fields appends the fields
// from the arguments (ppPage only for LR_ENC_PAGE_SEG); FALSE leaves the
// writer poisoned or reports a bad argument (null pointer, index out of its
// bound).  lr_decode_fields reads them, bounded by the reader.
Bool_t lr_encode_fields(LRFieldP_t aFields, Count_t dwFields, const LRArg_t *aArgs, Count_t dwArgs,
                        PageP_t ppPage, struct KvWriter &w);
// lr_encode_fields after a check of the argument count, with a failure
// reported once: LRERR_TOO_LONG when the writer ran out of room (dwMax is
// its capacity), LRERR_BAD_ARGS for the count or a bad argument.
Bool_t lr_encode_checked(Uint32_t dwType, LRFieldP_t aFields, Count_t dwFields, const LRArg_t *aArgs,
                         Count_t dwArgs, PageP_t ppPage, struct KvWriter &w, Size_t dwMax);
Bool_t lr_decode_fields(LRFieldP_t aFields, Count_t dwFields, struct KvReader &r, LRDecoded_t *pDec);
