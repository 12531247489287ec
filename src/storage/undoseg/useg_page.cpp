// What every undo page operation shares: the undo tablespace id, the misfit
// report and the description image.
#include <cstring>

#include "src/os/os_elog.h"
#include "src/storage/undoseg/useg_page.h"

// Converts segment descriptions between the in-memory record and a byte image, field by field, so
// that stored numbers are little-endian on whatever processor runs it. useg_desc_put and
// useg_desc_get must use the same offsets and widths; a field changed in one has to change in the
// other.
Id16_t US_Undo_TsId = 0xFFFF;

// The constant FALSE lets a failed check report and return in one statement. The page is only
// read.
Bool_t useg_misfit(PageP_t ppPage)
{
    ELOGSetLastError_(USERR_PAGE_MISFIT, (Uint32_t)ppPage->byPageType, (Uint32_t)ppPage->sipSeg.wFileId,
                      (Uint32_t)ppPage->sipSeg.dwPageId);
    return FALSE;
}

// The offsets come from USegDesc_t itself, so reordering its members would change the stored
// format. A 16-bit 0x0102 is stored as 02, then 01.
void useg_desc_put(Uint8_t *s, const USegDesc_t *pDesc)
{
    // Copies the full name field, including the bytes after the terminator.
    memcpy(s, pDesc->segName, USEG_NAME_LEN);
    kv_put_le64(s + offsetof(USegDesc_t, usegId), pDesc->usegId.QuadPart);
    kv_put_le64(s + offsetof(USegDesc_t, lwInitSize), pDesc->lwInitSize);
    kv_put_le64(s + offsetof(USegDesc_t, lwMaxSize), pDesc->lwMaxSize);
    kv_put_le64(s + offsetof(USegDesc_t, lwPctIncrease), pDesc->lwPctIncrease);
    kv_put_le64(s + USEG_DESC_OFF_CUR_SIZE, pDesc->lwCurSize);
    kv_put_le64(s + USEG_DESC_OFF_HIGH_SCN, pDesc->lwHighScn.QuadPart);
    kv_put_le64(s + USEG_DESC_OFF_LOW_SCN, pDesc->lwLowScn.QuadPart);
    kv_put_le16(s + USEG_DESC_OFF_LIVE_SLOTS, pDesc->wLiveSlotCount);
    kv_put_le16(s + USEG_DESC_OFF_ACTIVE, pDesc->wActiveTxnCount);
    s[offsetof(USegDesc_t, bCanbeStolen)] = pDesc->bCanbeStolen;
    s[offsetof(USegDesc_t, bOnline)] = pDesc->bOnline;
    kv_put_le16(s + offsetof(USegDesc_t, wReserved), pDesc->wReserved);
}

void useg_desc_get(const Uint8_t *s, USegDescP_t pDesc)
{
    memcpy(pDesc->segName, s, USEG_NAME_LEN);
    // The name is a C string wherever it is read; a stored one without its
    // terminator is cut at the last byte.
    pDesc->segName[USEG_NAME_LEN - 1] = '\0';
    pDesc->usegId.QuadPart = kv_get_le64(s + offsetof(USegDesc_t, usegId));
    pDesc->lwInitSize = kv_get_le64(s + offsetof(USegDesc_t, lwInitSize));
    pDesc->lwMaxSize = kv_get_le64(s + offsetof(USegDesc_t, lwMaxSize));
    pDesc->lwPctIncrease = kv_get_le64(s + offsetof(USegDesc_t, lwPctIncrease));
    pDesc->lwCurSize = kv_get_le64(s + USEG_DESC_OFF_CUR_SIZE);
    pDesc->lwHighScn.QuadPart = kv_get_le64(s + USEG_DESC_OFF_HIGH_SCN);
    pDesc->lwLowScn.QuadPart = kv_get_le64(s + USEG_DESC_OFF_LOW_SCN);
    pDesc->wLiveSlotCount = kv_get_le16(s + USEG_DESC_OFF_LIVE_SLOTS);
    pDesc->wActiveTxnCount = kv_get_le16(s + USEG_DESC_OFF_ACTIVE);
    pDesc->bCanbeStolen = s[offsetof(USegDesc_t, bCanbeStolen)];
    pDesc->bOnline = s[offsetof(USegDesc_t, bOnline)];
    pDesc->wReserved = kv_get_le16(s + offsetof(USegDesc_t, wReserved));
}

// Copies between two in-memory records, which must not overlap; a page image goes through
// useg_desc_get instead, which also terminates the name.
void useg_opt_desc_copy(USegDescP_t pDest, const USegDesc_t *pSrc)
{
    memcpy(pDest, pSrc, sizeof(USegDesc_t));
}

void useg_set_page_sequence(PageP_t ppPage, Count64_t lwSeq)
{
    ppPage->lwPageSequence = lwSeq;
}
