// The quick-update template of a heap scan.
//
// A quick update of a quick-update table keeps the row codec's area as a
// template in one block of the thread's private heap, so that later rows
// updated through the same scan skip the codec. Only what is the same for
// every row is taken from it: the offsets and sizes of the replaced fixed
// bytes. That holds when the update names the same attributes, all of
// fixed width, and the row's fixed region starts at the same image offset
// (its value directory, before the region, has the size it had). In the
// quick-update layout every byte of the fixed region is stored, so a fixed
// attribute's bytes sit at the region start plus its region offset. The
// null bits are each row's own: the null-bitmap bytes the named attributes
// touch are computed from the row's own bytes, never copied.
//
// Block: the head, the parts (the scan's quUpdateArea points at them),
// the attribute numbers, for each part the value it takes (all ones for a
// part that is not a replaced value), then the parts' new bytes
// (bufSize of them).
#include <algorithm>
#include <new>
#include <vector>

#include "os/threadvar.h"
#include "src/access/table/heap_internal.h"
#include "src/os/os_heap.h"

using namespace heapi;

namespace {

constexpr Count16_t kNoValue = 0xFFFF;

struct alignas(8) QuTemplateHead {
    Count16_t wAttrs;
    Count16_t wParts;
    Off16_t wNzOff;
    Off16_t *aw;
    Count16_t *awValueOf;
};

QuTemplateHead *head_of(HeapScanHandleP_t h)
{
    if (h->quUpdateArea.pURUpdatePart == nullptr) {
        return nullptr;
    }
    return reinterpret_cast<QuTemplateHead *>(h->quUpdateArea.pURUpdatePart) - 1;
}

// The quick-update layout stores every byte of the fixed region: a code
// bitmap of all ones.
bool all_stored(const URSubrowScanDesc_t *d, const URImageLayout_t &l)
{
    if ((Size_t)l.wBitmapOff + d->wBitmapSize > d->wItemSize) {
        return false;
    }
    for (Size16_t b = 0; b < d->wBitmapSize; b++) {
        if ((Uint8_t)d->sItemAddr[l.wBitmapOff + b] != 0xFF) {
            return false;
        }
    }
    return true;
}

bool all_fixed(const URSubrowScanDesc_t *d, Count16_t n, const Off16_t *aw)
{
    for (Count16_t k = 0; k < n; k++) {
        if (aw[k] >= d->wAttrNum || !d->pAttrs[aw[k]].bIsFixed) {
            return false;
        }
    }
    return true;
}

} // namespace

namespace heapi {

void qu_template_release(HeapScanHandleP_t h)
{
    QuTemplateHead *t = head_of(h);
    if (t != nullptr) {
        OSFreeHeap(t);
    }
    h->quUpdateArea.pURUpdatePart = nullptr;
    h->quUpdateArea.wPartToUpdate = 0;
    h->bufSize = 0;
}

Bool_t qu_template_store(HeapScanHandleP_t h, URSubrowScanDescP_t d, Count16_t n, const Off16_t *aw,
                         const URUpdateArea_t *pua)
{
    URImageLayout_t l;
    ur_subrow_layout(d, &l);
    if (n == 0 || !all_fixed(d, n, aw) || !all_stored(d, l)) {
        return TRUE; // the codec serves every such update
    }
    const Count16_t wParts = pua->wPartToUpdate;
    std::vector<Count16_t> vValueOf(wParts, kNoValue);
    Size_t dwBytes = 0;
    for (Count16_t i = 0; i < wParts; i++) {
        const URUpdatePart_t &p = pua->pURUpdatePart[i];
        dwBytes += p.wNewSize;
        if (!p.bReplace) {
            continue;
        }
        for (Count16_t k = 0; k < n; k++) {
            const URAttrScanDesc_t &pa = d->pAttrs[aw[k]];
            if (p.wValOff == l.wNzOff + pa.wOff && p.wOrigSize == pa.wSize && p.wNewSize == pa.wSize) {
                vValueOf[i] = k;
            }
        }
        if (vValueOf[i] == kNoValue) {
            return TRUE; // a replaced part that is no attribute's bytes
        }
    }
    // Every named value has its replaced bytes among the parts.
    if ((Size_t)std::count_if(vValueOf.begin(), vValueOf.end(), [](Count16_t k) { return k != kNoValue; }) !=
        n) {
        return TRUE;
    }
    const Size_t dwSize = sizeof(QuTemplateHead) + sizeof(URUpdatePart_t) * wParts + sizeof(Off16_t) * n +
                          sizeof(Count16_t) * wParts + dwBytes;
    Uint8_t *blk = (Uint8_t *)OSAllocHeap(gt_Vars->hPrivateHeap, dwSize);
    if (blk == nullptr) {
        return FALSE;
    }
    QuTemplateHead *t = new (blk) QuTemplateHead;
    URUpdatePartP_t parts = reinterpret_cast<URUpdatePartP_t>(t + 1);
    t->wAttrs = n;
    t->wParts = wParts;
    t->wNzOff = l.wNzOff;
    t->aw = reinterpret_cast<Off16_t *>(parts + wParts);
    t->awValueOf = t->aw + n;
    Caddr_t sBytes = reinterpret_cast<Caddr_t>(t->awValueOf + wParts);
    memcpy(t->aw, aw, sizeof(Off16_t) * n);
    for (Count16_t i = 0; i < wParts; i++) {
        parts[i] = pua->pURUpdatePart[i];
        memcpy(sBytes, parts[i].sNewVal, parts[i].wNewSize);
        parts[i].sNewVal = sBytes;
        sBytes += parts[i].wNewSize;
        t->awValueOf[i] = vValueOf[i];
    }
    h->quUpdateArea.pURUpdatePart = parts;
    h->quUpdateArea.wPartToUpdate = wParts;
    h->bufSize = dwBytes;
    return TRUE;
}

bool qu_template_area(HeapScanHandleP_t h, URSubrowScanDescP_t d, Count16_t n, const Off16_t *aw, Caddr_t *as,
                      URUpdateAreaP_t pua)
{
    const QuTemplateHead *t = head_of(h);
    if (t == nullptr || t->wAttrs != n || memcmp(t->aw, aw, sizeof(Off16_t) * n) != 0) {
        return false;
    }
    URImageLayout_t l;
    ur_subrow_layout(d, &l);
    if (l.wNzOff != t->wNzOff || !all_fixed(d, n, aw) || !all_stored(d, l) ||
        (Size_t)l.wNzOff + d->wFixAttrSize + d->wNullBitmapSize > d->wItemSize) {
        return false;
    }
    // The replaced values, then one part for each null-bitmap byte whose
    // bits change in this row.
    URUpdatePartP_t parts =
        (URUpdatePartP_t)ur_shb_alloc(h->hSHB, sizeof(URUpdatePart_t) * ((Size_t)t->wParts + n + 1));
    if (parts == nullptr) {
        return false;
    }
    const URUpdatePart_t *tp = h->quUpdateArea.pURUpdatePart;
    Count16_t m = 0;
    for (Count16_t i = 0; i < t->wParts; i++) {
        const Count16_t k = t->awValueOf[i];
        if (k == kNoValue) {
            continue;
        }
        Caddr_t s = ur_shb_alloc(h->hSHB, tp[i].wNewSize);
        if (s == nullptr) {
            return false;
        }
        if (as[k] != nullptr) {
            memcpy(s, as[k], tp[i].wNewSize);
        } else {
            memset(s, 0, tp[i].wNewSize);
        }
        parts[m++] = {s, tp[i].wValOff, tp[i].wOrigSize, tp[i].wNewSize, TRUE};
    }
    const Size_t dwNull = (Size_t)l.wNzOff + d->wFixAttrSize;
    std::vector<bool> vDone(d->wNullBitmapSize, false);
    for (Count16_t k = 0; k < n; k++) {
        const Size_t b = aw[k] / 8;
        if (vDone[b]) {
            continue;
        }
        vDone[b] = true;
        const Uint8_t byOld = (Uint8_t)d->sItemAddr[dwNull + b];
        Uint8_t byNew = byOld;
        for (Count16_t j = 0; j < n; j++) {
            if (aw[j] / 8u != b) {
                continue;
            }
            const Uint8_t byMask = (Uint8_t)(0x80 >> (aw[j] % 8));
            byNew = as[j] == nullptr ? (Uint8_t)(byNew | byMask) : (Uint8_t)(byNew & ~byMask);
        }
        if (byNew == byOld) {
            continue;
        }
        Caddr_t s = ur_shb_alloc(h->hSHB, 1);
        if (s == nullptr) {
            return false;
        }
        *s = (char)byNew;
        parts[m++] = {s, (Off16_t)(dwNull + b), 1, 1, FALSE};
    }
    pua->pURUpdatePart = parts;
    pua->wPartToUpdate = m;
    return true;
}

} // namespace heapi
