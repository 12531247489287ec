// Fuzz target: the row-image reader and the value loads.
//
// Input: byte 0 gives the number of attributes (1 to 16), the next bytes
// their storage kinds (one byte each, taken modulo the supported kinds),
// the rest is a stored image. The image is attached to a shape of those
// kinds and every way of reading it is run (one attribute at a time, all at
// once, a fetch plan, NULL tests, a column drop); the same bytes also go to
// every variable kind's value load. A refused image is a fine answer; a read
// or write outside a buffer is not.
#include <cstdint>
#include <vector>

#include "access/ur_update.h"
#include "src/os/os_init.h"

namespace {

const Id32_t kTypes[] = {25, 1700, 1042, 19, 30, 1266, 16, 21, 23, 20};

bool platform()
{
    static const bool s_bUp = [] {
        if (!OSInitialize()) {
            return false;
        }
        ScanPageCacheInit(); // chunks are recycled, not mapped per run
        return true;
    }();
    return s_bUp;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *pData, size_t nSize)
{
    if (nSize < 2 || nSize > 9000 || !platform()) {
        return 0;
    }
    size_t n = 1 + pData[0] % 16;
    if (nSize < 1 + n) {
        return 0;
    }
    std::vector<AttrDesc_t> attrs(n);
    for (size_t i = 0; i < n; i++) {
        attrs[i].dwAttrType = kTypes[pData[1 + i] % 10];
    }
    const Uint8_t *sImage = pData + 1 + n;
    Size16_t wSize = (Size16_t)(nSize - 1 - n);
    URScanHandleP_t psh = ur_shb_create();
    if (psh == nullptr) {
        return 0;
    }
    URSubrowScanDescP_t d = ur_subrow_init(psh, attrs.data(), (Count16_t)n, 8000);
    if (d != nullptr && ur_subrow_attach(d, sImage, wSize)) {
        for (Count16_t i = 0; i < n; i++) {
            ur_subrow_load_attr(d, i);
            ur_subrow_is_attr_null(d, i);
        }
        ur_subrow_attach(d, sImage, wSize);
        ur_subrow_load_all_attrs(d);
        ur_subrow_attach(d, sImage, wSize);
        std::vector<Count16_t> want;
        for (Count16_t i = 0; i < n; i += 2) {
            want.push_back(i);
        }
        if (ur_subrow_preloadattrs(d, want.data(), (Count16_t)want.size())) {
            ur_subrow_load_attrs(d);
        }
        ur_subrow_attach(d, sImage, wSize);
        URUpdateArea_t area;
        if (ur_subrow_drop_column(d, 0, &area)) {
            Size16_t wNew;
            ur_subrow_reform(d, &area, &wNew);
        }
    }
    static Uint8_t aRoom[UR_LOAD_ROOM];
    for (int k = 0; k < UR_VAR_KIND_COUNT; k++) {
        if (k != UR_KIND_LOB) {
            UR_g_fnLoadAttr[k](sImage, wSize, aRoom);
        }
    }
    ur_shb_drop(psh);
    return 0;
}
