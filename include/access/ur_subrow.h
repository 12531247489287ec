// Row image (subrow): the stored form of heap rows, chained row pieces and
// index keys, and the row-shape descriptor that forms and reads it.
//
// Decoded fixed region (B x 8 bytes, B = ceil((F + ceil(N/8)) / 8)):
//   fixed attributes of 8 bytes, then of 4, 2 and 1 byte (attribute order
//   within a size), F bytes in all; the null bitmap (attribute i NULL when
//   bit 7 - i%8 of byte i/8 is set, most significant bit first); zeros.
//
// Stored image (16-bit numbers little-endian):
// | Part            | Size                     | Meaning                              |
// |-----------------|--------------------------|--------------------------------------|
// | wide count W    | 2, only when V > 0 and   | number of 2-byte directory entries   |
// |                 | the image is >= 256 bytes|                                      |
// |                 | without it               |                                      |
// | value directory | per variable value 1 or 2| d(j): bytes from value j's start to  |
// |                 | (2 when d(j) >= 256),    | the image's end; the W wide entries  |
// |                 | then one 0 byte; V > 0   | come first                           |
// | skip index      | 2 x floor(B/4)           | entry k: non-zero bytes of bitmap    |
// |                 |                          | bytes 0 to 4k+3                      |
// | code bitmap     | B                        | zero suppression of the region       |
// | non-zero bytes  | popcount of the bitmap   | the region's non-zero bytes          |
// | value area      | d(0)                     | each variable value's stored form    |
//
// A reader decides on the count by the image size alone: below 256 there
// is none. In the quick-update layout the bitmap is all 0xFF and the
// non-zero bytes are the whole region, so every fixed byte has a fixed
// place.
//
// Attaching an image (ur_subrow_attach) checks the count, the directory, the
// skip index and the bitmap against the image size; a damaged image is
// refused with ACC_ERR_CORRUPT and loads never read outside it.
#pragma once

#include "access/attr_desc.h"
#include "access/ur_attr.h"
#include "access/ur_shb.h"

typedef struct tagURAttrScanDesc {
    Caddr_t sAttrVal;
    Bool8_t bIsFixed;
    Bool8_t bTextChecked;
    Uint16_t attrLoadVersion;
    Uint16_t nullVersion;
    Off16_t wOff;
    Size16_t wSize;
    URLoadAttrFN_t fnLoadAttr;
    URStoreAttrFN_t fnStoreAttr;
    Mode8_t byKind;
} URAttrScanDesc_t, *URAttrScanDescP_t;

typedef struct tagURSubrowScanDesc {
    URScanHandleP_t pshHandle;
    Caddr_t pbyAttrToFetch;
    Caddr_t sItemAddr;
    Caddr_t sFixAddr;
    Uint16_t sLoadVersion;
    Count16_t *pwVarAttrToLoad;
    Count16_t wVarAttrNumToLoad;
    Count16_t *pbSectionToFetch;
    Count16_t wSectionToFetchNumber;
    Off16_t wBitmapOff;
    Size16_t wBitmapSize;
    Size16_t wNullBitmapSize;
    Size16_t wItemSize;
    Size16_t wDoubleCountOff;
    Size16_t wDoubleCountContent;
    Size16_t wMaxSize;
    Count16_t wAttrNum;
    Count16_t wFixAttrNum;
    Count16_t wVarAttrNum;
    Size16_t wFixAttrSize;
    Count16_t wFetchBegin;
    Count16_t wFetchEnd;
    URAttrScanDescP_t pAttrs;
} URSubrowScanDesc_t, *URSubrowScanDescP_t;

typedef Caddr_t *CaddrP_t;

URSubrowScanDescP_t ur_subrow_init(URScanHandleP_t pshHandle, const AttrDesc_t *asAttr, Count16_t wAttrNum,
                                   Size16_t wMaxSize);
// The same from storage kinds (the column changes build the new shape so).
URSubrowScanDescP_t ur_subrow_init_by_kind(URScanHandleP_t pshHandle, const Mode8_t *abyKinds,
                                           Count16_t wAttrNum, Size16_t wMaxSize);
Caddr_t ur_subrow_form(URSubrowScanDescP_t pssdDesc, const CaddrP_t psAttr, Size16_t *pwSize);
Caddr_t qu_ur_subrow_form(URSubrowScanDescP_t pssdDesc, const CaddrP_t psAttr, Size16_t *pwSize);
Caddr_t ur_subrow_form_in(URSubrowScanDescP_t pssdDesc, const CaddrP_t psAttr, Size16_t *pwSize, Bool_t bQU);

// Copies a stored image in and starts a new load version; FALSE with
// ACC_ERR_CORRUPT when the image contradicts its own layout or is longer
// than the shape allows.
Bool_t ur_subrow_attach(URSubrowScanDescP_t pssdDesc, const Uint8_t *sImage, Size16_t wSize);

Bool_t ur_subrow_load_attr(URSubrowScanDescP_t pssdDesc, Count16_t wAttrNo);
Bool_t qu_ur_subrow_load_attr(URSubrowScanDescP_t pssdDesc, Count16_t wAttrNo);
Bool_t ur_subrow_load_attr_in(URSubrowScanDescP_t pssdDesc, Count16_t wAttrNo, Bool_t bQU);
Bool_t ur_subrow_load_all_attrs(URSubrowScanDescP_t pssdDesc);
Bool_t ur_subrow_preloadattrs(URSubrowScanDescP_t pssdDesc, const Count16_t *pwAttrNo, Count16_t wAttrNum);
Bool_t ur_subrow_load_attrs(URSubrowScanDescP_t pssdDesc);
Bool_t ur_subrow_is_attr_null(URSubrowScanDescP_t pssdDesc, Count16_t wAttrNo);

// TRUE when the attribute is NULL in the attached image (after a load).
inline Bool_t ur_subrow_attr_is_null_loaded(const URSubrowScanDesc_t *pssd, Count16_t wAttrNo)
{
    return pssd->pAttrs[wAttrNo].nullVersion == pssd->sLoadVersion ? TRUE : FALSE;
}

// Layout of the attached image, as the readers and the update functions
// see it (internal to the row codec).
typedef struct tagURImageLayout {
    Size16_t wCountSize; // 0 or 2
    Size16_t wWide;      // W
    Size16_t wDirOff;    // start of the directory (= wCountSize)
    Size16_t wDirSize;   // entries and the terminating 0 (0 when V = 0)
    Size16_t wSkipOff;   // start of the skip index
    Size16_t wBitmapOff; // start of the code bitmap
    Size16_t wNzOff;     // start of the non-zero bytes
    Size16_t wNzCount;   // number of non-zero bytes
    Size16_t wValueOff;  // start of the value area
    Size16_t wImageSize;
} URImageLayout_t;

// Distance d(j) of the attached image (j = V gives 0).
Size16_t ur_subrow_var_distance(const URSubrowScanDesc_t *pssd, Count16_t j);
void ur_subrow_layout(const URSubrowScanDesc_t *pssd, URImageLayout_t *pLayout);
// Image offset of the stored bytes of code-bitmap byte b.
Size16_t ur_subrow_nz_pos(const URSubrowScanDesc_t *pssd, const URImageLayout_t *pLayout, Size16_t b);
