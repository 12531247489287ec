// Field-list encoding and decoding shared by the redo and the undo codecs.
// Every byte goes through the bounded writer and reader of os/bytes.h; a
// length or count read from a record is used only after the reader has
// checked it against the bytes that are really there.
#include <cstring>

#include "os/bytes.h"
#include "src/os/os_elog.h"
#include "src/storage/logrec/lr.h"

namespace {

// Turns a record's fields into bytes and back by walking a table of field descriptions, so one
// pair of loops serves the record types. Encoding and decoding visit the fields in the same order,
// and a field may depend on the value of an earlier one, either as its length or as the condition
// for being present. The two switches must therefore change together, byte for byte. Decoded
// values keep pointers into the record instead of copies, and the update-area readers at the end
// walk those bytes again, so the record must outlive what was decoded from it.
Uint64_t lr_width_mask(Uint8_t byEnc)
{
    switch (byEnc) {
    case LR_ENC_U8:
        return 0xFF;
    case LR_ENC_U16:
        return 0xFFFF;
    case LR_ENC_U32:
        return 0xFFFFFFFFull;
    default:
        return ~0ull;
    }
}

// An index field, or the index inside an identifier, within its bound.
Bool_t lr_in_bound(const LRField_t &f, Uint64_t v)
{
    // A limit of 0 means the field has no bound.
    if (f.wLimit == 0) {
        return TRUE;
    }
    // For an index packed inside an identifier the shift selects its 16 bits. With a shift of 16,
    // the value 0x00050001 gives index 5, which passes a limit of 6 and fails a limit of 5.
    const Uint64_t lwIndex = f.byLimitShift != 0 ? ((v >> f.byLimitShift) & 0xFFFF) : v;
    return lwIndex < f.wLimit ? TRUE : FALSE;
}

// A caller's value where the field wants one, its pointer where it wants
// a pointer; a skipped argument may be either.
Bool_t lr_arg_kind_fits(Uint8_t byEnc, Uint8_t byKind)
{
    if (byKind == LR_ARG_ANY || byEnc == LR_ENC_SKIP) {
        return TRUE;
    }
    // LR_ENC_ID takes the identifier itself, LR_ENC_IDP a pointer to one. Any encoding not listed
    // here counts as wanting a pointer, so a new by-value encoding has to be added.
    const bool bByValue = byEnc == LR_ENC_U8 || byEnc == LR_ENC_U16 || byEnc == LR_ENC_U32 ||
                          byEnc == LR_ENC_U64 || byEnc == LR_ENC_ID;
    return (bByValue ? byKind == LR_ARG_VALUE : byKind == LR_ARG_POINTER) ? TRUE : FALSE;
}

// A slot's state lives in the reserved word of its lwScn.
Uint16_t lr_slot_state(const Uint8_t *pScn)
{
    // The pointer is to lwScn, not to the slot: 4 bytes of base and 2 of wrap come before this
    // word.
    return kv_get_le16(pScn + 6);
}

// Slot layout in a record: upXid at 0, lwScn at 8, ripUla at 16, each 8 bytes little-endian.
void lr_slot_from_bytes(const Uint8_t *p24, IntTxnSlot_t *pIts)
{
    pIts->upXid.QuadPart = kv_get_le64(p24);
    pIts->lwScn.QuadPart = kv_get_le64(p24 + 8);
    pIts->ripUla.QuadPart = kv_get_le64(p24 + 16);
}

// Writes a part count, then for each part a 6-byte head (offset, old size, new size) and its new
// bytes. lr_read_update_area and both part readers rely on this layout.
Bool_t lr_put_update_area(KvWriter &w, const URUpdateArea_t *pArea)
{
    w.le16(pArea->wPartToUpdate);
    for (Count_t i = 0; i < pArea->wPartToUpdate; i++) {
        const URUpdatePart_t &part = pArea->pURUpdatePart[i];
        // A part that only removes bytes has new size 0 and needs no pointer.
        if (part.wNewSize != 0 && part.sNewVal == nullptr) {
            return FALSE;
        }
        w.le16(part.wValOff);
        w.le16(part.wOrigSize);
        w.le16(part.wNewSize);
        w.bytes(part.sNewVal, part.wNewSize);
    }
    return TRUE;
}

// The area that turns the updated image back into the old one: each part
// at its offset in the updated image, sizes swapped, carrying the old bytes.
Bool_t lr_put_reverse_area(KvWriter &w, const Uint8_t *sOldImage, const URUpdateArea_t *pArea)
{
    w.le16(pArea->wPartToUpdate);
    // Sum of the size changes made by the parts before this one. Parts (offset 10, 2 to 5 bytes)
    // and (offset 20, 4 to 1) are written as (10, 5 to 2) and (23, 1 to 4), because the first
    // moved the second by 3. This holds only when parts come in ascending offset order.
    Int64_t nShift = 0;
    for (Count_t i = 0; i < pArea->wPartToUpdate; i++) {
        const URUpdatePart_t &part = pArea->pURUpdatePart[i];
        if (part.wOrigSize != 0 && sOldImage == nullptr) {
            return FALSE;
        }
        w.le16((Uint16_t)((Int64_t)part.wValOff + nShift));
        w.le16(part.wNewSize);
        w.le16(part.wOrigSize);
        // The old image has not moved, so its bytes are taken at the unshifted offset.
        w.bytes(part.wOrigSize != 0 ? sOldImage + part.wValOff : nullptr, part.wOrigSize);
        nShift += (Int64_t)part.wNewSize - (Int64_t)part.wOrigSize;
    }
    return TRUE;
}

Bool_t lr_read_update_area(KvReader &r, LRValue_t *pv)
{
    const Uint8_t *pStart = r.p;
    Uint16_t wCount = 0;
    if (!r.le16(&wCount)) {
        return FALSE;
    }
    for (Count_t i = 0; i < wCount; i++) {
        // Only the new size, at byte 4 of the head, says how many bytes follow; the old size has
        // no bytes in the record.
        const Uint8_t *pHead = r.take(6);
        if (pHead == nullptr || !r.skip(kv_get_le16(pHead + 4))) {
            return FALSE;
        }
    }
    // The value is the part count, while pointer and length cover the whole area including its
    // count word; an area without parts has length 2.
    pv->v = wCount;
    pv->p = pStart;
    pv->dwLen = (Uint32_t)(r.p - pStart);
    return TRUE;
}

} // namespace

Count_t lr_fields_arg_count(LRFieldP_t aFields, Count_t dwFields)
{
    Count_t n = 0;
    for (Count_t i = 0; i < dwFields; i++) {
        // Two encodings take their content from elsewhere and use no argument; the reverse area
        // uses two, the old image and the update area. Conditional fields count even when they end
        // up not logged, so callers pass the same number every time.
        switch (aFields[i].byEnc) {
        case LR_ENC_PAGE_SEG:
        case LR_ENC_ZERO8:
            break;
        case LR_ENC_REV_UAREA:
            n += 2;
            break;
        default:
            n++;
        }
    }
    return n;
}

Bool_t lr_encode_fields(LRFieldP_t aFields, Count_t dwFields, const LRArg_t *aArgs, Count_t dwArgs,
                        PageP_t ppPage, KvWriter &w)
{
    // Only integer and identifier fields store a value here, so those are what a later length or
    // condition can refer to. A field left out stays 0, and a field conditional on it is left out
    // too.
    Uint64_t aVal[LR_MAX_FIELDS] = {};
    Count_t a = 0;
    // Checked before the loop because the loop indexes aArgs without testing the end.
    if (dwFields > LR_MAX_FIELDS || lr_fields_arg_count(aFields, dwFields) != dwArgs) {
        return FALSE;
    }
    for (Count_t i = 0; i < dwFields; i++) {
        const LRField_t &f = aFields[i];
        // Field references count from 1, with 0 for none: byRef 1 means the first field.
        const Uint64_t lwRef = f.byRef != 0 ? aVal[f.byRef - 1] : 0;
        if (f.byCond != 0 && aVal[f.byCond - 1] == 0) {
            // Passed but not logged.
            a += (f.byEnc == LR_ENC_REV_UAREA) ? 2 : 1;
            continue;
        }
        const LRArg_t *pArg = (f.byEnc == LR_ENC_PAGE_SEG || f.byEnc == LR_ENC_ZERO8) ? nullptr : &aArgs[a];
        if (pArg != nullptr && !lr_arg_kind_fits(f.byEnc, pArg->byKind)) {
            return FALSE;
        }
        switch (f.byEnc) {
        case LR_ENC_U8:
        case LR_ENC_U16:
        case LR_ENC_U32:
        case LR_ENC_U64:
        case LR_ENC_ID: {
            // Cut to the logged width before the bound check, so the value tested is the value
            // written. A 16-bit -1 widened to all ones becomes 0xFFFF again.
            const Uint64_t v = pArg->v & lr_width_mask(f.byEnc);
            if (!lr_in_bound(f, v)) {
                return FALSE;
            }
            aVal[i] = v;
            if (f.byEnc == LR_ENC_U8) {
                w.u8((Uint8_t)v);
            } else if (f.byEnc == LR_ENC_U16) {
                w.le16((Uint16_t)v);
            } else if (f.byEnc == LR_ENC_U32) {
                w.le32((Uint32_t)v);
            } else {
                w.le64(v);
            }
            break;
        }
        case LR_ENC_IDP:
            if (pArg->p == nullptr) {
                return FALSE;
            }
            aVal[i] = kv_get_le64(pArg->p);
            if (!lr_in_bound(f, aVal[i])) {
                return FALSE;
            }
            w.bytes(pArg->p, 8);
            break;
        case LR_ENC_BLOB:
            if (pArg->p == nullptr) {
                return FALSE;
            }
            w.bytes(pArg->p, f.wSize);
            break;
        case LR_ENC_BYTES:
        case LR_ENC_ARR8:
        case LR_ENC_ARR64: {
            // The referenced field holds a count of elements: 3 gives 24 bytes for LR_ENC_ARR64
            // and 3 bytes for the other two. A null pointer is accepted only with length 0.
            const Size_t dwLen = (f.byEnc == LR_ENC_ARR64) ? lwRef * 8 : lwRef;
            if (dwLen != 0 && pArg->p == nullptr) {
                return FALSE;
            }
            w.bytes(pArg->p, dwLen);
            break;
        }
        case LR_ENC_SLOT:
            if (pArg->p == nullptr) {
                return FALSE;
            }
            w.bytes(pArg->p, sizeof(IntTxnSlot_t));
            break;
        case LR_ENC_SLOT_TAIL: {
            const Uint8_t *pSlot = (const Uint8_t *)pArg->p;
            if (pSlot == nullptr) {
                return FALSE;
            }
            // lwScn and ripUla go first because the state inside lwScn tells the decoder whether
            // upXid follows. The field takes 24 bytes below ITS_STATE_FASTCLEANOUT and 16 from
            // there on.
            w.bytes(pSlot + 8, 16);
            if (lr_slot_state(pSlot + 8) < ITS_STATE_FASTCLEANOUT) {
                w.bytes(pSlot, 8);
            }
            break;
        }
        case LR_ENC_LOB_TAIL: {
            const Uint8_t *pSlot = (const Uint8_t *)pArg->p;
            if (pSlot == nullptr) {
                return FALSE;
            }
            // The undo address is always logged; upXid and lwScn follow only when the referenced
            // field is non-zero, making 8 or 24 bytes.
            w.bytes(pSlot + 16, 8);
            if (lwRef != 0) {
                w.bytes(pSlot, 16);
            }
            break;
        }
        case LR_ENC_HEAP_SLOT: {
            const Uint8_t *pSlot = (const Uint8_t *)pArg->p;
            if (pSlot == nullptr) {
                return FALSE;
            }
            // Either the whole slot or a 10-byte short form. The short form leaves out upXid and
            // the rest of lwScn, which the decoder partly fills with fixed values.
            if (lwRef != 0) {
                w.bytes(pSlot, 24);
            } else {
                w.bytes(pSlot + 12, 2); // the wrap of lwScn
                w.bytes(pSlot + 16, 8);
            }
            break;
        }
        case LR_ENC_UAREA: {
            const URUpdateArea_t *pArea = (const URUpdateArea_t *)pArg->p;
            if (pArea == nullptr || (pArea->wPartToUpdate != 0 && pArea->pURUpdatePart == nullptr) ||
                !lr_put_update_area(w, pArea)) {
                return FALSE;
            }
            break;
        }
        case LR_ENC_REV_UAREA: {
            const URUpdateArea_t *pArea = (const URUpdateArea_t *)aArgs[a + 1].p;
            // The common check above covered only the old image, so the second argument's kind is
            // checked here. Reading it is within range because the argument count included both.
            if (!lr_arg_kind_fits(f.byEnc, aArgs[a + 1].byKind) || pArea == nullptr ||
                (pArea->wPartToUpdate != 0 && pArea->pURUpdatePart == nullptr) ||
                !lr_put_reverse_area(w, (const Uint8_t *)pArg->p, pArea)) {
                return FALSE;
            }
            // Steps over the first of the two arguments; the common step after the switch takes
            // the second.
            a++;
            break;
        }
        case LR_ENC_SNAP_PXID: {
            const SnapshotDesc_t *pSnap = (const SnapshotDesc_t *)pArg->p;
            if (pSnap == nullptr) {
                return FALSE;
            }
            w.le64(pSnap->pXid.QuadPart);
            break;
        }
        case LR_ENC_SKIP:
            // The argument is consumed below but leaves no byte in the record.
            break;
        case LR_ENC_PAGE_SEG:
            if (ppPage == nullptr) {
                return FALSE;
            }
            w.le64(ppPage->sipSeg.QuadPart);
            break;
        case LR_ENC_ZERO8:
            w.u8(0);
            break;
        default:
            return FALSE;
        }
        if (pArg != nullptr) {
            a++;
        }
    }
    return TRUE;
}

// Wraps lr_encode_fields and turns its failures into engine codes. dwMax only goes into the error
// message; the real limit is the one the writer was built with. After a failure the writer may
// already hold part of the record.
Bool_t lr_encode_checked(Uint32_t dwType, LRFieldP_t aFields, Count_t dwFields, const LRArg_t *aArgs,
                         Count_t dwArgs, PageP_t ppPage, KvWriter &w, Size_t dwMax)
{
    const Count_t dwExpected = lr_fields_arg_count(aFields, dwFields);
    if (dwArgs != dwExpected) {
        ELOGSetLastError_(LRERR_BAD_ARGS, dwType, dwArgs, dwExpected);
        return FALSE;
    }
    const Bool_t bFields = lr_encode_fields(aFields, dwFields, aArgs, dwArgs, ppPage, w);
    // Tested before the field result, so a record that overflowed is reported as too long even if
    // an argument was bad as well. The field loop itself does not look at the writer's state.
    if (!w.ok()) {
        ELOGSetLastError_(LRERR_TOO_LONG, dwType, dwMax);
        return FALSE;
    }
    if (!bFields) {
        ELOGSetLastError_(LRERR_BAD_ARGS, dwType, dwArgs, dwExpected);
        return FALSE;
    }
    return TRUE;
}

// Stops at the first field that does not fit, leaving the values before it filled. Bytes left over
// after the last field are not noticed here; the caller can see them in the reader.
Bool_t lr_decode_fields(LRFieldP_t aFields, Count_t dwFields, KvReader &r, LRDecoded_t *pDec)
{
    if (dwFields > LR_MAX_FIELDS) {
        return FALSE;
    }
    pDec->aFields = aFields;
    pDec->dwFields = dwFields;
    for (Count_t i = 0; i < dwFields; i++) {
        const LRField_t &f = aFields[i];
        LRValue_t *pv = &pDec->aValue[i];
        *pv = LRValue_t{};
        // Works on values already decoded, with the same numbering from 1 as the encoder.
        const Uint64_t lwRef = f.byRef != 0 ? pDec->aValue[f.byRef - 1].v : 0;
        // The field was not logged. Its cleared value keeps bPresent FALSE and v at 0, so fields
        // conditional on it are left out in turn.
        if (f.byCond != 0 && pDec->aValue[f.byCond - 1].v == 0) {
            continue;
        }
        const Uint8_t *pAt = r.p;
        Uint8_t by8 = 0;
        Uint16_t w16 = 0;
        Uint32_t dw32 = 0;
        Uint64_t lw64 = 0;
        switch (f.byEnc) {
        case LR_ENC_U8:
        case LR_ENC_ZERO8:
            r.u8(&by8);
            pv->v = by8;
            break;
        case LR_ENC_U16:
            r.le16(&w16);
            pv->v = w16;
            break;
        case LR_ENC_U32:
            r.le32(&dw32);
            pv->v = dw32;
            break;
        case LR_ENC_U64:
        case LR_ENC_ID:
        case LR_ENC_IDP:
        case LR_ENC_SNAP_PXID:
        case LR_ENC_PAGE_SEG:
            r.le64(&lw64);
            pv->v = lw64;
            break;
        case LR_ENC_BLOB:
            r.skip(f.wSize);
            pv->v = f.wSize;
            break;
        case LR_ENC_BYTES:
        case LR_ENC_ARR8:
            // The bytes stay where they are; v becomes their number, and the pointer is set after
            // the switch.
            r.skip(lwRef);
            pv->v = lwRef;
            // A text is stored with its terminator and its length counts it,
            // so a reader may take it as a C string.
            if (f.byPrint == LR_PK_TEXT && r.ok() && (lwRef == 0 || pAt[lwRef - 1] != 0)) {
                return FALSE;
            }
            break;
        case LR_ENC_ARR64:
            r.skip(lwRef * 8);
            pv->v = lwRef;
            break;
        case LR_ENC_SLOT: {
            const Uint8_t *p = r.take(24);
            if (p != nullptr) {
                lr_slot_from_bytes(p, &pv->its);
                // These flags tell a logged value of 0 from one the record did not carry.
                pv->bHasXid = TRUE;
                pv->bHasScn = TRUE;
            }
            break;
        }
        case LR_ENC_SLOT_TAIL: {
            const Uint8_t *p = r.take(16);
            if (p != nullptr) {
                pv->its.lwScn.QuadPart = kv_get_le64(p);
                pv->its.ripUla.QuadPart = kv_get_le64(p + 8);
                pv->bHasScn = TRUE;
                // Uses the same state test as the encoder, on the lwScn just read, to decide
                // whether 8 more bytes belong to this field.
                if (lr_slot_state(p) < ITS_STATE_FASTCLEANOUT && r.le64(&lw64)) {
                    pv->its.upXid.QuadPart = lw64;
                    pv->bHasXid = TRUE;
                }
            }
            break;
        }
        case LR_ENC_LOB_TAIL:
            if (r.le64(&lw64)) {
                pv->its.ripUla.QuadPart = lw64;
                if (lwRef != 0) {
                    const Uint8_t *p = r.take(16);
                    if (p != nullptr) {
                        pv->its.upXid.QuadPart = kv_get_le64(p);
                        pv->its.lwScn.QuadPart = kv_get_le64(p + 8);
                        pv->bHasXid = TRUE;
                        pv->bHasScn = TRUE;
                    }
                }
            }
            break;
        case LR_ENC_HEAP_SLOT:
            if (lwRef != 0) {
                const Uint8_t *p = r.take(24);
                if (p != nullptr) {
                    lr_slot_from_bytes(p, &pv->its);
                    pv->bHasXid = TRUE;
                    pv->bHasScn = TRUE;
                }
            } else {
                // Two bytes of wrap and eight of undo address. bHasXid stays FALSE, since the
                // short form does not name the transaction.
                const Uint8_t *p = r.take(10);
                if (p != nullptr) {
                    // A slot of the active transaction: base 0, the logged
                    // wrap, state active.
                    pv->its.lwScn.dwScnBase = 0;
                    pv->its.lwScn.wScnWrap = kv_get_le16(p);
                    pv->its.lwScn.wReserved = ITS_STATE_ACTIVE;
                    pv->its.ripUla.QuadPart = kv_get_le64(p + 2);
                    pv->bHasScn = TRUE;
                }
            }
            break;
        case LR_ENC_UAREA:
        case LR_ENC_REV_UAREA:
            if (!lr_read_update_area(r, pv)) {
                return FALSE;
            }
            break;
        case LR_ENC_SKIP:
            // Nothing was logged, so the field stays marked absent even though the encoder took an
            // argument for it.
            continue;
        default:
            return FALSE;
        }
        // One check covers the reads in the switch: a value from a failed read may be in v by now,
        // but it is never marked present.
        if (!r.ok()) {
            return FALSE;
        }
        // Applied to every field read, unlike in the encoder, where only integers and identifiers
        // are checked. For byte runs, arrays and areas v is a length or count, so a limit in the
        // table would bound that.
        if (!lr_in_bound(f, pv->v)) {
            return FALSE;
        }
        pv->p = pAt;
        // Update areas have set their length already; for the other encodings it is the distance
        // the reader moved.
        if (pv->dwLen == 0) {
            pv->dwLen = (Uint32_t)(r.p - pAt);
        }
        pv->bPresent = TRUE;
    }
    return TRUE;
}

const LRValue_t *LRDecodedField(const LRDecoded_t *pDec, const char *szName)
{
    // Finds the field in the type's table, not in the record: a match may still have bPresent
    // FALSE, and null means the type has no field of that name. If a name occurs twice, the first
    // one wins.
    for (Count_t i = 0; i < pDec->dwFields; i++) {
        if (strcmp(pDec->aFields[i].szName, szName) == 0) {
            return &pDec->aValue[i];
        }
    }
    return nullptr;
}

Bool_t LRUpdateAreaPart(const LRValue_t *pArea, Count_t i, URUpdatePartP_t pPart)
{
    // For an area v is the part count, so valid indexes run from 0 to v - 1.
    if (pArea == nullptr || !pArea->bPresent || i >= pArea->v) {
        return FALSE;
    }
    // The area was checked whole by the decoder; walk it again within its
    // own length.
    KvReader r(pArea->p, pArea->dwLen);
    Uint16_t wCount = 0;
    r.le16(&wCount);
    // Parts vary in length, so reaching part i means stepping over those before it. To read them
    // all, LRUpdateAreaParts does it in one pass.
    for (Count_t k = 0; k <= i; k++) {
        const Uint8_t *pHead = r.take(6);
        if (pHead == nullptr) {
            return FALSE;
        }
        const Uint16_t wNew = kv_get_le16(pHead + 4);
        const Uint8_t *pBytes = r.take(wNew);
        if (pBytes == nullptr) {
            return FALSE;
        }
        if (k == i) {
            pPart->wValOff = kv_get_le16(pHead);
            pPart->wOrigSize = kv_get_le16(pHead + 2);
            pPart->wNewSize = wNew;
            // Points into the record itself. The const is cast away only to fit the struct;
            // writing through it would change the record.
            pPart->sNewVal = const_cast<Caddr_t>(pBytes);
            pPart->bReplace = FALSE;
        }
    }
    return TRUE;
}

Bool_t LRUpdateAreaParts(const LRValue_t *pArea, URUpdatePartP_t aParts, Count_t dwRoom)
{
    // Too little room is refused before anything is written to aParts, so with 3 parts and room
    // for 2 the array stays untouched.
    if (pArea == nullptr || !pArea->bPresent || dwRoom < pArea->v) {
        return FALSE;
    }
    KvReader r(pArea->p, pArea->dwLen);
    Uint16_t wCount = 0;
    r.le16(&wCount);
    for (Count_t k = 0; k < wCount; k++) {
        const Uint8_t *pHead = r.take(6);
        // The head is tested first because the size of the new bytes is read from it.
        const Uint8_t *pBytes = pHead != nullptr ? r.take(kv_get_le16(pHead + 4)) : nullptr;
        if (pBytes == nullptr) {
            return FALSE;
        }
        aParts[k].wValOff = kv_get_le16(pHead);
        aParts[k].wOrigSize = kv_get_le16(pHead + 2);
        aParts[k].wNewSize = kv_get_le16(pHead + 4);
        aParts[k].sNewVal = const_cast<Caddr_t>(pBytes);
        aParts[k].bReplace = FALSE;
    }
    // The count read again must match the decoded one; entries past it in aParts are left as they
    // were.
    return wCount == pArea->v ? TRUE : FALSE;
}
