// Row image changes as update areas.
//
// An update area (URUpdateArea_t of URUpdatePart_t, storage/its_slot.h) is a
// list of byte-range parts over an old image: at wValOff, wOrigSize old
// bytes are replaced by wNewSize new bytes. A normalised area has its parts
// in ascending offset order (an insertion before a replacement at the same
// offset), not overlapping, with at least 5 unchanged old bytes between two
// parts. Applied to the attached image, every area made here yields exactly
// the image forming would give for the new values or the new shape.
//
// Areas that come from outside (log records) are applied through
// ur_uarea_apply, which refuses a part that is out of order, overlaps the
// previous one or reaches past the old image (ACC_ERR_CORRUPT).
#pragma once

#include "access/ur_subrow.h"
#include "storage/its_slot.h"

#define UR_MERGE_GAP 5

Bool_t ur_subrow_update(URSubrowScanDescP_t pssdDesc, const CaddrP_t psAttr, const Count16_t *pwAttrNo,
                        Count16_t wAttrNum, URUpdateAreaP_t puaArea);
// The quick-update twin. Its parts are left in ascending offset order
// (sorted, not merged), so that the page formats can apply them.
Bool_t qu_ur_subrow_update(URSubrowScanDescP_t pssdDesc, const CaddrP_t psAttr, const Count16_t *pwAttrNo,
                           Count16_t wAttrNum, URUpdateAreaP_t puaArea);
Bool_t ur_subrow_update_in(URSubrowScanDescP_t pssdDesc, const CaddrP_t psAttr, const Count16_t *pwAttrNo,
                           Count16_t wAttrNum, URUpdateAreaP_t puaArea, Bool_t bQU);

Bool_t ur_subrow_add_column(URSubrowScanDescP_t pssdDesc, Id32_t dwAttrType, Count16_t wAfterAttrNo,
                            Caddr_t sAttr, URUpdateAreaP_t puaArea);
Bool_t qu_ur_subrow_add_column(URSubrowScanDescP_t pssdDesc, Id32_t dwAttrType, Count16_t wAfterAttrNo,
                               Caddr_t sAttr, URUpdateAreaP_t puaArea);
Bool_t ur_subrow_alter_column(URSubrowScanDescP_t pssdDesc, Id32_t dwAttrType, Count16_t wAttrNo,
                              Caddr_t sAttr, URUpdateAreaP_t puaArea);
Bool_t qu_ur_subrow_alter_column(URSubrowScanDescP_t pssdDesc, Id32_t dwAttrType, Count16_t wAttrNo,
                                 Caddr_t sAttr, URUpdateAreaP_t puaArea);
Bool_t ur_subrow_drop_column(URSubrowScanDescP_t pssdDesc, Count16_t wAttrNo, URUpdateAreaP_t puaArea);
Bool_t qu_ur_subrow_drop_column(URSubrowScanDescP_t pssdDesc, Count16_t wAttrNo, URUpdateAreaP_t puaArea);

// Sorts and merges the parts of an area over the attached image.
Bool_t ur_subrow_merge_part(URSubrowScanDescP_t pssdDesc, URUpdateAreaP_t puaArea);
// The new image from the attached one and a normalised area; NULL with
// ACC_ERR_TOO_LONG when it would pass the shape's maximum.
Caddr_t ur_subrow_reform(URSubrowScanDescP_t pssdDesc, const URUpdateArea_t *purArea, Size16_t *pwSize);

// Applies an area to an old image of wOldSize bytes, writing at most dwCap
// bytes to sOut; FALSE with ACC_ERR_CORRUPT when a part is out of order,
// overlaps its predecessor or lies outside the old image, or when the
// result would not fit.
Bool_t ur_uarea_apply(const Uint8_t *sOld, Size16_t wOldSize, const URUpdateArea_t *pArea, Uint8_t *sOut,
                      Size_t dwCap, Size16_t *pwNewSize);
// Size of the image an area makes of an image of wOldSize bytes (no checks).
Int_t ur_uarea_size_change(const URUpdateArea_t *pArea);
