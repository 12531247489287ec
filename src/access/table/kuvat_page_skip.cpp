// The page-skip test (see kuvat_page_skip.h). One pass over the slot array,
// reading each field from its byte offset in the image.
#include "src/access/table/kuvat_page_skip.h"

#include "access/heap_page.h"
#include "access/page_txn.h"
#include "access/plblock.h"
#include "os/bytes.h"
#include "storage/its_slot.h"

namespace {

// Offsets in the page image.
constexpr Size_t PS_PAGE_TYPE = 44;
constexpr Size_t PS_CLEAN_SCN_WRAP = TXN_HEADER_OFF + 4; // lwCleanSCN's wrap word
constexpr Size_t PS_ITS_NUM = 64;
// Offsets in a slot.
constexpr Size_t PS_SLOT_SCN_BASE = 8;
constexpr Size_t PS_SLOT_STATE = 14; // lwScn's reserved word

} // namespace

Bool_t KUVATIsITSCommit(PageP_t ppPage, ScnP_t plwMaxScn)
{
    const Uint8_t *p = reinterpret_cast<const Uint8_t *>(ppPage);
    const Uint16_t wWrap = kv_get_le16(p + PS_CLEAN_SCN_WRAP);
    const Count8_t byItsNum = p[PS_ITS_NUM];
    // Every settled slot carries the same wrap, so the largest number is the
    // largest base with that wrap (0 when no slot counts).
    Uint32_t dwMaxBase = 0;
    bool bAny = false;
    for (Count8_t i = 0; i < byItsNum; ++i) {
        const Uint8_t *s = p + ITS_SLOT_OFFSET(i);
        switch (kv_get_le16(s + PS_SLOT_STATE)) {
        case ITS_STATE_COMMITTED:
        case ITS_STATE_FASTCLEANOUT:
        case ITS_STATE_FASTUPPERBOUND: {
            const Uint32_t dwBase = kv_get_le32(s + PS_SLOT_SCN_BASE);
            if (!bAny || dwBase > dwMaxBase)
                dwMaxBase = dwBase;
            bAny = true;
            break;
        }
        default:
            return FALSE;
        }
    }
    Scn_t m;
    m.QuadPart = 0;
    if (bAny) {
        m.dwScnBase = dwMaxBase;
        m.wScnWrap = wWrap;
    }
    *plwMaxScn = m;
    return TRUE;
}

Bool_t KUVAT_IS_PAGE_SKIP_BACKUP(Caddr_t pPage, ScnP_t plwMaxScn)
{
    const Uint8_t byType = reinterpret_cast<const Uint8_t *>(pPage)[PS_PAGE_TYPE];
    if (byType != PAGE_TYPE_PHBLOCK && byType != PAGE_TYPE_PLBLOCK)
        return FALSE;
    return KUVATIsITSCommit(reinterpret_cast<PageP_t>(pPage), plwMaxScn);
}
