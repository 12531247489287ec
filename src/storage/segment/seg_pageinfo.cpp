// Free-space levels of data pages: the byte-to-level tables, the reports the
// access methods make after each logged change of a data page, and the
// formatting of a fresh data page of a segment.
#include <array>

#include "src/storage/segment/seg_internal.h"

namespace {

struct LevelRange {
    Uint8_t byFrom, byTo, byValue;
};

constexpr std::array<Uint8_t, 128> make_table(std::initializer_list<LevelRange> ranges)
{
    std::array<Uint8_t, 128> t{};
    for (const LevelRange &r : ranges) {
        for (int i = r.byFrom; i <= r.byTo; i++) {
            t[i] = r.byValue;
        }
    }
    return t;
}

// Indexed by free bytes / 64: the level of a page whose content has just
// grown, and of one whose content has just shrunk.
constexpr std::array<Uint8_t, 128> m_abyIncPfs =
    make_table({{0, 31, 5}, {32, 42, 4}, {43, 63, 3}, {64, 125, 2}, {126, 127, 1}});
constexpr std::array<Uint8_t, 128> m_abyDecPfs =
    make_table({{0, 30, 5}, {31, 41, 4}, {42, 62, 3}, {63, 125, 2}, {126, 127, 1}});

// Page kinds that keep a free-space level in their segment's PFS page.
bool keeps_level(Uint8_t byType)
{
    switch (byType) {
    case 12:
    case 13:
    case 19:
    case 20:
    case 21:
    case 22:
    case PAGE_TYPE_SEG_DATA:
        return true;
    default:
        return false;
    }
}

// The PFS page that lists a data page's extent, latched exclusive and
// checked: a PFS page whose item names the data page's extent.
PageP_t latch_listing_pfs(PageP_t ppData, Uint64_t ripPfs)
{
    const Uint16_t wItem = seg_rip_item(ripPfs);
    PageP_t pp =
        seg_rip_item(ripPfs) < SEG_PFS_ITEMS ? seg_latch(ripPfs & SEG_ID_MASK48, SEG_LATCH_X) : nullptr;
    if (pp == nullptr) {
        if (wItem >= SEG_PFS_ITEMS) {
            ELOGSetLastError_(SEGERR_TREE_BROKEN, (Uint32_t)BUFGetFileId(ppData), BUFGetPageId(ppData));
        }
        return nullptr;
    }
    const PageId_t pipFirst = pfs_item_first(pp, wItem);
    if (seg_page_type(pp) != PAGE_TYPE_PFS || seg_pip_file(pipFirst) != BUFGetFileId(ppData) ||
        seg_pip_page(pipFirst) != (BUFGetPageId(ppData) & ~(Id32_t)7)) {
        ELOGSetLastError_(SEGERR_TREE_BROKEN, (Uint32_t)BUFGetFileId(ppData), BUFGetPageId(ppData));
        BUFUnlatch(pp);
        return nullptr;
    }
    return pp;
}

} // namespace

Bool_t seg_set_page_level(AcXid_t aXid, PageP_t ppPfs, Uint16_t wItem, Uint8_t byPos, Uint8_t byNew)
{
    const Uint8_t byOld = pfs_item_level(ppPfs, wItem, byPos);
    if (byOld == byNew) {
        return TRUE;
    }
    if (!seg_log(aXid, ppPfs, LR_PFS_UPDATE_PFS, wItem, byPos, byNew)) {
        return FALSE;
    }
    pfs_update_item_pfs(ppPfs, wItem, byPos, byNew);
    seg_step_seq(ppPfs);
    return pfstree_update_stat(aXid, ppPfs, byOld, byNew);
}

Uint8_t SEGCalcPfsLevel(Uint16_t wTotalFree, Bool_t bSizeInsr)
{
    const Count_t i = (Count_t)(wTotalFree & 0xFFFF) >> 6;
    const Count_t idx = i < 128 ? i : 127;
    return bSizeInsr ? m_abyIncPfs[idx] : m_abyDecPfs[idx];
}

Bool_t SEGSyncPageInfo(AcXid_t aXid, PageP_t ppPage, Mode_t dwMode)
{
    if (!keeps_level(seg_page_type(ppPage))) {
        return TRUE;
    }
    const Uint64_t ripPfs = seg_get64(ppPage, 24);
    SegLatch lPfs(latch_listing_pfs(ppPage, ripPfs));
    if (!lPfs) {
        return FALSE;
    }
    PageP_t ppPfs = lPfs.get();
    if (dwMode == 2) {
        const Uint64_t lwSeq = seg_page_seq(ppPage);
        if (lwSeq > seg_page_seq(ppPfs)) {
            if (!seg_log(aXid, ppPfs, LR_SET_PAGE_SEQ, lwSeq)) {
                return FALSE;
            }
            seg_set_page_seq(ppPfs, lwSeq + 1);
        }
        return TRUE;
    }
    const Uint8_t byNew = seg_bytes(ppPage)[45];
    if (byNew >= PFS_LEVELS) {
        ELOGSetLastError_(SEGERR_TREE_BROKEN, (Uint32_t)BUFGetFileId(ppPage), BUFGetPageId(ppPage));
        return FALSE;
    }
    return seg_set_page_level(aXid, ppPfs, seg_rip_item(ripPfs), (Uint8_t)(BUFGetPageId(ppPage) & 7), byNew);
}

Bool_t SEGUpdatePageInfo(AcXid_t aXid, PageP_t ppPage, Mode_t dwMode)
{
    if (dwMode == 1) {
        return SEGSyncPageInfo(aXid, ppPage, 1) && SEGLocalUpdate(ppPage) ? TRUE : FALSE;
    }
    if (dwMode == 2) {
        return (seg_page_seq(ppPage) & 0xFFF) == 0 ? SEGSyncPageInfo(aXid, ppPage, 2) : TRUE;
    }
    return TRUE;
}

Bool_t seg_page_init(AcXid_t aXid, PageP_t ppPage, SegId_t sipId, Uint64_t ripId, Bool_t bDpPage)
{
    SegLatch lPfs(latch_listing_pfs(ppPage, ripId));
    if (!lPfs) {
        return FALSE;
    }
    seg_set_page_seq(ppPage, seg_page_seq(lPfs.get()));
    if (!bDpPage && !BUFPreUpdate(aXid, ppPage)) {
        return FALSE;
    }
    PageIdPart_t sip;
    sip.QuadPart = sipId;
    RowIdPart_t rip;
    rip.QuadPart = ripId;
    if (!LRWriteRedoLog(aXid, LR_PAGE_INIT, ppPage, sip, rip)) {
        return FALSE;
    }
    seg_page_init_internal(ppPage, sipId, ripId);
    seg_step_seq(ppPage);
    if (bDpPage) {
        return TRUE;
    }
    // The page is formatted now: it leaves level 0, so no search hands it
    // out for formatting again.
    const Uint8_t byPos = (Uint8_t)(BUFGetPageId(ppPage) & 7);
    if (pfs_item_level(lPfs.get(), seg_rip_item(ripId), byPos) != PFS_UNINIT) {
        return TRUE;
    }
    return seg_set_page_level(aXid, lPfs.get(), seg_rip_item(ripId), byPos, PFS_FREE);
}
