// Update areas: value updates, column changes, normalising, rebuilding and
// checked application (see ur_update.h).
#include "access/ur_update.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "access/acc_errors.h"
#include "os/bytes.h"
#include "os/kv_assert.h"

namespace {

// Turns a change to a row image into an update area, a list of parts that each replace a stretch
// of the old image with new bytes. Value updates work out the parts for each section of the image
// directly, while column changes build a complete new image and compare it with the old one. Both
// collect parts in a list kept in the scan handle's buffer, and sort or merge them before the
// caller sees them. Reform and apply then walk the parts from front to back, so parts must be in
// offset order and must not overlap.
struct PartList {
    URScanHandleP_t psh;
    URUpdatePartP_t parts;
    Count16_t n = 0;
    Count16_t cap = 0;

    // Adds a part whose new bytes are copied into the buffer; false when
    // the room or the buffer runs out.
    bool add(Size_t dwOff, Size_t dwOrig, const Uint8_t *sNew, Size_t dwNew, Bool16_t bReplace)
    {
        // Offsets and sizes are stored in 16-bit fields, so a larger value is refused here instead
        // of being cut off by the casts below.
        if (n >= cap || dwOff > 0xFFFF || dwOrig > 0xFFFF || dwNew > 0xFFFF) {
            return false;
        }
        Caddr_t s = ur_shb_alloc(psh, dwNew);
        if (s == nullptr) {
            return false;
        }
        // The source pointer may be null when there are no new bytes, as for a variable value that
        // becomes null.
        if (dwNew > 0) {
            memcpy(s, sNew, dwNew);
        }
        parts[n++] = {s, (Off16_t)dwOff, (Size16_t)dwOrig, (Size16_t)dwNew, bReplace};
        return true;
    }
};

// The array has a fixed capacity taken from the same handle as the new bytes. It cannot grow, so a
// caller must ask for enough room up front or a later add fails.
bool make_list(URSubrowScanDescP_t pssd, Size_t dwCap, PartList *pl)
{
    pl->psh = pssd->pshHandle;
    pl->parts = (URUpdatePartP_t)ur_shb_alloc(pssd->pshHandle, dwCap * sizeof(URUpdatePart_t));
    if (pl->parts == nullptr) {
        return false;
    }
    memset(pl->parts, 0, dwCap * sizeof(URUpdatePart_t));
    pl->cap = (Count16_t)dwCap;
    return true;
}

// The sum is signed because parts can shrink the image: one part going from 4 to 2 bytes and one
// from 0 to 5 give +3.
Int_t delta_of(const URUpdatePart_t *parts, Count16_t n)
{
    Int_t d = 0;
    for (Count16_t i = 0; i < n; i++) {
        d += (Int_t)parts[i].wNewSize - (Int_t)parts[i].wOrigSize;
    }
    return d;
}

// Returns FALSE so that callers can record the error and fail in a single return statement.
Bool_t too_long(Size16_t wMaxSize)
{
    ELOGSetLastError_(ACC_ERR_TOO_LONG, wMaxSize);
    return FALSE;
}

// The sorting step of normalising: adjacent exchanges; the new bytes and
// the three sizes move, the replace flags stay in their slots.
void sort_parts(URUpdatePartP_t parts, Count16_t n)
{
    for (bool bMoved = true; bMoved;) {
        bMoved = false;
        for (Count16_t i = 1; i < n; i++) {
            URUpdatePart_t &a = parts[i - 1];
            URUpdatePart_t &b = parts[i];
            // At equal offsets an insertion (no old bytes) goes before a replacement. With a
            // replacement of 2 bytes at 10 placed first, the walk would already stand at 12 and
            // would reject an insertion at 10. Equal keys are not exchanged, so the loop ends.
            if (b.wValOff < a.wValOff || (b.wValOff == a.wValOff && b.wOrigSize == 0 && a.wOrigSize != 0)) {
                std::swap(a.sNewVal, b.sNewVal);
                std::swap(a.wValOff, b.wValOff);
                std::swap(a.wOrigSize, b.wOrigSize);
                std::swap(a.wNewSize, b.wNewSize);
                bMoved = true;
            }
        }
    }
}

// Counts the set bits under the given position: for 1011 in binary and bit 3 the mask is 0111 and
// the result is 2.
Size_t popcount_below(Uint8_t bm, unsigned bit)
{
    return (Size_t)__builtin_popcount(bm & ((1u << bit) - 1));
}

} // namespace

Int_t ur_uarea_size_change(const URUpdateArea_t *pArea)
{
    return delta_of(pArea->pURUpdatePart, pArea->wPartToUpdate);
}

// Sorts the parts, then joins neighbours separated by less than UR_MERGE_GAP unchanged bytes,
// copying those bytes from the old image into the new ones. The total size change stays the same,
// since each carried gap counts as both old and new. The area is rewritten in place and pssd must
// still hold the image the offsets refer to.
Bool_t ur_subrow_merge_part(URSubrowScanDescP_t pssd, URUpdateAreaP_t pua)
{
    Count16_t n = pua->wPartToUpdate;
    if (n < 2) {
        return TRUE;
    }
    URUpdatePartP_t parts = pua->pURUpdatePart;
    sort_parts(parts, n);
    // Groups are written back into the parts array from its start, so the loop reads its input
    // from a copy.
    std::vector<URUpdatePart_t> sorted(parts, parts + n);
    Caddr_t sBuf = ur_shb_reserve(pssd->pshHandle, (Size_t)pssd->wMaxSize + UR_VALUE_LIMIT);
    if (sBuf == nullptr) {
        return FALSE;
    }
    Size_t dwCap = (Size_t)pssd->wMaxSize + UR_VALUE_LIMIT;
    Size_t dwUsed = 0;
    Count16_t nGroups = 0;
    // Each pass builds one group from part i onwards; dwEnd is the old offset just behind what the
    // group covers so far.
    for (Count16_t i = 0; i < n;) {
        Size_t dwStart = dwUsed;
        Size_t dwOff = sorted[i].wValOff;
        Size_t dwEnd = dwOff + sorted[i].wOrigSize;
        Size_t dwOrig = sorted[i].wOrigSize;
        auto put = [&](const Uint8_t *s, Size_t len) {
            if (dwUsed + len > dwCap) {
                return false;
            }
            memcpy(sBuf + dwUsed, s, len);
            dwUsed += len;
            return true;
        };
        if (!put(sorted[i].sNewVal, sorted[i].wNewSize)) {
            return FALSE;
        }
        Count16_t j = (Count16_t)(i + 1);
        // The first offset test keeps the unsigned subtraction from wrapping and leaves an
        // overlapping part out of the group. Example with a gap of 2 that is small enough: parts
        // at 10 (2 old, 3 new) and 14 (1 old, 1 new) become one part at 10 with 5 old and 6 new
        // bytes.
        while (j < n && sorted[j].wValOff >= dwEnd && sorted[j].wValOff - dwEnd < UR_MERGE_GAP) {
            Size_t dwGap = sorted[j].wValOff - dwEnd;
            // The gap bytes are read from the old image, so they must lie within its size.
            if (dwEnd + dwGap > pssd->wItemSize || !put(pssd->sItemAddr + dwEnd, dwGap) ||
                !put(sorted[j].sNewVal, sorted[j].wNewSize)) {
                return FALSE;
            }
            dwOrig += dwGap + sorted[j].wOrigSize;
            dwEnd = sorted[j].wValOff + sorted[j].wOrigSize;
            j++;
        }
        // Parts that each fit 16 bits can exceed them once joined, so the group is checked before
        // the casts.
        if (dwOrig > 0xFFFF || dwUsed - dwStart > 0xFFFF) {
            return too_long(pssd->wMaxSize);
        }
        parts[nGroups].sNewVal = sBuf + dwStart;
        parts[nGroups].wValOff = (Off16_t)dwOff;
        parts[nGroups].wOrigSize = (Size16_t)dwOrig;
        parts[nGroups].wNewSize = (Size16_t)(dwUsed - dwStart);
        nGroups++;
        i = j;
    }
    // The buffer is committed once, with the length really used; the failing returns above leave
    // without a commit.
    ur_shb_commit(pssd->pshHandle, dwUsed);
    pua->wPartToUpdate = nGroups;
    return TRUE;
}

// Builds the whole new image in the handle's buffer by alternating unchanged stretches of the old
// image with the new bytes of each part. Returns null on failure, and pwSize is set only on
// success.
Caddr_t ur_subrow_reform(URSubrowScanDescP_t pssd, const URUpdateArea_t *pua, Size16_t *pwSize)
{
    Caddr_t sOut = ur_shb_reserve(pssd->pshHandle, (Size_t)pssd->wMaxSize + 10);
    if (sOut == nullptr) {
        return nullptr;
    }
    // dwOld is the next old byte not yet copied or replaced, dwNew the length written so far.
    const Uint8_t *sOld = pssd->sItemAddr;
    Size_t dwOld = 0, dwNew = 0;
    auto copy = [&](const Uint8_t *s, Size_t len) {
        if (dwNew + len > pssd->wMaxSize) {
            ELOGSetLastError_(ACC_ERR_TOO_LONG, pssd->wMaxSize, (Size16_t)len);
            return false;
        }
        memcpy(sOut + dwNew, s, len);
        dwNew += len;
        return true;
    };
    for (Count16_t i = 0; i < pua->wPartToUpdate; i++) {
        const URUpdatePart_t &p = pua->pURUpdatePart[i];
        // An offset below dwOld means the parts are unsorted or overlap. The test also keeps the
        // length p.wValOff - dwOld below from wrapping.
        if (p.wValOff < dwOld || (Size_t)p.wValOff + p.wOrigSize > pssd->wItemSize) {
            acc_report_corrupt("update area part outside the old image");
            return nullptr;
        }
        if (!copy(sOld + dwOld, p.wValOff - dwOld) || !copy(p.sNewVal, p.wNewSize)) {
            return nullptr;
        }
        // Skips the replaced old bytes; for an insertion the size is 0 and the walk continues at
        // the same offset.
        dwOld = (Size_t)p.wValOff + p.wOrigSize;
    }
    // Copies the tail behind the last part, or the entire image when there are no parts. The range
    // check in the loop ensures dwOld does not pass the image size.
    if (!copy(sOld + dwOld, pssd->wItemSize - dwOld)) {
        return nullptr;
    }
    ur_shb_commit(pssd->pshHandle, dwNew);
    *pwSize = (Size16_t)dwNew;
    return sOut;
}

// Does the same walk as ur_subrow_reform, but needs no scan descriptor and writes into the
// caller's buffer. sOut must not overlap sOld, because bytes are copied forward with memcpy. On
// failure sOut may be partly written and pwNewSize is left unchanged.
Bool_t ur_uarea_apply(const Uint8_t *sOld, Size16_t wOldSize, const URUpdateArea_t *pArea, Uint8_t *sOut,
                      Size_t dwCap, Size16_t *pwNewSize)
{
    Size_t dwOld = 0, dwNew = 0;
    auto copy = [&](const Uint8_t *s, Size_t len) {
        // The result must fit the caller's room and also the 16-bit size that is returned.
        if (dwNew + len > dwCap || dwNew + len > 0xFFFF) {
            return false;
        }
        if (len > 0) {
            memcpy(sOut + dwNew, s, len);
        }
        dwNew += len;
        return true;
    };
    for (Count16_t i = 0; i < pArea->wPartToUpdate; i++) {
        const URUpdatePart_t &p = pArea->pURUpdatePart[i];
        if (p.wValOff < dwOld || (Size_t)p.wValOff + p.wOrigSize > wOldSize) {
            acc_report_corrupt("update area part outside the old image");
            return FALSE;
        }
        if (!copy(sOld + dwOld, p.wValOff - dwOld) || !copy(p.sNewVal, p.wNewSize)) {
            acc_report_corrupt("update area result larger than its room");
            return FALSE;
        }
        dwOld = (Size_t)p.wValOff + p.wOrigSize;
    }
    if (!copy(sOld + dwOld, wOldSize - dwOld)) {
        acc_report_corrupt("update area result larger than its room");
        return FALSE;
    }
    *pwNewSize = (Size16_t)dwNew;
    return TRUE;
}

// ---- value updates

Bool_t ur_subrow_update_in(URSubrowScanDescP_t pssd, const CaddrP_t psAttr, const Count16_t *pwAttrNo,
                           Count16_t wAttrNum, URUpdateAreaP_t pua, Bool_t bQU)
{
    // The area starts empty and its count stays 0 until all parts have been collected, so a
    // failure while collecting leaves no half-built list to apply.
    pua->wPartToUpdate = 0;
    pua->pURUpdatePart = nullptr;
    URImageLayout_t l;
    ur_subrow_layout(pssd, &l);
    const Uint8_t *img = pssd->sItemAddr;
    const Size_t S = pssd->wItemSize;
    const Size_t B = pssd->wBitmapSize;
    const Size_t F = pssd->wFixAttrSize;
    const Size16_t V = pssd->wVarAttrNum;
    // Tested before the image is decoded, because the layout's offsets are used as pointers into
    // it.
    if ((Size_t)l.wValueOff > S) {
        acc_report_corrupt("row image bitmap announces bytes past its end");
        return FALSE;
    }
    URScanHandleP_t psh = pssd->pshHandle;
    // A region is the unpacked form of the fixed attributes followed, from offset F, by the null
    // bitmap. Each region byte has one bit in the code bitmap, and the image stores the bytes
    // whose bit is set.
    Caddr_t oldReg = ur_shb_alloc(psh, B * 8);
    Caddr_t newReg = ur_shb_alloc(psh, B * 8);
    Caddr_t newBm = ur_shb_alloc(psh, B);
    Caddr_t newNz = ur_shb_alloc(psh, B * 8);
    if (oldReg == nullptr || newReg == nullptr || newBm == nullptr || newNz == nullptr) {
        return FALSE;
    }
    const Uint8_t *oldBm = img + l.wBitmapOff;
    ur_attr_decode(oldBm, (Size16_t)B, img + l.wNzOff, oldReg);
    // Starting from the old region keeps the bytes and null bits of attributes that are not
    // listed.
    memcpy(newReg, oldReg, B * 8);

    // Listed attributes: fixed ones by region offset, then variable ones by
    // their index among the variable attributes.
    std::vector<Count16_t> order(wAttrNum);
    for (Count16_t k = 0; k < wAttrNum; k++) {
        order[k] = k;
        Count16_t a = pwAttrNo[k];
        if (a >= pssd->wAttrNum) {
            return FALSE;
        }
        const URAttrScanDesc_t &pa = pssd->pAttrs[a];
        // Null bits count from the high end of a byte and a set bit means null: attribute 10 uses
        // byte F + 1 with mask 0x20.
        Caddr_t sNull = newReg + F + a / 8;
        Uint8_t byMask = (Uint8_t)(0x80 >> (a % 8));
        if (psAttr[k] == nullptr) {
            *sNull |= byMask;
            // A null fixed attribute has its bytes cleared as well. Variable attributes change
            // just their null bit here; their values are handled further down.
            if (pa.bIsFixed) {
                memset(newReg + pa.wOff, 0, pa.wSize);
            }
        } else {
            *sNull &= (Uint8_t)~byMask;
            if (pa.bIsFixed) {
                memcpy(newReg + pa.wOff, psAttr[k], pa.wSize);
            }
        }
    }
    // Variable attributes must come out in ascending index order, because the directory step takes
    // the last one as the highest index changed.
    std::stable_sort(order.begin(), order.end(), [&](Count16_t x, Count16_t y) {
        const URAttrScanDesc_t &a = pssd->pAttrs[pwAttrNo[x]];
        const URAttrScanDesc_t &b = pssd->pAttrs[pwAttrNo[y]];
        if (a.bIsFixed != b.bIsFixed) {
            return a.bIsFixed > b.bIsFixed;
        }
        return a.wOff < b.wOff;
    });
    if (bQU) {
        qu_ur_attr_code(newReg, (Size16_t)(B * 8), newBm, newNz);
    } else {
        ur_attr_code(newReg, (Size16_t)(B * 8), newBm, newNz);
    }

    PartList pl;
    if (!make_list(pssd, 3 * (Size_t)wAttrNum + 5, &pl)) {
        return FALSE;
    }
    pua->pURUpdatePart = pl.parts;
    // Maps a region byte to its place in the old image: the start of the stored bytes for its
    // bitmap byte, plus the stored bytes before it. For region offset 21 that is bitmap byte 2,
    // bit 5; if two lower bits are set, the place is start + 2.
    auto old_pos = [&](Size_t dwRegionOff) {
        Size16_t b = (Size16_t)(dwRegionOff / 8);
        return (Size_t)ur_subrow_nz_pos(pssd, &l, b) + popcount_below(oldBm[b], dwRegionOff % 8);
    };
    // a. fixed attributes
    for (Count16_t k : order) {
        const URAttrScanDesc_t &pa = pssd->pAttrs[pwAttrNo[k]];
        if (!pa.bIsFixed) {
            continue;
        }
        // The loop below tests a single bitmap byte, so a fixed attribute must lie within one
        // group of 8 region bytes. A 4-byte attribute at offset 12 uses byte 1, bits 4 to 7.
        Size16_t b = (Size16_t)(pa.wOff / 8);
        unsigned bit0 = pa.wOff % 8;
        Size_t dwOrig = 0;
        Uint8_t aNew[8];
        Size_t dwNew = 0;
        for (Size16_t t = 0; t < pa.wSize; t++) {
            unsigned m = 1u << (bit0 + t);
            dwOrig += (oldBm[b] & m) ? 1 : 0;
            if (newBm[b] & m) {
                aNew[dwNew++] = newReg[pa.wOff + t];
            }
        }
        // Added without comparing old and new bytes, so each listed fixed attribute gets a part
        // even if nothing changes.
        if (!pl.add(old_pos(pa.wOff), dwOrig, aNew, dwNew, TRUE)) {
            return FALSE;
        }
    }
    // b. null-bitmap bytes
    for (Size_t k = 0; k < pssd->wNullBitmapSize; k++) {
        Size_t dwByte = F + k;
        if (oldReg[dwByte] == newReg[dwByte]) {
            continue;
        }
        // A null-bitmap byte is packed like any region byte, so its change can be an insertion (0
        // to 1 bytes), a replacement (1 to 1) or a removal (1 to 0).
        unsigned m = 1u << (dwByte % 8);
        Size_t b = dwByte / 8;
        if (!pl.add(old_pos(dwByte), (oldBm[b] & m) ? 1 : 0, newReg + dwByte, (newBm[b] & m) ? 1 : 0,
                    FALSE)) {
            return FALSE;
        }
    }
    // c. code bitmap and d. skip index: runs of changed units, a gap of one
    // unchanged unit carried along.
    auto runs = [&](Size_t nUnits, Size_t dwUnit, Size_t dwBase, auto changed, const Uint8_t *sNew) {
        Int_t nFirst = -1, nLast = -10;
        // Goes one step past the last unit so that a run still open at the end is added. With
        // units 2, 4 and 7 changed, the parts cover 2 to 4 and 7 alone.
        for (Size_t u = 0; u <= nUnits; u++) {
            bool c = u < nUnits && changed(u);
            if (c && nFirst >= 0 && (Int_t)u - nLast <= 2) {
                nLast = (Int_t)u;
                continue;
            }
            if ((c || u == nUnits) && nFirst >= 0) {
                Size_t len = (Size_t)(nLast - nFirst + 1) * dwUnit;
                if (!pl.add(dwBase + (Size_t)nFirst * dwUnit, len, sNew + (Size_t)nFirst * dwUnit, len,
                            FALSE)) {
                    return false;
                }
                nFirst = -1;
            }
            if (c) {
                nFirst = nLast = (Int_t)u;
            }
        }
        return true;
    };
    if (!runs(
            B, 1, l.wBitmapOff, [&](Size_t u) { return oldBm[u] != newBm[u]; }, newBm)) {
        return FALSE;
    }
    Size_t nSkip = B / 4;
    Caddr_t newSkip = ur_shb_alloc(psh, 2 * nSkip);
    if (nSkip > 0 && newSkip == nullptr) {
        return FALSE;
    }
    // Each entry holds the running total up to and including its own 4 bitmap bytes: counts of 5,
    // 0 and 7 give 5, 5 and 12. One early change can therefore alter all later entries.
    Size_t dwSum = 0;
    for (Size_t k = 0; k < nSkip; k++) {
        dwSum += ur_attr_code_count(newBm + 4 * k, 4);
        kv_put_le16(newSkip + 2 * k, (Uint16_t)dwSum);
    }
    if (!runs(
            nSkip, 2, l.wSkipOff,
            [&](Size_t u) { return kv_get_le16(img + l.wSkipOff + 2 * u) != kv_get_le16(newSkip + 2 * u); },
            newSkip)) {
        return FALSE;
    }

    // Variable values: their new stored forms, the directory and the count.
    std::vector<Count16_t> vars;
    for (Count16_t k : order) {
        if (!pssd->pAttrs[pwAttrNo[k]].bIsFixed) {
            vars.push_back(k);
        }
    }
    std::vector<Caddr_t> vStored(vars.size());
    std::vector<Size_t> vSize(vars.size());
    for (size_t i = 0; i < vars.size(); i++) {
        URAttrScanDescP_t pa = &pssd->pAttrs[pwAttrNo[vars[i]]];
        if (psAttr[vars[i]] == nullptr) {
            vStored[i] = nullptr;
            vSize[i] = 0;
        } else {
            // The size is tested after fnStoreAttr has written, so the room is larger than the
            // limit. Just the bytes used are committed.
            Caddr_t sRoom = ur_shb_reserve(psh, UR_VALUE_LIMIT + UR_VALUE_LIMIT / 8 + 16);
            if (sRoom == nullptr) {
                return FALSE;
            }
            Size16_t w = pa->fnStoreAttr(psAttr[vars[i]], sRoom);
            if (w > UR_VALUE_LIMIT) {
                return FALSE;
            }
            ur_shb_commit(psh, w);
            vStored[i] = sRoom;
            vSize[i] = w;
        }
        // This changes the scan descriptor itself, and the new size stays there even if a later
        // step fails.
        pa->wSize = (Size16_t)vSize[i];
    }
    Uint8_t aDir[2 * 256 + 8];
    std::vector<Uint8_t> dirBytes;
    Size_t dwOldDir = 0;
    Size16_t wNewWide = l.wWide;
    if (!vars.empty()) {
        // Directory entries are distances from the image end to the start of each value, so
        // resizing a value shifts its own entry and those before it. With lengths 4, 3, 5 the
        // distances are 12, 8, 5; growing the middle value to 6 gives 15, 11, 5. Entries behind
        // index m keep their bytes and are not rewritten.
        Count16_t m = pssd->pAttrs[pwAttrNo[vars.back()]].wOff;
        wNewWide = 0;
        for (Count16_t j = 0; j < V; j++) {
            Int_t d = ur_subrow_var_distance(pssd, j);
            if (j <= m) {
                for (size_t i = 0; i < vars.size(); i++) {
                    Count16_t vj = pssd->pAttrs[pwAttrNo[vars[i]]].wOff;
                    if (vj >= j) {
                        // The old length of a value is its distance minus that of the next one.
                        Size_t dOld = (Size_t)ur_subrow_var_distance(pssd, vj) -
                                      ur_subrow_var_distance(pssd, (Count16_t)(vj + 1));
                        d += (Int_t)vSize[i] - (Int_t)dOld;
                    }
                }
                if (d > 0xFFFF) {
                    return too_long(pssd->wMaxSize);
                }
                // The first l.wWide old entries take two bytes and the rest one. Distances fall as
                // the index rises, so the wide entries come first and their number is enough to
                // read the directory.
                dwOldDir += j < l.wWide ? 2 : 1;
                if (d >= 256) {
                    dirBytes.push_back((Uint8_t)d);
                    dirBytes.push_back((Uint8_t)(d >> 8));
                } else {
                    dirBytes.push_back((Uint8_t)d);
                }
            }
            // Counted for entries behind m too, since the stored number covers the whole
            // directory.
            wNewWide = (Size16_t)(wNewWide + (d >= 256 ? 1 : 0));
        }
    }
    (void)aDir;
    Int_t nDelta = delta_of(pl.parts, pl.n) + (Int_t)dirBytes.size() - (Int_t)dwOldDir;
    for (size_t i = 0; i < vars.size(); i++) {
        Count16_t vj = pssd->pAttrs[pwAttrNo[vars[i]]].wOff;
        nDelta += (Int_t)vSize[i] - (Int_t)(ur_subrow_var_distance(pssd, vj) -
                                            ur_subrow_var_distance(pssd, (Count16_t)(vj + 1)));
    }
    // The size without the count field decides whether that field is needed. Below 256 no distance
    // can reach 256, so all entries are narrow. An image of 250 bytes without the field that grows
    // by 10 reaches 260 and gets the two bytes inserted at offset 0.
    Int_t nNoCount = (Int_t)S - l.wCountSize + nDelta;
    bool bNeedCount = V > 0 && nNoCount >= 256;
    Uint8_t aCount[2];
    kv_put_le16(aCount, wNewWide);
    if (bNeedCount && l.wCountSize == 0) {
        if (!pl.add(0, 0, aCount, 2, FALSE)) {
            return FALSE;
        }
    } else if (!bNeedCount && l.wCountSize == 2) {
        if (!pl.add(0, 2, aCount, 0, FALSE)) {
            return FALSE;
        }
    } else if (bNeedCount && wNewWide != l.wWide) {
        // The field exists and stays, so it is rewritten just when the number of wide entries
        // changed.
        if (!pl.add(0, 2, aCount, 2, FALSE)) {
            return FALSE;
        }
    }
    // One part replaces the entries from the start of the directory up to index m; their total
    // length can change as entries turn wide or narrow.
    if (!vars.empty() && !pl.add(l.wDirOff, dwOldDir, dirBytes.data(), dirBytes.size(), FALSE)) {
        return FALSE;
    }
    for (size_t i = 0; i < vars.size(); i++) {
        Count16_t vj = pssd->pAttrs[pwAttrNo[vars[i]]].wOff;
        Size_t d = ur_subrow_var_distance(pssd, vj);
        Size_t dOld = d - ur_subrow_var_distance(pssd, (Count16_t)(vj + 1));
        // A value starts at S - d: with S = 100, d = 40 and the next distance 25, it covers 15
        // bytes from offset 60. A null value leaves no new bytes.
        if (!pl.add(S - d, dOld, vStored[i], vSize[i], FALSE)) {
            return FALSE;
        }
    }
    pua->wPartToUpdate = pl.n;
    // The parts were added by kind, not by offset, so both branches must sort. Here they stay
    // separate, while the other branch also joins close ones.
    if (bQU) {
        sort_parts(pl.parts, pl.n);
    } else if (!ur_subrow_merge_part(pssd, pua)) {
        return FALSE;
    }
    // Computed in signed arithmetic, because the change may be negative.
    if ((Int_t)S + ur_uarea_size_change(pua) > (Int_t)pssd->wMaxSize) {
        return too_long(pssd->wMaxSize);
    }
    return TRUE;
}

Bool_t ur_subrow_update(URSubrowScanDescP_t pssd, const CaddrP_t psAttr, const Count16_t *pwAttrNo,
                        Count16_t n, URUpdateAreaP_t pua)
{
    return ur_subrow_update_in(pssd, psAttr, pwAttrNo, n, pua, FALSE);
}

Bool_t qu_ur_subrow_update(URSubrowScanDescP_t pssd, const CaddrP_t psAttr, const Count16_t *pwAttrNo,
                           Count16_t n, URUpdateAreaP_t pua)
{
    return ur_subrow_update_in(pssd, psAttr, pwAttrNo, n, pua, TRUE);
}

// ---- column changes

namespace {

enum ColumnOp { kAdd, kAlter, kDrop };

// A stretch of an image; its length is 0 when the section is absent.
struct Region {
    Size_t dwStart;
    Size_t dwLen;
};

// Lists the sections in the same order for every image, so that equal indexes can be compared
// between the old and the new one. The last runs to the image end.
void regions_of(const URSubrowScanDesc_t *pssd, Region r[6])
{
    URImageLayout_t l;
    ur_subrow_layout(pssd, &l);
    r[0] = {0, l.wCountSize};
    r[1] = {l.wDirOff, l.wDirSize};
    r[2] = {l.wSkipOff, (Size_t)(l.wBitmapOff - l.wSkipOff)};
    r[3] = {l.wBitmapOff, pssd->wBitmapSize};
    r[4] = {l.wNzOff, l.wNzCount};
    r[5] = {l.wValueOff, (Size_t)(pssd->wItemSize - l.wValueOff)};
}

// Loads all old values, edits the list of columns, forms a full new image with a second descriptor
// and derives the parts from the differences. The offsets refer to the old image in pssd, which is
// not modified itself.
Bool_t column_change(URSubrowScanDescP_t pssd, ColumnOp op, Id32_t dwAttrType, Count16_t wAttrNo,
                     Caddr_t sAttr, URUpdateAreaP_t pua, Bool_t bQU)
{
    pua->wPartToUpdate = 0;
    pua->pURUpdatePart = nullptr;
    const Count16_t N = pssd->wAttrNum;
    Mode8_t byKind = 0;
    // Adding accepts a position past the end, while altering and dropping need an existing column.
    if (op != kAdd && wAttrNo >= N) {
        return FALSE;
    }
    if (op != kDrop) {
        byKind = ur_attr_kind(dwAttrType);
        if (byKind == UR_KIND_UNSUPPORTED) {
            return FALSE;
        }
    }
    if (!ur_subrow_load_all_attrs(pssd)) {
        return FALSE;
    }
    std::vector<Mode8_t> kinds;
    std::vector<Caddr_t> vals;
    for (Count16_t i = 0; i < N; i++) {
        const URAttrScanDesc_t &pa = pssd->pAttrs[i];
        kinds.push_back(pa.byKind);
        // An attribute whose nullVersion matches the current load is null and is passed on as a
        // null pointer.
        vals.push_back(pa.nullVersion == pssd->sLoadVersion ? nullptr : pa.sAttrVal);
    }
    if (op == kAdd) {
        // The new column goes behind wAttrNo, or at the end if that is the last column or beyond:
        // with 3 columns, 0 gives position 1 and 7 gives 3. Widening before the + 1 keeps 65535
        // from wrapping to 0.
        size_t p = (Size_t)wAttrNo + 1 >= N ? N : (Size_t)wAttrNo + 1;
        kinds.insert(kinds.begin() + (long)p, byKind);
        vals.insert(vals.begin() + (long)p, sAttr);
    } else if (op == kAlter) {
        kinds[wAttrNo] = byKind;
        vals[wAttrNo] = sAttr;
    } else {
        // Kinds and values are matched by index, so both lists must be edited at the same
        // position.
        kinds.erase(kinds.begin() + wAttrNo);
        vals.erase(vals.begin() + wAttrNo);
    }
    URSubrowScanDescP_t pNew =
        ur_subrow_init_by_kind(pssd->pshHandle, kinds.data(), (Count16_t)kinds.size(), pssd->wMaxSize);
    if (pNew == nullptr) {
        return FALSE;
    }
    Size16_t wNewSize = 0;
    Caddr_t sNew = ur_subrow_form_in(pNew, vals.data(), &wNewSize, bQU);
    // The new descriptor must be attached to the formed image before its regions can be read.
    if (sNew == nullptr || !ur_subrow_attach(pNew, sNew, wNewSize)) {
        return FALSE;
    }
    Region ro[6], rn[6];
    regions_of(pssd, ro);
    regions_of(pNew, rn);
    PartList pl;
    // Six are enough, because each region yields at most one part.
    if (!make_list(pssd, 6, &pl)) {
        return FALSE;
    }
    pua->pURUpdatePart = pl.parts;
    for (int r = 0; r < 6; r++) {
        const Uint8_t *o = pssd->sItemAddr + ro[r].dwStart;
        const Uint8_t *n = pNew->sItemAddr + rn[r].dwStart;
        Size_t lo = ro[r].dwLen, ln = rn[r].dwLen, p = 0, q = 0;
        // Trims the common start, then the common end. Old 1 2 3 9 and new 1 2 5 3 9 give p = 2
        // and q = 2, which is an insertion of one byte at offset 2.
        while (p < lo && p < ln && o[p] == n[p]) {
            p++;
        }
        // Limiting q by p keeps a byte from being counted in both ends: old 7 7 and new 7 7 7 give
        // p = 2 and q = 0.
        while (q < lo - p && q < ln - p && o[lo - 1 - q] == n[ln - 1 - q]) {
            q++;
        }
        if (lo - p - q == 0 && ln - p - q == 0) {
            continue;
        }
        if (!pl.add(ro[r].dwStart + p, lo - p - q, n + p, ln - p - q, FALSE)) {
            return FALSE;
        }
    }
    pua->wPartToUpdate = pl.n;
    // Parts are merged whatever bQU says; here the flag affects just how the new image is formed.
    if (!ur_subrow_merge_part(pssd, pua)) {
        return FALSE;
    }
    if ((Int_t)pssd->wItemSize + ur_uarea_size_change(pua) > (Int_t)pssd->wMaxSize) {
        return too_long(pssd->wMaxSize);
    }
    return TRUE;
}

} // namespace

Bool_t ur_subrow_add_column(URSubrowScanDescP_t pssd, Id32_t dwAttrType, Count16_t wAfterAttrNo,
                            Caddr_t sAttr, URUpdateAreaP_t pua)
{
    return column_change(pssd, kAdd, dwAttrType, wAfterAttrNo, sAttr, pua, FALSE);
}

Bool_t qu_ur_subrow_add_column(URSubrowScanDescP_t pssd, Id32_t dwAttrType, Count16_t wAfterAttrNo,
                               Caddr_t sAttr, URUpdateAreaP_t pua)
{
    return column_change(pssd, kAdd, dwAttrType, wAfterAttrNo, sAttr, pua, TRUE);
}

// The given value replaces the old one outright; nothing is converted from the old type. A null
// sAttr makes the column null.
Bool_t ur_subrow_alter_column(URSubrowScanDescP_t pssd, Id32_t dwAttrType, Count16_t wAttrNo, Caddr_t sAttr,
                              URUpdateAreaP_t pua)
{
    return column_change(pssd, kAlter, dwAttrType, wAttrNo, sAttr, pua, FALSE);
}

Bool_t qu_ur_subrow_alter_column(URSubrowScanDescP_t pssd, Id32_t dwAttrType, Count16_t wAttrNo,
                                 Caddr_t sAttr, URUpdateAreaP_t pua)
{
    return column_change(pssd, kAlter, dwAttrType, wAttrNo, sAttr, pua, TRUE);
}

// The type argument of 0 is ignored, since dropping skips the kind lookup.
Bool_t ur_subrow_drop_column(URSubrowScanDescP_t pssd, Count16_t wAttrNo, URUpdateAreaP_t pua)
{
    return column_change(pssd, kDrop, 0, wAttrNo, nullptr, pua, FALSE);
}

Bool_t qu_ur_subrow_drop_column(URSubrowScanDescP_t pssd, Count16_t wAttrNo, URUpdateAreaP_t pua)
{
    return column_change(pssd, kDrop, 0, wAttrNo, nullptr, pua, TRUE);
}
