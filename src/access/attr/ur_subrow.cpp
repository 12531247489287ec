// Row-shape descriptors: building, forming images, attaching and loading
// (see ur_subrow.h).
#include "access/ur_subrow.h"

#include <cstring>

#include "access/acc_errors.h"
#include "os/bytes.h"
#include "os/kv_assert.h"

namespace {

// Room the forming needs past the values already stored: the largest
// transient write of one store (2 + B + D bytes of a packed value).
constexpr Size_t kStoreSlack = 2 + UR_VALUE_LIMIT / 8 + UR_VALUE_LIMIT + 16;

Count_t popcount_range(const Uint8_t *s, Count_t n)
{
    return ur_attr_code_count(s, n);
}

// Null bits run from the high end of each byte: attribute 10 is mask 0x20 of byte 1.
bool null_bit(const Uint8_t *sRegionNullBitmap, Count16_t i)
{
    return (sRegionNullBitmap[i / 8] & (0x80 >> (i % 8))) != 0;
}

// Reads d(j) from the directory at sDir with W wide entries.
Size16_t dir_entry(const Uint8_t *sDir, Size16_t W, Count16_t j)
{
    // The W wide entries take 2W bytes, so narrow entry j is at 2W + (j - W) = W + j. With W = 2,
    // entry 3 is byte 5.
    return j < W ? kv_get_le16(sDir + 2 * j) : sDir[W + j];
}

Bool_t too_long(Size16_t wMaxSize)
{
    ELOGSetLastError_(ACC_ERR_TOO_LONG, wMaxSize);
    return FALSE;
}

} // namespace

// Translates attribute types to storage kinds and leaves the checks to ur_subrow_init_by_kind,
// which refuses an unsupported kind.
URSubrowScanDescP_t ur_subrow_init(URScanHandleP_t psh, const AttrDesc_t *asAttr, Count16_t N,
                                   Size16_t wMaxSize)
{
    Mode8_t *abyKinds = (Mode8_t *)ur_shb_alloc(psh, N);
    if (abyKinds == nullptr) {
        return nullptr;
    }
    for (Count16_t i = 0; i < N; i++) {
        abyKinds[i] = ur_attr_kind(asAttr[i].dwAttrType);
    }
    return ur_subrow_init_by_kind(psh, abyKinds, N, wMaxSize);
}

// Everything the descriptor points to comes from psh, so it lives until ur_shb_drop and is not
// freed by itself. After a failure the pieces already taken also stay in the buffer until then.
URSubrowScanDescP_t ur_subrow_init_by_kind(URScanHandleP_t psh, const Mode8_t *abyKinds, Count16_t N,
                                           Size16_t wMaxSize)
{
    URSubrowScanDescP_t pssd = (URSubrowScanDescP_t)ur_shb_alloc(
        psh, sizeof(URSubrowScanDesc_t) + (Size_t)N * sizeof(URAttrScanDesc_t));
    if (pssd == nullptr) {
        return nullptr;
    }
    memset(pssd, 0, sizeof(URSubrowScanDesc_t) + (Size_t)N * sizeof(URAttrScanDesc_t));
    pssd->pshHandle = psh;
    pssd->pAttrs = (URAttrScanDescP_t)(pssd + 1);
    pssd->sItemAddr = ur_shb_alloc(psh, wMaxSize);
    if (pssd->sItemAddr == nullptr) {
        return nullptr;
    }
    // The attributes' version stamps were zeroed above, so starting at 1 makes all of them count
    // as not loaded.
    pssd->sLoadVersion = 1;
    pssd->wMaxSize = wMaxSize;
    pssd->wAttrNum = N;
    pssd->wNullBitmapSize = (Size16_t)((N + 7) / 8);

    Size_t aGroup[4] = {0, 0, 0, 0}; // bytes of the 8-, 4-, 2- and 1-byte groups
    for (Count16_t i = 0; i < N; i++) {
        URAttrScanDescP_t pa = &pssd->pAttrs[i];
        Mode8_t byKind = abyKinds[i];
        if (byKind == UR_KIND_UNSUPPORTED ||
            (byKind >= UR_VAR_KIND_COUNT && ur_attr_fixed_size(byKind) == 0)) {
            return nullptr;
        }
        pa->byKind = byKind;
        if (byKind < UR_VAR_KIND_COUNT) {
            pa->bIsFixed = FALSE;
            // For a variable attribute wOff is its position among the variable values, which is
            // its directory index, and not a byte offset.
            pa->wOff = pssd->wVarAttrNum++;
            pa->wSize = 16;
            pa->fnLoadAttr = UR_g_fnLoadAttr[byKind];
            pa->fnStoreAttr = UR_g_fnStoreAttr[byKind];
        } else {
            Size16_t z = ur_attr_fixed_size(byKind);
            // Fixed values are grouped by width, widest first. That aligns each one to its own
            // width without padding, so none crosses an 8-byte group; ur_subrow_load_attr_in
            // depends on this.
            int g = z == 8 ? 0 : z == 4 ? 1 : z == 2 ? 2 : 3;
            pa->bIsFixed = TRUE;
            pa->wSize = z;
            // Still relative to its group; the group's start is known only after all attributes
            // are counted and is added in the second loop.
            pa->wOff = (Off16_t)aGroup[g];
            aGroup[g] += z;
            pssd->wFixAttrNum++;
        }
    }
    // The fixed region holds the F value bytes, then the null bitmap, padded to whole 8-byte
    // groups. Kinds of 4, 1, variable and 8 bytes give F = 13, one null byte and B = 2; the values
    // end up at offsets 8, 12 and 0, and the null byte at 13.
    Size_t F = aGroup[0] + aGroup[1] + aGroup[2] + aGroup[3];
    Size_t B = (F + pssd->wNullBitmapSize + 7) / 8;
    // Region sizes and offsets are kept in 16 bits, so a larger region is refused.
    if (B * 8 > 0xFFFF) {
        return nullptr;
    }
    pssd->wFixAttrSize = (Size16_t)F;
    pssd->wBitmapSize = (Size16_t)B;
    // Size of the skip index in front of the bitmap: two bytes for each full four bitmap bytes. B
    // = 9 gives 4 bytes, and B below 4 gives none.
    pssd->wBitmapOff = (Off16_t)(2 * (B / 4));
    pssd->sFixAddr = ur_shb_alloc(psh, B * 8);
    if (pssd->sFixAddr == nullptr) {
        return nullptr;
    }
    for (Count16_t i = 0; i < N; i++) {
        URAttrScanDescP_t pa = &pssd->pAttrs[i];
        if (!pa->bIsFixed) {
            continue;
        }
        Size_t dwAdd = pa->wSize == 4   ? aGroup[0]
                       : pa->wSize == 2 ? aGroup[0] + aGroup[1]
                       : pa->wSize == 1 ? aGroup[0] + aGroup[1] + aGroup[2]
                                        : 0;
        pa->wOff = (Off16_t)(pa->wOff + dwAdd);
        // A fixed value's address never changes: loading rewrites the bytes in the region. A
        // variable value gets a new address with each load.
        pa->sAttrVal = pssd->sFixAddr + pa->wOff;
    }
    return pssd;
}

Caddr_t ur_subrow_form_in(URSubrowScanDescP_t pssd, const CaddrP_t psAttr, Size16_t *pwSize, Bool_t bQU)
{
    // The finished image is: wide count (in larger images), directory, skip index, bitmap,
    // non-zero bytes, variable values. The directory's size depends on the value sizes, so room
    // for its largest form is left in front, 2V + 3 bytes, and it is filled in backwards at the
    // end.
    const Size_t V = pssd->wVarAttrNum;
    const Size_t B = pssd->wBitmapSize;
    const Size_t dwHead = 2 * V + 3;
    Caddr_t sBuf = ur_shb_reserve(pssd->pshHandle, dwHead + pssd->wMaxSize + kStoreSlack);
    if (sBuf == nullptr) {
        return nullptr;
    }
    Caddr_t sRegion = pssd->sFixAddr;
    // The region doubles as scratch space, so forming a row overwrites fixed values loaded
    // earlier. The source pointers must not point into it, because it is cleared before they are
    // read.
    memset(sRegion, 0, B * 8);
    Caddr_t sNullBitmap = sRegion + pssd->wFixAttrSize;
    for (Count16_t i = 0; i < pssd->wAttrNum; i++) {
        URAttrScanDescP_t pa = &pssd->pAttrs[i];
        if (psAttr[i] == nullptr) {
            // A null leaves its value bytes zero and sets its bit, so a non-zero fixed value read
            // back later proves that the attribute is not null.
            sNullBitmap[i / 8] |= (Uint8_t)(0x80 >> (i % 8));
        } else if (pa->bIsFixed) {
            memcpy(sRegion + pa->wOff, psAttr[i], pa->wSize);
        }
    }
    Caddr_t sSkip = sBuf + dwHead;
    Caddr_t sBitmap = sSkip + pssd->wBitmapOff;
    Caddr_t sNz = sBitmap + B;
    Size16_t n = bQU ? qu_ur_attr_code(sRegion, (Size16_t)(B * 8), sBitmap, sNz)
                     : ur_attr_code(sRegion, (Size16_t)(B * 8), sBitmap, sNz);
    Size_t dwTotal = pssd->wBitmapOff + B + n;
    if (dwTotal > pssd->wMaxSize) {
        too_long(pssd->wMaxSize);
        return nullptr;
    }
    // Entry k holds the number of non-zero bytes announced by the first 4(k + 1) bitmap bytes. If
    // the first two groups of four announce 5 and 7 bytes, the entries are 5 and 12.
    Size_t dwSum = 0;
    for (Size_t k = 0; k < B / 4; k++) {
        dwSum += popcount_range(sBitmap + 4 * k, 4);
        kv_put_le16(sSkip + 2 * k, (Uint16_t)dwSum);
    }
    // Without variable attributes there is no directory and the image begins at the skip index.
    // The commit still includes the unused head, because it counts from the start of the
    // reservation.
    if (V == 0) {
        ur_shb_commit(pssd->pshHandle, dwHead + dwTotal);
        *pwSize = (Size16_t)dwTotal;
        return sSkip;
    }
    Caddr_t q = sNz + n;
    for (Count16_t i = 0; i < pssd->wAttrNum; i++) {
        URAttrScanDescP_t pa = &pssd->pAttrs[i];
        if (pa->bIsFixed) {
            continue;
        }
        if (psAttr[i] == nullptr) {
            // A null and an empty value both occupy no bytes; the null bit set above distinguishes
            // them.
            pa->wSize = 0;
            continue;
        }
        Size16_t sz = pa->fnStoreAttr(psAttr[i], q);
        if (sz > UR_VALUE_LIMIT) {
            return nullptr;
        }
        dwTotal += sz;
        // The size is tested after the store has written, which is why the reservation includes
        // kStoreSlack beyond the largest image.
        if (dwTotal > pssd->wMaxSize) {
            too_long(pssd->wMaxSize);
            return nullptr;
        }
        pa->wSize = sz;
        q += sz;
    }
    // The directory ends with a zero byte, the distance of the position behind the last value.
    Caddr_t pos = sSkip;
    *--pos = 0;
    Size_t dwAcc = 0;
    Uint16_t wWide = 0;
    // Each entry is the distance from a value's start to the image's end, so walking from the last
    // value back just adds sizes. Sizes 10, 300 and 5 give 5, then 305, then 315; the directory
    // reads 315, 305, 5, 0 with two wide entries. Distances never shrink on this walk, so the wide
    // entries stand together at the front.
    for (Count16_t i = pssd->wAttrNum; i-- > 0;) {
        URAttrScanDescP_t pa = &pssd->pAttrs[i];
        if (pa->bIsFixed) {
            continue;
        }
        dwAcc += pa->wSize;
        if (dwAcc < 256) {
            *--pos = (Uint8_t)dwAcc;
        } else {
            pos -= 2;
            kv_put_le16(pos, (Uint16_t)dwAcc);
            wWide++;
        }
    }
    pos -= 2;
    kv_put_le16(pos, wWide);
    Size_t s = (Size_t)(q - pos);
    Caddr_t sStart = pos;
    // The count word is dropped when the image without it is under 256 bytes: no distance can be
    // wide then, and ur_subrow_attach decides by the same size. A total of 257 becomes 255 without
    // the word; 258 keeps it.
    if (s < 258) {
        sStart += 2;
        s -= 2;
    }
    // The earlier tests left out the directory, so the complete size is tested once more.
    if (s > pssd->wMaxSize) {
        too_long(pssd->wMaxSize);
        return nullptr;
    }
    ur_shb_commit(pssd->pshHandle, (Size_t)(q - sBuf));
    *pwSize = (Size16_t)s;
    return sStart;
}

Caddr_t ur_subrow_form(URSubrowScanDescP_t pssd, const CaddrP_t psAttr, Size16_t *pwSize)
{
    return ur_subrow_form_in(pssd, psAttr, pwSize, FALSE);
}

// Only the fixed region is left uncoded; variable values still go through the store function of
// their kind.
Caddr_t qu_ur_subrow_form(URSubrowScanDescP_t pssd, const CaddrP_t psAttr, Size16_t *pwSize)
{
    return ur_subrow_form_in(pssd, psAttr, pwSize, TRUE);
}

// ---- the attached image

void ur_subrow_layout(const URSubrowScanDesc_t *pssd, URImageLayout_t *pl)
{
    memset(pl, 0, sizeof(*pl));
    pl->wImageSize = pssd->wItemSize;
    Size16_t V = pssd->wVarAttrNum;
    // A shape without variable values has neither count word nor directory, whatever the image
    // size. With three values, two of them wide, the directory takes 4 + 1 + 1 = 6 bytes, and
    // after a 2-byte count the skip index starts at 8.
    if (V > 0) {
        pl->wCountSize = pssd->wDoubleCountOff;
        pl->wWide = pssd->wDoubleCountContent;
        pl->wDirOff = pl->wCountSize;
        pl->wDirSize = (Size16_t)(2 * pl->wWide + (V - pl->wWide) + 1);
    }
    pl->wSkipOff = (Size16_t)(pl->wDirOff + pl->wDirSize);
    pl->wBitmapOff = (Size16_t)(pl->wSkipOff + pssd->wBitmapOff);
    pl->wNzOff = (Size16_t)(pl->wBitmapOff + pssd->wBitmapSize);
    // This reads the bitmap, so the offsets above must already be known to lie inside the image;
    // ur_subrow_attach tests that before its first call.
    pl->wNzCount = (Size16_t)popcount_range(pssd->sItemAddr + pl->wBitmapOff, pssd->wBitmapSize);
    pl->wValueOff = (Size16_t)(pl->wNzOff + pl->wNzCount);
}

Size16_t ur_subrow_var_distance(const URSubrowScanDesc_t *pssd, Count16_t j)
{
    // Past the last value the distance is 0, so the size of the last value is simply its own
    // distance.
    if (j >= pssd->wVarAttrNum) {
        return 0;
    }
    return dir_entry(pssd->sItemAddr + pssd->wDoubleCountOff, pssd->wDoubleCountContent, j);
}

// Finds where the non-zero bytes of bitmap byte b begin. For b = 9, skip entry 1 covers bitmap
// bytes 0 to 7 and only byte 8 is counted, so at most three bytes are counted per call.
Size16_t ur_subrow_nz_pos(const URSubrowScanDesc_t *pssd, const URImageLayout_t *pl, Size16_t b)
{
    const Uint8_t *img = pssd->sItemAddr;
    Size_t pos = pl->wNzOff;
    Size16_t q = (Size16_t)(b / 4);
    if (q > 0) {
        pos += kv_get_le16(img + pl->wSkipOff + 2 * (q - 1));
    }
    pos += popcount_range(img + pl->wBitmapOff + 4 * q, b - 4 * q);
    return (Size16_t)pos;
}

Bool_t ur_subrow_attach(URSubrowScanDescP_t pssd, const Uint8_t *sImage, Size16_t wSize)
{
    if (wSize > pssd->wMaxSize) {
        pssd->wItemSize = 0;
        acc_report_corrupt("row image longer than its shape allows");
        return FALSE;
    }
    // The image is copied, so the source may change or go away once this returns.
    memcpy(pssd->sItemAddr, sImage, wSize);
    pssd->wItemSize = wSize;
    if (wSize < 256) {
        pssd->wDoubleCountOff = 0;
        pssd->wDoubleCountContent = 0;
    } else {
        pssd->wDoubleCountOff = 2;
        pssd->wDoubleCountContent = kv_get_le16(sImage);
    }
    // One increment makes all loaded values stale without visiting them, since a value is current
    // only while its stamp equals sLoadVersion.
    pssd->sLoadVersion++;
    for (Count16_t i = 0; i < pssd->wAttrNum; i++) {
        pssd->pAttrs[i].bTextChecked = FALSE;
    }
    // After a wrap old stamps could match again, and 0 means never loaded, so the stamps are
    // cleared and counting restarts at 1.
    if (pssd->sLoadVersion == 0) {
        for (Count16_t i = 0; i < pssd->wAttrNum; i++) {
            pssd->pAttrs[i].nullVersion = 0;
            pssd->pAttrs[i].attrLoadVersion = 0;
        }
        pssd->sLoadVersion = 1;
    }

    // Everything a reader will follow must lie inside the image.
    const char *szBad = nullptr;
    const Size16_t V = pssd->wVarAttrNum;
    const Uint8_t *img = pssd->sItemAddr;
    // A wide count above V would make the number of narrow entries negative in the sums that
    // follow.
    if (V > 0 && pssd->wDoubleCountContent > V) {
        szBad = "wide count above the number of variable values";
    }
    URImageLayout_t l;
    if (szBad == nullptr) {
        // The end of the bitmap is computed by hand here because ur_subrow_layout reads the bitmap
        // and may not run before this test passes.
        Size_t dwFixedEnd = (Size_t)(V > 0 ? pssd->wDoubleCountOff + 2 * pssd->wDoubleCountContent +
                                                 (V - pssd->wDoubleCountContent) + 1
                                           : 0) +
                            pssd->wBitmapOff + pssd->wBitmapSize;
        if (dwFixedEnd > wSize) {
            szBad = "row image shorter than its directory and bitmap";
        }
    }
    if (szBad == nullptr) {
        ur_subrow_layout(pssd, &l);
        if ((Size_t)l.wNzOff + l.wNzCount > wSize) {
            szBad = "row image bitmap announces bytes past its end";
        }
    }
    if (szBad == nullptr) {
        Size_t dwSum = 0;
        // ur_subrow_nz_pos adds these entries to an offset without checking them, so each must
        // equal the running bit count.
        for (Size16_t k = 0; k < pssd->wBitmapSize / 4; k++) {
            dwSum += popcount_range(img + l.wBitmapOff + 4 * k, 4);
            if (kv_get_le16(img + l.wSkipOff + 2 * k) != dwSum) {
                szBad = "row image skip index disagrees with its bitmap";
                break;
            }
        }
    }
    if (szBad == nullptr) {
        if (V == 0) {
            if (l.wValueOff != wSize) {
                szBad = "row image without values has bytes past its fixed part";
            }
        } else {
            const Uint8_t *sDir = img + l.wDirOff;
            // The first distance must cover the value area exactly and later ones may not grow.
            // Entry V is the terminator and must be 0, so the values fill the area without gap or
            // overlap.
            Size16_t dPrev = (Size16_t)(wSize - l.wValueOff);
            if (dir_entry(sDir, l.wWide, 0) != dPrev) {
                szBad = "row image directory distance outside its value area";
            }
            for (Count16_t j = 1; szBad == nullptr && j <= V; j++) {
                Size16_t d = dir_entry(sDir, l.wWide, j);
                if (d > dPrev) {
                    szBad = "row image directory distances out of order";
                }
                dPrev = d;
            }
            if (szBad == nullptr && dPrev != 0) {
                szBad = "row image directory without its terminating zero";
            }
        }
    }
    if (szBad != nullptr) {
        // With an item size of 0 later loads fail their bounds tests instead of reading the
        // rejected image.
        pssd->wItemSize = 0;
        pssd->wDoubleCountOff = 0;
        pssd->wDoubleCountContent = 0;
        acc_report_corrupt(szBad);
        return FALSE;
    }
    return TRUE;
}

// Reads one null bit without decoding the region. With F = 13, attribute 2 is in region byte 13,
// which is bitmap byte 1, bit 5. A clear bitmap bit means the whole null byte is zero, so the
// attribute is not null; otherwise the stored byte is tested with mask 0x20.
Bool_t ur_subrow_is_attr_null(URSubrowScanDescP_t pssd, Count16_t a)
{
    URImageLayout_t l;
    ur_subrow_layout(pssd, &l);
    Size_t dwByte = (Size_t)pssd->wFixAttrSize + a / 8;
    Size16_t b = (Size16_t)(dwByte / 8);
    unsigned bit = dwByte % 8;
    if ((Size_t)l.wNzOff > pssd->wItemSize) {
        return FALSE;
    }
    Uint8_t bm = pssd->sItemAddr[l.wBitmapOff + b];
    if ((bm & (1u << bit)) == 0) {
        return FALSE;
    }
    // The rank of the byte within its group is the number of set bits below its own bit.
    Size_t pos = ur_subrow_nz_pos(pssd, &l, b) + __builtin_popcount(bm & ((1u << bit) - 1));
    if (pos >= pssd->wItemSize) {
        return FALSE;
    }
    return (pssd->sItemAddr[pos] & (0x80 >> (a % 8))) != 0 ? TRUE : FALSE;
}

namespace {

// Locates variable value j of the attached image; FALSE (corruption
// recorded) when the directory points outside it.
bool locate_value(URSubrowScanDescP_t pssd, Count16_t j, Size16_t *pwStart, Size16_t *pwSize)
{
    // Checked again here, so that the directory is not read when no valid image is attached.
    Size_t dwDirEnd = (Size_t)pssd->wDoubleCountOff + 2 * pssd->wDoubleCountContent +
                      (pssd->wVarAttrNum - pssd->wDoubleCountContent) + 1;
    if (pssd->wDoubleCountContent > pssd->wVarAttrNum || dwDirEnd > pssd->wItemSize) {
        acc_report_corrupt("row image directory past its end");
        return false;
    }
    Size16_t d = ur_subrow_var_distance(pssd, j);
    Size16_t dNext = ur_subrow_var_distance(pssd, (Count16_t)(j + 1));
    // Value j begins d bytes before the image's end and is d - dNext long. In a 340-byte image
    // with distances 315, 305 and 5, value 1 starts at 35 and has 300 bytes.
    if (dNext > d || d > pssd->wItemSize - dwDirEnd) {
        acc_report_corrupt("row image directory distance outside the image");
        return false;
    }
    *pwStart = (Size16_t)(pssd->wItemSize - d);
    *pwSize = (Size16_t)(d - dNext);
    return true;
}

// Loads variable attribute a into fresh room of the buffer (8192 + 8).
Bool_t load_var(URSubrowScanDescP_t pssd, Count16_t a, bool bSetVersion)
{
    URAttrScanDescP_t pa = &pssd->pAttrs[a];
    Size16_t wStart, wStored;
    if (!locate_value(pssd, pa->wOff, &wStart, &wStored)) {
        return FALSE;
    }
    // No stored bytes can mean a null, an empty value or a trimmed all-zero one; just the null bit
    // decides, and a value that is not null still goes through its loader.
    if (wStored == 0 && ur_subrow_is_attr_null(pssd, a)) {
        pa->nullVersion = pssd->sLoadVersion;
        pa->attrLoadVersion = pssd->sLoadVersion;
        return TRUE;
    }
    // The most a loader may need is reserved and then only the size it reports is committed. A
    // failed load commits nothing, so its room is used again.
    Caddr_t sRoom = ur_shb_reserve(pssd->pshHandle, UR_LOAD_ROOM);
    if (sRoom == nullptr) {
        return FALSE;
    }
    Size16_t wMem = pa->fnLoadAttr(pssd->sItemAddr + wStart, wStored, sRoom);
    if (wMem == UR_ATTR_FAILED) {
        return FALSE;
    }
    ur_shb_commit(pssd->pshHandle, wMem);
    pa->sAttrVal = sRoom;
    pa->wSize = wMem;
    // The bulk loaders pass false, so a later single load of the same attribute decodes it again
    // into new room.
    if (bSetVersion) {
        pa->attrLoadVersion = pssd->sLoadVersion;
    }
    return TRUE;
}

} // namespace

Bool_t ur_subrow_load_attr_in(URSubrowScanDescP_t pssd, Count16_t a, Bool_t bQU)
{
    KV_ASSERT(a < pssd->wAttrNum);
    URAttrScanDescP_t pa = &pssd->pAttrs[a];
    if (!pa->bIsFixed) {
        // A variable value already loaded from this image is kept. Fixed values have no such test
        // and are decoded on each call.
        if (pa->nullVersion == pssd->sLoadVersion || pa->attrLoadVersion == pssd->sLoadVersion) {
            return TRUE;
        }
        return load_var(pssd, a, true);
    }
    URImageLayout_t l;
    ur_subrow_layout(pssd, &l);
    if ((Size_t)l.wNzOff + l.wNzCount > pssd->wItemSize) {
        acc_report_corrupt("row image bitmap announces bytes past its end");
        return FALSE;
    }
    // Alignment by width keeps the value within one bitmap byte, so bit0 + wSize is at most 8 and
    // the shifts below stay in range.
    Size16_t b = (Size16_t)(pa->wOff / 8);
    unsigned bit0 = pa->wOff % 8;
    Uint8_t bm = pssd->sItemAddr[l.wBitmapOff + b];
    Size_t pos = ur_subrow_nz_pos(pssd, &l, b) + __builtin_popcount(bm & ((1u << bit0) - 1));
    bool bNonZero = false;
    // Set bits take the next stored byte and clear bits produce a zero, which also removes what
    // the previous row left in the region.
    for (Size16_t t = 0; t < pa->wSize; t++) {
        Uint8_t v = 0;
        if (bm & (1u << (bit0 + t))) {
            v = pssd->sItemAddr[pos++];
        }
        bNonZero = bNonZero || v != 0;
        pssd->sFixAddr[pa->wOff + t] = v;
    }
    // A null is stored as zeros, so a non-zero byte settles the question and saves the lookup.
    // With bQU the null bit is read in either case.
    if (!bNonZero || bQU) {
        if (ur_subrow_is_attr_null(pssd, a)) {
            pa->nullVersion = pssd->sLoadVersion;
        }
    }
    pa->attrLoadVersion = pssd->sLoadVersion;
    return TRUE;
}

Bool_t ur_subrow_load_attr(URSubrowScanDescP_t pssd, Count16_t a)
{
    return ur_subrow_load_attr_in(pssd, a, FALSE);
}
Bool_t qu_ur_subrow_load_attr(URSubrowScanDescP_t pssd, Count16_t a)
{
    return ur_subrow_load_attr_in(pssd, a, TRUE);
}

namespace {

// Reads the null bitmap from the decoded region, so that part must have been decoded first. With a
// mask just the requested attributes are stamped, and a null one is marked as loaded too.
void mark_nulls(URSubrowScanDescP_t pssd, const Uint8_t *pbyMask)
{
    const Uint8_t *sNull = pssd->sFixAddr + pssd->wFixAttrSize;
    for (Count16_t i = 0; i < pssd->wAttrNum; i++) {
        if ((pbyMask == nullptr || null_bit(pbyMask, i)) && null_bit(sNull, i)) {
            pssd->pAttrs[i].nullVersion = pssd->sLoadVersion;
            if (pbyMask != nullptr) {
                pssd->pAttrs[i].attrLoadVersion = pssd->sLoadVersion;
            }
        }
    }
}

} // namespace

Bool_t ur_subrow_load_all_attrs(URSubrowScanDescP_t pssd)
{
    URImageLayout_t l;
    ur_subrow_layout(pssd, &l);
    if ((Size_t)l.wNzOff + l.wNzCount > pssd->wItemSize) {
        acc_report_corrupt("row image bitmap announces bytes past its end");
        return FALSE;
    }
    // Decodes the fixed values and the null bitmap in one pass; sFixAddr has exactly the
    // wBitmapSize * 8 bytes this writes.
    ur_attr_decode(pssd->sItemAddr + l.wBitmapOff, pssd->wBitmapSize, pssd->sItemAddr + l.wNzOff,
                   pssd->sFixAddr);
    // Must come before the loop, which relies on the null stamps to skip variable attributes
    // without a value.
    mark_nulls(pssd, nullptr);
    for (Count16_t i = 0; i < pssd->wAttrNum; i++) {
        URAttrScanDescP_t pa = &pssd->pAttrs[i];
        if (pa->bIsFixed || pa->nullVersion == pssd->sLoadVersion ||
            pa->attrLoadVersion == pssd->sLoadVersion) {
            continue;
        }
        if (!load_var(pssd, i, false)) {
            return FALSE;
        }
    }
    return TRUE;
}

// Plans the loading of a chosen set of attributes; ur_subrow_load_attrs then follows the plan for
// each attached image. The plan depends on the shape alone, not on an image, and its arrays live
// in the scan buffer.
Bool_t ur_subrow_preloadattrs(URSubrowScanDescP_t pssd, const Count16_t *pwAttrNo, Count16_t wAttrNum)
{
    if (wAttrNum == 0) {
        return TRUE;
    }
    Caddr_t pbyMask = ur_shb_alloc(pssd->pshHandle, pssd->wNullBitmapSize);
    Caddr_t pbyMark = ur_shb_alloc(pssd->pshHandle, pssd->wBitmapSize);
    // No more sections than bitmap bytes can arise, and each needs a first byte and a count.
    Count16_t *pwSections =
        (Count16_t *)ur_shb_alloc(pssd->pshHandle, sizeof(Count16_t) * 2 * pssd->wBitmapSize);
    if (pbyMask == nullptr || pbyMark == nullptr || pwSections == nullptr) {
        return FALSE;
    }
    memset(pbyMask, 0, pssd->wNullBitmapSize);
    memset(pbyMark, 0, pssd->wBitmapSize);
    Count16_t wVar = 0;
    for (Count16_t k = 0; k < wAttrNum; k++) {
        Count16_t a = pwAttrNo[k];
        KV_ASSERT(a < pssd->wAttrNum);
        // Same bit order as the null bitmap, so null_bit can test both.
        pbyMask[a / 8] |= (Uint8_t)(0x80 >> (a % 8));
        if (pssd->pAttrs[a].bIsFixed) {
            pbyMark[pssd->pAttrs[a].wOff / 8] = 1;
        } else {
            wVar++;
        }
    }
    pssd->pbyAttrToFetch = pbyMask;
    pssd->wFetchBegin = pwAttrNo[0];
    pssd->wFetchEnd = pwAttrNo[wAttrNum - 1];
    Size_t F = pssd->wFixAttrSize;
    // The groups holding the null bitmap are always decoded, because mark_nulls reads them
    // whichever attributes were asked for.
    for (Size_t b = F / 8; b < (F + pssd->wNullBitmapSize + 7) / 8; b++) {
        pbyMark[b] = 1;
    }
    Count16_t nSections = 0;
    Int_t nPrev = -100;
    for (Size16_t b = 0; b < pssd->wBitmapSize; b++) {
        if (!pbyMark[b]) {
            continue;
        }
        // Marked bytes less than four apart join one section, decoding the few between them rather
        // than looking up a new start. Marks at 0, 3 and 9 give the sections (0, 4) and (9, 1).
        if (nSections > 0 && (Int_t)b - nPrev < 4) {
            Count16_t *ps = &pwSections[2 * (nSections - 1)];
            ps[1] = (Count16_t)(b - ps[0] + 1);
        } else {
            pwSections[2 * nSections] = b;
            pwSections[2 * nSections + 1] = 1;
            nSections++;
        }
        nPrev = b;
    }
    pssd->pbSectionToFetch = pwSections;
    pssd->wSectionToFetchNumber = nSections;
    if (wVar > 0) {
        Count16_t *pwVar = (Count16_t *)ur_shb_alloc(pssd->pshHandle, sizeof(Count16_t) * wVar);
        if (pwVar == nullptr) {
            return FALSE;
        }
        Count16_t n = 0;
        for (Count16_t k = 0; k < wAttrNum; k++) {
            if (!pssd->pAttrs[pwAttrNo[k]].bIsFixed) {
                pwVar[n++] = pwAttrNo[k];
            }
        }
        pssd->pwVarAttrToLoad = pwVar;
        pssd->wVarAttrNumToLoad = n;
    }
    return TRUE;
}

// Needs an attached image and a plan from ur_subrow_preloadattrs; without a plan there is nothing
// to do and the result is TRUE. Parts of the fixed region outside the sections keep the bytes of
// an earlier row, so only planned attributes may be read.
Bool_t ur_subrow_load_attrs(URSubrowScanDescP_t pssd)
{
    URImageLayout_t l;
    ur_subrow_layout(pssd, &l);
    if ((Size_t)l.wNzOff + l.wNzCount > pssd->wItemSize) {
        acc_report_corrupt("row image bitmap announces bytes past its end");
        return FALSE;
    }
    for (Count16_t s = 0; s < pssd->wSectionToFetchNumber; s++) {
        Count16_t wFirst = pssd->pbSectionToFetch[2 * s];
        Count16_t wCount = pssd->pbSectionToFetch[2 * s + 1];
        // A section may start anywhere in the bitmap, so the position of its first stored byte is
        // looked up through the skip index.
        ur_attr_decode(pssd->sItemAddr + l.wBitmapOff + wFirst, wCount,
                       pssd->sItemAddr + ur_subrow_nz_pos(pssd, &l, wFirst), pssd->sFixAddr + 8 * wFirst);
    }
    if (pssd->pbyAttrToFetch != nullptr) {
        mark_nulls(pssd, pssd->pbyAttrToFetch);
    }
    for (Count16_t k = 0; k < pssd->wVarAttrNumToLoad; k++) {
        Count16_t a = pssd->pwVarAttrToLoad[k];
        URAttrScanDescP_t pa = &pssd->pAttrs[a];
        // Requested nulls were stamped by mark_nulls just before, so they are skipped here without
        // consulting the directory.
        if (pa->nullVersion == pssd->sLoadVersion || pa->attrLoadVersion == pssd->sLoadVersion) {
            continue;
        }
        // A failure stops at once; attributes loaded before it keep their new values, so the
        // caller has to discard the row as a whole.
        if (!load_var(pssd, a, false)) {
            return FALSE;
        }
    }
    return TRUE;
}
