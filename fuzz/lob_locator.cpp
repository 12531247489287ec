// Fuzz target: the large-object locator loader and the loader of a
// descriptor image kept in a row.
//
// Input: byte 0 picks the path. Path A hands the rest to the locator loader
// as the stored locator a row holds (at most 9 + 600 bytes); path B pads or
// cuts the rest to an 816-byte descriptor image (its size field set to 816
// when byte 0 asks for it, so the checks behind that one are reached) and
// hands it to the image loader. A refused input is a fine answer. A loaded
// descriptor must hold a value its class allows; written back as a locator
// it must load again to the same value, and a class x value must read back
// whole from its start without a page. A read or write outside the input,
// the locator or the descriptor is a fault.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "access/lob.h"
#include "access/ur_attr.h"
#include "os/bytes.h"

namespace {

[[noreturn]] void fault()
{
    abort();
}

// The value a descriptor names: class, size, and the class's payload.
bool same_value(const LobIn_t &a, const LobIn_t &b)
{
    const Uint8_t c = a.liInfo.byTypeId & LOB_CLASS_MASK;
    if (c != (b.liInfo.byTypeId & LOB_CLASS_MASK) || a.liInfo.wTotalSize != b.liInfo.wTotalSize)
        return false;
    switch (c) {
    case LOB_CLASS_X:
        return memcmp(a.liInfo.u.xdata, b.liInfo.u.xdata, (size_t)a.liInfo.wTotalSize) == 0;
    case LOB_CLASS_Y1:
        return a.liInfo.u.lobYoneHeader.QuadPart == b.liInfo.u.lobYoneHeader.QuadPart;
    case LOB_CLASS_Y2:
        return a.byYtwoNum == b.byYtwoNum &&
               memcmp(a.liInfo.u.lobYtwoHeader, b.liInfo.u.lobYtwoHeader, 8u * a.byYtwoNum) == 0;
    default:
        return memcmp(a.liInfo.u.lobZHeaderIndex, b.liInfo.u.lobZHeaderIndex, 24) == 0;
    }
}

// What every loaded descriptor must be: its class's limits, a cursor at the
// start, no work buffer, not dirty.
void check_loaded(const LobIn_t &d)
{
    const Size64_t s = d.liInfo.wTotalSize;
    const Uint8_t c = d.liInfo.byTypeId & LOB_CLASS_MASK;
    if (d.lhHeader.dwTotalSize != LOB_DESC_SIZE || d.sBufferForY1 != nullptr || d.isModify != 0 ||
        d.lwTotalOffset != 0)
        fault();
    if ((c == LOB_CLASS_X && s > LOB_X_MAX) || (c == LOB_CLASS_Y1 && s > LOB_PIECE_MAX))
        fault();
    if (c == LOB_CLASS_Y2) {
        if (d.byYtwoNum > LOB_Y2_MAX_PIECES)
            fault();
        Size64_t sum = 0;
        for (int i = 0; i < d.byYtwoNum; i++) {
            const Size16_t w = d.liInfo.u.lobYtwoHeader[i].wItemId;
            if (w == 0 || w > LOB_PIECE_MAX)
                fault();
            sum += w;
        }
        if (sum != s)
            fault();
    }
}

// Written back as a locator, the descriptor loads again to the same value;
// a class x value reads back whole.
void round_trip(LobIn_t *pd)
{
    Uint8_t stored[LOB_LOCATOR_HEAD + LOB_X_MAX];
    const Size16_t n = lob_store_locator((const Uint8_t *)pd, (Caddr_t)stored);
    if (n < LOB_LOCATOR_HEAD || n > sizeof(stored))
        fault();
    LobIn_t again;
    memset(&again, 0, sizeof(again));
    if (lob_load_locator(stored, n, (Caddr_t)&again) != LOB_DESC_SIZE)
        fault();
    check_loaded(again);
    if (!same_value(*pd, again))
        fault();
    if ((pd->liInfo.byTypeId & LOB_CLASS_MASK) != LOB_CLASS_X)
        return;
    Uint8_t out[LOB_X_MAX];
    Size_t got = 0;
    const Size_t want = (Size_t)pd->liInfo.wTotalSize;
    if (want == 0)
        return;
    if (!LOBSeek(pd, 0, FALSE) || !LOBRead(pd, (Caddr_t)out, want, &got) || got != want ||
        memcmp(out, pd->liInfo.u.xdata, want) != 0)
        fault();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize < 1 || nSize > 4096)
        return 0;
    const Uint8_t byMode = pData[0];
    const Uint8_t *s = pData + 1;
    const size_t n = nSize - 1;
    LobIn_t d;
    memset(&d, 0, sizeof(d));
    if ((byMode & 1) == 0) {
        if (n > LOB_LOCATOR_HEAD + LOB_X_MAX)
            return 0;
        // The loader reads exactly the locator's bytes: a copy of that
        // length lets the sanitizer see a read past it.
        Uint8_t *loc = (Uint8_t *)malloc(n == 0 ? 1 : n);
        if (loc == nullptr)
            return 0;
        memcpy(loc, s, n);
        LobIn_t before;
        memset(&before, 0x5A, sizeof(before));
        memcpy(&d, &before, sizeof(d));
        const Size16_t r = lob_load_locator(loc, (Size16_t)n, (Caddr_t)&d);
        free(loc);
        if (r == (Size16_t)UR_ATTR_FAILED) {
            // A refused locator leaves the descriptor as it was.
            if (memcmp(&d, &before, sizeof(d)) != 0)
                fault();
            return 0;
        }
        if (r != LOB_DESC_SIZE)
            fault();
        check_loaded(d);
        round_trip(&d);
        return 0;
    }
    Uint8_t image[LOB_DESC_SIZE];
    memset(image, 0, sizeof(image));
    memcpy(image, s, n < sizeof(image) ? n : sizeof(image));
    if (byMode & 2)
        kv_put_le32(image, LOB_DESC_SIZE);
    if (!LOBLoadImage(&d, image, sizeof(image)))
        return 0;
    check_loaded(d);
    round_trip(&d);
    return 0;
}
